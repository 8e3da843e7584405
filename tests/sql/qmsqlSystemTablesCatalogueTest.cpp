// The constraint, routine and server meta-tables through SQL: #CHECK_CONSTRAINTS, #REFERENCES and the
// foreign-key tables over tables made by CREATE TABLE and following DROP TABLE; #FUNCTIONS,
// #PROCEDURES, #VIEWS, #TRIGGERS and the argument tables over stored routines; #SERVER_SETTINGS and
// the session statistics, also while other threads open and close sessions.

#include "SqlCatalogueTestSupport.h"
#include "SqlScriptTestSupport.h"

#include "platform/Convert.h"
#include "server/qmsdServerEngineCallLock.h"
#include "server/qmsdServerEngineStats.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlSystemTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <utility>
#include <vector>

namespace qm::sqltest
{
namespace
{

// Each test runs SQL text against the fixture's database and compares the answer as one string:
// columns joined by commas, rows by semicolons, a null written as the word null. Ok runs the
// statements that change the schema, Rows reads a meta-table afresh, and a statement from Prepared
// is kept and run again through RunOn to show that later schema changes reach it. Expected strings
// fix row order as well as content, so a query without ORDER BY also pins the order the table
// delivers.
class MetaCatalogueTest : public ScriptFixture
{
  protected:
    // The assertion returns from Ok alone, not from the calling test. After a failed statement the
    // test goes on, so the first reported failure is the one to look at.
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
};

TEST_F(MetaCatalogueTest, ConstraintTablesDescribeChecksAndForeignKeys)
{
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #CHECK_CONSTRAINTS"), u"0");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FOREIGNKEY_CONSTRAINTS"), u"0");
    Ok(u"CREATE TABLE m (k1 INT, k2 INT, note VARCHAR(10), CONSTRAINT pk_m PRIMARY KEY (k1, k2))");
    // The extra blanks inside the parentheses are deliberate: the clause is expected back as x >
    // 0, without the outer blanks.
    Ok(u"CREATE TABLE d (x INT, a INT, b INT, CONSTRAINT c CHECK (  x > 0  ), "
       u"CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES m (k1, k2) ON DELETE CASCADE)");
    // Neither constraint is named, so both get generated names. REFERENCES m has no column list
    // and falls back on the primary key: mk pairs with k1 and y with k2. The key also names its
    // columns in another order than the table does.
    Ok(u"CREATE TABLE e (y INT, mk INT, CHECK (y <> 3), FOREIGN KEY (mk, y) REFERENCES m "
       u"ON UPDATE SET NULL ON DELETE RESTRICT)");
    // Comparing the alias inside the query yields true, so the expected text does not depend on
    // its value. Sorting by the table name puts d before e; sorting by constraint name would put
    // the generated name first.
    EXPECT_EQ(
        Rows(u"SELECT CHECK_CONSTRAINT_NAME, CHECK_CONSTRAINT_TABLE_NAME, CHECK_CONSTRAINT_CHECK_CLAUSE, "
             u"CHECK_CONSTRAINT_DATABASEALIAS = '" +
             fDatabase->Alias() + u"' FROM #CHECK_CONSTRAINTS ORDER BY 2"),
        u"c,d,x > 0,true;$SQL$DEFAULTCHECK0,e,y <> 3,true");
    // The last two columns are the update action, then the delete action. Table d declares only ON
    // DELETE CASCADE, and its missing update action reads RESTRICT.
    EXPECT_EQ(Rows(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS ORDER BY 1"),
              u"d,fk,m,pk_m,RESTRICT,CASCADE;e,$SQL$FOREIGNKEY$DETAIL$INDEX#0$m,m,pk_m,SET NULL,RESTRICT");
    // A foreign key counts for both of its ends: d and e have one each, and m, the target of both,
    // has 2.
    EXPECT_EQ(Rows(u"SELECT REFERENCING_TABLE, REFERENCE_COUNT FROM #REFERENCES ORDER BY 1"), u"d,1;e,1;m,2");
    // The third column is the zero-based position within the key, not within the table: for e, mk
    // is 0 and y is 1 although y is declared first.
    EXPECT_EQ(
        Rows(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS ORDER BY 1, 3"),
        u"d,fk,0,a;d,fk,1,b;e,$SQL$FOREIGNKEY$DETAIL$INDEX#0$m,0,mk;e,$SQL$FOREIGNKEY$DETAIL$INDEX#0$m,1,y");
    EXPECT_EQ(Rows(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS ORDER BY 1, 3"),
              u"d,fk,0,k1;d,fk,1,k2;e,$SQL$FOREIGNKEY$DETAIL$INDEX#0$m,0,k1;e,$SQL$FOREIGNKEY$DETAIL$INDEX#0$"
              u"m,1,k2");
    // A statement kept prepared sees the drop.
    TqmSqlStatement* keys = Prepared(u"SELECT FK_CONSTRAINT_TABLE_NAME FROM #FOREIGNKEY_CONSTRAINTS");
    // This run before the drop matters: only a statement that has already delivered d can show
    // that its next run does not repeat old rows.
    EXPECT_EQ(RunOn(keys).Rows, u"d;e");
    Ok(u"DROP TABLE d");
    EXPECT_EQ(RunOn(keys).Rows, u"e");
    EXPECT_EQ(Rows(u"SELECT CHECK_CONSTRAINT_TABLE_NAME FROM #CHECK_CONSTRAINTS"), u"e");
    EXPECT_EQ(Rows(u"SELECT REFERENCING_TABLE, REFERENCE_COUNT FROM #REFERENCES ORDER BY 1"), u"e,1;m,1");
    // Both rows of d's key are gone with the table; the two left are mk and y of e.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS"), u"2");
}

TEST_F(MetaCatalogueTest, RoutineTablesListTheStoredRoutinesAndTheirArguments)
{
    for (const char16_t* table : {u"#FUNCTIONS", u"#FUNCTION_ARGUMENTS", u"#PROCEDURES",
                                  u"#PROCEDURE_ARGUMENTS", u"#VIEWS", u"#TRIGGERS"})
        EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM " + std::u16string(table)), u"0") << Utf16ToUtf8(table);
    // f has a description and g has none, which is expected below as empty text and not as null.
    Ok(u"CREATE FUNCTION f(a INTEGER, b VARCHAR(10)) RETURNS INTEGER DESCRIPTION 'adds' RETURN a + 1");
    Ok(u"CREATE FUNCTION g() RETURNS NCHAR(4) RETURN 'x'");
    Ok(u"CREATE PROCEDURE p() BEGIN LOGMESSAGE('p'); END");
    Ok(u"CREATE PROCEDURE q(IN x INTEGER, OUT y DECIMAL(10, 2), INOUT z VARCHAR(5)) BEGIN SET z = 'q'; END");
    Ok(u"CREATE VIEW v AS SELECT a FROM t");
    EXPECT_EQ(
        Rows(u"SELECT FUNCTION_INDEX, FUNCTION_NAME, FUNCTION_DESCRIPTION, FUNCTION_SOURCE FROM "
             u"#FUNCTIONS"),
        u"0,f,adds,CREATE FUNCTION f(a INTEGER, b VARCHAR(10)) RETURNS INTEGER DESCRIPTION 'adds' RETURN "
        u"a + 1;1,g,,CREATE FUNCTION g() RETURNS NCHAR(4) RETURN 'x'");
    // A function gives a RESULT row with null index and null name, then its arguments counted from
    // 0. Types come back under their long names, VARCHAR(10) as CHARACTER VARYING with length 10.
    // g has no arguments and so has only its RESULT row.
    EXPECT_EQ(Rows(u"SELECT * FROM #FUNCTION_ARGUMENTS"),
              u"0,f,null,null,INTEGER,RESULT,0,0;0,f,0,a,INTEGER,IN,0,0;"
              u"0,f,1,b,CHARACTER VARYING,IN,10,0;1,g,null,null,NATIONAL CHARACTER,RESULT,4,1");
    EXPECT_EQ(Rows(u"SELECT PROCEDURE_INDEX, PROCEDURE_NAME FROM #PROCEDURES"), u"0,p;1,q");
    // p takes no arguments and has no row here, and procedures have no RESULT row. DECIMAL(10, 2)
    // fills the last two columns with 10 and 2.
    EXPECT_EQ(Rows(u"SELECT * FROM #PROCEDURE_ARGUMENTS"),
              u"1,q,0,x,INTEGER,IN,0,0;1,q,1,y,DECIMAL,OUT,10,2;1,q,2,z,CHARACTER VARYING,INOUT,5,0");
    EXPECT_EQ(Rows(u"SELECT VIEW_INDEX, VIEW_NAME, VIEW_SOURCE, TABLE_SCHEMA = '" + fDatabase->Alias() +
                   u"' FROM #VIEWS"),
              u"0,v,CREATE VIEW v AS SELECT a FROM t,true");
    // OR ALTER and DROP are followed.
    Ok(u"CREATE OR ALTER FUNCTION f(a INTEGER) RETURNS DOUBLE PRECISION RETURN a");
    Ok(u"DROP VIEW v");
    // The new f has one argument and another result type. A leftover row for b, or the old INTEGER
    // result, would show up here.
    EXPECT_EQ(Rows(u"SELECT FUNCTION_NAME, FUNCTION_ARGUMENT_INDEX, FUNCTION_ARGUMENT_TYPE FROM "
                   u"#FUNCTION_ARGUMENTS WHERE FUNCTION_NAME = 'f'"),
              u"f,null,DOUBLE PRECISION;f,0,INTEGER");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #VIEWS"), u"0");
}

TEST_F(MetaCatalogueTest, TriggersShowTimingEventsConditionAndAliases)
{
    // The triggers are written straight into the catalogue: ParseRoutine supplies bytes and
    // source, StoreRoutine files them under a name. The pointer is asserted because it is
    // dereferenced below.
    TqmSqlPSMDictionary* catalogue = CatalogueOf(fDatabase);
    ASSERT_NE(catalogue, nullptr);
    const TStoredRoutine audit =
        ParseRoutine(u"CREATE TRIGGER audit AFTER INSERT, DELETE ON t REFERENCING NEW AS n OLD AS o "
                     u"FOR EACH ROW WHEN (n.a > 1) BEGIN SET n.b = 1; END");
    const TStoredRoutine stamp =
        ParseRoutine(u"CREATE TRIGGER stamp BEFORE UPDATE OF a, b ON t BEGIN LOGMESSAGE('s'); END");
    ASSERT_TRUE(audit.Streamed && stamp.Streamed);
    StoreRoutine(*catalogue, ckTriggers, u"audit", audit.Bytes, audit.Source, u"keeps a log");
    StoreRoutine(*catalogue, ckTriggers, u"stamp", stamp.Bytes, stamp.Source);
    // The brackets make the blank after each event visible. The two triggers differ in what they
    // leave out: a missing condition or column list reads null, missing aliases and descriptions
    // read as empty text, and a missing FOR EACH reads ROW. In stamp's row "a, b" is a single
    // value.
    EXPECT_EQ(
        Rows(u"SELECT TRIGGER_INDEX, TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_DESCRIPTION, TRIGGER_CONDITION, "
             u"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST, TRIGGER_TIMING, '[' || TRIGGER_EVENTS || ']', "
             u"TRIGGER_NEW_REF, TRIGGER_OLD_REF, TRIGGER_FOR_EACH FROM #TRIGGERS"),
        u"0,audit,t,keeps a log,n.a > 1,null,AFTER,[INSERT DELETE ],n,o,ROW;"
        u"1,stamp,t,,null,a, b,BEFORE,[UPDATE ],,,ROW");
    EXPECT_EQ(Rows(u"SELECT TRIGGER_SOURCE FROM #TRIGGERS WHERE TRIGGER_NAME = 'stamp'"), stamp.Source);
    DropRoutine(*catalogue, ckTriggers, u"audit");
    // The index is a position and not a lasting key: stamp moves from 1 to 0 once audit is gone.
    EXPECT_EQ(Rows(u"SELECT TRIGGER_INDEX, TRIGGER_NAME FROM #TRIGGERS"), u"0,stamp");
}

TEST_F(MetaCatalogueTest, ServerSettingsListQueryableSettingsOfTheEngineComponents)
{
    const std::u16string components = Rows(u"SELECT DISTINCT Component FROM #SERVER_SETTINGS");
    EXPECT_FALSE(components.empty());
    // This is a substring search over the joined names, so a component whose name merely contains
    // one of these would fail too.
    for (const char16_t* never : {u"TqmSession", u"TqmDatabase", u"TqmCursor"})
        EXPECT_EQ(components.find(never), std::u16string::npos) << Utf16ToUtf8(components);
    // The query filters by name alone, so a second component with a setting of this name would add
    // a row and break the comparison.
    EXPECT_EQ(Rows(u"SELECT Value FROM #SERVER_SETTINGS WHERE Name = 'StmtLogging'"), u"False");
}

TEST_F(MetaCatalogueTest, ATemporaryTableCannotTakeAMetaTableName)
{
    // The three texts cover the exact name, another letter case, and creation through SELECT INTO.
    // The message is checked as well, so that a failure for some other reason does not pass.
    for (const char16_t* text : {u"CREATE TABLE #TABLES (a INT)", u"CREATE TABLE #check_constraints (a INT)",
                                 u"SELECT a INTO #Meta FROM t"})
    {
        const TScriptResult result = Script(text);
        EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(text);
        EXPECT_NE(result.Message.find(u"is a reserved table name"), std::u16string::npos)
            << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
    }
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM #META"), u"27");
    // Names the registry does not hold stay free.
    Ok(u"CREATE TABLE #TABLES2 (a INT); INSERT INTO #TABLES2 VALUES (5); SELECT a FROM #TABLES2");
    // The count can only be read if the temporary table outlives the statement that made it; t is
    // empty, hence 0.
    EXPECT_EQ(Rows(u"SELECT a INTO #mine FROM t; SELECT COUNT(*) FROM #mine"), u"0");
}

TEST_F(MetaCatalogueTest, ADatabaseWithAMasterUsesTheMastersCatalogue)
{
    Ok(u"CREATE PROCEDURE inmaster() BEGIN LOGMESSAGE('m'); END");
    TqmServerDatabase* other = OpenDatabase(fSession, u"/other/");
    ASSERT_NE(other, nullptr);
    // The link is made before the catalogue of the second database is asked for, and the same
    // pointer is then expected from both.
    other->SetMasterDatabase(fDatabase);
    TqmSqlPSMDictionary* master = CatalogueOf(fDatabase);
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(CatalogueOf(other), master);
    TqmAbstractStatement* allocated = nullptr;
    ASSERT_EQ(other->StatementAlloc(allocated, 0), 0u);
    auto* statement = static_cast<TqmSqlStatement*>(allocated);
    // The statement is registered with its closing function before Prepare is asserted, so a
    // failed assertion, which leaves the test at once, does not leave it without an owner.
    fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT PROCEDURE_NAME FROM #PROCEDURES", nullptr), 0u)
        << Utf16ToUtf8(test::LastMessage());
    EXPECT_EQ(RunOn(statement).Rows, u"inmaster");
    // Without its master the database has a catalogue of its own.
    TqmServerDatabase* alone = OpenDatabase(fSession, u"/alone/");
    ASSERT_NE(alone, nullptr);
    TqmSqlPSMDictionary* own = CatalogueOf(alone);
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, master);
}

TEST_F(MetaCatalogueTest, APreparedMetaQueryFollowsEachTableChangeOfAFolderOfManyTables)
{
    for (int i = 0; i < 5; ++i)
        Ok(u"CREATE TABLE x" + IntToStr(i) + u" (a INT, b INT)");
    // One prepared statement serves all three runs. UPPER lets the filter catch both x and X
    // names, which the renames below rely on.
    TqmSqlStatement* fields = Prepared(
        u"SELECT TABLE_NAME, COUNT(*) FROM #FIELDS WHERE UPPER(TABLE_NAME) LIKE 'X%' GROUP BY TABLE_NAME");
    EXPECT_EQ(RunOn(fields).Rows, u"x0,2;x1,2;x2,2;x3,2;x4,2");
    // A table made again under its name with other columns.
    Ok(u"DROP TABLE x2");
    Ok(u"CREATE TABLE x2 (a INT, b INT, c INT)");
    EXPECT_EQ(RunOn(fields).Rows, u"x0,2;x1,2;x2,3;x3,2;x4,2");
    // Renamed both ways, in another letter case.
    ASSERT_EQ(fDatabase->TableRename(u"x3", u"X9", u""), 0u) << Utf16ToUtf8(test::LastMessage());
    // The order of the renames counts: x3 has to give up its name before x1 can take it.
    ASSERT_EQ(fDatabase->TableRename(u"x1", u"x3", u""), 0u) << Utf16ToUtf8(test::LastMessage());
    Ok(u"DROP TABLE x0");
    Ok(u"CREATE TABLE X1 (z INT)");
    // X9 is the old x3 and x3 the old x1, each with 2 columns; X1 is new with 1, and x2 keeps its
    // 3. Capitals come before small letters in this order.
    EXPECT_EQ(RunOn(fields).Rows, u"X1,1;X9,2;x2,3;x3,2;x4,2");
    // The former x1 had columns a and b; finding only z shows that nothing of it is kept under the
    // name in its other case.
    EXPECT_EQ(Rows(u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = 'X1'"), u"z");
}

// The engine keeps session statistics; statements run inside a call of the session, as through the client.
class MetaSessionStatsTest : public MetaCatalogueTest
{
  protected:
    // The option must be set before the session under test is opened, so everything the base SetUp
    // opened is taken down first: the proxy, then the session, then the engine. The members are
    // refilled afterwards, and the inherited helpers work on the new session and database.
    void SetUp() override
    {
        MetaCatalogueTest::SetUp();
        ReleaseDatabaseProxy(fProxy);
        qmCloseServerObject(std::exchange(fSession, nullptr));
        fDatabase = nullptr;
        fEngine->Close();
        fEngine->SetOptions(qmServerEngineOption(seoKeepSessionStats));
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/dm/");
        fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    }
    // Lock begins a call of the session and Unlock ends it. The result is checked after Unlock, so
    // a failed statement does not leave the session locked. EXPECT is used because an ASSERT
    // cannot return from a function that has a value.
    std::u16string InCall(const std::u16string& aText)
    {
        fSession->SimpleLock()->Lock();
        const TScriptResult result = Script(aText);
        uint32_t code = 0;
        fSession->SimpleLock()->Unlock(code);
        EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
        return result.Rows;
    }
};

TEST_F(MetaSessionStatsTest, SessionStatisticsAnswerForTheCurrentAndEverySession)
{
    const std::u16string current = InCall(u"SELECT NUMBER, CLOSED, USERNAME FROM #CURRENT_SESSION_STATS");
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(current.find(u';'), std::u16string::npos) << "one row";
    // The number is the text before the first comma; it is put unquoted into the next query to
    // find the same session in the table of all sessions.
    const std::u16string number = current.substr(0, current.find(u','));
    EXPECT_EQ(InCall(u"SELECT NUMBER, CLOSED, USERNAME FROM #SESSIONS_STATS WHERE NUMBER = " + number),
              current);
    // Of the three columns only CLOSED has a comma on both sides.
    EXPECT_NE(current.find(u",null,"), std::u16string::npos) << "an open session has no close time";
    EXPECT_EQ(InCall(u"SELECT COUNT(*) FROM #CURRENT_SESSION_STATS WHERE EXECUTED_QUERIES > 0"), u"1");
}

// Two threads open a session, make a call in it and close it, in lock step with the reader and then
// freely: the reader sees each session once, a call that is still running counted, and a close time once
// closed; while the threads run freely, every snapshot has one row per session and never loses one.
TEST_F(MetaSessionStatsTest, SessionStatisticsReadWhileOtherThreadsOpenAndCloseSessions)
{
    constexpr int kThreads = 2;
    constexpr int kLockStepRounds = 3;
    constexpr int kFreeRounds = 40;
    // The statistics live as long as the process: only the sessions of this run count.
    const std::u16string ours =
        u" WHERE USERNAME LIKE 'churn%' AND NUMBER > " + InCall(u"SELECT MAX(NUMBER) FROM #SESSIONS_STATS");
    // The participants are the two session threads and the reader, so no phase begins until all
    // three have arrived.
    std::barrier step(kThreads + 1);
    std::vector<std::thread> churn;
    // The thread number is captured by value because the loop changes it. Everything else is
    // captured by reference and must stay alive until the join at the end.
    for (int t = 0; t < kThreads; ++t)
        churn.emplace_back(
            [&, t]
            {
                const std::u16string user = u"churn" + IntToStr(t);
                for (int round = 0; round < kLockStepRounds + kFreeRounds; ++round)
                {
                    const bool lockStep = round < kLockStepRounds;
                    TqmAbstractSession* session = nullptr;
                    const uint32_t opened = fEngine->SessionOpen(session, user, u"", u"test", 0);
                    // A failed open is recorded without leaving the loop. The thread must still
                    // arrive at the barrier as often as the others, or the reader would wait
                    // forever.
                    if (opened != 0) ADD_FAILURE() << "session open " << opened;
                    if (session) session->SimpleLock()->Lock();
                    // The reader looks while the call runs, then after the close.
                    if (lockStep) step.arrive_and_wait();
                    // A lock-step round has four meetings: call running, reader finished, session
                    // closed, reader finished. The reader's loop must make the same four, in step
                    // with these.
                    if (lockStep) step.arrive_and_wait();
                    uint32_t code = 0;
                    if (session) session->SimpleLock()->Unlock(code);
                    qmCloseServerObject(session);
                    if (lockStep) step.arrive_and_wait();
                    if (lockStep) step.arrive_and_wait();
                }
            });
    const std::u16string churnRows = u"SELECT USERNAME, CLOSED IS NULL, EXECUTED_CALLS FROM #SESSIONS_STATS" +
                                     ours + u" ORDER BY NUMBER DESC";
    std::u16string open;
    std::u16string closed;
    for (int round = 0; round < kLockStepRounds; ++round)
    {
        // Up to the join the reader uses EXPECT only. An ASSERT would return early, leave the
        // threads waiting at the barrier and destroy them unjoined, which ends the process.
        step.arrive_and_wait();
        const std::u16string running = InCall(churnRows);
        step.arrive_and_wait();
        step.arrive_and_wait();
        const std::u16string done = InCall(churnRows);
        step.arrive_and_wait();
        // Newest first: this round's two sessions lead, in either order.
        const std::u16string lead = running.substr(0, running.find(u';', running.find(u';') + 1));
        // In the first round there are just two rows and no second semicolon, so the search gives
        // npos and the whole text is taken. Which thread comes first depends on who opened first.
        EXPECT_TRUE(lead == u"churn0,true,1;churn1,true,1" || lead == u"churn1,true,1;churn0,true,1")
            << Utf16ToUtf8(running);
        const std::u16string leadDone = done.substr(0, done.find(u';', done.find(u';') + 1));
        EXPECT_TRUE(leadDone == u"churn0,false,2;churn1,false,2" ||
                    leadDone == u"churn1,false,2;churn0,false,2")
            << Utf16ToUtf8(done);
        // Closed sessions stay listed, two more each round, and separators are one fewer than
        // rows: in the last round 6 rows give 5.
        EXPECT_EQ(std::count(done.begin(), done.end(), u';'), 2 * (round + 1) - 1) << Utf16ToUtf8(done);
    }
    // Free running: each snapshot has one row per session, at least as many as the last one, and no session
    // closed before it started.
    int64_t last = 0;
    for (int i = 0; i < 10; ++i)
    {
        // For a session still open, CLOSED is null, the comparison is not true and the CASE yields
        // null, which COUNT skips. An answer such as 7,7,0 is cut at its two commas.
        const std::u16string counts = InCall(
            u"SELECT COUNT(*), COUNT(DISTINCT NUMBER), COUNT(CASE WHEN CLOSED < STARTED THEN 1 END) FROM "
            u"#SESSIONS_STATS");
        const size_t first = counts.find(u',');
        const size_t second = counts.find(u',', first + 1);
        const int64_t rows = StrToInt64(counts.substr(0, first));
        EXPECT_EQ(counts.substr(0, first), counts.substr(first + 1, second - first - 1))
            << "one row per session: " << Utf16ToUtf8(counts);
        EXPECT_EQ(counts.substr(second + 1), u"0") << Utf16ToUtf8(counts);
        EXPECT_GE(rows, last);
        last = rows;
    }
    for (std::thread& thread : churn)
        thread.join();
    // Closing is a call of its own.
    const std::u16string sessions = IntToStr(kThreads * (kLockStepRounds + kFreeRounds));
    // With two threads and 43 rounds this expects 86 sessions, 86 close times and 172 calls, two
    // for each session. COUNT(CLOSED) skips nulls, so it equals the row count only if every
    // session has closed.
    EXPECT_EQ(Rows(u"SELECT COUNT(*), COUNT(CLOSED), SUM(EXECUTED_CALLS) FROM #SESSIONS_STATS" + ours),
              sessions + u"," + sessions + u"," + IntToStr(2 * kThreads * (kLockStepRounds + kFreeRounds)));
}

} // namespace
} // namespace qm::sqltest
