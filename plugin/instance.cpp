#include "plugin/instance.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <stdexcept>

#include "common/index_list.h"
#include "common/rate.h"
#include "engine/message_box.h"
#include "peer/upload_limit.h"
#include "plugin/window.h"

namespace kelvara {

std::vector<plugin_instance*> instances;
NPNetscapeFuncs* browser_funcs = nullptr;
char module_path[module_path_capacity];

namespace {

plugin_instance* instance_of(NPP npp) {
    return npp ? static_cast<plugin_instance*>(npp->pdata) : nullptr;
}

// Whatever a handler's work throws ends there: the browser's main loop must never see it.
template <typename Work>
void guarded(const char* handler, Work&& work) {
    try {
        work();
    } catch (const std::exception& e) {
        std::cerr << handler << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << handler << ": unknown error" << std::endl;
    }
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// The element's "upload-limit" attribute (<embed upload-limit="400k">, or the host's
// --upload-limit) sets the process's upload limit: a process has one line to share. An element
// without it leaves the limit as it is; a value that is no rate is reported and ignored.
void take_upload_limit(std::int16_t argc, char* argn[], char* argv[]) {
    for (std::int16_t i = 0; argn && argv && i < argc; ++i) {
        if (!argn[i] || !argv[i] || strcasecmp(argn[i], upload_limit_attribute) != 0) continue;
        try {
            const std::uint64_t rate = parse_rate(argv[i]);
            set_upload_limit(rate);
            std::cout << "upload limit " << rate << " bytes/s" << std::endl;
        } catch (const std::invalid_argument& e) {
            std::cerr << upload_limit_attribute << " " << argv[i] << ": " << e.what() << std::endl;
        }
    }
}

// The element's "select" attribute (<embed select="4,5">, or the host's --select): the files
// the instance's torrent fetches, applied at its load. A value that is no list is reported and
// ignored: every file is fetched.
std::optional<std::vector<std::uint32_t>> take_selection(std::int16_t argc, char* argn[],
                                                         char* argv[]) {
    std::optional<std::vector<std::uint32_t>> files;
    for (std::int16_t i = 0; argn && argv && i < argc; ++i) {
        if (!argn[i] || !argv[i] || strcasecmp(argn[i], select_attribute) != 0) continue;
        try {
            files = parse_index_list(argv[i]);
        } catch (const std::invalid_argument& e) {
            std::cerr << select_attribute << " " << argv[i] << ": " << e.what() << std::endl;
        }
    }
    return files;
}

}  // namespace

NPError npp_new(NPMIMEType, NPP npp, std::uint16_t, std::int16_t argc, char* argn[], char* argv[],
                NPSavedData*) {
    if (!npp) return NPERR_INVALID_INSTANCE_ERROR;
    take_upload_limit(argc, argn, argv);
    try {
        auto instance = std::make_unique<plugin_instance>();
        instance->npp = npp;
        instance->selection = take_selection(argc, argn, argv);
        instances.push_back(instance.get());
        npp->pdata = instance.release();
    } catch (const std::bad_alloc&) {
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError npp_destroy(NPP npp, NPSavedData** save) {
    if (save) *save = nullptr;
    plugin_instance* instance = instance_of(npp);
    if (!instance) return NPERR_NO_ERROR;
    std::erase(instances, instance);
    npp->pdata = nullptr;
    // The controls go first: once they are destroyed, no window event can reach the record.
    guarded("NPP_Destroy", [&] { instance->widgets.reset(); });
    delete instance;
    return NPERR_NO_ERROR;
}

NPError npp_set_window(NPP npp, NPWindow* window) {
    plugin_instance* instance = instance_of(npp);
    if (instance && window) guarded("NPP_SetWindow", [&] { set_window(*instance, *window); });
    return NPERR_NO_ERROR;
}

NPError npp_new_stream(NPP, NPMIMEType, NPStream*, NPBool, std::uint16_t* stype) {
    if (stype) *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}

NPError npp_destroy_stream(NPP npp, NPStream*, NPReason reason) {
    plugin_instance* instance = instance_of(npp);
    if (instance && reason == NPRES_DONE)
        guarded("NPP_DestroyStream", [&] { load_torrent(*instance); });
    return NPERR_NO_ERROR;
}

void npp_stream_as_file(NPP npp, NPStream*, const char* fname) {
    plugin_instance* instance = instance_of(npp);
    if (!instance) return;
    guarded("NPP_StreamAsFile", [&] {
        set_status(*instance, downloading_text);
        instance->file_name = fname ? fname : "";
    });
}

std::int32_t npp_write_ready(NPP, NPStream*) {
    return 0;
}

std::int32_t npp_write(NPP, NPStream*, std::int32_t, std::int32_t, void*) {
    return 0;
}

void npp_print(NPP, NPPrint*) {}

std::int16_t npp_handle_event(NPP, void*) {
    return 0;
}

void npp_url_notify(NPP, const char*, NPReason, void*) {}

NPError npp_get_value(NPP, NPPVariable, void*) {
    return NPERR_GENERIC_ERROR;
}

NPError npp_set_value(NPP, NPNVariable, void*) {
    return NPERR_GENERIC_ERROR;
}

NPError fill_entry_points(NPPluginFuncs* funcs) {
    if (!funcs || funcs->size < 60) return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->newp = npp_new;
    funcs->destroy = npp_destroy;
    funcs->setwindow = npp_set_window;
    funcs->newstream = npp_new_stream;
    funcs->destroystream = npp_destroy_stream;
    funcs->asfile = npp_stream_as_file;
    funcs->writeready = npp_write_ready;
    funcs->write = npp_write;
    funcs->print = npp_print;
    funcs->event = npp_handle_event;
    funcs->urlnotify = npp_url_notify;
    funcs->getvalue = npp_get_value;
    funcs->setvalue = npp_set_value;
    return NPERR_NO_ERROR;
}

void register_plugin() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(home_dir()) / ".mozilla" / "plugins";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
        message_box("RegCreateKey() failed");
        return;
    }
    // Like the value stored under the registry key, the link is not checked once written.
    const fs::path link = folder / fs::path(module_path).filename();
    fs::remove(link, error);
    fs::create_symlink(module_path, link, error);
}

}  // namespace kelvara
