#pragma once
// The local variables of a script or routine, defined once for every context that runs it: their names
// in a sorted case-insensitive list (the definitions as the objects) with the engine's internal
// switches added. A context takes the list as it is and keeps only the values of its own.

#include "foundation/qmllList.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmSqlParmDefInternal;

class TqmSqlPreparedLocals
{
  public:
    // aList: names with their definitions (TqmSqlParmDef), which stay their owners'.
    explicit TqmSqlPreparedLocals(const TStrings& aList);
    ~TqmSqlPreparedLocals();
    TqmSqlPreparedLocals(const TqmSqlPreparedLocals&) = delete;
    TqmSqlPreparedLocals& operator=(const TqmSqlPreparedLocals&) = delete;

    const TqmFastStringListIC& Names() const { return fNames; }
    // Unique in the process (never 0), so that a local's place found in one list is never taken for its
    // place in a later list made at the same address.
    uint64_t Serial() const { return fSerial; }

  private:
    TqmFastStringListIC fNames;
    const uint64_t fSerial;
    // The internal switches' definitions, owned.
    std::vector<TqmSqlParmDefInternal*> fInternal;
};

} // namespace qm
