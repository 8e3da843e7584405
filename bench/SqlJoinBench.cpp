// Joins beside SQLite in the same run, on seeded integer tables:
//   1. an unindexed equi-join of 100,000 x 10,000 rows under COUNT and SUM (our hash join; SQLite
//      builds its automatic index), target at most 0.7 x SQLite's time; the row-returning form is
//      reported beside it;
//   2. an inner join of indexed 60,000- and 10,000-row tables that runs as a merge join (the left
//      operand of a LEFT JOIN, a joined table materialised by design) under COUNT and SUM, target at
//      most 1.3 x SQLite's time plus our floor for the joined rows.
// SQLite runs in WAL with synchronous=FULL, page cache equal to our buffer budget, the same indexes,
// its reads in one read transaction. Results are checked equal (rows and a sum of the values) before
// timing; rounds interleave the contenders; min / median / max per round. Our floor (fixed cost and
// cost per row) is measured in the same run as the SELECT floor benchmark measures it. Peak resident
// memory is printed at the end.
//
//   3. TPC-H-like tables at scale factor 0.1 (150,000 orders, about 600,000 line items; primary keys
//      only) and the queries Q1, Q3, Q5, Q6, Q10, Q12 and Q14: geometric mean of the median ratios at
//      most 1.5, those the plan log shows as hash joins at most 1.0 each. Text columns compare BINARY on
//      both sides unless ours carry a locale, in which case SQLite's get a collation that compares
//      with our collator; dates are ISO texts in SQLite. The checksum takes every value: numbers
//      summed, texts and dates (as ISO texts) hashed alike on both sides.
//
// Departures: the merge join is forced by turning the hash join's page pools off (its plan would
// otherwise take the hash join), which the output says.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlJoinBench
//   build/rel/bench/bench_SqlJoinBench [rounds] [TPC-H rounds] [only the cases whose name has this]

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"
#include "BenchTpchData.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/DateTime.h"
#include "platform/Nls.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlMergeJoinMemory.h"
#include "sql/qmsqlPoolManager.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

constexpr int32_t cFloorRows = 10000;

// A table of (k, v): k drawn from [0, aKeys) by a seeded generator, v = i mod 1000; with aIndexed an
// index (duplicates allowed) on k. The same rows go into SQLite's table of the same name.
void BuildJoinTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, sqlite3* aLite,
                    const std::string& aName, int32_t aRows, int32_t aKeys, uint32_t aSeed, bool aIndexed)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    for (const char16_t* name : {u"k", u"v"})
        dict->FieldsDescriptor()->AddField(name, u"", qmtInt32, 0, 0, false);
    if (aIndexed)
    {
        TqmIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
            u"ByK", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    }
    const std::u16string name = Utf8ToUtf16(aName);
    Check(aDatabase->TableBuild(true, name, u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    bench::SqliteExec(aLite, "CREATE TABLE " + aName + "(k INTEGER, v INTEGER)");
    if (aIndexed) bench::SqliteExec(aLite, "CREATE INDEX " + aName + "ByK ON " + aName + "(k)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aLite, ("INSERT INTO " + aName + " VALUES(?,?)").c_str(), -1, &insert, nullptr) !=
        SQLITE_OK)
        std::abort();
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", name, u"", somWriteShared, true, u"");
    std::mt19937 random(aSeed);
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    bench::SqliteExec(aLite, "BEGIN");
    for (int32_t i = 0; i < aRows; ++i)
    {
        const int32_t k = int32_t(random() % uint32_t(aKeys));
        const int32_t v = i % 1000;
        table->Insert();
        table->FieldC(0)->SetValue(Variant(k), false, false);
        table->FieldC(1)->SetValue(Variant(v), false, false);
        table->Post(false);
        sqlite3_bind_int64(insert, 1, k);
        sqlite3_bind_int64(insert, 2, v);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    aProxy->Commit();
    bench::SqliteExec(aLite, "COMMIT");
    sqlite3_finalize(insert);
    qmFree(table);
}

int64_t ReadCursor(TqmAbstractCursor* aCursor, TqmSqlDatabaseProxy* aProxy, double& aSum)
{
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(aCursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        for (int32_t i = 0; i < result->FieldCount(); ++i)
            if (const Variant value = result->FieldC(i)->GetValue(nullptr); !value.IsNull())
                aSum += value.AsDouble();
    }
    qmFree(result);
    return rows;
}

int64_t ExecuteAndFetch(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, double& aSum)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    return ReadCursor(cursor, aProxy, aSum);
}

int64_t SqliteFetch(sqlite3_stmt* aStatement, double& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
            if (sqlite3_column_type(aStatement, i) != SQLITE_NULL)
                aSum += sqlite3_column_double(aStatement, i);
    }
    sqlite3_reset(aStatement);
    return rows;
}

