// Values stored into columns of another type, against a model of the assignment rules: integers at and
// past the limits of every integer width, fractions that round into integers and are cut into decimals,
// huge and tiny floats, texts with blanks and longer than the column, Japanese text into narrow and wide
// columns, Booleans, dates, times and timestamps at their limits, and values of one type offered to a
// column of another that the strict rule refuses. Each value reaches its column as a literal of
// INSERT ... VALUES, as an expression, as a parameter of a prepared statement, through INSERT ... SELECT
// from a column of its own type, through UPDATE ... SET and as a column default; what is stored (read
// back also after the engine is closed and opened again) or the refusal must be what the model says. A
// refused statement of several rows leaves the table as it was.

#include "SqlMillionthsTestSupport.h"
#include "SqlRowBagTestSupport.h"

#include "sql/qmsqlDataManipAssign.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qm::sqltest
{
namespace
{

using namespace millionths;

// How a value reaches the engine: the type of its literal.
enum class TCarrier
{
    Int,
    Dec,
    Text,
    Date,
    Time,
    Stamp,
    Bool,
};

// One value offered to every column.
struct TInput
{
    TCarrier Carrier = TCarrier::Int;
    // The literal's text, as SQL writes it.
    std::u16string Literal;
    // Numbers: the exact value in millionths (when Exact) and the double the engine reads; below a
    // millionth (Tiny) the value counts as zero. Dates and times: Scaled is the day number, Real the
    // milliseconds of the day; Booleans: Scaled is 1 or 0.
    bool Exact = true;
    bool Tiny = false;
    // A decimal literal of 19 digits or more is a decimal value, not a double, wherever the statement
    // evaluates it.
    bool WideDecimal = false;
    i128 Scaled = 0;
    double Real = 0;
    // Texts: the content.
    std::u16string Text;
    // Dates and times: the text a literal and a parameter spell, without the keyword.
    std::u16string Spelling;
};

enum class TKind
{
    Int,
    Bcd,
    FmtBcd,
    Money,
    Single,
    Double,
    Bool,
    Date,
    Time,
    Stamp,
    Narrow,
    Wide,
    Memo,
    WideMemo,
};

struct TTarget
{
    const char16_t* Sql;
    TKind Kind;
    i128 Lo = 0, Hi = 0;          // integers
    int Precision = 0, Scale = 0; // decimals
    int Size = 0;                 // texts: characters
    bool Fixed = false;           // CHAR and NCHAR: kept without trailing blanks, read back padded
};

const std::vector<TTarget>& Targets()
{
    static const std::vector<TTarget> targets = {
        {u"TINYINT", TKind::Int, 0, 255},
        {u"SMALLINT", TKind::Int, -32768, 32767},
        {u"WORD", TKind::Int, 0, 65535},
        {u"INTEGER", TKind::Int, INT32_MIN, INT32_MAX},
        {u"DWORD", TKind::Int, 0, UINT32_MAX},
        {u"BIGINT", TKind::Int, INT64_MIN, INT64_MAX},
        {u"NUMERIC(10,2)", TKind::Bcd, 0, 0, 10, 2},
        {u"NUMERIC(6,4)", TKind::Bcd, 0, 0, 6, 4},
        {u"NUMERIC(12,5)", TKind::FmtBcd, 0, 0, 12, 5},
        {u"NUMERIC(24,6)", TKind::FmtBcd, 0, 0, 24, 6},
        {u"MONEY", TKind::Money},
        {u"FLOAT", TKind::Single},
        {u"DOUBLE PRECISION", TKind::Double},
        {u"BOOLEAN", TKind::Bool},
        {u"DATE", TKind::Date},
        {u"TIME", TKind::Time},
        {u"TIMESTAMP", TKind::Stamp},
        {u"CHAR(5)", TKind::Narrow, 0, 0, 0, 0, 5, true},
        {u"VARCHAR(5)", TKind::Narrow, 0, 0, 0, 0, 5, false},
        {u"NCHAR(5)", TKind::Wide, 0, 0, 0, 0, 5, true},
        {u"NVARCHAR(5)", TKind::Wide, 0, 0, 0, 0, 5, false},
        {u"CLOB", TKind::Memo},
        {u"NCLOB", TKind::WideMemo},
    };
    return targets;
}

// ---------------------------------------------------------------------------------------------------
// Inputs

std::u16string Ascii(const std::string& aText)
{
    return std::u16string(aText.begin(), aText.end());
}

TInput IntInput(i128 aValue)
{
    TInput input;
    input.Carrier = TCarrier::Int;
    input.Literal = DecimalText(aValue * cOne);
    input.Scaled = aValue * cOne;
    input.Real = double(aValue);
    return input;
}

// A decimal literal; aExact false for values the millionths cannot hold.
TInput DecInput(const std::string& aLiteral)
{
    TInput input;
    input.Carrier = TCarrier::Dec;
    input.Literal = Ascii(aLiteral);
    input.Real = std::strtod(aLiteral.c_str(), nullptr);
    const size_t point = aLiteral.find('.');
    const bool exponent = aLiteral.find_first_of("eE") != std::string::npos;
    input.Exact = !exponent && (point == std::string::npos || aLiteral.size() - point - 1 <= 6) &&
                  std::fabs(input.Real) < 1e20;
    // Below a millionth every column of the model keeps zero.
    input.Tiny = std::fabs(input.Real) < 1e-6;
    if (input.Tiny) input.Exact = true;
    if (input.Exact)
    {
        const bool negative = aLiteral[0] == '-';
        i128 value = 0;
        int places = -1;
        for (char c : aLiteral)
            if (c == '.')
                places = 0;
            else if (c >= '0' && c <= '9')
            {
                value = value * 10 + (c - '0');
                if (places >= 0) ++places;
            }
        value *= Pow10(6 - std::max(places, 0));
        input.Scaled = negative ? -value : value;
    }
    if (input.Tiny) input.Scaled = 0;
    int digits = 0;
    for (char c : aLiteral)
        digits += c >= '0' && c <= '9';
    input.WideDecimal = !exponent && digits >= 19;
    return input;
}

TInput TextInput(const std::u16string& aText)
{
    TInput input;
    input.Carrier = TCarrier::Text;
    input.Literal = u"'" + aText + u"'";
    input.Text = aText;
    return input;
}

// Days from 1899-12-30 to a civil date.
int64_t DayNumber(int aYear, int aMonth, int aDay)
{
    const int y = aYear - (aMonth <= 2);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (aMonth + (aMonth > 2 ? -3 : 9)) + 2) / 5 + aDay - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return int64_t(era) * 146097 + doe - 719468 + 25569;
}

struct TMoment
{
    int Y = 1899, M = 12, D = 30, H = 0, Mi = 0, S = 0, Ms = 0;
};

std::u16string DateSpelling(const TMoment& aMoment)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", aMoment.Y, aMoment.M, aMoment.D);
    return Ascii(text);
}
std::u16string TimeSpelling(const TMoment& aMoment)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", aMoment.H, aMoment.Mi, aMoment.S);
    std::u16string result = Ascii(text);
    if (aMoment.Ms)
    {
        std::snprintf(text, sizeof text, ".%03d", aMoment.Ms);
        result += Ascii(text);
    }
    return result;
}

