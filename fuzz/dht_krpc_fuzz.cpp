// libFuzzer target: KRPC datagrams to the DHT node. Before each input a fresh node (the same
// id every time) holds twelve loopback nodes in its routing table, has a get_peers lookup under
// way (queries with transaction ids 0, 1 and 2 to the three nodes closest to the target) and a
// ping out (id 3) to a fourth. The input is a sequence of records: a selector byte, a two-byte
// big-endian length and that many bytes, delivered as one datagram. The selector's low three
// bits name the sender: 0 to 3 the nodes asked with transaction ids 0 to 3 (so that answers
// match), 4 a loopback stranger, 5 and 6 strangers out there, 7 this node's own endpoint; its
// high bit lets a second pass first (the node's once-a-second work: time-outs and pings).
// An announce_peer carrying the token "fuzztokn" gets the token this node gives its sender in
// its place, so that announces can be stored.
//
// Checked besides the sanitizers: everything the node sends is a datagram parse() reads and no
// longer than `max_answer_size`; a datagram brings at most one answer and a few queries; the
// routing table never holds this node's id, its own endpoint or an unusable one, and no bucket
// more than 8 nodes and 8 replacements; the peer store, the queries under way and the peers
// a lookup reports stay within their bounds.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tracker/dht/node.h"

using namespace kelvara;
using namespace kelvara::dht;
using namespace kelvara::fuzzing;

namespace {

constexpr std::int64_t start_time = 1000000;
constexpr std::uint16_t own_port = 7000;

node_id fixed_id(std::uint8_t first, std::uint8_t last) {
    node_id id;
    id.fill(0x5a);
    id[0] = first;
    id[19] = last;
    return id;
}

endpoint ep(std::uint32_t host_order, std::uint16_t port) {
    return {htonl(host_order), htons(port)};
}

const node_id own = fixed_id(0xa0, 0);
const node_id target = fixed_id(0x10, 0);

struct sent_datagram {
    endpoint to;
    std::string bytes;
};
std::vector<sent_datagram> sent;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "dht_krpc_fuzz: %s\n", what);
    std::abort();
}

void check_table(const node& n) {
    for (const bucket& b : n.table.buckets()) {
        check(b.live.size() <= bucket_size && b.replacements.size() <= bucket_size,
              "a bucket beyond 8");
        for (const auto* list : {&b.live, &b.replacements})
            for (const table_node& t : *list) {
                check(t.info.id != own, "this node's id in the table");
                check(usable_endpoint(t.info.at), "an unusable endpoint in the table");
                check(!n.is_self(t.info.at), "this node's endpoint in the table");
            }
    }
    check(n.table.bucket_count() <= max_buckets, "more than 160 buckets");
    check(n.store.hash_count() <= max_stored_hashes, "too many stored hashes");
    check(n.store.peer_count() <= max_stored_hashes * max_peers_per_hash, "too many peers");
    check(n.pending_queries() <= max_pending_queries, "too many queries under way");
}

// The token `n` gives `from`, asked as a get_peers would (and the answer taken back out).
std::string token_for(node& n, const endpoint& from, std::int64_t now) {
    const std::size_t before = sent.size();
    n.receive(from, get_peers_query("tk", fixed_id(1, 1), target), now);
    std::string token;
    for (std::size_t i = before; i < sent.size(); ++i) {
        message m;
        if (parse(sent[i].bytes, m) == nullptr && m.transaction == "tk") token = m.token;
    }
    sent.resize(before);
    return token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sent.clear();
    node n(own, [](const endpoint& to, const std::string& bytes) { sent.push_back({to, bytes}); });
    n.set_own_port(own_port);
    std::int64_t now = start_time;
    for (std::uint8_t i = 0; i < 12; ++i)
        n.table.replied(
            {fixed_id(static_cast<std::uint8_t>(0x10 + i), i), ep(0x7f00000b + i, 6881)}, now);
    std::size_t peers_reported = 0;
    n.start_lookup(
        lookup::kind::get_peers, target, {},
        [&](const endpoint&, const std::vector<endpoint>& peers) {
            for (const endpoint& p : peers)
                check(usable_endpoint(p) && p.port != 0, "an unusable peer reported");
            peers_reported += peers.size();
        },
        nullptr, now);
    n.ping(ep(0x7f000016, 6881), now);
    // The senders: the endpoints asked with transaction ids 0..3, then the strangers.
    endpoint senders[8] = {{},
                           {},
                           {},
                           {},
                           ep(0x7f000009, 6881),
                           ep(0x0a000063, 6881),
                           ep(0x0a000064, 1),
                           ep(0x7f000001, own_port)};
    check(sent.size() == 4, "the set-up did not send four queries");
    for (std::size_t i = 0; i < 4; ++i) {
        message m;
        check(parse(sent[i].bytes, m) == nullptr, "a set-up query does not parse");
        check(m.transaction == std::string{'\0', static_cast<char>(i)}, "unexpected ids");
        senders[i] = sent[i].to;
    }
    sent.clear();

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto selector = static_cast<std::uint8_t>(input[0]);
        input.remove_prefix(1);
        std::size_t length = input.size() < 2
                                 ? input.size()
                                 : std::size_t{static_cast<std::uint8_t>(input[0])} << 8 |
                                       static_cast<std::uint8_t>(input[1]);
        input.remove_prefix(std::min<std::size_t>(2, input.size()));
        std::string datagram(input.substr(0, length));
        input.remove_prefix(datagram.size());

        const endpoint& from = senders[selector & 7];
        if (selector & 0x80) {
            ++now;
            n.tick(now);
        }
        if (std::size_t at = datagram.find("8:fuzztokn"); at != std::string::npos) {
            std::string token = token_for(n, from, now);
            if (!token.empty()) datagram.replace(at + 2, 8, token);
        }
        const std::size_t before = sent.size();
        n.receive(from, datagram, now);

        std::size_t answers = 0, queries = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {  // the tick's own datagrams too
            check(sent[i].bytes.size() <= max_answer_size, "a datagram longer than the bound");
            message m;
            check(parse(sent[i].bytes, m) == nullptr, "a datagram that does not parse");
            if (i < before) continue;
            (m.kind == message_kind::query ? queries : answers) += 1;
            if (m.kind != message_kind::query) check(sent[i].to == from, "an answer elsewhere");
        }
        check(answers <= 1, "more than one answer to a datagram");
        // A ping of the sender, and the lookup's next queries.
        check(queries <= 1 + alpha, "too many queries for one datagram");
        check_table(n);
        if (verbose())
            std::fprintf(stderr, "fuzz: from %s: %zu bytes, %zu answers, %zu queries, %zu nodes\n",
                         endpoint_text(from).c_str(), datagram.size(), answers, queries,
                         n.table.size());
        sent.clear();
    }
    check(peers_reported <= max_lookup_queries * max_values_read, "too many peers reported");
    return 0;
}
