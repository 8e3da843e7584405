/*
 * Declares the interface through which a cursor creates, reads, changes and frees BLOBs, a second
 * one for reading BLOBs of other tables, and the implementation that refuses the work. A BLOB is
 * addressed by field number and 64-bit BLOB number within a transaction, while a link is addressed
 * by table name and BLOB number. The record hooks take whole record buffers around inserts,
 * modifications and deletions. Which real handler a cursor gets is decided through a factory
 * pointer filled at run time, so this header needs no knowledge of the classes behind it.
 */
#pragma once
// The BLOB operations of a cursor and the handler that follows BLOB links into other tables. A cursor
// over a table without BLOB fields gets the null handler, which refuses every BLOB operation.

#include "foundation/qmllTypes.h"
#include "server/qmsdServerEngineObjects.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace qm
{

class TqmBaseBlobEngine;
class TqmBaseTransaction;
class TqmFieldsDescriptor;
class TqmServerBaseCursor;
class TStream;

inline constexpr char16_t qmNullBlobHandlerMessage[] = u"Operation not supported by TqmNullBlobHandler";

// Gives access to a BLOB in another table by that table's name. No transaction or field number is
// passed, so an implementation has to find the BLOB from the name and number alone.
class TqmBaseBlobLinkHandler : public TqmExtendableServerObject
{
    QM_CLASS(TqmBaseBlobLinkHandler)

  public:
    using TqmExtendableServerObject::TqmExtendableServerObject;

    // Up to aLen bytes from aOffset of BLOB aBlobNr of table aTableName, appended to aStream; a result
    // code.
    virtual uint32_t BlobLinkRead(const std::u16string& aTableName, int64_t aBlobNr, uint32_t aOffset,
                                  uint32_t aLen, TStream& aStream) = 0;
    // Hands the length back through aLength; the return value is a result code, so a length of 0
    // and a failure stay distinct.
    virtual uint32_t BlobLinkGetLength(const std::u16string& aTableName, int64_t aBlobNr,
                                       uint32_t& aLength) = 0;
};

// Pure interface: a cursor works with it without knowing which handler it holds. Except for
// BlobIsLink and NeedNested, which answer a bool, the methods answer a result code and hand values
// back through reference parameters.
class TqmBaseBlobHandler : public TqmExtendableServerObject
{
    QM_CLASS(TqmBaseBlobHandler)

  public:
    using TqmExtendableServerObject::TqmExtendableServerObject;

    virtual uint32_t BlobCreate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) = 0;
    virtual uint32_t BlobCreateFile(TqmBaseTransaction* aTrans, int32_t aFieldNo,
                                    const std::u16string& aFileName, int64_t& aBlobNr) = 0;
    // Makes a BLOB that refers to BLOB aTableBlobNr of table aTableName. BlobIsLink hands back the
    // same kind of pair, which is what TqmBaseBlobLinkHandler takes to reach the content.
    virtual uint32_t BlobCreateLink(TqmBaseTransaction* aTrans, int32_t aFieldNo,
                                    const std::u16string& aTableName, int64_t aTableBlobNr,
                                    int64_t& aBlobNr) = 0;
    virtual uint32_t BlobDelete(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobFree(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                              bool& aBlobDeleted) = 0;
    virtual uint32_t BlobTruncate(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                  uint32_t aBlobLength) = 0;
    virtual uint32_t BlobWrite(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                               uint32_t aOffset, uint32_t aLen, const void* aBlob) = 0;
    virtual uint32_t BlobGetLength(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                   int64_t aBlobNr, uint32_t& aLength) = 0;
    virtual bool BlobIsLink(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                            std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) = 0;
    virtual uint32_t BlobRead(TqmBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                              uint32_t aOffset, uint32_t aLen, TStream& aStream) = 0;
    virtual uint32_t BlobModified(TqmBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                  bool& aChanged) = 0;
    // The four hooks get record buffers instead of BLOB numbers, so one call covers the whole
    // record. A non-zero answer reports a failure, as with the other operations.
    virtual uint32_t AfterDelete(TqmBaseTransaction* aTrans, PqmByteArray aRecord) = 0;
    virtual uint32_t BeforeInsert(TqmBaseTransaction* aTrans, PqmByteArray aRecord) = 0;
    virtual uint32_t BeforeModify(TqmBaseTransaction* aTrans, PqmByteArray aRecord) = 0;
    // Takes both images, because which BLOBs were replaced shows only when the old and the new
    // record are compared.
    virtual uint32_t AfterModify(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                                 PqmByteArray aNewRecord) = 0;
    virtual bool NeedNested() = 0;
};

// Every BLOB operation answers 12289 with the thread's pending message "Operation not supported by
// TqmNullBlobHandler" (out values cleared); the record hooks succeed; no link, no nested handling.
class TqmNullBlobHandler : public TqmBaseBlobHandler
{
    QM_CLASS(TqmNullBlobHandler)

  public:
    using TqmBaseBlobHandler::TqmBaseBlobHandler;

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
    // The hooks succeed although the BLOB operations above are refused: records without BLOBs must
    // still be insertable, changeable and deletable.
    uint32_t AfterDelete(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t BeforeInsert(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t BeforeModify(TqmBaseTransaction* aTrans, PqmByteArray aRecord) override;
    uint32_t AfterModify(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord,
                         PqmByteArray aNewRecord) override;
    bool NeedNested() override;
};

// The BLOB handler of a table cursor over a table with BLOB fields: the caching one (aCaching) or the
// pass-through one. The conversion units install it; without it such cursors get the null handler.
using TqmBlobHandlerFactory = TqmBaseBlobHandler* (*)(TqmServerBaseCursor* aOwner,
                                                      TqmBaseBlobEngine* aBlobEngine,
                                                      TqmBaseBlobLinkHandler* aBlobLinkHandler,
                                                      TqmFieldsDescriptor* aFieldsDescriptor, bool aCaching);
// Null until a factory is installed, so a caller loads it and tests it before the call. Being
// atomic, it can be installed by one thread while others read it.
inline std::atomic<TqmBlobHandlerFactory> qmBlobHandlerFactory{nullptr};

} // namespace qm
