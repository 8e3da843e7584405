// The value side of the condition tree: three-valued evaluation of the OR, AND and NOT levels (with the
// known values and evaluation levels of the join), the pass-through by which a condition of one lone
// value (a parenthesised value expression, a select item) serves as a plain value expression with its
// type, size, title and value, and the questions the tree passes to its predicates. The rewrites are in
// qmsqlCondExpSimplify; the predicates give their own values.

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>

namespace qm
{

namespace
{

// Every predicate of the condition, in order.
template <class F> bool AnyPredicate(TqmSqlCondExp& aCondition, F&& aTest)
{
    // The walk stops at the first yes and passes over a factor that has no predicate. It goes
    // straight to the predicates, so a factor's NOT plays no part: whether a condition reads a
    // table has the same answer with or without it.
    for (TqmSqlCondTerm* term : aCondition.CondTermList)
        for (TqmSqlCondFactor* factor : term->fCondFactorList)
            if (factor->FCondPrimary && aTest(*factor->FCondPrimary)) return true;
    return false;
}

// Stops at the first child that says yes; an empty list gives false. A test that fills output
// arguments therefore leaves those of the first match.
template <class List, class F> bool AnyChild(const List& aList, F&& aTest)
{
    return std::any_of(aList.begin(), aList.end(), aTest);
}

// Every child is asked, even after one said no (the questions collect as they go).
template <class List, class F> bool EveryChild(const List& aList, F&& aTest)
{
    bool all = true;
    // The test stands to the left of && so that it runs whatever "all" already holds; with the
    // operands swapped, the first no would silence the remaining children. For the answers no, yes
    // the second child is still asked and the result is false.
    for (auto* child : aList)
        all = aTest(child) && all;
    return all;
}

[[noreturn]] void RaiseContainsNegated()
{
    throw EqmInternalSQLException(u"Negating the result of a CONTAINS phrases is currently not supported");
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlCP: what each predicate gives itself

Variant TqmSqlCP::GetValue(TqmSqlContext*)
{
    // A predicate that does not supply this method itself raises an error with its class and
    // method name in the text, instead of giving a default that the tree would take for a real
    // answer. The other raising methods of this class follow the same rule.
    RaiseNotImplemented(ClassName() + u".GetValue");
}

std::u16string TqmSqlCP::GetTitle(bool)
{
    RaiseNotImplemented(ClassName() + u".GetTitle");
}

// Unlike its neighbours this default does give an answer: a predicate yields a truth value, so
// qmtBoolean passes and another expected type is a mismatch. A predicate that stands for a plain
// value has to bring its own version to accept other types.
void TqmSqlCP::MatchType(TqmSqlContext*, TqmFieldType ExpectedType)
{
    if (ExpectedType != qmtBoolean) RaiseTypeMismatch(u"");
}

bool TqmSqlCP::DependsOn(TqmSqlContext*, TqmSqlTableProxy*)
{
    RaiseNotImplemented(ClassName() + u".DependsOn");
}

bool TqmSqlCP::RefersTo(const std::u16string&)
{
    RaiseNotImplemented(ClassName() + u".RefersTo");
}

bool TqmSqlCP::RefersTo2(const std::u16string&, const std::u16string&)
{
    RaiseNotImplemented(ClassName() + u".RefersTo2");
}

bool TqmSqlCP::RefersToContextVars(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".RefersToContextVars");
}

bool TqmSqlCP::IsCorrelatedSubquery(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".IsCorrelatedSubquery");
}

bool TqmSqlCP::AllColumnReferencesQualified(const std::u16string&, TqmSqlQualRefList&)
{
    RaiseNotImplemented(ClassName() + u".AllColumnReferencesQualified");
}

bool TqmSqlCP::Simplify(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".Simplify");
}

void TqmSqlCP::Validate(TqmSqlContext*)
{
    RaiseNotImplemented(ClassName() + u".Validate");
}

