#pragma once
// The pass-through BLOB handler of a table cursor: every BLOB operation goes straight to the table's
// BLOB engine, so a change is seen at once by every cursor of the table (inside the transaction that
// made it). Linked BLOBs are read and measured through the database's BLOB link handler. It keeps no
// old versions: reading the stored version and asking whether a BLOB was modified answer 12289. A
// deleted record takes its BLOBs with it.

#include "server/qmseBlobHandler.h"

#include <vector>

namespace qm
{

class TqmPassthroughBlobHandler : public TqmBaseBlobHandler
{
    QM_CLASS(TqmPassthroughBlobHandler)

  public:
    TqmPassthroughBlobHandler(TqmExtendableServerObject* aParent, TqmBaseBlobEngine* aBlobEngine,
                              TqmBaseBlobLinkHandler* aBlobLinkHandler,
                              TqmFieldsDescriptor* aFieldsDescriptor);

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
    bool NeedNested() override { return false; }

  private:
    TqmBaseBlobEngine* ptbhBlobEngine;
    TqmBaseBlobLinkHandler* ptbhBlobLinkHandler;
    TqmFieldsDescriptor* ptbhFieldsDescriptor;
    std::vector<int32_t> ptbhBlobFields;
};

// What both handlers share: the record's BLOB fields, the BLOB number a field holds, and the link
// callbacks over a link handler (nil without one).
std::vector<int32_t> qmBlobFieldsOf(TqmFieldsDescriptor* aFields);
// False for a null field; aBlobNr 0 counts as no BLOB for the callers that say so.
bool qmRecordBlobNr(TqmFieldsDescriptor* aFields, int32_t aField, const uint8_t* aRecord, int64_t& aBlobNr);
uint32_t qmEngineBlobRead(TqmBaseBlobEngine* aEngine, TqmBaseBlobLinkHandler* aLinks,
                          TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          TStream& aStream);
uint32_t qmEngineBlobLength(TqmBaseBlobEngine* aEngine, TqmBaseBlobLinkHandler* aLinks,
                            TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t& aLength);

} // namespace qm
