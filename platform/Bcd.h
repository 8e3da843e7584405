#pragma once
// The platform's packed decimal (FMTBcd) value: 34 bytes shared by the dictionary, the client and
// the field mappers.
//
// Layout: Precision (number of digits, 1..64; 0 is the empty value, read as zero), then
// SignSpecialPlaces (bit 7 negative, bit 6 special, bits 0-5 decimal places counted from the end of
// the digits), then 32 bytes holding the digits two to a byte, high nibble first, starting with the
// first digit; unused nibbles are zero. The value is the digit string read as an integer, times
// 10^-places.

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EBcdException, Exception)
QM_DECLARE_EXCEPTION(EBcdOverflowException, EBcdException)

constexpr int MaxFMTBcdFractionSize = 64;

struct TBcd
{
    uint8_t Precision = 0;
    uint8_t SignSpecialPlaces = 0;
    uint8_t Fraction[32] = {};

    bool IsNegative() const { return (SignSpecialPlaces & 0x80) != 0; }
    int Places() const { return SignSpecialPlaces & 0x3F; }
    // Digit i (0-based from the first); no range check beyond the 64 nibbles.
    int Digit(int i) const { return (i & 1) ? Fraction[i >> 1] & 0x0F : Fraction[i >> 1] >> 4; }
};
static_assert(sizeof(TBcd) == 34, "TBcd is stored as 34 bytes");

// Same bytes (the stored form); BcdCompare compares values.
bool operator==(const TBcd& a, const TBcd& b);

// -1, 0 or 1 by value (-0 equals 0). A malformed value (precision above 64, a nibble above 9)
// raises EBcdException.
int BcdCompare(const TBcd& a, const TBcd& b);

// Text: optional blanks, sign, digits with the decimal separator, optional exponent; the result keeps
// the written decimal places ("12.50" has precision 4, 2 places), without leading integer zeros
// ("0" is precision 1). Fraction digits beyond 64 digits in all are rounded off (ties to even); more
// than 64 integer digits are refused. StrToBcd raises EBcdException "%s is not a valid BCD value".
bool TryStrToBcd(std::u16string_view text, TBcd& value, char16_t decimalSeparator);
bool TryStrToBcd(std::u16string_view text, TBcd& value,
                 const FormatSettings& settings = DefaultFormatSettings());
TBcd StrToBcd(std::u16string_view text, const FormatSettings& settings = DefaultFormatSettings());
// "-" when negative (never for zero), the integer digits without leading zeros ("0" when none), then
// the separator and the fraction without trailing zeros when it is not zero.
std::u16string BcdToStr(const TBcd& value, char16_t decimalSeparator);
std::u16string BcdToStr(const TBcd& value, const FormatSettings& settings = DefaultFormatSettings());

TBcd Int64ToBcd(int64_t value);
TBcd UInt64ToBcd(uint64_t value);
// Nearest integer (ties to even), or the integer part when truncate is set; beyond the range:
// EBcdOverflowException "BCD overflow".
int64_t BcdToInt64(const TBcd& value, bool truncate = false);
// The Currency's digits as a value of the given precision with that many decimals, leading zeros
// included (precision 32 and 4 decimals by default). Digits that do not fit: "BCD overflow".
TBcd CurrToBcd(int64_t currency, int precision = 32, int decimals = 4);
// Rounded to four decimals (ties to even); false when the result does not fit 64 bits.
bool BcdToCurr(const TBcd& value, int64_t& currency);
// The shortest text of the double (general format, 15 digits) read back; NaN and infinities raise
// EBcdException, values needing more than 64 integer digits EBcdOverflowException.
TBcd DoubleToBcd(double value);
double BcdToDouble(const TBcd& value);

// Exact sums, differences and products; quotients to 64 significant digits (ties to even).
// Results that need more than 64 integer digits raise "BCD overflow"; fraction digits beyond 64
// digits in all are rounded off. Division by zero raises EZeroDivide.
TBcd BcdAdd(const TBcd& a, const TBcd& b);
TBcd BcdSubtract(const TBcd& a, const TBcd& b);
TBcd BcdMultiply(const TBcd& a, const TBcd& b);
TBcd BcdDivide(const TBcd& a, const TBcd& b);
// Sign bit inverted (zero becomes a zero with the sign bit set).
TBcd BcdNegate(const TBcd& value);

// The packed-decimal routines that the variant's FMTBcd conversions and comparison call. They start
// as the platform's own routines above; the engine may install its own once at start-up, before
// any other thread runs. The "process" forms use the decimal separator of DefaultFormatSettings().
struct BcdRoutines
{
    int (*Compare)(const TBcd& a, const TBcd& b);
    double (*ToDouble)(const TBcd& value);
    TBcd (*FromText)(std::u16string_view text);
    TBcd (*FromTextSep)(std::u16string_view text, char16_t decimalSeparator);
    TBcd (*FromDouble)(double value);
    bool (*TryFromText)(std::u16string_view text, TBcd& value);
    bool (*TryFromTextSep)(std::u16string_view text, TBcd& value, char16_t decimalSeparator);
    bool (*ToCurrency)(const TBcd& value, int64_t& currency);
};
BcdRoutines& BcdRoutineTable();

} // namespace qm
