// The routine catalogue's operations through its interface: procedures, functions, triggers and views
// parsed from text, stored, overwritten, loaded back byte for byte, listed, queried and dropped; the
// refusals; the target list of triggers; the searches for objects that refer to a table; the system
// password; the temporary modes; an older program's catalogue; two sessions at once.

#include "SqlCatalogueTestSupport.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "sql/qmsqlCondExp.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSM.h"

#include <barrier>
#include <thread>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

// Exercises the routine catalogue through its own interface, mostly with the four sample pairs of
// CREATE texts. The usual path is ParseRoutine, which gives a tree's bytes and source, then
// StoreRoutine, LoadRoutine and DropRoutine on a shared TqmSqlPSMDictionary. Direct calls that
// read or change a working catalogue are made while a TqmSqlPSMDictionaryLock is held. Raised
// turns exceptions into text, so refusals can be compared word for word. Other tests build their
// own catalogue: disabled, read-only, temporary, in an older layout, or used by two threads.
struct TKindCase
{
    TqmSqlCatalogueKind Kind;
    const char* Label;
    std::u16string First;
    std::u16string Second;
};

// The order matters, as tests pick entries by position: 0 is the procedure, 1 the function, 2 the
// trigger, 3 the view. Both texts of a pair create the same name, so the second can overwrite the
// first.
const TKindCase kKinds[] = {
    {ckProcedures, "procedure",
     u"CREATE PROCEDURE Proc1(a INT) BEGIN DECLARE b INT; SET b = a + 1; LOGMESSAGE('b'); END",
     u"CREATE PROCEDURE Proc1() BEGIN IF 1 = 1 THEN LOGMESSAGE('y'); END IF; END"},
    {ckFunctions, "function", u"CREATE FUNCTION Func1(a INT) RETURNS INT RETURN a + 1",
     u"CREATE FUNCTION Func1() RETURNS INT BEGIN RETURN 7; END"},
    {ckTriggers, "trigger", u"CREATE TRIGGER Trig1 AFTER INSERT ON t BEGIN LOGMESSAGE('x'); END",
     u"CREATE TRIGGER Trig1 BEFORE DELETE ON t BEGIN LOGMESSAGE('y'); END"},
    {ckViews, "view", u"CREATE VIEW View1 AS SELECT a FROM t",
     u"CREATE VIEW View1 AS SELECT b FROM t WHERE b > 1"},
};

// Returns the message of what aCall raised. Exceptions of other classes get the prefix "other: ",
// so they cannot pass for an expected catalogue text, though they do pass a test that merely asks
// for something to be raised. aCode is written only for an EqmBaseException; a caller that checks
// it sets it to 0 first.
std::u16string Raised(const std::function<void()>& aCall, uint32_t* aCode = nullptr)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& error)
    {
        if (aCode) *aCode = uint32_t(error.ErrorCode());
        return MessageText(error);
    }
    catch (const std::exception& error)
    {
        return u"other: " + Utf8ToUtf16(error.what());
    }
    return u"(nothing raised)";
}

// Adds the SQL classes and the shared catalogue to the server fixture, so that tests can call the
// catalogue without running statements of their own.
class CatalogueRoutinesTest : public SqlServerFixture
{
  protected:
    void SetUp() override
    {
        SqlServerFixture::SetUp();
        // The routine and view classes read stored trees back.
        qmStartSqlBase();
        qmStartSqlCondExp();
        qmStartSqlPSM();
        qmStartSqlViews();
        fCatalogue = CatalogueOf(fDatabase);
        // A fatal failure here makes GoogleTest skip the test body but still call TearDown, so the
        // four starts above are matched by their stops.
        ASSERT_NE(fCatalogue, nullptr) << Utf16ToUtf8(LastMessage());
    }
    void TearDown() override
    {
        // The server goes down first, while the SQL classes are still started; they are then
        // stopped in the reverse of their starting order.
        SqlServerFixture::TearDown();
        qmStopSqlViews();
        qmStopSqlPSM();
        qmStopSqlCondExp();
        qmStopSqlBase();
    }

    // Taken from fDatabase in SetUp and not freed by the fixture. Sessions that open the same
    // folder for writing get this same object.
    TqmSqlPSMDictionary* fCatalogue = nullptr;
};

