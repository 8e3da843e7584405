/*
 * Lets a table gain fields at its end without rewriting the records it already holds. The
 * constructor works out one layout per version, where version v covers the original fields plus
 * the first v added ones, and only then opens the storage. A segment's flags carry the version it
 * was written with, and after decoding, CompleteDecoded turns an older image into the current
 * layout in place. CanAddField admits only fields for which null is a fitting value in old
 * records, since null is what CompleteDecoded gives them.
 */
#include "storage/qmseRecordEngineVariableVersioned.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/AsciiText.h"
#include "storage/qmsrRecordCompressionEngineBase.h"

#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmVariableVersionedRecordEngine, TqmVariableRecordEngine::StaticClass(),
                 TqmBaseRecordEngine::TClassInfo, &TqmVariableVersionedRecordEngine::Make,
                 &TqmVariableVersionedRecordEngine::ValidateDescriptor)

namespace
{

constexpr uint32_t cErrInvalidDescriptor = 10004;
// The highest number of fields that can be added after the original ones; the constructor refuses
// a table with more.
constexpr uint32_t cMaxVersion = 255;
// The flags word, the data block's header and the block heap's own bookkeeping.
constexpr uint32_t cBlockOverhead = 2 + 24 + 16;

// Rounds up to a multiple of 4, so the null words after the field data start aligned: 9 gives 12,
// and 12 stays 12.
uint32_t RoundUp4(uint32_t aValue)
{
    return (aValue + 3) & ~3u;
}

// One null bit per field, kept in whole 4-byte words: 32 fields take 4 bytes, 33 take 8, and none
// take 0.
uint32_t NullWordsSize(int32_t aFieldCount)
{
    return uint32_t(aFieldCount + 31) / 32 * 4;
}

} // namespace

TqmVariableVersionedRecordEngine::TqmVariableVersionedRecordEngine(TqmBaseRecordDescriptor* aDescriptor,
                                                                   TqmBaseTransaction* aTrans,
                                                                   const TqmBlockAccessList& aFiles)
    : TqmVariableRecordEngine(aDescriptor, aTrans, aFiles, TSegmentLayout{2, 10})
{
    // On a failure from here on, the variable engine's destructor frees what was made.
    {
        reFieldsDescriptor = static_cast<TqmFieldsDescriptor*>(
            aDescriptor->GetRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass()));
        if (!reFieldsDescriptor)
            throw EqmVariableVersionedRecordEngineException(
                cErrInvalidDescriptor, u"The record descriptor has no fields descriptor");
        reOriginalFieldCount = reFieldsDescriptor->OriginalFieldCount();
        reFieldCount = reFieldsDescriptor->FieldCount();
        reCurrentVersion = reFieldCount - reOriginalFieldCount;
        // Checked before the layout table is sized, because a negative version would give a wrong
        // size there.
        if (reOriginalFieldCount < 0 || reCurrentVersion < 0 || reCurrentVersion > int32_t(cMaxVersion))
            throw EqmVariableVersionedRecordEngineException(
                cErrInvalidDescriptor, u"The table's original field count %d does not fit its %d fields",
                {reOriginalFieldCount, reFieldCount});
        reFieldInfos.assign(size_t(reCurrentVersion) + 1, TFieldInfo{0, 0, 0, 0});
        uint32_t sum = 0;
        // Field i is the last one of version i - original + 1, so the running sum at that point is
        // that version's data length. With lengths 4, 5 and 6 and two original fields, version 0
        // gets length 9 and null words at 12, version 1 gets 15 and 16. This holds only while new
        // fields are appended behind the existing ones.
        for (int32_t i = 0; i < reFieldCount; ++i)
        {
            sum += uint32_t(std::max(reFieldsDescriptor->FieldDescriptor(i)->Length(), 0));
            const int32_t version = i - reOriginalFieldCount + 1;
            if (version >= 0) reFieldInfos[size_t(version)] = {sum, RoundUp4(sum), NullWordsSize(i + 1), 0};
        }
        if (reOriginalFieldCount == 0) reFieldInfos[0] = {0, 0, 0, 0};
        const TFieldInfo& current = reFieldInfos.back();
        reCurrentFieldsLength = current.FieldsLength;
        reCurrentNullBitsOffset = current.NullBitsOffset;
        reCurrentNullBitsSize = current.NullBitsSize;
        // Needs the current null offset, so it runs after the table is filled. The gap reaches
        // from the end of a version's fields to the current null words: 16 - 9 = 7 bytes for
        // version 0 in the example above.
        for (TFieldInfo& info : reFieldInfos)
            info.Gap = reCurrentNullBitsOffset - info.FieldsLength;
        reCurrentVersionFlags = TqmVariableVersionedDataFlags(reCurrentVersion << qmVersionShift);
    }
    // Called from this constructor's body, so that virtual calls made while opening reach this
    // class's overrides, and after the layouts are ready.
    Open(aDescriptor, aTrans);
}

