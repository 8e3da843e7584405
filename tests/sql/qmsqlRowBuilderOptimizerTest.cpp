// The access-path optimizer and the key ranges it reads through, over generated tables (integer,
// byte, Japanese text, date and double columns; ascending, descending, unique, case-insensitive and
// composite indexes): every statement returns the rows the same statement returns with the optimizer
// off (#I-), random conditions over one to four tables included; edge cases of the key bounds read
// only the records they must; TOP over an index stops early; the plan log of reviewed statements.

#include "SqlStudyFixture.h"

#include "client/qmdbDatabase.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllStreams.h"
#include "platform/DateTime.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineDatabase.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlEngine.h"
#include "sql/qmsqlPoolManager.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlRowRange.h"
#include "sql/qmsqlTableExp.h"
#include "storage/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

struct TRun
{
    uint32_t Code = 0;
    std::u16string Message;
    // Each row rendered as its values joined by '|'.
    std::vector<std::string> Rows;
    int32_t Read = -1;
    std::vector<std::u16string> Log;
};

struct TIndexSpec
{
    const char16_t* Name;
    std::vector<const char16_t*> Columns;
    TqmIndexDups Dups = idAll;
    bool Descending = false;
    bool IgnoreCase = false;
};

const char16_t* const cTexts[] = {u"ab", u"AB", u"Ab", u"あい", u"アイウ", u"漢字", u"abc", u"b", u"B", u"z"};

class OptimizerTest : public SqlStudyFixture
{
  protected:
    void SetUp() override
    {
        SqlStudyFixture::SetUp();
        MakeStudyDatabase(7, {20, 20, 2});
        std::mt19937 random(59);
        BuildTable(u"A", 24, random,
                   {{u"PkA", {u"id"}, idNone},
                    {u"IA", {u"i"}},
                    {u"BD", {u"b"}, idAll, true},
                    {u"SCI", {u"s"}, idAll, false, true},
                    {u"DA", {u"d"}},
                    {u"FA", {u"f"}},
                    {u"BI", {u"b", u"i"}}});
        BuildTable(u"B", 18, random,
                   {{u"PkB", {u"id"}, idNone}, {u"IB", {u"i"}}, {u"SB", {u"s"}}, {u"BB", {u"b"}}});
        BuildTable(u"C", 12, random, {});
        BuildTable(u"D", 10, random, {{u"ID", {u"i"}, idAll, true}, {u"DD", {u"d", u"f"}}});
    }

    void BuildTable(const std::u16string& aName, int32_t aRows, std::mt19937& aRandom,
                    const std::vector<TIndexSpec>& aIndexes)
    {
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"i", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"b", u"", qmtByte, 0, 0, false);
        fields->AddField(u"s", u"", qmtWideString, 6, 0, false);
        fields->AddField(u"d", u"", qmtDate, 0, 0, false);
        fields->AddField(u"f", u"", qmtDouble, 0, 0, false);
        if (!aIndexes.empty())
        {
            TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
            for (const TIndexSpec& spec : aIndexes)
            {
                TqmIndexDescriptor* index =
                    indices->AddIndex(spec.Name, 0, spec.Dups, u"", TqmCompKeyDescriptor::StaticClass());
                auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
                for (const char16_t* column : spec.Columns)
                {
                    const bool text = std::u16string(column) == u"s";
                    TqmKeyFieldDescriptor* field = key->Add(
                        std::u16string(column), text ? TqmTextKeyFieldDescriptor::StaticClass() : nullptr);
                    field->SetAscend(!spec.Descending);
                    if (auto* textKey = dynamic_cast<TqmTextKeyFieldDescriptor*>(field))
                        textKey->SetIgnoreCase(spec.IgnoreCase);
                }
            }
        }
        ASSERT_EQ(fDatabase->TableBuild(true, aName, u"", dict, tsPersistent, false), 0u);
        qmFree(dict);
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u""));
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        for (int32_t r = 0; r < aRows; ++r)
        {
            table->Insert();
            auto maybe = [&](const Variant& aValue)
            { return aRandom() % 10 == 0 ? Variant::Null() : aValue; };
            table->FieldC(0)->SetValue(Variant(int32_t(r + 1)), false, false);
            table->FieldC(1)->SetValue(maybe(Variant(int32_t(aRandom() % 16) - 3)), false, false);
            table->FieldC(2)->SetValue(maybe(Variant(int32_t(aRandom() % 11))), false, false);
            table->FieldC(3)->SetValue(maybe(Variant(std::u16string(cTexts[aRandom() % std::size(cTexts)]))),
                                       false, false);
            table->FieldC(4)->SetValue(
                maybe(Variant::FromDate(EncodeDate(2020, 1, 1) + double(aRandom() % 10))), false, false);
            // 0.1 + 0.2 stores a neighbour of 0.3 that equality still meets.
            const double f = aRandom() % 4 == 0 ? 0.1 + 0.2 : 0.5 * double(int32_t(aRandom() % 13) - 4);
            table->FieldC(5)->SetValue(maybe(Variant(f)), false, false);
            table->Post(false);
        }
        fProxy->Commit();
    }

    TRun Run(const std::u16string& aText, std::vector<int32_t> aParams = {})
    {
        TRun run;
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        auto* sql = static_cast<TqmSqlStatement*>(statement);
        TqmMemoryStream reply;
        run.Code = sql->Prepare(stQuery, aText, &reply);
        if (run.Code == 0 && !aParams.empty())
        {
            TqmSqlParamList params;
            for (int32_t value : aParams)
            {
                TqmSqlParamDesc param;
                param.piParamType = qmptInput;
                param.piDataType = qmtInt32;
                param.piData.resize(4);
                std::memcpy(param.piData.data(), &value, 4);
                params.push_back(param);
            }
            run.Code = sql->SetParams(params, &reply);
        }
        if (run.Code == 0)
        {
            TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
            bool live = false;
            TqmAbstractCursor* cursor = nullptr;
            int32_t affected = 0;
            run.Read = 0;
            try
            {
                run.Code = sql->RootNode()->Execute(&context, live, cursor, run.Read, affected);
            }
            catch (const EqmBaseException& e)
            {
                run.Code = 1;
                run.Message = e.ErrorString();
            }
            if (cursor)
            {
                TOwned<TqmSqlTableProxy> table(
                    qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                            u"result", u"", somReadOnly, false));
                for (bool more = table->First(); more; more = table->Next())
                {
                    std::string row;
                    for (int32_t i = 0; i < table->FieldCount(); ++i)
                    {
                        const Variant value = table->FieldC(i)->GetValue(nullptr);
                        row += (value.IsNull() ? std::string("<null>") : Utf16ToUtf8(value.AsString())) + "|";
                    }
                    run.Rows.push_back(row);
                }
            }
            if (TqmSqlLogList* log = sql->RootNode()->LogList())
                for (int32_t i = 0; i < log->Count(); ++i)
                    run.Log.push_back(log->Get(i));
        }
        else
            run.Message = LastMessage();
        EXPECT_EQ(sql->Close(), 0u);
        return run;
    }

    static std::vector<std::string> Sorted(std::vector<std::string> aRows)
    {
        std::sort(aRows.begin(), aRows.end());
        return aRows;
    }

    // A result cursor's rows, sorted, each its values joined by '|'.
    std::vector<std::string> SortedRowsOf(TqmAbstractCursor* aCursor)
    {
        std::vector<std::string> rows;
        TOwned<TqmSqlTableProxy> table(qmNew<TqmSqlTableProxy>(
            nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(aCursor), u"r", u"", somReadOnly, false));
        for (bool more = table->First(); more; more = table->Next())
        {
            std::string row;
            for (int32_t i = 0; i < table->FieldCount(); ++i)
            {
                const Variant value = table->FieldC(i)->GetValue(nullptr);
                row += (value.IsNull() ? std::string("<null>") : Utf16ToUtf8(value.AsString())) + "|";
            }
            rows.push_back(row);
        }
        return Sorted(rows);
    }

    // The sorted rows of one execution of a prepared query.
    std::vector<std::string> RunPrepared(TqmAbstractStatement* aStatement)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aStatement->Exec(cursor, omReadOnly, nullptr), 0u) << Utf16ToUtf8(LastMessage());
        return cursor ? SortedRowsOf(cursor) : std::vector<std::string>{};
    }

    // The statement returns the rows it returns with the optimizer off; the optimized run's reads.
    int32_t ExpectSameAsPlain(const std::u16string& aText, std::vector<int32_t> aParams = {})
    {
        const TRun optimized = Run(aText, aParams);
        const TRun plain = Run(u"#I-\r\n" + aText, aParams);
        EXPECT_EQ(optimized.Code, 0u) << Utf16ToUtf8(aText) << " " << Utf16ToUtf8(optimized.Message);
        EXPECT_EQ(plain.Code, 0u) << Utf16ToUtf8(aText) << " " << Utf16ToUtf8(plain.Message);
        EXPECT_EQ(Sorted(optimized.Rows), Sorted(plain.Rows)) << Utf16ToUtf8(aText);
        return optimized.Read;
    }

    int32_t CountWhere(const std::u16string& aCondition)
    {
        const TRun run = Run(u"#I-\r\nSELECT A.id FROM A WHERE " + aCondition);
        return int32_t(run.Rows.size());
    }

    // A statement whose plan log must (1) or must not (0) hold a line; -1: not checked.
    struct TLoggedCase
    {
        std::u16string Text;
        int Logged;
    };

    // Every statement returns the plain run's rows; its verbose plan log holds aLine as the case says.
    void ExpectPlainRowsAndLogLine(std::span<const TLoggedCase> aCases, std::u16string_view aLine,
                                   const char* aWhen)
    {
        for (const TLoggedCase& c : aCases)
        {
            ExpectSameAsPlain(c.Text);
            if (c.Logged < 0) continue;
            const TRun logged = Run(u"#L+ #V+\r\n" + c.Text);
            const bool found = std::any_of(logged.Log.begin(), logged.Log.end(),
                                           [&](const std::u16string& aLogLine)
                                           { return aLogLine.find(aLine) != std::u16string::npos; });
            EXPECT_EQ(found, c.Logged == 1) << aWhen << ": " << Utf16ToUtf8(c.Text);
        }
    }
};

// Hash pools that never get a page: a two-table equi-join gives way to the standard join, so its plan
// and the optimizer's own index choices show.
struct TNoHashPools
{
    static void* Reserve(size_t) { return nullptr; }
    static bool Commit(void*, size_t) { return false; }
    static void Release(void*, size_t) {}
    TqmSqlPageCalls Calls{Reserve, Commit, Release};
    TNoHashPools() { qmSetSqlPageCalls(&Calls); }
    ~TNoHashPools() { qmSetSqlPageCalls(nullptr); }
};

