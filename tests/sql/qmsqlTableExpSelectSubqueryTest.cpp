// Subqueries through the statement interface: IN computed once per execution when uncorrelated and
// once per outer row when correlated (the plan log counts the row builds), EXISTS, scalar subqueries
// of one row, none and several, MATCH, the ANY/ALL answers under SQL's three-valued logic whatever
// the order of the rows, and the errors of the forms that do not fit.

#include "SqlDataManipTestSupport.h"

#include <algorithm>

#include "platform/Nls.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlFilterWhere.h"
#include "server/qmsdServerEngineCursor.h"

namespace qm::sqltest
{
namespace
{

struct TResult
{
    uint32_t Code = 0;
    std::u16string Message;
    // Each row's values as text ("null" for NULL), joined by ",".
    std::vector<std::u16string> Rows{};
    std::string Reply{};
};

class SubqueryTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        BuildT(u"u");
    }

    void Fill(const std::u16string& aInsert)
    {
        TRun run = Exec(aInsert);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(aInsert) << ": " << Utf16ToUtf8(run.Message);
    }
    static std::u16string Text(const Variant& aValue)
    {
        if (aValue.IsNull()) return u"null";
        if ((aValue.VarType() & varTypeMask) == varBoolean) return aValue.AsBoolean() ? u"true" : u"false";
        return aValue.AsString();
    }
    TResult ExecOn(TqmSqlStatement* aStatement)
    {
        TResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        result.Code = aStatement->Exec(cursor, omReadOnly, &reply);
        if (result.Code != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        result.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return result;
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = table->First(); more; more = table->Next())
        {
            std::u16string row;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                row += (i ? u"," : u"") + Text(table->FieldC(i)->GetValue(nullptr));
            result.Rows.push_back(row);
        }
        return result;
    }
    TResult Query(const std::u16string& aText)
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if (uint32_t code = statement->Prepare(stQuery, aText, nullptr)) return {code, test::LastMessage()};
        return ExecOn(statement);
    }
    static std::u16string Joined(const TResult& aResult)
    {
        std::u16string all;
        for (const std::u16string& row : aResult.Rows)
            all += (all.empty() ? u"" : u";") + row;
        return all;
    }
    // How often a row build started, by the plan log's header lines.
    static size_t Builds(const TResult& aResult)
    {
        return Count(aResult, u"Processing row build on behalf of");
    }
    static size_t Count(const TResult& aResult, const std::u16string& aText)
    {
        const std::string header = UnicodeToAnsi(aText);
        size_t count = 0;
        for (size_t at = aResult.Reply.find(header); at != std::string::npos;
             at = aResult.Reply.find(header, at + 1))
            ++count;
        return count;
    }
};

// t: a = 1..4 with b = 10, 20, NULL, 40; u: a = 1, 2, 5 with b = 10, 99, NULL.
class SubqueryRowsTest : public SubqueryTest
{
  protected:
    void SetUp() override
    {
        SubqueryTest::SetUp();
        Fill(u"INSERT INTO t (a, b) VALUES (1, 10), (2, 20), (3, NULL), (4, 40)");
        Fill(u"INSERT INTO u (a, b) VALUES (1, 10), (2, 99), (5, NULL)");
    }
};

