#pragma once
// The engine's component framework. Class records stand in for class references (a name, a parent, and
// for families chosen by name the family's registry); the small component model (owner, name, owned
// components, component state) carries the engine's components. On top of it: components linked in
// both directions with their dependents and a notification protocol between them (destroying, state
// changes, iteration and broadcast), info interfaces, the component exceptions, the registry of
// component classes, settings and configuration, event logs, and the state machine of every component
// that is opened and closed.

#include "foundation/qmllException.h"
#include "foundation/qmllExceptionData.h"
#include "foundation/qmllList.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/Guid.h"
#include "platform/Stream.h"
#include "platform/StringList.h"
#include "platform/Variant.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Class records

class TqmClassInfo;
using TqmClass = const TqmClassInfo*;

// A class looked up once and kept for later lookups. Any thread may read or store it (every writer
// stores the same class); copying takes the value.
class TqmCachedClass
{
  public:
    TqmCachedClass() = default;
    TqmCachedClass(const TqmCachedClass& aOther) : fClass(aOther.Get()) {}
    TqmCachedClass& operator=(const TqmCachedClass& aOther)
    {
        Set(aOther.Get());
        return *this;
    }
    TqmClass Get() const { return fClass.load(std::memory_order_acquire); }
    void Set(TqmClass aClass) { fClass.store(aClass, std::memory_order_release); }

  private:
    std::atomic<TqmClass> fClass{nullptr};
};

// One record per class, made on first request and alive to the end of the process. Families whose
// classes are created by name derive their own record type carrying the family's virtual constructor.
class TqmClassInfo
{
  public:
    // aFamilyRegistry: the registry variable of a family root (a class chosen by name); nil otherwise.
    TqmClassInfo(const char16_t* aName, TqmClass aParent, TStringList** aFamilyRegistry = nullptr)
        : ciName(aName), ciParent(aParent), ciFamilyRegistry(aFamilyRegistry)
    {
    }
    TqmClassInfo(const TqmClassInfo&) = delete;
    TqmClassInfo& operator=(const TqmClassInfo&) = delete;
    virtual ~TqmClassInfo() = default;

    std::u16string ClassName() const { return ciName; }
    TqmClass ClassParent() const { return ciParent; }
    // True for this class and its descendants.
    bool InheritsFrom(TqmClass aClass) const;
    TStringList** FamilyRegistry() const { return ciFamilyRegistry; }

  private:
    const char16_t* ciName;
    TqmClass ciParent;
    TStringList** ciFamilyRegistry;
};

// In a class body: the class's record and its dynamic class. QM_CLASS_ROOT introduces ClassType.
#define QM_CLASS_ROOT(Name)                                                                                  \
  public:                                                                                                    \
    static ::qm::TqmClass StaticClass() noexcept;                                                            \
    virtual ::qm::TqmClass ClassType() const noexcept                                                        \
    {                                                                                                        \
        return StaticClass();                                                                                \
    }                                                                                                        \
    std::u16string ClassName() const                                                                         \
    {                                                                                                        \
        return ClassType()->ClassName();                                                                     \
    }

#define QM_CLASS(Name)                                                                                       \
  public:                                                                                                    \
    static ::qm::TqmClass StaticClass() noexcept;                                                            \
    ::qm::TqmClass ClassType() const noexcept override                                                       \
    {                                                                                                        \
        return StaticClass();                                                                                \
    }

// In the class's source file. Parent is a class expression (or nullptr for a root); further arguments
// go to the record's constructor after name and parent.
#define QM_CLASS_INFO_AS(Name, Parent, InfoType, ...)                                                        \
    ::qm::TqmClass Name::StaticClass() noexcept                                                              \
    {                                                                                                        \
        static const InfoType cInfo(u"" #Name, Parent __VA_OPT__(, ) __VA_ARGS__);                           \
        return &cInfo;                                                                                       \
    }
#define QM_CLASS_INFO(Name, Parent) QM_CLASS_INFO_AS(Name, Parent::StaticClass(), ::qm::TqmClassInfo)

// The process-wide registry of classes by name (case-insensitive), read when a class is named in a
// setting. Registering a second class under a taken name raises EFilerError.
void RegisterClass(TqmClass aClass);
void UnRegisterClass(TqmClass aClass);
// Nil when the name is not registered.
TqmClass GetClass(std::u16string_view aClassName);
// Raises EClassNotFound ("Class <name> not found") when the name is not registered.
TqmClass FindClass(std::u16string_view aClassName);

// ---------------------------------------------------------------------------------------------------
// Persistent bases of engines and descriptors

// Lives in the engine memory manager; its interfaces are not reference-counted.
class TqmPersistent : public TqmObject, public IqmExceptionData
{
    QM_CLASS_ROOT(TqmPersistent)

  public:
    ~TqmPersistent() override;

    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }

    // Writes "SelfPtr" (the object's id) and "ClassName".
    virtual void WriteInfo(IqmExceptionDataContainer* aContainer);
    void GetExceptionData(IqmExceptionDataContainer* aContainer) override { WriteInfo(aContainer); }

  protected:
    // The object's id in error reports, registered on first request.
    TqmBaseID InfoID();

  private:
    std::atomic<TqmBaseID> pInfoID{0};
};

