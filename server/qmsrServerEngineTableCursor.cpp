/*
 * Moves through one server table and reads, locks, counts and filters its records, by an index or
 * in the record engine's own order. The current place is held in stcIndexPath, which exists even
 * without an index, and a range of two keys can narrow an index. Steps go through stcStep, which
 * adds record locks to the plain movement of stcMove, and record counts reuse those same steps.
 * Reads run under a content lock counted by depth, so calls may nest. Changing the index replaces
 * the path and the key buffers and drops the range.
 */
#include "server/qmsrServerEngineTableCursor.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllList.h"
#include "server/qmsdFilterEngineHub.h"
#include "server/qmseBlobHandler.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineBlobLinks.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineTableLinks.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseAutoIncEngineBase.h"
#include "storage/qmseFulltextEngineBase.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseRecordEngineStatic.h"
#include "storage/qmseRefIntegrityEngineBase.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmsrTimeoutHandling.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace qm
{

namespace
{

constexpr uint32_t cIndexNotFoundErrorCode = 9997;
constexpr uint32_t cNoIndexErrorCode = 10764;
// Answer of a key search that asked for an equal key and got none. Filter searches and reads
// without a valid place use qmNoCurrentRecordErrorCode instead, so callers can tell the two apart.
constexpr uint32_t cNotFoundErrorCode = 8710;
constexpr uint32_t cOtherTableErrorCode = 10020;
constexpr uint32_t cOtherSessionErrorCode = 10760;
// Shared by both NLS cases below: the constructor stores it as the reason for a read-only cursor,
// and sbcSwitchToIndex returns it for a single index that cannot be used.
constexpr uint32_t cHigherLevelErrorCode = 12040;
constexpr uint32_t cCorruptFileErrorCode = 8962;
// Goes with a cursor that still opens but refuses writes. The next text goes with a refused index
// switch, which leaves the cursor on the index it had.
constexpr char16_t cNlsTable[] =
    u"Table contains one or more indices where NLS version of stored keys differs "
    u"from current NLS version. Table must be packed to enable write access";
constexpr char16_t cNlsIndex[] =
    u"Current NLS version differs from NLS version of stored keys. Table must be "
    u"packed before index can be used";

// Shared by the cursors of the whole process, hence atomic. fetch_add gives the old value, so the
// first cursor gets 0 + 1 = 1 as the low half of its stcSelfRefNr; the high half is the same for
// all.
std::atomic<uint32_t> gCursorIdentity{0};

// Tells on which side of a found key a search leaves the cursor, and at which end after a miss.
// Only the three actions named here count as backward, so a new backward action must be added to
// this list.
bool ForwardAction(TqmSearchKeyAction aAction)
{
    return aAction != skaEqualLast && aAction != skaSmallerEqual && aAction != skaSmaller;
}

// Runs aAction when the scope ends, also by an exception. A filtered search ends its time limit so:
// the key filter must not keep pointing at the search's result once the search is gone.
template <class F> struct TAtScopeEnd
{
    // Must not throw: a destructor is noexcept by default, so an exception leaving Action would
    // terminate the process.
    F Action;
    ~TAtScopeEnd() { Action(); }
};

// Runs aWorker under a shared content lock of aCursor.
template <class F> uint32_t UnderContentLock(TqmServerTableCursor& aCursor, F&& aWorker)
{
    // A refused lock returns its code without running the worker. No sbcEndContentLock follows,
    // because a failed begin leaves the depth as it was.
    if (uint32_t locked = aCursor.sbcBeginContentLock(false, false)) return locked;
    try
    {
        // One begin is matched by one end on both ways out. A missed end would keep the depth
        // above zero, and a portal entered for the outermost lock would then stay held.
        const uint32_t result = aWorker();
        aCursor.sbcEndContentLock();
        return result;
    }
    catch (...)
    {
        aCursor.sbcEndContentLock();
        throw;
    }
}

// The key-buffer view of a cursor's current index, looked up at every call.
class TqmKeyFieldsSource : public TqmInterfacedObject, public IqmFieldsSource
{
  public:
    // Keeps a plain pointer to the cursor and takes no reference, so the cursor has to outlive
    // this object.
    explicit TqmKeyFieldsSource(TqmServerTableCursor* aOwner) : kfsOwner(aOwner) {}

    int32_t _AddRef() override { return TqmInterfacedObject::_AddRef(); }
    int32_t _Release() override { return TqmInterfacedObject::_Release(); }
    bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                           uint16_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override
    {
        return Keys()->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
    }
    Variant GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) override
    {
        return Keys()->GetFieldByIndexAsVariant(aRecordBuffer, aIndex);
    }
    bool CanReadBlobs() override { return Keys()->CanReadBlobs(); }
    int32_t GetFieldFromName(std::u16string_view aName) override { return Keys()->GetFieldFromName(aName); }
    int32_t GetFieldCount() override { return Keys()->GetFieldCount(); }
    void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) override
    {
        Keys()->GetFieldDescriptor(aIndex, aField);
    }
    TqmObject* GetSourceObject() override { return Keys()->GetSourceObject(); }
    void* GetSourceExtra() override { return Keys()->GetSourceExtra(); }

  private:
    // Looking the index up again lets the view follow a later sbcSwitchToIndex. After a switch to
    // no index there is no key layout to describe, and the call throws cNoIndexErrorCode.
    TqmBaseKeyEngine* Keys() const
    {
        TqmBaseIndexEngine* index = kfsOwner->IndexEngine();
        if (!index) throw EqmServerEngineException(cNoIndexErrorCode, u"");
        return index->KeyEngine();
    }

    TqmServerTableCursor* kfsOwner;
};

} // namespace

QM_CLASS_INFO(TqmServerTableCursor, TqmServerBaseCursor)

TqmServerTableCursor::TqmServerTableCursor(TqmServerDatabase* aDatabase, TqmServerBaseTable* aTable,
                                           uint32_t aTimeout, TqmOpenMode aOpenMode, TqmShareMode aShareMode,
                                           bool aBlobCache)
    : TqmServerBaseCursor(aDatabase, aTimeout,
                          aTable->Root()->OpenMode() == omReadOnly ? omReadOnly : aOpenMode),
      stcTable(aTable), stcShareMode(aShareMode),
      stcSelfRefNr(int64_t(0x7FFFFFFF) << 32 | int64_t(gCursorIdentity.fetch_add(1) + 1))
{
    // A root table opened read-only has already forced omReadOnly on the base class, whatever open
    // mode the caller passed. The buffer is four bytes longer than a record, so 100 bytes of
    // record take 104, and it is zeroed in full before use.
    sbcRecordBuffer =
        static_cast<PqmByteArray>(qmGetMem(size_t(aTable->FieldsDescriptor()->RecordLength()) + 4));
    std::memset(sbcRecordBuffer, 0, size_t(aTable->FieldsDescriptor()->RecordLength()) + 4);
    // Stored keys in another NLS order do not stop the cursor from opening. It becomes read-only,
    // and the code and text are kept as the reason for a refused write.
    if (TqmBaseIndicesEngine* indices = aTable->IndicesEngine(); indices && indices->NLSVersionChanged())
    {
        sbcIsReadOnly = true;
        sbcReadOnlyResult = cHigherLevelErrorCode;
        sbcReadOnlyResultMessage = cNlsTable;
    }
    // A destructor does not run for an object whose constructor throws, so the catch below frees
    // by hand what this block made. The cursor is not yet in the table's list here and needs no
    // unlinking.
    try
    {
        // Loaded once into a local, so the null test and the call below use the same factory even
        // if another thread changes it in between.
        const TqmBlobHandlerFactory factory = qmBlobHandlerFactory.load();
        // A real handler takes three things: a factory, a blob engine and at least one blob field.
        // Failing that, a server with monitors gets the null handler at once.
        if (factory && aTable->BlobEngine() && aTable->HasBlobFields())
            stcBlobHandler = factory(this, aTable->BlobEngine(), aDatabase->BlobLinkHandler(),
                                     aTable->FieldsDescriptor(), aBlobCache);
        else if (TqmBaseServerEngine* engine = asoServerEngine(); engine && engine->bseHasMonitors())
            stcBlobHandler = qmNew<TqmNullBlobHandler>(this);
        // Else the null handler waits for its first use (stcBlobs): most cursors never ask for it.
        stcFulltextEngine = TqmBaseFulltextCursorEngine::CreateFor(aTable->FulltextEngine(), this);
        stcRefIntEngine = TqmBaseRefIntegrityEngine::CreateFor(aTable->TableDescriptor(), this);
    }
    catch (...)
    {
        stcFreeEngines();
        qmFreeMem(sbcRecordBuffer);
        sbcRecordBuffer = nullptr;
        throw;
    }
    // From here on the cursor can be found through its table, so this comes after the engines have
    // been made without failure.
    stcLinkToTable();
    TqmBaseIndicesEngine* indices = aTable->IndicesEngine();
    int32_t defaultIndex = -1;
    if (indices)
        if (auto* main = dynamic_cast<TqmMainIndicesDescriptor*>(indices->Descriptor()))
            defaultIndex = main->DefaultIndex();
    // The name is empty, so the number decides. If the default index is refused, for example
    // because its NLS version changed, the cursor starts without an index, so that it still gets a
    // path standing before the first record.
    if (sbcSwitchToIndex(u"", defaultIndex, false) != 0) sbcSwitchToIndex(u"", -1, false);
}

TqmServerTableCursor::~TqmServerTableCursor()
{
    // Null when stcForgetTable ran earlier; the locks were cleared there.
    if (stcTable)
    {
        stcTable->Locks()->ClearAllLocks(this);
    }
    stcUnlinkFromTransLink();
    // The key buffers came from this index's key engine and go back to the same one. That has to
    // happen before stcUnlinkFromTable, which may free the root table.
    if (stcIndexEngine)
    {
        TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
        if (stcKeyBuffer) keys->FreeKey(stcKeyBuffer);
        if (stcRangeStart.riKey) keys->FreeKey(stcRangeStart.riKey);
        if (stcRangeEnd.riKey) keys->FreeKey(stcRangeEnd.riKey);
    }
    qmFreeAndNil(stcIndexPath);
    qmFreeAndNil(stcSparePath);
    if (sbcRecordBuffer) qmFreeMem(sbcRecordBuffer);
    sbcRecordBuffer = nullptr;
    stcUnlinkFromTable();
    // After PrepareDestroy the three are null already, unless stcBlobs has made a null handler
    // again since then.
    stcFreeEngines();
}

// Makes the null handler on first use and returns a reference, so callers need no null test of
// their own.
TqmBaseBlobHandler& TqmServerTableCursor::stcBlobs()
{
    if (!stcBlobHandler) stcBlobHandler = qmNew<TqmNullBlobHandler>(this);
    return *stcBlobHandler;
}

