/*
 * Runs a server engine through its life as a component: configured while stopped, opened, used by
 * sessions, closed, and checked for what it leaves behind. Most tests use the fixture's fEngine,
 * which starts out stopped so that properties can be set before Open or before the first
 * OpenSession. Tests that watch the cleanup thread, or the notice that the last session closed,
 * build a TCountingEngine and free it themselves. The remaining tests cover cache sizing,
 * statistics rows, and saving and loading settings. The last one starts and stops the engine
 * repeatedly with sessions on several threads.
 */
#include "server/ServerTestSupport.h"

#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "server/qmllConfigSettings.h"
#include "server/qmsrServerEngineAliases.h"
#include "storage/qmseJournalEngine.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// Counts the runs of its cleanup routine.
class TCountingEngine : public TqmServerEngine
{
  public:
    using TqmServerEngine::TqmServerEngine;
    // The base routine is not called, so the timer of a counting engine leaves retired files open;
    // a test that wants the real cleanup has to name the base class.
    void seCleanup() override
    {
        // Counted before the hook runs, so a test that learns from the hook that a run has begun
        // already finds the count at 1 or more.
        cleanups.fetch_add(1);
        if (hold) hold(); // a test's hook: runs on the cleanup thread
    }
    // A plain int is enough here, unlike cleanups: the test that reads it closes its sessions and
    // the engine on its own thread.
    void bseLastSessionClosed() override { ++lastClosed; }
    std::atomic<int> cleanups{0};
    int lastClosed = 0;
    // Set it before Open, because the cleanup thread reads it without a lock.
    std::function<void()> hold;
};

// The machine a test pretends to run on.
uint64_t gPhysicalBytes = 0;
// A plain function, since the probe is installed as a function pointer and can't carry a capture;
// the size to report passes through the global.
uint64_t FakePhysicalMemory()
{
    return gPhysicalBytes;
}

using EngineTest = ServerFixture;

// Order matters here: the hook is in place before Open, the stop begins on a second thread while a
// cleanup may still be held, and the test thread then releases it.
TEST_F(EngineTest, StartsAndStopsAsAComponentWithItsCleanupThread)
{
    auto* engine = qmNew<TCountingEngine>(nullptr);
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    EXPECT_EQ(engine->BufferManager(), nullptr);
    // The first cleanup run holds the cleanup thread until the test lets it go, so the stop is
    // seen to wait for it.
    std::promise<void> entered;
    std::future<void> hasEntered = entered.get_future();
    // The released future is shared and captured by reference, so these locals must outlive the
    // cleanup thread; Close joins that thread before the test ends.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned{false};
    // The flag lives in the lambda and needs no lock, as the cleanup thread alone calls the hook.
    // Later runs must return early, because setting the promise a second time would throw.
    engine->hold = [&, first = true]() mutable
    {
        if (!first) return;
        first = false;
        entered.set_value();
        released.wait();
        // Set as the last act of the held run, so a stop that finds it true has waited until the
        // hook was finished.
        returned = true;
    };
    engine->Open();
    ASSERT_NE(engine->BufferManager(), nullptr);
    EXPECT_EQ(engine->BufferManager()->MaxRAM(), 16);
    // There is no time limit: if the cleanup thread did not run, the test would hang here instead
    // of failing.
    hasEntered.wait(); // the cleanup thread runs every second
    EXPECT_GE(engine->cleanups.load(), 1) << "the cleanup thread runs every second";
    bool returnedAtClose = false;
    int after = 0;
    // Close blocks until the held cleanup returns, so calling it on the test thread ahead of the
    // release would deadlock. The two plain results are written by this thread and read after
    // join, which orders the accesses.
    std::thread closer(
        [&]
        {
            engine->Close();
            returnedAtClose = returned;
            after = engine->cleanups.load();
        });
    // The release may come before or after the closer reaches Close; the expectations hold in both
    // cases.
    release.set_value();
    closer.join();
    EXPECT_EQ(engine->BufferManager(), nullptr);
    EXPECT_TRUE(returnedAtClose) << "the stop waited for the running cleanup";
    EXPECT_EQ(engine->cleanups.load(), after) << "the thread was joined";
    qmFree(engine);
}

