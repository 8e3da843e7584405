/*
 * BuildTables creates and fills the tables and then the indexes, TPredicates writes SQL conditions
 * as text, and cFroms says what to select from. A test can put one query in different ways and
 * compare the row bags by means of Part, Sum and Distinct, without knowing the right answer. The
 * random choices are drawn from a std::mt19937 the caller passes in, so with one build the same
 * seed gives the same tables and conditions.
 */
#pragma once
// Three small random tables p, q and r of one layout (id, i, s, f, ci, cs, d), full of NULLs and
// duplicates and indexed every way, partly and not at all, with random conditions over their columns:
// the ground of the metamorphic query tests.

#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{

// Three tables of one layout: p indexed every way, q partly, r not at all.
inline const char16_t* const cTables[] = {u"p", u"q", u"r"};
// Created after the rows are in, so each one is built over existing data. The unique p_id works
// because BuildTables numbers the ids 1, 2, 3 and so on without NULLs.
inline const char16_t* const cIndexes[] = {u"CREATE UNIQUE INDEX p_id ON p (id)",
                                           u"CREATE INDEX p_i ON p (i DESC)",
                                           u"CREATE INDEX p_ci ON p (ci IGNORE CASE)",
                                           u"CREATE INDEX p_sd ON p (s, d DESC)",
                                           u"CREATE INDEX p_f ON p (f)",
                                           u"CREATE INDEX p_cs ON p (cs)",
                                           u"CREATE INDEX q_i ON q (i)",
                                           u"CREATE INDEX q_cs ON q (cs DESC)",
                                           u"CREATE INDEX q_ci ON q (ci IGNORE CASE, i)"};
inline const char16_t* const cTexts[] = {u"'ab'", u"'AB'", u"'Ab'", u"'abc'",
                                         u"'b'",  u"'B'",  u"'z'",  u"'a b'"};

class RandomTablesFixture : public RowBagFixture
{
  protected:
    // Random tables of 10 to 60 rows.
    void BuildTables(std::mt19937& aRandom)
    {
        for (const char16_t* table : cTables)
        {
            ASSERT_EQ(Exec(u"CREATE TABLE " + std::u16string(table) +
                           u" (id INTEGER, i INTEGER, s SMALLINT, f DOUBLE PRECISION, ci VARCHAR(8), "
                           u"cs VARCHAR(8), d DATE)")
                          .Code,
                      0u)
                << Utf16ToUtf8(test::LastMessage());
            const int32_t rows = 10 + int32_t(aRandom() % 51);
            std::u16string insert =
                u"INSERT INTO " + std::u16string(table) + u" (id, i, s, f, ci, cs, d) VALUES ";
            for (int32_t r = 0; r < rows; ++r)
            {
                // One value in four becomes NULL. The argument is drawn before the call, so the
                // generator moves on by the same amount whether or not NULL wins.
                auto maybe = [&](const std::u16string& aValue)
                { return aRandom() % 4 == 0 ? std::u16string(u"NULL") : aValue; };
                // The id is r + 1 and does not go through maybe. i runs from -3 to 5, s from 0 to
                // 4 and d over the first six days of January 2020, so even a small table holds
                // many duplicates.
                insert += (r ? u", (" : u"(") + IntToStr(r + 1) + u", " +
                          maybe(IntToStr(int32_t(aRandom() % 9) - 3)) + u", " +
                          maybe(IntToStr(int32_t(aRandom() % 5))) + u", " +
                          maybe(std::u16string(PickDouble(aRandom))) + u", " +
                          maybe(cTexts[aRandom() % std::size(cTexts)]) + u", " +
                          maybe(cTexts[aRandom() % std::size(cTexts)]) + u", " +
                          maybe(u"DATE '2020-01-0" + IntToStr(1 + int32_t(aRandom() % 6)) + u"'") + u")";
            }
            ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        }
        for (const char16_t* index : cIndexes)
            ASSERT_EQ(Exec(index).Code, 0u) << Utf16ToUtf8(index) << ": " << Utf16ToUtf8(test::LastMessage());
    }
    static const char16_t* PickDouble(std::mt19937& aRandom)
    {
        static const char16_t* const doubles[] = {u"-1", u"0", u"0.5", u"1.5", u"0.3", u"2.25", u"-0.5"};
        return doubles[aRandom() % std::size(doubles)];
    }

