// Numeric columns of every width and kind (TINYINT, SMALLINT, WORD, INTEGER, DWORD, BIGINT, NUMERIC as
// BCD and as formatted BCD, MONEY, DOUBLE PRECISION, FLOAT) over seeded random values around their
// edges, against an exact model (values scaled by a million in 128 bits): the values read back, their
// comparisons with integer and decimal literals (=, <>, <, <=, >, >=, BETWEEN, IN, the literal on either
// side), each asked of a table without indexes and of one with an index on every column, ORDER BY and
// MIN/MAX; two columns of different types compared in a row and across a join into an indexed table;
// integer arithmetic across the widths. A table of edge cases covers CAST between the types, mixed
// arithmetic and its range errors.

#include "SqlMillionthsTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

using namespace millionths;

// A decimal text (optional sign, digits, optional fraction, optional exponent) as a scaled value; false
// when it has more places than the model keeps or does not read.
bool ReadDecimal(const std::u16string& aText, i128& aValue)
{
    size_t at = 0;
    bool negative = false;
    if (at < aText.size() && (aText[at] == u'-' || aText[at] == u'+')) negative = aText[at++] == u'-';
    std::string digits;
    int places = 0;
    bool point = false;
    for (; at < aText.size() && aText[at] != u'E' && aText[at] != u'e'; ++at)
    {
        if (aText[at] == u'.' && !point)
            point = true;
        else if (aText[at] >= u'0' && aText[at] <= u'9')
        {
            digits += char(aText[at]);
            places += point ? 1 : 0;
        }
        else
            return false;
    }
    if (digits.empty()) return false;
    int exponent = 0;
    if (at < aText.size()) exponent = std::atoi(Utf16ToUtf8(aText.substr(at + 1)).c_str());
    places -= exponent;
    i128 value = 0;
    for (char c : digits)
    {
        if (value > Pow10(36)) return false;
        value = value * 10 + (c - '0');
    }
    if (places > cPlaces)
    {
        const i128 cut = Pow10(places - cPlaces);
        if (value % cut != 0) return false;
        value /= cut;
    }
    else
        value *= Pow10(cPlaces - places);
    aValue = negative ? -value : value;
    return true;
}

// Significant digits of a literal text, as the engine counts them to choose its type.
int SignificantDigits(const std::u16string& aText)
{
    std::u16string digits;
    for (char16_t c : aText)
        if (c >= u'0' && c <= u'9') digits += c;
    const size_t first = digits.find_first_not_of(u'0');
    return first == std::u16string::npos ? 1 : int(digits.size() - first);
}

// A literal with a point and fewer than 19 significant digits is a double: its value may not be
// the decimal it spells.
bool IsDoubleLiteral(const std::u16string& aText)
{
    return aText.find(u'.') != std::u16string::npos && SignificantDigits(aText) < 19;
}

enum class TKind
{
    Integer,
    Decimal,
    Float,
};

struct TType
{
    char16_t Name;
    const char16_t* Sql;
    TKind Kind;
    // The places the column keeps, and its range, scaled.
    int Scale;
    i128 Min, Max;
};

const i128 cInt64Max = i128(INT64_MAX);

const std::vector<TType>& Types()
{
    static const std::vector<TType> types = {
        {u'y', u"TINYINT", TKind::Integer, 0, 0, 255 * cOne},
        {u's', u"SMALLINT", TKind::Integer, 0, -32768 * cOne, 32767 * cOne},
        {u'w', u"WORD", TKind::Integer, 0, 0, 65535 * cOne},
        {u'i', u"INTEGER", TKind::Integer, 0, i128(INT32_MIN) * cOne, i128(INT32_MAX) * cOne},
        {u'u', u"DWORD", TKind::Integer, 0, 0, i128(UINT32_MAX) * cOne},
        {u'b', u"BIGINT", TKind::Integer, 0, -cInt64Max * cOne, cInt64Max * cOne},
        {u'n', u"NUMERIC(10,2)", TKind::Decimal, 2, -(Pow10(10) - 1) * Pow10(4), (Pow10(10) - 1) * Pow10(4)},
        {u'p', u"NUMERIC(24,6)", TKind::Decimal, 6, -(Pow10(24) - 1), Pow10(24) - 1},
        {u'q', u"NUMERIC(12,5)", TKind::Decimal, 5, -(Pow10(12) - 1) * 10, (Pow10(12) - 1) * 10},
        {u'm', u"MONEY", TKind::Decimal, 4, -cInt64Max * 100, cInt64Max * 100},
        {u'f', u"DOUBLE PRECISION", TKind::Float, 4, -(i128(1) << 40) * cOne, (i128(1) << 40) * cOne},
        {u'r', u"FLOAT", TKind::Float, 4, -(i128(1) << 19) * cOne, (i128(1) << 19) * cOne},
    };
    return types;
}

