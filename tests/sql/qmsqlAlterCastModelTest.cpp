// ALTER TABLE ... CAST AS across type families with rows in place, against a model of the checking
// conversions: integers of every width, packed and formatted decimals, doubles and singles, narrow,
// padded and wide texts (numeric, non-numeric, blank and Japanese), memos, Booleans, dates, timestamps
// and times, with NULLs, defaults, NOT NULL and plain, unique, case-insensitive and composite indexes on
// the column, now and then with best fit. A change the model can decide must store what the model says
// (compared with the same values inserted into a table of the target type), or be refused with the
// conversion's code; any other change may go either way. Every refusal leaves the column's type, its
// indexes and every row as they were; every change keeps the keys, the other column, the indexes and
// (but under best fit) which values are NULL, survives a reopen, gives no two equal values under a
// unique index, and leaves the indexes finding every row (ordered and self-joined results as planned
// equal those with the optimizer off).

#include "SqlMillionthsTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

using namespace millionths;

enum class TFam
{
    Int,
    Bcd,
    FmtBcd,
    Double,
    Single,
    Text,
    Memo,
    Bool,
    Date,
    Stamp,
    Time,
};

struct TKind
{
    std::u16string Sql;
    TFam Fam = TFam::Int;
    i128 Lo = 0, Hi = 0;          // integers
    int Precision = 0, Scale = 0; // decimals
    int Length = 0;               // texts, in characters
    bool Padded = false;          // CHAR: kept without trailing blanks, read back padded
    bool Wide = false;            // NVARCHAR, NCLOB
};

std::vector<TKind> Kinds()
{
    std::vector<TKind> kinds = {
        {u"SMALLINT", TFam::Int, -32768, 32767},
        {u"INTEGER", TFam::Int, INT32_MIN, INT32_MAX},
        {u"BIGINT", TFam::Int, INT64_MIN, INT64_MAX},
        {u"NUMERIC(10,2)", TFam::Bcd, 0, 0, 10, 2},
        {u"NUMERIC(6,4)", TFam::Bcd, 0, 0, 6, 4},
        {u"NUMERIC(20,6)", TFam::FmtBcd, 0, 0, 20, 6},
        {u"DOUBLE PRECISION", TFam::Double},
        {u"FLOAT", TFam::Single},
        {u"CLOB", TFam::Memo},
        {u"NCLOB", TFam::Memo, 0, 0, 0, 0, 0, false, true},
        {u"BOOLEAN", TFam::Bool},
        {u"DATE", TFam::Date},
        {u"TIMESTAMP", TFam::Stamp},
        {u"TIME", TFam::Time},
    };
    for (int length : {3, 6, 12, 24})
    {
        const std::u16string n = Number(length);
        kinds.push_back({u"VARCHAR(" + n + u")", TFam::Text, 0, 0, 0, 0, length});
        kinds.push_back({u"CHAR(" + n + u")", TFam::Text, 0, 0, 0, 0, length, true});
        kinds.push_back({u"NVARCHAR(" + n + u")", TFam::Text, 0, 0, 0, 0, length, false, true});
    }
    return kinds;
}

// One stored value in the terms of its column's family.
struct TVal
{
    bool Null = true;
    i128 Num = 0;    // integers: the value; decimals: millionths
    double Real = 0; // doubles and singles
    std::u16string Text;
    bool Flag = false;
    int Year = 0, Month = 0, Day = 0; // dates and timestamps
    int64_t Millis = 0;               // times and timestamps: of the day
};

TVal NullVal()
{
    return {};
}
TVal IntVal(i128 aValue)
{
    TVal v;
    v.Null = false;
    v.Num = aValue;
    return v;
}
TVal DecVal(i128 aMillionths)
{
    return IntVal(aMillionths);
}
TVal RealVal(double aValue)
{
    TVal v;
    v.Null = false;
    v.Real = aValue;
    return v;
}
TVal TextVal(const std::u16string& aText)
{
    TVal v;
    v.Null = false;
    v.Text = aText;
    return v;
}
TVal BoolVal(bool aFlag)
{
    TVal v;
    v.Null = false;
    v.Flag = aFlag;
    return v;
}
TVal MomentVal(int aYear, int aMonth, int aDay, int64_t aMillis)
{
    TVal v;
    v.Null = false;
    v.Year = aYear, v.Month = aMonth, v.Day = aDay, v.Millis = aMillis;
    return v;
}

std::u16string Ascii(const std::string& aText)
{
    return std::u16string(aText.begin(), aText.end());
}
std::u16string IntText(i128 aValue)
{
    return DecimalText(aValue * cOne);
}
using test::Quoted;
std::u16string DateText(const TVal& aValue)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", aValue.Year, aValue.Month, aValue.Day);
    return Ascii(text);
}
std::u16string TimeText(int64_t aMillis)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", int(aMillis / 3600000), int(aMillis / 60000 % 60),
                  int(aMillis / 1000 % 60), int(aMillis % 1000));
    return Ascii(text);
}
std::u16string RealText(double aValue)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", aValue);
    std::string s = text;
    // A whole number is written as one, so that the literal stays exact.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return Ascii(s);
}

// The value as a literal of its column's type.
std::u16string Literal(const TVal& aValue, const TKind& aKind)
{
    if (aValue.Null) return u"NULL";
    switch (aKind.Fam)
    {
    case TFam::Int:
        return IntText(aValue.Num);
    case TFam::Bcd:
    case TFam::FmtBcd:
        return DecimalText(aValue.Num);
    case TFam::Double:
    case TFam::Single:
        return RealText(aValue.Real);
    case TFam::Text:
    case TFam::Memo:
        return Quoted(aValue.Text);
    case TFam::Bool:
        return aValue.Flag ? u"TRUE" : u"FALSE";
    case TFam::Date:
        return u"DATE '" + DateText(aValue) + u"'";
    case TFam::Stamp:
        return u"TIMESTAMP '" + DateText(aValue) + u" " + TimeText(aValue.Millis) + u"'";
    case TFam::Time:
        return u"TIME '" + TimeText(aValue.Millis) + u"'";
    }
    return u"NULL";
}

