/*
 * Builds, compares and decodes keys made of several fields: a null bitmap with one bit per field,
 * then one fixed-length part per field, written by that field's own engine. The constructor works
 * out this layout and caches it in ckeWhole for the passes over whole keys, while partial
 * comparisons and decoding use the vectors indexed by field number. BuildKey defines the bytes of
 * a key; CopyFieldsToKey, BuildIntegerKey and RecordCarriesKey are shortcuts that have to agree
 * with it. A set bit means null, and the engine without nulls has no bitmap, so its parts start at
 * offset 0. The field engines must be registered before a composite engine is created.
 */
#include "storage/qmsdKeyEngineComp.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/CodePages.h"
#include "storage/qmsrBufferManager.h"

#include <algorithm>
#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmCompKeyEngine, TqmBaseKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmCompKeyEngine::Make, &TqmCompKeyEngine::CheckValidFromDescriptor)
QM_CLASS_INFO_AS(TqmNoNullCompKeyEngine, TqmCompKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmNoNullCompKeyEngine::Make, nullptr)

namespace
{

// Integer keys are 1, 2, 4 or 8 bytes: compared in one load each.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t aLength)
{
    // The argument only passes the word type. The loads go through memcpy because a part behind
    // the bitmap need not be aligned.
    auto same = [&](auto aWord)
    {
        decltype(aWord) x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x == y;
    };
    switch (aLength)
    {
    case 1:
        return *a == *b;
    case 2:
        return same(uint16_t());
    case 4:
        return same(uint32_t());
    case 8:
        return same(uint64_t());
    default:
        return std::memcmp(a, b, aLength) == 0;
    }
}

// The name list has an object slot per entry; it carries the field number itself, so the pointer
// must never be dereferenced or freed. ObjectAsIndex reverses it.
void* IndexAsObject(int32_t aIndex)
{
    return reinterpret_cast<void*>(uintptr_t(aIndex));
}

int32_t ObjectAsIndex(void* aObject)
{
    return int32_t(reinterpret_cast<uintptr_t>(aObject));
}

} // namespace

TqmCompKeyEngine::TqmCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor) : TqmCompKeyEngine(aDescriptor, true) {}

// Lays out the key in the order of the descriptor's fields and then caches per field what the
// frequent routines need, so a change of the layout has to reach both the vectors and ckeWhole.
TqmCompKeyEngine::TqmCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor, bool aWithNulls)
    : TqmBaseKeyEngine(aDescriptor), ckeHasNulls(aWithNulls)
{
    auto* descriptor = static_cast<TqmCompKeyDescriptor*>(aDescriptor);
    ckeFieldsDescriptor = qmKeyFieldsDescriptor(aDescriptor);
    ckeKeyFieldCount = descriptor->KeyFieldCount();
    // One bit per field, rounded up to whole bytes: 8 fields take (8 + 7) / 8 = 1 byte, 9 fields
    // take 2.
    ckeKeyOffset = aWithNulls ? (ckeKeyFieldCount + 7) / 8 : 0;
    int32_t offset = ckeKeyOffset;
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
    {
        TqmKeyFieldDescriptor* keyField = descriptor->ckdGetKeyField(i);
        std::unique_ptr<TqmCompositeKeyFieldEngine> engine =
            TqmCompositeKeyFieldEngine::CreateEngine(keyField);
        // One field with a changed sort version, or of the extended type, marks the whole key.
        if (engine->NLSVersionChanged()) bkeNLSVersionChanged = true;
        if (engine->FieldType() == qmtExtended) bkeContainsExtended = true;
        // The engine name is appended when the descriptor gives one, so GetFieldFromName has to be
        // asked for the combined name.
        std::u16string name = engine->GetName();
        if (!keyField->KeyFieldEngine().empty()) name += u"_" + keyField->KeyFieldEngine();
        ckeKeyFieldNames.AddObject(name, IndexAsObject(i));
        // The sign of a value compared with a null: 1 puts nulls before all values, -1 behind
        // them.
        ckeKeyFieldInvertNull.push_back(engine->InvertNull ? -1 : 1);
        ckeKeyFieldOffset.push_back(offset);
        offset += engine->KeyLength();
        ckeKeyFieldEngines.push_back(std::move(engine));
    }
    // The bitmap and the parts must add up to exactly the length the descriptor states.
    // CopyFieldsToKey relies on it: it does not clear the key first, so a gap would keep old pool
    // bytes.
    qmStorageAssert(uint32_t(offset) == bkeKeyLength, u"The key fields do not fill the key");
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
    {
        TqmCompositeKeyFieldEngine* engine = ckeKeyFieldEngines[size_t(i)].get();
        // The bit of a field is found by its number: field 10 has byte 10 >> 3 = 1 and mask 1 << 2
        // = 4. The engine pointer stays valid because ckeKeyFieldEngines owns the engine for the
        // life of this object.
        ckeWhole.push_back({engine, engine->CompareRoutine(), ckeKeyFieldOffset[size_t(i)], i >> 3,
                            uint8_t(1u << (i & 7)), ckeKeyFieldInvertNull[size_t(i)], engine->FieldOffset(),
                            engine->FieldNumber(), engine->KeyIsFieldBytes()});
    }
    // A single field whose key differs from its record bytes sends the whole key through the
    // slower path of BuildKey.
    ckeCopiesFields = std::all_of(ckeWhole.begin(), ckeWhole.end(),
                                  [](const TWholeField& aField) { return aField.KeyIsFieldBytes; });
    // The first field decides the order before all others, so its integer can serve as the
    // ordinal. Its null bit is mask 1 in byte 0, or byte -1 when there is no bitmap; the last
    // argument tells whether the key has no further field.
    if (ckeKeyFieldCount > 0 && ckeKeyFieldEngines[0]->IntegerBytes() != 0)
    {
        const TqmCompositeKeyFieldEngine& first = *ckeKeyFieldEngines[0];
        bkeOrdinal = TqmKeyOrdinal::Integer(first.IntegerBytes(), first.IntegerSigned(), first.Ascending(),
                                            ckeKeyFieldOffset[0], ckeHasNulls ? 0 : -1, 1,
                                            ckeKeyFieldInvertNull[0] < 0, ckeKeyFieldCount == 1);
        // A number can be written straight into the key only where the key holds the field's own
        // bytes; BuildIntegerKey works from these three values.
        if (first.KeyIsFieldBytes())
        {
            ckeIntegerBytes = first.IntegerBytes();
            ckeIntegerSigned = first.IntegerSigned();
            ckeIntegerOffset = ckeKeyFieldOffset[0];
        }
    }
}

