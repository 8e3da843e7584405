// An integer column read straight from the current record's bytes.

#include "sql/qmsqlIntegerColumn.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstring>
#include <typeinfo>

namespace qm
{

// The exact class is required because a derived proxy may produce its value differently from the
// stored bytes. A field without an owner table is refused, since ReadIntegerColumn dereferences
// the table unchecked.
bool IsIntegerColumn(TqmSqlFieldProxy* aField)
{
    int64_t min = 0, max = 0;
    return aField && typeid(*aField) == typeid(TqmSqlFieldProxy) && !aField->IsBlob() &&
           aField->OwnerTable() && IntegerFieldRange(aField->GetRealType(), min, max) &&
           aField->FieldBufferLength() >= (aField->GetRealType() == qmtInt64 ? 8 : 1);
}

// The multi-byte cases copy with memcpy because a field may lie unaligned in the record.
int64_t ReadInteger(TqmFieldType aType, const uint8_t* aBytes)
{
    switch (aType)
    {
    case qmtByte:
        return aBytes[0];
    case qmtInt8:
        // The cast keeps the sign: byte 0xFF gives -1, where qmtByte gives 255.
        return int8_t(aBytes[0]);
    case qmtWord16:
    {
        uint16_t v;
        std::memcpy(&v, aBytes, sizeof v);
        return v;
    }
    case qmtInt16:
    {
        int16_t v;
        std::memcpy(&v, aBytes, sizeof v);
        return v;
    }
    case qmtInt32:
    {
        int32_t v;
        std::memcpy(&v, aBytes, sizeof v);
        return v;
    }
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
    {
        // Read unsigned, so four 0xFF bytes widen to 4294967295 rather than -1.
        uint32_t v;
        std::memcpy(&v, aBytes, sizeof v);
        return v;
    }
    // Any other type reads eight bytes, so aBytes must hold that many.
    default:
    {
        int64_t v;
        std::memcpy(&v, aBytes, sizeof v);
        return v;
    }
    }
}

bool ReadIntegerColumn(TqmSqlFieldProxy* aField, int64_t& aValue)
{
    const uint8_t* record = aField->OwnerTable()->RecordBuffer();
    // A missing record buffer answers like NULL, and aValue is then left unchanged.
    if (!record || aField->FieldsDescriptor()->IsRecordFieldNullFast(aField->Index(), record)) return false;
    aValue = ReadInteger(aField->GetRealType(), record + aField->FieldBufferOffset());
    return true;
}

} // namespace qm
