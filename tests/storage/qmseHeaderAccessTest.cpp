/*
 * Checks how block 0 of a storage file is written, read back and refused when it is damaged. Tests
 * either create a table through the engine and inspect its raw bytes, or write doctored bytes to a
 * new file and open that through the buffer manager. Header sections are reached through a block
 * access and its header access. A transaction must be committed before its bytes are read from the
 * file system. The set of registered header formats is shared by all tests of the process, so a
 * test that empties it has to fill it again.
 */
#include "storage/StorageTestSupport.h"

#include <vector>

namespace qm::test
{
namespace
{

// The helpers form a round trip: FreshBlock0 yields valid bytes, a test changes a copy, WriteRaw
// stores it under a new name, and OpenRaw runs it through AddFile.
class HeaderAccessTest : public StorageFixture
{
  protected:
    // Reads block 0 of a committed file straight from the file system.
    std::vector<uint8_t> RawBlock0(const std::u16string& aName, uint32_t aSize)
    {
        // Opened shared because the table that wrote the file may still be open, as it is in the
        // layout test.
        auto f = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        std::vector<uint8_t> bytes(aSize);
        f->ReadExactAt(0, bytes.data(), aSize);
        return bytes;
    }

    // Writes a raw file (a damaged or old-format table).
    void WriteRaw(const std::u16string& aName, const std::vector<uint8_t>& aBytes)
    {
        auto f = fFs.Open(aName, FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways);
        f->WriteAt(0, aBytes.data(), aBytes.size());
    }

    // Opens a file and reads its header the way AddFile does.
    uint32_t OpenRaw(const std::u16string& aName, TqmBaseFile*& aFile)
    {
        // aFile is set before anything can raise, so a test that caught the error of AddFile can
        // still inspect the refused file object.
        aFile = TqmBaseFile::Alloc(true, aName, fBm);
        // Listed in the fixture before the open, so the file is known there even when a later call
        // raises.
        fFiles.push_back(aFile);
        aFile->OpenFile(omReadWrite, smShared, false, false);
        TqmReleaseMethod release;
        PqmBlock header = nullptr;
        bool readOnly = false;
        // Two kinds of refusal leave here: corruption raises, while a file of a newer version
        // comes back as a non-zero result.
        uint32_t result = fBm->AddFile(aFile, nullptr, {}, false, release, header, readOnly);
        release.Release(header);
        return result;
    }

