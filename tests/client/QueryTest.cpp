// The query and stored-procedure components over the small engine, whose statements answer from a
// script: the parameter scanner, parameters sent in the engine's format and output values taken back,
// one direct execution per Open or ExecSQL, a prepared statement parsed once, result sets read as
// datasets, statements without result set, failures raised by phase with the engine's text, the log,
// CanModify, the master link and the database's one-call helpers.

#include "FakeTable.h"

#include "client/qmdbConversion.h"
#include "client/qmdbCursor.h"
#include "client/qmdbParamScanner.h"
#include "client/qmdbQuery.h"
#include "client/qmdbStatementParams.h"
#include "client/qmdbStoredProc.h"
#include "dictionary/qmsdNativeVariantConverter.h"
#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/CodePages.h"
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::test
{
namespace
{

// Returns the names in list order with duplicates kept, so a single comparison checks count, order
// and spelling together.
std::vector<std::u16string> Names(const TParams& aParams)
{
    std::vector<std::u16string> names;
    for (const auto& param : aParams)
        names.push_back(param->Name());
    return names;
}

// Copies the lines by index, so one vector comparison covers their number, order and text, and a
// failure prints both lists.
std::vector<std::u16string> Lines(const TStrings& aList)
{
    std::vector<std::u16string> lines;
    for (int i = 0; i < aList.Count(); ++i)
        lines.push_back(aList.Strings(i));
    return lines;
}

// Scans every text twice, with a parameter list and with a null one. The list receives the names
// in marker order; the returned text must be the same either way, so collecting names cannot
// influence the replacement.
TEST(ParamScannerTest, NamesBecomeMarkersOutsideQuotesAndComments)
{
    struct Case
    {
        std::u16string text;
        std::u16string expected;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {u"update QZSC set hantei=:nowhantei where id=:nowid",
         u"update QZSC set hantei=? where id=?",
         {u"nowhantei", u"nowid"}},
        {u"select ':a', \":b\" from t where x=:c", u"select ':a', \":b\" from t where x=?", {u"c"}},
        {u"select 1 -- :a\r\n, :b", u"select 1 -- :a\r\n, ?", {u"b"}},
        {u"select 1 // :a\n, :b", u"select 1 // :a\n, ?", {u"b"}},
        {u"/* :a /* :b */ :c */ :d", u"/* :a /* :b */ :c */ ?", {u"d"}},
        {u"select a::b, :c", u"select a::b, ?", {u"c"}},
        {u":x=1", u"?=1", {u"x"}},
        {u"f(:a,:b)+:c*:d-:e/:f;:g<:h>:i\t:j\r\n:k",
         u"f(?,?)+?*?-?/?;?<?>?\t?\r\n?",
         {u"a", u"b", u"c", u"d", u"e", u"f", u"g", u"h", u"i", u"j", u"k"}},
        {u"where :\"my name\" = :id and :id = 1", u"where ? = ? and ? = 1", {u"my name", u"id", u"id"}},
        {u"where 名前=:名前です", u"where 名前=?", {u"名前です"}},
        {u"select 'open :a", u"select 'open :a", {}},
        {u"select :a from t\0 where :b", u"select ? from t", {u"a"}},
        {u"select :a", u"select ?", {u"a"}},
        // A quoted name without its closing quote ends with the text.
        {u"where x = :\"unclosed", u"where x = ?", {u"unclosed"}},
        {u":\"", u"?", {u""}},
    };
    for (const Case& c : cases)
    {
        // A fresh list for each text, so the names compared below come from this scan alone.
        TParams params;
        EXPECT_EQ(qmdbScanParams(c.text, &params), c.expected) << Utf16ToUtf8(c.text);
        EXPECT_EQ(Names(params), c.names) << Utf16ToUtf8(c.text);
        // The scan knows names only. Data type and direction stay unknown until a value is
        // assigned or the caller sets them, which later tests rely on.
        for (const auto& param : params)
        {
            EXPECT_EQ(param->DataType(), ftUnknown);
            EXPECT_EQ(param->ParamType(), ptUnknown);
        }
        EXPECT_EQ(qmdbScanParams(c.text, nullptr), c.expected) << "without parameters";
    }
}

TEST(ParamScannerTest, AnUnclosedQuotedNameAtTheVeryEndReadsNothingBeyondTheText)
{
    // The text is the whole allocation, so a read past its end is seen by the address checker.
    const std::u16string text = u":\"ab";
    // A u16string keeps a terminator behind its characters, and reading that would go unnoticed.
    // The vector holds just the four units of the text, so a read of a fifth one leaves the
    // allocation.
    std::vector<char16_t> exact(text.begin(), text.end());
    TParams params;
    EXPECT_EQ(qmdbScanParams(std::u16string_view(exact.data(), exact.size()), &params), u"?");
    EXPECT_EQ(Names(params), std::vector<std::u16string>{u"ab"});
}

// Follows a wide string from its size in bytes, through the mapper, into the engine's list and
// back. One UTF-16 unit takes 2 bytes and the terminator 2 more, giving 4. Counting characters
// instead of bytes would give the mapper too small a size.
TEST(StatementParamsTest, AOneCharacterWideStringReachesTheMapperWithItsBytes)
{
    TParams params;
    TParam* one = params.CreateParam(ftWideString, u"one", ptInput);
    one->SetAsWideString(u"×");
    EXPECT_EQ(qmdbParamMapperSize(*one), 4) << "one character and the terminator, in bytes";
    // Both variables start with values the mapper has to replace, so the checks below cannot pass
    // by leaving them untouched.
    TqmFieldType type = qmtBoolean;
    uint32_t size = 0;
    TqmBaseVclFieldMapper::MapParamTypeAndSizeToQumra(ftWideString, qmdbParamMapperSize(*one), type, size);
    EXPECT_EQ(type, qmtWideString);
    EXPECT_EQ(size, 4u) << "one unit of a wide string field";

    // This parameter never receives a value. Its size of 2 is the terminator alone, and further
    // down its entry in the engine's list has no data at all.
    TParam* empty = params.CreateParam(ftWideString, u"empty", ptInput);
    EXPECT_EQ(qmdbParamMapperSize(*empty), 2);
    TParam* big = params.CreateParam(ftLargeint, u"big", ptInput);
    EXPECT_EQ(qmdbParamMapperSize(*big), 8);

    TqmSqlParamList list;
    // The result tells whether there is something to read back after the execution: false for
    // these three inputs, true in the next test, which has an output and a result parameter.
    EXPECT_FALSE(qmdbParamsToEngine(params, list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].piDataType, qmtWideString);
    Variant value;
    VariantFromFieldBuffer(qmtWideString, 65001, 0, 0, list[0].piData.data(), int(list[0].piData.size()),
                           value);
    EXPECT_EQ(value.AsString(), u"×");
    EXPECT_TRUE(list[1].piData.empty()) << "a null parameter carries no data";
}

// Plays the engine's part by editing the list between the two conversions: entry 0 is emptied,
// entry 1 receives 42 and entry 2 is left without data. Reading back must then keep the input's 1,
// take the 42 and leave the result null.
TEST(StatementParamsTest, OutputValuesComeBackOnlyIntoMatchingParameters)
{
    TParams params;
    params.CreateParam(ftInteger, u"in", ptInput)->SetAsInteger(1);
    params.CreateParam(ftInteger, u"out", ptOutput);
    params.CreateParam(ftWideString, u"result", ptResult);
    TqmSqlParamList list;
    EXPECT_TRUE(qmdbParamsToEngine(params, list));
    VariantToFieldBytes(qmtInt32, 65001, 0, 0, Variant(42), list[1].piData);
    // Emptying the input's data makes a wrong copy visible: if inputs were read back too, the
    // first parameter would turn null instead of keeping its 1.
    list[0].piData.clear();
    EXPECT_EQ(qmdbParamsFromEngine(params, list), 0u);
    EXPECT_EQ(params.Items(0)->AsInteger(), 1) << "an input parameter keeps its value";
    EXPECT_EQ(params.Items(1)->AsInteger(), 42);
    EXPECT_TRUE(params.Items(2)->IsNull()) << "empty engine data is Null";

    // The list has to agree with the parameters entry by entry. Two entries for three parameters
    // are refused with 9986, and so is a list of the right length whose third entry says output
    // where the parameter is a result.
    TqmSqlParamList shorter(list.begin(), list.begin() + 2);
    EXPECT_EQ(qmdbParamsFromEngine(params, shorter), 9986u);
    list[2].piParamType = qmptOutput;
    EXPECT_EQ(qmdbParamsFromEngine(params, list), 9986u);
}

// Fills a table with three records that scripted statements can name as their result set. A test
// registers an answer under the exact text the engine will receive, runs a query, and then reads
// from the script how many statements were allocated, prepared, executed and left alive. Text
// without a registered answer fails as an unknown statement.
class QueryTest : public FakeTableTest
{
  protected:
    void SetUp() override
    {
        FakeTableTest::SetUp();
        CreateTable();
        TOwned<TqmTable> table = MakeTable();
        table->Open();
        Append(*table, 1, u"暗号");
        Append(*table, 2, u"公開鍵");
        Append(*table, 3, u"認証");
    }
    TFakeStatements& Script() { return fEngine->Statements; }
    // Returns a reference to the scripted entry, so a test can go on changing the answer after its
    // query exists, for example a new Live value for each case or another OnGetParams.
    TFakeQuery& Answer(const std::u16string& aText) { return Script().Queries[aText]; }
    // The caller owns the query. The name matters to the tests because it appears in the error
    // messages they compare. Adding the text scans it, so the parameters exist as soon as this
    // returns.
    TOwned<TqmQuery> MakeQuery(const std::u16string& aText)
    {
        TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
        query->SetName(u"qryQuestSelect");
        query->SetDatabase(fDatabase.get());
        query->SQL().Add(aText);
        return query;
    }
    // The SQL property is a list of lines, and its text ends each line with CR LF. "select 1"
    // therefore reaches the engine as "select 1" plus a line break, and a statement of two lines
    // needs two of these joined. Procedure names are sent bare and do not go through here.
    static std::u16string Sent(const std::u16string& aText) { return aText + u"\r\n"; }
    // Starts from the first record wherever the query stands and runs to the end, so the query is
    // left at Eof with the last record still current.
    static std::vector<int32_t> QueryIds(TqmQuery& aQuery)
    {
        std::vector<int32_t> ids;
        for (aQuery.First(); !aQuery.Eof(); aQuery.Next())
            ids.push_back(aQuery.FieldByName(u"ID")->AsInteger());
        return ids;
    }
};

// Opens twice without preparing and reads the script's counters: two allocations, two parses and
// no statement left. The second result set is still open at that point, so the dataset does not
// depend on a living statement.
TEST_F(QueryTest, OpenShowsTheResultSetAndEachOpenIsOneDirectExecution)
{
    TFakeQuery& answer = Answer(Sent(u"select * from qzrecord"));
    answer.ResultTable = u"qzrecord";
    answer.RecordsRead = 3;
    answer.Log = {u"read qzrecord", u"", u"done"};
    TOwned<TqmQuery> query = MakeQuery(u"select * from qzrecord");
    EXPECT_EQ(query->Text(), Sent(u"select * from qzrecord"));
    // The count is -1 before the first execution and still -1 after the select below, which
    // affects no rows.
    EXPECT_EQ(query->RowsAffected(), -1);
    query->Open();
    ASSERT_TRUE(query->Active());
    EXPECT_EQ(QueryIds(*query), (std::vector<int32_t>{1, 2, 3}));
    // QueryIds stopped at Eof with the third record current, hence the keyword of record 3.
    EXPECT_EQ(query->FieldByName(u"KEYWORD")->AsString(), u"認証");
    EXPECT_EQ(query->RecordsRead(), 3);
    EXPECT_EQ(Lines(query->Log()), (std::vector<std::u16string>{u"read qzrecord", u"done"}))
        << "an empty line carries no text and adds none";
    EXPECT_EQ(query->RowsAffected(), -1);
    query->Close();
    query->Open();
    EXPECT_EQ(Script().Allocs, 2);
    EXPECT_EQ(Script().Prepares, 2) << "not prepared: parsed at every execution";
    EXPECT_EQ(Script().Live, 0) << "each direct execution freed its statement";
    EXPECT_EQ(Script().Modes, (std::vector<TqmOpenMode>{omReadOnly, omReadOnly}));
    EXPECT_EQ(Script().Types.back(), stQuery);
    // Setting the database on the query is enough to enter it among the database's queries;
    // nothing in the test registers it.
    EXPECT_EQ(fDatabase->QueryCount(), 1);
    EXPECT_EQ(fDatabase->Queries(0), query.get());
}

// The open mode follows RequestLive alone, while CanModify needs three things together:
// RequestLive, the engine's Live answer and ReadOnly switched off. The last case shows the
// difference: it is opened for writing and still cannot be modified.
TEST_F(QueryTest, CanModifyNeedsRequestLiveAndTheEnginesYes)
{
    struct Case
    {
        bool requestLive;
        bool engineLive;
        bool readOnly;
        TqmOpenMode mode;
        bool canModify;
    };
    const Case cases[] = {
        {false, false, false, omReadOnly, false}, {false, true, false, omReadOnly, false},
        {true, false, false, omReadWrite, false}, {true, true, false, omReadWrite, true},
        {true, true, true, omReadWrite, false},
    };
    TFakeQuery& answer = Answer(Sent(u"select * from qzrecord"));
    answer.ResultTable = u"qzrecord";
    for (const Case& c : cases)
    {
        answer.Live = c.engineLive;
        TOwned<TqmQuery> query = MakeQuery(u"select * from qzrecord");
        query->SetRequestLive(c.requestLive);
        query->SetReadOnly(c.readOnly);
        query->Open();
        EXPECT_EQ(Script().Modes.back(), c.mode);
        EXPECT_EQ(query->CanModify(), c.canModify) << c.requestLive << c.engineLive << c.readOnly;
        // Asks for the opposite of the current value, so the call is a real change. An open query
        // refuses it, because the mode was already handed to the engine when it was opened.
        EXPECT_EQ(ErrorOf([&] { query->SetRequestLive(!c.requestLive); }),
                  u"qryQuestSelect: " + std::u16string(SDataSetOpen));
        query->Close();
        EXPECT_FALSE(query->CanModify()) << "a closed query";
    }
}

// Values are assigned by name but sent in marker order: nowhantei is entry 0 and nowid entry 1.
// The data type comes from the assignment, so SetAsFloat(2) arrives as a double, while the
// direction stays unknown as the scanner left it.
TEST_F(QueryTest, ExecSqlSendsTheParametersAndReadsRowsAffectedAndTheLog)
{
    const std::u16string update = u"update QZSC set hantei=:nowhantei where id=:nowid";
    TFakeQuery& answer = Answer(Sent(u"update QZSC set hantei=? where id=?"));
    answer.RowsAffected = 1;
    answer.RecordsRead = 7;
    answer.Log = {u"Rows read:7 Affected:1"};
    TOwned<TqmQuery> query = MakeQuery(update);
    ASSERT_EQ(query->ParamCount(), 2);
    query->ParamByName(u"nowhantei")->SetAsString(u"○");
    query->ParamByName(u"nowid")->SetAsFloat(2);
    query->ExecSQL();
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->RowsAffected(), 1);
    EXPECT_EQ(query->RecordsRead(), 7);
    EXPECT_EQ(Lines(query->Log()), std::vector<std::u16string>{u"Rows read:7 Affected:1"});
    // ExecSQL asks for no result set, hence omNone. Open on the same statement further down asks
    // with omReadOnly, even though no result set comes back.
    EXPECT_EQ(Script().Modes, std::vector<TqmOpenMode>{omNone});
    ASSERT_EQ(Script().Params.size(), 1u);
    // A copy, not a reference: the next ExecSQL adds another entry to the script's list, and a
    // growing container may move its elements.
    const TqmSqlParamList sent = Script().Params[0];
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].piParamName, u"nowhantei");
    EXPECT_EQ(sent[0].piParamType, qmptUnknown);
    EXPECT_EQ(sent[1].piDataType, qmtDouble);
    Variant value;
    VariantFromFieldBuffer(sent[0].piDataType, 65001, 0, 0, sent[0].piData.data(), int(sent[0].piData.size()),
                           value);
    EXPECT_EQ(value.AsString(), u"○");
    VariantFromFieldBuffer(qmtDouble, 65001, 0, 0, sent[1].piData.data(), int(sent[1].piData.size()), value);
    EXPECT_EQ(value.AsDouble(), 2.0);

    // The parameters stay and go again with the next execution.
    query->ExecSQL();
    ASSERT_EQ(Script().Params.size(), 2u);
    EXPECT_EQ(Script().Params[1][0].piData, sent[0].piData);

    // Opening a statement without result set ends closed, quietly.
    query->Open();
    EXPECT_FALSE(query->Active());
    EXPECT_EQ(query->RowsAffected(), 1);
    EXPECT_EQ(Script().Modes.back(), omReadOnly);

    // The update above never becomes active, so a statement with a result set is needed to show
    // that ExecSQL is refused while the query is open.
    Answer(Sent(u"select * from qzrecord")).ResultTable = u"qzrecord";
    TOwned<TqmQuery> open = MakeQuery(u"select * from qzrecord");
    open->Open();
    EXPECT_EQ(ErrorOf([&] { open->ExecSQL(); }), u"qryQuestSelect: " + std::u16string(SDataSetOpen));
}

