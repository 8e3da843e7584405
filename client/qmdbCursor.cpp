/*
 * Keeps a dataset's links to its database and session and turns state changes into calls on the
 * dataset. Starting settles the database before the base class goes on; stopping runs the base
 * class first and then closes the dataset. Notify clears a link when the object at its other end
 * is destroyed.
 */
#include "client/qmdbCursor.h"

#include "client/qmdbDataSet.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbUtils.h"

namespace qm
{

QM_CLASS_INFO(TqmCursor, TqmDataAccessStateComponent)

TqmCursor::TqmCursor(TqmDataset* aDataSet) : TqmDataAccessStateComponent(nullptr), crDataSet(aDataSet) {}

void TqmCursor::SetDatabase(TqmDatabase* aValue)
{
    if (aValue == crDatabase) return;
    // Comes after the equality test, so setting the same database again works on an open dataset.
    CheckInactive();
    UnlinkMutually(crDatabase);
    crDatabase = aValue;
    LinkMutually(aValue);
}

void TqmCursor::WatchSession(TqmBaseSession* aSession)
{
    if (aSession == crSession) return;
    UnlinkMutually(crSession);
    crSession = aSession;
    LinkMutually(aSession);
}

void TqmCursor::CheckInactive()
{
    crDataSet->CloseRequestFromCursor();
    TqmDataAccessStateComponent::CheckInactive();
}

bool TqmCursor::DependsOn(TqmComponent* aComponent)
{
    return (aComponent && aComponent == crDatabase) || TqmDataAccessStateComponent::DependsOn(aComponent);
}

void TqmCursor::Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam)
{
    if (aOp == qmnoDestroying && aSender && aSender == crDatabase)
    {
        // The pointer is cleared only afterwards, so the stop still finds its database.
        SetActive(false);
        crDatabase = nullptr;
    }
    if (aOp == qmnoDestroying && aSender && aSender == crSession)
    {
        crSession = nullptr;
        crDataSet->SessionRemoved();
    }
    TqmDataAccessStateComponent::Notify(aSender, aOp, aParam);
}

void TqmCursor::DoInitializing()
{
    const std::u16string& alias = crDataSet->AliasName();
    // A linked database that already answers to the alias is kept; without a session or an alias
    // the present link is used.
    if (!alias.empty())
        if (TqmBaseSession* session = crDataSet->Session();
            session && !(crDatabase && qmdbSameText(crDatabase->AliasName(), alias)))
            SetDatabase(session->GetImplicitDatabase(alias, true));
    if (!crDatabase) crDataSet->RaiseMsg(SqmDataSetCannotOpenDatabase);
    TqmDataAccessStateComponent::DoInitializing();
}

void TqmCursor::DoStopping()
{
    TqmDataAccessStateComponent::DoStopping();
    crDataSet->ShutdownFromCursor();
}

} // namespace qm
