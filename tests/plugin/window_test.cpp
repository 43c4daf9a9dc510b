// The plug-in window's logic against its controls: the tree a torrent gives, the marks that
// follow file_ready, the status line and progress, the layout on resize, failed loads, and the
// addresses a double-click opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "peer/peer.h"
#include "plugin/status.h"
#include "plugin_fixture.h"
#include "torrent/present.h"
#include "torrent/selection.h"
#include "torrent/storage.h"
#include "torrent/torrent.h"

namespace kelvara {
namespace {

using testing::plugin_window;
using testing::requested_urls;
using testing::status_messages;
using testing::torrent_file;
using testing::url_request;

std::string bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 13) % 251);
    return s;
}

TEST(size_text, unitsWithoutFractions) {
    struct row {
        std::uint64_t count;
        const char* text;
    };
    for (row r :
         {row{0, "0B"}, row{1024, "1024B"}, row{1025, "1KB"}, row{2047, "1KB"},
          row{1025 * 1024 - 1, "1024KB"}, row{1025 * 1024, "1MB"}, row{5ull << 40, "5242880MB"}}) {
        EXPECT_EQ(size_text(r.count), r.text) << r.count;
    }
}

TEST(status_line, connectionsPiecesPercentAndRates) {
    torrent t;
    t.candidates.resize(41);
    // Before the metadata is known only the connections are counted.
    EXPECT_EQ(status_line(t, 3, 5000, 5000), "3/41 connections");
    set_present(t, std::vector<bool>(480, false));
    for (int i = 0; i < 120; ++i)
        t.pieces.settle(static_cast<std::size_t>(i) * 4, true);
    EXPECT_EQ(status_line(t, 3, 1025 * 1024, 12 * 1024 + 500),
              "3/41 connections; 120/480 pieces downloaded (25%); 1MB/s DOWN; 12KB/s UP   ");
    t.candidates.clear();
    set_present(t, {false, true, false});
    EXPECT_EQ(status_line(t, 0, 0, 0),
              "0/0 connections; 1/3 pieces downloaded (33%); 0B/s DOWN; 0B/s UP   ");
}

// Storage that refuses the torrent is said in words after the figures, before the DHT's.
TEST(status_line, aStorageRefusalFollowsInWords) {
    torrent t;
    t.storage_refusal = "refused /t/kelvara-0: a symbolic link; nothing is stored";
    EXPECT_EQ(with_dht_status(status_line(t, 0, 0, 0), "DHT: 3 nodes"),
              "0/0 connections; storage refused: refused /t/kelvara-0: a symbolic link; nothing "
              "is stored; DHT: 3 nodes");
    set_present(t, {true, false});
    EXPECT_EQ(status_line(t, 0, 0, 0),
              "0/0 connections; 1/2 pieces downloaded (50%); 0B/s DOWN; 0B/s UP   storage "
              "refused: refused /t/kelvara-0: a symbolic link; nothing is stored");
    // While a file waits for room, why it waits shows instead; then the lasting refusal again.
    t.storage_waiting = "cannot open /t/a: No space left on device; waiting, tried again";
    EXPECT_EQ(status_line(t, 0, 0, 0),
              "0/0 connections; 1/2 pieces downloaded (50%); 0B/s DOWN; 0B/s UP   storage "
              "refused: cannot open /t/a: No space left on device; waiting, tried again");
    t.storage_waiting.clear();
    EXPECT_TRUE(status_line(t, 0, 0, 0).ends_with("a symbolic link; nothing is stored"));
}

TEST(status_line, theDhtsStateComesAfterTheLineWhichStaysAPrefix) {
    const std::string complete =
        "0/0 connections; 1/3 pieces downloaded (33%); 0B/s DOWN; 0B/s UP   ";
    EXPECT_EQ(with_dht_status(complete, "DHT: 12 nodes"), complete + "DHT: 12 nodes");
    EXPECT_EQ(with_dht_status("3/41 connections", "DHT: no nodes yet"),
              "3/41 connections; DHT: no nodes yet");
    // The DHT off: the line as it was.
    EXPECT_EQ(with_dht_status(complete, ""), complete);
}

