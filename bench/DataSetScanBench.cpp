// A whole table read record by record in one run, every value of every record decoded on each side:
//
//   1. a table dataset (session, database and table components, First / Next / Eof, the id through
//      its field),
//   2. a server cursor on the same table and index (SetToBegin / RecordGetNext, the id from the
//      record image),
//   3. SQLite on the same rows (sqlite3_step over "SELECT id, k, t ... ORDER BY id", id INTEGER PRIMARY
//      KEY, inside one read transaction, WAL mode, synchronous=FULL, cache_size equal to our buffer
//      budget),
//   4. the table dataset reading in blocks of 512 KB (records read in place, no bookmarks).
//
// The table is (id unique, k, 20-character text) with an index on id; the rows are filled once. Each
// round runs the four scans in rotating order; the summary gives min/median/max of the rates and of
// the per-round time ratios (target: the dataset within 1.3 x SQLite's time; the dataset against the
// cursor is judged in instructions per Next, from callgrind with --only=dataset / --only=cursor). Sizes
// 10,000 and 100,000 rows (--large adds 1,000,000).
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//       -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=OFF
//   cmake --build build/release --target bench_DataSetScanBench
//   build/release/bench/bench_DataSetScanBench [--records=N] [--large] [--rounds=N]
//       [--only=dataset|cursor|sqlite|blocks]   (one way alone, for a profiler)
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchScanTable.h"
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

// Records per second and a checksum of every value read (so that nothing is skipped).
struct Scan
{
    double Rate;
    uint64_t Sum;
};

template <class TChars> uint64_t RowSum(int64_t aId, int64_t aK, const TChars& aText, size_t aLength)
{
    uint64_t h = uint64_t(aId) * 1000003u + uint64_t(aK);
    for (size_t i = 0; i < aLength; ++i)
        h = h * 131 + uint64_t(aText[i]);
    return h;
}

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
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    cursor->SetToBegin();
    while (cursor->RecordGetNext(qmltNoLock, record) == 0)
    {
        const int64_t id = cursor->GetFieldByIndexAsVariant(record, 0).AsInt64();
        const int64_t k = cursor->GetFieldByIndexAsVariant(record, 1).AsInt64();
        const std::u16string t = cursor->GetFieldByIndexAsVariant(record, 2).AsString();
        sum += RowSum(id, k, t, t.size());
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
    TField* k = table->FieldByName(u"k");
    TField* t = table->FieldByName(u"t");
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    for (table->First(); !table->Eof(); table->Next())
    {
        const std::u16string text = t->AsString();
        sum += RowSum(id->AsInteger(), k->AsInteger(), text, text.size());
        ++count;
    }
    const double seconds = Since(start);
    qmFree(table);
    qmFree(database);
    qmFree(session);
    return {count / seconds, sum};
}

Scan ScanSqlite(sqlite3* aDb)
{
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(aDb, "SELECT id, k, t FROM scan ORDER BY id", -1, &scan, nullptr);
    uint64_t sum = 0, count = 0;
    const auto start = Clock::now();
    sqlite3_exec(aDb, "BEGIN", nullptr, nullptr, nullptr);
    while (sqlite3_step(scan) == SQLITE_ROW)
    {
        sum += RowSum(sqlite3_column_int64(scan, 0), sqlite3_column_int64(scan, 1),
                      sqlite3_column_text(scan, 2), size_t(sqlite3_column_bytes(scan, 2)));
        ++count;
    }
    sqlite3_exec(aDb, "COMMIT", nullptr, nullptr, nullptr);
    const double seconds = Since(start);
    sqlite3_finalize(scan);
    return {count / seconds, sum};
}

// Rate and checksum of one way at one size.
void RunSize(uint32_t aRecords, int aRounds, int aOnly)
{
    const std::string folder8 = bench::BenchFolder("qm_scanbench_");
    const std::u16string folder = Utf8ToUtf16(folder8);
    DefaultFileSystem().CreateDirectory(folder);
    std::printf("%u records, %d rounds, files in %s\n", aRecords, aRounds, folder8.c_str());

    TqmServerEngine* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetMaxRAM(256);
    engine->Open();
    bench::FillScanTable(engine, folder, aRecords, false, 0);
    sqlite3* lite = bench::FillSqliteScanTable(folder8 + "scan.db", aRecords, false, 0, 256);

    // The same checksum on every side before anything is timed.
    const uint64_t expected = ScanSqlite(lite).Sum;
    if (aOnly < 0)
    {
        if (ScanCursor(engine, folder).Sum != expected ||
            ScanDataSet(engine, folder, false).Sum != expected ||
            ScanDataSet(engine, folder, true).Sum != expected)
            Fail("results differ", 0);
    }

    std::vector<double> rates[4], toCursor, toSqlite, blocksToCursor, blocksToSqlite;
    for (int round = 0; round < aRounds; ++round)
    {
        Scan results[4];
        for (int turn = 0; turn < 4; ++turn)
        {
            const int side = (turn + round) % 4;
            if (aOnly >= 0 && side != aOnly)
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
        for (int side = 0; side < 4; ++side)
            rates[side].push_back(results[side].Rate);
        // Time ratios: the other's rate over the dataset's.
        toCursor.push_back(results[1].Rate / results[0].Rate);
        toSqlite.push_back(results[2].Rate / results[0].Rate);
        blocksToCursor.push_back(results[1].Rate / results[3].Rate);
        blocksToSqlite.push_back(results[2].Rate / results[3].Rate);
    }
    using bench::Spread;
    using bench::SpreadText;
    std::printf("records per second, min / median / max over %d rounds\n", aRounds);
    std::printf("  table dataset  %s\n", SpreadText(Spread(rates[0])).c_str());
    std::printf("  server cursor  %s\n", SpreadText(Spread(rates[1])).c_str());
    std::printf("  SQLite step    %s\n", SpreadText(Spread(rates[2])).c_str());
    std::printf("  dataset blocks %s\n", SpreadText(Spread(rates[3])).c_str());
    auto line = [](const char* aWhat, const std::vector<double>& aRatios, double aTarget)
    {
        const bench::TSpread q = Spread(aRatios);
        char verdict[48] = "(beside: the Next target counts instructions)";
        if (aTarget > 0)
            std::snprintf(verdict, sizeof verdict, "target at most %.2f %s", aTarget,
                          q.Median <= aTarget ? "met" : "missed");
        std::printf("  %-40s %s  %s\n", aWhat, SpreadText(q, "%.2f").c_str(), verdict);
    };
    line("dataset time / cursor time", toCursor, 0);
    line("dataset time / SQLite time", toSqlite, 1.3);
    line("in blocks: dataset time / cursor time", blocksToCursor, 0);
    line("in blocks: dataset time / SQLite time", blocksToSqlite, 1.3);

    sqlite3_close(lite);
    qmFree(engine);
    for (const FileInfo& entry : DefaultFileSystem().ListDirectory(folder))
        if (!entry.IsDirectory) DefaultFileSystem().DeleteFile(folder + entry.Name);
    ::rmdir(folder8.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> sizes = {10000, 100000};
    int rounds = 20;
    int only = -1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a.rfind("--records=", 0) == 0) sizes = {uint32_t(std::atol(a.c_str() + 10))};
        if (a == "--large") sizes.push_back(1000000);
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
    qmStartEngineUnits();
    for (uint32_t size : sizes)
        RunSize(size, rounds, only);
    qmStopEngineUnits();
    return 0;
}
