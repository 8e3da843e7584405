/*
 * Drives the file helpers through a TestFileSystem that the fixture makes the default, first with
 * calls that succeed and then with calls that must fail. A failing call is checked for its error
 * code, the operating system's error and the action text, and the two files made in SetUp must
 * outlive the failures. The path helpers are checked on strings alone, so their test needs no
 * fixture.
 */
#include "storage/qmsrFileHandling.h"

#include "platform/TestFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <tuple>

namespace qm
{
namespace
{

class FileHandlingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fs.CreateDirectory(u"/db/");
        fs.Open(u"/db/qzsc.qm1", FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateNew)
            ->Close();
        fs.Open(u"/db/gcount.qm1", FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateNew)
            ->Close();
    }

    TestFileSystem fs;
    // Must be declared after fs: members are built in order and destroyed in reverse, so fs exists
    // for as long as it is the default.
    ScopedDefaultFileSystem scope{fs};
};

TEST_F(FileHandlingTest, DeleteAndRenameGoThroughTheFileSystem)
{
    qmRenameFile(u"/db/qzsc.qm1", u"/db/qzsc2.qm1");
    EXPECT_FALSE(fs.FileExists(u"/db/qzsc.qm1"));
    EXPECT_TRUE(fs.FileExists(u"/db/qzsc2.qm1"));
    qmDeleteFile(u"/db/qzsc2.qm1");
    EXPECT_FALSE(fs.FileExists(u"/db/qzsc2.qm1"));
}

TEST_F(FileHandlingTest, FailuresCarryCodeOsErrorAndAction)
{
    struct Case
    {
        const char* name;
        std::function<void()> call;
        uint32_t code;
        uint32_t osError;
        std::u16string action;
    };
    const Case cases[] = {
        {"delete missing", [] { qmDeleteFile(u"/db/none.qm1"); }, 15393, ENOENT,
         u"DeleteFile (\"/db/none.qm1\")"},
        {"delete I/O error",
         [this]
         {
             // The fault is added when the case runs, not when the table is built. The file
             // exists, so EIO can come only from the fault.
             fs.AddFault({FileOp::Delete, u"gcount", 0, false, EIO});
             qmDeleteFile(u"/db/gcount.qm1");
         },
         15393, EIO, u"DeleteFile (\"/db/gcount.qm1\")"},
        {"rename onto an existing file", [] { qmRenameFile(u"/db/qzsc.qm1", u"/db/gcount.qm1"); }, 15394,
         EEXIST, u"RenameFile (from \"/db/qzsc.qm1\" to \"/db/gcount.qm1\")"},
        {"rename missing", [] { qmRenameFile(u"/db/none.qm1", u"/db/x.qm1"); }, 15394, ENOENT,
         u"RenameFile (from \"/db/none.qm1\" to \"/db/x.qm1\")"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            c.call();
            ADD_FAILURE() << "no exception";
        }
        catch (const EqmFileManagementException& e)
        {
            EXPECT_EQ(e.ErrorCode(), c.code);
            EXPECT_EQ(e.OSError(), c.osError);
            EXPECT_EQ(e.CustomInfos().Values(u"Action"), c.action);
            // The action is a value of its own in the exception and must also appear in the
            // message text.
            EXPECT_NE(e.Message().find(c.action), std::u16string::npos);
        }
    }
    // Nothing was changed by the failed calls.
    EXPECT_TRUE(fs.FileExists(u"/db/qzsc.qm1"));
    EXPECT_TRUE(fs.FileExists(u"/db/gcount.qm1"));
}

TEST(FileHandling, JoinPathAndExtension)
{
    // A separator is added only where a non-empty folder lacks one: "/db" gains a slash, "/db/"
    // and "/" keep theirs, and an empty folder leaves the bare name.
    const std::tuple<const char16_t*, const char16_t*, const char16_t*> paths[] = {
        {u"", u"qzsc.qm1", u"qzsc.qm1"},
        {u"/db/", u"qzsc.qm1", u"/db/qzsc.qm1"},
        {u"/db", u"qzsc.qm1", u"/db/qzsc.qm1"},
        {u"/", u"tmp", u"/tmp"},
    };
    for (const auto& [folder, name, joined] : paths)
        EXPECT_EQ(qmJoinPath(folder, name), joined);
    EXPECT_EQ(qmJoinExtension(u"qzsc", u"qm1"), u"qzsc.qm1");
    EXPECT_EQ(qmJoinExtension(u"7", u"n$2"), u"7.n$2");
}

} // namespace
} // namespace qm
