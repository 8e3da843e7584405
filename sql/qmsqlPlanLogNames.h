#pragma once
// The names the plan log gives index properties: null behaviour, duplicates mode, filtering,
// direction and case of a key column.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"

namespace qm
{

inline const char16_t* NullBehaviourName(TqmNullBehaviour aValue)
{
    switch (aValue)
    {
    case nbTop:
        return u"nulls at top";
    case nbBottom:
        return u"nulls at bottom";
    case nbAsAscend:
        return u"nulls as ascend";
    case nbFilterNull:
        return u"no nulls";
    case nbFilterNonNull:
        return u"nulls only";
    }
    return u"";
}

inline const char16_t* DupsName(TqmIndexDups aDups)
{
    switch (aDups)
    {
    case idNone:
        return u"Unique";
    case idNull:
        return u"Unique (ignore nulls)";
    default:
        return u"Allow Dups";
    }
}

inline const char16_t* FilteredName(bool aFiltered)
{
    return aFiltered ? u"Filtered" : u"Unfiltered";
}

inline const char16_t* DirectionName(bool aAscending)
{
    return aAscending ? u"ascending" : u"descending";
}

inline const char16_t* CaseName(bool aIgnoreCase)
{
    return aIgnoreCase ? u"case-insensitive" : u"case-sensitive";
}

} // namespace qm
