// Verifying every piece of a complete single-file torrent from the page cache: at once, and
// by the background check's passes.
//
// The file (1 GiB of random bytes by default; KELVARA_BENCH_VERIFY_MIB sets another size in
// MiB) is written once under a TMPDIR of its own, with the right "pieces", and removed at exit.
// Reported: the hashing rate, and the process's peak resident memory beside the file's size:
// views are unmapped as verification moves on, so the peak stays far below the file.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <streambuf>

#include "common/bencode.h"
#include "common/digest.h"
#include "torrent/check.h"
#include "torrent/storage.h"
#include "torrent/verify.h"

namespace kelvara {
namespace {

constexpr std::uint32_t piece_length = 1 << 20;

std::uint64_t file_bytes() {
    const char* mib = std::getenv("KELVARA_BENCH_VERIFY_MIB");
    const std::uint64_t count = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024;
    return std::max<std::uint64_t>(count, 1) << 20;
}

bvalue integer(std::int64_t n) {
    bvalue v;
    v.integer = n;
    return v;
}

// Swallows the "verify(i)" lines while the benchmark runs.
class null_buffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct fixture {
    std::filesystem::path dir;
    std::string metadata;
    std::uint64_t length = 0;

    fixture() {
        char name[] = "/tmp/kelvara-bench-verify-XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
        setenv("TMPDIR", name, 1);
        length = file_bytes();

        std::mt19937_64 random(42);
        std::vector<std::uint64_t> piece(piece_length / sizeof(std::uint64_t));
        std::string pieces;
        // Where storage keeps it: the private folder of the TMPDIR.
        const std::filesystem::path store = temp_dir();
        std::filesystem::create_directory(store);
        std::filesystem::permissions(store, std::filesystem::perms::owner_all);
        std::ofstream out(store / "bench.bin", std::ios::binary);
        for (std::uint64_t at = 0; at < length; at += piece_length) {
            for (auto& word : piece)
                word = random();
            const auto size =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece_length, length - at));
            out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(size));
            digest d = sha1_string({reinterpret_cast<const char*>(piece.data()), size});
            pieces.append(d.begin(), d.end());
        }
        out.close();
        metadata = bencode(std::vector<bentry>{
            {"length", integer(static_cast<std::int64_t>(length))},
            {"name", std::string("bench.bin")},
            {"piece length", integer(piece_length)},
            {"pieces", pieces},
        });
    }

    ~fixture() { std::filesystem::remove_all(dir); }
};

// Made on first use, so listing or filtering the benchmarks writes no file.
fixture& the_fixture() {
    static fixture data;
    return data;
}

void BM_verifyCompleteTorrent(benchmark::State& state) {
    torrent t;
    t.metadata = the_fixture().metadata;
    info_of(t);
    null_buffer sink;
    std::streambuf* log = std::cout.rdbuf(&sink);
    std::uint32_t present = 0;
    for (auto _ : state) {
        t.pieces.reset(t.pieces.count());
        present = 0;
        for (std::uint32_t i = 0; i < piece_count(t); ++i)
            present += verify(t, i) ? 1 : 0;
    }
    std::cout.rdbuf(log);
    if (present != piece_count(t)) state.SkipWithError("a piece did not verify");

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * the_fixture().length));
    state.counters["file_MiB"] = static_cast<double>(the_fixture().length >> 20);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    close_storage(t);
}
BENCHMARK(BM_verifyCompleteTorrent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The background check of the same torrent, after a start-up check that found piece 0: pump
// passes of one check step each, as the engine makes them while nothing else happens.
// Reported beside the rate: the number of passes and the longest of them (the most any pass
// spends on the check, and so the most it delays a client that comes meanwhile).
void BM_backgroundCheckOfCompleteTorrent(benchmark::State& state) {
    null_buffer sink;
    std::streambuf* log = std::cout.rdbuf(&sink);
    std::uint64_t passes = 0;
    double longest_ms = 0;
    bool complete = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto t = std::make_unique<torrent>();
        t->metadata = the_fixture().metadata;
        info_of(*t);
        check_files(*t);
        state.ResumeTiming();
        for (bool more = true; more; ++passes) {
            const auto began = std::chrono::steady_clock::now();
            check_budget budget;
            more = check_step(*t, budget);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - began;
            longest_ms = std::max(longest_ms, took.count());
        }
        state.PauseTiming();
        complete = complete && t->pieces.complete();
        close_storage(*t);
        state.ResumeTiming();
    }
    std::cout.rdbuf(log);
    if (!complete) state.SkipWithError("a piece was not found");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * the_fixture().length));
    state.counters["passes"] = static_cast<double>(passes) /
                               static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["longest_pass_ms"] = longest_ms;
}
BENCHMARK(BM_backgroundCheckOfCompleteTorrent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same hashing over one piece in memory: the cost of SHA-1 alone.
void BM_sha1OfOnePieceInMemory(benchmark::State& state) {
    std::vector<std::uint8_t> piece(piece_length, 0x5a);
    const std::vector<chunk> chunks{{piece.data(), piece_length}};
    for (auto _ : state)
        benchmark::DoNotOptimize(sha1(chunks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece_length));
}
BENCHMARK(BM_sha1OfOnePieceInMemory);

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
