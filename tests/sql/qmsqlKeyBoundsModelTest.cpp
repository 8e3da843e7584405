// Conditions that the optimizer may turn into key bounds, over a small random table with a column of
// every indexable type (integers of three widths, NUMERIC, DOUBLE, DATE, TIME, TIMESTAMP, CHAR,
// VARCHAR, NVARCHAR) holding the edges of each type, NULLs and duplicates, under random indexes
// (single-column, composite, unique, descending, case-insensitive). Each statement (=, <>, <, <=, >,
// >=, BETWEEN either way round, IN lists with duplicates and NULL, IS [NOT] NULL, LIKE with '_', '%'
// and ESCAPE, the prefix operator %, UPPER, constants of another type than the column, AND, OR and
// NOT of them, conditions on a composite index's prefix) runs as planned and with the optimizer off
// ("#I-"), which must agree, and against a model of the comparison rules: three-valued logic (a
// NULL in an IN list makes a miss unknown), numbers compared by value, texts by code unit, a CHAR column
// without its trailing blanks (and, under IN and LIKE, without its leading ones), a VARCHAR with them.
// Prepared statements run again with new parameter values the same way. The rows come back as a multiset, in
// the order of the indexed column both ways, and as COUNT, MIN and MAX. Table cases keep the faults
// found this way, reduced.

#include "SqlModelValueTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

enum TKind
{
    kInteger,
    kDecimal,
    kFloat,
    kDate,
    kTime,
    kStamp,
    kChar,
    kVarChar,
    kWide
};

bool IsTextKind(TKind aKind)
{
    return aKind == kChar || aKind == kVarChar || aKind == kWide;
}

// A cell of the model: numbers (dates and times as milliseconds) exact in a long double.
struct TCell
{
    bool Null = true;
    long double Num = 0;
    std::u16string Text;
};

TCell NumCell(long double aValue)
{
    return {false, aValue, u""};
}
TCell TextCell(const std::u16string& aText)
{
    return {false, 0, aText};
}

// A constant: its SQL text and the model's value, or no model value where the comparison's meaning
// across types is the engine's own (a text against a number).
struct TConstant
{
    std::u16string Sql;
    std::optional<TCell> Value;
    // Numbers for a numeric column, texts for a text column, times for a time column.
    bool SameFamily = true;
};

int64_t DaysFromCivil(int y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return int64_t(era) * 146097 + int64_t(doe) - 719468;
}

// Milliseconds of "yyyy-mm-dd", "hh:mm:ss[.fff]" or both.
long double Millis(const std::string& aText)
{
    long double ms = 0;
    size_t at = 0;
    if (aText.size() >= 10 && aText[4] == '-')
    {
        const int y = std::stoi(aText.substr(0, 4));
        const unsigned m = unsigned(std::stoi(aText.substr(5, 2))),
                       d = unsigned(std::stoi(aText.substr(8, 2)));
        ms = (long double)(DaysFromCivil(y, m, d) - DaysFromCivil(1899, 12, 30)) * 86400000.0L;
        at = 11;
    }
    if (at < aText.size())
    {
        const int h = std::stoi(aText.substr(at, 2)), mi = std::stoi(aText.substr(at + 3, 2)),
                  s = std::stoi(aText.substr(at + 6, 2));
        int f = 0;
        if (aText.size() > at + 9) f = std::stoi(aText.substr(at + 9, 3));
        ms += (long double)(((h * 60 + mi) * 60 + s) * 1000 + f);
    }
    return ms;
}

TConstant Number(const char* aText, bool aSameFamily = true)
{
    return {Utf8ToUtf16(aText), NumCell(std::strtold(aText, nullptr)), aSameFamily};
}
TConstant Moment(const char* aKeyword, const char* aText, bool aSameFamily = true)
{
    return {Utf8ToUtf16(std::string(aKeyword) + " '" + aText + "'"), NumCell(Millis(aText)), aSameFamily};
}
TConstant Quoted(const std::u16string& aText)
{
    std::u16string sql = u"'";
    for (char16_t c : aText)
        sql += c == u'\'' ? std::u16string(u"''") : std::u16string(1, c);
    return {sql + u"'", TextCell(aText), true};
}
TConstant Foreign(const char16_t* aSql)
{
    return {aSql, std::nullopt, false};
}
TConstant NullConstant()
{
    return {u"NULL", TCell{}, true};
}

struct TColumn
{
    const char16_t* Name;
    const char16_t* Sql;
    TKind Kind;
    // The values the rows take (duplicates come from the small pools) and the constants conditions use
    // besides them.
    std::vector<TConstant> Values;
    std::vector<TConstant> Constants;
};

std::vector<TConstant> Texts(std::initializer_list<const char16_t*> aTexts)
{
    std::vector<TConstant> list;
    for (const char16_t* text : aTexts)
        list.push_back(Quoted(text));
    return list;
}