TqmBaseKeyEngine* TqmCompKeyEngine::Make(TqmBaseKeyDescriptor* aDescriptor)
{
    return qmNew<TqmCompKeyEngine>(aDescriptor);
}

// The constructor casts the descriptor statically, so the type is tested here, before the fields
// are checked one by one.
void TqmCompKeyEngine::CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    auto* descriptor = dynamic_cast<TqmCompKeyDescriptor*>(aDescriptor);
    if (!descriptor)
        throw EqmBaseKeyEngineException(u"%s needs a TqmCompKeyDescriptor, not a %s",
                                        {StaticClass()->ClassName(), aDescriptor->ClassName()});
    for (int32_t i = 0; i < descriptor->KeyFieldCount(); ++i)
        TqmCompositeKeyFieldEngine::CheckValidBase(descriptor->ckdGetKeyField(i));
}

int32_t TqmCompKeyEngine::GetKeyFieldOffset(int32_t aIndex)
{
    return aIndex >= 0 && aIndex < ckeKeyFieldCount ? ckeKeyFieldOffset[size_t(aIndex)] : -1;
}

// A cleared key has every field null over zero bytes. The bitmap's spare bits are set too, as in
// every built key: with 3 fields, bits 3 to 7 stay 1. Without a bitmap the key is all zeros, which
// reads as values and not as nulls.
void TqmCompKeyEngine::ClearKey(PqmByteArray aKey)
{
    std::memset(aKey, 0, bkeKeyLength);
    if (!ckeHasNulls) return;
    std::memset(aKey, 0xFF, size_t(ckeKeyOffset));
}

// Without null support the record's null flag is not asked for: the field counts as present and
// its stored bytes go into the key.
bool TqmCompKeyEngine::RecordFieldNull(const uint8_t* aRecord, int32_t aIndex) const
{
    return ckeHasNulls && ckeFieldsDescriptor->IsRecordFieldNullFast(
                              ckeKeyFieldEngines[size_t(aIndex)]->FieldNumber(), aRecord);
}