    // Keeps duplicates, like UNION ALL, and sorts so that the result can be compared with another
    // sorted bag whatever order the rows came in.
    static TRows Sum(TRows aA, const TRows& aB)
    {
        aA.insert(aA.end(), aB.begin(), aB.end());
        std::sort(aA.begin(), aA.end());
        return aA;
    }
    static TRows Distinct(TRows aRows)
    {
        std::sort(aRows.begin(), aRows.end());
        aRows.erase(std::unique(aRows.begin(), aRows.end()), aRows.end());
        return aRows;
    }

    // The three parts of a WHERE q by p: p true, false, unknown.
    static std::u16string Part(const std::u16string& aQ, const std::u16string& aP, int aPart)
    {
        // Under three-valued logic a row meets exactly one of these: with i NULL, i > 2 is unknown
        // and the row goes to part 2. So the rows of the three parts, put together with Sum, must
        // be those of aQ alone.
        static const char16_t* const parts[] = {u"(%p)", u"NOT (%p)", u"(%p) IS UNKNOWN"};
        std::u16string part = parts[aPart];
        // The marker is looked up before aP goes in, so a %p inside aP stays as it is. The
        // brackets around aQ below keep an OR in it together: s = 1 OR s = 2 with part 1 of i > 0
        // gives (s = 1 OR s = 2) AND NOT (i > 0).
        part.replace(part.find(u"%p"), 2, aP);
        return aQ.empty() ? part : u"(" + aQ + u") AND " + part;
    }
    static std::u16string Where(const std::u16string& aQ) { return aQ.empty() ? u"" : u" WHERE " + aQ; }
};

// A random condition over the columns of the listed tables.
class TPredicates
{
  public:
    // Keeps a reference to the generator, which has to outlive this object. aTables must not be
    // empty, as Pick divides by its size, and its names must be in the FROM list of the statement.
    TPredicates(std::mt19937& aRandom, std::vector<std::u16string> aTables)
        : fRandom(aRandom), fTables(std::move(aTables))
    {
    }

    std::u16string Condition(int aDepth = 0)
    {
        // From depth 2 on the modulus is 1, so the result is a plain factor. This ends the
        // recursion: a condition has at most four factors, from two ANDs or ORs inside another.
        const uint32_t kind = fRandom() % (aDepth >= 2 ? 1 : 5);
        if (kind == 1) return u"(" + Condition(aDepth + 1) + u" AND " + Condition(aDepth + 1) + u")";
        if (kind == 2) return u"(" + Condition(aDepth + 1) + u" OR " + Condition(aDepth + 1) + u")";
        if (kind == 3) return u"NOT (" + Condition(aDepth + 1) + u")";
        return Factor();
    }
    std::u16string Column(const std::u16string& aName) { return Pick(fTables) + u"." + aName; }
    std::u16string Value(const std::u16string& aName)
    {
        // A bare NULL is refused beside a comparison operator; a typed one is not.
        if (fRandom() % 12 == 0) return u"CAST(NULL AS " + Type(aName) + u")";
        // The values reach past the stored ones at both ends, here -1 to 5 against 0 to 4, so that
        // limits before the first and after the last key come up too.
        if (aName == u"s") return IntToStr(int32_t(fRandom() % 7) - 1);
        if (aName == u"f") return PickOf({u"-1", u"0", u"0.3", u"0.5", u"1.5", u"2", u"2.25", u"-0.5"});
        if (aName == u"ci" || aName == u"cs") return cTexts[fRandom() % std::size(cTexts)];
        if (aName == u"d") return u"DATE '2020-01-0" + IntToStr(1 + int32_t(fRandom() % 7)) + u"'";
        return PickOf({u"-4", u"-3", u"-1", u"0", u"1", u"2", u"2.5", u"5", u"9", u"30"});
    }
    static std::u16string Type(const std::u16string& aName)
    {
        if (aName == u"s") return u"SMALLINT";
        if (aName == u"f") return u"DOUBLE PRECISION";
        if (aName == u"ci" || aName == u"cs") return u"VARCHAR(8)";
        if (aName == u"d") return u"DATE";
        return u"INTEGER";
    }
    std::u16string Name() { return PickOf({u"i", u"i", u"s", u"f", u"ci", u"cs", u"d", u"id"}); }

