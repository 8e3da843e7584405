// UNION, EXCEPT and INTERSECT with and without ALL through the statement interface: seeded operands
// with NULLs, duplicates, Japanese text and coercible column types (INTEGER with BIGINT, texts of
// different sizes), every result compared as a multiset with a reference computed from the operands'
// rows; chains with INTERSECT binding tighter and parentheses; the column-count, type and BLOB errors;
// and a failing combination inside the user's explicit transaction.

#include "SqlDataManipTestSupport.h"
#include "SqlParseTestSupport.h"

#include "platform/DateTime.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlTableExp.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace qm::sqltest
{
namespace
{

// A multiset of rows, each row its values' texts joined by "|" (NULL as "<null>"), sorted.
using TRows = std::vector<std::u16string>;

// Checks SQL set operations by running statements on two seeded tables and comparing their rows
// with a reference built in memory by a few vector functions. Both sides hold rows as sorted lists
// of text, so equal vectors mean equal multisets whatever order the engine returns. The fixture
// fills the tables before a test body runs; the tests then read plain operands through the same
// query helper that runs the combined statement. The last two tests execute parsed nodes directly
// instead, where binding to the database comes before execution and unbinding after it.
TRows Sorted(TRows aRows)
{
    std::sort(aRows.begin(), aRows.end());
    return aRows;
}

// Sorting comes first because std::unique drops only neighbouring equal rows; the result is
// therefore sorted as well.
TRows Distinct(TRows aRows)
{
    aRows = Sorted(std::move(aRows));
    aRows.erase(std::unique(aRows.begin(), aRows.end()), aRows.end());
    return aRows;
}

// Keeps every copy from both sides: a row held twice in a and once in b comes out three times. The
// result is sorted again, since appending b breaks the order.
TRows UnionAll(TRows a, const TRows& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return Sorted(std::move(a));
}

TRows Union(const TRows& a, const TRows& b)
{
    return Distinct(UnionAll(a, b));
}

// std::set_difference needs both ranges sorted and works on copies, not on distinct values: a row
// held m times in a and n times in b is left max(m - n, 0) times. Three copies against one leave
// two.
TRows ExceptAll(const TRows& a, const TRows& b)
{
    TRows left = Sorted(a), right = Sorted(b), out;
    std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
    return out;
}

// Removing duplicates before the difference makes one match in b enough to drop a row altogether.
// With x twice in a and once in b, ExceptAll leaves one x and this leaves none.
TRows Except(const TRows& a, const TRows& b)
{
    return ExceptAll(Distinct(a), Distinct(b));
}

// std::set_intersection keeps min(m, n) copies of a row held m times in a and n times in b, so
// three copies against two give two. Both ranges must be sorted.
TRows IntersectAll(const TRows& a, const TRows& b)
{
    TRows left = Sorted(a), right = Sorted(b), out;
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
    return out;
}

// With one copy at most on each side, the minimum is 1 for a shared row and 0 for any other.
TRows Intersect(const TRows& a, const TRows& b)
{
    return IntersectAll(Distinct(a), Distinct(b));
}

// The joined text is the only identity a row has in the comparisons, so a value holding the
// separator or the NULL marker itself could make different rows look equal. Keep both out of the
// seeded names.
std::u16string RowText(const std::vector<Variant>& aValues)
{
    std::u16string text;
    for (size_t i = 0; i < aValues.size(); ++i)
        text += (i ? u"|" : u"") + (aValues[i].IsNull() ? std::u16string(u"<null>") : aValues[i].AsString());
    return text;
}

class SetOpsTest : public DataManipFixture
{
  protected:
    // An ASSERT that fails here or in Fill is a fatal failure of the set-up, and GoogleTest then
    // skips the test body, so no test runs on missing or half-filled tables.
    void SetUp() override
    {
        DataManipFixture::SetUp();
        // "u": a BIGINT "a" and a wider text "name" than "t" has.
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(),
                                  [](TqmDataDictionary* aDict) { qmFree(aDict); });
        dict->FieldsDescriptor()->AddField(u"a", u"", qmtInt64, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"name", u"", qmtWideString, 40, 0, false);
        dict->FieldsDescriptor()->AddField(u"flag", u"", qmtBoolean, 0, 0, false);
        ASSERT_EQ(fDatabase->TableBuild(false, u"u", u"", dict.get(), tsPersistent, false), 0u);
        Fill();
    }

    // Values from a small pool, so that rows repeat within and across the tables; "a" is unique in
    // "t", so its duplicates come from "b" being read as "a" of the queries.
    void Fill()
    {
        // The seed is fixed and the numbers are reduced with % instead of a standard distribution,
        // whose results differ between libraries, so each run and platform gets the same rows.
        // Adding, removing or reordering a draw changes all the data after it, and several tests
        // rely on certain values being present.
        std::mt19937 random(20261213);
        const char16_t* names[] = {u"あ", u"いろは", u"x", u"X", u"", nullptr};
        auto name = [&]
        {
            // The null pointer in the pool stands for SQL NULL and is written without quotes. The
            // other names are quoted without escaping, so a name with an apostrophe would break
            // the INSERT.
            const char16_t* n = names[random() % 6];
            return n ? u"'" + std::u16string(n) + u"'" : std::u16string(u"NULL");
        };
        std::u16string values;
        for (int i = 0; i < 60; ++i)
        {
            // Draws 0 to 4 and writes 4 as NULL, so the stored values of b are 0 to 3, while a
            // takes i and runs from 0 to 59.
            const int b = int(random() % 5);
            values += (i ? u", (" : u"(") +
                      Format(u"%d, %s", {i, b == 4 ? std::u16string(u"NULL") : Format(u"%d", {b})}) + u", " +
                      name() + u")";
        }
        TRun run = Exec(u"INSERT INTO t (a, b, name) VALUES " + values);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        values.clear();
        for (int i = 0; i < 40; ++i)
        {
            // Draws 0 to 5 and writes 5 as NULL, leaving 0 to 4. The value 4 can occur here but
            // not in b of "t", which gives the tests a key with no partner there.
            const int a = int(random() % 6);
            values += (i ? u", (" : u"(") + (a == 5 ? std::u16string(u"NULL") : Format(u"%d", {a})) + u", " +
                      name() + u")";
        }
        run = Exec(u"INSERT INTO u (a, name) VALUES " + values);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    }

    // Outcome of one statement: a nonzero Code comes with Message and no rows, while a zero Code
    // comes with the sorted Rows and the column names in result order.
    struct TQuery
    {
        uint32_t Code = 0;
        std::u16string Message;
        TRows Rows;
        std::vector<std::u16string> Columns;
    };
    // Runs the statement read-only and reads its cursor to the end through a table proxy. An
    // engine error is returned in the result and not reported as a test failure, because the tests
    // of refused statements expect one.
    TQuery Query(const std::u16string& aText)
    {
        TQuery query;
        TqmSqlStatement* statement = Prepared(aText);
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        query.Code = statement->Exec(cursor, omReadOnly, &reply);
        if (query.Code != 0)
        {
            query.Message = test::LastMessage();
            return query;
        }
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            // Records the failure without leaving the test. The caller gets Code 0 with no rows,
            // so its own comparison may fail as well.
            ADD_FAILURE() << "no SQL cursor";
            return query;
        }
        TTableHold table(qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"r", u"", somReadOnly, false),
                         [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (int32_t i = 0; i < table->FieldCount(); ++i)
            query.Columns.push_back(table->FieldC(i)->Name());
        // First answers false for an empty result, so the body is skipped and Rows stays empty.
        for (bool more = table->First(); more; more = table->Next())
        {
            std::vector<Variant> values;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                values.push_back(table->FieldC(i)->GetValue(nullptr));
            query.Rows.push_back(RowText(values));
        }
        // The reference functions return sorted rows, so the vectors can be compared directly only
        // after this sort.
        query.Rows = Sorted(std::move(query.Rows));
        return query;
    }
    // The rows of a one-table SELECT, as the reference's operand.
    TRows Operand(const std::u16string& aSelect)
    {
        TQuery query = Query(aSelect);
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns rows. After a failure the test goes on with an empty operand.
        EXPECT_EQ(query.Code, 0u) << Utf16ToUtf8(aSelect) << ": " << Utf16ToUtf8(query.Message);
        return query.Rows;
    }
};

TEST_F(SetOpsTest, EveryFormAndChainGivesTheMultisetTheReferenceComputes)
{
    // A takes the rows of "t" with a from 0 to 39 and C those from 20 to 59, so the two share 20
    // source rows. Both select b under the name b, while B calls its first column a; the check of
    // column names below depends on that.
    const std::u16string A = u"SELECT b, name FROM t WHERE a < 40";
    const std::u16string B = u"SELECT a, name FROM u";
    const std::u16string C = u"SELECT b, name FROM t WHERE a >= 20";
    const TRows a = Operand(A), b = Operand(B), c = Operand(C);
    ASSERT_EQ(a.size(), 40u);
    ASSERT_EQ(b.size(), 40u);
    // Without repeated rows the ALL and the distinct forms would give the same result, and without
    // shared rows the EXCEPT and INTERSECT cases would prove little. These two checks guard the
    // seeded data, not the engine.
    ASSERT_NE(Distinct(a).size(), a.size()) << "the operands must hold duplicates";
    ASSERT_NE(Intersect(a, b).size(), 0u) << "the operands must share rows";
    struct Case
    {
        std::u16string Sql;
        TRows Expected;
    };
    // Each expectation nests the reference calls in the order the engine has to combine the
    // operands. A wrong precedence or a DISTINCT applied too early shows up as a different number
    // of copies.
    const Case cases[] = {
        {A + u" UNION ALL " + B, UnionAll(a, b)},
        {A + u" UNION " + B, Union(a, b)},
        {A + u" UNION DISTINCT " + B, Union(a, b)},
        {A + u" EXCEPT " + B, Except(a, b)},
        {A + u" EXCEPT ALL " + B, ExceptAll(a, b)},
        {A + u" INTERSECT " + B, Intersect(a, b)},
        {A + u" INTERSECT ALL " + B, IntersectAll(a, b)},
        {B + u" EXCEPT ALL " + A, ExceptAll(b, a)},
        // Left to right on one level: the duplicates of the UNION ALL stay until the UNION.
        {A + u" UNION ALL " + B + u" UNION ALL " + C, UnionAll(UnionAll(a, b), c)},
        {A + u" UNION ALL " + B + u" UNION " + C, Union(UnionAll(a, b), c)},
        {A + u" UNION ALL " + B + u" EXCEPT ALL " + C, ExceptAll(UnionAll(a, b), c)},
        {A + u" EXCEPT " + B + u" UNION ALL " + C, UnionAll(Except(a, b), c)},
        // INTERSECT binds tighter than UNION and EXCEPT.
        {A + u" UNION ALL " + B + u" INTERSECT " + C, UnionAll(a, Intersect(b, c))},
        {A + u" EXCEPT " + B + u" INTERSECT ALL " + C, Except(a, IntersectAll(b, c))},
        {A + u" INTERSECT ALL " + B + u" INTERSECT " + C, Intersect(IntersectAll(a, b), c)},
        {u"(" + A + u" UNION ALL " + B + u") EXCEPT ALL " + C, ExceptAll(UnionAll(a, b), c)},
        {u"(" + A + u" INTERSECT ALL " + B + u") UNION ALL " + C, UnionAll(IntersectAll(a, b), c)},
        {u"(" + A + u" EXCEPT ALL " + B + u") EXCEPT " + C, Except(ExceptAll(a, b), c)},
        {A + u" EXCEPT (" + B + u" INTERSECT " + C + u")", Except(a, Intersect(b, c))},
        {A + u" UNION ALL " + A + u" UNION ALL " + A, UnionAll(UnionAll(a, a), a)},
        {A + u" UNION ALL " + A + u" UNION " + A, Distinct(a)},
    };
    // The loop variable hides the operand rows c declared above. The table is already built by
    // then, so the expected rows are not affected.
    for (const Case& c : cases)
    {
        TQuery query = Query(c.Sql);
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(query.Message);
        EXPECT_EQ(query.Rows, c.Expected) << Utf16ToUtf8(c.Sql);
        // The columns bear the first operand's names.
        if (c.Sql.find(B) != 0)
        {
            // Only the case that starts with B is left out, because its first operand names the
            // columns a and name. In the parenthesised cases the text starts with a bracket
            // followed by A, so they are checked too.
            EXPECT_EQ(query.Columns, (std::vector<std::u16string>{u"b", u"name"})) << Utf16ToUtf8(c.Sql);
        }
    }
}

TEST_F(SetOpsTest, ValuesMeetAcrossTypesAndOnlyWhenExactlyEqual)
{
    struct Case
    {
        const char16_t* Sql;
        TRows Expected;
    };
    // Column a is unique in "t", so a filter such as a = 1 yields exactly one row and the number
    // of copies comes from the set operation alone. Expected rows are compared as written and must
    // be listed in sorted order, by code unit: "A" before "a", and Latin letters before kana. The
    // cases that read "u" need the seeded rows they filter on, such as one with a = 0.
    const Case cases[] = {
        {u"SELECT a FROM t WHERE a = 1 UNION SELECT a FROM t WHERE a = 1", {u"1"}},
        {u"SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM t WHERE a = 1", {u"1", u"1"}},
        // Text comparison is case-sensitive.
        {u"SELECT 'a' FROM t WHERE a = 1 UNION SELECT 'A' FROM t WHERE a = 1", {u"A", u"a"}},
        // NULL equals NULL here.
        {u"SELECT name FROM t WHERE name IS NULL EXCEPT SELECT name FROM u WHERE name IS NULL", {}},
        {u"SELECT name FROM t WHERE name IS NULL INTERSECT SELECT name FROM u", {u"<null>"}},
        // INTEGER meets BIGINT and DOUBLE by value; the result takes the wider type.
        {u"SELECT a FROM t WHERE a = 3 INTERSECT SELECT 3.0 FROM u WHERE a = 0", {u"3"}},
        {u"SELECT a FROM t WHERE a = 3 EXCEPT SELECT 3.5 FROM u", {u"3"}},
        // A shorter text column takes the longer one's values whole.
        {u"SELECT 'ab' FROM t WHERE a = 1 UNION SELECT name FROM u WHERE name = 'いろは'",
         {u"ab", u"いろは"}},
    };
    for (const Case& c : cases)
    {
        TQuery query = Query(c.Sql);
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(query.Message);
        EXPECT_EQ(query.Rows, c.Expected) << Utf16ToUtf8(c.Sql);
    }
}

// Joined tables and derived tables combine like any other operand.
TEST_F(SetOpsTest, JoinedAndDerivedOperandsCombine)
{
    const TRows joined = Operand(u"SELECT t.a, u.name FROM t JOIN u ON t.a = u.a");
    // The NULL test stands in the ON clause, so it limits the matches and not the rows of "t":
    // each of the 60 rows appears at least once. The name is NULL both for a match and for a row
    // without one, so all these rows end in "<null>".
    const TRows left = Operand(u"SELECT t.a, u.name FROM t LEFT JOIN u ON t.a = u.a AND u.name IS NULL");
    const TRows derived = Operand(u"SELECT a, name FROM t WHERE a < 10");
    ASSERT_FALSE(joined.empty());
    // Gives what UnionAll gives, and the lambda after it what Distinct gives.
    auto concat = [](TRows a, const TRows& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return Sorted(std::move(a));
    };
    auto distinct = [](TRows a)
    {
        a = Sorted(std::move(a));
        a.erase(std::unique(a.begin(), a.end()), a.end());
        return a;
    };
    struct Case
    {
        const char16_t* Sql;
        TRows Expected;
    };
    const Case cases[] = {
        {u"SELECT t.a, u.name FROM t JOIN u ON t.a = u.a UNION ALL "
         u"SELECT t.a, u.name FROM t LEFT JOIN u ON t.a = u.a AND u.name IS NULL",
         concat(joined, left)},
        {u"SELECT t.a, u.name FROM t JOIN u ON t.a = u.a UNION "
         u"SELECT t.a, u.name FROM t LEFT JOIN u ON t.a = u.a AND u.name IS NULL",
         distinct(concat(joined, left))},
        {u"SELECT d.a, d.name FROM (SELECT a, name FROM t WHERE a < 10) d UNION ALL "
         u"SELECT t.a, u.name FROM t JOIN u ON t.a = u.a",
         concat(derived, joined)},
    };
    for (const Case& c : cases)
    {
        TQuery query = Query(c.Sql);
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(query.Message);
        EXPECT_EQ(query.Rows, c.Expected) << Utf16ToUtf8(c.Sql);
    }
}

// A set operation as a derived table of a correlated subquery is built again for every outer row: each
// kind of combination follows the row it belongs to, and each row's tables go when the row is done.
TEST_F(SetOpsTest, ADerivedSetOperationFollowsTheOuterRow)
{
    // Per row of u: the values of t's b and of u's a that equal its own a.
    std::map<std::u16string, std::pair<int, int>> counts;
    // The keys are the texts of single-column rows, so a count is found again later by the text of
    // the outer row's a. NULLs are filtered out here because the subquery's equality does not
    // match them.
    for (const std::u16string& row : Operand(u"SELECT b FROM t WHERE b IS NOT NULL"))
        ++counts[row].first;
    for (const std::u16string& row : Operand(u"SELECT a FROM u WHERE a IS NOT NULL"))
        ++counts[row].second;
    struct Case
    {
        const char16_t* Op;
        std::function<int(int, int)> Count;
    };
    // Both operands are filtered to the outer row's a, so they hold t and u copies of one single
    // value and the count follows from those two numbers. With t = 12 and u = 8 the six forms give
    // 20, 1, 4, 0, 8 and 1. The outer rows come from "u" itself, so u is at least 1 for a non-NULL
    // a, while t is 0 for a = 4.
    const Case cases[] = {
        {u"UNION ALL", [](int t, int u) { return t + u; }},
        {u"UNION", [](int t, int u) { return t + u > 0 ? 1 : 0; }},
        {u"EXCEPT ALL", [](int t, int u) { return std::max(t - u, 0); }},
        {u"EXCEPT", [](int t, int u) { return t > 0 && u == 0 ? 1 : 0; }},
        {u"INTERSECT ALL", [](int t, int u) { return std::min(t, u); }},
        {u"INTERSECT", [](int t, int u) { return t > 0 && u > 0 ? 1 : 0; }},
    };
    for (const Case& c : cases)
    {
        // The alias i keeps the inner scan of "u" apart from the outer o. Both operands refer to
        // o.a, so neither can be computed once and reused for all outer rows.
        const std::u16string sql = u"SELECT o.a, (SELECT COUNT(*) FROM (SELECT b FROM t WHERE t.b = o.a " +
                                   std::u16string(c.Op) + u" SELECT a FROM u i WHERE i.a = o.a) d) FROM u o";
        TRows expected;
        for (const std::u16string& a : Operand(u"SELECT a FROM u"))
        {
            const auto [t, u] = counts[a];
            // For an outer NULL no comparison is true, both operands are empty and COUNT(*) gives
            // 0, not NULL.
            expected.push_back(a + u"|" + Format(u"%d", {a == u"<null>" ? 0 : c.Count(t, u)}));
        }
        TQuery query = Query(sql);
        ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(sql) << ": " << Utf16ToUtf8(query.Message);
        EXPECT_EQ(query.Rows, Sorted(expected)) << Utf16ToUtf8(sql);
    }
    // A plain derived table too: binding its query marks the enclosing subquery correlated.
    TRows expected;
    for (const std::u16string& a : Operand(u"SELECT a FROM u"))
        expected.push_back(a + u"|" + Format(u"%d", {counts[a].first}));
    TQuery query = Query(u"SELECT o.a, (SELECT COUNT(*) FROM (SELECT b FROM t WHERE t.b = o.a) d) FROM u o");
    ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
    EXPECT_EQ(query.Rows, Sorted(expected));
    query = Query(u"SELECT o.a FROM u o WHERE EXISTS (SELECT * FROM (SELECT b FROM t WHERE t.b = o.a) d)");
    TRows present;
    // Outer rows whose a is NULL or 4 find no b in "t", so EXISTS is false and they drop out.
    // Repeated values of a stay repeated, as the outer query removes no duplicates.
    for (const std::u16string& a : Operand(u"SELECT a FROM u"))
        if (counts[a].first > 0) present.push_back(a);
    EXPECT_EQ(query.Rows, Sorted(present));

    // The statement keeps its last row's tables only, not some of every row's.
    const int32_t rows = int32_t(Operand(u"SELECT a FROM u").size());
    // Taken just before the statement runs, so that tables already open are not charged to it.
    const int32_t tables = test::OpenTables(fDatabase->Folder());
    query = Query(u"SELECT o.a, (SELECT COUNT(*) FROM (SELECT b FROM t WHERE t.b = o.a UNION ALL "
                  u"SELECT a FROM u i WHERE i.a = o.a) d) FROM u o");
    ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
    // There are 40 outer rows. If even one table stayed open for each of them, the number would
    // grow by 40 or more and the check would fail.
    EXPECT_LT(test::OpenTables(fDatabase->Folder()) - tables, rows);
}

TEST_F(SetOpsTest, MismatchedOperandsAreRefusedWithTheirMessages)
{
    struct Case
    {
        std::u16string Sql;
        std::u16string Text;
    };
    const std::u16string two = u"SELECT a, name FROM t";
    // Each text needs to be only a part of the message. The first one is the end of the statement
    // followed by a quotation mark, which shows that the message quotes the SQL to its last
    // character. In the type errors the left operand's type and field come first.
    const Case cases[] = {
        {two + u" UNION SELECT a FROM u", u" UNION SELECT a FROM u\""},
        {two + u" EXCEPT ALL SELECT a, name, flag FROM u",
         u"Column number mismatch in UNION/EXCEPT/INTERCEPT"},
        // INTERSECT checks the counts as UNION and EXCEPT do, fewer and more columns alike.
        {two + u" INTERSECT SELECT a FROM u",
         u"Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\""},
        {two + u" INTERSECT ALL SELECT a, name, flag FROM u",
         u"Column number mismatch in UNION/EXCEPT/INTERCEPT"},
        {u"SELECT a FROM t UNION SELECT name FROM u",
         u"Union/except/intersect error: Types INTEGER and NATIONAL CHARACTER are not compatible. Fields a / "
         u"name"},
        {u"SELECT flag FROM u INTERSECT SELECT a FROM t",
         u"Union/except/intersect error: Types BOOLEAN and INTEGER are not compatible. Fields flag / a"},
        {u"SELECT memo FROM t EXCEPT SELECT memo FROM t",
         u"All columns participating in an EXCEPT statement must be sortable (memo)"},
        {u"SELECT memo FROM t UNION SELECT memo FROM t",
         u"Columns of large object type are not allowed in contexts where ordering is required: memo."},
    };
    // Both checks are EXPECT, so one wrong message does not hide the results of the remaining
    // statements.
    for (const Case& c : cases)
    {
        TQuery query = Query(c.Sql);
        EXPECT_NE(query.Code, 0u) << Utf16ToUtf8(c.Sql);
        EXPECT_NE(query.Message.find(c.Text), std::u16string::npos)
            << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(query.Message);
    }
    // UNION ALL copies large objects as they are.
    TRun run = Exec(u"UPDATE t SET memo = 'long text' WHERE a < 2");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    TQuery query = Query(u"SELECT memo FROM t WHERE a < 2 UNION ALL SELECT memo FROM t WHERE a = 0");
    ASSERT_EQ(query.Code, 0u) << Utf16ToUtf8(query.Message);
    // The filter a < 2 gives the rows 0 and 1, and a = 0 gives row 0 once more: three copies in
    // all.
    EXPECT_EQ(query.Rows, (TRows{u"long text", u"long text", u"long text"}));
}

TEST_F(SetOpsTest, AFailingCombinationKeepsTheUsersTransactionAndItsChanges)
{
    TParsedScript script(u"START TRANSACTION; INSERT INTO t (a, b) VALUES (500, 1); "
                         u"SELECT memo FROM t EXCEPT SELECT memo FROM t; "
                         u"SELECT a FROM t UNION SELECT a, b FROM t; COMMIT");
    ASSERT_TRUE(script.Parsed) << Utf16ToUtf8(script.Error);
    // The nodes are executed directly, without a statement object, so the block has to be bound to
    // the proxy before the first Execute.
    script.Block->BindDatabase(fProxy, nullptr);
    TqmSqlContext context(fProxy, Now(), nullptr);
    const std::vector<TqmSqlRootNode*>& statements = script.Block->StatementList();
    // The indexes used below depend on this: 0 starts the transaction, 1 inserts, 2 and 3 are the
    // failing combinations and 4 commits.
    ASSERT_EQ(statements.size(), 5u);
    // Runs one statement in the context shared by the whole script and frees the cursor it may
    // hand back. At this level an error arrives as an exception, not as a code, so a failing
    // statement leaves through the throw.
    auto run = [&](size_t aIndex)
    {
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        const uint32_t code = statements[aIndex]->Execute(&context, live, cursor, read, affected);
        qmFree(cursor);
        return code;
    };
    ASSERT_EQ(run(0), 0u);
    ASSERT_EQ(run(1), 0u);
    for (size_t failing : {2u, 3u})
    {
        EXPECT_THROW(run(failing), EqmBaseException);
        // Checked after each failure separately, so a rollback caused by the first one is not
        // blamed on the second.
        EXPECT_TRUE(fProxy->ExplicitTransInProgress()) << "statement " << failing;
    }
    ASSERT_EQ(run(4), 0u);
    EXPECT_FALSE(fProxy->ExplicitTransInProgress());
    // The block still refers to the proxy, so it is unbound before the proxy is released.
    script.Block->Unbind();
    // Committed: another database proxy reads the row.
    ReleaseDatabaseProxy(fProxy);
    // Stored back in the fixture's member, because Rows below reads through the fixture.
    fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    // The seeded values of a end at 59, so 500 can come only from the INSERT made before the two
    // failures.
    EXPECT_NE(Rows(u"a").find(u"500"), std::u16string::npos);
}

TEST_F(SetOpsTest, ASetOperationAnswersNoLiveResultAndRefusesToBeAFilter)
{
    TParsedScript script(u"SELECT a FROM t UNION SELECT a FROM u");
    ASSERT_TRUE(script.Parsed) << Utf16ToUtf8(script.Error);
    script.Block->BindDatabase(fProxy, nullptr);
    auto* exp = dynamic_cast<TqmSqlTableExp*>(script.Block->StatementList().front());
    ASSERT_NE(exp, nullptr);
    TqmSqlContext context(fProxy, Now(), nullptr);
    // Starts as true so that the check below proves Execute cleared it. The -7 in the counters
    // works the same way: read must come back untouched.
    bool live = true;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = -7, affected = -7;
    ASSERT_EQ(exp->Execute(&context, live, cursor, read, affected), 0u);
    EXPECT_FALSE(live);
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(read, -7);
    qmFree(cursor);
    // The result kept by the expression keeps its identity across calls.
    TqmSqlTableProxy* first = exp->GetResultTable(&context, true);
    // A second context shows that the kept result belongs to the expression and not to the context
    // that first asked for it.
    TqmSqlContext next(fProxy, Now(), nullptr);
    EXPECT_EQ(exp->GetResultTable(&next, true), first);
    // The 60 values of "t" run from 0 to 59 and already include the 0 to 4 of "u". The NULLs of
    // "u" collapse into one more row, which makes 61.
    EXPECT_EQ(first->GetRecordCount(), 61u);
    EXPECT_FALSE(exp->WhereIsValidFilterStatement());
    // A plain try block takes the place of EXPECT_THROW because the text of the error is checked
    // as well. The ADD_FAILURE line is reached only if nothing was thrown.
    try
    {
        exp->EvaluateWhere(&context);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_NE(e.ErrorString().find(u"Set operations are not supported in this context"),
                  std::u16string::npos);
    }
    exp->Unbind();
}

} // namespace
} // namespace qm::sqltest
