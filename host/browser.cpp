#include "host/browser.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <limits.h>
#include <sys/wait.h>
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
#include "host/instance_socket.h"
#include "host/log_file.h"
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
    // Where the window says what went wrong (an address that could not be opened).
    GtkWidget* notice = nullptr;
    GtkWidget* notice_text = nullptr;
    guint resize_pending = 0;
    // Handed over by a second instance while this one runs: a failed load closes this page
    // alone, and the reason goes back to the one that handed it over.
    bool handed = false;
    bool delivering = false;
    std::string failure;
    guint close_pending = 0;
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

void show_notice(page* p, const std::string& text);

// A command that opens an address, running: when it cannot be started, or the shell cannot run
// it (126, 127: not found), the page's window says so with the command; so it does when
// xdg-open fails (any status but 0). A player or browser of the user's own that ends with
// another status may have played for hours: that is not told.
struct opener_run {
    page* from = nullptr;
    std::string command;
    std::string url;
    bool every_failure = false;
};

bool page_alive(const page* p) {
    return std::any_of(pages.begin(), pages.end(),
                       [p](const std::unique_ptr<page>& q) { return q.get() == p; });
}

void report_open_failure(page* from, const std::string& command, const std::string& url,
                         const std::string& why) {
    const std::string text = "cannot open " + url + ": " + command + " " + why;
    say(text);
    show_notice(page_alive(from) ? from : nullptr, text);
}

void on_opener_ended(GPid pid, gint wait_status, gpointer data) {
    std::unique_ptr<opener_run> run(static_cast<opener_run*>(data));
    g_spawn_close_pid(pid);
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return;
    const bool unrun = WIFEXITED(wait_status) &&
                       (WEXITSTATUS(wait_status) == 126 || WEXITSTATUS(wait_status) == 127);
    if (!run->every_failure && !unrun) return;
    std::string why;
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127) {
        why = "was not found (exit status 127)";
    } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 126) {
        why = "cannot be run (exit status 126)";
    } else if (WIFEXITED(wait_status)) {
        why = "failed (exit status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
    } else {
        why = "was ended by signal " + std::to_string(WTERMSIG(wait_status));
    }
    report_open_failure(run->from, run->command, run->url, why);
}

// Runs `args` for the address `url` with KELVARA_URL_TARGET set, and watches how it ends.
NPError open_with(page* from, std::vector<std::string>& args, const std::string& where,
                  const char* url) {
    // What the user set (the shell command), or the program itself.
    std::string command = args.size() > 2 && args[0] == "/bin/sh" ? args[2] : args[0];
    for (const char* tail : {" \"$1\"", " \"$@\""})
        if (command.ends_with(tail)) command.resize(command.size() - 5);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** env = g_environ_setenv(g_get_environ(), "KELVARA_URL_TARGET", where.c_str(), TRUE);
    GError* error = nullptr;
    GPid pid = 0;
    bool started = g_spawn_async(nullptr, argv.data(), env,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                 nullptr, nullptr, &pid, &error);
    g_strfreev(env);
    if (!started) {
        report_open_failure(from, command, url,
                            std::string("cannot be started: ") + error->message);
        g_error_free(error);
        return NPERR_GENERIC_ERROR;
    }
    g_child_watch_add(pid, on_opener_ended,
                      new opener_run{from, command, url, args[0] == "xdg-open"});
    return NPERR_NO_ERROR;
}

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
NPError get_url(NPP npp, const char* url, const char* target) {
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
    return open_with(static_cast<page*>(npp ? npp->ndata : nullptr), args, where, url);
}

void close_page(page* p);

