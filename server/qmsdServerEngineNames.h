#pragma once
// Validation of the names clients give the engine (tables, table paths with nested tables, aliases,
// other objects) and the tests for the temporary-table name forms. The checks answer 0 or an error
// code; the reason is left as the calling thread's pending message, behind the code-text placeholder.
//
// Temporary names: "<name>" and "###name" are global temporary tables of a folder, "##name" belongs to
// one database, "#name" is the SQL layer's.

#include <cstdint>
#include <string_view>

namespace qm
{

// A name holding ':' fails with 10039; "<x>" is checked as x; an empty name gives 10024 instead when
// aNotFoundIfEmpty.
uint32_t qmCheckTableName(std::u16string_view aName, bool aNotFoundIfEmpty, bool aAllowReserved);
// Segments separated by ':'; "." and ".." are accepted, others must be identifiers (10039).
uint32_t qmCheckChildTablePath(std::u16string_view aPath);
// The root by qmCheckTableName, the rest by qmCheckChildTablePath.
uint32_t qmCheckTablePath(std::u16string_view aName, bool aNotFoundIfEmpty, bool aAllowReserved);
// 10067, or 10014 for an empty name when aUnknownIfEmpty.
uint32_t qmCheckAliasName(std::u16string_view aName, bool aUnknownIfEmpty);
// 10068, or 8712 for an empty name when aNotFoundIfEmpty.
uint32_t qmCheckObjectName(std::u16string_view aName, bool aNotFoundIfEmpty);

bool qmIsGlobalTempTableName(std::u16string_view aName);
bool qmIsDatabaseTempTableName(std::u16string_view aName);
bool qmIsTempTableName(std::u16string_view aName);

} // namespace qm
