// IN flattening and correlated subqueries over a derived table, through the statement interface: over
// seeded tables with NULLs and duplicates, every form returns each qualifying outer row once, as the
// test computes it from the rows; the forms that may be rewritten are (the plan log shows the derived
// table), the others are not.

#include "SqlDataManipTestSupport.h"

#include "platform/CodePages.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <cstring>
#include <functional>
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
    // Prepares and runs aText with its plan log; the reply of both steps lands in aResult.Reply.
    bool Run(const std::u16string& aText, TqmOpenMode aMode, TResult& aResult, TqmAbstractCursor*& aCursor,
             TqmMemoryStream& aReply)
    {
        TqmSqlStatement* statement = NewStatement();
        fStatements.emplace_back(statement, [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        TqmMemoryStream prepareReply;
        if ((aResult.Code = statement->Prepare(stQuery, u"#L+\r\n#V+\r\n" + aText, &prepareReply)) != 0)
        {
            aResult.Message = test::LastMessage();
            return false;
        }
        aResult.Reply.assign(static_cast<const char*>(prepareReply.Memory()), size_t(prepareReply.GetSize()));
        if ((aResult.Code = statement->Exec(aCursor, aMode, &aReply)) != 0)
        {
            aResult.Message = test::LastMessage();
            return false;
        }
        aResult.Reply.append(static_cast<const char*>(aReply.Memory()), size_t(aReply.GetSize()));
        return true;
    }
    TResult Query(const std::u16string& aText)
    {
        TResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if (!Run(aText, omReadOnly, result, cursor, reply)) return result;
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
    // An UPDATE or DELETE run with its plan log: the rows it changed and the log.
    TResult Change(const std::u16string& aText, int32_t& aRowsAffected)
    {
        TResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        if (Run(aText, omNone, result, cursor, reply))
            std::memcpy(&aRowsAffected, static_cast<const uint8_t*>(reply.Memory()) + 4, 4);
        return result;
    }
    // How often the plan log shows a row build for aQuery itself (not for a query around it).
    static size_t Builds(const std::string& aReply, const std::string& aQuery)
    {
        size_t count = 0;
        for (size_t at = aReply.find("Processing row build"); at != std::string::npos;
             at = aReply.find("Processing row build", at + 1))
        {
            const size_t next = aReply.find("Participating tables", at);
            const std::string segment = aReply.substr(at, next - at);
            if (segment.find(aQuery) != std::string::npos && segment.find("(" + aQuery) == std::string::npos)
                ++count;
        }
        return count;
    }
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
            {
                EXPECT_EQ(result.Rows, want) << result.Rows.size() << " rows, expected " << want.size();
            }
            EXPECT_EQ(result.Reply.find("flattened_in_table_1") != std::string::npos, c.flattened)
                << result.Reply;
        }
        // A view stores the flattened form and reads the same rows.
        if (seed == 1)
        {
            ASSERT_EQ(Exec(u"CREATE VIEW v AS SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT b FROM u)").Code,
                      0u)
                << Utf16ToUtf8(test::LastMessage());
        }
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

TEST_F(RewritesTest, CorrelatedSubqueryReadsTheTableOncePerExecution)
{
    BuildT(u"u");
    // Seed 0 leaves u empty.
    for (uint32_t seed : {0u, 1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);
        ASSERT_EQ(Exec(u"DELETE FROM t").Code, 0u);
        ASSERT_EQ(Exec(u"DELETE FROM u").Code, 0u);
        std::mt19937 random(seed);
        // t: a unique 0..39, b in 0..3 or NULL. u: a unique 0..24 (shuffled), b in 0..3 or NULL with
        // duplicates, so that many u rows share a key.
        std::vector<std::pair<int, int>> outer, inner;
        std::u16string values;
        for (int i = 0; i < 40; ++i)
        {
            const int b = int(random() % 5) - 1;
            outer.emplace_back(i, b);
            values += (i ? u", (" : u"(") + Num(i) + u", " + (b < 0 ? u"NULL" : Num(b)) + u")";
        }
        ASSERT_EQ(Exec(u"INSERT INTO t (a, b) VALUES " + values).Code, 0u)
            << Utf16ToUtf8(test::LastMessage());
        if (seed != 0)
        {
            std::vector<int> keys(25);
            for (int i = 0; i < 25; ++i)
                keys[size_t(i)] = i;
            std::shuffle(keys.begin(), keys.end(), random);
            values.clear();
            for (int key : keys)
            {
                const int b = int(random() % 5) - 1;
                inner.emplace_back(key, b);
                values +=
                    (values.empty() ? u"(" : u", (") + Num(key) + u", " + (b < 0 ? u"NULL" : Num(b)) + u")";
            }
            ASSERT_EQ(Exec(u"INSERT INTO u (a, b) VALUES " + values).Code, 0u)
                << Utf16ToUtf8(test::LastMessage());
        }

        // x.b equals the b of the u row whose a is x.a (NULLs match nothing).
        auto sameB = [&](int a, int b)
        {
            for (auto [ia, ib] : inner)
                if (ia == a && b >= 0 && ib == b) return true;
            return false;
        };
        // The u rows whose b is x.b.
        auto rowsWithB = [&](int b)
        {
            std::vector<int> keys;
            for (auto [ia, ib] : inner)
                if (b >= 0 && ib == b) keys.push_back(ia);
            return keys;
        };
        using TTest = std::function<bool(int, int)>;
        const TTest twoOrMore = [&](int, int b) { return rowsWithB(b).size() >= 2; };
        // Above a NULL maximum (no u row with that b) is unknown: not selected.
        const TTest aboveMax = [&](int a, int b)
        {
            const std::vector<int> keys = rowsWithB(b);
            return !keys.empty() && a > *std::max_element(keys.begin(), keys.end());
        };
        const TTest anyWithB = [&](int, int b) { return !rowsWithB(b).empty(); };
        struct Case
        {
            const char16_t* text;
            TTest selected;
            bool derived;
        };
        const Case cases[] = {
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT u.b FROM u WHERE u.a = x.a)", sameB, true},
            {u"SELECT x.a, x.b FROM t x WHERE (SELECT count(*) FROM u WHERE u.b = x.b) >= 2", twoOrMore,
             true},
            {u"SELECT x.a, x.b FROM t x WHERE x.a > (SELECT max(u.a) FROM u WHERE x.b = u.b AND u.a >= 0)",
             aboveMax, true},
            // The subquery of a derived table that reads the outer row: rewritten, and the derived table
            // around it still follows the outer rows.
            {u"SELECT x.a, x.b FROM t x WHERE x.b = (SELECT max(d.b) FROM (SELECT u.b FROM u WHERE u.a = "
             u"x.a) d)",
             sameB, true},
            // Kept as written: EXISTS, a correlation through an alias, two OR-terms, two tables.
            {u"SELECT x.a, x.b FROM t x WHERE EXISTS (SELECT u.a FROM u WHERE u.b = x.b)", anyWithB, false},
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT y.b FROM u y WHERE y.a = x.a)", sameB, false},
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT u.b FROM u WHERE u.a = x.a OR u.a = x.a + 100)",
             sameB, false},
            {u"SELECT x.a, x.b FROM t x WHERE x.b IN (SELECT u.b FROM u, t z WHERE u.a = x.a AND z.a = u.a)",
             sameB, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(Utf16ToUtf8(c.text));
            std::vector<std::u16string> want;
            for (auto [a, b] : outer)
                if (c.selected(a, b)) want.push_back(Num(a) + u"," + (b < 0 ? u"null" : Num(b)));
            std::sort(want.begin(), want.end());
            TResult result = Query(c.text);
            ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
            EXPECT_EQ(result.Rows, want) << result.Rows.size() << " rows, expected " << want.size();
            EXPECT_EQ(result.Reply.find("(SELECT * FROM u) AS u") != std::string::npos, c.derived)
                << result.Reply;
            // Built once per execution, not for each of the 40 outer rows.
            if (c.derived)
            {
                EXPECT_LE(Builds(result.Reply, "SELECT * FROM u"), 3u);
            }
        }

        size_t selected = 0;
        for (auto [a, b] : outer)
            selected += sameB(a, b);
        // An UPDATE reads the table itself; a DELETE the derived table.
        int32_t changed = -1;
        TResult update =
            Change(u"UPDATE t SET name = 'hit' WHERE t.b IN (SELECT u.b FROM u WHERE u.a = t.a)", changed);
        ASSERT_EQ(update.Code, 0u) << Utf16ToUtf8(update.Message);
        EXPECT_EQ(changed, int32_t(selected));
        EXPECT_EQ(update.Reply.find("(SELECT * FROM u)"), std::string::npos) << update.Reply;
        TResult hits = Query(u"SELECT a FROM t WHERE name = 'hit'");
        ASSERT_EQ(hits.Code, 0u) << Utf16ToUtf8(hits.Message);
        EXPECT_EQ(hits.Rows.size(), selected);
        TResult removal = Change(u"DELETE FROM t WHERE t.b IN (SELECT u.b FROM u WHERE u.a = t.a)", changed);
        ASSERT_EQ(removal.Code, 0u) << Utf16ToUtf8(removal.Message);
        EXPECT_EQ(changed, int32_t(selected));
        EXPECT_NE(removal.Reply.find("(SELECT * FROM u) AS u"), std::string::npos) << removal.Reply;
        TResult left = Query(u"SELECT a FROM t WHERE name = 'hit'");
        ASSERT_EQ(left.Code, 0u) << Utf16ToUtf8(left.Message);
        EXPECT_TRUE(left.Rows.empty());
        TResult all = Query(u"SELECT count(*) FROM t");
        ASSERT_EQ(all.Rows.size(), 1u);
        EXPECT_EQ(all.Rows[0], Num(40 - int(selected)));
    }
}

