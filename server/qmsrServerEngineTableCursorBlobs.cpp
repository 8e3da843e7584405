// The table cursor's BLOBs (through its BLOB handler), the BLOB copies between table cursors and the
// table's named streams.

#include "foundation/qmllStreams.h"
#include "platform/AsciiText.h"
#include "foundation/qmllUtils.h"
#include "server/qmseBlobHandler.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineBlobLinks.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseStreamEngineBase.h"

#include <algorithm>

namespace qm
{

namespace
{

// Answered by sbcBlobFree when the handler reports the BLOB as deleted although the call itself
// succeeded.
constexpr uint32_t cBlobModifiedErrorCode = 13058;
constexpr uint32_t cReadOnlyFieldErrorCode = 10502;
constexpr uint32_t cInvalidNameErrorCode = 10068;
// Upper bound of one read in stcCopyBlobContent, 1 MiB, so a large BLOB does not have to fit into
// memory as a whole.
constexpr uint32_t cCopyChunk = 1048576;
// The largest 32-bit length. For a file BLOB it is the one nonzero limit under which
// sbcBlobCopyPrim accepts the copy.
constexpr uint32_t cNoLimit = 0xFFFFFFFF;

// The link callbacks of a cursor's database (nil without a link handler: links then fail to read).
TqmBlobLinkRead LinkRead(TqmServerTableCursor* aCursor)
{
    // The callback built below keeps the bare handler pointer and does not own it, so it may be
    // used only while the database keeps that handler. The copies here build it per call and drop
    // it on return.
    TqmBlobLinkHandler* links = static_cast<TqmServerDatabase*>(aCursor->Database())->BlobLinkHandler();
    if (!links) return nullptr;
    return [links](const std::u16string& aTable, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                   TStream& aStream) { return links->BlobLinkRead(aTable, aBlobNr, aOffset, aLen, aStream); };
}

TqmBlobLinkGetLength LinkLength(TqmServerTableCursor* aCursor)
{
    // Same lifetime rule as LinkRead: the handler must outlive the returned callback.
    TqmBlobLinkHandler* links = static_cast<TqmServerDatabase*>(aCursor->Database())->BlobLinkHandler();
    if (!links) return nullptr;
    return [links](const std::u16string& aTable, int64_t aBlobNr, uint32_t& aLength)
    { return links->BlobLinkGetLength(aTable, aBlobNr, aLength); };
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The patterns

uint32_t
TqmServerTableCursor::stcImplicitWrite(const std::function<uint32_t(TqmBaseTransaction*)>& aOperation)
{
    // Runs one write as its own transaction level: state check, placeholder lock, start, exclusive
    // content lock, operation, commit. The first two refusals return directly because nothing is
    // held yet. From here on every path must reach the release of the placeholder lock at the end.
    if (uint32_t state = sbcCheckTransactionState()) return state;
    bool placeholder = false;
    if (uint32_t locked = stcGetPlaceholderLock(placeholder)) return locked;
    bool own = false;
    uint32_t result = 0;
    try
    {
        result = sbcTransContext->stcTransactionStart(false, false, false, true, false);
        if (result == 0)
        {
            // From here until just before the commit, a nonzero result or an exception must be
            // undone by the rollback below the catch.
            own = true;
            result = sbcBeginContentLock(true, false);
            if (result == 0)
            {
                // The content lock lasts with the transaction level.
                sbcEndContentLock();
                // GetActiveTrans is asked only now, after the start, so the operation gets the
                // level opened above and not the one the caller had before.
                result = aOperation(GetActiveTrans());
                if (result == 0)
                {
                    // Cleared before the commit so that the rollback at the end does not run for a
                    // level the commit has already dealt with. A failed commit is rolled back
                    // right here, and only if a transaction is still active.
                    own = false;
                    result = sbcTransContext->stcTransactionCommit();
                    if (result != 0 && GetActiveTrans()) sbcTransContext->stcTransactionRollback();
                }
            }
        }
    }
    catch (...)
    {
        // The exception becomes an error code, so the code below still runs and the level and the
        // placeholder lock are given back.
        result = asoConvertException();
    }
    if (result != 0 && own) sbcTransContext->stcTransactionRollback();
    stcReleasePlaceholderLock(placeholder);
    return result;
}

uint32_t TqmServerTableCursor::stcSharedRead(const std::function<uint32_t(TqmBaseTransaction*)>& aOperation)
{
    // Counterpart of stcImplicitWrite for reads: it starts no transaction and holds the shared
    // content lock only while the operation runs. GetActiveTrans may therefore give the operation
    // no transaction at all.
    try
    {
        if (uint32_t locked = sbcBeginContentLock(false, false)) return locked;
        uint32_t result;
        // The inner try exists only to end the content lock before the outer one turns the
        // exception into a code. Without it a throwing read would leave the table locked.
        try
        {
            result = aOperation(GetActiveTrans());
        }
        catch (...)
        {
            sbcEndContentLock();
            throw;
        }
        sbcEndContentLock();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// ---------------------------------------------------------------------------------------------------
// BLOBs

uint32_t TqmServerTableCursor::sbcBlobCreate(int32_t aFieldNo, int64_t& aBlobNr)
{
    // Cleared first, so a refusal before the handler runs (transaction state, locks) leaves 0 and
    // not the caller's former number.
    aBlobNr = 0;
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcBlobs().BlobCreate(aTrans, aFieldNo, aBlobNr); });
}

uint32_t TqmServerTableCursor::sbcBlobCreateFile(int32_t aFieldNo, const std::u16string& aFileName,
                                                 int64_t& aBlobNr)
{
    aBlobNr = 0;
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcBlobs().BlobCreateFile(aTrans, aFieldNo, aFileName, aBlobNr); });
}

uint32_t TqmServerTableCursor::sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName,
                                                 int64_t aTableBlobNr, int64_t& aBlobNr)
{
    aBlobNr = 0;
    // Does not go through stcImplicitWrite, because a link is only created inside a transaction
    // the caller already has. The checks that come before the handler therefore stand here, and a
    // failure is not rolled back by this method.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (uint32_t state = sbcCheckTransactionState()) return state;
    try
    {
        // Inside the running transaction only: without one the exclusive lock answers 10257.
        if (uint32_t locked = sbcBeginContentLock(true, false)) return locked;
        // Ended at once as in stcImplicitWrite: the lock stays with the caller's transaction, so
        // the link is still created under it.
        sbcEndContentLock();
        return stcBlobs().BlobCreateLink(GetActiveTrans(), aFieldNo, aTableName, aTableBlobNr, aBlobNr);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr)
{
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcBlobs().BlobDelete(aTrans, aFieldNo, aBlobNr); });
}

