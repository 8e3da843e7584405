// GROUP BY, HAVING and aggregates through the statement interface over generated study data: the
// program's statistics statements and the 72 count statements of its category table one-shot against
// a reference computed from the tables, an empty history, COUNT(*) of a whole table without reading a
// row, MIN and MAX through an index over NULLs, a mixed select list, NULL group keys, a HAVING that
// rejects everything, and the errors of grouped and aggregate select lists.

#include "SqlStudyFixture.h"
#include "SqlStudyStatements.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/Format.h"
#include "platform/Nls.h"
#include "platform/StringList.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlFunctions.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

using TRow = std::vector<Variant>;

// RunDirect and RunPrepared both return this. A Code of 0 means success, and Message is filled in
// on a nonzero Code. Columns and Rows are filled only after success, so a failed statement and an
// empty result are told apart by Code and not by Rows.
struct TResult
{
    uint32_t Code = 0;
    std::u16string Message;
    std::vector<std::u16string> Columns;
    std::vector<TRow> Rows;
    // Raw bytes of the execution reply, kept by RunPrepared for LogHas. RunDirect leaves it empty,
    // so log checks need a prepared run.
    std::string Reply;
};

// Each test gets a fresh study database and in-memory copies of its question, answer and run
// tables. A test computes its expected rows from those copies with Group or plain loops, runs the
// SQL text, and compares the two through ExpectRows or CompareValues.
class GroupedSelectTest : public SqlStudyFixture
{
  protected:
    // Virtual so that a derived fixture can change the amount of data. It is called from SetUp,
    // when the object is fully constructed, so the override is the one that runs.
    virtual study::TStudyDataSize DataSize() const { return {200, 900, 40}; }

    void SetUp() override
    {
        SqlStudyFixture::SetUp();
        // The database must exist before the three reads below. They also have to come before the
        // test body, which takes its expected values from them.
        MakeStudyDatabase(51, DataSize());
        fQuestions = ReadTable(study::cQuestionTable);
        fAnswers = ReadTable(study::cAnswerTable);
        fRuns = ReadTable(study::cRunTable);
    }

    // Appends the field names to aColumns and returns the rows in the order the proxy delivers
    // them. The names are collected before the first row is fetched, so an empty result still
    // reports its columns; the HAVING and empty-history tests depend on that.
    static std::vector<TRow> ReadRows(TqmSqlTableProxy& aTable, std::vector<std::u16string>& aColumns)
    {
        std::vector<TRow> rows;
        for (int32_t i = 0; i < aTable.FieldCount(); ++i)
            aColumns.push_back(aTable.FieldC(i)->Name());
        for (bool more = aTable.First(); more; more = aTable.Next())
        {
            TRow row;
            // A blob is recorded as NULL without reading its content, so comparisons of rows say
            // nothing about blob values.
            for (int32_t i = 0; i < aTable.FieldCount(); ++i)
                row.push_back(aTable.FieldC(i)->IsBlob() ? Variant::Null()
                                                         : aTable.FieldC(i)->GetValue(nullptr));
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // Field name (any case) to value, per row.
    struct TTableRows
    {
        std::vector<std::u16string> Columns;
        std::vector<TRow> Rows;
        // Gives a column's position without regard to case. A missing name records a test failure
        // and returns 0, so the caller carries on with the first column; an ASSERT macro could not
        // be used here because it needs a function returning void.
        int Index(const std::u16string& aName) const
        {
            for (size_t i = 0; i < Columns.size(); ++i)
                if (SqlSameText(Columns[i], aName)) return int(i);
            ADD_FAILURE() << "no column " << Utf16ToUtf8(aName);
            return 0;
        }
    };
    // Reads a stored table straight through a table proxy, with no SELECT involved, so the
    // reference does not come from the statements being tested.
    TTableRows ReadTable(const std::u16string& aName)
    {
        TOwned<TqmSqlTableProxy> table(fProxy->TableByName(nullptr, u"", aName, u"", somReadOnly, true, u""));
        TTableRows rows;
        rows.Rows = ReadRows(*table, rows.Columns);
        // The collation of the answer table's exam_name serves for text comparisons in the whole
        // fixture. If the field has no locale descriptor, fLocale stays 0 and CompareValues falls
        // back to ordinal order.
        if (aName == study::cAnswerTable)
            if (TqmLocaleDescriptor* locale = table->FieldByName(u"exam_name")->GetLocaleDesc())
            {
                fLocale = locale->Locale();
                fFlags = locale->Flags();
            }
        return rows;
    }

    // Turns a statement's cursor into plain values. A cursor of another class is freed, a failure
    // is recorded, and an empty result with Code 0 comes back, so the caller's later row checks
    // fail as well.
    TResult FromCursor(TqmAbstractCursor* aCursor)
    {
        TResult result;
        auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        if (!cursor)
        {
            qmFree(aCursor);
            ADD_FAILURE() << "no SQL cursor";
            return result;
        }
        // The proxy lives until the function returns, and ReadRows has copied the values by then,
        // so the result does not depend on the cursor.
        TOwned<TqmSqlTableProxy> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, cursor, u"result", u"", somReadOnly, false));
        result.Rows = ReadRows(*table, result.Columns);
        return result;
    }
    // One-shot, as the program runs its statements.
    TResult RunDirect(const std::u16string& aText)
    {
        // The call takes a separate stream for each of its stages. None of them is read
        // afterwards, which is why Reply stays empty on this path.
        TqmMemoryStream prepare, setParams, exec, getParams;
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        TqmSqlParamList none;
        TResult result;
        result.Code = fDatabase->StatementExecDirect(0, stQuery, aText, &prepare, none, &setParams, cursor,
                                                     omReadOnly, &exec, &getParams, phase);
        if (result.Code != 0)
        {
            result.Message = LastMessage();
            // A failed statement must not hand out a cursor as well, since nothing on this path
            // would free it.
            EXPECT_EQ(cursor, nullptr);
            return result;
        }
        return FromCursor(cursor);
    }
    // Prepared, with the execution's reply (whose end holds the statement's log lines).
    TResult RunPrepared(const std::u16string& aText)
    {
        // Runs the same text as separate allocate, prepare, execute and close steps. The
        // static_cast relies on the database allocating SQL statements as TqmSqlStatement.
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        auto* sql = static_cast<TqmSqlStatement*>(statement);
        TResult result;
        TqmMemoryStream reply;
        result.Code = sql->Prepare(stQuery, aText, &reply);
        TqmAbstractCursor* cursor = nullptr;
        if (result.Code == 0)
        {
            TqmMemoryStream execReply;
            result.Code = sql->Exec(cursor, omReadOnly, &execReply);
            if (result.Code == 0)
            {
                // The rows are read while the statement is still open. They go into a second
                // TResult whose Code is 0, and that one then replaces the first, so Code, Rows and
                // Reply all belong to the successful execution.
                TResult read = FromCursor(cursor);
                read.Reply.assign(static_cast<const char*>(execReply.Memory()), size_t(execReply.GetSize()));
                result = std::move(read);
            }
        }
        // The message is fetched before Close, so that closing the statement cannot replace the
        // text of the error being reported.
        if (result.Code != 0) result.Message = LastMessage();
        EXPECT_EQ(sql->Close(), 0u);
        return result;
    }
    // The reply is searched as bytes, so the wanted text is converted to ANSI first. A match
    // anywhere in the reply counts.
    bool LogHas(const TResult& aResult, const std::u16string& aText) const
    {
        return aResult.Reply.find(UnicodeToAnsi(aText)) != std::string::npos;
    }