// Hands out a lifetime monitor (created on first request, shared by racing callers) that is told Dead
// before the object goes.
class TqmLifetimeTrackedPersistent : public TqmPersistent
{
    QM_CLASS(TqmLifetimeTrackedPersistent)

  public:
    ~TqmLifetimeTrackedPersistent() override;

    TqmIntf<IqmLifetimeMonitorRef> GetLifetimeMonitor();
    void BeforeDestruction() override;

  private:
    std::atomic<IqmLifetimeMonitorObject*> ltpLifetimeMonitor{nullptr};
};

// ---------------------------------------------------------------------------------------------------
// The component model: an owner destroys the components it owns; a name; the component state.

enum TComponentStateFlag : uint32_t
{
    csLoading = 1u << 0,    // set up by program code; Loaded ends it
    csDestroying = 1u << 1, // BeforeDestruction has begun
    csDesigning = 1u << 2,
    csUpdating = 1u << 3,
};
using TComponentState = uint32_t;

class TComponent : public TqmObject
{
    QM_CLASS_ROOT(TComponent)

  public:
    explicit TComponent(TComponent* aOwner);
    // Destroys the owned components and leaves the owner's list.
    ~TComponent() override;
    // Marks this component and its owned components as destroying.
    void BeforeDestruction() override;

    TComponent* Owner() const { return fOwner; }
    const std::u16string& Name() const { return fName; }
    virtual void SetName(const std::u16string& aName) { fName = aName; }
    int ComponentCount() const { return int(fComponents.size()); }
    TComponent* Components(int aIndex) const { return fComponents.at(size_t(aIndex)); }
    // The owned component of that name (case-insensitive), nil when none.
    TComponent* FindComponent(std::u16string_view aName) const;

    TComponentState ComponentState() const { return fState; }
    bool IsLoading() const { return fState & csLoading; }
    bool IsDesigning() const { return fState & csDesigning; }
    bool IsUpdating() const { return fState & csUpdating; }
    bool IsDestroying() const { return fState & csDestroying; }

    // Program code that sets a component up calls BeginLoading, sets its properties, then Loaded.
    void BeginLoading() { fState |= csLoading; }
    virtual void Loaded() { fState &= ~TComponentState(csLoading); }
    // Design-time state, for this component and (by default) the components it owns.
    void SetDesigning(bool aValue, bool aSetChildren = true);
    virtual void Updating() { fState |= csUpdating; }
    virtual void Updated() { fState &= ~TComponentState(csUpdating); }

  private:
    void InsertComponent(TComponent* aComponent);
    void RemoveComponent(TComponent* aComponent);

    TComponent* fOwner = nullptr;
    std::u16string fName;
    std::vector<TComponent*> fComponents;
    TComponentState fState = 0;
};

// ---------------------------------------------------------------------------------------------------
// Engine components

class TqmComponent;
class TqmStateComponent;
class TqmBaseLog;
class TqmReader;
class TqmWriter;
class TqmBaseSettings;
class TqmBaseComponentConfiguration;

// The engine's build description, shown after the version number.
inline constexpr char16_t qmEngineBuildDescription[] = u"(Linux x86-64)";

// An exception raised by or for a component: its message names the component first,
// "QumraDB: <component>: <text> [$<hex>/<decimal>]" or "... [no error code]".
class EqmComponentException : public EqmBaseException
{
  public:
    // The code's own text, or the calling thread's pending message left for this code (which is read,
    // not cleared).
    EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode);
    EqmComponentException(const TqmComponent* aComponent, std::u16string_view aMsg);
    EqmComponentException(const TqmComponent* aComponent, std::u16string_view aMsg,
                          std::initializer_list<FormatArg> aArgs);
    EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode, std::u16string_view aAltMsg);
    EqmComponentException(const TqmComponent* aComponent, int64_t aErrorCode, std::u16string_view aAltMsg,
                          std::initializer_list<FormatArg> aArgs);

    const char* ClassName() const noexcept override { return "EqmComponentException"; }

    // "<nil pointer>", the component's Name, or "<unnamed <class> instance>".
    static std::u16string ComponentText(const TqmComponent* aComponent);

  private:
    void ComposeFor(const TqmComponent* aComponent, bool aWithCode);
};

