#pragma once
// The target table of UPDATE and DELETE: the named table of the statement's FROM item, opened for
// writing through the statement's database proxy and owned by the statement until it unbinds. A FROM
// item that names no table (a derived table, a table function) cannot be a target.

#include "sql/qmsqlProxiesDatabase.h"

#include <string>

namespace qm
{

class TqmSqlRootNode;
class TqmSqlTableProxy;
class TqmSqlTableRef;

// The FROM item's table name as written: [database "."] table.
std::u16string qmSqlTargetSqlName(const TqmSqlTableRef& aRef);

// The table of aRef opened with aStatement as owner, its index reset; nil when no table has the name.
// A FROM item without table name raises the statement error for the target.
TqmSqlTableProxy* qmSqlOpenTargetTable(TqmSqlRootNode& aStatement, const TqmSqlTableRef& aRef,
                                       TqmSqlOpenmode aOpenMode);

// A column qualifier names the target: empty, or the FROM item's table name or alias (ignoring case).
bool qmSqlQualifierNamesTarget(const TqmSqlTableRef& aRef, const std::u16string& aQualifier);

} // namespace qm
