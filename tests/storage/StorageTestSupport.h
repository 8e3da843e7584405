#pragma once
// Shared set-up of the storage tests: the in-memory file system, the storage units, a buffer manager,
// a transaction that commits the way the server engine does, and table files filled with blocks whose
// content tells which block of which file they are.

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrChunkedTempStorage.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmsrStorageUnits.h"
#include "storage/qmseBaseHeap.h"
#include "storage/qmseHeaderAccess.h"

#include "platform/ForwardingFileSystem.h"
#include "platform/TestFileSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace qm::test
{

inline constexpr TqmBlockSignature cTestSignature = qmMakeSignature("TEST");

// Commits and rolls back as the server engine does: a nested level ends with its own commit or
// rollback; the outermost commit goes under the lock into a flush list, then the flush outside it.
class TestTransaction : public TqmBaseTransaction
{
  public:
    explicit TestTransaction(TqmBufferManager* aBufferManager, bool aIsSnapshot = false)
        : TqmBaseTransaction(aBufferManager, nullptr, aIsSnapshot)
    {
    }

    void Commit() override
    {
        TqmBufferManager* bm = TransBufferManager();
        if (Nested())
        {
            if (!TransLevel()->StopNested()) return;
            bm->CommitTransaction(this, nullptr, false);
            qmFree(TransLevel());
            if (WriteThroughCommit() && !Nested())
            {
                SetWriteThroughCommit(false);
                bm->CommitTransaction(this, nullptr, true);
            }
            return;
        }
        TqmFlushList list;
        bm->CommitTransaction(this, &list, false);
        LastFlushOk = list.Flush(FailSafe);
        LastFailReason = list.FailReason();
    }
    void Rollback() override
    {
        if (Nested())
        {
            // An absorbed level cannot be undone alone.
            if (!TransLevel()->StopNested())
            {
                TransLevel()->MarkCorrupted();
                return;
            }
            TransBufferManager()->RollbackTransaction(this);
            qmFree(TransLevel());
            return;
        }
        TransBufferManager()->RollbackTransaction(this);
    }

    bool FailSafe = true;
    bool LastFlushOk = true;
    std::u16string LastFailReason;
};

// Runs aWork in aTrans and commits it; False, with the transaction rolled back (its own errors passed
// over), when the work or the commit failed, as they do once the power is cut.
inline bool CommitOrRollBack(TestTransaction& aTrans, const std::function<void()>& aWork)
{
    bool ok = false;
    try
    {
        aWork();
        aTrans.Commit();
        ok = aTrans.LastFlushOk;
    }
    catch (const Exception&)
    {
    }
    if (ok) return true;
    try
    {
        aTrans.Rollback();
    }
    catch (const Exception&)
    {
    }
    return false;
}

// A file system that calls a hook before and after every write, size change, sync, folder sync and
// delete, and otherwise passes every call on (crash tests cut the power or kill the process from it).
class HookedFileSystem final : public ForwardingFileSystem
{
  public:
    using Hook = std::function<void(FileOp aOp, const std::u16string& aPath, bool aAfter)>;

    HookedFileSystem(FileSystem& aInner, Hook aHook) : ForwardingFileSystem(aInner), fHook(std::move(aHook))
    {
    }

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return std::make_unique<HookedFile>(*this, fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags));
    }
    void DeleteFile(const std::u16string& aPath) override
    {
        fHook(FileOp::Delete, aPath, false);
        fInner.DeleteFile(aPath);
        fHook(FileOp::Delete, aPath, true);
    }
    void SyncDirectory(const std::u16string& aFolder) override
    {
        fHook(FileOp::SyncDirectory, aFolder, false);
        fInner.SyncDirectory(aFolder);
        fHook(FileOp::SyncDirectory, aFolder, true);
    }

  private:
    class HookedFile final : public ForwardingFile
    {
      public:
        HookedFile(HookedFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        void WriteAt(uint64_t aOffset, const void* aBuffer, size_t aCount) override
        {
            fFs.fHook(FileOp::Write, Path(), false);
            fInner->WriteAt(aOffset, aBuffer, aCount);
            fFs.fHook(FileOp::Write, Path(), true);
        }
        void SetSize(uint64_t aSize) override
        {
            fFs.fHook(FileOp::SetSize, Path(), false);
            fInner->SetSize(aSize);
            fFs.fHook(FileOp::SetSize, Path(), true);
        }
        void Sync() override
        {
            fFs.fHook(FileOp::Sync, Path(), false);
            fInner->Sync();
            fFs.fHook(FileOp::Sync, Path(), true);
        }

      private:
        HookedFileSystem& fFs;
    };

    Hook fHook;
};

