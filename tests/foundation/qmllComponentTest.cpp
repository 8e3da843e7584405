/*
 * Exercises the component layer from the bottom up: class records and ownership, links between
 * components and the notifications sent along them, the state machine that opens and closes
 * components, and the settings and logs built on it. Test classes override virtual hooks and write
 * what happens into the shared lists gDestroyed and gTrace, which the tests compare with the
 * expected order. Both lists outlive a test and have to be cleared first; the ComponentTest
 * fixture does this for gTrace. Components made with qmNew and no owner have to be freed by the
 * test.
 */
#include "foundation/qmllComponent.h"

#include "foundation/qmllExceptionData.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// Class records and the component model

std::vector<std::u16string> gDestroyed;

// Logs its name from its own destructor body, which runs before the TComponent destructor. The
// name is therefore still readable, and an owner appears in gDestroyed before the parts it owns,
// because those are destroyed after this body.
class TTestPart : public TComponent
{
    QM_CLASS(TTestPart)

  public:
    using TComponent::TComponent;
    ~TTestPart() override { gDestroyed.push_back(Name()); }
};
class TTestSpecialPart : public TTestPart
{
    QM_CLASS(TTestSpecialPart)

  public:
    using TTestPart::TTestPart;
};
QM_CLASS_INFO(TTestPart, TComponent)
QM_CLASS_INFO(TTestSpecialPart, TTestPart)

TTestPart* NewPart(TComponent* aOwner, const std::u16string& aName)
{
    auto* p = qmNew<TTestPart>(aOwner);
    p->SetName(aName);
    return p;
}

TEST(ClassRecords, ParentsNamesAndTheClassRegistry)
{
    TqmClass special = TTestSpecialPart::StaticClass();
    EXPECT_EQ(special->ClassName(), u"TTestSpecialPart");
    EXPECT_EQ(special->ClassParent(), TTestPart::StaticClass());
    EXPECT_TRUE(special->InheritsFrom(TComponent::StaticClass()));
    EXPECT_TRUE(special->InheritsFrom(special));
    EXPECT_FALSE(TTestPart::StaticClass()->InheritsFrom(special));
    EXPECT_EQ(TComponent::StaticClass()->ClassParent(), nullptr);

    TTestSpecialPart part(nullptr);
    // Asking through a base reference shows that the class record follows the object's dynamic
    // type and not the type of the reference.
    TComponent& asBase = part;
    EXPECT_EQ(asBase.ClassType(), special);
    EXPECT_EQ(asBase.ClassName(), u"TTestSpecialPart");

    // A class record alone does not put the class in the registry; that takes RegisterClass. The
    // registry outlives the test, so the class is taken out again at the end. Lookups ignore case,
    // and a missing name gives null from GetClass but raises EClassNotFound from FindClass.
    EXPECT_EQ(GetClass(u"TTestSpecialPart"), nullptr);
    RegisterClass(special);
    RegisterClass(special); // the same class again is no error
    EXPECT_EQ(GetClass(u"ttestspecialpart"), special);
    EXPECT_EQ(FindClass(u"TTestSpecialPart"), special);
    UnRegisterClass(special);
    EXPECT_EQ(GetClass(u"TTestSpecialPart"), nullptr);
    try
    {
        FindClass(u"TNoSuchClass");
        ADD_FAILURE() << "found";
    }
    catch (const EClassNotFound& e)
    {
        EXPECT_EQ(e.Message(), u"Class TNoSuchClass not found");
    }
}

TEST(ComponentModel, OwnersDestroyWhatTheyOwn)
{
    gDestroyed.clear();
    auto* form = NewPart(nullptr, u"Form");
    auto* engine = NewPart(form, u"Engine");
    auto* session = NewPart(form, u"Session");
    NewPart(session, u"Database");
    ASSERT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(form->Components(1), session);
    EXPECT_EQ(session->Owner(), form);
    EXPECT_EQ(form->FindComponent(u"SESSION"), session);
    EXPECT_EQ(form->FindComponent(u"Database"), nullptr); // owned by the session, not the form
    EXPECT_EQ(form->FindComponent(u""), nullptr);

    // A component destroyed on its own leaves its owner's list.
    qmFreeAndNil(engine);
    EXPECT_EQ(form->ComponentCount(), 1);
    EXPECT_EQ(gDestroyed, std::vector<std::u16string>{u"Engine"});

    gDestroyed.clear();
    // One call takes down the whole tree: the form owns the session, which owns the database.
    // Freeing one of the inner parts afterwards would be a double free.
    qmFreeAndNil(form);
    EXPECT_EQ(gDestroyed, (std::vector<std::u16string>{u"Form", u"Session", u"Database"}));
}

TEST(ComponentModel, StateFlags)
{
    TTestPart form(nullptr);
    auto* child = NewPart(&form, u"Child");
    // By default the flag is passed on to owned components. With false as second argument only the
    // component itself changes, which is why the child stays in design state below.
    form.SetDesigning(true);
    EXPECT_TRUE(form.IsDesigning());
    EXPECT_TRUE(child->IsDesigning());
    form.SetDesigning(false, false);
    EXPECT_FALSE(form.IsDesigning());
    EXPECT_TRUE(child->IsDesigning());

    // BeginLoading is ended by Loaded and Updating by Updated. After both pairs only csDesigning
    // may remain, so each closing call has to remove exactly its own flag.
    child->BeginLoading();
    EXPECT_TRUE(child->IsLoading());
    child->Loaded();
    EXPECT_FALSE(child->IsLoading());
    child->Updating();
    EXPECT_TRUE(child->IsUpdating());
    child->Updated();
    EXPECT_EQ(child->ComponentState(), TComponentState(csDesigning));

    // The destroying mark reaches the owned child before anything is freed. Both objects still
    // exist here; the form's destructor at the end of the scope then frees the child.
    form.BeforeDestruction();
    EXPECT_TRUE(form.IsDestroying());
    EXPECT_TRUE(child->IsDestroying());
}

// ---------------------------------------------------------------------------------------------------
// Engine components

// Trace of hooks and notifications, shared by the test components.
std::vector<std::u16string> gTrace;

// Records the notifications it gets, both in its own list and in the shared trace, and can be told
// to fail on one operation. Tests link it to other components to observe what they send and in
// which order.
class TTestComponent : public TqmComponent
{
    QM_CLASS(TTestComponent)

  public:
    using TqmComponent::TqmComponent;

    // Raised from Notify for that operation, after the base handling.
    TqmNotifyOp raiseOn = 0;
    std::vector<TqmNotifyOp> received;
    TStringList captions;

    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override
    {
        // The two traversal operations are left out, so the lists hold only the operations the
        // tests compare. The trace shows the operation as one character added to '0', which reads
        // as a digit only up to 9: qmnoAliasesChanged appears as "notify8".
        if (aOp != qmnoIterate && aOp != qmnoBroadcast)
        {
            received.push_back(aOp);
            gTrace.push_back(Name() + u":notify" + std::u16string(1, char16_t(u'0' + aOp)));
        }
        // The record above is made first, so a receiver that fails still counts as told. The throw
        // comes before the base handling, so this component has not reacted to the operation, for
        // instance unlinked itself on qmnoDestroying, when the sender sees the exception. Tests
        // set raiseOn back to 0 to end the failures.
        if (aOp == raiseOn) throw EqmBaseException(u"receiver failed");
        TqmComponent::Notify(aSender, aOp, aParam);
    }
    // Each line of captions has the form name=value. This method returns the left sides and
    // GetStatsValues the right sides of the same lines in the same order, so "Sessions=3" gives
    // the caption "Sessions" and the value "3" under one index.
    void GetStatsCaptions(TStrings& aList) override
    {
        for (int i = 0; i < captions.Count(); ++i)
            aList.Add(captions.Names(i));
    }
    void GetStatsValues(TStrings& aList) override
    {
        for (int i = 0; i < captions.Count(); ++i)
            aList.Add(captions.ValueFromIndex(i));
    }
};
class TTestOtherComponent : public TTestComponent
{
    QM_CLASS(TTestOtherComponent)

  public:
    using TTestComponent::TTestComponent;
};

// Keeps what it is given in a list so that tests can compare it. The time parameter is not stored,
// so the results do not depend on the clock.
class TTestLog : public TqmBaseLog
{
    QM_CLASS(TTestLog)

