// The peer-wire protocol of one peer: handshake, framing, messages, blocks into storage and
// requests served from it.
#include "peer/peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <iostream>

#include "common/peer_id.h"
#include "engine/address.h"
#include "engine/clock.h"
#include "peer/candidates.h"
#include "peer/dht_contact.h"
#include "peer/encryption.h"
#include "peer/extension.h"
#include "peer/trust.h"
#include "peer/upload_limit.h"
#include "peer/wire.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

using namespace receive;

bool plain_protocol(const std::uint8_t* h) {
    return std::memcmp(h + 1, "BitTorrent protocol", 19) == 0;
}

// The blocks of [start, start + length) of the byte space are no longer counted received:
// storage could not write them.
void forget_blocks(torrent& t, std::uint64_t start, std::uint32_t length) {
    const std::uint64_t p = info_of(t).piece_length;
    for (std::uint64_t at = start, end = start + length; at < end;) {
        const std::uint64_t piece = at / p;
        const std::uint64_t piece_end = std::min((piece + 1) * p, end);
        t.pieces.drop_blocks(static_cast<std::uint32_t>(piece),
                             static_cast<std::uint32_t>(at - piece * p),
                             static_cast<std::uint32_t>(piece_end - piece * p));
        at = piece_end;
    }
}

// A payload's buffer starts at this size and doubles with what has arrived.
constexpr std::uint32_t first_payload_part = 4096;
// Where dropped bytes go: one buffer for every peer (the engine has one thread).
std::uint8_t dropped_bytes[16384];

// Whether a bitfield of `bytes` bytes has the length a torrent of `pieces` pieces gives it: a
// bit for each, padded to whole bytes. While the count is unknown (a magnet link's metadata is
// still missing), any length up to max_unknown_pieces bits. An empty one announces nothing and
// is taken for any torrent.
bool bitfield_fits(std::uint32_t pieces, std::size_t bytes) {
    if (bytes == 0) return true;
    if (pieces > 0) return bytes == (std::size_t{pieces} + 7) / 8;
    return bytes * 8 <= max_unknown_pieces;
}

constexpr std::uint8_t extended_handshake_bit = 0x10;
constexpr std::uint8_t dht_bit = 0x01;  // of the last reserved byte

// How much one writable event serves: requests are taken while fewer block bytes than this
// are gathered, and while the gathered send stays within the system's limit of parts.
constexpr std::uint64_t max_served_per_event = 1 << 20;
constexpr std::size_t max_gathered_parts = IOV_MAX;
// The most received bytes a peer collects before writing them. Page-cache writes of 16 KiB
// cost about twice as much per byte as writes of 128 KiB, which get larger pages.
constexpr std::uint32_t max_run = 128 * 1024;

}  // namespace

peer::peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port)
    : peer(t, address, port,
           encryption_setting() == encryption_policy::prefer ||
               encryption_setting() == encryption_policy::require,
           false) {}

peer::peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port, bool encrypted,
           bool second)
    : connection(address, port),
      torrent(&t),
      dialled_port(port),
      listen_port(port),
      encrypted_(encrypted),
      second_dial_(second) {
    start();
}

peer* dial_peer(kelvara::torrent& t, const ip_address& address, std::uint16_t port) {
    auto* p = new peer(t, address, port);
    if (p->socket >= 0) return p;
    std::cout.flush();
    std::cerr << address_text(address) << ": no socket for the connection" << std::endl;
    // No attempt was made: the candidate stays as it was.
    p->torrent = nullptr;
    delete p;
    return nullptr;
}

peer::peer(int accepted) : connection(accepted) {
    start();
}

void peer::start() {
    // Requests and small messages go out at once rather than waiting for an acknowledgement.
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The receive machine asks for one field at a time (length, id, header, body); reading
    // ahead, a stream of blocks costs one receive per block instead of four.
    read_ahead();
    all_peers.push_back(this);
    receive_byte(pstrlen, handshake_buffer);
}