namespace
{

// A key field's stored bytes: integers in one move.
void CopyKeyBytes(uint8_t* aKey, const uint8_t* aField, size_t aLength)
{
    auto move = [&](auto aWord)
    {
        std::memcpy(&aWord, aField, sizeof aWord);
        std::memcpy(aKey, &aWord, sizeof aWord);
    };
    switch (aLength)
    {
    case 1:
        *aKey = *aField;
        break;
    case 2:
        move(uint16_t());
        break;
    case 4:
        move(uint32_t());
        break;
    case 8:
        move(uint64_t());
        break;
    default:
        std::memcpy(aKey, aField, aLength);
    }
}

} // namespace

// The fast form of BuildKey, for keys whose parts are all plain copies of record fields. When it
// returns qmKeyExcluded the key may be half written, so the caller must not use it.
uint32_t TqmCompKeyEngine::CopyFieldsToKey(const uint8_t* aRecord, PqmByteArray aKey,
                                           bool aIgnoreFilter) const
{
    // The bitmap and the fields fill the key: every byte is written, no clearing first.
    for (int32_t i = 0; i < ckeKeyOffset; ++i)
        aKey[i] = 0xFF;
    for (const TWholeField& field : ckeWhole)
    {
        const size_t length = size_t(field.Engine->KeyLength());
        if (ckeHasNulls)
        {
            if (ckeFieldsDescriptor->IsRecordFieldNullFast(field.FieldNumber, aRecord))
            {
                if (field.Engine->FilterNull && !aIgnoreFilter) return qmKeyExcluded;
                // Leftover bytes of a null field in the record are not copied; zeros keep the part
                // the same as the one ClearKey leaves on the other path.
                std::memset(aKey + field.Offset, 0, length);
                continue;
            }
            if (field.Engine->FilterNonNull && !aIgnoreFilter) return qmKeyExcluded;
            // Marks the field as present: for field 2 the mask is 4, and 0xFF becomes 0xFB.
            aKey[field.NullByte] &= uint8_t(~field.NullMask);
        }
        CopyKeyBytes(aKey + field.Offset, aRecord + field.FieldOffset, length);
    }
    return 0;
}

uint32_t TqmCompKeyEngine::BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t, bool aIgnoreFilter)
{
    // Has to come before the condition, because PassesFilter lets a nil record through.
    if (!aRecord) return 9986;
    if (!PassesFilter(aRecord, aIgnoreFilter)) return qmKeyExcluded;
    if (ckeCopiesFields) return CopyFieldsToKey(aRecord, aKey, aIgnoreFilter);
    // Starts with all fields null, so the loop only has to clear the bits of the fields that are
    // present.
    ClearKey(aKey);
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
    {
        const TqmCompositeKeyFieldEngine& engine = *ckeKeyFieldEngines[size_t(i)];
        if (RecordFieldNull(aRecord, i))
        {
            if (engine.FilterNull && !aIgnoreFilter) return qmKeyExcluded;
            // Nothing to write: ClearKey has left the null bit set and the part zero.
            continue;
        }
        if (ckeHasNulls && engine.FilterNonNull && !aIgnoreFilter) return qmKeyExcluded;
        engine.BuildKey(aRecord + engine.FieldOffset(), aKey + ckeKeyFieldOffset[size_t(i)]);
        if (ckeHasNulls) aKey[i >> 3] &= uint8_t(~(1u << (i & 7)));
    }
    return 0;
}

// All range checks come before the first store, which keeps aKey untouched on False. Example: a
// bitmap byte, a 4-byte first field, a 4-byte second field and the value 5 give FE, 05 00 00 00,
// 00 00 00 00; in FE only bit 0 is clear, so the second field is null.
bool TqmCompKeyEngine::BuildIntegerKey(int64_t aValue, PqmByteArray aKey)
{
    const int32_t bytes = ckeIntegerBytes;
    if (bytes == 0) return false;
    // The limits are worked out only for widths below 8, since a shift by 64 is undefined. A
    // signed field of 1 byte takes -128 to 127, an unsigned one of 2 bytes 0 to 65535. With 8
    // bytes each int64 fits a signed field, and an unsigned one refuses just the negative values.
    if (bytes < 8)
    {
        const int32_t bits = 8 * bytes;
        const int64_t low = ckeIntegerSigned ? -(int64_t(1) << (bits - 1)) : 0;
        const int64_t high = ckeIntegerSigned ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;
        if (aValue < low || aValue > high) return false;
    }
    else if (!ckeIntegerSigned && aValue < 0)
        return false;
    // Every byte is written once (a probe builds a key per value): the null bitmap with only the first
    // field present, the number, zeros for the other fields.
    for (int32_t i = 0; i < ckeKeyOffset; ++i)
        aKey[i] = i == 0 ? uint8_t(0xFE) : uint8_t(0xFF);
    for (int32_t i = ckeKeyOffset; i < ckeIntegerOffset; ++i)
        aKey[i] = 0;
    // The field stores the low bytes of the two's complement, little-endian. Each width is one store.
    uint8_t* field = aKey + ckeIntegerOffset;
    switch (bytes)
    {
    case 1:
        *field = uint8_t(aValue);
        break;
    case 2:
        std::memcpy(field, &aValue, 2);
        break;
    case 4:
        std::memcpy(field, &aValue, 4);
        break;
    case 8:
        std::memcpy(field, &aValue, 8);
        break;
    default:
        std::memcpy(field, &aValue, size_t(bytes));
        break;
    }
    // The parts of the remaining fields, null in the bitmap, are zero as BuildKey leaves them; a
    // number that ends the key needs no call.
    if (const uint32_t end = uint32_t(ckeIntegerOffset + bytes); end < bkeKeyLength)
        std::memset(aKey + end, 0, bkeKeyLength - end);
    return true;
}

