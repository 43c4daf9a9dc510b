#include "common/peer_id.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

namespace kelvara {
namespace {

std::string id_text() {
    return std::string(peer_id.begin(), peer_id.end());
}

TEST(PeerId, Generator) {
    // The classic C library sequence for seed 1.
    seed_random(1);
    for (int expected : {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464}) {
        EXPECT_EQ(random_number(), expected);
    }
    // Letters are drawn from the same sequence.
    seed_random(1);
    EXPECT_EQ(random_letter(), 'a' + 41 % 25);
    EXPECT_EQ(random_letter(), 'a' + 18467 % 25);

    seed_random(0xdeadbeef);
    int low = 32767, high = 0;
    for (int i = 0; i < 100000; ++i) {
        int r = random_number();
        low = std::min(low, r);
        high = std::max(high, r);
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 32767);
}

TEST(PeerId, FilledWhileLoading) {
    // Nothing here has called make_peer_id: the id was made before main.
    std::string id = id_text();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 8), "-QM0001-");
    for (char c : id.substr(8)) {
        EXPECT_GE(c, 'a');
        EXPECT_LE(c, 'y');
    }
}

// Ids made in the same second differ: the seed comes from the system's random source, so two
// processes started together do not share an id.
TEST(PeerId, IdsMadeInTheSameSecondDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        make_peer_id();
        ids.insert(id_text());
    }
    EXPECT_GE(ids.size(), 19u);
}

}  // namespace
}  // namespace kelvara