bool TqmSqlCP::IsValidFilterStatement()
{
    RaiseNotImplemented(ClassName() + u".IsValidFilterStatement");
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondFactor

TqmSqlTriStateBool TqmSqlCondFactor::AsBoolean(TqmSqlContext* Context)
{
    // A known value speaks for the factor as a whole, NOT included, so it is returned without
    // being turned round. It comes before the quick answer and the cache, and so overrides both.
    if (cfKnownValue != kvUnknown) return cfKnownValue == kvTrue ? tsbTrue : tsbFalse;
    TqmSqlTriStateBool result;
    // The quick answer is the predicate's own, so NOT is applied here: true and false change
    // places, while unknown stays unknown. This path does not store its result in the factor's
    // cache.
    if (FCondPrimary->QuickBoolean(Context, result))
        return !FUnaryNot || result == tsbUnknown ? result : result == tsbTrue ? tsbFalse : tsbTrue;
    // The cache holds the outcome after NOT was applied, so a hit must not be negated again.
    if (IsValueCached(Context, result)) return result;
    const Variant value = FCondPrimary->GetValue(Context);
    // NULL becomes unknown, with or without NOT. Otherwise the comparison with FUnaryNot does the
    // negation: a true value under NOT gives true != true, which is false, and without NOT gives
    // true != false, which is true.
    result = value.IsNull() ? tsbUnknown : BoolToTriStateBool(value.AsBoolean() != FUnaryNot);
    SetCachedValue(Context, result);
    return result;
}

// Known values have to be changed through this method: the parent term derives its own known value
// from its factors, and a direct write to cfKnownValue would leave the term with a stale one.
// Passing kvUnknown takes the knowledge away again.
void TqmSqlCondFactor::SetKnownValue(TqmSqlKnownValue aValue)
{
    cfKnownValue = aValue;
    // Set and cleared at every key probe: the class walk is cheaper than a dynamic cast.
    if (auto* term = SqlNodeAs<TqmSqlCondTerm>(Parent())) term->UpdateKnownValue();
}

// The answer is the predicate's alone and ignores NOT, which is why GetValue tests FUnaryNot
// beside it.
bool TqmSqlCondFactor::IsBoolean(TqmSqlContext* Context)
{
    return FCondPrimary->IsBoolean(Context);
}

Variant TqmSqlCondFactor::GetValue(TqmSqlContext* Context)
{
    // A negated or boolean factor goes through AsBoolean, and so takes part in known values and
    // quick answers. What is left is a plain value such as (Price * 2), which is handed up in its
    // own type and cached as a Variant.
    if (FUnaryNot || IsBoolean(Context)) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = FCondPrimary->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

// NOT makes a truth value of whatever it stands on, so the type is then qmtBoolean, and the size
// in GetSize is 1, without asking the predicate.
TqmFieldType TqmSqlCondFactor::GetType(TqmSqlContext* Context)
{
    return FUnaryNot ? qmtBoolean : FCondPrimary->GetType(Context);
}

int32_t TqmSqlCondFactor::GetSize(TqmSqlContext* Context)
{
    return FUnaryNot ? 1 : FCondPrimary->GetSize(Context);
}

int32_t TqmSqlCondFactor::GetDecimals(TqmSqlContext* Context)
{
    return FCondPrimary->GetDecimals(Context);
}

std::u16string TqmSqlCondFactor::GetTitle(bool Qualified)
{
    return FCondPrimary->GetTitle(Qualified);
}

TqmLocaleDescriptor* TqmSqlCondFactor::GetLocaleDesc(TqmSqlContext* Context)
{
    return FCondPrimary->GetLocaleDesc(Context);
}

// Without NOT the predicate judges the expected type itself. With NOT the result is boolean
// whatever lies beneath, so the predicate is not asked.
void TqmSqlCondFactor::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (!FUnaryNot)
        FCondPrimary->MatchType(Context, ExpectedType);
    else if (ExpectedType != qmtBoolean)
        RaiseTypeMismatch(u"");
}

// NOT is tested after the predicate has named a CONTAINS, so a NOT over other predicates passes
// and simply gives null. A factor without a predicate gives null as well.
TqmSqlCPContains* TqmSqlCondFactor::GetContainsPrimary()
{
    TqmSqlCPContains* contains = FCondPrimary ? FCondPrimary->GetContainsPrimary() : nullptr;
    if (contains && FUnaryNot) RaiseContainsNegated();
    return contains;
}

// The predicate fills the output arguments before the checks on the other side are made, so a
// caller may rely on them only after a result of true.
bool TqmSqlCondFactor::IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                    TqmSqlFieldProxy*& FieldReferenced, TqmSqlRelOp& Op,
                                    TqmSqlNode*& ArgExpression, bool& SameCase, bool& IsNullTest,
                                    bool RaiseExceptions)
{
    if (!FCondPrimary->IsRelationTo(Context, Table, FieldReferenced, Op, ArgExpression, SameCase, IsNullTest,
                                    RaiseExceptions))
        return false;
    // A relation whose other side reads the table itself cannot bound a range over it.
    if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(ArgExpression);
        expression && expression->DependsOn(Context, Table))
        return false;
    // The same check for a list of expressions on the other side. For a null ArgExpression, or a
    // node of another class, both casts give null and the relation is kept.
    if (auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(ArgExpression);
        list && list->DependsOn(Context, Table))
        return false;
    // NOT is folded into the operator rather than reported separately: NOT (a < 5) comes back with
    // the same field and argument but with the negation of <.
    if (FUnaryNot) Op = SqlNegatedRelOp(Op);
    return true;
}

