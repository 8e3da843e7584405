#pragma once
// The conversion rules the number and date/time mappers share: loading and storing values in their
// record forms, the integer target ranges, rounding and narrowing of floats, Boolean and BCD targets,
// the format settings of a text target, and the instance a number source creates for its character,
// text and BCD targets.
//
// Record forms (little-endian): Boolean 1 byte ($00 False, $FF True); integers in their width; Single 4,
// Double 8, Extended 10 bytes; Currency and BCD a signed 64-bit count of ten-thousandths, a BCD field
// also limited to its units (precision) and decimal places (scale, 0 to 4).

#include "conversion/qmsdFieldMapperBase.h"
#include "conversion/qmsdFieldMapperText.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdTypes.h"
#include "platform/Bcd.h"
#include "platform/Format.h"

#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm
{

// Record images give no alignment: values are copied in and out.
template <class T> T qmLoadValue(const void* aSource)
{
    T value;
    std::memcpy(&value, aSource, sizeof(T));
    return value;
}

template <class T> void qmStoreValue(void* aTarget, const T& aValue)
{
    std::memcpy(aTarget, &aValue, sizeof(T));
}

// The routine that copies the first Width bytes of the source.
template <int Width> uint32_t qmCopyBytes(const void* aSource, void* aTarget)
{
    std::memcpy(aTarget, aSource, Width);
    return qmMappedOk;
}

// ---------------------------------------------------------------------------------------------------
// Integers

inline constexpr TqmFieldTypes qmIntegerFieldTypes{qmtByte, qmtWord16, qmtWord32, qmtAutoInc, qmtRecRev,
                                                   qmtInt8, qmtInt16,  qmtInt32,  qmtInt64};
inline constexpr TqmFieldTypes qmFloatFieldTypes{qmtSingle, qmtDouble, qmtExtended};
// The types that convert to and from formatted BCD.
inline constexpr TqmFieldTypes qmFmtBcdPartnerTypes{
    qmtByte,  qmtWord16, qmtWord32, qmtAutoInc, qmtRecRev,   qmtInt8,     qmtInt16,
    qmtInt32, qmtInt64,  qmtSingle, qmtDouble,  qmtExtended, qmtCurrency, qmtBCD};

// The values an integer type holds and its width in bytes.
struct TqmIntegerRange
{
    int64_t Min;
    int64_t Max;
    int32_t Width;

    bool Contains(int64_t aValue) const { return aValue >= Min && aValue <= Max; }
    bool Contains(const TqmIntegerRange& aOther) const { return aOther.Min >= Min && aOther.Max <= Max; }
};

constexpr TqmIntegerRange qmIntegerRangeOf(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtByte:
        return {0, 255, 1};
    case qmtWord16:
        return {0, 65535, 2};
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        return {0, 4294967295, 4};
    case qmtInt8:
        return {-128, 127, 1};
    case qmtInt16:
        return {-32768, 32767, 2};
    case qmtInt32:
        return {INT32_MIN, INT32_MAX, 4};
    default:
        return {INT64_MIN, INT64_MAX, 8};
    }
}

// Calls aCall with std::integral_constant<TqmFieldType, T> for an integer type T; for any other type
// answers a value-initialised result.
template <class F> auto qmWithIntegerType(TqmFieldType aType, F&& aCall)
{
    using C = std::integral_constant<TqmFieldType, qmtInt32>;
    switch (aType)
    {
    case qmtByte:
        return aCall(std::integral_constant<TqmFieldType, qmtByte>{});
    case qmtWord16:
        return aCall(std::integral_constant<TqmFieldType, qmtWord16>{});
    case qmtWord32:
        return aCall(std::integral_constant<TqmFieldType, qmtWord32>{});
    case qmtAutoInc:
        return aCall(std::integral_constant<TqmFieldType, qmtAutoInc>{});
    case qmtRecRev:
        return aCall(std::integral_constant<TqmFieldType, qmtRecRev>{});
    case qmtInt8:
        return aCall(std::integral_constant<TqmFieldType, qmtInt8>{});
    case qmtInt16:
        return aCall(std::integral_constant<TqmFieldType, qmtInt16>{});
    case qmtInt32:
        return aCall(C{});
    case qmtInt64:
        return aCall(std::integral_constant<TqmFieldType, qmtInt64>{});
    default:
        return decltype(aCall(C{})){};
    }
}

