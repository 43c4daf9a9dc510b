// The engine's wake-up on the glib main context.
//
// One source is both the pump message and the socket watches. The message is a flag: posting
// it while it is set changes nothing, and "a pump message is already queued" means exactly
// that it is set. The source also holds a descriptor tag per registered socket, with the
// conditions the last arming asked for; a tag's conditions change only when the arming asks
// for others, so that a pass costs no new tags and no wake-ups of the context. The source runs
// a pass when the flag is set or an armed socket is ready: at most one pass per iteration of
// the main loop, however many sockets are ready. It has the priority of an idle source, so
// a socket that stays ready (it is notified again at once, as the arming demands) never
// starves the window's redraws or input, which come first.
#include <glib.h>
#include <time.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <map>

#include "engine/clock.h"
#include "engine/pump.h"
#include "engine/registry.h"
#include "engine/socket.h"
#include "engine/wakeup.h"

namespace kelvara {

namespace {

guint timer_id = 0;
guint second_tick_id = 0;
guint wake_id = 0;
std::int64_t wake_due_us = 0;
bool pump_message = false;
// Set by other threads; read and cleared on the engine thread.
std::atomic<bool> woken{false};

struct watch {
    gpointer tag;
    int conditions;
    unsigned generation;  // of the arming that last asked for this socket
};

GSource* source = nullptr;
std::map<int, watch> watches;
unsigned generation = 0;

gboolean prepare(GSource*, gint* timeout) {
    *timeout = -1;
    return pump_message || woken.load();
}

gboolean check(GSource*) {
    // An armed socket that is ready makes glib dispatch the source without this answer.
    return pump_message || woken.load();
}

gboolean dispatch(GSource*, GSourceFunc, gpointer) {
    pump_message = false;
    woken = false;
    // Nothing may escape into the main loop of the host (or a browser).
    try {
        pump();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    return G_SOURCE_CONTINUE;
}

GSourceFuncs engine_funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

gboolean on_timer(gpointer) {
    post_pump_message();
    return G_SOURCE_CONTINUE;
}

gboolean on_second_tick(gpointer) {
    second_tick_id = 0;
    post_pump_message();
    return G_SOURCE_REMOVE;
}

gboolean on_wake(gpointer) {
    wake_id = 0;
    post_pump_message();
    return G_SOURCE_REMOVE;
}

// The once-a-second steps run on the first pass after the wall-clock second changes. Left to
// the 999 ms timer alone, that pass comes up to a second late (a peer found by a tracker is
// connected a second after the answer), so one more wake-up comes just after each second
// turns: 20 ms after it, because the whole-second clock the engine reads changes only on the
// system's next clock tick (up to 10 ms later).
void arm_second_tick() {
    if (second_tick_id) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto to_next = static_cast<guint>(1000 - now.tv_nsec / 1000000);
    second_tick_id = g_timeout_add(to_next + 20, on_second_tick, nullptr);
}

}  // namespace

void start_wakeup() {
    if (source) return;
    source = g_source_new(&engine_funcs, sizeof(GSource));
    g_source_set_name(source, "kelvara pump");
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    g_source_attach(source, nullptr);
}

bool wakeup_started() {
    return source != nullptr;
}

void restart_timer() {
    if (timer_id) g_source_remove(timer_id);
    timer_id = g_timeout_add(timer_interval_ms, on_timer, nullptr);
}

void wake_after(unsigned ms) {
    if (!source) return;
    const std::int64_t due = monotonic_us() + std::int64_t{ms} * 1000;
    if (wake_id) {
        if (wake_due_us <= due) return;
        g_source_remove(wake_id);
    }
    wake_due_us = due;
    wake_id = g_timeout_add(ms, on_wake, nullptr);
}

void post_pump_message() {
    pump_message = true;
}

bool pump_message_queued() {
    return pump_message;
}

void wake_from_any_thread() {
    woken = true;
    // The source's context is the default one; waking it makes it prepare the source again.
    g_main_context_wakeup(nullptr);
}

void arm_socket_watches() {
    // What the poll step reports is watched: every socket for reading while it wants to read
    // (all but a paused acceptor), and for writing while it wants to write.
    arm_second_tick();
    ++generation;
    for (file* object : socket_registry) {
        int conditions = 0;
        if (object->wants_read()) conditions |= G_IO_IN | G_IO_PRI | G_IO_ERR | G_IO_HUP;
        if (object->wants_write()) conditions |= G_IO_OUT;
        // A socket asked for nothing (a paused acceptor) is not watched: poll would still
        // report it, and wake the engine again and again.
        if (object->socket < 0 || conditions == 0) continue;
        auto [it, fresh] = watches.try_emplace(object->socket, watch{nullptr, 0, generation});
        watch& w = it->second;
        w.generation = generation;
        if (fresh) {
            w.conditions = conditions;
            w.tag =
                g_source_add_unix_fd(source, object->socket, static_cast<GIOCondition>(conditions));
        } else if (w.conditions != conditions) {
            w.conditions = conditions;
            g_source_modify_unix_fd(source, w.tag, static_cast<GIOCondition>(conditions));
        }
    }
    // Sockets no longer watched (gone, or now in no set) leave the source.
    for (auto it = watches.begin(); it != watches.end();) {
        if (it->second.generation == generation) {
            ++it;
            continue;
        }
        g_source_remove_unix_fd(source, it->second.tag);
        it = watches.erase(it);
    }
}

void forget_socket(int fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    g_source_remove_unix_fd(source, it->second.tag);
    watches.erase(it);
}

}  // namespace kelvara
