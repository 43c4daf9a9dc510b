#include "engine/tls_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <vector>

#include "engine/pump.h"
#include "engine/socket.h"

namespace kelvara {

namespace {

// One read or write of TLS records at a time.
constexpr std::size_t tls_chunk = 16 * 1024;

SSL_CTX* client_context() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        // SSL_CERT_FILE and SSL_CERT_DIR are read here, once per process.
        SSL_CTX_set_default_verify_paths(c);
        SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return c;
    }();
    return context;
}

// The system's socket BIO but for its writes, which go with MSG_NOSIGNAL like every other send
// of the engine: a server that has gone away raises no SIGPIPE.
int send_without_signal(BIO* bio, const char* data, int length) {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    BIO_clear_retry_flags(bio);
    ssize_t sent = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

BIO* socket_bio(int fd) {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kelvara socket");
        if (!m) return m;
        BIO_meth_set_write(m, send_without_signal);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

class tunnel;
std::vector<tunnel*> live_tunnels;

// The TLS connection's socket.
class tls_side : public sock {
  public:
    explicit tls_side(tunnel& t) : sock(kind::stream), owner(&t) {}
    void onread() override;
    void onwrite() override;
    bool wants_read() override;
    bool wants_write() override;
    tunnel* owner;
};

// The tunnel's end of the socket pair; the caller holds the other.
class plain_side : public file {
  public:
    plain_side(tunnel& t, int handle) : file(handle), owner(&t) {}
    void onread() override;
    void onwrite() override;
    bool wants_read() override;
    bool wants_write() override;
    tunnel* owner;
};

class tunnel {
  public:
    tunnel(std::uint32_t address, std::uint16_t port, std::string host_name, tunnel_done done)
        : host(std::move(host_name)), done_(std::move(done)) {
        deadline = pump_clock() + tls_handshake_seconds;
        live_tunnels.push_back(this);
        tls = new tls_side(*this);
        if (tls->socket < 0) return;
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = address;
        remote.sin_port = port;
        // A pending attempt is the normal case; a failure surfaces through the poll.
        (void)::connect(tls->socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }

    ~tunnel() {
        std::erase(live_tunnels, this);
        if (ssl) SSL_free(ssl);
        delete tls;
        delete plain;
    }

    tunnel(const tunnel&) = delete;
    tunnel& operator=(const tunnel&) = delete;

    // Calls the caller back with why, then ends the tunnel.
    void fail(const std::string& why) {
        tunnel_done done = std::move(done_);
        delete this;
        try {
            if (done) done(-1, why);
        } catch (const std::exception& error) {
            std::cerr << "tls: " << error.what() << std::endl;
        }
    }

    // The connect has finished (writable or reported): its result decides.
    void connected_or_failed() {
        int code = 0;
        socklen_t length = sizeof code;
        if (getsockopt(tls->socket, SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
        if (code != 0) {
            fail(std::strerror(code));
            return;
        }
        ssl = SSL_new(client_context());
        BIO* bio = ssl ? socket_bio(tls->socket) : nullptr;
        if (bio) SSL_set_bio(ssl, bio, bio);
        if (!bio || !name_the_server()) {
            fail("TLS handshake failed: no TLS session could be made");
            return;
        }
        SSL_set_connect_state(ssl);
        state = handshaking;
        handshake();
    }

    void handshake() {
        ERR_clear_error();
        int result = SSL_connect(ssl);
        if (result == 1) {
            open_session();
            return;
        }
        int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            tls_wants_write = error == SSL_ERROR_WANT_WRITE;
            return;
        }
        fail(handshake_failure(error));
    }

    void open_session() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            fail(std::string("socketpair: ") + std::strerror(errno));
            return;
        }
        plain = new plain_side(*this, pair[0]);
        state = open;
        tls_wants_write = false;
        tunnel_done done = std::move(done_);
        try {
            done(pair[1], "");
        } catch (const std::exception& error) {
            std::cerr << "tls: " << error.what() << std::endl;
        }
        // The caller may already have written its request.
        step();
    }

    // Moves what each side can take and ends the tunnel when a side is done; the object may be
    // gone afterwards.
    void step() {
        if (state != open) return;
        tls_wants_write = false;
        char buffer[tls_chunk];
        while (!server_closed && to_client.size() < tls_buffer_bytes) {
            ERR_clear_error();
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0) {
                to_client.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) tls_wants_write = true;
            // A close_notify, a bare close and a broken session all end what the server sends.
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) server_closed = true;
            break;
        }
        while (!to_server.empty()) {
            ERR_clear_error();
            int n = SSL_write(ssl, to_server.data(),
                              static_cast<int>(std::min(to_server.size(), tls_chunk)));
            if (n > 0) {
                to_server.erase(0, static_cast<std::size_t>(n));
                continue;
            }
            int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_WRITE) {
                tls_wants_write = true;
            } else if (error != SSL_ERROR_WANT_READ) {
                // The server takes nothing more: what it sent still goes to the client.
                to_server.clear();
                server_closed = true;
            }
            break;
        }
        if (!to_client.empty()) {
            ssize_t sent = ::send(plain->socket, to_client.data(), to_client.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                to_client.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                delete this;  // the client has gone
                return;
            }
        }
        if (server_closed && to_client.empty()) delete this;
    }

    // The client's bytes, up to the buffer's bound.
    void take_from_client() {
        char buffer[tls_chunk];
        std::size_t room = tls_buffer_bytes - std::min(tls_buffer_bytes, to_server.size());
        ssize_t n = ::recv(plain->socket, buffer, std::min(room, sizeof buffer), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // The client is done: nothing it could still be sent matters.
            delete this;
            return;
        }
        if (n > 0) to_server.append(buffer, static_cast<std::size_t>(n));
        step();
    }

    enum { connecting, handshaking, open } state = connecting;
    std::string host;
    std::int64_t deadline;
    tls_side* tls = nullptr;
    plain_side* plain = nullptr;
    SSL* ssl = nullptr;
    bool tls_wants_write = false;
    bool server_closed = false;
    std::string to_server, to_client;

  private:
    // The name the certificate must carry, and SNI for a host name (never for an address).
    bool name_the_server() {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        in_addr numeric{};
        if (inet_pton(AF_INET, host.c_str(), &numeric) == 1)
            return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        return SSL_set1_host(ssl, host.c_str()) == 1 &&
               SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }

    std::string handshake_failure(int error) {
        long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK)
            return std::string("certificate verify failed: ") +
                   X509_verify_cert_error_string(verified);
        if (unsigned long code = ERR_peek_error(); code != 0) {
            const char* reason = ERR_reason_error_string(code);
            return std::string("TLS handshake failed: ") + (reason ? reason : "unknown error");
        }
        if (error == SSL_ERROR_SYSCALL && errno != 0)
            return std::string("TLS handshake failed: ") + std::strerror(errno);
        return "TLS handshake failed: the server closed the connection";
    }

    tunnel_done done_;
};

