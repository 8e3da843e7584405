/*
 * Does decimal arithmetic, comparison and conversion on TBcd values. An operation unpacks its
 * operands into Dec, a loose form with one digit per byte, works on the digit vectors in
 * schoolbook fashion, and hands a decimal result to Pack, which rounds it to 64 digits and 63
 * places or reports overflow. Text and doubles come in through ParseText and go out through Text.
 * CurrToBcd writes its nibbles itself, because it keeps the leading zeros that Pack strips.
 */
#include "platform/Bcd.h"

#include "platform/Convert.h"
#include "platform/DecimalText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qm
{

namespace
{

constexpr int kMaxDigits = MaxFMTBcdFractionSize; // 64
constexpr int kMaxPlaces = 63;                    // six bits
constexpr int64_t kExponentCap = 100000;          // far past any 64-digit value

using Digits = std::vector<uint8_t>; // most significant first

// A decimal number: the digits read as an integer, times 10^-places.
struct Dec
{
    bool negative = false;
    // An empty vector is zero, and its sign means nothing. places may exceed the digit count, {5}
    // with 3 places being 0.005, and may be negative until Pack appends the missing zeros.
    Digits digits;
    int places = 0;
};

[[noreturn]] void Overflow()
{
    throw EBcdOverflowException(u"BCD overflow");
}

void StripLeading(Digits& d)
{
    size_t n = 0;
    while (n < d.size() && d[n] == 0)
        ++n;
    d.erase(d.begin(), d.begin() + ptrdiff_t(n));
}

bool IsZero(const Digits& d)
{
    return std::all_of(d.begin(), d.end(), [](uint8_t x) { return x == 0; });
}

// Leading zeros go but places stay, so 0.05 becomes {5} with 2 places. A zero ends up with no
// digits, which BcdCompare and BcdDivide rely on to recognise it.
Dec Unpack(const TBcd& v)
{
    if (v.Precision > kMaxDigits)
        throw EBcdException(u"Invalid BCD value: precision " + IntToStr(v.Precision));
    Dec d;
    d.negative = v.IsNegative();
    d.places = v.Places();
    d.digits.reserve(v.Precision);
    for (int i = 0; i < v.Precision; ++i)
    {
        int digit = v.Digit(i);
        if (digit > 9) throw EBcdException(u"Invalid BCD value: digit " + IntToStr(digit));
        d.digits.push_back(uint8_t(digit));
    }
    StripLeading(d.digits);
    return d;
}

// Drops the last n digits, rounding half to even; sticky tells that non-zero digits were already
// dropped beyond them.
void RoundOff(Dec& d, int n, bool sticky = false)
{
    if (n <= 0) return;
    if (n > int(d.digits.size()))
    {
        // Every digit is dropped: the first dropped digit is a leading zero, so the result is zero.
        d.digits.clear();
        d.places -= n;
        return;
    }
    const size_t keep = d.digits.size() - size_t(n);
    const int first = d.digits[keep];
    bool rest = sticky;
    for (size_t i = keep + 1; i < d.digits.size() && !rest; ++i)
        rest = d.digits[i] != 0;
    d.digits.resize(keep);
    d.places -= n;
    // With nothing kept, the digit before the cut is an implied 0 and counts as even: 0.5 becomes
    // 0, while 1.5 becomes 2.
    const bool odd = keep > 0 && (d.digits[keep - 1] & 1) != 0;
    if (first > 5 || (first == 5 && (rest || odd)))
    {
        // Carry through trailing nines: 9.96 cut to one place keeps {9,9}, both turn to 0 and a 1
        // goes in front, giving {1,0,0} with 1 place, 10.0.
        size_t i = keep;
        while (i > 0 && d.digits[i - 1] == 9)
            d.digits[--i] = 0;
        if (i == 0)
            d.digits.insert(d.digits.begin(), 1);
        else
            ++d.digits[i - 1];
    }
}

TBcd Pack(Dec d, bool sticky = false)
{
    StripLeading(d.digits);
    // Negative places are a power of ten still to be applied: {5} with -2 places becomes {5,0,0}.
    // A zero gains nothing but zeros here, hence the second strip.
    if (d.places < 0)
    {
        d.digits.insert(d.digits.end(), size_t(-d.places), 0);
        d.places = 0;
        StripLeading(d.digits);
    }
    // Fraction digits give way first: at most 64 digits and 63 places.
    int excess = std::max(int(d.digits.size()) - kMaxDigits, d.places - kMaxPlaces);
    // Capped at places so that integer digits are never rounded away: 66 digits with 1 place lose
    // one digit, and the 65 left end in Overflow.
    if (excess > 0) RoundOff(d, std::min(excess, d.places), sticky);
    StripLeading(d.digits);
    // A carry that adds a digit leaves 1 followed by zeros, so the further RoundOff drops a 0 and
    // does not round twice.
    if (int(d.digits.size()) > kMaxDigits)
    {
        // Rounding up may have added a digit.
        if (d.places > 0) RoundOff(d, 1);
        if (int(d.digits.size()) > kMaxDigits) Overflow();
    }
    // At least one digit, and one for each place, must be stored: {5} with 2 places is written as
    // 05, a plain zero as a single 0.
    const size_t width = std::max<size_t>(size_t(std::max(d.places, 1)), d.digits.size());
    if (d.digits.size() < width) d.digits.insert(d.digits.begin(), width - d.digits.size(), 0);
    TBcd r;
    r.Precision = uint8_t(d.digits.size());
    r.SignSpecialPlaces = uint8_t(d.places);
    if (d.negative && !IsZero(d.digits)) r.SignSpecialPlaces |= 0x80;
    for (size_t i = 0; i < d.digits.size(); ++i)
        r.Fraction[i >> 1] |= (i & 1) ? d.digits[i] : uint8_t(d.digits[i] << 4);
    return r;
}

// Brings both to the same places by appending zeros.
void Align(Dec& a, Dec& b)
{
    if (a.places < b.places)
    {
        a.digits.insert(a.digits.end(), size_t(b.places - a.places), 0);
        a.places = b.places;
    }
    else if (b.places < a.places)
    {
        b.digits.insert(b.digits.end(), size_t(a.places - b.places), 0);
        b.places = a.places;
    }
}

// Compares the digits as integers, so fractions must be aligned first. Works on copies because a
// longer vector is larger only once leading zeros are gone.
int CompareMag(Digits a, Digits b)
{
    StripLeading(a);
    StripLeading(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

Digits AddMag(const Digits& a, const Digits& b)
{
    Digits r(std::max(a.size(), b.size()) + 1, 0);
    int carry = 0;
    for (size_t i = 0; i < r.size(); ++i)
    {
        int s = carry;
        if (i < a.size()) s += a[a.size() - 1 - i];
        if (i < b.size()) s += b[b.size() - 1 - i];
        r[r.size() - 1 - i] = uint8_t(s % 10);
        carry = s / 10;
    }
    StripLeading(r);
    return r;
}

// a - b with |a| >= |b|.
Digits SubMag(const Digits& a, const Digits& b)
{
    Digits r(a.size(), 0);
    int borrow = 0;
    for (size_t i = 0; i < a.size(); ++i)
    {
        // The loop covers a's digits only, so a smaller a would lose the final borrow; AddSigned
        // and BcdDivide compare before calling.
        int s = a[a.size() - 1 - i] - borrow - (i < b.size() ? b[b.size() - 1 - i] : 0);
        borrow = s < 0;
        r[r.size() - 1 - i] = uint8_t(s < 0 ? s + 10 : s);
    }
    StripLeading(r);
    return r;
}

Digits MulMag(const Digits& a, const Digits& b)
{
    // Products are summed by column first and carried afterwards: 12 * 34 gives the columns 0, 3,
    // 10, 8, which the carry turns into 0408. An int has ample room, as 64 digits a side give at
    // most 64 * 81 = 5184 before carries.
    std::vector<int> acc(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j < b.size(); ++j)
            acc[i + j + 1] += a[i] * b[j];
    for (size_t k = acc.size(); k-- > 1;)
    {
        acc[k - 1] += acc[k] / 10;
        acc[k] %= 10;
    }
    Digits r(acc.begin(), acc.end());
    StripLeading(r);
    return r;
}

Dec AddSigned(Dec a, Dec b)
{
    Align(a, b);
    Dec r;
    r.places = a.places;
    // Equal signs add magnitudes; otherwise the smaller is taken from the larger, whose sign wins:
    // 2 + -5 is -(5 - 2). Equal magnitudes give a zero with a's sign, which Pack clears.
    if (a.negative == b.negative)
    {
        r.digits = AddMag(a.digits, b.digits);
        r.negative = a.negative;
    }
    else if (CompareMag(a.digits, b.digits) >= 0)
    {
        r.digits = SubMag(a.digits, b.digits);
        r.negative = a.negative;
    }
    else
    {
        r.digits = SubMag(b.digits, a.digits);
        r.negative = b.negative;
    }
    return r;
}

// Reads the text grammar into a Dec; false for anything else.
bool ParseText(std::u16string_view s, char16_t separator, Dec& out)
{
    decimal::Number n;
    if (!decimal::Scan(s, separator, false, kExponentCap, n)) return false;
    Dec d;
    d.negative = n.negative;
    for (char c : n.digits)
        d.digits.push_back(uint8_t(c - '0'));
    const int64_t places = -n.exponent;
    if (d.digits.empty())
        d.places = int(std::clamp<int64_t>(places, 0, kMaxPlaces));
    else
    {
        // Far beyond 64 integer digits, or a value that rounds to nothing: no digit vector of that size.
        if (int64_t(d.digits.size()) - places > kMaxDigits) return false;
        if (places - int64_t(d.digits.size()) > kMaxPlaces + 1)
        {
            d.digits.clear();
            d.places = kMaxPlaces;
        }
        else
            d.places = int(places);
    }
    out = std::move(d);
    return true;
}

std::u16string Text(const Dec& d, char16_t separator)
{
    const int n = int(d.digits.size());
    std::u16string intPart, frac;
    for (int i = 0; i < n - d.places; ++i)
        if (!intPart.empty() || d.digits[size_t(i)] != 0) intPart += char16_t(u'0' + d.digits[size_t(i)]);
    for (int i = std::max(0, n - d.places); i < n; ++i)
        frac += char16_t(u'0' + d.digits[size_t(i)]);
    // Places that reach past the digits need zeros in front: {5} with 3 places has frac 5, then
    // 005, printed as 0.005.
    if (d.places > n) frac.insert(frac.begin(), size_t(d.places - n), u'0');
    while (!frac.empty() && frac.back() == u'0')
        frac.pop_back();
    std::u16string out = intPart.empty() ? u"0" : intPart;
    if (!frac.empty()) out += separator + frac;
    if (d.negative && !IsZero(d.digits)) out.insert(out.begin(), u'-');
    return out;
}

Dec FromUnsigned(uint64_t m, bool negative)
{
    Dec d;
    d.negative = negative;
    while (m)
    {
        d.digits.insert(d.digits.begin(), uint8_t(m % 10));
        m /= 10;
    }
    return d;
}

// The value's digits with exactly `places` decimals, rounded half to even when places shrink.
Dec Rescale(Dec d, int places)
{
    if (d.places > places) RoundOff(d, d.places - places);
    if (d.places < places)
    {
        d.digits.insert(d.digits.end(), size_t(places - d.places), 0);
        d.places = places;
    }
    StripLeading(d.digits);
    return d;
}

// The digits as an unsigned magnitude; false beyond 64 bits.
bool ToUnsigned(const Digits& digits, uint64_t& m)
{
    unsigned __int128 v = 0;
    for (uint8_t x : digits)
    {
        // v is at most 2^64 - 1 before this step, so the product fits 128 bits and the check after
        // it sees the true value.
        v = v * 10 + x;
        if (v > std::numeric_limits<uint64_t>::max()) return false;
    }
    m = uint64_t(v);
    return true;
}

bool RoutineTryFromText(std::u16string_view text, TBcd& value)
{
    return TryStrToBcd(text, value, DefaultFormatSettings().DecimalSeparator);
}

TBcd RoutineFromTextSep(std::u16string_view text, char16_t separator)
{
    TBcd v;
    if (!TryStrToBcd(text, v, separator))
        throw EBcdException(std::u16string(text) + u" is not a valid BCD value");
    return v;
}

TBcd RoutineFromText(std::u16string_view text)
{
    return RoutineFromTextSep(text, DefaultFormatSettings().DecimalSeparator);
}

bool RoutineTryFromTextSep(std::u16string_view text, TBcd& value, char16_t separator)
{
    return TryStrToBcd(text, value, separator);
}

double RoutineToDouble(const TBcd& value)
{
    return BcdToDouble(value);
}

} // namespace

bool operator==(const TBcd& a, const TBcd& b)
{
    return std::memcmp(&a, &b, sizeof(TBcd)) == 0;
}

int BcdCompare(const TBcd& a, const TBcd& b)
{
    Dec x = Unpack(a), y = Unpack(b);
    // The sign of a zero is ignored. Once differing signs are settled, two negatives reverse the
    // order of magnitudes: -2 against -1 compares as 1 and returns -1.
    const bool xz = x.digits.empty(), yz = y.digits.empty();
    const bool xn = x.negative && !xz, yn = y.negative && !yz;
    if (xn != yn) return xn ? -1 : 1;
    Align(x, y);
    const int c = CompareMag(x.digits, y.digits);
    return xn ? -c : c;
}

bool TryStrToBcd(std::u16string_view text, TBcd& value, char16_t decimalSeparator)
{
    Dec d;
    if (!ParseText(text, decimalSeparator, d)) return false;
    // ParseText passes 64 nines followed by .5, but rounding carries into a 65th integer digit and
    // Pack throws. The text is then refused and value keeps its old content.
    try
    {
        value = Pack(std::move(d));
    }
    catch (const EBcdOverflowException&)
    {
        return false;
    }
    return true;
}

bool TryStrToBcd(std::u16string_view text, TBcd& value, const FormatSettings& settings)
{
    return TryStrToBcd(text, value, settings.DecimalSeparator);
}

TBcd StrToBcd(std::u16string_view text, const FormatSettings& settings)
{
    return RoutineFromTextSep(text, settings.DecimalSeparator);
}

std::u16string BcdToStr(const TBcd& value, char16_t decimalSeparator)
{
    return Text(Unpack(value), decimalSeparator);
}

std::u16string BcdToStr(const TBcd& value, const FormatSettings& settings)
{
    return BcdToStr(value, settings.DecimalSeparator);
}

TBcd Int64ToBcd(int64_t value)
{
    const bool negative = value < 0;
    // Negated as unsigned, so the lowest int64_t gives 2^63 without signed overflow.
    return Pack(FromUnsigned(negative ? uint64_t(0) - uint64_t(value) : uint64_t(value), negative));
}

TBcd UInt64ToBcd(uint64_t value)
{
    return Pack(FromUnsigned(value, false));
}

int64_t BcdToInt64(const TBcd& value, bool truncate)
{
    Dec d = Unpack(value);
    // Cut the fraction before Rescale can round: -2.7 gives -2 here and -3 otherwise. A value
    // below 1 can have more places than digits; nothing is kept then.
    if (truncate)
    {
        if (d.places > 0)
        {
            const size_t keep = d.digits.size() > size_t(d.places) ? d.digits.size() - size_t(d.places) : 0;
            d.digits.resize(keep);
            d.places = 0;
        }
    }
    d = Rescale(std::move(d), 0);
    uint64_t m;
    if (!ToUnsigned(d.digits, m)) Overflow();
    if (d.negative && m != 0)
    {
        if (m > uint64_t(std::numeric_limits<int64_t>::max()) + 1) Overflow();
        return int64_t(uint64_t(0) - m);
    }
    if (m > uint64_t(std::numeric_limits<int64_t>::max())) Overflow();
    return int64_t(m);
}

TBcd CurrToBcd(int64_t currency, int precision, int decimals)
{
    if (precision < 1 || precision > kMaxDigits || decimals < 0 || decimals > std::min(precision, kMaxPlaces))
        Overflow();
    const bool negative = currency < 0;
    Dec d = FromUnsigned(negative ? uint64_t(0) - uint64_t(currency) : uint64_t(currency), negative);
    // A Currency counts ten-thousandths, so 12345 is 1.2345; with precision 5 and 2 decimals it is
    // rounded to {1,2,3}, padded to 00123 and stored with 2 places.
    d.places = 4;
    d = Rescale(std::move(d), decimals);
    if (int(d.digits.size()) > precision) Overflow();
    d.digits.insert(d.digits.begin(), size_t(precision) - d.digits.size(), 0);
    TBcd r;
    r.Precision = uint8_t(precision);
    r.SignSpecialPlaces = uint8_t(decimals | (negative ? 0x80 : 0));
    for (size_t i = 0; i < d.digits.size(); ++i)
        r.Fraction[i >> 1] |= (i & 1) ? d.digits[i] : uint8_t(d.digits[i] << 4);
    return r;
}

bool BcdToCurr(const TBcd& value, int64_t& currency)
{
    // At four places the digits, read as an integer, are the Currency itself: 1.5 becomes 15000.
    // currency is written only on success.
    Dec d = Rescale(Unpack(value), 4);
    uint64_t m;
    if (!ToUnsigned(d.digits, m)) return false;
    if (d.negative && m != 0)
    {
        if (m > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
        currency = int64_t(uint64_t(0) - m);
        return true;
    }
    if (m > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    currency = int64_t(m);
    return true;
}

TBcd DoubleToBcd(double value)
{
    // Going through the short decimal text makes 0.1 the single digit 1 with 1 place instead of
    // its long binary expansion. The text is made before the finite check because the message
    // quotes it.
    const std::u16string text = FloatToStr(value, InvariantFormatSettings());
    if (!std::isfinite(value)) throw EBcdException(text + u" is not a valid BCD value");
    Dec d;
    if (!ParseText(text, u'.', d)) Overflow();
    return Pack(std::move(d));
}

double BcdToDouble(const TBcd& value)
{
    return StrToFloat(BcdToStr(value, u'.'), InvariantFormatSettings());
}

TBcd BcdAdd(const TBcd& a, const TBcd& b)
{
    return Pack(AddSigned(Unpack(a), Unpack(b)));
}

TBcd BcdSubtract(const TBcd& a, const TBcd& b)
{
    Dec y = Unpack(b);
    y.negative = !y.negative;
    return Pack(AddSigned(Unpack(a), std::move(y)));
}

TBcd BcdMultiply(const TBcd& a, const TBcd& b)
{
    Dec x = Unpack(a), y = Unpack(b);
    Dec r;
    r.negative = x.negative != y.negative;
    r.digits = MulMag(x.digits, y.digits);
    r.places = x.places + y.places;
    return Pack(std::move(r));
}

TBcd BcdDivide(const TBcd& a, const TBcd& b)
{
    Dec x = Unpack(a), y = Unpack(b);
    if (y.digits.empty())
    {
        if (x.digits.empty()) throw EInvalidOp(u"Invalid floating point operation");
        throw EZeroDivide(u"Floating point division by zero");
    }
    Dec r;
    r.negative = x.negative != y.negative;
    if (x.digits.empty())
    {
        r.places = 0;
        return Pack(std::move(r));
    }
    // Scale the dividend so that the quotient has 66 digits or more: two beyond the 64 kept.
    const int k = std::max(0, 66 + int(y.digits.size()) - int(x.digits.size()));
    Digits num = x.digits;
    num.insert(num.end(), size_t(k), 0);
    Digits quotient, rest;
    // Long division: bring down a digit, then subtract the divisor as often as it fits. rest is
    // below the divisor beforehand, so q stays at 9 or less.
    for (uint8_t digit : num)
    {
        rest.push_back(digit);
        StripLeading(rest);
        uint8_t q = 0;
        while (CompareMag(rest, y.digits) >= 0)
        {
            rest = SubMag(rest, y.digits);
            ++q;
        }
        quotient.push_back(q);
    }
    r.digits = std::move(quotient);
    // Adding k undoes the scaling: for 1 / 8 it is 66, the quotient is 125 followed by 63 zeros,
    // and 66 places make that 0.125.
    r.places = x.places - y.places + k;
    // A non-zero remainder counts as further digits, so dropped digits of exactly one half are not
    // mistaken for a tie and round up.
    return Pack(std::move(r), !IsZero(rest));
}

TBcd BcdNegate(const TBcd& value)
{
    TBcd r = value;
    r.SignSpecialPlaces ^= 0x80;
    return r;
}

BcdRoutines& BcdRoutineTable()
{
    // Built on the first call; entries match the fields of BcdRoutines by position. The returned
    // reference is writable, so entries can be replaced.
    static BcdRoutines table = {
        BcdCompare,  RoutineToDouble,    RoutineFromText,       RoutineFromTextSep,
        DoubleToBcd, RoutineTryFromText, RoutineTryFromTextSep, BcdToCurr,
    };
    return table;
}

} // namespace qm
