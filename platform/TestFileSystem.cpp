/*
 * An in-memory file system that keeps two states of its tree: the current one that calls see, and
 * the durable one that a power cut falls back to. File contents become durable through Sync or
 * write-through, folder entries through SyncDirectory, so tests can check that code syncs both. A
 * file operation takes the file system's mutex, passes through Enter, which counts the call and
 * may raise an injected fault, and then works on the nodes. Handles hold their node by shared
 * pointer, so a deleted or replaced file stays usable until it is closed. PowerCut invalidates the
 * handles and rebuilds both states from what survived.
 */
#include "platform/TestFileSystem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

namespace qm
{

namespace
{

// Must stay a multiple of 512, as SurvivingContent tears pages at 512-byte sectors.
constexpr uint64_t kPageSize = 4096;
using Page = std::array<uint8_t, kPageSize>;

// File data as shared, copy-on-write pages, so that syncing is cheap and far offsets cost nothing.
struct Content
{
    // Bytes of a stored page that lie past Size are kept zero: Resize clears them when it shrinks,
    // so growing only has to raise Size.
    uint64_t Size = 0;
    std::map<uint64_t, std::shared_ptr<Page>> Pages; // page index -> data; missing pages are zeros

    // Gives a page that no other Content shares, creating a zero page or copying a shared one
    // first. All changes to page bytes must come through here; writing to a shared page directly
    // would alter the durable state too.
    uint8_t* Writable(uint64_t index)
    {
        // The lookup inserts a null pointer for a missing page, so it has to be filled before
        // returning.
        auto& page = Pages[index];
        if (!page)
            page = std::make_shared<Page>(Page{});
        else if (page.use_count() > 1)
            page = std::make_shared<Page>(*page);
        return page->data();
    }

    // Writes page by page: 200 bytes at offset 4000 put 96 into page 0 and 104 at the start of
    // page 1. A gap between the old Size and offset needs no pages, since missing ones read as
    // zeros.
    void Write(uint64_t offset, const uint8_t* data, size_t count)
    {
        for (size_t done = 0; done < count;)
        {
            uint64_t at = offset + done;
            size_t inPage = size_t(at % kPageSize);
            size_t n = std::min<size_t>(count - done, kPageSize - inPage);
            std::memcpy(Writable(at / kPageSize) + inPage, data + done, n);
            done += n;
        }
        // With a count of 0 this would still raise Size to offset, which is why WriteAt returns
        // early for empty writes.
        Size = std::max<uint64_t>(Size, offset + count);
    }

    size_t Read(uint64_t offset, uint8_t* data, size_t count) const
    {
        if (offset >= Size) return 0;
        // Cuts the read at the end of the data: with Size 5000, reading 100 bytes at 4990 returns
        // 10.
        count = size_t(std::min<uint64_t>(count, Size - offset));
        for (size_t done = 0; done < count;)
        {
            uint64_t at = offset + done;
            size_t inPage = size_t(at % kPageSize);
            size_t n = std::min<size_t>(count - done, kPageSize - inPage);
            auto it = Pages.find(at / kPageSize);
            if (it == Pages.end())
                std::memset(data + done, 0, n);
            else
                std::memcpy(data + done, it->second->data() + inPage, n);
            done += n;
        }
        return count;
    }

    // Zeros [from, to) without changing the size.
    void Zero(uint64_t from, uint64_t to)
    {
        while (from < to)
        {
            uint64_t index = from / kPageSize;
            uint64_t pageEnd = (index + 1) * kPageSize;
            uint64_t end = std::min(to, pageEnd);
            // A page covered completely is dropped, as a missing page reads as zeros; one covered
            // in part is cleared in place. Zeroing 5000 to 13000 clears 3192 bytes of page 1,
            // drops page 2 and clears the first 712 bytes of page 3.
            if (from % kPageSize == 0 && end == pageEnd)
                Pages.erase(index);
            else if (Pages.count(index))
                std::memset(Writable(index) + from % kPageSize, 0, size_t(end - from));
            from = end;
        }
    }

