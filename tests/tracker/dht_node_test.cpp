// The DHT node's protocol without sockets: a network of nodes in memory finds what one of them
// announced, and one node facing a stranger keeps every limit: rate limits, answer sizes,
// tokens, answers to nothing asked, what never enters the routing table or a lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tracker/dht/node.h"
#include "tracker/dht/random.h"

namespace kelvara::dht {
namespace {

using namespace std::string_literals;

endpoint nth(std::uint32_t n, std::uint16_t port = 6881) {
    return {htonl(0x0a000000u + n), htons(port)};
}

endpoint at(const char* address, std::uint16_t port) {
    endpoint e;
    inet_pton(AF_INET, address, &e.address);
    e.port = htons(port);
    return e;
}

// Nodes that send to each other through a queue, delivered in order.
struct network {
    struct datagram {
        endpoint from, to;
        std::string bytes;
    };
    std::map<endpoint, std::unique_ptr<node>> nodes;
    std::deque<datagram> wire;
    std::int64_t now = 1000;

    node& add(const endpoint& e, const node_id& id = random_id()) {
        auto made =
            std::make_unique<node>(id, [this, e](const endpoint& to, const std::string& bytes) {
                wire.push_back({e, to, bytes});
            });
        node& n = *made;
        nodes[e] = std::move(made);
        return n;
    }
    // Delivers until nothing is on its way (datagrams to nobody are lost).
    void run() {
        while (!wire.empty()) {
            datagram d = std::move(wire.front());
            wire.pop_front();
            auto it = nodes.find(d.to);
            if (it != nodes.end()) it->second->receive(d.from, d.bytes, now);
        }
    }
};

TEST(dht_node, aNetworkOfNodesFindsThePeerOneOfThemAnnounced) {
    network net;
    std::vector<endpoint> all;
    for (std::uint32_t i = 1; i <= 300; ++i) {
        all.push_back(nth(i));
        node& n = net.add(all.back());
        // Each joins through the first one, as through a router.
        if (i > 1)
            n.start_lookup(lookup::kind::find_node, n.id(), {all.front()}, nullptr, nullptr,
                           net.now);
        net.run();
        ++net.now;  // a second apart: the rate limits see what they would see out there
    }
    // Then each refreshes its buckets, as the node does a quarter of an hour on (and at once
    // for the buckets that never had a node): far buckets fill.
    for (auto& [e, n] : net.nodes) {
        for (const node_id& target : n->table.refresh_targets(net.now + refresh_after, 160))
            n->start_lookup(lookup::kind::find_node, target, {}, nullptr, nullptr, net.now);
        net.run();
        ++net.now;
    }
    const node_id hash = random_id();
    // The seeder's lookup ends with an announce to the closest nodes that gave a token.
    node& seeder = *net.nodes[all[150]];
    std::vector<std::pair<node_info, std::string>> targets;
    seeder.start_lookup(
        lookup::kind::get_peers, hash, {}, nullptr,
        [&](const lookup& done) { targets = done.announce_targets(); }, net.now);
    net.run();
    ASSERT_EQ(targets.size(), bucket_size);
    seeder.announce(hash, 51413, targets, net.now);
    net.run();

    // They are the nodes closest to the hash in the whole network, or nearly so.
    std::vector<node_id> ids;
    for (auto& [e, n] : net.nodes)
        if (e != all[150]) ids.push_back(n->id());
    std::sort(ids.begin(), ids.end(),
              [&](const node_id& a, const node_id& b) { return closer(hash, a, b); });
    std::size_t among_closest = 0;
    for (const auto& [n, token] : targets)
        among_closest += std::find(ids.begin(), ids.begin() + 8, n.id) != ids.begin() + 8;
    EXPECT_GE(among_closest, 6u);

    // A leecher anywhere finds the seeder through them.
    node& leecher = *net.nodes[all[42]];
    std::set<endpoint> found;
    bool finished = false;
    leecher.start_lookup(
        lookup::kind::get_peers, hash, {},
        [&](const endpoint&, const std::vector<endpoint>& peers) {
            found.insert(peers.begin(), peers.end());
        },
        [&](const lookup& done) {
            finished = true;
            EXPECT_LE(done.queries(), max_lookup_queries);
        },
        net.now);
    net.run();
    EXPECT_TRUE(finished);
    EXPECT_EQ(found, (std::set<endpoint>{{all[150].address, htons(51413)}}));
    // Every routing table stays within its buckets.
    for (auto& [e, n] : net.nodes)
        for (const bucket& b : n->table.buckets())
            EXPECT_LE(b.live.size(), bucket_size);
}

TEST(dht_node, aLookupWhoseNodesAreGoneEndsAfterTheirTimeOuts) {
    network net;
    node& n = net.add(nth(1));
    for (std::uint32_t i = 2; i <= 12; ++i)
        n.table.replied({random_id(), nth(i)}, net.now);  // nobody is there any more
    bool finished = false;
    n.start_lookup(
        lookup::kind::get_peers, random_id(), {}, nullptr, [&](const lookup&) { finished = true; },
        net.now);
    net.run();
    EXPECT_EQ(n.pending_queries(), alpha);
    for (int second = 1; second <= 20 && !finished; ++second) {
        n.tick(net.now + second);
        net.run();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(n.pending_queries(), 0u);
    EXPECT_GT(n.counters.timed_out, 0u);
}

endpoint nth6(std::uint32_t n, std::uint16_t port = 6881) {
    std::uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return endpoint6(bytes, htons(port));
}

// Nodes of the IPv6 family speak nodes6 and 18-byte values among themselves: a network of them
// finds what one announced, and nothing IPv4 enters their tables.
TEST(dht_node, aNetworkOfIpv6NodesFindsThePeerOneOfThemAnnounced) {
    network net;
    std::vector<endpoint> all;
    for (std::uint32_t i = 1; i <= 60; ++i) {
        all.push_back(nth6(i));
        node& n = net.add(all.back());
        n.v6 = true;
        if (i > 1)
            n.start_lookup(lookup::kind::find_node, n.id(), {all.front()}, nullptr, nullptr,
                           net.now);
        net.run();
        ++net.now;
    }
    const node_id hash = random_id();
    node& seeder = *net.nodes[all[30]];
    std::vector<std::pair<node_info, std::string>> targets;
    seeder.start_lookup(
        lookup::kind::get_peers, hash, {}, nullptr,
        [&](const lookup& done) { targets = done.announce_targets(); }, net.now);
    net.run();
    ASSERT_FALSE(targets.empty());
    seeder.announce(hash, 51413, targets, net.now);
    net.run();

    std::set<endpoint> found;
    net.nodes[all[7]]->start_lookup(
        lookup::kind::get_peers, hash, {},
        [&](const endpoint&, const std::vector<endpoint>& peers) {
            found.insert(peers.begin(), peers.end());
        },
        nullptr, net.now);
    net.run();
    endpoint seed = all[30];
    seed.port = htons(51413);
    EXPECT_EQ(found, std::set<endpoint>{seed});
    for (auto& [e, n] : net.nodes) {
        EXPECT_GT(n->table.size(), 0u);
        for (const node_info& i : n->table.all())
            EXPECT_TRUE(i.at.v6);
    }
}

// One node, and a stranger who sends it datagrams and reads its answers.
class dht_stranger : public ::testing::Test {
  protected:
    dht_stranger()
        : me(own, [this](const endpoint& to, const std::string& bytes) {
              sent.push_back({to, bytes});
          }) {}

    // The datagrams to `from` since the last call, decoded; taken out of `sent`.
    std::vector<message> answers(const endpoint& from) {
        std::vector<message> out;
        for (const auto& [to, bytes] : sent) {
            if (to != from) continue;
            EXPECT_LE(bytes.size(), max_answer_size);
            message m;
            EXPECT_EQ(parse(bytes, m), nullptr);
            out.push_back(m);
        }
        std::erase_if(sent, [&](const auto& s) { return s.first == from; });
        return out;
    }
    // The last answer (no query) among these (a default message when there is none, which
    // fails the test).
    static message last_answer_of(const std::vector<message>& all) {
        for (auto m = all.rbegin(); m != all.rend(); ++m)
            if (m->kind != message_kind::query) return *m;
        ADD_FAILURE() << "no answer";
        return message{};
    }
    message last_answer(const endpoint& from) { return last_answer_of(answers(from)); }
    std::string ping_from(const node_id& id, std::string t = "aa") { return ping_query(t, id); }
    std::size_t answered_count(const std::vector<message>& ms) {
        return static_cast<std::size_t>(std::count_if(
            ms.begin(), ms.end(), [](const message& m) { return m.kind != message_kind::query; }));
    }

    node_id own = random_id();
    std::vector<std::pair<endpoint, std::string>> sent;
    node me;
    std::int64_t now = 5000;
};

// An answer to get_peers may carry IPv6 values (18 bytes) beside IPv4 ones: the IPv4 ones go
// to the lookup's handler, the IPv6 ones to on_peers6 with the lookup's info hash.
TEST_F(dht_stranger, ipv6ValuesOfAGetPeersAnswerGoToTheirOwnHandler) {
    const endpoint contact = at("10.1.1.9", 4000);
    const node_id hash = random_id();
    std::vector<endpoint> four;
    std::string six;
    node_id six_for{};
    me.on_peers6 = [&](const node_id& h, const endpoint& from, std::string_view compact) {
        EXPECT_EQ(from, contact);
        six_for = h;
        six = compact;
    };
    me.start_lookup(
        lookup::kind::get_peers, hash, {contact},
        [&](const endpoint&, const std::vector<endpoint>& peers) { four = peers; }, nullptr, now);
    std::vector<message> queries = answers(contact);
    ASSERT_EQ(queries.size(), 1u);
    const std::string v6 = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x09\x1a\xe1"s;
    const std::string t = queries[0].transaction;
    me.receive(contact,
               "d1:rd2:id20:" + std::string(20, 'c') +
                   "5:token2:tk6:valuesl6:\x0a\x02\x03\x04\x1a\xe1"s + "18:" + v6 + "ee1:t" +
                   std::to_string(t.size()) + ":" + t + "1:y1:re",
               now);
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0], at("10.2.3.4", 6881));
    EXPECT_EQ(six, v6);
    EXPECT_EQ(six_for, hash);
}

// Beside an IPv6 node, a query's "want" is answered with that family's nodes too, and the IPv6
// nodes of an answer go to on_other_nodes (a loopback one only from a loopback sender).
TEST_F(dht_stranger, wantIsAnsweredAndNodes6OfAnswersGoToTheOtherFamily) {
    const endpoint stranger = at("10.1.1.9", 4000);
    const node_id target = random_id();
    auto ask = [&](int want) {
        me.receive(stranger, find_node_query("aa", random_id(), target, want), now++);
        return last_answer(stranger);
    };
    // No IPv6 node: "want" n6 alone still gets the IPv4 nodes, as an answer without it.
    message plain = ask(want_n6);
    EXPECT_TRUE(plain.nodes6.empty());

    const node_info six{random_id(), nth6(5)};
    me.other_nodes = [&](const node_id& t) {
        EXPECT_EQ(t, target);
        return std::vector<node_info>{six};
    };
    message only6 = ask(want_n6);
    EXPECT_EQ(only6.nodes6, std::vector<node_info>{six});
    message both = ask(want_n4 | want_n6);
    EXPECT_EQ(both.nodes6, std::vector<node_info>{six});
    EXPECT_TRUE(ask(0).nodes6.empty());

    me.want = want_n4 | want_n6;
    std::vector<node_info> heard;
    me.on_other_nodes = [&](const std::vector<node_info>& n) { heard = n; };
    for (const endpoint& from : {stranger, at("127.0.0.2", 4000)}) {
        me.start_lookup(lookup::kind::find_node, target, {from}, nullptr, nullptr, now);
        std::vector<message> queries = answers(from);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].want, want_n4 | want_n6);
        std::uint8_t one[16] = {};
        one[15] = 1;
        const node_info loop{random_id(), endpoint6(one, htons(7000))};
        const std::string nodes6 = compact_nodes({six, loop});
        const std::string t = queries[0].transaction;
        heard.clear();
        me.receive(from,
                   "d1:rd2:id20:" + std::string(20, 'c') + "6:nodes676:" + nodes6 + "e1:t" +
                       std::to_string(t.size()) + ":" + t + "1:y1:re",
                   now);
        if (from == stranger) {
            EXPECT_EQ(heard, std::vector<node_info>{six});
        } else {
            EXPECT_EQ(heard, (std::vector<node_info>{six, loop}));
        }
        // None of them is asked by this IPv4 node's lookup.
        for (const auto& [to, bytes] : sent)
            EXPECT_FALSE(to.v6);
        ++now;
    }
}

