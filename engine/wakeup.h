// What wakes the engine: a 999 ms timer, the pump message and one watch per armed socket, on
// the glib main context. Each of them runs a pass through one source of idle priority.
#pragma once

namespace kelvara {

// Prepares the pump message and the socket watches on the first call.
void start_wakeup();
// Starts the 999 ms timer, or restarts its period when it runs.
void restart_timer();
bool wakeup_started();
// Queues one pass; several posts before it runs coalesce into that one pass.
void post_pump_message();
// The same from another thread (a resolver thread with an answer): the main context wakes and
// runs a pass. Safe to call before the wake-up exists; it then does nothing.
void wake_from_any_thread();
bool pump_message_queued();
// Arms the socket watches: readable and closed for each registered socket, writable too
// while it wants to write, replacing what the last arming asked for. A watched socket that is
// ready runs a pass, again and again while it stays ready (as a posted pump message would).
void arm_socket_watches();
// Runs a pass after `ms` milliseconds, unless a wake-up of this kind is already due as soon:
// for a step that has nothing to do until a moment comes (the upload limit waiting for its
// tokens) and must not keep the engine busy meanwhile. Before start_wakeup it does nothing.
void wake_after(unsigned ms);
// A socket being closed leaves the watch set at once, before its number can be reused.
void forget_socket(int fd);

}  // namespace kelvara
