/*
 * Runs a thread's body through nested layers, each filling in a hook of the one below. Execute
 * guards DoExecute; the init layer turns that into start-up, InnerExecute and a closing step; the
 * wait layer holds the thread in the closing step; the timer layer makes InnerExecute a
 * wait-and-tick loop. Two semaphores order the threads: one lets the creator go on after start-up,
 * the other lets the new thread end. Stopping sets the terminate flag first, then wakes the waits,
 * then waits for the end. Priority levels are also translated to and from identifiers here.
 */
#include "foundation/qmllThread.h"

#include "foundation/qmllMemoryManager.h"
#include "platform/WideStrings.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace qm
{

namespace
{

struct TqmPriorityIdent
{
    int32_t Value;
    const char16_t* Ident;
};

constexpr TqmPriorityIdent cPriorityIdents[] = {
    {THREAD_PRIORITY_IDLE, u"IDLE"},
    {THREAD_PRIORITY_LOWEST, u"LOWEST"},
    {THREAD_PRIORITY_BELOW_NORMAL, u"BELOW_NORMAL"},
    {THREAD_PRIORITY_NORMAL, u"NORMAL"},
    {THREAD_PRIORITY_ABOVE_NORMAL, u"ABOVE_NORMAL"},
    {THREAD_PRIORITY_HIGHEST, u"HIGHEST"},
    {THREAD_PRIORITY_TIME_CRITICAL, u"TIME_CRITICAL"},
};

// Folds only a to z, by subtracting 32: 'b' (98) becomes 'B' (66). Any other character must match
// exactly.
bool SameIdent(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = char16_t(x - 32);
        if (y >= u'a' && y <= u'z') y = char16_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace

// Without a match aPriority keeps its old value, so the result must be checked before it is used.
bool qmIdentToThreadPriority(std::u16string_view aIdent, int32_t& aPriority)
{
    for (const auto& p : cPriorityIdents)
        if (SameIdent(aIdent, p.Ident))
        {
            aPriority = p.Value;
            return true;
        }
    return false;
}

// Only the exact levels of the table have an identifier; a value between two levels gives false
// and leaves aIdent alone.
bool qmThreadPriorityToIdent(int32_t aPriority, std::u16string& aIdent)
{
    for (const auto& p : cPriorityIdents)
        if (p.Value == aPriority)
        {
            aIdent = p.Ident;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// TqmThread

TqmThread::TqmThread(bool aCreateSuspended, TqmThreadPriority aThreadPriority) : Thread(aCreateSuspended)
{
    SetPriority(aThreadPriority);
}

TqmThread::~TqmThread()
{
    // The members of derived classes are gone by now; a running body would use them.
    TerminateAndWait();
}

void* TqmThread::operator new(size_t aSize)
{
    return qmGetMem(aSize);
}

void TqmThread::operator delete(void* aPointer) noexcept
{
    // The operator is noexcept, so an exception leaving it would end the whole program.
    try
    {
        qmFreeMem(aPointer);
    }
    catch (...)
    {
    }
}

std::u16string TqmThread::ClassName() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
    // "qm::TqmTimerThread" has its last "::" at 2, so four characters go and "TqmTimerThread"
    // remains.
    size_t p = name.rfind("::");
    if (p != std::string::npos) name.erase(0, p + 2);
    return Utf8ToUtf16(name);
}

void TqmThread::AfterConstruction()
{
    // Done here and not in the constructor, where typeid would still see the base class.
    if (Name().empty()) SetName(ClassName());
    Thread::AfterConstruction();
}

void TqmThread::RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const
{
    throw EqmThread(aErrorCode, aMsg);
}

void TqmThread::WaitForEx(int32_t aTimeout)
{
    // No message queue belongs to any thread of the engine, so a plain wait is enough everywhere.
    WaitForTimeout(aTimeout < 0 ? INFINITE : uint32_t(aTimeout));
}

void TqmThread::Execute()
{
    try
    {
        DoExecute();
    }
    catch (Exception& e)
    {
        HandleThreadException(e);
    }
    EqmBaseException::qmSetMessage(0, u"");
}

// ---------------------------------------------------------------------------------------------------
// TqmInternalInitThread

TqmInternalInitThread::TqmInternalInitThread(TqmThreadPriority aThreadPriority)
    : TqmThread(false, aThreadPriority)
{
}

void TqmInternalInitThread::RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const
{
    throw EqmInternalInitThread(aErrorCode, aMsg);
}

void TqmInternalInitThread::DoExecute()
{
    bool ok = true;
    try
    {
        DoBeforeExecute();
    }
    catch (...)
    {
        Terminate();
        // Keeps the exception alive beyond this handler, for the creating thread to rethrow.
        itInitException = std::current_exception();
        ok = false;
    }
    // The creator reads itInitException only after this release.
    itInitSemaphore.Release();
    // A failed start-up skips DoAfterExecute too, so a wait thread is not held and can end without
    // a release.
    if (!ok) return;
    try
    {
        InnerExecute();
    }
    catch (...)
    {
        // In a wait thread this blocks until the release, so the exception reaches
        // HandleThreadException only after that.
        DoAfterExecute();
        throw;
    }
    // Stays outside the try block: an exception from it would otherwise make the handler run it a
    // second time.
    DoAfterExecute();
}

void TqmInternalInitThread::AfterConstruction()
{
    // Starts the thread, so it must precede the wait: only the running thread releases the
    // semaphore.
    TqmThread::AfterConstruction();
    itInitSemaphore.WaitFor(INFINITE);
    if (itInitException) std::rethrow_exception(std::exchange(itInitException, nullptr));
}

// ---------------------------------------------------------------------------------------------------
// TqmInternalWaitThread

TqmInternalWaitThread::TqmInternalWaitThread(TqmThreadPriority aThreadPriority)
    : TqmInternalInitThread(aThreadPriority)
{
}

TqmInternalWaitThread::~TqmInternalWaitThread()
{
    StopAndWait();
}

void TqmInternalWaitThread::RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const
{
    throw EqmInternalWaitThread(aErrorCode, aMsg);
}

void TqmInternalWaitThread::DoAfterExecute()
{
    // Set before blocking. If the release came earlier, its pending unit lets the wait below
    // return at once.
    wtWaiting.store(true, std::memory_order_release);
    wtWaitSemaphore.WaitFor(INFINITE);
}

void TqmInternalWaitThread::ReleaseWait()
{
    // At most one unit is ever pending; a refused second release changes nothing.
    wtWaitSemaphore.Release();
}

void TqmInternalWaitThread::StopAndWait()
{
    Terminate();
    ReleaseWait();
    // Must come last: a thread still held in DoAfterExecute would never end, and this wait would
    // not return.
    TerminateAndWait();
}

// ---------------------------------------------------------------------------------------------------
// TqmInitThread

TqmInitThread::TqmInitThread(TqmThreadPriority aThreadPriority) : TqmInternalWaitThread(aThreadPriority) {}

void TqmInitThread::AfterConstruction()
{
    TqmInternalWaitThread::AfterConstruction();
    ReleaseWait();
}

void TqmInitThread::RaiseThreadException(int64_t aErrorCode, std::u16string_view aMsg) const
{
    throw EqmInitThread(aErrorCode, aMsg);
}

// ---------------------------------------------------------------------------------------------------
// Timer threads

TqmTimerThread::TqmTimerThread(int32_t aInterval, TqmThreadPriority aThreadPriority)
    : TqmInitThread(aThreadPriority), ttTimerInterval(aInterval)
{
}

TqmTimerThread::~TqmTimerThread()
{
    // The base destructor reaches only its own StopAndWait, which does not set ttTimerEvent.
    StopAndWait();
}

void TqmTimerThread::StopAndWait()
{
    // The flag goes up before the event, so the woken loop finds it set and leaves without another
    // tick.
    Terminate();
    ttTimerEvent.SetEvent();
    TqmInitThread::StopAndWait();
}

void TqmTimerThread::InnerExecute()
{
    // The interval runs from the end of one tick to the start of the next: 1000 with a tick of 200
    // ms starts one about every 1200 ms. A negative interval ticks only when the event is set.
    uint32_t interval = ttTimerInterval < 0 ? INFINITE : uint32_t(ttTimerInterval);
    while (!Terminated())
    {
        ttTimerEvent.WaitFor(interval);
        if (Terminated()) break;
        try
        {
            DoTimer();
        }
        catch (Exception& e)
        {
            HandleThreadException(e);
        }
    }
}

TqmSimpleTimerThread::TqmSimpleTimerThread(int32_t aInterval, TqmThreadPriority aThreadPriority,
                                           TqmTimerCallback aCallback)
    : TqmTimerThread(aInterval, aThreadPriority), sttCallback(std::move(aCallback))
{
}

TqmSimpleTimerThread::~TqmSimpleTimerThread()
{
    // Ends the ticks while sttCallback still exists and DoTimer still resolves to this class; in
    // the base it is pure virtual.
    StopAndWait();
}

void TqmSimpleTimerThread::DoTimer()
{
    // Calling an empty std::function would throw, so a timer without a callback just idles through
    // its ticks.
    if (sttCallback) sttCallback(*this);
}

} // namespace qm