// After each change of the text the parameters are built again from the scan, and values are
// carried over by name. Here nowid keeps its 5, nowhantei disappears and nowckmark starts out
// null.
TEST_F(QueryTest, ChangingTheSqlRescansAndKeepsTheValuesOfSameNamedParameters)
{
    TOwned<TqmQuery> query = MakeQuery(u"update QZSC set hantei=:nowhantei where id=:nowid");
    query->ParamByName(u"nowid")->SetAsInteger(5);
    query->ParamByName(u"nowhantei")->SetAsString(u"×");
    // One change of the lines (a Clear and an Add would be two, the first without parameters).
    query->SQL().SetText(u"update QZSC set ckmark=:nowckmark where id=:nowid");
    EXPECT_EQ(Names(query->Params()), (std::vector<std::u16string>{u"nowckmark", u"nowid"}));
    EXPECT_TRUE(query->ParamByName(u"nowckmark")->IsNull());
    EXPECT_EQ(query->ParamByName(u"nowid")->AsInteger(), 5);
    EXPECT_EQ(query->Text(), Sent(u"update QZSC set ckmark=? where id=?"));

    // Without the check the text goes as it is and the parameters stay.
    query->SetParamCheck(false);
    query->SQL().SetText(u"select :a from t");
    EXPECT_EQ(query->Text(), Sent(u"select :a from t"));
    EXPECT_EQ(Names(query->Params()), (std::vector<std::u16string>{u"nowckmark", u"nowid"}));

    // The same text again changes nothing.
    query->SetParamCheck(true);
    TStringList same;
    same.SetText(u"select :a from t");
    query->SetSQL(same);
    EXPECT_EQ(Names(query->Params()), (std::vector<std::u16string>{u"nowckmark", u"nowid"}));
    same.SetText(u"select :b from t");
    query->SetSQL(same);
    EXPECT_EQ(Names(query->Params()), std::vector<std::u16string>{u"b"});
}

