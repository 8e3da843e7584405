/*
 * Finds SQL routines by name across a tree of resolvers and stores routines in a database's
 * catalogue. A database hub holds the process-wide hub, which holds the built-in functions; a
 * lookup goes down this tree in list order and ends at the first resolver that answers. Built-in
 * functions live in memory as entries that own their node, while stored routines are read from the
 * catalogue stream at each lookup. Hubs and resolvers point at each other, so they are linked and
 * unlinked only through AddResolver and RemoveResolver, with the hub's list lock taken before the
 * resolver's own lock.
 */
#include "sql/qmsqlFunctionOrganizer.h"

#include "foundation/qmllLockedFuncs.h"
#include "platform/Nls.h"
#include "sql/qmsqlBaseEngineLinks.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlPSMFunctionBase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <algorithm>

namespace qm
{

QM_CLASS_INFO(TqmBaseSqlFunctionResolver, TqmComponent)
QM_CLASS_INFO(TqmBaseResolverHub, TqmBaseSqlFunctionResolver)
QM_CLASS_INFO(TqmServerWideResolverHub, TqmBaseResolverHub)
QM_CLASS_INFO(TqmDatabaseResolverHub, TqmBaseResolverHub)
QM_CLASS_INFO(TqmBaseFunctionStorage, TqmBaseSqlFunctionResolver)
QM_CLASS_INFO(TqmMultiFunctionResolver, TqmBaseFunctionStorage)
QM_CLASS_INFO(TqmInternalSqlFunctionResolver, TqmMultiFunctionResolver)
QM_CLASS_INFO(TqmStoredProcsResolver, TqmBaseFunctionStorage)
QM_CLASS_INFO(TqmTriggerResolver, TqmStoredProcsResolver)

namespace
{

// Null until ServerWideResolverHub is first called and again after FreeServerWideResolverHub, so
// code that only wants to leave the hub tests it for null first.
TqmServerWideResolverHub* gServerWideResolverHub = nullptr;

// A status for the interface methods: 0, or the unexpected-failure status when the body raised.
template <class F> uint32_t Guarded(F&& aBody)
{
    // Catches everything, so that no exception crosses the interface; the caller learns only that
    // the body failed, not why.
    try
    {
        aBody();
        return 0;
    }
    catch (...)
    {
        return qmSqlFunctionUnexpected;
    }
}

// True when the node's class is the class of that name or derives from it: the routine classes belong
// to a higher unit, which registers them with the node registry.
bool IsOfClassNamed(TqmSqlNode* aNode, std::u16string_view aClassName)
{
    for (TqmClass cls = aNode->ClassType(); cls; cls = cls->ClassParent())
        if (cls->ClassName() == aClassName) return true;
    return false;
}

// Reads one node of the required class from the stream under aParent; the stream is freed in any case.
TqmSqlRootNode* ReadRoutine(std::unique_ptr<TStream> aStream, TqmSqlNode* aParent,
                            std::u16string_view aClassName)
{
    TqmSqlPSMReader reader(*aStream);
    TqmSqlNode* node = reader.ReadNode(aParent);
    if (!IsOfClassNamed(node, aClassName) || !node->IsRootNode())
    {
        // The class name is copied before the node is freed, because the message below still needs
        // it.
        const std::u16string found = node->ClassName();
        TqmSqlNode::FreeNode(node);
        throw EInvalidCast(u"Invalid class typecast: " + found + u" is no " + std::u16string(aClassName));
    }
    // The static cast relies on the IsRootNode test above.
    return static_cast<TqmSqlRootNode*>(node);
}

// Turns a missing database or a database without a catalogue into an exception, so callers can use
// the reference without a test.
TqmSqlPSMDictionary& Catalogue(TqmSqlDatabaseProxy* aDatabase)
{
    TqmSqlPSMDictionary* dictionary = aDatabase ? aDatabase->PsmDictionary() : nullptr;
    if (!dictionary) throw EAssertionFailed(u"A routine catalogue was used on a database without one");
    return *dictionary;
}

// Writes the node into the stream the catalogue gave, then always hands the stream back.
template <class End> void StoreRoutine(std::unique_ptr<TStream> aStream, TqmSqlRootNode* aNode, End&& aEnd)
{
    try
    {
        TqmSqlPSMWriter writer(*aStream);
        writer.WriteNode(*aNode);
    }
    catch (...)
    {
        // The stream goes back before the error goes on, so that a Begin call on the catalogue is
        // matched by its End call on this path too.
        aEnd(std::move(aStream));
        throw;
    }
    aEnd(std::move(aStream));
}

} // namespace

std::u16string FunctionTypeStr(TqmSqlFunctionType aType)
{
    // Indexed by the enum's value, so the order of the texts has to follow the order of the
    // enumerators; a value above qmsft_Script gives an empty text.
    static constexpr const char16_t* cTexts[] = {u"Internal", u".NET Assembly", u"STORED PROCEDURES",
                                                 u"SCRIPT Assembly"};
    return aType <= qmsft_Script ? cTexts[aType] : u"";
}

// ---------------------------------------------------------------------------------------------------
// TqmBaseSqlFunction

TqmBaseSqlFunction::TqmBaseSqlFunction(TqmBaseSqlFunctionResolver* aStorage,
                                       const std::u16string& aFunctionName,
                                       const std::u16string& aDescription, const std::u16string& aReference,
                                       const std::u16string& aSyntax, const std::u16string& aExample,
                                       TqmSqlAbstractFunc* aFunc)
    : FDescription(aDescription), FFunctionName(aFunctionName), fSqlFunction(aFunc),
      fImplementationDetail(aReference), FExample(aExample), FSyntax(aSyntax), FStorage(aStorage)
{
    // An entry may be made without a node. Otherwise the node is given the entry's name and
    // description, so both report the same texts.
    if (fSqlFunction)
    {
        fSqlFunction->SetFuncNameStr(FFunctionName);
        fSqlFunction->SetDescriptionStr(FDescription);
    }
}

TqmBaseSqlFunction::~TqmBaseSqlFunction()
{
    // The entry owns its node: a pointer got from LookupFunction of an in-memory catalogue is
    // valid only as long as the entry lives.
    TqmSqlNode::FreeNode(fSqlFunction);
}

uint32_t TqmBaseSqlFunction::GetDescription(std::u16string& aValue)
{
    // The text is read inside the guard, so a reader that raises gives the failure status instead
    // of an exception. The other getters work the same way.
    return Guarded([&] { aValue = Description(); });
}

uint32_t TqmBaseSqlFunction::GetExample(std::u16string& aValue)
{
    return Guarded([&] { aValue = Example(); });
}

uint32_t TqmBaseSqlFunction::GetSource(std::u16string& aValue)
{
    return Guarded([&] { aValue = Source(); });
}

uint32_t TqmBaseSqlFunction::GetImplementationDetail(std::u16string& aValue)
{
    return Guarded([&] { aValue = ImplementationDetail(); });
}

uint32_t TqmBaseSqlFunction::GetFunctionName(std::u16string& aValue)
{
    return Guarded([&] { aValue = FunctionName(); });
}

uint32_t TqmBaseSqlFunction::GetSyntax(std::u16string& aValue)
{
    return Guarded([&] { aValue = Syntax(); });
}

uint32_t TqmBaseSqlFunction::GetFunctionType(TqmSqlFunctionType& aValue)
{
    // An entry without a storage counts as internal.
    return Guarded([&] { aValue = FStorage ? FStorage->FunctionType() : qmsft_Internal; });
}

uint32_t TqmBaseSqlFunction::GetEmpty(Variant& aValue)
{
    return Guarded([&] { aValue.Clear(); });
}

// ---------------------------------------------------------------------------------------------------
// TqmBaseSqlFunctionResolver

TqmBaseSqlFunctionResolver::TqmBaseSqlFunctionResolver(TComponent* aOwner) : TqmComponent(aOwner) {}

TqmBaseSqlFunctionResolver::~TqmBaseSqlFunctionResolver() = default;

void TqmBaseSqlFunctionResolver::BeforeDestruction()
{
    // Done while the object is still whole: each hub's RemoveResolver comes back to this
    // resolver's lock and hub list, which would be gone in the destructor.
    RemoveFromHubs();
    TqmComponent::BeforeDestruction();
}

std::u16string TqmBaseSqlFunctionResolver::SqlName() const
{
    // An explicit name wins. Otherwise the storage text is used without its extension:
    // "lib/funcs.dll" gives "lib/funcs".
    if (!fSqlName.empty()) return fSqlName;
    const size_t dot = FStorageInfo.find_last_of(u'.');
    const size_t slash = FStorageInfo.find_last_of(u"/\\");
    // A dot before the last slash belongs to a folder, not to an extension: "lib.v2/funcs" has its
    // dot at 3 and its slash at 6 and is returned whole.
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return FStorageInfo;
    return FStorageInfo.substr(0, dot);
}

int32_t TqmBaseSqlFunctionResolver::HubCount()
{
    std::lock_guard lock(fHubsLock);
    return int32_t(fHubs.size());
}

void TqmBaseSqlFunctionResolver::SetGlobalResolver(bool aValue)
{
    if (aValue == fGlobalResolver) return;
    // Switching on creates the server-wide hub if need be; switching off uses only an existing
    // one, since a new hub would not hold this resolver and RemoveResolver would raise.
    if (aValue)
        ServerWideResolverHub()->AddResolver(this);
    else if (gServerWideResolverHub)
        gServerWideResolverHub->RemoveResolver(this);
    // Set last, so the flag keeps its old value when the hub call raises.
    fGlobalResolver = aValue;
}

void TqmBaseSqlFunctionResolver::SetServerEngine(TqmComponent* aValue)
{
    if (aValue == fServerEngine) return;
    // The old link is undone while the field still names the old component; null as the new value
    // just unlinks.
    if (fServerEngine) UnlinkMutually(fServerEngine);
    fServerEngine = aValue;
    if (fServerEngine) LinkMutually(fServerEngine);
}

TqmSqlRootNode* TqmBaseSqlFunctionResolver::LookupFunction(const std::u16string&, TqmSqlNode*,
                                                           TqmBaseSqlFunctionResolver*& aStorage)
{
    // The base resolver knows no routines. Clearing the storage keeps a caller from seeing a value
    // left by an earlier lookup.
    aStorage = nullptr;
    return nullptr;
}

TqmSqlRootNode* TqmBaseSqlFunctionResolver::LoadProcedure(TqmSqlDatabaseProxy* aDatabase,
                                                          const std::u16string& ProcName, TqmSqlNode* aParent,
                                                          bool Silent)
{
    // Without a database or a catalogue the search is skipped and the name is treated as not
    // found.
    if (TqmSqlPSMDictionary* dictionary = aDatabase ? aDatabase->PsmDictionary() : nullptr)
    {
        std::unique_ptr<TStream> code;
        std::u16string_view className;
        {
            // One lock covers both the existence test and the load, so the routine cannot be
            // dropped between them by a thread that also takes this lock.
            TqmSqlPSMDictionaryLock lock(*dictionary);
            // A procedure and a function of one name: the procedure is found.
            if (dictionary->ProcedureExists(ProcName))
            {
                code = dictionary->ProcedureLoadBegin(ProcName);
                className = u"TqmSqlCREATEPROC";
            }
            else if (dictionary->FunctionExists(ProcName))
            {
                code = dictionary->FunctionLoadBegin(ProcName);
                className = u"TqmSqlCREATEFUNC";
            }
        }
        // The code is a copy. It is read without the catalogue's lock: the routines it names are looked
        // up under the hubs' locks, which are held while the catalogue's is taken the other way round.
        if (code) return ReadRoutine(std::move(code), aParent, className);
    }
    // Silent is for searches in which an unknown name is normal and the next resolver may still
    // know it; other callers get the exception.
    if (!Silent)
        throw EqmInternalSQLException(u"A stored procedure with the name %s does not exist", {ProcName});
    return nullptr;
}

void TqmBaseSqlFunctionResolver::RemoveFromHubs()
{
    // The hubs are taken first, so that no hub's list lock is ever waited for while the own one is held.
    std::vector<TqmBaseResolverHub*> hubs;
    {
        std::lock_guard lock(fHubsLock);
        hubs = fHubs;
    }
    // Works on the copy, last added hub first, because each RemoveResolver erases its hub from
    // fHubs and would upset a loop over the list itself.
    for (auto hub = hubs.rbegin(); hub != hubs.rend(); ++hub)
        (*hub)->RemoveResolver(this);
    std::lock_guard lock(fHubsLock);
    fHubs.clear();
}

// ---------------------------------------------------------------------------------------------------
// Hubs

TqmBaseResolverHub::TqmBaseResolverHub(TComponent* aOwner) : TqmBaseSqlFunctionResolver(aOwner)
{
    SetName(u"TqmBaseResolverHub");
    SetDisplayCategory(u"Sql Engine");
}

TqmBaseResolverHub::~TqmBaseResolverHub() = default;

void TqmBaseResolverHub::BeforeDestruction()
{
    {
        // RemoveResolver takes this same lock again on the same thread, here and in other methods,
        // so the lock has to be a recursive one.
        std::lock_guard lock(fResolverListLock);
        while (!fResolverList.empty())
        {
            TqmBaseSqlFunctionResolver* resolver = fResolverList.front();
            RemoveResolver(resolver);
            // The hubs share ownership by count: a resolver is freed by the last hub that lets go
            // of it. One held by two hubs survives the first hub's end with a count of 1 and is
            // freed by the second.
            if (resolver->HubCount() == 0) qmFree(resolver);
        }
    }
    TqmBaseSqlFunctionResolver::BeforeDestruction();
}

void TqmBaseResolverHub::AddResolver(TqmBaseSqlFunctionResolver* aResolver)
{
    std::lock_guard lock(fResolverListLock);
    // Adding a resolver twice has no effect, so one RemoveResolver is enough to take it out.
    if (std::ranges::find(fResolverList, aResolver) != fResolverList.end()) return;
    // The place in the list is the rank in a lookup: resolvers added earlier are asked first.
    fResolverList.push_back(aResolver);
    {
        std::lock_guard hubsLock(aResolver->fHubsLock);
        aResolver->fHubs.push_back(this);
    }
    // The hub's engine is only a default; a resolver that already has one keeps it.
    if (!aResolver->ServerEngine() && fServerEngine) aResolver->SetServerEngine(fServerEngine);
}

void TqmBaseResolverHub::RemoveResolver(TqmBaseSqlFunctionResolver* aResolver)
{
    std::lock_guard lock(fResolverListLock);
    auto found = std::ranges::find(fResolverList, aResolver);
    // Removing a resolver that is not in the list is an error and not a no-op, so callers have to
    // know or test that the hub holds it.
    if (found == fResolverList.end()) throw EAssertionFailed(u"A resolver the hub does not hold was removed");
    fResolverList.erase(found);
    // Both sides change while the list lock is held, so another thread that takes this lock cannot
    // see the resolver half removed.
    std::lock_guard hubsLock(aResolver->fHubsLock);
    std::erase(aResolver->fHubs, this);
}

int32_t TqmBaseResolverHub::ResolverCount()
{
    std::lock_guard lock(fResolverListLock);
    return int32_t(fResolverList.size());
}

void TqmBaseResolverHub::IterateResolvers(const TqmBaseResolverIterator& anIterator)
{
    // The callback runs under the lock and over the live list, so it must not add resolvers to
    // this hub or remove them.
    std::lock_guard lock(fResolverListLock);
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
    {
        anIterator(resolver);
        // A nested hub is reported first and then its own resolvers, so the walk goes depth first.
        if (auto* hub = dynamic_cast<TqmBaseResolverHub*>(resolver)) hub->IterateResolvers(anIterator);
    }
}

TqmSqlRootNode* TqmBaseResolverHub::LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                                   TqmBaseSqlFunctionResolver*& aStorage)
{
    std::lock_guard lock(fResolverListLock);
    aStorage = nullptr;
    // The first match wins. The resolver that found the routine sets aStorage, so through nested
    // hubs the caller gets the real storage and not a hub.
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
        if (TqmSqlRootNode* routine = resolver->LookupFunction(FuncName, aParent, aStorage)) return routine;
    return nullptr;
}

