// Formatted BCD, the variable-precision decimal, to and from the integer, float, Currency and BCD types.
// A field of precision P (its units) and scale D (its decimal places) stores the first
// (P + 1) div 2 + 2 bytes of the 34-byte decimal record: precision, sign and scale, packed digits. A
// stored value is widened into a zero-filled record (and checked: a damaged value is refused, never
// read past its field); a value is fitted to P and D by dropping the digits that do not fit, which
// checking refuses when one of them is not zero.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "dictionary/qmsdFmtBcd.h"
#include "platform/Convert.h"

#include <algorithm>
#include <cmath>
#include <locale.h>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmFmtBCDMapper)

namespace
{

// The absolute difference a float target may show against the decimal when checking.
constexpr long double FloatTolerance(TqmFieldType aType)
{
    return aType == qmtSingle ? 1E-7L : 1E-15L;
}

// A stored value widened into a whole record; false for one its field cannot hold (a precision beyond
// the field's bytes, a scale beyond the precision, a nibble above 9).
bool LoadFmtBcd(const void* aSource, int32_t aLength, TBcd& aValue)
{
    aValue = TBcd();
    std::memcpy(&aValue, aSource, size_t(std::clamp(aLength, 0, int32_t(sizeof(TBcd)))));
    if (aValue.Precision < 1 || aValue.Precision > MaxFMTBcdFractionSize ||
        (aValue.Precision + 1) / 2 + 2 > aLength || aValue.Places() > aValue.Precision)
        return false;
    for (int i = 0; i < aValue.Precision; ++i)
        if (aValue.Digit(i) > 9) return false;
    return true;
}

// A non-zero digit lies beyond aPlaces decimals.
bool HasDigitsBeyond(const TBcd& aValue, int aPlaces)
{
    for (int i = aValue.Precision - (aValue.Places() - aPlaces); i < aValue.Precision; ++i)
        if (i >= 0 && aValue.Digit(i) != 0) return true;
    return false;
}

class TFmtBcdInstance final : public TqmFmtBCDMapper
{
  public:
    explicit TFmtBcdInstance(const TqmMapperRequest& aRequest)
        : fSourceType(aRequest.SourceField->FieldType()), fSourceLength(aRequest.SourceField->Length()),
          fTargetType(aRequest.TargetField->FieldType()), fTargetLength(aRequest.TargetField->Length()),
          fTargetUnits(aRequest.TargetField->Units()), fTargetDecPl(aRequest.TargetField->DecPl()),
          fBestFit(aRequest.BestFit())
    {
        const TqmFieldDescriptor* source = aRequest.SourceField;
        fSameLayout = fSourceType == fTargetType && fSourceLength == fTargetLength &&
                      source->Units() == fTargetUnits && source->DecPl() == fTargetDecPl;
    }

    TqmMappingMethod Method() const
    {
        if (fTargetType == qmtFmtBCD)
        {
            if (fSameLayout) return qmInstanceMethod<&TFmtBcdInstance::Copy>(this);
            return qmInstanceMethod<&TFmtBcdInstance::ToFmtBcd>(this);
        }
        if (qmIntegerFieldTypes.Contains(fTargetType))
            return qmInstanceMethod<&TFmtBcdInstance::ToInteger>(this);
        if (qmFloatFieldTypes.Contains(fTargetType)) return qmInstanceMethod<&TFmtBcdInstance::ToFloat>(this);
        return qmInstanceMethod<&TFmtBcdInstance::ToCurrency>(this);
    }

  private:
    uint32_t Copy(const void* aSource, void* aTarget) const
    {
        std::memcpy(aTarget, aSource, size_t(fTargetLength));
        return qmMappedOk;
    }

    // The source value as a decimal; false for a value that has none (a float whose text needs an
    // exponent, NaN, an infinity, a damaged decimal).
    bool Decimal(const void* aSource, TBcd& aValue) const
    {
        if (qmIntegerFieldTypes.Contains(fSourceType))
        {
            aValue = Int64ToBcd(qmLoadInteger(fSourceType, aSource));
            return true;
        }
        switch (fSourceType)
        {
        case qmtSingle:
        case qmtDouble:
            return qmFloatToDecimal(qmLoadFloat(fSourceType, aSource), aValue);
        case qmtExtended:
        {
            const long double value = qmLoadFloat(fSourceType, aSource);
            if (!std::isfinite(value)) return false;
            try
            {
                FloatRecToFmtBcd(FloatToDecimal(value, 19), aValue);
            }
            catch (const EqmBcdException&)
            {
                return false;
            }
            return true;
        }
        case qmtCurrency:
        case qmtBCD:
            aValue = CurrToBcd(qmLoadValue<int64_t>(aSource));
            return true;
        default:
            return LoadFmtBcd(aSource, fSourceLength, aValue);
        }
    }

