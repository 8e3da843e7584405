/*
 * Checks the in-memory file system TestFileSystem: its injected faults, call counts, simulated
 * power cuts and set-up helpers. The central rule is that a file's Sync makes its content durable
 * while SyncDirectory on its folder makes names durable, so a new file survives a cut complete
 * only after both. Most power cut tests make a known durable state, change it, cut the power and
 * look at what is left through a fresh handle. The fixture derives from Disk, so every test starts
 * with its own disk, and tests that loop over cases or seeds build another Disk for each round.
 */
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"

#include "FileTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace qm;
using namespace qm::test;

namespace
{

// An in-memory disk with the folder /db/ and a few helpers.
struct Disk
{
    // The folder needs no sync of its own: created folders survive a cut, as the cases with
    // /db/sub/ show.
    Disk() { fs.CreateDirectory(u"/db/"); }

    std::unique_ptr<File> Open(const std::u16string& path,
                               FileDisposition disposition = FileDisposition::OpenAlways,
                               uint32_t flags = FileFlags::None)
    {
        return fs.Open(path, FileAccess::ReadWrite, FileShare::Shared, disposition, flags);
    }

    // A file whose name and content are durable.
    void MakeDurable(const std::u16string& path, std::string_view content)
    {
        auto f = Open(path, FileDisposition::CreateAlways);
        Put(*f, 0, content);
        f->Sync();
        f->Close();
        // The folder is the path up to and including its last slash, so "/db/t.qm1" gives "/db/".
        // Without this step the synced content would have no name after a cut.
        fs.SyncDirectory(path.substr(0, path.rfind(u'/') + 1));
    }

    // Content after the cut, or "<none>" when the file is gone.
    std::string After(const std::u16string& path)
    {
        if (!fs.FileExists(path)) return "<none>";
        return Text(*fs.Open(path, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting));
    }