void TqmBaseResolverHub::LoadAllFunctions(TqmSqlDatabaseProxy* aDatabase)
{
    std::lock_guard lock(fResolverListLock);
    // Initialize comes before the loop, so resolvers it may add are loaded in the same call.
    if (!fInitialized) Initialize();
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
        resolver->LoadAllFunctions(aDatabase);
}

void TqmBaseResolverHub::LoadFromStorage(TqmSqlDatabaseProxy* aDatabase)
{
    std::lock_guard lock(fResolverListLock);
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
        resolver->LoadFromStorage(aDatabase);
}

void TqmBaseResolverHub::SaveToStorage(TqmSqlDatabaseProxy* aDatabase)
{
    std::lock_guard lock(fResolverListLock);
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
        resolver->SaveToStorage(aDatabase);
}

void TqmBaseResolverHub::IterateFunctions(const TqmBaseSqlFunctionIterator& anIterator)
{
    std::lock_guard lock(fResolverListLock);
    for (TqmBaseSqlFunctionResolver* resolver : fResolverList)
        resolver->IterateFunctions(anIterator);
}

TqmServerWideResolverHub::TqmServerWideResolverHub(TComponent* aOwner)
    : TqmBaseResolverHub(aOwner), fInternalFunctions(qmNew<TqmInternalSqlFunctionResolver>(nullptr))
{
    fSqlName = u"ServerWideResolver";
    // Added before anything else, so a built-in function is found before a function of the same
    // name in a resolver added later.
    AddResolver(fInternalFunctions);
}

