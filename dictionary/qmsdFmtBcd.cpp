/*
 * Converts packed decimals (TBcd) to and from field precision and scale, Currency, 64-bit
 * integers, doubles, text and variants. BcdToFmtBcd does the rescaling: it moves digits so that
 * the decimal points line up and reports lost digits as flags, which the checked variants turn
 * into overflow exceptions. Doubles travel through text in both directions, using the decimal
 * separator of the default format settings. Currency values are 64-bit counts of ten-thousandths.
 * qmStartFmtBcd puts these conversions into the shared BCD routine table.
 */
#include "dictionary/qmsdFmtBcd.h"

#include "platform/Format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qm
{

namespace
{

using u128 = unsigned __int128;

constexpr int kMaxDigits = MaxFMTBcdFractionSize; // 64
// The low six bits of SignSpecialPlaces hold the number of decimals, so the scale ends at 63
// although 64 digits fit.
constexpr int kMaxPlaces = 0x3F;
// Sign and special flag share a byte with the places: -1.25 has two places and is stored with
// 0x82.
constexpr uint8_t kSignBit = 0x80;
constexpr uint8_t kSpecialBit = 0x40;

// Two digits share a byte, the even position in the high half: digits 1 and 2 at positions 0 and 1
// give 0x12. The other half is preserved. The position is not checked here; callers keep it below
// 64.
void PutDigit(TBcd& aValue, int aPos, int aDigit)
{
    uint8_t& b = aValue.Fraction[aPos >> 1];
    if (aPos & 1)
        b = uint8_t((b & 0xF0) | (aDigit & 0x0F));
    else
        b = uint8_t((b & 0x0F) | ((aDigit & 0x0F) << 4));
}

// A zero with two decimals, so precision 8 reads as 000000.00.
TBcd Zero(uint8_t aPrecision)
{
    TBcd z;
    z.Precision = aPrecision;
    z.SignSpecialPlaces = 2;
    return z;
}

// Entry n is 10 to the power n; 18 is the largest power that fits in a signed 64-bit integer.
const int64_t kPow10[] = {1,
                          10,
                          100,
                          1000,
                          10000,
                          100000,
                          1000000,
                          10000000,
                          100000000,
                          1000000000,
                          10000000000,
                          100000000000,
                          1000000000000,
                          10000000000000,
                          100000000000000,
                          1000000000000000,
                          10000000000000000,
                          100000000000000000,
                          1000000000000000000};

// Rounds a/10000 to the nearest integer, ties to even.
int64_t RoundCurrencyUnits(int64_t aValue)
{
    // The remainder takes the sign of the dividend, hence the two mirrored branches. 25000 (2.5)
    // stays at 2 because 2 is even, 35000 (3.5) goes to 4, and -35000 to -4.
    int64_t q = aValue / 10000, r = aValue % 10000;
    if (r > 5000 || (r == 5000 && (q & 1)))
        ++q;
    else if (r < -5000 || (r == -5000 && (q & 1)))
        --q;
    return q;
}

} // namespace

// Never returns; the callers that use it in a catch block count on that, as they go on to read the
// result of the failed call.
void qmRaiseBcdOverflow()
{
    throw EqmBcdOverflow(qmBcdOverflowErrorCode, u"BCD overflow");
}

char16_t qmProcessDecimalSeparator()
{
    // Fetched on each call, so a changed setting applies from the next conversion on.
    return DefaultFormatSettings().DecimalSeparator;
}

uint32_t BcdToFmtBcd(const TBcd& aSource, TBcd& aTarget, int aPrecision, int aScale)
{
    if (aPrecision < 1 || aPrecision > kMaxDigits || aScale < 0 ||
        aScale > std::min(aPrecision, kMaxPlaces) || aSource.Precision > kMaxDigits)
        qmRaiseBcdOverflow();
    TBcd target;
    target.Precision = uint8_t(aPrecision);
    // Sign and special flag are carried over unchanged, even if all non-zero digits are lost
    // below.
    target.SignSpecialPlaces = uint8_t(aScale | (aSource.SignSpecialPlaces & (kSignBit | kSpecialBit)));
    // Distance between the integer parts of target and source. For 12.345 (precision 5, places 3)
    // into precision 6, scale 2, it is 4 - 2 = 2: digits 1 to 4 land at positions 2 to 5, the 5
    // falls off the end, and the result is 0012.34 with the fraction flag set.
    const int shift = (aPrecision - aScale) - (aSource.Precision - aSource.Places());
    uint32_t flags = 0;
    for (int i = 0; i < aSource.Precision; ++i)
    {
        const int digit = aSource.Digit(i);
        const int f = i + shift;
        if (f < 0)
        {
            // Leading zeros may vanish without a flag; only a non-zero digit changes the value.
            if (digit != 0) flags |= qmBcdIntegerDigitLost;
        }
        else if (f >= aPrecision)
        {
            // Extra decimals are cut off, not rounded.
            if (digit != 0) flags |= qmBcdFractionDigitDropped;
        }
        else
            PutDigit(target, f, digit);
    }
    // Built separately and assigned last, so source and target may be the same object.
    aTarget = target;
    return flags;
}

void BcdToFmtBcdChecked(const TBcd& aSource, int aPrecision, int aScale, TBcd& aTarget,
                        uint32_t aAllowedFlags)
{
    TBcd target;
    // Flags outside the allowed mask raise before aTarget is assigned, so it keeps its old value
    // on failure.
    if (BcdToFmtBcd(aSource, target, aPrecision, aScale) & ~aAllowedFlags) qmRaiseBcdOverflow();
    aTarget = target;
}

uint32_t CurrencyToFmtBcd(int64_t aCurrency, int aPrecision, int aScale, TBcd& aTarget)
{
    TBcd wide;
    try
    {
        // 32 digits with 4 decimals leave 28 integer places, more than a 64-bit Currency can fill,
        // so digits can only be lost in the second step.
        wide = CurrToBcd(aCurrency, 32, 4);
    }
    catch (const EBcdException&)
    {
        qmRaiseBcdOverflow();
    }
    return BcdToFmtBcd(wide, aTarget, aPrecision, aScale);
}

void CurrencyToFmtBcdChecked(int aPrecision, int aScale, uint32_t aAllowedFlags, TBcd& aTarget,
                             int64_t aCurrency)
{
    TBcd target;
    if (CurrencyToFmtBcd(aCurrency, aPrecision, aScale, target) & ~aAllowedFlags) qmRaiseBcdOverflow();
    aTarget = target;
}

int64_t FmtBcdToInt64(const TBcd& aValue, bool aTruncate)
{
    TBcd value = aValue;
    // Rescaling to no decimals at the same precision truncates towards zero: 12.75 becomes 0012.
    // The flags can be ignored, because the shift equals the number of places and is never
    // negative, so no integer digit is lost.
    if (aTruncate && value.Places() > 0) BcdToFmtBcd(aValue, value, std::max<int>(aValue.Precision, 1), 0);
    return StrToInt64(BcdToStr(value, DefaultFormatSettings()));
}

void FloatRecToFmtBcd(const TFloatRec& aRec, TBcd& aTarget)
{
    const int l = int(aRec.Digits.size());
    if (l == 0)
    {
        aTarget = Zero(8);
        return;
    }
    // The digits stand for 0.DIGITS times ten to the exponent. "125" with exponent 1 is 1.25, with
    // exponent -1 it is 0.0125 and with exponent 5 it is 12500.
    const int e = aRec.Exponent;
    TBcd target;
    int pos = 0;
    auto put = [&](int aDigit)
    {
        if (pos >= kMaxDigits) qmRaiseBcdOverflow();
        PutDigit(target, pos++, aDigit);
    };
    // A negative exponent becomes explicit zeros behind the decimal point, and these use up
    // precision too.
    for (int i = 0; i < -e; ++i)
        put(0);
    for (char c : aRec.Digits)
    {
        if (c < '0' || c > '9') qmRaiseBcdOverflow();
        put(c - '0');
    }
    // An exponent beyond the last digit means missing integer zeros.
    for (int i = l; i < e; ++i)
        put(0);
    const int places = e < l ? l - e : 0;
    // Places live in six bits: a value needing more cannot be stored.
    if (places > kMaxPlaces) qmRaiseBcdOverflow();
    target.Precision = uint8_t(pos);
    target.SignSpecialPlaces = uint8_t(places | (aRec.Negative ? kSignBit : 0));
    aTarget = target;
}

void BcdToVariant(const TBcd& aValue, Variant& aVariant)
{
    aVariant = Variant(aValue);
}

void VariantToBcd(const Variant& aVariant, TBcd& aValue)
{
    if (aVariant.VarType() == varFMTBcd)
        aValue = aVariant.VBcd();
    else
        aValue = VarAsType(aVariant, varFMTBcd).VBcd();
}

bool BcdToCurrency(const TBcd& aValue, int64_t& aCurrency)
{
    // A refusal returns false and leaves aCurrency untouched, here and below.
    if (aValue.Precision == 0 || aValue.Precision > kMaxDigits) return false;
    const int precision = aValue.Precision;
    const int places = aValue.Places();
    // Digits kept: all but those beyond four decimals; the first dropped one and any later non-zero
    // one decide the rounding.
    const int keep = places > 4 ? precision - (places - 4) : precision;
    // 128 bits leave room for one multiplication by ten before the limit is tested, so the product
    // cannot wrap around unnoticed.
    u128 m = 0;
    constexpr u128 kLimit = u128(1) << 64;
    for (int i = 0; i < keep; ++i)
    {
        const int d = aValue.Digit(i);
        // Half a byte can hold 10 to 15, which is no decimal digit.
        if (d > 9) return false;
        m = m * 10 + unsigned(d);
        if (m >= kLimit) return false;
    }
    // Brings shorter fractions to four decimals: 1.5 is read as 15 and multiplied three times to
    // 15000.
    for (int i = places; i < 4; ++i)
    {
        m *= 10;
        if (m >= kLimit) return false;
    }
    if (keep < precision)
    {
        // With nothing kept the first dropped digit is an implied leading zero: the value rounds down.
        const int first = keep >= 0 ? aValue.Digit(keep) : 0;
        bool rest = false;
        for (int i = std::max(keep, 0); i < precision; ++i)
        {
            const int d = aValue.Digit(i);
            if (d > 9) return false;
            if (i > keep) rest = rest || d != 0;
        }
        // Ties go to the even neighbour: 1.00005 stays at 10000, while 1.00015 goes from 10001 to
        // 10002.
        if (first > 5 || (first == 5 && (rest || (m & 1)))) ++m;
    }
    const bool negative = aValue.IsNegative() && m != 0;
    // The negative range reaches one further than the positive, so a magnitude of exactly 2 to the
    // 63rd passes only with a minus sign.
    if (negative ? m > u128(1) << 63 : m > u128(INT64_MAX)) return false;
    // Negated as unsigned, because that magnitude has no positive signed counterpart.
    aCurrency = negative ? int64_t(uint64_t(0) - uint64_t(m)) : int64_t(m);
    return true;
}

int64_t VariantToBcdFieldCurrency(const Variant& aValue, int aPrecision, int aScale)
{
    int64_t r;
    try
    {
        r = aValue.AsCurrency();
    }
    catch (const EVariantOverflowError&)
    {
        qmRaiseBcdOverflow();
    }
    catch (const EMathError&)
    {
        qmRaiseBcdOverflow();
    }
    // Decimals the field cannot hold are truncated. With scale 2, 12345 (1.2345) loses its
    // remainder modulo 100 and becomes 12300. A negative scale is treated as 0.
    if (aScale < 4)
    {
        const int cut = 4 - std::max(aScale, 0);
        r = cut > 18 ? 0 : r - r % kPow10[cut];
    }
    const int k = aPrecision - aScale;
    if (k <= 0) qmRaiseBcdOverflow();
    // The whole part of a Currency has at most 15 digits, so with 15 or more integer places the
    // field cannot be too small, and only the Currency range itself is tested.
    if (k < 15)
    {
        const int64_t units = RoundCurrencyUnits(r);
        if ((units < 0 ? -units : units) > kPow10[k]) qmRaiseBcdOverflow();
    }
    else if (std::fabs(aValue.AsDouble()) * 10000.0 > 9223372036854775807.0)
        qmRaiseBcdOverflow();
    return r;
}

void VariantToFmtBcdField(const Variant& aValue, int aPrecision, int aScale, void* aBuffer, int aBufferLength)
{
    // Two header bytes plus one byte per two digits, rounded up: precision 5 needs 5 bytes.
    if (aBufferLength < (aPrecision + 1) / 2 + 2) qmRaiseBcdOverflow();
    TBcd value;
    VariantToBcd(aValue, value);
    TBcd target;
    // Surplus decimals are dropped silently, but a lost integer digit raises.
    BcdToFmtBcdChecked(value, aPrecision, aScale, target, qmBcdFractionDigitDropped);
    const size_t n = std::min<size_t>(size_t(aBufferLength), sizeof(TBcd));
    std::memcpy(aBuffer, &target, n);
    // A longer buffer is cleared behind the value so that no old bytes remain in the record.
    if (size_t(aBufferLength) > n)
        std::memset(static_cast<uint8_t*>(aBuffer) + n, 0, size_t(aBufferLength) - n);
}

std::u16string BcdToText(const TBcd& aValue)
{
    const int n = aValue.Precision;
    if (n == 0 || n > kMaxDigits) throw EBcdOverflowException(u"BCD overflow");
    const int d = aValue.Places();
    const char16_t separator = qmProcessDecimalSeparator();
    // Integer digits; with no places the decimal point is never reached.
    const int intDigits = d == 0 ? n + 1 : n - d;
    std::u16string s;
    if (intDigits < 0)
    {
        // More places than digits: the missing leading decimals are zeros.
        s = u"0";
        s += separator;
        s.append(size_t(-intDigits), u'0');
    }
    for (int i = 0; i < n; ++i)
    {
        if (i == intDigits)
        {
            // A value below 1 gets its leading 0 here. From then on the text is not empty, so the
            // zeros in 0.05 are no longer skipped as leading ones.
            if (s.empty()) s = u"0";
            s += separator;
        }
        const int digit = aValue.Digit(i);
        if (digit > 9) throw EBcdOverflowException(u"BCD overflow");
        if (s.empty() && digit == 0) continue;
        s += char16_t(u'0' + digit);
    }
    // Trims 12.50 to 12.5 and 12.00 to 12. The condition keeps integers out, since the zeros of
    // 100 count; values without integer digits keep their trailing zeros as well.
    if (intDigits >= 1 && intDigits <= n - 1)
    {
        while (s.size() > 1 && s.back() == u'0')
            s.pop_back();
        if (!s.empty() && s.back() == separator) s.pop_back();
    }
    if (s.empty()) s = u"0";
    if (aValue.IsNegative()) s.insert(s.begin(), u'-');
    if (s == u"-0" || s == u"0.0" || s == u"-0.0") s = u"0";
    return s;
}

double BcdToDoubleValue(const TBcd& aValue)
{
    return StrToFloat(BcdToText(aValue), DefaultFormatSettings());
}

bool TryTextToBcd(std::u16string_view aText, TBcd& aValue, char16_t aDecimalSeparator)
{
    // Blanks, a plus sign and exponents are refused outright. Each false return leaves aValue
    // unchanged.
    for (char16_t c : aText)
        if ((c < u'0' || c > u'9') && c != u'-' && c != aDecimalSeparator) return false;
    if (aText.empty() || aText == u"0")
    {
        aValue = Zero(8);
        return true;
    }
    std::u16string_view t = aText;
    while (!t.empty() && t.front() == u'0')
        t.remove_prefix(1);
    bool negative = false;
    if (!t.empty() && t.front() == u'-')
    {
        negative = true;
        t.remove_prefix(1);
        // "-0.5" is reduced to ".5", which gives one digit with one place.
        if (!t.empty() && t.front() == u'0') t.remove_prefix(1);
    }
    // One separator at most, and no sign among the digits: anything else is not a number.
    const size_t sep = t.find(aDecimalSeparator);
    if (t.find(u'-') != std::u16string_view::npos ||
        (sep != std::u16string_view::npos && t.find(aDecimalSeparator, sep + 1) != std::u16string_view::npos))
        return false;
    if (t.size() > size_t(kMaxDigits))
    {
        // A text too long for 64 digits is refused unless only fraction digits are cut off.
        if (sep == std::u16string_view::npos || sep >= size_t(kMaxDigits)) return false;
        // The cut counts the separator as one of the 64 characters, and the decimals behind it are
        // dropped without rounding.
        t = t.substr(0, size_t(kMaxDigits));
    }
    const int n = int(t.size());
    if (n == 0 || (n == 1 && sep != std::u16string_view::npos))
    {
        // Only zeros and a sign (and perhaps the separator) were written.
        aValue = Zero(10);
        return true;
    }
    TBcd value;
    int pos = 0;
    for (char16_t c : t)
        if (c != aDecimalSeparator) PutDigit(value, pos++, c - u'0');
    value.Precision = uint8_t(pos);
    // For "12.50" the length is 5 and the separator is at 2, which leaves 2 places and a precision
    // of 4. With at most 64 characters including the separator, places cannot exceed 63.
    const int places = sep == std::u16string_view::npos ? 0 : n - int(sep + 1);
    value.SignSpecialPlaces = uint8_t(places | (negative ? kSignBit : 0));
    aValue = value;
    return true;
}

void TextToBcd(std::u16string_view aText, char16_t aDecimalSeparator, TBcd& aValue)
{
    if (!TryTextToBcd(aText, aValue, aDecimalSeparator))
        throw EBcdException(Format(u"%s is not a valid BCD value", {aText}));
}

void DoubleToBcdValue(TBcd& aValue, double aDouble)
{
    // Fetched once and used for both writing and parsing, so the two cannot disagree.
    const char16_t separator = qmProcessDecimalSeparator();
    if (!std::isfinite(aDouble))
        throw EBcdException(Format(u"%s is not a valid BCD value", {FloatToStr(aDouble)}));
    // The general format's 15 digits, written without an exponent so that large and tiny values
    // read back as well.
    const TFloatRec rec = FloatToDecimal(aDouble, 15);
    std::u16string text;
    if (!rec.Digits.empty())
    {
        // Same digit and exponent meaning as in FloatRecToFmtBcd: "125" with exponent -2 is
        // written 0.00125.
        const int l = int(rec.Digits.size()), e = rec.Exponent;
        if (rec.Negative) text += u'-';
        if (e <= 0)
        {
            text += u'0';
            text += separator;
            text.append(size_t(-e), u'0');
            for (char c : rec.Digits)
                text += char16_t(c);
        }
        else
        {
            // "12345" with exponent 4 gives 1234.5. If the exponent is at least the digit count,
            // the loop pads with zeros and ends before reaching the separator.
            for (int i = 0; i < std::max(l, e); ++i)
            {
                if (i == e) text += separator;
                text += i < l ? char16_t(rec.Digits[size_t(i)]) : u'0';
            }
        }
    }
    else
        text = u"0";
    // From 10 to the 64th upwards the text has more than 64 integer digits, and TextToBcd raises.
    TextToBcd(text, separator, aValue);
}

namespace
{

// These adapters fit the conversions to the table entries, which return the value instead of
// filling a reference, or supply the default separator.
TBcd RoutineFromText(std::u16string_view aText)
{
    TBcd v;
    TextToBcd(aText, qmProcessDecimalSeparator(), v);
    return v;
}

TBcd RoutineFromTextSep(std::u16string_view aText, char16_t aSeparator)
{
    TBcd v;
    TextToBcd(aText, aSeparator, v);
    return v;
}

TBcd RoutineFromDouble(double aValue)
{
    TBcd v;
    DoubleToBcdValue(v, aValue);
    return v;
}

bool RoutineTryFromText(std::u16string_view aText, TBcd& aValue)
{
    return TryTextToBcd(aText, aValue, qmProcessDecimalSeparator());
}

} // namespace

void qmStartFmtBcd()
{
    // The initializer of a local static runs once, even with several threads calling, so repeated
    // calls do not refill the table.
    static const bool started = []
    {
        BcdRoutines& table = BcdRoutineTable();
        table.Compare = BcdCompare;
        table.ToDouble = BcdToDoubleValue;
        table.FromText = RoutineFromText;
        table.FromTextSep = RoutineFromTextSep;
        table.FromDouble = RoutineFromDouble;
        table.TryFromText = RoutineTryFromText;
        table.TryFromTextSep = TryTextToBcd;
        table.ToCurrency = BcdToCurrency;
        return true;
    }();
    (void)started;
}

} // namespace qm
