// The plug-in's window logic against recording controls: a browser table that records what
// the plug-in asks of it, metainfo written by hand (so names can be anything) and instances
// driven through the same handlers a browser calls.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bencode.h"
#include "common/digest.h"
#include "plugin/controls.h"
#include "plugin/instance.h"
#include "plugin/window.h"
#include "torrent/scratch.h"

namespace kelvara::testing {

// What one set of controls was told, kept after the controls are destroyed.
struct shown {
    struct item {
        std::size_t parent;
        std::string text;
        std::uint32_t file_index;
        bool folder;
        bool cut;
    };
    std::vector<control_layout> moves;
    std::vector<std::string> statuses;
    bool marquee = false;
    int progress_updates = 0;
    std::pair<std::uint32_t, std::uint32_t> progress{};  // position, range
    std::vector<std::size_t> order;                      // item ids as added
    std::map<std::size_t, item> items;
    std::string title;
    bool ctrl = false;
    bool destroyed = false;
    int calls_after_destruction = 0;

    // One line per item, depth first: indentation, text ("/" after a folder's), "#" file
    // index, " cut" when dimmed.
    std::string tree() const {
        std::string out;
        for (std::size_t id : order)
            if (items.at(id).parent == tree_item::none) append(out, id, 0);
        return out;
    }

  private:
    void append(std::string& out, std::size_t id, int depth) const {
        const item& i = items.at(id);
        out += std::string(2 * depth, ' ') + i.text + (i.folder ? "/" : "") + " #" +
               std::to_string(i.file_index) + (i.cut ? " cut" : "") + "\n";
        for (std::size_t child : order)
            if (items.at(child).parent == id) append(out, child, depth + 1);
    }
};

class recording_controls : public controls {
  public:
    explicit recording_controls(std::shared_ptr<shown> s) : s_(std::move(s)) {}
    ~recording_controls() override { s_->destroyed = true; }

    void move(const control_layout& layout) override { s_->moves.push_back(layout); }
    void set_status_text(const std::string& text) override { s_->statuses.push_back(text); }
    void set_marquee(bool on) override { s_->marquee = on; }
    void set_progress(std::uint32_t position, std::uint32_t range) override {
        ++s_->progress_updates;
        s_->progress = {position, range};
    }
    void add_item(std::size_t id, const tree_item& item) override {
        EXPECT_EQ(s_->items.count(id), 0u) << "item " << id << " added twice";
        s_->order.push_back(id);
        s_->items[id] = {item.parent, item.text, item.file_index, item.folder, item.cut};
    }
    void set_item_cut(std::size_t id, bool cut) override { s_->items.at(id).cut = cut; }
    void set_title(const std::string& text) override { s_->title = text; }
    bool ctrl_held() override { return s_->ctrl; }

  private:
    std::shared_ptr<shown> s_;
};

struct url_request {
    std::string url, target;
    bool operator==(const url_request&) const = default;
};

inline std::vector<url_request> requested_urls;
inline std::vector<std::string> status_messages;

inline NPError record_get_url(NPP, const char* url, const char* target) {
    requested_urls.push_back({url, target});
    return NPERR_NO_ERROR;
}

inline void record_status(NPP, const char* message) {
    status_messages.push_back(message);
}

// A file of a hand-written torrent: its path elements and content.
struct torrent_file {
    std::vector<std::string> path;
    std::string content;
};

class plugin_window : public scratch_dir {
  protected:
    void SetUp() override {
        scratch_dir::SetUp();
        requested_urls.clear();
        status_messages.clear();
        browser = {};
        browser.size = sizeof browser;
        browser.geturl = record_get_url;
        browser.status = record_status;
        browser_funcs = &browser;
        set_controls_factory([this](plugin_instance&, void*) {
            windows.push_back(std::make_shared<shown>());
            return std::make_unique<recording_controls>(windows.back());
        });
    }
    void TearDown() override {
        for (auto& npp : handles)
            npp_destroy(npp.get(), nullptr);
        set_controls_factory({});
        browser_funcs = nullptr;
        scratch_dir::TearDown();
    }

