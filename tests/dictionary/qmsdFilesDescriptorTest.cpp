/*
 * These tests pin down how a dictionary's list of files behaves: which extensions, block sizes,
 * indexes and streams it accepts, and which error code and message each refusal raises. File 0 is
 * the base file with the empty extension, and much of what is checked follows from that special
 * position. Fixture tests start from three files plus a dependant that records the structural
 * changes it is told about, so a test can check both the list and the notifications. The stream
 * and validity tests at the end build their own dictionaries, because they need bodies or orders
 * that the fixture does not have.
 */
#include "dictionary/qmsdFilesDescriptor.h"

#include "qmsdDictionaryTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm
{
namespace
{

using test::NewTestDictionary;
using test::Raised;
using test::TChange;
using test::TTestDependant;
using test::TTestDictionaryPtr;

// Besides collecting the extensions in list order, this checks that each descriptor's Number
// equals its index, so every comparison made through it also proves that inserting, moving and
// removing renumber the files.
std::vector<std::u16string> Extensions(const TqmFilesDescriptor& aFiles)
{
    std::vector<std::u16string> extensions;
    for (int32_t i = 0; i < aFiles.FileCount(); ++i)
    {
        EXPECT_EQ(aFiles.FileDescriptor(i)->Number(), i);
        extensions.push_back(aFiles.FileDescriptor(i)->Extension());
    }
    return extensions;
}

class FilesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The base file has to come first, because an empty list accepts no other extension. The
        // dependant is created after the three files, so its list holds only what the test itself
        // causes.
        files.AddFile(u"", qmbs4k, u"Data/DataDict File");
        files.AddFile(u"idx", qmbs8k, u"Indexes");
        files.AddFile(u"blb", qmbs16k, u"BLOBs");
        dependant = qmNew<TTestDependant>(dict.get());
    }
    // TearDown runs before the fixture's members are destroyed, so the dependant is freed while
    // the dictionary it was given still exists.
    void TearDown() override { qmFree(dependant); }

    TTestDictionaryPtr dict = NewTestDictionary();
    // Bound through dict, so it must stay declared after it: members are initialised in
    // declaration order.
    TqmFilesDescriptor& files = *dict->Files;
    TTestDependant* dependant = nullptr;
};

TEST_F(FilesTest, AddingChecksExtensions)
{
    TTestDictionaryPtr other = NewTestDictionary();
    const test::TRaised first = Raised([&] { other->Files->AddFile(u"dat", qmbs4k, u""); });
    EXPECT_EQ(first.Code, 10042u);
    EXPECT_EQ(first.Message, u"Invalid file extension: \"dat\"");
    EXPECT_EQ(first.ClassName, "EqmFilesDescriptorException");

    // The empty extension that file 0 required is refused for any later file.
    EXPECT_EQ(Raised([&] { files.AddFile(u"", qmbs4k, u""); }).Message, u"Invalid file extension: \"\"");
    EXPECT_EQ(Raised([&] { files.AddFile(u"a/b", qmbs4k, u""); }).Code, 10042u);
    // Duplicates are found without regard to case, so IDX clashes with idx. The message quotes the
    // caller's spelling.
    const test::TRaised duplicate = Raised([&] { files.AddFile(u"IDX", qmbs4k, u""); });
    EXPECT_EQ(duplicate.Code, 10009u);
    EXPECT_EQ(duplicate.Message, u"Duplicated file extension: \"IDX\"");
    EXPECT_EQ(files.FileCount(), 3);
    EXPECT_EQ(files.FileDescriptor(2)->BlockSize(), qmbs16k);
    EXPECT_EQ(files.FileDescriptor(2)->Desc(), u"BLOBs");
    // AddFile takes no sizes, so these are the defaults: 4 initially and 1 for growth.
    EXPECT_EQ(files.FileDescriptor(2)->InitialSize(), 4);
    EXPECT_EQ(files.FileDescriptor(2)->GrowSize(), 1);
    EXPECT_TRUE(dependant->FileChanges.empty());

    EXPECT_EQ(files.GetFileFromExt(u""), 0);
    EXPECT_EQ(files.GetFileFromExt(u"BLB"), 2);
    // An unknown extension gives -1 instead of raising.
    EXPECT_EQ(files.GetFileFromExt(u"x"), -1);

    dict->ReadOnly = true;
    EXPECT_EQ(Raised([&] { files.AddFile(u"new", qmbs4k, u""); }).Code, 15500u);
}

