// The scan for a complete request, however the text arrives: whole, in two parts at every
// place, a byte at a time. The reference is the whole-text pattern itself, matched by
// std::regex on the text as it stands after each part, cut after its first empty line.
#include "httpd/request_scan.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kelvara {
namespace {

std::optional<request_parts> by_pattern(std::string_view text) {
    static const std::regex pattern("(\\S+) (\\S+) (HTTP\\S+)\r\n((.*\r\n)+)");
    const std::size_t blank_line = text.find("\r\n\r\n");
    if (blank_line != std::string_view::npos) text = text.substr(0, blank_line + 4);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
    auto part = [&](int i) {
        return text.substr(static_cast<std::size_t>(m.position(i)),
                           static_cast<std::size_t>(m.length(i)));
    };
    return request_parts{part(1), part(2), part(3), part(4)};
}

void expect_same(const std::optional<request_parts>& got,
                 const std::optional<request_parts>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) return;
    EXPECT_EQ(got->method, want->method);
    EXPECT_EQ(got->target, want->target);
    EXPECT_EQ(got->version, want->version);
    EXPECT_EQ(got->header_block, want->header_block);
}

// Feeds `text` cut at each of `ends` (the last is the text's size), comparing every step.
void feed(const std::string& text, const std::vector<std::size_t>& ends) {
    request_scanner scanner;
    for (std::size_t end : ends) {
        SCOPED_TRACE("after " + std::to_string(end) + " bytes");
        const std::string_view now(text.data(), end);
        expect_same(scanner.scan(now), by_pattern(now));
    }
    EXPECT_LE(scanner.examined(), text.size());
}

TEST(requestScan, matchesThePatternHoweverTheTextArrives) {
    const std::string texts[] = {
        "GET / HTTP/1.1\r\nHost: localhost\r\nRange: bytes=5-\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "HEAD /x HTTP/1.0\r\nA: b\r\n",  // complete before its empty line
        "GET / HTTP/1.1\r\nAccept: */*\r\nContent-Length: 3\r\n\r\nabc\r\n\r\n",
        "GET / HTTP/1.1\r\nA: b\r\n\r\nGET /second HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nA: b\n\r\n\r\n",            // a lone line feed: never
        "GET / HTTP/1.1\r\nA: b\r\r\n\r\n",            // a lone carriage return: never
        "GET / HTTP/1.1\r\nA: b\r\nC",                 // a line not yet ended
        "GET  / HTTP/1.1\r\n\r\n",                     // two spaces
        "GET\t/ HTTP/1.1\r\n\r\n",                     // a tab for a space
        " GET / HTTP/1.1\r\n\r\n",                     // no method
        "GET / HTT\r\n\r\n",                           // a version too short
        "GET / XTTP/1.1\r\n\r\n",                      // not HTTP
        "GET / HTTP/1.1 \r\n\r\n",                     // a blank after the version
        "GET / HTTP/1.1\n\r\n\r\n",                    // the request line ended by LF alone
        "GET /a%20b HTTP/1.1\r\nX: \x01\x7f\xff\r\n",  // any byte but CR and LF in a line
        "GET\r\n\r\n",
        "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
        std::string("GET / HTTP/1.1\r\nA: \0b\r\n\r\n", 26),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        feed(text, {text.size()});
        for (std::size_t cut = 1; cut < text.size(); ++cut)
            feed(text, {cut, text.size()});
        std::vector<std::size_t> bytes;
        for (std::size_t end = 1; end <= text.size(); ++end)
            bytes.push_back(end);
        feed(text, bytes);
    }
}

// A request that drips in a byte at a time is looked at a byte at a time: each byte once, not
// the whole text again on every read.
TEST(requestScan, aDrippedRequestIsScannedOnce) {
    std::string text = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 2000; ++i)
        text += "X-Filler-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
    text += "\r\n";
    request_scanner scanner;
    std::optional<request_parts> last;
    for (std::size_t end = 1; end <= text.size(); ++end)
        last = scanner.scan(std::string_view(text.data(), end));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header_block.size(), text.size() - 16);
    EXPECT_EQ(scanner.examined(), text.size());
    // A text that can never match is given up on at the byte that decides it.
    request_scanner dead;
    std::string junk = "GET / HTTP/1.1\r\n\n" + std::string(60000, 'x');
    for (std::size_t end = 1; end <= junk.size(); end += 7)
        EXPECT_FALSE(dead.scan(std::string_view(junk.data(), end)));
    EXPECT_EQ(dead.examined(), 17u);
}

}  // namespace
}  // namespace kelvara
