// The table cursor's bulk paths: the batch insert stream, copying every record into another cursor,
// deleting every record, and duplicating the cursor.
//
// The batch insert stream (written by the client's batch append), integers little-endian:
//
//   offset 0, u32: not read (0)
//   offset 4, u32: count of entries
//   offset 8: the entries, back to back
//
// One entry: u32 entry length (the bytes after this word), the record image (the table's record
// length), then for each BLOB field of the record that carries data its u32 length and bytes. A BLOB
// field that is not null holds, in the record image, the 64-bit offset from the start of the stream of
// its length word. The whole stream is checked before anything is read into the table: every entry
// and every BLOB lies inside the stream and inside its own entry, after the entry's record image.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "dictionary/qmsdValidationEngines.h"
#include "foundation/qmllStreams.h"
#include "server/qmseBlobHandler.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseAutoIncEngineBase.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace qm
{

namespace
{

constexpr uint32_t cMalformedStreamErrorCode = 9986;
constexpr uint32_t cFileLockedErrorCode = 10245;
constexpr uint32_t cOtherSessionErrorCode = 10760;
constexpr uint32_t cSameTableErrorCode = 15489;
constexpr uint32_t cIncompatibleErrorCode = 15488;
constexpr uint32_t cHigherLevelErrorCode = 12040;
// Passed to sbcBlobCopyPrim for a full copy; any other nonzero limit would be refused there for
// file BLOBs.
constexpr uint32_t cNoLimit = 0xFFFFFFFF;
// Records stored per header access on the plain batch path (a timeout check between runs).
constexpr size_t cPlainRun = 256;

// Copies the bytes because nothing in the stream is aligned. They are taken in host order, which
// fits the little-endian stream on a little-endian host.
uint32_t ReadU32(const uint8_t* aAt)
{
    uint32_t value;
    std::memcpy(&value, aAt, 4);
    return value;
}

// One checked entry: where its record image starts, and per BLOB field that carries data where its
// length word is.
struct TBatchEntry
{
    // Counted from the start of the stream, as are the positions in Blobs. Both are checked once
    // by ParseBatch and used afterwards without a check, so the stream must not change in between.
    uint64_t Record;
    std::vector<std::pair<int32_t, uint64_t>> Blobs;
};

// Sets the message and returns its code, so callers can return the call directly. The entry number
// counts from 0.
uint32_t Malformed(const char16_t* aWhat, uint32_t aEntry)
{
    return EqmBaseException::qmSetMessage(cMalformedStreamErrorCode,
                                          u"The batch insert stream is malformed: %s (entry %d)",
                                          {aWhat, int64_t(aEntry)});
}

uint32_t ParseBatch(const uint8_t* aBase, uint64_t aSize, TqmFieldsDescriptor* aFields,
                    const std::vector<int32_t>& aBlobFields, std::vector<TBatchEntry>& aEntries)
{
    // 64-bit like the positions below, so sums of the 32-bit lengths in the stream cannot wrap.
    const uint64_t recLen = uint64_t(aFields->RecordLength());
    if (aSize < 8 || !aBase) return Malformed(u"no header", 0);
    const uint32_t count = ReadU32(aBase + 4);
    // The count is only a claim, so the reservation is bounded by what could fit. Example: a count
    // of 4,000,000,000 in a stream of 1,000 bytes with records of 96 bytes reserves 10 entries.
    aEntries.reserve(std::min<uint64_t>(count, aSize / (4 + recLen)));
    uint64_t pos = 8;
    for (uint32_t e = 0; e < count; ++e)
    {
        // pos does not exceed aSize at the top of a round (8 at first, then the end of a checked
        // entry), so this subtraction cannot wrap. The next checks compare against the bytes that
        // are left for the same reason.
        if (aSize - pos < 4) return Malformed(u"the stream ends before the entry", e);
        const uint64_t length = ReadU32(aBase + pos);
        const uint64_t start = pos + 4;
        if (length > aSize - start) return Malformed(u"the entry runs past the end of the stream", e);
        if (length < recLen) return Malformed(u"the entry is shorter than a record", e);
        const uint64_t end = start + length;
        TBatchEntry entry{start, {}};
        for (int32_t field : aBlobFields)
        {
            // A null field's bytes in the record image are no offset and must not be read as one.
            if (aFields->IsRecordFieldNull(field, aBase + start)) continue;
            int64_t at;
            std::memcpy(&at, aBase + start + uint64_t(aFields->FieldDescriptor(field)->Offset()), 8);
            // The sign is tested first, because a negative offset would become a huge number in
            // the unsigned comparisons. Example with records of 20 bytes: an entry of length 34 at
            // position 8 has start 12 and end 46, so the length word must lie between 32 and 42.
            if (at < 0 || uint64_t(at) < start + recLen || uint64_t(at) + 4 > end)
                return Malformed(u"a BLOB offset lies outside its entry", e);
            // Reached only when the length word itself lies inside the entry, so the right side
            // cannot go below 0. In the example above, a length word at 32 allows at most 46 - 32
            // - 4 = 10 bytes.
            if (ReadU32(aBase + at) > end - uint64_t(at) - 4)
                return Malformed(u"a BLOB runs past its entry", e);
            entry.Blobs.emplace_back(field, uint64_t(at));
        }
        aEntries.push_back(std::move(entry));
        // The next entry starts where the stated length ends, even if the BLOBs did not use all of
        // it.
        pos = end;
    }
    return 0;
}

// Saves a cursor's position and gives it back on every path.
struct TqmSavedPosition
{
    explicit TqmSavedPosition(TqmBaseIndexPath* aPath) : Path(aPath), Saved(aPath->Duplicate()) {}
    ~TqmSavedPosition()
    {
        // The position is given back first and the duplicate freed after, because Assign still
        // reads from it.
        Path->Assign(Saved);
        qmFree(Saved);
    }
    // A copy would free the same duplicate a second time.
    TqmSavedPosition(const TqmSavedPosition&) = delete;
    TqmSavedPosition& operator=(const TqmSavedPosition&) = delete;
    TqmBaseIndexPath* Path;
    // Owned by this object, while Path belongs to the cursor and must outlive it.
    TqmBaseIndexPath* Saved;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Batch insert

uint32_t TqmServerTableCursor::stcFinishOwnTransaction(uint32_t aResult, bool aOwn)
{
    // Ends what stcStartOwnTransaction began, on success and on failure. aOwn tells whether the
    // level belongs to the calling method; a caller's own transaction is neither committed nor
    // rolled back here.
    if (aResult == 0)
    {
        if (!aOwn) return 0;
        const uint32_t committed = sbcTransContext->stcTransactionCommit();
        // The commit may have ended the transaction in spite of its error, so a rollback is made
        // only if one is still active.
        if (committed != 0 && GetActiveTrans()) sbcTransContext->stcTransactionRollback();
        return committed;
    }
    // An own level can be undone as a whole. In a caller's transaction the half-done work cannot
    // be taken out alone, so the transaction is marked corrupted instead.
    if (aOwn)
        sbcTransContext->stcTransactionRollback();
    else
        stcMarkCorrupted();
    return aResult;
}

uint32_t TqmServerTableCursor::sbcRecordInsertBatch(TqmCustomMemoryStream* aStream)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (!aStream) return Malformed(u"no stream", 0);
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    // The record images are changed in place: BLOB offsets become BLOB numbers, and defaults,
    // auto-increment values and the record revision are filled in. The caller's stream is
    // therefore used up and cannot be inserted a second time.
    auto* base = static_cast<uint8_t*>(aStream->Memory());
    std::vector<TBatchEntry> entries;
    // Counts, lengths and offsets come from the client: all of them are checked before anything is read
    // into the table, so a malformed stream leaves nothing behind.
    if (uint32_t invalid =
            ParseBatch(base, uint64_t(aStream->Size()), fields, stcTable->BlobFields(), entries))
        return invalid;
    if (uint32_t state = sbcCheckTransactionState()) return state;
    bool placeholder = false;
    if (uint32_t locked = stcGetPlaceholderLock(placeholder)) return locked;
    bool own = false;
    uint32_t result = 0;
    try
    {
        // own stays false when the work runs in a transaction of the caller;
        // stcFinishOwnTransaction then marks that one on failure instead of rolling it back.
        result = stcStartOwnTransaction(false, true, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            sbcEndContentLock();
            TqmBaseTransaction* trans = GetActiveTrans();
            const int32_t autoInc = stcTable->AutoIncField();
            // Counts down to 0 at the last entry, which both paths below use to see where they
            // are.
            uint32_t remaining = uint32_t(entries.size());
            // Only the record store sees an insert into a table without BLOBs, keys, full-text index,
            // referential integrity, validation or extenders: its records go to the store in runs,
            // one header access per run, at the places single adds would take.
            const bool plain = !stcTable->HasBlobFields() && !stcTable->IndicesEngine() &&
                               !stcFulltextEngine && !stcRefIntEngine &&
                               !((sbcInsertOptions & ioValidate) && sbcValidationsHandler) &&
                               !GetExtenderOfType(TqmBaseEngineExtender::StaticClass());
            // The order matters: a default may fill the auto-increment field, and only a field
            // still empty or 0 after that draws the next number. So 0 becomes the next value,
            // while 57 stays 57 and draws nothing.
            auto setDefaults = [&](uint8_t* aRecord)
            {
                if ((sbcInsertOptions & ioSetDefault) && sbcDefaultValueHandler)
                    sbcDefaultValueHandler->SetDefaultValuesInsert(aRecord);
                if ((sbcInsertOptions & ioSetAutoInc) && autoInc >= 0 && stcTable->AutoIncEngine())
                {
                    const Variant value = fields->fsdGetFieldByIndexAsVariant(aRecord, autoInc);
                    if (value.IsEmptyOrNull() || value.AsInt64() == 0)
                        fields->fsdSetFieldByIndexAsVariant(
                            aRecord, autoInc,
                            Variant(int64_t(stcTable->AutoIncEngine()->NextAutoIncValue(trans))));
                }
            };
            std::vector<PqmByteArray> run;
            std::vector<int64_t> runRefNrs;
            if (plain)
            {
                // run holds pointers into the stream, not copies, so the stream's memory must stay
                // where it is until AddRecords has taken them.
                run.reserve(std::min(entries.size(), cPlainRun));
                runRefNrs.resize(std::min(entries.size(), cPlainRun));
            }
            for (const TBatchEntry& entry : entries)
            {
                uint8_t* record = base + entry.Record;
                if (plain)
                {
                    setDefaults(record);
                    stcTable->sbtInitRecRev(record);
                    run.push_back(record);
                    // The countdown stands first so that it happens for every entry, also when the
                    // run is not full. The last entry stores whatever is left: 600 entries go out
                    // as 256, 256 and 88.
                    if (--remaining != 0 && run.size() < cPlainRun) continue;
                    stcTable->RecordEngine()->AddRecords(trans, run.data(), runRefNrs.data(), run.size());
                    run.clear();
                    qmCheckTimeout();
                    continue;
                }
                // Must come before the defaults, the handler and the store, since until then these
                // fields hold stream offsets that mean nothing to the table.
                for (const auto& [field, at] : entry.Blobs)
                {
                    const uint32_t length = ReadU32(base + at);
                    // A BLOB without bytes is stored as null, so no empty BLOB is created for it.
                    if (length == 0)
                    {
                        fields->SetRecordFieldNull(field, record, true);
                        continue;
                    }
                    int64_t blobNr = 0;
                    stcTable->BlobEngine()->AddBlob(trans, blobNr);
                    stcTable->BlobEngine()->Write(trans, blobNr, 0, length, base + at + 4);
                    // Replaces the stream offset by the number of the new BLOB in the same 8 bytes
                    // of the record.
                    std::memcpy(record + fields->FieldDescriptor(field)->Offset(), &blobNr, 8);
                }
                setDefaults(record);
                // From here to the end of the round, each failing step leaves the loop with its
                // code, and stcFinishOwnTransaction undoes the whole batch, not just this record.
                result = stcBlobs().BeforeInsert(trans, record);
                if (result == 0)
                    result = NotifyCursorExtenders(eaRecordInsert, true,
                                                   {TqmEngineArg(int32_t(0)),
                                                    TqmEngineArg(static_cast<void*>(record)),
                                                    TqmEngineArg(int64_t(0))});
                if (result != 0) break;
                // Done after the last step before the insert that may change the record, and just
                // ahead of validation and storing.
                stcTable->sbtInitRecRev(record);
                if ((sbcInsertOptions & ioValidate) && sbcValidationsHandler)
                    sbcValidationsHandler->ValidateRecord(nullptr, record);
                int64_t refNr = 0;
                // Gives out refNr, which the keys, the full-text index and the second notification
                // need, so the record must be stored before them.
                stcTable->RecordEngine()->AddRecord(trans, refNr, record);
                if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
                    result = indices->InsertKeys(trans, refNr, record, nullptr);
                if (result == 0) result = stcUpdateFulltext(trans, nullptr, 0, record, refNr);
                if (result != 0) break;
                // A refusal after the record is stored (a missing master) ends the batch.
                result =
                    NotifyCursorExtenders(eaRecordInsert, false,
                                          {TqmEngineArg(int32_t(0)), TqmEngineArg(static_cast<void*>(record)),
                                           TqmEngineArg(refNr)});
                if (result != 0) break;
                // Example: with 250 entries the timeout is checked when 200, 100 and 0 are left.
                if (--remaining % 100 == 0) qmCheckTimeout();
            }
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // The transaction is finished before the placeholder lock is released, on success and on
    // failure.
    result = stcFinishOwnTransaction(result, own);
    stcReleasePlaceholderLock(placeholder);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Copy of records

uint32_t TqmServerTableCursor::sbcCopyRecords(TqmAbstractCursor* aDestCursor, TqmBlobCopyMode aBlobCopyMode,
                                              int32_t aMaxTransSize, bool aCheckValFields)
{
    auto* dest = dynamic_cast<TqmServerTableCursor*>(aDestCursor);
    if (!dest) return qmInvalidHandleErrorCode;
    // Both cursors must work under the same call lock. The copy uses their positions and buffers
    // together, and only one lock guards this call.
    if (dest->CallLock() != CallLock()) return cOtherSessionErrorCode;
    if (dest->stcTable->Root() == stcTable->Root() && dest->stcTable == stcTable) return cSameTableErrorCode;
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    // The source's record image is handed to the destination's store as it is, so the fields must
    // agree. This is also why the source's descriptor can be used for both sides below.
    if (!dest->stcTable->FieldsDescriptor()->HasSameFields(fields)) return cIncompatibleErrorCode;
    // The copy walks this cursor from the beginning. Both guards are made before the remaining
    // checks, so the positions come back on every return from here on, after the locks below have
    // been released.
    TqmSavedPosition mine(stcIndexPath);
    TqmSavedPosition theirs(dest->stcIndexPath);
    if (dest->sbcIsReadOnly) return dest->sbcReadOnlyError();
    if (uint32_t state = dest->sbcCheckTransactionState()) return state;
    if (dest->_Dictionary()->Version() <= 1) return cHigherLevelErrorCode;
    // Only the destination is written to, so the placeholder lock, the transaction and the
    // exclusive content lock are all taken through it.
    bool placeholder = false;
    if (uint32_t locked = dest->stcGetPlaceholderLock(placeholder)) return locked;
    TqmServerTransContext* context = dest->sbcTransContext;
    bool own = false;
    bool contentHeld = false;
    uint32_t result = 0;
    TqmBaseAutoIncEngine* autoInc = dest->stcTable->AutoIncEngine();
    const int32_t autoIncField = dest->stcTable->AutoIncField();
    // Stored in link BLOBs, which find their content by this table name and the source's BLOB
    // number.
    const std::u16string sourceName = acGetFullName();
    // Must be matched by sbcEnableFilterTimeout at the end; there is no return in between, and
    // exceptions are caught.
    sbcDisableFilterTimeout();
    try
    {
        result = context->stcTransactionStart(false, false, false, true, false);
        own = result == 0;
        if (result == 0) result = dest->sbcBeginContentLock(true, false);
        if (result == 0) dest->sbcEndContentLock();
        // Shared lock on the source for the whole walk, also across the slices. It is not ended at
        // once like the destination's lock, so contentHeld remembers to do that at the end.
        if (result == 0) result = sbcBeginContentLock(false, false);
        contentHeld = result == 0;
        if (result == 0)
        {
            stcIndexPath->SetToBof();
            // Starts from the destination's own counter, so copying records with smaller values
            // cannot set it back.
            uint32_t max =
                autoInc && autoIncField >= 0 ? autoInc->ReadAutoIncValue(dest->GetActiveTrans()) : 0;
            // The source's record buffer serves both sides: it is read into, changed to fit the
            // destination and stored from there. Only the buffer changes, not the source's stored
            // record.
            PqmByteArray record = sbcRecordBuffer;
            for (;;)
            {
                result = sbcRecordGetNext(qmltNoLock, record);
                if (result != 0) break;
                // Fetched anew for each record, because a slice commit below replaces the
                // transaction.
                TqmBaseTransaction* trans = dest->GetActiveTrans();
                if (aCheckValFields && dest->sbcValidationsHandler)
                    dest->sbcValidationsHandler->ValidateRecord(nullptr, record);
                for (int32_t field : stcTable->BlobFields())
                {
                    if (fields->IsRecordFieldNull(field, record)) continue;
                    uint8_t* value = record + fields->FieldDescriptor(field)->Offset();
                    int64_t blobNr;
                    std::memcpy(&blobNr, value, 8);
                    int64_t copied = 0;
                    // Without a copy the field must become null: the source's BLOB number means
                    // nothing in the destination.
                    if (aBlobCopyMode == qmbcmNoCopy)
                    {
                        fields->SetRecordFieldNull(field, record, true);
                        continue;
                    }
                    // A full copy reads the content through this cursor. Otherwise the destination
                    // gets a BLOB that only refers to the source table and its BLOB number.
                    if (aBlobCopyMode == qmbcmCopyFull)
                        result = dest->sbcBlobCopyPrim(this, field, blobNr, field, copied, cNoLimit);
                    else
                        dest->stcTable->BlobEngine()->AddBlobLink(trans, sourceName, blobNr, copied);
                    // Leaves only the loop over the fields. The test of result after the next step
                    // ends the copy.
                    if (result != 0) break;
                    std::memcpy(value, &copied, 8);
                }
                if (result == 0)
                    result = dest->NotifyCursorExtenders(eaRecordInsert, true,
                                                         {TqmEngineArg(int32_t(0)),
                                                          TqmEngineArg(static_cast<void*>(record)),
                                                          TqmEngineArg(int64_t(0))});
                if (result != 0) break;
                // The record counts as new in the destination, so it does not keep the source's
                // revision.
                dest->stcTable->sbtInitRecRev(record);
                int64_t refNr = 0;
                dest->stcTable->RecordEngine()->AddRecord(trans, refNr, record);
                if (TqmBaseIndicesEngine* indices = dest->stcTable->IndicesEngine())
                    result = indices->InsertKeys(trans, refNr, record, nullptr);
                if (result == 0) result = dest->stcUpdateFulltext(trans, nullptr, 0, record, refNr);
                if (result != 0) break;
                result = dest->NotifyCursorExtenders(eaRecordInsert, false,
                                                     {TqmEngineArg(int32_t(0)),
                                                      TqmEngineArg(static_cast<void*>(record)),
                                                      TqmEngineArg(refNr)});
                if (result != 0) break;
                if (autoInc && autoIncField >= 0)
                {
                    const Variant value = fields->fsdGetFieldByIndexAsVariant(record, autoIncField);
                    // The copied values are kept as they are; only the highest one is remembered,
                    // to move the counter past them. Example: a counter of 40 and copied values 12
                    // and 57 give 57.
                    if (!value.IsEmptyOrNull()) max = std::max(max, uint32_t(value.AsInt64()));
                }
                // With 0 or a negative limit the whole copy is one transaction. Otherwise the size
                // is tested after each record, so a slice can exceed the limit by what its last
                // record added.
                if (aMaxTransSize > 0 && trans->TransLevel()->BlockCount() > aMaxTransSize)
                {
                    // A slice is committed: what it copied stays even when a later one fails.
                    if (autoInc && autoIncField >= 0) autoInc->SetAutoIncValue(trans, max);
                    // Follows whether a level of this call is open: false over the commit, true
                    // again once the next start has succeeded. stcFinishOwnTransaction then rolls
                    // back only a slice that is really open.
                    own = false;
                    result = context->stcTransactionCommit();
                    if (result == 0) result = context->stcTransactionStart(false, false, false, true, false);
                    own = result == 0;
                    // The former exclusive lock went with the committed level, so the new slice
                    // has to take its own.
                    if (result == 0) result = dest->sbcBeginContentLock(true, false);
                    if (result == 0) dest->sbcEndContentLock();
                    if (result != 0) break;
                    // Between the two transactions another session may have raised the counter, so
                    // it is read again before it is compared.
                    if (autoInc && autoIncField >= 0)
                        max = std::max(max, autoInc->ReadAutoIncValue(dest->GetActiveTrans()));
                }
            }
            // Reaching the end of the source is how the walk normally ends. Other codes stay and
            // undo the open slice.
            if (result == qmAtEofErrorCode) result = 0;
            if (result == 0 && autoInc && autoIncField >= 0)
                autoInc->SetAutoIncValue(dest->GetActiveTrans(), max);
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    result = dest->stcFinishOwnTransaction(result, own);
    dest->stcReleasePlaceholderLock(placeholder);
    // Runs after the transaction is finished, whatever the result, and before the source's shared
    // lock is given back.
    sbcEnableFilterTimeout();
    if (contentHeld) sbcEndContentLock();
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Delete all

uint32_t TqmServerTableCursor::sbcDeleteRecords()
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (uint32_t state = sbcCheckTransactionState()) return state;
    bool own = false;
    uint32_t result = 0;
    TqmTableLockContainer* locks = stcTable->Locks();
    sbcDisableFilterTimeout();
    try
    {
        // own becomes true only if a level was started here, as in the batch insert.
        result = stcStartOwnTransaction(false, !sbcUseNestedTransaction, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            sbcEndContentLock();
            // Deletes by walking the cursor from its start, so the records that go are those
            // sbcRecordGetNext delivers. The cursor's position is not saved.
            stcIndexPath->SetToBof();
            PqmByteArray record = sbcRecordBuffer;
            uint32_t done = 0;
            for (;;)
            {
                result = sbcRecordGetNext(qmltNoLock, record);
                if (result != 0) break;
                // The counter is tested before it grows, so the timeout is checked at the first
                // record, the 501st, the 1001st and so on.
                if (done++ % 500 == 0) qmCheckTimeout();
                TqmBaseTransaction* trans = GetActiveTrans();
                const int64_t refNr = stcIndexPath->RefNr;
                // A new lock and one this cursor already held are both accepted but differ later:
                // only the new one is released after the delete.
                const TqmLockResult granted =
                    locks->GetRecordLock(trans, this, refNr, false, &sbcLockFailureReason);
                if (!qmLockGranted(granted))
                {
                    result = sbcLockFailureError(qmRecordLockedErrorCode);
                    break;
                }
                result = NotifyCursorExtenders(
                    eaRecordDelete, true, {TqmEngineArg(static_cast<void*>(record)), TqmEngineArg(refNr)});
                // Keys go before the record, because they are found from its content. With an
                // active index the position is passed along, since the key it stands on is about
                // to disappear.
                if (result == 0)
                    if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
                        result = indices->DeleteKeys(trans, refNr, record,
                                                     stcIndexEngine ? stcIndexPath : nullptr);
                if (result == 0) result = stcUpdateFulltext(trans, record, refNr, nullptr, 0);
                if (result == 0)
                {
                    // Separates failures up to this point, where the record still exists, from
                    // those around and after its deletion, which also mark the transaction as
                    // corrupted.
                    try
                    {
                        stcTable->RecordEngine()->DeleteRecord(trans, refNr);
                        // Without an index no key deletion has adjusted the position, so it is set
                        // here; the next sbcRecordGetNext then goes on from the gap.
                        if (!stcIndexEngine && stcIndexPath->IsOnKey()) stcIndexPath->SetToDeleted();
                        // A failed step after the record went cannot be undone alone: it is the result,
                        // and the transaction is corrupted (a cascade refused further down ends here).
                        result = NotifyCursorExtenders(
                            eaRecordDelete, false,
                            {TqmEngineArg(static_cast<void*>(record)), TqmEngineArg(refNr)});
                        // The record's BLOBs are handled last, from the image still in the buffer,
                        // after nothing else can refuse the delete.
                        if (result == 0) result = stcBlobs().AfterDelete(trans, record);
                        if (result != 0) stcMarkCorrupted();
                    }
                    catch (...)
                    {
                        result = asoConvertException();
                        stcMarkCorrupted();
                    }
                }
                // Stands before the test of result so that a failed record gives its lock back
                // too. A lock held before this call stays with its holder.
                if (granted == lrGrantedNew) locks->ReleaseRecordLock(this, refNr, trans);
                if (result != 0) break;
            }
            // The end of the table is the normal way out, and an empty table therefore succeeds as
            // well.
            if (result == qmAtEofErrorCode) result = 0;
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    sbcEnableFilterTimeout();
    result = stcFinishOwnTransaction(result, own);
    return result;
}

TqmStaticRecordEngine* TqmServerTableCursor::stcPrivateRecords()
{
    // Answers the record engine only if records can be replaced or removed in it alone, and null
    // otherwise. That needs a writable cursor on an unnamed temporary root table without children,
    // indexes, BLOB fields, full-text index, referential integrity or matching extenders.
    TqmServerRootTable* root = stcTable->Root();
    if (sbcIsReadOnly || stcTable != root || root->TableScope() != tsTempUnnamed) return nullptr;
    // Asked on every refill of a kept result: the engine's exact class is known without the cast.
    TqmBaseRecordEngine* engine = stcTable->RecordEngine();
    // typeid is asked of a real object only, hence the test for null. A derived engine still gets
    // through by the slower dynamic cast.
    auto* records = engine && typeid(*engine) == typeid(TqmStaticRecordEngine)
                        ? static_cast<TqmStaticRecordEngine*>(engine)
                        : dynamic_cast<TqmStaticRecordEngine*>(engine);
    TqmMainIndicesDescriptor* indices = stcTable->TableDescriptor()->IndicesDescriptor();
    if (!records || stcTable->ChildCount() > 0 || (indices && indices->IndexCount() > 0) ||
        stcTable->HasBlobFields() || stcTable->FulltextEngine() || stcFulltextEngine || stcRefIntEngine ||
        GetExtenderOfType(TqmBaseEngineExtender::StaticClass()))
        return nullptr;
    // Another cursor would stand on records that are gone. Only this cursor's thread could add one
    // (the table has no name to open it by), so the count needs no padlock.
    return root->CursorCount() == 1 ? records : nullptr;
}

template <class F> uint32_t TqmServerTableCursor::stcInOwnTransaction(bool& aDone, F&& aWork)
{
    // Shared frame of the private shortcuts. The return value reports failures, while aDone tells
    // whether aWork did its job. A result of 0 with aDone false means the caller has to take the
    // ordinary path.
    if (uint32_t state = sbcCheckTransactionState()) return state;
    bool own = false;
    uint32_t result = 0;
    try
    {
        result = stcStartOwnTransaction(false, !sbcUseNestedTransaction, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            sbcEndContentLock();
            // When aWork answers false, result is still 0, so the level is committed without a
            // change from it.
            aDone = aWork(GetActiveTrans());
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    result = stcFinishOwnTransaction(result, own);
    // A commit can fail after aWork has succeeded; the work is then gone and must not be reported
    // as done.
    if (result != 0) aDone = false;
    return result;
}

uint32_t TqmServerTableCursor::stcEmptyPrivate(bool& aDone)
{
    aDone = false;
    TqmStaticRecordEngine* records = stcPrivateRecords();
    // Not an error: the table does not qualify, aDone stays false and the caller deletes record by
    // record.
    if (!records) return 0;
    return stcInOwnTransaction(aDone,
                               [&](TqmBaseTransaction* aTrans)
                               {
                                   records->RemoveAllRecords(aTrans);
                                   // The position may still name a record that was just removed,
                                   // so the cursor goes back before the first one.
                                   stcIndexPath->SetToBof();
                                   return true;
                               });
}

bool TqmServerTableCursor::stcReplaceOutsideTransaction(TqmStaticRecordEngine* aRecords, uint8_t* aRecord,
                                                        int64_t* aSlot)
{
    // An enclosing transaction's rollback would have to bring the former record back. A query's own
    // snapshot encloses nothing: the scratch table it writes keeps no images for it.
    TqmServerTransaction* trans = GetActiveTrans();
    if (!trans || trans->Nested()) return false;
    // aSlot carries the record's number from one call to the next, so the count and the search are
    // needed only the first time. The caller must set it to 0 when the record may have changed its
    // place.
    int64_t refNr = aSlot ? *aSlot : 0;
    if (refNr == 0)
    {
        uint32_t count = 0;
        aRecords->GetRecordCount(trans, count);
        // Only a single record can be "the" record to replace. With none or several the method
        // declines and changes no record.
        if (count != 1) return false;
        aRecords->ReadNextRecord(trans, 0, refNr, nullptr);
    }
    stcTable->sbtInitRecRev(aRecord);
    // The block remembered for a reader of the result: its first read then needs no fetch.
    if (refNr == 0 ||
        !aRecords->UpdatePrivateRecord(refNr, aRecord, &stcRecordMemos.For(qmRefNrBlock(refNr))))
        return false;
    // Set only after the update succeeded, so a declined call leaves the caller's slot as it was.
    if (aSlot) *aSlot = refNr;
    stcIndexPath->SetToBof();
    return true;
}

uint32_t TqmServerTableCursor::stcReplaceOnlyPrivate(uint8_t* aRecord, uint32_t aLength, bool& aDone,
                                                     int64_t* aSlot, bool aDropOnRollback)
{
    aDone = false;
    // The record is read at its full length, so a shorter one is declined with aDone false, like
    // the other cases that do not qualify. aRecord is also written to later, when its revision is
    // set.
    if (!aRecord || aLength < uint32_t(stcTable->FieldsDescriptor()->RecordLength())) return 0;
    TqmStaticRecordEngine* records = stcPrivateRecords();
    // What sbcRecordInsertBatch would do to the record besides storing it.
    if (!records || ((sbcInsertOptions & ioSetDefault) && sbcDefaultValueHandler) ||
        ((sbcInsertOptions & ioValidate) && sbcValidationsHandler) ||
        (stcTable->AutoIncField() >= 0 && stcTable->AutoIncEngine()))
        return 0;
    if (aDropOnRollback)
    {
        if (uint32_t state = sbcCheckTransactionState()) return state;
        try
        {
            // The assignment is intended: aDone is set and tested in one step. If the quick way
            // declines, the call goes on to the transaction below instead of giving up.
            if ((aDone = stcReplaceOutsideTransaction(records, aRecord, aSlot))) return 0;
        }
        catch (...)
        {
            // aDone is still false here, because the exception came before the assignment.
            return asoConvertException();
        }
    }
    return stcInOwnTransaction(aDone,
                               [&](TqmBaseTransaction* aTrans)
                               {
                                   // Same search as in stcReplaceOutsideTransaction, but inside
                                   // the level just started, so the count and the update see the
                                   // same state.
                                   int64_t refNr = aSlot ? *aSlot : 0;
                                   if (refNr == 0)
                                   {
                                       uint32_t count = 0;
                                       records->GetRecordCount(aTrans, count);
                                       if (count == 1) records->ReadNextRecord(aTrans, 0, refNr, nullptr);
                                   }
                                   // No single record to replace. The caller learns this from
                                   // aDone and can insert in the ordinary way.
                                   if (refNr == 0) return false;
                                   if (aSlot) *aSlot = refNr;
                                   stcTable->sbtInitRecRev(aRecord);
                                   records->UpdateRecord(aTrans, refNr, aRecord, nullptr);
                                   // As after an insert into an emptied table, the next read
                                   // starts at the replaced record.
                                   stcIndexPath->SetToBof();
                                   return true;
                               });
}

// ---------------------------------------------------------------------------------------------------
// Duplicate

uint32_t TqmServerTableCursor::sbcDuplicate(TqmOpenMode aOpenMode, TqmAbstractCursor*& aNewCursor,
                                            bool aForceWrite)
{
    aNewCursor = nullptr;
    // Declared outside the try so that the catch can free a copy that was only partly set up.
    TqmAbstractCursor* opened = nullptr;
    try
    {
        // A read-only cursor gives a read-only copy, whatever mode is asked for, unless
        // aForceWrite is set.
        const TqmOpenMode mode = !aForceWrite && sbcOpenMode == omReadOnly ? omReadOnly : aOpenMode;
        auto* database = static_cast<TqmServerDatabase*>(Database());
        uint32_t result = 0;
        // Only a table without a name is taken directly. Others are opened by name through the
        // database, with this cursor's password, like a newly opened cursor.
        if (stcTable->Root()->TableScope() == tsTempUnnamed)
            // No name to look up and no other opener to give way to: the copy is made on the table.
            opened = qmNew<TqmServerTableCursor>(database, stcTable, atoTimeout, mode, smShared,
                                                 database->ServerSession()->ClientVersion() >= 20000);
        else
            result = database->sdCursorOpen(opened, acGetFullName(), sbcExtractPassword(),
                                            stcTable->Root()->ForServer(), mode, smShared, true, atoTimeout,
                                            false);
        if (result != 0) return result;
        auto* copy = static_cast<TqmServerTableCursor*>(opened);
        // A cursor made here stands before its first record on its default index: on this cursor's
        // index it needs no switch.
        if (stcTable->Root()->TableScope() != tsTempUnnamed || copy->stcIndexEngine != stcIndexEngine ||
            !copy->stcIndexPath)
            result = copy->sbcSwitchToIndex(u"", stcIndexEngine ? stcIndexEngine->IndexNumber() : -1, false);
        if (result == 0)
        {
            // Only after the index switch, because a position fits just the index it was made for.
            copy->stcIndexPath->Assign(stcIndexPath);
            // A memo answers only while its block is unchanged: the copy's reads may use it.
            copy->stcRecordMemos.CopySingle(stcRecordMemos);
            if (stcIndexEngine)
            {
                // Range keys are compared by the index's key engine and have its key length, so
                // they can be copied only when an index is active.
                TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
                for (auto [from, to] : {std::pair{&stcRangeStart, &copy->stcRangeStart},
                                        std::pair{&stcRangeEnd, &copy->stcRangeEnd}})
                {
                    // The structure assignment below also copies the key pointer. The copy's own
                    // buffer is therefore kept, put back and filled with the key's bytes.
                    // Otherwise both cursors would share one buffer, and the copy's own would be
                    // lost.
                    PqmByteArray key = to->riKey;
                    *to = *from;
                    to->riKey = key;
                    keys->CopyKey(from->riKey, key);
                }
            }
            if (sbcFilter)
            {
                // The filter is duplicated for the copy, so the two cursors can change theirs
                // independently. It is activated only if the original is active.
                copy->sbcFilter = sbcFilter->Duplicate(copy);
                if (sbcFilter->GetActive()) copy->sbcFilter->SetActive(true);
            }
            // Handed over last, so the caller gets a cursor only when position, ranges and filter
            // are all in place.
            aNewCursor = copy;
            return 0;
        }
        // The index switch failed. The copy still belongs to this method and must not stay open.
        qmFree(opened);
        return result;
    }
    catch (...)
    {
        qmFree(opened);
        aNewCursor = nullptr;
        return asoConvertException();
    }
}

} // namespace qm
