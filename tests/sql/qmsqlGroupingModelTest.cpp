// Values of grouped and aggregate SELECTs over small random tables, against a model kept in C++: GROUP
// BY one to three columns of every kind (integers of three widths, a BCD and a wide decimal, doubles and
// singles, VARCHAR and CHAR, dates) with NULL keys, COUNT(*), COUNT, SUM, AVG, MIN and MAX with and
// without DISTINCT over columns and expressions, expressions over aggregates, HAVING on aggregates and
// on group columns, a WHERE, DISTINCT over the groups' rows, ORDER BY an aggregate and TOP; each
// statement runs on a table without indexes, on a copy with random indexes that may serve the groups
// (and for a plain COUNT, give them without reading a row), and on a join that gives the same rows.
//
// The engine's rules the model follows: NULL keys form one group; NULL arguments are skipped; over no
// values COUNT is 0, AVG of an integer column 0, the other aggregates NULL; an aggregate without GROUP
// BY gives one row even over no rows, and none when HAVING rejects it; SUM of integers is exact; AVG of
// an integer column truncates toward zero, AVG of a decimal is kept at the column's scale; MIN and MAX
// of text compare under the default collation, groups and ORDER BY by code unit; NULLs sort first.

#include "SqlModelValueTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "platform/Nls.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

enum TColumn
{
    cId,
    cA, // INTEGER
    cS, // SMALLINT
    cB, // BIGINT
    cN, // NUMERIC(8, 2): a BCD
    cM, // NUMERIC(12, 5): a wide decimal
    cF, // DOUBLE PRECISION
    cR, // FLOAT: a single
    cV, // VARCHAR(6)
    cC, // CHAR(3)
    cD, // DATE
    cColumnCount
};
const char16_t* const cNames[] = {u"id", u"a", u"s", u"b", u"n", u"m", u"f", u"r", u"v", u"c", u"d"};
const char16_t* const cTableColumns =
    u"(id INTEGER, a INTEGER, s SMALLINT, b BIGINT, n NUMERIC(8, 2), m NUMERIC(12, 5), f DOUBLE PRECISION, "
    u"r FLOAT, v VARCHAR(6), c CHAR(3), d DATE)";

bool IsText(int aColumn)
{
    return aColumn == cV || aColumn == cC;
}
bool IsInteger(int aColumn)
{
    return aColumn == cId || aColumn == cA || aColumn == cS || aColumn == cB;
}

using model::Num;
using model::TModelRow;
using model::TValue;
using model::Txt;

// Values the columns draw from: few, so that groups form and DISTINCT drops some. The decimals are
// exact in the model's units (cents, hundred-thousandths); the doubles and singles are binary fractions.
const int64_t cBigs[] = {-3000000000000, -5, 7, 700000000001, 1000000000000, 8};
const int32_t cCents[] = {-150, -1, 0, 1, 25, 250, 1000, 99999};
const int32_t cMicros[] = {-100001, 0, 1, 2, 50000, 100001, 12345678};
const double cDoubles[] = {-1.75, 0, 0.25, 0.5, 2.5, 1024.125};
const double cSingles[] = {-2.5, 0.5, 1.5, 3};
const char16_t* const cTexts[] = {u"ab", u"AB", u"Ab", u"ab ", u"b", u"B", u"abc", u"z"};
// In date order; the model keeps a date's position.
const char16_t* const cDates[] = {u"1999-07-14", u"2023-12-31", u"2024-01-05", u"2024-02-29"};
// As the engine shows them.
const char16_t* const cShownDates[] = {u"1999/07/14", u"2023/12/31", u"2024/01/05", u"2024/02/29"};

std::u16string TrimRight(std::u16string aText)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
    return aText;
}

// The text as the column keeps it: a CHAR column pads, so its trailing blanks never count.
std::u16string Kept(int aColumn, const std::u16string& aText)
{
    return aColumn == cC ? TrimRight(aText) : aText;
}