  public:
    using TqmBaseLog::TqmBaseLog;

    struct Entry
    {
        std::u16string text;
        uint32_t number;
        TqmLogPriority priority;
        std::u16string category;
        int32_t bias;
    };
    std::vector<Entry> entries;

    // Stores the length instead of the bytes: "blk" with 3 bytes becomes "blk+3". The length is
    // one character added to '0', so it reads as a number for blocks of up to 9 bytes.
    void WriteBlock(const std::u16string& S, const void*, size_t BufLen, uint32_t aMsgNumber,
                    TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime,
                    int32_t aWhenBias) override
    {
        entries.push_back({S + u"+" + std::u16string(1, char16_t(u'0' + BufLen)), aMsgNumber, aPriority,
                           aCategory, aWhenBias});
    }
    void WriteString(const std::u16string& aMsg, uint32_t aMsgNumber, TqmLogPriority aPriority,
                     const std::u16string& aCategory, TDateTime, int32_t aWhenBias) override
    {
        entries.push_back({aMsg, aMsgNumber, aPriority, aCategory, aWhenBias});
    }
    // Formats on arrival, so the entry holds the finished text: "%s=%d" with a and 1 is stored as
    // "a=1".
    void WriteString(const std::u16string& aMsg, std::initializer_list<FormatArg> aArgs, uint32_t aMsgNumber,
                     TqmLogPriority aPriority, const std::u16string& aCategory, TDateTime,
                     int32_t aWhenBias) override
    {
        entries.push_back({Format(aMsg, aArgs), aMsgNumber, aPriority, aCategory, aWhenBias});
    }
    void WriteStrings(const TqmUnicodeStrings& Msgs, uint32_t aMsgNumber, TqmLogPriority aPriority,
                      const std::u16string& aCategory, TDateTime, int32_t aWhenBias) override
    {
        for (const auto& m : Msgs)
            entries.push_back({m, aMsgNumber, aPriority, aCategory, aWhenBias});
    }
    void WriteLogData(IqmLogData*) override {}
};

// State component whose hooks trace their call and fail on request. The flags are public so that a
// test can switch them between two calls, for example let an open succeed and only the following
// close fail.
class TTestState : public TqmStateComponent
{
    QM_CLASS(TTestState)

  public:
    explicit TTestState(TComponent* aOwner, const std::u16string& aName = {}) : TqmStateComponent(aOwner)
    {
        SetName(aName);
    }

    std::vector<TqmComponent*> needs;
    bool failStarting = false;
    bool failInitializing = false;
    bool failStopping = false;
    bool failDeactivating = false;
    bool showStats = false;

    bool DependsOn(TqmComponent* aComponent) override
    {
        return std::find(needs.begin(), needs.end(), aComponent) != needs.end();
    }
    bool ShowsUptime() override { return showStats; }
    bool ShowsLastStartError() override { return showStats; }
    // Sets the start time directly, so that uptime can be tested without opening the component or
    // waiting.
    void StartedAt(TDateTime aWhen) { scStartTime = aWhen; }

  protected:
    // The trace entry is written before the throw, so a hook that fails still shows up in the
    // expected sequences. The same holds for the three hooks below.
    void DoInitializing() override
    {
        gTrace.push_back(Name() + u":DoInitializing");
        if (failInitializing) throw EqmBaseException(15520, u"cannot initialize");
    }
    void DoDeactivating() override
    {
        gTrace.push_back(Name() + u":DoDeactivating");
        if (failDeactivating) throw EqmBaseException(15520, u"cannot deactivate");
    }
    void DoStarting() override
    {
        gTrace.push_back(Name() + u":DoStarting");
        if (failStarting) throw EqmBaseException(15520, u"cannot start");
    }
    void DoStopping() override
    {
        gTrace.push_back(Name() + u":DoStopping");
        if (failStopping) throw EqmBaseException(15520, u"cannot stop");
    }
    void StateChanged(TqmState aOld, TqmState aNew) override
    {
        gTrace.push_back(Name() + u":" + qmStateText(aOld) + u">" + qmStateText(aNew));
        TqmStateComponent::StateChanged(aOld, aNew);
    }
};

QM_CLASS_INFO(TTestComponent, TqmComponent)
QM_CLASS_INFO(TTestOtherComponent, TTestComponent)
QM_CLASS_INFO(TTestLog, TqmBaseLog)
QM_CLASS_INFO(TTestState, TqmStateComponent)

TTestComponent* NewComponent(const std::u16string& aName, TComponent* aOwner = nullptr)
{
    auto* c = qmNew<TTestComponent>(aOwner);
    c->SetName(aName);
    return c;
}

// The names of the components in an iteration list, in list order.
std::vector<std::u16string> Names(TqmIterationList& aList)
{
    std::vector<std::u16string> r;
    for (int32_t i = 0; i < aList.Count(); ++i)
        r.push_back(aList.Component(i)->GetDisplayName());
    return r;
}

// Gives each test an empty trace and no pending exception message. A message left by an earlier
// test could otherwise be taken up by the next exception built from a code alone.
class ComponentTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        gTrace.clear();
        EqmBaseException::qmSetMessage(0, u"");
    }
};

TEST_F(ComponentTest, ExceptionMessagesNameTheComponent)
{
    TTestComponent named(nullptr);
    named.SetName(u"SqlEngine1");
    TTestComponent unnamed(nullptr);
    struct Case
    {
        const char* name;
        EqmComponentException e;
        std::u16string message;
    };
    // Three parts make up a message: who raised it, the text, and the code in hex and decimal, as
    // in $3C8A = 15498. A null component is shown as "<nil pointer>", one without a name by its
    // class, and an exception without a code ends in "[no error code]".
    const Case cases[] = {
        {"nil, code", EqmComponentException(nullptr, 15498),
         u"QumraDB: <nil pointer>: Incompatible stream [$3C8A/15498]"},
        {"named, text", EqmComponentException(&named, u"boom"), u"QumraDB: SqlEngine1: boom [no error code]"},
        {"unnamed, text with arguments", EqmComponentException(&unnamed, u"%d rows", {3}),
         u"QumraDB: <unnamed TTestComponent instance>: 3 rows [no error code]"},
        {"code and text", EqmComponentException(&named, 15503, u"Unknown %s engine: \"%s\"", {u"Key", u"X"}),
         u"QumraDB: SqlEngine1: Unknown Key engine: \"X\" [$3C8F/15503]"},
        {"infos leave the text", EqmComponentException(&named, 15520, u"bad<[--!Table=qzsc!--]>"),
         u"QumraDB: SqlEngine1: bad [$3CA0/15520]"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.e.Message(), c.message);
    }
    // The part between "<[--!" and "!--]>" is cut from the message and kept as name and value. The
    // index points at the last row, so it has to move when rows are added before it.
    EXPECT_EQ(cases[4].e.CustomInfos().Values(u"Table"), u"qzsc");

    // The code-only form takes the pending message left for its code and leaves it in place.
    EqmBaseException::qmSetMessage(15498, u"Stream version %d is unknown", {7});
    EqmComponentException pending(&named, 15498);
    EXPECT_EQ(pending.Message(), u"QumraDB: SqlEngine1: Stream version 7 is unknown [$3C8A/15498]");
    // Hands back the code and the bare text, without the prefix and the code suffix that Message()
    // adds.
    uint32_t code;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    EXPECT_EQ(code, 15498u);
    EXPECT_EQ(message, u"Stream version 7 is unknown");
    // A pending message applies only to its own code. For 15461 it is passed over, and the message
    // has the standard text of that code.
    EqmComponentException other(&named, 15461);
    EXPECT_EQ(
        other.Message(),
        u"QumraDB: SqlEngine1: The operation could not be completed in the allotted time. [$3C65/15461]");
}

TEST_F(ComponentTest, RaiseHelpersUseTheClassesExceptionClass)
{
    TTestComponent plain(nullptr);
    TTestLog log(nullptr);
    TTestState state(nullptr, u"Engine");
    EXPECT_NO_THROW(state.CheckComponentError(0));
    try
    {
        state.CheckComponentError(15461);
        ADD_FAILURE();
    }
    catch (const EqmStateComponentException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15461u);
        // rfind with start position 0 can match only at index 0, so this tests for the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(e.Message().rfind(u"QumraDB: Engine: ", 0), 0u);
    }
    try
    {
        plain.RaiseComponentError(u"x");
        ADD_FAILURE();
    }
    catch (const EqmComponentException& e)
    {
        EXPECT_STREQ(e.ClassName(), "EqmComponentException");
    }
    EXPECT_THROW(log.RaiseComponentError(9729, u"y"), EqmBaseLogException);
}