TEST_F(dht_stranger, queriesFromOneAddressAreRateLimited) {
    const endpoint stranger = at("10.1.1.1", 4000);
    for (int i = 0; i < 100; ++i)
        me.receive(stranger, ping_from(random_id()), now);
    EXPECT_EQ(answered_count(answers(stranger)), static_cast<std::size_t>(address_burst));
    EXPECT_EQ(me.counters.rate_limited, 100u - address_burst);
    for (int i = 0; i < 100; ++i)
        me.receive(stranger, ping_from(random_id()), now + 1);
    EXPECT_EQ(answered_count(answers(stranger)), static_cast<std::size_t>(address_rate));
    // Another port of the same address shares the budget; another address has its own.
    me.receive({stranger.address, htons(4001)}, ping_from(random_id()), now + 1);
    EXPECT_TRUE(answers({stranger.address, htons(4001)}).empty());
    me.receive(at("10.1.1.2", 4000), ping_from(random_id()), now + 1);
    EXPECT_EQ(answered_count(answers(at("10.1.1.2", 4000))), 1u);
}

TEST_F(dht_stranger, queriesFromEverybodyTogetherAreBoundedPerSecond) {
    std::size_t answered = 0;
    for (std::uint32_t i = 1; i <= 800; ++i) {
        me.receive(nth(i), find_node_query("fn", random_id(), random_id()), now);
        for (const auto& [to, bytes] : sent)
            answered += bytes.find("1:y1:r") != std::string::npos;
        sent.clear();
    }
    EXPECT_EQ(answered, max_queries_per_second);
}

