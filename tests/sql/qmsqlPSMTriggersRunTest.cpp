// Triggers through the statement interface: CREATE [OR ALTER] TRIGGER with its refusals, each timing and
// event firing per row with OLD and NEW (and REFERENCING names), UPDATE OF and WHEN, several triggers in
// name order, INSERTING / UPDATING / DELETING, a failing body undoing the statement, and the bound on
// trigger recursion.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlProxiesPSMDictionary.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// t holds a = 1, 2, 3 with b = 10, 20, NULL; "audit" takes one row per trigger run.
class TriggerRunTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, NULL)").Code, 0u);
        Ok(u"CREATE TABLE audit (n AUTOINC, op VARCHAR(20), olda INTEGER, newa INTEGER, oldb INTEGER, newb "
           u"INTEGER)");
    }
    void Ok(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
    }
    void ExpectFailure(const std::u16string& aScript, const std::u16string& aMessage)
    {
        const std::u16string message = Failure(aScript);
        EXPECT_TRUE(Has(message, aMessage)) << Utf16ToUtf8(aScript) << ": " << Utf16ToUtf8(message);
    }
    std::u16string Audit() { return Rows(u"SELECT op, olda, newa, oldb, newb FROM audit ORDER BY n"); }
    // An AFTER trigger of aEvents writing OLD and NEW of a and b with aOp into the audit.
    void AuditTrigger(const std::u16string& aName, const std::u16string& aEvents, const std::u16string& aOp)
    {
        Ok(u"CREATE TRIGGER " + aName + u" AFTER " + aEvents +
           u" ON t BEGIN INSERT INTO audit (op, olda, newa, oldb, newb) VALUES ('" + aOp +
           u"', OLD.a, NEW.a, OLD.b, NEW.b); END");
    }
};

TEST_F(TriggerRunTest, BeforeInsertSetsColumnsTheStoredRowShows)
{
    Ok(u"CREATE TRIGGER bi BEFORE INSERT ON t BEGIN SET NEW.b = NEW.a * 100; SET NEW.name = 'set'; END");
    Ok(u"INSERT INTO t (a, b) VALUES (5, 1), (6, 2)");
    EXPECT_EQ(Rows(u"SELECT a, b, name FROM t WHERE a >= 5 ORDER BY a"), u"5,500,set;6,600,set");
    // An UPDATE does not fire an insert trigger.
    Ok(u"UPDATE t SET b = 7 WHERE a = 5");
    EXPECT_EQ(Rows(u"SELECT b FROM t WHERE a = 5"), u"7");
}

TEST_F(TriggerRunTest, AfterTriggersAuditEachEventWithOldAndNew)
{
    AuditTrigger(u"ai", u"INSERT", u"ins");
    AuditTrigger(u"au", u"UPDATE", u"upd");
    AuditTrigger(u"ad", u"DELETE", u"del");
    Ok(u"INSERT INTO t (a, b) VALUES (4, 40)");
    Ok(u"UPDATE t SET b = b + 1 WHERE a <= 2");
    Ok(u"DELETE FROM t WHERE a = 3");
    // OLD in an insert and NEW in a delete read NULL.
    EXPECT_EQ(Audit(), u"ins,null,4,null,40;upd,1,1,10,11;upd,2,2,20,21;del,3,null,null,null");
}

TEST_F(TriggerRunTest, ReferencingNamesOneTriggerForSeveralEventsAndTheActionFunctions)
{
    Ok(u"CREATE TRIGGER every AFTER INSERT, UPDATE, DELETE ON t REFERENCING OLD AS o NEW ROW AS nw BEGIN "
       u"INSERT INTO audit (op, olda, newa) VALUES (CASE WHEN INSERTING THEN 'i' WHEN UPDATING THEN 'u' WHEN "
       u"DELETING THEN 'd' ELSE '?' END, o.a, nw.a); END");
    Ok(u"INSERT INTO t (a) VALUES (9)");
    Ok(u"UPDATE t SET a = 8 WHERE a = 9");
    Ok(u"DELETE FROM t WHERE a = 8");
    EXPECT_EQ(Rows(u"SELECT op, olda, newa FROM audit ORDER BY n"), u"i,null,9;u,9,8;d,8,null");
}