// Key bounds the column cannot hold exactly are widened or left out, never narrowed: each statement
// returns the plain rows and reads no more than the range it needs.
TEST_F(OptimizerTest, KeyBoundsAreNeverNarrowerThanTheirCondition)
{
    const int32_t all = 24;
    struct Case
    {
        std::u16string Where;
        // The records the optimized run may read; -1: not checked.
        int32_t MaxRead;
    };
    const int32_t nullI = CountWhere(u"A.i IS NULL");
    const int32_t i3or1 = CountWhere(u"A.i = 3 OR A.i = 1");
    const int32_t i2or3 = CountWhere(u"A.i = 2 OR A.i = 3");
    const int32_t bAbove5 = CountWhere(u"A.b > 5");
    // A fraction's lower bound starts at the integer below it.
    const int32_t bFrom5 = CountWhere(u"A.b >= 5");
    const Case cases[] = {
        {u"A.i IS NULL", nullI},
        {u"A.b < 1000", all},
        {u"A.b = 1000", 0},
        {u"A.b = 255", 0},
        {u"A.b > -1", all},
        {u"A.b < -1", 0},
        {u"A.b > 5", bAbove5},
        {u"A.b >= 5.5", bFrom5},
        {u"A.b < 5.5", -1},
        {u"A.b <= 5.5 AND A.b > 2.5", -1},
        {u"A.i IN (3, 1, 3, NULL)", i3or1},
        {u"A.i = 2.5", i2or3},
        {u"A.i < 2.5", -1},
        {u"A.i > 2.5", -1},
        {u"A.i = 3000000000", 0},
        {u"A.i < 3000000000", -1},
        {u"A.i > -3000000000", -1},
        {u"A.i IN (2.5, 3, 2.9999999999999)", i2or3},
        {u"A.f = 0.3", -1},
        {u"A.f = 0.30000000000000004", -1},
        {u"A.f > 0.3", -1},
        {u"A.f BETWEEN 0 AND 0.3", -1},
        {u"A.d = DATE '2020-01-03'", -1},
        {u"A.d < DATE '2020-01-04' AND A.d >= DATE '2020-01-02'", -1},
        {u"A.s = 'ab'", -1},
        {u"A.s = 'ab   '", -1},
        {u"A.s = 'abcdefghij'", -1},
        {u"A.s > 'abcdefghij'", -1},
        {u"A.s < 'abcdefghij'", -1},
        {u"A.s LIKE 'a%'", -1},
        {u"A.s LIKE 'あ%'", -1},
        {u"A.s LIKE 'abcdefgh%'", -1},
        {u"A.s IN ('ab', 'AB', 'ab ', NULL, 'abcdefghij')", -1},
        {u"A.b = 5 AND A.i > 2", -1},
        {u"A.b = 5 AND A.i = 2.5", -1},
        {u"A.i IN (SELECT x.i FROM C x)", -1},
        {u"A.b IN (SELECT x.b FROM B x WHERE x.b > 3)", -1},
        {u"A.i IN (SELECT x.f FROM B x)", -1},
        {u"A.s IN (SELECT x.s FROM B x)", -1},
        {u"NOT (A.i <> 3)", -1},
        {u"A.i = 3 OR A.b = 2 OR A.i = 3", -1},
    };
    for (const Case& c : cases)
    {
        const int32_t read = ExpectSameAsPlain(u"SELECT A.id FROM A WHERE " + c.Where);
        if (c.MaxRead >= 0)
        {
            EXPECT_LE(read, c.MaxRead) << Utf16ToUtf8(c.Where);
        }
    }
    // A parameter drives the key like a literal.
    for (int32_t value : {-3, 3, 12, 300})
        EXPECT_LE(ExpectSameAsPlain(u"SELECT A.id FROM A WHERE A.i = :p", {value}),
                  CountWhere(u"A.i = " + Utf8ToUtf16(std::to_string(value))));
}

// ORDER BY ... TOP over the index of a key relation reads only the records it returns.
TEST_F(OptimizerTest, TopOverTheKeyRelationsIndexReadsOnlyWhatItNeeds)
{
    for (const char16_t* text : {u"SELECT TOP 3 A.id, A.i FROM A WHERE A.i > 0 ORDER BY A.i",
                                 u"SELECT TOP 3 A.id, A.i FROM A WHERE A.i > 0 ORDER BY A.i DESC",
                                 u"SELECT TOP 2 A.id, A.b FROM A WHERE A.b < 9 ORDER BY A.b DESC"})
    {
        const TRun optimized = Run(text);
        const TRun plain = Run(u"#I-\r\n" + std::u16string(text));
        ASSERT_EQ(optimized.Code, 0u) << Utf16ToUtf8(optimized.Message);
        EXPECT_EQ(optimized.Rows.size(), plain.Rows.size()) << Utf16ToUtf8(text);
        // Ties may come in another order; the ordering column agrees row by row.
        for (size_t r = 0; r < optimized.Rows.size() && r < plain.Rows.size(); ++r)
            EXPECT_EQ(optimized.Rows[r].substr(optimized.Rows[r].find('|')),
                      plain.Rows[r].substr(plain.Rows[r].find('|')))
                << Utf16ToUtf8(text);
        EXPECT_EQ(optimized.Read, int32_t(optimized.Rows.size())) << Utf16ToUtf8(text);
    }
}

// Random conditions over one to four tables, with and without indexes, against the plain run.
TEST_F(OptimizerTest, RandomConditionsReturnThePlainRows)
{
    const uint32_t seed = test::TestSeed(4242);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::u16string> tables = {u"A", u"B", u"C", u"D"};
    auto pick = [&](const auto& aList) { return aList[random() % aList.size()]; };
    const std::vector<std::u16string> ops = {u"=", u"<", u"<=", u">", u">=", u"<>"};
    const std::vector<std::u16string> ints = {u"-5", u"0", u"3", u"7", u"12", u"2.5", u"-0.5", u"3000000000"};
    const std::vector<std::u16string> bytes = {u"0", u"5", u"10", u"300", u"-1", u"2.5", u"255", u"256"};
    const std::vector<std::u16string> texts = {u"'ab'",         u"'AB'", u"'あい'", u"'アイウ'",
                                               u"'abcdefghij'", u"'a'",  u"'b '",   u"'漢字テキスト長い'"};
    const std::vector<std::u16string> dates = {u"DATE '2020-01-03'", u"DATE '2019-12-31'",
                                               u"DATE '2020-01-09'"};
    const std::vector<std::u16string> doubles = {u"0.3", u"1.5", u"-1", u"2.25", u"0.1"};
    int failures = 0;
    for (int n = 0; n < 160 * test::ScaledRounds() && failures < 5; ++n)
    {
        std::vector<std::u16string> from = tables;
        std::shuffle(from.begin(), from.end(), random);
        from.resize(1 + random() % (n % 3 == 0 ? 4 : 2));
        auto column = [&](const std::u16string& aTable)
        {
            static const char16_t* const names[] = {u"i", u"b", u"s", u"d", u"f", u"id"};
            return aTable + u"." + names[random() % 6];
        };
        auto value = [&](const std::u16string& aColumn)
        {
            const std::u16string name = aColumn.substr(aColumn.find(u'.') + 1);
            if (name == u"b") return pick(bytes);
            if (name == u"s") return pick(texts);
            if (name == u"d") return pick(dates);
            if (name == u"f") return pick(doubles);
            return pick(ints);
        };
        auto factor = [&]() -> std::u16string
        {
            const std::u16string table = pick(from);
            const std::u16string col = column(table);
            switch (random() % 9)
            {
            case 0:
                return col + u" BETWEEN " + value(col) + u" AND " + value(col);
            case 1:
                return col + u" IN (" + value(col) + u", " + value(col) + u", NULL, " + value(col) + u")";
            case 2:
            {
                const std::u16string other = pick(tables);
                return col + u" IN (SELECT x." + col.substr(col.find(u'.') + 1) + u" FROM " + other + u" x)";
            }
            case 3:
                return table + u".s LIKE '" +
                       pick(std::vector<std::u16string>{u"a", u"A", u"あ", u"abcdefgh", u"B"}) + u"%'";
            case 4:
                return col + (random() % 2 ? u" IS NULL" : u" IS NOT NULL");
            case 5:
                if (from.size() > 1)
                {
                    const std::u16string other = pick(from);
                    const std::u16string name = col.substr(col.find(u'.') + 1);
                    return col + u" " + pick(std::vector<std::u16string>{u"=", u"=", u"<", u">="}) + u" " +
                           other + u"." + name;
                }
                [[fallthrough]];
            default:
                return (random() % 8 == 0 ? u"NOT " : u"") + col + u" " + pick(ops) + u" " + value(col);
            }
        };
        std::u16string where;
        const int terms = 1 + int(random() % 3);
        for (int t = 0; t < terms; ++t)
        {
            std::u16string term;
            const int factors = 1 + int(random() % 3);
            for (int f = 0; f < factors; ++f)
                term += (f ? u" AND " : u"") + factor();
            where += (t ? u" OR (" : u"(") + term + u")";
        }
        std::u16string select = u"SELECT ";
        for (size_t i = 0; i < from.size(); ++i)
            select += (i ? u", " : u"") + from[i] + u".id";
        select += u" FROM ";
        for (size_t i = 0; i < from.size(); ++i)
            select += (i ? u", " : u"") + from[i];
        const std::u16string text = select + u" WHERE " + where;
        const TRun optimized = Run(text);
        const TRun plain = Run(u"#I-\r\n" + text);
        // A condition the plain run refuses is refused alike.
        EXPECT_EQ(optimized.Code, plain.Code) << Utf16ToUtf8(text) << " " << Utf16ToUtf8(optimized.Message)
                                              << " / " << Utf16ToUtf8(plain.Message);
        if (optimized.Code != 0 || plain.Code != 0) continue;
        if (Sorted(optimized.Rows) != Sorted(plain.Rows))
        {
            ++failures;
            ADD_FAILURE() << Utf16ToUtf8(text) << ": " << optimized.Rows.size() << " rows, plain "
                          << plain.Rows.size();
        }
    }
}

