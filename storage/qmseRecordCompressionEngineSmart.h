#pragma once
// The record compression "Smart": drops null fields and the empty tails of string fields. Compressed
// form of a record of n fields (little-endian, no header; its size is the stored size):
//   (n + 7) div 8 bytes   the first bytes of the record's null area (field i null: bit i mod 8 of
//                         byte i div 8)
//   then for each field whose null bit is clear, in field order:
//     ShortString  the length byte b, then b bytes
//     NullString   the bytes up to and including the first zero byte
//     WideString   the UTF-16 units up to the first zero unit, then that zero unit
//     other types  the field's bytes as they stand
// A string that fills its field without a terminator (or a ShortString whose length byte claims more
// than the field holds) is stored as the field's bytes, so every form stays inside its field. Decoding
// checks every form against the stored size and the field's length (8962 when one does not fit).

#include "storage/qmsrRecordCompressionEngineBase.h"

#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmSmartRecordCompressionEngineException, EqmBaseRecordCompressionEngineException)

class TqmFieldsDescriptor;

class TqmSmartRecordCompressionEngine : public TqmBaseRecordCompressionEngine
{
    QM_CLASS(TqmSmartRecordCompressionEngine)

  public:
    // The fields are those related to the descriptor (10004 when there are none).
    TqmSmartRecordCompressionEngine(TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);
    static TqmBaseRecordCompressionEngine* Make(TqmBaseRecordCompressionDescriptor* aDescriptor,
                                                int32_t aTableVersion);

    uint16_t CompressRecord(const uint8_t* aSource, uint8_t* aTarget) override;
    void DecompressRecord(const uint8_t* aSource, uint16_t aSize, uint8_t* aTarget) override;

  private:
    enum TForm : uint8_t
    {
        fmFixed,
        fmShortString,
        fmNullString,
        fmWideString,
    };
    struct TField
    {
        TForm Form;
        uint32_t Offset;
        uint32_t Length;
    };

    [[noreturn]] static void Damaged();

    TqmFieldsDescriptor* srceFieldsDescriptor;
    std::vector<TField> srceFields;
    uint32_t srceNullOffset = 0;
    uint32_t srceNullBytes = 0;
};

void qmRegisterSmartRecordCompressionEngine();
void qmUnregisterSmartRecordCompressionEngine();

} // namespace qm
