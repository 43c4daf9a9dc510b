// SHA-1 throughput on piece-shaped input. Compare with `openssl speed -evp sha1 -bytes 16384`.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/digest.h"

namespace {

constexpr std::uint32_t block = 16384;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

// Digests `blocks` chunks of 16 KiB, as storage hands out a piece.
void run(benchmark::State& state, std::size_t blocks) {
    std::vector<std::uint8_t> piece = pattern(blocks * block);
    std::vector<kelvara::chunk> chunks;
    for (std::size_t i = 0; i < blocks; ++i)
        chunks.push_back({piece.data() + i * block, block});
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvara::sha1(chunks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}

void BM_sha1_piece_1MiB_64_chunks(benchmark::State& state) {
    run(state, 64);
}
void BM_sha1_one_16KiB_chunk(benchmark::State& state) {
    run(state, 1);
}

BENCHMARK(BM_sha1_piece_1MiB_64_chunks);
BENCHMARK(BM_sha1_one_16KiB_chunk);

}  // namespace

BENCHMARK_MAIN();
