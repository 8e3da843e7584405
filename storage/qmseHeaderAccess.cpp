/*
 * Formats, checks and reads block 0 of a table file in two layouts, and finds the named header
 * sections inside it. A factory constructor either writes the fixed fields of a new block 0 or
 * checks an existing one, then copies the results into the TqmBaseFile. The usable size it leaves
 * in fiBlockSizeBytes is what the current format later uses to locate owner IDs, the encryption
 * engine's header and the table checksum, so the constructor must have run before those are asked
 * for. The header access classes then work on a loaded header block, reading counters and handing
 * out section offsets. Both factories become selectable by signature once qmRegisterHeaderFormats
 * has run.
 */
#include "storage/qmseHeaderAccess.h"

#include "storage/qmsrEncryptionEngineBase.h"

#include "platform/CodePages.h"
#include "platform/FileSystem.h"

namespace qm
{

namespace
{

// Length byte and up to 31 characters in the system code page.
void PutEngineName(PqmBlock aHeader, size_t aOffset, std::u16string aName)
{
    // Characters are dropped from the Unicode name and the rest is converted again, so a character
    // that takes several bytes in the code page is not cut in half. An empty name is stored as
    // length 0.
    std::string ansi = UnicodeToAnsi(aName);
    while (ansi.size() > qmhoEngineNameSize - 1)
    {
        aName.pop_back();
        ansi = UnicodeToAnsi(aName);
    }
    qmPutByte(aHeader, aOffset, uint8_t(ansi.size()));
    std::memcpy(aHeader + aOffset + 1, ansi.data(), ansi.size());
}

std::u16string GetEngineName(PqmBlock aHeader, size_t aOffset)
{
    // The length byte is used as it stands, so the caller must first have checked that it is below
    // qmhoEngineNameSize; otherwise the name would run into the fields behind it.
    uint8_t length = qmGetByte(aHeader, aOffset);
    return AnsiToUnicode(std::string_view(reinterpret_cast<const char*>(aHeader) + aOffset + 1, length));
}

bool SameSectionName(std::string_view a, std::string_view b)
{
    // Section names are stored as bytes in the system code page, so both are converted before the
    // comparison, which ignores case: "BLOB" finds "Blob".
    return FileSystem::NamesEqualIgnoreCase(AnsiToUnicode(a), AnsiToUnicode(b));
}

TqmBaseFileHeaderAccessFactory* Create1x(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile)
{
    return qmNew<Tqm1xFileHeaderAccessFactory>(aSignature, aHeader, aFile);
}

// The engine's space at the end of every block: none without a name; an unknown name raises 15503.
uint32_t EncryptionSpacePerBlock(const std::u16string& aEngine, TqmBlockSize aBlockSize)
{
    if (aEngine.empty()) return 0;
    return TqmBaseEncryptionEngine::ReservedSpacePerBlock(aEngine, false, aBlockSize);
}

TqmBaseFileHeaderAccessFactory* Create2x(TqmBlockSignature aSignature, PqmBlock aHeader, TqmBaseFile* aFile)
{
    return qmNew<Tqm2xFileHeaderAccessFactory>(aSignature, aHeader, aFile);
}

// The six fixed sections of the old format end here.
constexpr uint32_t cV1SectionsEnd = 1792;
// The current format needs its section limit and an empty directory below the usable end.
constexpr uint32_t cV2MinimumUsable = qmhoSectionDirectory + 2;

} // namespace

// ---------------------------------------------------------------------------------------------------

TqmCommonFileHeaderAccessFactory::TqmCommonFileHeaderAccessFactory(TqmBlockSignature aSignature,
                                                                   PqmBlock aHeader, TqmBaseFile* aFile,
                                                                   uint32_t aReserved,
                                                                   uint32_t aMinimumUsable)
    : TqmBaseFileHeaderAccessFactory(aFile)
{
    // A nonzero signature means a new file: values flow from aFile into the header. With 0 they
    // flow the other way, from the header into aFile.
    if (aSignature != 0)
    {
        uint32_t physical = aFile->PhysicalBlockSize();
        // An unknown encryption engine is refused here, before anything is written.
        uint32_t enciphered = EncryptionSpacePerBlock(aFile->fiEncryptionEngineName, aFile->fiBlockSize);
        // Clearing the whole block gives every field that is not written below, such as the
        // free-block array, a defined zero.
        std::memset(aHeader, 0, physical);
        qmPutCardinal(aHeader, 0, aSignature);
        qmPutCardinal(aHeader, 4, 0);
        qmPutInt64(aHeader, 8, 0);
        qmPutByte(aHeader, qmhoBlockSizeCode, uint8_t(aFile->fiBlockSize));
        // What remains after both kinds of space at the block end. With a 4096-byte block, a
        // 16-byte engine trailer and 4 reserved bytes, usable is 4076; the owner ID then lies at
        // 4076 and the trailer begins at 4080.
        uint32_t usable = physical - enciphered - aReserved;
        qmPutCardinal(aHeader, qmhoUsableSize, usable);
        aFile->fiBlockSizeBytes = usable;
        PutEngineName(aHeader, qmhoEncryptionEngine, aFile->fiEncryptionEngineName);
        PutEngineName(aHeader, qmhoStreamEngine, aFile->fiStreamEngineName);
        // Block 0 counts itself, so a new file starts with 1, and a count of 0 is refused when a
        // file is opened.
        qmPutCardinal(aHeader, qmhoUsedBlocks, 1);
        aFile->fiUsedBlocks = 1;
        qmPutCardinal(aHeader, qmhoFreeCount, 0);
        qmPutCardinal(aHeader, qmhoFreeChain, qmNoBlock);
        qmPutInteger(aHeader, qmhoVersion, aFile->fiQumraVersion);
        return;
    }
    // Everything is checked before the file takes any of it: a damaged block 0 is refused as such.
    uint8_t code = qmGetByte(aHeader, qmhoBlockSizeCode);
    // The code has to be in range before it is cast to TqmBlockSize, because the physical size and
    // all later limits are derived from it.
    if (code > qmbs64k) RaiseCorrupt();
    uint32_t physical = qmBlockSizeBytes(TqmBlockSize(code));
    uint32_t usable = qmGetCardinal(aHeader, qmhoUsableSize);
    // The lower bound keeps the format's fixed fields inside the usable area, the upper bound
    // keeps the format's reserved bytes inside the physical block. A 4096-byte block with 4
    // reserved bytes allows at most 4092 here.
    if (usable < aMinimumUsable || usable > physical - aReserved) RaiseCorrupt();
    uint32_t used = qmGetCardinal(aHeader, qmhoUsedBlocks);
    if (used == 0) RaiseCorrupt();
    // GetEngineName relies on this check: a length of 31 still fits the 32-byte field, 32 does
    // not.
    if (qmGetByte(aHeader, qmhoEncryptionEngine) >= qmhoEngineNameSize ||
        qmGetByte(aHeader, qmhoStreamEngine) >= qmhoEngineNameSize)
        RaiseCorrupt();
    // A known encryption engine's trailer must lie after the usable area (an unknown one is refused
    // when the engine is created).
    std::u16string encryption = GetEngineName(aHeader, qmhoEncryptionEngine);
    if (TqmBaseEncryptionEngine::HasEngine(encryption, false) &&
        usable > physical - aReserved - EncryptionSpacePerBlock(encryption, TqmBlockSize(code)))
        RaiseCorrupt();
    aFile->fiBlockSize = TqmBlockSize(code);
    aFile->fiBlockSizeBytes = usable;
    aFile->fiUsedBlocks = used;
    aFile->fiEncryptionEngineName = encryption;
    aFile->fiStreamEngineName = GetEngineName(aHeader, qmhoStreamEngine);
    aFile->fiQumraVersion = qmGetInteger(aHeader, qmhoVersion);
}

void TqmCommonFileHeaderAccessFactory::RaiseCorrupt() const
{
    // Takes the name from bfhafFile, which the base class constructor has already set, so the
    // constructors here can call it.
    throw EqmFileHeaderAccessException(
        9992, u"\"%s\" is not a QumraDB formatted file, or its file header is corrupt", {bfhafFile->fiName});
}

uint32_t TqmCommonFileHeaderAccessFactory::GetUsedBlocks(PqmBlock aHeader)
{
    // Reads the count from the block passed in, not the copy in fiUsedBlocks.
    return qmGetCardinal(aHeader, qmhoUsedBlocks);
}

// ---- old format

const TqmFileHeaderAccessFactoryClass Tqm1xFileHeaderAccessFactory::ClassInfo = {
    "Tqm1xFileHeaderAccessFactory",
    &Create1x,
    &Tqm1xFileHeaderAccessFactory::CheckValidForDictionary,
    []() -> int32_t { return 0; },
};

namespace
{

TqmBlockSignature RefuseNewV1(TqmBlockSignature aSignature)
{
    // Called while the arguments for the base constructor are evaluated, so a new file is refused
    // before that constructor can clear the block. A signature of 0 passes through unchanged.
    if (aSignature != 0)
        throw Eqm1xFileHeaderAccessException(12289, u"Can't create new files with v1 header");
    return aSignature;
}

} // namespace

// The old format keeps no owner ID at the block end, hence 0 reserved bytes. The usable area must
// reach 1792 because the sections start at 256 and take six times 256 bytes.
Tqm1xFileHeaderAccessFactory::Tqm1xFileHeaderAccessFactory(TqmBlockSignature aSignature, PqmBlock aHeader,
                                                           TqmBaseFile* aFile)
    : TqmCommonFileHeaderAccessFactory(RefuseNewV1(aSignature), aHeader, aFile, 0, cV1SectionsEnd)
{
}

void Tqm1xFileHeaderAccessFactory::CheckValidForDictionary(bool aForBuild)
{
    // Only building a new file is refused; the check passes when an existing one is to be opened.
    if (aForBuild) throw Eqm1xFileHeaderAccessException(12289, u"Can't create new files with v1 header");
}

TqmBaseFileHeaderAccess* Tqm1xFileHeaderAccessFactory::NewHeaderAccess(TqmBaseTransaction* aTrans,
                                                                       bool aMarkDirty,
                                                                       TqmBlockAccess* aBlockAccess)
{
    return qmNew<Tqm1xFileHeaderAccess>(aTrans, aMarkDirty, aBlockAccess);
}

// ---- current format

const TqmFileHeaderAccessFactoryClass Tqm2xFileHeaderAccessFactory::ClassInfo = {
    "Tqm2xFileHeaderAccessFactory",
    &Create2x,
    nullptr,
    []() -> int32_t { return 4; },
};

Tqm2xFileHeaderAccessFactory::Tqm2xFileHeaderAccessFactory(TqmBlockSignature aSignature, PqmBlock aHeader,
                                                           TqmBaseFile* aFile)
    : TqmCommonFileHeaderAccessFactory(aSignature, aHeader, aFile, 4, cV2MinimumUsable)
{
    // The common constructor has already set the usable size and the engine name, in both the
    // creating and the opening case.
    uint32_t usable = aFile->fiBlockSizeBytes;
    const std::u16string& encryption = aFile->fiEncryptionEngineName;
    if (aSignature != 0)
    {
        uint32_t reserved = TqmBaseEncryptionEngine::ReservedHeaderSpace(encryption, aFile->fiForServer);
        qmPutWord(aHeader, qmhoEncryptionSpace, uint16_t(reserved));
        // Sections end exactly where the encryption engine's header starts. With usable 4076 and
        // 100 reserved bytes the limit is 3975, the same offset GetEncryptionEngineHeader
        // computes. The 4 bytes for the owner ID keep usable at 65532 or less in a 64k block, so
        // the limit fits a 16-bit word.
        qmPutWord(aHeader, qmhoSectionLimit, uint16_t(usable - reserved - 1));
        qmPutByte(aHeader, qmhoSectionDirectory, 0);
        return;
    }
    uint32_t reserved = qmGetWord(aHeader, qmhoEncryptionSpace);
    // Guarantees usable - reserved - 1 >= 259, so the engine's header cannot overlap the section
    // limit at 256 or the first directory byte at 258.
    if (reserved + cV2MinimumUsable > usable) RaiseCorrupt();
    // A known engine's header (and checksum) must fit the area block 0 keeps for it.
    if (!encryption.empty() && TqmBaseEncryptionEngine::HasEngine(encryption, aFile->fiForServer) &&
        reserved < TqmBaseEncryptionEngine::ReservedHeaderSpace(encryption, aFile->fiForServer))
        RaiseCorrupt();
}

// Needs the file's encryption engine to exist already. fiCheckSumSize must be set before
// GetTableChecksum is called, since that method takes the size from there and returns null for 0.
// A new file gets a zeroed checksum in both the block and fiChecksum; an existing one has its
// stored bytes copied to fiChecksum.
void Tqm2xFileHeaderAccessFactory::InitChecksum(PqmBlock aHeader, bool aCreating)
{
    // Only an encryption engine keeps a table checksum.
    TqmBaseEncryptionEngine* engine = bfhafFile->fiEncryptionEngine;
    bfhafFile->fiCheckSumSize = engine ? engine->beeChecksumSize() : 0;
    bfhafFile->fiChecksum.clear();
    if (bfhafFile->fiCheckSumSize == 0) return;
    if (uint8_t* area = GetTableChecksum(aHeader))
    {
        if (aCreating)
        {
            std::memset(area, 0, bfhafFile->fiCheckSumSize);
            bfhafFile->fiChecksum.assign(bfhafFile->fiCheckSumSize, 0);
        }
        else
            bfhafFile->fiChecksum.assign(area, area + bfhafFile->fiCheckSumSize);
    }
}

int32_t Tqm2xFileHeaderAccessFactory::GetID(PqmBlock aBlock)
{
    // The owner ID is the first value after the usable area, so its offset depends on the block
    // size read from block 0.
    return qmGetInteger(aBlock, bfhafFile->fiBlockSizeBytes);
}

uint8_t* Tqm2xFileHeaderAccessFactory::GetEncryptionEngineHeader(PqmBlock aHeader)
{
    // Returns a pointer into the block itself, or null when no space is kept or the area would
    // begin before the block. The byte just below the owner ID is not part of the area.
    uint16_t reserved = qmGetWord(aHeader, qmhoEncryptionSpace);
    if (reserved == 0 || uint32_t(reserved) + 1 > bfhafFile->fiBlockSizeBytes) return nullptr;
    return aHeader + bfhafFile->fiBlockSizeBytes - reserved - 1;
}

uint8_t* Tqm2xFileHeaderAccessFactory::GetTableChecksum(PqmBlock aHeader)
{
    // The checksum takes the last bytes of the area kept for the encryption engine. With usable
    // 4076 and a 20-byte checksum it starts at 4055 and ends, like that area, at 4074.
    uint32_t size = bfhafFile->fiCheckSumSize;
    if (size == 0 || size + 1 > bfhafFile->fiBlockSizeBytes) return nullptr;
    return aHeader + bfhafFile->fiBlockSizeBytes - size - 1;
}

void Tqm2xFileHeaderAccessFactory::ValidateBlock(PqmBlock aBlock, TqmBlockNumber aBlockNum)
{
    TqmBaseFileHeaderAccessFactory::ValidateBlock(aBlock, aBlockNum);
    TqmBlockSignature signature = qmBlockSignature(aBlock);
    // Block 0 is identified by its signature alone; its owner ID is not examined.
    if (aBlockNum == 0)
    {
        if (signature != qmSignatureV2)
            throw Eqm2xFileHeaderAccessException(8962, u"Block 0 has not the correct signature");
        return;
    }
    int32_t owner = GetID(aBlock);
    const std::u16string& name = bfhafFile->fiName;
    // The two management IDs are the highest int32_t values and normally lie above fiMaxID, so
    // they are handled before the range check, and each must come with its own signature. Other
    // owners may be 0 to fiMaxID.
    if (owner == qmOwnerChildOverflow)
    {
        if (signature != qmSignatureChildOverflow)
            throw Eqm2xFileHeaderAccessException(8962,
                                                 u"Block %d in file \"%s\" has the BlockOwnerID of a child "
                                                 u"header overflow block but has a signature "
                                                 u"of \"%s\"",
                                                 {int64_t(aBlockNum), name, qmSignatureText(signature)});
    }
    else if (owner == qmOwnerFreeBlockMap)
    {
        if (signature != qmSignatureFreeBlockMap)
            throw Eqm2xFileHeaderAccessException(8962,
                                                 u"Block %d in file \"%s\" has the BlockOwnerID of the free "
                                                 u"block map but has a signature of \"%s\"",
                                                 {int64_t(aBlockNum), name, qmSignatureText(signature)});
    }
    else if (owner < 0 || owner > bfhafFile->fiMaxID)
        throw Eqm2xFileHeaderAccessException(
            8962,
            u"Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. The "
            u"header "
            u"signature is \"%s\"",
            {bfhafFile->fiMaxID, owner, name, int64_t(aBlockNum), qmSignatureText(signature)});
}

void Tqm2xFileHeaderAccessFactory::VerifyID(PqmBlock aBlock, TqmBlockNumber aBlockNum, int32_t aID)
{
    // Every fetch checks: the block it asked for, of the owner it asked for, settles it at once.
    if (qmBlockNumberOf(aBlock) == aBlockNum &&
        (aID == 0 || Tqm2xFileHeaderAccessFactory::GetID(aBlock) == aID))
        return;
    // Reached only when the block number or the owner differs. An aID of 0 accepts any owner, so
    // then only the block number can have led here.
    TqmBaseFileHeaderAccessFactory::VerifyID(aBlock, aBlockNum, aID);
    int32_t owner = GetID(aBlock);
    if (aID != 0 && owner != aID)
        throw Eqm2xFileHeaderAccessException(
            8962, u"Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
            {aID, owner, bfhafFile->fiName, int64_t(aBlockNum)});
}

TqmBaseFileHeaderAccess* Tqm2xFileHeaderAccessFactory::NewHeaderAccess(TqmBaseTransaction* aTrans,
                                                                       bool aMarkDirty,
                                                                       TqmBlockAccess* aBlockAccess)
{
    return qmNew<Tqm2xFileHeaderAccess>(aTrans, aMarkDirty, aBlockAccess);
}

// ---------------------------------------------------------------------------------------------------
// Header access

uint32_t TqmCommonFileHeaderAccess::UsedBlocks()
{
    // The counters are kept in block 0 only, while a child's Header is its own block, so the
    // question is passed to the main access.
    if (bfhaMainHeader) return bfhaMainHeader->UsedBlocks();
    return qmGetCardinal(Header, qmhoUsedBlocks);
}

uint32_t TqmCommonFileHeaderAccess::AvailableBlocks()
{
    if (bfhaMainHeader) return bfhaMainHeader->AvailableBlocks();
    return qmGetCardinal(Header, qmhoFreeCount);
}

uint16_t Tqm1xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t, bool aCreate, bool)
{
    static constexpr struct
    {
        std::string_view Name;
        uint16_t Offset;
    } cSections[] = {
        {"Encryption", 256}, {"Stream", 512}, {"AutoInc", 768},
        {"Record", 1024},    {"Blob", 1280},  {"Indices", 1536},
    };
    // Nothing is created in this format, since the sections are always present, but a caller that
    // asks for creation must still hold a header marked dirty. aOverwrite has no effect.
    if (aCreate && !bfhaIsDirty) throw Eqm1xFileHeaderAccessException(9218);
    for (const auto& section : cSections)
        if (SameSectionName(section.Name, aName)) return section.Offset;
    throw Eqm1xFileHeaderAccessException(12289, u"Custom HeaderSections are not supported in a v1 header");
}

