// Views and derived tables as operands of other queries. A random query Q over small random tables
// (filters, inner and outer joins, grouping under HAVING, DISTINCT, set operations with and without ALL,
// TOP over a total order, computed columns, aliases and column lists) gives the same multiset of rows run
// directly, as a derived table, through a view and through a view over that view, as planned and with
// the optimizer off. A condition applied outside, a join to a table or to another view (inner and left
// outer), grouping over the view, IN and EXISTS over it and INSERT ... SELECT from it agree with a model
// applied to Q's own rows; queries over the view (on the NULL side of outer joins, joined to itself,
// under set operations, TOP and subqueries) agree with the same queries over a table holding its rows.
// Views persist across a reopen, every query form reads back from its stored view, and views show
// base-table changes at once; what a view refuses gives the engine's error.

#include "SqlModelValueTestSupport.h"
#include "SqlRandomTablesTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// What a column of Q holds, as far as the model compares it.
enum TKind
{
    kNumber,
    kText,
    kDate
};

TKind KindOfColumn(const std::u16string& aName)
{
    if (aName == u"ci" || aName == u"cs") return kText;
    if (aName == u"d") return kDate;
    return kNumber;
}

// A random query with the kinds of its columns. Named: its items are called c1 .. cn; otherwise only a
// column list names them.
struct TQuery
{
    std::u16string Text;
    std::vector<TKind> Kinds;
    bool Named = false;
};

// Three-valued truth.
enum T3
{
    tFalse,
    tTrue,
    tUnknown
};

T3 Not3(T3 aValue)
{
    return aValue == tUnknown ? tUnknown : aValue == tTrue ? tFalse : tTrue;
}

double NumberOfText(const std::u16string& aText)
{
    return std::stod(Utf16ToUtf8(aText));
}

// The order of two non-NULL values of one kind: numbers by value, texts by code unit.
int OrderOf(TKind aKind, const std::u16string& aA, const std::u16string& aB)
{
    if (aKind == kNumber)
    {
        const double a = NumberOfText(aA), b = NumberOfText(aB);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    return aA < aB ? -1 : aA > aB ? 1 : 0;
}

// A row with its numbers written one way, for results whose column types the model does not fix.
std::u16string Canonical(const std::u16string& aRow, const std::vector<TKind>& aKinds)
{
    std::vector<std::u16string> values = Values(aRow);
    std::u16string text;
    for (size_t c = 0; c < values.size(); ++c)
    {
        std::u16string value = values[c];
        if (value != u"null" && c < aKinds.size() && aKinds[c] == kNumber)
        {
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "%.9g", NumberOfText(value));
            value = Utf8ToUtf16(buffer);
        }
        text += (c ? u"," : u"") + value;
    }
    return text;
}

