// The tracker list: one entry per tracker URL of every torrent, announced when due.
//
// Every entry is announced on the first pass after it was added, then again at the interval its
// tracker answered ("interval", raised to its "min interval"), bounded to 60..3600 s; 3600 s
// until a tracker has answered. While the torrent has no peer past the handshake, an entry
// goes again sooner: 60 s after its last announce, or its "min interval" when that is longer.
// An entry announced while its torrent's check of stored data ran goes once more as soon as the
// check is done, when it found pieces, with what the check found.
// Once a torrent that received pieces in this process has them all, each of its entries whose
// tracker has answered goes once more at once with the event "completed"; one that the check
// of storage finds complete (nothing received) goes once more at once without an event, where
// its tracker heard it lacked pieces, so that the tracker counts it a seeder. At shutdown every
// entry whose tracker has answered goes once with the event "stopped", for at most
// `stopped_announce_ms` in all (a tracker that never answered does not know this side). The
// announce itself goes to the HTTP tracker client (directly or through TLS) or the UDP tracker
// client, chosen by the URL's exact scheme.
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

// The longest time between two announces of an entry, and the shortest.
inline constexpr std::int64_t announce_interval = 3600;
inline constexpr std::int64_t shortest_announce_interval = 60;
inline constexpr std::size_t max_announces_in_flight = 8;
// How long shutdown waits, at most, for its "stopped" announces.
inline constexpr std::int64_t stopped_announce_ms = 1500;

// The event an announce carries. The first announce of an entry, and the regular ones, carry
// none.
enum class announce_event : std::uint8_t { none, completed, stopped };

struct tracker_entry;

// What an announce tells its tracker beyond the torrent and this side's port, and where the
// tracker's answer goes.
struct announce_options {
    tracker_entry* entry = nullptr;  // told the tracker's interval (tracker_answered); not owned
    announce_event event = announce_event::none;
};

// The figures an announce carries, HTTP and UDP alike, taken when its request is built:
// the torrent's payload bytes sent and received since it was loaded, and the bytes of the
// pieces it does not have (verified) yet. Before the metadata is known the size is not, and
// `left` is unknown_left: not 0, so that no tracker counts this side as a seeder.
struct announce_figures {
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
};
inline constexpr std::uint64_t unknown_left = 16 * 1024;
announce_figures figures_of(torrent& t);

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
    // When it was last announced; 0 before the first announce.
    std::int64_t last_announce = 0;
    // The tracker's last "interval" and "min interval" in seconds, 0 where not given.
    std::int64_t interval = 0;
    std::int64_t min_interval = 0;
    bool answered = false;  // the tracker has answered an announce of the entry
    bool completed_sent = false;
    // The last announce went while the torrent lacked pieces.
    bool told_incomplete = false;
};

// The time from one regular announce of the entry to the next, and from one to the next while
// its torrent has no peer.
std::int64_t regular_interval(const tracker_entry& e);
std::int64_t lonely_interval(const tracker_entry& e);

// A tracker answered an announce of the entry with these intervals (0 where not given): the
// next regular announce is due that long after the last one.
void tracker_answered(tracker_entry& e, std::int64_t interval, std::int64_t min_interval);

// Whether the torrent has every piece (and knows how many it has).
bool torrent_complete(const torrent& t);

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
// "HTTP://" announces to nobody). An error raised while starting the announce is written as
// one line to standard error and goes no further. Records `now` as the entry's last announce
// and moves its next_announce to now + regular_interval.
void announce(tracker_entry& entry, std::int64_t now, announce_event event = announce_event::none);

// Announces, in list order, every entry whose torrent has a free slot and that is due: its
// next_announce lies strictly before `now`, or its torrent has no peer past the handshake and
// its last announce lies more than lonely_interval before `now`, or (with "completed") its
// tracker has answered and its torrent has just completed, or its tracker has answered, heard
// that the torrent lacked pieces, and storage has been found to hold them all.
void announce_due(std::int64_t now);

// Adds an entry for every URL of a torrent's `tracker_urls` that has none yet, in order.
void take_tracker_urls();

// Shutdown: announces "stopped" for every entry whose tracker has answered, then runs the sockets
// alone (no other engine step) until every announce has ended or `budget_ms` has passed.
void announce_stopped(std::int64_t budget_ms = stopped_announce_ms);

// The announce step of a pump pass, at the pump's clock: announces that ran out of time end
// (HTTP and UDP), UDP requests are sent again where their time has come, new tracker URLs are
// taken up, then announce_due.
void announce_trackers();

}  // namespace kelvara
