// Requests and pages byte for byte, over real loopback connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "peer/peer_acceptor.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

class pages : public http_fixture {
  protected:
    void SetUp() override {
        http_fixture::SetUp();
        album = &make_torrent("album",
                              {{{"a.txt"}, content(300, 1)},
                               {{"dir", "file.mkv"}, content(400, 2)},
                               {{"noext"}, content(100, 3)}},
                              256);
        movie = &make_torrent("movie.mp4", {{{}, content(1000, 4)}}, 256);
        // A magnet link still without its info dictionary.
        ::testing::internal::CaptureStdout();
        magnet = &open_torrent("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233");
        ::testing::internal::GetCapturedStdout();
        a = hex_encode(album->info_hash);
        m = hex_encode(movie->info_hash);
    }
    torrent *album, *movie, *magnet;
    std::string a, m;
};

const std::string html_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
const std::string plain_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
const std::string not_found = "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\nNot found";

TEST_F(pages, answersEveryRouteByteForByte) {
    std::string plain_list;
    for (torrent* t : torrents)
        plain_list += hex_encode(t->info_hash) + "\n";
    std::string html_list = html_head + "<!DOCTYPE html>\n";
    for (torrent* t : torrents) {
        if (t->metadata.empty()) continue;
        std::string hex = hex_encode(t->info_hash);
        html_list +=
            "<a href='" + hex + "/files/'>" + hex + " / " + info_of(*t).name + "</a><br />\n";
    }
    // Without the final slash the links carry the address's last field, so that they lead to
    // the same places.
    auto album_files_html = [](const std::string& base) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
               "<!DOCTYPE html>\n<b><a href='" +
               base + "a.txt'>a.txt\n</a></b><br /><b><a href='" + base +
               "dir/file.mkv'>dir/file.mkv\n</a></b><br /><b><a href='" + base +
               "noext'>noext\n</a></b><br />";
    };
    struct row {
        const char* name;
        std::string request, answer;
    } rows[] = {
        {"browser list", get("/", "Accept: text/html,application/xhtml+xml\r\n"), html_list},
        {"plain list", get("/", "Accept: */*\r\n"), plain_head + plain_list},
        {"complete without the empty line", "GET / HTTP/1.0\r\nAccept: text/html\r\n", html_list},
        {"lower-case accept", get("/", "accept: text/html\r\n"), plain_head + plain_list},
        {"value ends at a blank", get("/", "Accept: x text/html\r\n"), plain_head + plain_list},
        {"first of two Accept", get("/", "Accept: text/html\r\nAccept: */*\r\n"), html_list},
        {"query right after /", get("/?x=1"), not_found},
        {"upper-case hex", get("/" + hex_encode(album->info_hash).substr(0, 0) + "ABC"), not_found},
        {"hex alone", get("/" + a), not_found},
        {"hex, not files", get("/" + a + "/file"), not_found},
        {"folder", get("/" + a + "/files"), plain_head + "album"},
        {"folder with slash", get("/" + a + "/files/", "Accept: text/html\r\n"),
         html_head + "<!DOCTYPE html>\n<a href='album/'>album</a>"},
        {"folder without slash", get("/" + a + "/files", "Accept: text/html\r\n"),
         html_head + "<!DOCTYPE html>\n<a href='files/album/'>album</a>"},
        {"wrong name", get("/" + a + "/files/albun"), not_found},
        {"file list", get("/" + a + "/files/album", "Accept: text/html\r\n"),
         album_files_html("album/")},
        {"html file list with slash", get("/" + a + "/files/album/", "Accept: text/html\r\n"),
         album_files_html("")},
        {"file list with slash", get("/" + a + "/files/album/"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
         "a.txt\ndir/file.mkv\nnoext\n"},
        {"encoded slashes split fields", get("/" + a + "%2Ffiles%2Falbum%2F"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
         "a.txt\ndir/file.mkv\nnoext\n"},
        {"no such file", get("/" + a + "/files/album/dir/none.mkv"), ""},
        {"quit", get("/quit?now=1"), ""},
        {"bad escape", get("/%zz"), not_found},
        {"escape at the end", get("/" + a + "%2"), not_found},
        {"metadata not known yet", get("/" + hex_encode(magnet->info_hash) + "/files"), not_found},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ::testing::internal::CaptureStdout();
        std::string got = fetch(r.request);
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.answer);
        if (std::string(r.name) == "quit") {
            EXPECT_NE(log.find("got quit request\n"), std::string::npos);
        }
    }
    EXPECT_TRUE(http_clients.empty());
}

