/*
 * Holds back the BLOB edits made through a cursor until its record is posted, by way of a
 * temporary table that is opened with the first edit. New BLOBs go straight to the BLOB engine and
 * are only noted there as created; a write or truncation of a stored BLOB works on a private copy,
 * and a deletion is just marked. Reads look for an entry first and fall back to the engine.
 * BeforeInsert and BeforeModify settle empty BLOBs while the record can still be edited, then
 * AfterModify and AfterDelete carry the noted state over to the engine and remove the entries. The
 * table's dictionary is built once and shared by all handlers.
 */
#include "conversion/qmsrBlobHandlerCaching.h"

#include "conversion/qmsrBlobHandlerPassthrough.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllUtils.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseBlobEngineSegmented.h"
#include "storage/qmsrTimeoutHandling.h"
#include "storage/qmsrTransactions.h"

#include <atomic>
#include <cstring>

namespace qm
{

namespace
{

// The answer when the state of an entry does not allow the operation, such as a write to a BLOB
// already marked deleted.
constexpr uint32_t cInconsistentErrorCode = 11896;
// The keyed read's answer for a missing entry; FindEntry turns it into "not found", while other
// codes are raised.
constexpr uint32_t cNotFoundErrorCode = 8710;
constexpr uint32_t cNoLimit = 0xFFFFFFFF;
// Field positions in the cache table. They must follow the order of the AddField calls in
// CacheDictionary, since entries are read and written by position.
constexpr int32_t cFieldBlobNr = 0;
constexpr int32_t cFieldState = 1;
constexpr int32_t cFieldCachedBlob = 2;
constexpr int32_t cFieldFieldNo = 3;

TqmPadlock* gCacheDictionaryLock = nullptr;
std::atomic<TqmDataDictionary*> gCacheDictionary{nullptr};

// Built by the first caller under the lock; later callers take the published pointer without
// locking.
TqmDataDictionary* CacheDictionary()
{
    if (TqmDataDictionary* dict = gCacheDictionary.load(std::memory_order_acquire)) return dict;
    TqmPadlock::CreateAndLock(gCacheDictionaryLock, false);
    TqmPadlock* lock = gCacheDictionaryLock;
    try
    {
        // Asked again under the lock: another thread may have built the dictionary while this one
        // waited.
        if (!gCacheDictionary.load())
        {
            TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
            try
            {
                dict->RemoveIndicesDescriptor();
                TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
                fields->AddField(u"BlobNr", u"", qmtInt64, 0, 0, true);
                fields->AddField(u"BlobStateInfo", u"", qmtByte, 0, 0, true);
                fields->AddField(u"CachedBlob", u"", qmtBlob, 0, 0, false);
                fields->AddField(u"FieldNo", u"", qmtInt32, 0, 0, true);
                auto* key = static_cast<TqmCompKeyDescriptor*>(
                    dict->AddIndicesDescriptor()
                        ->AddIndex(u"Default", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass())
                        ->KeyDescriptor());
                // Entries are found by BLOB number alone; the field number is stored beside it
                // only as a check.
                key->Add(cFieldBlobNr);
                dict->AddBlobDescriptor();
            }
            catch (...)
            {
                // Not yet published, so no other thread can hold it, and the next caller starts
                // afresh.
                qmFree(dict);
                throw;
            }
            // Stored last, with release order, so a thread that sees the pointer without taking
            // the lock also sees the finished fields and index.
            gCacheDictionary.store(dict, std::memory_order_release);
        }
    }
    catch (...)
    {
        lock->Unlock();
        throw;
    }
    lock->Unlock();
    return gCacheDictionary.load();
}

// The thread's deadline stays as the operation found it, whatever the cache cursor's frames do.
struct TqmTimeoutFrozen
{
    // Freezes nest: the record hooks hold one while NeedNested takes its own. The destructor ends
    // it on each way out, exceptions included.
    TqmTimeoutFrozen() { qmFreezeTimeout(); }
    ~TqmTimeoutFrozen() { qmUnfreezeTimeout(); }
    TqmTimeoutFrozen(const TqmTimeoutFrozen&) = delete;
    TqmTimeoutFrozen& operator=(const TqmTimeoutFrozen&) = delete;
};

// Turns a result code into an exception, for callers that have no result code to return or must
// not go on after a failure.
void Check(uint32_t aResult)
{
    if (aResult != 0) throw EqmServerEngineException(int64_t(aResult));
}

// The factory behind qmBlobHandlerFactory. The two constructors take the same things in a
// different order, so the arguments cannot simply be copied from one line to the other.
TqmBaseBlobHandler* CreateHandler(TqmServerBaseCursor* aOwner, TqmBaseBlobEngine* aBlobEngine,
                                  TqmBaseBlobLinkHandler* aBlobLinkHandler, TqmFieldsDescriptor* aFields,
                                  bool aCaching)
{
    if (aCaching) return qmNew<TqmCachingBlobHandler>(aOwner, aFields, aBlobLinkHandler, aBlobEngine);
    return qmNew<TqmPassthroughBlobHandler>(aOwner, aBlobEngine, aBlobLinkHandler, aFields);
}

} // namespace

QM_CLASS_INFO(TqmCachingBlobHandler, TqmBaseBlobHandler)

TqmCachingBlobHandler::TqmCachingBlobHandler(TqmServerBaseCursor* aOwner,
                                             TqmFieldsDescriptor* aFieldsDescriptor,
                                             TqmBaseBlobLinkHandler* aBlobLinkHandler,
                                             TqmBaseBlobEngine* aBlobEngine)
    : TqmBaseBlobHandler(aOwner), cbhOwner(aOwner), cbhBlobEngine(aBlobEngine),
      cbhBlobLinkHandler(aBlobLinkHandler), cbhFieldsDescriptor(aFieldsDescriptor),
      cbhBlobFields(qmBlobFieldsOf(aFieldsDescriptor))
{
    // Only the shared dictionary is made ready here; the cache table itself waits for the first
    // entry, so a cursor that edits no BLOB never opens one.
    CacheDictionary();
}

TqmCachingBlobHandler::~TqmCachingBlobHandler()
{
    if (cbhCache)
    {
        // The buffer goes back to the cursor that allocated it, so this has to come before that
        // cursor is freed.
        if (cbhCacheRecord) cbhCache->RecordBufferFree(cbhCacheRecord);
        qmFree(cbhCache);
    }
}

// ---------------------------------------------------------------------------------------------------
// The cache

void TqmCachingBlobHandler::EnsureCache()
{
    if (cbhCache) return;
    auto* database = static_cast<TqmServerDatabase*>(cbhOwner->Database());
    auto* cache = static_cast<TqmServerTableCursor*>(
        database->sadCreateResultSet(CacheDictionary(), cbhOwner->Timeout()));
    try
    {
        // FindEntry searches by BLOB number, which needs this index to be the active one.
        Check(cache->sbcSwitchToIndex(u"Default", -1, false));
        cbhCacheRecord = cache->RecordBufferAlloc();
    }
    catch (...)
    {
        qmFree(cache);
        throw;
    }
    // Set only when the index and the record buffer are ready; after a failure it stays null and
    // the next call tries again.
    cbhCache = cache;
}

// Looks up the entry of a BLOB and leaves the cache cursor on it, which RemoveEntry relies on. The
// shared record buffer is overwritten, so its earlier content is lost.
TqmCachingBlobHandler::TEntry TqmCachingBlobHandler::FindEntry(int32_t aFieldNo, int64_t aBlobNr)
{
    TEntry entry;
    // No cache means nothing was edited yet; a mere lookup does not open one.
    if (!cbhCache) return entry;
    TqmFieldsDescriptor* fields = cbhCache->Table()->FieldsDescriptor();
    fields->InitRecord(cbhCacheRecord);
    fields->fsdSetFieldByIndexAsVariant(cbhCacheRecord, cFieldBlobNr, Variant(aBlobNr));
    // The same buffer serves as the search key and receives the entry found, so the fields below
    // are those of the stored entry.
    const uint32_t found =
        cbhCache->sbcRecordGetForKey(1, 0, false, cbhCacheRecord, cbhCacheRecord, true, true);
    if (found == cNotFoundErrorCode) return entry;
    Check(found);
    entry.Found = true;
    entry.State = TState(fields->fsdGetFieldByIndexAsVariant(cbhCacheRecord, cFieldState).AsInt64());
    qmRecordBlobNr(fields, cFieldCachedBlob, cbhCacheRecord, entry.CachedNr);
    const int32_t fieldNo =
        int32_t(fields->fsdGetFieldByIndexAsVariant(cbhCacheRecord, cFieldFieldNo).AsInt64());
    // A field number of -1 on either side matches anything. An entry noted under field 3 and asked
    // for under 5 is an error; asked for under -1 it is accepted.
    if (aFieldNo != -1 && fieldNo != -1 && fieldNo != aFieldNo)
        throw EAssertionFailed(u"A cached BLOB is asked for under another field");
    return entry;
}

// Adds without looking for an existing entry: callers either know there is none or remove it
// first, so that a BLOB number has one state at a time.
uint32_t TqmCachingBlobHandler::AddEntry(int32_t aFieldNo, TState aState, int64_t aCachedNr, int64_t aBlobNr)
{
    EnsureCache();
    TqmFieldsDescriptor* fields = cbhCache->Table()->FieldsDescriptor();
    fields->InitRecord(cbhCacheRecord);
    fields->fsdSetFieldByIndexAsVariant(cbhCacheRecord, cFieldBlobNr, Variant(aBlobNr));
    fields->fsdSetFieldByIndexAsVariant(cbhCacheRecord, cFieldState, Variant(int32_t(aState)));
    fields->fsdSetFieldByIndexAsVariant(cbhCacheRecord, cFieldFieldNo, Variant(aFieldNo));
    // Only changed BLOBs have a copy. The number is written raw into the record, which does not
    // touch the field's NULL state, so that is cleared separately.
    if (aCachedNr != 0)
    {
        std::memcpy(cbhCacheRecord + fields->FieldDescriptor(cFieldCachedBlob)->Offset(), &aCachedNr, 8);
        fields->SetRecordFieldNull(cFieldCachedBlob, cbhCacheRecord, false);
    }
    return cbhCache->sbcRecordInsert(qmltNoLock, TqmInsertOptions(), cbhCacheRecord);
}

// Deletes the entry the cache cursor stands on. Call it right after a FindEntry that succeeded,
// with no other cache operation that moves the cursor in between.
uint32_t TqmCachingBlobHandler::RemoveEntry()
{
    return cbhCache->sbcRecordDelete(nullptr);
}

// Gives a stored BLOB its private copy, at most aMaxLength bytes of it, and notes it as changed.
// The stored content stays untouched. When the copy fails no entry is added, so the BLOB still
// counts as unedited.
uint32_t TqmCachingBlobHandler::CopyOnWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                                            int64_t& aCachedNr)
{
    EnsureCache();
    aCachedNr = 0;
    if (uint32_t copied =
            cbhCache->sbcBlobCopyPrim(cbhOwner, aFieldNo, aBlobNr, cFieldCachedBlob, aCachedNr, aMaxLength))
        return copied;
    return AddEntry(aFieldNo, csChanged, aCachedNr, aBlobNr);
}

