// SELECT statements on the plain path through the statement interface, over generated study data:
// the study program's selections (prepared and one-shot) against a reference computed from the table,
// the random TOP forms, a Double parameter, memos and images read back through the result cursor,
// ORDER BY by index or by sort with the plan log's lines, TOP reading early, hidden ORDER BY columns,
// the binding, TOP and ORDER BY errors, forms not built yet, and the live and no-cursor requests.

#include "SqlStudyFixture.h"
#include "SqlStudyStatements.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/DateTime.h"
#include "platform/Nls.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlFunctions.h"
#include "sql/qmsqlProxiesTable.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// One row: field name (as the table spells it) to value; BLOBs as their bytes.
using TRow = std::map<std::u16string, Variant, TqmTextOrdinalLess>;

// One ORDER BY key. Field must be a column name present in the rows, since the comparisons look it
// up with at(); leaving the second value out, as in {u"id"}, means ascending.
struct TKey
{
    std::u16string Field;
    bool Descending = false;
};

// What one run of a statement gave. When Code is not 0, Message holds the error text and Rows
// stays empty, so a test checks Code before it looks at the rows.
struct TResult
{
    // 0 means success, as with the return codes of the statement interface.
    uint32_t Code = 0;
    std::u16string Message;
    std::vector<TRow> Rows;
    std::vector<std::u16string> Columns;
    // The execution's reply bytes, which end with the statement's log lines.
    std::string Reply;
};

class SelectTest : public SqlStudyFixture
{
  protected:
    // The number of generated questions. Tests take expected counts from it, for example 10
    // PERCENT giving 12 rows, and fetch fixed positions such as fQuestions[42], so it can't shrink
    // freely.
    static constexpr int32_t cQuestions = 120;

    void SetUp() override
    {
        SqlStudyFixture::SetUp();
        // The data has to exist before the next line reads it. That snapshot is what Reference
        // filters and sorts, so the expected rows never come from a SELECT.
        MakeStudyDatabase(50, {cQuestions, 400, 12});
        fQuestions = ReadTable(study::cQuestionTable);
    }

    static std::vector<TRow> ReadRows(TqmSqlTableProxy& aTable,
                                      std::vector<std::u16string>* aColumns = nullptr)
    {
        std::vector<TRow> rows;
        // Column names are taken before the row loop, so they are reported even when the result
        // has no rows.
        if (aColumns)
            for (int32_t i = 0; i < aTable.FieldCount(); ++i)
                aColumns->push_back(aTable.FieldC(i)->Name());
        // First positions on the first row and reports whether there is one; an empty table
        // therefore skips the loop and gives an empty vector.
        for (bool more = aTable.First(); more; more = aTable.Next())
        {
            TRow row;
            for (int32_t i = 0; i < aTable.FieldCount(); ++i)
            {
                TqmSqlFieldProxy* field = aTable.FieldC(i);
                // BLOB fields become byte arrays and other fields plain values. ExpectSameAsTable
                // relies on this difference: it compares arrays byte for byte and everything else
                // through CompareValues.
                row[field->Name()] = field->IsBlob() ? field->ReadBlobAsVariant() : field->GetValue(nullptr);
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }
    std::vector<TRow> ReadTable(const std::u16string& aName)
    {
        TOwned<TqmSqlTableProxy> table(fProxy->TableByName(nullptr, u"", aName, u"", somReadOnly, true, u""));
        // Besides returning rows, this sets the text comparison for the whole fixture from the
        // exam_name field. It must run before Reference or CompareValues is used. A field without
        // a locale descriptor leaves the locale at 0, which selects ordinal comparison.
        fTextLocale = table->FieldByName(u"exam_name")->GetLocaleDesc();
        fLocale = fTextLocale ? fTextLocale->Locale() : 0;
        fFlags = fTextLocale ? fTextLocale->Flags() : 0;
        return ReadRows(*table);
    }
    // The rows of an execution's cursor, read through a table proxy as the statement left it.
    TResult FromCursor(TqmAbstractCursor* aCursor)
    {
        TResult result;
        auto* cursor = dynamic_cast<TqmSqlAbstractCursor*>(aCursor);
        // A cursor of another kind is freed here and reported as a test failure. The returned
        // result then has no rows but Code 0, so the failure shows through ADD_FAILURE and not
        // through Code.
        if (!cursor)
        {
            qmFree(aCursor);
            ADD_FAILURE() << "no SQL cursor";
            return result;
        }
        TOwned<TqmSqlTableProxy> table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, cursor, u"result", u"", somReadOnly, false));
        // The rows are copied into memory, so the result stays usable after the proxy is gone and
        // the statement is closed.
        result.Rows = ReadRows(*table, &result.Columns);
        return result;
    }

    static TqmSqlParamList Params(std::initializer_list<std::pair<TqmFieldType, Variant>> aValues)
    {
        // Builds input parameters with their values as raw bytes: eight for qmtDouble, four for
        // any other type. Only Double and 32-bit integer types fit this scheme, so a further type
        // needs its own branch. Names stay empty, leaving the position to identify the parameter.
        TqmSqlParamList params;
        for (const auto& [type, value] : aValues)
        {
            TqmSqlParamDesc param;
            param.piParamType = qmptInput;
            param.piDataType = type;
            if (type == qmtDouble)
            {
                const double d = value.AsDouble();
                param.piData.resize(8);
                std::memcpy(param.piData.data(), &d, 8);
            }
            else
            {
                // The value is narrowed to 32 bits, so a larger number would lose its upper part.
                // The tests pass small values such as 6 or -2.
                const int32_t i = int32_t(value.AsInt64());
                param.piData.resize(4);
                std::memcpy(param.piData.data(), &i, 4);
            }
            params.push_back(param);
        }
        return params;
    }

