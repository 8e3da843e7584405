// The study program's selections with a subquery, one-shot as the program runs them, over generated
// study data against a reference computed from the answer history: the correct-rate bands, the wrong
// and correct counts and the random selection of questions answered wrong at least once. Their
// subqueries group the history; while the engine answers "GROUP BY is not supported yet" the test
// skips.

#include "SqlStudyFixture.h"
#include "SqlStudyStatements.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlFunctions.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace qm::sqltest
{
namespace
{

// What a question's answers add up to.
struct THistory
{
    int64_t Count = 0;
    // Sum of the non-NULL mis values alone, while Count takes in every answer with an id, so a
    // NULL mis still lowers the share of wrong answers in the rate.
    double Mis = 0;
    // Stays false when all of a question's mis values are NULL. SQL's sum is then NULL and no
    // HAVING comparison with it is True, so each predicate below tests this flag first.
    bool HasMis = false;
};

// A result row: the question's id and its ORDER BY keys.
struct TRow
{
    int64_t Id = 0;
    int64_t CategoryNumber = 0;
    std::u16string ExamName;
    int64_t Number = 0;
};

// SetUp generates the data and reads it row by row into two maps. The test then runs each
// statement through RunDirect and compares the ids with what Reference picks from the maps.
class SubqueryStudyTest : public SqlStudyFixture
{
  protected:
    void SetUp() override
    {
        SqlStudyFixture::SetUp();
        MakeStudyDatabase(51, {120, 900, 12});
        // Has to follow MakeStudyDatabase, since it reads the generated tables.
        ReadReference();
    }

    // Scans both tables through table proxies and adds up in C++, so the reference does not depend
    // on the engine's own grouping.
    void ReadReference()
    {
        TOwned<TqmSqlTableProxy> questions(
            fProxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somReadOnly, true, u""));
        for (bool more = questions->First(); more; more = questions->Next())
            fQuestions[questions->FieldByName(u"id")->GetValue(nullptr).AsInt64()] = Row(*questions);
        TOwned<TqmSqlTableProxy> answers(
            fProxy->TableByName(nullptr, u"", study::cAnswerTable, u"", somReadOnly, true, u""));
        for (bool more = answers->First(); more; more = answers->Next())
        {
            const Variant id = answers->FieldByName(u"ID")->GetValue(nullptr);
            const Variant mis = answers->FieldByName(u"MIS")->GetValue(nullptr);
            // The history's rows of one question agree on its name, number, category and keyword.
            if (id.IsNull()) continue;
            // The first answer creates the entry. A question without answers gets none and so can
            // never be in a reference set.
            THistory& history = fHistory[id.AsInt64()];
            ++history.Count;
            // Answers with mis 1, NULL and 0 give Count 3 and Mis 1, a rate of about 66.7.
            if (!mis.IsNull())
            {
                history.Mis += mis.AsDouble();
                history.HasMis = true;
            }
        }
    }
    // Reads question table rows and result rows alike, so a selection must return all four columns
    // under these names.
    static TRow Row(TqmSqlTableProxy& aTable)
    {
        auto value = [&](const char16_t* aName) { return aTable.FieldByName(aName)->GetValue(nullptr); };
        TRow row;
        row.Id = value(u"id").AsInt64();
        row.CategoryNumber = value(u"category_number").IsNull() ? -1 : value(u"category_number").AsInt64();
        // NULL and the empty name become the same value here.
        row.ExamName = value(u"exam_name").IsNull() ? u"" : value(u"exam_name").AsString();
        row.Number = value(u"number").IsNull() ? -1 : value(u"number").AsInt64();
        return row;
    }

    // One-shot, as the program runs its statements.
    uint32_t RunDirect(const std::u16string& aText, std::vector<TRow>& aRows, std::u16string& aMessage)
    {
        TqmMemoryStream prepare, setParams, exec, getParams;
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        TqmSqlParamList params;
        const uint32_t code = fDatabase->StatementExecDirect(0, stQuery, aText, &prepare, params, &setParams,
                                                             cursor, omReadOnly, &exec, &getParams, phase);
        if (code != 0)
        {
            aMessage = test::LastMessage();
            return code;
        }
        // The cast also yields null when no cursor came back. The 0 returned below means no engine
        // error; the failure is already recorded.
        auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
        if (!sqlCursor)
        {
            qmFree(cursor);
            ADD_FAILURE() << "no SQL cursor";
            return 0;
        }
        TOwned<TqmSqlTableProxy> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false));
        // Rows are kept in cursor order, which the ORDER BY check relies on.
        for (bool more = table->First(); more; more = table->Next())
            aRows.push_back(Row(*table));
        return 0;
    }

    // The questions whose history passes aHaving, by id.
    std::set<int64_t> Reference(const std::function<bool(const THistory&)>& aHaving) const
    {
        // An answered id counts only if the question table has it too, as in an inner join.
        std::set<int64_t> ids;
        for (const auto& [id, history] : fHistory)
            if (fQuestions.count(id) && aHaving(history)) ids.insert(id);
        return ids;
    }

    std::map<int64_t, TRow> fQuestions;
    // Every entry has a Count of at least 1, so the rate never divides by zero.
    std::map<int64_t, THistory> fHistory;
};

