#pragma once
// The list through which objects that depend on a session learn that it went away. A dependant
// registers a notifier and gets a cookie with which it can unregister later, even when the
// registration may be gone already; when the session ends, every notifier still registered is told
// once, in registration order, and released.

#include "foundation/qmllMemoryManager.h"

#include <atomic>
#include <cstdint>

namespace qm
{

class TqmPadlock;

class IqmSessionNotifier : public virtual IInterface
{
  public:
    // The session is gone.
    virtual void SessionDisconnected() = 0;

  protected:
    ~IqmSessionNotifier() = default;
};

// 16 bytes: the list's id, the registration's id, the registration's creation tick and the xor of the
// three. All zero for a nil notifier.
struct TqmSessionNotifierCookie
{
    uint32_t Owner = 0;
    uint32_t Item = 0;
    uint32_t Tick = 0;
    uint32_t Check = 0;
};
static_assert(sizeof(TqmSessionNotifierCookie) == 16);

class IqmSessionNotifications : public virtual IInterface
{
  public:
    virtual void RegisterNotifier(IqmSessionNotifier* aNotifier, TqmSessionNotifierCookie& aCookie) = 0;
    // A cookie that does not name a live registration of this list is ignored.
    virtual void UnregisterNotifier(const TqmSessionNotifierCookie& aCookie) = 0;

  protected:
    ~IqmSessionNotifications() = default;
};

class TqmSessionNotifierItem;

// Owned by its session; its references are counted by the session (the controller), when it has one.
class TqmSessionNotifications : public TqmObject, public IqmSessionNotifications
{
  public:
    explicit TqmSessionNotifications(IInterface* aController = nullptr);
    // Disconnected, then the padlock goes.
    ~TqmSessionNotifications() override;

    int32_t _AddRef() override { return snController ? snController->_AddRef() : -1; }
    int32_t _Release() override { return snController ? snController->_Release() : -1; }

    void RegisterNotifier(IqmSessionNotifier* aNotifier, TqmSessionNotifierCookie& aCookie) override;
    void UnregisterNotifier(const TqmSessionNotifierCookie& aCookie) override;
    // Tells and releases every registered notifier, first registered first; exceptions from notices
    // are swallowed. A notifier may unregister itself or others from within its notice.
    void Disconnected();
    int32_t Count();

    // Nil-safe form for the sessions that create the list on demand.
    static void Disconnected(TqmSessionNotifications* aList)
    {
        if (aList) aList->Disconnected();
    }

  private:
    TqmPadlock& Padlock();
    // Unlinks and frees a registration; the caller holds the padlock.
    void FreeItem(TqmSessionNotifierItem* aItem);

    IInterface* snController;
    TqmPadlock* snPadlock = nullptr;
    TqmSessionNotifierItem* snHead = nullptr;
    TqmSessionNotifierItem* snTail = nullptr;
    uint32_t snID;
    uint32_t snNextItemID = 0;
};

} // namespace qm
