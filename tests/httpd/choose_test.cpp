// Choosing a file from its watch page: the POST that only this server's own pages may make, and
// what the pages show of a file not chosen.
#include <gtest/gtest.h>

#include "common/digest.h"
#include "fixture.h"
#include "torrent/selection.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class choosing : public http_fixture {
  protected:
    std::string fetch_quiet(const std::string& request) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        std::string got = fetch(request);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        return got;
    }
};

const std::string forbidden = "HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\nForbidden";
const std::string not_found = "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nNot found";
const std::string not_allowed =
    "HTTP/1.0 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n";
const std::string chosen =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n{\"wanted\":true}";

TEST_F(choosing, onlyThisServersOwnPagesChooseAFile) {
    torrent& t = make_torrent("Choice", {{{"e1.mp4"}, "one"}, {{"e2.mp4"}, "two"}}, 4, false);
    const std::string hex = hex_encode(t.info_hash);
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    struct row {
        const char* what;
        std::string target, headers, answer;
        bool wanted;  // file 1 afterwards
    } rows[] = {
        {"no Origin (not a browser's fetch)", "/" + hex + "/choose/1", "", forbidden, false},
        {"another site", "/" + hex + "/choose/1", "Origin: http://example.com\r\n", forbidden,
         false},
        {"an opaque origin", "/" + hex + "/choose/1", "Origin: null\r\n", forbidden, false},
        {"a name that begins as this server's", "/" + hex + "/choose/1",
         "Origin: " + own + ".example.com\r\n", forbidden, false},
        {"another port of this machine", "/" + hex + "/choose/1",
         "Origin: http://127.0.0.1:8080\r\n", forbidden, false},
        {"a file past the last", "/" + hex + "/choose/2", "Origin: " + own + "\r\n", not_found,
         false},
        {"no such torrent", "/" + std::string(40, '0') + "/choose/1", "Origin: " + own + "\r\n",
         not_found, false},
        {"not a file's index", "/" + hex + "/choose/1x", "Origin: " + own + "\r\n", not_allowed,
         false},
        {"another address", "/" + hex + "/files/Choice/e2.mp4", "Origin: " + own + "\r\n",
         not_allowed, false},
        {"the watch page's own", "/" + hex + "/choose/1",
         "Origin: http://localhost:" + std::to_string(port) + "\r\n", chosen, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string reason;
        ASSERT_TRUE(choose_files(t, {0}, reason));
        EXPECT_EQ(fetch_quiet("POST " + r.target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              r.headers + "Content-Length: 0\r\n\r\n"),
                  r.answer);
        EXPECT_EQ(file_wanted(t, 1), r.wanted);
        EXPECT_TRUE(file_wanted(t, 0));
    }
    // A GET changes nothing.
    std::string reason;
    ASSERT_TRUE(choose_files(t, {0}, reason));
    EXPECT_EQ(fetch_quiet(get("/" + hex + "/choose/1", "Origin: " + own + "\r\n")), not_found);
    EXPECT_FALSE(file_wanted(t, 1));
}

TEST_F(choosing, theWatchPagesTellAFileNotChosenAndOfferIt) {
    torrent& t = make_torrent("Offered", {{{"e1.mp4"}, "one"}, {{"e2.mp4"}, "two"}}, 4, false);
    const std::string hex = hex_encode(t.info_hash);
    std::string reason;
    ASSERT_TRUE(choose_files(t, {0}, reason));
    const std::string index = fetch_quiet(get("/watch"));
    EXPECT_NE(index.find("e2.mp4</a> 0% here, not chosen</li>"), std::string::npos) << index;
    EXPECT_NE(index.find("e1.mp4</a> 0% here</li>"), std::string::npos) << index;
    const std::string offered = fetch_quiet(get("/" + hex + "/watch/e2.mp4"));
    EXPECT_NE(offered.find("data-address=\"/" + hex + "/choose/1\""), std::string::npos);
    EXPECT_EQ(fetch_quiet(get("/" + hex + "/watch/e1.mp4")).find("choose"), std::string::npos);
}

}  // namespace
}  // namespace kelvara
