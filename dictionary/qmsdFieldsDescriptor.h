#pragma once
// The ordered fields of a table and the authority on its record image: the buffer in which one record
// is held in memory and stored. Every reader and writer of records locates a field's bytes and its null
// flag here. Structural changes keep numbers and offsets consistent and tell the dependants (key
// fields, validations, referential and full-text descriptors) before and after.
//
// Record image of n fields: the fields packed from byte 0 in field order (LogicalRecordLength rounds
// their sum up to 4, except in a version-1 dictionary), then (n + 31) div 32 little-endian null words;
// field i is null when bit i mod 32 of word i div 32 is set.

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsSource.h"
#include "dictionary/qmsdRecordLayout.h"
#include "foundation/qmllList.h"
#include "platform/StringList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmFieldsDescriptor;

// Class record of the fields family: its virtual constructor.
class TqmFieldsDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmFieldsDescriptor* (*)(TqmPersistent* aParent);
    TqmFieldsDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                 TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// The format version (1 to 4) of the data dictionary aDictionary. Installed by the data dictionary's
// unit; without it every dictionary counts as a current one.
using TqmDictionaryVersionHook = int32_t (*)(const TqmDictionaryItem* aDictionary);
// Answers the hook it replaces.
TqmDictionaryVersionHook qmSetDictionaryVersionHook(TqmDictionaryVersionHook aHook);

class TqmFieldsDescriptor : public TqmDictionaryItem, public IqmFieldsSource
{
    QM_CLASS(TqmFieldsDescriptor)

  public:
    explicit TqmFieldsDescriptor(TqmPersistent* aParent);
    ~TqmFieldsDescriptor() override;
    // Frees the fields, which may refuse (keeping this descriptor alive).
    void BeforeDestruction() override;

    int32_t FieldCount() const { return int32_t(fsdFields.size()); }
    TqmFieldDescriptor* FieldDescriptor(int32_t aIndex) const { return fsdFields.at(size_t(aIndex)); }
    // The record-level validations, nil when none.
    TqmDictionaryItem* Validations() const { return fsdValidations; }
    TqmClass CachedEngineClass() const { return fsdCachedEngineClass.Get(); }
    void SetCachedEngineClass(TqmClass aValue) { fsdCachedEngineClass.Set(aValue); }

    // The whole record image: fields, filler and null words. Outside a data dictionary raises 8712
    // (the layout depends on the dictionary's version) unless the cache is active.
    int32_t RecordLength() const;
    // Where the null area begins.
    int32_t LogicalRecordLength() const { return fsdLogRecLenAlign; }
    int32_t FieldsOffset() const { return 0; }
    // The "OriginalFieldCount" custom string, or FieldCount without it; a malformed entry raises the
    // platform's conversion error.
    int32_t OriginalFieldCount();
    // 0 removes the entry. Does not ask CheckReadOnly.
    void SetOriginalFieldCount(int32_t aValue);

    // Structural changes. Each asks CheckReadOnly and needs a data dictionary among the owners (8712).
    // Appends a field (aClass nil: TqmFieldDescriptor); no notification.
    TqmFieldDescriptor* AddField(const std::u16string& aName, const std::u16string& aDesc, TqmFieldType aType,
                                 int32_t aUnits, int32_t aDecPl, bool aRequired, TqmClass aClass = nullptr);
    // A copy of a field, possibly of another table, with its default value, validations, locale and
    // settings; a failed copy leaves no half-made field behind.
    TqmFieldDescriptor* AddField(TqmFieldDescriptor* aFieldDescriptor);
    // Dependants are told before (they may refuse) and, unless the field goes to the end, after.
    TqmFieldDescriptor* InsertFieldAt(int32_t aIndex, const std::u16string& aName,
                                      const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                      int32_t aDecPl, bool aRequired, TqmClass aClass = nullptr);
    void MoveField(int32_t aFrom, int32_t aTo);
    // A position outside the fields does nothing. Removing the last field tells dependants only
    // before the change.
    void RemoveField(int32_t aIndex);
    virtual void Clear(bool aNotify);
    // Replaces the record-level validations by a new container of aClass (nil: the default).
    TqmDictionaryItem* AddValidations(TqmClass aClass = nullptr);
    TqmDictionaryItem* EnsureValidations();
    void RemoveValidations();
    // The null area at the aligned logical length, whatever the dictionary's version.
    void UpdateLogRecLenAlign();
    // Every field's width rule again, and offsets from 0.
    void UpdateSetupAndOffsets();

