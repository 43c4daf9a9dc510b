// Local service discovery's announces: what the parser takes and refuses, what is sent, and
// when each torrent is announced on the pump's clock.
#include <gtest/gtest.h>

#include <string>

#include "common/digest.h"
#include "torrent/torrent.h"
#include "tracker/lsd.h"

namespace kelvara {
namespace {

const std::string hash_a = "0123456789abcdef0123456789abcdef01234567";
const std::string hash_b = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

std::string request(const std::string& headers) {
    return "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n" + headers + "\r\n\r\n";
}

digest digest_of(const std::string& hex) {
    digest d{};
    const std::string bytes = hex_decode(hex);
    std::copy(bytes.begin(), bytes.end(), d.begin());
    return d;
}

TEST(Lsd, TakesAnnouncesAsClientsSendThem) {
    // The form libtorrent and transmission send; names in any case, bare LF lines, several
    // hashes (a repeated one once), a bad one skipped.
    std::optional<lsd_search> got =
        parse_lsd_search(request("Port: 6881\r\nInfohash: " + hash_a + "\r\ncookie: 1a2b\r\n"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, 6881);
    EXPECT_EQ(got->hashes, std::vector<digest>{digest_of(hash_a)});
    EXPECT_EQ(got->cookie, "1a2b");

    got = parse_lsd_search("bt-search * http/1.1\nPORT:  51413 \ninfohash: " + hash_a +
                           "\nINFOHASH: " + hash_b + "\nInfohash: " + hash_a +
                           "\nInfohash: xyz\n\nanything after the end");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->port, 51413);
    EXPECT_EQ(got->hashes, (std::vector<digest>{digest_of(hash_a), digest_of(hash_b)}));
    EXPECT_EQ(got->cookie, "");
}

TEST(Lsd, RefusesWhatIsNoAnnounce) {
    const std::string ih = "Infohash: " + hash_a + "\r\n";
    std::string many_hashes, many_lines;
    for (int i = 0; i <= static_cast<int>(lsd_max_hashes); ++i)
        many_hashes += "Infohash: " + hash_a + "\r\n";
    for (int i = 0; i < static_cast<int>(lsd_max_lines); ++i)
        many_lines += "X-Pad: " + std::to_string(i) + "\r\n";
    std::string oversized = request("Port: 1\r\n" + ih + "X-Pad: ");
    oversized.insert(oversized.size() - 4, std::string(lsd_max_datagram, 'x'));
    const struct {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"empty", ""},
        {"another method", "M-SEARCH * HTTP/1.1\r\nPort: 1\r\n" + ih + "\r\n"},
        {"another version", "BT-SEARCH * HTTP/1.0\r\nPort: 1\r\n" + ih + "\r\n"},
        {"no end of the header", "BT-SEARCH * HTTP/1.1\r\nPort: 1\r\n" + ih},
        {"no port", request(ih)},
        {"port 0", request("Port: 0\r\n" + ih)},
        {"port 65536", request("Port: 65536\r\n" + ih)},
        {"port with a sign", request("Port: +80\r\n" + ih)},
        {"port not a number", request("Port: 80x\r\n" + ih)},
        {"two ports", request("Port: 80\r\nPort: 81\r\n" + ih)},
        {"no hash", request("Port: 80\r\n")},
        {"only a short hash", request("Port: 80\r\nInfohash: 0123\r\n")},
        {"only the zero hash", request("Port: 80\r\nInfohash: " + std::string(40, '0') + "\r\n")},
        {"a line without a colon", request("Port: 80\r\n" + ih + "junk\r\n")},
        {"too many hashes", request("Port: 80\r\n" + many_hashes)},
        {"too many lines", request("Port: 80\r\n" + ih + many_lines)},
        {"a long cookie", request("Port: 80\r\n" + ih + "cookie: " + std::string(65, 'c'))},
        {"longer than a datagram is taken", oversized},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parse_lsd_search(c.datagram)) << c.what;
}

TEST(Lsd, WhatIsSentParsesBack) {
    const std::vector<digest> hashes = {digest_of(hash_a), digest_of(hash_b)};
    const std::string sent = lsd_message(lsd_group4, 4321, hashes, "c0ffee01");
    EXPECT_EQ(sent,
              "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 4321\r\nInfohash: " +
                  hash_a + "\r\nInfohash: 89abcdef0123456789abcdef0123456789abcdef\r\n" +
                  "cookie: c0ffee01\r\n\r\n\r\n");
    std::optional<lsd_search> back = parse_lsd_search(sent);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, 4321);
    EXPECT_EQ(back->hashes, hashes);
    EXPECT_EQ(back->cookie, "c0ffee01");
    // The most a datagram of ours carries stays within what is taken.
    EXPECT_LE(
        lsd_message("[ff15::efc0:988f]", 65535,
                    std::vector<digest>(lsd_hashes_per_datagram, digest_of(hash_a)), "ffffffff")
            .size(),
        lsd_max_datagram);
}

// An info dictionary of one small file, "private" 1 when asked.
std::string info_dict(bool is_private) {
    return std::string("d6:lengthi10e4:name1:a12:piece lengthi16384e6:pieces20:") +
           std::string(20, 'p') + (is_private ? "7:privatei1e" : "") + "e";
}

TEST(Lsd, EachTorrentOnStartThenOnceAMinuteAndNeverAPrivateOne) {
    torrent open_one, magnet, secret;
    open_one.metadata = info_dict(false);
    open_one.info_hash = sha1_string(open_one.metadata);
    magnet.info_hash = digest_of(hash_a);  // no metadata yet: not known to be private
    secret.metadata = info_dict(true);
    secret.info_hash = sha1_string(secret.metadata);

    lsd_schedule schedule;
    std::vector<torrent*> list = {&open_one, &secret};
    // Metadata not laid out yet is not known to be private or not: nothing is sent for it.
    EXPECT_TRUE(schedule.due(list, 999).empty());
    info_of(open_one);
    info_of(secret);
    EXPECT_EQ(schedule.due(list, 1000), std::vector<torrent*>{&open_one});
    EXPECT_TRUE(schedule.due(list, 1000).empty());
    EXPECT_TRUE(schedule.due(list, 1000 + lsd_interval - 1).empty());
    // A torrent added later is announced at once, on a time of its own.
    list.push_back(&magnet);
    EXPECT_EQ(schedule.due(list, 1030), std::vector<torrent*>{&magnet});
    EXPECT_EQ(schedule.due(list, 1000 + lsd_interval), std::vector<torrent*>{&open_one});
    // The magnet link's metadata arrives: its times go on from its start.
    magnet.metadata = info_dict(false);
    info_of(magnet);
    EXPECT_TRUE(schedule.due(list, 1031).empty());
    EXPECT_EQ(schedule.due(list, 1030 + lsd_interval), std::vector<torrent*>{&magnet});
    // A clock set back far is no reason to fall silent.
    EXPECT_EQ(schedule.due(list, 500).size(), 2u);
    // A torrent gone is forgotten; back, it is announced as new.
    list = {&secret};
    EXPECT_TRUE(schedule.due(list, 501).empty());
    list = {&secret, &open_one};
    EXPECT_EQ(schedule.due(list, 502), std::vector<torrent*>{&open_one});
}

}  // namespace
}  // namespace kelvara
