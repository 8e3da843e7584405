/*
 * Turns the included entries into one static table and hands it out as a span.
 */
#include "SqlParserCorpus.h"

#include <iterator>

namespace qm::sqltest
{

namespace
{

template <size_t N> constexpr std::u16string_view Text(const char16_t (&aText)[N])
{
    // N counts the closing NUL, so u"a" gives length 1.
    return {aText, N - 1};
}

#define QM_CORPUS(aName, aSql, aExpected) {aName, Text(aSql), aExpected},
const TCorpusItem kCorpus[] = {
#include "SqlParserCorpus.inc"
};
#undef QM_CORPUS

} // namespace

std::span<const TCorpusItem> ParserCorpus()
{
    return {std::begin(kCorpus), std::end(kCorpus)};
}

} // namespace qm::sqltest
