#include "sql/qmsqlDataManip.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlINSERT, TqmSqlColumnListOwner)
QM_SQL_NODE_CLASS_INFO(TqmSqlUpdateItem, TqmSqlColumnDefiner)
QM_SQL_NODE_CLASS_INFO(TqmSqlUpdateList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlUPDATE, TqmSqlColumnListOwner)
QM_SQL_NODE_CLASS_INFO(TqmSqlDELETE, TqmSqlColumnListOwner)
QM_SQL_NODE_CLASS_INFO(TqmSqlBeginTransaction, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlCommitTransaction, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlRollbackTransaction, TqmSqlRootNode)

TqmSqlINSERT::~TqmSqlINSERT()
{
    FreeNode(FInsertColumnList);
    FreeNode(FTableExp);
    FreeNode(FValueListList);
}

void TqmSqlINSERT::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FInsertColumnList, Callback, UserData, IncludeNested);
    TraverseChild(FTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FValueListList, Callback, UserData, IncludeNested);
}

TqmSqlUpdateItem::~TqmSqlUpdateItem()
{
    FreeNode(FSimplex);
}

void TqmSqlUpdateItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

TqmSqlUPDATE::~TqmSqlUPDATE()
{
    FreeNode(FTableRef);
    FreeNode(FUpdateList);
    FreeNode(FCondExpWhere);
}

void TqmSqlUPDATE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FTableRef, Callback, UserData, IncludeNested);
    TraverseChild(FUpdateList, Callback, UserData, IncludeNested);
    TraverseChild(FCondExpWhere, Callback, UserData, IncludeNested);
}

TqmSqlDELETE::~TqmSqlDELETE()
{
    FreeNode(FTableRef);
    FreeNode(FCondExpWhere);
}

void TqmSqlDELETE::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FTableRef, Callback, UserData, IncludeNested);
    TraverseChild(FCondExpWhere, Callback, UserData, IncludeNested);
}

} // namespace qm
