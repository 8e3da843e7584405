// The files of the buffer manager, block access, header access and its factories, and the release
// list.

#include "storage/qmsrBufferManager.h"

#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrFileHandling.h"

#include "foundation/qmllUtils.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Files

TqmBaseFile::TqmBaseFile() : fiQumraVersion(qmEngineVersion) {}

// The file owns its encryption engine and its header access factory, so both go with it. fiBufMgr
// is only pointed to and is left alone.
TqmBaseFile::~TqmBaseFile()
{
    qmFreeAndNil(fiEncryptionEngine);
    qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
}

// Creates the object through a class function held in one of two globals, chosen by aForTable.
// That global must be set before the first call, or the assertion fires. The caller owns the
// result.
TqmBaseFile* TqmBaseFile::Alloc(bool aForTable, const std::u16string& aName, TqmBufferManager* aBufMgr)
{
    TqmFileInfoClass cls = aForTable ? TableFileInfoClass.load() : DefaultFileInfoClass.load();
    qmStorageAssert(cls != nullptr,
                    aForTable ? u"TableFileInfoClass not defined" : u"DefaultFileInfoClass not defined");
    TqmBaseFile* file = cls();
    // The object exists before its strings are filled in, and copying or expanding a name can
    // throw. Without the catch the half-set file would leak.
    try
    {
        // fiName keeps the name as it was given, while fiPath gets its folder: "/data/a.tbl" gives
        // "/data/", and a bare "a.tbl" is expanded before its folder is cut out.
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

// Keeps the trailing slash, so a file name can be appended directly: "/data/a.tbl" gives "/data/",
// and "/data/" stays as it is. A name without a slash gives an empty string.
std::u16string TqmBaseFile::NormalisedFolder(const std::u16string& aName)
{
    size_t slash = aName.find_last_of(u'/');
    if (slash == std::u16string::npos) return {};
    return aName.substr(0, slash + 1);
}

// Resolves a name against this file's folder, not the current one. Blanks and control characters
// are trimmed from both ends first: with fiPath "/data/", " b.tbl " becomes "/data/b.tbl". An
// absolute name is only trimmed, and a blank one gives the folder itself.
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

void TqmBaseFile::NoteChange()
{
    // One clock for every file of the process: a stamp is never seen on two file objects.
    static std::atomic<uint64_t> clock{0};
    // fetch_add returns the value before the increment, so the first stamp is 1, which keeps a
    // stamp apart from the clock's starting 0. Relaxed order is enough to make stamps unique; the
    // release store lets a reader that acquires the stamp also see what was written before it.
    fiChanges.store(clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Only the last part of fiName is appended, because fiPath already holds the folders. For
// "sub/a.tbl" opened in "/cur", fiPath is "/cur/sub/", and appending the whole name would repeat
// "sub".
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

// The shift drops an incomplete block at the end: with a shift of 12, a file of 10000 bytes counts
// 2 blocks. The cap keeps a huge size from wrapping around in 32 bits.
uint32_t TqmBaseFile::PhysicalBlockCount()
{
    return uint32_t(std::min<int64_t>(FileSize() >> BlockShift(), 0xFFFFFFFF));
}

// The reason is stored before the flag in both branches, so a thread that acquires the flag finds
// the text complete. A file without a buffer manager has no lock to take and no write queue to
// drop.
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

// Reports a failure recorded by MarkFailed or TakeBackUnwritten, with the stored reason in the
// brackets of the message. It has to run before a change is begun, since it undoes nothing.
void TqmBaseFile::CheckNotFailed() const
{
    if (Failed())
        throw EqmBaseFileException(9218,
                                   u"File \"%s\" takes no further changes: blocks of a commit could not be "
                                   u"written (%s). Open it again to recover it.",
                                   {FileName(), fiFailReason});
}

// The default writes the cached image as it stands. The result is separate from aImage so that an
// override can hand back a different buffer and leave the cached one untouched.
const void* TqmBaseFile::PrepareWrite(TqmReadOnlyBlock*, PqmBlock aImage)
{
    return aImage;
}

// Undoes the queued blocks of a failed commit under the buffer manager's lock. Each block is
// either destroyed, stripped of its image or, if still in use, left pinned, which fails the whole
// file. The queue is empty on return.
void TqmBaseFile::TakeBackUnwritten(std::vector<TqmReadOnlyBlock*>& aQueue)
{
    TqmBufferManagerLock lock(fiBufMgr);
    NoteTakeBack();
    // A block may be queued more than once. Sorting brings its entries together so that unique can
    // drop the repeats; otherwise a second visit could touch a block that the first had destroyed.
    std::sort(aQueue.begin(), aQueue.end());
    aQueue.erase(std::unique(aQueue.begin(), aQueue.end()), aQueue.end());
    bool stuck = false;
    for (TqmReadOnlyBlock* block : aQueue)
    {
        // The unwritten mark pins the block, so it is taken off before the block is asked whether
        // it can be removed. The last branch below puts it back.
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
            // Somebody still holds, loads, changes or waits for this block, so its image cannot be
            // pulled away. Pinned again, it cannot be dropped and reread as if nothing had
            // happened.
            block->SetUnwritten(true);
            stuck = true;
        }
    }
    aQueue.clear();
    // One stuck block is enough to fail the file, but the loop finishes first so that the others
    // are still taken back. The fields are set directly because the lock is already held here.
    if (stuck)
    {
        fiFailReason = u"a failed commit could not be taken back";
        fiFailed.store(true, std::memory_order_release);
    }
}

// Sets up block 0 of a new file: the block is added, the factory is made for aSignature, and then
// the encryption engine is attached to the header. The result is the engine step's code, where
// ReadHeader treats anything but 0 as failure.
uint32_t TqmBaseFile::AddHeader(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords,
                                TqmBlockSignature aSignature)
{
    fiBufMgr->NoteAttached(this);
    TqmReleaseMethod release;
    PqmBlock header = fiBufMgr->AddBlock(this, aTrans, 0, release);
    uint32_t result;
    try
    {
        // The member is null while the new factory is being made. If CreateFactory throws, the
        // destructor then finds null and not a pointer already freed.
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
        // AddBlock handed over a reference to the header block. It is given back exactly once,
        // here on failure or below on success.
        release.Release(header);
        throw;
    }
    release.Release(header);
    return result;
}

// Opens an existing file from its header block. Failure comes in two forms: an exception, or a
// nonzero result for a newer version or a refusal by the engine step. Either way no factory
// remains, so header access must not be used afterwards.
uint32_t TqmBaseFile::ReadHeader(const TqmUnicodeStrings& aPasswords, bool& aIsReadOnly)
{
    aIsReadOnly = false;
    qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
    // The block size is unknown until the header has been read, so the buffer comes from the 64k
    // pool and not from one matching the file.
    TqmBlockPool pool = qmCommittedBlockPool(qmbs64k);
    PqmBlock buffer = static_cast<PqmBlock>(qmBlockPoolAlloc(pool));
    uint32_t result = 0;
    try
    {
        // The first 4096 bytes are enough to pick the factory by signature. Once the factory has
        // been made and fiBlockSize is above zero, the header is read again at its full physical
        // size.
        ReadFileExactAt(0, 4096, buffer);
        fiHeaderSignature = qmBlockSignature(buffer);
        // Passing 0 makes CreateFactory take the signature from the buffer, whereas AddHeader
        // names the one it wants.
        fiHeaderAccessFactory = TqmBaseFileHeaderAccessFactory::CreateFactory(0, buffer, this);
        if (fiBlockSize > 0) ReadFileExactAt(0, PhysicalBlockSize(), buffer);
        // The constructor presets fiQumraVersion to the engine's own version, so this holds only
        // if a newer one has been set since. The field counts in ten-thousandths: 45100 prints as
        // 4.5100.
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
    // A refused file must end up like one that threw: without a factory.
    if (result != 0) qmFree(std::exchange(fiHeaderAccessFactory, nullptr));
    qmBlockPoolDisposeDirect(pool, buffer);
    return result;
}

// Walks the file from block 0 upward, passing each block to whichever callback is set. All blocks
// share one buffer, so a callback must copy whatever it wants to keep. The count is taken once, so
// blocks added during the walk are not visited.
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
            auto read = [&]
            {
                // Cleared on every attempt, so neither the previous block nor a failed first read
                // leaves bytes behind. A raw read never fills it.
                cookie.clear();
                // The block number is widened before the shift: with 4096-byte blocks, block
                // 1048576 starts at 4 GiB, which 32 bits cannot hold.
                if (aRaw)
                    ReadFileExactAt(int64_t(n) << BlockShift(), size, buffer);
                else
                    ReadDecryptFileExactAt(int64_t(n) << BlockShift(), size, buffer, cookie);
            };
            try
            {
                read();
            }
            catch (const Exception&)
            {
                // A read that failed may have met a passing fault: once more before the block counts as
                // unreadable (a recovery would leave its records behind and still succeed).
                try
                {
                    read();
                }
                catch (const Exception&)
                {
                    // An unreadable block does not end the walk; the callback gets null with the
                    // block's number and must be ready for it. An exception thrown by the callback
                    // itself is not caught here and does end the walk.
                    block = nullptr;
                }
            }
            TqmBlockIteratorResult r = birContinue;
            if (aCookieIterator)
                r = aCookieIterator(aCookie, n, block, cookie);
            else if (aIterator)
                r = aIterator(aCookie, n, block);
            // Only birStop ends the walk early, and it is passed on so the caller can tell a
            // stopped walk from a complete one.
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

// Skips decryption, so the callback sees the bytes as they are stored in the file.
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

// On success the caller holds a reference and must give it back through aReleaseMethod. If the
// identity check fails, Verified has already released the block before the exception arrives.
PqmBlock TqmBlockAccess::GetBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, int32_t aID,
                                  bool aMarkDirty, TqmReleaseMethod& aReleaseMethod)
{
    return Verified(baFile->fiBufMgr->GetBlock(baFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod),
                    aBlockNumber, aID, aReleaseMethod);
}

PqmBlock TqmBlockAccess::GetBlockInFile(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber, int32_t aID,
                                        bool aMarkDirty, TqmReleaseMethod& aReleaseMethod)
{
    PqmBlock block =
        baFile->fiBufMgr->GetBlockInFile(baFile, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod);
    // Null is an ordinary answer here and carries no reference, so it must bypass the check, which
    // reads the block's header.
    return block ? Verified(block, aBlockNumber, aID, aReleaseMethod) : nullptr;
}

// Takes over the reference while it checks: either the block is returned still held, or it is
// released and the exception goes on. Callers therefore need no cleanup of their own.
PqmBlock TqmBlockAccess::Verified(PqmBlock aBlock, TqmBlockNumber aBlockNumber, int32_t aID,
                                  TqmReleaseMethod& aReleaseMethod)
{
    try
    {
        baFile->fiHeaderAccessFactory->VerifyID(aBlock, aBlockNumber, aID);
    }
    catch (...)
    {
        aReleaseMethod.Release(aBlock);
        throw;
    }
    return aBlock;
}

// The block pointer is passed by reference and may be a different one afterwards, so go on with
// aModifiableBlock and not with an earlier copy.
void TqmBlockAccess::DirtyBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans,
                                PqmBlock& aModifiableBlock)
{
    baFile->fiBufMgr->DirtyBlock(baFile, aBlockNumber, aTrans, aModifiableBlock);
}

// Block 0 holds the file header and never counts as valid here. With 10 used blocks, as this
// transaction sees them, 1 to 9 are valid and 10 is not.
bool TqmBlockAccess::ValidBlock(TqmBlockNumber aBlockNumber, TqmBaseTransaction* aTrans)
{
    return aBlockNumber != 0 && aBlockNumber < UsedBlocks(aTrans);
}

uint32_t TqmBlockAccess::UsedBlocks(TqmBaseTransaction* aTrans)
{
    TqmBufferManagerLock lock(baFile->fiBufMgr);
    return baFile->fiBufMgr->UsedBlocksSeenBy(baFile, aTrans);
}

// With a header access the limit is the count in that header; without one it is the file's current
// count, read under the lock because other threads may change it.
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

// Each call makes a new object that keeps its header block referenced until it is freed, so the
// caller should free it with qmFree as soon as it is done.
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
    // Opened as dirty, because the new password is recorded by changing the header within aTrans.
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

// Tries the passwords in order against the header as aTrans sees it and stops at the first the
// engine adopts. It says nothing if none fits, and returns quietly where ChangePassword would
// throw.
void TqmBlockAccess::RestorePassword(TqmBaseTransaction* aTrans, const TqmUnicodeStrings& aPasswords)
{
    TqmBaseEncryptionEngine* engine = baFile->fiEncryptionEngine;
    if (baID != 0 || !engine) return;
    TqmBaseFileHeaderAccess* access = HeaderAccess(aTrans, false);
    try
    {
        const uint8_t* header = baFile->fiHeaderAccessFactory->GetEncryptionEngineHeader(access->Header);
        for (const std::u16string& password : aPasswords)
            if (engine->AdoptPassword(header, password)) break;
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

// For a nested table the main table's header is opened first, with the same dirty flag. That goes
// through the factory, which calls Open again, so the chain runs up to the access without a main.
// If LoadHeader throws, the destructor frees what was opened.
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

// Goes from reading to changing, never back. The block is fetched again and Header may move, so
// pointers into the old header are invalid afterwards. The flag is set before LoadHeader because
// LoadHeader passes it on. The main header keeps the mode it was opened with.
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

// Orders signatures without regard to ASCII case, so "abcd" and "ABCD" are one key. The bytes are
// compared as unsigned; 'a' (97) is taken as 65, and bytes outside a to z stay as they are.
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
    // Made on first use and never freed, so static constructors and destructors elsewhere can
    // register and unregister in whatever order they run.
    static auto* registry = new TqmFactoryRegistry;
    return *registry;
}

// The lowest byte becomes the first character: 0x44434241 gives "ABCD".
std::string SignatureKey(TqmBlockSignature aSignature)
{
    std::string key(4, ' ');
    for (int i = 0; i < 4; ++i)
        key[i] = char((aSignature >> (8 * i)) & 0xFF);
    return key;
}

// aRegistryEmpty lets callers tell "no format registered at all" from "this signature is unknown".
// The pointer is used after the lock is gone, so a registered class must outlive every lookup that
// may return it.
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
    // emplace leaves an existing entry in place, so the first registration stands and the second
    // throws, also when the two differ only in case.
    if (!r.Classes.emplace(SignatureKey(aSignature), aClass).second)
        throw EStringListError(std::u16string(SDuplicateString));
}

// Removes every signature registered for this class, and does nothing if there is none.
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
    // A signature of 0 means "whatever the header says". Create still receives the original
    // aSignature, so a factory can tell a header being made from one being read.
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
    // The hook is optional; a class without it accepts every dictionary use. An unknown signature
    // gives 15504 here, since there is no file to name as in CreateFactory.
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

// An empty registry simply answers false here, where the other lookups throw.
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
    // The factory reads headers on behalf of one file, so a block access of another file would be
    // checked by the wrong rules.
    qmStorageAssert(aBlockAccess->_File() == bfhafFile, u"The block access belongs to another file");
    TqmBaseFileHeaderAccess* access = NewHeaderAccess(aTrans, aMarkDirty, aBlockAccess);
    try
    {
        // Construction and opening are separate steps: Open fetches blocks and can throw, and by
        // then the object is complete, so freeing it also gives back what it had fetched.
        access->Open(aTrans);
    }
    catch (...)
    {
        qmFree(access);
        throw;
    }
    return access;
}

// The strict check: the number stored in the block must match, with no exception for 0 as in
// VerifyID.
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
    // For ID 0 a stored number of 0 is accepted too. Asked for block 7 with ID 0, a stored 7 or 0
    // passes; with ID 3 only 7 does.
    if (stored == aBlockNum || (aID == 0 && stored == 0)) return;
    throw EqmFileHeaderAccessException(
        8962, u"Block %d is identified as block %d in the block header in file \"%s\"",
        {int64_t(aBlockNum), int64_t(stored), bfhafFile->fiName});
}

int32_t TqmBaseFileHeaderAccessFactory::GetID(PqmBlock)
{
    return 0;
}

// Null stands for a format without an encryption header. One that supports encryption must
// override this, because RestorePassword hands the result to the engine.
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
    // Gives back whatever is still listed when the list goes out of scope, also when an exception
    // is on its way.
    Release();
}

// From here on the list gives the block back with its stored release method, so the caller must
// not release it as well.
void TqmReleaseList::Add(PqmBlock aBlock, const TqmReleaseMethod& aMethod)
{
    rlItems.push_back({aBlock, aMethod});
}

void TqmReleaseList::Release()
{
    // The items are moved out first, so the list is already empty while blocks are released. A
    // second call, such as the destructor's, then finds nothing to release twice.
    std::vector<Item> items;
    items.swap(rlItems);
    for (Item& item : items)
        item.Method.Release(item.Block);
}

} // namespace qm
