#pragma once
// Per-thread deadlines, cancel flags, timeout freezes and priority-reduction scopes. Every public
// session, database, cursor and statement operation starts the calling thread's deadline from its
// object's timeout; long loops call qmCheckTimeout; waits are bounded by qmRemainingTimeout.
//
// Deadlines are 64-bit ticks of the monotonic clock; "no deadline" lies beyond every reachable tick,
// so a deadline can neither wrap nor be taken for one that has passed.

#include "storage/qmsrTypes.h"

#include <atomic>
#include <cstdint>

namespace qm
{

inline constexpr uint32_t qmTimeoutErrorCode = 15461;

// Sets the calling thread's deadline: none for 0, else now + aTimeout, where a timeout of a second or
// more takes now from the coarse clock (never later than the precise one). While the thread's timeout
// is frozen the running deadline stays, unless aForce.
void qmStartTimeout(uint32_t aTimeout, bool aForce);
// The check for long loops: raises EqmServerException 15461 "Processing cancelled" when the thread's
// cancel flag is set, and 15461 with the code's own text when the deadline has passed, or 9 ms or less
// of it remain. A thread that never started a timeout counts as expired.
void qmCheckTimeout();
// Milliseconds left: 1 when cancelled or expired, 0 (wait without limit) without a deadline or before
// the first start, else the time left.
uint32_t qmRemainingTimeout();
// The low 32 bits of the deadline ($FFFFFFFF without one; 0 before the first start).
uint32_t qmCurrentDeadline();
// The whole deadline tick (NoDeadline without one, 0 before the first start): compare this one, not
// qmCurrentDeadline, with 64-bit ticks.
uint64_t qmCurrentDeadline64();
// Nested operations keep the outer deadline while the count is positive. Unfreezing below 0 raises
// EAssertionFailed and leaves the count at 0.
void qmFreezeTimeout();
void qmUnfreezeTimeout();
int32_t qmTimeoutFreezeCount();
// The calling thread's cancel flag. Another thread may set it through this address while the owning
// thread holds its session's call lock; the owner stops at its next check.
std::atomic<bool>* qmCancelFlagAddress();
// For tests that stop an operation at each of its checks in turn: the aCount-th check of the calling
// thread from now sets its cancel flag and raises as a cancel does, and so does every check after it
// until the call lock gives the flag back. 0 disarms and clears a flag the countdown set.
void qmStopAtCheck(uint32_t aCount);
// Checks left before the stop; 0 when disarmed or once it has stopped.
uint32_t qmChecksBeforeStop();

// A nestable scope: when the outermost scope has lasted aDelay milliseconds (0 or $FFFFFFFF: never),
// the next check moves the thread to aPriority; the thread's former priority returns when the
// outermost scope ends.
void qmBeginPriorityReduction(uint32_t aDelay, int32_t aPriority = 0);
void qmEndPriorityReduction();

// Hooks through which the server engine's call lock and the units that must keep a caller's deadline
// reach the routines above. qmsrTimeoutHandlingStart installs them; qmsrTimeoutHandlingStop puts
// back the defaults (freeze and unfreeze do nothing, the cancel flag is nil).
using TqmTimeoutHook = void (*)();
using TqmThreadFailedFlagHook = std::atomic<bool>* (*)();
extern TqmTimeoutHook qmFreezeTimeoutHook;
extern TqmTimeoutHook qmUnfreezeTimeoutHook;
extern TqmThreadFailedFlagHook qmThreadFailedFlagHook;

// Reference-counted unit start and stop, called from start-up.
void qmsrTimeoutHandlingStart();
void qmsrTimeoutHandlingStop();

} // namespace qm
