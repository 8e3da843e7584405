// The plain path of a SELECT: the result table, the row builder that fills it, ORDER BY (an index read
// in order, else a sort of the result) and TOP.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Format.h"
#include "platform/StringList.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlKeyIterateInfo.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <memory>

namespace qm
{

namespace
{

// Runs a plain SELECT into a result table. ExecutePlain first gives ORDER BY its hidden columns,
// then tries a live result, and otherwise opens the kept table or makes one from freshly derived
// column definitions. The row builder, kept between runs together with its column list, fills that
// table inside one transaction. FinishPlainResult then sorts, trims and numbers the rows, in that
// order. The steps talk through the builder's Limit and SortedState: SortOrderBy and ApplyTop read
// them to tell what the builder has done already, so a path that fills the table in another way
// must reset both.
struct TFree
{
    // Objects made with qmNew go back through qmFree, not delete. With this deleter a unique_ptr
    // frees them when an exception comes before release().
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// BuildOrderByIndex gives these types a text key with case and locale settings, and other types a
// plain key.
bool IsTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

std::u16string Upper(std::u16string aText)
{
    // Folds a to z only; other characters, accented letters among them, stay as they are.
    for (char16_t& c : aText)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return aText;
}

// The part of a name after its first ".", the whole name without one.
std::u16string ColumnPart(const std::u16string& aName)
{
    // Cuts at the first dot, so "t.key" gives "key" while a name with two dots, "d.t.key", gives
    // "t.key".
    const size_t dot = aName.find(u'.');
    return dot == std::u16string::npos ? aName : aName.substr(dot + 1);
}

} // namespace

// An ORDER BY column that is no output column becomes a hidden one. An unqualified name counts as
// selected when an output column is that column of some table, whole: "key" is not the hidden
// "t.keyword", which a containment test would take it for.
void TqmSqlSELECT::AddHiddenOrderColumns()
{
    // More columns than visible ones means that an earlier run has added the hidden ones. Without
    // this test each further run would look for them again.
    if (!FOrderList || Columns().Count() > fVisibleColumns) return;
    for (int32_t i = 0; i < FOrderList->Count(); ++i)
    {
        TqmSqlOrderItem* item = FOrderList->GetOrderItem(i);
        // An item without a column reference gives an output position, which BuildOrderByIndex
        // checks against the table.
        if (!item->FColumn) continue;
        const std::u16string table = SqlDequote(item->FColumn->TableNameStr());
        const std::u16string column = SqlDequote(item->FColumn->FieldNameStr());
        const std::u16string name = table.empty() ? column : table + u"." + column;
        if (Columns().Exists(name)) continue;
        bool selected = false;
        for (int32_t c = 0; c < Columns().Count() && !selected; ++c)
        {
            TqmColumn* output = Columns().GetColumn(c);
            if (table.empty())
                selected = output->Name().find(u'.') != std::u16string::npos &&
                           SqlSameText(ColumnPart(output->Name()), column);
            else if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(output->Info()))
            {
                std::u16string t, col;
                // Besides an exact table and column match, a table alias is accepted for an output
                // column that was written without a table and bears the column's name: with t an
                // alias, ORDER BY t.a finds the output a.
                selected = expression->IsColumn(t, col) && SqlSameText(col, column) &&
                           (SqlSameText(t, table) ||
                            (TableAliases.count(table) && t.empty() && SqlSameText(output->Name(), column)));
            }
        }
        if (selected) continue;
        // The duplicate pass compares whole rows: a hidden column would keep duplicates apart.
        if (FDistinct)
            throw EqmInternalSQLException(
                u"For DISTINCT queries, ORDER BY can list only items present in the selection list");
        // A column reference of its own, bound through this SELECT; the column list owns it.
        auto* expression = qmNew<TqmSqlSimpleExpression>(this);
        auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
        auto* factor = static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
        TqmSqlFieldRef* ref = factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor);
        ref->SetFieldNameStr(column);
        ref->SetTableNameStr(table);
        // The last argument marks the column hidden. It raises Columns().Count() above
        // fVisibleColumns, which the test at the top of this method relies on.
        Columns().AddColumn(name, expression, true);
    }
}