TInput MomentInput(TCarrier aCarrier, const TMoment& aMoment)
{
    TInput input;
    input.Carrier = aCarrier;
    input.Spelling = aCarrier == TCarrier::Date   ? DateSpelling(aMoment)
                     : aCarrier == TCarrier::Time ? TimeSpelling(aMoment)
                                                  : DateSpelling(aMoment) + u" " + TimeSpelling(aMoment);
    input.Literal = (aCarrier == TCarrier::Date   ? u"DATE '"
                     : aCarrier == TCarrier::Time ? u"TIME '"
                                                  : u"TIMESTAMP '") +
                    input.Spelling + u"'";
    // Day number and milliseconds of the day, kept apart so that dates before 1899 stay exact.
    input.Scaled = DayNumber(aMoment.Y, aMoment.M, aMoment.D);
    input.Real = ((aMoment.H * 60 + aMoment.Mi) * 60 + aMoment.S) * 1000.0 + aMoment.Ms;
    if (aCarrier == TCarrier::Time) input.Scaled = 0;
    if (aCarrier == TCarrier::Date) input.Real = 0;
    return input;
}

TInput BoolInput(bool aValue)
{
    TInput input;
    input.Carrier = TCarrier::Bool;
    input.Literal = aValue ? u"TRUE" : u"FALSE";
    input.Scaled = aValue;
    return input;
}

// Every value, the limits of each type and one beyond included.
std::vector<TInput> Inputs()
{
    std::vector<TInput> inputs;
    for (i128 v : {i128(0),
                   i128(1),
                   i128(-1),
                   i128(127),
                   i128(-128),
                   i128(255),
                   i128(256),
                   i128(-129),
                   i128(32767),
                   i128(32768),
                   i128(-32768),
                   i128(-32769),
                   i128(65535),
                   i128(65536),
                   i128(99999999),
                   i128(100000000),
                   i128(100000001),
                   i128(INT32_MAX),
                   i128(INT32_MAX) + 1,
                   i128(INT32_MIN),
                   i128(INT32_MIN) - 1,
                   i128(UINT32_MAX),
                   i128(UINT32_MAX) + 1,
                   i128(922337203685477),
                   i128(922337203685478),
                   i128(INT64_MAX),
                   -i128(INT64_MAX)})
        inputs.push_back(IntInput(v));
    for (const char* v : {"2.5",
                          "3.5",
                          "-2.5",
                          "0.5",
                          "-0.5",
                          "1.235",
                          "-1.235",
                          "254.5",
                          "255.5",
                          "32767.4",
                          "32767.5",
                          "-32768.5",
                          "12.3456",
                          "12.34567",
                          "99.99994",
                          "99.99995",
                          "99999999.99",
                          "99999999.995",
                          "100000000.5",
                          "0.00001",
                          "-0.0",
                          "2147483647.5",
                          "4294967295.4",
                          "123456789012.5",
                          "9223372036854775807.0",
                          "1e19",
                          "-1e19",
                          "1e39",
                          "-1e39",
                          "1e-50",
                          "1e300",
                          "3.4e38"})
        inputs.push_back(DecInput(v));
    for (const char16_t* v :
         {u"", u"abc", u"abcde", u"abcdef", u"ab   ", u"abcde   ", u"  ab", u"     ", u"12", u"2020-01-01",
          u"日本", u"日本 ", u"日本語", u"日本語日本", u"日本語日本語", u"ｱｲｳｴｵ"})
        inputs.push_back(TextInput(v));
    inputs.push_back(MomentInput(TCarrier::Date, {1, 1, 1}));
    inputs.push_back(MomentInput(TCarrier::Date, {9999, 12, 31}));
    inputs.push_back(MomentInput(TCarrier::Date, {1899, 12, 30}));
    inputs.push_back(MomentInput(TCarrier::Date, {2000, 2, 29}));
    inputs.push_back(MomentInput(TCarrier::Time, {1899, 12, 30, 0, 0, 0}));
    inputs.push_back(MomentInput(TCarrier::Time, {1899, 12, 30, 23, 59, 59, 999}));
    inputs.push_back(MomentInput(TCarrier::Time, {1899, 12, 30, 12, 30, 15, 250}));
    inputs.push_back(MomentInput(TCarrier::Stamp, {1, 1, 1, 0, 0, 0}));
    inputs.push_back(MomentInput(TCarrier::Stamp, {9999, 12, 31, 23, 59, 59, 999}));
    inputs.push_back(MomentInput(TCarrier::Stamp, {1850, 6, 15, 18, 0, 0}));
    inputs.push_back(MomentInput(TCarrier::Stamp, {2024, 2, 29, 6, 45, 30, 500}));
    inputs.push_back(BoolInput(true));
    inputs.push_back(BoolInput(false));
    return inputs;
}

