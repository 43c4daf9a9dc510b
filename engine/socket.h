// The socket class family. Every socket the engine owns is one of these objects.
//
// `file` registers itself in socket_registry as the first act of construction and leaves it
// when destroyed; it owns its descriptor and closes it. Objects are created with `new` and
// destroy themselves from their own handlers (`delete this`) when their connection ends; the
// pump never calls into an object after that (see pump.h). Sockets are non-blocking; IPv4 but
// for connections to IPv6 peers and the dual-stack peer acceptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/address.h"

namespace kelvara {

// Handlers the pump calls for a ready socket; at most one of them per object and pass. The
// root of every socket class (the name is the platform's word for a descriptor): listening
// sockets, peers, trackers and HTTP clients all derive from it.
class file {
  public:
    explicit file(int handle = -1);
    virtual ~file();
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    virtual void onread() = 0;
    virtual void onwrite() {}
    virtual void onerror() {}
    virtual bool wants_write() { return false; }
    // False while the object does not want to be polled for reading (nor closing) at all.
    virtual bool wants_read() { return true; }

    int socket;
};

class sock : public file {
  public:
    enum class kind { stream, datagram };

    // Takes ownership of an existing descriptor (an accepted connection).
    explicit sock(int handle);
    // A new non-blocking socket (AF_INET or AF_INET6); the object keeps -1 if the system
    // refuses one.
    explicit sock(kind k, int family = AF_INET);

    // The local port in host byte order, 0 when unbound.
    std::uint16_t local_port() const;
};

// A listening stream socket. REQUIRES of a derived class: onread accepts.
//
// Its port counts as this process's own (own_address.h) while it listens; a fixed port counts
// from construction on, for good. When the process (or the system) has no descriptor left for
// an accepted connection, the acceptor pauses: it is not polled again before the next
// wall-clock second, so that a connection the system cannot hand over does not make every pass
// try again at once.
class acceptor : public sock {
  public:
    // All interfaces, port 1000 + the generator's next number, backlog SOMAXCONN. `dual_stack`
    // listens on IPv6 and IPv4 alike (IPV6_V6ONLY off), or on IPv4 alone where the system has no
    // IPv6; accepted IPv4 peers have their IPv4 addresses (ip_address). Throws
    // std::runtime_error "bind() failed: " + the system's error text (also when no socket
    // could be made), or "listen() failed" (after a message box). A `first_choice` other than
    // 0 is tried first; when it cannot be bound, the port is drawn as without it.
    explicit acceptor(bool dual_stack = false, std::uint16_t first_choice = 0);
    // A fixed address and port (network byte order address, host order port) with address
    // reuse, backlog SOMAXCONN; the listen result is ignored. Throws "bind() failed: " + why.
    acceptor(std::uint32_t address, std::uint16_t port);
    ~acceptor() override;

    bool wants_read() override;

  protected:
    // The next pending connection as a non-blocking descriptor, or -1. Running out of
    // descriptors (EMFILE, ENFILE, ENOBUFS, ENOMEM) pauses the acceptor, with one line on the
    // error stream until an accept succeeds again.
    int accept_socket();

  private:
    std::int64_t resume_at_ = 0;
    bool reported_ = false;
    std::uint16_t own_port_ = 0;  // noted in own_address.h while this acceptor lives
};

// Turns the bytes of one direction of a stream into what they stand for, in place (a stream
// cipher): each byte is passed exactly once, in stream order.
class byte_transform {
  public:
    virtual ~byte_transform() = default;
    virtual void apply(std::uint8_t* bytes, std::size_t n) = 0;
};

// One pending block-mode receive: where the next byte goes and how many are still wanted.
struct receive_request {
    std::uint8_t* buffer;
    std::uint32_t remaining;
};

// A stream connection that receives into the derived object's buffers.
//
// Block mode fills `requests` in order with scatter receives and calls on_received(
// next_state) when all of them are full; what the socket held when it became readable is
// delivered in that one event, as far as the handlers arm receives for it (never a byte that
// arrived later). A receive takes no more than the armed requests want, unless the object
// chose read_ahead(): then the same receive also takes up to 1 KiB of what follows, and the next
// requests are filled from those first. Text mode (while `delimiter` is set) appends to
// `text_target` until the delimiter arrives, cuts the target just after it and calls on_received;
// bytes that came after the delimiter go to whatever the handler armed next.
//
// REQUIRES: on_received arms the next receive before returning, unless it destroys the object.
class connection : public sock {
  public:
    // Outgoing: starts a non-blocking connect to address:port (port in network byte order),
    // over IPv4 or IPv6 as the address is.
    connection(const ip_address& address, std::uint16_t port);
    // Accepted: wraps the descriptor, connected from the start.
    explicit connection(int accepted);
    ~connection() override;