TEST_F(ComponentTest, DestroyingUnlinksEveryDependent)
{
    TTestComponent* a = NewComponent(u"A");
    TTestComponent* b = NewComponent(u"B");
    TTestComponent* c = NewComponent(u"C");
    a->LinkMutually(b);
    a->LinkMutually(c);
    b->LinkMutually(c);
    a->LinkMutually(b); // a link exists once
    // Links to itself and to null are ignored, and so is the repeated link to b. That leaves b and
    // c, hence a count of 2.
    a->LinkDependent(a);
    a->LinkDependent(nullptr);
    EXPECT_EQ(a->DependentCount(), 2);
    qmFreeAndNil(a);
    EXPECT_EQ(b->received, std::vector<TqmNotifyOp>{qmnoDestroying}); // told once
    EXPECT_EQ(b->DependentCount(), 1);
    EXPECT_TRUE(b->IsLinked(c));
    EXPECT_TRUE(c->IsLinked(b));
    EXPECT_EQ(c->DependentCount(), 1);
    qmFreeAndNil(b);
    qmFreeAndNil(c);
}

// In contrast to the next test, one failing receiver must not keep the others from being told
// here, because they would go on holding a pointer to a component that is about to vanish. The
// exception is passed on only after the whole list is done.
TEST_F(ComponentTest, DestroyingTellsEveryDependentEvenWhenOneRaises)
{
    TTestComponent* a = NewComponent(u"A");
    TTestComponent* dependents[3] = {NewComponent(u"B"), NewComponent(u"C"), NewComponent(u"D")};
    for (TTestComponent* d : dependents)
        a->LinkMutually(d);
    dependents[1]->raiseOn = qmnoDestroying; // raises before its base handling unlinks it

    // Keeps the address, so that the checks below do not depend on whether qmFreeAndNil has
    // already cleared a when the exception arrives.
    TTestComponent* doomed = a;
    EXPECT_THROW(qmFreeAndNil(a), EqmBaseException);
    for (TTestComponent* d : dependents)
    {
        EXPECT_EQ(d->received, std::vector<TqmNotifyOp>{qmnoDestroying});
        EXPECT_FALSE(d->IsLinked(doomed)) << std::string(d->Name().begin(), d->Name().end());
    }
    // The list is empty even though one receiver threw before unlinking itself, so the sender
    // removes the leftover link on its own.
    EXPECT_EQ(doomed->DependentCount(), 0);
    // The refused destruction leaves the component alive; finishing it tells nobody again.
    delete doomed;
    for (TTestComponent* d : dependents)
    {
        EXPECT_EQ(d->received.size(), 1u);
        qmFree(d);
    }
}

TEST_F(ComponentTest, OtherNotificationsStopAtTheFirstFailure)
{
    TTestComponent* a = NewComponent(u"A");
    TTestComponent* b = NewComponent(u"B");
    TTestComponent* c = NewComponent(u"C");
    a->LinkMutually(b);
    a->LinkMutually(c);
    // The walk goes from the highest address down.
    TTestComponent* last = reinterpret_cast<uintptr_t>(b) > reinterpret_cast<uintptr_t>(c) ? b : c;
    // Despite its name this is the receiver that is told first, as it has the higher address. Its
    // failure therefore ends the walk before the other one hears anything, whichever way the
    // allocator placed the two.
    last->raiseOn = qmnoClose;
    EXPECT_THROW(a->NotifyDependents(qmnoClose, nullptr, nullptr), EqmBaseException);
    TTestComponent* other = last == b ? c : b;
    EXPECT_TRUE(other->received.empty());
    // aExclude is left out.
    last->raiseOn = 0;
    a->NotifyDependents(qmnoClose, nullptr, last);
    EXPECT_EQ(other->received, std::vector<TqmNotifyOp>{qmnoClose});
    // This one entry dates from the failed call above, where it was recorded before the throw. The
    // second call excluded this component and added nothing.
    EXPECT_EQ(last->received, std::vector<TqmNotifyOp>{qmnoClose});
    qmFreeAndNil(a);
    qmFreeAndNil(b);
    qmFreeAndNil(c);
}

TEST_F(ComponentTest, IterationAndBroadcastVisitEachReachableComponentOnce)
{
    // Engine - Session - Database - Cursor, a second cursor with the same display name as the first,
    // and an "Other" component in the middle of a second path.
    TTestComponent* engine = NewComponent(u"Engine");
    TTestComponent* session = NewComponent(u"Session");
    TTestComponent* database = NewComponent(u"Database");
    TTestComponent* cursor = NewComponent(u"Cursor");
    TTestComponent* twin = NewComponent(u"Twin");
    // Equals "Cursor" when case is ignored, so the two components count as one in a traversal.
    twin->SetDisplayName(u"CURSOR");
    auto* other = qmNew<TTestOtherComponent>(nullptr);
    other->SetName(u"Other");
    TTestComponent* behind = NewComponent(u"Behind");
    TTestComponent* lonely = NewComponent(u"Lonely");
    engine->LinkMutually(session);
    session->LinkMutually(database);
    database->LinkMutually(cursor);
    database->LinkMutually(twin);
    engine->LinkMutually(other);
    other->LinkMutually(behind);

    std::unique_ptr<TqmIterationList> single(lonely->IterateDependents());
    EXPECT_EQ(Names(*single), std::vector<std::u16string>{u"Lonely"});

    // Starting at the far end still reaches the whole net, because mutual links can be followed
    // both ways. The result is ordered by display name and not by distance, and holds "Cursor"
    // once although two components answer to it.
    std::unique_ptr<TqmIterationList> all(cursor->IterateDependents());
    EXPECT_EQ(Names(*all), (std::vector<std::u16string>{u"Behind", u"Cursor", u"Database", u"Engine",
                                                        u"Other", u"Session"}));
    // Class names to leave out are matched without regard to case. "Behind" vanishes as well,
    // since the only path to it leads through the component left out.
    std::unique_ptr<TqmIterationList> some(cursor->IterateDependentsEx({u"ttestothercomponent"}));
    EXPECT_EQ(Names(*some), (std::vector<std::u16string>{u"Cursor", u"Database", u"Engine", u"Session"}));

    gTrace.clear();
    int32_t param = 0;
    session->Broadcast(qmnoAliasesChanged, &param, {u"TTestOtherComponent"});
    std::map<std::u16string, int> told;
    for (TTestComponent* c :
         {engine, session, database, cursor, twin, behind, static_cast<TTestComponent*>(other)})
        for (TqmNotifyOp op : c->received)
            if (op == qmnoAliasesChanged) ++told[c->Name()];
    // Cursor and twin share a display name: whichever is reached first stands for both. The other
    // component and what lies behind it are ignored.
    const std::u16string reached = told.count(u"Cursor") ? u"Cursor" : u"Twin";
    EXPECT_EQ(told, (std::map<std::u16string, int>{
                        {reached, 1}, {u"Database", 1}, {u"Engine", 1}, {u"Session", 1}}));
    // A component hears it after the components reached through it.
    auto position = [](const std::u16string& s)
    { return std::find(gTrace.begin(), gTrace.end(), s + u":notify8") - gTrace.begin(); };
    // A name missing from the trace gets the position one past the end, so it fails as the left
    // side. The order of Engine and Database is left open, because it depends on their addresses.
    EXPECT_LT(position(reached), position(u"Database"));
    EXPECT_LT(position(u"Database"), position(u"Session"));
    EXPECT_LT(position(u"Engine"), position(u"Session"));

    for (TTestComponent* c : {engine, session, database, cursor, twin, behind, lonely})
        qmFree(c);
    qmFree(other);
}

