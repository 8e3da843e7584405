// Two rewrites of the SELECT before it is bound.
//
// IN flattening: in
//   SELECT x.a FROM t x WHERE x.k IN (SELECT k FROM s) AND ...
// the subquery becomes a derived table joined by equality,
//   SELECT x.a FROM t x, (SELECT DISTINCT k FROM s) flattened_in_table_1
//   WHERE flattened_in_table_1.k = x.k AND ...
// which gives each row of t whose k occurs in s exactly once (the derived rows are distinct) and lets
// the join use an index instead of a lookup per row.
//
// Only a form whose meaning cannot change is flattened: IN without NOT, a subquery over one named table
// with one plain column and nothing else (no WHERE, grouping, HAVING, DISTINCT or TOP, whose rows the
// join would not reproduce), and an outer SELECT whose every other column reference is qualified by
// the FROM item's alias, so that the new FROM item can neither hide a column nor make a name ambiguous.
//
// Correlated table to derived table: a subquery over one table correlated by an equality,
//   ... (SELECT ... FROM s WHERE s.k = x.k ...)
// reads a derived table of the same name instead,
//   ... (SELECT ... FROM (SELECT * FROM s) s WHERE s.k = x.k ...)
// whose rows are built once per execution and kept while the outer rows change the subquery's result;
// the subquery's names keep their meaning, as the derived table has the table's columns and name.

#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

namespace
{

TqmSqlSimpleExpression* NewColumn(TqmSqlNode* aParent, const std::u16string& aDatabase,
                                  const std::u16string& aTable, const std::u16string& aColumn)
{
    auto* expression = qmNew<TqmSqlSimpleExpression>(aParent);
    auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
    auto* factor = static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
    TqmSqlFieldRef* ref = factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor);
    ref->SetFieldNameStr(aColumn);
    ref->SetTableNameStr(aTable);
    ref->SetDatabaseNameStr(aDatabase);
    return expression;
}

bool Qualified(TqmSqlNode* aNode, const std::u16string& aAlias)
{
    TqmSqlQualRefList refs;
    if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(aNode))
        return expression->AllColumnReferencesQualified(aAlias, refs);
    if (auto* condition = dynamic_cast<TqmSqlCondExp*>(aNode))
        return condition->AllColumnReferencesQualified(aAlias, refs);
    if (auto* factor = dynamic_cast<TqmSqlCondFactor*>(aNode))
        return factor->AllColumnReferencesQualified(aAlias, refs);
    return false;
}

// The subquery's rows are the values of one column of one named table, nothing filtered or limited.
bool PlainColumnOfOneTable(TqmSqlSELECT* aSelect)
{
    if (aSelect->FCondExpWhere || aSelect->FGroupColumnList || aSelect->FCondExpHaving ||
        aSelect->FOrderList || aSelect->FDistinct || aSelect->FFixedLimitInt >= 0 ||
        aSelect->FFixedLimitStart >= 0 || aSelect->fLimitIntFactor || aSelect->fLimitIntExp ||
        aSelect->fLimitStartFactor || aSelect->fLimitStartExp || !aSelect->FTargetTable.Get().empty())
        return false;
    if (!aSelect->FSelectionList || aSelect->FSelectionList->Count() != 1) return false;
    TqmSqlSimpleExpression* selected = aSelect->FSelectionList->GetSelection(0)->FSimpleExpression;
    std::u16string table, column;
    if (!selected || !selected->IsColumn(table, column) || column.empty()) return false;
    TqmSqlTableRef* source = aSelect->FTableRefList->GetTableRef(0);
    return table.empty() ||
           SqlSameText(table, source->FAlias.Get().empty() ? source->FTablename.Get() : source->FAlias.Get());
}

// The query expression of aItem: SELECT aColumn (`*` when empty) FROM [aDatabase.]aTable [aAlias], on
// the database proxy of aOwner (a rewrite during binding comes after the statement handed it down).
TqmSqlSELECT* NewDerivedSelect(TqmSqlSELECT* aOwner, TqmSqlTableRef* aItem, const std::u16string& aColumn,
                               const std::u16string& aTable, const std::u16string& aDatabase,
                               const std::u16string& aAlias)
{
    auto* expression = aItem->FTableExp = qmNew<TqmSqlTableExp>(aItem);
    auto* nonJoin = expression->FNonJoinTableExp = qmNew<TqmSqlNonJoinTableExp>(expression);
    auto* setTerm = nonJoin->FNonJoinTableTerm = qmNew<TqmSqlNonJoinTableTerm>(nonJoin);
    auto* primary = setTerm->FNonJoinTablePrimary = qmNew<TqmSqlNonJoinTablePrimary>(setTerm);
    auto* select = primary->FSelectSt = qmNew<TqmSqlSELECT>(primary);
    select->FSelectionList = qmNew<TqmSqlSelectionList>(select);
    auto* selection = qmNew<TqmSqlSelection>(select->FSelectionList);
    selection->FSimpleExpression = NewColumn(selection, u"", u"", aColumn);
    select->FSelectionList->Add(selection);
    select->FTableRefList = qmNew<TqmSqlTableRefList>(select);
    auto* read = qmNew<TqmSqlTableRef>(select->FTableRefList);
    read->FTablename.Set(aTable);
    read->FDatabaseName.Set(aDatabase);
    read->FAlias.Set(aAlias);
    select->FTableRefList->Add(read);
    if (aOwner->Database()) expression->SetDatabase(aOwner->Database());
    return select;
}

