// The SELECT as a subquery: its result kept while it stays valid, the membership, quantified,
// existence, scalar and MATCH answers read from it, and its type and correlation questions.
//
// A result is kept for one statement context: every execution builds it afresh, so a change made
// between two executions is always seen. Within one context a correlated SELECT is built anew for
// every outer row (the context's records-read stamp changes) and one reading context variables
// whenever the context's generation changes.

#include "sql/qmsqlTableExpSelect.h"

#include "platform/DateTime.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"

#include <algorithm>

namespace qm
{

namespace
{

bool IsTrimmable(char16_t c)
{
    return c <= u' ';
}

std::u16string TrimBlanks(const std::u16string& aText)
{
    size_t first = 0, last = aText.size();
    while (first < last && IsTrimmable(aText[first]))
        ++first;
    while (last > first && IsTrimmable(aText[last - 1]))
        --last;
    return aText.substr(first, last - first);
}

std::u16string ValueText(const Variant& aValue)
{
    return aValue.IsNull() ? std::u16string(u"<null>") : aValue.AsString();
}

// SQL's three-valued comparison of aValue with a row value; roNone holds for no pair.
// A row of a fixed-width text column meets the value without its trailing blanks, as in a plain
// comparison.
TqmSqlTriStateBool Compared(TqmSqlRelOp aOp, const Variant& aValue, const Variant& aRow,
                            TqmSqlFieldProxy* aField)
{
    if (aValue.IsNull() || aRow.IsNull()) return tsbUnknown;
    if (aOp == roNone) return tsbFalse;
    return VariantRelationHolds(aOp, aValue, aRow, nullptr, aField->GetLocaleDesc(), false,
                                aField->GetDecimals() != 0, true)
               ? tsbTrue
               : tsbFalse;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// The kept result

void TqmSqlSELECT::CheckVolatile(TqmSqlContext* Context)
{
    if (FVolatile != svUnchecked) return;
    TVolatile kind = Context && Context->IsSqlFilter ? svContext : svNo;
    if (RefersToContextVars(Context)) kind = svGeneration;
    if (IsCorrelatedSubquery(Context)) kind = svRecord;
    FVolatile = kind;
}

bool TqmSqlSELECT::IsVolatile(TqmSqlContext* Context)
{
    CheckVolatile(Context);
    if (!Context || Context->ContextID != FLastContextID) return true;
    switch (FVolatile)
    {
    case svGeneration:
        return Context->Generation != FLastGeneration;
    case svRecord:
        return Context->Generation != FLastGeneration || Context->RecordsRead != FLastRecordsRead;
    default:
        return false;
    }
}

void TqmSqlSELECT::EnsureBoundForQuestions(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    if (IsBound()) return;
    if (!Context) throw EqmInternalSQLException(u"A subquery runs inside a statement");
    Bind(true, Context);
    // The select list's references bind with their types: an outer one marks the SELECT dependent.
    for (int32_t i = 0; i < Columns().Count(); ++i)
        if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info()))
            expression->GetType(Context);
}

void TqmSqlSELECT::EnsureResult(TqmSqlContext* Context, bool aNeedData, bool aAtMostTwoRows)
{
    TqmSqlNodeUse use(*this);
    if (aNeedData && FResultTable && (!HaveData || IsVolatile(Context))) ReleaseResultTable();
    EnsureBoundForQuestions(Context);
    CheckVolatile(Context);
    if (FResultTable) return;
    const int32_t limit = FLimitInt;
    // EXISTS needs one row and a scalar value two: the builder stops there.
    if (aNeedData && aAtMostTwoRows && LimitInt() < 0 && !FLimitPercent) FLimitInt = 2;
    int32_t read = 0;
    try
    {
        BuildResult(Context, aNeedData, nullptr, read);
    }
    catch (...)
    {
        FLimitInt = limit;
        throw;
    }
    FLimitInt = limit;
    HaveData = aNeedData;
    if (aNeedData)
    {
        FLastContextID = Context ? Context->ContextID : -1;
        FLastGeneration = Context ? Context->Generation : -1;
        FLastRecordsRead = Context ? Context->RecordsRead : -1;
    }
}

TqmSqlTableProxy* TqmSqlSELECT::GetResultTable(TqmSqlContext* Context, bool aNeedData)
{
    TqmSqlNodeUse use(*this);
    if (!FTargetTable.Get().empty())
        throw EqmInternalSQLException(u"\"INTO\" cannot be used in this context");
    EnsureResult(Context, aNeedData, false);
    return FResultTable;
}

TqmSqlFieldProxy* TqmSqlSELECT::SingleVisibleField(const char16_t* aMessage)
{
    if (fVisibleColumns != 1 || !FResultTable || FResultTable->FieldCount() < 1)
        throw EqmInternalSQLException(aMessage);
    return FResultTable->FieldC(0);
}

// ---------------------------------------------------------------------------------------------------
// Binding and type questions

bool TqmSqlSELECT::IsDependent()
{
    return FIsDependent;
}

void TqmSqlSELECT::BindSubquery(TqmSqlContext* Context)
{
    // The predicates ask IsDependent next, which needs every outer reference bound.
    if (Context)
    {
        IsCorrelatedSubquery(Context);
        return;
    }
    // A question asked outside any execution binds in a context of its own.
    TqmSqlContext local(SqlNodeDatabase(this, nullptr), Now(), nullptr);
    IsCorrelatedSubquery(&local);
}

void TqmSqlSELECT::UnbindSubquery()
{
    Unbind();
}

int32_t TqmSqlSELECT::ColumnCount()
{
    if (IsBound()) return fVisibleColumns;
    return FSelectionList ? FSelectionList->Count() : 0;
}

bool TqmSqlSELECT::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    EnsureBoundForQuestions(Context);
    if (!FIsDependent)
        // A column of an enclosing query binds only when first evaluated in some predicates (IN, say),
        // and a subquery nested in this one may read an enclosing query's row (two levels out): both
        // mark this SELECT dependent once bound, so they are bound for the question first.
        Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (auto* nested = dynamic_cast<TqmSqlSELECT*>(aNode); nested && nested != this)
                    nested->IsCorrelatedSubquery(Context);
                else if (auto* field = dynamic_cast<TqmSqlFieldRef*>(aNode))
                    field->GetField(Context, false);
            },
            nullptr, true);
    return FIsDependent;
}

