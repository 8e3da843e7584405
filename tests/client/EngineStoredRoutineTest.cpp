// Stored routines through the database, session and stored-procedure components over the in-process
// server and SQL engines: the routine lists and parameter descriptions follow CREATE, OR ALTER and DROP,
// RefreshParam takes a changed procedure's parameters, ExecStoredProc runs a procedure with the caller's
// arguments and hands back its output values, and unknown routines fail with the engine's text.

#include "StudySqlEngine.h"

#include "client/qmdbQuery.h"
#include "client/qmdbStoredProc.h"
#include "platform/Format.h"
#include "platform/StringList.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm::test
{
namespace
{

// Fixture that turns name lists and parameter lists into single strings, so that one comparison
// covers content, order and number of entries at once. An empty result becomes an empty string,
// which is how the tests state that a routine is missing or has no parameters.
class EngineStoredRoutineTest : public StudySqlEngineTest
{
  protected:
    void Exec(const std::u16string& aText) { fDatabase->ExecQuery(aText); }
    // The list's entries, sorted and joined by ",".
    static std::u16string Joined(TStringList& aList)
    {
        // Sorting makes the text independent of the order in which the engine lists routines, so
        // expected strings have to be written in sorted order.
        aList.Sort();
        std::u16string text;
        for (int32_t i = 0; i < aList.Count(); ++i)
            text += (i ? u"," : u"") + aList.Strings(i);
        return text;
    }
    std::u16string ProcNames()
    {
        TStringList list;
        // The entry put in beforehand shows that the call replaces the list's content. If it
        // merely appended, "stale" would turn up in the compared text.
        list.Add(u"stale");
        fDatabase->GetStoredProcNames(&list);
        return Joined(list);
    }
    std::u16string FuncNames()
    {
        TStringList list;
        list.Add(u"stale");
        fDatabase->GetStoredFuncNames(&list);
        return Joined(list);
    }
    // Each parameter as "name kind type size", joined by ";".
    static std::u16string Described(const TqmStoredProcParamList& aParams)
    {
        // Indexed directly by piParamType, so the order of the words has to follow the numeric
        // values of the parameter kinds, and a new kind needs a word here and in the component's
        // table below.
        static const char16_t* const kinds[] = {u"unknown", u"in", u"out", u"inout", u"result"};
        std::u16string text;
        // The first three characters of the type name are cut off, which leaves texts such as
        // "Int32". A function's result has an empty name, so its entry starts with a blank: "
        // result Double 0". Even then an entry is never empty, so testing the text for emptiness
        // is enough to place the separator.
        for (const TqmStoredProcParamDesc& param : aParams)
            text += (text.empty() ? u"" : u";") + param.piParamName + u" " + kinds[param.piParamType] + u" " +
                    std::u16string(qmFieldTypeValueName(param.piDataType).substr(3)) + u" " +
                    Utf8ToUtf16(std::to_string(param.piSize));
        return text;
    }
    std::u16string ProcParams(const std::u16string& aName)
    {
        // The list starts with one element for the same reason as the stale name above: a read
        // that finds nothing must empty it, or the cases expecting an empty text fail.
        TqmStoredProcParamList params(1);
        fDatabase->GetStoredProcParams(aName, params);
        return Described(params);
    }
    std::u16string FuncParams(const std::u16string& aName)
    {
        TqmStoredProcParamList params(1);
        fDatabase->GetStoredFuncParams(aName, params);
        return Described(params);
    }
    // Each parameter of the component as "name kind", joined by ";".
    static std::u16string Described(TParams& aParams)
    {
        // Same order as the table above. Types and sizes are left out here, so the component's
        // parameters are compared by name and direction only.
        static const char16_t* const kinds[] = {u"unknown", u"in", u"out", u"inout", u"result"};
        std::u16string text;
        for (int32_t i = 0; i < aParams.Count(); ++i)
            text += (i ? u";" : u"") + aParams.Items(i)->Name() + u" " + kinds[aParams.Items(i)->ParamType()];
        return text;
    }
};

TEST_F(EngineStoredRoutineTest, RoutineListsFollowCreateOrAlterAndDrop)
{
    TStringList list;
    // This has to run before Open, because reading the list does not open the database by itself
    // but fails.
    EXPECT_NE(ErrorOf([&] { fDatabase->GetStoredProcNames(&list); }).find(u"must be started"),
              std::u16string::npos);
    fDatabase->Open();
    EXPECT_EQ(ProcNames(), u"");
    EXPECT_EQ(FuncNames(), u"");
    Exec(u"CREATE PROCEDURE Zeta(IN a INTEGER) BEGIN LOGMESSAGE('x'); END");
    Exec(u"CREATE PROCEDURE Alpha() BEGIN LOGMESSAGE('x'); END");
    Exec(u"CREATE FUNCTION Plus1(a INTEGER) RETURNS INTEGER RETURN a + 1");
    // Procedures and functions are listed apart: Plus1 must not show up among the procedures, nor
    // Alpha and Zeta among the functions.
    EXPECT_EQ(Utf16ToUtf8(ProcNames()), "Alpha,Zeta");
    EXPECT_EQ(Utf16ToUtf8(FuncNames()), "Plus1");

    // OR ALTER is tried both ways: Zeta exists and is replaced, while Plus2 does not exist yet and
    // is created.
    Exec(u"CREATE OR ALTER PROCEDURE Zeta(IN a INTEGER, OUT b INTEGER) BEGIN SET b = a; END");
    Exec(u"CREATE OR ALTER FUNCTION Plus2(a INTEGER) RETURNS INTEGER RETURN a + 2");
    EXPECT_EQ(Utf16ToUtf8(ProcNames()), "Alpha,Zeta") << "an altered procedure is listed once";
    EXPECT_EQ(Utf16ToUtf8(FuncNames()), "Plus1,Plus2");

    Exec(u"DROP PROCEDURE Alpha");
    Exec(u"DROP FUNCTION Plus1");
    EXPECT_EQ(Utf16ToUtf8(ProcNames()), "Zeta");
    EXPECT_EQ(Utf16ToUtf8(FuncNames()), "Plus2");

    // The session's forms open the implicit database of an alias for the call and leave it closed.
    fSession->AddAlias(u"studyAlias", u"/study", false);
    fSession->GetStoredProcNames(u"studyAlias", &list);
    EXPECT_EQ(Utf16ToUtf8(Joined(list)), "Zeta");
    // The same list still holds "Zeta" from the call before, so the expected "Plus2" alone also
    // proves that the session's form replaces the content.
    fSession->GetStoredFuncNames(u"studyAlias", &list);
    EXPECT_EQ(Utf16ToUtf8(Joined(list)), "Plus2");
    TqmStoredProcParamList params;
    fSession->GetStoredProcParams(u"studyAlias", u"Zeta", params);
    // The second parameter comes from the altered Zeta; the procedure as first created had only a.
    EXPECT_EQ(Utf16ToUtf8(Described(params)), "a in Int32 0;b out Int32 0");
    // An assertion that ends the test, because the next line dereferences the result. The database
    // object stays known to the session after the calls, but inactive.
    ASSERT_NE(fSession->FindDatabase(u"studyAlias"), nullptr);
    EXPECT_FALSE(fSession->FindDatabase(u"studyAlias")->Active());

    // A nil list, an empty routine name, an unknown alias.
    EXPECT_NE(ErrorOf([&] { fDatabase->GetStoredProcNames(nullptr); }).find(u"Invalid parameter"),
              std::u16string::npos);
    EXPECT_NE(
        ErrorOf([&] { fSession->GetStoredFuncNames(u"studyAlias", nullptr); }).find(u"Invalid parameter"),
        std::u16string::npos);
    EXPECT_NE(ErrorOf([&] { fSession->GetStoredProcParams(u"studyAlias", u"", params); })
                  .find(u"Could not find object"),
              std::u16string::npos);
    // Only the fact that an error occurs is checked here, not its text.
    EXPECT_NE(ErrorOf([&] { fSession->GetStoredProcNames(u"noSuchAlias", &list); }), u"<none>");
}

TEST_F(EngineStoredRoutineTest, ParameterDescriptionsGiveNamesDirectionsTypesAndSizes)
{
    // The declarations cover where the size comes from: DECIMAL(10, 2) gives its precision 10,
    // VARCHAR(5) and NCHAR(3) give their lengths, and INTEGER and DATE give 0.
    Exec(u"CREATE PROCEDURE Mixed(IN x INTEGER, OUT y DECIMAL(10, 2), INOUT z VARCHAR(5), IN d DATE, "
         u"OUT w NCHAR(3)) BEGIN LOGMESSAGE('x'); END");
    Exec(u"CREATE FUNCTION Fn(a BIGINT, b VARCHAR(10)) RETURNS DOUBLE PRECISION RETURN a");
    Exec(u"CREATE PROCEDURE NoArgs() BEGIN LOGMESSAGE('x'); END");
    struct TCase
    {
        // Chooses the reader, not the kind of routine: a case may ask for a procedure through the
        // function reader and the other way round.
        bool Function;
        const char16_t* Name;
        const char* Expected;
    };
    // Names match in any letter case, and a function's result comes before its arguments. A name
    // of the wrong kind or an unknown one gives an empty list without an error, just like NoArgs,
    // so an empty list alone does not tell whether the routine exists.
    for (const TCase& c : std::vector<TCase>{
             {false, u"Mixed",
              "x in Int32 0;y out BCD 10;z inout NullString 5;d in Date 0;w out WideString 3"},
             {false, u"mIXED",
              "x in Int32 0;y out BCD 10;z inout NullString 5;d in Date 0;w out WideString 3"},
             {true, u"Fn", " result Double 0;a in Int64 0;b in NullString 10"},
             {false, u"Fn", ""},
             {true, u"Mixed", ""},
             {false, u"NoArgs", ""},
             {false, u"Unknown", ""},
         })
        EXPECT_EQ(Utf16ToUtf8(c.Function ? FuncParams(c.Name) : ProcParams(c.Name)), c.Expected)
            << Utf16ToUtf8(c.Name);

    // The new declaration has a single parameter, so this also shows that the four others are gone
    // and that x has changed its direction.
    Exec(u"CREATE OR ALTER PROCEDURE Mixed(INOUT x INTEGER) BEGIN LOGMESSAGE('x'); END");
    EXPECT_EQ(Utf16ToUtf8(ProcParams(u"Mixed")), "x inout Int32 0");
    Exec(u"DROP PROCEDURE Mixed");
    EXPECT_EQ(Utf16ToUtf8(ProcParams(u"Mixed")), "");
}

TEST_F(EngineStoredRoutineTest, RefreshParamTakesTheParametersOfAnAlteredProcedure)
{
    Exec(u"CREATE PROCEDURE Step(IN a INTEGER) BEGIN LOGMESSAGE('x'); END");
    TOwned<TqmStoredProc> proc(qmNew<TqmStoredProc>(nullptr));
    proc->SetName(u"spStep");
    // Database and routine name are set before Prepare, which needs both to fetch the parameters.
    proc->SetDatabase(fDatabase.get());
    proc->SetStoredProcName(u"Step");
    proc->Prepare();
    EXPECT_EQ(Utf16ToUtf8(Described(proc->Params())), "a in") << "preparing fetches the parameters";
    proc->ParamByName(u"a")->SetAsInteger(1);
    proc->ExecProc();

    Exec(u"CREATE OR ALTER PROCEDURE Step(IN a INTEGER, OUT b INTEGER, INOUT c VARCHAR(10)) "
         u"BEGIN SET b = a * 3; SET c = c || '!'; END");
    // The prepared statement runs the routine it was prepared for: prepare anew for the altered one.
    proc->Unprepare();
    // The name is unchanged, so nothing else tells the component that the declaration differs;
    // this call rebuilds the parameter list from the catalogue.
    proc->RefreshParam();
    EXPECT_EQ(Utf16ToUtf8(Described(proc->Params())), "a in;b out;c inout");
    // Arguments are set after the refresh, since c exists only from then on. The OUT parameter b
    // is left unset and filled by the run: 7 * 3 gives 21, and "hi" with "!" appended comes back
    // in c.
    proc->ParamByName(u"a")->SetAsInteger(7);
    proc->ParamByName(u"c")->SetAsWideString(u"hi");
    proc->ExecProc();
    EXPECT_EQ(proc->ParamByName(u"b")->AsInteger(), 21);
    EXPECT_EQ(Utf16ToUtf8(proc->ParamByName(u"c")->AsString()), "hi!");

    // Dropped: no parameters are left, and running it fails with the engine's text.
    Exec(u"DROP PROCEDURE Step");
    proc->Unprepare();
    proc->RefreshParam();
    // Refreshing for a missing routine is no error and just empties the list; the failure comes
    // only when the procedure is run.
    EXPECT_EQ(proc->Params().Count(), 0);
    EXPECT_NE(
        ErrorOf([&] { proc->ExecProc(); }).find(u"A stored procedure with the name Step does not exist"),
        std::u16string::npos);
}

TEST_F(EngineStoredRoutineTest, ExecStoredProcRunsWithTheArgumentsAndAnswersTheOutputValues)
{
    // Each run of the procedure leaves a row here, which later shows how often the body ran and
    // with which values.
    Exec(u"CREATE TABLE calls (x INTEGER)");
    Exec(u"CREATE PROCEDURE Twice(IN x INTEGER, OUT y INTEGER, INOUT z VARCHAR(20)) MODIFIES SQL DATA BEGIN "
         u"SET y = x * 2; "
         u"SET z = z || '+'; INSERT INTO calls VALUES (x); END");
    // The engine finds routines whatever the letter case of the name; so does the catalogue read.
    for (const auto& [name, x] :
         std::vector<std::pair<std::u16string, int32_t>>{{u"Twice", 21}, {u"tWICE", -4}})
    {
        // Arguments go by position to the parameters that take input, so "a" reaches z and the OUT
        // parameter y is passed over. The answer holds OUT and INOUT values in declaration order:
        // for x = 21 it is 42 and "a+", for x = -4 it is -8 and "a+".
        const TqmDynVariantArray out = fDatabase->ExecStoredProc(name, {x, u"a"});
        // Ends the test on a wrong size, because the next lines index both values.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].AsInteger(), x * 2);
        EXPECT_EQ(Utf16ToUtf8(out[1].AsString()), "a+");
    }
    TOwned<TqmQuery> calls(fDatabase->OpenQuery(u"SELECT SUM(x) AS s, COUNT(*) AS n FROM calls"));
    // 21 + (-4) = 17 over two rows: each call ran the body exactly once.
    EXPECT_EQ(calls->FieldByName(u"s")->AsInteger(), 17);
    EXPECT_EQ(calls->FieldByName(u"n")->AsInteger(), 2);

    // An altered procedure runs with its new parameters at the next call.
    Exec(u"CREATE OR ALTER PROCEDURE Twice(IN x INTEGER, IN k INTEGER, OUT y INTEGER) BEGIN SET y = x * k; "
         u"END");
    // Both arguments are input now and y is the only output, so 6 * 7 comes back as a single
    // value, 42.
    const TqmDynVariantArray out = fDatabase->ExecStoredProc(u"Twice", {6, 7});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].AsInteger(), 42);
    // The output value is still handed back when no argument is given; only the number of values
    // is checked.
    EXPECT_TRUE(fDatabase->ExecStoredProc(u"Twice").size() == 1) << "missing arguments stay NULL";
    // Opened in one call, it takes the arguments the same way and keeps its output values.
    TOwned<TqmStoredProc> opened(fDatabase->OpenStoredProc(u"Twice", std::vector<TqmConstArg>{5, 9}));
    // The returned component keeps its parameters after the run, so the result is read by name: 5
    // * 9 = 45.
    EXPECT_EQ(opened->ParamByName(u"y")->AsInteger(), 45);

    // Unknown routines, functions and extra arguments fail with the engine's or the list's text.
    Exec(u"CREATE FUNCTION Fn(a INTEGER) RETURNS INTEGER RETURN a");
    struct TCase
    {
        std::u16string Name;
        std::vector<TqmConstArg> Args;
        std::u16string Text;
    };
    // In the last case the altered Twice has x, k and y at indexes 0 to 2. The arguments 1 and 2
    // fill x and k, the third passes over y and asks for index 3, which the list refuses with that
    // index in its text.
    for (const TCase& c : std::vector<TCase>{
             {u"Nope", {}, u"A stored procedure with the name Nope does not exist"},
             {u"Fn",
              {1},
              u"Only proper stored procedures (not functions) may be invoked using the CALL construct"},
             {u"Twice", {1, 2, 3}, Format(SListIndexError, {3})},
         })
    {
        try
        {
            fDatabase->ExecStoredProc(c.Name, c.Args);
            // Reached only if the call did not throw. The failure is recorded and the loop goes on
            // with the next case.
            ADD_FAILURE() << Utf16ToUtf8(c.Name) << " ran";
        }
        catch (const EqmDatabaseError& e)
        {
            // An engine error carries a code besides its text. Other exceptions, such as the
            // list's index error, are taken by the handler below, which checks the text alone.
            EXPECT_NE(e.ErrorCode(), 0u);
            EXPECT_NE(e.Message().find(c.Text), std::u16string::npos) << Utf16ToUtf8(e.Message());
        }
        catch (const Exception& e)
        {
            EXPECT_NE(e.Message().find(c.Text), std::u16string::npos) << Utf16ToUtf8(e.Message());
        }
    }
}

} // namespace
} // namespace qm::test
