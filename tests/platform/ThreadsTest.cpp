/*
 * Exercises the platform layer's events, semaphores, critical sections and threads with real
 * threads. Where the order of wait and signal matters, waiters publish their kernel id and block,
 * and the test signals once the probe has seen them asleep. Two Thread subclasses supply the
 * bodies: one counts until told to stop, the other runs a function handed to it. Results written
 * on another thread are read after a join, a wait or through an atomic. The long timeouts act as
 * deadlock guards, so a lost wake-up ends in a failed check, not a hang.
 */
#include "platform/Threads.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace qm;

namespace
{

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    // The cast truncates: 29.9 ms reads as 29, so a lower bound checked with this needs a
    // millisecond of slack.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls until the count reaches aTarget; false after a minute (a lost wake-up, not a slow machine).
bool AwaitCount(const std::atomic<int>& aCount, int aTarget)
{
    // Fixed once before the loop, so partial progress does not extend the limit.
    const auto until = Clock::now() + std::chrono::seconds(60);
    // The count is tested before the clock, so a target already reached answers true however late
    // the call comes.
    while (aCount.load() < aTarget)
    {
        if (Clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Counts until terminated; answers the count as its return value.
class CountingThread : public Thread
{
  public:
    explicit CountingThread(bool suspended) : Thread(suspended) {}
    // Must join here: Execute uses the members below, which are destroyed before the base class
    // destructor runs.
    ~CountingThread() override { TerminateAndWait(); }

    std::atomic<int> loops{0};
    // Stays 0 until the body has run, which no real thread id equals.
    std::atomic<uint32_t> seenId{0};
    // -100 lies outside the priority levels, so it marks a value not read yet.
    std::atomic<int> seenPriority{-100};
    // Manual reset: once set it stays set, so a later wait sees it too.
    Event running{true, false};

  protected:
    void Execute() override
    {
        // Id and priority are stored before the event is set; a test that has waited on the event
        // may read them at once.
        seenId = GetCurrentThreadId();
        seenPriority = GetCurrentThreadPriority();
        // Counted before anyone hears it runs: a terminate that comes at once still finds a loop done.
        ++loops;
        running.SetEvent();
        while (!Terminated())
        {
            ++loops;
            // Bounds how long a Terminate goes unnoticed to about a millisecond without spinning.
            Sleep(1);
        }
        // The value is a fixed 42, not the count itself; since one loop is counted before the
        // while, -1 would mean the increments were lost.
        SetReturnValue(loops.load() > 0 ? 42 : -1);
    }
};

// Runs a function as its body.
class LambdaThread : public Thread
{
  public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body, bool suspended = false)
        : Thread(suspended), fBody(std::move(body))
    {
    }
    // Joins while fBody still exists, since the thread may be inside that function.
    ~LambdaThread() override { TerminateAndWait(); }
    using Thread::SetReturnValue;

  protected:
    void Execute() override { fBody(*this); }

  private:
    // Called on the new thread, so whatever it captures by reference has to outlive the join.
    std::function<void(LambdaThread&)> fBody;
};

} // namespace

TEST(Events, WaitResultsAndResetModes)
{
    struct Case
    {
        bool manual;
        bool initial;
        // Results of two waits in a row with no signal between them; the second shows whether the
        // first consumed the state.
        uint32_t first;
        uint32_t second;
    } cases[] = {
        {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT}, // auto reset: one wait consumes the signal
        {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0}, // manual reset: stays signalled
        {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (auto& c : cases)
    {
        Event e(c.manual, c.initial);
        EXPECT_EQ(e.WaitFor(0), c.first) << c.manual << c.initial;
        EXPECT_EQ(e.WaitFor(0), c.second) << c.manual << c.initial;
        e.SetEvent();
        EXPECT_EQ(e.WaitFor(0), WAIT_OBJECT_0);
        // A set followed by a reset with nobody waiting must leave nothing behind in either mode.
        e.SetEvent();
        e.ResetEvent();
        EXPECT_EQ(e.WaitFor(0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(WAIT_OBJECT_0, 0u);
    // These constants keep their Windows values.
    EXPECT_EQ(WAIT_TIMEOUT, 258u);
    EXPECT_EQ(INFINITE, 0xFFFFFFFFu);
}

TEST(Events, TimedWaitTimesOutAndSetWakesWaiter)
{
    Event e(false, false);
    auto start = Clock::now();
    EXPECT_EQ(e.WaitFor(30), WAIT_TIMEOUT);
    long long elapsed = MsSince(start);
    // 29 and not 30, because the elapsed time is truncated to whole milliseconds.
    EXPECT_GE(elapsed, 29);
    EXPECT_LT(elapsed, 20000); // milliseconds, not seconds

    // Set once this thread is blocked in its wait.
    const uint32_t waiter = GetCurrentThreadId();
    // Written by the setter and read after its join, so a plain bool is enough.
    bool blocked = false;
    std::thread setter(
        [&]
        {
            blocked = test::AwaitBlocked(waiter);
            // Set even when the probe gave up: the endless wait below then returns and the test
            // fails on the flag.
            e.SetEvent();
        });
    EXPECT_EQ(e.WaitFor(INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(blocked);
}

TEST(Events, AutoResetReleasesOneWaiterManualReleasesAll)
{
    // The signal comes once every waiter is blocked in its wait.
    for (bool manual : {false, true})
    {
        Event e(manual, false);
        std::atomic<int> released{0};
        // Zero means the waiter has not started; the probe spins on that before it looks at the
        // thread's state.
        std::atomic<uint32_t> ids[3] = {};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back(
                [&, i]
                {
                    // Published directly before the wait, so the next sleep the probe sees is
                    // normally the wait itself.
                    ids[i] = GetCurrentThreadId();
                    // The limit lets the joins below finish even if a signal is lost; the waiter
                    // then is simply not counted.
                    if (e.WaitFor(60000) == WAIT_OBJECT_0) ++released;
                });
        for (const auto& id : ids)
            EXPECT_TRUE(test::AwaitBlocked(id)) << manual;
        e.SetEvent();
        EXPECT_TRUE(AwaitCount(released, manual ? 3 : 1)) << manual;
        // A grace for a wrongly released second waiter to show.
        Sleep(60);
        EXPECT_EQ(released.load(), manual ? 3 : 1) << manual;
        // An auto-reset signal holds no count: set again until every waiter got one.
        for (int i = 0; i < 12000 && released.load() < 3; ++i)
        {
            // The pause gives a waiter time to take the signal, as setting an already set event
            // adds nothing. 12000 rounds of 5 ms match the waiters' own 60 s. In manual mode the
            // count is 3 already and the loop does not run.
            e.SetEvent();
            Sleep(5);
        }
        for (auto& t : waiters)
            t.join();
        EXPECT_EQ(released.load(), 3) << manual;
    }
}

TEST(Semaphores, CountsAndMaximum)
{
    Semaphore s(2, 3);
    EXPECT_EQ(s.WaitFor(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.WaitFor(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.WaitFor(0), WAIT_TIMEOUT);

    // -1 is no possible count, so the check below proves that Release wrote the old one.
    int32_t previous = -1;
    EXPECT_TRUE(s.Release(2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(s.Release(2, &previous)); // 2 + 2 > 3: refused, nothing added
    // A refused release still reports the current count.
    EXPECT_EQ(previous, 2);
    EXPECT_FALSE(s.Release(0));
    EXPECT_FALSE(s.Release(-1));
    // 2 + 1 reaches the maximum of 3 exactly, which is allowed.
    EXPECT_TRUE(s.Release(1, &previous));
    EXPECT_EQ(previous, 2);
    // Exactly three units come out, so none of the refused releases added anything.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(s.WaitFor(0), WAIT_OBJECT_0);
    EXPECT_EQ(s.WaitFor(20), WAIT_TIMEOUT);

    struct Bad
    {
        // The rows cover a maximum below 1, a negative start and a start above the maximum.
        int32_t initial, maximum;
    } bad[] = {{0, 0}, {-1, 1}, {2, 1}, {0, -5}};
    for (auto& b : bad)
        EXPECT_THROW(Semaphore(b.initial, b.maximum), EArgumentError) << b.initial << "/" << b.maximum;
}

TEST(Semaphores, ReleaseFromAnotherThreadWakesWaiters)
{
    // With a maximum of 1 a second Release succeeds only after the first unit was taken, hence the
    // AwaitCount between the two.
    Semaphore s(0, 1);
    std::atomic<int> got{0};
    std::atomic<uint32_t> ids[2] = {};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back(
            [&, i]
            {
                ids[i] = GetCurrentThreadId();
                if (s.WaitFor(60000) == WAIT_OBJECT_0) ++got;
            });
    // Released once both waiters are blocked.
    for (const auto& id : ids)
        EXPECT_TRUE(test::AwaitBlocked(id));
    EXPECT_TRUE(s.Release());
    EXPECT_TRUE(AwaitCount(got, 1));
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(s.WaitFor(0), WAIT_TIMEOUT) << "one unit, taken by one waiter";
    EXPECT_EQ(got.load(), 1);
    EXPECT_TRUE(s.Release());
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(got.load(), 2);
}

TEST(CriticalSections, ReentryTryEnterAndOwnership)
{
    CriticalSection cs(4000);
    cs.Enter();
    cs.Enter();
    // The lock is now held three deep and needs three calls of Leave.
    EXPECT_TRUE(cs.TryEnter()); // the owner re-enters without waiting

    // Tries the lock from a fresh thread; the join makes both flags readable here. The first
    // result tells whether the lock was free, the second whether a Leave without ownership was
    // refused.
    auto tryFromOther = [&]
    {
        bool taken = false;
        bool leaveRefused = false;
        std::thread other(
            [&]
            {
                try
                {
                    cs.Leave();
                }
                catch (const EThread&)
                {
                    leaveRefused = true;
                }
                taken = cs.TryEnter();
                // Gives the lock back, so the attempt leaves its state unchanged.
                if (taken) cs.Leave();
            });
        other.join();
        return std::make_pair(taken, leaveRefused);
    };
    auto [taken, refused] = tryFromOther();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(refused); // a thread that does not hold the lock cannot release it
    cs.Leave();
    cs.Leave();
    EXPECT_FALSE(tryFromOther().first); // still held once
    cs.Leave();
    EXPECT_TRUE(tryFromOther().first);
    EXPECT_THROW(cs.Leave(), EThread); // not held at all
}

TEST(CriticalSections, ExcludeOtherThreads)
{
    CriticalSection cs;
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 5000; ++i)
                {
                    std::lock_guard<CriticalSection> guard(cs);
                    // Nested on purpose: the inner guard's release must not open the lock while
                    // the outer one holds it.
                    std::lock_guard<CriticalSection> again(cs);
                    // A plain read and write; if two threads got in together, updates would be
                    // lost and the sum would miss 4 * 5000.
                    counter = counter + 1;
                }
            });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);
}

TEST(Threads, IdsAreStablePerThreadAndDistinct)
{
    uint32_t mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    uint32_t other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_NE(other, 0u);
    // This thread is alive throughout, so the kernel cannot have reused its id.
    EXPECT_NE(other, mine);
}

TEST(Threads, StartTerminateAndWait)
{
    std::unique_ptr<CountingThread> t(NewThread<CountingThread>(false));
    EXPECT_TRUE(t->Started());
    EXPECT_NE(t->ThreadID(), 0u); // known as soon as the thread is started
    // An assertion that ends the test, because the checks below mean nothing if the body never
    // ran.
    ASSERT_EQ(t->running.WaitFor(20000), WAIT_OBJECT_0);
    EXPECT_EQ(t->seenId.load(), t->ThreadID());
    EXPECT_EQ(t->WaitForTimeout(10), WAIT_TIMEOUT);
    EXPECT_FALSE(t->Finished());
    t->Terminate();
    EXPECT_TRUE(t->Terminated());
    EXPECT_EQ(t->WaitFor(), 42);
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(t->WaitForTimeout(0), WAIT_OBJECT_0); // waiting again answers at once
    EXPECT_FALSE(t->FatalException());
}

TEST(Threads, SuspendedThreadRunsOnlyWhenStarted)
{
    std::unique_ptr<CountingThread> t(NewThread<CountingThread>(true));
    EXPECT_FALSE(t->Started());
    EXPECT_EQ(t->ThreadID(), 0u);
    EXPECT_THROW(t->WaitFor(), EThread); // would never end
    Sleep(10);
    EXPECT_EQ(t->loops.load(), 0);
    // Set before the start, so the body must already see this level when it reads its own
    // priority.
    t->SetPriority(THREAD_PRIORITY_BELOW_NORMAL);
    t->Start();
    EXPECT_THROW(t->Start(), EThread);
    ASSERT_EQ(t->running.WaitFor(20000), WAIT_OBJECT_0);
    EXPECT_EQ(t->seenPriority.load(), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(t->Priority(), THREAD_PRIORITY_BELOW_NORMAL);
    // Destroying a running thread stops and joins it.
    t.reset();

    // A thread never started is destroyed without running.
    std::unique_ptr<CountingThread> idle(NewThread<CountingThread>(true));
    idle.reset();
}

TEST(Threads, ExceptionsEscapingExecuteAreCaptured)
{
    std::unique_ptr<LambdaThread> t(
        NewThread<LambdaThread>([](LambdaThread&) { throw EConvertError(u"bad value"); }));
    // Returns normally although the body threw; the exception is fetched separately.
    t->WaitFor();
    std::exception_ptr fatal = t->FatalException();
    ASSERT_TRUE(fatal);
    try
    {
        std::rethrow_exception(fatal);
    }
    catch (const EConvertError& e)
    {
        EXPECT_EQ(e.Message(), u"bad value");
    }

    // Waiting for itself is refused, not a deadlock.
    bool refused = false;
    std::unique_ptr<LambdaThread> self(NewThread<LambdaThread>(
        [&](LambdaThread& me)
        {
            try
            {
                // Caught inside the body, otherwise the refusal would end up as the thread's fatal
                // exception.
                me.WaitFor();
            }
            catch (const EThread&)
            {
                refused = true;
            }
        }));
    self->WaitFor();
    EXPECT_TRUE(refused);
}

TEST(Threads, OnTerminateRunsOnTheFinishingThread)
{
    std::atomic<uint32_t> calledOn{0};
    std::unique_ptr<LambdaThread> t(
        NewThread<LambdaThread>([](LambdaThread& me) { me.SetReturnValue(7); }, true));
    // Installed while the thread is still suspended, so the handler and the pointer it compares
    // with are in place before the body can end.
    t->SetOnTerminate(
        [&](Thread& sender)
        {
            EXPECT_EQ(&sender, t.get());
            calledOn = GetCurrentThreadId();
        });
    t->Start();
    EXPECT_EQ(t->WaitFor(), 7);
    EXPECT_EQ(calledOn.load(), t->ThreadID());
}

TEST(Threads, FreeOnTerminateDeletesItself)
{
    struct Flagging : LambdaThread
    {
        // Created suspended, as the self-freeing flag has to be set before the thread can finish.
        Flagging(Event& gone, std::function<void(LambdaThread&)> body)
            : LambdaThread(std::move(body), true), fGone(gone)
        {
        }
        ~Flagging() override { fGone.SetEvent(); }
        Event& fGone;
    };
    // Declared in the test and set by the destructor, so it has to outlive the thread object.
    Event gone(true, false);
    Flagging* t = NewThread<Flagging>(gone, [](LambdaThread&) { Sleep(5); });
    t->SetFreeOnTerminate(true);
    EXPECT_THROW(t->WaitFor(), EThread); // nobody may wait for a self-freeing thread
    t->Start();
    t = nullptr; // owned by itself now
    EXPECT_EQ(gone.WaitFor(20000), WAIT_OBJECT_0);
}

TEST(Threads, FailingAfterConstructionDestroysTheThread)
{
    // A thread that starts and then reports a failed start, as an init thread does.
    struct FailingStart : CountingThread
    {
        FailingStart() : CountingThread(false) {}
        void AfterConstruction() override
        {
            CountingThread::AfterConstruction();
            // Makes sure the body is really running, so the failure below hits a live thread and
            // not one about to start.
            running.WaitFor(20000);
            throw EThread(u"start failed");
        }
    };
    EXPECT_THROW(NewThread<FailingStart>(), EThread); // stopped and joined, nothing leaks
}

TEST(Threads, NameAndPriorityOfTheCallingThread)
{
    std::string seenName;
    int seenPriority = -100;
    std::unique_ptr<LambdaThread> t(NewThread<LambdaThread>(
        [&](LambdaThread&)
        {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            seenName = buffer;
            SetCurrentThreadPriority(THREAD_PRIORITY_LOWEST);
            seenPriority = GetCurrentThreadPriority();
        },
        true));
    // The system keeps 15 bytes: "a" and four katakana; the fifth would be cut in half.
    t->SetName(u"a\u30EF\u30FC\u30AB\u30FC\u30B9\u30EC\u30C3\u30C9");
    t->Start();
    t->WaitFor();
    // One byte for the letter and 4 * 3 for the katakana make 13; a fifth would need 16.
    EXPECT_EQ(seenName, Utf16ToUtf8(u"a\u30EF\u30FC\u30AB\u30FC"));
    EXPECT_EQ(seenPriority, THREAD_PRIORITY_LOWEST);
    // The level the body chose for itself is visible through the object, even after the thread has
    // ended.
    EXPECT_EQ(t->Priority(), THREAD_PRIORITY_LOWEST);

    // A plain thread remembers its own level too.
    int plain = -100;
    std::thread other(
        [&]
        {
            SetCurrentThreadPriority(THREAD_PRIORITY_IDLE);
            plain = GetCurrentThreadPriority();
        });
    other.join();
    EXPECT_EQ(plain, THREAD_PRIORITY_IDLE);
    // The changes made on the other threads must not touch this one.
    EXPECT_EQ(GetCurrentThreadPriority(), THREAD_PRIORITY_NORMAL);
}
