#include "sql/qmsqlProxiesDatabase.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllLocales.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsrServerEngineTransactions.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlSystemTables.h"
#include "storage/qmsrTimeoutHandling.h"

#include <vector>

namespace qm
{

namespace
{

// Frees a data dictionary at the end of a scope.
struct TDictionaryHolder
{
    TDictionaryHolder() : Dictionary(qmNew<TqmDataDictionary>()) {}
    ~TDictionaryHolder() { qmFree(Dictionary); }
    TDictionaryHolder(const TDictionaryHolder&) = delete;
    TDictionaryHolder& operator=(const TDictionaryHolder&) = delete;
    TqmDataDictionary* Dictionary;
};

[[noreturn]] void RaiseCode(uint32_t aCode)
{
    throw EqmSqlDatabaseProxyException(int64_t(aCode));
}

TqmServerTransContext* ServerContext(TqmSqlAbstractDatabase& aDatabase)
{
    return dynamic_cast<TqmServerTransContext*>(aDatabase.TransContext());
}

// One field per column definition, in order; the column's locale copied.
void AddColumns(TqmDataDictionary* aDictionary, TqmSqlFieldDefList* aFieldDef, bool aWithRequired,
                bool aWithDescription)
{
    TqmFieldsDescriptor* fields = aDictionary->FieldsDescriptor();
    for (int32_t i = 0; i < aFieldDef->Count(); ++i)
    {
        TqmSqlFieldDefProxyRec* def = aFieldDef->GetField(i);
        TqmFieldDescriptor* field =
            fields->AddField(def->fdName, aWithDescription ? def->fdDescription : std::u16string(),
                             def->fdType, def->fdUnits, def->fdDecimals, aWithRequired && def->fdRequired);
        field->SetNoClientAccess(def->fdInternalField);
        if (def->fdLocaleDesc)
            field->AddLocaleDescriptor(def->fdLocaleDesc->ClassType())->Assign(def->fdLocaleDesc);
    }
}

// The column types whose literal defaults must be texts, numbers or dates.
constexpr TqmFieldTypes cTextDefaults{qmtChar,        qmtWideChar,   qmtBlobMemo,
                                      qmtShortString, qmtNullString, qmtWideString};
constexpr TqmFieldTypes cNumberDefaults{qmtByte,     qmtWord16,   qmtWord32,  qmtInt8,   qmtInt16,
                                        qmtInt32,    qmtInt64,    qmtAutoInc, qmtSingle, qmtDouble,
                                        qmtExtended, qmtCurrency, qmtBCD,     qmtFmtBCD};
constexpr TqmFieldTypes cDateDefaults{qmtDate, qmtTime, qmtDateTime};

// The literal suits the column's type (types outside the three sets and Boolean are not checked).
bool DefaultFitsType(TqmFieldType aType, const Variant& aValue)
{
    const TVarType kind = aValue.VarType();
    if (aType == qmtBoolean) return kind == varBoolean;
    if (cTextDefaults.Contains(aType)) return kind == varOleStr || kind == varString;
    if (cDateDefaults.Contains(aType)) return kind == varDate;
    if (cNumberDefaults.Contains(aType))
        return kind == varSmallint || kind == varInteger || kind == varSingle || kind == varDouble ||
               kind == varCurrency || kind == varShortInt || kind == varByte || kind == varWord ||
               kind == varLongWord || kind == varInt64 || kind == varUInt64;
    return true;
}

void AddDefault(TqmFieldDescriptor* aField, const TqmSqlFieldDefProxyRec& aDef)
{
    switch (aDef.fdDefaultType)
    {
    case dtLiteral:
        if (aDef.fdDefaultValue.IsEmptyOrNull()) return;
        if (!DefaultFitsType(aDef.fdType, aDef.fdDefaultValue))
            throw EqmInternalSQLException(u"Type mismatch in DEFAULT expression for field \"%s\"",
                                          {aDef.fdName});
        static_cast<TqmConstDefaultValueDescriptor*>(
            aField->AddDefaultValue(TqmConstDefaultValueDescriptor::StaticClass()))
            ->SetAsVariant(aDef.fdDefaultValue);
        return;
    case dtEmpty:
        aField->AddDefaultValue(TqmEmptyDefaultValueDescriptor::StaticClass());
        return;
    case dtDate:
    case dtTime:
    case dtDateTime:
        aField->AddDefaultValue(TqmCurrentDateTimeDefaultValueDescriptor::StaticClass());
        return;
    case dtNewGuid:
        aField->AddDefaultValue(TqmAutoGuidDefaultValueDescriptor::StaticClass());
        return;
    case dtCurrentUser:
        aField->AddDefaultValue(TqmCurrentUserDefaultValueDescriptor::StaticClass());
        return;
    case dtNull:
        return;
    }
}

} // namespace

TqmOpenMode qmSqlCursorOpenMode(TqmSqlOpenmode aMode)
{
    return aMode == somReadOnly ? omReadOnly : omReadWrite;
}

TqmShareMode qmSqlCursorShareMode(TqmSqlOpenmode aMode)
{
    return aMode == somWriteExclusive ? smExclusive : smShared;
}

TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractDatabase* aDatabase, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode)
{
    auto* database = dynamic_cast<TqmSqlAbstractDatabase*>(aDatabase);
    if (!database) throw EqmSqlDatabaseProxyException(u"The database does not serve SQL statements");
    return qmNew<TqmSqlDatabaseProxy>(database->Alias(), nullptr, database, aLCID, aMode);
}

TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractCursor* aCursor, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode)
{
    return AcquireDatabaseProxy(aCursor->Database(), aLCID, aMode);
}

void ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy)
{
    qmFreeAndNil(aProxy);
}

TqmSqlDatabaseProxy::TqmSqlDatabaseProxy() = default;

TqmSqlDatabaseProxy::TqmSqlDatabaseProxy(const std::u16string& aAliasName, TqmSqlDatabaseProxy* aPrimary,
                                         TqmSqlAbstractDatabase* aDatabase, int32_t aLCID,
                                         TqmSqlPSMDictionaryMode aMode)
    : sdpAliasName(aAliasName), sdpMode(aMode), sdpDatabase(aDatabase), sdpLCID(aLCID), sdpPrimary(aPrimary)
{
    sdpFormatSettings = *qmLocaleFormatSettings(uint32_t(aLCID));
    // SQL literals read the same whatever the locale.
    sdpFormatSettings.DateSeparator = u'-';
    sdpFormatSettings.ShortDateFormat = u"yyyy-mm-dd";
    sdpFormatSettings.DecimalSeparator = u'.';
    sdpFormatSettings.ThousandSeparator = u',';
    if (aDatabase) sdpDatabaseMonitor = aDatabase->GetLifetimeMonitor();
}

TqmSqlDatabaseProxy::~TqmSqlDatabaseProxy() = default;

