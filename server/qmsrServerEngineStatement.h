#pragma once
// The engine's statement base: it gives the four public statement operations their frame and counts
// executions for the session statistics and the engine's statistics; the SQL engine's statement
// class does the work in the four workers, which catch their own exceptions and write their replies
// into the caller's streams.

#include "server/qmsdServerEngine.h"

#include <cstdint>

namespace qm
{

class TqmServerEngine;

class TqmServerStatement : public TqmAbstractStatement
{
    QM_CLASS(TqmServerStatement)

  public:
    TqmServerStatement(TqmSqlAbstractDatabase* aDatabase, uint32_t aTimeout);

    uint32_t Prepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                     TStream* aStream) override;
    // Also clears ExecDirect: a statement executed through Exec is no one-shot statement any more.
    uint32_t Exec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream) override;
    uint32_t SetParams(TqmSqlParamList& aParams, TStream* aStream) override;
    uint32_t GetParams(TqmSqlParamList& aParams, TStream* aStream) override;

    virtual uint32_t ssPrepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                               TStream* aStream) = 0;
    virtual uint32_t ssExec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream) = 0;
    virtual uint32_t ssSetParams(TqmSqlParamList& aParams, TStream* aStream) = 0;
    virtual uint32_t ssGetParams(TqmSqlParamList& aParams, TStream* aStream) = 0;

    // ssExec, counted: one statement for the session's statistics, the engine's executing statements
    // while it runs and its executed statements when it returned.
    uint32_t ssExecCounted(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream);

  private:
    TqmServerEngine* Engine();
};

} // namespace qm
