// The query components over the in-process server engine and its SQL engine, on the test file system:
// the statements the engine runs reach it through one direct execution (or a prepared statement that
// lives across opens), failures come back by phase with the engine's text and its log, a stored routine
// is unknown, and the study program's work: every statement it sends, checked against a reference
// computation on generated study data, its three UPDATEs, a headless replay of start-up and of answering
// a question, a database transaction around UPDATEs and a table post, SQL WHERE filters of a table and
// CHECK validations met by a post.
//
// A statement the engine refuses as not there yet fails the test with the engine's message.

#include "../sql/SqlStudyStatements.h"
#include "StudySqlEngine.h"
#include "StudyReference.h"

#include "client/qmdbQuery.h"
#include "client/qmdbStoredProc.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "dictionary/qmsdValidationEngines.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// Each of the three updates finds its row by id through named parameters, so a query can be kept
// and rebound for the next question. Bind both parameters before ExecSQL; binding :nowid alone
// reuses whatever value the first parameter held before.
const std::u16string cJudgementUpdate = u"update QZSC set hantei=:nowhantei where id=:nowid";
const std::u16string cMarkUpdate = u"update QZSC set ckmark=:nowckmark where id=:nowid";
const std::u16string cDateUpdate = u"update QZSC set study_date=:nowstudy_date where id=:nowid";

// The base fixture supplies the database component and the SQL engine object behind it. The
// helpers here build queries on that database and look into that engine's statement list, so a
// test can check both what the component reports and what it leaves behind in the engine.
class EngineQueryTest : public StudySqlEngineTest
{
  protected:
    // Hands back a query that is neither prepared nor open, so a test decides which route reaches
    // the engine. The name matters: failure messages begin with it, and the tests search for texts
    // such as "qrySyntax: Query preparation failed".
    TOwned<TqmQuery> Query(const std::u16string& aName, const std::u16string& aText)
    {
        // Built without an owner component, so the returned handle alone decides how long the
        // query lives.
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(aName);
        query->SetDatabase(fDatabase.get());
        query->SQL().SetText(aText);
        return query;
    }
    // The SQL engine's live statements.
    int LiveStatements()
    {
        // The padlock is held for the whole walk, because the links between statements must not
        // change while they are being followed.
        std::lock_guard hold(fSql->StatementsPadlock());
        int count = 0;
        for (TqmSqlStatement* statement = fSql->StatementsHead(); statement;
             statement = statement->sqsSqlEngineNext)
            ++count;
        return count;
    }
    // Empty when the engine prepares the statement; else the engine's message saying which part of it
    // is not there yet.
    std::string NotYetExecuted(const std::u16string& aStatement)
    {
        // Only prepares, so an UPDATE can be probed with its parameters still unbound and without
        // changing a row. Other database errors also end in the empty answer; the test then meets
        // them itself when it runs the statement.
        TOwned<TqmQuery> probe = Query(u"qryProbe", aStatement);
        try
        {
            probe->Prepare();
        }
        catch (const EqmDatabaseError& e)
        {
            if (e.Message().find(u"Method not implemented") != std::u16string::npos)
                return Utf16ToUtf8(e.Message());
        }
        return {};
    }
    // Empty when the statement opens; else the engine's refusal of a form it does not run yet.
    std::string NotYetRun(const std::u16string& aStatement)
    {
        // Opens the statement, because some forms pass preparation and are refused only when run.
        // Unlike the preparing probe, it passes on a database error of another kind instead of
        // swallowing it.
        TOwned<TqmQuery> probe = Query(u"qryProbe", aStatement);
        try
        {
            probe->Open();
        }
        catch (const EqmDatabaseError& e)
        {
            if (e.Message().find(u"not supported yet") != std::u16string::npos)
                return Utf16ToUtf8(e.Message());
            throw;
        }
        return {};
    }
    void MakeStudyData(const study::TStudyDataSize& aSize)
    {
        // The tables must exist before the generator fills them. The first number of aSize is the
        // count of questions: {90, 900, 12} gives the 90 that the reference test asserts.
        CreateStudyTables();
        study::GenerateStudyData(*fDatabase, 53, aSize);
    }
};

// FAIL() returns from the function it stands in, so use this directly in a test body; inside a
// helper the test would carry on. The message is declared in the if itself, which keeps it alive
// for the output and lets the macro appear several times in one body.
#define QM_FAIL_UNLESS_RUNS(aStatement)                                                                      \
    if (const std::string missing = NotYetRun(aStatement); !missing.empty())                                 \
    FAIL() << "the SQL engine does not run this statement: " << missing

// The variant for statements that must not run yet, such as the UPDATEs: it stops at preparation,
// so the study data stays as generated.
#define QM_FAIL_UNLESS_EXECUTED(aStatement)                                                                  \
    if (const std::string missing = NotYetExecuted(aStatement); !missing.empty())                            \
    FAIL() << "the SQL engine does not execute this statement: " << missing

// ---------------------------------------------------------------------------------------------------
// What the engine runs today

TEST_F(EngineQueryTest, StatementsReachTheEngineAndBringBackItsLog)
{
    // The script holds nothing but the switch that turns the log on, so whatever Log() contains
    // afterwards comes from the engine and not from a statement's work.
    TOwned<TqmQuery> logged = Query(u"qryLog", u"#L+");
    logged->ExecSQL();
    EXPECT_EQ(logged->RowsAffected(), 0);
    ASSERT_GT(logged->Log().Count(), 0);
    // Searching backwards from position 0 can match only at position 0, so this is a test for how
    // the line starts. The version that follows the prefix is left open.
    EXPECT_EQ(logged->Log().Strings(0).rfind(u"[000000] Engine version: ", 0), 0u)
        << Utf16ToUtf8(logged->Log().Strings(0));
    EXPECT_EQ(LiveStatements(), 0) << "a direct execution leaves no statement behind";

    // A statement without result set opened ends closed.
    TOwned<TqmQuery> timeout = Query(u"qryTimeout", u"#T 5000");
    timeout->Open();
    EXPECT_FALSE(timeout->Active());
    EXPECT_EQ(timeout->RowsAffected(), 0);

    TOwned<TqmQuery> passwords = Query(u"qryPasswords", u"SET PASSWORDS ADD 'kagi'");
    passwords->ExecSQL();
    EXPECT_EQ(passwords->RowsAffected(), 0);
}