// ---------------------------------------------------------------------------------------------------
// The model

enum class TPath
{
    Literal,
    Expression,
    Param,
    Select,
    Update,
    Default,
};
constexpr const char* cPathNames[] = {"literal",         "expression", "parameter",
                                      "INSERT...SELECT", "UPDATE",     "DEFAULT"};

// What a path stores, or the class of its refusal.
struct TOutcome
{
    std::u16string Error; // empty when stored
    bool Null = false;
    std::u16string Text; // the stored value read back as text (numbers of floating columns: unused)
    bool Floating = false;
    double Real = 0;
    bool Moment = false; // dates and times: Real is the day number and fraction
};

TOutcome Refused(const char16_t* aClass)
{
    TOutcome outcome;
    outcome.Error = aClass;
    return outcome;
}
TOutcome Stored(const std::u16string& aText)
{
    TOutcome outcome;
    outcome.Text = aText;
    return outcome;
}
TOutcome StoredReal(double aValue)
{
    TOutcome outcome;
    outcome.Floating = true;
    outcome.Real = aValue;
    return outcome;
}
TOutcome StoredNull()
{
    TOutcome outcome;
    outcome.Null = true;
    return outcome;
}

bool Numeric(TCarrier aCarrier)
{
    return aCarrier == TCarrier::Int || aCarrier == TCarrier::Dec;
}

// Half to even at the unit of aUnit millionths.
i128 RoundEven(i128 aValue, i128 aUnit)
{
    i128 q = aValue / aUnit, r = aValue % aUnit;
    if (2 * r > aUnit || (2 * r == aUnit && (q & 1)))
        ++q;
    else if (2 * r < -aUnit || (2 * r == -aUnit && (q & 1)))
        --q;
    return q;
}

// The millionths of a double the model reads exactly, or nothing.
std::optional<i128> ScaledOf(const TInput& aInput)
{
    if (aInput.Exact) return aInput.Scaled;
    return std::nullopt;
}

// An integer column: integers as they are, doubles rounded half to even.
TOutcome IntegerStore(const TTarget& aTarget, const TInput& aInput, bool aDecimalValue)
{
    i128 value;
    if (aInput.Carrier == TCarrier::Int || aDecimalValue)
        value = aInput.Scaled / cOne;
    else
    {
        const double r = std::nearbyint(aInput.Real);
        if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return Refused(u"overflow");
        value = i128(int64_t(r));
    }
    if (value < aTarget.Lo || value > aTarget.Hi) return Refused(u"range");
    return Stored(DecimalText(value * cOne));
}

// A Currency value (ten-thousandths) into a qmtBCD column of precision p and scale s: the places past
// the scale are cut, and the whole part may reach 10 to the power p - s.
TOutcome BcdFromCurrency(const TTarget& aTarget, i128 aCurrency)
{
    if (aCurrency > INT64_MAX || aCurrency < INT64_MIN) return Refused(u"bcd");
    const i128 cut = Pow10(4 - aTarget.Scale);
    aCurrency -= aCurrency % cut;
    i128 units = RoundEven(aCurrency, 10000);
    if ((units < 0 ? -units : units) > Pow10(aTarget.Precision - aTarget.Scale)) return Refused(u"bcd");
    return Stored(DecimalText(aCurrency * 100));
}

TOutcome DecimalStore(const TTarget& aTarget, const TInput& aInput, TPath aPath, bool aDecimalValue)
{
    const std::optional<i128> scaled = ScaledOf(aInput);
    if (aTarget.Kind == TKind::FmtBcd)
    {
        // A double of more digits than a decimal holds does not convert at all.
        if (!scaled) return Refused(std::fabs(aInput.Real) >= 1e64 ? u"convert" : u"bcd");
        // The places past the scale are dropped; too many whole digits overflow.
        const i128 cut = Pow10(6 - aTarget.Scale);
        const i128 value = *scaled - *scaled % cut;
        const i128 whole = (value < 0 ? -value : value) / cOne;
        if (whole >= Pow10(aTarget.Precision - aTarget.Scale)) return Refused(u"bcd");
        return Stored(DecimalText(value));
    }
    // A double becomes Currency rounded from its binary value, not from the literal's digits.
    const bool fromDouble = aInput.Carrier == TCarrier::Dec && !aDecimalValue;
    const auto currencyOf = [&] {
        return fromDouble ? i128(std::nearbyint((long double)aInput.Real * 10000.0L))
                          : RoundEven(*scaled, 100);
    };
    if (aTarget.Kind == TKind::Money)
    {
        if (!scaled) return Refused(u"overflow");
        const i128 currency = currencyOf();
        if (currency > INT64_MAX || currency < INT64_MIN) return Refused(u"overflow");
        return Stored(DecimalText(currency * 100));
    }
    // qmtBCD.
    const bool exponent = aInput.Literal.find_first_of(u"eE") != std::u16string::npos;
    if (aDecimalValue || (aInput.Carrier == TCarrier::Dec && aPath == TPath::Literal && !exponent))
    {
        // The literal's exact digits reach the column as Currency, without the precision check.
        const i128 currency = RoundEven(*scaled, 100);
        if (currency > INT64_MAX || currency < INT64_MIN) return Refused(u"overflow");
        return Stored(DecimalText(currency * 100));
    }
    if (!scaled) return Refused(u"bcd");
    const i128 currency = currencyOf();
    if (aInput.Carrier == TCarrier::Dec && (aPath == TPath::Expression || aPath == TPath::Param))
    {
        // Another double of VALUES passes first through a decimal of the column's precision and
        // scale, whose whole digits may not exceed p - s.
        if (currency > INT64_MAX || currency < INT64_MIN) return Refused(u"bcd");
        const i128 cut = Pow10(4 - aTarget.Scale);
        const i128 value = currency - currency % cut;
        if ((value < 0 ? -value : value) / 10000 >= Pow10(aTarget.Precision - aTarget.Scale))
            return Refused(u"bcd");
        return BcdFromCurrency(aTarget, value);
    }
    return BcdFromCurrency(aTarget, currency);
}

