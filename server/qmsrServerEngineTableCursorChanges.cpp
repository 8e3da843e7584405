// The table cursor's record changes and locks.

#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdValidationEngines.h"
#include "server/qmseBlobHandler.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableLinks.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseAutoIncEngineBase.h"
#include "storage/qmseBaseHeap.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseFulltextEngineBase.h"
#include "storage/qmseRecordEngineBase.h"

#include <cstring>
#include <utility>
#include <vector>

namespace qm
{

namespace
{

// Returned when the placeholder lock of an insert or a read or write lock on the whole table is
// refused.
constexpr uint32_t cFileLockedErrorCode = 10245;
// Stands for a refused record lock and also for a record that would not be visible in the cursor's
// own view, since a lock cannot be kept on a record the cursor does not stand on.
constexpr uint32_t cRecordLockFailedErrorCode = 10258;

// Sets the message and hands back the error code, so a caller can assign the result directly. The
// reason is joined straight onto the placeholder text, which is why the reasons passed in begin
// with a space.
uint32_t LockFailed(const char16_t* aReason)
{
    return EqmBaseException::qmSetMessage(cRecordLockFailedErrorCode,
                                          std::u16string(qmOrgPlaceholderText) + aReason);
}

// Together with the heap reference errors, these two codes are what CheckNewBlobs takes to mean
// that a number names no BLOB. The first is also the code it reports.
constexpr uint32_t cInvalidBlobHandleErrorCode = 10030;
constexpr uint32_t cBlobGeneralErrorCode = 11896;

// A BLOB number that the record did not carry before must name a BLOB of the table. A BLOB whose
// creation a rolled-back transaction level took back names nothing, and the next BLOB created would
// take its place under two records; such a record is refused before it is written. aOld is the stored
// image of a modified record, nil for an insert.
uint32_t CheckNewBlobs(TqmServerBaseTable* aTable, TqmBaseTransaction* aTrans, const uint8_t* aOld,
                       const uint8_t* aNew)
{
    // A table without a BLOB engine has nothing to check a number against, so the record passes.
    TqmBaseBlobEngine* engine = aTable->BlobEngine();
    if (!engine) return 0;
    TqmFieldsDescriptor* fields = aTable->FieldsDescriptor();
    // Reads the 64-bit BLOB number of a field, giving 0 for a null field so that null and "no
    // BLOB" are treated alike. The bytes are copied because a field's offset in the record need
    // not be aligned for an int64_t.
    const auto number = [&](int32_t aField, const uint8_t* aRecord)
    {
        int64_t blobNr = 0;
        if (!fields->IsRecordFieldNull(aField, aRecord))
            std::memcpy(&blobNr, aRecord + fields->FieldDescriptor(aField)->Offset(), sizeof blobNr);
        return blobNr;
    };
    for (int32_t f = 0; f < fields->FieldCount(); ++f)
    {
        if (!qmBlobFieldTypes.Contains(fields->FieldDescriptor(f)->FieldType())) continue;
        const int64_t blobNr = number(f, aNew);
        // Zero means no BLOB, and a number the stored record already had in the same field is not
        // looked up again. With 12 stored and 12 in the new image the field is skipped; with 12
        // stored and 15 in the new image, 15 is looked up. An insert has no old image, so its
        // nonzero numbers are looked up.
        if (blobNr == 0 || (aOld && number(f, aOld) == blobNr)) continue;
        try
        {
            // The length itself is not used. Asking for it makes the engine resolve the number,
            // and it throws when it cannot.
            uint32_t length = 0;
            engine->GetBlobLength(aTrans, blobNr, {}, length);
        }
        catch (const EqmBaseException& e)
        {
            // Other failures (a damaged file, say) are left to the steps that meet them.
            const uint32_t code = e.ErrorCode();
            // A code outside this group does not refuse the record here; the loop moves on to the
            // next field.
            if (!qmIsHeapReferenceError(code) && code != cInvalidBlobHandleErrorCode &&
                code != cBlobGeneralErrorCode)
                continue;
            return EqmBaseException::qmSetMessage(cInvalidBlobHandleErrorCode,
                                                  u"Invalid BLOB handle in record buffer [field %s, (%d)]",
                                                  {fields->FieldDescriptor(f)->Name(), blobNr});
        }
    }
    return 0;
}

// Frees a path copy on every path.
// The cursor's place before a change, for its undo. The copy is made in the cursor's spare path of the
// same index when it has one (a change per record would otherwise build and free a path each time),
// and left there afterwards.
struct TqmPathCopy
{
    // Takes the spare path out of the cursor's slot when its index engine and class match, and
    // otherwise duplicates aPath. The slot is left empty while the path is in use, so a second
    // copy made meanwhile gets its own path rather than sharing this one.
    TqmPathCopy(TqmBaseIndexPath* aPath, TqmBaseIndexPath*& aSpare) : Spare(aSpare)
    {
        if (aSpare && aSpare->IndexEngine() == aPath->IndexEngine() &&
            aSpare->ClassType() == aPath->ClassType())
        {
            Path = std::exchange(aSpare, nullptr);
            try
            {
                Path->Assign(aPath);
            }
            catch (...)
            {
                // The destructor does not run for an object whose constructor throws, so the path
                // taken from the slot has to be freed here.
                qmFree(Path);
                throw;
            }
        }
        else
            Path = aPath->Duplicate();
    }
    // Puts the path back in the slot if that is empty. The slot is still filled when its path did
    // not fit this index, or when another copy gave its path back first; then this path is freed,
    // so the cursor keeps one spare at most.
    ~TqmPathCopy()
    {
        if (Spare)
            qmFree(Path);
        else
            Spare = Path;
    }
    // Two objects holding the same Path would both free it or give it back.
    TqmPathCopy(const TqmPathCopy&) = delete;
    TqmPathCopy& operator=(const TqmPathCopy&) = delete;
    // Refers to the cursor's own slot, so the copy must not outlive the cursor.
    TqmBaseIndexPath*& Spare;
    TqmBaseIndexPath* Path;
};

} // namespace

// For changes that are already stored and cannot be taken back step by step. Without a transaction
// context it does nothing.
void TqmServerTableCursor::stcMarkCorrupted()
{
    if (sbcTransContext) sbcTransContext->stcTransactionMarkCorrupted();
}

// Inserts pass nil and 0 for the old record, deletes pass nil and 0 for the new one, and modifies
// pass both with the same reference number. An exception comes back as an error code, so callers
// can go on to their own undo steps. Without a fulltext engine the result is 0.
uint32_t TqmServerTableCursor::stcUpdateFulltext(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                                 int64_t aOldRefNr, PqmByteArray aNewRecord,
                                                 int64_t aNewRefNr)
{
    if (!stcFulltextEngine) return 0;
    uint32_t result;
    try
    {
        result = stcFulltextEngine->UpdateIndex(aTrans, aOldRecord, aOldRefNr, aNewRecord, aNewRefNr);
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // A failed step may have changed some token keys already; the transaction cannot keep them.
    if (result != 0) stcMarkCorrupted();
    return result;
}

// Decides whether a change runs inside the caller's transaction or in a level of its own, and
// reports the latter in aOwn. It joins when a transaction is running, the cursor does not ask for
// nesting, the BLOB handler (if asked) does not need it and stForceNested is not positive. So a
// running transaction with stForceNested 0 is joined, while with 1 a new level starts. If the
// start fails, aOwn stays false and there is nothing to roll back.
uint32_t TqmServerTableCursor::stcStartOwnTransaction(bool aAskBlobHandler, bool aNoMoreNested, bool& aOwn)
{
    aOwn = false;
    TqmServerTransaction* running = GetActiveTrans();
    const bool joins = !sbcUseNestedTransaction && !(aAskBlobHandler && stcBlobs().NeedNested()) && running &&
                       running->stForceNested <= 0;
    if (joins) return 0;
    if (uint32_t started = sbcTransContext->stcTransactionStart(false, false, false, aNoMoreNested, false))
        return started;
    aOwn = true;
    return 0;
}

// Clears aOwn before committing, so that a later stcUndoOwn does not roll back a second time,
// whether the commit returned an error or threw. aRolledBack tells the caller that the level was
// rolled back here.
uint32_t TqmServerTableCursor::stcCommitOwn(bool& aOwn, bool& aRolledBack)
{
    aOwn = false;
    const uint32_t result = sbcTransContext->stcTransactionCommit();
    // A commit that failed leaves its level to be rolled back.
    if (result != 0 && GetActiveTrans())
    {
        sbcTransContext->stcTransactionRollback();
        aRolledBack = true;
    }
    return result;
}

// The common end of a failed change. An own level is rolled back; in a joined transaction the
// caller must already have undone its steps or marked the transaction corrupted. The cursor's path
// goes back to its earlier place in both cases, so aCopy must still be alive.
void TqmServerTableCursor::stcUndoOwn(bool aOwn, bool& aRolledBack, TqmBaseIndexPath* aCopy)
{
    if (aOwn)
    {
        sbcTransContext->stcTransactionRollback();
        aRolledBack = true;
    }
    stcIndexPath->Assign(aCopy);
}

// Takes a record lock on stcSelfRefNr, which stands in for a record that does not exist yet. A
// cursor that has the table exclusively needs none. aTookNew is set only for a lock this call
// added, so that one held earlier survives the release.
uint32_t TqmServerTableCursor::stcGetPlaceholderLock(bool& aTookNew)
{
    aTookNew = false;
    if (stcShareMode == smExclusive) return 0;
    const TqmLockResult granted =
        stcTable->Locks()->GetRecordLock(GetActiveTrans(), this, stcSelfRefNr, false, &sbcLockFailureReason);
    if (!qmLockGranted(granted)) return sbcLockFailureError(cFileLockedErrorCode);
    aTookNew = granted == lrGrantedNew;
    return 0;
}

// Counterpart of stcGetPlaceholderLock; pass the flag it returned.
void TqmServerTableCursor::stcReleasePlaceholderLock(bool aTookNew)
{
    if (aTookNew) stcTable->Locks()->ReleaseRecordLock(this, stcSelfRefNr, nullptr);
}

// Builds the record's key in the current index and tests it against the cursor's range. A nonzero
// result comes from the key engine and leaves aOutsideRange false; callers treat 1 as a record the
// conditional index does not take. Without an index there is no range to leave. The contents of
// stcKeyBuffer are overwritten.
uint32_t TqmServerTableCursor::stcCheckRecordRange(const uint8_t* aRecord, bool& aOutsideRange,
                                                   int64_t aRefNr)
{
    aOutsideRange = false;
    if (!stcIndexEngine) return 0;
    const uint32_t built = stcIndexEngine->KeyEngine()->BuildKey(aRecord, stcKeyBuffer, aRefNr, false);
    if (built != 0) return built;
    aOutsideRange = stcRangePosition(stcKeyBuffer) != 0;
    return 0;
}

// Without an index or an active key filter the record matches. A key that cannot be built counts
// as no match. Like stcCheckRecordRange it overwrites stcKeyBuffer, so neither result may be read
// from the buffer after calling the other.
bool TqmServerTableCursor::stcMatchesKeyFilter(const uint8_t* aRecord, int64_t aRefNr)
{
    if (!stcIndexEngine || !KeyFilterActive()) return true;
    if (stcIndexEngine->KeyEngine()->BuildKey(aRecord, stcKeyBuffer, aRefNr, true) != 0) return false;
    return sbcKeyFilter->MatchesBuffer(stcKeyBuffer);
}

// Reads the stored record into aOld after proving that the cursor still stands on aRefNr and still
// sees it. Callers must hold the record lock and the content lock first, or the answer could be
// out of date before the change is made. A vanished record gives qmKeyDeletedErrorCode, and one
// hidden by a filter gives qmNoCurrentRecordErrorCode.
uint32_t TqmServerTableCursor::stcReadStored(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aOld)
{
    // Another cursor may have changed or deleted the record since the path was last checked.
    if (stcIndexEngine) stcIndexEngine->ValidateIndexPath(aTrans, stcIndexPath);
    if (uint32_t state = stcIndexPath->CheckCurrentState())
    {
        // The path stood on the record's key: it ends up at an end only when the index was emptied
        // meanwhile, so the record is gone like any other deleted one.
        if (state == qmAtBofErrorCode || state == qmAtEofErrorCode) return qmKeyDeletedErrorCode;
        return state;
    }
    // The key filter needs only the key in the path, so it is tested before the record is read. A
    // path without a valid key counts as not matching.
    if (KeyFilterActive() && (!stcIndexPath->KeyValid || !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key)))
        return qmNoCurrentRecordErrorCode;
    // The path that was locked and validated is the record read.
    if (stcIndexPath->RefNr != aRefNr) return qmKeyDeletedErrorCode;
    stcReadPathRecord(aTrans, aOld);
    // The record filter needs the whole record and therefore comes last.
    if (!RecordFilterActive()) return 0;
    ++sbcReadOrgOverride;
    const bool matches = sbcFilter->MatchesBuffer(aOld);
    --sbcReadOrgOverride;
    return matches ? 0 : qmNoCurrentRecordErrorCode;
}

// ---------------------------------------------------------------------------------------------------
// Insert

uint32_t TqmServerTableCursor::sbcRecordInsert(TqmLockType aLockType, TqmInsertOptions aInsertOptions,
                                               PqmByteArray aData)
{
    // Refusals up to the placeholder lock leave nothing to undo. From there on control runs down
    // to the common end, where the path is restored after a failure and the placeholder lock is
    // released.
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (uint32_t state = sbcCheckTransactionState()) return state;
    bool placeholder = false;
    if (uint32_t locked = stcGetPlaceholderLock(placeholder)) return locked;
    bool own = false;
    bool drewAutoInc = false;
    uint32_t drawn = 0;
    // Taken before the first step that can move the path: InsertKeys and SetToRecord both work on
    // the cursor's own path.
    TqmPathCopy copy(stcIndexPath, stcSparePath);
    TqmFieldsDescriptor* fields = stcTable->FieldsDescriptor();
    uint32_t result = 0;
    try
    {
        // The BLOB handler is asked here, as in a modify, because it may need a level of its own
        // for the BLOBs of the record.
        result = stcStartOwnTransaction(true, !sbcUseNestedTransaction, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            // The content lock lasts with the transaction level; nothing to end per operation.
            sbcEndContentLock();
            // Fetched after the start above, so it is the new level when one was started.
            TqmBaseTransaction* trans = GetActiveTrans();
            // Defaults go in before the auto-increment test, which therefore sees the record with
            // them filled in.
            if ((aInsertOptions & ioSetDefault) && sbcDefaultValueHandler)
                sbcDefaultValueHandler->SetDefaultValuesInsert(aData);
            const int32_t autoInc = stcTable->AutoIncField();
            if ((aInsertOptions & ioSetAutoInc) && autoInc >= 0 && stcTable->AutoIncEngine())
            {
                // Null and 0 both ask for a number. If the engine hands out 42, a record arriving
                // with 0 is stored with 42, while one arriving with 7 keeps 7 and draws nothing.
                const Variant value = fields->fsdGetFieldByIndexAsVariant(aData, autoInc);
                if (value.IsEmptyOrNull() || value.AsInt64() == 0)
                {
                    drawn = stcTable->AutoIncEngine()->NextAutoIncValue(trans);
                    fields->fsdSetFieldByIndexAsVariant(aData, autoInc, Variant(int64_t(drawn)));
                    drewAutoInc = true;
                }
            }
            // The extenders may refuse the insert before anything is stored. The reference number
            // is 0 because the record has none yet; the second notification below carries the real
            // one.
            result =
                NotifyCursorExtenders(eaRecordInsert, true,
                                      {TqmEngineArg(int32_t(aLockType)),
                                       TqmEngineArg(static_cast<void*>(aData)), TqmEngineArg(int64_t(0))});
            if (result == 0) result = CheckNewBlobs(stcTable, trans, nullptr, aData);
            if (result == 0) result = stcBlobs().BeforeInsert(trans, aData);
            if (result == 0)
            {
                stcTable->sbtInitRecRev(aData);
                // ValidateRecord gives no result, so a refusal has to come as an exception.
                // Nothing is stored yet at this point, and the outer handler needs no record or
                // keys taken back.
                if ((aInsertOptions & ioValidate) && sbcValidationsHandler)
                    sbcValidationsHandler->ValidateRecord(nullptr, aData);
                // A caller who wants the new record locked must be able to stand on it, so a
                // record outside the range or the filters is refused before it is stored. Without
                // a lock such a record is accepted.
                if (aLockType != qmltNoLock)
                {
                    bool outside = false;
                    const uint32_t built = stcCheckRecordRange(aData, outside, 0);
                    if (built == 1)
                        result = LockFailed(
                            u" Record does not match filter on conditional index. Record not inserted");
                    else if (built != 0)
                        result = built;
                    else if (outside)
                        result = LockFailed(u" Record outside current range. Record not inserted");
                    else if (RecordFilterActive() && !sbcFilter->MatchesBuffer(aData))
                        result = LockFailed(u" Record does not match active filter. Record not inserted");
                    else if (!stcMatchesKeyFilter(aData, 0))
                        result = LockFailed(u" Record does not match active key filter. Record not inserted");
                }
            }
            if (result == 0)
            {
                int64_t refNr = 0;
                // AddRecord fills in refNr, which the keys, the fulltext index and the lock below
                // rely on.
                stcTable->RecordEngine()->AddRecord(trans, refNr, aData);
                uint32_t keyed = 0;
                try
                {
                    // The cursor's path goes along only when the cursor uses an index, so that it
                    // ends up on the new key.
                    if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
                        keyed =
                            indices->InsertKeys(trans, refNr, aData, stcIndexEngine ? stcIndexPath : nullptr);
                    // With no keys to lead the path to the record, it is set there directly.
                    if (!stcIndexEngine || !stcTable->IndicesEngine())
                        stcIndexPath->SetToRecord(aData, refNr);
                }
                catch (...)
                {
                    // Caught here and not by the outer handler, because the record just added may
                    // still have to be deleted.
                    keyed = asoConvertException();
                }
                if (keyed == 0) keyed = stcUpdateFulltext(trans, nullptr, 0, aData, refNr);
                if (keyed != 0)
                {
                    // The indices engine took its keys back; the record and the drawn number go too.
                    if (!own)
                    {
                        try
                        {
                            stcTable->RecordEngine()->DeleteRecord(trans, refNr);
                            if (drewAutoInc) sbcAutoIncSetDirect(drawn - 1);
                        }
                        catch (...)
                        {
                            // When even the undo fails, the stored data no longer fits together,
                            // and the enclosing transaction must not be kept.
                            stcMarkCorrupted();
                        }
                    }
                    result = keyed;
                }
                if (result == 0 && aLockType != qmltNoLock)
                {
                    // The lock can only be asked for now that the record has a reference number.
                    // It is already stored with its keys, so a refusal marks the transaction
                    // corrupted instead of undoing each step.
                    if (!stcIndexPath->IsOnKey() ||
                        !qmLockGranted(stcTable->Locks()->GetRecordLock(trans, this, stcIndexPath->RefNr,
                                                                        true, &sbcLockFailureReason)))
                    {
                        result = sbcLockFailureError(cRecordLockFailedErrorCode);
                        stcMarkCorrupted();
                    }
                }
                if (result == 0)
                {
                    // The record is stored: a refusal now (a missing master) can only be rolled back,
                    // and the caller hears of it.
                    result =
                        NotifyCursorExtenders(eaRecordInsert, false,
                                              {TqmEngineArg(int32_t(aLockType)),
                                               TqmEngineArg(static_cast<void*>(aData)), TqmEngineArg(refNr)});
                    if (result != 0) stcMarkCorrupted();
                }
            }
            bool rolledBack = false;
            if (result == 0 && own) result = stcCommitOwn(own, rolledBack);
            // An insert without a lock was not tested against the range, so the cursor may now
            // stand on a record outside it.
            if (result == 0) stcApplyRangeRule();
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    if (result != 0)
    {
        bool rolledBack = false;
        stcUndoOwn(own, rolledBack, copy.Path);
        // The number was written into the caller's buffer. Setting the field to null again lets a
        // repeated insert draw a new number; otherwise the old one would pass for a value the
        // caller had chosen.
        if (drewAutoInc) fields->SetRecordFieldNull(stcTable->AutoIncField(), aData, true);
    }
    // Released last, after the commit or rollback, on success and on failure.
    stcReleasePlaceholderLock(placeholder);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Modify and delete

uint32_t TqmServerTableCursor::sbcRecordModify(PqmByteArray aData, bool aReleaseLock)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (uint32_t state = sbcCheckTransactionState()) return state;
    try
    {
        // Runs before the view test, which must judge the record as completed by the defaults.
        if (sbcDefaultValueHandler) sbcDefaultValueHandler->SetDefaultValuesModify(aData);
        // Keeping the lock means staying on the record, so the new data must lie within the range
        // and the filters. The test comes before the lock and the transaction, so a refusal here
        // has nothing to release.
        if (!aReleaseLock)
        {
            bool outside = false;
            const uint32_t built = stcCheckRecordRange(aData, outside, stcIndexPath->RefNr);
            if (built == 1) return cRecordLockFailedErrorCode;
            if (built != 0) return built;
            if (outside || (RecordFilterActive() && !sbcFilter->MatchesBuffer(aData)) ||
                !stcMatchesKeyFilter(aData, stcIndexPath->RefNr))
                return cRecordLockFailedErrorCode;
        }
    }
    catch (...)
    {
        return asoConvertException();
    }
    if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
    // Kept aside because the path may move with the key during the change. Locking, reading and
    // the final release all use this number.
    const int64_t refNr = stcIndexPath->RefNr;
    TqmTableLockContainer* locks = stcTable->Locks();
    // Asked for before an own level is started, so the transaction passed is the caller's, if
    // there is one.
    const TqmLockResult granted =
        locks->GetRecordLock(GetActiveTrans(), this, refNr, false, &sbcLockFailureReason);
    if (!qmLockGranted(granted)) return sbcLockFailureError(cRecordLockFailedErrorCode);
    // Remembers whether this call added the lock, which decides on its release at the end.
    const bool newLock = granted == lrGrantedNew;
    bool own = false;
    bool contentGranted = false;
    bool rolledBack = false;
    TqmPathCopy copy(stcIndexPath, stcSparePath);
    uint32_t result = 0;
    try
    {
        result = stcStartOwnTransaction(true, !sbcUseNestedTransaction, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            contentGranted = true;
            sbcEndContentLock();
            TqmBaseTransaction* trans = GetActiveTrans();
            PqmByteArray old = sbcRecordBuffer;
            // The path was last checked before the locks were granted, so it is checked again as
            // part of this read.
            result = stcReadStored(trans, refNr, old);
            if (result == 0) result = stcTable->sbtCheckRecRev(old, aData);
            // The stored image stays aside: the cursor's buffer is used again by the steps below.
            std::vector<uint8_t> oldImage;
            if (result == 0)
            {
                // Serves as the old side of the key, fulltext and BLOB steps, and as the image
                // written back when one of the steps fails in a joined transaction.
                oldImage.assign(old, old + stcTable->FieldsDescriptor()->RecordLength());
                result = NotifyCursorExtenders(eaRecordModify, true,
                                               {TqmEngineArg(static_cast<void*>(aData)),
                                                TqmEngineArg(static_cast<void*>(oldImage.data())),
                                                TqmEngineArg(aReleaseLock), TqmEngineArg(refNr)});
            }
            if (result == 0) result = CheckNewBlobs(stcTable, trans, oldImage.data(), aData);
            if (result == 0) result = stcBlobs().BeforeModify(trans, aData);
            if (result == 0)
            {
                // Unlike an insert, a modify stores the record before validating it. A refused
                // validation therefore takes the same way back as a failed key change.
                stcTable->RecordEngine()->UpdateRecord(trans, refNr, aData, nullptr);
                bool keysChanged = false;
                try
                {
                    if (sbcValidationsHandler) sbcValidationsHandler->ValidateRecord(oldImage.data(), aData);
                    if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
                    {
                        result = indices->UpdateKeys(trans, refNr, oldImage.data(), refNr, aData,
                                                     stcIndexEngine ? stcIndexPath : nullptr);
                        // Set only once UpdateKeys has finished with success. If validation
                        // throws, it stays false and just the record image is put back; if the
                        // fulltext step fails afterwards, the keys are turned back too.
                        keysChanged = result == 0;
                    }
                }
                catch (...)
                {
                    result = asoConvertException();
                }
                if (result == 0) result = stcUpdateFulltext(trans, oldImage.data(), refNr, aData, refNr);
                if (result != 0 && !own)
                {
                    // The stored image goes back; keys changed by a later step go back with it.
                    try
                    {
                        // The same call with the two images exchanged. No path is passed, since
                        // stcUndoOwn restores the cursor's place from the copy.
                        if (keysChanged)
                            stcTable->IndicesEngine()->UpdateKeys(trans, refNr, aData, refNr, oldImage.data(),
                                                                  nullptr);
                        stcTable->RecordEngine()->UpdateRecord(trans, refNr, oldImage.data(), nullptr);
                    }
                    catch (...)
                    {
                        stcMarkCorrupted();
                    }
                }
                if (result == 0)
                {
                    // With an index UpdateKeys was given the path; without one it is set here.
                    if (!stcIndexEngine) stcIndexPath->SetToRecord(aData, refNr);
                    // The record may have moved out of the cursor's view through its new values:
                    // by its key leaving the range, by the record filter or by the key filter.
                    const bool leftView =
                        stcIndexPath->IsOnKey() &&
                        ((stcIndexPath->KeyValid && stcRangePosition(stcIndexPath->Key) != 0) ||
                         (RecordFilterActive() && !sbcFilter->MatchesBuffer(aData)) ||
                         (KeyFilterActive() && stcIndexPath->KeyValid &&
                          !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key)));
                    if (leftView)
                    {
                        // The cursor returns to its old place and marks it as deleted, so it does
                        // not follow the record out of its view.
                        stcIndexPath->Assign(copy.Path);
                        if (stcIndexPath->IsOnKey()) stcIndexPath->SetToDeleted();
                    }
                    // The caller's data passed the view test earlier, but the extenders have run
                    // since. A record that has left the view cannot keep its lock, and as it is
                    // already stored the transaction is marked corrupted.
                    if (!aReleaseLock && (!stcIndexPath->IsOnKey() || !qmLockGranted(locks->GetRecordLock(
                                                                          trans, this, stcIndexPath->RefNr,
                                                                          true, &sbcLockFailureReason))))
                    {
                        result = sbcLockFailureError(cRecordLockFailedErrorCode);
                        stcMarkCorrupted();
                    }
                    if (result == 0)
                    {
                        result = NotifyCursorExtenders(eaRecordModify, false,
                                                       {TqmEngineArg(static_cast<void*>(aData)),
                                                        TqmEngineArg(static_cast<void*>(oldImage.data())),
                                                        TqmEngineArg(aReleaseLock), TqmEngineArg(refNr)});
                        // The BLOB handler gets both images after the extenders have accepted the
                        // change, so a refusal by them comes before its work.
                        if (result == 0) result = stcBlobs().AfterModify(trans, oldImage.data(), aData);
                        if (result != 0) stcMarkCorrupted();
                    }
                }
            }
            if (result == 0 && own) result = stcCommitOwn(own, rolledBack);
        }
    }
    catch (...)
    {
        result = asoConvertException();
        // An exception that reaches this point may come from a half-finished step, so the
        // enclosing transaction is marked as well.
        stcMarkCorrupted();
    }
    // The rollback comes before the lock is released, so no other cursor can lock the record while
    // it still holds the undone change.
    if (result != 0) stcUndoOwn(own, rolledBack, copy.Path);
    // A lock added by this call is released whatever the result; one held before is released only
    // after a successful change with aReleaseLock set. The transaction is passed on only if the
    // content lock was granted and no level was rolled back. After an own commit, GetActiveTrans
    // gives the enclosing transaction, if there is one.
    if (newLock || (result == 0 && aReleaseLock))
        locks->ReleaseRecordLock(this, refNr, contentGranted && !rolledBack ? GetActiveTrans() : nullptr);
    return result;
}

uint32_t TqmServerTableCursor::sbcRecordDelete(PqmByteArray)
{
    if (sbcIsReadOnly) return sbcReadOnlyError();
    if (uint32_t state = sbcCheckTransactionState()) return state;
    if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
    const int64_t refNr = stcIndexPath->RefNr;
    TqmTableLockContainer* locks = stcTable->Locks();
    const TqmLockResult granted =
        locks->GetRecordLock(GetActiveTrans(), this, refNr, false, &sbcLockFailureReason);
    // A delete reports the refused lock with a different fallback code than a modify.
    if (!qmLockGranted(granted)) return sbcLockFailureError(qmRecordLockedErrorCode);
    const bool newLock = granted == lrGrantedNew;
    bool own = false;
    bool contentGranted = false;
    bool rolledBack = false;
    TqmPathCopy copy(stcIndexPath, stcSparePath);
    uint32_t result = 0;
    try
    {
        // The BLOB handler is not asked here, in contrast to insert and modify, so its needs alone
        // do not cause a nested level.
        result = stcStartOwnTransaction(false, !sbcUseNestedTransaction, own);
        if (result == 0) result = sbcBeginContentLock(true, false);
        if (result == 0)
        {
            contentGranted = true;
            sbcEndContentLock();
            TqmBaseTransaction* trans = GetActiveTrans();
            // The deleted record stays in the cursor's buffer to the end: the extenders, the key
            // and fulltext steps and the BLOB handler all read it from there.
            PqmByteArray old = sbcRecordBuffer;
            result = stcReadStored(trans, refNr, old);
            if (result == 0)
                result = NotifyCursorExtenders(eaRecordDelete, true,
                                               {TqmEngineArg(static_cast<void*>(old)), TqmEngineArg(refNr)});
            if (result == 0)
            {
                // Keys and fulltext entries go before the record itself. If the keys fail, the
                // record is still in place.
                if (TqmBaseIndicesEngine* indices = stcTable->IndicesEngine())
                    result = indices->DeleteKeys(trans, refNr, old, stcIndexEngine ? stcIndexPath : nullptr);
            }
            if (result == 0) result = stcUpdateFulltext(trans, old, refNr, nullptr, 0);
            if (result == 0)
            {
                try
                {
                    stcTable->RecordEngine()->DeleteRecord(trans, refNr);
                    // With an index DeleteKeys was given the path. Without one the path would
                    // still stand on a record that is gone.
                    if (!stcIndexEngine && stcIndexPath->IsOnKey()) stcIndexPath->SetToDeleted();
                    result = NotifyCursorExtenders(
                        eaRecordDelete, false, {TqmEngineArg(static_cast<void*>(old)), TqmEngineArg(refNr)});
                    if (result == 0) result = stcBlobs().AfterDelete(trans, old);
                    // The record and its keys are already deleted here and are not put back by
                    // hand, so a refusal now costs the transaction.
                    if (result != 0) stcMarkCorrupted();
                }
                catch (...)
                {
                    result = asoConvertException();
                    stcMarkCorrupted();
                }
            }
            if (result == 0 && own) result = stcCommitOwn(own, rolledBack);
        }
    }
    catch (...)
    {
        result = asoConvertException();
        stcMarkCorrupted();
    }
    if (result != 0) stcUndoOwn(own, rolledBack, copy.Path);
    // After a successful delete the lock goes even if it was held before, as there is no record
    // left to lock.
    if (newLock || result == 0)
        locks->ReleaseRecordLock(this, refNr, contentGranted && !rolledBack ? GetActiveTrans() : nullptr);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Locks and the auto-increment counter

uint32_t TqmServerTableCursor::sbcRecordIsLocked(TqmLockType, TqmLockPresent& aLockPresent)
{
    // Set before the state check, so the caller has a defined answer even when the cursor stands
    // on no record.
    aLockPresent = lpNotAtAll;
    if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
    aLockPresent = stcTable->Locks()->IsRecordLocked(this, stcIndexPath->RefNr);
    return 0;
}

uint32_t TqmServerTableCursor::sbcRecordLockRelease(bool aAllLocks)
{
    // Clearing all record locks does not depend on where the cursor stands; releasing a single one
    // needs a current record.
    if (aAllLocks)
    {
        stcTable->Locks()->ClearRecordLocks(this);
        return 0;
    }
    if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
    stcTable->Locks()->ReleaseRecordLock(this, stcIndexPath->RefNr, nullptr);
    return 0;
}

TqmLockPresent TqmServerTableCursor::sbcTableIsLocked(TqmLockType aLockType)
{
    switch (aLockType)
    {
    case qmltReadLock:
        return stcTable->Locks()->IsReadLocked(this);
    case qmltWriteLock:
        return stcTable->Locks()->IsWriteLocked(this);
    default:
        return lpNotAtAll;
    }
}

uint32_t TqmServerTableCursor::sbcTableLockAcquire(TqmLockType aLockType)
{
    TqmLockResult granted;
    switch (aLockType)
    {
    case qmltReadLock:
        granted = stcTable->Locks()->GetReadLock(GetActiveTrans(), this, false, &sbcLockFailureReason);
        break;
    case qmltWriteLock:
        granted = stcTable->Locks()->GetWriteLock(GetActiveTrans(), this, false, &sbcLockFailureReason);
        break;
    // Other lock types ask for nothing, so this succeeds without taking a lock.
    default:
        return 0;
    }
    return qmLockGranted(granted) ? 0 : sbcLockFailureError(cFileLockedErrorCode);
}

uint32_t TqmServerTableCursor::sbcTableLockRelease(TqmLockType aLockType, bool aAllLocks)
{
    // aAllLocks takes precedence over the lock type. An unknown type releases nothing and still
    // returns 0.
    if (aAllLocks)
        stcTable->Locks()->ClearCursorLocks(this);
    else if (aLockType == qmltReadLock)
        stcTable->Locks()->ReleaseReadLock(this);
    else if (aLockType == qmltWriteLock)
        stcTable->Locks()->ReleaseWriteLock(this);
    return 0;
}

uint32_t TqmServerTableCursor::sbcAutoIncSet(uint32_t aAutoInc)
{
    TqmBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
    if (!engine)
        return EqmBaseException::qmSetMessage(
            qmCapabilityNotSupportedErrorCode,
            u"AutoIncSet is only supported for tables with autoinc engines");
    // The counter is written through stcImplicitWrite, which supplies the transaction to the
    // lambda. The missing engine was refused above, so the captured pointer is not null.
    return stcImplicitWrite(
        [&](TqmBaseTransaction* aTrans) -> uint32_t
        {
            engine->SetAutoIncValue(aTrans, aAutoInc);
            return 0;
        });
}

void TqmServerTableCursor::sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler> aHandler)
{
    // Nothing to clear on a cursor that never had a handler: the table's padlock is not needed.
    if (!aHandler && !HadRequestCloseHandler()) return;
    // Without a table there is no padlock to hold, and the base class sets the handler directly.
    if (!stcTable)
    {
        TqmServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
        return;
    }
    // Held during the exchange, so code that reads the handler under the same padlock does not
    // meet it half replaced.
    std::lock_guard hold(stcTable->CursorsPadlock());
    TqmServerBaseCursor::sbcSetOnRequestClose(std::move(aHandler));
}

// Writes the counter in the transaction that is active now, without starting one as part of this
// call. The insert uses it to take back a drawn number. A table without an auto-increment engine
// is passed over silently, where sbcAutoIncSet reports an error.
void TqmServerTableCursor::sbcAutoIncSetDirect(uint32_t aAutoInc)
{
    if (TqmBaseAutoIncEngine* engine = stcTable->AutoIncEngine())
        engine->SetAutoIncValue(GetActiveTrans(), aAutoInc);
}

} // namespace qm
