#pragma once
// Session statistics: per session, the calls made, statements executed, time and CPU time spent in
// calls, blocks read and written and transaction outcomes. A session's call lock enters its statistics
// on every outermost call and leaves them when the call ends; while a thread is inside, the
// statistics are that thread's current ones, so that storage code counts without knowing the session
// (Count). Statistics objects stay in a process-wide list, newest first, for the life of the process.
//
// Locking: each object's fields under its padlock, the list under a global padlock.

#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllSync.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

#include <array>
#include <cstdint>
#include <string>

namespace qm
{

enum TqmSessionStatsCounter : uint8_t
{
    sscCalls,
    sscStatements,
    sscTime, // milliseconds in Update's copy
    sscCycles,
    sscBlocksRead,
    sscBlocksWritten,
    sscTransCommit,
    sscTransRollback,
    sscTransNestedCommit,
    sscTransNestedRollback,
    sscTransDeadlock,
    sscTransCorrupted,
};
inline constexpr int qmSessionStatsCounterCount = sscTransCorrupted + 1;
using TqmSessionStatsCounters = std::array<int64_t, qmSessionStatsCounterCount>;

// The CPU time of a thread in 100-ns units (the unit the statistics keep); False when the thread's
// clock cannot be read.
bool qmThreadCycleTime(ThreadCpuClock aThread, uint64_t& aCycles);

class TqmSessionStats : public TqmObject
{
  public:
    TqmSessionStats(const std::u16string& aUserName, const std::u16string& aConnectedFrom);

    // Called by the call lock: the outermost Lock, the outermost Unlock, the lock's destruction.
    void Enter();
    void Leave();
    void MarkClosed();

    // Adds aCount to a counter of the calling thread's current statistics; nothing outside a session.
    static void Count(TqmSessionStatsCounter aCounter, int64_t aCount);
    static TqmSessionStats* Current();
    // The newest statistics of the process; follow Next.
    static TqmSessionStats* Head();

    // A copy of the counters with a running call folded in (it keeps running); sscTime in ms.
    TqmSessionStatsCounters Update();
    // The same, with the close time stamped by this snapshot (0 while open), read under the same lock.
    TqmSessionStatsCounters Update(TDateTime& aClosed);

    TqmSessionStats* Next() const { return assNext; }
    int32_t SessionNumber() const { return assSessionNumber; }
    TDateTime Started() const { return assStarted; }
    // The close time as of the last Update (0 while open).
    TDateTime Closed() const { return assExtClosed; }
    const std::u16string& UserName() const { return assUserName; }
    const std::u16string& ConnectedFrom() const { return assConnectedFrom; }

  private:
    // Adds the running call's time since entry; aKeepRunning restarts the entry values from now.
    void Fold(bool aKeepRunning);

    TqmPadlock assLock;
    TqmSessionStats* assNext = nullptr;
    int32_t assSessionNumber = 0;
    TDateTime assStarted = 0;
    TDateTime assClosed = 0;
    std::u16string assUserName;
    std::u16string assConnectedFrom;
    ThreadCpuClock assCurrentThread;     // valid while a thread is inside
    TqmSessionStats* assOuter = nullptr; // the thread's statistics when it entered
    int64_t assEnterTime = 0;
    uint64_t assEnterThreadCycle = 0;
    TqmSessionStatsCounters assCounters{};
    TDateTime assExtClosed = 0;
};

} // namespace qm
