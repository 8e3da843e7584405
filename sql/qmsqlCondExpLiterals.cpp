#include "sql/qmsqlCondExpLiterals.h"

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlLiteral, TqmSqlExprNode)

} // namespace qm
