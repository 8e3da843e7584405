#pragma once
// The record engine "VariableVersioned": the variable record engine whose records carry the schema
// version they were written with, so that fields can be appended without rewriting the records. A
// version is the number of fields added after the table's original field list (0..255). Reading a
// record of an older version widens it to the current layout: the added fields are zero and null.
//
// Segment layout as the variable engine's, with a 16-bit flags word (bits 0-3 the variable engine's
// flags, bits 4-7 zero, bits 8-15 the version) and at least 10 data bytes; a forward is 10 bytes.
//
// The engine takes only the "Compressor" record compression. While no compressor is registered for the
// descriptor's type, such a table is refused when it is checked (10004).

#include "storage/qmseRecordEngineVariable.h"

#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmVariableVersionedRecordEngineException, EqmVariableRecordEngineException)

class TqmFieldsDescriptor;

// The flags word: the variable engine's flags in the low bits, the version in the high byte.
using TqmVariableVersionedDataFlags = uint16_t;
inline constexpr uint32_t qmVersionShift = 8;

class TqmVariableVersionedRecordHeapHeaderHandler : public TqmVariableRecordHeapHeaderHandler
{
  public:
    using TqmVariableRecordHeapHeaderHandler::TqmVariableRecordHeapHeaderHandler;
};

class TqmVariableVersionedRecordEngine : public TqmVariableRecordEngine
{
    QM_CLASS(TqmVariableVersionedRecordEngine)

  public:
    TqmVariableVersionedRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles);
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles);
    static void ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor);

    // False for a required field, one with a default value or validations, and nil.
    bool CanAddField(TqmFieldDescriptor* aFieldDesc) override;

    int32_t CurrentVersion() const { return reCurrentVersion; }

  protected:
    TqmHeapHeaderHandler* CreateHeaderHandler() override;
    uint16_t WrittenFlags() const override { return reCurrentVersionFlags; }
    void CompleteDecoded(uint16_t aFlags, PqmByteArray aRecord) override;
    bool RawMayBeShort() const override { return true; }

  private:
    // The layout of one version's records.
    struct TFieldInfo
    {
        uint32_t FieldsLength;
        uint32_t NullBitsOffset;
        uint32_t NullBitsSize;
        // Between the version's fields and the current null words.
        uint32_t Gap;
    };

    TqmFieldsDescriptor* reFieldsDescriptor = nullptr;
    int32_t reOriginalFieldCount = 0;
    int32_t reFieldCount = 0;
    int32_t reCurrentVersion = 0;
    TqmVariableVersionedDataFlags reCurrentVersionFlags = 0;
    uint32_t reCurrentFieldsLength = 0;
    uint32_t reCurrentNullBitsOffset = 0;
    uint32_t reCurrentNullBitsSize = 0;
    std::vector<TFieldInfo> reFieldInfos;
};

void qmRegisterVariableVersionedRecordEngine();
void qmUnregisterVariableVersionedRecordEngine();

} // namespace qm
