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

namespace qm
{

namespace
{

struct TCatalogueTableInfo
{
    const char16_t* Name;
    const char16_t* Description;
    const char16_t* NameDescription;
    const char16_t* SourceDescription;
};

// The procedure table's description is also the view table's.
constexpr TCatalogueTableInfo cTables[qmSqlCatalogueKindCount] = {
    {u"$SQL$PROCEDURES", u"Stored procedures", u"The name of the stored procedure",
     u"The SQL source block the procedure was defined with"},
    {u"$SQL$VIEWS", u"Stored procedures", u"The name of the view",
     u"The SQL source block the view was defined with"},
    {u"$SQL$FUNCTIONS", u"Functions", u"The name of the function",
     u"The SQL source block the function was defined with"},
    {u"$SQL$TRIGGERS", u"Triggers", u"The name of the trigger",
     u"The SQL source block the trigger was defined with"},
};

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
        if (triggers) AddNameIndex(*dictionary, u"ixTarget", 1, idAll);
        AddNameIndex(*dictionary, u"ixName", 0, idNone);
        if (dictionary->FilesDescriptor()->FileCount() > 0)
            dictionary->FilesDescriptor()->FileDescriptor(0)->SetDesc(info.Description);
        dictionary->EncryptionEngine = qmBlowfishRC4EngineName;
    }
    catch (...)
    {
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

TqmSqlPSMDictionary::TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase, TqmSqlPSMDictionaryMode aMode)
    : fMode(aMode)
{
    CreateResolvers(aDatabase);
}

TqmSqlPSMDictionary::TqmSqlPSMDictionary(TqmSqlDatabaseProxy* aDatabase,
                                         TqmSqlAbstractDatabase* aCatalogueDatabase,
                                         TqmSqlPSMDictionaryMode aMode)
    : fMode(aMode), fCatalogueDatabase(aCatalogueDatabase)
{
    CreateResolvers(aDatabase);
    if (fMode == dmDisabled) return;
    try
    {
        const bool writable = fCatalogueDatabase->OpenMode() != omReadOnly;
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
        for (const TKindTable& table : fTables)
            if (!table.Cursor) RaiseTablesUnavailable();
    }
    catch (...)
    {
        FreeTables();
        qmFreeAndNil(fTriggerResolver);
        qmFreeAndNil(fFunctionResolverHub);
        throw;
    }
}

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
        bool leftover = false;
        if (fCatalogueDatabase->TableExists(work, u"", leftover, true) != 0) return;
        if (leftover && fCatalogueDatabase->TableDelete(work, qmSqlSystemPassword) != 0) return;
        TqmDataDictionary* dictionary = CatalogueDictionary(aKind);
        uint32_t built = fCatalogueDatabase->TableBuild(false, work, qmSqlSystemPassword, dictionary,
                                                        TqmTableScope(fMode), true);
        qmFree(dictionary);
        if (built != 0 || fCatalogueDatabase->TableRename(work, name, qmSqlSystemPassword) != 0) return;
    }
    TqmAbstractCursor* cursor = nullptr;
    if (fCatalogueDatabase->CursorOpen(cursor, name, u"", aWritable ? omReadWrite : omReadOnly, smShared,
                                       qmRemainingTimeout(), true) != 0)
        return;
    // The catalogue's own cursors pass every security check for good.
    cursor->BeginIgnoreSecurity();
    // Names are read in the order of their index; a table without it is read as it stands.
    cursor->SwitchToIndex(u"ixName", -1, false);
    fTables[aKind].Cursor = qmNew<TqmsdCursorWrapper>(cursor, name, false);
}

void TqmSqlPSMDictionary::LoadNames(TKindTable& aTable)
{
    aTable.Names.clear();
    aTable.Keys.clear();
    aTable.Loaded = false;
    for (aTable.Cursor->_First(); !aTable.Cursor->_Eof(); aTable.Cursor->_Next())
    {
        std::u16string name = aTable.Cursor->_GetFieldByIndex(0).AsString();
        aTable.Keys.insert(CharUpper(name));
        aTable.Names.push_back(std::move(name));
    }
    aTable.Loaded = true;
}

