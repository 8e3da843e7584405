/*
 * Finds the structure generation a stamp is compared with; without a server database that has a
 * folder it is -1.
 */
#include "sql/qmsqlColumnsStamp.h"

#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlProxiesDatabase.h"

namespace qm
{

int32_t TqmSqlColumnsStamp::Generation(TqmSqlDatabaseProxy* aDatabase)
{
    auto* server = aDatabase ? dynamic_cast<TqmServerDatabase*>(aDatabase->ServerDatabase()) : nullptr;
    return server && server->Folder() ? server->StructureGeneration() : -1;
}

} // namespace qm
