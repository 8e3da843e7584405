// The files of the buffer manager, block access, header access and its factories, the release and
// flush lists, and the base transaction with the outermost commit and rollback.

#include "storage/qmsrBufferManager.h"

#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrFileHandling.h"

#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Files

TqmBaseFile::TqmBaseFile() : fiQumraVersion(qmEngineVersion) {}

TqmBaseFile::~TqmBaseFile()
{
    qmFreeAndNil(fiEncryptionEngine);
    qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
}

TqmBaseFile* TqmBaseFile::Alloc(bool aForTable, const std::u16string& aName, TqmBufferManager* aBufMgr)
{
    TqmFileInfoClass cls = aForTable ? TableFileInfoClass.load() : DefaultFileInfoClass.load();
    qmStorageAssert(cls != nullptr,
                    aForTable ? u"TableFileInfoClass not defined" : u"DefaultFileInfoClass not defined");
    TqmBaseFile* file = cls();
    try
    {
        file->fiName = aName;
        // A bare or relative name has the current folder as its own, not an empty one.
        file->fiPath = NormalisedFolder(aName.empty() || aName[0] == u'/' ? aName : qmExpandFileName(aName));
        file->fiBufMgr = aBufMgr;
    }
    catch (...)
    {
        qmFree(file);
        throw;
    }
    return file;
}

std::u16string TqmBaseFile::NormalisedFolder(const std::u16string& aName)
{
    size_t slash = aName.find_last_of(u'/');
    if (slash == std::u16string::npos) return {};
    return aName.substr(0, slash + 1);
}

std::u16string TqmBaseFile::ExpandRelativeFileName(const std::u16string& aFileName)
{
    size_t first = 0, last = aFileName.size();
    while (first < last && aFileName[first] <= u' ')
        ++first;
    while (last > first && aFileName[last - 1] <= u' ')
        --last;
    std::u16string name = aFileName.substr(first, last - first);
    if (!name.empty() && name[0] == u'/') return name;
    std::u16string folder = fiPath;
    if (!folder.empty() && folder.back() != u'/') folder += u'/';
    return folder + name;
}

std::u16string TqmBaseFile::FileName() const
{
    if (IsTemporary()) return u"(memory)";
    size_t slash = fiName.find_last_of(u'/');
    return fiPath + (slash == std::u16string::npos ? fiName : fiName.substr(slash + 1));
}

TqmBaseTempStorage* TqmBaseFile::TempStore() const
{
    return fiBufMgr ? fiBufMgr->TempStore() : nullptr;
}

uint32_t TqmBaseFile::PhysicalBlockCount()
{
    return uint32_t(std::min<int64_t>(FileSize() >> BlockShift(), 0xFFFFFFFF));
}

void TqmBaseFile::MarkFailed(const std::u16string& aReason)
{
    if (fiBufMgr)
    {
        TqmBufferManagerLock lock(fiBufMgr);
        fiFailReason = aReason;
        fiFailed.store(true, std::memory_order_release);
        // The blocks not written stay pinned as unwritten, so readers keep the committed state;
        // nothing writes them later.
        DropWriteQueue();
    }
    else
    {
        fiFailReason = aReason;
        fiFailed.store(true, std::memory_order_release);
    }
}

void TqmBaseFile::CheckNotFailed() const
{
    if (Failed())
        throw EqmBaseFileException(9218,
                                   u"File \"%s\" takes no further changes: blocks of a commit could not be "
                                   u"written (%s). Open it again to recover it.",
                                   {FileName(), fiFailReason});
}

const void* TqmBaseFile::PrepareWrite(TqmReadOnlyBlock*, PqmBlock aImage)
{
    return aImage;
}

void TqmBaseFile::TakeBackUnwritten(std::vector<TqmReadOnlyBlock*>& aQueue)
{
    TqmBufferManagerLock lock(fiBufMgr);
    std::sort(aQueue.begin(), aQueue.end());
    aQueue.erase(std::unique(aQueue.begin(), aQueue.end()), aQueue.end());
    bool stuck = false;
    for (TqmReadOnlyBlock* block : aQueue)
    {
        block->SetUnwritten(false);
        block->SetWriteImage(nullptr);
        if (block->Removable())
            fiBufMgr->DestroyReadOnlyBlock(block);
        else if (block->RefCount() == 0 && !block->Loading() && !block->Dirty() && block->Waiting() == 0)
        {
            // Kept for its snapshots: the image goes and is read from the file again.
            qmFree(block->ReleaseCacheBlock(false));
        }
        else
        {
            block->SetUnwritten(true);
            stuck = true;
        }
    }
    aQueue.clear();
    if (stuck)
    {
        fiFailReason = u"a failed commit could not be taken back";
        fiFailed.store(true, std::memory_order_release);
    }
}

uint32_t TqmBaseFile::AddHeader(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                                TqmBlockSignature aSignature)
{
    fiBufMgr->NoteAttached(this);
    TqmReleaseMethod release;
    PqmBlock header = fiBufMgr->AddBlock(this, aTrans, 0, release);
    uint32_t result;
    try
    {
        qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
        fiHeaderSignature = aSignature;
        fiHeaderAccessFactory = TqmBaseFileHeaderAccessFactory::CreateFactory(aSignature, header, this);
        // The file's limit is known as soon as its block size is: a new table is never "full".
        fiMaxBlocks = uint32_t(std::min<int64_t>(0xFFFFFFFF, CalcMaxFileSize() >> BlockShift()));
        bool readOnly = false;
        result = qmAttachEncryptionEngine(*this, header, aPasswords, true, readOnly);
    }
    catch (...)
    {
        release.Release(header);
        throw;
    }
    release.Release(header);
    return result;
}

uint32_t TqmBaseFile::ReadHeader(const TqmUnicodeStrings& aPasswords, bool& aIsReadOnly)
{
    aIsReadOnly = false;
    qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
    TqmBlockPool pool = qmCommittedBlockPool(qmbs64k);
    PqmBlock buffer = static_cast<PqmBlock>(qmBlockPoolAlloc(pool));
    uint32_t result = 0;
    try
    {
        ReadFileExactAt(0, 4096, buffer);
        fiHeaderSignature = qmBlockSignature(buffer);
        fiHeaderAccessFactory = TqmBaseFileHeaderAccessFactory::CreateFactory(0, buffer, this);
        if (fiBlockSize > 0) ReadFileExactAt(0, PhysicalBlockSize(), buffer);
        if (fiQumraVersion > qmEngineVersion)
            result = EqmBaseException::qmSetMessage(
                15415,
                u"Table \"%s\" was created with version %5.4f of QumraDB, which is newer than this server's "
                u"version (%5.4f).",
                {FileName(), fiQumraVersion / 10000.0, qmEngineVersion / 10000.0});
        else
        {
            fiMaxBlocks = uint32_t(std::min<int64_t>(0xFFFFFFFF, CalcMaxFileSize() >> BlockShift()));
            result = qmAttachEncryptionEngine(*this, buffer, aPasswords, false, aIsReadOnly);
        }
    }
    catch (...)
    {
        qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
        qmBlockPoolDisposeDirect(pool, buffer);
        throw;
    }
    if (result != 0) qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
    qmBlockPoolDisposeDirect(pool, buffer);
    return result;
}

TqmBlockIteratorResult TqmBaseFile::IteratePrim(void* aCookie, bool aRaw, TqmBlockIterator aIterator,
                                                TqmBlockCookieIterator aCookieIterator)
{
    TqmBlockPool pool = qmCommittedBlockPool(fiBlockSize);
    PqmBlock buffer = static_cast<PqmBlock>(qmBlockPoolAlloc(pool));
    TqmBlockIteratorResult result = birContinue;
    try
    {
        uint32_t count = PhysicalBlockCount();
        uint32_t size = PhysicalBlockSize();
        std::vector<uint8_t> cookie;
        for (uint32_t n = 0; n < count; ++n)
        {
            PqmBlock block = buffer;
            cookie.clear();
            try
            {
                if (aRaw)
                    ReadFileExactAt(int64_t(n) << BlockShift(), size, buffer);
                else
                    ReadDecryptFileExactAt(int64_t(n) << BlockShift(), size, buffer, cookie);
            }
            catch (const Exception&)
            {
                block = nullptr;
            }
            TqmBlockIteratorResult r = birContinue;
            if (aCookieIterator)
                r = aCookieIterator(aCookie, n, block, cookie);
            else if (aIterator)
                r = aIterator(aCookie, n, block);
            if (r == birStop)
            {
                result = birStop;
                break;
            }
        }
    }
    catch (...)
    {
        qmBlockPoolDisposeDirect(pool, buffer);
        throw;
    }
    qmBlockPoolDisposeDirect(pool, buffer);
    return result;
}

