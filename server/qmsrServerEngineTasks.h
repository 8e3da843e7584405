#pragma once
// Long server operations run on a task thread of their own and report through a task info that the
// client polls (GetStatus), may cancel and frees. This unit holds the server's task-info base (status,
// progress snapshots, cancel), the self-freeing task thread, the start routine every task-returning
// operation uses, and the small tasks: the finished stand-in for a count known at once, the
// asynchronous record count and the checksum verification of a table's files.
//
// Lifetime: a task owns what it works on (its private database and cursors); the thread only runs
// the task's Run and never touches the task info after Run has returned. Freeing a task info cancels
// it and waits until its work has left Run, so nothing is freed under a running task.
//
// Locking: stiPadlock guards the status (written by the task thread, read by the client); the
// executing flag and its end signal live under stiRunLock. Tasks run without the session's call lock
// on objects of their own; the thread's deadline is none or frozen for the whole run.

#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qm
{

class TqmEvent;
class TqmServerDatabase;
class TqmServerRootTable;
class TqmServerSession;
class TqmServerTableCursor;

// How long a starting operation waits for its task to begin.
inline constexpr uint32_t qmTaskStartWait = 2000;

class TqmServerTaskInfo;
// Called by each snapshot of a task before it looks at the cancel mark: lets a test cancel a task at
// each of its checks in turn.
using TqmServerTaskSnapshotHook = void (*)(TqmServerTaskInfo* aTask);
inline std::atomic<TqmServerTaskSnapshotHook> qmServerTaskSnapshotHook{nullptr};

class TqmServerTaskInfo : public TqmSqlAbstractTaskInfo
{
    QM_CLASS(TqmServerTaskInfo)

  public:
    TqmServerTaskInfo(TqmAbstractSession* aSession, TqmThreadPriority aThreadPriority,
                      uint32_t aTotalRecords);
    ~TqmServerTaskInfo() override;

    // Cancels, then waits until the work has left Run (the task's own objects go after that).
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

    // A copy of the status; a status error becomes the calling thread's last converted exception.
    uint32_t GetStatus(bool& aCompleted, TqmTaskStatus& aStatus) override;
    // Error 13062 and finished at once; a finished or cancelled task is left as it is.
    uint32_t Cancel() override;
    bool Executing() override;

    // Run on the task thread before Run.
    virtual void Init() {}
    // The task's work on its thread: the start signal, Execute (an exception becomes the status
    // error), the finished mark, then the end of the executing state. Nothing touches the task info
    // after it.
    void Run();

    // Stores the progress; True (and nothing changes) when the task was cancelled and must stop.
    bool MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode);
    void MarkFinished();
    bool Cancelled();
    bool Finished();
    TqmThreadPriority ThreadPriority() const { return stiThreadPriority; }
    // Set by the starting operation before the thread exists, so that freeing the task waits for a
    // thread that has not reached Run yet; cleared when no thread could be made.
    void SetExecuting(bool aValue);
    // Waits at most aTimeout ms for Run to begin.
    void WaitForStart(uint32_t aTimeout);
    // Waits until the work has left Run (at once for a task whose thread never ran or has ended).
    void WaitUntilEnded();

  protected:
    TqmThreadPriority stiThreadPriority;
    TqmPadlock stiPadlock;
    TqmTaskStatus stiStatus;
    bool stiCancelled = false;
    TqmEvent* stiStartEvt;

  private:
    std::mutex stiRunLock;
    std::condition_variable stiRunEnded;
    bool stiExecuting = false;
};

// Starts the task on a thread of its own and waits up to two seconds for it to begin; aResult is the
// creating operation's result: when it is not 0 the task info is freed instead. Called after the
// operation's call lock was released. Answers the final result (a thread that cannot be made frees
// the task and gives its code); aTaskInfo is the running task or nil.
uint32_t qmStartServerTask(uint32_t aResult, TqmServerTaskInfo* aTask, TqmAbstractTaskInfo*& aTaskInfo);

// A count known at once: finished from the start, total, read and written all the count.
class TqmServerDoNothingTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmServerDoNothingTaskInfo)

  public:
    TqmServerDoNothingTaskInfo(TqmAbstractSession* aSession, uint32_t aCount);
    void Execute() override {}
};

// Counts the records a cursor shows (its index, range and, for the filtered options, its filters) on
// a private duplicate of the cursor in a private database, so the count never shares the caller's
// cursor, transaction or call lock. The count ends in the status's records read and written.
class TqmServerGetRecCountTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmServerGetRecCountTaskInfo)

  public:
    // Takes over the database and the cursor (a cursor of that database).
    TqmServerGetRecCountTaskInfo(TqmRecordCountOption aOption, TqmServerDatabase* aDatabase,
                                 TqmServerTableCursor* aCursor, uint32_t aRecordCount);
    ~TqmServerGetRecCountTaskInfo() override;

    void Execute() override;

  private:
    TqmServerDatabase* rciDatabase;
    TqmServerTableCursor* rciCursor;
    TqmRecordCountOption rciOption;
};

// Recomputes the checksum of every file of a table that keeps one and compares it with the stored
// one; 8961 for a difference. Progress counts blocks, checked or skipped.
class TqmServerVerifyChecksumTaskInfo : public TqmServerTaskInfo
{
    QM_CLASS(TqmServerVerifyChecksumTaskInfo)

  public:
    // Takes over the database and the cursor (a cursor of that database).
    TqmServerVerifyChecksumTaskInfo(TqmServerDatabase* aDatabase, TqmServerTableCursor* aCursor,
                                    bool aForceRecheck, bool aRaw);
    ~TqmServerVerifyChecksumTaskInfo() override;

    void Execute() override;

  private:
    // Folds every used block above 0 of the file into the running checksum; the file's error.
    uint32_t CheckFile(TqmBaseFile* aFile);

    bool vctiRaw;
    bool vctiForceRecheck;
    TqmServerDatabase* vctiDatabase;
    TqmServerTableCursor* vctiCursor;
    TqmServerRootTable* vctiTable;
    std::vector<TqmBaseFile*> vctiFiles;
    TqmBaseFile* vctiFile = nullptr;
    uint32_t vctiError = 0;
    uint32_t vctiCount = 0;
    std::vector<uint8_t> vctiChecksum;
};

} // namespace qm
