#include "peer/upload_limit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "common/rate.h"
#include "engine/clock.h"
#include "engine/wakeup.h"
#include "peer/peer.h"

namespace kelvara {

namespace {

constexpr std::int64_t us_per_second = 1'000'000;

token_bucket bucket;
// The peer that got the last block of grant: the next turn starts after it.
const peer* last_granted = nullptr;

}  // namespace

void token_bucket::set_rate(std::uint64_t bytes_per_second, std::int64_t now_us) {
    rate_ = std::min(bytes_per_second, max_rate);
    burst_ = std::max<std::int64_t>(static_cast<std::int64_t>(rate_ / 4), 1);
    tokens_ = rate_ ? burst_ : 0;
    last_us_ = now_us;
    remainder_ = 0;
}

void token_bucket::refill(std::int64_t now_us) {
    const std::int64_t elapsed = now_us - last_us_;
    last_us_ = now_us;
    if (rate_ == 0 || elapsed <= 0 || tokens_ >= burst_) return;
    // Past the time that fills the bucket the product below could overflow: full is full.
    const auto missing = static_cast<std::uint64_t>(burst_ - tokens_);
    if (static_cast<std::uint64_t>(elapsed) >= (missing * us_per_second) / rate_ + 1) {
        tokens_ = burst_;
        remainder_ = 0;
        return;
    }
    const std::uint64_t given = static_cast<std::uint64_t>(elapsed) * rate_ + remainder_;
    tokens_ += static_cast<std::int64_t>(given / us_per_second);
    remainder_ = given % us_per_second;
    if (tokens_ >= burst_) {
        tokens_ = burst_;
        remainder_ = 0;
    }
}

void token_bucket::take(std::uint64_t bytes) {
    tokens_ -= static_cast<std::int64_t>(bytes);
}

void token_bucket::give_back(std::uint64_t bytes) {
    tokens_ = std::min(burst_, tokens_ + static_cast<std::int64_t>(bytes));
}

std::int64_t token_bucket::wait_us() const {
    if (rate_ == 0 || tokens_ > 0) return 0;
    const auto needed = static_cast<std::uint64_t>(1 - tokens_) * us_per_second - remainder_;
    return static_cast<std::int64_t>((needed + rate_ - 1) / rate_);
}

void set_upload_limit(std::uint64_t bytes_per_second) {
    bucket.set_rate(bytes_per_second, monotonic_us());
    for (peer* p : all_peers)
        p->upload_grant = 0;
    last_granted = nullptr;
}

std::uint64_t upload_limit() {
    return bucket.rate();
}

void grant_uploads() {
    if (bucket.rate() == 0) return;
    bucket.refill(monotonic_us());

    // The turn starts after the peer granted last (at the first peer when it has gone).
    auto after = std::find(all_peers.begin(), all_peers.end(), last_granted);
    std::vector<peer*> order;
    order.reserve(all_peers.size());
    if (after != all_peers.end()) {
        order.insert(order.end(), after + 1, all_peers.end());
        order.insert(order.end(), all_peers.begin(), after + 1);
    } else {
        order = all_peers;
    }

    // What each peer may still be granted: its queue, but no more than a burst beyond its next
    // request. A grant above that (its requests were cancelled) goes back to the bucket.
    struct wanting {
        peer* p;
        std::uint64_t more;
    };
    std::vector<wanting> wants;
    for (peer* p : order) {
        std::uint64_t queued = 0;
        for (const incoming_request& r : p->incoming_requests)
            queued += ntohl(r.length);
        const std::uint64_t next =
            p->incoming_requests.empty() ? 0 : ntohl(p->incoming_requests.front().length);
        const std::uint64_t cap =
            std::min(queued, std::max(static_cast<std::uint64_t>(bucket.burst()), next));
        if (p->upload_grant > cap) {
            bucket.give_back(p->upload_grant - cap);
            p->upload_grant = cap;
        }
        if (p->upload_grant < cap) wants.push_back({p, cap - p->upload_grant});
    }

    // One block each in turn while the bucket holds tokens; the last block may take it below
    // zero, and the debt is paid before the next grant.
    while (bucket.tokens() > 0 && !wants.empty()) {
        for (wanting& w : wants) {
            if (bucket.tokens() <= 0) break;
            const std::uint64_t grant = std::min<std::uint64_t>(block_size, w.more);
            w.p->upload_grant += grant;
            w.more -= grant;
            bucket.take(grant);
            last_granted = w.p;
        }
        std::erase_if(wants, [](const wanting& w) { return w.more == 0; });
    }
    if (!wants.empty()) {
        const std::int64_t ms = (bucket.wait_us() + 999) / 1000;
        wake_after(static_cast<unsigned>(std::clamp<std::int64_t>(ms, 1, 60'000)));
    }
}

void forget_upload_peer(const peer& p) {
    if (p.upload_grant) bucket.give_back(p.upload_grant);
    if (last_granted == &p) last_granted = nullptr;
}

}  // namespace kelvara
