// The Kelvara host: plays the browser's part for the plug-in npkelvara.so, which it loads from
// beside its own executable. `kelvara [--headless] [--upload-limit RATE] [--player COMMAND]
// [--dht-nodes LIST] [--select N[,M...]] [--log FILE] [--peer-port N] SOURCE...`.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/index_list.h"
#include "common/rate.h"
#include "common/state_folder.h"
#include "host/browser.h"
#include "host/instance_socket.h"
#include "host/log_file.h"
#include "peer/peer_port.h"

namespace {

constexpr const char* usage =
    "usage: kelvara [--headless] [--upload-limit RATE] [--player COMMAND] [--dht-nodes LIST]\n"
    "               [--select N[,M...]] [--log FILE] [--peer-port N] SOURCE...\n";

constexpr const char* help =
    "Shows each SOURCE in a window of its own with the Kelvara plug-in inside: the torrent's\n"
    "files as a tree (a dimmed file is not ready yet: its first or last piece is missing), a\n"
    "status line with connections, pieces and rates, and a progress bar of the pieces. The\n"
    "content downloads into the private folder kelvara-UID/ of $TMPDIR (else of /tmp) and is\n"
    "served while it arrives.\n"
    "\n"
    "SOURCE is a .torrent file, a magnet link (magnet:?xt=urn:btih:...), a 40-character\n"
    "hexadecimal info hash, or the http:// or https:// URL of a .torrent file (fetched first,\n"
    "at most 10 MiB, following up to 5 redirects; a failure ends the process as a bad file\n"
    "does, with the URL and the reason).\n"
    "\n"
    "  --headless  no window: the file tree, the status line (once a second) and the progress\n"
    "              go to the standard error stream, the engine's log to the standard output.\n"
    "              The same happens when no display can be opened.\n"
    "  --upload-limit RATE\n"
    "              send peers at most RATE bytes per second of the content, all torrents\n"
    "              together, for a line shared with others: a number, times 1024 with k or\n"
    "              K, 1024^2 with m or M, 1024^3 with g or G (400k, 1.5M; B and /s may\n"
    "              follow: 400KB/s). 0 and the default are no limit. Downloads and the local\n"
    "              HTTP server are not limited.\n"
    "  --player COMMAND\n"
    "              play the first video or audio file of each torrent with COMMAND (for\n"
    "              example mpv or vlc) as soon as its metadata is known, and every such file\n"
    "              double-clicked, on its streaming address (its last argument) instead of\n"
    "              the browser. mpv also gets the file's own subtitles (--sub-file=URL\n"
    "              each: .srt and .vtt files named after it, as E04.en.srt for E04.mkv,\n"
    "              beside it or in Subs/), vlc the first of them. KELVARA_PLAYER does the\n"
    "              same.\n"
    "  --dht-nodes LIST\n"
    "              bootstrap the DHT from LIST, comma-separated HOST:PORT (names or IPv4\n"
    "              addresses), instead of the well-known routers: the same as\n"
    "              KELVARA_DHT_NODES=LIST.\n"
    "  --select N[,M...]\n"
    "              fetch only these files of each SOURCE: the others are not created, and of\n"
    "              them only the pieces shared with a chosen file arrive. N is a file's index:\n"
    "              its place in the torrent's file list counting from 0, shown as \"#N\" after\n"
    "              the file's name in the window (status.json?files=1 lists them in order).\n"
    "              Repeated, the lists add up. An index past the last file ends the run for a\n"
    "              .torrent file, with exit status 1 and the reason; for a magnet link or an\n"
    "              info hash, once the metadata has come, it is named on the error stream and\n"
    "              left out. The window's check boxes change the choice later.\n"
    "  --log FILE  the engine's log (progress and protocol lines, and its errors) goes to FILE,\n"
    "              appended to; \"-\" keeps it on the standard output. Without it: in window\n"
    "              mode $XDG_STATE_HOME/kelvara/kelvara.log (without XDG_STATE_HOME:\n"
    "              ~/.local/state/kelvara/kelvara.log), started afresh at each run with the\n"
    "              previous run's kept as kelvara.log.1 (and again so past 64 MiB); headless,\n"
    "              the standard output. Kelvara's own lines (\"kelvara: ...\") and the console\n"
    "              form stay on the standard error stream.\n"
    "  --peer-port N\n"
    "              peers connect to port N (1 to 65535, TCP and UDP): the same as\n"
    "              KELVARA_PEER_PORT=N. Without it the last run's port is used again (kept in\n"
    "              $XDG_STATE_HOME/kelvara/peer_port, without XDG_STATE_HOME in\n"
    "              ~/.local/state/kelvara/peer_port), so that a port forwarded to it keeps\n"
    "              working; the first run draws one. A port that cannot be had is named on\n"
    "              the error stream and another one is drawn.\n"
    "  --help      this text.\n"
    "\n"
    "One Kelvara runs at a time: the first listens on a socket in $XDG_RUNTIME_DIR/kelvara/\n"
    "(without XDG_RUNTIME_DIR: /run/user/UID/kelvara/ when it is the user's, else\n"
    "$TMPDIR/kelvara-run-UID/), private to the user, one per network namespace. A later\n"
    "`kelvara SOURCE...` hands its sources to it and ends: they open there as its own do (a\n"
    "window each, or lines in its terminal when it runs headless), and the later one exits\n"
    "with status 0, or 1 with the reason of a source that could not be loaded. Of the later\n"
    "one's options --select (for its sources) and --upload-limit (the process's limit, as with\n"
    "several sources) are handed over; --headless, --player, --dht-nodes and --log stay\n"
    "those of the first.\n"
    "When 127.0.0.1:5700 is held by another program, Kelvara says so and exits with status 1.\n"
    "\n"
    "Double-click a file or folder in the tree (or press Return) to open its address in the\n"
    "default browser; with Ctrl held it asks for a new window. The addresses, on this computer:\n"
    "  http://localhost:5700/                         every torrent of the process\n"
    "  http://localhost:5700/HASH/files/NAME          the torrent's files (NAME its name)\n"
    "  http://localhost:5700/HASH/files/NAME/PATH     one file, streamed with byte ranges\n"
    "  http://localhost:5700/announce                 the tracker answer for local peers\n"
    "  http://localhost:5700/watch                    every playable file, to watch it with\n"
    "                                                 its buffer and pieces shown (also the\n"
    "                                                 button above the window's tree)\n"
    "  http://localhost:5700/HASH/watch/PATH          the watch page of one file (PATH its\n"
    "                                                 path inside the torrent)\n"
    "  http://localhost:5700/HASH/play/PATH?t=S       the file as fragmented MP4 from S\n"
    "                                                 seconds on, converted by ffmpeg where\n"
    "                                                 the browser cannot play it (what its\n"
    "                                                 watch page uses for HEVC, AC-3, ...)\n"
    "  http://localhost:5700/HASH/status.json         the torrent's state; /status.json all;\n"
    "                                                 ?files=1 with every file, ?file=K with\n"
    "                                                 file K and its own pieces\n"
    "  http://localhost:5700/HASH/playlist.m3u        its video and audio files, for a player\n"
    "                                                 (VLC also reads each one's subtitle)\n"
    "where HASH is the info hash in 40 lower-case hexadecimal digits.\n"
    "\n"
    "SIGINT and SIGTERM end the process cleanly, as does closing the last window. Every\n"
    "SOURCE is loaded before any window opens: one that cannot be loaded (a missing file, no\n"
    "torrent file, a bad magnet link) ends the process at once with exit status 1 and its\n"
    "reason on the standard error stream, and no window opens.\n"
    "\n"
    "Peers come from the torrent's trackers, from peer exchange and from the mainline DHT, so a\n"
    "bare info hash or a magnet link without trackers finds peers too. While the DHT runs, the\n"
    "status line ends with the number of DHT nodes known (\"DHT: 120 nodes\"). The DHT's node id\n"
    "and routing table are kept between runs in $XDG_STATE_HOME/kelvara/dht.dat (without\n"
    "XDG_STATE_HOME: ~/.local/state/kelvara/dht.dat).\n"
    "\n"
    "Environment:\n"
    "  TMPDIR            the torrents' content is kept in its folder kelvara-UID/ (UID: the\n"
    "                    user's number), made private (0700) at the load, with its missing\n"
    "                    parents; where it cannot be had, the process ends with exit status 1\n"
    "                    and the reason.\n"
    "  KELVARA_DHT       \"off\" switches the DHT off: no DHT socket, nothing saved; a torrent\n"
    "                    without a tracker then says on the error stream that it finds no peers.\n"
    "  KELVARA_DHT_NODES the DHT's bootstrap nodes, comma-separated HOST:PORT, in place of\n"
    "                    router.bittorrent.com:6881, router.utorrent.com:6881,\n"
    "                    dht.transmissionbt.com:6881 and dht.libtorrent.org:25401.\n"
    "  KELVARA_LSD       \"off\" switches local service discovery off: no announces to\n"
    "                    239.192.152.143:6771 and [ff15::efc0:988f]:6771, none heard.\n"
    "  KELVARA_NAT       \"off\": the peer port is not mapped. Otherwise Kelvara asks the\n"
    "                    router (UPnP IGD, else NAT-PMP) to forward it for TCP and UDP, renews\n"
    "                    the mapping and deletes it at exit; a failure is one line on the error\n"
    "                    stream. status.json's \"port_mapping\" shows the outcome.\n"
    "  KELVARA_PEER_PORT as --peer-port; \"random\" draws a new port every run and keeps none.\n"
    "  KELVARA_OPEN      \"watch\": a double-clicked video or audio file opens its watch page.\n"
    "  KELVARA_PLAYER    as --player.\n"
    "  KELVARA_INSTANCE  \"alone\": this process runs on its own, beside any other Kelvara:\n"
    "                    it neither hands its sources over nor takes the socket (for tests\n"
    "                    with several engines on one machine; without port 5700, it retries).\n"
    "  KELVARA_OPEN_URL  a shell command run instead of xdg-open to open an address: it gets\n"
    "                    the address as its last argument, and KELVARA_URL_TARGET (\"_self\",\n"
    "                    or \"_blank\" with Ctrl) in its environment.\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                    the certificates trusted for https:// trackers and URLs, in place of\n"
    "                    the system's (OpenSSL's default paths).\n";

std::string dht_state_path() {
    const std::string folder = kelvara::state_folder();
    return folder.empty() ? "" : folder + "/dht.dat";
}

// The nodes in the saved routing table: the length of its "nodes" string (26 bytes a node).
long saved_dht_nodes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(64 * 1024, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t at = bytes.find("5:nodes");
    if (!in.eof() || at == std::string::npos) return -1;
    long length = std::strtol(bytes.c_str() + at + 7, nullptr, 10);
    return length >= 0 && length % 26 == 0 ? length / 26 : -1;
}

// Whether the DHT is on for a run started now, and what the last run left it.
std::string dht_now() {
    const char* off = std::getenv("KELVARA_DHT");
    if (off && std::string(off) == "off") return "DHT now: off (KELVARA_DHT=off).\n";
    const std::string path = dht_state_path();
    const long saved = path.empty() ? -1 : saved_dht_nodes(path);
    const char* nodes = std::getenv("KELVARA_DHT_NODES");
    std::string text = "DHT now: on, bootstrap from ";
    text += nodes ? std::string("KELVARA_DHT_NODES (") + nodes + ")" : "the well-known routers";
    if (saved >= 0) {
        text += "; " + std::to_string(saved) + " nodes known from the last run";
    } else {
        text += "; no nodes known from an earlier run";
    }
    return text + ".\n";
}

// Whether 127.0.0.1:5700 stays taken for a few seconds: a Kelvara that was told to end lets
// its socket go at once, and the port once it has told its trackers (bounded in time).
std::optional<std::string> port_still_taken() {
    std::optional<std::string> why = kelvara::host::http_port_taken();
    for (int tries = 0; why && tries < 30; ++tries) {
        usleep(100 * 1000);
        why = kelvara::host::http_port_taken();
    }
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kelvara::host;
    kelvara::host::options opts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            opts.headless = true;
        } else if (arg == "--upload-limit" || arg.starts_with("--upload-limit=")) {
            std::string value;
            if (arg != "--upload-limit") {
                value = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                std::cerr << "kelvara: --upload-limit needs a RATE\n" << usage;
                return 2;
            }
            try {
                opts.upload_limit = kelvara::parse_rate(value);
            } catch (const std::invalid_argument& e) {
                std::cerr << "kelvara: --upload-limit " << value << ": " << e.what() << "\n"
                          << usage;
                return 2;
            }
        } else if (arg == "--player" || arg.starts_with("--player=")) {
            if (arg != "--player") {
                opts.player = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                opts.player = argv[++i];
            } else {
                std::cerr << "kelvara: --player needs a COMMAND\n" << usage;
                return 2;
            }
            if (opts.player->empty()) {
                std::cerr << "kelvara: --player needs a COMMAND\n" << usage;
                return 2;
            }
        } else if (arg == "--log" || arg.starts_with("--log=")) {
            if (arg != "--log") {
                opts.log = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                opts.log = argv[++i];
            } else {
                std::cerr << "kelvara: --log needs a FILE\n" << usage;
                return 2;
            }
            if (opts.log->empty()) {
                std::cerr << "kelvara: --log needs a FILE\n" << usage;
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout << usage << "\n" << help << "\n" << dht_now();
            return 0;
        } else if (arg == "--dht-nodes" || arg.starts_with("--dht-nodes=")) {
            // The DHT is the process's, not an element's: the plug-in reads the list from its
            // environment, as it reads KELVARA_DHT.
            std::string list;
            if (arg != "--dht-nodes") {
                list = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                list = argv[++i];
            } else {
                std::cerr << "kelvara: --dht-nodes needs a list\n" << usage;
                return 2;
            }
            setenv("KELVARA_DHT_NODES", list.c_str(), 1);
        } else if (arg == "--peer-port" || arg.starts_with("--peer-port=")) {
            // The acceptor is the process's, as the DHT is: read from the environment.
            std::string value;
            if (arg != "--peer-port") {
                value = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                std::cerr << "kelvara: --peer-port needs a port\n" << usage;
                return 2;
            }
            if (!kelvara::parse_peer_port(value)) {
                std::cerr << "kelvara: --peer-port " << value << ": not a port (1 to 65535)\n"
                          << usage;
                return 2;
            }
            setenv("KELVARA_PEER_PORT", value.c_str(), 1);
        } else if (arg == "--select" || arg.starts_with("--select=")) {
            std::string list;
            if (arg != "--select") {
                list = arg.substr(arg.find('=') + 1);
            } else if (i + 1 < argc) {
                list = argv[++i];
            } else {
                std::cerr << "kelvara: --select needs a list of file indexes\n" << usage;
                return 2;
            }
            try {
                std::vector<std::uint32_t> files = kelvara::parse_index_list(list);
                if (!opts.select) opts.select.emplace();
                opts.select->insert(opts.select->end(), files.begin(), files.end());
            } catch (const std::invalid_argument& e) {
                std::cerr << "kelvara: --select " << list << ": " << e.what() << "\n" << usage;
                return 2;
            }
        } else if (arg.starts_with("--")) {
            std::cerr << "kelvara: unknown option " << arg << "\n" << usage;
            return 2;
        } else {
            opts.sources.push_back(arg);
        }
    }
    if (opts.sources.empty()) {
        std::cerr << usage;
        return 2;
    }
    terminal_fd();
    const char* instance = std::getenv("KELVARA_INSTANCE");
    if (instance && std::string(instance) == "alone") return run(opts);
    // A Kelvara that runs already takes the sources; this one then ends.
    if (std::optional<int> status = hand_over_or_claim(
            hand_over_of(opts.sources, opts.upload_limit, opts.select), opts.sources)) {
        if (opts.player || opts.headless || opts.log)
            say("--headless, --player and --log are the running Kelvara's own: not handed over");
        return *status;
    }
    if (std::optional<std::string> why = port_still_taken()) {
        say("port 5700 is in use by another program (127.0.0.1:5700: " + *why +
            "): stop it and start Kelvara again");
        close_instance_socket();
        return 1;
    }
    return run(opts);
}