    // Prepared: prepare, parameters, execute, read, close.
    TResult RunOn(TqmSqlStatement& aStatement, const std::u16string& aText)
    {
        // The overload below takes the list by non-const reference, so an empty list needs a name
        // of its own here.
        TqmSqlParamList none;
        return RunOn(aStatement, aText, none);
    }
    // The parameter list is taken by value, so what SetParams writes into it does not reach the
    // caller. A test that wants to see those changes calls RunOn with its own list.
    TResult RunPrepared(const std::u16string& aText, TqmSqlParamList aParams = {})
    {
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        auto* sql = static_cast<TqmSqlStatement*>(statement);
        TResult result = RunOn(*sql, aText, aParams);
        // Closing comes after RunOn has copied the rows out of the cursor, so the returned result
        // does not depend on the open statement.
        EXPECT_EQ(sql->Close(), 0u);
        return result;
    }
    // Prepares, binds and executes, and stops at the first step that fails. The statement stays
    // open either way: the caller can run it again through ExecOn and has to close it.
    TResult RunOn(TqmSqlStatement& aStatement, const std::u16string& aText, TqmSqlParamList& aParams)
    {
        TResult result;
        TqmMemoryStream reply;
        result.Code = aStatement.Prepare(stQuery, aText, &reply);
        // Binding is skipped for an empty list. A binding error, just like a prepare error, ends
        // the run before Exec is reached.
        if (result.Code == 0 && !aParams.empty()) result.Code = aStatement.SetParams(aParams, &reply);
        if (result.Code != 0)
        {
            result.Message = LastMessage();
            return result;
        }
        return ExecOn(aStatement);
    }
    // Executes a statement that is already prepared and bound. Calling it repeatedly tests
    // re-execution, because nothing is prepared again in between.
    TResult ExecOn(TqmSqlStatement& aStatement, TqmOpenMode aMode = omReadOnly)
    {
        TResult result;
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        result.Code = aStatement.Exec(cursor, aMode, &reply);
        if (result.Code != 0)
        {
            result.Message = LastMessage();
            // A failed execution must not hand out a cursor; nothing here would free it.
            EXPECT_EQ(cursor, nullptr);
            return result;
        }
        if (aMode == omNone)
        {
            // With omNone success means no cursor, so the result carries only its Code and no
            // rows.
            EXPECT_EQ(cursor, nullptr);
            return result;
        }
        TResult read = FromCursor(cursor);
        // FromCursor builds a new result that knows only rows and columns, so the code and the
        // reply bytes are added afterwards.
        read.Code = result.Code;
        // The length is passed explicitly because the reply is binary, and a zero byte in it must
        // not cut off the log lines that follow.
        read.Reply.assign(static_cast<const char*>(reply.Memory()), size_t(reply.GetSize()));
        return read;
    }
    // One-shot: StatementExecDirect.
    TResult RunDirect(const std::u16string& aText, TqmSqlParamList aParams = {})
    {
        // Each phase writes to its own stream. None of them is copied into the result, so a test
        // that reads the log lines has to go through ExecOn.
        TqmMemoryStream prepare, setParams, exec, getParams;
        TqmAbstractCursor* cursor = nullptr;
        TqmStatementExecDirectPhase phase = sedAlloc;
        TResult result;
        result.Code = fDatabase->StatementExecDirect(0, stQuery, aText, &prepare, aParams, &setParams, cursor,
                                                     omReadOnly, &exec, &getParams, phase);
        if (result.Code != 0)
        {
            result.Message = LastMessage();
            EXPECT_EQ(cursor, nullptr);
            return result;
        }
        TResult read = FromCursor(cursor);
        read.Code = 0;
        return read;
    }