TEST_F(FilesTest, BlockSizes)
{
    TqmFileDescriptor* file = files.FileDescriptor(1);
    const std::pair<int32_t, TqmBlockSize> sizes[] = {
        {4096, qmbs4k}, {8192, qmbs8k}, {16384, qmbs16k}, {32768, qmbs32k}, {65536, qmbs64k}};
    for (auto [bytes, code] : sizes)
    {
        file->SetBlockSizeBytes(bytes);
        EXPECT_EQ(file->BlockSize(), code);
        EXPECT_EQ(file->BlockSizeBytes(), bytes);
        EXPECT_EQ(file->UsableBlockSize(), uint32_t(bytes));
    }
    // 12288 is a multiple of 4096 but not one of the five sizes. The refusal leaves the last size
    // set by the loop, 64K, which the read-only check below relies on as its unchanged value.
    const test::TRaised odd = Raised([&] { file->SetBlockSizeBytes(12288); });
    EXPECT_EQ(odd.Code, 10004u);
    EXPECT_EQ(odd.Message, u"12288 is not a valid BlockSize");
    EXPECT_EQ(file->BlockSize(), qmbs64k);

    dict->ReadOnly = true;
    file->SetBlockSize(qmbs64k); // unchanged: no check
    EXPECT_EQ(Raised([&] { file->SetBlockSize(qmbs4k); }).Code, 15500u);

    // The usable part of a block is the data dictionary's answer.
    TqmFileDescriptor* loose = qmNew<TqmFileDescriptor>(nullptr, u"x");
    // A descriptor created without an owner has no dictionary to ask, so the query raises.
    EXPECT_EQ(Raised([&] { (void)loose->UsableBlockSize(); }).Code, 8712u);
    qmFree(loose);
    const TqmUsableBlockSizeHook previous = qmSetUsableBlockSizeHook(
        [](TqmDictionaryItem*, TqmBlockSize aSize) { return qmBlockSizeBytes(aSize) - 64; });
    EXPECT_EQ(file->UsableBlockSize(), 65536u - 64);
    // The hook outlives this test unless it is put back, and later tests would then see blocks 64
    // bytes short.
    qmSetUsableBlockSizeHook(previous);
}

TEST_F(FilesTest, RenameAndPositions)
{
    // Changing only the case of a file's own extension is not a duplicate of itself.
    files.RenameFile(1, u"IDX");
    EXPECT_EQ(files.FileDescriptor(1)->Extension(), u"IDX");
    EXPECT_EQ(Raised([&] { files.RenameFile(1, u"blb"); }).Code, 10009u);
    EXPECT_EQ(Raised([&] { files.RenameFile(3, u"new"); }).Message, u"Index out of bounds: 3");
    // Index 0 is in the list but counts as out of bounds here, since the base file must keep its
    // empty extension.
    EXPECT_EQ(Raised([&] { files.RenameFile(0, u"new"); }).Message, u"Index out of bounds: 0");
    EXPECT_EQ(Raised([&] { files.RenameFile(1, u""); }).Code, 10042u);
    files.RenameFile(u"Blb", u"big");
    EXPECT_EQ(Extensions(files), (std::vector<std::u16string>{u"", u"IDX", u"big"}));
    // The failed lookup's -1 is passed on as the index, which is why the message shows it.
    EXPECT_EQ(Raised([&] { files.RenameFile(u"none", u"other"); }).Message, u"Index out of bounds: -1");

    EXPECT_EQ(Raised([&] { files.MoveFile(1, 0); }).Message, u"Index out of bounds: 0");
    EXPECT_EQ(Raised([&] { files.MoveFile(0, 1); }).Message, u"Index out of bounds: 0");
    const test::TRaised base = Raised([&] { files.RemoveFile(0); });
    EXPECT_EQ(base.Code, 15502u);
    EXPECT_EQ(base.Message, u"Cannot remove the base file descriptor");
    // Unlike renaming, removing at an index outside the list is silently ignored.
    files.RemoveFile(-1);
    files.RemoveFile(3);
    EXPECT_EQ(files.FileCount(), 3);
    // The successful renames are not reported either; only structural changes are.
    EXPECT_TRUE(dependant->FileChanges.empty());
}

TEST_F(FilesTest, StructuralChangesTellDependants)
{
    files.InsertFileAt(1, u"new", qmbs4k, u"");
    EXPECT_EQ(Extensions(files), (std::vector<std::u16string>{u"", u"new", u"idx", u"blb"}));
    files.MoveFile(1, 3);
    EXPECT_EQ(Extensions(files), (std::vector<std::u16string>{u"", u"idx", u"blb", u"new"}));
    files.RemoveFile(1);
    EXPECT_EQ(Extensions(files), (std::vector<std::u16string>{u"", u"blb", u"new"}));
    files.InsertFileAt(3, u"end", qmbs4k, u""); // at the end: before only
    // Each entry holds a before flag, the old index and the new index, with -1 where there is
    // none. Inserting at 1 gives -1 to 1, moving gives 1 to 3, and removing gives 1 to -1.
    EXPECT_EQ(dependant->FileChanges, (std::vector<TChange>{{true, -1, 1},
                                                            {false, -1, 1},
                                                            {true, 1, 3},
                                                            {false, 1, 3},
                                                            {true, 1, -1},
                                                            {false, 1, -1},
                                                            {true, -1, 3}}));

    // The dependant now objects to losing file 2, and its refusal leaves all four files in place.
    dependant->Protected = 2;
    EXPECT_EQ(Raised([&] { files.RemoveFile(2); }).Code, 15502u);
    EXPECT_EQ(files.FileCount(), 4);

    dependant->Protected = -100;
    dependant->FileChanges.clear();
    // Clearing also takes the base file, which RemoveFile refuses. It works from the last file
    // down, so four files give eight entries, from index 3 to index 0.
    files.Clear(true);
    EXPECT_EQ(files.FileCount(), 0);
    EXPECT_EQ(dependant->FileChanges.size(), 8u);
    EXPECT_EQ(dependant->FileChanges.front(), (TChange{true, 3, -1}));
    EXPECT_EQ(dependant->FileChanges.back(), (TChange{false, 0, -1}));
}