peer::~peer() {
    // What this pass queued still goes, as far as the socket takes it, before the close.
    flush_unsent();
    forget_upload_peer(*this);
    if (torrent) write_run();
    if (torrent && dialled_port) {
        // A peer that closed before a block passed either way (a seeder that has nothing to
        // take from a complete side, a peer without room) counts as a failed attempt.
        const bool useful = !peer_pieces.empty() && !(remote_ended_ && blocks_passed == 0);
        candidate_ended(*torrent, {remote_address, dialled_port}, useful,
                        announced_every_piece(*this), wall_clock());
    } else if (torrent && listen_port && announced_every_piece(*this)) {
        note_seed(*torrent, {remote_address, listen_port});
    }
    auto it = std::find(all_peers.begin(), all_peers.end(), this);
    if (it != all_peers.end()) all_peers.erase(it);
}

bool announced_every_piece(const peer& p) {
    const std::uint32_t n = piece_count(*p.torrent);
    if (n == 0 || p.peer_pieces.size() < n) return false;
    return std::find(p.peer_pieces.begin(), p.peer_pieces.begin() + n, false) ==
           p.peer_pieces.begin() + n;
}

void peer::end_with(const std::string& line) {
    std::cerr << line << std::endl;
    delete this;
}

void peer::drop(const std::string& reason) {
    end_with(address_text(remote_address) + ": " + reason);
}

bool peer::send_bytes(const std::string& bytes) {
    if (!cipher_out_) return send_wire(bytes);
    std::string sealed(bytes);
    cipher_out_->apply(sealed);
    return send_wire(sealed);
}

bool peer::send_wire(const std::string& bytes) {
    // Whatever could not go at once waits in order behind what is already waiting, and inside
    // a pass everything waits for the pass to end (release_output).
    if (!unsent_.empty() || hold_output()) {
        unsent_ += bytes;
        return false;
    }
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) n = 0;
    bytes_sent += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < bytes.size())
        unsent_.assign(bytes, static_cast<std::size_t>(n));
    return unsent_.empty();
}

void peer::release_output() {
    flush_unsent();
}

