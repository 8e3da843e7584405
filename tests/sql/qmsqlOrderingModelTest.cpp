// ORDER BY, DISTINCT, GROUP BY and aggregates over small random tables (NULLs, duplicates, text that
// differs only by case or trailing blanks, integers, small integers, decimals and doubles), each read
// once from a table without indexes and once from a copy with random indexes that could serve the
// order (ascending, descending, case-insensitive, NULLs last, composite), against a model kept in C++:
// the full order equals the model's sort on the ordered keys (ties free on other columns), TOP n gives
// its head, the distinct rows and the groups equal the model's, and COUNT, COUNT(DISTINCT), SUM, AVG,
// MIN and MAX equal the model's values, under HAVING and with ORDER BY on an aggregate.
//
// The engine's own rules that the model follows: NULLs sort first in both directions unless NULLS
// LAST puts them last in both, except where an index read backward gives the order (its NULLs then
// come at the other end); text orders and groups by code unit (case and trailing blanks count)
// unless IGNORE CASE folds the case; a CHAR column is blank-padded, so its trailing blanks never count;
// SUM accumulates in double precision; AVG of an integer column truncates toward zero and gives 0 over
// no values; MIN and MAX of text compare under the default collation.

#include "SqlModelValueTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "platform/Nls.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

// Columns of the tables, in model order.
enum TColumn
{
    cId,
    cI,
    cS,
    cN,
    cF,
    cV,
    cC,
    cE, // i - s, an expression under an alias
    cColumnCount
};
const char16_t* const cNames[] = {u"id", u"i", u"s", u"n", u"f", u"v", u"c", u"e"};
const char16_t* const cExpression = u"i - s";

bool IsText(int aColumn)
{
    return aColumn == cV || aColumn == cC;
}

using model::Num;
using model::TModelRow;
using model::TValue;
using model::Txt;

std::u16string TrimRight(std::u16string aText)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
    return aText;
}
std::u16string Folded(std::u16string aText)
{
    for (char16_t& c : aText)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return aText;
}

// The text as the column keeps it: a CHAR column pads, so trailing blanks do not count.
std::u16string Kept(int aColumn, const std::u16string& aText)
{
    return aColumn == cC ? TrimRight(aText) : aText;
}

