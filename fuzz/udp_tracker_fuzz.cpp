// libFuzzer target: datagrams from a UDP tracker. Before each input the process-wide UDP
// tracker sends its connect requests for two torrents (transaction ids 0 and 1) to a stand-in
// tracker's loopback socket; the input is then a sequence of datagrams that the stand-in sends
// back, one pump pass each. Each datagram is a two-byte big-endian length and that many bytes;
// a last record cut short sends what is left. Datagrams longer than the tracker takes (2072
// bytes) are sent too, and must be dropped whole.
//
// Checked besides the sanitizers: the tracker answers exactly the first connect answer of each
// exchange under way, with a 98-byte announce request carrying its connection and transaction
// ids, and an exchange ends with its announce or error answer; the candidates stay within 999
// distinct addresses.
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
    // The transaction ids are the records' indexes: 0 and 1 in this process.
    if (torrents.size() != 2 || torrents[0] != &fuzz_setup->fixtures[0]->record()) std::abort();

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
    tracker.pending.clear();
    tracker.answered.clear();
    const std::uint16_t port = htons(fuzz_setup->stand_in_port);
    for (auto& f : fuzz_setup->fixtures)
        tracker.send_connect(f->record(), "127.0.0.1", port);
    // The connect requests; their sender is the tracker's socket, bound at the first send.
    sockaddr_in tracker_address{};
    if (received(2, &tracker_address).size() != 2) std::abort();

    // The exchanges under way, by transaction id, as udp_tracker.h describes them.
    std::set<std::uint32_t> pending = {0, 1}, answered;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t length = input.size() < 2
                                 ? input.size()
                                 : std::size_t{static_cast<std::uint8_t>(input[0])} << 8 |
                                       static_cast<std::uint8_t>(input[1]);
        input.remove_prefix(std::min<std::size_t>(2, input.size()));
        std::string_view datagram = input.substr(0, length);
        input.remove_prefix(datagram.size());
        ::sendto(fuzz_setup->stand_in, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<sockaddr*>(&tracker_address), sizeof tracker_address);
        // One datagram per pass, once loopback has delivered it.
        if (!readable(tracker.socket, 2000)) std::abort();
        pump();

        // Fields a short datagram lacks read as zeros. The first connect answer of an exchange
        // under way is answered with its announce request; an announce or error answer ends it.
        std::string fields(datagram.substr(0, 16));
        fields.resize(16, '\0');
        const std::uint32_t id = le32(fields, 4), action = be32(fields, 0);
        std::size_t expected = 0;
        if (datagram.size() <= udp_datagram_capacity && pending.count(id)) {
            if (action == 0 && answered.insert(id).second) expected = 1;
            if (action == 1 || action == 3) {
                pending.erase(id);
                answered.erase(id);
            }
        }
        std::vector<std::string> answers = received(expected);
        if (answers.size() != expected) std::abort();
        for (const std::string& answer : answers) {
            if (answer.size() != 98 || be32(answer, 8) != 1) std::abort();
            if (answer.compare(0, 8, fields, 8, 8) != 0) std::abort();   // connection id
            if (answer.compare(12, 4, fields, 4, 4) != 0) std::abort();  // transaction id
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
