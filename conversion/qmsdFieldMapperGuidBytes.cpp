// GUID and byte-array sources. A GUID converts to GUIDs, byte arrays and its braced registry text of 38
// characters; a byte array to byte arrays, GUIDs (its first 16 bytes) and text, its bytes being text in
// the source field's code page.

#include "conversion/qmsdFieldMapper.h"
#include "conversion/qmsdFieldMapperRules.h"
#include "conversion/qmsdFieldMapperText.h"
#include "platform/Guid.h"

#include <algorithm>

namespace qm
{

QM_FIELD_MAPPER_CLASS_INFO(TqmGuidMapper)
QM_FIELD_MAPPER_CLASS_INFO(TqmByteArrayMapper)

namespace
{

constexpr int32_t kGuidBytes = 16;
constexpr int32_t kGuidTextLength = 38;

template <TqmFieldType T> uint32_t GuidToText(const void* aSource, void* aTarget)
{
    const std::u16string text = GuidToString(GuidFromBytes(static_cast<const uint8_t*>(aSource)));
    const TqmTextTarget target{T, 0, 0};
    if constexpr (T == qmtWideString)
        target.PutUnits(aTarget, text.data(), int32_t(text.size()));
    else
    {
        const std::string ascii(text.begin(), text.end());
        target.PutBytes(aTarget, ascii.data(), int32_t(ascii.size()));
    }
    return qmMappedOk;
}

// ---------------------------------------------------------------------------------------------------

class TByteArrayInstance final : public TqmByteArrayMapper
{
  public:
    explicit TByteArrayInstance(const TqmMapperRequest& aRequest)
        : fSourceLength(std::max(aRequest.SourceField->Length(), 0)),
          fSourceCodePage(qmFieldCodePage(aRequest.SourceField)),
          fTarget(TqmTextTarget::Of(aRequest.TargetField)), fBestFit(aRequest.BestFit())
    {
        // A multi-byte target that cannot take all the bytes converts, so that a cut falls between
        // characters; its room is its capacity (a text field's length counts its terminator too).
        const uint16_t targetCodePage = fTarget.CodePage;
        fConvert = fSourceCodePage != 0 && targetCodePage != 0 &&
                   (fSourceCodePage != targetCodePage ||
                    (qmIsMultiByteCodePage(targetCodePage) && fTarget.Capacity() < fSourceLength));
        const std::u16string routine = qmToRoutineName(fTarget.Type, fBestFit ? u"Convert" : u"ConvertCheck");
        fDecodeAction = qmMapperAction(StaticClass(), routine, u"MultiByteToWideChar");
        fEncodeAction = qmMapperAction(StaticClass(), routine, u"WideCharToMultiByte");
    }

    // Unassigned where checking could not take every value.
    TqmMappingMethod Method() const
    {
        const int32_t targetLength = fTarget.Length;
        switch (fTarget.Type)
        {
        case qmtByteArray:
            if (fBestFit || targetLength >= fSourceLength)
                return qmInstanceMethod<&TByteArrayInstance::ToBytes>(this);
            return {};
        case qmtGuid:
            if (fBestFit || fSourceLength >= kGuidBytes)
                return qmInstanceMethod<&TByteArrayInstance::ToBytes>(this);
            return {};
        case qmtWideString:
            if (fBestFit || fSourceLength < targetLength / 2)
                return qmInstanceMethod<&TByteArrayInstance::ToWideString>(this);
            return {};
        default:
            if (fConvert) return qmInstanceMethod<&TByteArrayInstance::ToConvertedText>(this);
            if (fBestFit || fSourceLength < targetLength)
                return qmInstanceMethod<&TByteArrayInstance::ToText>(this);
            return {};
        }
    }

  private:
    std::string_view Bytes(const void* aSource) const
    {
        return std::string_view(static_cast<const char*>(aSource), size_t(fSourceLength));
    }

