// Aggregates and GROUP BY beside SQLite in the same run, on the same generated study data (10,000
// questions, 100,000 answers): COUNT(*) of the answers, prepared; GROUP BY ID with COUNT(*) and SELECT
// DISTINCT ID, both read from the keys of an index on ID that the benchmark adds on both sides; each of the
// five statistics statements of the study program, prepared, every row fetched; and the 72 count statements
// of its category table one-shot (StatementExecDirect against sqlite3_prepare_v2 + step + finalize). SQLite
// runs in WAL with synchronous=FULL, its reads in one read transaction; its text columns carry a collation
// that compares with our collator under the answers' locale. Results are checked equal (rows and a sum of the
// numeric values) before timing; rounds interleave the contenders; min / median / max per round. Our fixed
// cost and cost per row are measured in the same run as the SELECT floor benchmark measures them (an empty
// and a 10,000-row three-integer table).
//
// Departures: SQLite's copy of qzsc holds only the columns the count statements read (ours has its
// memos and images), and the proxy and catalogue shares per statement are not split out.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/rel --target bench_SqlGroupBench
//   build/rel/bench/bench_SqlGroupBench [rounds]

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
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Nls.h"
#include "platform/StringList.h"
#include "platform/WideStrings.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrEngineUnits.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"
#include "tests/sql/SqlStudyStatements.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace qm;

constexpr int32_t cRows = 10000;

using bench::BuildIntegerTable;
using bench::Check;

// Every row of a result cursor read, every value decoded: rows, and the sum of the numeric values.
int64_t ReadCursor(TqmAbstractCursor* aCursor, TqmSqlDatabaseProxy* aProxy, double& aSum)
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
            const TqmFieldType type = result->FieldC(i)->GetType();
            if (!value.IsNull() && type != qmtWideString && type != qmtDate && type != qmtDateTime)
                aSum += value.AsDouble();
        }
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

// Every row stepped, every value read; numbers summed, texts decoded. Date columns (REAL here) are
// named by position and left out of the sum as ours are.
int64_t SqliteFetch(sqlite3_stmt* aStatement, double& aSum, int aSkipColumn = -1)
{
    int64_t rows = 0;
    while (sqlite3_step(aStatement) == SQLITE_ROW)
    {
        ++rows;
        for (int i = 0; i < sqlite3_column_count(aStatement); ++i)
        {
            const int type = sqlite3_column_type(aStatement, i);
            if (type == SQLITE_TEXT)
                sqlite3_column_text16(aStatement, i);
            else if ((type == SQLITE_INTEGER || type == SQLITE_FLOAT) && i != aSkipColumn)
                aSum += sqlite3_column_double(aStatement, i);
        }
    }
    sqlite3_reset(aStatement);
    return rows;
}