    void Resize(uint64_t size)
    {
        if (size < Size)
        {
            // Clears the rest of the page that holds the new end, so the old bytes don't reappear
            // when the file grows again. Shrinking from 20000 to 5000 zeros 5000 to 8192, then
            // drops the pages from index 2 on.
            Zero(size, std::min(Size, (size + kPageSize - 1) / kPageSize * kPageSize));
            Pages.erase(Pages.lower_bound((size + kPageSize - 1) / kPageSize), Pages.end());
        }
        Size = size;
    }
};

// What a harsh power cut leaves of a file: each page written since the last sync at random new, old
// or torn (a prefix of whole 512-byte sectors of the new bytes over the old ones), and the new or the
// old size.
Content SurvivingContent(const Content& aDurable, const Content& aCurrent, std::mt19937_64& aRandom)
{
    // Starts from the old state, so a page for which the old bytes are drawn needs no work.
    Content out = aDurable;
    // An ordered set, so that the random draws meet the pages in a fixed order and one seed gives
    // the same result for the same file.
    std::set<uint64_t> changed;
    for (const auto& [index, page] : aCurrent.Pages)
    {
        auto it = aDurable.Pages.find(index);
        // Compares page pointers, not bytes: a page untouched since Sync is still shared by both
        // states, while a write has given the current state its own copy.
        if (it == aDurable.Pages.end() || it->second != page) changed.insert(index);
    }
    // Pages that only the old state has were dropped by a truncation or a discard; their new
    // content is zeros.
    for (const auto& [index, page] : aDurable.Pages)
        if (!aCurrent.Pages.count(index)) changed.insert(index);
    static const Page zeros{};
    for (uint64_t index : changed)
    {
        auto it = aCurrent.Pages.find(index);
        const Page& fresh = it == aCurrent.Pages.end() ? zeros : *it->second;
        // Of the four outcomes one keeps the old page, one tears it and two take the new page.
        switch (aRandom() % 4)
        {
        case 0:
            break; // the old bytes
        case 1:
        {
            // Torn: the first sectors made it.
            const size_t prefix = 512 * (1 + aRandom() % (kPageSize / 512 - 1));
            std::memcpy(out.Writable(index), fresh.data(), prefix);
            break;
        }
        default:
            std::memcpy(out.Writable(index), fresh.data(), kPageSize);
            break;
        }
    }
    // The size is drawn apart from the pages, so new data may survive with the old size, or the
    // new size with old data.
    const uint64_t size = aRandom() % 2 ? aCurrent.Size : aDurable.Size;
    // Pages past the size that survives read as zeros when the file grows again.
    out.Size = std::max({out.Size, aCurrent.Size, aDurable.Size});
    // Starting from the largest size makes this a real shrink, which removes what lies past the
    // drawn size. With 4096 old, 10000 new and 4096 drawn, pages 1 and 2 go.
    out.Resize(size);
    return out;
}

// Wall-clock time in nanoseconds since the Unix epoch, the unit SetModifiedTime takes as well.
int64_t Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Components of a path; "." dropped, ".." climbs (never above the root).
std::vector<std::u16string> Split(const std::u16string& path)
{
    std::vector<std::u16string> parts;
    size_t pos = 0;
    // Runs once more when pos equals the size, so a trailing slash yields an empty part, which is
    // dropped. "/a//b/../c" gives a and c; "" and "/" both give no parts, so callers that must
    // tell them apart test the path itself.
    while (pos <= path.size())
    {
        size_t end = path.find(u'/', pos);
        if (end == std::u16string::npos) end = path.size();
        std::u16string part = path.substr(pos, end - pos);
        if (part == u"..")
        {
            if (!parts.empty()) parts.pop_back();
        }
        else if (!part.empty() && part != u".")
            parts.push_back(std::move(part));
        pos = end + 1;
    }
    return parts;
}

// An empty folder becomes "/".
std::u16string WithSlash(std::u16string folder)
{
    if (folder.empty() || folder.back() != u'/') folder += u'/';
    return folder;
}

// The operation name that error messages carry. A new FileOp needs its own case here, or it is
// reported as "Any".
const char16_t* OpName(FileOp op)
{
    switch (op)
    {
    case FileOp::Open:
        return u"Open";
    case FileOp::CreateTempFile:
        return u"CreateTempFile";
    case FileOp::Read:
        return u"Read";
    case FileOp::Write:
        return u"Write";
    case FileOp::Size:
        return u"Size";
    case FileOp::SetSize:
        return u"SetSize";
    case FileOp::Sync:
        return u"Sync";
    case FileOp::DiscardRange:
        return u"DiscardRange";
    case FileOp::Close:
        return u"Close";
    case FileOp::Delete:
        return u"DeleteFile";
    case FileOp::Rename:
        return u"Rename";
    case FileOp::Stat:
        return u"Stat";
    case FileOp::CreateDirectory:
        return u"CreateDirectory";
    case FileOp::ListDirectory:
        return u"ListDirectory";
    case FileOp::SyncDirectory:
        return u"SyncDirectory";
    case FileOp::FreeSpace:
        return u"FreeSpace";
    case FileOp::MaxFileSize:
        return u"MaxFileSize";
    case FileOp::Any:
        break;
    }
    return u"Any";
}

} // namespace

// A file or folder. Data and Entries are the current state, DurableData and DurableEntries what
// has been synced; a node lives as long as an entry in either map or a handle refers to it. Opens
// holds plain pointers to the handles that take part in the sharing check, so a handle must remove
// itself before it is destroyed.
struct TestNode
{
    bool IsDir = false;
    Content Data, DurableData;
    std::map<std::u16string, std::shared_ptr<TestNode>> Entries, DurableEntries;
    bool ReadOnly = false;
    int64_t Modified = Now();
    std::vector<TestFile*> Opens;
};

namespace
{

// The folder a lookup found: ENOENT when there is nothing, ENOTDIR for a file.
std::shared_ptr<TestNode> RequireFolder(std::shared_ptr<TestNode> node, std::u16string_view operation,
                                        std::u16string_view path)
{
    if (!node) FileSystem::RaiseError(ENOENT, operation, path);
    if (!node->IsDir) FileSystem::RaiseError(ENOTDIR, operation, path);
    return node;
}

// The name is passed in because a node doesn't know it; the same node may stand under different
// names in the current and durable entries.
FileInfo InfoOf(const TestNode& node, std::u16string name)
{
    FileInfo info;
    info.Name = std::move(name);
    info.IsDirectory = node.IsDir;
    info.Size = node.IsDir ? 0 : node.Data.Size;
    info.ReadOnly = node.ReadOnly;
    info.ModifiedTime = node.Modified;
    return info;
}

} // namespace

// An open handle. It is live until Close, its destructor or a power cut ends it, and it drops its
// node at that point. Once the file system itself is gone, fFs is null and operations raise EIO.
class TestFile final : public File
{
  public:
    TestFile(TestFileSystem* fs, std::shared_ptr<TestNode> node, std::u16string path, FileAccess access,
             FileShare share, uint32_t flags, bool anonymous)
        : File(std::move(path), access, share), fFs(fs), fNode(std::move(node)), fFlags(flags),
          fAnonymous(anonymous)
    {
    }