// An explicit Prepare puts one statement into the engine's list, and later runs reuse it. The
// count must therefore stay at 1 through the loop: 0 would mean a run dropped the statement, 2
// that a run made its own beside it.
TEST_F(EngineQueryTest, APreparedStatementLivesAcrossExecutionsUntilUnprepared)
{
    TOwned<TqmQuery> query = Query(u"qryTimeout", u"#T 5000");
    query->Prepare();
    EXPECT_EQ(LiveStatements(), 1);
    for (int i = 0; i < 3; ++i)
    {
        // Open and ExecSQL alternate on the same prepared statement, to show that neither way of
        // running it releases it or prepares it anew.
        query->Open();
        EXPECT_FALSE(query->Active());
        query->ExecSQL();
        EXPECT_EQ(LiveStatements(), 1);
    }
    query->Unprepare();
    EXPECT_EQ(LiveStatements(), 0);
    // Prepared a second time so that closing the database has a live statement to release.
    query->Prepare();
    fDatabase->Close();
    EXPECT_FALSE(query->Prepared()) << "closing the database unprepares its queries";
    EXPECT_EQ(LiveStatements(), 0);
}

// Both failures are provoked twice, once by direct execution and once after an explicit Prepare.
// The phase named in the message must be the same on both routes: the syntax error belongs to
// preparation even when ExecSQL raises it.
TEST_F(EngineQueryTest, FailuresCarryThePhaseAndTheEnginesText)
{
    for (const bool prepared : {false, true})
    {
        TOwned<TqmQuery> syntax = Query(u"qrySyntax", u"SET PASSWORD 'a'");
        try
        {
            // On the prepared route the exception already leaves here and ExecSQL is not reached;
            // on the direct route ExecSQL raises it.
            if (prepared) syntax->Prepare();
            syntax->ExecSQL();
            // ADD_FAILURE records the failure and goes on, so the rest of the round and the other
            // route are still checked.
            ADD_FAILURE() << "a syntax error passed";
        }
        catch (const EqmDatabaseError& e)
        {
            EXPECT_NE(e.ErrorCode(), 0u);
            EXPECT_NE(e.Message().find(u"qrySyntax: Query preparation failed: \r\n"), std::u16string::npos)
                << Utf16ToUtf8(e.Message());
            // Positions count from 1: "SET PASSWORD " takes 13 characters, so the quote that opens
            // 'a' stands at 14.
            EXPECT_NE(e.Message().find(u"Syntax error at line 1 pos 14"), std::u16string::npos)
                << Utf16ToUtf8(e.Message());
        }
        EXPECT_FALSE(syntax->Prepared());

        // The log of a failing execution comes back through the error.
        TOwned<TqmQuery> failing = Query(u"qryFailing", u"#L+ #T 99999999999");
        try
        {
            if (prepared) failing->Prepare();
            failing->ExecSQL();
            ADD_FAILURE() << "an invalid timeout passed";
        }
        catch (const EqmDatabaseError& e)
        {
            EXPECT_NE(e.ErrorCode(), 0u);
            EXPECT_NE(e.Message().find(u"qryFailing: Query execution failed: \r\n"), std::u16string::npos)
                << Utf16ToUtf8(e.Message());
            EXPECT_NE(e.Message().find(u"Invalid script timeout: 99999999999"), std::u16string::npos);
            // The log is delivered through Log(), so no trace of it may appear in the message
            // text.
            EXPECT_EQ(e.Message().find(u"SqlLog"), std::u16string::npos);
        }
        // An assertion that stops the test, because the next line reads the first log entry and
        // needs one to be there.
        ASSERT_GT(failing->Log().Count(), 0) << prepared;
        EXPECT_EQ(failing->Log().Strings(0).rfind(u"[000000] Engine version: ", 0), 0u);
        EXPECT_FALSE(failing->Active());
    }
    // The prepared failing queries went out of scope with each round, so nothing may remain in the
    // engine even after errors.
    EXPECT_EQ(LiveStatements(), 0);
}

// Three ways into the routine must fail alike, in the preparation phase. The message carries two
// names: spProc1 is the component, Proc1 the routine it asked for.
TEST_F(EngineQueryTest, AStoredRoutineIsUnknownForNow)
{
    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetName(u"spProc1");
    proc->SetDatabase(fDatabase.get());
    proc->SetStoredProcName(u"Proc1");
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { proc->ExecProc(); }, [&] { proc->Open(); },
                                            [&] { proc->Prepare(); }})
    {
        const std::u16string message = ErrorOf(call);
        EXPECT_NE(message.find(u"spProc1: Query preparation failed: \r\n"), std::u16string::npos)
            << Utf16ToUtf8(message);
        EXPECT_NE(message.find(u"A stored procedure with the name Proc1 does not exist"),
                  std::u16string::npos);
    }
    EXPECT_FALSE(proc->Prepared());
}

