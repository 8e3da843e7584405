/*
 * Evaluates the built-in SQL functions and registers them with the process-wide function
 * catalogue. Each row of one constant table ties a name to a signature, an evaluation and optional
 * flags; start-up wraps each row in a function object and hands it to the catalogue. When a
 * statement calls such an object, it packs the arguments, owner node and context into a call
 * record, answers NULL for NULL arguments where the row leaves that to it, and then runs the row's
 * evaluation. Starts and stops are counted under one lock: the first start fills the catalogue and
 * the last stop frees the hub with it.
 */
#include "sql/qmsqlFunctions.h"

#include "foundation/qmllUtils.h"
#include "foundation/qmllWideStringList.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <random>

namespace qm
{

namespace
{

// ---------------------------------------------------------------------------------------------------
// Signatures: argument count and result.

struct TsfSignature
{
    int32_t ArgCount;
    // Only with rttExplicit do Type, Decimals and Size describe the result. The two signatures of
    // the other kinds also carry qmtBoolean, yet serve functions such as ABS and MOD that give
    // numbers.
    TqmSqlReturnTypeType Kind;
    TqmFieldType Type;
    int32_t Decimals;
    // A starting size: a row with a CalcSize function can replace it while the statement is bound,
    // as TOSTRING and TOSTRINGLEN do.
    int32_t Size;
};

constexpr TsfSignature TsfOneAsFirst{1, rttAsArg1x, qmtBoolean, 0, 0};
constexpr TsfSignature TsfTwoAsSecond{2, rttAsArg2x, qmtBoolean, 0, 0};
constexpr TsfSignature TsfNoneBoolean{0, rttExplicit, qmtBoolean, 0, 0};
constexpr TsfSignature TsfOneBoolean{1, rttExplicit, qmtBoolean, 0, 0};
constexpr TsfSignature TsfTwoBoolean{2, rttExplicit, qmtBoolean, 0, 0};
constexpr TsfSignature TsfNoneGuid{0, rttExplicit, qmtGuid, 0, 0};
constexpr TsfSignature TsfNoneFloat{0, rttExplicit, qmtDouble, 5, 0};
constexpr TsfSignature TsfOneFloat{1, rttExplicit, qmtDouble, 5, 0};
constexpr TsfSignature TsfTwoFloat{2, rttExplicit, qmtDouble, 5, 0};
constexpr TsfSignature TsfNoneString{0, rttExplicit, qmtNullString, 0, 256};
constexpr TsfSignature TsfOneString{1, rttExplicit, qmtNullString, 0, 8192};
constexpr TsfSignature TsfTwoString{2, rttExplicit, qmtNullString, 0, 8192};
constexpr TsfSignature TsfNoneWord32{0, rttExplicit, qmtWord32, 0, 0};
constexpr TsfSignature TsfNoneInt32{0, rttExplicit, qmtInt32, 0, 0};
constexpr TsfSignature TsfOneInt32{1, rttExplicit, qmtInt32, 0, 0};
constexpr TsfSignature TsfNoneInt64{0, rttExplicit, qmtInt64, 0, 0};
constexpr TsfSignature TsfOneChar{1, rttExplicit, qmtChar, 0, 1};
constexpr TsfSignature TsfOneWChar{1, rttExplicit, qmtWideChar, 0, 2};
constexpr TsfSignature TsfNoneDate{0, rttExplicit, qmtDate, 0, 1};
constexpr TsfSignature TsfNoneTime{0, rttExplicit, qmtTime, 0, 1};
constexpr TsfSignature TsfNoneDateTime{0, rttExplicit, qmtDateTime, 0, 1};
constexpr TsfSignature TsfScript{0, rttExplicit, qmtBlobWideMemo, 0, 0};

// ---------------------------------------------------------------------------------------------------
// One call: the evaluated arguments and where the call stands.

struct TsfCall
{
    IqmTypedVariantList& Args;
    TqmSqlNode* Owner;
    // May be null. Evaluations that cannot work without it go through Ctx, which raises; those
    // that need only the database use Database and handle a null result.
    TqmSqlContext* Context;
    // Fills the %s of the messages. It can differ from the SQL name, as ATAN reports itself as
    // ARCTAN, and it is empty in rows whose evaluation raises no message with a %s.
    const char16_t* MessageName;

    // Asks the argument list anew on each call, so evaluations that need a value more than once
    // keep it in a local.
    Variant Value(int32_t aIndex) const { return Args.GetValue(aIndex); }
    TqmFieldType Type(int32_t aIndex) const { return Args.GetType(aIndex); }