TEST_F(CatalogueRoutinesTest, EachKindIsStoredLoadedBackByteExactOverwrittenInPlaceAndDropped)
{
    for (const TKindCase& item : kKinds)
    {
        SCOPED_TRACE(item.Label);
        TqmSqlPSMDictionary& catalogue = *fCatalogue;
        const TStoredRoutine first = ParseRoutine(item.First);
        const std::u16string name = item.Kind == ckProcedures  ? u"Proc1"
                                    : item.Kind == ckFunctions ? u"Func1"
                                    : item.Kind == ckTriggers  ? u"Trig1"
                                                               : u"View1";
        StoreRoutine(catalogue, item.Kind, name, first.Bytes, first.Source, u"first");
        EXPECT_EQ(LoadRoutine(catalogue, item.Kind, name), first.Bytes);
        // The bytes read back build the tree again.
        if (first.Streamed)
        {
            TqmSqlNode* again = ReadNodeFrom(LoadRoutine(catalogue, item.Kind, CharUpper(name)));
            EXPECT_EQ(again->ClassName(), first.Node->ClassName());
            TqmSqlNode::FreeNode(again);
        }

        // Names differing in case address one row.
        EXPECT_TRUE(RoutineExists(catalogue, item.Kind, CharLower(name)));
        {
            // The info calls go straight to the catalogue, so the lock is taken by hand, and the
            // block releases it before the next parse and store.
            TqmSqlPSMDictionaryLock lock(catalogue);
            // The filler text shows who wrote what: a hit must replace it, and the miss further
            // down must leave it alone.
            std::u16string description = u"untouched", source = u"untouched", target = u"untouched";
            const bool found = item.Kind == ckTriggers
                                   ? catalogue.TriggerQueryInfo(CharUpper(name), target, description, source)
                               : item.Kind == ckViews ? catalogue.ViewQueryInfo(name, description, source)
                               : item.Kind == ckFunctions
                                   ? catalogue.FunctionQueryInfo(name, description, source)
                                   : catalogue.ProcedureQueryInfo(name, description, source);
            EXPECT_TRUE(found);
            EXPECT_EQ(description, u"first");
            EXPECT_EQ(source, first.Source);
            if (item.Kind == ckTriggers)
            {
                // The store above passes no target, so "t" is what StoreRoutine fills in by
                // default.
                EXPECT_EQ(target, u"t");
            }
            std::u16string missing = u"untouched";
            // The same variable serves as description and source, so a write to either output on a
            // miss would show.
            EXPECT_FALSE(catalogue.ProcedureQueryInfo(u"none", missing, missing));
            EXPECT_EQ(missing, u"untouched");
        }

        // Views are left out because they cannot be overwritten: ViewAddBegin has no flag for it
        // and refuses a name that exists.
        if (item.Kind != ckViews)
        {
            // Overwriting changes the row in place, under another case of the name.
            const TStoredRoutine second = ParseRoutine(item.Second);
            // If both texts gave the same bytes, the load after the overwrite could not tell the
            // new row from the old one.
            ASSERT_NE(second.Bytes, first.Bytes);
            // A trigger's target may not change when it is overwritten, but "T" matches the stored
            // "t" without regard to case and is accepted.
            StoreRoutine(catalogue, item.Kind, CharUpper(name), second.Bytes, second.Source, u"second", u"T",
                         true);
            EXPECT_EQ(LoadRoutine(catalogue, item.Kind, name), second.Bytes);
            TqmSqlPSMDictionaryLock lock(catalogue);
            std::unique_ptr<TqmFastStringListIC> list = item.Kind == ckProcedures ? catalogue.ProcedureList()
                                                        : item.Kind == ckFunctions
                                                            ? catalogue.FunctionList()
                                                            : catalogue.GetTriggerList();
            // For the procedure the list reads "PROC1": a second row would add another name, and a
            // row that kept its first spelling would read "Proc1".
            EXPECT_EQ(list->CommaText(), CharUpper(name)) << "one row, its name as stored last";
        }

        DropRoutine(catalogue, item.Kind, CharUpper(name));
        EXPECT_FALSE(RoutineExists(catalogue, item.Kind, name));
        // After the drop a load must raise and not return empty bytes, since empty bytes are a
        // valid stored tree. The message repeats the name as the caller wrote it.
        const std::u16string loading = Raised([&] { LoadRoutine(catalogue, item.Kind, name); });
        EXPECT_EQ(loading, std::u16string(u"Error loading ") +
                               (item.Kind == ckProcedures  ? u"procedure"
                                : item.Kind == ckFunctions ? u"function"
                                : item.Kind == ckTriggers  ? u"trigger"
                                                           : u"view") +
                               u" " + name);
        const std::u16string dropping = Raised([&] { DropRoutine(catalogue, item.Kind, name); });
        // Functions share the procedures' wording when a drop finds nothing, so Func1 gives
        // "Procedure Func1 was not found".
        EXPECT_EQ(dropping, (item.Kind == ckTriggers ? u"Trigger "
                             : item.Kind == ckViews  ? u"View "
                                                     : u"Procedure ") +
                                name + u" was not found");
    }
}

