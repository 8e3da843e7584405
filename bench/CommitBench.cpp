// Small durable commits, measured fairly: one changed block per transaction through the buffer
// manager (journalled, synced, written, synced) against SQLite's single-row commits in every durable
// mode a user would choose (rollback journal with normal and with exclusive locking, and WAL), all
// with synchronous=FULL, and against the physical limits: a raw 4 KB write plus fdatasync into an
// allocated file, two of them in two files (the floor of two syncs per commit), and the very writes and
// syncs of a commit made raw. Everything runs in one process, in one folder, interleaved in rounds;
// figures are min / median / max over the rounds, ratios are taken within each round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/release --target bench_CommitBench && build/release/bench/bench_CommitBench [rounds]
//   build/release/bench/bench_CommitBench profile <commits>    (ours alone, for a profiler)
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchTableFile.h"
#include "SqliteSyncCounter.h"

#include "storage/qmsrStorageUnits.h"

#include "platform/FileSystem.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::CountingFileSystem;

constexpr uint32_t cBlocks = 64;

// One SQLite database of 64 rows in a durable mode; a commit rewrites one row.
class SqliteTable
{
  public:
    SqliteTable(const std::string& aPath, const std::vector<const char*>& aPragmas)
    {
        if (sqlite3_open_v2(aPath.c_str(), &fDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") !=
            SQLITE_OK)
            std::abort();
        for (const char* pragma : aPragmas)
            Exec(pragma);
        Exec("PRAGMA synchronous=FULL");
        Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b BLOB)");
        Exec("BEGIN");
        for (uint32_t i = 0; i < cBlocks; ++i)
            Exec(("INSERT INTO t VALUES(" + std::to_string(i) + ", zeroblob(100))").c_str());
        Exec("COMMIT");
        sqlite3_prepare_v2(fDb, "UPDATE t SET b = ?1 WHERE a = ?2", -1, &fUpdate, nullptr);
    }
    ~SqliteTable()
    {
        sqlite3_finalize(fUpdate);
        sqlite3_close(fDb);
    }

    void Commit(uint64_t i)
    {
        // A row never gets the bytes it holds: SQLite skips writing a page whose content stays.
        std::fill(std::begin(fPayload), std::end(fPayload), uint8_t(i));
        const uint64_t serial = ++fSerial;
        std::memcpy(fPayload, &serial, sizeof serial);
        Exec("BEGIN");
        sqlite3_bind_blob(fUpdate, 1, fPayload, int(sizeof fPayload), SQLITE_STATIC);
        sqlite3_bind_int64(fUpdate, 2, int64_t(i % cBlocks));
        if (sqlite3_step(fUpdate) != SQLITE_DONE) std::abort();
        sqlite3_reset(fUpdate);
        Exec("COMMIT");
    }

  private:
    void Exec(const char* aSql)
    {
        char* error = nullptr;
        if (sqlite3_exec(fDb, aSql, nullptr, nullptr, &error) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite: %s\n", error);
            std::abort();
        }
    }

    sqlite3* fDb = nullptr;
    sqlite3_stmt* fUpdate = nullptr;
    uint8_t fPayload[100];
    uint64_t fSerial = 0;
};

// The physical limit: a 4 KB block rewritten and made durable, in a file whose blocks are allocated
// and written, so fdatasync has only the data to flush.
class RawWrites
{
  public:
    explicit RawWrites(const std::string& aPath)
    {
        fFd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fFd < 0) std::abort();
        for (uint32_t i = 0; i < cBlocks; ++i)
            Write(i);
        if (::fsync(fFd) != 0) std::abort();
    }
    ~RawWrites() { ::close(fFd); }

    void Commit(uint64_t i)
    {
        Write(i);
        if (::fdatasync(fFd) != 0) std::abort();
    }

  private:
    void Write(uint64_t i)
    {
        std::fill(std::begin(fBlock), std::end(fBlock), uint8_t(i));
        if (::pwrite(fFd, fBlock, sizeof fBlock, off_t(i % cBlocks) * 4096) != ssize_t(sizeof fBlock))
            std::abort();
    }

    int fFd = -1;
    alignas(4096) uint8_t fBlock[4096];
};

// The same writes and syncs a commit makes, without the engine: a journal of two records written at
// the start of an allocated file and synced, then two blocks of the table written and synced. The
// ceiling of a design with two syncs per commit on this disk.
class RawTwoSyncPattern
{
  public:
    explicit RawTwoSyncPattern(const std::string& aFolder)
        : fJournal(aFolder + "pattern.jnl", 16), fTable(aFolder + "pattern.tbl", cBlocks)
    {
    }

