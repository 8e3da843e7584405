#pragma once
// An in-memory FileSystem for tests: the same behaviour as the POSIX one (errors, share modes,
// dispositions, sorted listings), plus fault injection, call counters and a simulated power cut.
//
// Power-cut model (conservative; see the durability contract in FileSystem.h):
// - Each file keeps its current content and its durable content. File::Sync makes the current
//   content (data and size) durable; a write through a WriteThrough handle makes that write's bytes
//   durable at once. SetSize, other writes and DiscardRange stay volatile until a Sync.
// - Each folder keeps its current entries and its durable entries. SyncDirectory(folder) makes the
//   current entries of that folder durable: files and folders created, renamed into or out of it,
//   and deleted. CreateDirectory syncs the parent of every folder it makes, as the POSIX one does.
//   A rename across folders whose source folder was not synced leaves the file under both names.
// - PowerCut() puts every folder and file that can be reached through durable entries back to its
//   durable state; everything else (unsynced creations, temporary files) is gone. Every open handle
//   becomes invalid: its calls raise EIO, Close and destruction do nothing, and its share mode no
//   longer blocks anyone. Read-only flags and modification times are kept as they are.
// - A cut with a seed is harsher, as a real disk may be: of what was not made durable, each 4 KB page
//   of a file keeps its new bytes, its durable ones or (a torn write) a prefix of the new bytes over
//   the durable ones; a file's size is its new or its durable one; each name created, deleted or
//   renamed in a folder since its last sync keeps its new state or its old one. Synced data and names
//   always survive.
// - A cut may kill the process too: then every later call of the file system and of its handles fails
//   with EIO until Revive(), so nothing a dead process would still do reaches the disk.
//
// Paths are absolute ('/' is the root; a relative path is taken from the root). "/" and "/tmp/"
// exist from the start. Handles must not outlive their file system (after it is gone their calls
// raise EIO).

#include "platform/FileSystem.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace qm
{

// The calls that can be counted and failed.
enum class FileOp : uint8_t
{
    Open,
    CreateTempFile,
    Read,
    Write,
    Size,
    SetSize,
    Sync,
    DiscardRange,
    Close,
    Delete,
    Rename,
    Stat, // FileExists, DirectoryExists, GetFileInfo
    CreateDirectory,
    ListDirectory, // also FindName's scan
    SyncDirectory,
    FreeSpace,
    MaxFileSize,
    Any, // in a FaultRule or Calls: every kind
};

struct FaultRule
{
    FileOp Op = FileOp::Any;
    // The call's path contains this text (for a rename: "from -> to"); empty matches every path.
    std::u16string PathPart;
    // This many matching calls succeed before the first failure.
    uint64_t After = 0;
    // Fail every matching call from then on; otherwise only one.
    bool Persistent = false;
    int Error = EIO;
};

class TestFile;
struct TestNode;

class TestFileSystem final : public FileSystem
{
  public:
    TestFileSystem();
    ~TestFileSystem() override;
    TestFileSystem(const TestFileSystem&) = delete;
    TestFileSystem& operator=(const TestFileSystem&) = delete;

    std::unique_ptr<File> Open(const std::u16string& path, FileAccess access, FileShare share,
                               FileDisposition disposition, uint32_t flags = FileFlags::None) override;
    std::unique_ptr<File> CreateTempFile(const std::u16string& folder = {},
                                         const std::u16string& namePrefix = {}) override;
    void DeleteFile(const std::u16string& path) override;
    void Rename(const std::u16string& from, const std::u16string& to, bool replace) override;
    bool FileExists(const std::u16string& path) override;
    bool DirectoryExists(const std::u16string& path) override;
    bool GetFileInfo(const std::u16string& path, FileInfo& info) override;
    void CreateDirectory(const std::u16string& path) override;
    std::vector<FileInfo> ListDirectory(const std::u16string& folder) override;
    std::u16string TempFolder() override { return u"/tmp/"; }
    uint64_t FreeSpace(const std::u16string& folder) override;
    uint64_t MaxFileSize(const std::u16string& folder) override;
    void SyncDirectory(const std::u16string& folder) override;

    // Fault injection. Rules are checked in the order added; a call fails with the first rule that
    // fires. A rule that is not persistent is dropped after it fired.
    void AddFault(const FaultRule& rule);
    void ClearFaults();

    // How a power cut treats what was not made durable.
    struct PowerCutMode
    {
        // 0: nothing that was not made durable survives; otherwise the seed of a harsher cut.
        uint64_t Seed = 0;
        // The process died with the power: every later call fails with EIO until Revive().
        bool ProcessDies = false;
    };
    // Drops what is not durable (as aMode says) and invalidates every open handle.
    void PowerCut(const PowerCutMode& aMode);
    void PowerCut() { PowerCut(PowerCutMode{}); }
    // A new process: calls work again after a cut that killed the process.
    void Revive();
    // Takes a copy of aSource's folders and files, current and durable (tests that start many runs from
    // one prepared disk). Nothing may be open here; rules and counters stay as they are.
    void CopyFrom(const TestFileSystem& aSource);
    bool Dead() const;

    // Calls made (failed ones included) of a kind whose path contains pathPart.
    uint64_t Calls(FileOp op, std::u16string_view pathPart = {}) const;
    void ResetCalls();
    // Handles currently open (not closed, not invalidated).
    size_t OpenHandles() const;

    // Test set-up: the value FreeSpace answers (1 TiB at first); the read-only flag of a file (opens
    // for writing then fail with EACCES) or of a folder (creating, deleting and renaming its entries
    // then fail with EACCES); a modification time (ns since 1970).
    void SetFreeSpace(uint64_t bytes);
    void SetReadOnly(const std::u16string& path, bool readOnly);
    void SetModifiedTime(const std::u16string& path, int64_t nanoseconds);

  private:
    friend class TestFile;

    struct Rule
    {
        FaultRule Fault;
        uint64_t Seen = 0;
    };

    // Counts the call and raises when a rule fires. Caller holds fMutex.
    void Enter(FileOp op, std::u16string_view path);
    // The node at path, or nothing. Caller holds fMutex.
    std::shared_ptr<TestNode> Lookup(const std::u16string& path);
    std::shared_ptr<TestNode> ParentOf(const std::u16string& path, std::u16string& name,
                                       std::u16string_view operation);
    void Forget(TestFile* file);

    mutable std::mutex fMutex;
    std::shared_ptr<TestNode> fRoot;
    std::vector<Rule> fRules;
    std::map<std::pair<FileOp, std::u16string>, uint64_t> fCalls;
    std::set<TestFile*> fHandles;
    uint64_t fFreeSpace = uint64_t(1) << 40;
    bool fDead = false;
};

} // namespace qm
