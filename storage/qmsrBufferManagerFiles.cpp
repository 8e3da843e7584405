// The files of the buffer manager, block access, header access and its factories, the release and
// flush lists, and the base transaction with the outermost commit and rollback.

#include "storage/qmsrBufferManager.h"

#include "foundation/qmllUtils.h"
#include "platform/CodePages.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <mutex>

namespace qm {

// ---------------------------------------------------------------------------------------------------
// Files

TqmBaseFile::TqmBaseFile() : fiQumraVersion(qmEngineVersion)
{
}

TqmBaseFile::~TqmBaseFile()
{
    qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
}

TqmBaseFile* TqmBaseFile::Alloc(bool aForTable, const std::u16string& aName, TqmBufferManager* aBufMgr)
{
    TqmFileInfoClass cls = aForTable ? TableFileInfoClass.load() : DefaultFileInfoClass.load();
    qmStorageAssert(cls != nullptr, aForTable ? u"TableFileInfoClass not defined" : u"DefaultFileInfoClass not defined");
    TqmBaseFile* file = cls();
    try
    {
        file->fiName = aName;
        file->fiPath = NormalisedFolder(aName);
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
    if (slash == std::u16string::npos)
        return {};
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
    if (!name.empty() && name[0] == u'/')
        return name;
    std::u16string folder = fiPath;
    if (!folder.empty() && folder.back() != u'/')
        folder += u'/';
    return folder + name;
}

std::u16string TqmBaseFile::FileName() const
{
    if (IsTemporary())
        return u"(memory)";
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

void TqmBaseFile::TakeBackUnwritten(std::vector<TqmReadOnlyBlock*>& aQueue)
{
    TqmBufferManagerLock lock(fiBufMgr);
    std::sort(aQueue.begin(), aQueue.end());
    aQueue.erase(std::unique(aQueue.begin(), aQueue.end()), aQueue.end());
    bool stuck = false;
    for (TqmReadOnlyBlock* block : aQueue)
    {
        block->SetUnwritten(false);
        if (block->Removable())
            fiBufMgr->DestroyReadOnlyBlock(block);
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

uint32_t TqmBaseFile::AddHeader(TqmBaseTransaction* aTrans, const TqmUnicodeStrings&, TqmBlockSignature aSignature)
{
    TqmReleaseMethod release;
    PqmBlock header = fiBufMgr->AddBlock(this, aTrans, 0, release);
    try
    {
        qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
        fiHeaderSignature = aSignature;
        fiHeaderAccessFactory = TqmBaseFileHeaderAccessFactory::CreateFactory(aSignature, header, this);
        // A named encryption engine makes the factory refuse the format before this point.
        // The file's limit is known as soon as its block size is: a new table is never "full".
        fiMaxBlocks = uint32_t(std::min<int64_t>(0xFFFFFFFF, CalcMaxFileSize() >> BlockShift()));
    }
    catch (...)
    {
        release.Release(header);
        throw;
    }
    release.Release(header);
    return 0;
}

uint32_t TqmBaseFile::ReadHeader(const TqmUnicodeStrings&, bool& aIsReadOnly)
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
        if (fiBlockSize > 0)
            ReadFileExactAt(0, PhysicalBlockSize(), buffer);
        if (fiQumraVersion > qmEngineVersion)
            result = EqmBaseException::qmSetMessage(
                15415,
                u"Table \"%s\" was created with version %5.4f of QumraDB, which is newer than this server's "
                u"version (%5.4f).",
                {FileName(), fiQumraVersion / 10000.0, qmEngineVersion / 10000.0});
        else
        {
            fiMaxBlocks = uint32_t(std::min<int64_t>(0xFFFFFFFF, CalcMaxFileSize() >> BlockShift()));
            if (!fiEncryptionEngineName.empty())
                result = EqmBaseException::qmSetMessage(15503, u"Unknown %s engine: \"%s\"",
                                                        {u"encryption", fiEncryptionEngineName});
        }
    }
    catch (...)
    {
        qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
        qmBlockPoolDisposeDirect(pool, buffer);
        throw;
    }
    if (result != 0)
        qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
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

void TqmBlockAccess::DirtyBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans, PqmBlock& aModifiableBlock)
{
    baFile->fiBufMgr->DirtyBlock(baFile, aBlockNumber, aTrans, aModifiableBlock);
}

bool TqmBlockAccess::ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans)
{
    if (aBlockNumber == 0)
        return false;
    TqmBufferManagerLock lock(baFile->fiBufMgr);
    if (aTrans && baFile->fiTrans == aTrans)
        return aBlockNumber < baFile->fiTransUsedBlocks;
    return aBlockNumber < baFile->fiUsedBlocks;
}

bool TqmBlockAccess::ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseFileHeaderAccess* aHeaderAccess)
{
    if (aBlockNumber == 0)
        return false;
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
    if (baID != 0)
        throw EqmBaseFileException(12289, u"ChangePassword is only allowed for the root table");
    if (!baFile->fiEncryptionEngine)
        throw EqmBaseFileException(12289, u"ChangePassword is only supported for tables with an encryption engine");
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

TqmBaseFileHeaderAccess::TqmBaseFileHeaderAccess(TqmBaseTransaction*, bool aMarkDirty, TqmBlockAccess* aBlockAccess)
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
        bfhaMainHeader = bfhaHeaderFile->fiHeaderAccessFactory->CreateFileHeaderAccess(aTrans, bfhaIsDirty, main);
    LoadHeader(aTrans);
}

void TqmBaseFileHeaderAccess::LoadHeader(TqmBaseTransaction* aTrans)
{
    Header = bfhaBlockAccess->GetBlock(aTrans, bfhaBlockAccess->HeaderBlock(), bfhaBlockAccess->ID(), bfhaIsDirty,
                                       bfhaRelease);
}

void TqmBaseFileHeaderAccess::MarkDirty(TqmBaseTransaction* aTrans)
{
    if (bfhaIsDirty)
        return;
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

namespace {

struct TqmSignatureLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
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
                                                                              PqmBlock aHeader, TqmBaseFile* aFile)
{
    TqmBlockSignature key = aSignature != 0 ? aSignature : qmBlockSignature(aHeader);
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(key, empty);
    if (empty)
        throw EqmFileHeaderAccessException(15414);
    if (!cls)
        throw EqmFileHeaderAccessException(9992, u"\"%s\" is not a QumraDB formatted file, or its file header is corrupt",
                                           {aFile->fiName});
    return cls->Create(aSignature, aHeader, aFile);
}

void TqmBaseFileHeaderAccessFactory::CheckValid(TqmBlockSignature aHeaderSignature, bool aForBuild)
{
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(aHeaderSignature, empty);
    if (empty)
        throw EqmFileHeaderAccessException(15414);
    if (!cls)
        throw EqmFileHeaderAccessException(15504);
    if (cls->CheckValidForDictionary)
        cls->CheckValidForDictionary(aForBuild);
}

int32_t TqmBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(TqmBlockSignature aSignature)
{
    bool empty;
    const TqmFileHeaderAccessFactoryClass* cls = FindClass(aSignature, empty);
    if (empty)
        throw EqmFileHeaderAccessException(15414);
    if (!cls)
        throw EqmFileHeaderAccessException(15504);
    return cls->GetAdditionalReservedSpace ? cls->GetAdditionalReservedSpace() : 0;
}

void TqmBaseFileHeaderAccessFactory::InitChecksum(PqmBlock, bool)
{
}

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
        throw EqmFileHeaderAccessException(8962, u"Block %d is identified as block %d in the block header in file \"%s\"",
                                           {int64_t(aBlockNum), int64_t(stored), bfhafFile->fiName});
}

void TqmBaseFileHeaderAccessFactory::VerifyID(PqmBlock aBlock, TqmBlockNumber aBlockNum, int32_t aID)
{
    TqmBlockNumber stored = qmBlockNumberOf(aBlock);
    if (stored == aBlockNum || (aID == 0 && stored == 0))
        return;
    throw EqmFileHeaderAccessException(8962, u"Block %d is identified as block %d in the block header in file \"%s\"",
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
// Flush list

TqmFlushList::TqmFlushList()
{
    flList.reserve(32);
}

void TqmFlushList::Prepare(TqmBaseTransaction* aTrans, bool aIsWTCommit)
{
    TqmBufferManager* bm = aTrans->TransBufferManager();
    TqmBufferManagerLock lock(bm);
    flLSN = aTrans->LSN();
    try
    {
        for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        {
            if (file->IsTemporary())
                continue;
            // Block 0 of every changed file carries the LSN of the last transaction that changed it.
            if (TqmReadOnlyBlock* zero = file->fiBlockZero)
            {
                if (zero->LSN() < aTrans->LSN())
                {
                    zero->MakeDirty(aTrans);
                    bm->CommitBlock(zero, aIsWTCommit);
                }
            }
            else
            {
                TqmReleaseMethod release;
                PqmBlock block = bm->GetBlock(file, aTrans, 0, true, release);
                release.Release(block);
                bm->CommitBlock(file->fiBlockZero, aIsWTCommit);
            }
            file->PrepareFlushFile();
            flList.push_back(file);
        }
    }
    catch (...)
    {
        // The commit is taken back: every file reads its older content again.
        flList.clear();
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
    if (!aIsWTCommit)
        while (aTrans->btTransFileListHead)
            bm->FileLeavesTransaction(aTrans->btTransFileListHead);
}

bool TqmFlushList::Flush(bool aForceFailSafe)
{
    bool ok = true;
    if (flReplicationLog)
        flReplicationLog->BeginTrans(flLSN);
    for (TqmBaseFile* file : flList)
    {
        try
        {
            file->FlushFile(aForceFailSafe, flReplicationLog);
        }
        catch (const Exception& e)
        {
            // The commit is visible already: the file is refused further changes instead of
            // reporting a failure for a change others see, and its unwritten rest is never written
            // out of order later. Recovery at the next open restores it.
            ok = false;
            file->MarkFailed(e.Message());
        }
        catch (const std::exception&)
        {
            ok = false;
            file->MarkFailed(u"unexpected error");
        }
    }
    if (flReplicationLog)
        flReplicationLog->EndTrans();
    return ok;
}

// ---------------------------------------------------------------------------------------------------
// Transactions

TqmBaseTransactionLevel::TqmBaseTransactionLevel(TqmBaseTransaction* aTrans)
    : tlPrev(aTrans->btTransLevelsTail), tlLevel(tlPrev ? tlPrev->tlLevel + 1 : 0), tlTransaction(aTrans)
{
    aTrans->btTransLevelsTail = this;
}

TqmBaseTransactionLevel::~TqmBaseTransactionLevel()
{
    assert(tlModifiedBlocksHead == nullptr && tlLockCount == 0);
    if (tlTransaction->btTransLevelsTail == this)
        tlTransaction->btTransLevelsTail = tlPrev;
}

TqmBaseTransaction::TqmBaseTransaction(TqmBufferManager* aBufferManager, void* aOwningSession)
    : btBufferManager(aBufferManager), btOwningSession(aOwningSession), btLSN(aBufferManager->NextLSN())
{
    qmNew<TqmBaseTransactionLevel>(this);
}

TqmBaseTransaction::~TqmBaseTransaction()
{
    // A transaction freed with changes left takes them back, so no block points at it afterwards.
    if (btTransBlockListHead || btTransFileListHead)
    {
        try
        {
            btBufferManager->RollbackTransaction(this);
        }
        catch (...)
        {
        }
    }
    while (btTransLevelsTail)
        qmFree(btTransLevelsTail);
}

bool TqmBaseTransaction::Nested() const
{
    return btTransLevelsTail && (btTransLevelsTail->Level() > 0 || btTransLevelsTail->tlNestingCount > 0);
}

void TqmBaseTransaction::AddFile(TqmBaseFile* aFile)
{
    qmStorageAssert(aFile->fiTrans == nullptr, u"The file belongs to another transaction");
    aFile->fiTrans = this;
    aFile->fiTransLevel = btTransLevelsTail;
    aFile->fiTransPrev = btTransFileListTail;
    aFile->fiTransNext = nullptr;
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
}

// ---- commit and rollback (the buffer manager's part)

void TqmBufferManager::FileLeavesTransaction(TqmBaseFile* aFile)
{
    if (aFile->fiTrans)
        aFile->fiTrans->RemoveFile(aFile);
}

void TqmBufferManager::CommitBlock(TqmReadOnlyBlock* aBlock, bool)
{
    TqmModifiedBlock* version = aBlock->robBlockListTail;
    qmStorageAssert(version && !version->mbPrev && version->mbTransLevel->Level() == 0,
                    u"Only outermost versions can be committed here");
    TqmBaseFile* file = aBlock->robFile;
    TqmBaseTransaction* trans = aBlock->robTrans;
    const bool discarded = version->mbDiscarded;
    // No snapshot needs the image being replaced.
    aBlock->robLastLSN = 0;
    TqmCacheBlock* image = version->ReleaseCacheBlock(false);
    if (image)
        image->SetWriteProtected(true);
    aBlock->SetCacheBlock(image);
    aBlock->robBlockListTail = nullptr;
    qmFree(version);
    trans->RemoveDirtyBlock(aBlock);
    aBlock->robTrans = nullptr;
    if (!image)
    {
        aBlock->robNew = true;
        return;
    }
    if (!file->IsTemporary())
        file->WriteBlock(aBlock);
    if (!discarded)
        aBlock->robNew = false;
    if (aBlock->robBlockNum == 0 && file->fiHeaderAccessFactory)
        file->fiUsedBlocks = file->fiHeaderAccessFactory->GetUsedBlocks(image->Block());
}

void TqmBufferManager::CommitOutermost(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit)
{
    if (!(aTrans->btState & (1u << tsSnapshot)))
    {
        bmTransCommitCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransCommit, 1);
    }
    // Every image is checked before anything changes, so a bad block fails the whole commit.
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
    {
        TqmModifiedBlock* version = block->robBlockListTail;
        if (version->CacheBlock())
            block->ValidateImage(version->CacheBlock()->Block());
    }
    for (TqmBaseFile* file = aTrans->btTransFileListHead; file; file = file->fiTransNext)
        file->fiUsedBlocksBeforeCommit = file->fiUsedBlocks;
    aFlushList->SetReplicationLog(bmReplicationLog);
    while (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead)
    {
        bool newOfTemporary = block->robNew && block->robFile->IsTemporary();
        CommitBlock(block, aIsWTCommit);
        if (newOfTemporary)
            block->CheckedEvict(false);
    }
    aFlushList->Prepare(aTrans, aIsWTCommit);
}

void TqmBufferManager::CommitTransaction(TqmBaseTransaction* aTrans, TqmFlushList* aFlushList, bool aIsWTCommit)
{
    if (!aTrans)
        return;
    TqmFlushList* own = nullptr;
    {
        TqmBufferManagerLock lock(this);
        qmStorageAssert(!aTrans->Nested(), u"Nested transaction levels are not supported by this transaction base");
        if (!aFlushList)
            aFlushList = own = qmNew<TqmFlushList>();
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
        own->Flush(false);
        qmFree(own);
    }
}

void TqmBufferManager::RollbackBlock(TqmReadOnlyBlock* aBlock)
{
    while (TqmModifiedBlock* version = aBlock->robBlockListTail)
    {
        aBlock->robBlockListTail = version->mbPrev;
        qmFree(version);
    }
    aBlock->robTrans->RemoveDirtyBlock(aBlock);
    aBlock->robTrans = nullptr;
    if (aBlock->robNew && aBlock->Removable())
        DestroyReadOnlyBlock(aBlock);
}

void TqmBufferManager::RollbackTransaction(TqmBaseTransaction* aTrans)
{
    if (!aTrans)
        return;
    TqmBufferManagerLock lock(this);
    qmStorageAssert(!aTrans->Nested(), u"Nested transaction levels are not supported by this transaction base");
    if (!(aTrans->btState & (1u << tsSnapshot)))
    {
        bmTransRollbackCount.fetch_add(1, std::memory_order_relaxed);
        qmCountSessionStat(bmsTransRollback, 1);
    }
    while (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead)
        RollbackBlock(block);
    while (aTrans->btTransFileListHead)
        FileLeavesTransaction(aTrans->btTransFileListHead);
    Trim(true, true);
}

} // namespace qm
