/*
 * Converts between the bytes a dataset field stores and the text, variant and BCD values its
 * callers use. Bind takes the code page, and for memos the wide flag, from the engine's field
 * descriptor; every later text conversion relies on them, and code page 0 falls back to the
 * client's. The text conversions move the stored bytes with transliteration switched off, so that
 * the framework does not convert them a second time. Variant access goes through the same text
 * methods, which keeps both views of a value alike. The key field stores nothing and asks its
 * dataset for the current key.
 */
#include "client/qmdbFields.h"

#include "client/qmdbDataSet.h"
#include "client/qmdbUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/Convert.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm
{

QM_CLASS_INFO(TqmStringField, TStringField)
QM_CLASS_INFO(TqmMemoField, TMemoField)
QM_CLASS_INFO(TqmLargeintField, TLargeintField)
QM_CLASS_INFO(TqmKeyAsVariantField, TVariantField)

namespace
{

TqmFieldDescriptor* EngineField(const TField& aField)
{
    // A field without a dataset, or in a dataset of another family, gives null, so callers must be
    // ready for no descriptor.
    auto* dataSet = dynamic_cast<TqmDataset*>(aField.DataSet());
    return dataSet ? dataSet->EngineFieldDescriptor(aField) : nullptr;
}

// 0 stands for the client code page.
uint16_t TextCodePage(uint16_t aCodePage)
{
    return aCodePage ? aCodePage : ClientCodePage();
}

// Runs aStep with the field's transliteration switched to aValue.
template <class F> auto WithTransliterate(TField& aField, bool aValue, F aStep)
{
    // The old setting is put back when the scope ends, also when aStep throws, so a failed read or
    // write does not leave the field switched.
    const bool saved = aField.Transliterate();
    aField.SetTransliterate(aValue);
    TqmScopeExit restore([&] { aField.SetTransliterate(saved); });
    return aStep();
}

// The value as a string, Null for a null field with an empty text.
Variant TextValue(const TField& aField, const std::u16string& aText)
{
    // The null test is needed only for an empty text; an empty string that is stored as a value
    // stays an empty string and does not become Null.
    if (aText.empty() && aField.IsNull()) return Variant::Null();
    return Variant(aText);
}

// The text through the field's buffer, transliteration off (kept apart from the in-place read).
[[gnu::noinline]] std::u16string BufferedText(const TqmStringField& aField, uint16_t aCodePage)
{
    auto& self = const_cast<TqmStringField&>(aField);
    const size_t size = size_t(std::max(aField.DataSize(), 0));
    char local[256];
    std::unique_ptr<char[]> large;
    // Up to 256 bytes stay on the stack; a field of 300 bytes takes the heap buffer, which the
    // smart pointer frees.
    char* buffer = size <= sizeof local ? local : (large = std::make_unique<char[]>(size)).get();
    // Zeroed so that bytes GetData does not write read as the terminator.
    std::memset(buffer, 0, size);
    if (!WithTransliterate(self, false, [&] { return aField.GetData(buffer); })) return {};
    std::u16string text;
    // The text ends at the first NUL, or after Size() bytes when there is none, and in no case
    // beyond the buffer. With Size() 10 and "abc" stored, three bytes are decoded.
    qmStringToWideString(
        std::string_view(buffer, strnlen(buffer, std::min(size, size_t(std::max(aField.Size(), 0))))),
        aCodePage, text);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------------

void TqmStringField::Bind(bool aBinding)
{
    TStringField::Bind(aBinding);
    // Unbinding drops the pointer, which closes the in-place path of GetAsString; the code page
    // stays as last bound.
    sfDataSet = aBinding ? dynamic_cast<TqmDataset*>(DataSet()) : nullptr;
    if (!aBinding) return;
    TqmFieldDescriptor* field = EngineField(*this);
    sfCodePage = field ? field->UsedStorageCodePage() : 0;
}

std::u16string TqmStringField::GetAsString() const
{
    // The stored bytes as TStringField::GetAsAnsiString reads them, without its copies: scans read a
    // text per record.
    std::string_view stored;
    // The in-place read is for the dataset the field was bound to and not during validation; when
    // a condition fails or the dataset declines, the text goes through the field's buffer instead.
    if (sfDataSet && DataSet() == sfDataSet && !Validating() &&
        sfDataSet->UntranslatedFieldText(*this, stored)) [[likely]]
    {
        // Up to where the buffer's terminator would be (the text ends before a NUL already).
        stored = stored.substr(0, std::min(stored.size(), size_t(std::max(Size(), 0))));
        return qmStringToWideString(stored, TextCodePage(sfCodePage));
    }
    return BufferedText(*this, TextCodePage(sfCodePage));
}

void TqmStringField::SetAsStringValue(const std::u16string& aValue)
{
    // Size() limits bytes here, as it does when reading, so in a multi-byte code page fewer
    // characters than Size() may fit.
    const std::string bytes = EncodeTextWithin(aValue, TextCodePage(sfCodePage), size_t(Size()));
    WithTransliterate(*this, false, [&] { TStringField::SetAsAnsiStringValue(bytes); });
}

Variant TqmStringField::GetVarValue() const
{
    return TextValue(*this, GetAsString());
}

void TqmStringField::SetAsVariantValue(const Variant& aValue)
{
    // Null clears the field and wide text is encoded straight into the storage code page; the
    // framework converts the other types.
    if (aValue.IsEmptyOrNull())
        Clear();
    else if (aValue.VarType() == varOleStr)
        SetAsStringValue(aValue.VOleStr());
    else
        TStringField::SetAsVariantValue(aValue);
}

// ---------------------------------------------------------------------------------------------------

void TqmMemoField::Bind(bool aBinding)
{
    TMemoField::Bind(aBinding);
    if (!aBinding) return;
    TqmFieldDescriptor* field = EngineField(*this);
    // Without an engine descriptor the memo counts as narrow, in the client code page.
    mfIsWide = field && field->FieldType() == qmtBlobWideMemo;
    mfCodePage = field ? field->UsedStorageCodePage() : 0;
}

std::u16string TqmMemoField::GetAsString() const
{
    auto& self = const_cast<TqmMemoField&>(*this);
    const std::vector<uint8_t> bytes = WithTransliterate(self, false, [&] { return ReadBytes(); });
    std::u16string text;
    if (mfIsWide)
    {
        // Whole characters only: 7 bytes give 3 characters, and the copy below takes 6 bytes.
        text.resize(bytes.size() / 2);
        if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    }
    else
        qmStringToWideString(std::string(bytes.begin(), bytes.end()), TextCodePage(mfCodePage), text);
    return text;
}

void TqmMemoField::SetAsStringValue(const std::u16string& aValue)
{
    // An empty text clears the memo instead of writing a BLOB of no bytes; a string field, by
    // contrast, hands an empty text on to be stored.
    if (aValue.empty()) return Clear();
    WithTransliterate(*this, false,
                      [&]
                      {
                          if (mfIsWide)
                              WriteBytes(aValue.data(), aValue.size() * 2);
                          else
                          {
                              std::string bytes;
                              qmWideStringToString(aValue, TextCodePage(mfCodePage), bytes);
                              WriteBytes(bytes.data(), bytes.size());
                          }
                      });
}

std::string TqmMemoField::GetAsAnsiString() const
{
    // A narrow memo is left to the framework; a wide one is decoded to UTF-16 first, as its bytes
    // are no single-byte text.
    if (!mfIsWide) return TMemoField::GetAsAnsiString();
    std::string bytes;
    qmWideStringToString(GetAsString(), ClientCodePage(), bytes);
    return bytes;
}

void TqmMemoField::SetAsAnsiStringValue(const std::string& aValue)
{
    if (!mfIsWide) return TMemoField::SetAsAnsiStringValue(aValue);
    std::u16string text;
    qmStringToWideString(aValue, ClientCodePage(), text);
    SetAsStringValue(text);
}

Variant TqmMemoField::GetVarValue() const
{
    return TextValue(*this, GetAsString());
}

void TqmMemoField::SetAsVariantValue(const Variant& aValue)
{
    if (aValue.IsEmptyOrNull())
        Clear();
    else if (aValue.VarType() == varOleStr)
        SetAsStringValue(aValue.VOleStr());
    else
        TMemoField::SetAsVariantValue(aValue);
}

// ---------------------------------------------------------------------------------------------------

TBcd TqmLargeintField::GetAsBCD() const
{
    if (IsNull()) return TBcd{};
    // The decimal text carries every digit, so 9007199254740993 arrives exactly, which a double
    // could not hold.
    return StrToBcd(IntToStr(AsLargeInt()));
}

void TqmLargeintField::SetAsBCDValue(const TBcd& aValue)
{
    SetAsLargeInt(Variant(aValue).AsInt64());
}

// ---------------------------------------------------------------------------------------------------

TqmKeyAsVariantField::TqmKeyAsVariantField(TComponent* aOwner) : TVariantField(aOwner)
{
    SetFieldName(u"_Key");
    SetFieldKind(fkCalculated);
}

Variant TqmKeyAsVariantField::GetVarValue() const
{
    auto* dataSet = dynamic_cast<TqmDataset*>(DataSet());
    return dataSet ? dataSet->KeyAsVariant() : Variant::Null();
}

std::u16string TqmKeyAsVariantField::GetText(bool) const
{
    const Variant key = GetVarValue();
    if (key.VarType() != varVariantArray) return key.IsEmptyOrNull() ? std::u16string() : key.AsString();
    std::u16string text;
    for (const Variant& part : key.VArray())
    {
        // The separator depends on the text so far, not on the position: the parts 5, Null, 7 give
        // "5, , 7", while Null, 5 gives just "5".
        if (!text.empty()) text += u", ";
        text += part.IsEmptyOrNull() ? std::u16string() : part.AsString();
    }
    return text;
}

} // namespace qm
