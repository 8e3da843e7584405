#pragma once
// A small engine behind the abstract engine classes, for the client component tests: an engine that
// opens sessions (refusing a number of logins on request), sessions with aliases, databases on folders
// held in memory, transaction contexts that count levels, and cursors over in-memory tables with
// record locks per session, BLOBs, bookmarks of the index's size and indexes ordered by their key
// fields. What the client components do not need answers 12289.
//
// Positions: a cursor stands before the first record, after the last, or on a record (by id, with a
// copy of its image): when that record is deleted, the next and prior records are found by its key.

#include "FakeStatement.h"
#include "MemoryDataSet.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbResultCodes.h"
#include "client/qmdbSession.h"
#include "dictionary/qmsdDataDictionary.h"
#include "server/qmsdServerEngine.h"
#include "server/qmsrEngineUnits.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <functional>
#include <vector>

namespace qm::test
{

struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

class TFakeCursor;

struct TFakeTable
{
    struct TRow
    {
        int64_t Id;
        std::vector<uint8_t> Image;
    };

    explicit TFakeTable(TqmDataDictionary* aDictionary) : Dictionary(aDictionary) {}
    TqmFieldsDescriptor& Fields() const { return *Dictionary->FieldsDescriptor(); }
    // The row of an id; nil when none.
    TRow* Find(int64_t aId);

    std::unique_ptr<TqmDataDictionary, TFreeObject> Dictionary;
    std::vector<TRow> Rows;
    std::map<int64_t, std::vector<uint8_t>> Blobs;
    // The session holding a record's write lock, and the cursor that took it.
    std::map<int64_t, std::pair<TqmAbstractSession*, TFakeCursor*>> Locks;
    int64_t NextId = 1;
    int64_t NextBlob = 1;
    uint32_t AutoInc = 0;
    bool ReadOnly = false;
    // Answers of the index rebuild task: its error code when finished.
    uint32_t RebuildError = 0;
};

struct TFakeFolder
{
    // By table name, letter case ignored (the names are kept lower-case).
    std::map<std::u16string, std::unique_ptr<TFakeTable>> Tables;
    bool ReadOnly = false;
    TFakeTable* Find(std::u16string_view aName);
};

class TFakeServerEngine : public TqmBaseServerEngine
{
  public:
    explicit TFakeServerEngine(TComponent* aOwner) : TqmBaseServerEngine(aOwner) {}

    uint32_t SessionOpenEx(TqmAbstractSession*& aSession, const std::u16string& aUserName,
                           const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                           uint32_t aTimeout, int32_t aClientVersion) override;
    [[noreturn]] void bseRaiseException(uint32_t aErrorCode) override;
    TGUID ServerGuid() override { return TGUID{}; }
    std::u16string ServerName() override { return u"fake"; }

    // The folder of a path, made when missing (paths end in '/').
    TFakeFolder& Folder(const std::u16string& aPath);

    // Logins refused with 10036 before one is accepted.
    int RefuseLogins = 0;
    // The credentials of every login attempt.
    std::vector<std::pair<std::u16string, std::u16string>> Logins;
    std::map<std::u16string, std::u16string> Aliases;
    std::map<std::u16string, std::unique_ptr<TFakeFolder>> Folders;
    std::vector<std::u16string> Passwords;
    int CloseInactiveCalls = 0;
    // The options the sessions were given, by name.
    std::map<std::u16string, std::u16string> SessionOptions;
    // What the databases' statements answer, and what they were asked.
    TFakeStatements Statements;
};

class TFakeSession : public TqmAbstractSession
{
  public:
    TFakeSession(TFakeServerEngine* aEngine, uint32_t aTimeout, const std::u16string& aUserName,
                 const std::u16string& aPassword)
        : TqmAbstractSession(aEngine, aTimeout, aUserName, aPassword, u"direct"), fEngine(aEngine)
    {
    }
    TFakeServerEngine& Engine() const { return *fEngine; }

