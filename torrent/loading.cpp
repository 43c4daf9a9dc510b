// Creating torrent records from a .torrent file, a magnet link or a bare info hash.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/text.h"
#include "engine/web_url.h"
#include "torrent/torrent.h"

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

digest to_digest(const std::string& bytes) {
    digest d{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), d.size()), d.begin());
    return d;
}

bool hex_digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A source that is no file and reads as an attempt at an info hash: letters and digits only
// (no folder, no extension), a hexadecimal one among them or 40 characters long.
bool looks_like_hash(const std::string& text) {
    if (text.empty()) return false;
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c));
    });
    return plain && (hex_digits(text) || text.size() == 40);
}

// Records live until the process ends; this owns them, `torrents` only refers to them.
std::vector<std::unique_ptr<torrent>> records;

// "Failed to open " + source, and after ": " why.
[[noreturn]] void refuse(const std::string& source, const std::string& why) {
    throw std::runtime_error("Failed to open " + source + ": " + why);
}

// A .torrent file is read up to this size; a metainfo dictionary that does not end within it
// is refused, so a film given as the source costs no more memory than this.
constexpr std::size_t max_metainfo_size = 64 << 20;

// The source read as a regular file (at most max_metainfo_size bytes), or why it cannot be:
// the system's text for a failed stat, open or read, or what else the path names.
struct source_file {
    bool read = false;
    std::string bytes;
    // More bytes follow `bytes` in the file.
    bool cut = false;
    std::string why;
};

source_file read_source(const std::string& source) {
    source_file f;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        f.why = std::strerror(errno);
        return f;
    }
    if (S_ISDIR(st.st_mode)) {
        f.why = std::strerror(EISDIR);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.why = "not a regular file";
        return f;
    }
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        f.why = std::strerror(errno);
        return f;
    }
    f.bytes.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 1 << 20));
    std::size_t done = 0;
    for (;;) {
        if (done == f.bytes.size()) {
            if (done > max_metainfo_size) break;
            f.bytes.resize(std::min(2 * done + 4096, max_metainfo_size + 1));
        }
        ssize_t n = ::read(fd, f.bytes.data() + done, f.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.why = std::strerror(errno);
            ::close(fd);
            return f;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    f.cut = done > max_metainfo_size;
    f.bytes.resize(std::min(done, max_metainfo_size));
    f.read = true;
    return f;
}

// The metainfo in a file: its bencoded value, or the decoder's error with what it means for a
// .torrent file after ": " (empty, not bencoded, cut short, too deep).
bvalue decode_metainfo(const source_file& f) {
    try {
        return bdecode(std::string_view(f.bytes));
    } catch (const bdecode_error& e) {
        std::string why;
        if (!e.at_end) {
            why = std::string(e.what()) == "Nesting too deep"
                      ? "not a torrent file (lists and dictionaries more than 256 deep at byte "
                      : "not a torrent file (bencode error at byte ";
            why += std::to_string(e.offset) + ")";
        } else if (f.cut) {
            why = "not a torrent file (no bencoded value ends within its first " +
                  std::to_string(max_metainfo_size >> 20) + " MiB)";
        } else if (f.bytes.empty()) {
            why = "not a torrent file (the file is empty)";
        } else {
            why = "cut short or not a torrent file (its data ends inside a value, at byte " +
                  std::to_string(e.offset) + ")";
        }
        throw std::runtime_error(std::string(e.what()) + ": " + why);
    }
}

[[noreturn]] void unusable(const std::string& why) {
    throw std::runtime_error("Unusable metainfo: " + why);
}

// A magnet link: the info hash (40 hex digits, or 32 characters of base 32) right after the
// prefix, then parameters "&name=value"; every parameter named tr... is a tracker, every x.pe
// a peer.
void load_magnet(torrent& t, const std::string& source) {
    std::string_view link(source);
    if (!link.starts_with(magnet_prefix))
        refuse(source, "not a BitTorrent magnet link (it must begin with \"" +
                           std::string(magnet_prefix) + "\")");
    std::string_view rest = link.substr(magnet_prefix.size());
    // The link is one line: a line end anywhere makes it no magnet link.
    if (rest.find_first_of("\r\n") != std::string_view::npos)
        refuse(source, "a line end inside the magnet link");

    if (rest.size() >= 40 && std::all_of(rest.begin(), rest.begin() + 40, is_hex)) {
        t.info_hash = to_digest(hex_decode(rest.substr(0, 40)));
        rest.remove_prefix(40);
    } else if (auto hash = base32_hash(rest.substr(0, std::min<std::size_t>(rest.find('&'), 32)))) {
        t.info_hash = *hash;
        rest.remove_prefix(32);
    } else {
        refuse(source,
               "the info hash in the magnet link is neither 40 hexadecimal digits nor 32 "
               "base-32 characters");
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
        } else if (eq != std::string_view::npos && segment.substr(0, eq) == "x.pe") {
            // A peer to dial, "HOST:PORT" (BEP 9), checked when the peers take it.
            t.magnet_peers.push_back(percent_decode(segment.substr(eq + 1)));
        } else if (eq != std::string_view::npos && segment.substr(0, eq).starts_with("tr")) {
            std::string url = percent_decode(segment.substr(eq + 1));
            t.tracker_urls.push_back(url);
            std::cout << "tracker: " << url << '\n';
        }
        amp = next;
    }
}