// Files a swap replaced are handed to the engine, which keeps them open until its cleanup runs or it
// stops (this engine's timer only counts, so nothing else closes them); an engine not started closes
// them at once.
TEST_F(EngineTest, RetiredFilesStayOpenUntilTheCleanupOrTheStop)
{
    auto* engine = qmNew<TCountingEngine>(nullptr);
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    // Creates each file with exclusive sharing and moves the handles to the engine, so from then
    // on the engine alone decides when they are closed.
    auto retire = [&](std::initializer_list<const char16_t*> aNames)
    {
        std::vector<std::unique_ptr<File>> files;
        for (const char16_t* name : aNames)
            files.push_back(fFs.Open(std::u16string(u"/tmp/") + name, FileAccess::ReadWrite,
                                     FileShare::Exclusive, FileDisposition::CreateAlways, FileFlags::None));
        engine->RetireFiles(std::move(files));
    };
    // Tells whether a file is still open by trying to open it: the exclusive handle makes a second
    // open fail with a sharing violation. A successful probe drops its own handle at once and so
    // doesn't disturb the next check. Any other exception passes through and fails the test.
    auto held = [&](const char16_t* aName)
    {
        try
        {
            fFs.Open(std::u16string(u"/tmp/") + aName, FileAccess::Read, FileShare::Shared,
                     FileDisposition::OpenExisting, FileFlags::None);
            return false;
        }
        catch (const ESharingViolation&)
        {
            return true;
        }
    };
    retire({u"a"});
    EXPECT_FALSE(held(u"a")) << "not started: closed at once";
    engine->Open();
    retire({u"b", u"c"});
    EXPECT_TRUE(held(u"b"));
    EXPECT_TRUE(held(u"c"));
    // The qualified name bypasses the counting override and runs the real cleanup on the test
    // thread, so the moment of closing doesn't depend on the timer.
    engine->TqmServerEngine::seCleanup();
    EXPECT_FALSE(held(u"b"));
    EXPECT_FALSE(held(u"c"));
    retire({u"d"});
    EXPECT_TRUE(held(u"d"));
    engine->Close();
    EXPECT_FALSE(held(u"d")) << "the stop closes what the cleanup did not";
    qmFree(engine);
}

// Two ways of refusal are told apart: a stopped engine throws, while a started one returns an
// error code and leaves the session pointer null.
TEST_F(EngineTest, SessionsOpenOnAStartedEngineOnly)
{
    TqmAbstractSession* session = nullptr;
    try
    {
        fEngine->SessionOpen(session, u"", u"", u"", 0);
        ADD_FAILURE() << "opened";
    }
    catch (const EqmComponentException& e)
    {
        // Searched for rather than compared, so the message may hold more text around it.
        EXPECT_NE(e.Message().find(SqmComponentMustBeStarted), std::u16string::npos);
    }
    fEngine->Open();
    qmSetFatalError();
    EXPECT_EQ(fEngine->SessionOpen(session, u"", u"", u"", 0), qmFatalErrorCode);
    EXPECT_EQ(session, nullptr);
    // Cleared before the secure case, which expects the code for an unknown user and not the fatal
    // one.
    qmClearFatalError();

    // Options can't be changed on an active engine, hence the stop and the new start around
    // SetOptions.
    fEngine->Close();
    fEngine->SetOptions(qmServerEngineOption(seoIsSecure));
    fEngine->Open();
    EXPECT_EQ(fEngine->SessionOpen(session, u"user", u"pw", u"", 0), qmUnknownUserErrorCode);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(fEngine->SessionCount(), 0);
}

// Covers both directions of the link: opening the engine starts the SQL engine, and closing or
// freeing the SQL engine stops the engine together with its sessions.
TEST_F(EngineTest, TheEngineFollowsItsSqlEngine)
{
    auto* sql = qmNew<TStubSqlEngine>(nullptr);
    fEngine->SetSqlEngine(sql);
    fEngine->Open();
    EXPECT_TRUE(sql->Active()) << "what the engine depends on starts first";
    OpenSession();
    sql->Close();
    EXPECT_FALSE(fEngine->Active()) << "the engine follows its SQL engine down";
    EXPECT_EQ(sql->shutdowns, 1);
    EXPECT_EQ(fEngine->SessionCount(), 0);
    fEngine->Open();
    // Freed while the engine is running. The engine has to drop its pointer as well, or the next
    // Open would reach a freed object; that Open then succeeds with no SQL engine at all.
    qmFree(sql);
    EXPECT_FALSE(fEngine->Active()) << "a linked SQL engine that goes takes the engine down";
    EXPECT_EQ(fEngine->SqlEngine(), nullptr);
    fEngine->Open();
    EXPECT_TRUE(fEngine->Active());
}