    [[noreturn]] void Refuse(const char16_t* aMessage) const
    {
        throw EqmInternalSQLException(aMessage, {std::u16string(MessageName)});
    }
    // The argument's field type must be a number.
    void CheckNumeric(int32_t aIndex) const
    {
        // Looks at the declared field type and not at the value, so a text argument is refused
        // even when its content would convert to a number.
        if (!FieldTypeIsFunctionNumeric(Type(aIndex)))
            Refuse(u"The %s function only accepts numeric argument values");
    }
    // The argument as a double for a range check; a value that is no number fails the check.
    double RangeValue(const Variant& aValue, const char16_t* aMessage) const
    {
        double value = 0;
        try
        {
            value = aValue.AsDouble();
        }
        catch (const EVariantError&)
        {
            Refuse(aMessage);
        }
        // Needed because comparisons with NaN are false: without this line NaN would slip through
        // the callers' "less than" and "greater than" tests.
        if (std::isnan(value)) Refuse(aMessage);
        return value;
    }
    TqmSqlContext& Ctx() const
    {
        if (!Context) throw EAssertionFailed(u"A built-in function was called without context");
        return *Context;
    }
    TqmSqlDatabaseProxy* Database() const { return SqlNodeDatabase(Owner, Context); }
};

constexpr const char16_t* cIntegerRange =
    u"The %s function only accepts argument values in the INTEGER range";
constexpr const char16_t* cWordRange = u"The %s function only accepts argument values in the WORD range";
constexpr const char16_t* cPositive = u"The %s function does not accept 0 as an argument.";
constexpr const char16_t* cNonNegative =
    u"The %s function only accepts argument values greater or equal to zero";

void CheckIntegerRange(const TsfCall& aCall, const Variant& aValue)
{
    // The test runs on the unrounded value, so 2147483647.5 is refused although its floor would
    // fit. In return, the ceiling or floor of an accepted value always fits an Int32, which the
    // cast in Ceiling relies on.
    const double value = aCall.RangeValue(aValue, cIntegerRange);
    if (value < -2147483648.0 || value > 2147483647.0) aCall.Refuse(cIntegerRange);
}

// A floating result of finite arguments: NaN is an invalid operation, an infinity an overflow (a
// division by zero when the arguments made a pole).
double CheckedFloat(long double aResult, std::initializer_list<double> aArguments, bool aPole = false)
{
    // Errors are raised only for results that finite arguments produced. With an infinite or NaN
    // argument the result is passed on as it is, so ATAN of infinity gives half of pi and EXP of
    // infinity gives infinity.
    for (double argument : aArguments)
        if (!std::isfinite(argument)) return double(aResult);
    if (std::isnan(aResult)) throw EInvalidOp(u"Invalid floating point operation");
    // Infinity is tested after narrowing to double, because a wider extended type can hold values
    // that double cannot. EXP(1000) is about 1.97e434: possibly finite before this line, infinite
    // after it, and so reported as an overflow.
    const double result = double(aResult);
    if (std::isinf(result))
    {
        if (aPole) throw EZeroDivide(u"Floating point division by zero");
        throw EOverflow(u"Floating point overflow");
    }
    return result;
}

// The natural logarithm in extended precision; 0 is a pole, a negative number invalid.
long double ExtendedLn(double aValue)
{
    // NaN passes both comparisons and would come back as NaN, so Ln and Log deal with NaN before
    // they call this.
    if (aValue == 0) throw EZeroDivide(u"Floating point division by zero");
    if (aValue < 0) throw EInvalidOp(u"Invalid floating point operation");
    return std::log((long double)aValue);
}

// The value's text with the invariant number format.
std::u16string InvariantText(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    case varSingle:
    case varDouble:
        return FloatToStr(aValue.AsDouble(), InvariantFormatSettings());
    case varCurrency:
        return CurrToStr(aValue.VCurrency(), InvariantFormatSettings());
    case varFMTBcd:
        // This conversion takes the decimal separator itself instead of format settings, so the
        // point is passed directly.
        return BcdToStr(aValue.VBcd(), u'.');
    default:
        return VarToStr(aValue);
    }
}

// The text form of TOSTRING: "<null>", bytes in brackets, dates by the argument's field type.
std::u16string TextForm(const Variant& aValue, TqmFieldType aType)
{
    if (aValue.IsNull()) return u"<null>";
    if (aValue.VarType() == varByteArray)
    {
        static constexpr char16_t cHex[] = u"0123456789ABCDEF";
        std::u16string text = u"[";
        for (uint8_t byte : aValue.VBytes())
        {
            // High half first, two digits for each byte: the bytes 0A FF become [0AFF], and an
            // empty array becomes [].
            text += cHex[byte >> 4];
            text += cHex[byte & 15];
        }
        return text + u"]";
    }
    if (aValue.VarType() == varDate)
    {
        // A varDate value does not say whether it means a date, a time or both, so the argument's
        // field type picks the format. Any other field type gives an empty text.
        switch (aType)
        {
        case qmtDate:
            return FormatDateTime(u"yyyy-mm-dd", aValue.VDate());
        case qmtTime:
            return FormatDateTime(u"hh:nn:ss.zzz", aValue.VDate());
        case qmtDateTime:
            return FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", aValue.VDate());
        default:
            return u"";
        }
    }
    return InvariantText(aValue);
}

// The process's pseudo-random numbers: one generator, seeded once from the system's random source
// (the random bits of a new GUID), shared by every thread under a lock.
double NextRandom()
{
    // Both statics are initialised once, even when threads race for the first call. The lock is
    // still needed afterwards, since each draw changes the generator's state.
    static std::mutex lock;
    static std::mt19937_64 generator = []
    {
        const TGUID guid = NewGuid();
        uint64_t seed[2];
        std::memcpy(seed, &guid, sizeof seed);
        // Folds the two 64-bit halves of the GUID into the one 64-bit seed that the generator
        // takes.
        return std::mt19937_64(seed[0] ^ (seed[1] << 1));
    }();
    std::lock_guard guard(lock);
    // 53 random bits make a double in [0, 1).
    return double(generator() >> 11) * 0x1.0p-53;
}

// The text through a transformer of the wide-string unit (which the call then releases).
std::u16string ApplyTransformer(IqmWideStringTransformer* aTransformer, const std::u16string& aText)
{
    // The holder also lets the transformer go when Transform raises. Callers therefore pass a
    // newly created object and must not use it after the call.
    TqmIntf<IqmWideStringTransformer> transformer(aTransformer);
    TqmWideString result;
    transformer->Transform(TqmWideString(aText.begin(), aText.end()), result);
    return std::u16string(result.begin(), result.end());
}

// Maps only the 26 unaccented Latin letters and leaves every other character alone, so "é" stays
// as it is. ChangeCase falls back on it when the argument has no locale.
std::u16string MapLetters(std::u16string aText, bool aUpper)
{
    for (char16_t& c : aText)
        if (aUpper && c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
        else if (!aUpper && c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return aText;
}

Variant ChangeCase(const TsfCall& aCall, bool aUpper)
{
    // GetValue fills this in with the argument's locale. With a locale the text goes through that
    // locale's case transformer; if it stays null, the plain letter mapping is used.
    TqmLocaleDescriptor* locale = nullptr;
    const Variant value = aCall.Args.GetValue(0, locale);
    if (value.IsNull()) return value;
    const std::u16string text = VarToStr(value);
    if (!locale) return Variant(MapLetters(text, aUpper));
    return Variant(ApplyTransformer(aUpper ? static_cast<IqmWideStringTransformer*>(
                                                 qmNew<TqmWideStringUpperCaseTransformer>(locale->Locale()))
                                           : qmNew<TqmWideStringLowerCaseTransformer>(locale->Locale()),
                                    text));
}

// ---------------------------------------------------------------------------------------------------
// The evaluations. Each receives a call whose first argument (when there is one) is not NULL, and for
// the two-argument numeric functions neither argument is NULL; the entries flagged below see NULLs.

using TsfEvaluate = Variant (*)(const TsfCall& aCall);

// The result follows the kind of the value: BCD and Currency stay what they are, Single widens to
// Double, and everything else becomes a 64-bit integer.
Variant Abs(const TsfCall& c)
{
    c.CheckNumeric(0);
    const Variant v = c.Value(0);
    switch (v.VarType())
    {
    case varFMTBcd:
    {
        TBcd bcd = v.VBcd();
        // The sign is the top bit of this byte and the other bits hold more than the sign, so only
        // that bit is cleared: 0x82 becomes 0x02.
        bcd.SignSpecialPlaces &= 0x7F;
        return Variant(bcd);
    }
    case varSingle:
    case varDouble:
        return Variant(std::fabs(v.AsDouble()));
    case varCurrency:
        // The lowest Currency has no positive counterpart: the platform's negation raises.
        return v.VCurrency() < 0 ? -v : v;
    default:
    {
        // Widening to 64 bits comes before the negation, so -2147483648 gives 2147483648, which
        // would not fit an Int32.
        const Variant integer((long long)v.AsInt64());
        return integer.VInt64() < 0 ? -integer : integer;
    }
    }
}

// A function of one real argument computed in extended precision; aInfinityInvalid: an infinite
// argument has no value.
Variant UnaryFloat(const TsfCall& c, long double (*aFunction)(long double), bool aInfinityInvalid = false)
{
    c.CheckNumeric(0);
    const double x = c.Value(0).AsDouble();
    // CheckedFloat lets results of infinite arguments through, so without this test SIN and COS of
    // infinity would return NaN instead of raising.
    if (aInfinityInvalid && std::isinf(x)) throw EInvalidOp(u"Invalid floating point operation");
    return Variant(CheckedFloat(aFunction(x), {x}));
}

Variant ArcTan(const TsfCall& c)
{
    return UnaryFloat(c, [](long double x) { return std::atan(x); });
}

// The first argument is y and the second x: ATAN2(1, 0) is half of pi. The signs of both choose
// the quadrant, which a plain quotient y / x would lose.
Variant ArcTan2(const TsfCall& c)
{
    c.CheckNumeric(0);
    c.CheckNumeric(1);
    const double y = c.Value(0).AsDouble(), x = c.Value(1).AsDouble();
    return Variant(CheckedFloat(std::atan2((long double)y, (long double)x), {y, x}));
}

// Rounds up and returns an Int32: 1.2 gives 2 and -1.2 gives -1. The range check has to come
// before the cast, because converting an out-of-range double to int32_t is undefined.
Variant Ceiling(const TsfCall& c)
{
    c.CheckNumeric(0);
    const Variant v = c.Value(0);
    CheckIntegerRange(c, v);
    return Variant(int32_t(std::ceil(v.AsDouble())));
}

// Shares the range check of Ceiling but returns a Double and not an Int32: -1.2 gives -2.0.
Variant Floor(const TsfCall& c)
{
    c.CheckNumeric(0);
    const Variant v = c.Value(0);
    CheckIntegerRange(c, v);
    return Variant(std::floor(v.AsDouble()));
}

// Half away from zero, in extended precision, so that 0.49999999999999994 stays below one half.
Variant Round(const TsfCall& c)
{
    // Negative values are mirrored, so ties move away from zero on both sides: 2.5 becomes
    // trunc(3.0) = 3, and -2.5 becomes -trunc(0.5 + 2.5) = -3. There is no range check; NaN and
    // infinities come back unchanged.
    c.CheckNumeric(0);
    const long double x = c.Value(0).AsDouble();
    return Variant(double(x >= 0 ? std::trunc(x + 0.5L) : -std::trunc(0.5L - x)));
}

// Ties to even; a value beyond 64 bits (or NaN) raises the platform's overflow error.
Variant BankersRound(const TsfCall& c)
{
    // The rounding is done by the conversion to Int64: 2.5 gives 2 and 3.5 gives 4. The result is
    // a 64-bit integer, whereas Round returns a Double.
    c.CheckNumeric(0);
    return Variant((long long)c.Value(0).AsInt64());
}

Variant Mod(const TsfCall& c)
{
    c.CheckNumeric(0);
    c.CheckNumeric(1);
    Variant dividend = c.Value(0);
    // A Double above the INTEGER maximum is turned into a 64-bit integer first, so 3000000000.0
    // enters the modulo as 3000000000 and MOD by 7 gives 4. Other dividends go to the platform's
    // operator as they are.
    if (dividend.VarType() == varDouble && dividend.VDouble() > 2147483647.0)
        dividend = Variant((long long)dividend.AsInt64());
    // The platform's modulo works on integers and raises its own error for a zero divisor.
    return dividend % c.Value(1);
}

Variant Power(const TsfCall& c)
{
    c.CheckNumeric(0);
    c.CheckNumeric(1);
    // Three errors can come out of finite arguments: POWER(0, -1) is a pole and reported as a
    // division by zero, POWER(10, 400) is an overflow, and POWER(-8, 0.5) has no real value and is
    // an invalid operation.
    const double base = c.Value(0).AsDouble(), exponent = c.Value(1).AsDouble();
    return Variant(CheckedFloat(std::pow((long double)base, (long double)exponent), {base, exponent},
                                base == 0 && exponent < 0));
}

// The quotient of two extended logarithms: LOG(10, 1000) is exactly 3.
Variant Log(const TsfCall& c)
{
    c.CheckNumeric(0);
    c.CheckNumeric(1);
    const double base = c.Value(0).AsDouble(), x = c.Value(1).AsDouble();
    // Returning here lets NaN win over the errors below: a NaN base with x = 0 gives NaN and not a
    // division by zero.
    if (std::isnan(base) || std::isnan(x)) return Variant(std::nan(""));
    // The logarithm of x is taken first, so when both arguments are bad the error for x is the one
    // raised: LOG(0, -1) reports an invalid operation, not a division by zero.
    const long double lnX = ExtendedLn(x), lnBase = ExtendedLn(base);
    // Base 1 has the logarithm 0. LOG(1, 1) would be 0 / 0 and is invalid; LOG(1, 5) would divide
    // a nonzero number by zero.
    if (lnBase == 0)
    {
        if (lnX == 0) throw EInvalidOp(u"Invalid floating point operation");
        throw EZeroDivide(u"Floating point division by zero");
    }
    return Variant(CheckedFloat(lnX / lnBase, {base, x}));
}

Variant Ln(const TsfCall& c)
{
    c.CheckNumeric(0);
    const double x = c.Value(0).AsDouble();
    if (std::isnan(x)) return Variant(x);
    return Variant(CheckedFloat(ExtendedLn(x), {x}));
}

// A large argument such as 1000 raises the overflow error, while a very negative one such as -1000
// quietly gives 0 when narrowed to double.
Variant Exp(const TsfCall& c)
{
    return UnaryFloat(c, [](long double x) { return std::exp(x); });
}

Variant Sqrt(const TsfCall& c)
{
    c.CheckNumeric(0);
    const Variant v = c.Value(0);
    // NaN and values that do not convert get the same message as negative numbers. Since only
    // values from zero up reach the root, no NaN can arise and CheckedFloat is not needed;
    // infinity gives infinity.
    const double x = c.RangeValue(v, cNonNegative);
    if (x < 0) c.Refuse(cNonNegative);
    return Variant(double(std::sqrt((long double)x)));
}

Variant Sin(const TsfCall& c)
{
    return UnaryFloat(
        c, [](long double x) { return std::sin(x); }, true);
}

Variant Cos(const TsfCall& c)
{
    return UnaryFloat(
        c, [](long double x) { return std::cos(x); }, true);
}

Variant Pi(const TsfCall&)
{
    return Variant(std::numbers::pi);
}

Variant Rand(const TsfCall&)
{
    return Variant(NextRandom());
}

Variant Odd(const TsfCall& c)
{
    // The test is for "not 0" because the remainder of a negative odd number is -1: -3 % 2 is -1.
    // A fraction is converted to an integer first.
    return Variant(c.Value(0).AsInt64() % 2 != 0);
}

// One character of the system code page; a code outside 1 .. 255 is no such character.
Variant Chr(const TsfCall& c)
{
    const int32_t code = c.Value(0).AsInteger();
    // Negative codes get the same message as 0; only codes above 255 get the one that names the
    // range.
    if (code < 1) c.Refuse(cPositive);
    if (code > 255)
        throw EqmInternalSQLException(u"The %s function only accepts argument values from 1 to 255",
                                      {std::u16string(c.MessageName)});
    return Variant(Variant(std::string(1, char(uint8_t(code)))).AsString());
}

Variant NChr(const TsfCall& c)
{
    const int32_t code = c.Value(0).AsInteger();
    // Unlike CHR, code 0 is accepted. The upper limit is the largest value a single UTF-16 unit
    // can hold, so the cast below loses nothing.
    if (code < 0 || code > 65535) c.Refuse(cWordRange);
    return Variant(char16_t(code));
}

Variant Ord(const TsfCall& c)
{
    const Variant v = c.Value(0);
    if (v.VarType() == varOleStr)
    {
        // The length counts UTF-16 units: an empty text is refused, and so is a single character
        // that needs a surrogate pair, since it has length 2.
        if (v.VOleStr().size() != 1)
            throw EqmInternalSQLException(
                u"Error in argument to ORD standard function. A string with length 1 expected");
        return Variant(uint16_t(v.VOleStr()[0]));
    }
    if (v.VarType() == varString)
    {
        if (v.VString().size() != 1)
            throw EqmInternalSQLException(
                u"Error in argument to ORD standard function. A string with length 1 expected");
        // The step through uint8_t stops sign extension: where char is signed, the byte E4 would
        // otherwise give 65508 instead of 228.
        return Variant(uint16_t(uint8_t(v.VString()[0])));
    }
    throw EqmInternalSQLException(u"Error in argument to ORD standard function. String type expected");
}

Variant Lower(const TsfCall& c)
{
    return ChangeCase(c, false);
}

Variant Upper(const TsfCall& c)
{
    return ChangeCase(c, true);
}

// Sees NULL: its text form is "<null>".
Variant ToString(const TsfCall& c)
{
    return Variant(TextForm(c.Value(0), c.Type(0)));
}

// Sees NULL as its first argument; a NULL length gives NULL.
Variant ToStringLen(const TsfCall& c)
{
    const Variant length = c.Value(1);
    // Only the length decides about NULL. A NULL first argument still yields text: with length 3,
    // "<null>" is cut to "<nu".
    if (length.IsNull()) return length;
    const int32_t count = length.AsInteger();
    // A length of zero or below is no error but gives an empty text; ToStringLenSize mirrors this
    // with size 0.
    if (count <= 0) return Variant(std::u16string());
    // A surrogate pair is never split.
    return Variant(
        ApplyTransformer(qmNew<TqmWideStringTruncateTransformer>(count), TextForm(c.Value(0), c.Type(0))));
}

// Sees NULLs.
Variant Equivalent(const TsfCall& c)
{
    TqmLocaleDescriptor* locale1 = nullptr;
    TqmLocaleDescriptor* locale2 = nullptr;
    const Variant v1 = c.Args.GetValue(0, locale1), v2 = c.Args.GetValue(1, locale2);
    // The result is never NULL, unlike that of a plain SQL comparison: two NULLs are equivalent,
    // and one NULL against a value is not.
    if (v1.IsNull() || v2.IsNull()) return Variant(v1.IsNull() && v2.IsNull());
    return Variant(VariantRelationHolds(roEQ, v1, v2, locale1, locale2, false, false, false));
}

Variant CurrentDate(const TsfCall& c)
{
    // The date and time functions read the context's StartDateTime instead of the clock, so they
    // agree with each other while it stays the same. The whole part of the value counts days, and
    // cutting off the fraction leaves midnight.
    return Variant::FromDate(std::trunc(c.Ctx().StartDateTime()));
}

Variant CurrentTime(const TsfCall& c)
{
    const TDateTime start = c.Ctx().StartDateTime();
    // The fraction is the time of day: 45000.75 gives 0.75, which is 18:00. For dates before day
    // zero the fraction is negative but still counts forward, so -1.25 stands for 06:00 and needs
    // the absolute value.
    return Variant::FromDate(std::fabs(start - std::trunc(start)));
}

Variant CurrentDateTime(const TsfCall& c)
{
    return Variant::FromDate(c.Ctx().StartDateTime());
}

// Without a database (a filter outside any session) there is no user: NULL.
Variant CurrentUser(const TsfCall& c)
{
    TqmSqlDatabaseProxy* database = c.Database();
    return database ? Variant(database->User()) : Variant::Null();
}

Variant Identity(const TsfCall& c)
{
    TqmSqlDatabaseProxy* database = c.Database();
    // Serves both IDENTITY and LASTAUTOINC; without a database the answer is NULL.
    return database ? database->LastAutoincValue() : Variant::Null();
}

Variant Inserting(const TsfCall& c)
{
    // INSERTING, UPDATING and DELETING compare the same field with different values, so at most
    // one of them is true at a time.
    return Variant(c.Ctx().TriggerAction == taInserting);
}

Variant Updating(const TsfCall& c)
{
    return Variant(c.Ctx().TriggerAction == taUpdating);
}

Variant Deleting(const TsfCall& c)
{
    return Variant(c.Ctx().TriggerAction == taDeleting);
}

Variant ErrorCode(const TsfCall& c)
{
    return Variant(uint32_t(c.Ctx().ExceptionErrorCode()));
}

Variant ErrorMessage(const TsfCall& c)
{
    const std::u16string& message = c.Ctx().ExceptionMessage();
    // An empty message is taken as the sign that no exception is being handled. ERROR_CODE makes
    // no such test and returns whatever code the context holds.
    if (message.empty())
        throw EqmInternalSQLException(
            u"The ERROR_MESSAGE function may only be called from within a CATCH phrase");
    return Variant(message);
}

Variant FetchStatus(const TsfCall& c)
{
    return Variant(int32_t(c.Ctx().FetchStatus));
}

Variant RowsAffected(const TsfCall& c)
{
    return Variant(int32_t(c.Ctx().RowsAffected));
}

Variant RowsRead(const TsfCall& c)
{
    return Variant(int32_t(c.Ctx().RowsRead));
}

Variant NewGuidText(const TsfCall&)
{
    return Variant(qmGuidToStr(NewGuid()));
}

// The session's effective option; the result code is not checked (an unknown option gives whatever
// the session returns).
Variant Option(const TsfCall& c)
{
    // Stays empty when there is no database, so OPTION then gives an empty text where CURRENT_USER
    // gives NULL.
    std::u16string value;
    if (TqmSqlDatabaseProxy* database = c.Database())
        database->SessionOptionGetEffective(VarToStr(c.Value(0)), value);
    return Variant(value);
}

Variant ReparseAll(const TsfCall&)
{
    // Runs nothing itself: the value is the text of a script that the caller has to execute.
    return Variant(SqlReparseAllScript());
}

// ---------------------------------------------------------------------------------------------------
// Result sizes

using TsfCalcSize = void (*)(std::span<TqmSqlSimpleExpression* const> Args, TqmSqlContext* Context,
                             int32_t& aSize);

// A statement-constant argument gives the length of its text; else by its type.
void ToStringSize(std::span<TqmSqlSimpleExpression* const> Args, TqmSqlContext* Context, int32_t& aSize)
{
    TqmSqlSimpleExpression* arg = Args[0];
    const TqmFieldType type = arg->GetType(Context);
    // Formats the constant exactly as the evaluation will, so TOSTRING(12345) gets size 5 and a
    // constant NULL gets 6, the length of "<null>".
    if (arg->HasStaticValue(Context) == hsvYes)
    {
        aSize = int32_t(TextForm(arg->GetValue(Context), type).size());
        return;
    }
    // Types outside these three groups leave aSize as the caller set it. The 30 for dates leaves
    // room to spare, as the longest format, date and time with milliseconds, takes 23 characters.
    if (FieldTypeIsText(type)) aSize = arg->GetSize(Context);
    if (FieldTypeIsNumeric(type)) aSize = 40;
    if (FieldTypeIsDateTime(type)) aSize = 30;
}

// The length, when it is known while binding (constant within the statement or the context).
void ToStringLenSize(std::span<TqmSqlSimpleExpression* const> Args, TqmSqlContext* Context, int32_t& aSize)
{
    TqmSqlSimpleExpression* arg = Args[1];
    // Relies on the order of the enumeration: hsvContext and everything above it counts as known.
    // Any other length leaves aSize untouched, and so does a NULL length.
    if (arg->HasStaticValue(Context) < hsvContext) return;
    const Variant length = arg->GetValue(Context);
    if (!length.IsNull()) aSize = std::max(length.AsInteger(), 0);
}

// ---------------------------------------------------------------------------------------------------
// The table

enum TsfFlags : uint8_t
{
    sfNone = 0,
    sfSeesNull = 1, // the evaluation handles NULL arguments itself
    // Reported through IsDeterministic. Carried by NEWGUID, RAND, ROWSAFFECTED and ROWSREAD, whose
    // results can change between calls although they take no arguments.
    sfNotDeterministic = 2,
    sfCaseChanging = 4, // CanOptimizeOn
};

// One row of the table. Function objects keep a reference to their row instead of a copy, so a row
// must live as long as the objects made from it.
struct TsfDefinition
{
    const char16_t* Name;
    TsfSignature Signature;
    const char16_t* MessageName;
    TsfEvaluate Evaluate;
    uint8_t Flags = sfNone;
    // Null means that the size from the signature stands.
    TsfCalcSize CalcSize = nullptr;
};

// To add a function, give it a signature whose ArgCount covers every index its evaluation reads.
// Aliases are separate rows with the same evaluation, such as ATAN2 and ATN2. Names must differ by
// more than letter case, because the catalogue keeps the first entry of a name and the later
// function object is freed.
const TsfDefinition cBuiltins[] = {
    {u"ABS", TsfOneAsFirst, u"ABS", Abs},
    {u"ATAN", TsfOneFloat, u"ARCTAN", ArcTan},
    {u"ATAN2", TsfTwoFloat, u"ARCTAN2", ArcTan2},
    {u"ATN2", TsfTwoFloat, u"ARCTAN2", ArcTan2},
    {u"CEILING", TsfOneAsFirst, u"CEILING", Ceiling},
    {u"CHR", TsfOneChar, u"CHR", Chr},
    {u"CURRENT_DATE", TsfNoneDate, u"", CurrentDate},
    {u"CURRENT_TIME", TsfNoneTime, u"", CurrentTime},
    {u"@@FETCH_STATUS", TsfNoneInt32, u"", FetchStatus},
    {u"LOCALTIME", TsfNoneTime, u"", CurrentTime},
    {u"CURRENT_TIMESTAMP", TsfNoneDateTime, u"", CurrentDateTime},
    {u"LOCALTIMESTAMP", TsfNoneDateTime, u"", CurrentDateTime},
    {u"CURRENT_DATETIME", TsfNoneDateTime, u"", CurrentDateTime},
    {u"LOCALDATETIME", TsfNoneDateTime, u"", CurrentDateTime},
    {u"CURRENT_USER", TsfNoneString, u"", CurrentUser},
    {u"COS", TsfOneFloat, u"COS", Cos},
    {u"DELETING", TsfNoneBoolean, u"", Deleting},
    {u"EQUIVALENT", TsfTwoBoolean, u"", Equivalent, sfSeesNull},
    {u"ERROR_MESSAGE", TsfNoneString, u"", ErrorMessage},
    {u"ERROR_CODE", TsfNoneInt32, u"", ErrorCode},
    {u"EXP", TsfOneFloat, u"EXP", Exp},
    {u"FLOOR", TsfOneAsFirst, u"FLOOR", Floor},
    {u"IDENTITY", TsfNoneWord32, u"", Identity},
    {u"LASTAUTOINC", TsfNoneWord32, u"", Identity},
    {u"INSERTING", TsfNoneBoolean, u"", Inserting},
    {u"LN", TsfOneFloat, u"LN", Ln},
    {u"LOG", TsfTwoFloat, u"LOG", Log},
    {u"LOWER", TsfOneAsFirst, u"", Lower, sfCaseChanging},
    {u"MOD", TsfTwoAsSecond, u"MOD", Mod},
    {u"NCHR", TsfOneWChar, u"NCHR", NChr},
    {u"NEWGUID", TsfNoneGuid, u"", NewGuidText, sfNotDeterministic},
    {u"ODD", TsfOneBoolean, u"", Odd},
    {u"ORD", TsfOneInt32, u"", Ord},
    {u"PI", TsfNoneFloat, u"", Pi},
    {u"POWER", TsfTwoFloat, u"POWER", Power},
    {u"RAND", TsfNoneFloat, u"", Rand, sfNotDeterministic},
    {u"BROUND", TsfOneAsFirst, u"BROUND", BankersRound},
    {u"ROUND", TsfOneAsFirst, u"ROUND", Round},
    {u"ROWSAFFECTED", TsfNoneInt64, u"", RowsAffected, sfNotDeterministic},
    {u"ROWSREAD", TsfNoneInt64, u"", RowsRead, sfNotDeterministic},
    {u"SESSION_USER", TsfNoneString, u"", CurrentUser},
    {u"SIN", TsfOneFloat, u"SIN", Sin},
    {u"SQRT", TsfOneFloat, u"SQRT", Sqrt},
    {u"TOSTRING", TsfOneString, u"", ToString, sfSeesNull, ToStringSize},
    {u"TOSTRINGLEN", TsfTwoString, u"", ToStringLen, sfSeesNull, ToStringLenSize},
    {u"UPPER", TsfOneAsFirst, u"", Upper, sfCaseChanging},
    {u"UPDATING", TsfNoneBoolean, u"", Updating},
    {u"USER", TsfNoneString, u"", CurrentUser},
    {u"OPTION", TsfOneString, u"", Option, sfCaseChanging},
    {u"SYS_REPARSEALL", TsfScript, u"", ReparseAll},
};

// Names the functions for which a NULL second argument also gives NULL. Comparing evaluations
// instead of names covers aliases too. A new two-argument function has to be added here or handle
// a NULL second argument itself.
bool IsTwoArgumentNumeric(const TsfDefinition& aDefinition)
{
    return aDefinition.Evaluate == ArcTan2 || aDefinition.Evaluate == Log || aDefinition.Evaluate == Power ||
           aDefinition.Evaluate == Mod;
}

// A built-in function object: one entry of the table.
class TsfFunction : public TqmSqlBuiltinFunc
{
  public:
    explicit TsfFunction(const TsfDefinition& aDefinition)
        : TqmSqlBuiltinFunc(nullptr), fDefinition(aDefinition)
    {
        // The signature is copied into the inherited fields, through which the function's shape is
        // described to the base class.
        FArgCount = aDefinition.Signature.ArgCount;
        FReturnTypeType = aDefinition.Signature.Kind;
        FReturnType = aDefinition.Signature.Type;
        FReturnDecimals = aDefinition.Signature.Decimals;
        FReturnSize = aDefinition.Signature.Size;
    }

    bool CanOptimizeOn() override { return fDefinition.Flags & sfCaseChanging; }
    bool IsDeterministic() override { return !(fDefinition.Flags & sfNotDeterministic); }
    void CalcReturnSize(std::span<TqmSqlSimpleExpression* const> Args, TqmSqlContext* Context,
                        int32_t& aSize) override
    {
        // The size functions index Args without checking, so a call with the wrong number of
        // arguments must not reach them; its size is left alone.
        if (fDefinition.CalcSize && int32_t(Args.size()) == FArgCount)
            fDefinition.CalcSize(Args, Context, aSize);
    }

    Variant GetValue(IqmTypedVariantList& Args, TqmSqlNode* Owner, TqmSqlContext* Context) override
    {
        // Holds references to this call's arguments and lives on the stack, so an evaluation must
        // not keep it.
        const TsfCall call{Args, Owner, Context, fDefinition.MessageName};
        if (!(fDefinition.Flags & sfSeesNull))
        {
            // Comes before any type or range check, so ABS(NULL) is NULL whatever the argument's
            // type. Functions without arguments skip the test, as there is no argument 0 to read.
            if (FArgCount > 0 && Args.GetValue(0).IsNull()) return Variant::Null();
            if (IsTwoArgumentNumeric(fDefinition) && Args.GetValue(1).IsNull()) return Variant::Null();
        }
        return fDefinition.Evaluate(call);
    }

  private:
    // Refers to a row of cBuiltins, which has static storage and so outlives every function
    // object.
    const TsfDefinition& fDefinition;
};

// Held for the whole of a start or stop, so a second starter returns only after the catalogue is
// filled.
std::mutex gStartLock;
// Starts not yet matched by a stop; guarded by gStartLock.
int gStarts = 0;

} // namespace

// Built from the table on the first call and kept for the life of the process, so callers may hold
// on to the reference. The names come in table order, aliases included, and do not depend on
// whether the functions have been started.
const std::vector<std::u16string>& SqlBuiltinFunctionNames()
{
    static const std::vector<std::u16string> names = []
    {
        std::vector<std::u16string> list;
        for (const TsfDefinition& definition : cBuiltins)
            list.emplace_back(definition.Name);
        return list;
    }();
    return names;
}

// The script copies the sources of all procedures, functions and triggers into a temporary table,
// then walks it with a cursor and executes each source again as CREATE OR ALTER. Each attempt has
// its own TRY, so a failing routine is recorded with its message and the loop goes on. The last
// statement returns the table with the outcomes.
std::u16string SqlReparseAllScript()
{
    // SUBSTRING from position 7 drops the first six characters, so "CREATE PROCEDURE P" becomes
    // "CREATE OR ALTER PROCEDURE P". This relies on each stored source beginning with the word
    // CREATE. TYPE holds at most nine characters, the length of PROCEDURE; a longer kind would
    // need a wider column and variable.
    static constexpr const char16_t* cLines[] = {
        u"CREATE OR ALTER FUNCTION SYS_REPARSEALL_IMPLEMENTATION() RETURNS TABLE MODIFIES SQL DATA",
        u"BEGIN",
        u"  CREATE LOCAL TEMPORARY TABLE #ROUTINES (TYPE NVARCHAR(9), NAME NVARCHAR(255), SOURCE NCLOB, "
        u"SUCCESS BOOLEAN, ERROR_MSG NCLOB, PRIMARY KEY (TYPE, NAME));",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE) SELECT 'PROCEDURE', PROCEDURE_NAME, PROCEDURE_SOURCE "
        u"FROM #PROCEDURES;",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE) SELECT 'FUNCTION', FUNCTION_NAME, FUNCTION_SOURCE "
        u"FROM #FUNCTIONS;",
        u"  INSERT INTO #ROUTINES (TYPE, NAME, SOURCE) SELECT 'TRIGGER', TRIGGER_NAME, TRIGGER_SOURCE "
        u"FROM #TRIGGERS;",
        u"  DECLARE lTYPE NVARCHAR(9);",
        u"  DECLARE lNAME NVARCHAR(255);",
        u"  DECLARE lSOURCE, lSOURCEAlter, lERROR_MSG NCLOB;",
        u"  DECLARE lSUCCESS BOOLEAN;",
        u"  DECLARE cRoutines CURSOR FOR SELECT TYPE, NAME, SOURCE FROM #ROUTINES ORDER BY TYPE, NAME;",
        u"  OPEN cRoutines;",
        u"  FETCH FIRST FROM cRoutines INTO lTYPE, lNAME, lSOURCE;",
        u"  WHILE @@FETCH_STATUS = 0 DO",
        u"    SET lSOURCEAlter = 'CREATE OR ALTER' || SUBSTRING(lSOURCE FROM 7);",
        u"    SET lSUCCESS = NULL;",
        u"    SET lERROR_MSG = NULL;",
        u"    TRY",
        u"      EXECUTE IMMEDIATE lSOURCEAlter;",
        u"      SET lSUCCESS = TRUE;",
        u"    CATCH TRUE",
        u"      SET lSUCCESS = FALSE;",
        u"      SET lERROR_MSG = ERROR_MESSAGE;",
        u"    END;",
        u"    UPDATE #ROUTINES SET SUCCESS = lSUCCESS, ERROR_MSG = lERROR_MSG WHERE TYPE = lTYPE AND NAME = "
        u"lNAME;",
        u"    FETCH NEXT FROM cRoutines INTO lTYPE, lNAME, lSOURCE;",
        u"  END WHILE;",
        u"  CLOSE cRoutines;",
        u"  RETURN SELECT * FROM #ROUTINES;",
        u"END;",
        u"",
        u"SELECT * FROM TABLE(SYS_REPARSEALL_IMPLEMENTATION()) AS R;",
    };
    std::u16string script;
    // Every line gets a line break, the last one included.
    for (const char16_t* line : cLines)
        script += std::u16string(line) + u"\r\n";
    return script;
}