// Page calls whose reservation fails: the hash join gives way.
void* Refuse(size_t)
{
    return nullptr;
}
bool NoCommit(void*, size_t)
{
    return false;
}
void NoRelease(void*, size_t) {}
const TqmSqlPageCalls cNoPages{Refuse, NoCommit, NoRelease};

// Every value of a result into a checksum both sides compute alike: numbers summed, texts (UTF-8) and
// dates (ISO texts, as SQLite stores them) hashed with their column number and the hashes summed, so
// the row order does not count.
struct TChecksum
{
    double Numbers = 0;
    uint64_t Texts = 0;
};

uint64_t TextHash(int aColumn, const char* aText, size_t aLength)
{
    uint64_t h = 1469598103934665603ull ^ uint64_t(aColumn);
    for (size_t i = 0; i < aLength; ++i)
        h = (h ^ uint8_t(aText[i])) * 1099511628211ull;
    return h;
}

bool SameChecksum(const TChecksum& A, const TChecksum& B)
{
    return A.Texts == B.Texts &&
           std::fabs(A.Numbers - B.Numbers) <= 1e-6 * std::max(1.0, std::fabs(B.Numbers));
}

int64_t ReadChecksum(TqmAbstractCursor* aCursor, TqmSqlDatabaseProxy* aProxy, TChecksum& aSum)
{
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(aCursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        for (int32_t i = 0; i < result->FieldCount(); ++i)
        {
            const Variant value = result->FieldC(i)->GetValue(nullptr);
            if (value.IsNull()) continue;
            if (value.VarType() == varOleStr)
            {
                const std::string text = Utf16ToUtf8(value.AsString());
                aSum.Texts += TextHash(int(i), text.data(), text.size());
            }
            else if (value.VarType() == varDate)
            {
                uint16_t year = 0, month = 0, day = 0;
                DecodeDate(value.VDate(), year, month, day);
                char text[16];
                const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
                aSum.Texts += TextHash(int(i), text, size_t(length));
            }
            else
                aSum.Numbers += value.AsDouble();
        }
    }
    qmFree(result);
    return rows;
}

int64_t SqliteChecksum(sqlite3_stmt* aStatement, TChecksum& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
            switch (sqlite3_column_type(aStatement, i))
            {
            case SQLITE_INTEGER:
            case SQLITE_FLOAT:
                aSum.Numbers += sqlite3_column_double(aStatement, i);
                break;
            case SQLITE_TEXT:
            {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(aStatement, i));
                aSum.Texts += TextHash(i, text, size_t(sqlite3_column_bytes(aStatement, i)));
                break;
            }
            default:
                break;
            }
    }
    sqlite3_reset(aStatement);
    return rows;
}

struct TCollation
{
    uint32_t Locale = 0;
    uint32_t Flags = 0;
};

int CollateUtf16(void* aArg, int aLen1, const void* aText1, int aLen2, const void* aText2)
{
    const auto* c = static_cast<const TCollation*>(aArg);
    return CompareText(c->Locale, c->Flags,
                       std::u16string_view(static_cast<const char16_t*>(aText1), size_t(aLen1) / 2),
                       std::u16string_view(static_cast<const char16_t*>(aText2), size_t(aLen2) / 2));
}

