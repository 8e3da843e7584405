#pragma once
// The platform's text-to-number and Boolean conversions, and the Currency value helpers.
//
// Currency is an int64_t counting ten-thousandths (1.5 is 15000).

#include "platform/Format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

// Integers: leading blanks, an optional "+" or "-", then decimal digits or a hexadecimal number
// with the prefix "$", "x", "X", "0x" or "0X"; nothing may follow. Decimal values outside the
// target's range are refused; a hexadecimal number is a bit pattern of the target's width
// ("$FFFFFFFF" is -1 as a 32-bit integer). Errors: EConvertError "'%s' is not a valid integer value".
bool TryStrToInt(std::u16string_view text, int32_t& value);
bool TryStrToInt64(std::u16string_view text, int64_t& value);
int32_t StrToInt(std::u16string_view text);
int64_t StrToInt64(std::u16string_view text);

// Floats: leading and trailing blanks, an optional sign, digits with the settings' decimal
// separator (no thousand separators), an optional exponent "E" or "e" with optional sign; at least
// one digit. "INF", "-INF" and "NAN" (any case), the texts FloatToStr writes, are read back.
// A value beyond the double range is refused; one below it becomes 0 or a denormal.
// Errors: EConvertError "'%s' is not a valid floating point value".
bool TryStrToFloat(std::u16string_view text, double& value,
                   const FormatSettings& settings = DefaultFormatSettings());
double StrToFloat(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());

// The float grammar without INF and NAN, read exactly and rounded to four decimals with ties to
// even (as the FPU stores a scaled value). Out of range: refused.
bool TryStrToCurr(std::u16string_view text, int64_t& value,
                  const FormatSettings& settings = DefaultFormatSettings());
int64_t StrToCurr(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());

// "True" and "False" in any case, otherwise a number (non-zero is true). No blanks are trimmed
// around the words. Errors: EConvertError "'%s' is not a valid boolean value".
bool TryStrToBool(std::u16string_view text, bool& value);
bool StrToBool(std::u16string_view text);
// "-1" / "0", or "True" / "False" when useBoolStrs is set.
std::u16string BoolToStr(bool value, bool useBoolStrs = false);

// The decimal decomposition of a float: value = 0.D1D2... × 10^Exponent, Digits without trailing
// zeros (empty for zero). Infinities have Exponent 32767, NaN -32768.
struct TFloatRec
{
    int16_t Exponent = 0;
    bool Negative = false;
    std::string Digits; // ASCII '0'..'9'
};
// At most `precision` significant digits (1..20) and `decimals` digits after the decimal point,
// rounded half away from zero on the exact binary value.
TFloatRec FloatToDecimal(long double value, int precision, int decimals = 9999);

// Currency helpers.
constexpr int64_t CurrencyScale = 10000;
constexpr int64_t MaxCurrency = INT64_MAX; //  922337203685477.5807
constexpr int64_t MinCurrency = INT64_MIN; // -922337203685477.5808

// value × 10000 in extended precision, rounded to the nearest with ties to even (what the FPU's
// default rounding does when it stores a Currency). NaN: EInvalidOp "Invalid floating point
// operation"; beyond the range: EOverflow "Floating point overflow".
bool TryCurrencyFromDouble(double value, int64_t& currency);
int64_t CurrencyFromDouble(double value);
// Exact quotient rounded once to double.
double CurrencyToDouble(int64_t currency);
// Whole units; beyond the range: EIntOverflow "Integer overflow".
int64_t CurrencyFromInt64(int64_t value);
// Arithmetic on Currency values. Products and quotients are rounded to four decimals with ties to
// even; a result beyond the range raises EOverflow "Floating point overflow"; division by zero
// EZeroDivide "Floating point division by zero".
int64_t CurrencyAdd(int64_t a, int64_t b);
int64_t CurrencySubtract(int64_t a, int64_t b);
int64_t CurrencyMultiply(int64_t a, int64_t b);
int64_t CurrencyDivide(int64_t a, int64_t b);
// Rounds a Currency to a whole number, ties to even.
int64_t CurrencyRound(int64_t currency);

} // namespace qm
