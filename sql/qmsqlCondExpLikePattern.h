#pragma once
// A compiled LIKE pattern: a fixed leading segment, a fixed trailing segment and the floating segments
// between the % wildcards, each with a mask that marks its _ positions. Matching is one scan from left
// to right: the lead and the trail are compared in place, then each floating segment is placed at its
// first fit after the one before, never going back.
//
// The escape character, when given, is read forwards and may stand only before %, _ or itself (which
// it makes literal); an escape before any other character or at the end of the pattern is refused.
// Consecutive % are one wildcard; a pattern of nothing but % matches everything, the empty text too.

#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;

// One floating segment: its text and mask (empty when the segment has no _).
struct TqmSqlFloatPattern
{
    std::u16string Pattern;
    std::u16string Mask;
};

class TqmSqlLikePattern : public TqmObject
{
  public:
    // Compiles aSearchPattern; with aIgnoreCase its fixed characters are upper-cased in the locale of
    // aSearchPatternLocale (the system default without one). Only the first character of a non-empty
    // aEscape counts. A misplaced escape raises "Error in statement: Invalid escape sequence in LIKE
    // pattern '%s'".
    TqmSqlLikePattern(std::u16string_view aSearchPattern, TqmLocaleDescriptor* aSearchPatternLocale,
                      std::u16string_view aEscape, bool aIgnoreCase);

    // Whether the value matches; a byte value or byte array raises "Type mismatch". With IGNORE CASE the
    // value is upper-cased in aLocale (the system default without one).
    bool Find(const Variant& TextToSearch, TqmLocaleDescriptor* aLocale) const;
    // The match of a text (already upper-cased under IGNORE CASE).
    bool Match(std::u16string_view aText) const;

    // The fixed characters the matching texts begin with: the lead up to its first _.
    std::u16string Prefix() const;
    // No % in the pattern and no _ in the lead: the pattern is one fixed text.
    bool IsFixedText() const { return FullMask && FLeadMask.empty(); }

    std::u16string FSearchPattern;
    std::u16string FLeadPattern;
    std::u16string FLeadMask;
    uint32_t FLeadLen = 0;
    std::u16string FTrailPattern;
    std::u16string FTrailMask;
    uint32_t FTrailLen = 0;
    std::vector<TqmSqlFloatPattern> FloatPatterns;
    bool FullMask = false;
    bool MatchAll = false;
    bool FIgnoreCase = false;
};

} // namespace qm