TEST_F(ComponentTest, IterationKeepsTheCallersListWhenAReceiverFails)
{
    TTestComponent* a = NewComponent(u"A");
    TTestComponent* b = NewComponent(u"B");
    a->LinkMutually(b);
    b->raiseOn = qmnoIterate;
    auto* list = qmNew<TqmIterationList>();
    // The list belongs to the caller here, in contrast to the calls without an argument, which
    // return a new one. The failure must neither free it nor leave it unusable; b raises on
    // qmnoIterate, the operation that gathers the components.
    EXPECT_THROW(a->IterateDependents(list), EqmBaseException);
    // Still the caller's, alive and usable.
    EXPECT_GE(list->Count(), 1);
    qmFree(list);
    b->raiseOn = 0;
    qmFree(a);
    qmFree(b);
}

TEST_F(ComponentTest, AReceiverMayFreeAnotherDependentDuringANotification)
{
    // Each of two dependents frees the other when it is told. The list is ordered by address, so
    // either may come first; whichever does frees the other, which must then be skipped, not told.
    class TFreeing : public TTestComponent
    {
      public:
        using TTestComponent::TTestComponent;
        TFreeing* victim = nullptr;
        void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override
        {
            if (aOp == qmnoAliasesChanged && victim)
            {
                // Cuts the pointer back to this object first, so the component being destroyed
                // cannot free the one that is destroying it. qmFreeAndNil then clears this
                // object's own pointer, and the survivor ends with null.
                victim->victim = nullptr;
                qmFreeAndNil(victim);
            }
            TTestComponent::Notify(aSender, aOp, aParam);
        }
    };
    TTestComponent* hub = NewComponent(u"Hub");
    auto* first = qmNew<TFreeing>(nullptr);
    first->SetName(u"First");
    auto* last = qmNew<TFreeing>(nullptr);
    last->SetName(u"Last");
    hub->LinkMutually(first);
    hub->LinkMutually(last);
    first->victim = last;
    last->victim = first;
    gTrace.clear();
    // The dependents change while the hub is walking through them. Calling through a list copied
    // at the start, without checking it again, would reach a freed component.
    hub->NotifyDependents(qmnoAliasesChanged, nullptr, nullptr);
    const auto told = [](const char16_t* aName) { return std::count(gTrace.begin(), gTrace.end(), aName); };
    EXPECT_EQ(told(u"First:notify8") + told(u"Last:notify8"), 1);
    EXPECT_EQ(hub->DependentCount(), 1);
    // Which of the two is left depends on their addresses, so it is read from the trace; only then
    // is it known which pointer may still be freed.
    TFreeing* survivor = told(u"First:notify8") ? first : last;
    EXPECT_EQ(survivor->victim, nullptr);
    qmFree(survivor);
    qmFree(hub);
}

TEST(ComponentThreads, NotificationsBetweenLinkedComponentsFromManyThreads)
{
    // Mutually linked components notify each other from several threads; nested notifications lock
    // no two dependents lists at once, so neither a deadlock nor a lock-order inversion can arise.
    class TCounting : public TqmComponent
    {
      public:
        using TqmComponent::TqmComponent;
        // Counts in an atomic, since several threads can call Notify on one component at once.
        // TTestComponent would not do here: it appends to plain vectors, one of them shared by all
        // components. Relaxed order suffices because the totals are read after the threads are
        // joined.
        std::atomic<int> heard{0};
        void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override
        {
            if (aOp == qmnoAliasesChanged) heard.fetch_add(1, std::memory_order_relaxed);
            TqmComponent::Notify(aSender, aOp, aParam);
        }
    };
    constexpr int cComponents = 4, cThreads = 4, cRounds = 200;
    std::vector<TCounting*> ring;
    for (int i = 0; i < cComponents; ++i)
    {
        ring.push_back(qmNew<TCounting>(nullptr));
        ring.back()->SetName(u"C" + std::u16string(1, char16_t(u'0' + i)));
    }
    // Closes the ring: 0-1, 1-2, 2-3 and 3-0, so each component has two neighbours and nested
    // notifications can come round from both sides.
    for (int i = 0; i < cComponents; ++i)
        ring[size_t(i)]->LinkMutually(ring[size_t((i + 1) % cComponents)]);
    std::vector<std::thread> threads;
    // The thread number is captured by value; by reference the threads would read the loop
    // variable while it changes.
    for (int t = 0; t < cThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int r = 0; r < cRounds; ++r)
                {
                    TCounting* from = ring[size_t((t + r) % cComponents)];
                    if (r % 2)
                        from->Broadcast(qmnoAliasesChanged, nullptr, {});
                    else
                        from->NotifyDependents(qmnoAliasesChanged, nullptr, nullptr);
                    // Links come and go while others notify.
                    TCounting* next = ring[size_t((t + r + 1) % cComponents)];
                    // One thread alone takes links out and puts them back, in rounds 0, 7, 14 up
                    // to 196, which makes 29 times. The two components are neighbours in the ring,
                    // so the ring is whole again after each turn.
                    if (t == 0 && r % 7 == 0)
                    {
                        from->UnlinkMutually(next);
                        from->LinkMutually(next);
                    }
                }
            });
    for (auto& thread : threads)
        thread.join();
    int heard = 0;
    for (TCounting* c : ring)
        heard += c->heard.load();
    // The total varies with the timing, so only a lower bound is tested. There are 4 * 200 = 800
    // calls, and with two neighbours per component a call normally counts more than once.
    EXPECT_GT(heard, cThreads * cRounds);
    for (TCounting* c : ring)
        qmFree(c);
}

TEST_F(ComponentTest, DisplayNames)
{
    struct Case
    {
        const char16_t* name;
        const char16_t* display;
        const char16_t* shown;
        bool stored;
    };
    // The name shown is the first that is not empty of display name, component name and class
    // name. It needs storing only when it is set and differs from both the name and the class
    // name, ignoring case: "ENGINE1" for "Engine1" is shown as typed but not stored.
    const Case cases[] = {
        {u"", u"", u"TTestComponent", false},
        {u"Engine1", u"", u"Engine1", false},
        {u"Engine1", u"ENGINE1", u"ENGINE1", false},
        {u"Engine1", u"ttestcomponent", u"ttestcomponent", false},
        {u"Engine1", u"Main engine", u"Main engine", true},
    };
    for (const Case& c : cases)
    {
        TTestComponent comp(nullptr);
        comp.SetName(c.name);
        comp.SetDisplayName(c.display);
        EXPECT_EQ(comp.GetDisplayName(), c.shown);
        EXPECT_EQ(comp.IsDisplayNameStored(), c.stored);
    }
    EXPECT_EQ(TqmComponent::VersionText(), u"4.5028 (Linux x86-64)");
}

