/*
 * Implements the handler for cursors that have no BLOBs to work on. Operations that hand back a
 * BLOB number, a length or a changed flag clear it first and then end in one shared helper, which
 * leaves the message and answers the error code. The four record hooks answer 0 instead, so that
 * inserting, modifying and deleting records goes on undisturbed. No state is kept between calls,
 * so they may come in whatever order.
 */
#include "server/qmseBlobHandler.h"

#include "foundation/qmllException.h"

namespace qm
{

QM_CLASS_INFO(TqmBaseBlobLinkHandler, TqmExtendableServerObject)
QM_CLASS_INFO(TqmBaseBlobHandler, TqmExtendableServerObject)
QM_CLASS_INFO(TqmNullBlobHandler, TqmBaseBlobHandler)

namespace
{

// Stores the message as the thread's pending one and answers the code in one step, so callers can
// return its result directly.
uint32_t NotSupported()
{
    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode, qmNullBlobHandlerMessage);
}

} // namespace

uint32_t TqmNullBlobHandler::BlobCreate(TqmBaseTransaction*, int32_t, int64_t& aBlobNr)
{
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobCreateFile(TqmBaseTransaction*, int32_t, const std::u16string&,
                                            int64_t& aBlobNr)
{
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobCreateLink(TqmBaseTransaction*, int32_t, const std::u16string&, int64_t,
                                            int64_t& aBlobNr)
{
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobDelete(TqmBaseTransaction*, int32_t, int64_t)
{
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobFree(TqmBaseTransaction*, int32_t, int64_t, bool&)
{
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobTruncate(TqmBaseTransaction*, int32_t, int64_t, uint32_t)
{
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobWrite(TqmBaseTransaction*, int32_t, int64_t, uint32_t, uint32_t, const void*)
{
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobGetLength(TqmBaseTransaction*, int32_t, bool, int64_t, uint32_t& aLength)
{
    aLength = 0;
    return NotSupported();
}

// The answer is a bool, not a result code, so no error is reported here: false says that the BLOB
// is not a link, and the cleared name and number keep a caller from using stale values.
bool TqmNullBlobHandler::BlobIsLink(TqmBaseTransaction*, int32_t, int64_t, std::u16string& aSrcTableName,
                                    int64_t& aSrcTableBlobNr)
{
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    return false;
}

uint32_t TqmNullBlobHandler::BlobRead(TqmBaseTransaction*, int32_t, bool, int64_t, uint32_t, uint32_t,
                                      TStream&)
{
    return NotSupported();
}

uint32_t TqmNullBlobHandler::BlobModified(TqmBaseTransaction*, int32_t, int64_t, bool& aChanged)
{
    aChanged = false;
    return NotSupported();
}

// A non-zero code from this or the next three hooks would make a plain record change look failed.
uint32_t TqmNullBlobHandler::AfterDelete(TqmBaseTransaction*, PqmByteArray)
{
    return 0;
}

uint32_t TqmNullBlobHandler::BeforeInsert(TqmBaseTransaction*, PqmByteArray)
{
    return 0;
}

uint32_t TqmNullBlobHandler::BeforeModify(TqmBaseTransaction*, PqmByteArray)
{
    return 0;
}

uint32_t TqmNullBlobHandler::AfterModify(TqmBaseTransaction*, PqmByteArray, PqmByteArray)
{
    return 0;
}

bool TqmNullBlobHandler::NeedNested()
{
    return false;
}

} // namespace qm
