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

    GtkWidget* toplevel = nullptr;
    GtkWidget* socket = nullptr;
    GtkWidget* view = nullptr;
};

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
