// Text into text, and character sources. Each field stores 8-bit text in the code page of its own
// locale: between two fields with code pages that differ, or into a shorter field of a multi-byte code
// page, the text is decoded and encoded again (cutting on character boundaries); otherwise bytes are
// copied, since a field without a locale has no code page to convert from. A field whose decimal places
// are set is blank-padded: a value from a field that is not loses its trailing blanks on the way in.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "conversion/qmsdFieldMapperText.h"

#include <algorithm>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmShortStringToShortStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmShortStringToNullStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmNullStringToNullStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmNullStringToShortStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmAnsiStringToWideStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWideStringToAnsiStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWideStringToWideStringMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmCharMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmWideCharMapper)

namespace
{

// Values copied from a field that is not blank-padded into one that is lose their trailing blanks.
bool TrimsBlanks(const TqmMapperRequest& aRequest)
{
    return aRequest.SourceField->DecPl() == 0 && aRequest.TargetField->DecPl() > 0;
}

// What every text-to-text instance knows of its pair.
class TTextPair
{
  public:
    TTextPair(TqmClass aClass, const TqmMapperRequest& aRequest)
        : fClass(aClass), fSource(TqmTextSource::Of(aRequest.SourceField)),
          fTarget(TqmTextTarget::Of(aRequest.TargetField)), fBestFit(aRequest.BestFit()),
          fTrim(TrimsBlanks(aRequest))
    {
    }

  protected:
    // "<class>.<routine>/<function>" for the routine this instance runs.
    std::u16string Action(std::u16string_view aRoutine, std::u16string_view aFunction) const
    {
        return qmMapperAction(fClass, aRoutine, aFunction);
    }

    uint32_t PutUnits(void* aTarget, std::u16string_view aUnits) const
    {
        return fTarget.StoreUnits(aTarget, aUnits, fBestFit, fTrim);
    }

    uint32_t PutBytes(void* aTarget, std::string_view aBytes) const
    {
        return fTarget.StoreBytes(aTarget, aBytes, fBestFit, fTrim);
    }

    uint32_t PutEncoded(void* aTarget, std::u16string_view aText, std::u16string_view aAction) const
    {
        return fTarget.StoreEncoded(aTarget, aText, fBestFit, fTrim, aAction);
    }

    TqmClass fClass;
    TqmTextSource fSource;
    TqmTextTarget fTarget;
    bool fBestFit;
    bool fTrim;
};

// ---------------------------------------------------------------------------------------------------
// ShortString and NullString into ShortString and NullString

template <class TClass> class TAnsiPairMapper final : public TClass, private TTextPair
{
  public:
    explicit TAnsiPairMapper(const TqmMapperRequest& aRequest) : TTextPair(TClass::StaticClass(), aRequest)
    {
        const bool multiByte = fTarget.CodePage != 0 && qmIsMultiByteCodePage(fTarget.CodePage);
        // A text handed over without a field (Length -1) counts as longer than the target.
        const bool shorter = fSource.Length < 0 || fTarget.Length < fSource.Length;
        fConvert = fSource.CodePage != 0 && fTarget.CodePage != 0 &&
                   (fSource.CodePage != fTarget.CodePage || (multiByte && shorter));
        const std::u16string routine = qmToRoutineName(fTarget.Type, fBestFit ? u"Convert" : u"ConvertCheck");
        fDecodeAction = Action(routine, u"MultiByteToWideChar");
        fEncodeAction = Action(routine, u"WideCharToMultiByte");
    }

    TqmMappingMethod Method() const
    {
        return fConvert ? qmInstanceMethod<&TAnsiPairMapper::Convert>(this)
                        : qmInstanceMethod<&TAnsiPairMapper::Copy>(this);
    }

  private:
    uint32_t Convert(const void* aSource, void* aTarget) const
    {
        const std::string_view bytes = fSource.Bytes(aSource);
        if (bytes.empty())
        {
            fTarget.PutEmpty(aTarget);
            return qmMappedOk;
        }
        return PutEncoded(aTarget, qmDecodeTextOrRaise(bytes, fSource.CodePage, fDecodeAction),
                          fEncodeAction);
    }

    uint32_t Copy(const void* aSource, void* aTarget) const
    {
        return PutBytes(aTarget, fSource.Bytes(aSource));
    }

    bool fConvert = false;
    std::u16string fDecodeAction;
    std::u16string fEncodeAction;
};

// ---------------------------------------------------------------------------------------------------
// WideString into ShortString and NullString: always encoded with the target's code page.

class TWideToAnsiMapper final : public TqmWideStringToAnsiStringMapper, private TTextPair
{
  public:
    explicit TWideToAnsiMapper(const TqmMapperRequest& aRequest)
        : TTextPair(StaticClass(), aRequest),
          fAction(Action(qmToRoutineName(fTarget.Type, fBestFit ? u"Convert" : u"ConvertCheck"),
                         u"WideCharToMultiByte"))
    {
    }

