// The controls without a display: the browser's window is a terminal, given as its file
// descriptor, and each control writes what it shows there as whole lines:
//  - the status text, every time it is set (so the status line comes once a second);
//  - the progress bar as "progress [#####...............]" (20 steps) when it changes;
//  - the tree after a batch of changes, as "Files:" and one line per item, depth first,
//    indented by two spaces per level, "[ ] " before an item drawn dimmed (not ready) and
//    "[x] " before a ready one, "[-] " instead before a file not chosen (not fetched) and a
//    folder of such files only; a folder's name ends with "/".
// Nothing here reads from the terminal: items cannot be opened from the console form.
#include <errno.h>
#include <unistd.h>

#include <cstdint>

#include "plugin/controls.h"
#include "plugin/instance.h"

namespace kelvara {

namespace {

class console_controls : public controls {
  public:
    console_controls(plugin_instance& instance, int fd) : instance_(instance), fd_(fd) {}

    void move(const control_layout&) override {}
    void set_status_text(const std::string& text) override { write_line(text); }
    void set_marquee(bool) override {}
    void set_progress(std::uint32_t position, std::uint32_t range) override {
        constexpr std::uint32_t steps = 20;
        std::uint32_t filled =
            range == 0 ? 0 : static_cast<std::uint32_t>(std::uint64_t{position} * steps / range);
        if (filled > steps) filled = steps;
        std::string line =
            "progress [" + std::string(filled, '#') + std::string(steps - filled, '.') + "]";
        if (line == last_progress_) return;
        last_progress_ = line;
        write_line(line);
    }
    void add_item(std::size_t, const tree_item&) override { tree_changed_ = true; }
    void set_item_cut(std::size_t, bool) override { tree_changed_ = true; }
    void set_item_choice(std::size_t, item_choice) override { tree_changed_ = true; }
    void set_title(const std::string&) override {}
    bool ctrl_held() override { return false; }
    bool on_terminal() const override { return true; }
    void flush() override {
        if (!tree_changed_) return;
        tree_changed_ = false;
        std::string lines = "Files:\n";
        for (std::size_t id : instance_.tree.top_level)
            append_item(lines, id, 0);
        write_all(lines);
    }

  private:
    void append_item(std::string& lines, std::size_t id, std::size_t depth) const {
        const tree_item& item = instance_.tree.items[id];
        const char* mark = item.choice == item_choice::dropped ? "[-] "
                           : item.cut                          ? "[ ] "
                                                               : "[x] ";
        lines += std::string(2 * depth, ' ') + mark + item.text + (item.folder ? "/\n" : "\n");
        for (std::size_t child : item.children)
            append_item(lines, child, depth + 1);
    }
    void write_line(const std::string& text) { write_all(text + "\n"); }
    // One write per batch where the terminal takes it, so lines of two writers do not mix.
    void write_all(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    plugin_instance& instance_;
    int fd_;
    std::string last_progress_;
    bool tree_changed_ = false;
};

}  // namespace

std::unique_ptr<controls> make_console_controls(plugin_instance& instance, void* handle) {
    return std::make_unique<console_controls>(instance,
                                              static_cast<int>(reinterpret_cast<intptr_t>(handle)));
}

}  // namespace kelvara
