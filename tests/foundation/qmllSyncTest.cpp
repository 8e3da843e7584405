/*
 * Exercises the synchronization classes with real threads: a re-entrant padlock, a lock-free style
 * stack of pointers, a pool of event handles, the events built on them and a per-thread callback
 * slot. Worker threads record what they saw in atomics or in storage of their own, and the test
 * thread judges it after joining them. Where order matters, threads meet at a counter or one waits
 * until the other is blocked. The event pool and the manual event cache are shared by the tests,
 * so some checks compare a count with an earlier one or with a limit.
 */
#include "foundation/qmllSync.h"

#include "platform/Clock.h"
#include "platform/ThreadProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qm
{

namespace
{

// Turns a number into a pointer that serves only as a label and is never dereferenced. Callers
// start at 1, because Pop returns null for an empty stack and a stored 0 would look the same.
void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

} // namespace

TEST(qmllSync, PadlockIsReentrantAndExcludesOtherThreads)
{
    for (bool fast : {false, true})
    {
        TqmPadlock padlock(fast);
        padlock.Lock();
        EXPECT_TRUE(padlock.TryLock()); // re-entered
        std::atomic<int> other{-1};
        // The attempt has to come from another thread, since the owner would simply re-enter.
        // Joining at once means the result is in before it is checked.
        std::thread([&] { other = padlock.TryLock() ? 1 : 0; }).join();
        EXPECT_EQ(other.load(), 0);
        padlock.Unlock();
        std::thread([&] { other = padlock.TryLock() ? 1 : 0; }).join();
        EXPECT_EQ(other.load(), 0); // still held once
        padlock.Unlock();
        std::thread(
            [&]
            {
                other = padlock.TryLock() ? 1 : 0;
                // Only the owning thread can give the padlock back, so the probe that gets it
                // unlocks it before ending.
                if (other) padlock.Unlock();
            })
            .join();
        EXPECT_EQ(other.load(), 1);
    }
}

TEST(qmllSync, CreateAndLockInstallsExactlyOnePadlock)
{
    for (int round = 0; round < 20; ++round)
    {
        TqmPadlock* padlock = nullptr;
        std::atomic<int> inside{0}, maxInside{0}, ready{0};
        std::set<TqmPadlock*> seen;
        std::mutex seenLock;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&]
                {
                    ready.fetch_add(1);
                    // Holds the threads until all four have started, so that they find the null
                    // pointer at about the same time.
                    while (ready.load() < 4)
                        std::this_thread::yield();
                    // Returns with the padlock held, whichever thread installed it; the Unlock
                    // below pairs with this call.
                    TqmPadlock::CreateAndLock(padlock, true);
                    int now = inside.fetch_add(1) + 1;
                    int seenMax = maxInside.load();
                    // Raises the maximum to this thread's count. A failed exchange reloads
                    // seenMax, so the loop ends once the stored value is at least as large.
                    while (now > seenMax && !maxInside.compare_exchange_weak(seenMax, now))
                        ;
                    {
                        std::lock_guard g(seenLock);
                        seen.insert(std::atomic_ref<TqmPadlock*>(padlock).load());
                    }
                    // Must come before Unlock: otherwise the next owner could enter while this
                    // thread is still counted, and maxInside would reach 2 with a working lock.
                    inside.fetch_sub(1);
                    std::atomic_ref<TqmPadlock*>(padlock).load()->Unlock();
                });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(maxInside.load(), 1);
        qmFreeAndNil(padlock);
    }
}

TEST(qmllSync, ThreadSafeStackIsLifoAcrossPages)
{
    TqmThreadSafeStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Count(), 0);
    // More than two pages of nodes.
    const uintptr_t n = 1200;
    for (uintptr_t i = 1; i <= n; ++i)
        stack.Push(P(i));
    EXPECT_EQ(stack.Count(), int32_t(n));
    // The unsigned index stops at 0 without wrapping, having expected 1200 down to 1.
    for (uintptr_t i = n; i >= 1; --i)
        ASSERT_EQ(stack.Pop(), P(i));
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Count(), 0);
    // Nodes are reused.
    stack.Push(P(7));
    EXPECT_EQ(stack.Pop(), P(7));
}