    void Commit(uint64_t i)
    {
        std::fill(std::begin(fJournalBytes), std::end(fJournalBytes), uint8_t(i));
        fJournal.WriteAt(0, fJournalBytes, sizeof fJournalBytes);
        fJournal.Sync();
        std::fill(std::begin(fBlock), std::end(fBlock), uint8_t(i));
        fTable.WriteAt(off_t(1 + i % (cBlocks - 1)) * 4096, fBlock, sizeof fBlock);
        fTable.WriteAt(0, fBlock, sizeof fBlock);
        fTable.Sync();
    }

  private:
    // A file of aBlocks written blocks.
    struct TFile
    {
        TFile(const std::string& aPath, uint32_t aBlocks)
        {
            Fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (Fd < 0) std::abort();
            std::vector<uint8_t> zeros(size_t(aBlocks) * 4096, 0);
            WriteAt(0, zeros.data(), zeros.size());
            if (::fsync(Fd) != 0) std::abort();
        }
        ~TFile() { ::close(Fd); }
        void WriteAt(off_t aOffset, const void* aData, size_t aSize)
        {
            if (::pwrite(Fd, aData, aSize, aOffset) != ssize_t(aSize)) std::abort();
        }
        void Sync()
        {
            if (::fdatasync(Fd) != 0) std::abort();
        }
        int Fd = -1;
    };

    TFile fJournal, fTable;
    // The header, two record headers with their images, and the end record.
    uint8_t fJournalBytes[12 + 2 * (268 + 4096) + 268];
    alignas(4096) uint8_t fBlock[4096];
};

// The floor of any design with two syncs per commit: one 4 KB block written and synced in each of two
// allocated files. The commit's pattern above writes 9 KB and two blocks; its rate beside this one shows
// what the bytes cost over the two syncs themselves.
class RawTwoSyncs
{
  public:
    explicit RawTwoSyncs(const std::string& aFolder)
        : fFirst(aFolder + "first.dat"), fSecond(aFolder + "second.dat")
    {
    }

    void Commit(uint64_t i)
    {
        fFirst.Commit(i);
        fSecond.Commit(i);
    }

  private:
    RawWrites fFirst, fSecond;
};

struct Setup
{
    std::string Folder8;
    std::u16string Folder;
    CountingFileSystem Counting{DefaultFileSystem()};
    std::unique_ptr<ScopedDefaultFileSystem> Scope;
    std::unique_ptr<bench::TBenchTableFile> Table;
    std::unique_ptr<RawWrites> Raw;
    std::unique_ptr<RawTwoSyncPattern> Pattern;
    std::unique_ptr<RawTwoSyncs> TwoSyncs;
    std::map<std::string, std::unique_ptr<SqliteTable>> Sqlite;

    Setup()
    {
        qmStartStorageUnits();
        bench::TSqliteSyncCounter::Register();
        Scope = std::make_unique<ScopedDefaultFileSystem>(Counting);
        Folder8 = bench::BenchFolder("qm_commitbench_");
        Folder = Utf8ToUtf16(Folder8);
        Table = std::make_unique<bench::TBenchTableFile>(Folder, cBlocks, 64, smExclusive);
        Raw = std::make_unique<RawWrites>(Folder8 + "raw.dat");
        Pattern = std::make_unique<RawTwoSyncPattern>(Folder8);
        TwoSyncs = std::make_unique<RawTwoSyncs>(Folder8);
        Sqlite["rollback"] = std::make_unique<SqliteTable>(
            Folder8 + "rollback.db", std::vector<const char*>{"PRAGMA journal_mode=DELETE"});
        Sqlite["exclusive"] = std::make_unique<SqliteTable>(
            Folder8 + "exclusive.db",
            std::vector<const char*>{"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=DELETE"});
        Sqlite["wal"] = std::make_unique<SqliteTable>(Folder8 + "wal.db",
                                                      std::vector<const char*>{"PRAGMA journal_mode=WAL"});
    }

    ~Setup()
    {
        Sqlite.clear();
        TwoSyncs.reset();
        Pattern.reset();
        Raw.reset();
        Table.reset();
        Scope.reset();
        std::string command = "rm -rf '" + Folder8 + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", Folder8.c_str());
        qmStopStorageUnits();
    }