    // A valid 4 KB block 0 of the current format, as a new file gets it.
    std::vector<uint8_t> FreshBlock0()
    {
        // The file name is fixed, so each test calls this once and copies the returned bytes for
        // its variants.
        CreateTable(u"/db/model.qm1", 1);
        return RawBlock0(u"/db/model.qm1", 4096);
    }
};

// Runs the same checks for three block sizes; every expected number derives from the physical
// size, for example 4096 gives usable 4092 and section limit 4091.
TEST_F(HeaderAccessTest, NewFileGetsTheCurrentLayout)
{
    struct Case
    {
        TqmBlockSize Size;
        uint32_t Physical;
    };
    for (Case c : {Case{qmbs4k, 4096}, Case{qmbs16k, 16384}, Case{qmbs64k, 65536}})
    {
        SCOPED_TRACE(c.Physical);
        // The size code becomes a digit of the name, which keeps the three files apart in one file
        // system.
        std::u16string name = u"/db/t" + std::u16string(1, char16_t(u'0' + c.Size)) + u".qm1";
        TqmBaseFile* file = CreateTable(name, 1, c.Size);
        std::vector<uint8_t> b = RawBlock0(name, c.Physical);
        // The last four bytes of a block hold its owner ID and are not usable space.
        uint32_t usable = c.Physical - 4;
        EXPECT_EQ(qmBlockSignature(b.data()), qmSignatureV2);
        EXPECT_EQ(qmBlockNumberOf(b.data()), 0u);
        EXPECT_GT(qmBlockLSN(b.data()), 0) << "block 0 carries the LSN of the transaction that made it";
        EXPECT_EQ(b[qmhoBlockSizeCode], uint8_t(c.Size));
        EXPECT_EQ(qmGetWord(b.data(), qmhoEncryptionSpace), 0u);
        EXPECT_EQ(qmGetCardinal(b.data(), qmhoUsableSize), usable);
        // An empty free chain reads as all ones rather than 0, because 0 is itself a block number.
        EXPECT_EQ(qmGetCardinal(b.data(), qmhoFreeChain), 0xFFFFFFFFu);
        EXPECT_EQ(qmGetCardinal(b.data(), qmhoFreeCount), 0u);
        // Block 0 counts itself, so a file without data already has one used block.
        EXPECT_EQ(qmGetCardinal(b.data(), qmhoUsedBlocks), 1u);
        // The version is held in ten-thousandths: 45028 is shown as 4.5028.
        EXPECT_EQ(qmGetInteger(b.data(), qmhoVersion), 45028);
        EXPECT_EQ(b[qmhoEncryptionEngine], 0);
        // Sections are laid downwards from this limit. The byte at the limit itself belongs to no
        // section: with 4091, a first section of 8 bytes covers 4083 to 4090.
        EXPECT_EQ(qmGetWord(b.data(), qmhoSectionLimit), usable - 1);
        // A zero length byte ends the directory, so a zero in its first place means no sections.
        EXPECT_EQ(b[qmhoSectionDirectory], 0);
        EXPECT_EQ(qmGetInteger(b.data(), usable), 0) << "owner ID of block 0";
        EXPECT_EQ(file->fiBlockSizeBytes, usable);
        EXPECT_EQ(file->fiUsedBlocks, 1u);
        // A new table is not "full": its limit is the volume's, in blocks.
        EXPECT_GT(file->fiMaxBlocks, 1000000u);
    }
}

TEST_F(HeaderAccessTest, EngineNamesAreStoredInTheSystemCodePageAndCut)
{
    TqmBaseFile* file = TqmBaseFile::Alloc(true, u"/db/names.qm1", fBm);
    fFiles.push_back(file);
    // 11 + 40 = 51 characters, more than block 0 keeps of an engine name.
    file->fiStreamEngineName = u"sy3fPpxucqv" + std::u16string(40, u'x');
    file->OpenFile(omReadWrite, smShareRead, false, true);
    TestTransaction trans(fBm);
    // AddHeader takes the engine name from the file object, so the name has to be set before this
    // call.
    file->AddHeader(&trans, {}, qmSignatureV2);
    trans.Commit();
    std::vector<uint8_t> b = RawBlock0(u"/db/names.qm1", 4096);
    // The name is stored as a length byte followed by its characters; 31 of the 51 remain.
    EXPECT_EQ(b[qmhoStreamEngine], 31);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[qmhoStreamEngine + 1]), 11), "sy3fPpxucqv");

    CloseTable(file);
    // A new file object has to take the name from block 0, which shows that the cut form is what
    // was stored.
    TqmBaseFile* again = OpenTable(u"/db/names.qm1");
    EXPECT_EQ(again->fiStreamEngineName.size(), 31u);
    EXPECT_EQ(again->fiStreamEngineName.substr(0, 11), u"sy3fPpxucqv");
    EXPECT_EQ(again->fiUsedBlocks, 1u);
    EXPECT_EQ(again->fiBlockSizeBytes, 4092u);
}