// The plan log of reviewed statements: the access path chosen, and the verbose end of the search.
TEST_F(OptimizerTest, PlanLogOfReviewedStatements)
{
    struct Case
    {
        const char16_t* Text;
        // The log from this line on.
        const char16_t* From;
        std::vector<std::u16string> Lines;
    };
    const Case cases[] = {
        {u"#L+ #V+\r\nSELECT A.id FROM A WHERE A.i = 3 AND A.b >= 2",
         u"    A number of relations:2",
         {
             u"    A number of relations:2",
             u"    no previous relation",
             u"    Ordered list so far(inner to outer):",
             u"      A",
             u"      Number of columns in relation: 1",
             u"      ( Column name:i Primary argument expression: 3 Operator:=)",
             u"      Index name:IA",
             u"    --------------------------------",
             u"    Comparing key relations (if any)",
             u"    Ordered list (inner to outer) after multiple-solution relations:",
             u"      A",
             u"      Number of columns in relation: 1",
             u"      ( Column name:i Primary argument expression: 3 Operator:=)",
             u"      Index name:IA",
             u" ",
             u"    Using access path:",
             u" ",
             u"      Table:A (Estimated records: 0)",
             u"      Index name:IA",
             u"      Primary relation:i =  3",
             u" ",
             u"    ------------------------------------------------------------",
             u"Was optimized",
         }},
        // The greedy search of two tables (the cost order off).
        {u"#F JoinOrderByCost-\r\n#L+\r\nSELECT A.id, B.id FROM A, B WHERE A.i = B.i AND B.b > 5",
         u"Analyzing relation  A.i = B.i AND B.b > 5;",
         {
             u"Analyzing relation  A.i = B.i AND B.b > 5;",
             u" ",
             u"    Using access path:",
             u" ",
             u"      Table:B (Estimated records: 0)",
             u"      Index name:BB",
             u"      Primary relation:b >  5",
             u" ",
             u"        Table:A (Estimated records: 0)",
             u"        Index name:IA",
             u"        Primary relation:i =  B.i",
             u" ",
             u"    ------------------------------------------------------------",
         }},
        // The condition gains C.i > 2 from C.i = A.i and A.i > 2; C has no index and stays outside.
        {u"#F JoinOrderByCost-\r\n#L+\r\nSELECT A.id, C.id FROM C, A WHERE A.b = 5 AND A.i > 2 AND C.i = A.i",
         u"Analyzing relation  A.b = 5 AND A.i > 2 AND C.i = A.i AND C.i > 2;",
         {
             u"Analyzing relation  A.b = 5 AND A.i > 2 AND C.i = A.i AND C.i > 2;",
             u" ",
             u"    Using access path:",
             u" ",
             u"      Table:C (Estimated records: 0)",
             u"      no relation",
             u" ",
             u"        Table:A (Estimated records: 0)",
             u"        Index name:IA",
             u"        Primary relation:i =  C.i",
             u" ",
             u"    ------------------------------------------------------------",
         }},
        // Tests no index serves cut A's rows: A is read once outside and B reached through its key,
        // and A's scan gets no automatic index.
        {u"#L+\r\nSELECT A.id, B.id FROM B, A WHERE B.id = A.i AND A.b < A.i AND A.f < A.i",
         u"    Join order by estimated cost (outer to inner): A, B (estimated cost 42)",
         {
             u"    Join order by estimated cost (outer to inner): A, B (estimated cost 42)",
             u" ",
             u"    Using access path:",
             u" ",
             u"      Table:A (Estimated records: 24)",
             u"      no relation",
             u" ",
             u"        Table:B (Estimated records: 18)",
             u"        Index name:PkB",
             u"        Primary relation:id =  A.i",
             u" ",
             u"    ------------------------------------------------------------",
             u"Rows written: 6",
         }},
    };
    // The two-table join would run as a hash join: its pools get no pages here, so it gives way and
    // the standard join's plan shows.
    TNoHashPools noHashPools;
    for (const Case& c : cases)
    {
        const TRun run = Run(c.Text);
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        std::vector<std::u16string> lines;
        for (const std::u16string& line : run.Log)
            // Each line starts with the milliseconds since the previous one.
            lines.push_back(line.substr(line.find(u"] ") + 2));
        auto from = std::find(lines.begin(), lines.end(), std::u16string(c.From));
        ASSERT_NE(from, lines.end()) << Utf16ToUtf8(c.Text);
        const std::vector<std::u16string> got(
            from, from + std::min<ptrdiff_t>(lines.end() - from, ptrdiff_t(c.Lines.size())));
        EXPECT_EQ(got, c.Lines) << Utf16ToUtf8(c.Text);
    }
}

// DISTINCT's copy sorts under the collation, which ties texts differing only in case: every text
// distinct in code units survives exactly once, however the ties fall.
TEST_F(OptimizerTest, CopyUniqueKeepsEachCodeUnitDistinctRowOnce)
{
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    ASSERT_EQ(statement->Prepare(stQuery, u"SELECT A.s, A.b FROM A", nullptr), 0u);
    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 0u);
    TOwned<TqmSqlTableProxy> rows(qmNew<TqmSqlTableProxy>(
        nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor), u"rows", u"", somReadOnly, false));
    rows->SetIsTemp(true);
    auto text = [](TqmSqlTableProxy& aTable)
    {
        std::string row;
        for (int32_t i = 0; i < 2; ++i)
        {
            const Variant value = aTable.FieldC(i)->GetValue(nullptr);
            row += (value.IsNull() ? std::string("<null>") : Utf16ToUtf8(value.AsString())) + "|";
        }
        return row;
    };
    std::set<std::string> expected;
    for (bool more = rows->First(); more; more = rows->Next())
        expected.insert(text(*rows));
    TqmSqlContext context(fProxy, Now(), nullptr);
    for (bool caseSensitive : {false, true})
    {
        TOwned<TqmSqlTableProxy> unique(
            rows->CopyUnique(&context, nullptr, caseSensitive, false, true, false, false));
        std::multiset<std::string> got;
        for (bool more = unique->First(); more; more = unique->Next())
            got.insert(text(*unique));
        EXPECT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end())) << caseSensitive;
    }
    EXPECT_EQ(statement->Close(), 0u);
}

// An external index orders a copy of a few columns and the record ids: through it a range and an
// iteration hand on exactly the table's records of that key, numbered after the table's own indexes;
// the requests it would not improve on are refused.
TEST_F(OptimizerTest, ExternalIndexReadsTheTablesRecordsThroughItsKey)
{
    TOwned<TqmSqlTableProxy> table(fProxy->TableByName(nullptr, u"", u"A", u"", somWriteShared, true, u""));
    const int32_t own = table->GetIndexCount();
    auto names = [](std::initializer_list<const char16_t*> aNames)
    {
        auto list = std::make_unique<TStringList>();
        for (const char16_t* name : aNames)
            list->Add(name);
        return list;
    };
    EXPECT_FALSE(table->AddExternalIndex(u"X4", *names({u"b", u"s", u"d", u"f"})));
    // The primary key alone is the first column; IA already leads with i.
    EXPECT_FALSE(table->AddExternalIndex(u"XP", *names({u"id", u"b"})));
    EXPECT_FALSE(table->AddExternalIndex(u"XI", *names({u"i"})));
    EXPECT_FALSE(table->HasExternalIndices());
    ASSERT_TRUE(table->AddExternalIndex(u"XS", *names({u"s", u"f"})));
    EXPECT_THROW(table->AddExternalIndex(u"xs", *names({u"d", u"f"})), EqmInternalSQLException);
    EXPECT_EQ(table->GetIndexCount(), own + 1);
    EXPECT_EQ(table->IndexName(own), u"XS");
    EXPECT_TRUE(table->IndexExists(u"XS"));
    TqmIndexDups dups{};
    bool filtered = true;
    int32_t fieldCount = 0;
    TqmSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    table->GetIndexProperties(u"XS", dups, filtered, fieldCount, segments, constraint);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].FieldNo, table->FieldByName(u"s")->Index());
    EXPECT_EQ(segments[1].FieldNo, table->FieldByName(u"f")->Index());
    EXPECT_EQ(dups, idAll);
    EXPECT_FALSE(filtered);
    std::vector<std::u16string> onField;
    table->IndexesOnField(table->FieldByName(u"s"), false, true, false, onField);
    EXPECT_EQ(onField.front(), u"XS");

    // Each key value read through the index gives the records the plain scan finds, with their ids.
    for (const char16_t* value : {u"ab", u"AB", u"漢字", u"zz"})
    {
        std::multiset<std::pair<int64_t, int64_t>> expected, got;
        table->SetIndex(table->IndexName(0));
        table->ClearRange();
        table->Iterate(
            [&](void*)
            {
                const Variant s = table->FieldByName(u"s")->GetValue(nullptr);
                if (!s.IsNull() && s.AsString() == value)
                    expected.insert(
                        {table->GetCurrentRecordID(), table->FieldC(0)->GetValue(nullptr).AsInt64()});
                return true;
            },
            nullptr, false, true);
        table->SetIndex(u"XS");
        EXPECT_EQ(table->GetCurrentIndexIndex(), own);
        table->SetRange1(Variant(std::u16string(value)));
        table->Iterate(
            [&](void*)
            {
                got.insert({table->GetCurrentRecordID(), table->FieldC(0)->GetValue(nullptr).AsInt64()});
                return true;
            },
            nullptr, false, true);
        EXPECT_EQ(got, expected) << Utf16ToUtf8(value);
        table->ClearRange();
    }
    table->RemoveExternalIndices();
    EXPECT_EQ(table->GetIndexCount(), own);
    EXPECT_FALSE(table->IndexExists(u"XS"));
    table->SetIndex(table->IndexName(0));
    EXPECT_EQ(table->GetCurrentIndexIndex(), 0);
}

// A join over two or more equality columns of a table no index serves gets automatic external
// indexes for one execution: the plan reads through them, and the rows are those of the plain run.
TEST_F(OptimizerTest, AutomaticJoinIndexesServeUnindexedTables)
{
    TNoHashPools noHashPools;
    const TRun run = Run(u"#L+ #V+\r\nSELECT x.id, y.id FROM C x, C y WHERE x.i = y.i AND x.b = y.b");
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    auto logged = [&](const std::u16string& aText)
    {
        return std::any_of(run.Log.begin(), run.Log.end(),
                           [&](const std::u16string& aLine)
                           { return aLine.find(aText) != std::u16string::npos; });
    };
    EXPECT_TRUE(logged(u"Looking for possible index additions"));
    EXPECT_TRUE(logged(u" Adding index to table "));
    EXPECT_TRUE(logged(u"Index name:$AUTO_JOIN_INDEX#"));
    for (const char16_t* text : {
             u"SELECT x.id, y.id FROM C x, C y WHERE x.i = y.i AND x.b = y.b",
             u"SELECT x.id, y.id FROM C x, C y WHERE x.i = y.i AND x.b = y.b AND x.s = y.s",
             u"SELECT x.id, y.id FROM C x, C y WHERE x.b = y.b AND x.i = y.i AND x.d = y.d AND x.f = y.f",
             u"SELECT x.id, y.id FROM C x, C y WHERE x.i = y.i AND x.b = y.b OR x.s = y.s AND x.d = y.d",
             u"SELECT x.id, y.id FROM C x, C y WHERE x.i = y.i AND x.b IN (1, 2, 3, NULL, 2) AND x.b = y.b",
             u"SELECT x.id, y.id, A.id FROM C x, C y, A WHERE x.i = y.i AND x.b = y.b AND A.i = y.i",
             u"SELECT x.id FROM C x WHERE x.i IN (SELECT y.i FROM C y, C z WHERE y.i = z.i AND y.b = z.b)",
             u"SELECT x.id, y.id FROM C x, C y WHERE x.i = y.i",
         })
        ExpectSameAsPlain(text);
    // A prepared statement run again after a change reads the table as it is now, not as the indexes
    // of its first run saw it.
    const std::u16string text = u"SELECT COUNT(*) FROM C x, C y WHERE x.i = y.i AND x.b = y.b";
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    ASSERT_EQ(sql->Prepare(stQuery, text, nullptr), 0u);
    auto count = [&]
    {
        TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        EXPECT_EQ(sql->RootNode()->Execute(&context, live, cursor, read, affected), 0u);
        TOwned<TqmSqlTableProxy> result(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                                dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                                                u"result", u"", somReadOnly, false));
        return result->First() ? int32_t(result->FieldC(0)->GetValue(nullptr).AsInt64()) : -1;
    };
    const int32_t first = count();
    EXPECT_EQ(std::to_string(first) + "|", Run(u"#I-\r\n" + text).Rows.at(0));
    {
        TOwned<TqmSqlTableProxy> c(fProxy->TableByName(nullptr, u"", u"C", u"", somWriteShared, true, u""));
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        for (int32_t r = 0; r < 3; ++r)
        {
            c->Insert();
            c->FieldC(0)->SetValue(Variant(int32_t(100 + r)), false, false);
            c->FieldC(1)->SetValue(Variant(int32_t(77)), false, false);
            c->FieldC(2)->SetValue(Variant(int32_t(7)), false, false);
            c->Post(false);
        }
        fProxy->Commit();
    }
    const int32_t second = count();
    EXPECT_EQ(second, first + 9);
    EXPECT_EQ(std::to_string(second) + "|", Run(u"#I-\r\n" + text).Rows.at(0));
    EXPECT_EQ(sql->Close(), 0u);
}