    TqmMappingMethod Method() const { return qmInstanceMethod<&TWideToAnsiMapper::ToAnsi>(this); }

  private:
    uint32_t ToAnsi(const void* aSource, void* aTarget) const
    {
        return PutEncoded(aTarget, fSource.Units(aSource), fAction);
    }

    std::u16string fAction;
};

// ShortString and NullString into WideString: decoded with the source's code page (none: the system's).

class TAnsiToWideMapper final : public TqmAnsiStringToWideStringMapper, private TTextPair
{
  public:
    explicit TAnsiToWideMapper(const TqmMapperRequest& aRequest)
        : TTextPair(StaticClass(), aRequest),
          fAction(Action(u"From" +
                             std::u16string(fSource.Type == qmtShortString ? u"ShortString" : u"NullString") +
                             (fBestFit ? u"Convert" : u"ConvertCheck"),
                         u"MultiByteToWideChar"))
    {
    }

    TqmMappingMethod Method() const { return qmInstanceMethod<&TAnsiToWideMapper::ToWide>(this); }

  private:
    uint32_t ToWide(const void* aSource, void* aTarget) const
    {
        std::string_view bytes = fSource.Bytes(aSource);
        if (fTrim) bytes = qmTrimTrailingBlanks(bytes);
        const std::u16string text = qmDecodeTextOrRaise(bytes, fSource.CodePage, fAction);
        if (!fBestFit && text.size() > size_t(fTarget.Capacity()))
        {
            fTarget.PutEmpty(aTarget);
            return qmFieldTransformationErrorCode;
        }
        const std::u16string_view kept = qmLeadingUnits(text, size_t(fTarget.Capacity()));
        fTarget.PutUnits(aTarget, kept.data(), int32_t(kept.size()));
        return qmMappedOk;
    }

    std::u16string fAction;
};

class TWideToWideMapper final : public TqmWideStringToWideStringMapper, private TTextPair
{
  public:
    explicit TWideToWideMapper(const TqmMapperRequest& aRequest) : TTextPair(StaticClass(), aRequest) {}

    TqmMappingMethod Method() const { return qmInstanceMethod<&TWideToWideMapper::ToWide>(this); }