// Makes one definition per column, hidden ones included, in column order, so field i of the result
// stands for column i. FOrderByScope is refilled in the same loop; a run that reopens the kept
// table skips this method and goes on with the names of the last build. The caller gets the list.
TqmSqlFieldDefList* TqmSqlSELECT::BuildResultFieldDefs(TqmSqlContext* Context)
{
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
    FOrderByScope.Clear();
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        TqmColumn* column = Columns().GetColumn(i);
        auto* expression = static_cast<TqmSqlSimpleExpression*>(column->Info());
        // A bare NULL has no type from which a field could be made.
        if (expression->IsNullLiteral())
            throw EqmInternalSQLException(u"NULL must be cast to a specific type in this context");
        defs->AddField(column->Name(), u"", expression->GetType(Context), expression->GetSize(Context),
                       expression->GetDecimals(Context), 1, 1, false, dtNull, Variant::Null(),
                       column->Hidden(), expression->GetLocaleDesc(Context), expression->IsAggregate(true),
                       expression);
        FOrderByScope.AddColumn(column->Name());
    }
    return defs.release();
}

// Tells whether the kept table's columns still equal what BuildResultFieldDefs would derive now:
// same count, then name, type, size, decimals, hidden mark and locale, position by position. Types
// passed in aTypes replace the derived ones and must hold an entry for each column.
bool TqmSqlSELECT::ColumnsAsKept(TqmSqlContext* Context, const TqmSqlFieldDefList& aDefs,
                                 const std::vector<TResultColumnType>* aTypes)
{
    if (aDefs.Count() != Columns().Count()) return false;
    for (int32_t i = 0; i < aDefs.Count(); ++i)
    {
        TqmColumn* column = Columns().GetColumn(i);
        auto* expression = static_cast<TqmSqlSimpleExpression*>(column->Info());
        TResultColumnType type;
        if (aTypes)
            type = (*aTypes)[size_t(i)];
        else
        {
            // BuildResultFieldDefs refuses it.
            if (expression->IsNullLiteral()) return false;
            type = {expression->GetType(Context), expression->GetSize(Context),
                    expression->GetDecimals(Context)};
        }
        if (!TqmSqlKeptResult::SameColumn(*aDefs.GetField(i), column->Name(), type.Type, type.Size,
                                          type.Decimals, column->Hidden(),
                                          expression->GetLocaleDesc(Context)))
            return false;
    }
    return true;
}

// Tells whether the builder's column list still copies from the same source fields into the same
// table. The list holds fields of one table object, so another table fails at once, even with
// equal columns.
bool TqmSqlSELECT::ColumnListStands(TqmSqlContext* Context, TqmSqlTableProxy* aTable)
{
    if (!fColumnListTable || aTable != fColumnListTable || fColumnSources.size() != size_t(Columns().Count()))
        return false;
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        TqmSqlFieldProxy* source = nullptr;
        // Null stands for a computed column, just as ExecutePlain records it. A column that turned
        // from field to expression, or the other way, therefore differs from its recorded source.
        if (!expression->IsField(Context, source)) source = nullptr;
        if (source != fColumnSources[size_t(i)]) return false;
    }
    return true;
}