// A value the column can hold exactly, and that a literal of its own can store without going through
// a double that would round it.
bool Storable(const TType& aType, i128 aValue)
{
    if (aValue < aType.Min || aValue > aType.Max) return false;
    if (aValue % Pow10(cPlaces - aType.Scale) != 0) return false;
    // Floats: sixteenths only, so that single precision holds them.
    if (aType.Kind == TKind::Float && (aValue * 16) % cOne != 0) return false;
    const std::u16string text = DecimalText(aValue);
    // A float shows fifteen significant digits.
    if (aType.Kind == TKind::Float && SignificantDigits(text) > 15) return false;
    // A double literal carries fifteen digits, counted to the column's last place.
    if (aType.Kind == TKind::Decimal && IsDoubleLiteral(text) &&
        (aValue >= Pow10(15 - aType.Scale) * cOne || aValue <= -Pow10(15 - aType.Scale) * cOne))
        return false;
    return true;
}

i128 RandomValue(const TType& aType, std::mt19937_64& aRandom)
{
    const i128 unit = aType.Kind == TKind::Float ? cOne / 16 : Pow10(cPlaces - aType.Scale);
    const i128 half = unit * (Pow10(cPlaces) / unit / 2);
    for (;;)
    {
        i128 value = 0;
        switch (aRandom() % 7)
        {
        case 0:
            value = aType.Min;
            break;
        case 1:
            value = aType.Max;
            break;
        case 2:
            value = (aRandom() % 2 ? aType.Min : aType.Max) -
                    (aRandom() % 2 ? 1 : -1) * unit * i128(aRandom() % 3);
            break;
        case 3:
            value = (i128(aRandom() % 5) - 2) * cOne;
            break;
        case 4:
            value = (i128(aRandom() % 5) - 2) * cOne + (aRandom() % 2 ? half : unit);
            break;
        case 5:
            value = i128(int64_t(aRandom() % 2000001) - 1000000) * unit;
            break;
        default:
        {
            const i128 span = aType.Max / unit;
            value = (i128(aRandom() % uint64_t(std::min<i128>(span, INT64_MAX))) * (aRandom() % 2 ? 1 : -1)) *
                    unit;
        }
        }
        if (Storable(aType, value)) return value;
    }
}

i128 SharedValue(const TType& aType, std::mt19937_64& aRandom)
{
    static const i128 pool[] = {-2, -1, 0, 1, 2, 3, 255, 256, 32767, 65535, 65536};
    for (;;)
    {
        i128 value = pool[aRandom() % std::size(pool)] * cOne;
        if (aRandom() % 3 == 0) value += (aRandom() % 2 ? cOne / 2 : cOne / 4);
        if (Storable(aType, value)) return value;
    }
}

struct TCell
{
    bool Null = false;
    i128 Value = 0;
};

class NumericModelTest : public RowBagFixture
{
  protected:
    // aShared: values drawn from a small pool that every type shares, so that columns of different types
    // meet equal values.
    void Build(const std::u16string& aName, std::mt19937_64& aRandom, size_t aCount, bool aShared = false)
    {
        fName = aName;
        fRows.assign(aCount, {});
        for (auto& row : fRows)
            for (const TType& type : Types())
            {
                TCell cell;
                cell.Null = aRandom() % 10 == 0;
                if (!cell.Null)
                    cell.Value = aShared ? SharedValue(type, aRandom) : RandomValue(type, aRandom);
                row.push_back(cell);
            }
        for (const std::u16string& table : {aName, aName + u"i"})
        {
            std::u16string create = u"CREATE TABLE " + table + u" (id INTEGER";
            for (const TType& type : Types())
                create += u", " + std::u16string(1, type.Name) + u" " + type.Sql;
            ASSERT_EQ(Exec(create + u")").Code, 0u) << Utf16ToUtf8(test::LastMessage());
            for (size_t r = 0; r < fRows.size(); ++r)
            {
                std::u16string insert = u"INSERT INTO " + table + u" VALUES (" + IntToStr(int64_t(r));
                for (size_t c = 0; c < Types().size(); ++c)
                    insert +=
                        u", " + (fRows[r][c].Null ? std::u16string(u"NULL") : DecimalText(fRows[r][c].Value));
                ASSERT_EQ(Exec(insert + u")").Code, 0u)
                    << Utf16ToUtf8(insert) << ": " << Utf16ToUtf8(test::LastMessage());
            }
        }
        for (const TType& type : Types())
        {
            const std::u16string name(1, type.Name);
            ASSERT_EQ(
                Exec(u"CREATE INDEX " + aName + u"x" + name + u" ON " + aName + u"i (" + name + u")").Code,
                0u)
                << Utf16ToUtf8(test::LastMessage());
        }
    }

