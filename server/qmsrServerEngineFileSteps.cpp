#include "server/qmsrServerEngineFileSteps.h"

#include "platform/FileSystem.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace qm
{

namespace
{

constexpr uint32_t cPrepared = 1;
constexpr uint32_t cCommitted = 2;
constexpr uint8_t cRemoveOnUndo = 0;
constexpr uint8_t cDelete = 1;
constexpr uint8_t cRename = 2;
constexpr char16_t cTempSuffix[] = u".tmp";
constexpr char16_t cRecordPrefix[] = u"qmSteps-";
constexpr char16_t cRecordExtension[] = u".n$3";

uint32_t Checksum(const std::vector<uint8_t>& aBytes, size_t aCount)
{
    // FNV-1a: any torn or stale byte changes it.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < aCount; ++i)
        hash = (hash ^ aBytes[i]) * 16777619u;
    return hash;
}

void PutU32(std::vector<uint8_t>& aBytes, uint32_t aValue)
{
    for (int i = 0; i < 4; ++i)
        aBytes.push_back(uint8_t(aValue >> (8 * i)));
}

void PutText(std::vector<uint8_t>& aBytes, const std::u16string& aText)
{
    PutU32(aBytes, uint32_t(aText.size()));
    for (char16_t c : aText)
    {
        aBytes.push_back(uint8_t(c));
        aBytes.push_back(uint8_t(c >> 8));
    }
}

struct Reader
{
    const std::vector<uint8_t>& Bytes;
    size_t At = 0;
    bool U32(uint32_t& aValue)
    {
        if (At + 4 > Bytes.size()) return false;
        aValue = uint32_t(Bytes[At]) | uint32_t(Bytes[At + 1]) << 8 | uint32_t(Bytes[At + 2]) << 16 |
                 uint32_t(Bytes[At + 3]) << 24;
        At += 4;
        return true;
    }
    bool Text(std::u16string& aText)
    {
        uint32_t length;
        if (!U32(length) || length > 4096 || At + size_t(length) * 2 > Bytes.size()) return false;
        aText.resize(length);
        for (uint32_t i = 0; i < length; ++i)
            aText[i] = char16_t(Bytes[At + 2 * i] | Bytes[At + 2 * i + 1] << 8);
        At += size_t(length) * 2;
        return true;
    }
};

// aName is a file of table aTable: "<table>.<extension>".
bool IsFileOf(std::u16string_view aName, std::u16string_view aTable)
{
    return aName.size() > aTable.size() + 1 && aName[aTable.size()] == u'.' &&
           aName.find(u'.', aTable.size() + 1) == std::u16string_view::npos &&
           FileSystem::NamesEqualIgnoreCase(aName.substr(0, aTable.size()), aTable);
}

void DeleteIfThere(FileSystem& aFs, const std::u16string& aPath)
{
    if (aFs.FileExists(aPath)) aFs.DeleteFile(aPath);
}

// The records that changes of this process left when their apply failed for good: folder and name.
// Count mirrors the list's size, so that a table's open looks at it without the padlock.
struct TLeftRecords
{
    std::mutex Padlock;
    std::atomic<size_t> Count = 0;
    std::vector<std::pair<std::u16string, std::u16string>> Records;

    // Under the padlock.
    void Add(const std::u16string& aFolder, const std::u16string& aName)
    {
        Records.emplace_back(aFolder, aName);
        Count = Records.size();
    }
    void Remove(const std::u16string& aFolder, const std::u16string& aName)
    {
        std::erase(Records, std::pair(aFolder, aName));
        Count = Records.size();
    }
};

TLeftRecords& LeftRecords()
{
    static TLeftRecords left;
    return left;
}

} // namespace

std::vector<uint8_t> TqmFileSteps::Encode(uint32_t aState) const
{
    std::vector<uint8_t> bytes = {'Q', 'M', 'F', 'S'};
    PutU32(bytes, aState);
    const bool committed = aState == cCommitted;
    PutU32(bytes, uint32_t(fsNew.size() + (committed ? fsDeletes.size() + fsRenames.size() : 0)));
    for (const std::u16string& name : fsNew)
    {
        bytes.push_back(cRemoveOnUndo);
        PutText(bytes, name);
    }
    if (committed)
    {
        for (const std::u16string& name : fsDeletes)
        {
            bytes.push_back(cDelete);
            PutText(bytes, name);
        }
        for (const TRename& rename : fsRenames)
        {
            bytes.push_back(cRename);
            PutText(bytes, rename.From);
            PutText(bytes, rename.To);
        }
    }
    PutU32(bytes, Checksum(bytes, bytes.size()));
    return bytes;
}

void TqmFileSteps::FinishLeftover()
{
    // Changes under one record name never overlap (the folder's tables padlock), so a record already
    // there before this change wrote its own was left by a change whose apply failed. It is finished (or
    // undone) first, as the folder's next open would: writing over it would leave that change half made.
    if (fsRecorded) return;
    TLeftRecords& left = LeftRecords();
    std::lock_guard hold(left.Padlock);
    if (DefaultFileSystem().FileExists(fsFolder + fsRecordName)) RecoverRecord(fsFolder, fsRecordName);
    // The name is this change's now: a table's open must not take its record for the one left.
    left.Remove(fsFolder, fsRecordName);
}

void TqmFileSteps::WriteRecord(uint32_t aState, bool* aPlaced)
{
    FinishLeftover();
    const std::vector<uint8_t> bytes = Encode(aState);
    FileSystem& fs = DefaultFileSystem();
    const std::u16string path = fsFolder + fsRecordName;
    const std::u16string temp = path + cTempSuffix;
    try
    {
        {
            std::unique_ptr<File> file = fs.Open(temp, FileAccess::ReadWrite, FileShare::Exclusive,
                                                 FileDisposition::CreateAlways, FileFlags::None);
            file->WriteAt(0, bytes.data(), bytes.size());
            file->Sync();
            file->Close();
        }
        fs.Rename(temp, path, true);
    }
    catch (...)
    {
        // The record stays as it was; the copy beside it goes rather than lie in the folder.
        try
        {
            DeleteIfThere(fs, temp);
        }
        catch (...)
        {
            // the next record written replaces it
        }
        throw;
    }
    fsRecorded = true;
    if (aPlaced) *aPlaced = true;
    fs.SyncDirectory(fsFolder);
}

void TqmFileSteps::WriteWorkRecord()
{
    FinishLeftover();
    const std::vector<uint8_t> bytes = Encode(cPrepared);
    FileSystem& fs = DefaultFileSystem();
    {
        std::unique_ptr<File> file =
            fs.Open(fsFolder + fsRecordName, FileAccess::ReadWrite, FileShare::Exclusive,
                    FileDisposition::CreateAlways, FileFlags::None);
        fsRecorded = true;
        file->WriteAt(0, bytes.data(), bytes.size());
        file->Close();
    }
    fs.SyncDirectory(fsFolder);
}

void TqmFileSteps::RemoveRecord(bool aSync)
{
    FileSystem& fs = DefaultFileSystem();
    DeleteIfThere(fs, fsFolder + fsRecordName);
    if (aSync) fs.SyncDirectory(fsFolder);
}

std::u16string TqmFileSteps::RecordNameFor(const std::u16string& aWorkTable)
{
    return cRecordPrefix + aWorkTable + cRecordExtension;
}

std::u16string TqmFileSteps::WorkTableOf(std::u16string_view aRecordName)
{
    const std::u16string_view prefix = cRecordPrefix;
    const std::u16string_view extension = cRecordExtension;
    if (aRecordName.size() <= prefix.size() + extension.size() ||
        !FileSystem::NamesEqualIgnoreCase(aRecordName.substr(0, prefix.size()), prefix) ||
        !FileSystem::NamesEqualIgnoreCase(aRecordName.substr(aRecordName.size() - extension.size()),
                                          extension))
        return {};
    return std::u16string(
        aRecordName.substr(prefix.size(), aRecordName.size() - prefix.size() - extension.size()));
}

void TqmFileSteps::Prepare()
{
    // A work table's record is new (its name was free, as the work table's was): a synced name is
    // enough. Until its bytes are durable a cut leaves a record that does not read, and its name still
    // tells whose files the change was building.
    if (!WorkTableOf(fsRecordName).empty())
        WriteWorkRecord();
    else
        WriteRecord(cPrepared);
}

bool TqmFileSteps::IsRenameTarget(const std::u16string& aName) const
{
    for (const TRename& rename : fsRenames)
        if (rename.To == aName) return true;
    return false;
}

bool TqmFileSteps::HasOwnDeletes() const
{
    for (const std::u16string& name : fsDeletes)
        if (!IsRenameTarget(name)) return true;
    return false;
}

void TqmFileSteps::Apply()
{
    FileSystem& fs = DefaultFileSystem();
    // A rename replaces its target in one step, so a target is never deleted on its own: once the
    // rename happened the target is the new file, and a repeated delete would lose it.
    for (const std::u16string& name : fsDeletes)
        if (!IsRenameTarget(name)) DeleteIfThere(fs, fsFolder + name);
    for (const TRename& rename : fsRenames)
        if (fs.FileExists(fsFolder + rename.From))
        {
            fs.Rename(fsFolder + rename.From, fsFolder + rename.To, true);
            // A cut in the middle of an earlier rename may leave both names on one file; renaming one
            // name of a file onto another does nothing, so the old name goes by itself.
            DeleteIfThere(fs, fsFolder + rename.From);
        }
    fs.SyncDirectory(fsFolder);
}

bool TqmFileSteps::SingleRenameOfNewFile() const
{
    if (fsRenames.size() != 1 || HasOwnDeletes()) return false;
    for (const std::u16string& name : fsNew)
        if (name == fsRenames.front().From) return true;
    return false;
}

void TqmFileSteps::CommitAndApply()
{
    try
    {
        Commit();
        // The change is recorded, so it is made: a call that failed on the way is tried once more (every
        // action is repeatable) rather than leaving the folder half changed until its next open.
        try
        {
            Apply();
        }
        catch (...)
        {
            Apply();
        }
    }
    catch (...)
    {
        // A change that began is left to its record; the folder's tables open again only once it is
        // finished, so that none is changed before the record makes it over.
        if (fsApplying)
        {
            TLeftRecords& left = LeftRecords();
            std::lock_guard hold(left.Padlock);
            left.Add(fsFolder, fsRecordName);
        }
        throw;
    }
    // The change is durable once Apply synced the folder. A committed record that outlives a power cut
    // is applied again: when every delete is a rename's target that finds nothing left to do, so the
    // removal need not be synced. A delete of its own could meet a file made under that name later.
    try
    {
        RemoveRecord(HasOwnDeletes());
    }
    catch (...)
    {
        // The change is made and durable, so it did not fail: a record left behind finds its renames
        // done and its new files gone at the folder's next open.
    }
}

void TqmFileSteps::Commit()
{
    // One rename of a new file over its target is the whole change: a cut leaves the target old or new
    // (the new file perhaps under both names), and the prepared record's undo removes the new name.
    // The committed record, two syncs, would add nothing.
    if (!SingleRenameOfNewFile())
    {
        // The new files' names are durable before a committed record relies on them: their creation
        // did not sync the folder.
        DefaultFileSystem().SyncDirectory(fsFolder);
        bool placed = false;
        try
        {
            WriteRecord(cCommitted, &placed);
        }
        catch (...)
        {
            if (!placed) throw;
            // The committed record is in place: the folder's next open would make the change, and an undo
            // now could leave the record without the new files it renames (its deletes would then take
            // the old table's own files). The change is made; the folder's sync is tried once more.
            fsApplying = true;
            DefaultFileSystem().SyncDirectory(fsFolder);
        }
    }
    fsApplying = true;
}

void TqmFileSteps::RemoveNew()
{
    FileSystem& fs = DefaultFileSystem();
    for (const std::u16string& name : fsNew)
        DeleteIfThere(fs, fsFolder + name);
    fs.SyncDirectory(fsFolder);
}

void TqmFileSteps::Undo()
{
    if (fsApplying) return;
    RemoveNew();
    RemoveRecord();
}

bool TqmFileSteps::ReadRecord(uint32_t& aState)
{
    FileSystem& fs = DefaultFileSystem();
    std::vector<uint8_t> bytes;
    {
        std::unique_ptr<File> file = fs.Open(fsFolder + fsRecordName, FileAccess::Read, FileShare::Shared,
                                             FileDisposition::OpenExisting, FileFlags::None);
        const uint64_t size = file->Size();
        if (size > (1u << 20)) return false;
        bytes.resize(size_t(size));
        if (file->ReadAt(0, bytes.data(), bytes.size()) != bytes.size()) return false;
        file->Close();
    }
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "QMFS", 4) != 0) return false;
    Reader reader{bytes, 4};
    uint32_t count, stored = 0;
    if (!reader.U32(aState) || !reader.U32(count)) return false;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (reader.At >= bytes.size()) return false;
        const uint8_t kind = bytes[reader.At++];
        std::u16string a, b;
        if (!reader.Text(a)) return false;
        if (kind == cRemoveOnUndo)
            fsNew.push_back(a);
        else if (kind == cDelete)
            fsDeletes.push_back(a);
        else if (kind == cRename && reader.Text(b))
            fsRenames.push_back({a, b});
        else
            return false;
    }
    const size_t body = reader.At;
    if (!reader.U32(stored) || stored != Checksum(bytes, body)) return false;
    return aState == cPrepared || aState == cCommitted;
}