bool GroupingMissing(const std::u16string& aMessage)
{
    return aMessage.find(u"GROUP BY is not supported yet") != std::u16string::npos;
}

TEST_F(SubqueryStudyTest, HistorySelectionsEqualTheReference)
{
    // (1-sum(mis)/count(id))*100 as the engine computes it: a real division.
    auto rate = [](const THistory& h) { return (1 - h.Mis / double(h.Count)) * 100; };
    // The keys must equal the statement names exactly. Bands are half-open, so 19.5 falls in 1-19,
    // while a rate between 0 and 1 is in none. Four answers with two wrong give 50, in 40-59.
    std::map<std::string, std::function<bool(const THistory&)>> having = {
        {"rate/0", [&](const THistory& h) { return h.HasMis && rate(h) == 0; }},
        {"rate/1-19", [&](const THistory& h) { return h.HasMis && rate(h) >= 1 && rate(h) < 20; }},
        {"rate/20-39", [&](const THistory& h) { return h.HasMis && rate(h) >= 20 && rate(h) < 40; }},
        {"rate/40-59", [&](const THistory& h) { return h.HasMis && rate(h) >= 40 && rate(h) < 60; }},
        {"rate/60-79", [&](const THistory& h) { return h.HasMis && rate(h) >= 60 && rate(h) < 80; }},
        {"rate/80-100", [&](const THistory& h) { return h.HasMis && rate(h) >= 80 && rate(h) <= 100; }},
    };
    for (int n = 1; n <= 8; ++n)
    {
        // The last step is open-ended: 3 accepts only 3, but 8 accepts 8, 9 and more.
        auto counted = [n](double aValue) { return n == 8 ? aValue >= 8 : aValue == n; };
        // Captured by value, because counted ends with this pass of the loop while the map keeps
        // the predicate.
        having["count/wrong " + std::to_string(n)] = [=](const THistory& h)
        { return h.HasMis && counted(h.Mis); };
        // An answer with NULL mis counts as correct here: Count 5 and Mis 2 give 3.
        having["count/correct " + std::to_string(n)] = [=](const THistory& h)
        { return h.HasMis && counted(double(h.Count) - h.Mis); };
    }
    // The four share one predicate; the number only limits how many rows come back.
    for (const char* top : {"25", "50", "75", "100"})
        having[std::string("random/wrong once ") + top] = [](const THistory& h)
        { return h.HasMis && h.Mis >= 1; };

    size_t run = 0, skipped = 0, nonEmpty = 0;
    for (const TStatement& statement : FixedStatements())
    {
        auto found = having.find(statement.Name);
        if (found == having.end()) continue;
        ++run;
        SCOPED_TRACE(statement.Name);
        std::vector<TRow> rows;
        std::u16string message;
        if (RunDirect(statement.Text, rows, message) != 0)
        {
            // Only this message counts as a skip. Another error fails the test, yet the remaining
            // statements still run.
            if (GroupingMissing(message))
            {
                ++skipped;
                continue;
            }
            ADD_FAILURE() << Utf16ToUtf8(message);
            continue;
        }
        const std::set<int64_t> expected = Reference(found->second);
        nonEmpty += expected.empty() ? 0 : 1;
        std::set<int64_t> got;
        for (const TRow& row : rows)
            EXPECT_TRUE(got.insert(row.Id).second) << "question " << row.Id << " twice";
        if (statement.Name.rfind("random/", 0) == 0)
        {
            // The limit is the text after the last space: "random/wrong once 25" gives 25.
            const size_t top = size_t(std::stoi(statement.Name.substr(statement.Name.rfind(' ') + 1)));
            // Which ids come back is random, so only their number and membership are checked. With
            // 40 candidates, top 25 must give 25 and top 50 must give 40.
            EXPECT_EQ(got.size(), std::min(top, expected.size()));
            for (int64_t id : got)
                EXPECT_TRUE(expected.count(id)) << "question " << id << " was never answered wrong";
            continue;
        }
        EXPECT_EQ(got, expected);
        // ORDER BY category_number, exam_name DESC, number: the numeric keys in order.
        for (size_t i = 1; i < rows.size(); ++i)
        {
            EXPECT_LE(rows[i - 1].CategoryNumber, rows[i].CategoryNumber) << "row " << i;
            // Number is ordered only among rows that agree on both earlier keys.
            if (rows[i - 1].CategoryNumber == rows[i].CategoryNumber &&
                rows[i - 1].ExamName == rows[i].ExamName)
            {
                EXPECT_LE(rows[i - 1].Number, rows[i].Number) << "row " << i;
            }
        }
    }
    // 6 rates, 16 counts and 4 random selections make 26; a renamed or missing statement shows up
    // here.
    EXPECT_EQ(run, having.size());
    // Skips only when every selection met the grouping error; a mixture fails on the next line.
    if (skipped == run) GTEST_SKIP() << "GROUP BY is not supported yet";
    EXPECT_EQ(skipped, 0u) << "some history selections ran, others did not";
    // Guards against passing on empty sets alone: of 26 selections, at least 13 must expect rows.
    EXPECT_GE(nonEmpty, run / 2) << "the generated history reaches most selections";
}

} // namespace
} // namespace qm::sqltest