TEST_F(EngineTest, StoppingFreesEverySessionNewestFirst)
{
    // These pointers are for use before the stop only: Close frees the sessions behind them.
    std::vector<TqmServerSession*> sessions;
    for (int i = 0; i < 3; ++i)
    {
        sessions.push_back(OpenSession());
        NewDatabase(sessions.back());
    }
    EXPECT_EQ(fEngine->SessionCount(), 3);
    EXPECT_EQ(fEngine->DatabaseCount(), 3);
    // The list head is the session opened first, so later ones do not take its place.
    EXPECT_EQ(fEngine->SessionsHead(), sessions.front());
    fEngine->Close();
    // Walks every object kind, so a database left behind by its session would show up as well as a
    // session.
    for (int kind = 0; kind < qmServerObjectKindCount; ++kind)
        EXPECT_EQ(fEngine->Count(TqmServerObjectKind(kind)), 0) << kind;
    EXPECT_EQ(fEngine->SessionsHead(), nullptr);
}

// The notice comes when the number of sessions falls to zero, not at each close: of two sessions
// the first close leaves the count at 0 and the second makes it 1. A third session, still open
// when the engine stops, makes it 2.
TEST_F(EngineTest, TheLastSessionsCloseIsToldOnce)
{
    auto* engine = qmNew<TCountingEngine>(nullptr);
    engine->SetMaxRAM(16);
    engine->SetTempStoreSize(0);
    engine->Open();
    TqmAbstractSession* first = nullptr;
    TqmAbstractSession* second = nullptr;
    ASSERT_EQ(engine->SessionOpen(first, u"", u"", u"", 0), 0u);
    ASSERT_EQ(engine->SessionOpen(second, u"", u"", u"", 0), 0u);
    EXPECT_EQ(first->Close(), 0u);
    EXPECT_EQ(engine->lastClosed, 0);
    EXPECT_EQ(second->Close(), 0u);
    EXPECT_EQ(engine->lastClosed, 1);
    ASSERT_EQ(engine->SessionOpen(first, u"", u"", u"", 0), 0u);
    engine->Close();
    EXPECT_EQ(engine->lastClosed, 2) << "the stop frees the last one too";
    qmFree(engine);
}

TEST_F(EngineTest, SessionStatisticsCountWhenKept)
{
    fEngine->SetOptions(qmServerEngineOption(seoKeepSessionStats));
    // OpenSession also starts the engine if it is stopped, so the options have to be set before
    // this call.
    TqmServerSession* session = OpenSession();
    TqmSessionStats* stats = session->SimpleLock()->Stats();
    ASSERT_NE(stats, nullptr);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(session->PasswordAdd(u"p" + std::u16string(1, char16_t(u'0' + i))), 0u);
    // Three PasswordAdd calls give exactly 3, so opening the session is not counted among the
    // calls.
    EXPECT_EQ(stats->Update()[sscCalls], 3);
    EXPECT_EQ(stats->UserName(), u"tester");
    qmFree(session);
    // The statistics outlive their session: they can still be updated after it is freed, and then
    // carry a closing time above zero.
    stats->Update();
    EXPECT_GT(stats->Closed(), 0.0);

    fEngine->Close();
    fEngine->SetOptions(0);
    EXPECT_EQ(OpenSession()->SimpleLock()->Stats(), nullptr);
}