// Narrow text in the engine's default code page (932): kana and ASCII one byte, kanji two.
size_t NarrowBytes(const std::u16string& aText)
{
    size_t bytes = 0;
    for (char16_t c : aText)
        bytes += c < 0x80 || (c >= 0xFF61 && c <= 0xFF9F) ? 1 : 2;
    return bytes;
}

TOutcome TextStore(const TTarget& aTarget, const TInput& aInput)
{
    std::u16string text = aInput.Text;
    if (aTarget.Kind == TKind::Memo || aTarget.Kind == TKind::WideMemo)
        return text.empty() ? StoredNull() : Stored(text);
    const auto tooLong = [&]
    {
        return aTarget.Kind == TKind::Wide ? text.size() > size_t(aTarget.Size)
                                           : NarrowBytes(text) > size_t(aTarget.Size);
    };
    if (aTarget.Fixed)
        while (!text.empty() && text.back() == u' ')
            text.pop_back();
    else
        while (!text.empty() && text.back() == u' ' && text.size() > size_t(aTarget.Size))
            text.pop_back();
    if (tooLong()) return Refused(u"width");
    if (aTarget.Fixed && text.size() < size_t(aTarget.Size))
        text.append(size_t(aTarget.Size) - text.size(), u' ');
    return Stored(text);
}

TOutcome MomentStore(const TTarget& aTarget, const TInput& aInput)
{
    TOutcome outcome;
    outcome.Moment = true;
    const double day = double(int64_t(aInput.Scaled));
    const double fraction = aInput.Real / 86400000.0;
    switch (aTarget.Kind)
    {
    case TKind::Date:
        outcome.Real = day;
        break;
    case TKind::Time:
        outcome.Real = fraction;
        break;
    default:
        // Before 1899-12-30 the fraction counts away from zero.
        outcome.Real = day < 0 ? day - fraction : day + fraction;
    }
    return outcome;
}

TOutcome Expected(const TTarget& aTarget, const TInput& aInput, TPath aPath)
{
    const TKind kind = aTarget.Kind;
    // A column default takes no large object, and any date or time value for a date or time column.
    if (aPath == TPath::Default && kind == TKind::WideMemo) return Refused(u"default");
    if (aPath == TPath::Default && kind == TKind::Memo)
        return Refused(aInput.Carrier == TCarrier::Text ? u"default" : u"mismatch");
    const bool moment = aInput.Carrier == TCarrier::Date || aInput.Carrier == TCarrier::Time ||
                        aInput.Carrier == TCarrier::Stamp;
    if (aPath == TPath::Default && moment &&
        (kind == TKind::Date || kind == TKind::Time || kind == TKind::Stamp))
        return MomentStore(aTarget, aInput);
    const bool text =
        kind == TKind::Narrow || kind == TKind::Wide || kind == TKind::Memo || kind == TKind::WideMemo;
    const bool number = kind == TKind::Int || kind == TKind::Bcd || kind == TKind::FmtBcd ||
                        kind == TKind::Money || kind == TKind::Single || kind == TKind::Double;
    // The paths that evaluate the literal itself see a wide one as a decimal value; a parameter and a
    // DOUBLE PRECISION source column carry a double.
    const bool decimalValue = aInput.WideDecimal && (aPath == TPath::Literal || aPath == TPath::Expression ||
                                                     aPath == TPath::Update);
    if (number)
    {
        if (!Numeric(aInput.Carrier)) return Refused(u"mismatch");
        // A default literal must be an integer, a double or Currency, and convert to the column's type.
        if (aPath == TPath::Default && aInput.WideDecimal) return Refused(u"mismatch");
        if (aPath == TPath::Default && kind == TKind::FmtBcd && std::fabs(aInput.Real) >= 1e64)
            return Refused(u"mismatch");
        switch (kind)
        {
        case TKind::Int:
            return IntegerStore(aTarget, aInput, decimalValue);
        case TKind::Single:
            if (std::fabs(aInput.Real) > double(std::numeric_limits<float>::max()))
                return Refused(u"overflow");
            return StoredReal(double(float(aInput.Real)));
        case TKind::Double:
            return StoredReal(aInput.Real);
        default:
            return DecimalStore(aTarget, aInput, aPath, decimalValue);
        }
    }
    if (text) return aInput.Carrier == TCarrier::Text ? TextStore(aTarget, aInput) : Refused(u"mismatch");
    if (kind == TKind::Bool)
        return aInput.Carrier == TCarrier::Bool ? Stored(aInput.Scaled ? u"true" : u"false")
                                                : Refused(u"mismatch");
    const TCarrier own = kind == TKind::Date   ? TCarrier::Date
                         : kind == TKind::Time ? TCarrier::Time
                                               : TCarrier::Stamp;
    // A lone TIMESTAMP parameter may go into a date or a time column.
    if (aInput.Carrier == own || (aPath == TPath::Param && aInput.Carrier == TCarrier::Stamp))
        return MomentStore(aTarget, aInput);
    return Refused(u"mismatch");
}

// The class of an engine message.
std::u16string ErrorClass(const std::u16string& aMessage)
{
    for (const auto& [part, name] : std::initializer_list<std::pair<const char16_t*, const char16_t*>>{
             {u"out of range for the target", u"range"},
             {u"too wide", u"width"},
             {u"Type mismatch", u"mismatch"},
             {u"is incompatible with the type", u"mismatch"},
             {u"BCD overflow", u"bcd"},
             {u"Overflow while converting", u"overflow"},
             {u"Floating point overflow", u"overflow"},
             {u"Could not convert variant", u"convert"},
             {u"is not supported for field type", u"default"},
         })
        if (aMessage.find(part) != std::u16string::npos) return name;
    return u"other: " + aMessage;
}

