/*
 * Runs one set of contract tests against both the POSIX and the in-memory file system, then tests
 * what needs real files: share modes between processes, the lock bytes behind them, permissions
 * and symlinks. The contract fixture gives each test a fresh root folder; tests build their paths
 * from it and work through the FileSystem interface, so both implementations must agree on
 * contents, errno values and share-mode refusals. The last tests cover name lookup through a
 * forwarding wrapper and the scoped replacement of the default file system.
 */
#include "platform/FileSystem.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/PosixFileSystem.h"
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"

#include "FileTestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace qm;
using namespace qm::test;

namespace
{

// The contract tests run on both implementations: the POSIX one in a fresh folder under the
// system's temporary folder, and the in-memory one.
enum class Impl
{
    Posix,
    Memory
};

// Tests work through fs and fRoot and need not know which implementation they run on. fs is a
// borrowed pointer, either to the shared POSIX instance or to the object that fMemory owns.
class FileSystemContract : public testing::TestWithParam<Impl>
{
  protected:
    void SetUp() override
    {
        if (GetParam() == Impl::Posix)
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "qmfsXXXXXX").string();
            // mkdtemp overwrites the X characters in place, so pattern holds the real folder name
            // afterwards.
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            fNativeRoot = pattern;
            // The trailing slash lets P append names without adding a separator.
            fRoot = Utf8ToUtf16(pattern) + u"/";
            fs = &PosixFileSystem::Instance();
        }
        else
        {
            fMemory = std::make_unique<TestFileSystem>();
            fs = fMemory.get();
            fRoot = u"/data/";
            // mkdtemp has already created the folder in the POSIX case; here the root must be made
            // explicitly.
            fs->CreateDirectory(fRoot);
        }
    }

    void TearDown() override
    {
        // The string is empty for the in-memory run, and also when mkdtemp failed, since the
        // assertion leaves SetUp before the assignment. In both cases there is no folder to
        // remove.
        if (!fNativeRoot.empty()) std::filesystem::remove_all(fNativeRoot);
    }

    // Plain concatenation: an empty name gives the root itself, and a trailing slash in the name
    // is kept.
    std::u16string P(std::u16string_view name) const { return fRoot + std::u16string(name); }

    // Replaces a file that is already there. The Exclusive mode means the test must hold no other
    // handle on that file at this moment.
    void MakeFile(std::u16string_view name, std::string_view content)
    {
        auto f =
            fs->Open(P(name), FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateAlways);
        Put(*f, 0, content);
        f->Close();
    }

    // Read with Shared is the least demanding open: in the conflict table below only an Exclusive
    // holder refuses it. Tests can therefore call this while they hold Shared handles.
    std::string Contents(std::u16string_view name)
    {
        auto f = fs->Open(P(name), FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        return Text(*f);
    }

    FileSystem* fs = nullptr;
    std::u16string fRoot;

  private:
    std::unique_ptr<TestFileSystem> fMemory;
    std::string fNativeRoot;
};

// Runs each TEST_P of the fixture twice; the lambda makes the test names end in Posix or Memory.
INSTANTIATE_TEST_SUITE_P(Impls, FileSystemContract, testing::Values(Impl::Posix, Impl::Memory),
                         [](const auto& info) { return info.param == Impl::Posix ? "Posix" : "Memory"; });

