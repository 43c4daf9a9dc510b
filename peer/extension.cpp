#include "peer/extension.h"

#include <iostream>
#include <map>
#include <set>
#include <string_view>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "peer/candidates.h"
#include "peer/dht_contact.h"
#include "peer/wire.h"
#include "torrent/storage.h"

namespace kelvara {

namespace {

// This side's extended handshake, always the same: ut_metadata as 2, ut_pex as 1, and the
// queue of incoming requests this side keeps ("reqq"): a peer told nothing may queue as many
// as it likes (some queue thousands).
std::string make_extended_handshake() {
    const std::string dictionary =
        "d1:md11:ut_metadatai2e6:ut_pexi1ee4:reqqi" + std::to_string(max_incoming_requests) + "ee";
    std::string m;
    append_u32(m, static_cast<std::uint32_t>(2 + dictionary.size()));
    m += static_cast<char>(20);
    m += '\0';
    return m + dictionary;
}
const std::string extended_handshake = make_extended_handshake();

std::uint32_t block_count(std::size_t size) {
    return static_cast<std::uint32_t>((size + block_size - 1) / block_size);
}

// Whether the peer's blocks belong in the buffer as it is sized now.
bool serves_this_size(const peer& p, const metadata_download& d, std::size_t size) {
    if (d.failed.count(p.remote_address)) return false;
    if (d.one_source) return p.remote_address == d.size_from;
    return p.metadata_size == 0 || static_cast<std::size_t>(p.metadata_size) == size;
}

void forget_requests(kelvara::torrent& t) {
    for (peer* other : all_peers)
        if (other->torrent == &t)
            std::erase_if(other->outstanding, [](const auto& e) { return e.first.index == -1; });
}

void take_size(kelvara::torrent& t, metadata_download& d, const peer& from) {
    t.metadata.assign(static_cast<std::size_t>(from.metadata_size), '\0');
    t.metadata_changed = true;
    t.metadata_matched = false;
    d.size_from = from.remote_address;
    d.last_block = pump_clock();
    d.written.clear();
}

bool may_give_size(const peer& p, const metadata_download& d) {
    if (p.metadata_size <= 0 || d.failed.count(p.remote_address)) return false;
    auto rest = d.resting.find(p.remote_address);
    return rest == d.resting.end() || pump_clock() >= rest->second;
}

// A size from the connected peers, another peer's than the last one tried where there is one.
void find_size(kelvara::torrent& t, metadata_download& d) {
    const peer* chosen = nullptr;
    for (const peer* p : all_peers) {
        if (p->torrent != &t || !may_give_size(*p, d)) continue;
        if (!chosen || (chosen->remote_address == d.last_from && p->remote_address != d.last_from))
            chosen = p;
    }
    if (chosen) take_size(t, d, *chosen);
}

void discard(kelvara::torrent& t, metadata_download& d) {
    d.last_from = d.size_from;
    d.size_from = 0;
    d.written.clear();
    t.metadata.clear();
    t.metadata_changed = true;
    t.metadata_matched = false;
    forget_requests(t);
}

std::string peers_text(const std::set<ip_address>& peers) {
    std::string text;
    for (const ip_address& a : peers)
        text += (text.empty() ? "" : ", ") + address_text(a);
    return text;
}

// The last block is in: the whole buffer is hashed once.
void check_whole(kelvara::torrent& t, metadata_download& d) {
    t.metadata_changed = false;
    t.metadata_matched = sha1_string(t.metadata) == t.info_hash;
    if (t.metadata_matched) return;
    std::set<ip_address> writers;
    for (const auto& [block, from] : d.written)
        writers.insert(from);
    std::cout.flush();
    std::cerr << "metadata of " << hex_encode(t.info_hash) << ": " << t.metadata.size()
              << " bytes from " << peers_text(writers) << " fail the info hash; discarded"
              << std::endl;
    // One writer is the one to blame; among several, the next tries take one peer at a time.
    if (writers.size() == 1)
        d.failed.insert(*writers.begin());
    else
        d.one_source = true;
    discard(t, d);
}

// The buffer had no block for too long: its size's peer stands aside for a while.
bool stalled(kelvara::torrent& t, metadata_download& d) {
    const std::int64_t now = pump_clock();
    if (now < d.last_block) d.last_block = now;
    if (now - d.last_block < metadata_stall_seconds) return false;
    std::cout.flush();
    std::cerr << "metadata of " << hex_encode(t.info_hash) << ": no block in "
              << metadata_stall_seconds << " s for the size " << t.metadata.size() << " of "
              << address_text(d.size_from) << "; discarded" << std::endl;
    d.resting[d.size_from] = now + metadata_rest_seconds;
    discard(t, d);
    return true;
}

void take_block(peer& p, kelvara::torrent& t, std::int64_t piece, std::string_view bytes) {
    metadata_download& d = t.metadata_fetch;
    // Known metadata is never written again (this side only downloads it), nor is a block
    // of another size than the buffer's, from a peer of another size, or a block already in.
    if (piece_count(t) != 0 || t.metadata.empty() || piece < 0 ||
        piece >= static_cast<std::int64_t>(block_count(t.metadata.size())))
        return;
    const auto block = static_cast<std::uint32_t>(piece);
    const std::size_t at = std::size_t{block} * block_size;
    if (bytes.size() != std::min<std::size_t>(block_size, t.metadata.size() - at) ||
        !serves_this_size(p, d, t.metadata.size()) || d.written.count(block))
        return;
    t.metadata.replace(at, bytes.size(), bytes);
    t.metadata_changed = true;
    d.written[block] = p.remote_address;
    d.last_block = pump_clock();
    if (d.written.size() == block_count(t.metadata.size())) check_whole(t, d);
}

// Whether the buffer holds the whole metadata, checked: only a complete buffer is hashed.
bool metadata_matches(kelvara::torrent& t) {
    const metadata_download& d = t.metadata_fetch;
    return d.written.size() == block_count(t.metadata.size()) && metadata_verified(t);
}

}  // namespace

void on_extended(peer& p) {
    p.receive_u32(receive::message_length, p.handshake_buffer);
    const std::string& message = p.payload;
    if (message.empty()) return;
    const auto id = static_cast<std::int8_t>(message[0]);
    const char* cursor = message.data() + 1;
    bvalue value;
    try {
        value = bdecode(cursor, message.data() + message.size());
    } catch (const std::exception& e) {
        return p.drop(std::string("extended message does not decode: ") + e.what());
    }
    kelvara::torrent& t = *p.torrent;
    switch (id) {
        case ext::handshake: {
            p.extensions = value.lookup("m");
            if (value.has("metadata_size")) {
                std::int64_t size = value.lookup("metadata_size").integer;
                // A size no info dictionary has is not believed.
                p.metadata_size = size > 0 && size <= max_metadata_size ? size : 0;
            }
            metadata_download& d = t.metadata_fetch;
            if (t.metadata.empty() && piece_count(t) == 0 && may_give_size(p, d))
                take_size(t, d, p);
            // Most clients answer DHT queries on their peer port.
            if (value.has("p"))
                tell_dht(p.remote_address,
                         htons(static_cast<std::uint16_t>(value.lookup("p").integer & 0xffff)));
            if (value.has("reqq"))
                p.reqq = static_cast<std::uint32_t>(value.lookup("reqq").integer);
            p.send_bytes(extended_handshake);
            return;
        }
        case ext::ut_pex:
            if (value.has("added"))
                add_peers(t, value.lookup("added").text, peer_source::exchange(p.remote_address));
            if (value.has("added6"))
                add_peers6(t, value.lookup("added6").text, peer_source::exchange(p.remote_address));
            return;
        case ext::ut_metadata: {
            std::int64_t type = value.lookup("msg_type").integer;
            if (type == ext::metadata_request || type == ext::metadata_reject) return;
            if (type == ext::metadata_data) {
                const std::size_t at = static_cast<std::size_t>(cursor - message.data());
                take_block(p, t, value.lookup("piece").integer,
                           std::string_view(message).substr(at));
                return;
            }
            break;
        }
        default:
            break;
    }
    std::cerr << "Unknown extended cmd: " << static_cast<int>(id) << std::endl;
}

bool request_metadata(peer& p, std::uint32_t block) {
    // An id of 0 names no extension: the peer has switched it off.
    if (p.extensions.dict.empty() || !p.extensions.has("ut_metadata") ||
        (p.extensions.lookup("ut_metadata").integer & 0xff) == 0)
        return false;
    const block_key key{-1, block};
    if (p.outstanding.count(key)) return false;
    p.outstanding[key] = wall_clock();
    std::string dictionary = "d8:msg_typei0e5:piecei" + std::to_string(block) + "ee";
    std::string m;
    append_message_head(m, msg::extended, static_cast<std::uint32_t>(1 + dictionary.size()));
    m += static_cast<char>(p.extensions.lookup("ut_metadata").integer & 0xff);
    m += dictionary;
    p.send_bytes(m);
    return true;
}

void metadata_step(peer& p) {
    kelvara::torrent& t = *p.torrent;
    if (metadata_matches(t)) {
        // The info hash vouches for the bytes; they must still describe a usable torrent.
        static std::set<kelvara::torrent*> unusable;
        if (unusable.count(&t)) return;
        try {
            check_info(bdecode(t.metadata));
        } catch (const std::exception& e) {
            std::cerr << "metadata of " << hex_encode(t.info_hash) << ": " << e.what() << std::endl;
            unusable.insert(&t);
            return;
        }
        std::cout << "metadata ok" << '\n';
        info_of(t);
        // Metadata requests are done with: they no longer count in any peer's queue.
        for (peer* other : all_peers)
            if (other->torrent == &t)
                std::erase_if(other->outstanding,
                              [](const auto& e) { return e.first.index == -1; });
        return;
    }
    metadata_download& d = t.metadata_fetch;
    if (t.metadata.empty()) find_size(t, d);
    if (t.metadata.empty()) {
        std::cout << "metadata size unknown" << '\n';
        return;
    }
    if (stalled(t, d)) return;
    if (p.extensions.dict.empty() || !serves_this_size(p, d, t.metadata.size())) return;
    const std::uint32_t blocks = block_count(t.metadata.size());
    for (std::uint32_t i = 0; i < blocks; ++i) {
        if (p.outstanding.count({-1, i}) || d.written.count(i)) continue;
        std::cout << "requesting metadata block #" << i << '\n';
        request_metadata(p, i);
        p.outstanding[{-1, i}] = wall_clock();
        return;
    }
}

}  // namespace kelvara
