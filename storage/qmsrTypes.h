#pragma once
// Types shared by the server-side storage units: the server exception roots, the reason a lock was
// refused, block numbers, LSNs, the common block header with the little-endian field access of block
// images, and the block iterators.

#include "foundation/qmllException.h"
#include "foundation/qmllTypes.h"
#include "platform/StringList.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qm
{

// Root of the server-side exceptions.
QM_DECLARE_EXCEPTION(EqmServerException, EqmBaseException)
// Operating-system failures on the server side.
QM_DECLARE_EXCEPTION(EqmServerOSException, EqmServerException)

using TqmLSN = int64_t;
using TqmBlockNumber = uint32_t;
// The four signature characters of a block as one little-endian word; 0 = none.
using TqmBlockSignature = uint32_t;
// A block image.
using PqmBlock = uint8_t*;

// The 16 bytes every block image of a block file begins with (little-endian).
struct TqmBlockCommonHeader
{
    TqmBlockSignature bchSignature; // chosen by the block's owner ("QM!2" for block 0)
    TqmBlockNumber bchBlockNumber;  // must equal the block's position in the file
    TqmLSN bchLSN;                  // the transaction that last changed the block
};
static_assert(sizeof(TqmBlockCommonHeader) == 16);
static_assert(offsetof(TqmBlockCommonHeader, bchBlockNumber) == 4);
static_assert(offsetof(TqmBlockCommonHeader, bchLSN) == 8);
using PqmBlockCommonHeader = TqmBlockCommonHeader*;

inline constexpr uint32_t qmBlockHeaderSize = 16;
inline constexpr TqmBlockNumber qmNoBlock = 0xFFFFFFFFu;

constexpr TqmBlockSignature qmMakeSignature(const char (&aText)[5])
{
    return uint32_t(uint8_t(aText[0])) | uint32_t(uint8_t(aText[1])) << 8 |
           uint32_t(uint8_t(aText[2])) << 16 | uint32_t(uint8_t(aText[3])) << 24;
}
// The four characters (bytes shown as Latin-1).
std::u16string qmSignatureText(TqmBlockSignature aSignature);

// Little-endian fields of a block image.
inline uint8_t qmGetByte(const void* aBlock, size_t aOffset)
{
    return static_cast<const uint8_t*>(aBlock)[aOffset];
}
inline uint16_t qmGetWord(const void* aBlock, size_t aOffset)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline uint32_t qmGetCardinal(const void* aBlock, size_t aOffset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline int32_t qmGetInteger(const void* aBlock, size_t aOffset)
{
    return int32_t(qmGetCardinal(aBlock, aOffset));
}
inline int64_t qmGetInt64(const void* aBlock, size_t aOffset)
{
    int64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(aBlock) + aOffset, sizeof v);
    return v;
}
inline void qmPutByte(void* aBlock, size_t aOffset, uint8_t aValue)
{
    static_cast<uint8_t*>(aBlock)[aOffset] = aValue;
}
inline void qmPutWord(void* aBlock, size_t aOffset, uint16_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}
inline void qmPutCardinal(void* aBlock, size_t aOffset, uint32_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}
inline void qmPutInteger(void* aBlock, size_t aOffset, int32_t aValue)
{
    qmPutCardinal(aBlock, aOffset, uint32_t(aValue));
}
inline void qmPutInt64(void* aBlock, size_t aOffset, int64_t aValue)
{
    std::memcpy(static_cast<uint8_t*>(aBlock) + aOffset, &aValue, sizeof aValue);
}

inline TqmBlockSignature qmBlockSignature(const void* aBlock)
{
    return qmGetCardinal(aBlock, 0);
}
inline TqmBlockNumber qmBlockNumberOf(const void* aBlock)
{
    return qmGetCardinal(aBlock, 4);
}
inline TqmLSN qmBlockLSN(const void* aBlock)
{
    return qmGetInt64(aBlock, 8);
}

constexpr uint32_t qmBlockSizeShift(TqmBlockSize aSize)
{
    return 12 + uint32_t(aSize);
}

enum TqmBlockIteratorResult : uint8_t
{
    birContinue,
    birStop,
};
// Called for each block of a file; aBlock is nil when the block could not be read.
using TqmBlockIterator = TqmBlockIteratorResult (*)(void* aCookie, TqmBlockNumber aBlockNr, PqmBlock aBlock);
using TqmBlockCookieIterator = TqmBlockIteratorResult (*)(void* aCookie, TqmBlockNumber aBlockNr,
                                                          PqmBlock aBlock,
                                                          const std::vector<uint8_t>& aBlockCookie);

// Lines telling why a lock was refused, appended to lock error messages.
class TqmLockFailureReason : public TStringList
{
  public:
    // The conflicting lock belongs to the requesting session.
    bool SameSession = false;

    void Clear() override;
};

} // namespace qm
