/*
 * Keeps a doubly linked list of notifiers to be told when a session ends. RegisterNotifier appends
 * an item and hands out a cookie, UnregisterNotifier finds the item again through that cookie, and
 * Disconnected empties the list from the head, telling notifiers on the way. The padlock guards
 * the links, the item id counter and the sniEnding marks, but it is open while a notice runs.
 * FreeItem expects it to be held.
 */
#include "foundation/qmllSessionNotifications.h"

#include "foundation/qmllSync.h"
#include "platform/Clock.h"

namespace qm
{

// One registration.
class TqmSessionNotifierItem : public TqmObject
{
  public:
    uint32_t sniTickCount = 0;
    uint32_t sniID = 0;
    bool sniEnding = false; // being told or freed: no cookie reaches it any more
    TqmSessionNotifications* sniParent = nullptr;
    TqmSessionNotifierItem* sniNext = nullptr;
    TqmSessionNotifierItem* sniPrev = nullptr;
    TqmIntf<IqmSessionNotifier> sniNotifier;
};

namespace
{

// Lists are told apart by an id of their own: a cookie never carries an address.
std::atomic<uint32_t> gNextListID{0};

uint32_t NewListID()
{
    // The counter may wrap to 0; that value is passed over, so an all-zero cookie matches no list.
    uint32_t id;
    do
        id = gNextListID.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

// Adopts a padlock that is already locked: Padlock() locks it, this only unlocks it, on return and
// on an exception alike.
class TqmPadlockHold
{
  public:
    explicit TqmPadlockHold(TqmPadlock& aPadlock) : fPadlock(aPadlock) {}
    ~TqmPadlockHold() { fPadlock.Unlock(); }

  private:
    TqmPadlock& fPadlock;
};

} // namespace

TqmSessionNotifications::TqmSessionNotifications(IInterface* aController)
    : snController(aController), snID(NewListID())
{
}

TqmSessionNotifications::~TqmSessionNotifications()
{
    // Must come first: it still locks snPadlock, which the next line frees.
    Disconnected();
    qmFreeAndNil(snPadlock);
}

TqmPadlock& TqmSessionNotifications::Padlock()
{
    return TqmPadlock::CreateAndLock(snPadlock, false);
}

void TqmSessionNotifications::RegisterNotifier(IqmSessionNotifier* aNotifier,
                                               TqmSessionNotifierCookie& aCookie)
{
    aCookie = TqmSessionNotifierCookie{};
    if (!aNotifier) return;
    auto* item = qmNew<TqmSessionNotifierItem>();
    item->sniTickCount = GetTickCount();
    item->sniParent = this;
    item->sniNotifier = TqmIntf<IqmSessionNotifier>(aNotifier);
    {
        TqmPadlockHold hold(Padlock());
        do
            item->sniID = ++snNextItemID;
        while (item->sniID == 0);
        item->sniPrev = snTail;
        if (snTail)
            snTail->sniNext = item;
        else
            snHead = item;
        snTail = item;
    }
    aCookie.Owner = snID;
    aCookie.Item = item->sniID;
    aCookie.Tick = item->sniTickCount;
    // Owner 3, Item 5 and Tick 1000 give Check 1006; UnregisterNotifier recomputes it to reject
    // fields that do not belong together.
    aCookie.Check = aCookie.Owner ^ aCookie.Item ^ aCookie.Tick;
}

void TqmSessionNotifications::UnregisterNotifier(const TqmSessionNotifierCookie& aCookie)
{
    try
    {
        if (aCookie.Owner != snID || aCookie.Check != (aCookie.Owner ^ aCookie.Item ^ aCookie.Tick)) return;
        TqmPadlockHold hold(Padlock());
        for (TqmSessionNotifierItem* item = snHead; item; item = item->sniNext)
            if (item->sniID == aCookie.Item)
            {
                // An item with sniEnding set belongs to a running Disconnected, which frees it
                // after the notice; freeing it here as well would free it twice.
                if (!item->sniEnding && item->sniTickCount == aCookie.Tick) FreeItem(item);
                return;
            }
    }
    catch (...)
    {
    }
}

void TqmSessionNotifications::FreeItem(TqmSessionNotifierItem* aItem)
{
    aItem->sniEnding = true;
    aItem->sniTickCount = 0;
    try
    {
        aItem->sniNotifier = nullptr;
    }
    catch (...)
    {
    }
    if (aItem->sniPrev)
        aItem->sniPrev->sniNext = aItem->sniNext;
    else
        snHead = aItem->sniNext;
    if (aItem->sniNext)
        aItem->sniNext->sniPrev = aItem->sniPrev;
    else
        snTail = aItem->sniPrev;
    qmFree(aItem);
}

void TqmSessionNotifications::Disconnected()
{
    for (;;)
    {
        // The search starts at snHead again in every round, because the links may have changed
        // while the padlock was open.
        TqmSessionNotifierItem* item;
        TqmIntf<IqmSessionNotifier> notifier;
        {
            TqmPadlockHold hold(Padlock());
            // Skips registrations another thread is telling already.
            item = snHead;
            while (item && item->sniEnding)
                item = item->sniNext;
            if (!item) return;
            item->sniEnding = true;
            item->sniTickCount = 0;
            notifier = item->sniNotifier;
        }
        // Told outside the padlock, so that the notice may unregister others.
        try
        {
            if (notifier) notifier->SessionDisconnected();
        }
        catch (...)
        {
        }
        try
        {
            notifier = nullptr;
        }
        catch (...)
        {
        }
        // The item stayed linked during the notice and its neighbours may have changed meanwhile,
        // so FreeItem has to read the links under the padlock.
        TqmPadlockHold hold(Padlock());
        FreeItem(item);
    }
}

int32_t TqmSessionNotifications::Count()
{
    TqmPadlockHold hold(Padlock());
    int32_t n = 0;
    for (TqmSessionNotifierItem* item = snHead; item; item = item->sniNext)
        ++n;
    return n;
}

} // namespace qm