    ~TestFile() override
    {
        // The mutex belongs to the file system, so it must not be touched after Detach.
        if (!fFs) return;
        std::lock_guard lock(fFs->fMutex);
        // Does nothing after Close or a power cut. The destructor doesn't go through the file
        // system's Enter, so it is not counted as a Close call and no injected fault can be thrown
        // from it.
        Release();
        fFs->Forget(this);
    }

    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override
    {
        auto lock = Enter(FileOp::Read);
        CheckRead(offset);
        return fNode->Data.Read(offset, static_cast<uint8_t*>(buffer), count);
    }

    void WriteAt(uint64_t offset, const void* buffer, size_t count) override
    {
        auto lock = Enter(FileOp::Write);
        CheckWrite(offset, count);
        if (count == 0) return;
        fNode->Data.Write(offset, static_cast<const uint8_t*>(buffer), count);
        // Only the bytes of this write become durable; earlier unsynced writes elsewhere in the
        // file still need Sync.
        if (fFlags & FileFlags::WriteThrough)
            fNode->DurableData.Write(offset, static_cast<const uint8_t*>(buffer), count);
        fNode->Modified = Now();
    }

    uint64_t Size() override
    {
        auto lock = Enter(FileOp::Size);
        return fNode->Data.Size;
    }

    void SetSize(uint64_t size) override
    {
        auto lock = Enter(FileOp::SetSize);
        CheckSetSize(size);
        fNode->Data.Resize(size);
        fNode->Modified = Now();
    }

    void Sync() override
    {
        auto lock = Enter(FileOp::Sync);
        // Copies only the page pointers; later writes copy the pages they touch. The file's name
        // is not made durable by this, that takes SyncDirectory on its folder.
        fNode->DurableData = fNode->Data;
    }

    bool DiscardRange(uint64_t offset, uint64_t length) override
    {
        auto lock = Enter(FileOp::DiscardRange);
        if (!MayDiscard(offset, length)) return false;
        // Works on the current state alone: until the next Sync the durable pages keep their old
        // bytes.
        fNode->Data.Zero(offset, offset + length);
        return true;
    }

