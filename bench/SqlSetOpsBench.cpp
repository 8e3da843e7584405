// UNION, EXCEPT and INTERSECT with their ALL forms beside SQLite in the same run, at 10,000 x 10,000 and
// 100,000 x 100,000 rows. "sa" and "sb" hold (a, b, c): a the unique key (SQLite's INTEGER PRIMARY KEY),
// b each value twice (sa: 0 .. n/2-1, sb: n/4 .. 3n/4-1, so half of the values are shared), c = b*7 mod
// 1000; "su" holds the rows of both, for our own SELECT of the same 2n rows. The set operations read
// (b, c) of both tables; SQLite's ALL forms of EXCEPT and INTERSECT number equal rows with ROW_NUMBER()
// OVER (PARTITION BY b, c), as SQLite has no EXCEPT ALL or INTERSECT ALL. Every row is fetched and every
// value read on both sides, and rows and a checksum are checked equal before timing; rounds interleave
// the contenders; min / median / max per round, medians compared.
//
// Targets: UNION ALL at most 1.2 x our SELECT of su; UNION at most 2 x UNION ALL; EXCEPT, INTERSECT
// and their ALL forms under 1 s at 10,000 and within 20 x their 10,000 time at 100,000.
//
// SQLite runs in WAL with synchronous=FULL and a page cache as large as our buffer budget; its reads
// share one read transaction. The columns are integers, so no collation is involved.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlSetOpsBench
//   build/rel/bench/bench_SqlSetOpsBench [rounds]

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlEngine.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

struct TRow
{
    int32_t B, C;
};

void BuildTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, sqlite3* aLite,
                const std::u16string& aName, const std::vector<TRow>& aRows)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    for (const char16_t* name : {u"a", u"b", u"c"})
        dict->FieldsDescriptor()->AddField(name, u"", qmtInt32, 0, 0, false);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    TqmIndexDescriptor* key = indices->AddIndex(u"ByA", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(0);
    indices->SetDefaultIndex(key->Number());
    Check(aDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (size_t i = 0; i < aRows.size(); ++i)
    {
        table->Insert();
        table->FieldC(0)->SetValue(Variant(int32_t(i + 1)), false, false);
        table->FieldC(1)->SetValue(Variant(aRows[i].B), false, false);
        table->FieldC(2)->SetValue(Variant(aRows[i].C), false, false);
        table->Post(false);
    }
    aProxy->Commit();
    qmFree(table);

    const std::string name = Utf16ToUtf8(aName);
    bench::SqliteExec(aLite, "CREATE TABLE " + name + "(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aLite, ("INSERT INTO " + name + " VALUES(?,?,?)").c_str(), -1, &insert, nullptr) !=
        SQLITE_OK)
        std::abort();
    bench::SqliteExec(aLite, "BEGIN");
    for (size_t i = 0; i < aRows.size(); ++i)
    {
        sqlite3_bind_int64(insert, 1, int64_t(i + 1));
        sqlite3_bind_int64(insert, 2, aRows[i].B);
        sqlite3_bind_int64(insert, 3, aRows[i].C);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    bench::SqliteExec(aLite, "COMMIT");
    sqlite3_finalize(insert);
}

// Every row read and every value decoded; the rows, and a checksum of the values that does not depend
// on the order of the rows.
int64_t OurFetch(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, double& aSum)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        const int64_t b = result->FieldC(0)->GetValue(nullptr).AsInt64();
        const int64_t c = result->FieldC(1)->GetValue(nullptr).AsInt64();
        aSum += double(b * 1009 + c);
    }
    qmFree(result);
    return rows;
}

int64_t LiteFetch(sqlite3_stmt* aStatement, double& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        aSum += double(sqlite3_column_int64(aStatement, 0) * 1009 + sqlite3_column_int64(aStatement, 1));
    }
    sqlite3_reset(aStatement);
    return rows;
}

struct TCase
{
    std::string Name;
    std::u16string Ours;
    std::string Lite;
};

