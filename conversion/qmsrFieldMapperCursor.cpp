/*
 * Carries out the mappers' BLOB reads, writes and copies on cursors, and reads and sets
 * auto-increment values. Server cursors are driven through their inner workers, with exceptions
 * turned into result codes; other cursors go through their public operations. A copy runs inside
 * the storage when both sides are server table cursors and the target has an active transaction,
 * and otherwise as a read followed by a write. A BLOB number reaches the caller only after full
 * success, and a BLOB left half made is deleted.
 */
#include "conversion/qmsrFieldMapperCursor.h"

#include "foundation/qmllStreams.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineBaseCursor.h"
#include "server/qmsrServerEngineTableCursor.h"

namespace qm
{

namespace
{

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

TqmServerBaseCursor* ServerCursorOf(TqmAbstractCursor* aCursor)
{
    // Gives null for a cursor of another kind, which sends the callers below to the public
    // operation.
    return dynamic_cast<TqmServerBaseCursor*>(aCursor);
}

// A worker called outside the public frame: what it raises becomes its code and the thread's message,
// as the frame would make it.
template <class F> uint32_t Direct(TqmServerBaseCursor* aCursor, F&& aWorker)
{
    try
    {
        return aWorker();
    }
    catch (...)
    {
        // Called inside the handler, while the exception is still the current one. Callers
        // therefore see a failure as a nonzero code, whether the worker returned or raised it.
        return aCursor->asoConvertException();
    }
}

uint32_t BlobGetLength(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength)
{
    if (TqmServerBaseCursor* server = ServerCursorOf(aCursor))
        return Direct(server, [&] { return server->sbcBlobGetLength(aFieldNo, aBlobNr, aLength, false); });
    return aCursor->BlobGetLength(aFieldNo, aBlobNr, aLength, false);
}

uint32_t BlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aLength,
                  TStream& aStream)
{
    if (TqmServerBaseCursor* server = ServerCursorOf(aCursor))
        return Direct(server,
                      [&] { return server->sbcBlobRead(aFieldNo, aBlobNr, 0, aLength, aStream, false); });
    return aCursor->BlobRead(aFieldNo, aBlobNr, 0, aLength, aStream, false);
}

uint32_t BlobCreate(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t& aBlobNr)
{
    if (TqmServerBaseCursor* server = ServerCursorOf(aCursor))
        return Direct(server, [&] { return server->sbcBlobCreate(aFieldNo, aBlobNr); });
    return aCursor->BlobCreate(aFieldNo, aBlobNr);
}

uint32_t BlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, std::string_view aBytes)
{
    const auto length = uint32_t(aBytes.size());
    if (TqmServerBaseCursor* server = ServerCursorOf(aCursor))
        return Direct(server,
                      [&] { return server->sbcBlobWrite(aFieldNo, aBlobNr, 0, length, aBytes.data()); });
    return aCursor->BlobWrite(aFieldNo, aBlobNr, 0, length, aBytes.data());
}

// Drops the deletion's own result: this is the clean-up after a failed write or copy, and the
// caller has to report that first failure.
void BlobDelete(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr)
{
    if (TqmServerBaseCursor* server = ServerCursorOf(aCursor))
        Direct(server, [&] { return server->sbcBlobDelete(aFieldNo, aBlobNr); });
    else
        aCursor->BlobDelete(aFieldNo, aBlobNr);
}

// The target's table joins its transaction exclusively; the lock lasts with the transaction level.
uint32_t JoinExclusively(TqmServerBaseCursor* aCursor)
{
    // A refused lock returns at once, since there is then nothing to end.
    if (const uint32_t locked = aCursor->sbcBeginContentLock(true, false)) return locked;
    aCursor->sbcEndContentLock();
    return 0;
}

// The copy inside the storage between two table cursors.
uint32_t CopyInStorage(TqmServerTableCursor* aTarget, int32_t aTargetFieldNo, TqmServerTableCursor* aSource,
                       int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr)
{
    return Direct(aTarget,
                  [&]() -> uint32_t
                  {
                      // The target joins before the source is locked. JoinExclusively has already
                      // ended its own lock call, so only the source's lock needs releasing below.
                      if (const uint32_t locked = JoinExclusively(aTarget)) return locked;
                      if (const uint32_t locked = aSource->sbcBeginContentLock(false, false)) return locked;
                      uint32_t result;
                      try
                      {
                          result = aTarget->sbcBlobCopyPrim(aSource, aSourceFieldNo, aSourceBlobNr,
                                                            aTargetFieldNo, aTargetBlobNr, kNoLimit);
                      }
                      catch (...)
                      {
                          // The source's lock must be released on this path too; the rethrow then
                          // lets Direct make the code.
                          aSource->sbcEndContentLock();
                          throw;
                      }
                      aSource->sbcEndContentLock();
                      return result;
                  });
}

} // namespace