// Called from the constructor's catch, from PrepareDestroy and from the destructor. Each pointer
// is set to null when freed, which allows the repeated calls.
void TqmServerTableCursor::stcFreeEngines()
{
    qmFreeAndNil(stcBlobHandler);
    qmFreeAndNil(stcFulltextEngine);
    qmFreeAndNil(stcRefIntEngine);
}

void TqmServerTableCursor::AfterConstruction()
{
    TqmServerBaseCursor::AfterConstruction();
}

bool TqmServerTableCursor::sbcWriteHandlersOnDemand() const
{
    return stcTable->Root()->TableScope() == tsTempUnnamed;
}

// The three engines were created with this cursor as their owner. Here they go while the cursor is
// still a whole object, before its destructor begins.
void TqmServerTableCursor::PrepareDestroy()
{
    TqmServerBaseCursor::PrepareDestroy();
    stcFreeEngines();
}

void TqmServerTableCursor::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmServerBaseCursor::WriteInfo(aContainer);
    aContainer->AddObject(u"Table", stcTable);
    // The path is reported where there is one; the bare engine stands in for it after the path has
    // been dropped.
    if (stcIndexPath)
        aContainer->AddObject(u"IndexPath", stcIndexPath);
    else
        aContainer->AddObject(u"IndexEngine", stcIndexEngine);
    TqmIntf<IqmExceptionDataContainer> range = aContainer->AddContainer(u"Range");
    TqmBaseKeyEngine* keys = stcIndexEngine ? stcIndexEngine->KeyEngine() : nullptr;
    // Key is written whenever its buffer exists, also for an end whose Valid is false. Read the
    // two together: the text of an invalid end is a leftover or was never built.
    for (const auto& [name, end] : {std::pair{u"Start", &stcRangeStart}, std::pair{u"End", &stcRangeEnd}})
    {
        TqmIntf<IqmExceptionDataContainer> node = range->AddContainer(name);
        node->AddBoolean(u"Valid", end->riValid);
        node->AddInteger(u"FieldCount", end->riFieldCount);
        node->AddInteger(u"Partitial", end->riPartitial);
        node->AddBoolean(u"Exclusive", end->riExclusive);
        if (keys && end->riKey) node->AddString(u"Key", keys->KeyAsString(end->riKey));
    }
}