  private:
    uint32_t ToWide(const void* aSource, void* aTarget) const
    {
        return PutUnits(aTarget, fSource.Units(aSource));
    }
};

template <class TInstance>
TqmBaseFieldMapper* NewTextPair(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    auto* instance = qmNew<TInstance>(aRequest);
    aMapper = instance->Method();
    return instance;
}

// Every text pair class serves only its own pair of types and creates its instance for it.
template <class TInstance>
TqmBaseFieldMapper* ProvideTextPair(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                    TqmFieldTypes aSources, TqmFieldTypes aTargets)
{
    aMapper.Clear();
    if (!aSources.Contains(aRequest.SourceField->FieldType()) ||
        !aTargets.Contains(aRequest.TargetField->FieldType()))
        return nullptr;
    return NewTextPair<TInstance>(aRequest, aMapper);
}

// ---------------------------------------------------------------------------------------------------
// Character sources into numbers: the character read as a one-digit number.

template <class U> int DigitOf(const void* aSource)
{
    const U unit = qmLoadValue<U>(aSource);
    return unit >= U('0') && unit <= U('9') ? int(unit - U('0')) : -1;
}

// Best fit stores 0 for a character that is no digit; checking refuses it.
template <class U, TqmFieldType T, bool BestFit> uint32_t DigitToNumber(const void* aSource, void* aTarget)
{
    int digit = DigitOf<U>(aSource);
    if (digit < 0)
    {
        if (!BestFit) return qmFieldTransformationErrorCode;
        digit = 0;
    }
    if constexpr (T == qmtCurrency || T == qmtBCD)
        qmStoreValue(aTarget, int64_t(digit) * 10000);
    else if constexpr (qmFloatFieldTypes.Contains(T))
        qmStoreFloat(aTarget, T, digit);
    else
        qmStoreInteger(aTarget, qmIntegerRangeOf(T), digit);
    return qmMappedOk;
}

// "0", "F" and "N" are False; checking takes "1", "T" and "Y" as True and nothing else (upper case only).
template <bool BestFit> uint32_t CharToBoolean(const void* aSource, void* aTarget)
{
    switch (*static_cast<const char*>(aSource))
    {
    case '0':
    case 'F':
    case 'N':
        qmStoreBoolean(aTarget, false);
        return qmMappedOk;
    case '1':
    case 'T':
    case 'Y':
        break;
    default:
        if (!BestFit) return qmFieldTransformationErrorCode;
        break;
    }
    qmStoreBoolean(aTarget, true);
    return qmMappedOk;
}

// Digits only: a non-zero digit is True; checking takes 0 and 1 and nothing else.
template <bool BestFit> uint32_t WideCharToBoolean(const void* aSource, void* aTarget)
{
    const int digit = DigitOf<char16_t>(aSource);
    if (!BestFit && digit != 0 && digit != 1) return qmFieldTransformationErrorCode;
    qmStoreBoolean(aTarget, digit > 0);
    return qmMappedOk;
}

template <class U> TqmMappingMethod DigitMethod(TqmClass aClass, TqmFieldType aTarget, bool aBestFit)
{
    if (qmIntegerFieldTypes.Contains(aTarget) || qmFloatFieldTypes.Contains(aTarget))
        return qmNumberTargetMethod(aClass, aTarget, aBestFit,
                                    [](auto T, auto B)
                                    { return &DigitToNumber<U, decltype(T)::value, decltype(B)::value>; });
    if (aTarget == qmtCurrency || aTarget == qmtBCD)
        return qmClassMethod<&DigitToNumber<U, qmtCurrency, true>, &DigitToNumber<U, qmtCurrency, false>>(
            aClass, aBestFit);
    return {};
}

// ---------------------------------------------------------------------------------------------------
// Character sources into characters and text

// A character is one value, not a text: it is never trimmed.
class TCharTextMapper final : public TqmCharMapper, private TTextPair
{
  public:
    explicit TCharTextMapper(const TqmMapperRequest& aRequest)
        : TTextPair(StaticClass(), aRequest),
          fConvert(fSource.CodePage != 0 && fTarget.CodePage != 0 && fSource.CodePage != fTarget.CodePage),
          fTargetType(aRequest.TargetField->FieldType())
    {
        // The routines that decode into wide targets report as the wide character mapper's, and the
        // ShortString routine as the NullString one.
        switch (fTargetType)
        {
        case qmtWideChar:
        case qmtWideString:
            fDecodeAction =
                qmMapperAction(TqmWideCharMapper::StaticClass(),
                               qmToRoutineName(fTargetType, u"ConvertCheck"), u"MultiByteToWideChar");
            break;
        default:
            fDecodeAction = Action(u"ToNullStringConvertCheck", u"MultiByteToWideChar");
            fEncodeAction = Action(u"ToNullStringConvertCheck", u"WideCharToMultiByte");
            break;
        }
    }

    TqmMappingMethod Method() const { return qmInstanceMethod<&TCharTextMapper::Map>(this); }

  private:
    // The character as text of the source's code page; byte 0 is the empty text. A byte the converter
    // refuses is the empty text in best fit and raises when checking.
    std::u16string Decoded(char aByte) const
    {
        std::u16string text;
        if (aByte == 0 ||
            qmDecodeText(std::string_view(&aByte, 1), fSource.CodePage, text) == TqmTextFit::Done)
            return text;
        if (!fBestFit) qmRaiseConversionError(fDecodeAction);
        return {};
    }

