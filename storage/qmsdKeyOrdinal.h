#pragma once
// A key engine's sort prefix read inline: for keys whose first field is an integer (of any width, signed
// or not, ascending or descending, with or without a null flag) the number is computed from the key
// bytes without a call, equal to the engine's SortPrefix. Searches that compare many stored keys with one
// key use it to order most pairs; where two ordinals are equal they ask the engine, unless Decides says
// equal ordinals of keys without nulls are equal keys (a key of that one integer field).

#include <cstdint>
#include <cstring>

namespace qm
{

struct TqmKeyOrdinal
{
    // 1, 2, 4 or 8; 0: the key has no inline ordinal.
    int32_t Bytes = 0;
    // The integer's place in the key.
    int32_t Offset = 0;
    // The field's null flag (mask 0: the key has none) and the ordinal of a null field.
    int32_t NullByte = 0;
    uint8_t NullMask = 0;
    uint64_t NullOrdinal = 0;
    // After the integer is moved to the high bits: flips the sign bit (signed) and every bit (descending).
    uint64_t Flip = 0;
    // Keys of this one field: equal ordinals of keys without nulls mean equal keys.
    bool Decides = false;

    bool Known() const { return Bytes != 0; }
    // The shape of an integer key field; aNullByte -1 for a field without null flag.
    static TqmKeyOrdinal Integer(int32_t aBytes, bool aSigned, bool aAscending, int32_t aOffset,
                                 int32_t aNullByte, uint8_t aNullMask, bool aNullsLast, bool aOnlyField)
    {
        TqmKeyOrdinal o;
        o.Bytes = aBytes;
        o.Offset = aOffset;
        o.NullByte = aNullByte < 0 ? 0 : aNullByte;
        o.NullMask = aNullByte < 0 ? 0 : aNullMask;
        o.NullOrdinal = aNullsLast ? UINT64_MAX : 0;
        o.Flip = (aSigned ? uint64_t(1) << 63 : 0) ^ (aAscending ? 0 : UINT64_MAX);
        o.Decides = aOnlyField;
        return o;
    }
    bool IsNull(const uint8_t* aKey) const { return (aKey[NullByte] & NullMask) != 0; }
    // The ordinal of a key, for keys of Bytes == aBytes (searches pick the width once).
    template <int32_t aBytes> uint64_t OfWidth(const uint8_t* aKey) const
    {
        if (IsNull(aKey)) return NullOrdinal;
        uint64_t v;
        if constexpr (aBytes == 1)
            v = aKey[Offset];
        else if constexpr (aBytes == 2)
        {
            uint16_t x;
            std::memcpy(&x, aKey + Offset, 2);
            v = x;
        }
        else if constexpr (aBytes == 4)
        {
            uint32_t x;
            std::memcpy(&x, aKey + Offset, 4);
            v = x;
        }
        else
            std::memcpy(&v, aKey + Offset, 8);
        return (v << (64 - 8 * aBytes)) ^ Flip;
    }
    uint64_t Of(const uint8_t* aKey) const
    {
        switch (Bytes)
        {
        case 1:
            return OfWidth<1>(aKey);
        case 2:
            return OfWidth<2>(aKey);
        case 4:
            return OfWidth<4>(aKey);
        default:
            return OfWidth<8>(aKey);
        }
    }
};

} // namespace qm
