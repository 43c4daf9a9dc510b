// What a viewer's browser meets: links of every page leading to their files whatever the names
// hold, folder pages at every level, HEAD, and requests that name another host.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixture.h"
#include "httpd/pages.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class viewer : public http_fixture {
  protected:
    void SetUp() override {
        http_fixture::SetUp();
        show = &make_torrent("Show <b>&'\"",
                             {{{"Season 1", "e01 déjà vu+1.bin"}, content(300, 1)},
                              {{"Season 1", "Extras #2", "100% ?.txt"}, content(200, 2)},
                              {{"Season 1", "e02.bin"}, content(100, 3)},
                              {{"clip<img src=x onerror=alert(1)>.txt"}, content(50, 4)},
                              {{"Season 2", "e01.bin"}, content(10, 5)}},
                             256);
        hex = hex_encode(show->info_hash);
    }
    std::string fetch_quiet(const std::string& request) {
        ::testing::internal::CaptureStdout();
        std::string got = fetch(request);
        ::testing::internal::GetCapturedStdout();
        return got;
    }
    torrent* show;
    std::string hex;
};

// Resolves a relative link against a page's address the way a browser does for these forms.
std::string resolve(const std::string& page, const std::string& href) {
    return page.substr(0, page.rfind('/') + 1) + href;
}

std::vector<std::string> links(const std::string& page) {
    std::vector<std::string> out;
    std::regex href("href='([^']*)'");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), href);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST_F(viewer, everyLinkOfEveryPageLeadsToItsFileWithAndWithoutTheFinalSlash) {
    // Walk the pages from the torrent list, as a browser following every link would; every
    // folder address also without its final slash.
    std::vector<std::string> queue = {"/"};
    std::set<std::string> seen, files;
    while (!queue.empty()) {
        std::string address = queue.back();
        queue.pop_back();
        if (!seen.insert(address).second) continue;
        std::string got = fetch_quiet(get(address, "Accept: text/html\r\n"));
        ASSERT_TRUE(got.starts_with("HTTP/1.")) << address;
        if (got.find("Content-Type: text/html") == std::string::npos) {
            files.insert(address);
            continue;
        }
        ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << address;
        // Nothing of a name reaches the page as markup.
        EXPECT_EQ(got.find("<img"), std::string::npos) << address;
        EXPECT_EQ(got.find("<b>&"), std::string::npos) << address;
        for (const std::string& href : links(got)) {
            // The list also links the torrents of other tests of this process.
            if (address == "/" && !href.starts_with(hex)) continue;
            EXPECT_EQ(href.find_first_of(" #?+'\"<>"), std::string::npos) << href;
            std::string target = resolve(address, href);
            queue.push_back(target);
            if (target.ends_with("/")) queue.push_back(target.substr(0, target.size() - 1));
        }
    }
    // Every file was reached, and each address gives that file's bytes.
    EXPECT_EQ(files.size(), 5u);
    struct row {
        std::string path;
        std::string bytes;
    } rows[] = {{"Season 1/e01 déjà vu+1.bin", content(300, 1)},
                {"Season 1/Extras #2/100% ?.txt", content(200, 2)},
                {"Season 1/e02.bin", content(100, 3)},
                {"clip<img src=x onerror=alert(1)>.txt", content(50, 4)},
                {"Season 2/e01.bin", content(10, 5)}};
    for (const row& r : rows) {
        std::string address =
            "/" + hex + "/files/" + url_encode(info_of(*show).name) + "/" + url_encode(r.path);
        EXPECT_TRUE(files.count(address)) << address;
        std::string got = fetch_quiet(get(address));
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + r.bytes)) << address;
    }
}

TEST_F(viewer, aFolderPageShowsWhatLiesDirectlyBelowSubFoldersFirst) {
    std::string season = "/" + hex + "/files/" + url_encode(info_of(*show).name) + "/Season%201";
    std::string got = fetch_quiet(get(season + "/", "Accept: text/html\r\n"));
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<!DOCTYPE html>\n"
              "<b><a href='Extras%20%232/'>Extras #2/\n</a></b><br />"
              "<b><a href='e01%20d%C3%A9j%C3%A0%20vu%2B1.bin'>e01 déjà vu+1.bin\n</a></b><br />"
              "<b><a href='e02.bin'>e02.bin\n</a></b><br />");
    got = fetch_quiet(get(season));
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
              "Extras #2/\ne01 déjà vu+1.bin\ne02.bin\n");
    // A folder that does not exist: no file lies below it.
    EXPECT_EQ(fetch_quiet(get(season + "x")), "");
}