TEST_P(FileSystemContract, ReadWriteSizeAndTruncateRoundTrip)
{
    auto f = fs->Open(P(u"a.qm1"), FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateNew);
    EXPECT_EQ(f->Size(), 0u);
    Put(*f, 0, "hello");
    Put(*f, 10, "world"); // leaves a gap that reads as zeros
    EXPECT_EQ(f->Size(), 15u);
    // The explicit length 15 is needed because the literal contains zeros, at which a plain C
    // string would end.
    EXPECT_EQ(Text(*f), std::string("hello\0\0\0\0\0world", 15));

    char buf[8] = {};
    // The file has 15 bytes, so 3 remain from offset 12 although 8 are asked for.
    EXPECT_EQ(f->ReadAt(12, buf, sizeof buf), 3u) << "a read past the end returns what is there";
    EXPECT_EQ(std::string(buf, 3), "rld");
    // Starting beyond the end is not an error for ReadAt; it returns zero bytes.
    EXPECT_EQ(f->ReadAt(100, buf, sizeof buf), 0u);
    // ReadExactAt turns the same short read into EIO.
    EXPECT_EQ(ErrorOf([&] { f->ReadExactAt(12, buf, sizeof buf); }), EIO);

    f->SetSize(3);
    EXPECT_EQ(Text(*f), "hel");
    f->SetSize(6); // extends with zeros, not with the old bytes
    EXPECT_EQ(Text(*f), std::string("hel\0\0\0", 6));
    // Overwrites the last kept letter and two of the three zeros, so the size stays 6 and one zero
    // remains at the end.
    Put(*f, 2, "LLO");
    f->Sync();
    f->Close();
    // Reads through a new handle, so the data must have outlived the one that wrote it.
    EXPECT_EQ(Contents(u"a.qm1"), std::string("heLLO\0", 6));

    // Positioned writes across a 4 KB boundary and a large block.
    auto g =
        fs->Open(P(u"a.qm1"), FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
    // The block fills offsets 4090 to 74089, so its first six bytes end just at the 4096 boundary.
    // The pattern repeats every 26 bytes, which does not divide 4096, so data shifted by a whole 4
    // KB page would not compare equal.
    std::string block(70000, 'x');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char('a' + i % 26);
    Put(*g, 4090, block);
    std::string back(block.size(), '\0');
    g->ReadExactAt(4090, back.data(), back.size());
    EXPECT_EQ(back, block);
    EXPECT_EQ(g->Size(), 4090u + block.size());
}

TEST_P(FileSystemContract, DispositionsCreateOpenAndTruncate)
{
    struct Case
    {
        FileDisposition disposition;
        bool exists;
        int error;           // expected errno, 0 = opens
        const char* content; // content seen after opening
    };
    // Each disposition is tried without and with an existing file. A failing open must also leave
    // the right state behind: CreateNew on an existing file gives EEXIST and keeps "old", while a
    // null content means that no file may have been created.
    const Case cases[] = {
        {FileDisposition::CreateNew, false, 0, ""},
        {FileDisposition::CreateNew, true, EEXIST, "old"},
        {FileDisposition::CreateAlways, false, 0, ""},
        {FileDisposition::CreateAlways, true, 0, ""},
        {FileDisposition::OpenExisting, false, ENOENT, nullptr},
        {FileDisposition::OpenExisting, true, 0, "old"},
        {FileDisposition::OpenAlways, false, 0, ""},
        {FileDisposition::OpenAlways, true, 0, "old"},
        {FileDisposition::TruncateExisting, false, ENOENT, nullptr},
        {FileDisposition::TruncateExisting, true, 0, ""},
    };
    // Gives each case its own file name, so that a file made by one case cannot change the outcome
    // of the next. It is already incremented when the messages are built, hence n - 1 there.
    int n = 0;
    for (const Case& c : cases)
    {
        std::u16string name(u"d");
        name += Utf8ToUtf16(std::to_string(n++));
        if (c.exists) MakeFile(name, "old");
        // The handle is closed within the expression, so its Exclusive mode is gone before
        // Contents opens the file again.
        int error = ErrorOf(
            [&] { fs->Open(P(name), FileAccess::ReadWrite, FileShare::Exclusive, c.disposition)->Close(); });
        EXPECT_EQ(error, c.error) << "case " << n - 1;
        if (c.content)
        {
            EXPECT_EQ(Contents(name), c.content) << "case " << n - 1;
        }
        else
        {
            EXPECT_FALSE(fs->FileExists(P(name))) << "case " << n - 1;
        }
    }
}

TEST_P(FileSystemContract, AccessIsEnforcedAndBadOpensAreRefused)
{
    MakeFile(u"f", "data");
    auto reader = fs->Open(P(u"f"), FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    EXPECT_EQ(ErrorOf([&] { Put(*reader, 0, "x"); }), EBADF);
    EXPECT_EQ(ErrorOf([&] { reader->SetSize(0); }), EBADF);
    // This open succeeds beside the reader because both handles use Shared.
    auto writer = fs->Open(P(u"f"), FileAccess::Write, FileShare::Shared, FileDisposition::OpenExisting);
    char c;
    // Write access does not include reading, just as the reader above may not write.
    EXPECT_EQ(ErrorOf([&] { writer->ReadAt(0, &c, 1); }), EBADF);
    Put(*writer, 0, "D");
    // The reader sees the other handle's write at once, and the rest of the text shows that the
    // two refused calls changed nothing.
    EXPECT_EQ(Text(*reader), "Data");

    // Truncating needs write access; directories are not files.
    EXPECT_EQ(
        ErrorOf([&]
                { fs->Open(P(u"f"), FileAccess::Read, FileShare::Shared, FileDisposition::CreateAlways); }),
        EINVAL);
    // The open refused with EINVAL must not have emptied the file first.
    EXPECT_EQ(Contents(u"f"), "Data");
    fs->CreateDirectory(P(u"sub/"));
    EXPECT_EQ(
        ErrorOf([&]
                { fs->Open(P(u"sub"), FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting); }),
        EISDIR);
    // CreateAlways creates the file but not its parent folder.
    EXPECT_EQ(ErrorOf(
                  [&] {
                      fs->Open(P(u"nofolder/x"), FileAccess::ReadWrite, FileShare::Shared,
                               FileDisposition::CreateAlways);
                  }),
              ENOENT);
    // Here the parent exists but is a file, which is reported as ENOTDIR and not as ENOENT.
    EXPECT_EQ(ErrorOf(
                  [&] {
                      fs->Open(P(u"f/x"), FileAccess::ReadWrite, FileShare::Shared,
                               FileDisposition::CreateAlways);
                  }),
              ENOTDIR);

    // Data may never reach the share-lock area.
    EXPECT_EQ(ErrorOf([&] { Put(*writer, ShareLockBase - 1, "xy"); }), EFBIG);
    // The limit applies to the end of the data. A size of ShareLockBase + 1 would put one byte
    // into the lock area, as would the second byte of the two written above.
    EXPECT_EQ(ErrorOf([&] { writer->SetSize(ShareLockBase + 1); }), EFBIG);

    // A closed handle refuses everything but another Close.
    writer->Close();
    writer->Close();
    EXPECT_EQ(ErrorOf([&] { writer->Size(); }), EBADF);
    EXPECT_EQ(ErrorOf([&] { writer->Sync(); }), EBADF);
}

TEST_P(FileSystemContract, ErrorsNameTheOperationAndPath)
{
    try
    {
        fs->DeleteFile(P(u"missing.qm1"));
        FAIL() << "no error";
    }
    catch (const EOSError& e)
    {
        EXPECT_EQ(e.ErrorCode(), uint32_t(ENOENT));
        // The whole text is fixed: the operation, the quoted path in parentheses, then the
        // system's text for the code.
        EXPECT_EQ(e.Message(),
                  u"DeleteFile (\"" + P(u"missing.qm1") + u"\"): " + FileSystem::ErrorText(ENOENT));
        EXPECT_STREQ(e.ClassName(), "EOSError");
    }
    try
    {
        // Neither name exists, so the missing source gives the error; the message must show both
        // paths, joined by an arrow.
        fs->Rename(P(u"a"), P(u"b"), false);
        FAIL() << "no error";
    }
    catch (const EOSError& e)
    {
        EXPECT_EQ(e.ErrorCode(), uint32_t(ENOENT));
        EXPECT_NE(e.Message().find(u"Rename (\"" + P(u"a") + u"\" -> \"" + P(u"b") + u"\")"),
                  std::u16string::npos);
    }
}

// Which second open succeeds while a first one is held, for every access × share pair, as the
// Windows platform decides it. Order: Read, Write, ReadWrite × Exclusive, ShareRead, Shared.
TEST_P(FileSystemContract, ShareModeConflictTableMatchesWindows)
{
    // An index from 0 to 8 stands for a pair: index / 3 picks the access and index % 3 the share
    // mode. Index 5 is Write with Shared.
    const FileAccess accesses[] = {FileAccess::Read, FileAccess::Write, FileAccess::ReadWrite};
    const FileShare shares[] = {FileShare::Exclusive, FileShare::ShareRead, FileShare::Shared};
    const char* names[] = {"R/Excl", "R/ShRd",  "R/Shrd",  "W/Excl", "W/ShRd",
                           "W/Shrd", "RW/Excl", "RW/ShRd", "RW/Shrd"};
    // An open passes when each side's share mode admits the other side's access: Exclusive admits
    // nobody, ShareRead admits readers, Shared admits everyone. Read/ShareRead followed by
    // Write/Shared is 0 because the first handle does not admit a writer. The rule treats both
    // sides alike, so the table is symmetric.
    const int expected[9][9] = {
        // RE RSR RS WE WSR WS RWE RWSR RWS   <- second open
        {0, 0, 0, 0, 0, 0, 0, 0, 0}, // R/Excl
        {0, 1, 1, 0, 0, 0, 0, 0, 0}, // R/ShareRead
        {0, 1, 1, 0, 1, 1, 0, 1, 1}, // R/Shared
        {0, 0, 0, 0, 0, 0, 0, 0, 0}, // W/Excl
        {0, 0, 1, 0, 0, 0, 0, 0, 0}, // W/ShareRead
        {0, 0, 1, 0, 0, 1, 0, 0, 1}, // W/Shared
        {0, 0, 0, 0, 0, 0, 0, 0, 0}, // RW/Excl
        {0, 0, 1, 0, 0, 0, 0, 0, 0}, // RW/ShareRead
        {0, 0, 1, 0, 0, 1, 0, 0, 1}, // RW/Shared
    };
    MakeFile(u"t.qm1", "content");
    for (int first = 0; first < 9; ++first)
        for (int second = 0; second < 9; ++second)
        {
            auto a =
                fs->Open(P(u"t.qm1"), accesses[first / 3], shares[first % 3], FileDisposition::OpenExisting);
            std::unique_ptr<File> b;
            // Stays 0 if the second open succeeds. Only a sharing violation counts as a refusal;
            // another exception escapes the loop and fails the test.
            int error = 0;
            try
            {
                b = fs->Open(P(u"t.qm1"), accesses[second / 3], shares[second % 3],
                             FileDisposition::OpenExisting);
            }
            catch (const ESharingViolation& e)
            {
                error = int(e.ErrorCode());
            }
            EXPECT_EQ(error == 0, bool(expected[first][second])) << names[first] << " then " << names[second];
            if (error)
            {
                EXPECT_EQ(error, EBUSY);
            }
            // The rule as a plain function must give the same answer as the real opens, so both
            // are held against one table.
            EXPECT_EQ(SharesCompatible(accesses[first / 3], shares[first % 3], accesses[second / 3],
                                       shares[second % 3]),
                      bool(expected[first][second]));
            // If b did open, it is released at the end of this pass, so the next pair starts with
            // a file that nobody holds.
            a->Close();
            if (!b) // with the first closed, the second open goes through
                fs->Open(P(u"t.qm1"), accesses[second / 3], shares[second % 3],
                         FileDisposition::OpenExisting);
        }
}

TEST_P(FileSystemContract, ShareModesCountEveryOpenAndSurviveRefusals)
{
    MakeFile(u"t.qm1", "keep me");
    auto reader = fs->Open(P(u"t.qm1"), FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    auto writer =
        fs->Open(P(u"t.qm1"), FileAccess::ReadWrite, FileShare::Shared, FileDisposition::OpenExisting);
    // A share-read open must see the writer even though the reader alone would allow it.
    EXPECT_THROW(fs->Open(P(u"t.qm1"), FileAccess::Read, FileShare::ShareRead, FileDisposition::OpenExisting),
                 ESharingViolation);
    writer->Close();
    // This is the open that was refused a moment ago. With the writer closed, only a Read/Shared
    // handle remains, which ShareRead accepts.
    auto shareRead =
        fs->Open(P(u"t.qm1"), FileAccess::Read, FileShare::ShareRead, FileDisposition::OpenExisting);

    // A refused truncating open leaves the data alone.
    EXPECT_THROW(
        fs->Open(P(u"t.qm1"), FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways),
        ESharingViolation);
    EXPECT_THROW(
        fs->Open(P(u"t.qm1"), FileAccess::ReadWrite, FileShare::Shared, FileDisposition::TruncateExisting),
        ESharingViolation);
    // Both opens failed because shareRead admits no writers. Had the file been truncated before
    // the share check, reader would now see no text.
    EXPECT_EQ(Text(*reader), "keep me");

    // A refused delete-on-close open does not delete.
    EXPECT_THROW(fs->Open(P(u"t.qm1"), FileAccess::ReadWrite, FileShare::Exclusive,
                          FileDisposition::OpenExisting, FileFlags::DeleteOnClose),
                 ESharingViolation);
    // Deletion on close belongs to a handle that was really opened, and the refused open produced
    // none.
    EXPECT_TRUE(fs->FileExists(P(u"t.qm1")));

    // Destroying a handle without Close releases its share mode as well.
    reader.reset();
    shareRead.reset();
    // Exclusive conflicts with every other open, so this throws if either destroyed handle still
    // counts.
    fs->Open(P(u"t.qm1"), FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
}

TEST_P(FileSystemContract, RacingExclusiveOpensLetExactlyOneThrough)
{
    MakeFile(u"race.qm1", "");
    // The eight threads pass a first barrier so that their opens come close together, and meet at
    // a second one before letting go. Without the second, a fast winner could release the file
    // early and a later thread would succeed too.
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round)
    {
        std::atomic<int> opened{0}, refused{0};
        std::barrier start(kThreads), done(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(
                [&]
                {
                    start.arrive_and_wait();
                    // Declared outside the try block so that the handle is still open while the
                    // thread waits at the second barrier.
                    std::unique_ptr<File> f;
                    try
                    {
                        f = fs->Open(P(u"race.qm1"), FileAccess::ReadWrite, FileShare::Exclusive,
                                     FileDisposition::OpenExisting);
                        ++opened;
                    }
                    catch (const ESharingViolation&)
                    {
                        ++refused;
                    }
                    done.arrive_and_wait(); // hold the file until everyone has tried
                });
        // Joining also ensures that the winner's handle is destroyed before the next round, and
        // that no thread still uses the barriers when they go out of scope.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(opened.load(), 1) << "round " << round;
        // Checks that the other seven failed with a sharing violation and not in some other way.
        EXPECT_EQ(refused.load(), kThreads - 1);
    }
}

TEST_P(FileSystemContract, DeleteRenameAndExistence)
{
    MakeFile(u"a", "A");
    MakeFile(u"b", "B");
    fs->CreateDirectory(P(u"dir/"));

    EXPECT_TRUE(fs->FileExists(P(u"a")));
    // A folder is not a file, and further down a file is not a folder: neither query accepts the
    // other kind.
    EXPECT_FALSE(fs->FileExists(P(u"dir")));
    EXPECT_FALSE(fs->FileExists(P(u"a/x"))) << "a path through a file is simply not there";
    EXPECT_FALSE(fs->FileExists(P(u"zz")));
    EXPECT_TRUE(fs->DirectoryExists(P(u"dir/")));
    EXPECT_TRUE(fs->DirectoryExists(P(u"dir")));
    EXPECT_FALSE(fs->DirectoryExists(P(u"a")));

    // The last argument says whether an existing target may be replaced. With false the rename
    // fails, and the target must keep its content.
    EXPECT_EQ(ErrorOf([&] { fs->Rename(P(u"a"), P(u"b"), false); }), EEXIST);
    EXPECT_EQ(Contents(u"b"), "B");
    fs->Rename(P(u"a"), P(u"b"), true);
    EXPECT_EQ(Contents(u"b"), "A");
    EXPECT_FALSE(fs->FileExists(P(u"a")));
    // A rename may also move a file into another folder.
    fs->Rename(P(u"b"), P(u"dir/c"), false);
    EXPECT_EQ(Contents(u"dir/c"), "A");
    fs->Rename(P(u"dir/"), P(u"dir2/"), false); // folders rename too
    EXPECT_EQ(Contents(u"dir2/c"), "A");
    // Permission to replace the target does not excuse a missing source.
    EXPECT_EQ(ErrorOf([&] { fs->Rename(P(u"nothing"), P(u"x"), true); }), ENOENT);

    fs->DeleteFile(P(u"dir2/c"));
    EXPECT_FALSE(fs->FileExists(P(u"dir2/c")));
    EXPECT_EQ(ErrorOf([&] { fs->DeleteFile(P(u"dir2/c")); }), ENOENT);
    // Requires that the call fails but leaves the errno open.
    EXPECT_NE(ErrorOf([&] { fs->DeleteFile(P(u"dir2")); }), 0) << "DeleteFile does not remove folders";
    EXPECT_TRUE(fs->DirectoryExists(P(u"dir2")));
}

TEST_P(FileSystemContract, CreateDirectoryMakesParentsAndAcceptsExisting)
{
    // Creates x, x/y and x/y/z in one call.
    fs->CreateDirectory(P(u"x/y/z/"));
    EXPECT_TRUE(fs->DirectoryExists(P(u"x/y/z/")));
    fs->CreateDirectory(P(u"x/y/z/")); // already there
    // An existing folder in the middle of the chain is accepted as well, here without a trailing
    // slash.
    fs->CreateDirectory(P(u"x/y"));
    MakeFile(u"x/file", "");
    EXPECT_EQ(ErrorOf([&] { fs->CreateDirectory(P(u"x/file/sub/")); }), ENOTDIR);
    // Passes the empty string directly, since P(u"") would name the root folder, which exists.
    EXPECT_EQ(ErrorOf([&] { fs->CreateDirectory(u""); }), ENOENT);
}

TEST_P(FileSystemContract, ListDirectoryIsSortedWithSizesAndKinds)
{
    // The entries are created in the order b, A, 9, sub, so the expected listing cannot come from
    // creation order.
    MakeFile(u"b.qm1", "12345");
    MakeFile(u"A.qm1", "");
    MakeFile(u"9.n$2", "123");
    fs->CreateDirectory(P(u"sub/"));
    auto entries = fs->ListDirectory(fRoot);
    ASSERT_EQ(entries.size(), 4u);
    const char16_t* names[] = {u"9.n$2", u"A.qm1", u"b.qm1", u"sub"};
    // The last entry is the folder, whose size is reported as 0.
    const uint64_t sizes[] = {3, 0, 5, 0};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(entries[i].Name, names[i]);
        EXPECT_EQ(entries[i].Size, sizes[i]);
        EXPECT_EQ(entries[i].IsDirectory, i == 3);
        // Without the int64_t conversion the product would overflow int. Its value, 1.6e18, fits
        // in 64 bits.
        EXPECT_GT(entries[i].ModifiedTime, int64_t(1600000000) * 1000000000);
    }
    EXPECT_TRUE(fs->ListDirectory(P(u"sub/")).empty());
    // An empty folder gives an empty list, while a missing one is an error.
    EXPECT_EQ(ErrorOf([&] { fs->ListDirectory(P(u"missing/")); }), ENOENT);

    FileInfo info;
    // GetFileInfo reports a missing path by returning false, as the last check shows, where
    // ListDirectory throws.
    ASSERT_TRUE(fs->GetFileInfo(P(u"b.qm1"), info));
    EXPECT_EQ(info.Name, u"b.qm1");
    EXPECT_EQ(info.Size, 5u);
    EXPECT_FALSE(info.IsDirectory);
    EXPECT_FALSE(info.ReadOnly);
    ASSERT_TRUE(fs->GetFileInfo(P(u"sub/"), info));
    // The name is the last component alone, without the slash that ended the path.
    EXPECT_EQ(info.Name, u"sub");
    EXPECT_TRUE(info.IsDirectory);
    EXPECT_FALSE(fs->GetFileInfo(P(u"nope"), info));
}

TEST_P(FileSystemContract, NamesAreFoundRegardlessOfCase)
{
    fs->CreateDirectory(P(u"Data/Sub/"));
    MakeFile(u"Data/Sub/QZSC.qm1", "");
    MakeFile(u"Data/Sub/ｑｚ記録.qm1", ""); // full-width letters have case too
    MakeFile(u"Data/Sub/b.qm1", "");
    // This file must exist beside b.qm1, so the POSIX run needs a temporary folder on a
    // case-sensitive file system.
    MakeFile(u"Data/Sub/B.qm1", "");

    struct Case
    {
        const char16_t* folder;
        const char16_t* name;
        const char16_t* found; // nullptr: not found
    };
    // In the fifth case b.QM1 matches neither file exactly but both when case is ignored. B is
    // 0x42 and b is 0x62, so B.qm1 comes first. The last case searches the root, because an empty
    // folder leaves P with the root path.
    const Case cases[] = {
        {u"Data/Sub/", u"qzsc.QM1", u"QZSC.qm1"},
        {u"Data/Sub/", u"QZSC.qm1", u"QZSC.qm1"},
        {u"Data/Sub", u"Ｑｚ記録.QM1", u"ｑｚ記録.qm1"},
        {u"Data/Sub/", u"B.qm1", u"B.qm1"}, // the exact name wins over another case variant
        {u"Data/Sub/", u"b.QM1", u"B.qm1"}, // else the first in code-unit order
        {u"Data/Sub", u"b.qm1", u"b.qm1"},  // the exact name, the folder without its slash
        {u"Data/Sub/", u"qzsc", nullptr},
        {u"DATA/", u"sub", nullptr}, // the folder itself is taken as given
        {u"Missing/", u"x", nullptr},
        {u"", u"data", u"Data"},
    };
    for (const Case& c : cases)
    {
        auto found = fs->FindName(P(c.folder), c.name);
        if (c.found)
        {
            // An assertion rather than an expectation, because the next line dereferences the
            // result.
            ASSERT_TRUE(found.has_value()) << Utf16ToUtf8(c.name);
            EXPECT_EQ(*found, c.found);
        }
        else
        {
            EXPECT_FALSE(found.has_value()) << Utf16ToUtf8(c.name);
        }
    }

    // Corrects the folders as well as the file name, whereas FindName searches a folder spelt
    // exactly as given.
    EXPECT_EQ(fs->ResolvePathCase(P(u"data/SUB/qzsc.QM1")), P(u"Data/Sub/QZSC.qm1"));
    EXPECT_EQ(fs->ResolvePathCase(P(u"DATA/sub/")), P(u"Data/Sub/"));
    // From the first component that is not there on, the rest is kept as given.
    EXPECT_EQ(fs->ResolvePathCase(P(u"data/NEW/qzsc.qm1")), P(u"Data/NEW/qzsc.qm1"));
    EXPECT_TRUE(FileSystem::NamesEqualIgnoreCase(u"Ärger.QM1", u"äRGER.qm1"));
    // A name does not match a longer one that begins with it.
    EXPECT_FALSE(FileSystem::NamesEqualIgnoreCase(u"abc", u"abcd"));
    EXPECT_FALSE(FileSystem::NamesEqualIgnoreCase(u"straße", u"STRASSE"))
        << "one code point never matches two";
    // ASCII pairs fold without ICU: only letters differ by case; a non-ASCII letter may fold to ASCII.
    const struct
    {
        // The code units of @ and ` (0x40, 0x60), [ and {, ^ and ~, and _ and 0x7F differ by 0x20,
        // just like A and a. A comparison that simply ignored that bit would call them equal.
        // U+212A (the Kelvin sign) folds to k and U+017F (long s) to s, so a non-ASCII letter can
        // equal an ASCII one.
        std::u16string_view a, b;
        bool equal;
    } pairs[] = {{u"Zz.QM1", u"zZ.qm1", true}, {u"@", u"`", false}, {u"[", u"{", false},
                 {u"^_", u"~\x7f", false},     {u"a", u"b", false}, {u"\u212Aelvin", u"kELVIN", true},
                 {u"\u017F", u"S", true}};
    for (const auto& p : pairs)
    {
        EXPECT_EQ(FileSystem::NamesEqualIgnoreCase(p.a, p.b), p.equal) << Utf16ToUtf8(std::u16string(p.a));
        // Asked in both directions, since the non-ASCII letter may be on either side.
        EXPECT_EQ(FileSystem::NamesEqualIgnoreCase(p.b, p.a), p.equal) << Utf16ToUtf8(std::u16string(p.b));
        // The order of sorted name lists agrees: equal exactly when the names are, else antisymmetric.
        const int order = FileSystem::CompareNamesIgnoreCase(p.a, p.b);
        EXPECT_EQ(order == 0, p.equal) << Utf16ToUtf8(std::u16string(p.a));
        // Demands the exact negative, not just the opposite sign: 5 one way means -5 the other.
        EXPECT_EQ(FileSystem::CompareNamesIgnoreCase(p.b, p.a), -order) << Utf16ToUtf8(std::u16string(p.a));
    }
    EXPECT_NE(FileSystem::CompareNamesIgnoreCase(u"STRA\u00dfE", u"strasse"), 0);
    // When one name is a prefix of the other, the shorter sorts first.
    EXPECT_LT(FileSystem::CompareNamesIgnoreCase(u"abc", u"ABCD"), 0);
}

TEST_P(FileSystemContract, TemporaryFilesVanish)
{
    {
        auto t = fs->CreateTempFile(fRoot, u"QumraDB_TemporaryStorage_");
        // Writes at offset 12288 of an empty file, so the data lies behind a gap.
        Put(*t, 4096 * 3, "spill");
        char buf[5];
        t->ReadExactAt(4096 * 3, buf, 5);
        EXPECT_EQ(std::string(buf, 5), "spill");
        EXPECT_TRUE(fs->ListDirectory(fRoot).empty()) << "a temporary file has no name";
        // The path still carries the given prefix although the folder listing shows no such entry.
        EXPECT_NE(t->Path().find(u"QumraDB_TemporaryStorage_"), std::u16string::npos);
        t->Close();
    }
    EXPECT_TRUE(fs->ListDirectory(fRoot).empty());
    EXPECT_EQ(ErrorOf([&] { fs->CreateTempFile(P(u"missing/")); }), ENOENT);
    // Like fRoot, the folder ends in a slash, so a name can be appended directly.
    EXPECT_EQ(fs->TempFolder().back(), u'/');

    // Delete-on-close removes the name when the handle closes, not before.
    auto d = fs->Open(P(u"scratch"), FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateNew,
                      FileFlags::DeleteOnClose | FileFlags::Temporary | FileFlags::RandomAccess);
    Put(*d, 0, "x");
    EXPECT_TRUE(fs->FileExists(P(u"scratch")));
    d->Close();
    EXPECT_FALSE(fs->FileExists(P(u"scratch")));

    // ... and only when the name still means that file.
    auto e = fs->Open(P(u"moved"), FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateNew,
                      FileFlags::DeleteOnClose);
    fs->Rename(P(u"moved"), P(u"elsewhere"), false);
    // The exclusive open inside MakeFile does not conflict with e: the share mode went with the
    // renamed file, and this name now means a new one.
    MakeFile(u"moved", "new file");
    // Destroying the handle runs the delete-on-close step. The old name refers to a different file
    // by now, so neither that file nor the renamed one may disappear.
    e.reset();
    EXPECT_EQ(Contents(u"moved"), "new file");
    EXPECT_TRUE(fs->FileExists(P(u"elsewhere")));
}

TEST_P(FileSystemContract, VolumeQueriesAndDiscard)
{
    EXPECT_GT(fs->FreeSpace(fRoot), 0u);
    EXPECT_NE(ErrorOf([&] { fs->FreeSpace(P(u"missing/")); }), 0);
    uint64_t max = fs->MaxFileSize(fRoot);
    EXPECT_GT(max, uint64_t(1) << 32);
    // File data has to end below the lock bytes, so the reported maximum cannot exceed
    // ShareLockBase even where the volume would allow more.
    EXPECT_LE(max, ShareLockBase);
    // Success here means that no exception is thrown.
    fs->SyncDirectory(fRoot);
    EXPECT_EQ(ErrorOf([&] { fs->SyncDirectory(P(u"missing/")); }), ENOENT);

    auto f = fs->Open(P(u"sparse"), FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateNew);
    Put(*f, 0, std::string(3 * 4096, 'q'));
    // Discarding is optional, so a false result skips the checks. When it returns true, the middle
    // block of three must read as zeros while the size and both neighbours stay unchanged.
    if (f->DiscardRange(4096, 4096))
    {
        std::string back = Text(*f);
        EXPECT_EQ(back.size(), 3u * 4096);
        EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'q'));
        EXPECT_EQ(back.substr(4096, 4096), std::string(4096, '\0'));
        EXPECT_EQ(back.substr(8192), std::string(4096, 'q'));
    }
    auto r = fs->Open(P(u"sparse"), FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    // The refusal is a false result, not the EBADF exception that a write through a read-only
    // handle raises.
    EXPECT_FALSE(r->DiscardRange(0, 4096)) << "a read-only handle cannot discard";
}

// ---------------------------------------------------------------------------------------------------
// POSIX only

class PosixFileSystemTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qmfsXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fNative = pattern;
        fRoot = Utf8ToUtf16(pattern) + u"/";
    }
    void TearDown() override { std::filesystem::remove_all(fNative); }

    PosixFileSystem& fs = PosixFileSystem::Instance();
    // The same folder as fRoot, in the narrow form that direct system calls such as chmod and
    // symlink take.
    std::string fNative;
    std::u16string fRoot;
};