bool peer::flush_unsent() {
    if (unsent_.empty()) return true;
    ssize_t n = ::send(socket, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes_sent += static_cast<std::uint64_t>(n);
    unsent_.erase(0, static_cast<std::size_t>(n));
    return unsent_.empty();
}

std::string peer::handshake_message() const {
    std::string h;
    h.reserve(68);
    h += static_cast<char>(19);
    h += "BitTorrent protocol";
    h.append(8, '\0');
    h[20 + 5] = static_cast<char>(extended_handshake_bit);
    h.append(reinterpret_cast<const char*>(torrent->info_hash.data()), 20);
    h.append(reinterpret_cast<const char*>(peer_id.data()), 20);
    return h;
}

void peer::send_handshake() {
    send_bytes(handshake_message());
}

void peer::on_connected() {
    std::cout << "peer::on_connected()" << '\n';
    if (encrypted_) return dial_encrypted();
    send_handshake();
}

bool peer::wants_write() {
    if (!connected || !unsent_.empty()) return true;
    if (incoming_requests.empty()) return false;
    // Under the upload limit the next request waits until its bytes are granted.
    return upload_limit() == 0 || ntohl(incoming_requests.front().length) <= upload_grant;
}

void peer::onwrite() {
    if (!connected) {
        connection::onwrite();  // the attempt has completed (or failed)
        return;
    }
    if (!flush_unsent() || incoming_requests.empty()) return;

    // Serve queued requests in order, each as its header followed by its stored bytes, all in
    // one gathered send: a pass per 16 KiB block would cost a poll of every socket and the
    // re-arming for each. Up to max_served_per_event bytes of blocks go in one event, and under
    // the upload limit no more than the peer's grant.
    struct message {
        std::string head;
        std::vector<chunk> chunks;
        incoming_request request;
    };
    std::deque<message> batch;  // stable: `parts` points into the heads
    std::vector<iovec> parts;
    std::uint64_t queued = 0;
    const bool limited = upload_limit() != 0;
    while (!incoming_requests.empty() && queued < max_served_per_event) {
        incoming_request r = incoming_requests.front();
        const std::uint32_t index = ntohl(r.index), offset = ntohl(r.offset),
                            length = ntohl(r.length);
        if (limited && queued + length > upload_grant) break;
        std::vector<chunk> chunks = map_range(
            *torrent, std::uint64_t{index} * info_of(*torrent).piece_length + offset, length);
        if (!batch.empty() && parts.size() + 1 + chunks.size() > max_gathered_parts) {
            release(*torrent, chunks);
            break;
        }
        incoming_requests.pop_front();
        if (excess_requests_ > 0) --excess_requests_;
        std::uint64_t stored = 0;
        for (const chunk& c : chunks)
            stored += c.length;
        // A range storage cannot serve whole is dropped unanswered.
        if (stored != length) {
            release(*torrent, chunks);
            continue;
        }
        message& m = batch.emplace_back(message{{}, std::move(chunks), r});
        append_message_head(m.head, msg::piece, length + 8);
        m.head.append(reinterpret_cast<const char*>(&r.index), 4);
        m.head.append(reinterpret_cast<const char*>(&r.offset), 4);
        parts.push_back({m.head.data(), m.head.size()});
        for (const chunk& c : m.chunks)
            parts.push_back({c.data, c.length});
        queued += length;
        ++blocks_passed;
    }

    ssize_t n = 0;
    if (!parts.empty() && cipher_out_) {
        n = static_cast<ssize_t>(send_sealed(parts));
    } else if (!parts.empty()) {
        msghdr header{};
        header.msg_iov = parts.data();
        header.msg_iovlen = parts.size();
        n = ::sendmsg(socket, &header, MSG_NOSIGNAL);
        if (n < 0) n = 0;
        bytes_sent += static_cast<std::uint64_t>(n);
    }

    // A short send: the rest of the message it cut (or of the first message, when nothing was
    // taken) is kept (copied) and goes out first next time; the messages after it were not
    // sent at all and go back to the front of the queue, in order.
    auto done = static_cast<std::size_t>(n);
    bool cut = false;
    std::vector<incoming_request> unserved;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        message& m = batch[i];
        std::size_t size = m.head.size();
        for (const chunk& c : m.chunks)
            size += c.length;
        if (cut || (done == 0 && i > 0)) {
            cut = true;
            unserved.push_back(m.request);
        } else if (done < size) {
            auto keep = [&](const void* data, std::size_t length) {
                if (done >= length) {
                    done -= length;
                    return;
                }
                unsent_.append(static_cast<const char*>(data) + done, length - done);
                done = 0;
            };
            keep(m.head.data(), m.head.size());
            for (const chunk& c : m.chunks)
                keep(c.data, c.length);
            cut = true;
        } else {
            done -= size;
        }
        release(*torrent, m.chunks);
    }
    incoming_requests.insert(incoming_requests.begin(), unserved.begin(), unserved.end());
    // What went, or waits in unsent_ to go first, is paid from the grant and counts as sent.
    std::uint64_t paid = queued;
    for (const incoming_request& r : unserved)
        paid -= ntohl(r.length);
    torrent->uploaded += paid;
    if (limited) upload_grant -= paid;
}

void peer::send_request(std::uint32_t index, std::uint32_t offset) {
    std::string m;
    append_message_head(m, msg::request, 12);
    append_u32(m, index);
    append_u32(m, offset);
    append_u32(m, std::min(block_size, piece_size(*torrent, index) - offset));
    send_bytes(m);
}

void peer::send_cancel(std::uint32_t index, std::uint32_t offset) {
    std::string m;
    append_message_head(m, msg::cancel, 12);
    append_u32(m, index);
    append_u32(m, offset);
    append_u32(m, std::min(block_size, piece_size(*torrent, index) - offset));
    send_bytes(m);
}