void tls_side::onread() {
    tunnel& t = *owner;
    if (t.state == tunnel::connecting) {
        t.connected_or_failed();
    } else if (t.state == tunnel::handshaking) {
        t.handshake();
    } else {
        t.step();
    }
}

void tls_side::onwrite() {
    onread();
}

bool tls_side::wants_read() {
    const tunnel& t = *owner;
    return t.state != tunnel::open || (!t.server_closed && t.to_client.size() < tls_buffer_bytes);
}

bool tls_side::wants_write() {
    return owner->state == tunnel::connecting || owner->tls_wants_write;
}

void plain_side::onread() {
    owner->take_from_client();
}

void plain_side::onwrite() {
    owner->step();
}

bool plain_side::wants_read() {
    return owner->to_server.size() < tls_buffer_bytes;
}

bool plain_side::wants_write() {
    return !owner->to_client.empty();
}

}  // namespace

void open_tls_tunnel(std::uint32_t address, std::uint16_t port, const std::string& host,
                     tunnel_done done) {
    auto* t = new tunnel(address, port, host, std::move(done));
    if (t->tls->socket < 0) t->fail(std::string("socket: ") + std::strerror(errno));
}

void expire_tls_tunnels(std::int64_t now) {
    std::vector<tunnel*> expired;
    for (tunnel* t : live_tunnels) {
        // A clock set back restarts the time.
        if (t->deadline > now + tls_handshake_seconds) t->deadline = now + tls_handshake_seconds;
        if (t->state != tunnel::open && now >= t->deadline) expired.push_back(t);
    }
    for (tunnel* t : expired)
        if (std::find(live_tunnels.begin(), live_tunnels.end(), t) != live_tunnels.end())
            t->fail("no TLS session within " + std::to_string(tls_handshake_seconds) + " s");
}

std::size_t tls_tunnels_live() {
    return live_tunnels.size();
}

}  // namespace kelvara
