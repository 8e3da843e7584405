#pragma once
// The function registry: which function object a routine name in a statement stands for. Names are
// resolved by resolvers, grouped in hubs; a hub asks its resolvers in the order they were added and
// takes the first answer. Two kinds of hub exist in practice:
// - the process-wide hub (ServerWideResolverHub), whose first resolver is the catalogue of built-in
//   functions, filled once at start-up;
// - one hub per open database (owned by the database's stored-routine catalogue), whose resolvers are
//   the process-wide hub and then the database's stored-routines resolver.
// So a name is looked up among the built-ins first and among the database's routines second, without
// regard to letter case.
//
// Ownership: a resolver is freed when the last hub that holds it lets it go; a catalogue of functions
// owns its entries and, through them, their function objects. A stored routine returned by a lookup is
// a new node owned by the caller; a built-in function object is shared and never freed by a caller.
//
// Locks: a hub's resolver list and a resolver's hub list each have their own lock, held for the whole
// of a lookup, an iteration or a membership change; a stored-routine look-up holds the database hub's
// list lock while the catalogue is read. The catalogue of built-ins is filled at start-up and only read
// afterwards, without locks.

#include "foundation/qmllComponent.h"
#include "platform/Stream.h"
#include "platform/StringList.h"
#include "platform/Threads.h"
#include "platform/Variant.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm
{

class TqmBaseResolverHub;
class TqmBaseSqlFunctionResolver;
class TqmInternalSqlFunctionResolver;
class TqmSqlAbstractFunc;
class TqmSqlDatabaseProxy;
class TqmSqlNode;
class TqmSqlRootNode;

enum TqmSqlFunctionType : uint8_t
{
    qmsft_Internal,
    qmsft_NET,
    qmsft_Stored,
    qmsft_Script,
};

// "Internal", ".NET Assembly", "STORED PROCEDURES", "SCRIPT Assembly".
std::u16string FunctionTypeStr(TqmSqlFunctionType aType);

// ---------------------------------------------------------------------------------------------------
// A catalogue entry. Its interface methods never raise: each returns a status (0, or 0x8000FFFF when
// something failed inside) and passes its result through the out parameter.

inline constexpr uint32_t qmSqlFunctionUnexpected = 0x8000FFFFu;

class IqmBaseSqlFunction : public virtual IInterface
{
  public:
    virtual uint32_t Reserved1() = 0;
    virtual uint32_t GetDescription(std::u16string& aValue) = 0;
    virtual uint32_t GetExample(std::u16string& aValue) = 0;
    virtual uint32_t GetSource(std::u16string& aValue) = 0;
    virtual uint32_t GetImplementationDetail(std::u16string& aValue) = 0;
    virtual uint32_t GetFunctionName(std::u16string& aValue) = 0;
    virtual uint32_t GetSyntax(std::u16string& aValue) = 0;
    virtual uint32_t GetFunctionType(TqmSqlFunctionType& aValue) = 0;
    virtual uint32_t Reserved2() = 0;
    virtual uint32_t GetEmpty(Variant& aValue) = 0;

  protected:
    ~IqmBaseSqlFunction() = default;
};

class TqmBaseSqlFunction : public TqmInterfacedObject, public IqmBaseSqlFunction
{
  public:
    // Names the function object after the entry (its FuncNameStr and DescriptionStr) and takes it over.
    TqmBaseSqlFunction(TqmBaseSqlFunctionResolver* aStorage, const std::u16string& aFunctionName,
                       const std::u16string& aDescription, const std::u16string& aReference,
                       const std::u16string& aSyntax, const std::u16string& aExample,
                       TqmSqlAbstractFunc* aFunc);
    ~TqmBaseSqlFunction() override;

    uint32_t Reserved1() override { return 0; }
    uint32_t GetDescription(std::u16string& aValue) override;
    uint32_t GetExample(std::u16string& aValue) override;
    uint32_t GetSource(std::u16string& aValue) override;
    uint32_t GetImplementationDetail(std::u16string& aValue) override;
    uint32_t GetFunctionName(std::u16string& aValue) override;
    uint32_t GetSyntax(std::u16string& aValue) override;
    uint32_t GetFunctionType(TqmSqlFunctionType& aValue) override;
    uint32_t Reserved2() override { return 0; }
    uint32_t GetEmpty(Variant& aValue) override;

    virtual std::u16string Source() { return FSource; }
    virtual std::u16string Description() { return FDescription; }
    virtual std::u16string Example() { return FExample; }
    virtual std::u16string ImplementationDetail() { return fImplementationDetail; }
    virtual std::u16string FunctionName() { return FFunctionName; }
    virtual std::u16string Syntax() { return FSyntax; }

    TqmSqlAbstractFunc* SqlFunction() const { return fSqlFunction; }
    TqmBaseSqlFunctionResolver* Storage() const { return FStorage; }
    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool aValue) { fEnabled = aValue; }

  private:
    std::u16string FDescription;
    std::u16string FFunctionName;
    TqmSqlAbstractFunc* fSqlFunction; // owned
    std::u16string fImplementationDetail;
    std::u16string FExample;
    std::u16string FSyntax;
    std::u16string FSource;
    TqmBaseSqlFunctionResolver* FStorage;
    bool fEnabled = false;
};

