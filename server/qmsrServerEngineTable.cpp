/*
 * Implements an open table as a tree: a root table owns the files, the dictionary and the stream
 * engine, and nested tables run their own engines over the root's files. Opening and building both
 * go from files to block access, engines and children, and srtCloseFiles takes the same layers
 * down again; both call it before they start. Ending or rolling back a transaction walks the tree
 * from the table it is called on down to the leaves. Cursors, transaction links and remembered
 * passwords each have a padlock of their own, and the folder's table lock guards the name under
 * which a root table is registered.
 */
#include "server/qmsrServerEngineTable.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllIntrusiveList.h"
#include "foundation/qmllStreams.h"
#include "platform/AsciiText.h"
#include "platform/FileSystem.h"
#include "platform/Format.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTableLinks.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmseAutoIncEngineBase.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseFulltextEngineBase.h"
#include "storage/qmseHeaderAccess.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmseStreamEngineBase.h"
#include "storage/qmsrUnjournaledFile.h"

#include <cerrno>
#include <mutex>

namespace qm
{

namespace
{

constexpr uint32_t cTableNotFoundErrorCode = 10024;
constexpr uint32_t cFileInUseErrorCode = 9221;
constexpr uint32_t cRecordChangedErrorCode = 10259;
constexpr int32_t cFileFormatVersion = 30000;
constexpr int32_t cDictionaryStreamVersion = 45028;

// Shared by the whole process. An address alone would not do for a name, because a later table may
// be allocated where a freed one was.
std::atomic<int32_t> gUnnamedCounter{0};

std::u16string UnnamedName(const void* aTable)
{
    // The name starts with a space. A table at address 4096 that is the first to ask gets "
    // UnnamedTable_4096_1": fetch_add returns the old value 0, and 1 is added to it.
    return u" UnnamedTable_" + Format(u"%u", {uint64_t(reinterpret_cast<uintptr_t>(aTable))}) + u"_" +
           Format(u"%d", {int64_t(gUnnamedCounter.fetch_add(1) + 1)});
}

// Whether a table file's failed open (its errno; 0 when the file system raised none) may pass for a table
// that is not there or that a read-only open may still reach. Any other error (an I/O error, a full
// disk) must not: a caller would open the table read-only instead, and it would stay so.
bool OpenMayBeRetriedReadOnly(uint32_t aError)
{
    return aError == 0 || aError == ENOENT || aError == ENOTDIR || aError == EACCES || aError == EPERM ||
           aError == EROFS || aError == EBUSY;
}

} // namespace

uint32_t qmTableNotFound(const std::u16string& aReason)
{
    // The reason is joined directly to the placeholder text, which is why the callers in this code
    // begin it with a space.
    return EqmBaseException::qmSetMessage(cTableNotFoundErrorCode, qmOrgPlaceholderText + aReason);
}

// ---------------------------------------------------------------------------------------------------
// TqmServerBaseTable

QM_CLASS_INFO(TqmServerBaseTable, TqmLockedOptionsExtendableServerObject)

TqmServerBaseTable::TqmServerBaseTable(TqmExtendableServerObject* aParent, const std::u16string& aName,
                                       TqmBaseTableDescriptor* aTableDescriptor)
    : TqmLockedOptionsExtendableServerObject(aParent), sbtNameInScope(aName),
      sbtTableDescriptor(aTableDescriptor)
{
    // The kind of parent decides the role: a table as parent makes this a nested table that shares
    // its parent's root, anything else makes it a root itself. In the root case the derived part
    // is not constructed yet, so the pointer may be stored here but nothing may be called through
    // it.
    if (auto* parent = dynamic_cast<TqmServerBaseTable*>(aParent))
    {
        sbtParent = parent;
        sbtRoot = parent->sbtRoot;
    }
    else
        sbtRoot = static_cast<TqmServerRootTable*>(this);
}

TqmServerBaseTable::~TqmServerBaseTable()
{
    // Cursors use the table, children use their parent's files, and engines work through the block
    // access, so each layer goes before the one it rests on. For a root table the derived
    // destructor has normally emptied these already, and the calls then find nothing to do.
    sbtFreeCursors();
    sbtFreeChildren();
    sbtFreeEngines();
    sbtFreeBlockAccess();
}

void TqmServerBaseTable::sbtFreeCursors()
{
    // The last one first.
    for (;;)
    {
        TqmServerTableCursor* last;
        {
            std::lock_guard hold(sbtCursorsPadlock);
            last = sbtCursorsTail;
        }
        if (!last) break;
        // Between them these two calls must take the cursor off the list, otherwise the loop would
        // pick the same tail again. They run after the padlock was released, so the unlinking can
        // take it.
        last->stcForgetTable();
        qmFree(last);
    }
}

TqmBaseServerEngine* TqmServerBaseTable::asoServerEngine()
{
    return sbtRoot->Engine();
}

std::u16string TqmServerBaseTable::FullName()
{
    // The root's override returns its bare name and ends the recursion: a table "notes" inside
    // "lines" inside the root "orders" gives "orders:lines:notes". GetChild splits its paths at
    // the same colon.
    return sbtParent ? sbtParent->FullName() + u":" + sbtNameInScope : sbtNameInScope;
}

void TqmServerBaseTable::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmLockedOptionsExtendableServerObject::WriteInfo(aContainer);
    aContainer->AddString(u"FullName", FullName());
    if (sbtRoot != this) aContainer->AddObject(u"Root", sbtRoot);
    {
        std::lock_guard hold(sbtCursorsPadlock);
        aContainer->AddString(u"OpenCursors",
                              qmCountText(sbtCursorsHead, &TqmServerTableCursor::stcTableNext));
    }
    sbtLocks.GetExceptionData(aContainer->AddContainer(u"Locks").get());
}