gboolean close_failed_page(gpointer data) {
    auto* p = static_cast<page*>(data);
    p->close_pending = 0;
    close_page(p);
    if (pages.empty() && loop) g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

// NPN_Status: the plug-in reports a load that failed, with the error's text and its reason
// (its window's status text shows it too; its console form leaves the terminal's line to this
// one). A source fetched by URL fails later, while the loop runs: the run ends then, unless a
// second instance handed it over.
void show_status(NPP npp, const char* message) {
    auto* p = static_cast<page*>(npp->ndata);
    if (p->handed) {
        // While it is delivered, the reason goes back to the second instance; later (a URL
        // fetched) it is told here, and the page closes once the plug-in's call has returned.
        if (p->delivering) {
            if (p->failure.empty()) p->failure = message;
            return;
        }
        say(p->source + ": " + message);
        if (!p->close_pending) p->close_pending = g_idle_add(close_failed_page, p);
        return;
    }
    load_failed = true;
    say(p->source + ": " + message);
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
    if (p->close_pending) g_source_remove(p->close_pending);
    if (p->toplevel) gtk_widget_destroy(p->toplevel);
    std::erase_if(pages, [p](const std::unique_ptr<page>& q) { return q.get() == p; });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    close_page(static_cast<page*>(data));
    if (pages.empty() && loop) g_main_loop_quit(loop);
    return TRUE;
}

void open_watch_index(GtkButton*, gpointer data) {
    get_url(&static_cast<page*>(data)->npp, watch_index_address, "_blank");
}

// The notice above the tree: hidden until an address could not be opened.
void add_notice(page& p, GtkWidget* box) {
    p.notice = gtk_info_bar_new();
    gtk_widget_set_name(p.notice, "open-failure");
    gtk_info_bar_set_message_type(GTK_INFO_BAR(p.notice), GTK_MESSAGE_ERROR);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(p.notice), TRUE);
    p.notice_text = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(p.notice_text), TRUE);
    gtk_label_set_xalign(GTK_LABEL(p.notice_text), 0);
    gtk_label_set_selectable(GTK_LABEL(p.notice_text), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(p.notice))),
                      p.notice_text);
    g_signal_connect(p.notice, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    gtk_widget_set_no_show_all(p.notice, TRUE);
    gtk_box_pack_start(GTK_BOX(box), p.notice, FALSE, FALSE, 0);
}

void show_notice(page* p, const std::string& text) {
    if (!p && !pages.empty()) p = pages.front().get();
    if (!p || !p->notice) return;
    gtk_label_set_text(GTK_LABEL(p->notice_text), text.c_str());
    gtk_widget_show(p->notice_text);
    gtk_widget_show(p->notice);
}