uint32_t TqmCachingBlobHandler::CacheCount()
{
    if (!cbhCache) return 0;
    uint32_t count = 0;
    Check(cbhCache->sbcGetRecordCount(rcoTotalRecordCount, count, false));
    return count;
}

// True while edits are pending. The insert and modify hooks use it to leave at once when the cache
// is empty.
bool TqmCachingBlobHandler::NeedNested()
{
    TqmTimeoutFrozen frozen;
    return CacheCount() > 0;
}

// ---------------------------------------------------------------------------------------------------
// BLOB operations

uint32_t TqmCachingBlobHandler::BlobCreate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr)
{
    TqmTimeoutFrozen frozen;
    // The new BLOB needs no copy, as no stored record refers to it yet. The entry lets a later
    // delete or free drop it from the engine directly.
    cbhBlobEngine->AddBlob(aTrans, aBlobNr);
    return AddEntry(aFieldNo, csCreated, 0, aBlobNr);
}

uint32_t TqmCachingBlobHandler::BlobCreateFile(TqmBaseTransaction* aTrans, int32_t aFieldNo,
                                               const std::u16string& aFileName, int64_t& aBlobNr)
{
    TqmTimeoutFrozen frozen;
    cbhBlobEngine->AddFileBlob(aTrans, aFileName, aBlobNr);
    return AddEntry(aFieldNo, csCreated, 0, aBlobNr);
}