// Order of two non-NULL values of a column; text by code unit, folded under IGNORE CASE.
int CompareValues(int aColumn, const TValue& aA, const TValue& aB, bool aIgnoreCase)
{
    if (IsText(aColumn))
    {
        std::u16string a = Kept(aColumn, aA.Text), b = Kept(aColumn, aB.Text);
        if (aIgnoreCase) a = Folded(a), b = Folded(b);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return aA.Number < aB.Number ? -1 : (aA.Number > aB.Number ? 1 : 0);
}
bool SameValue(int aColumn, const TValue& aA, const TValue& aB)
{
    if (aA.Null || aB.Null) return aA.Null == aB.Null;
    return CompareValues(aColumn, aA, aB, false) == 0;
}

// An engine's text of a value against the model's value.
bool Matches(int aColumn, const std::u16string& aText, const TValue& aValue, double aTolerance = 1e-6)
{
    if (aText == u"null" || aValue.Null) return aText == u"null" && aValue.Null;
    if (IsText(aColumn)) return Kept(aColumn, aText) == Kept(aColumn, aValue.Text);
    try
    {
        return std::abs(std::stod(Utf16ToUtf8(aText)) - aValue.Number) <
               aTolerance * (1 + std::abs(aValue.Number));
    }
    catch (...)
    {
        return false;
    }
}

struct TOrderKey
{
    int Column;
    bool Desc = false, IgnoreCase = false, NullsLast = false;
};

// Order of two model rows under ORDER BY aKeys: a NULL goes first (NULLS LAST: last) whatever the
// direction.
int CompareRows(const TModelRow& aA, const TModelRow& aB, const std::vector<TOrderKey>& aKeys)
{
    for (const TOrderKey& key : aKeys)
    {
        const TValue &a = aA[size_t(key.Column)], &b = aB[size_t(key.Column)];
        if (a.Null || b.Null)
        {
            if (a.Null && b.Null) continue;
            return (a.Null ? -1 : 1) * (key.NullsLast ? -1 : 1);
        }
        const int c = CompareValues(key.Column, a, b, key.IgnoreCase);
        if (c) return key.Desc ? -c : c;
    }
    return 0;
}

// A condition in SQL and in the model.
struct TCondition
{
    const char16_t* Text;
    std::function<bool(const TModelRow&)> Holds;
};

bool NotNull(const TValue& aValue)
{
    return !aValue.Null;
}

const TCondition cConditions[] = {
    {u"", [](const TModelRow&) { return true; }},
    {u"i > 0", [](const TModelRow& r) { return NotNull(r[cI]) && r[cI].Number > 0; }},
    {u"i IS NULL", [](const TModelRow& r) { return r[cI].Null; }},
    {u"v IS NOT NULL", [](const TModelRow& r) { return NotNull(r[cV]); }},
    {u"s BETWEEN 1 AND 3",
     [](const TModelRow& r) { return NotNull(r[cS]) && r[cS].Number >= 1 && r[cS].Number <= 3; }},
    {u"id > 12", [](const TModelRow& r) { return r[cId].Number > 12; }},
    {u"f < 1", [](const TModelRow& r) { return NotNull(r[cF]) && r[cF].Number < 1; }},
    {u"i > 100", [](const TModelRow&) { return false; }},
    {u"n >= 0.5", [](const TModelRow& r) { return NotNull(r[cN]) && r[cN].Number >= 0.5; }},
};

// No WHERE a third of the time: only then may DISTINCT and GROUP BY read their rows from an index's keys.
const TCondition& PickCondition(std::mt19937& aRandom)
{
    return cConditions[aRandom() % 3 == 0 ? 0 : aRandom() % std::size(cConditions)];
}

const char16_t* const cTexts[] = {u"ab", u"AB", u"Ab", u"ab ", u"a b", u"abc", u"b", u"B", u"B ", u"z", u"Z"};
const int32_t cCents[] = {-150, 0, 25, 50, 150, 225, 1000};
const char16_t* const cDoubles[] = {u"-1", u"0", u"0.5", u"1.5", u"2.25", u"-0.5", u"0.25"};

// Indexes the copy "b" may get; a random choice of them per seed.
const char16_t* const cIndexes[] = {
    u"CREATE INDEX b_i ON b (i)",
    u"CREATE INDEX b_id ON b (i DESC)",
    u"CREATE INDEX b_il ON b (i NULLS LAST)",
    u"CREATE INDEX b_vi ON b (v IGNORE CASE)",
    u"CREATE INDEX b_v ON b (v)",
    u"CREATE INDEX b_vd ON b (v DESC)",
    u"CREATE INDEX b_vid ON b (v IGNORE CASE DESC NULLS LAST)",
    u"CREATE INDEX b_c ON b (c)",
    u"CREATE INDEX b_si ON b (s, i DESC)",
    u"CREATE INDEX b_sia ON b (s, i)",
    u"CREATE INDEX b_f ON b (f DESC)",
    u"CREATE INDEX b_n ON b (n)",
    u"CREATE INDEX b_s ON b (s)",
    u"CREATE UNIQUE INDEX b_uid ON b (id DESC)",
};

class OrderingModelTest : public RowBagFixture
{
  protected:
    // Random rows into "a" (no index) and "b" (random indexes), and into the model.
    void BuildTables(std::mt19937& aRandom, int32_t aRows)
    {
        for (const char16_t* table : {u"a", u"b"})
            ASSERT_EQ(Exec(u"CREATE TABLE " + std::u16string(table) +
                           u" (id INTEGER, i INTEGER, s SMALLINT, n NUMERIC(8, 2), f DOUBLE PRECISION, "
                           u"v VARCHAR(8), c CHAR(4))")
                          .Code,
                      0u)
                << Utf16ToUtf8(test::LastMessage());
        fModel.clear();
        std::u16string values;
        for (int32_t r = 0; r < aRows; ++r)
        {
            auto isNull = [&] { return aRandom() % 5 == 0; };
            TModelRow row(cColumnCount);
            std::u16string text = IntToStr(r + 1);
            row[cId] = Num(r + 1);
            if (!isNull()) row[cI] = Num(int32_t(aRandom() % 9) - 3);
            if (!isNull()) row[cS] = Num(int32_t(aRandom() % 5));
            if (!isNull()) row[cN] = Num(cCents[aRandom() % std::size(cCents)] / 100.0);
            std::u16string f;
            if (!isNull())
            {
                f = cDoubles[aRandom() % std::size(cDoubles)];
                row[cF] = Num(std::stod(Utf16ToUtf8(f)));
            }
            if (!isNull()) row[cV] = Txt(cTexts[aRandom() % std::size(cTexts)]);
            if (!isNull())
            {
                std::u16string c;
                do
                    c = cTexts[aRandom() % std::size(cTexts)];
                while (c.size() > 4);
                row[cC] = Txt(c);
            }
            if (!row[cI].Null && !row[cS].Null) row[cE] = Num(row[cI].Number - row[cS].Number);
            auto number = [](const TValue& aValue)
            { return aValue.Null ? std::u16string(u"NULL") : IntToStr(int64_t(aValue.Number)); };
            auto quoted = [](const TValue& aValue)
            { return aValue.Null ? std::u16string(u"NULL") : u"'" + aValue.Text + u"'"; };
            std::u16string n = u"NULL";
            if (!row[cN].Null)
            {
                const int64_t cents = std::llround(row[cN].Number * 100);
                n = (cents < 0 ? u"-" : u"") + IntToStr(std::abs(cents) / 100) + u"." +
                    (std::abs(cents) % 100 < 10 ? u"0" : u"") + IntToStr(std::abs(cents) % 100);
            }
            values += (r ? u", (" : u"(") + text + u", " + number(row[cI]) + u", " + number(row[cS]) + u", " +
                      n + u", " + (f.empty() ? u"NULL" : f) + u", " + quoted(row[cV]) + u", " +
                      quoted(row[cC]) + u")";
            fModel.push_back(std::move(row));
        }
        for (const char16_t* table : {u"a", u"b"})
            if (aRows)
            {
                ASSERT_EQ(Exec(u"INSERT INTO " + std::u16string(table) + u" (id, i, s, n, f, v, c) VALUES " +
                               values)
                              .Code,
                          0u)
                    << Utf16ToUtf8(test::LastMessage());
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

    std::vector<const TModelRow*> Where(const TCondition& aCondition) const
    {
        std::vector<const TModelRow*> rows;
        for (const TModelRow& row : fModel)
            if (aCondition.Holds(row)) rows.push_back(&row);
        return rows;
    }

    // The distinct rows of aColumns under the model's equality, in no order.
    static std::vector<TModelRow> DistinctOf(const std::vector<const TModelRow*>& aRows,
                                             const std::vector<int>& aColumns)
    {
        std::vector<TModelRow> distinct;
        for (const TModelRow* row : aRows)
        {
            const bool seen = std::any_of(
                distinct.begin(), distinct.end(),
                [&](const TModelRow& aOther)
                {
                    return std::all_of(aColumns.begin(), aColumns.end(),
                                       [&](int c)
                                       { return SameValue(c, aOther[size_t(c)], (*row)[size_t(c)]); });
                });
            if (!seen) distinct.push_back(*row);
        }
        return distinct;
    }

    std::vector<TModelRow> fModel;
    std::string fIndexes;
};

// ORDER BY one to three keys, each ascending or descending, IGNORE CASE on text, NULLS FIRST or LAST,
// named, by select-list position, by the alias of an expression or not selected at all, under a WHERE,
// maybe with TOP n: the rows are those of the model in the model's order on the keys.
TEST_F(OrderingModelTest, OrderByEqualsTheModelsSort)
{
    const uint32_t seed = test::TestSeed(9101);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random, 5 + int32_t(random() % 36));
    SCOPED_TRACE("indexes: " + fIndexes);
    int failures = 0;
    for (int round = 0; round < 80 * test::ScaledRounds() && failures < 8; ++round)
    {
        const TCondition& where = PickCondition(random);
        std::vector<TOrderKey> keys;
        std::u16string list = u"id", order;
        std::vector<int> listed = {cId};
        for (int k = 0, count = 1 + int(random() % 3); k < count; ++k)
        {
            TOrderKey key;
            key.Column = int(1 + random() % (cColumnCount - 1));
            if (std::any_of(keys.begin(), keys.end(),
                            [&](const TOrderKey& aKey) { return aKey.Column == key.Column; }))
                continue;
            key.Desc = random() % 2;
            key.IgnoreCase = IsText(key.Column) && random() % 2;
            key.NullsLast = random() % 4 == 0;
            keys.push_back(key);
            // The key by name, by its position in the select list, or unselected.
            std::u16string item;
            const auto at = std::find(listed.begin(), listed.end(), key.Column);
            const uint32_t how = key.Column == cE ? 1 + random() % 2 : random() % 3;
            if (at != listed.end() && how == 2)
                item = IntToStr(int32_t(at - listed.begin()) + 1);
            else if (how == 0 && at == listed.end())
                item = cNames[key.Column];
            else
            {
                if (at == listed.end())
                {
                    list += key.Column == cE ? u", " + std::u16string(cExpression) + u" AS e"
                                             : u", " + std::u16string(cNames[key.Column]);
                    listed.push_back(key.Column);
                }
                item = how == 2 ? IntToStr(int32_t(listed.size())) : cNames[key.Column];
            }
            order += (k ? u", " : u"") + item + (key.IgnoreCase ? u" IGNORE CASE" : u"") +
                     (key.Desc ? u" DESC" : (random() % 3 ? u"" : u" ASC")) +
                     (key.NullsLast ? u" NULLS LAST" : (random() % 5 ? u"" : u" NULLS FIRST"));
        }
        const int32_t top = random() % 3 ? -1 : int32_t(random() % 8);
        auto sorted = [&](const std::vector<TOrderKey>& aKeys)
        {
            std::vector<const TModelRow*> rows = Where(where);
            std::stable_sort(rows.begin(), rows.end(),
                             [&](const TModelRow* aA, const TModelRow* aB)
                             { return CompareRows(*aA, *aB, aKeys) < 0; });
            if (top >= 0 && rows.size() > size_t(top)) rows.resize(size_t(top));
            return rows;
        };
        const std::vector<const TModelRow*> expected = sorted(keys);
        // An index read backward for the order keeps its NULLs where they are in the index, at the
        // other end: the engine takes such an index for the order all the same.
        std::vector<TOrderKey> backward = keys;
        for (TOrderKey& key : backward)
            key.NullsLast = !key.NullsLast;
        const std::vector<const TModelRow*> readBackward = sorted(backward);
        for (const char16_t* table : {u"a", u"b"})
        {
            const std::u16string text = u"SELECT " + (top >= 0 ? u"TOP " + IntToStr(top) + u" " : u"") +
                                        list + u" FROM " + table + (*where.Text ? u" WHERE " : u"") +
                                        where.Text + u" ORDER BY " + order;
            const TRows got = Ordered(text);
            auto same =
                [&](const std::vector<const TModelRow*>& aExpected, const std::vector<TOrderKey>& aKeys)
            {
                if (Failed(got) || got.size() != aExpected.size()) return false;
                std::vector<bool> used(fModel.size() + 1);
                for (size_t r = 0; r < got.size(); ++r)
                {
                    const int32_t id = std::stoi(Utf16ToUtf8(Values(got[r])[0]));
                    if (id < 1 || size_t(id) > fModel.size() || used[size_t(id)] ||
                        !where.Holds(fModel[size_t(id - 1)]) ||
                        CompareRows(fModel[size_t(id - 1)], *aExpected[r], aKeys) != 0)
                        return false;
                    used[size_t(id)] = true;
                }
                return true;
            };
            if (same(expected, keys) || (table == std::u16string(u"b") && same(readBackward, backward)))
                continue;
            ++failures;
            std::u16string want;
            for (const TModelRow* row : expected)
                want += (want.empty() ? u"" : u" ") + IntToStr(int64_t(row->at(cId).Number));
            ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected ids: " << Utf16ToUtf8(want);
        }
    }
}

// DISTINCT over one or two columns (text that differs only by case or trailing blanks, NULLs),
// maybe ordered: each distinct row of the model once, in the model's order when ordered.
TEST_F(OrderingModelTest, DistinctRowsEqualTheModels)
{
    const uint32_t seed = test::TestSeed(9102);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random, 5 + int32_t(random() % 36));
    SCOPED_TRACE("indexes: " + fIndexes);
    int failures = 0;
    for (int round = 0; round < 50 * test::ScaledRounds() && failures < 8; ++round)
    {
        const TCondition& where = PickCondition(random);
        std::vector<int> columns;
        for (int k = 0, count = 1 + int(random() % 2); k < count; ++k)
        {
            const int column = int(1 + random() % (cC));
            if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
        }
        std::u16string list;
        for (int column : columns)
            list += (list.empty() ? u"" : u", ") + std::u16string(cNames[column]);
        std::vector<TOrderKey> keys;
        std::u16string order;
        if (random() % 2)
            for (int column : columns)
            {
                TOrderKey key{column, bool(random() % 2), false, false};
                keys.push_back(key);
                order += (order.empty() ? u" ORDER BY " : u", ") + std::u16string(cNames[column]) +
                         (key.Desc ? u" DESC" : u"");
            }
        std::vector<TModelRow> expected = DistinctOf(Where(where), columns);
        for (const char16_t* table : {u"a", u"b"})
        {
            const std::u16string text = u"SELECT DISTINCT " + list + u" FROM " + table +
                                        (*where.Text ? u" WHERE " : u"") + where.Text + order;
            const TRows got = Ordered(text);
            bool same = !Failed(got) && got.size() == expected.size();
            std::vector<bool> used(expected.size());
            const TModelRow* previous = nullptr;
            for (size_t r = 0; same && r < got.size(); ++r)
            {
                const std::vector<std::u16string> values = Values(got[r]);
                same = values.size() == columns.size();
                size_t match = 0;
                while (same && match < expected.size() &&
                       (used[match] || !std::equal(columns.begin(), columns.end(), values.begin(),
                                                   [&](int c, const std::u16string& aText) {
                                                       return Matches(c, aText, expected[match][size_t(c)]);
                                                   })))
                    ++match;
                same = same && match < expected.size();
                if (!same) break;
                used[match] = true;
                same = !previous || CompareRows(*previous, expected[match], keys) <= 0;
                previous = &expected[match];
            }
            if (same) continue;
            ++failures;
            TRows want;
            for (const TModelRow& row : expected)
            {
                std::u16string line;
                for (int c : columns)
                    line += (line.empty() ? u"" : u",") +
                            (row[size_t(c)].Null ? u"null"
                             : IsText(c)         ? row[size_t(c)].Text
                                                 : Utf8ToUtf16(std::to_string(row[size_t(c)].Number)));
                want.push_back(line);
            }
            ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(want);
        }
    }
}

// One aggregate in SQL, and its value over the model's rows.
struct TAggregate
{
    std::u16string Text;
    int Column; // the argument's column, for text results
    std::function<TValue(const std::vector<const TModelRow*>&)> Value;
};

TValue Aggregate(const std::u16string& aFunction, int aColumn, bool aDistinct,
                 const std::vector<const TModelRow*>& aRows)
{
    if (aFunction == u"COUNT(*)") return Num(double(aRows.size()));
    std::vector<TValue> values;
    for (const TModelRow* row : aRows)
    {
        const TValue& value = (*row)[size_t(aColumn)];
        if (value.Null) continue;
        if (aDistinct && std::any_of(values.begin(), values.end(),
                                     [&](const TValue& aSeen) { return SameValue(aColumn, aSeen, value); }))
            continue;
        values.push_back(value);
    }
    if (aFunction == u"COUNT") return Num(double(values.size()));
    const bool integer = aColumn == cI || aColumn == cS || aColumn == cId;
    if (values.empty()) return aFunction == u"AVG" && integer ? Num(0) : TValue{};
    if (aFunction == u"MIN" || aFunction == u"MAX")
    {
        TValue best = values[0];
        for (const TValue& value : values)
        {
            // A CHAR value compares as it is kept, padded to the column's width.
            auto kept = [&](const TValue& aValue) {
                return aColumn == cC ? aValue.Text + std::u16string(4 - aValue.Text.size(), u' ')
                                     : aValue.Text;
            };
            const int c = IsText(aColumn) ? CompareText(LOCALE_USER_DEFAULT, 0, kept(value), kept(best))
                                          : CompareValues(aColumn, value, best, false);
            if (aFunction == u"MIN" ? c < 0 : c > 0) best = value;
        }
        return best;
    }
    double sum = 0;
    for (const TValue& value : values)
        sum += value.Number;
    if (aFunction == u"SUM") return Num(sum);
    const double average = sum / double(values.size());
    return Num(integer ? std::trunc(average) : average);
}

// The aggregates the statements choose from: over every numeric column, MIN and MAX also over text.
std::vector<TAggregate> AggregateChoices()
{
    std::vector<TAggregate> choices;
    auto add = [&](const std::u16string& aFunction, int aColumn, bool aDistinct)
    {
        std::u16string text = aFunction == u"COUNT(*)" ? aFunction
                                                       : aFunction + u"(" + (aDistinct ? u"DISTINCT " : u"") +
                                                             cNames[aColumn] + u")";
        choices.push_back({text, aColumn, [=](const std::vector<const TModelRow*>& aRows) {
                               return Aggregate(aFunction, aColumn, aDistinct, aRows);
                           }});
    };
    add(u"COUNT(*)", cId, false);
    for (int column : {cI, cS, cN, cF})
    {
        for (const char16_t* function : {u"COUNT", u"SUM", u"AVG", u"MIN", u"MAX"})
            add(function, column, false);
        add(u"COUNT", column, true);
        add(u"SUM", column, true);
    }
    for (int column : {cV, cC})
        for (const char16_t* function : {u"COUNT", u"MIN", u"MAX"})
            add(function, column, false);
    add(u"COUNT", cV, true);
    return choices;
}

// Aggregates of the whole table or of groups of one or two columns under a WHERE (often empty), with
// HAVING on an aggregate and ORDER BY an aggregate: the groups and every value equal the model's.
TEST_F(OrderingModelTest, GroupsAndAggregatesEqualTheModels)
{
    const uint32_t seed = test::TestSeed(9103);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    BuildTables(random, int32_t(random() % 36));
    SCOPED_TRACE("indexes: " + fIndexes);
    const std::vector<TAggregate> choices = AggregateChoices();
    int failures = 0;
    for (int round = 0; round < 60 * test::ScaledRounds() && failures < 8; ++round)
    {
        const TCondition& where = PickCondition(random);
        std::vector<int> groupBy;
        for (int k = 0, count = int(random() % 3); k < count; ++k)
        {
            const int column = int(1 + random() % cC);
            if (std::find(groupBy.begin(), groupBy.end(), column) == groupBy.end()) groupBy.push_back(column);
        }
        std::vector<const TAggregate*> aggregates = {&choices[0]};
        for (int k = 0, count = int(random() % 4); k < count; ++k)
            aggregates.push_back(&choices[random() % choices.size()]);
        std::u16string list;
        for (int column : groupBy)
            list += std::u16string(cNames[column]) + u", ";
        for (size_t k = 0; k < aggregates.size(); ++k)
            list += (k ? u", " : u"") + aggregates[k]->Text + (k == 0 ? u" AS cnt" : u"");
        // The model's groups, each with its rows.
        std::vector<std::pair<TModelRow, std::vector<const TModelRow*>>> groups;
        for (const TModelRow* row : Where(where))
        {
            auto group = std::find_if(
                groups.begin(), groups.end(),
                [&](const auto& aGroup)
                {
                    return std::all_of(groupBy.begin(), groupBy.end(),
                                       [&](int c)
                                       { return SameValue(c, aGroup.first[size_t(c)], (*row)[size_t(c)]); });
                });
            if (group == groups.end()) groups.push_back({*row, {}}), group = groups.end() - 1;
            group->second.push_back(row);
        }
        if (groupBy.empty() && groups.empty()) groups.push_back({TModelRow(cColumnCount), {}});
        std::u16string tail;
        int32_t minimum = -1;
        if (!groupBy.empty())
        {
            tail = u" GROUP BY ";
            for (size_t k = 0; k < groupBy.size(); ++k)
                tail += (k ? u", " : u"") + std::u16string(cNames[groupBy[k]]);
            if (random() % 3 == 0)
            {
                minimum = int32_t(random() % 3);
                tail += u" HAVING COUNT(*) > " + IntToStr(minimum);
                std::erase_if(groups,
                              [&](const auto& aGroup) { return int32_t(aGroup.second.size()) <= minimum; });
            }
        }
        // Ordered by the count, descending, then by the group columns.
        const bool ordered = !groupBy.empty() && random() % 2;
        if (ordered)
            tail += random() % 2 ? u" ORDER BY cnt DESC"
                                 : u" ORDER BY " + IntToStr(int32_t(groupBy.size()) + 1) + u" DESC";
        for (const char16_t* table : {u"a", u"b"})
        {
            const std::u16string text =
                u"SELECT " + list + u" FROM " + table + (*where.Text ? u" WHERE " : u"") + where.Text + tail;
            const TRows got = Ordered(text);
            bool same = !Failed(got) && got.size() == groups.size();
            std::vector<bool> used(groups.size());
            size_t previousCount = SIZE_MAX;
            for (size_t r = 0; same && r < got.size(); ++r)
            {
                const std::vector<std::u16string> values = Values(got[r]);
                same = values.size() == groupBy.size() + aggregates.size();
                size_t match = 0;
                auto fits = [&](size_t aGroup)
                {
                    for (size_t k = 0; k < groupBy.size(); ++k)
                        if (!Matches(groupBy[k], values[k], groups[aGroup].first[size_t(groupBy[k])]))
                            return false;
                    for (size_t k = 0; k < aggregates.size(); ++k)
                    {
                        const TValue value = aggregates[k]->Value(groups[aGroup].second);
                        if (!Matches(IsText(aggregates[k]->Column) &&
                                             !aggregates[k]->Text.starts_with(u"COUNT")
                                         ? aggregates[k]->Column
                                         : cN,
                                     values[groupBy.size() + k], value,
                                     // AVG of a decimal keeps the column's two decimals.
                                     aggregates[k]->Text == u"AVG(n)" ? 0.01 : 1e-6))
                            return false;
                    }
                    return true;
                };
                while (same && match < groups.size() && (used[match] || !fits(match)))
                    ++match;
                same = same && match < groups.size();
                if (!same) break;
                used[match] = true;
                same = !ordered || groups[match].second.size() <= previousCount;
                previousCount = groups[match].second.size();
            }
            if (same) continue;
            ++failures;
            TRows want;
            for (const auto& [first, rows] : groups)
            {
                std::u16string line;
                for (int c : groupBy)
                    line += (first[size_t(c)].Null ? u"null"
                             : IsText(c)           ? first[size_t(c)].Text
                                                   : Utf8ToUtf16(std::to_string(first[size_t(c)].Number))) +
                            u",";
                for (const TAggregate* aggregate : aggregates)
                {
                    const TValue value = aggregate->Value(rows);
                    line += value.Null ? u"null,"
                            : IsText(aggregate->Column) && !aggregate->Text.starts_with(u"COUNT")
                                ? value.Text + u","
                                : Utf8ToUtf16(std::to_string(value.Number)) + u",";
                }
                want.push_back(line);
            }
            ADD_FAILURE() << Utf16ToUtf8(text) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(want);
        }
    }
}

// The smallest statements behind faults the random runs found, and the engine's own rules on NULL
// placement, padding and aggregate results, each with the rows it must return.
TEST_F(OrderingModelTest, ReducedCases)
{
    ASSERT_NO_FATAL_FAILURE(ExecAll(
        {u"CREATE TABLE x (id INTEGER, k INTEGER, s SMALLINT, v VARCHAR(8), c CHAR(4), g BIGINT)",
         u"CREATE TABLE y (id INTEGER, k INTEGER, s SMALLINT)", u"CREATE TABLE z (id INTEGER, k INTEGER)",
         u"INSERT INTO x (id, k, s, v, c, g) VALUES (1, 2, 1, 'ab', 'ab', 9223372036854775807), "
         u"(2, NULL, 1, 'AB', 'ab ', 1), (3, 1, NULL, 'ab ', 'AB', NULL), (4, 3, 1, NULL, NULL, 5), "
         u"(5, 2147483647, 2, 'a b', 'B', -1)",
         u"INSERT INTO y (id, k, s) SELECT id, k, s FROM x", u"INSERT INTO z (id, k) SELECT id, k FROM x",
         u"CREATE INDEX x_k ON x (k)", u"CREATE INDEX y_k ON y (k DESC)",
         u"CREATE INDEX y_sk ON y (s, k DESC)", u"CREATE INDEX x_v ON x (v)"}));
    ExpectRows({
        // NULLs sort first in both directions, last in both under NULLS LAST, whether an index read
        // forward gives the order or a sort does.
        {u"SELECT id FROM z ORDER BY k DESC", u"2;5;4;1;3"},
        {u"SELECT id FROM y ORDER BY k DESC", u"2;5;4;1;3"},
        {u"SELECT id FROM x ORDER BY k DESC NULLS LAST", u"5;4;1;3;2"},
        {u"SELECT id FROM y ORDER BY k NULLS LAST", u"3;1;4;5;2"},
        {u"SELECT TOP 2 id FROM z ORDER BY k DESC", u"2;5"},
        {u"SELECT TOP 2 id FROM y ORDER BY k DESC", u"2;5"},
        {u"SELECT id FROM y ORDER BY s, k DESC", u"3;2;4;1;5"},
        // Text orders by code unit; IGNORE CASE folds the case first.
        {u"SELECT id FROM x WHERE v IS NOT NULL ORDER BY v", u"2;5;1;3"},
        {u"SELECT id FROM x WHERE id <> 1 ORDER BY v IGNORE CASE", u"4;5;2;3"},
        {u"SELECT id FROM x WHERE id <> 1 ORDER BY v IGNORE CASE DESC", u"4;3;2;5"},
        // A CHAR column pads, so its trailing blanks never tell values apart; a VARCHAR's do.
        {u"SELECT c, COUNT(*) FROM x GROUP BY c", u"null,1;AB  ,1;B   ,1;ab  ,2"},
        {u"SELECT COUNT(DISTINCT c), COUNT(DISTINCT v), COUNT(c) FROM x", u"3,4,4"},
        {u"SELECT DISTINCT v FROM x WHERE v LIKE 'ab%'", u"ab;ab "},
        // MIN and MAX of text under the default collation, where lower case comes before upper.
        {u"SELECT MIN(v), MAX(v), MIN(c), MAX(c) FROM x", u"a b,ab ,ab  ,B   "},
        // Integer SUM is exact; AVG of integers truncates toward zero and gives 0 over no values; SUM,
        // MIN and MAX of no values are NULL, COUNT 0.
        {u"SELECT SUM(k), AVG(k), SUM(s), AVG(s) FROM x", u"2147483653,536870913,5,1"},
        {u"SELECT AVG(k) FROM x WHERE id IN (1, 3)", u"1"},
        {u"SELECT COUNT(*), COUNT(k), SUM(k), AVG(k), MIN(k), MAX(v) FROM x WHERE id > 9",
         u"0,0,null,0,null,null"},
        {u"SELECT s, SUM(g), COUNT(g) FROM x WHERE id > 1 GROUP BY s HAVING COUNT(*) > 1 ORDER BY 3 DESC",
         u"1,6,2"},
    });
    // A SUM past the range of its 64-bit result is refused, not wrapped.
    EXPECT_TRUE(test::Contains(Failure(u"SELECT SUM(g) FROM x"),
                               u"Overflow while converting variant of type (Double) into type (Int64)"));
}
} // namespace
} // namespace qm::sqltest