const std::vector<TColumn>& Columns()
{
    static const std::vector<TColumn> columns = []
    {
        std::vector<TColumn> list;
        const std::vector<TConstant> foreignToNumbers = {Foreign(u"'7'"), Number("1e20"), Number("-1e20"),
                                                         Number("2.5"), Number("-2.5")};
        list.push_back(
            {u"si",
             u"SMALLINT",
             kInteger,
             {Number("-32768"), Number("32767"), Number("0"), Number("-1"), Number("1"), Number("7"),
              Number("100")},
             {Number("32768"), Number("-32769"), Number("7.0"), Number("2147483648"), Number("6.5")}});
        list.push_back({u"i",
                        u"INTEGER",
                        kInteger,
                        {Number("-2147483648"), Number("2147483647"), Number("0"), Number("-1"), Number("1"),
                         Number("7"), Number("-5")},
                        {Number("2147483648"), Number("-2147483649"), Number("7.5"), Number("-0.5")}});
        list.push_back({u"bi",
                        u"BIGINT",
                        kInteger,
                        {Number("-9223372036854775807"), Number("9223372036854775807"), Number("0"),
                         Number("-1"), Number("7"), Number("2147483648"), Number("-2147483649")},
                        {Number("7.5"), Number("0.5"), Number("4294967296")}});
        list.push_back({u"n",
                        u"NUMERIC(12,2)",
                        kDecimal,
                        {Number("0"), Number("-0.5"), Number("2.5"), Number("7"), Number("7.25"),
                         Number("1234567.75"), Number("-1234567.75"), Number("0.01")},
                        {Number("2.499"), Number("0.001"), Number("3"), Number("7.251"), Number("-0.75")}});
        list.push_back({u"f",
                        u"DOUBLE PRECISION",
                        kFloat,
                        {Number("0"), Number("-1.5"), Number("0.25"), Number("1e300"), Number("-1e300"),
                         Number("7"), Number("3.5"), Number("1e-5")},
                        {Number("0.2"), Number("3"), Number("-1e301")}});
        list.push_back(
            {u"d",
             u"DATE",
             kDate,
             {Moment("DATE", "1850-01-01"), Moment("DATE", "1899-12-30"), Moment("DATE", "1900-01-01"),
              Moment("DATE", "2000-02-29"), Moment("DATE", "2020-01-01"), Moment("DATE", "2020-01-02"),
              Moment("DATE", "9999-12-31")},
             {Moment("DATE", "2019-12-31"), Moment("DATE", "2020-01-03")}});
        list.push_back({u"t",
                        u"TIME",
                        kTime,
                        {Moment("TIME", "00:00:00"), Moment("TIME", "06:30:00"), Moment("TIME", "12:00:00"),
                         Moment("TIME", "12:00:01"), Moment("TIME", "23:59:59")},
                        {Moment("TIME", "11:59:59"), Moment("TIME", "12:00:00.500")}});
        list.push_back(
            {u"ts",
             u"TIMESTAMP",
             kStamp,
             {Moment("TIMESTAMP", "2020-01-01 00:00:00"), Moment("TIMESTAMP", "2020-01-01 12:00:00"),
              Moment("TIMESTAMP", "2020-01-01 12:00:00.500"), Moment("TIMESTAMP", "1899-12-30 00:00:00"),
              Moment("TIMESTAMP", "1850-06-01 00:00:00"), Moment("TIMESTAMP", "9999-12-31 23:59:59")},
             {Moment("TIMESTAMP", "2020-01-01 12:00:00.498"), Moment("TIMESTAMP", "2020-01-01 12:00:00.502"),
              Moment("TIMESTAMP", "2019-12-31 23:59:59")}});
        list.push_back({u"c", u"CHAR(6)", kChar,
                        Texts({u"", u"ab", u"AB", u"Ab", u"ab ", u" ab", u"a b", u"abc", u"b", u"z", u"Z",
                               u"a_b", u"a%b", u"abcdef", u"\u65E5", u"\uFF5A"}),
                        Texts({u"ab  ", u"a", u"abcdefghij", u"abcdef ", u"\u65E5"})});
        list.push_back({u"v", u"VARCHAR(8)", kVarChar,
                        Texts({u"", u"ab", u"AB", u"ab ", u" ab", u"a b", u"abc", u"ab  ", u"b", u"z", u"a_b",
                               u"a%", u"abcdefgh", u"\u65E5\u672C", u"\uFF5A", u"a\uFF5A"}),
                        Texts({u"a", u"abcdefghij", u"Z", u"\u65E5"})});
        list.push_back({u"w", u"NVARCHAR(8)", kWide,
                        Texts({u"", u"ab", u"AB", u"ab ", u" ab", u"abc", u"b", u"z", u"\u65E5\u672C",
                               u"\u306B\u307B\u3093", u"ab\u65E5", u"\uFF21\uFF22", u"a_b"}),
                        Texts({u"a", u"\u65E5", u"abcdefghij", u"\u306B"})});
        for (TColumn& column : list)
        {
            if (column.Kind == kInteger || column.Kind == kDecimal || column.Kind == kFloat)
                column.Constants.insert(column.Constants.end(), foreignToNumbers.begin(),
                                        foreignToNumbers.end());
            else if (IsTextKind(column.Kind))
            {
                column.Constants.push_back(Foreign(u"7"));
            }
        }
        return list;
    }();
    return columns;
}

// The table's columns after "id".
const TColumn& Col(int aColumn)
{
    return Columns()[size_t(aColumn)];
}
int ColumnCount()
{
    return int(Columns().size());
}

std::u16string TrimRight(std::u16string aText)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
    return aText;
}
std::u16string TrimBoth(std::u16string aText)
{
    aText = TrimRight(aText);
    size_t lead = 0;
    while (lead < aText.size() && aText[lead] <= u' ')
        ++lead;
    return aText.substr(lead);
}
std::u16string Upper(std::u16string aText)
{
    for (char16_t& c : aText)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return aText;
}

// Three-valued truth: 0 false, 1 true, 2 unknown; no value where the model cannot tell.
using TTruth = std::optional<int>;

TTruth And(TTruth a, TTruth b)
{
    if ((a && *a == 0) || (b && *b == 0)) return 0;
    if (!a || !b) return std::nullopt;
    return *a == 2 || *b == 2 ? 2 : 1;
}
TTruth Or(TTruth a, TTruth b)
{
    if ((a && *a == 1) || (b && *b == 1)) return 1;
    if (!a || !b) return std::nullopt;
    return *a == 2 || *b == 2 ? 2 : 0;
}
TTruth Not(TTruth a)
{
    if (!a) return std::nullopt;
    return *a == 2 ? 2 : 1 - *a;
}