TRows CanonicalBag(const TRows& aRows, const std::vector<TKind>& aKinds)
{
    TRows rows;
    for (const std::u16string& row : aRows)
        rows.push_back(row.starts_with(u"error: ") ? row : Canonical(row, aKinds));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A condition on the columns c1 .. cn of a row of Q, as SQL text and as the model's test of a row.
struct TRowCondition
{
    std::u16string Text;
    std::function<T3(const std::vector<std::u16string>&)> Holds;
};

class TRowConditions
{
  public:
    TRowConditions(std::mt19937& aRandom, const std::vector<TKind>& aKinds) : fRandom(aRandom), fKinds(aKinds)
    {
    }

    TRowCondition Condition(int aDepth = 0)
    {
        switch (fRandom() % (aDepth >= 2 ? 1 : 5))
        {
        case 1:
        case 2:
        {
            const bool both = fRandom() % 2;
            TRowCondition a = Condition(aDepth + 1), b = Condition(aDepth + 1);
            return {
                u"(" + a.Text + (both ? u" AND " : u" OR ") + b.Text + u")",
                [a, b, both](const std::vector<std::u16string>& aRow)
                {
                    const T3 x = a.Holds(aRow), y = b.Holds(aRow);
                    if (both)
                        return x == tFalse || y == tFalse ? tFalse
                               : x == tTrue && y == tTrue ? tTrue
                                                          : tUnknown;
                    return x == tTrue || y == tTrue ? tTrue : x == tFalse && y == tFalse ? tFalse : tUnknown;
                }};
        }
        case 3:
        {
            TRowCondition a = Condition(aDepth + 1);
            return {u"NOT (" + a.Text + u")",
                    [a](const std::vector<std::u16string>& aRow) { return Not3(a.Holds(aRow)); }};
        }
        default:
            return Factor();
        }
    }

  private:
    TRowCondition Factor()
    {
        const size_t column = fRandom() % fKinds.size();
        const TKind kind = fKinds[column];
        const std::u16string name = u"c" + IntToStr(int32_t(column + 1));
        // Dates are only tested for NULL: the model does not read their text.
        if (kind == kDate || fRandom() % 5 == 0)
        {
            const bool negated = fRandom() % 2;
            return {name + (negated ? u" IS NOT NULL" : u" IS NULL"),
                    [column, negated](const std::vector<std::u16string>& aRow)
                    { return (aRow[column] == u"null") != negated ? tTrue : tFalse; }};
        }
        static const char16_t* const numbers[] = {u"-3", u"-1",  u"0", u"0.5", u"1",
                                                  u"2",  u"2.5", u"5", u"12"};
        static const char16_t* const texts[] = {u"AB", u"Ab", u"a b", u"ab", u"abc", u"B", u"b", u"z"};
        auto literal = [&]
        {
            return kind == kNumber ? std::u16string(numbers[fRandom() % std::size(numbers)])
                                   : texts[fRandom() % std::size(texts)];
        };
        auto sql = [kind](const std::u16string& aLiteral)
        { return kind == kNumber ? aLiteral : u"'" + aLiteral + u"'"; };
        if (fRandom() % 4 == 0)
        {
            const std::u16string low = literal(), high = literal();
            return {name + u" BETWEEN " + sql(low) + u" AND " + sql(high),
                    [column, kind, low, high](const std::vector<std::u16string>& aRow)
                    {
                        if (aRow[column] == u"null") return tUnknown;
                        return OrderOf(kind, aRow[column], low) >= 0 && OrderOf(kind, aRow[column], high) <= 0
                                   ? tTrue
                                   : tFalse;
                    }};
        }
        static const char16_t* const ops[] = {u"=", u"<>", u"<", u"<=", u">", u">="};
        const std::u16string op = ops[fRandom() % std::size(ops)], value = literal();
        return {name + u" " + op + u" " + sql(value),
                [column, kind, op, value](const std::vector<std::u16string>& aRow)
                {
                    if (aRow[column] == u"null") return tUnknown;
                    return model::OrderSatisfies(op, OrderOf(kind, aRow[column], value)) ? tTrue : tFalse;
                }};
    }

    std::mt19937& fRandom;
    const std::vector<TKind>& fKinds;
};

TRows Filtered(const TRows& aRows, const TRowCondition& aCondition)
{
    TRows rows;
    for (const std::u16string& row : aRows)
        if (aCondition.Holds(Values(row)) == tTrue) rows.push_back(row);
    return rows;
}

std::u16string ColumnNames(size_t aCount)
{
    std::u16string names;
    for (size_t c = 0; c < aCount; ++c)
        names += (c ? u", c" : u"c") + IntToStr(int32_t(c + 1));
    return names;
}

// The first column of aKind, or -1.
int ColumnOfKind(const std::vector<TKind>& aKinds, TKind aKind, std::mt19937& aRandom)
{
    std::vector<int> found;
    for (size_t c = 0; c < aKinds.size(); ++c)
        if (aKinds[c] == aKind) found.push_back(int(c));
    return found.empty() ? -1 : found[aRandom() % found.size()];
}

// A row with every number written one way, whatever the column types.
std::u16string CanonicalNumbers(const std::u16string& aRow)
{
    std::u16string text;
    for (const std::u16string& value : Values(aRow))
    {
        std::u16string shown = value;
        const std::string narrow = Utf16ToUtf8(value);
        char* end = nullptr;
        const double number = narrow.empty() ? 0 : std::strtod(narrow.c_str(), &end);
        if (!narrow.empty() && end == narrow.c_str() + narrow.size())
        {
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "%.9g", number);
            shown = Utf8ToUtf16(buffer);
        }
        text += (text.empty() ? u"" : u",") + shown;
    }
    return text;
}