void TqmSqlDatabaseProxy::BeforeDestruction()
{
    if (sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
    PrepareDestroy();
    TqmLifetimeTrackedObject::BeforeDestruction();
}

void TqmSqlDatabaseProxy::PrepareDestroy()
{
    if (sdpDestroyPrepared) return;
    sdpDestroyPrepared = true;
    ClearTempTables();
}

void TqmSqlDatabaseProxy::CleanUp()
{
    ClearTempTables();
    FExplicitTransInProgress = false;
}

void TqmSqlDatabaseProxy::ClearTempTables()
{
    TTempTables tables;
    tables.swap(sdpTempTables);
    for (auto& [name, cursor] : tables)
        qmFree(cursor);
}

TqmSqlAbstractDatabase* TqmSqlDatabaseProxy::ServerDatabase()
{
    if (sdpDatabaseMonitor && !sdpDatabaseMonitor->IsAlive()) sdpDatabase = nullptr;
    return sdpDatabase;
}

TqmSqlAbstractDatabase& TqmSqlDatabaseProxy::Database()
{
    TqmSqlAbstractDatabase* database = ServerDatabase();
    if (!database) throw EqmSqlDatabaseProxyException(u"The database of the statement is no longer open");
    return *database;
}

TqmSqlAbstractCursor* TqmSqlDatabaseProxy::TempTableCursor(const std::u16string& aName) const
{
    auto found = sdpTempTables.find(aName);
    return found == sdpTempTables.end() ? nullptr : found->second;
}

void TqmSqlDatabaseProxy::ForgetTempCursor(TqmAbstractCursor* aCursor)
{
    for (auto entry = sdpTempTables.begin(); entry != sdpTempTables.end(); ++entry)
        if (entry->second == aCursor)
        {
            sdpTempTables.erase(entry);
            return;
        }
}

void TqmSqlDatabaseProxy::NoteAutoInc(uint32_t aValue)
{
    sdpLastAutoInc = aValue;
    if (TqmSqlAbstractDatabase* database = ServerDatabase()) database->SetLastAutoInc(aValue);
}

// ---------------------------------------------------------------------------------------------------
// Tables

TqmSqlTableProxy* TqmSqlDatabaseProxy::TableByName(TqmObject* aOwner, const std::u16string& aDatabaseAlias,
                                                   const std::u16string& aName, const std::u16string& aAlias,
                                                   TqmSqlOpenmode OpenMode, bool Fail,
                                                   const std::u16string& aKey)
{
    if (!aDatabaseAlias.empty())
    {
        TqmSqlDatabaseProxy* other = GetDatabase(aDatabaseAlias);
        if (!other)
        {
            if (!Fail) return nullptr;
            throw EqmSqlDatabaseProxyException(int64_t(10014),
                                               u"Unknown database \"" + aDatabaseAlias + u"\"");
        }
        return other->TableByName(aOwner, u"", aName, aAlias, OpenMode, Fail, aKey);
    }
    if (aName.empty()) throw EAssertionFailed(u"TableByName without a table name");
    if (TqmSqlDicTable* meta = TqmSqlDicTable::Create(aName, aOwner, this, aAlias)) return meta;
    if (qmIsTempTableName(aName)) return OpenTempTable(aOwner, aName, aAlias);
    TqmAbstractCursor* cursor = nullptr;
    const uint32_t code = Database().CursorOpen(cursor, aName, aKey, qmSqlCursorOpenMode(OpenMode),
                                                qmSqlCursorShareMode(OpenMode), qmRemainingTimeout(), true);
    auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
    if (code == 0 && !sqlCursor) qmFreeAndNil(cursor);
    if (code != 0 || !sqlCursor)
    {
        if (!Fail) return nullptr;
        throw EqmSqlDatabaseProxyException(int64_t(code ? code : 12289),
                                           u"Unable to open cursor on table \"" + aName + u"\". Reason: " +
                                               qmOrgPlaceholder());
    }
    return qmNew<TqmSqlTableProxy>(aOwner, this, sqlCursor, aName, aAlias, OpenMode, false);
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::OpenTempTable(TqmObject* aOwner, const std::u16string& aName,
                                                     const std::u16string& aAlias)
{
    TqmSqlAbstractCursor* stored = TempTableCursor(aName);
    if (!stored) return nullptr;
    TqmAbstractCursor* copy = nullptr;
    uint32_t code = stored->sbcDuplicate(stored->sacGetOpenMode(), copy, false);
    if (code != 0) code = stored->sbcDuplicate(stored->sacGetOpenMode(), copy, false);
    auto* sqlCopy = dynamic_cast<TqmSqlAbstractCursor*>(copy);
    if (code != 0 || !sqlCopy)
    {
        qmFree(copy);
        throw EqmInternalSQLException(u"Can't open temporary table \"%s\"", {aName});
    }
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, this, sqlCopy, aName, aAlias, somWriteShared, false);
    table->SetIsTemp(true);
    return table;
}

bool TqmSqlDatabaseProxy::TableExists(const std::u16string& aName, const std::u16string& aKey)
{
    if (aName.empty()) throw EAssertionFailed(u"TableExists without a table name");
    if (qmIsTempTableName(aName)) return TempTableCursor(aName) != nullptr;
    bool exists = false;
    return Database().TableExists(aName, aKey, exists, true) == 0 && exists;
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::ResultTable(TqmObject* aOwner, TqmDataDictionary* aDictionary)
{
    TqmSqlAbstractCursor* cursor = Database().sadCreateResultSet(aDictionary, qmRemainingTimeout());
    auto* table = qmNew<TqmSqlTableProxy>(aOwner, this, cursor, u"", u"", somWriteShared, false);
    table->SetIsTemp(true);
    return table;
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::CreateTemporaryTableWithoutIndex(TqmObject* aOwner,
                                                                        TqmSqlFieldDefList* FieldDef)
{
    TDictionaryHolder holder;
    AddColumns(holder.Dictionary, FieldDef, false, false);
    holder.Dictionary->RemoveIndicesDescriptor();
    return ResultTable(aOwner, holder.Dictionary);
}

TqmSqlTableProxy* TqmSqlDatabaseProxy::CreateTemporaryTableWithIndex(TqmObject* aOwner,
                                                                     TqmSqlFieldDefList* FieldDef,
                                                                     int32_t IndexFields,
                                                                     std::span<const int32_t> IndexColumns,
                                                                     const std::u16string& IndexName)
{
    TDictionaryHolder holder;
    AddColumns(holder.Dictionary, FieldDef, true, false);
    TqmIndexDescriptor* index = holder.Dictionary->EnsureIndicesDescriptor()->AddIndex(
        IndexName, 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t i = 0; i < IndexFields; ++i)
        key->Add(IndexColumns[size_t(i)])->SetAscend(true);
    return ResultTable(aOwner, holder.Dictionary);
}

void TqmSqlDatabaseProxy::MakeTempFromCursor(const std::u16string& aName, TqmAbstractCursor* aCursor)
{
    auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
    if (!cursor) throw EAssertionFailed(u"MakeTempFromCursor needs an SQL cursor");
    TqmSqlAbstractCursor*& slot = sdpTempTables[aName];
    if (slot && slot != cursor) qmFree(slot);
    slot = cursor;
}

uint32_t TqmSqlDatabaseProxy::DeleteTableEx(const std::u16string& aTableName)
{
    if (aTableName.empty()) throw EAssertionFailed(u"DeleteTableEx without a table name");
    if (qmIsTempTableName(aTableName))
    {
        auto found = sdpTempTables.find(aTableName);
        if (found == sdpTempTables.end())
            return EqmBaseException::qmSetMessage(qmSqlTableNotFoundCode, u"Table does not exist.");
        TqmSqlAbstractCursor* cursor = found->second;
        sdpTempTables.erase(found);
        qmFree(cursor);
        return 0;
    }
    return Database().TableDelete(aTableName, u"");
}

void TqmSqlDatabaseProxy::DeleteTable(const std::u16string& aTableName)
{
    if (uint32_t code = DeleteTableEx(aTableName)) RaiseCode(code);
}

void TqmSqlDatabaseProxy::CreateTable(TqmObject* aOwner, const std::u16string& aTableName,
                                      TqmSqlFieldDefList* aFieldDef, TqmBlockSize aBlockSize,
                                      int32_t aInitialSize, int32_t aGrowSize,
                                      const std::u16string& aDescription, const std::u16string& aTableKey,
                                      TqmTableScope aTableScope)
{
    (void)aOwner;
    if (aTableName.empty()) throw EqmInternalSQLException(int64_t(10039), u"Invalid table name.");
    const bool temporary = qmIsTempTableName(aTableName) || aTableScope == tsTempUnnamed;
    TDictionaryHolder holder;
    TqmDataDictionary* dictionary = holder.Dictionary;
    TqmFileDescriptor* file = dictionary->FilesDescriptor()->FileDescriptor(0);
    file->SetBlockSize(aBlockSize);
    file->SetInitialSize(aInitialSize);
    file->SetGrowSize(aGrowSize);
    file->SetDesc(aDescription);
    AddColumns(dictionary, aFieldDef, true, true);
    TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < aFieldDef->Count(); ++i)
    {
        const TqmSqlFieldDefProxyRec& def = *aFieldDef->GetField(i);
        AddDefault(fields->FieldDescriptor(i), def);
        if (def.fdType == qmtAutoInc && (def.fdIncStart != 1 || def.fdIncStep != 1))
        {
            auto* autoInc = static_cast<TqmAdvAutoIncDescriptor*>(
                dictionary->AddAutoIncDescriptor(TqmAdvAutoIncDescriptor::StaticClass()));
            autoInc->SetInitialValue(def.fdIncStart);
            autoInc->SetStep(def.fdIncStep);
        }
    }
    if (temporary)
    {
        if (TempTableCursor(aTableName))
            throw EqmSqlProxyException(u"Temporary table \"%s\" already exists", {aTableName});
        TqmSqlAbstractCursor* cursor = Database().sadCreateResultSet(dictionary, qmRemainingTimeout());
        MakeTempFromCursor(aTableName, cursor);
        return;
    }
    if (uint32_t code = Database().TableBuild(false, aTableName, aTableKey, dictionary, aTableScope, true))
        throw EqmSqlDatabaseProxyException(int64_t(code),
                                           qmOrgPlaceholder() + u" (Tablename: " + aTableName + u")");
}

// ---------------------------------------------------------------------------------------------------
// Transactions

uint32_t TqmSqlDatabaseProxy::StartTransaction(std::span<TqmSqlTableProxy* const> Tables, bool Checked,
                                               bool aNoMoreNested, bool aForceNested, bool aForceWrite)
{
    TqmSqlAbstractDatabase& database = Database();
    bool allTemp = true;
    std::vector<TqmAbstractCursor*> cursors;
    for (TqmSqlTableProxy* table : Tables)
    {
        if (!table) break;
        if (table->IsForceNested()) aNoMoreNested = false;
        allTemp = allTemp && table->IsTemp();
        cursors.push_back(table->Cursor());
    }
    TqmServerTransContext* context = ServerContext(database);
    uint32_t result;
    if (TqmServerTransaction* running = context ? context->Transaction() : nullptr;
        running && running->IsSnapshot() && !allTemp)
        result = EqmBaseException::qmSetMessage(qmSqlTableReadOnlyCode, u"Table is read only.");
    else
    {
        if (running && aNoMoreNested && running->stForceNested > 0) aNoMoreNested = false;
        if (!context)
            result = cursors.empty() ? database.TransactionStart(false, !aForceWrite)
                                     : database.TransactionStartWith(false, false, cursors);
        else if (!cursors.empty())
            result =
                context->stcTransactionStartWith(false, false, cursors, false, aNoMoreNested, aForceNested);
        else
            result = context->stcTransactionStart(false, !aForceWrite, false, aNoMoreNested, aForceNested);
    }
    if (Checked || result == 0) return result;
    RaiseCode(result);
}

uint32_t TqmSqlDatabaseProxy::StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested)
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (!context) return database.TransactionStart(false, aSnapShot);
    if (TqmServerTransaction* running = context->Transaction(); running && running->stForceNested > 0)
        aNoMoreNested = false;
    return context->stcTransactionStart(false, aSnapShot, false, aNoMoreNested, aForceNested);
}

