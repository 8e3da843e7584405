/*
 * Saves the block images of a commit in a journal file and, when a folder is recovered, puts them
 * back into the table files or drops the journal. On the writing side PrepareJournal, AddBlock for
 * the blocks and FinalizeJournal must run in that order: the records gather in jeBuilder and reach
 * the disk in FinalizeJournal. Afterwards Retire deletes the journal, while Abandon leaves it on
 * disk. On the recovery side Check turns the journals of a folder into TqmJournalScan values,
 * settles direction and order, and passes them through CheckTargets and Apply. ReplayJournal runs
 * the same steps for a single file.
 */
#include "storage/qmseJournalEngine.h"

#include "storage/qmsrEncryptionEngineBase.h"
#include "storage/qmsrFileHandling.h"
#include "storage/qmseHeaderAccess.h"

#include "platform/CodePages.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <map>

namespace qm
{

namespace
{

constexpr char16_t cNotQumraFile[] = u"\"%s\" is not a QumraDB formatted file, or its file header is corrupt";
constexpr char16_t cShortRead[] = u"INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]";

// The slash stays on the result, so "a/b/x" gives "a/b/". A name without a slash gives an empty
// string.
std::u16string FolderOf(const std::u16string& aPath)
{
    size_t slash = aPath.find_last_of(u'/');
    return slash == std::u16string::npos ? std::u16string() : aPath.substr(0, slash + 1);
}

// One record of a journal as found by the scan.
struct TqmJournalRecord
{
    // Turned into a byte offset by shifting with the block size of the same record, so Block and
    // Size belong together.
    TqmBlockNumber Block;
    TqmBlockSize Size;
    uint8_t ImageKind;
    // Position of the image inside the journal. The scan keeps the position instead of the bytes,
    // and Apply reads the image again when it writes.
    int64_t ImageOffset; // -1: no image
    uint32_t Name;       // index into the scan's names
    bool HasAfter;       // AfterChecksum is the checksum of the image the commit wrote
    bool StoredAfter;    // ... as the file stores it (else of the plain image)
    uint32_t AfterChecksum;
};

// Filled by ScanJournal and to be relied on only after it returned Complete. After Incomplete the
// lists hold whatever was read up to the break, and LSN is still 0.
struct TqmJournalScan
{
    uint32_t Kind = 0;
    // The kind word as written: it says which checksum the journal carries.
    uint32_t KindWord = 0;
    // Taken from the end record. It orders the journals for replay and shows whether a sibling
    // still belongs to the same commit.
    TqmLSN LSN = 0;
    // Each table file once, in the order of first appearance; TqmJournalRecord::Name indexes this
    // list.
    std::vector<std::u16string> Names;
    std::vector<TqmJournalRecord> Records;
    // Journals of the same commit in other folders.
    std::vector<std::u16string> Siblings;
};

// Why a journal does not count: incomplete (never finished; no table block was written for it) or
// damaged in a way a finished journal cannot be.
enum class TqmScanResult
{
    Complete,
    Incomplete,
};

[[noreturn]] void RaiseJournal(int64_t aCode, const std::u16string& aMessage)
{
    throw Eqm1xJournalEngineException(aCode, aMessage);
}

// Reads the journal through and checks its structure and checksum. aStrict raises where a torn
// journal would otherwise count as incomplete.
TqmScanResult ScanJournal(TqmBaseFile* aFile, bool aStrict, TqmJournalScan& aScan)
{
    const std::u16string& name = aFile->fiName;
    // Used first for the file header and then for each record header, so the file header must not
    // be longer than a record.
    uint8_t header[qmJournalRecordSize];
    // Lenient callers get Incomplete, and Check deletes such a journal as one whose tables were
    // never touched. A replay that is already decided scans strictly and gets the exception.
    auto incomplete = [&](int64_t aCode, const std::u16string& aMessage)
    {
        if (aStrict) RaiseJournal(aCode, aMessage);
        return TqmScanResult::Incomplete;
    };
    uint32_t got = aFile->ReadFileAt(0, qmJournalHeaderSize, header);
    // A journal whose first write never reached the disk is empty, or zeros where the size did.
    if (got < qmJournalHeaderSize ||
        std::all_of(header, header + qmJournalHeaderSize, [](uint8_t b) { return b == 0; }))
        return incomplete(9217, Format(cShortRead, {name, int64_t(qmJournalHeaderSize)}));
    // Content under a foreign signature raises in lenient mode too. Counting it as incomplete
    // would make Check delete a file that may not be a journal at all.
    if (qmGetCardinal(header, 0) != qmJournalHeaderSignature)
        RaiseJournal(9992, Format(cNotQumraFile, {name}));
    // PrepareJournal leaves 0 here, and FinalizeJournal sets the mark after the records are
    // synced. Any other value therefore means the commit had not yet been allowed to write its
    // tables.
    if (qmGetCardinal(header, 4) != qmJournalComplete)
        return incomplete(9217, Format(cShortRead, {name, int64_t(qmJournalHeaderSize)}));
    aScan.KindWord = qmGetCardinal(header, 8);
    aScan.Kind = aScan.KindWord & qmjkKindMask;
    // A kind above 2, or a flag bit other than qmjkCrc32c, means a format this code cannot
    // interpret, so the journal is refused and stays on disk.
    if (aScan.Kind > qmjkBeforeImages || (aScan.KindWord & ~(qmjkKindMask | qmjkCrc32c)) != 0)
        RaiseJournal(9992, Format(cNotQumraFile, {name}));
    auto checksum = [&](uint32_t aCrc, const void* aData, size_t aSize)
    { return qmJournalChecksum(aScan.KindWord, aCrc, aData, aSize); };
    // The running checksum starts with the file header as read, completion mark included, and then
    // takes in record headers, separate names and images in file order. Skipping or reordering one
    // of these steps makes sound journals fail at the end record.
    uint32_t crc = checksum(0, header, qmJournalHeaderSize);
    int64_t pos = qmJournalHeaderSize;
    std::vector<uint8_t> image;
    std::map<std::string, uint32_t> names;
    for (;;)
    {
        // The loop leaves only through a return: the end record, or a short or malformed record. A
        // file that stops without an end record fails here because fewer bytes come back than
        // asked for.
        got = aFile->ReadFileAt(pos, qmJournalRecordSize, header);
        if (got != qmJournalRecordSize || qmGetCardinal(header, 0) != qmJournalRecordSignature)
            return incomplete(9217, Format(cShortRead, {name, int64_t(qmJournalRecordSize)}));
        const uint8_t kind = qmGetByte(header, 9);
        if (kind == qmjiEnd)
        {
            // The end record's own checksum lies at offset 20, so only the 20 bytes before it are
            // added. They include the LSN at offset 12, which is thus covered as well.
            crc = checksum(crc, header, 20);
            // The count at offset 4 covers block records and sibling records together: three block
            // records and one sibling must give 4. The LSN is taken over only when both count and
            // checksum agree.
            if (qmGetCardinal(header, 20) != crc ||
                qmGetCardinal(header, 4) != aScan.Records.size() + aScan.Siblings.size())
                return incomplete(9217, Format(cShortRead, {name, int64_t(qmJournalRecordSize)}));
            aScan.LSN = qmGetInt64(header, 12);
            return TqmScanResult::Complete;
        }
        crc = checksum(crc, header, qmJournalRecordSize);
        TqmJournalRecordHeader decoded;
        if (!qmReadJournalRecordHeader(header, decoded))
            return incomplete(9992, Format(cNotQumraFile, {name}));
        pos += qmJournalRecordSize;
        // The name's bytes, with the encoding flag: the same bytes name the same file.
        std::string name8(1, char(decoded.Flags & qmjfUtf8Name));
        // A name is either inside the record header, whose bytes are in the checksum already, or
        // follows it. In the second case its bytes must be added to the checksum and skipped in
        // pos, or the next record is read from the wrong place.
        if (decoded.NameFollows)
        {
            name8.resize(1 + decoded.NameBytes);
            if (aFile->ReadFileAt(pos, decoded.NameBytes, name8.data() + 1) != decoded.NameBytes)
                return incomplete(9217, Format(cShortRead, {name, int64_t(decoded.NameBytes)}));
            crc = checksum(crc, name8.data() + 1, decoded.NameBytes);
            pos += decoded.NameBytes;
        }
        else
            name8.append(reinterpret_cast<const char*>(header + qmJournalNameOffset), decoded.NameBytes);
        const std::string_view nameBytes = std::string_view(name8).substr(1);
        // A sibling record names another journal and carries no block, so it goes into its own
        // list and never reaches CheckTargets or Apply.
        if (kind == qmjiSibling)
        {
            aScan.Siblings.push_back(qmJournalRecordName(decoded.Flags, nameBytes));
            continue;
        }
        // Size and image kind are checked before use, because the size code decides below how many
        // bytes are read and later how far block numbers are shifted.
        if (decoded.SizeCode > uint8_t(qmbs64k) || (kind != qmjiBeforeImage && kind != qmjiAfterImage))
            return incomplete(9992, Format(cNotQumraFile, {name}));
        const uint8_t flags = decoded.Flags;
        TqmJournalRecord record{decoded.BlockNumber,
                                TqmBlockSize(decoded.SizeCode),
                                kind,
                                -1,
                                0,
                                (flags & qmjfAfterChecksum) != 0,
                                (flags & qmjfStoredAfterChecksum) != 0,
                                decoded.AfterChecksum};
        // The first record of a file adds its name and gets the next index; later ones find it in
        // the map. Comparing Name indexes is therefore enough to tell whether two records concern
        // the same file.
        auto found = names.find(name8);
        if (found == names.end())
        {
            found = names.emplace(name8, uint32_t(aScan.Names.size())).first;
            aScan.Names.push_back(qmJournalRecordName(flags, nameBytes));
        }
        record.Name = found->second;
        if (!(flags & qmjfNoImage))
        {
            // The image follows the header and its name. It is read here for the checksum alone,
            // and the same buffer serves the next record, so memory use stays at one image however
            // long the journal is.
            const uint32_t bytes = qmBlockSizeBytes(record.Size);
            image.resize(bytes);
            if (aFile->ReadFileAt(pos, bytes, image.data()) != bytes)
                return incomplete(9217, Format(cShortRead, {name, int64_t(bytes)}));
            crc = checksum(crc, image.data(), bytes);
            record.ImageOffset = pos;
            pos += bytes;
        }
        aScan.Records.push_back(record);
    }
}

// Checks every file the replay would write: a table file (a registered block-0 signature) of the
// journal's block size, every written block inside it. Raises, naming the file, otherwise.
void CheckTargets(TqmBaseFile* aJournal, const TqmJournalScan& aScan, bool aRedo)
{
    // Both directions may be present in a journal of kind 0. Only the images of the chosen
    // direction with bytes behind them are looked at as writes.
    const uint8_t direction = aRedo ? qmjiAfterImage : qmjiBeforeImage;
    FileSystem& fs = DefaultFileSystem();
    std::vector<uint8_t> zero;
    for (uint32_t n = 0; n < aScan.Names.size(); ++n)
    {
        const std::u16string& target = aScan.Names[n];
        bool writes = false;
        int sizeCode = -1;
        const TqmJournalRecord* header = nullptr;
        for (const TqmJournalRecord& r : aScan.Records)
        {
            if (r.Name != n) continue;
            // The first record of a file sets its block size and the others must agree, including
            // those that are not replayed. One size is needed because the limit below is worked
            // out once per file.
            if (sizeCode < 0)
                sizeCode = r.Size;
            else if (sizeCode != r.Size)
                RaiseJournal(9992, Format(cNotQumraFile, {aJournal->fiName}));
            if (r.ImageKind == direction && r.ImageOffset >= 0)
            {
                writes = true;
                // If block 0 is recorded more than once the last image counts, which is also the
                // one that remains after Apply has written them in record order.
                if (r.Block == 0) header = &r;
            }
        }
        // A file without an image to write need not exist. This happens in an undo when its
        // records all describe blocks that had no earlier image.
        if (!writes) continue;
        std::u16string onDisk = fs.ResolvePathCase(target);
        FileInfo info;
        // The replay restores blocks inside existing tables and does not create tables, so a
        // missing file or a folder of that name is refused.
        if (!fs.GetFileInfo(onDisk, info) || info.IsDirectory)
            RaiseJournal(9992, Format(cNotQumraFile, {target}));
        // The header the file will have: the recorded one, else the one on disk.
        uint8_t block0[4096];
        // A block 0 from the journal replaces the one on disk, so it is the one to judge. The
        // header on disk may be half written after an interrupted commit.
        if (header)
            aJournal->ReadFileExactAt(header->ImageOffset, sizeof block0, block0);
        else
        {
            auto file = fs.Open(onDisk, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
            if (file->ReadAt(0, block0, sizeof block0) != sizeof block0)
                RaiseJournal(9992, Format(cNotQumraFile, {target}));
        }
        // Three facts must hold together: a registered signature, block number 0, and the same
        // size code at offset 16 that the records carry.
        if (!TqmBaseFileHeaderAccessFactory::IsRegistered(qmBlockSignature(block0)) ||
            qmBlockNumberOf(block0) != 0 || qmGetByte(block0, 16) != sizeCode)
            RaiseJournal(9992, Format(cNotQumraFile, {target}));
        // Whole blocks in the file: with a shift of 12, a file of 40960 bytes gives 10, so block
        // numbers 0 to 9 pass and 10 is refused.
        uint64_t limit = info.Size >> qmBlockSizeShift(TqmBlockSize(sizeCode));
        // A redo may write blocks by which the commit enlarged the table, so the count at offset
        // 32 of block 0 can raise the limit. An undo stays within the present file size.
        if (aRedo) limit = std::max<uint64_t>(limit, qmGetCardinal(block0, 32));
        for (const TqmJournalRecord& r : aScan.Records)
            if (r.Name == n && r.ImageKind == direction && r.ImageOffset >= 0 && r.Block >= limit)
                RaiseJournal(
                    9217, Format(u"INTERNAL: Journal \"%s\" records block %d beyond the end of file \"%s\"",
                                 {aJournal->fiName, int64_t(r.Block), target}));
    }
}

// True when every block the commit wrote holds the image it wrote: the commit reached its tables in
// whole, and its journal only was not retired yet.
bool WhollyWritten(const std::vector<TqmJournalScan>& aScans)
{
    FileSystem& fs = DefaultFileSystem();
    std::vector<uint8_t> block;
    // Stays false when no record carries an after-checksum. Such journals give no evidence that
    // the commit finished, so the caller goes on to undo them.
    bool any = false;
    for (const TqmJournalScan& scan : aScans)
        for (uint32_t n = 0; n < scan.Names.size(); ++n)
        {
            // One handle per table, opened at the first record that needs it. A name without
            // after-checksums opens nothing.
            std::unique_ptr<File> file;
            for (const TqmJournalRecord& r : scan.Records)
            {
                // The check uses after-checksums, not after-images, so it also works for a journal
                // that holds nothing but before-images.
                if (r.Name != n || !r.HasAfter) continue;
                if (!file)
                {
                    const std::u16string onDisk = fs.ResolvePathCase(scan.Names[n]);
                    if (!fs.FileExists(onDisk)) return false;
                    file =
                        fs.Open(onDisk, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
                }
                if (!r.StoredAfter)
                {
                    // An older journal checksummed the plain image, which an enciphered table never
                    // stores: such a commit cannot be recognised, so its journal is undone.
                    uint8_t engineName = 0;
                    if (file->ReadAt(qmhoEncryptionEngine, &engineName, 1) != 1 || engineName != 0)
                        return false;
                }
                const uint32_t bytes = qmBlockSizeBytes(r.Size);
                block.resize(bytes);
                // A short read or one differing block settles the matter: the commit is not whole,
                // and the remaining blocks need no look. The checksum method comes from the kind
                // word of the same journal.
                if (file->ReadAt(uint64_t(r.Block) << qmBlockSizeShift(r.Size), block.data(), bytes) !=
                        bytes ||
                    qmJournalChecksum(scan.KindWord, 0, block.data(), bytes) != r.AfterChecksum)
                    return false;
                any = true;
            }
        }
    return any;
}

// The commit's table files are made durable before its journal goes: a commit that found its tables
// whole may have reached them only in the system's cache (its sync failed, or it was still running
// when its process died without a power cut).
void SyncTargets(const std::vector<TqmJournalScan>& aScans)
{
    FileSystem& fs = DefaultFileSystem();
    for (const TqmJournalScan& scan : aScans)
        for (const std::u16string& name : scan.Names)
        {
            const std::u16string onDisk = fs.ResolvePathCase(name);
            // A table that is gone has nothing to sync and must not stop the journal from being
            // retired.
            if (!fs.FileExists(onDisk)) continue;
            fs.Open(onDisk, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting)->Sync();
        }
}

// Writes the recorded images of one direction into the tables, in record order. It checks no
// targets itself, so CheckTargets must have passed for the same scan and direction. One table is
// open at a time.
void Apply(TqmBaseFile* aJournal, const TqmJournalScan& aScan, bool aRedo)
{
    const uint8_t direction = aRedo ? qmjiAfterImage : qmjiBeforeImage;
    // 64k is the largest block size ScanJournal lets through, so one buffer from this pool holds
    // any image.
    TqmBlockPool pool = qmCommittedBlockPool(qmbs64k);
    auto* buffer = static_cast<uint8_t*>(qmBlockPoolAlloc(pool));
    TqmBaseFile* target = nullptr;
    // A value that no name index takes, so the first record opens its file.
    uint32_t open = 0xFFFFFFFFu;
    auto closeTarget = [&]
    {
        // The pointer is emptied before the file is closed. If CloseFile raises, the file is freed
        // here and the outer handler finds null, so it is not freed twice.
        if (TqmBaseFile* f = std::exchange(target, nullptr))
        {
            try
            {
                f->CloseFile();
            }
            catch (...)
            {
                qmFree(f);
                throw;
            }
            qmFree(f);
        }
    };
    try
    {
        for (const TqmJournalRecord& r : aScan.Records)
        {
            if (r.ImageKind != direction || r.ImageOffset < 0) continue;
            const uint32_t bytes = qmBlockSizeBytes(r.Size);
            aJournal->ReadFileExactAt(r.ImageOffset, bytes, buffer);
            // Records of one table in a row share the open file. When tables alternate, each
            // change closes one file and opens the other, which costs time but not correctness.
            if (open != r.Name)
            {
                closeTarget();
                target = TqmBaseFile::Alloc(false, aScan.Names[r.Name], nullptr);
                open = r.Name;
                target->OpenFile(omReadWrite, smExclusive, true, false);
            }
            // Widening the block number before the shift matters: block 65536 with a shift of 16
            // lies at 4294967296, which 32 bits cannot hold.
            target->WriteFileExactAt(int64_t(r.Block) << qmBlockSizeShift(r.Size), bytes, buffer);
        }
        // Closed inside the try block, so that an error while closing reaches the caller and the
        // journal is not deleted as if the replay had succeeded.
        closeTarget();
    }
    catch (...)
    {
        if (target) qmFree(target);
        qmBlockPoolDisposeDirect(pool, buffer);
        throw;
    }
    qmBlockPoolDisposeDirect(pool, buffer);
}

// Check sends four events: 0 asks whether a journal with both images is to be redone, 1 tells that
// a journal is dropped without replay, 2 that a replay failed and recovery stops, 3 that a journal
// was left alone because of an error. Only the answer to 0 is used there; without a hook aDefault
// is returned.
bool TellHook(int aEvent, const std::u16string& aAlias, const std::u16string& aPath,
              const std::u16string& aMessage, const std::u16string& aJournal, bool aDefault)
{
    if (TqmJournalRecoveryHook hook = qmJournalRecoveryHook.load())
        return hook(aEvent, aAlias, aPath, aMessage, aJournal);
    return aDefault;
}

// Opens exclusively, as PrepareJournal does, so that recovery and a running commit do not work on
// one journal together. The caller owns the result and gives it back through CloseAndFree.
TqmBaseFile* OpenJournalFile(const std::u16string& aName)
{
    TqmBaseFile* file = TqmBaseFile::Alloc(false, aName, nullptr);
    try
    {
        file->OpenFile(omReadOnly, smExclusive, false, false);
    }
    catch (...)
    {
        qmFree(file);
        throw;
    }
    return file;
}

// Accepts null and clears the caller's pointer, so calling it twice does no harm. A library
// exception from closing is dropped because this runs in handlers and in a destructor, where it
// would replace the first error or end the process.
void CloseAndFree(TqmBaseFile*& aFile)
{
    if (TqmBaseFile* f = std::exchange(aFile, nullptr))
    {
        try
        {
            if (f->FileIsOpen()) f->CloseFile();
        }
        catch (const Exception&)
        {
        }
        qmFree(f);
    }
}

// The deletion is durable before anything relies on the journal being gone.
void DeleteJournal(const std::u16string& aName)
{
    // The folder is synced after the deletion. Without that a power cut could bring the name back,
    // and the next recovery would undo a commit that had finished.
    qmDeleteFile(aName);
    DefaultFileSystem().SyncDirectory(FolderOf(aName));
}

TqmBaseJournalEngine* Create1x(const std::u16string& aFileName)
{
    return qmNew<Tqm1xJournalEngine>(aFileName);
}
TqmBaseJournalEngine* Create1xCommit(const std::u16string& aFileName)
{
    return qmNew<Tqm1xCommitJournalEngine>(aFileName);
}
TqmBaseJournalEngine* Create1xRollback(const std::u16string& aFileName)
{
    return qmNew<Tqm1xRollbackJournalEngine>(aFileName);
}

} // namespace

// The last argument must equal what JournalKind() of the class returns: writing asks the method,
// while Check reads the kind from this record. All three classes share one Check, so recovery
// handles every kind whichever class is configured.
QM_CLASS_INFO_AS(Tqm1xJournalEngine, TqmBaseJournalEngine::StaticClass(), TqmJournalEngineClassInfo,
                 &Create1x, &Tqm1xJournalEngine::Check, qmjkBoth)
QM_CLASS_INFO_AS(Tqm1xCommitJournalEngine, Tqm1xJournalEngine::StaticClass(), TqmJournalEngineClassInfo,
                 &Create1xCommit, &Tqm1xJournalEngine::Check, qmjkAfterImages)
QM_CLASS_INFO_AS(Tqm1xRollbackJournalEngine, Tqm1xJournalEngine::StaticClass(), TqmJournalEngineClassInfo,
                 &Create1xRollback, &Tqm1xJournalEngine::Check, qmjkBeforeImages)

const TqmJournalEngineClassInfo& Tqm1xJournalEngine::ClassInfo()
{
    // The cast holds because the QM_CLASS_INFO_AS entry above builds this class's record as a
    // TqmJournalEngineClassInfo.
    return *static_cast<const TqmJournalEngineClassInfo*>(StaticClass());
}
const TqmJournalEngineClassInfo& Tqm1xCommitJournalEngine::ClassInfo()
{
    return *static_cast<const TqmJournalEngineClassInfo*>(StaticClass());
}
const TqmJournalEngineClassInfo& Tqm1xRollbackJournalEngine::ClassInfo()
{
    return *static_cast<const TqmJournalEngineClassInfo*>(StaticClass());
}

// ---------------------------------------------------------------------------------------------------

Tqm1xJournalEngine::Tqm1xJournalEngine(const std::u16string& aFileName) : TqmBaseJournalEngine(aFileName) {}

Tqm1xCommitJournalEngine::Tqm1xCommitJournalEngine(const std::u16string& aFileName)
    : Tqm1xJournalEngine(aFileName)
{
}

Tqm1xRollbackJournalEngine::Tqm1xRollbackJournalEngine(const std::u16string& aFileName)
    : Tqm1xJournalEngine(aFileName)
{
}

// An engine that still has its file name takes the journal with it. If a commit failed after table
// blocks were written, Abandon must be called first, or the images needed for recovery are deleted
// here.
Tqm1xJournalEngine::~Tqm1xJournalEngine()
{
    CloseJournalFile();
    if (bjeFileName.empty()) return;
    try
    {
        // Nothing may leave a destructor, so a failed deletion is dropped and the journal is left
        // for the next Check.
        if (DefaultFileSystem().FileExists(bjeFileName)) DeleteJournal(bjeFileName);
    }
    catch (const Exception&)
    {
    }
}

void Tqm1xJournalEngine::CloseJournalFile()
{
    CloseAndFree(jeJournalFile);
}

void Tqm1xJournalEngine::PrepareJournal()
{
    qmStorageAssert(jeJournalFile == nullptr, u"The journal is prepared already");
    // The builder is made anew here because JournalKind() is virtual: during construction of the
    // base it would answer with the base class's kind for the derived engines too.
    jeBuilder = TqmJournalBuilder(JournalKind());
    TqmBaseFile* file = TqmBaseFile::Alloc(false, bjeFileName, nullptr);
    try
    {
        // Creating syncs the folder: the name is durable before the journal is relied on.
        file->OpenFile(omReadWrite, smExclusive, true, true);
    }
    catch (...)
    {
        qmFree(file);
        throw;
    }
    // Set only after the file was opened, so a failed open leaves the engine unprepared and
    // PrepareJournal can be called again.
    jeJournalFile = file;
    WriteJournalHeader(false);
}

void Tqm1xJournalEngine::WriteJournalHeader(bool aComplete)
{
    // The builder's header (its kind word names the checksum), with the completion mark as asked.
    uint8_t header[qmJournalHeaderSize];
    std::memcpy(header, jeBuilder.Data().data(), qmJournalHeaderSize);
    // Anything but the complete mark is read as incomplete by ScanJournal, and 0 is written until
    // the records are on disk.
    qmPutCardinal(header, 4, aComplete ? qmJournalComplete : 0);
    jeJournalFile->WriteFileExactAt(0, qmJournalHeaderSize, header);
    // The flush belongs to the mark. FinalizeJournal may return only when the mark itself is
    // durable, since table blocks are written after that.
    jeJournalFile->FlushFile(true, nullptr);
}

// Adds one image to the builder in memory; the journal file is not written here. The image is
// borrowed from the block and must be released on both paths, after the builder has been given its
// bytes.
void Tqm1xJournalEngine::WriteJournalRecord(TqmReadOnlyBlock* aBlock, TqmBaseTransaction* aTrans,
                                            bool aBeforeImage, TqmBlockSize aBlockSize)
{
    TqmBaseFile* file = aBlock->FileObject();
    const std::u16string name = file->FileName();
    if (aBeforeImage && aBlock->New() && !aBlock->CacheBlock())
    {
        // The block had no image in the file: nothing to restore, and the record says so.
        jeBuilder.AddRecord(aBlock->BlockNumber(), aBlockSize, qmjiBeforeImage, name, nullptr);
        return;
    }
    TqmReleaseMethod release;
    // The before-image is asked for without a transaction, the after-image with the committing
    // one.
    PqmBlock image = aBlock->Block(aBeforeImage ? nullptr : aTrans, false, release);
    try
    {
        // The journal keeps the image in the form the table file stores. Apply copies it back byte
        // for byte, so a plain image would be wrong for an enciphered table.
        TqmStoredBlockImage stored(*file, aBlock->BlockNumber(), image, aBlock->EncryptionCookie());
        jeBuilder.AddRecord(aBlock->BlockNumber(), aBlockSize,
                            aBeforeImage ? qmjiBeforeImage : qmjiAfterImage, name, stored.Data());
    }
    catch (...)
    {
        release.Release(image);
        throw;
    }
    release.Release(image);
}

void Tqm1xJournalEngine::AddBlock(TqmBaseTransaction* aTrans, TqmReadOnlyBlock* aBlock)
{
    qmStorageAssert(jeJournalFile != nullptr, u"The journal is not prepared");
    const TqmBlockSize size = aBlock->FileObject()->fiBlockSize;
    const uint32_t kind = JournalKind();
    // With kind 0 a block gets two records, the before-image first. Recovery later picks one
    // direction and passes over the other.
    if (kind == qmjkBoth || kind == qmjkBeforeImages) WriteJournalRecord(aBlock, aTrans, true, size);
    if (kind == qmjkBoth || kind == qmjkAfterImages) WriteJournalRecord(aBlock, aTrans, false, size);
}

void Tqm1xJournalEngine::FinalizeJournal()
{
    qmStorageAssert(jeJournalFile != nullptr, u"The journal is not prepared");
    // bjeLSN must be set by now: it goes into the end record, and Check orders journals and
    // matches siblings by it.
    jeBuilder.Finish(bjeLSN);
    const std::vector<uint8_t>& data = jeBuilder.Data();
    // The records are durable before the header says the journal is complete.
    jeJournalFile->WriteFileExactAt(qmJournalHeaderSize, uint32_t(data.size() - qmJournalHeaderSize),
                                    data.data() + qmJournalHeaderSize);
    jeJournalFile->FlushFile(true, nullptr);
    WriteJournalHeader(true);
}

// To be called once the table files are durable. The name is cleared last, so if the deletion
// raises, the destructor still knows the file and tries again.
void Tqm1xJournalEngine::Retire()
{
    CloseJournalFile();
    if (bjeFileName.empty()) return;
    DeleteJournal(bjeFileName);
    bjeFileName.clear();
}

// Clearing the name keeps the destructor from deleting the file, which stays for a later Check to
// replay.
void Tqm1xJournalEngine::Abandon()
{
    CloseJournalFile();
    bjeFileName.clear();
}

// ---------------------------------------------------------------------------------------------------
// Recovery

void Tqm1xJournalEngine::ReplayJournal(TqmBaseFile* aFile, bool aRedo)
{
    TqmJournalScan scan;
    // The strict scan raises on a torn journal, so CheckTargets and Apply see complete scans.
    // Siblings named in the journal are not followed here; Check does that.
    ScanJournal(aFile, true, scan);
    CheckTargets(aFile, scan, aRedo);
    Apply(aFile, scan, aRedo);
}

// Works in two passes. The first reads every journal of the folder, drops the incomplete ones and
// collects the rest; the second replays these in order, each together with its siblings. The order
// can be fixed only when all are known, so nothing is replayed in the first pass.
void Tqm1xJournalEngine::Check(const std::u16string& aAlias, const std::u16string& aPath)
{
    std::u16string path = aPath;
    if (path.empty() || path.back() != u'/') path += u'/';
    FileSystem& fs = DefaultFileSystem();
    if (!fs.DirectoryExists(path)) throw Eqm1xJournalEngineException(10018);
    const TqmJournalEngineClassInfo* configured = qmJournalEngineClass.load();
    // With no class configured, journals holding both images are undone.
    const uint32_t configuredKind = configured ? configured->JournalKind : qmjkBeforeImages;

    struct TqmFound
    {
        std::u16string Name;
        TqmLSN LSN;
        bool Redo;
        std::vector<std::u16string> Siblings;
    };
    std::vector<TqmFound> complete;
    const std::u16string extension = std::u16string(u".") + qmJournalExtension;
    for (const FileInfo& info : fs.ListDirectory(path))
    {
        // The name must be longer than the extension, so a file called just like the extension is
        // skipped, and the substr position cannot wrap below zero.
        if (info.IsDirectory || info.Name.size() <= extension.size() ||
            !FileSystem::NamesEqualIgnoreCase(info.Name.substr(info.Name.size() - extension.size()),
                                              extension))
            continue;
        const std::u16string name = path + info.Name;
        TqmBaseFile* file = nullptr;
        try
        {
            file = OpenJournalFile(name);
            TqmJournalScan scan;
            if (ScanJournal(file, false, scan) == TqmScanResult::Incomplete)
            {
                // The commit never reached the table files: nothing to replay.
                TellHook(1, aAlias, path, {}, name, false);
                // Closed before the deletion, because this function itself holds the file with
                // exclusive sharing.
                CloseAndFree(file);
                DeleteJournal(name);
                continue;
            }
            // A journal with one kind of image can go only one way. With both, the configured kind
            // decides, and if that is both as well the hook is asked, with redo as the answer when
            // there is no hook.
            bool redo = scan.Kind == qmjkAfterImages;
            if (scan.Kind == qmjkBoth)
                redo = configuredKind == qmjkBoth ? TellHook(0, aAlias, path, {}, name, true)
                                                  : configuredKind == qmjkAfterImages;
            complete.push_back({name, scan.LSN, redo, std::move(scan.Siblings)});
            CloseAndFree(file);
        }
        catch (const Exception& e)
        {
            // One unreadable journal does not stop the others. It is reported and stays on disk.
            CloseAndFree(file);
            TellHook(3, aAlias, path, e.Message(), name, false);
        }
    }
    // Undo newest first, so the oldest before-image of a block ends on disk; redo oldest first.
    std::stable_sort(complete.begin(), complete.end(),
                     [](const TqmFound& a, const TqmFound& b)
                     {
                         // Undos come before redos. Undos with LSN 7 and 9 and redos with 3 and 5
                         // run as 9, 7, 3, 5.
                         if (a.Redo != b.Redo) return !a.Redo;
                         return a.Redo ? a.LSN < b.LSN : a.LSN > b.LSN;
                     });
    for (const TqmFound& found : complete)
    {
        // The journals of one commit: this one and those it names in other folders.
        std::vector<std::u16string> group{found.Name};
        std::vector<TqmBaseFile*> files;
        auto closeAll = [&]
        {
            for (TqmBaseFile*& f : files)
                CloseAndFree(f);
            files.clear();
        };
        try
        {
            // Becomes true when the commit needs no replay, either because a sibling is gone or
            // reused, or because its tables prove whole further down.
            bool retired = false;
            for (const std::u16string& sibling : found.Siblings)
            {
                // A missing folder proves nothing about the sibling, unlike a missing file in a
                // folder that is there. It raises, and the journal stays.
                if (!fs.DirectoryExists(FolderOf(sibling)))
                    throw Eqm1xJournalEngineException(
                        10018, Format(u"The folder of journal \"%s\" does not exist", {sibling}));
                if (!fs.FileExists(sibling))
                {
                    // A journal of the commit was retired: every table file had been written and synced.
                    retired = true;
                    break;
                }
                TqmBaseFile* other = OpenJournalFile(sibling);
                files.push_back(other);
                TqmJournalScan scan;
                // Both tests are needed: a journal name can be used again, and a complete journal
                // with another LSN speaks for a different commit.
                if (ScanJournal(other, false, scan) != TqmScanResult::Complete || scan.LSN != found.LSN)
                {
                    // Retired and used again by a later commit, or the commit never reached its tables.
                    retired = true;
                    break;
                }
                group.push_back(sibling);
            }
            // The siblings are held exclusively and would block the second opening below, which
            // needs the whole group with this journal first.
            closeAll();
            if (retired)
            {
                TellHook(1, aAlias, path, {}, found.Name, false);
                DeleteJournal(found.Name);
                continue;
            }
            // Opened in group order, so files[i], scans[i] and group[i] speak of the same journal
            // in the loops below.
            for (const std::u16string& name : group)
                files.push_back(OpenJournalFile(name));
            try
            {
                std::vector<TqmJournalScan> scans(files.size());
                for (size_t i = 0; i < files.size(); ++i)
                    ScanJournal(files[i], true, scans[i]);
                // Asked for undo alone: undoing a commit that reached its tables would throw away
                // finished work, while a redo would write the same images again.
                if (!found.Redo && WhollyWritten(scans))
                {
                    SyncTargets(scans);
                    retired = true;
                }
                else
                {
                    // Every journal of the commit and every file it writes is checked before anything
                    // is written.
                    for (size_t i = 0; i < files.size(); ++i)
                        CheckTargets(files[i], scans[i], found.Redo);
                    for (size_t i = 0; i < files.size(); ++i)
                        Apply(files[i], scans[i], found.Redo);
                }
            }
            catch (const Exception& e)
            {
                // With a hook the failure is told and turned into EAbort, which ends Check with
                // the later journals untouched. Without one the error goes to the handler below,
                // and the loop moves on to the next journal.
                if (qmJournalRecoveryHook.load())
                {
                    TellHook(2, aAlias, path, e.Message(), found.Name, false);
                    closeAll();
                    throw EAbort(e.Message());
                }
                throw;
            }
            // Must come before the deletions, since the group's journals are still open
            // exclusively.
            closeAll();
            if (retired) TellHook(1, aAlias, path, {}, found.Name, false);
            // The others first: while this one is left, it still names them.
            for (size_t i = group.size(); i-- > 0;)
                DeleteJournal(group[i]);
        }
        catch (const EAbort&)
        {
            // Handled ahead of the general clause so that the stop requested above leaves Check
            // and is not treated as one more skipped journal.
            throw;
        }
        catch (const Exception& e)
        {
            // The journal stays for a later attempt; nothing of it was written.
            closeAll();
            TellHook(3, aAlias, path, e.Message(), found.Name, false);
        }
    }
}

// ---------------------------------------------------------------------------------------------------

void qmStartJournalEngines()
{
    RegisterClass(Tqm1xJournalEngine::StaticClass());
    RegisterClass(Tqm1xCommitJournalEngine::StaticClass());
    RegisterClass(Tqm1xRollbackJournalEngine::StaticClass());
    const TqmJournalEngineClassInfo* empty = nullptr;
    // Sets the default only where nothing is set; a class configured earlier stays.
    qmJournalEngineClass.compare_exchange_strong(empty, &Tqm1xRollbackJournalEngine::ClassInfo());
}

void qmStopJournalEngines()
{
    for (const TqmJournalEngineClassInfo* ours :
         {&Tqm1xJournalEngine::ClassInfo(), &Tqm1xCommitJournalEngine::ClassInfo(),
          &Tqm1xRollbackJournalEngine::ClassInfo()})
    {
        // A fresh copy for each round, because a failed compare_exchange_strong overwrites it with
        // the current value. A configured class that is not one of these three stays set.
        const TqmJournalEngineClassInfo* expected = ours;
        qmJournalEngineClass.compare_exchange_strong(expected, nullptr);
        UnRegisterClass(ours);
    }
}

} // namespace qm