TEST_F(ComponentTest, InfoObjectsAndCreateInstance)
{
    TTestState* state = qmNew<TTestState>(nullptr, u"Engine");
    TqmIntf<IInterface> intf;
    const TGUID otherClass{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // A class id other than CLSID_qmComponentInfo is refused, and so is the right id when the
    // third argument is not null. After both refusals the output pointer has to be empty.
    EXPECT_EQ(state->qmcCreateInstance(nullptr, otherClass, nullptr, IqmComponentInfo31000::IID, intf),
              qmE_NOTIMPL);
    EXPECT_FALSE(intf);
    EXPECT_EQ(
        state->qmcCreateInstance(nullptr, CLSID_qmComponentInfo, state, IqmComponentInfo31000::IID, intf),
        qmE_NOTIMPL);
    EXPECT_FALSE(intf);
    ASSERT_EQ(state->qmcCreateInstance(nullptr, CLSID_qmComponentInfo, nullptr,
                                       IqmStateComponentInfo31000::IID, intf),
              qmS_OK);
    auto* stateInfo = dynamic_cast<IqmStateComponentInfo31000*>(intf.get());
    ASSERT_NE(stateInfo, nullptr);
    state->Open();
    // The info object was made before the component was opened and still reports the new state, so
    // it does not work from a copy taken at creation.
    EXPECT_EQ(stateInfo->GetState(), qmsStarted);
    TqmIntf<TqmComponentInfo> info = state->GetComponentInfo();
    EXPECT_EQ(state->GetComponentInfo(), info); // one info object
    EXPECT_EQ(info->GetName(), u"Engine");
    EXPECT_EQ(info->GetClassName(), u"TTestState");
    EXPECT_FALSE(dynamic_cast<IqmLoggableComponentInfo31000*>(info.get())->GetLogEnabled());

    TTestComponent plain(nullptr);
    // TTestComponent has no states, so its info object lacks the state interface. The class id is
    // a known one, hence qmE_NOINTERFACE and not qmE_NOTIMPL.
    EXPECT_EQ(plain.qmcCreateInstance(nullptr, CLSID_qmComponentInfo, nullptr,
                                      IqmStateComponentInfo31000::IID, intf),
              qmE_NOINTERFACE);

    // The info object outlives its component without reaching it.
    qmFreeAndNil(state);
    EXPECT_THROW(info->GetName(), EqmComponentException);
}

TEST_F(ComponentTest, ComponentIdsAreCheckedOnLookup)
{
    TTestComponent* c = NewComponent(u"C");
    TqmBaseID id = c->GetComponentID();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(c->GetComponentID(), id);
    EXPECT_EQ(TqmComponent::LookupByComponentID(id), c);
    EXPECT_EQ(TqmComponent::LookupByComponentID(0), nullptr);
    qmFreeAndNil(c);
    // An id that outlives its component raises and does not return a stale pointer. The same goes
    // for a number that belongs to no component, whereas 0 stands for none and gives null.
    EXPECT_THROW(TqmComponent::LookupByComponentID(id), EInvalidCast);
    EXPECT_THROW(TqmComponent::LookupByComponentID(0x7FFFFFF0), EInvalidCast);
}

TEST_F(ComponentTest, RegistryOfComponentClasses)
{
    // This registry is separate from the one behind GetClass: here a second registration of a
    // class is an error, there it is not. The counts below assume an empty registry at the start,
    // so a test has to unregister what it adds.
    TqmRegisterableComponent::RegisterClass(TTestLog::StaticClass());
    TqmRegisterableComponent::RegisterClass(TTestState::StaticClass());
    try
    {
        TqmRegisterableComponent::RegisterClass(TTestLog::StaticClass());
        ADD_FAILURE();
    }
    catch (const EqmBaseLogException& e)
    {
        EXPECT_EQ(e.Message(),
                  u"QumraDB: <nil pointer>: The class \"TTestLog\" is already registered [no error code]");
    }
    EXPECT_EQ(TqmRegisterableComponent::FindRegisteredClass(u"ttestlog"), TTestLog::StaticClass());
    TStringList list;
    TqmRegisterableComponent::GetRegisteredClasses(TqmBaseLog::StaticClass(), list);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Strings(0), u"TTestLog");
    // The list still holds one name from the call before. The result of 2 shows that it is
    // replaced and not appended to.
    TqmRegisterableComponent::GetRegisteredClasses(TqmRegisterableComponent::StaticClass(), list);
    EXPECT_EQ(list.Count(), 2);
    TqmRegisterableComponent::UnregisterClass(TTestLog::StaticClass());
    TqmRegisterableComponent::UnregisterClass(TTestState::StaticClass());
    EXPECT_EQ(TqmRegisterableComponent::FindRegisteredClass(u"TTestLog"), nullptr);
    TqmRegisterableComponent::GetRegisteredClasses(TqmRegisterableComponent::StaticClass(), list);
    EXPECT_EQ(list.Count(), 0);

    // FindClassRecursive walks up the classes in the class registry.
    TTestOtherComponent other(nullptr);
    EXPECT_EQ(other.FindClassRecursive(u"Log"), nullptr);
    RegisterClass(TTestLog::StaticClass());
    // An empty argument finds the class under its own name, once it is in the class registry.
    EXPECT_EQ(TTestLog(nullptr).FindClassRecursive(u""), TTestLog::StaticClass());
    UnRegisterClass(TTestLog::StaticClass());
}

TEST_F(ComponentTest, ExceptionDataDescribesTheComponent)
{
    TTestComponent c(nullptr);
    c.SetName(u"Engine1");
    c.SetDisplayName(u"Main engine");
    c.SetDisplayCategory(u"Server");
    c.captions.Add(u"Sessions=3");
    c.captions.Add(u"Tables=12");
    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"ExceptionData");
    c.GetExceptionData(root.get());
    std::map<std::u16string, std::u16string> values;
    for (int32_t i = 0; i < root->Count(); ++i)
        if (root->Values(i)->GetKind() != edkContainer)
            values[root->Values(i)->GetName()] = root->Values(i)->AsString();
    // The id is compared in decimal, and whatever follows the first space of SelfPtr is cut off.
    EXPECT_EQ(values[u"SelfPtr"].substr(0, values[u"SelfPtr"].find(u' ')),
              Format(u"%d", {int64_t(c.GetComponentID())}));
    EXPECT_EQ(values[u"ClassName"], u"TTestComponent");
    EXPECT_EQ(values[u"DisplayName"], u"Main engine");
    EXPECT_EQ(values[u"DisplayCategory"], u"Server");
    TqmIntf<IqmExceptionDataContainer> stats = root->Values(root->Count() - 1)->AsContainer();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->GetName(), u"Stats");
    ASSERT_EQ(stats->Count(), 2);
    EXPECT_EQ(stats->Values(1)->GetName(), u"Tables");
    EXPECT_EQ(stats->Values(1)->AsString(), u"12");
    EXPECT_TRUE(c.UIStatsVisible());
    EXPECT_FALSE(TTestComponent(nullptr).UIStatsVisible());
    EXPECT_EQ(c.GetDisplayOnlyValue(u"x"), u"(not implemented)");

    // The last row is the edge case: the magnitude of INT64_MIN does not fit into int64_t, so a
    // plain negation would overflow. 999 and 1000 bracket the first separator.
    const std::pair<int64_t, const char16_t*> thousands[] = {{0, u"0"},
                                                             {999, u"999"},
                                                             {1000, u"1,000"},
                                                             {-1234567, u"-1,234,567"},
                                                             {INT64_MIN, u"-9,223,372,036,854,775,808"}};
    for (const auto& [value, text] : thousands)
        EXPECT_EQ(qmFormatThousands(value), text);
}

// ---------------------------------------------------------------------------------------------------
// The state machine

TEST_F(ComponentTest, ActivationTakesTwoStepsWithTheirNotifications)
{
    TTestState state(nullptr, u"S");
    TTestComponent listener(nullptr);
    listener.SetName(u"L");
    state.LinkMutually(&listener);
    int transChanged = 0, stateChanged = 0;
    std::vector<TqmStateTransition> transitions;
    // Reads the transition from inside the handler, because it is back to qmstNone by the time
    // SetActive returns.
    state.SetOnStateTransChanged(
        [&](TqmComponent&)
        {
            ++transChanged;
            transitions.push_back(state.StateTransition());
        });
    state.SetOnStateChanged([&](TqmComponent&) { ++stateChanged; });

    double before = Now();
    state.SetActive(true);
    // Each step has the same shape: dependents hear operation 4 before the hook runs, which gives
    // them the chance to object, and operation 5 after the state has changed. Opening goes through
    // Stopped, so the shape appears twice.
    EXPECT_EQ(gTrace, (std::vector<std::u16string>{u"L:notify4", u"S:DoInitializing", u"S:Inactive>Stopped",
                                                   u"L:notify5", u"L:notify4", u"S:DoStarting",
                                                   u"S:Stopped>Started", u"L:notify5"}));
    // Two calls per step: one when the transition begins and one when it ends.
    EXPECT_EQ(transChanged, 4);
    EXPECT_EQ(transitions,
              (std::vector<TqmStateTransition>{qmstInitializing, qmstNone, qmstStarting, qmstNone}));
    EXPECT_EQ(stateChanged, 2);
    EXPECT_EQ(state.State(), qmsStarted);
    EXPECT_TRUE(state.Active());
    EXPECT_TRUE(state.ActiveRuntime());
    EXPECT_GE(state.StartTime(), before);

    gTrace.clear();
    state.Close();
    EXPECT_EQ(gTrace, (std::vector<std::u16string>{u"L:notify4", u"S:DoStopping", u"S:Started>Stopped",
                                                   u"L:notify5", u"L:notify4", u"S:DoDeactivating",
                                                   u"S:Stopped>Inactive", u"L:notify5"}));
    EXPECT_EQ(state.StartTime(), 0);
    EXPECT_FALSE(state.ActiveRuntime());

    // Stopped is reachable directly; from there Inactive takes one step.
    gTrace.clear();
    state.SetState(qmsStopped);
    EXPECT_EQ(state.State(), qmsStopped);
    EXPECT_TRUE(state.Active());
    state.SetState(qmsInactive);
    EXPECT_EQ(gTrace, (std::vector<std::u16string>{u"L:notify4", u"S:DoInitializing", u"S:Inactive>Stopped",
                                                   u"L:notify5", u"L:notify4", u"S:DoDeactivating",
                                                   u"S:Stopped>Inactive", u"L:notify5"}));
}