TEST_F(TriggerRunTest, UpdateOfRunsOnlyWhenAListedColumnChanged)
{
    Ok(u"CREATE TRIGGER uo AFTER UPDATE OF name, b ON t BEGIN INSERT INTO audit (op, olda) VALUES ('uo', "
       u"OLD.a); END");
    // b of a = 3 goes from NULL to 5: a change.
    Ok(u"UPDATE t SET b = 5 WHERE a = 3");
    // name stays NULL and b keeps its value: no change (NULL to NULL is none).
    Ok(u"UPDATE t SET b = b, name = NULL WHERE a = 1");
    // A change to NULL counts.
    Ok(u"UPDATE t SET b = NULL WHERE a = 2");
    // A column outside the list does not.
    Ok(u"UPDATE t SET a = 11 WHERE a = 1");
    EXPECT_EQ(Rows(u"SELECT op, olda FROM audit ORDER BY n"), u"uo,3;uo,2");
}

TEST_F(TriggerRunTest, WhenConditionChoosesTheRows)
{
    Ok(u"CREATE TRIGGER big AFTER INSERT ON t WHEN (NEW.b > 100) INSERT INTO audit (op, newa) VALUES ('big', "
       u"NEW.a)");
    Ok(u"INSERT INTO t (a, b) VALUES (4, 50), (5, 500), (6, NULL)");
    EXPECT_EQ(Rows(u"SELECT op, newa FROM audit ORDER BY n"), u"big,5");
}

TEST_F(TriggerRunTest, SeveralTriggersRunInNameOrderBeforeThenAfter)
{
    Ok(u"CREATE TRIGGER z_after AFTER INSERT ON t INSERT INTO audit (op) VALUES ('z_after')");
    Ok(u"CREATE TRIGGER b_before BEFORE INSERT ON t INSERT INTO audit (op) VALUES ('b_before')");
    Ok(u"CREATE TRIGGER A_after AFTER INSERT ON t INSERT INTO audit (op) VALUES ('A_after')");
    Ok(u"CREATE TRIGGER a_before BEFORE INSERT ON t INSERT INTO audit (op) VALUES ('a_before')");
    Ok(u"INSERT INTO t (a) VALUES (4)");
    EXPECT_EQ(Rows(u"SELECT op FROM audit ORDER BY n"), u"a_before;b_before;A_after;z_after");
}

TEST_F(TriggerRunTest, InsertFromAQueryFiresForEveryRow)
{
    AuditTrigger(u"ai", u"INSERT", u"ins");
    Ok(u"CREATE TABLE d (v INTEGER)");
    Ok(u"DECLARE i INTEGER DEFAULT 0; WHILE i < 100 DO INSERT INTO d (v) VALUES (i); SET i = i + 1; END "
       u"WHILE");
    Ok(u"INSERT INTO t (a) SELECT x.v * 100 + y.v + 100 FROM d x, d y");
    EXPECT_EQ(Rows(u"SELECT COUNT(*), MIN(newa), MAX(newa) FROM audit WHERE op = 'ins'"), u"10000,100,10099");
}

TEST_F(TriggerRunTest, AFailingBodyUndoesTheRowAndWhatItsTriggersDid)
{
    AuditTrigger(u"a1", u"INSERT, UPDATE, DELETE", u"x");
    Ok(u"CREATE TRIGGER a2 AFTER INSERT, UPDATE, DELETE ON t BEGIN IF OLD.a = 2 OR NEW.a = 7 THEN SIGNAL "
       u"'refused'; END IF; END");
    ExpectFailure(u"INSERT INTO t (a) VALUES (6), (7)", u"refused");
    ExpectFailure(u"UPDATE t SET b = 0", u"refused");
    ExpectFailure(u"DELETE FROM t", u"refused");
    EXPECT_EQ(Rows(u"SELECT a, b FROM t ORDER BY a"), u"1,10;2,20;3,null");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM audit"), u"0");
    // A row the trigger lets through is kept with its audit row.
    Ok(u"INSERT INTO t (a) VALUES (6)");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM audit"), u"1");
}

