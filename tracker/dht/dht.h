// The mainline DHT (BEP 5) as a peer source: one node per process, beside the trackers.
//
// The node's UDP socket is a registry socket on the port number of the peer acceptor (another
// free port when that one is taken for UDP). For every torrent it runs a get_peers lookup
// toward the info hash on start and every `lookup_interval` seconds, and sooner while the
// torrent has no peer: `retry_interval` after the last lookup, then twice as long each time
// (a seed nobody wants is not looked up every half minute for ever); the peers found go to the
// torrent's candidates as a tracker's do, and the torrent is announced (announce_peer, the
// peer port) to the closest nodes that gave a token, seeding or not.
//
// Bootstrap: the routers of `default_routers`, or the comma-separated HOST:PORT list of
// KELVARA_DHT_NODES (the host's --dht-nodes sets it), and the nodes saved by the last run
// (state_file.h). Names are looked up without blocking. While the routing table is empty the
// bootstrap is tried again, 5 s after the last try at first and up to a minute apart, so that a
// network that comes up later is found. KELVARA_DHT=off: no node, no socket, no state file;
// a torrent with no tracker then says once on the error stream that it cannot find peers.
//
// IPv6 (BEP 32): where an IPv6-only UDP socket can be made (on the same port when it is free),
// a second node with the same id runs beside the IPv4 one, with its own routing table and its
// own lookups for every torrent, its peers going to the candidates as IPv6 peers. Both then
// ask for both families ("want") and answer from both tables; the IPv6 nodes the IPv4 node
// hears of are pinged by the IPv6 node and, while its table is empty, its bootstrap, with the
// bracketed "[ADDR]:PORT" entries of KELVARA_DHT_NODES (literals only; names are IPv4). Its
// table is not saved. Without such a socket nothing of it runs and nothing is said. Its log
// lines are the IPv4 node's with "dht6:" for "dht:" (addresses as "[::1]:P"), but the state.
//
// Log lines on standard output: "dht: node ID on UDP port P, N nodes saved", "dht: bootstrap
// from LIST", "dht: bootstrap done, N nodes", "dht: N peers for HASH from A.B.C.D:P" (one per
// answer that lists peers), "dht: lookup for HASH: N peers, announced to M nodes".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvara {

inline constexpr const char* default_routers =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,"
    "dht.libtorrent.org:25401";
inline constexpr std::int64_t lookup_interval = 15 * 60;
inline constexpr std::int64_t retry_interval = 30;
inline constexpr std::int64_t save_interval = 15 * 60;

struct dht_settings {
    bool enabled = true;
    std::vector<std::string> bootstrap;  // HOST:PORT
};

// From KELVARA_DHT and KELVARA_DHT_NODES.
dht_settings dht_settings_from_environment();

// The pump's step, every pass: starts the node on its first call (unless switched off), then
// once a second its time-outs, bootstrap, bucket refresh, the torrents' lookups and saving.
void dht_step();
// Saves the node's state; the process is about to end.
void stop_dht();

// Whether the node runs, and how many nodes its routing table holds.
bool dht_running();
std::size_t dht_node_count();
// For the status line: "DHT: 12 nodes", "DHT: no nodes yet"; empty while the node does not
// run.
std::string dht_status();

}  // namespace kelvara
