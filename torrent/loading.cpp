// Creating torrent records from a .torrent file, a magnet link or a bare info hash.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "torrent/torrent.h"
#include "tracker/tracker_list.h"

namespace kelvara {

namespace {

constexpr std::string_view magnet_prefix = "magnet:?xt=urn:btih:";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 4648 base 32, as magnet links from some clients carry the info hash.
std::optional<digest> base32_hash(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    digest d{};
    std::uint64_t bits = 0;
    int count = 0;
    std::size_t out = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            return std::nullopt;
        bits = (bits << 5) | static_cast<std::uint64_t>(v);
        count += 5;
        if (count >= 8) {
            count -= 8;
            d[out++] = static_cast<std::uint8_t>(bits >> count);
        }
    }
    return d;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; anything else (a "+" or a stray "%") stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

digest to_digest(const std::string& bytes) {
    digest d{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
    return d;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records live until the process ends; this owns them, `torrents` only refers to them.
std::vector<std::unique_ptr<torrent>> records;

[[noreturn]] void refuse(const std::string& source) {
    throw std::runtime_error("Failed to open " + source);
}

// A magnet link: the info hash (40 hex digits, or 32 characters of base 32) right after the
// prefix, then parameters "&name=value"; every parameter named tr... is a tracker.
void load_magnet(torrent& t, const std::string& source) {
    std::string_view link(source);
    if (!link.starts_with(magnet_prefix)) refuse(source);
    std::string_view rest = link.substr(magnet_prefix.size());
    // The link is one line: a line end anywhere makes it no magnet link.
    if (rest.find_first_of("\r\n") != std::string_view::npos) refuse(source);

    if (rest.size() >= 40 && std::all_of(rest.begin(), rest.begin() + 40, is_hex)) {
        t.info_hash = to_digest(hex_decode(rest.substr(0, 40)));
        rest.remove_prefix(40);
    } else if (auto hash = base32_hash(rest.substr(0, std::min<std::size_t>(rest.find('&'), 32)))) {
        t.info_hash = *hash;
        rest.remove_prefix(32);
    } else {
        refuse(source);
    }
    std::cout << "_infohash=" << hex_encode(t.info_hash) << '\n';

    // Each segment that starts at an "&" and holds an "=" is a parameter; the name runs to
    // the segment's last "=". Text before the first "&" is not a parameter.
    std::size_t amp = rest.find('&');
    while (amp != std::string_view::npos) {
        std::size_t next = rest.find('&', amp + 1);
        std::string_view segment = rest.substr(
            amp + 1, next == std::string_view::npos ? std::string_view::npos : next - amp - 1);
        std::size_t eq = segment.rfind('=');
        if (eq != std::string_view::npos && segment.substr(0, eq) == "dn") {
            // A query value: "+" stands for a space.
            std::string name(segment.substr(eq + 1));
            std::replace(name.begin(), name.end(), '+', ' ');
            t.display_name = percent_decode(name);
        } else if (eq != std::string_view::npos && segment.substr(0, eq).starts_with("tr")) {
            std::string url = percent_decode(segment.substr(eq + 1));
            add_tracker(t, url);
            std::cout << "tracker: " << url << '\n';
        }
        amp = next;
    }
}

void add_metainfo_trackers(torrent& t, const bvalue& metainfo) {
    if (metainfo.has("announce-list")) {
        for (const bvalue& tier : metainfo.lookup("announce-list").list)
            for (const bvalue& url : tier.list)
                add_tracker(t, url.text);
    } else if (metainfo.has("announce")) {
        add_tracker(t, metainfo.lookup("announce").text);
    }
}

}  // namespace

void check_info(const bvalue& info) {
    auto invalid = [](const std::string& why) {
        throw std::runtime_error("Unusable metainfo: " + why);
    };
    if (!info.has("piece length")) invalid("no \"piece length\"");
    if (!info.has("pieces")) invalid("no \"pieces\"");
    std::int64_t piece_length = info.lookup("piece length").integer;
    if (piece_length <= 0 || piece_length > std::numeric_limits<std::uint32_t>::max())
        invalid("piece length " + std::to_string(piece_length));
    const std::string& pieces = info.lookup("pieces").text;
    if (pieces.empty() || pieces.size() % 20 != 0)
        invalid("\"pieces\" of " + std::to_string(pieces.size()) + " bytes");

    std::uint64_t total = 0;
    auto add_length = [&](const bvalue& owner) {
        std::int64_t length = owner.lookup("length").integer;
        if (length < 0) invalid("negative file length");
        if (total > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(length))
            invalid("file lengths overflow");
        total += static_cast<std::uint64_t>(length);
    };
    if (info.has("files")) {
        for (const bvalue& f : info.lookup("files").list)
            add_length(f);
    } else {
        add_length(info);
    }
    std::uint64_t p = static_cast<std::uint64_t>(piece_length);
    std::uint64_t needed = total / p + (total % p != 0);
    if (needed != pieces.size() / 20)
        invalid(std::to_string(pieces.size() / 20) + " piece hashes for " + std::to_string(needed) +
                " pieces");
}

torrent& open_torrent(const std::string& source) {
    auto t = std::make_unique<torrent>();
    std::ifstream in;
    if (is_regular_file(source)) in.open(source, std::ios::binary);

    if (in.is_open()) {
        bvalue metainfo = bdecode(in);
        const bvalue& info = metainfo.lookup("info");
        std::string metadata = bencode(info);
        digest h = sha1_string(metadata);
        if (torrent* known = find_torrent(h)) return *known;
        check_info(info);
        t->metadata = std::move(metadata);
        t->info_hash = h;
        hexdump(reinterpret_cast<const char*>(h.data()),
                reinterpret_cast<const char*>(h.data() + h.size()));
        add_metainfo_trackers(*t, metainfo);
    } else if (source.starts_with("magnet:")) {
        load_magnet(*t, source);
    } else if (source.size() == 40) {
        t->info_hash = to_digest(hex_decode(source));
    } else {
        refuse(source);
    }
    torrents.push_back(t.get());
    records.push_back(std::move(t));
    return *torrents.back();
}

}  // namespace kelvara