TEST_F(CatalogueRoutinesTest, TheResolversStoreLoadAndDropThroughTheCatalogueUnderItsLock)
{
    // A statement's proxy answers the shared catalogue.
    TqmAbstractStatement* allocated = nullptr;
    ASSERT_EQ(fDatabase->StatementAlloc(allocated, 0), 0u);
    auto* statement = static_cast<TqmSqlStatement*>(allocated);
    // The statement is prepared before its proxy is asked for, and it stays open until the last
    // resolver call, because those calls go through the proxy.
    ASSERT_EQ(statement->Prepare(stQuery, u"#T 1000", nullptr), 0u);
    TqmSqlDatabaseProxy* proxy = statement->DatabaseProxy();
    ASSERT_NE(proxy, nullptr);
    TStoredRoutine p = ParseRoutine(kKinds[0].First);
    TqmStoredProcsResolver* resolver = fCatalogue->StoredProcsResolver();
    resolver->StoreProcedure(proxy, u"Proc1", u"d", p.Source, static_cast<TqmSqlRootNode*>(p.Node), false);
    // The resolver was given the tree and not its bytes. Equality with ParseRoutine's bytes shows
    // that both ways of storing write the same form.
    EXPECT_EQ(LoadRoutine(*fCatalogue, ckProcedures, u"proc1"), p.Bytes);
    TqmSqlRootNode* loaded = resolver->LoadProcedure(proxy, u"PROC1", nullptr, false);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->ClassName(), u"TqmSqlCREATEPROC");
    // The loaded tree belongs to the caller, so the test frees it.
    TqmSqlNode::FreeNode(loaded);
    resolver->DeleteProcedure(proxy, u"proc1");
    EXPECT_FALSE(RoutineExists(*fCatalogue, ckProcedures, u"Proc1"));
    EXPECT_EQ(statement->Close(), 0u);
}

TEST_F(CatalogueRoutinesTest, TheFunctionListFollowsEveryAddOverwriteAndDrop)
{
    TqmSqlPSMDictionary& catalogue = *fCatalogue;
    const TStoredRoutine f = ParseRoutine(kKinds[1].First);
    // Asks for a new list on each call and returns its text as a copy, so the result outlives both
    // the list and the lock.
    auto names = [&]
    {
        TqmSqlPSMDictionaryLock lock(catalogue);
        return catalogue.FunctionList()->CommaText();
    };
    EXPECT_EQ(names(), u"");
    StoreRoutine(catalogue, ckFunctions, u"beta", f.Bytes, f.Source);
    StoreRoutine(catalogue, ckFunctions, u"Alpha", f.Bytes, f.Source);
    // The list is in name order, not in order of storing: "beta" was stored first and comes
    // second.
    EXPECT_EQ(names(), u"Alpha,beta");
    StoreRoutine(catalogue, ckFunctions, u"ALPHA", {}, u"", u"", u"", true);
    EXPECT_EQ(names(), u"ALPHA,beta") << "the row takes the name as stored last";
    EXPECT_TRUE(LoadRoutine(catalogue, ckFunctions, u"alpha").empty()) << "an empty tree is stored empty";
    DropRoutine(catalogue, ckFunctions, u"beta");
    EXPECT_EQ(names(), u"ALPHA");
    // A statement of another session sees the same.
    TqmSqlPSMDictionary* other = CatalogueOf(OpenDatabase(OpenSession(u"other"), u"/sql/"));
    ASSERT_EQ(other, fCatalogue);
    EXPECT_TRUE(RoutineExists(*other, ckFunctions, u"alpha"));
}

