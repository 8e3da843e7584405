/*
 * Opens one database table as a dataset and carries out the work on the table as a whole:
 * creating, emptying, renaming, packing, restructuring and indexing. Opening asks the engine for a
 * cursor and takes the dictionary and descriptors from it. Work on a closed table goes through
 * Maintain, which lends it an active cursor component and its database. Methods ending in Ex hand
 * back the engine's code and a task, while their plain counterparts raise on a failing code. A
 * task can be passed to WaitForTask, which polls it to its end and frees it.
 */
#include "client/qmdbTable.h"

#include "client/qmdbBase.h"
#include "client/qmdbCursor.h"
#include "client/qmdbDatabase.h"
#include "client/qmdbUtils.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

#include <chrono>
#include <thread>

namespace qm
{

QM_CLASS_INFO(TqmTable, TqmIndexDataSet)

namespace
{

// Lets a unique_ptr own engine objects, which are released through qmFree and not by a plain
// delete.
struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// A ";"-separated name list holds aName (letter case ignored).
bool ListedIn(std::u16string_view aNames, std::u16string_view aName)
{
    // Whole names are compared, so "Name" is not found in "FirstName;City".
    for (const std::u16string& name : SplitFieldNames(aNames))
        if (qmdbSameText(name, aName)) return true;
    return false;
}

// Adds the key fields of aFields to a composite key: text fields compare with or without case, every
// field ascends unless told otherwise. aFieldNumber gives the 0-based field number of a name (-1: none).
template <class FieldNumber, class IsText>
void AddKeyFields(TqmCompKeyDescriptor& aKey, std::u16string_view aFields, TIndexOptions aOptions,
                  std::u16string_view aCaseInsFields, std::u16string_view aDescFields,
                  FieldNumber aFieldNumber, IsText aIsText)
{
    // The order of the names is the order of the key fields, so "City;Zip" sorts by City first.
    for (const std::u16string& name : SplitFieldNames(aFields))
    {
        const int32_t number = aFieldNumber(name);
        TqmKeyFieldDescriptor* keyField;
        if (aIsText(number))
        {
            // The downcast holds because the key field is added with a text key field class.
            auto* text = static_cast<TqmTextKeyFieldDescriptor*>(
                aKey.Add(number, TqmExtTextKeyFieldDescriptor::StaticClass()));
            text->SetIgnoreCase(aOptions.Contains(ixCaseInsensitive) || ListedIn(aCaseInsFields, name));
            keyField = text;
        }
        else
            keyField = aKey.Add(number);
        // ixDescending turns every field; otherwise only the listed ones. Fields "City;Zip" with
        // "zip" in aDescFields give City ascending and Zip descending.
        keyField->SetAscend(!(aOptions.Contains(ixDescending) || ListedIn(aDescFields, name)));
    }
}

} // namespace

TqmTable::TqmTable(TComponent* aOwner) : TqmIndexDataSet(aOwner)
{
    RelinkToDatabase();
}

// Runs aWork with the cursor component active and raises if the dataset is open. The component's
// earlier state is noted first and put back by the scope exit, also when aWork throws. The result
// of aWork is formed before that, while the component is still active.
template <class F> auto TqmTable::Maintain(F aWork)
{
    TDataSet::CheckInactive();
    const bool wasActive = dsCursor->Active();
    dsCursor->SetActive(true);
    TqmScopeExit restore(
        [&]
        {
            if (!wasActive) dsCursor->SetActive(false);
        });
    return aWork(*dsCursor->Database());
}

void TqmTable::SetTableName(const std::u16string& aValue)
{
    // A name differing only in letter case means the same table, so it is taken even while the
    // dataset is open and no event is sent.
    if (qmdbSameText(aValue, tbTableName))
    {
        tbTableName = aValue;
        return;
    }
    TDataSet::CheckInactive();
    tbTableName = aValue;
    DataEvent(dePropertyChange, 0);
}

void TqmTable::SetPassword(const std::u16string& aValue)
{
    TDataSet::CheckInactive();
    tbPassword = aValue;
    DataEvent(dePropertyChange, 0);
}

void TqmTable::SetReadOnly(bool aValue)
{
    // Setting the present value again returns before the check, so it is allowed on an open
    // dataset. SetExclusive and SetWriteOnly follow the same order.
    if (aValue == tbReadOnly) return;
    TDataSet::CheckInactive();
    tbReadOnly = aValue;
}

void TqmTable::SetExclusive(bool aValue)
{
    if (aValue == tbExclusive) return;
    TDataSet::CheckInactive();
    tbExclusive = aValue;
}

void TqmTable::SetWriteOnly(bool aValue)
{
    if (aValue == dsWriteOnly) return;
    TDataSet::CheckInactive();
    dsWriteOnly = aValue;
    dsInternalWriteOnly = aValue;
}

bool TqmTable::GetCanModify() const
{
    if (!Active() || tbReadOnly) return false;
    TqmDatabase* database = dsCursor->Database();
    // Without a database object, only the table's own flag decides.
    return !(database && database->ReadOnly());
}

TqmOpenMode TqmTable::OpenMode()
{
    TqmDatabase* database = dsCursor->Database();
    // The same read-only rule as in GetCanModify, but without the Active test, because the mode is
    // needed before the dataset is open.
    return tbReadOnly || (database && database->ReadOnly()) ? omReadOnly : omReadWrite;
}

void TqmTable::OpenEngineCursor(bool)
{
    TqmAbstractDatabase* database = dsCursor->Database()->AbstractDatabase();
    // Runs at most twice. If a read-write open is refused as read-only, tbReadOnly is set and the
    // second round asks for omReadOnly; the same code again would then raise, since the retry
    // needs tbReadOnly to be false.
    for (;;)
    {
        const uint32_t code = database->CursorOpen(dsAbstractCursor, tbTableName, tbPassword, OpenMode(),
                                                   tbExclusive ? smExclusive : smShared, EffectiveTimeout(),
                                                   database->ExplicitAllowSystem());
        // Tested apart from the code, since the descriptors are taken from whatever cursor came
        // back. On a failing code ForgetEngineCursor runs before the retry or the error.
        if (dsAbstractCursor)
        {
            ds_Dictionary = dsAbstractCursor->_Dictionary();
            dsTableDescriptor = dsAbstractCursor->TableDescriptor();
            dsFieldsDescriptor = dsTableDescriptor->FieldsDescriptor();
            int32_t recRev;
            dsRecRevField = dsFieldsDescriptor->HasRecRevField(recRev);
        }
        if (code == 0) break;
        ForgetEngineCursor();
        // A read-only database or table opens read-only, and the dataset stays so.
        if ((code == qmdbDatabaseReadOnly || code == qmdbTableReadOnly) && !tbReadOnly)
        {
            tbReadOnly = true;
            continue;
        }
        RaiseCode(code);
    }
    // Reached only after a successful open, as the other ways out of the loop raise.
    SetActiveIndexName(ChosenIndexName());
    dsInternalState.Include(disIndexInvalid);
}

bool TqmTable::Exists()
{
    // An open dataset proves its table exists, and Maintain would raise for it. Every error below
    // answers false, so false can also mean that the table could not be checked, for example when
    // the database could not be reached.
    if (Active()) return true;
    if (tbTableName.empty()) return false;
    try
    {
        TqmDatabase* database = Database();
        if (!database || !database->Exists()) return false;
        return Maintain([&](TqmDatabase& aDatabase)
                        { return aDatabase.TableExists(tbTableName, tbPassword); });
    }
    catch (...)
    {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Creating tables

void TqmTable::CreateTable(TqmTableScope aTableScope, bool aNoIndices)
{
    CreateTableEx(qmbs4k, aTableScope, aNoIndices);
}

void TqmTable::CreateTableEx(TqmBlockSize aBlockSize, TqmTableScope aTableScope, bool aNoIndices)
{
    TDataSet::CheckInactive();
    if (tbTableName.empty()) RaiseCode(qmdbInvalidTableName);
    // Without field definitions, they are derived from the dataset's field components.
    if (FieldDefs().Count() == 0) InitFieldDefsFromFields();
    Maintain(
        [&](TqmDatabase& aDatabase)
        {
            // The dictionary is owned here and freed when the work ends, also when a definition is
            // refused. The OnCreateTable handler and the database only get to use it during the
            // call.
            std::unique_ptr<TqmDataDictionary, TFreeObject> dictionary(qmNew<TqmDataDictionary>());
            if (TqmFilesDescriptor* files = dictionary->FilesDescriptor(); files && files->FileCount() > 0)
                files->FileDescriptor(0)->SetBlockSize(aBlockSize);
            TqmFieldsDescriptor& fields = *dictionary->FieldsDescriptor();
            for (int i = 0; i < FieldDefs().Count(); ++i)
            {
                const TFieldDef& def = *FieldDefs().Items(i);
                // A field type the mapper cannot place stops the creation before the database is
                // asked for anything.
                if (!TqmBaseVclFieldMapper::AddDescriptorForFieldDef(fields, def))
                    throw EqmDatabaseError::qmcCreate(this, qmdbGeneralError, SqmFieldTypeNotSupported,
                                                      {FieldTypeNames[def.DataType()], def.Name()});
            }
            if (aNoIndices)
                dictionary->RemoveIndicesDescriptor();
            else if (IndexDefs().Count() > 0)
            {
                TqmMainIndicesDescriptor& indices = *dictionary->EnsureIndicesDescriptor();
                for (int i = 0; i < IndexDefs().Count(); ++i)
                {
                    const TIndexDef& def = *IndexDefs().Items(i);
                    // Definitions without fields and the one for sequential access describe no key
                    // to build, so they are passed over.
                    if (def.Fields().empty() || def.Name() == qmSequentialAccessIndexName) continue;
                    const TIndexOptions options = def.Options();
                    // ixUnique forbids duplicate keys, otherwise all are allowed. The key is made
                    // as a composite one, which the cast below relies on.
                    TqmIndexDescriptor* index =
                        indices.AddIndex(def.Name(), 0, options.Contains(ixUnique) ? idNone : idAll, u"",
                                         TqmCompKeyDescriptor::StaticClass());
                    AddKeyFields(
                        *static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor()), def.Fields(), options,
                        def.CaseInsFields(), def.DescFields(),
                        [&](const std::u16string& aName)
                        {
                            const int32_t number = fields.GetFieldFromName(aName);
                            // Raised here, so a negative number reaches neither the text test nor
                            // the key.
                            if (number < 0) RaiseCode(qmdbInvalidFieldName);
                            return number;
                        },
                        [&](int32_t aNumber)
                        { return qmdbIsTextEngineType(fields.FieldDescriptor(aNumber)->FieldType()); });
                    if (options.Contains(ixPrimary)) indices.SetDefaultIndex(index->Number());
                }
            }
            // Called once fields and indexes are complete and before the table is made, so a
            // handler sees the whole dictionary and its changes go into the new table.
            if (OnCreateTable) OnCreateTable(*this, *dictionary);
            aDatabase.CreateTable(true, tbTableName, tbPassword, dictionary.get(), aTableScope);
        });
}

// ---------------------------------------------------------------------------------------------------
// Maintenance through the database

void TqmTable::DeleteTable()
{
    Maintain([&](TqmDatabase& aDatabase) { aDatabase.DeleteTable(tbTableName, tbPassword); });
}

void TqmTable::EmptyTable()
{
    const bool wasActive = Active();
    if (wasActive) Close();
    // Declared before the Maintain call, so it runs after Maintain has put the cursor component
    // back, and also when emptying fails. The dataset must be closed in between, because Maintain
    // raises on an open one.
    TqmScopeExit reopen(
        [&]
        {
            if (wasActive) Open();
        });
    Maintain([&](TqmDatabase& aDatabase) { aDatabase.EmptyTable(tbTableName, tbPassword); });
}

void TqmTable::RenameTable(const std::u16string& aNewTableName)
{
    Maintain([&](TqmDatabase& aDatabase) { aDatabase.RenameTable(tbTableName, aNewTableName, tbPassword); });
    // Taken over only after the database call returns; if that throws, the dataset keeps the old
    // name.
    SetTableName(aNewTableName);
}

uint32_t TqmTable::PackTableEx(TqmAbstractTaskInfo*& aTaskInfo)
{
    return Maintain([&](TqmDatabase& aDatabase)
                    { return aDatabase.PackTableEx(tbTableName, tbPassword, aTaskInfo); });
}

TqmAbstractTaskInfo* TqmTable::PackTable()
{
    TqmAbstractTaskInfo* task = nullptr;
    // A failing code raises, so a task is returned only when the engine accepted the work. The
    // work may still be running then; WaitForTask waits for it.
    CheckEngineResult(PackTableEx(task));
    return task;
}

uint32_t TqmTable::ReIndexTableEx(int32_t aIndexNum, TqmAbstractTaskInfo*& aTaskInfo)
{
    return Maintain([&](TqmDatabase& aDatabase)
                    { return aDatabase.ReIndexTableEx(tbTableName, tbPassword, aIndexNum, aTaskInfo); });
}

uint32_t TqmTable::ReIndexTableEx(const std::u16string& aIndexName, TqmAbstractTaskInfo*& aTaskInfo)
{
    return Maintain([&](TqmDatabase& aDatabase)
                    { return aDatabase.ReIndexTableEx(tbTableName, tbPassword, aIndexName, aTaskInfo); });
}

TqmAbstractTaskInfo* TqmTable::ReIndexTable(int32_t aIndexNum)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckEngineResult(ReIndexTableEx(aIndexNum, task));
    return task;
}

TqmAbstractTaskInfo* TqmTable::ReIndexTable(const std::u16string& aIndexName)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckEngineResult(ReIndexTableEx(aIndexName, task));
    return task;
}