// The median microseconds of ours and SQLite's per case, at one size.
std::map<std::string, std::pair<double, double>> RunSize(TqmAbstractDatabase* aDatabase,
                                                         TqmSqlDatabaseProxy* aProxy, sqlite3* aLite,
                                                         int32_t aRows, int aRounds)
{
    const std::string suffix = std::to_string(aRows);
    const std::u16string s16 = Utf8ToUtf16(suffix);
    const std::u16string A = u"SELECT b, c FROM sa" + s16, B = u"SELECT b, c FROM sb" + s16;
    const std::string a = "SELECT b, c FROM sa" + suffix, b = "SELECT b, c FROM sb" + suffix;
    auto numbered = [](const std::string& aTable)
    { return "SELECT b, c, ROW_NUMBER() OVER (PARTITION BY b, c) FROM " + aTable; };
    const std::vector<TCase> cases = {
        {"SELECT of su (2n rows)", u"SELECT b, c FROM su" + s16, "SELECT b, c FROM su" + suffix},
        {"UNION ALL", A + u" UNION ALL " + B, a + " UNION ALL " + b},
        {"UNION", A + u" UNION " + B, a + " UNION " + b},
        {"EXCEPT", A + u" EXCEPT " + B, a + " EXCEPT " + b},
        {"EXCEPT ALL", A + u" EXCEPT ALL " + B,
         "SELECT b, c FROM (" + numbered("sa" + suffix) + " EXCEPT " + numbered("sb" + suffix) + ")"},
        {"INTERSECT", A + u" INTERSECT " + B, a + " INTERSECT " + b},
        {"INTERSECT ALL", A + u" INTERSECT ALL " + B,
         "SELECT b, c FROM (" + numbered("sa" + suffix) + " INTERSECT " + numbered("sb" + suffix) + ")"},
    };
    std::map<std::string, std::pair<double, double>> medians;
    std::printf("\n%d x %d rows, %d rounds, milliseconds (min / median / max):\n", aRows, aRows, aRounds);
    bench::SqliteExec(aLite, "BEGIN");
    for (const TCase& c : cases)
    {
        TqmAbstractStatement* ours = nullptr;
        Check(aDatabase->StatementAlloc(ours, 0), "StatementAlloc");
        Check(ours->Prepare(stQuery, c.Ours, nullptr), "Prepare");
        sqlite3_stmt* theirs = nullptr;
        if (sqlite3_prepare_v2(aLite, c.Lite.c_str(), -1, &theirs, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(aLite));
            std::exit(1);
        }
        double ourSum = 0, liteSum = 0;
        const int64_t ourRows = OurFetch(ours, aProxy, ourSum);
        const int64_t liteRows = LiteFetch(theirs, liteSum);
        if (ourRows != liteRows || ourSum != liteSum)
        {
            std::fprintf(stderr, "%s: results differ: %lld/%lld rows, sums %.0f/%.0f\n", c.Name.c_str(),
                         (long long)ourRows, (long long)liteRows, ourSum, liteSum);
            std::exit(1);
        }
        double sink = 0;
        bench::TInterleavedRounds timing;
        timing.Add("ours", [&](uint64_t) { OurFetch(ours, aProxy, sink); });
        timing.Add("sqlite", [&](uint64_t) { LiteFetch(theirs, sink); });
        timing.Run(aRounds, 1);
        std::vector<double> o = timing.Micros("ours"), l = timing.Micros("sqlite"), ratios;
        for (size_t i = 0; i < o.size() && i < l.size(); ++i)
            ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
        for (double& v : o)
            v /= 1000;
        for (double& v : l)
            v /= 1000;
        const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
        std::printf("  %-24s %7lld rows  ours %s   sqlite %s   ours/sqlite %s\n", c.Name.c_str(),
                    (long long)ourRows, bench::SpreadText(so, "%.1f").c_str(),
                    bench::SpreadText(sl, "%.1f").c_str(), bench::SpreadText(sr, "%.2f").c_str());
        medians[c.Name] = {so.Median, sl.Median};
        sqlite3_finalize(theirs);
        Check(ours->Close(), "Close");
    }
    bench::SqliteExec(aLite, "COMMIT");
    return medians;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string base = bench::ScratchFolder("qmsetopsbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/db/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");

    std::map<int32_t, std::map<std::string, std::pair<double, double>>> bySize;
    for (int32_t n : {10000, 100000})
    {
        std::vector<TRow> sa, sb, su;
        for (int32_t i = 0; i < n; ++i)
        {
            const int32_t va = i / 2, vb = n / 4 + i / 2;
            sa.push_back({va, va * 7 % 1000});
            sb.push_back({vb, vb * 7 % 1000});
        }
        su = sa;
        su.insert(su.end(), sb.begin(), sb.end());
        const std::u16string s = Utf8ToUtf16(std::to_string(n));
        BuildTable(server, proxy, lite, u"sa" + s, sa);
        BuildTable(server, proxy, lite, u"sb" + s, sb);
        BuildTable(server, proxy, lite, u"su" + s, su);
        // The large size takes a second or more per operation: fewer rounds still give 10 s a side.
        bySize[n] = RunSize(database, proxy, lite, n, n > 10000 ? std::max(3, rounds / 2) : rounds);
    }

    std::printf("\nSQLite WAL, synchronous=FULL, page cache %d MB = our buffer budget; medians:\n",
                bench::cBufferBudgetMB);
    auto verdict = [](bool aMet) { return aMet ? "met" : "missed"; };
    for (int32_t n : {10000, 100000})
    {
        auto& m = bySize[n];
        const double select = m["SELECT of su (2n rows)"].first, unionAll = m["UNION ALL"].first,
                     unionDistinct = m["UNION"].first;
        std::printf(
            "%d: UNION ALL / SELECT of the same rows %.2f (target 1.2: %s); UNION / UNION ALL %.2f (target "
            "2: %s); against SQLite: UNION ALL %.2f, UNION %.2f\n",
            n, unionAll / select, verdict(unionAll <= 1.2 * select), unionDistinct / unionAll,
            verdict(unionDistinct <= 2 * unionAll), unionAll / m["UNION ALL"].second,
            unionDistinct / m["UNION"].second);
    }
    for (const char* name : {"EXCEPT", "EXCEPT ALL", "INTERSECT", "INTERSECT ALL"})
    {
        const double small = bySize[10000][name].first, large = bySize[100000][name].first;
        std::printf(
            "%-14s 10,000: %.1f ms (target < 1000: %s)   100,000: %.1f ms = %.1f x (target <= 20: %s)   "
            "against SQLite %.2f / %.2f\n",
            name, small, verdict(small < 1000), large, large / small, verdict(large <= 20 * small),
            small / bySize[10000][name].second, large / bySize[100000][name].second);
    }

    sqlite3_close(lite);
    ReleaseDatabaseProxy(proxy);
    return 0;
}