using TqmBaseSqlFunctionIterator = std::function<void(TqmBaseSqlFunction* aFunction)>;
using TqmBaseResolverIterator = std::function<void(TqmComponent* aResolver)>;
using TqmInternalSqlFunctionAdder = std::function<TqmBaseSqlFunction*(
    TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName, TqmSqlAbstractFunc* aNewFunc)>;
using TqmInternalSqlFunctionDeleter =
    std::function<void(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName)>;

// ---------------------------------------------------------------------------------------------------
// Resolvers

class TqmBaseSqlFunctionResolver : public TqmComponent
{
    QM_CLASS(TqmBaseSqlFunctionResolver)

  public:
    explicit TqmBaseSqlFunctionResolver(TComponent* aOwner);
    ~TqmBaseSqlFunctionResolver() override;
    // Leaves every hub that still holds the resolver.
    void BeforeDestruction() override;

    TqmSqlDatabaseProxy* Database() const { return FDatabase; }
    void SetDatabase(TqmSqlDatabaseProxy* aValue) { FDatabase = aValue; }
    // fSqlName, else the storage information without its file extension.
    std::u16string SqlName() const;
    const std::u16string& UIName() const { return FUIName; }
    const std::u16string& StorageInfo() const { return FStorageInfo; }
    void SetStorageInfo(const std::u16string& aValue) { FStorageInfo = aValue; }
    void SetSqlName(const std::u16string& aValue) { fSqlName = aValue; }
    TqmComponent* ServerEngine() const { return fServerEngine; }
    TqmSqlFunctionType FunctionType() const { return fFunctionType; }
    void SetFunctionType(TqmSqlFunctionType aValue) { fFunctionType = aValue; }
    std::u16string FunctionTypeText() const { return FunctionTypeStr(fFunctionType); }
    bool CanRemove() const { return fCanRemove; }
    bool ShowUI() const { return fShowUI; }
    bool GlobalResolver() const { return fGlobalResolver; }
    // The number of hubs that hold the resolver.
    int32_t HubCount();

    // True adds the resolver to the process-wide hub, False takes it out.
    virtual void SetGlobalResolver(bool aValue);
    // Unlinks the old engine and links the new one as mutual dependents.
    virtual void SetServerEngine(TqmComponent* aValue);
    // The routine for the name or nil; aStorage is the resolver that answered (nil when none). A
    // function is a TqmSqlAbstractFunc; a stored procedure may come back as well, for the caller to
    // refuse. aParent becomes the parent of a stored routine that is loaded.
    virtual TqmSqlRootNode* LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                           TqmBaseSqlFunctionResolver*& aStorage);
    virtual void SaveToStorage(TqmSqlDatabaseProxy*) {}
    virtual void LoadFromStorage(TqmSqlDatabaseProxy*) {}
    virtual void LoadAllFunctions(TqmSqlDatabaseProxy*) {}
    // A stored procedure or function of the database's catalogue, a new node under aParent; nil (or,
    // unless Silent, "A stored procedure with the name %s does not exist") when there is none.
    virtual TqmSqlRootNode* LoadProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName,
                                          TqmSqlNode* aParent, bool Silent);
    virtual void IterateFunctions(const TqmBaseSqlFunctionIterator&) {}

    // Takes the resolver out of every hub that holds it.
    void RemoveFromHubs();

  protected:
    friend class TqmBaseResolverHub;

    TqmComponent* fServerEngine = nullptr;
    TqmSqlFunctionType fFunctionType = qmsft_Internal;
    std::u16string fSqlName;
    std::u16string FStorageInfo;
    std::u16string FUIName;
    CriticalSection fHubsLock;
    std::vector<TqmBaseResolverHub*> fHubs;
    bool fCanRemove = true;
    TqmSqlDatabaseProxy* FDatabase = nullptr;
    bool fShowUI = false;
    bool fGlobalResolver = false;
};

