#include "engine/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "common/peer_id.h"

namespace kelvara {

namespace {

// The process's generator as a standard random bit generator, for std::shuffle.
struct process_generator {
    using result_type = unsigned;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 32767; }
    result_type operator()() { return static_cast<result_type>(random_number()); }
};

}  // namespace

std::uint32_t parse_address(const std::string& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return no_address;
    return parsed.s_addr;
}

std::uint32_t resolve(const std::string& host) {
    std::uint32_t numeric = parse_address(host);
    if (numeric != no_address) return numeric;

    std::vector<std::uint32_t> found;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), "80", nullptr, &results) == 0) {
        // One entry per socket kind: duplicates stay and weigh in the choice.
        for (addrinfo* ai = results; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            found.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
        }
        freeaddrinfo(results);
    }
    if (found.empty()) {
        std::cout << "No address found" << '\n';
        return no_address;
    }
    process_generator generator;
    std::shuffle(found.begin(), found.end(), generator);
    std::cout << host << "=" << address_text(found.front()) << '\n';
    return found.front();
}

std::string address_text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace kelvara