TRows CanonicalRows(const TRows& aRows)
{
    TRows rows;
    for (const std::u16string& row : aRows)
        rows.push_back(row.starts_with(u"error: ") ? row : CanonicalNumbers(row));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// aText with its operand, written "$X", replaced by aOperand.
std::u16string Over(std::u16string aText, const std::u16string& aOperand)
{
    for (size_t at; (at = aText.find(u"$X")) != std::u16string::npos;)
        aText.replace(at, 2, aOperand);
    return aText;
}

class ViewMetamorphicTest : public RandomTablesFixture
{
  protected:
    // A random query over p, q and r.
    TQuery RandomQuery(std::mt19937& aRandom)
    {
        switch (aRandom() % 5)
        {
        case 0:
            return Grouped(aRandom);
        case 1:
            return SetOperation(aRandom);
        default:
            return Plain(aRandom);
        }
    }

    // Items of a select list: columns of the FROM list's tables and computed values.
    void AddItems(std::mt19937& aRandom, TPredicates& aPredicates, TQuery& aQuery, std::u16string& aList)
    {
        const int count = 1 + int(aRandom() % 4);
        for (int n = 0; n < count; ++n)
        {
            std::u16string item;
            TKind kind = kNumber;
            switch (aRandom() % 8)
            {
            case 0:
                item = aPredicates.Column(u"i") + u" + " + aPredicates.Column(u"s");
                break;
            case 1:
                item = aPredicates.Column(u"f") + u" * 2";
                break;
            case 2:
                item = u"UPPER(" + aPredicates.Column(u"cs") + u")";
                kind = kText;
                break;
            case 3:
                item = u"CASE WHEN " + aPredicates.Condition(1) + u" THEN 1 ELSE 0 END";
                break;
            case 4:
            {
                const std::u16string column = aPredicates.Column(u"i");
                item = u"CASE WHEN " + column + u" IS NULL THEN -1 ELSE " + column + u" END";
                break;
            }
            default:
            {
                const std::u16string name = aPredicates.Name();
                item = aPredicates.Column(name);
                kind = KindOfColumn(name);
            }
            }
            aList += (n ? u", " : u"") + item + (aQuery.Named ? u" AS c" + IntToStr(n + 1) : u"");
            aQuery.Kinds.push_back(kind);
        }
    }

    TQuery Plain(std::mt19937& aRandom)
    {
        const TFrom& from = cFroms[aRandom() % std::size(cFroms)];
        TPredicates predicates(aRandom, from.Tables);
        TQuery query;
        query.Named = aRandom() % 2;
        // TOP over the unique order of the rows' keys picks one multiset of rows.
        const bool top = aRandom() % 4 == 0;
        const bool distinct = !top && aRandom() % 3 == 0;
        const bool ordered = top || (!distinct && aRandom() % 4 == 0);
        std::u16string list;
        AddItems(aRandom, predicates, query, list);
        // The keys ordered by are selected too: a column that only orders the rows stays in the result
        // table, hidden, and a derived table or view over it would show it.
        if (ordered)
        {
            const std::u16string keys = from.Key;
            for (size_t at = 0; at != std::u16string::npos;)
            {
                const size_t comma = keys.find(u", ", at);
                list += u", " + keys.substr(at, comma - at) +
                        (query.Named ? u" AS c" + IntToStr(int32_t(query.Kinds.size() + 1)) : u"");
                query.Kinds.push_back(kNumber);
                at = comma == std::u16string::npos ? comma : comma + 2;
            }
        }
        query.Text = u"SELECT " + std::u16string(distinct ? u"DISTINCT " : u"") +
                     (top ? u"TOP " + IntToStr(int32_t(aRandom() % 12)) + u" " : u"") + list + u" FROM " +
                     from.Text;
        if (aRandom() % 3) query.Text += u" WHERE " + predicates.Condition(1);
        if (ordered) query.Text += u" ORDER BY " + std::u16string(from.Key);
        return query;
    }

    TQuery Grouped(std::mt19937& aRandom)
    {
        const TFrom& from = cFroms[aRandom() % std::size(cFroms)];
        TPredicates predicates(aRandom, from.Tables);
        TQuery query;
        query.Named = aRandom() % 2;
        const std::u16string name = predicates.Name();
        const std::u16string key = predicates.Column(name);
        query.Kinds.push_back(KindOfColumn(name));
        std::u16string list = key + (query.Named ? u" AS c1" : u"");
        struct TAggregate
        {
            std::u16string Text;
            TKind Kind;
        };
        const TAggregate aggregates[] = {{u"COUNT(*)", kNumber},
                                         {u"SUM(" + predicates.Column(u"i") + u")", kNumber},
                                         {u"MIN(" + predicates.Column(u"f") + u")", kNumber},
                                         {u"MAX(" + predicates.Column(u"s") + u")", kNumber},
                                         {u"COUNT(" + predicates.Column(u"cs") + u")", kNumber},
                                         {u"MAX(" + predicates.Column(u"cs") + u")", kText}};
        for (const TAggregate& aggregate : aggregates)
        {
            if (aRandom() % 2 && query.Kinds.size() > 1) continue;
            list += u", " + aggregate.Text +
                    (query.Named ? u" AS c" + IntToStr(int32_t(query.Kinds.size() + 1)) : u"");
            query.Kinds.push_back(aggregate.Kind);
        }
        query.Text = u"SELECT " + list + u" FROM " + from.Text;
        if (aRandom() % 2) query.Text += u" WHERE " + predicates.Condition(1);
        query.Text += u" GROUP BY " + key;
        if (aRandom() % 2) query.Text += u" HAVING " + predicates.Having(key);
        return query;
    }

    TQuery SetOperation(std::mt19937& aRandom)
    {
        static const std::vector<std::u16string> lists[] = {
            {u"i", u"cs"}, {u"s", u"ci"}, {u"d", u"s"}, {u"f"}, {u"ci"}, {u"i", u"s", u"cs"}};
        static const char16_t* const ops[] = {u" UNION ",         u" UNION ALL ", u" INTERSECT ",
                                              u" INTERSECT ALL ", u" EXCEPT ",    u" EXCEPT ALL "};
        const std::vector<std::u16string>& columns = lists[aRandom() % std::size(lists)];
        TQuery query;
        query.Named = aRandom() % 2;
        auto operand = [&](bool aFirst)
        {
            const std::u16string table = cTables[aRandom() % std::size(cTables)];
            TPredicates predicates(aRandom, {table});
            std::u16string text = u"SELECT ";
            for (size_t c = 0; c < columns.size(); ++c)
                text += (c ? u", " : u"") + table + u"." + columns[c] +
                        (aFirst && query.Named ? u" AS c" + IntToStr(int32_t(c + 1)) : u"");
            return text + u" FROM " + table + u" WHERE " + predicates.Condition(1);
        };
        for (const std::u16string& column : columns)
            query.Kinds.push_back(KindOfColumn(column));
        query.Text = operand(true);
        query.Text += ops[aRandom() % std::size(ops)] + operand(false);
        return query;
    }

    // A random query over an operand "$X" with the columns of aQuery: the operand on the side of an
    // outer join that NULLs complete, joined to itself, under set operations, DISTINCT, grouping,
    // aggregates, TOP and subqueries. aNumber is a number column or -1.
    static std::u16string OverOperand(std::mt19937& aRandom, const TQuery& aQuery, int aNumber,
                                      TRowConditions& aConditions)
    {
        const size_t width = aQuery.Kinds.size();
        const std::u16string any = u"c" + IntToStr(int32_t(aRandom() % width + 1));
        const std::u16string n = aNumber >= 0 ? u"c" + IntToStr(aNumber + 1) : u"";
        switch (aRandom() % (n.empty() ? 6 : 14))
        {
        case 0:
            return u"SELECT DISTINCT * FROM $X x";
        case 1:
            return u"SELECT COUNT(*), COUNT(x." + any + u"), MIN(x." + any + u"), MAX(x." + any +
                   u") FROM $X x";
        case 2:
            return u"SELECT * FROM $X x UNION SELECT * FROM $X y";
        case 3:
            return u"SELECT * FROM $X x EXCEPT ALL SELECT * FROM $X y WHERE " + aConditions.Condition().Text;
        case 4:
            return u"SELECT x." + any + u", COUNT(*) FROM $X x GROUP BY x." + any + u" HAVING COUNT(*) > 1";
        case 5:
            return u"SELECT TOP 3 * FROM $X x ORDER BY " + ColumnNames(width);
        case 6:
            return u"SELECT o.id, x.* FROM few o LEFT JOIN $X x ON x." + n + u" = o.i";
        case 7:
            return u"SELECT o.id, x." + any + u" FROM $X x RIGHT JOIN few o ON x." + n + u" = o.i";
        case 8:
            return u"SELECT o.id, x." + any + u" FROM $X x FULL JOIN few o ON x." + n + u" = o.i";
        case 9:
            return u"SELECT a." + any + u", b." + any + u" FROM $X a JOIN $X b ON a." + n + u" = b." + n;
        case 10:
            return u"SELECT o.id, (SELECT COUNT(*) FROM $X x WHERE x." + n + u" = o.i) FROM few o";
        case 11:
            return u"SELECT * FROM $X x WHERE x." + n + u" IN (SELECT i FROM few)";
        // A derived table inside a subquery that reads the outer row.
        case 12:
            return u"SELECT o.id FROM few o WHERE o.i " + std::u16string(aRandom() % 2 ? u"NOT " : u"") +
                   u"IN (SELECT d." + n + u" FROM (SELECT * FROM $X x WHERE x." + n + u" >= o.i - 1) d)";
        default:
            return u"SELECT o.id, (SELECT COUNT(*) FROM (SELECT * FROM $X x WHERE x." + n +
                   u" = o.i) d) FROM few o";
        }
    }

    // Reports a difference, up to a bound of failures for the whole test.
    bool Same(const TRows& aGot, const TRows& aExpected, const std::u16string& aText,
              const std::u16string& aQuery)
    {
        if (aGot == aExpected) return true;
        if (++fFailures <= 10)
            ADD_FAILURE() << "seed " << fSeed << " step " << fStep << ": " << Utf16ToUtf8(aText)
                          << "\n Q: " << Utf16ToUtf8(aQuery) << "\n got:      " << Show(aGot)
                          << "\n expected: " << Show(aExpected);
        return false;
    }
    // aText as planned and with the optimizer off, against aExpected; aKinds, when given, compares the
    // rows with their numbers written one way.
    void Expect(const std::u16string& aText, const TRows& aExpected, const std::u16string& aQuery,
                const std::vector<TKind>* aKinds = nullptr)
    {
        for (const char16_t* prefix : {u"", u"#I-\r\n"})
        {
            const TRows got = aKinds ? CanonicalBag(Ordered(prefix + aText), *aKinds) : Bag(prefix + aText);
            if (!Same(got, aKinds ? CanonicalBag(aExpected, *aKinds) : aExpected, prefix + aText, aQuery))
                return;
        }
    }
    void MustRun(const std::u16string& aText)
    {
        const TScriptResult result = Script(aText);
        if (result.Code != 0 && ++fFailures <= 10)
            ADD_FAILURE() << "seed " << fSeed << " step " << fStep << ": " << Utf16ToUtf8(aText) << ": "
                          << Utf16ToUtf8(result.Message);
    }

    uint32_t fSeed = 0;
    int fStep = 0;
    int fFailures = 0;
};

// One random query and the view made of it.
struct TViewed
{
    TQuery Query;
    std::u16string View, Over;
    TRowCondition Outer;
};

TEST_F(ViewMetamorphicTest, ViewsAndDerivedTablesGiveTheRowsOfTheirQuery)
{
    fSeed = test::TestSeed(7511);
    SCOPED_TRACE("seed " + std::to_string(fSeed));
    std::mt19937 random(fSeed);
    BuildTables(random);
    // The rows the operands joined to the views are read from: r itself and a view over part of it.
    TPredicates onR(random, {u"r"});
    const std::u16string partOfR = u"SELECT id, i, cs FROM r WHERE " + onR.Condition(1);
    MustRun(u"CREATE VIEW rpart AS " + partOfR);
    MustRun(u"CREATE TABLE few (id INTEGER, i INTEGER)");
    MustRun(u"INSERT INTO few (id, i) VALUES (1, -3), (2, 0), (3, 1), (4, 2), (5, NULL), (6, 4), (7, 1)");

    std::vector<TViewed> viewed;
    for (fStep = 0; fStep < 4 * test::ScaledRounds() && fFailures < 10; ++fStep)
    {
        TViewed item;
        item.Query = RandomQuery(random);
        const TQuery& q = item.Query;
        const size_t width = q.Kinds.size();
        const std::u16string names = ColumnNames(width);
        const TRows rows = Bag(q.Text);
        if (Failed(rows))
        {
            if (++fFailures <= 10)
                ADD_FAILURE() << "seed " << fSeed << " step " << fStep << ": " << Utf16ToUtf8(q.Text) << ": "
                              << Utf16ToUtf8(rows[0]);
            continue;
        }
        Expect(q.Text, rows, q.Text);

        // A derived table, with and without a column list.
        const bool listed = !q.Named || random() % 3 == 0;
        Expect(u"SELECT * FROM (" + q.Text + u") d" + (listed ? u" (" + names + u")" : u""), rows, q.Text);

        // A view, and a view over it with a condition of its own.
        item.View = u"v" + IntToStr(fStep);
        item.Over = u"w" + IntToStr(fStep);
        const bool viewListed = !q.Named || random() % 3 == 0;
        MustRun(u"CREATE VIEW " + item.View + (viewListed ? u" (" + names + u")" : u"") + u" AS " + q.Text);
        Expect(u"SELECT * FROM " + item.View, rows, q.Text);
        TRowConditions conditions(random, q.Kinds);
        item.Outer = conditions.Condition();
        MustRun(u"CREATE VIEW " + item.Over + u" AS SELECT * FROM " + item.View + u" WHERE " +
                item.Outer.Text);
        Expect(u"SELECT * FROM " + item.Over, Filtered(rows, item.Outer), q.Text);

        // A condition applied outside the view and outside the derived table.
        const TRowCondition outer = conditions.Condition();
        const TRows kept = Filtered(rows, outer);
        Expect(u"SELECT * FROM " + item.View + u" WHERE " + outer.Text, kept, q.Text);
        Expect(u"SELECT * FROM (" + q.Text + u") d (" + names + u") WHERE " + outer.Text, kept, q.Text);
        Expect(u"SELECT * FROM " + item.Over + u" x WHERE " + outer.Text,
               Filtered(Filtered(rows, item.Outer), outer), q.Text);

        // Joined to r or to the view over part of it, inner and left outer, on a number or a text.
        const int number = ColumnOfKind(q.Kinds, kNumber, random);
        const int text = ColumnOfKind(q.Kinds, kText, random);
        if (number >= 0 || text >= 0)
        {
            const bool onNumber = text < 0 || (number >= 0 && random() % 3);
            const int column = onNumber ? number : text;
            const bool toView = random() % 2;
            const std::u16string other = toView ? u"rpart" : u"r";
            const TRows others = Ordered(toView ? partOfR : u"SELECT id, i, cs FROM r");
            const bool left = random() % 2;
            const std::u16string on =
                u"o." + std::u16string(onNumber ? u"i" : u"cs") + u" = x.c" + IntToStr(column + 1);
            TRows joined;
            std::vector<TKind> kinds = q.Kinds;
            kinds.push_back(kNumber);
            for (const std::u16string& row : rows)
            {
                const std::vector<std::u16string> values = Values(row);
                bool matched = false;
                for (const std::u16string& o : others)
                {
                    const std::vector<std::u16string> ov = Values(o);
                    const std::u16string& key = ov[onNumber ? 1 : 2];
                    if (key == u"null" || values[size_t(column)] == u"null" ||
                        OrderOf(onNumber ? kNumber : kText, key, values[size_t(column)]) != 0)
                        continue;
                    matched = true;
                    joined.push_back(row + u"," + ov[0]);
                }
                if (left && !matched) joined.push_back(row + u",null");
            }
            // The view read under its own name or an alias, or Q as a derived table.
            const uint32_t form = random() % 3;
            const std::u16string source = form == 0 ? item.View
                                          : form == 1
                                              ? item.View + u" x"
                                              : u"(SELECT * FROM (" + q.Text + u") d (" + names + u")) x";
            const std::u16string qualifier = form == 0 ? item.View : u"x";
            std::u16string select = u"SELECT ";
            for (size_t c = 0; c < width; ++c)
                select += qualifier + u".c" + IntToStr(int32_t(c + 1)) + u", ";
            std::u16string condition = on;
            condition.replace(condition.find(u"x."), 2, qualifier + u".");
            Expect(select + u"o.id FROM " + source + (left ? u" LEFT JOIN " : u" INNER JOIN ") + other +
                       u" o ON " + condition,
                   joined, q.Text, &kinds);
        }

        // Grouped over the view.
        {
            const size_t group = random() % width;
            const std::u16string g = u"c" + IntToStr(int32_t(group + 1));
            std::vector<std::vector<std::u16string>> all;
            for (const std::u16string& row : rows)
                all.push_back(Values(row));
            std::map<std::u16string, std::vector<size_t>> members;
            for (size_t r = 0; r < all.size(); ++r)
                members[all[r][group]].push_back(r);
            std::vector<TKind> kinds = {q.Kinds[group], kNumber};
            std::u16string text = u"SELECT " + g + u", COUNT(*)";
            if (number >= 0)
            {
                text += u", COUNT(c" + IntToStr(number + 1) + u"), SUM(c" + IntToStr(number + 1) + u")";
                kinds.push_back(kNumber);
                kinds.push_back(kNumber);
            }
            TRows expected;
            for (const auto& [key, list] : members)
            {
                std::u16string row = key + u"," + IntToStr(int32_t(list.size()));
                if (number >= 0)
                {
                    int32_t counted = 0;
                    double sum = 0;
                    for (size_t r : list)
                        if (all[r][size_t(number)] != u"null")
                        {
                            ++counted;
                            sum += NumberOfText(all[r][size_t(number)]);
                        }
                    char buffer[40];
                    std::snprintf(buffer, sizeof buffer, "%.9g", sum);
                    row += u"," + IntToStr(counted) + u"," + (counted ? Utf8ToUtf16(buffer) : u"null");
                }
                expected.push_back(row);
            }
            Expect(text + u" FROM " + item.View + u" GROUP BY " + g, expected, q.Text, &kinds);
        }

        // IN and EXISTS over the view, from a few outer rows: each outer row evaluates the view anew.
        if (number >= 0)
        {
            const TRows rRows = Ordered(u"SELECT id, i FROM few");
            std::vector<std::u16string> inView;
            for (const std::u16string& row : rows)
                inView.push_back(Values(row)[size_t(number)]);
            const bool negated = random() % 2;
            TRows in, exists;
            for (const std::u16string& row : rRows)
            {
                const std::vector<std::u16string> values = Values(row);
                T3 found = tFalse;
                bool equal = false;
                for (const std::u16string& value : inView)
                {
                    if (value == u"null" || values[1] == u"null")
                    {
                        if (found == tFalse) found = tUnknown;
                        continue;
                    }
                    if (OrderOf(kNumber, value, values[1]) == 0) equal = true;
                }
                if (equal) found = tTrue;
                if ((negated ? Not3(found) : found) == tTrue) in.push_back(values[0]);
                if (equal != negated) exists.push_back(values[0]);
            }
            std::sort(in.begin(), in.end());
            std::sort(exists.begin(), exists.end());
            const std::u16string c = u"c" + IntToStr(number + 1);
            Expect(u"SELECT o.id FROM few o WHERE o.i" + std::u16string(negated ? u" NOT" : u"") +
                       u" IN (SELECT " + c + u" FROM " + item.View + u")",
                   in, q.Text);
            Expect(u"SELECT o.id FROM few o WHERE " + std::u16string(negated ? u"NOT " : u"") +
                       u"EXISTS (SELECT * FROM " + item.View + u" x WHERE x." + c + u" = o.i)",
                   exists, q.Text);
        }

        // INSERT ... SELECT from the view into a table of fitting columns.
        {
            std::u16string create = u"CREATE TABLE sink (";
            for (size_t c = 0; c < width; ++c)
                create += (c ? u", c" : u"c") + IntToStr(int32_t(c + 1)) +
                          (q.Kinds[c] == kNumber ? u" DOUBLE PRECISION"
                           : q.Kinds[c] == kText ? u" VARCHAR(20)"
                                                 : u" DATE");
            MustRun(create + u")");
            const TRun run = Exec(u"INSERT INTO sink SELECT * FROM " + item.View);
            if (run.Code != 0 || run.RowsAffected != int32_t(rows.size()))
            {
                if (++fFailures <= 10)
                    ADD_FAILURE() << "seed " << fSeed << " step " << fStep << ": INSERT from "
                                  << Utf16ToUtf8(q.Text) << ": code " << run.Code << ", " << run.RowsAffected
                                  << " rows of " << rows.size() << ": " << Utf16ToUtf8(run.Message);
            }
            else if (Same(CanonicalBag(Ordered(u"SELECT * FROM sink"), q.Kinds), CanonicalBag(rows, q.Kinds),
                          u"INSERT INTO sink SELECT * FROM " + item.View, q.Text))
                // The copy is a table: queries over the view and over the derived table give its rows.
                for (int n = 0; n < 3; ++n)
                {
                    const std::u16string text = OverOperand(random, q, number, conditions);
                    const TRows expected = CanonicalRows(Ordered(Over(text, u"sink")));
                    for (const std::u16string& operand :
                         {item.View, u"(SELECT * FROM (" + q.Text + u") d (" + names + u"))"})
                        for (const char16_t* prefix : {u"", u"#I-\r\n"})
                            Same(CanonicalRows(Ordered(prefix + Over(text, operand))), expected,
                                 prefix + Over(text, operand), q.Text);
                }
            MustRun(u"DROP TABLE sink");
        }
        viewed.push_back(std::move(item));
    }

    // The views outlive the engine, and read the tables afresh on every use.
    Reopen();
    for (int round = 0; round < 2 && fFailures < 10; ++round)
    {
        for (const TViewed& item : viewed)
        {
            const TRows rows = Bag(item.Query.Text);
            Expect(u"SELECT * FROM " + item.View, rows, item.Query.Text);
            Expect(u"SELECT * FROM " + item.Over, Filtered(rows, item.Outer), item.Query.Text);
        }
        MustRun(u"DELETE FROM p WHERE id > 3 AND id < 9");
        MustRun(u"UPDATE q SET i = i + 1, cs = 'ab' WHERE id > 5");
        MustRun(u"INSERT INTO r (id, i, s, cs) VALUES (100, 1, 2, 'z'), (101, NULL, 2, 'ab')");
    }
}

// A view holds no rows of its own: writing through it, building on it as on a table, and taking away
// a table or view it reads are refused with the engine's own error, and nothing changes. A view whose
// table was renamed from under it fails when used, as does one whose column list does not fit.
TEST_F(ViewMetamorphicTest, WhatAViewRefusesFailsWithTheEngineError)
{
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({u"CREATE TABLE m (id INTEGER, v VARCHAR(8), k INTEGER)",
                 u"INSERT INTO m (id, v, k) VALUES (1, 'ab', 1), (2, 'AB', 2), (3, NULL, 2)",
                 u"CREATE VIEW mv AS SELECT id, k FROM m WHERE k > 1",
                 u"CREATE VIEW mg (k, n) AS SELECT k, COUNT(*) FROM m GROUP BY k",
                 u"CREATE VIEW mw AS SELECT * FROM mv WHERE id > 2",
                 u"CREATE VIEW narrow (x) AS SELECT id, k FROM m"}));
    struct TCase
    {
        const char16_t* Text;
        const char16_t* Message;
    };
    const TCase cases[] = {
        {u"INSERT INTO mv (id, k) VALUES (9, 9)", u"Unable to open table: \"mv\""},
        {u"INSERT INTO mg SELECT k, n FROM mg", u"Unable to open table: \"mg\""},
        {u"UPDATE mv SET k = 5 WHERE id = 2", u"Unable to open table: \"mv\""},
        {u"UPDATE mg SET n = 0", u"Unable to open table: \"mg\""},
        {u"DELETE FROM mv", u"Unable to open table: \"mv\""},
        {u"DELETE FROM mw WHERE id = 3", u"Unable to open table: \"mw\""},
        {u"CREATE INDEX mvi ON mv (k)", u"Unable to open table: \"mv\""},
        {u"ALTER TABLE mv ADD z INTEGER", u"Unable to open table: \"mv\""},
        // References are looked for before the table: a view another view reads is named as such.
        {u"DROP TABLE mw", u"No such table:\"mw\""},
        {u"DROP TABLE mv", u"The table \"mv\" cannot be dropped. It is referred to from the view \"mw\""},
        {u"DROP TABLE m", u"The table \"m\" cannot be dropped. It is referred to from the view"},
        {u"ALTER TABLE m DROP k", u"The column \"m.k\" cannot be dropped. It is referred to from the view"},
        {u"DROP VIEW mv", u"The view \"mv\" cannot be dropped. It is referred to from the view \"mw\""},
        {u"CREATE VIEW mv AS SELECT id FROM m", u"View already exists: mv"},
        {u"CREATE TABLE mv (a INTEGER)", u"A table (view) named \"mv\" already exists"},
        {u"DROP VIEW m", u"Unknown view:\"m\""},
        {u"SELECT * FROM narrow", u"Mismatch between the number of column in the view definition"},
        {u"SELECT * FROM mv, mv", u"Ambiguous table reference: mv"},
        {u"CREATE VIEW meta AS SELECT * FROM #TABLES", u"Views on temporary tables are not supported"},
    };
    for (const TCase& c : cases)
    {
        const TScriptResult result = Script(c.Text);
        EXPECT_NE(result.Code, 0u) << Utf16ToUtf8(c.Text);
        EXPECT_NE(result.Code, 15521u) << Utf16ToUtf8(c.Text) << ": " << Utf16ToUtf8(result.Message);
        EXPECT_TRUE(test::Contains(result.Message, c.Message))
            << Utf16ToUtf8(c.Text) << ": " << Utf16ToUtf8(result.Message);
    }
    ExpectRowsBothRuns({}, {{u"SELECT id, v, k FROM m", {u"1,ab,1", u"2,AB,2", u"3,null,2"}},
                            {u"SELECT * FROM mv", {u"2,2", u"3,2"}},
                            {u"SELECT * FROM mw", {u"3,2"}},
                            {u"SELECT * FROM mg", {u"1,1", u"2,2"}}});

    // Renamed from under its views, the table no longer opens for them.
    ASSERT_NO_FATAL_FAILURE(ExecAll({u"ALTER TABLE m RENAME TO m2 IGNORE"}));
    for (const char16_t* text : {u"SELECT * FROM mv", u"SELECT * FROM mw", u"SELECT * FROM mg",
                                 u"SELECT id FROM m2 WHERE id IN (SELECT id FROM mv)"})
        EXPECT_TRUE(test::Contains(Failure(text), u"Unable to open table: \"m\"")) << Utf16ToUtf8(text);
    ASSERT_NO_FATAL_FAILURE(ExecAll({u"ALTER TABLE m2 RENAME TO m IGNORE"}));
    EXPECT_EQ(Bag(u"SELECT * FROM mw"), (TRows{u"3,2"}));
}

