// TLS client connections, handed to the rest of the engine as a plain descriptor.
//
// open_tls_tunnel connects to address:port and runs a TLS handshake (TLS 1.2 or later) that
// checks the server's certificate chain against the system's trust store (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and checks that the certificate is for
// `host`: a name (also sent as SNI) or a dotted IPv4 address (matched against the certificate's
// IP addresses). Once the session is up, the caller gets one end of a socket pair: what it
// writes there goes to the server encrypted, what the server sends arrives there in plain, and
// a close on either side ends the tunnel (after what the server sent has been passed on). So
// a plain client (a `connection`) speaks through TLS unchanged.
//
// Everything runs in the pump, non-blocking: the connect, the handshake, the reads and writes
// each go as far as their socket lets them and wait for its readiness (TLS may want to read
// in order to write, and the other way round). Up to `tls_buffer_bytes` wait in each
// direction; beyond it the tunnel stops reading from that side until the other takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kelvara {

// The connect and the handshake together; a tunnel without a session by then fails.
inline constexpr std::int64_t tls_handshake_seconds = 10;
inline constexpr std::size_t tls_buffer_bytes = 64 * 1024;

// Called once, from a later pump handler or step (at once only when no socket can be made):
// with the caller's descriptor (non-blocking; the caller owns it) and an empty text, or with
// -1 and why the tunnel failed: "certificate verify failed: " + OpenSSL's reason ("hostname
// mismatch", "self-signed certificate", ...), "TLS handshake failed: " + the reason, the
// connect's system error, or "no TLS session within 10 s".
using tunnel_done = std::function<void(int descriptor, const std::string& error)>;

// address and port in network byte order.
void open_tls_tunnel(std::uint32_t address, std::uint16_t port, const std::string& host,
                     tunnel_done done);

// Fails the tunnels whose handshake has run out of time at `now` (pump clock).
void expire_tls_tunnels(std::int64_t now);

// Tunnels alive, in their handshake or carrying a session (for tests).
std::size_t tls_tunnels_live();

}  // namespace kelvara