TEST_F(viewer, headGetsTheHeadOfTheSameAnswerAlone) {
    std::string name = url_encode(info_of(*show).name);
    std::string file = "/" + hex + "/files/" + name + "/Season%202/e01.bin";
    struct row {
        std::string target, headers;
    } rows[] = {{file, ""},
                {file, "Range: bytes=2-5\r\n"},
                {file, "Range: bytes=50-\r\n"},
                {"/", "Accept: text/html\r\n"},
                {"/" + hex + "/files/" + name, ""},
                {"/nothing", ""}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.target + " " + r.headers);
        std::string whole = fetch_quiet(get(r.target, r.headers));
        std::string head = fetch_quiet("HEAD " + r.target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                       r.headers + "\r\n");
        EXPECT_EQ(head, whole.substr(0, whole.find("\r\n\r\n") + 4));
    }
    EXPECT_FALSE(read_by_client(*show));
}

TEST_F(viewer, onlyRequestsForThisMachinesLoopbackNamesAreAnswered) {
    const std::string forbidden = "HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\nForbidden";
    struct row {
        std::string host;  // empty: no Host line
        bool allowed;
    } rows[] = {
        {"localhost", true},
        {"localhost:5700", true},
        {"LocalHost:5700", true},
        {"127.0.0.1", true},
        {"127.0.0.1:5700", true},
        {"[::1]", true},
        {"[::1]:5700", true},
        {"localhost:" + std::to_string(port), true},
        {"", true},
        {"evil.example", false},
        {"evil.example:5700", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io:5700", false},
        {"localhost:80", false},
        {"127.0.0.2:5700", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        std::string request = "GET / HTTP/1.1\r\n";
        if (!r.host.empty()) request += "Host: " + r.host + "\r\n";
        ::testing::internal::CaptureStderr();
        std::string got = fetch_quiet(request + "Accept: */*\r\n\r\n");
        ::testing::internal::GetCapturedStderr();
        if (r.allowed) {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n"));
        } else {
            EXPECT_EQ(got, forbidden);
        }
        // No answer lets another origin read it.
        EXPECT_EQ(got.find("Access-Control"), std::string::npos);
    }
}

// A torrent's own page or image cannot run script with this origin's rights; its media still
// plays in the browser's player, which loads nothing in a sandboxed document.
TEST_F(viewer, filesThatCouldRunScriptAreSandboxedAndNothingIsSniffed) {
    torrent& t = make_torrent("mixed",
                              {{{"page.html"}, "<script>alert(1)</script>"},
                               {{"pic.svg"}, "<svg xmlns='http://www.w3.org/2000/svg'/>"},
                               {{"noext"}, "<html>"},
                               {{"clip.mp4"}, content(10, 1)},
                               {{"song.mp3"}, content(10, 2)}},
                              256);
    struct row {
        std::string file;
        bool sandboxed;
    } rows[] = {{"page.html", true},
                {"pic.svg", true},
                {"noext", true},
                {"clip.mp4", false},
                {"song.mp3", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.file);
        std::string got =
            fetch_quiet(get("/" + hex_encode(t.info_hash) + "/files/mixed/" + r.file));
        std::string head = got.substr(0, got.find("\r\n\r\n") + 4);
        EXPECT_EQ(head.find("Content-Security-Policy: sandbox\r\n") != std::string::npos,
                  r.sandboxed);
        EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    }
}

TEST(pages_text, namesAreEscapedAndLinksEncoded) {
    EXPECT_EQ(html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(url_encode("a b/#?%+~-._Zé"), "a%20b/%23%3F%25%2B~-._Z%C3%A9");
}

}  // namespace
}  // namespace kelvara
