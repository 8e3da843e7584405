// Float and fixed-point sources: Single, Double and Extended (compared and rounded in extended
// precision), and Currency and BCD (a count of ten-thousandths, compared as such). Rounding is to the
// nearest value, ties to even; a value is whole when its fraction is within 1E-16 of zero.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

#include <cmath>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmSingleMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmDoubleMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmExtendedMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmCurrencyMapper)

namespace
{

// Precision order of the float types: a target of lower rank narrows.
constexpr int FloatRank(TqmFieldType aType)
{
    return aType == qmtSingle ? 0 : aType == qmtDouble ? 1 : 2;
}

constexpr int FloatWidth(TqmFieldType aType)
{
    return aType == qmtSingle ? 4 : aType == qmtDouble ? 8 : 10;
}

// How close to 0 (or 1) a value must be to count as False (or True).
constexpr long double BooleanTolerance(TqmFieldType aType)
{
    return aType == qmtSingle ? 1E-4L : aType == qmtDouble ? 1E-12L : 1E-16L;
}

// ---------------------------------------------------------------------------------------------------
// Float sources

template <TqmFieldType S> struct TFloatSource
{
    using Value = long double;
    static constexpr int BcdDirectDigits = 0;

    static Value Load(const void* aSource) { return qmLoadFloat(S, aSource); }
    static std::u16string Text(Value aValue, const FormatSettings& aSettings)
    {
        return qmFloatToStr(aValue, aSettings);
    }
    static int Digit(Value aValue)
    {
        return aValue >= 0 && aValue <= 9 && aValue == std::trunc(aValue) ? int(aValue) : -1;
    }
    static bool Decimal(Value aValue, TBcd& aDecimal) { return qmFloatToDecimal(aValue, aDecimal); }
    // Fifteen digits with a sign, in the fixed form at its longest and with the longest exponent the
    // type reaches (three digits; four for Extended).
    static std::vector<std::u16string> WidestTexts(const FormatSettings& aSettings)
    {
        std::vector<std::u16string> texts = {Text(-1.23456789012345E-300L, aSettings),
                                             Text(-1.23456789012345E-5L, aSettings),
                                             Text(-123456789012345.0L, aSettings)};
        if constexpr (S == qmtExtended) texts.push_back(Text(-1.23456789012345E-4000L, aSettings));
        return texts;
    }
};

template <TqmFieldType S, bool BestFit> uint32_t FloatToBoolean(const void* aSource, void* aTarget)
{
    constexpr long double tolerance = BooleanTolerance(S);
    const long double value = qmLoadFloat(S, aSource);
    const bool isFalse = std::fabs(value) <= tolerance;
    qmStoreBoolean(aTarget, !isFalse);
    if (BestFit || isFalse || std::fabs(value - 1) <= tolerance) return qmMappedOk;
    return qmFieldTransformationErrorCode;
}

template <TqmFieldType S, TqmFieldType T, bool BestFit>
uint32_t FloatToInteger(const void* aSource, void* aTarget)
{
    constexpr TqmIntegerRange range = qmIntegerRangeOf(T);
    const long double value = qmLoadFloat(S, aSource);
    int64_t stored;
    if (std::isnan(value) || value < static_cast<long double>(range.Min))
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        stored = range.Min;
    }
    else if (value > static_cast<long double>(range.Max))
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        stored = range.Max;
    }
    else
    {
        if (!BestFit && !qmIsWholeValue(value)) return qmFieldTransformationErrorCode;
        stored = static_cast<int64_t>(qmRoundHalfEven(value));
    }
    qmStoreInteger(aTarget, range, stored);
    return qmMappedOk;
}

template <TqmFieldType S, TqmFieldType T, bool BestFit>
uint32_t FloatToFloat(const void* aSource, void* aTarget)
{
    const long double value = qmLoadFloat(S, aSource);
    if constexpr (FloatRank(T) >= FloatRank(S))
    {
        qmStoreFloat(aTarget, T, value);
        return qmMappedOk;
    }
    else
        return qmStoreNarrowedFloat(aTarget, T, value, BestFit);
}