void TqmServerWideResolverHub::BeforeDestruction()
{
    // Handled before the inherited loop, which would free the resolver when its count reaches 0
    // and leave this field pointing at freed memory.
    if (fInternalFunctions)
    {
        if (fInternalFunctions->HubCount() > 0) RemoveResolver(fInternalFunctions);
        if (fInternalFunctions->HubCount() == 0) qmFreeAndNil(fInternalFunctions);
    }
    TqmBaseResolverHub::BeforeDestruction();
}

TqmDatabaseResolverHub::TqmDatabaseResolverHub(TComponent* aOwner) : TqmBaseResolverHub(aOwner)
{
    // Creates the server-wide hub on first use and puts it first, so its functions take precedence
    // over those of resolvers added to this database hub later.
    AddResolver(ServerWideResolverHub());
}

void TqmDatabaseResolverHub::BeforeDestruction()
{
    {
        // The shared hub is taken out by hand. With the last database hub its count falls to 0,
        // and the inherited loop would then free it while the global pointer still names it.
        std::lock_guard lock(fResolverListLock);
        if (std::ranges::find(fResolverList, gServerWideResolverHub) != fResolverList.end())
            RemoveResolver(gServerWideResolverHub);
    }
    TqmBaseResolverHub::BeforeDestruction();
}