// This and the plain pass-throughs that follow use FCondPrimary without testing it, so the factor
// must have its predicate by the time they are called.
bool TqmSqlCondFactor::IsRelationOnlyTo(const std::u16string& TableName)
{
    return FCondPrimary->IsRelationOnlyTo(TableName);
}

bool TqmSqlCondFactor::IsSimpleRelationBetween(TqmSqlContext* Context, TqmSqlTableProxy* Table1,
                                               TqmSqlTableProxy* Table2, TqmSqlFieldProxy*& T1Col,
                                               TqmSqlFieldProxy*& T2Col, bool UpperLowerAccepted)
{
    return FCondPrimary->IsSimpleRelationBetween(Context, Table1, Table2, T1Col, T2Col, UpperLowerAccepted);
}

bool TqmSqlCondFactor::IsConstantFilterOn(const std::u16string& aTableName)
{
    return FCondPrimary->IsConstantFilterOn(aTableName);
}

bool TqmSqlCondFactor::IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1)
{
    return FCondPrimary->IsConstantFilterOn(Context, Table1);
}

bool TqmSqlCondFactor::IsNonNullFilterOn(const std::u16string& aTableName)
{
    return FCondPrimary->IsNonNullFilterOn(aTableName);
}

// Under NOT the factor yields a truth value and no longer the field itself. The answer is then no,
// and the predicate is not asked, so the output arguments stay as they were.
bool TqmSqlCondFactor::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                   TqmSqlFieldProxy*& FieldReferenced, bool& SameCase)
{
    return !FUnaryNot && FCondPrimary->IsFieldFrom(Context, Table, FieldReferenced, SameCase);
}

bool TqmSqlCondFactor::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    return !FUnaryNot && FCondPrimary->IsLocalVariable(Context, LocalNameStr);
}

bool TqmSqlCondFactor::IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                                       std::u16string& CorrelatedColumn)
{
    // Correlations are looked for in TqmSqlCPSimple alone; for another kind of predicate the cast
    // gives null and the answer is no.
    auto* comparison = dynamic_cast<TqmSqlCPSimple*>(FCondPrimary);
    return comparison && comparison->IsCorrelationTo(MasterTable, ColumnName, CorrelatedColumn);
}

bool TqmSqlCondFactor::IsCorrelationTo(const std::u16string& DetailTable)
{
    auto* comparison = dynamic_cast<TqmSqlCPSimple*>(FCondPrimary);
    return comparison && comparison->IsCorrelationTo(DetailTable);
}

bool TqmSqlCondFactor::AlterTableRef(const std::u16string& aNewTableName,
                                     const std::u16string& aNewColumnName)
{
    return FCondPrimary->AlterTableRef(aNewTableName, aNewColumnName);
}

// Recognises "master column IN (SELECT ... FROM one table)" and reports both sides. For the master
// table Customers, Id IN (SELECT CustId FROM Orders) gives MasterColumn Id, CorrelatedTable Orders
// and CorrelatedColumn CustId. The output arguments are written only when the match succeeds.
bool TqmSqlCondFactor::ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                                  const std::u16string& MasterTable,
                                                  TqmSqlCondFactor*& InFactor, std::u16string& MasterColumn,
                                                  std::u16string& CorrelatedDatabase,
                                                  std::u16string& CorrelatedTable,
                                                  std::u16string& CorrelatedColumn)
{
    auto* in = dynamic_cast<TqmSqlCPIn*>(FCondPrimary);
    auto* sub = in ? dynamic_cast<TqmSqlInSub*>(in->FInClause) : nullptr;
    // NOT IN does not qualify, nor does an IN whose right side is not a subquery, for which the
    // second cast leaves sub null.
    if (FUnaryNot || !sub || !sub->FSubQuery || !in->FSimpleExp) return false;
    std::u16string database, table, column;
    // The left side must be a bare column that can belong to the master table. A missing table or
    // database qualifier counts as a match; one that is given must equal the master's name under
    // SqlSameText.
    if (!in->FSimpleExp->IsColumn(database, table, column) ||
        (!table.empty() && !SqlSameText(table, MasterTable)) ||
        (!database.empty() && !SqlSameText(database, MasterTableDatabase)))
        return false;
    TqmSqlSELECT* select = sub->FSubQuery;
    // The subquery must read a single source, and that must be a plain named table: a nested table
    // expression or a function call has no table name to report.
    if (!select->FTableRefList || select->FTableRefList->Count() != 1) return false;
    TqmSqlTableRef* source = select->FTableRefList->GetTableRef(0);
    if (source->FTableExp || !source->FFuncName.Get().empty() || source->FTablename.Get().empty())
        return false;
    // A correlation in the WHERE clause goes before the selected column. Its master side is not
    // used, since MasterColumn comes from the left of the IN. The WHERE counts only when it is one
    // lone comparison, so two factors joined by AND fall through to the selection list.
    std::u16string masterSide, correlated;
    if (select->FCondExpWhere && select->FCondExpWhere->IsCorrelationTo(MasterTable, masterSide, correlated))
        CorrelatedColumn = correlated;
    else if (select->FSelectionList && select->FSelectionList->Count() == 1 &&
             select->FSelectionList->GetSelection(0)->FSimpleExpression)
    {
        std::u16string selectedTable, selectedColumn;
        if (!select->FSelectionList->GetSelection(0)->FSimpleExpression->IsColumn(selectedTable,
                                                                                  selectedColumn) ||
            selectedColumn.empty())
            return false;
        CorrelatedColumn = selectedColumn;
    }
    else
        return false;
    MasterColumn = column;
    InFactor = this;
    CorrelatedDatabase = source->FDatabaseName.Get();
    CorrelatedTable = source->FTablename.Get();
    return true;
}