// Edge values a column of the kind can hold as inserted (padded texts without their trailing blanks).
std::vector<TVal> Pool(const TKind& aKind)
{
    std::vector<TVal> pool;
    switch (aKind.Fam)
    {
    case TFam::Int:
        for (i128 v : {i128(0),
                       i128(1),
                       i128(-1),
                       i128(2),
                       i128(9),
                       i128(127),
                       i128(-128),
                       i128(255),
                       i128(32767),
                       i128(-32768),
                       i128(32768),
                       i128(70000),
                       i128(99999999),
                       i128(100000000),
                       i128(INT32_MAX),
                       i128(INT32_MIN),
                       i128(4294967296LL),
                       i128(9007199254740993LL),
                       i128(99999999999999LL),
                       i128(100000000000000LL),
                       i128(INT64_MAX),
                       i128(INT64_MIN + 1)})
            if (v >= aKind.Lo && v <= aKind.Hi) pool.push_back(IntVal(v));
        break;
    case TFam::Bcd:
    case TFam::FmtBcd:
    {
        const i128 limit = Pow10(aKind.Precision - aKind.Scale) * cOne;
        const i128 step = Pow10(cPlaces - aKind.Scale);
        for (i128 v : {i128(0), cOne, -cOne, 2 * cOne, cOne / 2 * 3, -cOne / 100, cOne / 4, 255 * cOne,
                       32767 * cOne, 32768 * cOne, -7 * cOne - cOne / 4, limit - step, -(limit - step),
                       cOne * 12345 + cOne / 100 * 67, i128(1)})
            if (v % step == 0 && v < limit && v > -limit) pool.push_back(DecVal(v));
        break;
    }
    case TFam::Double:
    case TFam::Single:
        for (double v : {0.0, 1.0, -1.0, 2.5, 0.5, 3.0, 255.0, 32768.0, 1e10, -2147483648.0, 0.1, 123.25,
                         9007199254740993.0, 1e20, 1e-7, 1e300, -1e-300})
        {
            if (aKind.Fam == TFam::Single && (std::fabs(v) > 3e38 || (v != 0 && std::fabs(v) < 1e-37)))
                continue;
            pool.push_back(RealVal(aKind.Fam == TFam::Single ? double(float(v)) : v));
        }
        break;
    case TFam::Text:
    case TFam::Memo:
    {
        std::vector<std::u16string> texts = {
            u"12",    u"-5",         u" 7",          u"7 ",
            u"",      u" ",          u"abc",         u"ABC",
            u"True",  u"no",         u"1.5",         u"70000",
            u"$FF",   u"0",          u"1",           u"1e3",
            u"12.25", u"2147483648", u"Yes",         u"y",
            u"a'b",   u"-0.01",      u"99999999.99", u"abcdefghijklmnopqrstuvw",
            u"Ab",    u"aB"};
        if (aKind.Wide) texts.insert(texts.end(), {u"\u30C7\u30FC\u30BF", u"\u00E9t\u00E9", u"\u30A2 "});
        for (std::u16string text : texts)
        {
            if (aKind.Padded)
                while (!text.empty() && text.back() == u' ')
                    text.pop_back();
            if (aKind.Fam == TFam::Text && int(text.size()) > aKind.Length) continue;
            // An empty memo is no memo: NULL.
            if (aKind.Fam == TFam::Memo && text.empty()) continue;
            pool.push_back(TextVal(text));
        }
        break;
    }
    case TFam::Bool:
        pool = {BoolVal(false), BoolVal(true)};
        break;
    case TFam::Date:
        pool = {MomentVal(2000, 1, 1, 0), MomentVal(1, 1, 1, 0), MomentVal(9999, 12, 31, 0),
                MomentVal(1899, 12, 30, 0), MomentVal(2024, 2, 29, 0)};
        break;
    case TFam::Stamp:
        pool = {MomentVal(2000, 1, 1, 0),   MomentVal(2000, 1, 1, 43200000),
                MomentVal(1, 1, 1, 0),      MomentVal(9999, 12, 31, 86399999),
                MomentVal(1899, 12, 30, 1), MomentVal(2024, 2, 29, 0)};
        break;
    case TFam::Time:
        pool = {MomentVal(0, 0, 0, 0), MomentVal(0, 0, 0, 86399999), MomentVal(0, 0, 0, 43200000),
                MomentVal(0, 0, 0, 1)};
        break;
    }
    return pool;
}

// ---------------------------------------------------------------------------------------------------
// The model of a checking conversion

enum class TOutcome
{
    Stored,
    Refused,
    Unknown,
};

struct TConv
{
    TOutcome Outcome = TOutcome::Unknown;
    TVal Value;
};

TConv Stored(const TVal& aValue)
{
    return {TOutcome::Stored, aValue};
}
const TConv cRefused{TOutcome::Refused, {}};
const TConv cUnknown{TOutcome::Unknown, {}};

bool IsAscii(const std::u16string& aText)
{
    return std::all_of(aText.begin(), aText.end(), [](char16_t c) { return c < 0x80; });
}

