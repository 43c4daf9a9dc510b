#include "common/rate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvara {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Leading digits taken from `text`, as a number no larger than `limit + 1` (it saturates there).
std::uint64_t take_digits(std::string_view& text, std::uint64_t limit, std::size_t& count) {
    std::uint64_t value = 0;
    count = 0;
    while (!text.empty() && is_digit(text.front())) {
        value = std::min(limit + 1, value * 10 + static_cast<std::uint64_t>(text.front() - '0'));
        text.remove_prefix(1);
        ++count;
    }
    return value;
}

}  // namespace

std::uint64_t parse_rate(std::string_view text) {
    const std::invalid_argument malformed(
        "not a number of bytes per second (for example 250000, 400k or 1.5M)");
    std::size_t digits = 0;
    const std::uint64_t whole = take_digits(text, max_rate, digits);
    if (digits == 0) throw malformed;
    // Nine digits of a fraction are as many as a unit of 2^30 can tell apart; the rest are
    // read and dropped.
    std::uint64_t fraction = 0, scale = 1;
    bool nonzero = whole != 0;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        std::size_t n = 0;
        while (!text.empty() && is_digit(text.front())) {
            nonzero = nonzero || text.front() != '0';
            if (n < 9) {
                fraction = fraction * 10 + static_cast<std::uint64_t>(text.front() - '0');
                scale *= 10;
            }
            text.remove_prefix(1);
            ++n;
        }
        if (n == 0) throw malformed;
    }
    std::uint64_t unit = 1;
    if (!text.empty() && (text.front() == 'k' || text.front() == 'K')) {
        unit = 1024;
        text.remove_prefix(1);
    } else if (!text.empty() && (text.front() == 'm' || text.front() == 'M')) {
        unit = 1024 * 1024;
        text.remove_prefix(1);
    } else if (!text.empty() && (text.front() == 'g' || text.front() == 'G')) {
        unit = 1024 * 1024 * 1024;
        text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == 'B') text.remove_prefix(1);
    if (text == "/s") text.remove_prefix(2);
    if (!text.empty()) throw malformed;

    if (whole > max_rate / unit) throw std::invalid_argument("more than 1 TiB per second");
    // fraction < scale <= 10^9 and unit <= 2^30: the product stays below 2^64.
    const std::uint64_t bytes = whole * unit + fraction * unit / scale;
    if (bytes > max_rate) throw std::invalid_argument("more than 1 TiB per second");
    if (bytes == 0 && nonzero) throw std::invalid_argument("less than one byte per second");
    return bytes;
}

void recent_rate::update(std::uint64_t total, std::int64_t now_us) {
    if (started_ && total >= total_ && now_us >= at_) {
        rate_ = rate_ * std::exp(-static_cast<double>(now_us - at_) / horizon_us_) +
                static_cast<double>(total - total_) * 1e6 / static_cast<double>(horizon_us_);
    }
    started_ = true;
    total_ = total;
    at_ = now_us;
}

std::uint64_t recent_rate::per_second(std::int64_t now_us) const {
    const double decay =
        now_us > at_ ? std::exp(-static_cast<double>(now_us - at_) / horizon_us_) : 1;
    return static_cast<std::uint64_t>(rate_ * decay);
}

}  // namespace kelvara
