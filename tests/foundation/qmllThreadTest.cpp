/*
 * Exercises the thread classes through real threads, with small subclasses and callbacks that
 * record in test-owned variables what ran on the worker. The start-up tests build a thread that
 * fails or succeeds as told and read its trace once construction has thrown or returned. The
 * wait-thread and timer tests poll with WaitUntil until the thread is in the wanted state, destroy
 * it, and then check the time taken or the ticks counted. Variables shared with a thread are
 * declared before it, so they outlive it. The last test needs no thread and maps priority names to
 * numbers and back.
 */
#include "foundation/qmllThread.h"

#include "platform/Clock.h"
#include "platform/ThreadProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm
{
namespace
{

// Waits until the condition holds or twenty seconds passed (far beyond the work waited for).
template <class F> bool WaitUntil(F aCondition)
{
    uint64_t deadline = DeadlineAfter(20000);
    // The condition is tested before the deadline, so one that already holds returns true without
    // a sleep. On false the caller has to stop, which is why the tests wrap this call in
    // ASSERT_TRUE.
    while (!aCondition())
    {
        if (DeadlinePassed(deadline)) return false;
        Sleep(1);
    }
    return true;
}

// Selects what DoBeforeExecute throws: nothing, an EqmInitThread, an EConvertError or a plain
// standard library exception.
enum class StartFailure
{
    None,
    Engine,
    Platform,
    Foreign
};

// Lives on the test's stack and is held by reference in the thread, so it has to outlive the
// thread.
struct InitTrace
{
    std::atomic<uint32_t> beforeThread{0};
    std::atomic<bool> innerRan{false};
    std::atomic<bool> afterRan{false};
    std::atomic<int> handled{0};
    // Not atomic: the test reads it after it has waited for the thread to end.
    std::u16string handledMessage;
    int value = 0; // written by DoBeforeExecute, read by the creator after construction
};

class TestInitThread : public TqmInitThread
{
  public:
    TestInitThread(InitTrace& aTrace, StartFailure aFailure, bool aInnerRaises)
        : TqmInitThread(THREAD_PRIORITY_NORMAL), fTrace(aTrace), fFailure(aFailure),
          fInnerRaises(aInnerRaises)
    {
    }
    // The thread must stop while the overrides and fTrace still exist. Once this destructor is
    // done, a running thread would reach the base class versions of the virtual methods.
    ~TestInitThread() override { StopAndWait(); }

  protected:
    void DoBeforeExecute() override
    {
        // Stored before the switch, so that a start-up that throws also leaves the id of the
        // thread it ran on.
        fTrace.beforeThread = GetCurrentThreadId();
        switch (fFailure)
        {
        case StartFailure::None:
            fTrace.value = 42;
            return;
        case StartFailure::Engine:
            throw EqmInitThread(15461, u"start refused");
        case StartFailure::Platform:
            throw EConvertError(u"bad start value");
        case StartFailure::Foreign:
            throw std::runtime_error("foreign");
        }
    }
    void InnerExecute() override
    {
        fTrace.innerRan = true;
        if (fInnerRaises) throw EqmThread(15520, u"inner failed");
    }
    void DoAfterExecute() override
    {
        fTrace.afterRan = true;
        TqmInitThread::DoAfterExecute();
    }
    void HandleThreadException(Exception& E) override
    {
        fTrace.handledMessage = E.Message();
        ++fTrace.handled;
    }

  private:
    InitTrace& fTrace;
    StartFailure fFailure;
    bool fInnerRaises;
};

// Each catch clause compares the running case, so an exception that arrives under the wrong type
// fails the test just as a missing one does.
TEST(qmllThread, StartUpFailureIsRaisedInTheCreatorAndSkipsTheWork)
{
    struct Case
    {
        StartFailure failure;
        std::string what;
    };
    const Case cases[] = {
        {StartFailure::Engine, "start refused"},
        {StartFailure::Platform, "bad start value"},
        {StartFailure::Foreign, "foreign"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InitTrace trace;
        try
        {
            // When qmNewThread throws, t is never constructed and the test has nothing to delete.
            std::unique_ptr<TestInitThread> t(qmNewThread<TestInitThread>(trace, c.failure, false));
            ADD_FAILURE() << "construction succeeded";
        }
        catch (const EqmInitThread& e)
        {
            EXPECT_EQ(c.failure, StartFailure::Engine);
            EXPECT_EQ(e.ErrorCode(), 15461u);
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos);
        }
        catch (const EConvertError& e)
        {
            EXPECT_EQ(c.failure, StartFailure::Platform);
            EXPECT_EQ(e.Message(), u"bad start value");
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(c.failure, StartFailure::Foreign);
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        // Non-zero shows that the start-up ran at all, the differing id that it ran on another
        // thread. The error went to the creator, so HandleThreadException must not have seen it as
        // well.
        EXPECT_NE(trace.beforeThread.load(), 0u);
        EXPECT_NE(trace.beforeThread.load(), GetCurrentThreadId());
        EXPECT_FALSE(trace.innerRan);
        EXPECT_FALSE(trace.afterRan);
        EXPECT_EQ(trace.handled, 0);
    }
}

TEST(qmllThread, InitThreadRunsStartUpBeforeTheConstructorReturns)
{
    for (bool innerRaises : {false, true})
    {
        SCOPED_TRACE(innerRaises);
        InitTrace trace;
        std::unique_ptr<TestInitThread> t(
            qmNewThread<TestInitThread>(trace, StartFailure::None, innerRaises));
        // The start-up ran on the new thread and its effects are visible without further waiting.
        EXPECT_EQ(trace.value, 42);
        EXPECT_NE(trace.beforeThread.load(), GetCurrentThreadId());
        // The name is the bare class name without its namespaces.
        EXPECT_EQ(t->Name(), u"TestInitThread");
        // Released by the constructor, the thread ends on its own.
        t->WaitForEx(60000);
        EXPECT_TRUE(t->Finished());
        EXPECT_TRUE(trace.innerRan);
        EXPECT_TRUE(trace.afterRan); // also after a failing InnerExecute
        EXPECT_EQ(trace.handled, innerRaises ? 1 : 0);
        if (innerRaises)
        {
            EXPECT_NE(trace.handledMessage.find(u"inner failed"), std::u16string::npos);
        }
        // Holds in both rounds: the error of InnerExecute ended in the overridden
        // HandleThreadException, so none remains as fatal.
        EXPECT_FALSE(t->FatalException());
    }
}

class HeldWaitThread : public TqmInternalWaitThread
{
  public:
    HeldWaitThread() : TqmInternalWaitThread(THREAD_PRIORITY_NORMAL) {}
};

TEST(qmllThread, WaitThreadEndIsHeldUntilDestruction)
{
    auto* t = qmNewThread<HeldWaitThread>();
    ASSERT_TRUE(WaitUntil([&] { return t->Waiting(); }));
    // Gives the thread time to end if nothing held it, so that the two checks below would notice.
    Sleep(30);
    EXPECT_FALSE(t->Finished());
    EXPECT_EQ(t->WaitForTimeout(10), WAIT_TIMEOUT);
    uint64_t start = GetTickCount64();
    delete t; // releases the held end, then waits
    EXPECT_LT(GetTickCount64() - start, 20000u);
}

TEST(qmllThread, SimpleTimerTicksWithItselfAsSender)
{
    std::atomic<int> ticks{0};
    TqmThread* expected = nullptr;
    std::atomic<TqmThread*> seen{nullptr};
    auto* t = qmNewThread<TqmSimpleTimerThread>(10, THREAD_PRIORITY_NORMAL,
                                                [&](TqmThread& aSender)
                                                {
                                                    // The sender is stored before the count rises, so a
                                                    // test that has seen three ticks also finds the
                                                    // sender set.
                                                    seen = &aSender;
                                                    ++ticks;
                                                });
    expected = t;
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    EXPECT_EQ(seen.load(), expected);
    EXPECT_EQ(t->Interval(), 10);
    delete t;
    // Read after the delete. A timer still alive would add about three ticks in the next 30 ms at
    // its interval of 10 ms.
    int after = ticks;
    Sleep(30);
    EXPECT_EQ(ticks, after); // no tick once destroyed
}

TEST(qmllThread, TimerDestructionDoesNotWaitForTheInterval)
{
    std::atomic<int> ticks{0};
    // An interval far beyond any pause of a loaded machine: no tick comes, and a destruction that
    // waited for the interval would take a minute.
    auto* t = qmNewThread<TqmSimpleTimerThread>(60000, THREAD_PRIORITY_HIGHEST, [&](TqmThread&) { ++ticks; });
    // Destroyed while it waits out the interval.
    EXPECT_TRUE(test::AwaitBlocked(t->ThreadID()));
    uint64_t start = GetTickCount64();
    delete t;
    // The limit is a third of the 60 second interval, so a destructor that slept it out could not
    // pass, while a slow machine still does.
    EXPECT_LT(GetTickCount64() - start, 20000u);
    EXPECT_EQ(ticks, 0);
}

// Ticks every 5 ms and counts the errors of its callback instead of passing them to the base
// class.
class CountingTimer : public TqmSimpleTimerThread
{
  public:
    CountingTimer(std::atomic<int>& aHandled, TqmTimerCallback aCallback)
        : TqmSimpleTimerThread(5, THREAD_PRIORITY_NORMAL, std::move(aCallback)), fHandled(aHandled)
    {
    }
    // Stops the thread before the override below and fHandled go away, as in TestInitThread.
    ~CountingTimer() override { StopAndWait(); }

  protected:
    void HandleThreadException(Exception&) override { ++fHandled; }

  private:
    std::atomic<int>& fHandled;
};

TEST(qmllThread, FailingTickDoesNotStopTheTimer)
{
    std::atomic<int> ticks{0}, handled{0};
    std::unique_ptr<CountingTimer> t(qmNewThread<CountingTimer>(handled,
                                                                [&](TqmThread&)
                                                                {
                                                                    ++ticks;
                                                                    throw EqmThread(15520, u"tick failed");
                                                                }));
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }));
    // The count of ticks rises before the throw, so the error of the third tick may still be on
    // its way here. Those of the first two have been handled, since the third tick came after
    // them.
    EXPECT_GE(handled.load(), 2);
    EXPECT_FALSE(t->Finished());
}

