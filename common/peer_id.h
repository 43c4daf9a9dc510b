// The process's identity towards trackers and peers, and its one pseudo-random generator.
//
// The generator yields 0..32767 like the classic C library one, on every platform, so ports
// and choices drawn from it have the same range everywhere. It is seeded once, while the
// program loads, by make_peer_id(); every other user draws from the same sequence.
#pragma once

#include <array>
#include <cstdint>

namespace kelvara {

// The 20 bytes sent unchanged to trackers and peers: "-QM0001-" and 12 letters a..y.
extern std::array<std::uint8_t, 20> peer_id;

// Seeds the generator with the current time in seconds and fills peer_id. Runs once at load.
void make_peer_id();

// One letter of the peer id: 'a' + (next number mod 25).
char random_letter();

// The next number of the process's generator, 0..32767.
int random_number();

// Restarts the generator's sequence (make_peer_id uses the time; tests use a fixed seed).
void seed_random(std::uint32_t seed);

}  // namespace kelvara
