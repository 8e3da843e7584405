#pragma once
// The caching BLOB handler of a table cursor: a cursor's BLOB changes stay apart until its record is
// posted. A BLOB the cursor creates is made in the table at once but remembered as its own (state 0);
// a BLOB of a stored record that the cursor writes or truncates is first copied into a private cache
// table and changed there (state 2); a BLOB the cursor deletes is only marked (state 1). The record
// hooks of insert, modify and delete reconcile the cache with the record and the table: a posted
// record takes the changed content, a record that is never posted leaves the stored BLOB as it was.
//
// The cache table is a result set of the owner's database, made on first need, one record per BLOB:
//
//   BlobNr (Int64, the BLOB in the table; the key of the index "Default"), BlobStateInfo (Byte: 0, 1
//   or 2), CachedBlob (BLOB: the private copy, state 2 only), FieldNo (Int32)
//
// over one dictionary that every caching handler of the process shares (made once under its padlock).
// A cache and a record that disagree give 11896, and a record hook that fails marks the transaction
// corrupted. Every operation runs with the thread's timeout frozen. The handler belongs to its cursor
// and is used by that cursor's thread.

#include "server/qmseBlobHandler.h"

#include <vector>

namespace qm
{

class TqmServerTableCursor;

class TqmCachingBlobHandler : public TqmBaseBlobHandler
{
    QM_CLASS(TqmCachingBlobHandler)

  public:
    TqmCachingBlobHandler(TqmServerBaseCursor* aOwner, TqmFieldsDescriptor* aFieldsDescriptor,
                          TqmBaseBlobLinkHandler* aBlobLinkHandler, TqmBaseBlobEngine* aBlobEngine);
    // Frees the cache cursor (and with it the cache table).
    ~TqmCachingBlobHandler() override;

    uint32_t BlobCreate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(TqmBaseTransaction* aTrans, int32_t aFieldNo, const std::u16string& aFileName,
                            int64_t& aBlobNr) override;
    uint32_t BlobCreateLink(TqmBaseTransaction* aTrans, int32_t aFieldNo, const std::u16string& aTableName,
                            int64_t aTableBlobNr, int64_t& aBlobNr) override;
    uint32_t BlobDelete(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobFree(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                      bool& aBlobDeleted) override;
    uint32_t BlobTruncate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          uint32_t aBlobLength) override;
    uint32_t BlobWrite(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                       uint32_t aLen, const void* aBlob) override;
    uint32_t BlobGetLength(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                           uint32_t& aLength) override;
    bool BlobIsLink(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                    std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) override;
    uint32_t BlobRead(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                      uint32_t aOffset, uint32_t aLen, TStream& aStream) override;
    uint32_t BlobModified(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          bool& aChanged) override;
    uint32_t AfterDelete(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t BeforeInsert(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t BeforeModify(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t AfterModify(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                         PqmByteArray aNewRecord) override;
    bool NeedNested() override;

    // The entries the cache holds (0 without a cache).
    uint32_t CacheCount();

  private:
    enum TState : uint8_t
    {
        csCreated = 0,
        csDeleted = 1,
        csChanged = 2,
    };
    struct TEntry
    {
        bool Found = false;
        TState State = csCreated;
        int64_t CachedNr = 0;
    };

    void EnsureCache();
    // Positions the cache cursor on the entry of aBlobNr when there is one.
    TEntry FindEntry(int32_t aFieldNo, int64_t aBlobNr);
    uint32_t AddEntry(int32_t aFieldNo, TState aState, int64_t aCachedNr, int64_t aBlobNr);
    // Removes the entry FindEntry positioned on (its cached copy goes with it).
    uint32_t RemoveEntry();
    // The stored BLOB copied into a new cached one (at most aMaxLength bytes) under state 2.
    uint32_t CopyOnWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength, int64_t& aCachedNr);
    // A record hook over every non-null BLOB field: the first failure stops it, exceptions become codes
    // and any failure marks the transaction corrupted.
    uint32_t EachBlobField(TqmBaseTransaction* aTrans, PqmByteArray aRecord,
                           const std::function<uint32_t(int32_t aField, int64_t aBlobNr)>& aStep);

    TqmServerBaseCursor* cbhOwner;
    TqmBaseBlobEngine* cbhBlobEngine;
    TqmBaseBlobLinkHandler* cbhBlobLinkHandler;
    TqmFieldsDescriptor* cbhFieldsDescriptor;
    std::vector<int32_t> cbhBlobFields;
    TqmServerTableCursor* cbhCache = nullptr;
    PqmByteArray cbhCacheRecord = nullptr;
};

// Installs the handlers as the table cursors' BLOB handlers (conversion start and stop); the stop frees
// the shared cache dictionary.
void qmStartBlobHandlers();
void qmStopBlobHandlers();

} // namespace qm