// Covers the two flags of RegisterHeaderSection: the first allows a section to be created, the
// second allows an existing one to be taken over. With both false the call is a plain lookup that
// also checks the size.
TEST_F(HeaderAccessTest, SectionsFillTheHeaderDownwardsAndAreFoundWithoutCase)
{
    TqmBaseFile* file = CreateTable(u"/db/s.qm1", 1);
    TqmBlockAccess access(file, nullptr, u"s", 0);
    TestTransaction trans(fBm);
    TqmBaseFileHeaderAccess* header = access.HeaderAccess(&trans, true);
    uint16_t stream = header->RegisterHeaderSection("Stream", 8, true, false);
    uint16_t record = header->RegisterHeaderSection("Record", 20, true, false);
    // The first section starts at 4091 - 8 = 4083 and the next one directly below it, at 4083 - 20
    // = 4063.
    EXPECT_EQ(stream, 4091 - 8);
    EXPECT_EQ(record, stream - 20);
    EXPECT_EQ(header->RegisterHeaderSection("stream", 8, false, false), stream);
    EXPECT_EQ(header->RegisterHeaderSection("STREAM", 8, true, true), stream)
        << "overwrite finds the section";
    // Three distinct refusals: creating a name that exists, looking one up with another size than
    // it was registered with, and looking up a name that is absent.
    ExpectCode(10009, [&] { header->RegisterHeaderSection("stream", 8, true, false); });
    ExpectCode(8961, [&] { header->RegisterHeaderSection("Stream", 9, false, false); });
    ExpectCode(8712, [&] { header->RegisterHeaderSection("Blob", 8, false, false); });
    // The header access is freed before the transaction it was opened in ends; the other tests
    // keep this order too.
    qmFree(header);
    trans.Commit();

    // The directory survives the file.
    CloseTable(file);
    TqmBaseFile* again = OpenTable(u"/db/s.qm1");
    TqmBlockAccess access2(again, nullptr, u"s", 0);
    TqmBaseFileHeaderAccess* clean = access2.HeaderAccess(nullptr, false);
    EXPECT_EQ(clean->RegisterHeaderSection("record", 20, false, false), record);
    // This access was opened for reading without a transaction, so creating a section through it
    // is refused.
    ExpectCode(9218, [&] { clean->RegisterHeaderSection("Indices", 4, true, false); });
    qmFree(clean);
}

TEST_F(HeaderAccessTest, ASectionFitsExactlyAndOneByteMoreIsFull)
{
    // Empty directory of a 4 KB block: limit 4091, entries from 258, 3833 bytes of room. Fourteen
    // sections of 255 bytes with 10-character names take 14 * (1 + 10 + 2 + 255) = 3752 of it, which
    // leaves 81: a last section fits when name length + size + 4 = 81.
    for (uint8_t lastSize : {uint8_t(67), uint8_t(68)})
    {
        SCOPED_TRACE(int(lastSize));
        // The size doubles as a character of the name, giving each of the two runs its own file.
        TqmBaseFile* file = CreateTable(u"/db/fit" + std::u16string(1, char16_t(lastSize)) + u".qm1", 1);
        TqmBlockAccess access(file, nullptr, u"fit", 0);
        TestTransaction trans(fBm);
        TqmBaseFileHeaderAccess* header = access.HeaderAccess(&trans, true);
        for (int i = 0; i < 14; ++i)
        {
            std::string name = "Section" + std::to_string(100 + i);
            // Offsets run from 3836 for the first section down to 521 for the fourteenth.
            EXPECT_EQ(header->RegisterHeaderSection(name, 255, true, false), 4091 - 255 * (i + 1));
        }
        // 258 + 14 * 13 = 440, the place of the next directory entry. Up to the lowest section at
        // 521 that leaves the 81 bytes.
        const uint32_t position = 258 + 14 * 13;
        if (lastSize == 67)
        {
            uint16_t offset = header->RegisterHeaderSection("LastOneXYZ", lastSize, true, false);
            // 521 - 67 = 454. The new entry takes 440 to 452 and the ending zero 453, so nothing
            // is left between directory and section. With 68 bytes the section would start at 453,
            // on top of that zero.
            EXPECT_EQ(offset, 4091 - 14 * 255 - 67);
            // The byte that ends the directory lies just below the section, never inside it.
            EXPECT_EQ(position + 13, offset - 1u);
            EXPECT_EQ(header->Header[position + 13], 0);
            EXPECT_EQ(header->RegisterHeaderSection("lastonexyz", lastSize, false, false), offset);
        }
        else
        {
            std::u16string message =
                ExpectCode(9473, [&] { header->RegisterHeaderSection("LastOneXYZ", lastSize, true, false); });
            EXPECT_TRUE(Contains(message, u"File header is full"));
            EXPECT_EQ(header->Header[position], 0) << "a refused section leaves the directory as it was";
        }
        qmFree(header);
        trans.Rollback();
    }
}

