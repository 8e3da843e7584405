/*
 * Keeps the source text and the streamed parse tree of procedures, views, functions and triggers
 * in four system tables, and answers which exist and which refer to a table or column. The
 * constructor opens the tables, making or upgrading them where it can, and holds one cursor for
 * each kind. Storing takes two steps: AddBegin checks the name and hands out an empty stream, and
 * AddEnd writes the row in a transaction. Name questions use lists in memory, reloaded when marked
 * stale. Operations on the tables require Lock, and key lookups rely on the cursors resting on
 * ixName.
 */
#include "sql/qmsqlProxiesPSMDictionary.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllList.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"
#include "server/qmsdServerEngine.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsrSystemStorage.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "conversion/qmsdTableMapperDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "server/qmsrServerEngineTasks.h"
#include "sql/qmsqlBaseStreaming.h"
#include "storage/qmsrIndexEngineBase.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace qm
{

namespace
{

// One row of cTables describes one kind and is found by using the kind as subscript, so the rows
// must stay in the order of TqmSqlCatalogueKind.
struct TCatalogueTableInfo
{
    // Besides opening the table, this name is matched against the database's list of changed
    // tables to find out which name list is stale.
    const char16_t* Name;
    const char16_t* Description;
    const char16_t* NameDescription;
    const char16_t* SourceDescription;
    // The kind in messages: capitalised, in the operation names, lower case; the missing table.
    const char16_t* Kind;
    // Put before "AddBegin" in error texts, giving for example "ProcedureAddBegin".
    const char16_t* Family;
    const char16_t* LowerKind;
    // Raised by TableCursor when the kind has no open cursor.
    const char16_t* NoTable;
    // Used by Drop as a message pattern; %s takes the name.
    const char16_t* NotFound;
    // The class the stored tree's root must be of.
    const char16_t* RootClass;
};

// The procedure table's description is also the view table's.
constexpr TCatalogueTableInfo cTables[qmSqlCatalogueKindCount] = {
    {u"$SQL$PROCEDURES", u"Stored procedures", u"The name of the stored procedure",
     u"The SQL source block the procedure was defined with", u"Procedure", u"Procedure", u"procedure",
     u"No stored procedure table exists for this database", u"Procedure %s was not found",
     u"TqmSqlCREATEPROC"},
    {u"$SQL$VIEWS", u"Stored procedures", u"The name of the view",
     u"The SQL source block the view was defined with", u"View", u"View", u"view",
     u"No view table is available for this database", u"View %s was not found", u"TqmSqlCREATEVIEW"},
    {u"$SQL$FUNCTIONS", u"Functions", u"The name of the function",
     u"The SQL source block the function was defined with", u"Function", u"Function", u"function",
     u"No function table exists for this database", u"Procedure %s was not found", u"TqmSqlCREATEFUNC"},
    {u"$SQL$TRIGGERS", u"Triggers", u"The name of the trigger",
     u"The SQL source block the trigger was defined with", u"Trigger", u"Trigger", u"trigger",
     u"No trigger table is available for this database", u"Trigger %s was not found", u"TqmSqlCREATETRIGGER"},
};

// Makes a one-field text index that ignores letter case. This is why a lookup through a key range
// finds a routine however its name is capitalised, and why ixName, added with idNone, refuses two
// names that differ in case alone.
void AddNameIndex(TqmDataDictionary& aDictionary, const char16_t* aIndex, int32_t aField, TqmIndexDups aDups)
{
    auto* key = static_cast<TqmCompKeyDescriptor*>(
        aDictionary.IndicesDescriptor()->AddIndex(aIndex, 0, aDups)->KeyDescriptor());
    static_cast<TqmTextKeyFieldDescriptor*>(key->Add(aField, TqmTextKeyFieldDescriptor::StaticClass()))
        ->SetIgnoreCase(true);
}

// The dictionary a catalogue table is made with; the caller frees it.
TqmDataDictionary* CatalogueDictionary(TqmSqlCatalogueKind aKind)
{
    const TCatalogueTableInfo& info = cTables[aKind];
    TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
    try
    {
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        const bool triggers = aKind == ckTriggers;
        // Name must stay field 0, since LoadNames reads it by that number and ixName is built on
        // it. Target must stay field 1 for ixTarget.
        fields->AddField(u"Name", info.NameDescription, qmtNullString, 128, 0, true);
        if (triggers)
            fields->AddField(u"Target", u"The name of the target table for the trigger", qmtNullString, 128,
                             0, true);
        fields->AddField(u"Description", u"A descriptive explanation", qmtWideString, 128, 0, false);
        fields->AddField(u"Code", u"The actual code", qmtBlob, 0, 0, false);
        fields->AddField(u"Source", info.SourceDescription, qmtBlobWideMemo, 0, 0, false);
        if (triggers)
        {
            fields->AddField(u"Order", u"Firing order. Zero is first. Placeholder - not currently utilized.",
                             qmtWord32, 0, 0, false);
            fields->AddField(
                u"Disabled",
                u"When true, prevents the trigger from firing. Placeholder - not currently utilized.",
                qmtBoolean, 0, 0, false);
        }
        fields->AddField(u"Filler", u"Empty spaced for future enhancements", qmtByteArray, 16, 0, false);
        // Many triggers may share one target table, hence idAll; a name must be unique, hence
        // idNone.
        if (triggers) AddNameIndex(*dictionary, u"ixTarget", 1, idAll);
        AddNameIndex(*dictionary, u"ixName", 0, idNone);
        if (dictionary->FilesDescriptor()->FileCount() > 0)
            dictionary->FilesDescriptor()->FileDescriptor(0)->SetDesc(info.Description);
        dictionary->EncryptionEngine = qmBlowfishRC4EngineName;
    }
    catch (...)
    {
        // The caller gets ownership on success alone, so a failure in the middle must free the
        // dictionary here.
        qmFree(dictionary);
        throw;
    }
    return dictionary;
}

[[noreturn]] void RaiseTablesUnavailable()
{
    throw EqmSqlPSMException(
        qmSqlCatalogueTablesErrorCode,
        u"One or more system tables can not be opened. Encrypted but no or wrong password, or "
        u"check that file access is not read only?");
}

} // namespace

const char16_t* qmSqlCatalogueTableName(TqmSqlCatalogueKind aKind)
{
    return cTables[aKind].Name;
}

// Sets up the resolvers without a catalogue database. No table is opened, so name questions find
// nothing and TableCursor throws.
TqmSqlPSMDictionary::TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase, TqmSqlPSMDictionaryMode aMode)
    : fMode(aMode)
{
    CreateResolvers(aDatabase);
}

