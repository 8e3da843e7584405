// Subqueries over small random tables full of NULLs and duplicates, indexed and not, against a model
// that computes each answer in C++ from the rows the test inserted, with SQL's three-valued logic:
// EXISTS, IN, NOT IN, scalar subqueries and the quantified comparisons, correlated one and two levels
// deep, over joins, derived tables and grouped queries, in WHERE, in the select list and in HAVING; and
// UPDATE, DELETE and INSERT ... SELECT whose subqueries read the table they change, which must see the
// table as it was before the statement.

#include "SqlRowBagTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

using V = std::optional<int32_t>;
enum class T3
{
    False,
    True,
    Unknown
};

T3 Not(T3 aValue)
{
    return aValue == T3::Unknown ? aValue : aValue == T3::True ? T3::False : T3::True;
}
T3 And(T3 aA, T3 aB)
{
    if (aA == T3::False || aB == T3::False) return T3::False;
    return aA == T3::True && aB == T3::True ? T3::True : T3::Unknown;
}
T3 Or(T3 aA, T3 aB)
{
    return Not(And(Not(aA), Not(aB)));
}

enum class TOp
{
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge
};
const char16_t* const cOps[] = {u"=", u"<>", u"<", u"<=", u">", u">="};

T3 Compare(V aA, TOp aOp, V aB)
{
    if (!aA || !aB) return T3::Unknown;
    bool result = false;
    switch (aOp)
    {
    case TOp::Eq:
        result = *aA == *aB;
        break;
    case TOp::Ne:
        result = *aA != *aB;
        break;
    case TOp::Lt:
        result = *aA < *aB;
        break;
    case TOp::Le:
        result = *aA <= *aB;
        break;
    case TOp::Gt:
        result = *aA > *aB;
        break;
    case TOp::Ge:
        result = *aA >= *aB;
        break;
    }
    return result ? T3::True : T3::False;
}

std::u16string Shown(V aValue)
{
    return aValue ? Number(*aValue) : u"null";
}
std::u16string Shown(T3 aValue)
{
    return aValue == T3::True ? u"true" : aValue == T3::False ? u"false" : u"null";
}

// A row of one of the tables: columns id, x and y.
struct TRow
{
    int32_t Id = 0;
    V X, Y;
    V Column(char16_t aName) const { return aName == u'i' ? V(Id) : aName == u'x' ? X : Y; }
};
using TTable = std::vector<TRow>;

// The rows in scope: each alias with its row, or none for the NULL side of an outer join.
using TEnv = std::vector<std::pair<std::u16string, const TRow*>>;

V Lookup(const TEnv& aEnv, const std::u16string& aAlias, char16_t aColumn)
{
    for (auto at = aEnv.rbegin(); at != aEnv.rend(); ++at)
        if (at->first == aAlias) return at->second ? at->second->Column(aColumn) : V();
    ADD_FAILURE() << "no alias " << Utf16ToUtf8(aAlias);
    return V();
}

struct TValue
{
    std::u16string Text;
    std::function<V(const TEnv&)> Eval;
};
struct TCond
{
    std::u16string Text;
    std::function<T3(const TEnv&)> Eval;
};
// A one-column subquery: its text and its column's values for the rows in scope.
struct TSub
{
    std::u16string Text;
    std::function<std::vector<V>(const TEnv&)> Eval;
    // Never more than one row, so usable as a scalar anywhere.
    bool AtMostOne = false;
    // A column of the FROM's rows, neither aggregated nor grouped.
    bool Plain = false;
};

// The three tables, all of one layout; sa and sb are indexed, sc is not.
const char16_t* const cTableNames[] = {u"sa", u"sb", u"sc"};
const char16_t* const cIndexes[] = {u"CREATE UNIQUE INDEX sa_id ON sa (id)", u"CREATE INDEX sa_x ON sa (x)",
                                    u"CREATE INDEX sa_yx ON sa (y DESC, x)", u"CREATE INDEX sb_x ON sb (x)",
                                    u"CREATE INDEX sb_y ON sb (y DESC)"};

// Random statements over the tables and their meaning in the model.
class TGenerator
{
  public:
    // aFavoured, when given, is the table most subqueries read; aGrouped the alias of an outer query
    // grouped on x, whose x alone a subquery may read.
    TGenerator(std::mt19937& aRandom, const std::map<std::u16string, TTable>& aTables,
               std::u16string aFavoured = u"", std::u16string aGrouped = u"")
        : fRandom(aRandom), fTables(aTables), fFavoured(std::move(aFavoured)), fGrouped(std::move(aGrouped))
    {
    }

    uint32_t Next(uint32_t aBound) { return fRandom() % aBound; }
    V Literal() { return V(int32_t(Next(7)) - 1); }
    TOp Op() { return TOp(Next(6)); }
    char16_t Column() { return u"xyxyi"[Next(5)]; }

