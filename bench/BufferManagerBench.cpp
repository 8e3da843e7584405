// Block cache speed: cached block reads, cold block reads through the cache, and raw pread of the same
// file at the same offsets, in one run; prints the ratios at the end.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_BufferManagerBench && build/release/bench/bench_BufferManagerBench

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmsrStorageUnits.h"
#include "storage/qmseHeaderAccess.h"

#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace qm;

constexpr uint32_t cBlocks = 8192; // 32 MB of 4 KB blocks: far beyond the cold cache's budget
constexpr uint32_t cHotBlocks = 64;

class Txn : public TqmBaseTransaction
{
public:
    explicit Txn(TqmBufferManager* aBm) : TqmBaseTransaction(aBm, nullptr) {}
    void Commit() override
    {
        TqmFlushList list;
        TransBufferManager()->CommitTransaction(this, &list, false);
        list.Flush(true);
    }
    void Rollback() override { TransBufferManager()->RollbackTransaction(this); }
};

struct Setup
{
    std::u16string Folder;
    std::u16string Name;
    TqmBufferManager* Bm = nullptr;
    TqmBaseFile* File = nullptr;
    int Fd = -1;

    Setup()
    {
        qmStartStorageUnits();
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm_bench_" + std::to_string(getpid()) + "/";
        Folder = Utf8ToUtf16(folder);
        DefaultFileSystem().CreateDirectory(Folder);
        Name = Folder + u"bench.qm1";
        Bm = qmNew<TqmBufferManager>(Folder);
        Bm->SetMaxRAM(256);
        File = TqmBaseFile::Alloc(true, Name, Bm);
        File->OpenFile(omReadWrite, smShareRead, false, true);
        Txn txn(Bm);
        File->AddHeader(&txn, {}, qmSignatureV2);
        for (TqmBlockNumber n = 1; n < cBlocks; ++n)
        {
            TqmReleaseMethod release;
            PqmBlock b = Bm->AddBlock(File, &txn, n, release);
            std::memset(b + 16, int(n), File->fiBlockSizeBytes - 16);
            qmPutCardinal(b, 0, qmMakeSignature("BNCH"));
            qmPutCardinal(b, 4, n);
            qmPutInteger(b, File->fiBlockSizeBytes, 0);
            release.Release(b);
        }
        TqmReleaseMethod release;
        PqmBlock h = Bm->GetBlock(File, &txn, 0, true, release);
        qmPutCardinal(h, qmhoUsedBlocks, cBlocks);
        release.Release(h);
        txn.Commit();
        Fd = ::open(Utf16ToUtf8(Name).c_str(), O_RDONLY);
    }

    ~Setup()
    {
        ::close(Fd);
        Bm->RemoveFile(File);
        File->CloseFile();
        qmFree(File);
        qmFree(Bm);
        DefaultFileSystem().DeleteFile(Name);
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
        if (n != ssize_t(sizeof buffer))
            state.SkipWithError("short read");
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
            if (run.run_type == Run::RT_Iteration ? fNanos.count(run.run_name.function_name) == 0 || run.repetitions <= 1
                                                  : run.aggregate_name == "median")
                fNanos[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }

    void PrintRatios() const
    {
        auto get = [&](const char* aName) {
            auto it = fNanos.find(aName);
            return it == fNanos.end() ? 0.0 : it->second;
        };
        double cached = get("BM_CachedBlockRead"), cold = get("BM_ColdBlockRead"), raw = get("BM_RawPread");
        std::printf("\ncached block read: %.1f ns (%.1f million per second); target well under 1000 ns\n", cached,
                    cached > 0 ? 1000.0 / cached : 0.0);
        std::printf("cold block read:   %.1f ns; raw pread %.1f ns; cold / pread = %.2f (target <= 1.5)\n", cold, raw,
                    raw > 0 ? cold / raw : 0.0);
        std::printf("cached / pread = %.3f\n", raw > 0 ? cached / raw : 0.0);
    }

private:
    std::map<std::string, double> fNanos;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    S();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
