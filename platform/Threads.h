#pragma once
// Synchronisation and threads of the platform: the re-entrant critical section, events, semaphores,
// thread ids and priorities, and the thread class. Waits answer the platform's results.

#include "platform/Clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qm
{

inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;

// The kernel's id of the calling thread: stable for the thread's life, never 0.
uint32_t GetCurrentThreadId();

// Thread priority levels of the platform.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// The priority last set for the calling thread (normal when never set). Setting is best effort: the
// level is remembered and handed to the scheduler as a nice value, which an unprivileged process
// may refuse (raising a priority, or lowering the nice value again); a refusal is ignored.
int GetCurrentThreadPriority();
void SetCurrentThreadPriority(int priority);

// Re-entrant lock: the owning thread may enter again and must leave as often. The spin count is
// accepted for the callers' sake and not used. Also usable with std::lock_guard / std::unique_lock.
class CriticalSection
{
  public:
    explicit CriticalSection(uint32_t spinCount = 0) { (void)spinCount; }
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    // Raises EThread when the calling thread does not hold the lock.
    void Leave();
    // True when the lock was taken (or re-entered); never waits.
    bool TryEnter();

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

  private:
    std::recursive_mutex fMutex;
    std::atomic<uint32_t> fOwner{0}; // thread id of the holder, 0 when free
    int fDepth = 0;                  // changed only by the holder
};

// Event with manual or automatic reset. Setting an auto-reset event releases one waiter (or the next
// one to come); a manual-reset event stays signalled, releasing every waiter, until reset.
class Event
{
  public:
    Event(bool manualReset, bool initialState);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void SetEvent();
    void ResetEvent();
    // WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT when the time ran out; 0 only polls, INFINITE
    // waits without limit.
    uint32_t WaitFor(uint32_t timeoutMs);
    bool ManualReset() const { return fManualReset; }

  private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    const bool fManualReset;
    bool fSignalled;
};

// Counting semaphore with a maximum count. Each successful wait takes one unit.
class Semaphore
{
  public:
    // Raises EArgumentError unless 0 <= initialCount <= maximumCount and maximumCount > 0.
    Semaphore(int32_t initialCount, int32_t maximumCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // WAIT_OBJECT_0 or WAIT_TIMEOUT, as for Event.
    uint32_t WaitFor(uint32_t timeoutMs);
    // Adds count units. False, and nothing changes, when count is not positive or the maximum would
    // be exceeded. previousCount receives the count before the call.
    bool Release(int32_t count = 1, int32_t* previousCount = nullptr);

  private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    int32_t fCount;
    const int32_t fMaximum;
};

// A thread of the platform. Derived classes put their work into Execute, which polls Terminated to
// stop cooperatively. Create threads with NewThread, which starts them once fully constructed
// (unless created suspended; then Start does it).
//
// Destruction: a thread that is still running is asked to terminate and waited for. A derived class
// whose Execute uses the derived object's own members must call TerminateAndWait first thing in
// its destructor, because the base destructor runs only after those members are gone.
class Thread
{
  public:
    using NotifyEvent = std::function<void(Thread& sender)>;

    explicit Thread(bool createSuspended);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Called by NewThread after construction: starts the thread unless it was created suspended.
    virtual void AfterConstruction();
    // Starts a thread created suspended. Raises EThread when it was started before or the system
    // cannot create a thread.
    void Start();

    // Asks the thread to stop; Execute sees it through Terminated.
    void Terminate() noexcept;
    bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
    bool Started() const noexcept { return fStarted.load(std::memory_order_acquire); }
    bool Finished() const noexcept { return fFinished.load(std::memory_order_acquire); }

    // Waits until the thread has ended and answers ReturnValue. Raises EThread for a thread never
    // started, for a free-on-terminate thread, and when called from the thread itself.
    int WaitFor();
    // The same with a time limit: WAIT_OBJECT_0 when the thread has ended, else WAIT_TIMEOUT.
    uint32_t WaitForTimeout(uint32_t timeoutMs);
    // Terminate, then wait for the end; nothing for a thread never started or called from inside it.
    void TerminateAndWait();

    // 0 until the thread is started.
    uint32_t ThreadID() const noexcept { return fThreadId.load(std::memory_order_acquire); }
    int Priority() const noexcept { return fPriority.load(std::memory_order_relaxed); }
    // Best effort, as SetCurrentThreadPriority; may be set before or after the start.
    void SetPriority(int priority);
    const std::u16string& Name() const noexcept { return fName; }
    // Shown by debuggers and the system's thread list (first 15 bytes); set it before the start.
    void SetName(std::u16string name) { fName = std::move(name); }

    int ReturnValue() const noexcept { return fReturnValue.load(std::memory_order_acquire); }
    // The exception that escaped Execute (or OnTerminate), null when none did.
    std::exception_ptr FatalException() const;

    // The thread deletes its own object once it has ended; nobody may wait for it or touch it then.
    bool FreeOnTerminate() const noexcept { return fFreeOnTerminate.load(std::memory_order_acquire); }
    void SetFreeOnTerminate(bool value) noexcept { fFreeOnTerminate.store(value, std::memory_order_release); }

    // Called on the finishing thread itself, after Execute.
    void SetOnTerminate(NotifyEvent handler) { fOnTerminate = std::move(handler); }

  protected:
    virtual void Execute() = 0;
    // Calls OnTerminate when set.
    virtual void DoTerminate();
    void SetReturnValue(int value) noexcept { fReturnValue.store(value, std::memory_order_release); }

  private:
    void Run();

    std::thread fThread;
    mutable std::mutex fMutex;
    std::condition_variable fCondition;
    bool fCreateSuspended;
    std::atomic<bool> fStarted{false};
    bool fLaunched = false;
    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fFinished{false};
    std::atomic<bool> fFreeOnTerminate{false};
    std::atomic<uint32_t> fThreadId{0};
    std::atomic<int> fPriority{THREAD_PRIORITY_NORMAL};
    std::atomic<int> fReturnValue{0};
    std::exception_ptr fFatalException;
    std::u16string fName;
    NotifyEvent fOnTerminate;
};

// Constructs a thread and runs its AfterConstruction (which starts it unless created suspended).
// An exception from AfterConstruction destroys the object and propagates. The caller owns the
// result, except for a free-on-terminate thread, which owns itself once started.
template <class T, class... Args> T* NewThread(Args&&... args)
{
    std::unique_ptr<T> thread(new T(std::forward<Args>(args)...));
    thread->AfterConstruction();
    return thread.release();
}

} // namespace qm
