#include "server/ServerTestSupport.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

// The clock of the inactivity tests.
TDateTime gNow = 45000.0;
TDateTime FakeNow()
{
    return gNow;
}

class FolderTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        gNow = 45000.0;
        fEngine->SetClock(&FakeNow);
    }

    // A table file whose block 0 says its last log sequence number is aLSN.
    void Table(const std::u16string& aPath, TqmLSN aLSN)
    {
        uint8_t bytes[16] = {'Q', 'M', '!', '2'};
        for (int i = 0; i < 8; ++i)
            bytes[8 + i] = uint8_t(uint64_t(aLSN) >> (8 * i));
        auto file = fFs.Open(aPath, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways);
        file->WriteAt(0, bytes, sizeof bytes);
        file->Sync();
        file->Close();
        fFs.SyncDirectory(aPath.substr(0, aPath.rfind(u'/') + 1));
    }

    void WriteFolderFile(const std::u16string& aFolder, const std::vector<uint8_t>& aBytes)
    {
        auto file = fFs.Open(aFolder + qmFolderFileName, FileAccess::ReadWrite, FileShare::Shared,
                             FileDisposition::CreateAlways);
        if (!aBytes.empty()) file->WriteAt(0, aBytes.data(), aBytes.size());
        file->Sync();
        file->Close();
    }

    // The folder file's number; -1 when it is missing or not 8 bytes.
    TqmLSN FolderFile(const std::u16string& aFolder)
    {
        if (!fFs.FileExists(aFolder + qmFolderFileName)) return -1;
        auto file = fFs.Open(aFolder + qmFolderFileName, FileAccess::Read, FileShare::Shared,
                             FileDisposition::OpenExisting);
        if (file->Size() != 8) return -1;
        uint8_t bytes[8];
        file->ReadAt(0, bytes, 8);
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | bytes[i];
        return TqmLSN(value);
    }

    // Opens and closes a database on the folder, then closes the engine (which frees the folder).
    void OpenFolderOnce(const std::u16string& aFolder)
    {
        TqmServerSession* session = OpenSession();
        qmFree(OpenDatabase(session, aFolder));
        fEngine->Close();
    }
};

TEST_F(FolderTest, TheFolderFileIsMadeAndHoldsANumberAboveEveryOneHandedOut)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/new/");
    TqmBufferManager* bm = fEngine->BufferManager();
    EXPECT_GE(bm->CurrentLSN(), 1);
    TqmLSN highest = 0;
    for (int i = 0; i < 5; ++i)
        highest = bm->NextLSN();
    qmFree(database);
    qmFree(session);
    fEngine->Close();
    EXPECT_GT(FolderFile(u"/new/"), highest);

    // In memory: no folder file.
    fFs.ResetCalls();
    session = OpenSession();
    TqmServerDatabase* memory = nullptr;
    EXPECT_EQ(OpenDatabase(session, memory, u"#mem"), 0u);
    EXPECT_TRUE(memory->Folder()->InMemOnly());
    EXPECT_GE(fEngine->BufferManager()->CurrentLSN(), 1);
    EXPECT_EQ(fFs.Calls(FileOp::Open, qmFolderFileName), 0u);
}

TEST_F(FolderTest, TheNumberIsTheLargerOfFileAndTables)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> file;
        TqmLSN tableLSN;
        TqmLSN atLeast;
        bool missing = false;
    };
    auto number = [](TqmLSN aValue)
    {
        std::vector<uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i)
            bytes[size_t(i)] = uint8_t(uint64_t(aValue) >> (8 * i));
        return bytes;
    };
    const Case cases[] = {
        {"seven bytes are ignored", {1, 2, 3, 4, 5, 6, 7}, 500, 501},
        {"nine bytes are ignored", {9, 9, 9, 9, 9, 9, 9, 9, 9}, 500, 501},
        {"a file below a table is not trusted", number(100), 500, 501},
        {"a file above the tables counts", number(9000), 500, 9000},
        {"no tables", number(42), 0, 42},
        {"a missing file is recomputed", {}, 500, 501, true},
        {"an empty file is recomputed", {}, 500, 501},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::u16string folder = u"/f" + std::u16string(1, char16_t(u'0' + round++)) + u"/";
        fFs.CreateDirectory(folder);
        if (c.tableLSN) Table(folder + u"t.qm1", c.tableLSN);
        if (!c.missing) WriteFolderFile(folder, c.file);
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, folder);
        EXPECT_GE(fEngine->BufferManager()->CurrentLSN(), c.atLeast);
        qmFree(database);
        fEngine->Close();
        EXPECT_GE(FolderFile(folder), c.atLeast);
    }
}

