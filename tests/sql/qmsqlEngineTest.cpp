// The SQL statement object through the server's statement interface: the reply bytes of prepare
// errors, executions and parameters, SET PASSWORDS at prepare, extender refusals; and the engine's
// statement list.

#include "SqlServerTestSupport.h"

#include "foundation/qmllStreams.h"
#include "sql/qmsqlBaseBlocks.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Drives SQL statements through prepare, parameters, execution and close, and checks result codes,
// exact reply bytes, session passwords and the engine's statement list. A statement from
// NewStatement goes through these steps in separate calls, while ExecDirect runs them in one call
// and reports the phase it reached. Message replies are compared with AnsiReply, a four-byte
// length followed by the text, and replies without a cursor with NoCursorReply. Many scripts
// consist of directives alone, so they run without touching a table. Further tests cover extenders
// that refuse an operation and the saving and loading of engine settings.
class StatementTest : public SqlServerFixture
{
  protected:
    // One-shot execution of aText: its code, phase and four streams.
    struct DirectRun
    {
        uint32_t Code = 0;
        // Ends as the phase where the call stopped: sedPrepare after a failed prepare, sedFree
        // when everything passed.
        TqmStatementExecDirectPhase Phase = sedAlloc;
        // One stream for each phase, so a test can tell which phase wrote a reply and which stayed
        // silent.
        TqmMemoryStream Prepare, SetParams, Exec, GetParams;
    };
    void ExecDirect(const std::u16string& aText, DirectRun& aRun, TqmSqlParamList aParams = {})
    {
        TqmAbstractCursor* cursor = nullptr;
        aRun.Code = fDatabase->StatementExecDirect(0, stQuery, aText, &aRun.Prepare, aParams, &aRun.SetParams,
                                                   cursor, omNone, &aRun.Exec, &aRun.GetParams, aRun.Phase);
        // The scripts run through here produce no result set, so no cursor may come back, whether
        // they succeed or fail.
        EXPECT_EQ(cursor, nullptr);
    }

    // The reply of an execution without cursor, from its start.
    static std::vector<uint8_t> NoCursorReply(int32_t aRowsAffected, int32_t aRecordsRead,
                                              const std::vector<std::u16string>& aLines)
    {
        std::vector<uint8_t> bytes;
        // Four 32-bit integers come first: zero, rows affected, records read and the number of log
        // lines. Without lines the reply is therefore 16 bytes long, and the line count sits at
        // offset 12.
        AppendInt32(bytes, 0);
        AppendInt32(bytes, aRowsAffected);
        AppendInt32(bytes, aRecordsRead);
        AppendInt32(bytes, int32_t(aLines.size()));
        for (const std::u16string& line : aLines)
        {
            // Each line carries its own length in front, in the same form as an error message.
            std::vector<uint8_t> text = AnsiReply(line);
            bytes.insert(bytes.end(), text.begin(), text.end());
        }
        return bytes;
    }
};