class TqmBaseResolverHub : public TqmBaseSqlFunctionResolver
{
    QM_CLASS(TqmBaseResolverHub)

  public:
    explicit TqmBaseResolverHub(TComponent* aOwner);
    ~TqmBaseResolverHub() override;
    // Lets every resolver go, freeing those no other hub holds, then leaves its own hubs.
    void BeforeDestruction() override;

    // Appends the resolver unless it is held already; a resolver without server engine gets the hub's.
    void AddResolver(TqmBaseSqlFunctionResolver* aResolver);
    // The resolver must be in the list.
    void RemoveResolver(TqmBaseSqlFunctionResolver* aResolver);
    // Each resolver in order, a hub followed at once by its own resolvers (depth first).
    void IterateResolvers(const TqmBaseResolverIterator& anIterator);
    virtual void Initialize() { fInitialized = true; }
    int32_t ResolverCount();

    // The first answer of the resolvers in order.
    TqmSqlRootNode* LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                   TqmBaseSqlFunctionResolver*& aStorage) override;
    void LoadAllFunctions(TqmSqlDatabaseProxy* aDatabase) override;
    void LoadFromStorage(TqmSqlDatabaseProxy* aDatabase) override;
    void SaveToStorage(TqmSqlDatabaseProxy* aDatabase) override;
    void IterateFunctions(const TqmBaseSqlFunctionIterator& anIterator) override;

  protected:
    bool fInitialized = false;
    CriticalSection fResolverListLock;
    std::vector<TqmBaseSqlFunctionResolver*> fResolverList;
};

class TqmServerWideResolverHub : public TqmBaseResolverHub
{
    QM_CLASS(TqmServerWideResolverHub)

  public:
    // Creates its catalogue of built-in functions and adds it.
    explicit TqmServerWideResolverHub(TComponent* aOwner);
    // Frees its catalogue of built-ins first.
    void BeforeDestruction() override;

    TqmInternalSqlFunctionResolver* InternalFunctions() const { return fInternalFunctions; }

  private:
    TqmInternalSqlFunctionResolver* fInternalFunctions;
};

class TqmDatabaseResolverHub : public TqmBaseResolverHub
{
    QM_CLASS(TqmDatabaseResolverHub)

  public:
    // The process-wide hub is its first resolver; it is taken out first on destruction, so a database
    // hub never frees it.
    explicit TqmDatabaseResolverHub(TComponent* aOwner);
    void BeforeDestruction() override;
};

class TqmBaseFunctionStorage : public TqmBaseSqlFunctionResolver
{
    QM_CLASS(TqmBaseFunctionStorage)

  public:
    using TqmBaseSqlFunctionResolver::TqmBaseSqlFunctionResolver;

    virtual TqmBaseSqlFunction* AddFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName,
                                            const std::u16string& aDescription, const std::u16string& aSource,
                                            const std::u16string& aReference, const std::u16string& aSyntax,
                                            const std::u16string& aExample, TqmSqlFunctionType aType,
                                            TqmSqlAbstractFunc* aNewFunc, bool aStore,
                                            bool aCanOverwrite) = 0;
    virtual void DeleteFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName) = 0;
};

// Names compared ignoring case in the user default locale.
struct TqmSqlFunctionNameLess
{
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class TqmMultiFunctionResolver : public TqmBaseFunctionStorage
{
    QM_CLASS(TqmMultiFunctionResolver)

  public:
    explicit TqmMultiFunctionResolver(TComponent* aOwner);
    ~TqmMultiFunctionResolver() override;

    void EnableAll();
    void DisableAll();
    // "name=1" or "name=0" per entry in name order.
    void GetEnabledMap(TStrings& alist);
    // An entry is enabled exactly when the list's value for its name is "1".
    void SetEnabledMap(const TStrings& alist);
    int32_t FunctionCount() const { return int32_t(fFunctionList.size()); }
    // The entry of the name, nil when none.
    TqmBaseSqlFunction* FindFunction(const std::u16string& aName) const;

    // An enabled entry's shared function object.
    TqmSqlRootNode* LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                   TqmBaseSqlFunctionResolver*& aStorage) override;
    void IterateFunctions(const TqmBaseSqlFunctionIterator& anIterator) override;
    // A new entry for a new name; an existing name keeps its entry (aNewFunc is not taken then).
    TqmBaseSqlFunction* AddFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName,
                                    const std::u16string& aDescription, const std::u16string& aSource,
                                    const std::u16string& aReference, const std::u16string& aSyntax,
                                    const std::u16string& aExample, TqmSqlFunctionType aType,
                                    TqmSqlAbstractFunc* aNewFunc, bool aStore, bool aCanOverwrite) override;
    // "Function %s does not exist" for an unknown name; with a database also drops its stored function.
    void DeleteFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName) override;

  protected:
    std::map<std::u16string, TqmIntf<TqmBaseSqlFunction>, TqmSqlFunctionNameLess> fFunctionList;
};

