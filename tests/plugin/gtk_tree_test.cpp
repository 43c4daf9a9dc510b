// The GTK form of the plug-in window on a real display (the test runs under Xvfb): the tree
// store behind the GtkTreeView, with the icon each row resolves to in the icon theme, its
// dimmed (insensitive) look, its expansion, and what activating a row opens.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "torrent/present.h"
#include "torrent/selection.h"
#include "torrent/torrent.h"

namespace kelvara {
namespace {

using testing::plugin_window;
using testing::requested_urls;
using testing::url_request;

std::string bytes(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 11 + static_cast<std::size_t>(seed) * 17) % 251);
    return s;
}

GtkWidget* find_tree_view(GtkWidget* widget) {
    if (GTK_IS_TREE_VIEW(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* result = static_cast<GtkWidget**>(data);
            if (!*result) *result = find_tree_view(child);
        },
        &found);
    return found;
}

// The name of the file the icon theme gives for an icon at 16 pixels, without folder and
// extension ("folder", "video-x-generic"), or "none".
std::string icon_name(GIcon* icon) {
    if (!icon) return "none";
    GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(gtk_icon_theme_get_default(), icon, 16,
                                                       GtkIconLookupFlags{});
    if (!info) return "none";
    std::string file = gtk_icon_info_get_filename(info);
    g_object_unref(info);
    file = file.substr(file.rfind('/') + 1);
    return file.substr(0, file.find('.'));
}

class gtk_window : public plugin_window {
  protected:
    void SetUp() override {
        if (!gdk_display_get_default() && !gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display";
        plugin_window::SetUp();
        // The platform's own choice: GTK, as a display is open.
        set_controls_factory({});
        toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        socket = gtk_socket_new();
        gtk_container_add(GTK_CONTAINER(toplevel), socket);
        gtk_widget_show_all(toplevel);
    }
    void TearDown() override {
        if (!toplevel) return;
        plugin_window::TearDown();
        gtk_widget_destroy(toplevel);
        while (gtk_events_pending())
            gtk_main_iteration();
    }

    plugin_instance& open_in_socket(const std::string& source) {
        plugin_instance& instance = create();
        window_of(instance, reinterpret_cast<void*>(gtk_socket_get_id(GTK_SOCKET(socket))), 640,
                  420);
        deliver(instance, source);
        view = find_tree_view(socket);
        EXPECT_NE(view, nullptr);
        return instance;
    }

    // One line per row, depth first: indentation, text, the icon's name in the theme, the file
    // index, "expanded" and "dim" where they apply.
    std::string rows() {
        std::string out;
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
        GtkTreeIter top;
        if (gtk_tree_model_get_iter_first(model, &top)) append(out, model, top, 0);
        return out;
    }

    void append(std::string& out, GtkTreeModel* model, GtkTreeIter row, int depth) {
        do {
            GIcon* icon = nullptr;
            gchar* text = nullptr;
            guint file_index = 0;
            gboolean ready = FALSE;
            gtk_tree_model_get(model, &row, 0, &icon, 1, &text, 2, &file_index, 3, &ready, -1);
            GtkTreePath* path = gtk_tree_model_get_path(model, &row);
            bool expanded = gtk_tree_view_row_expanded(GTK_TREE_VIEW(view), path);
            gtk_tree_path_free(path);
            out += std::string(2 * depth, ' ') + text + " " + icon_name(icon) + " #" +
                   std::to_string(file_index) + (expanded ? " expanded" : "") +
                   (ready ? "" : " dim") + "\n";
            g_free(text);
            if (icon) g_object_unref(icon);
            GtkTreeIter child;
            if (gtk_tree_model_iter_children(model, &child, &row))
                append(out, model, child, depth + 1);
        } while (gtk_tree_model_iter_next(model, &row));
    }

    // Activates the row at `indices` (as a double-click or Return does).
    void activate(std::vector<gint> indices) {
        GtkTreePath* path =
            gtk_tree_path_new_from_indicesv(indices.data(), static_cast<gsize>(indices.size()));
        gtk_tree_view_row_activated(GTK_TREE_VIEW(view), path,
                                    gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0));
        gtk_tree_path_free(path);
    }

    // One line per row, depth first: indentation, the check box ("[x]", "[ ]", or "[~]" for
    // inconsistent), the text and what the dimmed index suffix shows.
    std::string boxes() {
        std::string out;
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
        GtkTreeIter top;
        if (gtk_tree_model_get_iter_first(model, &top)) append_box(out, model, top, 0);
        return out;
    }