    std::vector<std::vector<TCell>> fRows;
    std::u16string fName;
};

std::u16string Ids(const std::vector<size_t>& aIds)
{
    std::u16string text;
    for (size_t id : aIds)
        text += (text.empty() ? u"" : u";") + IntToStr(int64_t(id));
    return text;
}

// The ids of a query's rows, sorted numerically, as text.
std::u16string SortedIds(const TRows& aRows)
{
    if (aRows.size() == 1 && aRows[0].starts_with(u"error: ")) return aRows[0];
    std::vector<size_t> ids;
    for (const std::u16string& row : aRows)
        ids.push_back(size_t(std::stoll(Utf16ToUtf8(row))));
    std::sort(ids.begin(), ids.end());
    return Ids(ids);
}

enum class TOp
{
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Between,
    NotBetween,
    In,
};

TEST_F(NumericModelTest, StoredComparedOrderedWithAndWithoutIndexes)
{
    const uint32_t seed = test::TestSeed(20261216);
    std::mt19937_64 random(seed);
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        Build(u"n" + IntToStr(round), random, 16);
        for (size_t c = 0; c < Types().size(); ++c)
        {
            const TType& type = Types()[c];
            const std::u16string column(1, type.Name);
            const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                      ", column " + Utf16ToUtf8(type.Sql);
            // Read back.
            const TRows stored = Ordered(u"SELECT " + column + u" FROM " + fName + u" ORDER BY id");
            ASSERT_EQ(stored.size(), fRows.size()) << where << ": " << Show(stored);
            for (size_t r = 0; r < fRows.size(); ++r)
            {
                const TCell& cell = fRows[r][c];
                if (cell.Null)
                {
                    EXPECT_EQ(stored[r], u"null") << where << " row " << r;
                    continue;
                }
                i128 got = 0;
                EXPECT_TRUE(ReadDecimal(stored[r], got) && got == cell.Value)
                    << where << " row " << r << ": stored " << Utf16ToUtf8(DecimalText(cell.Value))
                    << ", read " << Utf16ToUtf8(stored[r]);
            }
            // Literals: the values themselves, a unit or a half away, and past the ends of the range.
            std::vector<i128> candidates = {0,
                                            cOne,
                                            -cOne,
                                            cOne * 3 / 2,
                                            -cOne / 2,
                                            type.Min - cOne,
                                            type.Max + cOne,
                                            type.Max + cOne / 2,
                                            type.Min - cOne / 2};
            for (const auto& row : fRows)
                if (!row[c].Null)
                    for (i128 offset : {i128(0), i128(0), cOne / 2, -cOne / 2, i128(1), i128(-10), cOne})
                        candidates.push_back(row[c].Value + offset);
            auto literalOf = [&](i128 aValue) -> std::u16string
            {
                std::u16string text = DecimalText(aValue);
                // Past the 64-bit range an integer literal does not read; the engine takes it with a point.
                if (text.find(u'.') == std::u16string::npos &&
                    (aValue / cOne > cInt64Max || aValue / cOne < -cInt64Max))
                    text += u".0";
                return text;
            };
            // Whether a double literal could land on a different side of some value than its decimal.
            auto ambiguous = [&](const std::u16string& aText, i128 aValue)
            {
                if (!IsDoubleLiteral(aText)) return false;
                for (const auto& row : fRows)
                {
                    if (row[c].Null || row[c].Value == aValue) continue;
                    const i128 gap = row[c].Value > aValue ? row[c].Value - aValue : aValue - row[c].Value;
                    const i128 size = aValue < 0 ? -aValue : aValue;
                    if (gap * 1000000000 <= std::max(size, cOne)) return true;
                }
                // Past 2^53 a double does not tell neighbouring integers apart.
                return aValue > (i128(1) << 53) * cOne || aValue < -(i128(1) << 53) * cOne;
            };
            for (int q = 0; q < 14; ++q)
            {
                const TOp op = TOp(random() % 9);
                const i128 a = candidates[random() % candidates.size()];
                i128 b = candidates[random() % candidates.size()];
                i128 e = candidates[random() % candidates.size()];
                const std::u16string la = literalOf(a), lb = literalOf(b), le = literalOf(e);
                const bool reversed = random() % 3 == 0;
                std::u16string condition;
                switch (op)
                {
                case TOp::Eq:
                    condition = reversed ? la + u" = " + column : column + u" = " + la;
                    break;
                case TOp::Ne:
                    condition = column + u" <> " + la;
                    break;
                case TOp::Lt:
                    condition = reversed ? la + u" > " + column : column + u" < " + la;
                    break;
                case TOp::Le:
                    condition = reversed ? la + u" >= " + column : column + u" <= " + la;
                    break;
                case TOp::Gt:
                    condition = reversed ? la + u" < " + column : column + u" > " + la;
                    break;
                case TOp::Ge:
                    condition = reversed ? la + u" <= " + column : column + u" >= " + la;
                    break;
                case TOp::Between:
                    condition = column + u" BETWEEN " + la + u" AND " + lb;
                    break;
                case TOp::NotBetween:
                    condition = column + u" NOT BETWEEN " + la + u" AND " + lb;
                    break;
                case TOp::In:
                    condition = column + u" IN (" + la + u", " + lb + u", " + le + u")";
                    break;
                }
                std::vector<size_t> expected;
                for (size_t r = 0; r < fRows.size(); ++r)
                {
                    if (fRows[r][c].Null) continue;
                    const i128 v = fRows[r][c].Value;
                    bool keep = false;
                    switch (op)
                    {
                    case TOp::Eq:
                        keep = v == a;
                        break;
                    case TOp::Ne:
                        keep = v != a;
                        break;
                    case TOp::Lt:
                        keep = v < a;
                        break;
                    case TOp::Le:
                        keep = v <= a;
                        break;
                    case TOp::Gt:
                        keep = v > a;
                        break;
                    case TOp::Ge:
                        keep = v >= a;
                        break;
                    case TOp::Between:
                        keep = v >= a && v <= b;
                        break;
                    case TOp::NotBetween:
                        keep = !(v >= a && v <= b);
                        break;
                    case TOp::In:
                        keep = v == a || v == b || v == e;
                        break;
                    }
                    if (keep) expected.push_back(r);
                }
                const std::u16string plain =
                    SortedIds(Ordered(u"SELECT id FROM " + fName + u" WHERE " + condition));
                const std::u16string indexed =
                    SortedIds(Ordered(u"SELECT id FROM " + fName + u"i WHERE " + condition));
                EXPECT_EQ(Utf16ToUtf8(indexed), Utf16ToUtf8(plain))
                    << where << ": WHERE " << Utf16ToUtf8(condition);
                const bool skipModel = ambiguous(la, a) || (op >= TOp::Between && ambiguous(lb, b)) ||
                                       (op == TOp::In && ambiguous(le, e));
                if (!skipModel)
                {
                    EXPECT_EQ(Utf16ToUtf8(plain), Utf16ToUtf8(Ids(expected)))
                        << where << ": WHERE " << Utf16ToUtf8(condition);
                }
            }
            // Ascending order, NULLs first, ties by id; MIN and MAX.
            std::vector<size_t> order(fRows.size());
            for (size_t r = 0; r < order.size(); ++r)
                order[r] = r;
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t x, size_t y)
                             {
                                 const TCell &cx = fRows[x][c], &cy = fRows[y][c];
                                 if (cx.Null != cy.Null) return cx.Null;
                                 return !cx.Null && cx.Value < cy.Value;
                             });
            for (const std::u16string& table : {fName, fName + u"i"})
            {
                TRows rows = Ordered(u"SELECT id FROM " + table + u" ORDER BY " + column + u", id");
                std::u16string got;
                for (const std::u16string& row : rows)
                    got += (got.empty() ? u"" : u";") + row;
                EXPECT_EQ(Utf16ToUtf8(got), Utf16ToUtf8(Ids(order)))
                    << where << ": ORDER BY over " << Utf16ToUtf8(table);
                const TRows extremes =
                    Ordered(u"SELECT MIN(" + column + u"), MAX(" + column + u") FROM " + table);
                std::u16string expected = u"null,null";
                size_t first = 0;
                while (first < order.size() && fRows[order[first]][c].Null)
                    ++first;
                if (first < order.size())
                    expected = DecimalText(fRows[order[first]][c].Value) + u"," +
                               DecimalText(fRows[order.back()][c].Value);
                // The one-row result keeps a decimal in 20 digits less its places: wider values do not fit.
                i128 widest = 0;
                for (const auto& row : fRows)
                    if (!row[c].Null)
                        widest = std::max(widest, row[c].Value < 0 ? -row[c].Value : row[c].Value);
                if (std::u16string(type.Sql).starts_with(u"NUMERIC") && type.Scale > 0 &&
                    widest >= Pow10(20 - 2 * type.Scale) * cOne)
                {
                    EXPECT_TRUE(Failed(extremes) && extremes[0].find(u"BCD overflow") != std::u16string::npos)
                        << where << ": MIN/MAX over " << Utf16ToUtf8(table) << " gave " << Show(extremes);
                    continue;
                }
                ASSERT_EQ(extremes.size(), 1u) << where << Show(extremes);
                const std::vector<std::u16string> got2 = Values(extremes[0]);
                i128 lo = 0, hi = 0;
                const bool read = got2.size() == 2 && ReadDecimal(got2[0], lo) && ReadDecimal(got2[1], hi);
                EXPECT_TRUE(first == order.size()
                                ? extremes[0] == expected
                                : read && DecimalText(lo) + u"," + DecimalText(hi) == expected)
                    << where << ": MIN/MAX over " << Utf16ToUtf8(table) << " gave "
                    << Utf16ToUtf8(extremes[0]) << ", model " << Utf16ToUtf8(expected);
            }
        }
    }
}

