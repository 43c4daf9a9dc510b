// Announces to https:// trackers: the HTTP tracker's exchange (http_tracker.h), carried by a
// TLS tunnel (engine/tls_tunnel.h) that checks the tracker's certificate and name.
//
// A tracker whose TLS session cannot be had (a certificate that is not trusted or not for the
// tracker's name, a failed handshake, no connection or no session within
// tls_handshake_seconds) writes one line to standard error, "https_tracker: " + the URL + ": "
// + why + "; announce skipped", and this announce ends there; the torrent's other trackers are
// not held up, and the next announce (tracker_list.h) tries again.
#pragma once

#include "tracker/tracker_list.h"

namespace kelvara {

// The port of an https:// entry: the URL's own, or 443 when it names none.
std::uint16_t https_port(const tracker_entry& entry);

// Resolves the entry's host, opens the tunnel and runs the announce through it, holding the
// ticket until the answer is in; the options go to the HTTP exchange.
void https_announce(tracker_entry& entry, announce_ticket ticket, announce_options options = {});

}  // namespace kelvara
