#include "sql/qmsqlTableExp.h"

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlTableExp, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTableRef, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlTableRefList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlUsingItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlUsingList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlJoinTableExp, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTableExp, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTableTerm, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlNonJoinTablePrimary, TqmSqlLockNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueItem, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueList, TqmSqlNodeList)
QM_SQL_NODE_CLASS_INFO(TqmSqlValueListList, TqmSqlNodeList)

// ---------------------------------------------------------------------------------------------------
// Call arguments

TqmSqlExecParm::~TqmSqlExecParm()
{
    TqmSqlNode::FreeNode(FValueExp);
}

TqmSqlExecParmList::~TqmSqlExecParmList()
{
    for (TqmSqlExecParm* item : fItems)
        qmFree(item);
}

void TqmSqlExecParmList::Add(TqmSqlSimpleExpression* aValueExp)
{
    fItems.reserve(fItems.size() + 1);
    fItems.push_back(qmNew<TqmSqlExecParm>(aValueExp));
}

void TqmSqlExecParmList::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) const
{
    for (TqmSqlExecParm* item : fItems)
        TraverseChild(item->FValueExp, Callback, UserData, IncludeNested);
}

// ---------------------------------------------------------------------------------------------------
// Query expressions

TqmSqlTableExp::~TqmSqlTableExp()
{
    FreeNode(FJoinTableExp);
    FreeNode(FNonJoinTableExp);
    FreeNode(FNestedTableExp);
    FSetTerms.Clear();
}

void TqmSqlTableExp::AddSetTerm(TqmSqlNonJoinTableTerm* SetTerm, TqmSqlSetOp SetOp, bool All)
{
    FSetTerms.Add(SetTerm);
    SetTerm->FSetOp = SetOp;
    SetTerm->FAll = All;
}

void TqmSqlTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FNestedTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FJoinTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FNonJoinTableExp, Callback, UserData, IncludeNested);
    FSetTerms.Traverse(Callback, UserData, IncludeNested);
}

TqmSqlTableRef::~TqmSqlTableRef()
{
    FreeNode(FTableExp);
    FreeNode(FColumnList);
}

void TqmSqlTableRef::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
    TraverseChild(FTableExp, Callback, UserData, IncludeNested);
    TraverseChild(FColumnList, Callback, UserData, IncludeNested);
}

TqmSqlNode* TqmSqlTableRefList::Add(TqmSqlNode* Item)
{
    if (!dynamic_cast<TqmSqlTableRef*>(Item)) throw EAssertionFailed(u"A FROM list holds FROM items only");
    return TqmSqlNodeList::Add(Item);
}

TqmSqlJoinTableExp::~TqmSqlJoinTableExp()
{
    FreeNode(FTableRef1);
    FreeNode(FTableRef2);
    FreeNode(FCondExp);
    FreeNode(FUsingList);
}

void TqmSqlJoinTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FTableRef1, Callback, UserData, IncludeNested);
    TraverseChild(FTableRef2, Callback, UserData, IncludeNested);
    TraverseChild(FCondExp, Callback, UserData, IncludeNested);
    TraverseChild(FUsingList, Callback, UserData, IncludeNested);
}

TqmSqlNonJoinTableExp::~TqmSqlNonJoinTableExp()
{
    FreeNode(FNonJoinTableTerm);
}

void TqmSqlNonJoinTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FNonJoinTableTerm, Callback, UserData, IncludeNested);
}

TqmSqlNonJoinTableTerm::~TqmSqlNonJoinTableTerm()
{
    FreeNode(FNonJoinTablePrimary);
    FSetPrimaries.Clear();
}

void TqmSqlNonJoinTableTerm::AddSetPrimary(TqmSqlNonJoinTablePrimary* aSetPrimary, bool aAll)
{
    FSetPrimaries.Add(aSetPrimary);
    aSetPrimary->FAll = aAll;
}

void TqmSqlNonJoinTableTerm::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FNonJoinTablePrimary, Callback, UserData, IncludeNested);
    FSetPrimaries.Traverse(Callback, UserData, IncludeNested);
}

TqmSqlNonJoinTablePrimary::~TqmSqlNonJoinTablePrimary()
{
    FreeNode(FExecStatement);
    FreeNode(FSelectSt);
    FreeNode(FNonJoinTableExp);
}

void TqmSqlNonJoinTablePrimary::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FExecStatement, Callback, UserData, IncludeNested);
    TraverseChild(FSelectSt, Callback, UserData, IncludeNested);
    TraverseChild(FNonJoinTableExp, Callback, UserData, IncludeNested);
}

// ---------------------------------------------------------------------------------------------------
// VALUES rows

TqmSqlValueItem::~TqmSqlValueItem()
{
    FreeNode(FSimplex);
}

bool TqmSqlValueItem::IsDeterministic(bool aWithinRow)
{
    return FDefault || !FSimplex || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

void TqmSqlValueItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

TqmSqlNode* TqmSqlValueList::Add(TqmSqlNode* Item)
{
    auto* item = dynamic_cast<TqmSqlValueItem*>(Item);
    if (!item) throw EAssertionFailed(u"A VALUES row holds value items only");
    FIsDeterministic = FIsDeterministic && item->IsDeterministic(false);
    return TqmSqlNodeList::Add(Item);
}

TqmSqlNode* TqmSqlValueListList::Add(TqmSqlNode* Item)
{
    auto* row = dynamic_cast<TqmSqlValueList*>(Item);
    if (!row) throw EAssertionFailed(u"A VALUES list holds rows only");
    FIsDeterministic = FIsDeterministic && row->IsDeterministic();
    return TqmSqlNodeList::Add(Item);
}

void TqmSqlValueListList::Merge(TqmSqlValueListList& aList)
{
    // No exact reserve: merging row by row must grow the list geometrically, not copy it each time.
    for (TqmSqlNode* row : aList.FList)
    {
        // The rows and their items have the list that held them as parent. The merged rows hold no
        // statement (the merge refuses them), so they move as they are.
        row->MoveStatementFree(this);
        auto* values = static_cast<TqmSqlValueList*>(row);
        values->SetListOwner(this);
        for (int32_t i = 0; i < values->Count(); ++i)
            values->GetItem(i)->MoveStatementFree(this);
        FList.push_back(row);
    }
    aList.FList.clear();
}

} // namespace qm