    static bool IsText(const Variant& a)
    {
        // The mask strips flag bits such as the array flag from the type code, which is why arrays
        // are ruled out separately on the next line. BLOB bytes must not be compared as text.
        const TVarType t = a.VarType() & varTypeMask;
        return !a.IsArray() && (t == varOleStr || t == varString || t == 0x0102);
    }
    // Reference computation.
    int CompareValues(const Variant& a, const Variant& b) const
    {
        // Null sorts below any value and equals another null, so nulls come first in ascending
        // order and last in descending order. Returning here also keeps a null from being
        // converted to a number below.
        if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : a.IsNull() ? -1 : 1;
        if (IsText(a) && IsText(b))
        {
            const std::u16string x = a.AsString(), y = b.AsString();
            // Text is compared with the locale and flags of the exam_name field, for whichever
            // field the text came from. Ordinal comparison applies when that field has no locale.
            return fLocale ? CompareText(fLocale, fFlags, x, y) : CompareOrdinal(x, y);
        }
        // Everything that is not a pair of texts goes through Double. Integers such as ids compare
        // exactly up to 2 to the power of 53.
        const double x = a.AsDouble(), y = b.AsDouble();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Computes the expected rows: it filters the snapshot with aWhere, then sorts by the keys. The
    // sort is stable, so rows equal in every key keep their table order, and an empty key list
    // leaves the table order untouched.
    std::vector<TRow> Reference(const std::function<bool(const TRow&)>& aWhere,
                                const std::vector<TKey>& aOrder) const
    {
        std::vector<TRow> rows;
        for (const TRow& row : fQuestions)
            if (aWhere(row)) rows.push_back(row);
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const TRow& a, const TRow& b)
                         {
                             // The first key that differs decides. With cExamOrder a greater
                             // exam_name goes first because that key is descending; the number is
                             // looked at only when the names are equal, and there the smaller one
                             // goes first.
                             for (const TKey& key : aOrder)
                                 if (int c = CompareValues(a.at(key.Field), b.at(key.Field)))
                                     return key.Descending ? c > 0 : c < 0;
                             return false;
                         });
        return rows;
    }
    // The result equals the reference: the same rows (every field, BLOBs too) and, along the ORDER
    // BY keys, the same order.
    void ExpectRows(const TResult& aResult, const std::vector<TRow>& aExpected,
                    const std::vector<TKey>& aOrder, const std::string& aWhat) const
    {
        // These asserts leave only this helper, not the test that called it. The size check must
        // precede the loop, which indexes both lists with the same i.
        ASSERT_EQ(aResult.Code, 0u) << aWhat << ": " << Utf16ToUtf8(aResult.Message);
        ASSERT_EQ(aResult.Rows.size(), aExpected.size()) << aWhat;
        // Ids are compared as multisets because SQL does not fix the order of rows that tie in
        // every key. Two rows with the same exam_name and number may swap places, while a lost or
        // doubled row still shows up.
        std::multiset<int64_t> gotIds, wantIds;
        for (size_t i = 0; i < aExpected.size(); ++i)
        {
            const TRow& got = aResult.Rows[i];
            // Position by position the key values must agree, though the rows themselves may
            // differ within a tie. Without keys this loop does nothing, and only the set of rows
            // is checked.
            for (const TKey& key : aOrder)
                ASSERT_EQ(CompareValues(got.at(key.Field), aExpected[i].at(key.Field)), 0)
                    << aWhat << " row " << i << " key " << Utf16ToUtf8(key.Field);
            gotIds.insert(got.at(u"id").AsInt64());
            wantIds.insert(aExpected[i].at(u"id").AsInt64());
        }
        EXPECT_EQ(gotIds, wantIds) << aWhat;
        for (const TRow& got : aResult.Rows)
            ExpectSameAsTable(got, aWhat);
    }
    // Finds the source row by id and walks through its fields. A result that lacks one fails,
    // while extra result columns, such as the key of the random forms, are ignored.
    void ExpectSameAsTable(const TRow& aRow, const std::string& aWhat) const
    {
        const int64_t id = aRow.at(u"id").AsInt64();
        auto original = std::find_if(fQuestions.begin(), fQuestions.end(),
                                     [&](const TRow& r) { return r.at(u"id").AsInt64() == id; });
        // Must stop here when the id is unknown, because the loop below dereferences the iterator.
        ASSERT_NE(original, fQuestions.end()) << aWhat;
        for (const auto& [name, value] : *original)
        {
            auto got = aRow.find(name);
            ASSERT_NE(got, aRow.end()) << aWhat << " lacks " << Utf16ToUtf8(name);
            if (value.IsArray())
                EXPECT_EQ(got->second.AsBytes(), value.AsBytes()) << aWhat << " " << Utf16ToUtf8(name);
            else
                EXPECT_EQ(CompareValues(got->second, value), 0) << aWhat << " " << Utf16ToUtf8(name);
        }
    }
    // Both forms of execution give the reference.
    void ExpectBoth(const std::u16string& aText, const std::function<bool(const TRow&)>& aWhere,
                    const std::vector<TKey>& aOrder, const std::string& aWhat) const
    {
        // The reference is computed once and serves both runs. Neither run gets parameters, so the
        // text must be complete in itself.
        const std::vector<TRow> expected = Reference(aWhere, aOrder);
        // The helpers that run statements are not const while this method is, hence the cast. The
        // test object itself is not const.
        ExpectRows(const_cast<SelectTest*>(this)->RunPrepared(aText), expected, aOrder, aWhat + " prepared");
        ExpectRows(const_cast<SelectTest*>(this)->RunDirect(aText), expected, aOrder, aWhat + " one-shot");
    }

    static bool Is(const TRow& aRow, const char16_t* aField, const std::u16string& aValue)
    {
        // A null field never equals a value, as with = in SQL. The comparison is ordinal and does
        // not use the locale.
        const Variant& v = aRow.at(aField);
        return !v.IsNull() && v.AsString() == aValue;
    }
    static bool IsNull(const TRow& aRow, const char16_t* aField) { return aRow.at(aField).IsNull(); }
    // SQL LIKE with % and _ over the text.
    static bool Like(const std::u16string& aText, const std::u16string& aPattern, size_t t = 0, size_t p = 0)
    {
        // Walks pattern and text together. For "abc" and "%b%" the first % tries to skip 0
        // characters, where a does not match b, then 1, where b matches; the last % then skips c
        // and the text is used up.
        for (; p < aPattern.size(); ++p, ++t)
        {
            if (aPattern[p] == u'%')
            {
                // k runs up to and including the end of the text, so % can match nothing at all or
                // the whole rest.
                for (size_t k = t; k <= aText.size(); ++k)
                    if (Like(aText, aPattern, k, p + 1)) return true;
                return false;
            }
            if (t >= aText.size() || (aPattern[p] != u'_' && aPattern[p] != aText[t])) return false;
        }
        // A match needs the whole text consumed: "ab" does not match the pattern "a".
        return t == aText.size();
    }
    // Days from the study date to today, as cast(... as integer) differences give them.
    static int64_t DaysSince(const TRow& aRow)
    {
        // Both times are cut to whole days before subtracting, so calendar days count and not
        // spans of 24 hours: 23:00 yesterday seen at 01:00 today gives 1. The callers exclude a
        // null study_date first, since null has no day.
        return int64_t(std::floor(double(Now()))) - int64_t(std::floor(aRow.at(u"study_date").AsDouble()));
    }

    // The question table as it stood in SetUp. A test that changes the table afterwards does not
    // update this copy.
    std::vector<TRow> fQuestions;
    TqmLocaleDescriptor* fTextLocale = nullptr;
    // 0 stands for no locale and makes CompareValues compare text ordinally.
    uint32_t fLocale = 0;
    uint32_t fFlags = 0;
};

