#include "platform/Variant.h"

#include "platform/AsciiText.h"
#include "platform/CodePages.h"
#include "platform/Convert.h"
#include "platform/Format.h"
#include "platform/Nls.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace qm
{

// Common head of the boxes, holding the share count. It has no virtual destructor, so a box has to
// be deleted through its exact BoxOf type, which DropPayload finds from the type code.
struct Variant::Payload
{
    // Starts at 1, the reference of the Variant that creates the box.
    std::atomic<uint32_t> refs{1};
};

// One allocation for the count and the value. The T used to read or delete a box must be the one
// it was created with; fType is the sole record of it.
template <class T> struct Variant::BoxOf : Variant::Payload
{
    // Moved in once: a short string's move copies its characters.
    explicit BoxOf(T&& v) : value(std::move(v)) {}
    explicit BoxOf(const T& v) : value(v) {}
    T value;
};

namespace
{

using i128 = __int128;

// Kept in 128 bits so that a range check against a signed or an unsigned limit compares plain
// numbers, without a negative value wrapping to a large unsigned one.
constexpr i128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr i128 kUInt64Max = std::numeric_limits<uint64_t>::max();

[[noreturn]] void BadVarType()
{
    throw EVariantBadVarTypeError(u"Invalid variant type");
}

// A payload accessor serves only the kind it names.
void RequireType(TVarType held, TVarType wanted)
{
    if (held != wanted) BadVarType();
}

// Overflow of integer arithmetic. Currency and floating point overflow raise EOverflow instead, so
// callers can meet two exception types.
[[noreturn]] void ArithmeticOverflow()
{
    throw EVariantOverflowError(u"Variant overflow");
}

// Boolean is left out; places that accept it as a number test for it separately.
bool IsIntType(TVarType t)
{
    switch (t)
    {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
        return true;
    default:
        return false;
    }
}

bool IsTextType(TVarType t)
{
    return t == varOleStr || t == varString;
}

// The integer payload of an integer kind or a Boolean.
i128 IntValue(const Variant& v)
{
    // Widened to 128 bits so that Int64 and UInt64 fit one signed type. Other kinds, Empty
    // included, answer 0 without an error, so a caller has to rule out kinds for which 0 would be
    // wrong.
    switch (v.VarType())
    {
    case varSmallint:
        return v.VSmallint();
    case varInteger:
        return v.VInteger();
    case varShortInt:
        return v.VShortInt();
    case varByte:
        return v.VByte();
    case varWord:
        return v.VWord();
    case varLongWord:
        return v.VLongWord();
    case varInt64:
        return v.VInt64();
    case varUInt64:
        return v.VUInt64();
    case varBoolean:
        // True counts as -1, all bits set, so that bitwise operators work on it. In consequence
        // AsInteger of True is -1 and AsByte of True is an overflow.
        return v.VBoolean() ? -1 : 0;
    default:
        return 0;
    }
}

// Text of a string kind; the OleStr is not copied.
std::u16string_view TextOf(const Variant& v, std::u16string& scratch)
{
    // The view points into v's box here and into scratch below, so both must stay alive and
    // unchanged while it is used. Two texts in use together need two scratch strings.
    if (v.VarType() == varOleStr) return v.VOleStr();
    scratch = AnsiToUnicode(v.VString(), CP_ACP);
    return scratch;
}

// A string kind read by a Try… parser; a text the parser rejects cannot be converted to target.
template <class T, class Parse> T ParseText(const Variant& v, TVarType target, Parse parse)
{
    std::u16string scratch;
    T value;
    // VarCastError throws, so value is never returned unless the parser reported success.
    if (!parse(TextOf(v, scratch), value)) VarCastError(v.VarType(), target);
    return value;
}

// A packed decimal rounded to an integer (ties to even); false beyond 38 digits.
bool BcdToInt128(const TBcd& b, i128& out)
{
    // Works on the decimal's digits as text, which avoids the precision loss of a double. The
    // separator is passed explicitly so that the scan for '.' does not depend on locale settings.
    const std::u16string s = BcdToStr(b, u'.');
    size_t i = 0;
    const bool negative = s[0] == u'-';
    if (negative) ++i;
    i128 m = 0;
    int digits = 0;
    for (; i < s.size() && s[i] != u'.'; ++i)
    {
        // 38 digits stay below 10^38, which fits a signed 128-bit integer (about 1.7 * 10^38),
        // even after the rounding step adds one.
        if (++digits > 38) return false;
        m = m * 10 + (s[i] - u'0');
    }
    if (i < s.size())
    {
        const int first = s[i + 1] - u'0';
        bool rest = false;
        for (size_t k = i + 2; k < s.size(); ++k)
            rest = rest || s[k] != u'0';
        // Rounds the magnitude; the sign is applied afterwards. 2.5 stays 2 because m is even, 3.5
        // becomes 4, 2.51 becomes 3 because rest is set, and -2.5 gives -2.
        if (first > 5 || (first == 5 && (rest || (m & 1) != 0))) ++m;
    }
    out = negative ? -m : m;
    return true;
}

// Maps failures of the decimal routines to variant errors. Whether the result fits the target is
// not checked here; ToIntegral does that.
i128 BcdToIntegral(const TBcd& b, TVarType target)
{
    i128 r;
    bool ok;
    try
    {
        ok = BcdToInt128(b, r);
    }
    catch (const EBcdException&)
    {
        VarCastError(varFMTBcd, target);
    }
    if (!ok) VarOverflowError(varFMTBcd, target);
    return r;
}

// NaN and the infinities are reported as overflow, not as a failed cast. In the default rounding
// mode ties go to even: 2.5 gives 2 and 3.5 gives 4.
i128 RoundDouble(double d, TVarType from, TVarType target)
{
    // Beyond 2^65 no integer target can hold the value; keeps the cast below defined.
    if (!std::isfinite(d) || std::fabs(d) >= 36893488147419103232.0) VarOverflowError(from, target);
    return i128(std::nearbyint(d));
}

// Tries the plain integer first, then a decimal. The decimal step covers fractions ("2.5" gives 2)
// and whole numbers past Int64 without a detour through a double.
i128 TextToIntegral(const Variant& v, TVarType target)
{
    std::u16string scratch;
    std::u16string_view text = TextOf(v, scratch);
    int64_t i;
    if (TryStrToInt64(text, i)) return i;
    TBcd b;
    if (TryStrToBcd(text, b, DefaultFormatSettings()))
    {
        i128 r;
        if (!BcdToInt128(b, r)) VarOverflowError(v.VarType(), target);
        return r;
    }
    // The value of this last parse is not used. It only decides the error: a text that is a number
    // overflows, while one that is not cannot be converted.
    double d;
    if (TryStrToFloat(text, d))
        VarOverflowError(v.VarType(), target); // infinities, NaN, magnitudes past 64 digits
    VarCastError(v.VarType(), target);
}

// Common path of the integer As… methods. The source is first brought to a 128-bit integer, then
// checked once against the target's inclusive bounds lo and hi, so the callers' narrowing casts
// lose nothing.
i128 ToIntegral(const Variant& v, TVarType target, i128 lo, i128 hi)
{
    i128 r = 0;
    switch (v.VarType())
    {
    case varEmpty:
        break;
    // Needs no break, because VarCastError throws. The same holds for the other cases that end in
    // an error call.
    case varNull:
        VarCastError(varNull, target);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
    case varBoolean:
        r = IntValue(v);
        break;
    case varSingle:
        r = RoundDouble(v.VSingle(), varSingle, target);
        break;
    case varDouble:
        r = RoundDouble(v.VDouble(), varDouble, target);
        break;
    case varDate:
        r = RoundDouble(v.VDate(), varDate, target);
        break;
    case varCurrency:
        r = CurrencyRound(v.VCurrency());
        break;
    case varOleStr:
    case varString:
        r = TextToIntegral(v, target);
        break;
    case varFMTBcd:
        r = BcdToIntegral(v.VBcd(), target);
        break;
    default:
        VarCastError(v.VarType(), target);
    }
    // Catches both directions: 300 read as a Byte is above hi, and -1 read as a UInt64 is below
    // lo.
    if (r < lo || r > hi) VarOverflowError(v.VarType(), target);
    return r;
}

// Translates decimal exceptions for the caller: overflow stays an overflow, and other decimal or
// conversion errors become a failed cast to target.
double BcdToDoubleChecked(const TBcd& b, TVarType target)
{
    try
    {
        return BcdRoutineTable().ToDouble(b);
    }
    catch (const EBcdOverflowException&)
    {
        VarOverflowError(varFMTBcd, target);
    }
    catch (const EBcdException&)
    {
        VarCastError(varFMTBcd, target);
    }
    catch (const EConvertError&)
    {
        VarCastError(varFMTBcd, target);
    }
}

// target is used just for the error message; the value is not narrowed to it, so AsSingle makes
// its own range check. Empty reads as 0, Null raises.
double ToDouble(const Variant& v, TVarType target)
{
    switch (v.VarType())
    {
    case varEmpty:
        return 0;
    case varNull:
        VarCastError(varNull, target);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean:
        // These kinds all fit Int64, so the narrowing from 128 bits is exact. The step to double
        // can round once the magnitude passes 2^53.
        return double(int64_t(IntValue(v)));
    // Kept apart from the signed kinds, because a value above the Int64 maximum would turn
    // negative in the cast above.
    case varUInt64:
        return double(v.VUInt64());
    case varSingle:
        return v.VSingle();
    case varDouble:
        return v.VDouble();
    case varDate:
        return v.VDate();
    case varCurrency:
        return CurrencyToDouble(v.VCurrency());
    case varOleStr:
    case varString:
    {
        auto parse = [](std::u16string_view s, double& d) { return TryStrToFloat(s, d); };
        return ParseText<double>(v, target, parse);
    }
    case varFMTBcd:
        return BcdToDoubleChecked(v.VBcd(), target);
    default:
        VarCastError(v.VarType(), target);
    }
}

// Empty becomes the empty text and Null raises; VarToStr is the variant of this that accepts Null.
// target appears in error messages alone.
std::u16string ToText(const Variant& v, TVarType target)
{
    switch (v.VarType())
    {
    case varEmpty:
        return {};
    case varNull:
        VarCastError(varNull, target);
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
        return IntToStr(int64_t(IntValue(v)));
    case varUInt64:
        return UIntToStr(v.VUInt64());
    case varSingle:
        return FloatToStr(v.VSingle());
    case varDouble:
        return FloatToStr(v.VDouble());
    case varCurrency:
        return CurrToStr(v.VCurrency());
    case varDate:
        return DateTimeToStr(v.VDate());
    case varBoolean:
        // Boolean has its own case ahead of the integer reading, which would print -1.
        return v.VBoolean() ? u"True" : u"False";
    case varOleStr:
        return v.VOleStr();
    case varString:
        return AnsiToUnicode(v.VString(), CP_ACP);
    case varFMTBcd:
        try
        {
            return BcdToStr(v.VBcd());
        }
        catch (const EBcdException&)
        {
            VarCastError(varFMTBcd, target);
        }
    default:
        VarCastError(v.VarType(), target);
    }
}

// The double nearest a currency amount: one correctly rounded division while the scaled amount is exact
// in a double.
double CurrencyAsDouble(int64_t aScaled)
{
    // 2790.9 is held as 27909000. Below 2^53 both operands are exact doubles, so the quotient is
    // rounded once and equals the double nearest 2790.9.
    if (aScaled > -(int64_t(1) << 53) && aScaled < (int64_t(1) << 53)) return double(aScaled) / 10000.0;
    // Larger amounts are divided in long double, and the quotient is then rounded to double.
    return double((long double)aScaled / 10000.0L);
}

// Gives NaN a fixed place: equal to another NaN and greater than anything else, infinity included.
// Plain comparison operators would call it unordered and break sorting.
int CompareLD(long double a, long double b)
{
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : na ? 1 : -1;
    return a < b ? -1 : a > b ? 1 : 0;
}

// A date-time number in the order of the moments it stands for: below zero the fraction is the time
// of day counted forward from the day, so -1.25 (06:00) comes before -1.5 (12:00).
long double DateOrder(double v)
{
    // Written as a negated test so that NaN is also returned unchanged.
    if (!(v < 0)) return v;
    const double day = std::trunc(v);
    // -1.25 maps to -1 + 0.25 = -0.75 and -1.5 to -1 + 0.5 = -0.5, so the first sorts earlier.
    // -0.25 and 0.25 both map to 0.25 and compare equal.
    return (long double)day + std::fabs(v - day);
}

int Compare128(i128 a, i128 b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// Classes that CompareValues tells apart. Dates count as Float, while Null and variant arrays fall
// into Other, which it refuses.
enum class Cls
{
    Empty,
    Int,
    Bool,
    Float,
    Currency,
    Bcd,
    Text,
    Bytes,
    Other
};

Cls ClassOf(TVarType t)
{
    switch (t)
    {
    case varEmpty:
        return Cls::Empty;
    case varBoolean:
        return Cls::Bool;
    case varSingle:
    case varDouble:
    case varDate:
        return Cls::Float;
    case varCurrency:
        return Cls::Currency;
    case varFMTBcd:
        return Cls::Bcd;
    case varOleStr:
    case varString:
        return Cls::Text;
    case varByteArray:
        return Cls::Bytes;
    default:
        return IsIntType(t) ? Cls::Int : Cls::Other;
    }
}

// Meant for the Float, Currency, Int and Bool classes. Text and decimals would reach the default
// branch and read as 0, so CompareValues settles those before it gets here.
long double FloatOf(const Variant& v)
{
    switch (v.VarType())
    {
    case varSingle:
        return v.VSingle();
    case varDouble:
        return v.VDouble();
    case varDate:
        return v.VDate();
    case varCurrency:
        return (long double)v.VCurrency() / 10000.0L;
    default:
        // Where long double has a 64-bit mantissa, Int64 and UInt64 values stay exact, so 2^53 + 1
        // is still distinguished from the double 2^53.
        return (long double)IntValue(v);
    }
}

// Answers -1, 0 or 1. The special classes come first and may call back in with a replaced operand;
// the later branches rely on them being gone. lcid and flags matter only when two texts meet.
// Unreadable text and incomparable kinds raise, so a comparison can throw.
int CompareValues(const Variant& a, const Variant& b, uint32_t lcid, uint32_t flags)
{
    const Cls ca = ClassOf(a.VarType()), cb = ClassOf(b.VarType());
    if (ca == Cls::Empty || cb == Cls::Empty)
    {
        if (ca == cb) return 0;
        // Empty stands for the empty text against text, for 0 against anything else.
        const Cls other = ca == Cls::Empty ? cb : ca;
        // Checked before the recursion; Null also ends here if a caller lets it through.
        if (other == Cls::Bytes || other == Cls::Other) VarInvalidOp();
        const Variant zero = other == Cls::Text ? Variant(std::u16string()) : Variant(0);
        return ca == Cls::Empty ? CompareValues(zero, b, lcid, flags) : CompareValues(a, zero, lcid, flags);
    }
    if (ca == Cls::Bytes || cb == Cls::Bytes || ca == Cls::Other || cb == Cls::Other)
    {
        if (ca == Cls::Bytes && cb == Cls::Bytes)
        {
            const auto& x = a.VBytes();
            const auto& y = b.VBytes();
            const size_t n = std::min(x.size(), y.size());
            // Skipped for zero length, because data() of an empty vector may be null and memcmp
            // requires valid pointers.
            const int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
            // With equal common bytes the shorter array sorts first: {1, 2} comes before {1, 2,
            // 0}. Bytes compare as unsigned.
            if (c == 0) return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
            return c < 0 ? -1 : 1;
        }
        VarInvalidOp();
    }
    if (ca == Cls::Text && cb == Cls::Text)
    {
        std::u16string sa, sb;
        return CompareText(lcid, flags, TextOf(a, sa), TextOf(b, sb));
    }
    if (ca == Cls::Text || cb == Cls::Text)
    {
        // The text is read as a value of the other side's kind.
        const bool textFirst = ca == Cls::Text;
        const Variant& text = textFirst ? a : b;
        const Variant& other = textFirst ? b : a;
        Variant converted;
        switch (textFirst ? cb : ca)
        {
        // A text that cannot be read as the other side's kind raises a cast error; it does not
        // simply compare as unequal.
        case Cls::Bool:
            converted = Variant(text.AsBoolean());
            break;
        case Cls::Bcd:
            converted = Variant(text.AsBcd());
            break;
        default:
            if (other.VarType() == varDate)
                converted = Variant::FromDate(text.AsDate());
            else
            {
                std::u16string scratch;
                int64_t i;
                // Whole numbers stay integers so that large ones compare exactly. "1.5" against an
                // integer, or a number beyond Int64, goes through a double.
                if (ClassOf(other.VarType()) == Cls::Int && TryStrToInt64(TextOf(text, scratch), i))
                    converted = Variant(i);
                else
                    converted = Variant(ToDouble(text, varDouble));
            }
            break;
        }
        // The converted value is no longer text, so the inner call cannot return to this branch.
        // The operands keep their order, and with it the sign.
        return textFirst ? CompareValues(converted, other, lcid, flags)
                         : CompareValues(other, converted, lcid, flags);
    }
    // Between two Booleans False is the smaller. Against an integer, True is read as -1 by the
    // code below and is therefore smaller than 0.
    if (ca == Cls::Bool && cb == Cls::Bool)
        return a.VBoolean() == b.VBoolean() ? 0 : a.VBoolean() ? 1 : -1; // False before True
    if (ca == Cls::Bcd || cb == Cls::Bcd)
    {
        // NaN and the infinities lie beyond every decimal.
        const Variant& other = ca == Cls::Bcd ? b : a;
        // Non-finite floats are settled here so that they never reach AsBcd in the comparison
        // below.
        if (ClassOf(other.VarType()) == Cls::Float)
        {
            const long double f = FloatOf(other);
            if (!std::isfinite(f))
            {
                // NaN goes above the decimal, as CompareLD also places it; only negative infinity
                // goes below.
                const int sideOfOther = std::isnan(f) || f > 0 ? 1 : -1;
                return ca == Cls::Bcd ? -sideOfOther : sideOfOther;
            }
        }
        return BcdRoutineTable().Compare(a.AsBcd(), b.AsBcd());
    }
    const bool ia = ca == Cls::Int || ca == Cls::Bool, ib = cb == Cls::Int || cb == Cls::Bool;
    // In 128 bits, -1 and the largest UInt64 compare correctly; in 64 bits one of them would wrap.
    if (ia && ib) return Compare128(IntValue(a), IntValue(b));
    if (ca == Cls::Currency && cb == Cls::Currency) return Compare128(a.VCurrency(), b.VCurrency());
    // The integer is scaled up, not the amount down, so nothing is rounded: 2.5 against 3 compares
    // 25000 with 30000. Even the largest UInt64 times 10000 fits in 128 bits.
    if (ca == Cls::Currency && ib) return Compare128(a.VCurrency(), IntValue(b) * 10000);
    if (ia && cb == Cls::Currency) return Compare128(IntValue(a) * 10000, b.VCurrency());
    // Moment order applies between two dates only. A date against a plain number is compared by
    // its numeric value further down.
    if (a.VarType() == varDate && b.VarType() == varDate)
        return CompareLD(DateOrder(a.VDate()), DateOrder(b.VDate()));
    // A currency amount meets a float as the nearest double: 2790.9 stored as a currency must equal the
    // double 2790.9, which its exact quotient in long double does not.
    if ((ca == Cls::Currency) != (cb == Cls::Currency))
    {
        const Variant& other = ca == Cls::Currency ? b : a;
        // A date is left out on purpose of this test; against a currency it takes the long double
        // comparison at the end.
        if (other.VarType() == varSingle || other.VarType() == varDouble)
        {
            const int64_t scaled = ca == Cls::Currency ? a.VCurrency() : b.VCurrency();
            const double amount = CurrencyAsDouble(scaled);
            const long double f = FloatOf(other);
            return ca == Cls::Currency ? CompareLD(amount, f) : CompareLD(f, amount);
        }
    }
    return CompareLD(FloatOf(a), FloatOf(b));
}

// ---- arithmetic ----

enum class Op
{
    Add,
    Sub,
    Mul,
    Div,
    IntDiv,
    Mod,
    And,
    Or,
    Xor
};

// Integer result width: operands of 32 bits or less, Int64/LongWord, UInt64.
enum class IntCat
{
    // The order matters: Join takes the larger enumerator as the wider category.
    Small,
    Wide,
    Unsigned
};

// LongWord counts as Wide because its upper half does not fit a signed 32-bit result. Boolean and
// Empty are Small.
IntCat CatOf(TVarType t)
{
    switch (t)
    {
    case varLongWord:
    case varInt64:
        return IntCat::Wide;
    case varUInt64:
        return IntCat::Unsigned;
    default:
        return IntCat::Small;
    }
}

IntCat Join(IntCat a, IntCat b)
{
    return std::max(a, b);
}

// Chooses the result kind from the operands' category and the value. Small gives Integer and grows
// to Int64 when needed: 2147483647 + 1 becomes the Int64 2147483648, while Byte 200 + Byte 100 is
// the Integer 300. Wide stays Int64 even for small results.
Variant MakeInt(i128 r, IntCat cat)
{
    switch (cat)
    {
    case IntCat::Unsigned:
        if (r >= 0 && r <= kUInt64Max) return Variant((unsigned long long)r);
        // An unsigned result that left its range may still be a valid Int64: UInt64 3 minus 5
        // gives the Int64 -2. Values above the UInt64 maximum fail the next check.
        [[fallthrough]];
    case IntCat::Wide:
        if (r < kInt64Min || r > kInt64Max) ArithmeticOverflow();
        return Variant((long long)r);
    default:
        if (r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max())
            return Variant(int(r));
        if (r < kInt64Min || r > kInt64Max) ArithmeticOverflow();
        return Variant((long long)r);
    }
}

// Raises only when the operation itself produced the special value. Infinity + 1 passes because an
// operand was infinite already, 1e308 * 10 raises EOverflow, and infinity - infinity raises
// EInvalidOp.
double CheckFloat(double r, double a, double b)
{
    if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) throw EOverflow(u"Floating point overflow");
    if (std::isnan(r) && !std::isnan(a) && !std::isnan(b))
        throw EInvalidOp(u"Invalid floating point operation");
    return r;
}

// An arithmetic operand after strings, Empty and Booleans have been turned into numbers.
struct Num
{
    // Selects the field that holds the value: i with cat for Int, d for Single, Double and Date, c
    // for Currency, bcd for Bcd. The defaults make a fresh Num the Small integer 0.
    enum Kind
    {
        Int,
        Single,
        Double,
        Currency,
        Date,
        Bcd
    } kind = Int;
    IntCat cat = IntCat::Small;
    i128 i = 0;
    double d = 0;
    int64_t c = 0;
    // Borrowed from the operand, so a Num must not outlive the Variant it was made from.
    const Variant* bcd = nullptr;
    TVarType source = varEmpty;
};

Num ToNum(const Variant& v)
{
    Num n;
    n.source = v.VarType();
    switch (v.VarType())
    {
    // Nothing to fill in: Empty calculates as the integer 0.
    case varEmpty:
        break;
    case varSingle:
        n.kind = Num::Single;
        n.d = v.VSingle();
        break;
    case varDouble:
        n.kind = Num::Double;
        n.d = v.VDouble();
        break;
    case varDate:
        n.kind = Num::Date;
        n.d = v.VDate();
        break;
    case varCurrency:
        n.kind = Num::Currency;
        n.c = v.VCurrency();
        break;
    case varOleStr:
    case varString:
        n.kind = Num::Double;
        // Text calculates as a double, so "1" * 2 is the Double 2. When the other operand is a
        // decimal, BinaryOp reads the text again as a decimal and ignores this value.
        n.d = ToDouble(v, varDouble);
        break;
    case varFMTBcd:
        n.kind = Num::Bcd;
        n.bcd = &v;
        break;
    default:
        // Has to come before IntValue, which would silently turn an unsupported kind into 0.
        if (!IsIntType(v.VarType()) && v.VarType() != varBoolean) VarInvalidOp();
        n.i = IntValue(v);
        n.cat = CatOf(v.VarType());
        break;
    }
    return n;
}

double AsFloat(const Num& n)
{
    switch (n.kind)
    {
    case Num::Int:
        // i holds the true value, but the cast depends on the category: a UInt64 of 2^63 or more
        // would become negative through int64_t.
        return n.cat == IntCat::Unsigned ? double(uint64_t(n.i)) : double(int64_t(n.i));
    case Num::Currency:
        return CurrencyToDouble(n.c);
    case Num::Bcd:
        return BcdToDoubleChecked(n.bcd->VBcd(), varDouble);
    default:
        return n.d;
    }
}

// Integer operand of div, mod and the bitwise operators.
i128 IntOperand(const Variant& v, IntCat& cat)
{
    // Integer kinds keep the width of their type. Other kinds are rounded to Int64 first, so 7.5
    // takes part as 8, and raise if they do not fit.
    if (IsIntType(v.VarType()) || v.VarType() == varBoolean || v.VarType() == varEmpty)
    {
        cat = CatOf(v.VarType());
        return IntValue(v);
    }
    const i128 r = ToIntegral(v, varInt64, kInt64Min, kInt64Max);
    // A converted operand has no integer type of its own, so its value decides: "7" is Small and
    // leads to an Integer, the Double 3e9 is Wide.
    cat = r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max() ? IntCat::Small
                                                                                               : IntCat::Wide;
    return r;
}

Variant Concat(const Variant& a, const Variant& b)
{
    const bool ansiA = a.VarType() == varString || a.IsEmpty(),
               ansiB = b.VarType() == varString || b.IsEmpty();
    // Empty sides with either text kind, so Empty plus an ANSI text stays ANSI. The result becomes
    // varOleStr as soon as one side is wide.
    if (ansiA && ansiB)
        return Variant((a.IsEmpty() ? std::string() : a.VString()) +
                       (b.IsEmpty() ? std::string() : b.VString()));
    return Variant(ToText(a, varOleStr) + ToText(b, varOleStr));
}

Variant Logical(const Variant& a, const Variant& b, Op op)
{
    // Instantiated for bool and for uint64_t, so the logical and the bitwise forms share one
    // definition.
    auto apply = [op](auto x, auto y) { return op == Op::And ? (x & y) : op == Op::Or ? (x | y) : (x ^ y); };
    const TVarType ta = a.VarType(), tb = b.VarType();
    // Boolean logic needs one Boolean operand, and the other must be Boolean, Empty or text. True
    // and the Integer 6 fails this test and is computed bitwise: -1 & 6 = 6.
    const bool boolish = (ta == varBoolean || tb == varBoolean) &&
                         (ta == varBoolean || ta == varEmpty || IsTextType(ta)) &&
                         (tb == varBoolean || tb == varEmpty || IsTextType(tb));
    if (boolish) return Variant(bool(apply(a.AsBoolean(), b.AsBoolean())));
    // Two texts are taken as numbers if both are whole numbers, so "6" and "3" gives 2; otherwise
    // both must read as Booleans. The parsed integers are discarded and read again below.
    if (IsTextType(ta) && IsTextType(tb))
    {
        std::u16string sa, sb;
        int64_t ia, ib;
        if (!TryStrToInt64(TextOf(a, sa), ia) || !TryStrToInt64(TextOf(b, sb), ib))
            return Variant(bool(apply(a.AsBoolean(), b.AsBoolean())));
    }
    IntCat ca, cb;
    const i128 x = IntOperand(a, ca), y = IntOperand(b, cb);
    // The conversion to uint64_t keeps the two's complement bits, so negative operands take part
    // sign-extended.
    const uint64_t r = apply(uint64_t(x), uint64_t(y));
    switch (Join(ca, cb))
    {
    case IntCat::Unsigned:
        return Variant((unsigned long long)r);
    case IntCat::Wide:
        return Variant((long long)int64_t(r));
    default:
        // Small operands fit in 32 signed bits, so the upper half of r merely repeats the sign and
        // can be dropped.
        return Variant(int(int32_t(uint32_t(r))));
    }
}

// The order of the tests sets the result kind: Null, then text joining, bit logic, whole division,
// decimal, real division, date, floating point, currency, integer. Each later step relies on the
// earlier kinds being gone, so moving one changes results.
Variant BinaryOp(const Variant& a, const Variant& b, Op op)
{
    // Comes first, so Null with an array gives Null, not an error.
    if (a.IsNull() || b.IsNull()) return Variant::Null();
    if (a.IsArray() || b.IsArray()) VarInvalidOp();
    const TVarType ta = a.VarType(), tb = b.VarType();
    // Addition joins when both sides are text, or one is text and the other Empty: "1" + "2" is
    // "12". With a number on one side it calculates, so "1" + 2 is the Double 3.
    if (op == Op::Add && (IsTextType(ta) || IsTextType(tb)) && (IsTextType(ta) || ta == varEmpty) &&
        (IsTextType(tb) || tb == varEmpty))
        return Concat(a, b);
    if (op == Op::And || op == Op::Or || op == Op::Xor) return Logical(a, b, op);

    if (op == Op::IntDiv || op == Op::Mod)
    {
        IntCat ca, cb;
        const i128 x = IntOperand(a, ca), y = IntOperand(b, cb);
        // Tests the rounded operand, so 7 div 0.4 raises as well. Integer division by zero would
        // be undefined.
        if (y == 0) throw EDivByZero(u"Division by zero");
        // C++ division truncates toward zero and the remainder takes the dividend's sign: -7 div 2
        // is -3, -7 mod 2 is -1. In 128 bits the Int64 minimum divided by -1 is well defined, and
        // MakeInt then reports the overflow.
        return MakeInt(op == Op::IntDiv ? x / y : x % y, Join(ca, cb));
    }

    const Num x = ToNum(a), y = ToNum(b);
    // Stands ahead of real division so that dividing with a decimal operand stays decimal; the
    // switch's default is that division.
    if (x.kind == Num::Bcd || y.kind == Num::Bcd)
    {
        // Texts are read as decimals directly, so no digit is lost on the way through a double.
        const TBcd p = a.AsBcd(), q = b.AsBcd();
        switch (op)
        {
        case Op::Add:
            return Variant(BcdAdd(p, q));
        case Op::Sub:
            return Variant(BcdSubtract(p, q));
        case Op::Mul:
            return Variant(BcdMultiply(p, q));
        default:
            return Variant(BcdDivide(p, q));
        }
    }
    // Without a decimal operand, division gives a Double whatever the kinds: the integers 6 / 3
    // give 2.0.
    if (op == Op::Div)
    {
        const double p = AsFloat(x), q = AsFloat(y);
        // A NaN dividend is let through and yields NaN. 0 / 0 is an invalid operation; any other
        // dividend over zero, infinity included, is a division by zero.
        if (q == 0 && !std::isnan(p))
        {
            if (p == 0) throw EInvalidOp(u"Invalid floating point operation");
            throw EZeroDivide(u"Floating point division by zero");
        }
        return Variant(CheckFloat(p / q, p, q));
    }
    auto floatOp = [op](double p, double q) { return op == Op::Add ? p + q : op == Op::Sub ? p - q : p * q; };
    if (x.kind == Num::Date || y.kind == Num::Date)
    {
        const double p = AsFloat(x), q = AsFloat(y);
        const double r = CheckFloat(floatOp(p, q), p, q);
        // The difference of two dates is a number of days, and a product is a plain number, so
        // both are Doubles. Date plus or minus a number stays a Date.
        if (op == Op::Mul || (op == Op::Sub && x.kind == Num::Date && y.kind == Num::Date)) return Variant(r);
        return Variant::FromDate(r);
    }
    // Two Singles are calculated in float, so the result is a Single and overflows at the float
    // range. A Single with another kind goes on as Double.
    if (x.kind == Num::Single && y.kind == Num::Single)
    {
        const float p = float(x.d), q = float(y.d);
        const float r = op == Op::Add ? p + q : op == Op::Sub ? p - q : p * q;
        CheckFloat(r, p, q);
        return Variant(r);
    }
    // Also catches currency with a floating point operand, which therefore gives a Double.
    if (x.kind == Num::Single || x.kind == Num::Double || y.kind == Num::Single || y.kind == Num::Double)
    {
        const double p = AsFloat(x), q = AsFloat(y);
        return Variant(CheckFloat(floatOp(p, q), p, q));
    }
    if (x.kind == Num::Currency || y.kind == Num::Currency)
    {
        // The scale of 10000 is in one factor only, so no rescaling is needed: 1.5 * 3 is 15000 *
        // 3 = 45000, which stands for 4.5.
        if (op == Op::Mul && (x.kind == Num::Int || y.kind == Num::Int))
        {
            // Currency times a whole number is exact.
            const i128 whole = x.kind == Num::Int ? x.i : y.i;
            const int64_t c = x.kind == Num::Currency ? x.c : y.c;
            i128 r;
            if (__builtin_mul_overflow(i128(c), whole, &r) || r < kInt64Min || r > kInt64Max)
                throw EOverflow(u"Floating point overflow");
            return Variant::FromCurrency(int64_t(r));
        }
        auto toCurrency = [](const Num& n)
        {
            if (n.kind == Num::Currency) return n.c;
            // The check precedes the scaling. The limit is 922337203685477; one more times 10000
            // would pass the Int64 range.
            if (n.i < kInt64Min / 10000 || n.i > kInt64Max / 10000)
                throw EOverflow(u"Floating point overflow");
            return int64_t(n.i) * 10000;
        };
        const int64_t p = toCurrency(x), q = toCurrency(y);
        switch (op)
        {
        case Op::Add:
            return Variant::FromCurrency(CurrencyAdd(p, q));
        case Op::Sub:
            return Variant::FromCurrency(CurrencySubtract(p, q));
        // Currency times currency; the product with an integer has been answered above.
        default:
            return Variant::FromCurrency(CurrencyMultiply(p, q));
        }
    }
    // Both operands are integers, Booleans or Empty by now.
    i128 r;
    bool overflow;
    switch (op)
    {
    case Op::Add:
        overflow = __builtin_add_overflow(x.i, y.i, &r);
        break;
    case Op::Sub:
        overflow = __builtin_sub_overflow(x.i, y.i, &r);
        break;
    default:
        // Even 128 bits can overflow here: the square of the largest UInt64 is close to 2^128,
        // past the signed limit of 2^127 - 1.
        overflow = __builtin_mul_overflow(x.i, y.i, &r);
        break;
    }
    if (overflow) ArithmeticOverflow();
    return MakeInt(r, Join(x.cat, y.cat));
}

std::u16string TypeName(TVarType t)
{
    // Indexed by the type code from 0 on, so the order is fixed. Code 15 has no name and holds its
    // own hexadecimal form as a filler.
    static const char16_t* const names[] = {
        u"Empty",    u"Null",     u"Smallint", u"Integer",  u"Single",  u"Double",  u"Currency", u"Date",
        u"OleStr",   u"Dispatch", u"Error",    u"Boolean",  u"Variant", u"Unknown", u"Decimal",  u"$000F",
        u"ShortInt", u"Byte",     u"Word",     u"LongWord", u"Int64",   u"UInt64",
    };
    // Drops the array and by-reference flags, which VarTypeAsText puts in front as words.
    const TVarType base = t & varTypeMask;
    if (base < sizeof names / sizeof names[0]) return names[base];
    if (base == varString) return u"String";
    if (base == varFMTBcd) return u"FMTBcd";
    std::u16string hex(1, u'$');
    hex += IntToHex(base, 4);
    return hex;
}

} // namespace

// ---- life cycle ----

void Variant::DropPayload() noexcept
{
    // The holder that brings the count from 1 to 0 deletes the box. Acquire-release ordering makes
    // the other holders' earlier use of it visible before the deletion. fType must still describe
    // the payload at this point; neither it nor the pointer is reset here.
    if (fData.vPayload->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        switch (fType)
        {
        case varOleStr:
            delete static_cast<BoxOf<std::u16string>*>(fData.vPayload);
            break;
        case varString:
            delete static_cast<BoxOf<std::string>*>(fData.vPayload);
            break;
        case varByteArray:
            delete static_cast<BoxOf<std::vector<uint8_t>>*>(fData.vPayload);
            break;
        case varVariantArray:
            // Destroying the vector destroys its elements, which give up their own payloads in
            // turn.
            delete static_cast<BoxOf<std::vector<Variant>>*>(fData.vPayload);
            break;
        default:
            // Covers the packed decimal. A new boxed kind needs its own case, or it would be
            // deleted as the wrong type.
            delete static_cast<BoxOf<TBcd>*>(fData.vPayload);
            break;
        }
    }
}

Variant::Variant(const Variant& other) noexcept : fType(other.fType), fData(other.fData)
{
    // Copying a boxed value shares it, so the cost does not depend on its size. Relaxed order is
    // enough because other already keeps the box alive.
    if (HasPayload()) fData.vPayload->refs.fetch_add(1, std::memory_order_relaxed);
}

Variant& Variant::operator=(const Variant& other) noexcept
{
    if (this != &other)
    {
        // The new reference is taken before the old payload is given up. In v = v.VArray()[0] the
        // source lies inside that old payload and would otherwise be gone before it was read.
        Variant copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void Variant::Clear() noexcept
{
    Release();
}

// For a Variant that has no payload yet: an older pointer would be overwritten without being
// released. The type is set after the allocation, so if new throws, the Variant does not claim a
// box it lacks.
template <class T> void Variant::Box(TVarType type, T value)
{
    fData.vPayload = new BoxOf<T>(std::move(value));
    fType = type;
}

// The cast is unchecked; the caller must have made sure that fType belongs to T.
template <class T> const T& Variant::Boxed() const
{
    return static_cast<const BoxOf<T>*>(fData.vPayload)->value;
}

Variant::Variant(char16_t value) : fType(varEmpty)
{
    Box(varOleStr, std::u16string(1, value));
}

Variant::Variant(const char16_t* value) : fType(varEmpty)
{
    // A null pointer becomes the empty text, not the Null variant.
    Box(varOleStr, std::u16string(value ? value : u""));
}

Variant::Variant(std::u16string_view value) : fType(varEmpty)
{
    Box(varOleStr, std::u16string(value));
}

Variant::Variant(const std::u16string& value) : fType(varEmpty)
{
    Box(varOleStr, value);
}

Variant::Variant(std::u16string&& value) : fType(varEmpty)
{
    // Straight into the box: a column's text is read this way once per row.
    fData.vPayload = new BoxOf<std::u16string>(std::move(value));
    fType = varOleStr;
}

Variant::Variant(std::string value) : fType(varEmpty)
{
    Box(varString, std::move(value));
}

Variant::Variant(std::vector<uint8_t> value) : fType(varEmpty)
{
    Box(varByteArray, std::move(value));
}

Variant::Variant(const TBcd& value) : fType(varEmpty)
{
    Box(varFMTBcd, value);
}

// Null carries no payload; the type code alone marks it, and it differs from the Empty of a
// default-constructed Variant.
Variant Variant::Null() noexcept
{
    Variant v;
    v.fType = varNull;
    return v;
}

// A named factory, because the amount is an ordinary int64_t scaled by 10000: 15000 stands for
// 1.5. Stored and read back through the field Int64 uses.
Variant Variant::FromCurrency(int64_t tenThousandths) noexcept
{
    Variant v;
    v.fType = varCurrency;
    v.fData.vInt64 = tenThousandths;
    return v;
}

// Shares the inline double field with varDouble, so the type code alone makes it a date.
Variant Variant::FromDate(TDateTime value) noexcept
{
    Variant v;
    v.fType = varDate;
    v.fData.vDouble = value;
    return v;
}

Variant Variant::FromArray(std::vector<Variant> items)
{
    Variant v;
    v.Box(varVariantArray, std::move(items));
    return v;
}

// ---- payload access ----

int16_t Variant::VSmallint() const
{
    // The V… accessors do not convert: a different kind raises, even where the value would fit.
    // Integers up to 32 bits are read from the common 64-bit field and narrowed back.
    RequireType(fType, varSmallint);
    return int16_t(fData.vInt64);
}

int32_t Variant::VInteger() const
{
    RequireType(fType, varInteger);
    return int32_t(fData.vInt64);
}

float Variant::VSingle() const
{
    RequireType(fType, varSingle);
    return fData.vSingle;
}

double Variant::VDouble() const
{
    RequireType(fType, varDouble);
    return fData.vDouble;
}

int64_t Variant::VCurrency() const
{
    RequireType(fType, varCurrency);
    // The raw amount in ten-thousandths, not whole units.
    return fData.vInt64;
}

TDateTime Variant::VDate() const
{
    RequireType(fType, varDate);
    return fData.vDouble;
}

bool Variant::VBoolean() const
{
    RequireType(fType, varBoolean);
    return fData.vBoolean;
}

int8_t Variant::VShortInt() const
{
    RequireType(fType, varShortInt);
    return int8_t(fData.vInt64);
}

uint8_t Variant::VByte() const
{
    RequireType(fType, varByte);
    return uint8_t(fData.vInt64);
}

uint16_t Variant::VWord() const
{
    RequireType(fType, varWord);
    return uint16_t(fData.vInt64);
}

uint32_t Variant::VLongWord() const
{
    RequireType(fType, varLongWord);
    return uint32_t(fData.vInt64);
}

int64_t Variant::VInt64() const
{
    RequireType(fType, varInt64);
    return fData.vInt64;
}

uint64_t Variant::VUInt64() const
{
    RequireType(fType, varUInt64);
    return fData.vUInt64;
}

const std::u16string& Variant::VOleStr() const
{
    // The reference points into the box, which other Variants may share. It stays valid while some
    // holder keeps the box, so do not use it after clearing or reassigning the last one.
    RequireType(fType, varOleStr);
    return Boxed<std::u16string>();
}

const std::string& Variant::VString() const
{
    RequireType(fType, varString);
    return Boxed<std::string>();
}

const std::vector<uint8_t>& Variant::VBytes() const
{
    RequireType(fType, varByteArray);
    return Boxed<std::vector<uint8_t>>();
}

const TBcd& Variant::VBcd() const
{
    RequireType(fType, varFMTBcd);
    return Boxed<TBcd>();
}

const std::vector<Variant>& Variant::VArray() const
{
    RequireType(fType, varVariantArray);
    return Boxed<std::vector<Variant>>();
}

// ---- conversions ----

bool Variant::AsBoolean() const
{
    switch (fType)
    {
    case varEmpty:
        return false;
    case varBoolean:
        return fData.vBoolean;
    case varSingle:
        // Anything but zero is True. NaN differs from zero and is therefore True as well.
        return fData.vSingle != 0;
    case varDouble:
    case varDate:
        return fData.vDouble != 0;
    case varCurrency:
        return fData.vInt64 != 0;
    case varOleStr:
    case varString:
        return ParseText<bool>(*this, varBoolean, TryStrToBool);
    case varFMTBcd:
        try
        {
            return BcdRoutineTable().Compare(VBcd(), Int64ToBcd(0)) != 0;
        }
        catch (const EBcdException&)
        {
            VarCastError(fType, varBoolean);
        }
    default:
        // Null and arrays are not integer kinds and end in the cast error.
        if (IsIntType(fType)) return IntValue(*this) != 0;
        VarCastError(fType, varBoolean);
    }
}

int8_t Variant::AsShortInt() const
{
    // The bounds passed here must match the type of the cast, since ToIntegral is what keeps the
    // narrowing lossless. The sibling methods follow the same pattern.
    return int8_t(ToIntegral(*this, varShortInt, INT8_MIN, INT8_MAX));
}

uint8_t Variant::AsByte() const
{
    return uint8_t(ToIntegral(*this, varByte, 0, UINT8_MAX));
}

int16_t Variant::AsSmallint() const
{
    return int16_t(ToIntegral(*this, varSmallint, INT16_MIN, INT16_MAX));
}

uint16_t Variant::AsWord() const
{
    return uint16_t(ToIntegral(*this, varWord, 0, UINT16_MAX));
}

int32_t Variant::AsInteger() const
{
    // Shortcut for the exact kind; the result is the same as through ToIntegral.
    if (fType == varInteger) return int32_t(fData.vInt64);
    return int32_t(ToIntegral(*this, varInteger, INT32_MIN, INT32_MAX));
}

uint32_t Variant::AsLongWord() const
{
    return uint32_t(ToIntegral(*this, varLongWord, 0, UINT32_MAX));
}

int64_t Variant::AsInt64() const
{
    // The two integer kinds most values carry, without the general widening.
    if (fType == varInt64) return fData.vInt64;
    if (fType == varInteger) return int32_t(fData.vInt64);
    return int64_t(ToIntegral(*this, varInt64, kInt64Min, kInt64Max));
}

uint64_t Variant::AsUInt64() const
{
    // Negative sources overflow, and so does True, which is read as -1.
    return uint64_t(ToIntegral(*this, varUInt64, 0, kUInt64Max));
}

float Variant::AsSingle() const
{
    const double d = ToDouble(*this, varSingle);
    // The cast of a finite double outside the float range is undefined, so it is settled here.
    // Values just above FLT_MAX that would round down to it are clamped; NaN and the infinities
    // skip this and pass through the cast.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
    {
        // Halfway past the largest float and beyond rounds to infinity.
        if (std::fabs(d) >= 0x1.ffffffp127) VarOverflowError(fType, varSingle);
        return d < 0 ? -FLT_MAX : FLT_MAX;
    }
    return float(d);
}

double Variant::AsDouble() const
{
    if (fType == varDouble) return fData.vDouble;
    return ToDouble(*this, varDouble);
}

// Answers ten-thousandths, as VCurrency does. Null and unreadable text raise a cast error, amounts
// out of range an overflow.
int64_t Variant::AsCurrency() const
{
    switch (fType)
    {
    case varEmpty:
        return 0;
    case varNull:
        VarCastError(varNull, varCurrency);
    case varCurrency:
        return fData.vInt64;
    case varSingle:
    case varDouble:
    case varDate:
    {
        int64_t c;
        if (!TryCurrencyFromDouble(fType == varSingle ? double(fData.vSingle) : fData.vDouble, c))
            VarOverflowError(fType, varCurrency);
        return c;
    }
    case varOleStr:
    case varString:
    {
        std::u16string scratch;
        std::u16string_view text = TextOf(*this, scratch);
        int64_t c;
        if (TryStrToCurr(text, c)) return c;
        // The double serves just to choose the error: a readable number that is no currency is too
        // large, anything else is not a number.
        double d;
        if (TryStrToFloat(text, d)) VarOverflowError(fType, varCurrency);
        VarCastError(fType, varCurrency);
    }
    case varFMTBcd:
    {
        int64_t c;
        bool ok;
        try
        {
            ok = BcdRoutineTable().ToCurrency(VBcd(), c);
        }
        catch (const EBcdException&)
        {
            VarCastError(fType, varCurrency);
        }
        if (!ok) VarOverflowError(fType, varCurrency);
        return c;
    }
    default:
        if (IsIntType(fType) || fType == varBoolean)
        {
            const i128 v = IntValue(*this);
            // Keeps the scaling inside Int64; whole amounts up to 922337203685477 pass. True
            // becomes -10000, that is -1.
            if (v < kInt64Min / 10000 || v > kInt64Max / 10000) VarOverflowError(fType, varCurrency);
            return int64_t(v) * 10000;
        }
        VarCastError(fType, varCurrency);
    }
}

TDateTime Variant::AsDate() const
{
    switch (fType)
    {
    case varDate:
        return fData.vDouble;
    // Text has to be a date-time. Other kinds are read as a number and taken over as the date
    // value, so the Integer 2 becomes the date 2.0.
    case varOleStr:
    case varString:
    {
        auto parse = [](std::u16string_view s, TDateTime& d) { return TryStrToDateTime(s, d); };
        return ParseText<TDateTime>(*this, varDate, parse);
    }
    default:
        return ToDouble(*this, varDate);
    }
}

std::u16string Variant::AsString() const
{
    // The usual case, a text already, skips the conversion's dispatch.
    if (fType == varOleStr) return Boxed<std::u16string>();
    return ToText(*this, varOleStr);
}

std::string Variant::AsAnsiString() const
{
    // ANSI text is returned as stored; going through UTF-16 and back could alter bytes the code
    // page cannot map.
    if (fType == varString) return VString();
    return UnicodeToAnsi(ToText(*this, varString), CP_ACP);
}

std::vector<uint8_t> Variant::AsBytes() const
{
    // No other kind converts to bytes, not even text; callers have to encode it themselves.
    if (fType != varByteArray) VarCastError(fType, varByteArray);
    return VBytes();
}

// Integers, currency and text are turned into a decimal directly, without a double in between that
// could cost digits.
TBcd Variant::AsBcd() const
{
    switch (fType)
    {
    case varEmpty:
        return Int64ToBcd(0);
    case varNull:
        VarCastError(varNull, varFMTBcd);
    case varFMTBcd:
        return VBcd();
    case varCurrency:
        return CurrToBcd(fData.vInt64);
    case varSingle:
    case varDouble:
    case varDate:
        try
        {
            return BcdRoutineTable().FromDouble(fType == varSingle ? double(fData.vSingle) : fData.vDouble);
        }
        catch (const EBcdOverflowException&)
        {
            VarOverflowError(fType, varFMTBcd);
        }
        catch (const EBcdException&)
        {
            VarCastError(fType, varFMTBcd);
        }
    case varOleStr:
    case varString:
    {
        auto parse = [](std::u16string_view s, TBcd& b) { return BcdRoutineTable().TryFromText(s, b); };
        return ParseText<TBcd>(*this, varFMTBcd, parse);
    }
    default:
        // Taken before the general integer case, whose cast to int64_t would make large values
        // negative.
        if (fType == varUInt64) return UInt64ToBcd(fData.vUInt64);
        if (IsIntType(fType) || fType == varBoolean) return Int64ToBcd(int64_t(IntValue(*this)));
        VarCastError(fType, varFMTBcd);
    }
}

Variant VarAsType(const Variant& value, TVarType type)
{
    // The same kind comes back as a shared copy. This is also the one way a variant array passes,
    // because the switch refuses it as a target.
    if (value.VarType() == type) return value;
    switch (type)
    {
    // Empty and Null as targets discard the value and cannot fail. With the targets below, a Null
    // source raises.
    case varEmpty:
        return Variant();
    case varNull:
        return Variant::Null();
    case varSmallint:
        return Variant(value.AsSmallint());
    case varInteger:
        return Variant(value.AsInteger());
    case varSingle:
        return Variant(value.AsSingle());
    case varDouble:
        return Variant(value.AsDouble());
    case varCurrency:
        return Variant::FromCurrency(value.AsCurrency());
    case varDate:
        return Variant::FromDate(value.AsDate());
    case varOleStr:
        return Variant(value.AsString());
    case varBoolean:
        return Variant(value.AsBoolean());
    case varShortInt:
        return Variant(value.AsShortInt());
    case varByte:
        return Variant(value.AsByte());
    case varWord:
        return Variant(value.AsWord());
    case varLongWord:
        return Variant(value.AsLongWord());
    case varInt64:
        return Variant(value.AsInt64());
    case varUInt64:
        return Variant(value.AsUInt64());
    case varString:
        return Variant(value.AsAnsiString());
    case varFMTBcd:
        return Variant(value.AsBcd());
    case varByteArray:
        return Variant(value.AsBytes());
    case varVariantArray:
        // Arrays are not built from single values. An unknown target type is a different error,
        // raised by the default case.
        VarCastError(value.VarType(), type);
    default:
        BadVarType();
    }
}

std::u16string VarToStr(const Variant& value)
{
    // AsString raises on Null, so Null is answered here as the empty text.
    return value.IsNull() ? std::u16string() : value.AsString();
}

std::u16string VarTypeAsText(TVarType type)
{
    std::u16string name;
    // The flags are tested on the full code, since TypeName masks them off. A Byte with the array
    // flag reads "Array Byte".
    if (type & varByRef) name += u"ByRef ";
    if (type & varArray) name += u"Array ";
    name += TypeName(type);
    return name;
}

void VarCastError()
{
    throw EVariantTypeCastError(u"Invalid variant type conversion");
}

// Always throws. Conversions end their cases with this call and have no value to return after it.
void VarCastError(TVarType from, TVarType to)
{
    throw EVariantTypeCastError(u"Could not convert variant of type (" + VarTypeAsText(from) +
                                u") into type (" + VarTypeAsText(to) + u")");
}

void VarOverflowError(TVarType from, TVarType to)
{
    throw EVariantOverflowError(u"Overflow while converting variant of type (" + VarTypeAsText(from) +
                                u") into type (" + VarTypeAsText(to) + u")");
}

void VarInvalidOp()
{
    throw EVariantInvalidOpError(u"Invalid variant operation");
}

// ---- comparison ----

int VarCmp(const Variant& a, const Variant& b, uint32_t lcid, uint32_t flags)
{
    if (a.IsNull() || b.IsNull()) return VARCMP_NULL;
    // Shifts -1, 0, 1 to 0, 1, 2, the numbering of the platform's comparison results.
    return CompareValues(a, b, lcid, flags) + 1;
}

TVariantRelationship VarCompareValue(const Variant& a, const Variant& b)
{
    // Empty equals nothing but Empty here, while operator== also finds it equal to 0 and to the
    // empty text. Null likewise matches only Null, and no order is reported for either.
    if (a.IsEmpty()) return b.IsEmpty() ? vrEqual : vrNotEqual;
    if (a.IsNull()) return b.IsNull() ? vrEqual : vrNotEqual;
    if (b.IsEmptyOrNull()) return vrNotEqual;
    const int c = CompareValues(a, b, LOCALE_USER_DEFAULT, 0);
    return c == 0 ? vrEqual : c < 0 ? vrLessThan : vrGreaterThan;
}

bool operator==(const Variant& a, const Variant& b)
{
    // Two Nulls are equal, unlike in VarCmp, which answers VARCMP_NULL for them.
    if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
    return CompareValues(a, b, LOCALE_USER_DEFAULT, 0) == 0;
}

bool operator<(const Variant& a, const Variant& b)
{
    // Null sorts before everything else and is not less than another Null.
    if (a.IsNull() || b.IsNull()) return a.IsNull() && !b.IsNull();
    return CompareValues(a, b, LOCALE_USER_DEFAULT, 0) < 0;
}

// ---- operators ----

Variant operator+(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Add);
}

Variant operator-(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Sub);
}

Variant operator*(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Mul);
}

