// The join order by estimated cost, for an inner join of three to eight sources. Every order of the
// sources is weighed at once over the sets of tables placed outside (dynamic programming over
// subsets): a table placed next is reached through the best key relation whose values come from the
// tables already outside, or scanned when it has none; its cost is the probes or scans times the rows
// arriving at its level, and the rows it passes on are its matches times the selectivity of the
// factors that can be tested at its level. Table sizes come from the cursors' ranged key counts
// under the WHERE's own filters; selectivities of the other factors are fixed guesses (an equality
// with a unique key column one in the table's rows, other equalities a tenth, bounds a third). So a
// selective filter on a small table reached through its key (a region's name in a chain of
// nation and customer) is tested before the wide tables are read.

#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace qm
{

bool ExprDependsOn(TqmSqlNode* Node, TqmSqlContext* Context, TqmSqlTableProxy* Table);

namespace
{

constexpr int32_t cMaxCostSources = 8;
// A probe through an index costs about as much as reading a few rows.
constexpr double cProbeCost = 2.0;
// An automatic join index on a stored table is built anew for each execution.
constexpr double cBuildCostPerRow = 3.0;

// The field is the one column of a unique index of its table.
bool IsUniqueColumn(TqmSqlTableProxy* aTable, TqmSqlFieldProxy* aField)
{
    const int32_t count = aTable->GetIndexCount();
    for (int32_t i = 0; i < count; ++i)
    {
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        aTable->GetIndexProperties(aTable->IndexName(i), dups, filtered, fieldCount, segments, constraint);
        if (dups != idAll && !filtered && segments.size() == 1 && segments[0].FieldNo == aField->Index())
            return true;
    }
    return false;
}

struct TFactorInfo
{
    TqmSqlCondFactor* Factor;
    uint32_t Tables;
    double Selectivity;
};

} // namespace

TqmSqlKeyRelation* TqmSqlRowBuilder::RelationGiven(TqmSqlContext* Context, TqmSqlCondTerm* Term,
                                                   TqmSqlTableProxy* Table,
                                                   const std::vector<TqmSqlTableProxy*>& Unplaced)
{
    if (Table->GetIndexCount() == 0) return nullptr;
    fUnplaced = &Unplaced;
    struct TRestore
    {
        TqmSqlRowBuilder* Builder;
        ~TRestore() { Builder->fUnplaced = nullptr; }
    } restore{this};
    TqmSqlKeyRelation* best = nullptr;
    try
    {
        for (int32_t f = 0; f < Term->CondFactorCount(); ++f)
        {
            TqmSqlCondFactor* factor = Term->GetCondFactor(f);
            factor->ForceCheckIfStatic(Context);
            TqmSqlFieldProxy* field = nullptr;
            TqmSqlRelOp op = roNone;
            TqmSqlNode* argument = nullptr;
            bool sameCase = false, nullTest = false;
            if (!factor->IsRelationTo(Context, Table, field, op, argument, sameCase, nullTest, true) ||
                !field || !UsableOperator(op))
                continue;
            bool dependent = false;
            for (size_t p = 0; p < Unplaced.size() && !dependent; ++p)
                dependent = ExprDependsOn(argument, Context, Unplaced[p]);
            if (dependent) continue;
            std::vector<std::u16string> indexes = IndexesForRelation(Table, field, op, argument, sameCase);
            if (indexes.empty()) continue;
            if (op == roEQ)
                best = BuildEqualKeyRelations(Context, best, Table, Term, factor, field, argument, sameCase,
                                              nullTest, -1, indexes);
            else
                best = BuildRangeKeyRelations(Context, best, Table, Term, factor, field, op, argument,
                                              sameCase, -1, indexes);
        }
    }
    catch (...)
    {
        delete best;
        throw;
    }
    return best;
}

bool TqmSqlRowBuilder::OrderByCost(TqmSqlContext* Context, TqmSqlCondTerm* Term, bool& Optimized)
{
    Optimized = false;
    const int32_t n = FSources.Count();
    if (n < 2 || n > cMaxCostSources || OuterJoinMode != jmNone || ContainsSearch) return false;
    if (FOwnerStatement && !FOwnerStatement->FeatureEnabled(u"JoinOrderByCost", true)) return false;
    std::vector<TqmSqlTableProxy*> tables;
    for (int32_t i = 0; i < n; ++i)
    {
        TqmSqlTableProxy* table = FSources.GetItem(i)->Table();
        // A materialised join result is always read first (see ChooseDriverTable).
        if (table->IsJoinResult || std::find(tables.begin(), tables.end(), table) != tables.end())
            return false;
        tables.push_back(table);
    }

    // Each table's rows, under the WHERE's filters when an index range fits them.
    const size_t count = size_t(n);
    std::vector<double> size(count), rows(count);
    std::vector<bool> ranged(count);
    for (int32_t i = 0; i < n; ++i)
    {
        TqmSqlRowRange* range = FSources.GetItem(i);
        TqmSqlFilterList filters, none;
        DeriveJoinFilters(tables[size_t(i)], nullptr, filters, none);
        const size_t before = fRangedTables.size();
        const bool quiet = fQuiet;
        fQuiet = true;
        try
        {
            EstimateRangeCount(range, &filters);
        }
        catch (...)
        {
            fQuiet = quiet;
            throw;
        }
        fQuiet = quiet;
        ranged[size_t(i)] =
            fRangedTables.size() > before ||
            std::find(fRangedTables.begin(), fRangedTables.end(), tables[size_t(i)]) != fRangedTables.end();
        size[size_t(i)] = std::max<double>(1, double(tables[size_t(i)]->GetRecordCount()));
        rows[size_t(i)] = std::max<double>(1, double(range->fEstimatedRangeCount));
    }

    // The factors, the tables each reads, and a guess at the share of rows each lets through.
    std::vector<TFactorInfo> factors;
    for (int32_t f = 0; f < Term->CondFactorCount(); ++f)
    {
        TqmSqlCondFactor* factor = Term->GetCondFactor(f);
        TFactorInfo info{factor, 0, 1.0};
        bool known = false;
        for (int32_t i = 0; i < n; ++i)
            if (factor->DependsOn(Context, tables[size_t(i)])) info.Tables |= 1u << i;
        if (info.Tables == 0) continue;
        for (int32_t i = 0; i < n; ++i)
        {
            if (!(info.Tables & (1u << i))) continue;
            TqmSqlFieldProxy* field = nullptr;
            TqmSqlRelOp op = roNone;
            TqmSqlNode* argument = nullptr;
            bool sameCase = false, nullTest = false;
            bool relation = false;
            try
            {
                relation = factor->IsRelationTo(Context, tables[size_t(i)], field, op, argument, sameCase,
                                                nullTest, false) &&
                           field;
            }
            catch (...)
            {
                relation = false;
            }
            if (!relation) continue;
            double share = 0.5;
            switch (op)
            {
            case roEQ:
                share = IsUniqueColumn(tables[size_t(i)], field) ? 1.0 / size[size_t(i)] : 0.1;
                break;
            case roL:
            case roLE:
            case roG:
            case roGE:
                share = 0.3;
                break;
            case roBeginsWith:
                share = 0.1;
                break;
            case roInList:
                share = 0.2;
                break;
            case roNE:
            case roDoesNotBeginWith:
            case roNotInList:
                share = 0.9;
                break;
            default:
                break;
            }
            info.Selectivity = std::min(info.Selectivity, share);
            known = true;
        }
        // Any other test: half the rows.
        if (!known) info.Selectivity = 0.5;
        factors.push_back(info);
    }
    // A table ranged by its filters already counts their share.
    auto filterShare = [&](int32_t aTable, uint32_t aPlaced, const TqmSqlKeyRelation* aRelation)
    {
        double share = 1;
        const uint32_t bit = 1u << aTable;
        for (const TFactorInfo& info : factors)
        {
            if (!(info.Tables & bit) || (info.Tables & ~(aPlaced | bit))) continue;
            if (info.Tables == bit && ranged[size_t(aTable)]) continue;
            bool used = false;
            if (aRelation)
            {
                used = info.Factor == aRelation->FCondF;
                for (const TqmSqlKeyRelationSegmentData& segment : aRelation->SegmentData)
                    used = used || info.Factor == segment.RelationB;
            }
            if (!used) share *= info.Selectivity;
        }
        return share;
    };

    // Cost of reaching table j with the tables of aPlaced outside: per arriving row, and the rows each
    // arriving row brings.
    struct TStep
    {
        double PerRow = 0, Fanout = 0, Fixed = 0;
    };
    auto step = [&](int32_t j, uint32_t aPlaced) -> TStep
    {
        std::vector<TqmSqlTableProxy*> unplaced;
        for (int32_t i = 0; i < n; ++i)
            if (!(aPlaced & (1u << i))) unplaced.push_back(tables[size_t(i)]);
        TqmSqlKeyRelation* relation = RelationGiven(Context, Term, tables[size_t(j)], unplaced);
        TStep result;
        if (!relation)
        {
            result.PerRow = rows[size_t(j)];
            result.Fanout = rows[size_t(j)] * filterShare(j, aPlaced, nullptr);
            return result;
        }
        // Matches per probe.
        double matches;
        const int32_t segments = relation->RelationFieldCount();
        const bool allEqual = relation->EqualKeyDepth() == segments;
        if (allEqual && relation->FRelationKeyIsUnique && segments == relation->FRelationKeyFieldCount)
            matches = 1;
        else
        {
            // The value side's table: its rows spread the key's values.
            double other = 0;
            for (int32_t i = 0; i < n; ++i)
                if (i != j && (aPlaced & (1u << i)) &&
                    ExprDependsOn(relation->Segment(0).ArgExpression, Context, tables[size_t(i)]))
                    other = std::max(other, size[size_t(i)]);
            if (relation->Segment(0).RelationOperator == roEQ && other > 0)
                matches = std::max(1.0, size[size_t(j)] / other);
            else if (other == 0 && ranged[size_t(j)])
                matches = rows[size_t(j)];
            else
            {
                matches = size[size_t(j)];
                for (int32_t s = 0; s < segments; ++s)
                    matches *= relation->Segment(s).RelationOperator == roEQ ? 0.1 : 0.3;
                matches = std::max(1.0, matches);
            }
            for (int32_t s = 1; s < segments && other > 0; ++s)
                matches =
                    std::max(1.0, matches * (relation->Segment(s).RelationOperator == roEQ ? 0.1 : 0.3));
        }
        result.PerRow = cProbeCost + matches;
        result.Fanout = matches * filterShare(j, aPlaced, relation);
        if (relation->FIndexName.starts_with(u"$AUTO_JOIN_INDEX#") && !tables[size_t(j)]->IsTemp())
            result.Fixed = size[size_t(j)] * cBuildCostPerRow;
        delete relation;
        return result;
    };

    // Tables a factor ties to aPlaced: only they follow it, unless none is tied (no cross product
    // while a join can go on).
    auto tied = [&](uint32_t aPlaced)
    {
        uint32_t result = 0;
        for (const TFactorInfo& info : factors)
            if ((info.Tables & aPlaced) && (info.Tables & ~aPlaced)) result |= info.Tables & ~aPlaced;
        return result;
    };
    std::vector<uint32_t> partners(count, 0);
    for (const TFactorInfo& info : factors)
        for (int32_t i = 0; i < n; ++i)
            if (info.Tables & (1u << i)) partners[size_t(i)] |= info.Tables & ~(1u << i);
    std::vector<std::unordered_map<uint32_t, TStep>> steps(count);
    const uint32_t all = (1u << n) - 1;
    const double infinite = std::numeric_limits<double>::infinity();
    std::vector<double> cost(size_t(all) + 1, infinite), out(size_t(all) + 1, 0);
    std::vector<int32_t> last(size_t(all) + 1, -1);
    cost[0] = 0;
    out[0] = 1;
    const bool quiet = fQuiet;
    fQuiet = true;
    try
    {
        for (uint32_t placed = 0; placed < all; ++placed)
        {
            if (cost[placed] == infinite) continue;
            const uint32_t next = tied(placed);
            for (int32_t j = 0; j < n; ++j)
            {
                if ((placed & (1u << j)) || (next && !(next & (1u << j)))) continue;
                // A step depends only on which of the table's partners are outside.
                const uint32_t key = placed & partners[size_t(j)];
                auto [known, fresh] = steps[size_t(j)].try_emplace(key);
                if (fresh) known->second = step(j, key);
                const TStep s = known->second;
                const uint32_t after = placed | (1u << j);
                const double total = cost[placed] + s.Fixed + out[placed] * s.PerRow;
                // Ties keep the earlier source outside, as the FROM list gives them.
                if (total < cost[after])
                {
                    cost[after] = total;
                    out[after] = std::max(out[placed] * s.Fanout, 1.0);
                    last[after] = j;
                }
            }
        }
    }
    catch (...)
    {
        fQuiet = quiet;
        throw;
    }
    fQuiet = quiet;

    // The order from the innermost table out, each with the relation it is reached through.
    std::vector<int32_t> order;
    for (uint32_t placed = all; placed; placed &= ~(1u << last[placed]))
        order.push_back(last[placed]);
    TqmSqlRowRangeList* ordered = Term->OrderedSources();
    uint32_t outside = all;
    for (int32_t j : order)
    {
        outside &= ~(1u << j);
        std::vector<TqmSqlTableProxy*> unplaced;
        for (int32_t i = 0; i < n; ++i)
            if (!(outside & (1u << i))) unplaced.push_back(tables[size_t(i)]);
        auto* range = qmNew<TqmSqlRowRange>(tables[size_t(j)]);
        range->Assign(*FSources.GetItem(j));
        range->fEstimatedRangeCount = FSources.GetItem(j)->fEstimatedRangeCount;
        ordered->Add(range);
        fQuiet = true;
        try
        {
            range->SetKeyRelation(RelationGiven(Context, Term, tables[size_t(j)], unplaced));
        }
        catch (...)
        {
            fQuiet = quiet;
            throw;
        }
        fQuiet = quiet;
        if (range->KeyRelation()) Optimized = true;
    }
    if (NormalLogging())
    {
        std::u16string text;
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            text += (it == order.rbegin() ? u"" : u", ") + TableDisplayName(tables[size_t(*it)]);
        LogNormal(u"Join order by estimated cost (outer to inner): " + text +
                  Format(u" (estimated cost %.0n)", {cost[all]}));
    }
    return true;
}

} // namespace qm