TEST_F(FolderTest, TheFolderFileNeverGoesBackwardsAcrossPowerCuts)
{
    // Every round takes numbers and writes a table with the last one, then the power goes: gently,
    // harshly (unsynced pages and names kept, dropped or torn) or with the process dying, before or
    // after the folder closed. A new start never hands out a number used before, and the folder
    // file never holds less than it held.
    fFs.CreateDirectory(u"/cut/");
    TqmLSN used = 0, fileSeen = 0;
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE(round);
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/cut/");
        TqmBufferManager* bm = fEngine->BufferManager();
        EXPECT_GT(bm->CurrentLSN(), used) << "a new start is above every number used before";
        for (int i = 0; i < 3; ++i)
            used = bm->NextLSN();
        Table(u"/cut/t" + std::u16string(1, char16_t(u'a' + round)) + u".qm1", used);
        const bool closedFirst = round % 3 == 2;
        if (closedFirst)
        {
            qmFree(database);
            fEngine->Close();
        }
        TestFileSystem::PowerCutMode mode;
        mode.Seed = round % 4 == 0 ? 0 : uint64_t(round);
        mode.ProcessDies = round % 2 == 1;
        fFs.PowerCut(mode);
        if (!closedFirst)
        {
            // Nothing of a dead process reaches the disk; a live one writes to handles the cut
            // made invalid.
            qmFree(database);
            fEngine->Close();
        }
        fFs.Revive();
        const TqmLSN file = FolderFile(u"/cut/");
        if (file >= 0)
        {
            EXPECT_GE(file, fileSeen) << "the folder file went backwards";
            fileSeen = std::max(fileSeen, file);
        }
        if (closedFirst)
        {
            EXPECT_GT(file, used) << "a clean close leaves a number above every one used";
        }
    }
}

TEST_F(FolderTest, AFolderFileThatCannotBeWrittenMakesTheFolderReadOnly)
{
    fFs.CreateDirectory(u"/ro/");
    Table(u"/ro/t.qm1", 77);
    fFs.SetReadOnly(u"/ro/", true);
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/ro/");
    EXPECT_TRUE(database->Folder()->ReadOnly());
    EXPECT_EQ(database->OpenMode(), omReadOnly);
    EXPECT_GE(fEngine->BufferManager()->CurrentLSN(), 78);
    EXPECT_EQ(database->Folder()->TransManager()->CreateJournal(1), nullptr);
    fFs.SetReadOnly(u"/ro/", false);

    // A writable folder names its journals after their number.
    TqmServerDatabase* writable = OpenDatabase(session, u"/rw/");
    TqmBaseJournalEngine* journal = writable->Folder()->TransManager()->CreateJournal(12);
    ASSERT_NE(journal, nullptr);
    EXPECT_EQ(writable->Folder()->TransManager()->JournalFileName(12), u"/rw/12.n$2");
    qmFree(journal);
    EXPECT_TRUE(writable->Folder()->JournalChecked());
}

TEST_F(FolderTest, AnIdleFolderIsReleasedAfterItsInactivityTime)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* database = OpenDatabase(session, u"/idle/");
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);
    qmFree(database);
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 1);
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 1) << "not yet: inactive for no time";
    gNow += 0.5;
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 1);
    gNow += 0.2; // 16.8 hours
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 0);
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);

    // Opening a database takes a folder off the inactive list again.
    database = OpenDatabase(session, u"/idle/");
    gNow += 1;
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 1);
    qmFree(database);
}