uint32_t TqmServerTableCursor::sbcBlobFree(int32_t aFieldNo, int64_t aBlobNr)
{
    // Set by the handler and looked at after the transaction is finished. If the lambda returned
    // the code itself, stcImplicitWrite would take it for a failure and roll the work back.
    bool deleted = false;
    const uint32_t result = stcImplicitWrite(
        [&](TqmBaseTransaction* aTrans) { return stcBlobs().BlobFree(aTrans, aFieldNo, aBlobNr, deleted); });
    // A real failure wins over the flag. 13058 is answered only for work that has been committed,
    // so a caller must not read it as "nothing happened".
    return result == 0 && deleted ? cBlobModifiedErrorCode : result;
}

uint32_t TqmServerTableCursor::sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength)
{
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcBlobs().BlobTruncate(aTrans, aFieldNo, aBlobNr, aBlobLength); });
}

uint32_t TqmServerTableCursor::sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                                            uint32_t aLen, const void* aBlob)
{
    return stcImplicitWrite(
        [&](TqmBaseTransaction* aTrans)
        { return stcBlobs().BlobWrite(aTrans, aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
}

uint32_t TqmServerTableCursor::sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                           TStream& aStream, bool aReadOrg)
{
    // While sbcReadOrgOverride is above zero, reads through this cursor behave as if aReadOrg were
    // set. sbcBlobGetLength applies the same rule, so length and content come from the same state
    // of the BLOB.
    const bool readOld = aReadOrg || sbcReadOrgOverride > 0;
    return stcSharedRead(
        [&](TqmBaseTransaction* aTrans)
        { return stcBlobs().BlobRead(aTrans, aFieldNo, readOld, aBlobNr, aOffset, aLen, aStream); });
}

uint32_t TqmServerTableCursor::sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength,
                                                bool aReadOrg)
{
    // A refused lock or a failed read then leaves a length of 0 and not an old value.
    aLength = 0;
    const bool readOld = aReadOrg || sbcReadOrgOverride > 0;
    return stcSharedRead([&](TqmBaseTransaction* aTrans)
                         { return stcBlobs().BlobGetLength(aTrans, aFieldNo, readOld, aBlobNr, aLength); });
}

uint32_t TqmServerTableCursor::sbcBlobModified(int32_t aFieldNo, int64_t aBlobNr, bool& aModified)
{
    aModified = false;
    return stcSharedRead([&](TqmBaseTransaction* aTrans)
                         { return stcBlobs().BlobModified(aTrans, aFieldNo, aBlobNr, aModified); });
}

bool TqmServerTableCursor::sbcBlobIsLink(int32_t aFieldNo, int64_t aBlobNr, std::u16string& aSrcTableName,
                                         int64_t& aSrcTableBlobNr)
{
    // Cleared before the lookup, so a BLOB that is no link does not keep the source of an earlier
    // call.
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    try
    {
        return stcBlobs().BlobIsLink(GetActiveTrans(), aFieldNo, aBlobNr, aSrcTableName, aSrcTableBlobNr);
    }
    catch (...)
    {
        // There is no error code to return, so a failure is converted and its code dropped; the
        // caller sees it as "not a link". No content lock is taken here, unlike in the reads
        // above.
        asoConvertException();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// BLOB copies between table cursors (this cursor is the destination)

uint32_t TqmServerTableCursor::stcCopyBlobContent(TqmServerTableCursor* aSource, int64_t aBlobNr,
                                                  uint32_t aSourceLength, int64_t aDestBlobNr,
                                                  uint32_t aMaxLength, uint32_t& aCopied)
{
    // Copies from the start of the source into aDestBlobNr, at the same offsets. aCopied is both
    // the running offset and the result, so after an error it tells how many bytes were already
    // written.
    aCopied = 0;
    TqmBaseBlobEngine* source = aSource->stcTable->BlobEngine();
    TqmBaseBlobEngine* target = stcTable->BlobEngine();
    TqmBaseTransaction* sourceTrans = aSource->GetActiveTrans();
    TqmBaseTransaction* targetTrans = GetActiveTrans();
    const TqmBlobLinkRead linkRead = LinkRead(aSource);
    // A short BLOB or a small limit asks for no more than it needs, and the lower bound of 1 keeps
    // an empty source from asking for zero bytes. Example: 2,500,000 bytes without limit give a
    // chunk of 1,048,576 and pieces of 1,048,576, 1,048,576 and 402,848. A limit of 100 gives one
    // piece of 100.
    const uint32_t chunk = std::max<uint32_t>(1, std::min({aMaxLength, aSourceLength, cCopyChunk}));
    TqmMemoryStream part;
    uint32_t allowed = aMaxLength;
    while (allowed > 0)
    {
        // The read result is measured by the size of the stream, so what the last round left must
        // go first.
        part.SetSize(0);
        if (uint32_t read =
                source->Read(sourceTrans, aBlobNr, aCopied, std::min(allowed, chunk), linkRead, part))
            return read;
        const uint32_t got = uint32_t(part.Size());
        // The end of the source is found by a read that delivers nothing, not by aSourceLength,
        // which only sizes the chunk.
        if (got == 0) break;
        target->Write(targetTrans, aDestBlobNr, aCopied, got, part.Memory());
        aCopied += got;
        // The subtraction is capped, so a read that delivers more than was asked for ends the loop
        // instead of wrapping the unsigned counter.
        allowed -= std::min(allowed, got);
    }
    return 0;
}

uint32_t TqmServerTableCursor::sbcBlobCopyPrim(TqmServerBaseCursor* aSrcCursor, int32_t, int64_t aBlobNr,
                                               int32_t, int64_t& aDestBlobNr, uint32_t aMaxLength)
{
    // The field numbers are unnamed because the copy works on the tables' BLOB engines directly.
    // The caller must hold a transaction with the right locks: this method checks that one exists
    // but neither starts nor ends it.
    aDestBlobNr = 0;
    auto* source = dynamic_cast<TqmServerTableCursor*>(aSrcCursor);
    if (!source) return qmInvalidHandleErrorCode;
    // The new BLOB belongs to a change of the caller's transaction.
    if (!GetActiveTrans()) return qmNoTransactionErrorCode;
    TqmBaseBlobEngine* sourceEngine = source->stcTable->BlobEngine();
    TqmBaseBlobEngine* target = stcTable->BlobEngine();
    if (!sourceEngine || !target) return NotSupported(u"BlobCopy");
    std::u16string fileName;
    // A file BLOB is copied as a reference to the same file name, not by content. With a limit of
    // 0 the copy becomes an ordinary empty BLOB, without a limit a file BLOB, and anything in
    // between is refused. That refusal is thrown, not returned, so a caller needs a catch as
    // sbcCopyRecords has.
    if (sourceEngine->IsFileBlob(source->GetActiveTrans(), aBlobNr, fileName))
    {
        if (aMaxLength == 0)
            target->AddBlob(GetActiveTrans(), aDestBlobNr);
        else if (aMaxLength == cNoLimit)
            target->AddFileBlob(GetActiveTrans(), fileName, aDestBlobNr);
        else
            throw EqmServerEngineException(cReadOnlyFieldErrorCode);
        return 0;
    }
    uint32_t length = 0;
    // Measured before the new BLOB is added, so a source that cannot be measured leaves nothing in
    // the destination.
    if (uint32_t measured =
            sourceEngine->GetBlobLength(source->GetActiveTrans(), aBlobNr, LinkLength(source), length))
        return measured;
    // If the content copy fails after this, the partly filled BLOB stays until the caller rolls
    // back, and aDestBlobNr already names it.
    target->AddBlob(GetActiveTrans(), aDestBlobNr);
    uint32_t copied;
    return stcCopyBlobContent(source, aBlobNr, length, aDestBlobNr, aMaxLength, copied);
}

uint32_t TqmServerTableCursor::sbcBlobCopyContentPrim(TqmServerBaseCursor* aSrcCursor, int32_t,
                                                      int64_t aBlobNr, int32_t, int64_t aDestBlobNr,
                                                      uint32_t aMaxLength)
{
    // Same copy as sbcBlobCopyPrim, but over an existing BLOB, so no number is handed out. File
    // BLOBs get no special case here.
    auto* source = dynamic_cast<TqmServerTableCursor*>(aSrcCursor);
    if (!source) return qmInvalidHandleErrorCode;
    if (!GetActiveTrans()) return qmNoTransactionErrorCode;
    TqmBaseBlobEngine* sourceEngine = source->stcTable->BlobEngine();
    if (!sourceEngine || !stcTable->BlobEngine()) return NotSupported(u"BlobCopyContent");
    uint32_t length = 0;
    if (uint32_t measured =
            sourceEngine->GetBlobLength(source->GetActiveTrans(), aBlobNr, LinkLength(source), length))
        return measured;
    uint32_t copied;
    if (uint32_t result = stcCopyBlobContent(source, aBlobNr, length, aDestBlobNr, aMaxLength, copied))
        return result;
    // The copy only overwrites from the start, so a longer former content would keep its tail.
    // Example: 10 bytes copied over 25 leave 25 until this cuts them to 10. With a limit of 0 it
    // empties the BLOB.
    stcTable->BlobEngine()->Truncate(GetActiveTrans(), aDestBlobNr, copied);
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Named streams

uint32_t TqmServerTableCursor::stcCheckStreamName(const std::u16string& aName, bool aInternal)
{
    // "DICT" is the table's dictionary: a client that wrote or deleted it would destroy the table.
    if (!aInternal && ascii::SameText(aName, u"DICT"))
        return EqmBaseException::qmSetMessage(
            cInvalidNameErrorCode, qmOrgPlaceholderText + std::u16string(u" The name is reserved"));
    // aInternal is passed on because internal callers may use names that clients may not. 0 means
    // the name may be used, which sbcTableStreamGetList relies on for its filter.
    return qmCheckIdentifier(aName, cInvalidNameErrorCode, false, aInternal);
}

uint32_t TqmServerTableCursor::sbcTableStreamGetList(TStrings& aStreams, bool aInternal)
{
    const uint32_t result = stcSharedRead(
        [&](TqmBaseTransaction* aTrans)
        {
            // The engine's full list is filtered by the same check that guards read, write and
            // delete, so a caller sees just the names it could also use. The filter runs from the
            // end because Delete moves the later entries down, and those have been checked
            // already.
            const uint32_t listed = stcTable->Root()->StreamEngine()->GetNamedStreamList(aTrans, aStreams);
            if (listed != 0) return listed;
            // Names a caller may not use stay hidden from it.
            for (int i = aStreams.Count() - 1; i >= 0; --i)
                if (stcCheckStreamName(aStreams.Strings(i), aInternal) != 0) aStreams.Delete(i);
            // Must be unsigned: the lambda's return type is deduced, and a plain 0 would disagree
            // with the return above.
            return 0u;
        });
    // A failure in the middle may leave part of the list, unfiltered, in the caller's object.
    if (result != 0) aStreams.Clear();
    return result;
}

uint32_t TqmServerTableCursor::sbcTableStreamRead(const std::u16string& aName, TStream& aStream,
                                                  bool aInternal)
{
    // Checked before any lock is taken, so a refused name does not touch the table.
    if (uint32_t invalid = stcCheckStreamName(aName, aInternal)) return invalid;
    return stcSharedRead(
        [&](TqmBaseTransaction* aTrans)
        { return stcTable->Root()->StreamEngine()->ReadNamedStream(aTrans, aName, aStream); });
}

uint32_t TqmServerTableCursor::sbcTableStreamWrite(const std::u16string& aName, TStream& aStream,
                                                   bool aInternal)
{
    // The stream engine is that of the root table, so a cursor on a child table works on the same
    // named streams as one on the root.
    if (uint32_t invalid = stcCheckStreamName(aName, aInternal)) return invalid;
    return stcImplicitWrite(
        [&](TqmBaseTransaction* aTrans)
        { return stcTable->Root()->StreamEngine()->WriteNamedStream(aTrans, aName, aStream); });
}

uint32_t TqmServerTableCursor::sbcTableStreamDelete(const std::u16string& aName, bool aInternal)
{
    // Refused before stcImplicitWrite starts, so a reserved or invalid name opens no transaction.
    if (uint32_t invalid = stcCheckStreamName(aName, aInternal)) return invalid;
    return stcImplicitWrite([&](TqmBaseTransaction* aTrans)
                            { return stcTable->Root()->StreamEngine()->DeleteNamedStream(aTrans, aName); });
}

} // namespace qm
