// The sample question bank's file and its reader.

#include "AppTestSupport.h"

#include "study/StudySchema.h"
#include "tools/studydb/StudyBank.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace qm::test
{
namespace
{

using study::TBankQuestion;

// One pass checks each question by itself and gathers the sets and tallies that are judged after
// the loop, so a fault in a single question is reported with its id.
TEST(StudyBankTest, TheDeliveredBankCoversTheStudyProgramsLists)
{
    const std::vector<TBankQuestion> bank = study::ReadQuestionBank(cBankFile);
    ASSERT_GE(bank.size(), 50u);
    std::set<int32_t> categories;
    std::set<std::u16string> exams;
    std::map<std::u16string, int> answers;
    std::set<std::pair<std::u16string, int32_t>> numbers;
    int questionFigures = 0, explainFigures = 0, pointsWithBreaks = 0;
    bool commaAndQuote = false, ideographicBlank = false;
    for (const TBankQuestion& q : bank)
    {
        categories.insert(q.CategoryNumber);
        exams.insert(q.ExamName);
        ++answers[q.Correct];
        // The insert reports false for a pair already in the set: a number may recur in another
        // examination, but not within the same one.
        EXPECT_TRUE(numbers.insert({q.ExamName, q.Number}).second) << "question " << q.Id;
        for (const char16_t* choice : {u"ア", u"イ", u"ウ", u"エ"})
            EXPECT_NE(q.Answer.find(choice), std::u16string::npos) << "question " << q.Id;
        EXPECT_FALSE(q.QuestState.empty() || q.ExplainState.empty() || q.Point.empty())
            << "question " << q.Id;
        questionFigures += !q.QuestFig.empty();
        explainFigures += !q.ExplainFig.empty();
        pointsWithBreaks += q.Point.find(u"\r\n") != std::u16string::npos;
        // The comma and the quotation mark have to stand in the same keyword; one in each of two
        // keywords does not count.
        commaAndQuote |=
            q.Keyword.find(u',') != std::u16string::npos && q.Keyword.find(u'"') != std::u16string::npos;
        ideographicBlank |= q.Keyword == u"\u3000";
    }
    EXPECT_EQ(categories.size(), size_t(study::cCategoryCount));
    EXPECT_GE(exams.size(), 12u);
    // The map holds only choices that were seen, so a choice that is never correct would be
    // missing from the loop below instead of counting as 0. This size check catches that case.
    ASSERT_EQ(answers.size(), 4u);
    // The division drops the remainder: with 50 to 54 questions each choice must be the correct
    // one at least 10 times.
    for (const auto& [choice, count] : answers)
        EXPECT_GE(count, int(bank.size()) / 5);
    EXPECT_GE(questionFigures, 2);
    EXPECT_GE(explainFigures, 2);
    EXPECT_GE(pointsWithBreaks, 10);
    EXPECT_TRUE(commaAndQuote);
    EXPECT_TRUE(ideographicBlank);
    // Figures are PNG images.
    for (const TBankQuestion& q : bank)
        for (const std::vector<uint8_t>* figure : {&q.QuestFig, &q.ExplainFig})
        {
            if (!figure->empty())
            {
                EXPECT_EQ(std::string(figure->begin(), figure->begin() + 4), "\x89PNG")
                    << "question " << q.Id;
            }
        }
}

const char cValid[] = "# a bank\n"
                      "\n"
                      "[question]\n"
                      "id: 7\n"
                      "exam_name: 2010年秋期セキュリティ1\n"
                      "number: 3\n"
                      "category_number: 23\n"
                      "keyword: \xe3\x80\x80\n"
                      "correct: エ\n"
                      "quest_state:\n"
                      "| first line\n"
                      "|\n"
                      "| third: line\n"
                      "answer: ア イ ウ エ\n"
                      "explain_state: why\n"
                      "point:\n"
                      "|   indented\n";

class StudyBankReaderTest : public ::testing::Test
{
  protected:
    // Replaces the same bank.txt on each call. Binary mode keeps the line ends as given, and the
    // temporary stream is closed at the end of its statement, before a caller can read the file.
    std::filesystem::path Write(const std::string& aText)
    {
        const std::filesystem::path file = fFolder.Path() / "bank.txt";
        std::ofstream(file, std::ios::binary) << aText;
        return file;
    }

    TScratchFolder fFolder{"qm_test_bank"};
};

TEST_F(StudyBankReaderTest, ReadsFieldsAsTheyStand)
{
    // The figure lies beside bank.txt and the bank gives only its file name, so the name has to be
    // resolved against the bank's folder.
    std::ofstream(fFolder.Path() / "f.png", std::ios::binary) << "\x89PNG-bytes";
    // The second question is the valid text from its id line on, with the character at index 4 of
    // "id: 7" made an 8. The quest_fig line comes before the second heading and so belongs to
    // question 7 alone. The CR LF ends around that heading mix both line ends in one file.
    const std::vector<TBankQuestion> bank = study::ReadQuestionBank(
        Write(std::string(cValid) + "quest_fig: f.png\r\n\r\n[question]\r\n" +
              std::string(cValid).substr(std::string(cValid).find("id: 7")).replace(4, 1, "8")));
    ASSERT_EQ(bank.size(), 2u);
    const TBankQuestion& q = bank[0];
    EXPECT_EQ(q.Id, 7);
    EXPECT_EQ(q.ExamName, u"2010年秋期セキュリティ1");
    EXPECT_EQ(q.Number, 3);
    EXPECT_EQ(q.CategoryNumber, 23);
    EXPECT_EQ(q.Keyword, u"\u3000");
    EXPECT_EQ(q.Correct, u"エ");
    // Block lines are joined with CR LF although the file has LF here, a lone bar gives an empty
    // line, and a colon inside a block starts no field.
    EXPECT_EQ(q.QuestState, u"first line\r\n\r\nthird: line");
    EXPECT_EQ(q.Answer, u"ア イ ウ エ");
    // Just the bar and one blank are removed: of the three blanks after the bar, two remain.
    EXPECT_EQ(q.Point, u"  indented");
    EXPECT_EQ(std::string(q.QuestFig.begin(), q.QuestFig.end()), "\x89PNG-bytes");
    EXPECT_TRUE(q.ExplainFig.empty());
    EXPECT_EQ(bank[1].Id, 8);
    EXPECT_TRUE(bank[1].QuestFig.empty());
}

TEST_F(StudyBankReaderTest, NamesTheLineOfTheFirstFault)
{
    const std::string valid = cValid;
    auto replaced = [&](const std::string& aFrom, const std::string& aTo)
    {
        // Changes the first occurrence only. If aFrom is not found, replace throws out_of_range,
        // so a case that no longer fits the base text fails instead of testing an unchanged bank.
        std::string text = valid;
        text.replace(text.find(aFrom), aFrom.size(), aTo);
        return text;
    };
    const struct
    {
        std::string Text;
        std::string Message;
    } cases[] = {
        {replaced("[question]", "[questions]"), ":3: \"[question]\" expected"},
        {replaced("number: 3", "numbr: 3"), ":6: unknown field numbr"},
        {replaced("number: 3", "number: 3x"), ":6: a number expected, not \"3x\""},
        {replaced("number: 3", "number:3"), ":6: a blank after the colon expected"},
        {replaced("category_number: 23", "category_number: 24"), ":7: category number 24 is not 1 to 23"},
        {replaced("2010年秋期セキュリティ1", "2010年秋期"),
         ":5: examination \"2010年秋期\" is not in the list"},
        {replaced("correct: エ", "correct: オ"), ":9: correct choice \"オ\" is not ア, イ, ウ or エ"},
        {replaced("correct: エ\n", ""), ":3: field correct is missing"},
        {replaced("| first line", "|first line"), ":11: \"| \" expected"},
        {replaced("keyword:", "number: 4\nkeyword:"), ":8: field number is repeated"},
        {valid + "explain_fig: none.png\n", ":18: figure none.png cannot be read"},
        {valid + "\n[question]\n" + valid.substr(valid.find("id: 7")), ":19: id 7 is repeated"},
    };
    for (const auto& c : cases)
    {
        const std::filesystem::path file = Write(c.Text);
        try
        {
            study::ReadQuestionBank(file);
            ADD_FAILURE() << "accepted: " << c.Message;
        }
        catch (const std::runtime_error& e)
        {
            // The whole message is compared, beginning with the file's path, so a different fault
            // found earlier in the text does not pass.
            EXPECT_EQ(e.what(), file.string() + c.Message);
        }
    }
}

} // namespace
} // namespace qm::test