uint32_t TqmTable::RestructureTableEx(TqmDataDictionary* aDictionary,
                                      TqmBaseTableMapperDescriptor* aMapperDesc,
                                      TqmAbstractTaskInfo*& aTaskInfo)
{
    return Maintain(
        [&](TqmDatabase& aDatabase) {
            return aDatabase.RestructureTableEx(tbTableName, tbPassword, aDictionary, aMapperDesc, aTaskInfo);
        });
}

TqmAbstractTaskInfo* TqmTable::RestructureTable(TqmDataDictionary* aDictionary,
                                                TqmBaseTableMapperDescriptor* aMapperDesc)
{
    TqmAbstractTaskInfo* task = nullptr;
    CheckEngineResult(RestructureTableEx(aDictionary, aMapperDesc, task));
    return task;
}

void TqmTable::WaitForTask(TqmAbstractTaskInfo*& aTaskInfo)
{
    // Frees the task and sets the caller's pointer to null on every way out, errors included, so
    // the caller must not use or free it afterwards. A null task returns at once.
    TqmScopeExit release([&] { qmFreeAndNil(aTaskInfo); });
    while (aTaskInfo)
    {
        bool finished = false;
        TqmTaskStatus status;
        // Two codes are checked: this one tells whether the status could be read, tsErrorCode
        // whether the finished task itself succeeded.
        CheckEngineResult(aTaskInfo->GetStatus(finished, status));
        if (finished)
        {
            CheckEngineResult(status.tsErrorCode);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

void TqmTable::AddIndex(const std::u16string& aName, const std::u16string& aFields, TIndexOptions aOptions,
                        const std::u16string& aCaseInsFields, const std::u16string& aDescFields,
                        bool aNewPrimary)
{
    // Both definition lists are brought up to date first: the field numbers and text types come
    // from one, the number of the new index from the count of the other.
    FieldDefs().Update();
    IndexDefs().Update();
    std::unique_ptr<TqmIndexDescriptor, TFreeObject> index(TqmIndexDescriptor::CreateStandalone(
        IndexDefs().Count(), aName, 0, TqmCompKeyDescriptor::StaticClass()));
    index->SetDups(aOptions.Contains(ixUnique) ? idNone : idAll);
    AddKeyFields(
        *static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor()), aFields, aOptions, aCaseInsFields,
        aDescFields,
        [&](const std::u16string& aFieldName) { return FieldDefs().Find(aFieldName)->FieldNo() - 1; },
        [&](int32_t aNumber)
        {
            for (int i = 0; i < FieldDefs().Count(); ++i)
                if (FieldDefs().Items(i)->FieldNo() == aNumber + 1)
                    return ftTextTypes.Contains(FieldDefs().Items(i)->DataType());
            return false;
        });
    const bool wasActive = Active();
    TBookmark bookmark;
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> range;
    // Bookmark and range must be saved before Close, as they describe the position in the open
    // dataset.
    if (wasActive)
    {
        bookmark = GetBookmark();
        range = SaveRange();
        Close();
    }
    // Runs when the method ends, after the index work and also when that failed. The range is
    // restored before the bookmark is sought.
    TqmScopeExit reopen(
        [&]
        {
            if (!wasActive) return;
            try
            {
                Open();
                RestoreRange(range);
                if (!bookmark.empty()) GotoBookmark(bookmark);
            }
            catch (...)
            {
                // The index was made; coming back to the record is only a courtesy.
            }
        });
    Maintain(
        [&](TqmDatabase& aDatabase)
        {
            TqmAbstractDatabase* engine = aDatabase.AbstractDatabase();
            // Adding only enters the index in the table; its keys come from the rebuild below. A
            // failure here raises outside the inner try, so nothing is dropped.
            CheckEngineResult(engine->TableAddIndex(tbTableName, tbPassword, index.get(), aNewPrimary));
            try
            {
                TqmAbstractTaskInfo* task = nullptr;
                CheckEngineResult(engine->TableRebuildIndex(tbTableName, tbPassword, aName, 0, task));
                // Waiting inside Maintain keeps the cursor component active until the rebuild is
                // done, and brings a failure of the task into the catch below.
                WaitForTask(task);
            }
            catch (...)
            {
                // An index left without its keys would answer wrongly: it goes again.
                engine->TableDropIndex(tbTableName, tbPassword, aName, 0);
                throw;
            }
        });
    // Marks the list as out of date, so the next Update reads it again with the new index. On
    // success this comes before the dataset reopens.
    IndexDefs().SetUpdated(false);
}

uint32_t TqmTable::AddIndexEx(TqmIndexDescriptor* aIndexDesc, bool aNewPrimary,
                              TqmAbstractTaskInfo*& aTaskInfo)
{
    // Unlike AddIndex, this neither closes an open dataset, for which Maintain raises, nor waits
    // for the rebuild. With a result of 0 the caller gets the task of the started rebuild.
    aTaskInfo = nullptr;
    return Maintain(
        [&](TqmDatabase& aDatabase)
        {
            TqmAbstractDatabase* engine = aDatabase.AbstractDatabase();
            uint32_t code = engine->TableAddIndex(tbTableName, tbPassword, aIndexDesc, aNewPrimary);
            if (code == 0)
                code = engine->TableRebuildIndex(tbTableName, tbPassword, aIndexDesc->Name(), 0, aTaskInfo);
            if (code != 0)
            {
                aTaskInfo = nullptr;
                engine->TableDropIndex(tbTableName, tbPassword, aIndexDesc->Name(), 0);
            }
            return code;
        });
}

void TqmTable::DeleteIndex(const std::u16string& aIndexName)
{
    const std::u16string name = ResolveIndexName(false, aIndexName);
    Maintain(
        [&](TqmDatabase& aDatabase) {
            CheckEngineResult(aDatabase.AbstractDatabase()->TableDropIndex(tbTableName, tbPassword, name, 0));
        });
    // Reached only when the drop succeeded, as a failing code raises above.
    IndexDefs().SetUpdated(false);
}

void TqmTable::ChangePassword(const std::u16string& aNewPassword)
{
    // Works through the open cursor, so the dataset must be open, the opposite of the methods
    // using Maintain.
    CheckActive();
    CheckEngineResult(dsAbstractCursor->ChangePassword(aNewPassword));
    // Stored only after the engine accepted the change, so the next open uses the password that is
    // in force.
    tbPassword = aNewPassword;
}

} // namespace qm