namespace
{

// A field whose key is built: most fit the buffer; a longer one leaves the answer to a built key. Apart,
// so that records of byte-copied key fields set up no buffer.
[[gnu::noinline]] bool BuiltFieldIs(const TqmCompositeKeyFieldEngine& aEngine, const uint8_t* aField,
                                    const uint8_t* aKey, size_t aLength)
{
    alignas(8) uint8_t built[64];
    if (aLength > sizeof built) return false;
    aEngine.BuildKey(aField, built);
    return std::memcmp(built, aKey, aLength) == 0;
}

} // namespace

// Checks field by field what BuildKey would write, the null bit first and then the bytes, and
// stops at the first difference. The index condition and the null rules are not looked at, so True
// does not say that the record belongs in the index.
bool TqmCompKeyEngine::RecordCarriesKey(const uint8_t* aRecord, const uint8_t* aKey)
{
    for (const TWholeField& field : ckeWhole)
    {
        if (ckeHasNulls)
        {
            const bool keyNull = (aKey[field.NullByte] & field.NullMask) != 0;
            if (keyNull != ckeFieldsDescriptor->IsRecordFieldNullFast(field.FieldNumber, aRecord))
                return false;
            // Null on both sides: BuildKey writes zeros for such a field whatever the record
            // holds, so its bytes are not compared.
            if (keyNull) continue;
        }
        const size_t length = size_t(field.Engine->KeyLength());
        const uint8_t* bytes = aRecord + field.FieldOffset;
        if (!(field.KeyIsFieldBytes ? SameBytes(bytes, aKey + field.Offset, length)
                                    : BuiltFieldIs(*field.Engine, bytes, aKey + field.Offset, length)))
            return false;
    }
    return true;
}

// The number of fields to compare in full; a partial length needs a field left over for it. With 3
// key fields, counts and lengths (0, 0) give 3, (2, 0) give 2, (2, 4) give 2 with the third field
// partial, (3, 4) also give 2, and (0, 4) give 0, so the first field is the partial one.
int32_t TqmCompKeyEngine::ComparedFieldCount(int32_t aFieldCount, int32_t aPartialLen) const
{
    if (aFieldCount != 0)
        return std::min(aFieldCount, aPartialLen != 0 ? ckeKeyFieldCount - 1 : ckeKeyFieldCount);
    return aPartialLen != 0 ? 0 : ckeKeyFieldCount;
}

// The one walk behind CompareKey and CompareRecord: aNull tells whether field i is null on the
// first or second side, aCompare compares two present values. Sharing it keeps null order and
// partial rules the same for keys and records.
template <class N, class F>
int32_t TqmCompKeyEngine::CompareFields(int32_t aFieldCount, int32_t aPartialLen, N aNull, F aCompare) const
{
    const int32_t whole = ComparedFieldCount(aFieldCount, aPartialLen);
    const int32_t last = aPartialLen > 0 && whole < ckeKeyFieldCount ? whole + 1 : whole;
    for (int32_t i = 0; i < last; ++i)
    {
        const bool null1 = aNull(i, true), null2 = aNull(i, false);
        const TqmCompositeKeyFieldEngine& engine = *ckeKeyFieldEngines[size_t(i)];
        // Nulls are settled before any value is read. The field at position whole is the partial
        // one, but it is compared in full when its engine has no partial comparison, as with
        // fields that have no prefix.
        const int32_t result = null1 || null2 ? CompareNulls(null1, null2, i)
                                              : aCompare(engine, i, i == whole && engine.HasPartialCompare());
        if (result != 0) return result;
    }
    return 0;
}

