// The HTTP clients that read a torrent, as the block scheduler sees them.
//
// httpd/ keeps one `stream_reader` per client that streams a file of the torrent (or waits for
// one of its pieces) and says where it reads and whether it still claims the download order;
// peer/ reads them to choose what to fetch first. Neither layer sees the other.
#pragma once

#include <cstdint>
#include <list>
#include <optional>

namespace kelvara {

struct stream_reader {
    // The piece at the client's position (the next it sends from, or waits for) and the piece
    // of the last byte it has to send.
    std::uint32_t piece = 0;
    std::uint32_t last = 0;
    // Whether it has run dry: it asked for a piece that was missing and has taken every byte sent
    // to it since (a client whose socket holds bytes it has not taken is not dry).
    bool dry = false;
    // Whether it claims the download order: from the moment it starts reading, and again each
    // time it reads after it had stopped; a client that has not read for some seconds (its
    // socket full: a paused or hidden player, a connection nobody reads) gives its claim up.
    bool claimed = false;
    // The file it reads, while the torrent's other files wait for that file's pieces (the
    // block scheduler); `no_file` for a reader of no one file.
    static constexpr std::uint32_t no_file = UINT32_MAX;
    std::uint32_t file = no_file;
};

// The readers of one torrent in order of urgency: the claimed ones first, in the order they took
// their claims (the one that has claimed longest first, however far into the file each reads),
// then the others, which claim nothing. A new reader claims last among the claimed.
class stream_readers {
  public:
    using handle = std::list<stream_reader>::iterator;

    // A new reader at `piece`, claimed, and dry: it has had nothing yet.
    handle add(std::uint32_t piece, std::uint32_t last);
    void remove(handle reader);
    // Takes a claim, last in order, for a reader that has none; gives a reader's claim up.
    void claim(handle reader);
    void release(handle reader);

    bool empty() const { return readers_.empty(); }
    std::size_t size() const { return readers_.size(); }
    std::list<stream_reader>::const_iterator begin() const { return readers_.begin(); }
    std::list<stream_reader>::const_iterator end() const { return readers_.end(); }

  private:
    // Moves `reader` just after the last claimed reader (or first, when none is).
    void after_claimed(handle reader);

    std::list<stream_reader> readers_;
};

// The piece of the most urgent reader; none while no client reads the torrent.
inline std::optional<std::uint32_t> stream_piece(const stream_readers& readers) {
    if (readers.empty()) return std::nullopt;
    return readers.begin()->piece;
}

}  // namespace kelvara