void TqmFileSteps::RecoverRecord(const std::u16string& aFolder, const std::u16string& aRecordName)
{
    TqmFileSteps steps(aFolder, aRecordName);
    uint32_t state = 0;
    if (!steps.ReadRecord(state))
    {
        const std::u16string work = WorkTableOf(aRecordName);
        if (work.empty())
        {
            // This record is only ever put in place whole; one that does not read was damaged
            // afterwards. Nothing is guessed: what it may name stays as it is.
            steps.RemoveRecord();
            return;
        }
        // A work table's prepared record whose bytes did not reach the disk (its committed record is
        // put in place whole): nothing was renamed yet, and every file of the work table is new.
        TqmFileSteps undo(aFolder, aRecordName);
        for (const FileInfo& entry : DefaultFileSystem().ListDirectory(aFolder))
            if (!entry.IsDirectory && IsFileOf(entry.Name, work)) undo.AddNewFile(entry.Name);
        undo.Undo();
        return;
    }
    if (state == cCommitted)
    {
        steps.Apply();
        steps.RemoveRecord();
    }
    else
        steps.Undo();
}

void TqmFileSteps::FinishLeft(const std::u16string& aFolder)
{
    TLeftRecords& left = LeftRecords();
    if (left.Count == 0) return;
    std::lock_guard hold(left.Padlock);
    std::vector<std::u16string> names;
    for (const auto& [folder, name] : left.Records)
        if (folder == aFolder) names.push_back(name);
    for (const std::u16string& name : names)
    {
        // One no longer there was finished by a later change under its name or by the folder's open.
        if (DefaultFileSystem().FileExists(aFolder + name)) RecoverRecord(aFolder, name);
        left.Remove(aFolder, name);
    }
}