// The floor benchmark's fetch of three integer columns.
int64_t FetchInts(TqmAbstractStatement* aStatement, TqmSqlDatabaseProxy* aProxy)
{
    double sum = 0;
    return ExecuteAndFetch(aStatement, aProxy, sum);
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

// Copies a table of ours into SQLite's table of the same column order.
void CopyToSqlite(sqlite3* aLite, TqmSqlTableProxy& aTable, const std::string& aName,
                  const std::vector<int32_t>& aFields)
{
    std::string marks;
    for (size_t i = 0; i < aFields.size(); ++i)
        marks += i ? ",?" : "?";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(aLite, ("INSERT INTO " + aName + " VALUES(" + marks + ")").c_str(), -1, &insert,
                           nullptr) != SQLITE_OK)
        std::abort();
    bench::SqliteExec(aLite, "BEGIN");
    for (bool more = aTable.First(); more; more = aTable.Next())
    {
        for (size_t k = 0; k < aFields.size(); ++k)
        {
            TqmSqlFieldProxy* field = aTable.FieldC(aFields[k]);
            const Variant value = field->GetValue(nullptr);
            const TqmFieldType type = field->GetType();
            const int column = int(k) + 1;
            if (value.IsNull())
                sqlite3_bind_null(insert, column);
            else if (type == qmtWideString)
            {
                const std::u16string text = value.AsString();
                sqlite3_bind_text16(insert, column, text.data(), int(text.size() * 2), SQLITE_TRANSIENT);
            }
            else if (type == qmtInt32)
                sqlite3_bind_int64(insert, column, value.AsInt64());
            else
                sqlite3_bind_double(insert, column, value.AsDouble());
        }
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    bench::SqliteExec(aLite, "COMMIT");
    sqlite3_finalize(insert);
}

std::string Replace(std::string aText, const std::string& aFrom, const std::string& aTo)
{
    for (size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
        aText.replace(at, aFrom.size(), aTo);
    return aText;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string base = bench::ScratchFolder("qmgroupbench");

    TqmSqlEngine* sql = nullptr;
    TqmServerEngine* engine = bench::StartSqlEngine(sql);
    TqmAbstractSession* session = nullptr;
    Check(engine->SessionOpen(session, u"bench", u"", u"bench", 0), "SessionOpen");

    // The study data.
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
        study::GenerateStudyData(*clientDatabase, 7, {10000, 100000, 400});
        qmFree(clientDatabase);
        qmFree(clientSession);
    }
    TqmAbstractDatabase* database = nullptr;
    Check(session->DatabaseOpen(database, u"Path", studyFolder, nullptr, omReadWrite, smShared, 0),
          "DatabaseOpen");
    auto* server = static_cast<TqmServerDatabase*>(database);
    TqmSqlDatabaseProxy* proxy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    BuildIntegerTable(server, proxy, u"t0", 0);
    BuildIntegerTable(server, proxy, u"t3", cRows);

    sqlite3* lite = nullptr;
    lite = bench::OpenSqliteDurable(base + "/lite.db");
    TCollation collation;
    int64_t studyRuns = 0;
    bench::SqliteExec(lite, "CREATE TABLE t0(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    bench::SqliteExec(lite, "CREATE TABLE t3(a INTEGER PRIMARY KEY, b INTEGER, c INTEGER)");
    bench::SqliteExec(lite, "BEGIN");
    for (int32_t i = 0; i < cRows; ++i)
        bench::SqliteExec(lite, "INSERT INTO t3 VALUES(" + std::to_string(i + 1) + "," +
                                    std::to_string(i * 7 % 1000) + "," + std::to_string(i / 3) + ")");
    bench::SqliteExec(lite, "COMMIT");
    {
        TqmSqlTableProxy* answers =
            proxy->TableByName(nullptr, u"", study::cAnswerTable, u"", somWriteShared, true, u"");
        if (TqmLocaleDescriptor* locale = answers->FieldByName(u"EXAM_NAME")->GetLocaleDesc())
        {
            collation.Locale = locale->Locale();
            collation.Flags = locale->Flags();
        }
        if (sqlite3_create_collation_v2(lite, "QMTEXT", SQLITE_UTF16_ALIGNED, &collation, CollateUtf16,
                                        nullptr) != SQLITE_OK)
            std::abort();
        bench::SqliteExec(lite,
                          "CREATE TABLE qzrecord(exam_name TEXT COLLATE QMTEXT, number INTEGER, category "
                          "TEXT COLLATE QMTEXT, category_number INTEGER, category_main TEXT COLLATE "
                          "QMTEXT, keyword TEXT COLLATE QMTEXT, ans TEXT COLLATE QMTEXT, hantei TEXT "
                          "COLLATE QMTEXT, date_time REAL, id INTEGER, mis REAL, study_date REAL, "
                          "ans_time REAL)");
        CopyToSqlite(lite, *answers, "qzrecord", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        TStringList columns;
        columns.Add(u"ID");
        answers->AddIndex(u"ByAnswerId", columns, idAll, false, false);
        bench::SqliteExec(lite, "CREATE INDEX ByAnswerId ON qzrecord(id)");
        std::printf("answers: %u\n", answers->GetRecordCount());
        qmFree(answers);

        TqmSqlTableProxy* runs =
            proxy->TableByName(nullptr, u"", study::cRunTable, u"", somReadOnly, true, u"");
        bench::SqliteExec(lite,
                          "CREATE TABLE gcount(start_date_time REAL, end_date_time REAL, study_time REAL, "
                          "study_date REAL, study_sec INTEGER)");
        CopyToSqlite(lite, *runs, "gcount", {0, 1, 2, 3, 4});
        for (bool more = runs->First(); more; more = runs->Next())
            studyRuns += !runs->FieldByName(u"STUDY_SEC")->GetValue(nullptr).IsNull();
        qmFree(runs);

        TqmSqlTableProxy* questions =
            proxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somReadOnly, true, u"");
        bench::SqliteExec(lite,
                          "CREATE TABLE qzsc(id INTEGER PRIMARY KEY, category TEXT COLLATE QMTEXT, hantei "
                          "TEXT COLLATE QMTEXT)");
        CopyToSqlite(lite, *questions, "qzsc",
                     {questions->FieldByName(u"id")->Index(), questions->FieldByName(u"category")->Index(),
                      questions->FieldByName(u"hantei")->Index()});
        std::printf("questions: %u\n", questions->GetRecordCount());
        qmFree(questions);
    }

    // Our floor, as the SELECT floor benchmark measures it.
    const bench::TRowFloor ourFloor = bench::MeasureRowFloor(
        database, rounds, cRows, [&](TqmAbstractStatement* aStatement) { FetchInts(aStatement, proxy); });
    const bench::TSpread& f = ourFloor.Fixed;
    const bench::TSpread& r = ourFloor.PerRow;
    std::printf(
        "%d rounds, microseconds (min / median / max); SQLite WAL, synchronous=FULL, collation QMTEXT\n",
        rounds);
    std::printf("our floor for n rows: %.2f + n x %.3f microseconds\n", f.Median, r.Median);

    // The prepared statements: ours, SQLite's, the rows the path writes (grouping table and result)
    // and the target's factor.
    std::map<std::string, std::u16string> texts;
    for (const sqltest::TStatement& statement : sqltest::FixedStatements())
        texts[statement.Name] = statement.Text;
    struct TCase
    {
        std::string Name;
        std::u16string Ours;
        double Factor;
        // Rows of the grouping table, -1 when the path writes none but the result's.
        int64_t GroupingRows;
        int SkipColumn;
    };
    std::vector<TCase> cases = {
        {"COUNT(*) of the answers", u"SELECT count(*) FROM \"qzsc:qzrecord\"", 1.0, -2, -1},
        // Read from the keys of the index on ID: at most SQLite's covering-index scan plus our floor for
        // the result rows.
        {"GROUP BY ID, COUNT(*)", u"SELECT id, count(*) FROM \"qzsc:qzrecord\" GROUP BY id", 1.0, -1, -1},
        {"SELECT DISTINCT ID", u"SELECT DISTINCT id FROM \"qzsc:qzrecord\"", 1.0, -1, -1},
    };
    for (const char* name : {"statistics/per question", "statistics/per question after an answer",
                             "statistics/per middle category", "statistics/per examination",
                             "statistics/per answer day", "statistics/study minutes"})
        cases.push_back({name, texts[name], 1.5, 100000, -1});
    cases.back().SkipColumn = 0;
    cases.back().GroupingRows = studyRuns;
    cases[cases.size() - 2].SkipColumn = 0;
    bench::SqliteExec(lite, "BEGIN");
    for (const TCase& c : cases)
    {
        std::string liteText = Replace(Replace(Utf16ToUtf8(c.Ours), "\"qzsc:qzrecord\"", "qzrecord"),
                                       "\"qzsc:gcount\"", "gcount");
        // Our SUM of integers divided by an integer is a real stored in an integer column, rounded half
        // to even.
        liteText =
            Replace(liteText, "sum(study_sec)/60",
                    "(CASE WHEN sum(study_sec)%60=30 AND (sum(study_sec)/60)%2=0 THEN sum(study_sec)/60 "
                    "ELSE round(sum(study_sec)/60.0) END)");
        TqmAbstractStatement* ours = nullptr;
        Check(database->StatementAlloc(ours, 0), "StatementAlloc");
        Check(ours->Prepare(stQuery, c.Ours, nullptr), "Prepare");
        sqlite3_stmt* theirs = nullptr;
        if (sqlite3_prepare_v2(lite, liteText.c_str(), -1, &theirs, nullptr) != SQLITE_OK)
        {
            std::fprintf(stderr, "sqlite prepare: %s\n", sqlite3_errmsg(lite));
            return 1;
        }
        double ourSum = 0, liteSum = 0;
        const int64_t ourRows = ExecuteAndFetch(ours, proxy, ourSum);
        const int64_t liteRows = SqliteFetch(theirs, liteSum, c.SkipColumn);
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
        timing.Run(rounds, c.GroupingRows == -2 ? 50 : 1);
        const std::vector<double> o = timing.Micros("ours"), l = timing.Micros("sqlite");
        std::vector<double> ratios;
        for (size_t i = 0; i < o.size() && i < l.size(); ++i)
            ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
        const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
        // The rows the path must write: the grouping table's and the result's (COUNT(*) none).
        const int64_t written = c.GroupingRows == -2 ? 0 : std::max<int64_t>(c.GroupingRows, 0) + ourRows;
        const double target = c.Factor * sl.Median + f.Median + double(written) * r.Median;
        std::printf("%s (%lld rows):\n  ours %s   sqlite %s   ratio %s   target %.0f: %s\n", c.Name.c_str(),
                    (long long)ourRows, bench::SpreadText(so, "%.0f").c_str(),
                    bench::SpreadText(sl, "%.0f").c_str(), bench::SpreadText(sr, "%.2f").c_str(), target,
                    so.Median <= target ? "met" : "missed");
        sqlite3_finalize(theirs);
        Check(ours->Close(), "Close");
    }
    bench::SqliteExec(lite, "COMMIT");

    // The 72 count statements one-shot.
    std::vector<std::u16string> counts;
    for (const char* name : {"menu/all questions", "menu/all answered", "menu/all correct"})
        counts.push_back(texts[name]);
    for (const sqltest::TTemplate& form : sqltest::Templates())
        if (form.Name.rfind("menu/", 0) == 0)
            for (const std::u16string& name : *form.Names)
                counts.push_back(form.Compose(name));
    std::vector<std::string> liteCounts;
    for (const std::u16string& text : counts)
        liteCounts.push_back(Utf16ToUtf8(text));
    auto ourCount = [&](size_t i, double& aSum)
    {
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        TqmSqlParamList none;
        Check(database->StatementExecDirect(0, stQuery, counts[i], nullptr, none, nullptr, cursor, omReadOnly,
                                            nullptr, nullptr, phase),
              "StatementExecDirect");
        return ReadCursor(cursor, proxy, aSum);
    };
    auto liteCount = [&](size_t i, double& aSum)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(lite, liteCounts[i].c_str(), -1, &statement, nullptr) != SQLITE_OK)
            std::abort();
        const int64_t rows = SqliteFetch(statement, aSum);
        sqlite3_finalize(statement);
        return rows;
    };
    for (size_t i = 0; i < counts.size(); ++i)
    {
        double ourSum = 0, liteSum = 0;
        if (ourCount(i, ourSum) != 1 || liteCount(i, liteSum) != 1 || ourSum != liteSum)
        {
            std::fprintf(stderr, "count statement %zu differs: %.0f/%.0f\n", i, ourSum, liteSum);
            return 1;
        }
    }
    double sink = 0;
    bench::TInterleavedRounds countRounds;
    countRounds.Add("ours", [&](uint64_t k) { ourCount(size_t(k % counts.size()), sink); });
    countRounds.Add("sqlite", [&](uint64_t k) { liteCount(size_t(k % counts.size()), sink); });
    countRounds.Run(rounds, int(counts.size()));
    const std::vector<double> o = countRounds.Micros("ours"), l = countRounds.Micros("sqlite");
    std::vector<double> ratios;
    for (size_t i = 0; i < o.size() && i < l.size(); ++i)
        ratios.push_back(l[i] > 0 ? o[i] / l[i] : 0);
    const bench::TSpread so = bench::Spread(o), sl = bench::Spread(l), sr = bench::Spread(ratios);
    std::printf(
        "72 count statements one-shot, per statement:\n  ours %s   sqlite %s   ratio %s   target %.0f: %s\n",
        bench::SpreadText(so, "%.0f").c_str(), bench::SpreadText(sl, "%.0f").c_str(),
        bench::SpreadText(sr, "%.2f").c_str(), sl.Median + f.Median,
        so.Median <= sl.Median + f.Median ? "met" : "missed");
    std::printf("(checksum %lld)\n", (long long)std::fmod(sink, 1000.0));

    sqlite3_close(lite);
    ReleaseDatabaseProxy(proxy);
    return 0;
}