TqmFieldType TqmSqlSELECT::FirstColumnType(TqmSqlContext* Context)
{
    EnsureResult(Context, false, false);
    return FResultTable->FieldC(0)->GetType();
}

TqmLocaleDescriptor* TqmSqlSELECT::FirstColumnLocaleDesc(TqmSqlContext* Context)
{
    EnsureResult(Context, false, true);
    return FResultTable->FieldC(0)->GetLocaleDesc();
}

// The third argument allows a result of several columns (IN and the quantifiers check theirs when
// they read it); MATCH and the other callers need exactly one.
void TqmSqlSELECT::MatchType(TqmSqlContext* Context, TqmFieldType, bool aAllowMultiple)
{
    EnsureBoundForQuestions(Context);
    if (!aAllowMultiple && fVisibleColumns != 1) RaiseStatementError(u"Single-column sub-query expected");
    EnsureResult(Context, false, false);
}

bool TqmSqlSELECT::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    TqmSqlNodeUse use(*this);
    EnsureBoundForQuestions(Context);
    return (FCondExpWhere && FCondExpWhere->DependsOn(Context, Table)) ||
           (FCondExpHaving && FCondExpHaving->DependsOn(Context, Table));
}

bool TqmSqlSELECT::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                TqmSqlQualRefList& QualRefList)
{
    // Every part adds its references qualified by AliasName, so none stops early.
    bool qualified = true;
    TqmSqlSelectionList* list = fOrigSelectionList ? fOrigSelectionList : FSelectionList;
    if (list)
        for (int32_t i = 0; i < list->Count(); ++i)
            if (TqmSqlSimpleExpression* e = list->GetSelection(i)->FSimpleExpression)
                qualified = e->AllColumnReferencesQualified(AliasName, QualRefList) && qualified;
    if (FCondExpWhere)
        qualified = FCondExpWhere->AllColumnReferencesQualified(AliasName, QualRefList) && qualified;
    if (FCondExpHaving)
        qualified = FCondExpHaving->AllColumnReferencesQualified(AliasName, QualRefList) && qualified;
    if (FOrderList)
        for (int32_t i = 0; i < FOrderList->Count(); ++i)
            if (TqmSqlOrderColumn* column = FOrderList->GetOrderItem(i)->FColumn;
                column && column->TableNameStr().empty())
                qualified = false;
    return qualified;
}