TqmSqlTableProxy* TqmSqlSELECT::ExecutePlain(TqmSqlContext* Context, bool aNeedData,
                                             TqmSqlTableProxy* ReusableTable, int32_t& RecordsRead)
{
    // Must come before the columns are compared or derived, as hidden columns are fields of the
    // result too.
    AddHiddenOrderColumns();
    if (ReusableTable && ReusableTable->Owner() == this)
    {
        // The owner is cleared before the free, as on the error paths below.
        ReusableTable->SetOwner(nullptr);
        qmFree(ReusableTable);
    }
    if (RequestLive && Columns().Count() > 0)
    {
        TqmSqlTableProxy* live = nullptr;
        if (TryLiveResult(Context, live))
        {
            LogNormal(u"Result is live");
            return live;
        }
    }
    // No live result could be given, so the request is dropped and the rows are built into a
    // table.
    RequestLive = false;
    if (Columns().Count() == 0) throw EqmInternalSQLException(u"Query has no result columns.");
    // A kept table comes with its former rows: they go in the transaction that refills it, or before
    // any other path writes or returns it. Its columns are compared in place: most runs make no
    // column list. A run that finds them equal stamps them when they cannot change unseen: the runs
    // after it take them, and the column list made for them, without deriving them again.
    TqmSqlTableProxy* opened = nullptr;
    bool stamped = false;
    if (const TqmSqlFieldDefList* kept = fKeptResult.KeptColumns())
    {
        // The generation is asked for only while stamping is not refused.
        const int32_t generation = fColumnsStamp.Refused() ? -1 : TqmSqlColumnsStamp::Generation(Database());
        stamped = fColumnsStamp.Holds(kept, generation);
        // A stamp that holds saves the column by column comparison. Otherwise ColumnsAsKept
        // decides, and equal columns are stamped or refused for the runs to come.
        if (stamped || ColumnsAsKept(Context, *kept))
        {
            if (!stamped && !fColumnsStamp.Refused())
            {
                if (ColumnsMayBeStamped(Context))
                    fColumnsStamp.Set(kept, generation);
                else
                    fColumnsStamp.Refuse();
            }
            // May still give null; the block below then makes a table from new definitions.
            opened = fKeptResult.OpenKept(Database(), this);
        }
    }
    if (!opened)
    {
        // The stamp spoke for the kept table, not for the one about to be opened. Left true, it
        // could let the column list test further down pass without a check.
        stamped = false;
        // Open may free the list stamped.
        fColumnsStamp.Clear();
        // The list is recognised by the table's address, and a new table may get the address of a
        // freed one. Forgetting it here rules out such a false match.
        fColumnListTable = nullptr;
        opened = fKeptResult.Open(Database(), this, BuildResultFieldDefs(Context));
    }
    std::unique_ptr<TqmSqlTableProxy, TFree> result(opened);
    // A WHERE whose value is known beforehand is evaluated once. Unknown counts like false: either
    // gives an empty result, and no source row is read.
    if (FCondExpWhere && FCondExpWhere->HasStaticValue(Context) == hsvYes &&
        FCondExpWhere->AsBoolean(Context) != tsbTrue)
    {
        fKeptResult.EmptyOpened();
        return result.release();
    }

    if (!FRowBuilder)
    {
        fColumnListTable = nullptr;
        TqmSqlBlock* block = ParentBlock();
        // The builder outlives the run, so its sources are added just once, in the order of
        // fTablesReferencedByOrder.
        FRowBuilder.reset(
            qmNew<TqmSqlRowBuilder>(Context, this, Database(), block, FCondExpWhere, CopyBlobs(), IsView()));
        for (int32_t i = 0; i < fTablesReferencedByOrder.Count(); ++i)
            FRowBuilder->Sources().Add(qmNew<TqmSqlRowRange>(fTablesReferencedByOrder.GetItem(i)->Table()));
    }
    else if (!(stamped && fColumnListTable == result.get() &&
               fColumnSources.size() == size_t(Columns().Count())) &&
             !ColumnListStands(Context, result.get()))
    {
        // Null here makes the block below fill the list again, which must start from a cleared one
        // or the columns would be added twice.
        fColumnListTable = nullptr;
        FRowBuilder->ClearColumnList();
    }
    if (!fColumnListTable)
    {
        fColumnSources.clear();
        for (int32_t i = 0; i < Columns().Count(); ++i)
        {
            auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
            TqmSqlFieldProxy* source = nullptr;
            // A plain field is copied straight from its source; other columns are evaluated as
            // expressions. Both go to the result field at the same position.
            if (expression->IsField(Context, source) && source)
                FRowBuilder->AddColumnField(source, result->FieldC(i));
            else
            {
                source = nullptr;
                FRowBuilder->AddColumnExpression(expression, result->FieldC(i));
            }
            fColumnSources.push_back(source);
        }
        // Set only once the list is complete. If a column throws halfway, the pointer stays null
        // and the next run clears the partial list and starts over.
        fColumnListTable = result.get();
    }
    // The caller wants the columns alone: it gets an empty table, while the builder stands ready
    // for a run with data.
    if (!aNeedData)
    {
        fKeptResult.EmptyOpened();
        return result.release();
    }

    TqmSqlRowBuilder& builder = *FRowBuilder;
    bool duplicatePass = false;
    // An IN subquery's values drive one index probe each. TOP, a start or ORDER BY pick rows before
    // duplicates go, so only a plain one-column subquery may drop them first.
    const bool inValuesOnce = FSpecialInSubquery && Columns().Count() == 1 && LimitInt() < 0 &&
                              !FLimitPercent && FLimitStart <= 1 && !FOrderList;
    if (FDistinct || inValuesOnce)
    {
        LogVerbose(u"*** Distinct query");
        // KeyIteratedRows writes into this table, so the former rows must be gone first.
        fKeptResult.EmptyOpened();
        if (TqmSqlKeyIterateInfo keys;
            FindGroupingIndex(Context, keys) && KeyIteratedRows(Context, keys, *result))
        {
            // Rows in index order, not ORDER BY's; TOP trims them.
            builder.Limit = -1;
            // Makes SortOrderBy sort. An ssOrdered left from an earlier run would make it return
            // with the rows still in index order.
            builder.SortedState = ssUnordered;
            return FinishPlainResult(Context, result.release());
        }
        // Rows that a unique key already keeps apart need no copy to remove duplicates.
        duplicatePass = !RowsDistinctByUniqueKey(Context);
    }
    // Set on each run, as the builder may be older than the table opened now.
    builder.TargetTable = result.get();
    builder.LimitDependsOnMatchingSort = FOrderList != nullptr;
    // Duplicates go only after the rows are built: TOP is applied after they have gone.
    if (LimitInt() < 0 || FLimitPercent || duplicatePass)
        builder.Limit = -1;
    else
    {
        builder.Limit = LimitInt();
        // The builder counts skipped rows, FLimitStart counts from 1: a start at row 5 gives 4,
        // and 0 or less gives 0.
        builder.LimitStart = FLimitStart >= 1 ? FLimitStart - 1 : 0;
    }
    builder.OrderByScope = &FOrderByScope;
    // The duplicate pass sorts the rows anew: an order read by the builder would be lost.
    builder.SetOrderByDescriptor(FOrderList && !duplicatePass ? BuildOrderByIndex(Context, *result)
                                                              : nullptr);
    // The search is looked up once per WHERE condition, known by its pointer. It is dropped when
    // there is no condition, so that none is left over from an earlier run.
    if (!FCondExpWhere)
        builder.ContainsSearch = nullptr;
    else if (builder.ContainsSearchOf != FCondExpWhere)
    {
        builder.ContainsSearch = FCondExpWhere->GetContainsPrimary();
        builder.ContainsSearchOf = FCondExpWhere;
    }
    if (builder.ContainsSearch && builder.Sources().Count() > 1)
        throw EqmInternalSQLException(u"CONTAINS search on multi-table queries is not currently supported");

    TqmSqlDatabaseProxy* database = Database();
    // The refill is one transaction: clearing the former rows and writing the new ones are
    // committed together or not at all.
    qmSqlStartResultTransaction(database);
    try
    {
        result->BeginBatchPostMode();
        try
        {
            fKeptResult.BeginRefill(*result);
            builder.Execute(Context, UseIndexes(), RecordsRead);
            fKeptResult.FinishRefill(*result);
            result->EndBatchPostMode(false);
        }
        catch (...)
        {
            // Batch mode has to end before the outer handler aborts the transaction. The test is
            // needed because the error may come before or after the normal EndBatchPostMode.
            if (result->InBatchPostMode()) result->EndBatchPostMode(true);
            throw;
        }
        database->Commit();
    }
    catch (...)
    {
        // A failure of the abort itself is swallowed, so the caller sees the error that stopped
        // the query.
        try
        {
            database->AbortTransaction();
        }
        catch (...)
        {
        }
        throw;
    }
    // Reported only after the commit; an aborted refill never gets here.
    fKeptResult.Committed(*result);
    // From here on no unique_ptr guards the table: each later step has to free it on failure, as
    // the handler below and FinishPlainResult do.
    TqmSqlTableProxy* table = result.release();
    if (duplicatePass) try
        {
            table->TransplantCursorFrom(
                table->CopyUnique(Context, table->Owner(), true, CopyBlobs(), false, IsView(), false));
            // The copy without duplicates has an order of its own, so ORDER BY must still be
            // sorted.
            builder.SortedState = ssUnordered;
        }
        catch (...)
        {
            table->SetOwner(nullptr);
            qmFree(table);
            throw;
        }
    return FinishPlainResult(Context, table);
}

