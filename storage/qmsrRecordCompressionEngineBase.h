#pragma once
// The record-compression family: what the heap record engines pass every record image through before
// storing it and after reading it. A compressed size of 0 means "not compressed": the record engine
// then stores the raw image. The table's record descriptor names the engine in its compression
// descriptor; a table without one uses "Null", which never compresses.

#include "storage/qmseSubEngine.h"

#include <cstdint>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRecordCompressionEngineException, EqmBaseSubEngineException)
QM_DECLARE_EXCEPTION(EqmNullRecordCompressionEngineException, EqmBaseRecordCompressionEngineException)

class TqmBaseRecordCompressionDescriptor;

// Stored compressed data that does not decode within its own bytes and the record's fields.
inline constexpr uint32_t qmDamagedRecordErrorCode = 8962;

class TqmBaseRecordCompressionEngine : public TqmBaseSubEngine
{
    QM_CLASS(TqmBaseRecordCompressionEngine)

  public:
    using TCreate = TqmBaseRecordCompressionEngine* (*)(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                                        int32_t aTableVersion);
    using TValidate = void (*)(TqmBaseRecordCompressionDescriptor* aDescriptor);
    using TClassInfo = TqmSubEngineClassInfo<TCreate, TValidate>;

    // ID from the descriptor (0 without one).
    TqmBaseRecordCompressionEngine(TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);

    // Nil descriptor: a Null engine without descriptor. Else the engine the descriptor names (unknown:
    // "Unknown RecordCompression engine", 15503). The caller owns the engine.
    static TqmBaseRecordCompressionEngine* CreateEngine(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                                        int32_t aTableVersion);
    // The family's own check: none.
    static void ValidateDescriptor(TqmBaseRecordCompressionDescriptor*) {}
    // Nil: nothing. Else the engine the descriptor names (unknown: 15503) checks it.
    static void CheckValidBaseFromDescriptor(TqmBaseRecordCompressionDescriptor* aDescriptor);
    // The table's record compression, when its record descriptor has one.
    static void CheckValidDictionary(TqmBaseTableDescriptor* aTableDescriptor);

    // aTarget holds at least max(record length + 4, 10) bytes. Answers the compressed size, 0 when the
    // record is to be stored raw.
    virtual uint16_t CompressRecord(const uint8_t* aSource, uint8_t* aTarget) = 0;
    // aTarget is a record image of the table's record length.
    virtual void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) = 0;

    TqmBaseRecordCompressionDescriptor* Descriptor() const { return brceDescriptor; }

  protected:
    TqmBaseRecordCompressionDescriptor* brceDescriptor;
};

// Never compresses.
class TqmNullRecordCompressionEngine : public TqmBaseRecordCompressionEngine
{
    QM_CLASS(TqmNullRecordCompressionEngine)

  public:
    using TqmBaseRecordCompressionEngine::TqmBaseRecordCompressionEngine;
    static TqmBaseRecordCompressionEngine* Make(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                                int32_t aTableVersion);

    uint16_t CompressRecord(const uint8_t*, uint8_t*) override { return 0; }
    // Never reached: raw records are not decompressed. Raises 12289.
    void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) override;
};

// The family with "Null" (storage start and stop); the stop frees the registry.
void qmRegisterRecordCompressionEngineFamily();
void qmUnregisterRecordCompressionEngineFamily();

} // namespace qm