// The damage lies in the section directory, which is examined when a section is asked for and not
// when the file is opened.
TEST_F(HeaderAccessTest, DamagedSectionDirectoryIsCorruptionNotACrash)
{
    struct Case
    {
        const char* What;
        std::function<void(std::vector<uint8_t>&)> Damage;
    };
    // The section limit is the word at 256 and the directory starts at 258. The run of 'x' reads
    // as entries with a name length of 120 and leaves no zero before the limit to stop a scan.
    const std::vector<Case> cases = {
        {"limit beyond the block", [](auto& b) { qmPutWord(b.data(), 256, 65000); }},
        {"limit below the directory", [](auto& b) { qmPutWord(b.data(), 256, 100); }},
        {"entry without end", [](auto& b) { std::memset(&b[258], 'x', 4091 - 258); }},
        {"offset above the limit",
         [](auto& b)
         {
             // One entry built by hand: name length, name, then the offset as a word. 4095 is
             // above the limit of 4091.
             b[258] = 1;
             b[259] = 'A';
             qmPutWord(b.data(), 260, 4095);
         }},
        {"section over the directory",
         [](auto& b)
         {
             // The entry occupies 258 to 261, so a section at 259 would overlap the entry that
             // describes it.
             b[258] = 1;
             b[259] = 'A';
             qmPutWord(b.data(), 260, 259);
         }},
    };
    std::vector<uint8_t> model = FreshBlock0();
    int i = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> b = model;
        c.Damage(b);
        std::u16string name = u"/db/dir" + std::u16string(1, char16_t(u'a' + i++)) + u".qm1";
        WriteRaw(name, b);
        TqmBaseFile* file = nullptr;
        // Opening must succeed here; otherwise the lookup below would not be what finds the
        // damage.
        ASSERT_EQ(OpenRaw(name, file), 0u);
        TqmBlockAccess access(file, nullptr, u"d", 0);
        TqmBaseFileHeaderAccess* header = access.HeaderAccess(nullptr, false);
        // No directory holds this name. In an intact file the lookup ends with 8712, so 8961
        // proves that the damage was noticed and not just a missing name.
        ExpectCode(8961, [&] { header->RegisterHeaderSection("Z", 4, false, false); });
        qmFree(header);
    }
}

// Unlike a damaged directory, these fields are checked while the file is being added, so the open
// itself raises.
TEST_F(HeaderAccessTest, DamagedBlockZeroIsRefusedAsCorrupt)
{
    struct Case
    {
        const char* What;
        std::function<void(std::vector<uint8_t>&)> Damage;
    };
    // Each case spoils one field of an otherwise valid block. The size 0xFFFFFFF0 also catches
    // range checks that add to it in 32 bits, since 16 more wraps to 0.
    const std::vector<Case> cases = {
        {"block size code", [](auto& b) { b[qmhoBlockSizeCode] = 9; }},
        {"usable size zero", [](auto& b) { qmPutCardinal(b.data(), qmhoUsableSize, 0); }},
        {"usable size beyond the block", [](auto& b) { qmPutCardinal(b.data(), qmhoUsableSize, 5000); }},
        {"usable size of a bigger block",
         [](auto& b) { qmPutCardinal(b.data(), qmhoUsableSize, 0xFFFFFFF0); }},
        {"no used blocks", [](auto& b) { qmPutCardinal(b.data(), qmhoUsedBlocks, 0); }},
        {"engine name too long", [](auto& b) { b[qmhoStreamEngine] = 200; }},
        {"encryption space over the block", [](auto& b) { qmPutWord(b.data(), qmhoEncryptionSpace, 4000); }},
    };
    std::vector<uint8_t> model = FreshBlock0();
    int i = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> b = model;
        c.Damage(b);
        std::u16string name = u"/db/bad" + std::u16string(1, char16_t(u'a' + i++)) + u".qm1";
        WriteRaw(name, b);
        TqmBaseFile* file = nullptr;
        // The error leaves OpenRaw after it has assigned the file, which is what allows the two
        // checks of its state below.
        std::u16string message = ExpectCode(9992, [&] { OpenRaw(name, file); });
        EXPECT_TRUE(Contains(message, name)) << "the message names the file";
        EXPECT_EQ(file->fiHeaderAccessFactory, nullptr);
        EXPECT_EQ(file->fiBlockZero, nullptr) << "nothing of the file stays cached";
    }
}