TEST_F(FolderTest, MoreThanSixteenInactiveFoldersGoOldestFirst)
{
    TqmServerSession* session = OpenSession();
    for (int i = 0; i < 17; ++i)
    {
        gNow += 0.001;
        qmFree(OpenDatabase(session, u"/many/" + std::u16string(1, char16_t(u'a' + i)) + u"/"));
    }
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 17);
    // While a client holds the folders padlock, the routine does nothing and does not wait.
    std::promise<void> held, release;
    auto busy = std::async(std::launch::async,
                           [&]
                           {
                               std::lock_guard hold(fEngine->FoldersPadlock());
                               held.set_value();
                               release.get_future().wait();
                           });
    held.get_future().wait();
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 17) << "the padlock was busy";
    release.set_value();
    busy.get();
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 16);
    int index;
    EXPECT_FALSE(fEngine->Folders().Find(u"/many/a/", index)) << "the oldest went";
}

TEST_F(FolderTest, ADescriptionWaitsForNoFolderPadlock)
{
    // Errors are described inside table operations, with a table's own padlocks held, while another
    // thread may hold the folder's padlocks (which come first) and wait for the same table: the
    // description only tries them and leaves out what they guard.
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* db = OpenDatabase(session, u"/described/");
    TqmServerFolder* folder = db->Folder();
    std::promise<void> held, release;
    std::thread holder(
        [&, done = release.get_future()]
        {
            std::lock_guard databases(folder->DatabasesPadlock());
            folder->LockTables();
            held.set_value();
            done.wait_for(std::chrono::seconds(60));
            folder->UnlockTables();
        });
    held.get_future().wait();
    // The folder described as an error's dump describes it.
    auto describe = [folder]
    {
        TqmIntf<IqmExceptionDataContainer> tree =
            qmCreateExceptionDataContainer(u"ExceptionData", folder, {});
        folder->WriteInfo(tree.get());
        return tree->ToString();
    };
    auto described = std::async(std::launch::async, describe);
    const bool finished = described.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(finished) << "the description waited for the folder's padlocks";
    const std::u16string text = described.get();
    EXPECT_NE(text.find(u"Path"), std::u16string::npos);
    EXPECT_EQ(text.find(u"OpenTables"), std::u16string::npos);

    // With the padlocks free the whole description is there.
    const std::u16string full = describe();
    EXPECT_NE(full.find(u"OpenTables"), std::u16string::npos);
    EXPECT_NE(full.find(u"OpenDatabases"), std::u16string::npos);
}

