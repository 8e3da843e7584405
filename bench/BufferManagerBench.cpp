// Block cache speed: cached block reads, cold block reads through the cache (every read misses and
// evicts another block; the file is in the system's page cache), and raw pread of the same file at the
// same offsets into one buffer, interleaved in rounds in one run; figures are min / median / max over
// the rounds, the ratios are taken within each round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_BufferManagerBench &&
//   build/release/bench/bench_BufferManagerBench [rounds]
//   build/release/bench/bench_BufferManagerBench profile <reads>    (cold reads alone, for a profiler)

#include "BenchRounds.h"
#include "BenchTableFile.h"

#include "storage/qmsrStorageUnits.h"

#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace qm;

constexpr uint32_t cBlocks = 8192; // 32 MB of 4 KB blocks: far beyond the cold cache's budget
constexpr uint32_t cHotBlocks = 64;

struct Setup
{
    std::u16string Folder;
    std::unique_ptr<bench::TBenchTableFile> Table;
    TqmBufferManager* Bm = nullptr;
    TqmBaseFile* File = nullptr;
    int Fd = -1;

    Setup()
    {
        qmStartStorageUnits();
        Folder = Utf8ToUtf16(bench::BenchFolder("qm_bench_"));
        Table = std::make_unique<bench::TBenchTableFile>(Folder, cBlocks, 256, smShareRead);
        Bm = Table->Bm;
        File = Table->File;
        Fd = ::open(Utf16ToUtf8(Table->Name).c_str(), O_RDONLY);
    }

    ~Setup()
    {
        ::close(Fd);
        const std::u16string name = Table->Name;
        Table.reset();
        DefaultFileSystem().DeleteFile(name);
        ::rmdir(Utf16ToUtf8(Folder).c_str());
        qmStopStorageUnits();
    }
};

Setup& S()
{
    static Setup setup;
    return setup;
}

// The block order every cold loop and the raw loop share: a stride that visits every block once per
// cycle and keeps the OS's read-ahead out of the comparison.
TqmBlockNumber ColdBlock(uint64_t i)
{
    return TqmBlockNumber(1 + (i * 2749) % (cBlocks - 1));
}

struct Contenders
{
    Setup& s = S();
    TqmBlockNumber Hot = 0;

    // A block of the hot set, always cached.
    void CachedRead(uint64_t i)
    {
        TqmReleaseMethod release;
        PqmBlock b = s.Bm->GetBlock(s.File, nullptr, TqmBlockNumber(1 + (i % cHotBlocks)), false, release);
        Sink(b[100]);
        release.Release(b);
    }
    // With a budget of 1 MB every read of the cycle misses and evicts another block.
    void ColdRead(uint64_t i)
    {
        TqmReleaseMethod release;
        PqmBlock b = s.Bm->GetBlock(s.File, nullptr, ColdBlock(i), false, release);
        Sink(b[100]);
        release.Release(b);
    }
    void RawPread(uint64_t i)
    {
        alignas(4096) static uint8_t buffer[4096];
        if (::pread(s.Fd, buffer, sizeof buffer, off_t(ColdBlock(i)) * 4096) != ssize_t(sizeof buffer))
            std::abort();
        Sink(buffer[100]);
    }
    static void Sink(uint8_t aByte) { gSink = aByte; }
    static inline volatile uint8_t gSink = 0;
};

std::vector<double> Nanos(const std::vector<double>& aRates)
{
    std::vector<double> r;
    for (double rate : aRates)
        r.push_back(rate > 0 ? 1e9 / rate : 0);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    Contenders c;
    // 1 MB of budget: the hot set stays (its blocks are used often), the cold cycle misses every time.
    c.s.Bm->SetMaxRAM(1);
    c.s.Bm->bmRemoveExcessBlocks(true, true);
    if (argc > 2 && std::string(argv[1]) == "profile")
    {
        for (uint64_t i = 0, n = std::strtoull(argv[2], nullptr, 10); i < n; ++i)
            c.ColdRead(i);
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
    constexpr int cBatch = 20000;
    bench::TInterleavedRounds bench;
    bench.Add("cached", [&](uint64_t i) { c.CachedRead(i); });
    bench.Add("cold", [&](uint64_t i) { c.ColdRead(i); });
    bench.Add("pread", [&](uint64_t i) { c.RawPread(i); });
    bench.Run(rounds, cBatch);
    std::vector<double> coldOverRaw;
    for (double r : bench.Ratios("pread", "cold"))
        coldOverRaw.push_back(r);
    std::printf("%d rounds of %d reads each, interleaved; ns per read min / median / max\n\n", rounds,
                cBatch);
    std::printf("cached block read   %s\n",
                bench::SpreadText(bench::Spread(Nanos(bench.Rates("cached"))), "%.1f").c_str());
    std::printf("cold block read     %s\n",
                bench::SpreadText(bench::Spread(Nanos(bench.Rates("cold"))), "%.1f").c_str());
    std::printf("raw pread           %s\n",
                bench::SpreadText(bench::Spread(Nanos(bench.Rates("pread"))), "%.1f").c_str());
    std::printf("\ncold / pread, same rounds: %s (target <= 1.5)\n",
                bench::SpreadText(bench::Spread(coldOverRaw), "%.2f").c_str());
    std::printf("blocks read: %lld\n", (long long)c.s.Bm->BlocksRead());
    return 0;
}
