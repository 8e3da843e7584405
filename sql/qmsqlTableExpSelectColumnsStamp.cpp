// Whether the output columns of a SELECT may be taken as last found on its next run (TqmSqlColumnsStamp).

#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlSystemTables.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

bool TqmSqlSELECT::ColumnsMayBeStamped(TqmSqlContext* Context)
{
    // An outer reference's table, a view's or a derived item's rows, a table function's, a meta-table's
    // or another database's table can change its fields without a structure change of this database.
    if (FIsDependent || !FTableRefList) return false;
    for (int32_t i = 0; i < FTableRefList->Count(); ++i)
    {
        TqmSqlTableRef* ref = FTableRefList->GetTableRef(i);
        if (ref->FTableExp || ref->IsStoredView() || !ref->FFuncName.Get().empty() ||
            !ref->DatabaseNameText().empty())
            return false;
        const std::u16string name = ref->TableNameText();
        if (name.empty() || qmIsMetaTableName(name)) return false;
    }
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = static_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        TqmSqlFieldProxy* source = nullptr;
        if (!expression->IsField(Context, source) || !source) return false;
    }
    return true;
}

} // namespace qm
