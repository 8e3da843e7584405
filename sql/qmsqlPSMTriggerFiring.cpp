/*
 * Reads the stored triggers of a table out of the dictionary, holds them sorted by name and runs
 * the matching ones for each changed row. Load comes first and compares database, dictionary,
 * generation and table name to decide whether the held list still stands. Fire then starts each
 * trigger's runs on its first match over the table's cursor and passes the row images to
 * ExecuteBody. The list owns its trigger nodes, and Clear ends their runs before freeing them.
 */
#include "sql/qmsqlPSMTriggerFiring.h"

#include "foundation/qmllList.h"
#include "foundation/qmllUtils.h"
#include "platform/Nls.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>

namespace qm
{

namespace
{

// Expects one event, not a mask of several: what is neither tiInsert nor tiUpdate comes out as
// eaRecordDelete.
TqmEngineAction ActionOf(TqmSqlTriggerIntercept aEvent)
{
    switch (aEvent)
    {
    case tiInsert:
        return eaRecordInsert;
    case tiUpdate:
        return eaRecordModify;
    default:
        return eaRecordDelete;
    }
}

} // namespace

bool TqmSqlEngine::LoadTriggersForTable(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTableName,
                                        std::vector<TqmSqlCREATETRIGGER*>& TriggerList)
{
    if (qmTrim(aTableName).substr(0, 12) == u"UnnamedTable") return false;
    TqmSqlPSMDictionary* catalogue = aDatabase ? aDatabase->PsmDictionary() : nullptr;
    if (!catalogue) return false;
    // Held until the last trigger is read, so the list of names and the streams opened from it
    // belong together. Load already holds such a lock on the same dictionary when it calls here,
    // so the two nest.
    TqmSqlPSMDictionaryLock lock(*catalogue);
    if (!catalogue->AnyTriggerStored()) return false;
    std::unique_ptr<TqmFastStringListIC> names = catalogue->TriggerListByTarget(aTableName);
    bool loaded = false;
    for (int32_t i = 0; i < names->Count(); ++i)
    {
        std::unique_ptr<TStream> stream = catalogue->TriggerLoadBegin(names->Get(i));
        TqmSqlNode* node = nullptr;
        try
        {
            TqmSqlPSMReader reader(*stream);
            node = reader.ReadNode(nullptr);
        }
        catch (...)
        {
            catalogue->TriggerLoadEnd(std::move(stream));
            throw;
        }
        catalogue->TriggerLoadEnd(std::move(stream));
        auto* trigger = dynamic_cast<TqmSqlCREATETRIGGER*>(node);
        if (!trigger)
        {
            // The class name is taken before the node is freed; a null node gives an empty name.
            // Triggers appended earlier stay in TriggerList for the caller to free, as Load does
            // through Clear.
            const std::u16string found = node ? node->ClassName() : std::u16string();
            TqmSqlNode::FreeNode(node);
            throw EInvalidCast(u"Invalid class typecast: " + found + u" is no TqmSqlCREATETRIGGER");
        }
        trigger->SetDatabase(aDatabase);
        TriggerList.push_back(trigger);
        loaded = true;
    }
    return loaded;
}

TqmSqlTableTriggers::TqmSqlTableTriggers() = default;

TqmSqlTableTriggers::~TqmSqlTableTriggers()
{
    Clear();
}

void TqmSqlTableTriggers::Clear()
{
    for (TqmSqlCREATETRIGGER* trigger : fTriggers)
    {
        trigger->EndRuns();
        TqmSqlNode::FreeNode(trigger);
    }
    fTriggers.clear();
    fCursor = nullptr;
    fStarted.clear();
    fLoaded = false;
}

void TqmSqlTableTriggers::EndRuns()
{
    for (TqmSqlCREATETRIGGER* trigger : fTriggers)
        trigger->EndRuns();
    fCursor = nullptr;
    fStarted.clear();
}

void TqmSqlTableTriggers::Load(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTableName)
{
    TqmSqlPSMDictionary* catalogue = aDatabase ? aDatabase->PsmDictionary() : nullptr;
    if (!catalogue || aTableName.empty() || aTableName[0] == u'#')
    {
        Clear();
        return;
    }
    TqmSqlPSMDictionaryLock lock(*catalogue);
    // Read under the lock and before the triggers, so the number kept below describes the list
    // that is loaded.
    const uint64_t generation = catalogue->TriggerGeneration();
    if (fLoaded && fDatabase == aDatabase && fCatalogue == catalogue && fGeneration == generation &&
        SqlSameText(fTableName, aTableName))
        return;
    Clear();
    try
    {
        TqmSqlEngine::LoadTriggersForTable(aDatabase, aTableName, fTriggers);
    }
    catch (...)
    {
        // A failure midway can leave some triggers in the list; dropping them also leaves fLoaded
        // false, so the next Load reads again.
        Clear();
        throw;
    }
    std::stable_sort(fTriggers.begin(), fTriggers.end(),
                     [](TqmSqlCREATETRIGGER* a, TqmSqlCREATETRIGGER* b)
                     { return CharUpper(a->TriggerNameStr()) < CharUpper(b->TriggerNameStr()); });
    // An empty list counts as loaded too, so a table without triggers is not looked up again while
    // the values compared above stay the same.
    fLoaded = true;
    fDatabase = aDatabase;
    fCatalogue = catalogue;
    fGeneration = generation;
    fTableName = aTableName;
}

bool TqmSqlTableTriggers::Any(TqmSqlTriggerType aTiming, TqmSqlTriggerIntercept aEvent) const
{
    return std::any_of(fTriggers.begin(), fTriggers.end(),
                       [&](TqmSqlCREATETRIGGER* aTrigger) {
                           return aTrigger->FTriggerType == aTiming && (aTrigger->FTriggerIntercept & aEvent);
                       });
}

bool TqmSqlTableTriggers::Any(TqmSqlTriggerIntercept aEvent) const
{
    return std::any_of(fTriggers.begin(), fTriggers.end(),
                       [&](TqmSqlCREATETRIGGER* aTrigger)
                       { return (aTrigger->FTriggerIntercept & aEvent) != 0; });
}

uint32_t TqmSqlTableTriggers::Fire(TqmSqlTriggerType aTiming, TqmSqlTriggerIntercept aEvent,
                                   TqmSqlTableProxy& aTable, uint8_t* aNew, uint8_t* aOld,
                                   const std::vector<Variant>* aOldBlobs)
{
    // The rows' proxies live for the execution, over the table's cursor.
    if (fCursor != aTable.Cursor())
    {
        for (TqmSqlCREATETRIGGER* trigger : fTriggers)
            trigger->EndRuns();
        fCursor = aTable.Cursor();
        fStarted.assign(fTriggers.size(), false);
    }
    for (size_t i = 0; i < fTriggers.size(); ++i)
    {
        TqmSqlCREATETRIGGER* trigger = fTriggers[i];
        if (trigger->FTriggerType != aTiming || !(trigger->FTriggerIntercept & aEvent)) continue;
        if (!fStarted[i])
        {
            trigger->BeginRuns(fCursor);
            // Set only after BeginRuns succeeds, so a trigger whose start raised is started afresh
            // at the next Fire.
            fStarted[i] = true;
        }
        // A nonzero code ends the round: the triggers later in name order do not run for this row.
        if (uint32_t code = trigger->ExecuteBody(fCursor, aNew, aOld, ActionOf(aEvent), aOldBlobs))
            return code;
    }
    return 0;
}

} // namespace qm
