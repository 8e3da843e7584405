/*
 * Runs long server operations in the background and reports their progress. qmStartServerTask
 * hands a task to its own thread, where Run calls Execute; the work posts counts through
 * MakeSnapshot and stops when that returns true, and Run marks the end. Meanwhile the client can
 * poll GetStatus or call Cancel. stiPadlock guards the status and the cancel flag, and stiRunLock
 * guards the executing flag, which PrepareDestroy waits on before the task's objects go. The tasks
 * here report a count known in advance, count a cursor's records, or check the checksums of a
 * table's files.
 */
#include "server/qmsrServerEngineTasks.h"

#include "foundation/qmllThread.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <mutex>

namespace qm
{

namespace
{

constexpr uint32_t cCorruptHeaderErrorCode = 8961;
constexpr uint32_t cCorruptFileErrorCode = 8962;
constexpr uint32_t cOneDay = 86400000;
// Blocks checked between two progress snapshots of one file.
constexpr uint32_t cChecksumSnapshotBlocks = 256;

// Frees a task's objects that the thread may no longer reach; nil-safe.
template <class T> void FreeOwned(T*& aObject)
{
    qmFreeAndNil(aObject);
}

// Runs one task on its own thread and frees itself when the task has returned. Its end is held only
// until its creator has returned, so the thread never outlives the start by more than the task.
class TqmServerTaskThread : public TqmInitThread
{
  public:
    explicit TqmServerTaskThread(TqmServerTaskInfo* aTaskInfo)
        : TqmInitThread(aTaskInfo->ThreadPriority()), sttTaskInfo(aTaskInfo)
    {
    }

    void AfterConstruction() override
    {
        // The start-up wait of the init thread; only a thread that got going frees itself, so a
        // failed start-up is freed by its creator alone.
        TqmInternalWaitThread::AfterConstruction();
        SetFreeOnTerminate(true);
        ReleaseWait();
    }

  protected:
    void DoBeforeExecute() override { sttTaskInfo->Init(); }

    void InnerExecute() override
    {
        qmStartTimeout(0, false);
        qmFreezeTimeout();
        try
        {
            sttTaskInfo->Run();
        }
        catch (...)
        {
            qmUnfreezeTimeout();
            throw;
        }
        // The task info may already be gone here, because PrepareDestroy stops waiting as soon as
        // Run clears the executing flag; sttTaskInfo must not be used from this point on.
        qmUnfreezeTimeout();
    }

