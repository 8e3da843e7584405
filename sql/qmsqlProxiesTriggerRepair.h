#pragma once
// The repair of triggers left without their table: DROP TABLE deletes the table before its triggers, and
// a table may also be deleted outside SQL, so a trigger can outlive its target. Such a trigger would fire
// for a later table of that name; it is removed when the folder is first used, before any statement.

namespace qm
{

class TqmSqlDatabaseProxy;
class TqmSqlPSMDictionary;

// Drops every trigger of aCatalogue whose target table aDatabase (the catalogue's own database) surely
// lacks; a table whose presence cannot be told keeps its triggers. Never raises.
void qmSqlRemoveOrphanTriggers(TqmSqlDatabaseProxy& aDatabase, TqmSqlPSMDictionary& aCatalogue) noexcept;

} // namespace qm
