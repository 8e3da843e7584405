#pragma once
// The field classes the client datasets make for some framework types, for text in the storage code
// page of its engine field and for BCD access to 64-bit integers:
//
// - TqmStringField (ftString): the value is the stored bytes decoded from the field's storage code page
//   (0: the client code page); writing encodes into it. Null reads as Null through AsVariant.
// - TqmMemoField (ftMemo): the same for memo BLOBs; a wide memo holds UTF-16 text (two bytes a
//   character, an odd last byte ignored).
// - TqmLargeintField (ftLargeint): AsBCD through the decimal text.
// - TqmKeyAsVariantField: the calculated field "_Key" that shows the current record's key.

#include "client/dataset/BlobFields.h"
#include "client/dataset/FieldClasses.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmDataset;

class TqmStringField : public TStringField
{
    QM_CLASS(TqmStringField)

  public:
    explicit TqmStringField(TComponent* aOwner) : TStringField(aOwner) {}
    uint16_t CodePage() const { return sfCodePage; }
    // Takes the storage code page of the field's engine descriptor.
    void Bind(bool aBinding) override;

  protected:
    Variant GetVarValue() const override;
    void SetAsVariantValue(const Variant& aValue) override;
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;

  private:
    uint16_t sfCodePage = 0;
    // The dataset the field was bound to, when it is a client dataset.
    TqmDataset* sfDataSet = nullptr;
};

class TqmMemoField : public TMemoField
{
    QM_CLASS(TqmMemoField)

  public:
    explicit TqmMemoField(TComponent* aOwner) : TMemoField(aOwner) {}
    bool IsWide() const { return mfIsWide; }
    uint16_t CodePage() const { return mfCodePage; }
    void Bind(bool aBinding) override;

  protected:
    Variant GetVarValue() const override;
    void SetAsVariantValue(const Variant& aValue) override;
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;
    // A wide memo in the client code page.
    std::string GetAsAnsiString() const override;
    void SetAsAnsiStringValue(const std::string& aValue) override;

  private:
    bool mfIsWide = false;
    uint16_t mfCodePage = 0;
};

class TqmLargeintField : public TLargeintField
{
    QM_CLASS(TqmLargeintField)

  public:
    explicit TqmLargeintField(TComponent* aOwner) : TLargeintField(aOwner) {}

  protected:
    TBcd GetAsBCD() const override;
    void SetAsBCDValue(const TBcd& aValue) override;
};

class TqmKeyAsVariantField : public TVariantField
{
    QM_CLASS(TqmKeyAsVariantField)

  public:
    // Calculated, named "_Key".
    explicit TqmKeyAsVariantField(TComponent* aOwner);

  protected:
    // The dataset's KeyAsVariant.
    Variant GetVarValue() const override;
    // Assigning does nothing.
    void SetAsVariantValue(const Variant&) override {}
    // An array's elements joined by ", ".
    std::u16string GetText(bool aDisplayText) const override;
};

// A key value into a field: an empty text clears a field that is not text; anything else is the field's
// value.
void AssignFieldFromVariant(TField& aField, const Variant& aValue);

} // namespace qm