    TValue Column(const std::u16string& aAlias, char16_t aColumn)
    {
        return {aAlias + u"." + (aColumn == u'i' ? std::u16string(u"id") : std::u16string(1, aColumn)),
                [aAlias, aColumn](const TEnv& aEnv) { return Lookup(aEnv, aAlias, aColumn); }};
    }
    TValue Constant(V aValue)
    {
        // A bare NULL is refused beside a comparison.
        return {aValue ? Number(*aValue) : u"CAST(NULL AS INTEGER)",
                [aValue](const TEnv&) { return aValue; }};
    }
    static TCond Comparison(const TValue& aA, TOp aOp, const TValue& aB)
    {
        return {aA.Text + u" " + cOps[int(aOp)] + u" " + aB.Text,
                [a = aA.Eval, aOp, b = aB.Eval](const TEnv& aEnv) { return Compare(a(aEnv), aOp, b(aEnv)); }};
    }
    static TCond Combined(const TCond& aA, const TCond& aB, bool aAnd)
    {
        return {u"(" + aA.Text + (aAnd ? u" AND " : u" OR ") + aB.Text + u")",
                [a = aA.Eval, b = aB.Eval, aAnd](const TEnv& aEnv)
                { return aAnd ? And(a(aEnv), b(aEnv)) : Or(a(aEnv), b(aEnv)); }};
    }
    static TCond Negated(const TCond& aA)
    {
        return {u"NOT (" + aA.Text + u")", [a = aA.Eval](const TEnv& aEnv) { return Not(a(aEnv)); }};
    }

    // A FROM list of a subquery: the rows it yields for the rows in scope, each with its aliases.
    struct TSource
    {
        std::u16string Text;
        std::vector<std::u16string> Aliases;
        std::function<std::vector<TEnv>(const TEnv&)> Eval;
    };
    TSource Source(int aLevel)
    {
        const std::u16string i = aLevel == 1 ? u"i" : u"k";
        const std::u16string j = aLevel == 1 ? u"j" : u"m";
        const std::u16string left = Table(), right = Table();
        const TTable* leftRows = &fTables.at(left);
        const TTable* rightRows = &fTables.at(right);
        switch (Next(aLevel == 1 ? 6 : 5))
        {
        case 3:
        case 4:
        {
            // Inner or left join on a column each, the left one also under a condition on the right.
            const bool outer = Next(2);
            const char16_t a = u"xy"[Next(2)], b = u"xy"[Next(2)];
            const TOp op = Next(3) ? TOp::Eq : Op();
            const V bound = Literal();
            const bool withBound = Next(2);
            std::u16string text = left + u" " + i + (outer ? u" LEFT JOIN " : u" INNER JOIN ") + right +
                                  u" " + j + u" ON " + i + u"." + a + u" " + cOps[int(op)] + u" " + j + u"." +
                                  b;
            if (withBound) text += u" AND " + j + u".y > " + Number(*bound);
            return {text,
                    {i, j},
                    [=](const TEnv& aEnv)
                    {
                        std::vector<TEnv> rows;
                        for (const TRow& l : *leftRows)
                        {
                            bool matched = false;
                            for (const TRow& r : *rightRows)
                                if (Compare(l.Column(a), op, r.Column(b)) == T3::True &&
                                    (!withBound || Compare(r.Y, TOp::Gt, bound) == T3::True))
                                {
                                    matched = true;
                                    TEnv env = aEnv;
                                    env.push_back({i, &l});
                                    env.push_back({j, &r});
                                    rows.push_back(env);
                                }
                            if (outer && !matched)
                            {
                                TEnv env = aEnv;
                                env.push_back({i, &l});
                                env.push_back({j, nullptr});
                                rows.push_back(env);
                            }
                        }
                        return rows;
                    }};
        }
        case 5:
        {
            // A derived table of the rows under a condition.
            const char16_t a = u"xy"[Next(2)];
            const TOp op = Op();
            const V bound = Literal();
            return {u"(SELECT id, x, y FROM " + left + u" WHERE " + a + u" " + cOps[int(op)] + u" " +
                        Number(*bound) + u") " + i,
                    {i},
                    [=](const TEnv& aEnv)
                    {
                        std::vector<TEnv> rows;
                        for (const TRow& l : *leftRows)
                            if (Compare(l.Column(a), op, bound) == T3::True)
                            {
                                TEnv env = aEnv;
                                env.push_back({i, &l});
                                rows.push_back(env);
                            }
                        return rows;
                    }};
        }
        default:
            return {left + u" " + i,
                    {i},
                    [=](const TEnv& aEnv)
                    {
                        std::vector<TEnv> rows;
                        for (const TRow& l : *leftRows)
                        {
                            TEnv env = aEnv;
                            env.push_back({i, &l});
                            rows.push_back(env);
                        }
                        return rows;
                    }};
        }
    }