// Opens all four tables or fails as a whole: with a single one missing, everything made so far is
// released and the error is raised. In mode dmDisabled it stops after the resolvers and opens no
// table.
TqmSqlPSMDictionary::TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase,
                                         TqmSqlAbstractDatabase* aCatalogueDatabase,
                                         TqmSqlPSMDictionaryMode aMode)
    : fMode(aMode), fCatalogueDatabase(aCatalogueDatabase)
{
    CreateResolvers(aDatabase);
    if (fMode == dmDisabled) return;
    try
    {
        // In a database opened read-only, missing tables are not built and old ones are not
        // upgraded.
        const bool writable = fCatalogueDatabase->OpenMode() != omReadOnly;
        // Security checks are off just while the tables are opened, and are switched on again on
        // both the normal and the failing way out.
        fCatalogueDatabase->BeginIgnoreSecurity();
        try
        {
            for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
                OpenTable(TqmSqlCatalogueKind(kind), writable);
        }
        catch (...)
        {
            fCatalogueDatabase->EndIgnoreSecurity();
            throw;
        }
        fCatalogueDatabase->EndIgnoreSecurity();
        // OpenTable returns quietly when it fails, so success is judged here by whether each kind
        // has a cursor.
        for (const TKindTable& table : fTables)
            if (!table.Cursor) RaiseTablesUnavailable();
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the cursors and
        // resolvers are freed by hand.
        FreeTables();
        qmFreeAndNil(fTriggerResolver);
        qmFreeAndNil(fFunctionResolverHub);
        throw;
    }
}

// The hub owns the stored-routines resolver once it has been added, so freeing the hub covers
// both; the trigger resolver stands apart and is freed by itself. The database is set after all
// three exist.
void TqmSqlPSMDictionary::CreateResolvers(TqmSqlDatabaseProxy* aDatabase)
{
    fFunctionResolverHub = qmNew<TqmDatabaseResolverHub>(nullptr);
    try
    {
        fStoredProcsResolver = qmNew<TqmStoredProcsResolver>(nullptr);
        fFunctionResolverHub->AddResolver(fStoredProcsResolver);
        fTriggerResolver = qmNew<TqmTriggerResolver>(nullptr);
    }
    catch (...)
    {
        qmFreeAndNil(fFunctionResolverHub);
        throw;
    }
    fFunctionResolverHub->SetDatabase(aDatabase);
    fStoredProcsResolver->SetDatabase(aDatabase);
    fTriggerResolver->SetDatabase(aDatabase);
}

// The hub frees the stored-routines resolver it holds.
TqmSqlPSMDictionary::~TqmSqlPSMDictionary()
{
    qmFreeAndNil(fTriggerResolver);
    qmFreeAndNil(fFunctionResolverHub);
    FreeTables();
}

void TqmSqlPSMDictionary::FreeTables()
{
    for (TKindTable& table : fTables)
        qmFreeAndNil(table.Cursor);
}

// Leaves the kind without a cursor on any failure, which the constructor then reports. When
// writing is allowed, a missing table is built and an outdated one is upgraded before the cursor
// is kept.
void TqmSqlPSMDictionary::OpenTable(TqmSqlCatalogueKind aKind, bool aWritable)
{
    const std::u16string name = cTables[aKind].Name;
    bool exists = false;
    if (fCatalogueDatabase->TableExists(name, u"", exists, true) != 0) return;
    if (!exists)
    {
        if (!aWritable) return;
        // A table is built whole under a work name and renamed into place in one recoverable step: a
        // power cut in the build must not leave a table under the catalogue's name that cannot be
        // opened. A work table a cut left behind goes first.
        const std::u16string work = name + u"$NEW";
        // The work table must be gone before the build, since the build uses the same name.
        bool leftover = false;
        if (fCatalogueDatabase->TableExists(work, u"", leftover, true) != 0) return;
        if (leftover && fCatalogueDatabase->TableDelete(work, qmSqlSystemPassword) != 0) return;
        TqmDataDictionary* dictionary = CatalogueDictionary(aKind);
        uint32_t built = fCatalogueDatabase->TableBuild(false, work, qmSqlSystemPassword, dictionary,
                                                        TqmTableScope(fMode), true);
        // Freed before the result is looked at, so a failed build does not leave it behind.
        qmFree(dictionary);
        if (built != 0 || fCatalogueDatabase->TableRename(work, name, qmSqlSystemPassword) != 0) return;
    }
    // Used twice, for the first opening and again after an upgrade, which needs the first cursor
    // closed.
    auto open = [&]() -> bool
    {
        TqmAbstractCursor* cursor = nullptr;
        if (fCatalogueDatabase->CursorOpen(cursor, name, u"", aWritable ? omReadWrite : omReadOnly, smShared,
                                           qmRemainingTimeout(), true) != 0)
            return false;
        // The catalogue's own cursors pass every security check for good.
        cursor->BeginIgnoreSecurity();
        fTables[aKind].Cursor = qmNew<TqmsdCursorWrapper>(cursor, name, false);
        return true;
    };
    if (!open()) return;
    if (aWritable)
    {
        // A table of an older program keeps its names in another string type, or lacks an index.
        TqmAbstractCursor* cursor = fTables[aKind].Cursor->Cursor();
        TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
        // A nonzero result means that the index is missing. The trigger table needs both of its
        // indexes; the other kinds need ixName alone.
        bool old = cursor->SwitchToIndex(u"ixName", -1, false) != 0 ||
                   (aKind == ckTriggers && cursor->SwitchToIndex(u"ixTarget", -1, false) != 0);
        for (const char16_t* field : {u"Name", u"Target"})
        {
            // Just the trigger table has a Target field; looking for it elsewhere would make each
            // of the other tables seem old.
            if (field != std::u16string_view(u"Name") && aKind != ckTriggers) continue;
            const int32_t number = fields->GetFieldFromName(field);
            old = old || number < 0 || fields->FieldDescriptor(number)->FieldType() != qmtNullString;
        }
        if (old)
        {
            // The cursor is released before the restructure so that it does not keep the table
            // open. The table is opened again afterwards whether or not the upgrade worked, and a
            // table that could not be changed is used in its old form.
            qmFreeAndNil(fTables[aKind].Cursor);
            Upgrade(aKind);
            if (!open()) return;
        }
    }
    // Names are read in the order of their index; a table without it is read as it stands.
    fTables[aKind].Cursor->Cursor()->SwitchToIndex(u"ixName", -1, false);
}