TEST(qmllThread, PriorityIdentifiers)
{
    const std::pair<const char16_t*, int32_t> cases[] = {
        {u"IDLE", -15},       {u"LOWEST", -2}, {u"BELOW_NORMAL", -1},  {u"NORMAL", 0},
        {u"ABOVE_NORMAL", 1}, {u"HIGHEST", 2}, {u"TIME_CRITICAL", 15},
    };
    for (const auto& [ident, value] : cases)
    {
        // 99 is no priority in the table, so a call that returned true without writing its result
        // would be noticed.
        int32_t read = 99;
        EXPECT_TRUE(qmIdentToThreadPriority(ident, read));
        EXPECT_EQ(read, value);
        std::u16string written;
        EXPECT_TRUE(qmThreadPriorityToIdent(value, written));
        EXPECT_EQ(written, ident);
    }
    int32_t read = 99;
    // Names are matched without regard to letter case, while qmThreadPriorityToIdent writes them
    // in upper case.
    EXPECT_TRUE(qmIdentToThreadPriority(u"below_normal", read));
    EXPECT_EQ(read, -1);
    EXPECT_FALSE(qmIdentToThreadPriority(u"FAST", read));
    std::u16string written;
    EXPECT_FALSE(qmThreadPriorityToIdent(7, written));
}

} // namespace
} // namespace qm
