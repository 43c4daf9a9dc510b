#include "host/browser.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/index_list.h"
#include "plugin/npapi.h"

namespace kelvara::host {

namespace {

char mime_type[] = "application/x-bittorrent";
constexpr int default_width = 640;
constexpr int default_height = 420;

// One embedding page element: the instance handle, its window and the stream of its source.
struct page {
    NPP_t npp{};
    std::string source;
    std::string stream_url;
    NPStream stream{};
    NPWindow window{};
    NPSetWindowCallbackStruct ws_info{};
    GtkWidget* toplevel = nullptr;
    GtkWidget* socket = nullptr;
    guint resize_pending = 0;
};

NP_InitializeFunc np_initialize = nullptr;
NP_ShutdownFunc np_shutdown = nullptr;
NP_GetMIMEDescriptionFunc np_get_mime_description = nullptr;
NPPluginFuncs plugin{};
NPNetscapeFuncs browser{};

std::vector<std::unique_ptr<page>> pages;
GMainLoop* loop = nullptr;
bool headless = false;
bool load_failed = false;
constexpr const char* watch_index_address = "http://localhost:5700/watch";

// Subtitle addresses the plug-in names (target "kelvara-player-subtitle") before the file they
// belong to, which it then hands to the player.
std::vector<std::string> player_subtitles;
constexpr std::size_t max_player_subtitles = 16;

// The player's command line: PLAYER (a shell command) gets the address as its last argument.
// mpv, which takes any number of subtitle files, gets each as --sub-file=URL before it; VLC,
// which takes one, the first. Every address is an argument of its own, never shell text.
std::vector<std::string> player_arguments(const std::string& player, const std::string& url,
                                          const std::vector<std::string>& subtitles) {
    std::vector<std::string> args = {"/bin/sh", "-c", player + " \"$@\"", "kelvara"};
    std::string program = player.substr(0, player.find_first_of(" \t"));
    program.erase(0, program.rfind('/') + 1);
    std::size_t count = 0;
    if (program == "mpv") count = subtitles.size();
    if (program == "vlc" || program == "cvlc") count = std::min<std::size_t>(1, subtitles.size());
    for (std::size_t k = 0; k < count; ++k)
        args.push_back("--sub-file=" + subtitles[k]);
    args.push_back(url);
    return args;
}

// NPN_GetURL: "_self" and "_blank" alike go to the desktop's default browser. KELVARA_OPEN_URL
// names a command to run instead of xdg-open (tests capture the address with it); either gets
// the address as its last argument and the target in KELVARA_URL_TARGET.
NPError get_url(NPP, const char* url, const char* target) {
    if (!url) return NPERR_INVALID_URL;
    const std::string where = target ? target : "";
    std::cout << "NPN_GetURL " << url << " " << where << std::endl;
    if (where == "kelvara-player-subtitle") {
        if (player_subtitles.size() < max_player_subtitles) player_subtitles.push_back(url);
        return NPERR_NO_ERROR;
    }
    const std::vector<std::string> subtitles = std::move(player_subtitles);
    player_subtitles.clear();
    std::vector<std::string> args;
    const char* command = std::getenv("KELVARA_OPEN_URL");
    const char* player = std::getenv("KELVARA_PLAYER");
    if (where == "kelvara-player" && player && *player) {
        args = player_arguments(player, url, subtitles);
    } else if (command && *command) {
        args = {"/bin/sh", "-c", std::string(command) + " \"$1\"", "kelvara", url};
    } else {
        args = {"xdg-open", url};
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** env = g_environ_setenv(g_get_environ(), "KELVARA_URL_TARGET", where.c_str(), TRUE);
    GError* error = nullptr;
    bool started = g_spawn_async(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                 nullptr, &error);
    g_strfreev(env);
    if (!started) {
        std::cerr << "kelvara: cannot open " << url << ": " << error->message << std::endl;
        g_error_free(error);
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

// NPN_Status: the plug-in reports a load that failed, with the error's text and its reason
// (it also shows it in its own status text, and its console form has written it already).
// A source fetched by URL fails later, while the loop runs: the run ends then.
void show_status(NPP npp, const char* message) {
    load_failed = true;
    auto* p = static_cast<page*>(npp->ndata);
    std::cerr << "kelvara: " << p->source << ": " << message << std::endl;
    if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
}

void set_window(page& p) {
    if (plugin.setwindow) plugin.setwindow(&p.npp, &p.window);
}

gboolean apply_resize(gpointer data) {
    auto* p = static_cast<page*>(data);
    p->resize_pending = 0;
    set_window(*p);
    return G_SOURCE_REMOVE;
}

// The plug-in lays its controls out again after the allocation, not inside it.
void on_socket_resized(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    auto* p = static_cast<page*>(data);
    auto width = static_cast<std::uint32_t>(allocation->width);
    auto height = static_cast<std::uint32_t>(allocation->height);
    if (width == p->window.width && height == p->window.height) return;
    p->window.width = width;
    p->window.height = height;
    p->window.clipRect = {0, 0, static_cast<std::uint16_t>(height),
                          static_cast<std::uint16_t>(width)};
    if (!p->resize_pending) p->resize_pending = g_idle_add(apply_resize, p);
}

// The window takes the embedded window's title: the torrent's name once the plug-in knows it.
void on_plug_title(GObject* plug, GParamSpec*, gpointer toplevel) {
    const char* title = gtk_window_get_title(GTK_WINDOW(plug));
    if (title && *title) gtk_window_set_title(GTK_WINDOW(toplevel), title);
}

void on_plug_added(GtkSocket* socket, gpointer data) {
    auto* p = static_cast<page*>(data);
    // A plug of this process is the socket's child widget; a foreign one is no widget here and
    // leaves the window's title as it is.
    GtkWidget* plug = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(socket),
        [](GtkWidget* child, gpointer found) {
            if (GTK_IS_PLUG(child)) *static_cast<GtkWidget**>(found) = child;
        },
        &plug);
    if (!plug) return;
    g_signal_connect_object(plug, "notify::title", G_CALLBACK(on_plug_title), p->toplevel,
                            GConnectFlags{});
    on_plug_title(G_OBJECT(plug), nullptr, p->toplevel);
}

// Without this GTK destroys the socket once its plug has gone.
gboolean keep_socket(GtkSocket*, gpointer) {
    return TRUE;
}

void close_page(page* p) {
    NPSavedData* saved = nullptr;
    if (plugin.destroy) plugin.destroy(&p->npp, &saved);
    if (p->resize_pending) g_source_remove(p->resize_pending);
    if (p->toplevel) gtk_widget_destroy(p->toplevel);
    std::erase_if(pages, [p](const std::unique_ptr<page>& q) { return q.get() == p; });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    close_page(static_cast<page*>(data));
    if (pages.empty() && loop) g_main_loop_quit(loop);
    return TRUE;
}

void open_watch_index(GtkButton*, gpointer) {
    get_url(nullptr, watch_index_address, "_blank");
}

void open_window(page& p) {
    p.toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(p.toplevel), "Kelvara");
    gtk_window_set_default_size(GTK_WINDOW(p.toplevel), default_width, default_height);
    // Above the plug-in's area, the way to every playable file's watch page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* watch = gtk_button_new_with_label("Watch page: what is buffered, and play");
    gtk_widget_set_name(watch, "watch-index");
    g_signal_connect(watch, "clicked", G_CALLBACK(open_watch_index), nullptr);
    gtk_box_pack_start(GTK_BOX(box), watch, FALSE, FALSE, 0);
    p.socket = gtk_socket_new();
    gtk_box_pack_start(GTK_BOX(box), p.socket, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(p.toplevel), box);
    g_signal_connect(p.socket, "plug-added", G_CALLBACK(on_plug_added), &p);
    g_signal_connect(p.socket, "plug-removed", G_CALLBACK(keep_socket), nullptr);
    g_signal_connect(p.socket, "size-allocate", G_CALLBACK(on_socket_resized), &p);
    g_signal_connect(p.toplevel, "delete-event", G_CALLBACK(on_delete), &p);
    gtk_widget_show_all(p.toplevel);

    // The socket has its id only now, inside a realized toplevel.
    GdkDisplay* display = gtk_widget_get_display(p.socket);
    GdkVisual* visual = gtk_widget_get_visual(p.socket);
    p.ws_info = {.type = 1,
                 .display = gdk_x11_display_get_xdisplay(display),
                 .visual = gdk_x11_visual_get_xvisual(visual),
                 .colormap = 0,
                 .depth = static_cast<unsigned>(gdk_visual_get_depth(visual))};
    p.window = {.window = reinterpret_cast<void*>(gtk_socket_get_id(GTK_SOCKET(p.socket))),
                .x = 0,
                .y = 0,
                .width = default_width,
                .height = default_height,
                .clipRect = {0, 0, default_height, default_width},
                .ws_info = &p.ws_info,
                .type = NPWindowTypeWindow};
}

// The console form's window is the terminal: its file descriptor stands in the window field.
void open_terminal(page& p) {
    p.window = {.window = reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)),
                .x = 0,
                .y = 0,
                .width = 80,
                .height = 24,
                .clipRect = {0, 0, 24, 80},
                .ws_info = nullptr,
                .type = NPWindowTypeWindow};
}

// The source as a browser hands over a downloaded file: the plug-in asks for it as a file, gets
// the local path (or, for a magnet link or an info hash, the text itself) and then the end.
void deliver(page& p) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::string file = p.source;
    std::uint32_t length = 0;
    if (fs::is_regular_file(p.source, error)) {
        file = fs::absolute(p.source, error).lexically_normal().string();
        p.stream_url = "file://" + file;
        length = static_cast<std::uint32_t>(fs::file_size(file, error));
    } else {
        p.stream_url = p.source;
    }
    p.stream = {.pdata = nullptr,
                .ndata = &p,
                .url = p.stream_url.c_str(),
                .end = length,
                .lastmodified = 0,
                .notifyData = nullptr,
                .headers = nullptr};
    std::uint16_t mode = NP_NORMAL;
    if (!plugin.newstream || plugin.newstream(&p.npp, mime_type, &p.stream, 0, &mode) != 0) return;
    if (mode != NP_ASFILE && mode != NP_ASFILEONLY) {
        std::cerr << "kelvara: stream mode " << mode << " is not offered" << std::endl;
        if (plugin.destroystream) plugin.destroystream(&p.npp, &p.stream, NPRES_NETWORK_ERR);
        return;
    }
    if (plugin.asfile) plugin.asfile(&p.npp, &p.stream, file.c_str());
    if (plugin.destroystream) plugin.destroystream(&p.npp, &p.stream, NPRES_DONE);
}