Variant operator/(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Div);
}

Variant operator%(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Mod);
}

Variant VarIntDiv(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::IntDiv);
}

Variant operator&(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::And);
}

Variant operator|(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Or);
}

Variant operator^(const Variant& a, const Variant& b)
{
    return BinaryOp(a, b, Op::Xor);
}

// Keeps the operand's kind where the result fits, and otherwise moves to a wider signed one. Null
// and Empty are returned unchanged.
Variant operator-(const Variant& v)
{
    switch (v.VarType())
    {
    case varEmpty:
    case varNull:
        return v;
    case varShortInt:
        // -128 has no positive counterpart in 8 bits and becomes the Smallint 128. Smallint and
        // Integer widen at their minimum in the same way.
        return v.VShortInt() == INT8_MIN ? Variant(int16_t(128)) : Variant(int8_t(-v.VShortInt()));
    case varSmallint:
        return v.VSmallint() == INT16_MIN ? Variant(32768) : Variant(int16_t(-v.VSmallint()));
    case varInteger:
        return v.VInteger() == INT32_MIN ? Variant(2147483648LL) : Variant(-v.VInteger());
    case varInt64:
        // No wider kind is left, so the minimum overflows.
        if (v.VInt64() == INT64_MIN) ArithmeticOverflow();
        return Variant((long long)-v.VInt64());
    case varByte:
        // Unsigned kinds turn signed: Byte 200 gives the Smallint -200. Zero keeps its kind.
        return v.VByte() == 0 ? v : Variant(int16_t(-int(v.VByte())));
    case varWord:
        return v.VWord() == 0 ? v : Variant(-int(v.VWord()));
    case varLongWord:
        return v.VLongWord() == 0 ? v : Variant(-(long long)v.VLongWord());
    case varUInt64:
        if (v.VUInt64() == 0) return v;
        // 2^63 itself is accepted, since its negative is exactly the Int64 minimum.
        if (v.VUInt64() > uint64_t(INT64_MAX) + 1) ArithmeticOverflow();
        // Subtracts modulo 2^64 and reads the bits as signed, so no signed overflow occurs: for 5
        // the difference is 2^64 - 5, which reads as -5.
        return Variant((long long)(uint64_t(0) - v.VUInt64()));
    case varBoolean:
        // True stands for -1, so its negation is the Integer 1.
        return Variant(v.VBoolean() ? 1 : 0);
    case varSingle:
        return Variant(-v.VSingle());
    case varDouble:
        return Variant(-v.VDouble());
    case varDate:
        return Variant::FromDate(-v.VDate());
    case varCurrency:
        if (v.VCurrency() == INT64_MIN) throw EOverflow(u"Floating point overflow");
        return Variant::FromCurrency(-v.VCurrency());
    case varOleStr:
    case varString:
        // Text is always negated as a Double, even if it holds a whole number.
        return Variant(-v.AsDouble());
    case varFMTBcd:
        return Variant(BcdNegate(v.VBcd()));
    default:
        VarInvalidOp();
    }
}