// A procedure made by a query and run through the stored-procedure component with parameters the
// caller made: its OUT and INOUT values come back into the component's parameters, every time.
TEST_F(EngineQueryTest, AStoredProcedureRunsWithTheCallersParameters)
{
    // The body gives each parameter direction something visible to do: y is computed from x alone,
    // while z is read and written back with a '+' added.
    TOwned<TqmQuery> create =
        Query(u"qryCreate", u"CREATE PROCEDURE Twice(IN x INTEGER, OUT y INTEGER, INOUT z "
                            u"VARCHAR(20)) BEGIN SET y = x * 2; SET z = z || '+'; END");
    create->ExecSQL();
    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetName(u"spTwice");
    proc->SetDatabase(fDatabase.get());
    proc->SetStoredProcName(u"Twice");
    // The parameters are made by hand with the names, types and directions of the procedure's own
    // declaration, rather than being fetched from the engine.
    proc->Params().CreateParam(ftInteger, u"x", ptInput);
    proc->Params().CreateParam(ftInteger, u"y", ptOutput);
    proc->Params().CreateParam(ftWideString, u"z", ptInputOutput);
    // Two runs with different input show that results do not stick: 21 must give 42, then 5 must
    // give 10. z is set to "a" again before each run; without that the second call would start
    // from "a+" and return "a++".
    for (int32_t x : {21, 5})
    {
        proc->ParamByName(u"x")->SetAsInteger(x);
        proc->ParamByName(u"z")->SetAsWideString(u"a");
        proc->ExecProc();
        EXPECT_EQ(proc->ParamByName(u"y")->AsInteger(), x * 2);
        EXPECT_EQ(Utf16ToUtf8(proc->ParamByName(u"z")->AsString()), "a+");
    }
}