TEST_F(SubqueryRowsTest, AnUncorrelatedInIsBuiltOncePerExecutionACorrelatedOncePerOuterRow)
{
    TqmSqlStatement* uncorrelated =
        Prepared(u"#L+\r\nSELECT a FROM t WHERE a IN (SELECT a FROM u) ORDER BY a");
    for (const char16_t* rows : {u"1;2", u"1;2;4"})
    {
        TResult result = ExecOn(uncorrelated);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        EXPECT_EQ(Joined(result), rows) << "a row added between executions is seen";
        // The subquery's distinct values come from its index's keys, not from a row build.
        EXPECT_EQ(Builds(result), 1u) << "the query's build";
        EXPECT_EQ(Count(result, u"to iterate."), 1u) << "one key walk of the subquery";
        if (rows[3] != u';') Fill(u"INSERT INTO u (a, b) VALUES (4, 1)");
    }

    TqmSqlStatement* correlated =
        Prepared(u"#L+\r\nSELECT a FROM t WHERE b IN (SELECT u.b FROM u WHERE u.a = t.a) ORDER BY a");
    TResult result = ExecOn(correlated);
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    EXPECT_EQ(Joined(result), u"1");
    // b NULL in row 3 still asks whether the subquery has rows (NULL IN over no rows is False). The
    // subquery reads u as the derived table (SELECT * FROM u), built apart from the outer rows.
    size_t derived = 0;
    const std::string header = "Processing row build on behalf of", inner = "SELECT * FROM u";
    for (size_t at = result.Reply.find(header); at != std::string::npos;
         at = result.Reply.find(header, at + 1))
    {
        const std::string build = result.Reply.substr(at, result.Reply.find("Participating tables", at) - at);
        if (build.find(inner) != std::string::npos && build.find("(" + inner) == std::string::npos) ++derived;
    }
    EXPECT_EQ(Builds(result) - derived, 1u + 4u);
    EXPECT_LE(derived, 3u);

    EXPECT_EQ(Joined(Query(u"SELECT a FROM t WHERE a NOT IN (SELECT a FROM u) ORDER BY a")), u"3");
    EXPECT_EQ(Joined(Query(u"SELECT a FROM t WHERE b IN (SELECT b FROM u) ORDER BY a")), u"1");
    EXPECT_EQ(Joined(Query(u"SELECT a FROM t WHERE b NOT IN (SELECT b FROM u WHERE a < 3) ORDER BY a")),
              u"2;4");
}

TEST_F(SubqueryRowsTest, ExistsScalarAndMatch)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* rows;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a) ORDER BY a", u"1;2"},
        {u"SELECT a FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.a = t.a) ORDER BY a", u"3;4"},
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a > 100)", u""},
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE b IS NULL) ORDER BY a", u"1;2;3;4"},
        {u"SELECT a FROM t WHERE a IN (SELECT abs(a) FROM u WHERE upper(name) IS NULL) ORDER BY a", u"1;2"},
        // Correlated two levels up, and through the select list only.
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a AND EXISTS (SELECT * FROM u v "
         u"WHERE v.b = t.b)) ORDER BY a",
         u"1"},
        {u"SELECT a, (SELECT t.b + u.b FROM u WHERE u.a = 2) AS s FROM t ORDER BY a",
         u"1,109;2,119;3,null;4,139"},
        // One row, none (NULL), and an aggregate-free value compared in WHERE.
        {u"SELECT a, (SELECT b FROM u WHERE u.a = t.a) AS s FROM t ORDER BY a", u"1,10;2,99;3,null;4,null"},
        // The same under more parentheses and a sign, which the rewrites take away around the subquery.
        {u"SELECT a, -(((SELECT b FROM u WHERE u.a = t.a))) * 2 AS s FROM t ORDER BY a",
         u"1,-20;2,-198;3,null;4,null"},
        {u"SELECT a FROM t WHERE b = (SELECT b FROM u WHERE a = 1)", u"1"},
        {u"SELECT a FROM t WHERE b > -(SELECT b FROM u WHERE a = 2) ORDER BY a", u"1;2;4"},
        {u"SELECT a FROM t WHERE b = (SELECT b FROM u WHERE a = 77)", u""},
        // MATCH: a NULL value matches; UNIQUE wants exactly one equal row.
        {u"SELECT a FROM t WHERE b MATCH (SELECT b FROM u) ORDER BY a", u"1;3"},
        {u"SELECT a FROM t WHERE a MATCH UNIQUE (SELECT a FROM u) ORDER BY a", u"1;2"},
        {u"SELECT a FROM t WHERE a MATCH UNIQUE (SELECT 1 FROM u) ORDER BY a", u""},
    };
    for (const Case& c : cases)
    {
        TResult result = Query(c.text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(c.text) << ": " << Utf16ToUtf8(result.Message);
        EXPECT_EQ(Joined(result), c.rows) << Utf16ToUtf8(c.text);
    }
}

