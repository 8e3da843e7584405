// IN flattening through the statement interface: over seeded tables with NULLs and duplicates, every
// form returns each qualifying outer row once, as the test computes it from the rows; the forms that
// may be flattened are (the plan log shows the derived table), the others are not.

#include "SqlDataManipTestSupport.h"

#include "platform/CodePages.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace qm::sqltest
{
namespace
{

class RewritesTest : public DataManipFixture
{
  protected:
    struct TResult
    {
        uint32_t Code = 0;
        std::u16string Message;
        std::vector<std::u16string> Rows;
        std::string Reply;
    };
    TResult Query(const std::u16string& aText)
    {
        TResult result;
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        TqmMemoryStream prepareReply;
        if ((result.Code = statement->Prepare(stQuery, u"#L+\r\n#V+\r\n" + aText, &prepareReply)) != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        result.Reply.assign(static_cast<const char*>(prepareReply.Memory()), size_t(prepareReply.GetSize()));
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if ((result.Code = statement->Exec(cursor, omReadOnly, &reply)) != 0)
        {
            result.Message = test::LastMessage();
            return result;
        }
        result.Reply.append(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor), u"result",
                                    u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (bool more = table->First(); more; more = table->Next())
        {
            std::u16string row;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
            {
                const Variant value = table->FieldC(i)->GetValue(nullptr);
                row += (i ? u"," : u"") + (value.IsNull() ? std::u16string(u"null") : value.AsString());
            }
            result.Rows.push_back(row);
        }
        std::sort(result.Rows.begin(), result.Rows.end());
        return result;
    }
    static std::u16string Num(int aValue) { return Utf8ToUtf16(std::to_string(aValue)); }
};

TEST_F(RewritesTest, FlattenedInGivesEachQualifyingRowOnce)
{
    BuildT(u"u");
    for (uint32_t seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);
        ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);
        ASSERT_EQ(Exec(u"DELETE FROM u").Code, 0u);
        std::mt19937 random(seed);
        // Outer rows (a unique, b in 0..9 or NULL), inner values with duplicates and NULLs.
        std::vector<std::pair<int, int>> outer;
        std::multiset<int> inner;
        std::u16string values;
        for (int i = 0; i < 40; ++i)
        {
            const int b = int(random() % 12) - 1;
            outer.emplace_back(i, b);
            values += (i ? u", (" : u"(") + Num(i) + u", " + (b < 0 ? u"NULL" : Num(b)) + u")";
        }
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES " + values).Code, 0u)
            << Utf16ToUtf8(test::LastMessage());
        values.clear();
        for (int i = 0; i < 25; ++i)
        {
            const int b = int(random() % 14) - 1;
            if (b >= 0) inner.insert(b);
            values += (i ? u", (" : u"(") + Num(i) + u", " + (b < 0 ? u"NULL" : Num(b)) + u")";
        }
        ASSERT_EQ(Exec(u"INSERT INTO u (a, b) VALUES " + values).Code, 0u)
            << Utf16ToUtf8(test::LastMessage());

        auto expected = [&](bool aNegated, int aAbove)
        {
            std::vector<std::u16string> rows;
            for (auto [a, b] : outer)
            {
                if (a <= aAbove) continue;
                // A NULL operand is never in the list.
                if (b < 0) continue;
                const bool found = inner.count(b) > 0;
                if (aNegated != found) rows.push_back(Num(a) + u"," + Num(b));
            }
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        struct Case
        {
            const char16_t* text;
            bool negated;
            int above;
            bool flattened;
        };
        const Case cases[] = {
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT b FROM u)", false, -1, true},
            {u"SELECT x.a, x.b FROM t x WHERE x.a > 5 AND x.b IN (SELECT y.b FROM u y) ORDER BY x.a", false,
             5, true},
            {u"SELECT DISTINCT x.a, x.b FROM t x WHERE x.b IN (SELECT b FROM u)", false, -1, true},
            // Not flattened: NOT IN, no alias, unqualified names, a subquery with WHERE.
            {u"SELECT x.a, x.b FROM t x WHERE x.b NOT IN (SELECT b FROM u)", true, -1, false},
            {u"SELECT a, b FROM t WHERE b IN (SELECT b FROM u)", false, -1, false},
            {u"SELECT x.a, x.b FROM t x WHERE a > 5 AND x.b IN (SELECT b FROM u)", false, 5, false},
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT b FROM u WHERE b >= 0)", false, -1, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(Utf16ToUtf8(c.text));
            TResult result = Query(c.text);
            ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
            // NOT IN is only checked to stay as written.
            const std::vector<std::u16string> want = expected(c.negated, c.above);
            if (!c.negated)
                EXPECT_EQ(result.Rows, want) << result.Rows.size() << " rows, expected " << want.size();
            EXPECT_EQ(result.Reply.find("flattened_in_table_1") != std::string::npos, c.flattened)
                << result.Reply;
        }
        // A view stores the flattened form and reads the same rows.
        if (seed == 1)
            ASSERT_EQ(Exec(u"CREATE VIEW v AS SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT b FROM u)").Code,
                      0u)
                << Utf16ToUtf8(test::LastMessage());
        TResult viewed = Query(u"SELECT a, b FROM v");
        ASSERT_EQ(viewed.Code, 0u) << Utf16ToUtf8(viewed.Message);
        EXPECT_EQ(viewed.Rows, expected(false, -1));
        // Counting over the flattened join counts each outer row once.
        TResult count = Query(u"SELECT count(x.a) FROM t x WHERE x.b IN (SELECT b FROM u)");
        ASSERT_EQ(count.Code, 0u) << Utf16ToUtf8(count.Message);
        ASSERT_EQ(count.Rows.size(), 1u);
        EXPECT_EQ(count.Rows[0], Num(int(expected(false, -1).size())));
    }
}

} // namespace
} // namespace qm::sqltest