    void Close() override
    {
        // A second Close does nothing, and one after a power cut returns below without being
        // counted or raising.
        if (fClosed) return;
        fClosed = true;
        if (!fFs) return;
        std::lock_guard lock(fFs->fMutex);
        if (!fValid) return;
        Release();
        fFs->Enter(FileOp::Close, Path()); // the handle is gone even when the close reports an error
    }

    // Power cut. Mutex held.
    void Invalidate()
    {
        // Unlike Release, this leaves the name of a delete-on-close file in place, as no close
        // took place.
        if (fNode)
        {
            auto& opens = fNode->Opens;
            opens.erase(std::remove(opens.begin(), opens.end(), this), opens.end());
        }
        fValid = false;
        fNode.reset();
    }

    void Detach() { fFs = nullptr; }
    bool Live() const { return fValid && !fClosed; }
    const std::shared_ptr<TestNode>& Node() const { return fNode; }

  private:
    // The common entry of the handle's operations. The returned lock must be kept until the
    // operation is done; when an error is raised, unwinding frees it. A closed handle raises EBADF
    // before the call is counted, one lost to a power cut raises EIO after it.
    std::unique_lock<std::mutex> Enter(FileOp op)
    {
        if (!fFs) FileSystem::RaiseError(EIO, OpName(op), Path());
        std::unique_lock lock(fFs->fMutex);
        if (fClosed) FileSystem::RaiseError(EBADF, OpName(op), Path());
        fFs->Enter(op, Path());
        if (!fValid) FileSystem::RaiseError(EIO, OpName(op), Path());
        return lock;
    }

    // Drops the share mode and, for delete-on-close, the name. Mutex held.
    void Release()
    {
        if (!fValid || !fNode) return;
        auto& opens = fNode->Opens;
        opens.erase(std::remove(opens.begin(), opens.end(), this), opens.end());
        if ((fFlags & FileFlags::DeleteOnClose) && !fAnonymous)
        {
            std::u16string name;
            try
            {
                auto parent = fFs->ParentOf(Path(), name, u"Close");
                auto it = parent->Entries.find(name);
                // Compares the node, not just the name: if another file was renamed onto this path
                // in the meantime, its entry stays.
                if (it != parent->Entries.end() && it->second == fNode) parent->Entries.erase(it);
            }
            catch (const EOSError&)
            {
                // the folder went away: nothing left to delete
            }
        }
        fValid = false;
        fNode.reset();
    }

    TestFileSystem* fFs;
    std::shared_ptr<TestNode> fNode;
    uint32_t fFlags;
    bool fAnonymous;
    bool fValid = true;
    bool fClosed = false;
};

// ---------------------------------------------------------------------------------------------------

TestFileSystem::TestFileSystem() : fRoot(std::make_shared<TestNode>())
{
    fRoot->IsDir = true;
    auto tmp = std::make_shared<TestNode>();
    tmp->IsDir = true;
    fRoot->Entries[u"tmp"] = tmp;
    // Makes /tmp durable from the start, so it survives a power cut without a sync.
    fRoot->DurableEntries = fRoot->Entries;
}

// Detaches the handles that still exist, so that they may outlive the file system.
TestFileSystem::~TestFileSystem()
{
    std::lock_guard lock(fMutex);
    for (TestFile* file : fHandles)
        file->Detach();
}

// Counts the call first, so failed calls show up in Calls too, then applies the dead state and the
// fault rules in the order they were added. Needs the mutex held.
void TestFileSystem::Enter(FileOp op, std::u16string_view path)
{
    ++fCalls[{op, std::u16string(path)}];
    if (fDead) FileSystem::RaiseError(EIO, OpName(op), path);
    for (size_t i = 0; i < fRules.size(); ++i)
    {
        Rule& rule = fRules[i];
        if (rule.Fault.Op != FileOp::Any && rule.Fault.Op != op) continue;
        if (!rule.Fault.PathPart.empty() && path.find(rule.Fault.PathPart) == std::u16string_view::npos)
            continue;
        // After is the number of matching calls let through: with After 2, the first two pass and
        // the third fails. A persistent rule goes on failing from there. A rule that fires ends
        // the search, so later rules don't count that call.
        if (++rule.Seen <= rule.Fault.After) continue;
        // Copied before the erase, which leaves the reference to the rule invalid.
        int error = rule.Fault.Error;
        if (!rule.Fault.Persistent) fRules.erase(fRules.begin() + std::ptrdiff_t(i));
        FileSystem::RaiseError(error, OpName(op), path);
    }
}

// Follows the current entries and answers null instead of raising, so callers choose the error. A
// path without components, such as "/", gives the root. Needs the mutex held.
std::shared_ptr<TestNode> TestFileSystem::Lookup(const std::u16string& path)
{
    std::shared_ptr<TestNode> node = fRoot;
    for (const auto& part : Split(path))
    {
        if (!node->IsDir) return nullptr; // a file used as a folder counts as "not there"
        auto it = node->Entries.find(part);
        if (it == node->Entries.end()) return nullptr;
        node = it->second;
    }
    return node;
}

// Finds the folder that holds the last component, which goes into name and need not exist: for
// "/a/b/c" it walks a and b and sets name to "c". Unlike Lookup, it raises ENOENT or ENOTDIR when
// the way there is broken. Needs the mutex held.
std::shared_ptr<TestNode> TestFileSystem::ParentOf(const std::u16string& path, std::u16string& name,
                                                   std::u16string_view operation)
{
    auto parts = Split(path);
    // Neither path has a last component: "" is reported as missing, "/" as a folder.
    if (parts.empty()) FileSystem::RaiseError(path.empty() ? ENOENT : EISDIR, operation, path);
    name = parts.back();
    std::shared_ptr<TestNode> node = fRoot;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        auto it = node->Entries.find(parts[i]);
        if (it == node->Entries.end()) FileSystem::RaiseError(ENOENT, operation, path);
        node = it->second;
        if (!node->IsDir) FileSystem::RaiseError(ENOTDIR, operation, path);
    }
    return node;
}