TEST_F(dht_stranger, answersCarryAtMostEightNodesOrABoundedNumberOfPeers) {
    for (std::uint32_t i = 1; i <= 1000; ++i)
        me.table.replied({random_id(), nth(i)}, now);
    const endpoint stranger = at("10.2.2.2", 4000);
    me.receive(stranger, find_node_query("fn", random_id(), random_id()), now);
    std::vector<message> a = answers(stranger);
    ASSERT_EQ(answered_count(a), 1u);
    EXPECT_EQ(last_answer_of(a).nodes.size(), bucket_size);

    const node_id hash = random_id();
    for (std::uint32_t i = 1; i <= 150; ++i)
        me.store.announce(hash, nth(2000 + i), now);
    me.receive(stranger, get_peers_query("gp", random_id(), hash), now);
    a = answers(stranger);
    ASSERT_EQ(answered_count(a), 1u);
    EXPECT_EQ(last_answer_of(a).values.size(), max_values_sent);
    EXPECT_TRUE(last_answer_of(a).nodes.empty());
    EXPECT_EQ(last_answer_of(a).token.size(), 8u);
    // The longest possible transaction id does not push an answer past the bound.
    me.receive(stranger, get_peers_query(std::string(16, 't'), random_id(), hash), now);
    EXPECT_EQ(answered_count(answers(stranger)), 1u);

    // (The stranger may be pinged too: its id may have a place in the table.)
    me.receive(stranger, "d1:ad2:id20:iiiiiiiiiiiiiiiiiiiie1:q4:vote1:t1:x1:y1:qe", now);
    a = answers(stranger);
    ASSERT_EQ(answered_count(a), 1u);
    EXPECT_EQ(last_answer_of(a).error, method_unknown);
}

