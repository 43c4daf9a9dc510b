// Wall-clock time in whole seconds, which everything the engine times is counted in, and a
// monotonic clock in microseconds for the one thing that needs finer steps: pacing uploads to
// a rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kelvara {

inline std::int64_t wall_clock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

inline std::int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kelvara
