#include "peer/extension.h"

#include <netinet/in.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string_view>

#include "engine/address.h"
#include "engine/clock.h"
#include "engine/pump.h"
#include "peer/address_filter.h"
#include "peer/candidates.h"
#include "peer/dht_contact.h"
#include "peer/wire.h"
#include "torrent/storage.h"

namespace kelvara {

namespace {

// An extended message to the peer: the peer's id for the extension, then the body.
std::string extended(std::uint8_t their_id, std::string_view body) {
    std::string m;
    append_message_head(m, msg::extended, static_cast<std::uint32_t>(1 + body.size()));
    m += static_cast<char>(their_id);
    m += body;
    return m;
}

// The peer's message id for an extension its handshake named, or 0 (none, or switched off).
std::uint8_t their_id(const peer& p, std::string_view name) {
    if (!p.extensions.has(name)) return 0;
    return static_cast<std::uint8_t>(p.extensions.lookup(name).integer & 0xff);
}

std::string text_of(std::string_view bytes) {
    return std::to_string(bytes.size()) + ":" + std::string(bytes);
}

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

// A request from the peer for a block of the metadata (BEP 9).
void serve_metadata(peer& p, const bvalue& piece) {
    const std::uint8_t to = their_id(p, "ut_metadata");
    if (to == 0 || p.unsent_bytes() >= max_metadata_backlog) return;
    const std::string number = std::to_string(piece.integer);
    const std::int64_t now = pump_clock();
    if (p.metadata_second != now) {
        p.metadata_second = now;
        p.metadata_asked = 0;
    }
    const kelvara::torrent& t = *p.torrent;
    const std::size_t size = t.metadata.size();
    if (++p.metadata_asked > max_metadata_blocks_per_second || piece_count(t) == 0 ||
        piece.integer < 0 || piece.integer >= static_cast<std::int64_t>(block_count(size))) {
        p.send_bytes(extended(to, "d8:msg_typei2e5:piecei" + number + "ee"));
        return;
    }
    const std::size_t at = static_cast<std::size_t>(piece.integer) * block_size;
    p.send_bytes(extended(
        to, "d8:msg_typei1e5:piecei" + number + "e10:total_sizei" + std::to_string(size) + "ee" +
                t.metadata.substr(at, std::min<std::size_t>(block_size, size - at))));
}

// The metadata has just been accepted: the peers that had the handshake hear its size.
void tell_metadata_size(kelvara::torrent& t) {
    for (peer* other : all_peers)
        if (other->torrent == &t && other->extended_sent) send_extended_handshake(*other);
}

bool on_loopback(const ip_address& address) {
    static const ip_address ip6_loopback = ip_address::from_bytes(&in6addr_loopback);
    return address.is_v4() ? (ntohl(address.v4()) >> 24) == 127 : address == ip6_loopback;
}

}  // namespace

void send_extended_handshake(peer& p) {
    p.extended_sent = true;
    p.send_bytes(extended_handshake_message(*p.torrent));
}

std::string extended_handshake_message(const torrent& t) {
    std::string d = "d1:md11:ut_metadatai2e6:ut_pexi1ee";
    if (piece_count(t) != 0) d += "13:metadata_sizei" + std::to_string(t.metadata.size()) + "e";
    // The queue of incoming requests this side keeps: a peer told nothing may queue as many as
    // it likes (some queue thousands).
    d += "4:reqqi" + std::to_string(max_incoming_requests) + "e";
    return extended(ext::handshake, d + "e");
}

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
            if (value.has("p")) {
                const std::int64_t port = value.lookup("p").integer;
                const auto listening = htons(static_cast<std::uint16_t>(port & 0xffff));
                // Most clients answer DHT queries on their peer port.
                tell_dht(p.remote_address, listening);
                if (p.dialled_port == 0 && port > 0 && port <= 0xffff) p.listen_port = listening;
            }
            if (value.has("reqq"))
                p.reqq = static_cast<std::uint32_t>(value.lookup("reqq").integer);
            if (p.pex_due == 0 && their_id(p, "ut_pex") != 0)
                p.pex_due = pump_clock() + pex_first_delay_seconds;
            if (!p.extended_sent) send_extended_handshake(p);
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
            if (type == ext::metadata_request) return serve_metadata(p, value.lookup("piece"));
            if (type == ext::metadata_reject) return;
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
    const std::uint8_t to = their_id(p, "ut_metadata");
    if (to == 0) return false;
    const block_key key{-1, block};
    if (p.outstanding.count(key)) return false;
    p.outstanding[key] = wall_clock();
    p.send_bytes(extended(to, "d8:msg_typei0e5:piecei" + std::to_string(block) + "ee"));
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
        tell_metadata_size(t);
        return;
    }
    metadata_download& d = t.metadata_fetch;
    if (t.metadata.empty()) find_size(t, d);
    if (t.metadata.empty()) {
        std::cout << "metadata size unknown" << '\n';
        return;
    }
    if (stalled(t, d)) return;
    // Only a request that is sent is outstanding: a peer without ut_metadata is not asked.
    if (their_id(p, "ut_metadata") == 0 || !serves_this_size(p, d, t.metadata.size())) return;
    const std::uint32_t blocks = block_count(t.metadata.size());
    for (std::uint32_t i = 0; i < blocks; ++i) {
        if (p.outstanding.count({-1, i}) || d.written.count(i)) continue;
        std::cout << "requesting metadata block #" << i << '\n';
        request_metadata(p, i);
        return;
    }
}