TEST_F(plugin_window, singleFileTorrentShowsOneItemWhoseMarkFollowsTheFile) {
    std::string content = bytes(40000, 1);
    std::string source = metainfo("clip.mp4", {{{}, content}});
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    testing::shown& w = *windows.at(0);
    // The load's own pass refreshes the status only when it is the process's first.
    ASSERT_GE(w.statuses.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(w.statuses.begin(), w.statuses.begin() + 3),
              (std::vector<std::string>{initializing_text, downloading_text, connecting_text}));
    EXPECT_EQ(w.tree(), "clip.mp4 #0 cut\n");
    EXPECT_EQ(w.title, "clip.mp4");
    EXPECT_FALSE(w.marquee);

    // First and last piece make the file ready; the last alone does not.
    torrent& t = *instance.torrent;
    ASSERT_EQ(piece_count(t), 3u);
    set_present(t, {false, false, true});
    refresh_status(instance);
    EXPECT_EQ(w.tree(), "clip.mp4 #0 cut\n");
    EXPECT_EQ(w.statuses.back(),
              "0/0 connections; 1/3 pieces downloaded (33%); 0B/s DOWN; 0B/s UP   ");
    EXPECT_EQ(w.progress, (std::pair<std::uint32_t, std::uint32_t>{1, 3}));
    set_present(t, {true, false, true});
    refresh_status(instance);
    EXPECT_EQ(w.tree(), "clip.mp4 #0\n");
    EXPECT_EQ(w.progress, (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
}

TEST_F(plugin_window, oneItemPerFolderInFileOrderAndFoldersAreReadyWhenAllTheirFilesAre) {
    // One piece per file: x, y, c and z are pieces 0 to 3. The folder "dir ü" has files
    // before and after c, and a sub-folder between them.
    const std::string dir = "dir \xc3\xbc", y_name = "y \xc3\xb1.txt";
    std::string x = bytes(16384, 2), y = bytes(16384, 3), c = bytes(16384, 4), z = bytes(16384, 5);
    std::string source = metainfo(
        "Show", {{{dir, "x.mp4"}, x}, {{dir, "b", y_name}, y}, {{"c"}, c}, {{dir, "z.bin"}, z}});
    // x is in storage already: the start-up check finds it.
    store("Show/" + dir + "/x.mp4", x);
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    testing::shown& w = *windows.at(0);
    torrent& t = *instance.torrent;
    refresh_status(instance);
    EXPECT_EQ(w.tree(),
              "Show/ #0 cut\n"
              "  " +
                  dir +
                  "/ #0 cut\n"
                  "    x.mp4 #0\n"
                  "    b/ #1 cut\n"
                  "      " +
                  y_name +
                  " #1 cut\n"
                  "    z.bin #3 cut\n"
                  "  c #2 cut\n");
    // The record the window keeps: parents, children in order, only the root expanded.
    const std::vector<tree_item>& items = instance.tree.items;
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(instance.tree.top_level, std::vector<std::size_t>{0});
    EXPECT_EQ(items[0].children, (std::vector<std::size_t>{1, 5}));
    EXPECT_EQ(items[1].children, (std::vector<std::size_t>{2, 3, 6}));
    EXPECT_EQ(items[3].children, std::vector<std::size_t>{4});
    EXPECT_EQ(item_path(instance.tree, 3), storage_root + "/Show/" + dir + "/b");
    EXPECT_EQ(item_path(instance.tree, 4), storage_root + "/Show/" + dir + "/b/" + y_name);
    for (std::size_t id = 0; id < items.size(); ++id)
        EXPECT_EQ(items[id].expanded, id == 0) << id;
    EXPECT_EQ(w.statuses.back(),
              "0/0 connections; 1/4 pieces downloaded (25%); 0B/s DOWN; 0B/s UP   ");

    // Marks follow the files both ways; a folder (the root too) is ready exactly when every
    // file below it is.
    struct row {
        std::vector<bool> have;
        std::string tree;
    };
    const std::string d = "  " + dir + "/ ", f = "      " + y_name + " ";
    std::vector<row> rows = {
        {{true, true, false, true},
         "Show/ #0 cut\n" + d + "#0\n    x.mp4 #0\n    b/ #1\n" + f +
             "#1\n    z.bin #3\n  c #2 cut\n"},
        {{true, true, true, true},
         "Show/ #0\n" + d + "#0\n    x.mp4 #0\n    b/ #1\n" + f + "#1\n    z.bin #3\n  c #2\n"},
        {{false, true, true, true},
         "Show/ #0 cut\n" + d + "#0 cut\n    x.mp4 #0 cut\n    b/ #1\n" + f +
             "#1\n    z.bin #3\n  c #2\n"},
        {{true, false, true, true},
         "Show/ #0 cut\n" + d + "#0 cut\n    x.mp4 #0\n    b/ #1 cut\n" + f +
             "#1 cut\n    z.bin #3\n  c #2\n"},
    };
    for (const row& r : rows) {
        set_present(t, r.have);
        refresh_status(instance);
        EXPECT_EQ(w.tree(), r.tree);
    }
}

TEST_F(plugin_window, aFileWithoutPathHasNoItemButTheRootWaitsForIt) {
    std::string source =
        metainfo("Loose", {{{"a"}, bytes(16384, 6)}, {{}, bytes(16384, 7)}, {{"b"}, bytes(9, 8)}});
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    testing::shown& w = *windows.at(0);
    set_present(*instance.torrent, {true, false, true});
    refresh_status(instance);
    EXPECT_EQ(w.tree(), "Loose/ #0 cut\n  a #0\n  b #2\n");
    set_present(*instance.torrent, {true, true, true});
    refresh_status(instance);
    EXPECT_EQ(w.tree(), "Loose/ #0\n  a #0\n  b #2\n");
}

TEST_F(plugin_window, aFileAndAFolderOfTheSameNameAreTwoItems) {
    std::string source = metainfo(
        "Same", {{{"a"}, bytes(100, 9)}, {{"a", "x"}, bytes(100, 10)}, {{"a"}, bytes(100, 11)}});
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    EXPECT_EQ(windows.at(0)->tree(),
              "Same/ #0 cut\n  a #0 cut\n  a/ #1 cut\n    x #1 cut\n"
              "  a #2 cut\n");
}

TEST_F(plugin_window, consoleFormPrintsFoldersOnceWithTheirMarks) {
    const std::string console = path("console");
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    set_controls_factory([fd](plugin_instance& instance, void*) {
        return make_console_controls(instance, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    });
    // The last tree the console printed.
    auto last_tree = [&console] {
        std::ifstream in(console, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = all.rfind("Files:\n");
        if (at == std::string::npos) return std::string();
        // "Files:" and the lines after it that are items: marked, or indented under one.
        std::size_t end = all.find('\n', at) + 1;
        while (end < all.size() && (all[end] == '[' || all[end] == ' '))
            end = all.find('\n', end) + 1;
        return all.substr(at, end - at);
    };
    const std::string dir = "dir \xc3\xbc";
    std::string source = metainfo("Show", {{{dir, "x"}, bytes(16384, 12)},
                                           {{dir, "b", "y"}, bytes(16384, 13)},
                                           {{"c"}, bytes(16384, 14)},
                                           {{dir, "z"}, bytes(16384, 15)}});
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    EXPECT_EQ(last_tree(), "Files:\n[ ] Show/\n  [ ] " + dir +
                               "/\n    [ ] x\n    [ ] b/\n      [ ] y\n    [ ] z\n  [ ] c\n");
    set_present(*instance.torrent, {true, true, false, true});
    refresh_status(instance);
    EXPECT_EQ(last_tree(), "Files:\n[ ] Show/\n  [x] " + dir +
                               "/\n    [x] x\n    [x] b/\n      [x] y\n    [x] z\n  [ ] c\n");
    set_present(*instance.torrent, {true, true, true, true});
    refresh_status(instance);
    EXPECT_EQ(last_tree(), "Files:\n[x] Show/\n  [x] " + dir +
                               "/\n    [x] x\n    [x] b/\n      [x] y\n    [x] z\n  [x] c\n");
    destroy(instance);
    ::close(fd);
}

TEST_F(plugin_window, resizeWithTheSameHandleOnlyMovesTheControls) {
    plugin_instance& instance = create();
    // No handle yet: nothing to put controls on.
    window_of(instance, nullptr, 640, 420);
    EXPECT_TRUE(windows.empty());

    window_of(instance, reinterpret_cast<void*>(7), 640, 420);
    window_of(instance, reinterpret_cast<void*>(7), 300, 100);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->moves, (std::vector<control_layout>{
                                     {{1, 1, 638, 366}, {1, 367, 638, 20}, {1, 388, 638, 30}},
                                     {{1, 1, 298, 46}, {1, 47, 298, 20}, {1, 68, 298, 30}},
                                 }));
    EXPECT_EQ(windows[0]->statuses, std::vector<std::string>{initializing_text});
    EXPECT_TRUE(windows[0]->marquee);
    EXPECT_EQ(instance.window.width, 640u) << "the record is kept from the new handle only";

    // Below 54 pixels the tree's height is negative: the form hides what has no size.
    EXPECT_EQ(layout_for(100, 40).tree, (control_rect{1, 1, 98, -14}));
}

TEST_F(plugin_window, newWindowGetsWhatTheInstanceShowsAndTheOldControlsGo) {
    std::string source = metainfo("pair", {{{"one"}, bytes(100, 5)}, {{"two"}, bytes(100, 6)}});
    plugin_instance& instance = open(source);
    refresh_status(instance);
    window_of(instance, reinterpret_cast<void*>(2), 500, 300);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows[0]->destroyed);
    EXPECT_EQ(windows[1]->tree(), windows[0]->tree());
    EXPECT_EQ(windows[1]->statuses, std::vector<std::string>{windows[0]->statuses.back()});
    EXPECT_EQ(windows[1]->progress, windows[0]->progress);
    EXPECT_FALSE(windows[1]->marquee);
    EXPECT_EQ(windows[1]->title, "pair");
}

TEST_F(plugin_window, beforeTheMetadataOnlyConnectionsAreShownThenTheTreeComes) {
    bvalue info = make_info("late.bin", {{{}, bytes(20000, 7)}}, 16384);
    std::string metadata = bencode(info);
    std::string hash = hex_encode(sha1_string(metadata));
    plugin_instance& instance = open("magnet:?xt=urn:btih:" + hash + "&dn=late");
    ASSERT_NE(instance.torrent, nullptr);
    testing::shown& w = *windows.at(0);
    refresh_status(instance);
    EXPECT_EQ(w.statuses.back(), "0/0 connections");
    EXPECT_FALSE(w.marquee);
    EXPECT_EQ(w.progress_updates, 0) << "the progress bar is left as it was";
    EXPECT_EQ(w.tree(), "");

    // The metadata arrives from a peer: the next refresh fills the tree.
    instance.torrent->metadata = metadata;
    info_of(*instance.torrent);
    refresh_status(instance);
    EXPECT_EQ(w.tree(), "late.bin #0 cut\n");
    EXPECT_EQ(w.title, "late.bin");
    EXPECT_EQ(w.statuses.back(),
              "0/0 connections; 0/2 pieces downloaded (0%); 0B/s DOWN; 0B/s UP   ");
    EXPECT_EQ(w.progress, (std::pair<std::uint32_t, std::uint32_t>{0, 2}));
}

TEST_F(plugin_window, failedLoadShowsItsErrorAndReportsIt) {
    write_file("garbage.torrent", "this is no metainfo");
    write_file("unusable.torrent", "d4:infod4:name1:x12:piece lengthi0eee");
    struct row {
        std::string source, error;
    };
    std::vector<row> rows = {
        {path("no-such-file.torrent"),
         "Failed to open " + path("no-such-file.torrent") + ": No such file or directory"},
        {"", "Failed to open : No such file or directory"},
        {path("garbage.torrent"),
         "Unexpected character: not a torrent file (bencode error at byte 0)"},
        {path("unusable.torrent"), "Unusable metainfo: missing key \"pieces\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.source);
        status_messages.clear();
        windows.clear();
        plugin_instance& instance = open(r.source);
        ASSERT_EQ(windows.size(), 1u);
        testing::shown& w = *windows[0];
        EXPECT_EQ(instance.torrent, nullptr);
        ASSERT_EQ(status_messages.size(), 1u);
        EXPECT_EQ(status_messages[0], r.error);
        EXPECT_EQ(w.statuses.back(), status_messages[0]);
        EXPECT_EQ(w.tree(), "");
        EXPECT_FALSE(w.marquee) << "a failed load is not shown as work going on";
        EXPECT_EQ(w.progress, (std::pair<std::uint32_t, std::uint32_t>{0, 100}));
        // The per-second step leaves the error in place.
        refresh_all_instances();
        EXPECT_EQ(w.statuses.back(), status_messages[0]);
    }
}

// The element's "select" attribute chooses the files at the load. An index past the last
// file fails the load of a torrent it opens, which then fetches nothing, but leaves the choice
// of one already open (by an earlier element) as it was; a value that is no list is ignored.
TEST_F(plugin_window, theSelectAttributeChoosesTheFilesAtTheLoad) {
    std::string source = metainfo("Pack", {{{"e1.mp4"}, bytes(20000, 1)},
                                           {{"e2.mp4"}, bytes(20000, 2)},
                                           {{"e3.mp4"}, bytes(20000, 3)}});
    auto open_with = [this](const std::string& torrent, const char* value) -> plugin_instance& {
        handles.push_back(std::make_unique<NPP_t>());
        char name[] = "select";
        std::string text = value;
        char* argn[] = {name};
        char* argv[] = {text.data()};
        EXPECT_EQ(npp_new(nullptr, handles.back().get(), NP_EMBED, 1, argn, argv, nullptr),
                  NPERR_NO_ERROR);
        auto& instance = *static_cast<plugin_instance*>(handles.back()->pdata);
        window_of(instance, reinterpret_cast<void*>(1), 640, 420);
        deliver(instance, torrent);
        return instance;
    };
    auto choice = [](torrent& t) {
        std::string out;
        for (std::uint32_t k = 0; k < 3; ++k)
            out += file_wanted(t, k) ? "x" : "-";
        return out;
    };

    plugin_instance& first = open_with(source, "2,0");
    ASSERT_NE(first.torrent, nullptr);
    torrent& t = *first.torrent;
    EXPECT_EQ(choice(t), "x-x");
    EXPECT_TRUE(status_messages.empty());

    plugin_instance& again = open_with(source, "1,3");
    EXPECT_EQ(again.torrent, nullptr);
    ASSERT_EQ(status_messages.size(), 1u);
    EXPECT_EQ(status_messages[0],
              "Failed to select files: no file 3: the torrent has 3 files (0 to 2)");
    EXPECT_EQ(choice(t), "x-x");

    std::string other =
        metainfo("Other", {{{"a.mp4"}, bytes(20000, 4)}, {{"b.mp4"}, bytes(20000, 5)}});
    EXPECT_EQ(open_with(other, "5").torrent, nullptr);
    ASSERT_EQ(torrents.back()->info.name, "Other");
    EXPECT_FALSE(file_wanted(*torrents.back(), 0) || file_wanted(*torrents.back(), 1));

    std::string third =
        metainfo("Third", {{{"a.mp4"}, bytes(20000, 6)}, {{"b.mp4"}, bytes(20000, 7)}});
    plugin_instance& ignored = open_with(third, "1,,x");
    ASSERT_NE(ignored.torrent, nullptr);
    EXPECT_TRUE(file_wanted(*ignored.torrent, 0) && file_wanted(*ignored.torrent, 1));
}

TEST_F(plugin_window, streamEndingWithAnErrorLoadsNothing) {
    std::string source = metainfo("never", {{{}, bytes(100, 8)}});
    for (NPReason reason : {NPRES_NETWORK_ERR, NPRES_USER_BREAK}) {
        windows.clear();
        plugin_instance& instance = create();
        window_of(instance, reinterpret_cast<void*>(3), 640, 420);
        deliver(instance, source, reason);
        EXPECT_EQ(instance.torrent, nullptr);
        EXPECT_EQ(windows.at(0)->statuses,
                  (std::vector<std::string>{initializing_text, downloading_text}));
        EXPECT_TRUE(windows[0]->marquee);
        EXPECT_EQ(instance.file_name, source);
    }
}

TEST_F(plugin_window, invalidUtf8NamesAreShownWithReplacementCharacters) {
    struct row {
        std::string name, text;
    };
    for (const row& r : {row{"plain", "plain"}, row{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                         row{"caf\xe9", "caf\xef\xbf\xbd"}, row{"a\xc3", "a\xef\xbf\xbd"},
                         row{std::string("a\0b", 3),
                             "a\xef\xbf\xbd"
                             "b"}}) {
        EXPECT_EQ(display_text(r.name), r.text);
    }

    std::string source = metainfo("caf\xe9", {{{"n\xffo.txt"}, bytes(10, 9)}});
    plugin_instance& instance = open(source);
    ASSERT_NE(instance.torrent, nullptr);
    EXPECT_EQ(windows.at(0)->tree(), "caf\xef\xbf\xbd/ #0 cut\n  n\xef\xbf\xbdo.txt #0 cut\n");
    // The address keeps the metainfo's bytes: the server finds the file by them.
    EXPECT_EQ(item_address(instance, 1), "http://localhost:5700/" +
                                             hex_encode(instance.torrent->info_hash) +
                                             "/files/caf\xe9/n\xffo.txt");
}

TEST_F(plugin_window, doubleClickOpensTheItemsAddressInThisOrANewWindow) {
    plugin_instance& clip = open(metainfo("clip.mp4", {{{}, bytes(300, 10)}}));
    plugin_instance& show =
        open(metainfo("Show", {{{"Season 1", "e01.mkv"}, bytes(300, 11)},
                               {{"Season 1", "e02.mkv"}, bytes(9, 1)},
                               {{"Season 1", "Extras", "making of.mkv"}, bytes(20, 2)}}));
    ASSERT_NE(clip.torrent, nullptr);
    ASSERT_NE(show.torrent, nullptr);
    std::string c = "http://localhost:5700/" + hex_encode(clip.torrent->info_hash) + "/files/";
    std::string s = "http://localhost:5700/" + hex_encode(show.torrent->info_hash) + "/files/";
    ASSERT_EQ(windows.size(), 2u);

    struct row {
        plugin_instance* instance;
        std::optional<std::size_t> item;
        bool ctrl;
        std::vector<url_request> expected;
    };
    std::vector<row> rows = {
        {&clip, 0, false, {{c + "clip.mp4", "_self"}}},
        {&show, 2, false, {{s + "Show/Season 1/e01.mkv", "_self"}}},
        {&show, 1, false, {{s + "Show/Season 1", "_self"}}},
        {&show, 0, false, {{s + "Show", "_self"}}},
        {&show, 3, true, {{s + "Show/Season 1/e02.mkv", "_blank"}}},
        // A sub-folder and its file: the folder's one item gives the folder's address.
        {&show, 4, false, {{s + "Show/Season 1/Extras", "_self"}}},
        {&show, 5, true, {{s + "Show/Season 1/Extras/making of.mkv", "_blank"}}},
        {&clip, 0, true, {{c + "clip.mp4", "_blank"}}},
        // No selection, or an id the tree does not have: nothing is opened.
        {&show, std::nullopt, false, {}},
        {&show, 6, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.item ? std::to_string(*r.item) : "none");
        requested_urls.clear();
        windows[r.instance == &clip ? 0 : 1]->ctrl = r.ctrl;
        open_item(*r.instance, r.item);
        EXPECT_EQ(requested_urls, r.expected);
    }

    // A browser without a URL-opening function cannot open files.
    requested_urls.clear();
    browser.geturl = nullptr;
    open_item(clip, 0);
    EXPECT_TRUE(requested_urls.empty());
}

// KELVARA_OPEN=watch sends a double-clicked video or audio file to its watch page, and
// KELVARA_PLAYER sends it, encoded, to the player (and the first one at once), its own
// subtitles named first; folders and other files open as before.
TEST_F(plugin_window, videoAndAudioFilesOpenInTheWatchPageOrThePlayerWhenAsked) {
    plugin_instance& show = open(metainfo("Show", {{{"notes.txt"}, bytes(30, 1)},
                                                   {{"Season 1", "e01 é.mkv"}, bytes(300, 11)},
                                                   {{"Season 1", "e01 é.en.srt"}, bytes(20, 3)},
                                                   {{"Season 1", "e02.srt"}, bytes(20, 4)},
                                                   {{"Season 1", "e02.mkv"}, bytes(20, 5)},
                                                   {{"song.mp3"}, bytes(10, 2)}}));
    ASSERT_NE(show.torrent, nullptr);
    const std::string hex = hex_encode(show.torrent->info_hash);
    const std::string files = "http://localhost:5700/" + hex + "/files/Show/";
    const std::string streamed = "http://127.0.0.1:5700/" + hex + "/files/Show/Season%201/";
    const std::vector<url_request> played = {
        {streamed + "e01%20%C3%A9.en.srt", "kelvara-player-subtitle"},
        {streamed + "e01%20%C3%A9.mkv", "kelvara-player"}};
    // Items: 0 the root, 1 notes.txt, 2 Season 1, 3 e01 é.mkv, 4 and 5 the subtitles,
    // 6 e02.mkv, 7 song.mp3.
    ASSERT_EQ(show.tree.items[3].name, "e01 é.mkv");
    ASSERT_EQ(show.tree.items[7].name, "song.mp3");
    struct row {
        const char* open;
        const char* player;
        std::size_t item;
        std::vector<url_request> expected;
    } rows[] = {
        {"watch",
         "",
         3,
         {{"http://localhost:5700/" + hex + "/watch/Season%201/e01%20%C3%A9.mkv", "_self"}}},
        {"watch", "", 7, {{"http://localhost:5700/" + hex + "/watch/song.mp3", "_self"}}},
        {"watch", "", 1, {{files + "notes.txt", "_self"}}},
        {"watch", "", 2, {{files + "Season 1", "_self"}}},
        {"", "mpv", 3, played},
        {"",
         "mpv",
         7,
         {{"http://127.0.0.1:5700/" + hex + "/files/Show/song.mp3", "kelvara-player"}}},
        {"", "mpv", 1, {{files + "notes.txt", "_self"}}},
        {"", "", 3, {{files + "Season 1/e01 é.mkv", "_self"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.open) + "/" + r.player + "/" + std::to_string(r.item));
        setenv("KELVARA_OPEN", r.open, 1);
        setenv("KELVARA_PLAYER", r.player, 1);
        requested_urls.clear();
        open_item(show, r.item);
        EXPECT_EQ(requested_urls, r.expected);
    }
    // The first playable file goes to the player once.
    setenv("KELVARA_PLAYER", "mpv", 1);
    requested_urls.clear();
    start_player(show);
    start_player(show);
    EXPECT_EQ(requested_urls, played);
    unsetenv("KELVARA_OPEN");
    unsetenv("KELVARA_PLAYER");
}

TEST_F(plugin_window, destroyingAnInstanceDetachesItsControlsAndSparesTheOthers) {
    std::string source = metainfo("shared", {{{}, bytes(5000, 12)}});
    plugin_instance& first = open(source);
    plugin_instance& second = open(source);
    EXPECT_EQ(first.torrent, second.torrent) << "one record per torrent";
    ASSERT_EQ(instances.size(), 2u);

    destroy(first);
    EXPECT_TRUE(windows[0]->destroyed) << "controls go with the instance";
    EXPECT_EQ(instances, std::vector<plugin_instance*>{&second});
    std::size_t before = windows[1]->statuses.size();
    refresh_all_instances();
    EXPECT_EQ(windows[1]->statuses.size(), before + 1);

    // A handle without private data, and no place for saved data: nothing to do.
    NPP_t empty{};
    NPSavedData* saved = reinterpret_cast<NPSavedData*>(&empty);
    EXPECT_EQ(npp_destroy(&empty, &saved), NPERR_NO_ERROR);
    EXPECT_EQ(saved, nullptr);
}

}  // namespace
}  // namespace kelvara