bool TqmSqlCondFactor::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FCondPrimary->DependsOn(Context, Table);
}

bool TqmSqlCondFactor::RefersTo(const std::u16string& aTableName)
{
    return FCondPrimary->RefersTo(aTableName);
}

bool TqmSqlCondFactor::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FCondPrimary->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCondFactor::RefersToContextVars(TqmSqlContext* Context)
{
    return FCondPrimary->RefersToContextVars(Context);
}

bool TqmSqlCondFactor::RequiresTableScan(TqmSqlContext* Context)
{
    return FCondPrimary->RequiresTableScan(Context);
}

bool TqmSqlCondFactor::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FCondPrimary->IsCorrelatedSubquery(Context);
}

bool TqmSqlCondFactor::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                    TqmSqlQualRefList& QualRefList)
{
    return FCondPrimary->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlCondFactor::IsValidFilterStatement()
{
    return FCondPrimary->IsValidFilterStatement();
}

void TqmSqlCondFactor::Validate(TqmSqlContext* aContext)
{
    FCondPrimary->Validate(aContext);
}

void TqmSqlCondFactor::Unbind()
{
    FCondPrimary->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondTerm

template <class F> TqmSqlTriStateBool TqmSqlCondTerm::Evaluate(TqmSqlContext* Context, F&& aSkip)
{
    // The known value is read before the cache, so setting one takes effect even when a result is
    // already stored for this context.
    if (ctKnownValue != kvUnknown) return ctKnownValue == kvTrue ? tsbTrue : tsbFalse;
    TqmSqlTriStateBool result;
    if (IsValueCached(Context, result)) return result;
    // AND in three-valued logic. False settles the result and ends the loop, whereas unknown is
    // only remembered, because a later false outranks it: true, unknown, false gives false, and
    // true, unknown gives unknown. A term without factors is true.
    result = tsbTrue;
    for (TqmSqlCondFactor* factor : fCondFactorList)
    {
        // A skipped factor counts as true, the value that leaves an AND unchanged.
        if (aSkip(factor)) continue;
        const TqmSqlTriStateBool value = factor->AsBoolean(Context);
        if (value == tsbFalse)
        {
            result = tsbFalse;
            break;
        }
        if (value == tsbUnknown) result = tsbUnknown;
    }
    SetCachedValue(Context, result);
    return result;
}

TqmSqlTriStateBool TqmSqlCondTerm::AsBoolean(TqmSqlContext* Context)
{
    return Evaluate(Context, [](TqmSqlCondFactor*) { return false; });
}

// Tests the factors whose EvalLevel is at least Level. With factors at levels 0, 1 and 2, a call
// for Level 1 skips the first and tests the other two. A result of true thus means "not ruled out
// so far", and the skipped factors still have to be tested at a lower level.
TqmSqlTriStateBool TqmSqlCondTerm::AsBooleanLevel(int32_t Level, TqmSqlContext* Context)
{
    // A level at which no factor is tested yet passes at once: nothing to look up or to keep (an outer
    // row of a nested loop whose factors all need the inner table).
    if (ctKnownValue == kvUnknown &&
        std::all_of(fCondFactorList.begin(), fCondFactorList.end(),
                    [Level](TqmSqlCondFactor* aFactor) { return aFactor->EvalLevel < Level; }))
        return tsbTrue;
    return Evaluate(Context, [Level](TqmSqlCondFactor* aFactor) { return aFactor->EvalLevel < Level; });
}

void TqmSqlCondTerm::UpdateKnownValue()
{
    // The reset comes first because both early returns rely on it. The term is known only when its
    // factors agree: kvTrue with kvUnknown leaves it unknown, and so does kvTrue with kvFalse, in
    // which case Evaluate works out the false factor by factor.
    ctKnownValue = kvUnknown;
    if (fCondFactorList.Empty()) return;
    const TqmSqlKnownValue first = fCondFactorList[0]->cfKnownValue;
    for (TqmSqlCondFactor* factor : fCondFactorList)
        if (factor->cfKnownValue != first) return;
    ctKnownValue = first;
}

// Gives each factor the index of the first table it depends on, or the table count if it depends
// on none. For the tables A, B a factor that reads both gets 0, one that reads B alone gets 1, and
// a constant gets 2. The order of aTables thus decides when AsBooleanLevel tests a factor, so this
// has to run before levels are used.
void TqmSqlCondTerm::SetLevelDep(TqmSqlContext* Context, std::span<TqmSqlTableProxy* const> aTables)
{
    for (TqmSqlCondFactor* factor : fCondFactorList)
    {
        factor->EvalLevel = int32_t(aTables.size());
        for (size_t i = 0; i < aTables.size(); ++i)
            if (factor->DependsOn(Context, aTables[i]))
            {
                factor->EvalLevel = int32_t(i);
                break;
            }
    }
}

// A term is a plain value just when its one factor is. An empty term counts as boolean, which
// keeps GetValue from reaching for a first factor that is not there.
bool TqmSqlCondTerm::IsBoolean(TqmSqlContext* Context)
{
    return fCondFactorList.Count() != 1 || fCondFactorList[0]->IsBoolean(Context);
}

Variant TqmSqlCondTerm::GetValue(TqmSqlContext* Context)
{
    // Past this test the term has exactly one factor, so index 0 is valid below.
    if (IsBoolean(Context)) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = fCondFactorList[0]->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

TqmFieldType TqmSqlCondTerm::GetType(TqmSqlContext* Context)
{
    if (fCondFactorList.Count() == 1) return fCondFactorList[0]->GetType(Context);
    // The result is boolean whatever the factors answer. They are asked all the same, so that a
    // type error raised further down comes to light here.
    for (TqmSqlCondFactor* factor : fCondFactorList)
        factor->GetType(Context);
    return qmtBoolean;
}

int32_t TqmSqlCondTerm::GetSize(TqmSqlContext* Context)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetSize(Context) : 1;
}

int32_t TqmSqlCondTerm::GetDecimals(TqmSqlContext* Context)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetDecimals(Context) : 0;
}

// A lone factor lends its title; a combination has no name of its own and gets the fixed text.
std::u16string TqmSqlCondTerm::GetTitle(bool Qualified)
{
    return fCondFactorList.Count() == 1 ? fCondFactorList[0]->GetTitle(Qualified) : u"COND";
}

TqmLocaleDescriptor* TqmSqlCondTerm::GetLocaleDesc(TqmSqlContext* Context)
{
    // Unlike type and size, the locale is taken from the first factor even when there are several.
    return fCondFactorList.Empty() ? nullptr : fCondFactorList[0]->GetLocaleDesc(Context);
}

void TqmSqlCondTerm::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (fCondFactorList.Count() == 1)
    {
        fCondFactorList[0]->MatchType(Context, ExpectedType);
        return;
    }
    // Several factors form an AND, so nothing but boolean can be expected of the term. The first
    // factor's type is then the one the others are matched against.
    if (ExpectedType != qmtBoolean) RaiseTypeMismatch(u"");
    for (int32_t i = 1; i < fCondFactorList.Count(); ++i)
        fCondFactorList[i]->MatchType(Context, fCondFactorList[0]->GetType(Context));
}