// Three opens and one ExecSQL share a single statement: one allocation, one parse, four executions
// and four parameter transfers. Close gives up the result set but keeps the statement, so Live
// remains 1 until the query is unprepared.
TEST_F(QueryTest, APreparedStatementIsParsedOnceAcrossCloseAndOpen)
{
    TFakeQuery& answer = Answer(Sent(u"select * from qzrecord where id>?"));
    answer.ResultTable = u"qzrecord";
    TOwned<TqmQuery> query = MakeQuery(u"select * from qzrecord where id>:id");
    query->ParamByName(u"id")->SetAsInteger(1);
    query->SetTimeout(1234);
    query->Prepare();
    EXPECT_TRUE(query->Prepared());
    EXPECT_TRUE(query->CursorComponent()->Active()) << "preparing starts the database";
    for (int i = 0; i < 3; ++i)
    {
        query->Open();
        EXPECT_TRUE(query->Active());
        query->Close();
    }
    query->ExecSQL();
    EXPECT_EQ(Script().Allocs, 1);
    EXPECT_EQ(Script().Prepares, 1);
    EXPECT_EQ(Script().Execs, 4);
    EXPECT_EQ(Script().Params.size(), 4u) << "the parameters are set before every execution";
    EXPECT_EQ(Script().Timeouts.front(), 1234u);
    EXPECT_EQ(Script().Live, 1);

    query->SetPrepared(false);
    EXPECT_EQ(Script().Live, 0);
    EXPECT_FALSE(query->CursorComponent()->Active()) << "a closed query lets go of its cursor component";

    // A new text unprepares; so does closing the database.
    query->Prepare();
    // Adding a line changes the text, so the statement parsed from the old one is dropped at once.
    // The parameter id is scanned again and keeps its value, as its name has not changed.
    query->SQL().Add(u"and id<3");
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(Script().Live, 0);
    // The key is built from two Sent parts, one per line. The answer has to be registered before
    // Prepare, since preparing is where an unknown text fails.
    Answer(Sent(u"select * from qzrecord where id>?") + Sent(u"and id<3")).ResultTable = u"qzrecord";
    query->Prepare();
    query->Open();
    fDatabase->Close();
    EXPECT_FALSE(query->Active());
    EXPECT_FALSE(query->Prepared());
    EXPECT_EQ(Script().Live, 0);
}

