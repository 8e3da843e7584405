/*
 * Raw bytes travel between a field and the short-lived streams that its dataset opens, with
 * ReadBytes and WriteBytes as the two ends. The byte, string and variant accessors are layers over
 * that pair. Plain text passes through the client code page on its way, while TWideMemoField
 * replaces both string ends and copies UTF-16 units as they are. FreeBuffers ends an edit by
 * letting the dataset drop a modified value.
 */
#include "client/dataset/BlobFields.h"

#include "client/dataset/DataSet.h"
#include "client/dataset/FieldClasses.h"
#include "foundation/qmllWideString.h"

#include <cstring>
#include <memory>

namespace qm
{

QM_CLASS_INFO(TBlobField, TField)
QM_CLASS_INFO(TMemoField, TBlobField)
QM_CLASS_INFO(TWideMemoField, TMemoField)
QM_CLASS_INFO(TGraphicField, TBlobField)

TBlobField::TBlobField(TComponent* aOwner, TFieldType aType) : TField(aOwner, aType) {}

// TDataSet::FreeFieldBuffers calls this for its fields after a post, cancel or delete and on
// closing; an unmodified field leaves the dataset alone.
void TBlobField::FreeBuffers()
{
    if (!fModified) return;
    fModified = false;
    if (DataSet()) DataSet()->CloseBlob(this);
}

std::vector<uint8_t> TBlobField::ReadBytes() const
{
    if (!DataSet() || IsNull()) return {};
    std::unique_ptr<TStream> stream(DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead));
    if (!stream) return {};
    std::vector<uint8_t> bytes(size_t(stream->Size()));
    stream->SetPosition(0);
    // Read may deliver fewer bytes than Size promised, so the vector is cut to the count really
    // read.
    bytes.resize(size_t(stream->Read(bytes.data(), int64_t(bytes.size()))));
    return bytes;
}

void TBlobField::WriteBytes(const void* aData, size_t aSize)
{
    // No stream is opened for zero bytes; loading from an exhausted stream therefore ends in
    // Clear.
    if (aSize == 0) return Clear();
    if (!DataSet()) AccessError(FieldTypeDisplayNames[DataType()]);
    std::unique_ptr<TStream> stream(DataSet()->CreateBlobStream(this, bmWrite));
    if (!stream) AccessError(FieldTypeDisplayNames[DataType()]);
    stream->WriteBuffer(aData, int64_t(aSize));
}

void TBlobField::SaveToStream(TStream& aStream)
{
    const std::vector<uint8_t> bytes = ReadBytes();
    if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
}

void TBlobField::LoadFromStream(TStream& aStream)
{
    // With Size 100 and Position 30 this takes 70 bytes; a position past the end counts as 0
    // instead of wrapping to a huge size_t.
    std::vector<uint8_t> bytes(size_t(std::max<int64_t>(aStream.Size() - aStream.Position(), 0)));
    aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    WriteBytes(bytes.data(), bytes.size());
}

Variant TBlobField::GetVarValue() const
{
    if (IsNull()) return Variant::Null();
    return Variant(ReadBytes());
}

void TBlobField::SetVarValue(const Variant& aValue)
{
    // Non-array values go through the virtual string setter, so a wide memo stores them as UTF-16
    // and not in the code page.
    if (aValue.IsArray())
        SetAsBytesValue(aValue.AsBytes());
    else
        SetAsStringValue(aValue.AsString());
}

void TBlobField::SetAsBytesValue(const std::vector<uint8_t>& aValue)
{
    WriteBytes(aValue.data(), aValue.size());
}

std::string TBlobField::GetAsAnsiString() const
{
    const std::vector<uint8_t> bytes = ReadBytes();
    return std::string(bytes.begin(), bytes.end());
}

void TBlobField::SetAsAnsiStringValue(const std::string& aValue)
{
    WriteBytes(aValue.data(), aValue.size());
}

std::u16string TBlobField::GetAsString() const
{
    std::u16string text;
    qmStringToWideString(GetAsAnsiString(), ClientCodePage(), text);
    return text;
}

void TBlobField::SetAsStringValue(const std::u16string& aValue)
{
    std::string bytes;
    qmWideStringToString(aValue, ClientCodePage(), bytes);
    SetAsAnsiStringValue(bytes);
}

std::u16string TBlobField::GetText(bool) const
{
    // "(BLOB)" with a value, "(blob)" without.
    std::u16string name(FieldTypeDisplayNames[DataType()]);
    for (char16_t& c : name)
        if (IsNull())
        {
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        }
        else if (c >= u'a' && c <= u'z')
            c = char16_t(c - 32);
    return u"(" + name + u")";
}

Variant TMemoField::GetVarValue() const
{
    // GetAsString is virtual, which lets TWideMemoField share this method with its own decoding.
    if (IsNull()) return Variant::Null();
    return Variant(GetAsString());
}

std::u16string TWideMemoField::GetAsString() const
{
    const std::vector<uint8_t> bytes = ReadBytes();
    // An odd last byte is dropped: 7 bytes give 3 units and copy 6 bytes.
    std::u16string text(bytes.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

void TWideMemoField::SetAsStringValue(const std::u16string& aValue)
{
    WriteBytes(aValue.data(), aValue.size() * 2);
}

} // namespace qm
