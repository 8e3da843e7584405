#pragma once
// The server database: one session's view of one folder, opened by the session's DatabaseOpen (which
// made the share check). It joins its folder's database list, runs the folder's journal recovery
// check on the folder's first open, allocates statements through the linked SQL engine and executes
// SQL text directly, and inherits options from its folder before its session.
//
// The table operations and cursors come with the tables and table cursors; until then they answer
// 12289.
//
// Locking: the folder's databases padlock guards the folder's list; everything else runs in the
// session's frame.

#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm
{

class TqmServerEngine;
class TqmServerFolder;
class TqmServerSession;
class TqmServerTransContext;
class TqmServerBaseTable;
class TqmServerRootTable;
class TqmServerTableCursor;
class TqmBlobLinkHandler;
class TqmServerDatabaseCursorSourceContainer;
class TqmServerTaskInfo;

// The private temporary tables of a database (name -> root table of scope tsTempDatabase). A private
// database opened for maintenance shares its caller's list, so those tables stay visible to it; the
// tables go with the last database holding the list. Used under the folder's tables padlock.
class TqmPrivateTableList
{
  public:
    explicit TqmPrivateTableList(TqmServerFolder* aFolder);

    bool Find(std::u16string_view aName, int& aIndex) const { return plShared->List.Find(aName, aIndex); }
    void* Objects(int aIndex) const { return plShared->List.Objects(aIndex); }
    std::u16string Strings(int aIndex) const { return plShared->List.Strings(aIndex); }
    int Count() const { return plShared->List.Count(); }
    int AddObject(const std::u16string& aName, void* aTable)
    {
        return plShared->List.AddObject(aName, aTable);
    }
    void Delete(int aIndex) { plShared->List.Delete(aIndex); }
    int IndexOfObject(void* aTable) const { return plShared->List.IndexOfObject(aTable); }
    // From now on this list is aOther's.
    void ShareWith(const TqmPrivateTableList& aOther) { plShared = aOther.plShared; }
    // Lets go of the list (freeing its tables when this was the last holder); nothing may use it after.
    void Release() { plShared.reset(); }

  private:
    struct TShared
    {
        explicit TShared(TqmServerFolder* aFolder) : Folder(aFolder) {}
        // Frees the tables under the folder's tables padlock.
        ~TShared();
        TStringList List{dupError, true, false};
        TqmServerFolder* Folder;
    };
    std::shared_ptr<TShared> plShared;
};

// The class identifier under which a database answers any interface it has.
inline constexpr TGUID CLSID_qmServerDatabase{
    0x5C00AAC9, 0xF6CE, 0x4ECB, {0xBE, 0x82, 0xFB, 0xED, 0x01, 0xC2, 0xCC, 0xE6}};

class TqmServerDatabase : public TqmSqlAbstractDatabase
{
    QM_CLASS(TqmServerDatabase)

  public:
    // A nil context: the database gets one of its own.
    TqmServerDatabase(TqmServerSession* aSession, TqmServerTransContext* aTransContext,
                      const std::u16string& aAlias, TqmServerFolder* aFolder, uint32_t aTimeout,
                      TqmOpenMode aOpenMode, TqmShareMode aShareMode);
    // Leaves the folder, which then checks whether it became inactive.
    ~TqmServerDatabase() override;

    // The BLOB link handler lets go of its cursors before the database frees its cursors.
    void BeforeDestruction() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateSelfInstance(const TGUID& aClassID, IInterface* aOuter, const TGUID& aInterfaceID,
                               TqmIntf<IInterface>& aInterface) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;
    // The folder's effective options first, then the session's.
    uint32_t esoOptionGetParent(const std::u16string& aName, std::u16string& aValue) override;
    uint32_t esoOptionListParent(TStrings& aList) override;
    std::u16string Alias() override { return sdAlias; }

    uint32_t StatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout) override;
    // Every exception of a phase becomes the result; the statement never outlives the call.
    uint32_t StatementExecDirect(uint32_t aTimeout, TqmStatementType aStatementType,
                                 const std::u16string& aQueryText, TStream* aPrepareStream,
                                 TqmSqlParamList& aParams, TStream* aSetParamsStream,
                                 TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aExecStream,
                                 TStream* aGetParamsStream, TqmStatementExecDirectPhase& aPhase) override;
    // Kilobytes available on the folder's volume; 11047 when the system cannot say.
    uint32_t GetFreespace(int64_t& aFreeSpace) override;
    uint32_t GetPath(std::u16string& aPath) override;

    uint32_t TableBuild(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                        TqmDataDictionary* aDictionary, TqmTableScope aTableScope,
                        bool aAllowSystem) override;
    uint32_t TablePack(const std::u16string& aTableName, const std::u16string& aPassword,
                       TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                         TqmAbstractDatabase* aTargetDatabase, TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRebuildIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                               const std::u16string& aIndexName, int32_t aIndexID,
                               TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                              TqmDataDictionary* aDictionary, TqmBaseTableMapperDescriptor* aMapperDesc,
                              bool aAllowSystem, TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableAddField(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmFieldDescriptor* aFieldDesc) override;
    uint32_t TableAddIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmIndexDescriptor* aIndexDesc, bool aNewDefault) override;
    uint32_t TableDropIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                            const std::u16string& aIndexName, int32_t aIndexID) override;
    uint32_t TableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                         const std::u16string& aPassword) override;
    uint32_t TableRecover(const std::u16string& aTableName, const std::u16string& aPassword,
                          TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableVerifyChecksum(const std::u16string& aTableName, const std::u16string& aPassword, bool aRaw,
                                 bool aForceRecheck, TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableDelete(const std::u16string& aTableName, const std::u16string& aPassword) override;
    uint32_t TableEmpty(const std::u16string& aTableName, const std::u16string& aPassword) override;
    uint32_t TableChangePassword(const std::u16string& aTableName, const std::u16string& aOldPassword,
                                 const std::u16string& aNewPassword) override;
    uint32_t TableExists(const std::u16string& aTableName, const std::u16string& aPassword, bool& aExists,
                         bool aAllowSystem) override;
    uint32_t TableGetDictionary(const std::u16string& aTableName, const std::u16string& aPassword,
                                TqmDataDictionary* aDictionary) override;
    uint32_t TableGetList(TStrings& aList) override;
    uint32_t TableAutoIncGet(const std::u16string& aTableName, const std::u16string& aPassword,
                             uint32_t& aValue) override;
    uint32_t GetChangedTables(TStrings& aTables) override;
    uint32_t CursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                        const std::u16string& aPassword, TqmOpenMode aOpenMode, TqmShareMode aShareMode,
                        uint32_t aTimeout, bool aAllowSystem) override;
    // A container of the source linked into this database; its control interface out.
    uint32_t RegisterCursorSource(IqmDatabaseCursorSource* aSource,
                                  TqmIntf<IqmDatabaseCursorSourceControl>& aControl) override;

    // Name resolution (the caller holds the folder's tables padlock): the root name, then its nested
    // tables.
    uint32_t sdGetTable(TqmServerBaseTable*& aTable, const std::u16string& aTableName,
                        const std::u16string& aPassword, bool aForServer, bool& aIsReadOnly, bool aInternal);
    uint32_t sdCursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                          const std::u16string& aPassword, bool aForServer, TqmOpenMode aOpenMode,
                          TqmShareMode aShareMode, bool aIgnoreExcl, uint32_t aTimeout, bool aInternal);
    uint32_t sdTableBuild(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                          TqmDataDictionary* aDictionary, TqmTableScope aTableScope);
    uint32_t sdTableDelete(const std::u16string& aTableName, const std::u16string& aPassword);
    uint32_t sdTableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                           const std::u16string& aPassword);
    // The frame of a structure change of an open table: the path check, 10256 while the caller's
    // transaction runs, an exclusive read-write cursor, the folder's then the database's extenders
    // before, aWork, both after on success, the cursor freed, then aAfter (under the folder's tables
    // padlock with aLockTables, which spans it all).
    uint32_t sdMaintenance(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmEngineAction aAction, TqmEngineArgs aArgs, bool aLockTables,
                           const std::function<uint32_t(TqmServerTableCursor*)>& aWork,
                           const std::function<void(TqmServerRootTable*)>& aAfter = nullptr);
    uint32_t sdTableExists(const std::u16string& aTableName, const std::u16string& aPassword,
                           bool aForServer);
    uint32_t sdTableGetList(TStrings& aList, bool aAllowSystem);
    // The database's private temporary tables (name -> root table), under the folder's tables padlock.
    TqmPrivateTableList& PrivateTables() { return sdTables; }
    // The task of an index rebuild, not started.
    uint32_t sdTableRebuildIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                 const std::u16string& aIndexName, int32_t aIndexID,
                                 TqmAbstractTaskInfo*& aTaskInfo) override;
    // The task of a restructure, not started (the SQL engine starts it).
    uint32_t sdTableRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                                TqmDataDictionary* aDictionary, TqmBaseTableMapperDescriptor* aMapperDesc,
                                TqmAbstractTaskInfo*& aTaskInfo) override;
    TqmSqlAbstractCursor* sadCreateResultSet(TqmDataDictionary*, uint32_t) override;
    TqmDataDictionary* sadNewResultDictionary() override;
    TqmSqlAbstractCursor* sadAdoptResultSet(TqmDataDictionary*, uint32_t) override;
    TqmIteratorResult sdIterateDictionaries(const TqmDictionaryIterator&, bool, bool, void*) override;
    void sadLockTables() override;
    void sadUnlockTables() override;

    // A second database of the session on this folder for table maintenance and background work
    // (share checks skipped); the transaction context given, or one of its own.
    uint32_t sdOpenPrivateDatabase(TqmServerDatabase*& aDatabase, TqmAbstractTransContext* aTransContext);
    // A private database and a cursor of it on aTableName (not internal), for maintenance; nothing is
    // left open on failure.
    uint32_t sdOpenMaintenanceCursor(TqmServerDatabase*& aDatabase, TqmServerTableCursor*& aCursor,
                                     const std::u16string& aTableName, const std::u16string& aPassword,
                                     TqmOpenMode aOpenMode, TqmShareMode aShareMode,
                                     TqmAbstractTransContext* aTransContext);
    // The workers of the maintenance operations that make a task (not yet started).
    uint32_t sdTablePack(const std::u16string& aTableName, const std::u16string& aPassword,
                         TqmServerTaskInfo*& aTask);
    uint32_t sdTableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmAbstractDatabase* aTargetDatabase, TqmServerTaskInfo*& aTask);
    uint32_t sdTableRecover(const std::u16string& aTableName, const std::u16string& aPassword,
                            TqmServerTaskInfo*& aTask);
    uint32_t sdTableVerifyChecksum(const std::u16string& aTableName, const std::u16string& aPassword,
                                   bool aRaw, bool aForceRecheck, TqmServerTaskInfo*& aTask);
    uint32_t sdRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmDataDictionary* aDictionary, TqmBaseTableMapperDescriptor* aMapperDesc,
                           TqmServerTaskInfo*& aTask);
    // A statement of the linked SQL engine; 12289 without one.
    uint32_t sdStatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout);
    // The passwords of one table access (the session's, with this database's alias).
    TqmUnicodeStrings sdBuildPasswords(const std::u16string& aTable, const std::u16string& aPassword);
    // Counts the folder's structure changes that this database has seen.
    int32_t StructureGeneration();
    // A table's structure changed (a name beginning with a blank is not counted).
    void sdStructureChanged(const std::u16string& aTableName);

    TqmServerFolder* Folder() const { return sdFolder; }
    TqmBlobLinkHandler* BlobLinkHandler() const { return sdBlobLinkHandler; }
    TqmServerSession* ServerSession() const;
    TqmServerEngine* Engine();
    TqmLSN LastCheckLSN() const { return sdLastCheckLSN; }

    // The folder's database list links.
    TqmServerDatabase* sdFolderPrev = nullptr;
    TqmServerDatabase* sdFolderNext = nullptr;
    // The registered cursor sources, in registration order (their unit's padlock).
    TqmServerDatabaseCursorSourceContainer* sdCursorSourceHead = nullptr;
    TqmServerDatabaseCursorSourceContainer* sdCursorSourceTail = nullptr;

  private:
    // 12289 "<operation> is not supported by <class>".
    uint32_t NotSupported(const char16_t* aOperation);
    void sdAddToFolder();
    void sdRemoveFromFolder();

    // Frees the private table of that name when nobody uses it; False when it stays.
    bool sdFreePrivate(int aIndex);

    std::u16string sdAlias;
    TqmServerFolder* sdFolder;
    TqmPrivateTableList sdTables;
    TqmBlobLinkHandler* sdBlobLinkHandler = nullptr;
    TqmLSN sdLastCheckLSN = 0;
    int32_t sdStructureGeneration = 0;
    int32_t sdFolderStructureGeneration = 0;
    bool sdInFolder = false;
};

} // namespace qm
