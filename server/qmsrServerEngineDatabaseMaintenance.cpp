// The server database's table maintenance that runs as background work: pack, backup, restructure,
// index rebuild, recovery and checksum verification, each through a private database of the session
// handed to its task, and adding a field.

#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineSession.h"

namespace qm
{

uint32_t TqmServerDatabase::sdOpenPrivateDatabase(TqmServerDatabase*& aDatabase,
                                                  TqmAbstractTransContext* aTransContext)
{
    aDatabase = nullptr;
    TqmAbstractDatabase* opened = nullptr;
    if (uint32_t result = ServerSession()->ssDatabaseOpen(opened, sdAlias, aTransContext, sdFolder,
                                                          sdOpenMode, sdShareMode, true, Timeout()))
        return result;
    aDatabase = static_cast<TqmServerDatabase*>(opened);
    // The caller's database-scoped temporary tables stay visible to the private one.
    sdFolder->LockTables();
    aDatabase->sdTables.ShareWith(sdTables);
    sdFolder->UnlockTables();
    return 0;
}

} // namespace qm
