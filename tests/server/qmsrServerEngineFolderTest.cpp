#include "server/ServerTestSupport.h"

#include <future>
#include <thread>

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
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::u16string folder = u"/f" + std::u16string(1, char16_t(u'0' + round++)) + u"/";
        fFs.CreateDirectory(folder);
        if (c.tableLSN) Table(folder + u"t.qm1", c.tableLSN);
        WriteFolderFile(folder, c.file);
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
    fFs.CreateDirectory(u"/cut/");
    TqmLSN seen = 0;
    for (int round = 0; round < 4; ++round)
    {
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/cut/");
        TqmBufferManager* bm = fEngine->BufferManager();
        EXPECT_GT(bm->CurrentLSN(), seen) << "a new engine starts above every number used before";
        for (int i = 0; i < 3; ++i)
            seen = bm->NextLSN();
        // A table written meanwhile (its block 0 carries the number).
        Table(u"/cut/t" + std::u16string(1, char16_t(u'0' + round)) + u".qm1", seen);
        if (round % 2)
        {
            qmFree(database);
            fEngine->Close();
        }
        // The power goes: nothing runs but the next start.
        fFs.PowerCut();
        if (round % 2 == 0)
        {
            qmFree(database);
            fEngine->Close();
        }
        EXPECT_GT(FolderFile(u"/cut/"), 0);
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

} // namespace
} // namespace qm::test