// The table is restructured to the current layout, its fields mapped by name; a row that would lose
// data fails the restructure, and the table then stays as it was.
void TqmSqlPSMDictionary::Upgrade(TqmSqlCatalogueKind aKind)
{
    // Makes its attempt without reporting a result: exceptions and error codes end it quietly, and
    // OpenTable carries on with whatever table is then there.
    const std::u16string name = cTables[aKind].Name;
    std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> old(
        qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
    // Nothing has been changed yet, so a table whose dictionary cannot be read is left alone.
    if (fCatalogueDatabase->TableGetDictionary(name, fPassword, old.get()) != 0) return;
    std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> current(
        CatalogueDictionary(aKind), [](TqmDataDictionary* d) { qmFree(d); });
    auto* mapper = qmNew<TqmTableMapperDescriptor>();
    TqmAbstractTaskInfo* task = nullptr;
    try
    {
        // dlaFail makes a conversion that would lose data an error instead of shortening the
        // values.
        mapper->MapAllTablesAndFieldsByName(old.get(), current.get(), dlaFail);
        if (fCatalogueDatabase->sdTableRestructure(name, fPassword, current.get(), mapper, task) == 0 && task)
        {
            // A server task does its work inside Run, in this thread, so the restructure is over
            // before the table is reopened.
            if (auto* server = dynamic_cast<TqmServerTaskInfo*>(task)) server->Run();
            bool completed = false;
            TqmTaskStatus status;
            task->GetStatus(completed, status);
        }
    }
    catch (...)
    {
    }
    qmFree(task);
    qmFree(mapper);
}

// Reads the whole table once and keeps two forms of each name: Names with the stored spelling in
// the cursor's order, for listing, and Keys in upper case, for lookups that ignore case.
void TqmSqlPSMDictionary::LoadNames(TKindTable& aTable)
{
    // Each reload of the trigger names raises the number, so that a holder of TriggerGeneration's
    // earlier answer can see that its knowledge may be out of date.
    if (&aTable == &fTables[ckTriggers]) ++fTriggerGeneration;
    aTable.Names.clear();
    aTable.Keys.clear();
    // Set true again after the last row, so an exception in the loop leaves the list marked stale
    // and the next question reads it again instead of using half a list.
    aTable.Loaded = false;
    for (aTable.Cursor->_First(); !aTable.Cursor->_Eof(); aTable.Cursor->_Next())
    {
        std::u16string name = aTable.Cursor->_GetFieldByIndex(0).AsString();
        aTable.Keys.insert(CharUpper(name));
        aTable.Names.push_back(std::move(name));
    }
    aTable.Loaded = true;
}

// Gives the kind's name list, brought up to date first. Lists are marked stale here by changes the
// database reports, and by AddEnd and Drop for changes made through this object.
TqmSqlPSMDictionary::TKindTable& TqmSqlPSMDictionary::Current(TqmSqlCatalogueKind aKind)
{
    TStringList changed;
    // If the changes cannot be learned, every list counts as stale: that costs extra reading but
    // gives no outdated answer.
    if (fCatalogueDatabase->GetChangedTables(changed) != 0)
        for (TKindTable& table : fTables)
            table.Loaded = false;
    // Every kind in the report is marked, not just the one asked for. A change to views noticed
    // while procedures are asked for makes the next question about views read again.
    for (int i = 0; i < changed.Count(); ++i)
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
            if (CharUpper(changed.Strings(i)) == CharUpper(cTables[kind].Name)) fTables[kind].Loaded = false;
    TKindTable& table = fTables[aKind];
    if (!table.Loaded) LoadNames(table);
    return table;
}

// Answers from the upper-case keys, so "MyProc" finds MYPROC. A disabled dictionary or a missing
// table answers False instead of throwing.
bool TqmSqlPSMDictionary::Exists(TqmSqlCatalogueKind aKind, const std::u16string& aName)
{
    if (fMode == dmDisabled || !fTables[aKind].Cursor) return false;
    CheckLocked();
    return Current(aKind).Keys.count(CharUpper(aName)) > 0;
}

// Returns a new list that belongs to the caller and does not follow later changes; it is empty
// when the dictionary is disabled or has no table.
std::unique_ptr<TqmFastStringListIC> TqmSqlPSMDictionary::List(TqmSqlCatalogueKind aKind)
{
    auto list = std::make_unique<TqmFastStringListIC>();
    if (fMode == dmDisabled || !fTables[aKind].Cursor) return list;
    CheckLocked();
    for (const std::u16string& name : Current(aKind).Names)
        list->Add(name);
    return list;
}

bool TqmSqlPSMDictionary::ProcedureExists(const std::u16string& aName)
{
    return Exists(ckProcedures, aName);
}

bool TqmSqlPSMDictionary::FunctionExists(const std::u16string& aName)
{
    return Exists(ckFunctions, aName);
}

// Guards the calls that store, load or drop, where a disabled dictionary is an error. The plain
// questions test the mode themselves and answer that there is nothing.
void TqmSqlPSMDictionary::RefuseDisabled() const
{
    if (fMode == dmDisabled)
        throw EqmSqlPSMException(qmSqlCatalogueDisabledErrorCode,
                                 u"PSM Dictionary mode has been set to dmDisabled");
}

// Turns a missing table into the message for its kind, so callers can use the reference without a
// null test.
TqmAbstractCursor& TqmSqlPSMDictionary::TableCursor(TqmSqlCatalogueKind aKind)
{
    if (!fTables[aKind].Cursor) throw EqmInternalSQLException(cTables[aKind].NoTable);
    return *fTables[aKind].Cursor->Cursor();
}

namespace
{

// Carries an engine error code out as an exception; [[noreturn]] lets functions such as
// TKeyRange::Next end with it and need no return value.
[[noreturn]] void RaiseProxyCode(uint32_t aCode)
{
    throw EqmSqlDatabaseProxyException(int64_t(aCode));
}

void CheckProxyCode(uint32_t aCode)
{
    if (aCode != 0) RaiseProxyCode(aCode);
}

// Names are kept in the system code page: a name it cannot hold exactly would be stored as another
// name, so that two names could address one row.
bool Storable(const std::u16string& aName)
{
    // Converts to the code page and back; a character the page lacks comes back as another one,
    // and the comparison fails.
    return AnsiToUnicode(UnicodeToAnsi(aName)) == aName;
}

// For storing, where such a name must be an error. The lookups call Storable themselves and treat
// the name as one that is not there.
void CheckStorableName(const std::u16string& aName)
{
    if (!Storable(aName))
        throw EqmInternalSQLException(u"The name %s cannot be stored in the system code page", {aName});
}

// A record image of a catalogue table's cursor, its fields by name and its BLOBs whole.
class TCatalogueRecord
{
  public:
    // Allocates the image but does not prepare it. It must be filled by Init or by a read through
    // the cursor before fields are taken from it or set.
    explicit TCatalogueRecord(TqmAbstractCursor& aCursor)
        : fCursor(aCursor), fFields(aCursor.TableDescriptor()->FieldsDescriptor()),
          fData(size_t(fFields->RecordLength()) + 4, 0)
    {
    }

    uint8_t* Data() { return fData.data(); }
    void Init()
    {
        // Zeroed first so that nothing of an earlier record remains in the bytes when the
        // descriptor prepares them.
        std::fill(fData.begin(), fData.end(), 0);
        fFields->InitRecord(Data());
    }
    Variant Get(std::u16string_view aField) { return fFields->fsdGetFieldByNameAsVariant(Data(), aField); }
    // A null field reads as empty text, so callers cannot tell the two apart.
    std::u16string GetText(std::u16string_view aField)
    {
        const Variant value = Get(aField);
        return value.IsEmptyOrNull() ? std::u16string() : value.AsString();
    }
    void Set(std::u16string_view aField, const Variant& aValue)
    {
        fFields->fsdSetFieldByNameAsVariant(Data(), aField, aValue);
    }

    // Returns the whole BLOB as a copy. A record without a BLOB and one with an empty BLOB both
    // give an empty result.
    std::vector<uint8_t> ReadBlob(std::u16string_view aField)
    {
        const int32_t field = Field(aField);
        const int64_t number = BlobNumber(field);
        std::vector<uint8_t> bytes;
        if (number == 0) return bytes;
        uint32_t length = 0;
        CheckProxyCode(fCursor.BlobGetLength(field, number, length, false));
        // An empty BLOB is answered here, so the read below is asked for at least one byte.
        if (length == 0) return bytes;
        TqmMemoryStream stream;
        CheckProxyCode(fCursor.BlobRead(field, number, 0, qmWholeBlob, stream, false));
        const auto* data = static_cast<const uint8_t*>(stream.Memory());
        bytes.assign(data, data + stream.GetSize());
        return bytes;
    }
    // Writes the bytes into the field's BLOB (made when the record has none); empty leaves it empty.
    void WriteBlob(std::u16string_view aField, const void* aData, uint32_t aLength)
    {
        // Changes the BLOB at once but the record image just in memory, so RecordInsert or
        // RecordModify must follow. AddEnd does both in one transaction, which keeps a record and
        // its BLOBs together if one step fails.
        const int32_t field = Field(aField);
        int64_t number = BlobNumber(field);
        if (number == 0)
        {
            if (aLength == 0)
            {
                // Nothing to store and no BLOB to empty: the field is set null and no BLOB is
                // created.
                fFields->SetRecordFieldNull(field, Data(), true);
                return;
            }
            CheckProxyCode(fCursor.BlobCreate(field, number));
            CheckProxyCode(fCursor.BlobWrite(field, number, 0, aLength, aData));
            // The new number goes into the image; without it the record would not lead to the BLOB
            // just written.
            fFields->SetRecordField(field, Data(), &number);
            return;
        }
        uint32_t current = 0;
        CheckProxyCode(fCursor.BlobGetLength(field, number, current, false));
        // Cuts off the old tail before overwriting. With 100 bytes stored and 40 new ones, the
        // BLOB is cut to 40 and then overwritten; with 40 stored and 100 new ones, the write alone
        // makes it longer. The number in the record stays the same.
        if (aLength < current) CheckProxyCode(fCursor.BlobTruncate(field, number, aLength));
        if (aLength > 0) CheckProxyCode(fCursor.BlobWrite(field, number, 0, aLength, aData));
    }
    std::u16string ReadWideText(std::u16string_view aField)
    {
        const std::vector<uint8_t> bytes = ReadBlob(aField);
        // Two bytes make one character, so an odd last byte is dropped: 7 bytes give 3 characters.
        // Only whole characters are copied below.
        std::u16string text(bytes.size() / 2, u'\0');
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
        return text;
    }
    void WriteWideText(std::u16string_view aField, const std::u16string& aText)
    {
        // The length is in bytes: 5 characters are written as 10.
        WriteBlob(aField, aText.data(), uint32_t(aText.size() * 2));
    }

  private:
    int32_t Field(std::u16string_view aField)
    {
        // Names are resolved at each call, so the code does not depend on where a field stands in
        // a table that kept an older layout.
        const int32_t field = fFields->GetFieldFromName(aField);
        if (field < 0)
            throw EqmInternalSQLException(u"Internal error. System table field not found:%s",
                                          {std::u16string(aField)});
        return field;
    }
    // A null field and a stored 0 both mean that there is no BLOB, so callers test for 0 alone.
    int64_t BlobNumber(int32_t aField)
    {
        bool isNull = true;
        int64_t number = 0;
        fFields->GetRecordField(aField, Data(), isNull, &number);
        return isNull ? 0 : number;
    }

    TqmAbstractCursor& fCursor;
    // Must stay declared before fData, whose size is taken from it during construction.
    TqmFieldsDescriptor* fFields;
    std::vector<uint8_t> fData;
};

// The cursor's range on one key value of its current index for a scope; the range is reset on every
// exit.
class TKeyRange
{
  public:
    // The cursor's current index must begin with aField: ixName for Name, ixTarget for Target. The
    // key has an image of its own, so reading records into the caller's image does not disturb it.
    TKeyRange(TqmAbstractCursor& aCursor, std::u16string_view aField, const std::u16string& aValue)
        : fCursor(aCursor), fKey(aCursor)
    {
        fKey.Init();
        fKey.Set(aField, Variant(aValue));
        // The same key serves as lower and upper bound, both included, which leaves the records
        // equal to aValue under the index's comparison. If this throws, the destructor does not
        // run and no range is reset.
        CheckProxyCode(fCursor.RangeSet(1, 0, false, fKey.Data(), true, 1, 0, false, fKey.Data(), true));
        // Places the cursor before the first record of the range, so that the first Next returns
        // it.
        fCursor.SetToBegin();
    }
    // A copy would reset the cursor's range a second time, perhaps while another range is in
    // force.
    TKeyRange(const TKeyRange&) = delete;
    TKeyRange& operator=(const TKeyRange&) = delete;
    ~TKeyRange() { fCursor.RangeReset(); }

    // The next record of the range into aRecord; False at its end.
    bool Next(TCatalogueRecord& aRecord, TqmLockType aLock = qmltNoLock)
    {
        const uint32_t code = fCursor.RecordGetNext(aLock, aRecord.Data());
        if (code == 0) return true;
        // The end of the range is an ordinary answer; every other nonzero code is an error and
        // throws.
        if (code == qmAtEofErrorCode) return false;
        RaiseProxyCode(code);
    }

  private:
    TqmAbstractCursor& fCursor;
    TCatalogueRecord fKey;
};

// True when the node's class is the class of that name or derives from it.
bool IsOfClassNamed(TqmSqlNode* aNode, std::u16string_view aClassName)
{
    // Walks from the node's own class up through its parents and compares names, because cTables
    // holds the expected class as text.
    for (TqmClass cls = aNode->ClassType(); cls; cls = cls->ClassParent())
        if (cls->ClassName() == aClassName) return true;
    return false;
}

} // namespace

// Runs aWork between start and commit. An exception from it rolls back and travels on unchanged,
// so messages raised inside reach the caller. The work must therefore report failures by throwing.
void TqmSqlPSMDictionary::InTransaction(const std::function<void()>& aWork)
{
    CheckProxyCode(fCatalogueDatabase->TransactionStart(false, false));
    try
    {
        aWork();
    }
    catch (...)
    {
        fCatalogueDatabase->TransactionRollback();
        throw;
    }
    if (const uint32_t code = fCatalogueDatabase->TransactionCommit())
    {
        // A refused commit leaves the transaction open, so it is rolled back before the commit's
        // own code is raised.
        fCatalogueDatabase->TransactionRollback();
        RaiseProxyCode(code);
    }
}

// First half of storing. It checks the name and returns an empty stream for the caller to write
// the tree into; nothing reaches the table until AddEnd gets that stream back.
std::unique_ptr<TStream> TqmSqlPSMDictionary::AddBegin(TqmSqlCatalogueKind aKind, const std::u16string& aName,
                                                       bool aCanOverwrite)
{
    RefuseDisabled();
    CheckLocked();
    const TCatalogueTableInfo& info = cTables[aKind];
    if (aName.empty()) throw EqmInternalSQLException(std::u16string(info.Kind) + u" name cannot be blank");
    CheckStorableName(aName);
    // A view is refused when its name exists, whatever aCanOverwrite says. For the other kinds,
    // overwriting skips this test and AddEnd looks for the old row.
    if ((!aCanOverwrite || aKind == ckViews) && Exists(aKind, aName))
        throw EqmInternalSQLException(std::u16string(u"Error in ") + info.Family + u"AddBegin: " + info.Kind +
                                          u" already exists: %s",
                                      {aName});
    return std::make_unique<TqmMemoryStream>();
}

// Second half of storing; it takes over the stream. The name checks are made again, because
// nothing ties this call to an earlier AddBegin. Both routes end in one transaction that writes
// the BLOBs and then the record.
void TqmSqlPSMDictionary::AddEnd(TqmSqlCatalogueKind aKind, const std::u16string& aName,
                                 const std::u16string& aTarget, const std::u16string& aDescription,
                                 const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                 bool aCanOverwrite)
{
    RefuseDisabled();
    CheckLocked();
    TqmAbstractCursor& cursor = TableCursor(aKind);
    if (aName.empty())
        throw EqmInternalSQLException(std::u16string(cTables[aKind].Kind) + u" name cannot be blank");
    CheckStorableName(aName);
    if (aKind == ckTriggers) CheckStorableName(aTarget);
    std::vector<uint8_t> code;
    if (aStream)
    {
        // The caller's writing left the position at the end, so it is set back before the bytes
        // are read. This happens ahead of the transaction, and a stream that fails leaves the
        // table untouched.
        aStream->SetPosition(0);
        code.resize(size_t(aStream->GetSize()));
        if (!code.empty()) aStream->ReadBuffer(code.data(), int64_t(code.size()));
    }
    // Marked stale before the work as well as after it, so that an exception from the transaction
    // also leads to a fresh read.
    fTables[aKind].Loaded = false;
    InTransaction(
        [&]
        {
            TCatalogueRecord record(cursor);
            bool found = false;
            // Declared outside the if so that the range stays in force until the record has been
            // modified. It is reset when the lambda ends, before the commit.
            std::optional<TKeyRange> range;
            // Without a search the row is inserted as new, and in a table with the current layout
            // a name already present is refused by the unique index ixName.
            if (aCanOverwrite && aKind != ckViews)
            {
                range.emplace(cursor, u"Name", aName);
                // The row is read with a write lock, since it will be modified below.
                found = range->Next(record, qmltWriteLock);
                if (found && aKind == ckTriggers)
                {
                    const std::u16string stored = record.GetText(u"Target");
                    // A trigger may be rewritten but not moved to another table. Letter case does
                    // not count as a difference, so the stored spelling of the target can change.
                    if (CompareText(LOCALE_USER_DEFAULT, NORM_IGNORECASE, stored, aTarget) != 0)
                        throw EqmInternalSQLException(
                            u"Can't change target table of existing trigger %s from %s to %s",
                            {aName, stored, aTarget});
                }
            }
            // A row that was found keeps the fields not set below, such as Order and Disabled; a
            // new row starts from a prepared image.
            if (!found) record.Init();
            record.Set(u"Name", Variant(aName));
            if (aKind == ckTriggers) record.Set(u"Target", Variant(aTarget));
            record.Set(u"Description", Variant(aDescription));
            // The BLOBs come before the insert or modify because the record must already hold
            // their numbers when it is stored.
            record.WriteWideText(u"Source", aSource);
            record.WriteBlob(u"Code", code.data(), uint32_t(code.size()));
            if (found)
                CheckProxyCode(cursor.RecordModify(record.Data(), true));
            else
                CheckProxyCode(cursor.RecordInsert(qmltNoLock, record.Data()));
        });
    fTables[aKind].Loaded = false;
}

// Deletes the row by name inside a transaction. A missing name throws the message for its kind, so
// a caller that wants to allow for it must ask first.
void TqmSqlPSMDictionary::Drop(TqmSqlCatalogueKind aKind, const std::u16string& aName)
{
    RefuseDisabled();
    CheckLocked();
    TqmAbstractCursor& cursor = TableCursor(aKind);
    fTables[aKind].Loaded = false;
    InTransaction(
        [&]
        {
            // A name the code page cannot hold names no row (its key would address another one).
            if (!Storable(aName)) throw EqmInternalSQLException(cTables[aKind].NotFound, {aName});
            TCatalogueRecord record(cursor);
            TKeyRange range(cursor, u"Name", aName);
            // The record must be read before it can be deleted; the write lock holds it until
            // then.
            if (!range.Next(record, qmltWriteLock))
                throw EqmInternalSQLException(cTables[aKind].NotFound, {aName});
            CheckProxyCode(cursor.RecordDelete(record.Data()));
        });
    fTables[aKind].Loaded = false;
}

// Copies the tree's bytes into a stream of its own and returns it at position 0. The caller hands
// the stream back through LoadEnd.
std::unique_ptr<TStream> TqmSqlPSMDictionary::LoadBegin(TqmSqlCatalogueKind aKind,
                                                        const std::u16string& aName)
{
    RefuseDisabled();
    CheckLocked();
    TqmAbstractCursor& cursor = TableCursor(aKind);
    TCatalogueRecord record(cursor);
    std::vector<uint8_t> code;
    {
        // The inner scope ends the range as soon as the bytes are copied, so the cursor is free
        // for other lookups while the caller reads the stream.
        std::optional<TKeyRange> range;
        if (Storable(aName)) range.emplace(cursor, u"Name", aName);
        // A name that cannot be stored and a name that is not there give the same error.
        if (!range || !range->Next(record))
            throw EqmInternalSQLException(
                std::u16string(u"Error loading ") + cTables[aKind].LowerKind + u" %s", {aName});
        code = record.ReadBlob(u"Code");
    }
    auto stream = std::make_unique<TqmMemoryStream>();
    if (!code.empty()) stream->WriteBuffer(code.data(), int64_t(code.size()));
    stream->SetPosition(0);
    return stream;
}

// Frees the stream. The table is not touched, so no lock is asked for.
void TqmSqlPSMDictionary::LoadEnd(std::unique_ptr<TStream> aStream)
{
    RefuseDisabled();
    aStream.reset();
}

// Reads the texts of one row without its tree. False means disabled, no table or no such name, and
// the output arguments are then unchanged.
bool TqmSqlPSMDictionary::QueryInfo(TqmSqlCatalogueKind aKind, const std::u16string& aName,
                                    std::u16string* aTarget, std::u16string& aDescription,
                                    std::u16string& aSource)
{
    if (fMode == dmDisabled || !fTables[aKind].Cursor) return false;
    CheckLocked();
    TqmAbstractCursor& cursor = TableCursor(aKind);
    if (!Storable(aName)) return false;
    TCatalogueRecord record(cursor);
    TKeyRange range(cursor, u"Name", aName);
    if (!range.Next(record)) return false;
    // Just the trigger query passes a pointer; the other tables have no Target field to read.
    if (aTarget) *aTarget = record.GetText(u"Target");
    aDescription = record.GetText(u"Description");
    aSource = record.ReadWideText(u"Source");
    return true;
}

bool TqmSqlPSMDictionary::ProcedureQueryInfo(const std::u16string& aName, std::u16string& aDescription,
                                             std::u16string& aSource)
{
    return QueryInfo(ckProcedures, aName, nullptr, aDescription, aSource);
}

bool TqmSqlPSMDictionary::FunctionQueryInfo(const std::u16string& aName, std::u16string& aDescription,
                                            std::u16string& aSource)
{
    return QueryInfo(ckFunctions, aName, nullptr, aDescription, aSource);
}

bool TqmSqlPSMDictionary::ViewQueryInfo(const std::u16string& aName, std::u16string& aDescription,
                                        std::u16string& aSource)
{
    return QueryInfo(ckViews, aName, nullptr, aDescription, aSource);
}

bool TqmSqlPSMDictionary::TriggerQueryInfo(const std::u16string& aName, std::u16string& aTargetTableName,
                                           std::u16string& aDescription, std::u16string& aSource)
{
    return QueryInfo(ckTriggers, aName, &aTargetTableName, aDescription, aSource);
}

// Costs no table access while the name list is current, apart from asking the database what has
// changed.
bool TqmSqlPSMDictionary::AnyTriggerStored()
{
    if (fMode == dmDisabled || !fTables[ckTriggers].Cursor) return false;
    CheckLocked();
    return !Current(ckTriggers).Names.empty();
}

// Gives a number to compare with an earlier answer. The same number means the trigger names have
// not been reloaded since; a higher one means a reload, even if the names turn out the same.
// Without a trigger table the answer is 0.
uint64_t TqmSqlPSMDictionary::TriggerGeneration()
{
    if (fMode == dmDisabled || !fTables[ckTriggers].Cursor) return 0;
    CheckLocked();
    // Called for its effect: it reloads a stale list, which raises the number returned below.
    Current(ckTriggers);
    return fTriggerGeneration;
}

// Lists the triggers on one table by a key range on ixTarget. The cursor is shared with the
// lookups by name, so it must be back on ixName when the method ends.
std::unique_ptr<TqmFastStringListIC>
TqmSqlPSMDictionary::TriggerListByTarget(const std::u16string& aTargetTableName)
{
    auto list = std::make_unique<TqmFastStringListIC>();
    if (fMode == dmDisabled || !fTables[ckTriggers].Cursor) return list;
    CheckLocked();
    // No stored target can equal such a name, so the list is empty without a search.
    if (!Storable(aTargetTableName)) return list;
    TqmAbstractCursor& cursor = TableCursor(ckTriggers);
    CheckProxyCode(cursor.SwitchToIndex(u"ixTarget", -1, false));
    try
    {
        TCatalogueRecord record(cursor);
        // The range lives inside the try block, so it is reset before the cursor is switched back
        // on either way out.
        TKeyRange range(cursor, u"Target", aTargetTableName);
        while (range.Next(record))
            list->Add(record.GetText(u"Name"));
    }
    catch (...)
    {
        // The result is not checked, so that the exception being handled is the one the caller
        // sees.
        cursor.SwitchToIndex(u"ixName", -1, false);
        throw;
    }
    CheckProxyCode(cursor.SwitchToIndex(u"ixName", -1, false));
    return list;
}

// Loads the stored routines of a kind one after another, asks each tree whether it refers to the
// table, or to the column when one is given, and stops at the first that does. aName then holds
// its name. The answer comes from the parsed trees, not from searching the source text.
bool TqmSqlPSMDictionary::AnyRefersTo(TqmSqlCatalogueKind aKind, const std::u16string& aTableName,
                                      const std::u16string* aColumnName, std::u16string& aName)
{
    if (fMode == dmDisabled || !fTables[aKind].Cursor) return false;
    CheckLocked();
    // A copy, so a reload of the list while the trees are being read cannot invalidate the loop.
    const std::vector<std::u16string> names = Current(aKind).Names;
    auto same = [](const std::u16string& a, const std::u16string& b)
    { return CompareText(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) == 0; };
    for (const std::u16string& name : names)
    {
        if (!aColumnName)
        {
            // For functions aName is also an input: the function named there is passed over, so
            // that it is not reported as referring to itself.
            if (aKind == ckFunctions && same(name, aName)) continue;
            // A procedure or view with the same name as the object asked about is passed over for
            // the same reason. Questions about a column skip nothing.
            if ((aKind == ckProcedures || aKind == ckViews) && same(name, aTableName)) continue;
        }
        bool refers = false;
        try
        {
            std::unique_ptr<TStream> stream = LoadBegin(aKind, name);
            // Starts as null because reading may throw before there is a node; the handler frees
            // whatever this then holds.
            TqmSqlNode* node = nullptr;
            try
            {
                TqmSqlPSMReader reader(*stream);
                node = reader.ReadNode(nullptr);
                // The class is checked by name before the static_cast below, which would accept a
                // tree of the wrong kind without complaint.
                if (!node || !node->IsRootNode() || !IsOfClassNamed(node, cTables[aKind].RootClass))
                    throw EInvalidCast(u"Invalid class typecast: " +
                                       (node ? node->ClassName() : std::u16string()) + u" is no " +
                                       cTables[aKind].RootClass);
                auto* root = static_cast<TqmSqlRootNode*>(node);
                refers = aColumnName ? root->RefersTo2(aTableName, *aColumnName) : root->RefersTo(aTableName);
            }
            catch (...)
            {
                // Tree and stream are released before the error goes on to the outer handler,
                // which may swallow it and continue with the next name.
                TqmSqlNode::FreeNode(node);
                LoadEnd(std::move(stream));
                throw;
            }
            TqmSqlNode::FreeNode(node);
            LoadEnd(std::move(stream));
        }
        catch (...)
        {
            // A view that cannot be read refers to nothing.
            if (aKind != ckViews || aColumnName) throw;
            refers = false;
        }
        if (refers)
        {
            aName = name;
            return true;
        }
    }
    return false;
}

// aName is read as well as written: set it to the function to be passed over, or to an empty
// string.
bool TqmSqlPSMDictionary::AnyFunctionRefersTo(const std::u16string& aTableName, std::u16string& aName)
{
    return AnyRefersTo(ckFunctions, aTableName, nullptr, aName);
}

bool TqmSqlPSMDictionary::AnyProcedureRefersTo(const std::u16string& aTableName, std::u16string& aName)
{
    return AnyRefersTo(ckProcedures, aTableName, nullptr, aName);
}

bool TqmSqlPSMDictionary::AnyTriggerRefersTo(const std::u16string& aTableName, std::u16string& aName)
{
    return AnyRefersTo(ckTriggers, aTableName, nullptr, aName);
}

bool TqmSqlPSMDictionary::AnyViewRefersTo(const std::u16string& aTableName, std::u16string& aName)
{
    return AnyRefersTo(ckViews, aTableName, nullptr, aName);
}

// The forms with a column name skip no routine by name, so what aName holds beforehand does not
// matter.
bool TqmSqlPSMDictionary::AnyFunctionRefersTo(const std::u16string& aTableName,
                                              const std::u16string& aColumnName, std::u16string& aName)
{
    return AnyRefersTo(ckFunctions, aTableName, &aColumnName, aName);
}

bool TqmSqlPSMDictionary::AnyProcedureRefersTo(const std::u16string& aTableName,
                                               const std::u16string& aColumnName, std::u16string& aName)
{
    return AnyRefersTo(ckProcedures, aTableName, &aColumnName, aName);
}

bool TqmSqlPSMDictionary::AnyTriggerRefersTo(const std::u16string& aTableName,
                                             const std::u16string& aColumnName, std::u16string& aName)
{
    return AnyRefersTo(ckTriggers, aTableName, &aColumnName, aName);
}

// A stored view that cannot be read makes this form throw, whereas the form without a column goes
// on to the next view.
bool TqmSqlPSMDictionary::AnyViewRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                                          std::u16string& aName)
{
    return AnyRefersTo(ckViews, aTableName, &aColumnName, aName);
}

