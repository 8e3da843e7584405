#pragma once
// The abstract database: one session's view of one database folder. It works in a transaction context
// (given, or one of its own), keeps its cursors and statements, and declares the table operations,
// cursor opening, statements and the folder facts an implementation provides. TqmSqlAbstractDatabase
// adds what the SQL engine needs of a database.
//
// The task-returning operations (pack, backup, rebuild index, restructure, recover, verify checksum)
// hand back a task info that the caller polls and frees.
//
// Locking: the cursor and statement lists under their padlocks; the operations run in the session's
// frame. Freeing a database frees its statements, then its cursors.

#include "dictionary/qmsdDictionaryItem.h"
#include "server/qmsdServerEngineTransContext.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace qm
{

class TqmAbstractCursor;
class TqmAbstractStatement;
class TqmAbstractTaskInfo;
class TqmBaseTableMapperDescriptor;
class TqmDataDictionary;
class TqmFieldDescriptor;
class TqmIndexDescriptor;
class TqmSqlAbstractCursor;
class TStream;

// Called for the dictionary of each table; irStop ends the iteration.
using TqmDictionaryIterator = std::function<TqmIteratorResult(TqmDataDictionary* aDictionary, void* aCookie)>;

// A source of cursors for names the database does not know itself.
class IqmDatabaseCursorSource : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0xE46D44BF, 0xAE7D, 0x435D, {0x94, 0x20, 0xCE, 0x19, 0x22, 0xDB, 0x38, 0x19}};
    // Nil when the source does not serve that name.
    virtual TqmAbstractCursor* CursorOpen(const std::u16string& aTableName) = 0;

  protected:
    ~IqmDatabaseCursorSource() = default;
};

class IqmDatabaseCursorSourceControl : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0x3DBBA72D, 0xF8D2, 0x4AF9, {0x94, 0x00, 0x2E, 0xE5, 0x6A, 0xD4, 0x99, 0xDF}};
    virtual uint32_t Unregister() = 0;

  protected:
    ~IqmDatabaseCursorSourceControl() = default;
};

class TqmAbstractDatabase : public TqmBaseTransContext
{
    QM_CLASS(TqmAbstractDatabase)

  public:
    // A nil aTransContext: the session makes the database a context of its own.
    TqmAbstractDatabase(TqmAbstractSession* aSession, TqmAbstractTransContext* aTransContext,
                        uint32_t aTimeout);
    ~TqmAbstractDatabase() override;

    void AfterConstruction() override;
    // The count goes down, the extenders' part, then the statements and cursors are freed.
    void BeforeDestruction() override;
    // The extenders' part, then the owned context's, every cursor's and every statement's.
    void PrepareDestroy() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;
    // Also the owned context's.
    void SetTimeout(uint32_t aValue) override;

    // The transaction operations go to the context unchanged.
    uint32_t TransactionStart(bool aFailSafe, bool aSnapShot) override;
    uint32_t TransactionStartWith(bool aFailSafe, bool aSnapShot, TqmCursorSpan aCursors) override;
    uint32_t TransactionCommit() override;
    uint32_t TransactionRollback() override;
    uint32_t TransactionCorrupted() override;
    uint32_t TransactionGetLevel(int32_t& aTransLevel) override;