    uint32_t Map(const void* aSource, void* aTarget) const
    {
        const char byte = *static_cast<const char*>(aSource);
        switch (fTargetType)
        {
        case qmtWideChar:
        {
            const std::u16string text = Decoded(byte);
            qmStoreValue(aTarget, text.empty() ? char16_t(0) : text[0]);
            return qmMappedOk;
        }
        case qmtWideString:
        {
            const std::u16string text = Decoded(byte);
            const std::u16string_view kept = qmLeadingUnits(text, size_t(fTarget.Capacity()));
            fTarget.PutUnits(aTarget, kept.data(), int32_t(kept.size()));
            return qmMappedOk;
        }
        case qmtChar:
            if (!fConvert) return *static_cast<char*>(aTarget) = byte, qmMappedOk;
            return ToOneByte(byte, aTarget);
        default:
            if (!fConvert)
            {
                fTarget.PutBytes(aTarget, &byte, 1);
                return qmMappedOk;
            }
            return ToText(byte, aTarget);
        }
    }

    // Converted between code pages, the character must stay one byte; anything else is refused.
    uint32_t ToOneByte(char aByte, void* aTarget) const
    {
        char bytes[8] = {};
        int count = 0;
        std::u16string text;
        if (aByte != 0 &&
            (qmDecodeText(std::string_view(&aByte, 1), fSource.CodePage, text) != TqmTextFit::Done ||
             qmEncodeInto(text, fTarget.CodePage, bytes, sizeof bytes, count) != TqmTextFit::Done ||
             count != 1))
            return qmFieldTransformationErrorCode;
        *static_cast<char*>(aTarget) = bytes[0];
        return qmMappedOk;
    }

    // Best fit stores what the encoding produced within the capacity (nothing when it fails);
    // checking refuses a character that does not fit and raises when the converter refuses it.
    uint32_t ToText(char aByte, void* aTarget) const
    {
        const std::u16string text = Decoded(aByte);
        if (!fBestFit) return fTarget.StoreEncoded(aTarget, text, false, false, fEncodeAction);
        char bytes[8] = {};
        int count = 0;
        if (qmEncodeLeading(text, fTarget.CodePage, bytes, std::min(fTarget.Capacity(), 8), count) !=
            TqmTextFit::Done)
            count = 0;
        fTarget.PutBytes(aTarget, bytes, count);
        return qmMappedOk;
    }

    bool fConvert;
    TqmFieldType fTargetType;
    std::u16string fDecodeAction;
    std::u16string fEncodeAction;
};

class TWideCharTextMapper final : public TqmWideCharMapper, private TTextPair
{
  public:
    explicit TWideCharTextMapper(const TqmMapperRequest& aRequest)
        : TTextPair(StaticClass(), aRequest), fTargetType(aRequest.TargetField->FieldType()),
          fAction(Action(qmToRoutineName(fTargetType, fBestFit ? u"Convert" : u"ConvertCheck"),
                         u"WideCharToMultiByte"))
    {
    }

    TqmMappingMethod Method() const { return qmInstanceMethod<&TWideCharTextMapper::Map>(this); }

  private:
    uint32_t Map(const void* aSource, void* aTarget) const
    {
        const char16_t unit = qmLoadValue<char16_t>(aSource);
        const std::u16string_view text = unit == 0 ? std::u16string_view() : std::u16string_view(&unit, 1);
        switch (fTargetType)
        {
        case qmtWideChar:
            qmStoreValue(aTarget, unit);
            return qmMappedOk;
        case qmtWideString:
            fTarget.PutUnits(aTarget, text.data(), int32_t(text.size()));
            return qmMappedOk;
        case qmtChar:
        {
            // A character that needs more than one byte becomes byte 0.
            char bytes[8] = {};
            int count = 0;
            if (qmEncodeInto(text, fTarget.CodePage, bytes, sizeof bytes, count) == TqmTextFit::Failed)
                qmRaiseConversionError(fAction);
            *static_cast<char*>(aTarget) = count == 1 ? bytes[0] : 0;
            return qmMappedOk;
        }
        default:
            // Best fit keeps what fits (nothing at all); checking refuses and leaves the target as it was.
            return fTarget.Store(aTarget, text, fBestFit, fAction);
        }
    }

