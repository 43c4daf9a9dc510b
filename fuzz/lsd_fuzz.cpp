// libFuzzer target: datagrams heard on the local service discovery groups, straight into
// parse_lsd_search.
//
// Checked besides the sanitizers: an announce taken came in a datagram of at most
// lsd_max_datagram bytes and names a port of 1..65535, between one and lsd_max_hashes distinct
// hashes none of them all zeros, and a cookie of at most lsd_max_cookie characters; and the
// announce of its first hashes that this side would send with its port and cookie parses back
// to exactly those.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tracker/lsd.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const std::optional<lsd_search> got = parse_lsd_search(datagram);
    if (!got) return 0;
    if (size > lsd_max_datagram || got->port == 0) std::abort();
    if (got->hashes.empty() || got->hashes.size() > lsd_max_hashes) std::abort();
    if (got->cookie.size() > lsd_max_cookie) std::abort();
    for (std::size_t i = 0; i < got->hashes.size(); ++i) {
        if (got->hashes[i] == digest{}) std::abort();
        for (std::size_t j = 0; j < i; ++j)
            if (got->hashes[i] == got->hashes[j]) std::abort();
    }
    const std::vector<digest> first(
        got->hashes.begin(),
        got->hashes.begin() +
            static_cast<std::ptrdiff_t>(std::min(got->hashes.size(), lsd_hashes_per_datagram)));
    const std::optional<lsd_search> back =
        parse_lsd_search(lsd_message(lsd_group4, got->port, first, got->cookie));
    if (!back || back->port != got->port || back->hashes != first || back->cookie != got->cookie)
        std::abort();
    return 0;
}
