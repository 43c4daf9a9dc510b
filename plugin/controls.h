// The child controls of a plug-in window as the window logic drives them: a file tree, a
// one-line status text and a progress bar. The logic (plugin/window.cpp) decides what they
// show; a platform form only shows it: GTK 3 widgets in a GtkPlug on the browser's XEmbed
// socket when a display is open, lines on a terminal otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvara {

struct plugin_instance;
struct tree_item;

// Whether an item's files are fetched: a file's own choice, or for a folder that of all the
// files below it, none of them, or some and not others.
enum class item_choice : std::uint8_t { wanted, dropped, mixed };

// A control's place inside the plug-in window. A width or height of 0 or less hides it.
struct control_rect {
    int x, y, width, height;
    bool operator==(const control_rect&) const = default;
};

struct control_layout {
    control_rect tree, status, progress;
    bool operator==(const control_layout&) const = default;
};

class controls {
  public:
    virtual ~controls() = default;

    virtual void move(const control_layout& layout) = 0;
    virtual void set_status_text(const std::string& text) = 0;
    // Switches between moving without a value and showing position out of range.
    virtual void set_marquee(bool on) = 0;
    virtual void set_progress(std::uint32_t position, std::uint32_t range) = 0;
    // Appends the item `id` after the existing children of its parent (or at the top level).
    virtual void add_item(std::size_t id, const tree_item& item) = 0;
    virtual void set_item_cut(std::size_t id, bool cut) = 0;
    // The item's check box: whether its files are fetched.
    virtual void set_item_choice(std::size_t, item_choice) {}
    // The torrent's name, once known: the title of the embedded window.
    virtual void set_title(const std::string& text) = 0;
    // Whether Ctrl is held down at this moment (during the event being handled).
    virtual bool ctrl_held() = 0;
    // The end of a batch of changes (a load, a status refresh).
    virtual void flush() {}
    // The form writes to a terminal, where the browser (the host) writes what it is told too.
    virtual bool on_terminal() const { return false; }
};

// Makes the controls of `instance` on the browser's window `handle`; the controls report an
// activated tree item to open_item(instance, id), and a check box the user flips to
// toggle_item(instance, id), until they are destroyed.
using controls_factory =
    std::function<std::unique_ptr<controls>(plugin_instance& instance, void* handle)>;

// The platform's forms. With a display open, `handle` is the XID of the browser's XEmbed
// socket. Without one, the browser's window is a terminal and `handle` its file descriptor
// (the host passes 2, the standard error stream): the tree, status and progress are written
// there as lines.
std::unique_ptr<controls> make_gtk_controls(plugin_instance& instance, void* handle);
std::unique_ptr<controls> make_console_controls(plugin_instance& instance, void* handle);

// The form a new window gets: GTK when a display is open, the console otherwise. A test
// installs its own; an empty function restores the platform's choice.
void set_controls_factory(controls_factory factory);
std::unique_ptr<controls> make_controls(plugin_instance& instance, void* handle);

// Shows message boxes as GTK dialogs when a display is open (from NP_Initialize).
void install_message_dialogs();

}  // namespace kelvara
