/*
 * Tests what the base BLOB engine does without a storage format of its own: finding an engine
 * class by the name in the table's BLOB descriptor, and reading or measuring the external files of
 * file BLOBs. An inert engine is registered under two names, so creation and validation lead to
 * it, and its validation hook records names in a global that the tests compare. The file helpers
 * are then called on such an engine, partly with injected file faults. A handle count taken in
 * SetUp shows whether an external file was left open.
 */
#include "storage/qmseBlobEngineBase.h"

#include "SubEngineTestSupport.h"

#include "platform/Stream.h"
#include "platform/WideStrings.h"

#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Global because Validate is static and reached through the class info, with no test object at
// hand. SetUp clears it, so a test sees just its own calls.
std::vector<std::u16string> gValidated;

// The overrides exist to make the class concrete. They leave their out parameters unset, so a test
// must not rely on a number or name coming back from them.
class TqmTestBlobEngine : public TqmBaseBlobEngine
{
    QM_CLASS(TqmTestBlobEngine)

  public:
    using TqmBaseBlobEngine::TqmBaseBlobEngine;
    // The new engine belongs to the caller; Engine() puts it into a unique_ptr.
    static TqmBaseBlobEngine* Make(TqmBaseBlobDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                   const TqmBlockAccessList& aFiles)
    {
        return qmNew<TqmTestBlobEngine>(aDescriptor, aTrans, aFiles);
    }
    // Accepts every descriptor, so an exception from the checks in these tests comes from the name
    // lookup before it.
    static void Validate(TqmBaseBlobDescriptor* aDescriptor)
    {
        gValidated.push_back(aDescriptor->BlobEngine());
    }

    void AddBlob(TqmBaseTransaction*, int64_t&) override {}
    void AddBlobLink(TqmBaseTransaction*, const std::u16string&, int64_t, int64_t&) override {}
    void AddFileBlob(TqmBaseTransaction*, const std::u16string&, int64_t&) override {}
    void DeleteBlob(TqmBaseTransaction*, int64_t) override {}
    bool FreeBlob(TqmBaseTransaction*, int64_t) override { return false; }
    uint32_t GetBlobLength(TqmBaseTransaction*, int64_t, const TqmBlobLinkGetLength&, uint32_t&) override
    {
        return 0;
    }
    bool IsFileBlob(TqmBaseTransaction*, int64_t, std::u16string&) override { return false; }
    bool IsBlobLink(TqmBaseTransaction*, int64_t, std::u16string&, int64_t&) override { return false; }
    uint32_t Read(TqmBaseTransaction*, int64_t, uint32_t, uint32_t, const TqmBlobLinkRead&, TStream&) override
    {
        return 0;
    }
    void Truncate(TqmBaseTransaction*, int64_t, uint32_t) override {}
    void Write(TqmBaseTransaction*, int64_t, uint32_t, uint32_t, const void*) override {}
};

// Ties both static functions to the class value, which is how an engine is made or checked from a
// registered name alone.
QM_CLASS_INFO_AS(TqmTestBlobEngine, TqmBaseBlobEngine::StaticClass(), TqmBaseBlobEngine::TClassInfo,
                 &TqmTestBlobEngine::Make, &TqmTestBlobEngine::Validate)

// Collects what is written; can refuse every write.
class ByteStream : public TStream
{
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* aBuffer, int64_t aCount) override
    {
        // The refusal is a count of 0, not an exception, so the EWriteError expected in the last
        // test is raised by the code that calls Write.
        if (Refuse) return 0;
        auto bytes = static_cast<const uint8_t*>(aBuffer);
        Bytes.insert(Bytes.end(), bytes, bytes + aCount);
        return aCount;
    }
    // Both arguments are ignored: the stream is append-only and its position is its size.
    int64_t Seek(int64_t, int) override { return int64_t(Bytes.size()); }

    std::vector<uint8_t> Bytes;
    bool Refuse = false;
};

using EnginePtr = std::unique_ptr<TqmBaseBlobEngine>;

