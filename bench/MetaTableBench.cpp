// The meta-tables beside SQLite's schema queries in the same run, on a folder of 1,000 tables of 10
// integer columns and 2 indexes each (the key "c0", INTEGER PRIMARY KEY on SQLite, and an index on
// "c1"), 10 rows each; SQLite in WAL with synchronous=FULL, its reads in one read transaction, its page
// cache as large as our buffer budget. Every statement is prepared once; every row and value is read;
// results are checked equal before timing; rounds interleave the contenders; min / median / max.
//
//   one table's columns: SELECT FIELD_NAME, FIELD_TYPE_SQL FROM #FIELDS WHERE TABLE_NAME = 't500'
//       against SELECT name, type FROM pragma_table_info('t500'); target: at most 2x our own time on a
//       folder of 10 tables (the TABLE_NAME equality narrows the walk to one table)
//   all columns of all tables: SELECT COUNT(*) FROM #FIELDS against sqlite_schema joined with
//       pragma_table_info; target: at most 5x SQLite; warm (rows kept from the previous execution) and
//       cold (a table built before each execution, so every row is computed again)
//   #TABLES (a row per table with its exact record count) beside SQLite's count(*) per table, reported
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_MetaTableBench
//   build/rel/bench/bench_MetaTableBench [rounds] [tables]
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

constexpr int32_t cRowsPerTable = 10;

// A table of 10 integer columns: c0 the unique default key, an index on c1; aRows rows.
void BuildTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, const std::u16string& aName,
                int32_t aRows)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    for (int c = 0; c < 10; ++c)
        dict->FieldsDescriptor()->AddField(u"c" + Utf8ToUtf16(std::to_string(c)), u"", qmtInt32, 0, 0, false);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    TqmIndexDescriptor* key = indices->AddIndex(u"ByC0", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(0);
    indices->SetDefaultIndex(key->Number());
    TqmIndexDescriptor* second =
        indices->AddIndex(u"ByC1", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(second->KeyDescriptor())->Add(1);
    Check(aDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (int32_t i = 0; i < aRows; ++i)
    {
        table->Insert();
        for (int32_t c = 0; c < 10; ++c)
            table->FieldC(c)->SetValue(Variant(int32_t(c == 0 ? i + 1 : i * c)), false, false);
        table->Post(false);
    }
    aProxy->Commit();
    qmFree(table);
}

struct TOurSide
{
    TqmAbstractDatabase* Database = nullptr;
    TqmSqlDatabaseProxy* Proxy = nullptr;
};

TOurSide OpenFolder(TqmAbstractSession* aSession, const std::string& aPath, int32_t aTables)
{
    const std::u16string folder = Utf8ToUtf16(aPath);
    DefaultFileSystem().CreateDirectory(folder);
    TOurSide side;
    Check(aSession->DatabaseOpen(side.Database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    side.Proxy = AcquireDatabaseProxy(side.Database, 1041, dmDisabled);
    for (int32_t t = 0; t < aTables; ++t)
        BuildTable(static_cast<TqmServerDatabase*>(side.Database), side.Proxy,
                   u"t" + Utf8ToUtf16(std::to_string(t)), cRowsPerTable);
    return side;
}

// Executes and reads every value of every row: the row count, and a checksum of the values.
int64_t Fetch(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, int64_t& aSum)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        for (int32_t i = 0; i < result->FieldCount(); ++i)
        {
            const Variant value = result->FieldC(i)->GetValue(nullptr);
            if (value.IsNull()) continue;
            if ((value.VarType() & varTypeMask) == varOleStr)
                aSum += int64_t(value.AsString().size());
            else
                aSum += value.AsInt64();
        }
    }
    qmFree(result);
    return rows;
}

int64_t LiteFetch(sqlite3_stmt* aStatement, int64_t& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
            if (sqlite3_column_type(aStatement, i) == SQLITE_TEXT)
                aSum += sqlite3_column_bytes16(aStatement, i) / 2;
            else
                aSum += sqlite3_column_int64(aStatement, i);
    }
    sqlite3_reset(aStatement);
    return rows;
}

sqlite3_stmt* LitePrepare(sqlite3* aLite, const std::string& aSql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(aLite, aSql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(aLite));
        std::abort();
    }
    return statement;
}

