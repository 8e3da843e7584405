#pragma once
// The column a field reference is bound to, as the expression nodes see it: its type attributes, its
// value in the current record of its table, the raw bytes of that value for the native comparers, its
// locale, and the life of its table. Query execution gives the proxies over its cursors their bodies;
// tests give stand-ins. A proxy lives as long as its table proxy, which a statement may close and
// open again: holders keep the table's lifetime monitor beside the pointer and drop the pointer once
// the monitor reports the table gone.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmLocaleDescriptor;
class TqmSqlContext;
class TqmSqlTableProxy;

class TqmSqlFieldProxy : public TqmObject
{
  public:
    virtual std::u16string Name() = 0;
    virtual TqmFieldType GetType() = 0;
    // Characters for text fields, bytes for byte arrays.
    virtual int32_t GetSize() = 0;
    virtual int32_t GetDecimals() = 0;
    // The table proxy the field belongs to.
    virtual TqmSqlTableProxy* OwnerTable() = 0;
    // The monitor of the owner table's life.
    virtual TqmIntf<IqmLifetimeMonitorRef> TableLifetimeMonitor() = 0;

    // The field of the table's current record.
    virtual bool IsNull() = 0;
    // The stored value as an SQL value; NULL for a null field.
    virtual Variant GetValue(TqmSqlContext* Context) = 0;
    // The field's bytes in the current record buffer, laid out as its type stores them.
    virtual const uint8_t* GetFieldBuffer() = 0;
    // The field's LCID; 0 for byte order.
    virtual uint32_t GetLocale() = 0;
    // The field's effective locale descriptor, nil when none.
    virtual TqmLocaleDescriptor* GetLocaleDesc() = 0;
};

} // namespace qm
