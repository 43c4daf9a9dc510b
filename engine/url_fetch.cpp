#include "engine/url_fetch.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>

#include "engine/address.h"
#include "engine/pump.h"
#include "engine/resolver.h"
#include "engine/socket.h"
#include "engine/tls_tunnel.h"
#include "engine/web_url.h"

namespace kelvara {

namespace {

class getter;

// One fetch from its URL to its answer, across its redirects.
struct fetch_job {
    std::uint64_t id;
    fetch_done done;
    web_url url;
    int redirects = 0;
    std::int64_t deadline = 0;
    std::int64_t hop_started = 0;
    getter* current = nullptr;  // the connection of this hop, once there is one
};

std::map<std::uint64_t, fetch_job*> jobs;
std::uint64_t next_id = 1;

void start_hop(fetch_job& job);

// Ends the job with its answer. `caller` is the hop's connection when it ends the job itself
// (it deletes itself afterwards); any other connection of the job is deleted here.
void finish(fetch_job* job, bool ok, std::string text, getter* caller = nullptr);

fetch_job* find_job(std::uint64_t id) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
}

// Receive states: the head up to its blank line, a body of known length, a body up to the
// server's close.
enum : std::uint32_t { reading_head = 0, reading_body = 1, reading_to_close = 2 };

constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view until_close = "";

// One HTTP/1.0 exchange of a fetch, over a TCP connection or a TLS tunnel's descriptor.
class getter : public connection {
  public:
    getter(fetch_job& j, std::uint32_t address, std::uint16_t port)
        : connection(address, port), job(&j) {}
    // The tunnel's descriptor is ready at once; the first writable event sends the request.
    getter(fetch_job& j, int tunnel, std::uint32_t address) : connection(tunnel), job(&j) {
        remote_address = address;
        connected = 0;
    }

    void onerror() override { fail_with_socket_error(); }

    void onwrite() override {
        int code = 0;
        socklen_t length = sizeof code;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) == 0 && code != 0) {
            errno = code;
            fail_with_socket_error();
            return;
        }
        connection::onwrite();
    }

    void onread() override {
        int available = 0;
        if (ioctl(socket, FIONREAD, &available) != 0) available = 0;
        if (available <= 0) {
            closed();
            return;
        }
        std::size_t bound = next_state == reading_head ? max_response_head : max_fetch_bytes;
        if (text_target && text_target->size() > bound) {
            end(false, too_big(next_state == reading_head));
            return;
        }
        connection::onread();
    }

    void on_connected() override {
        const web_url& url = job->url;
        std::string host = url.host;
        if (url.port != (url.secure ? 443 : 80)) host += ":" + std::to_string(url.port);
        std::string request = "GET " + url.target + " HTTP/1.0\r\nHost: " + host +
                              "\r\nUser-Agent: Kelvara\r\nAccept: */*\r\n\r\n";
        // A fresh connection's buffer takes a request this small at once.
        ssize_t sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request.size())) {
            fail_with_socket_error();
            return;
        }
        receive_until(reading_head, head_end, text);
    }

    void on_received(std::uint32_t state) override {
        if (state == reading_head) {
            take_head();
            return;
        }
        end(true, std::move(text));
    }

    fetch_job* job;
    std::string text;

  private:
    void take_head() {
        if (text.size() > max_response_head) {
            end(false, too_big(true));
            return;
        }
        std::string why;
        std::optional<response_head> head = parse_response_head(text, why);
        if (!head) {
            end(false, why);
            return;
        }
        if (is_redirect(head->status)) {
            redirect(head->location);
            return;
        }
        if (head->status != 200) {
            std::string_view line = head->status_line;
            end(false, "HTTP " + std::string(line.substr(9)));
            return;
        }
        if (head->chunked) {
            end(false, "a chunked answer to an HTTP/1.0 request");
            return;
        }
        text.clear();
        if (!head->content_length) {
            receive_until(reading_to_close, until_close, text);
            return;
        }
        if (*head->content_length > max_fetch_bytes) {
            end(false, too_big(false));
            return;
        }
        if (*head->content_length == 0) {
            end(true, "");
            return;
        }
        receive_string(reading_body, text, static_cast<std::uint32_t>(*head->content_length));
    }

    void redirect(const std::string& location) {
        fetch_job* j = job;
        std::string why;
        std::optional<web_url> next = resolve_location(j->url, location, why);
        if (!next) {
            end(false, "redirect to \"" + location.substr(0, 200) + "\": " + why);
            return;
        }
        if (++j->redirects > max_redirects) {
            end(false, "more than " + std::to_string(max_redirects) + " redirects");
            return;
        }
        std::cout << "fetch: redirected to " << url_text(*next) << '\n';
        j->url = *next;
        j->current = nullptr;
        start_hop(*j);
        delete this;
    }

    void closed() {
        if (next_state == reading_to_close) {
            if (text.size() > max_fetch_bytes) {
                end(false, too_big(false));
                return;
            }
            end(true, std::move(text));
            return;
        }
        if (next_state == reading_body) {
            std::size_t wanted = requests.empty() ? 0 : requests.front().remaining;
            end(false, "the server closed the connection " + std::to_string(wanted) +
                           " bytes before the end of the body");
            return;
        }
        end(false, "the server closed the connection without an answer");
    }

    void fail_with_socket_error() {
        int code = errno;
        int pending = 0;
        socklen_t length = sizeof pending;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
            code = pending;
        end(false, code != 0 ? std::strerror(code) : "the connection failed");
    }

    static std::string too_big(bool head) {
        return head ? "a response head of more than " + std::to_string(max_response_head) + " bytes"
                    : "more than " + std::to_string(max_fetch_bytes) + " bytes";
    }

    void end(bool ok, std::string answer) {
        finish(job, ok, std::move(answer), this);
        delete this;
    }
};