// First checks the two size calculations as plain functions with fixed numbers, then a running
// engine with a faked amount of memory.
TEST_F(EngineTest, TheCacheIsSizedFromTheMachine)
{
    struct Case
    {
        int32_t configured;
        uint64_t physicalMB;
        int32_t expected;
    };
    // A configured size of -1 or 0 asks for a computed one, and 512 is taken as it is. With 16384
    // MB the result is 80 percent rounded up (13107.2 becomes 13108); with 4096 and 1024 MB it is
    // half, 2048 and 512. The shift turns megabytes into bytes and needs the 64-bit type, as 16384
    // MB doesn't fit in 32 bits.
    for (const Case& c : {Case{-1, 16384, 13108}, Case{-1, 4096, 2048}, Case{0, 16384, 13108},
                          Case{512, 16384, 512}, Case{-1, 1024, 512}})
        EXPECT_EQ(TqmServerEngine::ComputeMaxRAM(c.configured, c.physicalMB << 20), c.expected)
            << c.physicalMB;

    // An explicit size wins. The computed results fit the smaller of ten times the cache size and
    // a third of the lesser byte amount: a cache of 16 gives 160, well below 3000; a cache of 1000
    // would allow 10000, but 300 MB cuts it to 100 and 30 MB to 10.
    const uint64_t mb = 1 << 20;
    EXPECT_EQ(TqmServerEngine::ComputeTempStoreSize(100, 16, true, 0, 0), 100);
    EXPECT_EQ(TqmServerEngine::ComputeTempStoreSize(-1, 16, false, 0, 0), 0) << "free space unknown";
    EXPECT_EQ(TqmServerEngine::ComputeTempStoreSize(-1, 16, true, 9000 * mb, 9000 * mb), 160);
    EXPECT_EQ(TqmServerEngine::ComputeTempStoreSize(-1, 1000, true, 300 * mb, 9000 * mb), 100);
    EXPECT_EQ(TqmServerEngine::ComputeTempStoreSize(-1, 1000, true, 9000 * mb, 30 * mb), 10);

    // The probe stands in for the machine; the buffer manager keeps its own ceiling.
    TqmPhysicalMemoryProbe saved = qmSetPhysicalMemoryProbe(&FakePhysicalMemory);
    gPhysicalBytes = uint64_t(1024) << 20;
    fEngine->SetMaxRAM(-1);
    fEngine->Open();
    // An upper bound and not an exact value, since 512 is what the calculation gives for 1024 MB
    // and the buffer manager may settle for less.
    EXPECT_LE(fEngine->BufferManager()->MaxRAM(), 512);
    EXPECT_GT(fEngine->BufferManager()->MaxRAM(), 0);
    fEngine->Close();
    // The probe is shared beyond this engine, so the former one is put back; otherwise later tests
    // would size their caches from the fake 1024 MB.
    qmSetPhysicalMemoryProbe(saved);
}

// A refused value leaves the old one in place, both for an invalid extension on a stopped engine
// and for a change attempted on a running one.
TEST_F(EngineTest, PropertiesChangeOnlyWhileInactive)
{
    try
    {
        fEngine->SetTableExtension(u"");
        ADD_FAILURE() << "accepted";
    }
    catch (const EqmComponentException& e)
    {
        EXPECT_EQ(e.ErrorCode(), qmInvalidFileExtensionErrorCode);
    }
    EXPECT_EQ(fEngine->TableExtension(), u"qm1");
    fEngine->SetTableExtension(u"dat");
    fEngine->Open();
    EXPECT_THROW(fEngine->SetMaxRAM(32), EqmComponentException);
    EXPECT_THROW(fEngine->SetOptions(0), EqmComponentException);
    EXPECT_EQ(fEngine->TableExtension(), u"dat");
}

// Captions and values are two parallel lists matched by position, so their counts must agree and
// the order of the rows is part of what is tested.
TEST_F(EngineTest, StatisticsNameTheirRows)
{
    TStringList captions, values;
    fEngine->GetStatsCaptions(captions);
    fEngine->GetStatsValues(values);
    EXPECT_EQ(captions.Count(), values.Count());
    EXPECT_EQ(captions.Strings(0), u"Uptime");
    const std::vector<std::u16string> rows{u"Sessions",
                                           u"Databases",
                                           u"Transaction Contexts",
                                           u"Cursors",
                                           u"Statements",
                                           u"Executing Statements",
                                           u"Executed Statements",
                                           u"Active Folders",
                                           u"Inactive Folders",
                                           u"Active Tables",
                                           u"Inactive Tables"};
    // Shifted by one because row 0 is the uptime.
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(captions.Strings(int(i) + 1), rows[i]);
    OpenSession();
    // Emptied first, so row 1, the sessions, comes from the new call even if that call appends.
    values.Clear();
    fEngine->GetStatsValues(values);
    EXPECT_EQ(values.Strings(1), u"1");
    // A search from the end limited to position 0 is a test for a prefix; further options may
    // follow.
    EXPECT_EQ(fEngine->GetDisplayOnlyValue(u"ActiveOptions")
                  .rfind(u"SecureServer, QM_PROTECT_SERVER_ON_CRITICAL_ERROR", 0),
              0u);
}