// The order of two non-NULL cells of a column; a text as the column compares it.
int Order(TKind aKind, const TCell& a, const TCell& b)
{
    if (IsTextKind(aKind))
    {
        const std::u16string x = aKind == kChar ? TrimRight(a.Text) : a.Text;
        const std::u16string& y = b.Text;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Integers exactly; anything with a fraction as the double the engine holds.
    if (std::floor(a.Num) != a.Num || std::floor(b.Num) != b.Num || std::fabs(a.Num) > 1e19L ||
        std::fabs(b.Num) > 1e19L)
    {
        const double x = double(a.Num), y = double(b.Num);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    return a.Num < b.Num ? -1 : a.Num > b.Num ? 1 : 0;
}

bool LikeMatch(const std::u16string& aText, size_t aAt, const std::u16string& aPattern, size_t aPat,
               char16_t aEscape)
{
    while (aPat < aPattern.size())
    {
        const char16_t p = aPattern[aPat];
        if (aEscape && p == aEscape && aPat + 1 < aPattern.size())
        {
            if (aAt >= aText.size() || aText[aAt] != aPattern[aPat + 1]) return false;
            aAt++, aPat += 2;
            continue;
        }
        if (p == u'%')
        {
            for (size_t from = aAt; from <= aText.size(); ++from)
                if (LikeMatch(aText, from, aPattern, aPat + 1, aEscape)) return true;
            return false;
        }
        if (aAt >= aText.size()) return false;
        if (p != u'_' && aText[aAt] != p) return false;
        ++aAt, ++aPat;
    }
    return aAt == aText.size();
}

// A condition on the table's row: a tree whose leaves are predicates on one column.
struct TCond
{
    enum TType
    {
        cCompare,
        cBetween,
        cIn,
        cIsNull,
        cLike,
        cUpperEq,
        cAnd,
        cOr,
        cNot
    } Type = cCompare;
    int Column = 0;
    std::u16string Op;
    bool Mirrored = false;
    bool Negated = false;
    bool IgnoreCase = false;
    std::vector<TConstant> Args;
    std::u16string Pattern;
    char16_t Escape = 0;
    std::vector<TCond> Parts;
};

// Milliseconds of a moment constant as the column holds it: a DATE compared with a TIMESTAMP keeps its
// time; a TIME has no date.
// A literal beside a CHAR column loses its trailing blanks as the column's value does; a parameter
// (aPadded False) keeps them.
TTruth Compare(const TColumn& aColumn, const TCell& aCell, const std::u16string& aOp, const TConstant& aValue,
               bool aPadded = true)
{
    if (!aValue.Value) return std::nullopt;
    if (aCell.Null || aValue.Value->Null) return 2;
    TCell value = *aValue.Value;
    if (aColumn.Kind == kChar && aPadded) value.Text = TrimRight(value.Text);
    const int order = Order(aColumn.Kind, aCell, value);
    return model::OrderSatisfies(aOp, order) ? 1 : 0;
}

std::u16string Mirror(const std::u16string& aOp)
{
    return aOp == u"<" ? u">" : aOp == u"<=" ? u">=" : aOp == u">" ? u"<" : aOp == u">=" ? u"<=" : aOp;
}

using TRow = std::vector<TCell>; // [0] is id

TTruth Eval(const TCond& aCond, const TRow& aRow)
{
    switch (aCond.Type)
    {
    case TCond::cCompare:
        return Compare(Col(aCond.Column), aRow[size_t(aCond.Column) + 1], aCond.Op, aCond.Args[0]);
    case TCond::cBetween:
    {
        const TCell& cell = aRow[size_t(aCond.Column) + 1];
        const TTruth inside = And(Compare(Col(aCond.Column), cell, u">=", aCond.Args[0]),
                                  Compare(Col(aCond.Column), cell, u"<=", aCond.Args[1]));
        return aCond.Negated ? Not(inside) : inside;
    }
    case TCond::cIn:
    {
        const TColumn& column = Col(aCond.Column);
        const TCell& cell = aRow[size_t(aCond.Column) + 1];
        for (const TConstant& arg : aCond.Args)
            if (!arg.Value || !arg.SameFamily) return std::nullopt;
        if (cell.Null) return 2;
        // A NULL in the list makes a miss unknown.
        bool found = false, unknown = false;
        for (const TConstant& arg : aCond.Args)
        {
            if (arg.Value->Null)
            {
                unknown = true;
                continue;
            }
            if (column.Kind == kChar)
                found = found || TrimBoth(cell.Text) == TrimBoth(arg.Value->Text);
            else
                found = found || Order(column.Kind, cell, *arg.Value) == 0;
        }
        if (!found && unknown) return 2;
        return found != aCond.Negated ? 1 : 0;
    }
    case TCond::cIsNull:
        return aRow[size_t(aCond.Column) + 1].Null != aCond.Negated ? 1 : 0;
    case TCond::cLike:
    {
        const TCell& cell = aRow[size_t(aCond.Column) + 1];
        if (cell.Null) return 2;
        std::u16string text = cell.Text;
        // A CHAR value is matched without its blanks, or as the padded blanks it is when that leaves none.
        if (Col(aCond.Column).Kind == kChar) text = TrimBoth(text).empty() ? u"      " : TrimBoth(text);
        std::u16string pattern = aCond.Pattern;
        if (aCond.IgnoreCase) text = Upper(text), pattern = Upper(pattern);
        return LikeMatch(text, 0, pattern, 0, aCond.Escape) != aCond.Negated ? 1 : 0;
    }
    case TCond::cUpperEq:
    {
        const TCell& cell = aRow[size_t(aCond.Column) + 1];
        if (cell.Null) return 2;
        const std::u16string text = Col(aCond.Column).Kind == kChar ? TrimRight(cell.Text) : cell.Text;
        std::u16string value = aCond.Args[0].Value->Text;
        if (Col(aCond.Column).Kind == kChar) value = TrimRight(value);
        return Upper(text) == value ? 1 : 0;
    }
    case TCond::cAnd:
        return And(Eval(aCond.Parts[0], aRow), Eval(aCond.Parts[1], aRow));
    case TCond::cOr:
        return Or(Eval(aCond.Parts[0], aRow), Eval(aCond.Parts[1], aRow));
    case TCond::cNot:
        return Not(Eval(aCond.Parts[0], aRow));
    }
    return std::nullopt;
}

// A constant of another family than its column: the type check refuses it where the comparison first
// runs, which a key lookup, a short cut of AND or OR, or an empty table may never reach.
bool HasForeign(const TCond& aCond)
{
    for (const TConstant& arg : aCond.Args)
        if (!arg.SameFamily) return true;
    for (const TCond& part : aCond.Parts)
        if (HasForeign(part)) return true;
    return false;
}

std::u16string Sql(const TCond& aCond)
{
    const std::u16string column = Col(aCond.Column).Name;
    switch (aCond.Type)
    {
    case TCond::cCompare:
        return aCond.Mirrored ? aCond.Args[0].Sql + u" " + Mirror(aCond.Op) + u" " + column
                              : column + u" " + aCond.Op + u" " + aCond.Args[0].Sql;
    case TCond::cBetween:
        return column + (aCond.Negated ? u" NOT BETWEEN " : u" BETWEEN ") + aCond.Args[0].Sql + u" AND " +
               aCond.Args[1].Sql;
    case TCond::cIn:
    {
        std::u16string text = column + (aCond.Negated ? u" NOT IN (" : u" IN (");
        for (size_t i = 0; i < aCond.Args.size(); ++i)
            text += (i ? u", " : u"") + aCond.Args[i].Sql;
        return text + u")";
    }
    case TCond::cIsNull:
        return column + (aCond.Negated ? u" IS NOT NULL" : u" IS NULL");
    case TCond::cLike:
        return column + (aCond.Negated ? u" NOT LIKE " : u" LIKE ") + Quoted(aCond.Pattern).Sql +
               (aCond.Escape ? u" ESCAPE '" + std::u16string(1, aCond.Escape) + u"'" : u"") +
               (aCond.IgnoreCase ? u" IGNORE CASE" : u"");
    case TCond::cUpperEq:
        return u"UPPER(" + column + u") = " + aCond.Args[0].Sql;
    case TCond::cAnd:
        return u"(" + Sql(aCond.Parts[0]) + u" AND " + Sql(aCond.Parts[1]) + u")";
    case TCond::cOr:
        return u"(" + Sql(aCond.Parts[0]) + u" OR " + Sql(aCond.Parts[1]) + u")";
    case TCond::cNot:
        return u"NOT (" + Sql(aCond.Parts[0]) + u")";
    }
    return u"";
}

// An index: its columns (table column numbers), each maybe descending or ignoring case.
struct TIndex
{
    struct TPart
    {
        int Column;
        bool Desc = false, IgnoreCase = false;
    };
    std::vector<TPart> Parts;
    bool Unique = false;
};

// An 8-bit text column sorts by the bytes of its code page: the order of its code units holds for ASCII.
bool CodeUnitOrdered(TKind aKind, const TCell& aCell)
{
    if (aKind != kChar && aKind != kVarChar) return true;
    return std::all_of(aCell.Text.begin(), aCell.Text.end(), [](char16_t c) { return c <= 0x7F; });
}

// A cell as the engine shows it, against the model's.
bool ShowsAs(TKind aKind, const std::u16string& aText, const TCell& aCell)
{
    if (aText == u"null" || aCell.Null) return aText == u"null" && aCell.Null;
    if (IsTextKind(aKind))
        return aKind == kChar ? TrimRight(aText) == TrimRight(aCell.Text) : aText == aCell.Text;
    if (aKind == kDate || aKind == kTime || aKind == kStamp) return true; // shown in the engine's own form
    try
    {
        const long double value = std::stold(Utf16ToUtf8(aText));
        return std::fabs(value - aCell.Num) <= 1e-9L * (1 + std::fabs(aCell.Num));
    }
    catch (...)
    {
        return false;
    }
}

class KeyBoundsModelTest : public RowBagFixture
{
  protected:
    // A table "k" of aRows rows and the given indexes.
    void BuildTable(std::mt19937& aRandom, int aRows, std::vector<TIndex> aIndexes)
    {
        if (fBuilt)
        {
            ASSERT_EQ(Exec(u"DROP TABLE k").Code, 0u) << Utf16ToUtf8(test::LastMessage());
        }
        fBuilt = true;
        std::u16string create = u"CREATE TABLE k (id INTEGER";
        for (const TColumn& column : Columns())
            create += u", " + std::u16string(column.Name) + u" " + column.Sql;
        ASSERT_EQ(Exec(create + u")").Code, 0u) << Utf16ToUtf8(test::LastMessage());
        fRows.clear();
        const int nullOdds = 3 + int(aRandom() % 6);
        for (int r = 0; r < aRows; ++r)
        {
            TRow row{NumCell(r + 1)};
            for (const TColumn& column : Columns())
            {
                // A column draws from a part of its pool in some rounds, so that duplicates abound.
                if (aRandom() % nullOdds == 0)
                    row.push_back({});
                else
                {
                    TCell cell = *column.Values[aRandom() % column.Values.size()].Value;
                    if (column.Kind == kChar) cell.Text = TrimRight(cell.Text);
                    row.push_back(cell);
                }
            }
            fRows.push_back(std::move(row));
        }
        for (size_t at = 0; at < fRows.size(); at += 50)
        {
            std::u16string insert = u"INSERT INTO k VALUES ";
            for (size_t r = at; r < std::min(at + 50, fRows.size()); ++r)
            {
                insert += (r > at ? u", (" : u"(") + IntToStr(int64_t(r + 1));
                for (int c = 0; c < ColumnCount(); ++c)
                    insert += u", " + SqlOf(c, fRows[r][size_t(c) + 1]);
                insert += u")";
            }
            ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        }
        fIndexes = std::move(aIndexes);
        for (size_t i = 0; i < fIndexes.size(); ++i)
        {
            const TIndex& index = fIndexes[i];
            std::u16string text = std::u16string(index.Unique ? u"CREATE UNIQUE INDEX" : u"CREATE INDEX") +
                                  u" k" + IntToStr(int64_t(i)) + u" ON k (";
            for (size_t p = 0; p < index.Parts.size(); ++p)
            {
                const TIndex::TPart& part = index.Parts[p];
                text += (p ? u", " : u"") + std::u16string(part.Column < 0 ? u"id" : Col(part.Column).Name) +
                        (part.IgnoreCase ? u" IGNORE CASE" : u"") + (part.Desc ? u" DESC" : u"");
            }
            ASSERT_EQ(Exec(text + u")").Code, 0u)
                << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(test::LastMessage());
        }
    }

    // The SQL literal of a cell of column aColumn.
    static std::u16string SqlOf(int aColumn, const TCell& aCell)
    {
        if (aCell.Null) return u"NULL";
        for (const TConstant& value : Col(aColumn).Values)
            if (!value.Value->Null && Order(Col(aColumn).Kind, *value.Value, aCell) == 0 &&
                (!IsTextKind(Col(aColumn).Kind) || TrimRight(value.Value->Text) == TrimRight(aCell.Text)))
                return value.Sql;
        return u"NULL";
    }

    std::vector<TIndex> RandomIndexes(std::mt19937& aRandom)
    {
        std::vector<TIndex> indexes;
        const int count = int(aRandom() % 5);
        for (int i = 0; i < count; ++i)
        {
            TIndex index;
            const int width = aRandom() % 3 == 0 ? 2 + int(aRandom() % 2) : 1;
            std::vector<int> used;
            for (int p = 0; p < width; ++p)
            {
                int column;
                do
                    column = int(aRandom() % ColumnCount());
                while (std::find(used.begin(), used.end(), column) != used.end());
                used.push_back(column);
                TIndex::TPart part{column};
                part.Desc = aRandom() % 3 == 0;
                part.IgnoreCase = IsTextKind(Col(column).Kind) && aRandom() % 3 == 0;
                index.Parts.push_back(part);
            }
            // A unique index needs a unique column: the id closes it.
            if (aRandom() % 4 == 0)
            {
                index.Unique = true;
                index.Parts.push_back({-1, aRandom() % 2 == 0});
            }
            indexes.push_back(std::move(index));
        }
        return indexes;
    }

    // A column the conditions favour: the first or second of an index, or any.
    int PickColumn(std::mt19937& aRandom)
    {
        if (!fIndexes.empty() && aRandom() % 4)
        {
            const TIndex& index = fIndexes[aRandom() % fIndexes.size()];
            const size_t p = aRandom() % 3 == 0 && index.Parts.size() > 1 ? 1 : 0;
            if (index.Parts[p].Column >= 0) return index.Parts[p].Column;
        }
        return int(aRandom() % ColumnCount());
    }

    // A constant for aColumn: mostly a value of the column, else one of its edge constants.
    static TConstant PickConstant(std::mt19937& aRandom, int aColumn)
    {
        const TColumn& column = Col(aColumn);
        if (aRandom() % 3 == 0) return column.Constants[aRandom() % column.Constants.size()];
        return column.Values[aRandom() % column.Values.size()];
    }

    static TCond Leaf(std::mt19937& aRandom, int aColumn)
    {
        static const char16_t* const ops[] = {u"=", u"<>", u"<", u"<=", u">", u">="};
        const TColumn& column = Col(aColumn);
        TCond cond;
        cond.Column = aColumn;
        const bool text = IsTextKind(column.Kind);
        switch (aRandom() % (text ? 11 : 8))
        {
        case 0:
        case 1:
        case 2:
            cond.Op = ops[aRandom() % 6];
            if (aRandom() % 3 == 0) cond.Op = u"=";
            cond.Args = {PickConstant(aRandom, aColumn)};
            cond.Mirrored = aRandom() % 4 == 0;
            return cond;
        case 3:
            cond.Type = TCond::cBetween;
            cond.Args = {PickConstant(aRandom, aColumn), PickConstant(aRandom, aColumn)};
            cond.Negated = aRandom() % 4 == 0;
            return cond;
        case 4:
        case 5:
        {
            cond.Type = TCond::cIn;
            const int count = 1 + int(aRandom() % 4);
            for (int i = 0; i < count; ++i)
                cond.Args.push_back(PickConstant(aRandom, aColumn));
            if (aRandom() % 3 == 0) cond.Args.push_back(cond.Args[0]);
            if (aRandom() % 4 == 0) cond.Args.push_back(NullConstant());
            cond.Negated = aRandom() % 5 == 0;
            return cond;
        }
        case 6:
            cond.Type = TCond::cIsNull;
            cond.Negated = aRandom() % 2;
            return cond;
        case 7:
            // A comparison of the column with the nearest values of its pool, both sides.
            cond.Type = TCond::cBetween;
            cond.Args = {column.Values[aRandom() % column.Values.size()],
                         column.Values[aRandom() % column.Values.size()]};
            return cond;
        case 8:
        case 9:
        {
            // A pattern made from a value: a prefix, then '%' or '_' or an escaped wildcard.
            cond.Type = TCond::cLike;
            std::u16string base = column.Values[aRandom() % column.Values.size()].Value->Text;
            base = base.substr(0, aRandom() % (base.size() + 1));
            std::u16string pattern;
            const bool escape = aRandom() % 4 == 0;
            for (char16_t c : base)
            {
                if (escape && (c == u'%' || c == u'_' || c == u'\\')) pattern += u'\\';
                pattern += c;
            }
            static const char16_t* const tails[] = {u"%", u"%", u"_", u"_%", u"", u"%b", u"\\%", u"\\_%"};
            std::u16string tail = tails[aRandom() % std::size(tails)];
            if (!escape && tail.starts_with(u"\\")) tail = tail.substr(1);
            cond.Pattern = pattern + tail;
            cond.Escape = escape ? u'\\' : 0;
            cond.IgnoreCase = aRandom() % 4 == 0;
            cond.Negated = aRandom() % 5 == 0;
            return cond;
        }
        default:
        {
            cond.Type = TCond::cUpperEq;
            cond.Args = {Quoted(Upper(column.Values[aRandom() % column.Values.size()].Value->Text))};
            return cond;
        }
        }
    }

    TCond Condition(std::mt19937& aRandom, int aFocus, int aDepth = 0)
    {
        const uint32_t kind = aDepth >= 2 ? 0 : aRandom() % 8;
        if (kind < 4) return Leaf(aRandom, aRandom() % 5 ? aFocus : PickColumn(aRandom));
        TCond cond;
        if (kind == 4 || kind == 5)
        {
            // Mostly a composite index's columns together.
            cond.Type = TCond::cAnd;
            int second = PickColumn(aRandom);
            for (const TIndex& index : fIndexes)
                if (index.Parts.size() > 1 && index.Parts[0].Column == aFocus && index.Parts[1].Column >= 0 &&
                    aRandom() % 2)
                    second = index.Parts[1].Column;
            cond.Parts = {Condition(aRandom, aFocus, aDepth + 1), Condition(aRandom, second, aDepth + 1)};
            return cond;
        }
        if (kind == 6)
        {
            cond.Type = TCond::cOr;
            cond.Parts = {Condition(aRandom, aFocus, aDepth + 1),
                          Condition(aRandom, PickColumn(aRandom), aDepth + 1)};
            return cond;
        }
        cond.Type = TCond::cNot;
        cond.Parts = {Condition(aRandom, aFocus, aDepth + 1)};
        return cond;
    }

    std::u16string Describe() const
    {
        std::u16string text = IntToStr(int64_t(fRows.size())) + u" rows";
        for (const TIndex& index : fIndexes)
        {
            text += index.Unique ? u"; unique index (" : u"; index (";
            for (size_t p = 0; p < index.Parts.size(); ++p)
                text += (p ? u", " : u"") +
                        std::u16string(index.Parts[p].Column < 0 ? u"id" : Col(index.Parts[p].Column).Name) +
                        (index.Parts[p].IgnoreCase ? u" IGNORE CASE" : u"") +
                        (index.Parts[p].Desc ? u" DESC" : u"");
            text += u")";
        }
        return text;
    }
    // The rows of the model where aCond is true; nothing when the model cannot tell.
    std::optional<std::vector<const TRow*>> ModelRows(const TCond& aCond) const
    {
        std::vector<const TRow*> rows;
        for (const TRow& row : fRows)
        {
            const TTruth truth = Eval(aCond, row);
            if (!truth) return std::nullopt;
            if (*truth == 1) rows.push_back(&row);
        }
        return rows;
    }
    static TRows Ids(const std::vector<const TRow*>& aRows)
    {
        TRows ids;
        for (const TRow* row : aRows)
            ids.push_back(IntToStr(int64_t((*row)[0].Num)));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    const TRow& RowOf(const std::u16string& aId) const
    {
        return fRows[size_t(std::stoi(Utf16ToUtf8(aId)) - 1)];
    }

    // One statement as planned and with the optimizer off, and the model when it can tell: ids as a
    // multiset, ids in the order of aColumn both ways, and COUNT, MIN and MAX of aColumn.
    bool Check(const std::u16string& aWhere, const std::optional<std::vector<const TRow*>>& aModel,
               int aColumn, const std::string& aStep, bool aTypeCheckMayDiffer = false)
    {
        const std::u16string name = Col(aColumn).Name;
        const TKind kind = Col(aColumn).Kind;
        auto fail =
            [&](const std::u16string& aText, const TRows& aGot, const TRows& aExpected, const char* aWhat)
        {
            ADD_FAILURE() << aStep << " " << aWhat << ": " << Utf16ToUtf8(aText)
                          << "\n table: " << Utf16ToUtf8(Describe()) << "\n got:      " << Show(aGot)
                          << "\n expected: " << Show(aExpected);
            return false;
        };
        // The multiset.
        const std::u16string plain = u"SELECT id FROM k WHERE " + aWhere;
        const TRows planned = Bag(plain), unplanned = Bag(u"#I-\r\n" + plain);
        // Both runs may refuse the statement (their messages name different lines).
        if (Failed(planned) && Failed(unplanned)) return true;
        if (aTypeCheckMayDiffer && (Failed(planned) || Failed(unplanned))) return true;
        if (planned != unplanned) return fail(plain, planned, unplanned, "as planned against optimizer off");
        if (aModel && planned != Ids(*aModel)) return fail(plain, planned, Ids(*aModel), "against the model");
        // The order of the column, each way: the same multiset, the column's values in order, NULLs at
        // one end.
        for (const char16_t* direction : {u"", u" DESC"})
        {
            const std::u16string text = plain + u" ORDER BY " + name + direction;
            const TRows ordered = Ordered(text);
            TRows sorted = ordered;
            std::sort(sorted.begin(), sorted.end());
            if (sorted != planned) return fail(text, ordered, planned, "ordered rows");
            int nullRuns = 0;
            bool inNulls = false;
            for (size_t r = 0; r < ordered.size(); ++r)
            {
                const TCell& cell = RowOf(ordered[r])[size_t(aColumn) + 1];
                if (cell.Null != inNulls && cell.Null) ++nullRuns;
                inNulls = cell.Null;
                if (r == 0 || cell.Null) continue;
                const TCell& before = RowOf(ordered[r - 1])[size_t(aColumn) + 1];
                if (before.Null || !CodeUnitOrdered(kind, before) || !CodeUnitOrdered(kind, cell)) continue;
                const int order = Order(kind, before, cell);
                if (*direction ? order < 0 : order > 0) return fail(text, ordered, planned, "order");
            }
            const bool nullsAtEnd = ordered.empty() || RowOf(ordered.front())[size_t(aColumn) + 1].Null ||
                                    RowOf(ordered.back())[size_t(aColumn) + 1].Null;
            if (nullRuns > 1 || (nullRuns == 1 && !nullsAtEnd))
                return fail(text, ordered, planned, "NULLs placed");
        }
        // COUNT, MIN and MAX.
        const std::u16string aggregate = u"SELECT COUNT(*), COUNT(" + name + u"), MIN(" + name + u"), MAX(" +
                                         name + u") FROM k WHERE " + aWhere;
        const TRows got = Ordered(aggregate), off = Ordered(u"#I-\r\n" + aggregate);
        if (aTypeCheckMayDiffer && (Failed(got) || Failed(off))) return true;
        if (got != off) return fail(aggregate, got, off, "aggregates as planned against optimizer off");
        if (got.size() != 1 || Failed(got)) return fail(aggregate, got, {}, "aggregates");
        const std::vector<std::u16string> values = Values(got[0]);
        if (values.size() != 4) return fail(aggregate, got, {}, "aggregate columns");
        if (values[0] != IntToStr(int64_t(planned.size()))) return fail(aggregate, got, planned, "COUNT(*)");
        const TCell* min = nullptr;
        const TCell* max = nullptr;
        int64_t nonNull = 0;
        for (const std::u16string& id : planned)
        {
            const TCell& cell = RowOf(id)[size_t(aColumn) + 1];
            if (cell.Null) continue;
            ++nonNull;
            if (!min || Order(kind, cell, *min) < 0) min = &cell;
            if (!max || Order(kind, cell, *max) > 0) max = &cell;
        }
        const TCell none;
        // MIN and MAX of a text follow the default collation, not the code units the rows compare by.
        if (values[1] != IntToStr(nonNull) ||
            (!IsTextKind(kind) &&
             (!ShowsAs(kind, values[2], min ? *min : none) || !ShowsAs(kind, values[3], max ? *max : none))))
            return fail(aggregate, got, {}, "COUNT, MIN or MAX of the column");
        return true;
    }

    bool fBuilt = false;
    std::vector<TRow> fRows;
    std::vector<TIndex> fIndexes;
};

// Random conditions over random tables and indexes.
TEST_F(KeyBoundsModelTest, ConditionsGiveTheRowsOfTheModel)
{
    const uint32_t seed = test::TestSeed(9301);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int failures = 0, compared = 0, modelled = 0;
    for (int round = 0; round < 4 * test::ScaledRounds() && failures < 8; ++round)
    {
        static const int sizes[] = {0, 1, 6, 20, 60, 120, 200};
        BuildTable(random, sizes[random() % std::size(sizes)], RandomIndexes(random));
        if (HasFatalFailure()) return;
        for (int n = 0; n < 40 && failures < 8; ++n)
        {
            const int focus = PickColumn(random);
            const TCond cond = Condition(random, focus);
            const auto model = ModelRows(cond);
            ++compared;
            modelled += model.has_value();
            if (!Check(Sql(cond), model, focus,
                       "round " + std::to_string(round) + " statement " + std::to_string(n),
                       HasForeign(cond)))
                ++failures;
        }
    }
    EXPECT_GT(modelled, compared / 2);
}

// The smallest statements behind faults the random runs found, each with the rows it must return, as
// planned and with the optimizer off.
TEST_F(KeyBoundsModelTest, ReducedCases)
{
    ExpectRowsBothRuns(
        {u"CREATE TABLE e (id INTEGER, v VARCHAR(8), c CHAR(4))",
         u"INSERT INTO e VALUES (1, '\u65E5', '\u65E5'), (2, '\uFF5A', '\uFF5A'), "
         u"(3, 'z', 'z'), (4, 'a\uFF5A', 'a\uFF5A')",
         u"CREATE INDEX e_v ON e (v)", u"CREATE INDEX e_c ON e (c DESC)"},
        {
            // An 8-bit key orders a text by the bytes of its code page, where U+FF5A comes before U+65E5; the
            // comparison orders code units: a range bound beyond ASCII lost the rows between the two orders.
            {u"SELECT id FROM e WHERE v > '\u65E5'", {u"2"}},
            {u"SELECT id FROM e WHERE v >= '\u65E5'", {u"1", u"2"}},
            {u"SELECT id FROM e WHERE v < '\uFF5A'", {u"1", u"3", u"4"}},
            {u"SELECT id FROM e WHERE v BETWEEN '\u65E5' AND '\uFF5A'", {u"1", u"2"}},
            {u"SELECT id FROM e WHERE c > '\u65E5'", {u"2"}},
            {u"SELECT id FROM e WHERE c <= '\u65E5'", {u"1", u"3", u"4"}},
            {u"SELECT id FROM e WHERE v > 'a' AND v < 'a\uFF5B'", {u"4"}},
            // An ASCII bound orders every text alike in both.
            {u"SELECT id FROM e WHERE v > 'z'", {u"1", u"2"}},
            {u"SELECT id FROM e WHERE c >= 'a'", {u"1", u"2", u"3", u"4"}},
        });
}

// A condition whose types do not compare raises while the optimizer reads it as a key relation; the
// relations built so far from the conditions before it were left unfreed. Each reader of a relation
// (a first key column, a further segment, the second bound of a range) meets the error.
TEST_F(KeyBoundsModelTest, TypeErrorsWhileChoosingAKeyFailCleanly)
{
    ASSERT_EQ(Exec(u"CREATE TABLE te (a INTEGER, b INTEGER, s VARCHAR(4))").Code, 0u);
    ASSERT_EQ(Exec(u"INSERT INTO te VALUES (1, 2, 'x'), (3, 4, 'y')").Code, 0u);
    ASSERT_EQ(Exec(u"CREATE INDEX te_ab ON te (a, b)").Code, 0u);
    ASSERT_EQ(Exec(u"CREATE INDEX te_a ON te (a)").Code, 0u);
    for (const char16_t* text :
         {u"SELECT s FROM te WHERE a = 1 AND a IN ('x')", u"SELECT s FROM te WHERE a = 1 AND b IN ('x')",
          u"SELECT s FROM te WHERE a > 1 AND a IN ('x')",
          u"SELECT s FROM te WHERE a > 1 AND a < 5 AND a IN ('x', 'y')"})
        EXPECT_NE(Failure(text).find(u"Type mismatch"), std::u16string::npos) << Utf16ToUtf8(text);
    EXPECT_EQ(Rows(u"SELECT s FROM te WHERE a = 1"), Rows(u"SELECT s FROM te WHERE b = 2"));
}

// LIKE ... IGNORE CASE upper-cases text and pattern beyond ASCII (Cyrillic, Greek, and dotless i and
// long s to I and S), while an index that ignores case folds ASCII letters only: a key prefix of such
// letters lost the rows of their other cases.
TEST_F(KeyBoundsModelTest, IgnoreCaseLikeKeepsTheCasesTheKeyDoesNotFold)
{
    ExpectRowsBothRuns(
        {u"CREATE TABLE h (id INTEGER, w NVARCHAR(8), v VARCHAR(8))",
         u"INSERT INTO h VALUES (1, '\u017Fa', 'sa'), (2, 'Sa', 'Sa'), (3, '\u0131x', 'ix'), (4, 'ix', "
         u"'IX'), "
         u"(5, '\u044F', '\u044F'), (6, '\u042F', '\u042F'), (7, '\u03B1b', '\u03B1b'), (8, '\u0391B', "
         u"'\u0391B'), "
         u"(9, '1-a', '1-a'), (10, '1-A', '1-A')",
         u"CREATE INDEX h_w ON h (w IGNORE CASE)", u"CREATE INDEX h_v ON h (v IGNORE CASE DESC)"},
        {
            {u"SELECT id FROM h WHERE w LIKE 'sa%' IGNORE CASE", {u"1", u"2"}},
            {u"SELECT id FROM h WHERE w LIKE 'sa' IGNORE CASE", {u"1", u"2"}},
            {u"SELECT id FROM h WHERE w LIKE 'IX%' IGNORE CASE", {u"3", u"4"}},
            {u"SELECT id FROM h WHERE w LIKE '\u044F' IGNORE CASE", {u"5", u"6"}},
            {u"SELECT id FROM h WHERE w LIKE '\u03B1%' IGNORE CASE", {u"7", u"8"}},
            {u"SELECT id FROM h WHERE v LIKE '\u042F' IGNORE CASE", {u"5", u"6"}},
            {u"SELECT id FROM h WHERE v LIKE '\u0391b%' IGNORE CASE", {u"7", u"8"}},
            {u"SELECT id FROM h WHERE v LIKE 'S%' IGNORE CASE", {u"1", u"2"}},
            // A prefix of digits and signs keeps its key, ended before the first letter.
            {u"SELECT id FROM h WHERE w LIKE '1-a%' IGNORE CASE", {u"10", u"9"}},
            {u"SELECT id FROM h WHERE v LIKE '1-A' IGNORE CASE", {u"10", u"9"}},
            {u"SELECT id FROM h WHERE w LIKE 'Sa%'", {u"2"}},
            // UPPER and LOWER are applied to the value, not turned into IGNORE CASE; the index only narrows.
            {u"SELECT id FROM h WHERE UPPER(w) LIKE 'SA%'", {u"2"}},
            {u"SELECT id FROM h WHERE UPPER(w) LIKE 'sa%'", {}},
            {u"SELECT id FROM h WHERE UPPER(w) LIKE 'IX'", {u"4"}},
            {u"SELECT id FROM h WHERE UPPER(w) LIKE '1-A%'", {u"10", u"9"}},
            {u"SELECT id FROM h WHERE UPPER(w) LIKE '\u042F'", {u"6"}},
            {u"SELECT id FROM h WHERE LOWER(w) LIKE 'ix'", {u"4"}},
            {u"SELECT id FROM h WHERE LOWER(v) LIKE 's%'", {u"1", u"2"}},
        });
}

// A constant as a parameter of the column's kind of type: an integer of the narrowest type that holds
// it (now and then a wider one), a double, a text, a date or time; nothing for a constant that is not
// a plain value.
std::optional<TqmSqlParamDesc> AsParam(std::mt19937& aRandom, const TColumn& aColumn, TConstant& aValue)
{
    if (!aValue.Value)
    {
        if (aValue.Sql == u"'7'") return Txt(u"7");
        if (aValue.Sql == u"7") return Int(7);
        return std::nullopt;
    }
    const TCell& cell = *aValue.Value;
    const TqmFieldType nullType = IsTextKind(aColumn.Kind) ? qmtWideString
                                  : aColumn.Kind == kDate  ? qmtDate
                                  : aColumn.Kind == kTime  ? qmtTime
                                  : aColumn.Kind == kStamp ? qmtDateTime
                                  : aRandom() % 2          ? qmtInt32
                                                           : qmtDouble;
    if (cell.Null) return NullOf(nullType);
    if (IsTextKind(aColumn.Kind)) return Param(qmtWideString, Variant(cell.Text));
    if (aColumn.Kind == kDate || aColumn.Kind == kTime || aColumn.Kind == kStamp)
        return Param(nullType, Variant::FromDate(double(cell.Num / 86400000.0L)));
    const bool integral = std::floor(cell.Num) == cell.Num && std::fabs(cell.Num) < 9.3e18L;
    if (integral && aRandom() % 4)
    {
        const int64_t value = int64_t(cell.Num);
        if (value >= -32768 && value <= 32767 && aRandom() % 2) return Small(int16_t(value));
        if (value >= INT32_MIN && value <= INT32_MAX && aRandom() % 2) return Int(int32_t(value));
        return Big(value);
    }
    // The model takes the value as the double carries it.
    const double number = double(cell.Num);
    aValue.Value->Num = number;
    return Dbl(number);
}

// Prepared statements whose conditions take parameters, run again and again with new values (of the
// column's type, of other widths, NULL, beyond the column's range, fractions): each run as planned, as
// a run of the same text with the optimizer off and as the model.
TEST_F(KeyBoundsModelTest, ParametersRunAgainGiveTheRowsOfTheModel)
{
    const uint32_t seed = test::TestSeed(9302);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int failures = 0, compared = 0;
    for (int round = 0; round < 3 * test::ScaledRounds() && failures < 8; ++round)
    {
        static const int sizes[] = {0, 5, 40, 120, 200};
        BuildTable(random, sizes[random() % std::size(sizes)], RandomIndexes(random));
        if (HasFatalFailure()) return;
        for (int n = 0; n < 12 && failures < 8; ++n)
        {
            const int column = PickColumn(random);
            const TColumn& col = Col(column);
            // The statement's shape: its conditions on the column (and a second column) with :p and :q.
            int second = PickColumn(random);
            for (const TIndex& index : fIndexes)
                if (index.Parts.size() > 1 && index.Parts[0].Column == column && index.Parts[1].Column >= 0)
                    second = index.Parts[1].Column;
            static const char16_t* const ops[] = {u"=", u"<>", u"<", u"<=", u">", u">="};
            const int shape = int(random() % 6);
            const std::u16string op = ops[random() % std::size(ops)], opB = ops[random() % std::size(ops)];
            TCond cond;
            cond.Column = column;
            std::u16string where;
            const std::u16string name = col.Name;
            switch (shape)
            {
            case 0:
                where = name + u" = :p";
                break;
            case 1:
                where = random() % 2 ? name + u" " + op + u" :p" : u":p " + Mirror(op) + u" " + name;
                break;
            case 2:
                where = name + u" BETWEEN :p AND :q";
                break;
            case 3:
                where = name + u" IN (:p, :q)";
                break;
            case 4:
                where = name + u" = :p AND " + Col(second).Name + u" " + opB + u" :q";
                break;
            default:
                where = name + u" >= :p AND " + name + u" < :q";
                break;
            }
            const std::u16string text = u"SELECT id FROM k WHERE " + where;
            TqmSqlStatement* planned = KeptStatement();
            TqmSqlStatement* off = KeptStatement();
            if (planned->Prepare(stQuery, text, nullptr) != 0 ||
                off->Prepare(stQuery, u"#I-\r\n" + text, nullptr) != 0)
            {
                ADD_FAILURE() << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(test::LastMessage());
                ++failures;
                continue;
            }
            for (int run = 0; run < 8 && failures < 8; ++run)
            {
                TConstant p = random() % 8 == 0 ? NullConstant() : PickConstant(random, column);
                const int qColumn = shape == 4 ? second : column;
                TConstant q = random() % 6 == 0 ? NullConstant() : PickConstant(random, qColumn);
                const std::optional<TqmSqlParamDesc> pParam = AsParam(random, col, p);
                const std::optional<TqmSqlParamDesc> qParam = AsParam(random, Col(qColumn), q);
                if (!pParam || !qParam) continue;
                TqmSqlParamList params{*pParam};
                if (shape >= 2) params.push_back(*qParam);
                auto runOf = [&](TqmSqlStatement* aStatement)
                {
                    TqmSqlParamList copy = params;
                    if (aStatement->SetParams(copy, nullptr) != 0)
                        return TRows{u"error: " + test::LastMessage()};
                    const TScriptResult result = RunOn(aStatement);
                    if (result.Code != 0) return TRows{u"error: " + result.Message};
                    TRows rows = SplitRows(result.Rows);
                    std::sort(rows.begin(), rows.end());
                    return rows;
                };
                const TRows got = runOf(planned), plain = runOf(off);
                // The model, from the values the parameters carry.
                const TConstant& pValue = p;
                std::optional<TRows> expected;
                if (pValue.SameFamily && q.SameFamily && pValue.Value && q.Value)
                {
                    TRows ids;
                    for (const TRow& row : fRows)
                    {
                        const TCell& cell = row[size_t(column) + 1];
                        TTruth truth;
                        switch (shape)
                        {
                        case 0:
                            truth = Compare(col, cell, u"=", pValue, false);
                            break;
                        case 1:
                            truth = Compare(col, cell, op, pValue, false);
                            break;
                        case 2:
                            truth = And(Compare(col, cell, u">=", pValue, false),
                                        Compare(col, cell, u"<=", q, false));
                            break;
                        case 3:
                        {
                            TCond in;
                            in.Type = TCond::cIn;
                            in.Column = column;
                            in.Args = {pValue, q};
                            truth = Eval(in, row);
                            break;
                        }
                        case 4:
                            truth = And(Compare(col, cell, u"=", pValue, false),
                                        Compare(Col(second), row[size_t(second) + 1], opB, q, false));
                            break;
                        default:
                            truth = And(Compare(col, cell, u">=", pValue, false),
                                        Compare(col, cell, u"<", q, false));
                            break;
                        }
                        if (truth && *truth == 1) ids.push_back(IntToStr(int64_t(row[0].Num)));
                    }
                    std::sort(ids.begin(), ids.end());
                    expected = ids;
                }
                ++compared;
                const bool typesDiffer = !pValue.SameFamily || !q.SameFamily;
                if (Failed(got) && Failed(plain)) continue;
                if (typesDiffer && (Failed(got) || Failed(plain))) continue;
                if (got != plain || (expected && !Failed(got) && got != *expected))
                {
                    ADD_FAILURE() << "round " << round << " statement " << n << " run " << run << ": "
                                  << Utf16ToUtf8(text) << " with :p " << Utf16ToUtf8(p.Sql) << " (type "
                                  << int(pParam->piDataType) << "), :q " << Utf16ToUtf8(q.Sql) << " (type "
                                  << int(qParam->piDataType) << ")\n table: " << Utf16ToUtf8(Describe())
                                  << "\n planned:      " << Show(got) << "\n optimizer off: " << Show(plain)
                                  << "\n model:        " << (expected ? Show(*expected) : std::string("-"));
                    ++failures;
                }
            }
        }
    }
    EXPECT_GT(compared, 40 * test::ScaledRounds());
}

} // namespace
} // namespace qm::sqltest
