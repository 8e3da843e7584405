// The two floors of row-returning SQL, beside SQLite's step in the same run: the fixed cost of one
// prepared execution with an empty result (execute, fetch, close the cursor), and the cost per result
// row of a 10,000-row SELECT of three integer columns (execute, every row fetched and its three values
// decoded). Both sides hold the same table on disk: "a" the integer key (INTEGER PRIMARY KEY on SQLite,
// a unique index here), "b" and "c" plain integers; SQLite in WAL with synchronous=FULL, its reads in
// one read transaction as ours run without one. Results are checked equal (row count and a sum of the
// values) before timing; rounds interleave the contenders; min / median / max per round.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlSelectBench
//   build/rel/bench/bench_SqlSelectBench [rounds]
//   build/rel/bench/bench_SqlSelectBench <n> empty|rows|blobs   (profile mode: n executions of one of
//       the two floors, or of SELECT * over 200 generated questions; nothing else; for callgrind)
//
// Then ORDER BY ... TOP 10 over 100,000 generated answers ("qzsc:qzrecord") by an index on DATE_TIME
// that the benchmark adds on both sides, prepared, the ten rows fetched: our median beside SQLite's
// and its target, SQLite's time plus our fixed cost. The order is by a date-time, so no text collation
// takes part.
//
// Last, a warm one-shot SELECT * FROM qzsc WHERE id=:id (prepare, execute with a Double parameter, the
// row fetched with its memos and images, free) against sqlite3_prepare_v2 + bind + step + finalize on
// a copy of qzsc with id as INTEGER PRIMARY KEY: until WHERE reads through indexes ours scans the
// 2,000 questions, so only the ratio is printed; the same pair over a one-row table of qzsc's layout
// (target: SQLite's time plus our fixed cost and one BLOB-linked row); and the cost per row of the
// whole question table, its memos and images linked, beside SQLite's step reading them.
//
// The folder is $TMPDIR (else /tmp).

#include "BenchRounds.h"
#include "BenchSqlTable.h"
#include "BenchSqlEngine.h"
#include "BenchSqlite.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

namespace
{

using namespace qm;

constexpr int32_t cRows = 10000;

using bench::BuildIntegerTable;
using bench::Check;

// Executes the prepared statement and reads every row of its cursor: rows and the sum of the values.
int64_t ExecuteAndFetch(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, int64_t& aSum)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        for (int32_t i = 0; i < 3; ++i)
            aSum += result->FieldC(i)->GetValue(nullptr).AsInt64();
    }
    qmFree(result);
    return rows;
}

// The profile mode's loop, a function of its own so that a profiler can collect inside it alone.
[[gnu::noinline]] void ProfileExecutions(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy,
                                         int aCount, int64_t& aSum)
{
    for (int i = 0; i < aCount; ++i)
        ExecuteAndFetch(aStatement, aProxy, aSum);
}

int64_t SqliteFetch(sqlite3_stmt* aStatement, int64_t& aSum)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < 3; ++i)
            aSum += sqlite3_column_int64(aStatement, i);
    }
    sqlite3_reset(aStatement);
    return rows;
}

// Every value of the current row of a proxy, summed into a checksum.
int64_t RowSum(TqmSqlTableProxy& aTable)
{
    int64_t sum = 0;
    for (int32_t i = 0; i < aTable.FieldCount(); ++i)
    {
        const Variant value = aTable.FieldC(i)->GetValue(nullptr);
        if (value.IsArray())
            sum += int64_t(value.AsBytes().size());
        else if (!value.IsNull())
            sum += int64_t(value.AsString().size());
    }
    return sum;
}

// Executes and reads every value of every row: rows, and a sum over the DATE_TIME values.
int64_t ExecuteAndFetchAll(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, double& aDates)
{
    TqmAbstractCursor* cursor = nullptr;
    Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
    auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r",
                                           u"", somReadOnly, false);
    int64_t rows = 0;
    for (bool more = result->First(); more; more = result->Next())
    {
        ++rows;
        RowSum(*result);
        aDates += result->FieldByName(u"DATE_TIME")->GetValue(nullptr).AsDouble();
    }
    qmFree(result);
    return rows;
}