// TOP must cut rows that are already sorted, and the numbers must run over the rows that are left,
// so these three calls can't change places. The method takes charge of the table: on an error it
// is detached from its owner and freed before the exception goes on.
TqmSqlTableProxy* TqmSqlSELECT::FinishPlainResult(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    try
    {
        SortOrderBy(Context, Table);
        ApplyTop(Table);
        NumberSystemRows(Context, Table);
    }
    catch (...)
    {
        Table->SetOwner(nullptr);
        qmFree(Table);
        throw;
    }
    return Table;
}

// One base table whose unique index has all its key fields among the selected plain fields gives
// distinct rows already. An index unique except for NULL keys does not: two rows may both be NULL.
bool TqmSqlSELECT::RowsDistinctByUniqueKey(TqmSqlContext* Context)
{
    // With a second table, a join could repeat a row of the first one, unique key or not.
    if (fTablesReferencedByOrder.Count() != 1) return false;
    TqmSqlTableProxy* table = fTablesReferencedByOrder.GetItem(0)->Table();
    if (!table || table->IsTemp()) return false;
    TStringList names;
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        TqmSqlFieldProxy* field = nullptr;
        // One computed column, or one field of another table, gives up the shortcut; the caller
        // then runs the duplicate pass.
        if (!expression->IsField(Context, field) || !field || field->OwnerTable() != table) return false;
        names.Add(field->Name());
    }
    // With a unique index on (a, b), selecting a, b, c passes, while a, c does not: two rows may
    // share a and c and differ in b.
    return table->HasUniqueKeyOn(names, false);
}