    static bool IsText(const Variant& a)
    {
        // The mask strips the flag bits from the type code, so an array of strings would look like
        // a string here; the separate IsArray test rules it out.
        const TVarType t = a.VarType() & varTypeMask;
        return !a.IsArray() && (t == varOleStr || t == varString || t == 0x0102);
    }
    // Three-way comparison used for grouping, sorting and checking. NULL equals NULL and sorts
    // below any value, which puts NULL keys into one group and places them first, as the engine
    // orders them. Two texts are compared under the table's collation; other pairs are compared as
    // doubles.
    int CompareValues(const Variant& a, const Variant& b) const
    {
        if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : a.IsNull() ? -1 : 1;
        if (IsText(a) && IsText(b))
        {
            const std::u16string x = a.AsString(), y = b.AsString();
            return fLocale ? CompareText(fLocale, fFlags, x, y) : CompareOrdinal(x, y);
        }
        const double x = a.AsDouble(), y = b.AsDouble();
        // The tolerance scales with the first value but never drops below 1e-9. Around 100 it is
        // 1e-7, so 100 and 100.00000005 are equal. The sorts and the map built on this comparison
        // need truly different numbers to lie further apart than that.
        if (std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x))) return 0;
        return x < y ? -1 : 1;
    }
    // Compares column by column, and the first difference decides. Only the shared width is looked
    // at, so {1} and {1, 2} count as equal; ExpectRows therefore checks the widths before it sorts
    // whole rows.
    int CompareRows(const TRow& a, const TRow& b) const
    {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            if (int c = CompareValues(a[i], b[i])) return c;
        return 0;
    }

    // The result has the reference's rows; along the ORDER BY columns (positions) in its order.
    void ExpectRows(const TResult& aResult, std::vector<TRow> aExpected, const std::vector<size_t>& aOrder,
                    const std::string& aWhat) const
    {
        // A failed ASSERT leaves this helper but not the test that called it, so later checks in
        // that test still run.
        ASSERT_EQ(aResult.Code, 0u) << aWhat << ": " << Utf16ToUtf8(aResult.Message);
        ASSERT_EQ(aResult.Rows.size(), aExpected.size()) << aWhat;
        // Ascending order along the given positions. With an empty aOrder no row comes before
        // another, so the expected rows keep their order and the first pass checks widths alone.
        auto byKeys = [&](const TRow& a, const TRow& b)
        {
            for (size_t k : aOrder)
                if (int c = CompareValues(a[k], b[k])) return c < 0;
            return false;
        };
        std::stable_sort(aExpected.begin(), aExpected.end(), byKeys);
        for (size_t i = 0; i < aExpected.size(); ++i)
        {
            ASSERT_EQ(aResult.Rows[i].size(), aExpected[i].size()) << aWhat;
            // Only the ORDER BY columns are compared by position, because rows that tie on them
            // may arrive in any order. The full comparison below covers the remaining columns.
            for (size_t k : aOrder)
                ASSERT_EQ(CompareValues(aResult.Rows[i][k], aExpected[i][k]), 0) << aWhat << " row " << i;
        }
        // Both sides are now sorted by whole rows, so they compare as collections with duplicates.
        // A row that is missing, extra or altered shows up even when the statement promises no
        // order.
        std::vector<TRow> got = aResult.Rows;
        auto total = [&](const TRow& a, const TRow& b) { return CompareRows(a, b) < 0; };
        std::sort(got.begin(), got.end(), total);
        std::sort(aExpected.begin(), aExpected.end(), total);
        for (size_t i = 0; i < got.size(); ++i)
            for (size_t c = 0; c < got[i].size(); ++c)
                ASSERT_EQ(CompareValues(got[i][c], aExpected[i][c]), 0)
                    << aWhat << " row " << i << " column " << c << ": "
                    << Utf16ToUtf8(got[i][c].IsNull() ? u"NULL" : got[i][c].AsString()) << " vs "
                    << Utf16ToUtf8(aExpected[i][c].IsNull() ? u"NULL" : aExpected[i][c].AsString());
    }

    // The groups of a table's rows under the key columns, with the aggregates a group needs.
    struct TGroup
    {
        // Repeated here because Group returns the groups without the map's keys.
        TRow Key;
        int64_t Count = 0;
        // Tells a sum of 0 from a group with no value to sum, for which SQL gives NULL.
        bool HasSum = false;
        double Sum = 0;
    };
    // A plain model of GROUP BY: filter, build the key, count the non-NULL values of aCounted and
    // add up those of aSummed. Groups come back in ascending key order with NULL first.
    std::vector<TGroup> Group(const TTableRows& aTable, const std::vector<std::u16string>& aKeys,
                              const std::u16string& aCounted, const std::u16string& aSummed,
                              const std::function<bool(const TRow&)>& aWhere = nullptr) const
    {
        std::vector<int> keys;
        for (const std::u16string& key : aKeys)
            keys.push_back(aTable.Index(key));
        const int counted = aTable.Index(aCounted);
        const int summed = aTable.Index(aSummed);
        auto less = [&](const TRow& a, const TRow& b) { return CompareRows(a, b) < 0; };
        // The map uses CompareRows, so texts the collation calls equal fall into one group, as do
        // NULL keys. Whichever spelling ends up in the group's Key, it compares equal to the
        // engine's choice.
        std::map<TRow, TGroup, decltype(less)> groups(less);
        for (const TRow& row : aTable.Rows)
        {
            // The filter runs before the key is looked up, so a key whose rows are all rejected
            // creates no group, as with WHERE.
            if (aWhere && !aWhere(row)) continue;
            TRow key;
            for (int k : keys)
                key.push_back(row[size_t(k)]);
            TGroup& group = groups[key];
            group.Key = key;
            // Values 1, NULL and 0 give a count of 2 and a sum of 1: NULLs are skipped, zeros are
            // not.
            if (!row[size_t(counted)].IsNull()) ++group.Count;
            if (!row[size_t(summed)].IsNull())
            {
                group.HasSum = true;
                group.Sum += row[size_t(summed)].AsDouble();
            }
        }
        std::vector<TGroup> list;
        for (auto& [key, group] : groups)
            list.push_back(group);
        return list;
    }
    // Rounds halves away from zero: 2.5 becomes trunc(3.0) = 3, and -2.5 becomes -trunc(3.0) = -3.
    // Where long double is wider than double, adding the half in it keeps a value just under a
    // half from being rounded up by the addition itself.
    static Variant RoundAsEngine(double x)
    {
        const long double v = x;
        return Variant(double(v >= 0 ? std::trunc(v + 0.5L) : -std::trunc(0.5L - v)));
    }

    // Copies made in SetUp. Tests that later add an index can still use them, because an index
    // does not change the rows.
    TTableRows fQuestions;
    TTableRows fAnswers;
    TTableRows fRuns;
    uint32_t fLocale = 0;
    uint32_t fFlags = 0;
};

