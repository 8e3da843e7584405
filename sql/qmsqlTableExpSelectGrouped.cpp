// The grouped paths of a SELECT. GROUP BY copies the group columns and the aggregates' arguments of
// every qualifying row into a grouping table, brings it into group order (the rows already come in it
// when the single source was read through an index on the group columns, else one sort) and walks it
// once, writing a row per group that passes HAVING. Without GROUP BY the whole row set is one group:
// COUNT(*) of a whole table asks for the record count and reads no row; a select list of pure
// aggregates feeds the counters straight from the row builder (MIN or MAX of one column through an
// index reads up to the first value that is not NULL); any other list goes through an intermediate
// table.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllUtils.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpAggCounters.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlKeyIterateInfo.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrTimeoutHandling.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace qm
{

namespace
{

// Deleter that lets a unique_ptr hold objects which must go back through qmFree and not through
// delete. Once a pointer is released from such a holder, the code that took it has to call qmFree
// itself, as the catch blocks further down do.
struct TFree
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TOwnedTable = std::unique_ptr<TqmSqlTableProxy, TFree>;

// The types whose key fields are built as text key fields, with case and locale settings. Any
// other type gets a plain key field. MIN and MAX of these types also do without the index
// shortcut.
bool IsTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

// A GROUP BY column may name a table inside a joined FROM item as well as the item itself; a derived
// table's rows stand for any name, its column then being checked when it is bound.
bool NamesTableIn(TqmSqlTableRef* aRef, const std::u16string& aTable)
{
    if (SqlSameText(aTable, aRef->AliasText()) || SqlSameText(aTable, aRef->TableNameText())) return true;
    TqmSqlTableExp* expression = aRef->FTableExp;
    if (!expression) return false;
    // Both sides of a join are searched in depth, so for (a JOIN b) JOIN c the name a is found by
    // going down twice. Either side may be absent.
    if (TqmSqlJoinTableExp* join = expression->Join())
        return (join->TableRef1() && NamesTableIn(join->TableRef1(), aTable)) ||
               (join->TableRef2() && NamesTableIn(join->TableRef2(), aTable));
    // A nested or non-join expression accepts any name here. A wrong one is only caught later,
    // when BindColumn finds no source for the column.
    return expression->FNestedTableExp || expression->FNonJoinTableExp;
}

// Strips spaces only, not tabs or line breaks. For "  a b " the first kept position is 2 and the
// last is 4, so 3 characters remain: "a b". Text of nothing but spaces leaves early with an empty
// string, as the length could not be computed without a first position.
std::u16string Trimmed(const std::u16string& aText)
{
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

[[noreturn]] void RaiseNotNumeric(TqmSqlAggregate* aAggregate)
{
    throw EqmInternalSQLException(u"The %s aggregate function requires a numeric expression as its argument.",
                                  {std::u16string(SqlAggregateName(aAggregate->FAgFunction))});
}

// Stops at the first aggregate whose argument type it does not accept. COUNT(*) has no argument
// expression and is passed over. It runs before the intermediate fields are defined, so a bad
// argument fails before a table is made for it.
void CheckArgumentTypes(TqmSqlContext* Context, const std::vector<TqmSqlAggregate*>& aAggregates)
{
    for (TqmSqlAggregate* aggregate : aAggregates)
        if (aggregate->FSimpleExpression &&
            !aggregate->ValidType(aggregate->FSimpleExpression->GetType(Context)))
            RaiseNotNumeric(aggregate);
}

// The intermediate field of an aggregate's argument: COUNT(*) a Double, AVG a Double of 2 decimals,
// the others the argument's type.
void AddAggregateFields(TqmSqlContext* Context, TqmSqlFieldDefList& aDefs,
                        const std::vector<TqmSqlAggregate*>& aAggregates, bool aFlagged)
{
    // Fields are added in list order, and the callers count on it: aggregate j is found at field j
    // of the fields added here, after any group columns already in the definitions.
    for (size_t j = 0; j < aAggregates.size(); ++j)
    {
        TqmSqlAggregate* aggregate = aAggregates[j];
        // The index at the end keeps names apart when the same aggregate occurs twice: SUM(a) in
        // the select list and again in HAVING get the endings $0 and $1.
        const std::u16string name =
            SqlSafeName(aggregate->GetTitle(true) + u"$" + Format(u"%d", {int64_t(j)}));
        TqmFieldType type = qmtDouble;
        int32_t size = 0, decimals = 0;
        if (TqmSqlSimpleExpression* argument = aggregate->FSimpleExpression)
        {
            // AVG keeps the Double type set above whatever its argument is, so an integer column
            // averaged here is stored as a Double with 2 decimals.
            if (aggregate->FAgFunction == agAvg)
                decimals = 2;
            else
            {
                type = argument->GetType(Context);
                size = argument->GetSize(Context);
                decimals = argument->GetDecimals(Context);
            }
        }
        aDefs.AddField(name, u"", type, size, decimals, 1, 1, false, dtNull, Variant::Null(), false,
                       aggregate->FSimpleExpression ? aggregate->FSimpleExpression->GetLocaleDesc(Context)
                                                    : nullptr,
                       aFlagged, nullptr);
    }
}

// Column references of the output expressions and HAVING outside aggregates are pointed at the
// grouping table's fields while the groups are written; the old bindings come back at the end.
class TGroupRebinding
{
  public:
    // Restoring in reverse order means the oldest binding wins should a reference have been
    // recorded more than once. It also runs when Rebind throws half way, so the statement's tree
    // does not keep pointers into a grouping table that is about to be freed.
    ~TGroupRebinding()
    {
        for (auto it = fOld.rbegin(); it != fOld.rend(); ++it)
            it->first->SetField(it->second);
    }

    void Rebind(TqmSqlContext* Context, TqmSqlNode* aRoot, const std::vector<TqmSqlFieldProxy*>& aSources,
                TqmSqlTableProxy* aGroupingTable)
    {
        // FCondExpHaving is passed in without a test and is null when the statement has no HAVING.
        if (!aRoot) return;
        aRoot->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode);
                // References inside an aggregate keep their binding. Their values reach the
                // counter by another way: through the aggregate's own intermediate field, or by
                // evaluating the argument on the source row.
                if (!ref || ref->IsOwnedByAggregate()) return;
                TqmSqlFieldProxy* field = ref->GetField(Context, false);
                if (!field) return;
                // Fields are matched by identity, not by name. The index serves both lists,
                // because the group columns are the first fields of the grouping table: with GROUP
                // BY a, b a reference to b matches k = 1 and then reads grouping field 1.
                for (size_t k = 0; k < aSources.size(); ++k)
                    if (aSources[k] == field)
                    {
                        fOld.emplace_back(ref, field);
                        ref->SetField(aGroupingTable->FieldC(int32_t(k)));
                        return;
                    }
                // A column that is not grouped has no single value for the group, so it is
                // refused. A reference to an enclosing statement's row is constant here and keeps
                // its binding.
                if (!ref->FIsOuterReference)
                    throw EqmInternalSQLException(u"The column reference \"%s\" must either appear in the "
                                                  u"grouping list or in an aggregate expression",
                                                  {field->Name()});
            },
            nullptr, false);
        // Without group columns there is nothing to point elsewhere, and the first walk has served
        // purely as a check. Callers without GROUP BY use it that way and pass a null table, which
        // is then never touched.
        if (aSources.empty()) return;
        // A subquery's references to this SELECT's rows read the group too (HAVING EXISTS (... WHERE
        // i.x = g.x)); its own columns are left alone. It is bound first, so that a later bind does not
        // take the references back to the source rows.
        aRoot->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (auto* select = dynamic_cast<TqmSqlSELECT*>(aNode); select && !select->IsBound())
                    select->Bind(false, Context);
                auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode);
                if (!ref || ref->IsOwnedByAggregate()) return;
                // Bound here: some predicates (IN, quantified comparisons) bind their columns only when
                // first evaluated, which would be too late to read the group.
                TqmSqlFieldProxy* field = ref->GetField(Context, false);
                // Only references that leave their own SELECT are candidates. A reference moved by
                // the first walk now yields a grouping field, which is in no source list, so it is
                // not recorded a second time.
                if (!ref->FIsOuterReference) return;
                for (size_t k = 0; field && k < aSources.size(); ++k)
                    if (aSources[k] == field)
                    {
                        fOld.emplace_back(ref, field);
                        ref->SetField(aGroupingTable->FieldC(int32_t(k)));
                        return;
                    }
            },
            nullptr, true);
    }

  private:
    // Each reference with the field it had before. The list grows over several Rebind calls on one
    // object, one for each output column and one for HAVING.
    std::vector<std::pair<TqmSqlFieldRef*, TqmSqlFieldProxy*>> fOld;
};

