#pragma once
// Keys of indexes: the record reference itself, or a composite key of key fields, each naming a field
// of the table with its direction, null placement, length limits, locale and optional key-field
// engine. A key may carry a filter that makes its index conditional. Key fields follow their fields
// through every insertion, move and removal, and refuse the removal of a field they use.

#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdTypes.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseFilterDescriptor;
class TqmBaseKeyDescriptor;
class TqmFieldDescriptor;
class TqmKeyFieldDescriptor;

// Where records with a null key go.
enum TqmNullBehaviour : uint8_t
{
    nbTop,
    nbBottom,
    nbAsAscend,
    nbFilterNull,    // records whose value is null are left out of the index
    nbFilterNonNull, // records whose value is not null are left out
};

// The key field that stands for the field owning it (as validations use it).
inline constexpr int32_t qmOwnerFieldNumber = INT32_MIN;

class TqmKeyDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmBaseKeyDescriptor* (*)(TqmPersistent* aParent);

    TqmKeyDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                              TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }

    TCreate Create;
};

class TqmKeyFieldDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmKeyFieldDescriptor* (*)(TqmPersistent* aParent, int32_t aFieldNumber);

    TqmKeyFieldDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                   TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }

    TCreate Create;
};

class TqmBaseKeyDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseKeyDescriptor)

  public:
    explicit TqmBaseKeyDescriptor(TqmPersistent* aParent);
    ~TqmBaseKeyDescriptor() override;

    // The index's condition, nil for an unconditional index; owned.
    TqmBaseFilterDescriptor* Filter() const { return bkdFilter; }
    // Takes aFilter over, freeing the present one.
    void SetFilter(TqmBaseFilterDescriptor* aFilter);

    // Table field numbers the key uses must exist in aTable.
    virtual bool IsValidForTable(TqmDictionaryItem* aTable);
    virtual int32_t GetKeyLen() = 0;
    int32_t KeyLen() { return GetKeyLen(); }
    virtual bool CanContainNulls();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmBaseFilterDescriptor* bkdFilter = nullptr;
};

// The 8-byte record reference number; the key of the sequential access index.
class TqmRefKeyDescriptor : public TqmBaseKeyDescriptor
{
    QM_CLASS(TqmRefKeyDescriptor)

  public:
    using TqmBaseKeyDescriptor::TqmBaseKeyDescriptor;

    int32_t GetKeyLen() override { return 8; }
    bool CanContainNulls() override { return false; }

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

class TqmCompKeyDescriptor : public TqmBaseKeyDescriptor
{
    QM_CLASS(TqmCompKeyDescriptor)

  public:
    using TqmBaseKeyDescriptor::TqmBaseKeyDescriptor;
    ~TqmCompKeyDescriptor() override;
    // Frees the key fields, which may refuse (keeping this key alive).
    void BeforeDestruction() override;

    // Key fields, in key order; one null flag bit per key field follows them.
    int32_t KeyFieldCount() const { return int32_t(ckdKeyFields.size()); }
    TqmKeyFieldDescriptor* ckdGetKeyField(int32_t aIndex) const { return ckdKeyFields.at(size_t(aIndex)); }

    // aClass nil means GetKeyFieldClass. A name the table does not know gives field number -1, which
    // CheckValid refuses.
    virtual TqmKeyFieldDescriptor* Add(int32_t aFieldNumber, TqmClass aClass = nullptr);
    TqmKeyFieldDescriptor* Add(const std::u16string& aFieldName, TqmClass aClass = nullptr);
    virtual TqmKeyFieldDescriptor* Insert(int32_t aIndex, int32_t aFieldNumber, TqmClass aClass = nullptr);
    TqmKeyFieldDescriptor* Insert(int32_t aIndex, const std::u16string& aFieldName,
                                  TqmClass aClass = nullptr);
    virtual TqmClass GetKeyFieldClass();
    void Move(int32_t aFrom, int32_t aTo);
    void Delete(int32_t aIndex);
    void Clear();

