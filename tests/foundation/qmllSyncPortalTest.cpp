#include "foundation/qmllSyncPortal.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qm
{

namespace
{

constexpr int32_t cFree = TqmInternalReadWritePortal::cFree;

// Polls until the condition holds; false after the deadlock guard (a minute by default).
bool WaitUntil(const std::function<bool()>& aCondition, uint32_t aTimeoutMs = 60000)
{
    uint64_t deadline = GetTickCount64() + aTimeoutMs;
    while (!aCondition())
    {
        if (GetTickCount64() >= deadline) return false;
        Sleep(1);
    }
    return true;
}

// A thread that runs the steps posted to it, one after the other, so that a test can place each
// portal call on a thread of its choice.
class TActor
{
  public:
    using Ticket = std::shared_ptr<std::atomic<bool>>;

    TActor() : fThread([this] { Run(); }) {}
    ~TActor()
    {
        {
            std::lock_guard g(fLock);
            fStop = true;
        }
        fWake.notify_all();
        fThread.join();
    }

    Ticket Post(std::function<void()> aStep)
    {
        auto ticket = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard g(fLock);
            fSteps.push_back({std::move(aStep), ticket});
        }
        fWake.notify_all();
        return ticket;
    }
    // Posts and waits for the step to finish.
    void Do(std::function<void()> aStep)
    {
        Ticket t = Post(std::move(aStep));
        ASSERT_TRUE(WaitUntil([&] { return t->load(); })) << "step did not finish";
    }

  private:
    void Run()
    {
        for (;;)
        {
            std::pair<std::function<void()>, Ticket> step;
            {
                std::unique_lock g(fLock);
                fWake.wait(g, [&] { return fStop || !fSteps.empty(); });
                if (fSteps.empty()) return;
                step = std::move(fSteps.front());
                fSteps.pop_front();
            }
            step.first();
            step.second->store(true);
        }
    }

    std::mutex fLock;
    std::condition_variable fWake;
    std::deque<std::pair<std::function<void()>, Ticket>> fSteps;
    bool fStop = false;
    std::thread fThread;
};

bool Done(const TActor::Ticket& t)
{
    return t->load();
}

// Long enough for a thread that is not blocked to get through a portal call.
void Settle()
{
    Sleep(50);
}

} // namespace

TEST(qmllSyncPortal, SingleThreadNestingPassesWithoutWaiting)
{
    TqmInternalReadWritePortal portal;
    // Nested reads.
    portal.BeginRead();
    portal.BeginRead();
    EXPECT_EQ(portal.Counter(), cFree - 1);
    portal.EndRead();
    portal.EndRead();
    EXPECT_EQ(portal.Counter(), cFree);

    // Reads inside a write, and nested writes.
    EXPECT_TRUE(portal.BeginWrite());
    EXPECT_EQ(portal.Counter(), 0);
    portal.BeginRead();
    EXPECT_TRUE(portal.BeginWrite());
    portal.EndWrite();
    portal.EndRead();
    portal.EndWrite();
    EXPECT_EQ(portal.Counter(), cFree);
    EXPECT_EQ(portal.WriterID(), 0u);

    // Upgrade from reading.
    uint32_t g = portal.Generation();
    portal.BeginRead();
    EXPECT_TRUE(portal.BeginWrite());
    EXPECT_EQ(portal.Counter(), -1); // the upgraded writer still holds its read unit
    portal.EndWrite();
    EXPECT_EQ(portal.Counter(), cFree - 1);
    portal.EndRead();
    EXPECT_EQ(portal.Counter(), cFree);
    EXPECT_EQ(portal.Generation(), g + 1);
}

TEST(qmllSyncPortal, WriterWaitsForReadersAndShutsOutNewOnes)
{
    TqmInternalReadWritePortal portal;
    TActor r1, r2, r3, w;
    r1.Do([&] { portal.BeginRead(); });
    r2.Do([&] { portal.BeginRead(); });

    bool writeResult = false;
    TActor::Ticket writing = w.Post([&] { writeResult = portal.BeginWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
    EXPECT_FALSE(Done(writing));
    // A reader arriving now waits behind the writer.
    TActor::Ticket reading = r3.Post([&] { portal.BeginRead(); });
    Settle();
    EXPECT_FALSE(Done(reading));
    // Readers already inside nest without waiting.
    r1.Do(
        [&]
        {
            portal.BeginRead();
            portal.EndRead();
        });

    r1.Do([&] { portal.EndRead(); });
    Settle();
    EXPECT_FALSE(Done(writing));
    r2.Do([&] { portal.EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(writing); }));
    EXPECT_TRUE(writeResult);
    Settle();
    EXPECT_FALSE(Done(reading));

    w.Do([&] { portal.EndWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(reading); }));
    r3.Do([&] { portal.EndRead(); });
    EXPECT_EQ(portal.Counter(), cFree);
}