// A changing statement asks its subqueries per row as a query does.
TEST_F(SubqueryRowsTest, ChangingStatementsAskTheirSubqueriesPerRow)
{
    TRun run = Exec(u"UPDATE t SET b = (SELECT u.b FROM u WHERE u.a = t.a) + 1 WHERE a IN (SELECT a FROM u)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 2);
    EXPECT_EQ(Rows(u"a,b"), u"1,11;2,100;3,null;4,40");
    run = Exec(u"DELETE FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.a = t.a)");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    EXPECT_EQ(run.RowsAffected, 2);
    EXPECT_EQ(Rows(u"a,b"), u"1,11;2,100");
}

// The filter test binds an EXISTS subquery outside any execution: only an uncorrelated one passes.
TEST_F(SubqueryRowsTest, AnUncorrelatedExistsIsAValidFilter)
{
    const std::pair<const char16_t*, bool> cases[] = {
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = 1)", true},
        {u"SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)", false},
    };
    for (const auto& [text, valid] : cases)
    {
        TqmSqlStatement* statement = Prepared(text);
        ASSERT_TRUE(statement->RootNode());
        EXPECT_EQ(qmSqlFilterWhere(*statement->RootNode(), true)->IsValidFilterStatement(), valid)
            << Utf16ToUtf8(text);
        TResult result = ExecOn(statement);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        EXPECT_EQ(result.Rows.size(), valid ? 4u : 2u) << Utf16ToUtf8(text);
    }
}

TEST_F(SubqueryRowsTest, FormsThatDoNotFitRaise)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* message;
    };
    const Case cases[] = {
        {u"SELECT a FROM t WHERE b = (SELECT b FROM u)", u"Scalar sub-query expected:\""},
        {u"SELECT a FROM t WHERE b = (SELECT b FROM u)",
         u"\". First two row values in sub-query result were: (10),(99)"},
        {u"SELECT a FROM t WHERE b = (SELECT b FROM u WHERE a > 1)",
         u"First two row values in sub-query result were: (99),(<null>)"},
        {u"SELECT a FROM t WHERE b = (SELECT a, b FROM u WHERE a = 1)", u"Single-value query expected:"},
        {u"SELECT a FROM t WHERE a IN (SELECT a, b FROM u)",
         u"Error in IN clause: Single-column query expected"},
        {u"SELECT a FROM t WHERE a MATCH (SELECT a, b FROM u)", u"Single-column sub-query expected"},
        {u"SELECT a FROM t WHERE a IN (SELECT a INTO v FROM u)", u"INTO"},
    };
    for (const Case& c : cases)
    {
        TResult result = Query(c.text);
        EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(c.text);
        EXPECT_NE(result.Message.find(c.message), std::u16string::npos)
            << Utf16ToUtf8(c.text) << ": " << Utf16ToUtf8(result.Message);
    }
}