// The statement rewrites or deletes a row's BLOBs before the row is written: OLD still reads them as
// they were, before and after the write, and NEW as they become; so UPDATE OF sees the change.
TEST_F(TriggerRunTest, OldReadsTheBlobsTheRowHadBeforeTheChange)
{
    Ok(u"UPDATE t SET memo = 'm' || CAST(a AS VARCHAR(2))");
    Ok(u"CREATE TABLE notes (n AUTOINC, op VARCHAR(2), o CLOB, nw CLOB)");
    for (const char16_t* timing : {u"BEFORE", u"AFTER"})
        Ok(u"CREATE TRIGGER " + std::u16string(timing) + u"_n " + timing +
           u" UPDATE, DELETE ON t INSERT INTO notes (op, o, nw) VALUES ('" + std::u16string(1, timing[0]) +
           u"', OLD.memo, NEW.memo)");
    Ok(u"CREATE TRIGGER memo_n AFTER UPDATE OF memo ON t INSERT INTO notes (op, o, nw) VALUES ('M', "
       u"OLD.memo, "
       u"NEW.memo)");
    struct Case
    {
        const char16_t* Statement;
        const char16_t* Notes;
    };
    for (const Case& c : {
             Case{u"UPDATE t SET memo = 'new' WHERE a = 1", u"A,m1,new;B,m1,new;M,m1,new"},
             Case{u"UPDATE t SET memo = NULL WHERE a = 2", u"A,m2,null;B,m2,null;M,m2,null"},
             Case{u"UPDATE t SET b = 5 WHERE a = 3", u"A,m3,m3;B,m3,m3"},
             Case{u"DELETE FROM t WHERE a = 3", u"A,m3,null;B,m3,null"},
         })
    {
        Ok(u"DELETE FROM notes");
        Ok(c.Statement);
        EXPECT_EQ(Rows(u"SELECT op, o, nw FROM notes ORDER BY op"), c.Notes) << Utf16ToUtf8(c.Statement);
    }
    EXPECT_EQ(Rows(u"SELECT a, memo FROM t ORDER BY a"), u"1,new;2,null");
}

// A body that changes another row fires its own trigger again; once that inner run ends, the outer
// run's OLD still reads the BLOBs its own row had.
TEST_F(TriggerRunTest, OldBlobsOutlastARunOfTheSameTriggerInside)
{
    Ok(u"UPDATE t SET memo = 'm' || CAST(a AS VARCHAR(2))");
    Ok(u"CREATE TABLE notes (n AUTOINC, k INTEGER, o CLOB, nw CLOB)");
    Ok(u"CREATE TRIGGER chain AFTER UPDATE OF memo ON t BEGIN IF NEW.a < 3 THEN UPDATE t SET memo = 'x' "
       u"WHERE a = NEW.a + 1; END IF; INSERT INTO notes (k, o, nw) VALUES (NEW.a, OLD.memo, NEW.memo); END");
    Ok(u"UPDATE t SET memo = 'first' WHERE a = 1");
    EXPECT_EQ(Rows(u"SELECT k, o, nw FROM notes ORDER BY k"), u"1,m1,first;2,m2,x;3,m3,x");
}

TEST_F(TriggerRunTest, NewIsWritableOnlyBeforeTheRowIsWritten)
{
    Ok(u"CREATE TRIGGER late AFTER INSERT ON t SET NEW.b = 1");
    ExpectFailure(u"INSERT INTO t (a) VALUES (4)", u"cannot be modified in this context");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"3");
    // OLD is never writable.
    Ok(u"CREATE TRIGGER early BEFORE UPDATE ON t SET OLD.b = 1");
    ExpectFailure(u"UPDATE t SET b = 2 WHERE a = 1", u"cannot be modified in this context");
    EXPECT_EQ(Rows(u"SELECT b FROM t WHERE a = 1"), u"10");
}

TEST_F(TriggerRunTest, ACallWithAnInoutParameterWritesTheNewColumn)
{
    Ok(u"CREATE PROCEDURE twice(INOUT x INTEGER) BEGIN SET x = x * 2; END");
    Ok(u"CREATE TRIGGER bi BEFORE INSERT ON t CALL twice(NEW.b)");
    Ok(u"INSERT INTO t (a, b) VALUES (4, 21)");
    EXPECT_EQ(Rows(u"SELECT b FROM t WHERE a = 4"), u"42");
}

TEST_F(TriggerRunTest, RecursionStopsAtTheBoundAndUndoesTheStatement)
{
    // A trigger changing its own table, and two tables' triggers changing each other.
    Ok(u"CREATE TRIGGER self AFTER INSERT ON t INSERT INTO t (a) VALUES (NEW.a + 1000)");
    ExpectFailure(u"INSERT INTO t (a) VALUES (4)",
                  u"Nesting of routines, views and dynamic statements is too deep (more than 40 levels) at "
                  u"trigger \"self\"");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"3");
    Ok(u"DROP TRIGGER self");
    Ok(u"CREATE TRIGGER ping AFTER INSERT ON t INSERT INTO audit (newa) VALUES (NEW.a)");
    Ok(u"CREATE TRIGGER pong AFTER INSERT ON audit INSERT INTO t (a) VALUES (NEW.newa + 1000)");
    ExpectFailure(u"INSERT INTO t (a) VALUES (4)", u"is too deep");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"3");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM audit"), u"0");
}

