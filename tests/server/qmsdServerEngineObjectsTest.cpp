/*
 * Exercises the life of server objects: inherited options, extenders that listen and refuse,
 * lookup by identifier, instance paths, the lock around calls, and the order of teardown. Objects
 * form an ownership tree in which a session owns databases and their transaction contexts, and a
 * database owns statements, so freeing a session empties the engine's counts. Calls report trouble
 * as result codes, while a refused construction throws. A session lets one call run at a time, and
 * a second one is turned away at once with the reentered code. Many tests end by freeing or
 * closing the session, after which pointers to its children are dead.
 */
#include "server/ServerTestSupport.h"

#include "foundation/qmllExceptionData.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// Records what it hears; answers a chosen code for one action before the work.
class TTestExtender : public TqmBaseEngineExtender
{
    QM_CLASS(TTestExtender)

  public:
    TTestExtender(TqmBaseEngineMonitor* aMonitor, TqmExtendableServerObject* aObject,
                  TqmEngineActions aActions = {})
        : TqmBaseEngineExtender(aMonitor, aObject, aActions)
    {
    }
    uint32_t Notify(TqmEngineAction aAction, bool aBefore, TqmEngineArgs aArgs) override
    {
        // Recorded before the callback runs, so an action whose callback throws is still in the
        // list.
        heard.push_back({aAction, aBefore});
        // Overwritten by each call, so it tells only how many arguments the last action brought.
        argCount = aArgs.size();
        if (onNotify) onNotify(aAction, aBefore);
        // Only the action decides; aBefore plays no part here. As refuseWith starts at 0, an
        // extender refuses nothing until a test sets it.
        return aAction == refuse ? refuseWith : 0;
    }
    struct Heard
    {
        TqmEngineAction action;
        bool before;
        // Lets a test compare the whole vector of heard actions with an expected one, order
        // included.
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    size_t argCount = 0;
    TqmEngineAction refuse = eaStatementGetParams;
    uint32_t refuseWith = 0;
    std::function<void(TqmEngineAction, bool)> onNotify;
};
QM_CLASS_INFO(TTestExtender, TqmBaseEngineExtender)

// Attaches a refusing extender to every database made while it is started.
class TTestMonitor : public TqmBaseEngineMonitor
{
    QM_CLASS(TTestMonitor)

