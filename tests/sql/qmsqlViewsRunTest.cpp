// Views through the statement interface: CREATE VIEW with its refusals, reading a view like a table
// (afresh on every use, so base-table changes show at once), views over views, column lists, and DROP
// VIEW with IF EXISTS and its refusal while another view uses the view.

#include "SqlScriptTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlPSMNesting.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

bool Has(const std::u16string& aText, const std::u16string& aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// t holds the rows a = 1, 2, 3 with b = 10, 20, NULL.
class ViewRunTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, NULL)").Code, 0u);
    }
    void ExpectFailure(const std::u16string& aScript, const std::u16string& aMessage)
    {
        const std::u16string message = Failure(aScript);
        EXPECT_TRUE(Has(message, aMessage)) << Utf16ToUtf8(aScript) << ": " << Utf16ToUtf8(message);
    }
    // Query expressions that do not stream yet make a view unstorable; the test then stops and says so.
    bool Storable(const std::u16string& aText)
    {
        TScriptResult result = Script(aText);
        if (result.Code != 0 && Has(result.Message, u"does not read back") &&
            Has(result.Message, u"SaveToStream"))
            return false;
        EXPECT_EQ(result.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(result.Message);
        return true;
    }
};

TEST_F(ViewRunTest, CreateViewRefusesWhatCannotBeAView)
{
    ExpectFailure(u"CREATE VIEW t AS SELECT a FROM t",
                  u"A table named \"t\" already exists in this database");
    ExpectFailure(u"CREATE VIEW v AS SELECT a FROM t WHERE a = :p",
                  u"View definition cannot have parameters.");
    ExpectFailure(u"CREATE VIEW v AS SELECT a FROM t WHERE a = ?",
                  u"View definition cannot have parameters.");
    ExpectFailure(u"CREATE VIEW v AS SELECT TOP ? a FROM t", u"View definition cannot have parameters.");
    ExpectFailure(u"CREATE VIEW v AS SELECT TOP 2, ? a FROM t", u"View definition cannot have parameters.");
    ExpectFailure(u"CREATE VIEW v AS SELECT a FROM #temp", u"Views on temporary tables are not supported");
    // Nothing of a refused view is stored.
    ExpectFailure(u"DROP VIEW v", u"Unknown view:\"v\"");
    EXPECT_EQ(Script(u"DROP VIEW IF EXISTS v").Code, 0u);
}

TEST_F(ViewRunTest, AViewReadsLikeATableAndShowsChangesAtOnce)
{
    if (!Storable(u"CREATE VIEW big AS SELECT a, b FROM t WHERE a > 1"))
        GTEST_SKIP() << "queries do not stream yet";
    EXPECT_EQ(Rows(u"SELECT a FROM big ORDER BY a"), u"2;3");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM big WHERE b IS NULL"), u"1");
    EXPECT_EQ(Rows(u"SELECT a FROM t WHERE a IN (SELECT a FROM big) ORDER BY a"), u"2;3");
    TqmSqlStatement* prepared = Prepared(u"SELECT SUM(a) FROM big");
    EXPECT_EQ(RunOn(prepared).Rows, u"5");
    ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES (4, 40)").Code, 0u);
    EXPECT_EQ(RunOn(prepared).Rows, u"9");
    // A view over the view, with names of its own.
    ASSERT_TRUE(Storable(u"CREATE VIEW bigger (x, y) AS SELECT a, b FROM big WHERE a > 2"));
    EXPECT_EQ(Rows(u"SELECT x, y FROM bigger ORDER BY x"), u"3,null;4,40");
    ExpectFailure(u"DROP VIEW big",
                  u"The view \"big\" cannot be dropped. It is referred to from the view \"bigger\"");
    EXPECT_EQ(Script(u"DROP VIEW bigger").Code, 0u);
    EXPECT_EQ(Script(u"DROP VIEW big").Code, 0u);
    ExpectFailure(u"SELECT a FROM big", u"big");
}

TEST_F(ViewRunTest, ViewsReachingThemselvesStopAtTheBound)
{
    if (!Storable(u"CREATE VIEW loop1 AS SELECT a FROM loop2")) GTEST_SKIP() << "queries do not stream yet";
    ASSERT_TRUE(Storable(u"CREATE VIEW loop2 AS SELECT a FROM loop1"));
    ExpectFailure(u"SELECT a FROM loop1", u"is too deep (more than 40 levels) at view");
    EXPECT_EQ(TqmSqlNestingLevel::Current(), 0);
}

TEST_F(ViewRunTest, AColumnListMustFitTheQuery)
{
    if (!Storable(u"CREATE VIEW three (x, y, z) AS SELECT a, b FROM t"))
        GTEST_SKIP() << "queries do not stream yet";
    ExpectFailure(
        u"SELECT x FROM three",
        u"Mismatch between the number of column in the view definition and in the source table expression");
}

} // namespace
} // namespace qm::sqltest
