// The journals of commits: the journal engine base, the folder journals of the buffer manager, and
// the buffer manager's part: a folder journal per folder, the before-images of a commit, and the files
// left for recovery.

#include "storage/qmsrJournal.h"

#include "storage/qmsrBufferManager.h"
#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrFileHandling.h"
#include "storage/qmsrUnjournaledFile.h"

#include "foundation/qmllUtils.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <bit>

namespace qm
{

namespace
{

// The smallest size of a folder journal file: a few small commits' worth.
constexpr size_t cJournalAllocation = 64 * 1024;

} // namespace

QM_CLASS_INFO(TqmBaseJournalEngine, TqmPersistent)

// ---------------------------------------------------------------------------------------------------
// The folder journal

TqmFolderJournal::~TqmFolderJournal()
{
    CloseFile();
}

void TqmFolderJournal::EnsureFile(TqmLSN aLSN)
{
    if (!fjFile) Create(aLSN);
}

void TqmFolderJournal::Write(const std::vector<uint8_t>& aData, TqmLSN aLSN)
{
    EnsureFile(aLSN);
    fjFile->WriteFileExactAt(0, uint32_t(aData.size()), aData.data());
    if (aData.size() > fjAllocated)
    {
        // The file grows in large steps of written zeros, so the sync of a later commit that fits
        // has only data to flush, no size or allocation.
        const size_t allocated = std::max(cJournalAllocation, std::bit_ceil(aData.size()));
        const std::vector<uint8_t> zeros(allocated - aData.size(), 0);
        fjFile->WriteFileExactAt(int64_t(aData.size()), uint32_t(zeros.size()), zeros.data());
        fjAllocated = allocated;
    }
    fjFile->FlushFile(true, nullptr);
}

void TqmFolderJournal::Abandon()
{
    CloseFile();
    fjName.clear();
}

void TqmFolderJournal::Retire()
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

void TqmFolderJournal::Close()
{
    MakeStale();
    RetireStale();
}

void TqmFolderJournal::RetireStale()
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

void TqmFolderJournal::MakeStale()
{
    CloseFile();
    if (!fjName.empty()) fjStale.push_back(std::exchange(fjName, {}));
}

void TqmFolderJournal::Create(TqmLSN aLSN)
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
    fjAllocated = 0;
}

void TqmFolderJournal::CloseFile()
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

// ---------------------------------------------------------------------------------------------------
// The buffer manager's part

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
    // Every folder's part is made first, so that parts stay where they are; then each gets room for all
    // its records with whole images at once (room never written costs nothing).
    {
        std::vector<std::pair<TqmBaseFile*, size_t>> files;
        for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
        {
            TqmBaseFile* file = block->robFile;
            if (file->IsTemporary() || qmIsUnjournaled(file)) continue;
            if (files.empty() || files.back().first != file) files.push_back({file, 0});
            files.back().second++;
        }
        for (const auto& [file, blocks] : files)
            aFlushList->FolderPart(this, file->Folder());
        std::vector<std::pair<TqmFlushList::TqmFolderPart*, size_t>> room;
        for (const auto& [file, blocks] : files)
        {
            TqmFlushList::TqmFolderPart* part = &aFlushList->FolderPart(this, file->Folder());
            auto it =
                std::find_if(room.begin(), room.end(), [part](const auto& r) { return r.first == part; });
            if (it == room.end()) it = room.insert(room.end(), {part, 0});
            // The folder and the name as opened hold at least the full path's characters.
            const size_t nameChars = file->Folder().size() + file->fiName.size();
            it->second +=
                blocks * (qmJournalRecordSize + 3 * nameChars + qmBlockSizeBytes(file->fiBlockSize));
        }
        for (const auto& [part, bytes] : room)
            part->Builder.Reserve(bytes);
    }
    // Journals name their tables by full path, whatever the name they were opened under.
    const TqmBaseFile* named = nullptr;
    std::u16string name;
    TqmFlushList::TqmFolderPart* folder = nullptr;
    for (TqmReadOnlyBlock* block = aTrans->btTransBlockListHead; block; block = block->robTransNext)
    {
        TqmBaseFile* file = block->robFile;
        if (file->IsTemporary()) continue;
        if (qmIsUnjournaled(file))
        {
            // Written as the cache holds it; a cut in the middle leaves a file the recovery removes.
            block->SetWriteImage(nullptr);
            continue;
        }
        if (file != named)
        {
            name = file->FileName();
            named = file;
            folder = &aFlushList->FolderPart(this, file->Folder());
        }
        TqmFlushList::TqmFolderPart& part = *folder;
        // What the commit will write into the file, so that recovery can tell a commit that reached
        // its tables in whole.
        TqmModifiedBlock* version = block->robBlockListTail;
        block->SetWriteImage(nullptr);
        const void* after =
            version->CacheBlock() ? file->PrepareWrite(block, version->CacheBlock()->Block()) : nullptr;
        // A block the file does not hold yet, or free space past its committed blocks, has no
        // before-image. A freed block handed out again keeps one: undone, the commit leaves it on the
        // free list, which hands out only blocks that read as freed.
        if ((block->robNew && !block->CacheBlock()) ||
            (version->FreeBefore() && block->robBlockNum >= file->fiUsedBlocksBeforeCommit))
        {
            part.Builder.AddRecord(block->robBlockNum, file->fiBlockSize, qmjiBeforeImage, name, nullptr,
                                   after);
            continue;
        }
        // Loading may release the lock; nothing changes this transaction's blocks meanwhile, and the
        // image is copied before the lock is given up again.
        PqmBlock image = block->CommittedImage();
        // The before-image as the file stores it (enciphered by its engine), so replay writes it back.
        TqmStoredBlockImage stored(*file, block->robBlockNum, image, block->EncryptionCookie());
        part.Builder.AddRecord(block->robBlockNum, file->fiBlockSize, qmjiBeforeImage, name, stored.Data(),
                               after);
    }
}

} // namespace qm
