#pragma once
// The shared tables of a folder. A table file is opened once per folder however many databases and
// cursors use it: the root table owns its files, its dictionary (the "DICT" stream), its stream engine
// and the storage engines its dictionary names; each nested table of the dictionary is a base table
// sharing the root's files. A base table keeps its cursors, its lock container (record and table
// locks) and its engines; the root also keeps the table transaction locks (links of transaction
// levels, granted first in, first out), the commit padlock and the content portal (readers outside
// transactions against a committing writer), and its inactivity for the engine's cleanup.
//
// Locking, outermost first: the folder's tables padlock (open, build, close, name lookups), the
// table's cursors padlock, the root's transaction-links padlock; the engine's inactive-table padlock
// innermost, only for list updates. A committing transaction holds the commit padlock and the content
// portal's write side of every table it changed.

#include "server/qmsdServerEngine.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTableLockContainer.h"
#include "storage/qmseSubEngine.h"

#include "foundation/qmllSyncPortal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseAutoIncEngine;
class TqmBaseBlobEngine;
class TqmBaseIndicesEngine;
class TqmBaseFulltextTableEngine;
class TqmBaseRecordEngine;
class TqmBaseStreamEngine;
class TqmBaseTableDescriptor;
class TqmFieldsDescriptor;
class TqmServerDataDict;
class TqmServerEngine;
class TqmServerFolder;
class TqmServerRootTable;
class TqmServerTableCursor;
class TqmServerTransactionLevelTableLink;

// What the engine's table statistics give.
struct TqmServerTableStats
{
    uint32_t UsedBlocks = 0;
    uint32_t AvailableBlocks = 0;
    uint32_t HeaderSignature = 0;
    std::u16string FileName;
    int64_t FileSize = 0;
    int32_t FormatVersion = 0;
    int32_t Cursors = 0;
    int32_t Databases = 0;
    int32_t Sessions = 0;
    uint32_t NamedStreams = 0;
};

// Set while a damaged table is opened for recovery: no index engines are made.
inline thread_local bool qmNoIndexEngines = false;

class TqmServerBaseTable : public TqmLockedOptionsExtendableServerObject
{
    QM_CLASS(TqmServerBaseTable)

  public:
    TqmServerBaseTable(TqmExtendableServerObject* aParent, const std::u16string& aName,
                       TqmBaseTableDescriptor* aTableDescriptor);
    // The use counter must be 0; cursors still on the table go first, then children, engines and
    // block accesses.
    ~TqmServerBaseTable() override;

    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    TqmBaseServerEngine* asoServerEngine() override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;

    // The parent's full name + ":" + name; the name for a root.
    virtual std::u16string FullName();
    // "" the table; ":"-separated components, "." this table, ".." the parent; 10024 with the reason.
    uint32_t GetChild(const std::u16string& aChildName, TqmServerBaseTable*& aTable);
    TqmLSN sbtCurrentLSN(TqmBaseTransaction* aTrans);
    TqmServerTableStats sbtGetStats(TqmBaseTransaction* aTrans);
    // A null record revision becomes 0.
    void sbtInitRecRev(uint8_t* aRecord);
    // 10259 when the revisions differ; else the new record's revision is the stored one + 1.
    uint32_t sbtCheckRecRev(const uint8_t* aStoredRecord, uint8_t* aNewRecord);

    // Maintenance of an open table (the caller holds the exclusive content lock in a transaction): the
    // indices engine made again from the descriptor (aBuild: it builds the indexes from the records)
    // or freed, and the field facts taken again after a field was added.
    void sbtCreateIndicesEngine(TqmBaseTransaction* aTrans, bool aBuild);
    void sbtFreeIndicesEngine();
    void sbtFieldsChanged() { sbtApplyDescriptor(sbtTableDescriptor); }

    // The transaction ends on this table's locks and its children's.
    void sbtEndTransaction(TqmBaseTransaction* aTrans);
    void sbtRollbackEngines(TqmBaseTransaction* aTrans);
    // False while a cursor stays on the table or a child (with aRequestClose every cursor is asked to
    // close first).
    bool sbtHasNoCursors(bool aRequestClose);

