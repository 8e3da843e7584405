// Text parsed into values: ShortString, NullString and WideString sources into Boolean, characters,
// numbers, Currency and BCD, dates and times, byte arrays and GUIDs. 8-bit text is decoded with the
// source field's code page; dates and times are read with its locale's format settings, numbers with
// "." as the decimal point whatever the locale. Best fit stores the nearest value (or the type's
// default for a text that is no value); checking refuses a text that is no value, or a value the
// target cannot hold, with 10002.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "conversion/qmsdFieldMapperText.h"
#include "dictionary/qmsdFmtBcd.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmShortStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmNullStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWideStringMapper)

namespace
{

constexpr std::array<std::u16string_view, 5> kTrueWords = {u"1", u"Y", u"Yes", u"T", u"True"};
constexpr std::array<std::u16string_view, 5> kFalseWords = {u"0", u"N", u"No", u"F", u"False"};

// Equal but for the case of ASCII letters.
bool SameWord(std::u16string_view a, std::u16string_view b)
{
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

template <size_t N> bool IsOneOf(std::u16string_view aText, const std::array<std::u16string_view, N>& aWords)
{
    for (std::u16string_view word : aWords)
        if (SameWord(aText, word)) return true;
    return false;
}

enum class TParsed
{
    Valid,
    Beyond, // a well-formed number outside the parser's range: its sign says on which side
    Invalid,
};

// The runtime's integer grammar (blanks, sign, decimal or "$", "x", "0x" hexadecimal), 32 or 64 bits
// wide; a number beyond the width is told apart so that best fit can clamp it.
TParsed ParseInteger(std::u16string_view aText, bool aWide, int64_t& aValue)
{
    if (aWide)
    {
        if (TryStrToInt64(aText, aValue)) return TParsed::Valid;
    }
    else
    {
        int32_t value = 0;
        if (TryStrToInt(aText, value))
        {
            aValue = value;
            return TParsed::Valid;
        }
    }
    size_t i = aText.find_first_not_of(u' ');
    if (i == std::u16string_view::npos) return TParsed::Invalid;
    const bool negative = aText[i] == u'-';
    if (aText[i] == u'-' || aText[i] == u'+') ++i;
    std::u16string_view digits = u"0123456789";
    for (std::u16string_view prefix : {u"$", u"0x", u"0X", u"x", u"X"})
        if (aText.substr(i).starts_with(prefix))
        {
            i += prefix.size();
            digits = u"0123456789abcdefABCDEF";
            break;
        }
    if (i == aText.size() || aText.find_first_not_of(digits, i) != std::u16string_view::npos)
        return TParsed::Invalid;
    aValue = negative ? INT64_MIN : INT64_MAX;
    return TParsed::Beyond;
}

// The float grammar: blanks, sign, digits with "." as the decimal point, an exponent, blanks. Values
// beyond the extended range read as infinities.
TParsed ParseFloat(std::u16string_view aText, long double& aValue)
{
    std::string ascii;
    size_t i = 0, end = aText.size();
    while (i < end && aText[i] == u' ')
        ++i;
    while (end > i && aText[end - 1] == u' ')
        --end;
    auto digits = [&]
    {
        const size_t start = i;
        while (i < end && aText[i] >= u'0' && aText[i] <= u'9')
            ascii += char(aText[i++]);
        return i - start;
    };
    if (i < end && (aText[i] == u'+' || aText[i] == u'-')) ascii += char(aText[i++]);
    size_t count = digits();
    if (i < end && aText[i] == u'.')
    {
        ascii += aText[i++];
        count += digits();
    }
    if (count == 0) return TParsed::Invalid;
    if (i < end && (aText[i] == u'e' || aText[i] == u'E'))
    {
        ascii += char(aText[i++]);
        if (i < end && (aText[i] == u'+' || aText[i] == u'-')) ascii += char(aText[i++]);
        if (digits() == 0) return TParsed::Invalid;
    }
    if (i != end) return TParsed::Invalid;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    aValue = strtold_l(ascii.c_str(), nullptr, cLocale);
    return TParsed::Valid;
}

// ---------------------------------------------------------------------------------------------------

template <class TClass> class TTextParsingMapper final : public TClass
{
  public:
    explicit TTextParsingMapper(const TqmMapperRequest& aRequest)
        : fSource(TqmTextSource::Of(aRequest.SourceField)),
          fSettings(&qmFieldFormatSettings(aRequest.SourceField)),
          fTargetType(aRequest.TargetField->FieldType()), fTargetLength(aRequest.TargetField->Length()),
          fTargetUnits(aRequest.TargetField->Units()), fTargetDecPl(aRequest.TargetField->DecPl()),
          fTargetCodePage(qmFieldCodePage(aRequest.TargetField)), fBestFit(aRequest.BestFit())
    {
        const std::u16string routine = qmToRoutineName(fTargetType, fBestFit ? u"" : u"Check");
        fDecodeAction = qmMapperAction(TClass::StaticClass(), routine, u"MultiByteToWideChar");
        fEncodeAction = qmMapperAction(TClass::StaticClass(), routine, u"WidecharToMultiByte");
    }

    TqmMappingMethod Method() const
    {
        if (qmIntegerFieldTypes.Contains(fTargetType))
            return qmInstanceMethod<&TTextParsingMapper::ToInteger>(this);
        if (qmFloatFieldTypes.Contains(fTargetType))
            return qmInstanceMethod<&TTextParsingMapper::ToFloat>(this);
        switch (fTargetType)
        {
        case qmtBoolean:
            return qmInstanceMethod<&TTextParsingMapper::ToBoolean>(this);
        case qmtChar:
        case qmtWideChar:
            return qmInstanceMethod<&TTextParsingMapper::ToCharacter>(this);
        case qmtCurrency:
            return qmInstanceMethod<&TTextParsingMapper::ToCurrency>(this);
        case qmtBCD:
            return qmInstanceMethod<&TTextParsingMapper::ToBcd>(this);
        case qmtDate:
        case qmtTime:
        case qmtDateTime:
            return qmInstanceMethod<&TTextParsingMapper::ToDateTime>(this);
        case qmtByteArray:
            return qmInstanceMethod<&TTextParsingMapper::ToByteArray>(this);
        case qmtGuid:
            return qmInstanceMethod<&TTextParsingMapper::ToGuid>(this);
        default:
            return {};
        }
    }

  private:
    std::u16string Text(const void* aSource) const { return fSource.Text(aSource, fDecodeAction); }

    // Best fit turns a text that is no value into the target's default; checking refuses it.
    uint32_t Refused() const { return fBestFit ? qmMappedOk : qmFieldTransformationErrorCode; }

    uint32_t ToBoolean(const void* aSource, void* aTarget) const
    {
        const std::u16string text = Text(aSource);
        const bool isTrue = IsOneOf(text, kTrueWords);
        if (!fBestFit && !isTrue && !IsOneOf(text, kFalseWords)) return qmFieldTransformationErrorCode;
        qmStoreBoolean(aTarget, isTrue);
        return qmMappedOk;
    }

    // The first character (its first byte in a Char); checking takes only a text that fills exactly
    // the target (or none, stored as 0), so that nothing is cut away unnoticed.
    uint32_t ToCharacter(const void* aSource, void* aTarget) const
    {
        const std::u16string text = Text(aSource);
        const bool wide = fTargetType == qmtWideChar;
        if (!fBestFit)
        {
            const int room = wide ? int(text.size()) : qmEncodedLength(text, fTargetCodePage);
            if (room < 0) qmRaiseConversionError(fEncodeAction);
            if (room > 1) return qmFieldTransformationErrorCode;
        }
        qmStoreFirstCharacter(aTarget, wide, fTargetCodePage, text, fEncodeAction);
        return qmMappedOk;
    }

    // Word32, AutoInc, RecRev and Int64 read 64-bit texts, the narrower types 32-bit ones.
    uint32_t ToInteger(const void* aSource, void* aTarget) const
    {
        static constexpr TqmFieldTypes kWideTargets{qmtWord32, qmtAutoInc, qmtRecRev, qmtInt64};
        int64_t value = 0;
        const TParsed parsed = ParseInteger(Text(aSource), kWideTargets.Contains(fTargetType), value);
        if (parsed != TParsed::Valid && !fBestFit) return qmFieldTransformationErrorCode;
        if (parsed == TParsed::Invalid) value = 0;
        return qmStoreIntegerIn(aTarget, qmIntegerRangeOf(fTargetType), value, fBestFit);
    }

    uint32_t ToFloat(const void* aSource, void* aTarget) const
    {
        long double value = 0;
        if (ParseFloat(Text(aSource), value) != TParsed::Valid)
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            value = 0;
        }
        if (std::isinf(value))
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            value = std::copysign(LDBL_MAX, value);
        }
        return qmStoreNarrowedFloat(aTarget, fTargetType, value, fBestFit);
    }