// Appends to List without clearing it, so factors can be gathered over several calls; the result
// tells whether this call added one.
bool TqmSqlCondTerm::GetOneSidedFactors(const std::u16string& TableName, std::vector<TqmSqlCondFactor*>& List)
{
    bool found = false;
    for (TqmSqlCondFactor* factor : fCondFactorList)
        if (factor->IsRelationOnlyTo(TableName))
        {
            List.push_back(factor);
            found = true;
        }
    return found;
}

bool TqmSqlCondTerm::GetOneSidedFactors(TqmSqlTableRef* TableRef, std::vector<TqmSqlCondFactor*>& List)
{
    // In SQL an alias takes the place of the table name within the query, so the columns are
    // matched by the alias where there is one.
    const std::u16string alias = TableRef->FAlias.Get();
    return GetOneSidedFactors(alias.empty() ? TableRef->FTablename.Get() : alias, List);
}

bool TqmSqlCondTerm::HasFiltersOn(const std::u16string& AliasName,
                                  std::vector<TqmSqlCondFactor*>& CondFactors)
{
    bool found = false;
    for (TqmSqlCondFactor* factor : fCondFactorList)
        if (factor->IsConstantFilterOn(AliasName))
        {
            CondFactors.push_back(factor);
            found = true;
        }
    return found;
}

