// WHERE filters carried into the hash and merge joins of a joined table: a factor of the enclosing
// SELECT's WHERE that restricts one operand alone is cloned into the join's scope and given to that
// operand, and carried across an equality of the join to the other operand. The WHERE is still tested
// on the joined rows; the clones only spare the join rows that cannot reach the result.
//
// An outer join limits both steps. Filtering the side that supplies NULLs would turn a partner that
// fails the filter into no partner, so that its preserved row comes out NULL-extended and may pass a
// WHERE such as "b.x IS NULL" that the real partner fails. Only a side whose every row either reaches
// the result with its own values or not at all is filtered: both of an inner join, the preserved side
// of a LEFT or RIGHT join, neither of a FULL join; and only such a side's filters are carried across.
// A join nested in a side that an enclosing outer join completes gets no filters at all.

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

TqmSqlFilterClones::~TqmSqlFilterClones()
{
    for (TqmSqlCondFactor*& clone : Items)
        TqmSqlNode::FreeNode(clone);
}

bool TqmSqlRowBuilder::SideMayBeFiltered(int32_t Side) const
{
    switch (OuterJoinMode)
    {
    case jmNone:
        return true;
    case jmLeft:
        return Side == 0;
    case jmRight:
        return Side == 1;
    case jmFull:
        return false;
    }
    return false;
}

void TqmSqlRowBuilder::CloneWhereFilters(const std::vector<TqmSqlJoinRelation>& Relations, bool LogLines,
                                         bool SkipContextVars, std::vector<TqmSqlCondFactor*>& Filters1,
                                         std::vector<TqmSqlCondFactor*>& Filters2, TqmSqlFilterClones& Clones)
{
    auto* join = FJoinCondition ? dynamic_cast<TqmSqlJoinTableExp*>(FJoinCondition->Parent()) : nullptr;
    auto* select = dynamic_cast<TqmSqlSELECT*>(FOwnerSelect);
    TqmSqlCondExp* where = select ? select->FCondExpWhere : nullptr;
    if (LogLines) LogVerbose(u"Attempting to clone conditions from outer WHERE");
    if (!join || !where || where->CondTermCount() != 1 || FSources.Count() != 2) return;
    // A join nested in a side that an enclosing outer join completes with NULLs: a row it drops there
    // would come out NULL-extended instead, so none of the WHERE is pushed into it.
    for (TqmSqlNode* node = join; node && node != FOwnerSelect; node = node->Parent())
    {
        auto* outer = dynamic_cast<TqmSqlJoinTableExp*>(node->Parent());
        if (!outer || !dynamic_cast<TqmSqlTableRef*>(node)) continue;
        const TqmSqlJoinType type = outer->FJoinType;
        const bool completed = type == jtFullOuter || (type == jtLeftOuter && node == outer->TableRef2()) ||
                               (type == jtRightOuter && node == outer->TableRef1());
        if (completed)
        {
            if (LogLines)
                LogVerbose(u"- the join lies in a side an outer join completes; nothing pushed into it.");
            return;
        }
    }
    TqmSqlTableProxy* tables[2] = {FSources.GetItem(0)->Table(), FSources.GetItem(1)->Table()};
    std::vector<TqmSqlCondFactor*>* filters[2] = {&Filters1, &Filters2};
    auto log = [&](const std::u16string& aLine)
    {
        if (LogLines) LogVerbose(aLine);
    };
    TqmSqlCondTerm* term = where->GetCondTerm(0);
    for (int32_t f = 0; f < term->CondFactorCount(); ++f)
    {
        TqmSqlCondFactor* factor = term->GetCondFactor(f);
        if (dynamic_cast<TqmSqlCPUnique*>(factor->FCondPrimary)) continue;
        auto* clone = static_cast<TqmSqlCondFactor*>(factor->Clone(join));
        Clones.Items.push_back(clone);
        log(u"Looking at conditional factor \"" + clone->ToString() + u"\"");
        bool placed = false;
        try
        {
            if (SkipContextVars && clone->RefersToContextVars(FContext))
            {
                log(u"- not applicable in this context.");
                continue;
            }
            for (int32_t side = 0; side < 2 && !placed; ++side)
            {
                TqmSqlTableProxy* table = tables[side];
                TqmSqlTableProxy* other = tables[1 - side];
                if (!clone->IsConstantFilterOn(FContext, table)) continue;
                placed = true;
                if (!SideMayBeFiltered(side))
                {
                    log(u"- filters a side the outer join completes; not pushed into the join.");
                    break;
                }
                log(u"- is a constant filter on " + table->Name() + u" ( " + table->Alias() + u")");
                filters[side]->push_back(clone);
                TqmSqlFieldProxy* field = nullptr;
                TqmSqlRelOp op = roNone;
                TqmSqlNode* argument = nullptr;
                bool sameCase = false, nullTest = false;
                if (!clone->IsRelationTo(FContext, table, field, op, argument, sameCase, nullTest, false) ||
                    !field)
                    break;
                for (const TqmSqlJoinRelation& relation : Relations)
                {
                    TqmSqlFieldProxy* from = side == 0 ? relation.Field1 : relation.Field2;
                    TqmSqlFieldProxy* to = side == 0 ? relation.Field2 : relation.Field1;
                    if (from != field) continue;
                    const std::u16string target = other->Alias().empty() ? other->Name() : other->Alias();
                    log(u"- equal transition to " + target);
                    auto* copy = static_cast<TqmSqlCondFactor*>(factor->Clone(join));
                    Clones.Items.push_back(copy);
                    if (copy->AlterTableRef(target, to->Name()) && copy->IsConstantFilterOn(FContext, other))
                    {
                        log(u"- cloned as " + copy->ToString());
                        filters[1 - side]->push_back(copy);
                    }
                    break;
                }
            }
        }
        catch (...)
        {
            // A factor that cannot answer in the join's scope is simply not pushed down.
        }
        if (!placed) log(u"- not applicable in this context.");
    }
}

} // namespace qm