    // Read exactly and rounded to four decimals (ties to even); beyond the range best fit stores the
    // nearest end.
    uint32_t ToCurrency(const void* aSource, void* aTarget) const
    {
        const std::u16string text = Text(aSource);
        long double value = 0;
        int64_t currency = 0;
        if (ParseFloat(text, value) != TParsed::Valid)
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
        }
        else if (!TryStrToCurr(text, currency, qmInvariantFormatSettings()))
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            currency = value < 0 ? -qmCurrencyLimit : qmCurrencyLimit;
        }
        qmStoreValue(aTarget, currency == INT64_MIN ? -qmCurrencyLimit : currency);
        return qmMappedOk;
    }

    uint32_t ToBcd(const void* aSource, void* aTarget) const
    {
        TBcd decimal;
        if (!TryTextToBcd(Text(aSource), decimal, qmProcessDecimalSeparator()))
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            qmStoreValue(aTarget, int64_t(0));
            return qmMappedOk;
        }
        return qmStoreDecimalAsBcd(aTarget, decimal, fTargetUnits, fTargetDecPl, fBestFit);
    }

    // Best fit stores 0001-01-01 (or midnight) for a text that is no date (or time).
    uint32_t ToDateTime(const void* aSource, void* aTarget) const
    {
        const std::u16string text = Text(aSource);
        TDateTime value = 0;
        bool parsed;
        if (fTargetType == qmtDate)
            parsed = TryStrToDate(text, value, *fSettings);
        else if (fTargetType == qmtTime)
            parsed = TryStrToTime(text, value, *fSettings) && value >= 0 && value < 1;
        else
            parsed = TryStrToDateTime(text, value, *fSettings);
        TTimeStamp stamp = qmMakeTimeStamp(1, 0);
        if (parsed)
            stamp = DateTimeToTimeStamp(value);
        else if (!fBestFit)
            return qmFieldTransformationErrorCode;
        if (fTargetType == qmtDate)
            qmStoreValue(aTarget, stamp.Date);
        else if (fTargetType == qmtTime)
            qmStoreValue(aTarget, parsed ? stamp.Time : 0);
        else
            qmStoreValue(aTarget, double(int64_t(stamp.Date) * MSecsPerDay + stamp.Time));
        return qmMappedOk;
    }

    // The stored bytes of the text as they are.
    uint32_t ToByteArray(const void* aSource, void* aTarget) const
    {
        std::string bytes;
        if (fSource.Type == qmtWideString)
        {
            const std::u16string units = fSource.Units(aSource);
            bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        }
        else
            bytes = fSource.Bytes(aSource);
        if (!fBestFit && bytes.size() > size_t(fTargetLength)) return qmFieldTransformationErrorCode;
        std::memcpy(aTarget, bytes.data(), std::min(bytes.size(), size_t(std::max(fTargetLength, 0))));
        return qmMappedOk;
    }

    // The braced registry form; best fit stores the null GUID for any other text.
    uint32_t ToGuid(const void* aSource, void* aTarget) const
    {
        TGUID guid;
        if (!TryStringToGuid(Text(aSource), guid))
        {
            if (!fBestFit) return qmFieldTransformationErrorCode;
            guid = GUID_NULL;
        }
        GuidToBytes(guid, static_cast<uint8_t*>(aTarget));
        return qmMappedOk;
    }

    TqmTextSource fSource;
    const FormatSettings* fSettings;
    TqmFieldType fTargetType;
    int32_t fTargetLength;
    int32_t fTargetUnits;
    int32_t fTargetDecPl;
    uint16_t fTargetCodePage;
    bool fBestFit;
    std::u16string fDecodeAction;
    std::u16string fEncodeAction;
};

template <class TClass>
TqmBaseFieldMapper* ProvideTextParsingMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                             TqmFieldType aSourceType)
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != aSourceType) return nullptr;
    auto* instance = qmNew<TTextParsingMapper<TClass>>(aRequest);
    aMapper = instance->Method();
    if (aMapper.Assigned()) return instance;
    qmFree(instance);
    return nullptr;
}

} // namespace

TqmBaseFieldMapper* TqmShortStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                        TqmMappingMethod& aMapper)
{
    return ProvideTextParsingMapper<TqmShortStringMapper>(aRequest, aMapper, qmtShortString);
}

TqmBaseFieldMapper* TqmNullStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                       TqmMappingMethod& aMapper)
{
    return ProvideTextParsingMapper<TqmNullStringMapper>(aRequest, aMapper, qmtNullString);
}

TqmBaseFieldMapper* TqmWideStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                       TqmMappingMethod& aMapper)
{
    return ProvideTextParsingMapper<TqmWideStringMapper>(aRequest, aMapper, qmtWideString);
}

} // namespace qm
