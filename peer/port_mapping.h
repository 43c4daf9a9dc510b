// Asks the home router to forward the peer port, so that peers outside it can dial in.
//
// Once the peer acceptor listens, a mapping thread maps its port for TCP and for UDP (the
// DHT's socket has the same number) through a UPnP IGD (SSDP discovery for
// `upnp_discovery_ms`, then AddPortMapping on its WANIPConnection or WANPPPConnection service)
// or, when no IGD answers, through NAT-PMP on the default gateway (each request given
// `natpmp_answer_ms`). It asks for `mapping_lease` seconds and maps again when half of the
// lease granted has gone by (every `permanent_recheck` seconds for a gateway that only grants
// permanent mappings). A mapping that fails is one line on the error stream and is tried again
// after `mapping_retry` seconds; nothing else comes of it. At exit the mapping is deleted, as
// far as the gateway answers within the budget given; a lease left behind ends by itself.
//
// The thread runs the blocking UPnP and NAT-PMP calls (libminiupnpc, libnatpmp, which parse
// every answer) and hands its results back to the engine thread, which takes them in its
// step; it touches nothing of the engine. KELVARA_NAT=off switches it all off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara {

inline constexpr int mapping_lease = 3600;
inline constexpr int upnp_discovery_ms = 2000;
inline constexpr int natpmp_answer_ms = 2000;
inline constexpr std::int64_t mapping_retry = 300;
inline constexpr std::int64_t permanent_recheck = 1800;
inline constexpr std::int64_t unmap_budget_ms = 1000;

bool port_mapping_enabled();

// The engine's step (any pass; it acts once a second at most): starts the mapping once the
// peer acceptor exists, takes the mapping thread's results, maps again when the time comes.
void port_mapping_step(std::int64_t now);

// Deletes the mapping, waiting at most `budget_ms` for the gateway.
void stop_port_mapping(std::int64_t budget_ms = unmap_budget_ms);

// Whether the mapping thread may fetch `url`, a device description's or a control URL that an
// SSDP answer or a description named (anyone on the LAN can send them): "http://" and a
// numeric IPv4 host, with a port (80 by default) that is neither the local HTTP server's
// (5700) nor `peer_port`, on an address that is none of 0.0.0.0/8, 127.0.0.0/8, multicast or
// broadcast. Anything else is skipped, so that no answer makes this process call itself.
bool gateway_url_allowed(std::string_view url, std::uint16_t peer_port);

// status.json's "port_mapping": null while off or before a first answer, else
// {"protocol":"UPnP IGD"|"NAT-PMP","external_address":"A.B.C.D","external_port":N,
// "internal_port":N,"udp":BOOL,"lease_seconds":N} or {"failure":"WHY"}.
std::string port_mapping_json();

}  // namespace kelvara
