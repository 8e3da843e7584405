/*
 * Builds the statement texts as plain strings; nothing here runs them. AllStudyStatements gives
 * the whole set: it takes the list from FixedStatements, then runs each template's Compose over
 * the names that template points to. Each text goes through Lines, which puts in the line ends.
 * Blanks, letter case and sort columns differ between similar statements and are part of the text,
 * so they must not be tidied or merged.
 */
#pragma once
// Every SQL statement the study program sends, composed exactly as the program composes it: a query's
// SQL is a list of lines, sent as one text with CR LF after each line. Statements built around a chosen
// name (examination, middle or main category, search text) are templates over the program's lists.
// Shared by the parser's tests and its benchmark.

#include "platform/WideStrings.h"
#include "study/StudySchema.h"

#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace qm::sqltest
{

using std::u16string;

// The last line gets its CR LF too: "SELECT count(*)" and "FROM qzsc" become "SELECT
// count(*)\r\nFROM qzsc\r\n". An empty list gives an empty text.
inline u16string Lines(std::initializer_list<u16string> aLines)
{
    u16string text;
    for (const u16string& line : aLines)
        text += line + u"\r\n";
    return text;
}

// The examination names in the order of the program's list, and the middle and main categories in
// number order, as the study schema holds them.
inline std::vector<u16string> ExamNames()
{
    return {std::begin(study::cExamNames), std::end(study::cExamNames)};
}

inline const std::vector<u16string> kMiddleCategories = []
{
    std::vector<u16string> names;
    for (const study::TCategory& category : study::cCategories)
        names.emplace_back(category.Name);
    return names;
}();

inline const std::vector<u16string> kMainCategories = {std::begin(study::cMainCategories),
                                                       std::end(study::cMainCategories)};

// Search texts typed by a user: Japanese, full-width, LIKE wildcards, blanks.
inline const std::vector<u16string> kSearchTexts = {u"暗号", u"ＳＱＬ", u"100%", u"a_b", u"公開 鍵", u"　"};

// kWrong and kRight are compared with hantei, kMarked with ckmark. The "days" statements spell the
// wrong mark out in their own text, so a change here does not reach them.
inline const u16string kWrong = u"×";
inline const u16string kRight = u"○";
inline const u16string kMarked = u"◆";

struct TStatement
{
    std::string Name;
    u16string Text;
};

// The statements without a chosen name.
inline std::vector<TStatement> FixedStatements()
{
    std::vector<TStatement> list;
    // Wraps a statement of a single line. Statements of several lines are pushed to the list
    // directly, because each line needs its own CR LF.
    auto add = [&](std::string aName, u16string aText) {
        list.push_back({std::move(aName), Lines({aText})});
    };

    // The window's queries as designed.
    add("window/question selection", u"select * from QZSC");
    // The names after a colon are parameters and stay in the text as they are; no value is put in
    // here.
    add("window/judgement update", u"update QZSC set hantei=:nowhantei where id=:nowid");
    add("window/mark update", u"update QZSC set ckmark=:nowckmark where id=:nowid");
    add("window/study date update", u"update QZSC set study_date=:nowstudy_date where id=:nowid");
    add("window/key points", u"select * from qzsc order by category_number,keyword,id");

    // All questions by status.
    add("all/unanswered", u"SELECT * FROM qzsc WHERE HANTEI is null order by exam_name desc,number ");
    add("all/wrong", u"SELECT * FROM qzsc WHERE HANTEI='" + kWrong + u"' order by exam_name desc,number ");
    add("all/marked", u"SELECT * FROM qzsc WHERE CKMARK='" + kMarked + u"' order by exam_name desc,number ");
    add("all/all", u"SELECT * FROM qzsc order by exam_name desc,number ");

    // Wrong by days since the latest answer.
    add("days/today",
        u"SELECT * FROM qzsc WHERE study_date=current_date and hantei='×' order by exam_name desc,number ");
    // Both dates are cast to integers so that their difference is a number of days: yesterday is
    // the current date minus 1.
    add("days/yesterday", u"SELECT * FROM qzsc WHERE cast(study_date as integer)=(cast(current_date as "
                          u"integer)-1) and hantei='×' order by exam_name desc,number ");
    add("days/two days", u"SELECT * FROM qzsc WHERE cast(study_date as integer)=(cast(current_date as "
                         u"integer)-2) and hantei='×' order by exam_name desc,number");
    // Both ends are included, and the groups adjoin: an answer 7 days old belongs here, one of 8
    // days to the next group, and one of 15 days to the last.
    add("days/three to seven",
        u"SELECT * FROM qzsc WHERE (cast(current_date as integer)-cast(study_date as integer))>=3 and "
        u"(cast(current_date as integer)-cast(study_date as integer))<=7 and hantei='×' order by exam_name "
        u"desc,number");
    add("days/eight to fourteen",
        u"SELECT * FROM qzsc WHERE (cast(current_date as integer)-cast(study_date as integer))>=8 and "
        u"(cast(current_date as integer)-cast(study_date as integer))<=14 and hantei='×' order by exam_name "
        u"desc,number");
    add("days/fifteen and more",
        u"SELECT * FROM qzsc WHERE (cast(current_date as integer)-cast(study_date as "
        u"integer))>=15 and hantei='×' order by exam_name desc,number");

    // Correct-rate bands over the whole history.
    const u16string historyIds = u"SELECT * FROM qzsc WHERE id IN (SELECT id FROM \"qzsc:qzrecord\" group by "
                                 u"id,exam_name,number,category,keyword HAVING ";
    // The percentage of correct answers, from the rows of one group: 4 answers with sum(mis) 1
    // give (1-1/4)*100 = 75, which falls in the band 60-79.
    const u16string rate = u"(1-sum(mis)/count(id))*100";
    // From the second band up to the fifth the upper limit is excluded, so 79.5 still counts as
    // 60-79 while 80 belongs to the last band, which includes 100.
    const std::pair<const char*, u16string> bands[] = {{"0", rate + u"=0"},
                                                       {"1-19", rate + u">=1 AND " + rate + u"<20"},
                                                       {"20-39", rate + u">=20 AND " + rate + u"<40"},
                                                       {"40-59", rate + u">=40 AND " + rate + u"<60"},
                                                       {"60-79", rate + u">=60 AND " + rate + u"<80"},
                                                       {"80-100", rate + u">=80 AND " + rate + u"<=100"}};
    // historyIds ends at HAVING inside an open bracket, so whatever is appended must supply the
    // condition and then the closing bracket before the outer order by.
    for (const auto& [name, condition] : bands)
        add(std::string("rate/") + name,
            historyIds + condition + u" ) order by category_number,exam_name desc,number ");

    // Counts of wrong and correct answers.
    for (int n = 1; n <= 8; ++n)
    {
        const u16string count = Utf8ToUtf16(std::to_string(n));
        // Counts 1 to 7 are matched exactly; the last statement takes 8 and more.
        const u16string op = n == 8 ? u">=" : u"=";
        add("count/wrong " + std::to_string(n),
            historyIds + u"sum(mis)" + op + count + u" ) order by category_number,exam_name desc,number ");
        // Correct answers are the rows left after the mistakes: 5 answers with sum(mis) 2 match
        // "count/correct 3" and "count/wrong 2".
        add("count/correct " + std::to_string(n), historyIds + u"count(id)-sum(mis)" + op + count +
                                                      u") order by category_number,exam_name desc,number ");
    }

    // Random selections.
    for (const char16_t* top : {u"25", u"50", u"75", u"100"})
    {
        const std::string n = Utf16ToUtf8(top);
        // Each row gets a random value as key, and every use of this head ends in order by key, so
        // top keeps a random choice of rows and not the first ones of the table.
        const u16string head = u"SELECT top " + u16string(top) + u" *,rand() as key FROM qzsc ";
        add("random/all " + n, head + u"order by key");
        // The subquery keeps questions with at least one mistake in the history, whatever their
        // present hantei is.
        add("random/wrong once " + n,
            head + u"WHERE id IN (SELECT id FROM \"qzsc:qzrecord\" group by "
                   u"id,exam_name,number,category,keyword HAVING sum(mis)>=1 ) order by key");
        add("random/unanswered " + n, head + u"where hantei is null order by key");
    }

    add("single/by id", u"SELECT * FROM qzsc WHERE id=:id ");

    // Statistics.
    const u16string questRate =
        u"SELECT id,exam_name,number,category,keyword,count(id) as ansa,(count(id)-sum(mis)) as "
        u"coa,sum(mis) as misa,(1-sum(mis)/count(id))*100 as corate FROM \"qzsc:qzrecord\" group by "
        u"id,exam_name,number,category,keyword ";
    add("statistics/per question", questRate + u"order by corate,coa,category,keyword,id");
    // Differs from the statement before it only in the sort, which leaves out keyword.
    add("statistics/per question after an answer", questRate + u"order by corate,coa,category,id");
    // The rate is rounded here, unlike the one per question: 2 mistakes in 3 answers give 33.3
    // there and 33 here.
    add("statistics/per middle category",
        u"SELECT category_number,category_main,category,count(id) as ansa,(count(id)-sum(mis)) as "
        u"coa,sum(mis) as misa,round((1-sum(mis)/count(id))*100) as corate FROM \"qzsc:qzrecord\" group by "
        u"category_number,category_main,category order by category_number");
    add("statistics/per examination",
        u"SELECT exam_name,count(id) as ansa,(count(id)-sum(mis)) as coa,sum(mis) as "
        u"misa,round((1-sum(mis)/count(id))*100) as corate FROM \"qzsc:qzrecord\" group by exam_name order "
        u"by exam_name");
    // The rate is written as correct answers over all answers, which equals the
    // 1-sum(mis)/count(id) form used above: 3 of 4 gives 75. The column pass holds the constant 70
    // in every row.
    add("statistics/per answer day",
        u"SELECT study_date,count(id) as ansc,(count(id)-sum(mis)) as correctc,sum(mis) as "
        u"misc,round(((count(id)-sum(mis))/count(id))*100) as crate,70 as pass FROM \"qzsc:qzrecord\" group "
        u"by study_date");
    // Rows without a time are left out before grouping, so a day that has only such rows does not
    // appear in the result.
    add("statistics/study minutes", u"SELECT study_date,sum(study_sec)/60 as studymin FROM \"qzsc:gcount\" "
                                    u"where study_sec is not null group by study_date");

    // The totals row of the menu's category table.
    list.push_back({"menu/all questions", Lines({u"SELECT count(*)", u"FROM qzsc"})});
    list.push_back(
        {"menu/all answered", Lines({u"SELECT count(*)", u"FROM qzsc",
                                     u"WHERE hantei='" + kRight + u"' or hantei='" + kWrong + u"' "})});
    list.push_back(
        {"menu/all correct", Lines({u"SELECT count(*)", u"FROM qzsc", u"WHERE hantei='" + kRight + u"' "})});

    // Key points by status.
    add("points/unanswered",
        u"SELECT * FROM qzsc WHERE HANTEI is null order by category_number,keyword,exam_name desc,number ");
    add("points/wrong", u"SELECT * FROM qzsc WHERE HANTEI='" + kWrong +
                            u"' order by category_number,keyword,exam_name desc,number ");
    add("points/marked", u"SELECT * FROM qzsc WHERE CKMARK='" + kMarked +
                             u"' order by category_number,keyword,exam_name desc,number ");
    add("points/all", u"SELECT * FROM qzsc order by category_number,keyword,exam_name desc,number ");
    return list;
}

// A statement built around a chosen name.
struct TTemplate
{
    std::string Name;
    // Takes one name of the list and returns the finished text, line ends included.
    std::function<u16string(const u16string&)> Compose;
    // Not owned: the list must outlive the template, so it has to be a static or namespace-level
    // vector.
    const std::vector<u16string>* Names;
};

inline std::vector<TTemplate> Templates()
{
    // Static because the returned templates keep its address; a plain local would be gone when
    // they are used.
    static const std::vector<u16string> exams = ExamNames();
    std::vector<TTemplate> list;
    // Adds four templates for one panel, one for each status. The prefix ends inside an open SQL
    // string, the name follows, and aClose ends that string before the status condition and the
    // order.
    auto statuses = [&](const std::string& aPanel, const u16string& aPrefix, const u16string& aOrder,
                        const std::vector<u16string>* aNames, const u16string& aClose = u"'")
    {
        const std::pair<const char*, u16string> tails[] = {
            {"unanswered", aClose + u" and hantei is null " + aOrder},
            {"wrong", aClose + u" and hantei='" + kWrong + u"' " + aOrder},
            {"marked", aClose + u" and ckmark='" + kMarked + u"' " + aOrder},
            {"all", aClose + u" " + aOrder}};
        // The prefix and tail are copied into each function, since Compose is called after this
        // loop and its variables have ended.
        for (const auto& [status, tail] : tails)
            list.push_back({aPanel + "/" + status,
                            [prefix = aPrefix, tail = tail](const u16string& aName)
                            { return Lines({prefix + aName + tail}); },
                            aNames});
    };
    statuses("exam", u"SELECT * FROM qzsc WHERE exam_name='", u"order by id", &exams);
    statuses("middle category", u"SELECT * FROM qzsc WHERE category='", u"order by exam_name desc,number ",
             &kMiddleCategories);
    statuses("main category", u"SELECT * FROM qzsc WHERE category_main='",
             u"order by category_number,exam_name desc,number ", &kMainCategories);
    // The name goes between the two % signs unchanged, so the text 100% gives like '%100%%', and
    // aClose has to bring the second % along with the quote.
    statuses("search", u"SELECT * FROM qzsc WHERE quest_state like '%", u"order by exam_name desc,number ",
             &kSearchTexts, u"%'");
    // The same filter as the middle category panel; only the sort differs, with keyword first.
    statuses("points by category", u"SELECT * FROM qzsc WHERE category='",
             u"order by keyword,exam_name desc,number ", &kMiddleCategories);

    // Captures nothing, so the [=] functions below can hold their own copy of it and still work
    // after Templates returns.
    auto categoryLines = [](const u16string& aName) -> std::vector<u16string> {
        return {u"SELECT count(*)", u"FROM qzsc", u"WHERE category='" + aName + u"' "};
    };
    list.push_back({"menu/questions",
                    [=](const u16string& aName)
                    {
                        const auto lines = categoryLines(aName);
                        return Lines({lines[0], lines[1], lines[2]});
                    },
                    &kMiddleCategories});
    list.push_back({"menu/answered",
                    [=](const u16string& aName)
                    {
                        const auto lines = categoryLines(aName);
                        // The brackets are needed because and binds tighter than or: without them,
                        // wrong answers of every other category would be counted too.
                        return Lines({lines[0], lines[1], lines[2],
                                      u"and (hantei='" + kRight + u"' or hantei='" + kWrong + u"') "});
                    },
                    &kMiddleCategories});
    list.push_back({"menu/correct",
                    [=](const u16string& aName)
                    {
                        const auto lines = categoryLines(aName);
                        return Lines({lines[0], lines[1], lines[2], u"and hantei='" + kRight + u"' "});
                    },
                    &kMiddleCategories});
    return list;
}

// Every statement: the fixed ones, then each template with every name of its list.
inline std::vector<TStatement> AllStudyStatements()
{
    std::vector<TStatement> list = FixedStatements();
    // The label joins template and name, as in "search/wrong 100%". The six search texts under
    // four statuses alone make 24 statements, so a name added to a list adds one statement for
    // each template using that list.
    for (const TTemplate& form : Templates())
        for (const u16string& name : *form.Names)
            list.push_back({form.Name + " " + Utf16ToUtf8(name), form.Compose(name)});
    return list;
}

} // namespace qm::sqltest
