// A table whose AFTER INSERT trigger inserts an audit row, against the client running both INSERTs
// itself, in the same run: 100,000 prepared one-row INSERTs in one transaction per round (target: the
// trigger at most 2x the two INSERTs). SQLite with the same trigger runs beside them for reference
// (WAL, synchronous=FULL, its page cache equal to our buffer budget). No table has an index on either
// side. Commits run untimed between rounds; rounds interleave the contenders; min / median / max.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_TriggerBench
//   build/rel/bench/bench_TriggerBench [rounds] [rows]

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
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

// Runs a prepared INSERT of the two integer parameters.
void Insert(TqmAbstractStatement* aStatement, int32_t aA, int32_t aB)
{
    // The list is built afresh on each call and its cost falls inside the timing: the trigger
    // contender pays it once per row, the client contender twice, once for each of its INSERTs.
    TqmSqlParamList params(2);
    const int32_t values[2] = {aA, aB};
    for (int i = 0; i < 2; ++i)
    {
        params[size_t(i)].piParamType = qmptInput;
        params[size_t(i)].piDataType = qmtInt32;
        // The value travels as raw bytes, so the buffer must have the size of an int32_t before
        // the memcpy and must agree with qmtInt32 above.
        params[size_t(i)].piData.resize(4);
        std::memcpy(params[size_t(i)].piData.data(), &values[i], 4);
    }
    Check(aStatement->SetParams(params, nullptr), "SetParams");
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omNone, nullptr), "Exec");
}

// Returns the row count, or -1 if the result has no first row. Since main expects at least one
// row, -1 can't pass its check as a valid count.
int64_t Count(TqmAbstractDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, const std::u16string& aTable)
{
    TqmAbstractStatement* statement = bench::PrepareStatement(aDatabase, u"SELECT COUNT(*) FROM " + aTable);
    TqmAbstractCursor* cursor = nullptr;
    Check(statement->Exec(cursor, omReadOnly, nullptr), "Exec");
    // The proxy reads through the statement's cursor, so it is freed before the statement is
    // closed.
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    const int64_t count = result->First() ? result->FieldC(0)->GetValue(nullptr).AsInt64() : -1;
    qmFree(result);
    statement->Close();
    return count;
}