// Separates the ways an open can fail before the header is usable: unknown signature, too few
// bytes, a newer version, and no registered formats at all.
TEST_F(HeaderAccessTest, UnknownSignatureEmptyRegistryAndNewerVersion)
{
    std::vector<uint8_t> b = FreshBlock0();
    std::vector<uint8_t> unknown = b;
    std::memcpy(unknown.data(), "ABCD", 4);
    WriteRaw(u"/db/unknown.qm1", unknown);
    TqmBaseFile* file = nullptr;
    std::u16string message = ExpectCode(9992, [&] { OpenRaw(u"/db/unknown.qm1", file); });
    EXPECT_TRUE(Contains(
        message, u"\"/db/unknown.qm1\" is not a QumraDB formatted file, or its file header is corrupt"));

    // A short file is a read failure, never a read beyond the data.
    WriteRaw(u"/db/short.qm1", std::vector<uint8_t>(b.begin(), b.begin() + 100));
    ExpectCode(9217, [&] { OpenRaw(u"/db/short.qm1", file); });

    std::vector<uint8_t> newer = b;
    qmPutInteger(newer.data(), qmhoVersion, 50000);
    WriteRaw(u"/db/newer.qm1", newer);
    // A newer version is returned as a code and not raised; the text is kept as the last converted
    // exception and fetched from there. The file gets no header access factory.
    EXPECT_EQ(OpenRaw(u"/db/newer.qm1", file), 15415u);
    EXPECT_EQ(file->fiHeaderAccessFactory, nullptr);
    uint32_t code;
    std::u16string pending;
    EqmBaseException::GetLastConvertedException(code, pending);
    EXPECT_EQ(code, 15415u);
    EXPECT_TRUE(Contains(pending,
                         u"was created with version 5.0000 of QumraDB, which is newer than this server's "
                         u"version (4.5028)."));

    WriteRaw(u"/db/copy.qm1", b);
    // Empties the registry for the whole process. The formats must be registered again below, or
    // later opens in this process fail with 15414.
    qmUnRegisterHeaderFormats();
    ExpectCode(15414, [&] { OpenRaw(u"/db/copy.qm1", file); });
    ExpectCode(15414, [&] { TqmBaseFileHeaderAccessFactory::CheckValid(qmSignatureV2, true); });
    qmRegisterHeaderFormats();
    // With formats registered, a signature that is not among them gives 15504, as opposed to 15414
    // for an empty registry.
    ExpectCode(15504, [&] { TqmBaseFileHeaderAccessFactory::CheckValid(qmMakeSignature("XXXX"), true); });
    // The reserved bytes hold the owner ID: an 8 KB block has 8188 usable bytes in the current
    // format and all 8192 in the old one.
    EXPECT_EQ(TqmBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(qmSignatureV2), 4);
    EXPECT_EQ(TqmBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(qmSignatureV1), 0);
    EXPECT_THROW(qmRegisterHeaderFormats(), EStringListError) << "a signature is registered once";
}