TEST(qmllSync, ThreadSafeStackLosesAndDuplicatesNothingUnderContention)
{
    TqmThreadSafeStack stack;
    const int threads = 4, perThread = 3000;
    std::vector<std::vector<uintptr_t>> popped(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                for (int i = 0; i < perThread; ++i)
                {
                    // Gives every push its own value without gaps: thread 0 pushes 1 to 3000,
                    // thread 3 pushes 9001 to 12000.
                    stack.Push(P(uintptr_t(t * perThread + i + 1)));
                    // Skips the pop after every third push, 1000 times per thread, so the stack
                    // grows while it is contended. A popped value may come from another thread,
                    // but each thread stores it in its own vector, which needs no lock.
                    if (i % 3 != 0)
                        if (void* p = stack.Pop())
                            popped[size_t(t)].push_back(reinterpret_cast<uintptr_t>(p));
                }
            });
    for (auto& w : workers)
        w.join();
    std::vector<uintptr_t> all;
    for (auto& v : popped)
        all.insert(all.end(), v.begin(), v.end());
    while (void* p = stack.Pop())
        all.push_back(reinterpret_cast<uintptr_t>(p));
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(threads * perThread));
    // With 12000 sorted values, a lost or doubled one would shift the sequence away from i + 1.
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1);
    EXPECT_EQ(stack.Count(), 0);
}

TEST(qmllSync, EventPoolHandsOutAndTakesBackHandles)
{
    // Starts with 3 handles; 5 is the number that Flush trims down to.
    TqmEventPool pool(3, 5);
    EXPECT_EQ(pool.Count(), 3);
    std::vector<TqmEventHandle> handles;
    for (int i = 0; i < 4; ++i)
        handles.push_back(pool.Get()); // the fourth is new
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_EQ(std::set<TqmEventHandle>(handles.begin(), handles.end()).size(), 4u);
    for (TqmEventHandle h : handles)
    {
        EXPECT_FALSE(h->ManualReset());
        pool.Put(h);
    }
    for (int i = 0; i < 4; ++i)
        pool.Put(new Event(false, false));
    // Four handles returned and four added make 8: Put goes past the limit, and only Flush brings
    // the count back to 5.
    EXPECT_EQ(pool.Count(), 8);
    pool.Flush();
    EXPECT_EQ(pool.Count(), 5);
}

TEST(qmllSync, EventWaitsSignalsAndTimesOut)
{
    ASSERT_NE(qmEventPool(), nullptr);
    TqmEvent event;
    EXPECT_EQ(event.WaitForQuietly(10), WAIT_TIMEOUT);
    event.SignalEvent();
    EXPECT_EQ(event.WaitForQuietly(10), WAIT_OBJECT_0);
    EXPECT_EQ(event.WaitForQuietly(10), WAIT_TIMEOUT); // auto-reset

    try
    {
        event.WaitFor(5);
        ADD_FAILURE() << "no time-out";
    }
    catch (const EqmSyncException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15461u);
    }

    // 0 waits without limit: a signal arriving once this thread is blocked in the wait ends it.
    const uint32_t waiter = GetCurrentThreadId();
    bool blocked = false;
    std::thread signaller(
        [&]
        {
            blocked = test::AwaitBlocked(waiter);
            // Signals even if the probe gave up, so that the unlimited wait ends and the failure
            // shows in the check of blocked.
            event.SignalEvent();
        });
    EXPECT_NO_THROW(event.WaitFor(0));
    signaller.join();
    EXPECT_TRUE(blocked);
    EXPECT_EQ(event.WaitForQuietly(0 + 1), WAIT_TIMEOUT);
}