#define QM_DECLARE_COMPONENT_EXCEPTION(Name, Parent)                                                         \
    class Name : public Parent                                                                               \
    {                                                                                                        \
      public:                                                                                                \
        using Parent::Parent;                                                                                \
        explicit Name(EqmComponentException&& aOther) : Parent(std::move(aOther)) {}                         \
        const char* ClassName() const noexcept override { return #Name; }                                    \
    };

QM_DECLARE_COMPONENT_EXCEPTION(EqmRegisterableComponentException, EqmComponentException)
QM_DECLARE_COMPONENT_EXCEPTION(EqmBaseLogException, EqmComponentException)
QM_DECLARE_COMPONENT_EXCEPTION(EqmLoggableComponentException, EqmComponentException)
QM_DECLARE_COMPONENT_EXCEPTION(EqmStateComponentException, EqmComponentException)

// Vetoes a state step of a linked component; silent.
QM_DECLARE_EXCEPTION(EqmAbortStateChange, EAbort)

// Notifications between linked components.
using TqmNotifyOp = int32_t;
inline constexpr TqmNotifyOp qmnoDestroying = 1;
inline constexpr TqmNotifyOp qmnoStateChanging = 4;
inline constexpr TqmNotifyOp qmnoStateChanged = 5;
inline constexpr TqmNotifyOp qmnoIterate = 6;
inline constexpr TqmNotifyOp qmnoClose = 7;
inline constexpr TqmNotifyOp qmnoAliasesChanged = 8;
inline constexpr TqmNotifyOp qmnoBroadcast = 9;

using TqmNotifyEvent = std::function<void(TqmComponent& aSender)>;

// Components reached through dependents links, ordered by display name (case-insensitive, in the
// system default locale); equal display names count as one item.
class TqmIterationList : public TqmSortedList
{
  public:
    TqmIterationList() = default;

    TqmComponent* Component(int32_t aIndex) const { return static_cast<TqmComponent*>(Items(aIndex)); }
    // Adds only what AcceptItem agrees to; -1 otherwise.
    int32_t Add(void* aItem) override;
    virtual bool AcceptItem(TqmComponent* aItem);

    // The settings of every component in the list; see SaveSettingsToStream.
    virtual void LoadSetttingsFromStream(TqmReader& aReader);
    virtual void SaveSettingsToStream(TqmWriter& aWriter);

  protected:
    int8_t Compare(void* aListItem, void* aItem) override;
};

class TqmIterationData
{
  public:
    TqmIterationData() = default;
    virtual ~TqmIterationData();
    TqmIterationData(const TqmIterationData&) = delete;
    TqmIterationData& operator=(const TqmIterationData&) = delete;

    TqmIterationList* IteratonList = nullptr;            // not owned
    TqmFastStringListIC* IgnoreIterateClasses = nullptr; // owned; nil without classes to ignore

    // Fills IgnoreIterateClasses (sorted) when classes are given.
    void SetIgnoreClasses(const std::vector<std::u16string>& aClasses);
};

class TqmBroadcastData : public TqmIterationData
{
  public:
    ~TqmBroadcastData() override; // frees its iteration list

    TqmComponent* bdSender = nullptr;
    TqmNotifyOp bdNotifyOp = 0;
    void* bdParam = nullptr;
};

// Info interfaces of components.
class IqmComponentInfo31000 : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0x62C02ED7, 0x4544, 0x43EC, {0xA7, 0x17, 0x8E, 0x8D, 0xB1, 0x3A, 0x00, 0x62}};
    virtual std::u16string GetClassName() = 0;
    virtual std::u16string GetName() = 0;
    virtual std::u16string GetDisplayName() = 0;
    virtual std::u16string GetDisplayCategory() = 0;
    virtual TqmUnicodeStrings GetStatsCaptions() = 0;
    virtual TqmUnicodeStrings GetStatsValues() = 0;

  protected:
    ~IqmComponentInfo31000() = default;
};

class IqmLoggableComponentInfo31000 : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0xA777D270, 0x3FF8, 0x4CF2, {0x92, 0x9A, 0x65, 0x9C, 0xDB, 0xA2, 0xC0, 0x2C}};
    virtual bool GetLogEnabled() = 0;
    // The event log's info, nil without an event log.
    virtual TqmIntf<IqmComponentInfo31000> GetEventLogInfo() = 0;

  protected:
    ~IqmLoggableComponentInfo31000() = default;
};

enum TqmState : uint8_t;

class IqmStateComponentInfo31000 : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0xD3AFD042, 0x0815, 0x48BA, {0xA3, 0x74, 0x25, 0x9D, 0x67, 0x88, 0x49, 0x63}};
    virtual TqmState GetState() = 0;

  protected:
    ~IqmStateComponentInfo31000() = default;
};