int32_t TqmServerBaseTable::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                              IInterface* aOuter, const TGUID& aInterfaceID,
                                              TqmIntf<IInterface>& aInterface)
{
    // Strips the head and passes the rest to the target, with "<Self>" standing for an empty rest.
    // "<Root><Folder>" asked of a nested table reaches the root as "<Folder>", and the root's
    // override sends it on to the folder as "<Self>".
    auto route = [&](std::u16string_view aHead, TqmAbstractServerObject* aTarget, int32_t& aResult)
    {
        if (aName.compare(0, aHead.size(), aHead) != 0) return false;
        std::u16string rest = aName.substr(aHead.size());
        if (rest.empty()) rest = u"<Self>";
        aResult = aTarget->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
        return true;
    };
    int32_t result;
    if (sbtRoot != this && route(u"<Root>", sbtRoot, result)) return result;
    // "<Table>" is 7 characters long; what follows it is resolved by this same object again,
    // through the virtual call, so a root table's own prefixes work behind it. A bare "<Table>"
    // goes to the base class.
    if (aName.rfind(u"<Table>", 0) == 0 && aName.size() > 7)
        return CreateInstanceFor(aName.substr(7), aClassID, aOuter, aInterfaceID, aInterface);
    return TqmLockedOptionsExtendableServerObject::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID,
                                                                     aInterface);
}

uint32_t TqmServerBaseTable::GetChild(const std::u16string& aChildName, TqmServerBaseTable*& aTable)
{
    // Resolves one path segment per call and recurses with the remainder; an empty remainder means
    // the table has been reached. For "..:lines" the head ".." moves to the parent, which then
    // looks for "lines" among its children. The result stays nil on every failure.
    aTable = nullptr;
    if (aChildName.empty())
    {
        aTable = this;
        return 0;
    }
    // Without a colon find returns npos, substr then takes the whole name as the head, and the
    // rest is empty.
    const size_t colon = aChildName.find(u':');
    const std::u16string head = aChildName.substr(0, colon);
    const std::u16string rest =
        colon == std::u16string::npos ? std::u16string() : aChildName.substr(colon + 1);
    if (head == u".") return GetChild(rest, aTable);
    if (head == u"..")
    {
        if (!sbtParent) return qmTableNotFound(u" No parent for table \"" + FullName() + u"\"");
        return sbtParent->GetChild(rest, aTable);
    }
    // Names are compared without regard to ASCII letter case, and the first child that matches
    // decides: if the rest of the path fails below it, no other child is tried.
    for (TqmServerBaseTable* child : sbtChilds)
        if (ascii::SameText(child->sbtNameInScope, head)) return child->GetChild(rest, aTable);
    return qmTableNotFound(u" No child table called \"" + head + u"\" in table \"" + FullName() + u"\"");
}

TqmLSN TqmServerBaseTable::sbtCurrentLSN(TqmBaseTransaction* aTrans)
{
    // The number is read from the first file's block access within a read of the root's content
    // portal, the same portal on which srtBeginCommit begins its write. The read must end on both
    // ways out, since a read left open would stand in the way of the next commit.
    TqmInternalReadWritePortal& portal = sbtRoot->ContentPortal();
    portal.BeginRead();
    try
    {
        const TqmLSN lsn = sbtBlockAccess.at(0)->baGetCurrentLSN(aTrans);
        portal.EndRead();
        return lsn;
    }
    catch (...)
    {
        portal.EndRead();
        throw;
    }
}

TqmServerTableStats TqmServerBaseTable::sbtGetStats(TqmBaseTransaction* aTrans)
{
    TqmServerTableStats stats;
    {
        // The holder lives only in this block, so the header is given back before the file and the
        // cursors are looked at.
        TqmHeaderAccessHolder header(sbtBlockAccess.at(0)->HeaderAccess(aTrans, false));
        stats.UsedBlocks = header->UsedBlocks();
        stats.AvailableBlocks = header->AvailableBlocks();
    }
    // These figures describe the root's main file, so a nested table reports the same name, size
    // and signature as its root.
    TqmBaseFile* file = sbtRoot->MainFile();
    stats.HeaderSignature = file->fiHeaderSignature;
    stats.FileName = file->FileName();
    stats.FileSize = file->FileSize();
    stats.FormatVersion = file->fiQumraVersion;
    // Collect the distinct owners of the cursors: three cursors, two of them on one database, give
    // Cursors 3 and Databases 2. Cursors of nested tables are not included, because each table
    // lists its own.
    std::vector<const void*> databases, sessions;
    {
        std::lock_guard hold(sbtCursorsPadlock);
        for (TqmServerTableCursor* c = sbtCursorsHead; c; c = c->stcTableNext)
        {
            ++stats.Cursors;
            if (std::find(databases.begin(), databases.end(), c->Database()) == databases.end())
                databases.push_back(c->Database());
            if (std::find(sessions.begin(), sessions.end(), c->Session()) == sessions.end())
                sessions.push_back(c->Session());
        }
    }
    stats.Databases = int32_t(databases.size());
    stats.Sessions = int32_t(sessions.size());
    if (TqmBaseStreamEngine* streams = sbtRoot->StreamEngine())
        streams->GetNamedStreamCount(aTrans, stats.NamedStreams);
    return stats;
}

void TqmServerBaseTable::sbtInitRecRev(uint8_t* aRecord)
{
    // A negative index means that the table has no revision field. A revision already present in
    // the record is kept; just a null one becomes 0, the value from which sbtCheckRecRev counts.
    if (sbtRecRevField < 0 || !aRecord) return;
    if (sbtFieldsDescriptor->fsdGetFieldByIndexAsVariant(aRecord, sbtRecRevField).IsNull())
        sbtFieldsDescriptor->fsdSetFieldByIndexAsVariant(aRecord, sbtRecRevField, Variant(int32_t(0)));
}

uint32_t TqmServerBaseTable::sbtCheckRecRev(const uint8_t* aStoredRecord, uint8_t* aNewRecord)
{
    // Detects that a record changed since the caller read it. With 4 stored and 4 in the new
    // record the check passes and 5 is written into the new record; with 5 stored and 4 in the new
    // record the caller gets the record-changed code and its buffer stays as it was. A missing
    // revision counts as 0 on either side.
    if (sbtRecRevField < 0 || !aStoredRecord || !aNewRecord) return 0;
    auto value = [&](const uint8_t* aRecord)
    {
        const Variant v = sbtFieldsDescriptor->fsdGetFieldByIndexAsVariant(aRecord, sbtRecRevField);
        return v.IsEmptyOrNull() ? int64_t(0) : v.AsInt64();
    };
    const int64_t stored = value(aStoredRecord);
    if (stored != value(aNewRecord)) return cRecordChangedErrorCode;
    sbtFieldsDescriptor->fsdSetFieldByIndexAsVariant(aNewRecord, sbtRecRevField,
                                                     Variant(int32_t(stored + 1)));
    return 0;
}