// ANY is True when some comparison is, else NULL when some is unknown, else False; ALL is False when
// some comparison is, else NULL when some is unknown, else True; over both orders of the rows.
TEST_F(SubqueryTest, AnyAndAllFollowThreeValuedLogicInEveryOrder)
{
    struct Case
    {
        const char16_t* x;
        const char16_t* predicate;
        std::vector<const char16_t*> rows;
        const char16_t* answer;
    };
    const Case cases[] = {
        {u"5", u"> ALL", {}, u"true"},
        {u"NULL", u"> ALL", {}, u"true"},
        {u"5", u"> ALL", {u"1", u"2"}, u"true"},
        {u"5", u"> ALL", {u"1", u"NULL"}, u"null"},
        {u"5", u"> ALL", {u"1", u"NULL", u"100"}, u"false"},
        {u"5", u"> ALL", {u"100", u"NULL"}, u"false"},
        {u"5", u"> ALL", {u"NULL", u"NULL"}, u"null"},
        {u"NULL", u"> ALL", {u"1"}, u"null"},
        {u"5", u"<> ALL", {u"5", u"NULL"}, u"false"},
        {u"5", u"<> ALL", {u"3", u"NULL"}, u"null"},
        {u"5", u"= ANY", {}, u"false"},
        {u"NULL", u"= ANY", {}, u"false"},
        {u"5", u"= ANY", {u"3", u"4"}, u"false"},
        {u"5", u"= ANY", {u"NULL", u"3"}, u"null"},
        {u"5", u"= ANY", {u"3", u"NULL"}, u"null"},
        {u"5", u"= ANY", {u"NULL", u"5"}, u"true"},
        {u"NULL", u"= ANY", {u"5"}, u"null"},
        {u"5", u"< SOME", {u"1", u"NULL", u"7"}, u"true"},
        {u"5", u">= ANY", {u"6", u"NULL", u"5"}, u"true"},
        {u"5", u"<= ALL", {u"6", u"5", u"7"}, u"true"},
    };
    Fill(u"INSERT INTO t (a, b) VALUES (1, 5), (2, NULL)");
    for (const Case& c : cases)
    {
        ASSERT_EQ(Exec(u"DELETE FROM u").Code, 0u);
        int32_t a = 0;
        for (const char16_t* row : c.rows)
            Fill(u"INSERT INTO u (a, b) VALUES (" + Utf8ToUtf16(std::to_string(++a)) + u", " + row + u")");
        const std::u16string outer = std::u16string(c.x) == u"NULL" ? u"2" : u"1";
        for (const char16_t* order : {u"", u" DESC"})
        {
            const std::u16string text = u"SELECT (b " + std::u16string(c.predicate) +
                                        u" (SELECT b FROM u ORDER BY a" + order +
                                        u")) AS r FROM t WHERE a = " + outer;
            TResult result = Query(text);
            ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
            EXPECT_EQ(Joined(result), c.answer) << Utf16ToUtf8(text) << " over " << c.rows.size() << " rows";
        }
    }
}

// x IN list is True when x is found, else False over an empty list (whatever x), else NULL when x or an
// element is NULL, else False; NOT IN and NOT (x IN ...) are its negation; for subqueries and value lists.
TEST_F(SubqueryTest, InAndNotInFollowThreeValuedLogic)
{
    struct Case
    {
        const char16_t* x;
        std::vector<const char16_t*> rows;
        const char16_t* in;
    };
    const Case cases[] = {
        {u"5", {}, u"false"},           {u"NULL", {}, u"false"},          {u"5", {u"5"}, u"true"},
        {u"5", {u"3", u"4"}, u"false"}, {u"5", {u"NULL", u"5"}, u"true"}, {u"5", {u"3", u"NULL"}, u"null"},
        {u"5", {u"NULL"}, u"null"},     {u"NULL", {u"5"}, u"null"},       {u"NULL", {u"NULL"}, u"null"},
    };
    auto negated = [](const std::u16string& aAnswer) {
        return aAnswer == u"null" ? aAnswer : aAnswer == u"true" ? u"false" : u"true";
    };
    Fill(u"INSERT INTO t (a, b) VALUES (1, 5), (2, NULL)");
    for (const Case& c : cases)
    {
        ASSERT_EQ(Exec(u"DELETE FROM u").Code, 0u);
        int32_t a = 0;
        std::u16string list;
        for (const char16_t* row : c.rows)
        {
            Fill(u"INSERT INTO u (a, b) VALUES (" + Utf8ToUtf16(std::to_string(++a)) + u", " + row + u")");
            list += (list.empty() ? u"" : u", ") + std::u16string(row);
        }
        const std::u16string outer = std::u16string(c.x) == u"NULL" ? u"2" : u"1";
        std::vector<std::u16string> operands{u"(SELECT b FROM u)"};
        // A list of NULL literals alone is refused.
        if (list.find_first_not_of(u"NUL, ") != std::u16string::npos) operands.push_back(u"(" + list + u")");
        for (const std::u16string& operand : operands)
            for (const auto& [form, answer] : std::vector<std::pair<std::u16string, std::u16string>>{
                     {u"b IN " + operand, c.in},
                     {u"b NOT IN " + operand, negated(c.in)},
                     {u"NOT (b IN " + operand + u")", negated(c.in)},
                     {u"NOT (b NOT IN " + operand + u")", c.in}})
            {
                const std::u16string text = u"SELECT (" + form + u") AS r FROM t WHERE a = " + outer;
                TResult result = Query(text);
                ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
                EXPECT_EQ(Joined(result), answer) << Utf16ToUtf8(text) << " x = " << Utf16ToUtf8(c.x);
            }
    }
}

