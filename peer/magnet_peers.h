// The peers a magnet link names ("x.pe=HOST:PORT", BEP 9) as candidates.
#pragma once

#include <optional>
#include <string_view>

#include "engine/address.h"
#include "torrent/torrent.h"

namespace kelvara {

// Takes the torrent's magnet peers (torrent::magnet_peers, emptied) as candidates from
// peer_source::magnet(): IPv4 and [IPv6] literals at once, host names once resolved (IPv4
// only, as every name here). A text that is no "HOST:PORT" is named in one line on the error
// stream, "magnet link: peer TEXT not taken: not HOST:PORT", and dropped.
void add_magnet_peers(torrent& t);

}  // namespace kelvara
