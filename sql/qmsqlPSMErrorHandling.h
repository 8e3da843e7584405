#pragma once
// The statements that deal with errors and checks: ASSERT TABLE t1 = TABLE t2 [IGNORE ORDER], SIGNAL
// expression, and TRY statements CATCH condition [statements] ... END, as the parser and the stream
// reader build them, and how they run: ASSERT compares two tables row by row, SIGNAL raises its text as
// an error, TRY records a caught error in the context (ERROR_CODE, ERROR_MESSAGE) and runs the first
// handler whose condition holds.
//
// Streamed forms: ASSERT LString first table, second table, Boolean IGNORE ORDER; SIGNAL node
// expression; TRY node protected block, int32 catch count and the catch blocks; catch block node
// condition, optional node handler.

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseTokens.h"

#include <string>

namespace qm
{

class TqmSqlCondExp;
class TqmSqlSimpleExpression;

class TqmSqlAssertion : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlAssertion)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    TqmSqlTokenName FTableName1;
    TqmSqlTokenName FTableName2;
    bool FIgnoreOrder = false;
};

// SIGNAL expression: raises an error whose text is the expression's value.
class TqmSqlTHROW : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlTHROW)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlTHROW() override;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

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

class TqmSqlTRY : public TqmSqlRootNode
{
    QM_CLASS(TqmSqlTRY)

  public:
    using TqmSqlRootNode::TqmSqlRootNode;
    ~TqmSqlTRY() override;

    TqmSqlCatchBlock* AddCatchBlock(TqmSqlCatchBlock* CatchBlock) { return CatchBlocks.Add(CatchBlock); }

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    // This node, the protected block, then each catch block.
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;
    bool RefersTo(const std::u16string& aTableName) override;
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName) override;
    bool Simplify(TqmSqlContext* Context) override;
    void Unbind() override;
    // Every catch phrase must be Boolean.
    void Bind(bool Prebinding, TqmSqlContext* Context) override;
    uint32_t Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                     int32_t& RecordsRead, int32_t& RowsAffected) override;

    TqmSqlStatementBlock* FProtectedBlock = nullptr;
    // Tried in order.
    TqmSqlChildList<TqmSqlCatchBlock> CatchBlocks;
};

} // namespace qm
