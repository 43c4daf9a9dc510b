// One peer-wire connection to another BitTorrent client, and the live peers of the process.
//
// A peer receives through the connection's armed requests: every state arms exactly the next
// read, and on_received continues with the state that was armed. A block is received into a
// buffer of the peer's and written to storage whole; requests are served straight from storage
// chunks with one gathered send. A peer destroys itself on a protocol violation, a remote close
// or a socket error; `all_peers` refers to it meanwhile.
#pragma once

#include <sys/uio.h>

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "common/rate.h"
#include "engine/socket.h"
#include "torrent/torrent.h"

namespace kelvara {

inline constexpr std::uint32_t block_size = 16384;
inline constexpr std::uint32_t default_reqq = 100;

// A requested block: piece index and offset; metadata blocks use index -1 and the block number.
struct block_key {
    std::int32_t index;
    std::uint32_t offset;
    auto operator<=>(const block_key&) const = default;
};

// A block request received from the peer, fields in network byte order as received.
struct incoming_request {
    std::uint32_t index, offset, length;
};

class mse_handshake;
class rc4_stream;

class peer : public connection {
  public:
    // Outgoing: connects to address:port (port in network byte order) for the torrent, with a
    // plain handshake or an encrypted one as KELVARA_ENCRYPTION says (peer/encryption.h).
    peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port);
    // The same with the kind of handshake given; `second` marks the one dial that follows a
    // handshake the remote closed unanswered.
    peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port, bool encrypted,
         bool second);
    // Accepted: the remote handshake names the torrent.
    explicit peer(int accepted);
    ~peer() override;

    void onwrite() override;
    bool wants_write() override;
    void on_connected() override;
    void on_received(std::uint32_t state) override;
    // An outgoing handshake the remote closed unanswered is dialled once more, the other way
    // (encrypted after plain, plain after encrypted) when the setting allows it.
    void on_closing() override;

    void send_request(std::uint32_t index, std::uint32_t offset);
    void send_cancel(std::uint32_t index, std::uint32_t offset);
    // The bitfield, when a piece is verified; whether it was sent.
    bool send_bitfield();
    // The unchoke, once (every peer is served: there is no choke round).
    void send_unchoke();
    // Whether the handshakes have been exchanged (and the bitfield sent, if there was one):
    // from then on the peer hears of every piece this side verifies.
    bool past_handshake() const;
    // Sends bytes on the socket and counts what was taken; false when it could not all go
    // yet. Inside a pass the bytes wait and leave with the rest of the pass's output at its end.
    bool send_bytes(const std::string& bytes);
    // The bytes sent and still waiting for the socket to take them.
    std::size_t unsent_bytes() const { return unsent_.size(); }
    void release_output() override;
    // Whether the stream runs through RC4 (an encrypted handshake that selected it).
    bool rc4_encrypted() const { return cipher_out_ != nullptr; }

    kelvara::torrent* torrent = nullptr;
    // The port dialled (network byte order): with remote_address, the candidate this peer
    // came from. 0 for a peer that dialled in.
    std::uint16_t dialled_port = 0;
    std::uint32_t reqq = default_reqq;
    std::map<block_key, std::int64_t> outstanding;
    // Requests taken back with a cancel (peer/scheduler.cpp) and when: the peer may have sent
    // the block before the cancel reached it, and such a block is still kept.
    std::map<block_key, std::int64_t> cancelled;
    // What the peer delivers now (all it sends, in bytes per second), as the scheduler last saw
    // it: the depth of its queue of requests follows it.
    recent_rate delivery;
    std::deque<incoming_request> incoming_requests;
    std::uint8_t am_choking = 1;
    std::uint8_t am_interested = 0;
    std::uint8_t peer_choking = 1;
    std::uint8_t peer_interested = 0;
    bvalue extensions;
    // The "metadata_size" of the peer's extended handshake when plausible, else 0.
    std::int64_t metadata_size = 0;
    // The port the peer takes connections on (network byte order): the one dialled, or for an
    // accepted peer the "p" of its extended handshake; 0 while unknown.
    std::uint16_t listen_port = 0;
    // Whether this side's extended handshake has gone to the peer.
    bool extended_sent = false;
    // Peer exchange to this peer (peer/extension.h): when the next message is due (0: never,
    // the peer does not take them) and the endpoints it has been told of and not told dropped.
    std::int64_t pex_due = 0;
    std::set<std::pair<ip_address, std::uint16_t>> pex_told;
    // Metadata blocks the peer has asked for in the wall-clock second `metadata_second`.
    std::int64_t metadata_second = 0;
    std::uint32_t metadata_asked = 0;
    std::vector<bool> peer_pieces;
    // Piece messages that passed on the connection, either way.
    std::uint64_t blocks_passed = 0;
    // The remote handshake while it arrives; after it, the header of every message (length,
    // id and up to three 32-bit fields) is received at its start.
    std::uint8_t handshake_buffer[68] = {};
    std::string payload;
    // Piece data this peer may still send under the upload limit (peer/upload_limit.h);
    // unused without a limit.
    std::uint64_t upload_grant = 0;

  private:
    friend void on_extended(peer& p);
    friend void end_slow_handshakes();
    friend void write_runs(kelvara::torrent& t);
    void start();
    std::string handshake_message() const;
    void send_handshake();
    // Sends bytes as they go on the wire (after the cipher), in order behind what waits.
    bool send_wire(const std::string& bytes);
    // Message stream encryption (peer_encryption.cpp): the dial, the answer to an encrypted
    // handshake whose first 20 bytes are in handshake_buffer, each step of it, and a gathered
    // send through the cipher (all of it is taken: what the socket refuses waits in unsent_).
    void dial_encrypted();
    void answer_encrypted();
    void on_encrypted_handshake();
    std::size_t send_sealed(const std::vector<iovec>& parts);
    void send_dht_port();
    void on_message(std::uint8_t id);
    void on_block_header();
    void on_block_received();
    void on_request();
    void on_cancel();
    void on_have();
    void on_bitfield();
    // The handshake carries this process's own peer id.
    void end_self();
    // Receives a payload of `length` bytes into `payload`, then continues with `state`. The
    // buffer grows with what arrives, never by what a length field announces.
    void arm_payload(std::uint32_t state, std::uint32_t length);
    void receive_payload_part();
    // Reads `length` bytes and drops them, through a small buffer shared by all peers.
    void discard(std::uint32_t length);
    bool flush_unsent();
    // Writes the collected run to storage and empties it.
    void write_run();
    // Writes the line on the error stream and destroys the peer.
    void end_with(const std::string& line);
    // The same for a broken rule, with the peer's address: "a.b.c.d: reason".
    void drop(const std::string& reason);

    std::uint32_t message_length_ = 0;
    // Of the payload being received: the state that reads it, and the bytes still to come.
    std::uint32_t payload_state_ = 0, payload_left_ = 0;
    std::uint32_t discard_left_ = 0;
    // Requests dropped unanswered for want of room in the queue, less one for each request
    // served since: a peer that runs far ahead of the queue it was told is let go.
    std::uint32_t excess_requests_ = 0;
    std::uint32_t block_index_ = 0, block_offset_ = 0, block_length_ = 0;
    // Received blocks that follow each other in the torrent's data collect here (a run of
    // run_length_ bytes from torrent offset run_start_) and go to storage in one write; the
    // block being received goes in just after them, at block_at_.
    std::vector<std::uint8_t> block_buffer_;
    std::uint64_t run_start_ = 0;
    std::uint32_t run_length_ = 0, block_at_ = 0;
    // The rest of a message the socket did not take at once; it goes out before anything else.
    std::string unsent_;
    // The encrypted handshake while it runs; the ciphers of the stream once it is done (none
    // where plaintext was selected); the outgoing port, for a second dial.
    std::unique_ptr<mse_handshake> mse_;
    std::unique_ptr<rc4_stream> cipher_in_, cipher_out_;
    bool encrypted_ = false;  // dialled or answered with an encrypted handshake
    bool second_dial_ = false;
    // The other end closed the connection, or it failed (not this side's choice).
    bool remote_ended_ = false;
};