// Options are saved twice, as a bit mask and as numbered names counted from 1. A load from the
// store's configuration and one from a bare configuration show which form is used.
TEST_F(EngineTest, ConfigurationKeepsOptionsAsNamesAndAsAMask)
{
    TqmMemoryServerConfiguration store;
    TqmBaseComponentConfiguration& config = *store.GetComponentConfiguration(u"engine");
    fEngine->SetServerName(u"Lab");
    fEngine->SetOptions(qmServerEngineOption(seoReadOnly) | qmServerEngineOption(seoKeepSessionStats));
    fEngine->SaveConfig(config);
    // The two options have the mask values 1 and 256, so the saved number is 257.
    EXPECT_EQ(config.GetValue(u"Options", Variant(0)).AsInteger(), 1 + 256);
    EXPECT_EQ(config.GetValue(u"OptionsCount", Variant(0)).AsInteger(), 2);
    EXPECT_EQ(config.GetValue(u"Options1", Variant(u"")).AsString(), u"seoReadOnly");
    EXPECT_EQ(config.GetValue(u"Options2", Variant(u"")).AsString(), u"seoKeepSessionStats");
    EXPECT_EQ(config.GetValue(u"JournalEngineClass", Variant(u"")).AsString(), u"Tqm1xRollbackJournalEngine");

    // Saving fewer options blanks the names of the earlier save.
    fEngine->SetOptions(qmServerEngineOption(seoIsSecure));
    fEngine->SaveConfig(config);
    EXPECT_EQ(config.GetValue(u"Options1", Variant(u"")).AsString(), u"seoIsSecure");
    // The default x tells a blanked entry from a missing one: a missing Options2 would return x.
    EXPECT_EQ(config.GetValue(u"Options2", Variant(u"x")).AsString(), u"");

    TqmServerEngine* loaded = NewEngine();
    loaded->LoadConfig(config);
    EXPECT_EQ(loaded->ServerName(), u"Lab");
    EXPECT_EQ(loaded->Options(), qmServerEngineOption(seoIsSecure));

    // Without the new logic the names count, and names that are no option are ignored.
    TqmMemoryComponentConfiguration old(nullptr);
    // The mask says 1 while the names say something else, so the result shows which was read. The
    // unknown second name is skipped without ending the loop, and the third matches although its
    // case differs. The option loaded before is replaced, not added to.
    old.SetValue(u"OptionsCount", Variant(3));
    old.SetValue(u"Options1", Variant(u"seoInMemOnly"));
    old.SetValue(u"Options2", Variant(u"seoNoSuchOption"));
    old.SetValue(u"Options3", Variant(u"SEOVERIFYTABLENAMES"));
    old.SetValue(u"Options", Variant(1));
    loaded->LoadConfig(old);
    EXPECT_EQ(loaded->Options(),
              qmServerEngineOption(seoInMemOnly) | qmServerEngineOption(seoVerifyTableNames));
    qmFree(loaded);

    TqmConfigSettings settings;
    fEngine->GetConfigSettings(settings);
    TqmBaseSetting* maxRam = settings.FindSetting(u"MaxRam");
    ASSERT_NE(maxRam, nullptr);
    EXPECT_EQ(maxRam->Max.AsInteger(), 131072);
    EXPECT_EQ(settings.FindSetting(u"ActiveOptions")->LabelText(), u"Active Options");
    // In the list of choices the names appear without their seo prefix; nine characters cover the
    // first name and its comma.
    EXPECT_EQ(settings.FindSetting(u"Options")->ValueList.substr(0, 9), u"ReadOnly,");
}