// The newest-sorting exam name comes first, and within one exam the questions run by ascending
// number.
const std::vector<TKey> cExamOrder = {{u"exam_name", true}, {u"number", false}};

// The study program's fixed selections without a subquery.
TEST_F(SelectTest, FixedStudySelectionsEqualTheReference)
{
    auto all = [](const TRow&) { return true; };
    auto wrong = [](const TRow& r) { return Is(r, u"hantei", kWrong); };
    // Pairs a statement with its meaning in C++: the rows it should select and the order it should
    // give them.
    struct Case
    {
        // Must be spelled exactly like the Name of a fixed statement; the test stops at a name it
        // can't find.
        const char* name;
        std::function<bool(const TRow&)> where;
        std::vector<TKey> order;
    };
    // The predicates restate the WHERE clauses by hand. Where days are counted, the null test
    // stands before DaysSince so that short-circuiting protects the call. The ranges 0, 1, 2, 3 to
    // 7, 8 to 14 and from 15 do not overlap, so a row dated 7 days back belongs to one of them.
    const Case cases[] = {
        {"window/question selection", all, {}},
        {"window/key points", all, {{u"category_number"}, {u"keyword"}, {u"id"}}},
        {"all/unanswered", [](const TRow& r) { return IsNull(r, u"hantei"); }, cExamOrder},
        {"all/wrong", wrong, cExamOrder},
        {"all/marked", [](const TRow& r) { return Is(r, u"ckmark", kMarked); }, cExamOrder},
        {"all/all", all, cExamOrder},
        {"days/today",
         [&](const TRow& r) { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) == 0; },
         cExamOrder},
        {"days/yesterday",
         [&](const TRow& r) { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) == 1; },
         cExamOrder},
        {"days/two days",
         [&](const TRow& r) { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) == 2; },
         cExamOrder},
        {"days/three to seven",
         [&](const TRow& r)
         { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) >= 3 && DaysSince(r) <= 7; },
         cExamOrder},
        {"days/eight to fourteen",
         [&](const TRow& r)
         { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) >= 8 && DaysSince(r) <= 14; },
         cExamOrder},
        {"days/fifteen and more",
         [&](const TRow& r) { return wrong(r) && !IsNull(r, u"study_date") && DaysSince(r) >= 15; },
         cExamOrder},
        {"points/unanswered",
         [](const TRow& r) { return IsNull(r, u"hantei"); },
         {{u"category_number"}, {u"keyword"}, {u"exam_name", true}, {u"number"}}},
        {"points/wrong", wrong, {{u"category_number"}, {u"keyword"}, {u"exam_name", true}, {u"number"}}},
        {"points/marked",
         [](const TRow& r) { return Is(r, u"ckmark", kMarked); },
         {{u"category_number"}, {u"keyword"}, {u"exam_name", true}, {u"number"}}},
        {"points/all", all, {{u"category_number"}, {u"keyword"}, {u"exam_name", true}, {u"number"}}},
    };
    std::map<std::string, std::u16string> texts;
    for (const TStatement& statement : FixedStatements())
        texts[statement.Name] = statement.Text;
    // Counts selections with at least one expected row. An empty result equals an empty reference,
    // so without this count data that matches nothing would pass; 10 of the 16 cases must have
    // rows.
    size_t nonEmpty = 0;
    for (const Case& c : cases)
    {
        ASSERT_TRUE(texts.count(c.name)) << c.name;
        ExpectBoth(texts[c.name], c.where, c.order, c.name);
        nonEmpty += Reference(c.where, c.order).empty() ? 0 : 1;
    }
    EXPECT_GE(nonEmpty, 10u) << "the generated data reaches most selections";
}

// The selections built around a chosen name, for every name of their lists.
TEST_F(SelectTest, NamedStudySelectionsEqualTheReference)
{
    // Maps the part of a template name before the slash to the field the chosen name is matched
    // against and to the expected order.
    const std::map<std::string, std::pair<const char16_t*, std::vector<TKey>>> panels = {
        {"exam", {u"exam_name", {{u"id"}}}},
        {"middle category", {u"category", cExamOrder}},
        {"main category", {u"category_main", {{u"category_number"}, {u"exam_name", true}, {u"number"}}}},
        {"search", {u"quest_state", cExamOrder}},
        {"points by category", {u"category", {{u"keyword"}, {u"exam_name", true}, {u"number"}}}},
    };
    size_t run = 0;
    for (const TTemplate& form : Templates())
    {
        // Splits the name at its first slash: "exam/wrong" becomes panel "exam" and status
        // "wrong".
        const std::string panel = form.Name.substr(0, form.Name.find('/'));
        const std::string status = form.Name.substr(form.Name.find('/') + 1);
        auto found = panels.find(panel);
        // Templates of a panel not listed above are passed over silently. The count at the end of
        // the test guards against too many being skipped this way.
        if (found == panels.end()) continue;
        const auto& [field, order] = found->second;
        for (const std::u16string& name : *form.Names)
        {
            // A structured binding can't be captured by default in C++17, so field is copied into
            // the lambda under its own name.
            auto chosen = [&, field = field](const TRow& r)
            {
                // The search matches the name anywhere in the text, and a null text does not
                // match. A % or _ inside the name acts as a wildcard here too.
                if (panel == "search")
                    return !IsNull(r, field) && Like(r.at(field).AsString(), u"%" + name + u"%");
                return Is(r, field, name);
            };
            // The status narrows the rows already chosen by name. Any status other than the three
            // tested here adds no condition.
            auto where = [&](const TRow& r)
            {
                if (!chosen(r)) return false;
                if (status == "unanswered") return IsNull(r, u"hantei");
                if (status == "wrong") return Is(r, u"hantei", kWrong);
                if (status == "marked") return Is(r, u"ckmark", kMarked);
                return true;
            };
            ExpectBoth(form.Compose(name), where, order, form.Name + " " + Utf16ToUtf8(name));
            ++run;
            // A failed assert inside ExpectRows returns only from that helper. Stopping here keeps
            // one defect from being reported again for hundreds of further names.
            if (HasFatalFailure()) return;
        }
    }
    // Makes sure the loops really ran: a renamed panel or an empty name list would otherwise let
    // the test pass with little or nothing checked.
    EXPECT_GT(run, 400u);
}