// ---------------------------------------------------------------------------------------------------
// The fixture

class AssignmentModelTest : public RowBagFixture
{
  protected:
    // The column of target t in the table "g".
    static std::u16string Column(size_t aTarget) { return u"c" + Number(int64_t(aTarget)); }

    void CreateTables()
    {
        std::u16string g = u"CREATE TABLE g (id INTEGER PRIMARY KEY";
        for (size_t t = 0; t < Targets().size(); ++t)
            g += u", " + Column(t) + u" " + Targets()[t].Sql;
        ASSERT_EQ(Script(g + u")").Code, 0u);
        ASSERT_EQ(
            Script(u"CREATE TABLE s (id INTEGER PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, t NVARCHAR(40), "
                   u"dt DATE, tm TIME, ts TIMESTAMP, b BOOLEAN)")
                .Code,
            0u);
    }
    static const char16_t* SourceColumn(TCarrier aCarrier)
    {
        switch (aCarrier)
        {
        case TCarrier::Int:
            return u"i";
        case TCarrier::Dec:
            return u"d";
        case TCarrier::Text:
            return u"t";
        case TCarrier::Date:
            return u"dt";
        case TCarrier::Time:
            return u"tm";
        case TCarrier::Stamp:
            return u"ts";
        default:
            return u"b";
        }
    }
    static TqmSqlParamDesc ParamOf(const TInput& aInput)
    {
        switch (aInput.Carrier)
        {
        case TCarrier::Int:
            return Big(int64_t(aInput.Scaled / cOne));
        case TCarrier::Dec:
            return Dbl(aInput.Real);
        case TCarrier::Text:
            return Param(qmtWideString, Variant(aInput.Text));
        case TCarrier::Date:
            return Param(qmtDate, Variant(aInput.Spelling));
        case TCarrier::Time:
            return Param(qmtTime, Variant(aInput.Spelling));
        case TCarrier::Stamp:
            return Param(qmtDateTime, Variant(aInput.Spelling));
        default:
            return Param(qmtBoolean, Variant(aInput.Scaled != 0));
        }
    }

    // Runs aText once with aParams on a statement closed at once: the test runs thousands.
    TScriptResult Once(const std::u16string& aText, TqmSqlParamList aParams = {})
    {
        std::unique_ptr<TqmSqlStatement, void (*)(TqmSqlStatement*)> statement(
            NewStatement(), [](TqmSqlStatement* aStatement) { aStatement->Close(); });
        TScriptResult result;
        if ((result.Code = statement->Prepare(stQuery, aText, nullptr)) == 0 &&
            (aParams.empty() || (result.Code = statement->SetParams(aParams, nullptr)) == 0))
            return RunOn(statement.get());
        result.Message = Plain(test::LastMessage());
        return result;
    }

    // Stores aInput into the column of target t at row aId by aPath; the refusal's message, or empty.
    std::u16string Store(size_t aTarget, const TInput& aInput, TPath aPath, int32_t aId)
    {
        const std::u16string column = Column(aTarget), id = Number(aId);
        const std::u16string insert = (fLenient ? u"#OPT::session::NONSTRICTASSIGNMENT='1' " : u"") +
                                      std::u16string(u"INSERT INTO g (id, ") + column + u") VALUES (" + id +
                                      u", ";
        TScriptResult result;
        switch (aPath)
        {
        case TPath::Literal:
            result = Once(insert + aInput.Literal + u")");
            break;
        case TPath::Expression:
            result = Once(insert + u"COALESCE(" + aInput.Literal + u", " + aInput.Literal + u"))");
            break;
        case TPath::Param:
            result = Once(insert + u"?)", {ParamOf(aInput)});
            break;
        case TPath::Select:
            result = Once(u"INSERT INTO g (id, " + column + u") SELECT " + id + u", " +
                          SourceColumn(aInput.Carrier) + u" FROM s WHERE id = " + Number(fSourceId));
            break;
        case TPath::Update:
            result = Once(u"INSERT INTO g (id) VALUES (" + id + u")");
            if (result.Code == 0)
                result = Once(u"UPDATE g SET " + column + u" = " + aInput.Literal + u" WHERE id = " + id);
            break;
        case TPath::Default:
        {
            const std::u16string table = u"d" + id;
            result = Once(u"CREATE TABLE " + table + u" (id INTEGER, c " + Targets()[aTarget].Sql +
                          u" DEFAULT " + aInput.Literal + u")");
            if (result.Code == 0)
            {
                fDefaults.push_back(table);
                result = Once(u"INSERT INTO " + table + u" (id) VALUES (" + id + u")");
            }
            break;
        }
        }
        return result.Code ? (result.Message.empty() ? u"code " + Number(result.Code) : result.Message) : u"";
    }

    // Every row of aTable by id: its columns' values by name.
    using TTableValues = std::map<int32_t, std::map<std::u16string, Variant>>;
    TTableValues ReadTable(const std::u16string& aTable)
    {
        TTableValues values;
        TTableHold table = Open(aTable);
        for (bool more = table->First(); more; more = table->Next())
        {
            auto& row = values[table->FieldByName(u"id")->GetValue(nullptr).AsInteger()];
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                row[table->FieldC(i)->Name()] = table->FieldC(i)->GetValue(nullptr);
        }
        return values;
    }
    // The value of aColumn in row aId, as the model describes a stored one.
    static TOutcome Read(const TTableValues& aValues, const std::u16string& aColumn, int32_t aId, TKind aKind)
    {
        const auto row = aValues.find(aId);
        if (row == aValues.end()) return Refused(u"no row");
        const Variant& value = row->second.at(aColumn);
        if (value.IsNull()) return StoredNull();
        if (aKind == TKind::Single || aKind == TKind::Double) return StoredReal(value.AsDouble());
        if (aKind == TKind::Date || aKind == TKind::Time || aKind == TKind::Stamp)
        {
            TOutcome outcome;
            outcome.Moment = true;
            outcome.Real = value.AsDouble();
            return outcome;
        }
        return Stored(Text(value));
    }
    // The values of the tables the checks read, each read once.
    std::map<std::u16string, TTableValues> ReadTables(const std::vector<std::u16string>& aNames)
    {
        std::map<std::u16string, TTableValues> tables;
        for (const std::u16string& name : aNames)
            if (!tables.count(name)) tables[name] = ReadTable(name);
        return tables;
    }

