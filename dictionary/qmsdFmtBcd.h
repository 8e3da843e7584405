#pragma once
// The engine's packed-decimal routines: normalisation to a declared precision and scale, and the
// conversions between packed decimals (TBcd, platform/Bcd.h) and Currency, Int64, floating point,
// text and variants that the decimal field types use.

#include "foundation/qmllException.h"
#include "platform/Bcd.h"
#include "platform/Convert.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

// Engine errors of decimal values: error 9985 with the message "BCD overflow".
QM_DECLARE_EXCEPTION(EqmBcdException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmBcdOverflow, EqmBcdException)

inline constexpr uint32_t qmBcdOverflowErrorCode = 9985;
[[noreturn]] void qmRaiseBcdOverflow();

// Result flags of a normalisation.
inline constexpr uint32_t qmBcdIntegerDigitLost = 1;     // a non-zero integer digit did not fit
inline constexpr uint32_t qmBcdFractionDigitDropped = 2; // a non-zero fraction digit was cut off

// The source's digits aligned at the decimal point into a value of aPrecision digits with aScale
// places; digits are never rounded. The sign and special bits are kept. A precision outside 1..64,
// a scale outside 0..min(precision, 63) or a source with more than 64 digits raises EqmBcdOverflow.
uint32_t BcdToFmtBcd(const TBcd& aSource, TBcd& aTarget, int aPrecision, int aScale);
// Raises EqmBcdOverflow when a flag outside aAllowedFlags comes back.
void BcdToFmtBcdChecked(const TBcd& aSource, int aPrecision, int aScale, TBcd& aTarget,
                        uint32_t aAllowedFlags);

uint32_t CurrencyToFmtBcd(int64_t aCurrency, int aPrecision, int aScale, TBcd& aTarget);
void CurrencyToFmtBcdChecked(int aPrecision, int aScale, uint32_t aAllowedFlags, TBcd& aTarget,
                             int64_t aCurrency);

// The value's text read as an integer; with aTruncate the fraction is cut off first. A text that is
// not an integer (a fraction without aTruncate, or beyond 64 bits) raises EConvertError.
int64_t FmtBcdToInt64(const TBcd& aValue, bool aTruncate);

// The decimal decomposition of a float as a packed decimal: zero is precision 8 with 2 places.
// More than 64 digits (or more than 63 places) raise EqmBcdOverflow.
void FloatRecToFmtBcd(const TFloatRec& aRec, TBcd& aTarget);

void BcdToVariant(const TBcd& aValue, Variant& aVariant);
// Any other variant is converted to the packed-decimal kind first.
void VariantToBcd(const Variant& aVariant, TBcd& aValue);

// The value times 10000 rounded to an integer (ties to even). False, with aCurrency unchanged, for
// an empty value or one that does not fit 64 bits.
bool BcdToCurrency(const TBcd& aValue, int64_t& aCurrency);

// The Currency a BCD field of that precision and scale stores: cut (toward zero) to aScale places,
// range-checked; EqmBcdOverflow when it does not fit.
int64_t VariantToBcdFieldCurrency(const Variant& aValue, int aPrecision, int aScale);
// The stored form of an FmtBCD field: the first aBufferLength bytes of the normalised value (bytes
// beyond the 34 of a TBcd are zero). Lost integer digits and a buffer shorter than
// (precision + 1) div 2 + 2 bytes raise EqmBcdOverflow; dropped fraction digits are accepted.
void VariantToFmtBcdField(const Variant& aValue, int aPrecision, int aScale, void* aBuffer,
                          int aBufferLength);

// Text with the process's decimal separator. Precision 0 or above 64 raises EBcdOverflowException.
std::u16string BcdToText(const TBcd& aValue);
double BcdToDoubleValue(const TBcd& aValue);
// Digits, one leading "-" and one separator only. Zero comes back as precision 8 with 2 places
// ("" and "0") or precision 10 with 2 places (several zeros). More than 64 characters are cut to 64
// when the separator lies within them; a longer text is refused.
bool TryTextToBcd(std::u16string_view aText, TBcd& aValue, char16_t aDecimalSeparator);
// EBcdException "%s is not a valid BCD value".
void TextToBcd(std::u16string_view aText, char16_t aDecimalSeparator, TBcd& aValue);
// The double's text in 15 significant digits, read by TextToBcd; NaN and infinities raise EBcdException.
void DoubleToBcdValue(TBcd& aValue, double aDouble);

// The process's decimal separator, from the process-wide format settings.
char16_t qmProcessDecimalSeparator();

// Installs the routines above into the platform's packed-decimal routine table. Called once at
// start-up, before other threads run; later calls do nothing.
void qmStartFmtBcd();

} // namespace qm