// The integer parser: leading blanks, a sign, then decimal digits or a hexadecimal number with "$", "x"
// or "0x"; nothing may follow. Answers false for invalid text or a value outside 64 bits.
bool ParseInteger(const std::u16string& aText, i128& aValue)
{
    size_t i = 0;
    while (i < aText.size() && aText[i] == u' ')
        ++i;
    bool negative = false;
    if (i < aText.size() && (aText[i] == u'+' || aText[i] == u'-')) negative = aText[i++] == u'-';
    int base = 10;
    if (i < aText.size() && (aText[i] == u'$' || aText[i] == u'x' || aText[i] == u'X'))
        base = 16, ++i;
    else if (i + 1 < aText.size() && aText[i] == u'0' && (aText[i + 1] == u'x' || aText[i + 1] == u'X'))
        base = 16, i += 2;
    if (i == aText.size()) return false;
    i128 value = 0;
    for (; i < aText.size(); ++i)
    {
        const char16_t c = aText[i];
        int digit = c >= u'0' && c <= u'9' ? c - u'0' : -1;
        if (base == 16 && digit < 0)
            digit = c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (digit < 0) return false;
        value = value * base + digit;
        if (value > (i128(1) << 64)) return false;
    }
    aValue = negative ? -value : value;
    return aValue >= INT64_MIN && aValue <= INT64_MAX;
}

// Plain decimal text (an optional minus, digits, an optional point and digits): its value in
// millionths when it has at most six places.
bool ParsePlainDecimal(const std::u16string& aText, i128& aMillionths)
{
    size_t i = aText.size() && aText[0] == u'-' ? 1 : 0;
    i128 value = 0;
    int places = -1, digits = 0;
    for (; i < aText.size(); ++i)
    {
        if (aText[i] == u'.' && places < 0)
        {
            places = 0;
            continue;
        }
        if (aText[i] < u'0' || aText[i] > u'9') return false;
        value = value * 10 + (aText[i] - u'0');
        ++digits;
        if (places >= 0) ++places;
    }
    if (digits == 0 || places > cPlaces || places == 0) return false;
    aMillionths = value * Pow10(cPlaces - std::max(places, 0)) * (aText[0] == u'-' ? -1 : 1);
    return true;
}

// A decimal fitted to a target of precision p and scale s: refused when a digit would be lost.
TConv FitDecimal(i128 aMillionths, const TKind& aTarget)
{
    if (aMillionths % Pow10(cPlaces - aTarget.Scale) != 0) return cRefused;
    if (aMillionths >= Pow10(aTarget.Precision - aTarget.Scale) * cOne ||
        aMillionths <= -Pow10(aTarget.Precision - aTarget.Scale) * cOne)
        return cRefused;
    return Stored(DecVal(aMillionths));
}

TConv FitText(const std::u16string& aText, const TKind& aTarget, bool aSourcePadded)
{
    std::u16string text = aText;
    // A padded column takes a value from an unpadded one without its trailing blanks.
    if (aTarget.Padded && !aSourcePadded)
        while (!text.empty() && text.back() == u' ')
            text.pop_back();
    if (aTarget.Fam == TFam::Text && int(text.size()) > aTarget.Length) return cRefused;
    return Stored(TextVal(text));
}

// Whether a checking conversion exists from one family to the other: without one, every change is
// refused, whatever the rows hold.
bool Served(const TKind& aFrom, const TKind& aTo)
{
    const TFam from = aFrom.Fam, to = aTo.Fam;
    const bool temporal = from == TFam::Date || from == TFam::Stamp || from == TFam::Time;
    const bool toTemporal = to == TFam::Date || to == TFam::Stamp || to == TFam::Time;
    if (from == TFam::Memo && to != TFam::Text && to != TFam::Memo) return false;
    if (to == TFam::Memo && from != TFam::Text && from != TFam::Memo) return false;
    if ((from == TFam::FmtBcd) != (to == TFam::FmtBcd) &&
        (from == TFam::Text || from == TFam::Bool || temporal || to == TFam::Text || to == TFam::Bool ||
         toTemporal))
        return false;
    if (temporal && !toTemporal && to != TFam::Text && !(from == TFam::Stamp && to == TFam::Double))
        return false;
    if (toTemporal && !temporal && from != TFam::Text && !(from == TFam::Double && to == TFam::Stamp))
        return false;
    // Only best fit moves a date to a time or a time to a date.
    return !(from == TFam::Date && to == TFam::Time) &&
           !(from == TFam::Time && to != TFam::Time && toTemporal);
}