  public:
    using TqmBaseEngineMonitor::TqmBaseEngineMonitor;
    void ExtendableObjectCreated(TqmExtendableServerObject* aObject) override
    {
        // Sessions, contexts and statements are passed over; only databases get an extender.
        if (!dynamic_cast<TqmAbstractDatabase*>(aObject)) return;
        // The extender is in place before the database announces eaCreate, which is what lets it
        // stop the creation. It belongs to aObject and is freed with it.
        auto* extender = qmNew<TTestExtender>(this, aObject, TqmEngineActions{eaCreate});
        extender->refuse = eaCreate;
        // The code is copied when the extender is attached, so a later change of refuseCreate
        // reaches only databases made after it.
        extender->refuseWith = refuseCreate;
    }
    uint32_t refuseCreate = 0;
};
QM_CLASS_INFO(TTestMonitor, TqmBaseEngineMonitor)

using ObjectsTest = ServerFixture;

TEST_F(ObjectsTest, OptionsInheritFromTheWholeParentChain)
{
    // The chain runs a, b, c, d from the top down. "Deep" sits three levels above d and "Near" one
    // level above, which separates the full walk of OptionGetEffective from the shorter one of
    // OptionListEffective.
    auto* a = qmNew<TqmExtendableServerObject>(nullptr);
    auto* b = qmNew<TqmExtendableServerObject>(a);
    auto* c = qmNew<TqmExtendableServerObject>(b);
    auto* d = qmNew<TqmExtendableServerObject>(c);
    std::u16string value;
    EXPECT_EQ(a->OptionSet(u"Deep", u"1"), 0u);
    EXPECT_EQ(c->OptionSet(u"Near", u"2"), 0u);
    EXPECT_EQ(d->OptionSet(u"Own", u"3"), 0u);
    EXPECT_EQ(d->OptionGetEffective(u"deep", value), 0u) << "three parents up, any letter case";
    EXPECT_EQ(value, u"1");
    // The plain getter looks at d alone, so the value just found through the parents is not found
    // here.
    EXPECT_EQ(d->OptionGet(u"Deep", value), qmObjectNotFoundErrorCode);
    EXPECT_EQ(value, u"") << "the out value is cleared";
    TStringList list;
    EXPECT_EQ(d->OptionListEffective(list), 0u);
    EXPECT_EQ(list.Text(), u"Own=3\r\nNear=2\r\n") << "one level up only";
    EXPECT_EQ(d->OptionSet(u"Near", u"own"), 0u);
    EXPECT_EQ(d->OptionListEffective(list), 0u);
    EXPECT_EQ(list.Text(), u"Own=3\r\nNear=own\r\n") << "the object's value wins";

    EXPECT_EQ(d->OptionClear(u"Missing"), qmObjectNotFoundErrorCode);
    EXPECT_EQ(d->OptionClear(u"Own"), 0u);
    EXPECT_EQ(d->OptionSet(u"Near", u""), 0u) << "an empty value removes the line";
    EXPECT_EQ(d->OptionList(list), 0u);
    EXPECT_EQ(list.Count(), 0);
    // Freed from the bottom up, so no object outlives its parent.
    for (auto* o : {d, c, b, a})
        qmFree(o);
}

TEST_F(ObjectsTest, ExtendersHearTheActionsTheyAskForAndMayRefuse)
{
    auto* object = qmNew<TqmExtendableServerObject>(nullptr);
    // No action set is given, and the empty default stands for all actions, as the check on
    // Actions shows.
    auto* all = qmNew<TTestExtender>(nullptr, object);
    auto* some = qmNew<TTestExtender>(nullptr, object, TqmEngineActions{eaAliasAdd});
    EXPECT_EQ(all->Actions(), TqmEngineActions::All());
    const std::u16string name = u"alias";
    EXPECT_EQ(object->NotifyExtenders(eaAliasAdd, true, {name, true}), 0u);
    EXPECT_EQ(object->NotifyExtenders(eaTableBuild, true), 0u);
    EXPECT_EQ(all->heard.size(), 2u);
    EXPECT_EQ(some->heard, (std::vector<TTestExtender::Heard>{{eaAliasAdd, true}}));
    // The last action, eaTableBuild, came without arguments and replaced the 2 counted for
    // eaAliasAdd.
    EXPECT_EQ(all->argCount, 0u);

    // The first refusal ends the walk and is the answer; an exception becomes its code.
    all->refuse = eaTableBuild;
    all->refuseWith = 10024;
    EXPECT_EQ(object->NotifyExtenders(eaTableBuild, true), 10024u);
    all->onNotify = [](TqmEngineAction, bool) { throw EqmBaseException(9729); };
    // The extender "all" was attached first and throws, so "some" is not reached although it asked
    // for eaAliasAdd. Its count stays at 1.
    EXPECT_EQ(object->NotifyExtenders(eaAliasAdd, false), 9729u);
    EXPECT_EQ(some->heard.size(), 1u) << "the walk ended at the first extender";
    EXPECT_EQ(object->GetExtenderOfType(TTestExtender::StaticClass()), all);

    // Freeing an extender on its own takes it off the object, which then frees only those still
    // attached.
    qmFree(some);
    // This extender listens to everything, so the throwing callback has to go before the object's
    // end can trigger it.
    all->onNotify = nullptr;
    qmFree(object); // frees the remaining extender
}

TEST_F(ObjectsTest, AMonitorsExtenderRefusesACreation)
{
    auto* monitor = qmNew<TTestMonitor>(nullptr);
    monitor->SetServerEngine(fEngine);
    monitor->Open();
    EXPECT_TRUE(fEngine->Active()) << "the monitor needs its engine";
    TqmServerSession* session = OpenSession();
    auto* context = qmNew<TStubTransContext>(session, 0u);
    monitor->refuseCreate = 10253;
    try
    {
        qmNew<TStubDatabase>(session, context, 0u);
        // Reached only if the constructor returns. Without this line a creation that wrongly
        // succeeds would pass unnoticed.
        ADD_FAILURE() << "made";
    }
    catch (const EqmServerEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 10253u);
    }
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    EXPECT_EQ(session->DatabasesHead(), nullptr) << "the refused database left the session's list";
    monitor->refuseCreate = 0;
    TStubDatabase* database = qmNew<TStubDatabase>(session, context, 0u);
    EXPECT_NE(database->GetExtenderOfType(TTestExtender::StaticClass()), nullptr);
    EXPECT_EQ(fEngine->DatabaseCount(), 1);
    // Takes the database and its extender along. That extender was made for the monitor, so the
    // monitor is freed only afterwards.
    qmFree(session);
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    qmFree(monitor);
}