void open_window(page& p) {
    p.toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(p.toplevel), "Kelvara");
    gtk_window_set_default_size(GTK_WINDOW(p.toplevel), default_width, default_height);
    // Above the plug-in's area, the way to every playable file's watch page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* watch = gtk_button_new_with_label("Watch page: what is buffered, and play");
    gtk_widget_set_name(watch, "watch-index");
    g_signal_connect(watch, "clicked", G_CALLBACK(open_watch_index), &p);
    gtk_box_pack_start(GTK_BOX(box), watch, FALSE, FALSE, 0);
    add_notice(p, box);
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
    p.window = {.window = reinterpret_cast<void*>(static_cast<intptr_t>(terminal_fd())),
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
        say("stream mode " + std::to_string(mode) + " is not offered");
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
        say(dlerror());
        return false;
    }
    np_initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(library, "NP_Initialize"));
    np_shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(library, "NP_Shutdown"));
    np_get_mime_description =
        reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(library, "NP_GetMIMEDescription"));
    if (!np_initialize || !np_shutdown || !np_get_mime_description) {
        say(path + " lacks the NPAPI entry points");
        return false;
    }
    const char* types = np_get_mime_description();
    if (!types || !std::string(types).starts_with(std::string(mime_type) + ":")) {
        say(path + " does not handle " + mime_type);
        return false;
    }
    browser.size = sizeof browser;
    browser.version = 27;
    browser.geturl = get_url;
    browser.status = show_status;
    plugin.size = sizeof plugin;
    if (np_initialize(&browser, &plugin) != NPERR_NO_ERROR || !plugin.newp) {
        say("NP_Initialize failed");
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

namespace {

// A page for `source`: the instance made (with the element's attributes, as a page would give
// them: <embed upload-limit="..." select="4,5">), the terminal given to it in headless mode, the
// source delivered. Null when the plug-in refused the instance.
page* add_page(const std::string& source, std::optional<std::uint64_t> upload_limit,
               const std::optional<std::vector<std::uint32_t>>& select, bool handed) {
    auto p = std::make_unique<page>();
    p->source = source;
    p->handed = handed;
    p->npp.ndata = p.get();
    std::vector<std::string> names, values;
    if (upload_limit) {
        names.emplace_back("upload-limit");
        values.push_back(std::to_string(*upload_limit));
    }
    if (select) {
        names.emplace_back("select");
        values.push_back(index_list_text(*select));
    }
    std::vector<char*> argn, argv;
    for (std::size_t i = 0; i < names.size(); ++i) {
        argn.push_back(names[i].data());
        argv.push_back(values[i].data());
    }
    const auto argc = static_cast<std::int16_t>(names.size());
    if (plugin.newp(mime_type, &p->npp, NP_EMBED, argc, argc ? argn.data() : nullptr,
                    argc ? argv.data() : nullptr, nullptr) != 0) {
        say("NPP_New failed for " + source);
        return nullptr;
    }
    page& added = *pages.emplace_back(std::move(p));
    if (headless) {
        open_terminal(added);
        set_window(added);
    }
    added.delivering = true;
    deliver(added);
    added.delivering = false;
    return &added;
}

// A second instance's sources, opened as this one's own: a window each in window mode, the
// terminal's lines in headless mode.
std::vector<std::string> open_handed_sources(const hand_over& request) {
    std::vector<std::string> results;
    for (const std::string& source : request.sources) {
        page* p = add_page(source, request.upload_limit, request.select, true);
        if (!p) {
            results.push_back("NPP_New failed");
            continue;
        }
        if (!p->failure.empty()) {
            results.push_back(p->failure);
            say(source + " (handed over): " + p->failure);
            close_page(p);
            continue;
        }
        say(source + ": handed over by a second instance");
        if (!headless) {
            open_window(*p);
            set_window(*p);
            gtk_window_present(GTK_WINDOW(p->toplevel));
        }
        results.push_back("");
    }
    return results;
}

// The engine's log: a file in window mode (the one named, or the default one), the standard
// output in headless mode unless a file is named; "-" keeps it on the standard output.
void place_log(const std::optional<std::string>& chosen) {
    std::string path;
    bool rotate = false;
    if (chosen) {
        if (*chosen == "-") return;
        path = *chosen;
    } else if (!headless) {
        path = default_log_path();
        rotate = true;
        if (path.empty()) {
            say("no HOME nor XDG_STATE_HOME for the log: it stays on the standard output");
            return;
        }
    } else {
        return;
    }
    if (const std::string why = send_log_to(path, rotate); !why.empty())
        say("cannot write the log to " + path + ": " + why + "; it stays on the standard output");
}

}  // namespace

int run(const options& opts) {
    headless = opts.headless;
    std::signal(SIGPIPE, SIG_IGN);
    if (!headless && !gtk_init_check(nullptr, nullptr)) {
        say("no display; running headless");
        headless = true;
    }
    place_log(opts.log);
    if (opts.player) setenv("KELVARA_PLAYER", opts.player->c_str(), 1);
    if (!load_library()) return 1;

    loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
    // Every source is loaded before any window opens: one that cannot be loaded ends the run
    // with its reason on the standard error stream, and no window appears. A window given
    // after the load shows what the instance holds by then (tree, status, progress). The
    // terminal of the console form is there from the start, so it shows each status in turn.
    for (const std::string& source : opts.sources) {
        if (!add_page(source, opts.upload_limit, opts.select, false)) load_failed = true;
        if (load_failed) break;
    }
    if (!load_failed) {
        say(std::string("watch page of every video: ") + watch_index_address);
        if (!headless) {
            for (const std::unique_ptr<page>& p : pages) {
                open_window(*p);
                set_window(*p);
            }
        }
        serve_instance_socket(open_handed_sources);
        watch_log_size();
        if (!pages.empty()) g_main_loop_run(loop);
    }
    close_instance_socket();

    while (!pages.empty())
        close_page(pages.back().get());
    np_shutdown();
    g_main_loop_unref(loop);
    loop = nullptr;
    std::cout.flush();
    return load_failed ? 1 : 0;
}

}  // namespace kelvara::host
