#pragma once
// Literal nodes. What the SQL core relies on is the value of a literal in a context: a local
// variable's DEFAULT literal is evaluated through it. The literal classes themselves (numbers, texts,
// dates, GUIDs, BLOBs, NULL, intervals) derive from TqmSqlLiteral.

#include "platform/Variant.h"
#include "sql/qmsqlCondExpNodeBase.h"

namespace qm
{

class TqmSqlLiteral : public TqmSqlExprNode
{
    QM_CLASS(TqmSqlLiteral)

  public:
    using TqmSqlExprNode::TqmSqlExprNode;

    // The literal's value in Context.
    virtual void GetValue(TqmSqlContext* Context, Variant& Value) = 0;
};

} // namespace qm