// Makes one phase fail at a time, with and without an earlier Prepare. The error must carry the
// engine's code and a message made of the query's name, the phase's text, a line break and the
// engine's own text. No statement may remain once the query is gone.
TEST_F(QueryTest, FailuresAreRaisedByPhaseWithTheEnginesText)
{
    using TFailure = TFakeQuery::TFailure;
    struct Case
    {
        const char* phase;
        // A pointer to member selects which of the answer's failures is filled, so the same loop
        // body serves all four phases.
        TFailure TFakeQuery::*slot;
        std::u16string text;
        bool output;
    };
    // Only the last case needs an output parameter: values are read back just when there is one,
    // so without it that phase would not run and could not fail.
    const Case cases[] = {
        {"prepare", &TFakeQuery::Prepare, u"Query preparation failed: ", false},
        {"set parameters", &TFakeQuery::SetParams, u"Query set parameters failed: ", false},
        {"execute", &TFakeQuery::Exec, u"Query execution failed: ", false},
        {"get parameters", &TFakeQuery::GetParams, u"Query get parameters failed: ", true},
    };
    for (const bool prepared : {false, true})
        for (const Case& c : cases)
        {
            // Drops the previous case's answer. Its failure would otherwise stay filled under the
            // same text, and an earlier phase could fail first.
            Script().Queries.clear();
            TFakeQuery& answer = Answer(Sent(u"call p(?)"));
            // The comparison counts as 0 or 1, so a failing execution has code 11001 and the other
            // phases 11000. The check below thus also notices a code that is fixed or taken from
            // elsewhere.
            answer.*c.slot = TFailure{11000 + uint32_t(c.slot == &TFakeQuery::Exec),
                                      u"エンジンの説明 of " + Utf8ToUtf16(c.phase)};
            TOwned<TqmQuery> query = MakeQuery(u"call p(:x)");
            query->ParamByName(u"x")->SetAsInteger(1);
            if (c.output) query->ParamByName(u"x")->SetParamType(ptInputOutput);
            try
            {
                // If the prepare phase fails here, ExecSQL is never reached. Without this call the
                // same failure comes out of ExecSQL, which prepares for itself, and the message
                // has to be the same.
                if (prepared) query->Prepare();
                query->ExecSQL();
                ADD_FAILURE() << c.phase << " did not fail";
            }
            catch (const EqmDatabaseError& e)
            {
                EXPECT_EQ(e.ErrorCode(), (answer.*c.slot).Code) << c.phase;
                // Searched for rather than compared whole, because the full message has more
                // around this part, such as the prefix and the error code.
                EXPECT_NE(e.Message().find(u"qryQuestSelect: " + c.text + u"\r\n" + (answer.*c.slot).Message),
                          std::u16string::npos)
                    << c.phase << " " << prepared << ": " << Utf16ToUtf8(e.Message());
            }
            EXPECT_FALSE(query->Active());
            if (c.slot == &TFakeQuery::Prepare)
            {
                EXPECT_FALSE(query->Prepared()) << "a failed prepare";
            }
            // The query is freed before counting, because a prepared one rightly keeps its
            // statement after a failed execution and releases it only when unprepared or
            // destroyed.
            query.reset();
            EXPECT_EQ(Script().Live, 0) << c.phase;
        }

    // Without a text the code stands alone; without SQL there is no code.
    Script().Queries.clear();
    Answer(Sent(u"select 1")).Exec = TFailure{11001, u""};
    TOwned<TqmQuery> query = MakeQuery(u"select 1");
    EXPECT_EQ(CodeOf([&] { query->Open(); }), 11001u);
    query->SQL().Clear();
    // A code of 0 belongs to an error raised by the query itself, before the engine is asked. The
    // next check reads its message, so the 0 is not mistaken for success.
    EXPECT_EQ(CodeOf([&] { query->Open(); }), 0u);
    EXPECT_EQ(ErrorOf([&] { query->Open(); }),
              u"QumraDB: qryQuestSelect: No SQL statement specified [no error code]");
    EXPECT_EQ(ErrorOf([&] { query->Prepare(); }),
              u"QumraDB: qryQuestSelect: No SQL statement specified [no error code]");
}

