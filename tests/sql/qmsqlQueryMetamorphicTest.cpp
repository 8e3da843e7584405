// SELECT execution against relations that hold whatever plan the engine picks, over small random
// tables full of NULLs and duplicates, indexed (unique, descending, case-insensitive, composite) and
// not: the rows of WHERE q are those of q AND p, q AND NOT p and q AND p IS UNKNOWN together (plain,
// DISTINCT, aggregated, grouped, under HAVING, over inner and outer joins); COUNT(*) under a WHERE equals
// a SUM over CASE that no index can serve; set operations against the multiset algebra of their
// operands; TOP returns the head of the full ordered result.

#include "SqlRandomTablesTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

class QueryMetamorphicTest : public RandomTablesFixture
{
};

// Numeric text as a number; NULL as nothing.
std::optional<double> NumberOf(const std::u16string& aText)
{
    if (aText == u"null") return std::nullopt;
    return std::stod(Utf16ToUtf8(aText));
}

// COUNT(*), COUNT(x), SUM(i), MIN(s), MAX(f) of parts, combined.
struct TAggregates
{
    double Count = 0, CountText = 0;
    std::optional<double> Sum, Min, Max;

    static TAggregates Of(const std::vector<std::u16string>& aValues, size_t aFrom)
    {
        TAggregates a;
        a.Count = *NumberOf(aValues[aFrom]);
        a.CountText = *NumberOf(aValues[aFrom + 1]);
        a.Sum = NumberOf(aValues[aFrom + 2]);
        a.Min = NumberOf(aValues[aFrom + 3]);
        a.Max = NumberOf(aValues[aFrom + 4]);
        return a;
    }
    void Add(const TAggregates& aPart)
    {
        auto merge = [](std::optional<double>& aTo, const std::optional<double>& aFrom, auto aPick)
        {
            if (aFrom) aTo = aTo ? aPick(*aTo, *aFrom) : *aFrom;
        };
        Count += aPart.Count;
        CountText += aPart.CountText;
        merge(Sum, aPart.Sum, [](double aA, double aB) { return aA + aB; });
        merge(Min, aPart.Min, [](double aA, double aB) { return std::min(aA, aB); });
        merge(Max, aPart.Max, [](double aA, double aB) { return std::max(aA, aB); });
    }
    bool operator==(const TAggregates& aOther) const
    {
        auto near = [](const std::optional<double>& aA, const std::optional<double>& aB)
        { return aA.has_value() == aB.has_value() && (!aA || std::abs(*aA - *aB) < 1e-9); };
        return Count == aOther.Count && CountText == aOther.CountText && near(Sum, aOther.Sum) &&
               near(Min, aOther.Min) && near(Max, aOther.Max);
    }
};

