// The table cursor's asynchronous record count: a count the index or the record engine knows at once
// comes back finished; a full count (a range or filters to apply) runs as a task on a private
// duplicate of the cursor, in a private database of the session, so it never shares this cursor, its
// transaction or the session's call lock with the caller.

#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTasks.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseRecordEngineBase.h"

namespace qm
{

// Chooses between a count an engine already holds and one a task has to make, and prepares the
// cursor that task works on. The asynchronous entry reads the ready number under the content lock,
// releases the lock, and then either wraps the number in a do-nothing task or opens a private
// database. In that database the duplicating method opens a second read-only cursor on the same
// table, index and range, with filters on request. The duplicate is handed out only once it is
// fully set up, so after an error the caller has just the database to free.
uint32_t TqmServerTableCursor::stcDuplicateForCount(TqmServerDatabase* aDatabase, bool aWithFilters,
                                                    TqmServerTableCursor*& aCursor)
{
    aCursor = nullptr;
    TqmAbstractCursor* opened = nullptr;
    if (uint32_t result = aDatabase->sdCursorOpen(opened, stcTable->FullName(), sbcExtractPassword(),
                                                  stcTable->Root()->ForServer(), omReadOnly, smShared, true,
                                                  Timeout(), false))
        return result;
    auto* copy = static_cast<TqmServerTableCursor*>(opened);
    try
    {
        // -1 stands for no index. The range ends copied below are keys of this index, so the copy
        // must be on it first.
        if (uint32_t result =
                copy->sbcSwitchToIndex(u"", stcIndexEngine ? stcIndexEngine->IndexNumber() : -1, false))
        {
            qmFree(copy);
            return result;
        }
        if (stcIndexEngine)
        {
            TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
            // An end that is not valid here is copied as not valid, so a range open on one side
            // stays open there.
            auto copyEnd = [keys](const TqmRangeInfo& aFrom, TqmRangeInfo& aTo)
            {
                keys->CopyKey(aFrom.riKey, aTo.riKey);
                aTo.riFieldCount = aFrom.riFieldCount;
                aTo.riPartitial = aFrom.riPartitial;
                aTo.riExclusive = aFrom.riExclusive;
                aTo.riValid = aFrom.riValid;
            };
            copyEnd(stcRangeStart, copy->stcRangeStart);
            copyEnd(stcRangeEnd, copy->stcRangeEnd);
        }
        if (aWithFilters)
        {
            // Each filter is duplicated against the copy or its key fields, so it reads the copy's
            // records and not this cursor's.
            if (RecordFilterActive()) copy->sbcFilter = sbcFilter->Duplicate(copy);
            if (KeyFilterActive())
                if (IqmFieldsSource* keySource = copy->sbcGetKeyFieldsSource())
                    copy->sbcKeyFilter = sbcKeyFilter->Duplicate(keySource);
        }
        // A count is no search the client waits for: the filter time limit does not apply.
        copy->sbcDisableFilterTimeout();
    }
    catch (...)
    {
        qmFree(copy);
        throw;
    }
    aCursor = copy;
    return 0;
}

uint32_t TqmServerTableCursor::GetRecordCountExAsync(TqmRecordCountOption aOption,
                                                     TqmAbstractTaskInfo*& aTaskInfo)
{
    aTaskInfo = nullptr;
    TqmServerTaskInfo* task = nullptr;
    const uint32_t result = CursorFrame(
        [&]() -> uint32_t
        {
            uint32_t quick = 0;
            bool full = false;
            if (uint32_t locked = sbcBeginContentLock(false, false)) return locked;
            try
            {
                TqmBaseTransaction* trans = GetActiveTrans();
                const bool anyFilter = RecordFilterActive() || KeyFilterActive();
                const bool filtered =
                    aOption == rcoServerFilteredKeyCount || aOption == rcoClientFilteredKeyCount;
                if (stcIndexEngine && aOption != rcoTotalRecordCount)
                {
                    stcIndexEngine->GetKeyCount(trans, quick);
                    // Relies on the order of the options: those from rcoRangedKeyCount on respect
                    // the range. With no valid range end and an active filter, rcoRangedKeyCount
                    // still takes the quick number, while a filtered option needs the full count.
                    full = aOption >= rcoRangedKeyCount &&
                           (stcRangeStart.riValid || stcRangeEnd.riValid || (filtered && anyFilter));
                }
                else
                {
                    stcTable->RecordEngine()->GetRecordCount(trans, quick);
                    // With an index engine this branch is reached just for rcoTotalRecordCount,
                    // which ignores range and filters and so is never a full count.
                    full = !stcIndexEngine && filtered && anyFilter;
                }
            }
            catch (...)
            {
                sbcEndContentLock();
                throw;
            }
            sbcEndContentLock();
            if (!full)
            {
                task = qmNew<TqmServerDoNothingTaskInfo>(Session(), quick);
                return 0;
            }
            auto* database = static_cast<TqmServerDatabase*>(Database());
            TqmServerDatabase* privateDatabase = nullptr;
            if (uint32_t opened = database->sdOpenPrivateDatabase(privateDatabase, nullptr)) return opened;
            TqmServerTableCursor* copy = nullptr;
            uint32_t duplicated;
            try
            {
                duplicated =
                    stcDuplicateForCount(privateDatabase, aOption >= rcoServerFilteredKeyCount, copy);
            }
            catch (...)
            {
                qmFree(privateDatabase);
                throw;
            }
            if (duplicated != 0)
            {
                qmFree(privateDatabase);
                return duplicated;
            }
            // The task receives both the private database and the copy; this method frees neither
            // from here on.
            task = qmNew<TqmServerGetRecCountTaskInfo>(aOption, privateDatabase, copy, quick);
            return 0;
        });
    // On an error the task is still null, and the result code goes along with it.
    return qmStartServerTask(result, task, aTaskInfo);
}

} // namespace qm