class IqmComponentInfoDisconnect : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0xFC7190C6, 0x1D67, 0x4DB0, {0x8D, 0xEA, 0x3E, 0xD4, 0xF2, 0x2D, 0x8D, 0xEA}};
    virtual void Disconnect() = 0;

  protected:
    ~IqmComponentInfoDisconnect() = default;
};

// The class identifier under which qmcCreateInstance hands out a component's info interfaces.
inline constexpr TGUID CLSID_qmComponentInfo{
    0x9A00537F, 0x49C8, 0x456A, {0x87, 0x70, 0xE2, 0x14, 0x37, 0x49, 0xD2, 0xFC}};

inline constexpr int32_t qmS_OK = 0;
inline constexpr int32_t qmE_NOINTERFACE = int32_t(0x80004002);

// The info object of a component: refers to it without owning it (holders must not use it after the
// component is gone; the component disconnects it when destroyed).
class TqmComponentInfo : public TqmInterfacedObject,
                         public IqmComponentInfo31000,
                         public IqmComponentInfoDisconnect
{
  public:
    explicit TqmComponentInfo(TqmComponent* aComponent) : ciComponent(aComponent) {}

    std::u16string GetClassName() override;
    std::u16string GetName() override;
    std::u16string GetDisplayName() override;
    std::u16string GetDisplayCategory() override;
    TqmUnicodeStrings GetStatsCaptions() override;
    TqmUnicodeStrings GetStatsValues() override;
    void Disconnect() override { ciComponent.store(nullptr); }

    // The interface of that identifier, nil when the object does not implement it.
    TqmIntf<IInterface> QueryByID(const TGUID& aInterfaceID);

  protected:
    // Raises EqmComponentException for a disconnected info object.
    TqmComponent& Component();

    std::atomic<TqmComponent*> ciComponent;
};

class TqmLoggableComponentInfo : public TqmComponentInfo, public IqmLoggableComponentInfo31000
{
  public:
    using TqmComponentInfo::TqmComponentInfo;
    bool GetLogEnabled() override;
    TqmIntf<IqmComponentInfo31000> GetEventLogInfo() override;
};

class TqmStateComponentInfo : public TqmLoggableComponentInfo, public IqmStateComponentInfo31000
{
  public:
    using TqmLoggableComponentInfo::TqmLoggableComponentInfo;
    TqmState GetState() override;
};

class TqmComponent : public TComponent, public IqmExceptionData
{
    QM_CLASS(TqmComponent)

  public:
    explicit TqmComponent(TComponent* aOwner);
    // Sends qmnoDestroying unless BeforeDestruction did; disconnects the info object.
    ~TqmComponent() override;
    // Every dependent is told qmnoDestroying (also when one of them raises), then the lifetime
    // monitor is told Dead.
    void BeforeDestruction() override;

    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    void GetExceptionData(IqmExceptionDataContainer* aContainer) override { WriteInfo(aContainer); }

    // "SelfPtr" (the component's id), "ClassName", "DisplayName" when stored, "DisplayCategory" when
    // not empty, and a container "Stats" with one entry per statistic.
    virtual void WriteInfo(IqmExceptionDataContainer* aContainer);
    virtual TqmIntf<TqmComponentInfo> CreateComponentInfo();
    // Raises aException as the exception class of this component's class.
    [[noreturn]] void ThrowComponentException(EqmComponentException&& aException) const;
    // The exception class of a component class (EqmComponentException and its children) raising it.
    [[noreturn]] static void ThrowComponentExceptionFor(TqmClass aClass, EqmComponentException&& aException);