void Tqm2xFileHeaderAccess::LoadHeader(TqmBaseTransaction* aTrans)
{
    // A nonzero ID with header block 0 is a sub-engine whose child block has not been looked up
    // yet. Its number must be set before the inherited LoadHeader runs, which would otherwise work
    // with block 0.
    if (bfhaBlockAccess->ID() != 0 && bfhaBlockAccess->HeaderBlock() == 0)
    {
        qmStorageAssert(bfhaMainHeader != nullptr, u"A child header access needs its main header access");
        // The cast relies on the main access being of the current format too.
        auto* main = static_cast<Tqm2xFileHeaderAccess*>(bfhaMainHeader);
        bfhaBlockAccess->SetHeaderBlock(main->GetHeaderBlockForID(aTrans, bfhaBlockAccess->ID()));
    }
    TqmCommonFileHeaderAccess::LoadHeader(aTrans);
}

void Tqm2xFileHeaderAccess::ChangePassword(const std::u16string& aNewPassword)
{
    TqmBaseFile* file = bfhaHeaderFile;
    qmStorageAssert(file->fiEncryptionEngine != nullptr, u"A password change needs an encryption engine");
    // The engine receives a pointer into this block's buffer, not a copy, so the header must
    // already be marked dirty.
    if (!bfhaIsDirty) throw Eqm2xFileHeaderAccessException(9218);
    file->fiEncryptionEngine->ChangePassword(file->fiHeaderAccessFactory->GetEncryptionEngineHeader(Header),
                                             aNewPassword);
}