// The four tables change in one transaction of the catalogue database, so that a failure rolls the
// changed ones back with it; should the rollback itself fail, the changed tables are keyed back one by
// one.
void TqmSqlPSMDictionary::ChangeSystemPassword(const std::u16string&, const std::u16string& aPass)
{
    // The first argument is not used; keying back relies on fPassword, the password held from
    // before.
    RefuseDisabled();
    CheckLocked();
    static constexpr TqmSqlCatalogueKind cOrder[] = {ckProcedures, ckFunctions, ckTriggers, ckViews};
    TqmAbstractSession* session = fCatalogueDatabase->Session();
    session->PasswordRemove(aPass);
    // The session gets the new password before a table is changed, and a failure here leaves the
    // tables as they were.
    CheckProxyCode(session->PasswordAdd(aPass));
    std::vector<TqmAbstractCursor*> changed;
    uint32_t failure = fCatalogueDatabase->TransactionStart(false, false);
    if (failure == 0)
    {
        for (TqmSqlCatalogueKind kind : cOrder)
        {
            TqmAbstractCursor& cursor = TableCursor(kind);
            // A table whose change failed is not put in the list, so it is not keyed back either.
            if ((failure = cursor.ChangePassword(aPass)) != 0) break;
            changed.push_back(&cursor);
        }
        if (failure == 0) failure = fCatalogueDatabase->TransactionCommit();
        if (failure != 0 && fCatalogueDatabase->TransactionRollback() != 0)
            for (auto it = changed.rbegin(); it != changed.rend(); ++it)
                (*it)->ChangePassword(fPassword);
    }
    if (failure != 0) RaiseProxyCode(failure);
    // Replaced after success alone, since until then the old value is needed for keying back.
    fPassword = aPass;
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::ProcedureLoadBegin(const std::u16string& aName)
{
    return LoadBegin(ckProcedures, aName);
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::FunctionLoadBegin(const std::u16string& aName)
{
    return LoadBegin(ckFunctions, aName);
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::ProcedureAddBegin(const std::u16string& aName,
                                                                bool aCanOverwrite)
{
    return AddBegin(ckProcedures, aName, aCanOverwrite);
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::FunctionAddBegin(const std::u16string& aName,
                                                               bool aCanOverwrite)
{
    return AddBegin(ckFunctions, aName, aCanOverwrite);
}

// The target table is not known yet at this point; TriggerAddEnd checks it.
std::unique_ptr<TStream> TqmSqlPSMDictionary::TriggerAddBegin(const std::u16string& aName, bool aCanOverwrite)
{
    return AddBegin(ckTriggers, aName, aCanOverwrite);
}

void TqmSqlPSMDictionary::ProcedureAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                          const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                          bool aCanOverwrite)
{
    // The empty target is ignored, because AddEnd uses the target for triggers alone.
    AddEnd(ckProcedures, aName, u"", aDescription, aSource, std::move(aStream), aCanOverwrite);
}

void TqmSqlPSMDictionary::FunctionAddEnd(const std::u16string& aName, const std::u16string& aDescription,
                                         const std::u16string& aSource, std::unique_ptr<TStream> aStream,
                                         bool aCanOverwrite)
{
    AddEnd(ckFunctions, aName, u"", aDescription, aSource, std::move(aStream), aCanOverwrite);
}

void TqmSqlPSMDictionary::TriggerAddEnd(const std::u16string& aName, const std::u16string& aTargetTableName,
                                        const std::u16string& aDescription, const std::u16string& aSource,
                                        std::unique_ptr<TStream> aStream, bool aCanOverwrite)
{
    AddEnd(ckTriggers, aName, aTargetTableName, aDescription, aSource, std::move(aStream), aCanOverwrite);
}

void TqmSqlPSMDictionary::ProcedureDrop(const std::u16string& aName)
{
    Drop(ckProcedures, aName);
}

void TqmSqlPSMDictionary::FunctionDrop(const std::u16string& aName)
{
    Drop(ckFunctions, aName);
}

void TqmSqlPSMDictionary::TriggerDrop(const std::u16string& aName)
{
    Drop(ckTriggers, aName);
}

// The count rises after the lock is held. It tells that the lock is taken, not by which thread.
void TqmSqlPSMDictionary::Lock()
{
    FLock.lock();
    ++FLocked;
}

void TqmSqlPSMDictionary::Unlock()
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue was unlocked without a lock");
    // Lowered while the lock is still held; after the release another thread could already be
    // raising it.
    --FLocked;
    FLock.unlock();
}

// Called at the start of the table operations to catch a caller that forgot Lock. It takes no lock
// itself and throws when the count is 0.
void TqmSqlPSMDictionary::CheckLocked() const
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue is used without its lock");
}

} // namespace qm