// The engine can attach the log to its error text as a marker. The query has to cut the marker out
// of the message and turn its contents back into lines, so the log is available even though no
// result was delivered.
TEST_F(QueryTest, AFailingExecutionFillsTheLogFromTheEnginesInfo)
{
    TFakeQuery& answer = Answer(Sent(u"select 1"));
    TStringList log;
    log.Add(u"first line");
    // The comma inside the line tests the quoting: CommaText puts such an item in quotes, and a
    // reader that merely split at commas would return three lines instead of two.
    log.Add(u"second, line");
    answer.Exec = {11000, u"Invalid script timeout" + qmMakeInfoMarker(u"SqlLog", log.CommaText())};
    TOwned<TqmQuery> query = MakeQuery(u"select 1");
    const std::u16string message = ErrorOf([&] { query->Open(); });
    EXPECT_NE(message.find(u"Query execution failed: \r\nInvalid script timeout"), std::u16string::npos);
    EXPECT_EQ(message.find(u"SqlLog"), std::u16string::npos) << "the info is no part of the message";
    EXPECT_EQ(Lines(query->Log()), (std::vector<std::u16string>{u"first line", u"second, line"}));
}

// The callback plays the engine in the step that reads parameters back, writing the value in the
// type the query announced for that entry. It runs for a direct and for a prepared execution, and
// both must deliver the text.
TEST_F(QueryTest, OutputParametersTakeTheEnginesValues)
{
    TFakeQuery& answer = Answer(Sent(u"call p(?, ?)"));
    answer.OnGetParams = [](TqmSqlParamList& aParams)
    {
        ASSERT_EQ(aParams.size(), 2u);
        VariantToFieldBytes(aParams[1].piDataType, 65001, 0, 0, Variant(u"出力"), aParams[1].piData);
    };
    for (const bool prepared : {false, true})
    {
        TOwned<TqmQuery> query = MakeQuery(u"call p(:in, :out)");
        query->ParamByName(u"in")->SetAsInteger(3);
        TParam* out = query->ParamByName(u"out");
        out->SetParamType(ptOutput);
        // An output parameter has no value from which a type could be derived, and the scanner
        // leaves it unknown. The type is therefore set before the execution, so that the entry the
        // callback fills has one.
        out->SetDataType(ftWideString);
        if (prepared) query->Prepare();
        query->ExecSQL();
        EXPECT_EQ(out->AsString(), u"出力") << prepared;
    }
    // A get-parameters stream went only with an output parameter: without one no step asks.
    TOwned<TqmQuery> plain = MakeQuery(u"call p(:in, :out)");
    plain->ParamByName(u"in")->SetAsInteger(3);
    plain->ParamByName(u"out")->SetAsInteger(4);
    answer.OnGetParams = [](TqmSqlParamList&) { ADD_FAILURE() << "parameters read back without outputs"; };
    plain->ExecSQL();
}