// Hooks of crash tests that cut at the syncs of files and folders: one counts them while aCounting is
// set; the other cuts the power, with the process dying, at the aCut-th sync after aArmed was set (and
// disarms itself), raising the I/O error the dead process would not outlive. The cut falls just before
// that sync, or just after it with aAfterSync; a non-zero aSeed makes it a harsh cut.
inline HookedFileSystem::Hook qmCountSyncs(const bool& aCounting, uint64_t& aSyncs)
{
    return [&aCounting, &aSyncs](FileOp aOp, const std::u16string&, bool aAfter)
    {
        if (aCounting && !aAfter && (aOp == FileOp::Sync || aOp == FileOp::SyncDirectory)) ++aSyncs;
    };
}

inline HookedFileSystem::Hook qmCutPowerAtSync(TestFileSystem& aFs, bool& aArmed, uint64_t aCut,
                                               bool aAfterSync = false, uint64_t aSeed = 0)
{
    auto seen = std::make_shared<uint64_t>(0);
    return
        [&aFs, &aArmed, aCut, aAfterSync, aSeed, seen](FileOp aOp, const std::u16string& aPath, bool aAfter)
    {
        if (!aArmed || (aOp != FileOp::Sync && aOp != FileOp::SyncDirectory)) return;
        if (!aAfter) ++*seen;
        if (*seen != aCut || aAfter != aAfterSync) return;
        aArmed = false;
        TestFileSystem::PowerCutMode mode;
        mode.ProcessDies = true;
        mode.Seed = aSeed;
        aFs.PowerCut(mode);
        FileSystem::RaiseError(EIO, u"Sync", aPath);
    };
}

// Randomised tests run a few seconds in CI; QM_TEST_SCALE multiplies their rounds for long local runs,
// and QM_TEST_SEED fixes the seed they start from (each prints the seed of a failing round).
inline int ScaledRounds()
{
    const char* scale = std::getenv("QM_TEST_SCALE");
    const int value = scale ? std::atoi(scale) : 1;
    return value > 0 ? value : 1;
}
inline uint32_t TestSeed(uint32_t aDefault)
{
    const char* seed = std::getenv("QM_TEST_SEED");
    return seed ? uint32_t(std::strtoul(seed, nullptr, 10)) : aDefault;
}

// A text as a quoted literal of SQL and of filter texts, its quotes doubled.
inline std::u16string Quoted(std::u16string_view aText)
{
    std::u16string quoted = u"'";
    for (char16_t c : aText)
    {
        quoted += c;
        if (c == u'\'') quoted += u'\'';
    }
    return quoted + u"'";
}

// Expects a call to raise an engine exception with this code; returns its message.
inline std::u16string ExpectCode(uint32_t aCode, const std::function<void()>& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), aCode) << e.what();
        return e.Message();
    }
    ADD_FAILURE() << "no exception, expected code " << aCode;
    return {};
}

inline bool Contains(const std::u16string& aText, std::u16string_view aPart)
{
    return aText.find(aPart) != std::u16string::npos;
}

