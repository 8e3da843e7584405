// Storing and running triggers: the checks of CREATE [OR ALTER] TRIGGER before the node goes into the
// catalogue, and the run of a trigger read back from there for one row change, with the old and the new
// row as the table proxies OLD and NEW over the changed table's cursor.

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllList.h"
#include "platform/DateTime.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlPSMRoutineRun.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTableForTriggers.h"
#include "sql/qmsqlTableExpSelect.h"

#include <cstring>
#include <optional>

namespace qm
{

namespace
{

struct TFreeTable
{
    void operator()(TqmSqlTableProxy* aTable) const { qmFree(aTable); }
};
using TTableHold = std::unique_ptr<TqmSqlTableProxy, TFreeTable>;

TqmSqlTriggerAction ActionOf(TqmEngineAction aAction)
{
    switch (aAction)
    {
    case eaRecordInsert:
        return taInserting;
    case eaRecordModify:
        return taUpdating;
    case eaRecordDelete:
        return taDeleting;
    default:
        return taNone;
    }
}

// One row of a trigger body: a proxy over the caller's cursor holding aRecord. A writable row works on
// the caller's record image itself; a read-only one on a copy, so that the proxy's read-only refusal
// holds (a swapped-in buffer would be writable).
class TTriggerRow
{
  public:
    // aSlot is the trigger's own FOldProxy or FNewProxy, set for the lifetime of this object so
    // that BindColumn can find the row.
    TTriggerRow(TqmSqlCREATETRIGGER& aTrigger, TqmSqlTableProxy*& aSlot, TqmSqlAbstractCursor* aCursor,
                const std::u16string& aName, uint8_t* aRecord, bool aWritable, bool aOld)
        : fSlot(aSlot)
    {
        fProxy = qmNew<TqmSqlTableProxyForTriggers>(&aTrigger, aTrigger.Database(), aCursor, aName, u"",
                                                    aWritable ? somWriteShared : somReadOnly, false);
        fProxy->SetIsOld(aOld);
        fProxy->SetIsReadOnly(!aWritable);
        fSlot = fProxy;
        if (!aRecord) return;
        // The swap hands back the proxy's own buffer, kept in fSaved for the destructor. What a
        // BEFORE body assigns to NEW thus lands in the caller's image without copying back.
        if (aWritable)
            fSaved = fProxy->SwapRecordBuffer(aRecord);
        else
            std::memcpy(fProxy->RecordBuffer(), aRecord, size_t(fProxy->RecordLen()));
    }
    TTriggerRow(const TTriggerRow&) = delete;
    TTriggerRow& operator=(const TTriggerRow&) = delete;
    ~TTriggerRow()
    {
        // The slot is emptied first, so BindColumn can no longer reach a proxy that is being taken
        // apart. The caller's image then leaves the proxy before it is freed.
        fSlot = nullptr;
        if (fSaved) fProxy->SwapRecordBuffer(fSaved);
        // The cursor stays open and the caller's.
        fProxy->ReleaseCursor();
        fProxy->SetLeaveCursorOpen(true);
        fProxy->SetOwner(nullptr);
        qmFree(fProxy);
    }

  private:
    TqmSqlTableProxy*& fSlot;
    TqmSqlTableProxy* fProxy = nullptr;
    uint8_t* fSaved = nullptr;
};

// A record image installed into a row proxy kept between runs, for one run: the caller's image itself
// for a writable row, a copy for a read-only one, a NULL row without an image.
class TKeptRow
{
  public:
    TKeptRow(TqmSqlTableProxy& aProxy, uint8_t* aRecord) : fProxy(aProxy)
    {
        // A kept proxy still holds the row of the run before, so a missing image needs its own
        // step: when OldRecord is null, Insert gives OLD a fresh row instead of the last one.
        if (!aRecord)
            fProxy.Insert();
        else if (!fProxy.IsReadOnly())
            fSaved = fProxy.SwapRecordBuffer(aRecord);
        else
            std::memcpy(fProxy.RecordBuffer(), aRecord, size_t(fProxy.RecordLen()));
    }
    TKeptRow(const TKeptRow&) = delete;
    TKeptRow& operator=(const TKeptRow&) = delete;
    ~TKeptRow()
    {
        if (fSaved) fProxy.SwapRecordBuffer(fSaved);
    }

