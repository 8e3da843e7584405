#pragma once
// The table operations the BLOB mappers and the auto-increment engine ask of the cursors a mapping run
// hands them: a field's BLOB read whole, a new BLOB written whole, a BLOB copied from another table,
// and the table's auto-increment value. They run inside the caller's transaction on the caller's
// thread. A server cursor is asked through its workers directly, without the public call frame: a
// mapping runs inside an operation of the server (a restructure's task thread, a cascade of a record
// change) whose session lock is not the mapping's to take. Any other cursor is asked through its
// public operations. Each answers the cursor's result code, 0 for success, and raises nothing of its
// own.
//
// Every BLOB is read from offset 0 in its current version (not the original one of a changed record).
// A new BLOB whose write fails is deleted again, so a failing mapping leaves no BLOB behind.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmAbstractCursor;
class TqmServerBaseCursor;

// The BLOB's bytes, at most aMaxLength of them; an empty BLOB gives no bytes.
uint32_t qmMapperBlobRead(TqmAbstractCursor* aCursor, int32_t aFieldNo, int64_t aBlobNr, uint32_t aMaxLength,
                          std::string& aBytes);
// A new BLOB of the field holding aBytes; aBlobNr is its number, 0 when none was left behind.
uint32_t qmMapperBlobWrite(TqmAbstractCursor* aCursor, int32_t aFieldNo, std::string_view aBytes,
                           int64_t& aBlobNr);
// A new BLOB of the target's field holding the bytes of the source's BLOB; an empty source makes none
// (aTargetBlobNr 0). Between two table cursors inside the target's transaction the bytes are copied
// inside the storage, under the target's exclusive and the source's shared content lock.
uint32_t qmMapperBlobCopy(TqmAbstractCursor* aTarget, int32_t aTargetFieldNo, TqmAbstractCursor* aSource,
                          int32_t aSourceFieldNo, int64_t aSourceBlobNr, int64_t& aTargetBlobNr);

uint32_t qmMapperAutoIncGet(TqmServerBaseCursor* aCursor, uint32_t& aValue);
// Inside the cursor's transaction the value is set in it (under the table's exclusive content lock);
// without one, in a transaction of its own.
uint32_t qmMapperAutoIncSet(TqmServerBaseCursor* aCursor, uint32_t aValue);

} // namespace qm
