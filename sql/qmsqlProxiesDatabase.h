#pragma once
// The SQL engine's handle on one open server database. Statement trees reach tables only through it:
// it turns a table name into a table proxy over a freshly opened engine cursor, keeps the statement's
// temporary tables ("#" names), creates unnamed result tables, runs transactions on the database's
// transaction context, hands password lists to the session and deletes and creates tables.
//
// Each prepared statement gets a proxy of its own (AcquireDatabaseProxy); a proxy is used by one
// thread at a time and takes no locks. It owns the cursors of its temporary tables; the table proxies
// it hands out belong to their callers. A "#" name that is no temporary table of the proxy is not
// found, and never reaches the server.
//
// Engine codes met here become EqmSqlDatabaseProxyException (cursor opens, transactions, deletion,
// table builds) carrying the code; operations whose callers check the code return it.

#include "foundation/qmllException.h"
#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Format.h"
#include "platform/Variant.h"
#include "server/qmsdServerEngineTypes.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace qm
{

class TqmAbstractCursor;
class TqmAbstractDatabase;
class TqmAbstractTaskInfo;
class TqmDataDictionary;
class TqmSqlAbstractCursor;
class TqmSqlAbstractDatabase;
class TqmSqlFieldDefList;
class TqmSqlPSMDictionary;
class TqmSqlForeignKeyConstraint;
class TqmSqlTableProxy;
enum TqmSqlReferenceAction : uint8_t;

QM_DECLARE_EXCEPTION(EqmSqlProxyException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmSqlDatabaseProxyException, EqmSqlProxyException)
QM_DECLARE_EXCEPTION(EqmSqlTableProxyException, EqmSqlProxyException)
QM_DECLARE_EXCEPTION(EqmSqlFieldProxyException, EqmSqlProxyException)
QM_DECLARE_EXCEPTION(EqmSqlAbstractFieldCopierException, EqmSqlProxyException)
QM_DECLARE_EXCEPTION(EqmSqlMapFieldCopierException, EqmSqlAbstractFieldCopierException)

enum TqmSqlOpenmode : uint8_t
{
    somReadOnly,
    somWriteShared,
    somWriteExclusive,
};

enum TqmSqlPSMDictionaryMode : uint8_t
{
    dmPersistant,
    dmTemporaryGlobal,
    dmTemporaryDatabase,
    dmDisabled,
};

// The engine's "Table does not exist." code.
inline constexpr uint32_t qmSqlTableNotFoundCode = 10024;
// The engine's "Table is read only." code.
inline constexpr uint32_t qmSqlTableReadOnlyCode = 10763;

class TqmSqlDatabaseProxy : public TqmLifetimeTrackedObject
{
  public:
    TqmSqlDatabaseProxy(const std::u16string& aAliasName, TqmSqlDatabaseProxy* aPrimary,
                        TqmSqlAbstractDatabase* aDatabase, int32_t aLCID, TqmSqlPSMDictionaryMode aMode);
    ~TqmSqlDatabaseProxy() override;
    // Frees the temporary tables before the proxy goes.
    void BeforeDestruction() override;

    // Tables. TableByName answers nil only when Fail is False and the table cannot be opened, or for a
    // "#" name that is no temporary table of this proxy.
    TqmSqlTableProxy* TableByName(TqmObject* aOwner, const std::u16string& aDatabaseAlias,
                                  const std::u16string& aName, const std::u16string& aAlias,
                                  TqmSqlOpenmode OpenMode, bool Fail, const std::u16string& aKey);
    bool TableExists(const std::u16string& aName, const std::u16string& aKey);
    TqmSqlTableProxy* CreateTemporaryTableWithoutIndex(TqmObject* aOwner, TqmSqlFieldDefList* FieldDef);
    // One index of IndexName over IndexColumns[0 .. IndexFields-1], ascending, duplicates allowed.
    TqmSqlTableProxy* CreateTemporaryTableWithIndex(TqmObject* aOwner, TqmSqlFieldDefList* FieldDef,
                                                    int32_t IndexFields,
                                                    std::span<const int32_t> IndexColumns,
                                                    const std::u16string& IndexName);
    // Registers the cursor as temporary table aName, replacing (and freeing) one of that name.
    void MakeTempFromCursor(const std::u16string& aName, TqmAbstractCursor* aCursor);
    uint32_t DeleteTableEx(const std::u16string& aTableName);
    void DeleteTable(const std::u16string& aTableName);
    // A table of the given columns (no keys, constraints or checks); a "#" name becomes a temporary
    // table of this proxy. aTableKey is the table's password.
    void CreateTable(TqmObject* aOwner, const std::u16string& aTableName, TqmSqlFieldDefList* aFieldDef,
                     TqmBlockSize aBlockSize, int32_t aInitialSize, int32_t aGrowSize,
                     const std::u16string& aDescription, const std::u16string& aTableKey,
                     TqmTableScope aTableScope);
    // A table with keys, defaults, locales, CHECK constraints and foreign keys. aIndexes is flat: per key
    // its kind (0 unique, 1 plain, 2 unique except NULL keys), primary flag, position of its constraint
    // name in ConstraintNames, pairs (field number, descending flag), then -1. A CHECK entry is
    // "name@condition". Masters of the foreign keys get their reference first; when a later step fails
    // those references are taken back.
    void CreateTable(TqmObject* aOwner, const std::u16string& aTableName, TqmSqlFieldDefList* aFieldDef,
                     std::span<const int32_t> aIndexes, TqmBlockSize aBlockSize, int32_t aInitialSize,
                     int32_t aGrowSize, const std::u16string& aDescription,
                     const std::u16string& aStorageEngine, const std::u16string& aEncryptionEngine,
                     const std::u16string& aEncryptionKey,
                     std::span<TqmSqlForeignKeyConstraint* const> ForeignKeyConstraints,
                     uint32_t aDefaultLocale, uint32_t aDefaultCodepage, const std::u16string& aTableKey,
                     const TStrings* CheckConstraints, const TStrings* ConstraintNames,
                     TqmTableScope aTableScope, bool AIgnoreSymbols, bool AIgnoreNonSpace, bool AIgnoreWidth,
                     bool aIgnoreKanaType, bool AUseStringSort);
    // The master index a FOREIGN KEY refers to; ColumnList (master columns) is filled from the primary
    // key when empty.
    std::u16string IndexNameFromColumnList(const std::u16string& TableName,
                                           const std::u16string& RefTableName, TStrings& ColumnList,
                                           int32_t aColumnCount, TqmSqlTableProxy* aRefTable,
                                           TqmSqlForeignKeyConstraint* FC, const TStrings& SrcCols,
                                           const std::u16string& Position);
    // The master side of a foreign key: the master (aTable for a self-reference, else opened here)
    // gets a reference to the detail index and is restructured.
    void AddMasterReference(const std::u16string& aMasterName, const std::u16string& aDetailName,
                            TqmSqlTableProxy* aTable, TqmSqlReferenceAction aDeleteAction,
                            TqmSqlReferenceAction aUpdateAction, bool aListHasMasterFields,
                            const TStrings& aFieldList, const std::u16string& aDetailIndexName);
    // Rebuilds the index of a base or temporary table in the calling thread.
    void RebuildIndex(const std::u16string& aTableName, const std::u16string& aIndexName);
    // Another table of the database whose foreign keys or CHECK constraints name the table (column).
    bool AnyTableRefersTo(const std::u16string& aTableName, std::u16string& RefTableName);
    bool AnyTableRefersTo(const std::u16string& aTableName, const std::u16string& aColumnName,
                          std::u16string& RefTableName);
    // A master's entry for a detail index that its detail table no longer has (or never got: a power
    // cut between the two sides of a foreign key change) is removed; tables in use are left alone.
    void RepairHalfReferences();

    // Dictionaries read once per statement (the meta-tables); the cache owns them.
    void AddRefDictCache();
    void ReleaseDictCache();
    // Nil when the table's dictionary cannot be read.
    TqmDataDictionary* GetDictionary(const std::u16string& aTableName);

    // Transactions. The form with tables raises its code unless Checked (0 is always returned).
    uint32_t StartTransaction(std::span<TqmSqlTableProxy* const> Tables, bool Checked, bool aNoMoreNested,
                              bool aForceNested, bool aForceWrite);
    // The code is returned, not raised.
    virtual uint32_t StartTransaction(bool aSnapShot, bool aNoMoreNested, bool aForceNested);
    virtual void Commit();
    // Rolls back only when a transaction is running.
    virtual void AbortTransaction();
    // 10257 when no user transaction is in progress.
    virtual uint32_t TransactionGetLevel(uint32_t& aTransLevel);

    // The session's passwords, each string of the list in order; result codes are ignored.
    virtual void AddPasswords(const TqmFastStringListIC& aList);
    virtual void RemovePasswords(const TqmFastStringListIC& aList);
    virtual void RemoveAllPasswords();
    // Not 0, with an empty value, when the option is set nowhere.
    virtual uint32_t SessionOptionGetEffective(const std::u16string& aName, std::u16string& aValue);
    virtual std::u16string User();
    // The last AutoInc value posted through this proxy, else the database's last; Null when that is 0.
    virtual Variant LastAutoincValue();
    // This proxy for an empty name or its own alias (letter case ignored); any other database is opened
    // by alias, else by folder path, once per statement, and closed with this proxy.
    virtual TqmSqlDatabaseProxy* GetDatabase(const std::u16string& aName);
    bool IsDatabaseName(const std::u16string& aAliasName);
    bool IsSecondary() const { return sdpIsSecondary; }
    // The database an unqualified reference means: the one USE set, else this one.
    virtual std::u16string DefaultDatabaseName();
    // The routine catalogue in use; nil while none is attached to the proxy.
    virtual TqmSqlPSMDictionary* PsmDictionary() { return FPsmDictionary; }
    // The catalogue's own proxy learns its catalogue once that is made, so that its resolvers load
    // routines through it.
    void SetPsmDictionary(TqmSqlPSMDictionary* aDictionary) { FPsmDictionary = aDictionary; }

    // Statement destruction: temporary tables freed, explicit transaction flag cleared.
    void CleanUp();
    // An explicit transaction this proxy started and nobody ended goes back: the statement that owned
    // it is gone, and later statements of the session would otherwise nest in it and be lost with it.
    void AbandonExplicitTransaction();
    void ClearTempTables();
    void PrepareDestroy();
    bool DestroyPrepared() const { return sdpDestroyPrepared; }
    // The cursor of a temporary table of this proxy, or nil.
    TqmSqlAbstractCursor* TempTableCursor(const std::u16string& aName) const;
    // Forgets the entry whose cursor this is (its table proxy closes it).
    void ForgetTempCursor(TqmAbstractCursor* aCursor);
    // An insert through a table proxy produced this AutoInc value.
    void NoteAutoInc(uint32_t aValue);

    // An explicit transaction (BEGIN TRANSACTION or an ATOMIC block) is open.
    bool ExplicitTransInProgress() const { return FExplicitTransInProgress; }
    // Setting it remembers which transaction level is the explicit one.
    void SetExplicitTransInProgress(bool aValue);

    TqmSqlAbstractDatabase* ServerDatabase();
    const std::u16string& AliasName() const { return sdpAliasName; }
    int32_t LCID() const { return sdpLCID; }
    const FormatSettings& GetFormatSettings() const { return *sdpFormatSettings; }
    TqmSqlPSMDictionaryMode Mode() const { return sdpMode; }
    const std::u16string& DefaultDatabaseStr() const { return fDefaultDatabaseStr; }
    void SetDefaultDatabaseStr(const std::u16string& aValue) { fDefaultDatabaseStr = aValue; }

  protected:
    // A proxy without database, for stand-ins that answer every operation themselves.
    TqmSqlDatabaseProxy();

    bool FExplicitTransInProgress = false;
    TqmSqlPSMDictionary* FPsmDictionary = nullptr;

  private:
    using TTempTables = std::map<std::u16string, TqmSqlAbstractCursor*, TqmTextOrdinalLess>;

    // The explicit transaction's identity: its LSN and the level it opened.
    int64_t FExplicitTransLSN = 0;
    int32_t FExplicitTransLevel = -1;

    // The server database, or a raised code when it is gone.
    TqmSqlAbstractDatabase& Database();
    TqmSqlTableProxy* OpenTempTable(TqmObject* aOwner, const std::u16string& aName,
                                    const std::u16string& aAlias);
    TqmSqlTableProxy* ResultTable(TqmObject* aOwner, TqmDataDictionary* aDictionary);
    // aDictionary made by the server's sadNewResultDictionary; the new table takes it over.
    TqmSqlTableProxy* AdoptedResultTable(TqmObject* aOwner, TqmDataDictionary* aDictionary);
    // Opens aAlias by alias type "Name", else "Path"; the code of the last attempt.
    uint32_t OpenOtherDatabase(const std::u16string& aAlias, TqmAbstractDatabase*& aDatabase);
    void FreeSecondaryDatabases();

    struct TqmSqlSecondaryDatabase
    {
        TqmSqlDatabaseProxy* FDatabase = nullptr;
        TqmIntf<IqmLifetimeMonitorRef> FDatabaseMonitor;
        std::u16string FAlias;
    };

    std::u16string fDefaultDatabaseStr;
    bool sdpDestroyPrepared = false;
    std::u16string sdpAliasName;
    TqmSqlPSMDictionaryMode sdpMode = dmDisabled;
    TqmSqlAbstractDatabase* sdpDatabase = nullptr;
    TqmIntf<IqmLifetimeMonitorRef> sdpDatabaseMonitor;
    TTempTables sdpTempTables;
    uint32_t sdpLastAutoInc = 0;
    int32_t sdpLCID = 0;
    // Shared by every proxy of the locale, never changed.
    const FormatSettings* sdpFormatSettings;
    TqmSqlDatabaseProxy* sdpPrimary = nullptr;
    std::vector<TqmSqlSecondaryDatabase> SecondaryDatabaseList;
    bool MustCloseHandle = false;
    bool sdpIsSecondary = false;
    bool sdpIsDestroying = false;
    // Table name -> owned dictionary, while FDictCacheUseCount > 0.
    std::map<std::u16string, TqmDataDictionary*, TqmTextOrdinalLess> FDictionaryCache;
    int32_t FDictCacheUseCount = 0;
};

// A new proxy over the database (its alias read from it), no primary.
TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractDatabase* aDatabase, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode);
// The same over the cursor's database.
TqmSqlDatabaseProxy* AcquireDatabaseProxy(TqmAbstractCursor* aCursor, int32_t aLCID,
                                          TqmSqlPSMDictionaryMode aMode);
// Frees the proxy and clears the reference; nil is allowed.
void ReleaseDatabaseProxy(TqmSqlDatabaseProxy*& aProxy);

// Runs a server task (restructure, index rebuild) to its end in the calling thread and frees it; the
// task's code, else its status's error code.
uint32_t qmSqlRunServerTask(TqmAbstractTaskInfo* aTask);

// The SQL open mode as the cursor's open and share modes.
TqmOpenMode qmSqlCursorOpenMode(TqmSqlOpenmode aMode);
TqmShareMode qmSqlCursorShareMode(TqmSqlOpenmode aMode);

} // namespace qm
