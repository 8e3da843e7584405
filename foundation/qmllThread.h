#pragma once
// The engine's thread classes: a base thread whose body never lets an engine exception escape, an init
// thread whose constructor returns only after the new thread ran its own start-up (and raises the
// start-up failure in the creating thread), a wait thread whose end is held until it is released, and
// timer threads that call a routine at a fixed interval. Threads stop cooperatively: destruction asks
// them to terminate, wakes their waits and waits for their end; nothing is ever killed.
//
// Contract for descendants: a class that overrides an operation its thread body calls, or whose body
// uses members of its own, must call StopAndWait() first thing in its destructor: the base destructors
// run only after those members are gone and the overrides no longer apply.

#include "foundation/qmllException.h"
#include "foundation/qmllTypes.h"
#include "platform/Threads.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmThread, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmInternalInitThread, EqmThread)
QM_DECLARE_EXCEPTION(EqmInternalWaitThread, EqmInternalInitThread)
QM_DECLARE_EXCEPTION(EqmInitThread, EqmInternalWaitThread)

// Priority levels of the platform, read and written as identifiers ("BELOW_NORMAL" is -1).
// Identifiers compare without regard to case.
bool qmIdentToThreadPriority(std::u16string_view aIdent, int32_t& aPriority);
bool qmThreadPriorityToIdent(int32_t aPriority, std::u16string& aIdent);

class TqmThread : public Thread
{
  public:
    // Started by qmNewThread unless aCreateSuspended.
    TqmThread(bool aCreateSuspended, TqmThreadPriority aThreadPriority);
    ~TqmThread() override;

    // Names the thread after its class when no name was set, then starts it (unless suspended).
    void AfterConstruction() override;

    // Raises the class's exception (EqmThread for this class) with the code and message.
    [[noreturn]] virtual void RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const;

    // Waits at most aTimeout milliseconds (negative: without limit) for the thread's end.
    void WaitForEx(int32_t aTimeout);

    // The class name of the most derived class, without namespace.
    std::u16string ClassName() const;

    // Instances live in the engine memory manager.
    static void* operator new(size_t aSize);
    static void operator delete(void* aPointer) noexcept;

  protected:
    // The thread's work.
    virtual void DoExecute() {}
    // Receives an engine or platform exception that escaped DoExecute; ignored here.
    virtual void HandleThreadException(Exception& E) { (void)E; }

    void Execute() final;
};

// The creating thread waits in AfterConstruction until DoBeforeExecute ran on the new thread; a
// failure there is raised from AfterConstruction (so the constructor, qmNewThread, fails with it) and
// InnerExecute never runs.
class TqmInternalInitThread : public TqmThread
{
  public:
    explicit TqmInternalInitThread(TqmThreadPriority aThreadPriority);

    void AfterConstruction() override;
    [[noreturn]] void RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const override;

  protected:
    virtual void DoBeforeExecute() {}
    virtual void DoAfterExecute() {}
    virtual void InnerExecute() {}

    void DoExecute() override;

  private:
    Semaphore itInitSemaphore{0, 1};
    std::exception_ptr itInitException;
};

// Its thread does not finish before it is released: by destruction, or (for TqmInitThread) once its
// constructor has returned.
class TqmInternalWaitThread : public TqmInternalInitThread
{
  public:
    explicit TqmInternalWaitThread(TqmThreadPriority aThreadPriority);
    ~TqmInternalWaitThread() override;

    [[noreturn]] void RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const override;

    // True once the thread waits at its end.
    bool Waiting() const { return wtWaiting.load(std::memory_order_acquire); }

  protected:
    void DoAfterExecute() override;
    // Asks the thread to terminate, wakes its waits, releases the held end and waits for the thread.
    // Idempotent.
    virtual void StopAndWait();
    void ReleaseWait();

  private:
    std::atomic<bool> wtWaiting{false};
    Semaphore wtWaitSemaphore{0, 1};
};

class TqmInitThread : public TqmInternalWaitThread
{
  public:
    explicit TqmInitThread(TqmThreadPriority aThreadPriority);

    // The init-thread start, then the thread's end is released: it can finish, but never before its
    // constructor has returned.
    void AfterConstruction() override;
    [[noreturn]] void RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const override;
};

class TqmTimerThread : public TqmInitThread
{
  public:
    TqmTimerThread(int32_t aInterval, TqmThreadPriority aThreadPriority);
    // Terminates, wakes the interval wait at once and waits for the thread's end.
    ~TqmTimerThread() override;

    int32_t Interval() const { return ttTimerInterval; }

  protected:
    // One tick.
    virtual void DoTimer() = 0;
    // Until terminated: wait an interval (or until woken), then tick. A tick that raises an engine or
    // platform exception goes to HandleThreadException and the timer goes on.
    void InnerExecute() override;
    // Also wakes the interval wait.
    void StopAndWait() override;

  private:
    Event ttTimerEvent{false, false};
    int32_t ttTimerInterval;
};

class TqmSimpleTimerThread : public TqmTimerThread
{
  public:
    using TqmTimerCallback = std::function<void(TqmThread& aSender)>;

    TqmSimpleTimerThread(int32_t aInterval, TqmThreadPriority aThreadPriority, TqmTimerCallback aCallback);
    ~TqmSimpleTimerThread() override;

  protected:
    void DoTimer() override;

  private:
    TqmTimerCallback sttCallback;
};

// Constructs an engine thread and runs its AfterConstruction (start, and for init threads the wait
// for the start-up); a failing start-up destroys the object and propagates.
template <class T, class... Args> T* qmNewThread(Args&&... aArgs)
{
    return NewThread<T>(std::forward<Args>(aArgs)...);
}

} // namespace qm
