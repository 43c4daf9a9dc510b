// The URL fetcher: its checks of URLs and response heads, and fetches from stand-in servers on
// loopback that answer what nginx never would (no length, a body cut short, a head or a body
// beyond the bounds, no TLS, silence until the time runs out).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "engine/pump.h"
#include "engine/tls_tunnel.h"
#include "engine/url_fetch.h"
#include "engine/web_url.h"
#include "loopback.h"

namespace kelvara {
namespace {

using namespace kelvara::testing;

TEST(web_url, parsesHttpAndHttpsUrlsAndRefusesTheRest) {
    struct row {
        const char* text;
        const char* expected;  // url_text of the result, or the reason
    } rows[] = {
        {"http://Example.ORG/a/b.torrent?x=1#top", "http://example.org/a/b.torrent?x=1"},
        {"HTTPS://127.0.0.1:8443", "https://127.0.0.1:8443/"},
        {"https://host:443/x", "https://host/x"},
        {"http://host?q", "http://host/?q"},
        {"ftp://host/x", "the scheme \"ftp:\" is not supported"},
        {"file:///etc/passwd", "the scheme \"file:\" is not supported"},
        {"/tmp/x.torrent", "not an http:// or https:// URL"},
        {"http://user:pw@host/x", "user information in the URL is not supported"},
        {"http://[::1]:80/x", "IPv6 addresses are not supported"},
        {"http://host:0/x", "bad port \"0\""},
        {"http://host:65536/x", "bad port \"65536\""},
        {"http://host:/x", "bad port \"\""},
        {"http:///x", "no host name"},
        {"http://ho%73t/x", "bad host name"},
        {"http://host/a b", "a blank or control character in the URL"},
        {"http://host/a\r\nX-Injected: 1", "a blank or control character in the URL"},
    };
    for (const row& r : rows) {
        std::string why;
        std::optional<web_url> url = parse_web_url(r.text, why);
        EXPECT_EQ(url ? url_text(*url) : why, r.expected) << r.text;
    }
}

TEST(web_url, redirectsResolveAgainstTheirBaseAndNeverLeaveHttp) {
    std::string why;
    web_url base = *parse_web_url("https://a.example:8443/dir/page?q=1", why);
    struct row {
        const char* location;
        const char* expected;
    } rows[] = {
        {"http://b.example/x", "http://b.example/x"},
        {"//c.example/y", "https://c.example/y"},
        {"/root.torrent", "https://a.example:8443/root.torrent"},
        {"other.torrent", "https://a.example:8443/dir/other.torrent"},
        {"  spaced  ", "https://a.example:8443/dir/spaced"},
        {"file:///etc/passwd", "the scheme \"file:\" is not supported"},
        {"javascript:alert(1)", "the scheme \"javascript:\" is not supported"},
        {"", "a redirect without a Location"},
    };
    for (const row& r : rows) {
        std::optional<web_url> url = resolve_location(base, r.location, why);
        EXPECT_EQ(url ? url_text(*url) : why, r.expected) << r.location;
    }
}

TEST(web_url, responseHeads) {
    std::string why;
    auto head = parse_response_head(
        "HTTP/1.1 302 Found\r\ncontent-LENGTH:  12 \r\nLOCATION: /next\r\n"
        "Transfer-Encoding: Chunked\r\n\r\n",
        why);
    ASSERT_TRUE(head) << why;
    EXPECT_EQ(head->status, 302);
    EXPECT_EQ(head->status_line, "HTTP/1.1 302 Found");
    EXPECT_EQ(head->content_length, 12u);
    EXPECT_EQ(head->location, "/next");
    EXPECT_TRUE(head->chunked);
    EXPECT_TRUE(is_redirect(head->status));

    head = parse_response_head("HTTP/1.0 200\n\n", why);
    ASSERT_TRUE(head) << why;
    EXPECT_EQ(head->status, 200);
    EXPECT_FALSE(head->content_length);

    struct row {
        const char* head;
        const char* why;
    } refused[] = {
        {"ICY 200 OK\r\n\r\n", "not an HTTP response"},
        {"HTTP/1.1 20 OK\r\n\r\n", "not an HTTP response"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "not an HTTP response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length \"1x\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "bad Content-Length \"99999999999999999999\""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         "two different Content-Length fields"},
    };
    for (const row& r : refused) {
        EXPECT_FALSE(parse_response_head(r.head, why)) << r.head;
        EXPECT_EQ(why, r.why) << r.head;
    }
}

// A stand-in server for one connection: reads the request up to its blank line, then sends
// `answer` and closes; `at_once` sends it without waiting for a request, `silent` says
// nothing and holds the connection until the test ends.
enum class manner { after_request, at_once, silent };

class stand_in {
  public:
    explicit stand_in(std::string answer, manner how = manner::after_request) {
        bool silent = how == manner::silent, wait_request = how == manner::after_request;
        auto [fd, p] = listen_loopback();
        listener_ = fd;
        port = p;
        thread_ = std::thread([this, answer = std::move(answer), silent, wait_request] {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 5000) <= 0) return;
            int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            if (!silent) {
                while (wait_request && request.find("\r\n\r\n") == std::string::npos) {
                    std::string part = read_text(c, 1);
                    if (part.empty()) break;
                    request += part;
                }
                std::size_t sent = 0;
                while (sent < answer.size()) {
                    ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            } else {
                while (!done_)
                    ::poll(nullptr, 0, 10);
            }
            ::close(c);
        });
    }
    ~stand_in() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/get/x.torrent?a=1";
    }

