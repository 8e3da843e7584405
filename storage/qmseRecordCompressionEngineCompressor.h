#pragma once
// The record compression "Compressor": the whole record image through the block compressor of the
// descriptor's compression type (the low 8 bits of its "CompressType"). No compressor ships with the
// engine: while none is registered for the type, a table naming this engine is refused when it is
// checked (10004) and cannot be opened ("Unknown CompressType").

#include "storage/qmsrRecordCompressionEngineBase.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmCompressorRecordCompressionEngineException, EqmBaseRecordCompressionEngineException)

class TqmBaseCompressor;
class TqmFieldsDescriptor;

class TqmCompressorRecordCompressionEngine : public TqmBaseRecordCompressionEngine
{
    QM_CLASS(TqmCompressorRecordCompressionEngine)

  public:
    // Raises "Unknown CompressType "%d"" (no error code) without a compressor for the type.
    TqmCompressorRecordCompressionEngine(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                         int32_t aTableVersion);
    static TqmBaseRecordCompressionEngine* Make(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                                int32_t aTableVersion);
    // A descriptor whose type has no compressor would make a table that cannot be opened: 10004.
    static void ValidateDescriptor(TqmBaseRecordCompressionDescriptor* aDescriptor);

    uint16_t CompressRecord(const uint8_t* aSource, uint8_t* aTarget) override;
    void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) override;

  private:
    TqmFieldsDescriptor* srceFieldsDescriptor = nullptr;
    uint32_t srceRecordLength = 0;
    const TqmBaseCompressor* srceCompressor = nullptr;
};

void qmRegisterCompressorRecordCompressionEngine();
void qmUnregisterCompressorRecordCompressionEngine();

} // namespace qm