// The test is on the binary value: decimal fractions a float cannot hold exactly are not whole.
template <TqmFieldType S, bool BestFit> uint32_t FloatToCurrency(const void* aSource, void* aTarget)
{
    const long double scaled = qmLoadFloat(S, aSource) * 10000.0L;
    constexpr long double limit = static_cast<long double>(qmCurrencyLimit);
    int64_t stored;
    if (std::isnan(scaled) || scaled < -limit)
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        stored = -qmCurrencyLimit;
    }
    else if (scaled > limit)
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        stored = qmCurrencyLimit;
    }
    else
    {
        if (!BestFit && !qmIsWholeValue(scaled)) return qmFieldTransformationErrorCode;
        stored = static_cast<int64_t>(qmRoundHalfEven(scaled));
    }
    qmStoreValue(aTarget, stored);
    return qmMappedOk;
}

// Days since 1899-12-30 become the stored day number (0001-01-01 is day 1) and milliseconds. A value
// that is no date (NaN, infinite, before 0001-01-01, beyond the time stamp) is refused rather than
// raised.
uint32_t DoubleToDateTime(const void* aSource, void* aTarget)
{
    const double value = qmLoadValue<double>(aSource);
    if (!std::isfinite(value)) return qmFieldTransformationErrorCode;
    TTimeStamp stamp;
    try
    {
        stamp = DateTimeToTimeStamp(value);
    }
    catch (const Exception&)
    {
        return qmFieldTransformationErrorCode;
    }
    if (stamp.Date < 1) return qmFieldTransformationErrorCode;
    qmStoreValue(aTarget, double(int64_t(stamp.Date) * MSecsPerDay + stamp.Time));
    return qmMappedOk;
}

template <class TClass, TqmFieldType S>
TqmBaseFieldMapper* ProvideFloatMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != S) return nullptr;
    const TqmClass mapperClass = TClass::StaticClass();
    if (aRequest.TargetField->FieldType() == qmtDateTime)
    {
        if (S == qmtDouble) aMapper = qmClassMethod<&DoubleToDateTime>(mapperClass);
        return nullptr;
    }
    const bool bestFit = aRequest.BestFit();
    return qmProvideNumberMapper<TClass, TFloatSource<S>>(
        aRequest, aMapper,
        [](auto T, auto B) { return &FloatToInteger<S, decltype(T)::value, decltype(B)::value>; },
        [](auto T, auto B) { return &FloatToFloat<S, decltype(T)::value, decltype(B)::value>; },
        {qmClassMethod<&FloatToBoolean<S, true>, &FloatToBoolean<S, false>>(mapperClass, bestFit),
         qmClassMethod<&FloatToCurrency<S, true>, &FloatToCurrency<S, false>>(mapperClass, bestFit),
         qmClassMethod<&qmCopyBytes<FloatWidth(S)>>(mapperClass), FloatWidth(S)});
}

// ---------------------------------------------------------------------------------------------------
// Currency and BCD sources: c ten-thousandths.

struct TCurrencySource
{
    using Value = int64_t;
    static constexpr int BcdDirectDigits = 0;

    static Value Load(const void* aSource) { return qmLoadValue<int64_t>(aSource); }
    static std::u16string Text(Value aValue, const FormatSettings& aSettings)
    {
        return qmFloatToStr(static_cast<long double>(aValue) / 10000.0L, aSettings);
    }
    static int Digit(Value aValue)
    {
        return aValue >= 0 && aValue <= 90000 && aValue % 10000 == 0 ? int(aValue / 10000) : -1;
    }
    static bool Decimal(Value aValue, TBcd& aDecimal)
    {
        aDecimal = CurrToBcd(aValue);
        return true;
    }
    // Fifteen digits with a sign and the separator; the extremes round to fifteen digits.
    static std::vector<std::u16string> WidestTexts(const FormatSettings& aSettings)
    {
        return {Text(-999999999999999, aSettings), Text(INT64_MIN, aSettings)};
    }
};