// The same for the float types Single, Double and Extended.
template <class F> auto qmWithFloatType(TqmFieldType aType, F&& aCall)
{
    using C = std::integral_constant<TqmFieldType, qmtDouble>;
    switch (aType)
    {
    case qmtSingle:
        return aCall(std::integral_constant<TqmFieldType, qmtSingle>{});
    case qmtDouble:
        return aCall(C{});
    case qmtExtended:
        return aCall(std::integral_constant<TqmFieldType, qmtExtended>{});
    default:
        return decltype(aCall(C{})){};
    }
}

// The value of an integer field of the type (the unsigned ones zero-extended).
int64_t qmLoadInteger(TqmFieldType aType, const void* aSource);

// The method for an integer or float target type (none for another type) of a family of routines.
// aRoutineOf is a lambda without captures that answers the routine for
// (std::integral_constant<TqmFieldType, T>, std::bool_constant<BestFit>).
template <class F>
TqmMappingMethod qmNumberTargetMethod(TqmClass aClass, TqmFieldType aTarget, bool aBestFit, F aRoutineOf)
{
    (void)aRoutineOf;
    auto method = [&](auto T) -> TqmMappingMethod
    {
        constexpr auto bestFit = F{}(decltype(T){}, std::true_type{});
        constexpr auto check = F{}(decltype(T){}, std::false_type{});
        return qmClassMethod<bestFit, check>(aClass, aBestFit);
    };
    if (qmIntegerFieldTypes.Contains(aTarget)) return qmWithIntegerType(aTarget, method);
    return qmWithFloatType(aTarget, method);
}

// Stores a value of the range in the type's width.
inline void qmStoreInteger(void* aTarget, const TqmIntegerRange& aRange, int64_t aValue)
{
    std::memcpy(aTarget, &aValue, size_t(aRange.Width));
}

// Best fit clamps to the range; checking refuses a value outside it with 10002.
inline uint32_t qmStoreIntegerIn(void* aTarget, const TqmIntegerRange& aRange, int64_t aValue, bool aBestFit)
{
    if (!aRange.Contains(aValue))
    {
        if (!aBestFit) return qmFieldTransformationErrorCode;
        aValue = aValue < aRange.Min ? aRange.Min : aRange.Max;
    }
    qmStoreInteger(aTarget, aRange, aValue);
    return qmMappedOk;
}

// ---------------------------------------------------------------------------------------------------
// Floats

// The nearest integer, ties to the even neighbour.
long double qmRoundHalfEven(long double aValue);
// The fractional part, in extended precision, is within 1E-16 of zero.
bool qmIsWholeValue(long double aValue);
long double qmLoadFloat(TqmFieldType aType, const void* aSource);
// Rounded to the type's precision (Single, Double or Extended).
void qmStoreFloat(void* aTarget, TqmFieldType aType, long double aValue);
// A value of a wider float into a narrower type: best fit stores the largest finite value with the
// value's sign beyond the type's range (the positive one for NaN); checking refuses NaN, values beyond
// the range and non-zero values below the smallest normal one with 10002. Extended takes every value.
uint32_t qmStoreNarrowedFloat(void* aTarget, TqmFieldType aType, long double aValue, bool aBestFit);

// ---------------------------------------------------------------------------------------------------
// Currency, Boolean, BCD

// Whole values a Currency holds: ±922337203685477 (stored × 10000).
inline constexpr int64_t qmCurrencyWholeLimit = 922337203685477;
// A value beyond the Currency range stores this with its sign: -…5808 is never stored.
inline constexpr int64_t qmCurrencyLimit = INT64_MAX;

inline void qmStoreBoolean(void* aTarget, bool aValue)
{
    *static_cast<uint8_t*>(aTarget) = aValue ? 0xFF : 0x00;
}

// The common rule for BCD targets: the decimal is fitted to aUnits digits with aDecPl places (digits
// beyond the places and integer digits beyond units - places are dropped) and stored as a Currency.
// Checking refuses a dropped non-zero digit with 10002; best fit stores what fits.
uint32_t qmStoreDecimalAsBcd(void* aTarget, const TBcd& aValue, int32_t aUnits, int32_t aDecPl,
                             bool aBestFit);
// The decimal a float becomes on its way to a packed decimal: its general text with 15 digits read
// back. False for a value whose text has an exponent (zero aside, beyond 1E-5 <= |x| < 1E15), NaN and
// the infinities.
bool qmFloatToDecimal(long double aValue, TBcd& aDecimal);