TEST_F(dht_stranger, announcesNeedTheTokenGivenToTheirAddress) {
    const endpoint stranger = at("10.3.3.3", 4000);
    const node_id id = random_id(), hash = random_id();
    me.receive(stranger, get_peers_query("gp", id, hash), now);
    const std::string token = last_answer(stranger).token;

    // From another address, or made up: error 203, nothing stored.
    const endpoint other = at("10.3.3.4", 4000);
    me.receive(other, announce_peer_query("ap", id, hash, 6881, token), now);
    me.receive(stranger, announce_peer_query("ap", id, hash, 6881, "madeup"), now);
    EXPECT_EQ(last_answer(other).error, protocol_error);
    EXPECT_EQ(last_answer(stranger).error, protocol_error);
    EXPECT_EQ(me.store.peer_count(), 0u);

    me.receive(stranger, announce_peer_query("ap", id, hash, 6881, token), now + 60);
    EXPECT_EQ(last_answer(stranger).kind, message_kind::response);
    EXPECT_EQ(me.store.peers(hash, now + 60), (std::vector<endpoint>{at("10.3.3.3", 6881)}));
    // implied_port: the port the query came from.
    std::string implied = announce_peer_query("ap", id, hash, 6881, token);
    implied.replace(implied.find("12:implied_porti0e"), 18, "12:implied_porti1e");
    me.receive(stranger, implied, now + 61);
    EXPECT_EQ(me.store.peers(hash, now + 61), (std::vector<endpoint>{at("10.3.3.3", 4000)}));
    // Ten minutes later the token is no good.
    me.receive(stranger, announce_peer_query("ap", id, hash, 6881, token),
               now + 2 * token_rotation);
    EXPECT_EQ(last_answer(stranger).error, protocol_error);
}