// The detail's ID is never assigned; it takes its value from the master's field of the same name.
// Opening sends 1, and each Next on the master runs the detail again, sending 2 and then 3.
TEST_F(QueryTest, AMasterRecordRunsTheDetailQueryAgainWithItsValues)
{
    Answer(Sent(u"select * from qzrecord where id=?")).ResultTable = u"qzrecord";
    TOwned<TqmTable> master = MakeTable();
    master->Open();
    TOwned<TDataSource> source(qmNew<TDataSource>(nullptr));
    source->SetName(u"dsoMaster");
    source->SetDataSet(master.get());
    TOwned<TqmQuery> detail = MakeQuery(u"select * from qzrecord where id=:ID");
    detail->SetDataSource(source.get());
    detail->Open();
    master->Next();
    master->Next();
    ASSERT_EQ(Script().Params.size(), 3u);
    std::vector<int32_t> sentIds;
    for (const TqmSqlParamList& params : Script().Params)
    {
        Variant value;
        VariantFromFieldBuffer(params[0].piDataType, 65001, 0, 0, params[0].piData.data(),
                               int(params[0].piData.size()), value);
        sentIds.push_back(value.AsInteger());
    }
    EXPECT_EQ(sentIds, (std::vector<int32_t>{1, 2, 3}));
    // A value taken from the master does not mark the parameter as bound. If it did, the parameter
    // would count as set by the caller and stop changing with the master.
    EXPECT_FALSE(detail->ParamByName(u"ID")->Bound()) << "the parameter keeps following the master";

    TOwned<TDataSource> own(qmNew<TDataSource>(nullptr));
    own->SetName(u"dsoSelf");
    own->SetDataSet(detail.get());
    // This source shows the detail itself, so accepting it would make the query its own master and
    // each run would trigger another. The assignment is refused, and the message names the source.
    EXPECT_EQ(ErrorOf([&] { detail->SetDataSource(own.get()); }),
              u"QumraDB: qryQuestSelect: Circular data link with data source [dsoSelf] [no error code]");
    detail->SetDataSource(nullptr);
}

TEST_F(QueryTest, AStoredProcedureIsCalledByName)
{
    TFakeQuery& answer = Answer(u"Proc1");
    answer.RowsAffected = 2;
    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetName(u"spProc1");
    proc->SetDatabase(fDatabase.get());
    // The name has to be set before the parameters are created, because changing it empties the
    // list, as the switch to Proc2 shows below.
    proc->SetStoredProcName(u"Proc1");
    proc->Params().CreateParam(ftInteger, u"a", ptInput)->SetAsInteger(1);
    proc->ExecProc();
    EXPECT_EQ(proc->RowsAffected(), 2);
    EXPECT_EQ(Script().Types.back(), stStoredProcedure);
    EXPECT_EQ(Script().Texts.back(), u"Proc1");
    proc->SetStoredProcName(u"Proc2");
    EXPECT_EQ(proc->ParamCount(), 0) << "a new routine drops the parameters";
    const std::u16string message = ErrorOf([&] { proc->ExecProc(); });
    EXPECT_NE(message.find(u"Query preparation failed: \r\nUnknown statement: Proc2"), std::u16string::npos)
        << Utf16ToUtf8(message);
}

// Builds the catalogue's answer as an ordinary table, then lets Prepare fetch the parameters from
// it. Each row becomes one parameter: IN and OUT give the direction, INTEGER the data type and the
// units the size, so "a" ends up as an integer input of size 10.
TEST_F(QueryTest, AStoredProcedureTakesItsParametersFromTheCatalogue)
{
    // The catalogue's answer: a table with the argument columns.
    TOwned<TqmTable> arguments(qmNew<TqmTable>(nullptr));
    arguments->SetDatabase(fDatabase.get());
    arguments->SetTableName(u"procargs");
    arguments->FieldDefs().Add(u"PROCEDURE_ARGUMENT_NAME", ftString, 40);
    arguments->FieldDefs().Add(u"PROCEDURE_ARGUMENT_TYPE", ftString, 40);
    arguments->FieldDefs().Add(u"PROCEDURE_ARGUMENT_KIND", ftString, 10);
    arguments->FieldDefs().Add(u"PROCEDURE_ARGUMENT_UNITS", ftInteger);
    arguments->CreateTable();
    arguments->Open();
    const std::pair<const char16_t*, const char16_t*> rows[] = {{u"a", u"IN"}, {u"total", u"OUT"}};
    for (const auto& [name, kind] : rows)
    {
        arguments->Append();
        arguments->FieldByName(u"PROCEDURE_ARGUMENT_NAME")->SetAsString(name);
        arguments->FieldByName(u"PROCEDURE_ARGUMENT_TYPE")->SetAsString(u"INTEGER");
        arguments->FieldByName(u"PROCEDURE_ARGUMENT_KIND")->SetAsString(kind);
        arguments->FieldByName(u"PROCEDURE_ARGUMENT_UNITS")->SetAsInteger(10);
        arguments->Post();
    }
    // The script finds answers by exact text, so this string has to match the component's
    // catalogue query character for character, including the line break added by Sent.
    Answer(Sent(u"SELECT * FROM #PROCEDURE_ARGUMENTS WHERE UPPER(PROCEDURE_NAME) = UPPER(?)")).ResultTable =
        u"procargs";
    Answer(u"Proc1").OnGetParams = [](TqmSqlParamList& aParams)
    {
        ASSERT_EQ(aParams.size(), 2u);
        VariantToFieldBytes(qmtInt32, 65001, 0, 0, Variant(42), aParams[1].piData);
    };

    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetDatabase(fDatabase.get());
    proc->SetStoredProcName(u"Proc1");
    proc->Prepare();
    ASSERT_EQ(Names(proc->Params()), (std::vector<std::u16string>{u"a", u"total"}));
    EXPECT_EQ(proc->ParamByName(u"a")->ParamType(), ptInput);
    EXPECT_EQ(proc->ParamByName(u"a")->DataType(), ftInteger);
    EXPECT_EQ(proc->ParamByName(u"total")->ParamType(), ptOutput);
    EXPECT_EQ(proc->ParamByName(u"a")->Size(), 10);
    Variant name;
    // Preparing the procedure transfers no parameters, so the first list in the script belongs to
    // the catalogue query, and its only entry is the routine's name.
    const TqmSqlParamDesc& asked = Script().Params.front().front();
    VariantFromFieldBuffer(asked.piDataType, 65001, 0, 0, asked.piData.data(), int(asked.piData.size()),
                           name);
    EXPECT_EQ(name.AsString(), u"Proc1") << "the catalogue is asked for the routine";
    proc->ParamByName(u"a")->SetAsInteger(5);
    proc->ExecProc();
    EXPECT_EQ(proc->ParamByName(u"total")->AsInteger(), 42);
    // Prepared once, before its parameters were fetched.
    ASSERT_EQ(Script().Texts.size(), 2u);
    EXPECT_EQ(Script().Texts[0], u"Proc1");
    EXPECT_EQ(Script().Types[0], stStoredProcedure);
}