class TqmInternalSqlFunctionResolver : public TqmMultiFunctionResolver
{
    QM_CLASS(TqmInternalSqlFunctionResolver)

  public:
    explicit TqmInternalSqlFunctionResolver(TComponent* aOwner);

    // The entry is enabled.
    TqmBaseSqlFunction* AddFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName,
                                    const std::u16string& aDescription, const std::u16string& aSource,
                                    const std::u16string& aReference, const std::u16string& aSyntax,
                                    const std::u16string& aExample, TqmSqlFunctionType aType,
                                    TqmSqlAbstractFunc* aNewFunc, bool aStore, bool aCanOverwrite) override;
    TqmInternalSqlFunctionAdder GetInternalFunctionAdder();
    TqmInternalSqlFunctionDeleter GetInternalFunctionDeleter();
};

class TqmStoredProcsResolver : public TqmBaseFunctionStorage
{
    QM_CLASS(TqmStoredProcsResolver)

  public:
    explicit TqmStoredProcsResolver(TComponent* aOwner);

    // A stored procedure or function of the database's catalogue, loaded anew for every look-up.
    TqmSqlRootNode* LookupFunction(const std::u16string& FuncName, TqmSqlNode* aParent,
                                   TqmBaseSqlFunctionResolver*& aStorage) override;
    TqmSqlRootNode* LoadProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName,
                                  TqmSqlNode* aParent, bool Silent) override;
    // With aStore, writes the function into the catalogue; the result is always nil.
    TqmBaseSqlFunction* AddFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& aFuncName,
                                    const std::u16string& aDescription, const std::u16string& aSource,
                                    const std::u16string& aReference, const std::u16string& aSyntax,
                                    const std::u16string& aExample, TqmSqlFunctionType aType,
                                    TqmSqlAbstractFunc* aNewFunc, bool aStore, bool aCanOverwrite) override;
    void DeleteFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName) override;

    // The catalogue writes and drops below expect the caller to hold the catalogue's lock.
    virtual void StoreGlobalFunction(TqmSqlDatabaseProxy* aDatabase, const std::u16string& FuncName,
                                     const std::u16string& Description, const std::u16string& Source,
                                     TqmSqlRootNode* NewFunc, bool aCanOverwrite);
    void StoreProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName,
                        const std::u16string& ProcDescription, const std::u16string& Source,
                        TqmSqlRootNode* NewProc, bool aCanOverwrite);
    // Takes the catalogue's lock itself.
    void StoreTrigger(TqmSqlDatabaseProxy* aDatabase, const std::u16string& TriggerName,
                      const std::u16string& TargetTableName, const std::u16string& Description,
                      const std::u16string& Source, TqmSqlRootNode* NewProc, bool aCanOverwrite);
    void DeleteProcedure(TqmSqlDatabaseProxy* aDatabase, const std::u16string& ProcName);
    void DeleteTrigger(TqmSqlDatabaseProxy* aDatabase, const std::u16string& TriggerName);
};

// Never added to a hub, so triggers are never found as functions.
class TqmTriggerResolver : public TqmStoredProcsResolver
{
    QM_CLASS(TqmTriggerResolver)

  public:
    using TqmStoredProcsResolver::TqmStoredProcsResolver;
};

// ---------------------------------------------------------------------------------------------------

// The process-wide hub, created on the first call (racing creators publish one).
TqmServerWideResolverHub* ServerWideResolverHub();
// Frees the process-wide hub; the next ServerWideResolverHub creates a new one.
void FreeServerWideResolverHub();

} // namespace qm
