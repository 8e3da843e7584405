/*
 * Counts nested runs per thread: the constructor checks the bound and enters a level, and the
 * destructor leaves it.
 */
#include "sql/qmsqlPSMNesting.h"

#include "sql/qmsqlPSMException.h"

namespace qm
{

namespace
{

thread_local int32_t tNestingLevel = 0;

} // namespace

TqmSqlNestingLevel::TqmSqlNestingLevel(const char16_t* aKind, const std::u16string& aName)
{
    // Checked before counting: a constructor that throws runs no destructor, so a refused level
    // must not be counted. With 40 levels entered, the 41st throws.
    if (tNestingLevel >= qmSqlMaxNestingLevel)
    {
        std::u16string what =
            aName.empty() ? std::u16string(aKind) : std::u16string(aKind) + u" \"" + aName + u"\"";
        throw EqmSqlPSMException(
            u"Nesting of routines, views and dynamic statements is too deep (more than %d levels) at %s",
            {qmSqlMaxNestingLevel, what});
    }
    ++tNestingLevel;
}

TqmSqlNestingLevel::~TqmSqlNestingLevel()
{
    --tNestingLevel;
}

int32_t TqmSqlNestingLevel::Current()
{
    return tNestingLevel;
}

} // namespace qm