TqmBlockIteratorResult TqmBaseFile::IterateBlocks(void* aCookie, TqmBlockIterator aIterator)
{
    return IteratePrim(aCookie, false, aIterator, nullptr);
}

TqmBlockIteratorResult TqmBaseFile::IterateBlocksRaw(void* aCookie, TqmBlockIterator aIterator)
{
    return IteratePrim(aCookie, true, aIterator, nullptr);
}

TqmBlockIteratorResult TqmBaseFile::IterateBlockCookies(void* aCookie, TqmBlockCookieIterator aIterator)
{
    return IteratePrim(aCookie, false, nullptr, aIterator);
}

// ---------------------------------------------------------------------------------------------------
// Block access

TqmBlockAccess::TqmBlockAccess(TqmBaseFile* aFile, TqmBlockAccess* aMain, const std::u16string& aBaseName,
                               int32_t aID)
    : baFile(aFile), baID(aID), baMain(aMain), baBaseName(aBaseName)
{
}

const std::u16string& TqmBlockAccess::fiName() const
{
    return baFile->fiName;
}

uint32_t TqmBlockAccess::fiBlockSizeBytes() const
{
    return baFile->fiBlockSizeBytes;
}

PqmBlock TqmBlockAccess::GetBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, int32_t aID,
                                  bool aMarkDirty, TqmReleaseMethod& aReleaseMethod)
{
    PqmBlock block = baFile->fiBufMgr->GetBlock(baFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod);
    try
    {
        baFile->fiHeaderAccessFactory->VerifyID(block, aBlockNumber, aID);
    }
    catch (...)
    {
        aReleaseMethod.Release(block);
        throw;
    }
    return block;
}

void TqmBlockAccess::DirtyBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans,
                                PqmBlock& aModifiableBlock)
{
    baFile->fiBufMgr->DirtyBlock(baFile, aBlockNumber, aTrans, aModifiableBlock);
}

bool TqmBlockAccess::ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans)
{
    if (aBlockNumber == 0) return false;
    TqmBufferManagerLock lock(baFile->fiBufMgr);
    if (aTrans && baFile->fiTrans == aTrans) return aBlockNumber < baFile->fiTransUsedBlocks;
    if (aTrans && aTrans->IsSnapshot())
        if (TqmFileSnapShotLink* link = aTrans->FileLink(baFile)) return aBlockNumber < link->UsedBlocks();
    return aBlockNumber < baFile->fiUsedBlocks;
}

bool TqmBlockAccess::ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseFileHeaderAccess* aHeaderAccess)
{
    if (aBlockNumber == 0) return false;
    if (!aHeaderAccess)
    {
        TqmBufferManagerLock lock(baFile->fiBufMgr);
        return aBlockNumber < baFile->fiUsedBlocks;
    }
    return aBlockNumber < aHeaderAccess->UsedBlocks();
}

TqmBaseFileHeaderAccess* TqmBlockAccess::HeaderAccess(TqmBaseTransaction* aTrans, bool aMarkDirty)
{
    return baFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, aMarkDirty, this);
}

TqmLSN TqmBlockAccess::baGetCurrentLSN(TqmBaseTransaction* aTrans)
{
    TqmBaseFileHeaderAccess* access = HeaderAccess(aTrans, false);
    TqmLSN lsn = access->CurrentLSN();
    qmFree(access);
    return lsn;
}

void TqmBlockAccess::ChangePassword(TqmBaseTransaction* aTrans, const std::u16string& aNewPassword)
{
    if (baID != 0) throw EqmBaseFileException(12289, u"ChangePassword is only allowed for the root table");
    if (!baFile->fiEncryptionEngine)
        throw EqmBaseFileException(12289,
                                   u"ChangePassword is only supported for tables with an encryption engine");
    TqmBaseFileHeaderAccess* access = HeaderAccess(aTrans, true);
    try
    {
        access->ChangePassword(aNewPassword);
    }
    catch (...)
    {
        qmFree(access);
        throw;
    }
    qmFree(access);
}

// ---------------------------------------------------------------------------------------------------
// Header access

TqmBaseFileHeaderAccess::TqmBaseFileHeaderAccess(TqmBaseTransaction*, bool aMarkDirty,
                                                 TqmBlockAccess* aBlockAccess)
    : bfhaHeaderFile(aBlockAccess->_File()), bfhaIsDirty(aMarkDirty), bfhaBlockAccess(aBlockAccess)
{
}

TqmBaseFileHeaderAccess::~TqmBaseFileHeaderAccess()
{
    bfhaRelease.Release(Header);
    qmFree(std::exchange(bfhaMainHeader, nullptr));
}

void TqmBaseFileHeaderAccess::Open(TqmBaseTransaction* aTrans)
{
    if (TqmBlockAccess* main = bfhaBlockAccess->Main())
        bfhaMainHeader =
            bfhaHeaderFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, bfhaIsDirty, main);
    LoadHeader(aTrans);
}

void TqmBaseFileHeaderAccess::LoadHeader(TqmBaseTransaction* aTrans)
{
    Header = bfhaBlockAccess->GetBlock(aTrans, bfhaBlockAccess->HeaderBlock(), bfhaBlockAccess->ID(),
                                       bfhaIsDirty, bfhaRelease);
}

void TqmBaseFileHeaderAccess::MarkDirty(TqmBaseTransaction* aTrans)
{
    if (bfhaIsDirty) return;
    bfhaRelease.Release(Header);
    bfhaIsDirty = true;
    LoadHeader(aTrans);
}

void TqmBaseFileHeaderAccess::ChangePassword(const std::u16string&)
{
    throw EqmFileHeaderAccessException(12289, u"%s not supported by %s", {u"ChangePassword", ClassName()});
}

// ---------------------------------------------------------------------------------------------------
// Header-access factories

namespace
{

struct TqmSignatureLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y)
                                            {
                                                auto up = [](unsigned char c)
                                                { return c >= 'a' && c <= 'z' ? c - 32 : c; };
                                                return up(x) < up(y);
                                            });
    }
};

struct TqmFactoryRegistry
{
    std::mutex Lock;
    std::map<std::string, const TqmFileHeaderAccessFactoryClass*, TqmSignatureLess> Classes;
};

TqmFactoryRegistry& Registry()
{
    static auto* registry = new TqmFactoryRegistry;
    return *registry;
}

std::string SignatureKey(TqmBlockSignature aSignature)
{
    std::string key(4, ' ');
    for (int i = 0; i < 4; ++i)
        key[i] = char((aSignature >> (8 * i)) & 0xFF);
    return key;
}

const TqmFileHeaderAccessFactoryClass* FindClass(TqmBlockSignature aSignature, bool& aRegistryEmpty)
{
    TqmFactoryRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    aRegistryEmpty = r.Classes.empty();
    auto it = r.Classes.find(SignatureKey(aSignature));
    return it == r.Classes.end() ? nullptr : it->second;
}

} // namespace

void TqmBaseFileHeaderAccessFactory::Register(TqmBlockSignature aSignature,
                                              const TqmFileHeaderAccessFactoryClass* aClass)
{
    TqmFactoryRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    if (!r.Classes.emplace(SignatureKey(aSignature), aClass).second)
        throw EStringListError(std::u16string(SDuplicateString));
}

void TqmBaseFileHeaderAccessFactory::UnRegister(const TqmFileHeaderAccessFactoryClass* aClass)
{
    TqmFactoryRegistry& r = Registry();
    std::lock_guard lock(r.Lock);
    std::erase_if(r.Classes, [aClass](const auto& entry) { return entry.second == aClass; });
}

