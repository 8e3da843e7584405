/*
 * Answers the study window's queries by computing them in C++ from the question, answer and run
 * tables; the SQL text is recorded and compared but not executed. ExecSql changes one field of one
 * question, while Open picks a computation by query and returns a dataset placed on its first row.
 * Both add to Calls before doing anything else. Source tables come from Table and computed rows go
 * into the table that Result keeps for each query, so a later Open of the same query overwrites
 * the dataset returned before. Menu counts also live on between calls, in fCounts.
 */
#include "ReferenceQueries.h"

#include "app/StudyStatements.h"
#include "client/dataset/Field.h"
#include "client/qmdbDatabase.h"
#include "platform/Exceptions.h"
#include "study/StudySchema.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qm::test
{
namespace
{

using app::TStudyQuery;
using std::u16string;

// One answer copied out of the answer table, so that the rate queries can group and sort plain
// values without moving a dataset cursor.
struct THistoryRow
{
    int32_t Id = 0, Number = 0, CategoryNumber = 0;
    u16string ExamName, Category, CategoryMain, Keyword;
    double Mis = 0;
    TDateTime StudyDate = 0;
};

// Sums the answers of one group. With 4 answers and a Mis total of 1, Correct gives 3 and Rate
// gives (1 - 1/4) * 100 = 75. Rate divides by Count, so it needs at least one Add before it; the
// groups below keep to this because an entry is created only in the expression that adds to it.
struct TTally
{
    int32_t Count = 0;
    double Mis = 0;
    void Add(double aMis)
    {
        ++Count;
        Mis += aMis;
    }
    double Correct() const { return Count - Mis; }
    double Rate() const { return (1 - Mis / Count) * 100; }
};

u16string Text(TDataSet& aTable, const char16_t* aField)
{
    return aTable.FieldByName(aField)->AsString();
}

// Finds a parameter by its exact name, case included; the first match wins if a name occurs twice.
// The result refers into aParams, so it must not outlive that list. A missing name raises an
// exception, which makes a wrongly built call fail in the test instead of going on with a default.
const Variant& Param(const app::TSqlParams& aParams, const u16string& aName)
{
    for (const auto& [name, value] : aParams)
        if (name == aName) return value;
    throw Exception(u"no parameter " + aName);
}

// Columns of the per-question rates as name, type and size; the size is given only for the string
// columns. The names must match those filled in for qryQuestCRate below.
const std::vector<std::tuple<u16string, TFieldType, int>> cQuestRateFields = {
    {u"id", ftInteger, 0},          {u"exam_name", ftWideString, 30},
    {u"number", ftInteger, 0},      {u"category", ftWideString, 30},
    {u"keyword", ftWideString, 60}, {u"ansa", ftInteger, 0},
    {u"coa", ftFloat, 0},           {u"misa", ftFloat, 0},
    {u"corate", ftFloat, 0}};

} // namespace

TReferenceQueries::TReferenceQueries(TqmDatabase& aDatabase) : fDatabase(aDatabase) {}

TReferenceQueries::~TReferenceQueries() = default;

TqmTable& TReferenceQueries::Table(const u16string& aName, const u16string& aUse)
{
    // The key joins name and use, so one table can be open under two uses with separate cursors.
    // Asking again for the same name and use gives back the same object, closed and reopened, so a
    // position held from an earlier call is lost.
    auto& owned = fTables[aName + u"/" + aUse];
    if (!owned)
    {
        owned.reset(qmNew<TqmTable>(nullptr));
        owned->SetDatabase(&fDatabase);
        owned->SetTableName(aName);
    }
    // Opened anew, so it reads what the window's own datasets have posted.
    owned->Close();
    owned->Open();
    return *owned;
}

// Gives the query's temporary table, open and without rows. The columns are created at the first
// call only; later calls empty the table and ignore aFields, so a query must pass the same columns
// each time.
TqmTable& TReferenceQueries::Result(TStudyQuery aQuery,
                                    const std::vector<std::tuple<u16string, TFieldType, int>>& aFields)
{
    auto& owned = fResults[aQuery];
    if (!owned)
    {
        owned.reset(qmNew<TqmTable>(nullptr));
        owned->SetDatabase(&fDatabase);
        // The name follows the enumerator's value: 0 gives ref_a, 2 gives ref_c. That keeps the
        // tables of different queries apart in the temporary database.
        owned->SetTableName(u"ref_" + u16string(1, char16_t(u'a' + int(aQuery))));
    }
    TqmTable& table = *owned;
    // No field definitions means the table has not been created yet. Adding them again on a later
    // call would repeat the columns.
    if (table.FieldDefs().Count() == 0)
    {
        for (const auto& [name, type, size] : aFields)
            table.FieldDefs().Add(name, type, size);
        table.CreateTable(tsTempDatabase, true);
    }
    else
        table.EmptyTable();
    table.Open();
    return table;
}

// Plays an UPDATE of the window on the question whose id is in the parameter nowid. The query
// alone decides which field is written; the statement's text is only logged. As the logging comes
// first, a call that ends in an exception is still found in Calls.
void TReferenceQueries::ExecSql(TStudyQuery aQuery, const std::vector<u16string>& aLines,
                                const app::TSqlParams& aParams)
{
    Calls.push_back({aQuery, app::SqlText(aLines), aParams});
    TqmTable& questions = Table(study::cQuestionTable);
    const int32_t id = int32_t(Param(aParams, u"nowid").AsDouble());
    if (!questions.Locate(u"id", Variant(id), {})) throw Exception(u"no question " + Text(questions, u"id"));
    questions.Edit();
    switch (aQuery)
    {
    case TStudyQuery::qryHanteiRecord:
        questions.FieldByName(u"hantei")->SetAsString(Param(aParams, u"nowhantei").AsString());
        break;
    case TStudyQuery::qryCheckOnOff:
        questions.FieldByName(u"ckmark")->SetAsString(Param(aParams, u"nowckmark").AsString());
        break;
    case TStudyQuery::qryAnsDateRecord:
        questions.FieldByName(u"study_date")->SetAsDateTime(Param(aParams, u"nowstudy_date").AsDate());
        break;
    default:
        throw Exception(u"not an UPDATE of the window");
    }
    questions.Post();
}

// Logs the call, then works out the rows. The first four queries return early from their own
// sources; the others share one reading of the answers and are told apart in the switch. The
// returned dataset belongs to this object.
TDataSet& TReferenceQueries::Open(TStudyQuery aQuery, const std::vector<u16string>& aLines,
                                  const app::TSqlParams& aParams)
{
    const u16string text = app::SqlText(aLines);
    Calls.push_back({aQuery, text, aParams});
    // The whole question table is returned: conditions and parameters of the statement are logged
    // but do not narrow the rows.
    if (aQuery == TStudyQuery::qryQuestSelect)
    {
        // Its own dataset, so the updates do not move the question shown.
        TqmTable& questions = Table(study::cQuestionTable, u"selection");
        questions.First();
        return questions;
    }
    if (aQuery == TStudyQuery::qryPointSelect)
    {
        TqmTable& result = Result(aQuery, {{u"category_number", ftInteger, 0},
                                           {u"category_main", ftWideString, 30},
                                           {u"category", ftWideString, 30},
                                           {u"keyword", ftWideString, 60},
                                           {u"id", ftInteger, 0},
                                           {u"exam_name", ftWideString, 30},
                                           {u"point", ftWideMemo, 0},
                                           {u"quest_state", ftWideMemo, 0},
                                           {u"quest_fig", ftGraphic, 0}});
        // These rows are not computed but copied from PointRows in the order given there. The
        // column quest_fig exists in the result but gets no value.
        for (const TPointRow& row : PointRows)
        {
            result.Append();
            result.FieldByName(u"category_number")->SetAsInteger(row.CategoryNumber);
            result.FieldByName(u"category_main")->SetAsString(row.CategoryMain);
            result.FieldByName(u"category")->SetAsString(row.Category);
            result.FieldByName(u"keyword")->SetAsString(row.Keyword);
            result.FieldByName(u"id")->SetAsInteger(row.Id);
            result.FieldByName(u"exam_name")->SetAsString(row.ExamName);
            result.FieldByName(u"point")->SetAsString(row.Point);
            result.FieldByName(u"quest_state")->SetAsString(row.QuestState);
            result.Post();
        }
        result.First();
        return result;
    }
    if (aQuery == TStudyQuery::qryMenuCount)
    {
        // All counts from one reading of the questions, at the first count of each refresh.
        const u16string first =
            app::SqlText(app::MenuCountLines(app::TMenuCount::Questions, study::cCategories[0].Name));
        // The statement's text tells which count is wanted. Only the first count, or an empty
        // cache, starts a new reading; the other texts are answered from fCounts. A changed hantei
        // therefore shows up in the counts only after the first one has been asked for again.
        if (text == first || fCounts.empty())
        {
            fCounts.clear();
            TqmTable& questions = Table(study::cQuestionTable);
            std::vector<std::pair<u16string, u16string>> rows;
            for (questions.First(); !questions.Eof(); questions.Next())
                rows.emplace_back(Text(questions, u"category"), Text(questions, u"hantei"));
            // Each column gets one more row than there are categories; that last row has an empty
            // category and counts over all of them.
            for (int column = 0; column < 3; ++column)
                for (int row = 0; row <= study::cCategoryCount; ++row)
                {
                    const u16string category =
                        row < study::cCategoryCount ? study::cCategories[row].Name : u"";
                    // The lookup creates the entry at 0, so a category without questions still has
                    // a valid count instead of ending in the exception below.
                    int32_t& count =
                        fCounts[app::SqlText(app::MenuCountLines(app::TMenuCount(column), category))];
                    for (const auto& [inCategory, hantei] : rows)
                    {
                        // Column 0 takes every question, column 1 those marked right or wrong,
                        // column 2 only those marked right. Of 5 questions with 2 right, 1 wrong
                        // and 2 unmarked, the columns give 5, 3 and 2.
                        const bool counted = column == 0 || hantei == app::cRightMark ||
                                             (column == 1 && hantei == app::cWrongMark);
                        if (counted && (category.empty() || inCategory == category)) ++count;
                    }
                }
        }
        // -1 stands for a text nobody knows. An override is looked up last, so it beats the
        // computed count and can also supply one for a text not in fCounts; a negative override
        // ends in the exception.
        int32_t count = -1;
        if (auto found = fCounts.find(text); found != fCounts.end()) count = found->second;
        if (auto found = CountOverrides.find(text); found != CountOverrides.end()) count = found->second;
        if (count < 0) throw Exception(u"not a count of the menu: " + text);
        TqmTable& result = Result(aQuery, {{u"count", ftInteger, 0}});
        result.Append();
        result.FieldByName(u"count")->SetAsInteger(count);
        result.Post();
        result.First();
        return result;
    }
    if (aQuery == TStudyQuery::qryDateStudyTime)
    {
        // Adds up the minutes of each date, in ascending order because the map is sorted. Runs
        // without STUDY_SEC are skipped, so a date having only such runs gets no row. Dividing by
        // 60.0 keeps fractions: 90 seconds add 1.5.
        std::map<TDateTime, double> minutes;
        TqmTable& runs = Table(study::cRunTable);
        for (runs.First(); !runs.Eof(); runs.Next())
            if (!runs.FieldByName(u"STUDY_SEC")->IsNull())
                minutes[runs.FieldByName(u"STUDY_DATE")->AsDateTime()] +=
                    runs.FieldByName(u"STUDY_SEC")->AsInteger() / 60.0;
        TqmTable& result = Result(aQuery, {{u"study_date", ftDate, 0}, {u"studymin", ftFloat, 0}});
        for (const auto& [day, total] : minutes)
        {
            result.Append();
            result.FieldByName(u"study_date")->SetAsDateTime(day);
            result.FieldByName(u"studymin")->SetAsFloat(total);
            result.Post();
        }
        result.First();
        return result;
    }

    // The remaining queries all group the same answers, so the table is read once here, before the
    // query is looked at.
    std::vector<THistoryRow> history;
    TqmTable& answers = Table(study::cAnswerTable);
    for (answers.First(); !answers.Eof(); answers.Next())
    {
        THistoryRow row;
        row.Id = answers.FieldByName(u"ID")->AsInteger();
        row.Number = answers.FieldByName(u"NUMBER")->AsInteger();
        row.CategoryNumber = answers.FieldByName(u"category_number")->AsInteger();
        row.ExamName = Text(answers, u"EXAM_NAME");
        row.Category = Text(answers, u"CATEGORY");
        row.CategoryMain = Text(answers, u"CATEGORY_main");
        row.Keyword = Text(answers, u"KEYWORD");
        row.Mis = answers.FieldByName(u"MIS")->AsFloat();
        row.StudyDate = answers.FieldByName(u"study_date")->AsDateTime();
        history.push_back(row);
    }
    switch (aQuery)
    {
    case TStudyQuery::qryQuestCRate:
    {
        using TKey = std::tuple<int32_t, u16string, int32_t, u16string, u16string>;
        std::map<TKey, TTally> groups;
        for (const THistoryRow& row : history)
            groups[{row.Id, row.ExamName, row.Number, row.Category, row.Keyword}].Add(row.Mis);
        std::vector<std::pair<TKey, TTally>> rows(groups.begin(), groups.end());
        // Two orderings come under this one query, and the text tells them apart: only
        // cQuestCRateSql sorts by keyword as well. For the other text both keyword keys are empty
        // and compare equal, so the id decides next.
        const bool byKeyword = text == app::SqlText({app::cQuestCRateSql});
        std::stable_sort(rows.begin(), rows.end(),
                         [byKeyword](const auto& a, const auto& b)
                         {
                             const auto& [ia, ea, na, ca, ka] = a.first;
                             const auto& [ib, eb, nb, cb, kb] = b.first;
                             const u16string keyA = byKeyword ? ka : u16string(),
                                             keyB = byKeyword ? kb : u16string();
                             // Lowest rate first, then fewer correct answers, then category,
                             // keyword and id. A question with 1 of 2 correct comes before one
                             // with 2 of 4: both have rate 50, but 1 is less than 2. Rows still
                             // equal keep the map's order, thanks to the stable sort.
                             return std::make_tuple(a.second.Rate(), a.second.Correct(), ca, keyA, ia) <
                                    std::make_tuple(b.second.Rate(), b.second.Correct(), cb, keyB, ib);
                         });
        TqmTable& result = Result(aQuery, cQuestRateFields);
        for (const auto& [key, tally] : rows)
        {
            result.Append();
            result.FieldByName(u"id")->SetAsInteger(std::get<0>(key));
            result.FieldByName(u"exam_name")->SetAsString(std::get<1>(key));
            result.FieldByName(u"number")->SetAsInteger(std::get<2>(key));
            result.FieldByName(u"category")->SetAsString(std::get<3>(key));
            result.FieldByName(u"keyword")->SetAsString(std::get<4>(key));
            result.FieldByName(u"ansa")->SetAsInteger(tally.Count);
            result.FieldByName(u"coa")->SetAsFloat(tally.Correct());
            result.FieldByName(u"misa")->SetAsFloat(tally.Mis);
            // Left unrounded, unlike the rates by category and exam: 1 miss in 3 answers gives
            // about 66.67 here and 67 there.
            result.FieldByName(u"corate")->SetAsFloat(tally.Rate());
            result.Post();
        }
        result.First();
        return result;
    }
    case TStudyQuery::qryMcatCRate:
    {
        // The category number leads the key, so the rows come out in the order of the numbers, not
        // of the names.
        std::map<std::tuple<int32_t, u16string, u16string>, TTally> groups;
        for (const THistoryRow& row : history)
            groups[{row.CategoryNumber, row.CategoryMain, row.Category}].Add(row.Mis);
        TqmTable& result = Result(aQuery, {{u"category_number", ftInteger, 0},
                                           {u"category_main", ftWideString, 30},
                                           {u"category", ftWideString, 30},
                                           {u"ansa", ftInteger, 0},
                                           {u"coa", ftFloat, 0},
                                           {u"misa", ftFloat, 0},
                                           {u"corate", ftFloat, 0}});
        for (const auto& [key, tally] : groups)
        {
            result.Append();
            result.FieldByName(u"category_number")->SetAsInteger(std::get<0>(key));
            result.FieldByName(u"category_main")->SetAsString(std::get<1>(key));
            result.FieldByName(u"category")->SetAsString(std::get<2>(key));
            result.FieldByName(u"ansa")->SetAsInteger(tally.Count);
            result.FieldByName(u"coa")->SetAsFloat(tally.Correct());
            result.FieldByName(u"misa")->SetAsFloat(tally.Mis);
            // Rounded to a whole percentage, halves upwards: 1 miss in 8 answers is 87.5 and
            // becomes 88.
            result.FieldByName(u"corate")->SetAsFloat(std::round(tally.Rate()));
            result.Post();
        }
        result.First();
        return result;
    }
    case TStudyQuery::qryExamCRate:
    {
        // Rows are sorted by exam name as the map compares strings, by code unit and not by the
        // rules of a language.
        std::map<u16string, TTally> groups;
        for (const THistoryRow& row : history)
            groups[row.ExamName].Add(row.Mis);
        TqmTable& result = Result(aQuery, {{u"exam_name", ftWideString, 30},
                                           {u"ansa", ftInteger, 0},
                                           {u"coa", ftFloat, 0},
                                           {u"misa", ftFloat, 0},
                                           {u"corate", ftFloat, 0}});
        for (const auto& [name, tally] : groups)
        {
            result.Append();
            result.FieldByName(u"exam_name")->SetAsString(name);
            result.FieldByName(u"ansa")->SetAsInteger(tally.Count);
            result.FieldByName(u"coa")->SetAsFloat(tally.Correct());
            result.FieldByName(u"misa")->SetAsFloat(tally.Mis);
            result.FieldByName(u"corate")->SetAsFloat(std::round(tally.Rate()));
            result.Post();
        }
        result.First();
        return result;
    }
    case TStudyQuery::qryAnsDateCRate:
    {
        // One row for each distinct study date that has answers, oldest first; dates without
        // answers do not appear.
        std::map<TDateTime, TTally> groups;
        for (const THistoryRow& row : history)
            groups[row.StudyDate].Add(row.Mis);
        TqmTable& result = Result(aQuery, {{u"study_date", ftDate, 0},
                                           {u"ansc", ftInteger, 0},
                                           {u"correctc", ftFloat, 0},
                                           {u"misc", ftFloat, 0},
                                           {u"crate", ftFloat, 0},
                                           {u"pass", ftInteger, 0}});
        for (const auto& [day, tally] : groups)
        {
            result.Append();
            result.FieldByName(u"study_date")->SetAsDateTime(day);
            result.FieldByName(u"ansc")->SetAsInteger(tally.Count);
            result.FieldByName(u"correctc")->SetAsFloat(tally.Correct());
            result.FieldByName(u"misc")->SetAsFloat(tally.Mis);
            result.FieldByName(u"crate")->SetAsFloat(std::round(tally.Correct() / tally.Count * 100));
            // The same constant in each row, independent of the answers.
            result.FieldByName(u"pass")->SetAsInteger(70);
            result.Post();
        }
        result.First();
        return result;
    }
    default:
        break;
    }
    // Reached by the update queries too, as they belong to ExecSql; the call has already been
    // logged by then.
    throw Exception(u"not a query the window opens: " + text);
}

} // namespace qm::test
