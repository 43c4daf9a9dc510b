// A peer's encrypted handshake (peer/encryption.h): dialled or answered, each step received
// through the armed reads, the ciphers put in place at the byte where they begin, the gathered
// upload through the cipher, the second dial, and the bound on slow handshakes.
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "engine/address.h"
#include "engine/clock.h"
#include "peer/encryption.h"
#include "peer/peer.h"
#include "peer/wire.h"

namespace kelvara {

namespace {

constexpr std::int64_t handshake_seconds = 30;

// Where a gathered upload is encrypted before it is sent: one buffer for every peer (the
// engine has one thread), as large as the largest send.
std::vector<std::uint8_t> sealed_bytes;

bool rc4_usable() {
    static const bool usable = [] {
        if (rc4_available()) return true;
        std::cerr << "encryption off: OpenSSL offers no RC4 (legacy provider)" << std::endl;
        return false;
    }();
    return usable;
}

std::uint32_t methods() {
    return encryption_setting() == encryption_policy::require ? crypto_rc4
                                                              : crypto_rc4 | crypto_plaintext;
}

std::optional<digest> torrent_by_req2(const digest& req2) {
    for (const kelvara::torrent* t : torrents) {
        std::string text("req2");
        text.append(reinterpret_cast<const char*>(t->info_hash.data()), t->info_hash.size());
        if (sha1_string(text) == req2) return t->info_hash;
    }
    return std::nullopt;
}

}  // namespace

void peer::dial_encrypted() {
    if (!rc4_usable()) {
        encrypted_ = false;
        return send_handshake();
    }
    mse_ = std::make_unique<mse_handshake>(torrent->info_hash, methods(), handshake_message());
    send_wire(mse_->start());
    payload.resize(mse_->wanted());
    receive(receive::encrypted_handshake, payload.data(), mse_->wanted());
}

void peer::answer_encrypted() {
    if (!rc4_usable())
        return end_with(std::string("Unexpected pstrlen: ") +
                        static_cast<char>(handshake_buffer[0]));
    encrypted_ = true;
    mse_ = std::make_unique<mse_handshake>(torrent_by_req2, methods());
    std::string out;
    mse_->feed(handshake_buffer, 20, out);
    payload.resize(mse_->wanted());
    receive(receive::encrypted_handshake, payload.data(), mse_->wanted());
}

void peer::on_encrypted_handshake() {
    std::string out;
    const mse_handshake::result r =
        mse_->feed(reinterpret_cast<const std::uint8_t*>(payload.data()),
                   static_cast<std::uint32_t>(payload.size()), out);
    if (!out.empty()) send_wire(out);
    if (r == mse_handshake::result::failed) {
        // An answer that never found its sync marker was no handshake of either kind.
        if (!torrent && mse_->reason().starts_with("no encryption sync marker"))
            return end_with(std::string("Unexpected pstrlen: ") +
                            static_cast<char>(handshake_buffer[0]));
        return drop(mse_->reason());
    }
    if (r == mse_handshake::result::more) {
        payload.resize(mse_->wanted());
        return receive(receive::encrypted_handshake, payload.data(), mse_->wanted());
    }
    // Done: from the next byte on the stream runs through the selected ciphers, starting with
    // the remote's peer-wire handshake (the initial payload, for an answer).
    cipher_in_ = mse_->take_inbound();
    cipher_out_ = mse_->take_outbound();
    inbound = cipher_in_.get();
    std::cout << address_text(remote_address) << ": encrypted handshake, "
              << (mse_->selected() == crypto_rc4 ? "rc4" : "plaintext") << '\n';
    mse_.reset();
    payload.clear();
    receive_byte(receive::pstrlen, handshake_buffer);
}

std::size_t peer::send_sealed(const std::vector<iovec>& parts) {
    std::size_t total = 0;
    for (const iovec& p : parts)
        total += p.iov_len;
    if (sealed_bytes.size() < total) sealed_bytes.resize(total);
    std::size_t at = 0;
    for (const iovec& p : parts) {
        cipher_out_->apply(static_cast<const std::uint8_t*>(p.iov_base), sealed_bytes.data() + at,
                           p.iov_len);
        at += p.iov_len;
    }
    ssize_t n = ::send(socket, sealed_bytes.data(), total, MSG_NOSIGNAL);
    if (n < 0) n = 0;
    bytes_sent += static_cast<std::uint32_t>(n);
    // The cipher has run over all of it: what the socket did not take goes first next time.
    unsent_.append(reinterpret_cast<const char*>(sealed_bytes.data()) + n,
                   total - static_cast<std::size_t>(n));
    return total;
}

void peer::on_closing() {
    remote_ended_ = true;
    const encryption_policy policy = encryption_setting();
    if (!torrent || second_dial_ || !connected || past_handshake()) return;
    if (policy == encryption_policy::require || policy == encryption_policy::off) return;
    // Only for an outgoing connection: an answered one has no port to dial.
    if (dialled_port == 0) return;
    if (!encrypted_ && !rc4_usable()) return;
    std::cout << "connecting to " << address_text(remote_address)
              << (encrypted_ ? " without encryption" : " with encryption") << '\n';
    auto* again = new peer(*torrent, remote_address, dialled_port, !encrypted_, true);
    // No peer lives without a socket (the system had none to give).
    if (again->socket < 0) {
        again->torrent = nullptr;
        delete again;
    }
}

void end_slow_handshakes() {
    const std::vector<peer*> peers = all_peers;
    for (peer* p : peers) {
        if (!p->encrypted_ || p->past_handshake()) continue;
        if (wall_clock() - p->created <= handshake_seconds) continue;
        p->drop("encrypted handshake not done in " + std::to_string(handshake_seconds) + " s");
    }
}

}  // namespace kelvara