// Column references of the node may name tables of an enclosing statement. Every statement class is
// a root node, so the class records are read only for those: this runs on each rewrite pass.
bool IsNestedInStatement(const TqmSqlNode* aNode)
{
    for (TqmSqlNode* node = aNode->ContextParent(); node; node = node->ContextParent())
        if (node->IsRootNode() && (SqlNodeAs<TqmSqlSELECT>(node) || SqlNodeAs<TqmSqlUPDATE>(node) ||
                                   SqlNodeAs<TqmSqlDELETE>(node) || SqlNodeAs<TqmSqlINSERT>(node) ||
                                   SqlNodeAs<TqmSqlCREATETRIGGER>(node)))
            return true;
    return false;
}

} // namespace

bool TqmSqlSELECT::InSubqueryFlattened()
{
    if (!FCondExpWhere || !FTableRefList || FTableRefList->Count() != 1 ||
        FCondExpWhere->CondTermCount() != 1)
        return false;
    TqmSqlTableRef* item = FTableRefList->GetTableRef(0);
    const std::u16string alias = item->FAlias.Get();
    if (alias.empty() || item->FTableExp || !item->FFuncName.Get().empty() || item->FTablename.Get().empty())
        return false;
    TqmSqlCondFactor* inFactor = nullptr;
    std::u16string masterColumn, database, table, column;
    if (!FCondExpWhere->ContainsCorrelatedInClause(item->FDatabaseName.Get(), alias, inFactor, masterColumn,
                                                   database, table, column) ||
        !inFactor)
        return false;
    auto* in = dynamic_cast<TqmSqlCPIn*>(inFactor->FCondPrimary);
    auto* sub = in ? dynamic_cast<TqmSqlInSub*>(in->FInClause) : nullptr;
    if (!sub || sub->FNegated || !sub->FSubQuery || !PlainColumnOfOneTable(sub->FSubQuery)) return false;
    std::u16string inTable, inColumn;
    if (!in->FSimpleExp->IsColumn(inTable, inColumn) || !SqlSameText(inTable, alias)) return false;

    // Every other name of the outer SELECT is qualified by the alias.
    for (int32_t i = 0; i < FSelectionList->Count(); ++i)
        if (!Qualified(FSelectionList->GetSelection(i)->FSimpleExpression, alias)) return false;
    TqmSqlCondTerm* term = FCondExpWhere->GetCondTerm(0);
    for (int32_t i = 0; i < term->CondFactorCount(); ++i)
        if (term->GetCondFactor(i) != inFactor && !Qualified(term->GetCondFactor(i), alias)) return false;
    if (FCondExpHaving && !Qualified(FCondExpHaving, alias)) return false;
    if (FGroupColumnList)
        for (int32_t i = 0; i < FGroupColumnList->Count(); ++i)
            if (!SqlSameText(static_cast<TqmSqlGroupColumn*>(FGroupColumnList->GetItem(i))->TableNameStr(),
                             alias))
                return false;
    if (FOrderList)
        for (int32_t i = 0; i < FOrderList->Count(); ++i)
            if (TqmSqlOrderItem* order = FOrderList->GetOrderItem(i);
                order->FColumn && !SqlSameText(order->FColumn->TableNameStr(), alias))
                return false;

    TqmSqlSELECT* subquery = sub->FSubQuery;
    TqmSqlTableRef* source = subquery->FTableRefList->GetTableRef(0);
    const std::u16string flattened = u"flattened_in_table_1";
    auto* derived = qmNew<TqmSqlTableRef>(FTableRefList);
    derived->FAlias.Set(flattened);
    TqmSqlSELECT* select =
        NewDerivedSelect(this, derived, column, source->FTablename.Get(), source->FDatabaseName.Get(), u"");
    select->FDistinct = true;
    FTableRefList->Add(derived);

    // The IN becomes flattened_in_table_1.column = alias.column.
    auto* equality = qmNew<TqmSqlCPSimple>(inFactor);
    equality->FSimpleExp1 = NewColumn(equality, u"", flattened, column);
    equality->FSimpleExp2 = NewColumn(equality, item->FDatabaseName.Get(), alias, masterColumn);
    equality->FRelOp = roEQ;
    TqmSqlCP* former = inFactor->FCondPrimary;
    inFactor->FCondPrimary = equality;
    FreeNode(former);
    if (VerboseLogging()) LogVerbose(u"IN subquery flattened:\r" + ToString());
    return true;
}

bool TqmSqlSELECT::CorrelatedTableDerived()
{
    if (!FCondExpWhere || FCondExpWhere->CondTermCount() != 1 || !FTableRefList ||
        FTableRefList->Count() != 1)
        return false;
    TqmSqlTableRef* item = FTableRefList->GetTableRef(0);
    const std::u16string table = item->FTablename.Get();
    if (table.empty() || item->FTableExp || !item->FFuncName.Get().empty() ||
        !item->FDatabaseName.Get().empty())
        return false;
    // EXISTS reads the table only up to its first row, which a copy of the whole table would not save.
    if (SqlNodeAs<TqmSqlCPExists>(Parent()) || SqlNodeAs<TqmSqlUPDATE>(Owner()) || !IsNestedInStatement(this))
        return false;
    TqmSqlCondTerm* term = FCondExpWhere->GetCondTerm(0);
    bool correlated = false;
    for (int32_t i = 0; i < term->CondFactorCount() && !correlated; ++i)
        correlated = term->GetCondFactor(i)->IsCorrelationTo(table);
    if (!correlated) return false;
    const std::u16string alias = item->FAlias.Get();
    NewDerivedSelect(this, item, u"", table, u"", alias);
    if (alias.empty()) item->FAlias.Set(table);
    item->FTablename.Set(u"");
    if (VerboseLogging()) LogVerbose(u"Correlated table made a derived table:\r" + ToString());
    return true;
}

} // namespace qm