    // Lookups. -1 when no field has the name; GetFieldFromNameFast expects the lower-case name.
    int32_t GetFieldFromName(std::u16string_view aName) override;
    int32_t GetFieldFromNameFast(std::u16string_view aLowerName) const;
    void GetFields(TStrings& aStrings) const;
    // True with the first such field; False with aField = FieldCount.
    bool HasAutoIncField(int32_t& aField) const;
    bool HasRecRevField(int32_t& aField) const;
    // With a list: cleared and given the numbers of all BLOB fields.
    bool HasBlobFields(TqmList* aBlobFields = nullptr) const;
    // Same count, and pairwise the same length and a storage-compatible type; a given list receives
    // the BLOB fields that passed. Two descriptors without fields are not the same.
    bool HasSameFields(const TqmFieldsDescriptor* aSource, TqmList* aBlobFields = nullptr) const;

    // Record images. The checked operations raise 9999 for a field outside the table.
    // All fields null, every other byte zero; nothing for a nil record or a table without fields.
    void InitRecord(void* aData) const;
    // True for a nil record.
    bool IsRecordFieldNull(int32_t aField, const void* aData) const;
    bool IsRecordFieldNullFast(int32_t aField, const void* aData) const
    {
        return qmRecordNullBit(aData, fsdLogRecLenAlign, aField);
    }
    // Copies the field's bytes to aValue when present and aValue is not nil.
    void GetRecordField(int32_t aField, const void* aData, bool& aIsNull, void* aValue) const;
    // A nil value makes the field null and zeroes its bytes.
    void SetRecordField(int32_t aField, void* aData, const void* aValue) const;
    // Null zeroes the field's bytes; not null keeps them.
    void SetRecordFieldNull(int32_t aField, void* aData, bool aIsNull) const;
    // False for a field outside the table, with nothing set; else the type and length, and True with
    // the field's bytes when the record has a value there.
    bool GetRecordFieldForFilter(int32_t aField, const void* aData, TqmFieldType& aType, uint16_t& aSize,
                                 const void*& aValue) const;
    // The field's bytes; nil for a nil record or a null field. No range check.
    const void* GetRecordFieldForFilter(int32_t aField, const void* aData) const
    {
        if (!aData || IsRecordFieldNullFast(aField, aData)) return nullptr;
        return static_cast<const uint8_t*>(aData) + fsdFields[size_t(aField)]->fdOffset;
    }
    Variant fsdGetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex);
    Variant fsdGetFieldByNameAsVariant(const void* aRecordBuffer, std::u16string_view aName);
    // Unassigned or Null make the field null; a failed conversion leaves zero bytes, not null.
    void fsdSetFieldByIndexAsVariant(void* aRecordBuffer, int32_t aIndex, const Variant& aValue);
    void fsdSetFieldByNameAsVariant(void* aRecordBuffer, std::u16string_view aName, const Variant& aValue);
    // One line per field: "name: value", "<?>" for Null.
    std::u16string RecordBufferToString(const void* aRecordBuffer);

    // The record length and the name hash are fixed while the cache is active.
    void ActivateCache() override;
    void DeactivateCache() override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

    // IqmFieldsSource
    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    Variant GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) override
    {
        return fsdGetFieldByIndexAsVariant(aRecordBuffer, aIndex);
    }
    bool CanReadBlobs() override { return false; }
    int32_t GetFieldCount() override { return FieldCount(); }
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;
    TqmObject* GetSourceObject() override { return nullptr; }
    void* GetSourceExtra() override { return nullptr; }

  protected:
    void AddChangeNotify(TqmDictionaryItem* aDependant) override;
    void RemoveChangeNotify(TqmDictionaryItem* aDependant) override;

  private:
    // The owning dictionary's version is 1 (8712 without a dictionary).
    bool IsVersion1() const;
    void CheckFieldIndex(int32_t aField) const;
    // Numbers and offsets from aIndex on, starting where field aIndex - 1 ends; then both lengths.
    void RecomputeFrom(int32_t aIndex, bool aVersion1);
    void FieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField);
    uint8_t* FieldBytes(void* aData, int32_t aField) const
    {
        return static_cast<uint8_t*>(aData) + fsdFields[size_t(aField)]->fdOffset;
    }

    TqmDictionaryItem* fsdValidations = nullptr;
    int32_t fsdLogRecLen = 0;
    int32_t fsdLogRecLenAlign = 0;
    int32_t fsdCachedGetRecordLength = 0;
    std::unique_ptr<TqmSortedList> fsdFieldChangeNotifies;
    TqmCachedClass fsdCachedEngineClass;
    std::vector<TqmFieldDescriptor*> fsdFieldHashList;
    std::vector<TqmFieldDescriptor*> fsdFields;
};

// The fields descriptor of the table aItem belongs to; nil when none is reachable.
TqmFieldsDescriptor* qmRelatedFieldsDescriptor(TqmDictionaryItem& aItem);
// The number of fields of that table (0 without one); False when no fields descriptor is reachable.
bool qmRelatedFieldCount(TqmDictionaryItem& aItem, int32_t& aCount);
// The name of field aField of that table; its number when the field is not there.
std::u16string qmRelatedFieldNameOrNumber(TqmDictionaryItem& aItem, int32_t aField);

} // namespace qm