uint32_t TqmCachingBlobHandler::BlobCreateLink(TqmBaseTransaction* aTrans, int32_t aFieldNo,
                                               const std::u16string& aTableName, int64_t aTableBlobNr,
                                               int64_t& aBlobNr)
{
    TqmTimeoutFrozen frozen;
    cbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
    return AddEntry(aFieldNo, csCreated, 0, aBlobNr);
}

uint32_t TqmCachingBlobHandler::BlobDelete(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr)
{
    TqmTimeoutFrozen frozen;
    const TEntry entry = FindEntry(aFieldNo, aBlobNr);
    // A stored BLOB is only marked: the engine keeps it until the record change goes through, so
    // its old content can still be read with aReadOld.
    if (!entry.Found) return AddEntry(aFieldNo, csDeleted, 0, aBlobNr);
    switch (entry.State)
    {
    case csCreated:
        // Created during this edit, so nothing stored depends on it and it can go at once.
        cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
        return RemoveEntry();
    case csChanged:
        // The changed entry has to go before the deleted one is added, or the number would have
        // two entries.
        if (uint32_t removed = RemoveEntry()) return removed;
        return AddEntry(aFieldNo, csDeleted, 0, aBlobNr);
    default:
        // Already marked as deleted; a second deletion is refused.
        return cInconsistentErrorCode;
    }
}