    static bool Same(const TOutcome& aExpected, const TOutcome& aGot)
    {
        if (aExpected.Error != aGot.Error || aExpected.Null != aGot.Null) return false;
        if (!aExpected.Error.empty() || aExpected.Null) return true;
        if (aExpected.Floating || aExpected.Moment)
            return aExpected.Real == aGot.Real ||
                   std::fabs(aExpected.Real - aGot.Real) <= 1e-9 * std::max(1.0, std::fabs(aExpected.Real));
        return aExpected.Text == aGot.Text;
    }
    static std::string Show(const TOutcome& aOutcome)
    {
        if (!aOutcome.Error.empty()) return "refused (" + Utf16ToUtf8(aOutcome.Error) + ")";
        if (aOutcome.Null) return "null";
        if (aOutcome.Floating || aOutcome.Moment)
        {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", aOutcome.Real);
            return text;
        }
        return "'" + Utf16ToUtf8(aOutcome.Text) + "'";
    }

    int32_t fSourceId = 0;
    // VALUES under the lenient rule.
    bool fLenient = false;
    std::vector<std::u16string> fDefaults;
};

// One store the test checks once every store is done: the row aId of Table, read again after the
// reopen when it was stored.
struct TCheck
{
    std::u16string Table, Column;
    int32_t Id;
    TKind Kind;
    TOutcome Expected;
    std::u16string Message; // the refusal's, or empty
    bool Update = false;
    std::string Where;
};

TEST_F(AssignmentModelTest, EveryPathStoresWhatTheModelSays)
{
    const uint32_t seed = test::TestSeed(20261216);
    std::mt19937 random(seed);
    CreateTables();
    const std::vector<TInput> inputs = Inputs();
    // The source rows of INSERT ... SELECT: each value in the column of its own type.
    for (size_t v = 0; v < inputs.size(); ++v)
    {
        const TScriptResult result =
            Script(u"INSERT INTO s (id, " + std::u16string(SourceColumn(inputs[v].Carrier)) + u") VALUES (" +
                   Number(int64_t(v)) + u", " + inputs[v].Literal + u")");
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(inputs[v].Literal) << ": " << Utf16ToUtf8(result.Message);
    }
    std::vector<TCheck> checks;
    int32_t id = 0;
    const int rounds = test::ScaledRounds();
    for (int round = 0; round < rounds; ++round)
        for (size_t t = 0; t < Targets().size(); ++t)
        {
            const TTarget& target = Targets()[t];
            // A ninth of the values per column and round, chosen by the seed: all of them would take
            // too long.
            for (size_t v = 0; v < inputs.size(); ++v)
            {
                if (random() % 9 != 0) continue;
                fSourceId = int32_t(v);
                const TInput& input = inputs[v];
                for (TPath path : {TPath::Literal, TPath::Expression, TPath::Param, TPath::Select,
                                   TPath::Update, TPath::Default})
                {
                    if (path == TPath::Default && random() % 4 != 0) continue;
                    ++id;
                    const bool byDefault = path == TPath::Default;
                    checks.push_back(
                        {byDefault ? u"d" + Number(id) : u"g", byDefault ? u"c" : Column(t), id, target.Kind,
                         Expected(target, input, path), Store(t, input, path, id), path == TPath::Update,
                         "seed " + std::to_string(seed) + ", " + Utf16ToUtf8(input.Literal) + " into " +
                             Utf16ToUtf8(target.Sql) + " by " + cPathNames[int(path)]});
                }
            }
        }
    std::vector<std::u16string> names{u"g"};
    for (const TCheck& check : checks)
        if (check.Message.empty()) names.push_back(check.Table);
    const auto tables = ReadTables(names);
    for (const TCheck& check : checks)
    {
        if (check.Message.empty())
        {
            const TOutcome got = Read(tables.at(check.Table), check.Column, check.Id, check.Kind);
            EXPECT_TRUE(Same(check.Expected, got))
                << check.Where << ": expected " << Show(check.Expected) << ", got " << Show(got);
            continue;
        }
        const TOutcome got = Refused(ErrorClass(check.Message).c_str());
        EXPECT_TRUE(Same(check.Expected, got)) << check.Where << ": expected " << Show(check.Expected)
                                               << ", got " << Show(got) << ": " << Utf16ToUtf8(check.Message);
        // A refused UPDATE leaves the row as it was.
        if (check.Update)
        {
            EXPECT_TRUE(Read(tables.at(u"g"), check.Column, check.Id, check.Kind).Null)
                << check.Where << ": the refused UPDATE changed the row";
        }
    }
    // Everything stored reads the same from the files.
    Reopen();
    const auto again = ReadTables(names);
    for (const TCheck& check : checks)
        if (check.Message.empty())
        {
            const TOutcome before = Read(tables.at(check.Table), check.Column, check.Id, check.Kind);
            const TOutcome after = Read(again.at(check.Table), check.Column, check.Id, check.Kind);
            EXPECT_TRUE(Same(before, after))
                << check.Where << ": after reopening " << Show(after) << ", before " << Show(before);
        }
}

