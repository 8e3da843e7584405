// GROUP BY with COUNT(*) and SELECT DISTINCT read from index keys, beside SQLite's covering-index scan in
// the same run. Two seeded tables of 1,000,000 rows, each with an indexed integer column and an indexed
// text column (Japanese texts under locale 1041; SQLite's column carries a collation that compares with
// our collator under that locale): one with 1,000 distinct values per column, one with 100,000. Each
// statement prepared, every row fetched and decoded; row counts and checksums equal before timing;
// rounds interleave the contenders with the order rotated; min / median / max per contender and of the
// per-round ratio. Target (1,000 distinct values): at most SQLite's median plus our floor for the result
// rows (fixed cost + rows x cost per row, measured in the same run as the SELECT floor benchmark
// measures them). 100,000 distinct values: reported. SQLite: WAL, synchronous=FULL, cache_size equal to
// our buffer budget, its reads inside one read transaction.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlKeyIterationBench
//   build/rel/bench/bench_SqlKeyIterationBench [rounds] [part of the statements to time, e.g. "DISTINCT n"]

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

// Both builders loop over this same count, with i running from 0 to 999,999, so the two engines
// hold identical rows and their results can be compared.
constexpr int32_t cRows = 1000000;
// This sizes table t3 and is also the row count handed to MeasureRowFloor, so the two uses must
// stay the same number.
constexpr int32_t cFloorRows = 10000;
// The text column, the SQLite collation and the database proxy all take their locale from here. If
// one of them differed, the two sides could group or order the texts by different rules.
constexpr uint32_t cLocale = 1041;

// The text of value v: Japanese, with a number so that the values are distinct.
std::u16string TextOf(int32_t v)
{
    // The value picks the stem and is also appended in full: 8 gives stem 2 and "カテゴリ8", 5 gives
    // "Key5". The number keeps two values apart even when their stems are the same word in
    // full-width and half-width kana.
    static const char16_t* const stems[] = {u"問題", u"解答", u"カテゴリ", u"ｶﾃｺﾞﾘ", u"きーわーど", u"Key"};
    return stems[v % 6] + Utf8ToUtf16(std::to_string(v));
}

// Seeded values: a permutation-like spread of i over aDistinct values.
int32_t ValueOf(int32_t i, int32_t aDistinct)
{
    // The multiplier shares no factor with 1,000 or 100,000, so aDistinct consecutive values of i
    // hit each result once: with 1,000, i = 1 gives 761 and i = 2 gives 522. The product needs 64
    // bits, since it passes 32 bits from i = 2 on.
    return int32_t((uint64_t(i) * 2654435761u) % uint64_t(aDistinct));
}

// Works on UTF-16 code units, not bytes, so both fetchers must pass UTF-16 text and a length in
// units. Unsigned arithmetic makes the wrap-around well defined.
uint32_t TextHash(const char16_t* aText, size_t aLength)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < aLength; ++i)
        h = (h ^ aText[i]) * 16777619u;
    return h;
}

// A checksum that does not depend on row order, because both members are plain sums; the two
// engines may return their groups in different orders. The numbers added are integers whose totals
// stay far below 2^53, so the double is exact and comparing with == is sound.
struct TSum
{
    double Numbers = 0;
    uint64_t Texts = 0;
    bool operator==(const TSum& o) const { return Numbers == o.Numbers && Texts == o.Texts; }
};

// Runs an already prepared statement once and reads its whole result through a table proxy. Exec
// is inside, so a timed call covers execution, fetching and decoding but not Prepare. aSum is
// added to, never cleared, so a caller that compares sums must start with a fresh one.
int64_t OurFetch(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, TSum& aSum)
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
            // A NULL still counts as a row but adds nothing to the sums, the same rule as in
            // SqliteFetch.
            if (value.IsNull()) continue;
            if (result->FieldC(i)->GetType() == qmtWideString)
            {
                const std::u16string text = value.AsString();
                aSum.Texts += TextHash(text.data(), text.size());
            }
            else
                aSum.Numbers += value.AsDouble();
        }
    }
    qmFree(result);
    return rows;
}

// The counterpart of OurFetch: it must count rows, skip NULLs and hash texts in the same way, or
// the comparison before timing fails.
int64_t SqliteFetch(sqlite3_stmt* aStatement, TSum& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
        {
            // The type is read before the value, because SQLite leaves it undefined once a column
            // has been converted.
            const int type = sqlite3_column_type(aStatement, i);
            if (type == SQLITE_TEXT)
            {
                // The text is fetched before its byte count, so that the count refers to the
                // UTF-16 form. The pointer holds only until the next step or reset, hence the
                // hashing on the spot.
                const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(aStatement, i));
                aSum.Texts += TextHash(text, size_t(sqlite3_column_bytes16(aStatement, i)) / 2);
            }
            else if (type != SQLITE_NULL)
                aSum.Numbers += sqlite3_column_double(aStatement, i);
        }
    }
    // Rewinds the prepared statement so that the next round can step it again from the first row.
    sqlite3_reset(aStatement);
    return rows;
}

