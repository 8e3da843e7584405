#pragma once
// The named parameters of a query's SQL text: ":name" (or ':"quoted name"') becomes the engine's
// positional marker "?", and each name becomes a parameter of unknown type and kind, in the order of
// the text (a name used twice gives two parameters).
//
// What is not scanned: quoted text ('...' or "...", no escaping; an unclosed quote ends the scan),
// line comments ("--" or "//" to the next CR or LF) and block comments ("/*" ... "*/", nesting). A
// double colon stays as it is. A plain name runs from the character after the colon up to the first
// of TAB, LF, CR, blank, "(", ")", "*", "+", ",", "-", "/", ";", "<", "=", ">"; a quoted name up to
// its closing double quote, or to the end of the text when there is none.

#include <string>
#include <string_view>

namespace qm
{

class TParams;

// The text with its names replaced by "?", cut at its first #0. With aParams the names are appended
// to it as parameters; without, the text is only rewritten.
std::u16string qmdbScanParams(std::u16string_view aText, TParams* aParams);

} // namespace qm