// ---------------------------------------------------------------------------------------------------
// Text

// The format settings for text a mapper writes into aField (or reads from it): those of the field's
// locale, else of the system default locale. Shared and never changed.
const FormatSettings& qmFieldFormatSettings(TqmFieldDescriptor* aField);
// The largest room any of the texts takes in the target.
int32_t qmWidestLength(const TqmTextTarget& aTarget, std::initializer_list<std::u16string_view> aTexts);
int32_t qmWidestLength(const TqmTextTarget& aTarget, const std::vector<std::u16string>& aTexts);
// The action text of a conversion error: "<class>.<routine>/<function>".
std::u16string qmMapperAction(TqmClass aClass, std::u16string_view aRoutine, std::u16string_view aFunction);
// The routine name of a mapping into a type: "To" and the type's value name without "qmt".
std::u16string qmToRoutineName(TqmFieldType aType, std::u16string_view aSuffix = {});

// The first character of aText in a Char field (its first byte in aCodePage) or a WideChar field
// (its first unit); the zero character for an empty text.
void qmStoreFirstCharacter(void* aTarget, bool aWide, uint16_t aCodePage, std::u16string_view aText,
                           std::u16string_view aAction);
// The digit's character in a Char or WideChar field.
void qmStoreDigitCharacter(void* aTarget, bool aWide, int aDigit);

// ---------------------------------------------------------------------------------------------------
// Number sources into character, text and BCD targets

// What the instance needs of a number source: its value (Load), the text of a value in the format
// settings (Text), the digit a value is when it is exactly one of 0 to 9, else -1 (Digit), its decimal
// (Decimal, false when it has none), texts at least as wide as any value's (WidestTexts), and the
// integer digits a BCD target needs to take every value without fitting (BcdDirectDigits, 0 = never).
template <class S>
concept TqmNumberSource = requires(const void* aSource, const FormatSettings& aSettings, TBcd& aDecimal)
{
    {
        S::Load(aSource)
        } -> std::same_as<typename S::Value>;
    {
        S::Text(S::Load(aSource), aSettings)
        } -> std::same_as<std::u16string>;
    {
        S::Digit(S::Load(aSource))
        } -> std::same_as<int>;
    {
        S::Decimal(S::Load(aSource), aDecimal)
        } -> std::same_as<bool>;
    {
        S::WidestTexts(aSettings)
        } -> std::same_as<std::vector<std::u16string>>;
    {
        S::BcdDirectDigits
        } -> std::convertible_to<int>;
};