gboolean quit_loop(gpointer) {
    if (loop) g_main_loop_quit(loop);
    return G_SOURCE_CONTINUE;
}

bool load_library() {
    const std::string path = plugin_path();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::cerr << "kelvara: " << dlerror() << std::endl;
        return false;
    }
    np_initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    np_shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    np_get_mime_description =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library, "NP_GetMIMEDescription"));
    if (!np_initialize || !np_shutdown || !np_get_mime_description) {
        std::cerr << "kelvara: " << path << " lacks the NPAPI entry points" << std::endl;
        return false;
    }
    const char* types = np_get_mime_description();
    if (!types || !std::string(types).starts_with(std::string(mime_type) + ":")) {
        std::cerr << "kelvara: " << path << " does not handle " << mime_type << std::endl;
        return false;
    }
    browser.size = sizeof browser;
    browser.version = 27;
    browser.geturl = get_url;
    browser.status = show_status;
    plugin.size = sizeof plugin;
    if (np_initialize(&browser, &plugin) != NPERR_NO_ERROR || !plugin.newp) {
        std::cerr << "kelvara: NP_Initialize failed" << std::endl;
        return false;
    }
    return true;
}

}  // namespace

std::string plugin_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "npkelvara.so";
    self[n] = '\0';
    return (std::filesystem::path(self).parent_path() / "npkelvara.so").string();
}