TEST_F(ComponentTest, FailingStartLeavesTheComponentInactiveWithItsError)
{
    // The two rounds fail in different steps: with failInit the component never leaves Inactive,
    // otherwise it has already reached Stopped and has to be taken back.
    for (bool failInit : {false, true})
    {
        SCOPED_TRACE(failInit);
        gTrace.clear();
        TTestState state(nullptr, u"S");
        TTestLog log(nullptr);
        state.SetEventLog(&log);
        state.SetEventLogEnabled(true);
        state.showStats = true;
        (failInit ? state.failInitializing : state.failStarting) = true;
        try
        {
            state.Open();
            ADD_FAILURE() << "started";
        }
        catch (const EqmBaseException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15520u);
            EXPECT_EQ(state.LastStartError(), e.Message());
        }
        EXPECT_EQ(state.State(), qmsInactive);
        EXPECT_EQ(state.StateTransition(), qmstNone);
        // Cleaning up undoes what was begun, including the hook that failed: DoStopping follows
        // the failed DoStarting, and DoDeactivating follows the failed DoInitializing. In the
        // first case no state change is traced, since the state was still Inactive.
        std::vector<std::u16string> expected =
            failInit ? std::vector<std::u16string>{u"S:DoInitializing", u"S:DoDeactivating"}
                     : std::vector<std::u16string>{u"S:DoInitializing", u"S:Inactive>Stopped",
                                                   u"S:DoStarting",     u"S:DoStopping",
                                                   u"S:DoDeactivating", u"S:Stopped>Inactive"};
        EXPECT_EQ(gTrace, expected);
        ASSERT_EQ(log.entries.size(), 1u);
        const TTestLog::Entry& entry = log.entries[0];
        std::u16string steps = failInit ? u"Inactive -> Stopped" : u"Stopped -> Started";
        std::u16string text = failInit ? u"cannot initialize" : u"cannot start";
        EXPECT_EQ(entry.text, u"Error while changing state (" + steps + u"): EqmBaseException: QumraDB: " +
                                  text + u" [$3CA0/15520]");
        EXPECT_EQ(entry.number, 15520u);
        EXPECT_EQ(entry.priority, lpError);
        EXPECT_EQ(entry.category, u"default");
        EXPECT_EQ(entry.bias, qmLogNoTimeBias);
        // The converted message waits for the client.
        uint32_t code;
        std::u16string message;
        EqmBaseException::GetLastConvertedException(code, message);
        EXPECT_EQ(code, 15520u);

        TStringList values;
        state.GetStatsValues(values);
        // Row 0 is the uptime, which is empty while the component is not running; row 1 is the
        // start error.
        ASSERT_EQ(values.Count(), 2);
        EXPECT_EQ(values.Strings(0), u"");
        EXPECT_EQ(values.Strings(1), state.LastStartError());

        // A successful start clears the error.
        state.failStarting = state.failInitializing = false;
        state.Open();
        EXPECT_EQ(state.LastStartError(), u"");
        // The log is declared after the component and is therefore destroyed first. Taking it out
        // here ends the connection before either destructor runs.
        state.SetEventLog(nullptr);
    }
}

TEST_F(ComponentTest, ClosingAlwaysEndsInactiveWithNoTransitionPending)
{
    // Failing hooks, and a transition handler that raises on every call (even while the failure is
    // being cleaned up): closing never raises, never recurses, and leaves nothing pending.
    struct Case
    {
        bool failStopping, failDeactivating, failTransitionHandler;
    };
    for (const Case& c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, false},
                          Case{false, false, true}, Case{true, true, true}})
    {
        SCOPED_TRACE(testing::Message() << c.failStopping << c.failDeactivating << c.failTransitionHandler);
        TTestState state(nullptr, u"S");
        // Opened while all flags are still false, so the component is fully started and the
        // failures set below first hit the close.
        state.Open();
        state.failStopping = c.failStopping;
        state.failDeactivating = c.failDeactivating;
        // The handler refers to this counter, which goes out of scope before state is destroyed.
        // The handler therefore has to be removed before the round ends, as happens further down.
        int handlerCalls = 0;
        if (c.failTransitionHandler)
            state.SetOnStateTransChanged(
                [&](TqmComponent&)
                {
                    ++handlerCalls;
                    throw EqmBaseException(u"handler failed");
                });
        EXPECT_NO_THROW(state.Close());
        EXPECT_EQ(state.State(), qmsInactive);
        EXPECT_EQ(state.StateTransition(), qmstNone);
        // A clean close reports its transitions four times, at the start and end of two steps.
        // More calls than that would mean that cleaning up had started the steps again.
        EXPECT_LE(handlerCalls, 4);

        // An open with the same handler fails once and leaves the component closed again.
        if (c.failTransitionHandler)
        {
            EXPECT_THROW(state.Open(), EqmBaseException);
            EXPECT_EQ(state.State(), qmsInactive);
            EXPECT_EQ(state.StateTransition(), qmstNone);
        }
        // Later opens work.
        state.SetOnStateTransChanged(nullptr);
        state.failStopping = state.failDeactivating = false;
        state.Open();
        EXPECT_EQ(state.State(), qmsStarted);
        state.Close();
    }
}

TEST_F(ComponentTest, DependentsFollowTheirMasters)
{
    // A (a database) needs B (its session).
    auto* a = qmNew<TTestState>(nullptr, u"A");
    auto* b = qmNew<TTestState>(nullptr, u"B");
    // This line and the next have different jobs: the link is symmetric and makes the components
    // hear each other, while needs gives the direction, so b is the master and a its dependent.
    a->needs.push_back(b);
    a->LinkMutually(b);

    // Only a is opened, yet b follows and goes first at each level: both reach Stopped before
    // either is started. Closing b runs the same way back, with a ahead of b.
    a->Open();
    EXPECT_EQ(gTrace,
              (std::vector<std::u16string>{u"B:DoInitializing", u"B:Inactive>Stopped", u"A:DoInitializing",
                                           u"A:Inactive>Stopped", u"B:DoStarting", u"B:Stopped>Started",
                                           u"A:DoStarting", u"A:Stopped>Started"}));
    EXPECT_EQ(b->State(), qmsStarted);

    gTrace.clear();
    b->Close();
    EXPECT_EQ(gTrace,
              (std::vector<std::u16string>{u"A:DoStopping", u"A:Started>Stopped", u"B:DoStopping",
                                           u"B:Started>Stopped", u"A:DoDeactivating", u"A:Stopped>Inactive",
                                           u"B:DoDeactivating", u"B:Stopped>Inactive"}));

    // Closing the dependent alone leaves its master running.
    a->Open();
    gTrace.clear();
    a->Close();
    EXPECT_EQ(a->State(), qmsInactive);
    EXPECT_EQ(b->State(), qmsStarted);

    // A master that cannot start fails its dependent's start; both end inactive.
    b->Close();
    b->failStarting = true;
    EXPECT_THROW(a->Open(), EqmBaseException);
    EXPECT_EQ(a->State(), qmsInactive);
    EXPECT_EQ(b->State(), qmsInactive);

    // Destroying the master closes it first, which takes the dependent down.
    b->failStarting = false;
    a->Open();
    gTrace.clear();
    qmFreeAndNil(b);
    EXPECT_EQ(a->State(), qmsInactive);
    EXPECT_FALSE(a->IsLinked(nullptr));
    EXPECT_EQ(a->DependentCount(), 0);
    qmFreeAndNil(a);
}

// Objects to one step by throwing EqmAbortStateChange, which the state component treats as a
// refusal and not as an error: Open returns without an exception, in the state reached so far.
// With the default target an open gets to Stopped and halts there.
class VetoingListener : public TTestComponent
{
  public:
    using TTestComponent::TTestComponent;
    TqmState vetoTo = qmsStarted;
    void Notify(TqmComponent* aSender, TqmNotifyOp aOp, void* aParam) override
    {
        // aParam is taken as a TqmStateChange for this operation only, so the operation has to be
        // tested before the cast pointer is read.
        if (aOp == qmnoStateChanging && static_cast<TqmStateChange*>(aParam)->To == vetoTo)
            throw EqmAbortStateChange(u"");
        TTestComponent::Notify(aSender, aOp, aParam);
    }
};

