#pragma once
// Cursor sources of a server database: plug-ins that supply a cursor for a table name the database
// cannot resolve itself. Registering wraps the source in a container linked at the tail of the
// database's list and hands back the container's control interface; the database's cursor open asks
// the sources in registration order when its own lookup fails. Unregistering (or releasing the last
// reference of the control) unlinks the container; a database that goes first drops its containers,
// whose controls then do nothing.
//
// Locking: one process-wide padlock guards every database's list and every container's link to its
// database; the sources are asked with it released (over counted references taken under it).
// Unregister also takes the database's call lock, as every operation on the session's objects does.

#include "server/qmsdServerEngine.h"

#include <string>

namespace qm
{

class TqmServerDatabase;

class TqmServerDatabaseCursorSourceContainer : public TqmInterfacedObject,
                                               public IqmDatabaseCursorSourceControl
{
  public:
    // Links itself at the tail of the database's list (the caller holds the call lock).
    TqmServerDatabaseCursorSourceContainer(TqmServerDatabase* aDatabase, IqmDatabaseCursorSource* aSource);
    // Leaves the list when still in it.
    ~TqmServerDatabaseCursorSourceContainer() override;

    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }

    // 0 (or the call lock's refusal); a second call does nothing and answers 0.
    uint32_t Unregister() override;

    // Asks the sources of aDatabase in order; the first cursor wins and aResult becomes 0, otherwise
    // aCursor stays nil and aResult keeps the database's own error.
    static void CursorOpen(TqmServerDatabase* aDatabase, TqmAbstractCursor*& aCursor,
                           const std::u16string& aTableName, uint32_t& aResult);
    // The database is going: its containers forget it.
    static void DropAll(TqmServerDatabase* aDatabase);

    TqmServerDatabaseCursorSourceContainer* cscDatabasePrev = nullptr;
    TqmServerDatabaseCursorSourceContainer* cscDatabaseNext = nullptr;

  private:
    // What a container held, released once the padlock is free (a source's release may run code of
    // the registrant, which may release its control in turn).
    struct TqmHeld
    {
        TqmIntf<IqmSimpleLock> Lock;
        TqmIntf<IqmDatabaseCursorSource> Source;
    };
    // Under the padlock: out of the list, the database forgotten; the references move to aHeld.
    void Unlink(TqmHeld& aHeld);

    TqmIntf<IqmSimpleLock> cscLock;
    TqmServerDatabase* cscDatabase;
    TqmIntf<IqmDatabaseCursorSource> cscSource;
};

} // namespace qm