TEST_F(CatalogueRoutinesTest, EveryRefusalHasItsTextAndLeavesTheTablesAsTheyWere)
{
    TqmSqlPSMDictionary& catalogue = *fCatalogue;
    const TStoredRoutine p = ParseRoutine(kKinds[0].First);
    // Storing does not check the class of a tree's root, so one procedure's bytes can serve as the
    // row "x" of the four kinds.
    for (TqmSqlCatalogueKind kind : {ckProcedures, ckFunctions, ckTriggers, ckViews})
        StoreRoutine(catalogue, kind, u"x", p.Bytes, p.Source, u"kept");

    // Call is kept as a function so that it runs inside Raised, one case at a time, and not while
    // the table is being built.
    struct TCase
    {
        const char* Label;
        std::function<void()> Call;
        std::u16string Message;
    };
    // Held to the end of the test because the cases call the catalogue directly. StoreRoutine,
    // LoadRoutine and RoutineExists are called under it too, so the lock has to allow being taken
    // again by the same thread.
    TqmSqlPSMDictionaryLock lock(catalogue);
    // The blank names come with overwriting allowed where there is such a flag, which shows that
    // the flag does not lift the refusal. The existing names are given as "X" against the stored
    // "x", and the message keeps the caller's spelling.
    const TCase cases[] = {
        {"blank function", [&] { catalogue.FunctionAddBegin(u"", true); }, u"Function name cannot be blank"},
        {"blank procedure", [&] { catalogue.ProcedureAddBegin(u"", true); },
         u"Procedure name cannot be blank"},
        {"blank trigger", [&] { catalogue.TriggerAddBegin(u"", true); }, u"Trigger name cannot be blank"},
        {"blank view", [&] { catalogue.ViewAddBegin(u""); }, u"View name cannot be blank"},
        {"existing function", [&] { catalogue.FunctionAddBegin(u"X", false); },
         u"Error in FunctionAddBegin: Function already exists: X"},
        {"existing procedure", [&] { catalogue.ProcedureAddBegin(u"X", false); },
         u"Error in ProcedureAddBegin: Procedure already exists: X"},
        {"existing trigger", [&] { catalogue.TriggerAddBegin(u"X", false); },
         u"Error in TriggerAddBegin: Trigger already exists: X"},
        {"existing view", [&] { catalogue.ViewAddBegin(u"X"); },
         u"Error in ViewAddBegin: View already exists: X"},
        {"another target",
         [&] { StoreRoutine(catalogue, ckTriggers, u"X", p.Bytes, u"new", u"", u"other", true); },
         u"Can't change target table of existing trigger X from t to other"},
        {"a view stored again", [&] { StoreRoutine(catalogue, ckViews, u"x", p.Bytes, u"new"); },
         u"Error in ViewAddBegin: View already exists: x"},
        {"a name the code page cannot hold", [&] { catalogue.FunctionAddBegin(u"f\U0001F600", false); },
         u"The name f\U0001F600 cannot be stored in the system code page"},
        {"a target the code page cannot hold",
         [&] { StoreRoutine(catalogue, ckTriggers, u"y", p.Bytes, u"", u"", u"t\u00E9\u0101"); },
         u"The name t\u00E9\u0101 cannot be stored in the system code page"},
        {"missing procedure", [&] { catalogue.ProcedureDrop(u"none"); }, u"Procedure none was not found"},
        {"missing function", [&] { catalogue.FunctionDrop(u"none"); }, u"Procedure none was not found"},
        {"missing function loaded", [&] { catalogue.FunctionLoadBegin(u"none"); },
         u"Error loading function none"},
    };
    // The cases run one after another on the same catalogue, so a refused call that left an edit
    // open or a cursor misplaced would disturb the cases after it.
    for (const TCase& item : cases)
        EXPECT_EQ(Raised(item.Call), item.Message) << item.Label;
    // A name the code page cannot hold addresses no row, not even the one its conversion would name.
    StoreRoutine(catalogue, ckFunctions, u"f?", p.Bytes, u"");
    EXPECT_EQ(Raised([&] { catalogue.FunctionDrop(u"f\U0001F600"); }),
              u"Procedure f\U0001F600 was not found");
    EXPECT_EQ(Raised([&] { catalogue.FunctionLoadBegin(u"f\U0001F600"); }),
              u"Error loading function f\U0001F600");
    std::u16string text;
    EXPECT_FALSE(catalogue.FunctionQueryInfo(u"f\U0001F600", text, text));
    EXPECT_FALSE(catalogue.FunctionExists(u"f\U0001F600"));
    // The row "f?" must still be there: the refused drop above would have removed it if the name
    // had been converted before the search.
    EXPECT_TRUE(catalogue.FunctionExists(u"F?"));
    // The same target in another case updates the row.
    StoreRoutine(catalogue, ckTriggers, u"X", p.Bytes, u"again", u"", u"T", true);
    for (TqmSqlCatalogueKind kind : {ckProcedures, ckFunctions, ckTriggers, ckViews})
    {
        EXPECT_EQ(LoadRoutine(catalogue, kind, u"x"), p.Bytes);
        // The store of "y" was refused because of its target, so not even a row without a target
        // may remain.
        EXPECT_FALSE(RoutineExists(catalogue, kind, u"y"));
    }
    // The accepted overwrite renamed the trigger from "x" to "X". A single name in the list also
    // shows that the refusals added nothing.
    EXPECT_EQ(catalogue.GetTriggerList()->CommaText(), u"X");
}