    // The raise family. Raises RaiseComponentError(aErrorCode) when the code is not 0.
    virtual void CheckComponentError(int64_t aErrorCode);
    // Each first lets the component's family raise its own exception class (DoRaiseComponentError),
    // then raises the component exception of this component's class.
    [[noreturn]] void RaiseComponentError(int64_t aErrorCode);
    [[noreturn]] void RaiseComponentError(std::u16string_view aMsg);
    [[noreturn]] void RaiseComponentError(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs);
    [[noreturn]] void RaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg);
    [[noreturn]] void RaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg,
                                          std::initializer_list<FormatArg> aArgs);

    // One direction: nil, Self and a component already present are ignored.
    virtual void LinkDependent(TqmComponent* aComponent);
    virtual void UnlinkDependent(TqmComponent* aComponent);
    virtual void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam);
    // Tells every dependent but aExclude, from the last to the first, over a snapshot of the list (a
    // dependent unlinked meanwhile is skipped). A receiver that raises ends the walk and the exception
    // propagates, except for qmnoDestroying: then every dependent is still told, and the first
    // exception is raised afterwards.
    virtual void NotifyDependents(TqmNotifyOp aOp, void* aParam, TqmComponent* aExclude);
    // Every component reachable from this one, except components of the ignored classes (and what is
    // reached only through them), receives the notification once.
    virtual void Broadcast(TqmNotifyOp aNotifyOp, void* aParam,
                           const std::vector<std::u16string>& aIgnoreClasses);

    void LinkMutually(TqmComponent* aComponent);
    void UnlinkMutually(TqmComponent* aComponent);
    bool IsLinked(TqmComponent* aComponent);
    int32_t DependentCount();
    // Self and every component reachable through dependents links, by display name. The caller owns
    // the result; aList (nil: a new TqmIterationList) receives the components.
    TqmIterationList* IterateDependents(TqmIterationList* aList = nullptr);
    TqmIterationList* IterateDependentsEx(const std::vector<std::u16string>& aIgnoreClasses,
                                          TqmIterationList* aList = nullptr);

    // Configuration and settings.
    virtual void LoadConfig(TqmBaseComponentConfiguration& aConfig);
    // LoadConfig, then OnSettingsLoaded.
    void DoLoadConfig(TqmBaseComponentConfiguration& aConfig);
    virtual void SaveConfig(TqmBaseComponentConfiguration& aConfig);
    virtual void GetConfigSettings(TqmBaseSettings& aSettings);
    virtual void LoadSettingsFromStream(TqmReader& aReader);
    virtual void SaveSettingsToStream(TqmWriter& aWriter);

    virtual bool Supported() { return true; }
    // From this class up, the first class registered with the class registry under the class name
    // followed by aSuffix; nil when none.
    virtual TqmClass FindClassRecursive(std::u16string_view aSuffix);
    virtual bool UISettingsVisible() { return true; }
    virtual bool UIStatsVisible();
    // One caption and one value per statistic, in the same order.
    virtual void GetStatsCaptions(TStrings& aList);
    virtual void GetStatsValues(TStrings& aList);
    virtual void ClearStats() {}
    virtual std::u16string GetDisplayOnlyValue(std::u16string_view aValueName);
    // E_NOTIMPL unless aClassID is CLSID_qmComponentInfo and there is no outer object; otherwise the
    // info object's answer for aInterfaceID.
    virtual int32_t qmcCreateInstance(TqmObject* aSession, const TGUID& aClassID, IInterface* aOuter,
                                      const TGUID& aInterfaceID, TqmIntf<IInterface>& aInterface);

    std::u16string GetDisplayName() const;
    void SetDisplayName(const std::u16string& aValue) { qmcDisplayName = aValue; }
    bool IsDisplayNameStored() const;
    const std::u16string& DisplayCategory() const { return qmcDisplayCategory; }
    void SetDisplayCategory(const std::u16string& aValue) { qmcDisplayCategory = aValue; }
    // "4.5028 " and the build description; setting it does nothing.
    static std::u16string VersionText();
    void SetVersion(const std::u16string&) {}

    TqmIntf<IqmLifetimeMonitorRef> GetLifetimeMonitor();
    TqmIntf<TqmComponentInfo> GetComponentInfo();
    // The component's id (registered on first request) and the component of an id: nil for 0, and an
    // id that is no live component raises EInvalidCast.
    TqmBaseID GetComponentID();
    static TqmComponent* LookupByComponentID(TqmBaseID aID);

    void SetOnSettingsLoaded(TqmNotifyEvent aHandler) { qmcOnSettingsLoaded = std::move(aHandler); }
    bool DestroyingNoticeSent() const { return qmcDestroying.load(std::memory_order_acquire); }

  protected:
    TqmListPadlock* DependentList() const { return qmcDependentList; }

    // Overridden by a component family that raises its own exception class for the raise family;
    // they do nothing here.
    virtual void DoRaiseComponentError(int64_t aErrorCode) { (void)aErrorCode; }
    virtual void DoRaiseComponentError(std::u16string_view aMsg) { (void)aMsg; }
    virtual void DoRaiseComponentError(std::u16string_view aMsg, std::initializer_list<FormatArg> aArgs)
    {
        (void)aMsg, (void)aArgs;
    }
    virtual void DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg)
    {
        (void)aErrorCode, (void)aAltMsg;
    }
    virtual void DoRaiseComponentError(int64_t aErrorCode, std::u16string_view aAltMsg,
                                       std::initializer_list<FormatArg> aArgs)
    {
        (void)aErrorCode, (void)aAltMsg, (void)aArgs;
    }

  private:
    std::atomic<IqmLifetimeMonitorObject*> qmcLifetimeMonitor{nullptr};
    std::atomic<TqmComponentInfo*> qmcComponentInfo{nullptr};
    TqmNotifyEvent qmcOnSettingsLoaded;
    TqmListPadlock* qmcDependentList = nullptr;
    // Set under the dependents list's lock; read by components linking to this one.
    std::atomic<bool> qmcDestroying{false};
    std::u16string qmcDisplayName;
    std::u16string qmcDisplayCategory;
    std::atomic<TqmBaseID> qmcComponentID{0};
};

