/*
 * Each public operation hands a lambda to a frame, and the lambda calls the virtual worker that a
 * derived class supplies, so the worker's result becomes the frame's. Execution goes through
 * ssExecCounted, which brackets the worker with the statistics counters; a caller that enters
 * there directly is counted too, but gets no frame from it.
 */
#include "server/qmsrServerEngineStatement.h"

#include "server/qmsrServerEngine.h"

namespace qm
{

QM_CLASS_INFO(TqmServerStatement, TqmAbstractStatement)

TqmServerStatement::TqmServerStatement(TqmSqlAbstractDatabase* aDatabase, uint32_t aTimeout)
    : TqmAbstractStatement(aDatabase, aTimeout)
{
}

TqmServerEngine* TqmServerStatement::Engine()
{
    return static_cast<TqmServerEngine*>(asoServerEngine());
}

uint32_t TqmServerStatement::Prepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                                     TStream* aStream)
{
    return Frame([&] { return ssPrepare(aStatementType, aQueryText, aStream); });
}

uint32_t TqmServerStatement::Exec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream)
{
    // Cleared before the frame starts, so the caller finds nil even when the frame ends without
    // running the lambda.
    aCursor = nullptr;
    return Frame(
        [&]
        {
            asExecDirect = false;
            return ssExecCounted(aCursor, aOpenMode, aStream);
        });
}

uint32_t TqmServerStatement::SetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    // Setting values (preparing the text again included) frees neither the statement nor its lock, and
    // runs before every execution of a prepared statement: no reference of the frame's own.
    return StayingFrame([&] { return ssSetParams(aParams, aStream); });
}

uint32_t TqmServerStatement::GetParams(TqmSqlParamList& aParams, TStream* aStream)
{
    return Frame([&] { return ssGetParams(aParams, aStream); });
}

uint32_t TqmServerStatement::ssExecCounted(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode,
                                           TStream* aStream)
{
    // Counted before the worker runs, so a failing execution counts here as well.
    TqmSessionStats::Count(sscStatements, 1);
    TqmServerEngine* engine = Engine();
    engine->StatementExecuting(1);
    uint32_t result;
    try
    {
        result = ssExec(aCursor, aOpenMode, aStream);
    }
    catch (...)
    {
        // The count of running statements must drop on this path too, or the engine would show
        // this one as running for good. A worker that throws is not counted as executed; one that
        // returns an error code is.
        engine->StatementExecuting(-1);
        throw;
    }
    engine->StatementExecuting(-1);
    engine->StatementExecuted();
    return result;
}

} // namespace qm
