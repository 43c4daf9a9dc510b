#include "common/peer_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace kelvara {

namespace {

// Constant-initialised, so it holds the default seed before any dynamic initialiser runs.
std::uint32_t state = 1;

}  // namespace

std::array<std::uint8_t, 20> peer_id{};

void seed_random(std::uint32_t seed) {
    state = seed;
}

int random_number() {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7fff);
}

char random_letter() {
    return static_cast<char>('a' + random_number() % 25);
}

namespace {

// A seed from the system's random source; the clock and the process id only where there is
// none. (Seeded from the clock alone, two processes started in the same second had one id.)
std::uint32_t random_seed() {
    std::uint32_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed) return seed;
    return static_cast<std::uint32_t>(std::time(nullptr)) ^
           (static_cast<std::uint32_t>(::getpid()) << 16);
}

}  // namespace

void make_peer_id() {
    seed_random(random_seed());
    static constexpr char prefix[] = "-QM0001-";
    std::memcpy(peer_id.data(), prefix, 8);
    for (std::size_t i = 8; i < peer_id.size(); ++i) {
        peer_id[i] = static_cast<std::uint8_t>(random_letter());
    }
}

namespace {

// Runs while the program loads. It lives beside random_number so that every program drawing
// from the generator links this initialiser and gets a seeded sequence and a peer id.
[[maybe_unused]] const bool made_at_load = (make_peer_id(), true);

}  // namespace

}  // namespace kelvara