// The rows under q are those under q AND p, q AND NOT p and q AND p IS UNKNOWN together: as a multiset,
// as a set under DISTINCT, as aggregates combined from the parts, and per group. COUNT(*) under p also
// equals the SUM of a CASE over p, which no index or range can serve.
TEST_F(QueryMetamorphicTest, ThePartsOfAConditionMakeUpTheWhole)
{
    const uint32_t seed = test::TestSeed(7411);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    int failures = 0;
    auto expectEqual =
        [&](const TRows& aWhole, const TRows& aParts, const std::u16string& aText, const char* aWhat)
    {
        if (aWhole == aParts || failures >= 8) return;
        ++failures;
        ADD_FAILURE() << aWhat << ": " << Utf16ToUtf8(aText) << "\n whole: " << Show(aWhole)
                      << "\n parts: " << Show(aParts);
    };
    for (int n = 0; n < 30 * test::ScaledRounds() && failures < 8; ++n)
    {
        const TFrom& from = cFroms[random() % std::size(cFroms)];
        TPredicates predicates(random, from.Tables);
        const std::u16string p = predicates.Condition();
        const std::u16string q = random() % 3 ? u"" : predicates.Condition(1);
        const std::u16string select = u"SELECT " + std::u16string(from.Key) + u" FROM " + from.Text;
        const TRows whole = Bag(select + Where(q));
        if (Failed(whole))
        {
            ADD_FAILURE() << Utf16ToUtf8(select + Where(q)) << ": " << Utf16ToUtf8(whole[0]);
            continue;
        }
        TRows parts[3];
        for (int k = 0; k < 3; ++k)
            parts[k] = Bag(select + Where(Part(q, p, k)));
        expectEqual(whole, Sum(Sum(parts[0], parts[1]), parts[2]), select + u" WHERE " + Part(q, p, 0),
                    "rows");

        // DISTINCT over columns with duplicates.
        const std::u16string column = predicates.Column(predicates.Name());
        const std::u16string distinct =
            u"SELECT DISTINCT " + column + u", " + predicates.Column(u"s") + u" FROM " + from.Text;
        TRows distinctParts;
        for (int k = 0; k < 3; ++k)
            distinctParts = Sum(distinctParts, Bag(distinct + Where(Part(q, p, k))));
        expectEqual(Bag(distinct + Where(q)), Distinct(distinctParts), distinct + u" WHERE " + Part(q, p, 0),
                    "distinct");

        // Aggregates, combined from the parts.
        const std::u16string aggregates = u"SELECT COUNT(*), COUNT(" + predicates.Column(u"ci") + u"), SUM(" +
                                          predicates.Column(u"i") + u"), MIN(" + predicates.Column(u"s") +
                                          u"), MAX(" + predicates.Column(u"f") + u") FROM " + from.Text;
        const TRows wholeAggregates = Ordered(aggregates + Where(q));
        TAggregates combined;
        bool refused = Failed(wholeAggregates) || wholeAggregates.size() != 1;
        for (int k = 0; k < 3 && !refused; ++k)
        {
            const TRows part = Ordered(aggregates + Where(Part(q, p, k)));
            refused = Failed(part) || part.size() != 1;
            if (!refused) combined.Add(TAggregates::Of(Values(part[0]), 0));
        }
        if (refused || !(TAggregates::Of(Values(wholeAggregates[0]), 0) == combined))
        {
            ++failures;
            ADD_FAILURE() << "aggregates: " << Utf16ToUtf8(aggregates + u" WHERE " + Part(q, p, 0))
                          << "\n whole " << Show(wholeAggregates);
        }

        // Grouped, each group combined from the parts.
        const std::u16string key = predicates.Column(random() % 2 ? u"ci" : predicates.Name());
        const std::u16string grouped = u"SELECT " + key + u", COUNT(*), COUNT(" + predicates.Column(u"ci") +
                                       u"), SUM(" + predicates.Column(u"i") + u"), MIN(" +
                                       predicates.Column(u"s") + u"), MAX(" + predicates.Column(u"f") +
                                       u") FROM " + from.Text;
        auto groups = [&](const std::u16string& aWhere, std::map<std::u16string, TAggregates>& aGroups)
        {
            const TRows rows = Ordered(grouped + Where(aWhere) + u" GROUP BY " + key);
            if (Failed(rows)) return false;
            for (const std::u16string& row : rows)
            {
                const std::vector<std::u16string> values = Values(row);
                // A group comes out once.
                if (aGroups.count(values[0])) return false;
                aGroups[values[0]].Add(TAggregates::Of(values, 1));
            }
            return true;
        };
        std::map<std::u16string, TAggregates> wholeGroups, partGroups;
        bool groupsOk = groups(q, wholeGroups);
        for (int k = 0; k < 3 && groupsOk; ++k)
        {
            std::map<std::u16string, TAggregates> part;
            groupsOk = groups(Part(q, p, k), part);
            for (const auto& [value, aggregate] : part)
                partGroups[value].Add(aggregate);
        }
        if ((!groupsOk || wholeGroups.size() != partGroups.size() ||
             !std::equal(wholeGroups.begin(), wholeGroups.end(), partGroups.begin())) &&
            failures < 8)
        {
            ++failures;
            ADD_FAILURE() << "groups: "
                          << Utf16ToUtf8(grouped + u" WHERE " + Part(q, p, 0) + u" GROUP BY " + key)
                          << "\n whole " << Show(Ordered(grouped + Where(q) + u" GROUP BY " + key));
        }

        // HAVING split the same way over conditions on the groups.
        const std::u16string having =
            u"SELECT " + key + u", COUNT(*) FROM " + from.Text + Where(q) + u" GROUP BY " + key;
        const std::u16string h = predicates.Having(key);
        TRows havingParts;
        for (int k = 0; k < 3; ++k)
            havingParts = Sum(havingParts, Bag(having + u" HAVING " + Part(u"", h, k)));
        expectEqual(Bag(having), havingParts, having + u" HAVING " + h, "having");

        // COUNT(*) against a SUM of CASE over the same condition.
        const TRows counted = Ordered(u"SELECT COUNT(*) FROM " + std::u16string(from.Text) + Where(p));
        TRows summed = Ordered(u"SELECT SUM(CASE WHEN " + p + u" THEN 1 ELSE 0 END) FROM " + from.Text);
        if (summed == TRows{u"null"}) summed = {u"0"};
        expectEqual(counted, summed, u"COUNT(*) FROM " + std::u16string(from.Text) + Where(p), "count");
    }
}