int32_t TqmServerTableCursor::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                                IInterface* aOuter, const TGUID& aInterfaceID,
                                                TqmIntf<IInterface>& aInterface)
{
    std::u16string rest;
    // A name that begins with "<Table>" is handed to the table with the remainder of the path.
    // Other names, and calls after the table is gone, go to the base cursor.
    if (stcTable && qmServerPathHead(aName, u"<Table>", rest))
        return stcTable->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    return TqmServerBaseCursor::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

uint32_t TqmServerTableCursor::esoOptionGetParent(const std::u16string& aName, std::u16string& aValue)
{
    // The table's setting wins over the inherited one. The base class is asked only on "not
    // found", so another error from the table reaches the caller. Without a table the search
    // starts as not found and falls through.
    uint32_t result = stcTable ? stcTable->esoOptionGetEffective(aName, aValue) : qmObjectNotFoundErrorCode;
    if (result == qmObjectNotFoundErrorCode) result = TqmServerBaseCursor::esoOptionGetParent(aName, aValue);
    return result;
}

uint32_t TqmServerTableCursor::esoOptionListParent(TStrings& aList)
{
    if (!stcTable) return TqmServerBaseCursor::esoOptionListParent(aList);
    // The list is filled with the table's effective options first, and the inherited ones are then
    // merged into it. An error in either step ends the call with that code.
    if (uint32_t result = stcTable->esoOptionListEffective(aList)) return result;
    TStringList inherited;
    if (uint32_t result = TqmServerBaseCursor::esoOptionListParent(inherited)) return result;
    return esoOptionMerge(aList, inherited);
}

void TqmServerTableCursor::stcForgetTable()
{
    // The order matters: the locks are reached through stcTable, which stcUnlinkFromTable sets to
    // null. Afterwards sbcGetPosition gives ippUnknown, sacGetRefNr gives 0 and the full name is
    // empty. A second call returns here.
    if (!stcTable) return;
    stcTable->Locks()->ClearAllLocks(this);
    stcUnlinkFromTable();
    qmFreeAndNil(stcIndexPath);
    qmFreeAndNil(stcSparePath);
}

void TqmServerTableCursor::stcLinkToTable()
{
    TqmServerRootTable* root = stcTable->Root();
    // The root's padlock is taken before the table's, here as in stcUnlinkFromTable. Taking them
    // in the opposite order in one place could deadlock two threads.
    std::lock_guard rootHold(root->CursorsPadlock());
    std::lock_guard hold(stcTable->CursorsPadlock());
    qmListAppend<&TqmServerTableCursor::stcTablePrev, &TqmServerTableCursor::stcTableNext>(
        stcTable->sbtCursorsHead, stcTable->sbtCursorsTail, this);
    // Changed under the same two locks as the list, so nobody who holds them sees a count that
    // disagrees with the list.
    ++stcTable->sbtCursorCount;
    root->srtCursorOpened();
    stcLinked = true;
}

void TqmServerTableCursor::stcUnlinkFromTable()
{
    // Makes a repeated call harmless, such as the destructor after stcForgetTable.
    if (!stcLinked) return;
    TqmServerRootTable* root = stcTable->Root();
    bool freeRoot = false;
    // Stays raised until the list, the count and the root's own close notice have been settled,
    // and is lowered only after both padlocks are free.
    root->sbtLockIsInactive.fetch_add(1);
    {
        std::lock_guard rootHold(root->CursorsPadlock());
        std::lock_guard hold(stcTable->CursorsPadlock());
        qmListUnlink<&TqmServerTableCursor::stcTablePrev, &TqmServerTableCursor::stcTableNext>(
            stcTable->sbtCursorsHead, stcTable->sbtCursorsTail, this);
        --stcTable->sbtCursorCount;
        root->srtCursorClosed();
        stcLinked = false;
    }
    root->sbtLockIsInactive.fetch_sub(1);
    // An unnamed temporary table lives only as long as something uses it, so the cursor that
    // leaves last may have to remove it. A root that is already being destroyed is left alone, or
    // it would be freed twice.
    if (root->TableScope() == tsTempUnnamed && !root->Destroying())
    {
        root->srtReleaseUnreachableLinks();
        freeRoot = root->srtIsInactive(false, false, 0);
    }
    // Cleared before the root may be freed, so the cursor keeps no pointer to a dead table. The
    // local root pointer serves the steps below.
    stcTable = nullptr;
    if (freeRoot)
    {
        TqmServerFolder* folder = root->Folder();
        folder->LockTables();
        // Asked again under the folder's table lock: since the first answer another cursor may
        // have opened the table, and then the root must stay.
        if (root->srtIsInactive(false, false, 0)) qmFree(root);
        folder->UnlockTables();
    }
}

void TqmServerTableCursor::stcLinkToTransLink(TqmServerTransactionLevelTableLink* aLink)
{
    // Joining the same link again changes nothing. Otherwise the old link is left first, so the
    // cursor stands in the list of one link at most; its pair of list pointers could not serve
    // two.
    if (stcTransLink == aLink) return;
    stcUnlinkFromTransLink();
    stcTransLink = aLink;
    qmListAppend<&TqmServerTableCursor::stcTransLinkPrev, &TqmServerTableCursor::stcTransLinkNext>(
        aLink->ttlCursorsHead, aLink->ttlCursorsTail, this);
}

void TqmServerTableCursor::stcUnlinkFromTransLink()
{
    if (!stcTransLink) return;
    qmListUnlink<&TqmServerTableCursor::stcTransLinkPrev, &TqmServerTableCursor::stcTransLinkNext>(
        stcTransLink->ttlCursorsHead, stcTransLink->ttlCursorsTail, this);
    // Cleared as well as unlinked, because the same pointers are used again when the cursor joins
    // its next link.
    stcTransLinkPrev = stcTransLinkNext = nullptr;
    stcTransLink = nullptr;
}

TqmDataDictionary* TqmServerTableCursor::_Dictionary()
{
    return stcTable->Root()->Dictionary();
}

TqmBaseTableDescriptor* TqmServerTableCursor::TableDescriptor()
{
    return stcTable->TableDescriptor();
}

std::u16string TqmServerTableCursor::acGetFullName()
{
    return stcTable ? stcTable->FullName() : std::u16string();
}

std::u16string TqmServerTableCursor::sbcGetRootName()
{
    return stcTable->Root()->Name();
}

std::u16string TqmServerTableCursor::sbcRootNameAs(const std::u16string& aName)
{
    const std::u16string& root = stcTable->Root()->Name();
    // When the names compare equal the root's own spelling is returned, otherwise the caller's
    // name comes back unchanged.
    return qmCompareTextOrdinal(root, aName) == 0 ? root : aName;
}

TqmIndexPathPosition TqmServerTableCursor::sbcGetPosition()
{
    return stcIndexPath ? stcIndexPath->Position : ippUnknown;
}

TqmServerTableStats TqmServerTableCursor::sbcGetStats()
{
    return stcTable->sbtGetStats(GetActiveTrans());
}

std::u16string TqmServerTableCursor::sbcExtractPassword()
{
    return stcTable->Root()->ExtractPassword();
}

// ---------------------------------------------------------------------------------------------------
// Content locks

uint32_t TqmServerTableCursor::sbcCheckTransactionState()
{
    // A snapshot transaction sees a fixed past state, so it may not write to an ordinary table. A
    // scratch file is exempt and goes on to the base check.
    TqmServerTransaction* trans = GetActiveTrans();
    if (trans && trans->IsSnapshot() && !stcTable->Root()->MainFile()->IsScratch())
        return qmTableReadOnlyErrorCode;
    return TqmServerBaseCursor::sbcCheckTransactionState();
}

// Without a transaction this is a shared read through the root's portal. Within one it is a link
// between the transaction and the root table, shared by the transaction's cursors, and an
// exclusive request may have to upgrade that link. The depth grows only when 0 is returned; after
// another code sbcEndContentLock must not be called.
uint32_t TqmServerTableCursor::sbcBeginContentLock(bool aExclusive, bool aConditional)
{
    TqmServerTransaction* trans = GetActiveTrans();
    TqmServerRootTable* root = stcTable->Root();
    // The link belongs to a transaction that is no longer the active one, so it says nothing about
    // the present locks. With no active transaction it is dropped too.
    if (stcTransLink && stcTransLink->Transaction() != trans) stcUnlinkFromTransLink();
    if (!stcTransLink && !trans)
    {
        // An exclusive lock is owned by a transaction, so without one it cannot be given.
        if (aExclusive) return qmNoTransactionErrorCode;
        // Just the outermost lock enters the portal: a nested call raises the depth from 1 to 2
        // and nothing else. A cursor opened with smExclusive does not enter it, and stcPortalHeld
        // then stays false for the matching end.
        if (stcShareMode != smExclusive && stcContentDepth == 0)
        {
            root->ContentPortal().BeginRead();
            stcPortalHeld = true;
        }
        ++stcContentDepth;
        return 0;
    }
    if (!stcTransLink)
    {
        // Another cursor of this transaction may have locked the same root already. Its link is
        // found by root and joined, so the transaction does not queue against itself.
        std::lock_guard hold(root->TransLinksPadlock());
        auto it = trans->stTableLinks.find(root);
        if (it != trans->stTableLinks.end()) stcLinkToTransLink(it->second);
    }
    TqmServerTransactionLevelTableLink* fresh = nullptr;
    if (stcTransLink)
    {
        // A transaction that can no longer be used answers with its state before a lock is
        // touched.
        if (uint32_t state = trans->CheckState()) return state;
        // A shared request, or one on a link that is exclusive already, is covered by the link as
        // it stands and only raises the depth.
        if (aExclusive && !stcTransLink->ttlExclusive)
        {
            if (stcTransLink->ttlSnapshot) return qmTableReadOnlyErrorCode;
            std::unique_lock hold(root->TransLinksPadlock());
            // Four ways to upgrade, tried in order. An upgrade made earlier is joined. If this
            // link is the sole granted one and belongs to the current transaction level, nobody
            // else has to give way and it simply becomes exclusive. If another upgrade is pending,
            // the two would block each other. Otherwise a new exclusive link is queued.
            if (stcTransLink->ttlConvertTo)
                stcLinkToTransLink(stcTransLink->ttlConvertTo);
            else if (root->srtTransLinksGrantedHead == stcTransLink && !stcTransLink->ttlTableNext &&
                     stcTransLink->ttlTransactionLevel == trans->TransLevel())
                stcTransLink->ttlExclusive = true;
            else if (root->srtTransLinksPendingUpgrade)
            {
                // Two shared holders that both wait to become exclusive would wait for each other
                // for ever, so the later one gives up. The level is read while the padlock is
                // held, and the padlock is released before the rollback begins.
                TqmBaseTransactionLevel* level = stcTransLink->ttlTransactionLevel;
                hold.unlock();
                trans->stRollbackLevelsForDeadlock(level);
                return EqmBaseException::qmSetMessage(qmDeadlockErrorCode,
                                                      u"A deadlock was detected. You need to rollback this "
                                                      u"transaction.");
            }
            else
            {
                // Emptied first, so that a conflict reported later describes this request and not
                // an older one.
                sbcLockFailureReason.Clear();
                fresh = qmNew<TqmServerTransactionLevelTableLink>(
                    static_cast<TqmServerTransactionLevel*>(trans->TransLevel()), root, true, stcTransLink,
                    &sbcLockFailureReason);
                // An event is needed only by a request that will wait. A conditional request gets
                // none, which is how the code below knows not to wait for it.
                if (!aConditional && fresh->ttlState != ttlsGranted && fresh->ttlState != ttlsFailed)
                    fresh->MakeEvent();
            }
        }
    }
    else
    {
        // This transaction has no link to the table yet, so a new one is made with the requested
        // strength and nothing to convert from.
        if (uint32_t state = trans->CheckState()) return state;
        std::lock_guard hold(root->TransLinksPadlock());
        sbcLockFailureReason.Clear();
        fresh = qmNew<TqmServerTransactionLevelTableLink>(
            static_cast<TqmServerTransactionLevel*>(trans->TransLevel()), root, aExclusive, nullptr,
            &sbcLockFailureReason);
        if (!aConditional && fresh->ttlState != ttlsGranted && fresh->ttlState != ttlsFailed)
            fresh->MakeEvent();
    }
    if (fresh)
    {
        // The link's state changes under the links padlock, from whichever thread releases a lock.
        bool failed, granted;
        {
            std::lock_guard hold(root->TransLinksPadlock());
            failed = fresh->ttlState == ttlsFailed;
            granted = fresh->ttlState == ttlsGranted;
        }
        // With an event, WaitFor gives the outcome. Without one the state just read decides:
        // granted gives 0, while a conditional request that is still pending ends at once with the
        // lock timeout code.
        uint32_t result;
        if (failed)
            result = qmLockTimeOutErrorCode;
        else
            result = fresh->ttlEvent ? fresh->WaitFor() : (granted ? 0 : qmLockTimeOutErrorCode);
        if (result != 0)
        {
            {
                // Undoes the whole request under one hold of the padlock, so no other thread meets
                // a link that is half removed. Both directions of the conversion pair are cut
                // before the link is freed.
                std::lock_guard hold(root->TransLinksPadlock());
                fresh->ttlReason = nullptr;
                if (fresh->ttlConvertFrom) fresh->ttlConvertFrom->ttlConvertTo = nullptr;
                fresh->ttlConvertFrom = nullptr;
                fresh->ttlRemoveFromTable();
                fresh->ttlRemoveFromTransaction();
                fresh->ttlRemoveFromLevel();
                qmFree(fresh);
                // The request for an upgrade failed, but the shared link it started from is still
                // held. It is entered in the transaction again so that later calls find it.
                if (stcTransLink) stcTransLink->ttlAddToTransaction();
                // The removed request may have been what others were queued behind, so they are
                // examined again.
                root->srtWakeWaiters();
            }
            return sbcLockFailureError(result);
        }
        std::lock_guard hold(root->TransLinksPadlock());
        // The reason points to a member of this cursor. The link can outlive the cursor, so the
        // pointer is cleared once the request is settled.
        fresh->ttlReason = nullptr;
        // An upgrade of the same level moved this cursor already.
        if (stcTransLink != fresh) stcLinkToTransLink(fresh);
    }
    ++stcContentDepth;
    return 0;
}

void TqmServerTableCursor::sbcEndContentLock()
{
    // Lowers the depth and leaves the portal when it reaches zero. The link to the transaction is
    // not touched, so a lock taken within a transaction outlasts this call.
    if (stcContentDepth > 0 && --stcContentDepth == 0 && stcPortalHeld)
    {
        stcPortalHeld = false;
        stcTable->Root()->ContentPortal().EndRead();
    }
}

// ---------------------------------------------------------------------------------------------------
// Index switch, ranges and keys

uint32_t TqmServerTableCursor::sbcSwitchToIndex(const std::u16string& aIndexName, int32_t aIndexID,
                                                bool aPosnOnRec)
{
    // The new path is built in full before the old one is given up, so a failure leaves the index,
    // the position and the range as they were. The key filter is the exception: it is dropped as
    // soon as a new path has been tried.
    try
    {
        TqmBaseIndicesEngine* indices = stcTable->IndicesEngine();
        int32_t number = aIndexID;
        if (indices)
        {
            // A name that is not empty wins over the number passed with it.
            if (!aIndexName.empty())
            {
                number = indices->Descriptor()->GetIndexFromName(aIndexName);
                if (number < 0) return cIndexNotFoundErrorCode;
            }
            // -1 stands for no index. With three indices the numbers -1 to 2 are accepted and 3 is
            // refused.
            if (number < -1 || number >= indices->IndexCount()) return cIndexNotFoundErrorCode;
        }
        else
        {
            // A table without indices takes 0 as well as -1, and both mean no index.
            if (!aIndexName.empty() || (number != -1 && number != 0)) return cIndexNotFoundErrorCode;
            number = -1;
        }
        TqmBaseIndexEngine* engine = number >= 0 ? indices->biseGetIndex(number) : nullptr;
        // Searching keys stored in another sort order could miss entries that exist, so the index
        // is refused outright.
        if (engine && engine->NLSVersionChanged())
            return EqmBaseException::qmSetMessage(cHigherLevelErrorCode, cNlsIndex);
        uint32_t result = 0;
        int64_t refNr = 0;
        if (aPosnOnRec)
        {
            // To stay on the same record its number and contents are fetched through the old
            // index, since the new key has to be built from the contents.
            if (!stcIndexPath) return qmNoCurrentRecordErrorCode;
            refNr = stcIndexPath->RefNr;
            result = sbcRecordGet(qmltNoLock, sbcRecordBuffer);
            // Codes whose high byte is 40, and a timeout, reach the caller; other failures become
            // "no current record". For example 10241 is 40 * 256 + 1 and passes, while 8710 has
            // high byte 34 and is replaced.
            if (result != 0 && qmHiByte(uint16_t(result)) != 40 && result != qmTimeoutErrorCode)
                result = qmNoCurrentRecordErrorCode;
            if (result != 0) return result;
        }
        // Without an index a standalone path is made, so the methods that position the cursor
        // still have a path to work on.
        TqmBaseIndexPath* path = engine ? engine->CreateIndexPath() : TqmBaseIndexPath::CreateStandalone();
        try
        {
            if (aPosnOnRec)
            {
                if (path->SetToRecord(sbcRecordBuffer, refNr) == 1) result = qmNoCurrentRecordErrorCode;
                // The path was set from the record alone. Under a content lock it is now matched
                // with the new index, and its state tells whether the cursor can really stand
                // there.
                if (result == 0 && engine)
                    result = UnderContentLock(*this,
                                              [&]() -> uint32_t
                                              {
                                                  engine->ValidateIndexPath(GetActiveTrans(), path);
                                                  return path->CheckCurrentState();
                                              });
            }
            else
                path->SetToBof();
        }
        catch (...)
        {
            // The cursor does not own the new path yet, so it has to be freed here. The outer
            // catch turns the exception into a code.
            qmFree(path);
            sbcKeyFilterDeactivate(0);
            throw;
        }
        // The key filter judges keys in the layout of the old index, so it must not reach the new
        // one.
        sbcKeyFilterDeactivate(0);
        if (result != 0)
        {
            qmFree(path);
            return result;
        }
        if (stcIndexEngine)
        {
            // Freed through the old index's key engine, which allocated them, and therefore before
            // stcIndexEngine changes.
            TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
            if (stcKeyBuffer) keys->FreeKey(stcKeyBuffer);
            if (stcRangeStart.riKey) keys->FreeKey(stcRangeStart.riKey);
            if (stcRangeEnd.riKey) keys->FreeKey(stcRangeEnd.riKey);
        }
        // Set to null also because a switch to no index allocates nothing, and the destructor or
        // the next switch must not free the old buffers again.
        stcKeyBuffer = stcRangeStart.riKey = stcRangeEnd.riKey = nullptr;
        qmFreeAndNil(stcIndexPath);
        qmFreeAndNil(stcSparePath);
        stcIndexEngine = engine;
        stcIndexPath = path;
        if (engine)
        {
            TqmBaseKeyEngine* keys = engine->KeyEngine();
            stcKeyBuffer = keys->AllocKey();
            stcRangeStart.riKey = keys->AllocKey();
            stcRangeEnd.riKey = keys->AllocKey();
        }
        // The range was made of keys of the old index and means nothing in the new one. Callers
        // have to set it again after a switch.
        stcRangeStart.riValid = stcRangeEnd.riValid = false;
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Gives -1 without an index, the same number that sbcSwitchToIndex takes for that case.
uint32_t TqmServerTableCursor::sbcGetIndexID(int32_t& aIndexID)
{
    aIndexID = stcIndexEngine ? stcIndexEngine->IndexNumber() : -1;
    return 0;
}

// Null without an index. Otherwise each call makes a new view, and that view follows later index
// changes by itself.
IqmFieldsSource* TqmServerTableCursor::sbcGetKeyFieldsSource()
{
    if (!stcIndexEngine) return nullptr;
    return qmNew<TqmKeyFieldsSource>(this);
}

// Direct data is a finished key of this index and is copied as it is; other data is a record
// buffer from which the key is built. The caller must have checked that an index is set.
uint32_t TqmServerTableCursor::stcMakeKey(bool aDirectKey, const uint8_t* aKeyData, PqmByteArray aKey)
{
    TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
    if (aDirectKey)
    {
        keys->CopyKey(aKeyData, aKey);
        return 0;
    }
    return keys->BuildKey(aKeyData, aKey, 0, true);
}

// Compares the entry under the path with stcKeyBuffer, which the caller must have filled. Only the
// first aFieldCount fields count, so with 1 on a two-field index every entry that shares the first
// field passes.
bool TqmServerTableCursor::stcOnEqualKey(int32_t aFieldCount, int32_t aPartialLen)
{
    // A unique key is found without the key filter: one it rejects is not there for this cursor.
    return stcIndexPath->IsOnKey() && stcIndexPath->KeyValid &&
           stcIndexEngine->KeyEngine()->CompareKey(stcKeyBuffer, stcIndexPath->Key, aFieldCount,
                                                   aPartialLen) == 0 &&
           (!KeyFilterActive() || sbcKeyFilter->MatchesBuffer(stcIndexPath->Key));
}

// Gives -1 for a key before the range, 1 for one after it and 0 for one inside. Take a start of
// 10, exclusive, and an end of 20, inclusive: 9 and 10 give -1, 11 and 20 give 0, and 21 gives 1.
// An end that is not valid sets no bound.
int32_t TqmServerTableCursor::stcRangePosition(const uint8_t* aKey)
{
    if (!stcIndexEngine) return 0;
    TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
    if (stcRangeStart.riValid)
    {
        // The range's key is the first operand, so a positive result means that the start lies
        // above aKey. The test for the end below is mirrored for the same reason.
        const int32_t c = keys->CompareKey(stcRangeStart.riKey, aKey, stcRangeStart.riFieldCount,
                                           stcRangeStart.riPartitial);
        if (c > 0 || (c == 0 && stcRangeStart.riExclusive)) return -1;
    }
    if (stcRangeEnd.riValid)
    {
        const int32_t c =
            keys->CompareKey(stcRangeEnd.riKey, aKey, stcRangeEnd.riFieldCount, stcRangeEnd.riPartitial);
        if (c < 0 || (c == 0 && stcRangeEnd.riExclusive)) return 1;
    }
    return 0;
}

void TqmServerTableCursor::stcApplyRangeRule()
{
    if (!stcIndexEngine || !stcIndexPath->KeyValid || !stcIndexPath->IsOnKey()) return;
    const int32_t where = stcRangePosition(stcIndexPath->Key);
    // A place outside the range is moved to the side it lies on. From there a step towards the
    // range enters it through stcMove.
    if (where < 0) stcIndexPath->SetToBof();
    if (where > 0) stcIndexPath->SetToEof();
}

uint32_t TqmServerTableCursor::sbcRangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                                           PqmByteArray aKeyData1, bool aKeyIncl1, int32_t aFieldCount2,
                                           int32_t aPartialLen2, bool aDirectKey2, PqmByteArray aKeyData2,
                                           bool aKeyIncl2)
{
    // The range needs an index, since its ends are keys. Passing null as key data leaves that end
    // open, and both ends are cleared first, so nothing of an earlier range survives.
    if (!stcIndexEngine) return cNoIndexErrorCode;
    stcRangeStart.riValid = stcRangeEnd.riValid = false;
    auto set = [&](TqmRangeInfo& aEnd, int32_t aFieldCount, int32_t aPartialLen, bool aDirect,
                   PqmByteArray aKeyData, bool aIncl) -> uint32_t
    {
        if (!aKeyData) return 0;
        // The end becomes valid only after its key has been built, so a failed build cannot leave
        // an end that counts but holds no proper key.
        if (uint32_t built = stcMakeKey(aDirect, aKeyData, aEnd.riKey)) return built;
        aEnd.riFieldCount = aFieldCount;
        aEnd.riPartitial = aPartialLen;
        aEnd.riExclusive = !aIncl;
        aEnd.riValid = true;
        return 0;
    };
    uint32_t result = set(stcRangeStart, aFieldCount1, aPartialLen1, aDirectKey1, aKeyData1, aKeyIncl1);
    // Both ends from the same data (an equality): the key built for the start serves the end.
    if (result == 0 && aKeyData2 && aKeyData2 == aKeyData1 && aDirectKey2 == aDirectKey1)
    {
        // Only the key is shared. Field count, partial length and inclusion are still taken for
        // the end by itself, so they may differ from those of the start.
        stcIndexEngine->KeyEngine()->CopyKey(stcRangeStart.riKey, stcRangeEnd.riKey);
        stcRangeEnd.riFieldCount = aFieldCount2;
        stcRangeEnd.riPartitial = aPartialLen2;
        stcRangeEnd.riExclusive = !aKeyIncl2;
        stcRangeEnd.riValid = true;
    }
    else if (result == 0)
        result = set(stcRangeEnd, aFieldCount2, aPartialLen2, aDirectKey2, aKeyData2, aKeyIncl2);
    if (result != 0)
    {
        // Both ends or none: if the second key fails, the first is withdrawn too, as half a range
        // would show records the caller meant to exclude.
        stcRangeStart.riValid = stcRangeEnd.riValid = false;
        return result;
    }
    // The next forward step then searches for the start of the range. After a failure the position
    // has not moved.
    stcIndexPath->SetToBof();
    return 0;
}

bool TqmServerTableCursor::sbcRangeSetEqualInteger(int64_t aValue)
{
    // Refuses with false when there is no index or the key engine cannot build a key from the
    // integer; the caller then has to use sbcRangeSet.
    if (!stcIndexEngine) return false;
    TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
    // A refusal leaves the key, so the range stands as it was.
    if (!keys->BuildIntegerKey(aValue, stcRangeStart.riKey)) return false;
    keys->CopyKey(stcRangeStart.riKey, stcRangeEnd.riKey);
    // Both ends hold the same key, compared on one full field and both inclusive. For 42 the range
    // therefore holds just the entries whose first field is 42.
    stcRangeStart.riFieldCount = stcRangeEnd.riFieldCount = 1;
    stcRangeStart.riPartitial = stcRangeEnd.riPartitial = 0;
    stcRangeStart.riExclusive = stcRangeEnd.riExclusive = false;
    stcRangeStart.riValid = stcRangeEnd.riValid = true;
    stcIndexPath->SetToBof();
    return true;
}

void TqmServerTableCursor::sbcRangeReset()
{
    // Just the marks go. The key buffers stay allocated for the next range and the cursor keeps
    // its position.
    stcRangeStart.riValid = stcRangeEnd.riValid = false;
}

uint32_t TqmServerTableCursor::sbcCompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                              PqmByteArray aKeyData1, bool aDirectKey2,
                                              PqmByteArray aKeyData2, int32_t& aResult)
{
    // Zero is also what two equal keys give, so the result has a meaning only when the call
    // returns 0.
    aResult = 0;
    if (!stcIndexEngine) return cNoIndexErrorCode;
    TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
    // Temporary keys are used because stcKeyBuffer and the range keys may be in use by a search or
    // range that has to survive the comparison.
    PqmByteArray k1 = keys->AllocKey();
    PqmByteArray k2 = keys->AllocKey();
    uint32_t result = stcMakeKey(aDirectKey1, aKeyData1, k1);
    if (result == 0) result = stcMakeKey(aDirectKey2, aKeyData2, k2);
    if (result == 0) aResult = keys->CompareKey(k1, k2, aFieldCount, aPartialLen);
    keys->FreeKey(k1);
    keys->FreeKey(k2);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Positioning

void TqmServerTableCursor::sbcSetToBegin()
{
    // Goes before the first entry even when a range is set; the range is taken into account by
    // stcMove on the next step.
    if (stcIndexPath) stcIndexPath->SetToBof();
}

void TqmServerTableCursor::sbcSetToEnd()
{
    if (stcIndexPath) stcIndexPath->SetToEof();
}

uint32_t TqmServerTableCursor::sbcSetToBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    try
    {
        // The bookmark may have been taken under another range, so the place it gives is held
        // against the present one and may end up before the first or after the last entry.
        if (uint32_t result = stcIndexPath->SetToBookmark(aBookmark, aSize)) return result;
        stcApplyRangeRule();
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcGetBookmarkSize(uint32_t& aSize)
{
    // The size comes from the path, so ask again after a change of index.
    aSize = stcIndexPath->BookmarkSize();
    return 0;
}

uint32_t TqmServerTableCursor::sbcGetBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    return stcIndexPath->GetBookmark(aBookmark, aSize);
}

uint32_t TqmServerTableCursor::sbcGetBookmarkUnsealed(PqmByteArray aBookmark, uint32_t aSize)
{
    // The false leaves out the seal; SealBookmark can add it afterwards.
    return stcIndexPath->GetBookmark(aBookmark, aSize, false);
}

uint32_t TqmServerTableCursor::RecordGetStepUnsealed(bool aForward, TqmLockType aLockType, PqmByteArray aData,
                                                     PqmByteArray aBookmark, uint32_t aSize,
                                                     uint32_t& aBookmarkResult)
{
    // The step and the bookmark share one frame, so the bookmark belongs to the record just read.
    // aBookmarkResult is written only when the step succeeds, and a failed bookmark does not
    // change the returned code: callers have to look at both.
    return StayingFrame(
        [&]
        {
            const uint32_t result =
                aForward ? sbcRecordGetNext(aLockType, aData) : sbcRecordGetPrior(aLockType, aData);
            if (result == 0) aBookmarkResult = stcIndexPath->GetBookmark(aBookmark, aSize, false);
            return result;
        });
}

void TqmServerTableCursor::SealBookmark(PqmByteArray aBookmark, uint32_t aSize)
{
    TqmBookmarkHandler::Seal(aBookmark, aSize);
}

uint32_t TqmServerTableCursor::sbcCompareBookmarks(PqmByteArray aBookmark1, PqmByteArray aBookmark2,
                                                   uint32_t aSize, int32_t& aCompResult)
{
    return stcIndexPath->CompareBookmarks(aBookmark1, aBookmark2, aSize, aCompResult);
}

uint32_t TqmServerTableCursor::sbcBookmarkAsVariant(PqmByteArray aBookmark, uint32_t aSize, Variant& aVariant)
{
    // Emptied first, so that a failure does not leave an old value behind.
    aVariant = Variant();
    return stcIndexPath->BookmarkAsVariant(aBookmark, aSize, aVariant);
}

uint32_t TqmServerTableCursor::sbcSetToCursor(TqmAbstractCursor* aCursor)
{
    try
    {
        auto* other = dynamic_cast<TqmServerTableCursor*>(aCursor);
        if (!other) return qmInvalidHandleErrorCode;
        // Both cursors must be on the same table object, and by the next test share one call lock.
        // Only then do a path or a record number of the other one mean the same here.
        if (other->stcTable != stcTable) return cOtherTableErrorCode;
        if (other->CallLock() != CallLock()) return cOtherSessionErrorCode;
        // With the same index the path is copied and no record is read.
        if (other->stcIndexEngine == stcIndexEngine)
            stcIndexPath->Assign(other->stcIndexPath);
        else
        {
            // With different indices the place is carried over by the record: the other cursor
            // reads it into this cursor's buffer, and this path is set from its contents. The read
            // obeys the other cursor's filters and fails if they reject the record.
            const int64_t refNr = other->stcIndexPath->RefNr;
            if (uint32_t result = other->sbcRecordGet(qmltNoLock, sbcRecordBuffer)) return result;
            if (uint32_t result = stcIndexPath->SetToRecord(sbcRecordBuffer, refNr)) return result;
        }
        // The other cursor may have another range, so the new place is checked against this
        // cursor's own.
        stcApplyRangeRule();
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcSetToKey(TqmSearchKeyAction aSearchAction, int32_t aFieldCount,
                                           int32_t aPartialLen, bool aDirectKey, PqmByteArray aKeyData)
{
    try
    {
        if (!stcIndexEngine) return cNoIndexErrorCode;
        if (uint32_t built = stcMakeKey(aDirectKey, aKeyData, stcKeyBuffer)) return built;
        const bool forward = ForwardAction(aSearchAction);
        const bool equal = aSearchAction == skaEqualFirst || aSearchAction == skaEqualLast;
        // A hit leaves the cursor beside the key, not on it, so that the next step in the search
        // direction returns it. With keys 10, 20 and 30, skaGreater 10 ends just before 20 and the
        // next forward step reads 20; skaSmaller 30 ends just after 20 and the next backward step
        // reads 20.
        return UnderContentLock(*this,
                                [&]() -> uint32_t
                                {
                                    bool found =
                                        stcIndexEngine->FindKey(GetActiveTrans(), stcKeyBuffer, aFieldCount,
                                                                aPartialLen, 0, stcIndexPath, aSearchAction,
                                                                KeyFilterActive() ? sbcKeyFilter : nullptr);
                                    // A key filter that rejects every equal key leaves the search on
                                    // the next key, which is not the one sought.
                                    if (found && equal && !stcOnEqualKey(aFieldCount, aPartialLen))
                                        found = false;
                                    if (found && stcIndexPath->IsOnKey())
                                    {
                                        // The search itself knows nothing of the range. A key
                                        // outside it sends the path to one end, and the search for
                                        // an equal key then counts as not found.
                                        stcApplyRangeRule();
                                        if (stcIndexPath->IsOnKey())
                                        {
                                            if (forward)
                                                stcIndexPath->SetToCrackBefore();
                                            else
                                                stcIndexPath->SetToCrackAfter();
                                            return 0;
                                        }
                                        return equal ? cNotFoundErrorCode : 0;
                                    }
                                    // Nothing lies in the search direction, so the cursor goes to
                                    // that end. Only the two equal actions report this as an
                                    // error; skaGreater 30 on the keys above returns 0 and stands
                                    // at the end.
                                    if (forward)
                                        stcIndexPath->SetToEof();
                                    else
                                        stcIndexPath->SetToBof();
                                    return equal ? cNotFoundErrorCode : 0;
                                });
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcSetToFilter(TqmBaseFilterEngine* aFilter, TqmBaseFilterEngine* aKeyFilter,
                                              bool aForward)
{
    try
    {
        return UnderContentLock(
            *this,
            [&]() -> uint32_t
            {
                TqmBaseTransaction* trans = GetActiveTrans();
                TqmBaseFilterEngine* filter = RecordFilterActive() ? sbcFilter : nullptr;
                TqmBaseFilterEngine* keyFilter = KeyFilterActive() ? sbcKeyFilter : nullptr;
                // The walk stops at the first record that aFilter accepts; without aFilter that is
                // the first record it is given. The cursor's own filters go to the engine
                // separately, so both have to agree.
                TqmRecordIterator recIterator = [&](void*, int64_t, uint8_t* aRecord)
                { return !aFilter || aFilter->MatchesBuffer(aRecord) ? rirStop : rirContinue; };
                if (stcIndexEngine && !stcIndexEngine->KeysAreRefs())
                {
                    // Judges the key before its record is handed on, so entries that aKeyFilter
                    // rejects are skipped by their key alone.
                    TqmKeyIterator keyIterator = [&](void*, int64_t, uint8_t* aKey)
                    { return aKeyFilter && !aKeyFilter->MatchesBuffer(aKey) ? kirSkipKey : kirContinue; };
                    // The engine takes the address of the data pointer, so it gets a local copy
                    // and the member keeps pointing to the cursor's own buffer.
                    PqmByteArray data = sbcRecordBuffer;
                    if (aForward)
                        stcIndexEngine->Iterate(trans, stcIndexPath, &data, keyIterator, recIterator, nullptr,
                                                stcRangeStart, stcRangeEnd, filter, keyFilter);
                    else
                        stcIndexEngine->IterateBackward(trans, stcIndexPath, &data, keyIterator, recIterator,
                                                        nullptr, stcRangeStart, stcRangeEnd, filter,
                                                        keyFilter);
                    // A stopped walk leaves the path on the entry that matched; if it ran out, the
                    // path is not on a key.
                    return stcIndexPath->IsOnKey() ? 0 : qmNoCurrentRecordErrorCode;
                }
                // Zero serves twice: going in, it starts the walk at the outer end of the table,
                // and coming out, it says that no record matched.
                int64_t refNr = 0;
                PqmByteArray data = sbcRecordBuffer;
                if (aForward)
                    stcTable->RecordEngine()->Iterate(trans, refNr, &data, recIterator, nullptr, filter);
                else
                    stcTable->RecordEngine()->IterateBackward(trans, refNr, &data, recIterator, nullptr,
                                                              filter);
                if (refNr == 0)
                {
                    stcIndexPath->SetToEof();
                    return qmNoCurrentRecordErrorCode;
                }
                // The walk gave only a record number and its contents, so the path is made from
                // these and, where there is an index, matched with it before it is trusted.
                stcIndexPath->SetToRecord(sbcRecordBuffer, refNr);
                if (stcIndexEngine) stcIndexEngine->ValidateIndexPath(trans, stcIndexPath);
                return stcIndexPath->IsOnKey() ? 0 : qmNoCurrentRecordErrorCode;
            });
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// ---------------------------------------------------------------------------------------------------
// Reading

void TqmServerTableCursor::NotifyRecordGetListeners(TqmLockType aLockType, PqmByteArray aData)
{
    // Told after the event, with the lock type, the data and the record number. The answer is
    // dropped, so a listener cannot undo a read.
    NotifyCursorExtenders(eaRecordGet, false,
                          {TqmEngineArg(int32_t(aLockType)), TqmEngineArg(static_cast<void*>(aData)),
                           TqmEngineArg(stcIndexPath->RefNr)});
}

uint32_t TqmServerTableCursor::NotifyCursorExtenders(TqmEngineAction aAction, bool aBefore,
                                                     std::initializer_list<TqmEngineArg> aArgs)
{
    // Referential integrity first, on the deadline of the operation that caused it.
    if (stcRefIntEngine)
    {
        uint32_t result;
        // The freeze and its release must pair up. For that reason an exception is turned into a
        // code here instead of travelling on past the release below.
        qmFreezeTimeout();
        try
        {
            result = stcRefIntEngine->Notify(aAction, aBefore, TqmEngineArgs(aArgs.begin(), aArgs.size()));
        }
        catch (...)
        {
            result = asoConvertException();
        }
        qmUnfreezeTimeout();
        // A refusal by referential integrity ends the call, and the other extenders do not hear of
        // the action.
        if (result != 0) return result;
    }
    return NotifyExtenders(aAction, aBefore, aArgs);
}

namespace
{

// True when the key aRecord gives is not aKey: the record does not belong to an entry of that key. Kept
// apart: its key buffer would otherwise be set up on every step.
[[gnu::noinline]] bool BuiltKeyDiffers(TqmBaseKeyEngine* aKeys, const uint8_t* aRecord, int64_t aRefNr,
                                       const uint8_t* aKey)
{
    // Most keys fit on the stack: a read pays no pool round trip for the check.
    alignas(8) uint8_t local[256];
    // A key of up to 256 bytes uses the local array; one of 300 comes from the key engine and has
    // to go back to it on both ways out.
    PqmByteArray key = aKeys->KeyLength() <= sizeof(local) ? local : aKeys->AllocKey();
    bool differs;
    // If the key cannot be built from the record, the answer is "no difference", and the caller
    // accepts the record.
    try
    {
        // The same bytes are the same key; other bytes may still compare equal.
        differs = aKeys->BuildKey(aRecord, key, aRefNr, true) == 0 &&
                  std::memcmp(key, aKey, size_t(aKeys->KeyLength())) != 0 &&
                  aKeys->CompareKey(key, aKey) != 0;
    }
    catch (...)
    {
        if (key != local) aKeys->FreeKey(key);
        throw;
    }
    if (key != local) aKeys->FreeKey(key);
    return differs;
}

} // namespace

void TqmServerTableCursor::stcCheckPathKey(const uint8_t* aRecord)
{
    // Without an index, off an entry or without a valid key there is nothing to compare with, so
    // the check passes silently.
    if (!aRecord || !stcIndexEngine || !stcIndexPath->IsOnKey() || !stcIndexPath->KeyValid) return;
    // The record must carry the key of the entry that led to it: another key is a damaged record or
    // index, whose record is never handed out as if it were the entry's.
    TqmBaseKeyEngine* keys = stcIndexEngine->KeyEngine();
    // The quick comparison settles the matter when it says yes. A no is not yet proof, so the key
    // is then built and compared properly before the record is called damaged.
    if (keys->RecordCarriesKey(aRecord, stcIndexPath->Key) ||
        !BuiltKeyDiffers(keys, aRecord, stcIndexPath->RefNr, stcIndexPath->Key))
        return;
    throw EqmServerEngineException(
        cCorruptFileErrorCode,
        u"Record %d of table \"%s\" does not carry the key of its entry in index \"%s\"",
        {stcIndexPath->RefNr, stcTable->FullName(), stcIndexEngine->IndexName()});
}

void TqmServerTableCursor::stcReadPathRecord(TqmBaseTransaction* aTrans, PqmByteArray aData)
{
    const int64_t refNr = stcIndexPath->RefNr;
    // The memo is chosen by the record's block, so neighbouring records of one block can share
    // what was remembered about it.
    stcTable->RecordEngine()->ReadRecordRemembered(aTrans, refNr, aData,
                                                   stcRecordMemos.For(qmRefNrBlock(refNr)));
    stcCheckPathKey(aData);
}

uint32_t TqmServerTableCursor::stcReadCurrent(TqmBaseTransaction* aTrans, PqmByteArray aData, bool& aFiltered)
{
    // Set only when the record filter rejected the record, which tells that case from other
    // sources of the same code.
    aFiltered = false;
    const bool filtered = RecordFilterActive();
    // The caller's buffer is used when there is one. Otherwise the cursor's own serves if a filter
    // has to see the record. With neither, nothing is read and the call succeeds on the position
    // alone.
    PqmByteArray target = aData ? aData : (filtered ? sbcRecordBuffer : nullptr);
    if (!target) return 0;
    stcReadPathRecord(aTrans, target);
    if (filtered)
    {
        ++sbcReadOrgOverride;
        const bool matches = sbcFilter->MatchesBuffer(target);
        --sbcReadOrgOverride;
        if (!matches)
        {
            aFiltered = true;
            return qmNoCurrentRecordErrorCode;
        }
    }
    return 0;
}

uint32_t TqmServerTableCursor::stcReadChecked(TqmBaseTransaction* aTrans, PqmByteArray aData)
{
    // The order counts: the path is brought up to date with the index, then its state is tested,
    // then the key filter judges the key, and only then is the record read.
    if (stcIndexEngine) stcIndexEngine->ValidateIndexPath(aTrans, stcIndexPath);
    if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
    // A path without a valid key fails an active key filter, since there is nothing for it to
    // judge.
    if (KeyFilterActive() && (!stcIndexPath->KeyValid || !sbcKeyFilter->MatchesBuffer(stcIndexPath->Key)))
        return qmNoCurrentRecordErrorCode;
    bool filtered;
    return stcReadCurrent(aTrans, aData, filtered);
}

uint32_t TqmServerTableCursor::sbcRecordGet(TqmLockType aLockType, PqmByteArray aData)
{
    bool newLock = false;
    TqmTableLockContainer* locks = stcTable->Locks();
    uint32_t result;
    try
    {
        if (aLockType != qmltNoLock)
        {
            // Tested before the lock is requested, so that a cursor that is not on a record does
            // not lock a number that means nothing.
            if (uint32_t state = stcIndexPath->CheckCurrentState()) return state;
            const TqmLockResult granted = locks->GetRecordLock(GetActiveTrans(), this, stcIndexPath->RefNr,
                                                               false, &sbcLockFailureReason);
            if (!qmLockGranted(granted)) return sbcLockFailureError(qmRecordLockedErrorCode);
            // Remembered so that a failed read gives back just the lock taken here. One the cursor
            // held before this call must stay.
            newLock = granted == lrGrantedNew;
        }
        // Read once the lock is held: the image is the latest committed one.
        result = UnderContentLock(*this, [&]() { return stcReadChecked(GetActiveTrans(), aData); });
    }
    catch (...)
    {
        result = asoConvertException();
    }
    if (result != 0)
    {
        if (newLock) locks->ReleaseRecordLock(this, stcIndexPath->RefNr, nullptr);
        return result;
    }
    // Listeners hear of it after the content lock is released, and only when the read succeeded.
    NotifyRecordGet(aLockType, aData);
    return 0;
}

uint32_t TqmServerTableCursor::stcMove(bool aForward, PqmByteArray aData)
{
    const uint32_t endCode = aForward ? qmAtEofErrorCode : qmAtBofErrorCode;
    // A cursor already at the end it is heading for answers at once, without a content lock.
    if (aForward ? stcIndexPath->IsEof() : stcIndexPath->IsBof()) return endCode;
    uint32_t result = 0;
    try
    {
        result = UnderContentLock(
            *this,
            [&]() -> uint32_t
            {
                TqmBaseTransaction* trans = GetActiveTrans();
                // The near end is where a walk enters the range and the far end is where it
                // leaves. Going backward the two change places, so the code below serves both
                // directions.
                TqmRangeInfo& nearEnd = aForward ? stcRangeStart : stcRangeEnd;
                TqmRangeInfo& farEnd = aForward ? stcRangeEnd : stcRangeStart;
                PqmByteArray data = aData;
                // The cursor's own buffer steps in when the caller wants no data but a filter or a
                // far range end is in play. The filter call further down relies on data not being
                // null.
                if (!data && (RecordFilterActive() || farEnd.riValid)) data = sbcRecordBuffer;
                TqmBaseFilterEngine* keyFilter = KeyFilterActive() ? sbcKeyFilter : nullptr;
                uint32_t code = 0;
                const bool filtered = RecordFilterActive();
                // The time limit gets the address of the local code, so it has to end before this
                // scope does; the guard below sees to that on an exception too.
                if (filtered) sbcFilterBeginTimeout(&code);
                TAtScopeEnd endLimit{[&]
                                     {
                                         if (filtered) sbcFilterEndTimeout();
                                     }};
                uint32_t status = 0;
                // Entering the range from its outer end.
                if (stcIndexEngine && nearEnd.riValid &&
                    (aForward ? stcIndexPath->IsBof() : stcIndexPath->IsEof()))
                {
                    // Forward with a start of 10, an exclusive start seeks the first key above 10
                    // and an inclusive one accepts 10 itself. The path is then put just beside the
                    // key found, so that the first step of the loop lands on it and does not skip
                    // it.
                    const TqmSearchKeyAction action =
                        aForward ? (nearEnd.riExclusive ? skaGreater : skaGreaterEqual)
                                 : (nearEnd.riExclusive ? skaSmaller : skaSmallerEqual);
                    const bool found =
                        stcIndexEngine->FindKey(trans, nearEnd.riKey, nearEnd.riFieldCount,
                                                nearEnd.riPartitial, 0, stcIndexPath, action, keyFilter);
                    if (!found || (aForward ? stcIndexPath->IsEof() : stcIndexPath->IsBof()))
                        status = endCode;
                    else if (aForward)
                        stcIndexPath->SetToCrackBefore();
                    else
                        stcIndexPath->SetToCrackAfter();
                }
                // One round is one entry. The loop goes round again only when the record filter
                // rejects the record and the time limit has not run out.
                while (status == 0)
                {
                    if (stcIndexEngine)
                    {
                        // A step within the remembered leaf and the read from the remembered record block
                        // share one buffer manager lock (where no key filter or range end has to judge a
                        // key under it); anything else goes the long way, after it.
                        bool moved = false, read = false;
                        if (!keyFilter)
                        {
                            // Held just for this block. Both fast calls may decline, which leaves
                            // moved or read false, and the slower calls after the block then do
                            // the work without this lock.
                            TqmBufferManagerLock lock(stcIndexEngine->IndexFile()->_File()->fiBufMgr);
                            moved = stcIndexEngine->MoveKeyRemembered(trans, stcIndexPath, nullptr, aForward);
                            if (moved && data && !farEnd.riValid && stcIndexPath->IsOnKey())
                            {
                                // Only for an entry that needs no further judging: without a far
                                // range end, the entry reached is sure to be the one whose record
                                // is wanted.
                                const int64_t refNr = stcIndexPath->RefNr;
                                read = stcTable->RecordEngine()->ReadRecordFromMemo(
                                    trans, refNr, data, stcRecordMemos.For(qmRefNrBlock(refNr)));
                            }
                        }
                        if (!moved)
                            moved = aForward ? stcIndexEngine->NextKey(trans, stcIndexPath, keyFilter)
                                             : stcIndexEngine->PrevKey(trans, stcIndexPath, keyFilter);
                        if (!moved || !stcIndexPath->IsOnKey())
                            status = endCode;
                        else if (farEnd.riValid)
                        {
                            // The range's key comes first: a partial length may be its length.
                            const int32_t c = -stcIndexEngine->KeyEngine()->CompareKey(
                                farEnd.riKey, stcIndexPath->Key, farEnd.riFieldCount, farEnd.riPartitial);
                            // The sign was turned, so c is positive when the entry lies above the
                            // far end. With an end of 20 going forward, 25 gives a positive c and
                            // ends the walk, while 20 itself gives 0 and ends it only if the end
                            // is exclusive.
                            if ((aForward ? c > 0 : c < 0) || (c == 0 && farEnd.riExclusive))
                                status = endCode;
                        }
                        if (status == 0 && data)
                        {
                            // The fast read has not yet compared the record with its key;
                            // stcReadPathRecord does so itself. Either way no record leaves here
                            // unchecked.
                            if (read)
                                stcCheckPathKey(data);
                            else
                                stcReadPathRecord(trans, data);
                        }
                    }
                    else
                    {
                        // Without an index the step goes to the neighbouring record in the
                        // engine's order. Starting from 0 means coming in from the outer end, and
                        // a 0 that comes back means there is no further record.
                        int64_t refNr = 0;
                        PqmByteArray target = data ? data : sbcRecordBuffer;
                        const int64_t from =
                            stcIndexPath->IsBof() || stcIndexPath->IsEof() ? 0 : stcIndexPath->RefNr;
                        stcTable->RecordEngine()->ReadAdjacentRemembered(trans, from, refNr, target, aForward,
                                                                         stcRecordMemos);
                        if (refNr == 0)
                            status = endCode;
                        else
                        {
                            // Cleared first, so that nothing of the previous place remains beside
                            // the new record number.
                            stcIndexPath->Clear();
                            stcIndexPath->RefNr = refNr;
                            stcIndexPath->Position = ippOnKey;
                        }
                    }
                    if (status == endCode)
                    {
                        // The cursor is parked at the end, which lets the next call in this
                        // direction return from the test at the top.
                        if (aForward)
                            stcIndexPath->SetToEof();
                        else
                            stcIndexPath->SetToBof();
                        break;
                    }
                    if (!filtered) break;
                    ++sbcReadOrgOverride;
                    const bool matches = sbcFilter->MatchesBuffer(data);
                    --sbcReadOrgOverride;
                    if (matches) break;
                    // Looked at only after a rejected record: a matching record ends the loop
                    // first, and a filter that rejects long runs of records cannot run without
                    // limit.
                    if (sbcFilterCheckTimeout(code))
                    {
                        status = code;
                        break;
                    }
                }
                // A limit that ran out while the last record was judged still counts, even though
                // that record matched.
                if (status == 0 && code != 0) status = code;
                return status;
            });
    }
    catch (...)
    {
        result = asoConvertException();
    }
    return result;
}

uint32_t TqmServerTableCursor::stcStep(bool aForward, TqmLockType aLockType, PqmByteArray aData)
{
    // A step off the table's only record, outside any transaction (a one-row result read to its end):
    // its block's memo tells while the file is unchanged, with no content lock and no block.
    if (!stcIndexEngine && !stcTransLink && stcIndexPath->IsOnKey() && !RecordFilterActive() &&
        !GetActiveTrans() &&
        stcTable->RecordEngine()->SoleRecordRemembered(nullptr, stcIndexPath->RefNr, stcRecordMemos))
    {
        // The only record lies behind the cursor whichever way it steps, so the step ends at that
        // side.
        if (aForward)
            stcIndexPath->SetToEof();
        else
            stcIndexPath->SetToBof();
        return aForward ? qmAtEofErrorCode : qmAtBofErrorCode;
    }
    TqmTableLockContainer* locks = stcTable->Locks();
    for (;;)
    {
        // Reaching the end, or an error, goes straight to the caller. No record lock has been
        // requested for this round yet.
        if (uint32_t moved = stcMove(aForward, aData)) return moved;
        if (aLockType == qmltNoLock) break;
        const TqmLockResult granted =
            locks->GetRecordLock(GetActiveTrans(), this, stcIndexPath->RefNr, false, &sbcLockFailureReason);
        if (!qmLockGranted(granted))
        {
            // The next call meets the same record again.
            if (aForward)
                stcIndexPath->SetToCrackBefore();
            else
                stcIndexPath->SetToCrackAfter();
            return sbcLockFailureError(qmRecordLockedErrorCode);
        }
        // The record was read before its lock was granted: whoever held the lock may have changed or
        // deleted it since. Read again, under the lock.
        uint32_t reread;
        try
        {
            reread = UnderContentLock(*this, [&]() { return stcReadChecked(GetActiveTrans(), aData); });
        }
        catch (...)
        {
            reread = asoConvertException();
        }
        // Take records 5, 6 and 7 with the cursor on 5. It moves to 6 and gets the lock, but 6 was
        // deleted meanwhile, so the read fails with the deleted code. The new lock on 6 is
        // released and the loop moves on to 7.
        if (reread == 0) break;
        if (granted == lrGrantedNew) locks->ReleaseRecordLock(this, stcIndexPath->RefNr, nullptr);
        // Gone from the cursor's view meanwhile: the step goes on from its place.
        if (reread != qmKeyDeletedErrorCode && reread != qmNoCurrentRecordErrorCode) return reread;
    }
    // Reached once for each successful step, so listeners do not hear of records that were passed
    // over.
    NotifyRecordGet(aLockType, aData);
    return 0;
}

uint32_t TqmServerTableCursor::sbcRecordGetNext(TqmLockType aLockType, PqmByteArray aData)
{
    return stcStep(true, aLockType, aData);
}

uint32_t TqmServerTableCursor::sbcRecordGetPrior(TqmLockType aLockType, PqmByteArray aData)
{
    return stcStep(false, aLockType, aData);
}

uint32_t TqmServerTableCursor::sbcRecordGetForKey(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey,
                                                  PqmByteArray aKeyData, PqmByteArray aData, bool aMatchFirst,
                                                  bool aFirstCall)
{
    try
    {
        if (!stcIndexEngine) return cNoIndexErrorCode;
        // Built again on every call, as stcKeyBuffer may have been used by another search since. A
        // caller that continues a run has to pass the same key each time.
        if (uint32_t built = stcMakeKey(aDirectKey, aKeyData, stcKeyBuffer)) return built;
        return UnderContentLock(
            *this,
            [&]() -> uint32_t
            {
                TqmBaseTransaction* trans = GetActiveTrans();
                TqmBaseFilterEngine* keyFilter = KeyFilterActive() ? sbcKeyFilter : nullptr;
                uint32_t code = 0;
                const bool filtered = RecordFilterActive();
                if (filtered) sbcFilterBeginTimeout(&code);
                TAtScopeEnd endLimit{[&]
                                     {
                                         if (filtered) sbcFilterEndTimeout();
                                     }};
                // The first call searches; later calls step on from the entry the path is still
                // on. A local copy is used, since after the search a record rejected by the filter
                // also has to be followed by a step and not by the same search again.
                bool first = aFirstCall;
                uint32_t status = 0;
                for (;;)
                {
                    bool found;
                    if (first)
                    {
                        found = stcIndexEngine->FindKey(
                                    trans, stcKeyBuffer, aFieldCount, aPartialLen, 0, stcIndexPath,
                                    aMatchFirst ? skaEqualFirst : skaEqualLast, keyFilter) &&
                                stcOnEqualKey(aFieldCount, aPartialLen);
                        first = false;
                    }
                    else
                    {
                        found = (aMatchFirst ? stcIndexEngine->NextKey(trans, stcIndexPath, keyFilter)
                                             : stcIndexEngine->PrevKey(trans, stcIndexPath, keyFilter)) &&
                                stcOnEqualKey(aFieldCount, aPartialLen);
                    }
                    // An entry with the right key that lies outside the range is treated as
                    // absent.
                    if (found && stcRangePosition(stcIndexPath->Key) != 0) found = false;
                    if (!found)
                    {
                        // aMatchFirst runs through the equal entries forward and its opposite
                        // backward, so the cursor is parked at the end it was heading for.
                        if (aMatchFirst)
                            stcIndexPath->SetToEof();
                        else
                            stcIndexPath->SetToBof();
                        status = cNotFoundErrorCode;
                        break;
                    }
                    // Null only when there is neither a caller's buffer nor a record filter, so
                    // the filter below is sure to get a record.
                    PqmByteArray target = aData ? aData : (filtered ? sbcRecordBuffer : nullptr);
                    if (target) stcReadPathRecord(trans, target);
                    if (!filtered || sbcFilter->MatchesBuffer(target))
                    {
                        NotifyRecordGet(qmltNoLock, aData);
                        break;
                    }
                    if (sbcFilterCheckTimeout(code))
                    {
                        status = code;
                        break;
                    }
                }
                return status;
            });
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcRecNoGet(uint32_t& aRecNo, bool aFlipOrder)
{
    aRecNo = 0;
    try
    {
        TqmBaseTransaction* trans = GetActiveTrans();
        TqmBaseFilterEngine* filter = RecordFilterActive() ? sbcFilter : nullptr;
        // With an index the number counts within the range and both filters. Without one it is the
        // record's place in the engine's order under the record filter.
        if (stcIndexEngine)
            return stcIndexEngine->RecNoGet(trans, stcIndexPath, stcRangeStart, stcRangeEnd, filter,
                                            KeyFilterActive() ? sbcKeyFilter : nullptr, aRecNo, aFlipOrder);
        return stcTable->RecordEngine()->RecNoGet(trans, stcIndexPath->RefNr, filter, aRecNo, aFlipOrder);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerTableCursor::sbcRecNoSet(uint32_t aRecNo, bool aFlipOrder)
{
    try
    {
        TqmBaseTransaction* trans = GetActiveTrans();
        TqmBaseFilterEngine* filter = RecordFilterActive() ? sbcFilter : nullptr;
        if (stcIndexEngine)
            return stcIndexEngine->RecNoSet(trans, aRecNo, stcIndexPath, stcRangeStart, stcRangeEnd, filter,
                                            KeyFilterActive() ? sbcKeyFilter : nullptr, aFlipOrder);
        // The index engine moves the path by itself. The record engine only returns a number, so
        // here the path is set by hand, also for the two codes that mean a place beyond either
        // end.
        int64_t refNr = 0;
        const uint32_t result = stcTable->RecordEngine()->RecNoSet(trans, aRecNo, refNr, filter, aFlipOrder);
        if (result == 0)
        {
            stcIndexPath->Clear();
            stcIndexPath->RefNr = refNr;
            stcIndexPath->Position = ippOnKey;
        }
        else if (result == qmAtBofErrorCode)
            stcIndexPath->SetToBof();
        else if (result == qmAtEofErrorCode)
            stcIndexPath->SetToEof();
        return result;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// Counts by finding the last record in view and asking for its number: if that is record 5, the
// count is 5. If the number cannot be had, the records are walked and counted one by one. The
// cursor's position is saved and put back.
uint32_t TqmServerTableCursor::stcCountRecords(TqmRecordCountOption aOption, uint32_t& aCount)
{
    aCount = 0;
    TqmBaseIndexPath* saved = stcIndexPath->Duplicate();
    TqmBaseFilterEngine* filter = sbcFilter;
    TqmBaseFilterEngine* keyFilter = sbcKeyFilter;
    const bool unfiltered = aOption == rcoRangedKeyCount;
    // This option counts the range alone, so both filters are set aside and restored below, also
    // after an exception.
    if (unfiltered) sbcFilter = sbcKeyFilter = nullptr;
    // A count may have to pass over many rejected records, and a time limit in the middle would
    // end it with a partial number.
    sbcDisableFilterTimeout();
    uint32_t result = 0;
    try
    {
        stcIndexPath->SetToEof();
        // No data is wanted, only the position. Running into the beginning means that nothing is
        // in view, which is a valid count of 0 and not an error.
        result = sbcRecordGetPrior(qmltNoLock, nullptr);
        if (result == qmAtBofErrorCode)
            result = 0;
        else if (result == 0)
        {
            if (sbcRecNoGet(aCount, false) != 0)
            {
                aCount = 0;
                stcIndexPath->SetToBof();
                while (sbcRecordGetNext(qmltNoLock, nullptr) == 0)
                    ++aCount;
            }
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    sbcEnableFilterTimeout();
    if (unfiltered)
    {
        sbcFilter = filter;
        sbcKeyFilter = keyFilter;
    }
    // Put back after a failure too, so a count does not move the cursor.
    stcIndexPath->Assign(saved);
    qmFree(saved);
    return result;
}

uint32_t TqmServerTableCursor::sbcGetRecordCount(TqmRecordCountOption aOption, uint32_t& aRecCount,
                                                 bool aEstimate)
{
    aRecCount = 0;
    try
    {
        return UnderContentLock(
            *this,
            [&]() -> uint32_t
            {
                TqmBaseTransaction* trans = GetActiveTrans();
                // The cases below go from cheap to costly: a stored total where it answers the
                // question, then an estimate if the caller allows one, and last the exact count.
                const bool anyFilter = RecordFilterActive() || KeyFilterActive();
                const bool ranged = stcRangeStart.riValid || stcRangeEnd.riValid;
                if (!stcIndexEngine)
                {
                    if ((aOption == rcoServerFilteredKeyCount || aOption == rcoClientFilteredKeyCount) &&
                        anyFilter)
                        return stcCountRecords(aOption, aRecCount);
                    stcTable->RecordEngine()->GetRecordCount(trans, aRecCount);
                    return 0;
                }
                if (aOption == rcoTotalRecordCount)
                {
                    stcTable->RecordEngine()->GetRecordCount(trans, aRecCount);
                    return 0;
                }
                // Without a range or a filter the number of keys in the index is already the
                // answer to the remaining options.
                if (aOption == rcoTotalKeyCount || !(ranged || anyFilter))
                {
                    stcIndexEngine->GetKeyCount(trans, aRecCount);
                    return 0;
                }
                // The estimate is given the two range ends but no filter, so a filter does not
                // lower it.
                if (aEstimate)
                    return stcIndexEngine->EstimateRecordCount(trans, stcRangeStart, stcRangeEnd, aRecCount,
                                                               false);
                return stcCountRecords(aOption, aRecCount);
            });
    }
    catch (...)
    {
        return asoConvertException();
    }
}

void TqmServerTableCursor::sbcIterate(PPqmByteArray aData, const TqmKeyIterator& aKeyIterator,
                                      const TqmRecordIterator& aRecIterator, bool aBackward, void* aCookie,
                                      int32_t aGroupFields)
{
    // Raised with the code alone, the exception takes the conflict's description the lock left.
    if (uint32_t locked = sbcBeginContentLock(false, false)) throw EqmServerEngineException(int64_t(locked));
    // Marks the cursor as busy for the whole walk. Both ways out lower the count and end the
    // content lock; unlike the positioning calls, this one lets exceptions reach the caller.
    ++stcInUseCount;
    try
    {
        TqmBaseTransaction* trans = GetActiveTrans();
        TqmBaseFilterEngine* filter = RecordFilterActive() ? sbcFilter : nullptr;
        TqmBaseFilterEngine* keyFilter = KeyFilterActive() ? sbcKeyFilter : nullptr;
        if (stcIndexEngine)
        {
            // The walk moves this cursor's path: each record handed on is checked against its entry.
            TqmRecordIterator checked;
            // Without a record iterator the wrapper stays empty, so the engine sees that none was
            // given.
            if (aRecIterator)
                checked = [&](void* aIterCookie, int64_t aRefNr, uint8_t* aRecord)
                {
                    stcCheckPathKey(aRecord);
                    return aRecIterator(aIterCookie, aRefNr, aRecord);
                };
            if (aBackward)
                stcIndexEngine->IterateBackward(trans, stcIndexPath, aData, aKeyIterator, checked, aCookie,
                                                stcRangeStart, stcRangeEnd, filter, keyFilter, aGroupFields);
            else
                stcIndexEngine->Iterate(trans, stcIndexPath, aData, aKeyIterator, checked, aCookie,
                                        stcRangeStart, stcRangeEnd, filter, keyFilter, aGroupFields);
        }
        else
        {
            // Starts at the outer end and comes back with the record on which the walk stopped, or
            // 0 if it ran through. The path is then set to match.
            int64_t refNr = 0;
            if (aBackward)
                stcTable->RecordEngine()->IterateBackward(trans, refNr, aData, aRecIterator, aCookie, filter);
            else
                stcTable->RecordEngine()->Iterate(trans, refNr, aData, aRecIterator, aCookie, filter);
            if (refNr == 0)
            {
                if (aBackward)
                    stcIndexPath->SetToBof();
                else
                    stcIndexPath->SetToEof();
            }
            else
            {
                stcIndexPath->Clear();
                stcIndexPath->RefNr = refNr;
                stcIndexPath->Position = ippOnKey;
            }
        }
    }
    catch (...)
    {
        --stcInUseCount;
        sbcEndContentLock();
        throw;
    }
    --stcInUseCount;
    sbcEndContentLock();
}

size_t TqmServerTableCursor::IterateEqualIntegers(std::span<const int64_t> aValues, PPqmByteArray aData,
                                                  const TqmKeyIterator& aKeyIterator,
                                                  const TqmRecordIterator& aRecIterator, void* aCookie)
{
    // Walks the entries of several integers in turn and returns how many of them were dealt with.
    // Without an index or without values it returns 0 and takes no lock. A single content lock
    // covers the whole run.
    if (!stcIndexEngine || aValues.empty()) return 0;
    // Raised with the code alone, the exception takes the conflict's description the lock left.
    if (uint32_t locked = sbcBeginContentLock(false, false)) throw EqmServerEngineException(int64_t(locked));
    ++stcInUseCount;
    // Undoes the two steps above however the function is left, as exceptions from the iterators or
    // from the transaction check pass through here.
    struct TRelease
    {
        TqmServerTableCursor* Cursor;
        ~TRelease()
        {
            --Cursor->stcInUseCount;
            Cursor->sbcEndContentLock();
        }
    } release{this};
    TqmBaseTransaction* trans = GetActiveTrans();
    TqmBaseFilterEngine* filter = RecordFilterActive() ? sbcFilter : nullptr;
    TqmBaseFilterEngine* keyFilter = KeyFilterActive() ? sbcKeyFilter : nullptr;
    // Each walk leaves a pointer into a block where it found none: every walk starts from the caller's.
    const PqmByteArray given = aData ? *aData : nullptr;
    bool stopped = false;
    // Each wrapper captures one pointer to this struct and through it reaches the cursor, the
    // caller's iterators and the common stop flag. It lives on this stack frame, so the wrappers
    // must not be kept beyond the call.
    struct TCheck
    {
        TqmServerTableCursor* Cursor;
        const TqmRecordIterator* Iterator;
        const TqmKeyIterator* KeyIterator;
        bool* Stopped;
    } check{this, &aRecIterator, &aKeyIterator, &stopped};
    TqmKeyIterator keys;
    if (aKeyIterator)
        keys = [c = &check](void* aIterCookie, int64_t aRefNr, uint8_t* aKey)
        {
            const TqmKeyIteratorResult result = (*c->KeyIterator)(aIterCookie, aRefNr, aKey);
            // A stop ends the walk for the current number; the flag carries it further, so that
            // the next number is not begun.
            if (result == kirStop) *c->Stopped = true;
            return result;
        };
    // As sbcIterate: each record handed on is checked against the entry that led to it.
    TqmRecordIterator checked;
    if (aRecIterator)
        checked = [c = &check](void* aIterCookie, int64_t aRefNr, uint8_t* aRecord)
        {
            c->Cursor->stcCheckPathKey(aRecord);
            const TqmRecordIteratorResult result = (*c->Iterator)(aIterCookie, aRefNr, aRecord);
            if (result == rirStop) *c->Stopped = true;
            return result;
        };
    size_t taken = 0;
    bool started = false;
    // Called before each walk: counts the walk before it, then sets the next number's range.
    auto next = [&]
    {
        // For the values 7, 9 and 12 the first call sets the range to 7 with taken at 0. The
        // second counts 7 and sets 9, the third counts 9 and sets 12, and the fourth brings taken
        // to 3 and ends the run. If 9 is refused, taken stays 1, the position at which the caller
        // can go on by other means.
        if (started) ++taken;
        started = true;
        if (taken == aValues.size() || stopped) return false;
        // As the lock each walk would take: a transaction that failed meanwhile ends the run.
        if (taken > 0 && trans)
            if (uint32_t state = trans->CheckState()) throw EqmServerEngineException(state, u"");
        // A refusal leaves the key, so the range stands on the number walked last.
        if (!TqmServerTableCursor::sbcRangeSetEqualInteger(aValues[taken])) return false;
        if (aData) *aData = given;
        return true;
    };
    stcIndexEngine->IterateRanges(trans, stcIndexPath, aData, keys, checked, aCookie, next, stcRangeStart,
                                  stcRangeEnd, filter, keyFilter);
    // The cursor is left with the range of the number walked last, so a caller who wants the whole
    // index back has to reset it.
    return taken;
}

uint32_t TqmServerTableCursor::sbcAutoIncGet()
{
    TqmBaseAutoIncEngine* engine = stcTable->AutoIncEngine();
    // A table without an auto-increment engine gives 0, as seen from the active transaction there
    // is no value to read.
    return engine ? engine->ReadAutoIncValue(GetActiveTrans()) : 0;
}

int64_t TqmServerTableCursor::sacGetRefNr()
{
    // 0 means that there is no path, for instance after stcForgetTable.
    return stcIndexPath ? stcIndexPath->RefNr : 0;
}

void TqmServerTableCursor::sacSetRefNr(int64_t aRefNr)
{
    // Takes the number as given and reads nothing, so it is up to the caller that such a record
    // exists. The key of the former place is cleared with the rest of the path.
    stcIndexPath->Clear();
    stcIndexPath->RefNr = aRefNr;
    stcIndexPath->Position = ippOnKey;
}

uint32_t TqmServerTableCursor::sacGetRecordByID(int64_t aRefNr, PqmByteArray aRecordBuffer)
{
    return UnderContentLock(*this,
                            [&]() -> uint32_t
                            {
                                // Reads by number alone, without regard to the range or the
                                // filters, and then moves the path to that record. There is no
                                // catch here, so a read that throws reaches the caller as an
                                // exception.
                                stcTable->RecordEngine()->ReadRecord(GetActiveTrans(), aRefNr, aRecordBuffer);
                                return stcIndexPath->SetToRecord(aRecordBuffer, aRefNr);
                            });
}

bool TqmServerTableCursor::sacHasKey(int32_t aIndex, const Variant& aValue)
{
    if (!stcIndexEngine) return false;
    try
    {
        // The value is placed in the cursor's own record buffer so that a key can be built from
        // it, which overwrites what the buffer held. A value that the field cannot take gives
        // false, as no entry could match it.
        stcTable->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(sbcRecordBuffer, aIndex, aValue);
    }
    catch (...)
    {
        return false;
    }
    if (stcIndexEngine->KeyEngine()->BuildKey(sbcRecordBuffer, stcKeyBuffer, 0, true) != 0) return false;
    bool found = false;
    UnderContentLock(*this,
                     [&]() -> uint32_t
                     {
                         // Only the first field of the index is compared, and neither the key
                         // filter nor the range is consulted. The search works on the cursor's own
                         // path, so asking may move the cursor.
                         found = stcIndexEngine->FindKey(GetActiveTrans(), stcKeyBuffer, 1, 0, 0,
                                                         stcIndexPath, skaAnyEqual, nullptr);
                         return 0;
                     });
    return found;
}

} // namespace qm
