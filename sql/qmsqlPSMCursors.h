#pragma once
// The cursor statements of procedural SQL: OPEN, CLOSE and FETCH of a cursor variable declared with
// DECLARE ... CURSOR FOR, as the parser and the stream reader build them. Running them is not here yet.
//
// Streamed forms: OPEN LString cursor name, int32 source line; CLOSE LString cursor name; FETCH LString
// cursor name, byte position, optional node position expression, int32 target count and the target
// names as LStrings.

#include "sql/qmsqlBasePendingNodes.h"
#include "sql/qmsqlBaseTokens.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlSimpleExpression;

// OPEN cursor; FSourceLine (the node's source line) is the line of the token before OPEN.
class TqmSqlOpenStatement : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlOpenStatement)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"OPEN " + FCursorName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FCursorName;
};

class TqmSqlCloseStatement : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlCloseStatement)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;

    void Assign(TqmSqlNode& Source) override;
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override { return u"CLOSE " + FCursorName.Get(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FCursorName;
};

enum TqmSqlFetchPosition : uint8_t
{
    fpCurrent,
    fpNext,
    fpPrior,
    fpFirst,
    fpLast,
    fpAbsolute,
    fpRelative,
};

// FETCH [position] FROM cursor INTO targets.
class TqmSqlFetchStatement : public TqmSqlPendingRun<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlFetchStatement)

  public:
    using TqmSqlPendingRun::TqmSqlPendingRun;
    ~TqmSqlFetchStatement() override;

    // The target names, each token's text without quotes, in INTO order.
    void AddTargets(const std::vector<PTokenRecord>& ParmNames);

    void Assign(TqmSqlNode& Source) override;
    // Targets are compared exactly, in order.
    bool Equals(TqmSqlNode* ANode) override;
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSqlTokenName FCursorName;
    TqmSqlFetchPosition FPosition = fpCurrent;
    std::vector<std::u16string> FTargets;
    // The number of ABSOLUTE and RELATIVE.
    TqmSqlSimpleExpression* FPosExpr = nullptr;
};

} // namespace qm
