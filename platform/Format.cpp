/*
 * Turns numbers and argument lists into UTF-16 text under a given set of locale settings. A
 * floating-point value is expanded to decimal digits, rounded on those digits, and only then laid
 * out as general, scientific, fixed, grouped or currency text; integers and ten-thousandths
 * amounts stay in integer arithmetic throughout. The template formatter parses each specifier,
 * checks the argument's kind against it and hands the value to these same converters. The only
 * state kept between calls is two settings objects, each built on first use: a modifiable default
 * taken from the locale and a constant invariant one for output that must not depend on the
 * locale.
 */
#include "platform/Format.h"

#include "platform/AsciiText.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace qm
{

namespace
{

// Names are stored from index 0, with January first for months and Sunday first for days. The
// decimal and thousand separators are not assigned here, so they keep the values FormatSettings
// gives them; changing those defaults changes invariant output too.
FormatSettings MakeInvariantSettings()
{
    FormatSettings s;
    s.CurrencyString = u"\u00A4";
    // These two codes select patterns in ApplyCurrency: 0 puts the symbol directly before a
    // positive amount, and 0 for a negative one encloses symbol and number in parentheses instead
    // of printing a minus.
    s.CurrencyFormat = 0;
    s.NegCurrFormat = 0;
    s.CurrencyDecimals = 2;
    s.ShortDateFormat = u"MM/dd/yyyy";
    s.LongDateFormat = u"dddd, dd MMMMM yyyy HH:mm:ss";
    s.TimeAMString = u"AM";
    s.TimePMString = u"PM";
    s.ShortTimeFormat = u"HH:mm";
    s.LongTimeFormat = u"HH:mm:ss";
    const char16_t* sm[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                              u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
    const char16_t* lm[12] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                              u"July",    u"August",   u"September", u"October", u"November", u"December"};
    const char16_t* sd[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
    const char16_t* ld[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                             u"Thursday", u"Friday", u"Saturday"};
    for (int i = 0; i < 12; ++i)
    {
        s.ShortMonthNames[i] = sm[i];
        s.LongMonthNames[i] = lm[i];
    }
    for (int i = 0; i < 7; ++i)
    {
        s.ShortDayNames[i] = sd[i];
        s.LongDayNames[i] = ld[i];
    }
    return s;
}

// Converts char by char without decoding, so it is right for ASCII only. The callers here pass
// nothing but decimal digits.
std::u16string Widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Decimal digits of |value|: value = 0.d1d2d3... * 10^exponent, trailing zeros removed; no digits for 0.
struct DecimalRec
{
    std::string digits;
    // When positive, the number of digits before the decimal point: 1234.5 is 0.12345 * 10^4, so
    // 4. When zero or negative, its size is the number of zeros between the point and the first
    // digit: 0.05 gives -1.
    int exponent = 0;
};

// Exact leading digits of |value| (glibc prints the binary value's exact expansion), so that
// rounding can be done half away from zero on the decimal digits, as the platform does.
DecimalRec ExactDigits(double magnitude)
{
    DecimalRec rec;
    // Zero has to leave here without digits, because later code recognises zero by the empty
    // string. Printed, it would yield a run of '0' digits and an exponent of 1.
    if (magnitude == 0) return rec;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.60e", magnitude);
    // Copying only the digits drops the radix character, so the result does not depend on whether
    // the C locale prints a point or a comma.
    const char* e = std::strchr(buf, 'e');
    for (const char* p = buf; p < e; ++p)
        if (*p >= '0' && *p <= '9') rec.digits += *p;
    // printf puts one digit before the point while DecimalRec puts none, hence the extra 1: 1234.5
    // prints as 1.2345e+03 and gets exponent 4.
    rec.exponent = std::atoi(e + 1) + 1;
    return rec;
}

// Keeps the first n digits of exact, rounded half up; n may be 0 or negative.
DecimalRec RoundTo(const DecimalRec& exact, int n)
{
    DecimalRec rec;
    // A negative n means the first digit lies more than one place below the last one kept, so the
    // result is zero. For 0.0004 at two decimals, n is -3 + 2 = -1.
    if (exact.digits.empty() || n < 0) return rec;
    rec.exponent = exact.exponent;
    rec.digits = exact.digits.substr(0, size_t(n));
    // Only the first dropped digit decides, which is enough because the digits come from the
    // stored binary value. 0.125 at two decimals becomes 0.13, but 2.675 is stored slightly below
    // that and becomes 2.67. With n = 0 nothing is kept, yet a carry is still possible: 0.006 at
    // two decimals has exponent -2, its 6 rounds up to the digit 1 with exponent -1, and the
    // result is 0.01.
    if (size_t(n) < exact.digits.size() && exact.digits[size_t(n)] >= '5')
    {
        int i = n - 1;
        while (i >= 0 && rec.digits[size_t(i)] == '9')
            rec.digits[size_t(i--)] = '0';
        if (i >= 0)
            ++rec.digits[size_t(i)];
        else
        {
            // Every kept digit was 9: the carry makes the value a power of ten.
            rec.digits.assign(1, '1');
            ++rec.exponent;
        }
    }
    // Trimming restores the no-trailing-zeros rule after a carry: 1996 to three digits becomes
    // "200", then "2" with the exponent still 4. Callers pad again where they need zeros.
    while (!rec.digits.empty() && rec.digits.back() == '0')
        rec.digits.pop_back();
    if (rec.digits.empty()) rec.exponent = 0;
    return rec;
}

DecimalRec ToDecimal(double magnitude, int precision)
{
    return RoundTo(ExactDigits(magnitude), precision);
}

// minDigits is a minimum, so longer exponents are not cut. A negative exponent gets its minus even
// without forceSign, which only adds the plus.
std::u16string ExponentText(int exponent, int minDigits, bool forceSign)
{
    std::u16string out = u"E";
    if (exponent < 0)
        out += u'-';
    else if (forceSign)
        out += u'+';
    std::string n = std::to_string(std::abs(exponent));
    while (int(n.size()) < minDigits)
        n.insert(n.begin(), '0');
    return out + Widen(n);
}

std::u16string ScientificText(const DecimalRec& rec, int padTo, const FormatSettings& fs, int expDigits,
                              bool forceSign)
{
    std::string d = rec.digits.empty() ? "0" : rec.digits;
    while (int(d.size()) < padTo)
        d += '0';
    std::u16string out(1, char16_t(d[0]));
    if (d.size() > 1)
    {
        out += fs.DecimalSeparator;
        out += Widen(d.substr(1));
    }
    return out + ExponentText(rec.digits.empty() ? 0 : rec.exponent - 1, expDigits, forceSign);
}

// Integer part and fraction of |value| with `places` decimals, at most `precision` significant digits.
void FixedParts(double magnitude, int precision, int places, std::string& intPart, std::string& frac)
{
    DecimalRec exact = ExactDigits(magnitude);
    // Wanted digits are those before the point plus the decimals, capped by precision. For
    // 1234.5678 with two places that is 4 + 2 = 6, giving 123457, split below into 1234 and 57.
    DecimalRec rec = RoundTo(exact, std::min(exact.exponent + places, precision));
    std::string d = rec.digits;
    int e = rec.digits.empty() ? 0 : rec.exponent;
    // The value is below 1 after rounding. The test uses the rounded exponent, since a carry can
    // lift 0.999 to 1. The zeros dropped by the exponent come back in front: digit 1 with exponent
    // -1 gives the fraction "01".
    if (e <= 0)
    {
        intPart.assign(1, '0');
        d = std::string(size_t(-e), '0') + d;
        while (int(d.size()) < places)
            d += '0';
        frac = d.substr(0, size_t(places));
        return;
    }
    // Fills positions lost to trimming or to the precision cap, so both substr calls find their
    // full length. Integer digits beyond the precision therefore show as zeros.
    while (int(d.size()) < e + places)
        d += '0';
    intPart = d.substr(0, size_t(e));
    frac = d.substr(size_t(e), size_t(places));
}

bool AllZero(const std::string& a, const std::string& b)
{
    for (char c : a)
        if (c != '0') return false;
    for (char c : b)
        if (c != '0') return false;
    return true;
}

// Counts from the right: a separator goes in front of a digit when a multiple of three digits
// remains, so 1234567 becomes 1,234,567 with a comma. A separator of 0 turns grouping off.
std::u16string Group(const std::string& intPart, const FormatSettings& fs)
{
    std::u16string out;
    int n = int(intPart.size());
    for (int i = 0; i < n; ++i)
    {
        if (i > 0 && (n - i) % 3 == 0 && fs.ThousandSeparator != 0) out += fs.ThousandSeparator;
        out += char16_t(intPart[i]);
    }
    return out;
}

// number must come without a sign, since the pattern places the minus or the parentheses itself.
// Unlisted codes fall back to symbol then number, with a leading minus when negative.
std::u16string ApplyCurrency(const std::u16string& number, bool negative, const FormatSettings& fs)
{
    const std::u16string& c = fs.CurrencyString;
    if (!negative)
    {
        switch (fs.CurrencyFormat)
        {
        case 1:
            return number + c;
        case 2:
            return c + u" " + number;
        case 3:
            return number + u" " + c;
        default:
            return c + number;
        }
    }
    switch (fs.NegCurrFormat)
    {
    case 0:
        return u"(" + c + number + u")";
    case 2:
        return c + u"-" + number;
    case 3:
        return c + number + u"-";
    case 4:
        return u"(" + number + c + u")";
    case 5:
        return u"-" + number + c;
    case 6:
        return number + u"-" + c;
    case 7:
        return number + c + u"-";
    case 8:
        return u"-" + number + u" " + c;
    case 9:
        return u"-" + c + u" " + number;
    case 10:
        return number + u" " + c + u"-";
    case 11:
        return c + u" " + number + u"-";
    case 12:
        return c + u" -" + number;
    case 13:
        return number + u"- " + c;
    case 14:
        return u"(" + c + u" " + number + u")";
    case 15:
        return u"(" + number + u" " + c + u")";
    default:
        return u"-" + c + number;
    }
}

[[noreturn]] void FormatError(std::u16string_view format)
{
    throw EConvertError(u"Format '" + std::u16string(format) + u"' invalid or incompatible with argument");
}

} // namespace

// Hands out a modifiable reference to one process-wide object. A change made through it affects
// later calls that use the default settings, including Format without a settings argument.
FormatSettings& DefaultFormatSettings()
{
    static FormatSettings settings = LocaleFormatSettings(DefaultLcid());
    return settings;
}

const FormatSettings& InvariantFormatSettings()
{
    static const FormatSettings settings = MakeInvariantSettings();
    return settings;
}

std::u16string FloatToStrF(double value, FloatFormat format, int precision, int digits,
                           const FormatSettings& fs)
{
    // Non-finite values must leave before digit extraction, which expects a number with an
    // exponent. They ignore the requested format and the settings.
    if (std::isnan(value)) return u"NAN";
    if (std::isinf(value)) return value > 0 ? u"INF" : u"-INF";
    precision = std::clamp(precision, 1, 18);
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    std::u16string body;
    // The sign is kept apart from the body because some formats drop it when rounding leaves only
    // zeros, and currency places it inside its own pattern.
    bool showSign = negative;

    switch (format)
    {
    case FloatFormat::General:
    {
        DecimalRec rec = ToDecimal(magnitude, precision);
        // Covers negative zero too, which prints without a sign. A nonzero value cannot end up
        // here, since at least one significant digit is kept.
        if (rec.digits.empty()) return u"0";
        // With precision 15, 1e14 has exponent 15 and prints in full, while 1e15 has 16 and
        // becomes 1E15. At the small end 0.00001234 has exponent -4 and stays plain; 0.000001234
        // has -5 and becomes scientific. In this format digits is the minimum length of the
        // exponent.
        if (rec.exponent > precision || rec.exponent < -4)
            body = ScientificText(rec, 0, fs, digits, false);
        else if (rec.exponent <= 0)
            body = u"0" + std::u16string(1, fs.DecimalSeparator) +
                   std::u16string(size_t(-rec.exponent), u'0') + Widen(rec.digits);
        else
        {
            std::string d = rec.digits;
            while (int(d.size()) < rec.exponent)
                d += '0';
            body = Widen(d.substr(0, rec.exponent));
            if (int(d.size()) > rec.exponent) body += fs.DecimalSeparator + Widen(d.substr(rec.exponent));
        }
        break;
    }
    case FloatFormat::Exponent:
    {
        DecimalRec rec = ToDecimal(magnitude, precision);
        body = ScientificText(rec, precision, fs, std::clamp(digits, 0, 4), true);
        showSign = negative && !rec.digits.empty();
        break;
    }
    case FloatFormat::Fixed:
    case FloatFormat::Number:
    case FloatFormat::Currency:
    {
        digits = std::clamp(digits, 0, 18);
        DecimalRec probe = ToDecimal(magnitude, precision);
        // More integer digits than precision would have to be filled with invented zeros, so fixed
        // and grouped output turn scientific: 1e18 at precision 18 gives 1E18. Currency keeps its
        // layout and accepts the zeros.
        if (probe.exponent > precision && format != FloatFormat::Currency)
        {
            body = ScientificText(probe, 0, fs, 0, false);
            break;
        }
        std::string intPart, frac;
        FixedParts(magnitude, precision, digits, intPart, frac);
        // Tests the rounded text, not the value, so -0.001 at two decimals prints 0.00 without a
        // minus.
        showSign = negative && !AllZero(intPart, frac);
        body = format == FloatFormat::Fixed ? Widen(intPart) : Group(intPart, fs);
        if (digits > 0) body += fs.DecimalSeparator + Widen(frac);
        if (format == FloatFormat::Currency) return ApplyCurrency(body, showSign, fs);
        break;
    }
    }
    return showSign ? u"-" + body : body;
}

// Fifteen significant digits hide binary noise, so 0.1 + 0.2 prints as 0.3. The text may not
// convert back to the identical double.
std::u16string FloatToStr(double value, const FormatSettings& settings)
{
    return FloatToStrF(value, FloatFormat::General, 15, 0, settings);
}

std::u16string CurrToStr(int64_t value, const FormatSettings& settings)
{
    // Exact: the value is a whole number of ten-thousandths.
    bool negative = value < 0;
    uint64_t m = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    std::u16string out = UIntToStr(m / 10000);
    uint64_t frac = m % 10000;
    if (frac)
    {
        std::u16string f = UIntToStr(frac);
        // Restores the leading zeros the integer conversion loses: 50 ten-thousandths become
        // "0050", then "005" after trimming, giving 0.005. The trimming loop stops because frac is
        // not zero.
        f.insert(f.begin(), 4 - f.size(), u'0');
        while (f.back() == u'0')
            f.pop_back();
        out += settings.DecimalSeparator + f;
    }
    return negative ? u"-" + out : out;
}

namespace
{

// The decimal digits of aMagnitude, after a minus sign when asked, written straight as UTF-16 (on
// per-statement paths such as naming parameters).
std::u16string DecimalText(uint64_t aMagnitude, bool aNegative)
{
    // Room for the 20 digits of the largest uint64_t plus a sign. Digits are produced from the
    // last to the first, so the buffer fills backwards from its end.
    char16_t digits[21];
    char16_t* const end = digits + 21;
    char16_t* begin = end;
    do
        *--begin = char16_t(u'0' + aMagnitude % 10);
    while ((aMagnitude /= 10) != 0);
    if (aNegative) *--begin = u'-';
    return std::u16string(begin, end);
}

} // namespace

std::u16string IntToStr(int64_t value)
{
    // The magnitude in unsigned arithmetic: INT64_MIN has no positive counterpart.
    return DecimalText(value < 0 ? 0 - uint64_t(value) : uint64_t(value), value < 0);
}

std::u16string UIntToStr(uint64_t value)
{
    return DecimalText(value, false);
}

// digits is a minimum length: shorter results get leading zeros, longer ones are not cut. Zero
// gives one digit because the loop body runs before the test.
std::u16string IntToHex(uint64_t value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    std::u16string out;
    do
    {
        out.insert(out.begin(), char16_t(hex[value & 15]));
        value >>= 4;
    } while (value);
    if (int(out.size()) < digits) out.insert(out.begin(), size_t(digits) - out.size(), u'0');
    return out;
}

std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args)
{
    return Format(format, args, DefaultFormatSettings());
}

std::u16string Format(std::u16string_view format, std::initializer_list<FormatArg> args,
                      const FormatSettings& fs)
{
    std::u16string out;
    const FormatArg* argv = args.begin();
    const int argc = int(args.size());
    // Index of the next argument. Values, '*' widths and '*' precisions all advance it, and an
    // explicit index moves it, so "%1:s %s" takes arguments 1 and 2. Arguments left over at the
    // end are not reported.
    int next = 0;
    size_t i = 0;
    auto takeInt = [&]() -> int
    {
        if (next >= argc || argv[next].GetKind() != FormatArg::Kind::Int32) FormatError(format);
        return int(argv[next++].Int());
    };
    // Reads digits or a '*' at the current position and returns whether either was there. Without
    // one, value is still set to 0, so "%.f" means precision 0 whereas "%f" uses the default.
    auto readNumber = [&](int& value) -> bool
    {
        if (i < format.size() && format[i] == u'*')
        {
            ++i;
            value = takeInt();
            return true;
        }
        bool any = false;
        value = 0;
        while (i < format.size() && format[i] >= u'0' && format[i] <= u'9')
        {
            value = value * 10 + (format[i] - u'0');
            // Checked after each digit so the multiplication by 10 cannot overflow an int.
            if (value > 100000000) FormatError(format);
            ++i;
            any = true;
        }
        return any;
    };

    while (i < format.size())
    {
        char16_t c = format[i++];
        if (c != u'%')
        {
            out += c;
            continue;
        }
        if (i >= format.size()) FormatError(format);
        if (format[i] == u'%')
        {
            out += u'%';
            ++i;
            continue;
        }
        // A leading number may be an argument index or a width, and only the character after it
        // tells. In "%5d" it becomes the width; in "%0:-8s" the colon makes it an index, and the
        // width 8 is read after the minus.
        int number = 0;
        bool hasNumber = readNumber(number);
        if (hasNumber && i < format.size() && format[i] == u':')
        {
            ++i;
            next = number;
            hasNumber = false;
        }
        bool left = false;
        if (i < format.size() && format[i] == u'-')
        {
            left = true;
            ++i;
        }
        int width = 0;
        if (!hasNumber)
            hasNumber = readNumber(width);
        else
            width = number;
        (void)hasNumber;
        // Negative means not given, and each type then picks its own default. A negative value
        // supplied through '*' has the same effect.
        int prec = -1;
        if (i < format.size() && format[i] == u'.')
        {
            ++i;
            readNumber(prec);
        }
        if (i >= format.size()) FormatError(format);
        const char16_t type = ascii::Upper(format[i++]);
        if (next >= argc) FormatError(format);
        const FormatArg& a = argv[next++];
        using K = FormatArg::Kind;
        const bool isInt = a.GetKind() == K::Int32 || a.GetKind() == K::Int64 || a.GetKind() == K::UInt64;
        std::u16string piece;
        switch (type)
        {
        case u'D':
        case u'U':
        {
            if (!isInt) FormatError(format);
            bool negative = false;
            uint64_t m;
            // An Int32 is narrowed to 32 bits first, so -1 prints as 4294967295 instead of being
            // sign-extended to the 64-bit maximum. The hexadecimal case does the same and prints
            // FFFFFFFF.
            if (type == u'U')
                m = a.GetKind() == K::Int32 ? uint64_t(uint32_t(a.Int())) : uint64_t(a.Int());
            else if (a.GetKind() == K::UInt64)
                m = uint64_t(a.Int());
            else
            {
                negative = a.Int() < 0;
                m = negative ? uint64_t(0) - uint64_t(a.Int()) : uint64_t(a.Int());
            }
            piece = UIntToStr(m);
            // Precision counts digits only, so the zeros go in before the minus: "%.5d" with -42
            // gives -00042.
            if (prec > 0 && int(piece.size()) < prec)
                piece.insert(piece.begin(), size_t(prec) - piece.size(), u'0');
            if (negative) piece.insert(piece.begin(), u'-');
            break;
        }
        case u'X':
        {
            if (!isInt) FormatError(format);
            uint64_t m = a.GetKind() == K::Int32 ? uint64_t(uint32_t(a.Int())) : uint64_t(a.Int());
            piece = IntToHex(m, prec > 0 ? prec : 0);
            break;
        }
        case u'E':
        case u'F':
        case u'G':
        case u'N':
        case u'M':
        {
            if (a.GetKind() != K::Float) FormatError(format);
            double v = a.Float();
            // Precision changes meaning with the type: significant digits for E and G, decimals
            // for F, N and M. The fixed 18 passed for the latter three is the largest precision
            // FloatToStrF accepts.
            if (type == u'E')
                piece = FloatToStrF(v, FloatFormat::Exponent, prec < 0 ? 15 : prec, 3, fs);
            else if (type == u'F')
                piece = FloatToStrF(v, FloatFormat::Fixed, 18, prec < 0 ? 2 : prec, fs);
            else if (type == u'G')
                piece = FloatToStrF(v, FloatFormat::General, prec < 0 ? 15 : prec, 3, fs);
            else if (type == u'N')
                piece = FloatToStrF(v, FloatFormat::Number, 18, prec < 0 ? 2 : prec, fs);
            else
                piece = FloatToStrF(v, FloatFormat::Currency, 18, prec < 0 ? fs.CurrencyDecimals : prec, fs);
            break;
        }
        case u'S':
            if (a.GetKind() == K::String)
                piece = std::u16string(a.String());
            else if (a.GetKind() == K::Char)
                piece = std::u16string(1, char16_t(a.Int()));
            else
                FormatError(format);
            // For text, precision is a maximum length in UTF-16 code units: "%.3s" with abcdef
            // gives abc.
            if (prec >= 0 && int(piece.size()) > prec) piece.resize(size_t(prec));
            break;
        case u'P':
            if (a.GetKind() != K::Pointer) FormatError(format);
            piece = IntToHex(uint64_t(a.Int()), 16);
            break;
        default:
            FormatError(format);
        }
        // Width only pads and does not cut. A negative width from '*' adds nothing and does not
        // switch to left alignment.
        if (int(piece.size()) < width)
        {
            std::u16string pad(size_t(width) - piece.size(), u' ');
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
    }
    return out;
}

} // namespace qm
