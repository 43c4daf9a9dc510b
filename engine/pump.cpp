#include "engine/pump.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "engine/clock.h"
#include "engine/registry.h"
#include "engine/resolver.h"
#include "engine/socket.h"
#include "engine/wakeup.h"

namespace kelvara {

pump_step_hooks pump_steps;
std::int64_t last_tick = 0;

namespace {

bool running = false;

// With KELVARA_PASS_LOG set, a pass longer than every one before it writes "pass: N ms" to the
// standard error stream (the benchmarks read the longest).
struct pass_timer {
    using clock = std::chrono::steady_clock;
    static inline const bool enabled = std::getenv("KELVARA_PASS_LOG") != nullptr;
    static inline double longest_ms = 0;
    clock::time_point began = enabled ? clock::now() : clock::time_point{};
    ~pass_timer() {
        if (!enabled) return;
        const double ms = std::chrono::duration<double, std::milli>(clock::now() - began).count();
        if (ms <= longest_ms) return;
        longest_ms = ms;
        std::fprintf(stderr, "pass: %.1f ms\n", ms);
    }
};

void run(const std::function<void()>& step) {
    if (step) step();
}

std::int64_t seconds_now() {
    return pump_clock();
}

// A failed outgoing connect and a reset or closed established connection both come back from
// poll as POLLERR; the connect state tells them apart: the first goes to onerror, the second
// to onread, which meets the end of the connection there.
bool pending_connect(file* object) {
    auto* c = dynamic_cast<connection*>(object);
    return c && !c->connected;
}

}  // namespace

std::int64_t pump_clock() {
    return pump_steps.clock ? pump_steps.clock() : wall_clock();
}

void poll_sockets() {
    // Every registered socket is polled for reading and errors, every pass; for writing when
    // it wants to write. There is no cap on how many: every object is read, however many
    // sockets the engine holds.
    std::vector<pollfd> polled;
    polled.reserve(socket_registry.count());
    for (file* object : socket_registry) {
        pollfd entry{object->socket, 0, 0};
        if (object->wants_read()) entry.events |= POLLIN | POLLPRI;
        if (object->wants_write()) entry.events |= POLLOUT;
        if (entry.events == 0) entry.fd = -1;  // asked for nothing: poll ignores it
        polled.push_back(entry);
    }

    // A failed poll (EINTR, ENOMEM) counts as "nothing ready": the next pass polls again.
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;

    std::vector<file*> snapshot(socket_registry.begin(), socket_registry.end());
    socket_registry.snapshot = &snapshot;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        // An object destroyed by an earlier handler of this step has been cleared to null.
        file* object = snapshot[i];
        if (!object) continue;
        short asked = polled[i].events, got = polled[i].revents;
        bool in_read_sets = asked & POLLIN;
        if (in_read_sets && (got & POLLERR) && pending_connect(object)) {
            object->onerror();
        } else if (in_read_sets && (got & (POLLIN | POLLPRI | POLLHUP | POLLERR))) {
            object->onread();
        } else if ((asked & POLLOUT) && (got & (POLLOUT | POLLERR | POLLHUP))) {
            object->onwrite();
        }
    }
    socket_registry.snapshot = nullptr;
}

void arm_notifications() {
    if (wakeup_started()) arm_socket_watches();
}

bool pass_running() {
    return running;
}

void pump() {
    if (running) return;
    running = true;
    pass_timer timer;
    struct clear_flag {
        ~clear_flag() {
            running = false;
            socket_registry.snapshot = nullptr;
            release_held_output();  // also when a step failed
        }
    } clear;

    deliver_lookups();
    run(pump_steps.create_http_server);
    run(pump_steps.announce_trackers);
    run(pump_steps.dht);
    std::size_t objects_before_poll =
        pump_steps.count_peers ? pump_steps.count_peers() : socket_registry.count();
    poll_sockets();
    run(pump_steps.per_peer_work);
    run(pump_steps.check_pieces);
    if (seconds_now() != last_tick) {
        run(objects_before_poll >= peer_drop_threshold ? pump_steps.drop_peer
                                                       : pump_steps.connect_peers);
        last_tick = seconds_now();
        run(pump_steps.refresh_status);
    }
    run(pump_steps.announce_pieces);
    release_held_output();
    if (!pump_message_queued()) arm_notifications();
    // Progress lines are written without a flush each; one flush a pass keeps the log current.
    std::cout.flush();
}

void start_pump() {
    start_wakeup();
    pump();
    restart_timer();
}

}  // namespace kelvara