TqmServerWideResolverHub* ServerWideResolverHub()
{
    if (TqmServerWideResolverHub* hub = std::atomic_ref(gServerWideResolverHub).load()) return hub;
    TqmServerWideResolverHub* hub = qmNew<TqmServerWideResolverHub>(nullptr);
    // The hub is fully set up before it is published below, since other threads can use it from
    // then on.
    hub->SetDisplayName(u"SQL Function Resolver");
    // Several threads may each build a hub, but only the first is stored. A thread that finds
    // another hub already there frees its own, and the final load gives every caller the stored
    // one.
    if (qmInterlockedCompareExchangeObject(gServerWideResolverHub, hub,
                                           static_cast<TqmServerWideResolverHub*>(nullptr)))
        qmFreeAndNil(hub);
    return std::atomic_ref(gServerWideResolverHub).load();
}

void FreeServerWideResolverHub()
{
    // Nothing counts the users of the pointer, so no thread may still work with the hub. As the
    // pointer is cleared, a later ServerWideResolverHub call builds a new one.
    qmFreeAndNil(gServerWideResolverHub);
}

// ---------------------------------------------------------------------------------------------------
// Catalogues of functions

bool TqmSqlFunctionNameLess::operator()(const std::u16string& a, const std::u16string& b) const
{
    // Names that differ only in case are equivalent in this order: "Abs" and "ABS" are one key.
    // The order follows the user's locale.
    return CompareText(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) < 0;
}