TEST_F(ObjectsTest, ClosingNilOrAnObjectOnItsWayOut)
{
    EXPECT_EQ(qmCloseServerObject(nullptr), 0u);
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    auto* extender = qmNew<TTestExtender>(nullptr, database, TqmEngineActions{eaDestroy});
    uint32_t closeWhileDestroying = 0;
    // Runs in the middle of the outer Close and tries to close the same database again. The nested
    // call must be refused, or the object would be destroyed twice.
    extender->onNotify = [&](TqmEngineAction, bool) { closeWhileDestroying = database->Close(); };
    // The outer close still succeeds, and from here on both database and extender are gone.
    EXPECT_EQ(database->Close(), 0u);
    EXPECT_EQ(closeWhileDestroying, qmReenteredErrorCode);
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    EXPECT_EQ(session->Close(), 0u);
    EXPECT_EQ(fEngine->SessionCount(), 0);
}

TEST_F(ObjectsTest, ObjectsAreFoundByTheirIdentifierInTheirSession)
{
    TqmServerSession* session = OpenSession();
    TqmServerSession* other = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    TqmAbstractSession* foundSession = nullptr;
    EXPECT_EQ(TqmAbstractSession::LookupByID(session->RemoteID(), foundSession), 0u);
    EXPECT_EQ(foundSession, session);
    TqmAbstractServerObject* found = nullptr;
    EXPECT_EQ(TqmAbstractServerObject::LookupByID(TqmAbstractDatabase::StaticClass(), session->RemoteID(),
                                                  database->RemoteID(), found),
              0u);
    EXPECT_EQ(found, database);
    struct Case
    {
        TqmClass cls;
        TqmBaseID session;
        TqmBaseID object;
    };
    // Each row spoils one part of a good lookup: a foreign session, a class the object does not
    // have, the identifier 0, and an identifier no object bears. On the first pass found still
    // holds the database, so the null check proves that a failed lookup clears it.
    for (const Case& c : {Case{TqmAbstractDatabase::StaticClass(), other->RemoteID(), database->RemoteID()},
                          Case{TqmAbstractCursor::StaticClass(), session->RemoteID(), database->RemoteID()},
                          Case{TqmAbstractDatabase::StaticClass(), session->RemoteID(), 0},
                          Case{TqmAbstractDatabase::StaticClass(), session->RemoteID(), 0x7FFFFFF0}})
    {
        EXPECT_EQ(TqmAbstractServerObject::LookupByID(c.cls, c.session, c.object, found),
                  qmInvalidHandleErrorCode);
        EXPECT_EQ(found, nullptr);
    }
    // Kept aside because the object can't be asked once it is freed.
    const TqmBaseID id = database->RemoteID();
    qmFree(database);
    EXPECT_EQ(TqmAbstractServerObject::LookupByID(TqmAbstractDatabase::StaticClass(), session->RemoteID(), id,
                                                  found),
              qmInvalidHandleErrorCode);
    qmFree(other);
    qmFree(session);
}

