// Block cache speed: cached block reads, cold block reads through the cache, and raw pread of the same
// file at the same offsets, in one run; prints the ratios at the end.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_BufferManagerBench &&
//   build/release/bench/bench_BufferManagerBench

#include "BenchTableFile.h"

#include "storage/qmsrStorageUnits.h"

#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <benchmark/benchmark.h>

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

void BM_CachedBlockRead(benchmark::State& state)
{
    Setup& s = S();
    s.Bm->SetMaxRAM(256);
    for (TqmBlockNumber n = 1; n <= cHotBlocks; ++n)
    {
        TqmReleaseMethod release;
        PqmBlock b = s.Bm->GetBlock(s.File, nullptr, n, false, release);
        release.Release(b);
    }
    uint64_t i = 0;
    for (auto _ : state)
    {
        TqmReleaseMethod release;
        PqmBlock b = s.Bm->GetBlock(s.File, nullptr, TqmBlockNumber(1 + (i++ % cHotBlocks)), false, release);
        benchmark::DoNotOptimize(b[100]);
        release.Release(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedBlockRead)->MinTime(1);

void BM_ColdBlockRead(benchmark::State& state)
{
    Setup& s = S();
    // 1 MB of budget: every read of the cycle misses and evicts another block.
    s.Bm->SetMaxRAM(1);
    s.Bm->bmRemoveExcessBlocks(true, true);
    uint64_t i = 0;
    for (auto _ : state)
    {
        TqmReleaseMethod release;
        PqmBlock b = s.Bm->GetBlock(s.File, nullptr, ColdBlock(i++), false, release);
        benchmark::DoNotOptimize(b[100]);
        release.Release(b);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["blocks read"] = double(s.Bm->BlocksRead());
}
// Long enough runs: a short one is dominated by the allocator settling after the trim.
BENCHMARK(BM_ColdBlockRead)->MinTime(2);

void BM_RawPread(benchmark::State& state)
{
    Setup& s = S();
    alignas(4096) static uint8_t buffer[4096];
    uint64_t i = 0;
    for (auto _ : state)
    {
        ssize_t n = ::pread(s.Fd, buffer, sizeof buffer, off_t(ColdBlock(i++)) * 4096);
        if (n != ssize_t(sizeof buffer)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer[100]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPread)->MinTime(2);

// Keeps each benchmark's time per operation for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& aRuns) override
    {
        ConsoleReporter::ReportRuns(aRuns);
        // Plain runs, or the median of repeated ones.
        for (const Run& run : aRuns)
            if (run.run_type == Run::RT_Iteration
                    ? fNanos.count(run.run_name.function_name) == 0 || run.repetitions <= 1
                    : run.aggregate_name == "median")
                fNanos[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }

    void PrintRatios() const
    {
        double cached = bench::BenchNanos(fNanos, "BM_CachedBlockRead"),
               cold = bench::BenchNanos(fNanos, "BM_ColdBlockRead"),
               raw = bench::BenchNanos(fNanos, "BM_RawPread");
        std::printf("\ncached block read: %.1f ns (%.1f million per second); target well under 1000 ns\n",
                    cached, cached > 0 ? 1000.0 / cached : 0.0);
        std::printf("cold block read:   %.1f ns; raw pread %.1f ns; cold / pread = %.2f (target <= 1.5)\n",
                    cold, raw, raw > 0 ? cold / raw : 0.0);
        std::printf("cached / pread = %.3f\n", raw > 0 ? cached / raw : 0.0);
    }

  private:
    std::map<std::string, double> fNanos;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    S();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
