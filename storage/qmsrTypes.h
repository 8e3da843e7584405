#pragma once
// Types shared by the server-side storage units: the server exception roots, the reason a lock was
// refused, block numbers, LSNs, the common block header and the block iterators.

#include "foundation/qmllException.h"
#include "platform/StringList.h"

#include <cstddef>
#include <cstdint>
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