TEST_F(TriggerRunTest, APreparedStatementTakesTheCurrentTriggersAtEachExecution)
{
    TqmSqlStatement* update = Prepared(u"UPDATE t SET b = 1 WHERE a = 1");
    ASSERT_EQ(Run(update).Code, 0u);
    AuditTrigger(u"au", u"UPDATE", u"one");
    ASSERT_EQ(Run(update).Code, 0u);
    Ok(u"CREATE OR ALTER TRIGGER au AFTER UPDATE ON t INSERT INTO audit (op) VALUES ('two')");
    ASSERT_EQ(Run(update).Code, 0u);
    Ok(u"DROP TRIGGER au");
    ASSERT_EQ(Run(update).Code, 0u);
    EXPECT_EQ(Rows(u"SELECT op FROM audit ORDER BY n"), u"one;two");
}

TEST_F(TriggerRunTest, TriggersFireAfterTheirTableIsRestructured)
{
    AuditTrigger(u"ai", u"INSERT", u"ins");
    Ok(u"CREATE INDEX byb ON t (b)");
    Ok(u"INSERT INTO t (a, b) VALUES (4, 40)");
    EXPECT_EQ(Audit(), u"ins,null,4,null,40");
}

// What the schema statements ask before they drop a table or change a column.
TEST_F(TriggerRunTest, ATriggerRefersToTheColumnsOfItsRowsItsUpdateListItsConditionAndItsBody)
{
    Ok(u"CREATE TRIGGER tr BEFORE UPDATE OF name ON t REFERENCING NEW AS nw WHEN (OLD.price > 0) BEGIN SET "
       u"nw.b = nw.amount; INSERT INTO audit (op) VALUES ('x'); END");
    TqmSqlPSMDictionary* catalogue = fSql->AcquireCatalogue(fDatabase);
    ASSERT_NE(catalogue, nullptr);
    TqmSqlPSMDictionaryLock lock(*catalogue);
    for (const char16_t* column : {u"b", u"amount", u"name", u"price"})
    {
        std::u16string user;
        EXPECT_TRUE(catalogue->AnyTriggerRefersTo(u"t", column, user)) << Utf16ToUtf8(column);
        EXPECT_EQ(user, u"tr");
    }
    std::u16string user;
    EXPECT_FALSE(catalogue->AnyTriggerRefersTo(u"t", u"d", user));
    EXPECT_FALSE(catalogue->AnyTriggerRefersTo(u"audit", u"b", user));
    EXPECT_TRUE(catalogue->AnyTriggerRefersTo(u"audit", user)) << "the body inserts into it";
}

// Renaming a trigger's target would leave the trigger on the old name, so the rename is refused; once
// the trigger is gone the table renames and a new table of the old name fires nothing.
TEST_F(TriggerRunTest, ATriggersTargetIsNotRenamed)
{
    AuditTrigger(u"ai", u"INSERT", u"ins");
    for (const char16_t* qualifier : {u" IGNORE", u" RESTRICT"})
        ExpectFailure(u"ALTER TABLE t RENAME TO t2" + std::u16string(qualifier),
                      u"The table \"t\" cannot be renamed. It is referred to from the trigger \"ai\"");
    // A table the body only writes to follows the statement's qualifier.
    ExpectFailure(u"ALTER TABLE audit RENAME TO audit2 RESTRICT",
                  u"The table \"audit\" cannot be renamed. It is referred to from the trigger \"ai\"");
    Ok(u"INSERT INTO t (a, b) VALUES (4, 40)");
    EXPECT_EQ(Audit(), u"ins,null,4,null,40");

    Ok(u"DROP TRIGGER ai");
    Ok(u"ALTER TABLE t RENAME TO t2 IGNORE");
    Ok(u"CREATE TABLE t (a INTEGER, b INTEGER)");
    Ok(u"INSERT INTO t (a, b) VALUES (5, 50)");
    Ok(u"INSERT INTO t2 (a, b) VALUES (6, 60)");
    EXPECT_EQ(Audit(), u"ins,null,4,null,40");
}