    TqmServerRootTable* Root() const { return sbtRoot; }
    TqmServerBaseTable* ParentTable() const { return sbtParent; }
    const std::u16string& Name() const { return sbtNameInScope; }
    void SetNameInScope(const std::u16string& aName) { sbtNameInScope = aName; }
    TqmBaseTableDescriptor* TableDescriptor() const { return sbtTableDescriptor; }
    TqmFieldsDescriptor* FieldsDescriptor() const { return sbtFieldsDescriptor; }
    TqmTableLockContainer* Locks() { return &sbtLocks; }
    TqmBaseRecordEngine* RecordEngine() const { return sbtRecordEngine; }
    TqmBaseIndicesEngine* IndicesEngine() const { return sbtIndicesEngine; }
    TqmBaseAutoIncEngine* AutoIncEngine() const { return sbtAutoIncEngine; }
    TqmBaseBlobEngine* BlobEngine() const { return sbtBlobEngine; }
    TqmBaseFulltextTableEngine* FulltextEngine() const { return sbtFulltextEngine; }
    bool HasBlobFields() const { return !sbtBlobFields.empty(); }
    const std::vector<int32_t>& BlobFields() const { return sbtBlobFields; }
    int32_t AutoIncField() const { return sbtAutoIncField; }
    int32_t RecRevField() const { return sbtRecRevField; }
    const TqmBlockAccessList& BlockAccess() const { return sbtBlockAccess; }
    int32_t ChildCount() const { return int32_t(sbtChilds.size()); }
    TqmServerBaseTable* Child(int32_t aIndex) const { return sbtChilds.at(size_t(aIndex)); }

    // The cursor list (the cursors link themselves).
    TqmPadlock& CursorsPadlock() { return sbtCursorsPadlock; }
    TqmServerTableCursor* sbtCursorsHead = nullptr;
    TqmServerTableCursor* sbtCursorsTail = nullptr;
    int32_t sbtCursorCount = 0;
    // Raised by whoever checks or uses the table without a cursor; a table is freed only at 0.
    std::atomic<int32_t> sbtLockIsInactive{0};

  protected:
    friend class TqmServerRootTable;

    void sbtBuildBlockAccess();
    void sbtCreateChildren(TqmBaseTransaction* aTrans);
    void sbtCreateEngines(TqmBaseTransaction* aTrans);
    void sbtFreeBlockAccess();
    // Cursors still on the table are freed.
    void sbtFreeCursors();
    void sbtFreeChildren();
    void sbtFreeEngines();
    void sbtApplyDescriptor(TqmBaseTableDescriptor* aDescriptor);

    TqmServerRootTable* sbtRoot;
    TqmServerBaseTable* sbtParent = nullptr;
    std::vector<TqmServerBaseTable*> sbtChilds;
    std::u16string sbtNameInScope;
    TqmPadlock sbtCursorsPadlock;
    TqmTableLockContainer sbtLocks;
    TqmBaseTableDescriptor* sbtTableDescriptor;
    TqmFieldsDescriptor* sbtFieldsDescriptor = nullptr;
    std::vector<int32_t> sbtBlobFields;
    int32_t sbtAutoIncField = -1;
    int32_t sbtRecRevField = -1;
    TqmBlockAccessList sbtBlockAccess;
    TqmBaseAutoIncEngine* sbtAutoIncEngine = nullptr;
    TqmBaseRecordEngine* sbtRecordEngine = nullptr;
    TqmBaseBlobEngine* sbtBlobEngine = nullptr;
    TqmBaseIndicesEngine* sbtIndicesEngine = nullptr;
    TqmBaseFulltextTableEngine* sbtFulltextEngine = nullptr;
};

class TqmServerRootTable : public TqmServerBaseTable
{
    QM_CLASS(TqmServerRootTable)

