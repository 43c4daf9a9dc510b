// A torrent's current transfer rates: the payload that moved over the last few seconds, as
// opposed to torrent_rates (peer.h), the average over the lifetime of its oldest connection
// that the status line shows. The viewer's pages show these, and the time left taken from them.
#pragma once

#include <cstdint>
#include <optional>

#include "torrent/torrent.h"

namespace kelvara {

// The rates are taken over at most this many seconds before now.
inline constexpr std::int64_t rate_window = 5;
// No time left is told before the samples span this many seconds: a first second's burst says
// little about the rest.
inline constexpr std::int64_t eta_after = 3;

// Records the torrent's counters at second `now`: a sample of its own once a second (the
// once-a-second step calls it), the latest one updated when asked again within the second.
// Samples older than the window are dropped.
void sample_transfer(torrent& t, std::int64_t now);

struct current_rates {
    std::uint64_t down = 0, up = 0;  // payload bytes per second
    std::int64_t span = 0;           // the seconds the download rate is taken over; 0: none
};
// The payload per second over the window: from the last sample before the counter began to
// move within it (so a download that starts after a pause counts from its start) to the latest;
// 0 when nothing moved. Asks nothing of the peers; call sample_transfer first for an up-to-date
// figure.
current_rates recent_rates(const torrent& t, std::int64_t now);

// Seconds until `remaining` bytes have arrived at the current download rate: none before the
// samples span eta_after seconds or while nothing arrives; 0 when nothing remains.
std::optional<std::uint64_t> time_left(const current_rates& rates, std::uint64_t remaining);

}  // namespace kelvara
