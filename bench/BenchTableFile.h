#pragma once
// Shared by the storage benchmarks: a folder for their files, a committed table file of numbered
// blocks attached to its own buffer manager, the transaction that changes it, and the reading of
// a benchmark's time from a reporter's runs.

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrFileImplPlatform.h"
#include "storage/qmseHeaderAccess.h"

#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/ForwardingFileSystem.h"
#include "platform/WideStrings.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace qm::bench
{

// A commit writes the files at once; a failed write stops the benchmark.
class TBenchTransaction : public TqmBaseTransaction
{
  public:
    explicit TBenchTransaction(TqmBufferManager* aBm) : TqmBaseTransaction(aBm, nullptr) {}
    void Commit() override
    {
        TqmFlushList list;
        TransBufferManager()->CommitTransaction(this, &list, false);
        if (!list.Flush(true)) throw Exception(list.FailReason());
    }
    void Rollback() override { TransBufferManager()->RollbackTransaction(this); }
};

// $TMPDIR (else /tmp) / aPrefix and the process id, with a trailing '/'; 8-bit.
inline std::string BenchFolder(const char* aPrefix)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + aPrefix + std::to_string(getpid()) + "/";
}

// Block aNumber's content: its signature and number in the header, aFill everywhere else.
inline void FillBenchBlock(TqmBaseFile* aFile, PqmBlock aBlock, TqmBlockNumber aNumber, uint8_t aFill)
{
    std::memset(aBlock + 16, aFill, aFile->fiBlockSizeBytes - 16);
    qmPutCardinal(aBlock, 0, qmMakeSignature("BNCH"));
    qmPutCardinal(aBlock, 4, aNumber);
    qmPutInteger(aBlock, aFile->fiBlockSizeBytes, 0);
}

// "bench.qm1" in aFolder (created): a header block and aBlocks - 1 blocks, block n filled with byte n,
// committed through a new buffer manager of aMaxRAM megabytes that keeps the file attached. The
// storage units must be started. The file stays on disk; the folder is the caller's.
struct TBenchTableFile
{
    std::u16string Name;
    TqmBufferManager* Bm = nullptr;
    TqmBaseFile* File = nullptr;

    TBenchTableFile(const std::u16string& aFolder, uint32_t aBlocks, int32_t aMaxRAM, TqmShareMode aShare)
    {
        DefaultFileSystem().CreateDirectory(aFolder);
        Name = aFolder + u"bench.qm1";
        Bm = qmNew<TqmBufferManager>(aFolder);
        Bm->SetMaxRAM(aMaxRAM);
        File = TqmBaseFile::Alloc(true, Name, Bm);
        File->OpenFile(omReadWrite, aShare, false, true);
        TBenchTransaction txn(Bm);
        File->AddHeader(&txn, {}, qmSignatureV2);
        for (TqmBlockNumber n = 1; n < aBlocks; ++n)
        {
            TqmReleaseMethod release;
            PqmBlock b = Bm->AddBlock(File, &txn, n, release);
            FillBenchBlock(File, b, n, uint8_t(n));
            release.Release(b);
        }
        TqmReleaseMethod release;
        PqmBlock h = Bm->GetBlock(File, &txn, 0, true, release);
        qmPutCardinal(h, qmhoUsedBlocks, aBlocks);
        release.Release(h);
        txn.Commit();
    }

    ~TBenchTableFile()
    {
        Bm->RemoveFile(File);
        File->CloseFile();
        qmFree(File);
        qmFree(Bm);
    }

    TBenchTableFile(const TBenchTableFile&) = delete;
    TBenchTableFile& operator=(const TBenchTableFile&) = delete;
};

// Passes every call on and counts the syncs (of files and of folders).
class CountingFileSystem final : public ForwardingFileSystem
{
  public:
    using ForwardingFileSystem::ForwardingFileSystem;

    std::unique_ptr<File> Open(const std::u16string& aPath, FileAccess aAccess, FileShare aShare,
                               FileDisposition aDisposition, uint32_t aFlags) override
    {
        return std::make_unique<CountingFile>(*this,
                                              fInner.Open(aPath, aAccess, aShare, aDisposition, aFlags));
    }
    void SyncDirectory(const std::u16string& aFolder) override
    {
        Syncs++;
        fInner.SyncDirectory(aFolder);
    }

    std::atomic<uint64_t> Syncs{0};

  private:
    class CountingFile final : public ForwardingFile
    {
      public:
        CountingFile(CountingFileSystem& aFs, std::unique_ptr<File> aInner)
            : ForwardingFile(std::move(aInner)), fFs(aFs)
        {
        }
        void Sync() override
        {
            fFs.Syncs++;
            fInner->Sync();
        }

      private:
        CountingFileSystem& fFs;
    };
};

// The time per operation a reporter kept for a benchmark function; 0 when it did not run.
inline double BenchNanos(const std::map<std::string, double>& aNanos, const char* aName)
{
    auto it = aNanos.find(aName);
    return it == aNanos.end() ? 0.0 : it->second;
}

} // namespace qm::bench