    int32_t GetKeyLen() override;
    bool CanContainNulls() override;
    bool IsValidForTable(TqmDictionaryItem* aTable) override;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    // Bytes of null flags after the key fields: one bit per key field.
    virtual int64_t NullFlagBytes() const;

  private:
    friend class TqmKeyFieldDescriptor;

    int32_t FieldNumberOf(const std::u16string& aFieldName);

    std::vector<TqmKeyFieldDescriptor*> ckdKeyFields;
    int32_t ckdKeyLen = -1;
};

// Every field required, no null flags in the key.
class TqmNoNullCompKeyDescriptor : public TqmCompKeyDescriptor
{
    QM_CLASS(TqmNoNullCompKeyDescriptor)

  public:
    using TqmCompKeyDescriptor::TqmCompKeyDescriptor;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;

  protected:
    // No null flags.
    int64_t NullFlagBytes() const override { return 0; }
};

class TqmKeyFieldDescriptor : public TqmLocalizedDictionaryItem
{
    QM_CLASS(TqmKeyFieldDescriptor)

  public:
    TqmKeyFieldDescriptor(TqmPersistent* aParent, int32_t aFieldNumber);
    ~TqmKeyFieldDescriptor() override;

    int32_t FieldNumber() const { return kfdFieldNumber; }
    void SetFieldNumber(int32_t aValue);
    // The table field; for qmOwnerFieldNumber the field that owns the key field. Nil when there is none.
    TqmFieldDescriptor* Field();
    const std::u16string& Desc() const { return kfdDesc; }
    void SetDesc(const std::u16string& aValue) { kfdDesc = aValue; }
    const std::u16string& KeyFieldEngine() const { return kfdKeyFieldEngine; }
    void SetKeyFieldEngine(const std::u16string& aValue) { kfdKeyFieldEngine = aValue; }
    bool Ascend() const { return kfdAscend; }
    void SetAscend(bool aValue) { kfdAscend = aValue; }
    TqmNullBehaviour NullBehaviour() const { return kfdNullBehaviour; }
    void SetNullBehaviour(TqmNullBehaviour aValue) { kfdNullBehaviour = aValue; }
    int32_t OverrideLengthBytes() const { return kfdOverrideLengthBytes; }
    void SetOverrideLengthBytes(int32_t aValue);
    int32_t OverrideLengthChars() const { return kfdOverrideLengthChars; }
    void SetOverrideLengthChars(int32_t aValue);
    // Byte length of the key part; 0 without a field.
    int32_t KeyLength();
    // Characters of a text key part; 0 for other types.
    int32_t KeyChars();

    virtual bool IsValidForTable(TqmDictionaryItem* aTable);
    virtual bool CanContainNulls();

    void FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    bool RequiresPackSelf() override;
    TqmLocaleDescriptor* FindInheritedLocaleDescriptor() override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    void ResetKeyLen();
    void FollowFieldChanges(bool aFollow);

    int32_t kfdFieldNumber;
    std::u16string kfdDesc;
    std::u16string kfdKeyFieldEngine;
    bool kfdAscend = true;
    int32_t kfdOverrideLengthBytes = 0;
    int32_t kfdOverrideLengthChars = 0;
    TqmNullBehaviour kfdNullBehaviour = nbTop;
};

// Text compared with or without case.
class TqmTextKeyFieldDescriptor : public TqmKeyFieldDescriptor
{
    QM_CLASS(TqmTextKeyFieldDescriptor)

  public:
    using TqmKeyFieldDescriptor::TqmKeyFieldDescriptor;

    bool IgnoreCase() const { return tkfIgnoreCase; }
    void SetIgnoreCase(bool aValue) { tkfIgnoreCase = aValue; }

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    bool tkfIgnoreCase = false;
};

// The text key field with a stream form that old clients read: its own locale as an LCID and options.
class TqmExtTextKeyFieldDescriptor : public TqmTextKeyFieldDescriptor
{
    QM_CLASS(TqmExtTextKeyFieldDescriptor)

  public:
    using TqmTextKeyFieldDescriptor::TqmTextKeyFieldDescriptor;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
};

} // namespace qm