// UNION, INTERSECT and EXCEPT, with and without ALL, against the multiset algebra of their operands'
// rows; without ALL each answers distinct rows.
TEST_F(QueryMetamorphicTest, SetOperationsFollowTheAlgebraOfTheirOperands)
{
    const uint32_t seed = test::TestSeed(7412);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    int failures = 0;
    for (int n = 0; n < 15 * test::ScaledRounds() && failures < 8; ++n)
    {
        const std::u16string left = cTables[random() % 3], right = cTables[random() % 3];
        TPredicates onLeft(random, {left}), onRight(random, {right});
        static const char16_t* const columns[] = {u"i, cs", u"s, ci", u"d, s", u"f", u"ci", u"i, s, cs"};
        const std::u16string list = columns[random() % std::size(columns)];
        const std::u16string a = u"SELECT " + list + u" FROM " + left + u" WHERE " + onLeft.Condition(1);
        const std::u16string b = u"SELECT " + list + u" FROM " + right + u" WHERE " + onRight.Condition(1);
        const TRows rowsA = Bag(a), rowsB = Bag(b);
        ASSERT_FALSE(Failed(rowsA) || Failed(rowsB)) << Utf16ToUtf8(a) << " / " << Utf16ToUtf8(b);
        std::map<std::u16string, int> countB;
        for (const std::u16string& row : rowsB)
            ++countB[row];
        TRows unionAll = Sum(rowsA, rowsB), intersect, intersectAll, except, exceptAll;
        std::set_intersection(rowsA.begin(), rowsA.end(), rowsB.begin(), rowsB.end(),
                              std::back_inserter(intersectAll));
        const TRows distinctB = Distinct(rowsB);
        std::set_intersection(rowsA.begin(), rowsA.end(), distinctB.begin(), distinctB.end(),
                              std::back_inserter(intersect));
        intersect = Distinct(intersect);
        std::set_difference(rowsA.begin(), rowsA.end(), rowsB.begin(), rowsB.end(),
                            std::back_inserter(exceptAll));
        for (const std::u16string& row : Distinct(rowsA))
            if (!countB.count(row)) except.push_back(row);
        const std::pair<const char16_t*, TRows> cases[] = {{u" UNION ", Distinct(unionAll)},
                                                           {u" UNION ALL ", unionAll},
                                                           {u" INTERSECT ", intersect},
                                                           {u" INTERSECT ALL ", intersectAll},
                                                           {u" EXCEPT ", except},
                                                           {u" EXCEPT ALL ", exceptAll},
                                                           {u" UNION DISTINCT ", Distinct(unionAll)}};
        for (const auto& [op, expected] : cases)
        {
            const std::u16string text = a + op + b;
            const TRows got = Bag(text);
            if (got == expected) continue;
            ++failures;
            ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(expected);
        }
    }
}

// TOP n of an ORDER BY returns the first n rows of the full ordered result: the same ordering values
// row by row, ties free to differ in the other columns, each row one of the full result's.
TEST_F(QueryMetamorphicTest, TopReturnsTheHeadOfTheOrderedRows)
{
    const uint32_t seed = test::TestSeed(7413);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random);
    int failures = 0;
    for (int n = 0; n < 40 * test::ScaledRounds() && failures < 8; ++n)
    {
        const TFrom& from = cFroms[random() % std::size(cFroms)];
        TPredicates predicates(random, from.Tables);
        std::vector<std::u16string> keys;
        std::u16string order;
        for (int k = 0, count = 1 + int(random() % 2); k < count; ++k)
        {
            keys.push_back(predicates.Column(predicates.Name()));
            order += (k ? u", " : u"") + keys.back() + (random() % 2 ? u" DESC" : u"");
        }
        std::u16string list;
        for (const std::u16string& key : keys)
            list += key + u", ";
        list += from.Key;
        const std::u16string where = random() % 2 ? u" WHERE " + predicates.Condition(1) : u"";
        const std::u16string rest = list + u" FROM " + from.Text + where + u" ORDER BY " + order;
        const TRows full = Ordered(u"SELECT " + rest);
        ASSERT_FALSE(Failed(full)) << Utf16ToUtf8(rest) << ": " << Utf16ToUtf8(full[0]);
        const int32_t top = int32_t(random() % 12);
        const std::u16string text = u"SELECT TOP " + IntToStr(top) + u" " + rest;
        const TRows head = Ordered(text);
        bool same = head.size() == std::min(full.size(), size_t(top));
        TRows sortedFull = full, sortedHead = head;
        std::sort(sortedFull.begin(), sortedFull.end());
        std::sort(sortedHead.begin(), sortedHead.end());
        same =
            same && std::includes(sortedFull.begin(), sortedFull.end(), sortedHead.begin(), sortedHead.end());
        for (size_t r = 0; same && r < head.size(); ++r)
        {
            const std::vector<std::u16string> got = Values(head[r]), expected = Values(full[r]);
            same = std::equal(got.begin(), got.begin() + keys.size(), expected.begin());
        }
        if (same) continue;
        ++failures;
        ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:  " << Show(head) << "\n full: " << Show(full);
    }
}