// c / 10000 rounded to the nearest whole value, ties to even.
int64_t RoundCurrency(int64_t aValue)
{
    int64_t quotient = aValue / 10000;
    const int64_t remainder = aValue % 10000;
    const int64_t half = remainder < 0 ? -remainder : remainder;
    if (half > 5000 || (half == 5000 && quotient % 2 != 0)) quotient += aValue < 0 ? -1 : 1;
    return quotient;
}

template <bool BestFit> uint32_t CurrencyToBoolean(const void* aSource, void* aTarget)
{
    const int64_t value = qmLoadValue<int64_t>(aSource);
    if (!BestFit && value != 0 && value != 10000) return qmFieldTransformationErrorCode;
    qmStoreBoolean(aTarget, value != 0);
    return qmMappedOk;
}

// A whole bound in ten-thousandths; Int64's bounds lie beyond every Currency.
constexpr int64_t ScaledBound(int64_t aWhole)
{
    if (aWhole > qmCurrencyWholeLimit) return INT64_MAX;
    if (aWhole < -qmCurrencyWholeLimit) return INT64_MIN;
    return aWhole * 10000;
}

// The bounds are compared in ten-thousandths; every Currency has a whole part an Int64 holds.
template <TqmFieldType T, bool BestFit> uint32_t CurrencyToInteger(const void* aSource, void* aTarget)
{
    constexpr TqmIntegerRange range = qmIntegerRangeOf(T);
    const int64_t value = qmLoadValue<int64_t>(aSource);
    int64_t stored;
    if (value < ScaledBound(range.Min) || value > ScaledBound(range.Max))
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        stored = value < 0 ? range.Min : range.Max;
    }
    else
    {
        if (!BestFit && value % 10000 != 0) return qmFieldTransformationErrorCode;
        stored = RoundCurrency(value);
    }
    qmStoreInteger(aTarget, range, stored);
    return qmMappedOk;
}

// Every Currency lies within the float ranges.
template <TqmFieldType T> uint32_t CurrencyToFloat(const void* aSource, void* aTarget)
{
    const int64_t value = qmLoadValue<int64_t>(aSource);
    if constexpr (T == qmtDouble)
        qmStoreValue(aTarget, CurrencyToDouble(value));
    else
        qmStoreFloat(aTarget, T, static_cast<long double>(value) / 10000.0L);
    return qmMappedOk;
}

uint32_t CurrencyToCurrency(const void* aSource, void* aTarget)
{
    const int64_t value = qmLoadValue<int64_t>(aSource);
    qmStoreValue(aTarget, value == INT64_MIN ? -qmCurrencyLimit : value);
    return qmMappedOk;
}

} // namespace

TqmBaseFieldMapper* TqmSingleMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                   TqmMappingMethod& aMapper)
{
    return ProvideFloatMapper<TqmSingleMapper, qmtSingle>(aRequest, aMapper);
}

TqmBaseFieldMapper* TqmDoubleMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                   TqmMappingMethod& aMapper)
{
    return ProvideFloatMapper<TqmDoubleMapper, qmtDouble>(aRequest, aMapper);
}

TqmBaseFieldMapper* TqmExtendedMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                     TqmMappingMethod& aMapper)
{
    return ProvideFloatMapper<TqmExtendedMapper, qmtExtended>(aRequest, aMapper);
}

TqmBaseFieldMapper* TqmCurrencyMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                     TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    const TqmFieldType source = aRequest.SourceField->FieldType();
    if (source != qmtCurrency && source != qmtBCD) return nullptr;
    const TqmClass mapperClass = StaticClass();
    return qmProvideNumberMapper<TqmCurrencyMapper, TCurrencySource>(
        aRequest, aMapper,
        [](auto T, auto B) { return &CurrencyToInteger<decltype(T)::value, decltype(B)::value>; },
        [](auto T, auto) { return &CurrencyToFloat<decltype(T)::value>; },
        {qmClassMethod<&CurrencyToBoolean<true>, &CurrencyToBoolean<false>>(mapperClass, aRequest.BestFit()),
         qmClassMethod<&CurrencyToCurrency>(mapperClass), qmClassMethod<&qmCopyBytes<8>>(mapperClass), 8});
}

} // namespace qm
