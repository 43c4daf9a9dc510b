#include "plugin/window.h"

#include <glib.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <tuple>
#include <utility>

#include "common/digest.h"
#include "engine/pump.h"
#include "engine/url_fetch.h"
#include "engine/web_url.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "httpd/status.h"
#include "httpd/subtitles.h"
#include "peer/peer.h"
#include "plugin/engine_steps.h"
#include "plugin/status.h"
#include "torrent/check.h"
#include "torrent/selection.h"
#include "torrent/storage.h"
#include "torrent/verify.h"
#include "tracker/dht/dht.h"

namespace kelvara {

namespace {

// Every item's marks from the torrent's pieces and choice (below).
void refresh_tree_marks(plugin_instance& instance, torrent& t);

std::size_t add_item(plugin_instance& instance, std::size_t parent, const std::string& name,
                     std::uint32_t file_index, bool folder, bool expanded) {
    file_tree& tree = instance.tree;
    std::size_t id = tree.items.size();
    tree_item item;
    item.parent = parent;
    item.name = name;
    item.text = display_text(name);
    item.folder = folder;
    item.file_index = file_index;
    item.expanded = expanded;
    if (item.parent == tree_item::none) {
        tree.top_level.push_back(id);
    } else {
        tree.items[item.parent].children.push_back(id);
    }
    tree.items.push_back(std::move(item));
    if (instance.widgets) instance.widgets->add_item(id, tree.items[id]);
    return id;
}

// The root item (the torrent's name, expanded), then for each file k, in order, its folders
// and the file itself under the previous one. A folder gets one item, made for the first file
// inside it and found again by the files after it; the last element of a "path" is always a
// file item of its own, even beside a folder or another file of the same name.
void fill_tree(plugin_instance& instance, torrent& t) {
    const metainfo& info = info_of(t);
    const std::string& name = info.name;
    const bool multi = info.multi_file;
    std::size_t root = add_item(instance, tree_item::none, name, 0, multi, true);
    if (instance.widgets) instance.widgets->set_title(instance.tree.items[root].text);
    // The start-up check runs in the pump's passes from now on; nothing is made or hashed here.
    start_check(t);
    if (!multi) {
        refresh_tree_marks(instance, t);
        return;
    }
    // Folder items by parent and name.
    std::map<std::pair<std::size_t, std::string>, std::size_t> folders;
    const std::vector<metainfo_file>& files = info.files;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const auto index = static_cast<std::uint32_t>(k);
        const std::vector<std::string>& elements = files[k].path;
        if (elements.empty()) {
            instance.tree.files_without_items.push_back(index);
            continue;
        }
        std::size_t parent = root;
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const std::string& element = elements[e];
            if (e + 1 == elements.size()) {
                add_item(instance, parent, element, index, false, false);
                break;
            }
            auto [at, added] = folders.try_emplace({parent, element}, 0);
            if (added) at->second = add_item(instance, parent, element, index, true, false);
            parent = at->second;
        }
    }
    // Kept for the torrent's life: no room beyond its items.
    instance.tree.items.shrink_to_fit();
    refresh_tree_marks(instance, t);
    // The decoded metainfo was a tree of small blocks, one or more per file, all freed by now:
    // the pages they leave free go back to the system rather than stay with the process.
    ::malloc_trim(0);
}

// NPN_Status, where the browser offers it; whether it does.
bool tell_browser(plugin_instance& instance, const std::string& text) {
    constexpr std::size_t status_end = offsetof(NPNetscapeFuncs, status) + sizeof(void*);
    if (!browser_funcs || browser_funcs->size < status_end || !browser_funcs->status) return false;
    browser_funcs->status(instance.npp, text.c_str());
    return true;
}

// A failure the browser is told of: the status text says it too, except on a terminal, where
// the browser writes it already (each error once).
void tell_failure(plugin_instance& instance, const std::string& text) {
    const bool told = tell_browser(instance, text);
    instance.status = text;
    if (instance.widgets && !(told && instance.widgets->on_terminal()))
        instance.widgets->set_status_text(text);
}

void fail_load(plugin_instance& instance, const std::string& error) {
    instance.torrent = nullptr;
    // Nothing is going on any more: the bar stops moving and stays empty.
    instance.progress = {.marquee = false, .range = 100, .position = 0};
    if (instance.widgets) {
        instance.widgets->set_marquee(false);
        instance.widgets->set_progress(0, 100);
    }
    // The browser shows it in its status bar; the host also learns that this source failed.
    tell_failure(instance, error);
}