// Walks through the factors to the end rather than stopping at the first CONTAINS, since a second
// one has to be refused. A negated one already raises in the factor.
TqmSqlCPContains* TqmSqlCondTerm::GetContainsPrimary()
{
    TqmSqlCPContains* found = nullptr;
    for (TqmSqlCondFactor* factor : fCondFactorList)
        if (TqmSqlCPContains* contains = factor->GetContainsPrimary())
        {
            if (found)
                throw EqmInternalSQLException(
                    u"Multiple CONTAINS phrases in a single table expression are currently not supported");
            found = contains;
        }
    return found;
}

bool TqmSqlCondTerm::ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                                const std::u16string& MasterTable,
                                                TqmSqlCondFactor*& InFactor, std::u16string& MasterColumn,
                                                std::u16string& CorrelatedDatabase,
                                                std::u16string& CorrelatedTable,
                                                std::u16string& CorrelatedColumn)
{
    return AnyChild(fCondFactorList,
                    [&](TqmSqlCondFactor* f)
                    {
                        return f->ContainsCorrelatedInClause(MasterTableDatabase, MasterTable, InFactor,
                                                             MasterColumn, CorrelatedDatabase,
                                                             CorrelatedTable, CorrelatedColumn);
                    });
}

bool TqmSqlCondTerm::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return AnyChild(fCondFactorList, [&](TqmSqlCondFactor* f) { return f->DependsOn(Context, Table); });
}

bool TqmSqlCondTerm::RefersTo(const std::u16string& aTableName)
{
    return AnyChild(fCondFactorList, [&](TqmSqlCondFactor* f) { return f->RefersTo(aTableName); });
}

bool TqmSqlCondTerm::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return AnyChild(fCondFactorList,
                    [&](TqmSqlCondFactor* f) { return f->RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlCondTerm::RefersToContextVars(TqmSqlContext* Context)
{
    return AnyChild(fCondFactorList, [&](TqmSqlCondFactor* f) { return f->RefersToContextVars(Context); });
}

bool TqmSqlCondTerm::RequiresTableScan(TqmSqlContext* Context)
{
    return AnyChild(fCondFactorList, [&](TqmSqlCondFactor* f) { return f->RequiresTableScan(Context); });
}

// EveryChild is needed here because QualRefList is filled on the way: factors behind one that says
// no still have to add their references.
bool TqmSqlCondTerm::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    return EveryChild(fCondFactorList, [&](TqmSqlCondFactor* f)
                      { return f->AllColumnReferencesQualified(AliasName, QualRefList); });
}

bool TqmSqlCondTerm::IsValidFilterStatement()
{
    // Nothing is collected by this question, so it may stop at the first no. An empty term is
    // valid.
    return std::all_of(fCondFactorList.begin(), fCondFactorList.end(),
                       [](TqmSqlCondFactor* f) { return f->IsValidFilterStatement(); });
}

// Only a lone factor can stand for a field, because several joined by AND yield a truth value.
// IsLocalVariable follows the same rule.
bool TqmSqlCondTerm::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                 TqmSqlFieldProxy*& FieldReferenced, bool& SameCase)
{
    return fCondFactorList.Count() == 1 &&
           fCondFactorList[0]->IsFieldFrom(Context, Table, FieldReferenced, SameCase);
}

bool TqmSqlCondTerm::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    return fCondFactorList.Count() == 1 && fCondFactorList[0]->IsLocalVariable(Context, LocalNameStr);
}

bool TqmSqlCondTerm::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return fCondFactorList.Count() == 1 && fCondFactorList[0]->IsCorrelatedSubquery(Context);
}

bool TqmSqlCondTerm::IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                                     std::u16string& CorrelatedColumn)
{
    return fCondFactorList.Count() == 1 &&
           fCondFactorList[0]->IsCorrelationTo(MasterTable, ColumnName, CorrelatedColumn);
}

void TqmSqlCondTerm::Validate(TqmSqlContext* aContext)
{
    for (TqmSqlCondFactor* factor : fCondFactorList)
        factor->Validate(aContext);
}

