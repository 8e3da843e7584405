/*
 * Shortens records by dropping null fields and the unused tails of strings. A compressed record is
 * the null bytes followed by the used bytes of each non-null field, in field order and with no
 * lengths or separators between them. The constructor turns the table's fields into a list of
 * forms, offsets and lengths that both directions walk. Because DecompressRecord finds each length
 * again from the data itself, its rule for every form must match the one in CompressRecord.
 */
#include "storage/qmseRecordCompressionEngineSmart.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllMemoryManager.h"

#include <algorithm>
#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmSmartRecordCompressionEngine, TqmBaseRecordCompressionEngine::StaticClass(),
                 TqmBaseRecordCompressionEngine::TClassInfo, &TqmSmartRecordCompressionEngine::Make)

namespace
{

constexpr uint32_t cErrInvalidDescriptor = 10004;

// A set bit means null, lowest bit first: field 10 is bit 2 of byte 1.
bool IsNull(const uint8_t* aNullBytes, size_t aField)
{
    return (aNullBytes[aField / 8] >> (aField % 8)) & 1;
}

// The bytes of a terminated string in a field of aLength bytes: up to and including the first zero
// unit of aUnit bytes, or all of them when there is none (aTerminated False).
uint32_t TerminatedLength(const uint8_t* aField, uint32_t aLength, uint32_t aUnit, bool& aTerminated)
{
    aTerminated = true;
    // For wide strings both bytes of a unit must be zero, and units are tested only at even
    // offsets, so a zero high byte beside a zero low byte of the next character does not end the
    // string. "ab" with its zero in a 20-byte field gives 3 for unit 1.
    for (uint32_t i = 0; i + aUnit <= aLength; i += aUnit)
        if (aField[i] == 0 && (aUnit == 1 || aField[i + 1] == 0)) return i + aUnit;
    aTerminated = false;
    return aLength;
}

} // namespace

