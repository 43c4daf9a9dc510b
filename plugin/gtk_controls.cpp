// The controls on GTK 3: a GtkPlug on the browser's XEmbed socket holding, at the places the
// window logic gives, a GtkTreeView (check box, icon, text and a file's dimmed "#index" per
// item; an item that is not ready is drawn insensitive, that is dimmed), a GtkLabel and a
// GtkProgressBar that pulses while in marquee mode. The plug's child is a GtkLayout: it positions
// its children freely and asks nothing of the socket's size, so the browser's window can shrink as
// well as grow.
//
// Every callback carries this object as its data, and the destructor disconnects them all
// before the instance record it refers to goes away. When the browser destroys its window
// first, the plug goes with it; the widgets are then forgotten and every call does nothing.
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <vector>

#include "engine/message_box.h"
#include "plugin/controls.h"
#include "plugin/instance.h"
#include "plugin/window.h"

namespace kelvara {

namespace {

enum column : gint {
    icon_column,
    text_column,
    file_index_column,
    ready_column,
    item_column,
    // The check box: checked, and drawn inconsistent for a folder of mixed files.
    wanted_column,
    mixed_column,
    // A file's index, dimmed after its name ("#4"), and the tooltip that tells its use.
    index_column,
    tooltip_column,
    column_count
};

// What stands after a file's name, and what its tooltip says; nothing for a folder.
std::string index_markup(const tree_item& item) {
    if (item.folder) return "";
    return "<span alpha=\"55%\">#" + std::to_string(item.file_index) + "</span>";
}
std::string index_tooltip(const tree_item& item) {
    if (item.folder) return "";
    const std::string k = std::to_string(item.file_index);
    return "File " + k + ": kelvara --select " + k + " fetches only this file";
}

constexpr guint pulse_interval_ms = 100;
constexpr const char* progress_css =
    "progressbar trough, progressbar progress { min-height: 24px; }";

// A folder's icon: the icon theme's "folder", whether storage has made the directory yet or not.
// A file's: the icon of its content type (a link is not followed); a path not in storage yet is
// judged by its name.
GIcon* icon_for(const tree_item& item, const std::string& path) {
    if (item.folder) return g_themed_icon_new("folder");
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    gchar* type = nullptr;
    if (info) {
        const char* known =
            g_file_info_get_attribute_string(info, G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE);
        if (known) type = g_strdup(known);
        g_object_unref(info);
    }
    g_object_unref(file);
    if (!type) type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    GIcon* icon = g_content_type_get_icon(type);
    g_free(type);
    return icon;
}

class gtk_controls : public controls {
  public:
    gtk_controls(plugin_instance& instance, void* handle) : instance_(instance) {
        // "embedded" is emitted while the plug is constructed: connect first, construct after.
        plug_ = gtk_plug_new(0);
        g_signal_connect(plug_, "destroy", G_CALLBACK(on_plug_destroyed), this);
        gtk_plug_construct(GTK_PLUG(plug_), static_cast<Window>(reinterpret_cast<gulong>(handle)));

        layout_ = gtk_layout_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(plug_), layout_);