TEST_F(ObjectsTest, InstanceRequestsFollowTheirPath)
{
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    auto* statement = qmNew<TStubStatement>(database, 0u);
    TqmIntf<IInterface> found;
    const TGUID self = CLSID_qmServerObjectSelf, info = IqmAbstractServerObject41100::IID;
    struct Case
    {
        const char16_t* path;
        TqmAbstractServerObject* expected;
    };
    // Paths start at the statement and go from step to step: "<Database>.<TransContext>" first
    // reaches the database, then its context. The last row shows that letter case does not count.
    for (const Case& c :
         {Case{u"<Self>", statement}, Case{u"<Statement>", statement}, Case{u"<Database>", database},
          Case{u"<Database>.<TransContext>", database->TransContext()}, Case{u"<Session>", session},
          Case{u"<self>.<session>", session}})
    {
        EXPECT_EQ(statement->CreateInstanceFor(c.path, self, nullptr, info, found), qmS_OK)
            << Utf16ToUtf8(c.path);
        // The cast leads from the interface back to the object, so the very instance is compared
        // and not just its kind.
        EXPECT_EQ(dynamic_cast<TqmAbstractServerObject*>(found.get()), c.expected) << Utf16ToUtf8(c.path);
    }
    EXPECT_EQ(statement->CreateInstanceFor(u"<Self>", TGUID{}, nullptr, info, found), qmE_NOINTERFACE);
    EXPECT_EQ(statement->CreateInstanceFor(u"<Extenders>", self, nullptr, info, found), qmE_NOINTERFACE);
    EXPECT_EQ(statement->CreateInstanceFor(u"NoSuchComponent", self, nullptr, info, found), qmE_NOINTERFACE);
    // A known step that gives no instance answers with a different code than an unknown name.
    EXPECT_EQ(statement->CreateInstanceFor(u"<Registry>", self, nullptr, info, found), qmE_NOTIMPL);
    qmFree(session);
}

TEST_F(ObjectsTest, ASecondThreadIsRefusedWhileACallRuns)
{
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    // The async policy forces a real thread. A deferred call would start only at get(), and the
    // wait for "inside" would never end.
    auto call = std::async(std::launch::async,
                           [&]
                           {
                               return database->Run(
                                   [&]
                                   {
                                       inside.set_value();
                                       released.wait();
                                       return 0u;
                                   });
                           });
    // After this the worker is surely within Run and holds the session.
    inside.get_future().wait();
    // The answer must come at once: a call that waited for the lock would hang here, because the
    // worker is released only further down.
    EXPECT_EQ(session->PasswordAdd(u"secret"), qmReenteredErrorCode);
    std::u16string value;
    EXPECT_EQ(database->OptionGet(u"x", value), qmReenteredErrorCode) << "every object of the session";
    release.set_value();
    // Waits until Run has returned, so the next call can't meet a lock still held.
    EXPECT_EQ(call.get(), 0u);
    EXPECT_EQ(session->PasswordAdd(u"secret"), 0u);
    qmFree(session);
}

TEST_F(ObjectsTest, ExceptionsOfAWorkerBecomeResultCodes)
{
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    EXPECT_EQ(database->Run([]() -> uint32_t { throw EqmBaseException(10024, u"gone"); }), 10024u);
    EXPECT_NE(LastMessage().find(u"gone"), std::u16string::npos);
    // Exceptions without a code of their own, even a thrown int, must not escape. Only a result
    // other than 0 is asked for, not a certain one.
    EXPECT_NE(database->Run([]() -> uint32_t { throw std::runtime_error("plain"); }), 0u);
    EXPECT_NE(database->Run([]() -> uint32_t { throw 42; }), 0u);
    EXPECT_EQ(database->Run([] { return 0u; }), 0u) << "the lock was given back every time";
    qmFree(session);
}

