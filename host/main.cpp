// The Kelvara host: plays the browser's part for the engine. `kelvara [--headless] SOURCE...`
// where each source is a .torrent file, a magnet link or a 40-character info hash.
#include <iostream>
#include <string>
#include <vector>

#include "host/headless.h"

int main(int argc, char** argv) {
    std::vector<std::string> sources;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: kelvara [--headless] SOURCE...\n"
                         "  SOURCE: a .torrent file, a magnet link or a 40-character info hash\n";
            return 0;
        } else {
            sources.push_back(arg);
        }
    }
    if (sources.empty()) {
        std::cerr << "usage: kelvara [--headless] SOURCE..." << std::endl;
        return 2;
    }
    if (!headless)
        std::cerr << "kelvara: the window is not built yet; running headless" << std::endl;
    return kelvara::run_headless(sources);
}