TqmBaseFileHeaderAccessFactory* TqmBaseFileHeaderAccessFactory::CreateFactory(TqmBlockSignature aSignature,
                                                                              PqmBlock aHeader,
                                                                              TqmBaseFile* aFile)
{
    TqmBlockSignature key = aSignature != 0 ? aSignature : qmBlockSignature(aHeader);
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(key, empty);
    if (empty) throw EqmFileHeaderAccessException(15414);
    if (!cls)
        throw EqmFileHeaderAccessException(
            9992, u"\"%s\" is not a QumraDB formatted file, or its file header is corrupt", {aFile->fiName});
    return cls->Create(aSignature, aHeader, aFile);
}

void TqmBaseFileHeaderAccessFactory::CheckValid(TqmBlockSignature aHeaderSignature, bool aForBuild)
{
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(aHeaderSignature, empty);
    if (empty) throw EqmFileHeaderAccessException(15414);
    if (!cls) throw EqmFileHeaderAccessException(15504);
    if (cls->CheckValidForDictionary) cls->CheckValidForDictionary(aForBuild);
}

int32_t TqmBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(TqmBlockSignature aSignature)
{
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(aSignature, empty);
    if (empty) throw EqmFileHeaderAccessException(15414);
    if (!cls) throw EqmFileHeaderAccessException(15504);
    return cls->GetAdditionalReservedSpace ? cls->GetAdditionalReservedSpace() : 0;
}

bool TqmBaseFileHeaderAccessFactory::IsRegistered(TqmBlockSignature aSignature)
{
    bool empty;
    return FindClass(aSignature, empty) != nullptr;
}

void TqmBaseFileHeaderAccessFactory::InitChecksum(PqmBlock, bool) {}

TqmBaseFileHeaderAccess* TqmBaseFileHeaderAccessFactory::CreateFileHeaderAccess(TqmBaseTransaction* aTrans,
                                                                                bool aMarkDirty,
                                                                                TqmBlockAccess* aBlockAccess)
{
    qmStorageAssert(aBlockAccess->_File() == bfhafFile, u"The block access belongs to another file");
    TqmBaseFileHeaderAccess* access = NewHeaderAccess(aTrans, aMarkDirty, aBlockAccess);
    try
    {
        access->Open(aTrans);
    }
    catch (...)
    {
        qmFree(access);
        throw;
    }
    return access;
}

void TqmBaseFileHeaderAccessFactory::ValidateBlock(PqmBlock aBlock, TqmBlockNumber aBlockNum)
{
    TqmBlockNumber stored = qmBlockNumberOf(aBlock);
    if (stored != aBlockNum)
        throw EqmFileHeaderAccessException(
            8962, u"Block %d is identified as block %d in the block header in file \"%s\"",
            {int64_t(aBlockNum), int64_t(stored), bfhafFile->fiName});
}

void TqmBaseFileHeaderAccessFactory::VerifyID(PqmBlock aBlock, TqmBlockNumber aBlockNum, int32_t aID)
{
    TqmBlockNumber stored = qmBlockNumberOf(aBlock);
    if (stored == aBlockNum || (aID == 0 && stored == 0)) return;
    throw EqmFileHeaderAccessException(
        8962, u"Block %d is identified as block %d in the block header in file \"%s\"",
        {int64_t(aBlockNum), int64_t(stored), bfhafFile->fiName});
}

int32_t TqmBaseFileHeaderAccessFactory::GetID(PqmBlock)
{
    return 0;
}

uint8_t* TqmBaseFileHeaderAccessFactory::GetEncryptionEngineHeader(PqmBlock)
{
    return nullptr;
}

uint8_t* TqmBaseFileHeaderAccessFactory::GetTableChecksum(PqmBlock)
{
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Release list

TqmReleaseList::~TqmReleaseList()
{
    Release();
}

void TqmReleaseList::Add(PqmBlock aBlock, const TqmReleaseMethod& aMethod)
{
    rlItems.push_back({aBlock, aMethod});
}

void TqmReleaseList::Release()
{
    std::vector<Item> items;
    items.swap(rlItems);
    for (Item& item : items)
        item.Method.Release(item.Block);
}

// ---------------------------------------------------------------------------------------------------
// Journal files

QM_CLASS_INFO(TqmBaseJournalEngine, TqmPersistent)

uint32_t qmCrc32(uint32_t aCrc, const void* aData, size_t aSize)
{
    // The reflected CRC-32 (polynomial 0xEDB88320), eight bytes a step through eight tables: the same
    // values as the bytewise form, several times faster over the block images of a commit.
    static const auto tables = []
    {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (size_t k = 1; k < 8; ++k)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    const auto* p = static_cast<const uint8_t*>(aData);
    uint32_t c = ~aCrc;
    for (; aSize >= 8; aSize -= 8, p += 8)
    {
        const uint32_t lo =
            c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        const uint32_t hi =
            uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
            tables[4][lo >> 24] ^ tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^
            tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    }
    for (; aSize > 0; --aSize, ++p)
        c = tables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    return ~c;
}

TqmJournalBuilder::TqmJournalBuilder(uint32_t aKind)
{
    // Room for a small commit at once: a few records with their images.
    jbData.reserve(4 * (qmJournalRecordSize + 4096) + qmJournalRecordSize + qmJournalHeaderSize);
    jbData.resize(qmJournalHeaderSize, 0);
    qmPutCardinal(jbData.data(), 0, qmJournalHeaderSignature);
    qmPutCardinal(jbData.data(), 8, aKind);
}

void TqmJournalBuilder::AddRecord(TqmBlockNumber aBlockNumber, TqmBlockSize aSize, uint8_t aImageKind,
                                  const std::u16string& aFileName, const void* aImage,
                                  const void* aAfterImage)
{
    if (aFileName != jbLastName || jbLastName8.empty())
    {
        // Replay writes to the name recorded here: it must come back exactly.
        std::string name8;
        bool ok = true;
        try
        {
            name8 = UnicodeToAnsi(aFileName);
            ok = !name8.empty() && name8.size() <= 251 && AnsiToUnicode(name8) == aFileName;
        }
        catch (const Exception&)
        {
            ok = false;
        }
        if (!ok)
            throw EqmBufferManagerException(
                9218, u"The name of \"%s\" cannot be recorded in a transaction journal", {aFileName});
        jbLastName = aFileName;
        jbLastName8 = std::move(name8);
    }
    const size_t image = aImage ? qmBlockSizeBytes(aSize) : 0;
    const size_t at = jbData.size();
    jbData.resize(at + qmJournalRecordSize + image, 0);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 0, qmJournalRecordSignature);
    qmPutCardinal(r, 4, aBlockNumber);
    qmPutByte(r, 8, uint8_t(aSize));
    qmPutByte(r, 9, aImageKind);
    qmPutByte(r, 10,
              uint8_t((aImage ? 0 : qmjfNoImage) |
                      (aAfterImage ? qmjfAfterChecksum | qmjfStoredAfterChecksum : 0)));
    qmPutByte(r, 12, uint8_t(jbLastName8.size()));
    std::memcpy(r + 13, jbLastName8.data(), jbLastName8.size());
    if (aAfterImage)
        qmPutCardinal(r, qmJournalAfterChecksumOffset, qmCrc32(0, aAfterImage, qmBlockSizeBytes(aSize)));
    if (aImage) std::memcpy(r + qmJournalRecordSize, aImage, image);
    jbRecords++;
}

void TqmJournalBuilder::AddSibling(const std::u16string& aJournalName)
{
    std::string name8;
    try
    {
        name8 = UnicodeToAnsi(aJournalName);
    }
    catch (const Exception&)
    {
    }
    if (name8.empty() || name8.size() > 255 || AnsiToUnicode(name8) != aJournalName)
        throw EqmBufferManagerException(
            9218, u"The name of \"%s\" cannot be recorded in a transaction journal", {aJournalName});
    const size_t at = jbData.size();
    jbData.resize(at + qmJournalRecordSize, 0);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 0, qmJournalRecordSignature);
    qmPutByte(r, 9, qmjiSibling);
    qmPutByte(r, 10, qmjfNoImage);
    qmPutByte(r, 12, uint8_t(name8.size()));
    std::memcpy(r + 13, name8.data(), name8.size());
    jbRecords++;
}

