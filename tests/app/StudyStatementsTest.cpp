// The program's statements against the texts the SQL tests run, byte for byte.

#include "app/StudyStatements.h"
#include "tests/sql/SqlStudyStatements.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::test
{
namespace
{

using app::TQuestionStatus;
using std::u16string;

// Pairs each status with the word that the names of the SQL tests' statements end in, so one loop
// can build a name such as "all/wrong" and pass the matching enum value. Changing a word here
// breaks the lookup, not the SQL.
const std::pair<const char*, TQuestionStatus> cStatuses[] = {{"unanswered", TQuestionStatus::Unanswered},
                                                             {"wrong", TQuestionStatus::Wrong},
                                                             {"marked", TQuestionStatus::Marked},
                                                             {"all", TQuestionStatus::All}};

// Holds the SQL tests' fixed statements by name. GoogleTest builds a new fixture for each test, so
// the map is filled afresh every time and no test can affect another's lookups.
class StudyStatementsTest : public ::testing::Test
{
  protected:
    // Looks up the expected text by name and compares it with the program's line after
    // sqltest::Lines has put that line into the form the fixed texts have.
    void ExpectStatement(const std::string& aName, const u16string& aLine)
    {
        const auto found = fFixed.find(aName);
        // A missing name must stop here, since the next line dereferences the iterator. ASSERT
        // leaves only this helper: the calling test carries on with its next statement.
        ASSERT_NE(found, fFixed.end()) << aName;
        EXPECT_EQ(sqltest::Lines({aLine}), found->second) << aName;
    }

    std::map<std::string, u16string> fFixed = []
    {
        std::map<std::string, u16string> map;
        // emplace keeps the first entry when a name occurs twice, so a later duplicate would never
        // be compared.
        for (const sqltest::TStatement& s : sqltest::FixedStatements())
            map.emplace(s.Name, s.Text);
        return map;
    }();
};

TEST_F(StudyStatementsTest, FixedStatementsMatch)
{
    ExpectStatement("window/question selection", app::cQuestSelectSql);
    ExpectStatement("window/judgement update", app::cHanteiRecordSql);
    ExpectStatement("window/mark update", app::cCheckOnOffSql);
    ExpectStatement("window/study date update", app::cAnsDateRecordSql);
    ExpectStatement("window/key points", app::cPointSelectSql);
    ExpectStatement("single/by id", app::cSingleQuestionSql);
    for (const auto& [name, status] : cStatuses)
        ExpectStatement(std::string("all/") + name, app::AllSelection(status));
    // The order matters: a label's position is the index passed to MistakeDaysSelection, so "three
    // to seven" must stay at 3.
    const char* const days[] = {"today",          "yesterday",         "two days",
                                "three to seven", "eight to fourteen", "fifteen and more"};
    for (int i = 0; i < 6; ++i)
        ExpectStatement(std::string("days/") + days[i], app::MistakeDaysSelection(i));
    // Likewise ordered by index: band 2 is "20-39".
    const char* const bands[] = {"0", "1-19", "20-39", "40-59", "60-79", "80-100"};
    for (int i = 0; i < 6; ++i)
        ExpectStatement(std::string("rate/") + bands[i], app::RateBandSelection(i));
    // The index counts from 0 but the names count from 1: index 0 is checked against "count/wrong
    // 1" and index 7 against "count/wrong 8".
    for (int i = 0; i < 8; ++i)
    {
        ExpectStatement("count/wrong " + std::to_string(i + 1), app::AnswerCountSelection(false, i));
        ExpectStatement("count/correct " + std::to_string(i + 1), app::AnswerCountSelection(true, i));
    }
    const char* const sizes[] = {"25", "50", "75", "100"};
    // The first argument picks the size by position, the second the group: 0 all, 1 wrong once, 2
    // unanswered. RandomSelection(3, 1) is therefore compared with "random/wrong once 100".
    for (int i = 0; i < 4; ++i)
    {
        ExpectStatement(std::string("random/all ") + sizes[i], app::RandomSelection(i, 0));
        ExpectStatement(std::string("random/wrong once ") + sizes[i], app::RandomSelection(i, 1));
        ExpectStatement(std::string("random/unanswered ") + sizes[i], app::RandomSelection(i, 2));
    }
    EXPECT_THROW(app::MistakeDaysSelection(6), std::out_of_range);
    EXPECT_THROW(app::RandomSelection(4, 0), std::out_of_range);
}

TEST_F(StudyStatementsTest, NamedStatementsMatchForEveryName)
{
    using TCompose = u16string (*)(const u16string&, TQuestionStatus);
    // The four composers share one signature, so plain function pointers let a single loop cover
    // every panel.
    const std::pair<const char*, TCompose> panels[] = {{"exam", app::ExamSelection},
                                                       {"middle category", app::MiddleCategorySelection},
                                                       {"main category", app::MainCategorySelection},
                                                       {"search", app::SearchSelection}};
    int compared = 0;
    // Templates whose name is no panel and status pair, such as "exam/wrong", are passed over
    // without a failure, which is why the comparisons are counted.
    for (const sqltest::TTemplate& t : sqltest::Templates())
        for (const auto& [panel, compose] : panels)
            for (const auto& [status, value] : cStatuses)
                if (t.Name == std::string(panel) + "/" + status)
                    for (const u16string& name : *t.Names)
                    {
                        EXPECT_EQ(sqltest::Lines({compose(name, value)}), t.Compose(name)) << t.Name;
                        ++compared;
                    }
    // Each panel has four statuses, and each status is compared once per name in that panel's
    // list. A renamed or dropped template lowers the count and fails here instead of going
    // unnoticed.
    EXPECT_EQ(compared, 4 * int(sqltest::ExamNames().size() + sqltest::kMiddleCategories.size() +
                                sqltest::kMainCategories.size() + sqltest::kSearchTexts.size()));
}

TEST_F(StudyStatementsTest, StatisticsCountsAndKeyPointsMatch)
{
    ExpectStatement("statistics/per question", app::cQuestCRateSql);
    ExpectStatement("statistics/per question after an answer", app::cQuestCRateAfterAnswerSql);
    ExpectStatement("statistics/per middle category", app::cMcatCRateSql);
    ExpectStatement("statistics/per examination", app::cExamCRateSql);
    ExpectStatement("statistics/per answer day", app::cAnsDateCRateSql);
    ExpectStatement("statistics/study minutes", app::cDateStudyTimeSql);
    for (const auto& [name, status] : cStatuses)
        ExpectStatement(std::string("points/") + name, app::PointAllSelection(status));

    using app::TMenuCount;
    const std::pair<const char*, TMenuCount> counts[] = {{"questions", TMenuCount::Questions},
                                                         {"answered", TMenuCount::Answered},
                                                         {"correct", TMenuCount::Correct}};
    // A name absent from the map makes at() throw, which fails the test.
    for (const auto& [name, column] : counts)
        EXPECT_EQ(app::SqlText(app::MenuCountLines(column, u"")), fFixed.at(std::string("menu/all ") + name));

    // The totals come before the category rows in the fixed list; the rows are templates.
    int compared = 0;
    for (const sqltest::TTemplate& t : sqltest::Templates())
    {
        for (const auto& [name, column] : counts)
            if (t.Name == std::string("menu/") + name)
                for (const u16string& category : *t.Names)
                {
                    EXPECT_EQ(app::SqlText(app::MenuCountLines(column, category)), t.Compose(category));
                    ++compared;
                }
        for (const auto& [status, value] : cStatuses)
            if (t.Name == std::string("points by category/") + status)
                for (const u16string& category : *t.Names)
                {
                    EXPECT_EQ(sqltest::Lines({app::PointCategorySelection(category, value)}),
                              t.Compose(category));
                    ++compared;
                }
    }
    // Three counts and four statuses make seven templates, each run over 23 categories: 161
    // comparisons.
    EXPECT_EQ(compared, 7 * 23);
    // The composer returns separate lines, and index 2 is the WHERE line, where the quote in the
    // category must come out doubled.
    EXPECT_EQ(app::MenuCountLines(TMenuCount::Correct, u"O'Neil")[2], u"WHERE category='O''Neil' ");
    EXPECT_EQ(app::PointCategorySelection(u"O'Neil", TQuestionStatus::All),
              u"SELECT * FROM qzsc WHERE category='O''Neil' order by keyword,exam_name desc,number ");
}

TEST_F(StudyStatementsTest, InsertedTextDoublesSingleQuotes)
{
    // Each quote is doubled on its own, even in a run: two quotes, x and one quote become four, x
    // and two. Text without quotes, Japanese included, stays unchanged.
    const std::pair<u16string, u16string> cases[] = {
        {u"it's", u"it''s"}, {u"'", u"''"}, {u"''x'", u"''''x''"}, {u"暗号", u"暗号"}, {u"", u""}};
    for (const auto& [typed, quoted] : cases)
    {
        EXPECT_EQ(app::QuotedText(typed), quoted);
        // The wildcards and enclosing quotes are added around the already doubled text, so it's is
        // searched as '%it''s%'.
        EXPECT_EQ(app::SearchSelection(typed, TQuestionStatus::All),
                  u"SELECT * FROM qzsc WHERE quest_state like '%" + quoted +
                      u"%' order by exam_name desc,number ");
        EXPECT_EQ(app::ExamSelection(typed, TQuestionStatus::Wrong),
                  u"SELECT * FROM qzsc WHERE exam_name='" + quoted + u"' and hantei='×' order by id");
    }
}

} // namespace
} // namespace qm::test
