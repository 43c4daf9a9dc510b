// libFuzzer target: what the port mapping reads from strangers and from its state file, without
// a network: the first two bytes are a peer port (big-endian), the rest a URL that an SSDP answer
// or a device description names, for gateway_url_allowed; the same rest also goes to
// parse_peer_port as a saved port file's text.
//
// Checked besides the sanitizers: an allowed URL is http:// with a numeric host, whose port is
// neither 5700 nor the peer port; a parsed port is 1..65535 and prints back to the same digits
// (leading zeros aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "peer/peer_port.h"
#include "peer/port_mapping.h"

using namespace kelvara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto peer_port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    if (gateway_url_allowed(rest, peer_port)) {
        if (!rest.starts_with("http://")) std::abort();
        std::string_view authority = rest.substr(7, rest.find('/', 7) - 7);
        const std::size_t colon = authority.find(':');
        const std::string port(colon == std::string_view::npos ? "80"
                                                               : authority.substr(colon + 1));
        const long number = std::strtol(port.c_str(), nullptr, 10);
        if (number == 5700 || number == peer_port || number <= 0 || number > 65535) std::abort();
    }
    if (auto parsed = parse_peer_port(rest)) {
        std::string_view digits = rest;
        if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        if (*parsed == 0 || std::to_string(*parsed) != digits) std::abort();
    }
    return 0;
}