  private:
    TqmSqlTableProxy& fProxy;
    uint8_t* fSaved = nullptr;
};

// A row proxy the trigger keeps between runs.
TqmSqlTableProxy* NewKeptRow(TqmSqlCREATETRIGGER& aTrigger, TqmSqlAbstractCursor* aCursor,
                             const std::u16string& aName, bool aWritable, bool aOld)
{
    TqmSqlTableProxy* proxy = qmNew<TqmSqlTableProxyForTriggers>(
        &aTrigger, aTrigger.Database(), aCursor, aName, u"", aWritable ? somWriteShared : somReadOnly, false);
    proxy->SetIsOld(aOld);
    proxy->SetIsReadOnly(!aWritable);
    return proxy;
}

// Accepts a null pointer and leaves null behind, so a second call does nothing. The proxy lets go
// of the cursor before it is freed, because the cursor is the caller's and stays open.
void FreeKeptRow(TqmSqlTableProxy*& aProxy)
{
    if (!aProxy) return;
    aProxy->ReleaseCursor();
    aProxy->SetLeaveCursorOpen(true);
    aProxy->SetOwner(nullptr);
    qmFree(aProxy);
    aProxy = nullptr;
}

// The prefix names the row: the REFERENCING name when one is given, else the standard one.
bool NamesRow(const TqmSqlTokenName& aAlias, const char16_t* aStandard, const std::u16string& aPrefix)
{
    // An alias replaces the standard name rather than adding to it: with OLD renamed to o, the
    // prefix o matches and OLD does not.
    const std::u16string alias = aAlias.Get();
    return SqlSameText(aPrefix, alias.empty() ? std::u16string(aStandard) : alias);
}

} // namespace

const TqmSqlPreparedLocals& TqmSqlCREATETRIGGER::Locals()
{
    if (!FLocals)
    {
        auto list = qmSqlNewLocalList();
        qmSqlAddDeclaredLocals(FBlock, *list);
        FLocals = std::make_unique<TqmSqlPreparedLocals>(*list);
    }
    return *FLocals;
}

// Checks that the trigger may be created, then stores it. Temporary targets are refused, the table
// is opened shared and then exclusively, and the stored form is checked before StoreTrigger. The
// exclusive hold lasts until return, so it covers the storing as well.
uint32_t TqmSqlCREATETRIGGER::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"CREATE TRIGGER not supported in no processing mode");
    const std::u16string name = TriggerNameStr();
    const std::u16string target = TargetTableStr();
    TqmSqlDatabaseProxy* database = qmSqlRoutineTargetDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = qmSqlRoutineCatalogue(database);
    if (!target.empty() && target[0] == u'#')
        throw EqmInternalSQLException(u"Triggers on temporary tables are not supported");
    {
        // Opening shared first separates two failures: a table that cannot be opened at all is
        // reported here, one that is merely in use below. The block ends this hold before the
        // exclusive open, which it would otherwise stand in the way of.
        TTableHold shared(database->TableByName(this, u"", target, u"", somWriteShared, false, u""));
        if (!shared) RaiseCannotOpenTable(target, u"");
    }
    // No statement has the table open while its triggers change.
    TTableHold exclusive(database->TableByName(this, u"", target, u"", somWriteExclusive, false, u""));
    if (!exclusive)
        RaiseStatementError(u"Unable to obtain exclusive access to table: \"" + target + u"\"" +
                            FTargetTable.Location());
    // The earlier test went by the # in the name; this one asks the opened table itself.
    if (exclusive->IsTemp()) throw EqmInternalSQLException(u"Triggers on temporary tables are not supported");
    qmFreeAndNil(FDefaultStringLocale);
    if (TqmLocaleDescriptor* locale = Context ? Context->DefaultStringLiteralLocale() : nullptr)
    {
        FDefaultStringLocale = qmNew<TqmLocaleDescriptor>(nullptr);
        FDefaultStringLocale->SetLocale(locale->Locale());
    }
    qmSqlCheckStoredFormReadsBack(*this, u"trigger", name);
    catalogue.TriggerResolver()->StoreTrigger(database, name, target, FDescription.Get(), FSource, this,
                                              IsAlter);
    return 0;
}

