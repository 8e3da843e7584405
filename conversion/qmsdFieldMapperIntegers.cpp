// Boolean and integer sources. Integer values convert exactly where the target holds them; elsewhere
// best fit clamps to the target's range and checking refuses. A Boolean source converts its stored byte
// as the table below says, which is why True ($FF) becomes -1, 255 or 1 depending on the target.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "foundation/qmllUtils.h"

#include <cstdlib>
#include <limits>

namespace qm
{

// Conversion functions for Boolean and integer sources, and the providers that pick one for a pair
// of fields. Source type, target type and, where it matters, best fit or checking are template
// arguments, so the choice is made once, when a provider runs, and a conversion sees only the two
// value addresses. The integer providers differ only in their arguments to one shared template,
// which hands a description of the source type and the conversions to the common number provider.
// The Boolean provider chooses its conversion itself. A provider clears the method first, so a
// pair it does not serve leaves the method unassigned.
QM_FIELD_MAPPER_CLASS_INFO(TqmBooleanMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmByte8Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWord16Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWord32Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmInt8Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmInt16Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmInt32Mapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmInt64Mapper)

namespace
{

// ---------------------------------------------------------------------------------------------------
// Integer sources

// S is the stored type; a BCD target with at least BcdDigits integer digits takes every value unfitted.
template <class S, int BcdDigits> struct TIntegerSource
{
    using Value = int64_t;
    static constexpr int BcdDirectDigits = BcdDigits;

    // Every stored type used here, uint32_t included, fits in int64_t, so widening loses neither
    // value nor sign and the other members need only one value type.
    static Value Load(const void* aSource) { return int64_t(qmLoadValue<S>(aSource)); }
    static std::u16string Text(Value aValue, const FormatSettings&) { return qmInt64ToStr(aValue); }
    // The value as a single decimal digit, or -1 when one character cannot show it: 7 gives 7,
    // while 10 and -3 both give -1.
    static int Digit(Value aValue) { return aValue >= 0 && aValue <= 9 ? int(aValue) : -1; }
    // Always succeeds, since every integer has an exact decimal; the bool result lets a source
    // type report values that have none.
    static bool Decimal(Value aValue, TBcd& aDecimal)
    {
        aDecimal = Int64ToBcd(aValue);
        return true;
    }
    // The longest text of an integer type is that of one of its limits, so these two bound all the
    // others. For int8_t they are "-128" and "127", where the minimum is longer because of its
    // sign; for uint8_t they are "0" and "255", where the maximum is.
    static std::vector<std::u16string> WidestTexts(const FormatSettings&)
    {
        return {qmInt64ToStr(std::numeric_limits<S>::min()), qmInt64ToStr(std::numeric_limits<S>::max())};
    }
};

template <class S, TqmFieldType T, bool BestFit> uint32_t IntegerToInteger(const void* aSource, void* aTarget)
{
    return qmStoreIntegerIn(aTarget, qmIntegerRangeOf(T), qmLoadValue<S>(aSource), BestFit);
}

// Checking takes only 0 and 1, the two values that survive the trip unchanged. Best fit treats any
// non-zero value as True, so -5 becomes True there but is refused when checking.
template <class S, bool BestFit> uint32_t IntegerToBoolean(const void* aSource, void* aTarget)
{
    const int64_t value = qmLoadValue<S>(aSource);
    if (!BestFit && value != 0 && value != 1) return qmFieldTransformationErrorCode;
    qmStoreBoolean(aTarget, value != 0);
    return qmMappedOk;
}

// Rounded to the nearest value of the type (ties to even); never fails.
template <class S, TqmFieldType T> uint32_t IntegerToFloat(const void* aSource, void* aTarget)
{
    qmStoreFloat(aTarget, T, static_cast<long double>(qmLoadValue<S>(aSource)));
    return qmMappedOk;
}

// Only Int64 has values beyond the whole Currency range.
template <class S, bool BestFit> uint32_t IntegerToCurrency(const void* aSource, void* aTarget)
{
    // The limit must be tested before the multiplication below: 10^15 fits in an int64_t, but
    // 10^15 * 10000 = 10^19 does not and would overflow.
    int64_t value = qmLoadValue<S>(aSource);
    if (value < -qmCurrencyWholeLimit || value > qmCurrencyWholeLimit)
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        value = value < 0 ? -qmCurrencyWholeLimit : qmCurrencyWholeLimit;
    }
    // Currency is stored as an integer count of ten-thousandths, so 12 is written as 120000.
    qmStoreValue(aTarget, value * 10000);
    return qmMappedOk;
}

template <class TClass, class S, int BcdDigits>
TqmBaseFieldMapper* ProvideIntegerMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                         TqmFieldTypes aSourceTypes)
{
    aMapper.Clear();
    if (!aSourceTypes.Contains(aRequest.SourceField->FieldType())) return nullptr;
    const TqmClass mapperClass = TClass::StaticClass();
    const bool bestFit = aRequest.BestFit();
    // The lambdas receive the target type and the fit mode as objects whose types carry the
    // constants, hence decltype(T)::value as a template argument. The float lambda ignores the
    // mode because that conversion refuses nothing. The paired methods name the best-fit form
    // first and the checking form second, in step with the bestFit flag.
    return qmProvideNumberMapper<TClass, TIntegerSource<S, BcdDigits>>(
        aRequest, aMapper,
        [](auto T, auto B) { return &IntegerToInteger<S, decltype(T)::value, decltype(B)::value>; },
        [](auto T, auto) { return &IntegerToFloat<S, decltype(T)::value>; },
        {qmClassMethod<&IntegerToBoolean<S, true>, &IntegerToBoolean<S, false>>(mapperClass, bestFit),
         qmClassMethod<&IntegerToCurrency<S, true>, &IntegerToCurrency<S, false>>(mapperClass, bestFit),
         qmClassMethod<&qmCopyBytes<sizeof(S)>>(mapperClass), int32_t(sizeof(S))});
}