void TqmServerBaseTable::sbtEndTransaction(TqmBaseTransaction* aTrans)
{
    // Passwords are remembered at the root, so just the root drops them. sbtRollbackEngines must
    // have run before this when a transaction is rolled back, because srtRestorePassword does
    // nothing once the record is gone.
    if (this == sbtRoot) sbtRoot->srtForgetPasswords(aTrans);
    sbtLocks.EndTransaction(aTrans);
    for (TqmServerBaseTable* child : sbtChilds)
        child->sbtEndTransaction(aTrans);
}

void TqmServerBaseTable::sbtRollbackEngines(TqmBaseTransaction* aTrans)
{
    // The engines of this table and of the whole subtree roll back first; the root restores its
    // password last, after the recursion has come back.
    if (sbtBlobEngine) sbtBlobEngine->Rollback(aTrans);
    if (sbtRecordEngine) sbtRecordEngine->Rollback(aTrans);
    for (TqmServerBaseTable* child : sbtChilds)
        child->sbtRollbackEngines(aTrans);
    if (this == sbtRoot) sbtRoot->srtRestorePassword(aTrans);
}

bool TqmServerBaseTable::sbtHasNoCursors(bool aRequestClose)
{
    // Without aRequestClose the first cursor found settles the answer. With it, the cursor at the
    // head is asked to close, one per round, until the list is empty or a cursor stays.
    for (;;)
    {
        TqmServerTableCursor* head;
        TqmIntf<IqmRequestCloseHandler> handler;
        {
            std::lock_guard hold(sbtCursorsPadlock);
            head = sbtCursorsHead;
            if (!head) break;
            if (!aRequestClose) return false;
            // The handler is taken while the cursor is listed: once the padlock is let go, the
            // cursor's own session may free it at any moment, so it is not touched again.
            handler = head->OnRequestClose();
        }
        // The request may free the cursor (its handler closes it); the padlock is not held meanwhile.
        if (handler) handler->RequestClose(head);
        // A cursor still at the head after its request has not closed, or has no handler to ask.
        // Giving up here keeps the loop from asking it forever.
        std::lock_guard hold(sbtCursorsPadlock);
        if (sbtCursorsHead == head) return false;
    }
    // Nested tables have cursor lists of their own, so this table is without cursors only when its
    // whole subtree is.
    for (TqmServerBaseTable* child : sbtChilds)
        if (!child->sbtHasNoCursors(aRequestClose)) return false;
    return true;
}

void TqmServerBaseTable::sbtApplyDescriptor(TqmBaseTableDescriptor* aDescriptor)
{
    // Caches what the record operations need from the descriptor. Everything is reset first, so
    // the method can be applied again after the structure changed. An index of -1 stands for a
    // field the table does not have, and of several auto-increment or revision fields the first
    // one counts.
    sbtTableDescriptor = aDescriptor;
    sbtFieldsDescriptor = aDescriptor->FieldsDescriptor();
    sbtBlobFields.clear();
    sbtAutoIncField = -1;
    sbtRecRevField = -1;
    for (int32_t i = 0; i < sbtFieldsDescriptor->FieldCount(); ++i)
    {
        const TqmFieldType type = sbtFieldsDescriptor->FieldDescriptor(i)->FieldType();
        if (qmBlobFieldTypes.Contains(type)) sbtBlobFields.push_back(i);
        if (type == qmtAutoInc && sbtAutoIncField < 0) sbtAutoIncField = i;
        if (type == qmtRecRev && sbtRecRevField < 0) sbtRecRevField = i;
    }
}

void TqmServerBaseTable::sbtBuildBlockAccess()
{
    const std::vector<TqmBaseFile*>& files = sbtRoot->Files();
    // The root's own dictionary gets ID 0, nested tables the ID from their descriptor; block
    // access is told apart by it within the shared files.
    const int32_t id = sbtTableDescriptor == sbtRoot->Dictionary() ? 0 : sbtTableDescriptor->ID();
    const std::u16string name = FullName();
    // Starts behind the entries that exist, so the method can be called again as files are added.
    // Opening a table with three files calls it twice: the first call makes entry 0, the second
    // makes entries 1 and 2. Entry i must keep belonging to file i.
    for (size_t i = sbtBlockAccess.size(); i < files.size(); ++i)
    {
        // A nested table's access is tied to the root's access for the same file, so the root's
        // entries have to exist before any child builds its own.
        TqmBlockAccess* main = sbtRoot != this ? sbtRoot->BlockAccess().at(i) : nullptr;
        sbtBlockAccess.push_back(qmNew<TqmBlockAccess>(files[i], main, name, id));
    }
}

void TqmServerBaseTable::sbtCreateEngines(TqmBaseTransaction* aTrans)
{
    // The order matters: the index engine is handed the record engine, and the full-text engine is
    // handed the index engine.
    sbtBlobEngine = TqmBaseBlobEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
    sbtRecordEngine = TqmBaseRecordEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
    sbtAutoIncEngine = TqmBaseAutoIncEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, aTrans);
    // With this switch on, the table has neither an index engine nor a full-text engine, so both
    // pointers have to be tested before use.
    if (qmNoIndexEngines) return;
    sbtIndicesEngine =
        TqmBaseIndicesEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, sbtRecordEngine, aTrans);
    sbtFulltextEngine =
        TqmBaseFulltextTableEngine::CreateFor(sbtTableDescriptor, sbtBlockAccess, sbtIndicesEngine, aTrans);
}

void TqmServerBaseTable::sbtCreateChildren(TqmBaseTransaction* aTrans)
{
    // A table without a tables descriptor is a leaf and ends the recursion.
    TqmTablesDescriptor* tables = sbtTableDescriptor->TablesDescriptor();
    if (!tables) return;
    for (int32_t i = 0; i < tables->TableCount(); ++i)
    {
        TqmNestedTableDescriptor* descriptor = tables->TableDescriptor(i);
        auto* child = qmNew<TqmServerBaseTable>(this, descriptor->Name(), descriptor);
        // Listed before its engines are made: if one of the next steps throws, sbtFreeChildren
        // finds the half-built child and frees it.
        sbtChilds.push_back(child);
        child->sbtApplyDescriptor(descriptor);
        child->sbtBuildBlockAccess();
        child->sbtCreateEngines(aTrans);
        child->sbtCreateChildren(aTrans);
    }
}