void TestFileSystem::Forget(TestFile* file)
{
    fHandles.erase(file);
}

std::unique_ptr<File> TestFileSystem::Open(const std::u16string& path, FileAccess access, FileShare share,
                                           FileDisposition disposition, uint32_t flags)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::Open, path);
    const bool truncates =
        disposition == FileDisposition::CreateAlways || disposition == FileDisposition::TruncateExisting;
    if (truncates && access == FileAccess::Read) RaiseError(EINVAL, u"Open", path);
    // Split drops the empty part after a trailing slash, so "/a/" would otherwise open the file
    // "/a".
    if (!path.empty() && path.back() == u'/') RaiseError(EISDIR, u"Open", path);
    std::u16string name;
    auto parent = ParentOf(path, name, u"Open");
    std::shared_ptr<TestNode> node;
    auto it = parent->Entries.find(name);
    if (it != parent->Entries.end())
    {
        node = it->second;
        if (node->IsDir) RaiseError(EISDIR, u"Open", path);
        if (disposition == FileDisposition::CreateNew) RaiseError(EEXIST, u"Open", path);
        if (node->ReadOnly && access != FileAccess::Read) RaiseError(EACCES, u"Open", path);
    }
    else
    {
        if (disposition == FileDisposition::OpenExisting || disposition == FileDisposition::TruncateExisting)
            RaiseError(ENOENT, u"Open", path);
        if (parent->ReadOnly) RaiseError(EACCES, u"Open", path);
        node = std::make_shared<TestNode>();
        // Enters the current names only: until the folder is synced, a strict power cut (seed 0)
        // removes the new file, even if its data was synced.
        parent->Entries[name] = node;
    }
    // Must come before the truncation, so a refused open leaves the data intact. A file just
    // created has no other handles, so it cannot fail here after its entry was made.
    for (TestFile* other : node->Opens)
        if (!SharesCompatible(access, share, other->Access(), other->Share())) RaiseSharingViolation(path);
    if (truncates)
    {
        node->Data.Resize(0);
        node->Modified = Now();
    }
    // Both lists hold plain pointers: Release takes the handle out of Opens, and the destructor
    // takes it out of fHandles through Forget.
    auto file = std::make_unique<TestFile>(this, node, path, access, share, flags, false);
    node->Opens.push_back(file.get());
    fHandles.insert(file.get());
    return file;
}

std::unique_ptr<File> TestFileSystem::CreateTempFile(const std::u16string& folder,
                                                     const std::u16string& namePrefix)
{
    std::lock_guard lock(fMutex);
    const std::u16string dir = WithSlash(folder.empty() ? TempFolder() : folder);
    Enter(FileOp::CreateTempFile, dir);
    RequireFolder(Lookup(dir), u"CreateTempFile", dir);
    // The node gets no folder entry, so no path leads to it and its data goes with the handle. It
    // is also left out of Opens, since nobody else can open it.
    auto file =
        std::make_unique<TestFile>(this, std::make_shared<TestNode>(), dir + namePrefix + u"(temporary)",
                                   FileAccess::ReadWrite, FileShare::Exclusive, FileFlags::None, true);
    fHandles.insert(file.get());
    return file;
}