// A column a trigger names is not renamed or recast under RESTRICT, nor dropped; other columns change
// freely, and IGNORE renames as asked.
TEST_F(TriggerRunTest, AColumnATriggerNamesKeepsItsNameTypeAndPlace)
{
    Ok(u"CREATE TRIGGER tr BEFORE UPDATE OF name ON t WHEN (OLD.price > 0) SET NEW.b = NEW.amount");
    struct Case
    {
        const char16_t* Statement;
        const char16_t* Message;
    };
    for (const Case& c : {
             Case{u"ALTER TABLE t ALTER COLUMN name RENAME TO nm RESTRICT", u"\"t.name\" cannot be renamed"},
             Case{u"ALTER TABLE t ALTER price CAST AS INTEGER RESTRICT WITH BESTFIT",
                  u"\"t.price\" cannot be recast"},
             Case{u"ALTER TABLE t DROP amount", u"\"t.amount\" cannot be dropped"},
             Case{u"ALTER TABLE t DROP b", u"\"t.b\" cannot be dropped"},
         })
        ExpectFailure(c.Statement,
                      std::u16string(c.Message) + u". It is referred to from the trigger \"tr\"");
    Ok(u"ALTER TABLE t ALTER COLUMN d RENAME TO d2 RESTRICT");
    Ok(u"ALTER TABLE t DROP d2");
    Ok(u"ALTER TABLE t ALTER COLUMN name RENAME TO nm IGNORE");
    EXPECT_EQ(Rows(u"SELECT a, b FROM t ORDER BY a"), u"1,10;2,20;3,null");
}

// The built-in script re-creates every stored routine and trigger from its source and reports each
// done; they work as before.
TEST_F(TriggerRunTest, TheReparseScriptRecreatesEveryRoutineAndTrigger)
{
    AuditTrigger(u"ai", u"INSERT", u"ins");
    Ok(u"CREATE FUNCTION f(x INT) RETURNS INT RETURN x + 1");
    Ok(u"CREATE PROCEDURE p(x INT) MODIFIES SQL DATA INSERT INTO audit (op, newa) VALUES ('p', f(x))");
    const std::u16string script = Rows(u"SELECT SYS_REPARSEALL() FROM t WHERE a = 1");
    ASSERT_FALSE(script.empty());
    const std::u16string report = Rows(script);
    EXPECT_TRUE(Has(report, u"FUNCTION,f,")) << Utf16ToUtf8(report);
    EXPECT_TRUE(Has(report, u"PROCEDURE,p,")) << Utf16ToUtf8(report);
    EXPECT_TRUE(Has(report, u"TRIGGER,ai,")) << Utf16ToUtf8(report);
    size_t done = 0;
    for (size_t at = report.find(u",true,null"); at != std::u16string::npos;
         at = report.find(u",true,null", at + 1))
        ++done;
    // The script's own implementation function is one of the stored routines it re-creates.
    EXPECT_TRUE(Has(report, u"FUNCTION,SYS_REPARSEALL_IMPLEMENTATION,"));
    EXPECT_EQ(done, 4u) << Utf16ToUtf8(report);
    Ok(u"INSERT INTO t (a, b) VALUES (4, 40)");
    Ok(u"CALL p(6)");
    EXPECT_EQ(Audit(), u"ins,null,4,null,40;p,null,7,null,null");
}

TEST_F(TriggerRunTest, CreateTriggerRefusals)
{
    ExpectFailure(u"CREATE TRIGGER tx AFTER INSERT ON nosuch SET NEW.a = 1",
                  u"Unable to open table: \"nosuch\"");
    ExpectFailure(u"CREATE TRIGGER tx AFTER INSERT ON #tmp SET NEW.a = 1",
                  u"Triggers on temporary tables are not supported");
    Ok(u"CREATE TRIGGER tx AFTER INSERT ON t INSERT INTO audit (op) VALUES ('one')");
    ExpectFailure(u"CREATE TRIGGER tx AFTER INSERT ON t INSERT INTO audit (op) VALUES ('two')",
                  u"Trigger already exists");
    // OR ALTER replaces the trigger.
    Ok(u"CREATE OR ALTER TRIGGER tx AFTER INSERT ON t INSERT INTO audit (op) VALUES ('two')");
    Ok(u"INSERT INTO t (a) VALUES (4)");
    EXPECT_EQ(Rows(u"SELECT op FROM audit"), u"two");
    // An unknown column of a row fails the statement that fires the trigger.
    Ok(u"CREATE TRIGGER ty BEFORE INSERT ON t SET NEW.b = NEW.nosuch");
    ExpectFailure(u"INSERT INTO t (a) VALUES (5)", u"nosuch");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"4");
}

} // namespace
} // namespace qm::sqltest
