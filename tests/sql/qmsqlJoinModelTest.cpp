// Joins over small random tables against a model that computes them by nested loops: INNER, LEFT, RIGHT,
// FULL and CROSS joins and comma lists, chains of up to four tables with parenthesised operands, self
// joins and derived tables; ON conditions of equalities, inequalities, texts with and without regard to
// case, OR and conditions on one side only; WHERE over NULL-extended rows; USING and NATURAL with their
// merged columns; COUNT and DISTINCT over the join. Key columns differ in type from table to table, the
// tables are empty, tiny or a few hundred rows, indexed in several ways or not at all, so that index
// joins, hash and merge joins and automatic join indexes all meet the model. Every statement also runs
// with the optimizer off ("#I-"), which must give the same rows. Table cases keep the faults found this
// way, reduced.

#include "SqlModelValueTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qm::sqltest
{
namespace
{

// A cell: NULL, a number or a text.
struct TValue
{
    enum TKind
    {
        kNull,
        kNumber,
        kText
    } Kind = kNull;
    double Num = 0;
    std::u16string Str;
};

TValue Num(double aValue)
{
    return {TValue::kNumber, aValue, {}};
}
TValue Txt(const std::u16string& aValue)
{
    return {TValue::kText, 0, aValue};
}

// The stored types the columns take, as far as the merged column of a NATURAL join depends on them.
enum TFieldType
{
    ftInt16,
    ftInt32,
    ftInt64,
    ftBCD,
    ftDouble,
    ftNullString,
    ftWideString
};

bool IsInteger(TFieldType aType)
{
    return aType == ftInt16 || aType == ftInt32 || aType == ftInt64;
}

// Which of two columns of a NATURAL join gives the merged column: the second when its type wins the
// promotion of the two, the first otherwise.
bool SecondIsWider(TFieldType aFirst, TFieldType aSecond)
{
    if (aFirst == aSecond) return false;
    const bool text1 = aFirst >= ftNullString, text2 = aSecond >= ftNullString;
    if (text1 != text2) return false;
    if (text1) return aSecond == ftWideString;
    if (IsInteger(aFirst) && IsInteger(aSecond)) return aFirst != ftInt64; // both promote to 64 bits
    if (IsInteger(aSecond)) return false;
    return true; // an integer first takes the other type; two other types promote to a third
}

struct TColumnType
{
    const char16_t* Sql;
    TFieldType Type;
    // CHAR: padded with blanks, which comparisons drop.
    bool Fixed() const { return std::u16string_view(Sql).starts_with(u"CHAR("); }
};

void TrimBlanks(std::u16string& aText)
{
    while (!aText.empty() && aText.back() == u' ')
        aText.pop_back();
}
const TColumnType cKeyTypes[] = {
    {u"INTEGER", ftInt32},     {u"SMALLINT", ftInt16},          {u"BIGINT", ftInt64},
    {u"NUMERIC(10,2)", ftBCD}, {u"DOUBLE PRECISION", ftDouble}, {u"INTEGER", ftInt32}};
const TColumnType cTextTypes[] = {
    {u"VARCHAR(8)", ftNullString}, {u"CHAR(4)", ftNullString}, {u"NVARCHAR(8)", ftWideString}};
const char16_t* const cWords[] = {u"ab", u"AB", u"Ab", u"b", u"B", u"z", u"a b", u"ab "};
const char16_t* const cColumns[] = {u"id", u"k", u"v", u"s"};
enum
{
    cId,
    cK,
    cV,
    cS
};

struct TTable
{
    std::u16string Name;
    TColumnType Types[4];
    std::vector<std::u16string> Indexes;
    std::vector<std::vector<TValue>> Rows;
};

// One table of a query: a base table, maybe read through a derived table with a filter.
struct TCond;
struct TAlias
{
    int Table = 0;
    std::shared_ptr<TCond> Filter;
};

// A side of a comparison: a column of an alias (maybe under UPPER) or a literal.
struct TOperand
{
    int Alias = -1;
    int Column = 0;
    bool Upper = false;
    TValue Literal;
};

struct TCond
{
    enum TKind
    {
        kCompare,
        kIsNull,
        kAnd,
        kOr,
        kNot
    } Kind = kCompare;
    std::u16string Op;
    TOperand Left, Right;
    bool Negated = false;
    std::vector<TCond> Parts;
    // An OR of equalities of one operand written as IN, an AND of >= and <= written as BETWEEN.
    enum TForm
    {
        kPlain,
        kInList,
        kBetween
    } Form = kPlain;
};

TCond Compare(const TOperand& aLeft, const std::u16string& aOp, const TOperand& aRight)
{
    TCond cond;
    cond.Op = aOp;
    cond.Left = aLeft;
    cond.Right = aRight;
    return cond;
}
TCond IsNull(const TOperand& aOperand, bool aNegated)
{
    TCond cond;
    cond.Kind = TCond::kIsNull;
    cond.Left = aOperand;
    cond.Negated = aNegated;
    return cond;
}
TCond Junction(TCond::TKind aKind, std::vector<TCond> aParts)
{
    TCond cond;
    cond.Kind = aKind;
    cond.Parts = std::move(aParts);
    return cond;
}
TOperand Column(int aAlias, int aColumn, bool aUpper = false)
{
    TOperand operand;
    operand.Alias = aAlias;
    operand.Column = aColumn;
    operand.Upper = aUpper;
    return operand;
}
TOperand Literal(const TValue& aValue)
{
    TOperand operand;
    operand.Literal = aValue;
    return operand;
}

// A row of the joined tables: the row number in each alias's table, -1 where the row is NULL-extended
// or the alias lies outside the part joined so far.
using TRow = std::vector<int>;

enum TKind : char16_t
{
    jCross = u'C',
    jInner = u'I',
    jLeft = u'L',
    jRight = u'R',
    jFull = u'F'
};

struct TNode
{
    int Alias = -1; // a leaf
    TKind Kind = jInner;
    std::unique_ptr<TNode> Left, Right;
    TCond On;
};

// The result would be too large to read back at a reasonable speed.
struct TTooLarge
{
};

class TModel
{
  public:
    TModel(const std::vector<TTable>& aTables, const std::vector<TAlias>& aAliases)
        : fTables(aTables), fAliases(aAliases)
    {
    }

    TValue Value(const TOperand& aOperand, const TRow& aRow) const
    {
        if (aOperand.Alias < 0) return aOperand.Literal;
        const int row = aRow[size_t(aOperand.Alias)];
        if (row < 0) return {};
        TValue value = fTables[size_t(fAliases[size_t(aOperand.Alias)].Table)]
                           .Rows[size_t(row)][size_t(aOperand.Column)];
        if (aOperand.Upper)
            for (char16_t& c : value.Str)
                if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        return value;
    }

    bool IsFixed(const TOperand& aOperand) const
    {
        return aOperand.Alias >= 0 &&
               fTables[size_t(fAliases[size_t(aOperand.Alias)].Table)].Types[aOperand.Column].Fixed();
    }

    // 1 true, 0 false, 2 unknown.
    int Eval(const TCond& aCond, const TRow& aRow) const
    {
        switch (aCond.Kind)
        {
        case TCond::kCompare:
        {
            TValue a = Value(aCond.Left, aRow), b = Value(aCond.Right, aRow);
            if (a.Kind == TValue::kNull || b.Kind == TValue::kNull) return 2;
            // A literal compares as the column beside it does: without the blanks of a CHAR column.
            if (aCond.Right.Alias < 0 && IsFixed(aCond.Left)) TrimBlanks(b.Str);
            if (aCond.Left.Alias < 0 && IsFixed(aCond.Right)) TrimBlanks(a.Str);
            int order;
            if (a.Kind == TValue::kNumber)
                order = std::abs(a.Num - b.Num) < 1e-10 ? 0 : a.Num < b.Num ? -1 : 1;
            else
                order = a.Str == b.Str ? 0 : a.Str < b.Str ? -1 : 1;
            return model::OrderSatisfies(aCond.Op, order) ? 1 : 0;
        }
        case TCond::kIsNull:
            return (Value(aCond.Left, aRow).Kind == TValue::kNull) != aCond.Negated ? 1 : 0;
        case TCond::kAnd:
        {
            int result = 1;
            for (const TCond& part : aCond.Parts)
            {
                const int value = Eval(part, aRow);
                if (value == 0) return 0;
                if (value == 2) result = 2;
            }
            return result;
        }
        case TCond::kOr:
        {
            int result = 0;
            for (const TCond& part : aCond.Parts)
            {
                const int value = Eval(part, aRow);
                if (value == 1) return 1;
                if (value == 2) result = 2;
            }
            return result;
        }
        case TCond::kNot:
        {
            const int value = Eval(aCond.Parts[0], aRow);
            return value == 2 ? 2 : 1 - value;
        }
        }
        return 2;
    }

    std::vector<TRow> Rows(const TNode& aNode) const
    {
        if (aNode.Alias >= 0)
        {
            std::vector<TRow> rows;
            const TAlias& alias = fAliases[size_t(aNode.Alias)];
            for (size_t r = 0; r < fTables[size_t(alias.Table)].Rows.size(); ++r)
            {
                TRow row(fAliases.size(), -1);
                row[size_t(aNode.Alias)] = int(r);
                if (!alias.Filter || Eval(*alias.Filter, row) == 1) rows.push_back(std::move(row));
            }
            return rows;
        }
        return Join(Rows(*aNode.Left), Rows(*aNode.Right), aNode.Kind,
                    aNode.Kind == jCross ? nullptr : &aNode.On);
    }

    std::vector<TRow> Join(const std::vector<TRow>& aLeft, const std::vector<TRow>& aRight, TKind aKind,
                           const TCond* aOn) const
    {
        // The engine reads as many pairs as the nested loops do when it has no better plan (and with the
        // optimizer off): a statement that makes too many is left out, which keeps the test quick.
        fPairs += aLeft.size() * aRight.size();
        if (fPairs > 15000) throw TTooLarge();
        std::vector<TRow> rows;
        std::vector<bool> rightMatched(aRight.size());
        for (const TRow& l : aLeft)
        {
            bool matched = false;
            for (size_t r = 0; r < aRight.size(); ++r)
            {
                TRow row = l;
                for (size_t a = 0; a < row.size(); ++a)
                    if (aRight[r][a] >= 0) row[a] = aRight[r][a];
                if (aOn && Eval(*aOn, row) != 1) continue;
                matched = true;
                rightMatched[r] = true;
                rows.push_back(std::move(row));
            }
            if (!matched && (aKind == jLeft || aKind == jFull)) rows.push_back(l);
        }
        if (aKind == jRight || aKind == jFull)
            for (size_t r = 0; r < aRight.size(); ++r)
                if (!rightMatched[r]) rows.push_back(aRight[r]);
        if (rows.size() > 1500) throw TTooLarge();
        return rows;
    }

  private:
    const std::vector<TTable>& fTables;
    const std::vector<TAlias>& fAliases;
    mutable size_t fPairs = 0;
};

// A cell as the comparison sees it: numbers in one canonical form (a NUMERIC or DOUBLE column shows 2
// where an INTEGER does), texts without the blanks that pad a CHAR column.
std::u16string Canonical(const std::u16string& aText)
{
    if (aText == u"null" || aText.empty()) return aText;
    const std::string text = Utf16ToUtf8(aText);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end && *end == 0 && text.find_first_not_of("0123456789.-+eE") == std::string::npos)
    {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.10g", value);
        return Utf8ToUtf16(buffer);
    }
    std::u16string trimmed = aText;
    while (!trimmed.empty() && trimmed.back() == u' ')
        trimmed.pop_back();
    return trimmed;
}

std::u16string ValueText(const TValue& aValue)
{
    if (aValue.Kind == TValue::kNull) return u"null";
    if (aValue.Kind == TValue::kText) return aValue.Str;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.10g", aValue.Num);
    return Utf8ToUtf16(buffer);
}

TRows CanonicalBag(const TRows& aRows)
{
    if (aRows.size() == 1 && aRows[0].starts_with(u"error: ")) return aRows;
    TRows rows;
    for (const std::u16string& row : aRows)
    {
        std::u16string canonical;
        for (const std::u16string& value : Values(row))
            canonical += (canonical.empty() ? u"" : u",") + Canonical(value);
        rows.push_back(canonical);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

class JoinModelTest : public RowBagFixture
{
  protected:
    // Four tables of one layout (id, k, v, s) whose column types, sizes and indexes are drawn anew.
    void BuildTables(std::mt19937& aRandom)
    {
        for (const TTable& table : fTables)
            ASSERT_EQ(Exec(u"DROP TABLE " + table.Name).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        fTables.clear();
        static const char16_t* const names[] = {u"a", u"b", u"c", u"d"};
        for (const char16_t* name : names)
        {
            TTable table;
            table.Name = name;
            table.Types[cId] = {u"INTEGER", ftInt32};
            table.Types[cK] = cKeyTypes[aRandom() % std::size(cKeyTypes)];
            table.Types[cV] =
                aRandom() % 4 ? TColumnType{u"INTEGER", ftInt32} : TColumnType{u"SMALLINT", ftInt16};
            table.Types[cS] = cTextTypes[aRandom() % std::size(cTextTypes)];
            static const int sizes[] = {0, 1, 5, 5, 200, 200, 3, 8, 12, 30};
            const int size = sizes[aRandom() % std::size(sizes)];
            const int domain = std::max(4, size / 5);
            const bool fractions = table.Types[cK].Type == ftBCD || table.Types[cK].Type == ftDouble;
            for (int r = 0; r < size; ++r)
            {
                std::vector<TValue> row(4);
                row[cId] = Num(r + 1);
                if (aRandom() % 6)
                    row[cK] = Num(int(aRandom() % domain) + (fractions && aRandom() % 5 == 0 ? 0.5 : 0));
                if (aRandom() % 5) row[cV] = Num(int(aRandom() % 7));
                if (aRandom() % 5) row[cS] = Txt(cWords[aRandom() % std::size(cWords)]);
                if (table.Types[cS].Fixed()) TrimBlanks(row[cS].Str);
                table.Rows.push_back(std::move(row));
            }
            static const char16_t* const indexes[] = {
                u"(k)", u"(k, v)", u"(v)", u"(s)", u"(s IGNORE CASE)", u"(k DESC)", u"(v, k)", u"(id)"};
            for (const char16_t* index : indexes)
                if (aRandom() % 4 == 0) table.Indexes.push_back(index);
            std::u16string create = u"CREATE TABLE " + table.Name + u" (";
            for (int c = 0; c < 4; ++c)
                create += (c ? u", " : u"") + std::u16string(cColumns[c]) + u" " + table.Types[c].Sql;
            ASSERT_EQ(Exec(create + u")").Code, 0u) << Utf16ToUtf8(test::LastMessage());
            for (size_t at = 0; at < table.Rows.size(); at += 100)
            {
                std::u16string insert = u"INSERT INTO " + table.Name + u" (id, k, v, s) VALUES ";
                for (size_t r = at; r < std::min(at + 100, table.Rows.size()); ++r)
                {
                    insert += r > at ? u", (" : u"(";
                    for (int c = 0; c < 4; ++c)
                    {
                        const TValue& value = table.Rows[r][size_t(c)];
                        insert += (c ? u", " : u"") +
                                  (value.Kind == TValue::kText ? u"'" + value.Str + u"'" : ValueText(value));
                    }
                    insert += u")";
                }
                ASSERT_EQ(Exec(insert).Code, 0u) << Utf16ToUtf8(test::LastMessage());
            }
            for (size_t i = 0; i < table.Indexes.size(); ++i)
                ASSERT_EQ(Exec(u"CREATE INDEX " + table.Name + u"_" + IntToStr(int64_t(i)) + u" ON " +
                               table.Name + u" " + table.Indexes[i])
                              .Code,
                          0u)
                    << Utf16ToUtf8(test::LastMessage());
            fTables.push_back(std::move(table));
        }
    }
    // Whether aText gives aExpected as planned and with the optimizer off; the first run that differs
    // is reported.
    bool BothRunsGive(const std::u16string& aText, const TRows& aExpected, int aRound, int aStatement)
    {
        for (const char16_t* prefix : {u"", u"#I-\r\n"})
        {
            const TRows got = CanonicalBag(Ordered(prefix + aText));
            if (got == aExpected) continue;
            ADD_FAILURE() << "round " << aRound << " statement " << aStatement
                          << (*prefix ? " (optimizer off)" : "") << ": " << Utf16ToUtf8(aText)
                          << "\n tables: " << Utf16ToUtf8(Describe()) << "\n got:      " << Show(got)
                          << "\n expected: " << Show(aExpected);
            return false;
        }
        return true;
    }
    std::u16string Describe() const
    {
        std::u16string text;
        for (const TTable& table : fTables)
        {
            text += table.Name + u"(" + IntToStr(int64_t(table.Rows.size())) + u" rows; k " +
                    table.Types[cK].Sql + u", v " + table.Types[cV].Sql + u", s " + table.Types[cS].Sql;
            for (const std::u16string& index : table.Indexes)
                text += u"; index " + index;
            text += u") ";
        }
        return text;
    }

    std::vector<TTable> fTables;
};

// Random statements over the tables of one round.
class TQueries
{
  public:
    TQueries(std::mt19937& aRandom, const std::vector<TTable>& aTables) : fRandom(aRandom), fTables(aTables)
    {
    }

    std::vector<TAlias> Aliases;

    std::u16string Name(int aAlias) const { return u"t" + IntToStr(aAlias + 1); }

    std::u16string Sql(const TOperand& aOperand, bool aQualified = true) const
    {
        if (aOperand.Alias < 0)
            return aOperand.Literal.Kind == TValue::kText ? u"'" + aOperand.Literal.Str + u"'"
                                                          : ValueText(aOperand.Literal);
        std::u16string column = (aQualified ? Name(aOperand.Alias) + u"." : u"") + cColumns[aOperand.Column];
        return aOperand.Upper ? u"UPPER(" + column + u")" : column;
    }
    std::u16string Sql(const TCond& aCond, bool aQualified = true) const
    {
        switch (aCond.Kind)
        {
        case TCond::kCompare:
            return Sql(aCond.Left, aQualified) + u" " + aCond.Op + u" " + Sql(aCond.Right, aQualified);
        case TCond::kIsNull:
            return Sql(aCond.Left, aQualified) + (aCond.Negated ? u" IS NOT NULL" : u" IS NULL");
        case TCond::kNot:
            return u"NOT (" + Sql(aCond.Parts[0], aQualified) + u")";
        default:
        {
            if (aCond.Form == TCond::kInList)
            {
                std::u16string text = Sql(aCond.Parts[0].Left, aQualified) + u" IN (";
                for (size_t i = 0; i < aCond.Parts.size(); ++i)
                    text += (i ? u", " : u"") + Sql(aCond.Parts[i].Right, aQualified);
                return text + u")";
            }
            if (aCond.Form == TCond::kBetween)
                return u"(" + Sql(aCond.Parts[0].Left, aQualified) + u" BETWEEN " +
                       Sql(aCond.Parts[0].Right, aQualified) + u" AND " +
                       Sql(aCond.Parts[1].Right, aQualified) + u")";
            std::u16string text;
            for (const TCond& part : aCond.Parts)
                text += (text.empty()                ? u"("
                         : aCond.Kind == TCond::kAnd ? u" AND "
                                                     : u" OR ") +
                        Sql(part, aQualified);
            return text + u")";
        }
        }
    }
    std::u16string Sql(const TNode& aNode, bool aParenthesised = false) const
    {
        if (aNode.Alias >= 0)
        {
            const TAlias& alias = Aliases[size_t(aNode.Alias)];
            const std::u16string& table = fTables[size_t(alias.Table)].Name;
            if (!alias.Filter) return table + u" " + Name(aNode.Alias);
            return u"(SELECT id, k, v, s FROM " + table + u" WHERE " + Sql(*alias.Filter, false) + u") " +
                   Name(aNode.Alias);
        }
        static const char16_t* const spellings[][2] = {{u" CROSS JOIN ", u" CROSS JOIN "},
                                                       {u" JOIN ", u" INNER JOIN "},
                                                       {u" LEFT JOIN ", u" LEFT OUTER JOIN "},
                                                       {u" RIGHT JOIN ", u" RIGHT OUTER JOIN "},
                                                       {u" FULL JOIN ", u" FULL OUTER JOIN "}};
        const int kind = aNode.Kind == jCross   ? 0
                         : aNode.Kind == jInner ? 1
                         : aNode.Kind == jLeft  ? 2
                         : aNode.Kind == jRight ? 3
                                                : 4;
        std::u16string text = Sql(*aNode.Left) + spellings[kind][fSpelling] + Sql(*aNode.Right, true);
        if (aNode.Kind != jCross) text += u" ON " + Sql(aNode.On);
        return aParenthesised ? u"(" + text + u")" : text;
    }

    int Pick(const std::vector<int>& aList) { return aList[fRandom() % aList.size()]; }
    TValue Constant(int aColumn)
    {
        if (aColumn == cS) return Txt(cWords[fRandom() % std::size(cWords)]);
        return Num(int(fRandom() % 7) - (aColumn == cK ? 0 : 1));
    }
    std::u16string Op() { return std::u16string(PickOf({u"=", u"<>", u"<", u"<=", u">", u">="})); }
    const char16_t* PickOf(std::initializer_list<const char16_t*> aList)
    {
        return *(aList.begin() + fRandom() % aList.size());
    }

    // A condition on one alias alone.
    TCond Filter(int aAlias)
    {
        const int column = PickColumn();
        switch (fRandom() % 5)
        {
        case 0:
            return IsNull(Column(aAlias, column), fRandom() % 2);
        case 1:
            return Junction(TCond::kOr, {Compare(Column(aAlias, column), Op(), Literal(Constant(column))),
                                         IsNull(Column(aAlias, column), false)});
        case 2:
            return Junction(TCond::kNot, {Compare(Column(aAlias, column), Op(), Literal(Constant(column)))});
        default:
            return Compare(Column(aAlias, column), Op(), Literal(Constant(column)));
        }
    }
    int PickColumn()
    {
        static const int columns[] = {cK, cK, cV, cV, cS, cId};
        return columns[fRandom() % std::size(columns)];
    }

    // The ON condition between aliases of aLeft and aRight.
    TCond On(const std::vector<int>& aLeft, const std::vector<int>& aRight)
    {
        const int l = Pick(aLeft), r = Pick(aRight);
        auto eq = [&](int aColumnL, int aColumnR)
        {
            return fRandom() % 2 ? Compare(Column(l, aColumnL), u"=", Column(r, aColumnR))
                                 : Compare(Column(r, aColumnR), u"=", Column(l, aColumnL));
        };
        TCond cond;
        switch (fRandom() % 13)
        {
        case 11:
        {
            // IN over columns of the other side, or with a constant among them.
            const TOperand x = Column(l, fRandom() % 2 ? cK : cV);
            cond = Junction(TCond::kOr,
                            {Compare(x, u"=", Column(r, cK)),
                             Compare(x, u"=", fRandom() % 2 ? Column(r, cV) : Literal(Constant(cK)))});
            cond.Form = TCond::kInList;
            break;
        }
        case 12:
        {
            const TOperand x = Column(r, fRandom() % 2 ? cK : cV);
            cond = Junction(TCond::kAnd,
                            {Compare(x, u">=", Column(l, fRandom() % 2 ? cK : cV)),
                             Compare(x, u"<=", fRandom() % 2 ? Column(l, cV) : Literal(Constant(cK)))});
            cond.Form = TCond::kBetween;
            if (fRandom() % 4 == 0) cond = Junction(TCond::kNot, {cond});
            break;
        }
        case 0:
        case 1:
        case 2:
            cond = eq(cK, cK);
            break;
        case 3:
            cond = Junction(TCond::kAnd, {eq(cK, cK), eq(cV, cV)});
            break;
        case 4:
            cond = Compare(Column(l, fRandom() % 2 ? cK : cV), Op(), Column(r, fRandom() % 2 ? cK : cV));
            break;
        case 5:
            cond = eq(cS, cS);
            break;
        case 6:
            cond = Compare(Column(l, cS, true), u"=", Column(r, cS, true));
            break;
        case 7:
            cond = Junction(TCond::kOr, {eq(cK, cK), eq(cV, cV)});
            break;
        case 8:
            cond = Filter(r);
            break;
        case 9:
            cond = eq(cK, cV);
            break;
        default:
            cond = Junction(TCond::kAnd, {eq(cK, cK), Filter(l)});
            break;
        }
        if (fRandom() % 5 < 2) cond = Junction(TCond::kAnd, {cond, Filter(fRandom() % 3 ? r : l)});
        return cond;
    }

    // A join tree over aliases aFrom .. aTo - 1, left-deep with parenthesised right operands now and then.
    std::unique_ptr<TNode> Tree(int aFrom, int aTo)
    {
        auto leaf = [](int aAlias)
        {
            auto node = std::make_unique<TNode>();
            node->Alias = aAlias;
            return node;
        };
        std::unique_ptr<TNode> node = leaf(aFrom);
        std::vector<int> left{aFrom};
        for (int i = aFrom + 1; i < aTo;)
        {
            auto join = std::make_unique<TNode>();
            std::vector<int> right{i};
            if (i + 2 <= aTo && fRandom() % 4 == 0)
            {
                join->Right = Tree(i, i + 2);
                right.push_back(i + 1);
                i += 2;
            }
            else
                join->Right = leaf(i++);
            static const TKind kinds[] = {jInner, jInner, jLeft, jLeft, jRight, jFull, jCross};
            join->Kind = kinds[fRandom() % std::size(kinds)];
            if (join->Kind != jCross) join->On = On(left, right);
            join->Left = std::move(node);
            node = std::move(join);
            left.insert(left.end(), right.begin(), right.end());
        }
        return node;
    }

    void DrawAliases(int aCount)
    {
        Aliases.clear();
        for (int a = 0; a < aCount; ++a)
        {
            TAlias alias;
            alias.Table = int(fRandom() % fTables.size());
            if (fRandom() % 6 == 0) alias.Filter = std::make_shared<TCond>(Filter(a));
            Aliases.push_back(alias);
        }
    }

    int fSpelling = 0;

  private:
    std::mt19937& fRandom;
    const std::vector<TTable>& fTables;
};

// Joins of two to four aliases as a tree or a comma list, with a WHERE now and then, read as the ids of
// every alias, as COUNT(*) with a COUNT of one column, or as the DISTINCT values of two columns.
TEST_F(JoinModelTest, JoinsGiveTheRowsOfNestedLoops)
{
    const uint32_t seed = test::TestSeed(9101);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int failures = 0, compared = 0;
    for (int round = 0; round < 3 * test::ScaledRounds() && failures < 8; ++round)
    {
        BuildTables(random);
        if (HasFatalFailure()) return;
        for (int n = 0; n < 40 && failures < 8; ++n)
        {
            TQueries queries(random, fTables);
            queries.fSpelling = int(random() % 2);
            const int count = 2 + int(random() % 3);
            queries.DrawAliases(count);
            TModel model(fTables, queries.Aliases);
            std::u16string from;
            std::vector<TRow> rows;
            std::optional<TCond> where;
            std::vector<int> all;
            for (int a = 0; a < count; ++a)
                all.push_back(a);
            try
            {
                if (random() % 5 == 0)
                {
                    // A comma list: the relations go to WHERE, each alias related to an earlier one or not.
                    std::vector<TCond> conditions;
                    rows = model.Rows(*queries.Tree(0, 1));
                    from = queries.Sql(*queries.Tree(0, 1));
                    for (int a = 1; a < count; ++a)
                    {
                        TNode leaf;
                        leaf.Alias = a;
                        from += u", " + queries.Sql(leaf);
                        if (random() % 4)
                            conditions.push_back(
                                queries.On(std::vector<int>(all.begin(), all.begin() + a), {a}));
                        rows = model.Join(rows, model.Rows(leaf), jCross, nullptr);
                    }
                    if (random() % 2) conditions.push_back(queries.Filter(int(random() % count)));
                    if (!conditions.empty()) where = Junction(TCond::kAnd, conditions);
                }
                else
                {
                    std::unique_ptr<TNode> tree = queries.Tree(0, count);
                    from = queries.Sql(*tree);
                    rows = model.Rows(*tree);
                    if (random() % 2)
                    {
                        const int alias = int(random() % count);
                        where =
                            random() % 3 ? IsNull(Column(alias, cId), random() % 2) : queries.Filter(alias);
                        if (random() % 3 == 0)
                            where = Junction(TCond::kAnd, {*where, queries.Filter(int(random() % count))});
                    }
                }
            }
            catch (const TTooLarge&)
            {
                continue;
            }
            if (where)
            {
                std::vector<TRow> kept;
                for (const TRow& row : rows)
                    if (model.Eval(*where, row) == 1) kept.push_back(row);
                rows = std::move(kept);
            }
            const std::u16string whereText = where ? u" WHERE " + queries.Sql(*where) : u"";

            std::u16string select;
            TRows expected;
            const int shape = int(random() % 6);
            if (shape == 0)
            {
                const TOperand counted = Column(int(random() % count), queries.PickColumn());
                select = u"SELECT COUNT(*), COUNT(" + queries.Sql(counted) + u")";
                int64_t nonNull = 0;
                for (const TRow& row : rows)
                    nonNull += model.Value(counted, row).Kind != TValue::kNull;
                expected = {IntToStr(int64_t(rows.size())) + u"," + IntToStr(nonNull)};
            }
            else if (shape == 1)
            {
                const TOperand first = Column(int(random() % count), queries.PickColumn()),
                               second = Column(int(random() % count), queries.PickColumn());
                select = u"SELECT DISTINCT " + queries.Sql(first) + u", " + queries.Sql(second);
                // Distinct by the values themselves: 'ab' and 'ab ' of a VARCHAR column differ, though
                // they read alike once the padding of CHAR columns is dropped.
                std::vector<std::pair<std::u16string, std::u16string>> values;
                for (const TRow& row : rows)
                    values.emplace_back(ValueText(model.Value(first, row)),
                                        ValueText(model.Value(second, row)));
                std::sort(values.begin(), values.end());
                values.erase(std::unique(values.begin(), values.end()), values.end());
                for (const auto& [a, b] : values)
                    expected.push_back(Canonical(a) + u"," + Canonical(b));
                std::sort(expected.begin(), expected.end());
            }
            else
            {
                select = u"SELECT ";
                for (int a = 0; a < count; ++a)
                    select += (a ? u", " : u"") + queries.Name(a) + u".id";
                for (const TRow& row : rows)
                {
                    std::u16string text;
                    for (int a = 0; a < count; ++a)
                        text += (a ? u"," : u"") +
                                (row[size_t(a)] < 0 ? std::u16string(u"null") : IntToStr(row[size_t(a)] + 1));
                    expected.push_back(text);
                }
                std::sort(expected.begin(), expected.end());
            }
            const std::u16string text = select + u" FROM " + from + whereText;
            ++compared;
            if (!BothRunsGive(text, expected, round, n)) ++failures;
        }
    }
    EXPECT_GT(compared, 30 * test::ScaledRounds());
}

// USING and NATURAL joins of two tables or derived tables: the rows pair as equality on the named or
// common columns would pair them, and each merged column shows COALESCE of its two sides; a NATURAL
// join other than RIGHT or FULL shows the side whose type is wider instead, a RIGHT one the right side.
TEST_F(JoinModelTest, UsingAndNaturalMergeTheirColumns)
{
    const uint32_t seed = test::TestSeed(9102);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int failures = 0, compared = 0;
    for (int round = 0; round < 3 * test::ScaledRounds() && failures < 8; ++round)
    {
        BuildTables(random);
        if (HasFatalFailure()) return;
        for (int n = 0; n < 30 && failures < 8; ++n)
        {
            const TTable& left = fTables[random() % fTables.size()];
            const TTable& right = fTables[random() % fTables.size()];
            if (left.Rows.size() * right.Rows.size() > 20000) continue;
            static const TKind kinds[] = {jInner, jLeft, jRight, jFull};
            const TKind kind = kinds[random() % std::size(kinds)];
            static const char16_t* const spellings[] = {u" JOIN ", u" LEFT JOIN ", u" RIGHT OUTER JOIN ",
                                                        u" FULL JOIN "};
            const std::u16string joinWord =
                spellings[std::find(std::begin(kinds), std::end(kinds), kind) - std::begin(kinds)];
            const bool natural = random() % 2;
            // The merged columns, by their position in the layout.
            std::vector<int> merged;
            for (int c : {cK, cV, cS})
                if (random() % 2) merged.push_back(c);
            if (!natural && merged.empty()) merged.push_back(cK);
            std::shuffle(merged.begin(), merged.end(), random);
            auto isMerged = [&](int aColumn)
            { return std::find(merged.begin(), merged.end(), aColumn) != merged.end(); };

            std::u16string from, select;
            if (natural)
            {
                // Derived tables whose ids and unmerged columns take names of their own.
                auto side = [&](const TTable& aTable, const char16_t* aSuffix, const char16_t* aAlias)
                {
                    std::u16string text = u"(SELECT id AS i" + std::u16string(aSuffix);
                    for (int c : {cK, cV, cS})
                        text += u", " + std::u16string(cColumns[c]) +
                                (isMerged(c) ? u"" : u" AS " + std::u16string(cColumns[c]) + aSuffix);
                    return text + u" FROM " + aTable.Name + u") " + aAlias;
                };
                from = side(left, u"1", u"t1") + u" NATURAL" + joinWord + side(right, u"2", u"t2");
                select = u"SELECT i1, i2";
            }
            else
            {
                from = left.Name + u" t1" + joinWord + right.Name + u" t2 USING (";
                for (size_t i = 0; i < merged.size(); ++i)
                    from += (i ? u", " : u"") + std::u16string(cColumns[merged[i]]);
                from += u")";
                select = u"SELECT t1.id, t2.id";
            }
            for (int c : merged)
                select += u", " + std::u16string(cColumns[c]);

            // Pairs by equality on every merged column, NULL never equal.
            struct TPair
            {
                int L, R;
            };
            std::vector<TPair> pairs;
            std::vector<bool> rightMatched(right.Rows.size());
            auto equal = [](const TValue& aA, const TValue& aB)
            {
                if (aA.Kind == TValue::kNull || aB.Kind == TValue::kNull) return false;
                return aA.Kind == TValue::kNumber ? std::abs(aA.Num - aB.Num) < 1e-10 : aA.Str == aB.Str;
            };
            for (size_t l = 0; l < left.Rows.size(); ++l)
            {
                bool matched = false;
                for (size_t r = 0; r < right.Rows.size(); ++r)
                {
                    bool all = true;
                    for (int c : merged)
                        all = all && equal(left.Rows[l][size_t(c)], right.Rows[r][size_t(c)]);
                    if (!all) continue;
                    pairs.push_back({int(l), int(r)});
                    matched = rightMatched[r] = true;
                }
                if (!matched && (kind == jLeft || kind == jFull)) pairs.push_back({int(l), -1});
            }
            if (kind == jRight || kind == jFull)
                for (size_t r = 0; r < right.Rows.size(); ++r)
                    if (!rightMatched[r]) pairs.push_back({-1, int(r)});
            if (pairs.size() > 3000) continue;

            auto mergedValue = [&](const TPair& aPair, int aColumn)
            {
                const TValue none;
                const TValue& l = aPair.L < 0 ? none : left.Rows[size_t(aPair.L)][size_t(aColumn)];
                const TValue& r = aPair.R < 0 ? none : right.Rows[size_t(aPair.R)][size_t(aColumn)];
                if (natural && kind == jRight) return r;
                if (natural && kind != jFull)
                    return SecondIsWider(left.Types[aColumn].Type, right.Types[aColumn].Type) ? r : l;
                return l.Kind != TValue::kNull ? l : r;
            };
            // A WHERE on an id of either side or on a merged column, NULL-extended rows included.
            std::u16string where;
            int whereKind = int(random() % 4);
            if (whereKind == 3 && merged.empty()) whereKind = 0;
            const int whereColumn = merged.empty() ? cK : merged[random() % merged.size()];
            const bool whereNot = random() % 2;
            if (whereKind == 1)
                where = std::u16string(natural ? u" WHERE i1 IS " : u" WHERE t1.id IS ") +
                        (whereNot ? u"NOT " : u"") + u"NULL";
            else if (whereKind == 2)
                where = std::u16string(natural ? u" WHERE i2 IS " : u" WHERE t2.id IS ") +
                        (whereNot ? u"NOT " : u"") + u"NULL";
            else if (whereKind == 3)
                where = u" WHERE " + std::u16string(cColumns[whereColumn]) + u" IS " +
                        (whereNot ? u"NOT " : u"") + u"NULL";
            TRows expected;
            for (const TPair& pair : pairs)
            {
                const bool keep = whereKind == 0   ? true
                                  : whereKind == 1 ? (pair.L < 0) != whereNot
                                  : whereKind == 2
                                      ? (pair.R < 0) != whereNot
                                      : (mergedValue(pair, whereColumn).Kind == TValue::kNull) != whereNot;
                if (!keep) continue;
                std::u16string row = (pair.L < 0 ? std::u16string(u"null") : IntToStr(pair.L + 1)) + u"," +
                                     (pair.R < 0 ? std::u16string(u"null") : IntToStr(pair.R + 1));
                for (int c : merged)
                    row += u"," + Canonical(ValueText(mergedValue(pair, c)));
                expected.push_back(row);
            }
            std::sort(expected.begin(), expected.end());
            const std::u16string text = select + u" FROM " + from + where;
            ++compared;
            if (!BothRunsGive(text, expected, round, n)) ++failures;
        }
    }
    EXPECT_GT(compared, 20 * test::ScaledRounds());
}

// The smallest statements behind faults the random runs found, each with the rows it must return, as
// chosen and with the optimizer off.
TEST_F(JoinModelTest, ReducedCases)
{
    ExpectRowsBothRuns(
        {u"CREATE TABLE v (id INTEGER, s VARCHAR(8))", u"CREATE TABLE n (id INTEGER, s NVARCHAR(8))",
         u"CREATE TABLE f (id INTEGER, s CHAR(4))",
         u"INSERT INTO v (id, s) VALUES (1, 'ab '), (2, 'ab'), (3, 'ab '), (4, 'AB')",
         u"INSERT INTO n (id, s) SELECT id, s FROM v", u"INSERT INTO f (id, s) SELECT id, s FROM v",
         u"CREATE INDEX v_s ON v (s IGNORE CASE)", u"CREATE INDEX n_s ON n (s)",
         u"CREATE INDEX f_s ON f (s)"},
        {
            // A text key keeps its trailing blanks where the column does not pad: an index lookup, an IN
            // list and the index join of an equality or USING found no row for 'ab '.
            {u"SELECT id FROM v WHERE s = 'ab '", {u"1", u"3"}},
            {u"SELECT id FROM n WHERE s = 'ab '", {u"1", u"3"}},
            {u"SELECT id FROM n WHERE s IN ('ab ', 'z')", {u"1", u"3"}},
            {u"SELECT id FROM n WHERE s = 'ab'", {u"2"}},
            {u"SELECT x.id, y.id FROM n x LEFT JOIN v y ON y.s = x.s",
             {u"1,1", u"1,3", u"2,2", u"3,1", u"3,3", u"4,4"}},
            {u"SELECT x.id, y.id FROM v x JOIN n y USING (s)",
             {u"1,1", u"1,3", u"2,2", u"3,1", u"3,3", u"4,4"}},
            // A CHAR column compares without its padding, with a literal as with another column's value;
            // a value of an unpadded column keeps its blanks.
            {u"SELECT id FROM f WHERE s = 'ab '", {u"1", u"2", u"3"}},
            {u"SELECT id FROM f WHERE s IN ('ab ', 'z')", {u"1", u"2", u"3"}},
            {u"SELECT n.id, f.id FROM n LEFT JOIN f ON f.s = n.s",
             {u"1,null", u"2,1", u"2,2", u"2,3", u"3,null", u"4,4"}},
            {u"SELECT n.id, f.id FROM f RIGHT JOIN n ON n.s = f.s",
             {u"1,null", u"2,1", u"2,2", u"2,3", u"3,null", u"4,4"}},
        });
}

} // namespace
} // namespace qm::sqltest