// SQLite passes lengths in bytes and texts without a terminator, so each length is halved to get
// code units: 12 bytes are 6 units. The casts need two-byte alignment, which registering with
// SQLITE_UTF16_ALIGNED guarantees.
int CollateUtf16(void*, int aLen1, const void* aText1, int aLen2, const void* aText2)
{
    return CompareText(cLocale, 0,
                       std::u16string_view(static_cast<const char16_t*>(aText1), size_t(aLen1) / 2),
                       std::u16string_view(static_cast<const char16_t*>(aText2), size_t(aLen2) / 2));
}

// Our table: id (unique key), n (Int32, indexed), s (wide text under the locale, indexed); every tenth
// row's n and s NULL.
void BuildOurs(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, const std::u16string& aName,
               int32_t aDistinct)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
    fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"n", u"", qmtInt32, 0, 0, false);
    fields->AddField(u"s", u"", qmtWideString, 24, 0, false)->AddLocaleDescriptor()->SetLocale(cLocale);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    // aField is the position in the order of the AddField calls: 0 is id, 1 is n, 2 is s.
    // Reordering the fields means changing these numbers and the FieldC positions in the insert
    // loop.
    auto index = [&](const char16_t* aIndex, int32_t aField, TqmIndexDups aDups)
    {
        TqmIndexDescriptor* key =
            indices->AddIndex(aIndex, 0, aDups, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(aField);
        return key;
    };
    indices->SetDefaultIndex(index(u"ById", 0, idNone)->Number());
    // n and s repeat across many rows, so their indexes are created with idAll, unlike the one on
    // id.
    index(u"ByN", 1, idAll);
    index(u"ByS", 2, idAll);
    Check(aDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
    // A single transaction spans all the inserts, so there is one commit for the million rows.
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (int32_t i = 0; i < cRows; ++i)
    {
        table->Insert();
        table->FieldC(0)->SetValue(Variant(int32_t(i + 1)), false, false);
        // Rows with i = 9, 19, 29 and so on leave n and s unset, 100,000 rows in all. BuildTheirs
        // must use the same condition.
        if (i % 10 != 9)
        {
            const int32_t v = ValueOf(i, aDistinct);
            table->FieldC(1)->SetValue(Variant(v), false, false);
            table->FieldC(2)->SetValue(Variant(TextOf(v)), false, false);
        }
        table->Post(false);
    }
    aProxy->Commit();
    qmFree(table);
}

// Needs the QMTEXT collation registered on this connection beforehand, since the column s and the
// index on it both sort by it.
void BuildTheirs(sqlite3* aLite, const std::string& aName, int32_t aDistinct)
{
    bench::SqliteExec(aLite,
                      "CREATE TABLE " + aName + "(id INTEGER PRIMARY KEY, n INTEGER, s TEXT COLLATE QMTEXT)");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aLite, ("INSERT INTO " + aName + " VALUES(?,?,?)").c_str(), -1, &insert,
                           nullptr) != SQLITE_OK)
        std::abort();
    bench::SqliteExec(aLite, "BEGIN");
    for (int32_t i = 0; i < cRows; ++i)
    {
        sqlite3_bind_int64(insert, 1, i + 1);
        if (i % 10 != 9)
        {
            const int32_t v = ValueOf(i, aDistinct);
            const std::u16string text = TextOf(v);
            sqlite3_bind_int64(insert, 2, v);
            // The length is in bytes, two per code unit. SQLITE_TRANSIENT makes SQLite take its
            // own copy, which is needed because the string is destroyed at the end of this block,
            // before sqlite3_step reads the binding.
            sqlite3_bind_text16(insert, 3, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
        }
        else
        {
            // Bindings survive sqlite3_reset, so the NULLs must be bound explicitly; otherwise row
            // i = 9 would repeat the n and s of row i = 8.
            sqlite3_bind_null(insert, 2);
            sqlite3_bind_null(insert, 3);
        }
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    bench::SqliteExec(aLite, "COMMIT");
    sqlite3_finalize(insert);
    // The indexes are created after the load, so each is built in one pass over the finished
    // table. Each holds the only column its queries read, which lets SQLite answer from the index
    // alone.
    bench::SqliteExec(aLite, "CREATE INDEX " + aName + "ByN ON " + aName + "(n)");
    bench::SqliteExec(aLite, "CREATE INDEX " + aName + "ByS ON " + aName + "(s)");
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 through atoi and is then raised to 1. The statement
    // filter is the second argument, so using it requires giving the rounds as well.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::string base = bench::ScratchFolder("qmkeyiterbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    TqmAbstractDatabase* database = nullptr;
    Check(
        session->DatabaseOpen(database, u"Path", Utf8ToUtf16(base + "/"), nullptr, omReadWrite, smShared, 0),
        "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, cLocale, dmDisabled);
    bench::BuildIntegerTable(server, proxy, u"t0", 0);
    bench::BuildIntegerTable(server, proxy, u"t3", cFloorRows);
    BuildOurs(server, proxy, u"k1000", 1000);
    BuildOurs(server, proxy, u"k100000", 100000);

    sqlite3* lite = bench::OpenSqliteDurable(base + "/lite.db");
    // Must come before BuildTheirs, whose table definition names the collation.
    if (sqlite3_create_collation_v2(lite, "QMTEXT", SQLITE_UTF16_ALIGNED, nullptr, CollateUtf16, nullptr) !=
        SQLITE_OK)
        std::abort();
    // The table names match ours, so one SQL text can be prepared unchanged on both engines.
    BuildTheirs(lite, "k1000", 1000);
    BuildTheirs(lite, "k100000", 100000);

    // Our floor, as the SELECT floor benchmark measures it.
    TSum floorSum;
    // The floor is measured through OurFetch, the same fetch path as the timed statements, so its
    // cost per row includes the same proxy and decoding work.
    const bench::TRowFloor ourFloor = bench::MeasureRowFloor(database, rounds, cFloorRows,
                                                             [&](TqmAbstractStatement* aStatement)
                                                             { OurFetch(aStatement, proxy, floorSum); });
    const bench::TSpread& f = ourFloor.Fixed;
    const bench::TSpread& r = ourFloor.PerRow;
    std::printf(
        "%d rounds, microseconds (min / median / max); SQLite WAL, synchronous=FULL, cache_size = our "
        "buffer budget (%d MB), collation QMTEXT (locale %u)\n",
        rounds, bench::cBufferBudgetMB, cLocale);
    std::printf("our floor for n rows: %.2f + n x %.3f microseconds\n", f.Median, r.Median);

    // Keeps one transaction open across all SQLite reads, so no timed run pays for starting and
    // ending its own.
    bench::SqliteExec(lite, "BEGIN");
    for (const char* table : {"k1000", "k100000"})
        for (const char* form : {"SELECT n, count(*) FROM %s GROUP BY n", "SELECT DISTINCT n FROM %s",
                                 "SELECT s, count(*) FROM %s GROUP BY s", "SELECT DISTINCT s FROM %s"})
        {
            char text[160];
            std::snprintf(text, sizeof text, form, table);
            // A case-sensitive substring test on the finished SQL: "DISTINCT n" selects two
            // statements, one per table.
            if (std::string(text).find(only) == std::string::npos) continue;
            const bool targeted = std::string(table) == "k1000";
            TqmAbstractStatement* ours = nullptr;
            Check(database->StatementAlloc(ours, 0), "StatementAlloc");
            Check(ours->Prepare(stQuery, Utf8ToUtf16(text), nullptr), "Prepare");
            sqlite3_stmt* theirs = nullptr;
            if (sqlite3_prepare_v2(lite, text, -1, &theirs, nullptr) != SQLITE_OK)
            {
                std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(lite));
                return 1;
            }
            TSum ourSum, liteSum;
            // These untimed runs also execute both statements once before the first timed round.
            const int64_t ourRows = OurFetch(ours, proxy, ourSum);
            const int64_t liteRows = SqliteFetch(theirs, liteSum);
            if (ourRows != liteRows || !(ourSum == liteSum))
            {
                std::fprintf(stderr, "%s: results differ: %lld/%lld rows, sums %.0f/%.0f, %llu/%llu\n", text,
                             (long long)ourRows, (long long)liteRows, ourSum.Numbers, liteSum.Numbers,
                             (unsigned long long)ourSum.Texts, (unsigned long long)liteSum.Texts);
                return 1;
            }
            // Both contenders add to this sink and its value is never compared; it only gives the
            // fetchers somewhere to put their work.
            TSum sink;
            bench::TInterleavedRounds timing;
            timing.Add("ours", [&](uint64_t) { OurFetch(ours, proxy, sink); });
            timing.Add("sqlite", [&](uint64_t) { SqliteFetch(theirs, sink); });
            timing.Run(rounds, 1);
            const std::vector<double> o = timing.Micros("ours"), l = timing.Micros("sqlite");
            std::vector<double> ratios;
            // Each ratio pairs times with the same index, so the spread shows round-by-round
            // variation, and its median can differ from the ratio of the two medians. A SQLite
            // time of 0 yields 0 instead of a division by zero.
            for (size_t i = 0; i < o.size() && i < l.size(); ++i)
                ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
            const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
            // For example, a SQLite median of 500, a fixed cost of 20 and 0.3 per row over 1,000
            // rows give 500 + 20 + 300 = 820 microseconds.
            const double target = sl.Median + f.Median + double(ourRows) * r.Median;
            std::printf("%s (%lld rows):\n  ours %s   sqlite %s   ratio %s   target %.0f: %s\n", text,
                        (long long)ourRows, bench::SpreadText(so, "%.0f").c_str(),
                        bench::SpreadText(sl, "%.0f").c_str(), bench::SpreadText(sr, "%.2f").c_str(), target,
                        targeted ? (so.Median <= target ? "met" : "missed") : "reported");
            // Finalized on each pass, because sqlite3_close refuses to close a connection that
            // still has prepared statements.
            sqlite3_finalize(theirs);
            Check(ours->Close(), "Close");
        }
    bench::SqliteExec(lite, "COMMIT");

    sqlite3_close(lite);
    ReleaseDatabaseProxy(proxy);
    return 0;
}