    // A WHERE of a subquery over its own aliases and those of the queries around it; at level 1 maybe
    // with a subquery of its own that reaches the outermost query too.
    std::optional<TCond> InnerWhere(int aLevel, const std::vector<std::u16string>& aInner,
                                    const std::vector<std::u16string>& aOuter)
    {
        const uint32_t count = Next(3);
        std::optional<TCond> where;
        for (uint32_t n = 0; n < count; ++n)
        {
            TCond atom = InnerAtom(aLevel, aInner, aOuter);
            where = where ? Combined(*where, atom, Next(4) != 0) : atom;
        }
        return where;
    }
    TCond InnerAtom(int aLevel, const std::vector<std::u16string>& aInner,
                    const std::vector<std::u16string>& aOuter)
    {
        const TValue inner = Column(Pick(aInner), Column());
        switch (Next(aLevel == 1 ? 7 : 6))
        {
        case 0:
            return Comparison(inner, Op(), Constant(Literal()));
        case 1:
        {
            const bool isNot = Next(2);
            return {inner.Text + (isNot ? u" IS NOT NULL" : u" IS NULL"),
                    [e = inner.Eval, isNot](const TEnv& aEnv)
                    { return e(aEnv).has_value() == isNot ? T3::True : T3::False; }};
        }
        case 6:
        {
            // Two levels deep: the nested subquery reads both enclosing levels.
            std::vector<std::u16string> outer = aOuter;
            outer.insert(outer.end(), aInner.begin(), aInner.end());
            return Predicate(2, outer, false);
        }
        default:
            // Correlated, mostly by equality.
            return Comparison(inner, Next(2) ? TOp::Eq : Op(), Outer(aOuter));
        }
    }

    // A one-column subquery at aLevel, correlated with aOuter's aliases; of one row at most when aSingle.
    TSub Sub(int aLevel, const std::vector<std::u16string>& aOuter, bool aSingle)
    {
        TSource source = Source(aLevel);
        const std::optional<TCond> where = InnerWhere(aLevel, source.Aliases, aOuter);
        const std::u16string whereText = where ? u" WHERE " + where->Text : u"";
        auto rows = [source = source.Eval, where](const TEnv& aEnv)
        {
            std::vector<TEnv> kept;
            for (TEnv& env : source(aEnv))
                if (!where || where->Eval(env) == T3::True) kept.push_back(std::move(env));
            return kept;
        };
        const TValue column = Column(Pick(source.Aliases), u"xyi"[Next(3)]);
        const uint32_t kind = Next(aSingle ? 2 : 6);
        const bool keyed =
            kind == 1 && source.Aliases.size() == 1 && source.Text.find(u"SELECT") == std::u16string::npos;
        if (kind == 0 || kind == 3 || (aSingle && !keyed))
        {
            // An aggregate: one row whatever the rows.
            static const char16_t* const functions[] = {u"MAX", u"MIN", u"COUNT", u"SUM", u"COUNT(*)"};
            const int function = int(Next(5));
            const std::u16string text =
                function == 4 ? u"COUNT(*)" : std::u16string(functions[function]) + u"(" + column.Text + u")";
            return {u"SELECT " + text + u" FROM " + source.Text + whereText,
                    [rows, function, e = column.Eval](const TEnv& aEnv)
                    {
                        V result;
                        int32_t count = 0;
                        for (const TEnv& env : rows(aEnv))
                        {
                            const V value = function == 4 ? V(1) : e(env);
                            if (!value) continue;
                            ++count;
                            if (function == 0) result = result ? std::max(*result, *value) : *value;
                            if (function == 1) result = result ? std::min(*result, *value) : *value;
                            if (function == 3) result = result.value_or(0) + *value;
                        }
                        return std::vector<V>{function == 2 || function == 4 ? V(count) : result};
                    },
                    true};
        }
        if (keyed)
        {
            // A row picked by its unique id: at most one.
            const std::u16string alias = source.Aliases[0];
            TCond key = Comparison(Column(alias, u'i'), TOp::Eq, Outer(aOuter));
            const TCond all = where ? Combined(key, *where, true) : key;
            return {u"SELECT " + column.Text + u" FROM " + source.Text + u" WHERE " + all.Text,
                    [source = source.Eval, all, e = column.Eval](const TEnv& aEnv)
                    {
                        std::vector<V> values;
                        for (const TEnv& env : source(aEnv))
                            if (all.Eval(env) == T3::True) values.push_back(e(env));
                        return values;
                    },
                    true};
        }
        if (kind == 4)
        {
            // Grouped on a column: the groups' maxima, or the keys of the groups of two rows or more.
            const TValue key = Column(Pick(source.Aliases), u"xy"[Next(2)]);
            const bool keys = Next(2);
            const std::u16string text = keys ? u"SELECT " + key.Text + u" FROM " + source.Text + whereText +
                                                   u" GROUP BY " + key.Text + u" HAVING COUNT(*) > 1"
                                             : u"SELECT MAX(" + column.Text + u") FROM " + source.Text +
                                                   whereText + u" GROUP BY " + key.Text;
            return {text, [rows, keys, k = key.Eval, e = column.Eval](const TEnv& aEnv)
                    {
                        std::map<V, std::pair<int32_t, V>> groups;
                        for (const TEnv& env : rows(aEnv))
                        {
                            auto& [count, max] = groups[k(env)];
                            ++count;
                            const V value = e(env);
                            if (value) max = max ? std::max(*max, *value) : *value;
                        }
                        std::vector<V> values;
                        for (const auto& [value, group] : groups)
                            if (!keys)
                                values.push_back(group.second);
                            else if (group.first > 1)
                                values.push_back(value);
                        return values;
                    }};
        }
        const bool distinct = kind == 5;
        return {u"SELECT " + std::u16string(distinct ? u"DISTINCT " : u"") + column.Text + u" FROM " +
                    source.Text + whereText,
                [rows, distinct, e = column.Eval](const TEnv& aEnv)
                {
                    std::vector<V> values;
                    for (const TEnv& env : rows(aEnv))
                        values.push_back(e(env));
                    if (distinct)
                    {
                        std::sort(values.begin(), values.end());
                        values.erase(std::unique(values.begin(), values.end()), values.end());
                    }
                    return values;
                },
                false, true};
    }