// A first output column SYSTEM_ROW# numbers the rows of the final order from 1.
void TqmSqlSELECT::NumberSystemRows(TqmSqlContext*, TqmSqlTableProxy* Table)
{
    if (Columns().Count() == 0 || Table->FieldCount() == 0) return;
    auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(0)->Info());
    // The column must be the function alone. In a sum with it there is more than one term, and the
    // column keeps its built values.
    if (!expression || expression->TermCount() != 1 || expression->GetTerm(0)->FactorCount() != 1) return;
    auto* function = dynamic_cast<TqmSqlFacFunc*>(expression->GetTerm(0)->GetFactor(0));
    if (!function || !dynamic_cast<TqmSqlsfSystemRow*>(function->FScalarFunc)) return;
    TqmSqlFieldProxy* field = Table->FieldC(0);
    int32_t number = 0;
    // Follows the table's current order, which is why sorting and TOP come earlier. The first row
    // gets 1.
    for (bool more = Table->First(); more; more = Table->Next())
    {
        field->SetValue(Variant(int32_t(++number)), false, false);
        if (uint32_t code = Table->Update()) throw EqmSqlDatabaseProxyException(int64_t(code));
    }
}

// Does nothing when the builder reports that it delivered the rows in order. Otherwise Sort gets a
// callback instead of a finished index, so the ORDER BY columns are resolved against the table
// that Sort passes to it.
void TqmSqlSELECT::SortOrderBy(TqmSqlContext* Context, TqmSqlTableProxy*& Table)
{
    if (!FOrderList || (FRowBuilder && FRowBuilder->SortedState == ssOrdered)) return;
    LogNormal(u"No existing index that matched the ORDER BY clause was found - sorting results");
    const uint32_t code = Table->Sort(Context, [this](TqmSqlContext* aContext, TqmSqlTableProxy& aTable)
                                      { return BuildOrderByIndex(aContext, aTable); });
    if (code != 0) throw EqmSqlException(int64_t(code));
}