// Looks up the fixed statements by name. A second statement of the same name would replace the
// first, and asking the returned map for an unknown name with [] gives an empty text instead of an
// error.
std::map<std::string, std::u16string> StatementTexts()
{
    std::map<std::string, std::u16string> texts;
    for (const TStatement& statement : FixedStatements())
        texts[statement.Name] = statement.Text;
    return texts;
}

// The five statistics statements, the per-question one with both orderings.
TEST_F(GroupedSelectTest, StatisticsStatementsEqualTheReference)
{
    std::map<std::string, std::u16string> texts = StatementTexts();
    // Percentage of right answers, with the sum of mis taken as the number of wrong ones: 4
    // answers with a sum of 1 give (1 - 1/4) * 100 = 75. A group without any mis value, or with a
    // count of 0, gives NULL and avoids the division.
    auto rate = [](const TGroup& g) -> Variant
    { return g.HasSum && g.Count ? Variant((1.0 - g.Sum / double(g.Count)) * 100.0) : Variant::Null(); };
    auto sum = [](const TGroup& g) { return g.HasSum ? Variant(g.Sum) : Variant::Null(); };
    auto correct = [](const TGroup& g)
    { return g.HasSum ? Variant(double(g.Count) - g.Sum) : Variant::Null(); };

    // Each expected row holds the five keys at positions 0 to 4, then the count, right answers,
    // wrong answers and rate at 5 to 8. The order lists below refer to these positions.
    std::vector<TRow> perQuestion;
    for (const TGroup& g :
         Group(fAnswers, {u"id", u"exam_name", u"number", u"category", u"keyword"}, u"id", u"mis"))
        perQuestion.push_back({g.Key[0], g.Key[1], g.Key[2], g.Key[3], g.Key[4], Variant((long long)g.Count),
                               correct(g), sum(g), rate(g)});
    // Ordered by rate, right answers, category, keyword and id. The second statement has the same
    // rows but leaves keyword out of its ordering.
    ExpectRows(RunDirect(texts["statistics/per question"]), perQuestion, {8, 6, 3, 4, 0}, "per question");
    ExpectRows(RunDirect(texts["statistics/per question after an answer"]), perQuestion, {8, 6, 3, 0},
               "per question after an answer");

    // The same figures at category level, with the rate rounded to a whole number. NULL has to be
    // tested first, because RoundAsEngine takes a plain double: 2 right of 3 gives 66.67 and so
    // 67.
    std::vector<TRow> perCategory;
    for (const TGroup& g :
         Group(fAnswers, {u"category_number", u"category_main", u"category"}, u"id", u"mis"))
        perCategory.push_back({g.Key[0], g.Key[1], g.Key[2], Variant((long long)g.Count), correct(g), sum(g),
                               rate(g).IsNull() ? Variant::Null() : RoundAsEngine(rate(g).AsDouble())});
    ExpectRows(RunDirect(texts["statistics/per middle category"]), perCategory, {0}, "per middle category");

    std::vector<TRow> perExam;
    for (const TGroup& g : Group(fAnswers, {u"exam_name"}, u"id", u"mis"))
        perExam.push_back({g.Key[0], Variant((long long)g.Count), correct(g), sum(g),
                           rate(g).IsNull() ? Variant::Null() : RoundAsEngine(rate(g).AsDouble())});
    ExpectRows(RunDirect(texts["statistics/per examination"]), perExam, {0}, "per examination");

    std::vector<TRow> perDay;
    // The rate is worked out here without the NULL and zero guards, so it relies on each day
    // having at least one answer with an id.
    for (const TGroup& g : Group(fAnswers, {u"study_date"}, u"id", u"mis"))
        perDay.push_back({g.Key[0], Variant((long long)g.Count), correct(g), sum(g),
                          RoundAsEngine((double(g.Count) - g.Sum) / double(g.Count) * 100.0),
                          Variant(int32_t(70))});
    ExpectRows(RunDirect(texts["statistics/per answer day"]), perDay, {}, "per answer day");

    const int seconds = fRuns.Index(u"study_sec");
    std::vector<TRow> minutes;
    // Runs without study_sec are filtered out before grouping, so a day that has no other runs
    // must be absent from the result instead of showing NULL.
    for (const TGroup& g : Group(fRuns, {u"study_date"}, u"study_sec", u"study_sec",
                                 [&](const TRow& r) { return !r[size_t(seconds)].IsNull(); }))
        // The quotient is a real; the column is an integer one (SUM of integers), which holds it as the
        // platform converts a real to an integer.
        minutes.push_back({g.Key[0], Variant((long long)Variant(g.Sum / 60.0).AsInt64())});
    ASSERT_LT(minutes.size(), fRuns.Rows.size()) << "the runs without STUDY_SEC are left out";
    ExpectRows(RunDirect(texts["statistics/study minutes"]), minutes, {}, "study minutes");
}