// A heap's owner as the tests make one: it keeps the heap's first management block in a header section
// "HEAP" of its own and counts the data blocks it is told of.
class SectionHeapHandler : public TqmHeapHeaderHandler
{
  public:
    void DataBlockAdded(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override { ++Added; }
    void DataBlockRemoved(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override { ++Removed; }
    uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeader) override
    {
        return qmGetCardinal(aHeader->Header, aHeader->RegisterHeaderSection("HEAP", 4, false, false));
    }
    void SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeader, uint32_t aValue) override
    {
        qmPutCardinal(aHeader->Header, aHeader->RegisterHeaderSection("HEAP", 4, true, true), aValue);
    }
    // Makes the section (an empty heap) through the heap's own block access, in aTrans.
    static void MakeSection(TqmBlockAccess* aHeapAccess, TqmBaseTransaction* aTrans)
    {
        std::unique_ptr<TqmBaseFileHeaderAccess> header(aHeapAccess->HeaderAccess(aTrans, true));
        qmPutCardinal(header->Header, header->RegisterHeaderSection("HEAP", 4, true, false), 0);
    }
    static inline int Added = 0;
    static inline int Removed = 0;
};

// The byte every payload byte of a test block holds.
inline uint8_t PatternByte(uint32_t aFileTag, TqmBlockNumber aBlock, uint32_t aRound = 0)
{
    return uint8_t(aFileTag * 31 + aBlock * 7 + aRound * 13 + 1);
}

// A test block: its header, aFill in every payload byte, owner ID 0.
inline void FillTestBlock(TqmBaseFile* aFile, PqmBlock aBlock, TqmBlockNumber aNumber, uint8_t aFill)
{
    std::memset(aBlock + qmBlockHeaderSize, aFill, aFile->fiBlockSizeBytes - qmBlockHeaderSize);
    qmPutCardinal(aBlock, 0, cTestSignature);
    qmPutCardinal(aBlock, 4, aNumber);
    qmPutInteger(aBlock, aFile->fiBlockSizeBytes, 0);
}

// Owns an engine object until the end of a scope.
struct FreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
template <class T> using Owned = std::unique_ptr<T, FreeObject>;

// Writes a test block (new, or the existing one made dirty) holding aFill.
inline void WriteTestBlock(TqmBufferManager* aBm, TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                           TqmBlockNumber aBlock, uint8_t aFill, bool aNew)
{
    TqmReleaseMethod release;
    PqmBlock block = aNew ? aBm->AddBlock(aFile, aTrans, aBlock, release)
                          : aBm->GetBlock(aFile, aTrans, aBlock, true, release);
    FillTestBlock(aFile, block, aBlock, aFill);
    release.Release(block);
}

// Raises the used-block count in block 0 to aUsed (never lowers it).
inline void GrowUsedBlocks(TqmBufferManager* aBm, TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                           uint32_t aUsed)
{
    TqmReleaseMethod release;
    PqmBlock header = aBm->GetBlock(aFile, aTrans, 0, true, release);
    if (qmGetCardinal(header, qmhoUsedBlocks) < aUsed) qmPutCardinal(header, qmhoUsedBlocks, aUsed);
    release.Release(header);
}

class StorageFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qmStartStorageUnits();
        fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
        fFs.CreateDirectory(u"/db/");
        fBm = qmNew<TqmBufferManager>(u"/tmp/");
    }

    void TearDown() override
    {
        for (TqmBaseFile* file : fFiles)
            DropFile(file);
        fFiles.clear();
        qmFree(fBm);
        fScope.reset();
        qmStopStorageUnits();
    }

    // A new table file: block 0 in the current format, then aBlocks - 1 blocks carrying the pattern.
    TqmBaseFile* CreateTable(const std::u16string& aName, uint32_t aBlocks, TqmBlockSize aSize = qmbs4k,
                             uint32_t aTag = 1)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aName, fBm);
        fFiles.push_back(file);
        file->fiBlockSize = aSize;
        // Others may read it (the tests look at the bytes on disk).
        file->OpenFile(omReadWrite, smShareRead, false, true);
        TestTransaction trans(fBm);
        file->AddHeader(&trans, {}, qmSignatureV2);
        for (TqmBlockNumber n = 1; n < aBlocks; ++n)
            WriteNewBlock(file, &trans, n, PatternByte(aTag, n));
        SetUsedBlocks(file, &trans, aBlocks);
        trans.Commit();
        EXPECT_TRUE(trans.LastFlushOk);
        return file;
    }

    void WriteNewBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, uint8_t aFill)
    {
        WriteTestBlock(fBm, aFile, aTrans, aBlock, aFill, true);
    }

    void RewriteBlock(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, uint8_t aFill)
    {
        WriteTestBlock(fBm, aFile, aTrans, aBlock, aFill, false);
    }

    static void FillBlock(TqmBaseFile* aFile, PqmBlock aBlock, TqmBlockNumber aNumber, uint8_t aFill)
    {
        FillTestBlock(aFile, aBlock, aNumber, aFill);
    }

    void SetUsedBlocks(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, uint32_t aUsed)
    {
        TqmReleaseMethod release;
        PqmBlock header = fBm->GetBlock(aFile, aTrans, 0, true, release);
        qmPutCardinal(header, qmhoUsedBlocks, aUsed);
        release.Release(header);
    }

    // True when the block as seen without transaction carries the header and fill of aFill.
    bool BlockHolds(TqmBaseFile* aFile, TqmBlockNumber aBlock, uint8_t aFill,
                    TqmBaseTransaction* aTrans = nullptr)
    {
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(aFile, aTrans, aBlock, false, release);
        bool ok = qmBlockSignature(block) == cTestSignature && qmBlockNumberOf(block) == aBlock;
        for (uint32_t i = qmBlockHeaderSize; ok && i < aFile->fiBlockSizeBytes; ++i)
            ok = block[i] == aFill;
        release.Release(block);
        return ok;
    }

    // The file as the server engine opens an existing table.
    TqmBaseFile* OpenTable(const std::u16string& aName, TqmOpenMode aMode = omReadWrite)
    {
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aName, fBm);
        fFiles.push_back(file);
        file->OpenFile(aMode, smShared, false, false);
        TqmReleaseMethod release;
        PqmBlock header = nullptr;
        bool readOnly = false;
        uint32_t result = fBm->AddFile(file, nullptr, {}, false, release, header, readOnly);
        EXPECT_EQ(result, 0u);
        release.Release(header);
        return file;
    }

    // A power cut that kills the process, and the next process: nothing of the old one runs after the
    // cut (its journals stay as the cut left them).
    void CrashAndRestart()
    {
        fFs.PowerCut({0, true});
        Restart();
        fFs.Revive();
    }

    // A file's bytes as they are now.
    std::vector<uint8_t> FileBytes(const std::u16string& aName)
    {
        auto file = fFs.Open(aName, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        std::vector<uint8_t> data(file->Size());
        file->ReadAt(0, data.data(), data.size());
        return data;
    }
    // Replaces a file's bytes, durably.
    void PutFileBytes(const std::u16string& aName, const std::vector<uint8_t>& aData)
    {
        auto file = fFs.Open(aName, FileAccess::Write, FileShare::Shared, FileDisposition::CreateAlways);
        if (!aData.empty()) file->WriteAt(0, aData.data(), aData.size());
        file->Sync();
        fFs.SyncDirectory(aName.substr(0, aName.rfind(u'/') + 1));
    }

    // As after a process restart: every file detached and closed, a new buffer manager.
    void Restart()
    {
        for (TqmBaseFile* file : fFiles)
            DropFile(file);
        fFiles.clear();
        qmFree(fBm);
        fBm = qmNew<TqmBufferManager>(u"/tmp/");
    }

    void DropFile(TqmBaseFile* aFile)
    {
        fBm->RemoveFile(aFile);
        try
        {
            if (aFile->FileIsOpen()) aFile->CloseFile();
        }
        catch (const Exception&)
        {
        }
        qmFree(aFile);
    }

    // Detaches and frees a file made by this fixture.
    void CloseTable(TqmBaseFile* aFile)
    {
        std::erase(fFiles, aFile);
        DropFile(aFile);
    }

    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TqmBufferManager* fBm = nullptr;
    std::vector<TqmBaseFile*> fFiles;
};

} // namespace qm::test
