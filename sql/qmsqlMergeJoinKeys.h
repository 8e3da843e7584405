#pragma once
// The merge join's exact keys (integers and dates) as signed 64-bit ordinals in the order the merge
// compares them, from a variant or straight from a record's field.

#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <cstring>

namespace qm
{

// Dates by the bits of their double, made to sort as the numbers do (both zeros alike).
inline int64_t MergeKeyOrdinal(const Variant& aValue)
{
    switch (aValue.VarType())
    {
    case varInteger:
        return aValue.VInteger();
    case varInt64:
        return aValue.VInt64();
    case varSmallint:
        return aValue.VSmallint();
    case varShortInt:
        return aValue.VShortInt();
    case varByte:
        return aValue.VByte();
    case varWord:
        return aValue.VWord();
    case varLongWord:
        return aValue.VLongWord();
    case varDate:
    {
        const double d = aValue.VDate() == 0 ? 0.0 : aValue.VDate();
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits < 0 ? int64_t(uint64_t(bits) ^ 0x7FFFFFFFFFFFFFFFull) : bits;
    }
    default:
        return aValue.AsInt64();
    }
}

// A column's value of type T from the record (fields need not be aligned).
template <class T> int64_t LoadMergeKeyField(const uint8_t* aField)
{
    T v;
    std::memcpy(&v, aField, sizeof v);
    return int64_t(v);
}

// An integer column's ordinal read straight from the record: what MergeKeyOrdinal gives for the
// column's variant. False for the other types.
inline bool ReadMergeKeyOrdinal(TqmFieldType aType, const uint8_t* aField, int64_t& aOrdinal)
{
    switch (aType)
    {
    case qmtByte:
        aOrdinal = LoadMergeKeyField<uint8_t>(aField);
        return true;
    case qmtInt8:
        aOrdinal = LoadMergeKeyField<int8_t>(aField);
        return true;
    case qmtWord16:
        aOrdinal = LoadMergeKeyField<uint16_t>(aField);
        return true;
    case qmtInt16:
        aOrdinal = LoadMergeKeyField<int16_t>(aField);
        return true;
    case qmtInt32:
        aOrdinal = LoadMergeKeyField<int32_t>(aField);
        return true;
    case qmtWord32:
    case qmtAutoInc:
        aOrdinal = LoadMergeKeyField<uint32_t>(aField);
        return true;
    case qmtInt64:
        aOrdinal = LoadMergeKeyField<int64_t>(aField);
        return true;
    default:
        return false;
    }
}

} // namespace qm