// Reading field definitions executes the statement without making the query active. A null
// parameter without a text type is sent as 0 for that execution and reset afterwards, so the
// caller's parameter is still null. The keyword is declared as a wide string and goes as null.
TEST_F(QueryTest, FieldDefinitionsAloneAreReadWithNullParametersStandingInAsZero)
{
    Answer(Sent(u"select * from qzrecord where id=? and keyword=?")).ResultTable = u"qzrecord";
    TOwned<TqmQuery> query = MakeQuery(u"select * from qzrecord where id=:id and keyword=:kw");
    query->ParamByName(u"kw")->SetDataType(ftWideString);
    query->FieldDefs().Update();
    EXPECT_GT(query->FieldDefs().Count(), 0);
    EXPECT_FALSE(query->Active());
    ASSERT_EQ(Script().Params.size(), 1u);
    EXPECT_FALSE(Script().Params[0][0].piData.empty()) << "a null number goes as 0";
    EXPECT_TRUE(Script().Params[0][1].piData.empty()) << "a null text stays null";
    EXPECT_TRUE(query->ParamByName(u"id")->IsNull()) << "and is null again afterwards";
}

// A new query finds the default database by itself and is counted there both as a query and as a
// dataset. Destroying it has to remove it again, or the database would keep a pointer to a freed
// object.
TEST_F(QueryTest, AQueryMadeOnTheDefaultDatabaseCountsAmongItsQueries)
{
    fSession->SetDefault(true);
    fDatabase->SetDefault(true);
    TOwned<TqmQuery> query(qmNew<TqmQuery>(nullptr));
    EXPECT_EQ(query->Database(), fDatabase.get());
    EXPECT_EQ(fDatabase->QueryCount(), 1);
    EXPECT_EQ(fDatabase->DataSetCount(), 1);
    query.reset();
    EXPECT_EQ(fDatabase->QueryCount(), 0);
    // The session gives up its role as default before the test ends, so components created later
    // do not attach themselves to it.
    fSession->SetDefault(false);
}

// The timeout is changed after Prepare, when the statement already exists. It must still be passed
// on, not only taken over when a statement is allocated.
TEST_F(QueryTest, TheTimeoutReachesThePreparedStatement)
{
    Answer(Sent(u"select * from qzrecord")).ResultTable = u"qzrecord";
    TOwned<TqmQuery> query = MakeQuery(u"select * from qzrecord");
    query->Prepare();
    query->SetTimeout(777);
    query->Open();
    EXPECT_EQ(Script().Timeouts.back(), 777u);
}

// ---------------------------------------------------------------------------------------------------
// The database's one-call helpers

TEST(FillParamsTest, ArgumentsFillTheInputParametersInOrder)
{
    TParams params;
    params.CreateParam(ftUnknown, u"a", ptUnknown);
    params.CreateParam(ftInteger, u"out", ptOutput)->SetAsInteger(9);
    params.CreateParam(ftUnknown, u"b", ptInput);
    params.CreateParam(ftUnknown, u"c", ptInputOutput);
    params.CreateParam(ftUnknown, u"result", ptResult);
    // 1 shifted by 40 does not fit into 32 bits, so a detour through a plain integer would change
    // the value and show up in the checks.
    const TqmConstArg args[] = {5, "x", int64_t(1) << 40};
    FillParamsFromArray(params, args);
    EXPECT_EQ(params.Items(0)->DataType(), ftInteger);
    EXPECT_EQ(params.Items(0)->AsInteger(), 5);
    EXPECT_EQ(params.Items(1)->AsInteger(), 9) << "an output parameter is skipped";
    EXPECT_EQ(params.Items(2)->DataType(), ftString);
    EXPECT_EQ(params.Items(2)->AsString(), u"x");
    EXPECT_EQ(params.Items(3)->DataType(), ftLargeint);
    EXPECT_EQ(params.Items(3)->AsLargeInt(), int64_t(1) << 40);
    TqmDynVariantArray outputs;
    CollectOutputParams(params, outputs);
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0].AsInteger(), 9);
    EXPECT_EQ(outputs[1].AsInt64(), int64_t(1) << 40);
    EXPECT_TRUE(outputs[2].IsEmptyOrNull());

    FillParamsFromArray(params, {});
    EXPECT_EQ(params.Items(0)->AsInteger(), 5) << "an empty array changes nothing";
    // Only three parameters accept an argument, so the fourth one has no place and raises the list
    // error instead of being dropped.
    const TqmConstArg tooMany[] = {1, 2, 3, 4};
    EXPECT_THROW(FillParamsFromArray(params, tooMany), EListError);
}