void qmStartSqlFunctions()
{
    std::lock_guard lock(gStartLock);
    // Later starts only raise the count; the catalogue is filled once for each life of the hub.
    if (gStarts++ > 0) return;
    // This call creates the hub if it does not exist yet. The adder works on that hub's catalogue,
    // so it is used only within this function.
    TqmInternalSqlFunctionAdder add =
        ServerWideResolverHub()->InternalFunctions()->GetInternalFunctionAdder();
    for (const TsfDefinition& definition : cBuiltins)
    {
        // The object belongs to this loop until the catalogue takes it. If the returned entry
        // holds a different object, the new one was not taken and has to be freed here, or it
        // would leak.
        TqmSqlAbstractFunc* function = qmNew<TsfFunction>(definition);
        // A name registered before keeps its function object.
        if (add(nullptr, definition.Name, function)->SqlFunction() != function)
            TqmSqlNode::FreeNode(function);
    }
}

void qmStopSqlFunctions()
{
    std::lock_guard lock(gStartLock);
    // A stop without a start is ignored, so the count never drops below zero. After two starts the
    // first stop only lowers the count to 1, and the second goes on to free the hub.
    if (gStarts == 0 || --gStarts > 0) return;
    // Frees the function objects along with the catalogue, so none obtained from an earlier
    // look-up may be used afterwards. The count is back at 0, so the next start fills a new hub.
    FreeServerWideResolverHub();
}

} // namespace qm