// The 72 count statements of the menu's category table, lines joined by CR LF.
TEST_F(GroupedSelectTest, CategoryCountStatementsEqualTheReference)
{
    const int category = fQuestions.Index(u"category");
    const int hantei = fQuestions.Index(u"hantei");
    // A NULL never matches, as in a SQL comparison. The match is exact and does not use the
    // collation, so the stored values must be spelled just like the names asked for.
    auto is = [](const Variant& v, const std::u16string& aText)
    { return !v.IsNull() && v.AsString() == aText; };
    auto count = [&](const std::function<bool(const TRow&)>& aWhere)
    { return int64_t(std::count_if(fQuestions.Rows.begin(), fQuestions.Rows.end(), aWhere)); };
    // A question counts as answered when hantei holds either verdict; NULL or any other text
    // leaves it out.
    auto answered = [&](const TRow& r)
    { return is(r[size_t(hantei)], kRight) || is(r[size_t(hantei)], kWrong); };
    auto right = [&](const TRow& r) { return is(r[size_t(hantei)], kRight); };
    std::vector<std::pair<std::u16string, int64_t>> cases;
    std::map<std::string, std::u16string> texts = StatementTexts();
    cases.emplace_back(texts["menu/all questions"], int64_t(fQuestions.Rows.size()));
    cases.emplace_back(texts["menu/all answered"], count(answered));
    cases.emplace_back(texts["menu/all correct"], count(right));
    for (const TTemplate& form : Templates())
    {
        // rfind with start position 0 can match only at the beginning, so this keeps the templates
        // whose name starts with "menu/".
        if (form.Name.rfind("menu/", 0) != 0) continue;
        for (const std::u16string& name : *form.Names)
        {
            auto inCategory = [&](const TRow& r) { return is(r[size_t(category)], name); };
            // Any menu template other than the two named here is expected to count right answers,
            // so a new kind of template needs its own branch.
            int64_t expected = form.Name == "menu/questions" ? count(inCategory)
                               : form.Name == "menu/answered"
                                   ? count([&](const TRow& r) { return inCategory(r) && answered(r); })
                                   : count([&](const TRow& r) { return inCategory(r) && right(r); });
            cases.emplace_back(form.Compose(name), expected);
        }
    }
    // The three fixed statements leave 69 for the templates. The exact number catches a template
    // or category that drops out, which would otherwise just mean fewer checks.
    ASSERT_EQ(cases.size(), 72u);
    int64_t nonZero = 0;
    for (const auto& [text, expected] : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(text));
        ASSERT_NE(text.find(u"\r\n"), std::u16string::npos);
        TResult result = RunDirect(text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        // COUNT without GROUP BY gives one row even when nothing matches, so a category without
        // questions yields 0 and not an empty result.
        ASSERT_EQ(result.Rows.size(), 1u);
        ASSERT_EQ(result.Columns.size(), 1u);
        EXPECT_EQ(result.Rows[0][0].AsInt64(), expected);
        nonZero += expected != 0;
    }
    // Guards against a run in which nearly every expected count is 0, where a statement that never
    // matches anything would also pass.
    EXPECT_GT(nonZero, 30) << "the data reach most categories";
}