TEST_F(pages, fileListOfATorrentWithMissingPiecesRefreshesAndMarksOnlyReadyFiles) {
    torrent& partial = make_torrent(
        "partial", {{{"one"}, content(256, 5)}, {{"two"}, content(256, 6)}}, 256, false);
    write_stored("partial/one", content(256, 5));
    std::string got =
        fetch(get("/" + hex_encode(partial.info_hash) + "/files/partial", "Accept: text/html\r\n"));
    EXPECT_EQ(got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n<!DOCTYPE html>\n"
              "<meta http-equiv='refresh' content='9'>\n"
              "<b><a href='partial/one'>one\n</a></b><br /><a href='partial/two'>two\n</a><br />");
}

TEST_F(pages, announceAnswersWithThisProcessAsTheOnlyPeer) {
    std::string got = fetch(get("/announce?info_hash=%12%34&peer_id=x&port=6881"));
    std::uint16_t p = htons(get_peer_acceptor().local_port());
    std::string body = "d5:peers6:";
    body += std::string{'\x7f', '\0', '\0', '\x01'};
    body.append(reinterpret_cast<const char*>(&p), 2);
    body += "e";
    EXPECT_EQ(body.size(), 17u);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(pages, incompleteRequestsWaitAndSplitRequestsAreJoined) {
    ::testing::internal::CaptureStdout();
    int fd = open_client();
    ::send(fd, "GET / HTTP/1.1", 14, 0);
    bool open = false;
    EXPECT_EQ(collect(fd, &open, 50), "");
    EXPECT_TRUE(open);
    ::send(fd, "\r\nAccept: */*\r\n", 15, 0);
    std::string got = collect(fd, &open);
    ::close(fd);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(open);
    EXPECT_TRUE(got.starts_with(plain_head));
    EXPECT_NE(log.find("request incomplete\n"), std::string::npos);
    EXPECT_NE(log.find("got request: GET / HTTP/1.1\r\nAccept: */*\r\n"), std::string::npos);
}

TEST_F(pages, aClientThatSendsNothingLeavesNoTrace) {
    ::testing::internal::CaptureStdout();
    int fd = open_client();
    ::shutdown(fd, SHUT_WR);
    bool open = true;
    EXPECT_EQ(collect(fd, &open), "");
    ::close(fd);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(open);
    EXPECT_EQ(log, "HTTP client accepted\nhttp client disconnected\n");
    EXPECT_TRUE(http_clients.empty());
}

TEST_F(pages, requestsAreBoundedAndALongOneIsMatchedInLinearTime) {
    // At the cap: a header line of almost 64 KiB still forms a request and is answered.
    std::string head = "GET / HTTP/1.1\r\nAccept: */*\r\nX-Long: ";
    std::string at_cap = head + std::string(max_request_size - head.size() - 2, 'a') + "\r\n";
    ASSERT_EQ(at_cap.size(), max_request_size);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(fetch(at_cap).starts_with(plain_head));
    // Beyond it, a text that never forms a request closes the connection.
    std::string endless(max_request_size + 1, 'x');
    EXPECT_EQ(fetch(endless), "");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(http_clients.empty());
}

TEST_F(pages, aPageLargerThanTheSocketTakesArrivesWhole) {
    std::vector<test_file> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back({{"file-number-" + std::to_string(i) + ".txt"}, "x"});
    torrent& big = make_torrent("many", many, 1024);
    ::testing::internal::CaptureStdout();
    std::string got = fetch(get("/" + hex_encode(big.info_hash) + "/files/many"), 4096);
    ::testing::internal::GetCapturedStdout();
    ASSERT_GT(got.size(), 3000u * 20);
    EXPECT_TRUE(got.ends_with("file-number-2999.txt\n"));
}

TEST(urldecode, decodesAsATextStreamReadsHex) {
    struct row {
        std::string in, out;
    } rows[] = {{"a%20b", "a b"}, {"a+b", "a+b"},   {"%2F", "/"},
                {"%2f", "/"},     {"%2G", "\x02"},  {"% 5", "\x05"},
                {"%-1", "\xff"},  {"%41%42", "AB"}, {"plain", "plain"}};
    for (auto& r : rows)
        EXPECT_EQ(urldecode(r.in), r.out) << r.in;
    for (std::string bad : {"%", "%4", "%zz", "%G1", "%  ", "a%-"}) {
        try {
            urldecode(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "urldecode(" + bad + ") failed");
        }
    }
}

}  // namespace
}  // namespace kelvara