TEST_F(CatalogueRoutinesTest, LookupsByNameWorkAfterEveryTargetList)
{
    TqmSqlPSMDictionary& catalogue = *fCatalogue;
    const TStoredRoutine t = ParseRoutine(kKinds[2].First);
    // The targets "T1" and "t1" differ only in case and must be listed together, while the name
    // order of the triggers runs across the targets.
    StoreRoutine(catalogue, ckTriggers, u"b_on_t1", t.Bytes, t.Source, u"", u"T1");
    StoreRoutine(catalogue, ckTriggers, u"a_on_t2", t.Bytes, t.Source, u"", u"t2");
    StoreRoutine(catalogue, ckTriggers, u"c_on_t1", t.Bytes, t.Source, u"", u"t1");
    TqmSqlPSMDictionaryLock lock(catalogue);
    EXPECT_EQ(catalogue.TriggerListByTarget(u"t1")->CommaText(), u"b_on_t1,c_on_t1");
    // Listing by target and finding by name need different orders of the same table. This lookup
    // follows the listing directly, so it fails if the catalogue does not go back to the name
    // order.
    EXPECT_TRUE(catalogue.TriggerExists(u"A_ON_T2"));
    EXPECT_EQ(LoadRoutine(catalogue, ckTriggers, u"a_on_t2"), t.Bytes);
    // Without a match the result is an empty list and not null, so callers can use it without a
    // test.
    EXPECT_EQ(catalogue.TriggerListByTarget(u"none")->Count(), 0);
    EXPECT_EQ(catalogue.GetTriggerList()->CommaText(), u"a_on_t2,b_on_t1,c_on_t1") << "in name order again";
    // A failed listing (a key the target cannot hold) leaves the name index current too.
    EXPECT_NE(Raised([&] { catalogue.TriggerListByTarget(std::u16string(300, u'x')); }), u"(nothing raised)");
    EXPECT_TRUE(catalogue.TriggerExists(u"c_on_t1"));
    DropRoutine(catalogue, ckTriggers, u"c_on_t1");
    // The drop was made by name, yet the row must be gone from the listing by target as well.
    EXPECT_EQ(catalogue.TriggerListByTarget(u"T1")->CommaText(), u"b_on_t1");
}

TEST_F(CatalogueRoutinesTest, TheSearchesForObjectsReferringToATableSkipAsTheyShould)
{
    // Reading a stored tree whose root is not of the kind's class fails the search; a view that cannot
    // be read counts as not referring.
    TqmSqlPSMDictionary& catalogue = *fCatalogue;
    const TStoredRoutine view = ParseRoutine(kKinds[3].First);
    // A view's tree is stored as a function and as a procedure, so a search that reads either row
    // raises. Raising or not therefore shows whether a row was read or skipped.
    StoreRoutine(catalogue, ckFunctions, u"f", view.Bytes, u"");
    StoreRoutine(catalogue, ckProcedures, u"t", view.Bytes, u"");
    StoreRoutine(catalogue, ckViews, u"v", {1, 2, 3}, u"");
    TqmSqlPSMDictionaryLock lock(catalogue);
    // The name is both input and output: on entry it says which function to leave out. "F" matches
    // the stored "f", so the only row is skipped and nothing is raised.
    std::u16string name = u"F";
    EXPECT_FALSE(catalogue.AnyFunctionRefersTo(u"t", name)) << "the function named on entry is skipped";
    EXPECT_EQ(name, u"F");
    // With an empty name no function is left out, so the search now reads "f" and fails on its
    // root.
    name.clear();
    EXPECT_NE(Raised([&] { catalogue.AnyFunctionRefersTo(u"t", name); }), u"(nothing raised)");
    // Skipping compares the procedure's name with the table's without regard to case: "T" passes
    // over the procedure "t".
    EXPECT_FALSE(catalogue.AnyProcedureRefersTo(u"T", name))
        << "the procedure named like the table is skipped";
    EXPECT_NE(Raised([&] { catalogue.AnyProcedureRefersTo(u"t", u"a", name); }), u"(nothing raised)")
        << "the column form skips nothing";
    EXPECT_FALSE(catalogue.AnyViewRefersTo(u"t", name));
    // The column form does not share the tolerance of the call above: the same three unreadable
    // bytes make it raise.
    EXPECT_NE(Raised([&] { catalogue.AnyViewRefersTo(u"t", u"a", name); }), u"(nothing raised)");
    EXPECT_FALSE(catalogue.AnyTriggerRefersTo(u"t", name)) << "no trigger stored";
    // Neither the failed searches nor those without a match may leave a name behind, or a caller
    // would take it for the object found.
    EXPECT_TRUE(name.empty());
}