// Under the lenient rule a value of any type is offered to any column and converted when it is stored;
// a literal, the same value computed and the same value as a parameter must store the same or be refused
// alike. (A decimal literal reaches a BCD column with its exact digits and is left out there.)
TEST_F(AssignmentModelTest, LenientRuleStoresAlikeByLiteralExpressionAndParameter)
{
    const uint32_t seed = test::TestSeed(20261216);
    std::mt19937 random(seed);
    CreateTables();
    fLenient = true;
    const std::vector<TInput> inputs = Inputs();
    struct TTrio
    {
        size_t Target;
        int32_t Ids[3];
        std::u16string Messages[3];
        std::string Where;
    };
    std::vector<TTrio> trios;
    int32_t id = 0;
    for (int round = 0; round < test::ScaledRounds(); ++round)
        for (size_t t = 0; t < Targets().size(); ++t)
            for (const TInput& input : inputs)
            {
                if (random() % 16 != 0 || input.WideDecimal) continue;
                if (Targets()[t].Kind == TKind::Bcd && input.Carrier == TCarrier::Dec) continue;
                TTrio trio{t,
                           {},
                           {},
                           "seed " + std::to_string(seed) + ", " + Utf16ToUtf8(input.Literal) + " into " +
                               Utf16ToUtf8(Targets()[t].Sql)};
                const TPath paths[] = {TPath::Literal, TPath::Expression, TPath::Param};
                for (int p = 0; p < 3; ++p)
                {
                    trio.Ids[p] = ++id;
                    trio.Messages[p] = Store(t, input, paths[p], id);
                }
                trios.push_back(trio);
            }
    const TTableValues values = ReadTable(u"g");
    for (const TTrio& trio : trios)
    {
        const TKind kind = Targets()[trio.Target].Kind;
        TOutcome outcomes[3];
        for (int p = 0; p < 3; ++p)
            outcomes[p] = trio.Messages[p].empty() ? Read(values, Column(trio.Target), trio.Ids[p], kind)
                                                   : Refused(ErrorClass(trio.Messages[p]).c_str());
        for (int p = 1; p < 3; ++p)
            EXPECT_TRUE(Same(outcomes[0], outcomes[p]))
                << trio.Where << ": by literal " << Show(outcomes[0]) << ", by " << cPathNames[p] << " "
                << Show(outcomes[p]) << " " << Utf16ToUtf8(trio.Messages[0]) << " / "
                << Utf16ToUtf8(trio.Messages[p]);
    }
}

// Statements over several rows of which one cannot be stored: the rows before it are taken back, so the
// table reads as before; statements whose every row fits change all of them.
TEST_F(AssignmentModelTest, RefusedStatementsOfManyRowsChangeNothing)
{
    const uint32_t seed = test::TestSeed(20261216);
    std::mt19937 random(seed);
    ASSERT_EQ(
        Script(u"CREATE TABLE m (id INTEGER PRIMARY KEY, s SMALLINT, v VARCHAR(4), n NUMERIC(6,2))").Code,
        0u);
    ASSERT_EQ(Script(u"CREATE TABLE w (id INTEGER PRIMARY KEY, i INTEGER, t NVARCHAR(10))").Code, 0u);
    // The rows taken back must leave the indexes as they were too.
    ASSERT_EQ(Script(u"CREATE INDEX m_s ON m (s)").Code, 0u);
    ASSERT_EQ(Script(u"CREATE INDEX m_v ON m (v)").Code, 0u);
    struct TRow
    {
        int32_t S;
        std::u16string V;
        int64_t N; // hundredths
    };
    std::map<int32_t, TRow> model;
    const auto text = [&]
    {
        std::u16string all;
        for (const auto& [id, row] : model)
            all += (all.empty() ? u"" : u";") + Number(id) + u"," + Number(row.S) + u"," + row.V + u"," +
                   DecimalText(i128(row.N) * 10000);
        return all;
    };
    const auto letters = [&](size_t aCount)
    {
        std::u16string value;
        for (size_t i = 0; i < aCount; ++i)
            value += char16_t(u'a' + random() % 3);
        return value;
    };
    int32_t nextId = 1;
    for (int step = 0; step < 40 * test::ScaledRounds(); ++step)
    {
        std::u16string sql;
        std::map<int32_t, TRow> after = model;
        bool fits = true;
        switch (random() % 4)
        {
        case 0:
        {
            // Rows of literals, now and then one past a column's limit.
            sql = u"INSERT INTO m (id, s, v, n) VALUES ";
            for (int r = 0, count = 1 + int(random() % 4); r < count; ++r)
            {
                TRow row{int32_t(random() % 65536) - 32768, letters(random() % 4),
                         int64_t(random() % 20000) - 10000};
                if (random() % 6 == 0) row.S = random() % 2 ? 32768 : -32769;
                if (random() % 6 == 0) row.V = letters(5);
                fits = fits && row.S >= -32768 && row.S <= 32767 && row.V.size() <= 4;
                sql += (r ? u", (" : u"(") + Number(nextId) + u", " + Number(row.S) + u", '" + row.V +
                       u"', " + DecimalText(i128(row.N) * 10000) + u")";
                after[nextId++] = row;
            }
            break;
        }
        case 1:
        {
            // Every row's SMALLINT moved by k: past the limit for one row refuses them all.
            const int32_t k = int32_t(random() % 40000) - 20000;
            sql = u"UPDATE m SET s = s + " + Number(k);
            for (auto& [id, row] : after)
            {
                row.S += k;
                fits = fits && row.S >= -32768 && row.S <= 32767;
            }
            break;
        }
        case 2:
        {
            const std::u16string tail = letters(random() % 3);
            sql = u"UPDATE m SET v = v || '" + tail + u"', n = n * 10";
            for (auto& [id, row] : after)
            {
                row.V += tail;
                row.N *= 10;
                // The whole part of NUMERIC(6,2) may reach 10000 once rounded.
                const i128 units = RoundEven(row.N < 0 ? -row.N : row.N, 100);
                fits = fits && row.V.size() <= 4 && units <= 10000;
            }
            break;
        }
        default:
        {
            // Rows of another table whose INTEGER and NVARCHAR values may not fit.
            ASSERT_EQ(Script(u"DELETE FROM w").Code, 0u);
            const int count = 1 + int(random() % 4);
            std::u16string insert = u"INSERT INTO w (id, i, t) VALUES ";
            for (int r = 0; r < count; ++r)
            {
                const int32_t value = int32_t(random() % 70000) - 35000;
                const std::u16string word = letters(random() % 6);
                insert += (r ? u", (" : u"(") + Number(r) + u", " + Number(value) + u", '" + word + u"')";
                fits = fits && value >= -32768 && value <= 32767 && word.size() <= 4;
                after[nextId + r] = {value, word, int64_t(r) * 100};
            }
            ASSERT_EQ(Script(insert).Code, 0u);
            sql = u"INSERT INTO m (id, s, v, n) SELECT id + " + Number(nextId) + u", i, t, id FROM w";
            nextId += count;
        }
        }
        const TScriptResult result = Script(sql);
        const std::string where =
            "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + Utf16ToUtf8(sql);
        EXPECT_EQ(result.Code == 0, fits) << where << ": " << Utf16ToUtf8(result.Message);
        if (result.Code == 0) model = after;
        const std::u16string got = Rows(u"SELECT id, s, v, n FROM m ORDER BY id");
        ASSERT_EQ(Utf16ToUtf8(got), Utf16ToUtf8(text())) << where;
        // Through each index: every row once, in the index's order.
        std::vector<std::pair<int32_t, int32_t>> bySmall;
        std::vector<std::pair<std::u16string, int32_t>> byText;
        for (const auto& [id, row] : model)
        {
            bySmall.emplace_back(row.S, id);
            byText.emplace_back(row.V, id);
        }
        std::sort(bySmall.begin(), bySmall.end());
        std::sort(byText.begin(), byText.end());
        std::u16string small, texts;
        for (const auto& [value, rowId] : bySmall)
            small += (small.empty() ? u"" : u";") + Number(value) + u"," + Number(rowId);
        for (const auto& [value, rowId] : byText)
            texts += (texts.empty() ? u"" : u";") + value + u"," + Number(rowId);
        EXPECT_EQ(Utf16ToUtf8(Rows(u"SELECT s, id FROM m WHERE s >= -32768 ORDER BY s, id")),
                  Utf16ToUtf8(small))
            << where;
        EXPECT_EQ(Utf16ToUtf8(Rows(u"SELECT v, id FROM m WHERE v >= '' ORDER BY v, id")), Utf16ToUtf8(texts))
            << where;
    }
}