void finish(fetch_job* job, bool ok, std::string text, getter* caller) {
    jobs.erase(job->id);
    if (job->current && job->current != caller) delete job->current;
    fetch_done done = std::move(job->done);
    delete job;
    try {
        done(ok, std::move(text));
    } catch (const std::exception& error) {
        std::cerr << "fetch: " << error.what() << std::endl;
    }
}

void start_hop(fetch_job& job) {
    job.hop_started = pump_clock();
    std::uint64_t id = job.id;
    resolve_async(job.url.host, [id](std::uint32_t address) {
        fetch_job* j = find_job(id);
        if (!j) return;
        if (address == no_address) {
            finish(j, false, "no address for " + j->url.host);
            return;
        }
        std::uint16_t port = htons(j->url.port);
        if (!j->url.secure) {
            j->current = new getter(*j, address, port);
            if (j->current->socket < 0) finish(j, false, std::strerror(errno));
            return;
        }
        open_tls_tunnel(address, port, j->url.host,
                        [id, address](int descriptor, const std::string& error) {
                            fetch_job* k = find_job(id);
                            if (!k) {
                                if (descriptor >= 0) ::close(descriptor);
                                return;
                            }
                            if (descriptor < 0) {
                                finish(k, false, error);
                                return;
                            }
                            k->current = new getter(*k, descriptor, address);
                        });
    });
}

}  // namespace

void fetch_url(const std::string& url, fetch_done done) {
    std::string why;
    std::optional<web_url> parsed = parse_web_url(url, why);
    if (!parsed) {
        done(false, why);
        return;
    }
    auto* job = new fetch_job{.id = next_id++, .done = std::move(done), .url = *parsed};
    job->deadline = pump_clock() + fetch_seconds;
    jobs[job->id] = job;
    start_hop(*job);
}

void expire_url_fetches(std::int64_t now) {
    expire_tls_tunnels(now);
    std::vector<fetch_job*> expired;
    for (auto& [id, job] : jobs) {
        // A clock set back restarts the time.
        if (job->deadline > now + fetch_seconds) job->deadline = now + fetch_seconds;
        if (job->hop_started > now) job->hop_started = now;
        bool unconnected = job->current && !job->current->connected && !job->url.secure;
        if (now >= job->deadline ||
            (unconnected && now - job->hop_started >= fetch_connect_seconds))
            expired.push_back(job);
    }
    for (fetch_job* job : expired) {
        if (now >= job->deadline)
            finish(job, false, "no answer within " + std::to_string(fetch_seconds) + " s");
        else
            finish(job, false,
                   "no connection to " + job->url.host + " within " +
                       std::to_string(fetch_connect_seconds) + " s");
    }
}

std::size_t url_fetches_live() {
    return jobs.size();
}

}  // namespace kelvara
