// Whether a row range may walk its index keys without reading the records: the query must read no
// column of the table but the key relation's own (SELECT COUNT(*) FROM t WHERE id IN (...), or the inner
// table of a join counted by key). The relation's factor is then answered by the key itself, which the
// range decides per probe (only an exact key of a non-text column marks the factor true).

#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlKeyRelation.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlRowRange.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

void TqmSqlRowRange::DecideKeyOnly(TqmSqlContext* Context, TqmSqlNode* aSelect)
{
    KeyOnly = false;
    TqmSqlKeyRelation* relation = FKeyRelation.get();
    TqmSqlCondFactor* factor = relation ? relation->FCondF : nullptr;
    if (!factor || !dynamic_cast<TqmSqlSELECT*>(aSelect)) return;
    // A prepared statement runs the same tree again: the walk over it is done once.
    if (fKeyOnlySelect == aSelect && fKeyOnlyFactor == factor && fKeyOnlyTable == FTable)
    {
        KeyOnly = fKeyOnlyAnswer;
        return;
    }
    bool reads = false;
    aSelect->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (reads || aNode == aSelect || factor->IsParentTo(aNode)) return;
            // A subquery elsewhere may read the table's current record.
            if (dynamic_cast<TqmSqlSELECT*>(aNode))
                reads = true;
            else if (auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode))
            {
                TqmSqlFieldProxy* field = ref->GetField(Context, false);
                if (field && field->OwnerTable() == FTable) reads = true;
            }
        },
        nullptr, true);
    KeyOnly = fKeyOnlyAnswer = !reads;
    fKeyOnlySelect = aSelect;
    fKeyOnlyFactor = factor;
    fKeyOnlyTable = FTable;
}

} // namespace qm
