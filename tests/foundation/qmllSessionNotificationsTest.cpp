/*
 * Tests a list that tells its registered notifiers, once each, that a session has disconnected.
 * Registration takes a reference to the notifier and fills a cookie, which is later needed to
 * withdraw that entry. Disconnected hands out the notices and leaves the list empty with its
 * references released, and destroying a list does the same for what is left. The test notifiers
 * append their names to one shared vector, from which the tests read order and omissions.
 */
#include "foundation/qmllSessionNotifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// Has no lock: the threaded test only registers and unregisters in its threads and sends the
// notices after joining them.
std::vector<std::string> gTold;

class TestNotifier : public TqmInterfacedObject, public IqmSessionNotifier
{
  public:
    TestNotifier(std::string aName, std::function<void()> aOnNotice = {})
        : fName(std::move(aName)), fOnNotice(std::move(aOnNotice))
    {
    }
    void SessionDisconnected() override
    {
        // Recorded before the callback runs, so a notifier whose callback throws still shows up as
        // told.
        gTold.push_back(fName);
        if (fOnNotice) fOnNotice();
    }

  private:
    std::string fName;
    std::function<void()> fOnNotice;
};

TqmIntf<TestNotifier> NewNotifier(std::string aName, std::function<void()> aOnNotice = {})
{
    // The returned holder accounts for one reference, so a RefCount of 1 in the tests means that
    // the list no longer holds the notifier.
    return TqmIntf<TestNotifier>(qmNew<TestNotifier>(std::move(aName), std::move(aOnNotice)));
}

class SessionNotificationsTest : public ::testing::Test
{
  protected:
    void SetUp() override { gTold.clear(); }
    TqmSessionNotifications list;
};

TEST_F(SessionNotificationsTest, NoticesGoOutOnceInRegistrationOrder)
{
    auto a = NewNotifier("A"), b = NewNotifier("B"), c = NewNotifier("C");
    TqmSessionNotifierCookie cookies[3];
    list.RegisterNotifier(a.get(), cookies[0]);
    list.RegisterNotifier(b.get(), cookies[1]);
    list.RegisterNotifier(c.get(), cookies[2]);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(a->RefCount(), 2); // the list holds one reference
    list.Disconnected();
    EXPECT_EQ(gTold, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(a->RefCount(), 1);
    // Late cookies are harmless.
    for (const auto& cookie : cookies)
        list.UnregisterNotifier(cookie);
    // A second disconnect finds no entries, so the number of names stays at 3.
    list.Disconnected();
    EXPECT_EQ(gTold.size(), 3u);
}

TEST_F(SessionNotificationsTest, CookiesAreChecked)
{
    auto a = NewNotifier("A"), b = NewNotifier("B");
    // Filled with nonzero values to show that registering null overwrites the cookie with zeros;
    // unregistering such a cookie does nothing.
    TqmSessionNotifierCookie nilCookie{1, 2, 3, 4};
    list.RegisterNotifier(nullptr, nilCookie);
    EXPECT_EQ(nilCookie.Owner | nilCookie.Item | nilCookie.Tick | nilCookie.Check, 0u);
    list.UnregisterNotifier(nilCookie);

    TqmSessionNotifierCookie ca, cb;
    list.RegisterNotifier(a.get(), ca);
    list.RegisterNotifier(b.get(), cb);
    // Check is the XOR of the other three fields, so flipping a single bit, as done below, makes
    // the cookie inconsistent and it is ignored.
    EXPECT_EQ(ca.Check, ca.Owner ^ ca.Item ^ ca.Tick);

    TqmSessionNotifications other;
    other.UnregisterNotifier(ca); // another list's cookie
    TqmSessionNotifierCookie altered = ca;
    altered.Check ^= 1;
    list.UnregisterNotifier(altered);
    TqmSessionNotifierCookie forged = cb;
    forged.Tick ^= 0x55;
    forged.Check = forged.Owner ^ forged.Item ^ forged.Tick; // consistent, but the tick is not B's
    list.UnregisterNotifier(forged);
    EXPECT_EQ(list.Count(), 2);

    list.UnregisterNotifier(ca);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(a->RefCount(), 1);
    list.UnregisterNotifier(ca); // twice: ignored
    EXPECT_EQ(list.Count(), 1);
    list.Disconnected();
    EXPECT_EQ(gTold, std::vector<std::string>{"B"});
}

TEST_F(SessionNotificationsTest, NotifiersMayUnregisterFromTheirNotice)
{
    TqmSessionNotifierCookie ca, cb, cc;
    // The callback captures the cookies by reference: they are filled only by the registrations
    // below, and must outlive the disconnect.
    auto a = NewNotifier("A",
                         [&]
                         {
                             list.UnregisterNotifier(ca); // itself: already ending
                             list.UnregisterNotifier(cb); // the next one is never told
                         });
    auto b = NewNotifier("B");
    // An exception from one notice must neither leave Disconnected nor keep D from being told.
    auto c = NewNotifier("C", [] { throw std::runtime_error("notice failed"); });
    auto d = NewNotifier("D");
    TqmSessionNotifierCookie cd;
    list.RegisterNotifier(a.get(), ca);
    list.RegisterNotifier(b.get(), cb);
    list.RegisterNotifier(c.get(), cc);
    list.RegisterNotifier(d.get(), cd);
    list.Disconnected();
    EXPECT_EQ(gTold, (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(list.Count(), 0);
    // References are given back on each path: A and D normally, B by removal during A's notice, C
    // despite its exception.
    for (auto* n : {a.get(), b.get(), c.get(), d.get()})
        EXPECT_EQ(n->RefCount(), 1);
}

TEST_F(SessionNotificationsTest, DestructionTellsTheRest)
{
    auto a = NewNotifier("A");
    {
        TqmSessionNotifications local;
        TqmSessionNotifierCookie cookie;
        local.RegisterNotifier(a.get(), cookie);
    }
    EXPECT_EQ(gTold, std::vector<std::string>{"A"});
    EXPECT_EQ(a->RefCount(), 1);
    // The static form accepts a null list.
    TqmSessionNotifications::Disconnected(nullptr);
}

TEST_F(SessionNotificationsTest, ConcurrentRegistrations)
{
    constexpr int cThreads = 4, cEach = 200;
    std::vector<std::thread> threads;
    std::atomic<int> kept{0};
    // The threads start together, so that they race for the list's padlock, which is made on first use.
    std::latch start(cThreads);
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&]
            {
                // The local reference ends with the thread, so the list's own references keep the
                // notifier alive until the disconnect.
                auto n = NewNotifier("n");
                start.arrive_and_wait();
                for (int i = 0; i < cEach; ++i)
                {
                    TqmSessionNotifierCookie cookie;
                    list.RegisterNotifier(n.get(), cookie);
                    // Odd rounds withdraw their entry and even rounds leave it: 100 of 200 per
                    // thread, 400 in all. Each registration of the same notifier counts as an
                    // entry of its own.
                    if (i % 2)
                        list.UnregisterNotifier(cookie);
                    else
                        ++kept;
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(list.Count(), kept.load());
    list.Disconnected();
    EXPECT_EQ(int(gTold.size()), kept.load());
}

} // namespace
} // namespace qm
