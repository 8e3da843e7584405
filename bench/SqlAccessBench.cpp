// Access paths against SQLite in the same run: a seeded table of n rows (default 1,000,000) with an
// integer key ("id": a unique index here, INTEGER PRIMARY KEY there), an integer "grp" and a text
// "name" with a secondary index (ours case-insensitive under the field's locale; SQLite's column
// carries a collation that compares with our collator, and its index uses it). Measured, prepared on
// both sides, SQLite's reads in one read transaction, WAL with synchronous=FULL, SQLite's page cache
// equal to our buffer budget:
//   - a point query by key, executed 10,000 times per round with a new parameter each time
//     (target: SQLite's time plus our fixed cost, the empty-result execution measured in the same run);
//   - under COUNT(*) and SUM(grp) (target 1.3x SQLite each), and in its row-returning form (reported):
//     a range of 1,000 rows by the text index (names beginning with "n001"; ours as LIKE 'n001%',
//     SQLite's as name >= 'n001' AND name < 'n002' so that its index serves the collated column),
//     an IN list of 100 keys, and a join of a 10,000-row table into the indexed table by key.
// Every form's row count and checksum are compared before timing. Rounds interleave the contenders
// (order rotated), min / median / max per round.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlAccessBench
//   build/rel/bench/bench_SqlAccessBench [rounds] [rows] [focus]
// With a focus (point, empty, or a form's name such as "IN COUNT") only our side of that workload
// runs, rounds times, for a profiler (callgrind --toggle-collect='*RunFocus*'); its time per round is
// printed (min / median / max), so that two builds can be compared run for run.
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"
#include "BenchSqlTable.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/FileSystem.h"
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

// Lets SQLite order text as our name index does. main fills it once from the field's locale, and
// SQLite passes its address back to CollateUtf16 on each comparison. The values must not change
// once SQLite's ByName index exists, because the order of its entries rests on them.
struct TCollation
{
    uint32_t Locale = 0;
    uint32_t Flags = 0;
};

// The result of CompareText goes to SQLite as it is, so its sign decides the order: negative, zero
// or positive for less, equal or greater.
int CollateUtf16(void* aArg, int aLen1, const void* aText1, int aLen2, const void* aText2)
{
    const auto* c = static_cast<const TCollation*>(aArg);
    // SQLite gives lengths in bytes and does not promise a terminator, so each text is viewed by
    // length: "n001" arrives as 8 bytes and becomes 4 code units.
    return CompareText(c->Locale, c->Flags,
                       std::u16string_view(static_cast<const char16_t*>(aText1), size_t(aLen1) / 2),
                       std::u16string_view(static_cast<const char16_t*>(aText2), size_t(aLen2) / 2));
}

// Zero padding makes text order follow number order for values below 1,000,000: 7 gives "n000007"
// and 1234 gives "n001234". The first three digits are the thousands, so a prefix such as "n001"
// selects one block of 1,000 values.
std::string NameOf(int64_t aValue)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "n%06lld", (long long)aValue);
    return buffer;
}

// Builds our copy of the big table from the same aGrp and aNames that main later inserts into
// SQLite. Both vectors need at least aRows elements, since they are indexed by row number.
void BuildBigTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, const std::u16string& aName,
                   int32_t aRows, std::vector<int32_t>& aGrp, std::vector<std::string>& aNames)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"grp", u"", qmtInt32, 0, 0, false);
    dict->FieldsDescriptor()->AddField(u"name", u"", qmtWideString, 16, 0, false);
    TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
    TqmIndexDescriptor* key = indices->AddIndex(u"ById", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass());
    // Key parts name their field by its position in the order of the AddField calls: 0 is id here,
    // and 2 is name in the index below. Reordering the fields means changing these numbers and the
    // FieldC calls as well.
    static_cast<TqmCompKeyDescriptor*>(key->KeyDescriptor())->Add(0);
    indices->SetDefaultIndex(key->Number());
    TqmIndexDescriptor* byName =
        indices->AddIndex(u"ByName", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    static_cast<TqmTextKeyFieldDescriptor*>(static_cast<TqmCompKeyDescriptor*>(byName->KeyDescriptor())
                                                ->Add(2, TqmTextKeyFieldDescriptor::StaticClass()))
        ->SetIgnoreCase(true);
    Check(aDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), "TableBuild");
    // The dictionary stays ours after TableBuild, so it is freed here and not used again.
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u"");
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (int32_t i = 0; i < aRows; ++i)
    {
        table->Insert();
        // Ids run from 1 to aRows without gaps, and SQLite's rows are numbered the same way. A
        // parameter drawn from that range therefore finds exactly one row on both sides.
        table->FieldC(0)->SetValue(Variant(int32_t(i + 1)), false, false);
        table->FieldC(1)->SetValue(Variant(aGrp[size_t(i)]), false, false);
        table->FieldC(2)->SetValue(Variant(Utf8ToUtf16(aNames[size_t(i)])), false, false);
        table->Post(false);
        // Commits after each 50,000 rows to keep transactions bounded: the first time at i =
        // 49999, the 50,000th row. A new transaction starts at once, so one is open whenever
        // Insert runs. With 1,000,000 rows the last batch commits inside the loop, and the Commit
        // after the loop closes an empty transaction.
        if (i % 50000 == 49999)
        {
            aProxy->Commit();
            Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
        }
    }
    aProxy->Commit();
    qmFree(table);
}