// What refresh_marks finds below an item: whether all its files are ready, and whether some
// are wanted and some dropped.
struct marks {
    bool ready = true;
    bool some_wanted = false;
    bool some_dropped = false;

    void add(const marks& other) {
        ready = ready && other.ready;
        some_wanted = some_wanted || other.some_wanted;
        some_dropped = some_dropped || other.some_dropped;
    }
    void add_file(torrent& t, std::uint32_t file) {
        ready = ready && file_ready(t, file);
        (file_wanted(t, file) ? some_wanted : some_dropped) = true;
    }
};

// Marks the item and everything below it, depth first: whether it is ready, and its choice.
// A folder asks each of its files once, through its children, whose marks it sets on the way.
marks refresh_marks(plugin_instance& instance, torrent& t, std::size_t id) {
    marks found;
    if (!instance.tree.items[id].folder) {
        found.add_file(t, instance.tree.items[id].file_index);
    } else {
        // Item ids, not references: the children are items of the same vector.
        for (std::size_t i = 0; i < instance.tree.items[id].children.size(); ++i)
            found.add(refresh_marks(instance, t, instance.tree.items[id].children[i]));
        if (instance.tree.items[id].parent == tree_item::none)
            for (std::uint32_t k : instance.tree.files_without_items)
                found.add_file(t, k);
    }
    tree_item& item = instance.tree.items[id];
    if (item.cut == found.ready) {
        item.cut = !found.ready;
        if (instance.widgets) instance.widgets->set_item_cut(id, item.cut);
    }
    // A folder without files counts as wanted: nothing of it is left out.
    const item_choice choice = !found.some_dropped ? item_choice::wanted
                               : found.some_wanted ? item_choice::mixed
                                                   : item_choice::dropped;
    if (item.choice != choice) {
        item.choice = choice;
        if (instance.widgets) instance.widgets->set_item_choice(id, choice);
    }
    return found;
}

void refresh_tree_marks(plugin_instance& instance, torrent& t) {
    for (std::size_t id : instance.tree.top_level)
        refresh_marks(instance, t, id);
}

// The file indexes of `files` past the last file of the torrent: named on the error stream
// (a magnet link's choice, made before its metadata came, leaves them out).
void report_missing_files(plugin_instance& instance, torrent& t) {
    if (!instance.selection) return;
    const std::size_t count = info_of(t).files.size();
    for (std::uint32_t k : *instance.selection)
        if (k >= count)
            std::cerr << "select: no file " << k << " in " << info_of(t).name << ": it has "
                      << count << (count == 1 ? " file" : " files") << "; left out" << std::endl;
}

}  // namespace

control_layout layout_for(int w, int h) {
    return {.tree = {1, 1, w - 2, h - 54},
            .status = {1, h - 53, w - 2, 20},
            .progress = {1, h - 32, w - 2, 30}};
}

