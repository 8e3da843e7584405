// A prepared aggregate SELECT run again: its one-row result table is refilled in place and SUM or AVG of
// an integer column adds the values as the record holds them. Every run answers as the same text
// prepared afresh, whatever changed in between (parameters, rows, another session's commit, a
// transaction rolled back, the column's type), and a result the caller still reads keeps its row.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"
#include "storage/qmseRecordEngineStatic.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// t holds a = 1 .. 30 with b = a mod 7 - 3 (NULL where 5 divides a); u holds k = 1 .. 40 (no index), a
// join partner for a = k.
class AggregateRerunTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        std::u16string insert = u"INSERT INTO t (a, b, name) VALUES ";
        for (int32_t a = 1; a <= 30; ++a)
            insert += (a > 1 ? u", (" : u"(") + IntToStr(a) + u", " +
                      (a % 5 == 0 ? std::u16string(u"NULL") : IntToStr(a % 7 - 3)) + u", 'n" + IntToStr(a) +
                      u"')";
        ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        ASSERT_EQ(Exec(u"CREATE TABLE u (k INTEGER)").Code, 0u);
        ASSERT_EQ(
            Exec(u"INSERT INTO u (k) SELECT a FROM t; INSERT INTO u (k) SELECT a + 30 FROM t WHERE a <= 10")
                .Code,
            0u)
            << Utf16ToUtf8(test::LastMessage());
    }

    // The rows of one run of aStatement with aParams, or the failure's message.
    std::u16string Answer(TqmSqlStatement* aStatement, const TqmSqlParamList& aParams)
    {
        TqmSqlParamList params = aParams;
        if (!params.empty() && aStatement->SetParams(params, nullptr) != 0)
            return u"error: " + Plain(test::LastMessage());
        TScriptResult result = RunOn(aStatement);
        return result.Code != 0 ? u"error: " + result.Message : result.Rows;
    }
    // aText prepared afresh and run once.
    std::u16string FreshAnswer(const std::u16string& aText, const TqmSqlParamList& aParams)
    {
        TqmSqlStatement* statement = KeptStatement();
        if (statement->Prepare(stQuery, aText, nullptr) != 0) return u"error: " + Plain(test::LastMessage());
        return Answer(statement, aParams);
    }
};