    uint32_t ToFmtBcd(const void* aSource, void* aTarget) const
    {
        TBcd value, fitted;
        if (!Decimal(aSource, value)) return qmFieldTransformationErrorCode;
        if (BcdToFmtBcd(value, fitted, fTargetUnits, fTargetDecPl) != 0 && !fBestFit)
            return qmFieldTransformationErrorCode;
        std::memcpy(aTarget, &fitted, size_t(std::min<int32_t>(fTargetLength, sizeof(TBcd))));
        return qmMappedOk;
    }

    // Checking takes whole values only; best fit drops the fraction (toward zero) and clamps. A value
    // beyond 64 bits is refused either way.
    uint32_t ToInteger(const void* aSource, void* aTarget) const
    {
        TBcd value;
        if (!LoadFmtBcd(aSource, fSourceLength, value)) return qmFieldTransformationErrorCode;
        std::u16string text = BcdToStr(value, u'.');
        const size_t point = text.find(u'.');
        if (point != std::u16string::npos)
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            text.resize(point);
        }
        int64_t whole = 0;
        if (!TryStrToInt64(text, whole)) return qmFieldTransformationErrorCode;
        return qmStoreIntegerIn(aTarget, qmIntegerRangeOf(fTargetType), whole, fBestFit);
    }

    // Checking refuses a value the float does not hold within its tolerance (Extended aside); that is
    // its only test, so a value too small for the float's normal range becomes what the float holds.
    uint32_t ToFloat(const void* aSource, void* aTarget) const
    {
        TBcd value;
        if (!LoadFmtBcd(aSource, fSourceLength, value)) return qmFieldTransformationErrorCode;
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        const std::u16string text = BcdToStr(value, u'.');
        const long double read = strtold_l(std::string(text.begin(), text.end()).c_str(), nullptr, cLocale);
        if (!fBestFit && fTargetType != qmtExtended)
        {
            const long double stored = fTargetType == qmtSingle ? static_cast<long double>(float(read))
                                                                : static_cast<long double>(double(read));
            if (std::fabs(stored - read) > FloatTolerance(fTargetType)) return qmFieldTransformationErrorCode;
        }
        return qmStoreNarrowedFloat(aTarget, fTargetType, read, true);
    }

    // Currency: checking refuses digits beyond four decimals, best fit rounds them (ties to even); a
    // value beyond the range is refused either way. BCD: the common rule for the target's precision.
    uint32_t ToCurrency(const void* aSource, void* aTarget) const
    {
        TBcd value;
        if (!LoadFmtBcd(aSource, fSourceLength, value)) return qmFieldTransformationErrorCode;
        if (fTargetType == qmtBCD)
            return qmStoreDecimalAsBcd(aTarget, value, fTargetUnits, fTargetDecPl, fBestFit);
        int64_t currency = 0;
        if ((!fBestFit && HasDigitsBeyond(value, 4)) || !BcdToCurrency(value, currency))
            return qmFieldTransformationErrorCode;
        qmStoreValue(aTarget, currency);
        return qmMappedOk;
    }

    TqmFieldType fSourceType;
    int32_t fSourceLength;
    TqmFieldType fTargetType;
    int32_t fTargetLength;
    int32_t fTargetUnits;
    int32_t fTargetDecPl;
    bool fBestFit;
    bool fSameLayout = false;
};

} // namespace

TqmBaseFieldMapper* TqmFmtBCDMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                   TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    const TqmFieldType source = aRequest.SourceField->FieldType();
    const TqmFieldType target = aRequest.TargetField->FieldType();
    const bool served =
        (source == qmtFmtBCD && (target == qmtFmtBCD || qmFmtBcdPartnerTypes.Contains(target))) ||
        (target == qmtFmtBCD && qmFmtBcdPartnerTypes.Contains(source));
    if (!served) return nullptr;
    auto* instance = qmNew<TFmtBcdInstance>(aRequest);
    aMapper = instance->Method();
    return instance;
}

} // namespace qm