// The instance a number mapper class creates for a Char, WideChar, ShortString, NullString, WideString
// or BCD target. Character targets: best fit stores the first character of the text, checking only a
// value that is one digit. Text targets: the common text rule, where checking uses the best-fit routine
// when the widest text of the source fits. BCD targets: the common BCD rule; a value without a decimal
// form is refused with 10002 in both behaviours.
template <class TClass, TqmNumberSource TSource> class TqmNumberTargetMapper final : public TClass
{
  public:
    // Nil with aMapper unassigned for a target of another type.
    static TqmBaseFieldMapper* Create(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
    {
        aMapper.Clear();
        switch (aRequest.TargetField->FieldType())
        {
        case qmtChar:
        case qmtWideChar:
        case qmtShortString:
        case qmtNullString:
        case qmtWideString:
        case qmtBCD:
            break;
        default:
            return nullptr;
        }
        auto* instance = qmNew<TqmNumberTargetMapper>(aRequest);
        aMapper = instance->Method();
        return instance;
    }

    explicit TqmNumberTargetMapper(const TqmMapperRequest& aRequest)
        : fTargetType(aRequest.TargetField->FieldType()), fBestFit(aRequest.BestFit()),
          fSettings(&qmFieldFormatSettings(aRequest.TargetField)),
          fText(TqmTextTarget::Of(aRequest.TargetField)), fTargetUnits(aRequest.TargetField->Units()),
          fTargetDecPl(aRequest.TargetField->DecPl()),
          fAction(qmMapperAction(TClass::StaticClass(), qmToRoutineName(fTargetType), u"WideCharToMultiByte"))
    {
        fTextBestFit = fBestFit;
        if (!fBestFit &&
            (fTargetType == qmtShortString || fTargetType == qmtNullString || fTargetType == qmtWideString))
            fTextBestFit = qmWidestLength(fText, TSource::WidestTexts(*fSettings)) <= fText.Capacity();
        fBcdDirect = TSource::BcdDirectDigits > 0 && fTargetUnits - fTargetDecPl >= TSource::BcdDirectDigits;
    }

  private:
    TqmMappingMethod Method() const
    {
        switch (fTargetType)
        {
        case qmtChar:
        case qmtWideChar:
            return fBestFit ? qmInstanceMethod<&TqmNumberTargetMapper::ToCharacter>(this)
                            : qmInstanceMethod<&TqmNumberTargetMapper::ToCharacterCheck>(this);
        case qmtBCD:
            return qmInstanceMethod<&TqmNumberTargetMapper::ToBcd>(this);
        default:
            return qmInstanceMethod<&TqmNumberTargetMapper::ToText>(this);
        }
    }

    uint32_t ToCharacter(const void* aSource, void* aTarget) const
    {
        qmStoreFirstCharacter(aTarget, fTargetType == qmtWideChar, fText.CodePage,
                              TSource::Text(TSource::Load(aSource), *fSettings), fAction);
        return qmMappedOk;
    }

    uint32_t ToCharacterCheck(const void* aSource, void* aTarget) const
    {
        const int digit = TSource::Digit(TSource::Load(aSource));
        if (digit < 0) return qmFieldTransformationErrorCode;
        qmStoreDigitCharacter(aTarget, fTargetType == qmtWideChar, digit);
        return qmMappedOk;
    }

    uint32_t ToText(const void* aSource, void* aTarget) const
    {
        return fText.Store(aTarget, TSource::Text(TSource::Load(aSource), *fSettings), fTextBestFit, fAction);
    }

    uint32_t ToBcd(const void* aSource, void* aTarget) const
    {
        TBcd decimal;
        if (!TSource::Decimal(TSource::Load(aSource), decimal)) return qmFieldTransformationErrorCode;
        if (fBcdDirect)
        {
            int64_t currency = 0;
            BcdToCurr(decimal, currency);
            qmStoreValue(aTarget, currency);
            return qmMappedOk;
        }
        return qmStoreDecimalAsBcd(aTarget, decimal, fTargetUnits, fTargetDecPl, fBestFit);
    }

    TqmFieldType fTargetType;
    bool fBestFit;
    bool fTextBestFit = false;
    bool fBcdDirect = false;
    const FormatSettings* fSettings;
    TqmTextTarget fText;
    int32_t fTargetUnits;
    int32_t fTargetDecPl;
    std::u16string fAction;
};

// The routines of a number source class for its Boolean and Currency targets and for byte arrays of at
// least Width bytes.
struct TqmNumberRoutines
{
    TqmMappingMethod Boolean;
    TqmMappingMethod Currency;
    TqmMappingMethod ByteArray;
    int32_t Width;
};

// The shape every number source class follows once it has accepted the source: integer and float
// targets through the routine families aIntegers and aFloats (see qmNumberTargetMethod), Boolean,
// Currency and byte-array targets through aRoutines, character, text and BCD targets through its
// TqmNumberTargetMapper instance; other targets get nothing.
template <class TClass, TqmNumberSource TSource, class FIntegers, class FFloats>
TqmBaseFieldMapper* qmProvideNumberMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                          FIntegers aIntegers, FFloats aFloats,
                                          const TqmNumberRoutines& aRoutines)
{
    const TqmClass mapperClass = TClass::StaticClass();
    const TqmFieldType target = aRequest.TargetField->FieldType();
    if (qmIntegerFieldTypes.Contains(target))
        aMapper = qmNumberTargetMethod(mapperClass, target, aRequest.BestFit(), aIntegers);
    else if (qmFloatFieldTypes.Contains(target))
        aMapper = qmNumberTargetMethod(mapperClass, target, aRequest.BestFit(), aFloats);
    else if (target == qmtBoolean)
        aMapper = aRoutines.Boolean;
    else if (target == qmtCurrency)
        aMapper = aRoutines.Currency;
    else if (target == qmtByteArray)
    {
        if (aRequest.TargetField->Units() >= aRoutines.Width) aMapper = aRoutines.ByteArray;
    }
    else
        return TqmNumberTargetMapper<TClass, TSource>::Create(aRequest, aMapper);
    return nullptr;
}

} // namespace qm