    uint32_t OptionSet(const std::u16string& aName, const std::u16string& aValue) override;
    uint32_t AliasAdd(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce) override;
    uint32_t AliasDelete(const std::u16string& aAlias) override;
    uint32_t AliasModify(const std::u16string& aAlias, const std::u16string& aNewName,
                         const std::u16string& aNewPath, bool aEnforce) override;
    uint32_t AliasGetList(TqmAliasDescriptors& aList) override;
    uint32_t AliasGetPath(const std::u16string& aAlias, std::u16string& aPath) override;
    uint32_t PasswordAdd(const std::u16string& aPassword) override;
    uint32_t PasswordRemove(const std::u16string& aPassword) override;
    uint32_t PasswordRemoveAll() override;
    uint32_t CloseInactiveFolders() override;
    uint32_t CloseInactiveTables() override;
    uint32_t DatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAliasType,
                          const std::u16string& aAlias, TqmAbstractTransContext* aTransContext,
                          TqmOpenMode aOpenMode, TqmShareMode aShareMode, uint32_t aTimeout) override;
    uint32_t TransContextCreate(TqmAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
    uint32_t GetRegisteredClassList(TqmClassListType aClassListType, TStrings& aList) override;

  private:
    TFakeServerEngine* fEngine;
};

class TFakeTransContext : public TqmAbstractTransContext
{
  public:
    using TqmAbstractTransContext::TqmAbstractTransContext;
    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override { return 0; }
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;

    int Levels = 0;
    size_t CursorsLocked = 0;
};

class TFakeTaskInfo : public TqmAbstractTaskInfo
{
  public:
    TFakeTaskInfo(TqmAbstractSession* aSession, uint32_t aErrorCode) : TqmAbstractTaskInfo(aSession)
    {
        fStatus.tsFinished = true;
        fStatus.tsErrorCode = aErrorCode;
    }
    uint32_t GetStatus(bool& aCompleted, TqmTaskStatus& aStatus) override
    {
        aCompleted = fStatus.tsFinished;
        aStatus = fStatus;
        return 0;
    }
    uint32_t Cancel() override { return 0; }

  private:
    TqmTaskStatus fStatus;
};

class TFakeDatabase : public TqmAbstractDatabase
{
  public:
    TFakeDatabase(TFakeSession* aSession, TqmAbstractTransContext* aContext, uint32_t aTimeout,
                  const std::u16string& aPath, TqmOpenMode aOpenMode)
        : TqmAbstractDatabase(aSession, aContext, aTimeout), fSession(aSession), fPath(aPath),
          fOpenMode(aOpenMode)
    {
    }
    TFakeFolder& Folder() const { return fSession->Engine().Folder(fPath); }

    uint32_t TableBuild(bool aOverWrite, const std::u16string& aTableName, const std::u16string& aPassword,
                        TqmDataDictionary* aDictionary, TqmTableScope aTableScope,
                        bool aAllowSystem) override;
    uint32_t TablePack(const std::u16string&, const std::u16string&,
                       TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                         TqmAbstractDatabase* aTargetDatabase, TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRebuildIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                               const std::u16string& aIndexName, int32_t aIndexID,
                               TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableRestructure(const std::u16string&, const std::u16string&, TqmDataDictionary*,
                              TqmBaseTableMapperDescriptor*, bool, TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableAddField(const std::u16string&, const std::u16string&, TqmFieldDescriptor*) override;
    uint32_t TableAddIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                           TqmIndexDescriptor* aIndexDesc, bool aNewDefault) override;
    uint32_t TableDropIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                            const std::u16string& aIndexName, int32_t aIndexID) override;
    uint32_t TableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                         const std::u16string& aPassword) override;
    uint32_t TableRecover(const std::u16string&, const std::u16string&,
                          TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableVerifyChecksum(const std::u16string&, const std::u16string&, bool, bool,
                                 TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t TableDelete(const std::u16string& aTableName, const std::u16string& aPassword) override;
    uint32_t TableEmpty(const std::u16string& aTableName, const std::u16string& aPassword) override;
    uint32_t TableChangePassword(const std::u16string&, const std::u16string&,
                                 const std::u16string&) override;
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
    // Statements answer from the engine's script (FakeStatement.h).
    uint32_t StatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout) override;
    uint32_t StatementExecDirect(uint32_t aTimeout, TqmStatementType aStatementType,
                                 const std::u16string& aQueryText, TStream* aPrepareStream,
                                 TqmSqlParamList& aParams, TStream* aSetParamsStream,
                                 TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode, TStream* aExecStream,
                                 TStream* aGetParamsStream, TqmStatementExecDirectPhase& aPhase) override;
    uint32_t GetFreespace(int64_t& aFreeSpace) override;
    uint32_t GetPath(std::u16string& aPath) override;

    // The last backup's target folder.
    std::u16string BackupTarget;

  private:
    TFakeSession* fSession;
    std::u16string fPath;
    TqmOpenMode fOpenMode;
};

class TFakeCursor : public TqmAbstractCursor
{
  public:
    TFakeCursor(TFakeDatabase* aDatabase, TFakeTable& aTable, const std::u16string& aName,
                TqmOpenMode aOpenMode, uint32_t aTimeout);
    // Gives back the locks it holds.
    ~TFakeCursor() override;