    void onread() override;
    void onwrite() override;
    void onerror() override;
    bool wants_write() override { return !connected; }

    virtual void on_connected() {}
    virtual void on_received(std::uint32_t state) = 0;
    virtual void on_closing() {}

    // Each receive request replaces whatever was pending.
    void receive(std::uint32_t state, void* buffer, std::uint32_t length);
    void receive_byte(std::uint32_t state, void* buffer) { receive(state, buffer, 1); }
    void receive_u32(std::uint32_t state, void* buffer) { receive(state, buffer, 4); }
    // Resizes `text` to exactly n bytes and receives into it.
    void receive_string(std::uint32_t state, std::string& text, std::uint32_t n);
    // Several buffers filled in order, then completes with `state`.
    void receive_parts(std::uint32_t state, std::vector<receive_request> parts);
    // Text mode until `delimit` (not owned; empty means until the remote end closes).
    void receive_until(std::uint32_t state, std::string_view delimit, std::string& target);

    // Inside a pass: registers the connection for release_output() when the pass ends and
    // returns true; outside a pass it does nothing and returns false. A derived class keeps
    // what it sends meanwhile and lets it out from release_output with one send call, so the
    // messages of a pass (the scheduler's requests above all) cost one system call and leave
    // in as few segments as they fill, instead of one small segment each.
    bool hold_output();
    // Called once as the pass ends for a connection that held its output in it.
    virtual void release_output() {}

    ip_address remote_address = 0u;
    std::int64_t created = 0;
    std::uint8_t connected = 0;
    // Whole bytes of the connection's life: 64 bits, since a long one passes 4 GiB.
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t next_state = 0;
    std::vector<receive_request> requests;
    std::optional<std::string_view> delimiter;
    std::string* text_target = nullptr;
    // Not owned. When set, block-mode bytes pass through it as they reach the armed requests
    // (never earlier: bytes read ahead wait untransformed), so that it may be set or replaced
    // by a handler at the exact byte of the stream where it begins to apply.
    byte_transform* inbound = nullptr;

  protected:
    // Reports why the connection ended on the error stream, then on_closing and delete.
    void end_connection();
    // From now on each block-mode receive also reads ahead what the socket holds beyond the
    // armed requests (for a stream of small fields: a message's length, id and header, then its
    // body, each a receive of its own otherwise). Bytes read ahead when the handler arms nothing
    // wait for its next readable event.
    void read_ahead();

  private:
    // Bytes taken from the socket beyond the requests: bytes[begin, end) are still unread.
    struct ahead_buffer {
        std::uint8_t bytes[1024];
        std::uint32_t begin = 0, end = 0;
    };

    void deliver_text();
    // Fills the requests from the bytes read ahead, removing the full ones.
    void take_ahead();
    // Appends them all to the text target.
    void take_ahead_as_text();
    // Copies bytes to the block requests as a receive would; false if the object is gone.
    bool deliver_to_requests(std::string_view bytes, std::size_t& used);
    bool handle(std::uint32_t state);

    // Set while a handler runs from inside onread, so that onread notices `delete this`.
    bool* destroyed_ = nullptr;
    std::unique_ptr<ahead_buffer> ahead_;
    bool held_ = false;  // registered for release_output at the end of this pass
    friend void release_held_output();
};

// Calls release_output of every connection that held output in the pass; the pump calls it
// as a pass ends.
void release_held_output();

}  // namespace kelvara