TEST_F(ComponentTest, VetoesDisabledAndUnsupportedComponents)
{
    TTestState state(nullptr, u"S");
    VetoingListener listener(nullptr);
    state.LinkMutually(&listener);
    EXPECT_NO_THROW(state.Open()); // vetoed step: quietly stays where it got
    EXPECT_EQ(state.State(), qmsStopped);
    EXPECT_EQ(state.StateTransition(), qmstNone);
    state.UnlinkMutually(&listener);

    // Disabling closes; a disabled component refuses to start and stays inactive.
    state.Open();
    state.SetEnabled(false);
    EXPECT_EQ(state.State(), qmsInactive);
    try
    {
        state.Open();
        ADD_FAILURE();
    }
    catch (const EqmStateComponentException& e)
    {
        EXPECT_EQ(e.Message(), u"QumraDB: S: The Component is disabled. [no error code]");
    }
    EXPECT_EQ(state.State(), qmsInactive);
    // Enabled again so that the refusals that follow come from the Unsupported state and not from
    // the disabled flag.
    state.SetEnabled(true);

    // Unsupported is entered without a hook and never left.
    gTrace.clear();
    state.SetState(qmsUnsupported);
    EXPECT_EQ(state.State(), qmsUnsupported);
    state.SetActive(true);
    state.SetActive(false);
    EXPECT_EQ(state.State(), qmsUnsupported);
    EXPECT_FALSE(state.Active());
    EXPECT_EQ(gTrace, std::vector<std::u16string>{u"S:Inactive>Unsupported"});
}

TEST_F(ComponentTest, StateChecksAtRunAndDesignTime)
{
    TTestState state(nullptr, u"S");
    EXPECT_NO_THROW(state.CheckInactive());
    EXPECT_THROW(state.CheckStarted(), EqmStateComponentException);
    state.Open();
    EXPECT_NO_THROW(state.CheckStarted());
    try
    {
        state.CheckInactive();
        ADD_FAILURE();
    }
    catch (const EqmStateComponentException& e)
    {
        EXPECT_EQ(
            e.Message(),
            u"QumraDB: S: This component must be inactive when performing this operation. [no error code]");
    }
    EXPECT_THROW(state.CheckInactiveOrStopped(), EqmStateComponentException);

    // While updating (or designing) the component is switched instead.
    state.Updating();
    // The same check that raised above now moves the component to the state it asks for: Started
    // to Stopped, then Inactive, and up to Started again with CheckStarted.
    state.CheckInactiveOrStopped();
    EXPECT_EQ(state.State(), qmsStopped);
    state.CheckInactive();
    EXPECT_EQ(state.State(), qmsInactive);
    state.CheckStarted();
    EXPECT_EQ(state.State(), qmsStarted);
    state.Updated();
}

TEST_F(ComponentTest, ActivationFlagsAndLoading)
{
    // Set up by program code: the flag is applied by Loaded.
    TTestState runtime(nullptr, u"R");
    runtime.BeginLoading();
    runtime.SetActiveRuntime(true);
    EXPECT_FALSE(runtime.Active());
    runtime.Loaded();
    EXPECT_TRUE(runtime.Active());
    runtime.SetActiveRuntime(false);
    EXPECT_FALSE(runtime.Active());

    // At design time the design-time flag counts, and a failure is dropped.
    TTestState design(nullptr, u"D");
    design.SetDesigning(true);
    design.BeginLoading();
    design.SetActiveDesigntime(true);
    design.SetActiveRuntime(true); // not for design time
    // The start fails on purpose, so Loaded has to swallow the exception, and both flags read
    // false afterwards. Once the failure is lifted, setting the flag again outside loading starts
    // the component directly.
    design.failStarting = true;
    EXPECT_NO_THROW(design.Loaded());
    EXPECT_FALSE(design.Active());
    EXPECT_FALSE(design.ActiveDesigntime());
    design.failStarting = false;
    design.SetActiveDesigntime(true);
    EXPECT_TRUE(design.Active());
    EXPECT_TRUE(design.ActiveDesigntime());

    // At run time a failing start in Loaded propagates, and the flag mirrors the outcome.
    TTestState failing(nullptr, u"F");
    failing.failStarting = true;
    EXPECT_THROW(failing.SetActiveRuntime(true), EqmBaseException);
    EXPECT_FALSE(failing.ActiveRuntime());
}

TEST_F(ComponentTest, UptimeText)
{
    const double day = 1.0, second = 1.0 / 86400;
    // Times count in days, so a second is 1/86400. The second row is one day plus 7384 seconds,
    // which gives "1.02:03:04"; a start of 0 gives an empty text. The sums are not exact in
    // binary, so cutting off fractions could show one second too few.
    const std::tuple<double, double, const char16_t*> cases[] = {
        {0, 45000.5, u""},
        {45000.0, 45000.0 + day + (2 * 3600 + 3 * 60 + 4) * second, u"1.02:03:04"},
        {45000.25, 45000.25 + 59 * second, u"0.00:00:59"},
    };
    for (const auto& [start, now, text] : cases)
        EXPECT_EQ(TqmStateComponent::UptimeText(start, now), text);

    TTestState state(nullptr, u"S");
    state.showStats = true;
    // Pretends a start one hour ago. Only the first seven characters are compared below, because
    // the seconds go on running.
    state.StartedAt(Now() - (3600 * second));
    TStringList captions, values;
    state.GetStatsCaptions(captions);
    state.GetStatsValues(values);
    EXPECT_EQ(captions.Text(), u"Uptime\r\nLast Start Error\r\n");
    EXPECT_EQ(values.Strings(0).substr(0, 7), u"0.01:00");
}

// ---------------------------------------------------------------------------------------------------
// Settings, configuration and logs

class TestSettings : public TqmBaseSettings
{
  public:
    // Owns the settings: AddSetting and SetSetting take over the pointer they are given, and
    // replacing or removing an entry deletes it. A pointer from GetSetting is borrowed and ends
    // with its entry. The index has to lie in 0..Count() - 1.
    std::vector<std::unique_ptr<TqmBaseSetting>> items;
    TqmBaseSetting* GetSetting(int32_t i) override { return items.at(size_t(i)).get(); }
    void SetSetting(int32_t i, TqmBaseSetting* v) override { items.at(size_t(i)).reset(v); }
    int32_t Count() override { return int32_t(items.size()); }
    TqmBaseSetting* AddSetting(TqmBaseSetting* s) override
    {
        items.emplace_back(s);
        return s;
    }
    void RemoveSetting(int32_t i) override { items.erase(items.begin() + i); }
};

class TestConfiguration : public TqmBaseComponentConfiguration
{
  public:
    TestConfiguration() : TqmBaseComponentConfiguration(nullptr) {}
    // Keeps values in memory under the setting's name. The tests read it directly to see what
    // SaveConfig wrote, and a name without a value gives the caller's default.
    std::map<std::u16string, Variant> values;
    void SetValue(const std::u16string& aName, const Variant& aValue) override { values[aName] = aValue; }
    Variant GetValue(const std::u16string& aName, const Variant& aDefault) override
    {
        auto it = values.find(aName);
        return it == values.end() ? aDefault : it->second;
    }
};