void TqmJournalBuilder::Finish(TqmLSN aLSN)
{
    qmPutCardinal(jbData.data(), 4, qmJournalComplete);
    const size_t at = jbData.size();
    jbData.resize(at + qmJournalRecordSize, 0);
    uint8_t* r = jbData.data() + at;
    qmPutCardinal(r, 0, qmJournalRecordSignature);
    qmPutCardinal(r, 4, jbRecords);
    qmPutByte(r, 9, qmjiEnd);
    qmPutByte(r, 10, qmjfNoImage);
    qmPutInt64(r, 12, aLSN);
    qmPutCardinal(r, 20, qmCrc32(0, jbData.data(), at + 20));
}

// The buffer manager's journal of one folder. Commits in the folder make their durable phase one
// after another under fjLock; the journal file is kept and overwritten by the next commit. So the
// folder's journal always belongs to the last commit of its files (or is torn, when that commit never
// reached them), and no journal outlives a later change of the blocks it records.
//
// A journal file that no longer describes an interrupted commit but could not be deleted (its commit
// was taken back after a failed write or sync, or the delete on detach failed) is stale: recovery
// would take it for an interrupted commit and undo what came after it. No commit of the folder is
// made while a stale journal is left; each one first tries again to delete it.
class TqmFolderJournal
{
  public:
    explicit TqmFolderJournal(std::u16string aFolder) : fjFolder(std::move(aFolder)) {}
    ~TqmFolderJournal() { CloseFile(); }

    // The journal file exists (made and its name made durable on first use).
    void EnsureFile(TqmLSN aLSN)
    {
        if (!fjFile) Create(aLSN);
    }
    // Writes and syncs a finished journal.
    void Write(const std::vector<uint8_t>& aData, TqmLSN aLSN)
    {
        EnsureFile(aLSN);
        fjFile->WriteFileExactAt(0, uint32_t(aData.size()), aData.data());
        fjFile->FlushFile(true, nullptr);
    }
    // The commit's table files may hold part of it: the file stays as it is for the recovery, and the
    // next commit makes a new one.
    void Abandon()
    {
        CloseFile();
        fjName.clear();
    }
    // The commit was taken back before any table file was touched: whatever the file holds now (the
    // last commit's journal, a torn one, or this commit's) describes nothing to recover, so it goes.
    // When it cannot go yet it is stale (RetireStale raises until it is gone).
    void Retire()
    {
        MakeStale();
        try
        {
            RetireStale();
        }
        catch (const Exception&)
        {
        }
    }
    // No commit runs any more: the journal of the last one, which was fully written, is deleted.
    void Close()
    {
        MakeStale();
        RetireStale();
    }
    // Deletes the stale journals durably; raises while one is left.
    void RetireStale()
    {
        if (fjStale.empty()) return;
        FileSystem& fs = DefaultFileSystem();
        for (auto it = fjStale.begin(); it != fjStale.end();)
        {
            if (fs.FileExists(*it)) qmDeleteFile(*it);
            it = fjStale.erase(it);
            fjUnsynced = true;
        }
        if (fjUnsynced)
        {
            fs.SyncDirectory(fjFolder);
            fjUnsynced = false;
        }
    }

    const std::u16string& Folder() const { return fjFolder; }
    const std::u16string& Name() const { return fjName; }
    std::mutex& Lock() { return fjLock; }

  private:
    void MakeStale()
    {
        CloseFile();
        if (!fjName.empty()) fjStale.push_back(std::exchange(fjName, {}));
    }
    void Create(TqmLSN aLSN)
    {
        FileSystem& fs = DefaultFileSystem();
        uint32_t number = uint32_t(aLSN);
        std::u16string name;
        for (int i = 0;; ++i, ++number)
        {
            name = qmJoinPath(fjFolder, qmJoinExtension(IntToStr(int64_t(number)), qmJournalExtension));
            if (!fs.FileExists(name)) break;
            if (i > 1000)
                throw EqmBufferManagerException(9221, u"No name is free for a transaction journal in \"%s\"",
                                                {fjFolder});
        }
        TqmBaseFile* file = TqmBaseFile::Alloc(false, name, nullptr);
        try
        {
            // Creating syncs the folder, so the name is durable before anything relies on it.
            file->OpenFile(omReadWrite, smExclusive, false, true);
        }
        catch (...)
        {
            qmFree(file);
            // A file may have been made under the name before the open failed.
            fjStale.push_back(name);
            throw;
        }
        fjFile = file;
        fjName = name;
    }
    void CloseFile()
    {
        if (TqmBaseFile* file = std::exchange(fjFile, nullptr))
        {
            try
            {
                file->CloseFile();
            }
            catch (const Exception&)
            {
            }
            qmFree(file);
        }
    }

    std::u16string fjFolder;
    std::mutex fjLock;
    TqmBaseFile* fjFile = nullptr;
    std::u16string fjName;
    std::vector<std::u16string> fjStale;
    // A stale journal was deleted and the folder not synced since.
    bool fjUnsynced = false;
};

TqmFolderJournal* TqmBufferManager::FolderJournal(const std::u16string& aFolder)
{
    for (TqmFolderJournal* journal : bmFolderJournals)
        if (journal->Folder() == aFolder) return journal;
    bmFolderJournals.reserve(bmFolderJournals.size() + 1);
    auto* journal = new TqmFolderJournal(aFolder);
    bmFolderJournals.push_back(journal);
    return journal;
}

void TqmBufferManager::CloseFolderJournal(const std::u16string& aFolder)
{
    for (TqmFolderJournal* journal : bmFolderJournals)
    {
        if (journal->Folder() != aFolder) continue;
        // A commit still making the folder durable keeps its journal.
        std::unique_lock lock(journal->Lock(), std::try_to_lock);
        if (!lock.owns_lock()) return;
        try
        {
            journal->Close();
        }
        catch (const Exception&)
        {
            // Stale now: the folder's next commit deletes it first, or refuses to run.
        }
        return;
    }
}

void TqmBufferManager::FreeFolderJournals()
{
    for (TqmFolderJournal* journal : bmFolderJournals)
    {
        try
        {
            journal->Close();
        }
        catch (const Exception&)
        {
            // What is left belongs to the last commit of the folder, which was fully written, or to one
            // that was taken back with no later commit of the folder: replaying it changes nothing.
        }
        delete journal;
    }
    bmFolderJournals.clear();
}

void TqmBufferManager::NoteUnrecovered(const std::u16string& aJournal,
                                       const std::vector<TqmBaseFile*>& aFiles)
{
    TqmBufferManagerLock lock(this);
    TqmUnrecoveredJournal entry{aJournal, {}};
    for (TqmBaseFile* file : aFiles)
        if (file->Folder() == TqmBaseFile::NormalisedFolder(aJournal)) entry.Tables.push_back(file->fiName);
    bmUnrecovered.push_back(std::move(entry));
}

void TqmBufferManager::CheckRecovered(TqmBaseFile* aFile)
{
    if (bmUnrecovered.empty() || aFile->IsTemporary()) return;
    FileSystem& fs = DefaultFileSystem();
    for (auto it = bmUnrecovered.begin(); it != bmUnrecovered.end();)
    {
        const bool covers = std::any_of(it->Tables.begin(), it->Tables.end(),
                                        [&](const std::u16string& aName)
                                        { return FileSystem::NamesEqualIgnoreCase(aName, aFile->fiName); });
        if (!covers)
        {
            ++it;
            continue;
        }
        // The recovery of the folder replays the journal, then deletes it.
        if (!fs.FileExists(it->Journal))
        {
            it = bmUnrecovered.erase(it);
            continue;
        }
        throw EqmBufferManagerException(9218,
                                        u"File \"%s\" holds part of a commit that could not be written; its "
                                        u"folder must be recovered before the file is opened again",
                                        {aFile->FileName()});
    }
}

void TqmBufferManager::JournalCommit(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList)
{
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
    {
        TqmBaseFile* file = block->robFile;
        if (file->IsTemporary()) continue;
        TqmFlushList::TqmFolderPart& part = aFlushList->FolderPart(this, file->Folder());
        // What the commit will write into the file, so that recovery can tell a commit that reached
        // its tables in whole.
        TqmModifiedBlock* version = block->robBlockListTail;
        block->SetWriteImage(nullptr);
        const void* after =
            version->CacheBlock() ? file->PrepareWrite(block, version->CacheBlock()->Block()) : nullptr;
        if (block->robNew && !block->CacheBlock())
        {
            // A block the file does not hold yet has no before-image.
            part.Builder.AddRecord(block->robBlockNum, file->fiBlockSize, qmjiBeforeImage, file->fiName,
                                   nullptr, after);
            continue;
        }
        // Loading may release the lock; nothing changes this transaction's blocks meanwhile, and the
        // image is copied before the lock is given up again.
        PqmBlock image = block->CommittedImage();
        // The before-image as the file stores it (enciphered by its engine), so replay writes it back.
        TqmStoredBlockImage stored(*file, block->robBlockNum, image, block->EncryptionCookie());
        part.Builder.AddRecord(block->robBlockNum, file->fiBlockSize, qmjiBeforeImage, file->fiName,
                               stored.Data(), after);
    }
}