// Resolves columns prefixed with the old or new row's name. An unprefixed column is not looked for
// in the rows. What is not found gives null when MustSucceed is false, and raises otherwise.
TqmSqlFieldProxy* TqmSqlCREATETRIGGER::BindColumn(TqmSqlContext*, bool, const std::u16string&,
                                                  const std::u16string& TableName,
                                                  const std::u16string& ColumnName,
                                                  const std::u16string& SourceLoc, TqmSqlNode*,
                                                  TqmSqlBindingStyle, bool&, bool MustSucceed)
{
    TqmSqlTableProxy* row = nullptr;
    if (!TableName.empty() && NamesRow(FOldAlias, u"OLD", TableName))
    {
        if (!FOldProxy) throw EqmSqlPSMException(u"Invalid use of OLD. pseudo-table prefix.");
        row = FOldProxy;
    }
    else if (!TableName.empty() && NamesRow(FNewAlias, u"NEW", TableName))
    {
        if (!FNewProxy) throw EqmSqlPSMException(u"Invalid use of trigger pseudo-table prefix.");
        row = FNewProxy;
    }
    if (row)
        if (TqmSqlFieldProxy* field = row->FieldByName(ColumnName)) return field;
    if (!MustSucceed) return nullptr;
    if (TableName.empty()) throw EqmSqlPSMException(u"Unknown column %s", {ColumnName + SourceLoc});
    throw EqmInternalSQLException(u"No node could resolve the column name %s.%s %s",
                                  {TableName, ColumnName, SourceLoc});
}

// Compares the listed columns of the old and new row and stops at the first difference. Both
// proxies must hold the current images, so ExecuteBody calls it after installing the rows.
bool TqmSqlCREATETRIGGER::ListedColumnChanged()
{
    for (int32_t i = 0; i < FUpdateColumnList->Count(); ++i)
    {
        auto* item = dynamic_cast<TqmSqlInsertItem*>(FUpdateColumnList->GetItem(i));
        if (!item) continue;
        TqmSqlFieldProxy* oldField = FOldProxy->FieldByName(item->ColumnNameStr());
        TqmSqlFieldProxy* newField = FNewProxy->FieldByName(item->ColumnNameStr());
        // A column the table no longer has cannot have changed.
        if (!oldField || !newField) continue;
        const Variant before = oldField->GetValue(nullptr);
        const Variant after = newField->GetValue(nullptr);
        // NULL is settled before the values are compared: NULL to 5 is a change, NULL to NULL and
        // 5 to 5 are not.
        if (before.IsNull() != after.IsNull()) return true;
        if (!before.IsNull() && !(before == after)) return true;
    }
    return false;
}

// Creates the OLD and NEW proxies that stay from row to row over Cursor, after ending earlier
// runs. ExecuteBody then only installs the images, until EndRuns frees the proxies.
void TqmSqlCREATETRIGGER::BeginRuns(TqmSqlAbstractCursor* Cursor)
{
    EndRuns();
    if (!Database()) throw EAssertionFailed(u"A trigger runs without a database");
    if (!Cursor) throw EAssertionFailed(u"A trigger runs without the changed table's cursor");
    const std::u16string oldName = FOldAlias.Get().empty() ? std::u16string(u"OLD") : FOldAlias.Get();
    const std::u16string newName = FNewAlias.Get().empty() ? std::u16string(u"NEW") : FNewAlias.Get();
    FOldProxy = NewKeptRow(*this, Cursor, oldName, false, true);
    try
    {
        // Only a BEFORE trigger gets a writable NEW. If this creation fails, the OLD proxy must be
        // freed at once: fKeptRows is still false, so EndRuns would pass it over.
        FNewProxy = NewKeptRow(*this, Cursor, newName, FTriggerType == ttBefore, false);
    }
    catch (...)
    {
        FreeKeptRow(FOldProxy);
        throw;
    }
    fKeptRows = true;
    Unbind();
}

