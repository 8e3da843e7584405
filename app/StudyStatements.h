#pragma once
// The statements the study program sends, each one line of a query's SQL. A name or search text goes
// into its statement with every single quote doubled, so it stays one string literal.

#include <string>
#include <vector>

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

// The statistics queries. The per-question query is ordered by keyword at start-up and without it after
// an answer.
inline constexpr char16_t cQuestCRateSql[] =
    u"SELECT id,exam_name,number,category,keyword,count(id) as ansa,(count(id)-sum(mis)) as coa,sum(mis) as "
    u"misa,(1-sum(mis)/count(id))*100 as corate FROM \"qzsc:qzrecord\" group by "
    u"id,exam_name,number,category,keyword order by corate,coa,category,keyword,id";
inline constexpr char16_t cQuestCRateAfterAnswerSql[] =
    u"SELECT id,exam_name,number,category,keyword,count(id) as ansa,(count(id)-sum(mis)) as coa,sum(mis) as "
    u"misa,(1-sum(mis)/count(id))*100 as corate FROM \"qzsc:qzrecord\" group by "
    u"id,exam_name,number,category,keyword order by corate,coa,category,id";
inline constexpr char16_t cMcatCRateSql[] =
    u"SELECT category_number,category_main,category,count(id) as ansa,(count(id)-sum(mis)) as coa,sum(mis) "
    u"as misa,round((1-sum(mis)/count(id))*100) as corate FROM \"qzsc:qzrecord\" group by "
    u"category_number,category_main,category order by category_number";
inline constexpr char16_t cExamCRateSql[] =
    u"SELECT exam_name,count(id) as ansa,(count(id)-sum(mis)) as coa,sum(mis) as "
    u"misa,round((1-sum(mis)/count(id))*100) as corate FROM \"qzsc:qzrecord\" group by exam_name order by "
    u"exam_name";
inline constexpr char16_t cAnsDateCRateSql[] =
    u"SELECT study_date,count(id) as ansc,(count(id)-sum(mis)) as correctc,sum(mis) as "
    u"misc,round(((count(id)-sum(mis))/count(id))*100) as crate,70 as pass FROM \"qzsc:qzrecord\" group by "
    u"study_date";
inline constexpr char16_t cDateStudyTimeSql[] =
    u"SELECT study_date,sum(study_sec)/60 as studymin FROM \"qzsc:gcount\" where study_sec is not null "
    u"group by study_date";

// The columns of the menu's category table that count questions.
enum class TMenuCount
{
    Questions,
    Answered,
    Correct
};

// The SQL lines counting one column for middle category aCategory; an empty name counts over all
// questions (the total row).
std::vector<std::u16string> MenuCountLines(TMenuCount aColumn, const std::u16string& aCategory);

// Key points of all questions by status.
std::u16string PointAllSelection(TQuestionStatus aStatus);
// Key points of one middle category by status.
std::u16string PointCategorySelection(const std::u16string& aCategory, TQuestionStatus aStatus);

// A query's SQL lines as the client sends them: one text, each line ended by CR LF.
std::u16string SqlText(const std::vector<std::u16string>& aLines);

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
