#include "common/peer_id.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace kelvara {
namespace {

std::string id_text() {
    return std::string(peer_id.begin(), peer_id.end());
}

// The id make_peer_id gives when the clock reads this second.
std::string id_for(std::time_t second) {
    seed_random(static_cast<std::uint32_t>(second));
    std::string id = "-QM0001-";
    for (int i = 0; i < 12; ++i)
        id += random_letter();
    return id;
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
    // Nothing here has called make_peer_id: the id was made before main, from the clock.
    std::string id = id_text();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 8), "-QM0001-");
    for (char c : id.substr(8)) {
        EXPECT_GE(c, 'a');
        EXPECT_LE(c, 'y');
    }
    std::time_t now = std::time(nullptr);
    bool recent = false;
    for (std::time_t second = now - 60; second <= now; ++second) {
        recent = recent || id_for(second) == id;
    }
    EXPECT_TRUE(recent) << id;
}

TEST(PeerId, SameSecondSameIdAndSeededGenerator) {
    // Retried until the clock does not tick over during one attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::time_t before = std::time(nullptr);
        make_peer_id();
        std::string first = id_text();
        int next = random_number();
        make_peer_id();
        std::string second = id_text();
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(first, second);
        EXPECT_EQ(first, id_for(before));
        // make_peer_id seeds the generator everyone else draws from: the number after the
        // id's twelve letters comes from the clock's sequence too.
        id_for(before);
        EXPECT_EQ(random_number(), next);
        return;
    }
    FAIL() << "the clock kept ticking";
}

}  // namespace
}  // namespace kelvara
