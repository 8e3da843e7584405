#pragma once
// Composite keys over record fields, one key-field engine per key field (chosen once, when the engine
// is made). Layout of a key of n fields (little-endian):
//   0                 null bitmap of (n + 7) div 8 bytes: bit i of byte i div 8 set = key field i is null
//   (n + 7) div 8     the key bytes of field 0, then of field 1, ... each as long as its key-field
//                     engine's key length; a null field keeps zero bytes.
// A cleared key is all null. The engine without null state (every field required) has no bitmap: its
// fields start at offset 0. Direction, locale and case rules live in the key-field engines; a null
// field sorts first, or last where the key field's null behaviour inverts nulls.

#include "storage/qmsdKeyEngineBase.h"

#include "dictionary/qmsdKeyFieldEngineBase.h"
#include "platform/StringList.h"

#include <memory>
#include <vector>

namespace qm
{

class TqmCompKeyEngine : public TqmBaseKeyEngine
{
    QM_CLASS(TqmCompKeyEngine)

  public:
    explicit TqmCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor);
    // A TqmCompKeyDescriptor whose every key field has a key-field engine of a supported type.
    static void CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor);

    int32_t MaxFieldCount() override { return ckeKeyFieldCount; }
    int32_t FieldsOffset() override { return ckeKeyOffset; }
    int32_t GetKeyFieldOffset(int32_t aIndex) override;
    void ClearKey(PqmByteArray aKey) override;
    uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr, bool aIgnoreFilter) override;
    bool BuildIntegerKey(int64_t aValue, PqmByteArray aKey) override;
    // Field by field: the same null states, and the same key bytes for every present field.
    bool RecordCarriesKey(const uint8_t* aRecord, const uint8_t* aKey) override;
    // Fields 0 .. c-1 whole, c = aFieldCount (at most n, at most n - 1 with a partial length), or 0 when
    // aFieldCount is 0 and a partial length is given, else n; then, for aPartialLen > 0, a prefix of
    // aPartialLen of field c.
    int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                       int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareKey;
    // The same over record values, without building keys; reference numbers are ignored.
    int32_t CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2, int64_t aRefNr2,
                          int32_t aFieldCount, int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareRecord;
    Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) override;
    bool KeyContainsNulls(const uint8_t* aKey) override;
    // The first field's prefix; a null sorts as the smallest or the largest.
    bool HasSortPrefix() const override;
    uint64_t SortPrefix(const uint8_t* aKey) const override;

    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    // A field name, or a field name, "_" and the key field's engine name; letter case ignored.
    int32_t GetFieldFromName(std::u16string_view aName) override;
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;

    TqmCompositeKeyFieldEngine* GetKeyFieldEngine(int32_t aIndex) const
    {
        return ckeKeyFieldEngines.at(size_t(aIndex)).get();
    }
    TqmFieldsDescriptor* FieldsDescriptor() const { return ckeFieldsDescriptor; }

  protected:
    // aWithNulls False: no bitmap, fields from offset 0.
    TqmCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor, bool aWithNulls);

    // The null state of key field aIndex in a key; the engine without null state has none.
    bool KeyFieldNull(const uint8_t* aKey, int32_t aIndex) const
    {
        return ckeHasNulls && (aKey[aIndex >> 3] >> (aIndex & 7)) & 1u;
    }
    bool RecordFieldNull(const uint8_t* aRecord, int32_t aIndex) const;
    // The null rules for a field where at least one side is null; 0 when neither is.
    int32_t CompareNulls(bool aNull1, bool aNull2, int32_t aIndex) const
    {
        if (aNull1) return aNull2 ? 0 : -ckeKeyFieldInvertNull[size_t(aIndex)];
        return ckeKeyFieldInvertNull[size_t(aIndex)];
    }
    int32_t ComparedFieldCount(int32_t aFieldCount, int32_t aPartialLen) const;
    int32_t CompareWholeKeys(const uint8_t* aKey1, const uint8_t* aKey2) const;
    // The fields CompareKey compares, by their null states (aNull(field, first side)) and, where both
    // are present, aCompare(engine, field, partial).
    template <class N, class F>
    int32_t CompareFields(int32_t aFieldCount, int32_t aPartialLen, N aNull, F aCompare) const;

    bool ckeHasNulls = true;
    TqmFieldsDescriptor* ckeFieldsDescriptor = nullptr;
    std::vector<std::unique_ptr<TqmCompositeKeyFieldEngine>> ckeKeyFieldEngines;
    // Per key field: -1 when its engine inverts nulls, else +1.
    std::vector<int32_t> ckeKeyFieldInvertNull;
    TStringList ckeKeyFieldNames{dupIgnore, true, false};
    int32_t ckeKeyFieldCount = 0;
    int32_t ckeKeyOffset = 0;
    std::vector<int32_t> ckeKeyFieldOffset;
    // Per key field what a whole-key comparison needs, side by side.
    struct TWholeField
    {
        const TqmCompositeKeyFieldEngine* Engine;
        TqmCompositeKeyFieldEngine::CompareFunc Compare;
        int32_t Offset;
        int32_t NullByte;
        uint8_t NullMask;
        int32_t InvertNull;
        // The field's place in a record, and whether its key is its stored bytes.
        int32_t FieldOffset;
        int32_t FieldNumber;
        bool KeyIsFieldBytes;
    };
    std::vector<TWholeField> ckeWhole;
    // Every key field's key is its stored bytes: BuildKey copies them without the field engines.
    bool ckeCopiesFields = false;
    uint32_t CopyFieldsToKey(const uint8_t* aRecord, PqmByteArray aKey, bool aIgnoreFilter) const;
    // BuildIntegerKey: the first key field's integer width (0: not such a key), sign and place.
    int32_t ckeIntegerBytes = 0;
    bool ckeIntegerSigned = false;
    int32_t ckeIntegerOffset = 0;
};

// A composite key whose fields are all required: no null bitmap, no null rules.
class TqmNoNullCompKeyEngine : public TqmCompKeyEngine
{
    QM_CLASS(TqmNoNullCompKeyEngine)

  public:
    explicit TqmNoNullCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor);
};

// Both engines in the key-engine family under their class names (storage start and stop).
void qmRegisterCompKeyEngines();
void qmUnregisterCompKeyEngines();

} // namespace qm