std::string pex_delta(const std::vector<pex_peer>& reachable, std::set<pex_endpoint>& told) {
    struct lists {
        std::string added, flags, dropped;
    } v4, v6;
    // Compact form: 4 or 16 address bytes, then the port.
    auto append = [&](std::string lists::*list, const pex_endpoint& at) {
        lists& l = at.first.is_v4() ? v4 : v6;
        if (at.first.is_v4()) {
            const std::uint32_t a = at.first.v4();
            (l.*list).append(reinterpret_cast<const char*>(&a), 4);
        } else {
            (l.*list).append(reinterpret_cast<const char*>(at.first.bytes.data()), 16);
        }
        (l.*list).append(reinterpret_cast<const char*>(&at.second), 2);
    };
    std::set<pex_endpoint> now;
    std::size_t added = 0, dropped = 0;
    for (const pex_peer& e : reachable) {
        now.insert(e.at);
        if (told.count(e.at) || added >= max_pex_added) continue;
        append(&lists::added, e.at);
        (e.at.first.is_v4() ? v4 : v6).flags += static_cast<char>(e.flags);
        told.insert(e.at);
        ++added;
    }
    for (auto it = told.begin(); it != told.end() && dropped < max_pex_dropped;) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        append(&lists::dropped, *it);
        it = told.erase(it);
        ++dropped;
    }
    if (added == 0 && dropped == 0) return "";
    std::string d = "d5:added" + text_of(v4.added) + "7:added.f" + text_of(v4.flags);
    if (!v6.added.empty()) d += "6:added6" + text_of(v6.added) + "8:added6.f" + text_of(v6.flags);
    d += "7:dropped" + text_of(v4.dropped);
    if (!v6.dropped.empty()) d += "8:dropped6" + text_of(v6.dropped);
    return d + "e";
}

std::vector<pex_peer> exchangeable_peers(const peer& p) {
    std::vector<pex_peer> out;
    const kelvara::torrent* t = p.torrent;
    if (!t || (piece_count(*t) != 0 && info_of(*p.torrent).is_private)) return out;
    std::set<pex_endpoint> seen;
    for (const peer* other : all_peers) {
        if (other == &p || other->torrent != t || !other->connected || !other->past_handshake() ||
            other->listen_port == 0)
            continue;
        const pex_endpoint at{other->remote_address, other->listen_port};
        if (at == pex_endpoint{p.remote_address, p.listen_port} ||
            is_this_process(at.first, at.second) ||
            (on_loopback(at.first) && !on_loopback(p.remote_address)) || !seen.insert(at).second)
            continue;
        std::uint8_t flags = 0;
        if (other->dialled_port != 0) flags |= pex_connectable;
        if (announced_every_piece(*other)) flags |= pex_seed;
        out.push_back({at, flags});
    }
    return out;
}

void exchange_peers() {
    const std::int64_t now = pump_clock();
    for (peer* p : all_peers) {
        if (p->pex_due == 0 || now < p->pex_due || !p->connected || !p->torrent) continue;
        const std::uint8_t to = their_id(*p, "ut_pex");
        if (to == 0) continue;
        p->pex_due = now + pex_interval_seconds;
        const std::string body = pex_delta(exchangeable_peers(*p), p->pex_told);
        if (!body.empty()) p->send_bytes(extended(to, body));
    }
}

}  // namespace kelvara