void TqmSqlCondTerm::Unbind()
{
    for (TqmSqlCondFactor* factor : fCondFactorList)
        factor->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlCondExp

void TqmSqlCondExp::SetCondTerm(int32_t Index, TqmSqlCondTerm* Value)
{
    // Insert moves the old term to Index + 1, where Delete then removes it, so the other terms
    // keep their positions.
    CondTermList.Get(Index);
    Value->SetParent(this);
    CondTermList.Insert(Index, Value);
    CondTermList.Delete(Index + 1);
}

TqmSqlTriStateBool TqmSqlCondExp::AsBoolean(TqmSqlContext* Context)
{
    // A negative level stands for evaluation without levels, in which no factor is skipped.
    return AsBooleanLevel(-1, Context);
}

TqmSqlTriStateBool TqmSqlCondExp::AsBooleanLevel(int32_t Level, TqmSqlContext* Context)
{
    TqmSqlTriStateBool result;
    if (IsValueCached(Context, result)) return result;
    // OR in three-valued logic, the mirror image of the term: true ends the loop, and unknown is
    // remembered in case a later term is true. False, unknown, true gives true, and false, unknown
    // gives unknown. A condition without terms is false, whereas a term without factors is true.
    result = tsbFalse;
    for (TqmSqlCondTerm* term : CondTermList)
    {
        const TqmSqlTriStateBool value =
            Level < 0 ? term->AsBoolean(Context) : term->AsBooleanLevel(Level, Context);
        // A term with nothing to test at this level answers true and so lets the whole OR pass.
        // That must be so, because the term may still hold once the remaining tables are read.
        if (value == tsbTrue)
        {
            result = tsbTrue;
            break;
        }
        if (value == tsbUnknown) result = tsbUnknown;
    }
    SetCachedValue(Context, result);
    return result;
}

// The terms share one table order, so a level means the same in each branch of the OR.
void TqmSqlCondExp::SetLevelDep(TqmSqlContext* Context, std::span<TqmSqlTableProxy* const> aTables)
{
    for (TqmSqlCondTerm* term : CondTermList)
        term->SetLevelDep(Context, aTables);
}

// Together with the term's own test, a condition is a plain value only when it has one term with
// one factor whose predicate is not boolean.
bool TqmSqlCondExp::IsBoolean(TqmSqlContext* Context)
{
    return CondTermList.Count() != 1 || CondTermList[0]->IsBoolean(Context);
}

Variant TqmSqlCondExp::GetValue(TqmSqlContext* Context)
{
    // A single term is passed through even when it is boolean, since its own GetValue turns the
    // three-valued result into a Variant.
    if (CondTermList.Count() != 1) return TriStateBoolToVariant(AsBoolean(Context));
    Variant value;
    if (IsValueCached(Context, value)) return value;
    value = CondTermList[0]->GetValue(Context);
    SetCachedValue(Context, value);
    return value;
}

TqmFieldType TqmSqlCondExp::GetType(TqmSqlContext* Context)
{
    if (CondTermList.Count() == 1) return CondTermList[0]->GetType(Context);
    // The operands of an OR must be boolean. In 5 OR a = 1 the first term has the type of its lone
    // factor, a number, and raises. A term of several factors reports qmtBoolean and passes.
    for (TqmSqlCondTerm* term : CondTermList)
        if (term->GetType(Context) != qmtBoolean) RaiseTypeMismatch(u"");
    return qmtBoolean;
}

int32_t TqmSqlCondExp::GetSize(TqmSqlContext* Context)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetSize(Context) : 1;
}

int32_t TqmSqlCondExp::GetDecimals(TqmSqlContext* Context)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetDecimals(Context) : 0;
}

std::u16string TqmSqlCondExp::GetTitle(bool Qualified)
{
    return CondTermList.Count() == 1 ? CondTermList[0]->GetTitle(Qualified) : u"COND";
}

TqmLocaleDescriptor* TqmSqlCondExp::GetLocaleDesc(TqmSqlContext* Context)
{
    return CondTermList.Empty() ? nullptr : CondTermList[0]->GetLocaleDesc(Context);
}

// With several terms GetType does two jobs: it raises if one of them is not boolean, and otherwise
// returns qmtBoolean, the one type that can then be expected.
void TqmSqlCondExp::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    if (CondTermList.Count() == 1)
        CondTermList[0]->MatchType(Context, ExpectedType);
    else if (ExpectedType != GetType(Context))
        RaiseTypeMismatch(u"");
}