// COUNT(*) of a whole table asks for the record count and reads no row; with WHERE every row is read.
// Its column is an Int64 named COUNT() or the alias.
TEST_F(GroupedSelectTest, CountOfAWholeTableReadsNoRow)
{
    TResult result = RunPrepared(u"#L+\r\nSELECT count(*) FROM qzsc");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    ASSERT_EQ(result.Rows.size(), 1u);
    EXPECT_EQ(result.Rows[0][0].AsInt64(), int64_t(fQuestions.Rows.size()));
    EXPECT_EQ(result.Columns, std::vector<std::u16string>{u"COUNT()"});
    // The space after the number is part of the check; it keeps a search for one count from
    // matching a longer number that begins with the same digits.
    EXPECT_TRUE(LogHas(result, u"Rows read:0 ")) << result.Reply;

    result = RunPrepared(u"#L+\r\nSELECT count(*) AS n FROM qzsc WHERE id < 0");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    ASSERT_EQ(result.Rows.size(), 1u);
    EXPECT_EQ(result.Rows[0][0].AsInt64(), 0);
    EXPECT_EQ(result.Columns, std::vector<std::u16string>{u"n"});
    // The id index holds no key below 0.
    EXPECT_TRUE(LogHas(result, u"Rows read:0 ")) << result.Reply;
}

// A select list mixing aggregates with other expressions goes through the intermediate table and
// gives the aggregates the one-pass path gives.
TEST_F(GroupedSelectTest, AMixedSelectListGivesTheOnePassAggregates)
{
    // Both statements share this condition, and the reference loop below repeats it as id > 20, so
    // the two must be changed together.
    const std::u16string where = u" FROM qzsc WHERE id > 20";
    TResult pure = RunDirect(u"SELECT count(*), sum(number), min(keyword), max(number), avg(number)" + where);
    TResult mixed = RunDirect(
        u"SELECT count(*), sum(number), min(keyword), max(number), avg(number), 1 + count(id) AS more" +
        where);
    ASSERT_EQ(pure.Code, 0u) << Utf16ToUtf8(pure.Message);
    ASSERT_EQ(mixed.Code, 0u) << Utf16ToUtf8(mixed.Message);
    ASSERT_EQ(pure.Rows.size(), 1u);
    ASSERT_EQ(mixed.Rows.size(), 1u);
    // Compares the five aggregates both lists share. This is the only check on min(keyword) and
    // avg(number) here; count, sum and max are also compared with the stored rows.
    for (size_t c = 0; c < pure.Rows[0].size(); ++c)
        EXPECT_EQ(CompareValues(pure.Rows[0][c], mixed.Rows[0][c]), 0) << c;
    // count(id) equals count(*) because the condition on id already excludes rows where it is
    // NULL.
    EXPECT_EQ(mixed.Rows[0][5].AsInt64(), pure.Rows[0][0].AsInt64() + 1);
    const int id = fQuestions.Index(u"id");
    const int number = fQuestions.Index(u"number");
    int64_t n = 0, total = 0, largest = 0;
    for (const TRow& r : fQuestions.Rows)
        if (r[size_t(id)].AsInt64() > 20)
        {
            ++n;
            total += r[size_t(number)].AsInt64();
            largest = std::max(largest, r[size_t(number)].AsInt64());
        }
    EXPECT_EQ(pure.Rows[0][0].AsInt64(), n);
    EXPECT_EQ(pure.Rows[0][1].AsInt64(), total);
    EXPECT_EQ(pure.Rows[0][3].AsInt64(), largest);
}