    // A predicate with a subquery, at aLevel, correlated with aOuter's aliases. Scalar subqueries that
    // may return several rows only where aMayFail.
    TCond Predicate(int aLevel, const std::vector<std::u16string>& aOuter, bool aMayFail)
    {
        const TValue x = Next(8) ? Outer(aOuter) : Constant(Next(2) ? Literal() : V());
        switch (Next(5))
        {
        case 0:
        {
            // EXISTS: the subquery's select list does not matter.
            TSub sub = Sub(aLevel, aOuter, false);
            const bool isNot = Next(2);
            std::u16string text = sub.Text;
            if (sub.Plain && Next(2)) text.replace(0, text.find(u" FROM "), u"SELECT *");
            return {(isNot ? u"NOT EXISTS (" : u"EXISTS (") + text + u")",
                    [e = sub.Eval, isNot](const TEnv& aEnv)
                    { return e(aEnv).empty() == isNot ? T3::True : T3::False; }};
        }
        case 1:
        {
            TSub sub = Sub(aLevel, aOuter, false);
            const bool isNot = Next(2);
            return {x.Text + (isNot ? u" NOT IN (" : u" IN (") + sub.Text + u")",
                    [e = sub.Eval, v = x.Eval, isNot](const TEnv& aEnv)
                    {
                        T3 in = T3::False;
                        const V value = v(aEnv);
                        for (const V& row : e(aEnv))
                            in = Or(in, Compare(value, TOp::Eq, row));
                        return isNot ? Not(in) : in;
                    }};
        }
        case 2:
        {
            // Quantified.
            TSub sub = Sub(aLevel, aOuter, false);
            const TOp op = Op();
            const uint32_t quantifier = Next(3);
            static const char16_t* const quantifiers[] = {u"ALL", u"ANY", u"SOME"};
            return {x.Text + u" " + cOps[int(op)] + u" " + quantifiers[quantifier] + u" (" + sub.Text + u")",
                    [e = sub.Eval, v = x.Eval, op, all = quantifier == 0](const TEnv& aEnv)
                    {
                        T3 result = all ? T3::True : T3::False;
                        const V value = v(aEnv);
                        for (const V& row : e(aEnv))
                            result = all ? And(result, Compare(value, op, row))
                                         : Or(result, Compare(value, op, row));
                        return result;
                    }};
        }
        default:
        {
            TSub sub = Sub(aLevel, aOuter, !aMayFail);
            const TOp op = Op();
            return {x.Text + u" " + cOps[int(op)] + u" (" + sub.Text + u")",
                    [e = sub.Eval, v = x.Eval, op](const TEnv& aEnv)
                    {
                        const std::vector<V> rows = e(aEnv);
                        return Compare(v(aEnv), op, rows.empty() ? V() : rows[0]);
                    }};
        }
        }
    }

