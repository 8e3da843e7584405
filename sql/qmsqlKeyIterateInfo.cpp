// Reading group values from index keys during a key iteration.

#include "sql/qmsqlKeyIterateInfo.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/Exceptions.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlProxiesTable.h"
#include "storage/qmsdKeyEngineComp.h"

#include <cstring>

namespace qm
{

// Matches by proxy address, so a different proxy object for the same column gives -1, which
// FieldValue turns into an exception.
int32_t TqmSqlKeyIterateInfo::KeyIndexOf(const TqmSqlFieldProxy* aField) const
{
    for (size_t k = 0; k < SourceFields.size(); ++k)
        if (SourceFields[k] == aField) return int32_t(k);
    return -1;
}

void TqmSqlKeyIterateInfo::FillRecord(const uint8_t* aKey, uint8_t* aRecord) const
{
    // Has to come before the loop, which writes the group fields alone: FieldValue reuses one
    // buffer, so values of an earlier key could otherwise remain.
    BaseFields->InitRecord(aRecord);
    for (int32_t k = 0; k < GroupFieldCount; ++k)
    {
        const TKeyField& field = KeyFields[size_t(k)];
        // A null source pointer stands for NULL. With a bitmap, key field 9 is tested in byte 1,
        // bit 1.
        BaseFields->SetRecordField(field.FieldNo, aRecord,
                                   KeyFieldIsNull(aKey, k) ? nullptr : aKey + field.Offset);
    }
}

namespace
{

// Texts end at their terminator (or length byte): bytes after it say nothing.
bool SameValueBytes(uint8_t aTextKind, const uint8_t* a, const uint8_t* b, size_t aLength)
{
    switch (aTextKind)
    {
    case 1: // length byte first
        // The clamp keeps the comparison inside the field: with a Length of 21 and a length byte
        // of 200, 20 bytes are compared.
        return a[0] == b[0] && aLength > 0 &&
               std::memcmp(a + 1, b + 1, std::min<size_t>(a[0], aLength - 1)) == 0;
    case 2: // zero-terminated bytes
        for (size_t i = 0; i < aLength; ++i)
        {
            if (a[i] != b[i]) return false;
            if (a[i] == 0) return true;
        }
        // A text that fills the field without a terminator is equal once its whole length has
        // matched.
        return true;
    case 3: // zero-terminated UTF-16 code units
        for (size_t i = 0; i + 1 < aLength; i += 2)
        {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            // Both bytes must be zero, since a single zero byte is part of an ordinary unit such
            // as U+0041.
            if (a[i] == 0 && a[i + 1] == 0) return true;
        }
        return true;
    default:
        return std::memcmp(a, b, aLength) == 0;
    }
}

} // namespace

bool TqmSqlKeyIterateInfo::SameGroupBytes(const uint8_t* aKey1, const uint8_t* aKey2) const
{
    for (int32_t k = 0; k < GroupFieldCount; ++k)
    {
        const bool null1 = KeyFieldIsNull(aKey1, k);
        if (null1 != KeyFieldIsNull(aKey2, k)) return false;
        // Two NULLs belong to the same group, whatever bytes their fields hold.
        if (null1) continue;
        const TKeyField& field = KeyFields[size_t(k)];
        if (!SameValueBytes(field.TextKind, aKey1 + field.Offset, aKey2 + field.Offset, size_t(field.Length)))
            return false;
    }
    return true;
}

Variant TqmSqlKeyIterateInfo::FieldValue(TqmSqlContext* aContext, TqmSqlFieldProxy* aField)
{
    const int32_t k = KeyIndexOf(aField);
    if (k < 0 || k >= GroupFieldCount || !aContext->fIteratorValues)
        throw EAssertionFailed(u"A column outside the iterated key was read during a key iteration");
    // The field proxy reads its own record buffer: it is given a record made of the key for the read.
    Scratch.resize(size_t(BaseTable->RecordLen()) + 4);
    FillRecord(static_cast<const uint8_t*>(aContext->fIteratorValues), Scratch.data());
    // The table's own buffer must come back on both paths below, or later reads of the table would
    // see the key's image in Scratch.
    uint8_t* former = BaseTable->SwapRecordBuffer(Scratch.data());
    try
    {
        Variant value = aField->GetValue(aContext);
        BaseTable->SwapRecordBuffer(former);
        return value;
    }
    catch (...)
    {
        BaseTable->SwapRecordBuffer(former);
        throw;
    }
}

} // namespace qm
