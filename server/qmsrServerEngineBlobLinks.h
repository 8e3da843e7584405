#pragma once
// Reads the BLOBs that a table links from other tables of the same database: one read-only cursor per
// linked table, opened on first use and kept; a cursor that is asked to close (an exclusive open of its
// table) is freed at once.
//
// Locking: a re-entrant reader/writer portal guards the cursor list; reads hold it for reading and
// take it for writing inside to fill the list.

#include "foundation/qmllSyncPortal.h"
#include "platform/StringList.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmseBlobHandler.h"

#include <string>

namespace qm
{

class TqmServerDatabase;
class TqmServerBaseCursor;

class TqmBlobLinkHandler : public TqmBaseBlobLinkHandler
{
    QM_CLASS(TqmBlobLinkHandler)

  public:
    explicit TqmBlobLinkHandler(TqmServerDatabase* aDatabase);
    // The close requests stop, then every cached cursor is freed.
    ~TqmBlobLinkHandler() override;

    uint32_t BlobLinkRead(const std::u16string& aTableName, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          TStream& aStream) override;
    uint32_t BlobLinkGetLength(const std::u16string& aTableName, int64_t aBlobNr, uint32_t& aLength) override;

    int32_t CachedCursors();

  private:
    uint32_t blhGetCursor(const std::u16string& aTableName, TqmServerBaseCursor*& aCursor);
    void blhCursorClosing(TqmObject* aCursor);

    TqmInternalReadWritePortal blhPortal;
    TqmServerDatabase* blhDatabase;
    TStringList blhBlobCursors{dupError, true, false};
    TqmIntf<IqmRequestCloseHandlerEvent> blhRequestClose;
};

} // namespace qm