// The counters live for one run.
struct TCounters
{
    // Held by reference, so the vector has to outlive this object.
    std::vector<TqmSqlAggregate*>& Aggregates;
    ~TCounters()
    {
        // Runs on the error path too. If creating one counter throws, DeleteCounter is also called
        // on the aggregates whose counter was not yet made.
        for (TqmSqlAggregate* aggregate : Aggregates)
            aggregate->DeleteCounter();
    }
};

// Used inside catch blocks that rethrow afterwards. An exception from the abort itself would
// replace the error that caused it, so it is swallowed and the caller's throw passes on the first
// one.
void AbortQuietly(TqmSqlDatabaseProxy* aDatabase)
{
    try
    {
        aDatabase->AbortTransaction();
    }
    catch (...)
    {
    }
}

} // namespace

// The order found here, select list from left to right and then HAVING, fixes the numbering of the
// intermediate fields and of the counters. Equal aggregates are not merged: SELECT SUM(a) ...
// HAVING SUM(a) > 5 gives two entries, each with its own field and counter.
void TqmSqlSELECT::CollectAggregates(std::vector<TqmSqlAggregate*>& List)
{
    List.clear();
    auto collect = [&](TqmSqlNode* aNode, void*)
    {
        if (auto* aggregate = dynamic_cast<TqmSqlAggregate*>(aNode)) List.push_back(aggregate);
    };
    for (int32_t i = 0; i < Columns().Count(); ++i)
        if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info()))
            expression->Traverse(collect, nullptr, false);
    if (FCondExpHaving) FCondExpHaving->Traverse(collect, nullptr, false);
}

// An early check of the select list that works on names. Expressions such as a + 1 pass here, and
// their columns are checked on the bound fields when Rebind walks them.
void TqmSqlSELECT::CheckGroupedSelection(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < FSelectionList->Count(); ++i)
    {
        TqmSqlSelection* item = FSelectionList->GetSelection(i);
        TqmSqlSimpleExpression* expression = item->FSimpleExpression;
        expression->GetType(Context);
        if (expression->IsAggregateExpression(true)) continue;
        std::u16string table, column;
        if (expression->IsColumn(table, column))
        {
            bool grouped = false;
            // Only the column name is compared, without its table, and both sides lose their
            // quotes first so that "a" and a count as the same column.
            for (int32_t g = 0; g < FGroupColumnList->Count() && !grouped; ++g)
                grouped = SqlSameText(
                    SqlDequote(static_cast<TqmSqlGroupColumn*>(FGroupColumnList->GetItem(g))->FieldNameStr()),
                    SqlDequote(column));
            if (!grouped)
                RaiseStatementError(
                    u"Column references must either be in aggregate functions or grouped on: \"" +
                    Trimmed(item->ToString()) + u"\"");
            continue;
        }
        // Only the first factor of the first term is looked at. The null tests cover an expression
        // without terms or a term without factors.
        TqmSqlTerm* term = expression->TermCount() > 0 ? expression->GetTerm(0) : nullptr;
        TqmSqlFac* first = term && term->FactorCount() > 0 ? term->GetFactor(0) : nullptr;
        if (first && first->IsCorrelatedSubquery(Context))
            RaiseStatementError(u"The selection must be either a columnd reference or an aggregate: \"" +
                                Trimmed(item->ToString()) + u"\"");
    }
}

// The counterpart for statements without GROUP BY: there is no grouping list to look in, so an
// expression that refers to a column has to be an aggregate. Constants pass, since they do not
// depend on a row.
void TqmSqlSELECT::CheckAggregateSelection(TqmSqlContext* Context)
{
    for (int32_t i = 0; i < FSelectionList->Count(); ++i)
    {
        TqmSqlSelection* item = FSelectionList->GetSelection(i);
        TqmSqlSimpleExpression* expression = item->FSimpleExpression;
        expression->GetType(Context);
        if (expression->IsColumnRefExpr() && !expression->IsAggregateExpression(true))
            RaiseStatementError(u"Column references must either be in aggregate functions or grouped on: \"" +
                                Trimmed(item->ToString()) + u"\"");
    }
}

void TqmSqlSELECT::EnsureRowBuilder(TqmSqlContext* Context)
{
    // The builder outlives a run and is used again with its sources in place. Only the column list
    // is emptied, so Limit, LimitStart, LoopProc and the order descriptor still hold the values of
    // the run before, and each caller has to set them anew.
    if (FRowBuilder)
    {
        FRowBuilder->ClearColumnList();
        return;
    }
    FRowBuilder.reset(qmNew<TqmSqlRowBuilder>(Context, this, Database(), ParentBlock(), FCondExpWhere,
                                              CopyBlobs(), IsView()));
    for (int32_t i = 0; i < fTablesReferencedByOrder.Count(); ++i)
        FRowBuilder->Sources().Add(qmNew<TqmSqlRowRange>(fTablesReferencedByOrder.GetItem(i)->Table()));
}