// Automatic indexes the second plan reads through none of are left out of the next executions of
// the prepared statement, same rows, until a table has more than doubled.
TEST_F(OptimizerTest, UnusedAutomaticJoinIndexesAreLeftOutNextTime)
{
    TNoHashPools noHashPools;
    const std::u16string text = u"SELECT C.id, A.id FROM C, A WHERE A.id = C.i AND A.b = C.b";
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    // The greedy search leaves C's scan without a relation (the cost order would choose that scan).
    ASSERT_EQ(sql->Prepare(stQuery, u"#F JoinOrderByCost-\r\n#L+\r\n" + text, nullptr), 0u);
    struct TExec
    {
        std::vector<std::string> Rows;
        std::u16string Log;
        bool Logged(const std::u16string& aText) const { return Log.find(aText) != std::u16string::npos; }
    };
    size_t seen = 0;
    auto exec = [&]
    {
        TExec result;
        TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        EXPECT_EQ(sql->RootNode()->Execute(&context, live, cursor, read, affected), 0u);
        TOwned<TqmSqlTableProxy> table(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                               dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                                               u"result", u"", somReadOnly, false));
        for (bool more = table->First(); more; more = table->Next())
            result.Rows.push_back(Utf16ToUtf8(table->FieldC(0)->GetValue(nullptr).AsString() + u"|" +
                                              table->FieldC(1)->GetValue(nullptr).AsString()));
        std::sort(result.Rows.begin(), result.Rows.end());
        // The log may hold earlier executions' lines too: only the new ones count.
        if (TqmSqlLogList* log = sql->RootNode()->LogList())
        {
            if (size_t(log->Count()) < seen) seen = 0;
            for (int32_t i = int32_t(seen); i < log->Count(); ++i)
                result.Log += log->Get(i) + u"\n";
            seen = size_t(log->Count());
        }
        return result;
    };
    auto plain = [&]
    {
        std::vector<std::string> rows;
        for (const std::string& row : Run(u"#I-\r\n" + text).Rows)
            rows.push_back(row.substr(0, row.size() - 1));
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const TExec first = exec();
    ASSERT_TRUE(first.Logged(u" Adding index to table ")) << Utf16ToUtf8(first.Log);
    ASSERT_FALSE(first.Logged(u"Index name:$AUTO_JOIN_INDEX#")) << Utf16ToUtf8(first.Log);
    EXPECT_EQ(first.Rows, plain());
    const TExec second = exec();
    EXPECT_TRUE(second.Logged(u"Automatic join indexes left out")) << Utf16ToUtf8(second.Log);
    EXPECT_FALSE(second.Logged(u" Adding index to table "));
    EXPECT_EQ(second.Rows, first.Rows);
    // C grows from 12 rows to 40: its indexes are considered again.
    {
        TOwned<TqmSqlTableProxy> c(fProxy->TableByName(nullptr, u"", u"C", u"", somWriteShared, true, u""));
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        for (int32_t r = 0; r < 28; ++r)
        {
            c->Insert();
            c->FieldC(0)->SetValue(Variant(int32_t(200 + r)), false, false);
            c->FieldC(1)->SetValue(Variant(int32_t(r % 30)), false, false);
            c->FieldC(2)->SetValue(Variant(int32_t(r % 3)), false, false);
            c->Post(false);
        }
        fProxy->Commit();
    }
    const TExec third = exec();
    EXPECT_FALSE(third.Logged(u"Automatic join indexes left out"));
    EXPECT_TRUE(third.Logged(u" Adding index to table ")) << Utf16ToUtf8(third.Log);
    EXPECT_EQ(third.Rows, plain());
    EXPECT_EQ(sql->Close(), 0u);
}

// A derived table's result is indexed itself for the join over its columns; the index follows the
// result as a prepared statement refills it, and no second set is added.
TEST_F(OptimizerTest, AutomaticJoinIndexesOnADerivedTablesResult)
{
    TNoHashPools noHashPools;
    const std::u16string text =
        u"SELECT d.id, y.id FROM (SELECT id, i, b FROM C WHERE id > 1) d, C y WHERE d.i = y.i AND d.b = y.b";
    const TRun run = Run(u"#L+ #V+\r\n" + text);
    ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
    auto logged = [&](const std::u16string& aText)
    {
        return std::any_of(run.Log.begin(), run.Log.end(),
                           [&](const std::u16string& aLine)
                           { return aLine.find(aText) != std::u16string::npos; });
    };
    EXPECT_TRUE(logged(u" Adding index to table (d) ("));
    EXPECT_TRUE(logged(u"Was optimized"));
    ExpectSameAsPlain(text);
    ExpectSameAsPlain(
        u"SELECT d.id, e.id FROM (SELECT id, i, b FROM C) d, (SELECT id, i, b FROM C WHERE id < 50) "
        u"e WHERE d.i = e.i AND d.b = e.b");
    const std::u16string counted =
        u"SELECT COUNT(*) FROM (SELECT i, b FROM C) d, C y WHERE d.i = y.i AND d.b = y.b";
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    auto* sql = static_cast<TqmSqlStatement*>(statement);
    ASSERT_EQ(sql->Prepare(stQuery, counted, nullptr), 0u);
    auto count = [&]
    {
        TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        EXPECT_EQ(sql->RootNode()->Execute(&context, live, cursor, read, affected), 0u);
        TOwned<TqmSqlTableProxy> result(qmNew<TqmSqlTableProxy>(nullptr, fProxy,
                                                                dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                                                u"result", u"", somReadOnly, false));
        return result->First() ? int32_t(result->FieldC(0)->GetValue(nullptr).AsInt64()) : -1;
    };
    const int32_t first = count();
    EXPECT_EQ(std::to_string(first) + "|", Run(u"#I-\r\n" + counted).Rows.at(0));
    {
        TOwned<TqmSqlTableProxy> c(fProxy->TableByName(nullptr, u"", u"C", u"", somWriteShared, true, u""));
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        for (int32_t r = 0; r < 3; ++r)
        {
            c->Insert();
            c->FieldC(0)->SetValue(Variant(int32_t(100 + r)), false, false);
            c->FieldC(1)->SetValue(Variant(int32_t(77)), false, false);
            c->FieldC(2)->SetValue(Variant(int32_t(7)), false, false);
            c->Post(false);
        }
        fProxy->Commit();
    }
    const int32_t second = count();
    EXPECT_EQ(second, first + 9);
    EXPECT_EQ(std::to_string(second) + "|", Run(u"#I-\r\n" + counted).Rows.at(0));
    EXPECT_EQ(count(), second);
    EXPECT_EQ(sql->Close(), 0u);
}

// An IN subquery that drives a key range hands each of its values over once: its result drops
// duplicates unless TOP or ORDER BY pick rows first, and the rows stay those of the plain run.
TEST_F(OptimizerTest, InSubqueryDrivingARangeGivesEachValueOnce)
{
    struct Case
    {
        const char16_t* Where;
        bool Distinct;
    };
    const Case cases[] = {
        {u"A.i IN (SELECT x.i FROM B x, C y)", true},
        {u"A.b IN (SELECT x.b FROM B x, C y WHERE x.b > 3)", true},
        {u"A.s IN (SELECT x.s FROM B x, C y)", true},
        {u"A.i IN (SELECT DISTINCT x.i FROM B x)", true},
        {u"A.i IN (SELECT TOP 3 x.i FROM B x, C y ORDER BY x.i)", false},
        {u"A.i IN (SELECT TOP 2 x.i FROM B x ORDER BY x.b DESC)", false},
        {u"A.i IN (SELECT x.i FROM B x ORDER BY x.b)", false},
    };
    for (const Case& c : cases)
    {
        const std::u16string text = u"SELECT A.id FROM A WHERE " + std::u16string(c.Where);
        ExpectSameAsPlain(text);
        const TRun logged = Run(u"#L+ #V+\r\n" + text);
        const bool distinct =
            std::any_of(logged.Log.begin(), logged.Log.end(),
                        [](const std::u16string& aLine) { return aLine.ends_with(u"*** Distinct query"); });
        EXPECT_EQ(distinct, c.Distinct) << Utf16ToUtf8(text);
    }
}

// The filters a joined table's range may use: the factors of its SELECT's single AND term that
// restrict that table alone, as clones; none under OR.
TEST_F(OptimizerTest, GlobalFiltersOfAJoinedTableComeFromItsSelectsWhere)
{
    struct Case
    {
        const char16_t* Text;
        std::vector<std::u16string> FiltersA, FiltersB;
    };
    const Case cases[] = {
        {u"SELECT * FROM A LEFT JOIN B ON A.i = B.i WHERE A.b = 3 AND B.s IS NULL AND A.f > 0",
         {u" A.b = 3", u" A.f > 0"},
         {u" B.s IS NULL"}},
        {u"SELECT * FROM A LEFT JOIN B ON A.i = B.i WHERE A.b = 3 OR B.s IS NULL", {}, {}},
        {u"SELECT * FROM A LEFT JOIN B ON A.i = B.i", {}, {}},
    };
    for (const Case& c : cases)
    {
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        auto* sql = static_cast<TqmSqlStatement*>(statement);
        TqmMemoryStream reply;
        ASSERT_EQ(sql->Prepare(stQuery, c.Text, &reply), 0u) << Utf16ToUtf8(c.Text);
        TqmSqlContext context(sql->DatabaseProxy(), Now(), nullptr);
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        ASSERT_EQ(sql->RootNode()->Execute(&context, live, cursor, read, affected), 0u);
        TqmSqlJoinTableExp* join = nullptr;
        sql->RootNode()->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (!join) join = dynamic_cast<TqmSqlJoinTableExp*>(aNode);
            },
            nullptr, true);
        ASSERT_TRUE(join) << Utf16ToUtf8(c.Text);
        ASSERT_TRUE(join->RowBuilder()) << Utf16ToUtf8(c.Text);
        TqmSqlRowRangeList& sources = join->RowBuilder()->Sources();
        ASSERT_EQ(sources.Count(), 2);
        for (int32_t r = 0; r < sources.Count(); ++r)
        {
            TqmSqlTableProxy* table = sources.GetItem(r)->Table();
            TqmSqlOwnedFilterList filters;
            TqmSqlRowRange::GetGlobalFilter(&context, table, filters);
            std::vector<std::u16string> texts;
            for (const auto& filter : filters)
                texts.push_back(filter->ToString());
            EXPECT_EQ(texts, table->Name() == u"A" ? c.FiltersA : c.FiltersB)
                << Utf16ToUtf8(c.Text) << " " << Utf16ToUtf8(table->Name());
        }
        if (cursor) qmFree(cursor);
        EXPECT_EQ(sql->Close(), 0u);
    }
}

