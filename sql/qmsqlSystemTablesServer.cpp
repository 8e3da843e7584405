// The server meta-tables: #SERVER_SETTINGS lists the queryable settings of the server engine and the
// components depending on it (sessions, databases and cursors left out) with their current values, as
// each component saves them into a configuration that records instead of storing; #SESSIONS_STATS lists
// a snapshot of every session's statistics of the process, #CURRENT_SESSION_STATS the calling thread's.

#include "foundation/qmllComponent.h"
#include "platform/AsciiText.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsdServerEngineStats.h"
#include "sql/qmsqlSystemTablesKinds.h"

#include <memory>

namespace qm
{

namespace
{

using TRowSink = TqmSqlDicTableOf::TRowSink;

// The setting descriptions one component gives, looked up by name (letter case ignored).
class TqmSettingsForSqlDic : public TqmBaseSettings
{
  public:
    TqmBaseSetting* GetSetting(int32_t anIndex) override { return fList.at(size_t(anIndex)).get(); }
    // Settings enter through AddSetting alone, since fList must own each one; replacing by index
    // is refused.
    void SetSetting(int32_t, TqmBaseSetting*) override
    {
        throw EAssertionFailed(u"TqmSettingsForSqlDic.SetSetting not implemented");
    }
    int32_t Count() override { return int32_t(fList.size()); }
    TqmBaseSetting* AddSetting(TqmBaseSetting* aSetting) override
    {
        // Takes ownership of the description: it lives until Clear, RemoveSetting or the
        // destruction of this object. A null is not stored, so GetSetting and Lookup can rely on
        // non-null entries.
        if (aSetting) fList.emplace_back(aSetting);
        return aSetting;
    }
    // Erasing frees the setting and moves later ones down by one index; aIndex must lie in 0 to
    // Count() - 1.
    void RemoveSetting(int32_t aIndex) override { fList.erase(fList.begin() + aIndex); }
    void Clear() { fList.clear(); }
    TqmBaseSetting* Lookup(const std::u16string& aName)
    {
        // A linear search in the order of adding: with two settings of the same name, the first
        // one wins. The pointer stays owned by fList and dies with the next Clear.
        for (const auto& setting : fList)
            if (ascii::SameText(setting->Name, aName)) return setting.get();
        return nullptr;
    }

  private:
    std::vector<std::unique_ptr<TqmBaseSetting>> fList;
};

// One future row of #SERVER_SETTINGS. It holds copies of the names, as the descriptions are
// cleared before the next component is read.
struct TListedSetting
{
    std::u16string ComponentName;
    std::u16string Name;
    Variant CurrentValue;
};

// Records each saved setting of the current component, skipping the hidden and the not queryable ones.
class TqmListConfiguration : public TqmBaseComponentConfiguration
{
  public:
    TqmListConfiguration() : TqmBaseComponentConfiguration(nullptr) {}

    void SetValue(const std::u16string& aName, const Variant& aValue) override
    {
        // fCurrentSettings must already describe the component being saved; a saved name without a
        // description gives no row.
        TqmBaseSetting* setting = fCurrentSettings.Lookup(aName);
        if (!setting || setting->NotQueryable || setting->HideFromGUI) return;
        // The row takes the spelling of the name from the description, not the one passed by the
        // component.
        fList.push_back({fCurrentComponent, setting->Name, aValue});
    }
    // Stream values are dropped, so a setting saved this way gives no row.
    void SetValueStream(const std::u16string&, TStream&) override {}