TEST(qmllSyncPortal, ConcurrentUpgradesHaveExactlyOneWinner)
{
    for (int round = 0; round < 5; ++round)
    {
        TqmInternalReadWritePortal portal;
        TActor a, b;
        a.Do([&] { portal.BeginRead(); });
        b.Do([&] { portal.BeginRead(); });
        bool resultA = false, resultB = false;
        TActor::Ticket upA = a.Post([&] { resultA = portal.BeginWrite(); });
        TActor::Ticket upB = b.Post([&] { resultB = portal.BeginWrite(); });
        ASSERT_TRUE(WaitUntil([&] { return Done(upA) || Done(upB); }));
        Settle();
        ASSERT_NE(Done(upA), Done(upB)) << "both upgrades got in";
        bool aWon = Done(upA);
        TActor& winner = aWon ? a : b;
        TActor& loser = aWon ? b : a;
        TActor::Ticket loserTicket = aWon ? upB : upA;

        // The loser gets in only after the winner has ended its write and its read.
        winner.Do([&] { portal.EndWrite(); });
        Settle();
        EXPECT_FALSE(Done(loserTicket));
        winner.Do([&] { portal.EndRead(); });
        ASSERT_TRUE(WaitUntil([&] { return Done(loserTicket); }));
        // The winner saw no other writer; the loser learns that one came first.
        EXPECT_TRUE(aWon ? resultA : resultB);
        EXPECT_FALSE(aWon ? resultB : resultA);

        loser.Do(
            [&]
            {
                portal.EndWrite();
                portal.EndRead();
            });
        EXPECT_EQ(portal.Counter(), cFree);
    }
}