// Order of two non-NULL values of a column as groups and ORDER BY see it: text by code unit.
int Compare(int aColumn, const TValue& aA, const TValue& aB)
{
    if (IsText(aColumn))
    {
        const std::u16string a = Kept(aColumn, aA.Text), b = Kept(aColumn, aB.Text);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return aA.Number < aB.Number ? -1 : (aA.Number > aB.Number ? 1 : 0);
}
bool Same(int aColumn, const TValue& aA, const TValue& aB)
{
    if (aA.Null || aB.Null) return aA.Null == aB.Null;
    return Compare(aColumn, aA, aB) == 0;
}

// Exact decimal text of aUnits / 10^aScale.
std::u16string Decimal(int64_t aUnits, int aScale)
{
    std::string digits = std::to_string(aUnits < 0 ? -aUnits : aUnits);
    if (int(digits.size()) <= aScale) digits.insert(0, size_t(aScale + 1) - digits.size(), '0');
    digits.insert(digits.size() - size_t(aScale), ".");
    return Utf8ToUtf16((aUnits < 0 ? "-" : "") + digits);
}

// What an output column of a statement holds, to compare the engine's text with the model.
enum TKind
{
    kNumber,
    kSingle, // a single-precision result: compared at its precision
    kText,   // compared as the column keeps it (aColumn)
    kDate,
};
struct TOutput
{
    TKind Kind = kNumber;
    int Column = cId;
};

bool Matches(const TOutput& aOutput, const std::u16string& aText, const TValue& aValue)
{
    if (aText == u"null" || aValue.Null) return aText == u"null" && aValue.Null;
    switch (aOutput.Kind)
    {
    case kText:
        return Kept(aOutput.Column, aText) == Kept(aOutput.Column, aValue.Text);
    case kDate:
        return aText == cShownDates[size_t(aValue.Number)];
    default:
        break;
    }
    try
    {
        const double tolerance = aOutput.Kind == kSingle ? 1e-6 : 1e-14;
        return std::abs(std::stod(Utf16ToUtf8(aText)) - aValue.Number) <=
               tolerance * (1 + std::abs(aValue.Number));
    }
    catch (...)
    {
        return false;
    }
}

std::u16string ShowValue(const TOutput& aOutput, const TValue& aValue)
{
    if (aValue.Null) return u"null";
    if (aOutput.Kind == kText) return aValue.Text;
    if (aOutput.Kind == kDate) return cDates[size_t(aValue.Number)];
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", aValue.Number);
    return Utf8ToUtf16(text);
}

// The values of one column over a group's rows.
std::vector<TValue> ColumnOf(const std::vector<const TModelRow*>& aRows, int aColumn)
{
    std::vector<TValue> values;
    for (const TModelRow* row : aRows)
        values.push_back((*row)[aColumn]);
    return values;
}

// An aggregate's value over the non-NULL argument values of a group, in the engine's rules.
TValue AggregateOf(const std::u16string& aFunction, int aColumn, bool aDistinct, std::vector<TValue> aValues)
{
    std::erase_if(aValues, [](const TValue& aValue) { return aValue.Null; });
    if (aDistinct)
    {
        std::vector<TValue> distinct;
        for (const TValue& value : aValues)
            if (std::none_of(distinct.begin(), distinct.end(),
                             [&](const TValue& aSeen) { return Same(aColumn, aSeen, value); }))
                distinct.push_back(value);
        aValues = std::move(distinct);
    }
    if (aFunction == u"COUNT") return Num(double(aValues.size()));
    if (aValues.empty()) return aFunction == u"AVG" && IsInteger(aColumn) ? Num(0) : TValue{};
    if (aFunction == u"MIN" || aFunction == u"MAX")
    {
        TValue best = aValues[0];
        for (const TValue& value : aValues)
        {
            // A CHAR value compares as it is kept, padded to the column's width.
            auto kept = [&](const TValue& aValue) {
                return aColumn == cC ? aValue.Text + std::u16string(3 - aValue.Text.size(), u' ')
                                     : aValue.Text;
            };
            const int c = IsText(aColumn) ? CompareText(LOCALE_USER_DEFAULT, 0, kept(value), kept(best))
                                          : Compare(aColumn, value, best);
            if (aFunction == u"MIN" ? c < 0 : c > 0) best = value;
        }
        return best;
    }
    // Sums in the columns' exact units.
    long double sum = 0;
    for (const TValue& value : aValues)
        sum += value.Number;
    if (aFunction == u"SUM") return Num(double(sum));
    const long double average = sum / (long double)aValues.size();
    if (IsInteger(aColumn)) return Num(double(std::trunc(average)));
    // A decimal's average is stored at the column's scale, whose field drops the further digits; a BCD
    // column's value passes through a Currency (four decimals, rounded) on the way.
    if (aColumn == cN || aColumn == cM)
    {
        const long double unit = aColumn == cN ? 100 : 100000;
        long double units = 0;
        for (const TValue& value : aValues)
            units += std::llround(value.Number * unit);
        long double kept = units / (long double)aValues.size();
        if (aColumn == cN) kept = std::round(kept * 100) / 100;
        return Num(double(std::trunc(kept) / unit));
    }
    return Num(double(average));
}

// One item of a select list: its SQL, how its value is read, and its value over a group's rows.
struct TItem
{
    std::u16string Text;
    TOutput Output;
    std::function<TValue(const std::vector<const TModelRow*>&)> Value;
};

// An argument of an aggregate: a column or an expression over columns.
struct TArgument
{
    std::u16string Text;
    int Column; // the column whose rules apply to the argument's values
    std::function<TValue(const TModelRow&)> Value;
};

TArgument ColumnArgument(int aColumn)
{
    return {cNames[aColumn], aColumn, [aColumn](const TModelRow& aRow) { return aRow[size_t(aColumn)]; }};
}

const TArgument cExpressions[] = {
    {u"a * 2", cA, [](const TModelRow& r) { return r[cA].Null ? TValue{} : Num(r[cA].Number * 2); }},
    {u"a + s", cA,
     [](const TModelRow& r)
     { return r[cA].Null || r[cS].Null ? TValue{} : Num(r[cA].Number + r[cS].Number); }},
    {u"b - a", cB,
     [](const TModelRow& r)
     { return r[cA].Null || r[cB].Null ? TValue{} : Num(r[cB].Number - r[cA].Number); }},
};

TItem AggregateItem(const std::u16string& aFunction, const TArgument& aArgument, bool aDistinct)
{
    const int column = aArgument.Column;
    TOutput output;
    if (aFunction == u"MIN" || aFunction == u"MAX")
        output = {IsText(column) ? kText : column == cD ? kDate : column == cR ? kSingle : kNumber, column};
    else if (aFunction != u"COUNT" && column == cR)
        output.Kind = kSingle;
    auto argument = aArgument.Value;
    return {aFunction + u"(" + (aDistinct ? u"DISTINCT " : u"") + aArgument.Text + u")", output,
            [=](const std::vector<const TModelRow*>& aRows)
            {
                std::vector<TValue> values;
                for (const TModelRow* row : aRows)
                    values.push_back(argument(*row));
                return AggregateOf(aFunction, column, aDistinct, std::move(values));
            }};
}

// The aggregates the statements choose from.
std::vector<TItem> AggregateChoices()
{
    std::vector<TItem> items;
    items.push_back({u"COUNT(*)", {}, [](const std::vector<const TModelRow*>& aRows) {
                         return Num(double(aRows.size()));
                     }});
    for (int column : {cA, cS, cB, cN, cM, cF, cR})
        for (const char16_t* function : {u"COUNT", u"SUM", u"AVG", u"MIN", u"MAX"})
            for (bool distinct : {false, true})
                items.push_back(AggregateItem(function, ColumnArgument(column), distinct));
    for (int column : {cV, cC, cD})
        for (const char16_t* function : {u"COUNT", u"MIN", u"MAX"})
            for (bool distinct : {false, true})
                items.push_back(AggregateItem(function, ColumnArgument(column), distinct));
    for (const TArgument& argument : cExpressions)
        for (const char16_t* function : {u"COUNT", u"SUM", u"MIN", u"MAX"})
            items.push_back(AggregateItem(function, argument, false));
    // Expressions over aggregates.
    items.push_back({u"SUM(a) + COUNT(*)",
                     {},
                     [](const std::vector<const TModelRow*>& aRows)
                     {
                         const std::vector<TValue> values = ColumnOf(aRows, cA);
                         const TValue sum = AggregateOf(u"SUM", cA, false, values);
                         return sum.Null ? TValue{} : Num(sum.Number + double(aRows.size()));
                     }});
    items.push_back({u"MAX(s) - MIN(s)",
                     {},
                     [](const std::vector<const TModelRow*>& aRows)
                     {
                         const std::vector<TValue> values = ColumnOf(aRows, cS);
                         const TValue high = AggregateOf(u"MAX", cS, false, values);
                         const TValue low = AggregateOf(u"MIN", cS, false, values);
                         return high.Null ? TValue{} : Num(high.Number - low.Number);
                     }});
    items.push_back({u"COUNT(v) * 10 + COUNT(DISTINCT s)",
                     {},
                     [](const std::vector<const TModelRow*>& aRows)
                     {
                         std::vector<TValue> texts, smalls;
                         for (const TModelRow* row : aRows)
                             texts.push_back((*row)[cV]), smalls.push_back((*row)[cS]);
                         return Num(AggregateOf(u"COUNT", cV, false, texts).Number * 10 +
                                    AggregateOf(u"COUNT", cS, true, smalls).Number);
                     }});
    return items;
}

// A condition in SQL and in the model, for WHERE and (over group columns) HAVING.
struct TCondition
{
    const char16_t* Text;
    std::function<bool(const TModelRow&)> Holds;
};

const TCondition cWheres[] = {
    {u"a > 0", [](const TModelRow& r) { return !r[cA].Null && r[cA].Number > 0; }},
    {u"v IS NOT NULL", [](const TModelRow& r) { return !r[cV].Null; }},
    {u"s BETWEEN 1 AND 2",
     [](const TModelRow& r) { return !r[cS].Null && r[cS].Number >= 1 && r[cS].Number <= 2; }},
    {u"id > 15", [](const TModelRow& r) { return r[cId].Number > 15; }},
    {u"n >= 0", [](const TModelRow& r) { return !r[cN].Null && r[cN].Number >= 0; }},
    {u"d >= DATE '2024-01-01'", [](const TModelRow& r) { return !r[cD].Null && r[cD].Number >= 2; }},
    {u"id > 1000", [](const TModelRow&) { return false; }},
};

// Indexes the copy "q" may get; a random choice of them per seed.
const char16_t* const cIndexes[] = {
    u"CREATE INDEX q_a ON q (a)",
    u"CREATE INDEX q_ad ON q (a DESC)",
    u"CREATE INDEX q_s ON q (s)",
    u"CREATE INDEX q_sa ON q (s, a)",
    u"CREATE INDEX q_b ON q (b DESC)",
    u"CREATE INDEX q_n ON q (n)",
    u"CREATE INDEX q_m ON q (m)",
    u"CREATE INDEX q_f ON q (f)",
    u"CREATE INDEX q_r ON q (r DESC)",
    u"CREATE INDEX q_v ON q (v)",
    u"CREATE INDEX q_vi ON q (v IGNORE CASE)",
    u"CREATE INDEX q_c ON q (c)",
    u"CREATE INDEX q_d ON q (d)",
    u"CREATE INDEX q_dv ON q (d DESC, v)",
    u"CREATE UNIQUE INDEX q_id ON q (id DESC)",
};

class GroupingModelTest : public RowBagFixture
{
  protected:
    // Random rows into "p" (no index) and "q" (random indexes), and into the model.
    void BuildTables(std::mt19937& aRandom, int32_t aRows)
    {
        for (const char16_t* table : {u"p", u"q"})
            ASSERT_EQ(Exec(u"CREATE TABLE " + std::u16string(table) + u" " + cTableColumns).Code, 0u)
                << Utf16ToUtf8(test::LastMessage());
        fModel.clear();
        std::u16string values;
        for (int32_t r = 0; r < aRows; ++r)
        {
            auto isNull = [&] { return aRandom() % 5 == 0; };
            TModelRow row(cColumnCount);
            std::u16string line = IntToStr(r + 1);
            row[cId] = Num(r + 1);
            auto add = [&](int aColumn, std::optional<std::pair<TValue, std::u16string>> aValue)
            {
                if (aValue) row[size_t(aColumn)] = aValue->first;
                line += u", " + (aValue ? aValue->second : u"NULL");
            };
            auto pick = [&](auto& aList) { return aList[aRandom() % std::size(aList)]; };
            auto number = [](double aValue, std::u16string aText) {
                return std::optional<std::pair<TValue, std::u16string>>({Num(aValue), std::move(aText)});
            };
            const int32_t a = int32_t(aRandom() % 7) - 3;
            add(cA, isNull() ? std::nullopt : number(a, IntToStr(a)));
            const int32_t s = int32_t(aRandom() % 4);
            add(cS, isNull() ? std::nullopt : number(s, IntToStr(s)));
            const int64_t b = pick(cBigs);
            add(cB, isNull() ? std::nullopt : number(double(b), IntToStr(b)));
            const int32_t cents = pick(cCents);
            add(cN, isNull() ? std::nullopt : number(cents / 100.0, Decimal(cents, 2)));
            const int32_t micros = pick(cMicros);
            add(cM, isNull() ? std::nullopt : number(micros / 100000.0, Decimal(micros, 5)));
            const double f = pick(cDoubles);
            add(cF, isNull() ? std::nullopt : number(f, Utf8ToUtf16(std::to_string(f))));
            const double single = pick(cSingles);
            add(cR, isNull() ? std::nullopt : number(single, Utf8ToUtf16(std::to_string(single))));
            for (int column : {cV, cC})
            {
                std::u16string text;
                do
                    text = pick(cTexts);
                while (column == cC && text.size() > 3);
                add(column, isNull() ? std::nullopt
                                     : std::optional<std::pair<TValue, std::u16string>>(
                                           {Txt(text), u"'" + text + u"'"}));
            }
            const size_t day = aRandom() % std::size(cDates);
            add(cD, isNull() ? std::nullopt
                             : std::optional<std::pair<TValue, std::u16string>>(
                                   {Num(double(day)), u"DATE '" + std::u16string(cDates[day]) + u"'"}));
            values += (r ? u", (" : u"(") + line + u")";
            fModel.push_back(std::move(row));
        }
        for (const char16_t* table : {u"p", u"q"})
        {
            if (aRows)
            {
                ASSERT_EQ(Exec(u"INSERT INTO " + std::u16string(table) + u" VALUES " + values).Code, 0u)
                    << Utf16ToUtf8(test::LastMessage());
            }
        }
        // "k" pairs every row with one of its own (and holds keys no row has): a join with it gives
        // the rows of "p" or "q" again, unqualified names still naming their columns.
        ASSERT_EQ(Exec(u"CREATE TABLE k (kid INTEGER, kw INTEGER)").Code, 0u)
            << Utf16ToUtf8(test::LastMessage());
        std::u16string keys;
        for (int32_t r = 1; r <= aRows + 3; ++r)
            keys += (r > 1 ? u", (" : u"(") + IntToStr(r) + u", " + IntToStr(int64_t(aRandom() % 3)) + u")";
        ASSERT_EQ(Exec(u"INSERT INTO k VALUES " + keys).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        if (aRandom() % 2)
        {
            ASSERT_EQ(Exec(u"CREATE UNIQUE INDEX k_id ON k (kid)").Code, 0u);
        }
        fIndexes.clear();
        for (const char16_t* index : cIndexes)
            if (aRandom() % 2)
            {
                ASSERT_EQ(Exec(index).Code, 0u)
                    << Utf16ToUtf8(index) << ": " << Utf16ToUtf8(test::LastMessage());
                fIndexes += (fIndexes.empty() ? "" : "; ") + Utf16ToUtf8(index);
            }
    }

    std::vector<TModelRow> fModel;
    std::string fIndexes;
};

// One expected output row: its values, and the keys that order it.
struct TExpectedRow
{
    std::vector<TValue> Values;
    size_t GroupSize = 0;
};

// A grouped or aggregate SELECT drawn at random, its rows and every value equal to the model's: in
// order where ORDER BY fixes it (the aggregate, then every group column), TOP n its head.
TEST_F(GroupingModelTest, GroupedSelectsEqualTheModels)
{
    const uint32_t seed = test::TestSeed(9201);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random, random() % 6 == 0 ? int32_t(random() % 3) : 4 + int32_t(random() % 30));
    SCOPED_TRACE("indexes: " + fIndexes);
    const std::vector<TItem> choices = AggregateChoices();
    int failures = 0;
    for (int round = 0; round < 60 * test::ScaledRounds() && failures < 6; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        const TCondition* where = random() % 3 == 0 ? &cWheres[random() % std::size(cWheres)] : nullptr;
        // One to three group columns, or none.
        std::vector<int> groupBy;
        for (int k = 0, count = random() % 5 == 0 ? 0 : 1 + int(random() % 3); k < count; ++k)
        {
            const int column = int(cA + random() % (cColumnCount - 1));
            if (std::find(groupBy.begin(), groupBy.end(), column) == groupBy.end()) groupBy.push_back(column);
        }
        // The select list: the group columns (some left out unless the order needs them), then one to
        // four aggregates; COUNT(*) alone now and then, which an index can count.
        const bool ordered = !groupBy.empty() && random() % 3 == 0;
        const bool distinct = !ordered && random() % 6 == 0;
        std::vector<TItem> items;
        for (int column : groupBy)
            if (ordered || random() % 4)
                items.push_back({cNames[column],
                                 {IsText(column) ? kText
                                  : column == cD ? kDate
                                  : column == cR ? kSingle
                                                 : kNumber,
                                  column},
                                 [column](const std::vector<const TModelRow*>& aRows)
                                 { return (*aRows[0])[size_t(column)]; }});
        const size_t keyItems = items.size();
        if (random() % 4 == 0)
        {
            // Counts alone, which an index on the group columns can give without reading a row.
            items.push_back(choices[0]);
            for (int k = 0, count = int(random() % 3); k < count; ++k)
            {
                const int column = !groupBy.empty() && random() % 2 ? groupBy[random() % groupBy.size()]
                                                                    : int(cA + random() % (cColumnCount - 1));
                items.push_back(AggregateItem(u"COUNT", ColumnArgument(column), random() % 2));
            }
        }
        else
            for (int k = 0, count = 1 + int(random() % 4); k < count; ++k)
                items.push_back(choices[random() % choices.size()]);
        std::u16string list;
        for (size_t k = 0; k < items.size(); ++k)
            list +=
                (k ? u", " : u"") + items[k].Text + (k >= keyItems ? u" AS x" + IntToStr(int64_t(k)) : u"");

        // The model's groups.
        std::vector<std::vector<const TModelRow*>> groups;
        for (const TModelRow& row : fModel)
        {
            if (where && !where->Holds(row)) continue;
            auto group =
                std::find_if(groups.begin(), groups.end(),
                             [&](const auto& aGroup)
                             {
                                 return std::all_of(
                                     groupBy.begin(), groupBy.end(),
                                     [&](int c) { return Same(c, (*aGroup[0])[size_t(c)], row[size_t(c)]); });
                             });
            if (group == groups.end())
                groups.emplace_back(1, &row);
            else
                group->push_back(&row);
        }
        // Without GROUP BY the whole set is one group, even when it is empty.
        if (groupBy.empty() && groups.empty()) groups.emplace_back();

        std::u16string tail;
        if (!groupBy.empty())
        {
            tail = u" GROUP BY ";
            for (size_t k = 0; k < groupBy.size(); ++k)
                tail += (k ? u", " : u"") + std::u16string(cNames[groupBy[k]]);
        }
        // HAVING on an aggregate (selected or not) or on a group column.
        if (random() % 3 == 0)
        {
            std::u16string having;
            std::function<bool(const std::vector<const TModelRow*>&)> holds;
            switch (random() % 4)
            {
            case 0:
            {
                const int32_t minimum = int32_t(random() % 3);
                having = u"COUNT(*) > " + IntToStr(minimum);
                holds = [minimum](const auto& aRows) { return int32_t(aRows.size()) > minimum; };
                break;
            }
            case 1:
            {
                const TItem sum = AggregateItem(u"SUM", ColumnArgument(cA), false);
                having = u"SUM(a) >= 0";
                holds = [sum](const auto& aRows)
                {
                    const TValue value = sum.Value(aRows);
                    return !value.Null && value.Number >= 0;
                };
                break;
            }
            case 2:
            {
                const TItem high = AggregateItem(u"MAX", ColumnArgument(cF), false);
                const TItem count = AggregateItem(u"COUNT", ColumnArgument(cV), true);
                having = u"MAX(f) > 0.25 OR COUNT(DISTINCT v) = 1";
                holds = [high, count](const auto& aRows)
                {
                    const TValue h = high.Value(aRows);
                    return (!h.Null && h.Number > 0.25) || count.Value(aRows).Number == 1;
                };
                break;
            }
            default:
                if (groupBy.empty()) break;
                const int column = groupBy[random() % groupBy.size()];
                having = std::u16string(cNames[column]) + u" IS NULL OR COUNT(*) > 1";
                holds = [column](const auto& aRows)
                { return aRows.size() > 1 || (*aRows[0])[size_t(column)].Null; };
                break;
            }
            if (!having.empty())
            {
                tail += u" HAVING " + having;
                std::erase_if(groups, [&](const auto& aRows) { return !holds(aRows); });
            }
        }
        std::vector<TExpectedRow> expected;
        for (const auto& rows : groups)
        {
            TExpectedRow row;
            row.GroupSize = rows.size();
            for (const TItem& item : items)
                row.Values.push_back(item.Value(rows));
            expected.push_back(std::move(row));
        }
        // DISTINCT drops output rows that repeat; a CHAR key and a single compare as kept.
        auto sameRow = [&](const TExpectedRow& aX, const TExpectedRow& aY)
        {
            for (size_t k = 0; k < items.size(); ++k)
            {
                const TValue &x = aX.Values[k], &y = aY.Values[k];
                if (x.Null || y.Null)
                {
                    if (x.Null != y.Null) return false;
                    continue;
                }
                if (items[k].Output.Kind == kText
                        ? Kept(items[k].Output.Column, x.Text) != Kept(items[k].Output.Column, y.Text)
                        : x.Number != y.Number)
                    return false;
            }
            return true;
        };
        if (distinct)
        {
            std::vector<TExpectedRow> kept;
            for (const TExpectedRow& row : expected)
                if (std::none_of(kept.begin(), kept.end(),
                                 [&](const TExpectedRow& aSeen) { return sameRow(aSeen, row); }))
                    kept.push_back(row);
            expected = std::move(kept);
        }
        // ORDER BY an aggregate, then every group column: a total order.
        int32_t top = -1;
        if (ordered)
        {
            const size_t by = keyItems + random() % (items.size() - keyItems);
            const bool descending = random() % 2;
            tail += u" ORDER BY " +
                    (random() % 2 ? u"x" + IntToStr(int64_t(by)) : IntToStr(int64_t(by) + 1)) +
                    (descending ? u" DESC" : u"");
            std::vector<size_t> keys = {by};
            for (size_t k = 0; k < keyItems; ++k)
            {
                tail += u", " + items[k].Text;
                keys.push_back(k);
            }
            auto order = [&](const TExpectedRow& aX, const TExpectedRow& aY)
            {
                for (size_t key : keys)
                {
                    const TValue &x = aX.Values[key], &y = aY.Values[key];
                    if (x.Null || y.Null)
                    {
                        if (x.Null == y.Null) continue;
                        return x.Null;
                    }
                    const int column = items[key].Output.Kind == kText ? items[key].Output.Column : cF;
                    const int c = Compare(column, x, y);
                    if (c) return key == by && descending ? c > 0 : c < 0;
                }
                return false;
            };
            std::stable_sort(expected.begin(), expected.end(), order);
            if (random() % 2)
            {
                top = int32_t(random() % 5);
                if (expected.size() > size_t(top)) expected.resize(size_t(top));
            }
        }
        const char16_t* const joined[] = {u"p JOIN k ON p.id = k.kid", u"q LEFT JOIN k ON kid = id",
                                          u"k RIGHT JOIN q ON q.id = k.kid"};
        for (const char16_t* table : {u"p", u"q", joined[random() % std::size(joined)]})
        {
            const std::u16string text = u"SELECT " + std::u16string(distinct ? u"DISTINCT " : u"") +
                                        (top >= 0 ? u"TOP " + IntToStr(top) + u" " : u"") + list + u" FROM " +
                                        table + (where ? u" WHERE " + std::u16string(where->Text) : u"") +
                                        tail;
            const TRows got = Ordered(text);
            bool same = !Failed(got) && got.size() == expected.size();
            std::vector<bool> used(expected.size());
            for (size_t r = 0; same && r < got.size(); ++r)
            {
                const std::vector<std::u16string> values = Values(got[r]);
                same = values.size() == items.size();
                auto fits = [&](size_t aRow)
                {
                    for (size_t k = 0; k < items.size(); ++k)
                        if (!Matches(items[k].Output, values[k], expected[aRow].Values[k])) return false;
                    return true;
                };
                size_t match = ordered ? r : 0;
                if (!ordered)
                    while (same && match < expected.size() && (used[match] || !fits(match)))
                        ++match;
                same = same && match < expected.size() && fits(match);
                if (same) used[match] = true;
            }
            if (same) continue;
            ++failures;
            TRows want;
            for (const TExpectedRow& row : expected)
            {
                std::u16string line;
                for (size_t k = 0; k < items.size(); ++k)
                    line += (k ? u"," : u"") + ShowValue(items[k].Output, row.Values[k]);
                want.push_back(line);
            }
            ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(want);
        }
    }
}

class GroupingReducedTest : public GroupingModelTest
{
  protected:
    struct TType
    {
        TqmFieldType Type;
        int32_t Decimals;
    };
    // The type and decimals of each column of aText's result.
    std::vector<TType> Types(const std::u16string& aText)
    {
        std::vector<TType> types;
        TqmSqlStatement* statement = KeptStatement();
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(statement->Exec(cursor, omReadOnly, &reply), 0u) << Utf16ToUtf8(test::LastMessage());
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return types;
        }
        std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false),
            [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
        for (int32_t i = 0; i < table->FieldCount(); ++i)
            types.push_back({table->FieldC(i)->GetType(), table->FieldC(i)->GetDecimals()});
        return types;
    }
};