TEST_F(ComponentTest, ConfigurationOfStateComponents)
{
    TTestState state(nullptr, u"S");
    TestSettings settings;
    state.GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), 2);
    EXPECT_EQ(settings.GetSetting(0)->Name, u"Active");
    EXPECT_EQ(settings.GetSetting(0)->PropertyName, u"Active");
    EXPECT_EQ(settings.GetSetting(0)->LabelText(), u"Active");
    // No label was set, so the text is built from the name by putting spaces between its words:
    // "EventLogEnabled" becomes "Event Log Enabled". A text in _Label takes precedence.
    EXPECT_EQ(settings.GetSetting(1)->LabelText(), u"Event Log Enabled");
    EXPECT_EQ(settings.GetSetting(1)->SettingType, qmstBoolean);
    EXPECT_EQ(settings.GetSetting(1)->DefaultValue.AsString(), u"false");
    settings.GetSetting(1)->_Label = u"Logging";
    EXPECT_EQ(settings.GetSetting(1)->LabelText(), u"Logging");

    state.Open();
    state.SetEventLogEnabled(true);
    TestConfiguration config;
    state.SaveConfig(config);
    EXPECT_TRUE(config.values[u"Active"].AsBoolean());
    EXPECT_TRUE(config.values[u"EventLogEnabled"].AsBoolean());

    TTestState other(nullptr, u"S");
    int loaded = 0;
    other.SetOnSettingsLoaded(
        [&](TqmComponent& aSender)
        {
            EXPECT_EQ(&aSender, &other);
            ++loaded;
        });
    // Loading applies the log flag at once but only notes that the component was active:
    // SavedActive returns 1 until SwitchToSavedActive opens it and sets the note back to 0.
    // Loading by itself therefore starts nothing.
    other.DoLoadConfig(config);
    EXPECT_EQ(loaded, 1);
    EXPECT_TRUE(other.EventLogEnabled());
    EXPECT_EQ(other.SavedActive(), 1);
    EXPECT_FALSE(other.Active()); // until switched
    other.SwitchToSavedActive();
    EXPECT_TRUE(other.Active());
    EXPECT_EQ(other.SavedActive(), 0);

    // The base store keeps nothing: defaults come back.
    TqmBaseComponentConfiguration empty(nullptr);
    TTestState third(nullptr, u"T");
    third.LoadConfig(empty);
    EXPECT_FALSE(third.EventLogEnabled());
    EXPECT_EQ(third.SavedActive(), 0);
}

// Settings of a set of components written to a memory stream and read back into another set.
std::unique_ptr<TqmMemoryStream> WriteSet(TqmIterationList& aList)
{
    auto stream = std::make_unique<TqmMemoryStream>();
    TqmWriter writer(*stream);
    aList.SaveSettingsToStream(writer);
    // The writer collects its output in a buffer, so without the flush the stream could miss the
    // end of the data. Position 0 then lets the caller read from the start.
    writer.FlushBuffer();
    stream->SetPosition(0);
    return stream;
}

TEST_F(ComponentTest, SettingsFindComponentsRegardlessOfNameCase)
{
    TTestState engine(nullptr, u"Engine");
    engine.Open();
    engine.SetEventLogEnabled(true);
    std::unique_ptr<TqmIterationList> written(engine.IterateDependents());
    auto stream = WriteSet(*written);

    TTestState engine2(nullptr, u"ENGINE");
    std::unique_ptr<TqmIterationList> reading(engine2.IterateDependents());
    {
        // The inner block ends the reader before the stream position is compared. The position
        // must then be at the end, so nothing that was written is left over.
        TqmReader reader(*stream);
        reading->LoadSetttingsFromStream(reader);
    }
    EXPECT_EQ(stream->Position(), stream->Size());
    EXPECT_TRUE(engine2.EventLogEnabled());
    EXPECT_EQ(engine2.SavedActive(), 1);
}

TEST_F(ComponentTest, SettingsStreamRoundTripAndVersions)
{
    TTestState engine(nullptr, u"Engine"), sql(nullptr, u"Sql"), nameless(nullptr);
    engine.LinkMutually(&sql);
    engine.LinkMutually(&nameless);
    engine.Open();
    engine.SetEventLogEnabled(true);
    std::unique_ptr<TqmIterationList> written(engine.IterateDependents());
    auto stream = WriteSet(*written);

    TTestState engine2(nullptr, u"Engine"), extra(nullptr, u"Extra");
    engine2.LinkMutually(&extra);
    std::unique_ptr<TqmIterationList> reading(engine2.IterateDependents());
    {
        TqmReader reader(*stream);
        reading->LoadSetttingsFromStream(reader); // "Sql" is skipped, the nameless one was never written
    }
    EXPECT_TRUE(engine2.EventLogEnabled());
    EXPECT_EQ(engine2.SavedActive(), 1);
    EXPECT_FALSE(engine2.Active());
    EXPECT_FALSE(extra.EventLogEnabled());
    EXPECT_EQ(extra.SavedActive(), 0);

    struct Case
    {
        const char* name;
        std::function<void(TqmWriter&)> write;
    };
    // Each row is a well-formed beginning that goes wrong at its last value, so the check on that
    // value is the one that raises. The last row shows the order of the older format: set version,
    // names, part version, component name, state version.
    const Case bad[] = {
        {"set version 3", [](TqmWriter& w) { w.WriteInteger(int32_t(3)); }},
        {"old set naming an unknown component",
         [](TqmWriter& w)
         {
             w.WriteInteger(int32_t(1));
             w.WriteString(u"Nobody");
         }},
        {"component part version 2",
         [](TqmWriter& w)
         {
             w.WriteInteger(int32_t(1));
             w.WriteString(u"Engine");
             w.WriteInteger(int32_t(2));
         }},
        {"state part version 5",
         [](TqmWriter& w)
         {
             w.WriteInteger(int32_t(1));
             w.WriteString(u"Engine");
             w.WriteInteger(int32_t(1));
             w.WriteString(u"Engine");
             w.WriteInteger(int32_t(5));
         }},
    };
    for (const Case& c : bad)
    {
        SCOPED_TRACE(c.name);
        TqmMemoryStream s;
        {
            TqmWriter w(s);
            c.write(w);
            w.FlushBuffer();
        }
        s.SetPosition(0);
        TqmReader reader(s);
        try
        {
            reading->LoadSetttingsFromStream(reader);
            ADD_FAILURE();
        }
        catch (const EqmComponentException& e)
        {
            // 15498 is the code for an incompatible stream. The same list serves all rows and is
            // used again below, so a failed load must leave it usable.
            EXPECT_EQ(e.ErrorCode(), 15498u);
        }
    }

    // The older form: names in one text, the settings following in the same stream, exact names.
    TqmMemoryStream old;
    {
        TqmWriter w(old);
        w.WriteInteger(int32_t(1));
        w.WriteString(u"Extra");
        extra.SetEventLogEnabled(true);
        extra.SaveSettingsToStream(w);
        w.FlushBuffer();
    }
    // Set back to false, so that the true seen at the end can come only from the stream.
    extra.SetEventLogEnabled(false);
    old.SetPosition(0);
    {
        TqmReader reader(old);
        reading->LoadSetttingsFromStream(reader);
    }
    EXPECT_TRUE(extra.EventLogEnabled());
}

TEST_F(ComponentTest, LogsForwardOnlyWhenEnabledAndSet)
{
    TTestState state(nullptr, u"S");
    state.SetEventLogEnabled(true);
    EXPECT_NO_THROW(state.lcLog(u"nothing", 1, lpInfo, u"default", 0, 0)); // no log
    auto* log = qmNew<TTestLog>(nullptr);
    state.SetEventLog(log);
    // Setting the log also links it with the component, which is how the component can be told
    // later that the log is being destroyed.
    EXPECT_TRUE(log->IsLinked(&state));
    state.lcLog(u"%s=%d", {u"a", 1}, 7, lpWarn, u"c", 0, 5);
    state.lcLogs({u"x", u"y"}, 8, lpInfo, u"c", 0, 5);
    state.lcLog(u"blk", "abc", 3, 9, lpDebug, u"c", 0, 5);
    state.SetEventLogEnabled(false);
    state.lcLog(u"off", 1, lpInfo, u"c", 0, 0);
    // One entry from the first call, two from lcLogs, one from the block, and none from the call
    // made while logging was off.
    ASSERT_EQ(log->entries.size(), 4u);
    EXPECT_EQ(log->entries[0].text, u"a=1");
    EXPECT_EQ(log->entries[0].number, 7u);
    EXPECT_EQ(log->entries[2].text, u"y");
    EXPECT_EQ(log->entries[3].text, u"blk+3");

    TqmIntf<TqmComponentInfo> info = state.GetComponentInfo();
    auto* logged = dynamic_cast<IqmLoggableComponentInfo31000*>(info.get());
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(logged->GetEventLogInfo()->GetClassName(), u"TTestLog");

    log->SetEnabled(true);
    EXPECT_TRUE(log->Enabled());
    // A log that goes away is dropped by the component that used it.
    qmFreeAndNil(log);
    // No pointer to the destroyed log may remain here, and the info object obtained earlier has to
    // report that there is none.
    EXPECT_EQ(state.EventLog(), nullptr);
    EXPECT_FALSE(logged->GetEventLogInfo());
}

} // namespace
} // namespace qm