  private:
    TqmServerTaskInfo* sttTaskInfo;
};

// Returns 0 for a total of 0 and caps the result at 100 when more was read than expected. From
// 16777216 on, both numbers are divided by 128 first: 20000000 of 40000000 becomes 156250 of
// 312500, which is 50.
uint8_t PercentDone(uint32_t aRead, uint32_t aTotal)
{
    uint64_t percent;
    if (aRead < 16777216)
        percent = aTotal == 0 ? 0 : uint64_t(aRead) * 100 / aTotal;
    else
        percent = aTotal / 128 == 0 ? 0 : uint64_t(aRead / 128) * 100 / (aTotal / 128);
    return uint8_t(std::min<uint64_t>(percent, 100));
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Task info

QM_CLASS_INFO(TqmServerTaskInfo, TqmSqlAbstractTaskInfo)

TqmServerTaskInfo::TqmServerTaskInfo(TqmAbstractSession* aSession, TqmThreadPriority aThreadPriority,
                                     uint32_t aTotalRecords)
    : TqmSqlAbstractTaskInfo(aSession), stiThreadPriority(aThreadPriority), stiStartEvt(qmNew<TqmEvent>())
{
    stiStatus.tsTotalRecs = aTotalRecords;
    stiStatus.tsStartTime = GetTickCount();
}

TqmServerTaskInfo::~TqmServerTaskInfo()
{
    qmFree(stiStartEvt);
}

void TqmServerTaskInfo::PrepareDestroy()
{
    TqmSqlAbstractTaskInfo::PrepareDestroy();
    {
        // The padlock must be released before the wait below, since the running task takes it in
        // MakeSnapshot and MarkFinished and could not end otherwise.
        std::lock_guard hold(stiPadlock);
        stiCancelled = true;
    }
    // The work stops at its next snapshot; the objects it uses go only after it has left Run.
    WaitUntilEnded();
}

void TqmServerTaskInfo::WaitUntilEnded()
{
    std::unique_lock hold(stiRunLock);
    stiRunEnded.wait(hold, [this] { return !stiExecuting; });
}

void TqmServerTaskInfo::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmSqlAbstractTaskInfo::WriteInfo(aContainer);
    // Executing takes stiRunLock while stiPadlock is held here, so code that holds stiRunLock must
    // not ask for stiPadlock.
    std::lock_guard hold(stiPadlock);
    aContainer->AddBoolean(u"Cancelled", stiCancelled);
    aContainer->AddBoolean(u"Executing", Executing());
}

uint32_t TqmServerTaskInfo::GetStatus(bool& aCompleted, TqmTaskStatus& aStatus)
{
    try
    {
        {
            std::lock_guard hold(stiPadlock);
            aCompleted = stiStatus.tsFinished;
            aStatus = stiStatus;
        }
        if (aStatus.tsErrorCode != 0)
            EqmBaseException::SetLastConvertedException(aStatus.tsErrorCode, aStatus.tsErrorMessage);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Marks the status finished at once, while the thread may still be working; the work stops when
// MakeSnapshot next returns true. tsFinished therefore does not mean that the thread has left Run.
// A task that has already finished keeps its result.
uint32_t TqmServerTaskInfo::Cancel()
{
    std::lock_guard hold(stiPadlock);
    if (stiCancelled || stiStatus.tsFinished) return 0;
    stiCancelled = true;
    stiStatus.tsErrorCode = qmUpdateAbortedErrorCode;
    stiStatus.tsErrorMessage.clear();
    stiStatus.tsSnapshotTime = GetTickCount();
    stiStatus.tsFinished = true;
    return 0;
}

bool TqmServerTaskInfo::Executing()
{
    std::lock_guard hold(stiRunLock);
    return stiExecuting;
}

void TqmServerTaskInfo::SetExecuting(bool aValue)
{
    std::lock_guard hold(stiRunLock);
    stiExecuting = aValue;
    // Notifying with the lock held keeps a thread in WaitUntilEnded from returning, and destroying
    // the task, while the condition variable is still in use here.
    if (!aValue) stiRunEnded.notify_all();
}

void TqmServerTaskInfo::WaitForStart(uint32_t aTimeout)
{
    stiStartEvt->WaitForQuietly(aTimeout);
}

bool TqmServerTaskInfo::Finished()
{
    std::lock_guard hold(stiPadlock);
    return stiStatus.tsFinished;
}

bool TqmServerTaskInfo::Cancelled()
{
    std::lock_guard hold(stiPadlock);
    return stiCancelled;
}

void TqmServerTaskInfo::Run()
{
    SetExecuting(true);
    stiStartEvt->SignalEvent();
    try
    {
        Execute();
    }
    catch (...)
    {
        const uint32_t code = asoConvertException();
        MakeSnapshot(stiStatus.tsRecsRead, stiStatus.tsRecsWritten, code);
    }
    // Finished goes before the executing flag: once that flag is cleared, a thread waiting in
    // WaitUntilEnded may destroy this object.
    MarkFinished();
    // The last touch of the task info on this thread.
    SetExecuting(false);
}

bool TqmServerTaskInfo::MakeSnapshot(uint32_t aRecordsRead, uint32_t aRecordsWritten, uint32_t aErrorCode)
{
    if (TqmServerTaskSnapshotHook hook = qmServerTaskSnapshotHook.load()) hook(this);
    uint32_t lastCode = 0;
    std::u16string lastMessage;
    // Progress (no error) is reported many times a second: only an error looks for its message.
    if (aErrorCode != 0) EqmBaseException::GetLastConvertedException(lastCode, lastMessage);
    std::lock_guard hold(stiPadlock);
    // Returning before the writes keeps the aborted status that Cancel stored; true tells the work
    // to stop.
    if (stiCancelled) return true;
    stiStatus.tsRecsRead = aRecordsRead;
    stiStatus.tsRecsWritten = aRecordsWritten;
    stiStatus.tsErrorCode = aErrorCode;
    // The last converted exception may come from an earlier failure, so its message is taken only
    // when its code is the one reported.
    if (lastCode == aErrorCode && aErrorCode != 0)
        stiStatus.tsErrorMessage = lastMessage;
    else
        stiStatus.tsErrorMessage.clear();
    stiStatus.tsSnapshotTime = GetTickCount();
    stiStatus.tsPercentDone = PercentDone(aRecordsRead, stiStatus.tsTotalRecs);
    return false;
}

void TqmServerTaskInfo::MarkFinished()
{
    std::lock_guard hold(stiPadlock);
    stiStatus.tsFinished = true;
}

// Takes over aTask: it is freed on an error result or when the thread cannot be started, and
// otherwise handed back in aTaskInfo, which stays null in the failing cases. With no task, aResult
// is returned as it is.
uint32_t qmStartServerTask(uint32_t aResult, TqmServerTaskInfo* aTask, TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    if (!aTask) return aResult;
    if (aResult != 0)
    {
        qmFree(aTask);
        return aResult;
    }
    if (aTask->Finished())
    {
        // Known at once: nothing to run.
        aTaskInfo = aTask;
        return 0;
    }
    try
    {
        // Set before the thread exists, so that PrepareDestroy also waits for a thread that has
        // not reached Run yet.
        aTask->SetExecuting(true);
        qmNewThread<TqmServerTaskThread>(aTask);
    }
    catch (...)
    {
        // The code is converted through the task, so this comes before the free. The flag is
        // cleared here because no thread will do it and WaitUntilEnded would wait for good.
        const uint32_t code = aTask->asoConvertException();
        aTask->SetExecuting(false);
        qmFree(aTask);
        return code;
    }
    // The wait is bounded and its outcome is not looked at: the caller may receive a task that has
    // not begun yet.
    aTask->WaitForStart(qmTaskStartWait);
    aTaskInfo = aTask;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// A count known at once

QM_CLASS_INFO(TqmServerDoNothingTaskInfo, TqmServerTaskInfo)

TqmServerDoNothingTaskInfo::TqmServerDoNothingTaskInfo(TqmAbstractSession* aSession, uint32_t aCount)
    : TqmServerTaskInfo(aSession, THREAD_PRIORITY_NORMAL, aCount)
{
    // Filled in as already finished, so qmStartServerTask hands it back without a thread. The
    // percentage is set directly because PercentDone would give 0 for a count of 0.
    stiStatus.tsRecsRead = aCount;
    stiStatus.tsRecsWritten = aCount;
    stiStatus.tsPercentDone = 100;
    stiStatus.tsSnapshotTime = stiStatus.tsStartTime;
    stiStatus.tsFinished = true;
}

// ---------------------------------------------------------------------------------------------------
// Record count

QM_CLASS_INFO(TqmServerGetRecCountTaskInfo, TqmServerTaskInfo)

TqmServerGetRecCountTaskInfo::TqmServerGetRecCountTaskInfo(TqmRecordCountOption aOption,
                                                           TqmServerDatabase* aDatabase,
                                                           TqmServerTableCursor* aCursor,
                                                           uint32_t aRecordCount)
    : TqmServerTaskInfo(aDatabase->Session(), THREAD_PRIORITY_NORMAL, aRecordCount), rciDatabase(aDatabase),
      rciCursor(aCursor), rciOption(aOption)
{
}

// Frees what Execute has not: after a full run both pointers are null, and after a failed start
// they still hold the objects. The cursor goes before the database.
TqmServerGetRecCountTaskInfo::~TqmServerGetRecCountTaskInfo()
{
    FreeOwned(rciCursor);
    FreeOwned(rciDatabase);
}

void TqmServerGetRecCountTaskInfo::Execute()
{
    uint32_t count = 0;
    uint32_t result = 0;
    try
    {
        // A total of 2500 gives a snapshot at every 25th record. A total below 100 gives 0, raised
        // to 1 so that the modulo below does not divide by zero.
        const uint32_t interval = std::max<uint32_t>(1, stiStatus.tsTotalRecs / 100);
        rciCursor->sbcSetToBegin();
        if (!rciCursor->Filter() && !rciCursor->KeyFilter())
            // Without filters the count comes from the index or the record engine at once.
            result = rciCursor->sbcGetRecordCount(rciOption, count, false);
        else
            for (;;)
            {
                result = rciCursor->sbcRecordGetNext(qmltNoLock, nullptr);
                if (result != 0) break;
                ++count;
                if (count % interval == 0 && MakeSnapshot(count, count, 0))
                {
                    result = qmUpdateAbortedErrorCode;
                    break;
                }
            }
        if (result == qmAtEofErrorCode) result = 0;
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // With 300 records counted against a total of 1000 the task ends at 30 percent, so the end
    // shows in tsFinished and not in the percentage.
    MakeSnapshot(count, count, result);
    // The private cursor and database go at once; the client keeps only the status.
    FreeOwned(rciCursor);
    FreeOwned(rciDatabase);
}

// ---------------------------------------------------------------------------------------------------
// Checksum verification

QM_CLASS_INFO(TqmServerVerifyChecksumTaskInfo, TqmServerTaskInfo)

namespace
{

uint32_t TotalBlocks(const std::vector<TqmBaseFile*>& aFiles)
{
    uint64_t total = 0;
    for (TqmBaseFile* file : aFiles)
        if (file) total += file->fiUsedBlocks;
    return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// What one file's walk carries from block to block, passed through the iterators as an untyped
// pointer. UsedBlocks is fixed at the start, so blocks added later are not checked.
struct TqmChecksumWalk
{
    TqmBaseFile* File;
    std::vector<uint8_t>* Checksum;
    uint32_t UsedBlocks;
    uint32_t Error = 0;
    // The checksum the header on disk keeps.
    std::vector<uint8_t> Kept;
    // Progress: reports the blocks checked so far and answers True when the task was cancelled.
    std::function<bool(uint32_t aChecked)> Progress;
    uint32_t Checked = 0;
};

// Block 0 supplies the kept checksum and is not folded in. The following blocks are added to the
// running checksum, from their cookie when there is one and otherwise from their content. A
// missing block 0 leaves Kept empty, which CheckFile reports; a later missing block ends the walk
// with an error.
TqmBlockIteratorResult FoldBlock(TqmChecksumWalk& aWalk, TqmBlockNumber aBlockNr, PqmBlock aBlock,
                                 const std::vector<uint8_t>* aCookie)
{
    if (aBlockNr >= aWalk.UsedBlocks) return birStop;
    if (aBlockNr == 0 && aBlock)
    {
        if (const uint8_t* kept = aWalk.File->fiHeaderAccessFactory->GetTableChecksum(aBlock))
            aWalk.Kept.assign(kept, kept + aWalk.File->fiCheckSumSize);
    }
    else if (aBlockNr > 0)
    {
        if (!aBlock)
        {
            aWalk.Error = EqmBaseException::qmSetMessage(
                cCorruptFileErrorCode, u"Block " + std::u16string(Format(u"%u", {aBlockNr})) + u" of \"" +
                                           aWalk.File->FileName() + u"\" could not be read");
            return birStop;
        }
        TqmBaseEncryptionEngine* engine = aWalk.File->fiEncryptionEngine;
        if (aCookie)
            engine->beeAddChecksumForCookie(*aCookie, aBlockNr, *aWalk.Checksum);
        else
            engine->beeAddChecksumForBlock(aBlock, aWalk.File->PhysicalBlockSize(), aBlockNr,
                                           *aWalk.Checksum);
    }
    // Block 0 counts too, so that Checked adds up to the used blocks from which TotalBlocks made
    // the total.
    ++aWalk.Checked;
    if (aWalk.Checked % cChecksumSnapshotBlocks == 0 && aWalk.Progress(aWalk.Checked))
    {
        aWalk.Error = qmUpdateAbortedErrorCode;
        return birStop;
    }
    // With 10 used blocks, block 9 ends the walk without asking for block 10.
    return aBlockNr + 1 >= aWalk.UsedBlocks ? birStop : birContinue;
}

TqmBlockIteratorResult FoldRawBlock(void* aCookie, TqmBlockNumber aBlockNr, PqmBlock aBlock)
{
    return FoldBlock(*static_cast<TqmChecksumWalk*>(aCookie), aBlockNr, aBlock, nullptr);
}

TqmBlockIteratorResult FoldBlockCookie(void* aCookie, TqmBlockNumber aBlockNr, PqmBlock aBlock,
                                       const std::vector<uint8_t>& aBlockCookie)
{
    return FoldBlock(*static_cast<TqmChecksumWalk*>(aCookie), aBlockNr, aBlock, &aBlockCookie);
}

} // namespace

// vctiFiles is initialised from vctiTable, so vctiTable must stay declared before it in the class.
TqmServerVerifyChecksumTaskInfo::TqmServerVerifyChecksumTaskInfo(TqmServerDatabase* aDatabase,
                                                                 TqmServerTableCursor* aCursor,
                                                                 bool aForceRecheck, bool aRaw)
    : TqmServerTaskInfo(aDatabase->Session(), THREAD_PRIORITY_NORMAL,
                        TotalBlocks(aCursor->Table()->Root()->Files())),
      vctiRaw(aRaw), vctiForceRecheck(aForceRecheck), vctiDatabase(aDatabase), vctiCursor(aCursor),
      vctiTable(aCursor->Table()->Root()), vctiFiles(vctiTable->Files())
{
}

TqmServerVerifyChecksumTaskInfo::~TqmServerVerifyChecksumTaskInfo()
{
    FreeOwned(vctiCursor);
    FreeOwned(vctiDatabase);
}

uint32_t TqmServerVerifyChecksumTaskInfo::CheckFile(TqmBaseFile* aFile)
{
    // A file whose commit could not be written holds part of it until it is opened again (which
    // recovers it): its blocks and its checksum disagree for now, and nothing is damaged.
    aFile->CheckNotFailed();
    TqmChecksumWalk walk{aFile, &vctiChecksum, aFile->fiUsedBlocks, 0, {}, {}, 0};
    // Blocks of earlier files are added to this file's, so progress runs on across the table: 1000
    // before and 256 here are reported as 1256.
    const uint32_t base = vctiCount;
    walk.Progress = [&](uint32_t aChecked) { return MakeSnapshot(base + aChecked, base + aChecked, 0); };
    if (vctiRaw)
        aFile->IterateBlocksRaw(&walk, &FoldRawBlock);
    else
        aFile->IterateBlockCookies(&walk, &FoldBlockCookie);
    vctiCount = base + walk.Checked;
    // An interrupted walk leaves a partial checksum, which must not be compared.
    if (walk.Error != 0) return walk.Error;
    // The blocks on disk are judged by the checksum their header keeps there: the one in memory also
    // counts what a commit that did not go through prepared, until the file is opened again.
    if (walk.Kept.empty())
        return EqmBaseException::qmSetMessage(cCorruptFileErrorCode, u"The header of \"" + aFile->FileName() +
                                                                         u"\" could not be read");
    if (qmCompareByteArrays(vctiChecksum, walk.Kept) != 0)
        return EqmBaseException::qmSetMessage(cCorruptHeaderErrorCode,
                                              u"The checksum of \"" + aFile->FileName() +
                                                  u"\" differs from the one the file keeps");
    aFile->fiCheckSumVerified = true;
    return 0;
}

void TqmServerVerifyChecksumTaskInfo::Execute()
{
    vctiCount = 0;
    vctiError = 0;
    qmStartTimeout(cOneDay, true);
    qmFreezeTimeout();
    for (TqmBaseFile* file : vctiFiles)
    {
        if (!file) continue;
        vctiFile = file;
        try
        {
            // The engine adds to this array, so each file must start from zeros of its own
            // checksum length.
            vctiChecksum.assign(file->fiCheckSumSize, 0);
            // A skipped file still counts its blocks, or the percentage would fall short of 100 at
            // the end.
            if (file->fiCheckSumSize == 0 || (file->fiCheckSumVerified && !vctiForceRecheck))
                vctiCount += file->fiUsedBlocks;
            else
                vctiError = CheckFile(file);
        }
        catch (...)
        {
            vctiError = asoConvertException();
        }
        if (vctiError != 0 || Cancelled()) break;
        if (MakeSnapshot(vctiCount, vctiCount, vctiError)) break;
    }
    vctiFile = nullptr;
    qmUnfreezeTimeout();
    MakeSnapshot(vctiCount, vctiCount, vctiError);
    // The files come from the table behind the cursor, so cursor and database are released after
    // the last use of vctiFiles.
    FreeOwned(vctiCursor);
    FreeOwned(vctiDatabase);
}

} // namespace qm