// Each form a query can take is stored in the view's streamed form: read back, as soon as made and after
// a reopen, the view gives the rows of the query, as planned and with the optimizer off.
TEST_F(ViewMetamorphicTest, EveryQueryFormReadsBackFromTheStoredView)
{
    std::mt19937 random(test::TestSeed(7512));
    BuildTables(random);
    const char16_t* const forms[] = {
        u"SELECT id FROM p NATURAL JOIN q",
        u"SELECT id, i FROM p JOIN q USING (id)",
        u"SELECT p.id, x.n FROM p LEFT JOIN (SELECT i, COUNT(*) AS n FROM q GROUP BY i) x ON x.i = p.i",
        u"SELECT i FROM p UNION SELECT i FROM q INTERSECT SELECT i FROM r",
        u"SELECT i FROM p EXCEPT ALL SELECT i FROM q UNION ALL SELECT s FROM r",
        u"SELECT TOP 3, 2 id FROM p ORDER BY id",
        u"SELECT TOP 50 PERCENT id FROM p ORDER BY id DESC",
        u"SELECT COUNT(DISTINCT i) AS n, AVG(f) AS a FROM p",
        u"SELECT i, COUNT(*) AS n FROM p GROUP BY i HAVING COUNT(*) > 1 ORDER BY 2 DESC",
        u"SELECT id FROM p WHERE cs LIKE 'a%' OR ci IN ('b', 'B') OR i BETWEEN 1 AND 2",
        u"SELECT id, CAST(i AS VARCHAR(10)) AS t, CAST(f AS INTEGER) AS n FROM p",
        u"SELECT id FROM p WHERE EXISTS (SELECT * FROM q WHERE q.i = p.i AND q.s > p.s)",
        u"SELECT id, (SELECT MAX(q.id) FROM q WHERE q.i = p.i) AS m FROM p",
        u"SELECT id FROM p WHERE i > ALL (SELECT i FROM q WHERE i IS NOT NULL)",
        u"SELECT id FROM p WHERE i = ANY (SELECT i FROM q)",
        u"SELECT a.id, b.id AS bid FROM p a, p b WHERE a.i = b.s",
        u"SELECT id FROM p WHERE d > DATE '2020-01-03'",
        u"SELECT id, UPPER(ci) AS u, LOWER(cs) AS l, SUBSTRING(cs FROM 1 FOR 1) AS f FROM p",
        u"SELECT id, i * 2 + s AS x, -f AS y, i / 2 AS z FROM p",
        u"SELECT DISTINCT ci FROM p",
        u"SELECT x.k, COUNT(*) AS n FROM (SELECT i AS k FROM p UNION ALL SELECT i FROM q) x GROUP BY x.k",
        u"SELECT p.id, q.id AS qid FROM p FULL JOIN q ON p.id = q.id AND q.s > 1",
        u"SELECT p.*, q.id AS qid FROM p RIGHT JOIN q ON p.i = q.i",
        u"SELECT id, CASE i WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END AS w FROM p",
        u"SELECT id FROM p WHERE NOT (i IS NULL) AND (s IN (SELECT s FROM q) OR f < 0)",
        u"SELECT id FROM p WHERE UNIQUE (SELECT i FROM q WHERE q.s = p.s)",
        u"SELECT i, MIN(cs) AS lo, MAX(ci) AS hi, SUM(f) AS sf FROM p GROUP BY i",
        u"SELECT * FROM (SELECT id, i FROM p) d (a, b) WHERE b > 0",
    };
    std::vector<std::pair<std::u16string, TRows>> views;
    for (const char16_t* form : forms)
    {
        const TRows rows = Bag(form);
        ASSERT_FALSE(Failed(rows)) << Utf16ToUtf8(form) << ": " << Show(rows);
        const std::u16string view = u"form" + IntToStr(int32_t(views.size()));
        ASSERT_EQ(Exec(u"CREATE VIEW " + view + u" AS " + form).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        views.push_back({view, rows});
    }
    for (int pass = 0; pass < 2; ++pass)
    {
        if (pass) Reopen();
        for (size_t v = 0; v < views.size(); ++v)
        {
            const std::u16string text = u"SELECT * FROM " + views[v].first;
            EXPECT_EQ(Bag(text), views[v].second) << (pass ? "after reopen: " : "") << Utf16ToUtf8(forms[v]);
            // The plan with the optimizer off once: after the reopen the stored form is in question.
            if (!pass)
            {
                EXPECT_EQ(Bag(u"#I-\r\n" + text), views[v].second)
                    << "optimizer off: " << Utf16ToUtf8(forms[v]);
            }
        }
    }
}

// The smallest statements behind faults found this way, each with the rows it must give as planned and
// with the optimizer off.
TEST_F(ViewMetamorphicTest, ReducedCases)
{
    ExpectRowsBothRuns(
        {u"CREATE TABLE a (id INTEGER, k INTEGER, s INTEGER)", u"CREATE TABLE b (k INTEGER, s INTEGER)",
         u"INSERT INTO a (id, k, s) VALUES (1, 1, 1), (2, 2, 1), (3, 3, 2)",
         u"INSERT INTO b (k, s) VALUES (1, 1), (3, 2), (2, 2)", u"CREATE VIEW bv AS SELECT k, s FROM b"},
        {
            // An IN subquery whose derived table reads the outer row is asked twice whether it is
            // correlated: the second answer, after an unbind, must still say so, or its rows for the
            // first outer row serve every row.
            {u"SELECT id FROM a WHERE k IN (SELECT d.k FROM (SELECT k FROM b WHERE b.s = a.s) d)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE k NOT IN (SELECT d.k FROM (SELECT k FROM b WHERE b.s = a.s) d)",
             {u"2"}},
            {u"SELECT id FROM a WHERE k IN (SELECT k FROM (SELECT k FROM bv WHERE bv.s = a.s) d) OR id = 0",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE s IN (SELECT d.s FROM (SELECT DISTINCT s FROM b WHERE b.k = a.k) d)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE k IN (SELECT e.k FROM (SELECT * FROM (SELECT k FROM b WHERE b.s = a.s) "
             u"d) e)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE k IN (SELECT d.k FROM (SELECT k FROM b WHERE b.s = 1) d)", {u"1"}},
            // The other predicates over such a derived table, and the derived table inside a join.
            {u"SELECT id FROM a WHERE k IN (SELECT d.k FROM (SELECT k FROM b WHERE b.s = a.s) d JOIN bv ON "
             u"bv.k = d.k)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE k = (SELECT MAX(d.k) FROM (SELECT k FROM b WHERE b.s = a.s) d)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE k > ALL (SELECT d.k FROM (SELECT k FROM b WHERE b.s = a.s) d)", {u"2"}},
            {u"SELECT id FROM a WHERE k BETWEEN (SELECT MIN(d.k) FROM (SELECT k FROM b WHERE b.s = a.s) d) "
             u"AND (SELECT MIN(d.k) FROM (SELECT k FROM b WHERE b.s = a.s) d)",
             {u"1"}},
            {u"SELECT id FROM a WHERE EXISTS (SELECT * FROM (SELECT k FROM b WHERE b.s = a.s) d WHERE d.k = "
             u"a.k)",
             {u"1", u"3"}},
            {u"SELECT id FROM a WHERE (SELECT COUNT(*) FROM (SELECT k FROM b WHERE b.s = a.s) d) = 2",
             {u"3"}},
            {u"SELECT id FROM a WHERE k IN (SELECT bv.k FROM bv LEFT JOIN (SELECT k FROM b WHERE b.s = a.s) "
             u"d ON "
             u"d.k = bv.k WHERE d.k IS NOT NULL)",
             {u"1", u"3"}},
        });
}

} // namespace
} // namespace qm::sqltest