TEST_F(dht_stranger, malformedAndOversizedDatagramsAreDroppedUnanswered) {
    const endpoint stranger = at("10.4.4.4", 4000);
    const std::vector<std::string> hostile = {
        "",
        "garbage",
        "d1:ad2:id20:iiiiiiiiiiiiiiiiiiiie1:q4:ping1:t2:aa1:y1:q",
        "d1:ad2:id20:iiiiiiiiiiiiiiiiiiiie1:q4:ping1:t2:aa1:y1:qe" + std::string(3000, 'x'),
        "d1:ad2:id3:shte1:q4:ping1:t2:aa1:y1:qe",
        std::string(100000, 'l')};
    for (const std::string& d : hostile)
        me.receive(stranger, d, now);
    EXPECT_TRUE(answers(stranger).empty());
    EXPECT_EQ(me.counters.malformed, hostile.size());
    EXPECT_EQ(me.table.size(), 0u);
}

TEST_F(dht_stranger, answersToNothingAskedChangeNothing) {
    const endpoint asked = at("10.5.5.5", 4000), stranger = at("10.5.5.6", 4000);
    me.ping(asked, now);
    ASSERT_EQ(sent.size(), 1u);
    message q;
    ASSERT_EQ(parse(sent[0].second, q), nullptr);
    sent.clear();
    const node_id id = random_id();
    // The right transaction from the wrong endpoint, the wrong transaction from the right one.
    me.receive(stranger, id_response(q.transaction, id, stranger), now);
    me.receive({asked.address, htons(4001)}, id_response(q.transaction, id, asked), now);
    me.receive(asked, id_response("zz", id, asked), now);
    EXPECT_EQ(me.counters.unmatched, 3u);
    EXPECT_EQ(me.table.size(), 0u);
    // The answer that was asked for counts, once.
    me.receive(asked, id_response(q.transaction, id, asked), now);
    me.receive(asked, id_response(q.transaction, id, asked), now);
    EXPECT_EQ(me.table.size(), 1u);
    EXPECT_EQ(me.counters.unmatched, 4u);
    // An answer with this node's own id never enters the table.
    me.ping(stranger, now);
    ASSERT_EQ(parse(sent.back().second, q), nullptr);
    me.receive(stranger, id_response(q.transaction, own, stranger), now);
    EXPECT_FALSE(me.table.contains(own));
    EXPECT_EQ(me.table.size(), 1u);
}