bool TqmSqlSELECT::RefersToContextVars(TqmSqlContext* Context)
{
    // Its references resolve once it is bound; the list as bound holds no wildcard.
    if (!IsBound() && Context) EnsureBoundForQuestions(Context);
    if (!IsBound()) return false;
    if (TqmSqlSelectionList* list = FSelectionList)
        for (int32_t i = 0; i < list->Count(); ++i)
            if (TqmSqlSimpleExpression* e = list->GetSelection(i)->FSimpleExpression;
                e && e->RefersToContextVars(Context))
                return true;
    return FCondExpWhere && FCondExpWhere->RefersToContextVars(Context);
}

// ---------------------------------------------------------------------------------------------------
// Answers

bool TqmSqlSELECT::CheckForValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded)
{
    if (aValue.IsNull()) return false;
    TqmSqlNodeUse use(*this);
    bool sawNull = false;
    return FindInValue(Context, aValue, aPadded, sawNull);
}

Variant TqmSqlSELECT::CheckInValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded)
{
    TqmSqlNodeUse use(*this);
    if (aValue.IsNull())
    {
        // The full result, as later values are looked up in it.
        EnsureResult(Context, true, false);
        SingleVisibleField(u"Error in IN clause: Single-column query expected");
        return FResultTable->First() ? Variant::Null() : Variant(false);
    }
    bool sawNull = false;
    if (FindInValue(Context, aValue, aPadded, sawNull)) return Variant(true);
    return sawNull ? Variant::Null() : Variant(false);
}

bool TqmSqlSELECT::FindInValue(TqmSqlContext* Context, const Variant& aValue, bool aPadded, bool& SawNull)
{
    EnsureResult(Context, true, false);
    TqmSqlFieldProxy* field = SingleVisibleField(u"Error in IN clause: Single-column query expected");
    const bool nullString = field->GetType() == qmtNullString;
    const bool trim = nullString && (aPadded || field->GetDecimals() != 0);
    const Variant wanted = aPadded && nullString ? Variant(TrimBlanks(aValue.AsString())) : aValue;
    uint32_t lcid = 0, flags = 0;
    GetCompareLocale(field->GetLocaleDesc(), nullptr, lcid, flags);
    auto rowValue = [&]() -> Variant
    {
        Variant v = field->GetValue(Context);
        if (trim && !v.IsNull()) v = Variant(TrimBlanks(v.AsString()));
        return v;
    };
    TqmSqlTableProxy* table = FResultTable;
    if (FVolatile >= svGeneration)
    {
        for (bool more = table->First(); more; more = table->Next())
        {
            const Variant v = rowValue();
            if (v.IsNull())
                SawNull = true;
            else if (CompareVariantsFast(wanted, v, lcid, flags) == qmSqlCmpEqual)
                return true;
        }
        return false;
    }
    // A kept result is looked up in its values, sorted once.
    auto less = [&](const Variant& a, const Variant& b)
    { return CompareVariantsFast(a, b, lcid, flags) == qmSqlCmpLess; };
    if (!fInValuesBuilt || fInValuesTrimmed != trim)
    {
        fInValues.clear();
        fInValuesHaveNull = false;
        for (bool more = table->First(); more; more = table->Next())
            if (Variant v = rowValue(); !v.IsNull())
                fInValues.push_back(std::move(v));
            else
                fInValuesHaveNull = true;
        std::sort(fInValues.begin(), fInValues.end(), less);
        fInValuesBuilt = true;
        fInValuesTrimmed = trim;
    }
    SawNull = fInValuesHaveNull;
    auto found = std::lower_bound(fInValues.begin(), fInValues.end(), wanted, less);
    return found != fInValues.end() && CompareVariantsFast(wanted, *found, lcid, flags) == qmSqlCmpEqual;
}

