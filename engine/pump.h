// The event pump: one pass over every registered socket plus the engine's periodic steps.
//
// A pass runs, in order: create the HTTP server if missing; announce due trackers; the DHT's
// step (which keeps its own once-a-second work); poll every registered socket without waiting
// and dispatch the ready ones (exceptional before readable before writable, one handler per
// object); the per-peer work; the background check of stored pieces (a few milliseconds at
// most, after every socket's handler); once per wall-clock second the peer-connect (or, at 55
// peers or more, peer-drop) step and the status refresh; the have messages for the pieces
// verified meanwhile; then re-arm the wake-up unless another pass is already queued. Name
// lookups that finished on the resolver threads are handed to their callers at the start of
// each pass. The periodic steps belong to the subsystems above the engine, which install them
// in pump_steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvara {

inline constexpr std::size_t peer_drop_threshold = 55;
inline constexpr unsigned timer_interval_ms = 999;

struct pump_step_hooks {
    std::function<void()> create_http_server;
    std::function<void()> announce_trackers;
    std::function<void()> dht;
    std::function<void()> per_peer_work;
    std::function<void()> check_pieces;
    std::function<void()> connect_peers;
    std::function<void()> drop_peer;
    std::function<void()> refresh_status;
    std::function<void()> announce_pieces;
    // Whole seconds of the wall clock; replaceable so that a test can move time.
    std::function<std::int64_t()> clock;
    // How many peers the process holds: the drop step's threshold counts peers only (HTTP
    // clients and tracker connections push no peer out). Without it, every registered object
    // counts.
    std::function<std::size_t()> count_peers;
};

extern pump_step_hooks pump_steps;

// The second at which the per-second step last ran; 0 before the first pass.
extern std::int64_t last_tick;

// The pump's clock: pump_steps.clock when set, else the wall clock in whole seconds.
std::int64_t pump_clock();

// Creates the wake-up on the first call, runs one pass at once and (re)starts the 999 ms timer.
void start_pump();
// One pass. A call made while a pass runs (a nested main loop in a handler) returns at once.
void pump();
void poll_sockets();
void arm_notifications();
// Whether a pass is running now.
bool pass_running();

}  // namespace kelvara