// Format("%.0n"): the value with thousands separators and no decimals.
std::u16string qmFormatThousands(int64_t aValue);

// A component whose class can be registered by name.
class TqmRegisterableComponent : public TqmComponent
{
    QM_CLASS(TqmRegisterableComponent)

  public:
    using TqmComponent::TqmComponent;

    // A name registered already raises the class's component exception "The class "<name>" is
    // already registered".
    static void RegisterClass(TqmClass aClass);
    // Frees the registry when it becomes empty.
    static void UnregisterClass(TqmClass aClass);
    static TqmClass FindRegisteredClass(std::u16string_view aClassName);
    // Clears aList and adds, in registry order, every registered class that inherits from aBase.
    static void GetRegisteredClasses(TqmClass aBase, TStrings& aList);
};

// ---------------------------------------------------------------------------------------------------
// Settings and configuration stores

enum TqmSettingType : uint8_t
{
    qmstString,
    qmstInteger,
    qmstBoolean,
    qmstStream,
    qmstList,
    qmstThreadPriority,
    qmstSingleOption,
    qmstMultiOption,
    qmstAliases,
    qmstUsers,
    qmstExtended,
    qmstPasswordString,
    qmstCaption,
    qmstMemo,
    qmstPasswordMemo,
};

// The description of one setting.
class TqmBaseSetting
{
  public:
    virtual ~TqmBaseSetting() = default;

    bool EnforceValues = false;
    Variant DefaultValue;
    Variant Min;
    Variant Max;
    std::u16string ValueList;
    std::u16string PropertyName;
    std::u16string Name; // the key in the configuration store
    std::u16string Hint;
    TqmSettingType SettingType = qmstString;
    std::u16string _Label;
    bool HideFromGUI = false;
    bool NotQueryable = false;

    // _Label, or Name with a blank before each further capital letter ("Event Log Enabled").
    std::u16string LabelText() const;
};

class TqmBaseSettings
{
  public:
    virtual ~TqmBaseSettings() = default;

    virtual TqmBaseSetting* GetSetting(int32_t anIndex) = 0;
    virtual void SetSetting(int32_t anIndex, TqmBaseSetting* aValue) = 0;
    virtual int32_t Count() = 0;
    // Takes ownership and answers the setting.
    virtual TqmBaseSetting* AddSetting(TqmBaseSetting* aSetting) = 0;
    virtual void RemoveSetting(int32_t aIndex) = 0;
};

class TqmBaseComponentConfiguration;

// A configuration store for a set of components.
class TqmBaseServerConfiguration
{
  public:
    explicit TqmBaseServerConfiguration(const std::u16string& aFileName) : fFileName(aFileName) {}
    virtual ~TqmBaseServerConfiguration() = default;

    virtual void EnsureComponentConfiguration(const std::u16string& aComponent,
                                              TqmBaseSettings& aSettings) = 0;
    virtual TqmBaseComponentConfiguration* GetComponentConfiguration(const std::u16string& aComponent) = 0;
    virtual void Save() = 0;

    bool ReportErrors() const { return fReportErrors; }
    void SetReportErrors(bool aValue) { fReportErrors = aValue; }
    const std::u16string& FileName() const { return fFileName; }
    const std::u16string& Errors() const { return fConfigErrors; }
    void SetErrors(const std::u16string& aValue) { fConfigErrors = aValue; }

  private:
    bool fReportErrors = false;
    std::u16string fFileName;
    std::u16string fConfigErrors;
};

// The values of one component inside a store; this class stores nothing.
class TqmBaseComponentConfiguration
{
  public:
    explicit TqmBaseComponentConfiguration(TqmBaseServerConfiguration* aConfig) : fConfig(aConfig) {}
    virtual ~TqmBaseComponentConfiguration() = default;

    virtual void SetValueStream(const std::u16string& aName, TStream& aStream);
    virtual void GetValueStream(const std::u16string& aName, TStream& aStream);
    virtual void SetValue(const std::u16string& aName, const Variant& aValue);
    // aDefault in this class.
    virtual Variant GetValue(const std::u16string& aName, const Variant& aDefault);

    TqmBaseServerConfiguration* Config() const { return fConfig; }

  private:
    TqmBaseServerConfiguration* fConfig;
};

// ---------------------------------------------------------------------------------------------------
// Event logs

enum TqmLogPriority : uint8_t
{
    lpDebug,
    lpInfo,
    lpWarn,
    lpError,
    lpFatal
};

// A prepared log entry handed whole to a log.
class IqmLogData : public virtual IInterface
{
  public:
    static constexpr TGUID IID{0x3E76A588, 0x1E49, 0x403A, {0x97, 0x08, 0x86, 0xDF, 0x07, 0x66, 0x5D, 0x44}};

