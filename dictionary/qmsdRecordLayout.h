#pragma once
// Layout rules of the dictionary unit that need no descriptor objects: where a record image keeps its
// fields and null flags, how long it is, how long a key part is, and how a reference to a field number
// follows a structural change of the field list. The descriptors and the benchmarks use them.
//
// Record image of n fields: the fields packed from byte 0 (the logical length), 0 to 3 filler bytes,
// then (n + 31) div 32 little-endian 32-bit null words at the null offset; field i is null when bit
// (i mod 32) of word (i div 32) is set, which on the byte level is bit (i mod 8) of byte i div 8.

#include "dictionary/qmsdTypes.h"

#include <cstdint>

namespace qm
{

// Largest record image and key the engine handles: lengths are 32-bit signed counts of bytes.
inline constexpr int64_t qmMaxRecordLength = INT32_MAX;

inline constexpr int64_t qmAlignRecLen(int64_t aLength)
{
    return (aLength + 3) & ~int64_t(3);
}

inline constexpr int64_t qmNullWordCount(int64_t aFieldCount)
{
    return (aFieldCount + 31) / 32;
}

// The record length: the null area's start plus its words; a version-1 dictionary starts its null area
// at the unaligned logical length but still counts the record from the aligned one. No fields: the
// null area's start. May exceed qmMaxRecordLength; the caller refuses such a layout.
inline constexpr int64_t qmRecordLength(int64_t aLogRecLen, int64_t aLogRecLenAlign, int64_t aFieldCount,
                                        bool aVersion1)
{
    if (aFieldCount <= 0) return aLogRecLenAlign;
    return (aVersion1 ? qmAlignRecLen(aLogRecLen) : aLogRecLenAlign) + 4 * qmNullWordCount(aFieldCount);
}

// The null area starts at aNullOffset; no checks (the caller knows the field exists).
inline bool qmRecordNullBit(const void* aData, int32_t aNullOffset, int32_t aField)
{
    const uint8_t* p = static_cast<const uint8_t*>(aData) + aNullOffset + (uint32_t(aField) >> 3);
    return (*p >> (aField & 7)) & 1u;
}

inline void qmSetRecordNullBit(void* aData, int32_t aNullOffset, int32_t aField, bool aNull)
{
    uint8_t* p = static_cast<uint8_t*>(aData) + aNullOffset + (uint32_t(aField) >> 3);
    const uint8_t mask = uint8_t(1u << (aField & 7));
    if (aNull)
        *p |= mask;
    else
        *p &= uint8_t(~mask);
}

// A fresh record: all bytes zero, then the first (n + 7) div 8 bytes of the null area set to $FF, so
// every field is null (bits beyond the last field in that last byte too).
void qmInitRecordImage(void* aData, int32_t aRecordLength, int32_t aNullOffset, int32_t aFieldCount);

// Byte length of a key part over a field of aType with stored length aLength and aUnits, under the key
// field's byte and character overrides (0: none).
int32_t qmKeyFieldLength(TqmFieldType aType, int32_t aLength, int32_t aUnits, int32_t aOverrideBytes,
                         int32_t aOverrideChars);
// Characters of a text key part: the units of a string field, lowered to the character override; 0 for
// other types.
int32_t qmKeyFieldChars(TqmFieldType aType, int32_t aUnits, int32_t aOverrideChars);

// Bytes of null flags in a composite key: one bit per key field.
inline constexpr int64_t qmKeyNullFlagBytes(int64_t aKeyFieldCount)
{
    return (aKeyFieldCount + 7) / 8;
}

// The number a dependant keeps for field aField after a field moved from aOld to aNew (-1: none, so an
// insertion has aOld -1 and a removal aNew -1).
int32_t qmRenumberedField(int32_t aField, int32_t aOld, int32_t aNew);

} // namespace qm
