/*
 * Builds the exception objects for client failures, each holding a result code, a text and a
 * finished message. The public overloads differ in whether a component is named, a code is given
 * and the text is formatted; they all end in FromCode or FromText. FromText stores the code, lets
 * TakeText split the infos from the text, then has Compose build the message, and FromCode hands
 * over to it when the pending engine message fits its code. Compose must come last, since it reads
 * the stored code and text and then clears the pending message.
 */
#include "client/qmdbBase.h"

#include "client/dataset/DataSet.h"
#include "foundation/qmllBde.h"
#include "foundation/qmllComponent.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllUtils.h"
#include "platform/Convert.h"

namespace qm
{

namespace
{

// Control characters count as blanks too. The result is a view into the caller's storage, which
// must outlive it.
std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && s.front() <= u' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

std::u16string EqmDatabaseError::ErrorCodeText(int32_t aErrorCode)
{
    return qmBdeErrorText(aErrorCode);
}

// A field is tested before the plain name because it is described through its dataset: the call
// recurses, so field Total of dataset Orders gives "Orders (FieldName: Total)", and a field
// without a dataset starts with the nil text.
std::u16string EqmDatabaseError::ComponentName(const TComponent* aComponent)
{
    if (!aComponent) return u"<nil pointer>";
    if (auto* field = dynamic_cast<const TField*>(aComponent))
        return ComponentName(field->DataSet()) + u" (FieldName: " + field->FullName() + u")";
    if (!aComponent->Name().empty()) return aComponent->Name();
    return Format(u"<unnamed %s instance>", {aComponent->ClassName()});
}

// Written out because the unique_ptr holding the infos can't be copied: the copy gets a list of
// its own, and only when the source has one.
EqmDatabaseError::EqmDatabaseError(const EqmDatabaseError& aOther)
    : EDatabaseError(aOther), IqmException(), deErrorCode(aOther.deErrorCode),
      deErrorString(aOther.deErrorString), deExtendedMsg(aOther.deExtendedMsg), deOSError(aOther.deOSError),
      deExceptionData(aOther.deExceptionData)
{
    if (aOther.deCustomInfos) CustomInfos().Assign(*aOther.deCustomInfos);
}

TStringList& EqmDatabaseError::CustomInfos() const
{
    if (!deCustomInfos) deCustomInfos = std::make_unique<TStringList>();
    return *deCustomInfos;
}

IInterface* EqmDatabaseError::ExceptionData() const
{
    if (!deExceptionData) deExceptionData = qmCreateExceptionDataContainer(u"ExceptionData");
    return deExceptionData.get();
}

void EqmDatabaseError::TakeText(std::u16string aText)
{
    // The extraction edits aText in place, so it has to run before the text is moved into
    // deErrorString. Without the opening marker no list is created, and the method returns early
    // below.
    if (aText.find(qmInfoOpen) != std::u16string::npos) qmExtractMessageInfos(aText, CustomInfos());
    deErrorString = std::move(aText);
    deExtendedMsg = true;
    if (!deCustomInfos) return;
    TStringList& infos = *deCustomInfos;
    const std::u16string osError = infos.Values(u"OSError");
    if (!osError.empty())
    {
        // Parsed as 64 bits so that values above 2147483647 survive the cast to the unsigned
        // field; text that is no number gives 0.
        int64_t value = 0;
        if (!TryStrToInt64(osError, value)) value = 0;
        deOSError = uint32_t(value);
    }
    const int data = infos.IndexOfName(u"$ExceptionData$");
    if (data >= 0 && !infos.ValueFromIndex(data).empty())
    {
        // Undecodable data must not replace the error being reported: it stays a plain info.
        try
        {
            TqmIntf<IqmExceptionDataValue> tree = qmExceptionDataFromText(infos.ValueFromIndex(data));
            deExceptionData = TqmIntf<IInterface>(
                dynamic_cast<IqmExceptionDataContainer*>(static_cast<IInterface*>(tree.get())));
            infos.Delete(data);
        }
        catch (const Exception&)
        {
        }
    }
}

std::u16string EqmDatabaseError::ProcessedErrorString() const
{
    std::u16string r(Trim(deErrorString));
    // Each placeholder form is replaced once, at its first occurrence. With the code text "Table
    // is busy", the text "Open failed: ", placeholder, " Retry" becomes "Open failed: Table is
    // busy. Retry"; the full stop is added only when none is there. An empty string takes the code
    // text in the first pass.
    for (std::u16string_view placeholder :
         {std::u16string_view(qmOrgPlaceholderTextOld), std::u16string_view(qmOrgPlaceholderText)})
    {
        const size_t at = r.find(placeholder);
        if (at == std::u16string::npos && !r.empty()) continue;
        const std::u16string whole = r;
        r = at == std::u16string::npos ? std::u16string() : whole.substr(0, at);
        r += ErrorCodeText(deErrorCode);
        if (at != std::u16string::npos)
        {
            if (r.size() > 1 && r.back() != u'.') r += u'.';
            r += whole.substr(at + placeholder.size());
        }
    }
    return r;
}

void EqmDatabaseError::Compose(bool aWithComponent, const TComponent* aComponent, bool aWithCode)
{
    const std::u16string text = qmTrimMessageLines(ProcessedErrorString());
    const int32_t code = deErrorCode;
    if (aWithComponent)
    {
        const std::u16string name = ComponentName(aComponent);
        SetMessage(aWithCode ? Format(SqmDatabaseErrorCodeFormat, {name, text, code, code})
                             : Format(SqmDatabaseErrorNoCodeFormat, {name, text}));
    }
    else
        SetMessage(aWithCode ? Format(SqmErrorCodeFormat, {text, code, code})
                             : Format(SqmErrorNoCodeFormat, {text}));
    // Cleared once the message is built, so that a later error with the same code can't pick up a
    // stale text.
    EqmBaseException::SetLastConvertedException(0, u"");
}

EqmDatabaseError EqmDatabaseError::FromCode(bool aWithComponent, const TComponent* aComponent,
                                            uint32_t aErrorCode)
{
    uint32_t pendingCode = 0;
    std::u16string pending;
    EqmBaseException::GetLastConvertedException(pendingCode, pending);
    // Has to be read before Compose clears it. A message left for another code is ignored;
    // deErrorString then stays empty, and ProcessedErrorString supplies the table text.
    if (pendingCode == aErrorCode && !pending.empty())
        return FromText(aWithComponent, aComponent, true, aErrorCode, std::move(pending));
    EqmDatabaseError e;
    e.deErrorCode = int32_t(aErrorCode);
    e.Compose(aWithComponent, aComponent, true);
    return e;
}

EqmDatabaseError EqmDatabaseError::FromText(bool aWithComponent, const TComponent* aComponent, bool aWithCode,
                                            uint32_t aErrorCode, std::u16string aText)
{
    EqmDatabaseError e;
    // Without a code deErrorCode stays 0, so a placeholder in such a text is filled with the text
    // of code 0.
    if (aWithCode) e.deErrorCode = int32_t(aErrorCode);
    e.TakeText(std::move(aText));
    e.Compose(aWithComponent, aComponent, aWithCode);
    return e;
}

EqmDatabaseError EqmDatabaseError::qmcCreate(const TComponent* aComponent, uint32_t aErrorCode)
{
    return FromCode(true, aComponent, aErrorCode);
}

// The text is taken as it stands, percent signs included; the overload with aArgs runs it through
// Format first.
EqmDatabaseError EqmDatabaseError::qmcCreate(const TComponent* aComponent, uint32_t aErrorCode,
                                             std::u16string_view aAltMsg)
{
    return FromText(true, aComponent, true, aErrorCode, std::u16string(aAltMsg));
}

EqmDatabaseError EqmDatabaseError::qmcCreate(const TComponent* aComponent, uint32_t aErrorCode,
                                             std::u16string_view aAltMsg,
                                             std::initializer_list<FormatArg> aArgs)
{
    return FromText(true, aComponent, true, aErrorCode, Format(aAltMsg, aArgs));
}

EqmDatabaseError EqmDatabaseError::qmcCreate(const TComponent* aComponent, std::u16string_view aMsg)
{
    return FromText(true, aComponent, false, 0, std::u16string(aMsg));
}

EqmDatabaseError EqmDatabaseError::qmcCreate(const TComponent* aComponent, std::u16string_view aMsg,
                                             std::initializer_list<FormatArg> aArgs)
{
    return FromText(true, aComponent, false, 0, Format(aMsg, aArgs));
}

EqmDatabaseError EqmDatabaseError::qmCreate(uint32_t aErrorCode)
{
    return FromCode(false, nullptr, aErrorCode);
}

EqmDatabaseError EqmDatabaseError::qmCreate(uint32_t aErrorCode, std::u16string_view aAltMsg)
{
    return FromText(false, nullptr, true, aErrorCode, std::u16string(aAltMsg));
}

EqmDatabaseError EqmDatabaseError::qmCreate(uint32_t aErrorCode, std::u16string_view aAltMsg,
                                            std::initializer_list<FormatArg> aArgs)
{
    return FromText(false, nullptr, true, aErrorCode, Format(aAltMsg, aArgs));
}

EqmDatabaseError EqmDatabaseError::qmCreate(std::u16string_view aMsg)
{
    return FromText(false, nullptr, false, 0, std::u16string(aMsg));
}

EqmDatabaseError EqmDatabaseError::qmCreate(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs)
{
    return FromText(false, nullptr, false, 0, Format(aMsg, aArgs));
}

} // namespace qm
