// What wakes the engine: a 999 ms timer, the pump message and one watch per armed socket, on
// the glib main context. Each of them runs a pass through the idle source "pump message".
#pragma once

namespace kelvara {

// Prepares the pump message and the socket watches on the first call.
void start_wakeup();
// Starts the 999 ms timer, or restarts its period when it runs.
void restart_timer();
bool wakeup_started();
// Queues one pass; several posts before it runs coalesce into that one pass.
void post_pump_message();
bool pump_message_queued();
// Replaces every socket watch: readable and closed for each registered socket, writable too
// while it wants to write. Watches are one-shot: the first one that fires drops them all.
void arm_socket_watches();
// A socket being closed leaves the watch set at once, before its number can be reused.
void forget_socket(int fd);

}  // namespace kelvara
