#include "host/headless.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <iostream>

#include "engine/pump.h"
#include "httpd/http_server.h"
#include "plugin/status.h"
#include "torrent/torrent.h"
#include "torrent/verify.h"

namespace kelvara {

namespace {

gboolean stop_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_headless(const std::vector<std::string>& sources) {
    std::vector<torrent*> loaded;
    for (const std::string& source : sources) {
        try {
            torrent& t = open_torrent(source);
            if (!t.metadata.empty()) {
                info_dict(t);
                check_files(t);
            }
            if (std::find(loaded.begin(), loaded.end(), &t) == loaded.end()) loaded.push_back(&t);
        } catch (const std::exception& e) {
            std::cout.flush();
            std::cerr << e.what() << std::endl;
            return 1;
        }
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, stop_loop, loop);
    g_unix_signal_add(SIGTERM, stop_loop, loop);
    pump_steps.create_http_server = create_http_server;
    pump_steps.refresh_status = [&loaded] {
        for (torrent* t : loaded)
            std::cerr << status_line(*t, 0, 0, 0) << std::endl;
    };
    start_pump();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    std::cout.flush();
    return 0;
}

}  // namespace kelvara