        store_ = gtk_tree_store_new(column_count, G_TYPE_ICON, G_TYPE_STRING, G_TYPE_UINT,
                                    G_TYPE_BOOLEAN, G_TYPE_UINT64, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN,
                                    G_TYPE_STRING, G_TYPE_STRING);
        tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
        g_object_unref(store_);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree_), FALSE);
        gtk_tree_view_set_enable_tree_lines(GTK_TREE_VIEW(tree_), TRUE);
        GtkTreeViewColumn* files = gtk_tree_view_column_new();
        gtk_tree_view_column_set_title(files, "Files");
        // Whether the item's files are fetched, before the icon: a click flips it.
        GtkCellRenderer* wanted = gtk_cell_renderer_toggle_new();
        g_object_set(wanted, "activatable", TRUE, nullptr);
        gtk_tree_view_column_pack_start(files, wanted, FALSE);
        gtk_tree_view_column_add_attribute(files, wanted, "active", wanted_column);
        gtk_tree_view_column_add_attribute(files, wanted, "inconsistent", mixed_column);
        g_signal_connect(wanted, "toggled", G_CALLBACK(on_toggled), this);
        toggle_ = wanted;
        GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
        g_object_set(icon, "stock-size", GTK_ICON_SIZE_MENU, nullptr);
        gtk_tree_view_column_pack_start(files, icon, FALSE);
        gtk_tree_view_column_add_attribute(files, icon, "gicon", icon_column);
        gtk_tree_view_column_add_attribute(files, icon, "sensitive", ready_column);
        GtkCellRenderer* text = gtk_cell_renderer_text_new();
        gtk_tree_view_column_pack_start(files, text, FALSE);
        gtk_tree_view_column_add_attribute(files, text, "text", text_column);
        gtk_tree_view_column_add_attribute(files, text, "sensitive", ready_column);
        GtkCellRenderer* index = gtk_cell_renderer_text_new();
        g_object_set(index, "xalign", 0.0, "xpad", 6, nullptr);
        gtk_tree_view_column_pack_start(files, index, TRUE);
        gtk_tree_view_column_add_attribute(files, index, "markup", index_column);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), files);
        gtk_tree_view_set_tooltip_column(GTK_TREE_VIEW(tree_), tooltip_column);
        g_signal_connect(tree_, "row-activated", G_CALLBACK(on_row_activated), this);
        g_signal_connect(tree_, "key-press-event", G_CALLBACK(on_key_press), this);

        tree_frame_ = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(tree_frame_), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(tree_frame_), tree_);

        status_ = gtk_label_new(initializing_text);
        gtk_label_set_xalign(GTK_LABEL(status_), 0);
        // A status line longer than the window is wide goes on in a second line (see
        // place_status), never cut off.
        gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(status_), PANGO_WRAP_WORD_CHAR);
        gtk_widget_set_name(status_, "status");

        progress_ = gtk_progress_bar_new();
        gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress_), 0.1);
        // A bar as tall as its place, not a thin line across it.
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, progress_css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(progress_),
                                       GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        for (GtkWidget* child : {tree_frame_, status_, progress_})
            gtk_layout_put(GTK_LAYOUT(layout_), child, 0, 0);
        gtk_widget_show_all(plug_);
    }

    ~gtk_controls() override {
        stop_pulse();
        if (!plug_) return;
        g_signal_handlers_disconnect_by_data(tree_, this);
        g_signal_handlers_disconnect_by_data(toggle_, this);
        g_signal_handlers_disconnect_by_data(plug_, this);
        gtk_widget_destroy(plug_);
    }

    void move(const control_layout& layout) override {
        if (!plug_) return;
        layout_rects_ = layout;
        placed_ = false;
        place_status();
        place(progress_, layout.progress);
    }

    void set_status_text(const std::string& text) override {
        if (!plug_) return;
        gtk_label_set_text(GTK_LABEL(status_), text.c_str());
        place_status();
    }

    void set_marquee(bool on) override {
        if (!on) {
            stop_pulse();
            // A fraction ends the pulsing look; the next set_progress gives the real one.
            if (plug_) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0);
        } else if (!pulse_ && plug_) {
            pulse_ = g_timeout_add(pulse_interval_ms, on_pulse, this);
        }
    }

    void set_progress(std::uint32_t position, std::uint32_t range) override {
        if (!plug_) return;
        double fraction = range == 0 ? 0.0 : static_cast<double>(position) / range;
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), fraction > 1 ? 1 : fraction);
    }

    void add_item(std::size_t id, const tree_item& item) override {
        if (!plug_) return;
        // A copy: growing rows_ below moves the stored iterators.
        GtkTreeIter parent_row{};
        GtkTreeIter* parent = nullptr;
        if (item.parent != tree_item::none) parent_row = rows_[item.parent], parent = &parent_row;
        GtkTreeIter row;
        gtk_tree_store_append(store_, &row, parent);
        GIcon* icon = icon_for(item, item_path(instance_.tree, id));
        gtk_tree_store_set(store_, &row, icon_column, icon, text_column, item.text.c_str(),
                           file_index_column, item.file_index, ready_column, !item.cut, item_column,
                           static_cast<guint64>(id), index_column, index_markup(item).c_str(),
                           tooltip_column, item.folder ? nullptr : index_tooltip(item).c_str(), -1);
        show_choice(row, item.choice);
        g_object_unref(icon);
        if (rows_.size() <= id) rows_.resize(id + 1);
        rows_[id] = row;
        // A parent marked expanded shows its children as they come.
        if (parent && instance_.tree.items[item.parent].expanded) {
            GtkTreePath* path = gtk_tree_model_get_path(GTK_TREE_MODEL(store_), parent);
            gtk_tree_view_expand_row(GTK_TREE_VIEW(tree_), path, FALSE);
            gtk_tree_path_free(path);
        }
    }

    void set_item_cut(std::size_t id, bool cut) override {
        if (plug_ && id < rows_.size())
            gtk_tree_store_set(store_, &rows_[id], ready_column, !cut, -1);
    }

    void set_item_choice(std::size_t id, item_choice choice) override {
        if (plug_ && id < rows_.size()) show_choice(rows_[id], choice);
    }

    void set_title(const std::string& text) override {
        if (plug_) gtk_window_set_title(GTK_WINDOW(plug_), text.c_str());
    }

    bool ctrl_held() override {
        GdkModifierType state{};
        if (gtk_get_current_event_state(&state)) return state & GDK_CONTROL_MASK;
        GdkDisplay* display = plug_ ? gtk_widget_get_display(plug_) : gdk_display_get_default();
        if (!display) return false;
        return gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display)) &
               GDK_CONTROL_MASK;
    }

  private:
    static void place(GtkWidget* widget, const control_rect& r) {
        if (r.width <= 0 || r.height <= 0) {
            gtk_widget_hide(widget);
            return;
        }
        gtk_layout_move(GTK_LAYOUT(gtk_widget_get_parent(widget)), widget, r.x, r.y);
        gtk_widget_set_size_request(widget, r.width, r.height);
        gtk_widget_show(widget);
        gtk_widget_queue_draw(widget);
    }

    // The status text at its place; when it needs more lines than its place holds, the place
    // grows upwards by what they need and the tree gives up as much of its bottom.
    void place_status() {
        control_rect status = layout_rects_.status;
        control_rect tree = layout_rects_.tree;
        int extra = 0;
        if (status.width > 0 && status.height > 0) {
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_height_for_width(status_, status.width, &minimum, &natural);
            extra = std::max(0, std::min(natural - status.height, tree.height / 2));
        }
        if (extra == status_extra_ && placed_) return;
        placed_ = true;
        status_extra_ = extra;
        status.y -= extra;
        status.height += extra;
        tree.height -= extra;
        place(tree_frame_, tree);
        place(status_, status);
    }

    void show_choice(GtkTreeIter& row, item_choice choice) {
        gtk_tree_store_set(store_, &row, wanted_column, choice == item_choice::wanted, mixed_column,
                           choice == item_choice::mixed, -1);
    }

    void stop_pulse() {
        if (pulse_) g_source_remove(pulse_);
        pulse_ = 0;
    }

    void open_row(GtkTreePath* path) {
        GtkTreeIter row;
        if (!path || !gtk_tree_model_get_iter(GTK_TREE_MODEL(store_), &row, path)) return;
        guint64 id = 0;
        gtk_tree_model_get(GTK_TREE_MODEL(store_), &row, item_column, &id, -1);
        try {
            open_item(instance_, static_cast<std::size_t>(id));
        } catch (const std::exception& e) {
            std::cerr << "open_item: " << e.what() << std::endl;
        }
    }

    // A click on a row's check box.
    static void on_toggled(GtkCellRendererToggle*, gchar* path_text, gpointer data) {
        auto* self = static_cast<gtk_controls*>(data);
        GtkTreeIter row;
        if (!self->store_ ||
            !gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(self->store_), &row, path_text))
            return;
        guint64 id = 0;
        gtk_tree_model_get(GTK_TREE_MODEL(self->store_), &row, item_column, &id, -1);
        try {
            toggle_item(self->instance_, static_cast<std::size_t>(id));
        } catch (const std::exception& e) {
            std::cerr << "toggle_item: " << e.what() << std::endl;
        }
    }

    static void on_plug_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<gtk_controls*>(data);
        self->stop_pulse();
        self->plug_ = self->layout_ = self->tree_ = self->tree_frame_ = nullptr;
        self->status_ = self->progress_ = nullptr;
        self->store_ = nullptr;
        self->toggle_ = nullptr;
    }

    static gboolean on_pulse(gpointer data) {
        auto* self = static_cast<gtk_controls*>(data);
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(self->progress_));
        return G_SOURCE_CONTINUE;
    }

    // A double-click on a row, or Return on the cursor row.
    static void on_row_activated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*,
                                 gpointer data) {
        static_cast<gtk_controls*>(data)->open_row(path);
    }

    // The tree view binds Return without modifiers only; Ctrl+Return opens in a new window.
    static gboolean on_key_press(GtkWidget* view, GdkEventKey* event, gpointer data) {
        bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                     event->keyval == GDK_KEY_ISO_Enter;
        if (!enter || !(event->state & GDK_CONTROL_MASK)) return FALSE;
        GtkTreePath* path = nullptr;
        gtk_tree_view_get_cursor(GTK_TREE_VIEW(view), &path, nullptr);
        static_cast<gtk_controls*>(data)->open_row(path);
        if (path) gtk_tree_path_free(path);
        return TRUE;
    }

    plugin_instance& instance_;
    GtkWidget* plug_ = nullptr;
    GtkWidget* layout_ = nullptr;
    GtkWidget* tree_frame_ = nullptr;
    GtkWidget* tree_ = nullptr;
    GtkTreeStore* store_ = nullptr;
    GtkCellRenderer* toggle_ = nullptr;
    GtkWidget* status_ = nullptr;
    GtkWidget* progress_ = nullptr;
    // Rows by item id; tree store rows keep their iterators while they exist.
    std::vector<GtkTreeIter> rows_;
    // The places given by the last move, and how far the status text reaches above its own.
    control_layout layout_rects_{};
    int status_extra_ = 0;
    bool placed_ = false;
    guint pulse_ = 0;
};

controls_factory& installed_factory() {
    static controls_factory factory;
    return factory;
}

void show_dialog(const std::string& text) {
    // Not modal: the engine's pass that reports the failure goes on, and so does the loop.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_OTHER,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace

std::unique_ptr<controls> make_gtk_controls(plugin_instance& instance, void* handle) {
    return std::make_unique<gtk_controls>(instance, handle);
}

void set_controls_factory(controls_factory factory) {
    installed_factory() = std::move(factory);
}

// No widget is made and no icon theme asked without a display: the plug-in never opens one.
std::unique_ptr<controls> make_controls(plugin_instance& instance, void* handle) {
    if (installed_factory()) return installed_factory()(instance, handle);
    if (gdk_display_get_default()) return make_gtk_controls(instance, handle);
    return make_console_controls(instance, handle);
}

void install_message_dialogs() {
    if (gdk_display_get_default()) set_message_box_handler(show_dialog);
}

}  // namespace kelvara
