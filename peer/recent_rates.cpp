#include "peer/recent_rates.h"

namespace kelvara {

void sample_transfer(torrent& t, std::int64_t now) {
    std::deque<transfer_sample>& samples = t.recent_transfer;
    // The clock went back (a test moving time, or the system's clock set): start again.
    if (!samples.empty() && samples.back().second > now) samples.clear();
    if (samples.empty() || samples.back().second != now) samples.push_back({now, 0, 0});
    samples.back().downloaded = t.downloaded;
    samples.back().uploaded = t.uploaded;
    while (samples.front().second < now - rate_window)
        samples.pop_front();
}

current_rates recent_rates(const torrent& t, std::int64_t now) {
    const std::deque<transfer_sample>& samples = t.recent_transfer;
    current_rates rates;
    if (samples.empty() || samples.back().second < now - rate_window) return rates;
    const transfer_sample* oldest = nullptr;
    for (const transfer_sample& s : samples)
        if (s.second >= now - rate_window) {
            oldest = &s;
            break;
        }
    const transfer_sample& latest = samples.back();
    rates.span = latest.second - oldest->second;
    if (rates.span <= 0) return {};
    const auto span = static_cast<std::uint64_t>(rates.span);
    rates.down = (latest.downloaded - oldest->downloaded) / span;
    rates.up = (latest.uploaded - oldest->uploaded) / span;
    return rates;
}

std::optional<std::uint64_t> time_left(const current_rates& rates, std::uint64_t remaining) {
    if (remaining == 0) return 0;
    if (rates.span < eta_after || rates.down == 0) return std::nullopt;
    return (remaining + rates.down - 1) / rates.down;
}

}  // namespace kelvara
