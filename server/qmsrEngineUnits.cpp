/*
 * Brings the engine's units up in table order and takes them down in reverse, once per process
 * however many callers ask. A mutex-guarded count pairs the calls: the first start runs the table,
 * the last matching stop unwinds it, and calls in between only move the count. A start that throws
 * stops the units already running and passes the exception on. The last table entry installs hooks
 * through which other code reaches cursor, session and statistics functions defined here.
 */
#include "server/qmsrEngineUnits.h"

#include "server/qmsdFilterEngineHub.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryAudit.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueEngines.h"
#include "dictionary/qmsdFmtBcd.h"
#include "dictionary/qmsdKeyFieldEngineBase.h"
#include "dictionary/qmsdSimpleExpressionFilter.h"
#include "dictionary/qmsdTableMapperDescriptorBase.h"
#include "dictionary/qmsdValidationEngines.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllUtils.h"
#include "server/qmsdServerEngine.h"
#include "server/qmsrServerEngine.h"
#include "server/qmseFulltextEngineCursor.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrStorageUnits.h"
#include "storage/qmsrTableLockContainer.h"

#include <mutex>

namespace qm
{

namespace
{

std::mutex gUnitsLock;
// Outstanding starts, read and written only under gUnitsLock; the units are up while it is above
// zero.
int gUnitsStarted = 0;

TqmAbstractSession* CursorSession(TqmAbstractCursor* aCursor)
{
    return aCursor ? aCursor->Session() : nullptr;
}

// Without a session, aLines is left as it came.
void SessionUserInfo(TqmAbstractSession* aSession, TStrings& aLines)
{
    if (aSession) aSession->GetUserInfo(aLines);
}

TqmObject* CursorObject(TqmAbstractCursor* aCursor)
{
    return aCursor;
}

std::u16string CursorUserName(TqmAbstractCursor* aCursor)
{
    TqmAbstractSession* session = CursorSession(aCursor);
    return session ? session->UserName() : std::u16string();
}

// The buffer manager's counters are the session counters from sscBlocksRead on, in the same order.
static_assert(int(sscBlocksRead) + int(bmsTransCorrupted) == int(sscTransCorrupted));
// Maps by offset: a buffer manager counter of value 2 lands on the session counter two places
// after sscBlocksRead. Inserting or reordering a counter in one enum needs the same change in the
// other; the assertion compares only the position of bmsTransCorrupted.
void CountSessionStat(TqmBufferManagerStat aCounter, int64_t aCount)
{
    TqmSessionStats::Count(TqmSessionStatsCounter(int(sscBlocksRead) + int(aCounter)), aCount);
}

// One unit: its start and its stop.
struct TqmUnit
{
    void (*Start)();
    void (*Stop)();
};

void StartHooks()
{
    qmInstallHook<TqmCursorSessionHook>(qmCursorSessionHook, &CursorSession);
    qmInstallHook<TqmSessionUserInfoHook>(qmSessionUserInfoHook, &SessionUserInfo);
    qmInstallHook<TqmCursorObjectHook>(qmCursorObjectHook, &CursorObject);
    qmInstallHook<TqmCursorUserNameHook>(qmCursorUserNameHook, &CursorUserName);
    qmInstallHook<TqmSessionStatsCountHook>(qmSessionStatsCountHook, &CountSessionStat);
}

void StopHooks()
{
    qmRemoveHook<TqmSessionStatsCountHook>(qmSessionStatsCountHook, &CountSessionStat);
    qmRemoveHook<TqmCursorUserNameHook>(qmCursorUserNameHook, &CursorUserName);
    qmRemoveHook<TqmCursorObjectHook>(qmCursorObjectHook, &CursorObject);
    qmRemoveHook<TqmSessionUserInfoHook>(qmSessionUserInfoHook, &SessionUserInfo);
    qmRemoveHook<TqmCursorSessionHook>(qmCursorSessionHook, &CursorSession);
}

// Fills the Stop slot of units with nothing to undo, so StopFrom can call each entry without a
// null test.
void Nothing() {}

// Lowest first; stopped in reverse.
const TqmUnit cUnits[] = {
    {&qmRegisterExceptionData, &Nothing},
    {&qmStartFmtBcd, &Nothing},
    {&qmStartDataDictionary, &qmStopDataDictionary},
    {&qmStartDataDictionaryAudit, &qmStopDataDictionaryAudit},
    {&qmStartDataDictionaryRefInt, &qmStopDataDictionaryRefInt},
    {&qmStartDataDictionaryFulltext, &qmStopDataDictionaryFulltext},
    {&qmStartTableMapperDescriptorBase, &qmStopTableMapperDescriptorBase},
    {&qmStartSimpleExpressionFilter, &qmStopSimpleExpressionFilter},
    {&qmStartKeyFieldEngines, &qmStopKeyFieldEngines},
    {&qmStartDefaultValueEngines, &qmStopDefaultValueEngines},
    {&qmStartValidationEngines, &qmStopValidationEngines},
    {&qmStartStorageUnits, &qmStopStorageUnits},
    {&qmStartServerEngine, &qmStopServerEngine},
    {&qmRegisterFulltextCursorEngines, &qmUnregisterFulltextCursorEngines},
    {&qmRegisterFilterHubs, &qmUnregisterFilterHubs},
    {&StartHooks, &StopHooks},
};

// Stops the first aCount units, highest index first: 3 stops entries 2, 1 and 0, and 0 stops none.
void StopFrom(size_t aCount)
{
    while (aCount-- > 0)
        try
        {
            cUnits[aCount].Stop();
        }
        catch (...)
        {
            // The other units still stop.
        }
}

} // namespace

void qmStartEngineUnits()
{
    std::lock_guard lock(gUnitsLock);
    // The count rises before the units run, so a second caller returns at once, having waited on
    // the lock until the first start finished.
    if (gUnitsStarted++ > 0) return;
    size_t started = 0;
    try
    {
        for (const TqmUnit& unit : cUnits)
        {
            unit.Start();
            // Counted only after Start returns, so a unit that throws halfway is not stopped and
            // must clean up after itself.
            ++started;
        }
    }
    catch (...)
    {
        StopFrom(started);
        // Only the first starter gets here, still holding the lock, so zero drops just its own
        // count and lets a later call try again.
        gUnitsStarted = 0;
        throw;
    }
}

void qmStopEngineUnits()
{
    std::lock_guard lock(gUnitsLock);
    // A stop without a start is ignored and the count never goes negative. With two starts, the
    // first stop leaves 1 and returns; the second reaches 0 and stops the units.
    if (gUnitsStarted == 0 || --gUnitsStarted > 0) return;
    StopFrom(std::size(cUnits));
}

} // namespace qm