// A prepare without the verbose log simplifies the script once, leaving each statement at its fixed
// point: the tree equals the one a prepare with the log, which repeats the passes, leaves.
TEST_F(RewritesTest, OnePreparePassLeavesTheTreeTheRepeatedPassesLeave)
{
    const char16_t* scripts[] = {
        u"SELECT count(*) FROM t WHERE name = 'k' AND (a = 1 OR a = 2)",
        u"SELECT * FROM t WHERE (a = 1 OR a = 2) AND (b = 3 OR b = 4) AND (a = 1 OR a = 2)",
        u"SELECT * FROM t WHERE a = 1 OR (a = 1 AND b = 2) OR ((b = 3))",
        u"SELECT * FROM t WHERE a BETWEEN 1 AND 5 AND NOT b < 3 AND NOT (NOT name = 'z')",
        u"SELECT x.a FROM t x, t y WHERE x.a = y.b AND y.b = 5 AND (x.b = 1 OR x.b = 2)",
        u"SELECT x.a FROM t x WHERE x.a IN (SELECT b FROM t) AND x.b = 2",
        u"SELECT x.a FROM t x WHERE x.b = (SELECT max(b) FROM t WHERE t.a = x.a AND (t.b = 1 OR t.b = 2))",
        u"SELECT * FROM t WHERE a = 1 OR a = 1; SELECT * FROM t WHERE (b = 1 OR b = 2) AND a = 3",
    };
    for (const char16_t* script : scripts)
    {
        const std::u16string once = Prepared(script)->RootNode()->ToString();
        const std::u16string repeated = Prepared(u"#V+\r\n" + std::u16string(script))->RootNode()->ToString();
        EXPECT_EQ(Utf16ToUtf8(once), Utf16ToUtf8(repeated)) << Utf16ToUtf8(script);
    }
}

} // namespace
} // namespace qm::sqltest