// Every live peer, in order of creation.
extern std::vector<peer*> all_peers;

// Whether the peer has announced every piece of the torrent (whose piece count is known).
bool announced_every_piece(const peer& p);

// Writes what every peer of the torrent holds for storage, before a piece is hashed.
void write_runs(torrent& t);

// {upload, download} in bytes per second over the life of the torrent's oldest live peer.
std::pair<std::uint64_t, std::uint64_t> torrent_rates(kelvara::torrent& t);

// An outgoing peer for the candidate; null (with one line on the error stream) when the system
// gives no socket for it: no peer lives without one.
peer* dial_peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port);

// The per-second steps of the pump: connect up to 3 candidates per torrent, or drop the
// newest peer when the process holds 55 peers or more (peer_count, for the pump's
// count_peers). A torrent with every piece dials no candidate known to be a seeder.
void connect_peers();
void drop_peer();
inline std::size_t peer_count() {
    return all_peers.size();
}

// Ends encrypted connections whose handshakes are not done 30 s after they began (the
// per-second steps call it).
void end_slow_handshakes();

// The monotonic clock (microseconds) the scheduler reads delivery rates on: monotonic_us, or
// a clock a test drives.
extern std::int64_t (*request_clock)();

// How many block requests the peer may have outstanding at `now_us` (of request_clock), its
// delivery rate brought up to date first: what it delivers in a second at its recent rate,
// at least 16 blocks and never more than the queue length it announced (reqq, when that is
// 16 or more).
std::uint32_t queue_depth(peer& p, std::int64_t now_us);

// The per-pass step: metadata download for magnet torrents, block requests for the others,
// and the peer exchange that is due (for every torrent, read or not).
void per_peer_work();

// The per-pass step that tells peers of the pieces verified since the last pass (each
// torrent's `unannounced`): a have message for each, to every peer of the torrent past its
// handshake. A peer that gets its bitfield later learns of them from the bitfield.
void announce_pieces();

}  // namespace kelvara
