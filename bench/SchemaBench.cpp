// Schema changes of a large table through SQL against SQLite (WAL, synchronous=FULL, page cache equal to
// our buffer budget) on the same rows: CREATE INDEX; a column type change against SQLite's table rebuild
// (CREATE, INSERT ... SELECT, DROP, RENAME in one transaction); ADD COLUMN with a default against our
// own type change and against SQLite's ALTER TABLE ... ADD COLUMN; durable CREATE and DROP of small
// tables. Rounds interleave the contenders in a rotating order; figures are min / median / max over the
// rounds, ratios taken round by round. Untimed steps put each table back between rounds.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SchemaBench
//   build/rel/bench/bench_SchemaBench [rounds] [rows] [small tables per round]
//
// The folder is $TMPDIR (else /tmp); point TMPDIR at the disk to measure. It goes at the end.

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlite.h"

#include "conversion/qmsrConversionUnits.h"
#include "platform/WideStrings.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlEngine.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

using namespace qm;
using namespace qm::bench;
using Clock = std::chrono::steady_clock;

// Set once in main after the database opens; Ours reads it, so no statement may run before that.
// Being global, it lets even the lambdas without captures call Ours.
TqmServerDatabase* gDatabase = nullptr;

// Runs one statement from text to completion, with no result cursor requested. Preparing is part
// of the measured work when this runs under Timed, as it is for SQLite, whose statements also
// start from text.
void Ours(const std::u16string& aText)
{
    TqmAbstractStatement* statement = nullptr;
    Check(gDatabase->StatementAlloc(statement, 0), "StatementAlloc");
    uint32_t code = statement->Prepare(stQuery, aText, nullptr);
    TqmAbstractCursor* cursor = nullptr;
    // Runs only after a successful Prepare, so the code reported below is that of the first step
    // to fail. The statement is closed before that check, on success and failure alike.
    if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
    statement->Close();
    if (code != 0)
    {
        std::fprintf(stderr, "%s failed: %u\n", Utf16ToUtf8(aText).c_str(), code);
        std::abort();
    }
}