TEST_F(StatementTest, PrepareFailuresReplyWithTheMessageAfterWhatTheStreamHeld)
{
    struct Case
    {
        const char16_t* text;
        const char16_t* message;
    };
    // Positions count from 1. In SET PASSWORD 'a' the string starts at 14, after twelve characters
    // and a space. In SET PASSWORDS 'a' 'b' the first string is accepted and the error points at
    // the second, which starts at 19.
    const Case cases[] = {
        {u"\x0001", u"Invalid token: error at line 1 pos 1"},
        {u"#L+ \x0001", u"Invalid token: error at line 1 pos "},
        {u"SET PASSWORD 'a'", u"Syntax error at line 1 pos 14: '.' or '=' expected: 'a'"},
        {u"SET PASSWORDS 'a' 'b'", u"Syntax error at line 1 pos 19:"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        // Prepared: the reply goes after the stream's bytes.
        TqmSqlStatement* statement = NewStatement();
        TqmMemoryStream reply;
        const uint8_t before[] = {0xAA, 0xBB};
        reply.WriteBuffer(before, 2);
        uint32_t code = statement->Prepare(stQuery, c.text, &reply);
        EXPECT_NE(code, 0u);
        // The reply carries the exception's own message; the converted one adds the diagnostic data.
        std::vector<uint8_t> bytes = Bytes(reply);
        // Two old bytes and the four-byte length are the least that the reads below need.
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ(bytes[0], 0xAA);
        EXPECT_EQ(bytes[1], 0xBB);
        int32_t length = 0;
        // The length starts at offset 2, behind the two old bytes, so it is copied out instead of
        // being read through an integer pointer.
        std::memcpy(&length, bytes.data() + 2, 4);
        // The length must cover exactly the rest of the stream, with nothing written after the
        // text.
        ASSERT_EQ(size_t(length), bytes.size() - 6);
        std::u16string message = AnsiToUnicode(std::string(bytes.begin() + 6, bytes.end()));
        EXPECT_EQ(message.rfind(u"QumraDB: ", 0), 0u) << Utf16ToUtf8(message);
        EXPECT_NE(message.find(c.message), std::u16string::npos) << Utf16ToUtf8(message);
        EXPECT_EQ(message.find(u"<[--!"), std::u16string::npos);
        // Finding the text at position 0 means that the last message starts with the replied one.
        // Whatever was added comes behind it.
        EXPECT_EQ(LastMessage().rfind(message, 0), 0u);
        EXPECT_EQ(statement->RootNode(), nullptr);
        EXPECT_EQ(statement->Close(), 0u);

        // One-shot: it stops in the prepare phase with the same reply and code.
        DirectRun run;
        ExecDirect(c.text, run);
        EXPECT_EQ(run.Code, code);
        EXPECT_EQ(run.Phase, sedPrepare);
        // The one-shot stream started empty, so here the reply is the whole content.
        EXPECT_EQ(Bytes(run.Prepare), AnsiReply(message));
        EXPECT_EQ(run.Exec.GetSize(), 0);
        // The prepared statement was closed above and the one-shot call keeps none of its own,
        // even after failing.
        EXPECT_EQ(fEngine->StatementCount(), 0);
    }
}

TEST_F(StatementTest, NothingPreparedIsNotApplicable)
{
    TqmSqlStatement* statement = NewStatement();
    TqmMemoryStream reply;
    TqmAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Exec(cursor, omNone, &reply), 10756u);
    EXPECT_EQ(reply.GetSize(), 0) << "nothing is written";

    // One parameter is passed, so the refusal does not come from an empty list.
    TqmSqlParamList params(1);
    params[0].piParamType = qmptInput;
    EXPECT_EQ(statement->SetParams(params, &reply), 10756u);
    EXPECT_EQ(statement->GetParams(params, &reply), 10756u);
    EXPECT_EQ(reply.GetSize(), 0);

    // A failed prepare leaves nothing prepared either.
    EXPECT_NE(statement->Prepare(stQuery, u"SET", &reply), 0u);
    // The failed prepare wrote its message here. Emptying the stream makes the size check below
    // speak for the execution alone.
    reply.SetSize(0);
    EXPECT_EQ(statement->Exec(cursor, omNone, &reply), 10756u);
    EXPECT_EQ(reply.GetSize(), 0);
    EXPECT_EQ(statement->Close(), 0u);
}

TEST_F(StatementTest, AStoredProcedureIsUnknown)
{
    TqmSqlStatement* statement = NewStatement();
    TqmMemoryStream reply;
    EXPECT_NE(statement->Prepare(stStoredProcedure, u"Proc1", &reply), 0u);
    EXPECT_NE(LastMessage().find(u"A stored procedure with the name Proc1 does not exist"),
              std::u16string::npos);
    std::vector<uint8_t> bytes = Bytes(reply);
    ASSERT_GT(bytes.size(), 4u);
    // The text is cut out behind the length and encoded again, which proves the form of the reply
    // but not its wording. The wording is checked through the last message above.
    EXPECT_EQ(bytes, AnsiReply(AnsiToUnicode(std::string(bytes.begin() + 4, bytes.end()))));
    EXPECT_EQ(statement->Close(), 0u);
}