    // The first bytes that fit; the rest of the target unchanged.
    uint32_t ToBytes(const void* aSource, void* aTarget) const
    {
        const int32_t room = fTarget.Type == qmtGuid ? kGuidBytes : fTarget.Length;
        std::memcpy(aTarget, aSource, size_t(std::min(fSourceLength, room)));
        return qmMappedOk;
    }

    uint32_t ToText(const void* aSource, void* aTarget) const
    {
        return fTarget.StoreBytes(aTarget, Bytes(aSource), true, false);
    }

    // All the bytes, zero bytes included, are text; a first byte 0 is the empty text.
    uint32_t ToConvertedText(const void* aSource, void* aTarget) const
    {
        const std::string_view bytes = Bytes(aSource);
        if (bytes.empty() || bytes[0] == 0)
        {
            fTarget.PutEmpty(aTarget);
            return qmMappedOk;
        }
        return fTarget.StoreEncoded(aTarget, qmDecodeTextOrRaise(bytes, fSourceCodePage, fDecodeAction),
                                    fBestFit, false, fEncodeAction);
    }

    // When all the bytes do not fit, best fit keeps the text before the first zero byte, as far as it fits.
    uint32_t ToWideString(const void* aSource, void* aTarget) const
    {
        std::string_view bytes = Bytes(aSource);
        std::u16string text = qmDecodeTextOrRaise(bytes, fSourceCodePage, fDecodeAction);
        if (text.size() > size_t(fTarget.Capacity()))
        {
            if (!fBestFit)
            {
                fTarget.PutEmpty(aTarget);
                return qmFieldTransformationErrorCode;
            }
            text = qmDecodeTextOrRaise(bytes.substr(0, bytes.find('\0')), fSourceCodePage, fDecodeAction);
        }
        return fTarget.StoreUnits(aTarget, text, true, false);
    }

    int32_t fSourceLength;
    uint16_t fSourceCodePage;
    TqmTextTarget fTarget;
    bool fBestFit;
    bool fConvert = false;
    std::u16string fDecodeAction;
    std::u16string fEncodeAction;
};

} // namespace

TqmBaseFieldMapper* TqmGuidMapper::ProvideMapper(const TqmMapperRequest& aRequest, TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != qmtGuid) return nullptr;
    const int32_t units = aRequest.TargetField->Units();
    switch (aRequest.TargetField->FieldType())
    {
    case qmtGuid:
        aMapper = qmClassMethod<&qmCopyBytes<kGuidBytes>>(StaticClass());
        break;
    case qmtByteArray:
        if (units >= kGuidBytes) aMapper = qmClassMethod<&qmCopyBytes<kGuidBytes>>(StaticClass());
        break;
    case qmtShortString:
        if (units > kGuidTextLength) aMapper = qmClassMethod<&GuidToText<qmtShortString>>(StaticClass());
        break;
    case qmtNullString:
        if (units > kGuidTextLength) aMapper = qmClassMethod<&GuidToText<qmtNullString>>(StaticClass());
        break;
    case qmtWideString:
        if (units > kGuidTextLength) aMapper = qmClassMethod<&GuidToText<qmtWideString>>(StaticClass());
        break;
    default:
        break;
    }
    return nullptr;
}

TqmBaseFieldMapper* TqmByteArrayMapper::ProvideMapper(const TqmMapperRequest& aRequest,
                                                      TqmMappingMethod& aMapper)
{
    aMapper.Clear();
    if (aRequest.SourceField->FieldType() != qmtByteArray) return nullptr;
    static constexpr TqmFieldTypes kTargets{qmtByteArray, qmtGuid, qmtShortString, qmtNullString,
                                            qmtWideString};
    if (!kTargets.Contains(aRequest.TargetField->FieldType())) return nullptr;
    auto* instance = qmNew<TByteArrayInstance>(aRequest);
    aMapper = instance->Method();
    return instance;
}

} // namespace qm
