#pragma once
// Filter expressions: a dataset's filter text, and the search of Locate, turned into the filter
// expression tree that the engine's expression filter evaluates (the byte layout is written down in
// dictionary/qmsdSimpleExpressionFilter.h).
//
// Filter text grammar (keywords in any case):
//   expr     := term { OR term }
//   term     := factor { AND factor }
//   factor   := NOT factor | '(' expr ')' | operand [ relop operand | IS [NOT] NULL | LIKE operand ]
//   relop    := '=' | '<>' | '<' | '>' | '<=' | '>='
//   operand  := field | 'text' (a quote doubled inside) | number | TRUE | FALSE | NULL
//   field    := name | [name with blanks] | "name with blanks"
// A comparison needs a field on at least one side; a constant is converted to the type of the field it
// meets (text, integer, floating, Boolean, date and time). "field = NULL" and "field <> NULL" test for
// a blank value. A text constant ending in "*" compared with "=" matches by prefix, unless
// foNoPartialCompare is set; foCaseInsensitive makes text comparisons ignore case. A Boolean field
// alone is the condition "field = TRUE". Arithmetic, functions and lists are refused, since the engine
// does not evaluate them.
//
// Errors are the framework's EDatabaseError naming the dataset.

#include "client/dataset/DbTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qm
{

class TDataSet;
class TField;

// The tree of a filter text; empty for a text of blanks only.
std::vector<uint8_t> ParseFilterExpr(const TDataSet& aDataSet, std::u16string_view aText,
                                     TFilterOptions aOptions);

// The tree of Locate: each field equal to its value (a single field takes aKeyValues itself, several
// the elements of a variant array in order; too few give SFieldValueError), joined by AND; a Null value
// tests for a blank field.
// loCaseInsensitive ignores case in text comparisons, loPartialKey compares the last field by prefix.
std::vector<uint8_t> BuildLocateExpr(const TDataSet& aDataSet, const std::vector<TField*>& aFields,
                                     const Variant& aKeyValues, TLocateOptions aOptions);

} // namespace qm