// TOP n of the questions in a random order: n distinct questions (all when fewer), another order on
// every execution.
TEST_F(SelectTest, RandomTopFormsGiveDistinctQuestionsInANewOrderEachTime)
{
    std::map<std::string, std::u16string> texts;
    for (const TStatement& statement : FixedStatements())
        texts[statement.Name] = statement.Text;
    // The number of unanswered questions in the snapshot, which caps the row count when TOP asks
    // for more.
    const size_t unanswered = Reference([](const TRow& r) { return IsNull(r, u"hantei"); }, {}).size();
    for (int n : {25, 50, 75, 100})
        for (const char* kind : {"all", "unanswered"})
        {
            const std::string name = std::string("random/") + kind + " " + std::to_string(n);
            SCOPED_TRACE(name);
            ASSERT_TRUE(texts.count(name));
            const size_t pool = std::string(kind) == "all" ? size_t(cQuestions) : unanswered;
            TqmAbstractStatement* statement = nullptr;
            ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
            auto* sql = static_cast<TqmSqlStatement*>(statement);
            // The first two runs share one prepared statement, which shows whether a random order
            // is kept from the previous execution. The third goes through the one-shot path.
            TResult first = RunOn(*sql, texts[name]);
            TResult second = ExecOn(*sql);
            TResult direct = RunDirect(texts[name]);
            // Closed before the checks, so a failing assert in the loop below does not leave the
            // statement open.
            EXPECT_EQ(sql->Close(), 0u);
            std::vector<std::vector<int64_t>> orders;
            for (const TResult* result : {&first, &second, &direct})
            {
                ASSERT_EQ(result->Code, 0u) << Utf16ToUtf8(result->Message);
                // TOP gives n rows or the whole pool if that is smaller: 100 of the 120 questions,
                // but only 40 if the pool held 40 and n were 75.
                ASSERT_EQ(result->Rows.size(), std::min(pool, size_t(n)));
                std::vector<int64_t> ids;
                // Starts below zero so that a first key of 0 passes the comparison.
                double previous = -1;
                for (const TRow& row : result->Rows)
                {
                    ids.push_back(row.at(u"id").AsInt64());
                    if (std::string(kind) == "unanswered")
                    {
                        EXPECT_TRUE(IsNull(row, u"hantei"));
                    }
                    // The key column holds the random value the rows are sorted by, so it must not
                    // decrease from row to row. This shows that the order comes from the sort and
                    // not from the table.
                    EXPECT_GE(row.at(u"key").AsDouble(), previous) << "in key order";
                    previous = row.at(u"key").AsDouble();
                }
                EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "distinct";
                orders.push_back(ids);
            }
            // Random orders could coincide by chance, which is negligible for lists of this
            // length. The generated data must hold more than a few unanswered questions, because a
            // list of one id has just one order.
            EXPECT_NE(orders[0], orders[1]) << "a new order on re-execution";
            EXPECT_NE(orders[0], orders[2]);
        }
}

// The single question by id, with the id a Double parameter as the program sends it; executing again
// with another value never returns the first row.
TEST_F(SelectTest, SingleQuestionByADoubleParameter)
{
    std::map<std::string, std::u16string> texts;
    for (const TStatement& statement : FixedStatements())
        texts[statement.Name] = statement.Text;
    const std::u16string text = texts["single/by id"];
    // Two different rows, so a result left over from the first execution can't be mistaken for the
    // second.
    const int64_t firstId = fQuestions[7].at(u"id").AsInt64();
    const int64_t secondId = fQuestions[42].at(u"id").AsInt64();

    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    // Kept in a variable because binding writes the parameter's name back into this list, which is
    // checked after the run.
    TqmSqlParamList params = Params({{qmtDouble, Variant(double(firstId))}});
    TResult first = RunOn(*sql, text, params);
    EXPECT_EQ(params[0].piParamName, u":1") << "an unnamed parameter comes back named by its position";
    ASSERT_EQ(first.Code, 0u) << Utf16ToUtf8(first.Message);
    ASSERT_EQ(first.Rows.size(), 1u);
    ExpectSameAsTable(first.Rows[0], "first");
    EXPECT_EQ(first.Rows[0].at(u"id").AsInt64(), firstId);

    TqmSqlParamList again = Params({{qmtDouble, Variant(double(secondId))}});
    TqmMemoryStream reply;
    // Binds a new value without preparing again, so the following execution must take up the value
    // and must not reuse the earlier result.
    ASSERT_EQ(sql->SetParams(again, &reply), 0u);
    TResult second = ExecOn(*sql);
    ASSERT_EQ(second.Rows.size(), 1u);
    EXPECT_EQ(second.Rows[0].at(u"id").AsInt64(), secondId);
    ExpectSameAsTable(second.Rows[0], "second");
    // No question has a negative id, so the result must be empty instead of repeating the row of
    // the previous execution.
    TqmSqlParamList none = Params({{qmtDouble, Variant(-5.0)}});
    ASSERT_EQ(sql->SetParams(none, &reply), 0u);
    EXPECT_TRUE(ExecOn(*sql).Rows.empty());
    EXPECT_EQ(sql->Close(), 0u);

    TqmMemoryStream prepare, setParams, exec, getParams;
    TqmAbstractCursor* cursor = nullptr;
    TqmStatementExecDirectPhase phase = sedAlloc;
    TqmSqlParamList direct = Params({{qmtDouble, Variant(double(secondId))}});
    // The one-shot call does preparing, binding and executing together. The assert must hold
    // before the cursor is read, since a failure leaves none.
    ASSERT_EQ(fDatabase->StatementExecDirect(0, stQuery, text, &prepare, direct, &setParams, cursor,
                                             omReadOnly, &exec, &getParams, phase),
              0u)
        << Utf16ToUtf8(LastMessage());
    TResult oneShot = FromCursor(cursor);
    ASSERT_EQ(oneShot.Rows.size(), 1u);
    EXPECT_EQ(oneShot.Rows[0].at(u"id").AsInt64(), secondId);
}