    // A condition on the groups of GROUP BY aKey.
    std::u16string Having(const std::u16string& aKey, int aDepth = 0)
    {
        // Inside an AND, OR or NOT the depth is 1 and just the first six cases are left, so the
        // nesting stops after one level.
        switch (fRandom() % (aDepth ? 6 : 9))
        {
        case 0:
            return u"COUNT(*) " + Op() + u" " + IntToStr(int32_t(fRandom() % 4));
        case 1:
            return u"SUM(" + Column(u"i") + u") " + Op() + u" " + Value(u"i");
        case 2:
            return u"MIN(" + Column(u"f") + u") " + Op() + u" " + Value(u"f");
        case 3:
            return u"MAX(" + Column(u"s") + u") IS " + (fRandom() % 2 ? u"NOT " : u"") + u"NULL";
        case 4:
            return u"COUNT(" + Column(u"cs") + u") BETWEEN 1 AND " + IntToStr(int32_t(fRandom() % 4));
        case 5:
            return aKey + u" IS NULL";
        case 6:
            return u"(" + Having(aKey, 1) + u" AND " + Having(aKey, 1) + u")";
        case 7:
            return u"(" + Having(aKey, 1) + u" OR " + Having(aKey, 1) + u")";
        default:
            return u"NOT (" + Having(aKey, 1) + u")";
        }
    }

  private:
    // The modulus decides what can come up: 8 gives cases 0 to 4 and, for 5 to 7, the plain
    // comparison under default; 11 adds the subqueries in 8 to 10, for a single table on about
    // every second call.
    std::u16string Factor()
    {
        const std::u16string name = Name();
        const std::u16string column = Column(name);
        // Subqueries run per row and cost most: over joins, whose rows are many, they are left out.
        switch (fRandom() % (fTables.size() == 1 && fRandom() % 2 ? 11 : 8))
        {
        case 0:
            return column + (fRandom() % 3 == 0 ? u" NOT" : u"") + u" BETWEEN " + Value(name) + u" AND " +
                   Value(name);
        case 1:
            // With NULL in the list, IN can be true or unknown but not false, and NOT IN can be
            // false or unknown but not true.
            return column + (fRandom() % 3 == 0 ? u" NOT" : u"") + u" IN (" + Value(name) + u", " +
                   Value(name) + (fRandom() % 2 ? u", NULL" : u"") + u")";
        case 2:
            return column + u" IS " + (fRandom() % 2 ? u"NOT " : u"") + u"NULL";
        case 3:
        {
            const std::u16string text = Column(fRandom() % 2 ? u"ci" : u"cs");
            return text + (fRandom() % 3 == 0 ? u" NOT" : u"") + u" LIKE '" +
                   PickOf({u"a%", u"A%", u"%b", u"_b%", u"ab", u"%", u"a_c", u"b%"}) + u"'" +
                   (fRandom() % 3 == 0 ? u" IGNORE CASE" : u"");
        }
        // An id is compared with i. With one table the other names meet themselves, as in p.i =
        // p.i, which is true for a value and unknown for NULL.
        case 4:
            // Compared with another column of the same kind, maybe of another table.
            return column + u" " + Op() + u" " + Column(name == u"id" ? u"i" : name);
        case 8:
        {
            const std::u16string other = PickOf({u"p", u"q", u"r"});
            // The alias x keeps the inner table apart from the outer one, which may be the same
            // table.
            return column + (fRandom() % 3 == 0 ? u" NOT" : u"") + u" IN (SELECT x." + name + u" FROM " +
                   other + u" x WHERE x.id " + Op() + u" " + IntToStr(int32_t(fRandom() % 30)) + u")";
        }
        case 9:
        {
            const std::u16string other = PickOf({u"p", u"q", u"r"});
            return std::u16string(fRandom() % 3 == 0 ? u"NOT " : u"") + u"EXISTS (SELECT * FROM " + other +
                   u" x WHERE x." + name + u" = " + column + u")";
        }
        case 10:
        {
            const std::u16string other = PickOf({u"p", u"q", u"r"});
            // MIN or MAX makes the subquery yield exactly one row. As ids start at 1, a bound of 0
            // or 1 selects nothing, the aggregate is NULL and the comparison unknown.
            return column + u" " + Op() + u" (SELECT " + PickOf({u"MIN", u"MAX"}) + u"(x." + name +
                   u") FROM " + other + u" x WHERE x.id < " + IntToStr(int32_t(fRandom() % 20)) + u")";
        }
        default:
            return column + u" " + Op() + u" " + Value(name);
        }
    }
    std::u16string Op() { return PickOf({u"=", u"<", u"<=", u">", u">=", u"<>"}); }
    std::u16string PickOf(std::initializer_list<const char16_t*> aList)
    {
        return *(aList.begin() + fRandom() % aList.size());
    }
    std::u16string Pick(const std::vector<std::u16string>& aList) { return aList[fRandom() % aList.size()]; }