void Tqm2xFileHeaderAccess::RaiseDirectoryCorrupt()
{
    throw Eqm2xFileHeaderAccessException(
        8961, u"The header section directory of block %d in file \"%s\" is corrupt",
        {int64_t(bfhaBlockAccess->HeaderBlock()), bfhaHeaderFile->fiName});
}

// Walks the directory from its start and returns the offset of the named section, or appends it
// when aCreate is set. With a limit of 3975, a first section "Record" of 64 bytes gets offset
// 3911; its entry fills 258 to 266 and the ending zero is at 267. "Blob" with 32 bytes then gets
// its entry at 267 and offset 3879.
uint16_t Tqm2xFileHeaderAccess::RegisterHeaderSection(std::string_view aName, uint8_t aSize, bool aCreate,
                                                      bool aOverwrite)
{
    qmStorageAssert(!aName.empty() && aName.size() <= 255, u"A header section name has 1 to 255 characters");
    if (aCreate && !bfhaIsDirty) throw Eqm2xFileHeaderAccessException(9218);
    // Every value of the directory is checked before it is used: entries grow upwards from 258,
    // sections downwards from the limit, and the zero byte ending the directory lies below them all.
    const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
    uint32_t limit = qmGetWord(Header, qmhoSectionLimit);
    if (limit <= qmhoSectionDirectory || limit >= usable) RaiseDirectoryCorrupt();
    uint32_t position = qmhoSectionDirectory;
    for (;;)
    {
        // Checked before the length byte is read. Each entry advances position by at least 4
        // bytes, so even a damaged directory ends the loop.
        if (position >= limit) RaiseDirectoryCorrupt();
        uint8_t length = qmGetByte(Header, position);
        if (length == 0) break;
        uint32_t entryEnd = position + 1 + length + 2;
        // The entry's offset word occupies the two bytes before entryEnd, so this must hold before
        // that word is read.
        if (entryEnd >= limit) RaiseDirectoryCorrupt();
        uint32_t offset = qmGetWord(Header, position + 1 + length);
        // Each section must end where the previous one begins or lower, and one byte must stay
        // free between the entry and the section for the directory's ending zero.
        if (offset > limit || entryEnd >= offset) RaiseDirectoryCorrupt();
        std::string_view name(reinterpret_cast<const char*>(Header) + position + 1, length);
        if (SameSectionName(name, aName))
        {
            if (aCreate && !aOverwrite) throw Eqm2xFileHeaderAccessException(10009);
            // Sizes are not stored. A section reaches from its offset up to the start of the one
            // before it, which limit still holds here: 3975 - 3911 = 64 for the first section of
            // the example. With aOverwrite an existing section of equal size is returned with its
            // contents untouched.
            if (limit - offset != aSize) throw Eqm2xFileHeaderAccessException(8961);
            return uint16_t(offset);
        }
        // Lowering the limit only after the comparison keeps the size calculation above correct
        // for the current entry.
        limit = offset;
        position = entryEnd;
    }
    if (!aCreate) throw Eqm2xFileHeaderAccessException(8712);
    // The length byte, the name, the offset, the section and the byte that ends the directory.
    if (limit - position < aName.size() + aSize + 4)
        throw Eqm2xFileHeaderAccessException(9473, u"File header is full");
    // The limit word at 256 is not changed: it remains the upper end of the whole section area,
    // and later calls find the lowest section by walking the entries again.
    uint16_t offset = uint16_t(limit - aSize);
    qmPutByte(Header, position, uint8_t(aName.size()));
    std::memcpy(Header + position + 1, aName.data(), aName.size());
    qmPutWord(Header, position + 1 + aName.size(), offset);
    // The old ending zero has become the length byte of the new entry, so a new one must follow,
    // or the next walk would read whatever lies behind as an entry.
    qmPutByte(Header, position + 1 + aName.size() + 2, 0);
    return offset;
}

// ---------------------------------------------------------------------------------------------------

void qmRegisterHeaderFormats()
{
    // Ties each signature to the class info whose creator function builds the matching factory.
    TqmBaseFileHeaderAccessFactory::Register(qmSignatureV1, &Tqm1xFileHeaderAccessFactory::ClassInfo);
    TqmBaseFileHeaderAccessFactory::Register(qmSignatureV2, &Tqm2xFileHeaderAccessFactory::ClassInfo);
}

void qmUnRegisterHeaderFormats()
{
    // Removal goes by class info, not by signature, in the reverse order of registration.
    TqmBaseFileHeaderAccessFactory::UnRegister(&Tqm2xFileHeaderAccessFactory::ClassInfo);
    TqmBaseFileHeaderAccessFactory::UnRegister(&Tqm1xFileHeaderAccessFactory::ClassInfo);
}

} // namespace qm
