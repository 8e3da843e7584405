#pragma once
// The statement text a dataset provider hands over: its parameters are question marks, which the
// statement datasets know as named parameters ":P1", ":P2", ... in the order of the marks. Marks inside
// quoted text ('...' with '' for a quote, "..." names) and inside comments (-- to the end of the line,
// /* ... */) are text, not parameters.

#include <string>
#include <string_view>

namespace qm
{

std::u16string qmdbNumberParameterMarks(std::u16string_view aSQL);

} // namespace qm