TqmBaseRecordEngine* TqmVariableVersionedRecordEngine::Make(TqmBaseRecordDescriptor* aDescriptor,
                                                            TqmBaseTransaction* aTrans,
                                                            const TqmBlockAccessList& aFiles)
{
    return qmNew<TqmVariableVersionedRecordEngine>(aDescriptor, aTrans, aFiles);
}

TqmHeapHeaderHandler* TqmVariableVersionedRecordEngine::CreateHeaderHandler()
{
    return qmNew<TqmVariableVersionedRecordHeapHeaderHandler>(reHeaderSection);
}

void TqmVariableVersionedRecordEngine::ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor)
{
    TqmBaseRecordEngine::ValidateDescriptor(aTableDescriptor);
    // The cast also gives null when the table has no record descriptor, so both cases end in the
    // same error.
    auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(aTableDescriptor->RecordDescriptor());
    if (!record)
        throw EqmVariableVersionedRecordEngineException(
            cErrInvalidDescriptor, u"Record descriptor must be a TqmHeapRecordDescriptor");
    if (!record->HeapDescriptor())
        throw EqmVariableVersionedRecordEngineException(cErrInvalidDescriptor,
                                                        u"A HeapDescriptor is required");
    TqmBaseHeapEngine::CheckValidBaseFromDescriptor(record->HeapDescriptor());
    TqmBaseRecordCompressionDescriptor* compression = record->RecordCompressionDescriptor();
    if (!compression)
        throw EqmVariableVersionedRecordEngineException(cErrInvalidDescriptor,
                                                        u"A RecordCompressionDescriptor is required");
    if (!ascii::SameText(compression->RecordCompressionEngine(), u"Compressor"))
        throw EqmVariableVersionedRecordEngineException(
            cErrInvalidDescriptor, u"Only \"Compressor\" RecordCompressionEngine is supported");
    // A table that could be checked but never built nor opened is refused here, with the reason.
    TqmBaseRecordCompressionEngine::CheckValidBaseFromDescriptor(compression);
    // Comes last because it may raise the record file's block size; a descriptor refused above has
    // not been changed by this step.
    ChooseBlockSize(aTableDescriptor, record, cBlockOverhead);
}

// Records stored before the field existed will read it as null with zeroed data. A required field
// would contradict that, and a default value or validation would never have been applied to them.
// A null descriptor is refused too.
bool TqmVariableVersionedRecordEngine::CanAddField(TqmFieldDescriptor* aFieldDesc)
{
    return aFieldDesc && !aFieldDesc->Required() && !aFieldDesc->DefaultValue() && !aFieldDesc->Validations();
}

// Expects a buffer with room for the current layout, holding an image laid out as the version in
// aFlags says.
void TqmVariableVersionedRecordEngine::CompleteDecoded(uint16_t aFlags, PqmByteArray aRecord)
{
    const uint32_t version = aFlags >> qmVersionShift;
    // A record of a layout this table does not have yet is damage.
    if (version > uint32_t(reCurrentVersion))
        throw EqmVariableVersionedRecordEngineException(
            qmDamagedRecordErrorCode, u"A stored record has layout version %d of %d [%s]",
            {int64_t(version), reCurrentVersion, breDataFile->fiName()});
    if (version == uint32_t(reCurrentVersion)) return;
    const TFieldInfo& old = reFieldInfos[version];
    // The null words move first, since the zero fill below can cover their old place. In the
    // example they go from 12 to 16, then bytes 9 to 15 are cleared. Source and target may
    // overlap, hence memmove.
    std::memmove(aRecord + reCurrentNullBitsOffset, aRecord + old.NullBitsOffset, old.NullBitsSize);
    std::memset(aRecord + old.FieldsLength, 0, old.Gap);
    // The null words the old layout did not have start all set, as in a new record.
    std::memset(aRecord + reCurrentNullBitsOffset + old.NullBitsSize, 0xFF,
                reCurrentNullBitsSize - old.NullBitsSize);
    // Marks the added fields null where their bits lie in a word the old layout already had, which
    // the fill above does not touch. In the example, field 2 sets bit value 4 in the first null
    // byte.
    for (int32_t field = reOriginalFieldCount + int32_t(version); field < reFieldCount; ++field)
        aRecord[reCurrentNullBitsOffset + uint32_t(field) / 8] |= uint8_t(1u << (field % 8));
}

void qmRegisterVariableVersionedRecordEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmVariableVersionedRecordEngine::StaticClass(), u"VariableVersioned");
}

void qmUnregisterVariableVersionedRecordEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmVariableVersionedRecordEngine::StaticClass());
}

} // namespace qm
