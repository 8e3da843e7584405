// Derived tables and the name lookups through FROM items: a parenthesised query expression in a
// FROM list is materialised once per statement context into a table the item keeps (a SELECT's
// result handed over, a set operation's copied, renamed by the item's column list; or the join's own
// result), refreshed in
// place when the context changes (a query that reads no outer row is kept across the outer rows of a
// correlated subquery); qualified names are looked up through the joins inside items; inner and cross
// joins are flattened into the FROM list.

#include "foundation/qmllUtils.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// Yields the join when the expression is nothing but a join. With a set operation on top, the
// result columns are no longer the join's own, so callers get null and stop looking inside.
TqmSqlJoinTableExp* TqmSqlTableExp::Join() const
{
    if (FJoinTableExp && !FNonJoinTableExp && !FNestedTableExp && FSetTerms.Count() == 0)
        return FJoinTableExp;
    return nullptr;
}

TqmSqlTableProxy* TqmSqlTableExp::BuildDerivedResult(TqmSqlContext* Context, TqmObject* aOwner)
{
    TqmSqlNodeUse use(*this);
    // A pair of parentheses around another query expression adds nothing, so the call passes
    // straight down until it meets a SELECT, a set operation or a join.
    if (FNestedTableExp && !FJoinTableExp && !FNonJoinTableExp && FSetTerms.Count() == 0)
        return FNestedTableExp->BuildDerivedResult(Context, aOwner);
    TqmSqlSELECT* select = SingleSelect();
    // Set operations and the other forms keep their result in the expression: the item takes a copy.
    if (!select) return GetResultTable(Context, true)->RenameColumns(aOwner, {}, false);
    // A result the SELECT still holds from an earlier call is dropped first, so that the table
    // built below is the one handed over.
    select->ReleaseResultTable();
    int32_t read = 0;
    TqmSqlTableProxy* table = select->BuildResult(Context, true, nullptr, read);
    // Ownership moves to the item before the second release. In the other order the SELECT would
    // still own the table when told to let go of it.
    table->SetOwner(aOwner);
    // The SELECT forgets the table it no longer owns.
    select->ReleaseResultTable();
    return table;
}

TqmSqlTableProxy* TqmSqlTableExp::LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                              const std::u16string& DatabaseName,
                                              const std::u16string& TableName)
{
    // Names are visible through the parentheses for a pure join only; for a SELECT or a set
    // operation the lookup ends here with null.
    TqmSqlJoinTableExp* join = Join();
    return join ? join->LookupTable(Context, aOwner, DatabaseName, TableName) : nullptr;
}

TqmSqlFieldProxy* TqmSqlTableExp::ResolveColumn(TqmSqlContext* Context, const std::u16string& DatabaseName,
                                                const std::u16string& TableName,
                                                const std::u16string& ColumnName,
                                                const std::u16string& SourceLoc)
{
    TqmSqlJoinTableExp* join = Join();
    return join ? join->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc) : nullptr;
}

