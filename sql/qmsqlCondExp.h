#pragma once
// Start and stop of the expression and condition unit: registers the node classes of value expressions,
// literals, conditions, predicates, aggregates and the special-syntax functions for streaming.

namespace qm
{

// Counted: only the first start registers, only the last stop unregisters.
void qmStartSqlCondExp();
void qmStopSqlCondExp();

} // namespace qm