  protected:
    ~IqmLogData() = default;
};

// The time bias written when no bias is known.
inline constexpr int32_t qmLogNoTimeBias = 0x0FFFFFFF;

class TqmBaseLog : public TqmRegisterableComponent
{
    QM_CLASS(TqmBaseLog)

  public:
    using TqmRegisterableComponent::TqmRegisterableComponent;

    // Read and written under the dependents list's lock.
    bool Enabled();
    virtual void SetEnabled(bool aValue);
    virtual void Clear() {}
    virtual void Flush() {}
    virtual void WriteBlock(const std::u16string& S, const void* Buf, size_t BufLen, uint32_t aMsgNumber,
                            TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime aWhen,
                            int32_t aWhenBias) = 0;
    virtual void WriteString(const std::u16string& aMsg, uint32_t aMsgNumber, TqmLogPriority aPriority,
                             const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias) = 0;
    virtual void WriteString(const std::u16string& aMsg, std::initializer_list<FormatArg> aArgs,
                             uint32_t aMsgNumber, TqmLogPriority aPriority, const std::u16string& aCategory,
                             TDateTime aWhen, int32_t aWhenBias) = 0;
    virtual void WriteStrings(const TqmUnicodeStrings& Msgs, uint32_t aMsgNumber, TqmLogPriority aPriority,
                              const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias) = 0;
    virtual void WriteLogData(IqmLogData* LogData) = 0;

  private:
    bool blEnabled = false;
};

class TqmLoggableComponent : public TqmRegisterableComponent
{
    QM_CLASS(TqmLoggableComponent)

  public:
    using TqmRegisterableComponent::TqmRegisterableComponent;

    virtual bool GetEventLogEnabled() { return lcLogEnabled; }
    virtual void SetEventLog(TqmBaseLog* aValue);
    virtual void SetEventLogEnabled(bool aValue) { lcLogEnabled = aValue; }
    TqmBaseLog* EventLog() const { return lcEventLog; }
    bool EventLogEnabled() { return GetEventLogEnabled(); }

    // Forward their arguments to the event log; nothing unless EventLogEnabled and an event log is set.
    virtual void lcLog(const std::u16string& aMsg, uint32_t aMsgNumber, TqmLogPriority aPriority,
                       const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias);
    virtual void lcLog(const std::u16string& aMsg, std::initializer_list<FormatArg> aArgs,
                       uint32_t aMsgNumber, TqmLogPriority aPriority, const std::u16string& aCategory,
                       TDateTime aWhen, int32_t aWhenBias);
    virtual void lcLog(const std::u16string& aMsg, const void* aData, size_t aDataLen, uint32_t aMsgNumber,
                       TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime aWhen,
                       int32_t aWhenBias);
    virtual void lcLogs(const TqmUnicodeStrings& aMsgs, uint32_t aMsgNumber, TqmLogPriority aPriority,
                        const std::u16string& aCategory, TDateTime aWhen, int32_t aWhenBias);

    // Drops the event log when it announces its destruction.
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;
    TqmIntf<TqmComponentInfo> CreateComponentInfo() override;

  private:
    TqmBaseLog* lcEventLog = nullptr;
    bool lcLogEnabled = false;
};

// ---------------------------------------------------------------------------------------------------
// State components

enum TqmState : uint8_t
{
    qmsInactive,
    qmsUnsupported,
    qmsStopped,
    qmsStarted
};
enum TqmStateTransition : uint8_t
{
    qmstNone,
    qmstInitializing,
    qmstDeactivating,
    qmstStarting,
    qmstStopping,
    qmstInvalid,
};

const char16_t* qmStateText(TqmState aState);
const char16_t* qmStateTransitionText(TqmStateTransition aTransition);
// The state one step from aCurrent leads to when aTarget is wanted.
TqmState qmNextState(TqmState aCurrent, TqmState aTarget);
// The transition of the step from aCurrent to aNext.
TqmStateTransition qmStateTransition(TqmState aCurrent, TqmState aNext);
bool qmIsUpwardTransition(TqmStateTransition aTransition);

// Parameter of qmnoStateChanging (current, next) and qmnoStateChanged (old, new).
struct TqmStateChange
{
    TqmState From;
    TqmState To;
};
static_assert(sizeof(TqmStateChange) == 2);

inline constexpr char16_t SqmComponentMustBeInactive[] =
    u"This component must be inactive when performing this operation.";
inline constexpr char16_t SqmComponentMustBeInactiveOrStopped[] =
    u"This component must be inactive or stopped when performing this operation.";
inline constexpr char16_t SqmComponentMustBeStarted[] =
    u"This component must be started when performing this operation.";
inline constexpr char16_t SqmInvalidStateTransition[] = u"Invalid state transition.";
inline constexpr char16_t SqmComponentDisabled[] = u"The Component is disabled.";