TEST_F(StatementTest, DirectivesOnlyGiveTheNoCursorReply)
{
    TqmSqlStatement* statement = NewStatement();
    ASSERT_EQ(statement->Prepare(stQuery, u"#T 5000 #V-", nullptr), 0u) << Utf16ToUtf8(LastMessage());
    // One prepared statement is executed three times, and the open mode changes neither the reply
    // nor the missing cursor.
    for (TqmOpenMode mode : {omNone, omReadOnly, omReadWrite})
    {
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(statement->Exec(cursor, mode, &reply), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(cursor, nullptr);
        EXPECT_EQ(Bytes(reply), NoCursorReply(0, 0, {}));
        EXPECT_EQ(reply.Position(), 4) << "the reader starts after the four zero bytes";
    }
    EXPECT_EQ(statement->Close(), 0u);

    // With the script's log on, its lines travel once and the log is emptied.
    statement = NewStatement();
    ASSERT_EQ(statement->Prepare(stQuery, u"#L+", nullptr), 0u);
    TqmMemoryStream first, second;
    TqmAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Exec(cursor, omNone, &first), 0u);
    // The same prepared script runs again, but the version line is not logged a second time, so
    // this reply has no lines.
    ASSERT_EQ(statement->Exec(cursor, omNone, &second), 0u);
    std::vector<uint8_t> bytes = Bytes(first);
    ASSERT_GT(bytes.size(), 16u);
    int32_t lines = 0;
    // Offset 12 is the fourth integer of the layout built by NoCursorReply.
    std::memcpy(&lines, bytes.data() + 12, 4);
    EXPECT_EQ(lines, 1);
    // The integer version is divided by 10000 and printed with four decimals, so 12345 would
    // appear as 1.2345.
    std::u16string line =
        Format(u"[000000] Engine version: %5.4f %s", {qmEngineVersion / 10000.0, qmEngineBuildDescription});
    EXPECT_EQ(bytes, NoCursorReply(0, 0, {line}));
    EXPECT_EQ(Bytes(second), NoCursorReply(0, 0, {}));
    EXPECT_EQ(statement->Close(), 0u);

    // One-shot: every phase passes.
    DirectRun run;
    ExecDirect(u"#T 5000", run);
    EXPECT_EQ(run.Code, 0u) << Utf16ToUtf8(LastMessage());
    // Reaching the last phase shows that the one-shot call also released its statement.
    EXPECT_EQ(run.Phase, sedFree);
    EXPECT_EQ(Bytes(run.Exec), NoCursorReply(0, 0, {}));
    EXPECT_EQ(run.Prepare.GetSize(), 0);
    EXPECT_EQ(run.SetParams.GetSize(), 0);
    // The get-parameters reply of an empty list: the integer 0.
    EXPECT_EQ(Bytes(run.GetParams), (std::vector<uint8_t>{2, 0}));
}

TEST_F(StatementTest, AFailingExecutionReplacesTheStreamWithItsMessage)
{
    TqmSqlStatement* statement = NewStatement();
    // A timeout beyond 32 bits is refused when the script runs.
    ASSERT_EQ(statement->Prepare(stQuery, u"#L+ #T 99999999999", nullptr), 0u) << Utf16ToUtf8(LastMessage());
    TqmMemoryStream reply;
    const uint8_t junk[] = {1, 2, 3, 4, 5, 6};
    // These bytes must be gone afterwards: a failing execution overwrites the stream, whereas a
    // failing prepare appends to it.
    reply.WriteBuffer(junk, sizeof junk);
    TqmAbstractCursor* cursor = nullptr;
    uint32_t code = statement->Exec(cursor, omNone, &reply);
    EXPECT_NE(code, 0u);
    // Taken right after the failing call, before another call can replace the last message.
    std::u16string message = LastMessage();
    EXPECT_NE(message.find(u"Invalid script timeout: 99999999999"), std::u16string::npos)
        << Utf16ToUtf8(message);
    // Logging is switched on ahead of the timeout directive, so the log is already running when
    // the failure occurs. It is read from the root node while the statement is still open, and the
    // reply must carry it in a marker behind the message.
    std::u16string logged = statement->RootNode()->LogList()->CommaText();
    EXPECT_EQ(Bytes(reply), AnsiReply(message + qmMakeInfoMarker(u"SqlLog", logged)));

    // Without a stream the failure is still the result.
    EXPECT_EQ(statement->Exec(cursor, omNone, nullptr), code);
    EXPECT_EQ(statement->Close(), 0u);
}

