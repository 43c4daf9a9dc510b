#include "engine/address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

namespace kelvara {

std::uint32_t parse_address(const std::string& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return no_address;
    return parsed.s_addr;
}

std::string address_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace kelvara
