#include "sql/qmsqlTableExpSelect.h"

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlTableExp.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlSelection, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlSelectionList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlGroupColumn, TqmSqlBaseColumn)
QM_SQL_NODE_CLASS_INFO(TqmSqlGroupColumnList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderColumn, TqmSqlBaseColumn)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlOrderList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlSELECT, TqmSqlColumnListOwner)

TqmSqlSelection::~TqmSqlSelection()
{
    FreeNode(FSimpleExpression);
    FreeNode(FColumn);
}

void TqmSqlSelection::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExpression, Callback, UserData, IncludeNested);
    TraverseChild(FColumn, Callback, UserData, IncludeNested);
}

TqmSqlNode* TqmSqlSelectionList::Add(TqmSqlNode* Item)
{
    if (!dynamic_cast<TqmSqlSelection*>(Item)) throw EAssertionFailed(u"A select list holds selections only");
    return TqmSqlNodeList::Add(Item);
}

TqmSqlGroupColumn::~TqmSqlGroupColumn()
{
    FreeNode(FCompareFlags);
}

TqmSqlOrderItem::~TqmSqlOrderItem()
{
    FreeNode(FColumn);
    FreeNode(FCompareFlags);
}

void TqmSqlOrderItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FColumn, Callback, UserData, IncludeNested);
}

TqmSqlSELECT::~TqmSqlSELECT()
{
    FreeNode(FSelectionList);
    FreeNode(FTableRefList);
    FreeNode(FCondExpWhere);
    FreeNode(FGroupColumnList);
    FreeNode(FCondExpHaving);
    FreeNode(FOrderList);
    FreeNode(fLimitIntFactor);
    FreeNode(fLimitStartFactor);
    FreeNode(fLimitIntExp);
    FreeNode(fLimitStartExp);
}

void TqmSqlSELECT::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    for (TqmSqlNode* child : std::initializer_list<TqmSqlNode*>{
             fLimitIntFactor, fLimitIntExp, fLimitStartFactor, fLimitStartExp, FSelectionList, FTableRefList,
             FCondExpWhere, FGroupColumnList, FCondExpHaving, FOrderList})
        TraverseChild(child, Callback, UserData, IncludeNested);
}

} // namespace qm
