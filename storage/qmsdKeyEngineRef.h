#pragma once
// The reference key: the record reference number itself, 8 bytes little-endian, whatever the
// descriptor says; the key of the sequential access index. Its single field is "RefNr" (an Int64),
// which the engine describes itself. Keys compare as signed 64-bit numbers.

#include "storage/qmsdKeyEngineBase.h"

namespace qm
{

inline constexpr char16_t qmRefKeyFieldName[] = u"RefNr";

class TqmRefKeyEngine : public TqmBaseKeyEngine, public IqmFieldDescriptor
{
    QM_CLASS(TqmRefKeyEngine)

  public:
    explicit TqmRefKeyEngine(TqmBaseKeyDescriptor* aDescriptor);
    static TqmBaseKeyEngine* Make(TqmBaseKeyDescriptor* aDescriptor);
    // The descriptor must be a TqmRefKeyDescriptor.
    static void CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor);

    int32_t MaxFieldCount() override { return 1; }
    int32_t FieldsOffset() override { return 0; }
    int32_t GetKeyFieldOffset(int32_t aIndex) override { return aIndex == 0 ? 0 : -1; }
    void ClearKey(PqmByteArray aKey) override;
    uint32_t BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr, bool aIgnoreFilter) override;
    int32_t CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                       int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareKey;
    // The reference numbers decide; the records are not looked at.
    int32_t CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2, int64_t aRefNr2,
                          int32_t aFieldCount, int32_t aPartialLen) override;
    using TqmBaseKeyEngine::CompareRecord;
    Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) override;
    bool HasSortPrefix() const override { return true; }
    uint64_t SortPrefix(const uint8_t* aKey) const override;

    // IqmFieldsSource: field 0 or "RefNr" only.
    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override;
    int32_t GetFieldFromName(std::u16string_view aName) override;
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override;

    // IqmFieldDescriptor of the "RefNr" field.
    std::u16string GetName() override { return qmRefKeyFieldName; }
    TqmFieldType GetFieldType() override { return qmtInt64; }
    int32_t GetUnits() override { return 0; }
    int32_t GetDecPl() override { return 0; }
    TqmLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }
    uint16_t GetCodePage() override { return 0; }
};

// The engine in the key-engine family under its class name (storage start and stop).
void qmRegisterRefKeyEngine();
void qmUnregisterRefKeyEngine();

} // namespace qm
