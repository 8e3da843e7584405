#pragma once
// The statements that deal with errors and checks: ASSERT TABLE t1 = TABLE t2 [IGNORE ORDER], SIGNAL
// expression, and TRY statements CATCH condition [statements] ... END, as the parser and the stream
// reader build them. Running them is not here yet.
//
// Streamed forms: ASSERT LString first table, second table, Boolean IGNORE ORDER; SIGNAL node
// expression; TRY node protected block, int32 catch count and the catch blocks; catch block node
// condition, optional node handler.

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBasePendingNodes.h"
#include "sql/qmsqlBaseTokens.h"

#include <string>

namespace qm
{

class TqmSqlCondExp;
class TqmSqlSimpleExpression;

class TqmSqlAssertion : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlAssertion)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FTableName1;
    TqmSqlTokenName FTableName2;
    bool FIgnoreOrder = false;
};

// SIGNAL expression: raises an error whose text is the expression's value.
class TqmSqlTHROW : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlTHROW)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;
    ~TqmSqlTHROW() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlSimpleExpression* FExceptionTextExp = nullptr;
};

// CATCH condition [statements]: the handler is nil when no statement follows.
class TqmSqlCatchBlock : public TqmSqlNode
{
    QM_CLASS(TqmSqlCatchBlock)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlCatchBlock() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    // " CATCH" + the condition + the handler's statements.
    std::u16string ToString() override;
    // This node, the condition, then the handler.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlStatementBlock* FHandler = nullptr;
    TqmSqlCondExp* FCatchPhrase = nullptr;
};

class TqmSqlTRY : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlTRY)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;
    ~TqmSqlTRY() override;

    TqmSqlCatchBlock* AddCatchBlock(TqmSqlCatchBlock* CatchBlock) { return CatchBlocks.Add(CatchBlock); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, the protected block, then each catch block.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlStatementBlock* FProtectedBlock = nullptr;
    // Tried in order.
    TqmSqlChildList<TqmSqlCatchBlock> CatchBlocks;
};

} // namespace qm
