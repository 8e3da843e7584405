// An outer join under a WHERE that restricts the preserved side: filters derived from the WHERE may
// narrow what the join reads, even to nothing on the side that supplies NULLs, but every preserved row
// the WHERE accepts comes out once, with its own values, whichever strategy builds the join.

#include "SqlScriptTestSupport.h"

#include "platform/Format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// t holds a = 1 .. 30 (indexed); u and v hold k = 1 .. 40, v with an index on k; w holds j = 29 .. 33
// (indexed), a third table for chains.
class OuterJoinFilterTest : public ScriptFixture
{
  protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        std::u16string insert = u"INSERT INTO t (a, b, name) VALUES ";
        for (int32_t a = 1; a <= 30; ++a)
            insert += (a > 1 ? u", (" : u"(") + IntToStr(a) + u", " + IntToStr(a % 7) + u", 'n" +
                      IntToStr(a) + u"')";
        ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        ASSERT_NO_FATAL_FAILURE(ExecAll(
            {u"CREATE TABLE u (k INTEGER)", u"CREATE TABLE v (k INTEGER)", u"CREATE INDEX vk ON v (k)",
             u"CREATE TABLE w (j INTEGER)", u"CREATE INDEX wj ON w (j)",
             u"INSERT INTO u (k) SELECT a FROM t; INSERT INTO u (k) SELECT a + 30 FROM t WHERE a <= 10",
             u"INSERT INTO v (k) SELECT k FROM u", u"INSERT INTO w (j) SELECT a FROM t WHERE a >= 29",
             u"INSERT INTO w (j) VALUES (31), (32), (33)"}));
    }

    // The rows of aText run with aParams, sorted (the join's order is the plan's), or the failure.
    std::u16string Sorted(const std::u16string& aText, const TqmSqlParamList& aParams = {})
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        if (statement->Prepare(stQuery, aText, nullptr) != 0) return u"error: " + Plain(test::LastMessage());
        TqmSqlParamList params = aParams;
        if (!params.empty() && statement->SetParams(params, nullptr) != 0)
            return u"error: " + Plain(test::LastMessage());
        const TScriptResult result = RunOn(statement);
        if (result.Code != 0) return u"error: " + result.Message;
        std::vector<std::u16string> rows;
        for (size_t at = 0; at < result.Rows.size();)
        {
            const size_t end = std::min(result.Rows.find(u';', at), result.Rows.size());
            rows.push_back(result.Rows.substr(at, end - at));
            at = end + 1;
        }
        std::sort(rows.begin(), rows.end());
        std::u16string joined;
        for (const std::u16string& row : rows)
            joined += (joined.empty() ? u"" : u";") + row;
        return joined;
    }
};

// "k,null" for k = aFrom .. aTo, sorted as text.
std::u16string Unmatched(int32_t aFrom, int32_t aTo)
{
    std::vector<std::u16string> rows;
    for (int32_t k = aFrom; k <= aTo; ++k)
        rows.push_back(IntToStr(k) + u",null");
    std::sort(rows.begin(), rows.end());
    std::u16string joined;
    for (const std::u16string& row : rows)
        joined += (joined.empty() ? u"" : u";") + row;
    return joined;
}

// Each statement answers as with the optimizer off: a WHERE on the preserved side whose range leaves
// the other side nothing to read (or part of it), mirrored, with an indexed preserved side, with the
// filter in ON, over a chain of three tables; literals and parameters alike.
TEST_F(OuterJoinFilterTest, APreservedRowIsNeverLostOrBlankedByADerivedFilter)
{
    const char16_t* texts[] = {
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= %d",
        u"SELECT COUNT(*), COUNT(t.a), SUM(u.k) FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= %d",
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON u.k = t.a WHERE u.k > %d - 1 AND u.k <= 40",
        u"SELECT u.k, t.a FROM t RIGHT JOIN u ON t.a = u.k WHERE u.k >= %d",
        u"SELECT u.k, t.a FROM u FULL JOIN t ON t.a = u.k WHERE u.k >= %d",
        u"SELECT v.k, t.a FROM v LEFT JOIN t ON t.a = v.k WHERE v.k >= %d",
        u"SELECT v.k, t.a FROM t RIGHT JOIN v ON v.k = t.a WHERE v.k >= %d",
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k AND u.k >= %d WHERE u.k > 20",
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k AND t.a >= %d WHERE u.k > 20",
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= %d AND t.a IS NULL",
        u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k WHERE u.k BETWEEN %d - 3 AND %d + 2",
        u"SELECT t.a, u.k FROM t LEFT JOIN u ON u.k = t.a WHERE t.a >= %d - 5",
        u"SELECT u.k, t.a, w.j FROM u LEFT JOIN t ON t.a = u.k LEFT JOIN w ON w.j = u.k WHERE u.k >= %d",
        u"SELECT u.k, t.a, w.j FROM (u LEFT JOIN t ON t.a = u.k) LEFT JOIN w ON w.j = t.a WHERE u.k >= %d",
    };
    for (const char16_t* text : texts)
        for (int32_t p : {25, 30, 31, 35, 40, 41})
        {
            std::u16string literal = text, parameter = text;
            for (size_t at; (at = literal.find(u"%d")) != std::u16string::npos;)
                literal.replace(at, 2, IntToStr(p));
            // Each marker is a parameter of its own.
            TqmSqlParamList params;
            for (size_t at; (at = parameter.find(u"%d")) != std::u16string::npos; params.push_back(Int(p)))
                parameter.replace(at, 2, u"CAST(:p AS INTEGER)");
            SCOPED_TRACE(Utf16ToUtf8(literal));
            const std::u16string plain = Sorted(u"#I-\r\n" + literal);
            EXPECT_EQ(plain.find(u"error"), std::u16string::npos) << Utf16ToUtf8(plain);
            EXPECT_EQ(Sorted(literal), plain);
            EXPECT_EQ(Sorted(parameter, params), plain) << "as a parameter";
        }
    // The rows themselves where no preserved row in the range has a partner.
    for (int32_t p : {31, 35, 40, 41})
    {
        const std::u16string literal = IntToStr(p);
        EXPECT_EQ(Sorted(u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= " + literal),
                  Unmatched(p, 40));
        EXPECT_EQ(Sorted(u"SELECT u.k, t.a FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= :p", {Int(p)}),
                  Unmatched(p, 40));
        EXPECT_EQ(Sorted(u"SELECT COUNT(*) FROM u LEFT JOIN t ON t.a = u.k WHERE u.k >= " + literal),
                  IntToStr(41 - p));
    }
}

} // namespace
} // namespace qm::sqltest