// ---------------------------------------------------------------------------------------------------
// Flush list

TqmFlushList::TqmFlushList()
{
    flList.reserve(32);
}

TqmFlushList::~TqmFlushList()
{
    // A list that was never flushed leaves nothing pending behind.
    if (flPending) Release();
    qmFree(std::exchange(flJournal, nullptr));
}

TqmFlushList::TqmFolderPart& TqmFlushList::FolderPart(TqmBufferManager* aBm, const std::u16string& aFolder)
{
    for (TqmFolderPart& part : flFolders)
        if (part.Journal->Folder() == aFolder) return part;
    flFolders.push_back(TqmFolderPart{aBm->FolderJournal(aFolder)});
    return flFolders.back();
}

void TqmFlushList::Prepare(TqmBaseTransaction* aTrans, bool aIsWTCommit)
{
    TqmBufferManager* bm = aTrans->TransBufferManager();
    TqmBufferManagerLock lock(bm);
    flBufferManager = bm;
    flLSN = aTrans->LSN();
    try
    {
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            if (file->IsTemporary()) continue;
            // Block 0 of every changed file carries the LSN of the last transaction that changed it.
            if (TqmReadOnlyBlock* zero = file->fiBlockZero)
            {
                if (zero->LSN() < aTrans->LSN())
                {
                    zero->MakeDirty(aTrans);
                    bm->CommitBlock(zero, true, aIsWTCommit);
                }
            }
            else
            {
                TqmReleaseMethod release;
                PqmBlock block = bm->GetBlock(file, aTrans, 0, true, release);
                release.Release(block);
                bm->CommitBlock(file->fiBlockZero, true, aIsWTCommit);
            }
            file->PrepareFlushFile();
            flList.push_back(file);
        }
    }
    catch (...)
    {
        // The commit is taken back: every file reads its older content again.
        flList.clear();
        flFolders.clear();
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            file->RollbackUnwritten();
            file->fiUsedBlocks = file->fiUsedBlocksBeforeCommit;
        }
        if (!aIsWTCommit)
            while (aTrans->btTransFileListHead)
                bm->FileLeavesTransaction(aTrans->btTransFileListHead);
        throw;
    }
    for (TqmBaseFile* file : flList)
        file->fiFlushPending.fetch_add(1, std::memory_order_acq_rel);
    flPending = !flList.empty();
    if (!aIsWTCommit)
        while (aTrans->btTransFileListHead)
            bm->FileLeavesTransaction(aTrans->btTransFileListHead);
}

void TqmFlushList::Release()
{
    if (!flPending) return;
    flPending = false;
    {
        TqmBufferManagerLock lock(flBufferManager);
        for (TqmBaseFile* file : flList)
            file->fiFlushPending.fetch_sub(1, std::memory_order_acq_rel);
    }
    flBufferManager->NotifyFlushDone();
}

void TqmFlushList::TakeBack()
{
    TqmBufferManagerLock lock(flBufferManager);
    for (TqmBaseFile* file : flList)
    {
        file->RollbackUnwritten();
        file->fiUsedBlocks = file->fiUsedBlocksBeforeCommit;
    }
}

void TqmFlushList::FailAll(const std::u16string& aReason)
{
    for (TqmBaseFile* file : flList)
        file->MarkFailed(aReason);
}

bool TqmFlushList::Flush(bool)
{
    if (qmFatalErrorOccurred()) throw EqmServerException(qmFatalErrorCode, qmFatalErrorMessage);
    if (!flPending)
    {
        // Nothing of a table file changed (temporary files only).
        if (flJournal)
        {
            try
            {
                flJournal->Retire();
            }
            catch (const Exception&)
            {
            }
            qmFree(std::exchange(flJournal, nullptr));
        }
        return true;
    }
    flFailReason.clear();
    // Commits of a folder make their durable phase one after another; folders are taken in order.
    std::sort(flFolders.begin(), flFolders.end(),
              [](const TqmFolderPart& a, const TqmFolderPart& b)
              { return a.Journal->Folder() < b.Journal->Folder(); });
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(flFolders.size());
    TqmBufferManager* bm = flBufferManager;
    int32_t depth = bm->HeldByCurrentThread() ? bm->UnlockAll() : 0;
    for (TqmFolderPart& part : flFolders)
        locks.emplace_back(part.Journal->Lock());
    if (depth > 0) bm->Relock(depth);

    // 1. Every journal durable before any table file is touched.
    try
    {
        std::vector<TqmFolderPart*> parts;
        for (TqmFolderPart& part : flFolders)
            part.Journal->RetireStale();
        for (TqmFolderPart& part : flFolders)
            if (!part.Builder.Empty())
            {
                part.Journal->EnsureFile(flLSN);
                parts.push_back(&part);
            }
        for (TqmFolderPart* part : parts)
        {
            if (parts.size() > 1)
                for (TqmFolderPart* other : parts)
                    if (other != part) part->Builder.AddSibling(other->Journal->Name());
            part->Builder.Finish(flLSN);
        }
        for (TqmFolderPart* part : parts)
            part->Journal->Write(part->Builder.Data(), flLSN);
    }
    catch (const Exception& e)
    {
        flFailReason = e.Message();
        // No table file was written: the commit is taken back, and its journals go before any later
        // commit touches their folders (they stay stale until they can).
        for (TqmFolderPart& part : flFolders)
            part.Journal->Retire();
        TakeBack();
        locks.clear();
        Release();
        return false;
    }
    // 2. The table files, each written and synced.
    try
    {
        if (flReplicationLog) flReplicationLog->BeginTrans(flLSN);
        try
        {
            for (TqmBaseFile* file : flList)
                file->FlushFile(true, flReplicationLog);
        }
        catch (...)
        {
            if (flReplicationLog) flReplicationLog->EndTrans();
            throw;
        }
        if (flReplicationLog) flReplicationLog->EndTrans();
    }
    catch (const Exception& e)
    {
        flFailReason = e.Message();
    }
    catch (const std::exception&)
    {
        flFailReason = u"unexpected error";
    }
    // 3. The commit is complete. The folder journals are retired by the next commit of their folder
    // (or a detach); an attached journal goes now.
    if (flFailReason.empty() && flJournal)
    {
        try
        {
            flJournal->Retire();
        }
        catch (const Exception& e)
        {
            flFailReason = e.Message();
        }
    }
    if (!flFailReason.empty())
    {
        // The files may hold part of the commit: they take no further change, and the journals stay
        // for the recovery when the folder is opened again.
        for (TqmFolderPart& part : flFolders)
        {
            if (!part.Journal->Name().empty()) flBufferManager->NoteUnrecovered(part.Journal->Name(), flList);
            part.Journal->Abandon();
        }
        if (flJournal) flJournal->Abandon();
        FailAll(flFailReason);
    }
    qmFree(std::exchange(flJournal, nullptr));
    locks.clear();
    Release();
    return flFailReason.empty();
}

// ---------------------------------------------------------------------------------------------------
// Transactions

namespace
{

TqmBaseTransactionLevel* NewBaseLevel(TqmBaseTransaction* aTrans)
{
    return qmNew<TqmBaseTransactionLevel>(aTrans);
}

} // namespace

TqmBaseTransactionLevel::TqmBaseTransactionLevel(TqmBaseTransaction* aTrans)
    : tlPrev(aTrans->btTransLevelsTail), tlLevel(tlPrev ? tlPrev->tlLevel + 1 : 0), tlTransaction(aTrans)
{
    if (tlPrev) tlPrev->tlNext = this;
    aTrans->btTransLevelsTail = this;
}