TEST_F(HeaderAccessTest, OldFormatOpensServesFixedSectionsAndRefusesTheRest)
{
    // An old-format file: no owner IDs, usable = physical.
    std::vector<uint8_t> b(8192, 0);
    // Built by hand because the engine refuses to create this format. Fields not set here, such as
    // the free count, stay zero.
    std::memcpy(b.data(), "QM!1", 4);
    b[qmhoBlockSizeCode] = qmbs8k;
    qmPutCardinal(b.data(), qmhoUsableSize, 8192);
    qmPutCardinal(b.data(), qmhoFreeChain, 0xFFFFFFFF);
    qmPutCardinal(b.data(), qmhoUsedBlocks, 1);
    // An older version than the server's 45028 is accepted; only a newer one is turned away.
    qmPutInteger(b.data(), qmhoVersion, 30000);
    WriteRaw(u"/db/old.qm1", b);
    TqmBaseFile* file = nullptr;
    ASSERT_EQ(OpenRaw(u"/db/old.qm1", file), 0u);
    EXPECT_EQ(file->fiBlockSize, qmbs8k);
    EXPECT_EQ(file->fiBlockSizeBytes, 8192u);

    TqmBlockAccess access(file, nullptr, u"old", 0);
    TestTransaction trans(fBm);
    TqmBaseFileHeaderAccess* header = access.HeaderAccess(&trans, true);
    struct Case
    {
        const char* Name;
        uint16_t Offset;
    };
    // Known names map to fixed places 256 bytes apart, from 256 to 1536, whatever their case. The
    // size of 99 and the create flag have no influence on the result.
    for (Case c : {Case{"Encryption", 256}, Case{"stream", 512}, Case{"AUTOINC", 768}, Case{"Record", 1024},
                   Case{"Blob", 1280}, Case{"Indices", 1536}})
        EXPECT_EQ(header->RegisterHeaderSection(c.Name, 99, true, false), c.Offset) << c.Name;
    std::u16string message =
        ExpectCode(12289, [&] { header->RegisterHeaderSection("Custom", 4, true, false); });
    EXPECT_TRUE(Contains(message, u"Custom HeaderSections are not supported in a v1 header"));
    message = ExpectCode(12289, [&] { header->ChangePassword(u"x"); });
    EXPECT_TRUE(Contains(message, u"ChangePassword not supported by Tqm1xFileHeaderAccess"));
    qmFree(header);
    trans.Rollback();

    // No new file in the old format.
    TqmBaseFile* fresh = TqmBaseFile::Alloc(true, u"/db/new1.qm1", fBm);
    fFiles.push_back(fresh);
    fresh->OpenFile(omReadWrite, smShareRead, false, true);
    TestTransaction create(fBm);
    // The file can be opened as new; the refusal comes when its header is to be written.
    message = ExpectCode(12289, [&] { fresh->AddHeader(&create, {}, qmSignatureV1); });
    EXPECT_TRUE(Contains(message, u"Can't create new files with v1 header"));
    create.Rollback();
    // The second argument tells whether a new file is meant: the old signature is refused with
    // true and accepted with false.
    ExpectCode(12289, [&] { TqmBaseFileHeaderAccessFactory::CheckValid(qmSignatureV1, true); });
    EXPECT_NO_THROW(TqmBaseFileHeaderAccessFactory::CheckValid(qmSignatureV1, false));
}

