/*
 * Rebuilds one index of a table as a task with progress and abort. Execute opens a transaction,
 * locks the content, deletes the old keys and iterates the cursor over the records; AddRecordKey
 * hands each record to a bulk builder and stops the walk on an error. riiError carries the outcome
 * from step to step, and a later step runs only while it is 0. The derived class runs the same
 * work but also owns the cursor and database and frees them.
 */
#include "server/qmsrServerEngineRebuildIndex.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmseRecordEngineBase.h"

#include <cstring>

namespace qm
{

namespace
{

// Progress is reported after this many records, so a run over 25 records reports in the loop at 10
// and 20.
constexpr uint32_t cSnapshotInterval = 10;

uint32_t TableRecordCount(TqmServerTableCursor* aCursor)
{
    // Starts at 0 so that the task has a defined total even if the cursor leaves the count unset.
    uint32_t count = 0;
    aCursor->sbcGetRecordCount(rcoTotalRecordCount, count, false);
    return count;
}

} // namespace

QM_CLASS_INFO(TqmBaseServerRebuildIndexTaskInfo, TqmServerTaskInfo)
QM_CLASS_INFO(TqmServerRebuildIndexTaskInfo, TqmBaseServerRebuildIndexTaskInfo)

TqmBaseServerRebuildIndexTaskInfo::TqmBaseServerRebuildIndexTaskInfo(TqmServerTableCursor* aCursor,
                                                                     int32_t aIndexID)
    : TqmServerTaskInfo(aCursor->Database()->Session(), THREAD_PRIORITY_NORMAL, TableRecordCount(aCursor)),
      riiDatabase(static_cast<TqmServerDatabase*>(aCursor->Database())), riiCursor(aCursor),
      riiIndexID(aIndexID)
{
}

// Called for each record of the walk; true tells the walk to stop. Exceptions are turned into
// riiError here, so they do not travel through the cursor's iteration.
bool TqmBaseServerRebuildIndexTaskInfo::AddRecordKey(TqmBaseBulkBuilder* aBuilder, TqmBaseTransaction* aTrans,
                                                     int64_t aRefNr, const uint8_t* aRecord)
{
    try
    {
        ++riiRecordsRead;
        riiError = aBuilder->InsertKey(aRefNr, aRecord, aTrans);
        // A true answer from MakeSnapshot is a request to abort, which is passed on as an error so
        // that the transaction is rolled back.
        if (riiError == 0 && riiRecordsRead % cSnapshotInterval == 0 &&
            MakeSnapshot(riiRecordsRead, riiRecordsWritten, 0))
            riiError = qmUpdateAbortedErrorCode;
    }
    catch (...)
    {
        riiError = riiCursor->asoConvertException();
    }
    return riiError != 0;
}

void TqmBaseServerRebuildIndexTaskInfo::Execute()
{
    riiError = 0;
    riiRecordsRead = riiRecordsWritten = 0;
    riiIndexEngine = nullptr;
    TqmServerTransContext* context = riiCursor->TransContext();
    TqmBaseBulkBuilder* builder = nullptr;
    try
    {
        riiError = context->stcTransactionStart(false, false, false, true, false);
        // Remembers that a transaction is open; until a commit succeeds, this flag makes the end
        // of the method roll back.
        riiTransactionStarted = riiError == 0;
        if (riiError == 0) riiError = riiCursor->sbcBeginContentLock(true, false);
        if (riiError == 0)
        {
            try
            {
                TqmServerTransaction* trans = context->Transaction();
                TqmBaseIndicesEngine* indices = riiCursor->Table()->IndicesEngine();
                // Valid numbers run from 0 to the index count less one; a table without an indices
                // engine has none.
                if (!indices || riiIndexID < 0 || riiIndexID >= indices->IndexCount())
                    riiError = EqmBaseException::qmSetMessage(9997, u"Index does not exist.");
                else
                {
                    // The old keys go in this transaction; the new index is built in bulk beside the
                    // index's other data and replaces them only with the commit.
                    riiIndexEngine = indices->biseGetIndex(riiIndexID);
                    riiIndexEngine->DeleteAllKeys(trans);
                    builder = riiIndexEngine->CreateBulkBuilder(trans);
                    // The cursor leaves its present index before the walk, so the records are not
                    // sought through keys that were just deleted.
                    riiError = riiCursor->sbcSwitchToIndex(u"", -1, false);
                }
                if (riiError == 0)
                {
                    const size_t size = size_t(riiCursor->Table()->FieldsDescriptor()->RecordLength()) + 4;
                    riiBuffer = static_cast<PqmByteArray>(qmGetMem(size));
                    std::memset(riiBuffer, 0, size);
                    riiCursor->sbcSetToBegin();
                    PqmByteArray record = riiBuffer;
                    riiCursor->sbcIterate(
                        &record, nullptr,
                        [&](void*, int64_t aRefNr, uint8_t* aRecord)
                        { return AddRecordKey(builder, trans, aRefNr, aRecord) ? rirStop : rirContinue; },
                        false, nullptr);
                    // The builder is completed only after a full walk; after an error or abort the
                    // partial index is left to the rollback.
                    if (riiError == 0) riiError = builder->Finalize(trans);
                }
            }
            catch (...)
            {
                // The content lock is released on this path too before the outer handler records
                // the error.
                riiCursor->sbcEndContentLock();
                throw;
            }
            riiCursor->sbcEndContentLock();
        }
        // Freed before the commit and set to null, so the qmFree further down, meant for the
        // exception path, does not free it twice.
        qmFreeAndNil(builder);
        if (riiError == 0 && riiTransactionStarted)
        {
            riiError = context->stcTransactionCommit();
            if (riiError == 0)
            {
                // Cleared only after a successful commit; a failed one leaves it set and is rolled
                // back below.
                riiTransactionStarted = false;
                riiRecordsWritten = riiRecordsRead;
            }
        }
    }
    catch (...)
    {
        riiError = riiCursor->asoConvertException();
    }
    qmFree(builder);
    if (riiTransactionStarted)
    {
        riiTransactionStarted = false;
        context->stcTransactionRollback();
    }
    if (riiBuffer) qmFreeMem(riiBuffer);
    riiBuffer = nullptr;
    // The last report is made after cleanup, with the final counts and the outcome.
    if (MakeSnapshot(riiRecordsRead, riiRecordsWritten, riiError)) riiError = qmUpdateAbortedErrorCode;
}

TqmServerRebuildIndexTaskInfo::TqmServerRebuildIndexTaskInfo(TqmServerTableCursor* aCursor, int32_t aIndexID)
    : TqmBaseServerRebuildIndexTaskInfo(aCursor, aIndexID)
{
}

TqmServerRebuildIndexTaskInfo::~TqmServerRebuildIndexTaskInfo()
{
    // Needed for a task destroyed without having run; after Execute both pointers are already
    // null. The cursor goes before the database it works on.
    qmFreeAndNil(riiCursor);
    qmFreeAndNil(riiDatabase);
}

void TqmServerRebuildIndexTaskInfo::Execute()
{
    TqmBaseServerRebuildIndexTaskInfo::Execute();
    // The cursor and the private database go as soon as the work is done.
    qmFreeAndNil(riiCursor);
    qmFreeAndNil(riiDatabase);
}

} // namespace qm