void TqmServerBaseTable::sbtCreateIndicesEngine(TqmBaseTransaction* aTrans, bool aBuild)
{
    // The pointer is nil while the new engine is being made, so a failure leaves the table without
    // an index engine instead of with a pointer to a freed one.
    qmFreeAndNil(sbtIndicesEngine);
    sbtIndicesEngine = TqmBaseIndicesEngine::CreateEngine(sbtTableDescriptor, sbtBlockAccess, sbtRecordEngine,
                                                          aTrans, aBuild);
}

void TqmServerBaseTable::sbtFreeIndicesEngine()
{
    qmFreeAndNil(sbtIndicesEngine);
}

void TqmServerBaseTable::sbtFreeChildren()
{
    while (!sbtChilds.empty())
    {
        TqmServerBaseTable* child = sbtChilds.back();
        // Taken off the list before it is freed, so the list holds no pointer to a child that is
        // being destroyed.
        sbtChilds.pop_back();
        qmFree(child);
    }
}

void TqmServerBaseTable::sbtFreeEngines()
{
    // The reverse of the order in sbtCreateEngines: each engine goes before the one it was given
    // when it was made.
    qmFreeAndNil(sbtFulltextEngine);
    qmFreeAndNil(sbtIndicesEngine);
    qmFreeAndNil(sbtAutoIncEngine);
    qmFreeAndNil(sbtRecordEngine);
    qmFreeAndNil(sbtBlobEngine);
}

void TqmServerBaseTable::sbtFreeBlockAccess()
{
    while (!sbtBlockAccess.empty())
    {
        qmFree(sbtBlockAccess.back());
        sbtBlockAccess.pop_back();
    }
}

// ---------------------------------------------------------------------------------------------------
// TqmServerRootTable

QM_CLASS_INFO(TqmServerRootTable, TqmServerBaseTable)

TqmServerRootTable::TqmServerRootTable(TqmServerFolder* aFolder, const std::u16string& aName,
                                       TqmOpenMode aOpenMode, TqmShareMode aShareMode,
                                       TqmTableScope aTableScope, TqmServerDataDict* aDictionary)
    : TqmServerBaseTable(aFolder, aName, nullptr), srtFolder(aFolder), srtTableScope(aTableScope),
      srtName(aName.empty() ? UnnamedName(this) : aName), srtOpenMode(aOpenMode), srtShareMode(aShareMode),
      srtDictionary(aDictionary ? aDictionary : qmNew<TqmServerDataDict>())
{
    // The base class received aName, which is empty for an unnamed table, so the final name is set
    // again here. Joining the folder comes last because other threads can find the table from then
    // on.
    sbtNameInScope = srtName;
    sbtTableDescriptor = srtDictionary;
    srtAddToFolder();
}

TqmServerRootTable::~TqmServerRootTable()
{
    // Leaving the folder first means that no lookup by name can find the table while it is being
    // taken apart.
    srtRemoveFromFolder();
    srtRemoveFromInactiveTables();
    // Cursors, children and engines go before the files they use.
    sbtFreeCursors();
    srtCloseFiles();
    // The dictionary goes last, since the engines and children freed above were made from its
    // descriptors. One passed to the constructor was adopted and is freed here too.
    qmFree(srtDictionary);
}

void TqmServerRootTable::AfterConstruction()
{
    TqmServerBaseTable::AfterConstruction();
    Engine()->CountTable(1);
    // Set once the engine has counted the table. BeforeDestruction takes one off only when the
    // flag is set, so an object that did not get this far does not lower the count, and a second
    // call does not lower it twice.
    srtLockedIncDone = true;
}

void TqmServerRootTable::BeforeDestruction()
{
    asoMarkDestroying();
    if (srtLockedIncDone)
    {
        srtLockedIncDone = false;
        Engine()->CountTable(-1);
    }
    TqmServerBaseTable::BeforeDestruction();
}

TqmServerEngine* TqmServerRootTable::Engine() const
{
    return srtFolder->ServerEngine();
}

std::u16string TqmServerRootTable::FullName()
{
    return sbtNameInScope;
}

void TqmServerRootTable::WriteInfo(IqmExceptionDataContainer* aContainer)
{
    TqmServerBaseTable::WriteInfo(aContainer);
    aContainer->AddObject(u"Folder", srtFolder);
    aContainer->AddBoolean(u"ForServer", srtForServer);
    aContainer->AddInteger(u"TableScope", int32_t(srtTableScope));
    aContainer->AddInteger(u"OpenMode", int32_t(srtOpenMode));
    aContainer->AddInteger(u"ShareMode", int32_t(srtShareMode));
}

int32_t TqmServerRootTable::CreateInstanceFor(const std::u16string& aName, const TGUID& aClassID,
                                              IInterface* aOuter, const TGUID& aInterfaceID,
                                              TqmIntf<IInterface>& aInterface)
{
    if (aName.rfind(u"<Folder>", 0) == 0)
    {
        std::u16string rest = aName.substr(8);
        if (rest.empty()) rest = u"<Self>";
        return srtFolder->CreateInstanceFor(rest, aClassID, aOuter, aInterfaceID, aInterface);
    }
    return TqmServerBaseTable::CreateInstanceFor(aName, aClassID, aOuter, aInterfaceID, aInterface);
}

void TqmServerRootTable::srtAddToFolder()
{
    // The flag and the count of non-persistent tables change only after the folder accepted the
    // table. srtRemoveFromFolder relies on that: it undoes exactly what was done here.
    srtFolder->LockTables();
    try
    {
        srtFolder->sfAddTable(srtName, this);
    }
    catch (...)
    {
        srtFolder->UnlockTables();
        throw;
    }
    srtFolder->UnlockTables();
    srtInFolder = true;
    if (srtTableScope != tsPersistent) srtFolder->sfInMemoryCount.fetch_add(1);
}

