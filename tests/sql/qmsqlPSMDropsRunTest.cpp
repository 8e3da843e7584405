// DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER through the statement interface: which routine
// each form drops, IF EXISTS, the RESTRICT refusals in their order, DROP TRIGGER while its table is open
// elsewhere or after the table is gone, and what DROP TABLE does with the triggers of its table.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlFunctionOrganizer.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

class DropRoutineTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10)").Code, 0u);
        Ok(u"CREATE TABLE audit (n AUTOINC, op VARCHAR(20))");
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
    // Whether a procedure or function of the name still runs.
    bool ProcedureRuns(const std::u16string& aName) { return Script(u"CALL " + aName + u"()").Code == 0; }
    bool FunctionRuns(const std::u16string& aName)
    {
        return Script(u"SELECT " + aName + u"() FROM t").Code == 0;
    }
    std::u16string AuditCount() { return Rows(u"SELECT COUNT(*) FROM audit"); }
};

TEST_F(DropRoutineTest, EachFormDropsItsKindAndIfExistsAcceptsNone)
{
    Ok(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END");
    Ok(u"CREATE FUNCTION f() RETURNS INTEGER RETURN 1");
    ExpectFailure(u"DROP FUNCTION p", u"No function found with the name \"p\"");
    ExpectFailure(u"DROP PROCEDURE f", u"No procedure found with the name \"f\"");
    ExpectFailure(u"DROP ROUTINE nosuch", u"No routine found with the name \"nosuch\"");
    Ok(u"DROP FUNCTION IF EXISTS nosuch");
    Ok(u"DROP ROUTINE IF EXISTS nosuch");
    EXPECT_TRUE(ProcedureRuns(u"p"));
    EXPECT_TRUE(FunctionRuns(u"f"));
    // DROP ROUTINE takes a function as well as a procedure.
    Ok(u"DROP ROUTINE f");
    EXPECT_FALSE(FunctionRuns(u"f"));
    Ok(u"DROP ROUTINE p");
    EXPECT_FALSE(ProcedureRuns(u"p"));
    Ok(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END");
    Ok(u"DROP PROCEDURE p");
    ExpectFailure(u"DROP PROCEDURE p", u"No procedure found with the name \"p\"");
}

TEST_F(DropRoutineTest, RestrictRefusesWhileAnotherObjectRefersInTheCheckOrder)
{
    Ok(u"CREATE PROCEDURE p() BEGIN DECLARE x INTEGER; END");
    Ok(u"CREATE FUNCTION f() RETURNS INTEGER BEGIN CALL p(); RETURN 1; END");
    Ok(u"CREATE PROCEDURE q() CALL p()");
    Ok(u"CREATE TRIGGER tr AFTER INSERT ON t CALL p()");
    // The trigger is asked first, then functions, then procedures.
    ExpectFailure(u"DROP PROCEDURE p RESTRICT",
                  u"The routine \"p\" cannot be dropped. It is referred to from the trigger \"tr\"");
    Ok(u"DROP TRIGGER tr");
    ExpectFailure(
        u"DROP PROCEDURE p",
        u"The routine \"p\" cannot be dropped. It is referred to from the user-defined function \"f\"");
    Ok(u"DROP FUNCTION f");
    ExpectFailure(u"DROP ROUTINE p",
                  u"The routine \"p\" cannot be dropped. It is referred to from the stored procedure \"q\"");
    EXPECT_TRUE(ProcedureRuns(u"p"));
    // Without RESTRICT the routine goes whoever refers to it.
    Ok(u"DROP PROCEDURE p NORESTRICT");
    EXPECT_FALSE(ProcedureRuns(u"p"));
    // A function calling itself is dropped.
    Ok(u"CREATE FUNCTION fact(n INTEGER) RETURNS INTEGER BEGIN IF n <= 1 THEN RETURN 1; END IF; RETURN n * "
       u"fact(n - 1); END");
    Ok(u"DROP FUNCTION fact RESTRICT");
    EXPECT_FALSE(FunctionRuns(u"fact"));
}

TEST_F(DropRoutineTest, DropTriggerStopsItAndNamesAnUnknownOne)
{
    Ok(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO audit (op) VALUES ('x')");
    Ok(u"INSERT INTO t (a) VALUES (2)");
    Ok(u"DROP TRIGGER tr");
    Ok(u"INSERT INTO t (a) VALUES (3)");
    EXPECT_EQ(AuditCount(), u"1");
    ExpectFailure(u"DROP TRIGGER tr", u"Unknown trigger:tr");
    Ok(u"DROP TRIGGER IF EXISTS tr");
}

TEST_F(DropRoutineTest, DropTriggerFailsWhileItsTableIsOpenElsewhereAndWorksWithoutTheTable)
{
    Ok(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO audit (op) VALUES ('x')");
    {
        TTableHold open = Open(u"t");
        ExpectFailure(u"DROP TRIGGER tr", u"Unable to open table: \"t\"");
    }
    Ok(u"INSERT INTO t (a) VALUES (2)");
    EXPECT_EQ(AuditCount(), u"1") << "the trigger stayed";
    // The table deleted outside SQL: the trigger still goes.
    ASSERT_EQ(fDatabase->TableDelete(u"t", u""), 0u) << Utf16ToUtf8(test::LastMessage());
    Ok(u"DROP TRIGGER tr");
    ExpectFailure(u"DROP TRIGGER tr", u"Unknown trigger:tr");
}

TEST_F(DropRoutineTest, DropTableDeletesItsTriggersAndIsRefusedWhileATriggerRefers)
{
    Ok(u"CREATE TRIGGER tr AFTER INSERT ON t INSERT INTO audit (op) VALUES ('x')");
    ExpectFailure(u"DROP TABLE audit",
                  u"The table \"audit\" cannot be dropped. It is referred to from the trigger \"tr\"");
    // A DROP TABLE that fails keeps the table's triggers.
    {
        TTableHold open = Open(u"t");
        ExpectFailure(u"DROP TABLE t", u"Unable to open table for exclusive use");
    }
    Ok(u"INSERT INTO t (a) VALUES (2)");
    EXPECT_EQ(AuditCount(), u"1");
    Ok(u"DROP TABLE t");
    ExpectFailure(u"DROP TRIGGER tr", u"Unknown trigger:tr");
    // A new table of the name has no trigger.
    Ok(u"CREATE TABLE t (a INTEGER)");
    Ok(u"INSERT INTO t (a) VALUES (2)");
    EXPECT_EQ(AuditCount(), u"1");
}

TEST_F(DropRoutineTest, ChangesOutsideSqlStatementsFireNothing)
{
    Ok(u"CREATE TRIGGER tr AFTER INSERT, UPDATE, DELETE ON t INSERT INTO audit (op) VALUES ('x')");
    {
        TTableHold table = Open(u"t");
        table->Insert();
        table->SetDefaults();
        table->FieldByName(u"a")->SetValue(Variant(int32_t(5)), false, true);
        ASSERT_EQ(table->Post(true), 0u);
    }
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM t"), u"2");
    EXPECT_EQ(AuditCount(), u"0");
}

bool HubHas(const std::u16string& aName)
{
    bool found = false;
    ServerWideResolverHub()->IterateResolvers(
        [&](TqmComponent* aResolver)
        {
            auto* resolver = dynamic_cast<TqmBaseSqlFunctionResolver*>(aResolver);
            found = found || (resolver && SqlSameText(resolver->SqlName(), aName));
        });
    return found;
}

TEST_F(DropRoutineTest, AssembliesCannotBeLoadedAndTheBuiltInOnesCannotBeDropped)
{
    ExpectFailure(u"CREATE SCRIPT ASSEMBLY lib FROM 'lib.js'", u"The ASSEMBLY type [SCRIPT] not supported.");
    ExpectFailure(u"CREATE NET ASSEMBLY internalstorage FROM 'x.dll'",
                  u"An ASSEMBLY with this name [internalstorage] is already loaded.");
    ExpectFailure(u"DROP ASSEMBLY lib", u"An ASSEMBLY with this name [lib] is not loaded.");
    Ok(u"DROP ASSEMBLY IF EXISTS lib");
    // The built-in functions stay, also under IF EXISTS.
    ExpectFailure(u"DROP ASSEMBLY InternalStorage", u"is part of the system and cannot be dropped");
    ExpectFailure(u"DROP ASSEMBLY IF EXISTS InternalStorage", u"is part of the system and cannot be dropped");
    EXPECT_EQ(Rows(u"SELECT LOWER('AB') FROM t"), u"ab");
    // A resolver that can go is taken out of the process.
    auto* extra = qmNew<TqmBaseSqlFunctionResolver>(nullptr);
    extra->SetSqlName(u"extra");
    ServerWideResolverHub()->AddResolver(extra);
    ASSERT_TRUE(HubHas(u"extra"));
    Ok(u"DROP ASSEMBLY Extra");
    EXPECT_FALSE(HubHas(u"extra"));
}

} // namespace
} // namespace qm::sqltest