void TqmSqlDatabaseProxy::Commit()
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (uint32_t code = context ? context->stcTransactionCommit() : database.TransactionCommit())
        RaiseCode(code);
}

void TqmSqlDatabaseProxy::AbortTransaction()
{
    TqmSqlAbstractDatabase& database = Database();
    TqmServerTransContext* context = ServerContext(database);
    if (context && !context->Transaction()) return;
    const uint32_t code = context ? context->stcTransactionRollback() : database.TransactionRollback();
    if (code != 0 && (context || code != qmNoTransactionErrorCode)) RaiseCode(code);
}

uint32_t TqmSqlDatabaseProxy::TransactionGetLevel(uint32_t& aTransLevel)
{
    int32_t level = 0;
    const uint32_t code = Database().TransactionGetLevel(level);
    aTransLevel = uint32_t(level);
    return code;
}

// ---------------------------------------------------------------------------------------------------
// Session

void TqmSqlDatabaseProxy::AddPasswords(const TqmFastStringListIC& aList)
{
    TqmAbstractSession* session = Database().Session();
    for (int i = 0; i < aList.Count(); ++i)
        session->PasswordAdd(aList.Strings(i));
}

void TqmSqlDatabaseProxy::RemovePasswords(const TqmFastStringListIC& aList)
{
    TqmAbstractSession* session = Database().Session();
    for (int i = 0; i < aList.Count(); ++i)
        session->PasswordRemove(aList.Strings(i));
}