TqmMultiFunctionResolver::TqmMultiFunctionResolver(TComponent* aOwner) : TqmBaseFunctionStorage(aOwner)
{
    fShowUI = true;
}

TqmMultiFunctionResolver::~TqmMultiFunctionResolver() = default;

void TqmMultiFunctionResolver::EnableAll()
{
    for (auto& [name, entry] : fFunctionList)
        entry->SetEnabled(true);
}

void TqmMultiFunctionResolver::DisableAll()
{
    for (auto& [name, entry] : fFunctionList)
        entry->SetEnabled(false);
}

void TqmMultiFunctionResolver::GetEnabledMap(TStrings& alist)
{
    alist.Clear();
    // Writes one "name=1" or "name=0" line for each entry, the form SetEnabledMap reads back.
    for (auto& [name, entry] : fFunctionList)
        alist.Add(entry->FunctionName() + (entry->Enabled() ? u"=1" : u"=0"));
}

void TqmMultiFunctionResolver::SetEnabledMap(const TStrings& alist)
{
    // The list is taken as complete: an entry it does not name is disabled, and so is one with a
    // value other than 1. A list holding only "ABS=1" leaves ABS as the single enabled function.
    for (auto& [name, entry] : fFunctionList)
        entry->SetEnabled(alist.IndexOfName(name) >= 0 && alist.Values(name) == u"1");
}