// Writes the settings of one engine, reads them into another, then feeds the second a stream whose
// version number it must refuse.
TEST_F(EngineTest, SettingsStreamRoundTripsAndRefusesOtherVersions)
{
    fEngine->SetName(u"Engine");
    EXPECT_EQ(fEngine->AliasHandler()->Name(), u"Engine_AliasHandler");
    fEngine->SetServerName(u"Lab");
    fEngine->SetMaxRAM(64);
    fEngine->SetTempStorePath(u"/scratch/");
    fEngine->SetOptions(qmServerEngineOption(seoVerifyTableNames));
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        fEngine->SaveSettingsToStream(writer);
        // The writer buffers, so without the flush the stream could be read back incomplete.
        writer.FlushBuffer();
    }
    TqmServerEngine* copy = NewEngine();
    copy->SetName(u"Engine");
    stream.SetPosition(0);
    {
        TqmReader reader(stream);
        copy->LoadSettingsFromStream(reader);
    }
    EXPECT_EQ(copy->ServerName(), u"Lab");
    EXPECT_EQ(copy->MaxRAM(), 64);
    EXPECT_EQ(copy->TempStorePath(), u"/scratch/");
    EXPECT_EQ(copy->Options(), qmServerEngineOption(seoVerifyTableNames));

    TqmMemoryStream bad;
    {
        TqmWriter writer(bad);
        // The qualified call writes just the inherited part, so the 2 that follows stands where
        // the engine expects its own version. The load therefore gets through the inherited part
        // first and fails on the number.
        copy->TqmStateComponent::SaveSettingsToStream(writer);
        writer.WriteInteger(int32_t(2));
        writer.FlushBuffer();
    }
    bad.SetPosition(0);
    TqmReader reader(bad);
    try
    {
        copy->LoadSettingsFromStream(reader);
        ADD_FAILURE() << "read";
    }
    catch (const EqmComponentException& e)
    {
        EXPECT_EQ(e.ErrorCode(), qmIncompatibleStreamErrorCode);
    }
    qmFree(copy);
}

TEST_F(EngineTest, StartAndStopWithSessionsOnSeveralThreads)
{
    // Under ThreadSanitizer and AddressSanitizer: no race, no leak. QM_SERVER_ROUNDS=1000 for the long run.
    // Each session opens a database on a folder (two threads per folder) and starts a transaction;
    // every other session is left, with its database and running transaction, for the engine's stop.
    const int rounds = Rounds("QM_SERVER_ROUNDS", 40);
    constexpr int cThreads = 4;
    // Both folders must exist before the threads open databases on them.
    fFs.CreateDirectory(u"/s0/");
    fFs.CreateDirectory(u"/s1/");
    for (int round = 0; round < rounds; ++round)
    {
        // Every other round the sessions keep statistics, entered and left by their calls.
        fEngine->SetOptions(round % 2 ? qmServerEngineOption(seoKeepSessionStats) : 0);
        fEngine->Open();
        // Atomic because the session threads add to it; each counts its failures here and the test
        // thread checks the sum.
        std::atomic<int> wrong{0};
        OnSessionThreads(fEngine, cThreads, wrong,
                         [&](TqmAbstractSession* aSession, int t)
                         {
                             // The chain stops at the first failing call, so one session adds at
                             // most one for this step.
                             TqmAbstractDatabase* database = nullptr;
                             if (aSession->PasswordAdd(u"x") != 0 ||
                                 aSession->DatabaseOpen(database, u"Path", t % 2 ? u"/s1/" : u"/s0/", nullptr,
                                                        omReadWrite, smShared, 0) != 0 ||
                                 database->TransactionStart(false, false) != 0)
                                 wrong.fetch_add(1);
                             // In round 0 sessions 0 and 2 close, which are the two on /s0/, and
                             // those on /s1/ are left to the stop; in round 1 it is the other way
                             // round. The closing sessions still have a running transaction too.
                             if ((t + round) % 2 == 0 && aSession->Close() != 0) wrong.fetch_add(1);
                         });
        EXPECT_EQ(wrong.load(), 0);
        fEngine->Close();
        // Asserted and not just expected, so a leak ends the test in the round where it first
        // appears.
        for (int kind = 0; kind < qmServerObjectKindCount; ++kind)
            ASSERT_EQ(fEngine->Count(TqmServerObjectKind(kind)), 0) << round << " " << kind;
        ASSERT_EQ(fEngine->FolderCount(), 0) << round;
    }
}

} // namespace
} // namespace qm::test
