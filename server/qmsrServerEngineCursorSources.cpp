#include "server/qmsrServerEngineCursorSources.h"

#include "foundation/qmllIntrusiveList.h"
#include "server/qmsrServerEngineDatabase.h"

#include <mutex>
#include <vector>

namespace qm
{

namespace
{

TqmPadlock& SourcesPadlock()
{
    static TqmPadlock padlock;
    return padlock;
}

using TqmContainer = TqmServerDatabaseCursorSourceContainer;

} // namespace

TqmServerDatabaseCursorSourceContainer::TqmServerDatabaseCursorSourceContainer(
    TqmServerDatabase* aDatabase, IqmDatabaseCursorSource* aSource)
    : cscLock(aDatabase->CallLock()), cscDatabase(aDatabase), cscSource(aSource)
{
    std::lock_guard hold(SourcesPadlock());
    qmListAppend<&TqmContainer::cscDatabasePrev, &TqmContainer::cscDatabaseNext>(
        aDatabase->sdCursorSourceHead, aDatabase->sdCursorSourceTail, this);
}

TqmServerDatabaseCursorSourceContainer::~TqmServerDatabaseCursorSourceContainer()
{
    TqmHeld held;
    std::lock_guard hold(SourcesPadlock());
    Unlink(held);
}

void TqmServerDatabaseCursorSourceContainer::Unlink(TqmHeld& aHeld)
{
    if (!cscDatabase) return;
    qmListUnlink<&TqmContainer::cscDatabasePrev, &TqmContainer::cscDatabaseNext>(
        cscDatabase->sdCursorSourceHead, cscDatabase->sdCursorSourceTail, this);
    cscDatabasePrev = cscDatabaseNext = nullptr;
    cscDatabase = nullptr;
    aHeld.Source = std::move(cscSource);
    aHeld.Lock = std::move(cscLock);
}

uint32_t TqmServerDatabaseCursorSourceContainer::Unregister()
{
    TqmIntf<IqmSimpleLock> lock;
    {
        std::lock_guard hold(SourcesPadlock());
        if (!cscDatabase) return 0;
        lock = cscLock;
    }
    uint32_t result = 0;
    try
    {
        lock->Lock();
    }
    catch (const EqmBaseException& e)
    {
        return uint32_t(e.ErrorCode());
    }
    TqmHeld held;
    {
        std::lock_guard hold(SourcesPadlock());
        Unlink(held);
    }
    lock->Unlock(result);
    return result;
}

void TqmServerDatabaseCursorSourceContainer::CursorOpen(TqmServerDatabase* aDatabase,
                                                        TqmAbstractCursor*& aCursor,
                                                        const std::u16string& aTableName, uint32_t& aResult)
{
    aCursor = nullptr;
    std::vector<TqmIntf<IqmDatabaseCursorSource>> sources;
    {
        std::lock_guard hold(SourcesPadlock());
        for (TqmContainer* c = aDatabase->sdCursorSourceHead; c; c = c->cscDatabaseNext)
            sources.push_back(c->cscSource);
    }
    for (const TqmIntf<IqmDatabaseCursorSource>& source : sources)
        if (TqmAbstractCursor* cursor = source->CursorOpen(aTableName))
        {
            aCursor = cursor;
            aResult = 0;
            return;
        }
}

void TqmServerDatabaseCursorSourceContainer::DropAll(TqmServerDatabase* aDatabase)
{
    std::vector<TqmHeld> held;
    std::lock_guard hold(SourcesPadlock());
    while (TqmContainer* c = aDatabase->sdCursorSourceHead)
        c->Unlink(held.emplace_back());
    // The references go after the padlock (held is destroyed after hold).
}

} // namespace qm