std::string display_text(const std::string& name) {
    gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

void set_status(plugin_instance& instance, const std::string& text) {
    instance.status = text;
    if (instance.widgets) instance.widgets->set_status_text(text);
}

void set_window(plugin_instance& instance, const NPWindow& window) {
    if (window.window != instance.window.window) {
        instance.window = window;
        // Controls of an earlier window leave with it; none of them may call back any more.
        instance.widgets.reset();
        if (!window.window) return;
        instance.widgets = make_controls(instance, window.window);
        controls& c = *instance.widgets;
        c.set_status_text(instance.status);
        c.set_marquee(instance.progress.marquee);
        if (!instance.progress.marquee)
            c.set_progress(instance.progress.position, instance.progress.range);
        for (std::size_t id = 0; id < instance.tree.items.size(); ++id)
            c.add_item(id, instance.tree.items[id]);
        if (!instance.tree.items.empty()) c.set_title(instance.tree.items.front().text);
    }
    if (!window.window || !instance.widgets) return;
    instance.widgets->move(
        layout_for(static_cast<int>(window.width), static_cast<int>(window.height)));
    instance.widgets->flush();
}

namespace {

// A torrent loaded for the instance: its tree, and the engine running for it. A storage root
// that cannot hold anything is told to the browser at once (the host ends then, with exit
// status 1); the engine runs all the same, and the status line says it.
// `opened`: the torrent is new, not one loaded before (by another instance).
void show_loaded(plugin_instance& instance, torrent& t, bool opened) {
    // The element's choice of files comes before anything is fetched. An index past the last
    // file fails the load; a torrent opened by it then stays open and fetches nothing. The
    // file count is known once the metadata is decoded.
    if (!t.metadata.empty()) info_of(t);
    if (std::string reason; instance.selection && !choose_files(t, *instance.selection, reason)) {
        if (opened) choose_files(t, {}, reason);
        fail_load(instance, "Failed to select files: " + reason);
        return;
    }
    instance.torrent = &t;
    if (const std::string words = storage_root_refusal(); !words.empty()) {
        if (t.storage_refusal.empty()) t.storage_refusal = words;
        tell_failure(instance, "storage: " + words);
    }
    instance.progress.marquee = false;
    if (instance.widgets) instance.widgets->set_marquee(false);
    // A magnet link or a bare info hash has no metadata yet: the tree waits for it.
    if (!t.metadata.empty()) fill_tree(instance, t);
    if (instance.widgets) instance.widgets->flush();
    install_engine_steps(refresh_all_instances);
    start_pump();
}

// A source that is a URL: the engine fetches the .torrent file, which then loads as a file
// would. The instance shows "Fetching URL" meanwhile; a failure names the URL and the reason.
void fetch_source(plugin_instance& instance) {
    const std::string url = instance.file_name;
    set_status(instance, "Fetching " + url);
    install_engine_steps(refresh_all_instances);
    plugin_instance* waiting = &instance;
    fetch_url(url, [waiting, url](bool ok, std::string answer) {
        // The instance may have been closed meanwhile.
        if (std::find(instances.begin(), instances.end(), waiting) == instances.end()) return;
        plugin_instance& i = *waiting;
        if (i.torrent || i.file_name != url) return;
        if (!ok) {
            fail_load(i, "Failed to open " + url + ": " + answer);
        } else {
            try {
                const std::size_t known = torrents.size();
                torrent& t = open_torrent_bytes(std::move(answer));
                show_loaded(i, t, torrents.size() > known);
            } catch (const std::exception& e) {
                fail_load(i, e.what());
            }
        }
        if (i.widgets) i.widgets->flush();
    });
    start_pump();
}

}  // namespace

void load_torrent(plugin_instance& instance) {
    set_status(instance, connecting_text);
    try {
        if (is_web_url(instance.file_name))
            fetch_source(instance);
        else {
            const std::size_t known = torrents.size();
            torrent& t = open_torrent(instance.file_name);
            show_loaded(instance, t, torrents.size() > known);
        }
    } catch (const std::exception& e) {
        fail_load(instance, e.what());
    } catch (...) {
        fail_load(instance, "Failed to load " + instance.file_name);
    }
    if (instance.widgets) instance.widgets->flush();
}

void refresh_status(plugin_instance& instance) {
    if (!instance.torrent) return;
    torrent& t = *instance.torrent;
    // The metadata of a magnet link has arrived since the load.
    if (instance.tree.items.empty() && piece_count(t) != 0) {
        fill_tree(instance, t);
        report_missing_files(instance, t);
    }
    start_player(instance);

    auto connections = static_cast<std::uint64_t>(std::count_if(
        all_peers.begin(), all_peers.end(), [&t](const peer* p) { return p->torrent == &t; }));
    std::uint32_t pieces = piece_count(t);
    std::uint64_t up = 0, down = 0;
    if (pieces != 0) std::tie(up, down) = torrent_rates(t);
    set_status(instance, with_dht_status(status_line(t, connections, down, up), dht_status()));
    if (pieces != 0) {
        auto present = t.pieces.present_count();
        instance.progress.range = pieces;
        instance.progress.position = present;
        if (instance.widgets) instance.widgets->set_progress(present, pieces);
    }
    refresh_tree_marks(instance, t);
    if (instance.widgets) instance.widgets->flush();
}

void toggle_item(plugin_instance& instance, std::size_t item) {
    if (item >= instance.tree.items.size() || !instance.torrent) return;
    torrent& t = *instance.torrent;
    // A folder with some files left out takes them all, as an unchecked one does.
    const bool wanted = instance.tree.items[item].choice != item_choice::wanted;
    std::vector<std::size_t> pending{item};
    while (!pending.empty()) {
        const tree_item& it = instance.tree.items[pending.back()];
        pending.pop_back();
        if (!it.folder) set_file_wanted(t, it.file_index, wanted);
        pending.insert(pending.end(), it.children.begin(), it.children.end());
        if (it.folder && it.parent == tree_item::none)
            for (std::uint32_t k : instance.tree.files_without_items)
                set_file_wanted(t, k, wanted);
    }
    refresh_tree_marks(instance, t);
    if (instance.widgets) instance.widgets->flush();
}

void refresh_all_instances() {
    // A refresh may not end the step for the instances after it.
    std::vector<plugin_instance*> live = instances;
    for (plugin_instance* instance : live) {
        if (std::find(instances.begin(), instances.end(), instance) == instances.end()) continue;
        try {
            refresh_status(*instance);
        } catch (const std::exception& e) {
            std::cerr << "refresh_status: " << e.what() << std::endl;
        }
    }
}

std::string item_path(const file_tree& tree, std::size_t item) {
    std::string path;
    for (std::size_t id = item; id != tree_item::none; id = tree.items[id].parent)
        path = "/" + tree.items[id].name + path;
    return temp_dir() + path.substr(1);
}

std::string item_address(const plugin_instance& instance, std::size_t item) {
    std::string path;
    for (std::size_t id = item; id != tree_item::none; id = instance.tree.items[id].parent)
        path = "/" + instance.tree.items[id].name + path;
    return "http://localhost:" + std::to_string(http_port) + "/" +
           hex_encode(instance.torrent->info_hash) + "/files" + path;
}

namespace {

bool player_mode() {
    const char* player = std::getenv("KELVARA_PLAYER");
    return player && *player;
}

// The file an item stands for when it plays in a media element; none for folders and files of
// other types.
std::optional<file_entry> playable_file(plugin_instance& instance, std::size_t item) {
    const tree_item& it = instance.tree.items[item];
    if (it.folder || piece_count(*instance.torrent) == 0) return std::nullopt;
    std::vector<file_entry> files = file_entries(*instance.torrent);
    if (it.file_index >= files.size() || !playable(files[it.file_index])) return std::nullopt;
    return files[it.file_index];
}

// Hands a video or audio file to the player: each of its own subtitles first (target
// player_subtitle_target, at most max_player_subtitles), then its address (player_target).
void send_to_player(plugin_instance& instance, const file_entry& f) {
    std::size_t sent = 0;
    for (const subtitle& s : own_subtitles(*instance.torrent, f)) {
        if (sent++ == max_player_subtitles) break;
        const std::string url = file_url(*instance.torrent, s.file);
        browser_funcs->geturl(instance.npp, url.c_str(), player_subtitle_target);
    }
    const std::string url = file_url(*instance.torrent, f);
    browser_funcs->geturl(instance.npp, url.c_str(), player_target);
}

}  // namespace

void open_item(plugin_instance& instance, std::optional<std::size_t> item) {
    if (!item || *item >= instance.tree.items.size() || !instance.torrent) return;
    if (!browser_funcs || !browser_funcs->geturl) return;
    bool ctrl = instance.widgets && instance.widgets->ctrl_held();
    const char* target = ctrl ? "_blank" : "_self";
    std::string url = item_address(instance, *item);
    // A video or audio file goes to the user's player, or to its watch page, when asked so.
    const char* open = std::getenv("KELVARA_OPEN");
    if (auto f = playable_file(instance, *item)) {
        if (player_mode()) return send_to_player(instance, *f);
        if (open && std::string_view(open) == "watch") {
            url = "http://localhost:" + std::to_string(http_port) + "/" +
                  hex_encode(instance.torrent->info_hash) + "/watch/" + url_encode(f->path);
        }
    }
    browser_funcs->geturl(instance.npp, url.c_str(), target);
}

void start_player(plugin_instance& instance) {
    if (instance.player_started || !player_mode() || !instance.torrent) return;
    if (piece_count(*instance.torrent) == 0) return;  // not before the metadata
    if (!browser_funcs || !browser_funcs->geturl) return;
    instance.player_started = true;
    for (const file_entry& f : file_entries(*instance.torrent)) {
        if (!playable(f) || !file_wanted(*instance.torrent, f.index)) continue;
        return send_to_player(instance, f);
    }
}

}  // namespace kelvara
