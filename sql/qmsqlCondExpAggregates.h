#pragma once
// The aggregate node: one call of COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST in a select list or HAVING
// clause, with its optional argument (nil for COUNT(*)) and DISTINCT flag. The accumulators the SELECT
// feeds row by row belong to the node's execution.
//
// Streamed body: int32 function, Boolean DISTINCT, Boolean "an argument follows", the argument.

#include "sql/qmsqlBase.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmSqlSimpleExpression;

enum TqmSQLAggFunction : uint8_t
{
    agCount,
    agMin,
    agMax,
    agSum,
    agAvg,
    agMed,
    agSTD,
    agList,
};

// "COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST".
std::u16string_view SqlAggregateName(TqmSQLAggFunction aFunction);

class TqmSqlAggregate : public TqmSqlNode
{
    QM_CLASS(TqmSqlAggregate)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlAggregate() override;

    bool Distinct() const { return FDistinct; }
    void SetDistinct(bool aValue) { FDistinct = aValue; }

    void Assign(TqmSqlNode& Source) override;
    // Same function and DISTINCT, identical arguments.
    bool Equals(TqmSqlNode* ANode) override;
    // A blank, the name, "(", then " DISTINCT" or " ALL" and the argument, or "*", then ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSQLAggFunction FAgFunction = agCount;
    TqmSqlSimpleExpression* FSimpleExpression = nullptr;

  private:
    bool FDistinct = false;
};

} // namespace qm