// The smallest statements behind faults the random runs found, and the engine's rules on the values
// and types of aggregates, each with the rows it must return.
TEST_F(GroupingReducedTest, ReducedCases)
{
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE x (id INTEGER, k INTEGER, r FLOAT, n NUMERIC(8, 2), m NUMERIC(12, 5), v VARCHAR(4), "
         u"c CHAR(3), g SMALLINT)",
         u"INSERT INTO x VALUES (1, -3, 0.5, 1.25, 1.00001, 'ab', 'ab', 1), (2, -2, -2.5, 0.01, 0.00001, "
         u"'AB', "
         u"'B', 1), (3, NULL, 1.5, 0.02, 0.00002, 'b', 'x', 1), (4, 2, NULL, NULL, NULL, NULL, NULL, 1)",
         u"CREATE TABLE y (id INTEGER, v VARCHAR(4), c CHAR(3))", u"INSERT INTO y SELECT id, v, c FROM x",
         u"CREATE INDEX y_v ON y (v)", u"CREATE INDEX y_c ON y (c DESC)"}));
    ExpectRows({
        // A FLOAT column's aggregate after a text one, or after a column of two aggregates, kept its
        // fraction: it was typed by a COUNT further on in the list.
        {u"SELECT MIN(v), COUNT(*), MIN(r) FROM x", u"ab,4,-2.5"},
        {u"SELECT MAX(id) + COUNT(*), MAX(r) FROM x", u"8,1.5"},
        {u"SELECT MIN(v), COUNT(*), AVG(r), MAX(k) FROM x", u"ab,4,-0.16666667163372,2"},
        // MIN and MAX of text compare under the default collation, with an index on the column as
        // without one.
        {u"SELECT MIN(v) FROM x", u"ab"},
        {u"SELECT MIN(v) FROM y", u"ab"},
        {u"SELECT MAX(c) FROM x", u"x  "},
        {u"SELECT MIN(c) FROM y", u"ab "},
        {u"SELECT MAX(c) FROM y WHERE id < 3", u"B  "},
        // AVG of a decimal is stored at the column's scale, the further digits dropped; of an integer it
        // truncates toward zero; the same grouped and not.
        {u"SELECT AVG(n), AVG(m), AVG(k) FROM x", u"0.42,0.33334,-1"},
        {u"SELECT AVG(n), AVG(m), AVG(k), 1 FROM x", u"0.42,0.33334,-1,1"},
        {u"SELECT g, AVG(n), AVG(m), AVG(k) FROM x GROUP BY g", u"1,0.42,0.33334,-1"},
        // Over no rows: one row without GROUP BY, none with it or when HAVING rejects it.
        {u"SELECT COUNT(*), COUNT(r), SUM(n), AVG(n), AVG(k), MIN(v), MAX(r) FROM x WHERE id > 9",
         u"0,0,null,null,0,null,null"},
        {u"SELECT COUNT(*) FROM x WHERE id > 9 HAVING COUNT(*) > 0", u""},
        {u"SELECT k, COUNT(*) FROM x WHERE id > 9 GROUP BY k", u""},
    });

    // Result types: COUNT a 64-bit integer; SUM of integers a 64-bit integer, of a FLOAT a double, of a
    // decimal the decimal at its scale; AVG, MIN and MAX the argument's type; grouped or not.
    const TType expected[] = {{qmtInt64, 0}, {qmtInt64, 0}, {qmtInt32, 0},  {qmtDouble, 0}, {qmtSingle, 0},
                              {qmtBCD, 2},   {qmtBCD, 2},   {qmtFmtBCD, 5}, {qmtFmtBCD, 5}, {qmtSingle, 0}};
    const std::u16string list =
        u"COUNT(*), SUM(k), AVG(k), SUM(r), AVG(r), SUM(n), AVG(n), SUM(m), AVG(m), MIN(r)";
    for (const std::u16string& text :
         {u"SELECT " + list + u" FROM x", u"SELECT " + list + u" FROM x GROUP BY g"})
    {
        const std::vector<TType> types = Types(text);
        ASSERT_EQ(types.size(), std::size(expected)) << Utf16ToUtf8(text);
        for (size_t i = 0; i < types.size(); ++i)
        {
            EXPECT_EQ(types[i].Type, expected[i].Type) << Utf16ToUtf8(text) << " column " << i;
            EXPECT_EQ(types[i].Decimals, expected[i].Decimals) << Utf16ToUtf8(text) << " column " << i;
        }
    }
}

} // namespace
} // namespace qm::sqltest
