#include "peer/recent_rates.h"

#include <tuple>
#include <utility>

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

namespace {

// The rate of one counter over the samples in the window: from the last sample before it began
// to move there (a transfer that starts after a pause is not averaged over the pause) to the
// latest. {0, 0} when it did not move.
template <typename counter>
std::pair<std::uint64_t, std::int64_t> rate_of(const std::deque<transfer_sample>& samples,
                                               std::size_t first, counter value) {
    for (std::size_t i = first + 1; i < samples.size(); ++i) {
        if (value(samples[i]) == value(samples[i - 1])) continue;
        const transfer_sample& from = samples[i - 1];
        const transfer_sample& latest = samples.back();
        const std::int64_t span = latest.second - from.second;
        return {(value(latest) - value(from)) / static_cast<std::uint64_t>(span), span};
    }
    return {0, 0};
}

}  // namespace

current_rates recent_rates(const torrent& t, std::int64_t now) {
    const std::deque<transfer_sample>& samples = t.recent_transfer;
    current_rates rates;
    std::size_t first = 0;
    while (first < samples.size() && samples[first].second < now - rate_window)
        ++first;
    if (first == samples.size()) return rates;
    std::tie(rates.down, rates.span) =
        rate_of(samples, first, [](const transfer_sample& s) { return s.downloaded; });
    rates.up = rate_of(samples, first, [](const transfer_sample& s) { return s.uploaded; }).first;
    return rates;
}

std::optional<std::uint64_t> time_left(const current_rates& rates, std::uint64_t remaining) {
    if (remaining == 0) return 0;
    if (rates.span < eta_after || rates.down == 0) return std::nullopt;
    return (remaining + rates.down - 1) / rates.down;
}

}  // namespace kelvara
