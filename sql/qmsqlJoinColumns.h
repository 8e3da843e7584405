#pragma once
// The result columns of a joined table, in order: a name (unique ignoring case) with either an
// operand's field or a COALESCE expression of the two USING or NATURAL columns, which the list owns.

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlFieldProxy;
class TqmSqlSimpleExpression;

class TqmSQLJoinColumns
{
  public:
    struct TColumn
    {
        std::u16string Name;
        TqmSqlFieldProxy* Field = nullptr;
        TqmSqlSimpleExpression* Expression = nullptr;
    };

    TqmSQLJoinColumns() = default;
    TqmSQLJoinColumns(const TqmSQLJoinColumns&) = delete;
    TqmSQLJoinColumns& operator=(const TqmSQLJoinColumns&) = delete;
    ~TqmSQLJoinColumns() { Clear(); }

    void AddField(const std::u16string& aName, TqmSqlFieldProxy* aField)
    {
        fColumns.push_back({aName, aField, nullptr});
    }
    // Takes over the expression.
    void AddExpression(const std::u16string& aName, TqmSqlSimpleExpression* aExpression)
    {
        fColumns.push_back({aName, nullptr, aExpression});
    }
    int32_t Count() const { return int32_t(fColumns.size()); }
    const TColumn& Get(int32_t aIndex) const { return fColumns.at(size_t(aIndex)); }
    // -1 when absent.
    int32_t IndexOf(const std::u16string& aName) const
    {
        for (size_t i = 0; i < fColumns.size(); ++i)
            if (SqlSameText(fColumns[i].Name, aName)) return int32_t(i);
        return -1;
    }
    bool Exists(const std::u16string& aName) const { return IndexOf(aName) >= 0; }
    // Frees the expressions.
    void Clear()
    {
        for (TColumn& column : fColumns)
            TqmSqlNode::FreeNode(column.Expression);
        fColumns.clear();
    }

  private:
    std::vector<TColumn> fColumns;
};

} // namespace qm