TEST_F(PosixFileSystemTest, ShareModesHoldAcrossProcesses)
{
    const std::u16string path = fRoot + u"shared.qm1";
    // The file is created and closed before the fork, so the child inherits no handle and has to
    // take its share mode by its own open.
    fs.Open(path, FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateNew)->Close();
    // toParent carries the child's result, y or n, once it has tried to open the file; toChild
    // tells it to let go.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Remains n, and is sent from the catch block, if the open throws.
        char c = 'n';
        try
        {
            auto f = fs.Open(path, FileAccess::Read, FileShare::ShareRead, FileDisposition::OpenExisting);
            c = 'y';
            (void)!write(toParent[1], &c, 1);
            (void)!read(toChild[0], &c, 1); // hold the file until told
        }
        catch (...)
        {
            (void)!write(toParent[1], &c, 1);
        }
        // Ends the child here, so that it does not return into the test runner and carry on with
        // the remaining tests. _exit also skips the exit handlers and static destructors copied
        // from the parent.
        _exit(0);
    }
    char c = 0;
    // Blocks until the child has reported, so the opens below cannot run before it holds the file.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The other process denies writers: reading is fine, writing is refused.
    fs.Open(path, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
    EXPECT_THROW(fs.Open(path, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::OpenExisting),
                 ESharingViolation);
    // Exclusive is refused even for reading, because the child already has the file open.
    EXPECT_THROW(fs.Open(path, FileAccess::Read, FileShare::Exclusive, FileDisposition::OpenExisting),
                 ESharingViolation);
    (void)!write(toChild[1], &c, 1);
    // A process loses its file locks when it ends, so the parent waits for the exit before it
    // tries the exclusive open.
    int status = 0;
    waitpid(pid, &status, 0);
    // The process is gone and with it its locks.
    fs.Open(path, FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::OpenExisting);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

// Another program (or an older build) sees share modes only through the lock bytes, one at a time:
// each open holds exactly its bytes of the layout, leaves the guard free, and finds a single byte
// held by someone else wherever it lies in the bytes it checks.
TEST_F(PosixFileSystemTest, ShareModeLockBytesFollowTheLayout)
{
    const std::string native = fNative + "/bytes.qm1";
    const std::u16string path = fRoot + u"bytes.qm1";
    fs.Open(path, FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateNew)->Close();
    // Opened directly and not through fs, so it has an open file description of its own. F_OFD
    // locks belong to the description, not the process, so this descriptor conflicts with handles
    // in the same process as another program would. It needs read and write access to place both
    // kinds of lock.
    const int probe = open(native.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // Describes a lock on a single byte, counted from ShareLockBase. The empty initialiser also
    // sets l_pid to 0, which the F_OFD commands require.
    auto lockAt = [&](short aType, int aByte)
    {
        struct flock fl = {};
        fl.l_type = aType;
        fl.l_whence = SEEK_SET;
        fl.l_start = off_t(ShareLockBase + uint64_t(aByte));
        fl.l_len = 1;
        return fl;
    };
    // Asks whether a write lock would be granted, without taking it. A write lock conflicts with
    // read and write locks alike, so the kernel changes l_type to F_UNLCK only if no other
    // description holds the byte.
    auto heldByOthers = [&](int aByte)
    {
        struct flock fl = lockAt(F_WRLCK, aByte);
        EXPECT_EQ(fcntl(probe, F_OFD_GETLK, &fl), 0);
        return fl.l_type != F_UNLCK;
    };

    struct Case
    {
        FileAccess Access;
        FileShare Share;
        bool Bytes[5]; // guard, open, writer, denies writers, denies everyone
    };
    // An open holds byte 1 in each case, byte 2 if it may write, byte 3 unless its share mode is
    // Shared, and byte 4 if it is Exclusive. Byte 0 is free again once the open has returned.
    const Case cases[] = {
        {FileAccess::Read, FileShare::Shared, {false, true, false, false, false}},
        {FileAccess::Read, FileShare::ShareRead, {false, true, false, true, false}},
        {FileAccess::Read, FileShare::Exclusive, {false, true, false, true, true}},
        {FileAccess::Write, FileShare::Shared, {false, true, true, false, false}},
        {FileAccess::ReadWrite, FileShare::ShareRead, {false, true, true, true, false}},
        {FileAccess::ReadWrite, FileShare::Exclusive, {false, true, true, true, true}},
    };
    for (const Case& c : cases)
    {
        // The handle is destroyed at the end of each pass, which frees its bytes before the next
        // case is probed.
        auto f = fs.Open(path, c.Access, c.Share, FileDisposition::OpenExisting);
        for (int byte = 0; byte < 5; ++byte)
            EXPECT_EQ(heldByOthers(byte), c.Bytes[byte])
                << "byte " << byte << " of access " << int(c.Access) << " share " << int(c.Share);
    }

    // One byte held elsewhere refuses exactly the opens that check it.
    struct Refusal
    {
        int Byte;
        bool ReadShared, ReadShareRead, WriteShared, ReadWriteExclusive;
    };
    // An open checks the bytes that contradict it. Byte 1, some open, stops only the Exclusive
    // one; byte 2, a writer, stops those that deny writers; byte 3, writers denied, stops those
    // that write; byte 4 stops all four. A Read/ShareRead open therefore fails on bytes 2 and 4.
    const Refusal refusals[] = {
        {1, false, false, false, true},
        {2, false, true, false, true},
        {3, false, false, true, true},
        {4, true, true, true, true},
    };
    for (const Refusal& r : refusals)
    {
        // Even a shared read lock on the byte has to be noticed. F_OFD_SETLK fails at once instead
        // of waiting, so a leftover conflict would show up in the assertion.
        struct flock fl = lockAt(F_RDLCK, r.Byte);
        ASSERT_EQ(fcntl(probe, F_OFD_SETLK, &fl), 0);
        auto refused = [&](FileAccess aAccess, FileShare aShare)
        {
            try
            {
                // A handle from a successful open is a temporary and closes immediately, so the
                // next probe again meets only the one foreign byte.
                fs.Open(path, aAccess, aShare, FileDisposition::OpenExisting);
                return false;
            }
            catch (const ESharingViolation&)
            {
                return true;
            }
        };
        EXPECT_EQ(refused(FileAccess::Read, FileShare::Shared), r.ReadShared) << "byte " << r.Byte;
        EXPECT_EQ(refused(FileAccess::Read, FileShare::ShareRead), r.ReadShareRead) << "byte " << r.Byte;
        EXPECT_EQ(refused(FileAccess::Write, FileShare::Shared), r.WriteShared) << "byte " << r.Byte;
        EXPECT_EQ(refused(FileAccess::ReadWrite, FileShare::Exclusive), r.ReadWriteExclusive)
            << "byte " << r.Byte;
        // Released before the next round, so that exactly one byte is held at a time.
        fl = lockAt(F_UNLCK, r.Byte);
        ASSERT_EQ(fcntl(probe, F_OFD_SETLK, &fl), 0);
    }
    close(probe);
}

TEST_F(PosixFileSystemTest, ReadOnlyFilesAndSymlinksAreReported)
{
    const std::u16string path = fRoot + u"ro.qm1";
    fs.Open(path, FileAccess::ReadWrite, FileShare::Exclusive, FileDisposition::CreateNew)->Close();
    ASSERT_EQ(chmod((fNative + "/ro.qm1").c_str(), 0444), 0);
    ASSERT_EQ(symlink((fNative + "/ro.qm1").c_str(), (fNative + "/link.qm1").c_str()), 0);
    FileInfo info;
    ASSERT_TRUE(fs.GetFileInfo(path, info));
    EXPECT_TRUE(info.ReadOnly);
    EXPECT_FALSE(info.IsSymlink);
    // The link flag describes the path itself, while the read-only flag comes from the file it
    // points to.
    ASSERT_TRUE(fs.GetFileInfo(fRoot + u"link.qm1", info));
    EXPECT_TRUE(info.IsSymlink);
    EXPECT_TRUE(info.ReadOnly) << "kind, size and flags are the target's";
    auto entries = fs.ListDirectory(fRoot);
    // The listing includes the link as an entry of its own, sorted before ro.qm1.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, u"link.qm1");
    EXPECT_TRUE(entries[0].IsSymlink);
    // A read-only open of a file nobody may write still takes part in share modes.
    auto r = fs.Open(path, FileAccess::Read, FileShare::Exclusive, FileDisposition::OpenExisting);
    // fcntl grants a write lock only on a descriptor opened for writing, which this handle lacks.
    // Its Exclusive mode must hold all the same.
    EXPECT_THROW(fs.Open(path, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting),
                 ESharingViolation);
}

TEST_F(PosixFileSystemTest, WriteThroughAndSyncSucceedOnRealFiles)
{
    auto f = fs.Open(fRoot + u"j.n$2", FileAccess::ReadWrite, FileShare::Exclusive,
                     FileDisposition::CreateNew, FileFlags::WriteThrough);
    Put(*f, 0, "QMJH");
    // Neither sync call returns a result to check; the test passes if they do not throw.
    f->Sync();
    fs.SyncDirectory(fRoot);
    EXPECT_EQ(Text(*f), "QMJH");
    EXPECT_EQ(ErrorOf(
                  [&]
                  {
                      // The length 8 keeps the zero and the text after it. A C string would end at
                      // "bad" and name a different file, so such a path is refused with EINVAL.
                      fs.Open(std::u16string(u"bad\0name", 8), FileAccess::Read, FileShare::Shared,
                              FileDisposition::OpenExisting);
                  }),
              EINVAL);
}

// A wrapper that watches a few calls looks names up as the file system it wraps does.
TEST(ForwardingFileSystem, FindsNamesThroughTheInnerFileSystem)
{
    // Its altered result and its counter show whether a lookup really reached the wrapped object.
    class Spy final : public ForwardingFileSystem
    {
      public:
        using ForwardingFileSystem::ForwardingFileSystem;
        std::optional<std::u16string> FindName(const std::u16string&, const std::u16string& aName) override
        {
            ++Finds;
            return u"spelt-" + aName;
        }
        int Finds = 0;
    };
    TestFileSystem memory;
    Spy inner(memory);
    // The cast selects the constructor that wraps a file system. A plain Spy argument would match
    // the copy constructor of ForwardingFileSystem better, and outer would then not wrap inner.
    ForwardingFileSystem outer(static_cast<FileSystem&>(inner));
    EXPECT_EQ(outer.FindName(u"/db/", u"t.qm1"), std::optional<std::u16string>(u"spelt-t.qm1"));
    EXPECT_EQ(inner.Finds, 1);
}

TEST(DefaultFileSystem, IsPosixAndReplaceableForAScope)
{
    EXPECT_EQ(&DefaultFileSystem(), &PosixFileSystem::Instance());
    // Declared before the scope that installs it, so it outlives its time as the default.
    TestFileSystem memory;
    {
        ScopedDefaultFileSystem scope(memory);
        EXPECT_EQ(&DefaultFileSystem(), &memory);
        TestFileSystem inner;
        {
            // Scopes nest: ending this one brings back memory, the default in force before it, and
            // not the POSIX instance.
            ScopedDefaultFileSystem nested(inner);
            EXPECT_EQ(&DefaultFileSystem(), &inner);
        }
        EXPECT_EQ(&DefaultFileSystem(), &memory);
    }
    EXPECT_EQ(&DefaultFileSystem(), &PosixFileSystem::Instance());
    const char* saved = std::getenv("TMPDIR");
    // Copies the value, because changing the variable may invalidate the pointer from getenv.
    // After that, saved only tells whether the variable was set.
    std::string keep = saved ? saved : "";
    setenv("TMPDIR", "/var/tmp", 1);
    // The folder follows the variable as it is now, so it is read on each call, and the missing
    // slash is added.
    EXPECT_EQ(PosixFileSystem::Instance().TempFolder(), u"/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(PosixFileSystem::Instance().TempFolder(), u"/tmp/");
    // Puts the old value back for tests that run later in this process. If there was none, the
    // variable is already unset.
    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

} // namespace
