// The row builder's two-table toolbox: which of two sources is iterated first, the estimated row
// count of a source under its filters, the factors of the enclosing WHERE that restrict one table
// alone, and the index range such filters put on a table. Filter ranges only narrow what is read;
// every filter is still tested on each row by whoever reads the table.

#include "platform/Format.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>

namespace qm
{

bool TqmSqlRowBuilder::ChooseDriverTable(TqmSqlRowRange* New, TqmSqlRowRange* Old,
                                         TqmSqlFilterList* NewFilters, TqmSqlFilterList* OldFilters)
{
    const std::u16string newName = TableDisplayName(New->Table());
    const std::u16string oldName = TableDisplayName(Old->Table());
    LogVerbose(u"Deciding on better table for resolving relation between " + newName + u" and " + oldName);
    LogVerbose(u"Estimating participating keys ...");
    if (New->Table()->IsJoinResult && !Old->Table()->IsJoinResult) return false;
    if (Old->Table()->IsJoinResult && !New->Table()->IsJoinResult) return true;
    TqmSqlFilterList newOwn, oldOwn;
    if (!NewFilters && !OldFilters)
    {
        DeriveJoinFilters(New->Table(), Old->Table(), newOwn, oldOwn);
        NewFilters = &newOwn;
        OldFilters = &oldOwn;
    }
    EstimateRangeCount(New, NewFilters);
    EstimateRangeCount(Old, OldFilters);
    const int64_t newEst = New->fEstimatedRangeCount, oldEst = Old->fEstimatedRangeCount;
    auto ranged = [&](TqmSqlTableProxy* aTable)
    { return std::find(fRangedTables.begin(), fRangedTables.end(), aTable) != fRangedTables.end(); };
    const bool newRanged = ranged(New->Table()), oldRanged = ranged(Old->Table());
    LogVerbose(newName + Format(u" has %d estimated keys", {newEst}));
    LogVerbose(oldName + Format(u" has %d estimated keys", {oldEst}));

    auto picked = [&](bool aResult)
    {
        LogVerbose(u"Picked table \"" + (aResult ? oldName : newName) +
                   u"\" as the better table to iterate over first");
        return aResult;
    };
    if (!FOwnerStatement || FOwnerStatement->FeatureEnabled(u"ChooseDriverTableBasedOnFilterOrTemp", true))
    {
        if (oldRanged && !newRanged)
        {
            LogVerbose(oldName + u" chosen based on filter");
            return picked(true);
        }
        if (newRanged && !oldRanged)
        {
            LogVerbose(newName + u" chosen based on filter");
            return picked(false);
        }
        if (New->Table()->IsTemp() && !Old->Table()->IsTemp() && newEst > 10)
        {
            LogVerbose(oldName + u" chosen based on the other being a temp");
            return picked(true);
        }
        if (Old->Table()->IsTemp() && !New->Table()->IsTemp() && oldEst > 10)
        {
            LogVerbose(newName + u" chosen based on the other being a temp");
            return picked(false);
        }
    }
    bool result = oldEst < newEst;
    const double smaller = double(std::min(newEst, oldEst)), larger = double(std::max(newEst, oldEst));
    if ((smaller + 1) / (larger + 1) > 0.1 && New->KeyRelation() && Old->KeyRelation() &&
        New->KeyRelation()->FRelationKeyIsUnique != Old->KeyRelation()->FRelationKeyIsUnique)
    {
        result = New->KeyRelation()->FRelationKeyIsUnique;
        if (result) LogVerbose(u"2 is better, unique relation key");
    }
    return picked(result);
}

void TqmSqlRowBuilder::EstimateRangeCount(TqmSqlRowRange* Range, TqmSqlFilterList* Filters)
{
    TqmSqlTableProxy* table = Range->Table();
    if (Filters && !Filters->empty() && SetFilterRange(table, *Filters))
    {
        if (std::find(fRangedTables.begin(), fRangedTables.end(), table) == fRangedTables.end())
            fRangedTables.push_back(table);
    }
    uint32_t count = 0;
    if (table->RangedKeyCount(count) != 0) count = table->GetRecordCount();
    Range->fEstimatedRangeCount = count;
}

void TqmSqlRowBuilder::DeriveJoinFilters(TqmSqlTableProxy* Table1, TqmSqlTableProxy* Table2,
                                         TqmSqlFilterList& Filters1, TqmSqlFilterList& Filters2)
{
    auto* select = dynamic_cast<TqmSqlSELECT*>(FOwnerSelect);
    TqmSqlCondExp* where = select ? select->FCondExpWhere : nullptr;
    // A joined table's builder sees the enclosing WHERE only through clones made in the join's scope:
    // the WHERE's own columns name the join's result, and resolving them while that result is being
    // built would rebind the result under this builder.
    if (!where || where != FJoinCondition || where->CondTermCount() == 0) return;
    // A side an outer join completes with NULLs is never filtered: a partner it loses would come out
    // as no partner.
    for (int32_t i = 0; i < FSources.Count() && OuterJoinMode != jmNone; ++i)
    {
        if (SideMayBeFiltered(i)) continue;
        if (FSources.GetItem(i)->Table() == Table1) Table1 = nullptr;
        if (FSources.GetItem(i)->Table() == Table2) Table2 = nullptr;
    }
    if (!Table1 && !Table2) return;
    TqmSqlCondTerm* first = where->GetCondTerm(0);
    for (int32_t f = 0; f < first->CondFactorCount(); ++f)
    {
        TqmSqlCondFactor* factor = first->GetCondFactor(f);
        // Only a factor every OR term holds restricts every row of the result.
        bool common = true;
        for (int32_t t = 1; t < where->CondTermCount() && common; ++t)
        {
            TqmSqlCondTerm* term = where->GetCondTerm(t);
            bool found = false;
            for (int32_t g = 0; g < term->CondFactorCount() && !found; ++g)
                found = term->GetCondFactor(g)->Equals(factor);
            common = found;
        }
        if (!common || dynamic_cast<TqmSqlCPUnique*>(factor->FCondPrimary)) continue;
        try
        {
            if (factor->RefersToContextVars(FContext)) continue;
            if (Table1 && factor->IsConstantFilterOn(FContext, Table1))
                Filters1.push_back(factor);
            else if (Table2 && factor->IsConstantFilterOn(FContext, Table2))
                Filters2.push_back(factor);
        }
        catch (...)
        {
            // A factor that cannot answer is simply not pushed down.
        }
    }
}

TqmSqlFilterList& TqmSqlRowBuilder::RunJoinFilters(TqmSqlTableProxy* Table)
{
    // The owner stays for the builder's life: its class is looked up once.
    if (!fRunFiltersSelectKnown)
    {
        fRunFiltersSelect = SqlNodeAs<TqmSqlSELECT>(FOwnerSelect);
        fRunFiltersSelectKnown = true;
    }
    const void* where = fRunFiltersSelect ? fRunFiltersSelect->FCondExpWhere : nullptr;
    if (where != fRunFiltersWhere || OuterJoinMode != fRunFiltersMode)
    {
        fRunFilters.clear();
        fRunFiltersWhere = where;
        fRunFiltersMode = OuterJoinMode;
    }
    for (TRunFilters& kept : fRunFilters)
        if (kept.Table == Table) return kept.Filters;
    TqmSqlFilterList filters, none;
    DeriveJoinFilters(Table, nullptr, filters, none);
    fRunFilters.push_back({Table, std::move(filters)});
    return fRunFilters.back().Filters;
}

bool TqmSqlRowBuilder::SetFilterRange(TqmSqlTableProxy* Table, TqmSqlFilterList& Filters)
{
    LogVerbose(u"");
    LogVerbose(u"Applying join filter range for " + TableDisplayName(Table));
    TqmSqlRangeLogger logger;
    if (VerboseLogging()) logger = [this](const std::u16string& aLine) { LogVerbose(aLine); };
    return TqmSqlRowRange::ApplyFilterRange(FContext, Table, Filters, logger);
}

} // namespace qm