TEST_F(ObjectsTest, FailedAndKickedSessions)
{
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    // This mark is used up by one call: the first PasswordAdd fails with the timeout code, and the
    // same call then succeeds.
    session->Failed(false);
    EXPECT_EQ(session->PasswordAdd(u"a"), qmTimeoutErrorCode);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(LastMessage().rfind(u"Processing cancelled<", 0), 0u);
    EXPECT_EQ(session->PasswordAdd(u"a"), 0u);

    // Kicked while a call runs: the call's loops stop with 15461, the session's children go at its
    // end, and every later call is refused.
    uint32_t result = database->Run(
        [&]
        {
            // The join makes sure the kick is complete before the check below. It also shows that
            // Kick does not wait for the running call, since that would deadlock.
            std::thread([&] { session->Kick(); }).join();
            // Leaves the worker by an exception, so the 0 below is not what Run returns.
            qmCheckTimeout();
            return 0u;
        });
    EXPECT_EQ(result, qmTimeoutErrorCode);
    EXPECT_TRUE(session->CleanedUp());
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
    EXPECT_EQ(fEngine->TransContextCount(), 0);
    EXPECT_EQ(session->PasswordAdd(u"b"), qmInvalidHandleErrorCode);
    EXPECT_EQ(LastMessage().rfind(u"This session has been marked as permanently failed<", 0), 0u);
    // A kicked session refuses work but still accepts Close, which is what finally takes it out of
    // the engine's count.
    EXPECT_EQ(session->Close(), 0u);
    EXPECT_EQ(fEngine->SessionCount(), 0);
}

TEST_F(ObjectsTest, FreeingASessionFreesWhatItOwnsTaskInfosFirst)
{
    TqmServerSession* session = OpenSession();
    TStubDatabase* database = NewDatabase(session);
    qmNew<TStubStatement>(database, 0u);
    NewDatabase(session);
    int cancelled = 0;
    auto* task = qmNew<TStubTaskInfo>(session);
    task->fCancelled = &cancelled;
    // These counts show that the objects were registered; otherwise the zeros after the free would
    // prove nothing.
    EXPECT_EQ(fEngine->DatabaseCount(), 2);
    EXPECT_EQ(fEngine->TransContextCount(), 2);
    EXPECT_EQ(fEngine->StatementCount(), 1);
    qmFree(session);
    // Cancelled at least once; the exact number is left open.
    EXPECT_GE(cancelled, 1);
    for (int kind = 0; kind < qmServerObjectKindCount; ++kind)
        EXPECT_EQ(fEngine->Count(TqmServerObjectKind(kind)), 0) << kind;
}

TEST_F(ObjectsTest, UserInfoAndDiagnostics)
{
    TqmServerSession* anonymous = OpenSession(u"");
    TStringList lines;
    anonymous->GetUserInfo(lines);
    ASSERT_EQ(lines.Count(), 3);
    EXPECT_EQ(lines.Strings(1).rfind(u"anonymous User", 0), 0u);
    EXPECT_NE(lines.Strings(0).find(u"Connected since: "), std::u16string::npos);
    EXPECT_NE(lines.Strings(0).find(
                  qmMakeInfoMarker(u"Session.ID", Format(u"%d", {int64_t(anonymous->RemoteID())}))),
              std::u16string::npos);
    EXPECT_NE(lines.Strings(1).find(qmMakeInfoMarker(u"Session.UserName", u"")), std::u16string::npos);

    TqmServerSession* named = OpenSession(u"kuma");
    // Emptied so that the line numbers below hold whether GetUserInfo appends or replaces.
    lines.Clear();
    named->GetUserInfo(lines);
    EXPECT_EQ(lines.Strings(1).rfind(u"Username: kuma [not authenticated]", 0), 0u);
    EXPECT_EQ(lines.Strings(2).rfind(u"Connected from: test", 0), 0u);

    NewDatabase(named);
    std::u16string text;
    named->GetExceptionDataText(true, text);
    // The text is parsed back into a tree before it is searched, so the check also covers that it
    // can be read again.
    TqmIntf<IqmExceptionDataValue> tree = qmExceptionDataFromText(text);
    const std::u16string dump = tree->ToString();
    EXPECT_NE(dump.find(u"kuma"), std::u16string::npos);
    EXPECT_NE(dump.find(u"Databases"), std::u16string::npos);
    qmFree(named);
    qmFree(anonymous);
}

} // namespace
} // namespace qm::test
