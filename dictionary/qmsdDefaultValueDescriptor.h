#pragma once
// Default values of fields: a constant, the current date and time, the current user, a new GUID or an
// empty value, with the sides and operations on which the default is applied. The descriptors only
// record this; the default-value engines apply it to record images.

#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qm
{

class TqmBaseDefaultValueDescriptor;
class TqmFieldDescriptor;

enum TqmApplyAt : uint8_t
{
    aaServer,
    aaClient,
};

struct TqmApplyAtSet
{
    uint8_t Bits = 0;

    constexpr TqmApplyAtSet() = default;
    constexpr TqmApplyAtSet(std::initializer_list<TqmApplyAt> aSides)
    {
        for (TqmApplyAt side : aSides)
            Bits |= uint8_t(1u << side);
    }
    constexpr bool Contains(TqmApplyAt aSide) const { return (Bits >> aSide) & 1u; }
    friend constexpr bool operator==(const TqmApplyAtSet&, const TqmApplyAtSet&) = default;
};

// Class record of the default-value family: its virtual constructor and the field types the kind
// refuses.
class TqmDefaultValueDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseDefaultValueDescriptor* (*)(TqmPersistent* aParent);

    TqmDefaultValueDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                       TqmFieldTypes aUnsupportedFieldTypes,
                                       TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate),
          UnsupportedFieldTypes(aUnsupportedFieldTypes)
    {
    }
    const TCreate Create;
    const TqmFieldTypes UnsupportedFieldTypes;
};

// Created as the default value of a field (TqmFieldDescriptor::AddDefaultValue); refuses a BLOB field
// at once, and the other types its kind does not support in CheckValid.
class TqmBaseDefaultValueDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseDefaultValueDescriptor)

  public:
    explicit TqmBaseDefaultValueDescriptor(TqmPersistent* aParent);
    // The BLOB refusal, made once the class of the new descriptor is known.
    void AfterConstruction() override;

    TqmFieldTypes UnsupportedFieldTypes() const;
    // The field that owns the default; raises 8712 without one.
    TqmFieldDescriptor* Field();

    TqmClass CachedEngineClass() const { return bdvCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { bdvCachedEngineClass.Set(aValue); }
    TqmApplyAtSet ApplyAt() const { return bdvApplyAt; }
    void SetApplyAt(TqmApplyAtSet aValue);
    bool ApplyOnInsert() const { return bdvApplyOnInsert; }
    void SetApplyOnInsert(bool aValue);
    bool ApplyOnModify() const { return bdvApplyOnModify; }
    void SetApplyOnModify(bool aValue);
    bool OverwriteNonNull() const { return bdvOverwriteNonNull; }
    void SetOverwriteNonNull(bool aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    bool HasDefaultOptions() const;

    TqmCachedClass bdvCachedEngineClass;
    TqmApplyAtSet bdvApplyAt{aaServer, aaClient};
    bool bdvApplyOnInsert = true;
    bool bdvApplyOnModify = false;
    bool bdvOverwriteNonNull = false;
};

// A constant, kept as the field's native bytes and brought in step with the field's definition
// whenever it is read, written or saved.
class TqmConstDefaultValueDescriptor : public TqmBaseDefaultValueDescriptor
{
    QM_CLASS(TqmConstDefaultValueDescriptor)

  public:
    explicit TqmConstDefaultValueDescriptor(TqmPersistent* aParent);

    // The value converted from the old definition when the field changed since; a value that cannot
    // be carried over raises 10002 and leaves zero bytes.
    Variant AsVariant();
    // Null or Unassigned gives zero bytes.
    void SetAsVariant(const Variant& aValue);
    const std::vector<uint8_t>& DefaultValue() const { return cdvDefaultValue; }

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    void TakeFieldSnapshot(TqmFieldDescriptor* aField);
    bool SnapshotIsCurrent(TqmFieldDescriptor* aField);
    void cdvSyncWithField(bool aConvert);

    TqmFieldType cdvFieldType = qmtBoolean;
    uint16_t cdvFieldCodePage = 0;
    int32_t cdvFieldUnits = 0;
    int32_t cdvFieldDecPl = 0;
    int32_t cdvFieldLength = 0;
    std::vector<uint8_t> cdvDefaultValue;
};

// Date, Time and DateTime fields only.
class TqmCurrentDateTimeDefaultValueDescriptor : public TqmBaseDefaultValueDescriptor
{
    QM_CLASS(TqmCurrentDateTimeDefaultValueDescriptor)

  public:
    using TqmBaseDefaultValueDescriptor::TqmBaseDefaultValueDescriptor;
};

// The three string types only.
class TqmCurrentUserDefaultValueDescriptor : public TqmBaseDefaultValueDescriptor
{
    QM_CLASS(TqmCurrentUserDefaultValueDescriptor)

  public:
    using TqmBaseDefaultValueDescriptor::TqmBaseDefaultValueDescriptor;
};

// GUID fields only.
class TqmAutoGuidDefaultValueDescriptor : public TqmBaseDefaultValueDescriptor
{
    QM_CLASS(TqmAutoGuidDefaultValueDescriptor)

  public:
    using TqmBaseDefaultValueDescriptor::TqmBaseDefaultValueDescriptor;
};

// All-zero bytes; not for dates, times, intervals and BLOBs.
class TqmEmptyDefaultValueDescriptor : public TqmBaseDefaultValueDescriptor
{
    QM_CLASS(TqmEmptyDefaultValueDescriptor)

  public:
    using TqmBaseDefaultValueDescriptor::TqmBaseDefaultValueDescriptor;
};

} // namespace qm