    void append_box(std::string& out, GtkTreeModel* model, GtkTreeIter row, int depth) {
        do {
            GtkTreePath* path = gtk_tree_model_get_path(model, &row);
            GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
            gtk_tree_view_column_cell_set_cell_data(column, model, &row, FALSE, FALSE);
            gtk_tree_path_free(path);
            gboolean active = FALSE, inconsistent = FALSE;
            g_object_get(toggle(), "active", &active, "inconsistent", &inconsistent, nullptr);
            gchar* text = nullptr;
            gtk_tree_model_get(model, &row, 1, &text, -1);
            gchar* suffix = nullptr;
            g_object_get(index_cell(), "text", &suffix, nullptr);
            out += std::string(2 * depth, ' ') +
                   (inconsistent ? "[~] "
                    : active     ? "[x] "
                                 : "[ ] ") +
                   text + (suffix && *suffix ? std::string(" ") + suffix : "") + "\n";
            g_free(text);
            g_free(suffix);
            GtkTreeIter child;
            if (gtk_tree_model_iter_children(model, &child, &row))
                append_box(out, model, child, depth + 1);
        } while (gtk_tree_model_iter_next(model, &row));
    }

    // The column's cells: the check box first, then icon, name and the index suffix.
    GtkCellRenderer* cell(guint n) {
        GList* cells = gtk_cell_layout_get_cells(
            GTK_CELL_LAYOUT(gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0)));
        auto* found = static_cast<GtkCellRenderer*>(g_list_nth_data(cells, n));
        g_list_free(cells);
        return found;
    }
    GtkCellRenderer* toggle() { return cell(0); }
    GtkCellRenderer* index_cell() { return cell(3); }

    // A click of the first mouse button on the check box of the row at `indices`, delivered
    // to the tree view's window as the X server would. A click is sent again while it changed
    // no box (a view still being laid out in a loaded machine's first milliseconds can miss
    // it); every click of these tests changes one.
    void click_box(std::vector<gint> indices) {
        const std::string before = boxes();
        for (int attempt = 0; attempt < 5; ++attempt) {
            send_click(indices);
            if (HasFatalFailure() || boxes() != before) return;
            const gint64 until = g_get_monotonic_time() + 100 * 1000;
            while (g_get_monotonic_time() < until) {
                g_main_context_iteration(nullptr, FALSE);
                g_usleep(1000);
            }
        }
    }
    void send_click(std::vector<gint> indices) {
        while (gtk_events_pending())
            gtk_main_iteration();
        GtkTreePath* path =
            gtk_tree_path_new_from_indicesv(indices.data(), static_cast<gsize>(indices.size()));
        GtkTreeViewColumn* column = gtk_tree_view_get_column(GTK_TREE_VIEW(view), 0);
        // The row is shown (its folders opened, as a user would), and the plug embedded, mapped
        // and laid out in turns of the main loop: until then the row has no place on the screen.
        gtk_tree_view_expand_to_path(GTK_TREE_VIEW(view), path);
        while (gtk_events_pending())
            gtk_main_iteration();
        GdkRectangle area{};
        const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (true) {
            gtk_tree_view_get_cell_area(GTK_TREE_VIEW(view), path, column, &area);
            if ((area.height > 0 && gtk_widget_get_mapped(view)) || g_get_monotonic_time() > until)
                break;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
        GtkTreeIter row;
        ASSERT_TRUE(gtk_tree_model_get_iter(model, &row, path));
        gtk_tree_view_column_cell_set_cell_data(column, model, &row, FALSE, FALSE);
        gint x = 0, width = 0;
        ASSERT_TRUE(gtk_tree_view_column_cell_get_position(column, toggle(), &x, &width));
        ASSERT_GT(area.height, 0);
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window =
                GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(GTK_TREE_VIEW(view))));
            event->button.send_event = TRUE;
            // A second apart: no two clicks make a double-click.
            event->button.time = clock_ms += 1000;
            event->button.x = area.x + x + width / 2.0;
            event->button.y = area.y + area.height / 2.0;
            event->button.button = 1;
            gdk_event_set_device(
                event,
                gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        gtk_tree_path_free(path);
        while (gtk_events_pending())
            gtk_main_iteration();
    }

    GtkWidget* toplevel = nullptr;
    GtkWidget* socket = nullptr;
    GtkWidget* view = nullptr;
    // The clicks' clock, one for the whole process: GTK tells a double-click by the time since
    // the last press, also one sent to an earlier test's window.
    inline static guint32 clock_ms = 0;
};