    TFakeTable& Table() const { return fTable; }
    int32_t IndexID() const { return fIndex; }

    TqmDataDictionary* _Dictionary() override { return fTable.Dictionary.get(); }
    TqmBaseTableDescriptor* TableDescriptor() override { return fTable.Dictionary.get(); }
    std::u16string acGetFullName() override { return fName; }

    uint32_t SetToBegin() override;
    uint32_t SetToCursor(TqmAbstractCursor* aCursor) override;
    uint32_t SetToEnd() override;
    uint32_t SetToFilter(TqmBaseFilterDescriptor*, TqmBaseFilterDescriptor*, bool) override { return No(); }
    uint32_t GetBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t CompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2, uint32_t aSize,
                              int32_t& aCompResult) override;
    uint32_t SetToBookmark(PqmByteArray aBookmark, uint32_t aSize) override;
    uint32_t BookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant) override;
    uint32_t RecNoSupported() override { return RecNos ? 0 : No(); }
    uint32_t RecNoGet(uint32_t& aRecNo, bool aFlipOrder) override;
    // A number out of range leaves the cursor at the beginning or the end, as the server's does.
    uint32_t RecNoSet(uint32_t aRecNo, bool aFlipOrder) override;

    uint32_t RecordGet(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordGetNext(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordGetPrior(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordInsert(TqmLockType aLockType, PqmByteArray aData) override;
    uint32_t RecordModify(PqmByteArray aData, bool aReleaseLock) override;
    uint32_t RecordDelete(PqmByteArray aData) override;
    uint32_t RecordIsLocked(TqmLockType aLockType, TqmLockPresent& aLockPresent) override;
    uint32_t RecordLockRelease(bool aAllLocks) override;
    uint32_t AutoIncGet(uint32_t& aValue) override;
    uint32_t AutoIncSet(uint32_t aValue) override;

    uint32_t FilterAddCustom(TqmBaseFilterDescriptor*, TqmFilterID&) override { return No(); }
    uint32_t FilterSetTimeout(uint32_t) override { return 0; }
    uint32_t FilterActivate(TqmFilterID) override { return No(); }
    uint32_t FilterDeactivate(TqmFilterID) override { return No(); }
    uint32_t FilterRemove(TqmFilterID) override { return No(); }

    uint32_t SwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID, bool aPosnOnRec) override;
    uint32_t GetIndexID(int32_t& aIndexID) override;
    uint32_t SetToKey(TqmSearchKeyAction, int32_t, int32_t, bool, PqmByteArray) override { return No(); }
    uint32_t RecordGetForKey(int32_t, int32_t, bool, PqmByteArray, PqmByteArray, bool, bool) override
    {
        return No();
    }
    uint32_t RangeReset() override { return No(); }
    uint32_t RangeSet(int32_t, int32_t, bool, PqmByteArray, bool, int32_t, int32_t, bool, PqmByteArray,
                      bool) override
    {
        return No();
    }
    uint32_t CompareKeys(int32_t, int32_t, bool, PqmByteArray, bool, PqmByteArray, int32_t&) override
    {
        return No();
    }
    uint32_t KeyFilterAddCustom(TqmBaseFilterDescriptor*, TqmKeyFilterID&) override { return No(); }
    uint32_t KeyFilterActivate(TqmKeyFilterID) override { return No(); }
    uint32_t KeyFilterDeactivate(TqmKeyFilterID) override { return No(); }
    uint32_t KeyFilterRemove(TqmKeyFilterID) override { return No(); }

    // The batch streams of the engine, BLOBs inline.
    uint32_t RecordGetBatch(int32_t aCutoffSize, TqmRecordGetBatchExOptions aOptions,
                            TqmMemoryStream* aStream, int32_t aMaxRecords, bool aForward) override;
    uint32_t RecordInsertBatch(TqmCustomMemoryStream* aStream) override;
    uint32_t CopyRecords(TqmAbstractCursor*, TqmBlobCopyMode, int32_t) override { return No(); }
    uint32_t CopyRecordsEx(TqmAbstractCursor*, TqmBlobCopyMode, int32_t, bool) override { return No(); }
    uint32_t DeleteRecords() override;

    uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(int32_t, const std::u16string&, int64_t&) override { return No(); }
    uint32_t BlobDelete(int32_t, int64_t aBlobNr) override;
    uint32_t BlobFree(int32_t, int64_t) override { return BlobFreeAnswer; }
    uint32_t BlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                      bool aReadOrg) override;
    uint32_t BlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) override;
    uint32_t BlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aBlobLength) override;
    uint32_t BlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override;
    uint32_t BlobModified(int32_t, int64_t, bool& aModified) override
    {
        aModified = false;
        return 0;
    }

    uint32_t TableStreamGetList(TStrings&) override { return No(); }
    uint32_t TableStreamWrite(const std::u16string&, TStream&) override { return No(); }
    uint32_t TableStreamRead(const std::u16string&, TStream&) override { return No(); }
    uint32_t TableStreamDelete(const std::u16string&) override { return No(); }
    uint32_t TableIsLocked(TqmLockType, TqmLockPresent& aLockPresent) override;
    uint32_t TableLockAcquire(TqmLockType) override { return 0; }
    uint32_t TableLockRelease(TqmLockType, bool) override { return 0; }
    uint32_t Duplicate(TqmOpenMode, TqmAbstractCursor*& aNewCursor) override;
    uint32_t ChangePassword(const std::u16string&) override { return 0; }
    uint32_t GetRecordCount(uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountAsync(TqmAbstractTaskInfo*& aTaskInfo) override;
    uint32_t GetRecordCountEx(TqmRecordCountOption, uint32_t& aRecCount, bool aEstimate) override;
    uint32_t GetRecordCountExAsync(TqmRecordCountOption, TqmAbstractTaskInfo*& aTaskInfo) override;

    // What BlobFree answers (13058: the BLOB was modified meanwhile).
    uint32_t BlobFreeAnswer = 0;
    // Every call of the record and BLOB operations, by name, for order checks.
    std::vector<std::string> Calls;
    // Reads answer this code once when set.
    uint32_t FailNextRead = 0;
    // Reads answer the filter time-out while set.
    bool FilterTimesOut = false;
    // Reads answer the filter time-out this many times more.
    uint32_t FilterTimeOuts = 0;
    // Record numbers are supported while set.
    bool RecNos = false;
    // Changes every batch read before it is answered.
    std::function<void(TqmMemoryStream& aBatch)> MangleBatch;
    // The next batch insert answers this code after scribbling over the BLOB fields of the stream's
    // record images, as an engine that failed half-way leaves them.
    uint32_t FailNextBatchInsert = 0;

  private:
    enum class TPlace
    {
        Begin,
        End,
        On
    };
    static uint32_t No() { return qmdbNotSupported; }
    // The rows' ids in the order of the current index.
    std::vector<int64_t> Order() const;
    // aA before aB in the index order (id breaks ties).
    bool Before(const TFakeTable::TRow& aA, const TFakeTable::TRow& aB) const;
    uint32_t Step(bool aForward, TqmLockType aLockType, PqmByteArray aData);
    uint32_t TakeLock(int64_t aId);
    void PlaceOn(const TFakeTable::TRow& aRow);
    int64_t BookmarkId(const uint8_t* aBookmark) const;
    uint32_t BookmarkBytes() const;
    // A BLOB field's 64-bit value in a record image; 0 when null.
    int64_t BlobField(const uint8_t* aRecord, int32_t aField) const;

    TFakeTable& fTable;
    std::u16string fName;
    TqmOpenMode fOpenMode;
    int32_t fIndex = -1;
    TPlace fPlace = TPlace::Begin;
    int64_t fId = 0;
    std::vector<uint8_t> fImage;
};

// The message of what aStep raises ("<none>" when nothing), and the code of the client error it raises
// (0 when none).
std::u16string ErrorOf(const std::function<void()>& aStep);
uint32_t CodeOf(const std::function<void()>& aStep);

// The engine's units for the suite; per test an engine with the folder "/data/", a session "sesMain"
// on it and a database "dbMain" on that folder.
class FakeEngineTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartEngineUnits(); }
    static void TearDownTestSuite() { qmStopEngineUnits(); }
    void SetUp() override;
    void TearDown() override;

    TOwned<TFakeServerEngine> fEngine;
    TOwned<TqmSession> fSession;
    TOwned<TqmDatabase> fDatabase;
};

} // namespace qm::test