void TqmServerRootTable::srtRemoveFromFolder()
{
    // Makes a second call, or a call for a table that never joined, do nothing.
    if (!srtInFolder) return;
    srtFolder->LockTables();
    srtFolder->sfRemoveTable(this);
    srtFolder->UnlockTables();
    srtInFolder = false;
    if (srtTableScope != tsPersistent) srtFolder->sfInMemoryCount.fetch_sub(1);
}

std::u16string TqmServerRootTable::FilePath(const std::u16string& aExtension) const
{
    // No separator is put between path and name, so the folder's path has to end with one:
    // "/data/", "orders" and "ext" give "/data/orders.ext".
    return srtFolder->Path() + srtName + u"." + aExtension;
}

TqmBaseFile* TqmServerRootTable::NewFile(const std::u16string& aExtension, TqmFileAttributes aAttributes,
                                         bool aForServer)
{
    // Makes the file object but does not open it; the caller puts it into srtFiles, from which
    // srtCloseFiles frees it. Every file of the table shares one snapshot block counter, the one
    // srtIsInactive tests, and points into this object for it, so a file must not outlive its
    // table.
    TqmBaseFile* file = TqmBaseFile::Alloc(true, FilePath(aExtension), Engine()->BufferManager());
    file->fiSnapshotBlockCount = &srtSnapshotBlockCount;
    file->fiAttributes = aAttributes;
    file->fiForServer = aForServer;
    file->fiLogTable = srtName;
    // The main file keeps the default here; only the additional files are marked by their
    // extension.
    if (aExtension != Engine()->TableExtension()) file->fiLogFile = aExtension;
    return file;
}

