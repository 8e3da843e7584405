#include "sql/qmsqlWhereInference.h"

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

void qmInferWhereRelations(TqmSqlSELECT* aSelect, TqmSqlContext* Context)
{
    TqmSqlCondExp* where = aSelect->FCondExpWhere;
    TqmInternalTableRefList& tables = aSelect->TablesReferencedByOrder();
    if (!where || tables.Count() < 2) return;
    // The one table of this SELECT with the column, by the name a qualified reference would use.
    auto resolve = [&](const std::u16string& aColumn)
    {
        std::u16string name;
        for (int32_t i = 0; i < tables.Count(); ++i)
        {
            TqmInternalTableRef* entry = tables.GetItem(i);
            TqmSqlTableProxy* table = entry->Table();
            if (!table || !table->FieldByName(aColumn)) continue;
            if (!name.empty()) return std::u16string();
            name = entry->TableRef2 && !entry->TableRef2->AliasText().empty() ? entry->TableRef2->AliasText()
                                                                              : entry->Name;
        }
        return name;
    };
    for (int32_t t = 0; t < where->CondTermCount(); ++t)
    {
        TqmSqlCondTerm* term = where->GetCondTerm(t);
        // Each call takes one step of the closure; a chain of n tables needs at most n steps.
        for (int32_t step = 0; step < tables.Count() && term->InferTransitiveRelations(Context, resolve);
             ++step)
        {
        }
    }
}

} // namespace qm