TEST_F(FolderTest, TheNamesOfChangedTablesStayFewAndEveryReaderStillSeesItsChanges)
{
    // Work tables made and dropped under new names every time: the folder remembers a bounded number of
    // names, and what it forgets counts as a change of every table for readers from before.
    TqmServerFolder* folder = OpenDatabase(OpenSession(), u"/names/")->Folder();
    const int32_t start = folder->StructureGeneration();
    folder->IncrementStructureGeneration(u"early");
    int32_t middle = 0;
    constexpr int32_t cNames = 3 * int32_t(TqmServerFolder::cTableGenerationsKept);
    for (int32_t i = 0; i < cNames; ++i)
    {
        folder->IncrementStructureGeneration(u"work" + IntToStr(i));
        if (i == cNames - 10) middle = folder->StructureGeneration();
        ASSERT_LE(folder->TableGenerationsKept(), TqmServerFolder::cTableGenerationsKept) << i;
    }
    const int32_t now = folder->StructureGeneration();
    folder->IncrementStructureGeneration(u"Late");

    struct TCase
    {
        const char16_t* Table;
        int32_t Since;
        bool Changed;
    };
    const TCase cases[] = {
        {u"early", start, true},   {u"never", start, true},   {u"WORK0", start, true},
        {u"work5", middle, false}, {u"early", middle, false}, {u"early", now, false},
        {u"work10", now, false},   {u"LATE", now, true},      {u"late", now + 1, false},
        {u"never", now, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(folder->TableChangedSince(c.Table, c.Since), c.Changed)
            << Utf16ToUtf8(c.Table) << " " << c.Since;
    const std::u16string recent = u"work" + IntToStr(cNames - 5);
    EXPECT_TRUE(folder->TableChangedSince(recent, middle)) << "a name changed since is still known";
    EXPECT_FALSE(folder->TableChangedSince(u"work" + IntToStr(cNames - 15), middle));
}

TEST_F(FolderTest, ClosingInactiveFoldersOnRequest)
{
    TqmServerSession* session = OpenSession();
    TqmServerDatabase* kept = OpenDatabase(session, u"/kept/");
    qmFree(OpenDatabase(session, u"/gone/"));
    EXPECT_EQ(fEngine->FolderCount(), 2);
    EXPECT_EQ(session->CloseInactiveFolders(), 0u);
    EXPECT_EQ(fEngine->FolderCount(), 1);
    EXPECT_EQ(session->CloseInactiveTables(), 0u);
    qmFree(kept);

    // With seoCloseAllWhenInactive the last session's end closes them.
    qmFree(session);
    fEngine->Close();
    fEngine->SetOptions(qmServerEngineOption(seoCloseAllWhenInactive));
    session = OpenSession();
    qmFree(OpenDatabase(session, u"/kept/"));
    EXPECT_EQ(fEngine->FolderCount(), 1);
    qmFree(session);
    EXPECT_EQ(fEngine->FolderCount(), 0);
}

// The clock of the race below, read by the cleanup while the test moves it.
std::atomic<double> gRaceNow{45000.0};
TDateTime RaceNow()
{
    return gRaceNow.load();
}

TEST_F(FolderTest, TheCleanupRacesDatabasesOpeningAndClosingOnSeveralThreads)
{
    // Sessions on several threads open and close databases on a few folders (one in memory) while
    // the cleanup runs with a clock that makes every inactive folder due at once, and while a session
    // asks for inactive folders to be closed. Under ThreadSanitizer: no race; every open succeeds.
    fEngine->SetClock(&RaceNow);
    constexpr int cThreads = 4;
    const int rounds = Rounds("QM_SERVER_ROUNDS", 40) * 5;
    for (const char16_t* folder : {u"/race/a/", u"/race/b/", u"/race/c/"})
        fFs.CreateDirectory(folder);
    const std::u16string folders[] = {u"/race/a/", u"/race/b/", u"/race/c/", u"#memory"};
    OpenSession();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread cleanup(
        [&]
        {
            while (!stop.load())
            {
                gRaceNow.store(gRaceNow.load() + 1.0);
                fEngine->seCleanup();
                std::this_thread::yield();
            }
        });
    OnSessionThreads(
        fEngine, cThreads, wrong,
        [&](TqmAbstractSession* aSession, int t)
        {
            for (int r = 0; r < rounds; ++r)
            {
                TqmAbstractDatabase* database = nullptr;
                const std::u16string& path = folders[(t + r) % 4];
                if (aSession->DatabaseOpen(database, u"Path", path, nullptr, omReadOnly, smShared, 0) != 0)
                    wrong.fetch_add(1);
                if (r % 7 == t && aSession->CloseInactiveFolders() != 0) wrong.fetch_add(1);
                if (database && database->Close() != 0) wrong.fetch_add(1);
            }
            aSession->Close();
        });
    stop.store(true);
    cleanup.join();
    EXPECT_EQ(wrong.load(), 0);
    gRaceNow.store(gRaceNow.load() + 1.0);
    fEngine->seCleanup();
    EXPECT_EQ(fEngine->FolderCount(), 0) << "every folder was inactive and due";
    EXPECT_EQ(fEngine->InactiveFoldersCount(), 0);
    EXPECT_EQ(fEngine->DatabaseCount(), 0);
}

} // namespace
} // namespace qm::test
