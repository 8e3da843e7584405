// The repair of foreign keys left on the master's side only. The two sides of a foreign key live in two
// files that change one after the other; the detail side always changes so that a cut between the
// steps leaves, at worst, a master entry whose detail index (or whole detail table) is gone. Such an
// entry would refuse every delete on the master, so it is removed when the folder is first used.

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "sql/qmsqlProxiesConstraints.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesTable.h"

#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace qm
{

void TqmSqlDatabaseProxy::RepairHalfReferences()
{
    TqmSqlAbstractDatabase* database = ServerDatabase();
    if (!database) return;
    struct TEntry
    {
        std::u16string Master, Detail, DetailIndex;
    };
    std::vector<TEntry> entries;
    // "table|index" of every index, and "detail|master" of every detail-side reference (upper case).
    std::set<std::u16string> indexes, detailSides;
    auto key = [](const std::u16string& aFirst, const std::u16string& aSecond)
    { return CharUpper(aFirst) + u"|" + CharUpper(aSecond); };
    std::function<void(TqmBaseTableDescriptor*)> visit = [&](TqmBaseTableDescriptor* aTable)
    {
        const std::u16string holder = aTable->btdFullName();
        if (TqmMainIndicesDescriptor* indices = aTable->IndicesDescriptor())
            for (int32_t i = 0; i < indices->IndexCount(); ++i)
                indexes.insert(key(holder, indices->IndexDescriptor(i)->Name()));
        if (TqmRefIntegrityDescriptor* integrity = FindRefIntegrityDescriptor(aTable))
            for (int32_t r = 0; r < integrity->ReferenceCount(); ++r)
            {
                TqmReferenceDescriptor* reference = integrity->Reference(r);
                const std::u16string target = qmSqlReferenceTarget(reference, holder);
                if (reference->TargetIndex().find(qmSqlDetailIndexPrefix) != std::u16string::npos)
                    entries.push_back({holder, target, reference->TargetIndex()});
                else
                    detailSides.insert(key(holder, target));
            }
        if (TqmTablesDescriptor* nested = aTable->TablesDescriptor())
            for (int32_t i = 0; i < nested->TableCount(); ++i)
                visit(nested->TableDescriptor(i));
    };
    database->sdIterateDictionaries(
        [&](TqmDataDictionary* aDictionary, void*)
        {
            visit(aDictionary);
            return irContinue;
        },
        false, true, nullptr);

    for (const TEntry& entry : entries)
    {
        if (indexes.count(key(entry.Detail, entry.DetailIndex)) &&
            detailSides.count(key(entry.Detail, entry.Master)))
            continue;
        try
        {
            std::unique_ptr<TqmSqlTableProxy, void (*)(TqmSqlTableProxy*)> master(
                TableByName(nullptr, u"", entry.Master, u"", somWriteExclusive, false, u""),
                [](TqmSqlTableProxy* aTable) { qmFree(aTable); });
            if (master) master->RemoveConstraint(entry.Detail, entry.DetailIndex, u"");
        }
        catch (const Exception&)
        {
            // Left for the next time the folder is used.
        }
    }
}

} // namespace qm