// Trims the finished table when the builder did not. A builder Limit equal to LimitInt() counts as
// TOP already applied; a percentage is always worked out here, as it needs the final row count.
void TqmSqlSELECT::ApplyTop(TqmSqlTableProxy*& Table)
{
    if (LimitInt() < 0 || (FRowBuilder && FRowBuilder->Limit == LimitInt() && !FLimitPercent)) return;
    const int64_t count = Table->GetRecordCount();
    // Multiplied in 64 bits, since 50 percent of 100 million rows passes through 5 billion. The
    // division rounds down: 10 percent of 25 rows gives 2.
    const int64_t n = FLimitPercent ? int64_t(LimitInt()) * count / 100 : LimitInt();
    // The start counts from 1, so with 10 rows a start at 11 leaves nothing, while a start at 10
    // still gives the last row.
    if (FLimitStart > count)
    {
        Table->Empty();
        return;
    }
    // Without a start and with no more rows than asked for, the table stays as it is and no copy
    // is made.
    if (FLimitStart <= 0 && n >= count) return;
    TqmSqlTableProxy* copy =
        Table->CopyLimited(Table->Owner(), n, FLimitStart > 0 ? FLimitStart : 0, CopyBlobs(), IsView());
    // The caller's table object remains and takes over the copy's cursor, so pointers to the table
    // stay valid.
    Table->TransplantCursorFrom(copy);
    // A copy that links BLOBs holds the builder's records: a new builder is made for the next run.
    if (FRowBuilder && FRowBuilder->FieldCopier().ContainsBLOBFields())
    {
        FRowBuilder.reset();
        // Goes with the builder, whose column list this pointer describes.
        fColumnListTable = nullptr;
    }
}

// Describes ORDER BY as an index over the fields of Table, one key field per item in the order
// written. It serves both the builder, which looks for a matching order, and the sort in
// SortOrderBy. The caller owns the descriptor.
TqmIndexDescriptor* TqmSqlSELECT::BuildOrderByIndex(TqmSqlContext* Context, TqmSqlTableProxy& Table)
{
    std::unique_ptr<TqmIndexDescriptor, TFree> index(
        TqmIndexDescriptor::CreateStandalone(0, u"OrderByIndex", 0, TqmCompKeyDescriptor::StaticClass()));
    // Rows may tie on the ORDER BY columns, and all of them must stay.
    index->SetDups(idAll);
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t i = 0; i < FOrderList->Count(); ++i)
    {
        TqmSqlOrderItem* item = FOrderList->GetOrderItem(i);
        int32_t fieldNo;
        if (item->FColumn)
        {
            const std::u16string name = item->FColumn->QualifiedName();
            fieldNo = ResolveOrderColumn(Context, Table, name);
            if (fieldNo < 0 || fieldNo >= Table.FieldCount())
                throw EqmInternalSQLException(u"Can't resolve order column '" + name + u"' at " +
                                              item->FColumn->FieldNameLoc());
        }
        else
        {
            // Positions count from 1, fields from 0: ORDER BY 2 is field 1, and ORDER BY 0 becomes
            // -1 and is refused below.
            fieldNo = item->FIndex - 1;
            if (fieldNo < 0 || fieldNo >= Table.FieldCount())
                throw EqmInternalSQLException(u"Column index in ORDER BY out of range: " +
                                              Format(u"%d", {item->FIndex}));
        }
        TqmSqlFieldProxy* field = Table.FieldC(fieldNo);
        TqmKeyFieldDescriptor* keyField;
        if (IsTextType(field->GetType()))
        {
            auto* text = static_cast<TqmTextKeyFieldDescriptor*>(
                key->Add(fieldNo, TqmExtTextKeyFieldDescriptor::StaticClass()));
            text->SetIgnoreCase(item->FIgnoreCase);
            const int32_t itemLocale = item->GetLocale();
            TqmLocaleDescriptor* fieldLocale = field->GetLocaleDesc();
            // A locale is attached only when the item, the field or compare flags call for one.
            // The item's locale wins, then the field's with its flags, and last the database's.
            if (itemLocale != 0 || fieldLocale || item->FCompareFlags)
            {
                TqmLocaleDescriptor* locale = text->AddLocaleDescriptor();
                if (itemLocale != 0)
                    locale->SetLocale(uint32_t(itemLocale));
                else if (fieldLocale)
                {
                    locale->SetLocale(fieldLocale->Locale());
                    locale->SetFlags(fieldLocale->Flags());
                }
                else
                    locale->SetLocale(uint32_t(Database()->LCID()));
                // Comes after the field's flags are copied, so that the item's own flags have the
                // last word.
                if (TqmSqlCompareFlags* flags = item->FCompareFlags)
                {
                    locale->SetIgnoreKanaType(flags->FIgnoreKanaType);
                    locale->SetIgnoreNonSpace(flags->FIgnoreNonSpace);
                    locale->SetIgnoreSymbols(flags->FIgnoreSymbols);
                    locale->SetIgnoreWidth(flags->FIgnoreWidth);
                    locale->SetUseStringSort(flags->FUseStringSort);
                }
            }
            keyField = text;
        }
        else
            keyField = key->Add(fieldNo);
        keyField->SetAscend(!item->FDescending);
        keyField->SetNullBehaviour(item->FNullBehaviour);
    }
    return index.release();
}

