#pragma once
// The start of the stored-routine unit: registers the node classes of routines and procedural
// statements for streaming.

namespace qm
{

// Reference-counted, called from start-up.
void qmStartSqlPSM();
void qmStopSqlPSM();

} // namespace qm
