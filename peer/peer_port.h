// Which port the peer acceptor asks for first. A router forwards one port number, so the port
// stays the same from run to run: the one given (KELVARA_PEER_PORT, which the host's --peer-port
// sets), else the last run's, kept in $XDG_STATE_HOME/kelvara/peer_port (without XDG_STATE_HOME:
// ~/.local/state/kelvara/peer_port). The first run draws one as the acceptor always did, and so
// does a run whose port cannot be bound (another program holds it); the port bound is kept for
// the next run. KELVARA_PEER_PORT=random draws a new port every run and keeps nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// The file holds the port in decimal, a line; anything longer than this is no port.
inline constexpr std::size_t max_peer_port_file = 16;

struct peer_port_choice {
    std::uint16_t first = 0;  // 0: draw one
    bool given = false;       // from KELVARA_PEER_PORT
    bool keep = true;         // the port bound is written back
};

// 1..65535 in plain decimal digits (a newline may follow), else nothing.
std::optional<std::uint16_t> parse_peer_port(std::string_view text);

// "" when neither XDG_STATE_HOME nor HOME is an absolute path.
std::string peer_port_path();

// From the environment and the saved file. A KELVARA_PEER_PORT that is neither a port nor
// "random" is named on the error stream once and ignored.
peer_port_choice choose_peer_port();

// Writes `port` to peer_port_path() (through a new file renamed into place); false on failure.
bool keep_peer_port(std::uint16_t port);

}  // namespace kelvara
