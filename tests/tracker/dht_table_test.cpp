// The routing table: buckets split around this node's id, full buckets keep replacements, bad
// nodes give way, what must never be stored is refused, and no flood makes it grow past its
// bounds. Tokens and the peer store keep their limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tracker/dht/peer_store.h"
#include "tracker/dht/random.h"
#include "tracker/dht/routing_table.h"

namespace kelvara::dht {
namespace {

endpoint at(const char* address, std::uint16_t port) {
    endpoint e;
    inet_pton(AF_INET, address, &e.address);
    e.port = htons(port);
    return e;
}

// An endpoint of its own for every number.
endpoint nth(std::uint32_t n, std::uint16_t port = 6881) {
    return {htonl(0x0a000000u + n), htons(port)};
}

// An id sharing exactly `prefix` leading bits with `own`, the rest from `salt`.
node_id with_prefix(const node_id& own, int prefix, std::uint32_t salt) {
    node_id id = random_id();
    id[19] = static_cast<std::uint8_t>(salt);
    id[18] = static_cast<std::uint8_t>(salt >> 8);
    for (int bit = 0; bit <= prefix && bit < 160; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        bool value = own[bit / 8] & mask;
        if (bit == prefix) value = !value;
        id[bit / 8] = static_cast<std::uint8_t>(value ? id[bit / 8] | mask : id[bit / 8] & ~mask);
    }
    return id;
}

TEST(routing_table, theBucketOfTheOwnIdSplitsAndFarBucketsStayAtEight) {
    const node_id own = random_id();
    routing_table table(own);
    std::uint32_t n = 0;
    // Far nodes (no bit in common): they all fall in bucket 0, which holds 8.
    for (int i = 0; i < 12; ++i)
        table.replied({with_prefix(own, 0, ++n), nth(n)}, 100);
    EXPECT_EQ(table.size(), 8u);
    // Nodes close to this one split the last bucket again and again.
    for (int prefix = 1; prefix <= 6; ++prefix)
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(table.replied({with_prefix(own, prefix, ++n), nth(n)}, 100),
                      routing_table::outcome::added);
    EXPECT_EQ(table.size(), 8u + 18u);
    ASSERT_GE(table.bucket_count(), 4u);
    for (std::size_t i = 0; i < table.bucket_count(); ++i) {
        const bucket& b = table.buckets()[i];
        EXPECT_LE(b.live.size(), bucket_size);
        // Bucket i holds the ids that share i bits with this one, the last all that share more.
        for (const table_node& t : b.live) {
            const auto shared = static_cast<std::size_t>(common_prefix(own, t.info.id));
            EXPECT_TRUE(i + 1 == table.bucket_count() ? shared >= i : shared == i);
        }
    }
    // The 4 far nodes that found no room wait as replacements.
    EXPECT_EQ(table.buckets()[0].replacements.size(), 4u);
}

TEST(routing_table, aBadNodeGivesItsPlaceToTheNewestReplacement) {
    const node_id own = random_id();
    routing_table table(own);
    std::vector<node_info> far;
    for (std::uint32_t n = 1; n <= 10; ++n) {
        far.push_back({with_prefix(own, 0, n), nth(n)});
        table.replied(far.back(), 100);
    }
    ASSERT_EQ(table.size(), 8u);
    ASSERT_TRUE(table.contains(far[0].id));
    // One time-out is not enough; the second one is.
    table.failed(far[0].at, 110);
    EXPECT_TRUE(table.contains(far[0].id));
    table.failed(far[0].at, 120);
    EXPECT_FALSE(table.contains(far[0].id));
    EXPECT_TRUE(table.contains(far[9].id));  // the newest replacement
    EXPECT_EQ(table.size(), 8u);

    table.failed(far[1].at, 130);
    table.failed(far[1].at, 130);
    EXPECT_FALSE(table.contains(far[1].id));
    EXPECT_TRUE(table.contains(far[8].id));

    // No replacement is left: a node stays until its max_failures-th time-out, then goes.
    for (int i = 1; i < max_failures; ++i)
        table.failed(far[2].at, 140);
    EXPECT_TRUE(table.contains(far[2].id));
    EXPECT_TRUE(table.closest(far[2].id, 8).front().id != far[2].id);  // but is not offered
    table.failed(far[2].at, 150);
    EXPECT_FALSE(table.contains(far[2].id));
    EXPECT_EQ(table.size(), 7u);
    // An answer clears the count.
    table.failed(far[3].at, 160);
    table.replied(far[3], 161);
    table.failed(far[3].at, 162);
    EXPECT_EQ(table.closest(far[3].id, 1).front().id, far[3].id);
}

TEST(routing_table, aFullBucketOfGoodNodesKeepsTheNewcomerAsAReplacement) {
    const node_id own = random_id();
    routing_table table(own);
    for (std::uint32_t n = 1; n <= 8; ++n)
        table.replied({with_prefix(own, 0, n), nth(n)}, 100);
    const node_info newcomer{with_prefix(own, 0, 99), nth(99)};
    EXPECT_TRUE(table.wants(newcomer));
    EXPECT_EQ(table.replied(newcomer, 100), routing_table::outcome::replacement);
    EXPECT_FALSE(table.contains(newcomer.id));
    // Questionable nodes of that bucket are the ones to ping, once they are.
    EXPECT_TRUE(table.to_ping(100 + questionable_after - 1).empty());
    EXPECT_EQ(table.to_ping(100 + questionable_after).size(), 8u);
    // A replacement list holds 8, newest kept.
    for (std::uint32_t n = 100; n < 120; ++n)
        table.replied({with_prefix(own, 0, n), nth(n)}, 100);
    EXPECT_EQ(table.replacement_count(), bucket_size);
}

TEST(routing_table, whatMustNotBeStoredIsRefused) {
    const node_id own = random_id();
    routing_table table(own);
    table.is_self = [](const endpoint& e) { return e == endpoint{htonl(0x7f000001), htons(7000)}; };
    const node_id other = with_prefix(own, 3, 1);
    const std::vector<node_info> refused = {
        {own, at("10.0.0.1", 1000)},                                             // this node's id
        {other, at("10.0.0.1", 0)},                                              // port 0
        {other, at("0.0.0.0", 1000)},                                            // this network
        {other, at("0.1.2.3", 1000)},         {other, at("224.0.0.251", 5353)},  // multicast
        {other, at("239.255.255.250", 1900)}, {other, at("255.255.255.255", 6881)},  // broadcast
        {other, at("240.0.0.1", 6881)},                                              // reserved
        {other, at("127.0.0.1", 7000)},  // this node's endpoint
    };
    for (const node_info& n : refused) {
        EXPECT_FALSE(table.wants(n));
        EXPECT_EQ(table.replied(n, 100), routing_table::outcome::refused);
    }
    EXPECT_EQ(table.size(), 0u);

    // One id per address: a second id at an address already known is refused, and a known id
    // does not move to another endpoint while its own one answers.
    ASSERT_EQ(table.replied({other, at("10.0.0.1", 1000)}, 100), routing_table::outcome::added);
    EXPECT_EQ(table.replied({with_prefix(own, 5, 2), at("10.0.0.1", 1001)}, 100),
              routing_table::outcome::refused);
    EXPECT_EQ(table.replied({other, at("10.0.0.2", 1000)}, 100), routing_table::outcome::refused);
    EXPECT_EQ(table.replied({other, at("10.0.0.1", 1000)}, 200), routing_table::outcome::updated);
    EXPECT_EQ(table.size(), 1u);
    // The same endpoint answering with a new id: the node started anew.
    const node_id reborn = with_prefix(own, 7, 3);
    EXPECT_EQ(table.replied({reborn, at("10.0.0.1", 1000)}, 300), routing_table::outcome::added);
    EXPECT_FALSE(table.contains(other));
    EXPECT_EQ(table.size(), 1u);
}

TEST(routing_table, aFloodOfRandomIdsStaysWithinTheBounds) {
    routing_table table(random_id());
    for (std::uint32_t n = 1; n <= 50000; ++n)
        table.replied({random_id(), nth(n)}, 100);
    EXPECT_LE(table.bucket_count(), max_buckets);
    EXPECT_LE(table.size(), max_buckets * bucket_size);
    EXPECT_LE(table.replacement_count(), max_buckets * bucket_size);
    // Random ids fill about log2(50000 / 8) + 1 buckets.
    EXPECT_GE(table.size(), 80u);
    std::set<node_id> seen;
    for (const node_info& n : table.all())
        EXPECT_TRUE(seen.insert(n.id).second);
}

TEST(routing_table, closestIsByXorDistanceAndSkipsBadNodes) {
    const node_id own = random_id();
    routing_table table(own);
    std::vector<node_info> added;
    for (std::uint32_t n = 1; n <= 200; ++n) {
        node_info info{random_id(), nth(n)};
        if (table.replied(info, 100) == routing_table::outcome::added) added.push_back(info);
    }
    const node_id target = random_id();
    std::vector<node_info> near = table.closest(target, 8);
    ASSERT_EQ(near.size(), 8u);
    for (std::size_t i = 1; i < near.size(); ++i)
        EXPECT_TRUE(closer(target, near[i - 1].id, near[i].id));
    for (const node_info& n : table.all()) {
        bool listed = std::find(near.begin(), near.end(), n) != near.end();
        if (!listed) {
            EXPECT_FALSE(closer(target, n.id, near.back().id));
        }
    }
    table.failed(near[0].at, 101);
    table.failed(near[0].at, 102);
    std::vector<node_info> again = table.closest(target, 8);
    EXPECT_EQ(std::find(again.begin(), again.end(), near[0]), again.end());
}

TEST(routing_table, refreshTargetsLieInTheirBucketsAndComeOncePerPeriod) {
    const node_id own = random_id();
    routing_table table(own);
    std::uint32_t n = 0;
    for (int prefix = 0; prefix <= 4; ++prefix)
        for (int i = 0; i < 8; ++i)
            table.replied({with_prefix(own, prefix, ++n), nth(n)}, 1000);
    ASSERT_GE(table.bucket_count(), 5u);
    EXPECT_TRUE(table.refresh_targets(1000 + refresh_after - 1, 160).empty());
    std::vector<node_id> targets = table.refresh_targets(1000 + refresh_after, 160);
    ASSERT_EQ(targets.size(), table.bucket_count());
    for (std::size_t i = 0; i + 1 < targets.size(); ++i)
        EXPECT_EQ(common_prefix(own, targets[i]), static_cast<int>(i));
    EXPECT_GE(common_prefix(own, targets.back()), static_cast<int>(targets.size() - 1));
    EXPECT_TRUE(table.refresh_targets(1000 + refresh_after + 1, 160).empty());
}

TEST(tokens, aTokenIsGoodForItsAddressForFiveToTenMinutes) {
    token_keeper keeper;
    const std::uint32_t a = htonl(0x0a000001), b = htonl(0x0a000002);
    const std::int64_t start = 1000000;
    const std::string token = keeper.token_for(a, start);
    EXPECT_EQ(token.size(), 8u);
    EXPECT_TRUE(keeper.valid(token, a, start));
    EXPECT_FALSE(keeper.valid(token, b, start));
    EXPECT_FALSE(keeper.valid("", a, start));
    EXPECT_FALSE(keeper.valid(token.substr(0, 7), a, start));
    EXPECT_TRUE(keeper.valid(token, a, start + token_rotation - 1));
    EXPECT_TRUE(keeper.valid(token, a, start + token_rotation));  // the previous secret
    EXPECT_TRUE(keeper.valid(token, a, start + 2 * token_rotation - 1));
    EXPECT_FALSE(keeper.valid(token, a, start + 2 * token_rotation));
    // A long silence expires both secrets at once.
    token_keeper quiet;
    const std::string old = quiet.token_for(a, start);
    EXPECT_FALSE(quiet.valid(old, a, start + 3 * token_rotation));
    // Two keepers (two runs) do not accept each other's tokens.
    token_keeper other;
    EXPECT_FALSE(other.valid(token, a, start));
}

TEST(peer_store, peersPerHashAndHashesAreBounded) {
    peer_store store;
    const node_id hash = random_id();
    for (std::uint32_t n = 1; n <= 150; ++n)
        EXPECT_TRUE(store.announce(hash, nth(n), 100 + n));
    EXPECT_EQ(store.peer_count(), max_peers_per_hash);
    std::vector<endpoint> newest = store.peers(hash, 300);
    ASSERT_EQ(newest.size(), max_values_sent);
    EXPECT_EQ(newest[0], nth(150));
    // The same address announcing again is one entry, with its newest port.
    store.announce(hash, nth(150, 7000), 301);
    EXPECT_EQ(store.peer_count(), max_peers_per_hash);
    EXPECT_EQ(store.peers(hash, 301)[0], nth(150, 7000));

    for (std::uint32_t n = 1; store.hash_count() < max_stored_hashes; ++n)
        ASSERT_TRUE(store.announce(random_id(), nth(n), 400));
    EXPECT_FALSE(store.announce(random_id(), nth(1), 401));
    EXPECT_TRUE(store.announce(hash, nth(2), 401));  // a known hash still takes peers
    // Once they have expired there is room again, and expired peers are not given out.
    EXPECT_TRUE(store.peers(hash, 401 + peer_lifetime).empty());
    EXPECT_TRUE(store.announce(random_id(), nth(1), 401 + peer_lifetime));
    EXPECT_EQ(store.hash_count(), 1u);
    // Unusable peers are not stored.
    EXPECT_FALSE(store.announce(hash, at("0.0.0.0", 1), 500));
    EXPECT_FALSE(store.announce(hash, at("10.0.0.1", 0), 500));
    EXPECT_FALSE(store.announce(hash, at("224.1.1.1", 1), 500));
}

}  // namespace
}  // namespace kelvara::dht
