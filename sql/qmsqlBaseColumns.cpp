/*
 * Gives columns their SQL text and stream form, and keeps the list that maps column names to the
 * objects behind them. An insert item adds its name to the column list of the owner it is given. A
 * list entry may carry an info object, from which a field reference can be dug out when it is a
 * simple expression.
 */
#include "sql/qmsqlBaseColumns.h"

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlColumn, TqmSqlNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlBaseColumn, TqmSqlNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlColumnDefiner, TqmSqlNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlInsertItem, TqmSqlColumnDefiner)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlColumnListOwner, TqmSqlRootNode)

// ---------------------------------------------------------------------------------------------------
// TqmSqlColumn

std::u16string TqmSqlColumn::ToString()
{
    std::u16string name = ColumnNameStr();
    // A name with a space or a reserved word needs quotes to parse as one identifier: Order Date
    // gives "Order Date", after the leading space both forms have.
    if (name.find(u' ') != std::u16string::npos || IsSqlReservedWord(name)) return u" \"" + name + u"\"";
    return u" " + name;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlBaseColumn

void TqmSqlBaseColumn::LoadFromStream(TqmSqlPSMReader& Stream)
{
    SetTableNameStr(Stream.ReadLString());
    SetFieldNameStr(Stream.ReadLString());
}

// Table name first, then field name: LoadFromStream reads two bare strings in this order.
void TqmSqlBaseColumn::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(TableNameStr());
    Stream.WriteLString(FieldNameStr());
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlInsertItem

void TqmSqlInsertItem::AddColumnDef(TqmSqlColumnListOwner& Target)
{
    Target.Columns().AddColumn(ColumnNameStr(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// TqmColumnList

void TqmColumnList::AddColumn(PTokenRecord aToken, TqmObject* aInfo)
{
    FList.push_back(qmNew<TqmColumn>(aToken, aInfo));
}

void TqmColumnList::AddColumn(const std::u16string& aName, TqmObject* aInfo)
{
    FList.push_back(qmNew<TqmColumn>(aName, aInfo, false));
}

// The bool only selects this overload; its value is ignored and true is stored either way.
void TqmColumnList::AddColumn(const std::u16string& aName, TqmObject* aInfo, bool)
{
    FList.push_back(qmNew<TqmColumn>(aName, aInfo, true));
}

// Linear search; among duplicate names the first added wins.
int32_t TqmColumnList::IndexOf(std::u16string_view Search) const
{
    for (size_t i = 0; i < FList.size(); ++i)
        if (SqlSameText(FList[i]->Name(), Search)) return int32_t(i);
    return -1;
}

void TqmColumnList::Clear()
{
    // The list is emptied before anything is freed, so it never holds freed columns.
    std::vector<TqmColumn*> columns = std::move(FList);
    FList.clear();
    for (TqmColumn* column : columns)
    {
        // Info is freed only for hidden columns, and before the column that holds the pointer.
        if (column->Hidden()) qmFree(column->Info());
        qmFree(column);
    }
}

TqmSqlFieldRef* TqmColumn::FieldRef() const
{
    // A null FInfo also fails this cast and ends in nullptr.
    auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(FInfo);
    if (!expression || expression->TermCount() == 0 || expression->GetTerm(0)->FactorCount() == 0)
        return nullptr;
    // Only the first factor of the first term is examined; later ones don't affect the result.
    auto* factor = dynamic_cast<TqmSqlFacColumn*>(expression->GetTerm(0)->GetFactor(0));
    return factor ? factor->FieldRef() : nullptr;
}

} // namespace qm