TEST_F(dht_stranger, strangersNodesNeverReachALookupOrTheTable) {
    me.set_own_port(7000);
    const endpoint router = at("10.6.6.6", 6881);
    me.start_lookup(lookup::kind::get_peers, random_id(), {router}, nullptr, nullptr, now);
    ASSERT_EQ(sent.size(), 1u);
    message q;
    ASSERT_EQ(parse(sent[0].second, q), nullptr);
    sent.clear();
    const std::vector<node_info> offered = {
        {own, at("10.7.0.1", 1000)},           // this node's id
        {random_id(), at("127.0.0.1", 7000)},  // this node
        {random_id(), at("127.0.0.5", 6000)},  // loopback, from a node out there
        {random_id(), at("0.0.0.0", 1000)},   {random_id(), at("10.7.0.2", 0)},
        {random_id(), at("224.0.0.1", 1000)}, {random_id(), at("255.255.255.255", 1000)},
        {random_id(), at("10.7.0.3", 1000)},  // the only good one
    };
    std::string answer = nodes_response(q.transaction, random_id(), router, offered);
    answer.replace(answer.find("5:nodes"), 7, "5:token2:tk5:nodes");  // a get_peers answer
    me.receive(router, answer, now);
    std::set<endpoint> asked;
    for (const auto& [to, bytes] : sent)
        asked.insert(to);
    EXPECT_EQ(asked, (std::set<endpoint>{at("10.7.0.3", 1000)}));
    EXPECT_EQ(me.table.size(), 1u);  // the router, which answered
    // Peers likewise: loopback ones only from loopback.
    std::vector<endpoint> peers_seen;
    sent.clear();
    me.start_lookup(
        lookup::kind::get_peers, random_id(), {at("10.6.6.7", 6881)},
        [&](const endpoint&, const std::vector<endpoint>& p) { peers_seen = p; }, nullptr, now);
    std::vector<message> to_contact = answers(at("10.6.6.7", 6881));
    ASSERT_EQ(to_contact.size(), 1u);
    q = to_contact[0];
    me.receive(at("10.6.6.7", 6881),
               get_peers_response(q.transaction, random_id(), router, "tk", {},
                                  {at("127.0.0.1", 80), at("10.8.0.1", 0), at("10.8.0.2", 51413)}),
               now);
    EXPECT_EQ(peers_seen, (std::vector<endpoint>{at("10.8.0.2", 51413)}));
}

TEST_F(dht_stranger, queriesUnderWayAndPingsOfStrangersAreBounded) {
    std::vector<endpoint> contacts;
    for (std::uint32_t i = 1; i <= 400; ++i)
        contacts.push_back(nth(i));
    for (int l = 0; l < 200; ++l)
        me.start_lookup(lookup::kind::find_node, random_id(), contacts, nullptr, nullptr, now);
    EXPECT_EQ(me.pending_queries(), max_pending_queries);

    node fresh(random_id(), [this](const endpoint& to, const std::string& bytes) {
        sent.push_back({to, bytes});
    });
    sent.clear();
    // Queries of 100 strangers in one second: at most 16 of them are pinged back.
    for (std::uint32_t i = 1; i <= 100; ++i)
        fresh.receive(nth(1000 + i), find_node_query("fn", random_id(), random_id()), now);
    std::size_t pings =
        static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& s) {
            return s.second.find("4:ping") != std::string::npos;
        }));
    EXPECT_EQ(pings, max_pings_per_second);
    // A read-only node (BEP 43) is answered but never pinged.
    sent.clear();
    fresh.receive(nth(5000), "d1:ad2:id20:iiiiiiiiiiiiiiiiiiii2:roi1ee1:q4:ping1:t1:x1:y1:qe",
                  now + 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].second.find("1:y1:r"), std::string::npos);
}

}  // namespace
}  // namespace kelvara::dht
