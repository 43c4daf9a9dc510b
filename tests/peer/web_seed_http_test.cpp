#include "peer/web_seed_http.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvara {
namespace {

// A folder of three files, the middle one empty: "the album/a b/one #1.bin" (100 bytes),
// "the album/empty" (0), "the album/été%.txt" (50).
metainfo album() {
    metainfo info;
    info.name = "the album";
    info.multi_file = true;
    info.piece_length = 64;
    info.files = {{{"a b", "one #1.bin"}, 0, 100}, {{"empty"}, 100, 0}, {{"été%.txt"}, 100, 50}};
    info.total_length = 150;
    info.file_starts = {0, 100, 100, 150};
    return info;
}

web_url url(const std::string& text) {
    std::string why;
    return *parse_web_url(text, why);
}

TEST(WebSeedUrl, FolderAddsSlashNameAndEncodedPath) {
    const metainfo info = album();
    EXPECT_EQ(url_text(web_seed_file_url(url("http://h:8080/seed"), info, 0)),
              "http://h:8080/seed/the%20album/a%20b/one%20%231.bin");
    // A URL ending in "/" gets none more; bytes beyond ASCII and "%" are encoded.
    EXPECT_EQ(web_seed_file_url(url("https://h/pub/"), info, 2).target,
              "/pub/the%20album/%C3%A9t%C3%A9%25.txt");
}

TEST(WebSeedUrl, SingleFileIsTheUrlItself) {
    metainfo info;
    info.name = "clip.bin";
    info.files = {{{}, 0, 10}};
    EXPECT_EQ(web_seed_file_url(url("http://h/x/clip"), info, 0).target, "/x/clip");
}

TEST(WebSeedSpans, RangeAcrossFilesIsOneRequestPerFileSkippingEmptyOnes) {
    const metainfo info = album();
    EXPECT_EQ(seed_spans(info, 64, 86), (std::vector<seed_span>{{0, 64, 36}, {2, 0, 50}}));
    EXPECT_EQ(seed_spans(info, 0, 64), (std::vector<seed_span>{{0, 0, 64}}));
    EXPECT_EQ(seed_spans(info, 100, 50), (std::vector<seed_span>{{2, 0, 50}}));
    EXPECT_EQ(seed_spans(info, 120, 30), (std::vector<seed_span>{{2, 20, 30}}));
}

TEST(WebSeedRequest, AsksTheInclusiveRangeOnAKeptConnection) {
    EXPECT_EQ(seed_request(url("http://h:81/a%20b"), 16384, 32768),
              "GET /a%20b HTTP/1.1\r\nHost: h:81\r\nUser-Agent: Kelvara\r\nAccept: */*\r\n"
              "Accept-Encoding: identity\r\nRange: bytes=16384-49151\r\n\r\n");
}

TEST(WebSeedAnswer, TakesExactlyTheRangeAsked) {
    using kind = seed_answer::kind;
    struct answer_case {
        const char* head;
        std::uint64_t offset, length, file_length;
        kind what;
        const char* why;  // the refusal's words, or "" (keep-alive for a body: "keep")
    };
    const answer_case cases[] = {
        {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-19/100\r\nContent-Length: "
         "10\r\n\r\n",
         10, 10, 100, kind::body, "keep"},
        {"HTTP/1.1 206 OK\r\ncontent-range: bytes 10-19/*\r\nConnection: close\r\n\r\n", 10, 10,
         100, kind::body, ""},
        {"HTTP/1.0 206 OK\r\nContent-Range: bytes 0-9/10\r\n\r\n", 0, 10, 10, kind::body, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 0, 10, 10, kind::body, "keep"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10, 10, 100, kind::refused,
         "HTTP 200 (the whole file) for bytes 10-19"},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 0-9/100\r\n\r\n", 10, 10, 100, kind::refused,
         "Content-Range bytes 0-9/100 for bytes 10-19 asked"},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 10-19/99\r\n\r\n", 10, 10, 100, kind::refused,
         "Content-Range bytes 10-19/99 for bytes 10-19 asked"},
        {"HTTP/1.1 206 OK\r\n\r\n", 10, 10, 100, kind::refused, "HTTP 206 without Content-Range"},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 10-19/100\r\nContent-Length: 9\r\n\r\n", 10, 10,
         100, kind::refused, "a body of 9 bytes for 10 asked"},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 10-19/100\r\nTransfer-Encoding: chunked\r\n\r\n",
         10, 10, 100, kind::refused, "a chunked answer to a range request"},
        {"HTTP/1.1 206 OK\r\nContent-Range: bytes 10-19/100\r\nContent-Encoding: gzip\r\n\r\n", 10,
         10, 100, kind::refused, "a body in Content-Encoding gzip"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n", 0, 10, 10, kind::refused,
         "HTTP 404 Not Found"},
        {"HTTP/1.1 416 Range Not Satisfiable\r\n\r\n", 0, 10, 10, kind::refused,
         "HTTP 416 Range Not Satisfiable"},
        {"HTTP/1.1 302 Found\r\nLocation: ftp://h/x\r\n\r\n", 0, 10, 10, kind::redirect, ""},
        {"HTTP/1.1 302 Found\r\n\r\n", 0, 10, 10, kind::refused, "HTTP 302 Found"},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, 10, 10, kind::refused, "not an HTTP response"},
    };
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.head);
        const seed_answer a = check_seed_answer(c.head, c.offset, c.length, c.file_length);
        EXPECT_EQ(a.what, c.what);
        if (c.what == kind::refused) {
            EXPECT_EQ(a.why, c.why);
        } else if (c.what == kind::body) {
            EXPECT_EQ(a.keep_alive, std::string(c.why) == "keep");
        } else {
            EXPECT_EQ(a.location, "ftp://h/x");
        }
    }
    // A reason that quotes what the server sent stays one short line.
    EXPECT_LE(
        check_seed_answer(
            "HTTP/1.1 206 OK\r\nContent-Length: 1" + std::string(5000, 'x') + "\r\n\r\n", 0, 10, 10)
            .why.size(),
        300u);
    EXPECT_EQ(
        check_seed_answer(
            "HTTP/1.1 206 OK\r\nX: " + std::string(max_response_head, 'a') + "\r\n\r\n", 0, 10, 10)
            .why,
        "an answer head of more than 16384 bytes");
}

}  // namespace
}  // namespace kelvara
