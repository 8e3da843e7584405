// A whole table read record by record three ways in one run, each reading every record's id:
//
//   1. a table dataset (session, database and table components, First / Next / Eof, the id through
//      its field),
//   2. a server cursor on the same table and index (SetToBegin / RecordGetNext, the id from the
//      record image),
//   3. SQLite on the same rows (sqlite3_step over "SELECT id, k, t ... ORDER BY id" on its unique
//      index, WAL mode, synchronous=NORMAL, the same cache size; sqlite3_column_int for the id),
//   4. the table dataset reading in blocks of 512 KB (records read in place, no bookmarks).
//
// The table is (id unique, k, 20-character text) with an index on id; the rows are filled once. Each
// round runs the four scans in rotating order; the summary gives min/median/max of the rates and the
// ratios of the median times (targets: the dataset within 1.3 x the cursor, and no slower than SQLite).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_DataSetScanBench
//   build/release/bench/bench_DataSetScanBench [--records=N] [--rounds=N]
//       [--only=dataset|cursor|sqlite|blocks]   (one way alone, for a profiler)
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRowTable.h"
#include "BenchTableFile.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"

#include "platform/Variant.h"
#include "platform/WideStrings.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point aStart)
{
    return std::chrono::duration<double>(Clock::now() - aStart).count();
}

[[noreturn]] void Fail(const char* aWhat, uint32_t aCode)
{
    std::fprintf(stderr, "%s failed: %u\n", aWhat, aCode);
    std::exit(1);
}

void Check(uint32_t aCode, const char* aWhat)
{
    if (aCode != 0) Fail(aWhat, aCode);
}

void Text(uint32_t i, char (&aText)[32])
{
    std::snprintf(aText, sizeof aText, "row-%016u", i);
}

// The table, filled through a server cursor in one transaction.
void FillOurs(TqmServerEngine* aEngine, const std::u16string& aFolder, uint32_t aRecords)
{
    TqmAbstractSession* session = nullptr;
    Check(aEngine->SessionOpen(session, u"fill", u"", u"bench", 600000), "session");
    TqmAbstractDatabase* db = nullptr;
    Check(session->DatabaseOpen(db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0), "database");
    TqmDataDictionary* dict = bench::BenchRowDictionary(false);
    dict->IndicesDescriptor()->SetDefaultIndex(dict->IndicesDescriptor()->GetIndexFromName(u"ById"));
    Check(db->TableBuild(true, u"scan", u"", dict, tsPersistent, false), "build");
    qmFree(dict);
    TqmAbstractCursor* cursor = nullptr;
    Check(db->CursorOpen(cursor, u"scan", u"", omReadWrite, smShared, 600000, false), "cursor");
    PqmByteArray record = cursor->RecordBufferAlloc();
    Check(db->TransContext()->TransactionStart(false, false), "start");
    for (uint32_t i = 0; i < aRecords; ++i)
    {
        char text[32];
        Text(i, text);
        cursor->RecordBufferClear(record);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(i)));
        cursor->SetFieldByIndexAsVariant(record, 1, Variant(int32_t(i * 7)));
        cursor->SetFieldByIndexAsVariant(record, 2, Variant(std::string(text, 20)));
        Check(cursor->RecordInsert(qmltNoLock, record), "insert");
    }
    Check(db->TransContext()->TransactionCommit(), "commit");
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    qmFree(session);
}

// Records per second and the sum of the ids (so that nothing is skipped).
struct Scan
{
    double Rate;
    uint64_t Sum;
};

Scan ScanCursor(TqmServerEngine* aEngine, const std::u16string& aFolder)
{
    TqmAbstractSession* session = nullptr;
    Check(aEngine->SessionOpen(session, u"cursor", u"", u"bench", 600000), "session");
    TqmAbstractDatabase* db = nullptr;
    Check(session->DatabaseOpen(db, u"PATH", aFolder, nullptr, omReadWrite, smShared, 0), "database");
    TqmAbstractCursor* cursor = nullptr;
    Check(db->CursorOpen(cursor, u"scan", u"", omReadWrite, smShared, 600000, false), "cursor");
    Check(cursor->SwitchToIndex(u"ById", -1, false), "index");
    PqmByteArray record = cursor->RecordBufferAlloc();
    const int32_t offset = cursor->TableDescriptor()->FieldsDescriptor()->FieldDescriptor(0)->Offset();
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    cursor->SetToBegin();
    while (cursor->RecordGetNext(qmltNoLock, record) == 0)
    {
        int32_t id;
        std::memcpy(&id, record + offset, 4);
        sum += uint32_t(id);
        ++count;
    }
    const double seconds = Since(start);
    cursor->RecordBufferFree(record);
    qmFree(cursor);
    qmFree(session);
    return {count / seconds, sum};
}

Scan ScanDataSet(TqmServerEngine* aEngine, const std::u16string& aFolder, bool aBlockRead)
{
    TqmSession* session = qmNew<TqmSession>(nullptr);
    session->SetServerEngine(aEngine);
    session->SetTimeout(600000);
    TqmDatabase* database = qmNew<TqmDatabase>(nullptr);
    database->SetSession(session);
    database->SetAliasPath(aFolder);
    TqmTable* table = qmNew<TqmTable>(nullptr);
    table->SetDatabase(database);
    table->SetTableName(u"scan");
    table->SetIndexName(u"ById");
    if (aBlockRead)
    {
        table->SetBlockReadOptions(0);
        table->SetBlockReadSize(512 * 1024);
    }
    table->Open();
    TField* id = table->FieldByName(u"id");
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    for (table->First(); !table->Eof(); table->Next())
    {
        sum += uint32_t(id->AsInteger());
        ++count;
    }
    const double seconds = Since(start);
    qmFree(table);
    qmFree(database);
    qmFree(session);
    return {count / seconds, sum};
}