// Three-valued over all rows, whatever their order: True when some comparison holds, else NULL when
// some is unknown, else False.
Variant TqmSqlSELECT::CheckAnyValue(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue)
{
    TqmSqlNodeUse use(*this);
    EnsureResult(Context, true, false);
    TqmSqlFieldProxy* field = FResultTable->FieldC(0);
    bool unknown = false;
    for (bool more = FResultTable->First(); more; more = FResultTable->Next())
        switch (Compared(aOp, aValue, field->GetValue(Context), field))
        {
        case tsbTrue:
            return Variant(true);
        case tsbUnknown:
            unknown = true;
            break;
        default:
            break;
        }
    return unknown ? Variant::Null() : Variant(false);
}

// False when some comparison fails, else NULL when some is unknown, else True (also over no rows).
Variant TqmSqlSELECT::CheckAllValues(TqmSqlContext* Context, TqmSqlRelOp aOp, const Variant& aValue)
{
    TqmSqlNodeUse use(*this);
    EnsureResult(Context, true, false);
    TqmSqlFieldProxy* field = FResultTable->FieldC(0);
    bool unknown = false;
    for (bool more = FResultTable->First(); more; more = FResultTable->Next())
    {
        const Variant row = field->GetValue(Context);
        // roNone fails for no pair.
        if (aOp == roNone && !aValue.IsNull() && !row.IsNull()) continue;
        switch (Compared(aOp, aValue, row, field))
        {
        case tsbFalse:
            return Variant(false);
        case tsbUnknown:
            unknown = true;
            break;
        default:
            break;
        }
    }
    return unknown ? Variant::Null() : Variant(true);
}

bool TqmSqlSELECT::CheckNonEmpty(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    EnsureResult(Context, true, true);
    return FResultTable->First();
}

bool TqmSqlSELECT::CheckNoDups(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    return !GetResultTable(Context, true)->HasDuplicates(Context, true);
}

Variant TqmSqlSELECT::ScalarValue(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    EnsureResult(Context, true, true);
    TqmSqlTableProxy* table = FResultTable;
    if (!table->First()) return Variant::Null();
    TqmSqlFieldProxy* field = table->FieldC(0);
    const Variant value = field->GetValue(Context);
    if (table->Next())
    {
        const Variant second = field->GetValue(Context);
        throw EqmInternalSQLException(
            u"Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
            {ToString(), ValueText(value), ValueText(second)});
    }
    if (fVisibleColumns > 1) throw EqmSqlException(u"Single-value query expected:\"%s\"", {ToString()});
    return value;
}

bool TqmSqlSELECT::Match(TqmSqlContext* Context, const Variant& aValue, bool aUnique, TqmSqlMatchOption)
{
    if (aValue.IsNull()) return true;
    TqmSqlNodeUse use(*this);
    EnsureResult(Context, true, false);
    TqmSqlFieldProxy* field = FResultTable->FieldC(0);
    uint32_t lcid = 0, flags = 0;
    GetCompareLocale(field->GetLocaleDesc(), nullptr, lcid, flags);
    int32_t found = 0;
    for (bool more = FResultTable->First(); more; more = FResultTable->Next())
    {
        const Variant v = field->GetValue(Context);
        if (!v.IsNull() && CompareVariantsFast(aValue, v, lcid, flags) == qmSqlCmpEqual && ++found > 1) break;
    }
    return aUnique ? found == 1 : found > 0;
}

} // namespace qm