class TqmStateComponent : public TqmLoggableComponent
{
    QM_CLASS(TqmStateComponent)

  public:
    explicit TqmStateComponent(TComponent* aOwner);
    ~TqmStateComponent() override;
    // Closes the component before its dependents hear of its destruction.
    void BeforeDestruction() override;
    // Applies ActiveRuntime (or ActiveDesigntime at design time) once set up.
    void Loaded() override;

    virtual void SetEnabled(bool aValue);
    virtual bool GetActive();
    virtual void SetActive(bool aValue);
    virtual void SetActiveDesigntime(bool aValue);
    virtual void SetActiveRuntime(bool aValue);
    virtual void SetState(TqmState aTarget);
    virtual void DependencyStateChanged(TqmStateComponent* aSender, bool aChanging, TqmState aOldState,
                                        TqmState aNewState);
    virtual bool FollowsDependency(TqmStateComponent* aSender, bool aChanging,
                                   TqmStateTransition aSenderTransition, TqmState aNewState);
    // True for the components this one needs running.
    virtual bool DependsOn(TqmComponent* aComponent);
    virtual void CheckInactive();
    virtual void CheckInactiveOrStopped();
    virtual void CheckStarted();
    virtual bool ShowsUptime() { return false; }
    virtual bool ShowsLastStartError() { return false; }
    virtual bool UIStateVisible() { return true; }
    // Activates the component when a loaded configuration or settings stream said it was active.
    virtual void SwitchToSavedActive();

    void Open() { SetActive(true); }
    void Connect() { SetActive(true); }
    void Close() { SetActive(false); }

    bool Active() { return GetActive(); }
    bool Connected() { return GetActive(); }
    bool Enabled() const { return scEnabled; }
    bool ActiveRuntime() const { return scActiveRuntime; }
    bool ActiveDesigntime() const { return scActiveDesigntime; }
    TqmState State() const { return scState; }
    TqmStateTransition StateTransition() const { return scStateTransition; }
    TDateTime StartTime() const { return scStartTime; }
    uint8_t SavedActive() const { return scSavedActive; }
    void SetSavedActive(uint8_t aValue) { scSavedActive = aValue; }
    const std::u16string& LastStartError() const { return scLastStartError; }
    void SetLastStartError(const std::u16string&) {}
    void SetOnStateChanged(TqmNotifyEvent aHandler) { scOnStateChanged = std::move(aHandler); }
    void SetOnStateTransChanged(TqmNotifyEvent aHandler) { scOnStateTransChanged = std::move(aHandler); }

    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override;
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;
    void GetStatsCaptions(TStrings& aList) override;
    void GetStatsValues(TStrings& aList) override;
    TqmIntf<TqmComponentInfo> CreateComponentInfo() override;
    void GetConfigSettings(TqmBaseSettings& aSettings) override;
    void LoadConfig(TqmBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TqmBaseComponentConfiguration& aConfig) override;
    void LoadSettingsFromStream(TqmReader& aReader) override;
    void SaveSettingsToStream(TqmWriter& aWriter) override;

    // The uptime text: whole days, ".", and hh:mm:ss of the time since aStartTime (empty for 0).
    static std::u16string UptimeText(TDateTime aStartTime, TDateTime aNow);

  protected:
    // The transition hooks, run inside the steps.
    virtual void DoInitializing() {}
    virtual void DoDeactivating() {}
    virtual void DoStarting() {}
    virtual void DoStopping() {}
    virtual void AfterStarted() {}
    virtual void AfterStopped() {}
    // Tells the dependents; False when one of them vetoed with EqmAbortStateChange.
    virtual bool StateChanging(TqmState aCurrent, TqmState aNext);
    virtual void StateChanged(TqmState aOld, TqmState aNew);
    virtual void StateTransitionChanged();

    TDateTime scStartTime = 0;

  private:
    // One step toward aTarget; False when it was refused (vetoed, or an unsupported component) and
    // SetState should end. A step toward Inactive never raises: it is forced through.
    bool TakeStep(TqmState aTarget, TqmState& aFrom, TqmState& aNext);
    void RunTransition(TqmStateTransition aTransition, TqmStateTransition aSaved, TqmState aFrom,
                       TqmState aNext);
    // Puts back the transition that was in progress before the step and tells the handler.
    void EndTransition(TqmStateTransition aSaved, bool aSwallow);

    uint8_t scSavedActive = 0;
    bool scEnabled = true;
    bool scActiveRuntime = false;
    bool scActiveDesigntime = false;
    TqmState scState = qmsInactive;
    TqmStateTransition scStateTransition = qmstNone;
    TqmNotifyEvent scOnStateChanged;
    TqmNotifyEvent scOnStateTransChanged;
    std::u16string scLastStartError;
};

} // namespace qm