// Drops the pending edit of a BLOB. A created BLOB disappears with its entry; for a changed or
// deleted one only the entry goes, and the stored BLOB remains as it was.
uint32_t TqmCachingBlobHandler::BlobFree(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                         bool& aBlobDeleted)
{
    TqmTimeoutFrozen frozen;
    aBlobDeleted = false;
    const TEntry entry = FindEntry(aFieldNo, aBlobNr);
    if (!entry.Found) return 0;
    if (entry.State == csCreated) cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
    return RemoveEntry();
}

uint32_t TqmCachingBlobHandler::BlobGetLength(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                              int64_t aBlobNr, uint32_t& aLength)
{
    TqmTimeoutFrozen frozen;
    aLength = 0;
    // Reading the old value skips the cache, so it reaches the engine's content even when the BLOB
    // is changed or marked deleted.
    const TEntry entry = aReadOld ? TEntry() : FindEntry(aFieldNo, aBlobNr);
    if (!entry.Found || entry.State == csCreated)
        return qmEngineBlobLength(cbhBlobEngine, cbhBlobLinkHandler, aTrans, aBlobNr, aLength);
    if (entry.State == csChanged)
        return cbhCache->sbcBlobGetLength(cFieldCachedBlob, entry.CachedNr, aLength, false);
    return cInconsistentErrorCode;
}

uint32_t TqmCachingBlobHandler::BlobRead(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                         int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream)
{
    TqmTimeoutFrozen frozen;
    const TEntry entry = aReadOld ? TEntry() : FindEntry(aFieldNo, aBlobNr);
    if (!entry.Found || entry.State == csCreated)
        return qmEngineBlobRead(cbhBlobEngine, cbhBlobLinkHandler, aTrans, aBlobNr, aOffset, aLen, aStream);
    // The private copy has a BLOB number of its own in the cache table, so CachedNr is used here
    // and not aBlobNr.
    if (entry.State == csChanged)
        return cbhCache->sbcBlobRead(cFieldCachedBlob, entry.CachedNr, aOffset, aLen, aStream, false);
    return cInconsistentErrorCode;
}

bool TqmCachingBlobHandler::BlobIsLink(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                       std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr)
{
    TqmTimeoutFrozen frozen;
    const TEntry entry = FindEntry(aFieldNo, aBlobNr);
    if (!entry.Found || entry.State == csCreated)
        return cbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
    if (entry.State == csChanged)
        return cbhCache->sbcBlobIsLink(cFieldCachedBlob, entry.CachedNr, aSrcTableName, aSrcTableBlobNr);
    // A BLOB marked deleted counts as no link; this method has no result code through which to
    // refuse it.
    return false;
}

