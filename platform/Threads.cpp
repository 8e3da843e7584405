#include "platform/Threads.h"

#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm
{

namespace
{

thread_local uint32_t tThreadId = 0;
thread_local int tPriority = THREAD_PRIORITY_NORMAL;
thread_local Thread* tCurrentThread = nullptr;

int NiceValue(int priority)
{
    if (priority <= THREAD_PRIORITY_IDLE) return 19;
    if (priority >= THREAD_PRIORITY_TIME_CRITICAL) return -20;
    int nice = -5 * priority;
    return nice < -10 ? -10 : nice > 10 ? 10 : nice;
}

// Linux schedules threads individually; the thread id selects one.
void ApplyPriority(uint32_t threadId, int priority)
{
    if (threadId != 0) (void)setpriority(PRIO_PROCESS, id_t(threadId), NiceValue(priority));
}

// Waits on condition until pred holds, for at most timeoutMs (INFINITE: no limit).
template <class Pred>
bool WaitWithTimeout(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                     uint32_t timeoutMs, Pred pred)
{
    if (timeoutMs == INFINITE)
    {
        condition.wait(lock, pred);
        return true;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return condition.wait_until(lock, until, pred);
}

} // namespace

uint32_t GetCurrentThreadId()
{
    if (tThreadId == 0) tThreadId = uint32_t(syscall(SYS_gettid));
    return tThreadId;
}

int GetCurrentThreadPriority()
{
    return tCurrentThread ? tCurrentThread->Priority() : tPriority;
}

void SetCurrentThreadPriority(int priority)
{
    if (tCurrentThread)
        tCurrentThread->SetPriority(priority);
    else
    {
        tPriority = priority;
        ApplyPriority(GetCurrentThreadId(), priority);
    }
}

// ---- CriticalSection ----

CriticalSection::~CriticalSection()
{
#if defined(__SANITIZE_THREAD__)
    // The library's mutex never destroys its pthread mutex, and the engine's memory manager reuses freed
    // memory unseen by ThreadSanitizer: a new lock at an old one's address would inherit its lock order,
    // and the tool would report cycles no thread can form.
    pthread_mutex_destroy(fMutex.native_handle());
#endif
}

void CriticalSection::Enter()
{
    fMutex.lock();
    fOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    ++fDepth;
}

void CriticalSection::Leave()
{
    // Refused before the mutex is touched: releasing another thread's lock would corrupt it.
    if (fOwner.load(std::memory_order_relaxed) != GetCurrentThreadId())
        throw EThread(u"Critical section left by a thread that does not hold it");
    if (--fDepth == 0) fOwner.store(0, std::memory_order_relaxed);
    fMutex.unlock();
}

bool CriticalSection::TryEnter()
{
    if (!fMutex.try_lock()) return false;
    fOwner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    ++fDepth;
    return true;
}

// ---- Event ----

Event::Event(bool manualReset, bool initialState) : fManualReset(manualReset), fSignalled(initialState) {}

void Event::SetEvent()
{
    // Notified under the lock: a released waiter may destroy the event as soon as it returns.
    std::lock_guard<std::mutex> lock(fMutex);
    fSignalled = true;
    if (fManualReset)
        fCondition.notify_all();
    else
        fCondition.notify_one();
}

void Event::ResetEvent()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fSignalled = false;
}

uint32_t Event::WaitFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (!WaitWithTimeout(fCondition, lock, timeoutMs, [this] { return fSignalled; })) return WAIT_TIMEOUT;
    if (!fManualReset) fSignalled = false;
    return WAIT_OBJECT_0;
}

// ---- Semaphore ----

Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : fCount(initialCount), fMaximum(maximumCount)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        throw EArgumentError(u"Invalid semaphore counts");
}

uint32_t Semaphore::WaitFor(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (!WaitWithTimeout(fCondition, lock, timeoutMs, [this] { return fCount > 0; })) return WAIT_TIMEOUT;
    --fCount;
    return WAIT_OBJECT_0;
}

