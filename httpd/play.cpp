// The play and probe addresses of a client: a helper program's output as the answer
// (conversion.h, child.h).
#include <poll.h>

#include <cstdio>
#include <iostream>

#include "engine/clock.h"
#include "httpd/conversion.h"
#include "httpd/http_server.h"
#include "httpd/pages.h"
#include "httpd/status.h"

namespace kelvara {

namespace {

std::string text_answer(const std::string& status, const std::string& text) {
    return "HTTP/1.0 " + status +
           "\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n"
           "Connection: close\r\n\r\n" +
           text + "\n";
}

const std::string probe_head =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\n";

// The file's own address on this server: the one input a helper program is given.
std::string input_url(torrent& t, std::uint32_t index) {
    for (const file_entry& f : file_entries(t))
        if (f.index == index) return file_url(t, f);
    return "";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

std::string path_of(torrent& t, std::uint32_t index) {
    for (const file_entry& f : file_entries(t))
        if (f.index == index) return f.path;
    return "";
}

}  // namespace

std::size_t http_client::conversions_running() const {
    std::size_t running = 0;
    for (const http_client* c : http_clients)
        if (c != this && c->converting()) ++running;
    return running;
}

std::size_t http_client::probes_running() const {
    std::size_t probing = 0;
    for (const http_client* c : http_clients)
        if (c != this && c->child_ && !c->converting_) ++probing;
    return probing;
}

bool http_client::peer_closed() const {
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void http_client::probe_file(torrent& t, std::uint32_t index) {
    media_torrent_ = &t;
    media_file_ = index;
    const bool have_ffmpeg = !ffmpeg_program().empty();
    if (const media_probe* p = cached_probe(t, index))
        return answer_page(probe_head + probe_json(*p, path_of(t, index), have_ffmpeg));
    if (probes_running() >= max_probes)
        return answer_page(text_answer("503 Service Unavailable",
                                       "Kelvara probes a few files at a time: ask again soon."));
    const std::string ffprobe = ffprobe_program();
    if (ffprobe.empty() || head_only_)
        return answer_page(probe_head + probe_json(std::nullopt, path_of(t, index), have_ffmpeg));
    probe_deadline_ = wall_clock() + probe_timeout_seconds;
    run_probe(false);
}

void http_client::run_probe(bool seekable) {
    probe_seekable_ = seekable;
    child_output_.clear();
    child_ = std::make_unique<child_stream>(
        probe_command(ffprobe_program(), input_url(*media_torrent_, media_file_), seekable),
        child_output_, probe_output_bytes);
    if (!child_->ok()) {
        child_.reset();
        return finish_probe(true);
    }
    child_->on_output = [this] { on_child_output(); };
}

void http_client::probe_key_frame(torrent& t, std::uint32_t index, double start) {
    media_torrent_ = &t;
    media_file_ = index;
    play_start_ = start;
    const std::string ffprobe = ffprobe_program();
    const media_probe* p = cached_probe(t, index);
    if (start <= 0 || !p || p->video.empty() || ffprobe.empty() || head_only_ ||
        probes_running() >= max_probes)
        return answer_page(probe_head + "{\"start\":" + seconds_text(start) + "}");
    key_frame_ = true;
    child_ = std::make_unique<child_stream>(key_frame_command(ffprobe, input_url(t, index), start),
                                            child_output_, probe_output_bytes);
    if (!child_->ok()) {
        child_.reset();
        key_frame_ = false;
        return answer_page(probe_head + "{\"start\":" + seconds_text(start) + "}");
    }
    probe_deadline_ = wall_clock() + probe_timeout_seconds;
    child_->on_output = [this] { on_child_output(); };
}

void http_client::finish_probe(bool timed_out) {
    if (key_frame_) {
        // A key frame after the asked time (none before it) or none at all: the asked time.
        std::optional<double> at;
        if (!timed_out) at = parse_key_frame(child_output_);
        child_.reset();
        child_output_.clear();
        probe_deadline_ = 0;
        key_frame_ = false;
        const double start = at && *at <= play_start_ ? *at : play_start_;
        return answer_page(probe_head + "{\"start\":" + seconds_text(start) + "}");
    }
    std::optional<media_probe> probe;
    if (!timed_out) probe = parse_probe(child_output_);
    // Read from the start alone, most containers say what they hold and how long they last;
    // the others (an MP4 file with its index at the end, MPEG-TS) are read again, seeking.
    if (!timed_out && !probe_seekable_ && (!probe || !probe->duration)) return run_probe(true);
    child_.reset();
    child_output_.clear();
    probe_deadline_ = 0;
    if (probe) cache_probe(*media_torrent_, media_file_, *probe);
    if (play_after_probe_) {
        play_after_probe_ = false;
        if (!probe)
            return answer_page(text_answer("503 Service Unavailable",
                                           "What this file holds is not known yet: its first "
                                           "pieces have not come. Try again in a moment."));
        return start_conversion();
    }
    answer_page(probe_head + probe_json(probe, path_of(*media_torrent_, media_file_),
                                        !ffmpeg_program().empty()));
}

void http_client::check_probe(std::int64_t now) {
    // A probe, also one a play request waits for (its answer is then a refusal).
    if (child_ && (!converting_ || play_after_probe_) && probe_deadline_ &&
        now >= probe_deadline_) {
        std::cerr << "http_client: the probe of file " << media_file_ << " gave no answer in "
                  << probe_timeout_seconds << " s; ended" << std::endl;
        finish_probe(true);
    }
}

void http_client::play_file(torrent& t, std::uint32_t index, std::string_view query) {
    media_torrent_ = &t;
    media_file_ = index;
    play_start_ = play_start(query);
    if (ffmpeg_program().empty())
        return answer_page(text_answer("503 Service Unavailable", needs_ffmpeg_text));
    if (conversions_running() >= max_conversions) {
        // A page that restarts its conversion at a new time closes the old request just before
        // it asks anew: a conversion whose client has already gone ends now, not on the next
        // pass.
        std::vector<http_client*> clients = http_clients;
        for (http_client* c : clients)
            if (c != this && c->converting() && c->peer_closed()) delete c;
    }
    if (conversions_running() >= max_conversions)
        return answer_page(text_answer("503 Service Unavailable", conversions_busy_text));
    if (head_only_)
        return answer_page(
            "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n");
    if (cached_probe(t, index)) return start_conversion();
    // The probe comes first; the conversion's slot is held meanwhile.
    converting_ = true;
    play_after_probe_ = true;
    probe_file(t, index);
    if (!child_ && play_after_probe_) {
        // No probe could run (no ffprobe, or no process).
        play_after_probe_ = false;
        converting_ = false;
        answer_page(text_answer("503 Service Unavailable",
                                "What this file holds cannot be found out: ffprobe is missing."));
    }
}

void http_client::start_conversion() {
    const media_probe* probe = cached_probe(*media_torrent_, media_file_);
    std::optional<std::vector<std::string>> cmd;
    if (probe)
        cmd = play_command(ffmpeg_program(), input_url(*media_torrent_, media_file_), *probe,
                           play_start_);
    if (!cmd) {
        converting_ = false;
        return answer_page(text_answer("415 Unsupported Media Type",
                                       "Kelvara cannot convert this file for the browser."));
    }
    converting_ = true;
    child_ = std::make_unique<child_stream>(*cmd, pending_, conversion_buffer_bytes);
    if (!child_->ok()) {
        child_.reset();
        converting_ = false;
        return answer_page(text_answer("503 Service Unavailable",
                                       "Kelvara could not start ffmpeg for this file."));
    }
    std::cout << "http_client: converting file " << media_file_ << " from " << play_start_
              << " s (ffmpeg " << child_->pid() << ")" << '\n';
    child_->on_output = [this] { on_child_output(); };
    // No length: the answer ends when the conversion does.
    answer(
        "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
        false);
}

void http_client::on_child_output() {
    if (!converting_ || play_after_probe_) {
        if (child_->ended || child_output_.size() >= probe_output_bytes) finish_probe(false);
        return;
    }
    if (child_->ended) {
        child_.reset();
        converting_ = false;
        close_after_pending_ = true;
    }
    flush();
}

}  // namespace kelvara