// The TPC-H-like tables on both sides; False when our text columns compare under no locale (BINARY on
// both sides), True when SQLite's got the collation aCollation describes.
bool BuildTpch(TqmAbstractDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, sqlite3* aLite,
               const tpch::TData& aData, TCollation& aCollation)
{
    for (const tpch::TTable& table : tpch::Tables())
    {
        TqmAbstractStatement* create = nullptr;
        Check(aDatabase->StatementAlloc(create, 0), "StatementAlloc");
        Check(create->Prepare(stQuery, table.Ours, nullptr), "Prepare");
        TqmAbstractCursor* none = nullptr;
        Check(create->Exec(none, omNone, nullptr), "CREATE TABLE");
        Check(create->Close(), "Close");
    }
    std::vector<TqmSqlTableProxy*> ours;
    for (const tpch::TTable& table : tpch::Tables())
        ours.push_back(
            aProxy->TableByName(nullptr, u"", Utf8ToUtf16(table.Name), u"", somWriteShared, true, u""));
    bool collated = false;
    if (TqmLocaleDescriptor* locale = ours[3]->FieldByName(u"c_name")->GetLocaleDesc())
    {
        aCollation.Locale = locale->Locale();
        aCollation.Flags = locale->Flags();
        collated = true;
        if (sqlite3_create_collation_v2(aLite, "QMTEXT", SQLITE_UTF16_ALIGNED, &aCollation, CollateUtf16,
                                        nullptr) != SQLITE_OK)
            std::abort();
    }
    std::vector<sqlite3_stmt*> inserts;
    for (const tpch::TTable& table : tpch::Tables())
    {
        std::string ddl = table.Theirs;
        for (size_t at; (at = ddl.find("%s")) != std::string::npos;)
            ddl.replace(at, 2, collated ? " COLLATE QMTEXT" : "");
        bench::SqliteExec(aLite, ddl);
        // Column counts of the tables in order.
        static const size_t cColumns[] = {2, 3, 4, 8, 3, 6, 14};
        const size_t columns = cColumns[inserts.size()];
        std::string sql = std::string("INSERT INTO ") + table.Name + " VALUES(";
        for (size_t i = 0; i < columns; ++i)
            sql += i ? ",?" : "?";
        sql += ")";
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(aLite, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s (%s)\n", sqlite3_errmsg(aLite), sql.c_str());
            std::abort();
        }
        inserts.push_back(insert);
    }
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    bench::SqliteExec(aLite, "BEGIN");
    const TDateTime base = EncodeDate(1992, 1, 1);
    tpch::ForEachRow(aData,
                     [&](size_t aTable, const std::vector<tpch::TValue>& aValues)
                     {
                         TqmSqlTableProxy* table = ours[aTable];
                         sqlite3_stmt* insert = inserts[aTable];
                         table->Insert();
                         for (size_t i = 0; i < aValues.size(); ++i)
                         {
                             const tpch::TValue& v = aValues[i];
                             Variant value;
                             const int column = int(i) + 1;
                             switch (v.Kind)
                             {
                             case tpch::TValue::kInt:
                                 value = Variant(int32_t(v.Int));
                                 sqlite3_bind_int64(insert, column, v.Int);
                                 break;
                             case tpch::TValue::kDouble:
                                 value = Variant(v.Double);
                                 sqlite3_bind_double(insert, column, v.Double);
                                 break;
                             case tpch::TValue::kText:
                                 value = Variant(Utf8ToUtf16(*v.Text));
                                 sqlite3_bind_text(insert, column, v.Text->c_str(), -1, SQLITE_TRANSIENT);
                                 break;
                             case tpch::TValue::kDate:
                             {
                                 value = Variant::FromDate(base + double(v.Int));
                                 const std::string text = tpch::DateText(int32_t(v.Int));
                                 sqlite3_bind_text(insert, column, text.c_str(), -1, SQLITE_TRANSIENT);
                                 break;
                             }
                             }
                             table->FieldC(int32_t(i))->SetValue(value, false, false);
                         }
                         Check(table->Post(false), "Post");
                         if (sqlite3_step(insert) != SQLITE_DONE)
                         {
                             std::fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(aLite));
                             std::abort();
                         }
                         sqlite3_reset(insert);
                     });
    aProxy->Commit();
    bench::SqliteExec(aLite, "COMMIT");
    bench::SqliteExec(aLite, "ANALYZE");
    for (sqlite3_stmt* insert : inserts)
        sqlite3_finalize(insert);
    for (TqmSqlTableProxy* table : ours)
        qmFree(table);
    return collated;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string base = bench::ScratchFolder("qmjoinbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/join/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");

    BuildJoinTable(server, proxy, lite, "big", 100000, 20000, 11, false);
    BuildJoinTable(server, proxy, lite, "small", 10000, 20000, 12, false);
    BuildJoinTable(server, proxy, lite, "m60", 60000, 20000, 13, true);
    BuildJoinTable(server, proxy, lite, "m10", 10000, 20000, 14, true);
    BuildJoinTable(server, proxy, lite, "none", 0, 1, 15, false);
    bench::BuildIntegerTable(server, proxy, u"t0", 0);
    bench::BuildIntegerTable(server, proxy, u"t3", cFloorRows);

    // Our floor, as the SELECT floor benchmark measures it.
    double floorSink = 0;
    const bench::TRowFloor ourFloor = bench::MeasureRowFloor(
        database, rounds, cFloorRows,
        [&](TqmAbstractStatement* aStatement) { ExecuteAndFetch(aStatement, proxy, floorSink); });
    const bench::TSpread& f = ourFloor.Fixed;
    const bench::TSpread& r = ourFloor.PerRow;
    std::printf("%d rounds, microseconds (min / median / max); SQLite WAL, synchronous=FULL, cache %d MB\n",
                rounds, bench::cBufferBudgetMB);
    std::printf("our floor for n rows: %.2f + n x %.3f microseconds\n", f.Median, r.Median);

    struct TCase
    {
        std::string Name;
        std::u16string Ours;
        std::string Theirs;
        // 0: target factor x SQLite; else factor x SQLite + floor for the joined rows.
        double Factor;
        bool PlusFloor;
        bool ForceMerge;
        bool Report;
        // The merge join allowed no memory: its inputs go through sorted indirection tables.
        bool Indirect = false;
    };
    const std::vector<TCase> cases = {
        {"hash join, COUNT and SUM, 100,000 x 10,000 unindexed",
         u"SELECT count(*), sum(small.v) FROM big, small WHERE big.k = small.k",
         "SELECT count(*), sum(small.v) FROM big, small WHERE big.k = small.k", 0.7, false, false, false},
        {"hash join, rows, 100,000 x 10,000 unindexed",
         u"SELECT big.v, small.v FROM big, small WHERE big.k = small.k",
         "SELECT big.v, small.v FROM big, small WHERE big.k = small.k", 0, false, false, true},
        {"merge join, COUNT and SUM, 60,000 x 10,000 indexed (a LEFT JOIN's left operand)",
         u"SELECT count(*), sum(m10.v) FROM (m60 JOIN m10 ON m60.k = m10.k) LEFT JOIN none ON none.k = m60.k",
         "SELECT count(*), sum(m10.v) FROM (m60 JOIN m10 ON m60.k = m10.k) LEFT JOIN none ON none.k = m60.k",
         1.3, true, true, false},
        {"merge join through indirection tables, COUNT and SUM, 60,000 x 10,000 indexed",
         u"SELECT count(*), sum(m10.v) FROM (m60 JOIN m10 ON m60.k = m10.k) LEFT JOIN none ON none.k = m60.k",
         "SELECT count(*), sum(m10.v) FROM (m60 JOIN m10 ON m60.k = m10.k) LEFT JOIN none ON none.k = m60.k",
         0, false, true, true, true},
    };
    // A third argument runs only the cases and queries whose name contains it (for profiling).
    const std::string only = argc > 3 ? argv[3] : "";
    auto wanted = [&](const std::string& aName)
    { return only.empty() || aName.find(only) != std::string::npos; };
    bench::SqliteExec(lite, "BEGIN");
    for (const TCase& c : cases)
    {
        if (!wanted(c.Name)) continue;
        if (c.ForceMerge) qmSetSqlPageCalls(&cNoPages);
        if (c.Indirect) qmSetMergeJoinMemoryLimit(0);
        TqmAbstractStatement* ours = nullptr;
        Check(database->StatementAlloc(ours, 0), "StatementAlloc");
        Check(ours->Prepare(stQuery, c.Ours, nullptr), "Prepare");
        sqlite3_stmt* theirs = nullptr;
        if (sqlite3_prepare_v2(lite, c.Theirs.c_str(), -1, &theirs, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(lite));
            return 1;
        }
        double ourSum = 0, liteSum = 0;
        const int64_t ourRows = ExecuteAndFetch(ours, proxy, ourSum);
        const int64_t liteRows = SqliteFetch(theirs, liteSum);
        if (ourRows != liteRows || std::fabs(ourSum - liteSum) > 1e-6 * std::max(1.0, std::fabs(liteSum)))
        {
            std::fprintf(stderr, "%s: results differ: %lld/%lld rows, sums %.6f/%.6f\n", c.Name.c_str(),
                         (long long)ourRows, (long long)liteRows, ourSum, liteSum);
            return 1;
        }
        double sink = 0;
        bench::TInterleavedRounds timing;
        timing.Add("ours", [&](uint64_t) { ExecuteAndFetch(ours, proxy, sink); });
        timing.Add("sqlite", [&](uint64_t) { SqliteFetch(theirs, sink); });
        timing.Run(rounds, 1);
        qmSetSqlPageCalls(nullptr);
        qmSetMergeJoinMemoryLimit(-1);
        const std::vector<double> o = timing.Micros("ours"), l = timing.Micros("sqlite");
        std::vector<double> ratios;
        for (size_t i = 0; i < o.size() && i < l.size(); ++i)
            ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
        const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
        std::printf("%s (%lld rows%s):\n  ours %s   sqlite %s   ratio %s", c.Name.c_str(), (long long)ourRows,
                    c.ForceMerge ? ", hash pools off to force the merge join" : "",
                    bench::SpreadText(so, "%.0f").c_str(), bench::SpreadText(sl, "%.0f").c_str(),
                    bench::SpreadText(sr, "%.2f").c_str());
        if (c.Report)
            std::printf("   (reported)\n");
        else
        {
            // The merge join's joined rows are written into its result table: our floor for them.
            double joined = 0;
            if (c.PlusFloor)
            {
                double s = 0;
                TqmAbstractStatement* count = nullptr;
                Check(database->StatementAlloc(count, 0), "StatementAlloc");
                Check(count->Prepare(stQuery, u"SELECT count(*) FROM m60, m10 WHERE m60.k = m10.k", nullptr),
                      "Prepare");
                ExecuteAndFetch(count, proxy, s);
                joined = s;
                Check(count->Close(), "Close");
            }
            const double target = c.Factor * sl.Median + (c.PlusFloor ? f.Median + joined * r.Median : 0);
            std::printf("   target %.0f: %s\n", target, so.Median <= target ? "met" : "missed");
        }
        sqlite3_finalize(theirs);
        Check(ours->Close(), "Close");
    }
    bench::SqliteExec(lite, "COMMIT");

    // TPC-H-like queries at scale factor 0.1.
    bool anyQuery = false;
    for (const tpch::TQuery& query : tpch::Queries())
        anyQuery = anyQuery || wanted(query.Name);
    const int tpchRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : rounds;
    const tpch::TData tpchData = tpch::Generate(anyQuery ? 150000 : 0, 2026);
    TCollation collation;
    const bool collated = BuildTpch(database, proxy, lite, tpchData, collation);
    std::printf("TPC-H-like, scale factor 0.1 (%zu orders, %zu line items), %d rounds, text %s:\n",
                tpchData.Orders.size(), tpchData.Lineitems.size(), tpchRounds,
                collated ? "under our collation on both sides" : "BINARY on both sides");
    bench::SqliteExec(lite, "BEGIN");
    double logSum = 0;
    int logCount = 0;
    bool hashMet = true;
    for (const tpch::TQuery& query : tpch::Queries())
    {
        if (!wanted(query.Name)) continue;
        TqmAbstractStatement* ours = nullptr;
        Check(database->StatementAlloc(ours, 0), "StatementAlloc");
        Check(ours->Prepare(stQuery, query.Ours, nullptr), "Prepare");
        sqlite3_stmt* theirs = nullptr;
        if (sqlite3_prepare_v2(lite, query.Theirs, -1, &theirs, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(lite));
            return 1;
        }
        // The plan log tells whether the join ran as a hash join.
        bool hash = false;
        {
            TqmAbstractStatement* logged = nullptr;
            Check(database->StatementAlloc(logged, 0), "StatementAlloc");
            Check(logged->Prepare(stQuery, u"#L+\r\n" + std::u16string(query.Ours), nullptr), "Prepare");
            TqmMemoryStream reply;
            TqmAbstractCursor* cursor = nullptr;
            Check(logged->Exec(cursor, omReadOnly, &reply), "Exec");
            const std::string text(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
            hash = text.find("Hash join. Driving (outer) table:") != std::string::npos;
            // QM_JOIN_PLAN set: the plan log goes to standard error (for profiling).
            if (std::getenv("QM_JOIN_PLAN")) std::fwrite(text.data(), 1, text.size(), stderr);
            TChecksum s;
            ReadChecksum(cursor, proxy, s);
            Check(logged->Close(), "Close");
        }
        auto ourRun = [&](TChecksum& aSum)
        {
            TqmAbstractCursor* cursor = nullptr;
            Check(ours->Exec(cursor, omReadOnly, nullptr), "Exec");
            return ReadChecksum(cursor, proxy, aSum);
        };
        TChecksum ourSum, liteSum;
        const int64_t ourRows = ourRun(ourSum);
        const int64_t liteRows = SqliteChecksum(theirs, liteSum);
        if (ourRows != liteRows || !SameChecksum(ourSum, liteSum))
        {
            std::fprintf(stderr,
                         "%s: results differ: %lld/%lld rows, sums %.6f/%.6f, texts %016llx/%016llx\n",
                         query.Name, (long long)ourRows, (long long)liteRows, ourSum.Numbers, liteSum.Numbers,
                         (unsigned long long)ourSum.Texts, (unsigned long long)liteSum.Texts);
            return 1;
        }
        TChecksum sink;
        bench::TInterleavedRounds timing;
        timing.Add("ours", [&](uint64_t) { ourRun(sink); });
        timing.Add("sqlite", [&](uint64_t) { SqliteChecksum(theirs, sink); });
        timing.Run(tpchRounds, 1);
        const std::vector<double> o = timing.Micros("ours"), l = timing.Micros("sqlite");
        std::vector<double> ratios;
        for (size_t i = 0; i < o.size() && i < l.size(); ++i)
            ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
        const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
        std::printf("  %-4s %s(%lld rows) ours %s   sqlite %s   ratio %s", query.Name,
                    hash ? "hash join " : "", (long long)ourRows, bench::SpreadText(so, "%.0f").c_str(),
                    bench::SpreadText(sl, "%.0f").c_str(), bench::SpreadText(sr, "%.2f").c_str());
        if (hash)
        {
            std::printf("   target 1.00: %s", sr.Median <= 1.0 ? "met" : "missed");
            hashMet = hashMet && sr.Median <= 1.0;
        }
        std::printf("\n");
        logSum += std::log(sr.Median);
        ++logCount;
        sqlite3_finalize(theirs);
        Check(ours->Close(), "Close");
    }
    bench::SqliteExec(lite, "COMMIT");
    const double geomean = std::exp(logSum / std::max(1, logCount));
    if (logCount > 0)
        std::printf(
            "  geometric mean of the median ratios %.2f, target 1.50: %s; hash joins at most 1.00: %s\n",
            geomean, geomean <= 1.5 ? "met" : "missed", hashMet ? "met" : "missed");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory: %ld MB (both contenders, one process)\n", usage.ru_maxrss / 1024);

    sqlite3_close(lite);
    ReleaseDatabaseProxy(proxy);
    return 0;
}