// Rows whose group column is NULL form one group; HAVING that rejects every group leaves an empty
// result that still has its columns, with and without GROUP BY.
TEST_F(GroupedSelectTest, NullKeysFormOneGroupAndHavingCanRejectAll)
{
    std::vector<TRow> expected;
    for (const TGroup& g : Group(fQuestions, {u"hantei"}, u"id", u"number"))
        expected.push_back({g.Key[0], Variant((long long)g.Count)});
    // Without a question whose hantei is NULL, the comparison would pass and prove nothing about
    // NULL keys.
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const TRow& r) { return r[0].IsNull(); }));
    ExpectRows(RunDirect(u"SELECT hantei, count(*) AS n FROM qzsc GROUP BY hantei ORDER BY hantei"), expected,
               {0}, "NULL keys");

    struct Case
    {
        const char16_t* text;
        std::vector<std::u16string> columns;
    };
    // The three cases are a grouped query, a list of aggregates alone, and a list that mixes in a
    // constant. The limit of 100000 lies far above the row count, so no group passes. The last two
    // would each give one row without HAVING.
    const Case cases[] = {
        {u"SELECT category, count(*) AS n FROM qzsc GROUP BY category HAVING count(*) > 100000",
         {u"category", u"n"}},
        {u"SELECT count(*) AS n FROM qzsc HAVING count(*) > 100000", {u"n"}},
        {u"SELECT count(*) AS n, 1 AS one FROM qzsc HAVING count(*) > 100000", {u"n", u"one"}},
    };
    for (const Case& c : cases)
    {
        TResult result = RunDirect(c.text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(c.text) << ": " << Utf16ToUtf8(result.Message);
        EXPECT_TRUE(result.Rows.empty()) << Utf16ToUtf8(c.text);
        EXPECT_EQ(result.Columns, c.columns) << Utf16ToUtf8(c.text);
    }
}