TEST(qmllSyncPortal, NestedReadNeverWaitsForAWaitingWriter)
{
    TqmInternalReadWritePortal portal;
    TActor reader, writer;
    reader.Do([&] { portal.BeginRead(); });
    TActor::Ticket writing = writer.Post([&] { portal.BeginWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
    // The writer has shut the door; nested reads of a thread already inside still pass.
    reader.Do(
        [&]
        {
            for (int i = 0; i < 10; ++i)
                portal.BeginRead();
            for (int i = 0; i < 10; ++i)
                portal.EndRead();
        });
    EXPECT_FALSE(Done(writing));
    reader.Do([&] { portal.EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(writing); }));
    writer.Do([&] { portal.EndWrite(); });
    EXPECT_EQ(portal.Counter(), cFree);
}

TEST(qmllSyncPortal, WriteResultTellsWhetherAnotherWriterCameFirst)
{
    TqmInternalReadWritePortal portal;
    TActor holder, contender;
    holder.Do([&] { EXPECT_TRUE(portal.BeginWrite()); });
    bool result = true;
    TActor::Ticket t = contender.Post([&] { result = portal.BeginWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
    holder.Do([&] { portal.EndWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(t); }));
    // The holder acquired before the contender's call began: nobody came in between.
    EXPECT_TRUE(result);
    contender.Do([&] { portal.EndWrite(); });

    // A reader that upgrades while a writer waits for it gives its unit back and takes the portal at
    // once (the waiting writer is not woken by that); the writer follows once the upgraded reader
    // has ended its write and its read, and learns that another writer came first.
    TActor upgrader, writer;
    upgrader.Do([&] { portal.BeginRead(); });
    bool writerResult = true, upgradeResult = false;
    TActor::Ticket w = writer.Post([&] { writerResult = portal.BeginWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
    EXPECT_FALSE(Done(w));
    upgrader.Do([&] { upgradeResult = portal.BeginWrite(); });
    EXPECT_TRUE(upgradeResult);
    upgrader.Do([&] { portal.EndWrite(); });
    Settle();
    EXPECT_FALSE(Done(w));
    upgrader.Do([&] { portal.EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(w); }));
    EXPECT_FALSE(writerResult);
    writer.Do([&] { portal.EndWrite(); });
    EXPECT_EQ(portal.Counter(), cFree);
}

TEST(qmllSyncPortal, DestroyWaitsForHolders)
{
    auto* portal = new TqmInternalReadWritePortal;
    TActor reader, destroyer;
    reader.Do([&] { portal->BeginRead(); });
    TActor::Ticket destroyed = destroyer.Post([&] { qmFree(portal); });
    Settle();
    EXPECT_FALSE(Done(destroyed));
    reader.Do([&] { portal->EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(destroyed); }));
}

TEST(qmllSyncPortal, CreateOnFirstUseInstallsOnePortal)
{
    for (bool write : {false, true})
    {
        TqmInternalReadWritePortal* portal = nullptr;
        std::atomic<int> ready{0}, writersInside{0}, overlap{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&]
                {
                    ready.fetch_add(1);
                    while (ready.load() < 4)
                        std::this_thread::yield();
                    if (write)
                    {
                        TqmInternalReadWritePortal::CreateAndWrite(portal);
                        if (writersInside.fetch_add(1) != 0) overlap.fetch_add(1);
                        writersInside.fetch_sub(1);
                        std::atomic_ref<TqmInternalReadWritePortal*>(portal).load()->EndWrite();
                    }
                    else
                    {
                        TqmInternalReadWritePortal::CreateAndRead(portal);
                        std::atomic_ref<TqmInternalReadWritePortal*>(portal).load()->EndRead();
                    }
                });
        for (auto& th : threads)
            th.join();
        ASSERT_NE(portal, nullptr);
        EXPECT_EQ(overlap.load(), 0);
        EXPECT_EQ(portal->Counter(), cFree);
        qmFreeAndNil(portal);
    }
}

TEST(qmllSyncPortal, ThreadStatesAreFoundAndReused)
{
    TqmThreadStates states;
    EXPECT_EQ(TqmThreadStates::HashIndex(0x12345678), (0x78 ^ 0x56 ^ 0x34 ^ 0x12) & 15);
    // Ids that share a bucket.
    uint32_t a = 0x01, b = 0x11;
    ASSERT_EQ(TqmThreadStates::HashIndex(a), TqmThreadStates::HashIndex(b));
    TqmThreadState *sa, *sb, *again;
    states.Acquire(a, sa);
    states.Acquire(b, sb);
    EXPECT_NE(sa, sb);
    sa->tsCount = 3;
    states.Acquire(a, again);
    EXPECT_EQ(again, sa);
    EXPECT_EQ(again->tsCount, 3u);
    EXPECT_EQ(states.Find(b), sb);
    sa->tsCount = 0;
    states.Release(sa);
    EXPECT_EQ(states.Find(a), nullptr);
    // A released state is claimed by the next thread of its bucket.
    uint32_t c = 0x21;
    ASSERT_EQ(TqmThreadStates::HashIndex(c), TqmThreadStates::HashIndex(a));
    states.Acquire(c, again);
    EXPECT_EQ(again, sa);
    EXPECT_EQ(again->tsID.load(), c);
}

TEST(qmllSyncPortal, StressKeepsWritersExclusiveAndLosesNoWakeUp)
{
    TqmInternalReadWritePortal portal;
    int64_t value = 0; // guarded by the portal only: a broken exclusion is a data race
    std::atomic<int> readers{0}, writers{0}, violations{0}, finished{0};
    const int threadCount = 6, rounds = 1500;

    auto enterWrite = [&]
    {
        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
    };
    auto leaveWrite = [&] { writers.fetch_sub(1); };
    auto enterRead = [&]
    {
        readers.fetch_add(1);
        if (writers.load() != 0) violations.fetch_add(1);
    };
    auto leaveRead = [&] { readers.fetch_sub(1); };

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 rng(uint32_t(t + 1));
                for (int i = 0; i < rounds; ++i)
                {
                    switch (rng() % 4)
                    {
                    case 0:
                    case 1:
                    {
                        portal.BeginRead();
                        enterRead();
                        int64_t seen = value;
                        portal.BeginRead();
                        if (value != seen) violations.fetch_add(1);
                        portal.EndRead();
                        leaveRead();
                        portal.EndRead();
                        break;
                    }
                    case 2:
                    {
                        portal.BeginWrite();
                        enterWrite();
                        ++value;
                        portal.BeginRead();
                        portal.BeginWrite();
                        ++value;
                        portal.EndWrite();
                        portal.EndRead();
                        leaveWrite();
                        portal.EndWrite();
                        break;
                    }
                    default:
                    {
                        portal.BeginRead();
                        enterRead();
                        int64_t seen = value;
                        leaveRead();
                        bool first = portal.BeginWrite();
                        enterWrite();
                        // True exactly when no other writer got in since the read.
                        if (first != (value == seen)) violations.fetch_add(1);
                        ++value;
                        leaveWrite();
                        portal.EndWrite();
                        portal.EndRead();
                        break;
                    }
                    }
                }
                finished.fetch_add(1);
            });
    if (!WaitUntil([&] { return finished.load() == threadCount; }, 120000))
    {
        std::fprintf(stderr, "portal stress test hangs: a wake-up was lost\n");
        std::abort();
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(portal.Counter(), cFree);
    EXPECT_GT(value, 0);
}