    TqmFieldType fTargetType;
    std::u16string fAction;
};

// Char and WideChar sources: instances for character and text targets (with room for one character),
// class routines for the rest.
template <class TClass, class TInstance, class U>
TqmBaseFieldMapper* ProvideCharMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper,
                                      TqmFieldType aSourceType,
                                      TqmMappingMethod (*aBoolean)(TqmClass aClass, bool aBestFit))
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != aSourceType) return nullptr;
    const TqmClass mapperClass = TClass::StaticClass();
    const TqmFieldType target = aRequest.TargetField->FieldType();
    const bool bestFit = aRequest.BestFit();
    switch (target)
    {
    case qmtChar:
    case qmtWideChar:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
    {
        if (qmStringFieldTypes.Contains(target) && TqmTextTarget::Of(aRequest.TargetField).Capacity() < 1)
            return nullptr;
        auto* instance = qmNew<TInstance>(aRequest);
        aMapper = instance->Method();
        return instance;
    }
    case qmtBoolean:
        aMapper = aBoolean(mapperClass, bestFit);
        return nullptr;
    case qmtByteArray:
        if (aRequest.TargetField->Units() >= int32_t(sizeof(U)))
            aMapper = qmClassMethod<&qmCopyBytes<sizeof(U)>>(mapperClass);
        return nullptr;
    default:
        aMapper = DigitMethod<U>(mapperClass, target, bestFit);
        return nullptr;
    }
}

} // namespace

TqmBaseFieldMapper* TqmShortStringToShortStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                     TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TAnsiPairMapper<TqmShortStringToShortStringMapper>>(
        aRequest, aMapper, {qmtShortString}, {qmtShortString});
}

TqmBaseFieldMapper* TqmShortStringToNullStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                    TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TAnsiPairMapper<TqmShortStringToNullStringMapper>>(
        aRequest, aMapper, {qmtShortString}, {qmtNullString});
}

TqmBaseFieldMapper* TqmNullStringToNullStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                   TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TAnsiPairMapper<TqmNullStringToNullStringMapper>>(
        aRequest, aMapper, {qmtNullString}, {qmtNullString});
}

TqmBaseFieldMapper* TqmNullStringToShortStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                    TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TAnsiPairMapper<TqmNullStringToShortStringMapper>>(
        aRequest, aMapper, {qmtNullString}, {qmtShortString});
}

TqmBaseFieldMapper* TqmAnsiStringToWideStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                   TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TAnsiToWideMapper>(aRequest, aMapper, {qmtShortString, qmtNullString},
                                              {qmtWideString});
}

TqmBaseFieldMapper* TqmWideStringToAnsiStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                   TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TWideToAnsiMapper>(aRequest, aMapper, {qmtWideString},
                                              {qmtShortString, qmtNullString});
}

TqmBaseFieldMapper* TqmWideStringToWideStringMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                                   TqmMappingMethod& aMapper)
{
    return ProvideTextPair<TWideToWideMapper>(aRequest, aMapper, {qmtWideString}, {qmtWideString});
}

TqmBaseFieldMapper* qmCreateBlobTextMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    const bool wideMemo = aRequest.SourceField->FieldType() == qmtBlobWideMemo;
    TqmBaseFieldMapper* instance = nullptr;
    switch (aRequest.TargetField->FieldType())
    {
    case qmtWideString:
        instance = wideMemo ? NewTextPair<TWideToWideMapper>(aRequest, aMapper)
                            : NewTextPair<TAnsiToWideMapper>(aRequest, aMapper);
        break;
    case qmtShortString:
        instance = wideMemo
                       ? NewTextPair<TWideToAnsiMapper>(aRequest, aMapper)
                       : NewTextPair<TAnsiPairMapper<TqmNullStringToShortStringMapper>>(aRequest, aMapper);
        break;
    case qmtNullString:
        instance = wideMemo
                       ? NewTextPair<TWideToAnsiMapper>(aRequest, aMapper)
                       : NewTextPair<TAnsiPairMapper<TqmNullStringToNullStringMapper>>(aRequest, aMapper);
        break;
    default:
        break;
    }
    return instance;
}

TqmBaseFieldMapper* TqmCharMapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    return ProvideCharMapper<TqmCharMapper, TCharTextMapper, uint8_t>(
        aRequest, aMapper, qmtChar,
        [](TqmClass aClass, bool aBestFit)
        { return qmClassMethod<&CharToBoolean<true>, &CharToBoolean<false>>(aClass, aBestFit); });
}

TqmBaseFieldMapper* TqmWideCharMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                     TqmMappingMethod& aMapper)
{
    return ProvideCharMapper<TqmWideCharMapper, TWideCharTextMapper, char16_t>(
        aRequest, aMapper, qmtWideChar,
        [](TqmClass aClass, bool aBestFit)
        { return qmClassMethod<&WideCharToBoolean<true>, &WideCharToBoolean<false>>(aClass, aBestFit); });
}

} // namespace qm