TEST_F(CatalogueRoutinesTest, ADisabledCatalogueRefusesEveryChangeFirstAndAnswersNotThere)
{
    // There is no database behind this catalogue, so the calls below have to be answered from the
    // mode alone.
    TqmSqlPSMDictionary disabled(nullptr, dmDisabled);
    const std::u16string refusal = u"PSM Dictionary mode has been set to dmDisabled";
    // Several calls would be wrong in a working catalogue too: a blank name, or an End without its
    // Begin. Getting the mode's text for them shows that the mode is checked before arguments and
    // state.
    const std::function<void()> changes[] = {
        [&] { disabled.ProcedureAddBegin(u"", false); },
        [&] { disabled.ViewAddBegin(u"v"); },
        [&] { disabled.TriggerAddEnd(u"", u"", u"", u"", nullptr, false); },
        [&] { disabled.FunctionDrop(u"f"); },
        [&] { disabled.ViewLoadBegin(u"v"); },
        [&] { disabled.TriggerLoadEnd(nullptr); },
        [&] { disabled.ChangeSystemPassword(u"", u"new"); },
    };
    for (const auto& change : changes)
    {
        uint32_t code = 0;
        EXPECT_EQ(Raised(change, &code), refusal);
        EXPECT_EQ(code, qmSqlCatalogueDisabledErrorCode);
    }
    std::u16string text = u"untouched";
    EXPECT_FALSE(disabled.ViewQueryInfo(u"v", text, text));
    EXPECT_FALSE(disabled.TriggerQueryInfo(u"t", text, text, text));
    EXPECT_EQ(text, u"untouched");
    // Lists are empty objects in this mode as well, so code that only counts or walks them needs
    // no special case.
    EXPECT_EQ(disabled.TriggerListByTarget(u"t")->Count(), 0);
    EXPECT_EQ(disabled.ViewList()->Count(), 0);
    std::u16string name;
    EXPECT_FALSE(disabled.AnyViewRefersTo(u"t", name));
}

TEST_F(CatalogueRoutinesTest, OnAReadOnlyDatabaseStatementsRunAndStoresAreRefusedWithTheEnginesCode)
{
    const TStoredRoutine p = ParseRoutine(kKinds[0].First);
    // The procedure is stored through the writable catalogue first, so the read-only one finds
    // existing tables with something to load.
    StoreRoutine(*fCatalogue, ckProcedures, u"p", p.Bytes, p.Source);
    TqmServerDatabase* readOnly = nullptr;
    ASSERT_EQ(OpenDatabase(OpenSession(u"reader"), readOnly, u"/sql/", omReadOnly), 0u);
    uint32_t code = 0;
    TqmSqlPSMDictionary* catalogue = CatalogueOf(readOnly, &code);
    ASSERT_NE(catalogue, nullptr) << code << " " << Utf16ToUtf8(LastMessage());
    EXPECT_EQ(LoadRoutine(*catalogue, ckProcedures, u"p"), p.Bytes);
    // Cleared because Raised leaves the code alone for other exceptions, and a value from an
    // earlier call could then pass the check for a code.
    code = 0;
    EXPECT_NE(Raised([&] { StoreRoutine(*catalogue, ckProcedures, u"q", p.Bytes, u""); }, &code),
              u"(nothing raised)");
    EXPECT_NE(code, 0u);
    code = 0;
    EXPECT_NE(Raised([&] { DropRoutine(*catalogue, ckProcedures, u"p"); }, &code), u"(nothing raised)");
    EXPECT_NE(code, 0u);
    // Checked through the writable catalogue, so the answer comes from the stored tables and not
    // from what the read-only side believes after its failures.
    EXPECT_TRUE(RoutineExists(*fCatalogue, ckProcedures, u"p"));
    EXPECT_FALSE(RoutineExists(*fCatalogue, ckProcedures, u"q"));
}