TqmSqlPSMDictionary::TKindTable& TqmSqlPSMDictionary::Current(TqmSqlCatalogueKind aKind)
{
    TStringList changed;
    if (fCatalogueDatabase->GetChangedTables(changed) != 0)
        for (TKindTable& table : fTables)
            table.Loaded = false;
    for (int i = 0; i < changed.Count(); ++i)
        for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
            if (CharUpper(changed.Strings(i)) == CharUpper(cTables[kind].Name)) fTables[kind].Loaded = false;
    TKindTable& table = fTables[aKind];
    if (!table.Loaded) LoadNames(table);
    return table;
}

bool TqmSqlPSMDictionary::Exists(TqmSqlCatalogueKind aKind, const std::u16string& aName)
{
    if (fMode == dmDisabled || !fTables[aKind].Cursor) return false;
    CheckLocked();
    return Current(aKind).Keys.count(CharUpper(aName)) > 0;
}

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

void TqmSqlPSMDictionary::RefuseChange(const char16_t* aOperation)
{
    if (fMode == dmDisabled)
        throw EqmSqlPSMException(qmSqlCatalogueDisabledErrorCode,
                                 u"PSM Dictionary mode has been set to dmDisabled");
    TqmSqlNode::RaiseNotImplemented(std::u16string(u"TqmSqlPSMDictionary.") + aOperation);
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::ProcedureLoadBegin(const std::u16string&)
{
    RefuseChange(u"ProcedureLoadBegin");
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::FunctionLoadBegin(const std::u16string&)
{
    RefuseChange(u"FunctionLoadBegin");
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::ProcedureAddBegin(const std::u16string&, bool)
{
    RefuseChange(u"ProcedureAddBegin");
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::FunctionAddBegin(const std::u16string&, bool)
{
    RefuseChange(u"FunctionAddBegin");
}

std::unique_ptr<TStream> TqmSqlPSMDictionary::TriggerAddBegin(const std::u16string&, bool)
{
    RefuseChange(u"TriggerAddBegin");
}

void TqmSqlPSMDictionary::ProcedureAddEnd(const std::u16string&, const std::u16string&, const std::u16string&,
                                          std::unique_ptr<TStream>, bool)
{
    RefuseChange(u"ProcedureAddEnd");
}

void TqmSqlPSMDictionary::FunctionAddEnd(const std::u16string&, const std::u16string&, const std::u16string&,
                                         std::unique_ptr<TStream>, bool)
{
    RefuseChange(u"FunctionAddEnd");
}

void TqmSqlPSMDictionary::TriggerAddEnd(const std::u16string&, const std::u16string&, const std::u16string&,
                                        const std::u16string&, std::unique_ptr<TStream>, bool)
{
    RefuseChange(u"TriggerAddEnd");
}

void TqmSqlPSMDictionary::ProcedureDrop(const std::u16string&)
{
    RefuseChange(u"ProcedureDrop");
}

void TqmSqlPSMDictionary::FunctionDrop(const std::u16string&)
{
    RefuseChange(u"FunctionDrop");
}

void TqmSqlPSMDictionary::TriggerDrop(const std::u16string&)
{
    RefuseChange(u"TriggerDrop");
}

void TqmSqlPSMDictionary::Lock()
{
    FLock.lock();
    ++FLocked;
}

void TqmSqlPSMDictionary::Unlock()
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue was unlocked without a lock");
    --FLocked;
    FLock.unlock();
}

void TqmSqlPSMDictionary::CheckLocked() const
{
    if (FLocked.load() == 0) throw EAssertionFailed(u"The routine catalogue is used without its lock");
}

} // namespace qm
