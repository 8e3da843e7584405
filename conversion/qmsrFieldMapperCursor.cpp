#include "conversion/qmsrFieldMapperCursor.h"

#include "foundation/qmllStreams.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineBaseCursor.h"

#include <algorithm>

namespace qm
{

namespace
{

// A server cursor is asked through its workers: a mapping may run on a task thread, where the
// session's call lock belongs to the client. Any other cursor through its public operations.
template <class FServer, class FOther>
uint32_t OnCursor(TqmAbstractCursor* aCursor, FServer&& aServer, FOther&& aOther)
{
    if (auto* server = dynamic_cast<TqmServerBaseCursor*>(aCursor)) try
        {
            return aServer(*server);
        }
        catch (...)
        {
            return server->asoConvertException();
        }
    return aOther(*aCursor);
}

uint32_t BlobLength(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength)
{
    return OnCursor(
        aCursor,
        [&](TqmServerBaseCursor& c) { return c.sbcBlobGetLength(aFieldNo, aBlobNr, aLength, false); },
        [&](TqmAbstractCursor& c) { return c.BlobGetLength(aFieldNo, aBlobNr, aLength, false); });
}

} // namespace

uint32_t qmMapperBlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                          std::string& aBytes)
{
    aBytes.clear();
    uint32_t length = 0;
    if (const uint32_t result = BlobLength(aCursor, aFieldNo, aBlobNr, length)) return result;
    length = std::min(length, aMaxLength);
    if (length == 0) return 0;
    TqmAnsiStringStream stream;
    if (const uint32_t result = OnCursor(
            aCursor,
            [&](TqmServerBaseCursor& c)
            { return c.sbcBlobRead(aFieldNo, aBlobNr, 0, length, stream, false); },
            [&](TqmAbstractCursor& c) { return c.BlobRead(aFieldNo, aBlobNr, 0, length, stream, false); }))
        return result;
    aBytes = stream.DataString();
    return 0;
}

uint32_t qmMapperBlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, std::string_view aBytes,
                           int64_t& aBlobNr)
{
    aBlobNr = 0;
    int64_t created = 0;
    if (const uint32_t result = OnCursor(
            aCursor, [&](TqmServerBaseCursor& c) { return c.sbcBlobCreate(aFieldNo, created); },
            [&](TqmAbstractCursor& c) { return c.BlobCreate(aFieldNo, created); }))
        return result;
    const uint32_t size = uint32_t(aBytes.size());
    if (const uint32_t result = OnCursor(
            aCursor,
            [&](TqmServerBaseCursor& c) { return c.sbcBlobWrite(aFieldNo, created, 0, size, aBytes.data()); },
            [&](TqmAbstractCursor& c) { return c.BlobWrite(aFieldNo, created, 0, size, aBytes.data()); }))
    {
        OnCursor(
            aCursor, [&](TqmServerBaseCursor& c) { return c.sbcBlobDelete(aFieldNo, created); },
            [&](TqmAbstractCursor& c) { return c.BlobDelete(aFieldNo, created); });
        return result;
    }
    aBlobNr = created;
    return 0;
}

uint32_t qmMapperBlobCopy(TqmAbstractCursor* aTarget, int32_t aTargetFieldNo, TqmAbstractCursor* aSource,
                          int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr)
{
    aTargetBlobNr = 0;
    auto* target = dynamic_cast<TqmServerBaseCursor*>(aTarget);
    auto* source = dynamic_cast<TqmServerBaseCursor*>(aSource);
    if (target && source)
    {
        // Between server cursors the copy stays inside the storage, a piece at a time.
        uint32_t length = 0;
        if (const uint32_t result = BlobLength(aSource, aSourceFieldNo, aSourceBlobNr, length)) return result;
        if (length == 0) return 0;
        return OnCursor(
            aTarget,
            [&](TqmServerBaseCursor& c)
            {
                return c.sbcBlobCopyPrim(source, aSourceFieldNo, aSourceBlobNr, aTargetFieldNo, aTargetBlobNr,
                                         UINT32_MAX);
            },
            [](TqmAbstractCursor&) { return uint32_t(0); });
    }
    std::string bytes;
    if (const uint32_t result = qmMapperBlobRead(aSource, aSourceFieldNo, aSourceBlobNr, UINT32_MAX, bytes))
        return result;
    if (bytes.empty()) return 0;
    return qmMapperBlobWrite(aTarget, aTargetFieldNo, bytes, aTargetBlobNr);
}

uint32_t qmMapperAutoIncGet(TqmAbstractCursor* aCursor, uint32_t& aValue)
{
    return OnCursor(
        aCursor,
        [&](TqmServerBaseCursor& c)
        {
            aValue = c.sbcAutoIncGet();
            return uint32_t(0);
        },
        [&](TqmAbstractCursor& c) { return c.AutoIncGet(aValue); });
}

uint32_t qmMapperAutoIncSet(TqmAbstractCursor* aCursor, uint32_t aValue)
{
    return OnCursor(
        aCursor, [&](TqmServerBaseCursor& c) { return c.sbcAutoIncSet(aValue); },
        [&](TqmAbstractCursor& c) { return c.AutoIncSet(aValue); });
}

} // namespace qm
