// libFuzzer target: datagrams from a UDP tracker. Before each input the process-wide UDP
// tracker sends its connect requests for two torrents to a stand-in tracker's loopback socket;
// the input is then a sequence of datagrams that the stand-in sends back, one pump pass each.
// Each datagram is a two-byte big-endian length and that many bytes; a last record cut short
// sends what is left. Datagrams longer than the tracker takes (2072 bytes) are sent too, and
// must be dropped whole. Transaction ids are random: a datagram whose id field reads 0 or 1
// (least significant byte first) carries instead the id of exchange 0 or 1 as it stands now
// (its connect request's, or once that is answered its announce request's); any other id is
// sent as it is, and names no exchange.
//
// Checked besides the sanitizers: the tracker answers exactly the connect answer of each
// exchange still connecting, with a 98-byte announce request carrying its connection id and a
// new transaction id, and an exchange ends with its announce or error answer; the candidates
// stay within 999 distinct addresses.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tracker/udp_tracker.h"

using namespace kelvara;
using namespace kelvara::fuzzing;

namespace {

struct setup {
    std::vector<std::unique_ptr<fixture>> fixtures;
    int stand_in = -1;
    std::uint16_t stand_in_port = 0;  // host byte order
};

setup* fuzz_setup = nullptr;

std::uint32_t be32(const std::string& d, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(d[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(d[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(d[at + 2])} << 8 |
           static_cast<std::uint8_t>(d[at + 3]);
}

// The datagrams the tracker sends to the stand-in: until `n` have come (or two seconds have
// passed), then whatever else is there already.
std::vector<std::string> received(std::size_t n, sockaddr_in* from = nullptr) {
    std::vector<std::string> out;
    for (int waited = 0;;) {
        std::string d(65536, '\0');
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        ssize_t got = ::recvfrom(fuzz_setup->stand_in, d.data(), d.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0) {
            if (out.size() >= n || waited++ == 2000) return out;
            readable(fuzz_setup->stand_in, 1);
            continue;
        }
        d.resize(static_cast<std::size_t>(got));
        out.push_back(std::move(d));
        if (from) *from = sender;
    }
}

std::uint32_t le32(std::string_view d, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(d[at + 3])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(d[at + 2])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(d[at + 1])} << 8 |
           static_cast<std::uint8_t>(d[at]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    scratch_root("kelvara-fuzz-udp");
    pump_steps = {};
    fuzz_setup = new setup;
    for (int k = 0; k < 2; ++k)
        fuzz_setup->fixtures.push_back(std::make_unique<fixture>(
            "udp" + std::to_string(k), std::vector<fixture_file>{{{}, noise(300, 20 + k)}}, 256,
            std::set<std::uint32_t>{}, fixture::source::info_hash));
    export_fixtures({fuzz_setup->fixtures[0].get(), fuzz_setup->fixtures[1].get()});

    fuzz_setup->stand_in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fuzz_setup->stand_in, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    ::getsockname(fuzz_setup->stand_in, reinterpret_cast<sockaddr*>(&a), &length);
    fuzz_setup->stand_in_port = ntohs(a.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    udp_tracker& tracker = get_udp_tracker();
    tracker.exchanges.clear();
    const std::uint16_t port = htons(fuzz_setup->stand_in_port);
    for (auto& f : fuzz_setup->fixtures)
        tracker.send_connect(f->record(), "127.0.0.1", port);
    // The connect requests, in the order sent; their sender is the tracker's socket, bound at
    // the first send.
    sockaddr_in tracker_address{};
    std::vector<std::string> connects = received(2, &tracker_address);
    if (connects.size() != 2) std::abort();

    // The two exchanges as udp_tracker.h describes them: the id of the current request, and
    // whether the connect answer has come (announcing) or the exchange has ended.
    struct model {
        std::string id;
        bool announcing = false, ended = false;
    } exchanges[2] = {{connects[0].substr(12, 4)}, {connects[1].substr(12, 4)}};
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t length = input.size() < 2
                                 ? input.size()
                                 : std::size_t{static_cast<std::uint8_t>(input[0])} << 8 |
                                       static_cast<std::uint8_t>(input[1]);
        input.remove_prefix(std::min<std::size_t>(2, input.size()));
        std::string datagram(input.substr(0, length));
        input.remove_prefix(datagram.size());
        // Fields a short datagram lacks read as zeros.
        std::string fields = datagram.substr(0, 16);
        fields.resize(16, '\0');
        const std::uint32_t named = le32(fields, 4), action = be32(fields, 0);
        model* e = named < 2 ? &exchanges[named] : nullptr;
        if (e && datagram.size() >= 8) datagram.replace(4, 4, e->id);
        ::sendto(fuzz_setup->stand_in, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&tracker_address), sizeof tracker_address);
        // One datagram per pass, once loopback has delivered it.
        if (!readable(tracker.socket, 2000)) std::abort();
        pump();

        // A datagram without the four bytes of an id names no exchange (its missing bytes
        // read as zeros, and no id drawn is expected to be 0).
        std::size_t expected = 0;
        const bool counts =
            e && datagram.size() >= 8 && datagram.size() <= udp_datagram_capacity && !e->ended;
        if (counts && action == 0 && !e->announcing) expected = 1;
        if (counts && ((action == 1 && e->announcing) || action == 3)) e->ended = true;
        std::vector<std::string> answers = received(expected);
        if (answers.size() != expected) std::abort();
        for (const std::string& answer : answers) {
            if (answer.size() != 98 || be32(answer, 8) != 1) std::abort();
            if (answer.compare(0, 8, fields, 8, 8) != 0) std::abort();  // connection id
            e->announcing = true;
            e->id = answer.substr(12, 4);
        }
    }
    for (auto& f : fuzz_setup->fixtures) {
        if (verbose())
            std::fprintf(stderr, "fuzz: %s: %zu candidates\n", f->name().c_str(),
                         f->record().candidates.size());
        check_candidates(f->record());
        (void)f->restore();
    }
    return 0;
}