bool TqmFileSteps::Recover(const std::u16string& aFolder)
{
    FileSystem& fs = DefaultFileSystem();
    const std::u16string_view prefix = cRecordPrefix;
    const std::u16string_view extension = cRecordExtension;
    const std::u16string_view temp = cTempSuffix;
    auto isRecord = [&](std::u16string_view aName)
    {
        return aName == qmFileStepsName ||
               (aName.size() > prefix.size() + extension.size() &&
                FileSystem::NamesEqualIgnoreCase(aName.substr(0, prefix.size()), prefix) &&
                FileSystem::NamesEqualIgnoreCase(aName.substr(aName.size() - extension.size()), extension));
    };
    std::vector<std::u16string> records;
    for (const FileInfo& entry : fs.ListDirectory(aFolder))
    {
        if (entry.IsDirectory) continue;
        const std::u16string_view name = entry.Name;
        // A record being written when the power went never replaced the one before it.
        if (name.size() > temp.size() && name.substr(name.size() - temp.size()) == temp &&
            isRecord(name.substr(0, name.size() - temp.size())))
            DeleteIfThere(fs, aFolder + entry.Name);
        else if (isRecord(name))
            records.push_back(entry.Name);
    }
    for (const std::u16string& record : records)
        RecoverRecord(aFolder, record);
    return !records.empty();
}

} // namespace qm