class BlobEngineTest : public test::SubEngineFixture
{
  protected:
    void SetUp() override
    {
        SubEngineFixture::SetUp();
        // The stand-in takes the names of the engines the storage start registered.
        for (const char16_t* name : {u"sy3fPpxucqv", u"qm1xSimple"})
            if (TqmClass real = TqmBaseSubEngine::FindEngineClass(TqmBaseBlobEngine::StaticClass(), name))
            {
                TqmBaseSubEngine::UnregisterEngine(real);
                // The name is kept too, because UnregisterEngine takes just the class while
                // registering again needs both.
                fDisplaced.emplace_back(real, name);
            }
        TqmBaseSubEngine::RegisterEngine(TqmTestBlobEngine::StaticClass(), u"sy3fPpxucqv");
        TqmBaseSubEngine::RegisterEngine(TqmTestBlobEngine::StaticClass(), u"qm1xSimple");
        // File number 1 means the second entry of the file list, which the first test expects to
        // be fSecond.
        fDict->AddBlobDescriptor()->SetFileNumber(1);
        gValidated.clear();

        // The external file next to the BLOB file, larger than one read chunk.
        fContent.resize(150000);
        // i * 7 alone repeats every 256 bytes; i / 251 shifts it. Byte 0 is 0 but byte 256 is 1792
        // + 1, cut to 1, so a chunk taken from the wrong place shows.
        for (size_t i = 0; i < fContent.size(); ++i)
            fContent[i] = uint8_t(i * 7 + i / 251);
        WriteFile(u"/db/pictures/photo.bin", fContent);
        // Counted after WriteFile has closed its file, with the table's own files still open.
        fOpenHandles = fFs.OpenHandles();
    }
    void TearDown() override
    {
        TqmBaseSubEngine::UnregisterEngine(TqmTestBlobEngine::StaticClass());
        for (auto& [real, name] : fDisplaced)
            TqmBaseSubEngine::RegisterEngine(real, name);
        SubEngineFixture::TearDown();
    }

    void WriteFile(const std::u16string& aName, const std::vector<uint8_t>& aBytes)
    {
        // The folder keeps its slash: in "/db/pictures/photo.bin" the last slash is at 12, which
        // gives the 13 characters "/db/pictures/".
        size_t slash = aName.find_last_of(u'/');
        if (!fFs.DirectoryExists(aName.substr(0, slash + 1))) fFs.CreateDirectory(aName.substr(0, slash + 1));
        auto file = fFs.Open(aName, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways);
        file->WriteAt(0, aBytes.data(), aBytes.size());
        file->Close();
    }

    // The pointer is empty when the table has no BLOB descriptor.
    EnginePtr Engine() { return EnginePtr(TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr)); }

    std::vector<std::pair<TqmClass, std::u16string>> fDisplaced;
    std::vector<uint8_t> fContent;
    // Handles open besides external files.
    size_t fOpenHandles = 0;
};

TEST_F(BlobEngineTest, EngineIsMadeFromTheTablesBlobDescriptor)
{
    EnginePtr engine = Engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->ID(), fDict->BlobDescriptor()->ID());
    EXPECT_EQ(engine->TableVersion(), fMainFile->fiQumraVersion);
    EXPECT_EQ(engine->BlobFile(), fSecond.get());

    // The lookup ignores letter case, since the name was registered as qm1xSimple, while
    // validation sees the descriptor's own spelling.
    fDict->BlobDescriptor()->SetBlobEngine(u"QM1XSIMPLE");
    TqmBaseBlobEngine::CheckValidDictionary(fDict.get());
    EXPECT_EQ(gValidated, std::vector<std::u16string>{u"QM1XSIMPLE"});

    // Without a descriptor there is nothing to make or check: creation gives null and both checks
    // return quietly, so the single entry from above stays the last one.
    fDict->RemoveBlobDescriptor();
    EXPECT_EQ(TqmBaseBlobEngine::CreateEngine(fDict.get(), fFiles, nullptr), nullptr);
    TqmBaseBlobEngine::CheckValidDictionary(fDict.get());
    TqmBaseBlobEngine::CheckValidFromDescriptor(nullptr);
    EXPECT_EQ(gValidated.size(), 1u);
}