    // 12289 "<class> does not support RegisterCursorSource" here.
    virtual uint32_t RegisterCursorSource(IqmDatabaseCursorSource* aSource,
                                          TqmIntf<IqmDatabaseCursorSourceControl>& aControl);
    virtual uint32_t TableBuild(bool aOverWrite, const std::u16string& aTableName,
                                const std::u16string& aPassword, TqmDataDictionary* aDictionary,
                                TqmTableScope aTableScope, bool aAllowSystem) = 0;
    virtual uint32_t TablePack(const std::u16string& aTableName, const std::u16string& aPassword,
                               TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableBackup(const std::u16string& aTableName, const std::u16string& aPassword,
                                 TqmAbstractDatabase* aTargetDatabase, TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableRebuildIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                       const std::u16string& aIndexName, int32_t aIndexID,
                                       TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                                      TqmDataDictionary* aDictionary,
                                      TqmBaseTableMapperDescriptor* aMapperDesc, bool aAllowSystem,
                                      TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableAddField(const std::u16string& aTableName, const std::u16string& aPassword,
                                   TqmFieldDescriptor* aFieldDesc) = 0;
    virtual uint32_t TableAddIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                   TqmIndexDescriptor* aIndexDesc, bool aNewDefault) = 0;
    virtual uint32_t TableDropIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                    const std::u16string& aIndexName, int32_t aIndexID) = 0;
    virtual uint32_t TableRename(const std::u16string& aOldName, const std::u16string& aNewName,
                                 const std::u16string& aPassword) = 0;
    virtual uint32_t TableRecover(const std::u16string& aTableName, const std::u16string& aPassword,
                                  TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableVerifyChecksum(const std::u16string& aTableName, const std::u16string& aPassword,
                                         bool aRaw, bool aForceRecheck, TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t TableDelete(const std::u16string& aTableName, const std::u16string& aPassword) = 0;
    virtual uint32_t TableEmpty(const std::u16string& aTableName, const std::u16string& aPassword) = 0;
    virtual uint32_t TableChangePassword(const std::u16string& aTableName, const std::u16string& aOldPassword,
                                         const std::u16string& aNewPassword) = 0;
    virtual uint32_t TableExists(const std::u16string& aTableName, const std::u16string& aPassword,
                                 bool& aExists, bool aAllowSystem) = 0;
    // Fills the caller's dictionary.
    virtual uint32_t TableGetDictionary(const std::u16string& aTableName, const std::u16string& aPassword,
                                        TqmDataDictionary* aDictionary) = 0;
    virtual uint32_t TableGetList(TStrings& aList) = 0;
    virtual uint32_t TableAutoIncGet(const std::u16string& aTableName, const std::u16string& aPassword,
                                     uint32_t& aValue) = 0;
    virtual uint32_t GetChangedTables(TStrings& aTables) = 0;
    virtual uint32_t CursorOpen(TqmAbstractCursor*& aCursor, const std::u16string& aTableName,
                                const std::u16string& aPassword, TqmOpenMode aOpenMode,
                                TqmShareMode aShareMode, uint32_t aTimeout, bool aAllowSystem) = 0;
    virtual uint32_t StatementAlloc(TqmAbstractStatement*& aStatement, uint32_t aTimeout) = 0;
    // Every phase of a one-shot statement; aPhase tells where it stopped. A nil aGetParamsStream skips
    // the get-parameters phase.
    virtual uint32_t StatementExecDirect(uint32_t aTimeout, TqmStatementType aStatementType,
                                         const std::u16string& aQueryText, TStream* aPrepareStream,
                                         TqmSqlParamList& aParams, TStream* aSetParamsStream,
                                         TqmAbstractCursor*& aCursor, TqmOpenMode aOpenMode,
                                         TStream* aExecStream, TStream* aGetParamsStream,
                                         TqmStatementExecDirectPhase& aPhase) = 0;
    // Kilobytes available to the caller on the folder's volume.
    virtual uint32_t GetFreespace(int64_t& aFreeSpace) = 0;
    virtual uint32_t GetPath(std::u16string& aPath) = 0;

    TqmAbstractTransContext* TransContext() const { return adTransContext; }
    TqmAbstractTransContext* OwnedTransContext() const { return adOwnedTransContext; }
    // True when the option "ALLOWSYSTEMTABLEACCESS" is "1".
    bool ExplicitAllowSystem();
    void SetCursorAutoFree(bool aValue) { adCursorAutoFree = aValue; }
    bool CursorAutoFree() const { return adCursorAutoFree; }
    // Leaves its context for a new one of its own (its context is going away).
    void adDetachFromTransContext();

    TqmPadlock& CursorsPadlock() { return adCursorsPadlock; }
    TqmAbstractCursor*& CursorsHead() { return adCursorsHead; }
    TqmAbstractCursor*& CursorsTail() { return adCursorsTail; }
    TqmPadlock& StatementsPadlock() { return adStatementsPadlock; }
    TqmAbstractStatement*& StatementsHead() { return adStatementsHead; }
    TqmAbstractStatement*& StatementsTail() { return adStatementsTail; }

    // The session's and the context's list links.
    TqmAbstractDatabase* adSessionPrev = nullptr;
    TqmAbstractDatabase* adSessionNext = nullptr;
    TqmAbstractDatabase* adTransContextPrev = nullptr;
    TqmAbstractDatabase* adTransContextNext = nullptr;

  private:
    void AttachTo(TqmAbstractTransContext* aContext);
    void LeaveTransContext();
    void FreeChildren();

    TqmAbstractTransContext* adTransContext = nullptr;
    TqmAbstractTransContext* adOwnedTransContext = nullptr;
    TqmPadlock adCursorsPadlock;
    TqmAbstractCursor* adCursorsHead = nullptr;
    TqmAbstractCursor* adCursorsTail = nullptr;
    bool adCursorAutoFree = false;
    TqmPadlock adStatementsPadlock;
    TqmAbstractStatement* adStatementsHead = nullptr;
    TqmAbstractStatement* adStatementsTail = nullptr;
};

// What the SQL engine needs of a database besides the public operations; these workers run without
// the frame (their callers hold the call lock).
class TqmSqlAbstractDatabase : public TqmAbstractDatabase
{
    QM_CLASS(TqmSqlAbstractDatabase)

  public:
    TqmSqlAbstractDatabase(TqmAbstractSession* aSession, TqmAbstractTransContext* aTransContext,
                           uint32_t aTimeout, TqmOpenMode aOpenMode, TqmShareMode aShareMode);

    // Empty here.
    virtual std::u16string Alias() { return {}; }
    virtual uint32_t sdTableRebuildIndex(const std::u16string& aTableName, const std::u16string& aPassword,
                                         const std::u16string& aIndexName, int32_t aIndexID,
                                         TqmAbstractTaskInfo*& aTaskInfo) = 0;
    virtual uint32_t sdTableRestructure(const std::u16string& aTableName, const std::u16string& aPassword,
                                        TqmDataDictionary* aDictionary,
                                        TqmBaseTableMapperDescriptor* aMapperDesc,
                                        TqmAbstractTaskInfo*& aTaskInfo) = 0;
    // A cursor on a new unnamed temporary table, for SQL results.
    virtual TqmSqlAbstractCursor* sadCreateResultSet(TqmDataDictionary* aDictionary, uint32_t aTimeout) = 0;
    // A dictionary to fill for sadAdoptResultSet.
    virtual TqmDataDictionary* sadNewResultDictionary() = 0;
    // As sadCreateResultSet, but the new table takes aDictionary over (made by sadNewResultDictionary)
    // instead of copying it; it is freed here also when the table cannot be made.
    virtual TqmSqlAbstractCursor* sadAdoptResultSet(TqmDataDictionary* aDictionary, uint32_t aTimeout) = 0;
    virtual TqmIteratorResult sdIterateDictionaries(const TqmDictionaryIterator& aIterator, bool aAllowSystem,
                                                    bool aIgnoreError, void* aCookie) = 0;
    virtual void sadLockTables() = 0;
    virtual void sadUnlockTables() = 0;

    uint32_t LastAutoInc() const { return sadLastAutoInc; }
    void SetLastAutoInc(uint32_t aValue) { sadLastAutoInc = aValue; }
    TqmOpenMode OpenMode() const { return sdOpenMode; }
    TqmShareMode ShareMode() const { return sdShareMode; }
    TqmSqlAbstractDatabase* MasterDatabase() const { return sadMasterDatabase; }
    void SetMasterDatabase(TqmSqlAbstractDatabase* aValue) { sadMasterDatabase = aValue; }
    // The version of the session's password list the SQL engine last found holding its own password.
    std::atomic<uint64_t>& SqlPasswordKnown() { return sadSqlPasswordKnown; }

  protected:
    uint32_t sadLastAutoInc = 0;
    std::atomic<uint64_t> sadSqlPasswordKnown{0};
    TqmOpenMode sdOpenMode;
    TqmShareMode sdShareMode;
    TqmSqlAbstractDatabase* sadMasterDatabase = nullptr;
};

} // namespace qm