void TqmSqlCREATETRIGGER::EndRuns()
{
    // fKeptRows marks that both proxies came from BeginRuns; without it the pointers may belong to
    // a TTriggerRow, which frees its own.
    if (!fKeptRows) return;
    fKeptRows = false;
    try
    {
        // Must come before the proxies are freed, since bound nodes may refer to their fields.
        // Errors are swallowed because this also runs from the destructor of TqmSqlTableTriggers
        // through Clear, where an escaping exception would end the program.
        Unbind();
    }
    catch (...)
    {
    }
    FreeKeptRow(FOldProxy);
    FreeKeptRow(FNewProxy);
}

bool TqmSqlCREATETRIGGER::BodyHasQueries()
{
    // fBodyQueries is negative until the trigger has been looked through, then 0 or 1, so the walk
    // over block and condition is not repeated for later rows.
    if (fBodyQueries < 0)
    {
        bool queries = false;
        const auto look = [&queries](TqmSqlNode* aNode, void*)
        {
            if (auto* root = dynamic_cast<TqmSqlRootNode*>(aNode);
                root && (root->IsTableExp() || dynamic_cast<TqmSqlSELECT*>(aNode)))
                queries = true;
        };
        if (FBlock) FBlock->Traverse(look, nullptr, true);
        if (FTriggerCond) FTriggerCond->Traverse(look, nullptr, true);
        fBodyQueries = queries ? 1 : 0;
    }
    return fBodyQueries == 1;
}

// Runs the trigger for one changed row: sets up the context and the rows, unbinds where bindings
// cannot be reused, tests the column list and the condition, then executes the block. A skipped
// run answers 0, so Fire goes on to the next trigger. After BeginRuns the kept proxies are used;
// otherwise a pair is made for this call.
uint32_t TqmSqlCREATETRIGGER::ExecuteBody(TqmSqlAbstractCursor* Cursor, uint8_t* NewRecord,
                                          uint8_t* OldRecord, TqmEngineAction aAction,
                                          const std::vector<Variant>* OldBlobs)
{
    TqmSqlNestingLevel level(u"trigger", TriggerNameStr());
    if (!Database()) throw EAssertionFailed(u"A trigger runs without a database");
    if (!Cursor) throw EAssertionFailed(u"A trigger runs without the changed table's cursor");
    TqmSqlRoutineRunContext run(Database(), Database(), FDefaultStringLocale, Now(), Locals());
    TqmSqlContext& context = run.Context();
    context.TriggerAction = ActionOf(aAction);
    const bool kept = fKeptRows;
    std::optional<TKeptRow> keptOld, keptNew;
    std::optional<TTriggerRow> oldRow, newRow;
    if (kept)
    {
        keptOld.emplace(*FOldProxy, OldRecord);
        keptNew.emplace(*FNewProxy, NewRecord);
    }
    else
    {
        const std::u16string oldName = FOldAlias.Get().empty() ? std::u16string(u"OLD") : FOldAlias.Get();
        const std::u16string newName = FNewAlias.Get().empty() ? std::u16string(u"NEW") : FNewAlias.Get();
        oldRow.emplace(*this, FOldProxy, Cursor, oldName, OldRecord, false, true);
        newRow.emplace(*this, FNewProxy, Cursor, newName, NewRecord, FTriggerType == ttBefore, false);
    }
    // The old row's BLOBs as they were before the change, for this run only (a run this body starts
    // again, through a trigger it fires, gives back the outer run's).
    struct TKeptBlobs
    {
        TqmSqlTableProxy* Row;
        const std::vector<Variant>* Outer;
        TKeptBlobs(TqmSqlTableProxy* aRow, const std::vector<Variant>* aBlobs)
            : Row(aRow), Outer(aRow->KeptBlobs())
        {
            Row->SetKeptBlobs(aBlobs);
        }
        ~TKeptBlobs() { Row->SetKeptBlobs(Outer); }
    } keptBlobs(FOldProxy, OldRecord ? OldBlobs : nullptr);
    // Declared after the rows and so destroyed before them: the body is unbound while the proxies
    // still exist. Errors stay inside because the destructor may run during another exception.
    struct TUnbind
    {
        TqmSqlCREATETRIGGER& Trigger;
        bool Active;
        ~TUnbind()
        {
            if (!Active) return;
            try
            {
                Trigger.Unbind();
            }
            catch (...)
            {
            }
        }
    } unbind{*this, !kept};
    TqmSqlExecScopeRun scope(context, estMainBlock);
    // New row proxies, or queries, are bound afresh for each run; a body bound to kept rows stays bound.
    if (!kept || BodyHasQueries()) Unbind();
    // The column list restricts updates alone. With Price listed and changed from 5 to 5 the run
    // ends here; an insert or delete goes on whatever the list says.
    if (context.TriggerAction == taUpdating && FUpdateColumnList && FUpdateColumnList->Count() > 0 &&
        !ListedColumnChanged())
        return 0;
    // Only tsbTrue lets the body run; any other outcome counts as not firing.
    if (FTriggerCond && FTriggerCond->AsBoolean(&context) != tsbTrue) return 0;
    if (!FBlock) return 0;
    // A cursor the block leaves behind is not handed on: it is freed on both ways out, and the
    // counts are dropped. Only the code reaches Fire.
    bool live = false;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    uint32_t result = 0;
    try
    {
        result = FBlock->Execute(&context, live, cursor, read, affected);
    }
    catch (...)
    {
        qmFreeAndNil(cursor);
        throw;
    }
    qmFreeAndNil(cursor);
    return result;
}

