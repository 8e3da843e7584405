// The SELECT's side of joined FROM items: `t.*` for a table inside a join, and outer joins that WHERE
// makes inner.

#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// Resolves `t.*` against a table inside an unaliased derived join, and turns an outer join into an
// inner one when WHERE discards its NULL-extended rows. The wildcard part appends to the caller's
// column list, while the join part edits the join node in place.
bool TqmSqlSELECT::ExpandJoinWildcard(TqmInternalTableRef& Entry, const std::u16string& Filter,
                                      std::vector<std::pair<std::u16string, std::u16string>>& Columns,
                                      TqmSqlContext* Context)
{
    TqmSqlTableRef* ref = Entry.TableRef2;
    if (!ref || !ref->IsDerived() || !ref->FTableExp->Join() || !ref->AliasText().empty()) return false;
    TqmSqlTableProxy* inner = ref->LookupTable(Context, ref, u"", Filter);
    if (!inner) return false;
    const std::u16string qualifier = Entry.Name;
    // Inner fields without a counterpart in the join's result are skipped, yet the call still
    // succeeds.
    for (int32_t f = 0; f < inner->FieldCount(); ++f)
        if (TqmSqlFieldProxy* result = ref->MapToResultField(Context, inner->FieldC(f)))
            Columns.emplace_back(qualifier, result->Name());
    return true;
}

bool TqmSqlSELECT::OuterJoinsMadeInner()
{
    if (!FTableRefList || !FCondExpWhere || FCondExpWhere->CondTermCount() == 0) return false;
    for (int32_t i = 0; i < FTableRefList->Count(); ++i)
    {
        TqmSqlTableRef* item = FTableRefList->GetTableRef(i);
        TqmSqlJoinTableExp* join = item->IsDerived() ? item->FTableExp->Join() : nullptr;
        if (!join || (join->FJoinType != jtLeftOuter && join->FJoinType != jtRightOuter)) continue;
        // The side that gets NULLs for unmatched rows: the right table of a left join, the left
        // table of a right join.
        TqmSqlTableRef* inner = join->FJoinType == jtLeftOuter ? join->TableRef2() : join->TableRef1();
        const std::u16string name = inner->AliasText().empty() ? inner->TableNameText() : inner->AliasText();
        if (name.empty()) continue;
        bool rejects = true;
        // Terms are ORed and their factors ANDed, so each term needs one factor that rejects
        // NULLs: with b on the NULL side, `b.x = 1 OR a.y = 2` keeps the join outer.
        for (int32_t t = 0; t < FCondExpWhere->CondTermCount() && rejects; ++t)
        {
            TqmSqlCondTerm* term = FCondExpWhere->GetCondTerm(t);
            bool any = false;
            for (int32_t f = 0; f < term->CondFactorCount() && !any; ++f)
                any = term->GetCondFactor(f)->IsNonNullFilterOn(name);
            rejects = any;
        }
        if (rejects)
        {
            join->FJoinType = jtInner;
            // One join changes per call; later items wait for another call.
            return true;
        }
    }
    return false;
}

} // namespace qm