TEST_F(StatementTest, LeadingSetPasswordsRunWhilePreparing)
{
    TqmSqlStatement* statement = NewStatement();
    ASSERT_EQ(statement->Prepare(stQuery, u"SET PASSWORDS ADD 'a', 'b'; SET PASSWORDS REMOVE 'a'", nullptr),
              0u)
        << Utf16ToUtf8(LastMessage());
    // No execution has taken place. Adding a and b and then removing a leaves b behind the system
    // password, so the order of the two statements counts.
    EXPECT_EQ(SessionPasswords(), (std::vector<std::u16string>{qmSqlSystemPassword, u"b"}));
    // Binding hands the same lists to the proxy afterwards.
    EXPECT_EQ(fSql->LastProxy.load()->Calls, (std::vector<std::u16string>{u"add a,b", u"remove a"}));
    EXPECT_EQ(statement->Close(), 0u);

    // After a directive-free first statement of another kind, later ones wait for the execution.
    statement = NewStatement();
    ASSERT_EQ(statement->Prepare(stQuery, u"SET PASSWORDS ADD 'c'; #B+ SET PASSWORDS ADD 'd'", nullptr), 0u)
        << Utf16ToUtf8(LastMessage());
    // Again nothing was executed, and both c and d are present although a directive stands between
    // the two statements. The earlier b is still there, because the list belongs to the session
    // and outlives the closed statement.
    EXPECT_EQ(SessionPasswords(), (std::vector<std::u16string>{qmSqlSystemPassword, u"b", u"c", u"d"}));
    EXPECT_EQ(statement->Close(), 0u);
}