// Runs the prepared builder in a transaction of its own. With a Target the rows are posted to it
// in a batch; with a null Target nothing is stored here and the caller's LoopProc takes the rows.
// The columns, limits and order have to be set before the call.
void TqmSqlSELECT::RunRowBuilder(TqmSqlContext* Context, TqmSqlTableProxy* Target, int32_t& RecordsRead)
{
    TqmSqlRowBuilder& builder = *FRowBuilder;
    builder.TargetTable = Target;
    TqmSqlDatabaseProxy* database = Database();
    qmSqlStartResultTransaction(database);
    try
    {
        if (Target) Target->BeginBatchPostMode();
        try
        {
            builder.Execute(Context, UseIndexes(), RecordsRead);
            if (Target) Target->EndBatchPostMode(false);
        }
        catch (...)
        {
            // The mode is tested first because the failure may have come from EndBatchPostMode
            // itself, after the batch was left. The batch is closed before the outer handler
            // aborts the transaction.
            if (Target && Target->InBatchPostMode()) Target->EndBatchPostMode(true);
            throw;
        }
        database->Commit();
    }
    catch (...)
    {
        AbortQuietly(database);
        throw;
    }
}

// Writes one output row from the present state of the counters and bindings, so it has to be
// called after the group's last Update and before the counters are reset or deleted. The caller
// provides the transaction.
bool TqmSqlSELECT::WriteAggregateRow(TqmSqlContext* Context, TqmSqlTableProxy& Table)
{
    // HAVING must be true: an unknown result drops the row just as false does. If SUM(a) is NULL,
    // HAVING SUM(a) > 5 is unknown and no row is written.
    if (FCondExpHaving && FCondExpHaving->AsBoolean(Context) != tsbTrue) return false;
    Table.Insert();
    for (int32_t i = 0; i < Columns().Count() && i < Table.FieldCount(); ++i)
    {
        auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        Table.FieldC(i)->SetValue(expression->GetValue(Context), false, true);
    }
    Table.Post(false);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// GROUP BY

TqmSqlTableProxy* TqmSqlSELECT::ExecuteGroupBy(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead)
{
    // There are two ways to the result: reading the groups straight off an index, or collecting
    // rows in a grouping table that is then walked. Both end in FinishGroupedResult followed by
    // ApplyTop, and the caller receives the table.
    LogNormal(u"Grouped query");
    const uint32_t started = GetTickCount();
    // Whichever way is taken, the rows are computed into a temporary table, so the result cannot
    // be a live one.
    RequestLive = false;
    std::vector<TqmSqlAggregate*> aggregates;
    // The index way is only tried when rows are wanted. KeyIteratedRows may still decline by
    // returning false; the table made for it is then freed at the end of the block and the general
    // way below starts afresh.
    if (TqmSqlKeyIterateInfo keys; aNeedData && FindGroupingIndex(Context, keys))
    {
        LogVerbose(u"Aggregates can be built on the fly using an index.");
        std::unique_ptr<TqmSqlFieldDefList, TFree> defs(BuildResultFieldDefs(Context));
        TOwnedTable result(Database()->CreateTemporaryTableWithoutIndex(this, defs.get()));
        if (KeyIteratedRows(Context, keys, *result))
        {
            // The builder did not run on this way and may not exist yet. One left from an earlier
            // run could still carry that run's limit and sorted state.
            if (FRowBuilder)
            {
                FRowBuilder->Limit = -1;
                FRowBuilder->SortedState = ssUnordered;
            }
            TqmSqlTableProxy* table = result.release();
            try
            {
                FinishGroupedResult(Context, table, aNeedData);
                ApplyTop(table);
            }
            catch (...)
            {
                // The table has left its holder by now, so it is detached from its owner and freed
                // by hand before the error goes on.
                table->SetOwner(nullptr);
                qmFree(table);
                throw;
            }
            return table;
        }
    }
    LogVerbose(u"Building sorted intermediate result");

    // Layout of the grouping table: the group columns first, then one field per aggregate. GROUP
    // BY a, b with SUM(c) and COUNT(*) gives keys in fields 0 and 1 and arguments in fields 2 and
    // 3.
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
    std::vector<TqmSqlFieldProxy*> sources;
    std::set<std::u16string, TqmTextOrdinalLess> names;
    for (int32_t g = 0; g < FGroupColumnList->Count(); ++g)
    {
        auto* column = static_cast<TqmSqlGroupColumn*>(FGroupColumnList->GetItem(g));
        const std::u16string table = SqlDequote(column->TableNameStr());
        const std::u16string field = SqlDequote(column->FieldNameStr());
        // An unqualified column is let through and left to BindColumn. A qualified one must name a
        // referenced table or an alias; only if neither fits are the joined FROM items searched.
        bool known =
            table.empty() || fTablesReferencedByOrder.IndexOf(u"", table) >= 0 || TableAliases.count(table);
        for (int32_t t = 0; !known && t < fTablesReferencedByOrder.Count(); ++t)
            known = NamesTableIn(fTablesReferencedByOrder.GetItem(t)->TableRef2, table);
        if (!known)
            throw EqmInternalSQLException(
                u"Grouping field \"%s\" references a table that is not valid in this context.",
                {Trimmed(column->ToString())});
        bool outer = false;
        TqmSqlFieldProxy* source = BindColumn(Context, false, u"", table, field, column->FieldNameLoc(),
                                              column, bsNormal, outer, true);
        if (!source) RaiseInvalidColumnReference(table + u"." + field + column->FieldNameLoc());
        const std::u16string name = SqlSafeName(table.empty() ? field : table + u"." + field);
        // Repeats are recognised by the name as qualified in the statement: GROUP BY a, a is
        // refused, while a and t.a are two different names and give two key fields.
        if (!names.insert(name).second) throw EqmInternalSQLException(u"Duplicate Group by item: " + name);
        sources.push_back(source);
        defs->AddField(name, u"", source->GetType(), source->GetSize(), source->GetDecimals(), 1, 1, false,
                       dtNull, Variant::Null(), false, source->GetLocaleDesc(), false, nullptr);
    }
    // Also the offset of the first aggregate field: the argument of aggregate j is field
    // groupCount + j from here on.
    const int32_t groupCount = int32_t(sources.size());
    CollectAggregates(aggregates);
    CheckArgumentTypes(Context, aggregates);
    AddAggregateFields(Context, *defs, aggregates, true);
    CheckGroupedSelection(Context);
    TOwnedTable grouping(Database()->CreateTemporaryTableWithoutIndex(this, defs.get()));
    grouping->DebugComment = u"grouping table for \"" + ToString() + u"\"";

    // A WHERE that is constant and not true, such as 1 = 0, lets no row through. The read and the
    // grouping are both skipped, and the result stays empty because no group exists.
    const bool staticFalse = FCondExpWhere && FCondExpWhere->HasStaticValue(Context) == hsvYes &&
                             FCondExpWhere->AsBoolean(Context) != tsbTrue;
    if (aNeedData && !staticFalse)
    {
        EnsureRowBuilder(Context);
        TqmSqlRowBuilder& builder = *FRowBuilder;
        for (int32_t g = 0; g < groupCount; ++g)
            builder.AddColumnField(sources[size_t(g)], grouping->FieldC(g));
        for (size_t j = 0; j < aggregates.size(); ++j)
        {
            // A plain column is copied as it is; any other argument is evaluated per row.
            TqmSqlFieldProxy* field = nullptr;
            TqmSqlSimpleExpression* argument = aggregates[j]->FSimpleExpression;
            // The types have to agree for a direct copy. AVG of an integer column fails this test,
            // since its field is a Double, and goes through the expression instead. COUNT(*) has a
            // null argument and takes that branch as well.
            if (argument && argument->IsField(Context, field) && field &&
                field->GetType() == grouping->FieldC(groupCount + int32_t(j))->GetType())
                builder.AddColumnField(field, grouping->FieldC(groupCount + int32_t(j)));
            else
                builder.AddColumnExpression(argument, grouping->FieldC(groupCount + int32_t(j)));
        }
        // Clears what an earlier run may have left in the builder. No limit may apply to this
        // read, since TOP counts groups and not source rows; ApplyTop cuts the finished result.
        builder.LoopProc = nullptr;
        builder.Limit = -1;
        builder.LimitStart = 0;
        builder.LimitDependsOnMatchingSort = false;
        builder.SetOrderByDescriptor(nullptr);
        builder.SortedState = ssUnordered;
        if (fTablesReferencedByOrder.Count() == 1)
        {
            // The groups come in order when the table is read through an index on the group columns:
            // key i names the output position i of the scope.
            TqmSqlTableProxy* table = fTablesReferencedByOrder.GetItem(0)->Table();
            // This descriptor only states the order that is wanted; no index is created by it.
            // Duplicates are allowed because the rows of one group share their key.
            std::unique_ptr<TqmIndexDescriptor, TFree> index(TqmIndexDescriptor::CreateStandalone(
                0, u"GroupByIndex", 0, TqmCompKeyDescriptor::StaticClass()));
            index->SetDups(idAll);
            auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
            FOrderByScope.Clear();
            for (int32_t g = 0; g < groupCount; ++g)
            {
                TqmSqlFieldProxy* source = sources[size_t(g)];
                // A group column that does not belong to the single source, such as an outer
                // reference, ends the key early. The count test below then fails and no order is
                // asked for.
                if (source->OwnerTable() != table) break;
                if (IsTextType(source->GetType()))
                {
                    auto* text = static_cast<TqmTextKeyFieldDescriptor*>(
                        key->Add(g, TqmExtTextKeyFieldDescriptor::StaticClass()));
                    text->SetIgnoreCase(false);
                    // The groups compare under the column's locale and flags: an index that ignores
                    // width or kana type would interleave values the groups keep apart.
                    TqmLocaleDescriptor* locale = text->AddLocaleDescriptor();
                    if (TqmLocaleDescriptor* own = source->GetLocaleDesc())
                    {
                        locale->SetLocale(own->Locale());
                        locale->SetFlags(own->Flags());
                    }
                    else
                        locale->SetLocale(uint32_t(Database()->LCID()));
                }
                else
                    key->Add(g);
                FOrderByScope.AddColumn(ColumnAliasOf(this, table, source->Name()));
            }
            // A key on only some of the group columns would leave equal groups scattered, so the
            // order is requested for the whole list or not at all. When it is not, the descriptor
            // is freed with its holder.
            if (key->KeyFieldCount() == groupCount)
            {
                builder.OrderByScope = &FOrderByScope;
                builder.SetOrderByDescriptor(index.release());
            }
        }
        // Rows not read in group order are sorted after: their order is free.
        builder.RowOrderFree = true;
        try
        {
            RunRowBuilder(Context, grouping.get(), RecordsRead);
        }
        catch (...)
        {
            // The flag is put back on both ways out, because the builder is kept for later runs
            // that may need their rows in order.
            builder.RowOrderFree = false;
            throw;
        }
        builder.RowOrderFree = false;
        // Has to be read before the descriptor is removed on the next line. Having asked for an
        // order is not enough: SortedState tells whether the builder really delivered the rows
        // that way.
        const bool ordered = builder.OrderByDescriptor() && builder.SortedState != ssUnordered;
        builder.SetOrderByDescriptor(nullptr);
        if (!ordered)
        {
            // The walk below only compares a row with the group before it, so equal keys must be
            // neighbours. Unsorted keys 1, 2, 1 would give three groups where there are two.
            const uint32_t code = grouping->Sort(
                Context,
                [groupCount](TqmSqlContext*, TqmSqlTableProxy& aTable)
                {
                    std::unique_ptr<TqmIndexDescriptor, TFree> index(TqmIndexDescriptor::CreateStandalone(
                        0, u"GroupByIndex", 0, TqmCompKeyDescriptor::StaticClass()));
                    index->SetDups(idAll);
                    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
                    for (int32_t g = 0; g < groupCount; ++g)
                        if (IsTextType(aTable.FieldC(g)->GetType()))
                            static_cast<TqmTextKeyFieldDescriptor*>(
                                key->Add(g, TqmExtTextKeyFieldDescriptor::StaticClass()))
                                ->SetIgnoreCase(false);
                        else
                            key->Add(g);
                    return index.release();
                });
            // This one code gets a message that names the GROUP BY clause; any other code that is
            // not zero is raised as it is.
            if (code == 12289u)
                throw EqmSqlException(u"Not all columns specified in GROUP BY clause are sortable");
            if (code != 0) throw EqmSqlException(int64_t(code));
        }
        else
            LogVerbose(u"Rows were read in group order");
    }
    LogVerbose(u"Elapsed (intermediate result):" + Format(u"%d", {int64_t(GetTickCount() - started)}));

    // The result: one row per group.
    LogVerbose(u"Grouping result");
    const uint32_t grouped = GetTickCount();
    // The definitions and the table are made even when no rows are wanted, so the caller still
    // gets a result with the right columns.
    std::unique_ptr<TqmSqlFieldDefList, TFree> resultDefs(BuildResultFieldDefs(Context));
    TOwnedTable result(Database()->CreateTemporaryTableWithoutIndex(this, resultDefs.get()));
    if (aNeedData && !staticFalse)
    {
        TqmSqlDatabaseProxy* database = Database();
        qmSqlStartResultTransaction(database);
        int64_t groupsWritten = 0;
        try
        {
            // Declared before the rebinding and therefore destroyed after it: the references
            // return to their source fields first, then the counters go.
            TCounters counters{aggregates};
            // The counters read their arguments from the grouping table, so each Update takes the
            // value of the row the walk stands on.
            for (size_t j = 0; j < aggregates.size(); ++j)
                aggregates[j]->CreateCounter(grouping->FieldC(groupCount + int32_t(j)));
            TGroupRebinding rebinding;
            for (int32_t i = 0; i < Columns().Count(); ++i)
                rebinding.Rebind(Context, static_cast<TqmSqlNode*>(Columns().GetColumn(i)->Info()), sources,
                                 grouping.get());
            rebinding.Rebind(Context, FCondExpHaving, sources, grouping.get());

            const size_t keys = size_t(groupCount);
            // Holds the key values of the current group's first row. A row whose bytes differ from
            // the row before is compared with these.
            std::vector<Variant> last(keys);
            std::vector<uint32_t> lcids(keys, 0u), flags(keys, 0u);
            for (int32_t g = 0; g < groupCount; ++g)
                if (TqmLocaleDescriptor* locale = grouping->FieldC(g)->GetLocaleDesc())
                {
                    lcids[size_t(g)] = locale->Locale();
                    flags[size_t(g)] = locale->Flags();
                }
            // A full copy of the row before the current one. It is needed because a group's end is
            // only noticed when the cursor already stands on the first row of the next group.
            std::vector<uint8_t> previous(size_t(grouping->RecordLen()) + 4);
            // A key whose bytes equal the previous row's is in its group without a comparison of values.
            std::vector<size_t> offsets(keys), lengths(keys);
            std::vector<char> wasNull(keys, 0);
            for (int32_t g = 0; g < groupCount; ++g)
            {
                TqmSqlFieldProxy* field = grouping->FieldC(g);
                // The distance from the start of the record fits any buffer with this layout. A
                // field that begins 8 bytes into the record is found at previous.data() + 8 in the
                // copy.
                offsets[size_t(g)] = size_t(field->GetFieldBuffer() - grouping->RecordBuffer());
                lengths[size_t(g)] = size_t(field->GetPhysicalSize());
            }
            bool haveGroup = false;
            int64_t counter = 0;
            auto writeGroup = [&]()
            {
                // The expressions see the group's last row.
                uint8_t* current = grouping->SwapRecordBuffer(previous.data());
                try
                {
                    Context->IncGeneration();
                    if (WriteAggregateRow(Context, *result)) ++groupsWritten;
                }
                catch (...)
                {
                    // The table must get its own buffer back even after an error, since previous
                    // is a local vector and is freed when this block is left.
                    grouping->SwapRecordBuffer(current);
                    throw;
                }
                grouping->SwapRecordBuffer(current);
                // Done after the row is written, because HAVING and the output columns read the
                // counters. A group rejected by HAVING resets them too, or its values would run
                // into the next group.
                for (TqmSqlAggregate* aggregate : aggregates)
                    aggregate->ResetCounters();
            };
            result->BeginBatchPostMode();
            try
            {
                grouping->Iterate(
                    [&](void*)
                    {
                        bool newGroup = !haveGroup;
                        // The loop does not stop at the first differing key, because wasNull has
                        // to be brought up to date for each key before the next row is looked at.
                        for (int32_t g = 0; g < groupCount; ++g)
                        {
                            TqmSqlFieldProxy* field = grouping->FieldC(g);
                            const size_t k = size_t(g);
                            const bool isNull = field->IsNull();
                            // Two NULLs count as equal whatever their buffers hold, so the bytes
                            // are only compared when neither side is NULL.
                            const bool sameBytes =
                                haveGroup && isNull == bool(wasNull[k]) &&
                                (isNull || std::memcmp(field->GetFieldBuffer(), previous.data() + offsets[k],
                                                       lengths[k]) == 0);
                            wasNull[k] = isNull;
                            // Different bytes do not yet mean a different group. Under flags that
                            // ignore case, "ab" after "AB" compares equal and the row stays in the
                            // group. NULL equals NULL here, so all NULL keys form one group.
                            if (!newGroup && !sameBytes)
                                newGroup = CompareVariantsNullEqual(field->GetValue(Context), last[k],
                                                                    lcids[k], flags[k]) != qmSqlCmpEqual;
                        }
                        if (newGroup)
                        {
                            // The order matters: the finished group is written from the old copy
                            // and its counters are reset before the new row is counted. The very
                            // first row has no group before it to write.
                            if (haveGroup) writeGroup();
                            for (int32_t g = 0; g < groupCount; ++g)
                                last[size_t(g)] = grouping->FieldC(g)->GetValue(Context);
                            haveGroup = true;
                        }
                        for (TqmSqlAggregate* aggregate : aggregates)
                            aggregate->Update(Context);
                        // Comes last in the step, since both the byte comparison and writeGroup
                        // above still need the row before.
                        std::memcpy(previous.data(), grouping->RecordBuffer(), size_t(grouping->RecordLen()));
                        // True at every 4096th row, which keeps the cost of the timeout check
                        // small.
                        if ((++counter & 4095) == 0) qmCheckTimeout();
                        return true;
                    },
                    nullptr, false, true);
                // No later row closes the last group, so it is written here. If the grouping table
                // was empty, haveGroup is still false and nothing is written: GROUP BY over no
                // rows gives no rows.
                if (haveGroup) writeGroup();
                result->EndBatchPostMode(false);
            }
            catch (...)
            {
                if (result->InBatchPostMode()) result->EndBatchPostMode(true);
                throw;
            }
            database->Commit();
        }
        catch (...)
        {
            AbortQuietly(database);
            throw;
        }
        LogNormal(u"Groups written:" + Format(u"%d", {groupsWritten}));
    }
    // The grouping rows are dropped before the result is sorted and cut. That is possible because
    // the rebinding ended with the block above and no expression points into this table any more.
    grouping.reset();
    LogNormal(u"Elapsed (grouping):" + Format(u"%d", {int64_t(GetTickCount() - grouped)}));
    TqmSqlTableProxy* table = result.release();
    try
    {
        FinishGroupedResult(Context, table, aNeedData);
        ApplyTop(table);
    }
    catch (...)
    {
        table->SetOwner(nullptr);
        qmFree(table);
        throw;
    }
    return table;
}

// The last steps shared by the grouped and the plain aggregate results. Duplicates are removed
// before sorting, as the copy without them replaces the rows. The caller keeps ownership, and
// frees the table if this throws.
void TqmSqlSELECT::FinishGroupedResult(TqmSqlContext* Context, TqmSqlTableProxy*& Table, bool aNeedData)
{
    // Groups are distinct, their output rows need not be: SELECT DISTINCT count(*) ... GROUP BY b.
    if (FDistinct && aNeedData)
        Table->TransplantCursorFrom(
            Table->CopyUnique(Context, Table->Owner(), true, CopyBlobs(), false, IsView(), false));
    // As the operand of IN or MATCH the result is sorted on all its fields instead, and an ORDER
    // BY of the statement is not applied.
    if (dynamic_cast<TqmSqlIn*>(Parent()) || dynamic_cast<TqmSqlCPMatch*>(Parent()))
        MakeSortedCopy(Table);
    else
        SortGroupedResult(Context, Table, aNeedData);
}

// Sorts the finished result, not the source rows, so the order can rest on aggregate values.
// Without an ORDER BY or without rows it does nothing.
void TqmSqlSELECT::SortGroupedResult(TqmSqlContext* Context, TqmSqlTableProxy*& Table, bool aNeedData)
{
    if (!FOrderList || !aNeedData) return;
    const uint32_t code = Table->Sort(Context, [this](TqmSqlContext* aContext, TqmSqlTableProxy& aTable)
                                      { return BuildOrderByIndex(aContext, aTable); });
    if (code != 0) throw EqmSqlException(int64_t(code));
}

void TqmSqlSELECT::MakeSortedCopy(TqmSqlTableProxy*& Table)
{
    Table->TransplantCursorFrom(Table->CopySortedOnAllFields(Table->Owner()));
}

// ---------------------------------------------------------------------------------------------------
// Aggregates without GROUP BY

TqmSqlTableProxy* TqmSqlSELECT::ExecuteAggregate(TqmSqlContext* Context, bool aNeedData, int32_t& RecordsRead)
{
    // The whole row set is a single group, so the result has one row, or none when HAVING is not
    // true. The cheapest way that fits is taken: the record count, one pass with counters, or an
    // intermediate table.
    RequestLive = false;
    // The record count only equals COUNT(*) when nothing filters or multiplies the rows, hence no
    // WHERE and a single table. HAVING is excluded because this way does not evaluate it.
    if (!FCondExpWhere && !FCondExpHaving && fTablesReferencedByOrder.Count() == 1 &&
        FSelectionList->Count() == 1)
    {
        TqmSqlSelection* item = FSelectionList->GetSelection(0);
        TqmSqlTerm* term = item->FSimpleExpression && item->FSimpleExpression->TermCount() == 1
                               ? item->FSimpleExpression->GetTerm(0)
                               : nullptr;
        auto* factor = term ? dynamic_cast<TqmSqlFacAgg*>(term->SingleFactor()) : nullptr;
        // COUNT(a) has an argument and must leave out NULLs, so it does not qualify. Neither does
        // -COUNT(*), and COUNT(*) + 1 has already failed the test for a single term. The one row
        // returned needs neither DISTINCT nor ORDER BY.
        if (factor && factor->FAggregate && factor->FAggregate->FAgFunction == agCount &&
            !factor->FAggregate->FSimpleExpression && !factor->FUnaryMinus)
            return CountStarResult(item->FColumn ? item->FColumn->ColumnNameStr() : u"COUNT()");
    }
    CheckAggregateSelection(Context);
    std::vector<TqmSqlAggregate*> aggregates;
    CollectAggregates(aggregates);
    EnsureRowBuilder(Context);
    // A single column that is not purely aggregates sends the whole list through the intermediate
    // table. HAVING plays no part in the choice.
    bool pure = true;
    for (int32_t i = 0; i < Columns().Count() && pure; ++i)
    {
        auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        pure = expression && expression->IsPureAggregateExpression();
    }
    TqmSqlTableProxy* table = pure ? AggregateInOnePass(Context, aNeedData, RecordsRead, aggregates)
                                   : AggregateIntermediate(Context, aNeedData, RecordsRead, aggregates);
    try
    {
        FinishGroupedResult(Context, table, aNeedData);
    }
    catch (...)
    {
        table->SetOwner(nullptr);
        qmFree(table);
        throw;
    }
    return table;
}

// The only column is a 64-bit integer, and the source is asked for its count without a row being
// read. The table returned belongs to the caller.
TqmSqlTableProxy* TqmSqlSELECT::CountStarResult(const std::u16string& ColumnName)
{
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
    defs->AddField(ColumnName, u"", qmtInt64, 8, 0, 1, 1, false, dtNull, Variant::Null(), false, nullptr,
                   true, nullptr);
    TOwnedTable result(Database()->CreateTemporaryTableWithoutIndex(this, defs.get()));
    TqmSqlTableProxy* source = fTablesReferencedByOrder.GetItem(0)->Table();
    TqmSqlDatabaseProxy* database = Database();
    qmSqlStartResultTransaction(database);
    try
    {
        result->Insert();
        result->FieldC(0)->SetValue(Variant((long long)source->GetRecordCount()), false, true);
        result->Post(false);
        database->Commit();
    }
    catch (...)
    {
        AbortQuietly(database);
        throw;
    }
    return result.release();
}

// Settles the result's columns, opens a kept or new result, lets the builder feed the counters row
// by row, and then writes the one row in a second transaction. Needs EnsureRowBuilder to have run.
TqmSqlTableProxy* TqmSqlSELECT::AggregateInOnePass(TqmSqlContext* Context, bool aNeedData,
                                                   int32_t& RecordsRead,
                                                   std::vector<TqmSqlAggregate*>& Aggregates)
{
    CheckArgumentTypes(Context, Aggregates);
    // The result's fields: the types a value of its own keeps; integers and singles by the aggregate
    // the column is. The column's own aggregate decides, not the next one in the list: a column of
    // several aggregates (SUM(a) + COUNT(*)) or after a text column would take another column's, and a
    // FLOAT's MIN taken as a COUNT was stored as a whole number.
    std::vector<TResultColumnType> types;
    types.reserve(size_t(Columns().Count()));
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        TqmFieldType type = expression->GetType(Context);
        int32_t size = expression->GetSize(Context);
        const int32_t decimals = expression->GetDecimals(Context);
        // The range test relies on the order of the enumerators from qmtDouble to qmtDateTime.
        const bool ownType = type == qmtBoolean || type == qmtChar || type == qmtWideChar ||
                             (type >= qmtDouble && type <= qmtDateTime) || type == qmtShortString ||
                             type == qmtNullString || type == qmtWideString;
        // Set only when the column is one bare aggregate. SUM(a) + COUNT(*) has two terms, so
        // factor stays null and the type and size of the expression itself are used.
        TqmSqlTerm* term = expression->TermCount() == 1 ? expression->GetTerm(0) : nullptr;
        auto* factor = term ? dynamic_cast<TqmSqlFacAgg*>(term->SingleFactor()) : nullptr;
        // Size and decimals share 20 places: with 4 decimals the size becomes 16.
        if (type == qmtBCD || type == qmtFmtBCD)
            size = 20 - decimals;
        else if (!ownType && factor && factor->FAggregate)
        {
            const TqmSQLAggFunction function = factor->FAggregate->FAgFunction;
            // COUNT is stored as a 64-bit integer whatever it counts. MIN and MAX return one of
            // the argument's values and keep its type and size; the other functions keep the type
            // but get size 8.
            if (function == agCount)
            {
                type = qmtInt64;
                size = 0;
            }
            else if (function != agMin && function != agMax)
                size = 8;
        }
        types.push_back({type, size, type == qmtInt64 && size == 0 ? 0 : decimals});
    }
    // The one-row result of the run before is refilled in place when its columns are still these. DISTINCT
    // and ORDER BY replace or index the result: such a result is never kept.
    const bool keepable = !FDistinct && !FOrderList;
    TqmSqlTableProxy* opened = nullptr;
    // The kept table is taken only if the columns worked out above match its own; otherwise opened
    // stays null and a new table is made below.
    if (const TqmSqlFieldDefList* kept = keepable ? fKeptResult.KeptColumns() : nullptr;
        kept && ColumnsAsKept(Context, *kept, &types))
        opened = fKeptResult.OpenKept(Database(), this);
    FOrderByScope.Clear();
    for (int32_t i = 0; i < Columns().Count(); ++i)
        FOrderByScope.AddColumn(Columns().GetColumn(i)->Name());
    if (!opened)
    {
        std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
        for (int32_t i = 0; i < Columns().Count(); ++i)
        {
            TqmColumn* column = Columns().GetColumn(i);
            auto* expression = static_cast<TqmSqlSimpleExpression*>(column->Info());
            const TResultColumnType& t = types[size_t(i)];
            defs->AddField(column->Name(), u"", t.Type, t.Size, t.Decimals, 1, 1, false, dtNull,
                           Variant::Null(), column->Hidden(), expression->GetLocaleDesc(Context), true,
                           expression);
        }
        // Who owns the definitions differs: they are handed over to fKeptResult, but only lent to
        // CreateTemporaryTableWithoutIndex and freed here afterwards.
        opened = keepable ? fKeptResult.Open(Database(), this, defs.release())
                          : Database()->CreateTemporaryTableWithoutIndex(this, defs.get());
    }
    TOwnedTable result(opened);
    if (!aNeedData)
    {
        // A kept table may still hold the row of the run before, which must not show when only the
        // columns were asked for.
        fKeptResult.EmptyOpened();
        return result.release();
    }
    TqmSqlRowBuilder& builder = *FRowBuilder;

    TCounters counters{Aggregates};
    // These counters evaluate the argument itself on the builder's current source row; there is no
    // intermediate field to read from.
    for (TqmSqlAggregate* aggregate : Aggregates)
        aggregate->CreateCounter(aggregate->FSimpleExpression, Context);
    builder.Limit = -1;
    builder.LimitStart = 0;
    builder.LimitDependsOnMatchingSort = false;
    builder.SetOrderByDescriptor(nullptr);
    // MIN or MAX of one column: read through an index in that order and stop at the first value that
    // is not NULL (an ascending index puts the NULLs first).
    // Not for text: the counter compares texts under the default collation, which no index order
    // need follow (an index on a VARCHAR puts "AB" before "ab", the collation after).
    TqmSqlFieldProxy* shortcut = nullptr;
    // IsField fills shortcut while the condition is being tested. For MIN of an integer column the
    // last test fails, the body is skipped and shortcut stays set. For a text column everything
    // holds and it is cleared. With two aggregates IsField is not reached and shortcut stays null.
    if (Aggregates.size() == 1 &&
        (Aggregates[0]->FAgFunction == agMin || Aggregates[0]->FAgFunction == agMax) &&
        Aggregates[0]->FSimpleExpression && Aggregates[0]->FSimpleExpression->IsField(Context, shortcut) &&
        shortcut && IsTextType(shortcut->GetType()))
        shortcut = nullptr;
    if (shortcut)
    {
        // One value is enough only when the rows come in the order of the key. Without such an
        // order the smallest value may be the last one read, so the limit is tied to a matching
        // sort.
        builder.Limit = 1;
        builder.LimitDependsOnMatchingSort = true;
        std::unique_ptr<TqmIndexDescriptor, TFree> index(TqmIndexDescriptor::CreateStandalone(
            0, u"singlecolumnindex", 0, TqmCompKeyDescriptor::StaticClass()));
        auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
        // The key names position 0 of the scope, which holds the field's name.
        TqmKeyFieldDescriptor* field = IsTextType(shortcut->GetType())
                                           ? key->Add(0, TqmExtTextKeyFieldDescriptor::StaticClass())
                                           : key->Add(0);
        // MIN reads upwards and MAX downwards, so in both cases the first value that is not NULL
        // is the answer.
        field->SetAscend(Aggregates[0]->FAgFunction == agMin);
        if (auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(field))
            if (TqmLocaleDescriptor* locale = shortcut->GetLocaleDesc())
            {
                TqmLocaleDescriptor* copy = text->AddLocaleDescriptor();
                copy->SetLocale(locale->Locale());
                copy->SetFlags(locale->Flags());
            }
        // The scope held the output columns until here. It is replaced so that position 0 is the
        // source column the key refers to.
        FOrderByScope.Clear();
        FOrderByScope.AddColumn(shortcut->Name());
        builder.OrderByScope = &FOrderByScope;
        builder.SetOrderByDescriptor(index.release());
    }
    builder.LoopProc = [&]()
    {
        for (TqmSqlAggregate* aggregate : Aggregates)
            aggregate->Update(Context);
        // Nothing is stored on this way, so RecordsWritten is moved by hand to make the limit
        // work, and only for a real value. With NULL, NULL, 3, 7 in ascending order the first two
        // rows do not count, and 3 reaches the limit of 1.
        if (shortcut && !shortcut->GetValue(Context).IsNull()) ++builder.RecordsWritten;
        return true;
    };
    const bool staticFalse = FCondExpWhere && FCondExpWhere->HasStaticValue(Context) == hsvYes &&
                             FCondExpWhere->AsBoolean(Context) != tsbTrue;
    builder.RowOrderFree = true;
    try
    {
        // With a constant WHERE that is not true no row is read and the counters stay as created.
        // Unlike with GROUP BY, the one result row is still written below if HAVING allows it.
        if (!staticFalse) RunRowBuilder(Context, nullptr, RecordsRead);
    }
    catch (...)
    {
        builder.LoopProc = nullptr;
        builder.RowOrderFree = false;
        builder.SetOrderByDescriptor(nullptr);
        throw;
    }
    // The procedure refers to local variables of this method, while the builder lives on in the
    // SELECT, so it must not stay set after the return. The handler above does the same for the
    // error path.
    builder.LoopProc = nullptr;
    builder.RowOrderFree = false;
    builder.SetOrderByDescriptor(nullptr);
    builder.Limit = -1;
    {
        // A column of this SELECT in HAVING outside an aggregate has no value here.
        TGroupRebinding check;
        // With no sources given this moves nothing; it only throws if HAVING names a column of
        // this SELECT outside an aggregate.
        check.Rebind(Context, FCondExpHaving, {}, nullptr);
    }
    TqmSqlDatabaseProxy* database = Database();
    // The reading had its own transaction, which RunRowBuilder has already committed. This one
    // covers only the writing of the result row.
    qmSqlStartResultTransaction(database);
    try
    {
        // In the transaction that writes the new row: a one-row result takes the former row's place.
        result->BeginBatchPostMode();
        try
        {
            // The refill has to enclose the write, and both stay inside the batch and the
            // transaction, so an error on the way aborts them together.
            fKeptResult.BeginRefill(*result);
            WriteAggregateRow(Context, *result);
            fKeptResult.FinishRefill(*result);
            result->EndBatchPostMode(false);
        }
        catch (...)
        {
            if (result->InBatchPostMode()) result->EndBatchPostMode(true);
            throw;
        }
        database->Commit();
    }
    catch (...)
    {
        AbortQuietly(database);
        throw;
    }
    // Reported only after the commit has succeeded; every error path above leaves before this
    // line.
    fKeptResult.Committed(*result);
    return result.release();
}

