#pragma once
// The table operations the BLOB mappers and the auto-increment engine ask of the cursors a mapping run
// hands them: a field's BLOB read whole, a new BLOB written whole, a BLOB copied from another table,
// and the table's auto-increment value. They run inside the caller's transaction on the caller's
// thread, through the cursors' own operations (which take the cursors' locks; a server cursor's
// auto-increment is asked without the session's call lock, since a table copy runs on a task thread);
// each answers the cursor's result code, 0 for success, and raises nothing of its own.
//
// Every BLOB is read from offset 0 in its current version (not the original one of a changed record).
// A new BLOB whose write fails is deleted again, so a failing mapping leaves no BLOB behind.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmAbstractCursor;

// The BLOB's bytes, at most aMaxLength of them; an empty BLOB gives no bytes.
uint32_t qmMapperBlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                          std::string& aBytes);
// A new BLOB of the field holding aBytes; aBlobNr is its number, 0 when none was left behind.
uint32_t qmMapperBlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, std::string_view aBytes,
                           int64_t& aBlobNr);
// A new BLOB of the target's field holding the bytes of the source's BLOB; an empty source makes none
// (aTargetBlobNr 0).
uint32_t qmMapperBlobCopy(TqmAbstractCursor* aTarget, int32_t aTargetFieldNo, TqmAbstractCursor* aSource,
                          int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr);

uint32_t qmMapperAutoIncGet(TqmAbstractCursor* aCursor, uint32_t& aValue);
uint32_t qmMapperAutoIncSet(TqmAbstractCursor* aCursor, uint32_t aValue);

} // namespace qm
