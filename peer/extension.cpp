#include "peer/extension.h"

#include <iostream>
#include <set>

#include "engine/clock.h"
#include "peer/candidates.h"
#include "peer/dht_contact.h"
#include "peer/wire.h"
#include "torrent/storage.h"

namespace kelvara {

namespace {

// This side's extended handshake, always the same: ut_metadata as 2, ut_pex as 1.
const std::string extended_handshake =
    std::string("\0\0\0\x25\x14\0", 6) + "d1:md11:ut_metadatai2e6:ut_pexi1eee";

// The SHA-1 of the metadata buffer (up to 16 MiB) is taken again only once the buffer has
// changed, which happens here alone (sizing it, writing a block), and not on every pass for
// every peer.
bool metadata_matches(kelvara::torrent& t) {
    if (t.metadata_changed) {
        t.metadata_matched = !t.metadata.empty() && sha1_string(t.metadata) == t.info_hash;
        t.metadata_changed = false;
    }
    return t.metadata_matched;
}

}  // namespace

void on_extended(peer& p) {
    p.receive_u32(3, p.handshake_buffer);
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
        case 0: {
            p.extensions = value.lookup("m");
            if (t.metadata.empty() && value.has("metadata_size")) {
                std::int64_t size = value.lookup("metadata_size").integer;
                // A size no info dictionary has is not believed.
                if (size > 0 && size <= max_metadata_size) {
                    t.metadata.resize(static_cast<std::size_t>(size));
                    t.metadata_changed = true;
                }
            }
            // Most clients answer DHT queries on their peer port.
            if (value.has("p"))
                tell_dht(p.remote_address,
                         htons(static_cast<std::uint16_t>(value.lookup("p").integer & 0xffff)));
            if (value.has("reqq"))
                p.reqq = static_cast<std::uint32_t>(value.lookup("reqq").integer);
            p.send_bytes(extended_handshake);
            return;
        }
        case 1:
            if (value.has("added")) add_peers(t, value.lookup("added").text);
            return;
        case 2: {
            std::int64_t type = value.lookup("msg_type").integer;
            if (type == 0 || type == 2) return;
            if (type == 1) {
                std::int64_t piece = value.lookup("piece").integer;
                std::size_t at = static_cast<std::size_t>(cursor - message.data());
                std::size_t length = message.size() - at;
                // Known metadata is never written again (this side only downloads it), nor
                // is a block that would not lie inside the buffer.
                if (piece_count(t) == 0 && piece >= 0 && piece < max_metadata_size / block_size &&
                    static_cast<std::uint64_t>(piece) * block_size + length <= t.metadata.size()) {
                    t.metadata.replace(static_cast<std::size_t>(piece) * block_size, length,
                                       message, at, length);
                    t.metadata_changed = true;
                }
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
    append_u32(m, static_cast<std::uint32_t>(2 + dictionary.size()));
    m += static_cast<char>(20);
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
        info_dict(t);
        // Metadata requests are done with: they no longer count in any peer's queue.
        for (peer* other : all_peers)
            if (other->torrent == &t)
                std::erase_if(other->outstanding,
                              [](const auto& e) { return e.first.index == -1; });
        return;
    }
    if (t.metadata.empty()) {
        std::cout << "metadata size unknown" << '\n';
        return;
    }
    if (p.extensions.dict.empty()) return;
    const auto blocks =
        static_cast<std::uint32_t>((t.metadata.size() + block_size - 1) / block_size);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        if (p.outstanding.count({-1, i})) continue;
        std::cout << "requesting metadata block #" << i << '\n';
        request_metadata(p, i);
        p.outstanding[{-1, i}] = wall_clock();
        return;
    }
}

}  // namespace kelvara
