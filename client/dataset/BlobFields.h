#pragma once
// BLOB fields: their value lives outside the record buffer and is read and written through the
// dataset's BLOB streams (CreateBlobStream). ftBlob and ftGraphic hold bytes, ftMemo single-byte text
// of the client code page, ftWideMemo UTF-16 text. Writing an empty value clears the field.

#include "client/dataset/Field.h"
#include "platform/Stream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TBlobField : public TField
{
    QM_CLASS(TBlobField)

  public:
    explicit TBlobField(TComponent* aOwner) : TBlobField(aOwner, ftBlob) {}
    bool IsBlob() const override { return true; }
    TFieldType BlobType() const { return DataType(); }
    // Set while the value was written through a stream during the current edit.
    bool Modified() const { return fModified; }
    void SetModified(bool aValue) { fModified = aValue; }
    // Releases the dataset's hold on a modified value when editing ends.
    void FreeBuffers() override;

    // The whole value from and to a stream (from the source's position to its end).
    void SaveToStream(TStream& aStream);
    void LoadFromStream(TStream& aStream);

  protected:
    TBlobField(TComponent* aOwner, TFieldType aType);
    // The raw bytes of the value; empty for a null value.
    std::vector<uint8_t> ReadBytes() const;
    void WriteBytes(const void* aData, size_t aSize);

    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::vector<uint8_t> GetAsBytes() const override { return ReadBytes(); }
    void SetAsBytesValue(const std::vector<uint8_t>& aValue) override;
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;
    std::string GetAsAnsiString() const override;
    void SetAsAnsiStringValue(const std::string& aValue) override;
    std::u16string GetText(bool aDisplayText) const override;

  private:
    bool fModified = false;
};

class TMemoField : public TBlobField
{
    QM_CLASS(TMemoField)

  public:
    explicit TMemoField(TComponent* aOwner) : TBlobField(aOwner, ftMemo) {}

  protected:
    using TBlobField::TBlobField;
    Variant GetVarValue() const override;
    std::u16string GetText(bool) const override { return GetAsString(); }
};

class TWideMemoField : public TMemoField
{
    QM_CLASS(TWideMemoField)

  public:
    explicit TWideMemoField(TComponent* aOwner) : TMemoField(aOwner, ftWideMemo) {}

  protected:
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;
};

class TGraphicField : public TBlobField
{
    QM_CLASS(TGraphicField)

  public:
    explicit TGraphicField(TComponent* aOwner) : TBlobField(aOwner, ftGraphic) {}
};

} // namespace qm