void TestFileSystem::DeleteFile(const std::u16string& path)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::Delete, path);
    std::u16string name;
    auto parent = ParentOf(path, name, u"DeleteFile");
    auto it = parent->Entries.find(name);
    if (it == parent->Entries.end()) RaiseError(ENOENT, u"DeleteFile", path);
    if (it->second->IsDir) RaiseError(EISDIR, u"DeleteFile", path);
    // The read-only flag of the folder decides, not that of the file.
    if (parent->ReadOnly) RaiseError(EACCES, u"DeleteFile", path);
    // Open handles keep the node alive, and the durable entry stays until the folder is synced, so
    // a power cut can bring the file back.
    parent->Entries.erase(it);
}

void TestFileSystem::Rename(const std::u16string& from, const std::u16string& to, bool replace)
{
    std::lock_guard lock(fMutex);
    // Both paths go into one string, so a fault rule or a Calls query can match either name.
    Enter(FileOp::Rename, from + u" -> " + to);
    std::u16string fromName, toName;
    auto fromParent = ParentOf(from, fromName, u"Rename");
    auto source = fromParent->Entries.find(fromName);
    if (source == fromParent->Entries.end()) RaiseError(ENOENT, u"Rename", from, to);
    std::shared_ptr<TestNode> node = source->second;
    std::shared_ptr<TestNode> toParent;
    try
    {
        toParent = ParentOf(to, toName, u"Rename");
    }
    catch (const EOSError& e)
    {
        // Raises the same error again, this time naming both paths.
        RaiseError(int(e.ErrorCode()), u"Rename", from, to);
    }
    if (node->IsDir)
    {
        // A folder cannot move into itself.
        auto fromParts = Split(from), toParts = Split(to);
        // Compares whole components: moving "/a" to "/a/b/c" is refused, moving it to "/ab" is
        // not.
        if (toParts.size() > fromParts.size() &&
            std::equal(fromParts.begin(), fromParts.end(), toParts.begin()))
            RaiseError(EINVAL, u"Rename", from, to);
    }
    auto target = toParent->Entries.find(toName);
    if (target != toParent->Entries.end())
    {
        // Source and target are the same entry: success without a change, whatever replace says.
        if (target->second == node) return;
        if (!replace) RaiseError(EEXIST, u"Rename", from, to);
        if (node->IsDir && !target->second->IsDir) RaiseError(ENOTDIR, u"Rename", from, to);
        if (!node->IsDir && target->second->IsDir) RaiseError(EISDIR, u"Rename", from, to);
        if (target->second->IsDir && !target->second->Entries.empty())
            RaiseError(ENOTEMPTY, u"Rename", from, to);
    }
    if (fromParent->ReadOnly || toParent->ReadOnly) RaiseError(EACCES, u"Rename", from, to);
    fromParent->Entries.erase(source);
    // Only current entries change, so each folder involved needs its own SyncDirectory. After a
    // move between folders with only the target synced, a strict power cut leaves the file under
    // both names; with only the source synced, under neither.
    toParent->Entries[toName] = node;
}

bool TestFileSystem::FileExists(const std::u16string& path)
{
    std::lock_guard lock(fMutex);
    // FileExists, DirectoryExists and GetFileInfo all count as Stat, so one Stat fault rule sees
    // the calls of all three.
    Enter(FileOp::Stat, path);
    auto node = Lookup(path);
    return node && !node->IsDir;
}

bool TestFileSystem::DirectoryExists(const std::u16string& path)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::Stat, path);
    auto node = Lookup(path);
    return node && node->IsDir;
}

bool TestFileSystem::GetFileInfo(const std::u16string& path, FileInfo& info)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::Stat, path);
    auto node = Lookup(path);
    // info is left as it was when the path doesn't exist.
    if (!node) return false;
    auto parts = Split(path);
    info = InfoOf(*node, parts.empty() ? u"/" : parts.back());
    return true;
}

