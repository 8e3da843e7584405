/*
 * Builds the SQL text for selecting and counting questions. The selection functions join a fixed
 * head, a condition and an order; StatusTail finishes those with a chosen name, StatusSelection
 * those without one. Names and search text pass through QuotedText before they enter a literal,
 * and option numbers pass through Checked before they index a table.
 */
#include "app/StudyStatements.h"

#include <stdexcept>

namespace qm::app
{
namespace
{

using std::u16string;

// Callers that sort by something else first use substr(9) to drop the nine characters of "order by
// " and append the rest, so this text must keep that beginning.
const u16string cOrderByExam = u"order by exam_name desc,number ";

// The tail after a chosen name: its closing quote, the status condition and the order.
u16string StatusTail(const u16string& aClose, TQuestionStatus aStatus, const u16string& aOrder)
{
    switch (aStatus)
    {
    case TQuestionStatus::Unanswered:
        return aClose + u" and hantei is null " + aOrder;
    case TQuestionStatus::Wrong:
        return aClose + u" and hantei='" + cWrongMark + u"' " + aOrder;
    case TQuestionStatus::Marked:
        return aClose + u" and ckmark='" + cReviewMark + u"' " + aOrder;
    case TQuestionStatus::All:
        break;
    }
    return aClose + u" " + aOrder;
}

// Left open after HAVING: the caller must add a condition on the grouped history and the closing
// parenthesis.
const u16string cHistoryIds = u"SELECT * FROM qzsc WHERE id IN (SELECT id FROM \"qzsc:qzrecord\" group by "
                              u"id,exam_name,number,category,keyword HAVING ";

// Returns the option unchanged if it is from 0 to aCount - 1, and throws before a table is read
// out of range.
int Checked(int aOption, int aCount)
{
    if (aOption < 0 || aOption >= aCount) throw std::out_of_range("selection option out of range");
    return aOption;
}

// Every question of a status, in the order aOrder gives.
u16string StatusSelection(TQuestionStatus aStatus, const u16string& aOrder)
{
    switch (aStatus)
    {
    case TQuestionStatus::Unanswered:
        return u"SELECT * FROM qzsc WHERE HANTEI is null " + aOrder;
    case TQuestionStatus::Wrong:
        return u"SELECT * FROM qzsc WHERE HANTEI='" + u16string(cWrongMark) + u"' " + aOrder;
    case TQuestionStatus::Marked:
        return u"SELECT * FROM qzsc WHERE CKMARK='" + u16string(cReviewMark) + u"' " + aOrder;
    case TQuestionStatus::All:
        break;
    }
    return u"SELECT * FROM qzsc " + aOrder;
}

} // namespace

// For example, it's becomes it''s. The reserved size is only a starting point, since each quote
// adds a character.
u16string QuotedText(const u16string& aText)
{
    u16string quoted;
    quoted.reserve(aText.size());
    for (char16_t c : aText)
    {
        quoted += c;
        if (c == u'\'') quoted += c;
    }
    return quoted;
}

u16string AllSelection(TQuestionStatus aStatus)
{
    return StatusSelection(aStatus, cOrderByExam);
}

u16string ExamSelection(const u16string& aExamName, TQuestionStatus aStatus)
{
    return u"SELECT * FROM qzsc WHERE exam_name='" + QuotedText(aExamName) +
           StatusTail(u"'", aStatus, u"order by id");
}

u16string MiddleCategorySelection(const u16string& aCategory, TQuestionStatus aStatus)
{
    return u"SELECT * FROM qzsc WHERE category='" + QuotedText(aCategory) +
           StatusTail(u"'", aStatus, cOrderByExam);
}

u16string MainCategorySelection(const u16string& aCategory, TQuestionStatus aStatus)
{
    return u"SELECT * FROM qzsc WHERE category_main='" + QuotedText(aCategory) +
           StatusTail(u"'", aStatus, u"order by category_number," + cOrderByExam.substr(9));
}

// The percent signs on both sides find the text anywhere in quest_state; an empty text gives '%%',
// which matches every non-null value.
u16string SearchSelection(const u16string& aText, TQuestionStatus aStatus)
{
    return u"SELECT * FROM qzsc WHERE quest_state like '%" + QuotedText(aText) +
           StatusTail(u"%'", aStatus, cOrderByExam);
}

// The statements are built once, on the first call. They stay right after midnight because
// current_date is worked out by the database, not here. A mistake 5 days old meets option 3, as 5
// lies from 3 to 7.
u16string MistakeDaysSelection(int aOption)
{
    static const u16string cDays = u"(cast(current_date as integer)-cast(study_date as integer))";
    static const u16string cStatements[] = {
        u"SELECT * FROM qzsc WHERE study_date=current_date and hantei='×' " + cOrderByExam,
        u"SELECT * FROM qzsc WHERE cast(study_date as integer)=(cast(current_date as integer)-1) and "
        u"hantei='×' " +
            cOrderByExam,
        u"SELECT * FROM qzsc WHERE cast(study_date as integer)=(cast(current_date as integer)-2) and "
        u"hantei='×' "
        u"order by exam_name desc,number",
        u"SELECT * FROM qzsc WHERE " + cDays + u">=3 and " + cDays +
            u"<=7 and hantei='×' order by exam_name desc,number",
        u"SELECT * FROM qzsc WHERE " + cDays + u">=8 and " + cDays +
            u"<=14 and hantei='×' order by exam_name desc,number",
        u"SELECT * FROM qzsc WHERE " + cDays + u">=15 and hantei='×' order by exam_name desc,number"};
    return cStatements[Checked(aOption, 6)];
}

// Above the zero band each lower limit is included, and the upper one is excluded except for the
// last band. A rate of 75 meets option 4, while exactly 80 goes to option 5.
u16string RateBandSelection(int aOption)
{
    static const u16string r = u"(1-sum(mis)/count(id))*100";
    static const u16string cConditions[] = {r + u"=0",
                                            r + u">=1 AND " + r + u"<20",
                                            r + u">=20 AND " + r + u"<40",
                                            r + u">=40 AND " + r + u"<60",
                                            r + u">=60 AND " + r + u"<80",
                                            r + u">=80 AND " + r + u"<=100"};
    return cHistoryIds + cConditions[Checked(aOption, 6)] + u" ) order by category_number," +
           cOrderByExam.substr(9);
}

u16string AnswerCountSelection(bool aCorrect, int aOption)
{
    const int n = Checked(aOption, 8) + 1;
    // One character is enough because n runs from 1 to 8. Option 2 gives =3 and option 7 gives
    // >=8.
    const u16string count = (n == 8 ? u">=" : u"=") + u16string(1, char16_t(u'0' + n));
    const u16string condition = aCorrect ? u"count(id)-sum(mis)" + count : u"sum(mis)" + count + u" ";
    return cHistoryIds + condition + u") order by category_number," + cOrderByExam.substr(9);
}

// Each row gets a random key and the statement sorts by it, so top takes a random sample; fewer
// matching rows give a smaller one. Size 1 with kind 2 asks for 50 questions whose hantei is null.
u16string RandomSelection(int aSize, int aKind)
{
    static const u16string cSizes[] = {u"25", u"50", u"75", u"100"};
    const u16string head = u"SELECT top " + cSizes[Checked(aSize, 4)] + u" *,rand() as key FROM qzsc ";
    switch (Checked(aKind, 3))
    {
    case 0:
        return head + u"order by key";
    case 1:
        return head +
               u"WHERE id IN (SELECT id FROM \"qzsc:qzrecord\" group by id,exam_name,number,category,keyword "
               u"HAVING sum(mis)>=1 ) order by key";
    default:
        break;
    }
    return head + u"where hantei is null order by key";
}

std::vector<u16string> MenuCountLines(TMenuCount aColumn, const u16string& aCategory)
{
    std::vector<u16string> lines = {u"SELECT count(*)", u"FROM qzsc"};
    const u16string right = u"hantei='" + u16string(cRightMark) + u"'";
    const u16string answered = right + u" or hantei='" + cWrongMark + u"'";
    if (aCategory.empty())
    {
        if (aColumn == TMenuCount::Answered) lines.push_back(u"WHERE " + answered + u" ");
        if (aColumn == TMenuCount::Correct) lines.push_back(u"WHERE " + right + u" ");
        return lines;
    }
    lines.push_back(u"WHERE category='" + QuotedText(aCategory) + u"' ");
    // The parentheses are needed because AND binds tighter than OR: without them, wrong answers of
    // every category would be counted.
    if (aColumn == TMenuCount::Answered) lines.push_back(u"and (" + answered + u") ");
    if (aColumn == TMenuCount::Correct) lines.push_back(u"and " + right + u" ");
    return lines;
}

// The full order is category_number, keyword, exam_name descending, number, which keeps questions
// of one keyword together within a category.
u16string PointAllSelection(TQuestionStatus aStatus)
{
    return StatusSelection(aStatus, u"order by category_number,keyword," + cOrderByExam.substr(9));
}

u16string PointCategorySelection(const u16string& aCategory, TQuestionStatus aStatus)
{
    return u"SELECT * FROM qzsc WHERE category='" + QuotedText(aCategory) +
           StatusTail(u"'", aStatus, u"order by keyword," + cOrderByExam.substr(9));
}

// The line ends also separate words: "SELECT count(*)" and "FROM qzsc" have no space between them.
// No lines give an empty text.
u16string SqlText(const std::vector<u16string>& aLines)
{
    u16string text;
    for (const u16string& line : aLines)
        text += line + u"\r\n";
    return text;
}

} // namespace qm::app
