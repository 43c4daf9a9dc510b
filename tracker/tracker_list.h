// The tracker list: one entry per tracker URL of every torrent, announced when due.
//
// Every entry is announced on the first pass after it was added and then once per
// `announce_interval`, whatever the previous announce gave: there is no retry and no back-off,
// and nothing a tracker answers changes the schedule. The announce itself goes to the HTTP
// tracker client or the UDP tracker client, chosen by the URL's exact scheme.
//
// A torrent has at most `max_announces_in_flight` announces under way at once, from the name
// lookup to the end of the exchange (each holds an announce_slot): a due entry beyond them
// stays due and goes as soon as one ends. Every announce ends in bounded time (the clients say
// how), so that trackers that never answer cannot hold a torrent's later trackers for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvara {

struct torrent;

inline constexpr std::int64_t announce_interval = 3600;
inline constexpr std::size_t max_announces_in_flight = 8;

// One announce under way for a torrent, for as long as the object lives.
class announce_slot {
  public:
    explicit announce_slot(const torrent& t);
    ~announce_slot();
    announce_slot(const announce_slot&) = delete;
    announce_slot& operator=(const announce_slot&) = delete;

  private:
    const torrent* owner_;
};
using announce_ticket = std::shared_ptr<announce_slot>;

std::size_t announces_in_flight(const torrent& t);

struct tracker_entry {
    torrent* owner = nullptr;  // the torrent announced for; not owned
    std::string url;           // as the metainfo or magnet link gave it
    // The URL's scheme including "://"; "http://" when the URL has none.
    std::string scheme;
    // Host name or dotted address as written, up to the first ':' (or the first '/').
    std::string host;
    // As parsed (digits beyond 32 bits wrap); only the low 16 bits are used to connect.
    std::uint32_t port = 0;
    // Path and query, starting with "/".
    std::string path;
    // Wall-clock second before which the entry is not announced again; 0 when new.
    std::int64_t next_announce = 0;
};

// Every tracker entry in order of addition. Entries are never removed.
extern std::vector<tracker_entry*> tracker_list;

// A tracker URL of a torrent; any text is accepted and gives an entry, whatever its scheme.
// The URL is read up to its first zero byte:
//  - the scheme is everything up to and including the first "://", else "http://";
//  - in the rest, the first ':' anywhere ends the host and starts the port (its leading
//    digits, 0 when there are none), even when it lies in the path; without a ':' the host
//    runs to the first '/' and the port is 80, whatever the scheme;
//  - the path runs from the first '/' to the end, "/" when there is none.
tracker_entry& add_tracker(torrent& t, const std::string& url);

// Writes "announce(" scheme host ":" port path ")" to standard output, then starts an HTTP
// announce for the scheme "http://", one through TLS for "https://" (https_tracker.h; to port
// 443 when the URL names none) or a UDP announce for "udp://", compared byte for byte (so
// "HTTP://" announces to nobody). An error raised while starting the
// announce is written as one line to standard error and goes no further.
void announce(tracker_entry& entry);

// Announces, in list order, every entry whose next_announce lies strictly before `now` and
// whose torrent has a free slot, and moves its next_announce to now + announce_interval first.
void announce_due(std::int64_t now);

// Adds an entry for every URL of a torrent's `tracker_urls` that has none yet, in order.
void take_tracker_urls();

// The announce step of a pump pass, at the pump's clock: announces that ran out of time end
// (HTTP and UDP), UDP requests are sent again where their time has come, new tracker URLs are
// taken up, then announce_due.
void announce_trackers();

}  // namespace kelvara