TEST(qmllSync, PooledEventStartsUnsignalled)
{
    TqmEventHandle handle;
    {
        TqmEvent first;
        handle = first.Handle();
        first.SignalEvent(); // left signalled for the next user
    }
    // The handle goes back to the pool and comes out first again, reset.
    TqmEvent second;
    EXPECT_EQ(second.Handle(), handle);
    EXPECT_EQ(second.WaitForQuietly(1), WAIT_TIMEOUT);
}

TEST(qmllSync, ManualEventsStaySignalledAndAreCached)
{
    TqmIntf<IqmManualEvent> event = qmGetManualEvent();
    TqmEventHandle handle = event->Handle();
    EXPECT_TRUE(handle->ManualReset());
    event->Signal();
    event->WaitFor();
    event->WaitFor(); // manual reset: still signalled
    int32_t cached = qmManualEventCacheCount();
    // Drops the last reference, which sends the event to the cache instead of destroying it.
    event = nullptr;
    EXPECT_EQ(qmManualEventCacheCount(), cached + 1);
    // Taken from the cache, and no longer signalled.
    TqmIntf<IqmManualEvent> again = qmGetManualEvent();
    EXPECT_EQ(again->Handle(), handle);
    EXPECT_EQ(again->Handle()->WaitFor(1), WAIT_TIMEOUT);
    EXPECT_EQ(qmManualEventCacheCount(), cached);

    // A waiter keeps the event alive and is woken by another thread once it is blocked.
    std::atomic<uint32_t> waiterId{0};
    std::thread waiter(
        [e = again, &waiterId]
        {
            waiterId = GetCurrentThreadId();
            e->WaitFor();
        });
    EXPECT_TRUE(test::AwaitBlocked(waiterId));
    again->Signal();
    waiter.join();
}

TEST(qmllSync, ManualEventCacheHoldsAtMost128)
{
    std::vector<TqmIntf<IqmManualEvent>> events;
    for (int i = 0; i < 140; ++i)
        events.push_back(qmGetManualEvent());
    // Taking 140 events empties the cache whatever earlier tests left in it, since it holds at
    // most 128.
    EXPECT_EQ(qmManualEventCacheCount(), 0);
    std::set<TqmEventHandle> released;
    for (auto& e : events)
    {
        released.insert(e->Handle());
        e = nullptr;
    }
    // Of the 140 events released, 12 found the cache full.
    EXPECT_EQ(qmManualEventCacheCount(), 128);
    // Everything handed out again comes from the 128 cached events, then new ones.
    for (int i = 0; i < 128; ++i)
        events[size_t(i)] = qmGetManualEvent();
    EXPECT_EQ(qmManualEventCacheCount(), 0);
    events.clear();
}

TEST(qmllSync, ManualEventsSurviveConcurrentUse)
{
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    TqmIntf<IqmManualEvent> e = qmGetManualEvent();
                    // On the handle a limit of 0 polls and returns at once, unlike WaitFor(0) on
                    // TqmEvent. A time-out shows that the signal of an earlier user was cleared. A
                    // failed ASSERT leaves only this thread's lambda, so done then stays below 4.
                    ASSERT_EQ(e->Handle()->WaitFor(0), WAIT_TIMEOUT);
                    e->Signal();
                    e->WaitFor();
                }
                done.fetch_add(1);
            });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_LE(qmManualEventCacheCount(), 128);
}

TEST(qmllSync, ThreadCallbackRunsOnlyWhenSet)
{
    qmCallThreadCallback(); // empty slot: nothing
    int calls = 0;
    // The slot pairs a data pointer with a plain function that receives it, which is why the
    // lambda captures nothing.
    qmThreadCallbackSlot() = {&calls, [](void* o) { ++*static_cast<int*>(o); }};
    qmCallThreadCallback();
    std::thread([] { qmCallThreadCallback(); }).join(); // another thread has its own slot
    EXPECT_EQ(calls, 1);
    // The slot outlives this test, while calls does not; leaving it set would keep a dangling
    // pointer on this thread.
    qmThreadCallbackSlot() = {};
}

} // namespace qm