// Builds the driving table of the join, without an index. Duplicate keys are kept as separate
// rows, and each of them joins to its own copy of the matching big row.
void BuildKeyTable(TqmServerDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy,
                   const std::vector<int32_t>& aKeys)
{
    TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
    dict->FieldsDescriptor()->AddField(u"k", u"", qmtInt32, 0, 0, false);
    Check(aDatabase->TableBuild(true, u"keys", u"", dict, tsPersistent, false), "TableBuild");
    qmFree(dict);
    TqmSqlTableProxy* table = aProxy->TableByName(nullptr, u"", u"keys", u"", somWriteShared, true, u"");
    Check(aProxy->StartTransaction(false, true, false), "StartTransaction");
    for (int32_t k : aKeys)
    {
        table->Insert();
        table->FieldC(0)->SetValue(Variant(k), false, false);
        table->Post(false);
    }
    aProxy->Commit();
    qmFree(table);
}

// A run reduced to two numbers that both engines can produce alike, so that results are compared
// without storing rows. Sum adds integers by value and texts by their length in UTF-16 code units:
// id 5, grp 300 and "n000123" add 5 + 300 + 7 = 312.
struct TOutcome
{
    int64_t Rows = 0;
    int64_t Sum = 0;
    bool operator==(const TOutcome&) const = default;
};

// Runs a prepared statement and reads its whole result, so the measured time covers fetching and
// decoding the values, not just Exec. Parameters, where the statement has them, must be set
// beforehand. The cursor is read through a table proxy that lives for this call.
TOutcome Execute(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    TOutcome outcome;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++outcome.Rows;
        for (int32_t i = 0; i < result->FieldCount(); ++i)
        {
            const Variant value = result->FieldC(i)->GetValue(nullptr);
            // A NULL adds nothing. The SQLite side agrees, because sqlite3_column_int64 yields 0
            // for NULL.
            if (value.IsNull()) continue;
            if (value.VarType() == varOleStr)
                outcome.Sum += int64_t(value.AsString().size());
            else
                outcome.Sum += value.AsInt64();
        }
    }
    qmFree(result);
    return outcome;
}

// The counterpart of Execute. Its arithmetic has to stay in step with that function, or the
// equality check in main fails although the rows agree.
TOutcome LiteExecute(sqlite3_stmt* aStatement)
{
    TOutcome outcome;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++outcome.Rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
            if (sqlite3_column_type(aStatement, i) == SQLITE_TEXT)
                outcome.Sum += sqlite3_column_bytes16(aStatement, i) / 2;
            else
                outcome.Sum += sqlite3_column_int64(aStatement, i);
    }
    // A statement that has been stepped must be reset before new values can be bound. The reset
    // also ends the statement's own read, and it keeps the bound values.
    sqlite3_reset(aStatement);
    return outcome;
}

// The SQL text doubles as the label given to Check, so a failed Prepare can be traced to its
// statement. main prepares each statement once and runs the same object throughout.
TqmAbstractStatement* Prepare(TqmAbstractDatabase* aDatabase, const std::string& aSql)
{
    TqmAbstractStatement* statement = nullptr;
    Check(aDatabase->StatementAlloc(statement, 0), "StatementAlloc");
    Check(statement->Prepare(stQuery, Utf8ToUtf16(aSql), nullptr), aSql.c_str());
    return statement;
}