// Texts of a Japanese-locale column compare under the collation alone, whether the filter tests them
// or an index range reads them: "ab" sorts before "B" as "b" does, never by code units.
TEST_F(OptimizerTest, LocalisedTextComparesUnderTheCollationOnEveryPath)
{
    struct Case
    {
        const char16_t* Where;
        std::vector<std::string> Rows;
    };
    const Case cases[] = {
        {u"s >= 'B'", {"B|", "ba|"}},
        {u"'B' <= s", {"B|", "ba|"}},
        {u"s < 'B'", {"a|", "ab|", "Ab|", "AB|", "b|"}},
        {u"s BETWEEN 'B' AND 'z'", {"B|", "ba|"}},
        {u"s > 'a' AND s < 'b'", {"ab|", "Ab|", "AB|"}},
        {u"s IN ('b', 'B')", {"b|", "B|"}},
    };
    for (bool indexed : {false, true})
        for (TqmFieldType type : {qmtWideString, qmtNullString})
        {
            const std::u16string name = u"L" + Utf8ToUtf16(std::to_string(int(type)) + (indexed ? "x" : ""));
            TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
            dict->AddLocaleDescriptor()->SetLocale(1041);
            dict->FieldsDescriptor()->AddField(u"s", u"", type, 6, 0, false);
            if (indexed)
            {
                TqmIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
                    u"LS", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
                static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())
                    ->Add(u"s", TqmTextKeyFieldDescriptor::StaticClass());
            }
            ASSERT_EQ(fDatabase->TableBuild(true, name, u"", dict, tsPersistent, false), 0u);
            qmFree(dict);
            {
                TOwned<TqmSqlTableProxy> table(
                    fProxy->TableByName(nullptr, u"", name, u"", somWriteShared, true, u""));
                ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
                for (const char16_t* value : {u"ab", u"b", u"B", u"AB", u"a", u"Ab", u"ba"})
                {
                    table->Insert();
                    table->FieldC(0)->SetValue(Variant(std::u16string(value)), false, false);
                    table->Post(false);
                }
                fProxy->Commit();
            }
            for (const Case& c : cases)
                for (const char16_t* directive : {u"", u"#I-\r\n"})
                {
                    const std::u16string text =
                        directive + (u"SELECT s FROM " + name + u" WHERE " + c.Where + u" ORDER BY s");
                    EXPECT_EQ(Run(text).Rows, c.Rows) << Utf16ToUtf8(text);
                }
        }
}

// A statement prepared once and run again with new parameters: each run builds its own result table
// and reads the table as it is then: absent keys, IN lists with NULLs and duplicates over ascending and
// descending indexes, an IN subquery, a UNION, rows inserted in the open transaction, and a column
// added by ALTER TABLE between two runs.
TEST_F(OptimizerTest, PreparedStatementsReadTheirTablesAsTheyAreAtEachRun)
{
    struct TPrepared
    {
        TqmAbstractStatement* Statement = nullptr;
        ~TPrepared()
        {
            if (Statement) Statement->Close();
        }
    };
    auto runPrepared = [&](TPrepared& aPrepared, const std::vector<int32_t>& aParams)
    {
        TqmSqlParamList params;
        for (int32_t value : aParams)
        {
            TqmSqlParamDesc param;
            param.piParamType = qmptInput;
            param.piDataType = qmtInt32;
            param.piData.resize(4);
            std::memcpy(param.piData.data(), &value, 4);
            params.push_back(param);
        }
        if (!params.empty())
        {
            EXPECT_EQ(aPrepared.Statement->SetParams(params, nullptr), 0u);
        }
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aPrepared.Statement->Exec(cursor, omReadOnly, nullptr), 0u) << Utf16ToUtf8(LastMessage());
        return cursor ? SortedRowsOf(cursor) : std::vector<std::string>{};
    };
    auto prepare = [&](TPrepared& aPrepared, const std::u16string& aText)
    {
        ASSERT_EQ(fDatabase->StatementAlloc(aPrepared.Statement, 0), 0u);
        ASSERT_EQ(aPrepared.Statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(aText);
    };

    struct Case
    {
        const char16_t* Text;
        std::vector<std::vector<int32_t>> Runs;
    };
    const Case cases[] = {
        {u"SELECT id, i, b, s, d, f FROM A WHERE id = :p", {{1}, {24}, {0}, {25}, {7}, {7}}},
        {u"SELECT id, i FROM A WHERE i IN (:p, 3, 3, NULL)", {{3}, {-3}, {99}, {5}}},
        {u"SELECT COUNT(*), SUM(i) FROM A WHERE b IN (:p, 10, 10, NULL)", {{0}, {10}, {-1}, {4}}},
        {u"SELECT COUNT(*), SUM(id) FROM A WHERE id IN (:p, NULL)", {{3}, {0}}},
        {u"SELECT A.id FROM A WHERE A.id IN (SELECT x.id FROM B x WHERE x.i > :p)", {{20}, {2}, {-4}}},
        {u"SELECT b FROM A WHERE id < :p UNION SELECT b FROM D WHERE id < :p", {{5, 5}, {1, 1}, {9, 3}}},
        // Every table filtered on its own, the filters of each run tested on that table alone, inner
        // loops read unranged included.
        {u"SELECT C.id, D.id FROM C, D WHERE C.b < D.b AND C.id > :p AND D.id < :q",
         {{3, 8}, {0, 99}, {11, 2}}},
        {u"SELECT A.id, B.id, C.id FROM A, B, C WHERE A.i = B.i AND C.b > B.b AND A.id > :p AND B.id < :q "
         u"AND C.id <> :r",
         {{2, 15, 3}, {20, 4, 1}, {0, 99, 0}, {30, 0, 1}}},
        {u"SELECT C.id, D.id FROM C LEFT JOIN D ON C.i = D.i WHERE C.id > :p AND D.id IS NULL AND C.b <> :q",
         {{3, 1}, {0, 0}, {11, 2}}},
    };
    for (const Case& c : cases)
    {
        TPrepared prepared;
        prepare(prepared, c.Text);
        for (const std::vector<int32_t>& params : c.Runs)
        {
            const TRun plain = Run(u"#I-\r\n" + std::u16string(c.Text), params);
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            EXPECT_EQ(runPrepared(prepared, params), Sorted(plain.Rows))
                << Utf16ToUtf8(c.Text) << " with " << params.front();
        }
    }

    // Rows inserted in the open transaction are met; after the rollback they are gone.
    {
        TPrepared point;
        prepare(point, u"SELECT id, i FROM A WHERE id = :p");
        ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
        {
            TOwned<TqmSqlTableProxy> a(
                fProxy->TableByName(nullptr, u"", u"A", u"", somWriteShared, true, u""));
            a->Insert();
            a->FieldC(0)->SetValue(Variant(int32_t(100)), false, false);
            a->FieldC(1)->SetValue(Variant(int32_t(42)), false, false);
            a->Post(false);
        }
        EXPECT_EQ(runPrepared(point, {100}), std::vector<std::string>{"100|42|"});
        fProxy->AbortTransaction();
        EXPECT_TRUE(runPrepared(point, {100}).empty());
    }

    // A column added between two runs of the same statement shows in the second run's result.
    {
        TPrepared all;
        prepare(all, u"SELECT * FROM C WHERE id = :p");
        const std::vector<std::string> before = runPrepared(all, {2});
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(Run(u"ALTER TABLE C ADD z INTEGER DEFAULT 7").Code, 0u);
        const TRun plain = Run(u"#I-\r\nSELECT * FROM C WHERE id = :p", {2});
        ASSERT_EQ(plain.Rows.size(), 1u);
        EXPECT_EQ(runPrepared(all, {2}), plain.Rows);
        EXPECT_NE(plain.Rows.front(), before.front());
    }
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// The join order by estimated cost: multi-table inner joins (filters on any table, tables without
// indexes, an empty table, the same tables listed in another order, OR terms, an outer join's result
// among the sources) return the rows of the same statement with the cost order off and with the
// optimizer off; the plan log names the order it chose where it applies.
TEST_F(OptimizerTest, JoinOrderByCostKeepsTheRows)
{
    ASSERT_EQ(Run(u"CREATE TABLE E (id INTEGER, i INTEGER, PRIMARY KEY (id))").Code, 0u);
    struct Case
    {
        const char16_t* Text;
        // The cost order applies (two or more base tables of an inner join).
        bool ByCost;
    };
    const Case cases[] = {
        {u"SELECT A.id, B.id, C.id FROM A, B, C WHERE A.i = B.i AND B.b = C.b", true},
        {u"SELECT A.id, B.id, C.id FROM C, B, A WHERE A.i = B.i AND B.b = C.b", true},
        {u"SELECT A.id, B.id, C.id FROM A, B, C WHERE A.id = B.id AND B.id = C.id AND C.i > 2", true},
        {u"SELECT A.id, B.id, D.id FROM A, B, D WHERE A.i = B.i AND D.i = A.i AND D.d = DATE '2020-01-03'",
         true},
        {u"SELECT A.id, B.id, D.id FROM D, B, A WHERE A.id = B.i AND B.id = D.i AND A.b = 5 AND B.s = 'ab'",
         true},
        {u"SELECT A.id, B.id, E.id FROM A, B, E WHERE A.id = B.id AND E.i = A.i", true},
        {u"SELECT A.id, B.id, C.id, D.id FROM A, B, C, D WHERE A.i = B.i AND C.b = 3 AND D.id = B.id", true},
        {u"SELECT A.id, B.id, C.id, D.id FROM A, B, C, D WHERE A.id = B.id AND B.i = C.i AND C.b = D.b AND "
         u"A.i = D.i",
         true},
        {u"SELECT A.id, B.id, C.id FROM A, B, C WHERE (A.i = B.i AND B.b = C.b) OR (A.id = C.id AND B.id = "
         u"1)",
         true},
        {u"SELECT A.id, B.id, C.id FROM A, B, C WHERE A.i = B.i AND C.id IN (SELECT x.b FROM D x) AND "
         u"C.s LIKE 'a%'",
         true},
        {u"SELECT x.id, y.id, B.id FROM A x, A y, B WHERE x.i = y.b AND y.id = B.id", true},
        {u"SELECT A.id, B.id, C.id FROM A LEFT JOIN B ON A.i = B.i, C WHERE C.b = A.b", false},
        // WHERE rejects C's NULLs: the outer join is an inner one.
        {u"SELECT A.id, B.id, C.id FROM A, B LEFT JOIN C ON B.i = C.i WHERE C.b = A.b", true},
        {u"SELECT A.id, B.id, C.id FROM A, B LEFT JOIN C ON B.i = C.i WHERE B.b = A.b", false},
        {u"SELECT A.id, C.id FROM A, C WHERE A.i = C.i", true},
        {u"SELECT A.id, B.id FROM A, B WHERE A.id = B.i AND B.f > 1 AND B.d < DATE '2020-01-05'", true},
        {u"SELECT A.id, B.id FROM A LEFT JOIN B ON A.id = B.i", false},
    };
    TNoHashPools noHashPools;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Text));
        const TRun byCost = Run(u"#L+\r\n" + std::u16string(c.Text));
        const TRun greedy = Run(u"#F JoinOrderByCost-\r\n#L+\r\n" + std::u16string(c.Text));
        const TRun plain = Run(u"#I-\r\n" + std::u16string(c.Text));
        ASSERT_EQ(byCost.Code, 0u) << Utf16ToUtf8(byCost.Message);
        ASSERT_EQ(greedy.Code, 0u) << Utf16ToUtf8(greedy.Message);
        ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
        EXPECT_EQ(Sorted(byCost.Rows), Sorted(plain.Rows));
        EXPECT_EQ(Sorted(greedy.Rows), Sorted(plain.Rows));
        auto logged = [](const TRun& aRun)
        {
            return std::any_of(aRun.Log.begin(), aRun.Log.end(),
                               [](const std::u16string& aLine) {
                                   return aLine.find(u"Join order by estimated cost") != std::u16string::npos;
                               });
        };
        EXPECT_EQ(logged(byCost), c.ByCost);
        EXPECT_FALSE(logged(greedy));
    }
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// Probes of one statement (IN lists, a joined table's keys, short ranges) each carry on from the leaf
// the previous probe ended in; over a table of many leaves (a unique ascending key, a descending index
// with runs of equal keys longer than a leaf, NULLs), with keys absent, repeated and out of order, and
// with the table changed between two runs of the prepared statement, every run returns the rows of the
// same statement with the optimizer off.
TEST_F(OptimizerTest, ProbesCarryingOnFromThePreviousLeafKeepTheRows)
{
    const uint32_t seed = test::TestSeed(5959);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    {
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"i", u"", qmtInt32, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(
            indices->AddIndex(u"PkE", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass())->KeyDescriptor())
            ->Add(u"id");
        static_cast<TqmCompKeyDescriptor*>(
            indices->AddIndex(u"IE", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass())->KeyDescriptor())
            ->Add(u"i")
            ->SetAscend(false);
        ASSERT_EQ(fDatabase->TableBuild(true, u"E", u"", dict, tsPersistent, false), 0u);
        qmFree(dict);
    }
    ASSERT_EQ(Run(u"CREATE TABLE K (k INTEGER)").Code, 0u);
    auto insert = [&](const std::u16string& aTable, std::vector<Variant> aValues)
    {
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", aTable, u"", somWriteShared, true, u""));
        table->Insert();
        for (size_t f = 0; f < aValues.size(); ++f)
            table->FieldC(int32_t(f))->SetValue(aValues[f], false, false);
        table->Post(false);
    };
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    for (int32_t r = 1; r <= 3000; ++r)
    {
        // A run of 400 equal values spans leaves; others repeat a few times; some are NULL.
        const Variant i = r % 17 == 0 ? Variant::Null() : Variant(r % 7 == 0 ? 77 : int32_t(random() % 900));
        insert(u"E", {Variant(r), i});
    }
    for (int32_t n = 0; n < 40; ++n)
        insert(u"K", {n % 15 == 0 ? Variant::Null() : Variant(int32_t(random() % 3300) - 100)});
    insert(u"K", {Variant(77)});
    fProxy->Commit();

    std::u16string ascending, shuffled, equalValues;
    std::vector<int32_t> keys;
    for (int32_t n = 0; n < 120; ++n)
        keys.push_back(int32_t(random() % 3100) - 20);
    keys.insert(keys.end(), {1, 1, 3000, 3001, 0, -5, 77, 77});
    std::vector<int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t k : sorted)
        ascending += Utf8ToUtf16(std::to_string(k)) + u", ";
    for (int32_t k : keys)
        shuffled += Utf8ToUtf16(std::to_string(k)) + u", ";
    for (int32_t k : {77, 5, 5, 899, 0, 450, 451, 452, 1000})
        equalValues += Utf8ToUtf16(std::to_string(k)) + u", ";
    const std::u16string statements[] = {
        u"SELECT COUNT(*), SUM(i) FROM E WHERE id IN (" + ascending + u"NULL)",
        u"SELECT id, i FROM E WHERE id IN (" + shuffled + u"NULL)",
        u"SELECT COUNT(*), SUM(id) FROM E WHERE i IN (" + equalValues + u"NULL)",
        u"SELECT id FROM E WHERE i IN (" + shuffled + u"NULL) AND id > 1500",
        u"SELECT COUNT(*), SUM(E.i) FROM K, E WHERE E.id = K.k",
        u"SELECT E.id, K.k FROM K, E WHERE E.i = K.k",
        u"SELECT COUNT(*), SUM(E.id) FROM K, E WHERE E.id BETWEEN K.k AND K.k + 3",
        u"SELECT COUNT(*), SUM(E.id) FROM K, E WHERE E.i > K.k AND E.i <= K.k + 2",
    };
    struct TPrepared
    {
        TqmAbstractStatement* Statement = nullptr;
        ~TPrepared()
        {
            if (Statement) Statement->Close();
        }
    };
    auto runPrepared = [&](TPrepared& aPrepared) { return RunPrepared(aPrepared.Statement); };
    std::vector<TPrepared> prepared(std::size(statements));
    for (size_t s = 0; s < std::size(statements); ++s)
    {
        ASSERT_EQ(fDatabase->StatementAlloc(prepared[s].Statement, 0), 0u);
        ASSERT_EQ(prepared[s].Statement->Prepare(stQuery, statements[s], nullptr), 0u)
            << Utf16ToUtf8(statements[s]);
    }
    auto expectPlain = [&](const char* aWhen)
    {
        for (size_t s = 0; s < std::size(statements); ++s)
        {
            const TRun plain = Run(u"#I-\r\n" + statements[s]);
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            ASSERT_FALSE(plain.Rows.empty());
            // Twice: the second run's probes may find the leaves the first one left.
            for (int twice = 0; twice < 2; ++twice)
                EXPECT_EQ(runPrepared(prepared[s]), Sorted(plain.Rows))
                    << aWhen << ": " << Utf16ToUtf8(statements[s]);
        }
    };
    expectPlain("as built");
    // Rows added inside the runs of equal keys and around the probed keys, others deleted, in an open
    // transaction and after its commit.
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    for (int32_t r = 3001; r <= 3300; ++r)
        insert(u"E", {Variant(r), Variant(r % 3 == 0 ? 77 : r % 900)});
    ASSERT_EQ(Run(u"DELETE FROM E WHERE id BETWEEN 1000 AND 1400 OR i = 5").Code, 0u);
    expectPlain("in the transaction");
    fProxy->Commit();
    expectPlain("after the commit");
}

