// Packing a table through the server engine against SQLite's VACUUM of the same rows on the same disk,
// in one run: a table of (id unique, k secondary, 20-character text) with an index on each key, one
// record in ten deleted so that there is something to pack away.
//
// Ours: TablePack, timed from the call to the task's end (the copy through the record mappers, the
// two indexes built in bulk, the swap into the table's place). SQLite: VACUUM of the same table with id
// INTEGER PRIMARY KEY (the rowid) and an index on k, WAL mode, synchronous=FULL, cache_size equal to
// our buffer budget.
// The rounds alternate the two sides; the summary gives min/median/max of both and of the ratio per round.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_PackBench
//   build/release/bench/bench_PackBench [--records=N] [--rounds=N]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchSqlite.h"
#include "BenchRowTable.h"
#include "BenchTableFile.h"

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
#include <vector>

namespace
{

using namespace qm;
using bench::Spread;
using bench::SqliteExec;
using bench::TSpread;

struct Options
{
    uint32_t Records = 1000000;
    int Rounds = 3;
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

    double Pack()
    {
        const Clock::time_point start = Clock::now();
        TqmAbstractTaskInfo* task = nullptr;
        Check(Db->TablePack(u"t", u"", task), "pack");
        TqmTaskStatus status;
        bool completed = false;
        while (!completed || task->Executing())
        {
            Check(task->GetStatus(completed, status), "status");
            if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        if (sqlite3_open(aPath.c_str(), &Db) != SQLITE_OK) std::exit(1);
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
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.rfind("--records=", 0) == 0) options.Records = uint32_t(std::stoul(arg.substr(10)));
        if (arg.rfind("--rounds=", 0) == 0) options.Rounds = std::max(1, std::stoi(arg.substr(9)));
    }
    qmStartConversionUnits();
    const std::string folder = bench::BenchFolder("qm_pack_bench_");
    DefaultFileSystem().CreateDirectory(Utf8ToUtf16(folder));
    std::vector<double> ours, theirs;
    {
        std::printf("building %u records on both sides...\n", options.Records);
        std::fflush(stdout);
        Ours our(Utf8ToUtf16(folder), options.Records);
        Sqlite sqlite(folder + "sqlite.db", options.Records);
        for (int round = 0; round < options.Rounds; ++round)
        {
            // Alternating which side goes first, so that both meet the disk alike.
            if (round % 2 == 0)
            {
                ours.push_back(our.Pack());
                theirs.push_back(sqlite.Vacuum());
            }
            else
            {
                theirs.push_back(sqlite.Vacuum());
                ours.push_back(our.Pack());
            }
            std::printf("round %d: pack %.3f s, VACUUM %.3f s\n", round + 1, ours.back(), theirs.back());
            std::fflush(stdout);
        }
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(theirs[i] / ours[i]);
    const TSpread a = Spread(ours), b = Spread(theirs), r = Spread(ratios);
    std::printf("\n%u records (one in ten deleted), id INTEGER PRIMARY KEY and an index on k in SQLite, "
                "%d rounds\n",
                options.Records, options.Rounds);
    std::printf("departs from the rules: one size per run (run it at 10000 and 100000); the rows are not "
                "read back and compared after the pack\n");
    std::printf("%-22s %9s %9s %9s\n", "", "min", "median", "max");
    std::printf("%-22s %9.3f %9.3f %9.3f s\n", "ours: TablePack", a.Min, a.Median, a.Max);
    std::printf("%-22s %9.3f %9.3f %9.3f s\n", "SQLite: VACUUM (WAL)", b.Min, b.Median, b.Max);
    std::printf("%-22s %9.2f %9.2f %9.2f   (SQLite time / ours per round; above 1: ours faster)\n", "ratio",
                r.Min, r.Median, r.Max);
    std::string cleanup = "rm -rf '" + folder + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    qmStopConversionUnits();
    return 0;
}