// Edge cases over one row, each asked of a table without indexes and of one with an index on every
// column; the expected text is the row, or the start of the error.
TEST_F(NumericModelTest, EdgeCases)
{
    for (const char16_t* table : {u"z", u"zi"})
    {
        ASSERT_EQ(
            Exec(u"CREATE TABLE " + std::u16string(table) +
                 u" (n NUMERIC(10,2), p NUMERIC(24,6), m MONEY, i INTEGER, b BIGINT, y TINYINT, f FLOAT)")
                .Code,
            0u);
        ASSERT_EQ(
            Exec(u"INSERT INTO " + std::u16string(table) +
                 u" VALUES (-2790.90, -999999999999999999.999999, -39.9746, 5, 9223372036854775807, 200, "
                 u"0.5)")
                .Code,
            0u)
            << Utf16ToUtf8(test::LastMessage());
    }
    for (const char16_t* column : {u"n", u"p", u"m", u"i", u"b", u"y", u"f"})
        ASSERT_EQ(Exec(u"CREATE INDEX zi_" + std::u16string(column) + u" ON zi (" + column + u")").Code, 0u);
    const struct
    {
        const char16_t* Sql;
        const char16_t* Expected;
    } cases[] = {
        // A decimal or currency column equals the double literal that spells its value.
        {u"SELECT n FROM $ WHERE n = -2790.9", u"-2790.9"},
        {u"SELECT n FROM $ WHERE n <= -2790.9", u"-2790.9"},
        {u"SELECT n FROM $ WHERE -2790.9 >= n", u"-2790.9"},
        {u"SELECT n FROM $ WHERE n IN (1.5, -2790.9)", u"-2790.9"},
        {u"SELECT n FROM $ WHERE n BETWEEN -2790.9 AND 0", u"-2790.9"},
        {u"SELECT m FROM $ WHERE m = -39.9746", u"-39.9746"},
        {u"SELECT m FROM $ WHERE m >= -39.9746", u"-39.9746"},
        {u"SELECT m FROM $ WHERE m < -39.9746", u""},
        {u"SELECT m FROM $ WHERE m > -39.9747", u"-39.9746"},
        {u"SELECT n = -2790.9, m = -39.9746, m <> -39.9746 FROM $", u"true,true,false"},
        {u"SELECT f FROM $ WHERE f = 0.5", u"0.5"},
        // IN takes a decimal for a number, not for a padded text: its text 0.00001 is no match for the
        // double's 1E-5.
        {u"SELECT CAST(0.00001 AS NUMERIC(12,5)) IN (0.00001, 2), CAST(0.000001 AS NUMERIC(24,6)) NOT IN (2, "
         u"0.000001) FROM $",
         u"true,false"},
        {u"SELECT n FROM $ WHERE n IN (-2790.9, 1E-6)", u"-2790.9"},
        // An integer column against a fraction is not against the fraction cut to an integer.
        {u"SELECT i FROM $ WHERE i = 5.5", u""},
        {u"SELECT i FROM $ WHERE i > 4.5", u"5"},
        {u"SELECT i FROM $ WHERE i < 5.5", u"5"},
        {u"SELECT i FROM $ WHERE i >= 5.5", u""},
        {u"SELECT i FROM $ WHERE i IN (5.5, 4.5)", u""},
        {u"SELECT i FROM $ WHERE i BETWEEN 4.9 AND 5.1", u"5"},
        // Literals past the column's range.
        {u"SELECT y FROM $ WHERE y > 255.5", u""},
        {u"SELECT y FROM $ WHERE y < 300", u"200"},
        {u"SELECT y FROM $ WHERE y > -1", u"200"},
        {u"SELECT y FROM $ WHERE y BETWEEN -5 AND 300", u"200"},
        {u"SELECT i FROM $ WHERE i < 3000000000", u"5"},
        {u"SELECT i FROM $ WHERE i > -3000000000", u"5"},
        {u"SELECT b FROM $ WHERE b < 9223372036854775807.5", u"9223372036854775807"},
        {u"SELECT b FROM $ WHERE b > 9223372036854775806.5", u"9223372036854775807"},
        {u"SELECT b FROM $ WHERE b = 9223372036854775806.5", u""},
        {u"SELECT p FROM $ WHERE p = -999999999999999999.999999", u"-999999999999999999.999999"},
        {u"SELECT p FROM $ WHERE p > -999999999999999999.9999995", u"-999999999999999999.999999"},
        {u"SELECT p FROM $ WHERE p < -999999999999999999.9999995", u""},
        // Integer arithmetic widens to 64 bits; past them it is an error.
        {u"SELECT y * y * y * y * y, y - 201, i * 1000000000, -7 / 2, i / 2, i / 2.0 FROM $",
         u"320000000000,-1,5000000000,-3,2,2.5"},
        {u"SELECT b + 1 FROM $", u"error: "},
        {u"SELECT b * 2 FROM $", u"error: "},
        {u"SELECT -b - 2 FROM $", u"error: "},
        {u"SELECT b - b - 1 FROM $", u"-1"},
        // Decimals: exact, a zero divisor and too many digits are errors.
        {u"SELECT p + 1, ABS(p), m * m, n * 1.5 FROM $",
         u"-999999999999999998.999999,999999999999999999.999999,1597.9686,-4186.35"},
        {u"SELECT n / 0 FROM $", u"error: QumraDB: Division by 0."},
        {u"SELECT p * 10 FROM $", u"error: QumraDB: QumraDB: BCD overflow"},
        {u"SELECT m * 100000000000000 FROM $", u"error: "},
        // CAST to an integer truncates toward zero and checks the target's range.
        {u"SELECT CAST(2.5 AS INTEGER), CAST(-2.5 AS INTEGER), CAST(-0.5 AS WORD), CAST(m AS INTEGER) FROM $",
         u"2,-2,0,-39"},
        {u"SELECT CAST(2147483647.5 AS INTEGER), CAST(p AS BIGINT) FROM $",
         u"2147483647,-999999999999999999"},
        {u"SELECT CAST(-1 AS TINYINT) FROM $", u"error: QumraDB: Range error while casting: byte value"},
        {u"SELECT CAST(256 AS BYTE) FROM $", u"error: QumraDB: Range error while casting: byte value"},
        {u"SELECT CAST(n AS TINYINT) FROM $", u"error: QumraDB: Range error while casting: byte value"},
        {u"SELECT CAST(65536 AS WORD) FROM $", u"error: QumraDB: Range error while casting: word value"},
        {u"SELECT CAST(-1 AS DWORD) FROM $", u"error: QumraDB: Range error while casting: dword value"},
        {u"SELECT CAST(4294967296 AS DWORD) FROM $",
         u"error: QumraDB: Range error while casting: dword value"},
        {u"SELECT CAST(-32769 AS SMALLINT) FROM $",
         u"error: QumraDB: Range error while casting: smallint value"},
        // CAST to a decimal drops the places past its scale; too many integer digits are an error.
        {u"SELECT CAST(2.555 AS NUMERIC(10,2)), CAST(-2.555 AS NUMERIC(10,2)), CAST(99999999.995 AS "
         u"NUMERIC(10,2)) "
         u"FROM $",
         u"2.55,-2.55,99999999.99"},
        {u"SELECT CAST(m AS NUMERIC(10,2)), CAST(n AS MONEY), CAST(1.23456789 AS NUMERIC(20,6)) FROM $",
         u"-39.97,-2790.9,1.234567"},
        {u"SELECT CAST(b AS NUMERIC(20,0)) FROM $", u"9223372036854775807"},
        {u"SELECT CAST(123456789012 AS NUMERIC(10,2)) FROM $", u"error: BCD overflow"},
        {u"SELECT CAST(12345.678 AS NUMERIC(6,2)) FROM $", u"error: BCD overflow"},
        {u"SELECT CAST(p AS MONEY) FROM $", u"error: BCD overflow"},
        {u"SELECT CAST(b AS MONEY) FROM $", u"error: BCD overflow"},
        {u"SELECT CAST(p AS NUMERIC(12,5)) FROM $", u"error: BCD overflow"},
        // Aggregates: the sum of integers is a BIGINT, the average of integers is cut to one.
        {u"SELECT SUM(y), AVG(i), AVG(f), SUM(m), AVG(m), AVG(n) FROM $",
         u"200,5,0.5,-39.9746,-39.9746,-2790.9"},
        // The one-row result keeps a decimal in 20 digits less its places.
        {u"SELECT MIN(p) FROM $", u"error: QumraDB: QumraDB: BCD overflow"},
        {u"SELECT MIN(p) FROM $ GROUP BY i", u"-999999999999999999.999999"},
    };
    for (const auto& c : cases)
        for (const char16_t* table : {u"z", u"zi"})
        {
            std::u16string sql = c.Sql;
            sql.replace(sql.find(u'$'), 1, table);
            const TRows rows = Ordered(sql);
            std::u16string got;
            for (const std::u16string& row : rows)
                got += (got.empty() ? u"" : u";") + row;
            const std::u16string expected = c.Expected;
            if (expected.starts_with(u"error: "))
                EXPECT_TRUE(Failed(rows) && got.starts_with(expected))
                    << Utf16ToUtf8(sql) << " gave " << Show(rows);
            else
                EXPECT_EQ(Utf16ToUtf8(got), Utf16ToUtf8(expected)) << Utf16ToUtf8(sql);
        }
}

