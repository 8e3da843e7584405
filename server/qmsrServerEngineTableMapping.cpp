/*
 * Hands out the table mapping installed in the hook and raises an exception when there is none, so
 * callers get a reference without testing for null.
 */
#include "server/qmsrServerEngineTableMapping.h"

#include "server/qmsrServerEngine.h"

namespace qm
{

TqmServerTableMapping& qmServerTableMapping()
{
    TqmServerTableMapping* mapping = qmServerTableMappingHook.load(std::memory_order_acquire);
    if (!mapping)
        throw EqmServerEngineException(qmCapabilityNotSupportedErrorCode,
                                       u"Copying tables needs the record mappers: the conversion units are "
                                       u"not started");
    return *mapping;
}

} // namespace qm
