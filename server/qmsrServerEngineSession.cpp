/*
 * Carries out a server session's calls for aliases, passwords, opening databases and listing
 * registered classes, and returns most failures as error codes. Public calls mostly run their work
 * inside Frame or UnlockedFrame; the ss-prefixed helpers hold the inner work and rely on their
 * callers for the frame. Many operations ask the extenders first, who may refuse with an error
 * code, then do the work, and tell the extenders again only after success. The password list
 * carries a version that changes with each edit, so callers can skip a check already made. Opening
 * a database resolves alias or path to one shared folder object, then checks share modes under
 * that folder's padlock.
 */
#include "server/qmsrServerEngineSession.h"

#include "dictionary/qmsdDataDictionaryRefInt.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdValidationDescriptors.h"
#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllUtils.h"
#include "platform/FileSystem.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineAliases.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineFolder.h"
#include "server/qmsrServerEngineTransactions.h"
#include "storage/qmseAutoIncEngineBase.h"
#include "storage/qmseRecordEngineBase.h"
#include "storage/qmsrEncryptionEngineBase.h"

#include <algorithm>
#include <mutex>

namespace qm
{

namespace
{

// The %s takes the name of the alias operation, or the alias type when DatabaseOpen needs a
// handler to resolve a name.
constexpr char16_t cRequiresAliasHandler[] = u"%s requires an AliasHandler";

// The components the broadcast of changed aliases skips: they learn of aliases another way.
const std::vector<std::u16string> cAliasBroadcastSkips{u"TqmSession", u"TqmDatabase", u"TqmCursor"};

// The versions of the password lists of all sessions, never reused.
std::atomic<uint64_t> gPasswordsVersions{0};

// fetch_add returns the value before the addition, so the first version is 1 and a caller's marker
// starting at 0 matches no session. Relaxed order is enough here because only uniqueness is
// needed; the sessions publish their versions with release stores of their own.
uint64_t NewPasswordsVersion()
{
    return gPasswordsVersions.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

QM_CLASS_INFO(TqmServerSession, TqmAbstractSession)

TqmServerSession::TqmServerSession(TqmServerEngine* aServerEngine, uint32_t aTimeout,
                                   const std::u16string& aUserName, const std::u16string& aPassword,
                                   const std::u16string& aConnectedFrom, int32_t aClientVersion)
    : TqmAbstractSession(aServerEngine, aTimeout, aUserName, aPassword, aConnectedFrom),
      ssClientVersion(aClientVersion), ssPasswordsVersion(NewPasswordsVersion())
{
}

TqmServerSession::~TqmServerSession()
{
    qmFreeAndNil(ssClientDefaultLocale);
}

TqmServerEngine* TqmServerSession::Engine() const
{
    return static_cast<TqmServerEngine*>(ServerEngine());
}

// ---------------------------------------------------------------------------------------------------
// The client default locale

TqmLocaleDescriptor* TqmServerSession::ClientDefaultLocale()
{
    // The second flag remembers a lookup that found nothing, so a missing or unusable option is
    // not read again on each call. The returned descriptor stays owned by the session.
    if (ssClientDefaultLocale || ssClientDefaultLocaleChecked) return ssClientDefaultLocale;
    // Set before the load: when the load raises, later calls answer nil instead of raising again.
    ssClientDefaultLocaleChecked = true;
    ssLoadClientDefaultLocale();
    return ssClientDefaultLocale;
}

// The old descriptor goes first, so each early return below leaves nil, which means no default
// locale.
void TqmServerSession::ssLoadClientDefaultLocale()
{
    qmFreeAndNil(ssClientDefaultLocale);
    std::u16string value;
    if (esoOptionGetEffective(u"SQL_DEFAULT_LOCALE", value) != 0 || value.empty()) return;
    int32_t locale = -1;
    try
    {
        // Text that does not convert to an integer ends as -1 and is dropped by the range check
        // below, so a malformed option counts as no option rather than as an error.
        locale = Variant(value).AsInteger();
    }
    catch (...)
    {
        locale = -1;
    }
    // Zero and negative values are refused before the cast to uint32_t, which would turn -1 into
    // 4294967295.
    if (locale <= 0) return;
    // The descriptor is held locally until both setters have succeeded; a raising setter frees it
    // and the session's field stays nil.
    auto* descriptor = qmNew<TqmLocaleDescriptor>(nullptr);
    try
    {
        descriptor->SetIsDefaultStringLiteralLocale(true);
        descriptor->SetLocale(uint32_t(locale));
    }
    catch (...)
    {
        qmFree(descriptor);
        throw;
    }
    ssClientDefaultLocale = descriptor;
}

// ---------------------------------------------------------------------------------------------------
// Aliases

template <class F>
uint32_t TqmServerSession::AliasOperation(const char16_t* aOperation, TqmEngineAction aAction,
                                          const std::u16string& aAlias, bool aUnknownIfEmpty, bool aBroadcast,
                                          TqmEngineArgs aArgs, F&& aWork)
{
    // The shared course of the alias calls: name check, handler, the extenders' consent, the work,
    // the extenders' notice. Each step that fails returns its code and skips the rest, so aWork
    // runs only with a handler present and no refusal.
    uint32_t result = UnlockedFrame(
        [&]() -> uint32_t
        {
            // The list call has no alias and passes an empty one, so it must bypass the name
            // check.
            if (aAction != eaAliasGetList)
                if (uint32_t check = qmCheckAliasName(aAlias, aUnknownIfEmpty)) return check;
            TqmBaseAliasHandler* handler = Engine()->AliasHandler();
            if (!handler)
                return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                                      cRequiresAliasHandler, {aOperation});
            // The first notification, with true, may veto: a code other than 0 becomes the result
            // before anything has changed. The second, with false, follows success only and its
            // answer is ignored.
            if (uint32_t refused = NotifyExtenders(aAction, true, aArgs)) return refused;
            uint32_t done = aWork(*handler);
            if (done == 0) NotifyExtenders(aAction, false, aArgs);
            return done;
        });
    // The broadcast goes out after the frame has ended and does not depend on the result.
    if (aBroadcast)
        if (TqmBaseAliasHandler* handler = Engine()->AliasHandler()) try
            {
                handler->Broadcast(qmnoAliasesChanged, nullptr, cAliasBroadcastSkips);
            }
            catch (...)
            {
                // An error of the operation itself takes precedence; a failed broadcast is
                // reported only when the operation succeeded.
                if (result == 0) result = asoConvertException();
            }
    return result;
}

uint32_t TqmServerSession::AliasAdd(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce)
{
    const TqmEngineArg args[] = {aAlias, aPath, aEnforce};
    // Add passes false for aUnknownIfEmpty while Delete, Modify and GetPath pass true; the flag
    // only reaches qmCheckAliasName and selects how it treats an empty alias.
    return AliasOperation(u"AliasAdd", eaAliasAdd, aAlias, false, true, args,
                          [&](TqmBaseAliasHandler& aHandler)
                          { return aHandler.Add(aAlias, aPath, aEnforce); });
}

uint32_t TqmServerSession::AliasDelete(const std::u16string& aAlias)
{
    const TqmEngineArg args[] = {aAlias};
    return AliasOperation(u"AliasDelete", eaAliasDelete, aAlias, true, true, args,
                          [&](TqmBaseAliasHandler& aHandler) { return aHandler.Delete(aAlias); });
}

uint32_t TqmServerSession::AliasModify(const std::u16string& aAlias, const std::u16string& aNewName,
                                       const std::u16string& aNewPath, bool aEnforce)
{
    const TqmEngineArg args[] = {aAlias, aNewName, aNewPath, aEnforce};
    return AliasOperation(u"AliasModify", eaAliasModify, aAlias, true, true, args,
                          [&](TqmBaseAliasHandler& aHandler)
                          { return aHandler.Modify(aAlias, aNewName, aNewPath, aEnforce); });
}

uint32_t TqmServerSession::AliasGetList(TqmAliasDescriptors& aList)
{
    // The extenders get a pointer to the caller's list, so the notification after the work sees
    // the handler's entries, still without the name filter that follows below.
    const TqmEngineArg args[] = {static_cast<void*>(&aList)};
    // The filter after this call walks from the end, because erasing an entry shifts only those
    // behind it, which have been visited. With three entries and the middle one refused, it visits
    // 2, erases 1 and then still finds entry 0 in place.
    uint32_t result = AliasOperation(u"AliasGetList", eaAliasGetList, u"", false, false, args,
                                     [&](TqmBaseAliasHandler& aHandler) { return aHandler.GetList(aList); });
    // Names the check refuses never reach a client; this happens whatever the handler answered.
    for (size_t i = aList.size(); i-- > 0;)
        if (qmCheckAliasName(aList[i].adAlias, false) != 0) aList.erase(aList.begin() + ptrdiff_t(i));
    // The name checks in the loop may have left a message behind; success resets it so that it
    // does not accompany a result of 0.
    if (result == 0) EqmBaseException::qmSetMessage(0, u"");
    return result;
}

uint32_t TqmServerSession::AliasGetPath(const std::u16string& aAlias, std::u16string& aPath)
{
    // Cleared before any check, so a call refused early does not leave the caller's old path
    // looking like an answer.
    aPath.clear();
    const TqmEngineArg args[] = {aAlias, static_cast<void*>(&aPath)};
    return AliasOperation(u"AliasGetPath", eaAliasGetPath, aAlias, true, false, args,
                          [&](TqmBaseAliasHandler& aHandler) { return aHandler.GetPath(aAlias, aPath); });
}

// ---------------------------------------------------------------------------------------------------
// Passwords

uint32_t TqmServerSession::PasswordAdd(const std::u16string& aPassword)
{
    // The ssPassword helpers change a plain vector without locking it themselves; the frame's call
    // lock is what keeps two changes apart.
    return Frame([&] { return ssPasswordAdd(aPassword); });
}

uint32_t TqmServerSession::PasswordRemove(const std::u16string& aPassword)
{
    return Frame([&] { return ssPasswordRemove(aPassword); });
}

uint32_t TqmServerSession::PasswordRemoveAll()
{
    return Frame([&] { return ssPasswordRemoveAll(); });
}

// Makes sure the session holds aPassword, with aKnown as the caller's memory of the list version
// at which that was last true. For example, A is added and aKnown becomes 5; adding B moves the
// list to 7; the next call for A enters the frame once, finds A held and stores 7. A removal
// changes the version too, so a removed password is added again.
uint32_t TqmServerSession::PasswordEnsure(std::u16string_view aPassword, std::atomic<uint64_t>& aKnown)
{
    // The usual case costs two atomic loads and no call lock. Versions are unique across sessions,
    // so a marker taken from another session does not match here by chance.
    if (aKnown.load(std::memory_order_acquire) == ssPasswordsVersion.load(std::memory_order_acquire))
        return 0;
    return Frame(
        [&]() -> uint32_t
        {
            // Added or held already, under the same call lock as every change of the list.
            const uint32_t result = ssPasswordAdd(std::u16string(aPassword));
            // A password already held is as good as one just added. Other errors, such as the one
            // for an empty password, leave aKnown alone, so the next call tries again.
            if (result != 0 && result != qmNameNotUniqueErrorCode) return result;
            // Read while the call lock is still held, so the stored version belongs to a list that
            // contains the password.
            aKnown.store(ssPasswordsVersion.load(std::memory_order_acquire), std::memory_order_release);
            return 0;
        });
}

// Expects the call lock. An empty or already held password is refused and the version stays as it
// was; the comparison is exact, letter case included.
uint32_t TqmServerSession::ssPasswordAdd(const std::u16string& aPassword)
{
    if (aPassword.empty()) return qmInvalidParameterErrorCode;
    if (std::find(ssPasswords.begin(), ssPasswords.end(), aPassword) != ssPasswords.end())
        return qmNameNotUniqueErrorCode;
    ssPasswords.push_back(aPassword);
    // Published after the list has changed. The release store pairs with the acquire load in
    // PasswordEnsure; every change of the list needs a new version, or PasswordEnsure would trust
    // an outdated marker.
    ssPasswordsVersion.store(NewPasswordsVersion(), std::memory_order_release);
    return 0;
}

uint32_t TqmServerSession::ssPasswordRemove(const std::u16string& aPassword)
{
    if (aPassword.empty()) return qmInvalidParameterErrorCode;
    auto it = std::find(ssPasswords.begin(), ssPasswords.end(), aPassword);
    if (it == ssPasswords.end()) return qmObjectNotFoundErrorCode;
    // Erasing one entry is enough, since ssPasswordAdd admits no duplicates.
    ssPasswords.erase(it);
    ssPasswordsVersion.store(NewPasswordsVersion(), std::memory_order_release);
    return 0;
}

uint32_t TqmServerSession::ssPasswordRemoveAll()
{
    ssPasswords.clear();
    // A new version is taken even when the list was empty already; that costs later PasswordEnsure
    // calls only one pass through the frame.
    ssPasswordsVersion.store(NewPasswordsVersion(), std::memory_order_release);
    return 0;
}

TqmUnicodeStrings TqmServerSession::ssBuildPasswords(const std::u16string& aAlias,
                                                     const std::u16string& aTable,
                                                     const std::u16string& aPassword)
{
    // Works on a copy: aPassword and whatever the extenders change through the pointer apply to
    // this one list and do not enter the session's own. aPassword comes after the session's
    // passwords and may repeat one of them.
    TqmUnicodeStrings passwords = ssPasswords;
    if (!aPassword.empty()) passwords.push_back(aPassword);
    NotifyExtenders(eaBuildPasswords, false, {aAlias, aTable, TqmEngineArg(static_cast<void*>(&passwords))});
    return passwords;
}

// ---------------------------------------------------------------------------------------------------
// Inactive folders and tables

uint32_t TqmServerSession::CloseInactiveFolders()
{
    return UnlockedFrame(
        [&]() -> uint32_t
        {
            // An extender's refusal ends the call before the engine closes anything; the closing
            // notice below is sent only when the engine reports 0.
            if (uint32_t refused = NotifyExtenders(eaCloseInactiveFolders, true)) return refused;
            uint32_t result = Engine()->seCloseInactiveFolders();
            if (result == 0) NotifyExtenders(eaCloseInactiveFolders, false);
            return result;
        });
}

uint32_t TqmServerSession::CloseInactiveTables()
{
    return UnlockedFrame(
        [&]() -> uint32_t
        {
            if (uint32_t refused = NotifyExtenders(eaCloseInactiveTables, true)) return refused;
            uint32_t result = Engine()->seCloseInactiveTables();
            if (result == 0) NotifyExtenders(eaCloseInactiveTables, false);
            return result;
        });
}

// ---------------------------------------------------------------------------------------------------
// Databases and transaction contexts

namespace
{

// The database's share mode against the databases open on the folder; 0 or 10253.
uint32_t ShareConflict(TqmServerDatabase* aFirst, TqmOpenMode aOpenMode, TqmShareMode aShareMode)
{
    // aFirst must not be nil; the caller tests the list's head first. A request for smExclusive
    // fails as soon as one database is open on the folder.
    if (aFirst->ShareMode() == smExclusive || aShareMode == smExclusive)
        return qmCannotOpenExclusiveErrorCode;
    for (TqmServerDatabase* open = aFirst; open; open = open->sdFolderNext)
    {
        // smShareRead tolerates other readers but no writer. A shared read-write request conflicts
        // with an open smShareRead database, while a shared read-only one passes. An smShareRead
        // request conflicts with any database open for writing, and, if it wants to write itself,
        // also with a read-only one that is open as smShareRead. Two read-only smShareRead
        // databases go together.
        const bool conflict =
            (aShareMode == smShared && aOpenMode != omReadOnly && open->ShareMode() == smShareRead) ||
            (aShareMode == smShareRead && (open->OpenMode() != omReadOnly ||
                                           (aOpenMode != omReadOnly && open->ShareMode() == smShareRead)));
        if (conflict) return qmCannotOpenExclusiveErrorCode;
    }
    return 0;
}

bool SameText(std::u16string_view a, std::u16string_view b)
{
    return StringListCompare(a, b, false) == 0;
}

} // namespace

uint32_t TqmServerSession::DatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAliasType,
                                        const std::u16string& aAlias, TqmAbstractTransContext* aTransContext,
                                        TqmOpenMode aOpenMode, TqmShareMode aShareMode, uint32_t aTimeout)
{
    aDatabase = nullptr;
    const uint32_t result = UnlockedFrame(
        [&]() -> uint32_t
        {
            std::u16string alias, path;
            if (SameText(aAliasType, u"Name"))
            {
                if (uint32_t check = qmCheckAliasName(aAlias, true)) return check;
                TqmBaseAliasHandler* handler = Engine()->AliasHandler();
                if (!handler)
                    return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                                          cRequiresAliasHandler, {u"AliasType = 'Name'"});
                if (uint32_t found = handler->GetPath(aAlias, path)) return found;
                // Only a database opened by name carries an alias; one opened by path keeps it
                // empty.
                alias = aAlias;
            }
            else if (SameText(aAliasType, u"Path"))
                path = aAlias;
            else
                return EqmBaseException::qmSetMessage(qmCapabilityNotSupportedErrorCode,
                                                      u"AliasType '%s' not supported", {aAliasType});
            // An empty path or one beginning with '#' names a folder in memory.
            path = qmTrim(path);
            if (!path.empty() && path[0] != u'#')
            {
                // Expanding the path and ending it with a slash gives one key per folder: /data/a
                // and /data/a/ must find the same folder object below. Names of folders in memory
                // skip this and the checks on disk.
                path = qmExpandFileName(path);
                if (path.back() != u'/') path += u'/';
                // A folder named in another letter case is the folder as spelt on disk, so that both
                // spellings share one folder object (one transaction manager, one list of tables).
                FileSystem& fs = DefaultFileSystem();
                // The spelling on disk is looked up only when the path as given does not exist; if
                // the resolved one does not exist either, the open fails before a folder object is
                // made.
                if (!fs.DirectoryExists(path)) path = fs.ResolvePathCase(path);
                if (!fs.DirectoryExists(path)) return qmMissingDirectoryErrorCode;
            }
            TqmServerEngine* engine = Engine();
            // Held from the lookup until the database is open, so two sessions cannot both miss
            // the folder and create two objects for one path. ssDatabaseOpen takes the folder's
            // databases padlock inside it; other code needing both must keep that order.
            std::lock_guard folders(engine->FoldersPadlock());
            int index;
            TqmServerFolder* folder = engine->Folders().Find(path, index)
                                          ? static_cast<TqmServerFolder*>(engine->Folders().Objects(index))
                                          : qmNew<TqmServerFolder>(engine, path);
            return ssDatabaseOpen(aDatabase, alias, aTransContext, folder, aOpenMode, aShareMode, false,
                                  aTimeout);
        });
    // Covers a failure reported by the frame after the database was made. ssDatabaseOpen has
    // already set the pointer to nil for its own failures, so nothing is freed twice.
    if (result != 0) qmFreeAndNil(aDatabase);
    return result;
}