// Must give the same order as CompareFields does for all fields, because CompareKey picks between
// the two by its arguments alone.
int32_t TqmCompKeyEngine::CompareWholeKeys(const uint8_t* aKey1, const uint8_t* aKey2) const
{
    // The searches of an index compare whole keys most of the time: one pass, no counts to work out.
    const TWholeField* field = ckeWhole.data();
    for (const TWholeField* end = field + ckeWhole.size(); field != end; ++field)
    {
        if (ckeHasNulls)
        {
            const bool null1 = (aKey1[field->NullByte] & field->NullMask) != 0;
            const bool null2 = (aKey2[field->NullByte] & field->NullMask) != 0;
            if (null1 || null2)
            {
                // Two nulls are equal and the next field decides. With InvertNull 1 a null on the
                // left gives -1 and sorts first; with -1 it gives 1 and sorts last.
                if (null1 && null2) continue;
                return null1 ? -field->InvertNull : field->InvertNull;
            }
        }
        if (const int32_t c = field->Compare(*field->Engine, aKey1 + field->Offset, aKey2 + field->Offset))
            return c;
    }
    return 0;
}

// Only the first field can supply the prefix, as later fields count only when it is equal.
bool TqmCompKeyEngine::HasSortPrefix() const
{
    return ckeKeyFieldCount > 0 && ckeKeyFieldEngines[0]->HasSortPrefix();
}

// Call it only when HasSortPrefix is True, since it reads the first field without a test. A null
// takes the lowest or highest number, matching its place in CompareWholeKeys; a value may share
// that number, and then the whole keys have to be compared.
uint64_t TqmCompKeyEngine::SortPrefix(const uint8_t* aKey) const
{
    const TWholeField& field = ckeWhole[0];
    if (ckeHasNulls && (aKey[field.NullByte] & field.NullMask) != 0)
        return field.InvertNull > 0 ? 0 : UINT64_MAX;
    return field.Engine->SortPrefix(aKey + field.Offset);
}

int32_t TqmCompKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                                     int32_t aPartialLen)
{
    // A count that covers all fields, with no partial length, is a whole-key comparison as well
    // and takes the short pass.
    if (aPartialLen == 0 && (aFieldCount == 0 || aFieldCount >= ckeKeyFieldCount))
        return CompareWholeKeys(aKey1, aKey2);
    return CompareFields(
        aFieldCount, aPartialLen,
        [&](int32_t i, bool aFirst) { return KeyFieldNull(aFirst ? aKey1 : aKey2, i); },
        [&](const TqmCompositeKeyFieldEngine& aEngine, int32_t i, bool aPartial) -> int32_t
        {
            const int32_t offset = ckeKeyFieldOffset[size_t(i)];
            return aPartial ? aEngine.PartialCompareKey(aKey1 + offset, aKey2 + offset, aPartialLen)
                            : aEngine.CompareKey(aKey1 + offset, aKey2 + offset);
        });
}

// Reads the fields in the two records, so no key is allocated or built. The reference numbers are
// ignored because they are not part of a composite key, and index conditions play no role.
int32_t TqmCompKeyEngine::CompareRecord(const uint8_t* aRecord1, int64_t, const uint8_t* aRecord2, int64_t,
                                        int32_t aFieldCount, int32_t aPartialLen)
{
    return CompareFields(
        aFieldCount, aPartialLen,
        [&](int32_t i, bool aFirst) { return RecordFieldNull(aFirst ? aRecord1 : aRecord2, i); },
        [&](const TqmCompositeKeyFieldEngine& aEngine, int32_t, bool aPartial) -> int32_t
        {
            const uint8_t* field1 = aRecord1 + aEngine.FieldOffset();
            const uint8_t* field2 = aRecord2 + aEngine.FieldOffset();
            return aPartial ? aEngine.PartialCompareFieldDirect(field1, field2, aPartialLen)
                            : aEngine.CompareFieldDirect(field1, field2);
        });
}