    std::vector<TListedSetting> fList;
    std::u16string fCurrentComponent;
    TqmSettingsForSqlDic fCurrentSettings;
};

const TqmSqlDicColumn cSettingColumns[] = {
    {u"Component", qmtWideString, 256},
    {u"Name", qmtWideString, 256},
    {u"Value", qmtBlobMemo, 0},
};

void ProduceSettings(TqmSqlDicTableOf& aTable, const TRowSink& aSink)
{
    // The engine is reached through database, session and engine in turn; if one link is absent,
    // the table stays empty instead of raising an error.
    TqmSqlAbstractDatabase* database = aTable.Database()->ServerDatabase();
    TqmAbstractSession* session = database ? database->Session() : nullptr;
    TqmBaseServerEngine* engine = session ? session->ServerEngine() : nullptr;
    if (!engine) return;
    std::unique_ptr<TqmIterationList> components(
        engine->IterateDependentsEx({u"TqmSession", u"TqmDatabase", u"TqmCursor"}));
    TqmListConfiguration settings;
    for (int32_t i = 0; components && i < components->Count(); ++i)
    {
        TqmComponent* component = components->Component(i);
        settings.fCurrentComponent = component->Name().empty() ? component->ClassName() : component->Name();
        // The order matters: the old descriptions go, the component adds its own, and then
        // SaveConfig calls back into SetValue, which looks them up. Without Clear, a name of the
        // previous component could let a value through.
        settings.fCurrentSettings.Clear();
        component->GetConfigSettings(settings.fCurrentSettings);
        component->SaveConfig(settings);
    }
    // Rows go out after every component has been saved. Values are turned into text because the
    // Value column is a memo; empty or null ones become a SQL NULL.
    for (const TListedSetting& row : settings.fList)
        aSink({Variant(row.ComponentName), Variant(row.Name),
               row.CurrentValue.IsEmptyOrNull() ? Variant::Null() : Variant(row.CurrentValue.AsString())});
}

// The order must match ProduceStatsRow: five fixed columns, then twelve counters in the order in
// which TqmSessionStatsCounters yields them.
const TqmSqlDicColumn cSessionStatsColumns[] = {
    {u"NUMBER", qmtInt32, 0},
    {u"STARTED", qmtDateTime, 0},
    {u"CLOSED", qmtDateTime, 0},
    {u"USERNAME", qmtWideString, 256},
    {u"CONNECTED_FROM", qmtWideString, 0},
    {u"EXECUTED_CALLS", qmtInt64, 0},
    {u"EXECUTED_QUERIES", qmtInt64, 0},
    {u"EXECUTED_FOR_MSEC", qmtInt64, 0},
    {u"EXECUTED_FOR_CYCLES", qmtInt64, 0},
    {u"BLOCKS_READ", qmtInt64, 0},
    {u"BLOCKS_WRITTEN", qmtInt64, 0},
    {u"TRANSACTIONS_COMMIT", qmtInt64, 0},
    {u"TRANSACTIONS_ROLLBACK", qmtInt64, 0},
    {u"TRANSACTIONS_NESTED_COMMIT", qmtInt64, 0},
    {u"TRANSACTIONS_NESTED_ROLLBACK", qmtInt64, 0},
    {u"TRANSACTIONS_DEADLOCK", qmtInt64, 0},
    {u"TRANSACTIONS_CORRUPTED", qmtInt64, 0},
};

void ProduceStatsRow(TqmSessionStats& aStats, const TRowSink& aSink)
{
    // If closed is still 0 after Update, CLOSED reads NULL. Update must therefore run before the
    // row is built.
    TDateTime closed = 0;
    const TqmSessionStatsCounters counters = aStats.Update(closed);
    TqmSqlDicTableOf::TRow row{Variant(aStats.SessionNumber()), Variant::FromDate(aStats.Started()),
                               closed == 0 ? Variant::Null() : Variant::FromDate(closed),
                               Variant(aStats.UserName()), Variant(aStats.ConnectedFrom())};
    for (int64_t counter : counters)
        row.push_back(Variant(counter));
    aSink(row);
}

void ProduceSessionStats(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    for (TqmSessionStats* stats = TqmSessionStats::Head(); stats; stats = stats->Next())
        ProduceStatsRow(*stats, aSink);
}

void ProduceCurrentSessionStats(TqmSqlDicTableOf&, const TRowSink& aSink)
{
    // A thread without session statistics gets an empty table.
    if (TqmSessionStats* stats = TqmSessionStats::Current()) ProduceStatsRow(*stats, aSink);
}

} // namespace

TqmSqlDicTable* qmCreateDicTableServerSettings(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                               const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cSettingColumns, ProduceSettings, false);
}

TqmSqlDicTable* qmCreateDicTableSessionStats(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                             const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cSessionStatsColumns, ProduceSessionStats,
                                  false);
}

TqmSqlDicTable* qmCreateDicTableCurrentSessionStats(TqmObject* aOwner, TqmSqlDatabaseProxy* aDataBase,
                                                    const std::u16string& aName, const std::u16string& aAlias)
{
    return TqmSqlDicTableOf::Make(aOwner, aDataBase, aName, aAlias, cSessionStatsColumns,
                                  ProduceCurrentSessionStats, false);
}

} // namespace qm