TqmSqlFieldProxy* TqmSqlTableExp::MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field)
{
    TqmSqlJoinTableExp* join = Join();
    return join ? join->MapToResultField(Context, Field) : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// FROM items

std::u16string TqmSqlTableRef::SQLName() const
{
    // The alias hides the table name. The last resort, UNNAMED, is also a marker: the join code
    // tests for it to give a derived operand a qualifier of its own.
    if (!AliasText().empty()) return AliasText();
    if (!TableNameText().empty()) return TableNameText();
    return u"UNNAMED";
}

TqmSqlTableProxy* TqmSqlTableRef::BuildDerived(TqmSqlContext* Context)
{
    TqmSqlTableProxy* table = FTableExp->BuildDerivedResult(Context, this);
    if (FColumnList && FColumnList->Count() > 0)
    {
        std::vector<std::u16string> names;
        // Each name is trimmed and then stripped of its quotes, because the item's text is taken
        // as written in the column list.
        for (int32_t i = 0; i < FColumnList->Count(); ++i)
            names.push_back(SqlDequote(qmTrim(FColumnList->GetItem(i)->ToString())));
        TqmSqlTableProxy* renamed = nullptr;
        try
        {
            // Renaming yields a second table, so the first one is detached from its owner and
            // freed both here on failure and below on success.
            renamed = table->RenameColumns(this, names, true);
        }
        catch (...)
        {
            table->SetOwner(nullptr);
            qmFree(table);
            throw;
        }
        table->SetOwner(nullptr);
        qmFree(table);
        table = renamed;
    }
    // The stamp is set after the build has succeeded; a build that throws leaves the old stamp,
    // and the next Refresh tries again.
    StampDerived(Context);
    return table;
}

void TqmSqlTableRef::StampDerived(TqmSqlContext* Context)
{
    fDerivedContextID = Context ? Context->ContextID : -1;
    fDerivedGeneration = Context ? Context->Generation : -1;
    fDerivedRecordsRead = Context ? Context->RecordsRead : -1;
}

bool TqmSqlTableRef::IsStampedFor(TqmSqlContext* Context) const
{
    // Without a context there is nothing to compare, so the rows count as out of date and are
    // built again.
    if (!Context || Context->ContextID != fDerivedContextID || Context->Generation != fDerivedGeneration)
        return false;
    // Example: rows stamped with RecordsRead 40 are current while the context still says 40. At 41
    // the test below decides, and a bound query that is not dependent keeps its rows.
    if (Context->RecordsRead == fDerivedRecordsRead) return true;
    // Another outer row: only a derived query that reads the outer rows gives other rows for it.
    TqmSqlSELECT* select = IsDerived() ? FTableExp->SingleSelect() : nullptr;
    // A set operation has no single SELECT, so its rows are rebuilt whenever the count of records
    // read has moved.
    return select && select->IsBound() && !select->IsDependent();
}

bool TqmSqlTableRef::Refresh(TqmSqlContext* Context)
{
    // The result tells the caller whether fields bound to this item have gone stale; false means
    // that they can still be used. The order matters: views and joins keep track of their own
    // state and must not reach the stamp test below.
    if (fIsView) return RefreshView(Context);
    if (!IsDerived()) return false;
    if (TqmSqlJoinTableExp* join = FTableExp->Join()) return join->RefreshResult(Context);
    // A table not opened yet needs no refresh, since the first GetTable will build it.
    if (!FTableInternal) return false;
    if (IsStampedFor(Context)) return false;
    // A view inside may have changed the derived columns.
    return !AdoptRows(BuildDerived(Context));
}

TqmSqlTableProxy* TqmSqlTableRef::LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                              const std::u16string& DatabaseName,
                                              const std::u16string& TableName)
{
    // The table's own name matches here even if the item has an alias, whereas ResolveColumn
    // accepts just the alias in that case.
    if (SqlSameText(TableName, AliasText()) || SqlSameText(TableName, TableNameText()))
    {
        if (!DatabaseName.empty() && !SqlSameText(DatabaseName, DatabaseNameText())) return nullptr;
        return GetTable(Context, aOwner, somReadOnly);
    }
    // An alias closes the item: names of tables inside it can be reached from outside only when
    // there is none.
    if (AliasText().empty() && FTableExp)
        return FTableExp->LookupTable(Context, aOwner, DatabaseName, TableName);
    return nullptr;
}

TqmSqlFieldProxy* TqmSqlTableRef::ResolveColumn(TqmSqlContext* Context, const std::u16string& DatabaseName,
                                                const std::u16string& TableName,
                                                const std::u16string& ColumnName,
                                                const std::u16string& SourceLoc)
{
    // A matching item settles the lookup. If its table lacks the column the answer is null, and
    // the search does not go on inside the item.
    if (DatabaseName.empty() || SqlSameText(DatabaseName, DatabaseNameText()))
        if ((SqlSameText(TableName, TableNameText()) && AliasText().empty()) ||
            (!AliasText().empty() && SqlSameText(TableName, AliasText())))
        {
            TqmSqlTableProxy* table = GetTable(Context, this, somReadOnly);
            return table ? table->FieldByName(ColumnName) : nullptr;
        }
    if (!TableNameText().empty() || !AliasText().empty() || !FTableExp) return nullptr;
    return FTableExp->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc);
}