TqmBaseSqlFunction* TqmMultiFunctionResolver::FindFunction(const std::u16string& aName) const
{
    auto found = fFunctionList.find(aName);
    return found == fFunctionList.end() ? nullptr : found->second.get();
}

TqmSqlRootNode* TqmMultiFunctionResolver::LookupFunction(const std::u16string& FuncName, TqmSqlNode*,
                                                         TqmBaseSqlFunctionResolver*& aStorage)
{
    aStorage = nullptr;
    TqmBaseSqlFunction* entry = FindFunction(FuncName);
    // A disabled function is treated as unknown, so a hub goes on to its next resolver and may
    // find the name there.
    if (!entry || !entry->Enabled()) return nullptr;
    aStorage = this;
    // The node stays the property of the entry and is shared by all lookups; aParent plays no
    // part, unlike with routines loaded from a catalogue.
    return entry->SqlFunction();
}

void TqmMultiFunctionResolver::IterateFunctions(const TqmBaseSqlFunctionIterator& anIterator)
{
    // Disabled entries are passed too; a callback that wants only usable functions has to test
    // Enabled itself.
    for (auto& [name, entry] : fFunctionList)
        anIterator(entry.get());
}

TqmBaseSqlFunction* TqmMultiFunctionResolver::AddFunction(
    TqmSqlDatabaseProxy*, const std::u16string& aFuncName, const std::u16string& aDescription,
    const std::u16string&, const std::u16string& aReference, const std::u16string& aSyntax,
    const std::u16string& aExample, TqmSqlFunctionType, TqmSqlAbstractFunc* aNewFunc, bool, bool)
{
    // An existing name gives back its entry unchanged, whatever aCanOverwrite says, and the new
    // node is not taken over.
    if (TqmBaseSqlFunction* existing = FindFunction(aFuncName)) return existing;
    TqmIntf<TqmBaseSqlFunction> entry(
        qmNew<TqmBaseSqlFunction>(this, aFuncName, aDescription, aReference, aSyntax, aExample, aNewFunc));
    // The pointer is fetched first, because the move below empties the local reference.
    TqmBaseSqlFunction* added = entry.get();
    fFunctionList.emplace(aFuncName, std::move(entry));
    return added;
}