uint32_t TqmCachingBlobHandler::BlobWrite(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                          uint32_t aOffset, uint32_t aLen, const void* aBlob)
{
    TqmTimeoutFrozen frozen;
    TEntry entry = FindEntry(aFieldNo, aBlobNr);
    if (!entry.Found)
    {
        // The first write to a stored BLOB copies all of it, since the write may cover only a part
        // and the rest must be kept. CachedNr is filled in by the copy and the state set by hand,
        // which saves a second lookup.
        if (uint32_t copied = CopyOnWrite(aFieldNo, aBlobNr, cNoLimit, entry.CachedNr)) return copied;
        entry.State = csChanged;
    }
    if (entry.State == csCreated)
    {
        cbhBlobEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
        return 0;
    }
    if (entry.State == csChanged)
    {
        // Refused here: the cache's own error would name its temporary table, not the user's.
        uint32_t length = 0;
        Check(cbhCache->sbcBlobGetLength(cFieldCachedBlob, entry.CachedNr, length, false));
        // An offset equal to the length is allowed and appends: with 10 bytes, offset 10 passes
        // and 11 is refused.
        if (aOffset > length)
            throw EqmBaseBlobEngineException(
                qmBlobInvalidOffsetErrorCode,
                u"Offset value is greater than the length of the BLOB [%s, (%d), offset %d, length %d]",
                {cbhBlobEngine->BlobFile()->fiName(), aBlobNr, int64_t(aOffset), int64_t(length)});
        return cbhCache->sbcBlobWrite(cFieldCachedBlob, entry.CachedNr, aOffset, aLen, aBlob);
    }
    return cInconsistentErrorCode;
}

uint32_t TqmCachingBlobHandler::BlobTruncate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                             uint32_t aBlobLength)
{
    TqmTimeoutFrozen frozen;
    const TEntry entry = FindEntry(aFieldNo, aBlobNr);
    if (entry.Found && entry.State == csCreated)
    {
        cbhBlobEngine->Truncate(aTrans, aBlobNr, aBlobLength);
        return 0;
    }
    // Tested before the length, as an entry marked deleted has no copy that could be measured.
    if (entry.Found && entry.State != csChanged) return cInconsistentErrorCode;
    // A length past the end is refused as the engine refuses it, and here: a copy of the first
    // aBlobLength bytes would answer success for a BLOB left shorter, and the cache's own error
    // would name its temporary table. Emptying needs no length (nor a readable file BLOB).
    if (aBlobLength > 0)
    {
        uint32_t length = 0;
        if (!entry.Found)
        {
            // Without an entry the stored BLOB is measured, through its link if it is one.
            if (uint32_t measured =
                    qmEngineBlobLength(cbhBlobEngine, cbhBlobLinkHandler, aTrans, aBlobNr, length))
                return measured;
        }
        else
            Check(cbhCache->sbcBlobGetLength(cFieldCachedBlob, entry.CachedNr, length, false));
        // Cutting to the present length is allowed: with 100 bytes, 100 passes and 101 is refused.
        if (aBlobLength > length)
            throw EqmBaseBlobEngineException(
                qmBlobInvalidLengthErrorCode,
                u"Truncate length is greater than length of BLOB [%s, (%d), offset %d, length %d]",
                {cbhBlobEngine->BlobFile()->fiName(), aBlobNr, int64_t(aBlobLength), int64_t(length)});
    }
    if (!entry.Found)
    {
        // The copy of the first aBlobLength bytes is the truncation.
        int64_t cached;
        return CopyOnWrite(aFieldNo, aBlobNr, aBlobLength, cached);
    }
    return cbhCache->sbcBlobTruncate(cFieldCachedBlob, entry.CachedNr, aBlobLength);
}

