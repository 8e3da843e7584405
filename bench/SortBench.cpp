// The physical sort of a result set (the merge sort engine over run tables) against SQLite writing the
// same rows in key order into a new table (CREATE TABLE ... AS SELECT ... ORDER BY), on the same disk
// in one run. Rows are 100-byte records: a random key of few distinct values, a sequence number and
// filler bytes. Each round fills both sides anew (not timed) and times the sort alone, the two sides in
// alternating order. SQLite runs in its fastest setting a user would choose for scratch data
// (journal_mode=OFF, synchronous=OFF, temp_store=MEMORY); ours sorts a temporary result set. Prints
// min / median / max of the seconds per sort and the ratio of the medians (SQLite's time over ours).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_SortBench
//   build/release/bench/bench_SortBench [records] [rounds]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure.

#include "BenchRounds.h"
#include "BenchTableFile.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"

#include "platform/FileSystem.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using Clock = std::chrono::steady_clock;

constexpr uint32_t cDistinctKeys = 10007;

double Since(Clock::time_point aStart)
{
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode == 0) return;
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::exit(1);
}

std::vector<int32_t> Keys(uint32_t aCount, uint32_t aSeed)
{
    std::mt19937 random(aSeed);
    std::vector<int32_t> keys(aCount);
    for (auto& k : keys)
        k = int32_t(random() % cDistinctKeys);
    return keys;
}

// Ours: a result set of the database, filled in one transaction, then sorted by its key.
double OursSort(TqmServerDatabase* aDb, const std::vector<int32_t>& aKeys)
{
    auto* dict = qmNew<TqmDataDictionary>();
    dict->FieldsDescriptor()->AddField(u"k", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"seq", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"fill", u"", qmtByteArray, 88, 0, false);
    auto* order = qmNew<TqmDataDictionary>();
    order->Assign(dict);
    auto* index =
        order->IndicesDescriptor()->AddIndex(u"ByK", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    auto* cursor = static_cast<TqmServerTableCursor*>(aDb->sadCreateResultSet(dict, 0));
    PqmByteArray record = cursor->RecordBufferAlloc();
    Check(aDb->TransactionStart(false, false), "start");
    for (size_t i = 0; i < aKeys.size(); ++i)
    {
        cursor->RecordBufferClear(record);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(aKeys[i]));
        cursor->SetFieldByIndexAsVariant(record, 1, Variant(int32_t(i)));
        Check(cursor->sbcRecordInsert(qmltNoLock, 0, record), "insert");
    }
    Check(aDb->TransactionCommit(), "commit");
    const auto start = Clock::now();
    Check(cursor->stcSortRecords(index), "sort");
    const double seconds = Since(start);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    qmFree(order);
    qmFree(dict);
    return seconds;
}

void Exec(sqlite3* aDb, const char* aSql)
{
    char* error = nullptr;
    if (sqlite3_exec(aDb, aSql, nullptr, nullptr, &error) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        std::exit(1);
    }
}

double SqliteSort(const std::string& aFolder, const std::vector<int32_t>& aKeys)
{
    const std::string path = aFolder + "sort.db";
    std::remove(path.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
    Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA temp_store=MEMORY;");
    Exec(db, "CREATE TABLE t(k INTEGER, seq INTEGER, fill BLOB)");
    Exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?, ?)", -1, &insert, nullptr);
    const std::vector<uint8_t> fill(88, 0);
    for (size_t i = 0; i < aKeys.size(); ++i)
    {
        sqlite3_bind_int(insert, 1, aKeys[i]);
        sqlite3_bind_int(insert, 2, int(i));
        sqlite3_bind_blob(insert, 3, fill.data(), int(fill.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    const auto start = Clock::now();
    Exec(db, "CREATE TABLE s AS SELECT * FROM t ORDER BY k");
    const double seconds = Since(start);
    sqlite3_close(db);
    std::remove(path.c_str());
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t records = argc > 1 ? uint32_t(std::atol(argv[1])) : 500000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string folder8 = bench::BenchFolder("qm_sortbench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    qmStartEngineUnits();
    auto* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetMaxRAM(256);
    engine->Open();
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "session");
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"PATH", folder, nullptr, omReadWrite, smShared, 0), "database");
    auto* db = static_cast<TqmServerDatabase*>(database);
    std::printf("%u records of 100 bytes, %u distinct keys, %d rounds, files in %s\n", records, cDistinctKeys,
                rounds, folder8.c_str());
    std::vector<double> ours, sqlite, ratios;
    for (int round = 0; round < rounds; ++round)
    {
        const std::vector<int32_t> keys = Keys(records, uint32_t(round + 1));
        double o = 0, s = 0;
        for (int turn = 0; turn < 2; ++turn)
            if ((turn == 0) == (round % 2 == 0))
                o = OursSort(db, keys);
            else
                s = SqliteSort(folder8, keys);
        std::printf("round %d: ours %.3f s, SQLite %.3f s\n", round, o, s);
        ours.push_back(o);
        sqlite.push_back(s);
        ratios.push_back(s / o);
    }
    std::printf("ours   (s): %s\n", bench::SpreadText(bench::Spread(ours), "%.3f").c_str());
    std::printf("SQLite (s): %s\n", bench::SpreadText(bench::Spread(sqlite), "%.3f").c_str());
    std::printf("SQLite time / ours, per round: %s (above 1: ours faster)\n",
                bench::SpreadText(bench::Spread(ratios), "%.2f").c_str());
    qmFree(engine);
    qmStopEngineUnits();
    return 0;
}