void TqmMultiFunctionResolver::DeleteFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName)
{
    auto found = fFunctionList.find(FuncName);
    if (found == fFunctionList.end())
        throw EqmInternalSQLException(u"Function %s does not exist", {FuncName});
    // Drops the list's reference to the entry, whose destructor frees the node, so nodes found
    // earlier under this name must no longer be in use.
    fFunctionList.erase(found);
    // Without a database the function is removed from memory only; with one, the catalogue's copy
    // is dropped as well.
    if (!aDatabase) return;
    TqmSqlPSMDictionaryLock lock(Catalogue(aDatabase));
    Catalogue(aDatabase).FunctionDrop(FuncName);
}

TqmInternalSqlFunctionResolver::TqmInternalSqlFunctionResolver(TComponent* aOwner)
    : TqmMultiFunctionResolver(aOwner)
{
    FStorageInfo = u"QumraDB Core";
    fSqlName = u"InternalStorage";
    FUIName = u"(Internal)";
    SetDisplayName(u"(Internal)");
    fCanRemove = false;
}

TqmBaseSqlFunction*
TqmInternalSqlFunctionResolver::AddFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName,
                                            const std::u16string& aDescription, const std::u16string& aSource,
                                            const std::u16string& aReference, const std::u16string& aSyntax,
                                            const std::u16string& aExample, TqmSqlFunctionType aType,
                                            TqmSqlAbstractFunc* aNewFunc, bool aStore, bool aCanOverwrite)
{
    TqmBaseSqlFunction* entry =
        TqmMultiFunctionResolver::AddFunction(aDatabase, aFuncName, aDescription, aSource, aReference,
                                              aSyntax, aExample, aType, aNewFunc, aStore, aCanOverwrite);
    // Also applies to an entry that was there before: adding a disabled function again enables it.
    // The inherited call returns either the old or the new entry.
    entry->SetEnabled(true);
    return entry;
}

TqmInternalSqlFunctionAdder TqmInternalSqlFunctionResolver::GetInternalFunctionAdder()
{
    // The returned function keeps a bare pointer to this resolver, so it must not be called after
    // the resolver is gone.
    return
        [this](TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName, TqmSqlAbstractFunc* aNewFunc)
    {
        TqmBaseSqlFunction* entry = AddFunction(aDatabase, aFuncName, u"", u"", u"", u"", u"", qmsft_Internal,
                                                aNewFunc, false, false);
        entry->SetEnabled(true);
        return entry;
    };
}

TqmInternalSqlFunctionDeleter TqmInternalSqlFunctionResolver::GetInternalFunctionDeleter()
{
    // Bound to this resolver's lifetime like the adder. A name that is not in the list raises.
    return [this](TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName)
    { DeleteFunction(aDatabase, aFuncName); };
}

// ---------------------------------------------------------------------------------------------------
// Stored routines

TqmStoredProcsResolver::TqmStoredProcsResolver(TComponent* aOwner) : TqmBaseFunctionStorage(aOwner)
{
    FStorageInfo = u"Stored Procedure Storage";
    fSqlName = u"StoredProcs";
    FUIName = u"StoredProcs";
    SetDisplayName(u"StoredProcs");
    fCanRemove = false;
}

TqmSqlRootNode* TqmStoredProcsResolver::LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                                       TqmBaseSqlFunctionResolver*& aStorage)
{
    aStorage = nullptr;
    // Silent, because a hub asks this resolver about names that are no stored routine. A hit is a
    // newly read tree under aParent, not a shared node.
    TqmSqlRootNode* routine = LoadProcedure(FDatabase, FuncName, aParent, true);
    if (!routine) return nullptr;
    aStorage = this;
    return routine;
}

TqmSqlRootNode* TqmStoredProcsResolver::LoadProcedure(TqmSqlDatabaseProxy* aDatabase,
                                                      const std::u16string& ProcName, TqmSqlNode* aParent,
                                                      bool Silent)
{
    return TqmBaseSqlFunctionResolver::LoadProcedure(aDatabase, ProcName, aParent, Silent);
}