uint32_t TqmCachingBlobHandler::BlobModified(TqmBaseTransaction*, int32_t aFieldNo, int64_t aBlobNr,
                                             bool& aChanged)
{
    TqmTimeoutFrozen frozen;
    // Any entry counts, whether created, changed or deleted.
    aChanged = FindEntry(aFieldNo, aBlobNr).Found;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Record hooks

uint32_t TqmCachingBlobHandler::EachBlobField(TqmBaseTransaction* aTrans, PqmByteArray aRecord,
                                              const std::function<uint32_t(int32_t, int64_t)>& aStep)
{
    // Runs aStep for the BLOB fields of a record, stopping at the first failure. A BLOB number of
    // 0 can reach the step, which has to deal with it.
    uint32_t result = 0;
    try
    {
        for (int32_t field : cbhBlobFields)
        {
            int64_t blobNr;
            if (!qmRecordBlobNr(cbhFieldsDescriptor, field, aRecord, blobNr)) continue;
            result = aStep(field, blobNr);
            if (result != 0) break;
        }
    }
    catch (...)
    {
        // Exceptions become result codes here, so that a failure of either kind reaches the
        // marking below.
        result = asoConvertException();
    }
    // Fields before the failing one may already have been changed in the engine, so the
    // transaction must not pass as intact.
    if (result != 0 && aTrans) aTrans->MarkCorrupted();
    return result;
}

uint32_t TqmCachingBlobHandler::BeforeInsert(TqmBaseTransaction* aTrans, PqmByteArray aRecord)
{
    TqmTimeoutFrozen frozen;
    if (!NeedNested()) return 0;
    return EachBlobField(aTrans, aRecord,
                         [&](int32_t aField, int64_t aBlobNr) -> uint32_t
                         {
                             bool deleted = false;
                             if (aBlobNr != 0)
                             {
                                 const TEntry entry = FindEntry(aField, aBlobNr);
                                 // A record being inserted can only bring BLOBs created for it; a
                                 // changed or deleted entry belongs to a stored record.
                                 if (entry.Found && entry.State != csCreated) return cInconsistentErrorCode;
                                 // FreeBlob reports whether it removed the BLOB. If so the field
                                 // is set to NULL below, or the new record would refer to a BLOB
                                 // that is gone.
                                 deleted = cbhBlobEngine->FreeBlob(aTrans, aBlobNr);
                                 // The entry goes in both cases: once inserted, the BLOB belongs
                                 // to the record and is edited like any stored one.
                                 if (entry.Found && RemoveEntry() != 0) return cInconsistentErrorCode;
                             }
                             if (aBlobNr == 0 || deleted)
                                 cbhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, true);
                             return 0;
                         });
}

uint32_t TqmCachingBlobHandler::BeforeModify(TqmBaseTransaction* aTrans, PqmByteArray aRecord)
{
    TqmTimeoutFrozen frozen;
    if (!NeedNested()) return 0;
    return EachBlobField(aTrans, aRecord,
                         [&](int32_t aField, int64_t aBlobNr) -> uint32_t
                         {
                             if (aBlobNr == 0)
                             {
                                 cbhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, true);
                                 return 0;
                             }
                             const TEntry entry = FindEntry(aField, aBlobNr);
                             if (!entry.Found || entry.State == csCreated)
                             {
                                 // When the BLOB is kept, a created entry stays as well, because
                                 // AfterModify expects to find it for the new number.
                                 if (!cbhBlobEngine->FreeBlob(aTrans, aBlobNr)) return 0;
                                 if (entry.Found && RemoveEntry() != 0) return cInconsistentErrorCode;
                                 cbhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, true);
                                 return 0;
                             }
                             if (entry.State == csDeleted) return cInconsistentErrorCode;
                             // A changed BLOB cut to nothing: the stored one goes when the record is posted.
                             uint32_t length = 0;
                             if (uint32_t measured = cbhCache->sbcBlobGetLength(
                                     cFieldCachedBlob, entry.CachedNr, length, false))
                                 return measured;
                             // Changed content that is not empty waits for AfterModify, which
                             // copies it back.
                             if (length != 0) return 0;
                             if (uint32_t removed = RemoveEntry()) return removed;
                             // The NULL below and this entry belong together. If BLOB 7 is cut to
                             // 0 bytes, its entry turns from changed to deleted and the field
                             // becomes NULL; AfterModify then sees 7 in the old record and 0 in
                             // the new one and deletes BLOB 7.
                             if (uint32_t added = AddEntry(aField, csDeleted, 0, aBlobNr)) return added;
                             cbhFieldsDescriptor->SetRecordFieldNull(aField, aRecord, true);
                             return 0;
                         });
}