TEST_F(gtk_window, checkBoxesChooseFilesAndFoldersFollowTheirFiles) {
    std::string source = metainfo("Show", {{{"S1", "e1.mp4"}, bytes(16384, 1)},
                                           {{"S1", "e2.mp4"}, bytes(16384, 2)},
                                           {{"notes.txt"}, bytes(100, 3)},
                                           {{"S1", "sub", "e2.srt"}, bytes(100, 4)}});
    plugin_instance& instance = open_in_socket(source);
    ASSERT_NE(instance.torrent, nullptr);
    ASSERT_NE(view, nullptr);
    torrent& t = *instance.torrent;
    // Every file is wanted until a choice; each file shows its index for --select.
    EXPECT_EQ(boxes(),
              "[x] Show\n"
              "  [x] S1\n"
              "    [x] e1.mp4 #0\n"
              "    [x] e2.mp4 #1\n"
              "    [x] sub\n"
              "      [x] e2.srt #3\n"
              "  [x] notes.txt #2\n");

    // A file's box drops that file alone; its folders are then mixed.
    click_box({0, 0, 1});
    EXPECT_FALSE(file_wanted(t, 1));
    EXPECT_TRUE(file_wanted(t, 0) && file_wanted(t, 2) && file_wanted(t, 3));
    EXPECT_EQ(boxes(),
              "[~] Show\n"
              "  [~] S1\n"
              "    [x] e1.mp4 #0\n"
              "    [ ] e2.mp4 #1\n"
              "    [x] sub\n"
              "      [x] e2.srt #3\n"
              "  [x] notes.txt #2\n");

    // A mixed folder's box takes every file beneath it; a checked one drops them all, those in
    // its sub-folders too.
    click_box({0, 0});
    EXPECT_TRUE(file_wanted(t, 1));
    EXPECT_EQ(boxes().substr(0, 20), "[x] Show\n  [x] S1\n  ");
    click_box({0, 0});
    for (std::uint32_t k : {0u, 1u, 3u})
        EXPECT_FALSE(file_wanted(t, k)) << k;
    EXPECT_TRUE(file_wanted(t, 2));
    EXPECT_EQ(boxes(),
              "[~] Show\n"
              "  [ ] S1\n"
              "    [ ] e1.mp4 #0\n"
              "    [ ] e2.mp4 #1\n"
              "    [ ] sub\n"
              "      [ ] e2.srt #3\n"
              "  [x] notes.txt #2\n");

    // The root's box takes everything again. A choice made elsewhere (here the engine's own
    // call) shows at the next refresh.
    click_box({0});
    for (std::uint32_t k = 0; k < 4; ++k)
        EXPECT_TRUE(file_wanted(t, k)) << k;
    set_file_wanted(t, 2, false);
    refresh_status(instance);
    EXPECT_EQ(boxes().substr(0, boxes().find('\n')), "[~] Show");
    EXPECT_EQ(boxes().substr(boxes().rfind("  ")), "  [ ] notes.txt #2\n");
    // The rows still open their addresses.
    requested_urls.clear();
    activate({0, 1});
    ASSERT_EQ(requested_urls.size(), 1u);
    EXPECT_EQ(requested_urls[0].url,
              "http://localhost:5700/" + hex_encode(t.info_hash) + "/files/Show/notes.txt");
}

TEST_F(gtk_window, foldersAppearOnceWithTheFolderIconAndFollowTheirFiles) {
    // One piece per file: x, y, c and z are pieces 0 to 3.
    const std::string dir = "03 dir \xc3\xbc", y_name = "y \xc3\xb1.txt";
    std::string source = metainfo("Show", {{{dir, "x.mp4"}, bytes(16384, 1)},
                                           {{dir, "b", y_name}, bytes(16384, 2)},
                                           {{"c.txt"}, bytes(16384, 3)},
                                           {{dir, "z.mp4"}, bytes(16384, 4)}});
    plugin_instance& instance = open_in_socket(source);
    ASSERT_NE(instance.torrent, nullptr);
    ASSERT_NE(view, nullptr);
    const std::string video = "video-x-generic", text = "text-x-generic";
    EXPECT_EQ(rows(),
              "Show folder #0 expanded dim\n"
              "  " +
                  dir +
                  " folder #0 dim\n"
                  "    x.mp4 " +
                  video +
                  " #0 dim\n"
                  "    b folder #1 dim\n"
                  "      " +
                  y_name + " " + text +
                  " #1 dim\n"
                  "    z.mp4 " +
                  video +
                  " #3 dim\n"
                  "  c.txt " +
                  text + " #2 dim\n");

    torrent& t = *instance.torrent;
    set_present(t, {true, true, false, true});
    refresh_status(instance);
    EXPECT_EQ(rows(),
              "Show folder #0 expanded dim\n"
              "  " +
                  dir +
                  " folder #0\n"
                  "    x.mp4 " +
                  video +
                  " #0\n"
                  "    b folder #1\n"
                  "      " +
                  y_name + " " + text +
                  " #1\n"
                  "    z.mp4 " +
                  video +
                  " #3\n"
                  "  c.txt " +
                  text + " #2 dim\n");
    set_present(t, {true, false, true, true});
    refresh_status(instance);
    EXPECT_EQ(rows(),
              "Show folder #0 expanded dim\n"
              "  " +
                  dir +
                  " folder #0 dim\n"
                  "    x.mp4 " +
                  video +
                  " #0\n"
                  "    b folder #1 dim\n"
                  "      " +
                  y_name + " " + text +
                  " #1 dim\n"
                  "    z.mp4 " +
                  video +
                  " #3\n"
                  "  c.txt " +
                  text + " #2\n");
    set_present(t, {true, true, true, true});
    refresh_status(instance);
    EXPECT_EQ(rows().substr(0, rows().find('\n')), "Show folder #0 expanded");

    // A row opens the address of its item: the folder's one row, the file inside it, the root.
    std::string base = "http://localhost:5700/" + hex_encode(t.info_hash) + "/files/Show";
    requested_urls.clear();
    activate({0, 0, 1});
    activate({0, 0, 1, 0});
    activate({0, 1});
    activate({0});
    EXPECT_EQ(requested_urls,
              (std::vector<url_request>{{base + "/" + dir + "/b", "_self"},
                                        {base + "/" + dir + "/b/" + y_name, "_self"},
                                        {base + "/c.txt", "_self"},
                                        {base, "_self"}}));
}

