// KRPC messages: every message this node sends decodes to what it was made from, datagrams as
// libtorrent sends them decode, and hostile datagrams are refused whole with their reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tracker/dht/krpc.h"

namespace kelvara::dht {
namespace {

using namespace std::string_literals;

node_id id_of(char c) {
    node_id id;
    id.fill(static_cast<std::uint8_t>(c));
    return id;
}

endpoint at(const char* address, std::uint16_t port) {
    endpoint e;
    inet_pton(AF_INET, address, &e.address);
    e.port = htons(port);
    return e;
}

message parsed(const std::string& datagram) {
    message m;
    const char* why = parse(datagram, m);
    EXPECT_EQ(why, nullptr) << why << " in " << datagram;
    return m;
}

TEST(krpc, queriesDecodeToWhatTheyWereMadeFrom) {
    const node_id own = id_of('a'), target = id_of('t');
    message m = parsed(ping_query("xy", own));
    EXPECT_EQ(m.kind, message_kind::query);
    EXPECT_EQ(m.method, "ping");
    EXPECT_EQ(m.transaction, "xy");
    EXPECT_EQ(m.id, own);

    m = parsed(find_node_query("\0\1"s, own, target));
    EXPECT_EQ(m.method, "find_node");
    EXPECT_EQ(m.transaction, "\0\1"s);
    EXPECT_EQ(m.target, target);

    m = parsed(get_peers_query("g", own, target));
    EXPECT_EQ(m.method, "get_peers");
    EXPECT_EQ(m.target, target);

    m = parsed(announce_peer_query("an", own, target, 6881, "tok\0en"s));
    EXPECT_EQ(m.method, "announce_peer");
    EXPECT_EQ(m.target, target);
    EXPECT_EQ(m.port, 6881);
    EXPECT_FALSE(m.implied_port);
    EXPECT_EQ(m.token, "tok\0en"s);
}

TEST(krpc, responsesAndErrorsDecodeToWhatTheyWereMadeFrom) {
    const node_id own = id_of('b');
    const endpoint requester = at("10.1.2.3", 51413);
    const std::vector<node_info> nodes = {{id_of('1'), at("10.0.0.1", 1)},
                                          {id_of('2'), at("192.168.7.9", 65535)}};
    const std::vector<endpoint> values = {at("10.9.9.9", 6881), at("1.2.3.4", 80)};

    message m = parsed(id_response("t1", own, requester));
    EXPECT_EQ(m.kind, message_kind::response);
    EXPECT_EQ(m.id, own);
    ASSERT_TRUE(m.has_observed);
    EXPECT_EQ(m.observed, requester);

    m = parsed(nodes_response("t2", own, requester, nodes));
    EXPECT_EQ(m.nodes, nodes);
    // No node to give is an empty string, not a missing key.
    m = parsed(nodes_response("t2", own, requester, {}));
    EXPECT_TRUE(m.nodes.empty());

    m = parsed(get_peers_response("t3", own, requester, "secret", nodes, {}));
    EXPECT_EQ(m.token, "secret");
    EXPECT_EQ(m.nodes, nodes);
    EXPECT_FALSE(m.has_values);
    // With values there are no nodes.
    m = parsed(get_peers_response("t3", own, requester, "secret", nodes, values));
    EXPECT_TRUE(m.has_values);
    EXPECT_EQ(m.values, values);
    EXPECT_TRUE(m.nodes.empty());

    m = parsed(error_response("t4", method_unknown, "Method Unknown"));
    EXPECT_EQ(m.kind, message_kind::error);
    EXPECT_EQ(m.error, 204);
    EXPECT_EQ(m.error_text, "Method Unknown");
}

TEST(krpc, keysAreWrittenInSortedOrder) {
    // BEP 5 asks for sorted keys; these are the exact bytes.
    EXPECT_EQ(ping_query("aa", id_of('i')),
              "d1:ad2:id20:iiiiiiiiiiiiiiiiiiiie1:q4:ping1:t2:aa1:y1:qe");
    EXPECT_EQ(announce_peer_query("aa", id_of('i'), id_of('h'), 6881, "tk"),
              "d1:ad2:id20:iiiiiiiiiiiiiiiiiiii12:implied_porti0e9:info_hash20:"
              "hhhhhhhhhhhhhhhhhhhh4:porti6881e5:token2:tke1:q13:announce_peer1:t2:aa1:y1:qe");
    EXPECT_EQ(error_response("aa", 201, "A Generic Error Ocurred"),
              "d1:eli201e23:A Generic Error Ocurrede1:t2:aa1:y1:ee");
}

TEST(krpc, datagramsAsLibtorrentSendsThemDecode) {
    // A get_peers query with libtorrent's extra keys ("bs", "v"), and an answer with "ip" and
    // "p" (BEP 42 and libtorrent's own).
    message m = parsed(
        "d1:ad2:bsi1e2:id20:iiiiiiiiiiiiiiiiiiii9:info_hash20:hhhhhhhhhhhhhhhhhhhhe"
        "1:q9:get_peers1:t2:\x01\x02"
        "1:v4:LT\x02\x00"
        "1:y1:qe"s);
    EXPECT_EQ(m.method, "get_peers");
    EXPECT_EQ(m.transaction, "\x01\x02"s);
    m = parsed(
        "d2:ip6:\x7f\x00\x00\x01\x1a\xe1"
        "1:rd2:id20:rrrrrrrrrrrrrrrrrrrr1:pi6881e"
        "5:token4:abcd6:valuesl6:\x7f\x00\x00\x28\xf2\x31"
        "ee1:t2:ab1:y1:re"s);
    EXPECT_EQ(m.token, "abcd");
    ASSERT_EQ(m.values.size(), 1u);
    EXPECT_EQ(m.values[0], at("127.0.0.40", 62001));
    EXPECT_EQ(m.observed, at("127.0.0.1", 6881));
    // IPv6 values (BEP 32) are kept apart, in their compact form.
    m = parsed(
        "d1:rd2:id20:rrrrrrrrrrrrrrrrrrrr6:valuesl6:\x7f\x00\x00\x28\xf2\x31"
        "18:\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x1a\xe1"
        "ee1:t2:ab1:y1:re"s);
    EXPECT_EQ(m.values.size(), 1u);
    EXPECT_EQ(m.values6.size(), 18u);
    // An unknown method is still a query (answered with error 204).
    EXPECT_EQ(parsed("d1:ad2:id20:iiiiiiiiiiiiiiiiiiiie1:q4:vote1:t1:x1:y1:qe").method, "vote");
    // Read-only nodes (BEP 43).
    EXPECT_TRUE(parsed("d1:ad2:id20:iiiiiiiiiiiiiiiiiiii2:roi1ee1:q4:ping1:t1:x1:y1:qe").read_only);
}

endpoint at6(const char* address, std::uint16_t port) {
    std::uint8_t bytes[16];
    inet_pton(AF_INET6, address, bytes);
    return endpoint6(bytes, htons(port));
}

// "nodes6" (BEP 32): 38-byte entries, read beside "nodes", written by the answers that ask for
// them; a length that is no whole number of entries drops the datagram.
TEST(krpc, nodes6AreReadAndWrittenInWholeEntries) {
    const node_info a{id_of('a'), at6("2001:db8::1", 6881)}, b{id_of('b'), at6("::1", 1)};
    const std::string two = compact_nodes({a, b});
    ASSERT_EQ(two.size(), 2 * compact_node6_size);
    EXPECT_EQ(compact_peer(a.at), two.substr(20, 18));
    auto answer = [](const std::string& nodes6) {
        return "d1:rd2:id20:" + std::string(20, 'r') + "6:nodes6" + std::to_string(nodes6.size()) +
               ":" + nodes6 + "e1:t2:xy1:y1:re";
    };
    struct {
        std::string nodes6;
        const char* refusal;
        std::size_t count;
    } cases[] = {
        {"", nullptr, 0},
        {two, nullptr, 2},
        {two.substr(0, 37), "nodes6 not in 38-byte entries", 0},
        {two + "x", "nodes6 not in 38-byte entries", 0},
        {two.substr(0, 26), "nodes6 not in 38-byte entries", 0},  // an IPv4 entry
    };
    for (const auto& c : cases) {
        message m;
        const char* why = parse(answer(c.nodes6), m);
        EXPECT_STREQ(why ? why : "", c.refusal ? c.refusal : "") << c.nodes6.size();
        if (why) continue;
        EXPECT_EQ(m.nodes6.size(), c.count);
        EXPECT_TRUE(m.nodes.empty());
    }
    message m = parsed(answer(two));
    EXPECT_EQ(m.nodes6[0], a);
    EXPECT_EQ(m.nodes6[1], b);
    EXPECT_EQ(endpoint_text(m.nodes6[0].at), "[2001:db8::1]:6881");

    // Answers write "nodes", "nodes6" or both as asked, in sorted order.
    const node_info four{id_of('f'), at("10.0.0.1", 6881)};
    const endpoint asker = at6("2001:db8::9", 7000);
    struct {
        int keys;
        std::size_t nodes, nodes6;
    } shapes[] = {{want_n4, 1, 0}, {want_n6, 0, 2}, {want_n4 | want_n6, 1, 2}};
    for (const auto& c : shapes) {
        for (const std::string& bytes :
             {nodes_response("xy", id_of('o'), asker, {four}, {a, b}, c.keys),
              get_peers_response("xy", id_of('o'), asker, "tk", {four}, {}, {a, b}, c.keys)}) {
            EXPECT_TRUE(strict_bencoding(bytes)) << bytes;
            message r = parsed(bytes);
            EXPECT_EQ(r.nodes.size(), c.nodes) << bytes;
            EXPECT_EQ(r.nodes6.size(), c.nodes6) << bytes;
            EXPECT_EQ(bytes.find("5:nodes") != std::string::npos, c.nodes != 0);
        }
    }
}

// "want" goes out only when asked for, and is read for the families it names.
TEST(krpc, wantListsAreWrittenAndRead) {
    const node_id own = id_of('a'), target = id_of('t');
    EXPECT_EQ(find_node_query("xy", own, target), find_node_query("xy", own, target, 0));
    EXPECT_EQ(find_node_query("xy", own, target).find("want"), std::string::npos);
    const std::string both = get_peers_query("xy", own, target, want_n4 | want_n6);
    EXPECT_NE(both.find("9:info_hash20:tttttttttttttttttttt4:wantl2:n42:n6ee"), std::string::npos)
        << both;
    EXPECT_EQ(parsed(both).want, want_n4 | want_n6);
    EXPECT_EQ(parsed(find_node_query("xy", own, target, want_n6)).want, want_n6);
    auto query = [&](const std::string& want) {
        return "d1:ad2:id20:" + std::string(20, 'a') + "6:target20:" + std::string(20, 't') + want +
               "e1:q9:find_node1:t2:xy1:y1:qe";
    };
    EXPECT_EQ(parsed(query("")).want, 0);
    EXPECT_EQ(parsed(query("4:wantl2:n62:n9e")).want, want_n6);  // unknown names ignored
    EXPECT_EQ(parsed(query("4:want2:n6")).want, 0);              // not a list
    EXPECT_EQ(parsed(query("4:wantli6ee")).want, 0);
}

TEST(krpc, hostileDatagramsAreDroppedWhole) {
    const std::string id = "2:id20:iiiiiiiiiiiiiiiiiiii";
    const std::string q = "1:q4:ping1:t1:x1:y1:qe";
    const std::string deep = std::string(100, 'l') + std::string(100, 'e');
    struct hostile {
        std::string datagram;
        const char* why;
    };
    const std::vector<hostile> cases = {
        {"", "not a dictionary"},
        {"li1ee", "not a dictionary"},
        {"d1:ad" + id + "e" + q + "trailing", "not strict bencoding"},
        {"d1:ad" + id + "e1:q4:ping1:t1:x1:y1:q", "not strict bencoding"},   // no final "e"
        {"d1:ad" + id + "e1:q4:ping1:t9:x1:y1:qe", "not strict bencoding"},  // text past the end
        {"d1:ad" + id + "1:xi03ee" + q, "not strict bencoding"},             // leading zero
        {"d1:ad" + id + "1:xi-0ee" + q, "not strict bencoding"},
        {"d1:ad" + id + "1:xi12345678901234567890ee" + q, "not strict bencoding"},
        {"d1:ad" + id + "1:xi1xee" + q, "not strict bencoding"},  // the lenient decoder's "i1x"
        {"d1:ad" + id + "1:x" + deep + "e" + q, "not strict bencoding"},  // nested 100 deep
        {"d1:ad" + id + "1:xl" + std::string(600, '0') + "ee" + q, "not strict bencoding"},
        {"d1:ad" + id + "i1ei2ee" + q, "not strict bencoding"},  // a key that is no string
        {"d1:ad" + id + "e1:q4:ping1:y1:qe", "no transaction id"},
        {"d1:ad" + id + "e1:q4:ping1:t0:1:y1:qe", "no transaction id"},
        {"d1:ad" + id + "e1:q4:ping1:t17:xxxxxxxxxxxxxxxxx1:y1:qe", "no transaction id"},
        {"d1:ad" + id + "e1:q4:ping1:t1:x1:y1:ze", "unknown message kind"},
        {"d1:ad2:id19:iiiiiiiiiiiiiiiiiiie" + q, "query without a 20-byte id"},
        {"d1:ade1:t1:x1:y1:qe", "query without a method"},
        {"d1:ad" + id + "e1:q9:find_node1:t1:x1:y1:qe", "find_node without a 20-byte target"},
        {"d1:ad" + id + "e1:q9:get_peers1:t1:x1:y1:qe", "query without a 20-byte info_hash"},
        {"d1:ad" + id +
             "9:info_hash20:hhhhhhhhhhhhhhhhhhhh4:porti1ee1:q13:announce_peer1:t1:x"
             "1:y1:qe",
         "announce_peer without a token"},
        {"d1:ad" + id +
             "9:info_hash20:hhhhhhhhhhhhhhhhhhhh4:porti70000e5:token1:ke1:q13:"
             "announce_peer1:t1:x1:y1:qe",
         "announce_peer without a port"},
        {"d1:rd2:id3:abce1:t1:x1:y1:re", "response without a 20-byte id"},
        {"d1:rd" + id + "5:nodes25:" + std::string(25, 'n') + "e1:t1:x1:y1:re",
         "nodes not in 26-byte entries"},
        {"d1:rd" + id + "5:nodes1690:" + std::string(1690, 'n') + "e1:t1:x1:y1:re",
         "too many nodes"},
        {"d1:rd" + id + "6:valuesl5:abcdeee1:t1:x1:y1:re", "value not a 6-byte peer"},
        {"d1:rd" + id + "6:valuesl17:" + std::string(17, 'v') + "ee1:t1:x1:y1:re",
         "value not a 6-byte peer"},
        {"d1:rd" + id + "5:token65:" + std::string(65, 'k') + "e1:t1:x1:y1:re", "token too long"},
        {"d1:eli201ee1:t1:x1:y1:ee", "error without code and text"},
        {"d1:ad" + id + "1:x" + std::string(2100, 'z') + "e" + q, "datagram too long"},
    };
    for (const hostile& h : cases) {
        message m;
        const char* why = parse(h.datagram, m);
        ASSERT_NE(why, nullptr) << h.datagram.substr(0, 80);
        EXPECT_STREQ(why, h.why) << h.datagram.substr(0, 80);
    }
}

}  // namespace
}  // namespace kelvara::dht