bool TqmSqlCondExp::GetOneSidedFactors(const std::u16string& TableName, std::vector<TqmSqlCondFactor*>& List)
{
    return !CondTermList.Empty() && CondTermList[0]->GetOneSidedFactors(TableName, List);
}

bool TqmSqlCondExp::GetOneSidedFactors(TqmSqlTableRef* TableRef, std::vector<TqmSqlCondFactor*>& List)
{
    return !CondTermList.Empty() && CondTermList[0]->GetOneSidedFactors(TableRef, List);
}

// Null means that the condition has no CONTAINS. With several terms one found anywhere is an
// error, and a term may raise before that for a negated or a second CONTAINS.
TqmSqlCPContains* TqmSqlCondExp::GetContainsPrimary()
{
    if (CondTermList.Count() == 1) return CondTermList[0]->GetContainsPrimary();
    for (TqmSqlCondTerm* term : CondTermList)
        if (term->GetContainsPrimary())
            throw EqmInternalSQLException(
                u"Combining the result of a CONTAINS phrases using OR is currently not supported");
    return nullptr;
}

bool TqmSqlCondExp::ContainsCorrelatedInClause(const std::u16string& MasterTableDatabase,
                                               const std::u16string& MasterTable, TqmSqlCondFactor*& InFactor,
                                               std::u16string& MasterColumn,
                                               std::u16string& CorrelatedDatabase,
                                               std::u16string& CorrelatedTable,
                                               std::u16string& CorrelatedColumn)
{
    // With an OR, a row could pass through another term without meeting the IN clause, so a match
    // in one branch would not hold for the condition as a whole.
    return CondTermList.Count() == 1 && CondTermList[0]->ContainsCorrelatedInClause(
                                            MasterTableDatabase, MasterTable, InFactor, MasterColumn,
                                            CorrelatedDatabase, CorrelatedTable, CorrelatedColumn);
}

// This and the next four questions go directly to the predicates instead of through the terms and
// factors. The answer is the same as long as those levels merely pass the question down; a rule
// added to one of them would not be seen from here.
bool TqmSqlCondExp::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.DependsOn(Context, Table); });
}

bool TqmSqlCondExp::RefersTo(const std::u16string& aTableName)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersTo(aTableName); });
}

bool TqmSqlCondExp::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersTo2(aTableName, aColumnName); });
}

bool TqmSqlCondExp::RefersToContextVars(TqmSqlContext* Context)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RefersToContextVars(Context); });
}

bool TqmSqlCondExp::RequiresTableScan(TqmSqlContext* Context)
{
    return AnyPredicate(*this, [&](TqmSqlCP& p) { return p.RequiresTableScan(Context); });
}

bool TqmSqlCondExp::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return CondTermList.Count() == 1 && CondTermList[0]->IsCorrelatedSubquery(Context);
}

// Both levels of the tree use EveryChild, so QualRefList also receives the references of terms
// that follow a no.
bool TqmSqlCondExp::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                 TqmSqlQualRefList& QualRefList)
{
    return EveryChild(CondTermList, [&](TqmSqlCondTerm* t)
                      { return t->AllColumnReferencesQualified(AliasName, QualRefList); });
}

bool TqmSqlCondExp::IsValidFilterStatement()
{
    return std::all_of(CondTermList.begin(), CondTermList.end(),
                       [](TqmSqlCondTerm* t) { return t->IsValidFilterStatement(); });
}

// The field has to be the whole condition: one term, one factor and no NOT. Otherwise the output
// arguments are left alone.
bool TqmSqlCondExp::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                TqmSqlFieldProxy*& FieldReferenced, bool& SameCase)
{
    return CondTermList.Count() == 1 &&
           CondTermList[0]->IsFieldFrom(Context, Table, FieldReferenced, SameCase);
}

bool TqmSqlCondExp::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    return CondTermList.Count() == 1 && CondTermList[0]->IsLocalVariable(Context, LocalNameStr);
}

// With the same count test in the term, a match means that the condition is a single comparison. A
// correlation joined by AND or OR to anything else gives false.
bool TqmSqlCondExp::IsCorrelationTo(const std::u16string& MasterTable, std::u16string& ColumnName,
                                    std::u16string& CorrelatedColumn)
{
    return CondTermList.Count() == 1 &&
           CondTermList[0]->IsCorrelationTo(MasterTable, ColumnName, CorrelatedColumn);
}

void TqmSqlCondExp::Validate(TqmSqlContext* aContext)
{
    for (TqmSqlCondTerm* term : CondTermList)
        term->Validate(aContext);
}

void TqmSqlCondExp::Unbind()
{
    for (TqmSqlCondTerm* term : CondTermList)
        term->Unbind();
}

} // namespace qm