uint32_t TqmServerSession::ssDatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAlias,
                                          TqmAbstractTransContext* aTransContext, TqmServerFolder* aFolder,
                                          TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aIgnoreShare,
                                          uint32_t aTimeout)
{
    aDatabase = nullptr;
    // Write-only is widened to read-write, and a read-only folder then overrides either. This
    // precedes the share check, which must judge the effective mode: a read-write smShareRead
    // request on a read-only folder counts as a reader and can join another such reader.
    TqmOpenMode openMode = aOpenMode == omWriteOnly ? omReadWrite : aOpenMode;
    if (aFolder->ReadOnly()) openMode = omReadOnly;
    // Keeps the share check and the creation together; otherwise two opens could each pass the
    // check before the other's database exists.
    std::lock_guard databases(aFolder->DatabasesPadlock());
    uint32_t result = 0;
    try
    {
        if (!aIgnoreShare && aFolder->DatabasesHead())
            result = ShareConflict(aFolder->DatabasesHead(), openMode, aShareMode);
        TqmServerTransContext* context = nullptr;
        if (result == 0 && aTransContext)
        {
            // A context of another class or of another session is refused with an invalid handle
            // error. No context at all is allowed and reaches the database as nil.
            context = dynamic_cast<TqmServerTransContext*>(aTransContext);
            if (!context || context->Session() != this) result = qmInvalidHandleErrorCode;
        }
        if (result == 0)
            aDatabase =
                qmNew<TqmServerDatabase>(this, context, aAlias, aFolder, aTimeout, openMode, aShareMode);
    }
    catch (...)
    {
        result = asoConvertException();
    }
    // Runs after success, refusal and exception alike, still under the databases padlock, because
    // the folder may have been created just for this open and be left without a database.
    aFolder->sfUpdateInactive();
    if (result != 0) qmFreeAndNil(aDatabase);
    return result;
}