// Two columns of different types compared with each other, in one table and across a join whose inner
// side has an index on its column: the index is sought with the outer value, which must not be cut to
// the inner column's type.
TEST_F(NumericModelTest, ColumnsOfDifferentTypesComparedAndJoined)
{
    const uint32_t seed = test::TestSeed(20261217);
    std::mt19937_64 random(seed);
    const char16_t* const ops[] = {u"=", u"<", u">=", u"<>"};
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        Build(u"j" + IntToStr(round), random, 12, true);
        for (int q = 0; q < 24; ++q)
        {
            const size_t c1 = random() % Types().size(), c2 = random() % Types().size();
            const size_t o = random() % std::size(ops);
            const std::u16string x(1, Types()[c1].Name), y(1, Types()[c2].Name), op = ops[o];
            auto holds = [&](i128 a, i128 b)
            {
                switch (o)
                {
                case 0:
                    return a == b;
                case 1:
                    return a < b;
                case 2:
                    return a >= b;
                default:
                    return a != b;
                }
            };
            const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                      ": " + Utf16ToUtf8(Types()[c1].Sql) + " " + Utf16ToUtf8(op) + " " +
                                      Utf16ToUtf8(Types()[c2].Sql);
            // Within a row.
            std::vector<size_t> expected;
            for (size_t r = 0; r < fRows.size(); ++r)
                if (!fRows[r][c1].Null && !fRows[r][c2].Null && holds(fRows[r][c1].Value, fRows[r][c2].Value))
                    expected.push_back(r);
            for (const std::u16string& table : {fName, fName + u"i"})
                EXPECT_EQ(Utf16ToUtf8(SortedIds(
                              Ordered(u"SELECT id FROM " + table + u" WHERE " + x + u" " + op + u" " + y))),
                          Utf16ToUtf8(Ids(expected)))
                    << where << " over " << Utf16ToUtf8(table);
            // Across a join.
            std::vector<size_t> pairs;
            for (size_t r = 0; r < fRows.size(); ++r)
                for (size_t s = 0; s < fRows.size(); ++s)
                    if (!fRows[r][c1].Null && !fRows[s][c2].Null &&
                        holds(fRows[r][c1].Value, fRows[s][c2].Value))
                        pairs.push_back(r * 100 + s);
            for (const std::u16string& inner : {fName, fName + u"i"})
                EXPECT_EQ(
                    Utf16ToUtf8(SortedIds(Ordered(u"SELECT a.id * 100 + b.id FROM " + fName + u" a, " +
                                                  inner + u" b WHERE a." + x + u" " + op + u" b." + y))),
                    Utf16ToUtf8(Ids(pairs)))
                    << where << " joined with " << Utf16ToUtf8(inner);
        }
    }
}