TqmSmartRecordCompressionEngine::TqmSmartRecordCompressionEngine(
    TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TqmBaseRecordCompressionEngine(aDescriptor, aTableVersion),
      srceFieldsDescriptor(aDescriptor
                               ? static_cast<TqmFieldsDescriptor*>(aDescriptor->GetRelatedDescriptorOfType(
                                     TqmFieldsDescriptor::StaticClass()))
                               : nullptr)
{
    if (!srceFieldsDescriptor)
        throw EqmSmartRecordCompressionEngineException(cErrInvalidDescriptor,
                                                       u"Smart record compression needs the table's fields");
    const int32_t count = srceFieldsDescriptor->FieldCount();
    // The null bytes are read and written at this offset in the uncompressed record, one bit per
    // field rounded up to bytes: 9 fields take 2.
    srceNullOffset = uint32_t(srceFieldsDescriptor->LogicalRecordLength());
    srceNullBytes = uint32_t(count + 7) / 8;
    for (int32_t i = 0; i < count; ++i)
    {
        TqmFieldDescriptor* field = srceFieldsDescriptor->FieldDescriptor(i);
        TForm form = fmFixed;
        switch (field->FieldType())
        {
        case qmtShortString:
            form = fmShortString;
            break;
        case qmtNullString:
            form = fmNullString;
            break;
        case qmtWideString:
            form = fmWideString;
            break;
        default:
            break;
        }
        // Every field is added, in order, because its index here is also its null bit. A negative
        // length becomes 0 rather than a huge unsigned value.
        srceFields.push_back({form, uint32_t(field->Offset()), uint32_t(std::max(field->Length(), 0))});
    }
}

TqmBaseRecordCompressionEngine*
TqmSmartRecordCompressionEngine::Make(TqmBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
{
    return qmNew<TqmSmartRecordCompressionEngine>(aDescriptor, aTableVersion);
}

void TqmSmartRecordCompressionEngine::Damaged()
{
    throw EqmSmartRecordCompressionEngineException(qmDamagedRecordErrorCode,
                                                   u"A compressed record does not fit its fields");
}

// aTarget needs room for the null bytes plus, at worst, the full length of every non-null field.
uint16_t TqmSmartRecordCompressionEngine::CompressRecord(const uint8_t* aSource, uint8_t* aTarget)
{
    const uint8_t* nulls = aSource + srceNullOffset;
    // The null bytes go first because the reader needs them to know which fields follow.
    std::memcpy(aTarget, nulls, srceNullBytes);
    uint8_t* out = aTarget + srceNullBytes;
    for (size_t i = 0; i < srceFields.size(); ++i)
    {
        if (IsNull(nulls, i)) continue;
        const TField& field = srceFields[i];
        const uint8_t* value = aSource + field.Offset;
        uint32_t n = field.Length;
        bool terminated = true;
        switch (field.Form)
        {
        case fmShortString:
            // The length byte counts too: a length of 5 in a 21-byte field copies 6 bytes. The
            // minimum keeps an oversized length byte from reading into the next field.
            if (n > 0) n = std::min<uint32_t>(n, 1u + value[0]);
            break;
        case fmNullString:
            // A string filling its field without a zero is copied whole; the reader stops at the
            // same field length, so no marker is needed.
            n = TerminatedLength(value, n, 1, terminated);
            break;
        case fmWideString:
            n = TerminatedLength(value, n, 2, terminated);
            break;
        case fmFixed:
            break;
        }
        std::memcpy(out, value, n);
        out += n;
    }
    return uint16_t(out - aTarget);
}

void TqmSmartRecordCompressionEngine::DecompressRecord(const uint8_t* aSource, uint16_t aSize,
                                                       uint8_t* aTarget)
{
    // This must come before any copying: null fields and the bytes behind a short string are not
    // written below and keep what InitRecord left there.
    srceFieldsDescriptor->InitRecord(aTarget);
    if (aSize < srceNullBytes) Damaged();
    uint8_t* nulls = aTarget + srceNullOffset;
    std::memcpy(nulls, aSource, srceNullBytes);
    const uint8_t* in = aSource + srceNullBytes;
    const uint8_t* const end = aSource + aSize;
    for (size_t i = 0; i < srceFields.size(); ++i)
    {
        if (IsNull(nulls, i)) continue;
        const TField& field = srceFields[i];
        // Cannot wrap, since the check before each copy keeps the read position at or before the
        // end.
        const uint32_t left = uint32_t(end - in);
        uint32_t n = field.Length;
        bool terminated = true;
        switch (field.Form)
        {
        case fmShortString:
            // The length byte has to be present before it is read; a field of length 0 reads
            // nothing.
            if (left == 0 && n > 0) Damaged();
            if (n > 0) n = std::min<uint32_t>(n, 1u + in[0]);
            break;
        case fmNullString:
            // The search stops at the field's end or the data's end, whichever is nearer. With 4
            // bytes left for a 20-byte field and no zero among them, n is 4 and unterminated,
            // which is damage; 20 bytes without a zero are a full field.
            n = TerminatedLength(in, std::min(n, left), 1, terminated);
            break;
        case fmWideString:
            // Rounding down to even leaves only whole units to search: 5 bytes left means 4 are
            // examined.
            n = TerminatedLength(in, std::min(n, left & ~1u), 2, terminated);
            break;
        case fmFixed:
            break;
        }
        // A form past the end of the data, or a string cut off by it, is damage.
        if (n > left || (!terminated && n < field.Length)) Damaged();
        // By now n exceeds neither the remaining data nor the field's length, so the copy stays
        // inside both.
        std::memcpy(aTarget + field.Offset, in, n);
        in += n;
    }
}

void qmRegisterSmartRecordCompressionEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmSmartRecordCompressionEngine::StaticClass(), u"Smart");
}

void qmUnregisterSmartRecordCompressionEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmSmartRecordCompressionEngine::StaticClass());
}

} // namespace qm