// The kind of argument decides the parameter's type, whatever it was before. Currency is handed
// over as a whole number of ten-thousandths, so 12345 reads as 1.2345. Narrow text becomes
// ftString and wide text ftWideString, and another parameter passes on both its type and its
// value.
TEST(FillParamsTest, EachKindOfArgumentIsStoredItsWay)
{
    TParams source;
    TParam* given = source.CreateParam(ftFloat, u"given", ptInput);
    given->SetAsFloat(2.5);
    struct Case
    {
        TqmConstArg arg;
        TFieldType type;
        std::u16string text;
    };
    const Case cases[] = {
        {true, ftBoolean, u"True"},
        {1.5, ftFloat, u"1.5"},
        {TqmCurrencyArg{12345}, ftCurrency, u"1.2345"},
        {u"ワイド", ftWideString, u"ワイド"},
        {std::u16string(u"文字列"), ftWideString, u"文字列"},
        {std::string("\x93\xfa\x96\x7b"), ftString, u"日本"},
        {'c', ftString, u"c"},
        {Variant(7), ftInteger, u"7"},
        {given, ftFloat, u"2.5"},
    };
    for (const Case& c : cases)
    {
        TParams params;
        params.CreateParam(ftUnknown, u"p", ptInput);
        FillParamsFromArray(params, std::span<const TqmConstArg>(&c.arg, 1));
        EXPECT_EQ(params.Items(0)->DataType(), c.type) << Utf16ToUtf8(c.text);
        EXPECT_EQ(params.Items(0)->AsString(), c.text);
    }

    TParams params;
    params.CreateParam(ftInteger, u"kept", ptInput)->SetAsInteger(4);
    // The empty name is deliberate: an error for this parameter cannot quote a name and reports
    // its index instead, as the message with UnnamedParam:1 further down shows.
    params.CreateParam(ftInteger, u"", ptInput)->SetAsInteger(4);
    const TqmConstArg nilThenEmpty[] = {nullptr, Variant()};
    FillParamsFromArray(params, nilThenEmpty);
    EXPECT_EQ(params.Items(0)->AsInteger(), 4) << "a nil pointer leaves the parameter alone";
    EXPECT_TRUE(params.Items(1)->IsNull()) << "an unassigned variant clears it";

    int something = 0;
    // Kinds that have no parameter value. A null pointer is accepted above and skips its
    // parameter, but a pointer to something is refused, as are a wide character, an object, a
    // class and an interface.
    const TqmConstArg invalid[] = {TqmConstArg(static_cast<const void*>(&something)), TqmConstArg(u'x'),
                                   TqmConstArg::Other(TqmConstArg::cakObject, &something),
                                   TqmConstArg::Other(TqmConstArg::cakClass),
                                   TqmConstArg::Other(TqmConstArg::cakInterface, &something)};
    for (const TqmConstArg& arg : invalid)
    {
        EXPECT_EQ(ErrorOf([&] { FillParamsFromArray(params, std::span<const TqmConstArg>(&arg, 1)); }),
                  u"Invalid value for param 'kept'");
        // The valid 1 goes to the first parameter, so the failure falls on the second and the
        // message must name that one.
        const TqmConstArg two[] = {1, arg};
        EXPECT_EQ(ErrorOf([&] { FillParamsFromArray(params, two); }),
                  u"Invalid value for param '<UnnamedParam:1>'");
    }
}

// Runs the helpers that create, fill and execute a query in one call. ExecQuery returns the output
// values, none here. OpenQuery and OpenTable return an object that the caller has to free, which
// is why their results go straight into an owner.
TEST_F(QueryTest, ExecQueryAndOpenQueryRunAQueryInOneCall)
{
    TFakeQuery& update = Answer(Sent(u"update QZSC set hantei=? where id=?"));
    update.RowsAffected = 1;
    fDatabase->Open();
    EXPECT_TRUE(fDatabase->ExecQuery(u"update QZSC set hantei=:h where id=:id", {u"○", 3}).empty());
    ASSERT_EQ(Script().Params.size(), 1u);
    EXPECT_EQ(Script().Params[0][0].piDataType, qmtWideString);
    EXPECT_EQ(Script().Params[0][1].piDataType, qmtInt32);

    // From a stream: the byte-order marks say how the text is written; without one the system code
    // page.
    const std::u16string text = u"update QZSC set hantei=:h where id=:id";
    // The same statement in three forms: UTF-8 with its mark, UTF-16 with its mark, and the system
    // code page without one. All three must reach the engine as the same text; a mark left in it
    // would already make the statement unknown to the script.
    std::vector<std::string> encodings;
    encodings.push_back("\xEF\xBB\xBF" + Utf16ToUtf8(text));
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : text)
        utf16 += std::string{char(c & 0xFF), char(c >> 8)};
    encodings.push_back(utf16);
    encodings.push_back(UnicodeToAnsi(text));
    for (const std::string& bytes : encodings)
    {
        TqmMemoryStream stream;
        stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        // Writing leaves the position at the end, so without going back to the start the helper
        // would find nothing to read.
        stream.SetPosition(0);
        const TqmConstArg args[] = {u"×", 1};
        fDatabase->ExecQueryFromStream(stream, args);
        EXPECT_EQ(Script().Texts.back(), Sent(u"update QZSC set hantei=? where id=?"));
    }

    {
        // From a file, the same way.
        TestFileSystem fs;
        // The file system is declared before the scope that makes it the default, so it is
        // destroyed after the scope has ended. The block keeps the replacement away from the rest
        // of the test.
        ScopedDefaultFileSystem scope(fs);
        fs.CreateDirectory(u"/sql/");
        TqmMemoryStream file;
        file.WriteBuffer(encodings[0].data(), int64_t(encodings[0].size()));
        file.SaveToFile(u"/sql/judgement.sql");
        const TqmConstArg args[] = {u"○", 2};
        fDatabase->ExecQueryFromFile(u"/sql/judgement.sql", args);
        EXPECT_EQ(Script().Texts.back(), Sent(u"update QZSC set hantei=? where id=?"));
    }

    Answer(Sent(u"select * from qzrecord where id>=?")).ResultTable = u"qzrecord";
    // The last argument asks for a live result, which shows up both in RequestLive and in the mode
    // the engine was given.
    TOwned<TqmQuery> query(fDatabase->OpenQuery(u"select * from qzrecord where id>=:id", {2}, 0, true));
    EXPECT_TRUE(query->Active());
    EXPECT_TRUE(query->RequestLive());
    EXPECT_EQ(Script().Modes.back(), omReadWrite);
    EXPECT_EQ(query->Database(), fDatabase.get());
    // A failing open frees the query (the address checker sees a leak) and the error goes on.
    EXPECT_NE(ErrorOf([&] { fDatabase->OpenQuery(u"select nothing"); }).find(u"Unknown statement"),
              std::u16string::npos);

    TOwned<TqmTable> table(fDatabase->OpenTable(u"qzrecord", u"byKeyword"));
    EXPECT_TRUE(table->Active());
    EXPECT_EQ(table->ActiveIndexName(), u"byKeyword");
    // A missing table has to surface as the engine's own code, here 10024, instead of a null
    // result that the caller might use.
    EXPECT_EQ(CodeOf([&] { fDatabase->OpenTable(u"missing"); }), 10024u);
}

} // namespace
} // namespace qm::test
