// The engine's wake-up on the glib main context.
//
// The pump message is one idle source: posting it while it is pending changes nothing, and
// "a pump message is already queued" means exactly that it is pending. Socket watches live in
// one source that holds a descriptor tag per armed socket; they are one-shot, dropped as soon
// as any of them fires, because a ready watch left armed would fire on every loop iteration
// and starve the idle source and the window's redraws. Each pass re-arms them.
#include <glib.h>

#include <exception>
#include <iostream>
#include <utility>
#include <vector>

#include "engine/pump.h"
#include "engine/registry.h"
#include "engine/socket.h"
#include "engine/wakeup.h"

namespace kelvara {

namespace {

guint timer_id = 0;
guint pump_message_id = 0;
GSource* watches = nullptr;
std::vector<std::pair<int, gpointer>> watch_tags;

void drop_watches() {
    for (auto& [fd, tag] : watch_tags)
        g_source_remove_unix_fd(watches, tag);
    watch_tags.clear();
}

gboolean run_pass(gpointer) {
    pump_message_id = 0;
    // Nothing may escape into the main loop of the host (or a browser).
    try {
        pump();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    return G_SOURCE_REMOVE;
}

gboolean on_timer(gpointer) {
    post_pump_message();
    return G_SOURCE_CONTINUE;
}

gboolean on_socket_ready(GSource*, GSourceFunc, gpointer) {
    drop_watches();
    post_pump_message();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs watch_funcs = {nullptr, nullptr, on_socket_ready, nullptr, nullptr, nullptr};

}  // namespace

void start_wakeup() {
    if (watches) return;
    watches = g_source_new(&watch_funcs, sizeof(GSource));
    g_source_set_name(watches, "kelvara socket watches");
    g_source_attach(watches, nullptr);
}

bool wakeup_started() {
    return watches != nullptr;
}

void restart_timer() {
    if (timer_id) g_source_remove(timer_id);
    timer_id = g_timeout_add(timer_interval_ms, on_timer, nullptr);
}

void post_pump_message() {
    if (!pump_message_id) pump_message_id = g_idle_add(run_pass, nullptr);
}

bool pump_message_queued() {
    return pump_message_id != 0;
}

void arm_socket_watches() {
    // Only what the poll step can report is watched: a socket beyond the 64 of the readable
    // set would otherwise wake the engine again and again for data no pass will read.
    drop_watches();
    std::size_t readable = 0, writable = 0;
    for (file* object : socket_registry) {
        int conditions = 0;
        if (readable < poll_set_capacity) {
            conditions |= G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP;
            ++readable;
        }
        if (object->wants_write() && writable < poll_set_capacity) {
            conditions |= G_IO_OUT | G_IO_ERR | G_IO_HUP;
            ++writable;
        }
        if (object->socket < 0 || conditions == 0) continue;
        watch_tags.emplace_back(
            object->socket,
            g_source_add_unix_fd(watches, object->socket, static_cast<GIOCondition>(conditions)));
    }
}

void forget_socket(int fd) {
    for (auto it = watch_tags.begin(); it != watch_tags.end(); ++it) {
        if (it->first == fd) {
            g_source_remove_unix_fd(watches, it->second);
            watch_tags.erase(it);
            return;
        }
    }
}

}  // namespace kelvara
