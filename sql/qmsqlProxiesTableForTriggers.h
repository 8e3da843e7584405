#pragma once
// The OLD and NEW rows of a trigger body: a table proxy over the changed table's cursor, which stays
// the caller's. The trigger hands the cursor back (ReleaseCursor) before the proxy goes, so the proxy
// never closes it and never takes over the cursor's close request.

#include "sql/qmsqlProxiesTable.h"

namespace qm
{

class TqmSqlTableProxyForTriggers : public TqmSqlTableProxy
{
  public:
    using TqmSqlTableProxy::TqmSqlTableProxy;

    // The cursor's close request stays with its owner.
    void SetCloseNotification(TqmIntf<IqmRequestCloseHandler>) override {}
};

} // namespace qm
