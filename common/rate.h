// Rates as a user writes them on a command line or in a page, and the rate a connection
// delivers at now: bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvara {

// The largest rate taken: 1 TiB per second.
inline constexpr std::uint64_t max_rate = std::uint64_t{1} << 40;

// A number of bytes per second with an optional fraction, then optionally k or K (times 1024),
// m or M (times 1024^2) or g or G (times 1024^3), then optionally "B" and "/s": "250000",
// "400k", "1.5M", "400KB/s". A fraction of a byte is dropped; "0" is 0. Raises
// std::invalid_argument with the reason: not of that form, below one byte per second (but not
// zero), or above max_rate.
std::uint64_t parse_rate(std::string_view text);

// What a running count of bytes grows by per second now: an exponential average with a time
// constant of `horizon_us`, fed with the count at monotonic times in microseconds. The bytes
// counted since the last update are taken as arriving at once at the update: an update on
// every pass follows a connection within the pass's length. The first update only sets the
// count it starts from; the rate starts at 0.
class recent_rate {
  public:
    explicit recent_rate(std::int64_t horizon_us = 500'000) : horizon_us_(horizon_us) {}
    // The running count at `now_us`. A count below the last one, or a time before the last
    // one, counts nothing and restarts from there.
    void update(std::uint64_t total, std::int64_t now_us);
    // Bytes per second at `now_us`: the average decayed for the time since the last update.
    std::uint64_t per_second(std::int64_t now_us) const;

  private:
    std::int64_t horizon_us_;
    double rate_ = 0;  // bytes per second at at_
    std::uint64_t total_ = 0;
    std::int64_t at_ = 0;
    bool started_ = false;
};

}  // namespace kelvara