  public:
    // Joins the folder's table list (the caller holds the folder's tables padlock). An empty name gives
    // a generated unnamed one.
    // aDictionary: the table's own from the start (freed with it), else a new empty one.
    TqmServerRootTable(TqmServerFolder* aFolder, const std::u16string& aName, TqmOpenMode aOpenMode,
                       TqmShareMode aShareMode, TqmTableScope aTableScope,
                       TqmServerDataDict* aDictionary = nullptr);
    // Leaves the folder and the inactive list, then closes the files.
    ~TqmServerRootTable() override;

    void AfterConstruction() override;
    void BeforeDestruction() override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    int32_t CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID, IInterface* aOuter,
                              const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface) override;
    std::u16string FullName() override;

    uint32_t srtOpen(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords, bool& aIsReadOnly,
                     TqmFileAttributes aAttributes, bool aForServer);
    // aDictionary is copied unless it is the table's own (given to the constructor).
    uint32_t srtBuild(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                      const std::u16string& aTableName, TqmFileAttributes aAttributes,
                      TqmDataDictionary* aDictionary, bool aForServer);
    uint32_t srtCloseFiles();
    // Syncs the files file steps remove unless their change completes: their commits do not, so the
    // steps' commit relies on this.
    void srtSyncUnjournaledFiles();
    // The files the dictionary names; failures are ignored.
    void srtDeleteFiles();
    bool srtIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose, int32_t aExpectedUseCount);
    // An unnamed temporary table without cursors can never be read again: the transactions' granted
    // links on it are let go at once (ending their work on it), so that it goes with its last cursor
    // instead of staying, with its files and blocks, until the transactions end. Nothing is let go
    // while a link waits, is in its commit or holds a snapshot. Run by the thread that closes the
    // table's last cursor, which owns the links' transaction.
    void srtReleaseUnreachableLinks();
    void srtCursorOpened();
    void srtCursorClosed();
    void srtAddToInactiveTables();
    void srtRemoveFromInactiveTables();
    uint32_t srtCheckPasswords(const TqmUnicodeStrings& aPasswords);
    // Every file of the table takes the new password in aTrans. The passwords it replaced are kept
    // until aTrans ends, so that a rollback gives the files the password their headers went back to.
    uint32_t srtChangePassword(TqmBaseTransaction* aTrans, const std::u16string& aNewPassword);
    // After a rollback in aTrans: the files take back the password their headers are wrapped under.
    void srtRestorePassword(TqmBaseTransaction* aTrans);
    // aTrans has ended on the table: its replaced passwords are dropped.
    void srtForgetPasswords(TqmBaseTransaction* aTrans);
    // A new name for the table in memory (the folder's list, its name in scope, the dictionary's base
    // name); the caller holds the folder's tables padlock.
    void srtRename(const std::u16string& aNewName);
    // Every file's highest owner ID := the dictionary's current ID.
    void srtSetMaxID();
    // The dictionary stream "DICT" rewritten from the dictionary (after srtSetMaxID).
    void srtWriteDictionary(TqmBaseTransaction* aTrans);
    // The password the main file's encryption engine gives back; empty without one.
    std::u16string ExtractPassword();

    // Table transaction locks; under srtTransLinksPadlock. srtRequestLock: 0 grant, 1 wait, 2 fail.
    int32_t srtRequestLock(TqmServerTransactionLevelTableLink* aLink);
    void srtGrantLink(TqmServerTransactionLevelTableLink* aLink);
    void srtFailLink(TqmServerTransactionLevelTableLink* aLink);
    // False when the link still waits.
    bool srtRetryLink(TqmServerTransactionLevelTableLink* aLink);
    void srtWakeWaiters();
    void srtDescribeLockConflict(TqmServerTransactionLevelTableLink* aLink,
                                 TqmServerTransactionLevelTableLink* aConflicting);
    // The commit of an exclusive link: the commit padlock, then the content portal's write side.
    void srtBeginCommit();
    void srtEndCommit() { srtContentPortal.EndWrite(); }
    void srtReleaseCommit() { srtCommitPadlock.Unlock(); }

    TqmServerFolder* Folder() const { return srtFolder; }
    TqmServerEngine* Engine() const;
    const std::u16string& TableName() const { return srtName; }
    TqmTableScope TableScope() const { return srtTableScope; }
    TqmOpenMode OpenMode() const { return srtOpenMode; }
    bool FileIsLink() const { return srtFileIsLink; }
    bool ForServer() const { return srtForServer; }
    TqmServerDataDict* Dictionary() const { return srtDictionary; }
    TqmBaseStreamEngine* StreamEngine() const { return srtStreamEngine; }
    TqmBaseFile* MainFile() const { return srtMainFile; }
    const std::vector<TqmBaseFile*>& Files() const { return srtFiles; }
    TqmInternalReadWritePortal& ContentPortal() { return srtContentPortal; }
    TqmPadlock& TransLinksPadlock() { return srtTransLinksPadlock; }
    // Changed under the cursors' padlock; read without it by the one thread that holds a cursor of a
    // table no one else can open (an unnamed temporary table): a count of 1 then stays 1.
    int32_t CursorCount() const { return srtCursorCount.load(std::memory_order_acquire); }
    std::atomic<int32_t>& SnapshotBlockCount() { return srtSnapshotBlockCount; }
    // Whether a snapshot transaction has read the table and so fixed its view of the files.
    bool srtHasSnapshotReaders();

    // The engine's inactive-table list.
    TDateTime srtInactiveSince = 0;
    bool srtInServerEngineInactiveTables = false;
    TqmServerRootTable* srtServerEngineInactiveTablesPrev = nullptr;
    TqmServerRootTable* srtServerEngineInactiveTablesNext = nullptr;

    // The link lists (under srtTransLinksPadlock).
    TqmServerTransactionLevelTableLink* srtTransLinksPendingUpgrade = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksPendingHead = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksPendingTail = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksGrantedHead = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksGrantedTail = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksSnapshotGrantedHead = nullptr;
    TqmServerTransactionLevelTableLink* srtTransLinksSnapshotGrantedTail = nullptr;

  private:
    void srtAddToFolder();
    void srtRemoveFromFolder();
    // Opens (or creates) file aIndex of the dictionary and makes its header.
    void srtCreateFile(int32_t aIndex, TqmBaseTransaction* aTrans, TqmFileAttributes aAttributes,
                       bool aForServer, const TqmUnicodeStrings& aPasswords);
    TqmBaseFile* NewFile(const std::u16string& aExtension, TqmFileAttributes aAttributes, bool aForServer);
    std::u16string FilePath(const std::u16string& aExtension) const;

    TqmServerFolder* srtFolder;
    bool srtForServer = false;
    TqmTableScope srtTableScope;
    std::u16string srtName;
    TqmOpenMode srtOpenMode;
    TqmShareMode srtShareMode;
    std::atomic<int32_t> srtCursorCount{0};
    bool srtInFolder = false;
    bool srtLockedIncDone = false;
    TqmPadlock srtCommitPadlock;
    TqmInternalReadWritePortal srtContentPortal;
    TqmPadlock srtTransLinksPadlock;
    std::atomic<int32_t> srtSnapshotBlockCount{0};
    std::vector<TqmBaseFile*> srtFiles;
    TqmBaseFile* srtMainFile = nullptr;
    bool srtFileIsLink = false;
    TqmServerDataDict* srtDictionary;
    TqmBaseStreamEngine* srtStreamEngine = nullptr;
    // The passwords changed away from in a running transaction, the latest first.
    TqmPadlock srtPasswordsPadlock;
    std::map<TqmBaseTransaction*, TqmUnicodeStrings> srtPasswordsBefore;
};

// The conflict and not-found texts of table lookups.
uint32_t qmTableNotFound(const std::u16string& aReason);

} // namespace qm
