#pragma once
// A compiled Perl-compatible regular expression (PCRE2) over UTF-16 text, as SIMILAR TO and
// SUBSTRING ... SIMILAR use it: the pattern text is compiled unchanged (UTF mode, optionally caseless)
// and searched for anywhere in the text. A search is bounded: the match limit, the backtracking depth
// and the heap it may take are limited, so that a pattern that would backtrack for ever ends the
// statement with an error instead. Every failure of the library (a pattern that does not compile, a
// limit reached) is a statement error with the library's message.
//
// Positions are UTF-16 code units, 0-based. Text and pattern are handed to the library as UTF-8; an
// unpaired surrogate counts as the replacement character.

#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmSqlRegEx : public TqmObject
{
  public:
    // The library's limits: internal match calls per search, backtracking depth and heap (KiB).
    static constexpr uint32_t cMatchLimit = 10'000'000;
    static constexpr uint32_t cDepthLimit = 250'000;
    static constexpr uint32_t cHeapLimitKiB = 64 * 1024;

    // Compiles; an invalid pattern raises "Error in statement: Invalid regular expression at pos %d: %s".
    TqmSqlRegEx(std::u16string_view aPattern, bool aIgnoreCase);
    ~TqmSqlRegEx() override;
    TqmSqlRegEx(const TqmSqlRegEx&) = delete;
    TqmSqlRegEx& operator=(const TqmSqlRegEx&) = delete;

    struct TSpan
    {
        int64_t Index = 0;
        int64_t Length = 0;
    };

    // The first match anywhere in aText; False when there is none.
    bool Search(std::u16string_view aText, TSpan& aMatch);
    // The first match and the span of group aGroup in it (aGroupMatched False when the group took no
    // part). A group the pattern does not have is a statement error.
    bool Search(std::u16string_view aText, int32_t aGroup, TSpan& aMatch, TSpan& aGroupSpan,
                bool& aGroupMatched);
    // The number of the named group; a name the pattern does not have is a statement error.
    int32_t GroupNumber(std::u16string_view aName);
    int32_t GroupCount() const { return fGroupCount; }

  private:
    void* fCode = nullptr;         // pcre2_code
    void* fMatchContext = nullptr; // pcre2_match_context
    int32_t fGroupCount = 0;
};

} // namespace qm