// Gives the index of the result field that an ORDER BY name means, trying exact matches before
// looser ones, and raises an error when none fits.
int32_t TqmSqlSELECT::ResolveOrderColumn(TqmSqlContext*, TqmSqlTableProxy& Table, const std::u16string& Name)
{
    // The field of the result that stands for an output column.
    auto fieldOf = [&](const std::u16string& aOutput) -> int32_t
    {
        // Looks for the full name first, then for the part after the dot, and last for a field
        // whose own part after the dot is equal. Two such fields, say "t.a" and "u.a" for "a", are
        // an error and not a choice.
        if (TqmSqlFieldProxy* field = Table.FieldByName(aOutput)) return field->Index();
        const std::u16string part = ColumnPart(aOutput);
        if (TqmSqlFieldProxy* field = Table.FieldByName(part)) return field->Index();
        int32_t found = -1;
        for (int32_t i = 0; i < Table.FieldCount(); ++i)
            if (SqlSameText(ColumnPart(Table.FieldC(i)->Name()), part))
            {
                if (found >= 0)
                    throw EqmInternalSQLException(u"Ambiguous unqualified column reference: \"%s\"", {part});
                found = i;
            }
        if (found < 0) RaiseUnknownColumn(part);
        return found;
    };
    const std::u16string name = SqlDequote(Name);
    // An output column's own name goes before any table column of that name.
    if (Columns().Exists(name)) return fieldOf(name);
    const size_t dot = name.find(u'.');
    if (dot != std::u16string::npos)
    {
        const std::u16string table = name.substr(0, dot);
        const std::u16string column = name.substr(dot + 1);
        // Finds a column by what it selects, not by its name: with t.a selected under the name x,
        // ORDER BY t.a leads to the field x.
        for (int32_t i = 0; i < Columns().Count(); ++i)
        {
            TqmColumn* output = Columns().GetColumn(i);
            std::u16string t, c;
            auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(output->Info());
            if (expression && expression->IsColumn(t, c) && SqlSameText(t, table) && SqlSameText(c, column))
                return fieldOf(output->Name());
        }
        // Here the table part no longer counts: ORDER BY t.x also takes an output column named x.
        for (int32_t i = 0; i < Columns().Count(); ++i)
            if (SqlSameText(Columns().GetColumn(i)->Name(), column))
                return fieldOf(Columns().GetColumn(i)->Name());
        if (TqmSqlFieldProxy* field = Table.FieldByName(column)) return field->Index();
        RaiseUnknownColumn(Name);
    }
    // Unqualified: an output column that is this column of some table, whole, before one whose name
    // merely contains it.
    const std::u16string wanted = u"." + Upper(name);
    // For "key" this takes "t.key" even when "t.keyword" stands before it in the list.
    for (int32_t i = 0; i < Columns().Count(); ++i)
        if (SqlSameText(ColumnPart(Columns().GetColumn(i)->Name()), name) &&
            Columns().GetColumn(i)->Name().find(u'.') != std::u16string::npos)
            return fieldOf(Columns().GetColumn(i)->Name());
    // The looser test: "key" is looked for as ".KEY", which "T.KEYWORD" contains, so the first
    // such column is taken when no whole name matched.
    for (int32_t i = 0; i < Columns().Count(); ++i)
        if (Upper(Columns().GetColumn(i)->Name()).find(wanted) != std::u16string::npos)
            return fieldOf(Columns().GetColumn(i)->Name());
    RaiseUnknownColumn(Name);
}

} // namespace qm