// Works on a block in memory that is not written to the file; only the rules of the file's header
// format are exercised.
TEST_F(HeaderAccessTest, BlockOwnersAreCheckedAgainstSignatureAndRange)
{
    TqmBaseFile* file = CreateTable(u"/db/own.qm1", 1);
    // Sets the upper end of the owner range: owner 10 passes below and 11 is refused.
    file->fiMaxID = 10;
    TqmBaseFileHeaderAccessFactory* f = file->fiHeaderAccessFactory;
    std::vector<uint8_t> block(4096, 0);
    // Fills in the signature, the block number at 4 and the owner in the last four bytes. All
    // calls share one buffer, so a returned block holds only until the next call.
    auto make = [&](const char* aSignature, TqmBlockNumber aNumber, int32_t aOwner)
    {
        std::memcpy(block.data(), aSignature, 4);
        qmPutCardinal(block.data(), 4, aNumber);
        qmPutInteger(block.data(), 4092, aOwner);
        return block.data();
    };
    struct Case
    {
        const char* Signature;
        TqmBlockNumber Stored;
        int32_t Owner;
        const char16_t* Error; // nullptr: valid
    };
    // Ordinary owners must lie within the range. The two special owners are exempt from it, but
    // each demands its own signature, so a free block map signature with the child overflow owner
    // is refused.
    const Case cases[] = {
        {"DATA", 7, 3, nullptr},
        {"DATA", 7, 10, nullptr},
        {"FBMH", 7, qmOwnerFreeBlockMap, nullptr},
        {"CHOF", 7, qmOwnerChildOverflow, nullptr},
        {"DATA", 8, 3, u"Block 7 is identified as block 8 in the block header in file \"/db/own.qm1\""},
        {"DATA", 7, 11,
         u"Expected BlockOwnerID smaller or equal to 10 but found 11 in file \"/db/own.qm1\" for block 7. "
         u"The header signature is \"DATA\""},
        {"DATA", 7, -1, u"Expected BlockOwnerID smaller or equal to 10 but found -1"},
        {"XXXX", 7, qmOwnerFreeBlockMap,
         u"Block 7 in file \"/db/own.qm1\" has the BlockOwnerID of the free block map but has a signature of "
         u"\"XXXX\""},
        {"FBMH", 7, qmOwnerChildOverflow,
         u"Block 7 in file \"/db/own.qm1\" has the BlockOwnerID of a child header overflow block but has a "
         u"signature "
         u"of \"FBMH\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Signature);
        PqmBlock b = make(c.Signature, c.Stored, c.Owner);
        if (!c.Error)
            EXPECT_NO_THROW(f->ValidateBlock(b, 7));
        else
            EXPECT_TRUE(Contains(ExpectCode(8962, [&] { f->ValidateBlock(b, 7); }), c.Error));
    }
    // Number and owner fit block 0, so what is refused is the old-format signature in a file of
    // the current format.
    PqmBlock zero = make("QM!1", 0, 0);
    EXPECT_TRUE(Contains(ExpectCode(8962, [&] { f->ValidateBlock(zero, 0); }),
                         u"Block 0 has not the correct signature"));

    PqmBlock owned = make("DATA", 7, 3);
    // VerifyID compares the stored owner with the one the caller expects, while ValidateBlock only
    // checks that it is plausible.
    EXPECT_NO_THROW(f->VerifyID(owned, 7, 3));
    EXPECT_NO_THROW(f->VerifyID(owned, 7, 0)) << "ID 0 skips the owner check";
    EXPECT_TRUE(Contains(ExpectCode(8962, [&] { f->VerifyID(owned, 7, 4); }),
                         u"Expected BlockOwnerID 4 but found 3 in file \"/db/own.qm1\" for block 7"));
    EXPECT_EQ(f->GetID(owned), 3);
}

TEST_F(HeaderAccessTest, BlockAccessChecksOwnersAndValidBlocks)
{
    TqmBaseFile* file = CreateTable(u"/db/ba.qm1", 4);
    TqmBlockAccess root(file, nullptr, u"ba", 0);
    TqmReleaseMethod release;
    // The expected owner is 0, which skips the owner check, so the block's own owner does not
    // matter here.
    PqmBlock b = root.GetBlock(nullptr, 2, 0, false, release);
    EXPECT_EQ(qmBlockNumberOf(b), 2u);
    release.Release(b);
    // Releasing also clears the release method, so a method that still holds something means a
    // block that is still held.
    EXPECT_FALSE(release);
    ExpectCode(8962, [&] { root.GetBlock(nullptr, 2, 5, false, release); });
    EXPECT_FALSE(release) << "a refused block is released";

    TestTransaction trans(fBm);
    // Valid blocks run from 1 to the used count less one: with four blocks, 3 passes and 4 does
    // not, and block 0 is excluded as the header.
    EXPECT_FALSE(root.ValidBlock(0, &trans));
    EXPECT_TRUE(root.ValidBlock(3, &trans));
    EXPECT_FALSE(root.ValidBlock(4, &trans));
    SetUsedBlocks(file, &trans, 6);
    trans.Commit();
    EXPECT_TRUE(root.ValidBlock(5, static_cast<TqmBaseTransaction*>(nullptr)))
        << "the used count follows block 0's commit";
    // Changing the used count wrote block 0, so the current LSN is that of the committed
    // transaction.
    EXPECT_EQ(root.baGetCurrentLSN(nullptr), trans.LSN());

    std::u16string message = ExpectCode(12289, [&] { root.ChangePassword(nullptr, u"pw"); });
    EXPECT_TRUE(Contains(message, u"ChangePassword is only supported for tables with an encryption engine"));
    // The child names root as its parent. The file has no encryption engine either, yet the
    // message is about the root table, so that check comes first.
    TqmBlockAccess child(file, &root, u"child", 3);
    message = ExpectCode(12289, [&] { child.ChangePassword(nullptr, u"pw"); });
    EXPECT_TRUE(Contains(message, u"ChangePassword is only allowed for the root table"));
}

} // namespace
} // namespace qm::test
