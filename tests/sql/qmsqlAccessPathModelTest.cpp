// One comparison through every access path: the same rows in tables without indexes ("a0", "b0") and
// with random indexes ("a1", "b1": plain, descending, composite with the key first or second, ignoring
// case), the key columns of the two sides of different types of one family (integers of three widths,
// NUMERIC of two scales, MONEY, DOUBLE and FLOAT; CHAR, VARCHAR and NVARCHAR, short and past an
// index's key length; DATE, TIMESTAMP and TIME; BOOLEAN) holding the edges of each type, negative zero,
// trailing and leading blanks, empty texts and NULLs. Each form (joins on =, < and >=, inner, outer
// and comma lists; IN, NOT IN, EXISTS, = ANY and > ALL subqueries; literals and IN lists; DISTINCT,
// GROUP BY and COUNT(DISTINCT); UNION, INTERSECT and EXCEPT) runs over every mix of the tables, as
// planned and with the optimizer off, which must all agree, and against a model of the comparison
// where its meaning is plain. Table cases keep the faults found this way, reduced.

#include "SqlRowBagTestSupport.h"

#include "platform/Format.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

enum TFamily
{
    kNumber,
    kText,
    kMoment,
    kBool
};

// A value of a family's pool: its SQL literal and what the model compares.
struct TPoolValue
{
    std::u16string Sql;
    long double Num = 0; // a number, a moment's milliseconds, a Boolean
    std::u16string Str;  // a text
    int Scale = 0;       // decimal places a number needs
    enum TMoment
    {
        mNone,
        mDate,
        mStamp,
        mTime
    } Moment = mNone;
};

std::u16string Text(const std::string& aText)
{
    return std::u16string(aText.begin(), aText.end());
}

TPoolValue Number(const std::string& aText)
{
    TPoolValue value;
    value.Sql = Text(aText);
    value.Num = std::strtold(aText.c_str(), nullptr);
    const size_t point = aText.find('.');
    if (point != std::string::npos)
    {
        size_t end = aText.size();
        while (end > point + 1 && aText[end - 1] == '0')
            --end;
        value.Scale = int(end - point - 1);
    }
    return value;
}

TPoolValue Str(const std::u16string& aText)
{
    TPoolValue value;
    value.Sql = test::Quoted(aText);
    value.Str = aText;
    return value;
}

// Days from 1899-12-30 of a proleptic Gregorian date.
long double Days(int aYear, int aMonth, int aDay)
{
    auto civil = [](int y, int m, int d)
    {
        y -= m <= 2;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const int yoe = y - era * 400;
        const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    };
    return civil(aYear, aMonth, aDay) - civil(1899, 12, 30);
}

