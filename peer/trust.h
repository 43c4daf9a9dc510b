// Which peers this process no longer talks to: peers whose blocks keep failing the hash check,
// and the endpoints that turned out to be this process itself.
//
// Every block taken into a piece is credited to the address that sent it. When the piece is
// checked, each of its senders counts one verified or one failed piece. An address with at
// least `ban_failures` failed pieces and more than `ban_ratio` times as many failed as verified
// ones is banned for the rest of the process: its connections end (one line on the error
// stream), it is refused when it dials in, and it is no longer dialled. A good peer that sent
// one bad block stays. The senders of a piece that failed are asked for it again only when no
// other connected peer has it.
//
// A connection whose handshake carries this process's own peer id is this process: the
// endpoint that was dialled for it is never dialled again.
//
// Both sets are process-wide and bounded; the connect step asks `refused_endpoint` before it
// dials.
#pragma once

#include <cstdint>

#include "engine/address.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::uint32_t ban_failures = 3;
inline constexpr std::uint32_t ban_ratio = 4;

class peer;

// The peer's block went into the piece (before the piece is complete).
void note_block_source(torrent& t, std::uint32_t piece, const ip_address& address);

// The piece was checked: its senders are credited or blamed, and those the rule bans are
// banned (their peers are destroyed, `except` last, if at all: the caller, still inside its
// own handler, then learns it from the result). Returns whether `except` was banned.
bool judge_piece(torrent& t, std::uint32_t piece, bool verified, const peer* except);

// Whether the peer should leave the piece to another peer: it sent blocks of the piece's last
// failed attempt, and some other connected peer of the torrent that did not has the piece.
bool leave_failed_piece(const peer& p, std::uint32_t piece);

bool banned_address(const ip_address& address);

// address:port (network byte order) is this process, seen through some other address.
void note_self_endpoint(const ip_address& address, std::uint16_t port);

// Whether the endpoint must not be dialled: a banned address, or this process.
bool refused_endpoint(const ip_address& address, std::uint16_t port);

}  // namespace kelvara
