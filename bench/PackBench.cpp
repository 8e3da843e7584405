// Packing a table through the server engine against SQLite's VACUUM of the same rows on the same disk,
// in one run: a table of (id unique, k secondary, 20-character text) with an index on each key, one
// record in ten deleted so that there is something to pack away.
//
// Ours: TablePack, timed from the call to the task's end (the copy through the record mappers, the
// two indexes built in bulk, the swap into the table's place). SQLite: VACUUM of the same table with id
// INTEGER PRIMARY KEY (the rowid) and an index on k, WAL mode, synchronous=FULL, cache_size equal to
// our buffer budget.
// The rounds alternate the two sides; the summary gives min/median/max of both and of the ratio per round,
// and the syncs of one pack on each side (ours: files and folders; SQLite: its files).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_PackBench
//   build/release/bench/bench_PackBench [--records=N] [--large] [--rounds=N]   (10,000 and 100,000 rows
//       by default; --large adds 1,000,000)
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchSqlite.h"
#include "BenchRowTable.h"
#include "BenchTableFile.h"
#include "SqliteSyncCounter.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineSession.h"

#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using namespace qm;
using bench::Spread;
using bench::SqliteExec;
using bench::TSpread;

struct Options
{
    int Rounds = 20;
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point aStart)
{
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

int32_t KeyOf(uint32_t i)
{
    return int32_t((i * 2654435761u) % 1000003u);
}

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    uint32_t code = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    std::fprintf(stderr, "%s failed: %u %s\n", aWhat, aCode, Utf16ToUtf8(message).c_str());
    std::exit(1);
}

template <class TChars> uint64_t RowSum(int64_t aId, int64_t aK, const TChars& aText, size_t aLength)
{
    uint64_t h = uint64_t(aId) * 1000003u + uint64_t(aK);
    for (size_t i = 0; i < aLength; ++i)
        h = h * 131 + uint64_t(aText[i]);
    return h;
}

void Text(uint32_t i, char (&aText)[32])
{
    std::snprintf(aText, sizeof aText, "row-%016u", i);
}

// ---------------------------------------------------------------------------------------------------
// Ours

struct Ours
{
    TqmServerEngine* Engine = nullptr;
    TqmAbstractSession* Session = nullptr;
    TqmAbstractDatabase* Db = nullptr;