bool Semaphore::Release(int32_t count, int32_t* previousCount)
{
    std::lock_guard<std::mutex> lock(fMutex);
    if (previousCount) *previousCount = fCount;
    if (count <= 0 || count > fMaximum - fCount) return false;
    fCount += count;
    if (count == 1)
        fCondition.notify_one();
    else
        fCondition.notify_all();
    return true;
}

// ---- Thread ----

Thread::Thread(bool createSuspended) : fCreateSuspended(createSuspended) {}

Thread::~Thread()
{
    if (!fThread.joinable()) return;
    if (fThread.get_id() == std::this_thread::get_id())
    {
        // Free-on-terminate: the thread deletes its own object on its way out.
        fThread.detach();
        return;
    }
    Terminate();
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait(lock, [this] { return Finished(); });
    }
    fThread.join();
}

void Thread::AfterConstruction()
{
    if (!fCreateSuspended) Start();
}

void Thread::Start()
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (fStarted) throw EThread(u"Thread already started");
    try
    {
        fThread = std::thread([this] { Run(); });
    }
    catch (const std::exception& e)
    {
        throw EThread(u"Thread creation error: " + Utf8ToUtf16(e.what()));
    }
    fStarted = true;
    // Let the new thread publish its id, then release it; after the release this object may be
    // gone already (free-on-terminate), so nothing below touches it.
    fCondition.wait(lock, [this] { return ThreadID() != 0; });
    fLaunched = true;
    fCondition.notify_all();
}

void Thread::Terminate() noexcept
{
    fTerminated.store(true, std::memory_order_release);
}

int Thread::WaitFor()
{
    WaitForTimeout(INFINITE);
    return ReturnValue();
}

uint32_t Thread::WaitForTimeout(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fStarted) throw EThread(u"Cannot wait for a thread that was never started");
    if (FreeOnTerminate()) throw EThread(u"Cannot wait for a thread that frees itself on termination");
    if (ThreadID() == GetCurrentThreadId()) throw EThread(u"A thread cannot wait for itself");
    if (!WaitWithTimeout(fCondition, lock, timeoutMs, [this] { return Finished(); })) return WAIT_TIMEOUT;
    // Finished is published under the lock as the thread's last use of it, so joining here is quick.
    if (fThread.joinable()) fThread.join();
    return WAIT_OBJECT_0;
}

void Thread::TerminateAndWait()
{
    if (!fStarted || ThreadID() == GetCurrentThreadId()) return;
    Terminate();
    WaitFor();
}

void Thread::SetPriority(int priority)
{
    fPriority.store(priority, std::memory_order_relaxed);
    ApplyPriority(ThreadID(), priority);
}

std::exception_ptr Thread::FatalException() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fFatalException;
}

void Thread::DoTerminate()
{
    if (fOnTerminate) fOnTerminate(*this);
}

void Thread::Run()
{
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fThreadId.store(GetCurrentThreadId(), std::memory_order_release);
        fCondition.notify_all();
        fCondition.wait(lock, [this] { return fLaunched; });
    }
    tCurrentThread = this;
    ApplyPriority(ThreadID(), Priority());
    if (!fName.empty())
    {
        // The system keeps 15 bytes; cut at a character boundary.
        std::string name = Utf16ToUtf8(fName);
        size_t cut = name.size() > 15 ? 15 : name.size();
        while (cut > 0 && cut < name.size() && (uint8_t(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
        pthread_setname_np(pthread_self(), name.c_str());
    }

    std::exception_ptr fatal;
    try
    {
        Execute();
    }
    catch (...)
    {
        fatal = std::current_exception();
    }
    try
    {
        DoTerminate();
    }
    catch (...)
    {
        if (!fatal) fatal = std::current_exception();
    }
    tCurrentThread = nullptr;

    // Read before Finished is published: from then on the owner may delete the object.
    bool freeIt = FreeOnTerminate();
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fFatalException = fatal;
        fFinished.store(true, std::memory_order_release);
        fCondition.notify_all();
    }
    if (freeIt) delete this;
}

} // namespace qm