// The rows a WHERE keeps with IN and NOT IN, over the indexed a (key ranges) and the plain b, with the
// optimizer on and off (#I-): only a True condition keeps a row (rows sorted, NULL last).
TEST_F(SubqueryTest, InAndNotInKeepTheSameRowsWithAndWithoutKeyRanges)
{
    struct Case
    {
        std::vector<const char16_t*> rows;
        const char16_t* condition;
        const char16_t* kept;
    };
    const Case cases[] = {
        {{u"1", u"NULL"}, u"x IN (SELECT a FROM u)", u"1"},
        {{u"1", u"NULL"}, u"x NOT IN (SELECT a FROM u)", u""},
        {{u"1", u"NULL"}, u"NOT (x IN (SELECT a FROM u))", u""},
        {{u"1", u"NULL"}, u"x IN (SELECT a FROM u) OR x = 3", u"1;3"},
        {{u"1", u"2"}, u"x IN (SELECT a FROM u)", u"1;2"},
        {{u"1", u"2"}, u"x NOT IN (SELECT a FROM u)", u"3;4"},
        {{u"1", u"2"}, u"NOT (x IN (SELECT a FROM u))", u"3;4"},
        {{}, u"x IN (SELECT a FROM u)", u""},
        {{}, u"x NOT IN (SELECT a FROM u)", u"1;2;3;4;null"},
        {{}, u"x IN (1, NULL)", u"1"},
        {{}, u"x NOT IN (1, NULL)", u""},
        {{}, u"NOT (x IN (1, NULL))", u""},
        {{}, u"x NOT IN (1, 2)", u"3;4"},
        {{}, u"x IN (2, 4, NULL) AND x > 2", u"4"},
    };
    Fill(u"INSERT INTO t (a, b) VALUES (1, 1), (2, 2), (3, 3), (4, 4), (NULL, NULL)");
    for (const Case& c : cases)
    {
        ASSERT_EQ(Exec(u"DELETE FROM u").Code, 0u);
        for (const char16_t* row : c.rows)
            Fill(u"INSERT INTO u (a, b) VALUES (" + std::u16string(row) + u", " + row + u")");
        for (const char16_t* column : {u"a", u"b"})
            for (const char16_t* options : {u"", u"#I-\r\n"})
            {
                std::u16string condition = c.condition;
                for (size_t at = condition.find(u'x'); at != std::u16string::npos;
                     at = condition.find(u'x', at))
                    condition.replace(at, 1, std::u16string(u"t.") + column);
                const std::u16string text = std::u16string(options) + u"SELECT t.a FROM t WHERE " + condition;
                TResult result = Query(text);
                ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(result.Message);
                std::sort(result.Rows.begin(), result.Rows.end());
                EXPECT_EQ(Joined(result), c.kept) << Utf16ToUtf8(text);
            }
    }
}

} // namespace
} // namespace qm::sqltest