TqmSqlFieldProxy* TqmSqlTableRef::MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field)
{
    return IsDerived() ? FTableExp->MapToResultField(Context, Field) : nullptr;
}

bool TqmSqlTableRef::HasColumn(const std::u16string& ColumnName)
{
    // Looks at the table already opened and does not open one, so an item without a table reports
    // no columns.
    return FTableInternal && FTableInternal->FieldByName(ColumnName);
}

// ---------------------------------------------------------------------------------------------------
// Join flattening

TqmSqlTableRef* TqmSqlTableRefList::Remove(int32_t Index)
{
    // The item leaves the list but is not freed; from here on it is the caller's to free.
    auto* item = GetTableRef(Index);
    FList.erase(FList.begin() + Index);
    return item;
}

bool TqmSqlTableRefList::FlattenJoins(TqmSqlContext* Context)
{
    (void)Context;
    auto* select = SqlNodeAs<TqmSqlSELECT>(ListOwner());
    if (!select) throw EAssertionFailed(u"A FROM list belongs to a SELECT");
    for (int32_t i = 0; i < Count(); ++i)
    {
        TqmSqlTableRef* item = GetTableRef(i);
        TqmSqlJoinTableExp* join = item->IsDerived() ? item->FTableExp->Join() : nullptr;
        // NATURAL and USING joins merge columns of both sides, which two separate FROM items could
        // not express, so they stay joins.
        if (!join || join->FNatural || join->FUsingList) continue;
        if (join->FJoinType == jtCross && !join->FCondExp)
        {
            // The join owns its operands and is freed with the item, so the SELECT receives
            // clones, made before the item goes.
            Add(join->TableRef1()->Clone(select));
            Add(join->TableRef2()->Clone(select));
            FList.erase(FList.begin() + i);
            FreeNode(item);
            // One join is flattened per call, as the positions in the list have changed. True
            // tells the caller to call again for joins that remain or that came up with the
            // clones.
            return true;
        }
        if (join->FJoinType == jtInner && join->FCondExp && join->FCondExp->CondTermCount() == 1)
        {
            // The second operand goes in first, so that the first ends up before it.
            Insert(0, join->TableRef2()->Clone(select));
            Insert(0, join->TableRef1()->Clone(select));
            // The new WHERE starts with one empty term, which gives the loop below a place to put
            // the ON factors.
            if (!select->FCondExpWhere)
            {
                select->FCondExpWhere = qmNew<TqmSqlCondExp>(select);
                select->FCondExpWhere->AddCondTerm(qmNew<TqmSqlCondTerm>(select->FCondExpWhere));
            }
            TqmSqlCondTerm* on = join->FCondExp->GetCondTerm(0);
            for (int32_t t = 0; t < select->FCondExpWhere->CondTermCount(); ++t)
            {
                // The factors go into each OR term: a WHERE of p OR q with ON c becomes p AND c OR
                // q AND c. This is why the ON condition may have just one term.
                TqmSqlCondTerm* term = select->FCondExpWhere->GetCondTerm(t);
                for (int32_t f = 0; f < on->CondFactorCount(); ++f)
                    term->AddCondFactor(static_cast<TqmSqlCondFactor*>(on->GetCondFactor(f)->Clone(term)));
            }
            // The two inserts at the front moved the item: from position 1 in A, J, B it went to 3
            // in L, R, A, J, B.
            FList.erase(FList.begin() + i + 2);
            FreeNode(item);
            return true;
        }
    }
    return false;
}

} // namespace qm