void add_metainfo_trackers(torrent& t, const bvalue& metainfo) {
    if (metainfo.has("announce-list")) {
        for (const bvalue& tier : metainfo.lookup("announce-list").list)
            for (const bvalue& url : tier.list)
                t.tracker_urls.push_back(url.text);
    } else if (metainfo.has("announce")) {
        t.tracker_urls.push_back(metainfo.lookup("announce").text);
    }
}

// "url-list": one URL or a list of them; anything but an http:// or https:// text is left out.
void add_metainfo_web_seeds(torrent& t, const bvalue& metainfo) {
    if (!metainfo.has("url-list")) return;
    const bvalue& list = metainfo.lookup("url-list");
    const auto take = [&](const bvalue& url) {
        if (is_web_url(url.text)) t.web_seed_urls.push_back(url.text);
    };
    take(list);
    for (const bvalue& url : list.list)
        take(url);
}

}  // namespace

void check_info(const bvalue& info) {
    if (!info.has("piece length")) unusable("missing key \"piece length\"");
    if (!info.has("pieces")) unusable("missing key \"pieces\"");
    if (!info.has("files") && !info.has("length"))
        unusable("missing key \"length\" (or \"files\")");
    std::int64_t piece_length = info.lookup("piece length").integer;
    if (piece_length <= 0) unusable("\"piece length\" is " + std::to_string(piece_length));
    if (piece_length > std::numeric_limits<std::uint32_t>::max())
        unusable("\"piece length\" is " + std::to_string(piece_length) + ", beyond 32 bits");
    const std::string& pieces = info.lookup("pieces").text;
    if (pieces.empty()) unusable("\"pieces\" is empty");
    if (pieces.size() % 20 != 0)
        unusable("\"pieces\" is " + std::to_string(pieces.size()) +
                 " bytes long, not a multiple of 20");

    std::uint64_t total = 0;
    auto add_length = [&](const bvalue& owner) {
        std::int64_t length = owner.lookup("length").integer;
        if (length < 0) unusable("negative file length");
        if (total > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(length))
            unusable("file lengths overflow");
        total += static_cast<std::uint64_t>(length);
    };
    if (info.has("files")) {
        std::size_t k = 0;
        for (const bvalue& f : info.lookup("files").list) {
            add_length(f);
            // Storage makes a file's folders: a torrent of a few bytes must not make thousands.
            const std::size_t folders = f.lookup("path").list.size();
            if (folders > max_path_folders + 1)
                unusable("the path of file " + std::to_string(k) + " is " +
                         std::to_string(folders - 1) + " folders deep, more than " +
                         std::to_string(max_path_folders));
            ++k;
        }
    } else {
        add_length(info);
    }
    std::uint64_t p = static_cast<std::uint64_t>(piece_length);
    std::uint64_t needed = total / p + (total % p != 0);
    if (needed != pieces.size() / 20)
        unusable(std::to_string(pieces.size() / 20) + " piece hashes for " +
                 std::to_string(needed) + " pieces");
}

namespace {

torrent& open_source(const std::string& source, const source_file& file) {
    auto t = std::make_unique<torrent>();
    if (file.read) {
        bvalue metainfo = decode_metainfo(file);
        if (!metainfo.has("info")) unusable("missing key \"info\"");
        const bvalue& info = metainfo.lookup("info");
        if (info.dict.empty() && (info.size() != 0 || info.integer != 0))
            unusable("\"info\" is not a dictionary");
        // The info dictionary's bytes as they stand in the file: its hash names the torrent in
        // its swarm, and peers are given exactly these bytes.
        std::string metadata(raw_entry(file.bytes, "info").value_or(std::string_view{}));
        digest h = sha1_string(metadata);
        if (torrent* known = find_torrent(h)) return *known;
        check_info(info);
        t->metadata = std::move(metadata);
        t->info_hash = h;
        hexdump(reinterpret_cast<const char*>(h.data()),
                reinterpret_cast<const char*>(h.data() + h.size()));
        add_metainfo_trackers(*t, metainfo);
        add_metainfo_web_seeds(*t, metainfo);
    } else if (source.starts_with("magnet:")) {
        load_magnet(*t, source);
    } else if (source.size() == 40 && hex_digits(source)) {
        t->info_hash = to_digest(hex_decode(source));
    } else if (looks_like_hash(source)) {
        refuse(source,
               "no such file, and not an info hash: a hash has 40 hexadecimal digits (0-9, "
               "a-f), this has " +
                   std::to_string(source.size()) + " characters");
    } else {
        refuse(source, file.why);
    }
    torrents.push_back(t.get());
    records.push_back(std::move(t));
    return *torrents.back();
}

}  // namespace

torrent& open_torrent(const std::string& source) {
    return open_source(source, read_source(source));
}

torrent& open_torrent_bytes(std::string bytes) {
    source_file file;
    file.read = true;
    file.cut = bytes.size() > max_metainfo_size;
    if (file.cut) bytes.resize(max_metainfo_size);
    file.bytes = std::move(bytes);
    return open_source("", file);
}

}  // namespace kelvara