TConv Convert(const TVal& aValue, const TKind& aFrom, const TKind& aTo)
{
    if (!Served(aFrom, aTo)) return cRefused;
    if (aValue.Null) return Stored(NullVal());
    const TFam from = aFrom.Fam, to = aTo.Fam;
    switch (from)
    {
    case TFam::Int:
        switch (to)
        {
        case TFam::Int:
            return aValue.Num >= aTo.Lo && aValue.Num <= aTo.Hi ? Stored(aValue) : cRefused;
        case TFam::Bcd:
        case TFam::FmtBcd:
            return FitDecimal(aValue.Num * cOne, aTo);
        case TFam::Double:
            return Stored(RealVal(double(int64_t(aValue.Num))));
        case TFam::Single:
            return Stored(RealVal(double(float(int64_t(aValue.Num)))));
        case TFam::Text:
            return FitText(IntText(aValue.Num), aTo, false);
        case TFam::Bool:
            return aValue.Num == 0 || aValue.Num == 1 ? Stored(BoolVal(aValue.Num == 1)) : cRefused;
        default:
            return cUnknown;
        }
    case TFam::Bcd:
        switch (to)
        {
        case TFam::Int:
            if (aValue.Num % cOne != 0) return cRefused;
            return aValue.Num / cOne >= aTo.Lo && aValue.Num / cOne <= aTo.Hi
                       ? Stored(IntVal(aValue.Num / cOne))
                       : cRefused;
        case TFam::Bcd:
            return FitDecimal(aValue.Num, aTo);
        case TFam::Double:
            return Stored(RealVal(double(int64_t(aValue.Num / 100)) / 10000.0));
        case TFam::Bool:
            return aValue.Num == 0 || aValue.Num == cOne ? Stored(BoolVal(aValue.Num == cOne)) : cRefused;
        default:
            return cUnknown;
        }
    case TFam::Double:
    case TFam::Single:
    {
        const double x = aValue.Real;
        switch (to)
        {
        case TFam::Int:
        {
            // Whole within 1E-16, stored rounded to even.
            const long double fraction = (long double)x - std::trunc((long double)x);
            if (std::fabs(fraction) > 1e-16L || x < double(aTo.Lo) || x > double(aTo.Hi)) return cRefused;
            // The upper bound of 64 bits is not a double.
            if (aTo.Hi == INT64_MAX && x >= 9223372036854775807.0) return cUnknown;
            return Stored(IntVal(i128(std::nearbyint(x))));
        }
        case TFam::Double:
            return Stored(aValue);
        case TFam::Single:
            if (from == TFam::Single) return Stored(aValue);
            if (std::fabs(x) > 3.4028234663852886e38 || (x != 0 && std::fabs(x) < 1.1754943508222875e-38))
                return cRefused;
            return Stored(RealVal(double(float(x))));
        default:
            return cUnknown;
        }
    }
    case TFam::Text:
    case TFam::Memo:
    {
        const std::u16string& text = aValue.Text;
        if (to == TFam::Text || to == TFam::Memo)
        {
            // Narrow texts of the pool are ASCII; a wide one with other characters depends on the code
            // page of the narrow column.
            if (!IsAscii(text) && !aTo.Wide) return cUnknown;
            // An empty text makes no memo: the engine stores NULL where a checking conversion should
            // refuse.
            if (text.empty() && to == TFam::Memo) return cUnknown;
            return FitText(text, aTo, aFrom.Padded);
        }
        if (from == TFam::Memo) return cRefused;
        i128 number = 0;
        switch (to)
        {
        case TFam::Int:
            if (!ParseInteger(text, number)) return cRefused;
            if (aTo.Hi == INT64_MAX) return Stored(IntVal(number));
            // A 32-bit parse.
            if (number < INT32_MIN || number > INT32_MAX) return cRefused;
            // A 32-bit value beyond a narrower column: kept as its low-order bytes by the letter of the
            // parsing rule, refused by the engine's range check.
            if (number < aTo.Lo || number > aTo.Hi) return cUnknown;
            return Stored(IntVal(number));
        case TFam::Bool:
        {
            std::u16string lower;
            for (char16_t c : text)
                lower += c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
            for (const char16_t* word : {u"1", u"y", u"yes", u"t", u"true"})
                if (lower == word) return Stored(BoolVal(true));
            for (const char16_t* word : {u"0", u"n", u"no", u"f", u"false"})
                if (lower == word) return Stored(BoolVal(false));
            return cRefused;
        }
        case TFam::Bcd:
            if (!ParsePlainDecimal(text, number)) return cUnknown;
            return FitDecimal(number, aTo);
        default:
            return cUnknown;
        }
    }
    case TFam::Bool:
        switch (to)
        {
        case TFam::Bool:
            return Stored(aValue);
        case TFam::Int:
            // SQL stores TRUE as the byte 1, which is 1 in every width.
            return Stored(IntVal(aValue.Flag ? 1 : 0));
        default:
            return cUnknown;
        }
    case TFam::Date:
        if (to == TFam::Date) return Stored(aValue);
        if (to == TFam::Stamp) return Stored(aValue);
        if (to == TFam::Time) return cRefused;
        return cUnknown;
    case TFam::Stamp:
        if (to == TFam::Stamp) return Stored(aValue);
        if (to == TFam::Date)
            return aValue.Millis == 0 ? Stored(MomentVal(aValue.Year, aValue.Month, aValue.Day, 0))
                                      : cRefused;
        if (to == TFam::Time) return cRefused;
        return cUnknown;
    case TFam::Time:
        if (to == TFam::Time) return Stored(aValue);
        if (to == TFam::Date || to == TFam::Stamp) return cRefused;
        return cUnknown;
    default:
        return cUnknown;
    }
}

// Whether two values of a column are the same key (texts of a case-insensitive index compared so).
bool SameKey(const TVal& a, const TVal& b, const TKind& aKind, bool aIgnoreCase)
{
    if (a.Null || b.Null) return false;
    switch (aKind.Fam)
    {
    case TFam::Int:
    case TFam::Bcd:
    case TFam::FmtBcd:
        return a.Num == b.Num;
    case TFam::Double:
    case TFam::Single:
        return a.Real == b.Real;
    case TFam::Text:
    case TFam::Memo:
    {
        if (!aIgnoreCase) return a.Text == b.Text;
        if (a.Text.size() != b.Text.size()) return false;
        for (size_t i = 0; i < a.Text.size(); ++i)
        {
            auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
            if (lower(a.Text[i]) != lower(b.Text[i])) return false;
        }
        return true;
    }
    case TFam::Bool:
        return a.Flag == b.Flag;
    default:
        return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Millis == b.Millis;
    }
}

enum class TIndex
{
    None,
    Plain,
    Unique,
    IgnoreCase,
    UniqueIgnoreCase,
    Composite,
    CompositeLast,
};

// ---------------------------------------------------------------------------------------------------
// The fixture