// Every prepare leaves the system password in its session: found again while the session's list stays
// as it was, added again after any change of the list, and checked on its own for another session.
TEST_F(StatementTest, EveryPrepareLeavesTheSystemPasswordInItsSession)
{
    auto prepare = [](TqmServerDatabase* aDatabase)
    {
        TqmAbstractStatement* statement = nullptr;
        // A failed assertion leaves only this lambda, which is why it returns nothing and the
        // calling test goes on.
        ASSERT_EQ(aDatabase->StatementAlloc(statement, 0), 0u);
        EXPECT_EQ(statement->Prepare(stQuery, u"#L-", nullptr), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(statement->Close(), 0u);
    };
    const std::u16string system = qmSqlSystemPassword;
    struct Case
    {
        const char* change;
        std::function<void()> between;
        std::vector<std::u16string> expected;
    };
    // The cases depend on their order, since each starts from the list the previous one left.
    // After "another added" the list is system, x. Removing system leaves x, and the next prepare
    // appends system, giving x, system.
    const Case cases[] = {
        {"first prepare", [] {}, {system}},
        {"list unchanged", [] {}, {system}},
        {"all removed", [&] { fSession->PasswordRemoveAll(); }, {system}},
        {"another added", [&] { fSession->PasswordAdd(u"x"); }, {system, u"x"}},
        {"system removed", [&] { fSession->PasswordRemove(system); }, {u"x", system}},
        {"all removed, another added",
         [&]
         {
             fSession->PasswordRemoveAll();
             fSession->PasswordAdd(u"y");
         },
         {u"y", system}},
    };
    for (const Case& c : cases)
    {
        c.between();
        prepare(fDatabase);
        EXPECT_EQ(SessionPasswords(), c.expected) << c.change;
    }
    // A second session on the same folder, which the first one's record must not speak for.
    TqmServerSession* other = OpenSession(u"other");
    prepare(OpenDatabase(other, u"/sql/"));
    // The second session never had a password added by hand, so the only entry must come from its
    // own prepare.
    const TqmUnicodeStrings passwords = other->ssBuildPasswords(u"", u"t", u"");
    EXPECT_EQ(std::vector<std::u16string>(passwords.begin(), passwords.end()),
              std::vector<std::u16string>{system});
}

TEST_F(StatementTest, ParameterNamesAreFilledAndUnknownMarkersRefused)
{
    TqmSqlStatement* statement = NewStatement();
    ASSERT_EQ(statement->Prepare(stQuery, u"#L-", nullptr), 0u);
    // The first parameter has no name and the second has one. Only the first is looked at
    // afterwards.
    TqmSqlParamList params(2);
    params[1].piParamName = u"given";
    TqmMemoryStream reply;
    // The script has no parameter markers: the first value is refused, after its name was filled.
    EXPECT_NE(statement->SetParams(params, &reply), 0u);
    EXPECT_NE(LastMessage().find(u"Attempt to set parameter on non-parameterized query"),
              std::u16string::npos)
        << Utf16ToUtf8(LastMessage());
    // The filled name is a colon and the position counted from 1, so index 0 becomes ":1". It
    // stays in the caller's list although the call failed.
    EXPECT_EQ(params[0].piParamName, u":1");
    EXPECT_EQ(reply.GetSize(), 0) << "set-parameters writes nothing";
    EXPECT_EQ(statement->Close(), 0u);
}

// Records every notification it receives and refuses one chosen action by answering its before
// call with a nonzero code. After calls are answered with 0, so they cannot refuse anything.
class TRefusingExtender : public TqmBaseEngineExtender
{
  public:
    TRefusingExtender(TqmExtendableServerObject* aObject, TqmEngineAction aRefused, uint32_t aCode)
        : TqmBaseEngineExtender(nullptr, aObject), fRefused(aRefused), fCode(aCode)
    {
    }
    uint32_t Notify(TqmEngineAction aAction, bool aBefore, TqmEngineArgs) override
    {
        // An entry is the action's number followed by b for before or a for after.
        Heard.push_back(std::to_string(int(aAction)) + (aBefore ? "b" : "a"));
        return aBefore && aAction == fRefused ? fCode : 0;
    }
    std::vector<std::string> Heard;

  private:
    TqmEngineAction fRefused;
    uint32_t fCode;
};

TEST_F(StatementTest, ExtendersRefuseEachOperationWithoutAReply)
{
    // The index of an action here is also the index of its result in codes and of its stream in
    // streams. Changing the order of one means changing all three.
    const TqmEngineAction order[] = {eaStatementPrepare, eaStatementSetParams, eaStatementExec,
                                     eaStatementGetParams};
    for (int refused = 0; refused < 4; ++refused)
    {
        SCOPED_TRACE(refused);
        TqmSqlStatement* statement = NewStatement();
        // A refused prepare leaves nothing to run; the other refusals meet a prepared script.
        if (refused > 0)
        {
            ASSERT_EQ(statement->Prepare(stQuery, u"#T 1000", nullptr), 0u);
        }
        // Created after the preparation above, so that earlier prepare is not heard and the record
        // starts with the calls below.
        auto* extender = qmNew<TRefusingExtender>(statement, order[refused], 9729u);
        TqmMemoryStream streams[4];
        TqmSqlParamList params;
        TqmAbstractCursor* cursor = nullptr;
        // Elements of a braced list are evaluated from left to right, so the four operations
        // really run in the order of the array.
        uint32_t codes[] = {
            statement->Prepare(stQuery, u"#T 1000", &streams[0]), statement->SetParams(params, &streams[1]),
            statement->Exec(cursor, omNone, &streams[2]), statement->GetParams(params, &streams[3])};
        EXPECT_EQ(codes[refused], 9729u);
        EXPECT_EQ(streams[refused].GetSize(), 0);
        // Each operation is heard before and, when it succeeded, after.
        std::vector<std::string> expected;
        // The expected record is built from the actual codes. When the execution is refused, for
        // example, prepare and set-parameters are each heard before and after, the execution only
        // before, and get-parameters again before and after.
        for (int i = 0; i < 4; ++i)
        {
            expected.push_back(std::to_string(int(order[i])) + "b");
            if (codes[i] == 0) expected.push_back(std::to_string(int(order[i])) + "a");
            // With the prepare refused there is no script, so the later operations may fail for
            // that reason and their codes are left open.
            if (refused > 0 && i != refused)
            {
                EXPECT_EQ(codes[i], 0u) << i;
            }
        }
        EXPECT_EQ(extender->Heard, expected);
        EXPECT_EQ(statement->Close(), 0u);
    }
}

TEST_F(StatementTest, TheEngineListsItsLiveStatementsAndFreesThemWhenItStops)
{
    TqmSqlStatement* a = NewStatement();
    TqmSqlStatement* b = NewStatement();
    // New statements join at the end of the list, so the oldest one is the head.
    EXPECT_EQ(fSql->StatementsHead(), a);
    EXPECT_EQ(a->sqsSqlEngineNext, b);
    ASSERT_EQ(a->Prepare(stQuery, u"#T 10", nullptr), 0u);
    EXPECT_EQ(fSql->Acquired.load(), 1) << "the proxy comes with the first prepare";
    ASSERT_EQ(a->Prepare(stQuery, u"#T 20", nullptr), 0u);
    EXPECT_EQ(fSql->Acquired.load(), 1) << "and is kept";
    // Closing gives back the proxy and unlinks the statement, which makes b the head with nothing
    // before it.
    EXPECT_EQ(a->Close(), 0u);
    EXPECT_EQ(fSql->Released.load(), 1);
    EXPECT_EQ(fSql->StatementsHead(), b);
    EXPECT_EQ(b->sqsSqlEnginePrev, nullptr);
    fSql->Open();
    // Statement b was never closed by the test. Stopping the engine frees it, so the pointer must
    // not be used from here on.
    fSql->Close();
    EXPECT_EQ(fSql->StatementsHead(), nullptr);
    EXPECT_EQ(fEngine->StatementCount(), 0);
}

} // namespace
} // namespace qm::sqltest