TPoolValue Moment(TPoolValue::TMoment aKind, const std::string& aText)
{
    TPoolValue value;
    value.Moment = aKind;
    const char* word = aKind == TPoolValue::mDate    ? "DATE"
                       : aKind == TPoolValue::mStamp ? "TIMESTAMP"
                                                     : "TIME";
    value.Sql = Text(std::string(word) + " '" + aText + "'");
    int y = 1899, mo = 12, d = 30, h = 0, mi = 0, s = 0, ms = 0;
    if (aKind == TPoolValue::mTime)
        std::sscanf(aText.c_str(), "%d:%d:%d.%d", &h, &mi, &s, &ms);
    else
        std::sscanf(aText.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
    value.Num = Days(y, mo, d) * 86400000.0L + ((h * 60 + mi) * 60 + s) * 1000.0L + ms;
    return value;
}

const std::vector<TPoolValue>& Pool(TFamily aFamily)
{
    static const std::vector<TPoolValue> numbers = []
    {
        std::vector<TPoolValue> list;
        for (const char* text : {"0",
                                 "-0.0",
                                 "1",
                                 "-1",
                                 "0.5",
                                 "-0.5",
                                 "2.5",
                                 "0.1",
                                 "0.25",
                                 "32767",
                                 "-32768",
                                 "32768",
                                 "-32769",
                                 "2147483647",
                                 "-2147483648",
                                 "2147483648",
                                 "9007199254740992",
                                 "9007199254740993",
                                 "-9223372036854775807",
                                 "99999999.99",
                                 "-99999999.99",
                                 "1234.5678",
                                 "7",
                                 "7.01"})
            list.push_back(Number(text));
        return list;
    }();
    static const std::vector<TPoolValue> texts = []
    {
        const std::u16string longPrefix(300, u'x');
        std::vector<TPoolValue> list;
        for (const std::u16string& text :
             {std::u16string(u""), std::u16string(u" "), std::u16string(u"a"), std::u16string(u"a "),
              std::u16string(u"a  "), std::u16string(u" a"), std::u16string(u"A"), std::u16string(u"ab"),
              std::u16string(u"AB"), std::u16string(u"b"), std::u16string(u"ba"), std::u16string(u"_"),
              std::u16string(u"~"), longPrefix + u"a", longPrefix + u"b", longPrefix + u"A",
              longPrefix + u"a ", longPrefix})
            list.push_back(Str(text));
        return list;
    }();
    static const std::vector<TPoolValue> moments = {
        Moment(TPoolValue::mDate, "2020-01-01"),
        Moment(TPoolValue::mDate, "2020-01-02"),
        Moment(TPoolValue::mDate, "1899-12-30"),
        Moment(TPoolValue::mDate, "1850-06-01"),
        Moment(TPoolValue::mStamp, "2020-01-01 00:00:00"),
        Moment(TPoolValue::mStamp, "2020-01-01 12:00:00"),
        Moment(TPoolValue::mStamp, "2020-01-01 23:59:59.999"),
        Moment(TPoolValue::mStamp, "1899-12-30 00:00:00"),
        Moment(TPoolValue::mStamp, "1850-06-01 06:00:00"),
        Moment(TPoolValue::mTime, "00:00:00"),
        Moment(TPoolValue::mTime, "12:00:00"),
        Moment(TPoolValue::mTime, "23:59:59"),
    };
    static const std::vector<TPoolValue> bools = []
    {
        TPoolValue t, f;
        t.Sql = u"TRUE";
        t.Num = 1;
        f.Sql = u"FALSE";
        return std::vector<TPoolValue>{t, f};
    }();
    switch (aFamily)
    {
    case kNumber:
        return numbers;
    case kText:
        return texts;
    case kMoment:
        return moments;
    default:
        return bools;
    }
}

struct TType
{
    const char16_t* Sql;
    TFamily Family;
    enum TKind
    {
        tInteger,
        tDecimal,
        tDouble,
        tSingle,
        tChar,
        tVarChar,
        tDate,
        tStamp,
        tTime,
        tBool
    } Kind;
    long double Limit = 0; // the largest magnitude; a text's length
    int Scale = 0;

    bool Holds(const TPoolValue& aValue) const
    {
        switch (Kind)
        {
        case tInteger:
            return aValue.Scale == 0 && (aValue.Num <= Limit && aValue.Num >= -Limit - 1);
        case tDecimal:
            return aValue.Scale <= Scale && std::fabs(aValue.Num) <= Limit;
        case tDouble:
        case tSingle:
            return std::fabs(aValue.Num) <= Limit;
        case tChar:
        case tVarChar:
            return aValue.Str.size() <= size_t(Limit);
        case tDate:
            return aValue.Moment == TPoolValue::mDate;
        case tStamp:
            return aValue.Moment == TPoolValue::mStamp;
        case tTime:
            return aValue.Moment == TPoolValue::mTime;
        default:
            return true;
        }
    }
    // The value as the column keeps it, for the model.
    TPoolValue Stored(TPoolValue aValue) const
    {
        if (Kind == tDouble) aValue.Num = (long double)(double)aValue.Num;
        if (Kind == tSingle) aValue.Num = (long double)(float)aValue.Num;
        if (Kind == tChar)
            while (!aValue.Str.empty() && aValue.Str.back() == u' ')
                aValue.Str.pop_back();
        if (aValue.Num == 0) aValue.Num = 0; // no negative zero
        return aValue;
    }
    bool Binary() const { return Kind == tDouble || Kind == tSingle; }
};

const std::vector<TType>& Types()
{
    static const std::vector<TType> types = {
        {u"SMALLINT", kNumber, TType::tInteger, 32767},
        {u"INTEGER", kNumber, TType::tInteger, 2147483647.0L},
        {u"BIGINT", kNumber, TType::tInteger, 9223372036854775807.0L},
        {u"NUMERIC(10,2)", kNumber, TType::tDecimal, 99999999.99L, 2},
        {u"NUMERIC(18,4)", kNumber, TType::tDecimal, 99999999999999.9999L, 4},
        {u"MONEY", kNumber, TType::tDecimal, 9e14L, 4},
        {u"DOUBLE PRECISION", kNumber, TType::tDouble, 1e300L},
        {u"FLOAT", kNumber, TType::tSingle, 524288},
        {u"CHAR(4)", kText, TType::tChar, 4},
        {u"VARCHAR(4)", kText, TType::tVarChar, 4},
        {u"NVARCHAR(4)", kText, TType::tVarChar, 4},
        {u"CHAR(320)", kText, TType::tChar, 320},
        {u"VARCHAR(320)", kText, TType::tVarChar, 320},
        {u"NVARCHAR(320)", kText, TType::tVarChar, 320},
        {u"DATE", kMoment, TType::tDate},
        {u"TIMESTAMP", kMoment, TType::tStamp},
        {u"TIME", kMoment, TType::tTime},
        {u"BOOLEAN", kBool, TType::tBool},
    };
    return types;
}

// A table of the test: (id INTEGER, k <type>, g INTEGER), rows as pool indexes (-1 NULL).
struct TTable
{
    const TType* Type = nullptr;
    std::vector<int> Keys;
};

// The forms: $A and $B stand for the two tables. Forms with a model give the model's kind.
enum TModelKind
{
    mkNone,
    mkJoinEq,
    mkJoinLess,
    mkJoinGreaterEqual,
    mkJoinNotEqual,
    mkLeftJoinEq,
    mkInSub,
    mkNotInSub,
    mkAnyEq,
    mkExists,
    mkGreaterAll,
    mkDistinctA,
    mkGroupCountsA,
    mkCountDistinctA,
    mkDistinctRowsA,
};
struct TForm
{
    const char16_t* Sql;
    TModelKind Model;
};
// A second column keeps a row of the empty text apart from no row when the rows are read back as text.
const TForm cForms[] = {
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $A.k = $B.k", mkJoinEq},
    {u"SELECT $A.id, $B.id FROM $A, $B WHERE $B.k = $A.k AND $A.g >= 0", mkJoinEq},
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $A.k = $B.k AND $A.g = $B.g", mkNone},
    {u"SELECT $A.id, $B.id FROM $A LEFT JOIN $B ON $A.k = $B.k", mkLeftJoinEq},
    {u"SELECT $A.id, $B.id FROM $A RIGHT JOIN $B ON $A.k = $B.k", mkNone},
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $A.k < $B.k", mkJoinLess},
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $B.k <= $A.k", mkJoinGreaterEqual},
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $A.k <> $B.k AND $A.g = $B.g", mkNone},
    {u"SELECT $A.id, $B.id FROM $A JOIN $B ON $A.k <> $B.k", mkJoinNotEqual},
    {u"SELECT id FROM $A WHERE k IN (SELECT k FROM $B)", mkInSub},
    {u"SELECT id FROM $A WHERE k NOT IN (SELECT k FROM $B)", mkNotInSub},
    {u"SELECT id FROM $A WHERE EXISTS (SELECT * FROM $B WHERE $B.k = $A.k)", mkExists},
    {u"SELECT id FROM $A WHERE k = ANY (SELECT k FROM $B)", mkAnyEq},
    {u"SELECT id FROM $A WHERE k > ALL (SELECT k FROM $B)", mkGreaterAll},
    {u"SELECT DISTINCT k, 1 FROM $A", mkDistinctA},
    {u"SELECT COUNT(*) FROM $A GROUP BY k", mkGroupCountsA},
    {u"SELECT COUNT(DISTINCT k) FROM $A", mkCountDistinctA},
    {u"SELECT COUNT(*) FROM (SELECT DISTINCT k FROM $A) d", mkDistinctRowsA},
    {u"SELECT k, 1 FROM $A UNION SELECT k, 1 FROM $B", mkNone},
    {u"SELECT k, 1 FROM $A INTERSECT SELECT k, 1 FROM $B", mkNone},
    {u"SELECT k, 1 FROM $A EXCEPT SELECT k, 1 FROM $B", mkNone},
    {u"SELECT COUNT(*) FROM $A WHERE k IN (SELECT DISTINCT k FROM $B)", mkNone},
    {u"SELECT id FROM $A WHERE k = (SELECT MAX(k) FROM $B)", mkNone},
    {u"SELECT id FROM $A WHERE k BETWEEN (SELECT MIN(k) FROM $B) AND (SELECT MAX(k) FROM $B)", mkNone},
    {u"SELECT id FROM $A WHERE k > (SELECT MIN(k) FROM $B) OR k IN (SELECT k FROM $B WHERE id < 3)", mkNone},
};

std::u16string Substitute(std::u16string aText, const std::u16string& aA, const std::u16string& aB)
{
    for (size_t at; (at = aText.find(u"$A")) != std::u16string::npos;)
        aText.replace(at, 2, aA);
    for (size_t at; (at = aText.find(u"$B")) != std::u16string::npos;)
        aText.replace(at, 2, aB);
    return aText;
}

class AccessPathModelTest : public RowBagFixture
{
  protected:
    std::mt19937 fRandom;
    TTable fA, fB;
    std::vector<std::u16string> fCreated;

    void Drop()
    {
        for (const std::u16string& name : fCreated)
            ASSERT_EQ(Exec(u"DROP TABLE " + name).Code, 0u) << Utf16ToUtf8(test::LastMessage());
        fCreated.clear();
    }

    // Makes aName0 and aName1 with aTable's rows, the second with random indexes.
    void Make(const std::u16string& aName, const TTable& aTable)
    {
        const std::vector<TPoolValue>& pool = Pool(aTable.Type->Family);
        for (int indexed = 0; indexed < 2; ++indexed)
        {
            const std::u16string name = aName + (indexed ? u"1" : u"0");
            ASSERT_EQ(
                Exec(u"CREATE TABLE " + name + u" (id INTEGER, k " + aTable.Type->Sql + u", g INTEGER)").Code,
                0u)
                << Utf16ToUtf8(test::LastMessage());
            fCreated.push_back(name);
            std::vector<std::u16string> indexes;
            if (indexed)
            {
                std::vector<std::u16string> all = {u"(k)", u"(k DESC)", u"(k, g)", u"(g, k)",
                                                   u"(k DESC, id)"};
                if (aTable.Type->Family == kText)
                {
                    all.push_back(u"(k IGNORE CASE)");
                    all.push_back(u"(k IGNORE CASE DESC)");
                }
                for (const std::u16string& index : all)
                    if (fRandom() % 3 == 0) indexes.push_back(index);
                if (indexes.empty()) indexes.push_back(all[fRandom() % all.size()]);
            }
            // Indexes first or after the rows, so that both ways of filling them run.
            const bool first = fRandom() % 2;
            auto index = [&]
            {
                for (size_t i = 0; i < indexes.size(); ++i)
                    ASSERT_EQ(Exec(u"CREATE INDEX " + name + u"_" + IntToStr(int64_t(i)) + u" ON " + name +
                                   u" " + indexes[i])
                                  .Code,
                              0u)
                        << Utf16ToUtf8(indexes[i]) << ": " << Utf16ToUtf8(test::LastMessage());
            };
            if (first)
            {
                ASSERT_NO_FATAL_FAILURE(index());
            }
            for (size_t r = 0; r < aTable.Keys.size(); ++r)
            {
                const int key = aTable.Keys[r];
                const std::u16string text = u"INSERT INTO " + name + u" VALUES (" + IntToStr(int64_t(r + 1)) +
                                            u", " + (key < 0 ? u"NULL" : pool[size_t(key)].Sql) + u", " +
                                            IntToStr(int64_t(r % 3)) + u")";
                ASSERT_EQ(Exec(text).Code, 0u)
                    << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(test::LastMessage());
            }
            if (!first)
            {
                ASSERT_NO_FATAL_FAILURE(index());
            }
        }
    }

    TTable Draw(const TType& aType)
    {
        TTable table;
        table.Type = &aType;
        const std::vector<TPoolValue>& pool = Pool(aType.Family);
        std::vector<int> held;
        for (size_t i = 0; i < pool.size(); ++i)
            if (aType.Holds(pool[i])) held.push_back(int(i));
        // A part of the pool, so that duplicates abound.
        std::shuffle(held.begin(), held.end(), fRandom);
        held.resize(std::max<size_t>(1, held.size() * (1 + fRandom() % 3) / 3));
        static const int sizes[] = {0, 1, 3, 6, 10, 20, 40};
        const int size = sizes[fRandom() % std::size(sizes)];
        for (int r = 0; r < size; ++r)
            table.Keys.push_back(fRandom() % 7 == 0 ? -1 : held[fRandom() % held.size()]);
        return table;
    }

    // The model's order of two keys, or nothing where it cannot tell.
    std::optional<int> Order(const TTable& aLeft, int aLeftKey, const TTable& aRight, int aRightKey) const
    {
        const TType& lt = *aLeft.Type;
        const TType& rt = *aRight.Type;
        const TPoolValue a = lt.Stored(Pool(lt.Family)[size_t(aLeftKey)]);
        const TPoolValue b = rt.Stored(Pool(rt.Family)[size_t(aRightKey)]);
        switch (lt.Family)
        {
        case kText:
            return a.Str == b.Str ? 0 : a.Str < b.Str ? -1 : 1;
        case kMoment:
            // A TIME against a date has the engine's own meaning.
            if ((lt.Kind == TType::tTime) != (rt.Kind == TType::tTime)) return std::nullopt;
            [[fallthrough]];
        default:
        {
            // A binary float against a decimal it cannot hold, or an integer past a double's mantissa,
            // compares as the engine's promotions make it.
            if (lt.Binary() != rt.Binary() || lt.Kind != rt.Kind)
            {
                const long double x = Pool(lt.Family)[size_t(aLeftKey)].Num;
                const long double y = Pool(rt.Family)[size_t(aRightKey)].Num;
                if ((lt.Binary() && a.Num != x) || (rt.Binary() && b.Num != y)) return std::nullopt;
                if ((lt.Binary() || rt.Binary()) &&
                    (std::fabs(x) > 9007199254740992.0L || std::fabs(y) > 9007199254740992.0L))
                    return std::nullopt;
            }
            return a.Num == b.Num ? 0 : a.Num < b.Num ? -1 : 1;
        }
        }
    }

    // IN compares a fixed-width value without its blanks and control characters at both ends, and so the
    // subquery's 8-bit texts when either side is fixed-width; = ANY compares as =.
    std::optional<int> Membership(int aLeftKey, int aRightKey) const
    {
        if (fA.Type->Family != kText) return Order(fA, aLeftKey, fB, aRightKey);
        auto trim = [](std::u16string aText)
        {
            while (!aText.empty() && aText.back() <= u' ')
                aText.pop_back();
            while (!aText.empty() && aText.front() <= u' ')
                aText.erase(0, 1);
            return aText;
        };
        const bool padded = fA.Type->Kind == TType::tChar;
        const bool narrow = fB.Type->Sql[0] != u'N';
        std::u16string x = fA.Type->Stored(Pool(kText)[size_t(aLeftKey)]).Str;
        std::u16string v = fB.Type->Stored(Pool(kText)[size_t(aRightKey)]).Str;
        if (padded) x = trim(x);
        if (narrow && (padded || fB.Type->Kind == TType::tChar)) v = trim(v);
        return x == v ? 0 : 1;
    }

    // The rows the model gives for aModel, as the engine shows ids; nothing where it cannot tell.
    std::optional<TRows> Model(TModelKind aModel) const
    {
        TRows rows;
        auto id = [](size_t aRow) { return IntToStr(int64_t(aRow + 1)); };
        bool unknown = false;
        auto order = [&](int x, int y) -> std::optional<int>
        {
            auto o = Order(fA, x, fB, y);
            if (!o) unknown = true;
            return o;
        };
        switch (aModel)
        {
        case mkJoinEq:
        case mkJoinLess:
        case mkJoinGreaterEqual:
        case mkJoinNotEqual:
        case mkLeftJoinEq:
            for (size_t i = 0; i < fA.Keys.size(); ++i)
            {
                bool matched = false;
                for (size_t j = 0; j < fB.Keys.size(); ++j)
                {
                    if (fA.Keys[i] < 0 || fB.Keys[j] < 0) continue;
                    const auto o = order(fA.Keys[i], fB.Keys[j]);
                    if (!o) continue;
                    const bool hit = aModel == mkJoinLess           ? *o < 0
                                     : aModel == mkJoinGreaterEqual ? *o >= 0
                                     : aModel == mkJoinNotEqual     ? *o != 0
                                                                    : *o == 0;
                    if (hit) rows.push_back(id(i) + u"," + id(j)), matched = true;
                }
                if (aModel == mkLeftJoinEq && !matched) rows.push_back(id(i) + u",null");
            }
            break;
        case mkInSub:
        case mkNotInSub:
        case mkAnyEq:
        case mkExists:
        case mkGreaterAll:
            for (size_t i = 0; i < fA.Keys.size(); ++i)
            {
                // Three-valued: 1 true, 0 false, 2 unknown.
                int any = 0, all = 1;
                for (size_t j = 0; j < fB.Keys.size(); ++j)
                {
                    if (fA.Keys[i] < 0 || fB.Keys[j] < 0)
                    {
                        if (any == 0) any = 2;
                        if (all == 1) all = 2;
                        continue;
                    }
                    const auto o = aModel == mkInSub || aModel == mkNotInSub
                                       ? Membership(fA.Keys[i], fB.Keys[j])
                                       : order(fA.Keys[i], fB.Keys[j]);
                    if (!o)
                    {
                        unknown = true;
                        continue;
                    }
                    if (*o == 0) any = 1;
                    if (*o <= 0) all = 0;
                }
                const bool pick = aModel == mkInSub || aModel == mkAnyEq ? any == 1
                                  : aModel == mkNotInSub                 ? any == 0
                                  : aModel == mkExists                   ? any == 1
                                                                         : all == 1;
                if (pick) rows.push_back(id(i));
            }
            break;
        case mkDistinctA:
        case mkGroupCountsA:
        case mkCountDistinctA:
        case mkDistinctRowsA:
        {
            // Groups of equal keys, NULL its own group (not counted by COUNT(DISTINCT)).
            std::vector<std::pair<int, int>> groups; // a key of the group, its count
            int nulls = 0;
            for (int key : fA.Keys)
            {
                if (key < 0)
                {
                    ++nulls;
                    continue;
                }
                bool found = false;
                for (auto& group : groups)
                {
                    const auto o = Order(fA, group.first, fA, key);
                    if (!o) return std::nullopt;
                    if (*o == 0)
                    {
                        ++group.second;
                        found = true;
                        break;
                    }
                }
                if (!found) groups.emplace_back(key, 1);
            }
            if (aModel == mkCountDistinctA) return TRows{IntToStr(int64_t(groups.size()))};
            if (aModel == mkDistinctRowsA) return TRows{IntToStr(int64_t(groups.size() + (nulls ? 1 : 0)))};
            if (aModel == mkDistinctA)
            {
                // Only the number of rows: each shows one of its group's spellings.
                rows.assign(groups.size() + (nulls ? 1 : 0), u"?");
                return rows;
            }
            for (auto& group : groups)
                rows.push_back(IntToStr(int64_t(group.second)));
            if (nulls) rows.push_back(IntToStr(int64_t(nulls)));
            break;
        }
        default:
            return std::nullopt;
        }
        if (unknown) return std::nullopt;
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // The plan lines that name the paths the statements took, and how often each showed.
    std::map<std::string, int> fPaths;
    TRows Logged(const std::u16string& aText)
    {
        static const char* const paths[] = {"Hash join. Driving", "Merge join", "Using standard join",
                                            "Index name:", "Primary relation:k IN"};
        const TScriptResult result = Script(u"#L+\r\n" + aText);
        if (result.Code != 0) return {u"error: " + result.Message};
        for (const char* path : paths)
            if (result.Reply.find(path) != std::string::npos) ++fPaths[path];
        TRows rows = SplitRows(result.Rows);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Each form over every mix of the tables, as planned and with the optimizer off; the first
    // disagreement of each form is reported.
    void RunForms(const std::string& aTrace)
    {
        for (const TForm& form : cForms)
        {
            const std::u16string base = Substitute(form.Sql, u"a0", u"b0");
            const TRows expected = Bag(u"#I-\r\n" + base);
            const bool valueRows = form.Model == mkDistinctA || form.Sql[7] == u'k';
            bool reported = false;
            for (const char16_t* a : {u"a0", u"a1"})
                for (const char16_t* b : {u"b0", u"b1"})
                    for (const char16_t* prefix : {u"", u"#I-\r\n"})
                    {
                        // The optimizer off reads the indexed tables as the plain ones.
                        if (reported || (*prefix && a[1] != b[1])) continue;
                        const std::u16string text = prefix + Substitute(form.Sql, a, b);
                        TRows got;
                        if (!*prefix && a[1] == u'1' && b[1] == u'1')
                            got = Logged(text); // the plan shows which paths the indexes open
                        else
                            got = Bag(text);
                        // Rows of values may show a group by another of its equal spellings.
                        // Both may refuse the statement (their messages name different lines).
                        const bool same = Failed(expected) ? Failed(got)
                                          : valueRows      ? got.size() == expected.size()
                                                           : got == expected;
                        if (!same)
                        {
                            ADD_FAILURE() << aTrace << "\n"
                                          << Utf16ToUtf8(text) << "\n got: " << Show(got)
                                          << "\n base: " << Show(expected);
                            reported = true;
                        }
                    }
            if (reported || Failed(expected)) continue;
            const std::optional<TRows> model = Model(form.Model);
            if (!model) continue;
            const bool same =
                form.Model == mkDistinctA ? model->size() == expected.size() : *model == expected;
            if (!same)
                ADD_FAILURE() << aTrace << "\n"
                              << Utf16ToUtf8(base) << "\n engine: " << Show(expected)
                              << "\n model: " << Show(*model);
        }
    }

    std::string Describe() const
    {
        std::string text;
        for (const TTable* table : {&fA, &fB})
        {
            text += Utf16ToUtf8(table->Type->Sql) + ":";
            for (int key : table->Keys)
            {
                std::string value =
                    key < 0 ? "NULL" : Utf16ToUtf8(Pool(table->Type->Family)[size_t(key)].Sql);
                // The long texts as their prefix's length and their end.
                if (value.size() > 40)
                    value = "<" + std::to_string(value.size() - 6) + "x>" + value.substr(value.size() - 6);
                text += " " + value;
            }
            text += "\n";
        }
        return text;
    }
};

TEST_F(AccessPathModelTest, EveryPathGivesTheRowsOfTheModel)
{
    const uint32_t seed = test::TestSeed(9301);
    const int rounds = 3 * test::ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        fRandom.seed(seed + uint32_t(round));
        const std::vector<TType>& types = Types();
        const TType& left = types[fRandom() % types.size()];
        std::vector<const TType*> family;
        for (const TType& type : types)
            // A moment meets only its own type: the type check refuses others only where a comparison runs.
            if (type.Family == left.Family && (type.Family != kMoment || &type == &left))
                family.push_back(&type);
        const TType& right = *family[fRandom() % family.size()];
        fA = Draw(left);
        fB = Draw(right);
        ASSERT_NO_FATAL_FAILURE(Make(u"a", fA));
        ASSERT_NO_FATAL_FAILURE(Make(u"b", fB));
        RunForms("seed " + std::to_string(seed + uint32_t(round)) + "\n" + Describe());
        ASSERT_NO_FATAL_FAILURE(Drop());
        if (HasFailure()) break;
    }
    // The indexed tables were really read through other paths than the plain ones, joined in more than
    // one way.
    EXPECT_GT(fPaths["Index name:"], 0);
    EXPECT_GE((fPaths["Hash join. Driving"] > 0) + (fPaths["Merge join"] > 0) +
                  (fPaths["Using standard join"] > 0),
              2);
}

// The smallest statements behind faults the random runs found, each with the rows it must return, as
// planned and with the optimizer off.
TEST_F(AccessPathModelTest, ReducedCases)
{
    ExpectRowsBothRuns(
        {u"CREATE TABLE c4 (id INTEGER, k CHAR(4))", u"CREATE TABLE c9 (id INTEGER, k CHAR(9))",
         u"CREATE TABLE v (id INTEGER, k VARCHAR(9))", u"CREATE TABLE vi (id INTEGER, k VARCHAR(9))",
         u"INSERT INTO c4 VALUES (1, 'ba'), (2, 'a')", u"INSERT INTO c9 VALUES (1, 'ba'), (2, 'a')",
         u"INSERT INTO v VALUES (1, 'ba'), (2, 'a'), (3, 'a ')",
         u"INSERT INTO vi VALUES (1, 'ba'), (2, 'a'), (3, 'a '), (4, ' a')", u"CREATE INDEX vi_k ON vi (k)"},
        {
            // A fixed-width text met the rows of ALL and ANY with its blanks, as neither = nor IN does.
            {u"SELECT id FROM c9 WHERE k = ANY (SELECT k FROM v)", {u"1", u"2"}},
            {u"SELECT id FROM c9 WHERE k = SOME (SELECT k FROM c4)", {u"1", u"2"}},
            {u"SELECT id FROM v WHERE k = ANY (SELECT k FROM c9)", {u"1", u"2"}},
            {u"SELECT id FROM c4 WHERE k > ALL (SELECT k FROM v)", {}},
            {u"SELECT id FROM c4 WHERE k >= ALL (SELECT k FROM c9)", {u"1"}},
            {u"SELECT id FROM v WHERE k <> ALL (SELECT k FROM c4)", {u"3"}},
            // An index read the values of a fixed-width subquery column with their padding, and found
            // none of its keys.
            {u"SELECT id FROM vi WHERE k IN (SELECT k FROM c9)", {u"1", u"2"}},
            {u"SELECT id FROM vi WHERE k IN (SELECT k FROM c4 WHERE id = 2)", {u"2"}},
            {u"SELECT COUNT(*) FROM vi WHERE k IN (SELECT DISTINCT k FROM c9)", {u"2"}},
        });
    // Negative zero is zero: COUNT(DISTINCT) counted it apart, where DISTINCT and GROUP BY did not.
    ExpectRowsBothRuns({u"CREATE TABLE f (id INTEGER, d DOUBLE PRECISION, r FLOAT)",
                        u"INSERT INTO f VALUES (1, 0, 0), (2, -0.0, -0.0), (3, 0.0, 0.0), (4, -1, -1)"},
                       {
                           {u"SELECT COUNT(DISTINCT d), COUNT(DISTINCT r) FROM f", {u"2,2"}},
                           {u"SELECT COUNT(*) FROM (SELECT DISTINCT d FROM f) x", {u"2"}},
                           {u"SELECT COUNT(*) FROM f GROUP BY r", {u"1", u"3"}},
                       });
}

} // namespace
} // namespace qm::sqltest
