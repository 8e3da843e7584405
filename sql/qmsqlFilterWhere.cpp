/*
 * Walks a compiled script from its only statement down through query expression, term and primary
 * to the SELECT, and hands back that SELECT's WHERE node. The node still belongs to the script's
 * tree, so the result must not be used after the script is freed.
 */
#include "sql/qmsqlFilterWhere.h"

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

TqmSqlCondExp* qmSqlFilterWhere(TqmSqlBlock& aScript, bool aRaise)
{
    // Lets each check below end in one return: it either raises the text or answers nil.
    auto refuse = [&](const char16_t* aText) -> TqmSqlCondExp*
    {
        if (aRaise) throw EqmInternalSQLException(aText);
        return nullptr;
    };
    if (aScript.StatementList().size() != 1) return refuse(u"Stand-alone SQL statement expected");
    auto* query = dynamic_cast<TqmSqlTableExp*>(aScript.StatementList().front());
    if (!query) return refuse(u"Only SELECT is allowed in SQL filter expressions");
    if (query->FSetTerms.Count() > 0) return refuse(u"Set operations are not supported in this context");
    if (query->FNestedTableExp || query->FJoinTableExp || !query->FNonJoinTableExp)
        return refuse(u"Only simple SELECTs are supported in SQL filters");
    TqmSqlNonJoinTableTerm* term = query->FNonJoinTableExp->FNonJoinTableTerm;
    // A missing term passes here and is refused below as no SELECT.
    if (term && term->FSetPrimaries.Count() > 0)
        return refuse(u"Set operations are not supported in this context");
    TqmSqlNonJoinTablePrimary* primary = term ? term->FNonJoinTablePrimary : nullptr;
    if (!primary || !primary->FSelectSt) return refuse(u"Only SELECT is allowed in SQL filter expressions");
    if (!primary->FSelectSt->FCondExpWhere) return refuse(u"No WHERE clause in SQL expression");
    return primary->FSelectSt->FCondExpWhere;
}

} // namespace qm
