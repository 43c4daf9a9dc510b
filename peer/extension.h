// The extension protocol: extended handshakes, peer exchange and the metadata download of
// torrents opened from a magnet link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peer/peer.h"

namespace kelvara {

// The largest info dictionary accepted from peers.
inline constexpr std::int64_t max_metadata_size = 16 << 20;

// The metadata buffer takes its size from one peer's extended handshake. Only peers that gave
// that size (or none) are asked for its blocks, and each block is taken from the first peer
// that sends it whole. Metadata whose hash fails is discarded together with its size, and the
// next size comes from another peer; a peer that alone delivered metadata that failed is never
// asked again, and after a failure shared by several peers the blocks come from the size's
// peer alone. When no block has come for `metadata_stall_seconds`, the buffer is discarded as
// well and the peer that gave its size is passed over for `metadata_rest_seconds`.
inline constexpr std::int64_t metadata_stall_seconds = 15;
inline constexpr std::int64_t metadata_rest_seconds = 60;

// Metadata is served once it is known (a torrent loaded from a .torrent file, or a magnet
// torrent whose metadata was accepted), as the info dictionary's own bytes: the extended
// handshake names its size, each request for a block in range is answered with the block
// (16 KiB, the last one shorter), and a request before it is known or beyond its end is
// rejected. A peer may ask for `max_metadata_blocks_per_second` blocks in one wall-clock
// second; further requests in that second are rejected. While `max_metadata_backlog` bytes
// already wait for the peer's socket, its requests are ignored: a peer that asks and never
// reads cannot make this side hold more.
inline constexpr std::uint32_t max_metadata_blocks_per_second = 64;
inline constexpr std::size_t max_metadata_backlog = 1 << 20;

// Peer exchange (ut_pex) is sent to every peer whose extended handshake names it, the first
// `pex_first_delay_seconds` after that handshake and then at most every
// `pex_interval_seconds`: the torrent's other peers past their handshake whose listening port
// is known (a peer this side dialled, or one whose handshake gave its port), as what was
// added and dropped since the last message to that peer, at most `max_pex_added` and
// `max_pex_dropped` in one message (the rest goes in the next). Never the peer itself, nor
// this process, nor loopback addresses to a peer that is not on loopback, nor anything for
// a private torrent. Nothing is sent when nothing changed.
inline constexpr std::int64_t pex_first_delay_seconds = 3;
inline constexpr std::int64_t pex_interval_seconds = 60;
inline constexpr std::size_t max_pex_added = 50;
inline constexpr std::size_t max_pex_dropped = 50;

// Flags of an added peer ("added.f").
inline constexpr std::uint8_t pex_seed = 0x02;         // it has every piece
inline constexpr std::uint8_t pex_connectable = 0x10;  // this side reached it by dialling

// An endpoint named in peer exchange: address and port (network byte order).
using pex_endpoint = std::pair<ip_address, std::uint16_t>;
struct pex_peer {
    pex_endpoint at;
    std::uint8_t flags;
};

// One extended message in the peer's payload (extended id, then a bencoded dictionary).
void on_extended(peer& p);
// This side's extended handshake for a peer of the torrent (whole message): "m" names
// ut_metadata as 2 and ut_pex as 1; "metadata_size" follows once the metadata is known.
std::string extended_handshake_message(const torrent& t);
// Sends it. It goes once, right after the handshakes to a peer whose handshake sets the
// extension bit, else as the answer to the peer's first extended handshake (a peer that
// answers every handshake then cannot make the two sides answer each other for ever); and
// once more to every peer that had it when a magnet torrent's metadata is accepted, for its
// size.
void send_extended_handshake(peer& p);
// Checks the assembled metadata, or asks this peer for the next block it was not asked for.
void metadata_step(peer& p);
// Sends the request for the block and records it outstanding; false, sending and recording
// nothing, when the peer does not take metadata requests or the block is outstanding already.
bool request_metadata(peer& p, std::uint32_t block);

// The dictionary of a ut_pex message that brings a peer told of `told` up to `reachable`
// (in that order, the first `max_pex_added` of the new ones, the first `max_pex_dropped` of
// those gone, IPv4 and IPv6 together), and `told` updated to what the message leaves it
// knowing; empty when there is nothing to tell. IPv4 endpoints go in "added", "added.f" and
// "dropped" (always there), IPv6 ones in "added6", "added6.f" and "dropped6" (when any).
std::string pex_delta(const std::vector<pex_peer>& reachable, std::set<pex_endpoint>& told);
// The peers of p's torrent that p may be told of, in order of connection.
std::vector<pex_peer> exchangeable_peers(const peer& p);
// The per-pass step: the ut_pex messages that are due.
void exchange_peers();

}  // namespace kelvara