// MIN and MAX of an indexed column holding NULLs read the index from the matching end and stop at
// the first value that is not NULL: NULLs come first in an ascending index, and MIN is not NULL.
TEST_F(GroupedSelectTest, MinAndMaxThroughAnIndexSkipTheNulls)
{
    {
        // The table is opened for exclusive writing to add the index. The enclosing block ends the
        // proxy's life before the statements below open the same table.
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", u"qzsc", u"", somWriteExclusive, true, u""));
        TStringList columns;
        columns.Add(u"study_date");
        table->AddIndex(u"ByDate", columns, idAll, false, false);
    }
    const int date = fQuestions.Index(u"study_date");
    Variant smallest = Variant::Null(), largest = Variant::Null();
    int64_t nulls = 0;
    for (const TRow& r : fQuestions.Rows)
    {
        const Variant& v = r[size_t(date)];
        if (v.IsNull())
        {
            ++nulls;
            continue;
        }
        // The running values start as NULL, meaning nothing seen yet. That cannot be confused with
        // data, since NULL dates were skipped above.
        if (smallest.IsNull() || CompareValues(v, smallest) < 0) smallest = v;
        if (largest.IsNull() || CompareValues(v, largest) > 0) largest = v;
    }
    // With no NULL dates, MIN would find its value in the first entry and the skipping would go
    // untested.
    ASSERT_GT(nulls, 0);
    ASSERT_FALSE(smallest.IsNull());
    struct Case
    {
        const char16_t* text;
        Variant expected;
        const char16_t* planLine;
        int64_t read;
    };
    // MIN starts at the low end, where the NULLs are: with 30 of them it reads 30 entries and then
    // the first date, 31 in all. MAX starts at the other end and finds its value in the first
    // entry.
    const Case cases[] = {
        {u"#L+\r\nSELECT min(study_date) FROM qzsc", smallest, u"Match! :", nulls + 1},
        {u"#L+\r\nSELECT max(study_date) FROM qzsc", largest, u"Reverse match! :ByDate", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TResult result = RunPrepared(c.text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        ASSERT_EQ(result.Rows.size(), 1u);
        EXPECT_EQ(CompareValues(result.Rows[0][0], c.expected), 0)
            << Utf16ToUtf8(result.Rows[0][0].AsString()) << " vs " << Utf16ToUtf8(c.expected.AsString());
        EXPECT_TRUE(LogHas(result, c.planLine)) << result.Reply;
        EXPECT_TRUE(LogHas(result, u"Rows read:" + Utf8ToUtf16(std::to_string(c.read)) + u" "))
            << result.Reply;
    }
}

// Read through an index on the group column, the rows arrive in group order and are not sorted; the
// groups are those of the unindexed read.
TEST_F(GroupedSelectTest, AnIndexOnTheGroupColumnGivesTheGroupOrder)
{
    const std::u16string text =
        u"#L+\r\n#V+\r\nSELECT id, count(*) AS n, sum(mis) AS m FROM \"qzsc:qzrecord\" GROUP BY id";
    std::vector<TRow> expected;
    // The sum is used directly, without a NULL case, so each id needs at least one answer with a
    // mis value.
    for (const TGroup& g : Group(fAnswers, {u"id"}, u"id", u"mis"))
        expected.push_back({g.Key[0], Variant((long long)g.Count), Variant(g.Sum)});
    TResult unindexed = RunPrepared(text);
    ExpectRows(unindexed, expected, {}, "without an index");
    // Shows that the group-order line is absent before the index exists, so finding it in the
    // second run can be put down to the index.
    EXPECT_FALSE(LogHas(unindexed, u"Rows were read in group order")) << unindexed.Reply;
    {
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", study::cAnswerTable, u"", somWriteExclusive, true, u""));
        TStringList columns;
        columns.Add(u"ID");
        table->AddIndex(u"ByAnswerId", columns, idAll, false, false);
    }
    // The identical text is run again and held against the same expected rows, so the index may
    // change how the rows are read but not what comes out.
    TResult indexed = RunPrepared(text);
    ExpectRows(indexed, expected, {}, "through the index");
    EXPECT_TRUE(LogHas(indexed, u"Match! :")) << indexed.Reply;
    EXPECT_TRUE(LogHas(indexed, u"Rows were read in group order")) << indexed.Reply;
}

// The errors of grouped and aggregate select lists, each as its statement's error.
TEST_F(GroupedSelectTest, GroupingAndAggregateErrors)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* message;
    };
    // Each message is looked for as a part of the reported text. The last case checks only that
    // the unknown column is named.
    const Case cases[] = {
        {u"SELECT id FROM qzsc GROUP BY x.id",
         u"Grouping field \"x.id\" references a table that is not valid in this context."},
        {u"SELECT id FROM qzsc GROUP BY id, id", u"Duplicate Group by item: id"},
        {u"SELECT id, number FROM qzsc GROUP BY id",
         u"Column references must either be in aggregate functions or grouped on: \"number\""},
        {u"SELECT id, count(*) FROM qzsc",
         u"Column references must either be in aggregate functions or grouped on: \"id\""},
        {u"SELECT sum(keyword) FROM qzsc",
         u"The SUM aggregate function requires a numeric expression as its argument."},
        {u"SELECT keyword, avg(keyword) FROM qzsc GROUP BY keyword",
         u"The AVG aggregate function requires a numeric expression as its argument."},
        {u"SELECT count(*) FROM qzsc HAVING number > 1",
         u"The column reference \"number\" must either appear in the grouping list or in an aggregate "
         u"expression"},
        {u"SELECT id, count(*) FROM qzsc GROUP BY id HAVING number > 1",
         u"The column reference \"number\" must either appear in the grouping list or in an aggregate "
         u"expression"},
        {u"SELECT id FROM qzsc GROUP BY nosuch", u"nosuch"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TResult result = RunDirect(c.text);
        // RunDirect also expects that the failed statement returned no cursor.
        EXPECT_NE(result.Code, 0u);
        EXPECT_NE(result.Message.find(c.message), std::u16string::npos) << Utf16ToUtf8(result.Message);
    }
}

// With an empty history the statistics statements give empty results.
class EmptyHistoryTest : public GroupedSelectTest
{
  protected:
    // The inherited SetUp calls this one, so the same tables are created and read but the history
    // stays empty. The tests of GroupedSelectTest are not repeated for this class, since TEST_F
    // ties each test to the fixture it names.
    study::TStudyDataSize DataSize() const override { return {30, 0, 0}; }
};

TEST_F(EmptyHistoryTest, StatisticsStatementsGiveEmptyResults)
{
    for (const auto& [name, text] : StatementTexts())
    {
        if (name.rfind("statistics/", 0) != 0) continue;
        SCOPED_TRACE(name);
        TResult result = RunDirect(text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        // Grouping no rows gives no groups, hence no row at all, unlike an ungrouped COUNT.
        EXPECT_TRUE(result.Rows.empty());
        EXPECT_FALSE(result.Columns.empty());
    }
}

// A lone table whose rows feed counters is read in stored block order: rows written against their key
// order, then deleted and changed, still count once each, with and without GROUP BY; MIN of the key
// still reads through the key.
TEST_F(GroupedSelectTest, AggregatesOverRowsStoredOutOfKeyOrder)
{
    // Runs a statement that changes the database, so it asks for read-write mode, unlike
    // RunDirect. A cursor is freed if one comes back; a failure is recorded and the test goes on.
    auto run = [&](const std::u16string& aText)
    {
        TqmMemoryStream prepare, setParams, exec, getParams;
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        TqmSqlParamList none;
        const uint32_t code = fDatabase->StatementExecDirect(0, stQuery, aText, &prepare, none, &setParams,
                                                             cursor, omReadWrite, &exec, &getParams, phase);
        EXPECT_EQ(code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(LastMessage());
        if (cursor) qmFree(cursor);
    };
    run(u"CREATE TABLE scattered (k INTEGER, g INTEGER, v DOUBLE PRECISION, n INTEGER, PRIMARY KEY (k))");
    struct TItem
    {
        int k, g;
        double v;
        bool nullN;
    };
    // In-memory twin of the table. It is ordered by key, so its first entry is the smallest key
    // left, which the last check uses.
    std::map<int, TItem> items;
    // Inserting from 200 down to 1 makes the order of writing the reverse of the key order.
    for (int k = 200; k >= 1; --k)
    {
        // For example, k = 13 gives g = 1, v = 1.625 and n = 13, while k = 20 gives g = 0, v = 2.5
        // and n = NULL.
        const TItem item{k, k % 4, k / 8.0, k % 5 == 0};
        items[k] = item;
        // to_string writes six decimals and an eighth needs at most three, so the text carries v
        // exactly.
        run(Format(u"INSERT INTO scattered VALUES (%d, %d, %s, %s)",
                   {int64_t(k), int64_t(item.g), Utf8ToUtf16(std::to_string(item.v)),
                    item.nullN ? std::u16string(u"NULL") : Format(u"%d", {int64_t(k)})}));
    }
    // With whole-number division this is the remainder: 21 - 3 * 7 = 0 is deleted, 22 - 3 * 7 = 1
    // stays. Of the 200 rows, 28 go.
    run(u"DELETE FROM scattered WHERE k - (k / 7) * 7 = 0");
    run(u"UPDATE scattered SET v = v + 1 WHERE k - (k / 3) * 3 = 0");
    // Applies the same delete and update to the twin. erase returns the next valid iterator, so
    // the loop never steps from a removed element.
    for (auto it = items.begin(); it != items.end();)
        it = it->first % 7 == 0 ? items.erase(it) : std::next(it);
    for (auto& [k, item] : items)
        if (k % 3 == 0) item.v += 1;

    // The whole set, one pass: count, sums (exact in any order: eighths), NULLs skipped, MIN and MAX.
    {
        // The minimum starts above any key and the maximum below any, so the first row with a
        // non-NULL n replaces both.
        int64_t count = 0, sumN = 0, minN = 1 << 30, maxN = 0, countN = 0;
        double sumV = 0;
        for (const auto& [k, item] : items)
            if (k > 10)
            {
                ++count;
                sumV += item.v;
                // This has to follow the count and the sum of v, because a row with a NULL n still
                // belongs to count(*) and sum(v).
                if (item.nullN) continue;
                ++countN;
                sumN += k;
                minN = std::min<int64_t>(minN, k);
                maxN = std::max<int64_t>(maxN, k);
            }
        TResult r = RunDirect(
            u"SELECT count(*), sum(v), count(n), sum(n), min(n), max(n), avg(v) FROM scattered WHERE k > 10");
        ASSERT_EQ(r.Code, 0u) << Utf16ToUtf8(r.Message);
        ASSERT_EQ(r.Rows.size(), 1u);
        EXPECT_EQ(r.Rows[0][0].AsInt64(), count);
        EXPECT_EQ(r.Rows[0][1].AsDouble(), sumV);
        EXPECT_EQ(r.Rows[0][2].AsInt64(), countN);
        EXPECT_EQ(r.Rows[0][3].AsInt64(), sumN);
        EXPECT_EQ(r.Rows[0][4].AsInt64(), minN);
        EXPECT_EQ(r.Rows[0][5].AsInt64(), maxN);
        // v is never NULL, so the divisor of the average is the full row count. The average is
        // held to within 0.01, while the sum above must match exactly.
        EXPECT_NEAR(r.Rows[0][6].AsDouble(), sumV / double(count), 1e-2);
    }
    // Grouped: every group's count, non-NULL count, sum and key bounds.
    {
        std::vector<TRow> expected;
        for (int g = 0; g < 4; ++g)
        {
            int64_t count = 0, countN = 0, low = 1 << 30, high = 0;
            double sumV = 0;
            for (const auto& [k, item] : items)
                if (item.g == g && k <= 150)
                {
                    ++count;
                    countN += item.nullN ? 0 : 1;
                    sumV += item.v;
                    // The bounds here are those of k, so rows whose n is NULL take part, unlike in
                    // the whole-set check.
                    low = std::min<int64_t>(low, k);
                    high = std::max<int64_t>(high, k);
                }
            expected.push_back({Variant(g), Variant((long long)count), Variant((long long)countN),
                                Variant(sumV), Variant((long long)low), Variant((long long)high)});
        }
        ExpectRows(
            RunDirect(u"SELECT g, count(*), count(n), sum(v), min(k), max(k) FROM scattered WHERE k <= 150 "
                      u"GROUP BY g ORDER BY g"),
            expected, {0}, "grouped");
    }
    // No qualifying row: one row of COUNT 0 and NULL sum; no group.
    {
        TResult r = RunDirect(u"SELECT count(*), sum(v) FROM scattered WHERE k > 1000");
        ASSERT_EQ(r.Code, 0u) << Utf16ToUtf8(r.Message);
        ASSERT_EQ(r.Rows.size(), 1u);
        EXPECT_EQ(r.Rows[0][0].AsInt64(), 0);
        // SUM over no values is NULL, not 0, while COUNT in the same row is 0.
        EXPECT_TRUE(r.Rows[0][1].IsNull());
        TResult none = RunDirect(u"SELECT g, count(*) FROM scattered WHERE k > 1000 GROUP BY g");
        ASSERT_EQ(none.Code, 0u) << Utf16ToUtf8(none.Message);
        EXPECT_TRUE(none.Rows.empty());
    }
    TResult low = RunDirect(u"SELECT min(k) FROM scattered");
    ASSERT_EQ(low.Code, 0u) << Utf16ToUtf8(low.Message);
    ASSERT_EQ(low.Rows.size(), 1u);
    // Key 1 survives the delete, so the smallest key is the one inserted last.
    EXPECT_EQ(low.Rows[0][0].AsInt64(), items.begin()->first);
}

} // namespace
} // namespace qm::sqltest
