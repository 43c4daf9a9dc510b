// bdecode and bencode of a metainfo file with 10,000 files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/bencode.h"

namespace {

using kelvara::bentry;
using kelvara::bvalue;

bvalue number(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

// {"announce", "info": {"files": [{length, path: [dir, name]}...], "name", "piece length",
// "pieces"}} with one 20-byte hash per piece of the total length.
std::string metainfo() {
    std::vector<bvalue> files;
    std::int64_t total = 0;
    for (int i = 0; i < 10000; ++i) {
        std::int64_t length = 1000 + (static_cast<std::int64_t>(i) * 7919) % 5000000;
        total += length;
        std::vector<bvalue> path{bvalue("season " + std::to_string(i / 100)),
                                 bvalue("episode " + std::to_string(i) + ".mkv")};
        files.emplace_back(std::vector<bentry>{{"length", number(length)}, {"path", path}});
    }
    const std::int64_t piece_length = 262144;
    std::string pieces(static_cast<std::size_t>((total + piece_length - 1) / piece_length) * 20,
                       '\0');
    for (std::size_t i = 0; i < pieces.size(); ++i)
        pieces[i] = static_cast<char>(i * 131 + 7);
    bvalue info(std::vector<bentry>{{"files", files},
                                    {"name", bvalue("collection")},
                                    {"piece length", number(piece_length)},
                                    {"pieces", pieces}});
    bvalue root(std::vector<bentry>{{"announce", bvalue("http://tracker.example/announce")},
                                    {"info", info}});
    return kelvara::bencode(root);
}

void BM_bdecode_metainfo_10000_files(benchmark::State& state) {
    std::string bytes = metainfo();
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvara::bdecode(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_bencode_metainfo_10000_files(benchmark::State& state) {
    std::string bytes = metainfo();
    bvalue value = kelvara::bdecode(bytes);
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvara::bencode(value));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_bdecode_metainfo_10000_files);
BENCHMARK(BM_bencode_metainfo_10000_files);

}  // namespace

BENCHMARK_MAIN();
