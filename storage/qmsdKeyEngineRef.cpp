/*
 * Implements the key engine whose key is nothing but a record's reference number, copied in and
 * out as eight raw bytes. BuildKey takes the number from its argument and uses the record only for
 * the filter test. CompareKey and SortPrefix both decode through RefOf, so they must keep giving
 * the same signed order. The filter and descriptor methods present the key as one field with index
 * 0.
 */
#include "storage/qmsdKeyEngineRef.h"

#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/Nls.h"

#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmRefKeyEngine, TqmBaseKeyEngine::StaticClass(), TqmKeyEngineClassInfo,
                 &TqmRefKeyEngine::Make, &TqmRefKeyEngine::CheckValidFromDescriptor)

namespace
{

constexpr uint32_t cRefKeyLength = 8;

// Copies the bytes out instead of casting the pointer, since a key may sit at an unaligned
// address.
int64_t RefOf(const uint8_t* aKey)
{
    int64_t value;
    std::memcpy(&value, aKey, sizeof value);
    return value;
}

} // namespace

TqmRefKeyEngine::TqmRefKeyEngine(TqmBaseKeyDescriptor* aDescriptor) : TqmBaseKeyEngine(aDescriptor)
{
    // The base engine may have come up with another length. Length and memory pool must change
    // together, or key buffers would be drawn from a pool of the wrong size.
    if (bkeKeyLength != cRefKeyLength)
    {
        bkeKeyLength = cRefKeyLength;
        bkeMemoryPool = qmGetPool(cRefKeyLength);
    }
    bkeOrdinal = TqmKeyOrdinal::Integer(8, true, true, 0, -1, 0, false, true);
}

TqmBaseKeyEngine* TqmRefKeyEngine::Make(TqmBaseKeyDescriptor* aDescriptor)
{
    return qmNew<TqmRefKeyEngine>(aDescriptor);
}

void TqmRefKeyEngine::CheckValidFromDescriptor(TqmBaseKeyDescriptor* aDescriptor)
{
    if (!dynamic_cast<TqmRefKeyDescriptor*>(aDescriptor))
        throw EqmBaseKeyEngineException(u"%s needs a TqmRefKeyDescriptor, not a %s",
                                        {StaticClass()->ClassName(), aDescriptor->ClassName()});
}

void TqmRefKeyEngine::ClearKey(PqmByteArray aKey)
{
    std::memset(aKey, 0, cRefKeyLength);
}

uint32_t TqmRefKeyEngine::BuildKey(const uint8_t* aRecord, PqmByteArray aKey, int64_t aRefNr,
                                   bool aIgnoreFilter)
{
    // The filter runs before the key is written, so an excluded record leaves aKey as it was.
    if (!PassesFilter(aRecord, aIgnoreFilter)) return qmKeyExcluded;
    std::memcpy(aKey, &aRefNr, cRefKeyLength);
    return 0;
}

int32_t TqmRefKeyEngine::CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t, int32_t)
{
    return qmCompareInt64(RefOf(aKey1), RefOf(aKey2));
}

// Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFFFFFFFFFFFFFF and
// 0 becomes 0x8000000000000000, so -1 still sorts first.
uint64_t TqmRefKeyEngine::SortPrefix(const uint8_t* aKey) const
{
    return uint64_t(RefOf(aKey)) ^ (uint64_t(1) << 63);
}

int32_t TqmRefKeyEngine::CompareRecord(const uint8_t*, int64_t aRefNr1, const uint8_t*, int64_t aRefNr2,
                                       int32_t, int32_t)
{
    return qmCompareInt64(aRefNr1, aRefNr2);
}

Variant TqmRefKeyEngine::KeyAsVariant(const uint8_t* aKey, int32_t aField)
{
    // With a single field, -1 (the whole key) and 0 give the same value.
    if (aField != -1 && aField != 0) RaiseFieldOutOfRange(aField);
    return Variant(RefOf(aKey));
}

bool TqmRefKeyEngine::GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                                        uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                        uint16_t& aCodePage)
{
    // A non-empty name overrides the index; an unknown one becomes -1 and is refused on the next
    // line.
    if (aName && *aName) aField = GetFieldFromName(AnsiToUnicode(aName));
    if (aField != 0) return false;
    aType = qmtInt64;
    aSize = 0;
    // Without data the type is still reported, with a null value.
    aIsNull = aData == nullptr;
    aValue = aData;
    aCodePage = 0;
    return true;
}

int32_t TqmRefKeyEngine::GetFieldFromName(std::u16string_view aName)
{
    // The name is lowered first, so the literal has to stay in lower case.
    return CharLower(aName) == u"refnr" ? 0 : -1;
}

void TqmRefKeyEngine::GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField)
{
    aField = aIndex == 0 ? TqmIntf<IqmFieldDescriptor>(this) : nullptr;
}

void qmRegisterRefKeyEngine()
{
    TqmBaseRegisterableEngine::RegisterEngine(TqmRefKeyEngine::StaticClass());
}

void qmUnregisterRefKeyEngine()
{
    TqmBaseRegisterableEngine::UnregisterEngine(TqmRefKeyEngine::StaticClass());
}

} // namespace qm