TEST_F(CatalogueRoutinesTest, TheTemporaryModesWriteNothingToTheFolder)
{
    for (TqmSqlPSMDictionaryMode mode : {dmTemporaryDatabase, dmTemporaryGlobal})
    {
        SCOPED_TRACE(int(mode));
        // A server engine of its own, whose SQL engine keeps its catalogue in temporary tables.
        TqmSqlEngine* sql = qmNew<TqmSqlEngine>(nullptr);
        // The mode is set before the SQL engine is attached and the server engine opened, so it is
        // in place when the catalogue is first asked for.
        sql->SetDictionaryMode(mode);
        TqmServerEngine* engine = qmNew<TqmServerEngine>(nullptr);
        engine->SetSqlEngine(sql);
        engine->Open();
        const std::u16string folder = mode == dmTemporaryDatabase ? u"/tempdb/" : u"/tempglobal/";
        fFs.CreateDirectory(folder);
        TqmAbstractSession* session = nullptr;
        TqmAbstractDatabase* database = nullptr;
        ASSERT_EQ(engine->SessionOpen(session, u"temp", u"", u"test", 0), 0u);
        ASSERT_EQ(session->DatabaseOpen(database, u"Path", folder, nullptr, omReadWrite, smShared, 0), 0u);
        // Counted after the database is open but before CatalogueOf, so files that the opening
        // itself makes do not matter and those of a catalogue would.
        const size_t before = fFs.ListDirectory(folder).size();
        TqmSqlPSMDictionary* catalogue = CatalogueOf(database);
        ASSERT_NE(catalogue, nullptr) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(catalogue->Mode(), mode);
        const TStoredRoutine p = ParseRoutine(kKinds[0].First);
        StoreRoutine(*catalogue, ckProcedures, u"p", p.Bytes, p.Source);
        EXPECT_EQ(LoadRoutine(*catalogue, ckProcedures, u"p"), p.Bytes);
        DropRoutine(*catalogue, ckProcedures, u"p");
        // This view is deliberately not dropped: the count is compared while the catalogue still
        // holds a row.
        StoreRoutine(*catalogue, ckViews, u"v", p.Bytes, p.Source);
        EXPECT_EQ(fFs.ListDirectory(folder).size(), before);
        // The server engine has to stop before the SQL engine it was given is freed.
        test::StopFolderEngine(engine);
        qmFree(sql);
    }
}

TEST_F(CatalogueRoutinesTest, AnOlderCatalogueIsUpgradedAtTheFirstStatementKeepingEveryRow)
{
    TqmServerDatabase* old = OpenDatabase(fSession, u"/old/");
    std::vector<std::vector<TOldRow>> rows(qmSqlCatalogueKindCount);
    for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
    {
        // Translates the kind into a position in kKinds by name, so the test does not rely on the
        // numbers of the enumeration matching the order of the samples.
        const TStoredRoutine routine = ParseRoutine(kKinds[kind == ckProcedures  ? 0
                                                           : kind == ckFunctions ? 1
                                                           : kind == ckTriggers  ? 2
                                                                                 : 3]
                                                        .First);
        // The second row's three bytes are not a routine's tree, so the upgrade has to copy code
        // as it stands without reading it.
        rows[size_t(kind)] = {{u"One", routine.Bytes, routine.Source}, {u"two", {9, 8, 7}, u"second"}};
        ASSERT_EQ(BuildOldCatalogueTable(old, TqmSqlCatalogueKind(kind), rows[size_t(kind)]), 0u)
            << Utf16ToUtf8(LastMessage());
    }
    // Getting the catalogue is what starts the upgrade; the checks below look at its result.
    TqmSqlPSMDictionary* catalogue = CatalogueOf(old);
    ASSERT_NE(catalogue, nullptr) << Utf16ToUtf8(LastMessage());
    for (int kind = 0; kind < qmSqlCatalogueKindCount; ++kind)
    {
        const auto k = TqmSqlCatalogueKind(kind);
        SCOPED_TRACE(kind);
        TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
        ASSERT_EQ(old->TableGetDictionary(qmSqlCatalogueTableName(k), qmSqlSystemPassword, dictionary), 0u);
        TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
        // The layout is checked as well as the rows, since an old table left unchanged could still
        // return its contents.
        EXPECT_EQ(fields->FieldDescriptor(fields->GetFieldFromName(u"Name"))->FieldType(), qmtNullString);
        // Triggers need one index more than the other kinds, as they are also listed by target.
        EXPECT_GE(dictionary->IndicesDescriptor()->IndexCount(), k == ckTriggers ? 3 : 2);
        qmFree(dictionary);
        for (const TOldRow& row : rows[size_t(kind)])
        {
            // Looking "One" up as "ONE" shows that the upgraded name index ignores case.
            EXPECT_EQ(LoadRoutine(*catalogue, k, CharUpper(row.Name)), row.Code);
            TqmSqlPSMDictionaryLock lock(*catalogue);
            std::u16string description, source, target;
            EXPECT_TRUE(k == ckTriggers ? catalogue->TriggerQueryInfo(row.Name, target, description, source)
                        : k == ckFunctions ? catalogue->FunctionQueryInfo(row.Name, description, source)
                        : k == ckViews     ? catalogue->ViewQueryInfo(row.Name, description, source)
                                           : catalogue->ProcedureQueryInfo(row.Name, description, source));
            EXPECT_EQ(source, row.Source);
            // The description was written by BuildOldCatalogueTable, as "old One" for the first
            // row, and must come through the upgrade too.
            EXPECT_EQ(description, u"old " + row.Name);
        }
    }
}

