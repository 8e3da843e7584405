// Small durable commits: one changed block per transaction through the buffer manager (journalled,
// synced, retired), against SQLite's single-row commits in rollback-journal mode with
// synchronous=FULL, in the same folder on the same disk. Prints both rates, their ratio and the syncs
// per commit of ours.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_CommitBench && build/release/bench/bench_CommitBench
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchTableFile.h"

#include "storage/qmsrStorageUnits.h"

#include "platform/FileSystem.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace qm;

constexpr uint32_t cBlocks = 64;

// Passes every call on and counts the syncs (of files and of folders).
class CountingFileSystem final : public ForwardingFileSystem
{
  public:
    using ForwardingFileSystem::ForwardingFileSystem;

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return std::make_unique<CountingFile>(*this,
                                              fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags));
    }
    void SyncDirectory(const std::u16string& aFolder) override
    {
        Syncs++;
        fInner.SyncDirectory(aFolder);
    }

    std::atomic<uint64_t> Syncs{0};

  private:
    class CountingFile final : public ForwardingFile
    {
      public:
        CountingFile(CountingFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        void Sync() override
        {
            fFs.Syncs++;
            fInner->Sync();
        }

      private:
        CountingFileSystem& fFs;
    };
};

using Txn = bench::TBenchTransaction;

struct Setup
{
    std::string Folder8;
    std::u16string Folder;
    CountingFileSystem Counting{DefaultFileSystem()};
    std::unique_ptr<ScopedDefaultFileSystem> Scope;
    std::unique_ptr<bench::TBenchTableFile> Table;
    TqmBufferManager* Bm = nullptr;
    TqmBaseFile* File = nullptr;
    sqlite3* Db = nullptr;
    sqlite3_stmt* Update = nullptr;

    Setup()
    {
        qmStartStorageUnits();
        Scope = std::make_unique<ScopedDefaultFileSystem>(Counting);
        Folder8 = bench::BenchFolder("qm_commitbench_");
        Folder = Utf8ToUtf16(Folder8);
        Table = std::make_unique<bench::TBenchTableFile>(Folder, cBlocks, 64, smExclusive);
        Bm = Table->Bm;
        File = Table->File;

        const std::string db = Folder8 + "sqlite.db";
        if (sqlite3_open(db.c_str(), &Db) != SQLITE_OK) std::abort();
        Exec("PRAGMA journal_mode=DELETE");
        Exec("PRAGMA synchronous=FULL");
        Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)");
        Exec("BEGIN");
        for (uint32_t i = 0; i < cBlocks; ++i)
            Exec(("INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(100))").c_str());
        Exec("COMMIT");
        sqlite3_prepare_v2(Db, "UPDATE t SET b = ?1 WHERE a = ?2", -1, &Update, nullptr);
    }

    void Exec(const char* aSql)
    {
        char* error = nullptr;
        if (sqlite3_exec(Db, aSql, nullptr, nullptr, &error) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite: %s\n", error);
            std::abort();
        }
    }

    ~Setup()
    {
        sqlite3_finalize(Update);
        sqlite3_close(Db);
        Table.reset();
        Scope.reset();
        std::string command = "rm -rf '" + Folder8 + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", Folder8.c_str());
        qmStopStorageUnits();
    }
};

Setup& S()
{
    static Setup setup;
    return setup;
}

double gSyncsPerCommit = 0;

void OurCommit(Setup& s, uint64_t i)
{
    Txn txn(s.Bm);
    const TqmBlockNumber n = TqmBlockNumber(1 + i % (cBlocks - 1));
    TqmReleaseMethod release;
    PqmBlock b = s.Bm->GetBlock(s.File, &txn, n, true, release);
    bench::FillBenchBlock(s.File, b, n, uint8_t(i));
    release.Release(b);
    txn.Commit();
}

bool SqliteCommit(Setup& s, uint64_t i, std::vector<uint8_t>& aPayload)
{
    std::fill(aPayload.begin(), aPayload.end(), uint8_t(i));
    s.Exec("BEGIN");
    sqlite3_bind_blob(s.Update, 1, aPayload.data(), int(aPayload.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s.Update, 2, int64_t(i % cBlocks));
    const bool ok = sqlite3_step(s.Update) == SQLITE_DONE;
    sqlite3_reset(s.Update);
    s.Exec("COMMIT");
    return ok;
}

void BM_DurableCommit(benchmark::State& state)
{
    Setup& s = S();
    uint64_t i = 0;
    const uint64_t syncs = s.Counting.Syncs.load();
    for (auto _ : state)
        OurCommit(s, i++);
    gSyncsPerCommit = double(s.Counting.Syncs.load() - syncs) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["syncs/commit"] = gSyncsPerCommit;
}
BENCHMARK(BM_DurableCommit)->UseRealTime()->MinTime(2)->Repetitions(3);

void BM_SqliteCommit(benchmark::State& state)
{
    Setup& s = S();
    std::vector<uint8_t> payload(100);
    uint64_t i = 0;
    for (auto _ : state)
        if (!SqliteCommit(s, i++, payload)) state.SkipWithError("update failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteCommit)->UseRealTime()->MinTime(2)->Repetitions(3);

// Keeps each benchmark's median time per commit for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& aRuns) override
    {
        ConsoleReporter::ReportRuns(aRuns);
        for (const Run& run : aRuns)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                fNanos[run.run_name.function_name] = run.GetAdjustedRealTime();
    }

    void PrintRatio() const
    {
        const double ours = bench::BenchNanos(fNanos, "BM_DurableCommit"),
                     sqlite = bench::BenchNanos(fNanos, "BM_SqliteCommit");
        const double oursRate = ours > 0 ? 1e9 / ours : 0, sqliteRate = sqlite > 0 ? 1e9 / sqlite : 0;
        std::printf("\ndurable commits: %.0f per second (%.2f syncs per commit)\n", oursRate,
                    gSyncsPerCommit);
        std::printf("SQLite commits (rollback journal, synchronous=FULL): %.0f per second\n", sqliteRate);
        std::printf("ratio: %.2f (target >= 1.5)\n", sqliteRate > 0 ? oursRate / sqliteRate : 0.0);
    }

    // The disk's speed drifts with other load: batches of both, taken in turn, compare on equal terms.
    static void PrintInterleaved()
    {
        Setup& s = S();
        std::vector<uint8_t> payload(100);
        double ours = 0, sqlite = 0;
        constexpr int cRounds = 20, cBatch = 25;
        uint64_t i = 0;
        for (int round = 0; round < cRounds; ++round)
        {
            auto t0 = std::chrono::steady_clock::now();
            for (int k = 0; k < cBatch; ++k)
                OurCommit(s, i + uint64_t(k));
            auto t1 = std::chrono::steady_clock::now();
            for (int k = 0; k < cBatch; ++k)
                SqliteCommit(s, i + uint64_t(k), payload);
            auto t2 = std::chrono::steady_clock::now();
            i += cBatch;
            ours += std::chrono::duration<double>(t1 - t0).count();
            sqlite += std::chrono::duration<double>(t2 - t1).count();
        }
        const double n = cRounds * cBatch;
        std::printf(
            "interleaved: %.0f durable commits per second, %.0f SQLite commits per second, ratio %.2f\n",
            n / ours, n / sqlite, sqlite / ours);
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
    reporter.PrintRatio();
    RatioReporter::PrintInterleaved();
    benchmark::Shutdown();
    return 0;
}