TEST_F(FilesTest, StreamRoundTrip)
{
    // Values other than the defaults show that the sizes really travel through the stream.
    files.FileDescriptor(1)->SetInitialSize(100);
    files.FileDescriptor(1)->SetGrowSize(16);
    const std::vector<uint8_t> body = test::SaveBody(files, qmClientVersionCopy);
    TTestDictionaryPtr other = NewTestDictionary();
    test::LoadBody(*other->Files, body);
    EXPECT_TRUE(other->Files->IsEqual(&files));
    EXPECT_EQ(other->Files->FileDescriptor(1)->InitialSize(), 100);
    EXPECT_EQ(other->Files->FileDescriptor(2)->BlockSize(), qmbs16k);
    EXPECT_EQ(other->Files->FileDescriptor(2)->ID(), files.FileDescriptor(2)->ID());
    other->Files->CheckValid(false);
    other->Files->FileDescriptor(1)->SetGrowSize(2);
    EXPECT_FALSE(other->Files->IsEqual(&files));

    EXPECT_EQ(Raised([&] { test::SaveBody(files, 19999); }).Code, 12039u);
}

// Writes a files body with the given extension for file 0, class name and sizes of file 1.
std::vector<uint8_t> FilesBody(const std::u16string& aFirstExtension, const std::u16string& aClassName,
                               int32_t aBlockBytes, int32_t aGrowSize)
{
    return test::WriteValues(
        [&](TqmWriter& w)
        {
            test::WriteItemHeader(w);
            w.WriteInteger(1);
            // Must match the number of entries the loop writes.
            w.WriteInteger(2);
            const std::u16string extensions[] = {aFirstExtension, u"idx"};
            for (int i = 0; i < 2; ++i)
            {
                w.WriteString(i == 1 ? aClassName : u"TqmFileDescriptor");
                w.WriteString(extensions[i]);
                test::WriteItemHeader(w);
                w.WriteInteger(1);
                w.WriteString(u"");
                // The stream carries the block size in bytes, so 8192 is read back as qmbs8k.
                w.WriteInteger(int64_t(i == 1 ? aBlockBytes : 4096));
                w.WriteInteger(4);
                w.WriteInteger(i == 1 ? aGrowSize : 1);
            }
        });
}

TEST(FilesStream, ReadingRepairsFileZeroAndRefusesDamage)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    // AddFile refuses dat for file 0, but reading accepts it and resets the extension to empty.
    test::LoadBody(*dict->Files, FilesBody(u"dat", u"TqmFileDescriptor", 8192, 1));
    EXPECT_EQ(dict->Files->FileDescriptor(0)->Extension(), u"");
    EXPECT_EQ(dict->Files->FileDescriptor(1)->BlockSize(), qmbs8k);

    struct Case
    {
        const char* What;
        std::vector<uint8_t> Body;
        uint32_t Code;
        std::u16string Message;
    };
    // Each case spoils one value of file 1 and keeps the rest valid, so the error can only come
    // from that value.
    const Case cases[] = {
        {"unknown class", FilesBody(u"", u"TqmRemoteFile", 8192, 1), 15499,
         u"FileDescriptor class is not supported: TqmRemoteFile"},
        {"block size", FilesBody(u"", u"TqmFileDescriptor", 1000, 1), 10004,
         u"1000 is not a valid BlockSize"},
        // A file that grows by no blocks could never grow.
        {"growth", FilesBody(u"", u"TqmFileDescriptor", 8192, 0), 15498, u"Incompatible stream"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        TTestDictionaryPtr other = NewTestDictionary();
        const test::TRaised raised = Raised([&] { test::LoadBody(*other->Files, c.Body); });
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.Message, c.Message);
    }
}

TEST(FilesCheck, Validity)
{
    TTestDictionaryPtr dict = NewTestDictionary();
    const test::TRaised none = Raised([&] { dict->Files->CheckValid(false); });
    EXPECT_EQ(none.Code, 10003u);
    EXPECT_EQ(none.Message, u"FilesDescriptor requires a minimum of one file");

    dict->Files->AddFile(u"", qmbs4k, u"");
    dict->Files->AddFile(u"one", qmbs4k, u"");
    dict->Files->CheckValid(true);
    // A file inserted in front of the main file leaves file 0 with an extension.
    dict->Files->InsertFileAt(0, u"two", qmbs4k, u"");
    const test::TRaised front = Raised([&] { dict->Files->CheckValid(false); });
    EXPECT_EQ(front.Code, 10042u);
    EXPECT_EQ(front.Message, u"Invalid file extension.");
    EXPECT_EQ(front.ClassName, "EqmFileDescriptorException");
}

} // namespace
} // namespace qm