// Turns operations per second into milliseconds per round: 100000 rows at 200000 per second give
// 1e3 * 100000 / 200000 = 500 ms. A rate of zero gives 0 instead of a division by zero. For
// "client" one operation is a pair of INSERTs, so its time covers both.
std::vector<double> Millis(const bench::TInterleavedRounds& aRounds, const std::string& aName, int32_t aRows)
{
    std::vector<double> ms;
    for (double rate : aRounds.Rates(aName))
        ms.push_back(rate > 0 ? 1e3 * aRows / rate : 0);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that isn't a number; the lower bound of 1 turns that, and negative
    // input, into a single round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const int32_t rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
    const std::string base = bench::ScratchFolder("qmtriggerbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql, true);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/db/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    // Each of our two contenders has its own pair of tables with the same columns, so neither adds
    // rows to the tables of the other.
    for (const char16_t* table : {u"t", u"audit", u"t2", u"audit2"})
        bench::RunStatement(database, u"CREATE TABLE " + std::u16string(table) + u" (a INTEGER, b INTEGER)");
    bench::RunStatement(
        database, u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO audit (a, b) VALUES (NEW.a, NEW.b)");
    // Prepared once, after the trigger exists, so the rounds measure execution and not parsing.
    TqmAbstractStatement* triggered =
        bench::PrepareStatement(database, u"INSERT INTO t (a, b) VALUES (:a, :b)");
    TqmAbstractStatement* plain = bench::PrepareStatement(database, u"INSERT INTO t2 (a, b) VALUES (:a, :b)");
    TqmAbstractStatement* audit =
        bench::PrepareStatement(database, u"INSERT INTO audit2 (a, b) VALUES (:a, :b)");

    sqlite3* lite = bench::OpenSqliteDurable(base + "/lite.db");
    bench::SqliteExec(lite, "CREATE TABLE t(a INTEGER, b INTEGER)");
    bench::SqliteExec(lite, "CREATE TABLE audit(a INTEGER, b INTEGER)");
    bench::SqliteExec(
        lite, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (NEW.a, NEW.b); END");
    sqlite3_stmt* liteInsert = nullptr;
    if (sqlite3_prepare_v2(lite, "INSERT INTO t VALUES(?,?)", -1, &liteInsert, nullptr) != SQLITE_OK)
        std::abort();

    // One object holds the transactions of both databases. The trigger and client contenders write
    // to the same database and so share one start hook; SQLite has its own.
    bench::TRoundTransactions transactions(database, lite);
    const auto startOurs = [&](uint64_t) { transactions.StartOurs(); };

    bench::TInterleavedRounds timed;
    // Both values derive from the operation's index: i = 1234 inserts a = 1234, b = 234. The other
    // contenders use the same formula.
    timed.Add(
        "trigger", [&](uint64_t i) { Insert(triggered, int32_t(i), int32_t(i % 1000)); }, startOurs);
    timed.Add(
        "client",
        [&](uint64_t i)
        {
            // The second INSERT repeats the values of the first, just as the trigger copies NEW.a
            // and NEW.b.
            Insert(plain, int32_t(i), int32_t(i % 1000));
            Insert(audit, int32_t(i), int32_t(i % 1000));
        },
        startOurs);
    timed.Add(
        "sqlite",
        [&](uint64_t i)
        {
            sqlite3_bind_int64(liteInsert, 1, int64_t(i));
            sqlite3_bind_int64(liteInsert, 2, int64_t(i % 1000));
            if (sqlite3_step(liteInsert) != SQLITE_DONE) std::abort();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset must come before the next call's binds.
            sqlite3_reset(liteInsert);
        },
        [&](uint64_t) { transactions.StartTheirs(); });
    timed.Run(rounds, rows);
    transactions.EndAll();

    // Widened before multiplying, so large arguments don't overflow int. The defaults give 21 *
    // 100000 = 2100000.
    const int64_t expected = int64_t(rounds) * rows;
    // Equal counts in t and audit show that the trigger added one row per INSERT. The check also
    // relies on Run calling each contender exactly rows times per round; an extra warm-up call
    // would make it abort. Values aren't compared, nor are SQLite's tables counted.
    if (Count(database, proxy, u"t") != expected || Count(database, proxy, u"audit") != expected ||
        Count(database, proxy, u"t2") != expected || Count(database, proxy, u"audit2") != expected)
    {
        std::fprintf(stderr, "row counts differ from %lld\n", static_cast<long long>(expected));
        std::abort();
    }
    std::printf("%d rounds of %d INSERTs, every table holds %lld rows (machine shared with other builds)\n",
                rounds, rows, static_cast<long long>(expected));
    // These names must match those passed to Add, since the rates are looked up by them.
    for (const char* name : {"trigger", "client", "sqlite"})
        std::printf("%-8s ms per round: %s\n", name,
                    bench::SpreadText(bench::Spread(Millis(timed, name, rows)), "%.0f").c_str());
    // Ratios are of rates: the client's rate over the trigger's is the trigger's time over the client's.
    const bench::TSpread ratio = bench::Spread(timed.Ratios("client", "trigger"));
    // The median decides, so a single slow round doesn't miss the target. At 100000 pairs per
    // second for the client and 50000 rows for the trigger the ratio is 2.00, which still meets
    // it. A miss is only printed; the exit code stays 0.
    std::printf("trigger / client: %s (target <= 2x): %s\n", bench::SpreadText(ratio, "%.2f").c_str(),
                ratio.Median <= 2 ? "met" : "missed");
    const bench::TSpread lite2 = bench::Spread(timed.Ratios("sqlite", "trigger"));
    std::printf("trigger / sqlite: %s\n", bench::SpreadText(lite2, "%.2f").c_str());

    // The statement goes first: sqlite3_close fails with SQLITE_BUSY while a prepared statement is
    // still open.
    sqlite3_finalize(liteInsert);
    sqlite3_close(lite);
    for (TqmAbstractStatement* statement : {triggered, plain, audit})
        statement->Close();
    // The proxy was acquired on a database opened through the engine, so it is released while that
    // engine still exists.
    ReleaseDatabaseProxy(proxy);
    qmFree(engine);
    qmFree(sql);
    // The units stop last, after both engines are gone.
    qmStopConversionUnits();
    qmStopEngineUnits();
    return 0;
}