void TestFileSystem::CreateDirectory(const std::u16string& path)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::CreateDirectory, path);
    if (path.empty()) RaiseError(ENOENT, u"CreateDirectory", path);
    std::shared_ptr<TestNode> node = fRoot;
    // Creates missing folders along the whole path and accepts those already there. An error
    // part-way leaves the folders made so far.
    for (const auto& part : Split(path))
    {
        auto it = node->Entries.find(part);
        if (it == node->Entries.end())
        {
            if (node->ReadOnly) RaiseError(EACCES, u"CreateDirectory", path);
            auto child = std::make_shared<TestNode>();
            child->IsDir = true;
            node->Entries[part] = child;
            // This makes the parent's other pending changes durable as well, such as files created
            // in it but not yet synced.
            node->DurableEntries = node->Entries; // the parent is synced, as the POSIX one does
            node = child;
        }
        else if (!it->second->IsDir)
            RaiseError(ENOTDIR, u"CreateDirectory", path);
        else
            node = it->second;
    }
}

std::vector<FileInfo> TestFileSystem::ListDirectory(const std::u16string& folder)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::ListDirectory, folder);
    auto node = RequireFolder(Lookup(folder), u"ListDirectory", folder);
    std::vector<FileInfo> result;
    // The map order makes the result sorted by name, by UTF-16 code units.
    for (const auto& [name, child] : node->Entries)
        result.push_back(InfoOf(*child, name));
    return result;
}

uint64_t TestFileSystem::FreeSpace(const std::u16string& folder)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::FreeSpace, folder);
    if (!Lookup(folder)) RaiseError(ENOENT, u"FreeSpace", folder);
    // A figure set by SetFreeSpace; it is not worked out from the stored files.
    return fFreeSpace;
}

uint64_t TestFileSystem::MaxFileSize(const std::u16string& folder)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::MaxFileSize, folder);
    if (!Lookup(folder)) RaiseError(ENOENT, u"MaxFileSize", folder);
    return ShareLockBase;
}

void TestFileSystem::SyncDirectory(const std::u16string& folder)
{
    std::lock_guard lock(fMutex);
    Enter(FileOp::SyncDirectory, folder);
    auto node = RequireFolder(Lookup(folder), u"SyncDirectory", folder);
    // Covers the names in this folder only, not the data of its files or the entries of its
    // subfolders.
    node->DurableEntries = node->Entries;
}

void TestFileSystem::AddFault(const FaultRule& rule)
{
    std::lock_guard lock(fMutex);
    // The rule counts matching calls from now on; earlier ones don't use up its After.
    fRules.push_back(Rule{rule, 0});
}

void TestFileSystem::ClearFaults()
{
    std::lock_guard lock(fMutex);
    fRules.clear();
}

// Seed 0 leaves exactly the durable state; another seed mixes old and new changes at random,
// repeatable for the same tree and seed.
void TestFileSystem::PowerCut(const PowerCutMode& aMode)
{
    std::lock_guard lock(fMutex);
    // Detaches handles from their nodes before the walk, which also covers files whose entries
    // don't survive and which the walk never reaches.
    for (TestFile* file : fHandles)
        file->Invalidate();
    std::mt19937_64 random(aMode.Seed);
    // Everything reachable through surviving entries returns to its surviving state; the rest is gone.
    std::set<TestNode*> seen;
    std::vector<std::shared_ptr<TestNode>> pending{fRoot};
    while (!pending.empty())
    {
        auto node = std::move(pending.back());
        pending.pop_back();
        // A node can be reached under two names after a rename. Handling it twice would draw its
        // losses again and change what the first visit settled.
        if (!seen.insert(node.get()).second) continue;
        node->Opens.clear();
        if (node->IsDir)
        {
            if (aMode.Seed == 0)
                node->Entries = node->DurableEntries;
            else
            {
                // Each name that changed since the folder's last sync keeps its new or its old state.
                std::map<std::u16string, std::shared_ptr<TestNode>> entries = node->DurableEntries;
                std::set<std::u16string> names;
                for (const auto& [name, child] : node->Entries)
                    names.insert(name);
                for (const auto& [name, child] : node->DurableEntries)
                    names.insert(name);
                for (const std::u16string& name : names)
                {
                    auto now = node->Entries.find(name);
                    auto durable = node->DurableEntries.find(name);
                    const bool same = now != node->Entries.end() && durable != node->DurableEntries.end() &&
                                      now->second == durable->second;
                    // An odd draw takes the new state, an even one keeps the old. Names are drawn
                    // one by one, so after renaming a to b in one folder, either name, both or
                    // neither may survive.
                    if (same || random() % 2 == 0) continue;
                    if (now == node->Entries.end())
                        entries.erase(name);
                    else
                        entries[name] = now->second;
                }
                node->Entries = entries;
                // What survived is now on disk, so a further power cut starts from it.
                node->DurableEntries = std::move(entries);
            }
            // Follows the surviving entries, which were just set; nodes reachable only through
            // lost ones are let go.
            for (const auto& [name, child] : node->Entries)
                pending.push_back(child);
        }
        else
        {
            if (aMode.Seed != 0) node->DurableData = SurvivingContent(node->DurableData, node->Data, random);
            node->Data = node->DurableData;
        }
    }
    // From here on Enter raises EIO for every operation, until Revive.
    if (aMode.ProcessDies) fDead = true;
}

