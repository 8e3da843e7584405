/*
 * Recomputes in plain C++ what a named study statement should return and reports where the query
 * differs. ReadStudyTables() copies the three tables into memory; CompareWithReference() picks, by
 * the statement's name, a filter with an order, a count or an aggregation over that copy. The
 * comparers walk the query from its first row and append messages to a shared error list, so one
 * call can report several differences and an empty list means agreement. Orders are checked on the
 * returned rows themselves, not against a sorted reference.
 */
#include "StudyReference.h"

#include "../sql/SqlStudyStatements.h"

#include "client/qmdbQuery.h"
#include "client/qmdbTable.h"
#include "platform/WideStrings.h"
#include "study/StudySchema.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

namespace qm::test
{

namespace
{

using sqltest::kMarked;
using sqltest::kRight;
using sqltest::kWrong;

struct TFree
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// Null and an empty string stay apart here, which the status filters need: a null hantei means
// unanswered, an empty one does not.
std::optional<std::u16string> TextOrNull(TqmDataset& aSet, const char16_t* aField)
{
    TField* field = aSet.FieldByName(aField);
    if (field->IsNull()) return std::nullopt;
    return field->AsString();
}

// Keeps the day and drops the time: a date-time of 45000.75 becomes 45000, so two answers on the
// same day get the same key and day differences are whole numbers.
std::optional<int32_t> DayOrNull(TqmDataset& aSet, const char16_t* aField)
{
    TField* field = aSet.FieldByName(aField);
    if (field->IsNull()) return std::nullopt;
    return int32_t(std::floor(field->AsDateTime()));
}

// The table component is released on every way out, also when aRow throws. aRow must not move the
// table, since the loop steps by Next().
template <class F> void ForEachRow(TqmDatabase& aDatabase, const char16_t* aTable, F aRow)
{
    std::unique_ptr<TqmTable, TFree> table(qmNew<TqmTable>(nullptr));
    table->SetDatabase(&aDatabase);
    table->SetTableName(aTable);
    table->Open();
    for (table->First(); !table->Eof(); table->Next())
        aRow(*table);
}

// ---- Predicates of the statements

bool Like(std::u16string_view aText, std::u16string_view aPattern)
{
    // SQL LIKE by recursion, one UTF-16 unit at a time and case sensitive. An empty pattern
    // matches only an empty text, which ends the recursion.
    if (aPattern.empty()) return aText.empty();
    if (aPattern[0] == u'%')
    {
        // The percent sign may stand for nothing up to the whole text, hence i <= size. With
        // pattern "%ab%" and text "xaby", i = 0 fails on x, i = 1 matches a and b, and the last %
        // then takes the y.
        for (size_t i = 0; i <= aText.size(); ++i)
            if (Like(aText.substr(i), aPattern.substr(1))) return true;
        return false;
    }
    if (aText.empty()) return false;
    if (aPattern[0] != u'_' && aPattern[0] != aText[0]) return false;
    return Like(aText.substr(1), aPattern.substr(1));
}

using TQuestionFilter = std::function<bool(const TStudyQuestion&)>;

// A null optional equals no text, so "wrong" and "marked" leave null rows out. A word not listed
// here selects every question instead of failing.
TQuestionFilter Status(const std::string& aStatus)
{
    if (aStatus == "unanswered") return [](const TStudyQuestion& q) { return !q.Hantei; };
    if (aStatus == "wrong") return [](const TStudyQuestion& q) { return q.Hantei == kWrong; };
    if (aStatus == "marked") return [](const TStudyQuestion& q) { return q.Ckmark == kMarked; };
    return [](const TStudyQuestion&) { return true; };
}

// The answer history grouped as the statements group it (id, exam_name, number, category, keyword).
struct TGroup
{
    // With 4 answers and Mis 1, Rate() gives (1 - 1/4) * 100 = 75. It divides by Count, so it
    // needs at least one answer; the groups here are created only when a row is added, which
    // ensures that.
    double Count = 0;
    double Mis = 0;
    double Rate() const { return (1 - Mis / Count) * 100; }
};
using TGroupKey = std::tuple<int32_t, std::u16string, int32_t, std::u16string, std::u16string>;

// The key holds the texts as well as the id: if an exam name or keyword differs between two
// answers, the same question id has two groups with their own counts.
std::map<TGroupKey, TGroup> QuestionGroups(const TStudyTables& aTables)
{
    std::map<TGroupKey, TGroup> groups;
    for (const TStudyAnswer& a : aTables.Answers)
    {
        TGroup& g = groups[{a.Id, a.Exam, a.Number, a.Category, a.Keyword}];
        g.Count += 1;
        g.Mis += a.Mis;
    }
    return groups;
}

// The ids of the groups whose HAVING condition holds.
TQuestionFilter HistoryIds(const TStudyTables& aTables, const std::function<bool(const TGroup&)>& aHaving)
{
    // An id is taken as soon as one of its groups passes. The set sits behind a shared_ptr because
    // the returned filter outlives this call and may be copied. aHaving runs only before the
    // return, so it may refer to the caller's locals.
    auto ids = std::make_shared<std::set<int32_t>>();
    for (const auto& [key, group] : QuestionGroups(aTables))
        if (aHaving(group)) ids->insert(std::get<0>(key));
    return [ids](const TStudyQuestion& q) { return ids->count(q.Id) > 0; };
}

// ---- Order checks: numbers must follow the order; texts must only keep equal values together.

struct TOrderKey
{
    // A field name known to KeyNumber() or KeyText(). An unknown name reads as empty text in each
    // row and so checks nothing.
    const char* Field;
    // Counts for number keys only; CheckOrder() never looks at it for texts.
    bool Desc;
};

std::u16string KeyText(const TStudyQuestion& aRow, const std::string& aField)
{
    if (aField == "exam_name") return aRow.Exam;
    if (aField == "keyword") return aRow.Keyword;
    if (aField == "category") return aRow.Category;
    return {};
}

std::optional<int32_t> KeyNumber(const TStudyQuestion& aRow, const std::string& aField)
{
    if (aField == "id") return aRow.Id;
    if (aField == "number") return aRow.Number;
    if (aField == "category_number") return aRow.CategoryNumber;
    return std::nullopt;
}

std::string CheckOrder(const std::vector<TStudyQuestion>& aRows, const std::vector<TOrderKey>& aKeys)
{
    // Holds the text groups already left, each under the values of the keys before it, which makes
    // the check independent of collation. With exam names A, A, B, A, row 2 closes A; row 3 closes
    // B and meets the closed A, which is the error.
    std::set<std::u16string> closed;
    for (size_t i = 1; i < aRows.size(); ++i)
    {
        // Collects the equal leading keys of the two neighbouring rows. The \x01 after each value
        // keeps "ab", "c" apart from "a", "bc".
        std::u16string prefix;
        for (const TOrderKey& key : aKeys)
        {
            if (const auto before = KeyNumber(aRows[i - 1], key.Field))
            {
                const int32_t after = *KeyNumber(aRows[i], key.Field);
                if (*before == after)
                {
                    prefix += Utf8ToUtf16(std::to_string(after)) + u"\x01";
                    continue;
                }
                // For an ascending key, 3 to 5 gives true == false and passes; for a descending
                // key the same step gives true == true and fails. Equal values have already gone
                // on to the next key.
                if ((*before < after) == key.Desc)
                    return "row " + std::to_string(i) + " breaks the order of " + key.Field;
                break;
            }
            const std::u16string before = KeyText(aRows[i - 1], key.Field);
            const std::u16string after = KeyText(aRows[i], key.Field);
            if (before == after)
            {
                prefix += before + u"\x01";
                continue;
            }
            // The prefix limits the group to its parent: the same keyword may come back under
            // another category_number, but not twice under the same one.
            closed.insert(prefix + before);
            if (closed.count(prefix + after))
                return "row " + std::to_string(i) + " splits the group of " + key.Field + " " +
                       Utf16ToUtf8(after);
            break;
        }
    }
    return {};
}

// ---- What the query returned

std::vector<TStudyQuestion> QueryQuestions(TqmQuery& aQuery)
{
    // Reads just the columns that the id and order checks use. Other members, such as Hantei and
    // StudyDay, keep their defaults, so these rows must not go through a status or day filter.
    std::vector<TStudyQuestion> rows;
    for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
    {
        TStudyQuestion& q = rows.emplace_back();
        q.Id = aQuery.FieldByName(u"id")->AsInteger();
        q.Exam = aQuery.FieldByName(u"exam_name")->AsString();
        q.Number = aQuery.FieldByName(u"number")->AsInteger();
        q.Category = aQuery.FieldByName(u"category")->AsString();
        q.CategoryNumber = aQuery.FieldByName(u"category_number")->AsInteger();
        q.Keyword = aQuery.FieldByName(u"keyword")->AsString();
    }
    return rows;
}

std::vector<int32_t> SortedIds(const std::vector<TStudyQuestion>& aRows)
{
    std::vector<int32_t> ids;
    for (const TStudyQuestion& q : aRows)
        ids.push_back(q.Id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string Describe(const std::vector<int32_t>& aIds)
{
    std::string text = std::to_string(aIds.size()) + " ids:";
    for (size_t i = 0; i < aIds.size() && i < 12; ++i)
        text += " " + std::to_string(aIds[i]);
    return text;
}

void CompareSelection(const TStudyTables& aTables, const TQuestionFilter& aFilter,
                      const std::vector<TOrderKey>& aOrder, TqmQuery& aQuery,
                      std::vector<std::string>& aErrors)
{
    // Compares ids as sorted lists with duplicates kept, so a row returned twice is a difference.
    // Right rows in a wrong order still fail CheckOrder(), while an empty aOrder accepts any
    // order.
    std::vector<int32_t> expected;
    for (const TStudyQuestion& q : aTables.Questions)
        if (aFilter(q)) expected.push_back(q.Id);
    std::sort(expected.begin(), expected.end());
    const std::vector<TStudyQuestion> rows = QueryQuestions(aQuery);
    if (SortedIds(rows) != expected)
        aErrors.push_back("rows: " + Describe(SortedIds(rows)) + ", reference " + Describe(expected));
    if (std::string broken = CheckOrder(rows, aOrder); !broken.empty()) aErrors.push_back(broken);
}

void CompareRandom(const TStudyTables& aTables, const TQuestionFilter& aFilter, size_t aTop, TqmQuery& aQuery,
                   std::vector<std::string>& aErrors)
{
    // The pick itself can't be predicted, so only its rules are checked: the size, no repeats, and
    // each row from the candidates. With aTop 50 and 30 candidates, exactly 30 rows are expected.
    std::set<int32_t> candidates;
    for (const TStudyQuestion& q : aTables.Questions)
        if (aFilter(q)) candidates.insert(q.Id);
    const std::vector<int32_t> ids = SortedIds(QueryQuestions(aQuery));
    if (ids.size() != std::min(aTop, candidates.size()))
        aErrors.push_back("random rows: " + std::to_string(ids.size()) + " of " +
                          std::to_string(candidates.size()));
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) aErrors.push_back("a random row twice");
    for (int32_t id : ids)
        if (!candidates.count(id))
            aErrors.push_back("random row " + std::to_string(id) + " does not qualify");
}

void CompareCount(size_t aExpected, TqmQuery& aQuery, std::vector<std::string>& aErrors)
{
    // The count is read by position, from the first column of the first row, so its column name
    // does not matter.
    aQuery.First();
    if (aQuery.Eof() || aQuery.Fields().Count() < 1)
    {
        aErrors.push_back("no count row");
        return;
    }
    const int64_t count = aQuery.Fields()[0]->AsLargeInt();
    if (count != int64_t(aExpected))
        aErrors.push_back("count " + std::to_string(count) + ", reference " + std::to_string(aExpected));
}

bool Near(double aValue, double aExpected, double aTolerance)
{
    // The extra 1e-9 lets a tolerance of 0 still accept floating-point noise.
    return std::fabs(aValue - aExpected) <= aTolerance + 1e-9;
}

// Rows of a grouping statement, keyed by its group text, each with its numbers.
using TAggregate = std::map<std::u16string, std::vector<double>>;

void CompareAggregate(const TAggregate& aExpected, const TAggregate& aActual,
                      const std::vector<double>& aTolerance, std::vector<std::string>& aErrors)
{
    // Groups that only the query has are noticed through this size difference alone, as the loop
    // below walks the expected ones.
    if (aExpected.size() != aActual.size())
        aErrors.push_back("groups: " + std::to_string(aActual.size()) + ", reference " +
                          std::to_string(aExpected.size()));
    for (const auto& [key, values] : aExpected)
    {
        const auto found = aActual.find(key);
        if (found == aActual.end())
        {
            aErrors.push_back("missing group " + Utf16ToUtf8(key));
            continue;
        }
        // aTolerance needs an entry for each value column. The size test stands before the
        // lookups, so a short row is reported as "none".
        for (size_t i = 0; i < values.size(); ++i)
            if (i >= found->second.size() || !Near(found->second[i], values[i], aTolerance[i]))
                aErrors.push_back("group " + Utf16ToUtf8(key) + " column " + std::to_string(i) + ": " +
                                  (i < found->second.size() ? std::to_string(found->second[i]) : "none") +
                                  ", reference " + std::to_string(values[i]));
    }
}

TAggregate ReadAggregate(TqmQuery& aQuery, const std::vector<const char16_t*>& aKeys,
                         const std::vector<const char16_t*>& aValues)
{
    TAggregate rows;
    for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
    {
        // Every key field is followed by a bar: category number 3, main M and category C give
        // "3|M|C|". CompareStatistics() and DayKey() build their keys in the same format, so a
        // change here must be made there too.
        std::u16string key;
        for (const char16_t* field : aKeys)
        {
            TField* f = aQuery.FieldByName(field);
            key += (f->IsNull() ? u"<null>"
                    : f->DataType() == ftDate || f->DataType() == ftDateTime
                        ? Utf8ToUtf16(std::to_string(int32_t(std::floor(f->AsDateTime()))))
                        : f->AsString()) +
                   u"|";
        }
        std::vector<double>& values = rows[key];
        for (const char16_t* field : aValues)
            values.push_back(aQuery.FieldByName(field)->AsFloat());
    }
    return rows;
}

std::u16string DayKey(const std::optional<int32_t>& aDay)
{
    return aDay ? Utf8ToUtf16(std::to_string(*aDay)) : u"<null>";
}

// The statistics statements.
void CompareStatistics(const TStudyTables& aTables, const std::string& aName, TqmQuery& aQuery,
                       std::vector<std::string>& aErrors)
{
    TAggregate expected;
    if (aName.rfind("statistics/per question", 0) == 0)
    {
        for (const auto& [key, g] : QuestionGroups(aTables))
            expected[Utf8ToUtf16(std::to_string(std::get<0>(key))) + u"|" + std::get<1>(key) + u"|" +
                     Utf8ToUtf16(std::to_string(std::get<2>(key))) + u"|" + std::get<3>(key) + u"|" +
                     std::get<4>(key) + u"|"] = {g.Count, g.Count - g.Mis, g.Mis, g.Rate()};
        CompareAggregate(expected,
                         ReadAggregate(aQuery, {u"id", u"exam_name", u"number", u"category", u"keyword"},
                                       {u"ansa", u"coa", u"misa", u"corate"}),
                         {0, 0, 0, 1e-9}, aErrors);
        // Ordered by the rate, then by the correct answers.
        std::vector<std::pair<double, double>> order;
        // ReadAggregate() left the query at its end, so it is read again from the start. Pairs
        // compare by rate first: (50, 1), (50, 3), (75, 3) passes, while (50, 3), (50, 1) does
        // not.
        for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
            order.emplace_back(aQuery.FieldByName(u"corate")->AsFloat(),
                               aQuery.FieldByName(u"coa")->AsFloat());
        if (!std::is_sorted(order.begin(), order.end())) aErrors.push_back("not ordered by corate, coa");
        return;
    }
    std::map<std::u16string, TGroup> groups;
    std::vector<std::u16string> numberOrder;
    if (aName == "statistics/per middle category")
    {
        for (const TStudyAnswer& a : aTables.Answers)
        {
            TGroup& g = groups[Utf8ToUtf16(std::to_string(a.CategoryNumber)) + u"|" + a.Main + u"|" +
                               a.Category + u"|"];
            g.Count += 1;
            g.Mis += a.Mis;
        }
        // The reference rate is rounded and then allowed 0.5 either way, so an unrounded result
        // passes as well. With 8 answers and 3 wrong, 62.5 becomes 63: the query may give 62.5 or
        // 63, but 62 fails.
        for (const auto& [key, g] : groups)
            expected[key] = {g.Count, g.Count - g.Mis, g.Mis, std::round(g.Rate())};
        CompareAggregate(expected,
                         ReadAggregate(aQuery, {u"category_number", u"category_main", u"category"},
                                       {u"ansa", u"coa", u"misa", u"corate"}),
                         {0, 0, 0, 0.5}, aErrors);
        std::vector<int32_t> numbers;
        for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
            numbers.push_back(aQuery.FieldByName(u"category_number")->AsInteger());
        if (!std::is_sorted(numbers.begin(), numbers.end()))
            aErrors.push_back("not ordered by category_number");
        return;
    }
    if (aName == "statistics/per examination")
    {
        for (const TStudyAnswer& a : aTables.Answers)
        {
            TGroup& g = groups[a.Exam + u"|"];
            g.Count += 1;
            g.Mis += a.Mis;
        }
        for (const auto& [key, g] : groups)
            expected[key] = {g.Count, g.Count - g.Mis, g.Mis, std::round(g.Rate())};
        CompareAggregate(expected,
                         ReadAggregate(aQuery, {u"exam_name"}, {u"ansa", u"coa", u"misa", u"corate"}),
                         {0, 0, 0, 0.5}, aErrors);
        return;
    }
    if (aName == "statistics/per answer day")
    {
        for (const TStudyAnswer& a : aTables.Answers)
        {
            // Answers without a day form a group of their own under "<null>".
            TGroup& g = groups[DayKey(a.StudyDay) + u"|"];
            g.Count += 1;
            g.Mis += a.Mis;
        }
        for (const auto& [key, g] : groups)
            expected[key] = {g.Count, g.Count - g.Mis, g.Mis, std::round((g.Count - g.Mis) / g.Count * 100),
                             70};
        CompareAggregate(
            expected,
            ReadAggregate(aQuery, {u"study_date"}, {u"ansc", u"correctc", u"misc", u"crate", u"pass"}),
            {0, 0, 0, 0.5, 0}, aErrors);
        return;
    }
    if (aName == "statistics/study minutes")
    {
        // Runs without seconds are left out, so a day that has none but such runs gets no
        // reference group.
        std::map<std::u16string, int64_t> seconds;
        for (const TStudyRun& r : aTables.Runs)
            if (r.Seconds) seconds[DayKey(r.StudyDay) + u"|"] += *r.Seconds;
        // The tolerance just under 1 covers what whole-number division drops: 119 seconds are
        // 1.983 minutes and may come back as 1, off by 0.983. A result a full minute off fails.
        for (const auto& [key, sum] : seconds)
            expected[key] = {double(sum) / 60};
        // Integral operands divide integrally; a sum the engine gives as a float divides exactly.
        CompareAggregate(expected, ReadAggregate(aQuery, {u"study_date"}, {u"studymin"}), {1 - 1e-6},
                         aErrors);
        return;
    }
    aErrors.push_back("no reference for " + aName);
}

} // namespace

// Copies the rows once; later changes to the tables do not reach the copy, so read again before
// comparing a query that runs after an edit.
TStudyTables ReadStudyTables(TqmDatabase& aDatabase)
{
    TStudyTables tables;
    ForEachRow(aDatabase, study::cQuestionTable,
               [&](TqmTable& t)
               {
                   TStudyQuestion& q = tables.Questions.emplace_back();
                   q.Id = t.FieldByName(u"id")->AsInteger();
                   q.Exam = t.FieldByName(u"exam_name")->AsString();
                   q.Number = t.FieldByName(u"number")->AsInteger();
                   q.Category = t.FieldByName(u"category")->AsString();
                   q.CategoryNumber = t.FieldByName(u"category_number")->AsInteger();
                   q.Main = t.FieldByName(u"category_main")->AsString();
                   q.Keyword = t.FieldByName(u"keyword")->AsString();
                   q.Text = t.FieldByName(u"quest_state")->AsString();
                   q.Hantei = TextOrNull(t, u"hantei");
                   q.Ckmark = TextOrNull(t, u"ckmark");
                   q.StudyDay = DayOrNull(t, u"study_date");
               });
    ForEachRow(aDatabase, study::cAnswerTable,
               [&](TqmTable& t)
               {
                   TStudyAnswer& a = tables.Answers.emplace_back();
                   a.Id = t.FieldByName(u"ID")->AsInteger();
                   a.Exam = t.FieldByName(u"EXAM_NAME")->AsString();
                   a.Number = t.FieldByName(u"NUMBER")->AsInteger();
                   a.Category = t.FieldByName(u"CATEGORY")->AsString();
                   a.CategoryNumber = t.FieldByName(u"category_number")->AsInteger();
                   a.Main = t.FieldByName(u"CATEGORY_main")->AsString();
                   a.Keyword = t.FieldByName(u"KEYWORD")->AsString();
                   a.Mis = t.FieldByName(u"MIS")->AsFloat();
                   a.StudyDay = DayOrNull(t, u"study_date");
               });
    ForEachRow(aDatabase, study::cRunTable,
               [&](TqmTable& t)
               {
                   TStudyRun& r = tables.Runs.emplace_back();
                   r.StudyDay = DayOrNull(t, u"STUDY_DATE");
                   // Unset seconds keep the run out of the minutes sum, where 0 would still create
                   // a group for its day.
                   if (!t.FieldByName(u"STUDY_SEC")->IsNull())
                       r.Seconds = t.FieldByName(u"STUDY_SEC")->AsInteger();
               });
    return tables;
}

std::vector<std::string> CompareWithReference(const TStudyTables& aTables, const std::string& aStatement,
                                              const std::u16string& aChosen, TqmQuery& aQuery, int32_t aToday)
{
    std::vector<std::string> errors;
    // The name is split at the first slash: "days/three to seven" gives panel "days" and kind
    // "three to seven".
    const size_t slash = aStatement.find('/');
    const std::string panel = aStatement.substr(0, slash);
    const std::string kind = aStatement.substr(slash + 1);
    // Descending has no effect on exam_name, as a text key: rows of an exam must be together, with
    // number never falling within it.
    const std::vector<TOrderKey> byExam = {{"exam_name", true}, {"number", false}};
    const auto all = [](const TStudyQuestion&) { return true; };
    // Turns a test on the age in days into a filter. With aToday 45010 and a study day of 45007
    // the age is 3, which "three to seven" accepts. Questions without a day are dropped before the
    // subtraction. aDays is captured by copy because the filter outlives this call.
    const auto wrongOn = [aToday](std::function<bool(int32_t)> aDays)
    {
        return [aToday, aDays](const TStudyQuestion& q)
        { return q.Hantei == kWrong && q.StudyDay && aDays(aToday - *q.StudyDay); };
    };
    const auto count = [&](const TQuestionFilter& aFilter)
    { return size_t(std::count_if(aTables.Questions.begin(), aTables.Questions.end(), aFilter)); };
    const auto answered = [](const TStudyQuestion& q) { return q.Hantei == kRight || q.Hantei == kWrong; };
    const auto right = [](const TStudyQuestion& q) { return q.Hantei == kRight; };

    if (aStatement == "window/question selection")
        CompareSelection(aTables, all, {}, aQuery, errors);
    else if (aStatement == "window/key points")
        CompareSelection(aTables, all, {{"category_number", false}, {"keyword", false}, {"id", false}},
                         aQuery, errors);
    else if (panel == "all")
        CompareSelection(aTables, Status(kind), byExam, aQuery, errors);
    else if (panel == "points")
        CompareSelection(
            aTables, Status(kind),
            {{"category_number", false}, {"keyword", false}, {"exam_name", true}, {"number", false}}, aQuery,
            errors);
    else if (panel == "days")
    {
        // The bands do not overlap: an age of 7 is in one, 8 in the next. A study day after aToday
        // gives a negative age, which is in none. at() throws for a kind not listed.
        const std::map<std::string, std::function<bool(int32_t)>> bands = {
            {"today", [](int32_t d) { return d == 0; }},
            {"yesterday", [](int32_t d) { return d == 1; }},
            {"two days", [](int32_t d) { return d == 2; }},
            {"three to seven", [](int32_t d) { return d >= 3 && d <= 7; }},
            {"eight to fourteen", [](int32_t d) { return d >= 8 && d <= 14; }},
            {"fifteen and more", [](int32_t d) { return d >= 15; }}};
        CompareSelection(aTables, wrongOn(bands.at(kind)), byExam, aQuery, errors);
    }
    else if (panel == "rate")
    {
        // Rates are not rounded first, so 19.5 is still in "1-19". Band "0" can test for equality
        // because Mis == Count gives exactly 0.
        const std::map<std::string, std::function<bool(double)>> bands = {
            {"0", [](double r) { return r == 0; }},
            {"1-19", [](double r) { return r >= 1 && r < 20; }},
            {"20-39", [](double r) { return r >= 20 && r < 40; }},
            {"40-59", [](double r) { return r >= 40 && r < 60; }},
            {"60-79", [](double r) { return r >= 60 && r < 80; }},
            {"80-100", [](double r) { return r >= 80 && r <= 100; }}};
        const auto band = bands.at(kind);
        CompareSelection(aTables, HistoryIds(aTables, [&](const TGroup& g) { return band(g.Rate()); }),
                         {{"category_number", false}, {"exam_name", true}, {"number", false}}, aQuery,
                         errors);
    }
    else if (panel == "count")
    {
        // The last word of the kind is the number, so "wrong 3" selects on Mis and 3; a kind not
        // starting with "wrong" selects on the correct answers.
        const bool wrong = kind.rfind("wrong", 0) == 0;
        const int n = std::stoi(kind.substr(kind.rfind(' ') + 1));
        CompareSelection(aTables,
                         HistoryIds(aTables,
                                    [&](const TGroup& g)
                                    {
                                        // A group of 10 answers with 3 wrong has 7 correct, so by
                                        // correct answers it passes only for n = 7. For n = 8 the
                                        // test is open upwards: 8, 9 and more all pass.
                                        const double value = wrong ? g.Mis : g.Count - g.Mis;
                                        return n == 8 ? value >= 8 : value == n;
                                    }),
                         {{"category_number", false}, {"exam_name", true}, {"number", false}}, aQuery,
                         errors);
    }
    else if (panel == "random")
    {
        // The last word is the row limit. The words before it choose the candidates, and a
        // beginning not tested below draws from all questions.
        const size_t top = size_t(std::stoi(kind.substr(kind.rfind(' ') + 1)));
        TQuestionFilter filter = all;
        if (kind.rfind("wrong once", 0) == 0)
            filter = HistoryIds(aTables, [](const TGroup& g) { return g.Mis >= 1; });
        else if (kind.rfind("unanswered", 0) == 0)
            filter = Status("unanswered");
        CompareRandom(aTables, filter, top, aQuery, errors);
    }
    else if (aStatement == "single/by id")
    {
        // The id is read back from the query's own parameter, so the reference follows whatever
        // value the caller bound.
        const int32_t id = aQuery.ParamByName(u"id")->AsInteger();
        CompareSelection(
            aTables, [id](const TStudyQuestion& q) { return q.Id == id; }, {}, aQuery, errors);
    }
    else if (panel == "statistics")
        CompareStatistics(aTables, aStatement, aQuery, errors);
    else if (aStatement == "menu/all questions")
        CompareCount(aTables.Questions.size(), aQuery, errors);
    else if (aStatement == "menu/all answered")
        CompareCount(count(answered), aQuery, errors);
    else if (aStatement == "menu/all correct")
        CompareCount(count(right), aQuery, errors);
    else if (panel == "menu")
    {
        // The whole-table counts must be matched by full name before this branch, because here a
        // kind other than "questions" and "answered" is counted as correct.
        const auto inCategory = [&](const TQuestionFilter& aAnd)
        { return count([&](const TStudyQuestion& q) { return q.Category == aChosen && aAnd(q); }); };
        CompareCount(kind == "questions"  ? inCategory(all)
                     : kind == "answered" ? inCategory(answered)
                                          : inCategory(right),
                     aQuery, errors);
    }
    else
    {
        // The templates: a chosen examination, category, main category or search text, and a status.
        TQuestionFilter status = Status(kind);
        TQuestionFilter chosen;
        std::vector<TOrderKey> order;
        if (panel == "exam")
        {
            chosen = [aChosen](const TStudyQuestion& q) { return q.Exam == aChosen; };
            order = {{"id", false}};
        }
        else if (panel == "middle category")
        {
            chosen = [aChosen](const TStudyQuestion& q) { return q.Category == aChosen; };
            order = byExam;
        }
        else if (panel == "main category")
        {
            chosen = [aChosen](const TStudyQuestion& q) { return q.Main == aChosen; };
            order = {{"category_number", false}, {"exam_name", true}, {"number", false}};
        }
        else if (panel == "search")
        {
            // A % or _ inside aChosen works as a wildcard too, since Like() sees one joined
            // pattern.
            const std::u16string pattern = u"%" + aChosen + u"%";
            chosen = [pattern](const TStudyQuestion& q) { return Like(q.Text, pattern); };
            order = byExam;
        }
        else if (panel == "points by category")
        {
            chosen = [aChosen](const TStudyQuestion& q) { return q.Category == aChosen; };
            order = {{"keyword", false}, {"exam_name", true}, {"number", false}};
        }
        else
        {
            errors.push_back("no reference for " + aStatement);
            return errors;
        }
        // Capturing by reference is enough, since CompareSelection() uses the filter only during
        // the call.
        CompareSelection(
            aTables, [&](const TStudyQuestion& q) { return chosen(q) && status(q); }, order, aQuery, errors);
    }
    return errors;
}

} // namespace qm::test