// The log lines of a statement run with #L+, as its execution reply carries them.
class PlanLog
{
  public:
    // Copies the reply, so the log does not depend on how long the result lives.
    explicit PlanLog(const TResult& aResult) : fReply(aResult.Reply) {}
    bool Has(const std::u16string& aText) const
    {
        // The lines are stored as ANSI text, so the sought text is converted before the bytes are
        // searched. Any part of a line is enough, and case matters: "Match! :" is not found inside
        // "Reverse match! :".
        return fReply.find(UnicodeToAnsi(aText)) != std::string::npos;
    }
    std::string Text() const
    {
        // Makes the binary reply readable for failure messages by keeping printable ASCII and
        // showing every other byte as a bar. Bytes from 128 up become bars whether char is signed
        // or not.
        std::string text;
        for (char c : fReply)
            text += c >= 32 && c < 127 ? c : '|';
        return text;
    }

  private:
    std::string fReply;
};

// ORDER BY by id reads the key index in order (forwards or backwards) without a sort, and TOP over it
// stops after its rows; an order no index gives is sorted, and TOP then trims the sorted rows.
TEST_F(SelectTest, AnIndexGivesTheOrderAndTopStopsEarly)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* planLine;
        size_t rows;
        std::vector<TKey> order;
        // A second line to look for, or null when the case has none.
        const char16_t* readLine;
    };
    // The read counts show the early stop. TOP 5 reads 5 of the 120 rows; TOP 5, 3 starts at row
    // 3, so it passes over 2 rows and delivers 5, which makes 7.
    const Case cases[] = {
        {u"#L+\r\nSELECT * FROM qzsc ORDER BY id", u"Match! :", size_t(cQuestions), {{u"id"}}, nullptr},
        {u"#V+\r\nSELECT * FROM qzsc ORDER BY id",
         u"Index 1 name:ById Dups?:Unique Segments:1",
         size_t(cQuestions),
         {{u"id"}},
         u"Was not optimized"},
        {u"#L+\r\nSELECT * FROM qzsc ORDER BY id DESC",
         u"Reverse match! :ById",
         size_t(cQuestions),
         {{u"id", true}},
         nullptr},
        {u"#L+\r\nSELECT TOP 5 * FROM qzsc ORDER BY id", u"Match! :", 5, {{u"id"}}, u"Rows read:5 "},
        {u"#L+\r\nSELECT TOP 5, 3 * FROM qzsc ORDER BY id DESC",
         u"Reverse match! :",
         5,
         {{u"id", true}},
         u"Rows read:7 "},
        {u"#L+\r\nSELECT * FROM qzsc ORDER BY keyword, id",
         u"No existing index that matched the ORDER BY clause was found - sorting results",
         size_t(cQuestions),
         {{u"keyword"}, {u"id"}},
         nullptr},
        {u"#L+\r\nSELECT TOP 7 * FROM qzsc ORDER BY exam_name DESC, number",
         u"No existing index that matched the ORDER BY clause was found - sorting results", 7, cExamOrder,
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        auto* sql = static_cast<TqmSqlStatement*>(statement);
        TResult result = RunOn(*sql, c.text);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        PlanLog log(result);
        EXPECT_TRUE(log.Has(c.planLine)) << log.Text();
        // The search for an index is logged in every case, including those that end in a sort.
        EXPECT_TRUE(log.Has(u"Looking for index that matches requested output order"));
        if (c.readLine)
        {
            EXPECT_TRUE(log.Has(c.readLine)) << log.Text();
        }
        // The complete ordered reference, without TOP; the loop below compares only the part the
        // statement should deliver.
        std::vector<TRow> expected = Reference([](const TRow&) { return true; }, c.order);
        ASSERT_EQ(result.Rows.size(), c.rows);
        // A start of 3 counts from 1, so two reference rows are skipped. The start is recognised
        // by the text ", 3", so a new case with another start needs this line extended.
        const size_t skip = std::u16string(c.text).find(u", 3") != std::u16string::npos ? 2 : 0;
        // Only the key values are compared, as rows that tie in the keys may come in either order.
        for (size_t i = 0; i < c.rows; ++i)
            for (const TKey& key : c.order)
                EXPECT_EQ(CompareValues(result.Rows[i].at(key.Field), expected[i + skip].at(key.Field)), 0)
                    << i;
        EXPECT_EQ(sql->Close(), 0u);
    }
}