void Report(const char* aLabel, const bench::TInterleavedRounds& aRounds, const std::string& aOurs,
            const std::string& aTheirs)
{
    const bench::TSpread ours = bench::Spread(aRounds.Rates(aOurs));
    const bench::TSpread theirs = bench::Spread(aRounds.Rates(aTheirs));
    const bench::TSpread ratio = bench::Spread(aRounds.Ratios(aTheirs, aOurs));
    std::printf(
        "%s\n  %-10s %s us per query (min / median / max)\n  %-10s %s us\n  time ratio ours/theirs %s\n",
        aLabel, aOurs.c_str(),
        bench::SpreadText({1e6 / ours.Max, 1e6 / ours.Median, 1e6 / ours.Min}, "%.1f").c_str(),
        aTheirs.c_str(),
        bench::SpreadText({1e6 / theirs.Max, 1e6 / theirs.Median, 1e6 / theirs.Min}, "%.1f").c_str(),
        bench::SpreadText(ratio, "%.2f").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const int32_t tables = argc > 2 ? std::max(20, std::atoi(argv[2])) : 1000;
    const std::string base = bench::ScratchFolder("qmmetabench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const TOurSide big = OpenFolder(session, base + "/big/", tables);
    const TOurSide small = OpenFolder(session, base + "/small/", 10);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    bench::SqliteExec(lite, "BEGIN");
    for (int32_t t = 0; t < tables; ++t)
    {
        const std::string name = "t" + std::to_string(t);
        bench::SqliteExec(lite,
                          "CREATE TABLE " + name +
                              "(c0 INTEGER PRIMARY KEY, c1 INTEGER, c2 INTEGER, c3 INTEGER, c4 INTEGER, c5 "
                              "INTEGER, c6 INTEGER, c7 INTEGER, c8 INTEGER, c9 INTEGER)");
        bench::SqliteExec(lite, "CREATE INDEX " + name + "_c1 ON " + name + "(c1)");
        for (int32_t i = 0; i < cRowsPerTable; ++i)
        {
            std::string values = std::to_string(i + 1);
            for (int c = 1; c < 10; ++c)
                values += "," + std::to_string(i * c);
            bench::SqliteExec(lite, "INSERT INTO " + name + " VALUES(" + values + ")");
        }
    }
    bench::SqliteExec(lite, "COMMIT");

    const std::u16string oneTable = u"SELECT FIELD_NAME, FIELD_TYPE_SQL FROM #FIELDS WHERE TABLE_NAME = 't5'";
    TqmAbstractStatement* ourOne = bench::PrepareStatement(big.Database, oneTable);
    TqmAbstractStatement* ourOneSmall = bench::PrepareStatement(small.Database, oneTable);
    TqmAbstractStatement* ourAll = bench::PrepareStatement(big.Database, u"SELECT COUNT(*) FROM #FIELDS");
    TqmAbstractStatement* ourTables =
        bench::PrepareStatement(big.Database, u"SELECT TABLE_NAME, RECORD_COUNT FROM #TABLES");
    sqlite3_stmt* liteOne = LitePrepare(lite, "SELECT name, type FROM pragma_table_info('t5')");
    sqlite3_stmt* liteAll = LitePrepare(
        lite, "SELECT COUNT(*) FROM sqlite_schema s JOIN pragma_table_info(s.name) p WHERE s.type = 'table'");
    std::vector<sqlite3_stmt*> liteCounts;
    for (int32_t t = 0; t < tables; ++t)
        liteCounts.push_back(LitePrepare(lite, "SELECT count(*) FROM t" + std::to_string(t)));
    bench::SqliteExec(lite, "BEGIN");

    // Equal results before anything is timed (SQLite's type names differ from ours: rows and counts).
    int64_t ourSum = 0, liteSum = 0, ourSmallSum = 0;
    const int64_t ourOneRows = Fetch(ourOne, big.Proxy, ourSum);
    const int64_t liteOneRows = LiteFetch(liteOne, liteSum);
    const int64_t ourSmallRows = Fetch(ourOneSmall, small.Proxy, ourSmallSum);
    int64_t ourCount = 0, liteCount = 0;
    Fetch(ourAll, big.Proxy, ourCount);
    LiteFetch(liteAll, liteCount);
    int64_t ourTableSum = 0, liteTableSum = 0;
    const int64_t ourTableRows = Fetch(ourTables, big.Proxy, ourTableSum);
    for (sqlite3_stmt* count : liteCounts)
        LiteFetch(count, liteTableSum);
    if (ourOneRows != 10 || liteOneRows != 10 || ourSmallRows != 10 || ourCount != int64_t(tables) * 10 ||
        liteCount != ourCount || ourTableRows != tables)
    {
        std::fprintf(stderr, "results differ: one %lld/%lld/%lld, all %lld/%lld, tables %lld\n",
                     (long long)ourOneRows, (long long)liteOneRows, (long long)ourSmallRows,
                     (long long)ourCount, (long long)liteCount, (long long)ourTableRows);
        return 1;
    }

    int64_t sink = 0;
    bench::TInterleavedRounds one;
    one.Add("ours", [&](uint64_t) { Fetch(ourOne, big.Proxy, sink); });
    one.Add("ours-10", [&](uint64_t) { Fetch(ourOneSmall, small.Proxy, sink); });
    one.Add("sqlite", [&](uint64_t) { LiteFetch(liteOne, sink); });
    one.Run(rounds, 50);
    std::printf("%d tables of 10 columns and 2 indexes, %d rows each; %d rounds\n", tables, cRowsPerTable,
                rounds);
    Report("one table's columns (#FIELDS WHERE TABLE_NAME = 't5' / pragma_table_info)", one, "ours",
           "sqlite");
    const bench::TSpread own = bench::Spread(one.Ratios("ours-10", "ours"));
    std::printf("  ours on %d tables / ours on 10 tables: %s (target <= 2)\n", tables,
                bench::SpreadText(own, "%.2f").c_str());

    // Warm: the rows computed at the first execution serve while the folder's structure is unchanged.
    // Cold: a table built (untimed) before each execution changes the structure, so every row is
    // computed again.
    bench::TInterleavedRounds all;
    all.Add("ours", [&](uint64_t) { Fetch(ourAll, big.Proxy, sink); });
    all.Add(
        "ours-cold", [&](uint64_t) { Fetch(ourAll, big.Proxy, sink); },
        [&](uint64_t)
        { BuildTable(static_cast<TqmServerDatabase*>(big.Database), big.Proxy, u"scratch", 0); });
    all.Add("sqlite", [&](uint64_t) { LiteFetch(liteAll, sink); });
    all.Run(rounds, 1);
    Report("all columns of all tables, warm (COUNT(*) FROM #FIELDS / sqlite_schema JOIN pragma_table_info)",
           all, "ours", "sqlite");
    Report("all columns of all tables, cold (after a structure change)", all, "ours-cold", "sqlite");
    std::printf("  target: ours/theirs <= 5, cold and warm\n");

    bench::TInterleavedRounds counts;
    counts.Add("ours", [&](uint64_t) { Fetch(ourTables, big.Proxy, sink); });
    counts.Add("sqlite",
               [&](uint64_t)
               {
                   for (sqlite3_stmt* count : liteCounts)
                       LiteFetch(count, sink);
               });
    counts.Run(rounds, 1);
    Report("#TABLES with exact record counts / count(*) per table", counts, "ours", "sqlite");
    std::printf("(checksum %lld)\n", (long long)sink);

    bench::SqliteExec(lite, "COMMIT");
    for (sqlite3_stmt* count : liteCounts)
        sqlite3_finalize(count);
    sqlite3_finalize(liteOne);
    sqlite3_finalize(liteAll);
    sqlite3_close(lite);
    for (TqmAbstractStatement* statement : {ourOne, ourOneSmall, ourAll, ourTables})
        statement->Close();
    TqmSqlDatabaseProxy* proxies[] = {big.Proxy, small.Proxy};
    for (TqmSqlDatabaseProxy*& proxy : proxies)
        ReleaseDatabaseProxy(proxy);
    qmFreeAndNil(engine);
    qmFree(sql);
    std::string cleanup = "rm -rf '" + base + "'";
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());
    return 0;
}