Variant operator~(const Variant& v)
{
    switch (v.VarType())
    {
    case varNull:
        return v;
    case varEmpty:
        // Empty counts as 0, whose complement is -1.
        return Variant(-1);
    case varBoolean:
        return Variant(!v.VBoolean());
    case varShortInt:
        // The operand is promoted to int before ~, so the cast brings the result back to its own
        // kind: Byte 5 gives the Byte 250.
        return Variant(int8_t(~v.VShortInt()));
    case varByte:
        return Variant(uint8_t(~v.VByte()));
    case varSmallint:
        return Variant(int16_t(~v.VSmallint()));
    case varWord:
        return Variant(uint16_t(~v.VWord()));
    case varInteger:
        return Variant(~v.VInteger());
    case varLongWord:
        return Variant(~v.VLongWord());
    case varInt64:
        return Variant((long long)~v.VInt64());
    case varUInt64:
        return Variant((unsigned long long)~v.VUInt64());
    case varOleStr:
    case varString:
    {
        std::u16string scratch;
        std::u16string_view text = TextOf(v, scratch);
        // The words True and False are negated logically and give a Boolean. Other text is treated
        // as a number below: "5" gives -6.
        if (ascii::SameText(text, u"True") || ascii::SameText(text, u"False"))
            return Variant(!ascii::SameText(text, u"True"));
        break;
    }
    default:
        if (v.IsArray()) VarInvalidOp();
        break;
    }
    IntCat cat;
    // Floats, dates, currency, decimals and numeric text are first rounded to an integer: 2.5
    // becomes 2 and gives -3. The complement of a value has the same width, so the category
    // carries over.
    const i128 r = ~IntOperand(v, cat);
    return MakeInt(r, cat);
}

} // namespace qm