TEST_F(BlobEngineTest, UnknownEngineIsRefusedWithTheFamilyWord)
{
    fDict->BlobDescriptor()->SetBlobEngine(u"Segmented");
    // The bracket holds the error code twice, as 0x3C8F and as 15503.
    const std::u16string expected = u"QumraDB: Unknown BLOB engine: \"Segmented\" [$3C8F/15503]";
    for (auto call :
         std::vector<std::function<void()>>{
             [&] { EnginePtr e = Engine(); }, [&] { TqmBaseBlobEngine::CheckValidDictionary(fDict.get()); },
             [&] { TqmBaseBlobEngine::CheckValidFromDescriptor(fDict->BlobDescriptor()); }})
    {
        try
        {
            // ADD_FAILURE does not end the test, so all three ways to the lookup are tried even if
            // one fails to throw.
            call();
            ADD_FAILURE() << "no error";
        }
        catch (const EqmBaseBlobEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            EXPECT_EQ(e.Message(), expected);
        }
    }
}

TEST_F(BlobEngineTest, FileBlobsAreReadRelativeToTheBlobFile)
{
    EnginePtr engine = Engine();
    // from and count give the slice of fContent that must arrive for a request of offset and len.
    struct Case
    {
        std::u16string name;
        uint32_t offset, len;
        size_t from, count;
    };
    // In the last row 1 + 0xFFFFFFFF would wrap to 0 in 32 bits; the expected 149999 bytes show
    // that the end is not computed that way.
    const std::vector<Case> cases{
        {u"pictures/photo.bin", 0, 150000, 0, 150000},        // more than one read chunk
        {u"  pictures/photo.bin ", 3, 4, 3, 4},               // blanks around the name are dropped
        {u"/db/pictures/photo.bin", 149990, 100, 149990, 10}, // absolute; stops at the end
        {u"pictures/PHOTO.BIN", 70000, 0, 0, 0},           // letter case of the name ignored; nothing asked
        {u"pictures/photo.bin", 200000, 10, 0, 0},         // beyond the end: nothing
        {u"pictures/photo.bin", 1, 0xFFFFFFFF, 1, 149999}, // a huge length reads what there is
    };
    for (const Case& c : cases)
    {
        ByteStream stream;
        // A byte put in beforehand has to survive, and rows that read nothing must leave exactly
        // this.
        stream.Bytes = {0xEE};
        EXPECT_EQ(engine->ReadFileBlob(c.name, c.offset, c.len, stream), 0u) << Utf16ToUtf8(c.name);
        std::vector<uint8_t> expected{0xEE};
        expected.insert(expected.end(), fContent.begin() + std::ptrdiff_t(c.from),
                        fContent.begin() + std::ptrdiff_t(c.from + c.count));
        EXPECT_EQ(stream.Bytes, expected) << Utf16ToUtf8(c.name) << " at " << c.offset;
    }
    uint32_t length = 0;
    EXPECT_EQ(engine->GetFileBlobLength(u"pictures/photo.bin", length), 0u);
    EXPECT_EQ(length, 150000u);
    EXPECT_EQ(fFs.OpenHandles(), fOpenHandles);
}