int run(const options& opts) {
    headless = opts.headless;
    std::signal(SIGPIPE, SIG_IGN);
    if (!headless && !gtk_init_check(nullptr, nullptr)) {
        std::cerr << "kelvara: no display; running headless" << std::endl;
        headless = true;
    }
    if (opts.player) setenv("KELVARA_PLAYER", opts.player->c_str(), 1);
    if (!load_library()) return 1;

    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
    // The element's attributes, as a page would give them: <embed upload-limit="...">.
    std::vector<std::string> names, values;
    if (opts.upload_limit) {
        names.emplace_back("upload-limit");
        values.push_back(std::to_string(*opts.upload_limit));
    }
    if (opts.select) {
        names.emplace_back("select");
        values.push_back(index_list_text(*opts.select));
    }
    std::vector<char*> argn, argv;
    for (std::size_t i = 0; i < names.size(); ++i) {
        argn.push_back(names[i].data());
        argv.push_back(values[i].data());
    }
    const auto argc = static_cast<std::int16_t>(names.size());
    // Every source is loaded before any window opens: one that cannot be loaded ends the run
    // with its reason on the standard error stream, and no window appears. A window given
    // after the load shows what the instance holds by then (tree, status, progress). The
    // terminal of the console form is there from the start, so it shows each status in turn.
    for (const std::string& source : opts.sources) {
        auto p = std::make_unique<page>();
        p->source = source;
        p->npp.ndata = p.get();
        if (plugin.newp(mime_type, &p->npp, NP_EMBED, argc, argc ? argn.data() : nullptr,
                        argc ? argv.data() : nullptr, nullptr) != 0) {
            std::cerr << "kelvara: NPP_New failed for " << source << std::endl;
            load_failed = true;
            break;
        }
        page& added = *pages.emplace_back(std::move(p));
        if (headless) {
            open_terminal(added);
            set_window(added);
        }
        deliver(added);
        if (load_failed) break;
    }
    if (!load_failed) {
        std::cerr << "kelvara: watch page of every video: " << watch_index_address << std::endl;
        if (!headless) {
            for (const std::unique_ptr<page>& p : pages) {
                open_window(*p);
                set_window(*p);
            }
        }
        if (!pages.empty()) g_main_loop_run(loop);
    }

    while (!pages.empty())
        close_page(pages.back().get());
    np_shutdown();
    g_main_loop_unref(loop);
    loop = nullptr;
    std::cout.flush();
    return load_failed ? 1 : 0;
}

}  // namespace kelvara::host