// Compares the BLOB numbers of the old (o) and new (n) record field by field; the pair decides
// which entries must exist, and an entry in another state is refused. Both zero needs no work.
uint32_t TqmCachingBlobHandler::AfterModify(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                            PqmByteArray aNewRecord)
{
    TqmTimeoutFrozen frozen;
    if (!NeedNested()) return 0;
    uint32_t result = 0;
    try
    {
        for (int32_t field : cbhBlobFields)
        {
            int64_t o, n;
            qmRecordBlobNr(cbhFieldsDescriptor, field, aOldRecord, o);
            qmRecordBlobNr(cbhFieldsDescriptor, field, aNewRecord, n);
            // Replaced by another BLOB: the old one must be marked deleted and the new one
            // created. With o = 7 and n = 9, BLOB 7 is deleted from the engine and both entries
            // go.
            if (o != 0 && n != 0 && o != n)
            {
                TEntry entry = FindEntry(field, o);
                if (!entry.Found || entry.State != csDeleted)
                    result = cInconsistentErrorCode;
                else
                {
                    cbhBlobEngine->DeleteBlob(aTrans, o);
                    result = RemoveEntry();
                }
                if (result == 0)
                {
                    entry = FindEntry(field, n);
                    // The new BLOB is already in the engine, so only its entry has to go.
                    result = entry.Found && entry.State == csCreated ? RemoveEntry() : cInconsistentErrorCode;
                }
            }
            else if (o != 0 && n == o)
            {
                const TEntry entry = FindEntry(field, o);
                if (entry.Found && entry.State == csChanged)
                {
                    // The copy is written back under the stored number o, so the record's
                    // reference stays valid.
                    result = cbhOwner->sbcBlobCopyContentPrim(cbhCache, cFieldCachedBlob, entry.CachedNr,
                                                              field, o, cNoLimit);
                    if (result == 0)
                    {
                        // The copy moved the cache cursor: find the entry again to remove it.
                        FindEntry(field, o);
                        result = RemoveEntry();
                    }
                }
                else if (entry.Found)
                    result = cInconsistentErrorCode;
            }
            else if (o != 0 && n == 0)
            {
                const TEntry entry = FindEntry(field, o);
                // With no entry there is nothing left to do: BeforeModify can have freed the BLOB
                // in the engine and cleared the field without noting a deletion.
                if (entry.Found && entry.State == csDeleted)
                {
                    cbhBlobEngine->DeleteBlob(aTrans, o);
                    result = RemoveEntry();
                }
                else if (entry.Found)
                    result = cInconsistentErrorCode;
            }
            else if (o == 0 && n != 0)
            {
                const TEntry entry = FindEntry(field, n);
                // A field that was empty can only have gained a BLOB created during this edit.
                result = entry.Found && entry.State == csCreated ? RemoveEntry() : cInconsistentErrorCode;
            }
            if (result != 0) break;
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // Some fields may already be written or deleted when a later one fails.
    if (result != 0) aTrans->MarkCorrupted();
    return result;
}

uint32_t TqmCachingBlobHandler::AfterDelete(TqmBaseTransaction* aTrans, PqmByteArray aRecord)
{
    // No early exit on an empty cache here: the stored BLOBs of the deleted record have to go even
    // when none of them was edited.
    TqmTimeoutFrozen frozen;
    return EachBlobField(aTrans, aRecord,
                         [&](int32_t aField, int64_t aBlobNr) -> uint32_t
                         {
                             if (aBlobNr == 0) return 0;
                             // A pending edit of a deleted record has no further use, whatever its
                             // state, so its entry is dropped and the engine's BLOB is deleted all
                             // the same.
                             if (FindEntry(aField, aBlobNr).Found)
                                 if (uint32_t removed = RemoveEntry()) return removed;
                             cbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
                             return 0;
                         });
}

// ---------------------------------------------------------------------------------------------------

void qmStartBlobHandlers()
{
    qmInstallHook<TqmBlobHandlerFactory>(qmBlobHandlerFactory, &CreateHandler);
}

void qmStopBlobHandlers()
{
    qmRemoveHook<TqmBlobHandlerFactory>(qmBlobHandlerFactory, &CreateHandler);
    // The handlers' cache tables are created from this dictionary, so they must be gone by now.
    // With the pointers cleared, a handler made after a new start builds it again.
    qmFreeAndNil(gCacheDictionary);
    qmFreeAndNil(gCacheDictionaryLock);
}

} // namespace qm