// The smallest statements behind faults the random runs found, each with the rows it must return.
TEST_F(QueryMetamorphicTest, ReducedCases)
{
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE m (id INTEGER, v VARCHAR(8), k INTEGER)", u"CREATE TABLE n (k INTEGER, w INTEGER)",
         u"INSERT INTO m (id, v, k) VALUES (1, 'ab', 1), (2, 'AB', 2), (3, NULL, 2), (4, 'a b', NULL), "
         u"(5, 'z', 3), (6, 'Ab', 1)",
         u"INSERT INTO n (k, w) VALUES (1, 10), (1, 11), (3, 30), (4, 40)"}));
    struct Case
    {
        const char16_t* Text;
        TRows Rows;
    };
    const Case cases[] = {
        // Text ordered by code unit: AB < Ab < a b < ab < z. NOT BETWEEN is the complement of BETWEEN
        // (split into two comparisons), also where another collation would order the bounds the other
        // way round.
        {u"SELECT id FROM m WHERE v BETWEEN 'AB' AND 'a b'", {u"2", u"4", u"6"}},
        {u"SELECT id FROM m WHERE NOT (v BETWEEN 'AB' AND 'a b')", {u"1", u"5"}},
        {u"SELECT id FROM m WHERE v NOT BETWEEN 'AB' AND 'a b'", {u"1", u"5"}},
        {u"SELECT id FROM m WHERE NOT (v NOT BETWEEN 'AB' AND 'a b')", {u"2", u"4", u"6"}},
        {u"SELECT id FROM m WHERE (v BETWEEN 'AB' AND 'a b') IS UNKNOWN", {u"3"}},
        {u"SELECT SUM(CASE WHEN v BETWEEN 'AB' AND 'a b' THEN 1 ELSE 0 END) FROM m", {u"3"}},
        // A NULL bound leaves BETWEEN unknown only where the other bound holds, as the two comparisons
        // it splits into; NOT BETWEEN is its negation.
        {u"SELECT id FROM m WHERE k NOT BETWEEN CAST(NULL AS INTEGER) AND 1", {u"2", u"3", u"5"}},
        {u"SELECT id FROM m WHERE NOT (NOT (k NOT BETWEEN CAST(NULL AS INTEGER) AND 1))", {u"2", u"3", u"5"}},
        {u"SELECT id FROM m WHERE k NOT BETWEEN 2 AND CAST(NULL AS INTEGER)", {u"1", u"6"}},
        {u"SELECT id FROM m WHERE (k BETWEEN 2 AND CAST(NULL AS INTEGER)) IS UNKNOWN",
         {u"2", u"3", u"4", u"5"}},
        {u"SELECT id FROM m WHERE (v NOT BETWEEN CAST(NULL AS VARCHAR(8)) AND 'Ab') IS UNKNOWN",
         {u"2", u"3", u"6"}},
        // A WHERE on a join nested in a side a FULL or RIGHT join completes is not pushed into it.
        {u"SELECT m.id, n.w, x.w FROM m LEFT JOIN n ON n.k = m.k FULL JOIN n x ON x.w = n.w WHERE m.id IS "
         u"NULL",
         {u"null,null,40"}},
        {u"SELECT m.id, x.w FROM (m INNER JOIN n ON n.k = m.k) RIGHT JOIN n x ON x.w = n.w WHERE m.id IS "
         u"NULL "
         u"OR m.id > 5",
         {u"6,10", u"6,11", u"null,40"}},
        // Grouping on a column of a table inside an outer join.
        {u"SELECT m.k, COUNT(*), COUNT(n.w) FROM m LEFT JOIN n ON n.k = m.k GROUP BY m.k",
         {u"1,4,4", u"2,2,0", u"3,1,1", u"null,1,0"}},
        {u"SELECT n.k, COUNT(*) FROM m RIGHT OUTER JOIN n ON n.k = m.k GROUP BY n.k HAVING COUNT(m.id) = 0",
         {u"4,1"}},
        {u"SELECT n.w, m.id FROM m FULL JOIN n ON n.k = m.k WHERE m.k > 2 OR n.w > 30 GROUP BY n.w, m.id",
         {u"30,5", u"40,null"}},
        {u"SELECT x.k, COUNT(*) FROM m LEFT JOIN n x ON x.k = m.k GROUP BY x.k", {u"1,4", u"3,1", u"null,3"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bag(c.Text), c.Rows) << Utf16ToUtf8(c.Text);
    // A table the join does not hold is still refused.
    EXPECT_TRUE(test::Contains(Failure(u"SELECT r.k FROM m LEFT JOIN n ON n.k = m.k GROUP BY r.k"),
                               u"Grouping field \"r.k\" references a table that is not valid"));
}
} // namespace
} // namespace qm::sqltest
