#include "server/qmsrServerEngineBlobLinks.h"

#include "server/qmsrServerEngineBaseCursor.h"
#include "server/qmsrServerEngineDatabase.h"

namespace qm
{

namespace
{

// The portal held for reading (or writing) for a scope.
class TqmPortalRead
{
  public:
    explicit TqmPortalRead(TqmInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginRead(); }
    ~TqmPortalRead() { fPortal.EndRead(); }
    TqmPortalRead(const TqmPortalRead&) = delete;
    TqmPortalRead& operator=(const TqmPortalRead&) = delete;

  private:
    TqmInternalReadWritePortal& fPortal;
};

class TqmPortalWrite
{
  public:
    explicit TqmPortalWrite(TqmInternalReadWritePortal& aPortal) : fPortal(aPortal) { fPortal.BeginWrite(); }
    ~TqmPortalWrite() { fPortal.EndWrite(); }
    TqmPortalWrite(const TqmPortalWrite&) = delete;
    TqmPortalWrite& operator=(const TqmPortalWrite&) = delete;

  private:
    TqmInternalReadWritePortal& fPortal;
};

} // namespace

QM_CLASS_INFO(TqmBlobLinkHandler, TqmBaseBlobLinkHandler)

TqmBlobLinkHandler::TqmBlobLinkHandler(TqmServerDatabase* aDatabase)
    : TqmBaseBlobLinkHandler(aDatabase), blhDatabase(aDatabase)
{
    blhRequestClose = qmCreateRequestCloseHandler([this](TqmObject* aSender) { blhCursorClosing(aSender); });
}

TqmBlobLinkHandler::~TqmBlobLinkHandler()
{
    blhRequestClose->Disconnect();
    TqmPortalWrite hold(blhPortal);
    while (blhBlobCursors.Count() > 0)
    {
        const int last = blhBlobCursors.Count() - 1;
        auto* cursor = static_cast<TqmServerBaseCursor*>(blhBlobCursors.Objects(last));
        blhBlobCursors.Delete(last);
        try
        {
            qmFree(cursor);
        }
        catch (...)
        {
            asoConvertException();
        }
    }
}

int32_t TqmBlobLinkHandler::CachedCursors()
{
    TqmPortalRead hold(blhPortal);
    return blhBlobCursors.Count();
}

uint32_t TqmBlobLinkHandler::blhGetCursor(const std::u16string& aTableName, TqmServerBaseCursor*& aCursor)
{
    aCursor = nullptr;
    int index;
    if (blhBlobCursors.Find(aTableName, index))
    {
        aCursor = static_cast<TqmServerBaseCursor*>(blhBlobCursors.Objects(index));
        return 0;
    }
    TqmPortalWrite hold(blhPortal);
    if (blhBlobCursors.Find(aTableName, index))
    {
        aCursor = static_cast<TqmServerBaseCursor*>(blhBlobCursors.Objects(index));
        return 0;
    }
    TqmAbstractCursor* cursor = nullptr;
    if (uint32_t result = blhDatabase->sdCursorOpen(cursor, aTableName, u"", false, omReadOnly, smShared,
                                                    false, blhDatabase->Timeout(), false))
        return result;
    auto* server = static_cast<TqmServerBaseCursor*>(cursor);
    server->sbcSetOnRequestClose(TqmIntf<IqmRequestCloseHandler>(blhRequestClose.get()));
    blhBlobCursors.AddObject(aTableName, server);
    aCursor = server;
    return 0;
}

uint32_t TqmBlobLinkHandler::BlobLinkGetLength(const std::u16string& aTableName, int64_t aBlobNr,
                                               uint32_t& aLength)
{
    aLength = 0;
    try
    {
        TqmPortalRead hold(blhPortal);
        TqmServerBaseCursor* cursor;
        if (uint32_t result = blhGetCursor(aTableName, cursor)) return result;
        return cursor->sbcBlobGetLength(-1, aBlobNr, aLength, false);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmBlobLinkHandler::BlobLinkRead(const std::u16string& aTableName, int64_t aBlobNr, uint32_t aOffset,
                                          uint32_t aLen, TStream& aStream)
{
    try
    {
        TqmPortalRead hold(blhPortal);
        TqmServerBaseCursor* cursor;
        if (uint32_t result = blhGetCursor(aTableName, cursor)) return result;
        return cursor->sbcBlobRead(-1, aBlobNr, aOffset, aLen, aStream, false);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

void TqmBlobLinkHandler::blhCursorClosing(TqmObject* aCursor)
{
    if (Destroying()) return;
    TqmPortalWrite hold(blhPortal);
    const int index = blhBlobCursors.IndexOfObject(aCursor);
    if (index < 0) return;
    blhBlobCursors.Delete(index);
    qmFree(aCursor);
}

} // namespace qm