    // A condition of the outer query: predicates with subqueries and plain comparisons together.
    TCond Condition(const std::vector<std::u16string>& aOuter, int aDepth = 0)
    {
        switch (Next(aDepth >= 1 ? 3 : 6))
        {
        case 0:
            return Comparison(Outer(aOuter), Op(), Constant(Literal()));
        case 3:
            return Combined(Condition(aOuter, aDepth + 1), Condition(aOuter, aDepth + 1), Next(2));
        case 4:
            return Negated(Condition(aOuter, aDepth + 1));
        default:
            return Predicate(1, aOuter, false);
        }
    }

    std::u16string Table()
    {
        return !fFavoured.empty() && Next(3) ? fFavoured : std::u16string(cTableNames[Next(3)]);
    }
    // A column of an enclosing query.
    TValue Outer(const std::vector<std::u16string>& aOuter)
    {
        const std::u16string& alias = Pick(aOuter);
        return Column(alias, alias == fGrouped ? u'x' : Column());
    }
    const std::u16string& Pick(const std::vector<std::u16string>& aList)
    {
        return aList[Next(uint32_t(aList.size()))];
    }

  private:
    std::mt19937& fRandom;
    const std::map<std::u16string, TTable>& fTables;
    std::u16string fFavoured, fGrouped;
};