// The probes of one run keep the index's root between them. Prepared IN lists and joins, run again
// and again, give the plain run's rows while the probed table grows from one leaf to several levels and
// shrinks back: by the statements' own session (in an open transaction, after its commit) and by a
// second session, whose commits land between two runs.
TEST_F(OptimizerTest, ProbesFollowTheRootThroughWritesOfEverySession)
{
    {
        TqmDataDictionary* dict = qmNew<TqmDataDictionary>();
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"i", u"", qmtInt32, 0, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            dict->EnsureIndicesDescriptor()
                ->AddIndex(u"PkG", 0, idNone, u"", TqmCompKeyDescriptor::StaticClass())
                ->KeyDescriptor())
            ->Add(u"id");
        ASSERT_EQ(fDatabase->TableBuild(true, u"G", u"", dict, tsPersistent, false), 0u);
        qmFree(dict);
    }
    ASSERT_EQ(Run(u"CREATE TABLE KG (k INTEGER)").Code, 0u);
    TqmServerSession* other = OpenSession();
    TqmServerDatabase* otherDatabase = OpenDatabase(other, u"/study/");
    struct TCloseSession
    {
        TqmServerSession* Session;
        ~TCloseSession() { qmCloseServerObject(Session); }
    } closeOther{other};
    // Rows from..to (id, id % 13) added, or deleted, in the statements' session.
    auto change = [&](int32_t aFrom, int32_t aTo, bool aAdd)
    {
        TOwned<TqmSqlTableProxy> table(
            fProxy->TableByName(nullptr, u"", u"G", u"", somWriteShared, true, u""));
        for (int32_t r = aFrom; r <= aTo; ++r)
            if (aAdd)
            {
                table->Insert();
                table->FieldC(0)->SetValue(Variant(r), false, false);
                table->FieldC(1)->SetValue(Variant(r % 13), false, false);
                table->Post(false);
            }
        if (!aAdd)
        {
            table->SetIndex(u"PkG");
            const Variant from(aFrom), to(aTo);
            table->SetRange(std::span(&from, 1), std::span(&to, 1), 1, 1, true, true, 0);
            while (table->First())
                table->Delete();
            table->ClearRange();
        }
    };
    // The second session's changes, each statement committed on its own.
    auto otherExec = [&](const std::u16string& aText)
    {
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(otherDatabase->StatementAlloc(statement, 0), 0u);
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(aText);
        EXPECT_EQ(statement->Exec(cursor, omNone, nullptr), 0u) << Utf16ToUtf8(LastMessage());
        statement->Close();
    };
    auto otherChange = [&](int32_t aFrom, int32_t aTo, bool aAdd)
    {
        auto number = [](int32_t aValue) { return Utf8ToUtf16(std::to_string(aValue)); };
        if (!aAdd)
            return otherExec(u"DELETE FROM G WHERE id BETWEEN " + number(aFrom) + u" AND " + number(aTo));
        for (int32_t r = aFrom; r <= aTo; ++r)
            otherExec(u"INSERT INTO G (id, i) VALUES (" + number(r) + u", " + number(r % 13) + u")");
    };
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    change(1, 40, true);
    fProxy->Commit();
    std::u16string list;
    for (int32_t k : {3, 39, 40, 41, 700, 1200, 1999, 2000, 2500, 0, -4, 700})
        list += Utf8ToUtf16(std::to_string(k)) + u", ";
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    {
        TOwned<TqmSqlTableProxy> keys(
            fProxy->TableByName(nullptr, u"", u"KG", u"", somWriteShared, true, u""));
        for (int32_t n = 0; n < 60; ++n)
        {
            keys->Insert();
            keys->FieldC(0)->SetValue(Variant(n * 41 % 2600 - 10), false, false);
            keys->Post(false);
        }
    }
    fProxy->Commit();
    const std::u16string statements[] = {
        u"SELECT COUNT(*), SUM(i) FROM G WHERE id IN (" + list + u"NULL)",
        u"SELECT id, i FROM G WHERE id IN (" + list + u"NULL)",
        u"SELECT COUNT(*), SUM(G.i) FROM KG, G WHERE G.id = KG.k",
        u"SELECT G.id, KG.k FROM KG, G WHERE G.id = KG.k",
    };
    std::vector<TqmAbstractStatement*> prepared;
    struct TClose
    {
        std::vector<TqmAbstractStatement*>& List;
        ~TClose()
        {
            for (TqmAbstractStatement* s : List)
                s->Close();
        }
    } close{prepared};
    for (const std::u16string& text : statements)
    {
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        prepared.push_back(statement);
        ASSERT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(text);
    }
    auto expectPlain = [&](const char* aWhen)
    {
        for (size_t s = 0; s < std::size(statements); ++s)
        {
            const TRun plain = Run(u"#I-\r\n" + statements[s]);
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            for (int twice = 0; twice < 2; ++twice)
                EXPECT_EQ(RunPrepared(prepared[s]), Sorted(plain.Rows))
                    << aWhen << ": " << Utf16ToUtf8(statements[s]);
        }
    };
    expectPlain("one leaf");
    // The own transaction splits the root again and again, then takes rows away.
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    change(41, 2100, true);
    expectPlain("grown in the transaction");
    change(1000, 1300, false);
    expectPlain("shrunk in the transaction");
    fProxy->Commit();
    expectPlain("after the commit");
    // The second session's commits, between two runs.
    otherChange(2101, 2600, true);
    expectPlain("grown by another session");
    otherChange(1, 2050, false);
    expectPlain("shrunk by another session");
    otherChange(2051, 2600, false);
    expectPlain("emptied by another session");
    otherChange(700, 700, true);
    expectPlain("one row again");
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// COUNT over an index probe whose query reads no other column of the table walks the index keys alone
// (the plan log says so): every count, over integer, byte, text (case-blind and case-sensitive), date
// and double keys, ascending and descending, unique or not, with NULLs and duplicates in the tables
// and the IN lists, equals the plain run's, also after changes in an open transaction and after its
// rollback. Queries that need a column of the table keep reading its records.
TEST_F(OptimizerTest, CountsOffTheIndexKeysEqualThePlainRun)
{
    // 1: the keys alone answer table A (or D), 0: they must not, -1: not checked.
    const TLoggedCase cases[] = {
        {u"SELECT COUNT(*) FROM A WHERE A.id IN (3, 1, 3, NULL, 30, -1)", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.i IN (-3, 2, 2, NULL, 12, 5)", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.b IN (0, 5, 10, 10, NULL)", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.b IN (2.5, 3, 300)", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s IN ('ab', 'AB', 'Ab ', NULL, 'あい')", -1},
        {u"SELECT COUNT(*) FROM B WHERE B.s IN ('ab', 'b', 'B', 'ab')", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.d IN (DATE '2020-01-03', DATE '2020-01-05', NULL)", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.f IN (0.5, 0.3, -2, 0.30000000000000004)", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.i = 3", -1},
        {u"SELECT COUNT(*) FROM D WHERE D.i = 2", -1},
        {u"SELECT COUNT(*) FROM D WHERE D.i IN (2, 5, NULL, 5)", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.i IS NULL", -1},
        {u"SELECT COUNT(*) FROM B, A WHERE A.id = B.i", 1},
        {u"SELECT COUNT(*) FROM C, A WHERE A.i = C.i", 1},
        {u"SELECT COUNT(*) FROM C, A WHERE A.s = C.s", -1},
        {u"SELECT COUNT(*) FROM C, D WHERE D.i = C.b", 1},
        {u"SELECT COUNT(*) FROM A WHERE A.id IN (SELECT x.i FROM C x)", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.id IN (1, 2, 3) HAVING COUNT(*) > 1", 1},
        {u"SELECT SUM(A.i) FROM A WHERE A.id IN (1, 2, 3, 4)", 0},
        {u"SELECT COUNT(A.i) FROM A WHERE A.i IN (1, 2, NULL)", 0},
        {u"SELECT COUNT(*) FROM A WHERE A.i IN (1, 2) AND A.b > 3", 0},
        {u"SELECT COUNT(*) FROM A WHERE A.i IN (1, 2) OR A.b = 3", 0},
        {u"SELECT A.b, COUNT(*) FROM A WHERE A.i IN (1, 2, 3) GROUP BY A.b", 0},
        {u"SELECT COUNT(*), MAX(C.s) FROM C, A WHERE A.id = C.i", 1},
        {u"SELECT COUNT(*) FROM C, A WHERE A.id = C.i AND A.b < C.b", 0},
        {u"SELECT COUNT(*) FROM A WHERE A.id IN (1, 2) AND EXISTS (SELECT * FROM C WHERE C.i = A.i)", 0},
    };
    // The joins probe the inner table by key rather than hash it.
    TNoHashPools noHash;
    auto check = [&](const char* aWhen)
    { ExpectPlainRowsAndLogLine(cases, u"Index keys alone answer table", aWhen); };
    check("as built");
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    ASSERT_EQ(Run(u"UPDATE A SET i = 2, b = 10, d = DATE '2020-01-05' WHERE id IN (1, 4, 7)").Code, 0u);
    ASSERT_EQ(Run(u"UPDATE A SET i = NULL WHERE id = 9").Code, 0u);
    ASSERT_EQ(Run(u"DELETE FROM A WHERE id IN (3, 5) OR i = 12").Code, 0u);
    ASSERT_EQ(Run(u"INSERT INTO A (id, i, b) VALUES (30, 2, 5)").Code, 0u);
    ASSERT_EQ(Run(u"DELETE FROM D WHERE i = 5").Code, 0u);
    check("in the transaction");
    fProxy->AbortTransaction();
    check("after the rollback");
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// An IN list probes each distinct key once whatever the order of its values: ascending lists with
// their duplicates next to each other, lists out of order, values that meet on one key (2 and 2.0,
// case variants under a case-blind index), NULLs, values outside the column, descending and double
// keys, counts off the keys alone and parameters that repeat a literal. Every statement returns the
// plain run's rows; a prepared join runs twice with the factor's proof decided once.
TEST_F(OptimizerTest, InListsProbeEachDistinctKeyOnceInAnyOrder)
{
    const char16_t* const statements[] = {
        u"SELECT id FROM A WHERE id IN (1, 1, 2, 2, 3, NULL, 24, 24)",
        u"SELECT id FROM A WHERE id IN (5, 3, 5, 24, 1, 3, NULL, 99, 0, -7)",
        u"SELECT COUNT(*), SUM(i) FROM A WHERE id IN (9, 9, 8, 30, 8, 1)",
        u"SELECT COUNT(*) FROM A WHERE id IN (1, 2, 2, 3, 4, 4, 4)",
        u"SELECT id, i FROM A WHERE i IN (2, 2.0, 2.5, -3, 12, 12.0, NULL, -3)",
        u"SELECT COUNT(*), SUM(id) FROM A WHERE i IN (12, -3, 0, 0, 5, -3)",
        u"SELECT id, b FROM A WHERE b IN (10, 3, 3, 0, 7, 10, NULL, 300)",
        u"SELECT COUNT(*) FROM A WHERE b IN (0, 1, 1, 2, 10, 10)",
        // Values beyond the column's type after ones its key took.
        u"SELECT COUNT(*), SUM(i) FROM A WHERE b IN (3, -1, 255, 256, 0, -129, 10)",
        u"SELECT id, b FROM A WHERE i IN (-3, 2147483648, 12, -2147483649, 0, 5)",
        u"SELECT id, s FROM A WHERE s IN ('ab', 'AB', 'z', 'Ab', 'ab', 'b', 'B', NULL)",
        u"SELECT COUNT(*) FROM A WHERE s IN ('漢字', 'あい', 'b', 'B', 'ab')",
        u"SELECT id, f FROM A WHERE f IN (0.3, 0.1 + 0.2, -2, -2.0, 1.5, 1.5)",
        u"SELECT id FROM A WHERE id NOT IN (1, 2, 2, NULL)",
        u"SELECT id FROM A WHERE id NOT IN (1, 2, 2)",
    };
    for (const char16_t* text : statements)
        ExpectSameAsPlain(text);
    // Parameters repeat a literal at run time, next to it in an ascending list or away from it.
    for (int32_t p : {7, 30, -1, 2})
    {
        ExpectSameAsPlain(u"SELECT id FROM A WHERE id IN (:p, 7, 2, :p, NULL)", {p});
        ExpectSameAsPlain(u"SELECT id, i FROM A WHERE id IN (2, :p, 7)", {p});
        ExpectSameAsPlain(u"SELECT COUNT(*) FROM A WHERE id IN (2, :p, 7, 7)", {p});
        ExpectSameAsPlain(u"SELECT id FROM A WHERE b IN (2, :p, 7)", {p});
    }

    const std::u16string joins[] = {
        u"SELECT COUNT(*), SUM(A.id) FROM B, A WHERE A.id = B.i",
        u"SELECT A.id, B.id FROM B, A WHERE A.i = B.i",
        u"SELECT A.id, B.id FROM B, A WHERE A.s = B.s",
    };
    for (const std::u16string& text : joins)
    {
        const TRun plain = Run(u"#I-\r\n" + text);
        ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        ASSERT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(text);
        for (int twice = 0; twice < 2; ++twice)
        {
            TqmAbstractCursor* cursor = nullptr;
            ASSERT_EQ(statement->Exec(cursor, omReadOnly, nullptr), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(SortedRowsOf(cursor), Sorted(plain.Rows)) << Utf16ToUtf8(text);
        }
        statement->Close();
    }
}

// A probed table builds its keys again and again in the same key records: composite keys whose later
// segments are NULL or left out, descending and case-blind keys, texts of every length, and OR terms
// whose relations switch the table between its indexes from one outer row to the next. Nothing of one
// probe's key may reach the next; run twice prepared, as the plain run.
TEST_F(OptimizerTest, ProbeKeysKeepNothingFromTheProbeBefore)
{
    const char16_t* const joins[] = {
        u"SELECT A.id, B.id FROM B, A WHERE A.b = B.b AND A.i = B.i",
        u"SELECT A.id, B.id FROM B, A WHERE A.b = B.b AND A.i > B.i",
        u"SELECT COUNT(*), SUM(A.i) FROM B, A WHERE A.b = B.b",
        u"SELECT A.id, B.id FROM B, A WHERE A.s = B.s AND A.b = B.b",
        u"SELECT A.id, B.id FROM B, A WHERE (A.b = B.b AND A.i = B.i) OR A.s = B.s",
        u"SELECT A.id, B.id FROM B, A WHERE (A.b = B.b AND A.i = B.i) OR A.id = B.i OR A.s = B.s",
        u"SELECT COUNT(*), SUM(D.i) FROM A, D WHERE D.d = A.d AND D.f = A.f",
        u"SELECT D.id, A.id FROM A, D WHERE D.i = A.i OR (D.d = A.d AND D.f > A.f)",
    };
    for (const char16_t* text : joins)
    {
        const TRun plain = Run(u"#I-\r\n" + std::u16string(text));
        ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
        TqmAbstractStatement* statement = nullptr;
        ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        ASSERT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(text);
        for (int twice = 0; twice < 2; ++twice)
            EXPECT_EQ(RunPrepared(statement), Sorted(plain.Rows)) << Utf16ToUtf8(text);
        statement->Close();
    }
}

// A join whose probe key is one integer column of the outer row reads that column from the record and
// writes the key from the number: NULL outer values, values the inner column cannot hold (negative and
// large integers against a byte key, descending), a byte column probing an integer key, an outer
// reference of a correlated subquery, and a prepared statement run again with another parameter and
// after its outer table changed. Every run returns the plain run's rows.
TEST_F(OptimizerTest, IntegerProbesReadTheOuterColumnAsThePlainRun)
{
    TNoHashPools noHash;
    const char16_t* const statements[] = {
        u"SELECT A.id, C.id FROM C, A WHERE A.b = C.i",
        u"SELECT COUNT(*), SUM(A.i) FROM C, A WHERE A.b = C.i",
        u"SELECT A.id, C.id FROM C, A WHERE A.id = C.b",
        u"SELECT COUNT(*), SUM(A.b) FROM C, A WHERE A.i = C.i",
        u"SELECT C.id FROM C WHERE EXISTS (SELECT * FROM A WHERE A.id = C.i)",
        u"SELECT C.id, (SELECT COUNT(*) FROM A WHERE A.i = C.b) FROM C",
    };
    for (const char16_t* text : statements)
        ExpectSameAsPlain(text);

    const std::u16string text = u"SELECT A.id, C.id, A.b FROM C, A WHERE A.id = C.i AND C.b <> :p";
    TqmAbstractStatement* statement = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
    ASSERT_EQ(statement->Prepare(stQuery, text, nullptr), 0u) << Utf16ToUtf8(text);
    auto expect = [&](int32_t aParam, const char* aWhen)
    {
        const TRun plain = Run(u"#I-\r\n" + text, {aParam});
        ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
        TqmSqlParamList params(1);
        params[0].piParamType = qmptInput;
        params[0].piDataType = qmtInt32;
        params[0].piData.resize(4);
        std::memcpy(params[0].piData.data(), &aParam, 4);
        ASSERT_EQ(statement->SetParams(params, nullptr), 0u);
        EXPECT_EQ(RunPrepared(statement), Sorted(plain.Rows)) << aWhen << " " << aParam;
    };
    for (int32_t p : {3, 7, -1})
        expect(p, "as built");
    ASSERT_EQ(Run(u"UPDATE C SET i = 300 WHERE id IN (1, 2)").Code, 0u);
    ASSERT_EQ(Run(u"UPDATE C SET i = NULL WHERE id = 3").Code, 0u);
    ASSERT_EQ(Run(u"UPDATE C SET i = -2147483648 WHERE id = 4").Code, 0u);
    for (int32_t p : {3, 0})
        expect(p, "after the update");
    statement->Close();
}

// Aggregates over an index probe whose query reads only columns of the index key may walk the keys and
// take those columns from each key (the plan log says so); they equal the plain run's: sums and extremes
// of integer, byte and date key columns, ascending and descending, NULL keys, compound keys, joins, and
// LIKE prefixes ('_', escapes, trailing blanks, Japanese) and double keys, whose keys may differ from the
// record after an update to a value that compares equal ('AB' to 'aB' under a case-blind key), also
// after such changes in an open transaction and after its rollback. A query that reads a column outside
// the key keeps reading the records.
TEST_F(OptimizerTest, AggregatesTakeKeyColumnsFromTheKeysAsThePlainRun)
{
    // 1: the keys give table A's (or D's) columns, 0: they must not, -1: not checked.
    const TLoggedCase cases[] = {
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'a%'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'A%'", -1},
        {u"SELECT COUNT(*), MIN(A.s), MAX(A.s) FROM A WHERE A.s LIKE 'ab%'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'a_%'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'a_c'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'a\\%%' ESCAPE '\\'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'ab %'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'ab'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'あ%'", -1},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'ア%' OR A.s LIKE '漢%'", 0},
        {u"SELECT COUNT(*) FROM A WHERE UPPER(A.s) LIKE 'A%'", -1},
        {u"SELECT COUNT(A.s) FROM A WHERE A.s IN ('ab', 'AB', 'Ab ', NULL, 'あい')", -1},
        {u"SELECT COUNT(*) FROM B WHERE B.s LIKE 'a%'", -1},
        {u"SELECT COUNT(*) FROM B WHERE B.s LIKE 'B%'", -1},
        {u"SELECT SUM(A.i), COUNT(A.i), MIN(A.i), MAX(A.i) FROM A WHERE A.i BETWEEN 0 AND 8", 1},
        {u"SELECT SUM(A.i), COUNT(*) FROM A WHERE A.i IN (1, 2, NULL, 2, -3)", 1},
        {u"SELECT AVG(A.i) FROM A WHERE A.i > 4", 1},
        {u"SELECT SUM(A.b), MIN(A.b) FROM A WHERE A.b > 3", 1},
        {u"SELECT SUM(D.i), COUNT(D.i) FROM D WHERE D.i IN (2, 5, NULL, 5)", 1},
        {u"SELECT SUM(D.i) FROM D WHERE D.i < 7", -1},
        {u"SELECT MIN(A.f), MAX(A.f), COUNT(A.f) FROM A WHERE A.f > 0.2", -1},
        {u"SELECT MIN(A.f), COUNT(A.f) FROM A WHERE A.f IN (0.5, 0.3, -2, 0.30000000000000004)", -1},
        {u"SELECT MIN(A.d), MAX(A.d), COUNT(A.d) FROM A WHERE A.d >= DATE '2020-01-03'", 1},
        {u"SELECT MIN(D.f), COUNT(D.f), MAX(D.d) FROM D WHERE D.d = DATE '2020-01-04'", -1},
        {u"SELECT COUNT(A.i), SUM(A.i) FROM A WHERE A.i IS NULL", -1},
        {u"SELECT SUM(A.i), MIN(A.b) FROM A WHERE A.b = 3", -1},
        {u"SELECT SUM(A.i) FROM C, A WHERE A.i = C.i", 1},
        {u"SELECT SUM(A.i + C.b) FROM C, A WHERE A.i = C.i AND A.i > C.b", 1},
        {u"SELECT SUM(A.b) FROM A WHERE A.i IN (1, 2)", 0},
        {u"SELECT COUNT(*) FROM A WHERE A.s LIKE 'a%' AND A.b > 3", 0},
        {u"SELECT SUM(A.i) FROM A WHERE A.i IN (1, 2) AND EXISTS (SELECT * FROM C WHERE C.i = A.i)", 0},
        {u"SELECT A.s FROM A WHERE A.s LIKE 'a%'", 0},
    };
    TNoHashPools noHash;
    auto check = [&](const char* aWhen)
    { ExpectPlainRowsAndLogLine(cases, u"Index keys give the columns of table", aWhen); };
    check("as built");
    ASSERT_EQ(fProxy->StartTransaction(false, true, false), 0u);
    ASSERT_EQ(Run(u"UPDATE A SET s = 'aB', i = 2, f = 0.5 WHERE id IN (1, 4, 7)").Code, 0u);
    ASSERT_EQ(Run(u"UPDATE A SET s = NULL, i = NULL WHERE id = 9").Code, 0u);
    ASSERT_EQ(Run(u"DELETE FROM A WHERE id IN (3, 5) OR s = 'z'").Code, 0u);
    ASSERT_EQ(Run(u"INSERT INTO A (id, i, b, s) VALUES (30, 2, 5, 'あいう')").Code, 0u);
    ASSERT_EQ(Run(u"DELETE FROM D WHERE i = 5").Code, 0u);
    check("in the transaction");
    fProxy->AbortTransaction();
    check("after the rollback");
}

// A prepared query probing one integer key keeps its probe's plan from run to run only while the plan
// holds: the parameter's type changes (a whole fraction, a fraction, an integer beyond the column,
// NULL), the key's index is dropped, made again under its name on another column, then descending on
// its own; a subquery's probe by a column of the outer query follows the outer rows as they change.
// Every run returns the rows of the same query run with the optimizer off.
TEST_F(OptimizerTest, PreparedProbesFollowWhatChangesBetweenRuns)
{
    auto prepare = [&](const std::u16string& aText)
    {
        TqmAbstractStatement* statement = nullptr;
        EXPECT_EQ(fDatabase->StatementAlloc(statement, 0), 0u);
        EXPECT_EQ(statement->Prepare(stQuery, aText, nullptr), 0u) << Utf16ToUtf8(aText);
        return statement;
    };
    TqmAbstractStatement* point = prepare(u"SELECT A.id, A.i, A.b FROM A WHERE A.i = :p");
    struct TStep
    {
        const char16_t* Change;
        TqmFieldType Type;
        Variant Value;
        const char16_t* Literal;
    };
    const TStep steps[] = {
        {nullptr, qmtInt32, Variant(int32_t(3)), u"3"},
        {nullptr, qmtDouble, Variant(5.0), u"5.0"},
        {nullptr, qmtDouble, Variant(2.5), u"2.5"},
        {nullptr, qmtInt64, Variant(static_cast<long long>(1) << 40), u"1099511627776"},
        // NULL equals nothing.
        {nullptr, qmtInt32, Variant::Null(), nullptr},
        {nullptr, qmtInt32, Variant(int32_t(5)), u"5"},
        {u"DROP INDEX A.IA", qmtInt32, Variant(int32_t(5)), u"5"},
        {u"CREATE INDEX IA ON A (b)", qmtInt32, Variant(int32_t(7)), u"7"},
        {u"DROP INDEX A.IA", qmtInt32, Variant(int32_t(2)), u"2"},
        {u"CREATE INDEX IA ON A (i DESC)", qmtInt32, Variant(int32_t(2)), u"2"},
        {u"UPDATE A SET i = 2 WHERE id <= 4", qmtInt32, Variant(int32_t(2)), u"2"},
    };
    for (const TStep& step : steps)
    {
        if (step.Change)
        {
            ASSERT_EQ(Run(step.Change).Code, 0u) << Utf16ToUtf8(step.Change);
        }
        TRun plain;
        if (step.Literal)
            plain = Run(u"#I-\r\nSELECT A.id, A.i, A.b FROM A WHERE A.i = " + std::u16string(step.Literal));
        ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
        TqmSqlParamList params(1);
        params[0].piParamType = qmptInput;
        params[0].piDataType = step.Type;
        if (!step.Value.IsNull()) VariantToFieldBytes(step.Type, 65001, 0, 0, step.Value, params[0].piData);
        ASSERT_EQ(point->SetParams(params, nullptr), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(RunPrepared(point), Sorted(plain.Rows))
            << (step.Change ? Utf16ToUtf8(step.Change) : std::string("no change")) << ", "
            << (step.Literal ? Utf16ToUtf8(step.Literal) : std::string("NULL"));
    }
    point->Close();

    // The outer rows come from a stored table, and from a derived table made anew by every run.
    const char16_t* const outers[] = {
        u"SELECT C.id, (SELECT COUNT(*) FROM A WHERE A.i = C.b) FROM C",
        u"SELECT x.id, (SELECT COUNT(*) FROM A WHERE A.i = x.b) FROM (SELECT id, b FROM C WHERE id > 2) x",
        u"SELECT x.id, A.id FROM (SELECT id, b FROM C WHERE id > 2) x, A WHERE A.id = x.b",
    };
    for (const char16_t* outer : outers)
    {
        TqmAbstractStatement* correlated = prepare(outer);
        for (const char16_t* change :
             {static_cast<const char16_t*>(nullptr), u"UPDATE C SET b = b + 1 WHERE id <= 6",
              u"UPDATE C SET b = NULL WHERE id = 7", u"UPDATE C SET b = 3 WHERE id = 8"})
        {
            if (change)
            {
                ASSERT_EQ(Run(change).Code, 0u) << Utf16ToUtf8(change);
            }
            const TRun plain = Run(u"#I-\r\n" + std::u16string(outer));
            ASSERT_EQ(plain.Code, 0u) << Utf16ToUtf8(plain.Message);
            EXPECT_EQ(RunPrepared(correlated), Sorted(plain.Rows))
                << Utf16ToUtf8(outer) << " " << (change ? Utf16ToUtf8(change) : "");
        }
        correlated->Close();
    }
    ASSERT_EQ(Run(u"ALTER TABLE C ADD z INTEGER DEFAULT 7").Code, 0u);
    ExpectSameAsPlain(outers[0]);
}

} // namespace
} // namespace qm::sqltest
