#pragma once
// Where a local of one name sits among a context's locals, found by name once and kept for every
// later context with the same prepared list of locals (every call of one routine): the statements that
// read and write locals on each run need no search by name then.

#include "sql/qmsqlBaseContext.h"

#include <cstdint>

namespace qm
{

class TqmSqlLocalSlot
{
  public:
    // The index of the local aName() names in aContext, -1 when it has none; aName is asked only when
    // the place is not known yet for the context's list.
    template <class F> int32_t Index(const TqmSqlContext& aContext, F&& aName)
    {
        const uint64_t serial = aContext.LocalsSerial();
        if (serial == 0 || serial != fSerial)
        {
            fIndex = aContext.LookUpLocalIndex(aName());
            fSerial = serial;
        }
        return fIndex;
    }

  private:
    uint64_t fSerial = 0;
    int32_t fIndex = -1;
};

} // namespace qm