TEST_F(gtk_window, aSingleFileKeepsItsContentTypeIcon) {
    plugin_instance& instance = open_in_socket(metainfo("clip.mp4", {{{}, bytes(20000, 5)}}));
    ASSERT_NE(instance.torrent, nullptr);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(rows(), "clip.mp4 video-x-generic #0 dim\n");
    // Its one box is the file's.
    click_box({0});
    EXPECT_FALSE(file_wanted(*instance.torrent, 0));
    EXPECT_EQ(boxes(), "[ ] clip.mp4 #0\n");
}

GtkWidget* find_widget(GtkWidget* widget, bool (*wanted)(GtkWidget*)) {
    if (wanted(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct search {
        bool (*wanted)(GtkWidget*);
        GtkWidget* found;
    } s{wanted, nullptr};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* state = static_cast<search*>(data);
            if (!state->found) state->found = find_widget(child, state->wanted);
        },
        &s);
    return s.found;
}

GtkAllocation allocation_of(GtkWidget* widget) {
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    return a;
}

// The status line at the default width: a short one in its one line, one longer than the
// window is wide whole in two lines, between the tree (which gives up the room) and the
// progress bar, and back to one line after.
TEST_F(gtk_window, theStatusLineIsShownWholeAtTheDefaultWidth) {
    // No torrent loaded: the engine's once-a-second refresh leaves the text as it is set here.
    plugin_instance& instance = open_in_socket("/nonexistent/none.torrent");
    ASSERT_EQ(instance.torrent, nullptr);
    GtkWidget* label = find_widget(socket, [](GtkWidget* w) -> bool {
        return GTK_IS_LABEL(w) && std::string(gtk_widget_get_name(w)) == "status";
    });
    GtkWidget* bar =
        find_widget(socket, [](GtkWidget* w) -> bool { return GTK_IS_PROGRESS_BAR(w); });
    ASSERT_NE(label, nullptr);
    ASSERT_NE(bar, nullptr);
    const std::string short_line =
        "0/0 connections; 0/2 pieces downloaded (0%); 0B/s DOWN; 0B/s UP   ";
    const std::string long_line =
        "12/41 connections; 1200/4800 pieces downloaded (25%); 1023KB/s "
        "DOWN; 1023KB/s UP   DHT: no nodes yet, bootstrapping from 4";
    const struct {
        const std::string& text;
        int lines;
    } cases[] = {{short_line, 1}, {long_line, 2}, {short_line, 1}};
    for (const auto& c : cases) {
        set_status(instance, c.text);
        // The new places are taken at the frame clock's next layout: a few frames of time.
        const gint64 until = g_get_monotonic_time() + 300 * 1000;
        while (g_get_monotonic_time() < until)
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), c.text);
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        const GtkAllocation text = allocation_of(label);
        const GtkAllocation tree = allocation_of(gtk_widget_get_parent(view));
        const GtkAllocation progress = allocation_of(bar);
        EXPECT_EQ(pango_layout_get_line_count(layout), c.lines) << c.text;
        EXPECT_LE(width, text.width) << c.text;
        EXPECT_LE(height, text.height) << c.text;
        EXPECT_LE(tree.y + tree.height, text.y) << c.text;
        EXPECT_LE(text.y + text.height, progress.y) << c.text;
        EXPECT_LE(progress.y + progress.height, 420) << c.text;
    }
}

}  // namespace
}  // namespace kelvara
