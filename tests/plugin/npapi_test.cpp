// npkelvara.so loaded the way a browser loads it: dlopen, the exports, the handler table, and
// page elements fed streams. Without a display the plug-in draws its console form into the
// file descriptor given as the window, so each instance's window here is a file to read.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/npapi.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> statuses;

void record_status(NPP, const char* message) {
    statuses.push_back(message);
}

std::string read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class browser : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvara-npapi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root + "/tmp");
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        library = dlopen(NPKELVARA_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        get_entry_points = symbol<NP_GetEntryPointsFunc>("NP_GetEntryPoints");
        initialize = symbol<NP_InitializeFunc>("NP_Initialize");
        shutdown = symbol<NP_ShutdownFunc>("NP_Shutdown");
        mime_description = symbol<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription");
        register_server = symbol<DllRegisterServerFunc>("DllRegisterServer");
        statuses.clear();
    }
    // Where the plug-in keeps the torrents' content: its private folder in TMPDIR.
    std::string store() const { return root + "/tmp/kelvara-" + std::to_string(::geteuid()); }
    void TearDown() override {
        for (auto& e : elements)
            if (e->npp.pdata) funcs.destroy(&e->npp, nullptr);
        for (auto& e : elements)
            if (e->fd >= 0) close(e->fd);
        if (shutdown) shutdown();
        fs::remove_all(root);
    }

    template <typename F>
    F symbol(const char* name) {
        auto f = reinterpret_cast<F>(dlsym(library, name));
        EXPECT_NE(f, nullptr) << name;
        return f;
    }

    // The Unix start: the browser's table in, the plug-in's table out.
    void start() {
        browser_table.size = sizeof browser_table;
        browser_table.status = record_status;
        funcs.size = sizeof funcs;
        ASSERT_EQ(initialize(&browser_table, &funcs), NPERR_NO_ERROR);
        ASSERT_NE(funcs.newp, nullptr);
    }

    struct element {
        NPP_t npp{};
        NPWindow window{};
        NPStream stream{};
        std::string console;  // the file the console form writes to
        int fd = -1;
    };

    element& add_element() {
        auto e = std::make_unique<element>();
        EXPECT_EQ(funcs.newp(nullptr, &e->npp, NP_EMBED, 0, nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        e->console = root + "/console" + std::to_string(elements.size());
        e->fd = open(e->console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        e->window.window = reinterpret_cast<void*>(static_cast<intptr_t>(e->fd));
        e->window.width = 640;
        e->window.height = 420;
        EXPECT_EQ(funcs.setwindow(&e->npp, &e->window), NPERR_NO_ERROR);
        elements.push_back(std::move(e));
        return *elements.back();
    }

    void stream(element& e, const std::string& file, NPReason reason) {
        std::uint16_t mode = NP_NORMAL;
        ASSERT_EQ(funcs.newstream(&e.npp, nullptr, &e.stream, 0, &mode), NPERR_NO_ERROR);
        EXPECT_EQ(mode, NP_ASFILEONLY);
        funcs.asfile(&e.npp, &e.stream, file.c_str());
        EXPECT_EQ(funcs.destroystream(&e.npp, &e.stream, reason), NPERR_NO_ERROR);
    }

    std::string make_torrent(const std::string& name, std::size_t length) {
        std::string content(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            content[i] = static_cast<char>(i * 31 % 253);
        fs::create_directories(root + "/src");
        std::ofstream(root + "/src/" + name, std::ios::binary) << content;
        std::string out = root + "/" + name + ".torrent";
        std::string command =
            "mktorrent -l 15 -o '" + out + "' '" + root + "/src/" + name + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return out;
    }

    // Runs the main loop (the pump's timer and sockets) for about this long.
    static void run_loop_for(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Runs the main loop until `done` holds (true) or ten seconds have passed (false).
    static bool run_loop_until(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static std::size_t count(const std::string& text, const std::string& line) {
        std::size_t n = 0;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            n += l == line;
        return n;
    }

    std::string root;
    void* library = nullptr;
    NP_GetEntryPointsFunc get_entry_points = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc mime_description = nullptr;
    DllRegisterServerFunc register_server = nullptr;
    NPNetscapeFuncs browser_table{};
    NPPluginFuncs funcs{};
    std::vector<std::unique_ptr<element>> elements;
};

TEST_F(browser, entryPointsRefuseAShortTableAndFillTheRest) {
    NPPluginFuncs table;
    std::memset(&table, 0xab, sizeof table);
    table.size = 59;
    EXPECT_EQ(get_entry_points(&table), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs untouched;
    std::memset(&untouched, 0xab, sizeof untouched);
    untouched.size = 59;
    EXPECT_EQ(std::memcmp(&table, &untouched, sizeof table), 0);

    for (std::uint16_t size : {std::uint16_t{60}, std::uint16_t{sizeof table}}) {
        std::memset(&table, 0, sizeof table);
        table.size = size;
        table.version = 0x1b;
        table.javaClass = &table;
        EXPECT_EQ(get_entry_points(&table), NPERR_NO_ERROR);
        EXPECT_EQ(table.size, size);
        EXPECT_EQ(table.version, 0x1b);
        EXPECT_EQ(table.javaClass, &table);
        for (void* slot :
             {(void*)table.newp, (void*)table.destroy, (void*)table.setwindow,
              (void*)table.newstream, (void*)table.destroystream, (void*)table.asfile,
              (void*)table.writeready, (void*)table.write, (void*)table.print, (void*)table.event,
              (void*)table.urlnotify, (void*)table.getvalue, (void*)table.setvalue})
            EXPECT_NE(slot, nullptr);
    }

    // The Unix start fills the same table; the one-argument form fills none.
    NPNetscapeFuncs browser_funcs{};
    browser_funcs.size = sizeof browser_funcs;
    NPPluginFuncs unix_table{};
    unix_table.size = sizeof unix_table;
    EXPECT_EQ(initialize(&browser_funcs, &unix_table), NPERR_NO_ERROR);
    EXPECT_EQ(unix_table.newp, table.newp);
    EXPECT_EQ(initialize(&browser_funcs, nullptr), NPERR_NO_ERROR);
    unix_table.size = 59;
    unix_table.newp = nullptr;
    EXPECT_EQ(initialize(&browser_funcs, &unix_table), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(unix_table.newp, nullptr);

    EXPECT_STREQ(mime_description(), "application/x-bittorrent:torrent:Kelvara plugin");
    EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
}

TEST_F(browser, handlersAnswerAsPublishedAndInstancesComeAndGo) {
    start();
    NPP_t npp{};
    ASSERT_EQ(funcs.newp(nullptr, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    EXPECT_NE(npp.pdata, nullptr);
    EXPECT_EQ(funcs.getvalue(&npp, NPPVpluginNeedsXEmbed, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(funcs.setvalue(&npp, NPNVSupportsXEmbedBool, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(funcs.writeready(&npp, nullptr), 0);
    EXPECT_EQ(funcs.write(&npp, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(funcs.event(&npp, nullptr), 0);
    funcs.print(&npp, nullptr);
    funcs.urlnotify(&npp, "x", NPRES_DONE, nullptr);
    std::uint16_t mode = NP_SEEK;
    NPStream s{};
    EXPECT_EQ(funcs.newstream(&npp, nullptr, &s, 1, &mode), NPERR_NO_ERROR);
    EXPECT_EQ(mode, NP_ASFILEONLY);

    NPSavedData* saved = reinterpret_cast<NPSavedData*>(&npp);
    EXPECT_EQ(funcs.destroy(&npp, &saved), NPERR_NO_ERROR);
    EXPECT_EQ(npp.pdata, nullptr);
    EXPECT_EQ(saved, nullptr) << "no saved data is produced";
    // Again, now without private data.
    EXPECT_EQ(funcs.destroy(&npp, nullptr), NPERR_NO_ERROR);
    // A window record without a handle makes no controls; a stream ending badly loads nothing.
    NPP_t other{};
    ASSERT_EQ(funcs.newp(nullptr, &other, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    NPWindow none{};
    EXPECT_EQ(funcs.setwindow(&other, &none), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.destroy(&other, nullptr), NPERR_NO_ERROR);
}

TEST_F(browser, theUploadLimitAttributeAmongTheElementsOthersIsTakenOrReported) {
    start();
    // As a page's <embed> gives them: every attribute, in the page's order and case.
    char type[] = "type", src[] = "src", limit[] = "Upload-Limit", width[] = "width";
    char mime[] = "application/x-bittorrent", file[] = "clip.torrent", rate[] = "400k",
         bad[] = "fast", pixels[] = "640";
    char* argn[] = {type, src, limit, width};
    char* good_values[] = {mime, file, rate, pixels};
    char* bad_values[] = {mime, file, bad, pixels};
    NPP_t first{}, second{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(funcs.newp(mime, &first, NP_EMBED, 4, argn, good_values, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.newp(mime, &second, NP_EMBED, 4, argn, bad_values, nullptr), NPERR_NO_ERROR);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "upload limit 409600 bytes/s\n");
    EXPECT_EQ(err,
              "upload-limit fast: not a number of bytes per second (for example 250000, 400k "
              "or 1.5M)\n");
    EXPECT_NE(second.pdata, nullptr);
    EXPECT_EQ(funcs.destroy(&first, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(funcs.destroy(&second, nullptr), NPERR_NO_ERROR);
    // 0 is no limit, as before any element asked for one.
    char zero[] = "0";
    char* no_limit[] = {mime, file, zero, pixels};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(funcs.newp(mime, &first, NP_EMBED, 4, argn, no_limit, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "upload limit 0 bytes/s\n");
    EXPECT_EQ(funcs.destroy(&first, nullptr), NPERR_NO_ERROR);
}

TEST_F(browser, streamEndingWithAnErrorLoadsNothing) {
    start();
    std::string source = make_torrent("clip.bin", 70000);
    element& e = add_element();
    stream(e, source, NPRES_NETWORK_ERR);
    run_loop_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(read_all(e.console), "Initializing...\nDownloading torrent...\n");
    EXPECT_FALSE(fs::exists(store() + "/clip.bin")) << "nothing was loaded";
}

TEST_F(browser, loadedTorrentShowsTreeStatusAndProgressOnTheConsole) {
    start();
    std::string source = make_torrent("clip.bin", 70000);
    fs::create_directory(store());
    fs::copy_file(root + "/src/clip.bin", store() + "/clip.bin");
    element& e = add_element();
    stream(e, source, NPRES_DONE);
    // Three pieces, the first verified by the start-up check, the others by the background
    // check without anyone asking; then the file is ready. The status line comes every
    // second, the tree mark and the full bar once: one more status line shows it.
    const std::string complete =
        "0/0 connections; 3/3 pieces downloaded (100%); 0B/s DOWN; 0B/s UP   ";
    EXPECT_TRUE(run_loop_until([&] {
        const std::string now = read_all(e.console);
        return count(now, "[x] clip.bin") > 0 && count(now, complete) > 0;
    }));
    const std::size_t lines_then = count(read_all(e.console), complete);
    EXPECT_TRUE(run_loop_until([&] { return count(read_all(e.console), complete) > lines_then; }));
    std::string console = read_all(e.console);
    EXPECT_TRUE(console.starts_with(
        "Initializing...\nDownloading torrent...\nConnecting...\nFiles:\n[ ] clip.bin\n"))
        << console;
    EXPECT_EQ(count(console, "progress [####################]"), 1u) << console;
    EXPECT_EQ(count(console, "[x] clip.bin"), 1u) << console;
    EXPECT_TRUE(statuses.empty());
}

TEST_F(browser, failedLoadShowsTheErrorAndTellsTheBrowser) {
    start();
    element& e = add_element();
    stream(e, root + "/none.torrent", NPRES_DONE);
    std::string error = "Failed to open " + root + "/none.torrent: No such file or directory";
    EXPECT_EQ(statuses, std::vector<std::string>{error});
    EXPECT_TRUE(run_loop_until(
        [&] { return count(read_all(e.console), "progress [....................]") > 0; }));
    // The browser is told, and shows it where the console is: the console form does not
    // write it a second time.
    EXPECT_EQ(read_all(e.console),
              "Initializing...\nDownloading torrent...\nConnecting...\nprogress "
              "[....................]\n");
}

TEST_F(browser, twoInstancesAndTheDestructionOfTheFirst) {
    start();
    std::string one = make_torrent("one.bin", 40000);
    std::string two = make_torrent("two.bin", 40000);
    element& first = add_element();
    element& second = add_element();
    stream(first, one, NPRES_DONE);
    stream(second, two, NPRES_DONE);
    const std::string line_one =
        "0/0 connections; 0/2 pieces downloaded (0%); 0B/s DOWN; 0B/s UP   ";
    EXPECT_TRUE(run_loop_until([&] { return count(read_all(first.console), line_one) > 0; }));

    EXPECT_EQ(funcs.destroy(&first.npp, nullptr), NPERR_NO_ERROR);
    std::size_t first_lines = read_all(first.console).size();
    std::size_t second_refreshes = count(read_all(second.console), line_one);
    // The second goes on refreshing; nothing reaches the freed first meanwhile.
    EXPECT_TRUE(run_loop_until(
        [&] { return count(read_all(second.console), line_one) > second_refreshes; }));
    EXPECT_EQ(read_all(first.console).size(), first_lines) << "nothing reaches a freed instance";
}

TEST_F(browser, registrationLinksTheLibraryIntoThePerUserFolder) {
    const char* old_home = getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    setenv("HOME", (root + "/home").c_str(), 1);
    EXPECT_EQ(register_server(), 0);
    std::string link = root + "/home/.mozilla/plugins/npkelvara.so";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::canonical(NPKELVARA_PATH));
    EXPECT_EQ(register_server(), 0) << "registering again replaces the link";
    EXPECT_TRUE(fs::is_symlink(link));

    // A home where no folder can be made: the message box (no display: standard error).
    std::ofstream(root + "/file") << "x";
    setenv("HOME", (root + "/file").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(register_server(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RegCreateKey() failed\n");
    setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