sqlite3_stmt* LitePrepare(sqlite3* aLite, const std::string& aSql)
{
    sqlite3_stmt* statement = nullptr;
    // A failure ends the process after printing SQLite's message and the text, so callers use the
    // returned statement without testing it.
    if (sqlite3_prepare_v2(aLite, aSql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    {
        std::fprintf(stderr, "sqlite prepare: %s (%s)\n", sqlite3_errmsg(aLite), aSql.c_str());
        std::exit(1);
    }
    return statement;
}

// The caller's parameter list, built once and only its value replaced before each run, as a loop
// running one prepared statement with new values keeps it (SQLite's bind builds nothing either).
class TIdParam
{
  public:
    TIdParam() : fParams(1)
    {
        fParams[0].piParamType = qmptInput;
        fParams[0].piDataType = qmtInt32;
        // Four bytes hold one int32_t. The buffer gets its size here once, and Set only overwrites
        // it, so a timed run allocates nothing for the value in this class.
        fParams[0].piData.resize(4);
    }

    // Call it before each Execute of the point query; without it the statement would run again
    // with the earlier id.
    void Set(TqmAbstractStatement* aStatement, int32_t aId)
    {
        std::memcpy(fParams[0].piData.data(), &aId, 4);
        Check(aStatement->SetParams(fParams, nullptr), "SetParams");
    }

  private:
    TqmSqlParamList fParams;
};

// Turns executions per second into microseconds per execution: 250,000 per second gives 4. A rate
// of zero gives 0 instead of a division by zero.
double Micros(double aRate)
{
    return aRate > 0 ? 1e6 / aRate : 0;
}

// Rates are inverted round by round, before the spread is taken. Inverting a finished spread would
// swap its ends, since the highest rate is the shortest time.
std::vector<double> Invert(const std::vector<double>& aRates)
{
    std::vector<double> micros;
    for (double rate : aRates)
        micros.push_back(Micros(rate));
    return micros;
}

struct TForm
{
    // Also works as a key: the focus argument must equal it exactly, and main picks fewer
    // executions per round for names that start with "join".
    std::string Name;
    std::string Ours;
    std::string Lite;
    // True for the row-returning forms, which are printed without being held to the 1.30 target.
    bool Reported;
};

// Only our side of one workload, rounds aFirst on for aRounds rounds; out of line so that a profiler
// can collect this call alone (callgrind --toggle-collect='*RunFocus*').
[[gnu::noinline]] int64_t RunFocus(const std::string& aFocus, int aFirst, int aRounds, int32_t aRows,
                                   TqmAbstractStatement* aPoint, TqmAbstractStatement* aEmpty,
                                   const std::vector<TForm>& aForms,
                                   const std::vector<TqmAbstractStatement*>& aOurs,
                                   TqmSqlDatabaseProxy* aProxy, TIdParam& aIdParam)
{
    // Collects something from each result, so that the work has a visible use and main can print
    // it.
    int64_t sink = 0;
    for (int i = aFirst; i < aFirst + aRounds; ++i)
        if (aFocus == "point")
        {
            // The round number picks the key: with 1,000,000 rows, round 0 asks for 1, round 1 for
            // 7920, and round 127 for 5714 (1,005,713 modulo the rows, plus 1). The 64-bit product
            // keeps large round numbers from overflowing, and adding 1 moves the remainder into
            // the id range.
            aIdParam.Set(aPoint, int32_t(uint64_t(i) * 7919 % uint64_t(aRows)) + 1);
            sink += Execute(aPoint, aProxy).Sum;
        }
        else if (aFocus == "empty")
            sink += Execute(aEmpty, aProxy).Rows;
        else
            for (size_t f = 0; f < aForms.size(); ++f)
                if (aForms[f].Name == aFocus) sink += Execute(aOurs[f], aProxy).Sum;
    return sink;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, so such an argument ends up as one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    // The floor of 20,000 guarantees that the names n001000 to n001999 exist, so the range forms
    // always have rows to find.
    const int32_t rows = argc > 2 ? std::max(20000, std::atoi(argv[2])) : 1000000;
    const std::string base = bench::ScratchFolder("qmaccessbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/qm/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    // The same object seen as the server class, which the table builders need for TableBuild. The
    // statements are allocated through the base pointer.
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);

    // A fixed seed repeats the same data from run to run with the same library. The shuffle,
    // groups, join keys and IN keys draw from this one generator in turn, so adding or moving a
    // draw changes what follows it.
    std::mt19937 random(20261213);
    std::vector<int32_t> grp(static_cast<size_t>(rows));
    std::vector<std::string> names(static_cast<size_t>(rows));
    {
        std::vector<int32_t> order(static_cast<size_t>(rows));
        for (int32_t i = 0; i < rows; ++i)
            order[size_t(i)] = i;
        // Shuffling separates name order from id order, so the rows of a name range lie scattered
        // over the table instead of next to each other.
        std::shuffle(order.begin(), order.end(), random);
        for (int32_t i = 0; i < rows; ++i)
        {
            grp[size_t(i)] = int32_t(random() % 1000);
            // Up to 1,000,000 rows each name occurs once and the prefix n001 matches 1,000 rows.
            // Beyond that the numbers wrap: with 1,500,000 rows, 0 and 1,000,000 both give
            // "n000000", and the prefix matches 2,000.
            names[size_t(i)] = NameOf(order[size_t(i)] % 1000000);
        }
    }
    // Keys may repeat, but each lies in 1 to rows and so finds its row. The join therefore yields
    // 10,000 rows whatever the duplicates.
    std::vector<int32_t> joinKeys(10000);
    for (int32_t& k : joinKeys)
        k = int32_t(random() % uint32_t(rows)) + 1;
    // A key drawn twice still selects its row once, so the IN forms can return fewer than 100
    // rows.
    std::vector<int32_t> inKeys(100);
    for (int32_t& k : inKeys)
        k = int32_t(random() % uint32_t(rows)) + 1;

    std::printf("building %d rows ...\n", rows);
    std::fflush(stdout);
    BuildBigTable(server, proxy, u"big", rows, grp, names);
    BuildKeyTable(server, proxy, joinKeys);
    // With no rows, a query on this table costs just the fixed part of an execution, which the
    // point query's target adds to SQLite's time.
    bench::BuildIntegerTable(server, proxy, u"t0", 0);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    TCollation collation;
    {
        // Reads the locale from the table as built, so this has to follow BuildBigTable. A field
        // without a locale descriptor leaves both values at 0.
        TqmSqlTableProxy* big = proxy->TableByName(nullptr, u"", u"big", u"", somReadOnly, true, u"");
        if (TqmLocaleDescriptor* locale = big->FieldByName(u"name")->GetLocaleDesc())
        {
            collation.Locale = locale->Locale();
            // Our index ignores case.
            collation.Flags = locale->Flags() | 1;
        }
        qmFree(big);
    }
    // SQLite keeps the address of collation, not a copy, so the variable must live as long as the
    // connection uses it. SQLITE_UTF16_ALIGNED makes SQLite pass two-byte aligned text, which the
    // char16_t casts in CollateUtf16 need. Registration comes before the index, whose creation
    // looks the collation up.
    if (sqlite3_create_collation_v2(lite, "QMTEXT", SQLITE_UTF16_ALIGNED, &collation, CollateUtf16,
                                    nullptr) != SQLITE_OK)
        std::abort();
    bench::SqliteExec(lite,
                      "CREATE TABLE big(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT COLLATE QMTEXT)");
    bench::SqliteExec(lite, "CREATE INDEX ByName ON big(name)");
    bench::SqliteExec(lite, "CREATE TABLE keys(k INTEGER)");
    bench::SqliteExec(lite, "CREATE TABLE t0(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    // One transaction around the whole load; otherwise each insert would be a commit of its own,
    // with its own sync to disk.
    bench::SqliteExec(lite, "BEGIN");
    {
        sqlite3_stmt* insert = LitePrepare(lite, "INSERT INTO big VALUES(?,?,?)");
        for (int32_t i = 0; i < rows; ++i)
        {
            sqlite3_bind_int(insert, 1, i + 1);
            sqlite3_bind_int(insert, 2, grp[size_t(i)]);
            const std::u16string name = Utf8ToUtf16(names[size_t(i)]);
            // The length is in bytes, hence the factor 2. SQLITE_TRANSIENT makes SQLite copy the
            // text, because name is gone at the end of this pass.
            sqlite3_bind_text16(insert, 3, name.data(), int(name.size() * 2), SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_stmt* key = LitePrepare(lite, "INSERT INTO keys VALUES(?)");
        for (int32_t k : joinKeys)
        {
            sqlite3_bind_int(key, 1, k);
            if (sqlite3_step(key) != SQLITE_DONE) std::abort();
            sqlite3_reset(key);
        }
        sqlite3_finalize(key);
    }
    bench::SqliteExec(lite, "COMMIT");

    std::string inList;
    // The keys go into the SQL as literals, separated by commas, so both engines prepare the
    // identical list.
    for (int32_t k : inKeys)
        inList += (inList.empty() ? "" : ", ") + std::to_string(k);
    const std::string range = "name LIKE 'n001%'";
    const std::string liteRange = "name >= 'n001' AND name < 'n002'";
    const std::string in = "id IN (" + inList + ")";
    // The position of a form in this list is its index in ours and theirs too; the checks,
    // RunFocus and the timing loop rely on that.
    const std::vector<TForm> forms = {
        {"range COUNT", "SELECT COUNT(*) FROM big WHERE " + range,
         "SELECT COUNT(*) FROM big WHERE " + liteRange, false},
        {"range SUM", "SELECT SUM(grp) FROM big WHERE " + range,
         "SELECT SUM(grp) FROM big WHERE " + liteRange, false},
        {"range rows", "SELECT id, grp, name FROM big WHERE " + range,
         "SELECT id, grp, name FROM big WHERE " + liteRange, true},
        {"IN COUNT", "SELECT COUNT(*) FROM big WHERE " + in, "SELECT COUNT(*) FROM big WHERE " + in, false},
        {"IN SUM", "SELECT SUM(grp) FROM big WHERE " + in, "SELECT SUM(grp) FROM big WHERE " + in, false},
        {"IN rows", "SELECT id, grp, name FROM big WHERE " + in, "SELECT id, grp, name FROM big WHERE " + in,
         true},
        {"join COUNT", "SELECT COUNT(*) FROM keys, big WHERE big.id = keys.k",
         "SELECT COUNT(*) FROM keys, big WHERE big.id = keys.k", false},
        {"join SUM", "SELECT SUM(big.grp) FROM keys, big WHERE big.id = keys.k",
         "SELECT SUM(big.grp) FROM keys, big WHERE big.id = keys.k", false},
        {"join rows", "SELECT big.id, big.grp, big.name FROM keys, big WHERE big.id = keys.k",
         "SELECT big.id, big.grp, big.name FROM keys, big WHERE big.id = keys.k", true},
    };
    TqmAbstractStatement* point = Prepare(database, "SELECT id, grp, name FROM big WHERE id = :id");
    TIdParam idParam;
    sqlite3_stmt* litePoint = LitePrepare(lite, "SELECT id, grp, name FROM big WHERE id = ?");
    TqmAbstractStatement* empty = Prepare(database, "SELECT a, b, c FROM t0");
    sqlite3_stmt* liteEmpty = LitePrepare(lite, "SELECT a, b, c FROM t0");
    std::vector<TqmAbstractStatement*> ours;
    std::vector<sqlite3_stmt*> theirs;
    for (const TForm& form : forms)
    {
        ours.push_back(Prepare(database, form.Ours));
        theirs.push_back(LitePrepare(lite, form.Lite));
    }
    // This opens the read transaction that the checks and timings share, sparing SQLite a
    // transaction per query. It must follow the COMMIT of the load, as SQLite does not nest BEGIN.
    bench::SqliteExec(lite, "BEGIN");

    // Equal results before anything is timed.
    bool equal = true;
    for (size_t f = 0; f < forms.size(); ++f)
    {
        const TOutcome a = Execute(ours[f], proxy), b = LiteExecute(theirs[f]);
        std::printf("%-12s rows %lld / %lld, checksum %lld / %lld\n", forms[f].Name.c_str(),
                    (long long)a.Rows, (long long)b.Rows, (long long)a.Sum, (long long)b.Sum);
        // The flag is carried on instead of stopping here, so the counts and checksums of the
        // other forms are still printed after a difference.
        equal = equal && a == b;
    }
    // Tries the first, middle and last id. Demanding one row as well as equality catches the case
    // where both sides find nothing.
    for (int32_t id : {1, rows / 2, rows})
    {
        idParam.Set(point, id);
        sqlite3_bind_int(litePoint, 1, id);
        const TOutcome a = Execute(point, proxy), b = LiteExecute(litePoint);
        equal = equal && a == b && a.Rows == 1;
    }
    if (!equal)
    {
        std::fprintf(stderr, "results differ\n");
        return 1;
    }

    // A profiling run: only our side of one workload, for a profiler attached after the build.
    if (argc > 3)
    {
        std::fprintf(stderr, "focus %s\n", argv[3]);
        int64_t sink = 0;
        std::vector<double> micros;
        for (int i = 0; i < rounds; ++i)
        {
            // The clock encloses one RunFocus call, so for the point query the time includes
            // setting the parameter.
            const auto start = std::chrono::steady_clock::now();
            sink += RunFocus(argv[3], i, 1, rows, point, empty, forms, ours, proxy, idParam);
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("focus %s: %s microseconds per round (min / median / max)\n", argv[3],
                    bench::SpreadText(bench::Spread(micros), "%.1f").c_str());
        std::printf("(checksum %lld)\n", (long long)(sink % 1000));
        return 0;
    }

    std::printf(
        "%d rounds, %d rows; SQLite WAL, synchronous=FULL, cache %d MB as our buffers, collation QMTEXT; "
        "microseconds per execution (min / median / max)\n",
        rounds, rows, bench::cBufferBudgetMB);
    int64_t sink = 0;
    // The names given to Add are the ones Rates is asked for below, so they must match.
    bench::TInterleavedRounds pointRounds;
    pointRounds.Add("ours",
                    [&](uint64_t i)
                    {
                        // The same formula serves both contenders, so an equal i asks both engines
                        // for the same id.
                        idParam.Set(point, int32_t(i * 7919 % uint64_t(rows)) + 1);
                        sink += Execute(point, proxy).Sum;
                    });
    pointRounds.Add("sqlite",
                    [&](uint64_t i)
                    {
                        sqlite3_bind_int(litePoint, 1, int(i * 7919 % uint64_t(rows)) + 1);
                        sink += LiteExecute(litePoint).Sum;
                    });
    pointRounds.Add("ours fixed", [&](uint64_t) { sink += Execute(empty, proxy).Rows; });
    pointRounds.Add("sqlite fixed", [&](uint64_t) { sink += LiteExecute(liteEmpty).Rows; });
    // Each contender runs 10,000 executions per round, since a single point query is too short to
    // time well.
    pointRounds.Run(rounds, 10000);
    const bench::TSpread ourPoint = bench::Spread(Invert(pointRounds.Rates("ours")));
    const bench::TSpread litePointTime = bench::Spread(Invert(pointRounds.Rates("sqlite")));
    const bench::TSpread fixed = bench::Spread(Invert(pointRounds.Rates("ours fixed")));
    // Built from medians: if SQLite needs 3.00 and our empty query 2.50, the point query may take
    // up to 5.50 microseconds.
    const double target = litePointTime.Median + fixed.Median;
    std::printf("point by key   ours %s  sqlite %s  our fixed cost %s  target %.2f: %s\n",
                bench::SpreadText(ourPoint, "%.2f").c_str(), bench::SpreadText(litePointTime, "%.2f").c_str(),
                bench::SpreadText(fixed, "%.2f").c_str(), target,
                ourPoint.Median <= target ? "met" : "missed");

    for (size_t f = 0; f < forms.size(); ++f)
    {
        bench::TInterleavedRounds form;
        // The lambdas hold f and sink by reference. That works because Run finishes within this
        // pass of the loop.
        form.Add("ours", [&](uint64_t) { sink += Execute(ours[f], proxy).Sum; });
        form.Add("sqlite", [&](uint64_t) { sink += LiteExecute(theirs[f]).Sum; });
        // A join reads 10,000 keys per execution, so two executions fill a round, against 20 for
        // the shorter forms.
        form.Run(rounds, forms[f].Name.starts_with("join") ? 2 : 20);
        const bench::TSpread a = bench::Spread(Invert(form.Rates("ours")));
        const bench::TSpread b = bench::Spread(Invert(form.Rates("sqlite")));
        // In rates, SQLite's over ours equals our time over SQLite's: 2,000 against 1,600 per
        // second is 1.25, within the 1.3 target. The verdict uses the median of these ratios, not
        // the ratio of the two medians.
        const bench::TSpread ratio = bench::Spread(form.Ratios("sqlite", "ours"));
        std::printf("%-12s ours %s  sqlite %s  ratio %s", forms[f].Name.c_str(),
                    bench::SpreadText(a, "%.1f").c_str(), bench::SpreadText(b, "%.1f").c_str(),
                    bench::SpreadText(ratio, "%.2f").c_str());
        if (forms[f].Reported)
            std::printf("  (reported)\n");
        else
            std::printf("  target 1.30: %s\n", ratio.Median <= 1.3 ? "met" : "missed");
    }
    std::printf("(checksum %lld)\n", (long long)(sink % 1000));
    return 0;
}
