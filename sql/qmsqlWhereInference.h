#pragma once
// Transitive inference over a bound SELECT's WHERE: its unqualified columns are named by the one FROM
// table that has them, so that a chain of equalities written without table names (a.x = b.y AND
// b.y = c.z) also gives the relations it implies (a.x = c.z), and the join order may reach a table
// through either partner.

namespace qm
{

class TqmSqlContext;
class TqmSqlSELECT;

// Appends the implied comparisons to the WHERE's terms; call after the FROM tables are open.
void qmInferWhereRelations(TqmSqlSELECT* aSelect, TqmSqlContext* Context);

} // namespace qm