class AlterCastModelTest : public RowBagFixture
{
  protected:
    TScriptResult Once(const std::u16string& aText)
    {
        std::unique_ptr<TqmSqlStatement, void (*)(TqmSqlStatement*)> statement(
            NewStatement(), [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        TScriptResult result;
        if ((result.Code = statement->Prepare(stQuery, aText, nullptr)) == 0)
            result = RunOn(statement.get());
        else
            result.Message = Plain(test::LastMessage());
        // The client takes the message of a failed call and clears it.
        if (result.Code != 0) EqmBaseException::qmSetMessage(0, u"");
        return result;
    }
    TRows OnceRows(const std::u16string& aText)
    {
        const TScriptResult result = Once(aText);
        if (result.Code != 0) return {u"error: " + result.Message};
        return SplitRows(result.Rows);
    }
    // The values of column c of aTable in key order, each row as "k,c,d".
    TRows Content(const std::u16string& aTable)
    {
        return OnceRows(u"SELECT k, c, d FROM " + aTable + u" ORDER BY k");
    }
    int ColumnType(const std::u16string& aTable)
    {
        TTableHold table = Open(aTable);
        return table ? int(table->FieldByName(u"c")->GetRealType()) : -1;
    }
    std::vector<std::u16string> Indexes(const std::u16string& aTable)
    {
        TTableHold table = Open(aTable);
        std::vector<std::u16string> names;
        for (int32_t i = 0; table && i < table->GetIndexCount(); ++i)
            names.push_back(table->IndexName(i));
        std::sort(names.begin(), names.end());
        return names;
    }
    // The stored form of values of aKind, as the engine reads them back: the values inserted into a
    // table of that type. One text per value; "error: ..." when a value cannot be inserted.
    TRows Reference(const std::vector<TVal>& aValues, const TKind& aKind)
    {
        Once(u"DROP TABLE IF EXISTS r");
        TScriptResult made = Once(u"CREATE TABLE r (k INT PRIMARY KEY, c " + aKind.Sql + u", d INT)");
        if (made.Code != 0) return {u"error: " + made.Message};
        for (size_t i = 0; i < aValues.size(); ++i)
        {
            TScriptResult put = Once(u"INSERT INTO r (k, c, d) VALUES (" + Number(int64_t(i)) + u", " +
                                     Literal(aValues[i], aKind) + u", 0)");
            if (put.Code != 0) return {u"error: " + Literal(aValues[i], aKind) + u": " + put.Message};
        }
        TRows rows = Content(u"r");
        for (std::u16string& row : rows)
            row = Values(row)[1];
        Once(u"DROP TABLE r");
        return rows;
    }
    // The indexes on c find every row: ordered and self-joined results as planned equal those with the
    // optimizer off, and each row with a value meets itself.
    void ExpectIndexesFindRows(const std::string& aTrace, size_t aRows, size_t aNonNull, bool aFloat)
    {
        const std::u16string ordered = u"SELECT k FROM x ORDER BY c, k";
        const TRows planned = OnceRows(ordered), off = OnceRows(u"#I-\r\n" + ordered);
        EXPECT_EQ(planned, off) << aTrace << ": " << Show(Content(u"x"));
        EXPECT_EQ(planned.size(), aRows) << aTrace << " " << Show(planned);
        if (aFloat) return;
        const std::u16string joined = u"SELECT a.k, b.k FROM x a JOIN x b ON a.c = b.c";
        TRows pairs = OnceRows(joined), pairsOff = OnceRows(u"#I-\r\n" + joined);
        std::sort(pairs.begin(), pairs.end());
        std::sort(pairsOff.begin(), pairsOff.end());
        EXPECT_EQ(pairs, pairsOff) << aTrace << ": " << Show(Content(u"x"));
        size_t selves = 0;
        for (const std::u16string& pair : pairs)
        {
            const std::vector<std::u16string> keys = Values(pair);
            selves += keys.size() == 2 && keys[0] == keys[1];
        }
        EXPECT_EQ(selves, aNonNull) << aTrace << " " << Show(pairs);
    }
};

TEST_F(AlterCastModelTest, CastsAcrossFamiliesKeepRowsAndIndexes)
{
    const uint32_t seed = test::TestSeed(4409);
    std::mt19937 random(seed);
    const std::vector<TKind> kinds = Kinds();
    const int rounds = 60 * test::ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        // A fresh table with a column of a random kind, its rows, maybe a default, NOT NULL, an index.
        const size_t first = random() % kinds.size();
        TKind kind = kinds[first];
        std::vector<TVal> pool = Pool(kind);
        const bool notNull = random() % 5 == 0;
        std::optional<TVal> def;
        // A memo takes no default.
        if (random() % 3 == 0 && kind.Fam != TFam::Memo && kind.Fam != TFam::FmtBcd)
            def = pool[random() % pool.size()];
        TIndex index = TIndex(random() % 7);
        const bool text = kind.Fam == TFam::Text;
        if (!text && (index == TIndex::IgnoreCase || index == TIndex::UniqueIgnoreCase))
            index = TIndex::Plain;
        if (kind.Fam == TFam::Memo) index = TIndex::None;
        const bool unique = index == TIndex::Unique || index == TIndex::UniqueIgnoreCase;
        const bool ignoreCase = index == TIndex::IgnoreCase || index == TIndex::UniqueIgnoreCase;

        std::string trace = "seed " + std::to_string(seed) + " round " + std::to_string(round) + ": ";
        Once(u"DROP TABLE IF EXISTS x");
        std::u16string create = u"CREATE TABLE x (k INT PRIMARY KEY, c " + kind.Sql;
        if (def) create += u" DEFAULT " + Literal(*def, kind);
        if (notNull) create += u" NOT NULL";
        create += u", d INT)";
        TScriptResult made = Once(create);
        ASSERT_EQ(made.Code, 0u) << trace << Utf16ToUtf8(create) << ": " << Utf16ToUtf8(made.Message);
        trace += Utf16ToUtf8(create);

        std::map<int32_t, TVal> rows;
        const int count = 2 + int(random() % 7);
        for (int i = 0; i < count; ++i)
        {
            const int32_t key = int32_t(i * 3 + random() % 3);
            TVal value = !notNull && random() % 6 == 0 ? NullVal() : pool[random() % pool.size()];
            // A unique index takes no value twice.
            if (unique)
                for (const auto& [k, v] : rows)
                    if (SameKey(v, value, kind, ignoreCase)) value = NullVal();
            if (notNull && value.Null) continue;
            const std::u16string insert = u"INSERT INTO x (k, c, d) VALUES (" + Number(key) + u", " +
                                          Literal(value, kind) + u", " + Number(key * 7) + u")";
            TScriptResult put = Once(insert);
            ASSERT_EQ(put.Code, 0u) << trace << "; " << Utf16ToUtf8(insert) << ": "
                                    << Utf16ToUtf8(put.Message);
            rows[key] = value;
        }
        if (index != TIndex::None)
        {
            const std::u16string column = ignoreCase ? u"c IGNORE CASE" : u"c";
            const std::u16string keys = index == TIndex::Composite       ? u"c, d"
                                        : index == TIndex::CompositeLast ? u"d, c"
                                                                         : column;
            const std::u16string text = std::u16string(unique ? u"CREATE UNIQUE INDEX" : u"CREATE INDEX") +
                                        u" xc ON x (" + keys + u")";
            TScriptResult made = Once(text);
            ASSERT_EQ(made.Code, 0u) << trace << "; " << Utf16ToUtf8(text) << ": "
                                     << Utf16ToUtf8(made.Message);
            trace += "; " + Utf16ToUtf8(text);
        }

        // One to three casts in a row; the model follows the values while it knows them.
        bool known = true;
        for (int cast = 0, casts = 1 + int(random() % 3); cast < casts; ++cast)
        {
            const TKind& target = kinds[random() % kinds.size()];
            // Best fit now and then: the model leaves its values open, the rest of the checks stay.
            const bool bestFit = random() % 5 == 0;
            const std::u16string alter = u"ALTER TABLE x ALTER c CAST AS " + target.Sql + u" IGNORE" +
                                         (bestFit ? u" WITH BESTFIT" : u"");
            const std::string step = trace + "; " + Utf16ToUtf8(alter);

            // The model's outcome: refused when one value is, stored when all are known.
            TOutcome outcome = !Served(kind, target) ? TOutcome::Refused
                               : known               ? TOutcome::Stored
                                                     : TOutcome::Unknown;
            std::map<int32_t, TVal> after;
            for (const auto& [key, value] : rows)
            {
                const TConv conv =
                    known || outcome == TOutcome::Refused ? Convert(value, kind, target) : cUnknown;
                if (conv.Outcome == TOutcome::Refused)
                    outcome = TOutcome::Refused;
                else if (conv.Outcome == TOutcome::Unknown && outcome != TOutcome::Refused)
                    outcome = TOutcome::Unknown;
                after[key] = conv.Value;
            }
            if (bestFit) outcome = TOutcome::Unknown;
            // A conversion to no pair refuses even without rows; a default that does not convert, an
            // index on a column that becomes a memo, or a case-insensitive key on another family leave
            // the outcome open.
            // A default is checked against the new type by the rules of values, not of field
            // conversions ("yes" is no Boolean default, 7 is one): across families it is open too.
            if (outcome == TOutcome::Stored && def &&
                (target.Fam != kind.Fam || Convert(*def, kind, target).Outcome != TOutcome::Stored))
                outcome = TOutcome::Unknown;
            if (outcome != TOutcome::Refused && index != TIndex::None &&
                (target.Fam == TFam::Memo || (ignoreCase && target.Fam != TFam::Text)))
                outcome = TOutcome::Unknown;
            // The conversion refuses a value; a unique index refuses values that it made equal.
            const bool valueRefused = outcome == TOutcome::Refused && !def && index == TIndex::None;
            if (outcome == TOutcome::Stored && unique)
                for (auto a = after.begin(); a != after.end(); ++a)
                    for (auto b = std::next(a); b != after.end(); ++b)
                        if (SameKey(a->second, b->second, target, ignoreCase)) outcome = TOutcome::Refused;

            const TRows before = Content(u"x");
            const int typeBefore = ColumnType(u"x");
            const std::vector<std::u16string> indexesBefore = Indexes(u"x");
            const TScriptResult run = Once(alter);
            const TRows now = Content(u"x");
            // The indexes stay, whether the change is made or refused.
            EXPECT_EQ(Indexes(u"x"), indexesBefore) << step;
            if (run.Code != 0)
            {
                // A refusal keeps the column and every row.
                EXPECT_NE(outcome, TOutcome::Stored) << step << ": " << Utf16ToUtf8(run.Message);
                EXPECT_NE(run.Code, 15521u) << step << ": " << Utf16ToUtf8(run.Message);
                if (valueRefused)
                {
                    EXPECT_EQ(run.Code, 10002u) << step << ": " << Utf16ToUtf8(run.Message);
                }
                EXPECT_FALSE(run.Message.empty()) << step;
                EXPECT_EQ(now, before) << step;
                EXPECT_EQ(ColumnType(u"x"), typeBefore) << step;
                if (kind.Fam != TFam::Memo)
                    ExpectIndexesFindRows(step, rows.size(),
                                          size_t(std::count_if(rows.begin(), rows.end(),
                                                               [](auto& r) { return !r.second.Null; })),
                                          kind.Fam == TFam::Double || kind.Fam == TFam::Single);
                if (::testing::Test::HasFailure()) return;
                continue;
            }
            EXPECT_NE(outcome, TOutcome::Refused) << step << ": " << Show(before) << " -> " << Show(now);
            // The keys, the other column and the NULLs stay.
            ASSERT_EQ(now.size(), before.size()) << step << ": " << Show(now);
            size_t nonNull = 0;
            for (size_t i = 0; i < now.size(); ++i)
            {
                const std::vector<std::u16string> was = Values(before[i]), is = Values(now[i]);
                ASSERT_EQ(is.size(), 3u) << step << ": " << Show(now);
                EXPECT_EQ(is[0], was[0]) << step;
                EXPECT_EQ(is[2], was[2]) << step;
                // An empty text becomes no memo: NULL.
                const bool blank = was[1].find_first_not_of(u' ') == std::u16string::npos;
                // Best fit may leave no value where it has none to store.
                if (!bestFit && !(target.Fam == TFam::Memo && blank))
                {
                    EXPECT_EQ(is[1] == u"null", was[1] == u"null")
                        << step << ": " << Show(before) << " -> " << Show(now);
                }
                nonNull += is[1] != u"null";
            }
            if (outcome == TOutcome::Stored)
            {
                std::vector<TVal> values;
                for (const auto& [key, value] : after)
                    values.push_back(value);
                const TRows expected = Reference(values, target);
                TRows got;
                for (const std::u16string& row : now)
                    got.push_back(Values(row)[1]);
                EXPECT_EQ(got, expected) << step << "\n  before: " << Show(before);
            }
            else
            {
                // The model no longer knows the values, only which are NULL.
                known = false;
                size_t i = 0;
                for (auto& [key, value] : after)
                    value.Null = Values(now[i++])[1] == u"null";
            }
            // No two equal values under a unique index.
            if (unique && target.Fam != TFam::Memo)
            {
                const TRows dups =
                    OnceRows(u"#I-\r\nSELECT a.k FROM x a JOIN x b ON a.c = b.c AND a.k <> b.k");
                if (!ignoreCase)
                {
                    EXPECT_TRUE(dups.empty()) << step << ": " << Show(now);
                }
            }
            if (target.Fam != TFam::Memo)
                ExpectIndexesFindRows(step, rows.size(), nonNull,
                                      target.Fam == TFam::Double || target.Fam == TFam::Single);
            // The change survives a reopen.
            if (random() % 3 == 0)
            {
                Reopen();
                EXPECT_EQ(Content(u"x"), now) << step << " (reopened)";
            }
            if (::testing::Test::HasFailure()) return;
            rows = after;
            // A default the model cannot follow leaves later outcomes open.
            if (def && (target.Fam != kind.Fam || Convert(*def, kind, target).Outcome != TOutcome::Stored))
                known = false;
            if (def && known) def = Convert(*def, kind, target).Value;
            kind = target;
            trace = step;
        }
    }
}

// Reduced cases: each script's last ALTER must give the rows shown (a refusal gives the table as it
// was), in key order, as planned and with the optimizer off, and again after a reopen.
TEST_F(AlterCastModelTest, ReducedCasesStoreOrRefuseAsTheConversionsSay)
{
    struct TCase
    {
        std::vector<const char16_t*> Setup;
        const char16_t* Alter;
        uint32_t Code; // 0 for a change that must succeed
        const char16_t* Rows;
    };
    const std::vector<TCase> cases = {
        // A double within 1E-16 of a whole number is whole.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c DOUBLE PRECISION)",
          u"INSERT INTO x VALUES (1, -1e-300), (2, 3.0)", u"CREATE INDEX xc ON x (c)"},
         u"ALTER TABLE x ALTER c CAST AS SMALLINT IGNORE",
         0,
         u"1,0;2,3"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c DOUBLE PRECISION)",
          u"INSERT INTO x VALUES (1, 2.5), (2, 3.0)"},
         u"ALTER TABLE x ALTER c CAST AS INTEGER IGNORE",
         10002,
         u"1,2.5;2,3"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c DOUBLE PRECISION)",
          u"INSERT INTO x VALUES (1, 2.5), (2, 3.5)"},
         u"ALTER TABLE x ALTER c CAST AS INTEGER IGNORE WITH BESTFIT",
         0,
         u"1,2;2,4"},
        // A text whose value a narrow column cannot hold: refused, or clamped by best fit.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))",
          u"INSERT INTO x VALUES (1, '70000'), (2, '12')"},
         u"ALTER TABLE x ALTER c CAST AS SMALLINT IGNORE",
         10002,
         u"1,70000;2,12"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))",
          u"INSERT INTO x VALUES (1, '70000'), (2, 'abc'), (3, '12.345'), (4, '-32768'), (5, ' $FF')"},
         u"ALTER TABLE x ALTER c CAST AS SMALLINT IGNORE WITH BESTFIT",
         0,
         u"1,32767;2,0;3,0;4,-32768;5,255"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))",
          u"INSERT INTO x VALUES (1, '12.345'), (2, 'x')"},
         u"ALTER TABLE x ALTER c CAST AS NUMERIC(10,2) IGNORE WITH BESTFIT",
         0,
         u"1,12.34;2,0"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c SMALLINT)", u"INSERT INTO x VALUES (1, -32768), (2, 12)"},
         u"ALTER TABLE x ALTER c CAST AS VARCHAR(5) IGNORE WITH BESTFIT",
         0,
         u"1,-3276;2,12"},
        // Blanks: a padded column drops them, so two values a unique index told apart become one key.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))", u"INSERT INTO x VALUES (3, '7 '), (4, '7')",
          u"CREATE UNIQUE INDEX xc ON x (c)"},
         u"ALTER TABLE x ALTER c CAST AS CHAR(8) IGNORE",
         9729,
         u"3,7 ;4,7"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))", u"INSERT INTO x VALUES (1, ' 7'), (2, '7 ')"},
         u"ALTER TABLE x ALTER c CAST AS INTEGER IGNORE",
         10002,
         u"1, 7;2,7 "},
        // Booleans from words, and back to numbers (TRUE is stored as the byte 1).
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))",
          u"INSERT INTO x VALUES (1, 'Yes'), (2, 'f'), (3, '1'), (4, 'FALSE')"},
         u"ALTER TABLE x ALTER c CAST AS BOOLEAN IGNORE",
         0,
         u"1,true;2,false;3,true;4,false"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c BOOLEAN)",
          u"INSERT INTO x VALUES (1, TRUE), (2, FALSE), (3, NULL)"},
         u"ALTER TABLE x ALTER c CAST AS BIGINT IGNORE",
         0,
         u"1,1;2,0;3,null"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c INTEGER)", u"INSERT INTO x VALUES (1, 1), (2, 2)"},
         u"ALTER TABLE x ALTER c CAST AS BOOLEAN IGNORE",
         10002,
         u"1,1;2,2"},
        // Calendar values: a timestamp with a time of day is no date; a time has no date at all.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c TIMESTAMP)",
          u"INSERT INTO x VALUES (1, TIMESTAMP '2000-01-01 12:00:00'), (2, TIMESTAMP '2000-01-02 00:00:00')",
          u"CREATE INDEX xc ON x (c)"},
         u"ALTER TABLE x ALTER c CAST AS DATE IGNORE WITH BESTFIT",
         0,
         u"1,2000/01/01;2,2000/01/02"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c TIMESTAMP)",
          u"INSERT INTO x VALUES (1, TIMESTAMP '2000-01-01 12:00:00')"},
         u"ALTER TABLE x ALTER c CAST AS DATE IGNORE",
         10002,
         u"1,2000/01/01 12:00:00"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c TIME)", u"INSERT INTO x VALUES (1, TIME '12:00:00')"},
         u"ALTER TABLE x ALTER c CAST AS DATE IGNORE",
         10002,
         u"1,1899/12/30 12:00:00"},
        // Best fit writes nothing for a time made a date: the value is gone, not garbage.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c TIME)",
          u"INSERT INTO x VALUES (1, TIME '12:00:00'), (2, NULL)", u"CREATE INDEX xc ON x (c)"},
         u"ALTER TABLE x ALTER c CAST AS DATE IGNORE WITH BESTFIT",
         0,
         u"1,null;2,null"},
        // Memos: no number comes from one; an empty text makes none.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c CLOB)", u"INSERT INTO x VALUES (1, '12')"},
         u"ALTER TABLE x ALTER c CAST AS INTEGER IGNORE",
         10002,
         u"1,12"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c NVARCHAR(8))",
          u"INSERT INTO x VALUES (1, '\u30C7\u30FC\u30BF'), (2, ''), (3, 'a''b')"},
         u"ALTER TABLE x ALTER c CAST AS NCLOB IGNORE",
         0,
         u"1,\u30C7\u30FC\u30BF;2,null;3,a'b"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c NCLOB)", u"INSERT INTO x VALUES (1, 'abcdefgh'), (2, 'ab')"},
         u"ALTER TABLE x ALTER c CAST AS VARCHAR(7) IGNORE",
         10002,
         u"1,abcdefgh;2,ab"},
        // A default must hold in the new type as a value: "yes" is no Boolean literal.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8) DEFAULT 'yes')",
          u"INSERT INTO x VALUES (1, 'True')"},
         u"ALTER TABLE x ALTER c CAST AS BOOLEAN IGNORE",
         10002,
         u"1,True"},
        // A memo takes no index and no default: the change is refused and the column stays.
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8))", u"INSERT INTO x VALUES (1, 'q')",
          u"CREATE INDEX xc ON x (c)"},
         u"ALTER TABLE x ALTER c CAST AS CLOB IGNORE",
         12289,
         u"1,q"},
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c VARCHAR(8) DEFAULT 'd')", u"INSERT INTO x VALUES (1, 'q')"},
         u"ALTER TABLE x ALTER c CAST AS CLOB IGNORE",
         10001,
         u"1,q"},
        // A wide text into a narrow column takes the column's code page: what it lacks becomes "?".
        {{u"CREATE TABLE x (k INT PRIMARY KEY, c NVARCHAR(8))",
          u"INSERT INTO x VALUES (1, '\u30C7\u30FC\u30BF'), (2, '\u00E9t\u00E9'), (3, 'abc')",
          u"CREATE INDEX xc ON x (c IGNORE CASE)"},
         u"ALTER TABLE x ALTER c CAST AS VARCHAR(8) IGNORE",
         0,
         u"1,\u30C7\u30FC\u30BF;2,?t?;3,abc"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Alter));
        Once(u"DROP TABLE IF EXISTS x");
        for (const char16_t* text : c.Setup)
            ASSERT_EQ(Once(text).Code, 0u) << Utf16ToUtf8(text);
        const TRows before = OnceRows(u"SELECT k, c FROM x ORDER BY k");
        const TScriptResult run = Once(c.Alter);
        EXPECT_EQ(run.Code, c.Code) << Utf16ToUtf8(run.Message);
        const std::u16string rows = u"SELECT k, c FROM x ORDER BY k";
        EXPECT_EQ(OnceRows(rows), SplitRows(c.Rows));
        EXPECT_EQ(OnceRows(u"#I-\r\n" + rows), SplitRows(c.Rows));
        if (run.Code != 0)
        {
            EXPECT_EQ(OnceRows(rows), before);
        }
        Reopen();
        EXPECT_EQ(OnceRows(u"SELECT k, c FROM x ORDER BY c, k"),
                  OnceRows(u"#I-\r\nSELECT k, c FROM x ORDER BY c, k"));
        EXPECT_EQ(OnceRows(rows), SplitRows(c.Rows)) << "reopened";
    }
}

} // namespace
} // namespace qm::sqltest