namespace qm::sqltest
{
namespace
{

// The reopened unnamed namespace is the same one within this translation unit, so the fixture is
// still visible here.
TEST_F(StatementTest, SettingsStreamRoundTripsAndRefusesAnotherVersion)
{
    fSql->SetName(u"Sql");
    fSql->SetStmtLogTableName(u"Log2");
    fSql->SetStmtLogPathName(u"/logs/");
    fSql->SetStmtLogging(true);
    fSql->SetSQLScriptFolder(u"Scripts");
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        fSql->SaveSettingsToStream(writer);
    }
    auto* copy = qmNew<TqmSqlEngine>(nullptr);
    copy->SetName(u"Sql");
    // Writing left the position at the end, so the stream has to go back to its start before it is
    // read.
    stream.SetPosition(0);
    {
        TqmReader reader(stream);
        copy->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(copy->StmtLogTableName(), u"Log2");
    EXPECT_EQ(copy->StmtLogPathName(), u"/logs/");
    EXPECT_TRUE(copy->StmtLogging());
    EXPECT_EQ(copy->SQLScriptFolder(), u"Scripts");

    TqmMemoryStream other;
    {
        TqmWriter writer(other);
        // The qualified call bypasses the engine's own override and writes the base part alone.
        // The integer 2 then stands where the engine expects its version, so loading gets through
        // the base settings and is refused at that point.
        fSql->TqmBaseSqlEngine::SaveSettingsToStream(writer);
        writer.WriteInteger(int32_t(2));
    }
    other.SetPosition(0);
    TqmReader reader(other);
    try
    {
        copy->LoadSettingsFromStream(reader);
        // Reached only if loading returns normally, which would mean that the foreign version was
        // accepted.
        ADD_FAILURE() << "another version was read";
    }
    catch (const EqmBaseException& error)
    {
        EXPECT_EQ(error.ErrorCode(), 15498u);
    }
    // The copy was created without an owner, so the test frees it itself, after the refused load
    // as well.
    qmFree(copy);
}

} // namespace
} // namespace qm::sqltest
