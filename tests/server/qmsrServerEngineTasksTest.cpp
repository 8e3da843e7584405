/*
 * Exercises server tasks from creation to destruction: progress reporting, cancelling, starting on
 * a thread, freeing, and record counts that a cursor runs as tasks. A scripted task carries a
 * callable from the test, so each test decides what the work does and when it ends. Tasks that are
 * never started are freed directly; started ones are reached through the info that the start call
 * hands back, which the test waits on and frees, unless closing the session does that first. Gates
 * and atomic counters shared with the work hold it at a known point before the test asserts.
 */
#include "server/MaintenanceTestSupport.h"

#include "dictionary/qmsdFilterEngine.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qm::test
{
namespace
{

// A task whose work is the test's: it may wait on a gate the test opens.
class TScriptedTask : public TqmServerTaskInfo
{
  public:
    TScriptedTask(TqmAbstractSession* aSession, uint32_t aTotal, std::function<void(TScriptedTask&)> aWork)
        : TqmServerTaskInfo(aSession, THREAD_PRIORITY_NORMAL, aTotal), fWork(std::move(aWork))
    {
    }
    ~TScriptedTask() override { ++gDestroyed; }
    void Execute() override { fWork(*this); }

    // Shared by all tests in the process and never reset, so tests compare it with a value taken
    // beforehand rather than with an absolute number. It is atomic because a task may be destroyed
    // on another thread than the one reading the count.
    static inline std::atomic<int> gDestroyed{0};

  private:
    std::function<void(TScriptedTask&)> fWork;
};

class TasksTest : public MaintenanceFixture
{
};

TEST_F(TasksTest, ProgressPercentagesAndCancelRules)
{
    struct TCase
    {
        uint32_t Total, Read;
        uint8_t Percent;
    };
    // A total of 0 gives 0 percent instead of a division by zero, and reading past the total is
    // capped, as 400 of 200 gives 100. Fractions are cut, not rounded: 39999999 of 40000000 is
    // 99.99 percent and reports 99.
    const TCase cases[] = {
        {0, 0, 0},
        {0, 500, 0},
        {200, 50, 25},
        {200, 400, 100},
        {40000000, 20000000, 50},
        {40000000, 39999999, 99},
        {1000, 16777216, 100},
        {100, 16777216, 0},
        {50, 0, 0},
    };
    for (const TCase& c : cases)
    {
        auto* task = qmNew<TScriptedTask>(fSession, c.Total, [](TScriptedTask&) {});
        // False tells the work to carry on; true tells it to stop.
        EXPECT_FALSE(task->MakeSnapshot(c.Read, c.Read, 0));
        // Starts as true so that the check below proves GetStatus wrote false.
        bool completed = true;
        TqmTaskStatus status;
        ASSERT_EQ(task->GetStatus(completed, status), 0u);
        EXPECT_FALSE(completed);
        EXPECT_EQ(status.tsPercentDone, c.Percent) << c.Read << " of " << c.Total;
        EXPECT_EQ(status.tsRecsRead, c.Read);
        qmFree(task);
    }

    // A cancel finishes the task at once with 13062; later snapshots change nothing.
    auto* task = qmNew<TScriptedTask>(fSession, 10, [](TScriptedTask&) {});
    ASSERT_EQ(task->Cancel(), 0u);
    bool completed = false;
    TqmTaskStatus status;
    ASSERT_EQ(task->GetStatus(completed, status), 0u);
    EXPECT_TRUE(completed);
    EXPECT_EQ(status.tsErrorCode, qmUpdateAbortedErrorCode);
    EXPECT_TRUE(task->MakeSnapshot(5, 5, 0)) << "a cancelled task must stop";
    ASSERT_EQ(task->Cancel(), 0u);
    ASSERT_EQ(task->GetStatus(completed, status), 0u);
    // The snapshot of 5 came after the cancel, so it was not recorded and the count is still 0.
    EXPECT_EQ(status.tsRecsRead, 0u);
    qmFree(task);

    // A finished task keeps its status through a cancel; an error's text becomes the thread's.
    task = qmNew<TScriptedTask>(fSession, 10, [](TScriptedTask&) {});
    // The text is set before the snapshot that reports 9729, because the snapshot is given only
    // the code and the status must still end up with this text.
    EqmBaseException::qmSetMessage(9729, u"the key is taken");
    task->MakeSnapshot(3, 2, 9729);
    task->MarkFinished();
    ASSERT_EQ(task->Cancel(), 0u);
    // Clears this thread's last message, so the text LastMessage finds below can only have been
    // put back by GetStatus.
    EqmBaseException::SetLastConvertedException(0, u"");
    ASSERT_EQ(task->GetStatus(completed, status), 0u);
    EXPECT_EQ(status.tsErrorCode, 9729u);
    EXPECT_EQ(status.tsErrorMessage, u"the key is taken");
    EXPECT_EQ(LastMessage(), u"the key is taken");
    qmFree(task);
}

TEST_F(TasksTest, ThreadRunsTheTaskFreesItselfAndFreeingWaitsForTheWork)
{
    TGate gate;
    std::atomic<int> snapshots{0};
    // The work captures the gate and the counter by reference, so it must have ended before these
    // locals go out of scope.
    auto* task = qmNew<TScriptedTask>(fSession, 100,
                                      [&](TScriptedTask& aTask)
                                      {
                                          gate.Wait();
                                          // Stops at the first snapshot after the cancel.
                                          for (uint32_t i = 1; i <= 1000000; ++i)
                                          {
                                              ++snapshots;
                                              if (aTask.MakeSnapshot(i, i, 0)) return;
                                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                                          }
                                      });
    TqmAbstractTaskInfo* info = nullptr;
    ASSERT_EQ(qmStartServerTask(0, task, info), 0u);
    ASSERT_EQ(info, task);
    // Reliable because the work is still held at the closed gate and cannot have finished.
    EXPECT_TRUE(info->Executing());
    gate.Release();
    // Waits until the work is well inside its loop. A full run of 1000000 passes sleeping at least
    // 50 microseconds each takes 50 seconds or more, so the free below meets a task that is still
    // running.
    while (snapshots.load() < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int before = TScriptedTask::gDestroyed.load();
    qmFree(info);
    EXPECT_EQ(TScriptedTask::gDestroyed.load(), before + 1);
    // Sampled after the free returned; a thread still working would raise the counter during the
    // following sleep.
    const int taken = snapshots.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(snapshots.load(), taken) << "the work ended before its task was freed";

    // A failed creating operation frees the task without a thread.
    task = qmNew<TScriptedTask>(fSession, 1, [](TScriptedTask&) { ADD_FAILURE() << "must not run"; });
    EXPECT_EQ(qmStartServerTask(10031, task, info), 10031u);
    EXPECT_EQ(info, nullptr);
    // Two more than the earlier sample: the cancelled task above and this one, which was never
    // run.
    EXPECT_EQ(TScriptedTask::gDestroyed.load(), before + 2);

    // An exception of the work is the task's error, with its text.
    task = qmNew<TScriptedTask>(
        fSession, 1, [](TScriptedTask&) { throw EqmServerEngineException(8962, u"damaged block"); });
    ASSERT_EQ(qmStartServerTask(0, task, info), 0u);
    const TqmTaskStatus status = WaitForTask(info);
    EXPECT_EQ(status.tsErrorCode, 8962u);
    // Looks for the text inside the message, so other words may surround it.
    EXPECT_NE(status.tsErrorMessage.find(u"damaged block"), std::u16string::npos);
    qmFree(info);
}

TEST_F(TasksTest, AClosingSessionCancelsItsRunningTaskFirst)
{
    TqmServerSession* session = OpenSession(u"closing", 5000);
    std::atomic<bool> sawCancel{false};
    auto* task = qmNew<TScriptedTask>(session, 100,
                                      [&](TScriptedTask& aTask)
                                      {
                                          // The loop ends only when a snapshot says stop, so the
                                          // work cannot finish unless closing the session cancels
                                          // it.
                                          while (!aTask.MakeSnapshot(1, 1, 0))
                                              std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          bool completed = false;
                                          TqmTaskStatus status;
                                          aTask.GetStatus(completed, status);
                                          sawCancel = status.tsErrorCode == qmUpdateAbortedErrorCode;
                                      });
    TqmAbstractTaskInfo* info = nullptr;
    ASSERT_EQ(qmStartServerTask(0, task, info), 0u);
    const int before = TScriptedTask::gDestroyed.load();
    // Freeing the session also frees the task, so info is dangling from here on and must not be
    // freed again.
    qmFree(session);
    EXPECT_TRUE(sawCancel.load());
    EXPECT_EQ(TScriptedTask::gDestroyed.load(), before + 1);
}

// Counts the records it sees; blocks on its first record until the test lets it go.
struct TBlockingFilter
{
    TGate Gate;
    std::atomic<int> Seen{0};
    static bool Accept(void* aCookie, const void*)
    {
        auto* self = static_cast<TBlockingFilter*>(aCookie);
        // fetch_add returns the old value, so exactly one call sees 0 and waits. Seen rises before
        // the wait, which lets the test detect that the filter has been entered.
        if (self->Seen.fetch_add(1) == 0) self->Gate.Wait();
        // Accepts every record, so filtered counts equal the count of the range alone.
        return true;
    }
};

TEST_F(TasksTest, AsyncRecordCountRunsBesideTheCallerOnAPrivateCursor)
{
    BuildParts(fDb, 3000, false, 100);
    TqmAbstractCursor* parts = Open(fDb, u"parts");
    ASSERT_NE(parts, nullptr);
    TFreeAtEnd<TqmAbstractCursor> freeParts{parts};

    // Known at once: a finished task with the count, without thread.
    TqmAbstractTaskInfo* info = nullptr;
    ASSERT_EQ(parts->GetRecordCountExAsync(rcoTotalRecordCount, info), 0u);
    bool completed = false;
    TqmTaskStatus status;
    ASSERT_EQ(info->GetStatus(completed, status), 0u);
    EXPECT_TRUE(completed);
    // 3000 records less the deleted fifth, 600, leave 2400.
    EXPECT_EQ(status.tsRecsRead, 2400u);
    EXPECT_FALSE(info->Executing());
    qmFree(info);

    // A range on ByName: "p10" .. "p19" hold 10 names of 30 ids each, less the deleted fifth.
    ASSERT_EQ(parts->SwitchToIndex(u"ByName", -1, false), 0u);
    PqmByteArray low = parts->RecordBufferAlloc();
    PqmByteArray high = parts->RecordBufferAlloc();
    parts->RecordBufferClear(low);
    parts->RecordBufferClear(high);
    parts->SetFieldByIndexAsVariant(low, 1, Variant(u"p10"));
    parts->SetFieldByIndexAsVariant(high, 1, Variant(u"p19"));
    ASSERT_EQ(parts->RangeSet(1, 0, false, low, true, 1, 0, false, high, true), 0u);
    uint32_t expected = 0;
    // The synchronous count is the reference for the task's result: 10 names of 30 ids are 300,
    // less 60 deleted, gives 240.
    ASSERT_EQ(parts->GetRecordCountEx(rcoRangedKeyCount, expected, false), 0u);
    EXPECT_EQ(expected, 240u);
    ASSERT_EQ(parts->GetRecordCountExAsync(rcoRangedKeyCount, info), 0u);
    status = WaitForTask(info);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsRecsRead, expected);
    EXPECT_EQ(status.tsRecsWritten, expected);
    qmFree(info);

    // With a filter the count runs on its thread; while it waits inside the filter the session serves
    // the caller (no call lock is held), and the caller's cursor keeps its position.
    TBlockingFilter filter;
    // The filter's address is the cookie that Accept casts back, so the filter object must outlive
    // every read and count that uses it.
    auto* descriptor = qmNew<TqmCallbackFilterDescriptor>(&filter, &TBlockingFilter::Accept);
    TqmFilterID filterID = 0;
    ASSERT_EQ(parts->FilterAddCustom(descriptor, filterID), 0u);
    qmFree(descriptor);
    ASSERT_EQ(parts->FilterActivate(filterID), 0u);
    ASSERT_EQ(parts->SetToBegin(), 0u);
    PqmByteArray record = parts->RecordBufferAlloc();
    // Opened ahead of the read, since this thread is the one that opens the gate and would
    // otherwise wait on itself if the filter ran here.
    filter.Gate.Release();
    ASSERT_EQ(parts->RecordGetNext(qmltNoLock, record), 0u);
    const Variant firstId = parts->GetFieldByIndexAsVariant(record, 0);
    // Both resets are needed to block again: with Seen above 0 no call would wait, and with the
    // gate open the wait would not hold. They come before the count starts, while no task is using
    // the filter.
    filter.Gate.Open = false;
    filter.Seen = 0;
    ASSERT_EQ(parts->GetRecordCountExAsync(rcoClientFilteredKeyCount, info), 0u);
    // Once Seen leaves 0 the count has entered the filter and stays there until the gate opens, so
    // the checks that follow run against an unfinished task.
    while (filter.Seen.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(info->Executing());
    uint32_t total = 0;
    EXPECT_EQ(fDb->TableAutoIncGet(u"parts", u"", total), 0u) << "the session is free while the count runs";
    filter.Gate.Release();
    status = WaitForTask(info);
    EXPECT_EQ(status.tsErrorCode, 0u);
    EXPECT_EQ(status.tsRecsRead, 240u);
    qmFree(info);
    // Reads the current record again; the same id as before shows that the count did not move this
    // cursor.
    ASSERT_EQ(parts->RecordGet(qmltNoLock, record), 0u);
    EXPECT_EQ(parts->GetFieldByIndexAsVariant(record, 0), firstId);

    // A cancelled count answers 13062.
    filter.Gate.Open = false;
    filter.Seen = 0;
    ASSERT_EQ(parts->GetRecordCountExAsync(rcoServerFilteredKeyCount, info), 0u);
    while (filter.Seen.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(info->Cancel(), 0u);
    // Cancelling does not open the gate, and freeing a task waits for its work to end, so the gate
    // has to be released before the free below.
    filter.Gate.Release();
    status = WaitForTask(info);
    EXPECT_EQ(status.tsErrorCode, qmUpdateAbortedErrorCode);
    qmFree(info);

    parts->RecordBufferFree(record);
    parts->RecordBufferFree(low);
    parts->RecordBufferFree(high);
}

} // namespace
} // namespace qm::test
