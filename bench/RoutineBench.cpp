// Stored functions beside the same expression inline, in the same run, on one table of 1,000,000 rows of
// three integer columns: SELECT SUM over every row of a function whose body is one expression, and of
// one whose body is a block with DECLARE, IF, SET and RETURN, against SUM of the expression written in
// the query (targets: at most 3x and 6x the inline time). SQLite's SUM of the same expression runs
// beside them for reference (WAL, synchronous=FULL, its page cache equal to our buffer budget, its read
// in one read transaction). Results are checked equal before timing; rounds interleave the contenders;
// min / median / max per round.
//
// Second pair: a prepared CALL of a procedure whose body is one INSERT, run with two integer parameters
// [calls] times (100,000) in one transaction per round, against our prepared INSERT of the same row
// (target: at most 1.5x), with SQLite's prepared INSERT beside them. Every table has one index on its
// first column, on both sides. Each side first inserts the same rows untimed and they are checked equal;
// commits run untimed between rounds.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_RoutineBench
//   build/rel/bench/bench_RoutineBench [rounds] [rows] [calls]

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
#include <cstring>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using bench::Check;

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

// Runs a prepared statement with two integer parameters.
void ExecTwo(TqmAbstractStatement* aStatement, int32_t aA, int32_t aB)
{
    TqmSqlParamList params(2);
    const int32_t values[2] = {aA, aB};
    for (int i = 0; i < 2; ++i)
    {
        params[size_t(i)].piParamType = qmptInput;
        params[size_t(i)].piDataType = qmtInt32;
        params[size_t(i)].piData.resize(4);
        std::memcpy(params[size_t(i)].piData.data(), &values[i], 4);
    }
    Check(aStatement->SetParams(params, nullptr), "SetParams");
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omNone, nullptr), "Exec");
}

// COUNT, SUM(a) and SUM(b) of a table, as one text to compare sides by.
std::string Digest(TqmAbstractDatabase* aDatabase, TqmSqlDatabaseProxy* aProxy, const std::u16string& aTable)
{
    std::string digest;
    for (const char16_t* what : {u"COUNT(*)", u"SUM(a)", u"SUM(b)"})
    {
        TqmAbstractStatement* statement =
            bench::PrepareStatement(aDatabase, u"SELECT " + std::u16string(what) + u" FROM " + aTable);
        digest += std::to_string(static_cast<long long>(Scalar(statement, aProxy))) + " ";
        statement->Close();
    }
    return digest;
}