uint32_t qmMapperBlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                          std::string& aBytes)
{
    // Cleared before the first cursor call, so a failure leaves no bytes of an earlier value. An
    // empty BLOB also returns 0 with no bytes, which ReadSource turns into "no value".
    aBytes.clear();
    uint32_t length = 0;
    if (const uint32_t result = BlobGetLength(aCursor, aFieldNo, aBlobNr, length)) return result;
    if (length == 0 || aMaxLength == 0) return 0;
    // Up to aMaxLength of the BLOB as the read finds it: a change committed after the length query
    // would otherwise come cut to the old length.
    TqmAnsiStringStream stream;
    if (const uint32_t result = BlobRead(aCursor, aFieldNo, aBlobNr, aMaxLength, stream)) return result;
    aBytes = stream.DataString();
    return 0;
}

uint32_t qmMapperBlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, std::string_view aBytes,
                           int64_t& aBlobNr)
{
    // Stays 0 until both steps have succeeded; the new number is kept in a local until then.
    aBlobNr = 0;
    int64_t created = 0;
    if (const uint32_t result = BlobCreate(aCursor, aFieldNo, created)) return result;
    if (const uint32_t result = BlobWrite(aCursor, aFieldNo, created, aBytes))
    {
        // The BLOB exists by now but no field refers to it, so it is removed before the write's
        // code is returned.
        BlobDelete(aCursor, aFieldNo, created);
        return result;
    }
    aBlobNr = created;
    return 0;
}

uint32_t qmMapperBlobCopy(TqmAbstractCursor* aTarget, int32_t aTargetFieldNo, TqmAbstractCursor* aSource,
                          int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr)
{
    aTargetBlobNr = 0;
    auto* target = dynamic_cast<TqmServerTableCursor*>(aTarget);
    auto* source = dynamic_cast<TqmServerTableCursor*>(aSource);
    // Outside a transaction the new BLOB is made by the cursor's own operations, each committed.
    if (!target || !source || !target->GetActiveTrans())
    {
        std::string bytes;
        if (const uint32_t result = qmMapperBlobRead(aSource, aSourceFieldNo, aSourceBlobNr, kNoLimit, bytes))
            return result;
        // An empty source makes no BLOB: the result is 0 with number 0, the same answer the
        // storage route gives.
        if (bytes.empty()) return 0;
        return qmMapperBlobWrite(aTarget, aTargetFieldNo, bytes, aTargetBlobNr);
    }
    // Asked beforehand so that an empty source creates nothing in the target.
    uint32_t length = 0;
    if (const uint32_t result = BlobGetLength(source, aSourceFieldNo, aSourceBlobNr, length)) return result;
    if (length == 0) return 0;
    // Kept apart from aTargetBlobNr because a failing copy may already have set it; the clean-up
    // needs that number and the caller must not get it.
    int64_t copied = 0;
    const uint32_t result =
        CopyInStorage(target, aTargetFieldNo, source, aSourceFieldNo, aSourceBlobNr, copied);
    if (result != 0)
    {
        // A copy broken off leaves no part of the BLOB behind.
        if (copied != 0) BlobDelete(target, aTargetFieldNo, copied);
        return result;
    }
    aTargetBlobNr = copied;
    return 0;
}

uint32_t qmMapperAutoIncGet(TqmServerBaseCursor* aCursor, uint32_t& aValue)
{
    // Remains 0 when the worker raises, as the assignment below is then not reached.
    aValue = 0;
    return Direct(aCursor,
                  [&]() -> uint32_t
                  {
                      aValue = aCursor->sbcAutoIncGet();
                      return 0;
                  });
}

// Sets the value by one of two routes, depending on whether the cursor has an active transaction.
uint32_t qmMapperAutoIncSet(TqmServerBaseCursor* aCursor, uint32_t aValue)
{
    return Direct(aCursor,
                  [&]() -> uint32_t
                  {
                      if (!aCursor->GetActiveTrans()) return aCursor->sbcAutoIncSet(aValue);
                      // The exclusive join has to come before the direct set. If it is refused,
                      // its code is returned and the value stays untouched.
                      if (const uint32_t locked = JoinExclusively(aCursor)) return locked;
                      aCursor->sbcAutoIncSetDirect(aValue);
                      return 0;
                  });
}

} // namespace qm