bool peer::send_bitfield() {
    // What is verified now; the pieces verified later follow as have messages
    // (announce_pieces), so nothing is hashed here on a stranger's handshake.
    const std::vector<bool>& have = torrent->pieces.present_bits();
    if (std::find(have.begin(), have.end(), true) == have.end()) return false;
    std::string bits((have.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < have.size(); ++i)
        if (have[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    std::string m;
    append_message_head(m, msg::bitfield, static_cast<std::uint32_t>(bits.size()));
    m += bits;
    send_bytes(m);
    return true;
}

void peer::send_unchoke() {
    if (!am_choking) return;
    std::string unchoke;
    append_message_head(unchoke, msg::unchoke, 0);
    send_bytes(unchoke);
    am_choking = 0;
}

bool peer::past_handshake() const {
    return torrent != nullptr && !mse_ && next_state >= message_length && next_state != pstr_or_key;
}

void announce_pieces() {
    for (kelvara::torrent* t : torrents) {
        if (t->pieces.unannounced().empty()) continue;
        const std::vector<std::uint32_t> pieces = t->pieces.take_unannounced();
        std::string haves;
        haves.reserve(9 * pieces.size());
        for (std::uint32_t piece : pieces) {
            append_message_head(haves, msg::have, 4);
            append_u32(haves, piece);
        }
        for (peer* p : all_peers)
            if (p->torrent == t && p->past_handshake()) p->send_bytes(haves);
    }
}

void peer::send_dht_port() {
    std::string m;
    append_message_head(m, msg::port, 2);
    m += static_cast<char>(dht_contact.port >> 8);
    m += static_cast<char>(dht_contact.port & 0xff);
    send_bytes(m);
}

void peer::arm_payload(std::uint32_t state, std::uint32_t length) {
    payload.clear();
    payload_state_ = state;
    payload_left_ = length;
    // A payload of no bytes is complete at once; an empty read would wait for more data.
    if (length == 0) return on_received(state);
    receive_payload_part();
}

void peer::receive_payload_part() {
    // A peer makes this side hold about twice what it has sent, whatever it announced.
    const std::size_t have = payload.size();
    const auto part = static_cast<std::uint32_t>(
        std::min<std::size_t>(payload_left_, std::max<std::size_t>(first_payload_part, have)));
    payload.resize(have + part);
    payload_left_ -= part;
    receive(payload_part, payload.data() + have, part);
}

void peer::discard(std::uint32_t length) {
    discard_left_ = length;
    if (length == 0) return receive_u32(message_length, handshake_buffer);
    const std::uint32_t part = std::min<std::uint32_t>(length, sizeof dropped_bytes);
    discard_left_ -= part;
    receive(discarded, dropped_bytes, part);
}

void peer::on_received(std::uint32_t state) {
    std::uint8_t* h = handshake_buffer;
    switch (state) {
        case pstrlen:
            // Anything but a plain handshake may be an encrypted one (its first 20 bytes are
            // part of a public key), where this side answers those.
            if (h[0] != 19 && !torrent && !encrypted_ &&
                encryption_setting() != encryption_policy::off)
                return receive(pstr_or_key, h + 1, 19);
            if (h[0] != 19)
                return end_with(std::string("Unexpected pstrlen: ") + static_cast<char>(h[0]));
            return receive(pstr, h + 1, 19);
        case pstr_or_key:
            if (plain_protocol(h))
                return end_with(std::string("Unexpected pstrlen: ") + static_cast<char>(h[0]));
            return answer_encrypted();
        case pstr:
            if (!torrent && !encrypted_) {
                const encryption_policy policy = encryption_setting();
                if (!plain_protocol(h) && policy != encryption_policy::off)
                    return answer_encrypted();
                if (policy == encryption_policy::require)
                    return drop("plain handshake refused (encryption required)");
            }
            return receive(handshake_rest, h + 20, 48);
        case handshake_rest:
            if (!torrent) {
                digest hash;
                std::copy_n(h + 28, 20, hash.begin());
                torrent = find_torrent(hash);
                if (!torrent) return end_with("torrent not found");
                send_handshake();
            }
            // Our own id: this process, reached through some address of its own. The handshake
            // just sent (it leaves before the close) tells the dialling end the same.
            if (std::equal(h + 48, h + 68, peer_id.begin())) return end_self();
            // The extended handshake goes before the bitfield. A peer that reads ahead while
            // it scans for the encryption marker may hold all of this in its handshake buffer;
            // some (rtorrent) parse an extended handshake there only when it precedes the
            // bitfield, and leave one that follows it unread until more bytes arrive: a magnet
            // download that waits for this side's metadata size then waits for good.
            if (h[25] & extended_handshake_bit) send_extended_handshake(*this);
            send_bitfield();
            if ((h[27] & dht_bit) && dht_contact.port != 0) send_dht_port();
            return receive_u32(message_length, h);
        case message_length:
            message_length_ = read_u32(h);
            if (message_length_ == 0) return receive_u32(message_length, h);  // keep-alive
            if (message_length_ > max_message_length)
                return drop("message of " + std::to_string(message_length_) + " bytes");
            return receive_byte(message_id, h + 4);
        case message_id:
            return on_message(h[4]);
        case extended_payload:
            return on_extended(*this);
        case bitfield_payload:
            return on_bitfield();
        case block_header:
            return on_block_header();
        case block_body:
            return on_block_received();
        case request_fields:
            return on_request();
        case cancel_fields:
            return on_cancel();
        case have_index:
            return on_have();
        case discarded:
            return discard(discard_left_);
        case payload_part:
            if (payload_left_ > 0) return receive_payload_part();
            return on_received(payload_state_);
        case encrypted_handshake:
            return on_encrypted_handshake();
        case dht_port_field: {
            std::uint16_t port;  // network byte order, as on the wire
            std::memcpy(&port, h + 5, 2);
            tell_dht(remote_address, port);
            return receive_u32(message_length, h);
        }
    }
}

void peer::on_message(std::uint8_t id) {
    std::uint8_t* h = handshake_buffer;
    const std::uint32_t rest = message_length_ - 1;
    // Fixed-size messages must have their size: anything else would desynchronise framing.
    auto sized = [&](std::uint32_t expected) {
        if (rest == expected) return true;
        drop("message " + std::to_string(id) + " of " + std::to_string(message_length_) + " bytes");
        return false;
    };
    switch (id) {
        case msg::choke:
            peer_choking = 1;
            outstanding.clear();
            cancelled.clear();
            break;
        case msg::unchoke:
            peer_choking = 0;
            break;
        case msg::interested:
            peer_interested = 1;
            send_unchoke();
            break;
        case msg::not_interested:
            peer_interested = 0;
            break;
        case msg::have:
            if (sized(4)) receive_u32(have_index, h + 5);
            return;
        case msg::bitfield:
            // Refused before a byte of it is held, as on_bitfield would refuse it whole.
            if (!bitfield_fits(piece_count(*torrent), rest))
                return drop("bitfield of " + std::to_string(rest) + " bytes");
            return arm_payload(bitfield_payload, rest);
        case msg::request:
            if (sized(12)) receive(request_fields, h + 5, 12);
            return;
        case msg::piece:
            if (rest < 8 || rest - 8 > max_request_length)
                return drop("piece message of " + std::to_string(message_length_) + " bytes");
            return receive(block_header, h + 5, 8);
        case msg::cancel:
            if (sized(12)) receive(cancel_fields, h + 5, 12);
            return;
        case msg::port:
            if (rest == 2) return receive(dht_port_field, h + 5, 2);
            return arm_payload(discarded, rest);
        case msg::extended:
            return arm_payload(extended_payload, rest);
        default:
            // No meaning here: the payload is consumed and the next message read.
            return discard(rest);
    }
    if (rest != 0) return discard(rest);
    receive_u32(message_length, h);
}

void peer::end_self() {
    if (dialled_port != 0) note_self_endpoint(remote_address, dialled_port);
    std::cout << "connected to this process itself at " << address_text(remote_address);
    if (dialled_port != 0) std::cout << ":" << ntohs(dialled_port) << "; not dialled again";
    std::cout << '\n';
    delete this;
}

void peer::on_bitfield() {
    // The piece count may have become known while the bitfield arrived (the metadata).
    if (!bitfield_fits(piece_count(*torrent), payload.size()))
        return drop("bitfield of " + std::to_string(payload.size()) + " bytes");
    // Its bits add to what the peer announced before: haves sent ahead of it, or a bitfield
    // sent once more (both seen from aria2). A bit it leaves clear takes back no piece.
    if (peer_pieces.size() < payload.size() * 8) peer_pieces.resize(payload.size() * 8);
    for (std::size_t i = 0; i < payload.size(); ++i)
        for (int b = 0; b < 8; ++b)
            if (static_cast<unsigned char>(payload[i]) & (0x80 >> b)) peer_pieces[i * 8 + b] = true;
    payload.clear();
    receive_u32(message_length, handshake_buffer);
}

void peer::on_have() {
    const std::uint32_t index = read_u32(handshake_buffer + 5);
    const std::uint32_t n = piece_count(*torrent);
    if ((n > 0 && index >= n) || index >= max_unknown_pieces)
        return drop("have of piece " + std::to_string(index));
    if (index >= peer_pieces.size()) peer_pieces.resize(std::size_t{index} + 1);
    peer_pieces[index] = true;
    receive_u32(message_length, handshake_buffer);
}

void peer::on_request() {
    const std::uint8_t* f = handshake_buffer + 5;
    incoming_request r;
    std::memcpy(&r, f, 12);
    const std::uint32_t index = ntohl(r.index), offset = ntohl(r.offset), length = ntohl(r.length);
    const std::uint32_t n = piece_count(*torrent);
    if (n == 0 || index >= n || length == 0 || length > max_request_length ||
        std::uint64_t{offset} + length > piece_size(*torrent, index))
        return drop("request for " + std::to_string(index) + "." + std::to_string(offset) + "+" +
                    std::to_string(length) + " outside the torrent");
    if (incoming_requests.size() >= max_incoming_requests) {
        // Beyond the queue told in the extended handshake: dropped unanswered, as a peer that
        // lost count of its requests deserves; one far beyond it goes.
        if (++excess_requests_ > excess_request_factor * max_incoming_requests)
            return drop(std::to_string(excess_requests_) + " requests beyond a queue of " +
                        std::to_string(max_incoming_requests));
        return receive_u32(message_length, handshake_buffer);
    }
    // Only verified data is served; a request for anything else is ignored (a piece not hashed
    // yet goes to the check, and the peer hears of it once it is found present).
    if (known_present(*torrent, index)) incoming_requests.push_back(r);
    receive_u32(message_length, handshake_buffer);
}

void peer::on_cancel() {
    incoming_request r;
    std::memcpy(&r, handshake_buffer + 5, 12);
    std::erase_if(incoming_requests, [&](const incoming_request& q) {
        return q.index == r.index && q.offset == r.offset && q.length == r.length;
    });
    receive_u32(message_length, handshake_buffer);
}

void peer::on_block_header() {
    ++blocks_passed;
    block_index_ = read_u32(handshake_buffer + 5);
    block_offset_ = read_u32(handshake_buffer + 9);
    block_length_ = message_length_ - 9;
    // Only a block this side asked this peer for is written (also one whose request was taken
    // back while the block was on its way), and never into a verified piece.
    const std::uint32_t n = piece_count(*torrent);
    bool wanted =
        n > 0 && block_index_ < n && !torrent->pieces.present(block_index_) &&
        (outstanding.count({static_cast<std::int32_t>(block_index_), block_offset_}) ||
         (cancelled.count({static_cast<std::int32_t>(block_index_), block_offset_}) &&
          !torrent->pieces.has_block(block_index_, block_offset_))) &&
        block_length_ == std::min(block_size, piece_size(*torrent, block_index_) - block_offset_);
    if (wanted) {
        // Storage makes the block's files and reserves their space when it maps the range; a
        // range it cannot map whole cannot be kept.
        std::vector<chunk> parts = map_range(
            *torrent, std::uint64_t{block_index_} * info_of(*torrent).piece_length + block_offset_,
            block_length_);
        std::uint64_t stored = 0;
        for (const chunk& c : parts)
            stored += c.length;
        release(*torrent, parts);
        if (stored != block_length_) {
            // Storage refused the file (it is made when first written): the request is
            // answered all the same, and its place in the queue is free for blocks that can
            // be kept (the refused file's pieces are no longer asked for).
            outstanding.erase({static_cast<std::int32_t>(block_index_), block_offset_});
            wanted = false;
        }
    }
    if (!wanted) return discard(block_length_);
    const std::uint64_t at =
        std::uint64_t{block_index_} * info_of(*torrent).piece_length + block_offset_;
    note_written(*torrent, at, block_length_);
    // The bytes go to storage through the file (see write_range): received into the mapping
    // itself, every page would first be faulted in and zero-filled by the kernel.
    if (run_length_ > 0 &&
        (at != run_start_ + run_length_ || run_length_ + block_length_ > max_run))
        write_run();
    if (run_length_ == 0) run_start_ = at;
    block_at_ = run_length_;
    if (block_buffer_.size() < block_at_ + block_length_)
        block_buffer_.resize(block_at_ + block_length_);
    receive_parts(block_body, {{block_buffer_.data() + block_at_, block_length_}});
}

void peer::write_run() {
    if (run_length_ == 0) return;
    // A failed write has been reported. Its blocks are no longer counted received, so that the
    // piece is not checked without them and they are asked for again (once storage can take
    // them; a disk without space makes the file wait).
    if (!write_range(*torrent, run_start_, block_buffer_.data(), run_length_))
        forget_blocks(*torrent, run_start_, run_length_);
    run_length_ = 0;
}

void write_runs(torrent& t) {
    for (peer* p : all_peers)
        if (p->torrent == &t) p->write_run();
}

void peer::on_block_received() {
    kelvara::torrent& t = *torrent;
    t.downloaded += block_length_;
    // Another peer's copy may have completed the piece, and it verified, while this one was
    // arriving: verified bytes are never written again.
    if (t.pieces.present(block_index_)) {
        return receive_u32(message_length, handshake_buffer);
    }
    const std::uint64_t at = std::uint64_t{block_index_} * info_of(t).piece_length + block_offset_;
    if (run_length_ != block_at_) {
        // The run was written while this block arrived: the block starts the next one.
        std::memmove(block_buffer_.data(), block_buffer_.data() + block_at_, block_length_);
        run_start_ = at;
        run_length_ = 0;
    }
    run_length_ += block_length_;
    note_block_source(t, block_index_, remote_address);
    const std::size_t blocks = t.pieces.add_block(block_index_, block_offset_);
    const std::uint32_t size = piece_size(t, block_index_);
    const std::uint32_t piece = block_index_;
    const std::uint32_t needed = (size + block_size - 1) / block_size;
    bool complete = false, verified = false;
    // Its blocks may still wait in this peer's run or in another's; a run that could not be
    // written takes its blocks back.
    if (blocks >= needed) write_runs(t);
    if (const auto got = t.pieces.in_progress().find(piece);
        got != t.pieces.in_progress().end() && got->second.size() >= needed) {
        std::cout << "piece #" << block_index_ << " downloaded" << '\n';
        t.pieces.piece_received(block_index_);
        // Verified at once rather than when a scan next passes it: scans resume ahead of it,
        // and the status line and the HTTP answers waiting for it should not lag behind.
        verified = has_piece(t, block_index_);
        complete = true;
        if (!verified) ++t.hash_failures;
    }
    const block_key key{static_cast<std::int32_t>(block_index_), block_offset_};
    outstanding.erase(key);
    cancelled.erase(key);
    for (peer* other : all_peers) {
        if (other == this || other->torrent != &t || !other->outstanding.count(key)) continue;
        other->send_cancel(block_index_, block_offset_);
        other->outstanding.erase(key);
    }
    receive_u32(message_length, handshake_buffer);
    // The piece's senders answer for it; a liar among them goes (this one too, perhaps).
    if (complete && judge_piece(t, piece, verified, this)) delete this;
}

}  // namespace kelvara