TqmBaseTransactionLevel::~TqmBaseTransactionLevel()
{
    assert(tlModifiedBlocksHead == nullptr && tlLockCount == 0);
    if (tlTransaction->btTransLevelsTail == this) tlTransaction->btTransLevelsTail = tlPrev;
    if (tlPrev && tlPrev->tlNext == this) tlPrev->tlNext = nullptr;
}

void TqmBaseTransactionLevel::MarkState(TqmTransactionLevelState aState)
{
    const bool first = !HasState(aState);
    for (TqmBaseTransactionLevel* level = this; level; level = level->tlNext)
        level->tlState |= qmLevelState(aState);
    if (!first) return;
    TqmBufferManager* bm = tlTransaction->TransBufferManager();
    TqmBufferManagerLock lock(bm);
    if (aState == tlsCorrupted)
    {
        bm->bmTransCorruptedCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransCorrupted, 1);
    }
    else
    {
        bm->bmTransDeadlockCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransDeadlock, 1);
    }
}

void TqmBaseTransactionLevel::MarkCorrupted()
{
    MarkState(tlsCorrupted);
}

void TqmBaseTransactionLevel::MarkDeadlock()
{
    MarkState(tlsDeadlocked);
}

void TqmBaseTransactionLevel::MarkNoMoreNested()
{
    tlState |= qmLevelState(tlsNoMoreNested);
}

bool TqmBaseTransactionLevel::StopNested()
{
    if (tlNestingCount > 0)
    {
        tlNestingCount--;
        return false;
    }
    return true;
}

TqmBaseTransaction::TqmBaseTransaction(TqmBufferManager* aBufferManager, void* aOwningSession,
                                       bool aIsSnapshot, bool, TqmTransactionLevelClass aLevelClass)
    : btBufferManager(aBufferManager), btOwningSession(aOwningSession),
      btLevelClass(aLevelClass ? aLevelClass : &NewBaseLevel), btLSN(aBufferManager->NextLSN())
{
    if (aIsSnapshot)
    {
        aBufferManager->RegisterSnapShot(this);
        btState |= uint8_t(1u << tsSnapshot);
    }
    try
    {
        StartNested(false);
    }
    catch (...)
    {
        if (aIsSnapshot) aBufferManager->UnregisterSnapShot(this);
        throw;
    }
}

TqmBaseTransaction::~TqmBaseTransaction()
{
    // A transaction freed with changes left takes them back, so no block points at it afterwards.
    if (btTransBlockListHead || btTransFileListHead)
    {
        try
        {
            TqmBufferManagerLock lock(btBufferManager);
            btBufferManager->RollbackOutermost(this);
        }
        catch (...)
        {
        }
    }
    {
        TqmBufferManagerLock lock(btBufferManager);
        while (btBlockSnapShotLinksHead)
            qmFree(btBlockSnapShotLinksHead);
        while (btFileSnapShotLinksHead)
            qmFree(btFileSnapShotLinksHead);
        if (IsSnapshot()) btBufferManager->UnregisterSnapShot(this);
    }
    qmFree(std::exchange(btJournal, nullptr));
    while (btTransLevelsTail)
    {
        btTransLevelsTail->tlLockCount = 0;
        qmFree(btTransLevelsTail);
    }
}

void TqmBaseTransaction::StartNested(bool aForce)
{
    if (!aForce && btTransLevelsTail && btTransLevelsTail->HasState(tlsNoMoreNested))
    {
        btTransLevelsTail->tlNestingCount++;
        return;
    }
    btLevelClass(this);
}

uint32_t TqmBaseTransaction::CheckState() const
{
    if (btFailed) return 15443;
    if (btTransLevelsTail && btTransLevelsTail->HasState(tlsDeadlocked)) return 10255;
    if (btTransLevelsTail && btTransLevelsTail->HasState(tlsCorrupted)) return 15443;
    return 0;
}

void TqmBaseTransaction::Lock()
{
    btTransLevelsTail->tlLockCount++;
}

void TqmBaseTransaction::Unlock()
{
    qmStorageAssert(btTransLevelsTail->tlLockCount > 0, u"The transaction level is not locked");
    btTransLevelsTail->tlLockCount--;
}

void TqmBaseTransaction::MarkCorrupted()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkCorrupted();
}

void TqmBaseTransaction::MarkDeadlock()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkDeadlock();
}

void TqmBaseTransaction::MarkNoMoreNested()
{
    if (btTransLevelsTail) btTransLevelsTail->MarkNoMoreNested();
}

bool TqmBaseTransaction::Nested() const
{
    return btTransLevelsTail && (btTransLevelsTail->Level() > 0 || btTransLevelsTail->tlNestingCount > 0);
}

bool TqmBaseTransaction::IsLocked() const
{
    return btTransLevelsTail && btTransLevelsTail->tlLockCount != 0 && btTransLevelsTail->tlNestingCount == 0;
}

void TqmBaseTransaction::SetJournal(TqmBaseJournalEngine* aJournal)
{
    if (aJournal != btJournal) qmFree(std::exchange(btJournal, aJournal));
}

TqmFileSnapShotLink* TqmBaseTransaction::FileLink(TqmBaseFile* aFile) const
{
    const size_t id = size_t(btSnapshotID);
    if (id / 8 >= aFile->fiSnapShotFlags.size() || !(aFile->fiSnapShotFlags[id / 8] & (1u << (id % 8))))
        return nullptr;
    return aFile->fiSnapShotLinks[id];
}

void TqmBaseTransaction::AddFile(TqmBaseFile* aFile)
{
    qmStorageAssert(aFile->fiTrans == nullptr, u"The file belongs to another transaction");
    aFile->fiTrans = this;
    aFile->fiTransLevel = btTransLevelsTail;
    aFile->fiTransPrev = btTransFileListTail;
    aFile->fiTransNext = nullptr;
    aFile->fiTransDirtyCount = 0;
    if (btTransFileListTail)
        btTransFileListTail->fiTransNext = aFile;
    else
        btTransFileListHead = aFile;
    btTransFileListTail = aFile;
    aFile->fiTransUsedBlocks = aFile->fiUsedBlocks;
}

void TqmBaseTransaction::RemoveFile(TqmBaseFile* aFile)
{
    if (aFile->fiTransPrev)
        aFile->fiTransPrev->fiTransNext = aFile->fiTransNext;
    else
        btTransFileListHead = aFile->fiTransNext;
    if (aFile->fiTransNext)
        aFile->fiTransNext->fiTransPrev = aFile->fiTransPrev;
    else
        btTransFileListTail = aFile->fiTransPrev;
    aFile->fiTransNext = aFile->fiTransPrev = nullptr;
    aFile->fiTrans = nullptr;
    aFile->fiTransLevel = nullptr;
    aFile->fiTransDirtyCount = 0;
}

void TqmBaseTransaction::AddDirtyBlock(TqmReadOnlyBlock* aBlock)
{
    aBlock->robTransPrev = btTransBlockListTail;
    aBlock->robTransNext = nullptr;
    if (btTransBlockListTail)
        btTransBlockListTail->robTransNext = aBlock;
    else
        btTransBlockListHead = aBlock;
    btTransBlockListTail = aBlock;
    btBlockCount++;
    aBlock->robFile->fiTransDirtyCount++;
}

void TqmBaseTransaction::RemoveDirtyBlock(TqmReadOnlyBlock* aBlock)
{
    if (aBlock->robTransPrev)
        aBlock->robTransPrev->robTransNext = aBlock->robTransNext;
    else
        btTransBlockListHead = aBlock->robTransNext;
    if (aBlock->robTransNext)
        aBlock->robTransNext->robTransPrev = aBlock->robTransPrev;
    else
        btTransBlockListTail = aBlock->robTransPrev;
    aBlock->robTransNext = aBlock->robTransPrev = nullptr;
    btBlockCount--;
    aBlock->robFile->fiTransDirtyCount--;
}

// ---- snapshots (the buffer manager's part)

