// The upload limit: one rate for all the piece data this process sends to peers, for a user
// who shares a line (the host's --upload-limit). There is none by default, and then nothing
// here is in the way: peers serve requests as fast as their sockets take them.
//
// With a limit, a token bucket holds what may be sent. It fills at the limit, by a monotonic
// clock read once a pass, up to a burst of a quarter second's worth. A peer serves requests
// only from its own grant (`peer::upload_grant`), which the per-pass step hands out from the
// bucket in blocks of 16 KiB to the peers whose requests wait, one block each in turn,
// starting after the peer granted last, so that every leecher gets its share; a grant stays
// within the peer's queue and within a burst, so a peer whose socket is full hoards nothing.
// A peer whose grant does not cover its next request does not ask to write. When the bucket
// runs dry while requests wait, the step asks for one wake-up at the moment it holds tokens
// again (engine/wakeup.h): an engine waiting for tokens does not poll.
#pragma once

#include <cstdint>

namespace kelvara {

class peer;

// Bytes that may be sent, filled at a rate. The count may fall below zero: a block is granted
// on the last tokens whole, and the bucket first refills that debt.
class token_bucket {
  public:
    // 0 is no limit. The bucket starts full.
    void set_rate(std::uint64_t bytes_per_second, std::int64_t now_us);
    std::uint64_t rate() const { return rate_; }
    std::int64_t burst() const { return burst_; }
    std::int64_t tokens() const { return tokens_; }
    // Adds what the rate gave since the last refill, up to the burst. A clock that goes back
    // adds nothing.
    void refill(std::int64_t now_us);
    void take(std::uint64_t bytes);
    // Tokens that were taken and not used; the bucket still holds no more than its burst.
    void give_back(std::uint64_t bytes);
    // Microseconds from the last refill until the bucket holds a token again; 0 while it does.
    std::int64_t wait_us() const;

  private:
    std::uint64_t rate_ = 0;
    std::int64_t burst_ = 0;
    std::int64_t tokens_ = 0;
    std::int64_t last_us_ = 0;
    // What the rate gave below a whole token, in byte-microseconds (less than 1 000 000).
    std::uint64_t remainder_ = 0;
};

// Sets the process's limit in bytes per second (0: none, the default); a value above
// max_rate (common/rate.h) is taken as that. Every peer's grant is dropped.
void set_upload_limit(std::uint64_t bytes_per_second);
std::uint64_t upload_limit();

// The per-pass step (run with the per-peer work): refills the bucket, hands out grants, and
// arranges the wake-up while requests wait for tokens. Nothing without a limit.
void grant_uploads();

// A peer that ends gives its grant back and leaves the turn order.
void forget_upload_peer(const peer& p);

}  // namespace kelvara
