// libFuzzer target: what a web seed answers, and the ranges asked of it. The first 9 bytes
// choose a request: a byte for the layout (1 to 4 files, some of them empty, of lengths from
// the next bytes), then the range's start and length within the torrent; the rest is the head
// of the server's answer to the first request of that range.
//
// Checked besides the sanitizers: the requests of a range lie within their files, follow each
// other without gap or overlap and add up to the range; the URL of each file parses again to
// itself; an answer taken as a body is a 200 or 206 status line and no chunked body, a refusal
// says why in one line of at most 300 bytes, a redirect carries its Location.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/web_url.h"
#include "peer/web_seed_http.h"

using namespace kelvara;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    metainfo info;
    info.name = "f o%\xc3\xa9";
    info.piece_length = 16384;
    const std::size_t files = 1 + (data[0] & 3);
    info.multi_file = files > 1 || (data[0] & 4);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < files; ++i) {
        // Lengths 0 to 2^24, zero for some.
        const std::uint64_t length =
            (data[0] >> (4 + i)) & 1 ? 0 : (std::uint64_t{data[1 + i]} << 16) + data[5] * 131 + i;
        info.files.push_back(
            {{"d #" + std::to_string(i), std::string(1, char(data[6] | 0x80))}, offset, length});
        info.file_starts.push_back(offset);
        offset += length;
    }
    info.total_length = offset;
    info.file_starts.push_back(offset);
    if (offset == 0) return 0;
    const std::uint64_t start = (std::uint64_t{data[7]} << 16) % offset;
    const std::uint64_t length = 1 + (std::uint64_t{data[8]} << 12) % (offset - start);

    const std::vector<seed_span> spans = seed_spans(info, start, length);
    std::uint64_t at = start;
    for (const seed_span& span : spans) {
        const metainfo_file& f = info.files[span.file];
        check(span.length > 0 && span.offset + span.length <= f.length);
        check(f.offset + span.offset == at);
        at += span.length;
    }
    check(at == start + length);

    std::string why;
    const web_url base = *parse_web_url("http://seed.example:8080/pub", why);
    for (std::uint32_t i = 0; i < files; ++i) {
        const web_url u = web_seed_file_url(base, info, i);
        const std::optional<web_url> again = parse_web_url(url_text(u), why);
        check(again && url_text(*again) == url_text(u));
    }

    const seed_span& first = spans.front();
    const std::string_view head(reinterpret_cast<const char*>(data + 9), size - 9);
    const seed_answer a =
        check_seed_answer(head, first.offset, first.length, info.files[first.file].length);
    switch (a.what) {
        case seed_answer::kind::body: {
            std::string ignored;
            const std::optional<response_head> h = parse_response_head(head, ignored);
            check(h && (h->status == 200 || h->status == 206) && !h->chunked);
            check(!h->content_length || *h->content_length == first.length);
            break;
        }
        case seed_answer::kind::redirect:
            check(!a.location.empty());
            break;
        case seed_answer::kind::refused:
            check(!a.why.empty() && a.why.size() <= 300);
            break;
    }
    return 0;
}