// ---------------------------------------------------------------------------------------------------
// Boolean source: the stored byte b, read as itself, as a signed byte, or as the magnitude of that.

enum class TBooleanReading
{
    Byte,
    Signed,
    Magnitude,
};

// The three readings differ only for bytes of $80 and above. $FF reads as 255, -1 or 1, and $80 as
// 128, -128 or 128; $01 is 1 in all three. Targets not listed, such as Int32, get the plain byte.
constexpr TBooleanReading BooleanReadingFor(TqmFieldType aTarget)
{
    switch (aTarget)
    {
    case qmtInt64:
    case qmtSingle:
    case qmtDouble:
    case qmtExtended:
    case qmtCurrency:
    case qmtBCD:
        return TBooleanReading::Signed;
    case qmtWord16:
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        return TBooleanReading::Magnitude;
    default:
        return TBooleanReading::Byte;
    }
}

template <TqmFieldType T> uint32_t BooleanToNumber(const void* aSource, void* aTarget)
{
    const uint8_t stored = *static_cast<const uint8_t*>(aSource);
    int64_t value = stored;
    if constexpr (BooleanReadingFor(T) != TBooleanReading::Byte) value = int8_t(stored);
    // Relies on the signed reading made just before: $FF is already -1 here and becomes 1. Taken
    // from the unsigned byte it would stay 255.
    if constexpr (BooleanReadingFor(T) == TBooleanReading::Magnitude) value = std::llabs(value);
    // A Boolean target keeps the stored byte as it is, so $FF stays $FF and is not reduced to 0 or
    // 1. Currency and BCD share the scaled form: $FF reads as -1 and is stored as -10000.
    if constexpr (T == qmtBoolean)
        qmStoreValue(aTarget, stored);
    else if constexpr (T == qmtCurrency || T == qmtBCD)
        qmStoreValue(aTarget, value * 10000);
    else if constexpr (qmFloatFieldTypes.Contains(T))
        qmStoreFloat(aTarget, T, static_cast<long double>(value));
    else
        qmStoreInteger(aTarget, qmIntegerRangeOf(T), value);
    return qmMappedOk;
}

// Any non-zero byte counts as True, so $01 and $FF both give '1'.
char BooleanDigit(const void* aSource)
{
    return *static_cast<const uint8_t*>(aSource) != 0 ? '1' : '0';
}

// Stores the truth value and not the source byte, so $01 and $FF leave the same result, unlike the
// Boolean-to-Boolean case.
uint32_t BooleanToByteArray(const void* aSource, void* aTarget)
{
    qmStoreBoolean(aTarget, *static_cast<const uint8_t*>(aSource) != 0);
    return qmMappedOk;
}

