#pragma once
// An SQL statement of one database (prepare, then per execution set parameters, execute, get
// parameters; each writes its reply into the caller's stream), and the status handle of a
// long-running server task (pack, backup, restructure, index rebuild, recovery, checksum
// verification, asynchronous record count) that the client polls and frees.
//
// Locking: the database's statement list and the session's task-info list under their padlocks.

#include "server/qmsdServerEngineObjects.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmAbstractCursor;
class TqmAbstractDatabase;
class TStream;

class TqmAbstractStatement : public TqmAbstractTimeoutObject
{
    QM_CLASS(TqmAbstractStatement)

  public:
    TqmAbstractStatement(TqmAbstractDatabase* aDatabase, uint32_t aTimeout);
    ~TqmAbstractStatement() override;

    void AfterConstruction() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;

    virtual uint32_t Prepare(TqmStatementType aStatementType, const std::u16string& aQueryText,
                             TStream* aStream) = 0;
    // A cursor for a statement that yields rows (nil otherwise), opened in aOpenMode.
    virtual uint32_t Exec(TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aStream) = 0;
    virtual uint32_t SetParams(TqmSqlParamList& aParams, TStream* aStream) = 0;
    virtual uint32_t GetParams(TqmSqlParamList& aParams, TStream* aStream) = 0;

    TqmAbstractDatabase* Database() const { return asDatabase; }
    // Made by StatementExecDirect for one execution; the public Exec clears it.
    bool ExecDirect() const { return asExecDirect; }
    void SetExecDirect(bool aValue) { asExecDirect = aValue; }

    // The database's list links.
    TqmAbstractStatement* asDatabasePrev = nullptr;
    TqmAbstractStatement* asDatabaseNext = nullptr;

  protected:
    bool asExecDirect = false;

  private:
    TqmAbstractDatabase* asDatabase;
};

class TqmAbstractTaskInfo : public TqmExtendableServerObject
{
    QM_CLASS(TqmAbstractTaskInfo)

  public:
    explicit TqmAbstractTaskInfo(TqmAbstractSession* aSession);
    ~TqmAbstractTaskInfo() override;

    // Cancels the task, then the extenders' part.
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;

    virtual uint32_t GetStatus(bool& aCompleted, TqmTaskStatus& aStatus) = 0;
    // The status's error code becomes 13062 and the task counts as finished at once.
    virtual uint32_t Cancel() = 0;
    // True while the task's work still runs (a cancelled task leaves it at its next snapshot).
    virtual bool Executing() { return false; }

    // The session's list links.
    TqmAbstractTaskInfo* atiSessionPrev = nullptr;
    TqmAbstractTaskInfo* atiSessionNext = nullptr;
};

class TqmSqlAbstractTaskInfo : public TqmAbstractTaskInfo
{
    QM_CLASS(TqmSqlAbstractTaskInfo)

  public:
    using TqmAbstractTaskInfo::TqmAbstractTaskInfo;

    // The task's work, run on a task thread.
    virtual void Execute() = 0;
};

} // namespace qm