TEST_F(BlobEngineTest, RelativeNamesDoNotDependOnTheCurrentFolder)
{
    // The same relative name from a table in another folder: that folder has no such file.
    fFs.CreateDirectory(u"/other/");
    TqmBaseFile* otherFile = CreateTable(u"/other/orders.blb", 1, qmbs8k);
    // The descriptor still says file number 1, so putting this file second in the list makes it
    // the BLOB file.
    std::unique_ptr<TqmBlockAccess> other(qmNew<TqmBlockAccess>(otherFile, fMain.get(), u"orders", 0));
    TqmBlockAccessList files{fMain.get(), other.get()};
    EnginePtr engine(TqmBaseBlobEngine::CreateEngine(fDict.get(), files, nullptr));
    ByteStream stream;
    // A value no outcome here produces, so the 0 expected after the failure proves that the length
    // is cleared.
    uint32_t length = 77;
    EXPECT_EQ(engine->ReadFileBlob(u"pictures/photo.bin", 0, 10, stream), 15440u);
    EXPECT_EQ(engine->GetFileBlobLength(u"pictures/photo.bin", length), 15440u);
    EXPECT_TRUE(stream.Bytes.empty());
    EXPECT_EQ(length, 0u);

    // A length of 3 instead of 150000 shows which folder was used, and that the earlier failure
    // was not remembered.
    WriteFile(u"/other/pictures/photo.bin", {1, 2, 3});
    EXPECT_EQ(engine->GetFileBlobLength(u"pictures/photo.bin", length), 0u);
    EXPECT_EQ(length, 3u);
}

// A BLOB length has 32 bits: a larger external file is refused, never reported by a cut length.
TEST_F(BlobEngineTest, ExternalFileOverFourGigabytesIsRefused)
{
    EnginePtr engine = Engine();
    fFs.CreateDirectory(u"/db/big/");
    // The second size is 4294967301, whose low 32 bits are 5: a cut length would pass for a small
    // file.
    for (uint64_t size : {uint64_t(UINT32_MAX), uint64_t(UINT32_MAX) + 1 + 5})
    {
        auto file = fFs.Open(u"/db/big/video.bin", FileAccess::ReadWrite, FileShare::Shared,
                             FileDisposition::CreateAlways);
        file->SetSize(size);
        file->Close();
        uint32_t length = 77;
        const uint32_t result = engine->GetFileBlobLength(u"big/video.bin", length);
        if (size == UINT32_MAX)
        {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(length, UINT32_MAX);
            continue;
        }
        EXPECT_EQ(result, 15441u);
        EXPECT_EQ(length, 0u);
        // The exception raised for the code carries the reason.
        EXPECT_EQ(
            EqmBaseException(result).Message(),
            u"QumraDB: The external file for a file BLOB is larger than 4 GB: big/video.bin [$3C51/15441]");
    }
    EXPECT_EQ(fFs.OpenHandles(), fOpenHandles);
}

TEST_F(BlobEngineTest, FileErrorsAreReturnedAsFileBlobCodes)
{
    EnginePtr engine = Engine();
    struct Case
    {
        FileOp op;
        uint32_t code;
    };
    // Opening, reading and closing have a code each. A failed close is reported even though the
    // bytes were already read.
    for (const Case& c :
         std::vector<Case>{{FileOp::Open, 15440}, {FileOp::Read, 15441}, {FileOp::Close, 15442}})
    {
        // The fault is aimed at photo.bin, so the table's own files go on working.
        fFs.AddFault({c.op, u"photo.bin", 0, false, EIO});
        ByteStream stream;
        EXPECT_EQ(engine->ReadFileBlob(u"pictures/photo.bin", 0, 10, stream), c.code);
        fFs.ClearFaults();
        EXPECT_EQ(fFs.OpenHandles(), fOpenHandles) << "external file left open";
    }
    // Measuring asks for the size instead of reading, and a failure there shares code 15441 with a
    // failed read.
    for (const Case& c :
         std::vector<Case>{{FileOp::Open, 15440}, {FileOp::Size, 15441}, {FileOp::Close, 15442}})
    {
        fFs.AddFault({c.op, u"photo.bin", 0, false, EIO});
        uint32_t length = 0;
        EXPECT_EQ(engine->GetFileBlobLength(u"pictures/photo.bin", length), c.code);
        fFs.ClearFaults();
        EXPECT_EQ(fFs.OpenHandles(), fOpenHandles) << "external file left open";
    }
    // Errors of another kind are not file errors: they propagate, and the file is still closed.
    ByteStream refusing;
    refusing.Refuse = true;
    EXPECT_THROW(engine->ReadFileBlob(u"pictures/photo.bin", 0, 10, refusing), EWriteError);
    EXPECT_EQ(fFs.OpenHandles(), fOpenHandles);
}

} // namespace
} // namespace qm
