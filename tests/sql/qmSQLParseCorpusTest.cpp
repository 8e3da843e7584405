// The parser over a corpus of statements: every edge case of the grammar, every literal form and data
// type, operator grids, line-end and comment variants, Japanese names, and errors with their exact texts
// and places. Each entry's outcome (the tree dump or the error) is compared with its golden, with and
// without the memo. QM_SQL_GOLDEN_OUT=<file> writes the outcomes as JSON instead, to review and regenerate
// the goldens.

#include "SqlParseTestSupport.h"
#include "SqlParserCorpus.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qm::sqltest
{
namespace
{

TEST(SqlParserCorpus, EveryEntryHasItsGoldenOutcome)
{
    const char* goldenOut = std::getenv("QM_SQL_GOLDEN_OUT");
    TGoldenWriter golden;
    for (const TCorpusItem& entry : ParserCorpus())
    {
        TParsedScript parsed(entry.Sql);
        std::string outcome = parsed.Outcome();
        TParsedScript plain(entry.Sql, false);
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