sqlite3* FillSqlite(const std::string& aPath, uint32_t aRecords)
{
    std::remove(aPath.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(aPath.c_str(), &db) != SQLITE_OK) Fail("sqlite open", 0);
    auto exec = [&](const char* aSql)
    {
        if (sqlite3_exec(db, aSql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(aSql, 0);
    };
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA cache_size=-262144");
    exec("CREATE TABLE scan(id INTEGER, k INTEGER, t TEXT)");
    exec("CREATE UNIQUE INDEX scan_id ON scan(id)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO scan VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
    exec("BEGIN");
    for (uint32_t i = 0; i < aRecords; ++i)
    {
        char text[32];
        Text(i, text);
        sqlite3_bind_int(insert, 1, int(i));
        sqlite3_bind_int(insert, 2, int(i * 7));
        sqlite3_bind_text(insert, 3, text, 20, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail("sqlite insert", 0);
        sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_finalize(insert);
    return db;
}

Scan ScanSqlite(sqlite3* aDb)
{
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(aDb, "SELECT id, k, t FROM scan ORDER BY id", -1, &scan, nullptr);
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    while (sqlite3_step(scan) == SQLITE_ROW)
    {
        sum += uint32_t(sqlite3_column_int(scan, 0));
        ++count;
    }
    const double seconds = Since(start);
    sqlite3_finalize(scan);
    return {count / seconds, sum};
}

struct Stat
{
    double Min, Median, Max;
};

Stat Stats(std::vector<double> aValues)
{
    std::sort(aValues.begin(), aValues.end());
    return {aValues.front(), aValues[aValues.size() / 2], aValues.back()};
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t records = 1000000;
    int rounds = 5;
    int only = -1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--records=", 0) == 0) records = uint32_t(std::atol(a.c_str() + 10));
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        if (a.rfind("--only=", 0) == 0)
        {
            const std::string way = a.substr(7);
            only = way == "dataset"  ? 0
                   : way == "cursor" ? 1
                   : way == "sqlite" ? 2
                   : way == "blocks" ? 3
                                     : -2;
            if (only == -2) Fail("--only= takes dataset, cursor, sqlite or blocks", 0);
        }
    }
    const std::string folder8 = bench::BenchFolder("qm_scanbench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    qmStartEngineUnits();
    std::printf("%u records, %d rounds, files in %s\n", records, rounds, folder8.c_str());

    TqmServerEngine* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetMaxRAM(256);
    engine->Open();
    FillOurs(engine, folder, records);
    sqlite3* lite = FillSqlite(folder8 + "scan.db", records);
    const uint64_t expected = uint64_t(records) * (records - 1) / 2;

    std::vector<double> dataset, cursor, sqlite, blocks;
    for (int round = 0; round < rounds; ++round)
    {
        Scan results[4];
        for (int turn = 0; turn < 4; ++turn)
        {
            const int side = (turn + round) % 4;
            if (only >= 0 && side != only)
            {
                results[side] = {1, expected};
                continue;
            }
            results[side] = side == 0   ? ScanDataSet(engine, folder, false)
                            : side == 1 ? ScanCursor(engine, folder)
                            : side == 2 ? ScanSqlite(lite)
                                        : ScanDataSet(engine, folder, true);
            if (results[side].Sum != expected) Fail("scan sum", uint32_t(side));
        }
        dataset.push_back(results[0].Rate);
        cursor.push_back(results[1].Rate);
        sqlite.push_back(results[2].Rate);
        blocks.push_back(results[3].Rate);
        std::printf("round %d: dataset %.0f/s  cursor %.0f/s  SQLite %.0f/s  dataset in blocks %.0f/s\n",
                    round, results[0].Rate, results[1].Rate, results[2].Rate, results[3].Rate);
    }
    const Stat d = Stats(dataset), c = Stats(cursor), s = Stats(sqlite), b = Stats(blocks);
    std::printf("\nrecords per second, min / median / max over %d rounds\n", rounds);
    std::printf("table dataset  %.0f / %.0f / %.0f\n", d.Min, d.Median, d.Max);
    std::printf("server cursor  %.0f / %.0f / %.0f\n", c.Min, c.Median, c.Max);
    std::printf("SQLite step    %.0f / %.0f / %.0f\n", s.Min, s.Median, s.Max);
    std::printf("dataset blocks %.0f / %.0f / %.0f\n", b.Min, b.Median, b.Max);
    std::printf("dataset time / cursor time %.2f (target at most 1.30); dataset time / SQLite time %.2f "
                "(target at most 1.00)\n",
                c.Median / d.Median, s.Median / d.Median);
    std::printf("in blocks: dataset time / cursor time %.2f; dataset time / SQLite time %.2f\n",
                c.Median / b.Median, s.Median / b.Median);

    sqlite3_close(lite);
    qmFree(engine);
    qmStopEngineUnits();
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(folder))
        if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(folder + entry.Name);
    ::rmdir(folder8.c_str());
    return 0;
}
