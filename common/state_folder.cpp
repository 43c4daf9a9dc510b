#include "common/state_folder.h"

#include <cstdlib>

namespace kelvara {

std::string state_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/kelvara";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/kelvara";
    return "";
}

}  // namespace kelvara
