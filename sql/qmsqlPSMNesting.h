#pragma once
// The bound on nested runs of stored routines, views and dynamic statements on one thread. A routine
// calling itself without end, a view reaching itself through views, or EXECUTE IMMEDIATE of a text that
// does the same would otherwise run until the stack breaks; each such run enters one level for its
// duration, and the level past the bound is refused with an error that names what was entered.

#include <cstdint>
#include <string>

namespace qm
{

// Levels the calling thread may nest; a recursive function of some tens of levels still runs, and the
// deepest nesting stays well within a thread's stack, also in sanitizer builds.
inline constexpr int32_t qmSqlMaxNestingLevel = 40;

// One level for the life of the object. aKind and aName name what is entered ("procedure", "function",
// "view" with its name; "EXECUTE IMMEDIATE" without one); past the bound the constructor raises
// EqmSqlPSMException "Nesting of routines, views and dynamic statements is too deep (more than %d
// levels) at %s".
class TqmSqlNestingLevel
{
  public:
    TqmSqlNestingLevel(const char16_t* aKind, const std::u16string& aName);
    TqmSqlNestingLevel(const TqmSqlNestingLevel&) = delete;
    TqmSqlNestingLevel& operator=(const TqmSqlNestingLevel&) = delete;
    ~TqmSqlNestingLevel();

    // The calling thread's current level.
    static int32_t Current();
};

} // namespace qm