template <TqmFieldType T> uint32_t BooleanToText(const void* aSource, void* aTarget)
{
    const char digit = BooleanDigit(aSource);
    // The length is in bytes: room for the digit and one more unit, which is 4 for two UTF-16
    // units and 2 for two single bytes. The single-character targets do not use it.
    const TqmTextTarget target{T, T == qmtWideString ? 4 : 2, 0};
    if constexpr (T == qmtChar)
        *static_cast<char*>(aTarget) = digit;
    else if constexpr (T == qmtWideChar)
        qmStoreDigitCharacter(aTarget, true, digit - '0');
    else if constexpr (T == qmtWideString)
    {
        const char16_t unit = char16_t(digit);
        target.PutUnits(aTarget, &unit, 1);
    }
    else
        target.PutBytes(aTarget, &digit, 1);
    return qmMappedOk;
}

} // namespace

// Returns nullptr even on success, because these conversions are class methods and need no
// instance. Whether the pair is served shows only in aMapper.
TqmBaseFieldMapper* TqmBooleanMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                    TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != qmtBoolean) return nullptr;
    const TqmClass mapperClass = StaticClass();
    const TqmFieldType target = aRequest.TargetField->FieldType();
    // The fit mode is passed as a fixed false and ignored by the lambda, since a Boolean converts
    // the same way in both modes.
    if (qmIntegerFieldTypes.Contains(target) || qmFloatFieldTypes.Contains(target))
        aMapper = qmNumberTargetMethod(mapperClass, target, false,
                                       [](auto T, auto) { return &BooleanToNumber<decltype(T)::value>; });
    else if (target == qmtChar || target == qmtWideChar || qmStringFieldTypes.Contains(target) ||
             target == qmtByteArray)
    {
        // Room for one character (or byte) and whatever the form adds around it.
        if (aRequest.TargetField->Units() < 1) return nullptr;
        switch (target)
        {
        case qmtChar:
            aMapper = qmClassMethod<&BooleanToText<qmtChar>>(mapperClass);
            break;
        case qmtWideChar:
            aMapper = qmClassMethod<&BooleanToText<qmtWideChar>>(mapperClass);
            break;
        case qmtShortString:
            aMapper = qmClassMethod<&BooleanToText<qmtShortString>>(mapperClass);
            break;
        case qmtNullString:
            aMapper = qmClassMethod<&BooleanToText<qmtNullString>>(mapperClass);
            break;
        case qmtWideString:
            aMapper = qmClassMethod<&BooleanToText<qmtWideString>>(mapperClass);
            break;
        default:
            aMapper = qmClassMethod<&BooleanToByteArray>(mapperClass);
            break;
        }
    }
    else if (target == qmtBoolean)
        aMapper = qmClassMethod<&BooleanToNumber<qmtBoolean>>(mapperClass);
    else if (target == qmtCurrency)
        aMapper = qmClassMethod<&BooleanToNumber<qmtCurrency>>(mapperClass);
    else if (target == qmtBCD)
        aMapper = qmClassMethod<&BooleanToNumber<qmtBCD>>(mapperClass);
    return nullptr;
}

TqmBaseFieldMapper* TqmByte8Mapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    // The last template argument is the digit count of the type's largest magnitude: 255 needs 3.
    return ProvideIntegerMapper<TqmByte8Mapper, uint8_t, 3>(aRequest, aMapper, {qmtByte});
}

TqmBaseFieldMapper* TqmWord16Mapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                   TqmMappingMethod& aMapper)
{
    return ProvideIntegerMapper<TqmWord16Mapper, uint16_t, 5>(aRequest, aMapper, {qmtWord16});
}

TqmBaseFieldMapper* TqmWord32Mapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                   TqmMappingMethod& aMapper)
{
    // The three field types share one unsigned 32-bit form, whose maximum, 4294967295, has 10
    // digits.
    return ProvideIntegerMapper<TqmWord32Mapper, uint32_t, 10>(aRequest, aMapper,
                                                               {qmtWord32, qmtAutoInc, qmtRecRev});
}

TqmBaseFieldMapper* TqmInt8Mapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    // The sign is not counted: -128 has 3 digits, like 127.
    return ProvideIntegerMapper<TqmInt8Mapper, int8_t, 3>(aRequest, aMapper, {qmtInt8});
}

TqmBaseFieldMapper* TqmInt16Mapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideIntegerMapper<TqmInt16Mapper, int16_t, 5>(aRequest, aMapper, {qmtInt16});
}

TqmBaseFieldMapper* TqmInt32Mapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideIntegerMapper<TqmInt32Mapper, int32_t, 10>(aRequest, aMapper, {qmtInt32});
}

TqmBaseFieldMapper* TqmInt64Mapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    // Int64 values may have more digits than any BCD target: always fitted.
    return ProvideIntegerMapper<TqmInt64Mapper, int64_t, 0>(aRequest, aMapper, {qmtInt64});
}

} // namespace qm