// A prepared query opened again after its parameter took another type (or NULL): each run answers
// with the value and type the parameter has now, in the select list and in lookups and ranges on an
// indexed integer column.
TEST_F(EngineQueryTest, APreparedQueryTakesTheTypeItsParameterHasNow)
{
    // The index on b gives the equality and range cases a column that can be searched by key,
    // where a parameter of another type has to be matched against integer keys.
    Query(u"qryMake", u"CREATE TABLE pt (a INTEGER, b INTEGER)")->ExecSQL();
    Query(u"qryIndex", u"CREATE INDEX ptb ON pt (b)")->ExecSQL();
    Query(u"qryFill", u"INSERT INTO pt (a, b) VALUES (1, 10), (2, 20), (3, 30)")->ExecSQL();
    using TSet = std::function<void(TParam&)>;
    const TSet integer20 = [](TParam& p) { p.SetAsInteger(20); };
    // Lies between two stored values on purpose. If it were cut to 20 for the integer column, "b =
    // :p" would wrongly find row 2 and "b < :p" would lose it.
    const TSet float20half = [](TParam& p) { p.SetAsFloat(20.5); };
    const TSet float30 = [](TParam& p) { p.SetAsFloat(30.0); };
    const TSet integer10 = [](TParam& p) { p.SetAsInteger(10); };
    const TSet cleared = [](TParam& p) { p.Clear(); };
    // One run of the prepared query: Set changes the parameter, Rows is the expected result as
    // text. Commas part the fields, semicolons the rows, and a NULL field reads "null", so "1;2"
    // is two rows of one field and "" is no row.
    struct Step
    {
        TSet Set;
        const char* Rows;
    };
    struct Case
    {
        const char16_t* Text;
        std::vector<Step> Steps;
    };
    // The order of the steps is part of the test, since each run follows one with another type or
    // value. In the range case 20 gives row 1, 20.5 gives rows 1 and 2, 10 gives none, 30.0 gives
    // rows 1 and 2, and a cleared parameter gives none, because a comparison with NULL is not
    // true.
    const Case cases[] = {
        {u"SELECT :p, a FROM pt WHERE a = 1",
         {{[](TParam& p) { p.SetAsInteger(1); }, "1,1"},
          {[](TParam& p) { p.SetAsWideString(u"abc"); }, "abc,1"},
          {[](TParam& p) { p.SetAsFloat(2.5); }, "2.5,1"},
          {cleared, "null,1"},
          {[](TParam& p) { p.SetAsWideString(u"xyz"); }, "xyz,1"},
          {[](TParam& p) { p.SetAsInteger(4); }, "4,1"}}},
        {u"SELECT a FROM pt WHERE b = :p",
         {{integer20, "2"}, {float20half, ""}, {float30, "3"}, {cleared, ""}, {integer10, "1"}}},
        {u"SELECT a FROM pt WHERE b < :p ORDER BY a",
         {{integer20, "1"}, {float20half, "1;2"}, {integer10, ""}, {float30, "1;2"}, {cleared, ""}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TOwned<TqmQuery> query = Query(u"qryTyped", c.Text);
        // Prepared once, before the parameter has been given a value; all steps of the case then
        // run on this one preparation.
        query->Prepare();
        for (size_t i = 0; i < c.Steps.size(); ++i)
        {
            c.Steps[i].Set(*query->ParamByName(u"p"));
            query->Open();
            std::u16string rows;
            // With no rows the loop is skipped and the text stays empty, which is what the ""
            // steps expect.
            for (; !query->Eof(); query->Next())
            {
                if (!rows.empty()) rows += u";";
                for (int32_t f = 0; f < query->FieldCount(); ++f)
                {
                    TField* field = query->Fields()[f];
                    rows +=
                        (f ? u"," : u"") + (field->IsNull() ? std::u16string(u"null") : field->AsString());
                }
            }
            // Closed before the next step sets the parameter, so the following Open runs the
            // statement afresh with the new value.
            query->Close();
            EXPECT_EQ(Utf16ToUtf8(rows), c.Steps[i].Rows) << "run " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The study program's statements

TEST_F(EngineQueryTest, EveryStudyStatementReturnsTheReferenceRows)
{
    MakeStudyData({90, 900, 12});
    QM_FAIL_UNLESS_EXECUTED(u"select * from QZSC");
    // The tables are read into memory once, and the expected rows are computed from this copy. The
    // statements checked below do not change data, so it stays valid throughout.
    const TStudyTables tables = ReadStudyTables(*fDatabase);
    ASSERT_EQ(tables.Questions.size(), 90u);
    // The floor drops the time of day and leaves the day number, the unit in which study days are
    // compared.
    const int32_t today = int32_t(std::floor(Date()));
    int checked = 0;
    const auto check =
        [&](const std::string& aName, const std::u16string& aChosen, const std::u16string& aText)
    {
        // The trace names the statement and the chosen value in each failure; with hundreds of
        // composed statements a difference could not be placed otherwise.
        SCOPED_TRACE(aName + " " + Utf16ToUtf8(aChosen));
        TOwned<TqmQuery> query = Query(u"qryQuestSelect", u"");
        // The program's lines arrive as one text with CR LF after each.
        query->SQL().SetText(aText);
        EXPECT_EQ(query->SQL().Text(), aText);
        // A statement with a parameter is taken to have one called id, and it is bound to the
        // eighth question, an id known to exist.
        if (query->ParamCount() > 0) query->ParamByName(u"id")->SetAsFloat(tables.Questions[7].Id);
        query->Open();
        // Inside the lambda this assertion leaves only the lambda: the remaining statements are
        // still checked, and the one that failed is not counted.
        ASSERT_TRUE(query->Active());
        for (const std::string& difference : CompareWithReference(tables, aName, aChosen, *query, today))
            ADD_FAILURE() << difference;
        ++checked;
    };
    // Statements named as updates bring back no rows to compare, so they are passed over here; the
    // next test runs the three updates and checks their effect.
    for (const sqltest::TStatement& statement : sqltest::FixedStatements())
        if (statement.Name.find("update") == std::string::npos) check(statement.Name, u"", statement.Text);
    // Each template is composed once for every name in its list, which is where most of the
    // statements come from.
    for (const sqltest::TTemplate& form : sqltest::Templates())
        for (const std::u16string& name : *form.Names)
            check(form.Name, name, form.Compose(name));
    // A floor on the count, so that empty or shortened statement lists cannot let the test pass
    // without checking anything.
    EXPECT_GT(checked, 400);
}

// Runs the three updates on one question and then compares the whole table with a copy read
// beforehand, so a change to any other row shows up as well as a missing change to the target.
TEST_F(EngineQueryTest, TheThreeUpdatesChangeOneRowEach)
{
    MakeStudyData({30, 100, 3});
    QM_FAIL_UNLESS_EXECUTED(cJudgementUpdate);
    const TStudyTables before = ReadStudyTables(*fDatabase);
    // A reference into the copy read before the updates, so it keeps showing the old values while
    // the table changes.
    const TStudyQuestion& target = before.Questions[11];
    const TDateTime today = Date();

    TOwned<TqmQuery> judgement = Query(u"qryHanteiRecord", cJudgementUpdate);
    judgement->ParamByName(u"nowhantei")->SetAsString(u"×");
    judgement->ParamByName(u"nowid")->SetAsFloat(target.Id);
    judgement->ExecSQL();
    EXPECT_EQ(judgement->RowsAffected(), 1);
    TOwned<TqmQuery> mark = Query(u"qryCheckOnOff", cMarkUpdate);
    mark->ParamByName(u"nowckmark")->SetAsString(u" ");
    mark->ParamByName(u"nowid")->SetAsFloat(target.Id);
    mark->ExecSQL();
    EXPECT_EQ(mark->RowsAffected(), 1);
    TOwned<TqmQuery> date = Query(u"qryAnsDateRecord", cDateUpdate);
    date->ParamByName(u"nowstudy_date")->SetAsDate(today);
    date->ParamByName(u"nowid")->SetAsFloat(target.Id);
    date->ExecSQL();
    EXPECT_EQ(date->RowsAffected(), 1);

    const TStudyTables after = ReadStudyTables(*fDatabase);
    ASSERT_EQ(after.Questions.size(), before.Questions.size());
    for (size_t i = 0; i < after.Questions.size(); ++i)
    {
        // Rows are paired by position, which relies on both reads returning the questions in the
        // same order and on the equal sizes asserted above.
        const TStudyQuestion& q = after.Questions[i];
        if (q.Id != target.Id)
        {
            EXPECT_EQ(q.Hantei, before.Questions[i].Hantei) << q.Id;
            EXPECT_EQ(q.Ckmark, before.Questions[i].Ckmark) << q.Id;
            EXPECT_EQ(q.StudyDay, before.Questions[i].StudyDay) << q.Id;
            continue;
        }
        EXPECT_EQ(q.Hantei, std::u16string(u"×"));
        EXPECT_EQ(q.Ckmark, std::u16string(u" ")) << "a removed mark is one blank, not NULL";
        EXPECT_EQ(q.StudyDay, int32_t(std::floor(today)));
    }
    // The query is run again with only the id rebound. No question has id -1, so the count must
    // fall from the earlier 1 to 0 rather than keep its old value.
    judgement->ParamByName(u"nowid")->SetAsFloat(-1);
    judgement->ExecSQL();
    EXPECT_EQ(judgement->RowsAffected(), 0);
}

// The main window's database components and the steps of start-up, answering and closing.
struct TStudyWindow
{
    // The test creates all of these before calling StartUp; the methods use them without checking
    // for null.
    TOwned<TqmTable> tblAnsRecord, tblProgSCount;
    TOwned<TqmQuery> qryQuestSelect, qryPointSelect, qryHanteiRecord, qryCheckOnOff, qryAnsDateRecord;
    TOwned<TqmQuery> qryQuestCRate, qryMcatCRate, qryExamCRate, qryAnsDateCRate, qryDateStudyTime,
        qryMenuCount;
    // Set by StartUp and read by Close, which derives the length of the run from it.
    TDateTime Started = 0;
    // Record counts as taken during StartUp. Only AnswerCount is renewed later, after each answer.
    int StartCount = 0, AllCount = 0, PointCount = 0, AnswerCount = 0;

    // Looks the text up by its exact name in the shared list of statements, so the replay sends
    // the same text the reference test checks. An unknown name gives an empty text.
    static std::u16string Statistic(const std::string& aName)
    {
        for (const sqltest::TStatement& statement : sqltest::FixedStatements())
            if (statement.Name == aName) return statement.Text;
        return {};
    }
    // Closes before changing the text, because the query may still be open on the previous one.
    // This lets one component serve one statement after another.
    static void Reopen(TqmQuery& aQuery, const std::u16string& aText)
    {
        aQuery.Close();
        aQuery.SQL().Clear();
        aQuery.SQL().SetText(aText);
        aQuery.Open();
    }
    // Order matters here: both tables must be open before the run record is appended, and that
    // record must be posted before the counts are taken.
    void StartUp()
    {
        tblAnsRecord->Open();
        tblProgSCount->Open();
        qryQuestSelect->Open();
        qryPointSelect->Open();
        tblProgSCount->Append();
        Started = Now();
        tblProgSCount->FieldByName(u"START_DATE_TIME")->SetAsDateTime(Started);
        // Moving to the last record posts the pending append, so the RecordCount on the next line
        // includes the run just started.
        tblProgSCount->Last();
        StartCount = tblProgSCount->RecordCount();
        AllCount = qryQuestSelect->RecordCount();
        PointCount = qryPointSelect->RecordCount();
        AnswerCount = tblAnsRecord->RecordCount();
        tblAnsRecord->Last();
        RefreshStatistics("statistics/per question");
        Reopen(*qryDateStudyTime, Statistic("statistics/study minutes"));
    }
    // The menu's category table: the questions, answered and correct counts of the 23 middle categories
    // and their total, column by column, each through the counting query.
    std::vector<std::vector<int>> CategoryTable()
    {
        // One column per count: 0 holds all questions, 1 the answered ones, 2 the correct ones.
        // The row after the last category holds the total and is counted without a category
        // condition.
        const std::u16string right = u"○", wrong = u"×";
        std::vector<std::vector<int>> columns(3);
        for (int column = 0; column < 3; ++column)
            for (int row = 0; row <= study::cCategoryCount; ++row)
            {
                TqmQuery& q = *qryMenuCount;
                q.Close();
                q.SQL().Clear();
                q.SQL().Add(u"SELECT count(*)");
                q.SQL().Add(u"FROM qzsc");
                if (row < study::cCategoryCount)
                {
                    q.SQL().Add(u"WHERE category='" + std::u16string(study::cCategories[row].Name) + u"' ");
                    // The parentheses are needed because "and" binds tighter than "or" in SQL.
                    // Without them the wrongly answered questions of all categories would be
                    // counted in each row.
                    if (column == 1)
                        q.SQL().Add(u"and (hantei='" + right + u"' or hantei='" + wrong + u"') ");
                    if (column == 2) q.SQL().Add(u"and hantei='" + right + u"' ");
                }
                else if (column == 1)
                    q.SQL().Add(u"WHERE hantei='" + right + u"' or hantei='" + wrong + u"' ");
                else if (column == 2)
                    q.SQL().Add(u"WHERE hantei='" + right + u"' ");
                q.Open();
                // A count always yields one row with one field, also when no question matches, so
                // the value can be read without testing for the end.
                columns[size_t(column)].push_back(q.Fields()[0]->AsInteger());
            }
        return columns;
    }
    // The statement for the per-question statistic is passed in because start-up and answering use
    // different ones; the other three stay the same.
    void RefreshStatistics(const std::string& aQuestionOrder)
    {
        Reopen(*qryQuestCRate, Statistic(aQuestionOrder));
        Reopen(*qryMcatCRate, Statistic("statistics/per middle category"));
        Reopen(*qryExamCRate, Statistic("statistics/per examination"));
        Reopen(*qryAnsDateCRate, Statistic("statistics/per answer day"));
        qryAnsDateCRate->Last();
    }
    // Answers the current question of the selection with aChoice; answers whether it was right.
    bool Answer(const std::u16string& aChoice, const std::u16string& aStopwatch)
    {
        // Works on the row where the selection stands and neither moves nor reopens it, so the
        // caller can step to the next question with Next. The two updates and the history record
        // are written before the statistics are reopened, since those must count the new answer.
        TqmQuery& q = *qryQuestSelect;
        const bool right = aChoice == q.FieldByName(u"correct")->AsString();
        const std::u16string judgement = right ? u"○" : u"×";
        // The id is read as text and converted for each use: to a float for the update parameters,
        // to an integer for the history record.
        const std::u16string id = q.FieldByName(u"id")->AsString();
        qryHanteiRecord->ParamByName(u"nowhantei")->SetAsString(judgement);
        qryHanteiRecord->ParamByName(u"nowid")->SetAsFloat(StrToFloat(id));
        qryHanteiRecord->ExecSQL();
        qryAnsDateRecord->ParamByName(u"nowstudy_date")->SetAsDate(Date());
        qryAnsDateRecord->ParamByName(u"nowid")->SetAsFloat(StrToFloat(id));
        qryAnsDateRecord->ExecSQL();
        TqmTable& history = *tblAnsRecord;
        history.Append();
        history.FieldByName(u"EXAM_NAME")->SetAsString(q.FieldByName(u"exam_name")->AsString());
        history.FieldByName(u"NUMBER")->SetAsInteger(StrToInt(q.FieldByName(u"number")->AsString()));
        history.FieldByName(u"CATEGORY")->SetAsString(q.FieldByName(u"category")->AsString());
        history.FieldByName(u"category_number")
            ->SetAsInteger(StrToInt(q.FieldByName(u"category_number")->AsString()));
        history.FieldByName(u"CATEGORY_main")->SetAsString(q.FieldByName(u"category_main")->AsString());
        history.FieldByName(u"KEYWORD")->SetAsString(q.FieldByName(u"keyword")->AsString());
        history.FieldByName(u"ANS")->SetAsString(aChoice);
        history.FieldByName(u"HANTEI")->SetAsString(judgement);
        history.FieldByName(u"DATE_TIME")->SetAsDateTime(Now());
        history.FieldByName(u"ID")->SetAsInteger(StrToInt(id));
        history.FieldByName(u"MIS")->SetAsInteger(right ? 0 : 1);
        history.FieldByName(u"study_date")->SetAsDateTime(Date());
        // The stopwatch text becomes a time of day, stored as a fraction of a day: "00:01:35" is
        // 95 seconds, or 95/86400.
        history.FieldByName(u"ans_time")->SetAsDateTime(StrToTime(aStopwatch));
        // Posts the appended record by moving away from it. The count and the statistics that
        // follow would otherwise miss this answer.
        history.Last();
        AnswerCount = history.RecordCount();
        RefreshStatistics("statistics/per question after an answer");
        return right;
    }
    void Mark(bool aOn)
    {
        // Switching a mark off writes a value of its own instead of clearing the parameter, so the
        // column is not set to NULL.
        qryCheckOnOff->ParamByName(u"nowckmark")->SetAsString(aOn ? u"◆" : u" ");
        qryCheckOnOff->ParamByName(u"nowid")->SetAsFloat(
            StrToFloat(qryQuestSelect->FieldByName(u"id")->AsString()));
        qryCheckOnOff->ExecSQL();
    }
    void Close()
    {
        TqmTable& runs = *tblProgSCount;
        // The run to complete is the one StartUp appended, found again as the last record of the
        // table. StartUp must therefore have run first.
        runs.Last();
        runs.Edit();
        const TDateTime ended = Now();
        runs.FieldByName(u"END_DATE_TIME")->SetAsDateTime(ended);
        runs.FieldByName(u"STUDY_TIME")->SetAsDateTime(ended - Started);
        runs.FieldByName(u"STUDY_DATE")->SetAsDateTime(Date());
        uint16_t hour, minute, second, millisecond;
        DecodeTime(ended - Started, hour, minute, second, millisecond);
        // The elapsed time as whole seconds: 1 hour, 2 minutes and 5 seconds give 3600 + 120 + 5 =
        // 3725. Milliseconds are dropped.
        runs.FieldByName(u"STUDY_SEC")->SetAsInteger(hour * 3600 + minute * 60 + second);
        // Posts the edit, again by navigating. The datasets themselves stay open.
        runs.Last();
    }
};

// Replays start-up, two answers, a mark and the closing step through the components alone, then
// reads the tables back and compares them with the copy taken before. The window's own counters
// are checked along the way, the stored rows at the end.
TEST_F(EngineQueryTest, AHeadlessStartUpAndAnswerLeaveTheExpectedRows)
{
    MakeStudyData({40, 300, 5});
    QM_FAIL_UNLESS_EXECUTED(u"select * from QZSC");
    QM_FAIL_UNLESS_EXECUTED(cJudgementUpdate);
    QM_FAIL_UNLESS_RUNS(u"select category_number, count(*) from qzsc group by category_number");
    const TStudyTables before = ReadStudyTables(*fDatabase);
    TStudyWindow w;
    w.tblAnsRecord = Table(study::cAnswerTable, u"tblAnsRecord");
    w.tblProgSCount = Table(study::cRunTable, u"tblProgSCount");
    const auto query = [&](const char16_t* aName, const std::u16string& aText)
    { return Query(aName, aText); };
    // This query and qryPointSelect are opened with the text given here. The statistics and
    // counting queries start with a placeholder text, which is replaced before they are first
    // opened.
    w.qryQuestSelect = query(u"qryQuestSelect", u"select * from QZSC");
    w.qryPointSelect = query(u"qryPointSelect", u"select * from qzsc order by category_number,keyword,id");
    w.qryHanteiRecord = query(u"qryHanteiRecord", cJudgementUpdate);
    w.qryCheckOnOff = query(u"qryCheckOnOff", cMarkUpdate);
    w.qryAnsDateRecord = query(u"qryAnsDateRecord", cDateUpdate);
    w.qryQuestCRate = query(u"qryQuestCRate", u"select * from QZSC");
    w.qryMcatCRate = query(u"qryMcatCRate", u"select * from QZSC");
    w.qryExamCRate = query(u"qryExamCRate", u"select * from QZSC");
    w.qryAnsDateCRate = query(u"qryAnsDateCRate", u"select * from QZSC");
    w.qryDateStudyTime = query(u"qryDateStudyTime", u"select * from QZSC");
    w.qryMenuCount = query(u"qryMenuCount", u"select * from QZSC");
    w.qryMenuCount->SetRequestLive(true);

    w.StartUp();
    EXPECT_EQ(w.StartCount, int(before.Runs.size()) + 1);
    EXPECT_EQ(w.AllCount, 40);
    EXPECT_EQ(w.PointCount, 40);
    EXPECT_EQ(w.AnswerCount, int(before.Answers.size()));
    EXPECT_EQ(w.qryMcatCRate->RecordCount(), 23) << "the generated history reaches every middle category";
    // The table is not used at this point; the call leaves qryMenuCount open on a count, which the
    // next check needs.
    w.CategoryTable();
    EXPECT_FALSE(w.qryMenuCount->CanModify()) << "a live result was asked for; a count is never live";

    // Answer the third question wrongly, the fourth rightly, and mark the fourth.
    w.qryQuestSelect->First();
    w.qryQuestSelect->Next();
    w.qryQuestSelect->Next();
    const int32_t wrongId = w.qryQuestSelect->FieldByName(u"id")->AsInteger();
    const std::u16string correct = w.qryQuestSelect->FieldByName(u"correct")->AsString();
    // Picks a choice that cannot be right: イ when ア is correct, otherwise ア.
    EXPECT_FALSE(w.Answer(correct == u"ア" ? u"イ" : u"ア", u"00:01:35"));
    // The answer left the selection where it was, so one step reaches the fourth question.
    w.qryQuestSelect->Next();
    const int32_t rightId = w.qryQuestSelect->FieldByName(u"id")->AsInteger();
    EXPECT_TRUE(w.Answer(w.qryQuestSelect->FieldByName(u"correct")->AsString(), u"00:00:12"));
    w.Mark(true);
    EXPECT_EQ(w.AnswerCount, int(before.Answers.size()) + 2);
    w.Close();

    const TStudyTables after = ReadStudyTables(*fDatabase);
    const int32_t today = int32_t(std::floor(Date()));
    for (const TStudyQuestion& q : after.Questions)
        if (q.Id == wrongId)
        {
            EXPECT_EQ(q.Hantei, std::u16string(u"×"));
            EXPECT_EQ(q.StudyDay, today);
        }
        else if (q.Id == rightId)
        {
            EXPECT_EQ(q.Hantei, std::u16string(u"○"));
            EXPECT_EQ(q.Ckmark, std::u16string(u"◆"));
        }
    // The category table after the answers counts the latest judgements.
    const std::vector<std::vector<int>> table = w.CategoryTable();
    for (int row = 0; row <= study::cCategoryCount; ++row)
    {
        int questions = 0, answered = 0, correct = 0;
        for (const TStudyQuestion& q : after.Questions)
        {
            if (row < study::cCategoryCount && q.Category != study::cCategories[row].Name) continue;
            ++questions;
            // A question without a judgement compares unequal to both signs and adds 0; each true
            // comparison adds 1.
            answered += q.Hantei == std::u16string(u"○") || q.Hantei == std::u16string(u"×");
            correct += q.Hantei == std::u16string(u"○");
        }
        EXPECT_EQ(table[0][size_t(row)], questions) << row;
        EXPECT_EQ(table[1][size_t(row)], answered) << row;
        EXPECT_EQ(table[2][size_t(row)], correct) << row;
    }
    ASSERT_EQ(after.Answers.size(), before.Answers.size() + 2);
    // The history is expected in the order of answering, so the wrong answer is the last but one
    // record and the right answer the last.
    EXPECT_EQ(after.Answers[after.Answers.size() - 2].Id, wrongId);
    EXPECT_EQ(after.Answers[after.Answers.size() - 2].Mis, 1);
    EXPECT_EQ(after.Answers.back().Id, rightId);
    EXPECT_EQ(after.Answers.back().Mis, 0);
    ASSERT_EQ(after.Runs.size(), before.Runs.size() + 1);
    EXPECT_EQ(after.Runs.back().StudyDay, today);
    // Only the presence of a value is checked, since the length of the run depends on how fast the
    // test goes.
    EXPECT_TRUE(after.Runs.back().Seconds.has_value());

    // The statistics opened after the answers count them.
    for (const char* name : {"statistics/per question after an answer", "statistics/per middle category",
                             "statistics/per examination", "statistics/per answer day"})
    {
        SCOPED_TRACE(name);
        // Opened through new queries rather than the window's, and compared with a reference
        // computed from the tables as they are after the answers.
        TOwned<TqmQuery> statistic = Query(u"qryStatistic", TStudyWindow::Statistic(name));
        statistic->Open();
        for (const std::string& difference : CompareWithReference(after, name, u"", *statistic, today))
            ADD_FAILURE() << difference;
    }
}

// The same change, two UPDATEs through queries and one posted table record, is made twice in a
// transaction. The first is rolled back and must leave no trace; the second is committed and must
// appear in full.
TEST_F(EngineQueryTest, ADatabaseTransactionCommitsOrDropsUpdatesAndAPostTogether)
{
    MakeStudyData({20, 60, 2});
    QM_FAIL_UNLESS_EXECUTED(cJudgementUpdate);
    const TStudyTables before = ReadStudyTables(*fDatabase);
    const int32_t id = before.Questions[5].Id;
    fDatabase->Open();
    TOwned<TqmQuery> judgement = Query(u"qryHanteiRecord", cJudgementUpdate);
    TOwned<TqmQuery> mark = Query(u"qryCheckOnOff", cMarkUpdate);
    TOwned<TqmTable> runs = Table(study::cRunTable, u"tblProgSCount");
    // Opened before the first transaction and used for both changes, so the table must also remain
    // usable after a rollback.
    runs->Open();
    const auto change = [&](const std::u16string& aJudgement, int32_t aSeconds)
    {
        // Starts the transaction but leaves it open; the caller ends it with Rollback or Commit
        // before calling this again.
        fDatabase->StartTransaction();
        judgement->ParamByName(u"nowhantei")->SetAsString(aJudgement);
        judgement->ParamByName(u"nowid")->SetAsFloat(id);
        judgement->ExecSQL();
        mark->ParamByName(u"nowckmark")->SetAsString(u"◆");
        mark->ParamByName(u"nowid")->SetAsFloat(id);
        mark->ExecSQL();
        runs->Append();
        runs->FieldByName(u"STUDY_SEC")->SetAsInteger(aSeconds);
        // Posted explicitly, so that the record belongs to the transaction and is not still
        // pending when it ends.
        runs->Post();
        EXPECT_TRUE(fDatabase->InTransaction());
    };
    // Returns a copy, and an empty question when the id is not found, so a lost row shows up as a
    // failed comparison.
    const auto question = [&](const TStudyTables& aTables)
    {
        for (const TStudyQuestion& q : aTables.Questions)
            if (q.Id == id) return q;
        return TStudyQuestion{};
    };

    // The judgement and the seconds differ from those of the second call, so a value surviving the
    // rollback could not pass for the committed one.
    change(u"○", 4321);
    fDatabase->Rollback();
    TStudyTables now = ReadStudyTables(*fDatabase);
    EXPECT_EQ(question(now).Hantei, question(before).Hantei) << "rolled back";
    EXPECT_EQ(question(now).Ckmark, question(before).Ckmark);
    EXPECT_EQ(now.Runs.size(), before.Runs.size());

    change(u"×", 1234);
    fDatabase->Commit();
    EXPECT_FALSE(fDatabase->InTransaction());
    now = ReadStudyTables(*fDatabase);
    EXPECT_EQ(question(now).Hantei, std::u16string(u"×"));
    EXPECT_EQ(question(now).Ckmark, std::u16string(u"◆"));
    ASSERT_EQ(now.Runs.size(), before.Runs.size() + 1);
    EXPECT_EQ(now.Runs.back().Seconds, 1234);
}

// ---------------------------------------------------------------------------------------------------
// SQL conditions the server evaluates for a table dataset

TEST_F(EngineQueryTest, AnSqlWhereFilterShowsOnlyTheRecordsItsConditionHolds)
{
    if (!SqlFilterStatementClass) GTEST_SKIP() << "the SQL engine installs no filter statement yet";
    MakeStudyData({60, 200, 3});
    const TStudyTables tables = ReadStudyTables(*fDatabase);
    TOwned<TqmTable> quest = Table(study::cQuestionTable, u"tblQuest");
    quest->SetFilterType(ftSqlWhere);
    quest->Open();
    // Pairs a condition in SQL with the same condition in C++, which is applied to the rows read
    // into memory to find the expected ids.
    struct Case
    {
        std::u16string condition;
        std::function<bool(const TStudyQuestion&)> holds;
    };
    // The start of a real question's text, so the LIKE case is sure to match at least that
    // question.
    const std::u16string text = tables.Questions[3].Text.substr(0, 6);
    const Case cases[] = {
        {u"hantei='×'", [](const TStudyQuestion& q) { return q.Hantei == std::u16string(u"×"); }},
        {u"category='セキュリティ' and number<40",
         [](const TStudyQuestion& q) { return q.Category == u"セキュリティ" && q.Number < 40; }},
        {u"quest_state like '%" + text + u"%'",
         [&](const TStudyQuestion& q) { return q.Text.find(text) != std::u16string::npos; }},
        {u"hantei is null", [](const TStudyQuestion& q) { return !q.Hantei; }},
    };
    for (const Case& c : cases)
    {
        // From the second case on, filtering is already active when the condition is replaced, so
        // the change must take effect on the open table.
        quest->SetFilter(c.condition);
        quest->SetFiltered(true);
        std::vector<int32_t> shown, expected;
        for (quest->First(); !quest->Eof(); quest->Next())
            shown.push_back(quest->FieldByName(u"id")->AsInteger());
        for (const TStudyQuestion& q : tables.Questions)
            if (c.holds(q)) expected.push_back(q.Id);
        // Only the set of records matters here, so both lists are sorted before they are compared.
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected) << Utf16ToUtf8(c.condition);
    }
    const uint32_t code = CodeOf([&] { quest->SetFilter(u"hantei = = '×'"); });
    EXPECT_NE(code, 0u) << "a condition the engine cannot read is refused when it is set";
    // This condition is well formed but names a field the table does not have; that too must be
    // refused when the filter is set.
    EXPECT_NE(CodeOf([&] { quest->SetFilter(u"no_such_field = 1"); }), 0u);
}

// A CHECK refuses a post only when its condition is false. With "NEW > 0", 5 is true and passes,
// -3 is false and is refused, and a NULL amount gives unknown and passes.
TEST_F(EngineQueryTest, ACheckValidationRefusesABreakingPostAndLetsAnUnknownResultPass)
{
    if (!qmSqlCheckStatementClass) GTEST_SKIP() << "the SQL engine installs no CHECK statement yet";
    TOwned<TqmTable> table = Table(u"checked", u"tblChecked");
    // ID is a required field; AMOUNT is not, which is what allows the record without an amount
    // further down.
    table->FieldDefs().Add(u"ID", ftInteger, 0, true);
    table->FieldDefs().Add(u"AMOUNT", ftInteger);
    // Must be assigned before CreateTable, which calls it with the dictionary of the new table so
    // that the validation becomes part of the definition.
    table->OnCreateTable = [](TqmDataset&, TqmDataDictionary& aDictionary)
    {
        // Field descriptors are counted from 0, so 1 is AMOUNT, the second field defined above.
        auto* validations = static_cast<TqmFieldValidationsDescriptor*>(
            aDictionary.FieldsDescriptor()->FieldDescriptor(1)->EnsureValidations());
        auto* check = static_cast<TqmSqlCheckValidationDescriptor*>(
            validations->AddValidation(u"Positive", TqmSqlCheckValidationDescriptor::StaticClass()));
        // NEW stands for the value about to be stored in the field that carries the validation.
        check->SetConstraint(u"NEW > 0");
        check->SetErrorMessage(u"AMOUNT must be positive");
    };
    table->CreateTable();
    table->Open();
    const auto post = [&](int32_t aId, std::optional<int32_t> aAmount)
    {
        table->Append();
        table->FieldByName(u"ID")->SetAsInteger(aId);
        // Without an amount the field is not touched, so the record is posted with NULL in it.
        if (aAmount) table->FieldByName(u"AMOUNT")->SetAsInteger(*aAmount);
        table->Post();
    };
    post(1, 5);
    const std::u16string refused = ErrorOf([&] { post(2, -3); });
    EXPECT_NE(refused.find(u"AMOUNT must be positive"), std::u16string::npos) << Utf16ToUtf8(refused);
    // The refused record is still pending in the dataset. It has to be dropped here, or the next
    // Append would first try to post it again and fail.
    table->Cancel();
    post(3, std::nullopt);
    std::vector<int32_t> ids;
    for (table->First(); !table->Eof(); table->Next())
        ids.push_back(table->FieldByName(u"ID")->AsInteger());
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 3})) << "an unknown result passes; a false one is refused";
}

} // namespace
} // namespace qm::test