// Refusals found by the model, each with the engine's code and a message that names the column.
TEST_F(AssignmentModelTest, RefusalsCarryTheEnginesCode)
{
    ASSERT_EQ(Script(u"CREATE TABLE r (id INTEGER, n NUMERIC(10,2), k NUMERIC(12,5))").Code, 0u);
    const struct
    {
        const char16_t* Sql;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        // A double past Currency's range into a BCD column of VALUES, as a literal or computed.
        {u"INSERT INTO r (id, n) VALUES (1, 1e19)", qmSqlDataManipErrorCode, u"BCD overflow"},
        {u"INSERT INTO r (id, n) VALUES (1, -1e300 * 1)", qmSqlDataManipErrorCode, u"BCD overflow"},
        {u"INSERT INTO r (id, n) VALUES (1, 123456789.5 * 1)", qmSqlDataManipErrorCode, u"BCD overflow"},
        // A default that the column cannot hold is refused as a value of a row would be.
        {u"CREATE TABLE d1 (id INTEGER, c SMALLINT DEFAULT 40000)", 15520,
         u"QumraDB: Value out of range for the target column type: 40000 [Field: c]"},
        {u"CREATE TABLE d2 (id INTEGER, c CHAR(3) DEFAULT 'abcdef')", 15520,
         u"QumraDB: Source string data is too wide (6) for the target field (3) [Field: c]"},
        {u"CREATE TABLE d3 (id INTEGER, c FLOAT DEFAULT 1e39)", 15520,
         u"QumraDB: Floating point overflow [Field: c]"},
        {u"CREATE TABLE d4 (id INTEGER, c BIGINT DEFAULT 1e19)", 15520,
         u"QumraDB: Overflow while converting variant of type (Double) into type (Int64) [Field: c]"},
        {u"CREATE TABLE d5 (id INTEGER, c NUMERIC(6,4) DEFAULT 1000)", 9985, u"BCD overflow"},
        {u"CREATE TABLE d6 (id INTEGER, c NCLOB DEFAULT 'a')", 10001, u""},
    };
    for (const auto& c : cases)
    {
        const TScriptResult result = Script(c.Sql);
        EXPECT_EQ(result.Code, c.Code) << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(result.Message);
        EXPECT_TRUE(result.Message.starts_with(c.Message))
            << Utf16ToUtf8(c.Sql) << ": " << Utf16ToUtf8(result.Message);
    }
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM r"), u"0");
    // The defaults that fit are stored rounded as values of a row are.
    ASSERT_EQ(Script(u"CREATE TABLE d7 (id INTEGER, i INTEGER DEFAULT 2.5, s SMALLINT DEFAULT -3.5, "
                     u"t TIMESTAMP DEFAULT TIME '06:00:00')")
                  .Code,
              0u);
    ASSERT_EQ(Script(u"INSERT INTO d7 (id) VALUES (1)").Code, 0u);
    EXPECT_EQ(Rows(u"SELECT i, s, EXTRACT(HOUR FROM t) FROM d7"), u"2,-4,6");
}

} // namespace
} // namespace qm::sqltest
