/*
 * Adapts a cursor's BLOB calls to the table's BLOB engine, turning engine results into the return
 * codes and out parameters of the handler interface. The constructor collects the record's BLOB
 * fields once, and the delete hook later walks that list to find the BLOBs a deleted record held.
 * Because changes are already in the engine when a record is posted, the insert and modify hooks
 * have nothing to reconcile. The free functions at the top hold no state and take what they need
 * as arguments.
 */
#include "conversion/qmsrBlobHandlerPassthrough.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmsrTransactions.h"

#include <cstring>

namespace qm
{

QM_CLASS_INFO(TqmPassthroughBlobHandler, TqmBaseBlobHandler)

std::vector<int32_t> qmBlobFieldsOf(TqmFieldsDescriptor* aFields)
{
    // The result holds zero-based field indexes in ascending order: for the fields integer, BLOB,
    // string, BLOB it is 1, 3.
    std::vector<int32_t> fields;
    for (int32_t i = 0; i < aFields->FieldCount(); ++i)
        if (qmBlobFieldTypes.Contains(aFields->FieldDescriptor(i)->FieldType())) fields.push_back(i);
    return fields;
}

bool qmRecordBlobNr(TqmFieldsDescriptor* aFields, int32_t aField, const uint8_t* aRecord, int64_t& aBlobNr)
{
    // Set before the null test, so a null field leaves 0 in aBlobNr and not an old value.
    aBlobNr = 0;
    if (aFields->IsRecordFieldNull(aField, aRecord)) return false;
    // The number is copied bytewise because a field's offset in the record buffer need not be
    // aligned for an int64_t.
    std::memcpy(&aBlobNr, aRecord + aFields->FieldDescriptor(aField)->Offset(), sizeof aBlobNr);
    return true;
}

uint32_t qmEngineBlobRead(TqmBaseBlobEngine* aEngine, TqmBaseBlobLinkHandler* aLinks,
                          TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          TStream& aStream)
{
    // Stays empty without a link handler. The lambda captures only the pointer, so the link
    // handler must live until the engine call returns.
    TqmBlobLinkRead read;
    if (aLinks)
        read = [aLinks](const std::u16string& aTable, int64_t aNr, uint32_t aOff, uint32_t aL, TStream& aTo)
        { return aLinks->BlobLinkRead(aTable, aNr, aOff, aL, aTo); };
    return aEngine->Read(aTrans, aBlobNr, aOffset, aLen, read, aStream);
}

uint32_t qmEngineBlobLength(TqmBaseBlobEngine* aEngine, TqmBaseBlobLinkHandler* aLinks,
                            TqmBaseTransaction* aTrans, int64_t aBlobNr, uint32_t& aLength)
{
    TqmBlobLinkGetLength length;
    if (aLinks)
        length = [aLinks](const std::u16string& aTable, int64_t aNr, uint32_t& aL)
        { return aLinks->BlobLinkGetLength(aTable, aNr, aL); };
    return aEngine->GetBlobLength(aTrans, aBlobNr, length, aLength);
}

// The pointers are stored and not freed here, so their objects must outlive the handler.
// aBlobLinkHandler may be null, but aFieldsDescriptor is read at once. The field list is a
// snapshot and does not follow later changes to the descriptor.
TqmPassthroughBlobHandler::TqmPassthroughBlobHandler(TqmExtendableServerObject* aParent,
                                                     TqmBaseBlobEngine* aBlobEngine,
                                                     TqmBaseBlobLinkHandler* aBlobLinkHandler,
                                                     TqmFieldsDescriptor* aFieldsDescriptor)
    : TqmBaseBlobHandler(aParent), ptbhBlobEngine(aBlobEngine), ptbhBlobLinkHandler(aBlobLinkHandler),
      ptbhFieldsDescriptor(aFieldsDescriptor), ptbhBlobFields(qmBlobFieldsOf(aFieldsDescriptor))
{
}

uint32_t TqmPassthroughBlobHandler::BlobCreate(TqmBaseTransaction* aTrans, int32_t, int64_t& aBlobNr)
{
    // There is no try block here, so an exception from the engine goes on to the caller; 0 is
    // returned only when the call comes back normally. The other forwarding methods work the same
    // way.
    ptbhBlobEngine->AddBlob(aTrans, aBlobNr);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobCreateFile(TqmBaseTransaction* aTrans, int32_t,
                                                   const std::u16string& aFileName, int64_t& aBlobNr)
{
    ptbhBlobEngine->AddFileBlob(aTrans, aFileName, aBlobNr);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobCreateLink(TqmBaseTransaction* aTrans, int32_t,
                                                   const std::u16string& aTableName, int64_t aTableBlobNr,
                                                   int64_t& aBlobNr)
{
    ptbhBlobEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobDelete(TqmBaseTransaction* aTrans, int32_t, int64_t aBlobNr)
{
    ptbhBlobEngine->DeleteBlob(aTrans, aBlobNr);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobFree(TqmBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                             bool& aBlobDeleted)
{
    // Whether the BLOB went away is told only by aBlobDeleted; the return code is 0 in both cases.
    aBlobDeleted = ptbhBlobEngine->FreeBlob(aTrans, aBlobNr);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobTruncate(TqmBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                                 uint32_t aBlobLength)
{
    ptbhBlobEngine->Truncate(aTrans, aBlobNr, aBlobLength);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobWrite(TqmBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                              uint32_t aOffset, uint32_t aLen, const void* aBlob)
{
    ptbhBlobEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BlobGetLength(TqmBaseTransaction* aTrans, int32_t, bool aReadOld,
                                                  int64_t aBlobNr, uint32_t& aLength)
{
    // Cleared first, so the refusal below gives a length of 0 beside its error code.
    aLength = 0;
    if (aReadOld)
        return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                              u"%s with aReadOld = True is not supported by %s",
                                              {u"BlobGetLength", ClassName()});
    return qmEngineBlobLength(ptbhBlobEngine, ptbhBlobLinkHandler, aTrans, aBlobNr, aLength);
}

bool TqmPassthroughBlobHandler::BlobIsLink(TqmBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                           std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr)
{
    return ptbhBlobEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
}

uint32_t TqmPassthroughBlobHandler::BlobRead(TqmBaseTransaction* aTrans, int32_t, bool aReadOld,
                                             int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                             TStream& aStream)
{
    // Refused before the engine is called, so aStream is left as it was.
    if (aReadOld)
        return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                              u"%s with aReadOld = True is not supported by %s",
                                              {u"BlobRead", ClassName()});
    return qmEngineBlobRead(ptbhBlobEngine, ptbhBlobLinkHandler, aTrans, aBlobNr, aOffset, aLen, aStream);
}

uint32_t TqmPassthroughBlobHandler::BlobModified(TqmBaseTransaction*, int32_t, int64_t, bool& aChanged)
{
    // Gives the caller a defined value beside the error code; it does not mean that the BLOB is
    // unchanged.
    aChanged = false;
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, u"%s not supported by %s",
                                          {u"BlobModified", ClassName()});
}

// Null fields and number 0 are skipped: with three BLOB fields holding null, 0 and 57, only BLOB
// 57 is deleted.
uint32_t TqmPassthroughBlobHandler::AfterDelete(TqmBaseTransaction* aTrans, PqmByteArray aRecord)
{
    try
    {
        for (int32_t field : ptbhBlobFields)
        {
            int64_t blobNr;
            if (qmRecordBlobNr(ptbhFieldsDescriptor, field, aRecord, blobNr) && blobNr != 0)
                ptbhBlobEngine->DeleteBlob(aTrans, blobNr);
        }
        return 0;
    }
    catch (...)
    {
        // The conversion takes no argument and so must run inside the catch block, while the
        // exception is current. The loop may have deleted some BLOBs before the failure, so the
        // transaction is marked corrupted to keep a half-done delete from counting as good.
        const uint32_t result = asoConvertException();
        aTrans->MarkCorrupted();
        return result;
    }
}

uint32_t TqmPassthroughBlobHandler::BeforeInsert(TqmBaseTransaction*, PqmByteArray)
{
    return 0;
}

uint32_t TqmPassthroughBlobHandler::BeforeModify(TqmBaseTransaction*, PqmByteArray)
{
    return 0;
}

// The two records are not compared: a BLOB number that the new record dropped or replaced is not
// deleted here, and removing that BLOB takes a call of BlobDelete or BlobFree.
uint32_t TqmPassthroughBlobHandler::AfterModify(TqmBaseTransaction*, PqmByteArray, PqmByteArray)
{
    return 0;
}

} // namespace qm