std::string SqliteDigest(sqlite3* aDb)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(aDb, "SELECT COUNT(*), SUM(a), SUM(b) FROM p", -1, &statement, nullptr) !=
        SQLITE_OK)
        std::abort();
    std::string digest;
    if (sqlite3_step(statement) == SQLITE_ROW)
        for (int i = 0; i < 3; ++i)
            digest += std::to_string(static_cast<long long>(sqlite3_column_int64(statement, i))) + " ";
    sqlite3_finalize(statement);
    return digest;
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
    const int32_t calls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100000;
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

    bench::RunStatement(database,
                        u"CREATE FUNCTION fx(x INTEGER) RETURNS INTEGER DETERMINISTIC RETURN x * 2 + 1");
    bench::RunStatement(
        database,
        u"CREATE FUNCTION fb(x INTEGER) RETURNS INTEGER DETERMINISTIC BEGIN DECLARE r INTEGER; IF x >= 0 "
        u"THEN SET r = x * 2 + 1; ELSE SET r = 0; END IF; RETURN r; END");
    TqmAbstractStatement* inlineSum = bench::PrepareStatement(database, u"SELECT SUM(b * 2 + 1) FROM t");
    TqmAbstractStatement* valueSum = bench::PrepareStatement(database, u"SELECT SUM(fx(b)) FROM t");
    TqmAbstractStatement* blockSum = bench::PrepareStatement(database, u"SELECT SUM(fb(b)) FROM t");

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

    // CALL of a one-INSERT procedure against the same INSERT, both prepared, each into its own table.
    for (const char16_t* table : {u"p", u"q"})
    {
        bench::RunStatement(database, u"CREATE TABLE " + std::u16string(table) + u" (a INTEGER, b INTEGER)");
        bench::RunStatement(database, u"CREATE INDEX " + std::u16string(table) + u"a ON " + table + u" (a)");
    }
    bench::RunStatement(database,
                        u"CREATE PROCEDURE ins(x INTEGER, y INTEGER) MODIFIES SQL DATA INSERT INTO p (a, b) "
                        u"VALUES (x, y)");
    TqmAbstractStatement* call = bench::PrepareStatement(database, u"CALL ins(:x, :y)");
    TqmAbstractStatement* direct = bench::PrepareStatement(database, u"INSERT INTO q (a, b) VALUES (:x, :y)");
    bench::SqliteExec(lite, "CREATE TABLE p(a INTEGER, b INTEGER)");
    bench::SqliteExec(lite, "CREATE INDEX pa ON p(a)");
    sqlite3_stmt* liteInsert = nullptr;
    if (sqlite3_prepare_v2(lite, "INSERT INTO p VALUES(?,?)", -1, &liteInsert, nullptr) != SQLITE_OK)
        std::abort();
    const auto liteRow = [&](uint64_t i)
    {
        sqlite3_bind_int64(liteInsert, 1, int64_t(i));
        sqlite3_bind_int64(liteInsert, 2, int64_t(i % 1000));
        if (sqlite3_step(liteInsert) != SQLITE_DONE) std::abort();
        sqlite3_reset(liteInsert);
    };

    // The same rows through each side, untimed, checked equal before timing starts.
    const int32_t probe = std::min(calls, int32_t(1000));
    Check(database->TransactionStart(false, false), "start");
    bench::SqliteExec(lite, "BEGIN");
    for (int32_t i = 0; i < probe; ++i)
    {
        ExecTwo(call, i, i % 1000);
        ExecTwo(direct, i, i % 1000);
        liteRow(uint64_t(i));
    }
    Check(database->TransactionCommit(), "commit");
    bench::SqliteExec(lite, "COMMIT");
    const std::string probeDigest = Digest(database, proxy, u"p");
    if (Digest(database, proxy, u"q") != probeDigest || SqliteDigest(lite) != probeDigest)
    {
        std::fprintf(stderr, "CALL, INSERT and SQLite rows differ\n");
        std::abort();
    }
    std::printf("%d probe rows equal on every side (count, sum a, sum b: %s)\n", probe, probeDigest.c_str());

    bench::TRoundTransactions transactions(database, lite);
    const auto startOurs = [&](uint64_t) { transactions.StartOurs(); };
    bench::TInterleavedRounds inserts;
    inserts.Add(
        "call", [&](uint64_t i) { ExecTwo(call, int32_t(i), int32_t(i % 1000)); }, startOurs);
    inserts.Add(
        "insert", [&](uint64_t i) { ExecTwo(direct, int32_t(i), int32_t(i % 1000)); }, startOurs);
    inserts.Add("sqlite", liteRow, [&](uint64_t) { transactions.StartTheirs(); });
    inserts.Run(rounds, calls);
    transactions.EndAll();
    const std::string after = Digest(database, proxy, u"p");
    if (Digest(database, proxy, u"q") != after)
    {
        std::fprintf(stderr, "CALL and INSERT rows differ after timing\n");
        std::abort();
    }
    for (const char* name : {"call", "insert", "sqlite"})
    {
        std::vector<double> ms;
        for (double rate : inserts.Rates(name))
            ms.push_back(rate > 0 ? 1e3 * calls / rate : 0);
        std::printf("%d prepared %-6s ms per round: %s\n", calls, name,
                    bench::SpreadText(bench::Spread(ms), "%.0f").c_str());
    }
    const bench::TSpread callRatio = bench::Spread(inserts.Ratios("insert", "call"));
    std::printf("CALL / INSERT: %s (target <= 1.5x): %s\n", bench::SpreadText(callRatio, "%.2f").c_str(),
                callRatio.Median <= 1.5 ? "met" : "missed");
    std::printf("CALL / sqlite: %s\n",
                bench::SpreadText(bench::Spread(inserts.Ratios("sqlite", "call")), "%.2f").c_str());
    std::printf("INSERT / sqlite: %s\n",
                bench::SpreadText(bench::Spread(inserts.Ratios("sqlite", "insert")), "%.2f").c_str());
    sqlite3_finalize(liteInsert);
    call->Close();
    direct->Close();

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
