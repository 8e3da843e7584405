#pragma once
// The WHERE condition of a script that stands for a record filter: one simple SELECT (no set
// operation, join or nested query expression) whose WHERE the filter and CHECK statements evaluate.

namespace qm
{

class TqmSqlBlock;
class TqmSqlCondExp;

// The script's WHERE. A script of another form raises "Stand-alone SQL statement expected", "Set
// operations are not supported in this context", "Only simple SELECTs are supported in SQL filters" or
// "Only SELECT is allowed in SQL filter expressions"; a SELECT without WHERE "No WHERE clause in SQL
// expression". With aRaise False those cases answer nil instead.
TqmSqlCondExp* qmSqlFilterWhere(TqmSqlBlock& aScript, bool aRaise);

} // namespace qm