    // A .torrent with these files (one file without path elements: a single-file torrent),
    // pieces of `piece_length` bytes hashed from the contents.
    std::string metainfo(const std::string& name, const std::vector<torrent_file>& files,
                         std::int64_t piece_length = 16384) {
        bvalue info = make_info(name, files, piece_length);
        std::string file = path(std::to_string(++torrents_written) + ".torrent");
        write_file(std::to_string(torrents_written) + ".torrent",
                   bencode(bvalue(std::vector<bentry>{{"info", info}})));
        return file;
    }

    static bvalue make_info(const std::string& name, const std::vector<torrent_file>& files,
                            std::int64_t piece_length) {
        std::string all;
        for (const torrent_file& f : files)
            all += f.content;
        std::string pieces;
        for (std::size_t at = 0; at < all.size(); at += static_cast<std::size_t>(piece_length)) {
            digest d = sha1_string(all.substr(at, static_cast<std::size_t>(piece_length)));
            pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        std::vector<bentry> entries;
        if (files.size() == 1 && files[0].path.empty()) {
            entries.push_back({"length", number(static_cast<std::int64_t>(all.size()))});
        } else {
            std::vector<bvalue> list;
            for (const torrent_file& f : files) {
                std::vector<bvalue> elements(f.path.begin(), f.path.end());
                list.push_back(std::vector<bentry>{
                    {"length", number(static_cast<std::int64_t>(f.content.size()))},
                    {"path", bvalue(elements)}});
            }
            entries.push_back({"files", bvalue(list)});
        }
        entries.push_back({"name", bvalue(name)});
        entries.push_back({"piece length", number(piece_length)});
        entries.push_back({"pieces", bvalue(pieces)});
        return bvalue(entries);
    }

    static bvalue number(std::int64_t v) {
        bvalue b;
        b.integer = v;
        return b;
    }

    // Puts content where storage keeps it, as if downloaded in an earlier run.
    void store(const std::string& relative, const std::string& content) {
        write_stored(relative, content);
    }

    // A page element as a browser makes it: NPP_New, a window of 640 × 420, then the stream.
    plugin_instance& open(const std::string& source) {
        plugin_instance& instance = create();
        window_of(instance, reinterpret_cast<void*>(1), 640, 420);
        deliver(instance, source);
        return instance;
    }

    plugin_instance& create() {
        handles.push_back(std::make_unique<NPP_t>());
        EXPECT_EQ(npp_new(nullptr, handles.back().get(), NP_EMBED, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        return *static_cast<plugin_instance*>(handles.back()->pdata);
    }

    void window_of(plugin_instance& instance, void* handle, std::uint32_t w, std::uint32_t h) {
        NPWindow window{};
        window.window = handle;
        window.width = w;
        window.height = h;
        EXPECT_EQ(npp_set_window(instance.npp, &window), NPERR_NO_ERROR);
    }

    void deliver(plugin_instance& instance, const std::string& source,
                 NPReason reason = NPRES_DONE) {
        NPStream stream{};
        std::uint16_t mode = NP_NORMAL;
        EXPECT_EQ(npp_new_stream(instance.npp, nullptr, &stream, 0, &mode), NPERR_NO_ERROR);
        npp_stream_as_file(instance.npp, &stream, source.c_str());
        EXPECT_EQ(npp_destroy_stream(instance.npp, &stream, reason), NPERR_NO_ERROR);
    }

    void destroy(plugin_instance& instance) {
        NPP npp = instance.npp;
        EXPECT_EQ(npp_destroy(npp, nullptr), NPERR_NO_ERROR);
    }

    NPNetscapeFuncs browser{};
    std::vector<std::shared_ptr<shown>> windows;
    std::vector<std::unique_ptr<NPP_t>> handles;
    int torrents_written = 0;
};

}  // namespace kelvara::testing
