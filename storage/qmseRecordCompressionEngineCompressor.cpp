/*
 * Compresses a whole record as one block by handing it to a registered compressor picked by the
 * descriptor's type. The constructor looks up that compressor and the record length once, and both
 * record methods then work from these two fields. ValidateDescriptor makes the same lookup without
 * building an engine, so an unknown type can be refused beforehand. The compressor must be
 * registered before either lookup runs.
 */
#include "storage/qmseRecordCompressionEngineCompressor.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "storage/qmllBaseCompressor.h"

namespace qm
{

QM_CLASS_INFO_AS(TqmCompressorRecordCompressionEngine, TqmBaseRecordCompressionEngine::StaticClass(),
                 TqmBaseRecordCompressionEngine::TClassInfo, &TqmCompressorRecordCompressionEngine::Make,
                 &TqmCompressorRecordCompressionEngine::ValidateDescriptor)

namespace
{

constexpr uint32_t cErrInvalidDescriptor = 10004;

uint8_t TypeOf(TqmBaseRecordCompressionDescriptor* aDescriptor)
{
    // Only the low byte counts, so 0x0103 selects type 3; a null descriptor reads as type 0.
    return aDescriptor ? uint8_t(aDescriptor->CompressType() & 0xFF) : 0;
}

} // namespace

TqmCompressorRecordCompressionEngine::TqmCompressorRecordCompressionEngine(
    TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TqmBaseRecordCompressionEngine(aDescriptor, aTableVersion)
{
    srceFieldsDescriptor =
        aDescriptor ? static_cast<TqmFieldsDescriptor*>(
                          aDescriptor->GetRelatedDescriptorOfType(TqmFieldsDescriptor::StaticClass()))
                    : nullptr;
    // Without a fields descriptor the length stays 0.
    if (srceFieldsDescriptor) srceRecordLength = uint32_t(srceFieldsDescriptor->RecordLength());
    const uint8_t type = TypeOf(aDescriptor);
    // Throwing here on a failed lookup is what lets CompressRecord and DecompressRecord use the
    // pointer without a null test.
    srceCompressor = qmCompressorOfType(type);
    if (!srceCompressor)
        throw EqmCompressorRecordCompressionEngineException(u"Unknown CompressType \"%d\"", {int64_t(type)});
}

TqmBaseRecordCompressionEngine*
TqmCompressorRecordCompressionEngine::Make(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                           int32_t aTableVersion)
{
    return qmNew<TqmCompressorRecordCompressionEngine>(aDescriptor, aTableVersion);
}

void TqmCompressorRecordCompressionEngine::ValidateDescriptor(TqmBaseRecordCompressionDescriptor* aDescriptor)
{
    const uint8_t type = TypeOf(aDescriptor);
    if (!qmCompressorOfType(type))
        throw EqmCompressorRecordCompressionEngineException(
            cErrInvalidDescriptor,
            u"Unknown CompressType \"%d\": no compressor is registered for it, so the table could not be "
            u"opened",
            {int64_t(type)});
}

uint16_t TqmCompressorRecordCompressionEngine::CompressRecord(const uint8_t* aSource, uint8_t* aTarget)
{
    // The record length is passed both as the source size and as the room in aTarget, so a result
    // may be as long as the record but no longer.
    uint32_t size = srceCompressor->Compress(aSource, aTarget, srceRecordLength, srceRecordLength);
    // More than the target's room has already overrun it; more than a Word cannot be stored.
    if (size > srceRecordLength || size > 0xFFFF)
        throw EAssertionFailed(u"A compressor wrote past its target");
    // The check above keeps this cast lossless: 65535 still passes, 65536 throws.
    return uint16_t(size);
}

void TqmCompressorRecordCompressionEngine::DecompressRecord(const uint8_t* aSource, uint16_t aSize,
                                                            uint8_t* aTarget)
{
    // Here the two sizes differ: aSize is the compressed length, srceRecordLength the full record
    // to restore.
    srceCompressor->Uncompress(aSource, aTarget, aSize, srceRecordLength);
}

void qmRegisterCompressorRecordCompressionEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmCompressorRecordCompressionEngine::StaticClass(), u"Compressor");
}

void qmUnregisterCompressorRecordCompressionEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmCompressorRecordCompressionEngine::StaticClass());
}

} // namespace qm