// Run after run with new values, each statement answers as a fresh one: a row, a NULL sum over no
// rows, no row at all (HAVING), the statements whose result is never kept (DISTINCT, ORDER BY, an
// expression over the aggregates), sums over joins and index keys, and a parameter whose type changes
// the result's column.
TEST_F(AggregateRerunTest, EveryRunAnswersAsAFreshStatement)
{
    struct Case
    {
        const char16_t* Text;
        std::vector<TqmSqlParamList> Runs;
    };
    const Case cases[] = {
        {u"SELECT COUNT(*) FROM t WHERE a IN (1, 2, 3, :p)", {{Int(4)}, {Int(2)}, {Int(99)}, {Int(30)}}},
        {u"SELECT SUM(b), AVG(b), COUNT(b) FROM t WHERE a <= :p",
         {{Int(3)}, {Int(0)}, {Int(5)}, {Int(30)}, {Int(-1)}, {Int(1)}}},
        {u"SELECT SUM(a), MIN(b), MAX(name) FROM t WHERE a IN (5, 10, :p)", {{Int(15)}, {Int(7)}, {Int(5)}}},
        {u"SELECT COUNT(*), SUM(t.b) FROM u, t WHERE t.a = u.k AND u.k <= :p",
         {{Int(12)}, {Int(0)}, {Int(40)}, {Int(5)}}},
        {u"SELECT COUNT(*), SUM(t.b), COUNT(t.b) FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= :p",
         {{Int(25)}, {Int(12)}, {Int(1)}, {Int(30)}}},
        {u"SELECT SUM(a) FROM t WHERE a IN (2, 3, :p)", {{Int(4)}, {Int(3)}, {Int(50)}}},
        {u"SELECT SUM(b) FROM t WHERE a <= :p HAVING COUNT(*) > 2",
         {{Int(5)}, {Int(1)}, {Int(9)}, {Int(2)}, {Int(2)}, {Int(20)}}},
        {u"SELECT DISTINCT COUNT(*) FROM t WHERE a <= :p", {{Int(3)}, {Int(4)}, {Int(0)}}},
        {u"SELECT SUM(b) AS s FROM t WHERE a <= :p ORDER BY s", {{Int(3)}, {Int(8)}, {Int(0)}}},
        {u"SELECT COUNT(*) + SUM(b) FROM t WHERE a <= :p", {{Int(4)}, {Int(10)}, {Int(0)}}},
        {u"SELECT SUM(b) + :p FROM t WHERE a <= 4",
         {{Int(1)}, {Int(2)}, {Param(qmtDouble, Variant(0.5))}, {Int(3)}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        TqmSqlStatement* statement = Prepared(c.Text);
        for (size_t i = 0; i < c.Runs.size(); ++i)
        {
            const std::u16string expected = FreshAnswer(c.Text, c.Runs[i]);
            EXPECT_EQ(expected.find(u"error"), std::u16string::npos) << Utf16ToUtf8(expected);
            EXPECT_EQ(Answer(statement, c.Runs[i]), expected) << "run " << i;
        }
    }
    // A column summed off the index keys alone, from the records, and as an expression.
    for (const char16_t* text : {u"SELECT SUM(a), AVG(a) FROM t WHERE a IN (3, 4, 30)",
                                 u"SELECT SUM(a), AVG(a) FROM t WHERE a + 0 IN (3, 4, 30)",
                                 u"SELECT SUM(a * 1), AVG(a * 1) FROM t WHERE a IN (3, 4, 30)"})
        EXPECT_EQ(Rows(text), u"37,12") << Utf16ToUtf8(text);
}

// The one-row table of the run before is refilled while nobody reads it; a result the caller or a copy
// of its cursor still reads is never overwritten, and the refilled table stays sound.
TEST_F(AggregateRerunTest, AResultStillReadKeepsItsRow)
{
    TqmSqlStatement* statement = Prepared(u"SELECT SUM(b), COUNT(*) FROM t WHERE a <= :p");
    TqmAbstractCursor* three = StartRun(statement, {Int(3)});
    TqmAbstractCursor* four = StartRun(statement, {Int(4)});
    ASSERT_TRUE(three && four);
    EXPECT_NE(ResultTableOf(three), ResultTableOf(four));
    TqmAbstractCursor* fourCopy = nullptr;
    ASSERT_EQ(dynamic_cast<TqmSqlAbstractCursor*>(four)->sbcDuplicate(omReadOnly, fourCopy, false), 0u);
    qmFree(four);
    TqmAbstractCursor* six = StartRun(statement, {Int(6)});
    ASSERT_TRUE(six);
    EXPECT_NE(ResultTableOf(six), ResultTableOf(fourCopy));
    EXPECT_EQ(ReadRows(three), u"-3,3");
    EXPECT_EQ(ReadRows(fourCopy), u"-2,4");
    TqmServerRootTable* const kept = ResultTableOf(six);
    EXPECT_EQ(ReadRows(six), u"1,6");
    for (int32_t value : {0, 30, 7, 7})
    {
        SCOPED_TRACE(value);
        TqmAbstractCursor* next = StartRun(statement, {Int(value)});
        ASSERT_TRUE(next);
        EXPECT_EQ(ResultTableOf(next), kept);
        auto* records = dynamic_cast<TqmStaticRecordEngine*>(kept->RecordEngine());
        ASSERT_TRUE(records);
        EXPECT_EQ(records->CheckStructure(nullptr), u"");
        EXPECT_EQ(ReadRows(next), FreshAnswer(u"SELECT SUM(b), COUNT(*) FROM t WHERE a <= :p", {Int(value)}));
    }
}

// Between runs the rows change (in this session, in another one, in a transaction rolled back) and the
// summed column changes its type or goes: each run answers as a fresh statement.
TEST_F(AggregateRerunTest, RunsAfterChangesAnswerAsAFreshStatement)
{
    const std::u16string text = u"SELECT SUM(b), COUNT(*) FROM t WHERE a IN (1, 2, 3, 4, :p)";
    TqmSqlStatement* statement = Prepared(text);
    TqmServerSession* other = OpenSession();
    TqmServerDatabase* otherDatabase = OpenDatabase(other, u"/dm/");
    auto sql = [this](const char16_t* aText) -> std::function<void()>
    { return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); }; };
    struct Step
    {
        const char* Label;
        std::function<void()> Change;
        int32_t Value;
        bool Fails;
    };
    const Step steps[] = {
        {"first run", nullptr, 6, false},
        {"row updated", sql(u"UPDATE t SET b = 100 WHERE a = 2"), 6, false},
        {"row deleted", sql(u"DELETE FROM t WHERE a = 3"), 7, false},
        {"another session's row",
         [&]
         {
             TqmAbstractStatement* insert = nullptr;
             ASSERT_EQ(otherDatabase->StatementAlloc(insert, 0), 0u);
             ASSERT_EQ(insert->Prepare(stQuery, u"INSERT INTO t (a, b) VALUES (3, 1000)", nullptr), 0u);
             TqmAbstractCursor* none = nullptr;
             ASSERT_EQ(insert->Exec(none, omNone, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
             insert->Close();
         },
         7, false},
        {"transaction", [this] { ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u); }, 8, false},
        {"changed in it", sql(u"UPDATE t SET b = NULL WHERE a <= 4"), 8, false},
        {"rolled back", [this] { ASSERT_EQ(fDatabase->TransactionRollback(), 0u); }, 8, false},
        {"type changed", sql(u"ALTER TABLE t ALTER b CAST AS BIGINT IGNORE"), 9, false},
        {"wider values", sql(u"UPDATE t SET b = 4000000000000000000 WHERE a <= 2"), 9, false},
        {"column dropped", sql(u"ALTER TABLE t DROP b"), 9, true},
        {"column added", sql(u"ALTER TABLE t ADD b SMALLINT DEFAULT -2"), 10, false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change) step.Change();
        const std::u16string expected = FreshAnswer(text, {Int(step.Value)});
        EXPECT_EQ(expected.find(u"error") == 0, step.Fails) << Utf16ToUtf8(expected);
        EXPECT_EQ(Answer(statement, {Int(step.Value)}), expected);
    }
    EXPECT_EQ(Answer(statement, {Int(10)}), u"-10,5");
}

// An IN list of literals probes the same keys run after run only while the key stays what it was: the
// column's type changes (a fraction then matches a row, a text compares as text), its index goes
// descending or away. Each run answers as a fresh statement.
TEST_F(AggregateRerunTest, AnInListOfLiteralsFollowsItsKey)
{
    const std::vector<std::u16string> texts = {
        u"SELECT COUNT(*), SUM(b) FROM t WHERE a IN (4, 1, 2.5, 4, NULL, 3000000000, -1, 30)",
        u"SELECT COUNT(*) FROM t WHERE a IN (:p, 3, 7)",
        u"SELECT a FROM t WHERE a IN (7, 3, 2.5)",
    };
    std::vector<TqmSqlStatement*> statements;
    for (const std::u16string& text : texts)
        statements.push_back(Prepared(text));
    auto sql = [this](const char16_t* aText) -> std::function<void()>
    { return [this, aText] { ASSERT_EQ(Exec(aText).Code, 0u) << Utf16ToUtf8(test::LastMessage()); }; };
    struct Step
    {
        const char* Label;
        std::function<void()> Change;
        int32_t Value;
    };
    const Step steps[] = {
        {"first run", nullptr, 1},
        {"again", nullptr, 2},
        {"rows changed", sql(u"DELETE FROM t WHERE a = 4; INSERT INTO t (a, b) VALUES (31, 70)"), 3},
        {"double", sql(u"ALTER TABLE t ALTER a CAST AS DOUBLE PRECISION IGNORE"), 3},
        {"a fraction", sql(u"UPDATE t SET a = 2.5 WHERE a = 2"), 30},
        {"integer again",
         sql(u"UPDATE t SET a = 2 WHERE a = 2.5; ALTER TABLE t ALTER a CAST AS INTEGER IGNORE"), 7},
        {"descending index", sql(u"DROP INDEX t.ByA; CREATE INDEX ByADown ON t (a DESC)"), 8},
        {"again", sql(u"INSERT INTO t (a) VALUES (-1)"), 9},
        {"no index", sql(u"DROP INDEX t.ByADown"), 30},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.Label);
        if (step.Change) step.Change();
        for (size_t i = 0; i < texts.size(); ++i)
        {
            const TqmSqlParamList params = i == 1 ? TqmSqlParamList{Int(step.Value)} : TqmSqlParamList{};
            const std::u16string expected = FreshAnswer(texts[i], params);
            EXPECT_EQ(expected.find(u"error"), std::u16string::npos) << Utf16ToUtf8(expected);
            EXPECT_EQ(Answer(statements[i], params), expected) << Utf16ToUtf8(texts[i]);
        }
    }
}

} // namespace
} // namespace qm::sqltest