uint32_t TqmServerRootTable::srtOpen(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                                     bool& aIsReadOnly, TqmFileAttributes aAttributes, bool aForServer)
{
    aIsReadOnly = false;
    srtFileIsLink = false;
    // Opening starts from an empty state. If the old engines cannot be taken down, their code is
    // returned and no new file is touched.
    if (uint32_t closed = srtCloseFiles()) return closed;
    srtForServer = aForServer;
    TqmBufferManager* bm = Engine()->BufferManager();
    uint32_t result = 0;
    try
    {
        // The file's name on disk, whatever the letter case asked for.
        const std::u16string disk = srtFolder->TableFileName(srtName);
        // Reduces the full path to the bare table name. With the folder "/data/" and the extension
        // "ext", "/data/Orders.EXT" becomes "Orders.EXT" and then "Orders", because the ending is
        // compared without regard to case. A name that consists of the ending alone is left as it
        // is.
        const std::u16string ending = u"." + Engine()->TableExtension();
        std::u16string diskName = disk.substr(srtFolder->Path().size());
        if (diskName.size() > ending.size() &&
            FileSystem::NamesEqualIgnoreCase(
                std::u16string_view(diskName).substr(diskName.size() - ending.size()), ending))
            diskName.resize(diskName.size() - ending.size());
        // Takes over the spelling on disk when it differs in letter case alone. The table is
        // registered by name, so it is taken out and put back under the new one within a single
        // lock; otherwise another thread could find it missing in between.
        if (diskName != srtName && ascii::SameText(diskName, srtName))
        {
            srtFolder->LockTables();
            srtFolder->sfRemoveTable(this);
            if (sbtNameInScope == srtName) sbtNameInScope = diskName;
            srtName = diskName;
            srtFolder->sfAddTable(srtName, this);
            srtFolder->UnlockTables();
        }
        TqmBaseFile* main = NewFile(Engine()->TableExtension(), aAttributes, aForServer);
        srtFiles.push_back(main);
        srtMainFile = main;
        main->OpenFile(srtOpenMode, srtShareMode, aForServer, false);
        // The file may come back read-only although more was asked for. The table follows it, and
        // the additional files below are then opened with the same mode.
        if (main->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
        srtFileIsLink = main->fiIsLink;
        NotifyExtenders(eaOpenFile, false, {TqmEngineArg(static_cast<TqmObject*>(main))});
        {
            TqmReleaseMethod release;
            PqmBlock header = nullptr;
            // The header block comes back with the means to release it and is released whether or
            // not AddFile succeeded. The access found here for the main file is the measure for
            // the other files.
            result = bm->AddFile(main, aTrans, aPasswords, false, release, header, aIsReadOnly);
            if (header) release.Release(header);
        }
        if (result == 0)
        {
            // The first stage works with the main file alone. The stream engine needs just block
            // access 0 and is made without a descriptor, because the dictionary that describes it
            // is still to be read through it; once read, the dictionary initializes the engine and
            // names the remaining files.
            sbtBuildBlockAccess();
            srtStreamEngine = TqmBaseStreamEngine::CreateEngine(
                static_cast<TqmBaseStreamDescriptor*>(nullptr), sbtBlockAccess.at(0), aTrans);
            srtDictionary->ReadFromFile(srtStreamEngine, aTrans);
            srtStreamEngine->Initialize(srtDictionary);
            TqmFilesDescriptor* files = srtDictionary->FilesDescriptor();
            main->fiInitialSize = TqmGrowSize(files->FileDescriptor(0)->InitialSize());
            main->fiGrowSize = TqmGrowSize(files->FileDescriptor(0)->GrowSize());
            main->fiMaxID = srtDictionary->CurrentID();
            // File 0 is the main file, which is open already. The loop stops at the first file
            // that gives an error.
            for (int32_t i = 1; i < files->FileCount() && result == 0; ++i)
            {
                TqmBaseFile* file = NewFile(files->FileDescriptor(i)->Extension(), aAttributes, aForServer);
                srtFiles.push_back(file);
                file->fiInitialSize = TqmGrowSize(files->FileDescriptor(i)->InitialSize());
                file->fiGrowSize = TqmGrowSize(files->FileDescriptor(i)->GrowSize());
                file->fiMaxID = srtDictionary->CurrentID();
                file->OpenFile(srtOpenMode, srtShareMode, aForServer, false);
                if (file->fiIsLink) srtFileIsLink = true;
                NotifyExtenders(eaOpenFile, false, {TqmEngineArg(static_cast<TqmObject*>(file))});
                bool readOnly = false;
                TqmReleaseMethod release;
                PqmBlock header = nullptr;
                result = bm->AddFile(file, aTrans, aPasswords, false, release, header, readOnly);
                if (header) release.Release(header);
                // One table cannot have some files read-only and others writable, so each
                // additional file has to agree with the main file.
                if (result == 0 && readOnly != aIsReadOnly)
                    result = EqmBaseException::qmSetMessage(
                        cFileInUseErrorCode, u"The files of table \"" + srtName + u"\" differ in access");
            }
        }
        if (result == 0)
        {
            // The second stage adds block access for the additional files; the engines need all of
            // it. They are created without a transaction here, whereas srtBuild passes its own
            // because it creates their structures.
            sbtBuildBlockAccess();
            sbtApplyDescriptor(srtDictionary);
            sbtCreateEngines(nullptr);
            sbtCreateChildren(nullptr);
            NotifyExtenders(eaOpenFiles, false);
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    if (result == cFileInUseErrorCode)
    {
        uint32_t error = 0;
        // Must run before srtCloseFiles, which frees the files that hold the errors. If several
        // files report one, the last counts. With ENOENT the caller gets the table-not-found code;
        // with EIO the in-use code stays.
        for (TqmBaseFile* file : srtFiles)
            if (auto* platform = dynamic_cast<TqmBasePlatformFile*>(file); platform && platform->OpenError())
                error = platform->OpenError();
        if (OpenMayBeRetriedReadOnly(error))
            result = qmTableNotFound(u" Error opening files for root table \"" + FullName() + u"\"");
    }
    if (result != 0) srtCloseFiles();
    return result;
}

void TqmServerRootTable::srtCreateFile(int32_t aIndex, TqmBaseTransaction* aTrans,
                                       TqmFileAttributes aAttributes, bool aForServer,
                                       const TqmUnicodeStrings& aPasswords)
{
    TqmFileDescriptor* descriptor = srtDictionary->FilesDescriptor()->FileDescriptor(aIndex);
    // srtBuild has already made and listed the main file. An additional file is made here and
    // takes its engine names from the main file, so file 0 has to be created first.
    TqmBaseFile* file = aIndex == 0 ? srtMainFile : NewFile(descriptor->Extension(), aAttributes, aForServer);
    if (aIndex > 0)
    {
        file->fiEncryptionEngineName = srtMainFile->fiEncryptionEngineName;
        file->fiStreamEngineName = srtMainFile->fiStreamEngineName;
        srtFiles.push_back(file);
    }
    file->fiInitialSize = TqmGrowSize(descriptor->InitialSize());
    file->fiGrowSize = TqmGrowSize(descriptor->GrowSize());
    file->fiMaxID = srtDictionary->CurrentID();
    bool opened = false;
    try
    {
        // A work file of file steps is synced by its commits before the steps rely on it: it is not
        // written through.
        file->OpenFile(srtOpenMode, srtShareMode, !qmIsUnjournaled(file), true);
        opened = true;
        if (file->fiOpenMode == omReadOnly) srtOpenMode = omReadOnly;
        file->fiBlockSize = descriptor->BlockSize();
        file->fiQumraVersion = cFileFormatVersion;
        // An error code is turned into an exception so that a failed open and a failed header
        // share the cleanup below.
        if (uint32_t code = file->AddHeader(aTrans, aPasswords, srtDictionary->HeaderSignature))
            throw EqmServerEngineException(code, u"");
    }
    catch (...)
    {
        // The cache lets go of the file first, then the handle is closed if the open had
        // succeeded. An additional file is the last entry of srtFiles, so pop_back removes exactly
        // that one; the main file stays listed and is freed by srtCloseFiles in srtBuild.
        Engine()->BufferManager()->RemoveFile(file);
        if (opened) file->CloseFile();
        if (aIndex > 0)
        {
            srtFiles.pop_back();
            qmFree(file);
        }
        throw;
    }
}

uint32_t TqmServerRootTable::srtBuild(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                                      const std::u16string& aTableName, TqmFileAttributes aAttributes,
                                      TqmDataDictionary* aDictionary, bool aForServer)
{
    uint32_t result = srtCloseFiles();
    if (result != 0) return result;
    srtForServer = aForServer;
    try
    {
        srtDictionary->ForceOffReadOnly();
        // An adopted dictionary is already the table's own.
        if (aDictionary != srtDictionary) srtDictionary->Assign(aDictionary);
        // Passwords without a named encryption engine: the first engine in this order that is
        // available is chosen and the search stops. An engine named by the dictionary is left
        // alone, and if none is available the name stays empty.
        if (!aPasswords.empty() && srtDictionary->EncryptionEngine.empty())
            for (const char16_t* engine : {u"qmsAesCcm256", u"qmsAesCcm128", u"sy3fPpxucqv"})
                if (TqmBaseEncryptionEngine::HasEngine(engine, aForServer))
                {
                    srtDictionary->EncryptionEngine = engine;
                    break;
                }
        srtDictionary->CheckValid(true);
        srtDictionary->FieldsDescriptor()->SetOriginalFieldCount(
            srtDictionary->FieldsDescriptor()->FieldCount());
        TqmBaseFile* main = NewFile(Engine()->TableExtension(), aAttributes, aForServer);
        srtFiles.push_back(main);
        srtMainFile = main;
        // Both engine names must be set before srtCreateFile runs, because it adds the header to
        // this file and copies the names to the others.
        main->fiEncryptionEngineName = srtDictionary->EncryptionEngine;
        if (TqmBaseStreamDescriptor* streams = srtDictionary->StreamDescriptor())
            main->fiStreamEngineName = streams->StreamEngine();
        for (int32_t i = 0; i < srtDictionary->FilesDescriptor()->FileCount(); ++i)
            srtCreateFile(i, aTrans, aAttributes, aForServer, aPasswords);
        // Every file exists by now, so a single call covers them, unlike the two stages of
        // srtOpen.
        sbtBuildBlockAccess();
        srtStreamEngine = TqmBaseStreamEngine::CreateEngine(srtDictionary, sbtBlockAccess.at(0), aTrans);
        // An unnamed result table lives and dies with this object: no one reads its dictionary back.
        if (srtTableScope == tsTempUnnamed)
            srtDictionary->KeepInMemory(srtStreamEngine);
        else
            srtDictionary->WriteToFile(srtStreamEngine, aTrans, cDictionaryStreamVersion);
        sbtApplyDescriptor(srtDictionary);
        sbtCreateEngines(aTrans);
        sbtCreateChildren(aTrans);
        // The name is stored as a named stream of its own, and only when one was given. The writer
        // is destroyed before the stream is rewound, so nothing it may still hold is missed.
        if (!aTableName.empty())
        {
            TqmMemoryStream stream;
            {
                TqmWriter writer(stream);
                writer.WriteString(aTableName);
            }
            stream.SetPosition(0);
            result = srtStreamEngine->WriteNamedStream(aTrans, u"$TableName", stream);
        }
    }
    catch (...)
    {
        result = asoConvertException();
    }
    if (result != 0)
    {
        // Handles are closed before the files are deleted. Closing leaves the dictionary alone,
        // and srtDeleteFiles still needs it for the extensions of the additional files. Tables of
        // another scope are only closed.
        srtCloseFiles();
        if (srtTableScope == tsPersistent) srtDeleteFiles();
    }
    return result;
}

void TqmServerRootTable::srtSyncUnjournaledFiles()
{
    // Covers the files that srtCreateFile opened without write-through; the other files of the
    // table are left alone.
    for (TqmBaseFile* file : srtFiles)
        if (file && qmIsUnjournaled(file)) file->FlushFile(true, nullptr);
}

uint32_t TqmServerRootTable::srtCloseFiles()
{
    // Everything that works on the files goes before the files. If this part fails, its code is
    // returned and the files stay listed. Errors in the loop below are converted but do not stop
    // it, so each file is still removed and freed and the result is 0. On a table without open
    // files the call changes nothing.
    try
    {
        qmFreeAndNil(srtStreamEngine);
        sbtFreeChildren();
        sbtFreeEngines();
        sbtFreeBlockAccess();
    }
    catch (...)
    {
        return asoConvertException();
    }
    TqmBufferManager* bm = Engine()->BufferManager();
    while (!srtFiles.empty())
    {
        TqmBaseFile* file = srtFiles.back();
        // Unlisted first, so a file whose close fails is not met again in the next round.
        srtFiles.pop_back();
        try
        {
            if (file->FileIsOpen()) file->CloseFile();
        }
        catch (...)
        {
            asoConvertException();
        }
        // The cache lets go of the file's blocks even when its handle failed to close: they must not
        // outlive the file.
        try
        {
            bm->RemoveFile(file);
        }
        catch (...)
        {
            asoConvertException();
        }
        qmFree(file);
    }
    // srtCheckPasswords and ExtractPassword test this pointer, so it must not keep pointing to a
    // freed file.
    srtMainFile = nullptr;
    return 0;
}

void TqmServerRootTable::srtDeleteFiles()
{
    FileSystem& fs = DefaultFileSystem();
    auto remove = [&](const std::u16string& aExtension)
    {
        // Each file is tried on its own: a build may fail before some files exist, and one that
        // cannot be deleted must not keep the others from being tried.
        try
        {
            fs.DeleteFile(srtFolder->Path() + srtName + u"." + aExtension);
        }
        catch (...)
        {
        }
    };
    remove(Engine()->TableExtension());
    TqmFilesDescriptor* files = srtDictionary->FilesDescriptor();
    for (int32_t i = 1; files && i < files->FileCount(); ++i)
        remove(files->FileDescriptor(i)->Extension());
}

bool TqmServerRootTable::srtIsInactive(bool aIgnoreKeepInMemory, bool aRequestClose,
                                       int32_t aExpectedUseCount)
{
    const int32_t used = sbtLockIsInactive.load();
    // Cursors first: when a cursor closes another usually remains, and the answer then needs no
    // look at the transaction links under their padlock.
    if (!aRequestClose && !sbtHasNoCursors(false)) return false;
    {
        // Any waiting or granted link, or a snapshot block still counted by one of the files,
        // means that a transaction needs the table.
        std::lock_guard hold(srtTransLinksPadlock);
        if (srtTransLinksPendingUpgrade || srtTransLinksPendingHead || srtTransLinksGrantedHead ||
            srtTransLinksSnapshotGrantedHead || srtSnapshotBlockCount.load() > 0)
            return false;
    }
    // The count has to match exactly: with 1 expected, a count of 2 means that someone else uses
    // the table too.
    if (used != aExpectedUseCount) return false;
    // A table that is neither persistent nor unnamed temporary counts as active even when nobody
    // uses it, unless the caller sets aIgnoreKeepInMemory.
    if (!aIgnoreKeepInMemory && srtTableScope != tsPersistent && srtTableScope != tsTempUnnamed) return false;
    // Cursors are asked to close only after the tests above have passed, because a cursor that
    // closed cannot be brought back if the answer turned out to be no.
    if (aRequestClose && !sbtHasNoCursors(true)) return false;
    // A commit holds this padlock from srtBeginCommit on, so a failed try means that one is
    // running. The padlock is let go at once: the answer describes this moment and reserves
    // nothing for the caller.
    if (!srtCommitPadlock.TryLock()) return false;
    srtCommitPadlock.Unlock();
    return true;
}

bool TqmServerRootTable::srtHasSnapshotReaders()
{
    std::lock_guard hold(srtTransLinksPadlock);
    return srtTransLinksSnapshotGrantedHead != nullptr;
}

void TqmServerRootTable::srtReleaseUnreachableLinks()
{
    // Applies to an unnamed temporary table with no references and no cursors: it cannot be found
    // by name again, so links left by transactions would merely keep it alive until those end.
    if (srtTableScope != tsTempUnnamed || sbtLockIsInactive.load() != 0 || !sbtHasNoCursors(false)) return;
    std::vector<TqmServerTransactionLevelTableLink*> links;
    {
        std::lock_guard hold(srtTransLinksPadlock);
        if (srtTransLinksPendingUpgrade || srtTransLinksPendingHead || srtTransLinksSnapshotGrantedHead ||
            srtSnapshotBlockCount.load() > 0)
            return;
        // The links are gathered first and worked on after the padlock is released. One that is
        // committing makes the whole call give up before anything has been changed.
        for (TqmServerTransactionLevelTableLink* link = srtTransLinksGrantedHead; link;
             link = link->ttlTableNext)
        {
            if (link->ttlCommitting) return;
            links.push_back(link);
        }
    }
    if (links.empty()) return;
    // Locks in the whole table tree are released before the links that stand for the transactions
    // are freed.
    for (TqmServerTransactionLevelTableLink* link : links)
        sbtEndTransaction(link->Transaction());
    std::lock_guard hold(srtTransLinksPadlock);
    for (TqmServerTransactionLevelTableLink* link : links)
    {
        // An upgrade across levels keeps the shared link it came from in the outer level, for a
        // rollback of the inner one; it names this table too, so it goes first (oldest first, each
        // clearing its successor's pointer to it).
        std::vector<TqmServerTransactionLevelTableLink*> chain;
        // For link C converted from B, and B from A, the chain is C, B, A; the reverse walk below
        // frees A, then B, then C.
        for (TqmServerTransactionLevelTableLink* from = link; from; from = from->ttlConvertFrom)
            chain.push_back(from);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            qmFree(*it);
    }
}

void TqmServerRootTable::srtCursorOpened()
{
    // Under the cursors' padlock: a plain store, seen by a reader without the padlock once it is made.
    const int32_t count = srtCursorCount.load(std::memory_order_relaxed);
    // The first cursor takes the table off the inactive list before the new count becomes visible.
    if (count == 0) srtRemoveFromInactiveTables();
    srtCursorCount.store(count + 1, std::memory_order_release);
}

void TqmServerRootTable::srtCursorClosed()
{
    const int32_t count = srtCursorCount.load(std::memory_order_relaxed) - 1;
    srtCursorCount.store(count, std::memory_order_release);
    // The count is stored first, so whoever meets the table on the inactive list can already see
    // that it has no cursors. Only persistent tables are put there.
    if (count == 0 && srtTableScope == tsPersistent) srtAddToInactiveTables();
}

void TqmServerRootTable::srtAddToInactiveTables()
{
    Engine()->SetTableInactive(this, true);
}

void TqmServerRootTable::srtRemoveFromInactiveTables()
{
    Engine()->SetTableInactive(this, false);
}

uint32_t TqmServerRootTable::srtCheckPasswords(const TqmUnicodeStrings& aPasswords)
{
    // A table without an encryption engine accepts any list of passwords, an empty one included.
    if (!srtMainFile || !srtMainFile->fiEncryptionEngine) return 0;
    try
    {
        return srtMainFile->fiEncryptionEngine->AuthenticatePassword(aPasswords);
    }
    catch (...)
    {
        return asoConvertException();
    }
}

uint32_t TqmServerRootTable::srtChangePassword(TqmBaseTransaction* aTrans, const std::u16string& aNewPassword)
{
    try
    {
        {
            std::lock_guard hold(srtPasswordsPadlock);
            // Recorded before any file changes, with the newest first. Changing "a" to "b" and
            // then to "c" in one transaction leaves "b", "a"; a rollback then tries "c", "b" and
            // "a" in this order.
            TqmUnicodeStrings& before = srtPasswordsBefore[aTrans];
            before.insert(before.begin(), ExtractPassword());
        }
        // Each file has a header of its own, so the change has to reach every one of them. A
        // failure midway leaves some files changed, and the caller has to roll back.
        for (TqmBlockAccess* access : sbtBlockAccess)
            access->ChangePassword(aTrans, aNewPassword);
        return 0;
    }
    catch (...)
    {
        // The files changed so far follow their headers when the caller rolls back.
        return asoConvertException();
    }
}

void TqmServerRootTable::srtForgetPasswords(TqmBaseTransaction* aTrans)
{
    std::lock_guard hold(srtPasswordsPadlock);
    srtPasswordsBefore.erase(aTrans);
}

void TqmServerRootTable::srtRestorePassword(TqmBaseTransaction* aTrans)
{
    TqmUnicodeStrings candidates;
    {
        std::lock_guard hold(srtPasswordsPadlock);
        auto it = srtPasswordsBefore.find(aTrans);
        // Without an entry this transaction changed no password, and the headers need not be read.
        if (it == srtPasswordsBefore.end()) return;
        // Copied so that the files can be worked on without the padlock. The entry itself stays
        // until srtForgetPasswords, because an outer level may roll back later.
        candidates = it->second;
    }
    // The password in force may still be the header's (a level inside the change rolled back).
    candidates.insert(candidates.begin(), ExtractPassword());
    try
    {
        for (TqmBlockAccess* access : sbtBlockAccess)
            access->RestorePassword(aTrans, candidates);
    }
    catch (...)
    {
        // The rollback goes on; a header that cannot be read leaves the password in force.
    }
}

void TqmServerRootTable::srtRename(const std::u16string& aNewName)
{
    // Takes no folder lock itself, unlike srtAddToFolder, so the caller has to hold the table lock
    // around the call. The files on disk are not renamed here, yet FilePath uses the new name from
    // now on.
    srtFolder->sfRemoveTable(this);
    srtName = aNewName;
    sbtNameInScope = aNewName;
    srtDictionary->SetBaseName(aNewName);
    srtFolder->sfAddTable(aNewName, this);
}

void TqmServerRootTable::srtSetMaxID()
{
    // Every file carries the dictionary's highest ID, as it does after opening or creating, so
    // this must follow whenever new IDs are given out.
    for (TqmBaseFile* file : srtFiles)
        file->fiMaxID = srtDictionary->CurrentID();
}

void TqmServerRootTable::srtWriteDictionary(TqmBaseTransaction* aTrans)
{
    // The files learn the current ID before the dictionary that uses it is written.
    srtSetMaxID();
    srtDictionary->WriteToFile(srtStreamEngine, aTrans, cDictionaryStreamVersion);
}

std::u16string TqmServerRootTable::ExtractPassword()
{
    return srtMainFile && srtMainFile->fiEncryptionEngine ? srtMainFile->fiEncryptionEngine->ExtractPassword()
                                                          : std::u16string();
}

void TqmServerRootTable::srtBeginCommit()
{
    // The commit padlock comes first and the write on the content portal second; other code that
    // takes both must keep this order to avoid a deadlock. Both are still held on return, and the
    // caller has to see that they are released when the commit ends.
    srtCommitPadlock.Lock();
    srtContentPortal.BeginWrite();
}

} // namespace qm