    void OurCommit(uint64_t i)
    {
        bench::TBenchTransaction txn(Table->Bm);
        const TqmBlockNumber n = TqmBlockNumber(1 + i % (cBlocks - 1));
        TqmReleaseMethod release;
        PqmBlock b = Table->Bm->GetBlock(Table->File, &txn, n, true, release);
        bench::FillBenchBlock(Table->File, b, n, uint8_t(i));
        release.Release(b);
        txn.Commit();
    }
};

// Syncs per operation of one contender, counted over a separate batch.
template <class TCount> double SyncsPerCommit(TCount aCount, const std::function<void(uint64_t)>& aCommit)
{
    constexpr int cCommits = 50;
    const uint64_t before = aCount();
    for (int i = 0; i < cCommits; ++i)
        aCommit(uint64_t(i));
    return double(aCount() - before) / cCommits;
}

} // namespace

int main(int argc, char** argv)
{
    // "profile N": N commits of ours alone, for a profiler.
    if (argc > 2 && std::string(argv[1]) == "profile")
    {
        Setup s;
        for (uint64_t i = 0, n = std::strtoull(argv[2], nullptr, 10); i < n; ++i)
            s.OurCommit(i);
        return 0;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
    constexpr int cBatch = 20;
    Setup s;
    const char* raw = "raw 4 KB write + fdatasync";
    const char* twoSyncs = "two 4 KB writes + fdatasync, 2 files";
    const char* pattern = "a commit's writes and syncs, raw";
    const char* ours = "QumraDB commit";
    const char* rollback = "SQLite rollback journal";
    const char* exclusive = "SQLite rollback, exclusive locking";
    const char* wal = "SQLite WAL";
    const std::map<std::string, std::function<void(uint64_t)>> commits = {
        {raw, [&](uint64_t i) { s.Raw->Commit(i); }},
        {twoSyncs, [&](uint64_t i) { s.TwoSyncs->Commit(i); }},
        {pattern, [&](uint64_t i) { s.Pattern->Commit(i); }},
        {ours, [&](uint64_t i) { s.OurCommit(i); }},
        {rollback, [&](uint64_t i) { s.Sqlite["rollback"]->Commit(i); }},
        {exclusive, [&](uint64_t i) { s.Sqlite["exclusive"]->Commit(i); }},
        {wal, [&](uint64_t i) { s.Sqlite["wal"]->Commit(i); }},
    };
    // Warm-up, and the syncs each commit makes.
    std::map<std::string, double> syncs;
    syncs[raw] = 1;
    syncs[twoSyncs] = 2;
    syncs[pattern] = 2;
    syncs[ours] = SyncsPerCommit([&] { return s.Counting.Syncs.load(); }, commits.at(ours));
    for (const char* name : {rollback, exclusive, wal})
        syncs[name] = SyncsPerCommit([] { return bench::TSqliteSyncCounter::Syncs(); }, commits.at(name));

    bench::TInterleavedRounds bench;
    for (const char* name : {raw, twoSyncs, pattern, ours, rollback, exclusive, wal})
        bench.Add(name, commits.at(name));
    bench.Run(rounds, cBatch);

    std::printf("%d rounds of %d commits each, interleaved; commits per second min / median / max\n\n",
                rounds, cBatch);
    std::printf("%-36s %-26s %-14s %s\n", "", "commits/s", "syncs/commit", "ratio to raw (min/med/max)");
    for (const char* name : {raw, twoSyncs, pattern, ours, rollback, exclusive, wal})
        std::printf("%-36s %-26s %-14.2f %s\n", name,
                    bench::SpreadText(bench::Spread(bench.Rates(name))).c_str(), syncs[name],
                    bench::SpreadText(bench::Spread(bench.Ratios(name, raw)), "%.2f").c_str());
    std::printf("\nQumraDB over its own writes and syncs done raw, same rounds: %s\n",
                bench::SpreadText(bench::Spread(bench.Ratios(ours, pattern)), "%.2f").c_str());
    std::printf("Those writes and syncs over two bare 4 KB syncs, same rounds: %s\n",
                bench::SpreadText(bench::Spread(bench.Ratios(pattern, twoSyncs)), "%.2f").c_str());
    std::printf("\nQumraDB over SQLite, same rounds (min / median / max):\n");
    for (const char* name : {rollback, exclusive, wal})
        std::printf("  over %-34s %s\n", name,
                    bench::SpreadText(bench::Spread(bench.Ratios(ours, name)), "%.2f").c_str());
    std::printf(
        "\ntargets: QumraDB / raw >= 0.45 (two syncs allow 0.5); about 1.5x the exclusive rollback mode, "
        "half of WAL\n");
    return 0;
}