Variant TqmCompKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField)
{
    auto value = [&](int32_t i)
    {
        if (KeyFieldNull(aKey, i)) return Variant::Null();
        return ckeKeyFieldEngines[size_t(i)]->KeyAsVariant(aKey + ckeKeyFieldOffset[size_t(i)]);
    };
    if (aField != -1)
    {
        if (aField < 0 || aField >= ckeKeyFieldCount) RaiseFieldOutOfRange(aField);
        return value(aField);
    }
    // A key of one field gives the bare value, not an array of one element; callers such as
    // KeyAsExceptionData handle both forms.
    if (ckeKeyFieldCount == 1) return value(0);
    std::vector<Variant> values;
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
        values.push_back(value(i));
    return Variant::FromArray(std::move(values));
}

// Tests field by field, because the spare bits of the bitmap are set in every key and a test of
// whole bytes would report nulls that are not there.
bool TqmCompKeyEngine::KeyContainsNulls(const uint8_t* aKey)
{
    for (int32_t i = 0; i < ckeKeyFieldCount; ++i)
        if (KeyFieldNull(aKey, i)) return true;
    return false;
}

// A name, when given, replaces the field number; an unknown name becomes -1 and the call returns
// False with the output parameters unset. The value returned points into the key buffer, so it is
// valid only as long as that buffer is unchanged.
bool TqmCompKeyEngine::GetFieldForFilter(int32_t aField, const char* aName, const void* aData,
                                         uint16_t& aType, uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                         uint16_t& aCodePage)
{
    if (aName && *aName) aField = GetFieldFromName(AnsiToUnicode(aName));
    if (aField < 0 || aField >= ckeKeyFieldCount) return false;
    TqmCompositeKeyFieldEngine& engine = *ckeKeyFieldEngines[size_t(aField)];
    const auto* key = static_cast<const uint8_t*>(aData);
    aType = uint16_t(engine.GetFieldType() & 0x7F);
    aSize = uint16_t(engine.GetUnits());
    aCodePage = engine.GetCodePage();
    // Without a key buffer the type, size and code page are still reported, and the field reads as
    // null.
    aIsNull = !key || KeyFieldNull(key, aField);
    aValue = aIsNull ? nullptr : key + ckeKeyFieldOffset[size_t(aField)];
    // A short string starts with its length byte: for 03 'a' 'b' 'c' the size becomes 3 and the
    // value points at 'a'.
    if (engine.GetFieldType() == qmtShortString && aValue)
    {
        aSize = *static_cast<const uint8_t*>(aValue);
        aValue = static_cast<const uint8_t*>(aValue) + 1;
    }
    return true;
}

int32_t TqmCompKeyEngine::GetFieldFromName(std::u16string_view aName)
{
    const int index = ckeKeyFieldNames.IndexOf(aName);
    // The field number comes from the object slot, not from the entry's position in the list.
    return index < 0 ? -1 : ObjectAsIndex(ckeKeyFieldNames.Objects(index));
}

// The descriptor handed out is the field engine itself, owned by this key engine, so it must not
// be used once the key engine is gone.
void TqmCompKeyEngine::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    if (aIndex < 0 || aIndex >= ckeKeyFieldCount)
        aField = nullptr;
    else
        aField = TqmIntf<IqmFieldDescriptor>(ckeKeyFieldEngines[size_t(aIndex)].get());
}

// The same fields without a bitmap. The descriptor's key length must not count one either, or the
// length assertion in the shared constructor does not hold.
TqmNoNullCompKeyEngine::TqmNoNullCompKeyEngine(TqmBaseKeyDescriptor* aDescriptor)
    : TqmCompKeyEngine(aDescriptor, false)
{
}

TqmBaseKeyEngine* TqmNoNullCompKeyEngine::Make(TqmBaseKeyDescriptor* aDescriptor)
{
    return qmNew<TqmNoNullCompKeyEngine>(aDescriptor);
}

void qmRegisterCompKeyEngines()
{
    // Composite keys are made of the key-field engines (registered once, never removed).
    TqmCompositeKeyFieldEngine::RegisterStandardEngines();
    TqmBaseRegisterableEngine::RegisterEngine(TqmCompKeyEngine::StaticClass());
    TqmBaseRegisterableEngine::RegisterEngine(TqmNoNullCompKeyEngine::StaticClass());
}

// Removes the derived class before its parent, the reverse of registration; the key-field engines
// stay registered.
void qmUnregisterCompKeyEngines()
{
    TqmBaseRegisterableEngine::UnregisterEngine(TqmNoNullCompKeyEngine::StaticClass());
    TqmBaseRegisterableEngine::UnregisterEngine(TqmCompKeyEngine::StaticClass());
}

} // namespace qm