void TqmBufferManager::RegisterSnapShot(TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(this);
    int32_t id = -1;
    for (size_t i = 0; i < bmSnapShotFlags.size() && id < 0; ++i)
        if (bmSnapShotFlags[i] != 0xFF)
            for (int b = 0; b < 8; ++b)
                if (!(bmSnapShotFlags[i] & (1u << b)))
                {
                    id = int32_t(i * 8 + b);
                    break;
                }
    if (id < 0)
    {
        id = int32_t(bmSnapShotFlags.size() * 8);
        bmSnapShotFlags.push_back(0);
    }
    if (bmSnapShotTrans.size() <= size_t(id)) bmSnapShotTrans.resize(size_t(id) + 1, nullptr);
    qmStorageAssert(bmSnapShotTrans[size_t(id)] == nullptr, u"Snapshot slot is taken");
    bmSnapShotFlags[size_t(id) / 8] |= uint8_t(1u << (id % 8));
    bmSnapShotTrans[size_t(id)] = aTrans;
    aTrans->btSnapshotID = id;
    bmActiveSnapShotCount++;
}

void TqmBufferManager::UnregisterSnapShot(TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(this);
    const size_t id = size_t(aTrans->btSnapshotID);
    qmStorageAssert(id / 8 < bmSnapShotFlags.size() && (bmSnapShotFlags[id / 8] & (1u << (id % 8))),
                    u"Snapshot is not registered");
    bmSnapShotFlags[id / 8] &= uint8_t(~(1u << (id % 8)));
    bmSnapShotTrans[id] = nullptr;
    bmActiveSnapShotCount--;
    while (!bmSnapShotFlags.empty() && bmSnapShotFlags.back() == 0)
        bmSnapShotFlags.pop_back();
}

void TqmBufferManager::MakeBlockSnapShots(TqmReadOnlyBlock* aBlock)
{
    TqmBaseFile* file = aBlock->robFile;
    TqmBlockSnapShot* snap = nullptr;
    for (TqmFileSnapShotLink* link = file->fiSnapShotLinkTail;
         link && link->fsslFileCounter > aBlock->robSnapShotCounter; link = link->fsslFilePrev)
    {
        TqmBaseTransaction* trans = link->fsslTrans;
        const size_t id = size_t(trans->btSnapshotID);
        if (id < aBlock->robSnapShotLinks.size() && aBlock->robSnapShotLinks[id]) continue;
        if (!snap) snap = qmNew<TqmBlockSnapShot>(aBlock);
        qmNew<TqmBlockSnapShotLink>(snap, trans);
    }
}

// ---- commit and rollback (the buffer manager's part)

void TqmBufferManager::FileLeavesTransaction(TqmBaseFile* aFile)
{
    if (aFile->fiTrans) aFile->fiTrans->RemoveFile(aFile);
}

void TqmBufferManager::UpdateTransUsedBlocks(TqmBaseFile* aFile)
{
    if (!aFile->fiTrans || aFile->fiTrans->IsSnapshot() || !aFile->fiHeaderAccessFactory) return;
    TqmReadOnlyBlock* zero = aFile->fiBlockZero;
    if (zero && zero->robTrans == aFile->fiTrans && !zero->robBlockListTail->mbDiscarded &&
        zero->robBlockListTail->CacheBlock())
        aFile->fiTransUsedBlocks =
            aFile->fiHeaderAccessFactory->GetUsedBlocks(zero->robBlockListTail->CacheBlock()->Block());
    else
        aFile->fiTransUsedBlocks = aFile->fiUsedBlocks;
}

void TqmBufferManager::DecreaseTransLevel(TqmModifiedBlock* aVersion)
{
    TqmBaseTransactionLevel* level = aVersion->mbTransLevel;
    TqmBaseTransactionLevel* parent = level->tlPrev;
    if (aVersion->mbTransLevelPrev)
        aVersion->mbTransLevelPrev->mbTransLevelNext = aVersion->mbTransLevelNext;
    else
        level->tlModifiedBlocksHead = aVersion->mbTransLevelNext;
    if (aVersion->mbTransLevelNext)
        aVersion->mbTransLevelNext->mbTransLevelPrev = aVersion->mbTransLevelPrev;
    else
        level->tlModifiedBlocksTail = aVersion->mbTransLevelPrev;
    level->tlBlockCount--;
    aVersion->mbTransLevel = parent;
    aVersion->mbTransLevelNext = nullptr;
    aVersion->mbTransLevelPrev = parent->tlModifiedBlocksTail;
    if (parent->tlModifiedBlocksTail)
        parent->tlModifiedBlocksTail->mbTransLevelNext = aVersion;
    else
        parent->tlModifiedBlocksHead = aVersion;
    parent->tlModifiedBlocksTail = aVersion;
    parent->tlBlockCount++;
}

bool TqmBufferManager::CommitBlock(TqmReadOnlyBlock* aBlock, bool aForce, bool aIsWTCommit)
{
    TqmModifiedBlock* version = aBlock->robBlockListTail;
    qmStorageAssert(version != nullptr, u"Only a dirty block can be committed");
    TqmBaseTransaction* trans = aBlock->robTrans;
    if (!aForce && version->mbTransLevel != trans->TransLevel()) return false;
    if (TqmModifiedBlock* older = version->mbPrev)
    {
        if (older->mbTransLevel == version->mbTransLevel->tlPrev)
        {
            // Merge into the parent's version by moving the image.
            older->mbDiscarded = version->mbDiscarded;
            if (version->CacheBlock())
                older->MoveFrom(version);
            else
                older->SetCacheBlock(nullptr);
            aBlock->robBlockListTail = older;
            qmFree(version);
        }
        else
            DecreaseTransLevel(version);
        return false;
    }
    if (version->mbTransLevel->tlLevel > 0)
    {
        DecreaseTransLevel(version);
        return false;
    }
    CommitBlockOutermost(aBlock, aIsWTCommit);
    return true;
}

void TqmBufferManager::CommitBlockOutermost(TqmReadOnlyBlock* aBlock, bool aIsWTCommit)
{
    TqmModifiedBlock* version = aBlock->robBlockListTail;
    TqmBaseFile* file = aBlock->robFile;
    TqmBaseTransaction* trans = aBlock->robTrans;
    const bool discarded = version->mbDiscarded;
    if (!aBlock->robNew && file->fiSnapShotCounter > aBlock->robSnapShotCounter)
    {
        // Snapshots that saw the file before this commit keep the image being replaced.
        if (!file->IsTemporary() || (file->fiAttributes & qmFileAttr(qmfaMemTable)))
            MakeBlockSnapShots(aBlock);
        aBlock->robSnapShotCounter = file->fiSnapShotCounter;
    }
    else
        aBlock->robLastLSN = 0;
    TqmCacheBlock* image;
    if (aIsWTCommit && aBlock->robRefCount.load() > 0)
    {
        // The committed image is in use: it becomes a copy, and the version stays.
        if (version->CacheBlock())
            aBlock->CopyFrom(version);
        else
            aBlock->SetCacheBlock(nullptr);
        image = aBlock->CacheBlock();
    }
    else
    {
        image = version->ReleaseCacheBlock(false);
        aBlock->SetCacheBlock(image);
        aBlock->robBlockListTail = nullptr;
        qmFree(version);
        trans->RemoveDirtyBlock(aBlock);
        aBlock->robTrans = nullptr;
    }
    if (image) image->SetWriteProtected(true);
    if (!image)
    {
        aBlock->robNew = true;
        return;
    }
    if (!file->IsTemporary()) file->WriteBlock(aBlock);
    if (!discarded) aBlock->robNew = false;
    if (aBlock->robBlockNum == 0 && file->fiHeaderAccessFactory)
        file->fiUsedBlocks = file->fiHeaderAccessFactory->GetUsedBlocks(image->Block());
}

void TqmBufferManager::NotifyFlushDone()
{
    std::lock_guard lock(bmFlushWaitLock);
    bmFlushWait.notify_all();
}

void TqmBufferManager::WaitForPendingFlushes(TqmBaseTransaction* aTrans)
{
    for (;;)
    {
        TqmBaseFile* pending = nullptr;
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file && !pending; file = file->fiTransNext)
            if (file->FlushPending()) pending = file;
        if (!pending) break;
        int32_t depth = UnlockAll();
        {
            std::unique_lock lock(bmFlushWaitLock);
            bmFlushWait.wait(lock, [pending] { return !pending->FlushPending(); });
        }
        Relock(depth);
    }
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->CheckNotFailed();
}

