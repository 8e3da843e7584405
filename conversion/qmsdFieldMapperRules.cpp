/*
 * Brings numbers from record bytes into the widest integer or float type, applies the range,
 * rounding and fitting rules there, and copies the result back in the target's form. Where a
 * routine returns an error code, it does so before writing, so a refused value leaves the target
 * as it was; best fit changes the value and stores it. qmFloatToDecimal yields a decimal that
 * qmStoreDecimalAsBcd can fit to a BCD field. The text helpers build action names and measure
 * texts, and the functions keep no state of their own.
 */
#include "conversion/qmsdFieldMapperRules.h"

#include "dictionary/qmsdFmtBcd.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllLocales.h"
#include "platform/Extended.h"
#include "platform/Nls.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace qm
{

namespace
{

struct TFloatLimits
{
    long double Max;       // largest finite value
    long double MinNormal; // smallest normal positive value
};

// Held as long double so that a value is compared with them before the cast that narrows it.
constexpr TFloatLimits kSingleLimits = {3.4028234663852886E38L, 1.1754943508222875E-38L};
constexpr TFloatLimits kDoubleLimits = {1.7976931348623157E308L, 2.2250738585072014E-308L};

} // namespace

int64_t qmLoadInteger(TqmFieldType aType, const void* aSource)
{
    const TqmIntegerRange range = qmIntegerRangeOf(aType);
    // Starting from zero leaves the bytes above Width clear, which zero-extends the unsigned
    // types; the copy fills the low bytes only on a little-endian machine.
    int64_t value = 0;
    std::memcpy(&value, aSource, size_t(range.Width));
    // Sign-extend the signed types narrower than 64 bits.
    if (range.Min < 0 && range.Width < 8)
    {
        // An Int8 byte $FE loads as 254; shifting left and back by 56 bits gives -2.
        const int shift = 64 - 8 * range.Width;
        value = int64_t(uint64_t(value) << shift) >> shift;
    }
    return value;
}

long double qmRoundHalfEven(long double aValue)
{
    if (!std::isfinite(aValue)) return aValue;
    const long double whole = std::floor(aValue);
    const long double fraction = aValue - whole;
    if (fraction > 0.5L) return whole + 1;
    if (fraction < 0.5L) return whole;
    // An exact half goes to the even side: 2.5 gives 2, 3.5 gives 4, and -2.5, whose floor is -3,
    // gives -2.
    return std::fmod(whole, 2.0L) == 0 ? whole : whole + 1;
}

bool qmIsWholeValue(long double aValue)
{
    // NaN and the infinities answer false, because their difference is NaN and fails the
    // comparison.
    return std::fabs(aValue - std::trunc(aValue)) <= 1E-16L;
}

long double qmLoadFloat(TqmFieldType aType, const void* aSource)
{
    switch (aType)
    {
    case qmtSingle:
        return qmLoadValue<float>(aSource);
    case qmtDouble:
        return qmLoadValue<double>(aSource);
    default:
        return FromExtended(static_cast<const uint8_t*>(aSource));
    }
}

void qmStoreFloat(void* aTarget, TqmFieldType aType, long double aValue)
{
    // No range check happens here; values that may exceed the type go through
    // qmStoreNarrowedFloat.
    switch (aType)
    {
    case qmtSingle:
        qmStoreValue(aTarget, float(aValue));
        break;
    case qmtDouble:
        qmStoreValue(aTarget, double(aValue));
        break;
    default:
        qmStoreValue(aTarget, ToExtended(aValue));
        break;
    }
}

uint32_t qmStoreNarrowedFloat(void* aTarget, TqmFieldType aType, long double aValue, bool aBestFit)
{
    // Extended must leave early, since the choice of limits below would hold it to the Double
    // range.
    if (aType == qmtExtended)
    {
        qmStoreFloat(aTarget, aType, aValue);
        return qmMappedOk;
    }
    const TFloatLimits& limits = aType == qmtSingle ? kSingleLimits : kDoubleLimits;
    const long double magnitude = std::fabs(aValue);
    if (aBestFit)
    {
        // NaN needs its own test because it compares false with every limit. Into a Single, 1E39
        // becomes the largest finite value; 1E-50 passes both tests and the cast stores 0, where
        // checking refuses it.
        if (std::isnan(aValue))
            aValue = limits.Max;
        else if (magnitude > limits.Max)
            aValue = std::copysign(limits.Max, aValue);
    }
    else if (std::isnan(aValue) || magnitude > limits.Max || (magnitude != 0 && magnitude < limits.MinNormal))
        return qmFieldTransformationErrorCode;
    qmStoreFloat(aTarget, aType, aValue);
    return qmMappedOk;
}

uint32_t qmStoreDecimalAsBcd(void* aTarget, const TBcd& aValue, int32_t aUnits, int32_t aDecPl, bool aBestFit)
{
    TBcd fitted;
    const uint32_t flags = BcdToFmtBcd(aValue, fitted, aUnits, aDecPl);
    // A non-zero flag means the value did not fit unchanged. A fitted 12.34 is stored as 123400.
    if (flags != 0 && !aBestFit) return qmFieldTransformationErrorCode;
    int64_t currency = 0;
    // Sixteen integer digits hold more than a Currency: such a value is refused, or cut to the range.
    if (!BcdToCurrency(fitted, currency))
    {
        if (!aBestFit) return qmFieldTransformationErrorCode;
        currency = fitted.IsNegative() ? -qmCurrencyLimit : qmCurrencyLimit;
    }
    qmStoreValue(aTarget, currency);
    return qmMappedOk;
}

bool qmFloatToDecimal(long double aValue, TBcd& aDecimal)
{
    // An Extended beyond the Double range becomes infinite here and is refused by the next test.
    const double value = double(aValue);
    if (!std::isfinite(value)) return false;
    // Going through text gives 0.1 as exactly 0.1 rather than its long binary expansion. The
    // separator written here must be the one TryTextToBcd is told to read.
    const std::u16string text = FloatToStr(value, DefaultFormatSettings());
    if (text.find(u'E') != std::u16string::npos) return false;
    return TryTextToBcd(text, aDecimal, qmProcessDecimalSeparator());
}

const FormatSettings& qmFieldFormatSettings(TqmFieldDescriptor* aField)
{
    const TqmLocaleDescriptor* locale = aField->UsedLocaleDescriptor();
    // TqmNumberTargetMapper keeps the address of this result, so it must refer to settings that
    // outlive the mapper.
    return *qmLocaleFormatSettings(locale ? locale->Locale() : LOCALE_SYSTEM_DEFAULT);
}

int32_t qmWidestLength(const TqmTextTarget& aTarget, std::initializer_list<std::u16string_view> aTexts)
{
    int32_t widest = 0;
    for (std::u16string_view text : aTexts)
    {
        const int32_t length = aTarget.LengthOf(text);
        // A text the target's code page cannot take is never said to fit.
        widest = std::max(widest, length < 0 ? INT32_MAX : length);
    }
    return widest;
}

int32_t qmWidestLength(const TqmTextTarget& aTarget, const std::vector<std::u16string>& aTexts)
{
    int32_t widest = 0;
    // The braces select the initializer_list overload, so this is no endless recursion and the
    // INT32_MAX rule carries over.
    for (const std::u16string& text : aTexts)
        widest = std::max(widest, qmWidestLength(aTarget, {text}));
    return widest;
}

std::u16string qmMapperAction(TqmClass aClass, std::u16string_view aRoutine, std::u16string_view aFunction)
{
    return aClass->ClassName() + u"." + std::u16string(aRoutine) + u"/" + std::u16string(aFunction);
}

std::u16string qmToRoutineName(TqmFieldType aType, std::u16string_view aSuffix)
{
    // Dropping three characters turns qmtWideString with the suffix "Convert" into
    // "ToWideStringConvert".
    return u"To" + std::u16string(qmFieldTypeValueName(aType).substr(3)) + std::u16string(aSuffix);
}

void qmStoreFirstCharacter(void* aTarget, bool aWide, uint16_t aCodePage, std::u16string_view aText,
                           std::u16string_view aAction)
{
    if (aWide)
    {
        qmStoreValue(aTarget, aText.empty() ? char16_t(0) : aText[0]);
        return;
    }
    char bytes[8] = {};
    int count = 0;
    // A leading high surrogate is encoded together with the unit after it, as half a pair is no
    // character; still only the first resulting byte is stored. An empty text skips the encoder
    // and stores the zero byte.
    const size_t units = aText.size() > 1 && aText[0] >= 0xD800 && aText[0] <= 0xDBFF ? 2 : 1;
    if (!aText.empty() &&
        qmEncodeInto(aText.substr(0, units), aCodePage, bytes, sizeof bytes, count) != TqmTextFit::Done)
        qmRaiseConversionError(aAction);
    *static_cast<char*>(aTarget) = bytes[0];
}

// aDigit must be 0 to 9: ToCharacterCheck turns away the -1 of a non-digit before calling.
void qmStoreDigitCharacter(void* aTarget, bool aWide, int aDigit)
{
    if (aWide)
        qmStoreValue(aTarget, char16_t(u'0' + aDigit));
    else
        *static_cast<char*>(aTarget) = char('0' + aDigit);
}

} // namespace qm