// ORDER BY columns that are not selected are read into hidden columns the client does not get; two of
// them whose names contain one another keep their own order.
TEST_F(SelectTest, HiddenOrderByColumns)
{
    // The id as last key leaves no ties, so the ids can be compared position by position below.
    TResult result = RunPrepared(u"SELECT id FROM qzsc ORDER BY keyword DESC, id");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    std::vector<TRow> expected = Reference([](const TRow&) { return true; }, {{u"keyword", true}, {u"id"}});
    ASSERT_EQ(result.Rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(result.Rows[i].at(u"id").AsInt64(), expected[i].at(u"id").AsInt64()) << i;
    // The keyword read for sorting must not come before the selected column in what the client
    // sees.
    EXPECT_EQ(result.Columns.front(), u"id");

    // "category" is contained in "q.category_main": a containment test takes the second key for the
    // first, and the rows come out by main category and id only.
    result = RunPrepared(u"SELECT id, number FROM qzsc q ORDER BY q.category_main, category, id");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    // The keys are category_main, then category, then id. Dropping the middle one would still sort
    // by main category but change the order of the ids inside it.
    expected = Reference([](const TRow&) { return true; }, {{u"category_main"}, {u"category"}, {u"id"}});
    ASSERT_EQ(result.Rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(result.Rows[i].at(u"id").AsInt64(), expected[i].at(u"id").AsInt64()) << i;
}

// TOP with PERCENT and a start, as literals and as parameters.
TEST_F(SelectTest, TopPercentAndStart)
{
    std::vector<TRow> byId = Reference([](const TRow&) { return true; }, {{u"id"}});
    // first is the zero-based position in byId of the first expected row, and count the number of
    // rows from there.
    struct Case
    {
        const char16_t* text;
        TqmSqlParamList params;
        size_t first;
        size_t count;
    };
    // The start in TOP n, s counts from 1: TOP 4, 10 covers positions 9 to 12 of byId, and TOP 2
    // with :s bound to 5 covers 4 and 5. 10 PERCENT of 120 is 12 rows. A start of 1000 lies past
    // the end and gives no rows, not an error.
    const Case cases[] = {
        {u"SELECT TOP 10 PERCENT * FROM qzsc ORDER BY id", {}, 0, size_t(cQuestions) * 10 / 100},
        {u"SELECT TOP 0 * FROM qzsc ORDER BY id", {}, 0, 0},
        {u"SELECT TOP 4, 10 * FROM qzsc ORDER BY id", {}, 9, 4},
        {u"SELECT TOP 4, 1000 * FROM qzsc ORDER BY id", {}, 0, 0},
        {u"SELECT TOP 3 * FROM qzsc ORDER BY keyword", {}, 0, 3},
        {u"SELECT TOP :n * FROM qzsc ORDER BY id", Params({{qmtInt32, Variant(int32_t(6))}}), 0, 6},
        {u"SELECT TOP 2, :s * FROM qzsc ORDER BY id", Params({{qmtInt32, Variant(int32_t(5))}}), 4, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        TResult result = RunPrepared(c.text, c.params);
        ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
        ASSERT_EQ(result.Rows.size(), c.count);
        // Rows sharing a keyword may come in any order, so for this case only the number of rows
        // is checked.
        if (std::u16string(c.text).find(u"keyword") != std::u16string::npos) continue;
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(result.Rows[i].at(u"id").AsInt64(), byId[c.first + i].at(u"id").AsInt64());
    }
}

// The errors of binding, TOP and ORDER BY, and the forms not built yet, each as its statement's error.
TEST_F(SelectTest, ErrorsAndFormsNotBuiltYet)
{
    // message is a part of the expected error text, not necessarily the whole of it.
    struct Case
    {
        const char16_t* text;
        TqmSqlParamList params;
        const char16_t* message;
    };
    // The bound values lie below the lowest one allowed: -2 where a count must be at least 0, and
    // 0 where a start must be at least 1. Such values are known only after binding, so these
    // errors can't depend on the text alone.
    const Case cases[] = {
        {u"SELECT TOP :n * FROM qzsc", Params({{qmtInt32, Variant(int32_t(-2))}}),
         u"TOP must specify a value >= 0"},
        {u"SELECT TOP 3, :s * FROM qzsc", Params({{qmtInt32, Variant(int32_t(0))}}),
         u"The optional start value on TOP must be 1 or greater"},
        {u"SELECT id FROM qzsc ORDER BY 3", {}, u"Column index in ORDER BY out of range: 3"},
        {u"SELECT * FROM qzsc, qzsc", {}, u"Ambiguous table reference: qzsc"},
        {u"SELECT * FROM qzsc a, qzsc a", {}, u"Ambiguous table reference:a"},
        {u"SELECT * FROM nosuch", {}, u"Unable to open table: \"nosuch\""},
        {u"SELECT nosuch FROM qzsc", {}, u"nosuch"},
        {u"SELECT x.* FROM qzsc", {}, u"Unable to resolve table or alias x."},
        {u"SELECT DISTINCT id FROM qzsc ORDER BY keyword",
         {},
         u"For DISTINCT queries, ORDER BY can list only items present in the selection list"},
        {u"SELECT id FROM qzsc UNION TABLE(p(1))", {}, u"Unknown function:\"p\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        // Both ways of execution must report the error. The helpers fill Message from whichever
        // step failed, so a case need not say whether that was preparing, binding or executing.
        for (bool prepared : {true, false})
        {
            TResult result = prepared ? RunPrepared(c.text, c.params) : RunDirect(c.text, c.params);
            EXPECT_NE(result.Code, 0u);
            EXPECT_NE(result.Message.find(c.message), std::u16string::npos) << Utf16ToUtf8(result.Message);
        }
    }
}

// Two tables in the FROM list run as a nested loop with the WHERE condition over both.
TEST_F(SelectTest, ACommaListRunsAsANestedLoop)
{
    // Each id occurs once, so the join pairs a row with itself. If the WHERE condition were lost,
    // the result would be the full product of 120 by 120, or 14,400 rows.
    TResult result =
        RunPrepared(u"SELECT a.id, b.id AS other FROM qzsc a, qzsc b WHERE a.id = b.id AND a.id < 20 "
                    u"ORDER BY other");
    ASSERT_EQ(result.Code, 0u) << Utf16ToUtf8(result.Message);
    // One row per question with an id below 20, by ascending id, because the alias other stands
    // for b.id.
    std::vector<TRow> expected =
        Reference([](const TRow& r) { return r.at(u"id").AsInt64() < 20; }, {{u"id"}});
    ASSERT_EQ(result.Rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(result.Rows[i].at(u"id").AsInt64(), expected[i].at(u"id").AsInt64());
        // Checks that the second column really comes from b, under its alias.
        EXPECT_EQ(result.Rows[i].at(u"other").AsInt64(), expected[i].at(u"id").AsInt64());
    }
}

// A live request gets a cursor on the table itself, which reads nothing up front and shows the same
// rows as the materialised result; no cursor asked (omNone) frees it.
TEST_F(SelectTest, LiveRequestsGetALiveCursorAndNoCursorFreesIt)
{
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    TqmMemoryStream reply;
    ASSERT_EQ(sql->Prepare(stQuery, u"SELECT * FROM qzsc WHERE id < 10", &reply), 0u);

    // The root node is executed directly because the live flag and the row counts are not handed
    // out by Exec. The context supplies the database and the current time.
    TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
    // Goes in as the request for a live result and comes back as the answer, which is why it is
    // checked again after the call.
    bool live = true;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    ASSERT_EQ(sql->RootNode()->Execute(&context, live, cursor, read, affected), 0u);
    EXPECT_TRUE(live);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(read, 0) << "a live result reads nothing up front";
    // This cursor did not go through FromCursor, so the test has to free it itself, before the
    // statement runs again.
    qmFree(cursor);

    TResult liveRun = ExecOn(*sql, omReadWrite);
    EXPECT_EQ(liveRun.Code, 0u) << Utf16ToUtf8(liveRun.Message);
    TResult copied = ExecOn(*sql, omReadOnly);
    // Without this check two empty results would count as equal on the next line.
    EXPECT_FALSE(liveRun.Rows.empty());
    EXPECT_EQ(liveRun.Rows.size(), copied.Rows.size());
    // ExecOn itself checks that no cursor came back, so only the code is left to test here.
    EXPECT_EQ(ExecOn(*sql, omNone).Code, 0u);
    EXPECT_EQ(sql->Close(), 0u);
}

// A prepared SELECT keeps its table open between executions: it sees rows changed in between, and a
// session that deletes the table meanwhile gets it closed.
TEST_F(SelectTest, APreparedSelectKeepsItsTableButSeesChangesAndLetsGoOnRequest)
{
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    // The WHERE condition depends on the field changed below, so one answered question must
    // disappear from the next result.
    const std::u16string text = u"SELECT id FROM qzsc WHERE hantei IS NULL ORDER BY id";
    TResult before = RunOn(*sql, text);
    ASSERT_EQ(before.Code, 0u) << Utf16ToUtf8(before.Message);
    // The next line reads the first row, so there must be one.
    ASSERT_FALSE(before.Rows.empty());
    const int64_t answered = before.Rows.front().at(u"id").AsInt64();
    {
        // A second access to the same table, shared for writing, while the prepared statement
        // still holds it. The inner block frees this proxy before the statement runs again.
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", study::cQuestionTable, u"", somWriteShared, true, u""));
        // The index comes first because the range applies to its key. The range then narrows the
        // table to the one id, and First moves to that row so the update hits it.
        table->SetIndex(study::cIdIndex);
        table->SetRange1(Variant(int32_t(answered)));
        ASSERT_TRUE(table->First());
        table->FieldByName(u"hantei")->SetValue(Variant(kRight), false, false);
        ASSERT_EQ(table->Update(), 0u);
    }
    TResult after = ExecOn(*sql);
    // Exactly the answered row is missing. An unchanged count would mean the statement had reused
    // its earlier result.
    ASSERT_EQ(after.Rows.size(), before.Rows.size() - 1);
    EXPECT_NE(after.Rows.front().at(u"id").AsInt64(), answered);

    // Another session deletes the table: the statement's hold on it does not stand in the way.
    TqmServerSession* other = OpenSession(u"other");
    TqmServerDatabase* otherDatabase = OpenDatabase(other, u"/study/");
    // The fixture's own proxy is released first, so that the prepared statement's hold on the
    // table is what the deletion has to overcome.
    ReleaseDatabaseProxy(fProxy);
    EXPECT_EQ(otherDatabase->TableDelete(study::cQuestionTable, u""), 0u) << Utf16ToUtf8(LastMessage());
    // Puts the fixture's proxy back before the next execution, because FromCursor reads results
    // through fProxy.
    fProxy = AcquireDatabaseProxy(fDatabase, 1041, dmDisabled);
    TResult gone = ExecOn(*sql);
    // With its table closed, the statement has to open it by name again, and that now fails as an
    // ordinary error with its message.
    EXPECT_NE(gone.Code, 0u);
    EXPECT_NE(gone.Message.find(u"Unable to open table"), std::u16string::npos) << Utf16ToUtf8(gone.Message);
    EXPECT_EQ(sql->Close(), 0u);
}

} // namespace
} // namespace qm::sqltest