// Takes over the source's tree and dead state; fault rules, call counts and free space stay this
// object's own. The source must be another file system, as both mutexes are locked together.
void TestFileSystem::CopyFrom(const TestFileSystem& aSource)
{
    std::scoped_lock lock(fMutex, aSource.fMutex);
    // A node reachable under two names (a rename not yet synced) stays one node.
    std::map<const TestNode*, std::shared_ptr<TestNode>> copies;
    std::function<std::shared_ptr<TestNode>(const std::shared_ptr<TestNode>&)> copy =
        [&](const std::shared_ptr<TestNode>& aNode)
    {
        auto& done = copies[aNode.get()];
        if (done) return done;
        // Recorded before the children are copied, so that a second way to the same node finds
        // this copy. The reference stays valid while the recursion adds to the map, as std::map
        // doesn't move its elements.
        done = std::make_shared<TestNode>();
        done->IsDir = aNode->IsDir;
        // Pages are shared with the source until one side writes to them, so a copy costs little
        // even for large files.
        done->Data = aNode->Data;
        done->DurableData = aNode->DurableData;
        done->ReadOnly = aNode->ReadOnly;
        done->Modified = aNode->Modified;
        auto result = done;
        for (const auto& [name, child] : aNode->Entries)
            result->Entries[name] = copy(child);
        for (const auto& [name, child] : aNode->DurableEntries)
            result->DurableEntries[name] = copy(child);
        return result;
    };
    // The handles belong to the tree about to be replaced; they raise EIO afterwards instead of
    // working on nodes no path leads to.
    for (TestFile* file : fHandles)
        file->Invalidate();
    fRoot = copy(aSource.fRoot);
    fDead = aSource.fDead;
}

void TestFileSystem::Revive()
{
    std::lock_guard lock(fMutex);
    fDead = false;
}

bool TestFileSystem::Dead() const
{
    std::lock_guard lock(fMutex);
    return fDead;
}

uint64_t TestFileSystem::Calls(FileOp op, std::u16string_view pathPart) const
{
    std::lock_guard lock(fMutex);
    uint64_t total = 0;
    // Sums the calls whose recorded path contains pathPart; FileOp::Any and an empty pathPart
    // leave out that filter.
    for (const auto& [key, count] : fCalls)
        if ((op == FileOp::Any || key.first == op) &&
            (pathPart.empty() || key.second.find(pathPart) != std::u16string::npos))
            total += count;
    return total;
}

void TestFileSystem::ResetCalls()
{
    std::lock_guard lock(fMutex);
    fCalls.clear();
}

size_t TestFileSystem::OpenHandles() const
{
    std::lock_guard lock(fMutex);
    // A closed handle stays in fHandles until its object is destroyed, so only live ones are
    // counted.
    return size_t(std::count_if(fHandles.begin(), fHandles.end(), [](TestFile* f) { return f->Live(); }));
}

void TestFileSystem::SetFreeSpace(uint64_t bytes)
{
    std::lock_guard lock(fMutex);
    fFreeSpace = bytes;
}

// Like the other test controls, this bypasses Enter: it isn't counted, meets no faults and works
// while the file system is dead. On a file it stops later opens for writing, while handles already
// open are not checked again; on a folder it stops creating, deleting and renaming entries.
void TestFileSystem::SetReadOnly(const std::u16string& path, bool readOnly)
{
    std::lock_guard lock(fMutex);
    auto node = Lookup(path);
    if (!node) RaiseError(ENOENT, u"SetReadOnly", path);
    node->ReadOnly = readOnly;
}

void TestFileSystem::SetModifiedTime(const std::u16string& path, int64_t nanoseconds)
{
    std::lock_guard lock(fMutex);
    auto node = Lookup(path);
    if (!node) RaiseError(ENOENT, u"SetModifiedTime", path);
    // Holds until the next write, SetSize or truncating open, which set the current time again.
    node->Modified = nanoseconds;
}

} // namespace qm
