#pragma once
// The start of the schema-statement unit: registers the node classes of CREATE, ALTER and DROP of
// tables, indexes and aliases for streaming.

namespace qm
{

// Reference-counted, called from start-up.
void qmStartSqlDataDef();
void qmStopSqlDataDef();

} // namespace qm