    std::uint16_t port;
    std::string request;

  private:
    int listener_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class url_fetch : public ::testing::Test {
  protected:
    void SetUp() override {
        pump_steps = {};
        pump_steps.clock = [this] { return now; };
    }
    void TearDown() override {
        // Whatever is still under way ends with its time.
        now += fetch_seconds + tls_handshake_seconds;
        expire_url_fetches(now);
        EXPECT_EQ(url_fetches_live(), 0u);
        EXPECT_EQ(tls_tunnels_live(), 0u);
        pump_steps = {};
    }

    // Fetches the URL and runs passes until the answer (or two seconds).
    void fetch(const std::string& url) {
        answered = false;
        fetch_url(url, [this](bool is_ok, std::string text) {
            answered = true;
            ok = is_ok;
            answer = std::move(text);
        });
    }
    bool wait_answer() {
        return pump_until([this] { return answered; });
    }

    std::int64_t now = 1'000'000;
    bool answered = false, ok = false;
    std::string answer;
};

TEST_F(url_fetch, answersAndTheirBounds) {
    const std::string big(max_fetch_bytes + 1, 'b');
    struct row {
        std::string response;
        bool ok;
        std::string answer;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", true, "hello"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil the close", true, "until the close"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false,
         "the server closed the connection 5 bytes before the end of the body"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", false, "HTTP 404 Not Found"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false,
         "a chunked answer to an HTTP/1.0 request"},
        {"HTTP/1.1 302 Found\r\nLocation: gopher://x/\r\n\r\n", false,
         "redirect to \"gopher://x/\": the scheme \"gopher:\" is not supported"},
        {"SSH-2.0-OpenSSH\r\n\r\n", false, "not an HTTP response"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(max_response_head, 'x') + "\r\n\r\n", false,
         "a response head of more than 16384 bytes"},
        {"HTTP/1.0 200 OK\r\n\r\n" + big, false, "more than 10485760 bytes"},
        {"", false, "the server closed the connection without an answer"},
    };
    for (const row& r : rows) {
        stand_in server(r.response);
        fetch(server.url());
        ASSERT_TRUE(wait_answer()) << r.response.substr(0, 40);
        EXPECT_EQ(ok, r.ok) << r.response.substr(0, 40);
        EXPECT_EQ(answer, r.answer) << r.response.substr(0, 40);
    }
}

TEST_F(url_fetch, sendsOneHttp10GetAndFollowsRedirects) {
    stand_in last("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    stand_in first("HTTP/1.1 301 Moved\r\nLocation: " + last.url() + "\r\n\r\n");
    fetch(first.url());
    ASSERT_TRUE(wait_answer());
    EXPECT_TRUE(ok) << answer;
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(first.request,
              "GET /get/x.torrent?a=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(first.port) +
                  "\r\nUser-Agent: Kelvara\r\nAccept: */*\r\n\r\n");
    EXPECT_NE(last.request.find("GET /get/x.torrent?a=1 HTTP/1.0\r\n"), std::string::npos);
}

TEST_F(url_fetch, failuresToConnectOrToSpeakTls) {
    fetch("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer, "Connection refused");

    fetch("https://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    ASSERT_TRUE(wait_answer());
    EXPECT_EQ(answer, "Connection refused");

    // A plain HTTP server where TLS is expected.
    stand_in plain("HTTP/1.1 400 Bad Request\r\n\r\n", manner::at_once);
    fetch(plain.url("https"));
    ASSERT_TRUE(wait_answer());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.starts_with("TLS handshake failed: ")) << answer;

    fetch("gopher://127.0.0.1/x");
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, "the scheme \"gopher:\" is not supported");
}

TEST_F(url_fetch, silentServersRunOutOfTime) {
    stand_in silent_tls("", manner::silent);
    fetch(silent_tls.url("https"));
    pump_until([] { return false; });  // the connect goes through; the handshake waits
    now += tls_handshake_seconds;
    expire_url_fetches(now);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, "no TLS session within 10 s");

    // Connected, the request sent, and no answer.
    stand_in silent("", manner::silent);
    fetch(silent.url());
    pump_until([] { return false; });
    now += fetch_seconds - 1;
    expire_url_fetches(now);
    EXPECT_FALSE(answered);
    now += 1;
    expire_url_fetches(now);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, "no answer within 60 s");
}

}  // namespace
}  // namespace kelvara