uint32_t TqmServerSession::TransContextCreate(TqmAbstractTransContext*& aTransContext, uint32_t aTimeout)
{
    aTransContext = nullptr;
    try
    {
        // The assignment happens only after construction has finished, so a raising constructor
        // leaves the caller's pointer nil.
        aTransContext = qmNew<TqmServerTransContext>(this, aTimeout);
        return 0;
    }
    catch (...)
    {
        return asoConvertException();
    }
}

// ---------------------------------------------------------------------------------------------------
// Registered classes

uint32_t TqmServerSession::GetRegisteredClassList(TqmClassListType aClassListType, TStrings& aList)
{
    aList.BeginUpdate();
    // A local guard ends the update on each return below and also when a call raises, so
    // BeginUpdate is always matched.
    struct TqmEndUpdate
    {
        TStrings& List;
        ~TqmEndUpdate() { List.EndUpdate(); }
    } endUpdate{aList};
    // Cleared before the extenders are asked, so a refused or unknown request does not return the
    // caller's old entries.
    aList.Clear();
    const TqmEngineArg args[] = {int32_t(aClassListType), TqmEngineArg(static_cast<void*>(&aList))};
    if (uint32_t refused = NotifyExtenders(eaGetRegisteredClassList, true, args)) return refused;
    switch (aClassListType)
    {
    case setAutoIncEngines:
        TqmRegistryOps::GetRegistered(TqmBaseAutoIncEngine::StaticClass(), aList, true);
        break;
    case setBlobEngines:
        TqmRegistryOps::GetRegistered(TqmBaseBlobDescriptor::StaticClass(), aList, true);
        break;
    case setIndicesEngines:
        // Index engines have no registry query here, so this type answers like an unknown one, and
        // the closing notification is skipped.
        return qmObjectNotFoundErrorCode;
    case setEncryptionEngines:
        TqmBaseEncryptionEngine::GetRegisteredEngines(aList, true);
        break;
    case setDefaultDescriptors:
        TqmRegistryOps::GetRegistered(TqmBaseDefaultValueDescriptor::StaticClass(), aList, true);
        break;
    case setValidationDescriptors:
        TqmRegistryOps::GetRegistered(TqmBaseFieldValidationDescriptor::StaticClass(), aList, true);
        break;
    case setRecordDescriptors:
        TqmRegistryOps::GetRegistered(TqmBaseRecordEngine::StaticClass(), aList, true);
        break;
    case setRIActionDescriptors:
        TqmRegistryOps::GetRegistered(TqmBaseActionDescriptor::StaticClass(), aList, true);
        break;
    default:
        return qmObjectNotFoundErrorCode;
    }
    NotifyExtenders(eaGetRegisteredClassList, false, args);
    return 0;
}

} // namespace qm