    Ours(const std::u16string& aFolder, uint32_t aRecords)
    {
        Engine = qmNew<TqmServerEngine>(nullptr);
        Engine->SetMaxRAM(256);
        Engine->Open();
        Check(Engine->SessionOpen(Session, u"bench", u"", u"bench", 600000), "session");
        Check(Session->DatabaseOpen(Db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0), "database");
        TqmDataDictionary* dict = bench::BenchRowDictionary(true);
        Check(Db->TableBuild(true, u"t", u"", dict, tsPersistent, false), "build");
        qmFree(dict);
        TqmAbstractCursor* cursor = nullptr;
        Check(Db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 600000, false), "cursor");
        PqmByteArray record = cursor->RecordBufferAlloc();
        Check(Db->TransactionStart(false, false), "start");
        for (uint32_t i = 0; i < aRecords; ++i)
        {
            char text[32];
            Text(i, text);
            cursor->RecordBufferClear(record);
            cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(i)));
            cursor->SetFieldByIndexAsVariant(record, 1, Variant(KeyOf(i)));
            cursor->SetFieldByIndexAsVariant(record, 2, Variant(std::string(text, 20)));
            Check(cursor->RecordInsert(qmltNoLock, record), "insert");
        }
        Check(Db->TransactionCommit(), "commit");
        // One record in ten goes.
        Check(cursor->SwitchToIndex(u"ById", -1, false), "index");
        Check(Db->TransactionStart(false, false), "start");
        cursor->SetToBegin();
        for (uint32_t n = 0; cursor->RecordGetNext(qmltNoLock, record) == 0; ++n)
            if (n % 10 == 0) Check(cursor->RecordDelete(record), "delete");
        Check(Db->TransactionCommit(), "commit");
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }
    ~Ours() { qmFree(Engine); }

    // Rows and a checksum of every value, in id order.
    std::pair<uint64_t, uint64_t> Sum()
    {
        TqmAbstractCursor* cursor = nullptr;
        Check(Db->CursorOpen(cursor, u"t", u"", omReadWrite, smShared, 600000, false), "cursor");
        Check(cursor->SwitchToIndex(u"ById", -1, false), "index");
        PqmByteArray record = cursor->RecordBufferAlloc();
        uint64_t rows = 0, sum = 0;
        cursor->SetToBegin();
        while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        {
            const std::u16string text = cursor->GetFieldByIndexAsVariant(record, 2).AsString();
            sum += RowSum(cursor->GetFieldByIndexAsVariant(record, 0).AsInt64(),
                          cursor->GetFieldByIndexAsVariant(record, 1).AsInt64(), text, text.size());
            ++rows;
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        return {rows, sum};
    }

    double Pack()
    {
        const Clock::time_point start = Clock::now();
        TqmAbstractTaskInfo* task = nullptr;
        Check(Db->TablePack(u"t", u"", task), "pack");
        TqmTaskStatus status;
        bool completed = false;
        // A short sleep between polls, also once the task has completed but not yet returned: on a
        // core the task shares (a pinned run), a spinning poll takes the time the task needs to end.
        while (!completed || task->Executing())
        {
            Check(task->GetStatus(completed, status), "status");
            if (!completed || task->Executing()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const double seconds = Since(start);
        Check(status.tsErrorCode, "pack task");
        qmFree(task);
        return seconds;
    }
};

// ---------------------------------------------------------------------------------------------------
// SQLite

struct Sqlite
{
    sqlite3* Db = nullptr;

    Sqlite(const std::string& aPath, uint32_t aRecords)
    {
        if (sqlite3_open_v2(aPath.c_str(), &Db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") !=
            SQLITE_OK)
            std::exit(1);
        SqliteExec(Db, "PRAGMA journal_mode=WAL");
        SqliteExec(Db, "PRAGMA synchronous=FULL");
        SqliteExec(Db, "PRAGMA cache_size=-262144");
        SqliteExec(Db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, t TEXT)");
        SqliteExec(Db, "CREATE INDEX t_k ON t(k)");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
        SqliteExec(Db, "BEGIN");
        for (uint32_t i = 0; i < aRecords; ++i)
        {
            char text[32];
            Text(i, text);
            sqlite3_bind_int(insert, 1, int(i));
            sqlite3_bind_int(insert, 2, KeyOf(i));
            sqlite3_bind_text(insert, 3, text, 20, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::exit(1);
            sqlite3_reset(insert);
        }
        SqliteExec(Db, "COMMIT");
        sqlite3_finalize(insert);
        SqliteExec(Db, "DELETE FROM t WHERE id % 10 = 0");
    }
    ~Sqlite() { sqlite3_close(Db); }

    std::pair<uint64_t, uint64_t> Sum()
    {
        sqlite3_stmt* scan = nullptr;
        sqlite3_prepare_v2(Db, "SELECT id, k, t FROM t ORDER BY id", -1, &scan, nullptr);
        uint64_t rows = 0, sum = 0;
        while (sqlite3_step(scan) == SQLITE_ROW)
        {
            sum += RowSum(sqlite3_column_int64(scan, 0), sqlite3_column_int64(scan, 1),
                          sqlite3_column_text(scan, 2), size_t(sqlite3_column_bytes(scan, 2)));
            ++rows;
        }
        sqlite3_finalize(scan);
        return {rows, sum};
    }

    double Vacuum()
    {
        const Clock::time_point start = Clock::now();
        SqliteExec(Db, "VACUUM");
        return Since(start);
    }
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::vector<uint32_t> sizes = {10000, 100000};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.rfind("--records=", 0) == 0) sizes = {uint32_t(std::stoul(arg.substr(10)))};
        if (arg == "--large") sizes.push_back(1000000);
        if (arg.rfind("--rounds=", 0) == 0) options.Rounds = std::max(1, std::stoi(arg.substr(9)));
    }
    // Syncs counted on both sides.
    bench::CountingFileSystem counting(DefaultFileSystem());
    ScopedDefaultFileSystem scope(counting);
    bench::TSqliteSyncCounter::Register();
    qmStartConversionUnits();
    for (const uint32_t records : sizes)
    {
        const std::string folder = bench::BenchFolder("qm_pack_bench_");
        DefaultFileSystem().CreateDirectory(Utf8ToUtf16(folder));
        std::vector<double> ours, theirs;
        uint64_t ourSyncs = 0, theirSyncs = 0;
        {
            std::printf("building %u records on both sides...\n", records);
            std::fflush(stdout);
            Ours our(Utf8ToUtf16(folder), records);
            Sqlite sqlite(folder + "sqlite.db", records);
            auto pack = [&]
            {
                const uint64_t before = counting.Syncs.load();
                ours.push_back(our.Pack());
                ourSyncs += counting.Syncs.load() - before;
            };
            auto vacuum = [&]
            {
                const uint64_t before = bench::TSqliteSyncCounter::Syncs();
                theirs.push_back(sqlite.Vacuum());
                theirSyncs += bench::TSqliteSyncCounter::Syncs() - before;
            };
            for (int round = 0; round < options.Rounds; ++round)
            {
                // Alternating which side goes first, so that both meet the disk alike.
                if (round % 2 == 0)
                {
                    pack();
                    vacuum();
                }
                else
                {
                    vacuum();
                    pack();
                }
            }
            // Both sides still hold the same rows.
            if (our.Sum() != sqlite.Sum() || our.Sum().first != records - (records + 9) / 10)
            {
                std::fprintf(stderr, "the packed tables differ\n");
                return 1;
            }
        }
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size(); ++i)
            ratios.push_back(theirs[i] / ours[i]);
        const TSpread a = Spread(ours), b = Spread(theirs), r = Spread(ratios);
        std::printf("%u records (one in ten deleted), id INTEGER PRIMARY KEY and an index on k in SQLite, "
                    "%d rounds, rows and values checked equal after the rounds\n",
                    records, options.Rounds);
        std::printf("%-22s %9s %9s %9s\n", "", "min", "median", "max");
        std::printf("%-22s %9.3f %9.3f %9.3f s\n", "ours: TablePack", a.Min, a.Median, a.Max);
        std::printf("%-22s %9.3f %9.3f %9.3f s\n", "SQLite: VACUUM (WAL)", b.Min, b.Median, b.Max);
        std::printf("%-22s %9.2f %9.2f %9.2f   (SQLite time / ours per round; target 1.00 at the median)\n",
                    "ratio", r.Min, r.Median, r.Max);
        std::printf("syncs per pack: ours %.1f (files and folders), SQLite VACUUM %.1f\n",
                    double(ourSyncs) / double(ours.size()), double(theirSyncs) / double(theirs.size()));
        std::string cleanup = "rm -rf '" + folder + "'";
        if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    }
    qmStopConversionUnits();
    return 0;
}
