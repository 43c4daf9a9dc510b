// The plug-in's side of NPAPI: one `plugin_instance` per embedding page element, the registry
// of live instances, the browser's function table and the instance handlers the library hands
// to the browser (plugin/entry.cpp exports them).
//
// The handlers only store what the browser gives and hand over to the window (plugin/window.h)
// for the controls, the torrent load and the status. No error leaves a handler: the browser's
// (or host's) main loop never sees an exception from the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/controls.h"
#include "plugin/npapi.h"
#include "torrent/torrent.h"

namespace kelvara {

// The file tree as its control shows it: one item per file and one per folder, the folder
// holding everything below it, children in the order of their first file in info["files"].
// Items are never removed and their texts never change; only `cut` and `choice` do. Item ids are
// positions in `items`, so parents precede children.
struct tree_item {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t parent = none;
    // The name component from the metainfo, as bytes; the address of the item is built from it.
    std::string name;
    // `name` made valid UTF-8 for display: an invalid sequence becomes U+FFFD.
    std::string text;
    std::vector<std::size_t> children;
    // A file's position in info["files"] (0 for a single file); for a folder, that of its
    // first file, so 0 for the root.
    std::uint32_t file_index = 0;
    // A folder (the root of a multi-file torrent among them): shown with a folder icon, and
    // ready when every file below it is.
    bool folder = false;
    // Whether the file is fetched (torrent/selection.h); for a folder, whether all, none or
    // some of the files below it are. Follows the torrent's choice, as `cut` follows its pieces.
    item_choice choice = item_choice::wanted;
    bool expanded = false;
    // Drawn dimmed: the item is not ready. A file is ready when its first and last pieces are
    // present, a folder when all its files are.
    bool cut = true;
};

struct file_tree {
    std::vector<tree_item> items;
    std::vector<std::size_t> top_level;
    // Files that have no item: entries without a "path" list, which belong to the root.
    std::vector<std::uint32_t> files_without_items;
};

// What the progress bar shows: moving without a value (marquee) until the torrent is loaded,
// then `position` out of `range`.
struct progress_state {
    bool marquee = true;
    std::uint32_t range = 100;
    std::uint32_t position = 0;
};

inline constexpr const char* initializing_text = "Initializing...";
inline constexpr const char* downloading_text = "Downloading torrent...";
inline constexpr const char* connecting_text = "Connecting...";

struct plugin_instance {
    // The browser's instance handle, given in NPP_New.
    NPP npp = nullptr;
    // What the three controls show: the file tree, the status text and the progress bar.
    file_tree tree;
    std::string status = initializing_text;
    progress_state progress;
    // The last NPWindow received with a new window handle.
    NPWindow window{};
    // The local path of the .torrent file as the browser gave it in NPP_StreamAsFile.
    std::string file_name;
    // Once loaded; torrents live for the whole process and are not owned here.
    kelvara::torrent* torrent = nullptr;
    // The platform's controls on the browser's window; null until the window has a handle.
    // Destroying them detaches every platform callback from this record.
    std::unique_ptr<controls> widgets;
    // The first playable file has been handed to the player (KELVARA_PLAYER).
    bool player_started = false;
    // The files to fetch as the element's "select" attribute names them; none: no choice.
    std::optional<std::vector<std::uint32_t>> selection;
};

// The target of NPN_GetURL under which the host runs the player (KELVARA_PLAYER) on the
// address instead of opening it in the browser.
inline constexpr const char* player_target = "kelvara-player";
// The target under which the plug-in names a subtitle of the next file it hands to the
// player: the host passes them on to a player that takes subtitle files by address.
inline constexpr const char* player_subtitle_target = "kelvara-player-subtitle";
// Subtitles handed over for one file at most.
inline constexpr std::size_t max_player_subtitles = 16;

// Every live instance, in order of creation. The pump's per-second step refreshes each.
extern std::vector<plugin_instance*> instances;

// The browser's function table from NP_Initialize; null before.
extern NPNetscapeFuncs* browser_funcs;

// The full path of the library's own file, refreshed when the library is loaded and unloaded;
// empty in a program that links the plug-in's code directly. A plain array, so that it is
// usable before any constructor of the library has run.
inline constexpr std::size_t module_path_capacity = 4096;
extern char module_path[module_path_capacity];

// The attribute of the embedding element that sets the upload limit (peer/upload_limit.h), in
// bytes per second as common/rate.h reads them; 0 is no limit.
inline constexpr const char* upload_limit_attribute = "upload-limit";

// The attribute of the embedding element that chooses the files to fetch: their indexes in
// the torrent's file list as common/index_list.h reads them ("4,5"). The other files are not
// fetched; the window's check boxes change the choice later.
inline constexpr const char* select_attribute = "select";

// The handler table with its results (NPP_GetValue and NPP_SetValue answer nothing: 1).
NPError npp_new(NPMIMEType type, NPP npp, std::uint16_t mode, std::int16_t argc, char* argn[],
                char* argv[], NPSavedData* saved);
NPError npp_destroy(NPP npp, NPSavedData** save);
NPError npp_set_window(NPP npp, NPWindow* window);
NPError npp_new_stream(NPP npp, NPMIMEType type, NPStream* stream, NPBool seekable,
                       std::uint16_t* stype);
NPError npp_destroy_stream(NPP npp, NPStream* stream, NPReason reason);
void npp_stream_as_file(NPP npp, NPStream* stream, const char* fname);
std::int32_t npp_write_ready(NPP npp, NPStream* stream);
std::int32_t npp_write(NPP npp, NPStream* stream, std::int32_t offset, std::int32_t len,
                       void* buffer);
void npp_print(NPP npp, NPPrint* platform_print);
std::int16_t npp_handle_event(NPP npp, void* event);
void npp_url_notify(NPP npp, const char* url, NPReason reason, void* notify_data);
NPError npp_get_value(NPP npp, NPPVariable variable, void* value);
NPError npp_set_value(NPP npp, NPNVariable variable, void* value);

// NP_GetEntryPoints: a table whose size field is below 60 (the table up to `setvalue` as
// browsers laid it out with 32-bit pointers) is refused with NPERR_INVALID_FUNCTABLE_ERROR and
// left untouched; otherwise every handler slot is filled, and the size, version and `javaClass`
// are left as the browser set them.
NPError fill_entry_points(NPPluginFuncs* funcs);

// DllRegisterServer: the per-user plug-in folder ~/.mozilla/plugins/ is created if needed and
// gets a symbolic link to `module_path` under the library's file name, replacing an older one.
// A folder that cannot be made is reported as "RegCreateKey() failed" in a message box.
void register_plugin();

}  // namespace kelvara
