#include "conversion/qmsrFieldMapperCursor.h"

#include "foundation/qmllStreams.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineBaseCursor.h"

#include <algorithm>

namespace qm
{

uint32_t qmMapperBlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                          std::string& aBytes)
{
    aBytes.clear();
    uint32_t length = 0;
    if (const uint32_t result = aCursor->BlobGetLength(aFieldNo, aBlobNr, length, false)) return result;
    length = std::min(length, aMaxLength);
    if (length == 0) return 0;
    TqmAnsiStringStream stream;
    if (const uint32_t result = aCursor->BlobRead(aFieldNo, aBlobNr, 0, length, stream, false)) return result;
    aBytes = stream.DataString();
    return 0;
}

uint32_t qmMapperBlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, std::string_view aBytes,
                           int64_t& aBlobNr)
{
    aBlobNr = 0;
    int64_t created = 0;
    if (const uint32_t result = aCursor->BlobCreate(aFieldNo, created)) return result;
    if (const uint32_t result =
            aCursor->BlobWrite(aFieldNo, created, 0, uint32_t(aBytes.size()), aBytes.data()))
    {
        aCursor->BlobDelete(aFieldNo, created);
        return result;
    }
    aBlobNr = created;
    return 0;
}

uint32_t qmMapperBlobCopy(TqmAbstractCursor* aTarget, int32_t aTargetFieldNo, TqmAbstractCursor* aSource,
                          int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr)
{
    aTargetBlobNr = 0;
    std::string bytes;
    if (const uint32_t result = qmMapperBlobRead(aSource, aSourceFieldNo, aSourceBlobNr, UINT32_MAX, bytes))
        return result;
    if (bytes.empty()) return 0;
    return qmMapperBlobWrite(aTarget, aTargetFieldNo, bytes, aTargetBlobNr);
}

uint32_t qmMapperAutoIncGet(TqmAbstractCursor* aCursor, uint32_t& aValue)
{
    // A server cursor is asked directly: a mapping may run on a task thread, where the session's call
    // lock belongs to the client.
    if (auto* server = dynamic_cast<TqmServerBaseCursor*>(aCursor)) try
        {
            aValue = server->sbcAutoIncGet();
            return 0;
        }
        catch (...)
        {
            return server->asoConvertException();
        }
    return aCursor->AutoIncGet(aValue);
}

uint32_t qmMapperAutoIncSet(TqmAbstractCursor* aCursor, uint32_t aValue)
{
    if (auto* server = dynamic_cast<TqmServerBaseCursor*>(aCursor)) try
        {
            return server->sbcAutoIncSet(aValue);
        }
        catch (...)
        {
            return server->asoConvertException();
        }
    return aCursor->AutoIncSet(aValue);
}

} // namespace qm
