// Stored functions beside the same expression inline, in the same run, on one table of 1,000,000 rows of
// three integer columns: SELECT SUM over every row of a function whose body is one expression, and of
// one whose body is a block with DECLARE, IF, SET and RETURN, against SUM of the expression written in
// the query (targets: at most 3x and 6x the inline time). SQLite's SUM of the same expression runs
// beside them for reference (WAL, synchronous=FULL, its page cache equal to our buffer budget, its read
// in one read transaction). Results are checked equal before timing; rounds interleave the contenders;
// min / median / max per round.
//
// Departure: the second pair the benchmark is meant to hold (CALL of a one-INSERT procedure, prepared,
// 100,000 times in one transaction, against our prepared INSERT and SQLite's) is not measured while a
// procedure holding INSERT cannot be stored (its stored form is not written yet); the benchmark says so.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_RoutineBench
//   build/rel/bench/bench_RoutineBench [rounds] [rows]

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
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

TqmAbstractStatement* Prepare(TqmAbstractDatabase* aDatabase, const std::u16string& aText)
{
    TqmAbstractStatement* statement = nullptr;
    Check(aDatabase->StatementAlloc(statement, 0), "StatementAlloc");
    if (statement->Prepare(stQuery, aText, nullptr) != 0)
    {
        std::fprintf(stderr, "prepare failed: %s\n", Utf16ToUtf8(aText).c_str());
        std::abort();
    }
    return statement;
}

void Run(TqmAbstractDatabase* aDatabase, const std::u16string& aText)
{
    TqmAbstractStatement* statement = Prepare(aDatabase, aText);
    TqmAbstractCursor* cursor = nullptr;
    Check(statement->Exec(cursor, omNone, nullptr), "Exec");
    statement->Close();
}

// The one value of a one-row result.
double Scalar(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    double value = result->First() ? result->FieldC(0)->GetValue(nullptr).AsDouble() : -1;
    qmFree(result);
    return value;
}

double SqliteScalar(sqlite3_stmt* aStatement)
{
    double value = sqlite3_step(aStatement) == SQLITE_ROW ? sqlite3_column_double(aStatement, 0) : -1;
    sqlite3_reset(aStatement);
    return value;
}

std::vector<double> Millis(const bench::TInterleavedRounds& aRounds, const std::string& aName)
{
    std::vector<double> ms;
    for (double rate : aRounds.Rates(aName))
        ms.push_back(rate > 0 ? 1e3 / rate : 0);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const int32_t rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000000;
    const std::string base = bench::ScratchFolder("qmroutinebench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql, true);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/db/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    bench::BuildIntegerTable(server, proxy, u"t", rows);

    Run(database, u"CREATE FUNCTION fx(x INTEGER) RETURNS INTEGER DETERMINISTIC RETURN x * 2 + 1");
    Run(database,
        u"CREATE FUNCTION fb(x INTEGER) RETURNS INTEGER DETERMINISTIC BEGIN DECLARE r INTEGER; IF x >= 0 "
        u"THEN SET r = x * 2 + 1; ELSE SET r = 0; END IF; RETURN r; END");
    TqmAbstractStatement* inlineSum = Prepare(database, u"SELECT SUM(b * 2 + 1) FROM t");
    TqmAbstractStatement* valueSum = Prepare(database, u"SELECT SUM(fx(b)) FROM t");
    TqmAbstractStatement* blockSum = Prepare(database, u"SELECT SUM(fb(b)) FROM t");

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    bench::SqliteExec(lite, "CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    bench::SqliteExec(lite, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(lite, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr) != SQLITE_OK)
        std::abort();
    for (int32_t i = 0; i < rows; ++i)
    {
        sqlite3_bind_int64(insert, 1, i + 1);
        sqlite3_bind_int64(insert, 2, i * 7 % 1000);
        sqlite3_bind_int64(insert, 3, i / 3);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    bench::SqliteExec(lite, "COMMIT");
    sqlite3_finalize(insert);
    sqlite3_stmt* liteSum = nullptr;
    if (sqlite3_prepare_v2(lite, "SELECT SUM(b * 2 + 1) FROM t", -1, &liteSum, nullptr) != SQLITE_OK)
        std::abort();

    const double expected = Scalar(inlineSum, proxy);
    bench::SqliteExec(lite, "BEGIN");
    const double liteValue = SqliteScalar(liteSum);
    bench::SqliteExec(lite, "COMMIT");
    if (Scalar(valueSum, proxy) != expected || Scalar(blockSum, proxy) != expected || liteValue != expected)
    {
        std::fprintf(stderr, "results differ\n");
        std::abort();
    }
    std::printf("%d rows, SUM = %.0f on every side\n", rows, expected);

    bench::TInterleavedRounds timed;
    timed.Add("inline", [&](uint64_t) { Scalar(inlineSum, proxy); });
    timed.Add("value", [&](uint64_t) { Scalar(valueSum, proxy); });
    timed.Add("block", [&](uint64_t) { Scalar(blockSum, proxy); });
    timed.Add("sqlite",
              [&](uint64_t)
              {
                  bench::SqliteExec(lite, "BEGIN");
                  SqliteScalar(liteSum);
                  bench::SqliteExec(lite, "COMMIT");
              });
    timed.Run(rounds, 1);
    for (const char* name : {"inline", "value", "block", "sqlite"})
        std::printf("SUM over %d rows, %-7s ms: %s\n", rows, name,
                    bench::SpreadText(bench::Spread(Millis(timed, name)), "%.1f").c_str());
    const bench::TSpread value = bench::Spread(timed.Ratios("inline", "value"));
    const bench::TSpread block = bench::Spread(timed.Ratios("inline", "block"));
    // Ratios are of rates: inline's rate over the function's is the function's time over inline's.
    std::printf("expression body / inline: %s (target <= 3x): %s\n", bench::SpreadText(value, "%.2f").c_str(),
                value.Median <= 3 ? "met" : "missed");
    std::printf("block body / inline:      %s (target <= 6x): %s\n", bench::SpreadText(block, "%.2f").c_str(),
                block.Median <= 6 ? "met" : "missed");
    std::printf(
        "CALL of a one-INSERT procedure: not measured (a procedure holding INSERT cannot be stored yet)\n");

    sqlite3_finalize(liteSum);
    sqlite3_close(lite);
    for (TqmAbstractStatement* statement : {inlineSum, valueSum, blockSum})
        statement->Close();
    ReleaseDatabaseProxy(proxy);
    qmFree(engine);
    qmFree(sql);
    qmStopConversionUnits();
    qmStopEngineUnits();
    return 0;
}