void TqmBufferManager::CommitOutermost(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit)
{
    if (!aTrans->IsSnapshot())
    {
        bmTransCommitCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransCommit, 1);
    }
    WaitForPendingFlushes(aTrans);
    // Every image is checked before anything changes, so a bad block fails the whole commit.
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
    {
        TqmModifiedBlock* version = block->robBlockListTail;
        if (version->CacheBlock()) block->ValidateImage(version->CacheBlock()->Block());
    }
    // Block 0 of every changed file is stamped with the commit's LSN before anything is journalled,
    // so that its before-image is in the journal too.
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        if (!file->IsTemporary())
        {
            TqmReleaseMethod release;
            PqmBlock zero = GetBlock(file, aTrans, 0, true, release);
            release.Release(zero);
        }
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->fiUsedBlocksBeforeCommit = file->fiUsedBlocks;
    if (TqmBaseJournalEngine* journal = aTrans->btJournal)
    {
        journal->SetLSN(aTrans->LSN());
        journal->PrepareJournal();
        for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
            if (!block->robFile->IsTemporary()) journal->AddBlock(aTrans, block);
        journal->FinalizeJournal();
    }
    else
        JournalCommit(aTrans, aFlushList);
    if (bmActiveSnapShotCount > 0 && aTrans->btTransFileListHead != aTrans->btTransFileListTail)
    {
        // A snapshot that saw one of these files sees all of them as before this commit.
        std::vector<uint8_t> flags;
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            if (flags.size() < file->fiSnapShotFlags.size()) flags.resize(file->fiSnapShotFlags.size(), 0);
            for (size_t i = 0; i < file->fiSnapShotFlags.size(); ++i)
                flags[i] |= file->fiSnapShotFlags[i];
        }
        for (size_t id = 0; id < flags.size() * 8; ++id)
        {
            if (!(flags[id / 8] & (1u << (id % 8)))) continue;
            TqmBaseTransaction* snapshot = id < bmSnapShotTrans.size() ? bmSnapShotTrans[id] : nullptr;
            if (!snapshot) continue;
            for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
                if (!snapshot->FileLink(file)) qmNew<TqmFileSnapShotLink>(file, snapshot);
        }
    }
    aFlushList->SetReplicationLog(bmReplicationLog);
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block;)
    {
        TqmReadOnlyBlock* next = block->robTransNext;
        const bool newOfTemporary = block->robNew && block->robFile->IsTemporary();
        CommitBlock(block, false, aIsWTCommit);
        if (newOfTemporary && !block->Dirty()) block->CheckedEvict(false);
        block = next;
    }
    aFlushList->SetJournal(std::exchange(aTrans->btJournal, nullptr));
    aFlushList->Prepare(aTrans, aIsWTCommit);
}

void TqmBufferManager::CommitNested(TqmBaseTransaction* aTrans)
{
    TqmBaseTransactionLevel* level = aTrans->TransLevel();
    bmTransNestedCommitCount.fetch_add(1, std::memory_order_relaxed);
    qmCountSessionStat(bmsTransNestedCommit, 1);
    while (TqmModifiedBlock* version = level->tlModifiedBlocksHead)
        CommitBlock(version->mbReadOnlyBlock, true, false);
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        if (file->fiTransLevel == level) file->fiTransLevel = level->tlPrev;
}

void TqmBufferManager::CommitTransaction(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList,
                                         bool aIsWTCommit)
{
    if (!aTrans) return;
    TqmFlushList* own = nullptr;
    {
        TqmBufferManagerLock lock(this);
        qmStorageAssert(aTrans->TransLevel() != nullptr, u"The transaction has no level");
        if (aTrans->TransLevel()->tlLevel > 0)
        {
            if (!aIsWTCommit) CommitNested(aTrans);
            Trim(true, true);
            return;
        }
        if (!aFlushList) aFlushList = own = qmNew<TqmFlushList>();
        try
        {
            CommitOutermost(aTrans, aFlushList, aIsWTCommit);
        }
        catch (...)
        {
            qmFree(own);
            throw;
        }
        Trim(true, true);
    }
    if (own)
    {
        const bool ok = own->Flush(false);
        const std::u16string reason = own->FailReason();
        qmFree(own);
        if (!ok) throw EqmBufferManagerException(9218, u"The commit could not be written: %s", {reason});
    }
}

void TqmBufferManager::RollbackBlock(TqmReadOnlyBlock* aBlock, bool aOutermost)
{
    TqmBaseTransaction* trans = aBlock->robTrans;
    if (aOutermost)
    {
        // What a commit that did not go through prepared for the file goes with its versions.
        aBlock->SetWriteImage(nullptr);
        while (TqmModifiedBlock* version = aBlock->robBlockListTail)
        {
            aBlock->robBlockListTail = version->mbPrev;
            qmFree(version);
        }
    }
    else
    {
        TqmModifiedBlock* version = aBlock->robBlockListTail;
        if (!version || version->mbTransLevel != trans->TransLevel()) return;
        aBlock->robBlockListTail = version->mbPrev;
        qmFree(version);
    }
    if (aBlock->robBlockListTail) return;
    trans->RemoveDirtyBlock(aBlock);
    aBlock->robTrans = nullptr;
    if (aBlock->robNew && aBlock->Removable()) DestroyReadOnlyBlock(aBlock);
}

void TqmBufferManager::RollbackLevel(TqmBaseTransactionLevel* aLevel)
{
    TqmBaseTransaction* trans = aLevel->tlTransaction;
    while (TqmModifiedBlock* version = aLevel->tlModifiedBlocksHead)
    {
        TqmReadOnlyBlock* block = version->mbReadOnlyBlock;
        // Unlink the version from the block's chain wherever it stands.
        if (block->robBlockListTail == version)
            block->robBlockListTail = version->mbPrev;
        else
            for (TqmModifiedBlock* v = block->robBlockListTail; v; v = v->mbPrev)
                if (v->mbPrev == version)
                {
                    v->mbPrev = version->mbPrev;
                    break;
                }
        qmFree(version);
        if (!block->robBlockListTail)
        {
            trans->RemoveDirtyBlock(block);
            block->robTrans = nullptr;
            if (block->robNew && block->Removable()) DestroyReadOnlyBlock(block);
        }
    }
    // A file goes back to the level below; it leaves the transaction only when none of its blocks is
    // dirty there any more (outer changes must still reach the file at the commit).
    for (TqmBaseFile* file = trans->btTransFileListHead; file;)
    {
        TqmBaseFile* next = file->fiTransNext;
        if (file->fiTransLevel == aLevel)
        {
            if (file->fiTransDirtyCount > 0 && aLevel->tlPrev)
                file->fiTransLevel = aLevel->tlPrev;
            else
                FileLeavesTransaction(file);
        }
        file = next;
    }
    for (TqmBaseFile* file = trans->btTransFileListHead; file; file = file->fiTransNext)
        UpdateTransUsedBlocks(file);
}

void TqmBufferManager::RollbackOutermost(TqmBaseTransaction* aTrans)
{
    while (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead)
        RollbackBlock(block, true);
    while (aTrans->btTransFileListHead)
        FileLeavesTransaction(aTrans->btTransFileListHead);
}

void TqmBufferManager::RollbackTransaction(TqmBaseTransaction* aTrans)
{
    if (!aTrans) return;
    TqmBufferManagerLock lock(this);
    TqmBaseTransactionLevel* level = aTrans->TransLevel();
    qmStorageAssert(level != nullptr, u"The transaction has no level");
    if (level->tlLevel > 0)
    {
        bmTransNestedRollbackCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransNestedRollback, 1);
        RollbackLevel(level);
    }
    else
    {
        if (!aTrans->IsSnapshot())
        {
            bmTransRollbackCount.fetch_add(1, std::memory_order_relaxed);
            qmCountSessionStat(bmsTransRollback, 1);
        }
        aTrans->SetJournal(nullptr);
        RollbackOutermost(aTrans);
        Trim(true, true);
    }
    TrimOnPressure();
}

void TqmBufferManager::RollbackTransactionLevel(TqmBaseTransactionLevel* aTransLevel)
{
    if (!aTransLevel) return;
    TqmBufferManagerLock lock(this);
    if (aTransLevel->tlLevel > 0)
        RollbackLevel(aTransLevel);
    else
    {
        RollbackOutermost(aTransLevel->tlTransaction);
        Trim(true, true);
    }
}

} // namespace qm
