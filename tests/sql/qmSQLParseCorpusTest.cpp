// The parser over a corpus of statements: every edge case of the grammar, every literal form and data
// type, operator grids, line-end and comment variants, Japanese names, and errors with their exact texts
// and places. Each entry's outcome (the tree dump or the error) is compared with its golden, with and
// without the memo. QM_SQL_GOLDEN_OUT=<file> writes the outcomes as JSON instead, to review and regenerate
// the goldens.

#include "SqlParseTestSupport.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::sqltest
{
namespace
{

// The texts hold NUL characters, so each keeps its length.
struct TCorpusText
{
    template <size_t N> TCorpusText(const char16_t (&aText)[N]) : Text(aText, N - 1) {}
    std::u16string_view Text;
};

#define QM_CORPUS(aName, aSql, aExpected) {aName, TCorpusText(aSql), aExpected},
struct TCorpusItem
{
    const char* Name;
    TCorpusText Sql;
    const char* Expected;
};
const TCorpusItem kCorpus[] = {
#include "SqlParserCorpus.inc"
};
#undef QM_CORPUS

TEST(SqlParserCorpus, EveryEntryHasItsGoldenOutcome)
{
    const char* goldenOut = std::getenv("QM_SQL_GOLDEN_OUT");
    TGoldenWriter golden;
    for (const TCorpusItem& entry : kCorpus)
    {
        TParsedScript parsed(entry.Sql.Text);
        std::string outcome = parsed.Outcome();
        TParsedScript plain(entry.Sql.Text, false);
        EXPECT_EQ(plain.Outcome(), outcome) << entry.Name << ": the memo changed the outcome";
        if (goldenOut)
            golden.Add(entry.Name, outcome);
        else
            EXPECT_EQ(outcome, entry.Expected) << entry.Name;
    }
    if (goldenOut) golden.Write(goldenOut);
}

} // namespace
} // namespace qm::sqltest