// For select lists that mix aggregates with other parts. The first pass stores each row's
// aggregate arguments, the second feeds them to the counters, and the output expressions are then
// evaluated once for the single row.
TqmSqlTableProxy* TqmSqlSELECT::AggregateIntermediate(TqmSqlContext* Context, bool aNeedData,
                                                      int32_t& RecordsRead,
                                                      std::vector<TqmSqlAggregate*>& Aggregates)
{
    CheckArgumentTypes(Context, Aggregates);
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
    // No group columns come first here, so the argument of aggregate j is simply field j.
    AddAggregateFields(Context, *defs, Aggregates, false);
    TOwnedTable intermediate(Database()->CreateTemporaryTableWithoutIndex(this, defs.get()));

    std::unique_ptr<TqmSqlFieldDefList, TFree> resultDefs(qmNew<TqmSqlFieldDefList>());
    FOrderByScope.Clear();
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        TqmColumn* column = Columns().GetColumn(i);
        auto* expression = static_cast<TqmSqlSimpleExpression*>(column->Info());
        // A bare NULL has no type from which a result field could be defined.
        if (expression->IsNullLiteral())
            throw EqmInternalSQLException(u"NULL must be cast to a specific type in this context");
        TqmFieldType type = expression->GetType(Context);
        // Widens the integer types to 64 bits; the range test relies on the order of the
        // enumerators from qmtByte to qmtAutoInc.
        if ((type >= qmtByte && type <= qmtAutoInc) || type == qmtRecRev) type = qmtInt64;
        resultDefs->AddField(column->Name(), u"", type, expression->GetSize(Context),
                             expression->GetDecimals(Context), 1, 1, false, dtNull, Variant::Null(),
                             column->Hidden(), expression->GetLocaleDesc(Context),
                             expression->IsAggregate(true), expression);
        FOrderByScope.AddColumn(column->Name());
    }
    TOwnedTable result(Database()->CreateTemporaryTableWithoutIndex(this, resultDefs.get()));
    // The columns are complete at this point, and errors in them have been raised, without a
    // source row having been read.
    if (!aNeedData) return result.release();

    TqmSqlRowBuilder& builder = *FRowBuilder;
    // Arguments are evaluated per row even when they are plain columns. For COUNT(*) the
    // expression is null.
    for (size_t j = 0; j < Aggregates.size(); ++j)
        builder.AddColumnExpression(Aggregates[j]->FSimpleExpression, intermediate->FieldC(int32_t(j)));
    builder.LoopProc = nullptr;
    builder.Limit = -1;
    builder.LimitStart = 0;
    builder.LimitDependsOnMatchingSort = false;
    builder.SetOrderByDescriptor(nullptr);
    const bool staticFalse = FCondExpWhere && FCondExpWhere->HasStaticValue(Context) == hsvYes &&
                             FCondExpWhere->AsBoolean(Context) != tsbTrue;
    // The rows are read and committed before the result's transaction starts. If the read is
    // skipped, the intermediate table is empty and the walk below finds nothing, but a result row
    // can still be written.
    if (!staticFalse) RunRowBuilder(Context, intermediate.get(), RecordsRead);
    {
        TGroupRebinding check;
        check.Rebind(Context, FCondExpHaving, {}, nullptr);
    }

    TqmSqlDatabaseProxy* database = Database();
    qmSqlStartResultTransaction(database);
    try
    {
        // Lives until the end of the try block, so the counters still exist when WriteAggregateRow
        // reads them.
        TCounters counters{Aggregates};
        for (size_t j = 0; j < Aggregates.size(); ++j)
            Aggregates[j]->CreateCounter(intermediate->FieldC(int32_t(j)));
        int64_t counter = 0;
        // A single walk with no particular order is enough, as there is only one group and no keys
        // to compare.
        intermediate->Iterate(
            [&](void*)
            {
                for (TqmSqlAggregate* aggregate : Aggregates)
                    aggregate->Update(Context);
                if ((++counter & 1023) == 0) qmCheckTimeout();
                return true;
            },
            nullptr, false, false);
        // Called once, after the last Update. When HAVING is not true it writes nothing and the
        // result is returned without a row.
        WriteAggregateRow(Context, *result);
        database->Commit();
    }
    catch (...)
    {
        AbortQuietly(database);
        throw;
    }
    return result.release();
}

} // namespace qm
