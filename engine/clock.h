// Wall-clock time in whole seconds: the only clock the engine uses.
#pragma once

#include <cstdint>
#include <ctime>

namespace kelvara {

inline std::int64_t wall_clock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace kelvara
