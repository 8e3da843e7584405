/*
 * Takes the trigger names from the catalogue under its lock, looks up each trigger's target table
 * in the database, and drops the trigger when that lookup succeeds and finds no table.
 */
#include "sql/qmsqlProxiesTriggerRepair.h"

#include "foundation/qmllList.h"
#include "server/qmsdServerEngineDatabase.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"

#include <memory>
#include <string>

namespace qm
{

void qmSqlRemoveOrphanTriggers(TqmSqlDatabaseProxy& aDatabase, TqmSqlPSMDictionary& aCatalogue) noexcept
{
    try
    {
        TqmSqlAbstractDatabase* database = aDatabase.ServerDatabase();
        if (!database || aCatalogue.Mode() == dmDisabled) return;
        TqmSqlPSMDictionaryLock lock(aCatalogue);
        std::unique_ptr<TqmFastStringListIC> names = aCatalogue.GetTriggerList();
        for (int32_t i = 0; i < names->Count(); ++i)
        {
            // Caught per trigger, so an Exception from one does not keep the rest from being
            // checked.
            try
            {
                std::u16string target, description, source;
                if (!aCatalogue.TriggerQueryInfo(names->Get(i), target, description, source)) continue;
                bool exists = true;
                // A nonzero result means the lookup itself failed. Since exists also starts as
                // true, only a zero result that cleared it leads to the drop.
                if (target.empty() || database->TableExists(target, u"", exists, true) != 0 || exists)
                    continue;
                aCatalogue.TriggerDrop(names->Get(i));
            }
            catch (const Exception&)
            {
                // Left for the next time the folder is used.
            }
        }
    }
    catch (...)
    {
    }
}

} // namespace qm
