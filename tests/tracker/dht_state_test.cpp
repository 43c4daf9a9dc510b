// The DHT's saved state and settings: the file round-trips, a damaged or missing one gives a
// fresh start, links are neither followed nor written through, and the environment names the
// bootstrap nodes or switches the node off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/state_folder.h"
#include "tracker/dht/dht.h"
#include "tracker/dht/random.h"
#include "tracker/dht/state_file.h"

namespace kelvara::dht {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class dht_state : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvara-dht-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    saved_state sample() {
        saved_state s{random_id(), {}};
        for (std::uint32_t i = 1; i <= 40; ++i)
            s.nodes.push_back({random_id(), {htonl(0x0a000000u + i), htons(6881)}});
        return s;
    }

    fs::path dir;
};

TEST_F(dht_state, theFileRoundTripsIntoNewFolders) {
    const saved_state s = sample();
    const fs::path path = dir / "state" / "kelvara" / "dht.dat";
    ASSERT_TRUE(write_state(path, s));
    EXPECT_EQ(fs::status(dir / "state" / "kelvara").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::optional<saved_state> back = read_state(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, s.id);
    EXPECT_EQ(back->nodes, s.nodes);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    // Written again, the file is replaced whole.
    saved_state fewer{random_id(), {s.nodes[0]}};
    ASSERT_TRUE(write_state(path, fewer));
    EXPECT_EQ(read_state(path)->nodes.size(), 1u);
}

TEST_F(dht_state, aDamagedOrMissingFileGivesNothing) {
    const fs::path path = dir / "dht.dat";
    EXPECT_FALSE(read_state(path));
    const std::string good = encode_state(sample());
    ASSERT_TRUE(decode_state(good));
    const std::string id20(20, 'i');
    for (const std::string& bad : {
             good.substr(0, good.size() - 1),  // cut short
             good.substr(0, good.size() / 2),
             good + "trailing",
             std::string("garbage"),
             std::string(),
             "d2:id19:" + id20.substr(1) + "5:nodes0:e",  // id of 19 bytes
             "d2:id20:" + id20 + "5:nodes25:" + std::string(25, 'n') + "e",
             "d2:id20:" + id20 + "e",  // no nodes at all: still a usable id, nodes empty
             std::string(max_state_size + 1, 'd'),
         }) {
        put(path, bad);
        std::optional<saved_state> s = read_state(path);
        if (bad == "d2:id20:" + id20 + "e") {
            ASSERT_TRUE(s);
            EXPECT_TRUE(s->nodes.empty());
        } else {
            EXPECT_FALSE(s) << bad.substr(0, 40);
        }
    }
}

TEST_F(dht_state, linksAreNeitherFollowedNorWrittenThrough) {
    const fs::path victim = dir / "victim", path = dir / "dht.dat";
    put(victim, encode_state(sample()));
    const std::string before = slurp(victim);
    fs::create_symlink(victim, path);
    EXPECT_FALSE(read_state(path));
    fs::create_symlink(victim, path.string() + ".new");
    ASSERT_TRUE(write_state(path, sample()));
    EXPECT_EQ(slurp(victim), before);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(read_state(path));
}

TEST_F(dht_state, theFolderFollowsXdgStateHomeThenHome) {
    const char* old_state = getenv("XDG_STATE_HOME");
    const char* old_home = getenv("HOME");
    std::string saved_state_home = old_state ? old_state : "",
                saved_home = old_home ? old_home : "";
    setenv("XDG_STATE_HOME", "/s", 1);
    setenv("HOME", "/h", 1);
    EXPECT_EQ(state_path(), "/s/kelvara/dht.dat");
    setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
    EXPECT_EQ(state_path(), "/h/.local/state/kelvara/dht.dat");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(state_folder(), "/h/.local/state/kelvara");
    old_state ? setenv("XDG_STATE_HOME", saved_state_home.c_str(), 1) : unsetenv("XDG_STATE_HOME");
    old_home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

TEST(dht_settings, theEnvironmentNamesTheNodesOrSwitchesTheDhtOff) {
    const char* old_off = getenv("KELVARA_DHT");
    const char* old_nodes = getenv("KELVARA_DHT_NODES");
    std::string saved_off = old_off ? old_off : "", saved_nodes = old_nodes ? old_nodes : "";
    unsetenv("KELVARA_DHT");
    unsetenv("KELVARA_DHT_NODES");
    dht_settings s = dht_settings_from_environment();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.bootstrap, (std::vector<std::string>{
                               "router.bittorrent.com:6881", "router.utorrent.com:6881",
                               "dht.transmissionbt.com:6881", "dht.libtorrent.org:25401"}));
    setenv("KELVARA_DHT_NODES", " 127.0.0.31:62000, ,node.example:1,", 1);
    setenv("KELVARA_DHT", "on", 1);
    s = dht_settings_from_environment();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.bootstrap, (std::vector<std::string>{"127.0.0.31:62000", "node.example:1"}));
    setenv("KELVARA_DHT_NODES", "", 1);  // no bootstrap node at all: the saved ones only
    EXPECT_TRUE(dht_settings_from_environment().bootstrap.empty());
    setenv("KELVARA_DHT", "off", 1);
    EXPECT_FALSE(dht_settings_from_environment().enabled);
    old_off ? setenv("KELVARA_DHT", saved_off.c_str(), 1) : unsetenv("KELVARA_DHT");
    old_nodes ? setenv("KELVARA_DHT_NODES", saved_nodes.c_str(), 1) : unsetenv("KELVARA_DHT_NODES");
}

}  // namespace
}  // namespace kelvara::dht