bool TqmSqlCREATETRIGGER::RefersTo(const std::u16string& aTableName)
{
    return FBlock && FBlock->RefersTo(aTableName);
}

// Finds uses of a table's column, including those through the row names. With NEW renamed to n and
// Orders as target, n.Price in the body or condition counts as Orders.Price, and so does Price in
// the update column list. The row names are tried only when aTableName is the target.
bool TqmSqlCREATETRIGGER::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    if (FBlock && FBlock->RefersTo2(aTableName, aColumnName)) return true;
    if (!SqlSameText(TargetTableStr(), aTableName)) return false;
    // OLD.column and NEW.column name columns of the target.
    const std::u16string oldName = FOldAlias.Get().empty() ? std::u16string(u"OLD") : FOldAlias.Get();
    const std::u16string newName = FNewAlias.Get().empty() ? std::u16string(u"NEW") : FNewAlias.Get();
    if (FBlock && (FBlock->RefersTo2(oldName, aColumnName) || FBlock->RefersTo2(newName, aColumnName)))
        return true;
    if (FTriggerCond &&
        (FTriggerCond->RefersTo2(oldName, aColumnName) || FTriggerCond->RefersTo2(newName, aColumnName)))
        return true;
    if (!FUpdateColumnList) return false;
    for (int32_t i = 0; i < FUpdateColumnList->Count(); ++i)
        if (auto* item = dynamic_cast<TqmSqlInsertItem*>(FUpdateColumnList->GetItem(i));
            item && SqlSameText(item->ColumnNameStr(), aColumnName))
            return true;
    return false;
}

bool TqmSqlCREATETRIGGER::Simplify(TqmSqlContext* Context)
{
    return FBlock && FBlock->Simplify(Context);
}

// Body and condition may both be bound to fields of the row proxies, so both are released before
// the proxies are freed.
void TqmSqlCREATETRIGGER::Unbind()
{
    if (FBlock) FBlock->Unbind();
    if (FTriggerCond) FTriggerCond->Unbind();
}

} // namespace qm