void TqmSqlDatabaseProxy::RemoveAllPasswords()
{
    Database().Session()->PasswordRemoveAll();
}

uint32_t TqmSqlDatabaseProxy::SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue)
{
    const uint32_t code = Database().Session()->OptionGetEffective(aName, aValue);
    if (code != 0) aValue.clear();
    return code != 0 ? code : aValue.empty() ? 1 : 0;
}

std::u16string TqmSqlDatabaseProxy::User()
{
    return Database().Session()->UserName();
}

Variant TqmSqlDatabaseProxy::LastAutoincValue()
{
    if (sdpLastAutoInc != 0) return Variant(int64_t(sdpLastAutoInc));
    const uint32_t last = Database().LastAutoInc();
    return last != 0 ? Variant(int64_t(last)) : Variant::Null();
}

TqmSqlDatabaseProxy* TqmSqlDatabaseProxy::GetDatabase(const std::u16string& aName)
{
    if (aName.empty() || qmCompareTextOrdinal(aName, sdpAliasName) == 0) return this;
    if (sdpPrimary) return sdpPrimary->GetDatabase(aName);
    return nullptr;
}

bool TqmSqlDatabaseProxy::IsDatabaseName(const std::u16string& aAliasName)
{
    return GetDatabase(aAliasName) != nullptr;
}

std::u16string TqmSqlDatabaseProxy::DefaultDatabaseName()
{
    return fDefaultDatabaseStr.empty() ? sdpAliasName : fDefaultDatabaseStr;
}

} // namespace qm