// A thread keeps its state between reads; the states must still follow the right portal and thread.
TEST(qmllSyncPortal, KeptStatesServeReadsAcrossWritesAndPortals)
{
    TqmInternalReadWritePortal portal, other;
    int64_t value = 0;
    TActor a, b, writer;
    a.Do(
        [&]
        {
            portal.BeginRead();
            portal.EndRead();
        });
    EXPECT_EQ(portal.StateCount(), 1);

    // A writer waits for a reader whose state was kept from an earlier read, and a reader arriving
    // meanwhile waits for the writer.
    a.Do([&] { portal.BeginRead(); });
    TActor::Ticket written = writer.Post(
        [&]
        {
            portal.BeginWrite();
            value = 7;
        });
    ASSERT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
    EXPECT_FALSE(Done(written));
    a.Do([&] { portal.EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(written); }));
    int64_t seen = 0;
    TActor::Ticket read = b.Post(
        [&]
        {
            portal.BeginRead();
            seen = value;
            portal.EndRead();
        });
    writer.Do([&] { portal.EndWrite(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(read); }));
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(portal.Counter(), cFree);

    // Two portals read in turn, nested, by one thread: each keeps its own depth.
    a.Do(
        [&]
        {
            portal.BeginRead();
            other.BeginRead();
            portal.BeginRead();
            EXPECT_EQ(portal.Counter(), cFree - 1);
            EXPECT_EQ(other.Counter(), cFree - 1);
            portal.EndRead();
            other.EndRead();
            EXPECT_EQ(other.Counter(), cFree);
            EXPECT_EQ(portal.Counter(), cFree - 1);
            portal.EndRead();
        });
    EXPECT_EQ(portal.Counter(), cFree);
    // Repeated reads and writes made no further states: one for each thread.
    EXPECT_EQ(portal.StateCount(), 3);
    EXPECT_EQ(other.StateCount(), 1);
}

TEST(qmllSyncPortal, EndedThreadsStatesAreTakenOver)
{
    TqmInternalReadWritePortal portal;
    for (int i = 0; i < 200; ++i)
    {
        std::thread t(
            [&]
            {
                portal.BeginRead();
                portal.EndRead();
            });
        t.join();
    }
    // At most one per bucket survives when each thread ends before the next starts.
    EXPECT_LE(portal.StateCount(), qmThreadHashSize);
    EXPECT_EQ(portal.Counter(), cFree);

    // A thread that ended while it kept a state, and then one that still keeps one: the live
    // thread's state is not taken over.
    TActor live;
    live.Do([&] { portal.BeginRead(); });
    for (int i = 0; i < 40; ++i)
    {
        std::thread t(
            [&]
            {
                portal.BeginRead();
                EXPECT_EQ(portal.Counter(), cFree - 2);
                portal.EndRead();
            });
        t.join();
    }
    live.Do(
        [&]
        {
            EXPECT_EQ(portal.Counter(), cFree - 1);
            portal.EndRead();
        });
    EXPECT_EQ(portal.Counter(), cFree);
}

// A thread that kept a state in a portal must not use it in a new portal built at the same address.
TEST(qmllSyncPortal, PortalAtAReusedAddressGetsFreshStates)
{
    alignas(TqmInternalReadWritePortal) unsigned char place[sizeof(TqmInternalReadWritePortal)];
    auto* first = ::new (place) TqmInternalReadWritePortal;
    TActor a, writer;
    a.Do(
        [&]
        {
            first->BeginRead();
            first->BeginRead();
            first->EndRead();
            first->EndRead();
        });
    first->~TqmInternalReadWritePortal();

    auto* second = ::new (place) TqmInternalReadWritePortal;
    EXPECT_EQ(second->StateCount(), 0);
    a.Do([&] { second->BeginRead(); });
    EXPECT_EQ(second->StateCount(), 1);
    EXPECT_EQ(second->Counter(), cFree - 1);
    // The reader's unit is really held: a writer waits for it.
    TActor::Ticket written = writer.Post(
        [&]
        {
            second->BeginWrite();
            second->EndWrite();
        });
    ASSERT_TRUE(WaitUntil([&] { return second->WaitingWriters() == 1; }));
    a.Do([&] { second->EndRead(); });
    ASSERT_TRUE(WaitUntil([&] { return Done(written); }));
    EXPECT_EQ(second->Counter(), cFree);
    second->~TqmInternalReadWritePortal();
}

} // namespace qm