    TestFileSystem fs;
};

class TestFileSystemTest : public testing::Test, public Disk
{
};

TEST_F(TestFileSystemTest, EveryOperationKindCanFailWithAnIoError)
{
    MakeDurable(u"/db/t.qm1", "data");
    auto f = Open(u"/db/t.qm1");
    char buf[4];
    struct Case
    {
        FileOp op;
        std::function<void()> call;
    };
    // Each call runs twice, first against the fault and then for real, so it must be able to
    // succeed once nothing is injected.
    const Case cases[] = {
        {FileOp::Open, [&] { Open(u"/db/t.qm1"); }},
        {FileOp::CreateTempFile, [&] { fs.CreateTempFile(); }},
        {FileOp::Read, [&] { f->ReadAt(0, buf, 4); }},
        {FileOp::Write, [&] { Put(*f, 0, "x"); }},
        {FileOp::Size, [&] { f->Size(); }},
        {FileOp::SetSize, [&] { f->SetSize(2); }},
        {FileOp::Sync, [&] { f->Sync(); }},
        {FileOp::DiscardRange, [&] { f->DiscardRange(0, 4096); }},
        {FileOp::Delete, [&] { fs.DeleteFile(u"/db/gone"); }},
        {FileOp::Rename, [&] { fs.Rename(u"/db/t.qm1", u"/db/t.qm1", true); }},
        {FileOp::Stat, [&] { fs.FileExists(u"/db/t.qm1"); }},
        {FileOp::Stat, [&] { fs.DirectoryExists(u"/db/"); }},
        {FileOp::CreateDirectory, [&] { fs.CreateDirectory(u"/db/sub/"); }},
        {FileOp::ListDirectory, [&] { fs.ListDirectory(u"/db/"); }},
        {FileOp::ListDirectory, [&] { fs.FindName(u"/db/", u"T.QM1"); }},
        {FileOp::SyncDirectory, [&] { fs.SyncDirectory(u"/db/"); }},
        {FileOp::FreeSpace, [&] { fs.FreeSpace(u"/db/"); }},
        {FileOp::MaxFileSize, [&] { fs.MaxFileSize(u"/db/"); }},
    };
    for (const Case& c : cases)
    {
        // Read anew in each round, because the second, successful run of an earlier case may have
        // changed the file: SetSize(2), for instance, really shortens it.
        const std::string before = Text(*f);
        // The values are the operation, a path filter (empty matches every path), the number of
        // matching calls let through first, whether the fault persists, and the errno. This one is
        // used up by the call under test, so the read that follows works again.
        fs.AddFault({c.op, {}, 0, false, EIO});
        EXPECT_EQ(ErrorOf(c.call), EIO) << int(c.op);
        EXPECT_EQ(Text(*f), before) << "a failed call changes nothing";
        // Once only: the same call goes through afterwards (the delete of a missing file aside).
        int again = ErrorOf(c.call);
        EXPECT_TRUE(again == 0 || (c.op == FileOp::Delete && again == ENOENT)) << int(c.op) << " " << again;
    }
    // Close reports the error, but the handle is released all the same.
    fs.AddFault({FileOp::Close, {}, 0, false, EIO});
    auto exclusive =
        fs.Open(u"/db/t.qm1", FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    // Dropping this handle must not use up the pending Close fault, since the explicit Close on
    // the next line still expects it.
    f.reset();
    EXPECT_EQ(ErrorOf([&] { exclusive->Close(); }), EIO);
    // An exclusive open succeeds only when no other handle is left on the file, which proves the
    // failed Close let go. The returned handle dies at the end of the statement, so the count
    // below is 0.
    fs.Open(u"/db/t.qm1", FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
    EXPECT_EQ(fs.OpenHandles(), 0u);
}

TEST_F(TestFileSystemTest, FaultsSelectByPathCountAndPersistence)
{
    MakeDurable(u"/db/a.qm1", "a");
    MakeDurable(u"/db/7.n$2", "j");
    auto table = Open(u"/db/a.qm1");
    auto journal = Open(u"/db/7.n$2");

    // By path: only journal writes fail, with the errno asked for, from the third one on, for good.
    fs.AddFault({FileOp::Write, u".n$2", 2, true, ENOSPC});
    // Two journal writes pass, and the third and fourth fail without touching the file, so it
    // still holds "2". The write to the table does not match the filter.
    Put(*journal, 0, "1");
    Put(*journal, 0, "2");
    EXPECT_EQ(ErrorOf([&] { Put(*journal, 0, "3"); }), ENOSPC);
    EXPECT_EQ(ErrorOf([&] { Put(*journal, 0, "4"); }), ENOSPC);
    Put(*table, 0, "t");
    EXPECT_EQ(Text(*journal), "2");
    fs.ClearFaults();
    Put(*journal, 0, "5");

    // Any kind on one path; a rename matches either of its names.
    fs.AddFault({FileOp::Any, u"a.qm1", 0, true, EIO});
    EXPECT_EQ(ErrorOf([&] { table->Sync(); }), EIO);
    // The faulty path is the target here, not the source. The journal keeps its own name, and its
    // sync still works.
    EXPECT_EQ(ErrorOf([&] { fs.Rename(u"/db/7.n$2", u"/db/a.qm1", true); }), EIO);
    journal->Sync();
    fs.ClearFaults();

    // Messages name the operation and path like real errors do.
    fs.AddFault({FileOp::Sync, {}, 0, false, EIO});
    // ErrorOf yields only the error number, so the exception is caught by hand to look at its
    // text.
    try
    {
        table->Sync();
        // Reached only when the injected fault did not raise.
        FAIL();
    }
    catch (const EOSError& e)
    {
        EXPECT_EQ(e.Message(), u"Sync (\"/db/a.qm1\"): " + FileSystem::ErrorText(EIO));
    }
}

TEST_F(TestFileSystemTest, CallsAreCountedPerKindAndPath)
{
    auto journal = Open(u"/db/1.n$2", FileDisposition::CreateNew, FileFlags::WriteThrough);
    auto table = Open(u"/db/a.qm1", FileDisposition::CreateNew);
    // Leaves the two opens above out of the counts.
    fs.ResetCalls();
    Put(*journal, 0, "h");
    Put(*journal, 12, "r");
    journal->Sync();
    Put(*table, 0, "b");
    table->Sync();
    table->Sync();
    fs.SyncDirectory(u"/db/");
    fs.AddFault({FileOp::Sync, u"a.qm1", 0, false, EIO});
    EXPECT_THROW(table->Sync(), EOSError);

    EXPECT_EQ(fs.Calls(FileOp::Write, u".n$2"), 2u);
    EXPECT_EQ(fs.Calls(FileOp::Write), 3u);
    EXPECT_EQ(fs.Calls(FileOp::Sync, u"a.qm1"), 3u) << "failed calls count too";
    EXPECT_EQ(fs.Calls(FileOp::Sync), 4u);
    EXPECT_EQ(fs.Calls(FileOp::SyncDirectory, u"/db/"), 1u);
    // Three writes, four syncs including the failed one, and one directory sync make 8.
    EXPECT_EQ(fs.Calls(FileOp::Any), 8u);
    EXPECT_EQ(fs.OpenHandles(), 2u);
    fs.ResetCalls();
    EXPECT_EQ(fs.Calls(FileOp::Any), 0u);
}

// What a power cut leaves of each kind of change, synced or not.
TEST_F(TestFileSystemTest, PowerCutKeepsOnlyWhatWasSynced)
{
    struct Case
    {
        const char* what;
        // Each change receives its Disk as an argument, so one table serves many fresh disks.
        // Handles opened inside are destroyed before the cut, and since "unsynced write" still
        // yields "old", closing a file does not make it durable.
        std::function<void(Disk&)> change;
        const char16_t* path; // file looked at after the cut
        std::string expected; // its content, or "<none>"
    };
    const Case cases[] = {
        {"synced write",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             Put(*f, 0, "NEW!");
             f->Sync();
         },
         u"/db/f", "NEW!"},
        {"unsynced write",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             Put(*f, 0, "NEW!");
         },
         u"/db/f", "old"},
        {"write after the sync",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             Put(*f, 0, "one");
             f->Sync();
             Put(*f, 0, "two");
         },
         u"/db/f", "one"},
        {"unsynced growth",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             Put(*f, 3, "+more");
         },
         u"/db/f", "old"},
        {"unsynced truncate",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             f->SetSize(0);
         },
         u"/db/f", "old"},
        {"synced truncate",
         [](auto& t)
         {
             auto f = t.Open(u"/db/f");
             f->SetSize(1);
             f->Sync();
         },
         u"/db/f", "o"},
        {"write-through write",
         [](auto& t)
         {
             // A write-through write is durable on its own, so no Sync follows.
             auto f = t.Open(u"/db/f", FileDisposition::OpenExisting, FileFlags::WriteThrough);
             Put(*f, 1, "LD");
         },
         u"/db/f", "oLD"},
        {"write-through keeps earlier unsynced writes out",
         [](auto& t)
         {
             // Just before the cut the file reads "XlZ". Only the bytes of the write-through write
             // become durable, not the plain write to the same page, so "olZ" remains.
             auto plain = t.Open(u"/db/f");
             Put(*plain, 0, "X");
             auto wt = t.Open(u"/db/f", FileDisposition::OpenExisting, FileFlags::WriteThrough);
             Put(*wt, 2, "Z");
         },
         u"/db/f", "olZ"},
        {"new file, data and name synced",
         [](auto& t)
         {
             auto f = t.Open(u"/db/n", FileDisposition::CreateNew);
             Put(*f, 0, "n");
             f->Sync();
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/n", "n"},
        {"new file, only data synced",
         [](auto& t)
         {
             // The content is durable, but the folder was never synced, so no name leads to it
             // after the cut.
             auto f = t.Open(u"/db/n", FileDisposition::CreateNew);
             Put(*f, 0, "n");
             f->Sync();
         },
         u"/db/n", "<none>"},
        {"new file, only name synced",
         [](auto& t)
         {
             // The opposite of the case before: the name survives, but neither the data nor the
             // new size does, and an empty file is left.
             auto f = t.Open(u"/db/n", FileDisposition::CreateNew);
             Put(*f, 0, "n");
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/n", ""},
        {"unsynced delete", [](auto& t) { t.fs.DeleteFile(u"/db/f"); }, u"/db/f", "old"},
        {"synced delete",
         [](auto& t)
         {
             t.fs.DeleteFile(u"/db/f");
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/f", "<none>"},
        {"unsynced rename: old name", [](auto& t) { t.fs.Rename(u"/db/f", u"/db/g", false); }, u"/db/f",
         "old"},
        {"unsynced rename: new name", [](auto& t) { t.fs.Rename(u"/db/f", u"/db/g", false); }, u"/db/g",
         "<none>"},
        {"synced rename: old name",
         [](auto& t)
         {
             t.fs.Rename(u"/db/f", u"/db/g", false);
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/f", "<none>"},
        {"synced rename: new name",
         [](auto& t)
         {
             t.fs.Rename(u"/db/f", u"/db/g", false);
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/g", "old"},
        {"synced rename over a file",
         [](auto& t)
         {
             t.MakeDurable(u"/db/g", "other");
             t.fs.Rename(u"/db/f", u"/db/g", true);
             t.fs.SyncDirectory(u"/db/");
         },
         u"/db/g", "old"},
        {"recreated under the same name, unsynced",
         [](auto& t)
         {
             // Both the delete and the new name are still unsynced, so after the cut the name
             // leads back to the old file, however well the new one's content was synced.
             t.fs.DeleteFile(u"/db/f");
             auto f = t.Open(u"/db/f", FileDisposition::CreateNew);
             Put(*f, 0, "x");
             f->Sync();
         },
         u"/db/f", "old"},
        {"folder created, file in it unsynced",
         [](auto& t)
         {
             t.fs.CreateDirectory(u"/db/sub/");
             auto f = t.Open(u"/db/sub/x");
             Put(*f, 0, "x");
             f->Sync();
         },
         u"/db/sub/x", "<none>"},
        {"folder created, file in it synced",
         [](auto& t)
         {
             // One call creates the missing parent as well. The file then needs only its own
             // folder synced, not those above it.
             t.fs.CreateDirectory(u"/db/sub/deeper/");
             auto f = t.Open(u"/db/sub/deeper/x");
             Put(*f, 0, "x");
             f->Sync();
             t.fs.SyncDirectory(u"/db/sub/deeper/");
         },
         u"/db/sub/deeper/x", "x"},
        {"synced discard stays, unsynced data not",
         [](auto& t)
         {
             // Discarding beyond the end keeps the size at 3 and makes the bytes read as zeros.
             // The expected value is built from a count because a literal would end at its first
             // NUL.
             auto f = t.Open(u"/db/f");
             f->DiscardRange(0, 4096);
             f->Sync();
             Put(*f, 0, "zzz");
         },
         u"/db/f", std::string(3, '\0')},
    };
    for (const Case& c : cases)
    {
        Disk t;
        t.MakeDurable(u"/db/f", "old");
        c.change(t);
        t.fs.PowerCut();
        EXPECT_EQ(t.After(c.path), c.expected) << c.what;
    }
}

// A seeded cut keeps each unsynced page new, old or torn (a sector prefix of the new bytes), the new
// or the old size, and each unsynced name change or not; what was synced always survives. Over a few
// seeds every outcome turns up.
TEST_F(TestFileSystemTest, HarshPowerCutKeepsUnsyncedPagesNewOldOrTorn)
{
    // The old and new pages use one letter each, so the first 'o' in a mixed page marks where the
    // tear begins.
    const std::string oldPage(4096, 'o'), newPage(4096, 'n');
    bool sawOld = false, sawNew = false, sawTorn = false, sawName = false, sawNoName = false;
    // Every seed makes its own choices, and the 64 rounds together must show each outcome at least
    // once. The checks inside the loop hold for every seed.
    for (uint64_t seed = 1; seed <= 64; ++seed)
    {
        Disk t;
        t.MakeDurable(u"/db/f", oldPage + oldPage);
        t.MakeDurable(u"/db/synced", "kept");
        {
            // The writes replace the first page, leave the second alone and add 4 bytes, taking
            // the size from 8192 to 8196. The braces close both handles before the cut.
            auto f = t.Open(u"/db/f");
            Put(*f, 0, newPage);
            Put(*f, 8192, "tail");
            auto g = t.Open(u"/db/new", FileDisposition::CreateNew);
            Put(*g, 0, "fresh");
            g->Sync();
        }
        // The first value seeds the choices, and false lets the process go on, so the disk can be
        // inspected without Revive.
        t.fs.PowerCut({seed, false});
        EXPECT_EQ(t.After(u"/db/synced"), "kept");
        const std::string after = t.After(u"/db/f");
        ASSERT_TRUE(after.size() == 8192 || after.size() == 8196) << seed;
        EXPECT_EQ(after.substr(4096, 4096), oldPage) << "an untouched page stays";
        const std::string first = after.substr(0, 4096);
        const size_t prefix = first.find('o');
        if (first == oldPage)
            sawOld = true;
        else if (first == newPage)
            sawNew = true;
        else
        {
            ASSERT_NE(prefix, std::string::npos);
            // Tearing happens between sectors of 512 bytes: a first 'o' at 1024 means two sectors
            // of the new page arrived and the rest is old.
            EXPECT_EQ(prefix % 512, 0u);
            EXPECT_EQ(first.substr(prefix), oldPage.substr(prefix)) << "a torn page is a prefix of the new";
            sawTorn = true;
        }
        if (after.size() == 8196)
        {
            // Size and page content are decided separately, so the file may have grown while the
            // bytes were lost and read as zeros. Four bytes fit in one sector, so a partial tail
            // cannot occur.
            EXPECT_TRUE(after.substr(8192) == "tail" || after.substr(8192) == std::string(4, '\0'));
        }
        (t.fs.FileExists(u"/db/new") ? sawName : sawNoName) = true;
        if (t.fs.FileExists(u"/db/new"))
        {
            EXPECT_EQ(t.After(u"/db/new"), "fresh") << "its data was synced";
        }
    }
    EXPECT_TRUE(sawOld && sawNew && sawTorn && sawName && sawNoName);
}

// A cut that kills the process: nothing it would still do reaches the disk, until a new process runs.
TEST_F(TestFileSystemTest, DeadProcessReachesNothingUntilRevived)
{
    MakeDurable(u"/db/f", "old");
    auto f = Open(u"/db/f");
    // The second value kills the process along with the power. From here each operation fails with
    // EIO until Revive.
    fs.PowerCut({0, true});
    EXPECT_TRUE(fs.Dead());
    EXPECT_EQ(ErrorOf([&] { fs.DeleteFile(u"/db/f"); }), EIO);
    EXPECT_EQ(ErrorOf([&] { Open(u"/db/g"); }), EIO);
    EXPECT_EQ(ErrorOf([&] { fs.SyncDirectory(u"/db/"); }), EIO);
    EXPECT_EQ(ErrorOf([&] { Put(*f, 0, "new"); }), EIO);
    // Destroyed while still dead, so letting go of the old handle must neither raise nor write
    // anything.
    f.reset();
    fs.Revive();
    EXPECT_FALSE(fs.Dead());
    EXPECT_EQ(After(u"/db/f"), "old");
}

TEST_F(TestFileSystemTest, PowerCutInvalidatesHandlesAndDropsTemporaryFiles)
{
    MakeDurable(u"/db/t.qm1", "table");
    auto held =
        fs.Open(u"/db/t.qm1", FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
    // Syncing the temporary file does not save it: a cut drops it anyway.
    auto temp = fs.CreateTempFile(u"/db/");
    Put(*temp, 0, "spill");
    temp->Sync();
    // An ordinary named file that is to vanish when its handle closes. The directory sync after it
    // makes the name durable, and the cut never runs that close, so it is still listed at the end.
    auto scratch = Open(u"/db/scratch", FileDisposition::CreateNew, FileFlags::DeleteOnClose);
    fs.SyncDirectory(u"/db/");
    EXPECT_EQ(fs.OpenHandles(), 3u);

    fs.PowerCut();
    EXPECT_EQ(fs.OpenHandles(), 0u);
    char c;
    EXPECT_EQ(ErrorOf([&] { held->ReadAt(0, &c, 1); }), EIO);
    EXPECT_EQ(ErrorOf([&] { Put(*held, 0, "x"); }), EIO);
    EXPECT_EQ(ErrorOf([&] { temp->Size(); }), EIO);
    // The old exclusive open no longer blocks anyone.
    auto again =
        fs.Open(u"/db/t.qm1", FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
    EXPECT_EQ(Text(*again), "table");
    held->Close();
    scratch.reset(); // closing after the cut deletes nothing
    temp.reset();
    std::vector<std::u16string> names;
    // The comparison below also relies on the listing coming in name order, with "scratch" before
    // "t.qm1".
    for (const auto& e : fs.ListDirectory(u"/db/"))
        names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"scratch", u"t.qm1"}));
}

TEST_F(TestFileSystemTest, FarOffsetsAndSetUpHelpers)
{
    auto f = Open(u"/db/big.qm1", FileDisposition::CreateNew);
    // The cast comes before the shift because 5 << 30 is 5368709120, too large for a 32-bit int.
    const uint64_t far = uint64_t(5) << 30; // beyond 4 GB without using the memory
    Put(*f, far, "tail");
    EXPECT_EQ(f->Size(), far + 4);
    char buf[8];
    // The read starts 4 bytes before the data, inside the part that was never written, so it must
    // return four zeros and then "tail".
    EXPECT_EQ(f->ReadAt(far - 4, buf, 8), 8u);
    EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0tail", 8));
    // Cutting at far - 1 removes the tail, and growing the file again must show zeros, not the old
    // bytes.
    f->SetSize(far - 1);
    f->SetSize(far + 4);
    EXPECT_EQ(f->ReadAt(far, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0')) << "a truncate drops the tail for good";
    f->Close();

    fs.SetReadOnly(u"/db/big.qm1", true);
    EXPECT_EQ(ErrorOf([&] { Open(u"/db/big.qm1"); }), EACCES);
    // The flag refuses only writing; opening for reading still works.
    fs.Open(u"/db/big.qm1", FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    FileInfo info;
    ASSERT_TRUE(fs.GetFileInfo(u"/db/big.qm1", info));
    EXPECT_TRUE(info.ReadOnly);
    fs.CreateDirectory(u"/ro/");
    // Has to be created before its folder becomes read-only, because new names are refused
    // afterwards.
    MakeDurable(u"/ro/qmTrans.cfg", "");
    fs.SetReadOnly(u"/ro/", true);
    EXPECT_EQ(ErrorOf([&] { Open(u"/ro/new.qm1", FileDisposition::CreateNew); }), EACCES);
    EXPECT_EQ(ErrorOf([&] { fs.DeleteFile(u"/ro/qmTrans.cfg"); }), EACCES);
    // The target folder is writable, but a rename also removes the name from its source folder,
    // and that is refused.
    EXPECT_EQ(ErrorOf([&] { fs.Rename(u"/ro/qmTrans.cfg", u"/db/x", false); }), EACCES);
    EXPECT_EQ(ErrorOf([&] { fs.CreateDirectory(u"/ro/sub/"); }), EACCES);
    Put(*Open(u"/ro/qmTrans.cfg", FileDisposition::OpenExisting), 0, "12345678"); // its files stay writable
    fs.SetModifiedTime(u"/db/big.qm1", 123);
    fs.SetFreeSpace(4096);
    ASSERT_TRUE(fs.GetFileInfo(u"/db/big.qm1", info));
    EXPECT_EQ(info.ModifiedTime, 123);
    EXPECT_EQ(fs.FreeSpace(u"/db/"), 4096u);
    // No test code created this folder, so it has to exist from the start.
    EXPECT_TRUE(fs.DirectoryExists(u"/tmp/"));
    // A folder cannot be moved into itself, since it would then lie below its own path.
    EXPECT_EQ(ErrorOf([&] { fs.Rename(u"/db/", u"/db/inner/", false); }), EINVAL);
}

} // namespace