TEST_F(CatalogueRoutinesTest, TwoSessionsOnTwoThreadsStoreLoadAndDropAtOnce)
{
    constexpr int cRounds = 12;
    const TStoredRoutine f = ParseRoutine(kKinds[1].First);
    // Both threads pass four meeting points per round: after storing, after checking, after
    // dropping, and after checking again. Without them one thread could look for the other's
    // function too early or too late.
    std::barrier sync(2);
    std::atomic<int> wrong{0};
    // Each thread writes only to its own vector, and both are read after the joins, so they need
    // no lock. The counter is shared and is therefore atomic.
    std::vector<std::u16string> failures[2];
    auto work = [&](int aThread)
    {
        TqmAbstractSession* session = nullptr;
        TqmAbstractDatabase* database = nullptr;
        // A failed opening is counted but does not return: the null database makes the first round
        // throw, and the handler then leaves the barrier properly.
        if (fEngine->SessionOpen(session, aThread == 0 ? u"a" : u"b", u"", u"thread", 0) != 0 ||
            session->DatabaseOpen(database, u"Path", u"/sql/", nullptr, omReadWrite, smShared, 0) != 0)
            ++wrong;
        const std::u16string own = aThread == 0 ? u"a" : u"b";
        const std::u16string other = aThread == 0 ? u"b" : u"a";
        for (int i = 0; i < cRounds; ++i)
        {
            const std::u16string suffix = IntToStr(i);
            try
            {
                TqmSqlPSMDictionary* catalogue = database ? CatalogueOf(database) : nullptr;
                if (!catalogue) throw Exception(u"no catalogue");
                std::vector<uint8_t> bytes = f.Bytes;
                // The added byte makes the code differ by thread and round: round 3 appends 3 in
                // the first thread and 103 in the second. A load that returned another row's bytes
                // would show.
                bytes.push_back(uint8_t(aThread * 100 + i));
                StoreRoutine(*catalogue, ckFunctions, own + suffix, bytes, own);
                if (LoadRoutine(*catalogue, ckFunctions, own + suffix) != bytes) ++wrong;
                sync.arrive_and_wait();
                // The other session's function of this round is seen at the next statement.
                catalogue = CatalogueOf(database);
                if (!catalogue || !RoutineExists(*catalogue, ckFunctions, other + suffix)) ++wrong;
                // Neither thread may drop its function before the other has looked for it.
                sync.arrive_and_wait();
                if (i % 2 == 0) DropRoutine(*catalogue, ckFunctions, own + suffix);
                sync.arrive_and_wait();
                catalogue = CatalogueOf(database);
                // The other thread follows the same rule, so its function must be gone in an even
                // round and still there in an odd one.
                if (RoutineExists(*catalogue, ckFunctions, other + suffix) != (i % 2 != 0)) ++wrong;
                sync.arrive_and_wait();
            }
            catch (const std::exception& error)
            {
                failures[aThread].push_back(Utf8ToUtf16(error.what()));
                ++wrong;
                // Leaving the barrier for good lowers the number it waits for. A plain break would
                // leave the other thread waiting for an arrival that does not come.
                sync.arrive_and_drop();
                break;
            }
        }
        if (session && session->Close() != 0) ++wrong;
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0) << (failures[0].empty() ? "" : Utf16ToUtf8(failures[0].front()))
                               << (failures[1].empty() ? "" : Utf16ToUtf8(failures[1].front()));
    TqmSqlPSMDictionaryLock lock(*fCatalogue);
    // Odd rounds keep their function: 1, 3, 5, 7, 9 and 11 leave six for each thread, twelve
    // together. The total equals cRounds because cRounds is even; 13 rounds would still leave
    // twelve.
    EXPECT_EQ(fCatalogue->FunctionList()->Count(), cRounds);
}

} // namespace
} // namespace qm::sqltest
