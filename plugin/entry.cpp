// The exports of npkelvara.so, with C linkage: the only symbols the library shows a browser.
// Everything else in the library is local to it (see plugin/CMakeLists.txt).
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <exception>
#include <iostream>

#include "httpd/http_server.h"
#include "peer/port_mapping.h"
#include "plugin/controls.h"
#include "plugin/instance.h"
#include "plugin/npapi.h"
#include "torrent/check.h"
#include "tracker/dht/dht.h"
#include "tracker/tracker_list.h"

#define KELVARA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* mime_description = "application/x-bittorrent:torrent:Kelvara plugin";

// The library's own file: where the dynamic loader found it, made absolute.
void refresh_module_path() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&refresh_module_path), &info) || !info.dli_fname) return;
    char full[PATH_MAX];
    const char* path = realpath(info.dli_fname, full) ? full : info.dli_fname;
    std::strncpy(kelvara::module_path, path, kelvara::module_path_capacity - 1);
    kelvara::module_path[kelvara::module_path_capacity - 1] = '\0';
}

__attribute__((constructor)) void on_load() {
    refresh_module_path();
}

__attribute__((destructor)) void on_unload() {
    refresh_module_path();
}

}  // namespace

KELVARA_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* funcs) {
    return kelvara::fill_entry_points(funcs);
}

// The Unix form also fills the plug-in's table; the one-argument form passes null for it.
KELVARA_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser, NPPluginFuncs* funcs) {
    kelvara::browser_funcs = browser;
    try {
        kelvara::install_message_dialogs();
    } catch (const std::exception& e) {
        std::cerr << "NP_Initialize: " << e.what() << std::endl;
    }
    if (!funcs) return NPERR_NO_ERROR;
    return kelvara::fill_entry_points(funcs);
}

KELVARA_EXPORT NPError NP_Shutdown() {
    try {
        // The trackers hear that this side goes (bounded in time), before anything closes.
        kelvara::announce_stopped();
        kelvara::destroy_http_server();
    } catch (const std::exception& e) {
        std::cerr << "NP_Shutdown: " << e.what() << std::endl;
    }
    kelvara::stop_port_mapping();
    kelvara::stop_dht();
    kelvara::stop_hashing_thread();
    return NPERR_NO_ERROR;
}

KELVARA_EXPORT const char* NP_GetMIMEDescription() {
    return mime_description;
}

KELVARA_EXPORT std::int32_t DllRegisterServer() {
    try {
        kelvara::register_plugin();
    } catch (const std::exception& e) {
        std::cerr << "DllRegisterServer: " << e.what() << std::endl;
    }
    return 0;
}
