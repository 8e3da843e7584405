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

TqmFieldType TqmSqlValueItem::GetType(TqmSqlContext* Context)
{
    if (!FSimplex) throw EqmInternalSQLException(u"undefined");
    return FSimplex->GetType(Context);
}

int32_t TqmSqlValueItem::GetSize(TqmSqlContext* Context)
{
    return FSimplex ? FSimplex->GetSize(Context) : 1;
}

int32_t TqmSqlValueItem::GetDecimals(TqmSqlContext* Context)
{
    return FSimplex ? FSimplex->GetDecimals(Context) : 0;
}

bool TqmSqlValueItem::IsDeterministic(bool aWithinRow)
{
    return FDefault || !FSimplex || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

bool TqmSqlValueItem::RefersTo(const std::u16string& aTableName)
{
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TqmSqlValueItem::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimplex && FSimplex->RefersTo2(aTableName, aColumnName);
}

void TqmSqlValueItem::Unbind()
{
    if (FSimplex) FSimplex->Unbind();
}

void TqmSqlValueItem::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlValueItem>(Source);
    FreeNode(FSimplex);
    FDefault = source.FDefault;
    if (source.FSimplex) FSimplex = CloneChild(source.FSimplex, this);
}

bool TqmSqlValueItem::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlValueItem*>(ANode);
    return other && other->ClassType() == ClassType() && FDefault == other->FDefault &&
           NodesIdentical(FSimplex, other->FSimplex);
}

std::u16string TqmSqlValueItem::ToString()
{
    if (FDefault) return u"DEFAULT ";
    return FSimplex ? FSimplex->ToString() : u"NULL ";
}

void TqmSqlValueItem::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

bool TqmSqlValueList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetValueItem(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlValueList::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetValueItem(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlValueList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
        GetValueItem(i)->Unbind();
}

std::u16string TqmSqlValueList::ToString()
{
    return u"(" + TqmSqlNodeList::ToString() + u")";
}

bool TqmSqlValueListList::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetRow(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlValueListList::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < Count(); ++i)
        if (GetRow(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlValueListList::Unbind()
{
    for (int32_t i = 0; i < Count(); ++i)
        GetRow(i)->Unbind();
}

std::u16string TqmSqlValueListList::ToString()
{
    std::u16string text = u"VALUES ";
    for (int32_t i = 0; i < Count(); ++i)
        text += (i ? u",\r\n" : u"") + GetRow(i)->ToString();
    return text;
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
