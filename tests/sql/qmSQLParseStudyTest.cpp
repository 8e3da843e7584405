// Every SQL statement the study program sends (SqlStudyStatements.h) parses to its golden tree. Statements
// built around a chosen name (examination, middle or main category, search text) have one golden with the
// first name of their list, and every other name must give the same tree with only that literal changed.
// QM_SQL_GOLDEN_OUT=<file> writes the outcomes as JSON instead of comparing.

#include "SqlParseTestSupport.h"
#include "SqlStudyStatements.h"

#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

namespace qm::sqltest
{
namespace
{

#define QM_STUDY(aName, aExpected) {aName, aExpected},
const std::map<std::string, std::string> kGoldens = {
#include "SqlStudyStatements.inc"
};
#undef QM_STUDY

std::string Replaced(std::string aText, const std::string& aFrom, const std::string& aTo)
{
    for (size_t at = aText.find(aFrom); at != std::string::npos; at = aText.find(aFrom, at + aTo.size()))
        aText.replace(at, aFrom.size(), aTo);
    return aText;
}

std::string Golden(const std::string& aName)
{
    auto found = kGoldens.find(aName);
    return found == kGoldens.end() ? "(no golden)" : found->second;
}

TEST(SqlParserStudyStatements, TheNameListsHaveTheProgramsCounts)
{
    EXPECT_EQ(ExamNames().size(), 66u);
    EXPECT_EQ(ExamNames()[24], u"2016年秋期セキュリティ1");
    EXPECT_EQ(ExamNames()[55], u"2009年春期セキュリティ2");
    EXPECT_EQ(kMiddleCategories.size(), 23u);
    EXPECT_EQ(kMainCategories.size(), 9u);
}

TEST(SqlParserStudyStatements, EveryStatementParsesToItsGolden)
{
    const char* goldenOut = std::getenv("QM_SQL_GOLDEN_OUT");
    TGoldenWriter golden;
    auto check = [&](const std::string& aName, const u16string& aText)
    {
        TParsedScript parsed(aText);
        const std::string outcome = parsed.Outcome();
        EXPECT_EQ(TParsedScript(aText, false).Outcome(), outcome)
            << aName << ": the memo changed the outcome";
        if (goldenOut)
            golden.Add(aName, outcome);
        else
        {
            EXPECT_EQ(outcome, Golden(aName)) << aName;
            EXPECT_EQ(outcome.rfind("error: ", 0), std::string::npos) << aName;
        }
    };
    for (const TStatement& statement : FixedStatements())
        check(statement.Name, statement.Text);
    for (const TTemplate& form : Templates())
        check(form.Name, form.Compose(form.Names->front()));
    if (goldenOut) golden.Write(goldenOut);
}

TEST(SqlParserStudyStatements, EveryChosenNameGivesTheTemplatesTree)
{
    if (std::getenv("QM_SQL_GOLDEN_OUT")) GTEST_SKIP();
    for (const TTemplate& form : Templates())
    {
        const std::string first = Utf16ToUtf8(form.Names->front());
        const std::string golden = Golden(form.Name);
        ASSERT_NE(golden.find(first), std::string::npos) << form.Name;
        for (const u16string& name : *form.Names)
            EXPECT_EQ(TParsedScript(form.Compose(name)).Outcome(), Replaced(golden, first, Utf16ToUtf8(name)))
                << form.Name << " with " << Utf16ToUtf8(name);
    }
}

// Names go into the text as typed: a quote in a search text ends the literal early, the closing quote
// of the statement then opens a literal that never ends, and the text is refused at that place.
TEST(SqlParserStudyStatements, AQuoteInTheSearchTextIsASyntaxError)
{
    const u16string text =
        Lines({u"SELECT * FROM qzsc WHERE quest_state like '%it's%' order by exam_name desc,number "});
    EXPECT_EQ(TParsedScript(text).Outcome(), "error: Invalid token: error at line 1 pos 51");
}

} // namespace
} // namespace qm::sqltest