// Seconds of aWork.
double Timed(const std::function<void()>& aWork)
{
    const auto start = Clock::now();
    aWork();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one measured operation. Entry i of both vectors belongs to the same round, and Print
// relies on them having equal length.
struct TFigure
{
    explicit TFigure(const char* aName) : Name(aName) {}
    const char* Name;
    std::vector<double> Ours, Lite;
};

// Scales seconds to the printed unit, but takes each ratio from the raw pair of one round. With a
// scale of 1e3, 0.120 s against 0.080 s prints as 120.0 and 80.0 with ratio 1.50.
void Print(const TFigure& aFigure, const char* aUnit, double aScale)
{
    std::vector<double> ours, lite, ratios;
    for (size_t i = 0; i < aFigure.Ours.size(); ++i)
    {
        ours.push_back(aFigure.Ours[i] * aScale);
        lite.push_back(aFigure.Lite[i] * aScale);
        // A round whose SQLite time is zero has no ratio; its times still count in the two
        // spreads.
        if (aFigure.Lite[i] > 0) ratios.push_back(aFigure.Ours[i] / aFigure.Lite[i]);
    }
    std::printf("%-40s ours %s %s  sqlite %s %s  ours/sqlite %s\n", aFigure.Name,
                SpreadText(Spread(ours), "%.1f").c_str(), aUnit, SpreadText(Spread(lite), "%.1f").c_str(),
                aUnit, SpreadText(Spread(ratios), "%.2f").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 in atoi and is then raised to the minimum, so "abc"
    // gives one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int32_t rows = argc > 2 ? std::max(10, std::atoi(argv[2])) : 1000000;
    const int smallTables = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
    const std::string base = ScratchFolder("qmschemabench");

    qmStartEngineUnits();
    qmStartConversionUnits();
    auto* sql = qmNew<TqmSqlEngine>(nullptr);
    auto* engine = qmNew<TqmServerEngine>(nullptr);
    engine->SetSqlEngine(sql);
    engine->SetMaxRAM(cBufferBudgetMB);
    engine->Open();
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    TqmAbstractDatabase* database = nullptr;
    Check(
        session->DatabaseOpen(database, u"Path", Utf8ToUtf16(base + "/"), nullptr, omReadWrite, smShared, 0),
        "DatabaseOpen");
    gDatabase = static_cast<TqmServerDatabase*>(database);
    // The proxy is needed only to build the table and is released before any statement is timed.
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    BuildIntegerTable(gDatabase, proxy, u"w", rows);
    ReleaseDatabaseProxy(proxy);

    // The file lies in the same folder as our database, so both sides write to the same disk.
    sqlite3* lite = OpenSqliteDurable(base + "/schema.sqlite");
    SqliteExec(lite, "CREATE TABLE w (a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    // One transaction around the whole fill; without it every insert would be a durable commit of
    // its own.
    SqliteExec(lite, "BEGIN");
    {
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(lite, "INSERT INTO w VALUES (?, ?, ?)", -1, &insert, nullptr) != SQLITE_OK)
            std::abort();
        // Row i = 200 becomes a = 201, b = 400 (1400 mod 1000), c = 66. So b runs through 1000
        // distinct values and repeats, while each value of c fills up to three neighbouring rows.
        for (int32_t i = 0; i < rows; ++i)
        {
            sqlite3_reset(insert);
            sqlite3_bind_int(insert, 1, i + 1);
            sqlite3_bind_int(insert, 2, i * 7 % 1000);
            sqlite3_bind_int(insert, 3, i / 3);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        }
        sqlite3_finalize(insert);
    }
    SqliteExec(lite, "COMMIT");
    std::printf(
        "SchemaBench: %d rows, %d rounds, %d small tables per round; WAL synchronous=FULL, cache %d MB "
        "both; machine shared with other builds\n",
        rows, rounds, smallTables, cBufferBudgetMB);

    TFigure index{"CREATE INDEX on b"}, cast{"type change of c (sqlite: rebuild)"},
        add{"ADD COLUMN d DEFAULT 5"}, create{"durable CREATE TABLE (small)"},
        drop{"durable DROP TABLE (small)"};
    // Our ADD COLUMN time over our type change time of the same round; SQLite plays no part in it.
    std::vector<double> addOverCast;
    // Whether c is currently BIGINT. It flips every round, so each type change really alters the
    // column, widening and narrowing in turn. Narrowing loses nothing, since c stays below a third
    // of the row count.
    bool wide = false;
    int smallNumber = 0;
    for (int round = 0; round < rounds; ++round)
    {
        // Our side and SQLite's alternate who goes first.
        const bool oursFirst = round % 2 == 0;
        // Times both sides in this round's order and appends both results together, which keeps
        // the figure's vectors aligned.
        auto pair =
            [&](TFigure& aFigure, const std::function<void()>& aOurs, const std::function<void()>& aLite)
        {
            double o = 0, l = 0;
            if (oursFirst)
            {
                o = Timed(aOurs);
                l = Timed(aLite);
            }
            else
            {
                l = Timed(aLite);
                o = Timed(aOurs);
            }
            aFigure.Ours.push_back(o);
            aFigure.Lite.push_back(l);
        };
        // Number of this round's first small table, taken before smallNumber moves on. With 50 per
        // round, round 0 uses s0 to s49 and round 1 uses s50 to s99, so names don't repeat.
        const int first = smallNumber;
        // Each step leaves w with the same columns and no extra index, apart from the type of c,
        // so the steps can run in any order.
        std::vector<std::function<void()>> steps = {
            [&]
            {
                pair(
                    index, [] { Ours(u"CREATE INDEX ib ON w (b)"); },
                    [&] { SqliteExec(lite, "CREATE INDEX ib ON w (b)"); });
                // Untimed; the next round creates the index under the same name again.
                Ours(u"DROP INDEX w.ib");
                SqliteExec(lite, "DROP INDEX ib");
            },
            [&]
            {
                const std::u16string type = wide ? u"INTEGER" : u"BIGINT";
                const std::string liteType = wide ? "INTEGER" : "BIGINT";
                wide = !wide;
                pair(
                    cast, [&] { Ours(u"ALTER TABLE w ALTER c CAST AS " + type + u" IGNORE"); },
                    [&]
                    {
                        // Copies exactly a, b and c, which is the whole table because the ADD
                        // COLUMN step has removed d again. No index needs rebuilding either, as ib
                        // is dropped within its own step.
                        SqliteExec(lite,
                                   "BEGIN; CREATE TABLE w2 (a INTEGER PRIMARY KEY, b INTEGER, c " + liteType +
                                       "); INSERT INTO w2 SELECT a, b, c FROM w; DROP TABLE w; ALTER TABLE "
                                       "w2 RENAME TO w; COMMIT");
                    });
            },
            [&]
            {
                pair(
                    add, [] { Ours(u"ALTER TABLE w ADD d INT DEFAULT 5"); },
                    [&] { SqliteExec(lite, "ALTER TABLE w ADD COLUMN d INTEGER DEFAULT 5"); });
                // Untimed; a leftover d would make the next ADD fail.
                Ours(u"ALTER TABLE w DROP d");
                SqliteExec(lite, "ALTER TABLE w DROP COLUMN d");
            },
            [&]
            {
                pair(
                    create,
                    [&]
                    {
                        for (int i = 0; i < smallTables; ++i)
                            Ours(u"CREATE TABLE s" + IntToStr(int64_t(first + i)) +
                                 u" (a INT PRIMARY KEY, b VARCHAR(10))");
                    },
                    [&]
                    {
                        for (int i = 0; i < smallTables; ++i)
                            SqliteExec(lite, "CREATE TABLE s" + std::to_string(first + i) +
                                                 " (a INTEGER PRIMARY KEY, b TEXT)");
                    });
                // Drops the tables just created, so it has to follow the create pair within the
                // same step.
                pair(
                    drop,
                    [&]
                    {
                        for (int i = 0; i < smallTables; ++i)
                            Ours(u"DROP TABLE s" + IntToStr(int64_t(first + i)));
                    },
                    [&]
                    {
                        for (int i = 0; i < smallTables; ++i)
                            SqliteExec(lite, "DROP TABLE s" + std::to_string(first + i));
                    });
            },
        };
        smallNumber += smallTables;
        // Starts one step later each round: round 1 runs steps 1, 2, 3, 0. No operation is thus
        // always measured right after the same starting point.
        for (size_t k = 0; k < steps.size(); ++k)
            steps[(k + size_t(round)) % steps.size()]();
        // All steps have run by now, so both last entries are from this round.
        addOverCast.push_back(add.Ours.back() / cast.Ours.back());
    }

    Print(index, "ms", 1e3);
    Print(cast, "ms", 1e3);
    Print(add, "ms", 1e3);
    std::printf("%-40s %s (target <= 1.10)\n", "our ADD COLUMN / our type change",
                SpreadText(Spread(addOverCast), "%.2f").c_str());
    // The timed work covers all small tables of a round, so the scale also divides by their
    // number: 0.5 s for 50 tables prints as 10.0 ms.
    Print(create, "ms per table", 1e3 / smallTables);
    Print(drop, "ms per table", 1e3 / smallTables);

    sqlite3_close(lite);
    (void)session;
    // The engine goes before the SQL engine it was given, and the units stop last, in reverse
    // order of their start.
    qmFreeAndNil(engine);
    qmFreeAndNil(sql);
    qmStopConversionUnits();
    qmStopEngineUnits();
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing; the figures are already
    // printed.
    std::filesystem::remove_all(base, ignored);
    return 0;
}
