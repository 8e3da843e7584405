#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstring>

namespace qm
{

bool TqmSqlTableProxy::SetRangeEqualInteger(int64_t aValue)
{
    if (ExternalIndexTable) return false;
    TqmSqlAbstractCursor& cursor = LiveCursor();
    // The first key field's range holds while the cursor and its known index stay: a run of probes
    // looks the key and the field up once.
    if (fEqualIntegerCursor != &cursor || fEqualIntegerStamp != fIndexStamp || !fIndexKnown)
    {
        fEqualIntegerCursor = nullptr;
        TqmCompKeyDescriptor* key = CurrentCompoundKey();
        if (!key || key->KeyFieldCount() < 1) return false;
        TqmSqlFieldProxy* field = FieldC(key->ckdGetKeyField(0)->FieldNumber());
        if (field->IsBlob() || !IntegerFieldRange(field->GetRealType(), fEqualIntegerMin, fEqualIntegerMax))
            return false;
        fEqualIntegerCursor = &cursor;
        fEqualIntegerStamp = fIndexStamp;
    }
    if (aValue < fEqualIntegerMin || aValue > fEqualIntegerMax) return false;
    struct TInSetRange
    {
        bool& Flag;
        ~TInSetRange() { Flag = false; }
    } inSetRange{FInSetRange};
    FInSetRange = true;
    // Most keys take the number as it is; the others are built from a record below.
    if (cursor.sbcRangeSetEqualInteger(aValue)) return true;
    TqmCompKeyDescriptor* key = CurrentCompoundKey();
    if (!key) return false;
    TqmSqlFieldProxy* field = FieldC(key->ckdGetKeyField(0)->FieldNumber());
    // An integer field's buffer is its stored width.
    const int32_t length = field->FieldBufferLength();
    if (length < 1 || length > 8) return false;
    // As FillKey with one value: the other key fields NULL, the first one holding the number as the
    // field stores it (little-endian, its own width).
    EnsureKeyBuffers();
    uint8_t* record = KeyBuffer1.data();
    TqmFieldsDescriptor* fields = field->FieldsDescriptor();
    for (int32_t k = key->KeyFieldCount() - 1; k >= 1; --k)
    {
        TqmSqlFieldProxy* other = FieldC(key->ckdGetKeyField(k)->FieldNumber());
        fields->SetRecordFieldNull(other->Index(), record, true);
        std::memset(record + other->FieldBufferOffset(), 0, size_t(other->FieldBufferLength()));
    }
    fields->SetRecordFieldNull(field->Index(), record, false);
    uint8_t* bytes = record + field->FieldBufferOffset();
    // The low bytes of the two's complement, which is how the field stores every integer it can hold.
    std::memcpy(bytes, &aValue, size_t(length));
    if (uint32_t code = cursor.sbcRangeSet(1, 0, false, record, true, 1, 0, false, record, true))
        throw EqmSqlTableProxyException(int64_t(code));
    return true;
}

size_t TqmSqlTableProxy::IterateEqualIntegers(std::span<const int64_t> aValues,
                                              const TqmSqlTableIterator& Iterator, bool aKeysOnly)
{
    if (ExternalIndexTable) return 0;
    LiveCursor();
    if (!CanIterateKeys()) return 0;
    TIterationScope scope(this);
    struct TVisit
    {
        TqmSqlTableProxy* Table;
        const TqmSqlTableIterator* Iterator;
    } visit{this, &Iterator};
    if (aKeysOnly)
    {
        // As IterateKeys for every number at once: the records are never read.
        uint8_t* record = FRecordBuffer;
        return fServerCursor->IterateEqualIntegers(
            aValues, &record,
            [v = &visit](void*, int64_t aRefNr, uint8_t*)
            {
                v->Table->fIterateRefNr = aRefNr;
                return (*v->Iterator)(nullptr) ? kirSkipKey : kirStop;
            },
            nullptr, nullptr);
    }
    // As Iterate without a copy, for every number at once.
    FRecordBuffer = nullptr;
    return fServerCursor->IterateEqualIntegers(
        aValues, &FRecordBuffer, nullptr,
        [v = &visit](void*, int64_t aRefNr, uint8_t* aRecord)
        {
            v->Table->FRecordBuffer = aRecord;
            v->Table->fIterateRefNr = aRefNr;
            return (*v->Iterator)(nullptr) ? rirContinue : rirStop;
        },
        nullptr);
}

} // namespace qm
