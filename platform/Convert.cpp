/*
 * Turns text into integers, doubles, Booleans and Currency values, and splits floats into decimal
 * digits. Integers have their own parser, while floats and Currency share decimal::Scan, whose
 * digits and power of ten then go to strtod_l or to exact integer arithmetic. The Try functions
 * return false on bad input and leave the output untouched; the throwing forms wrap them. Currency
 * sums, products and quotients are worked out in 128 bits, rounded once and range-checked last, so
 * intermediate results have room.
 */
#include "platform/Convert.h"

#include "platform/AsciiText.h"
#include "platform/DecimalText.h"
#include "platform/Exceptions.h"
#include "platform/InvalidText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace qm
{

namespace
{

using u128 = unsigned __int128;

// The integer grammar; bits is 32 or 64. The result is the value as a signed integer of that width.
bool ParseInteger(std::u16string_view s, int bits, int64_t& value)
{
    size_t i = 0;
    while (i < s.size() && s[i] == u' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    bool hex = false;
    if (i < s.size() && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X'))
    {
        hex = true;
        ++i;
    }
    else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X'))
    {
        hex = true;
        i += 2;
    }
    // Empty or blank text, and a sign or prefix with no digit after it, are refused here.
    if (i >= s.size()) return false;
    const uint64_t widthMask = bits == 64 ? ~uint64_t(0) : 0xFFFFFFFFu;
    uint64_t m = 0;
    if (hex)
    {
        for (; i < s.size(); ++i)
        {
            int d = ascii::HexDigit(s[i]);
            // A set top nibble means that one more digit would shift bits out. Leading zeros are
            // harmless, so "$0FFFFFFFF" still fits 32 bits.
            if (d < 0 || (m >> (bits - 4)) != 0) return false;
            m = (m << 4) | uint64_t(d);
        }
        // A bit pattern of the target's width.
        uint64_t v = negative ? (uint64_t(0) - m) & widthMask : m;
        // The 32-bit pattern passes through int32_t so that its top bit becomes the sign: FFFFFFFF
        // gives -1, not 4294967295.
        value = bits == 64 ? int64_t(v) : int64_t(int32_t(uint32_t(v)));
        return true;
    }
    // The negative side reaches one further, 2147483648 against 2147483647 for 32 bits.
    const uint64_t limit = negative ? (widthMask >> 1) + 1 : widthMask >> 1;
    for (; i < s.size(); ++i)
    {
        if (s[i] < u'0' || s[i] > u'9') return false;
        const uint64_t d = uint64_t(s[i] - u'0');
        // The test m * 10 + d > limit, rearranged so that it cannot overflow. With limit
        // 2147483647 and m 214748364, the digit 7 passes and 8 is refused.
        if (m > (limit - d) / 10) return false;
        m = m * 10 + d;
    }
    // Negating as unsigned keeps the lowest 64-bit value, whose magnitude has no positive int64_t,
    // free of signed overflow.
    value = negative ? int64_t(uint64_t(0) - m) : int64_t(m);
    return true;
}

// Exponents this large over- or underflow a double anyway.
constexpr int64_t kExponentCap = 100000000;

locale_t CLocale()
{
    // Created once and kept for the life of the process, so number parsing does not depend on the
    // locale the process has set.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

bool DecimalToDouble(const decimal::Number& d, double& value)
{
    if (d.nan)
    {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (d.infinity)
    {
        value =
            d.negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (d.digits.empty())
    {
        value = d.negative ? -0.0 : 0.0;
        return true;
    }
    // Magnitude far outside the double range: decide without handing huge exponents to strtod.
    const int64_t magnitude = int64_t(d.digits.size()) + d.exponent;
    // The value is below 10^magnitude and the largest double is about 1.8 × 10^308, so the cut at
    // 400 leaves the borderline cases to strtod_l.
    if (magnitude > 400) return false;
    if (magnitude < -400)
    {
        value = d.negative ? -0.0 : 0.0;
        return true;
    }
    std::string text = d.digits + "e" + std::to_string(d.exponent);
    // strtod_l sets errno only on a range error, so a stale ERANGE has to be cleared first.
    errno = 0;
    double v = strtod_l(text.c_str(), nullptr, CLocale());
    // ERANGE is also reported for results too small for a normal double; those are kept, and only
    // an infinite result is refused.
    if (errno == ERANGE && std::isinf(v)) return false;
    value = d.negative ? -v : v;
    return true;
}

// n / d rounded to the nearest with ties to even; d > 0.
__int128 DivRoundEven(__int128 n, __int128 d)
{
    // Division truncates toward zero, so the correction moves q away from zero. With d = 10000,
    // 25000 leaves a tie on the even 2 and stays, while 35000 goes from 3 to 4.
    __int128 q = n / d, r = n % d;
    if (r < 0) r = -r;
    const __int128 twice = r * 2;
    if (twice > d || (twice == d && (q & 1) != 0)) q += n < 0 ? -1 : 1;
    return q;
}

// Narrows a 128-bit result to Currency. The caller must pass the full result, because the range
// can only be judged before the cast.
int64_t CheckCurrency(__int128 v)
{
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        throw EOverflow(u"Floating point overflow");
    return int64_t(v);
}

} // namespace

bool TryStrToInt(std::u16string_view text, int32_t& value)
{
    int64_t v;
    if (!ParseInteger(text, 32, v)) return false;
    // ParseInteger was given 32 bits, so the cast loses nothing.
    value = int32_t(v);
    return true;
}

bool TryStrToInt64(std::u16string_view text, int64_t& value)
{
    return ParseInteger(text, 64, value);
}

int32_t StrToInt(std::u16string_view text)
{
    int32_t v;
    // v is unset when parsing fails, so InvalidText must not return.
    if (!TryStrToInt(text, v)) convert::InvalidText(u"integer value", text);
    return v;
}

int64_t StrToInt64(std::u16string_view text)
{
    int64_t v;
    if (!TryStrToInt64(text, v)) convert::InvalidText(u"integer value", text);
    return v;
}

bool TryStrToFloat(std::u16string_view text, double& value, const FormatSettings& settings)
{
    decimal::Number d;
    double v;
    if (!decimal::Scan(text, settings.DecimalSeparator, true, kExponentCap, d) || !DecimalToDouble(d, v))
        return false;
    value = v;
    return true;
}

double StrToFloat(std::u16string_view text, const FormatSettings& settings)
{
    double v;
    if (!TryStrToFloat(text, v, settings)) convert::InvalidText(u"floating point value", text);
    return v;
}

bool TryStrToCurr(std::u16string_view text, int64_t& value, const FormatSettings& settings)
{
    decimal::Number d;
    if (!decimal::Scan(text, settings.DecimalSeparator, false, kExponentCap, d)) return false;
    // Digits 123455 with exponent -5 (1.23455) give shift -1: one digit has to be rounded away.
    const int64_t shift = d.exponent + 4; // the value in ten-thousandths is digits × 10^shift
    const u128 limit = u128(std::numeric_limits<int64_t>::max()) + (d.negative ? 1 : 0);
    u128 m = 0;
    if (d.digits.empty())
    {
        value = 0;
        return true;
    }
    if (shift >= 0)
    {
        // Holding the result to 19 digits bounds both loops and keeps m far inside 128 bits; the
        // exact range test comes at the end.
        if (int64_t(d.digits.size()) + shift > 19) return false;
        for (char c : d.digits)
            m = m * 10 + unsigned(c - '0');
        for (int64_t k = 0; k < shift; ++k)
            m *= 10;
    }
    else
    {
        // For 1.23455 keep is 5, so m becomes 12345. The dropped 5 is an exact tie and m is odd,
        // which rounds it up to 12346, that is 1.2346.
        const int64_t keep = int64_t(d.digits.size()) + shift; // digits before the cut
        if (keep > 19) return false;
        for (int64_t k = 0; k < keep; ++k)
            m = m * 10 + unsigned(d.digits[size_t(k)] - '0');
        // Ties to even on the exact decimal digits.
        const int first = keep >= 0 ? d.digits[size_t(keep)] - '0' : 0;
        // A non-zero digit after a dropped 5 puts the value above the tie, so it rounds up even
        // when m is even.
        bool restNonZero = false;
        for (size_t k = size_t(std::max<int64_t>(keep + 1, 0)); k < d.digits.size() && !restNonZero; ++k)
            restNonZero = d.digits[k] != '0';
        // With keep < 0 even the first dropped place is zero: the value rounds to 0.
        if (keep >= 0 && (first > 5 || (first == 5 && (restNonZero || (m & 1) != 0)))) ++m;
    }
    // Tested after rounding, since rounding up may itself step over the limit.
    if (m > limit) return false;
    value = d.negative ? int64_t(uint64_t(0) - uint64_t(m)) : int64_t(m);
    return true;
}

int64_t StrToCurr(std::u16string_view text, const FormatSettings& settings)
{
    int64_t v;
    if (!TryStrToCurr(text, v, settings)) convert::InvalidText(u"floating point value", text);
    return v;
}

bool TryStrToBool(std::u16string_view text, bool& value)
{
    if (ascii::SameText(text, u"True"))
    {
        value = true;
        return true;
    }
    if (ascii::SameText(text, u"False"))
    {
        value = false;
        return true;
    }
    double d;
    // Numbers are read with the default format settings, as the caller has no way to pass others.
    if (!TryStrToFloat(text, d)) return false;
    value = d != 0;
    return true;
}

bool StrToBool(std::u16string_view text)
{
    bool v;
    if (!TryStrToBool(text, v)) convert::InvalidText(u"boolean value", text);
    return v;
}

std::u16string BoolToStr(bool value, bool useBoolStrs)
{
    if (useBoolStrs) return value ? u"True" : u"False";
    return value ? u"-1" : u"0";
}

// Prints the value with 61 significant digits, then cuts and rounds that text by hand. Zero,
// infinities and NaN return early without digits.
TFloatRec FloatToDecimal(long double value, int precision, int decimals)
{
    TFloatRec rec;
    rec.Negative = std::signbit(value);
    if (std::isnan(value))
    {
        rec.Exponent = -32768;
        return rec;
    }
    if (std::isinf(value))
    {
        rec.Exponent = 32767;
        return rec;
    }
    if (value == 0) return rec;
    precision = std::clamp(precision, 1, 20);
    // The exact expansion's leading digits; a long double needs at most a few thousand.
    char buf[128];
    // Only digits are gathered from this text, so the locale's decimal point does not matter.
    std::snprintf(buf, sizeof buf, "%.60Le", std::fabs(value));
    std::string digits;
    const char* e = std::strchr(buf, 'e');
    for (const char* p = buf; p < e; ++p)
        if (*p >= '0' && *p <= '9') digits += *p;
    // printf puts one digit before the point and TFloatRec none, hence the added 1: 1.5 prints as
    // 1.5e+00 and becomes 0.15 × 10^1.
    int exponent = std::atoi(e + 1) + 1;
    // The stricter limit wins: 123.456 with 2 decimals has exponent 3 and keeps 5 digits, giving
    // 123.46. A negative count means that even the first dropped place is zero.
    const long keep = std::min<long>(precision, long(exponent) + std::max(decimals, 0));
    if (keep < 0)
        digits.clear();
    else
    {
        const bool up = size_t(keep) < digits.size() && digits[size_t(keep)] >= '5';
        digits.resize(size_t(keep));
        if (up)
        {
            // The carry runs left through nines. 9.99 to 2 digits becomes "00", gets a leading 1
            // and exponent 2, and ends as 0.1 × 10^2.
            long i = keep - 1;
            while (i >= 0 && digits[size_t(i)] == '9')
                digits[size_t(i--)] = '0';
            if (i >= 0)
                ++digits[size_t(i)];
            else
            {
                digits.insert(digits.begin(), '1');
                ++exponent;
                // With keep 0 the new 1 is the whole result and must stay: 0.006 to 2 decimals
                // becomes 0.01.
                if (long(digits.size()) > keep && keep > 0) digits.pop_back();
            }
        }
    }
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    // Negative stays set here, so -0.25 to 0 decimals returns no digits but a minus sign.
    if (digits.empty()) return rec; // rounded to zero
    rec.Exponent = int16_t(exponent);
    rec.Digits = std::move(digits);
    return rec;
}

bool TryCurrencyFromDouble(double value, int64_t& currency)
{
    // NaN would pass both range comparisons below, as it compares false with everything;
    // infinities are caught by them.
    if (std::isnan(value)) return false;
    const long double y = std::nearbyint((long double)value * 10000.0L);
    if (y >= 9223372036854775808.0L || y < -9223372036854775808.0L) return false;
    currency = int64_t(y);
    return true;
}

int64_t CurrencyFromDouble(double value)
{
    if (std::isnan(value)) throw EInvalidOp(u"Invalid floating point operation");
    int64_t c;
    if (!TryCurrencyFromDouble(value, c)) throw EOverflow(u"Floating point overflow");
    return c;
}

double CurrencyToDouble(int64_t currency)
{
    // Extended quotient stored as double, as the FPU does it.
    return double((long double)currency / 10000.0L);
}

int64_t CurrencyFromInt64(int64_t value)
{
    int64_t c;
    // CurrencyScale multiplies whole units into ten-thousandths: 3 becomes 30000.
    if (__builtin_mul_overflow(value, CurrencyScale, &c)) throw EIntOverflow(u"Integer overflow");
    return c;
}

int64_t CurrencyAdd(int64_t a, int64_t b)
{
    return CheckCurrency(__int128(a) + b);
}

int64_t CurrencySubtract(int64_t a, int64_t b)
{
    return CheckCurrency(__int128(a) - b);
}

int64_t CurrencyMultiply(int64_t a, int64_t b)
{
    // The raw product carries the scale twice, so one factor is divided out: 15000 × 25000 / 10000
    // = 37500, that is 1.5 × 2.5 = 3.75.
    return CheckCurrency(DivRoundEven(__int128(a) * b, CurrencyScale));
}

int64_t CurrencyDivide(int64_t a, int64_t b)
{
    if (b == 0)
    {
        if (a == 0) throw EInvalidOp(u"Invalid floating point operation");
        throw EZeroDivide(u"Floating point division by zero");
    }
    __int128 n = __int128(a) * CurrencyScale, d = b;
    // DivRoundEven needs a positive divisor, so the sign moves to the numerator; in 128 bits this
    // negation cannot overflow.
    if (d < 0)
    {
        n = -n;
        d = -d;
    }
    return CheckCurrency(DivRoundEven(n, d));
}

int64_t CurrencyRound(int64_t currency)
{
    // The result counts whole units, not ten-thousandths: 25000 (2.5) returns 2. Dividing only
    // shrinks the value, so no range check is needed.
    return int64_t(DivRoundEven(currency, CurrencyScale));
}

} // namespace qm
