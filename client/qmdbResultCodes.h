#pragma once
// The engine result codes the client components answer or test for, under the client's own names (the
// engine's text of each code comes from the error table).

#include <cstdint>

namespace qm
{

inline constexpr uint32_t qmdbBof = 8705;               // "At beginning of table."
inline constexpr uint32_t qmdbEof = 8706;               // "At end of table."
inline constexpr uint32_t qmdbKeyDeleted = 8708;        // "Record/Key deleted."
inline constexpr uint32_t qmdbNoCurrentRecord = 8709;   // "No current record."
inline constexpr uint32_t qmdbRecordNotFound = 8710;    // "Could not find record."
inline constexpr uint32_t qmdbReentered = 8455;         // "System has been illegally re-entered."
inline constexpr uint32_t qmdbInvalidParameter = 9986;  // "Invalid parameter."
inline constexpr uint32_t qmdbIndexDoesNotExist = 9997; // "Index does not exist."
inline constexpr uint32_t qmdbInvalidBlobOffset = 9998; // "Invalid offset into the BLOB."
inline constexpr uint32_t qmdbGeneralError = 10000;
inline constexpr uint32_t qmdbCannotSetCursor = 10020;     // "Cannot set cursor of one table to another."
inline constexpr uint32_t qmdbBookmarksDoNotMatch = 10021; // "Bookmarks do not match table."
inline constexpr uint32_t qmdbTableDoesNotExist = 10024;   // "Table does not exist."
inline constexpr uint32_t qmdbUnknownUser = 10036;         // "Unknown user name or password."
inline constexpr uint32_t qmdbInvalidFieldName = 10038;    // "Invalid field name."
inline constexpr uint32_t qmdbInvalidTableName = 10039;    // "Invalid table name."
inline constexpr uint32_t qmdbNoTransaction = 10257;       // "No user transaction is currently in progress."
inline constexpr uint32_t qmdbRecordMovedOrDeleted = 10260;
inline constexpr uint32_t qmdbDatabaseReadOnly = 10501; // "Database is read only."
inline constexpr uint32_t qmdbReadOnlyField = 10502;    // "Trying to modify read-only field."
inline constexpr uint32_t qmdbNotABlob = 10753;         // "Field is not a BLOB."
inline constexpr uint32_t qmdbNotSameSession = 10760;   // "Objects are not owned by the same session."
inline constexpr uint32_t qmdbTableReadOnly = 10763;    // "Table is read only."
inline constexpr uint32_t qmdbNotSupported = 12289;     // "Capability not supported."
inline constexpr uint32_t qmdbBlobModified = 13058;     // "BLOB has been modified."
inline constexpr uint32_t qmdbFilterTimedOut = 15444;   // "The filter timed out."
inline constexpr uint32_t qmdbTimeout = 15461;
inline constexpr uint32_t qmdbNoServerEngine = 15465; // "The session is not connected to a server engine."
inline constexpr uint32_t qmdbSameFolder = 15508;
// Lock errors (record locked, deadlock, ...): category 0x28.
inline constexpr uint32_t qmdbLockCategory = 0x28;
// At beginning or end, record deleted, no current record, record not found: category 0x22.
inline constexpr uint32_t qmdbNotFoundCategory = 0x22;

// The category of a code: its high byte.
constexpr uint32_t qmdbCategory(uint32_t aCode)
{
    return (aCode >> 8) & 0xFF;
}

} // namespace qm