TqmBaseSqlFunction* TqmStoredProcsResolver::AddFunction(
    TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName, const std::u16string& aDescription,
    const std::u16string& aSource, const std::u16string&, const std::u16string&, const std::u16string&,
    TqmSqlFunctionType, TqmSqlAbstractFunc* aNewFunc, bool aStore, bool aCanOverwrite)
{
    // Without aStore nothing happens. The result is null in both cases, since a stored routine has
    // no in-memory entry; callers must not rely on an entry as they can with the in-memory
    // catalogues.
    if (aStore) StoreGlobalFunction(aDatabase, aFuncName, aDescription, aSource, aNewFunc, aCanOverwrite);
    return nullptr;
}

void TqmStoredProcsResolver::DeleteFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName)
{
    // A missing database is quietly ignored here, whereas DeleteProcedure and DeleteTrigger raise
    // through Catalogue.
    if (!aDatabase) return;
    TqmSqlPSMDictionaryLock lock(Catalogue(aDatabase));
    Catalogue(aDatabase).FunctionDrop(FuncName);
}

void TqmStoredProcsResolver::StoreGlobalFunction(TqmSqlDatabaseProxy* aDatabase,
                                                 const std::u16string& FuncName,
                                                 const std::u16string& Description,
                                                 const std::u16string& Source, TqmSqlRootNode* NewFunc,
                                                 bool aCanOverwrite)
{
    TqmSqlPSMDictionary& catalogue = Catalogue(aDatabase);
    // Held from the Begin call to the End call, so that no other user of this lock gets between
    // the two halves of the store.
    TqmSqlPSMDictionaryLock lock(catalogue);
    StoreRoutine(
        catalogue.FunctionAddBegin(FuncName, aCanOverwrite), NewFunc,
        [&](std::unique_ptr<TStream> aStream)
        { catalogue.FunctionAddEnd(FuncName, Description, Source, std::move(aStream), aCanOverwrite); });
}

void TqmStoredProcsResolver::StoreProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName,
                                            const std::u16string& ProcDescription,
                                            const std::u16string& Source, TqmSqlRootNode* NewProc,
                                            bool aCanOverwrite)
{
    TqmSqlPSMDictionary& catalogue = Catalogue(aDatabase);
    // Same order as for a function: lock, Begin, write the tree, End, with the lock released last.
    TqmSqlPSMDictionaryLock lock(catalogue);
    StoreRoutine(
        catalogue.ProcedureAddBegin(ProcName, aCanOverwrite), NewProc,
        [&](std::unique_ptr<TStream> aStream)
        { catalogue.ProcedureAddEnd(ProcName, ProcDescription, Source, std::move(aStream), aCanOverwrite); });
}

void TqmStoredProcsResolver::StoreTrigger(TqmSqlDatabaseProxy* aDatabase, const std::u16string& TriggerName,
                                          const std::u16string& TargetTableName,
                                          const std::u16string& Description, const std::u16string& Source,
                                          TqmSqlRootNode* NewProc, bool aCanOverwrite)
{
    TqmSqlPSMDictionary& catalogue = Catalogue(aDatabase);
    TqmSqlPSMDictionaryLock lock(catalogue);
    StoreRoutine(catalogue.TriggerAddBegin(TriggerName, aCanOverwrite), NewProc,
                 [&](std::unique_ptr<TStream> aStream)
                 {
                     // The target table reaches the catalogue only here, at the end; the Begin
                     // call knows just the trigger's name.
                     catalogue.TriggerAddEnd(TriggerName, TargetTableName, Description, Source,
                                             std::move(aStream), aCanOverwrite);
                 });
}

void TqmStoredProcsResolver::DeleteProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName)
{
    // Catalogue raises for a missing database, so nothing is locked or dropped in that case.
    TqmSqlPSMDictionaryLock lock(Catalogue(aDatabase));
    Catalogue(aDatabase).ProcedureDrop(ProcName);
}

void TqmStoredProcsResolver::DeleteTrigger(TqmSqlDatabaseProxy* aDatabase, const std::u16string& TriggerName)
{
    // Drops the trigger by its name alone; the table it was stored for is not needed.
    TqmSqlPSMDictionaryLock lock(Catalogue(aDatabase));
    Catalogue(aDatabase).TriggerDrop(TriggerName);
}

} // namespace qm
