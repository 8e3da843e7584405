#pragma once
// Comparing names (of fields, indexes, parameters) as the locale compares them, ignoring case.

#include <string_view>

namespace qm
{

// Equal under qmCompareStringLocaleIC; names of ASCII letters, digits and underscores are answered
// without loading a collator.
bool qmSameTextLocaleIC(std::u16string_view a, std::u16string_view b);

} // namespace qm
