#pragma once
// The holders' side of a lifetime monitor, for the objects that hand their monitor out.

#include "foundation/qmllMemoryManager.h"

namespace qm
{

// The holders' side of aMonitor, as a new reference; nil when it has none.
TqmIntf<IqmLifetimeMonitorRef> qmLifetimeMonitorRef(IqmLifetimeMonitorObject* aMonitor);

} // namespace qm
