#pragma once
// The statements the study program sends, each one line of a query's SQL. A name or search text goes
// into its statement with every single quote doubled, so it stays one string literal.

#include <string>

namespace qm::app
{

// The status options of the selection panels, in their order.
enum class TQuestionStatus
{
    Unanswered,
    Wrong,
    Marked,
    All
};

inline constexpr char16_t cWrongMark[] = u"×";
inline constexpr char16_t cRightMark[] = u"○";
inline constexpr char16_t cReviewMark[] = u"◆";

// The window's queries as it starts.
inline constexpr char16_t cQuestSelectSql[] = u"select * from QZSC";
inline constexpr char16_t cMenuCountSql[] = u"select * from QZSC";
inline constexpr char16_t cHanteiRecordSql[] = u"update QZSC set hantei=:nowhantei where id=:nowid";
inline constexpr char16_t cCheckOnOffSql[] = u"update QZSC set ckmark=:nowckmark where id=:nowid";
inline constexpr char16_t cAnsDateRecordSql[] = u"update QZSC set study_date=:nowstudy_date where id=:nowid";
inline constexpr char16_t cPointSelectSql[] = u"select * from qzsc order by category_number,keyword,id";
// One question by its id, parameter "id".
inline constexpr char16_t cSingleQuestionSql[] = u"SELECT * FROM qzsc WHERE id=:id ";

// aText with every single quote doubled.
std::u16string QuotedText(const std::u16string& aText);

std::u16string AllSelection(TQuestionStatus aStatus);
std::u16string ExamSelection(const std::u16string& aExamName, TQuestionStatus aStatus);
std::u16string MiddleCategorySelection(const std::u16string& aCategory, TQuestionStatus aStatus);
std::u16string MainCategorySelection(const std::u16string& aCategory, TQuestionStatus aStatus);
std::u16string SearchSelection(const std::u16string& aText, TQuestionStatus aStatus);
// aOption: 0 today, 1 yesterday, 2 two days ago, 3 seven to three, 4 fourteen to eight, 5 fifteen and more.
std::u16string MistakeDaysSelection(int aOption);
// aOption: the bands 0 %, 1-19 %, 20-39 %, 40-59 %, 60-79 %, 80-100 %.
std::u16string RateBandSelection(int aOption);
// aOption: 0 to 6 for once to seven times, 7 for eight times and more.
std::u16string AnswerCountSelection(bool aCorrect, int aOption);
// aSize: 0 to 3 for 25, 50, 75, 100 questions; aKind: 0 all, 1 wrong at least once, 2 unanswered.
std::u16string RandomSelection(int aSize, int aKind);

} // namespace qm::app