[[gnu::noinline]] void ProfileWhole(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy, int aCount,
                                    double& aSum)
{
    for (int i = 0; i < aCount; ++i)
    {
        TqmAbstractCursor* cursor = nullptr;
        Check(aStatement->Exec(cursor, omReadOnly, nullptr), "Exec");
        auto* result = qmNew<TqmSqlTableProxy>(nullptr, aProxy, static_cast<TqmSqlAbstractCursor*>(cursor),
                                               u"r", u"", somReadOnly, false);
        for (bool more = result->First(); more; more = result->Next())
            aSum += double(RowSum(*result));
        qmFree(result);
    }
}

int64_t SqliteFetchAll(sqlite3_stmt* aStatement, double& aDates)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
            if (sqlite3_column_type(aStatement, i) == SQLITE_TEXT) sqlite3_column_text16(aStatement, i);
        aDates += sqlite3_column_double(aStatement, 8);
    }
    sqlite3_reset(aStatement);
    return rows;
}

// SQLite's one-shot by id: prepare, bind, step the one row reading its texts and BLOBs, finalize.
void LiteOneShotById(sqlite3* aLite, const char* aSql, double aId)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(aLite, aSql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_double(statement, 1, aId);
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(statement); ++i)
            if (sqlite3_column_type(statement, i) == SQLITE_BLOB)
                sqlite3_column_blob(statement, i);
            else if (sqlite3_column_type(statement, i) == SQLITE_TEXT)
                sqlite3_column_text16(statement, i);
    }
    sqlite3_finalize(statement);
    if (rows != 1) std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string base = bench::ScratchFolder("qmselectbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");
    const std::u16string folder = Utf8ToUtf16(base + "/qm/");
    DefaultFileSystem().CreateDirectory(folder);
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    BuildIntegerTable(server, proxy, u"t0", 0);
    BuildIntegerTable(server, proxy, u"t3", cRows);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    bench::SqliteExec(lite, "CREATE TABLE t0(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    bench::SqliteExec(lite, "CREATE TABLE t3(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    bench::SqliteExec(lite, "BEGIN");
    for (int32_t i = 0; i < cRows; ++i)
        bench::SqliteExec(lite, "INSERT INTO t3 VALUES(" + std::to_string(i + 1) + "," +
                                    std::to_string(i * 7 % 1000) + "," + std::to_string(i / 3) + ")");
    bench::SqliteExec(lite, "COMMIT");

    TqmAbstractStatement* empty = nullptr;
    TqmAbstractStatement* all = nullptr;
    Check(database->StatementAlloc(empty, 0), "StatementAlloc");
    Check(database->StatementAlloc(all, 0), "StatementAlloc");
    Check(empty->Prepare(stQuery, u"SELECT a, b, c FROM t0", nullptr), "Prepare");
    Check(all->Prepare(stQuery, u"SELECT a, b, c FROM t3", nullptr), "Prepare");
    sqlite3_stmt* liteEmpty = nullptr;
    sqlite3_stmt* liteAll = nullptr;
    if (sqlite3_prepare_v2(lite, "SELECT a, b, c FROM t0", -1, &liteEmpty, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(lite, "SELECT a, b, c FROM t3", -1, &liteAll, nullptr) != SQLITE_OK)
        std::abort();
    bench::SqliteExec(lite, "BEGIN");

    // Equal results before anything is timed.
    int64_t ourSum = 0, liteSum = 0;
    const int64_t ourRows = ExecuteAndFetch(all, proxy, ourSum);
    const int64_t liteRows = SqliteFetch(liteAll, liteSum);
    int64_t emptySum = 0;
    if (ourRows != cRows || liteRows != cRows || ourSum != liteSum ||
        ExecuteAndFetch(empty, proxy, emptySum) != 0)
    {
        std::fprintf(stderr, "results differ: %lld/%lld rows, sums %lld/%lld\n", (long long)ourRows,
                     (long long)liteRows, (long long)ourSum, (long long)liteSum);
        return 1;
    }

    int64_t sink = 0;
    if (argc > 2 && std::strcmp(argv[2], "blobs") == 0)
    {
        const std::u16string small = Utf8ToUtf16(base + "/small/");
        DefaultFileSystem().CreateDirectory(small);
        auto* clientSession = qmNew<TqmSession>(nullptr);
        clientSession->SetName(u"benchSession");
        clientSession->SetServerEngine(engine);
        auto* clientDatabase = qmNew<TqmDatabase>(nullptr);
        clientDatabase->SetName(u"benchDatabase");
        clientDatabase->SetSession(clientSession);
        clientDatabase->SetAliasPath(Utf8ToUtf16(base + "/small"));
        study::CreateStudyTables(*clientDatabase);
        study::GenerateStudyData(*clientDatabase, 7, {200, 10, 5});
        qmFree(clientDatabase);
        qmFree(clientSession);
        TqmAbstractDatabase* smallDatabase = nullptr;
        Check(session->DatabaseOpen(smallDatabase, u"Path", small, nullptr, omReadWrite, smShared, 0),
              "DatabaseOpen");
        TqmSqlDatabaseProxy* smallProxy = AcquireDatabaseProxy(smallDatabase, 1041, dmDisabled);
        TqmAbstractStatement* whole = nullptr;
        Check(smallDatabase->StatementAlloc(whole, 0), "StatementAlloc");
        Check(whole->Prepare(stQuery, u"SELECT * FROM qzsc", nullptr), "Prepare");
        double dates = 0;
        ProfileWhole(whole, smallProxy, rounds, dates);
        std::printf("%d executions of 200 question rows\n", rounds);
        return 0;
    }
    if (argc > 2)
    {
        ProfileExecutions(std::strcmp(argv[2], "rows") == 0 ? all : empty, proxy, rounds, sink);
        std::printf("%d executions (checksum %lld)\n", rounds, (long long)(sink % 1000));
        return 0;
    }
    bench::TInterleavedRounds fixed;
    fixed.Add("ours", [&](uint64_t) { ExecuteAndFetch(empty, proxy, sink); });
    fixed.Add("sqlite", [&](uint64_t) { SqliteFetch(liteEmpty, sink); });
    fixed.Run(rounds, 200);
    bench::TInterleavedRounds perRow;
    perRow.Add("ours", [&](uint64_t) { ExecuteAndFetch(all, proxy, sink); });
    perRow.Add("sqlite", [&](uint64_t) { SqliteFetch(liteAll, sink); });
    perRow.Run(rounds, 3);

    auto micros = [](const bench::TInterleavedRounds& aRounds, const std::string& aName)
    {
        std::vector<double> us;
        for (double rate : aRounds.Rates(aName))
            us.push_back(rate > 0 ? 1e6 / rate : 0);
        return us;
    };
    const std::vector<double> ourFixed = micros(fixed, "ours"), liteFixed = micros(fixed, "sqlite");
    const std::vector<double> ourAll = micros(perRow, "ours"), liteAll2 = micros(perRow, "sqlite");
    // Per row: the whole execution less the fixed cost of the same round, over the rows.
    std::vector<double> ourRow, liteRow;
    for (size_t i = 0; i < ourAll.size() && i < ourFixed.size(); ++i)
    {
        ourRow.push_back((ourAll[i] - ourFixed[i]) / cRows);
        liteRow.push_back((liteAll2[i] - liteFixed[i]) / cRows);
    }
    const bench::TSpread f = bench::Spread(ourFixed), lf = bench::Spread(liteFixed);
    const bench::TSpread r = bench::Spread(ourRow), lr = bench::Spread(liteRow);
    std::printf("%d rounds, microseconds (min / median / max); SQLite WAL, synchronous=FULL\n", rounds);
    std::printf("fixed cost, prepared, empty result (execute, fetch, close): ours %s   sqlite step %s   "
                "target 20: %s\n",
                bench::SpreadText(f, "%.2f").c_str(), bench::SpreadText(lf, "%.3f").c_str(),
                f.Median <= 20 ? "met" : "missed");
    std::printf("per result row, %d rows of three integers:                  ours %s   sqlite step %s   "
                "target 0.3: %s\n",
                cRows, bench::SpreadText(r, "%.3f").c_str(), bench::SpreadText(lr, "%.4f").c_str(),
                r.Median <= 0.3 ? "met" : "missed");
    std::printf("our floor for n rows: %.2f + n x %.3f microseconds\n", f.Median, r.Median);
    std::printf("(checksum %lld)\n", (long long)(sink % 1000));

    // ORDER BY ... TOP 10 over 100,000 answers by an index on both sides.
    const std::u16string studyFolder = Utf8ToUtf16(base + "/study/");
    DefaultFileSystem().CreateDirectory(studyFolder);
    {
        auto* clientSession = qmNew<TqmSession>(nullptr);
        clientSession->SetName(u"benchSession");
        clientSession->SetServerEngine(engine);
        auto* clientDatabase = qmNew<TqmDatabase>(nullptr);
        clientDatabase->SetName(u"benchDatabase");
        clientDatabase->SetSession(clientSession);
        clientDatabase->SetAliasPath(Utf8ToUtf16(base + "/study"));
        study::CreateStudyTables(*clientDatabase);
        study::GenerateStudyData(*clientDatabase, 7, {2000, 100000, 50});
        qmFree(clientDatabase);
        qmFree(clientSession);
    }
    TqmAbstractDatabase* studyDatabase = nullptr;
    Check(session->DatabaseOpen(studyDatabase, u"Path", studyFolder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    TqmSqlDatabaseProxy* studyProxy = AcquireDatabaseProxy(studyDatabase, 1041, dmDisabled);
    bench::SqliteExec(lite, "COMMIT");
    bench::SqliteExec(lite,
                      "CREATE TABLE qzrecord(exam_name TEXT, number INTEGER, category TEXT, category_number "
                      "INTEGER, category_main TEXT, keyword TEXT, ans TEXT, hantei TEXT, date_time REAL, id "
                      "INTEGER, mis REAL, study_date REAL, ans_time REAL)");
    {
        TqmSqlTableProxy* answers =
            studyProxy->TableByName(nullptr, u"", study::cAnswerTable, u"", somWriteShared, true, u"");
        TStringList columns;
        columns.Add(u"DATE_TIME");
        answers->AddIndex(u"ByDateTime", columns, idAll, false, false);
        std::printf("answers in the study data: %u\n", answers->GetRecordCount());
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(lite, "INSERT INTO qzrecord VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert,
                               nullptr) != SQLITE_OK)
            std::abort();
        bench::SqliteExec(lite, "BEGIN");
        for (bool more = answers->First(); more; more = answers->Next())
        {
            for (int32_t i = 0; i < answers->FieldCount() && i < 13; ++i)
            {
                TqmSqlFieldProxy* field = answers->FieldC(i);
                const Variant value = field->GetValue(nullptr);
                const TqmFieldType type = field->GetType();
                if (value.IsNull())
                    sqlite3_bind_null(insert, i + 1);
                else if (type == qmtWideString)
                {
                    const std::u16string text = value.AsString();
                    sqlite3_bind_text16(insert, i + 1, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
                }
                else if (type == qmtInt32)
                    sqlite3_bind_int64(insert, i + 1, value.AsInt64());
                else
                    sqlite3_bind_double(insert, i + 1, value.AsDouble());
            }
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        bench::SqliteExec(lite, "COMMIT");
        sqlite3_finalize(insert);
        qmFree(answers);
    }
    bench::SqliteExec(lite, "CREATE INDEX ByDateTime ON qzrecord(date_time)");
    TqmAbstractStatement* top = nullptr;
    Check(studyDatabase->StatementAlloc(top, 0), "StatementAlloc");
    Check(top->Prepare(stQuery, u"SELECT TOP 10 * FROM \"qzsc:qzrecord\" ORDER BY DATE_TIME DESC", nullptr),
          "Prepare");
    sqlite3_stmt* liteTop = nullptr;
    if (sqlite3_prepare_v2(lite, "SELECT * FROM qzrecord ORDER BY date_time DESC LIMIT 10", -1, &liteTop,
                           nullptr) != SQLITE_OK)
        std::abort();
    bench::SqliteExec(lite, "BEGIN");
    double ourDates = 0, liteDates = 0;
    const int64_t ourTop = ExecuteAndFetchAll(top, studyProxy, ourDates);
    const int64_t liteTopRows = SqliteFetchAll(liteTop, liteDates);
    if (ourTop != 10 || liteTopRows != 10 || std::abs(ourDates - liteDates) > 1e-6)
    {
        std::fprintf(stderr, "TOP 10 results differ: %lld/%lld rows, dates %.6f/%.6f\n", (long long)ourTop,
                     (long long)liteTopRows, ourDates, liteDates);
        return 1;
    }
    double dateSink = 0;
    bench::TInterleavedRounds topRounds;
    topRounds.Add("ours", [&](uint64_t) { ExecuteAndFetchAll(top, studyProxy, dateSink); });
    topRounds.Add("sqlite", [&](uint64_t) { SqliteFetchAll(liteTop, dateSink); });
    topRounds.Run(rounds, 100);
    const bench::TSpread t = bench::Spread(micros(topRounds, "ours"));
    const bench::TSpread lt = bench::Spread(micros(topRounds, "sqlite"));
    std::printf("ORDER BY DATE_TIME DESC TOP 10 of 100,000 answers, by index, prepared, rows fetched:\n"
                "  ours %s   sqlite %s   target (sqlite + our fixed cost) %.2f: %s\n",
                bench::SpreadText(t, "%.2f").c_str(), bench::SpreadText(lt, "%.2f").c_str(),
                lt.Median + f.Median, t.Median <= lt.Median + f.Median ? "met" : "missed");
    bench::SqliteExec(lite, "COMMIT");
    sqlite3_finalize(liteTop);
    Check(top->Close(), "Close");

    // One-shot SELECT * FROM qzsc WHERE id=:id.
    std::vector<int32_t> ids;
    {
        bench::SqliteExec(lite,
                          "CREATE TABLE qzsc(id INTEGER PRIMARY KEY, exam_name TEXT, number INTEGER, "
                          "category TEXT, category_number INTEGER, category_main TEXT, keyword TEXT, "
                          "quest_state TEXT, quest_fig BLOB, ANSWER TEXT, correct TEXT, EXPLAIN_STATE TEXT, "
                          "EXPLAIN_FIG BLOB, point TEXT, hantei TEXT, ckmark TEXT, study_date REAL)");
        TqmSqlTableProxy* questions =
            studyProxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somReadOnly, true, u"");
        sqlite3_stmt* insert = nullptr;
        if (sqlite3_prepare_v2(lite, "INSERT INTO qzsc VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1,
                               &insert, nullptr) != SQLITE_OK)
            std::abort();
        bench::SqliteExec(lite, "BEGIN");
        for (bool more = questions->First(); more; more = questions->Next())
        {
            for (int32_t i = 0; i < questions->FieldCount(); ++i)
            {
                TqmSqlFieldProxy* field = questions->FieldC(i);
                const Variant value = field->GetValue(nullptr);
                const TqmFieldType type = field->GetType();
                if (value.IsNull())
                    sqlite3_bind_null(insert, i + 1);
                else if (type == qmtBlobGraphic)
                {
                    const std::vector<uint8_t> bytes = value.AsBytes();
                    sqlite3_bind_blob(insert, i + 1, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
                }
                else if (type == qmtWideString || type == qmtBlobWideMemo)
                {
                    const std::u16string text = value.AsString();
                    sqlite3_bind_text16(insert, i + 1, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
                }
                else if (type == qmtInt32)
                    sqlite3_bind_int64(insert, i + 1, value.AsInt64());
                else
                    sqlite3_bind_double(insert, i + 1, value.AsDouble());
            }
            ids.push_back(int32_t(questions->FieldC(0)->GetValue(nullptr).AsInt64()));
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        bench::SqliteExec(lite, "COMMIT");
        sqlite3_finalize(insert);
        qmFree(questions);
    }
    auto oneShot = [&](uint64_t aIndex)
    {
        const double id = ids[aIndex % ids.size()];
        TqmSqlParamList params(1);
        params[0].piParamType = qmptInput;
        params[0].piDataType = qmtDouble;
        params[0].piData.resize(8);
        std::memcpy(params[0].piData.data(), &id, 8);
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        Check(studyDatabase->StatementExecDirect(0, stQuery, u"SELECT * FROM qzsc WHERE id=:id ", nullptr,
                                                 params, nullptr, cursor, omReadOnly, nullptr, nullptr,
                                                 phase),
              "StatementExecDirect");
        auto* result = qmNew<TqmSqlTableProxy>(
            nullptr, studyProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r", u"", somReadOnly, false);
        int64_t rows = 0;
        for (bool more = result->First(); more; more = result->Next())
            rows += RowSum(*result) > 0;
        qmFree(result);
        if (rows != 1) std::abort();
    };
    auto liteOneShot = [&](uint64_t aIndex)
    { LiteOneShotById(lite, "SELECT * FROM qzsc WHERE id=?", ids[aIndex % ids.size()]); };
    bench::TInterleavedRounds byId;
    byId.Add("ours", oneShot);
    byId.Add("sqlite", liteOneShot);
    byId.Run(rounds, 10);
    const bench::TSpread o = bench::Spread(micros(byId, "ours"));
    const bench::TSpread lo = bench::Spread(micros(byId, "sqlite"));
    std::printf(
        "one-shot SELECT * FROM qzsc WHERE id=:id (Double), %zu questions, row fetched with its BLOBs:\n"
        "  ours %s   sqlite %s   ratio of medians %.0f (ours scans until WHERE reads through indexes)\n",
        ids.size(), bench::SpreadText(o, "%.1f").c_str(), bench::SpreadText(lo, "%.2f").c_str(),
        o.Median / lo.Median);

    // The same one-shot over a one-row table of qzsc's layout, on both sides.
    {
        TqmSqlTableProxy* questions =
            studyProxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somReadOnly, true, u"");
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        study::FillStudyDictionary(*dict);
        Check(static_cast<TqmServerDatabase*>(studyDatabase)
                  ->TableBuild(true, u"qzone", u"", dict, tsPersistent, false),
              "TableBuild");
        qmFree(dict);
        TqmSqlTableProxy* one =
            studyProxy->TableByName(nullptr, u"", u"qzone", u"", somWriteShared, true, u"");
        TqmSqlRecordCopier copier(true, false);
        for (int32_t i = 0; i < questions->FieldCount(); ++i)
            copier.Add(questions->FieldC(i), one->FieldC(i));
        questions->First();
        Check(studyProxy->StartTransaction(false, true, false), "StartTransaction");
        one->Insert();
        copier.Execute();
        one->Post(false);
        studyProxy->Commit();
        qmFree(one);
        qmFree(questions);
        bench::SqliteExec(lite,
                          "CREATE TABLE qzone AS SELECT * FROM qzsc WHERE id = " + std::to_string(ids[0]));
    }
    auto oneRow = [&](uint64_t)
    {
        const double id = ids[0];
        TqmSqlParamList params(1);
        params[0].piParamType = qmptInput;
        params[0].piDataType = qmtDouble;
        params[0].piData.resize(8);
        std::memcpy(params[0].piData.data(), &id, 8);
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        Check(studyDatabase->StatementExecDirect(0, stQuery, u"SELECT * FROM qzone WHERE id=:id ", nullptr,
                                                 params, nullptr, cursor, omReadOnly, nullptr, nullptr,
                                                 phase),
              "StatementExecDirect");
        auto* result = qmNew<TqmSqlTableProxy>(
            nullptr, studyProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r", u"", somReadOnly, false);
        int64_t rows = 0;
        for (bool more = result->First(); more; more = result->Next())
            rows += RowSum(*result) > 0;
        qmFree(result);
        if (rows != 1) std::abort();
    };
    auto liteOneRow = [&](uint64_t) { LiteOneShotById(lite, "SELECT * FROM qzone WHERE id=?", ids[0]); };
    bench::TInterleavedRounds oneRound;
    oneRound.Add("ours", oneRow);
    oneRound.Add("sqlite", liteOneRow);
    oneRound.Run(rounds, 50);
    const bench::TSpread one = bench::Spread(micros(oneRound, "ours"));
    const bench::TSpread liteOne = bench::Spread(micros(oneRound, "sqlite"));

    // Every question with its memos and images linked: the cost per row beyond the fixed cost.
    TqmAbstractStatement* whole = nullptr;
    Check(studyDatabase->StatementAlloc(whole, 0), "StatementAlloc");
    Check(whole->Prepare(stQuery, u"SELECT * FROM qzsc", nullptr), "Prepare");
    sqlite3_stmt* liteWhole = nullptr;
    if (sqlite3_prepare_v2(lite, "SELECT * FROM qzsc", -1, &liteWhole, nullptr) != SQLITE_OK) std::abort();
    auto fetchWhole = [&](uint64_t)
    {
        TqmAbstractCursor* cursor = nullptr;
        Check(whole->Exec(cursor, omReadOnly, nullptr), "Exec");
        auto* result = qmNew<TqmSqlTableProxy>(
            nullptr, studyProxy, static_cast<TqmSqlAbstractCursor*>(cursor), u"r", u"", somReadOnly, false);
        size_t rows = 0;
        for (bool more = result->First(); more; more = result->Next())
            rows += RowSum(*result) > 0;
        qmFree(result);
        if (rows != ids.size()) std::abort();
    };
    auto liteFetchWhole = [&](uint64_t)
    {
        size_t rows = 0;
        while (sqlite3_step(liteWhole) == SQLITE_ROW)
        {
            ++rows;
            for (int i = 0; i < sqlite3_column_count(liteWhole); ++i)
                if (sqlite3_column_type(liteWhole, i) == SQLITE_BLOB)
                    sqlite3_column_blob(liteWhole, i);
                else if (sqlite3_column_type(liteWhole, i) == SQLITE_TEXT)
                    sqlite3_column_text16(liteWhole, i);
        }
        sqlite3_reset(liteWhole);
        if (rows != ids.size()) std::abort();
    };
    bench::TInterleavedRounds wholeRounds;
    wholeRounds.Add("ours", fetchWhole);
    wholeRounds.Add("sqlite", liteFetchWhole);
    wholeRounds.Run(rounds, 2);
    std::vector<double> blobRow, liteBlobRow;
    const std::vector<double> ourWhole = micros(wholeRounds, "ours"),
                              liteWholeUs = micros(wholeRounds, "sqlite");
    for (size_t i = 0; i < ourWhole.size(); ++i)
    {
        blobRow.push_back((ourWhole[i] - f.Median) / double(ids.size()));
        liteBlobRow.push_back(liteWholeUs[i] / double(ids.size()));
    }
    sqlite3_finalize(liteWhole);
    Check(whole->Close(), "Close");
    const bench::TSpread br = bench::Spread(blobRow), lbr = bench::Spread(liteBlobRow);
    std::printf("one-shot by id over a one-row table of qzsc's layout:\n"
                "  ours %s   sqlite %s   target (sqlite + fixed cost + one BLOB row %.2f) %.2f: %s\n",
                bench::SpreadText(one, "%.1f").c_str(), bench::SpreadText(liteOne, "%.2f").c_str(), br.Median,
                liteOne.Median + f.Median + br.Median,
                one.Median <= liteOne.Median + f.Median + br.Median ? "met" : "missed");
    std::printf("per row of qzsc, memos and images linked, every value read: ours %s   sqlite step %s\n",
                bench::SpreadText(br, "%.2f").c_str(), bench::SpreadText(lbr, "%.2f").c_str());
    ReleaseDatabaseProxy(studyProxy);
    bench::SqliteExec(lite, "BEGIN");

    bench::SqliteExec(lite, "COMMIT");
    sqlite3_finalize(liteEmpty);
    sqlite3_finalize(liteAll);
    sqlite3_close(lite);
    Check(empty->Close(), "Close");
    Check(all->Close(), "Close");
    ReleaseDatabaseProxy(proxy);
    session->Close();
    qmFreeAndNil(engine);
    qmFreeAndNil(sql);
    qmStopConversionUnits();
    qmStopEngineUnits();
    std::string remove = "rm -rf '" + base + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", base.c_str());
    return 0;
}
