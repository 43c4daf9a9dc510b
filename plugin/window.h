// The plug-in window: three child controls (file tree, status text, progress bar) laid out in
// the browser's window, the torrent load once the browser has saved the .torrent file, and the
// once-a-second refresh of the status line, the progress bar and the tree's availability marks.
// A double-click on a tree item (Return too) opens that file's address in the browser.
//
// Status text over an instance's life: "Initializing..." → "Downloading torrent..." (the file
// is saved) → "Connecting..." (the load starts) → the status line from the next per-second
// step on. A load that fails shows the error's own text instead, its reason after ": "
// ("Failed to open " + path + ": No such file or directory", "Unexpected character: not a
// torrent file (...)", "Unusable metainfo: missing key ...") and reports it to the browser
// through NPN_Status; the engine is not started by that load and nothing is thrown out of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "plugin/controls.h"
#include "plugin/instance.h"

namespace kelvara {

// The controls inside a window of width w and height h: tree at (1, 1, w - 2, h - 54), status
// text at (1, h - 53, w - 2, 20), progress bar at (1, h - 32, w - 2, 30).
control_layout layout_for(int width, int height);

// NPP_SetWindow's work. A new window handle is stored with its whole record and gets the
// controls (showing what the instance already holds); a present handle, new or not, lays them
// out with the record's size. An absent handle stops before the layout.
void set_window(plugin_instance& instance, const NPWindow& window);

// NPP_DestroyStream's work after a normal end: opens `file_name`, fills the tree (root
// expanded, then one item per folder and per file, in the order of info["files"]), runs the
// start-up check and starts the engine. The instance's selection is chosen first; one that
// names a file past the last fails the load ("Failed to select files: " + reason). A magnet
// link's selection waits for the metadata, which leaves such indexes out and names them on
// the error stream. A torrent without its metadata yet (a magnet link) gets its
// tree when the metadata arrives, from the status refresh.
void load_torrent(plugin_instance& instance);

// The per-second step for one instance: nothing before the load; then the status line, the
// progress bar (once the metadata is known) and each item's marks: cut exactly when it is not
// ready (a file: file_ready; a folder, the root of a multi-file torrent too: all files below),
// and its choice (a file: file_wanted; a folder: all, none or some of its files).
void refresh_status(plugin_instance& instance);

// The pump's refresh step: refresh_status for every live instance, in order of creation.
void refresh_all_instances();

// The status text, shown by the controls if there are any.
void set_status(plugin_instance& instance, const std::string& text);

// "http://localhost:5700/" + info hash in hex + "/files" + "/" + each name from the top-level
// item down to `item`. Names go as the metainfo has them: nothing is percent-encoded.
std::string item_address(const plugin_instance& instance, std::size_t item);
// The storage path an item stands for (the storage root, then the names from the top item
// down): a file's content type gives its icon. Built when asked, not kept per item.
std::string item_path(const file_tree& tree, std::size_t item);

// A double-click on the tree: opens the item's address through NPN_GetURL with "_blank" while
// Ctrl is held, else "_self". Nothing happens without an item, a torrent or a browser.
// A video or audio file goes instead, with KELVARA_PLAYER set, to the player (its encoded
// streaming address, target player_target, after its own subtitles' addresses, target
// player_subtitle_target), or, with KELVARA_OPEN=watch, to its watch page.
void open_item(plugin_instance& instance, std::optional<std::size_t> item);

// The user flipped the item's check box: a file, or every file below a folder, is dropped when
// the item is wanted, and wanted when it is dropped or mixed (torrent/selection.h); the marks
// of the whole tree follow. Nothing happens without a torrent.
void toggle_item(plugin_instance& instance, std::size_t item);

// With KELVARA_PLAYER set: once the metadata is known, the torrent's first video or audio file
// that is wanted goes to the player, once per instance.
void start_player(plugin_instance& instance);

// The text shown for a metainfo name: valid UTF-8 as it is, each invalid sequence as U+FFFD.
std::string display_text(const std::string& name);

}  // namespace kelvara
