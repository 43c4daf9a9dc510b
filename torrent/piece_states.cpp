#include "torrent/piece_states.h"

namespace kelvara {

void piece_states::reset(std::uint32_t count) {
    state_.assign(count, state::unknown);
    present_.assign(count, false);
    present_count_ = 0;
    unknown_count_ = count;
    blocks_.clear();
    written_.clear();
    unannounced_.clear();
    wanted_.clear();
    queued_.assign(count, false);
}

std::uint32_t piece_states::next_unknown(std::uint32_t from) const {
    if (unknown_count_ == 0) return count();
    for (std::uint32_t i = from; i < count(); ++i)
        if (state_[i] == state::unknown) return i;
    return count();
}

void piece_states::leave(std::uint32_t piece) {
    switch (state_[piece]) {
        case state::unknown:
            --unknown_count_;
            queued_[piece] = false;
            break;
        case state::present:
            --present_count_;
            present_[piece] = false;
            break;
        case state::missing:
            blocks_.erase(piece);
            break;
    }
}

void piece_states::settle(std::uint32_t piece, bool match) {
    const bool was_present = present(piece);
    leave(piece);
    if (match) {
        state_[piece] = state::present;
        present_[piece] = true;
        ++present_count_;
        if (!was_present) unannounced_.push_back(piece);
    } else {
        state_[piece] = state::missing;
    }
}

void piece_states::recheck(std::uint32_t piece) {
    if (state_[piece] != state::missing) return;
    leave(piece);
    state_[piece] = state::unknown;
    ++unknown_count_;
}

std::size_t piece_states::add_block(std::uint32_t piece, std::uint32_t offset) {
    if (state_[piece] == state::present) return 0;
    if (state_[piece] == state::unknown) {
        // Whatever storage held there is being written over: the piece is downloaded whole.
        leave(piece);
        state_[piece] = state::missing;
    }
    std::set<std::uint32_t>& received = blocks_[piece];
    received.insert(offset);
    return received.size();
}

bool piece_states::has_block(std::uint32_t piece, std::uint32_t offset) const {
    auto found = blocks_.find(piece);
    return found != blocks_.end() && found->second.contains(offset);
}

std::size_t piece_states::drop_blocks(std::uint32_t piece, std::uint32_t from, std::uint32_t to) {
    auto found = blocks_.find(piece);
    if (found == blocks_.end()) return 0;
    std::set<std::uint32_t>& received = found->second;
    received.erase(received.lower_bound(from), received.lower_bound(to));
    const std::size_t left = received.size();
    if (left == 0) blocks_.erase(found);
    return left;
}

std::vector<std::uint32_t> piece_states::take_unannounced() {
    std::vector<std::uint32_t> out;
    out.swap(unannounced_);
    return out;
}

void piece_states::want_checked(std::uint32_t piece) {
    if (state_[piece] != state::unknown || queued_[piece]) return;
    queued_[piece] = true;
    wanted_.push_back(piece);
}

std::uint32_t piece_states::take_wanted() {
    while (!wanted_.empty()) {
        const std::uint32_t piece = wanted_.front();
        wanted_.pop_front();
        // A piece settled since it was queued no longer counts as queued: skipped.
        if (state_[piece] == state::unknown && queued_[piece]) {
            queued_[piece] = false;
            return piece;
        }
    }
    return count();
}

}  // namespace kelvara