// Integer arithmetic across the widths: exact, typed BIGINT, and an error past the 64-bit range; over
// the columns of both tables, as a constant of the columns' types, and in WHERE.
TEST_F(NumericModelTest, IntegerArithmeticAcrossWidths)
{
    const uint32_t seed = test::TestSeed(20261218);
    std::mt19937_64 random(seed);
    std::vector<size_t> integers;
    for (size_t c = 0; c < Types().size(); ++c)
        // A DWORD value from 2^31 up is read as a double, and computes as one: it is left out here.
        if (Types()[c].Kind == TKind::Integer && Types()[c].Name != u'u') integers.push_back(c);
    const char16_t* const ops[] = {u"+", u"-", u"*"};
    for (int round = 0; round < test::ScaledRounds(); ++round)
    {
        Build(u"a" + IntToStr(round), random, 12);
        for (int q = 0; q < 20; ++q)
        {
            const size_t c1 = integers[random() % integers.size()], c2 = integers[random() % integers.size()];
            const size_t o = random() % std::size(ops);
            const std::u16string x(1, Types()[c1].Name), y(1, Types()[c2].Name);
            const std::u16string expression = x + u" " + ops[o] + u" " + y;
            const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                      ": " + Utf16ToUtf8(Types()[c1].Sql) + " " + Utf16ToUtf8(ops[o]) + " " +
                                      Utf16ToUtf8(Types()[c2].Sql);
            // The model, in whole units; NULL as nullopt, an error as a value past the range.
            std::vector<std::optional<i128>> model;
            bool anyError = false;
            for (const auto& row : fRows)
            {
                if (row[c1].Null || row[c2].Null)
                {
                    model.push_back(std::nullopt);
                    continue;
                }
                const i128 a = row[c1].Value / cOne, b = row[c2].Value / cOne;
                const i128 r = o == 0 ? a + b : o == 1 ? a - b : a * b;
                model.push_back(r);
                anyError = anyError || r > cInt64Max || r < -cInt64Max - 1;
            }
            auto text = [](const std::optional<i128>& aValue)
            { return aValue ? DecimalText(*aValue * cOne) : std::u16string(u"null"); };
            for (const std::u16string& table : {fName, fName + u"i"})
            {
                const TRows rows = Ordered(u"SELECT " + expression + u" FROM " + table + u" ORDER BY id");
                if (anyError)
                {
                    EXPECT_TRUE(Failed(rows))
                        << where << " over " << Utf16ToUtf8(table) << " gave " << Show(rows);
                    continue;
                }
                ASSERT_EQ(rows.size(), model.size()) << where << ": " << Show(rows);
                for (size_t r = 0; r < rows.size(); ++r)
                    EXPECT_EQ(Utf16ToUtf8(rows[r]), Utf16ToUtf8(text(model[r])))
                        << where << " over " << Utf16ToUtf8(table) << ", row " << r;
            }
            // As a constant of the columns' types, for a few rows.
            for (int k = 0; k < 3; ++k)
            {
                const size_t r = random() % fRows.size();
                auto typed = [&](size_t aColumn)
                {
                    const TCell& cell = fRows[r][aColumn];
                    return u"CAST(" + (cell.Null ? std::u16string(u"NULL") : DecimalText(cell.Value)) +
                           u" AS " + Types()[aColumn].Sql + u")";
                };
                const std::u16string constant = typed(c1) + u" " + ops[o] + u" " + typed(c2);
                const TRows rows = Ordered(u"SELECT " + constant + u" FROM " + fName + u" WHERE id = 0");
                const bool error = model[r] && (*model[r] > cInt64Max || *model[r] < -cInt64Max - 1);
                if (error)
                    EXPECT_TRUE(Failed(rows))
                        << where << ", constant " << Utf16ToUtf8(constant) << " gave " << Show(rows);
                else
                    EXPECT_EQ(Show(rows), Utf16ToUtf8(text(model[r])))
                        << where << ", constant " << Utf16ToUtf8(constant);
            }
            // In WHERE, equal to one row's value.
            if (anyError) continue;
            std::vector<size_t> valued;
            for (size_t r = 0; r < model.size(); ++r)
                if (model[r]) valued.push_back(r);
            if (valued.empty()) continue;
            const i128 value = *model[valued[random() % valued.size()]];
            std::vector<size_t> expected;
            for (size_t r = 0; r < model.size(); ++r)
                if (model[r] && *model[r] == value) expected.push_back(r);
            const std::u16string literal =
                value == -cInt64Max - 1 ? u"(-9223372036854775807 - 1)" : DecimalText(value * cOne);
            for (const std::u16string& table : {fName, fName + u"i"})
                EXPECT_EQ(Utf16ToUtf8(SortedIds(Ordered(u"SELECT id FROM " + table + u" WHERE " + expression +
                                                        u" = " + literal))),
                          Utf16ToUtf8(Ids(expected)))
                    << where << " = " << Utf16ToUtf8(literal) << " over " << Utf16ToUtf8(table);
        }
    }
}

} // namespace
} // namespace qm::sqltest
