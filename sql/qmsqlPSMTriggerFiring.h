#pragma once
// The triggers of one table as an INSERT, UPDATE or DELETE execution fires them: the table's current
// triggers are taken once per execution (not per row), read again from the catalogue only when its
// triggers changed since; for each changed row the triggers of the event and timing run in name order
// (case ignored). BEFORE triggers run before the row
// is written and may change the new row; AFTER triggers run after it, with the new row read-only.
// Only these statements fire triggers: changes through table components, live results and batch
// operations, integrity cascades and maintenance fire none.

#include "sql/qmsqlPSMRoutines.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlDatabaseProxy;
class TqmSqlPSMDictionary;
class TqmSqlAbstractCursor;
class TqmSqlTableProxy;

class TqmSqlTableTriggers
{
  public:
    TqmSqlTableTriggers();
    TqmSqlTableTriggers(const TqmSqlTableTriggers&) = delete;
    TqmSqlTableTriggers& operator=(const TqmSqlTableTriggers&) = delete;
    ~TqmSqlTableTriggers();

    // Takes the current triggers of the table (none for a temporary table or a database without a
    // catalogue), replacing those held; those held are kept when the catalogue's triggers have not
    // changed since they were read.
    void Load(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aTableName);
    void Clear();
    // Ends the triggers' runs (their rows and bindings go), keeping the triggers. Runs otherwise last
    // from one execution to the next while the table's cursor stays the same, so the owner ends them
    // when it lets the cursor go.
    void EndRuns();
    // Whether a trigger of the event runs at the timing.
    bool Any(TqmSqlTriggerType aTiming, TqmSqlTriggerIntercept aEvent) const;
    bool Any(TqmSqlTriggerIntercept aEvent) const;
    // Runs the triggers of the timing and event for one row of aTable: aNew and aOld are the record
    // images (nil where the change has none). 0, or the code of the first body that answered one; a
    // body that raises raises.
    // aOldBlobs, when given, are the old row's BLOB values by field number.
    uint32_t Fire(TqmSqlTriggerType aTiming, TqmSqlTriggerIntercept aEvent, TqmSqlTableProxy& aTable,
                  uint8_t* aNew, uint8_t* aOld, const std::vector<Variant>* aOldBlobs = nullptr);

  private:
    std::vector<TqmSqlCREATETRIGGER*> fTriggers;
    // What the held triggers were read for.
    bool fLoaded = false;
    TqmSqlDatabaseProxy* fDatabase = nullptr;
    TqmSqlPSMDictionary* fCatalogue = nullptr;
    uint64_t fGeneration = 0;
    std::u16string fTableName;
    // The cursor the triggers' rows are kept over, and which triggers keep them.
    TqmSqlAbstractCursor* fCursor = nullptr;
    std::vector<bool> fStarted;
};

} // namespace qm