class SubqueryModelTest : public RowBagFixture
{
  protected:
    // Random tables of 4 to 14 rows, ids 1 up, x and y from 0 to 4 or NULL.
    void BuildTables(std::mt19937& aRandom)
    {
        for (const char16_t* name : cTableNames)
        {
            ASSERT_EQ(
                Exec(u"CREATE TABLE " + std::u16string(name) + u" (id INTEGER, x INTEGER, y INTEGER)").Code,
                0u)
                << Utf16ToUtf8(test::LastMessage());
            TTable& table = fTables[name];
            const int32_t count = 4 + int32_t(aRandom() % 11);
            for (int32_t r = 0; r < count; ++r)
            {
                auto value = [&]() { return aRandom() % 4 == 0 ? V() : V(int32_t(aRandom() % 5)); };
                table.push_back({r + 1, value(), value()});
            }
            Fill(name, table);
        }
        for (const char16_t* index : cIndexes)
            ASSERT_EQ(Exec(index).Code, 0u) << Utf16ToUtf8(index) << ": " << Utf16ToUtf8(test::LastMessage());
    }
    void Fill(const std::u16string& aName, const TTable& aRows)
    {
        std::u16string insert = u"INSERT INTO " + aName + u" (id, x, y) VALUES ";
        for (size_t r = 0; r < aRows.size(); ++r)
            insert += (r ? u", (" : u"(") + Number(aRows[r].Id) + u", " + Shown(aRows[r].X) + u", " +
                      Shown(aRows[r].Y) + u")";
        if (aRows.empty()) return;
        ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
    }
    // The table's rows as the engine holds them, and as the model does.
    TRows Held(const std::u16string& aName) { return Bag(u"SELECT id, x, y FROM " + aName); }
    static TRows Expected(const TTable& aRows)
    {
        TRows rows;
        for (const TRow& row : aRows)
            rows.push_back(Number(row.Id) + u"," + Shown(row.X) + u"," + Shown(row.Y));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Puts sa back as the model holds it.
    void Restore()
    {
        ASSERT_EQ(Exec(u"DELETE FROM sa").Code, 0u) << Utf16ToUtf8(test::LastMessage());
        Fill(u"sa", fTables.at(u"sa"));
    }

    std::map<std::u16string, TTable> fTables;
};

// The rows a WHERE with subqueries keeps, and those its negation and its unknown test keep, against
// the model; the same conditions as select-list values.
TEST_F(SubqueryModelTest, ConditionsWithSubqueriesMatchTheModel)
{
    const uint32_t seed = test::TestSeed(9101);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    TGenerator generator(random, fTables);
    const TTable& outer = fTables.at(u"sa");
    int failures = 0;
    for (int n = 0; n < 60 * test::ScaledRounds() && failures < 6; ++n)
    {
        const TCond condition = generator.Condition({u"o"});
        std::vector<T3> answers;
        for (const TRow& row : outer)
            answers.push_back(condition.Eval({{u"o", &row}}));
        if (generator.Next(2))
        {
            static const char16_t* const forms[] = {u"(%p)", u"NOT (%p)", u"(%p) IS UNKNOWN"};
            for (int form = 0; form < 3; ++form)
            {
                std::u16string where = forms[form];
                where.replace(where.find(u"%p"), 2, condition.Text);
                const std::u16string text = u"SELECT o.id FROM sa o WHERE " + where;
                TRows expected;
                for (size_t r = 0; r < outer.size(); ++r)
                    if ((form == 0 && answers[r] == T3::True) || (form == 1 && answers[r] == T3::False) ||
                        (form == 2 && answers[r] == T3::Unknown))
                        expected.push_back(Number(outer[r].Id));
                std::sort(expected.begin(), expected.end());
                const TRows got = Bag(text);
                if (got == expected) continue;
                ++failures;
                ADD_FAILURE() << "step " << n << ": " << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                              << "\n expected: " << Show(expected);
                break;
            }
        }
        else
        {
            const std::u16string text = u"SELECT o.id, (" + condition.Text + u") FROM sa o";
            TRows expected;
            for (size_t r = 0; r < outer.size(); ++r)
                expected.push_back(Number(outer[r].Id) + u"," + Shown(answers[r]));
            std::sort(expected.begin(), expected.end());
            const TRows got = Bag(text);
            if (got == expected) continue;
            ++failures;
            ADD_FAILURE() << "step " << n << ": " << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(expected);
        }
    }
}

// A scalar subquery gives its one value, NULL without rows, and a clear error with two rows or more:
// in the select list, in WHERE and in HAVING over groups of the outer rows.
TEST_F(SubqueryModelTest, ScalarSubqueriesMatchTheModel)
{
    const uint32_t seed = test::TestSeed(9102);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    TGenerator generator(random, fTables);
    const TTable& outer = fTables.at(u"sa");
    int failures = 0;
    // aFails: the statement must fail; aMayFail: it may (a comparison with NULL need not ask its
    // subquery).
    auto check =
        [&](int aStep, const std::u16string& aText, bool aFails, TRows aExpected, bool aMayFail = false)
    {
        const TRows got = Bag(aText);
        if (aMayFail && !aFails && Failed(got) &&
            got[0].find(u"Scalar sub-query expected") != std::u16string::npos)
            return;
        if (aFails)
        {
            if (Failed(got) && got[0].find(u"Scalar sub-query expected") != std::u16string::npos) return;
            aExpected = {u"error: Scalar sub-query expected ..."};
        }
        else
        {
            std::sort(aExpected.begin(), aExpected.end());
            if (got == aExpected) return;
        }
        ++failures;
        ADD_FAILURE() << "step " << aStep << ": " << Utf16ToUtf8(aText) << "\n got:      " << Show(got)
                      << "\n expected: " << Show(aExpected);
    };
    for (int n = 0; n < 40 * test::ScaledRounds() && failures < 6; ++n)
    {
        const bool mayFail = generator.Next(4) == 0;
        const TSub sub = generator.Sub(1, {u"o"}, !mayFail);
        switch (generator.Next(3))
        {
        case 0:
        {
            // In the select list, maybe in an expression.
            const bool plus = generator.Next(2);
            TRows expected;
            bool fails = false;
            for (const TRow& row : outer)
            {
                const std::vector<V> values = sub.Eval({{u"o", &row}});
                fails = fails || values.size() > 1;
                V value = values.empty() ? V() : values[0];
                if (plus && value) value = *value + row.Id;
                expected.push_back(Number(row.Id) + u"," + Shown(value));
            }
            check(n,
                  u"SELECT o.id, " + std::u16string(plus ? u"o.id + " : u"") + u"(" + sub.Text +
                      u") FROM sa o",
                  fails, expected);
            break;
        }
        case 1:
        {
            const TOp op = generator.Op();
            const char16_t column = generator.Column();
            TRows expected;
            bool fails = false, mayFail = false;
            for (const TRow& row : outer)
            {
                const std::vector<V> values = sub.Eval({{u"o", &row}});
                (row.Column(column) ? fails : mayFail) |= values.size() > 1;
                if (Compare(row.Column(column), op, values.empty() ? V() : values[0]) == T3::True)
                    expected.push_back(Number(row.Id));
            }
            check(n,
                  u"SELECT o.id FROM sa o WHERE " + generator.Column(u"o", column).Text + u" " +
                      cOps[int(op)] + u" (" + sub.Text + u")",
                  fails, expected, mayFail);
            break;
        }
        default:
        {
            // HAVING over groups of sa on x: the subquery may read the group's key.
            TGenerator grouped(random, fTables, u"", u"g");
            const TSub having = grouped.Sub(1, {u"g"}, true);
            const TOp op = generator.Op();
            const bool counted = generator.Next(2);
            std::map<V, std::pair<int32_t, V>> groups;
            for (const TRow& row : outer)
            {
                auto& [count, max] = groups[row.X];
                ++count;
                if (row.Y) max = max ? std::max(*max, *row.Y) : *row.Y;
            }
            TRows expected;
            for (const auto& [key, group] : groups)
            {
                const TRow keyRow{0, key, V()};
                const std::vector<V> values = having.Eval({{u"g", &keyRow}});
                const V left = counted ? V(group.first) : group.second;
                if (Compare(left, op, values.empty() ? V() : values[0]) == T3::True)
                    expected.push_back(Shown(key) + u"," + Number(group.first));
            }
            check(n,
                  u"SELECT g.x, COUNT(*) FROM sa g GROUP BY g.x HAVING " +
                      std::u16string(counted ? u"COUNT(*)" : u"MAX(g.y)") + u" " + cOps[int(op)] + u" (" +
                      having.Text + u")",
                  false, expected);
            break;
        }
        }
    }
}

// DELETE, UPDATE and INSERT ... SELECT whose conditions and values read the table they change by
// subqueries: every subquery sees the table as it was before the statement.
TEST_F(SubqueryModelTest, ChangesSeeTheTableAsItWasBefore)
{
    const uint32_t seed = test::TestSeed(9103);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    // Subqueries read sa most of the time.
    TGenerator generator(random, fTables, u"sa");
    const TTable& before = fTables.at(u"sa");
    int failures = 0;
    for (int n = 0; n < 30 * test::ScaledRounds() && failures < 6; ++n)
    {
        const TCond condition = generator.Condition({u"sa"});
        TTable after;
        std::u16string text;
        int32_t affected = 0;
        switch (generator.Next(3))
        {
        case 0:
            text = u"DELETE FROM sa WHERE " + condition.Text;
            for (const TRow& row : before)
                if (condition.Eval({{u"sa", &row}}) == T3::True)
                    ++affected;
                else
                    after.push_back(row);
            break;
        case 1:
        {
            const TSub value = generator.Sub(1, {u"sa"}, true);
            const bool swap = generator.Next(2), where = generator.Next(3);
            text = u"UPDATE sa SET " + std::u16string(swap ? u"x = y, " : u"") + u"y = (" + value.Text +
                   u")" + (where ? u" WHERE " + condition.Text : u"");
            for (const TRow& row : before)
            {
                TRow changed = row;
                if (!where || condition.Eval({{u"sa", &row}}) == T3::True)
                {
                    ++affected;
                    const std::vector<V> values = value.Eval({{u"sa", &row}});
                    if (swap) changed.X = row.Y;
                    changed.Y = values.empty() ? V() : values[0];
                }
                after.push_back(changed);
            }
            break;
        }
        default:
        {
            // Copies of the rows under the condition, x and y exchanged.
            text =
                u"INSERT INTO sa (id, x, y) SELECT sa.id + 100, sa.y, sa.x FROM sa WHERE " + condition.Text;
            after = before;
            for (const TRow& row : before)
                if (condition.Eval({{u"sa", &row}}) == T3::True)
                {
                    ++affected;
                    after.push_back({row.Id + 100, row.Y, row.X});
                }
            break;
        }
        }
        const TRun run = Exec(text);
        const TRows held = Held(u"sa"), expected = Expected(after);
        if (run.Code != 0 || run.RowsAffected != affected || held != expected)
        {
            ++failures;
            ADD_FAILURE() << "step " << n << ": " << Utf16ToUtf8(text) << "\n code " << run.Code << " "
                          << Utf16ToUtf8(run.Message) << ", rows affected " << run.RowsAffected << " of "
                          << affected << "\n held:     " << Show(held) << "\n expected: " << Show(expected);
        }
        Restore();
    }
}

// The smallest statements behind faults the random runs found, and the forms the model stands on,
// each with the rows it must return.
TEST_F(SubqueryModelTest, ReducedCases)
{
    ASSERT_NO_FATAL_FAILURE(
        ExecAll({u"CREATE TABLE m (id INTEGER, x INTEGER, y INTEGER)",
                 u"CREATE TABLE n (id INTEGER, x INTEGER, y INTEGER)",
                 u"INSERT INTO m (id, x, y) VALUES (1, 1, 10), (2, 2, NULL), (3, NULL, 30), (4, 2, 40)",
                 u"INSERT INTO n (id, x, y) VALUES (1, 1, 5), (2, NULL, 6), (3, 2, 7)",
                 u"CREATE INDEX m_x ON m (x)"}));
    struct Case
    {
        const char16_t* Text;
        TRows Rows;
    };
    const Case cases[] = {
        // A NULL among the subquery's values leaves NOT IN never true.
        {u"SELECT m.id FROM m WHERE m.x IN (SELECT n.x FROM n)", {u"1", u"2", u"4"}},
        {u"SELECT m.id FROM m WHERE m.x NOT IN (SELECT n.x FROM n)", {}},
        {u"SELECT m.id FROM m WHERE NOT (m.x IN (SELECT n.x FROM n))", {}},
        {u"SELECT m.id FROM m WHERE (m.x NOT IN (SELECT n.x FROM n)) IS UNKNOWN", {u"3"}},
        {u"SELECT m.id FROM m WHERE m.x NOT IN (SELECT n.x FROM n WHERE n.x IS NOT NULL)", {}},
        // A subquery in HAVING reads the group's key, not a row of the source.
        {u"SELECT m.x, COUNT(*) FROM m GROUP BY m.x HAVING EXISTS (SELECT * FROM n WHERE n.x = m.x)",
         {u"1,1", u"2,2"}},
        {u"SELECT g.x, COUNT(*) FROM m g GROUP BY g.x HAVING COUNT(*) < (SELECT COUNT(*) FROM n i WHERE i.x "
         u"= "
         u"g.x OR i.x IS NULL)",
         {u"1,1"}},
        {u"SELECT g.x, MAX(g.y) FROM m g GROUP BY g.x HAVING MAX(g.y) > (SELECT MAX(i.y) FROM n i WHERE "
         u"EXISTS "
         u"(SELECT * FROM n k WHERE k.x = g.x AND k.id = i.id))",
         {u"1,10", u"2,40"}},
        // The enclosing row read by a predicate that binds its columns only when first evaluated (a
        // quantified comparison, NOT IN): the group's key under HAVING, and a dependent IN subquery
        // over a derived table is not taken as a list of keys computed once.
        {u"SELECT g.x, COUNT(*) FROM m g GROUP BY g.x HAVING COUNT(*) < (SELECT MAX(i.y) FROM (SELECT id, x, "
         u"y "
         u"FROM n) i WHERE g.x <> ANY (SELECT k.x FROM n k WHERE k.id = 1))",
         {u"2,2"}},
        {u"SELECT m.id FROM m WHERE m.x IN (SELECT COUNT(*) - 1 FROM (SELECT id FROM n) i WHERE m.y NOT IN "
         u"(SELECT k.y FROM n k WHERE k.id = 1))",
         {u"4"}},
        // Correlated only through the subquery nested in it: computed again for each outer row.
        {u"SELECT m.id, (SELECT COUNT(*) FROM n WHERE EXISTS (SELECT * FROM n k WHERE k.id = n.id AND k.x >= "
         u"m.x)) FROM m",
         {u"1,2", u"2,1", u"3,0", u"4,1"}},
        // No row gives NULL.
        {u"SELECT m.id, (SELECT n.y FROM n WHERE n.id = m.id + 10) FROM m",
         {u"1,null", u"2,null", u"3,null", u"4,null"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bag(c.Text), c.Rows) << Utf16ToUtf8(c.Text);
    EXPECT_TRUE(
        test::Contains(Failure(u"SELECT m.id, (SELECT n.y FROM n WHERE n.x = m.x OR n.x IS NULL) FROM m"),
                       u"Scalar sub-query expected"));

    // Changes whose subqueries read the changed table see it as it was before the statement.
    struct Change
    {
        const char16_t* Text;
        int32_t Affected;
        TRows Rows;
    };
    const Change changes[] = {
        {u"UPDATE m SET y = (SELECT SUM(i.y) FROM m i WHERE i.id <> m.id)",
         4,
         {u"1,1,70", u"2,2,80", u"3,null,50", u"4,2,40"}},
        {u"UPDATE m SET x = y, y = (SELECT MAX(i.y) FROM m i WHERE i.x = m.x OR i.y < m.y) WHERE m.id > 1",
         3,
         {u"1,1,10", u"2,null,40", u"3,30,10", u"4,40,40"}},
        {u"DELETE FROM m WHERE EXISTS (SELECT * FROM m i WHERE i.x = m.x AND i.id < m.id)",
         1,
         {u"1,1,10", u"2,2,null", u"3,null,30"}},
        {u"INSERT INTO m (id, x, y) SELECT m.id + 10, m.y, m.x FROM m WHERE NOT EXISTS (SELECT * FROM m i "
         u"WHERE i.id = m.id + 10) AND m.x > 1",
         2,
         {u"1,1,10", u"12,null,2", u"14,40,2", u"2,2,null", u"3,null,30", u"4,2,40"}},
    };
    for (const Change& change : changes)
    {
        const TRun run = Exec(change.Text);
        EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(change.Text) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, change.Affected) << Utf16ToUtf8(change.Text);
        EXPECT_EQ(Bag(u"SELECT id, x, y FROM m"), change.Rows) << Utf16ToUtf8(change.Text);
        ASSERT_NO_FATAL_FAILURE(ExecAll(
            {u"DELETE FROM m",
             u"INSERT INTO m (id, x, y) VALUES (1, 1, 10), (2, 2, NULL), (3, NULL, 30), (4, 2, 40)"}));
    }
}

} // namespace
} // namespace qm::sqltest
