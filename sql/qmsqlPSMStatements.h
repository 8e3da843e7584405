#pragma once
// The statements of stored routines and scripts that the script grammar builds: CALL and the bare
// routine call (TqmSqlExecStatement), EXECUTE IMMEDIATE, LOGMESSAGE, ASSERT TABLE and USE. The nodes
// hold what the parser gives them; binding and running them is not here yet (qmsqlBasePendingNodes).

#include "sql/qmsqlBasePendingNodes.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlTableExp.h"

#include <string>

namespace qm
{

class TqmSqlSimpleExpression;

// CALL [database.]name(arguments), or the same as a function call (a bare routine call, TABLE(...)).
class TqmSqlExecStatement : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlExecStatement)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    void AddParm(TqmSqlSimpleExpression* ValueExp) { FParmList.Add(ValueExp); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlTokenName FProcName;
    TqmSqlTokenName FDatabaseName;
    bool FFunctionCall = false;
    TqmSqlExecParmList FParmList;
};

// EXECUTE IMMEDIATE expression.
class TqmSqlExecuteStatement : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlExecuteStatement)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;
    ~TqmSqlExecuteStatement() override;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlSimpleExpression* FSimplex = nullptr;
};

// LOGMESSAGE(values).
class TqmSqlLogStatement : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlLogStatement)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    void AddParm(TqmSqlSimpleExpression* ValueExp) { FParmList.Add(ValueExp); }
    int32_t LogParmCount() const { return FParmList.Count(); }
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;

    TqmSqlExecParmList FParmList;
};

// ASSERT TABLE t1 = TABLE t2 [IGNORE ORDER].
class TqmSqlAssertion : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlAssertion)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    TqmSqlTokenName FTableName1;
    TqmSqlTokenName FTableName2;
    bool FIgnoreOrder = false;
};

// USE alias, or USE DEFAULT_ALIAS (no alias).
class TqmSqlUseAlias : public TqmSqlPendingStatement<TqmSqlRootNode>
{
    QM_CLASS(TqmSqlUseAlias)

  public:
    using TqmSqlPendingStatement::TqmSqlPendingStatement;

    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool) override { Callback(this, UserData); }

    TqmSqlTokenName FAlias;
};

} // namespace qm
