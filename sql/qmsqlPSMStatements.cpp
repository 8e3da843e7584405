#include "sql/qmsqlPSMStatements.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpExpressions.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlExecStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlExecuteStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlLogStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlAssertion, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlUseAlias, TqmSqlRootNode)

void TqmSqlExecStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

TqmSqlExecuteStatement::~TqmSqlExecuteStatement()
{
    FreeNode(FSimplex);
}

void TqmSqlExecuteStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

void TqmSqlLogStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

} // namespace qm