    std::mt19937& fRandom;
    std::vector<std::u16string> fTables;
};

// The joined FROM lists the random statements read, each with a column that tells its rows apart.
struct TFrom
{
    const char16_t* Text;
    // Must name just the tables in Text: a TPredicates given any other would write columns the
    // statement cannot resolve.
    std::vector<std::u16string> Tables;
    // One id does not tell joined rows apart, since a row of p may meet several of q, so the list
    // has the id of each table. After an outer join some of them can be NULL.
    const char16_t* Key;
};

inline const TFrom cFroms[] = {
    {u"p", {u"p"}, u"p.id"},
    {u"q", {u"q"}, u"q.id"},
    {u"r", {u"r"}, u"r.id"},
    {u"p, q", {u"p", u"q"}, u"p.id, q.id"},
    {u"p INNER JOIN q ON p.i = q.i", {u"p", u"q"}, u"p.id, q.id"},
    {u"r INNER JOIN p ON p.ci = r.ci", {u"p", u"r"}, u"p.id, r.id"},
    {u"p LEFT JOIN q ON p.i = q.i", {u"p", u"q"}, u"p.id, q.id"},
    {u"r LEFT OUTER JOIN p ON r.cs = p.cs AND p.s > 1", {u"p", u"r"}, u"p.id, r.id"},
    {u"p RIGHT JOIN q ON p.cs = q.cs", {u"p", u"q"}, u"p.id, q.id"},
    {u"q FULL JOIN r ON q.s = r.s", {u"q", u"r"}, u"q.id, r.id"},
    {u"p FULL OUTER JOIN r ON p.i = r.i AND r.f > 0", {u"p", u"r"}, u"p.id, r.id"},
    {u"p LEFT JOIN q ON p.i = q.i LEFT JOIN r ON r.s = q.s", {u"p", u"q", u"r"}, u"p.id, q.id, r.id"},
    {u"p INNER JOIN q ON p.s = q.s INNER JOIN r ON r.i = q.i", {u"p", u"q", u"r"}, u"p.id, q.id, r.id"},
    {u"q RIGHT JOIN p ON p.d = q.d FULL JOIN r ON r.id = p.id", {u"p", u"q", u"r"}, u"p.id, q.id, r.id"},
};

} // namespace qm::sqltest
