#pragma once
// Changes of a folder that replace, rename or delete several files in steps (emptying, packing and
// restructuring a table, building a backup) are made recoverable by an intent record in the folder:
// "qmSteps.n$3" for the short changes made under the folder's tables padlock, "qmSteps-<table>.n$3"
// for a change that lives while a background task builds its new files. It names the files a change
// builds (to be removed if the change never got to its commit) and the deletes and renames that make
// up the change. The record is replaced atomically (written beside, synced, renamed over, the folder
// synced):
//
//   1. Prepare: the record lists the new files; they are then built and synced (their names need not
//      be: a cut leaves them or not, and the undo removes what is there). A work table's record is
//      new, and its name says whose files are new: it is written in place and only the folder synced.
//   2. Commit: the record gains the deletes and renames; from here the change will happen. A change
//      that is one rename of a new file over its target skips this: the rename is its commit.
//   3. Apply: deletes, then renames, the folder synced; then the record is removed.
//
// The folder's next open (before any table of it is read) finishes every committed change and undoes
// every prepared one, so a power cut at any point leaves either the old table or the new one under the
// name, never none. Every action is repeatable: a delete of a missing file and a rename whose source
// is gone (already renamed) are skipped, and a rename replaces its target in one step (the target is
// never deleted on its own, which a repeat after the rename would turn into losing the new file).
//
// Record layout (little-endian): "QMFS", u32 state (1 prepared, 2 committed), u32 count, then per
// entry u8 kind (0 remove-on-undo, 1 delete, 2 rename), u32 length and UTF-16 text of the name (for a
// rename the target follows the same way), and finally a u32 checksum of all bytes before it. A record
// that is torn or fails its checksum was never completed: nothing it names had begun. For a work
// table's record that means its prepared bytes were lost, and the work table's files are removed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

inline constexpr char16_t qmFileStepsName[] = u"qmSteps.n$3";

class TqmFileSteps
{
  public:
    explicit TqmFileSteps(const std::u16string& aFolder, const std::u16string& aRecordName = qmFileStepsName)
        : fsFolder(aFolder), fsRecordName(aRecordName)
    {
    }
    // The record of a change that builds the table aWorkTable's files in the background.
    static std::u16string RecordNameFor(const std::u16string& aWorkTable);
    const std::u16string& Folder() const { return fsFolder; }

    // A file the change builds (a name in the folder).
    void AddNewFile(const std::u16string& aName) { fsNew.push_back(aName); }
    void AddDelete(const std::u16string& aName) { fsDeletes.push_back(aName); }
    void AddRename(const std::u16string& aFrom, const std::u16string& aTo)
    {
        fsRenames.push_back({aFrom, aTo});
    }

    // Records the prepared change (before the new files are made).
    void Prepare();
    // Records the committed change, then applies it and removes the record.
    void CommitAndApply();
    // Removes the new files and the record (the change is given up). Does nothing once CommitAndApply
    // began to apply the change: files may already be renamed, and only the record, applied again at the
    // folder's next open, can finish it.
    void Undo();

    // What a power cut left: every committed change is finished, every prepared one undone. False
    // when there was no record.
    static bool Recover(const std::u16string& aFolder);
    // Finishes the changes of aFolder whose apply failed for good in this process: a table they change
    // would open with some files new and some old. Raises while one still cannot be finished.
    static void FinishLeft(const std::u16string& aFolder);

  private:
    struct TRename
    {
        std::u16string From, To;
    };
    std::vector<uint8_t> Encode(uint32_t aState) const;
    // Written beside, synced and renamed over the record, then the folder synced; aPlaced (when given)
    // turns True once the record is in place.
    void WriteRecord(uint32_t aState, bool* aPlaced = nullptr);
    // A work table's prepared record: written in place, only its name synced.
    void WriteWorkRecord();
    // Before this change's first record: one left under its name by a failed change is finished.
    void FinishLeftover();
    // The work table a record is named for (empty for the folder's shared record).
    static std::u16string WorkTableOf(std::u16string_view aRecordName);
    // Records the committed change (a single rename of a new file needs no record).
    void Commit();
    void Apply();
    bool IsRenameTarget(const std::u16string& aName) const;
    // Deletes of names no rename replaces.
    bool HasOwnDeletes() const;
    // The change is one rename of a file it built (with no deletes of its own): atomic by itself.
    bool SingleRenameOfNewFile() const;
    void RemoveNew();
    void RemoveRecord(bool aSync = true);
    bool ReadRecord(uint32_t& aState);
    // One record's recovery.
    static void RecoverRecord(const std::u16string& aFolder, const std::u16string& aRecordName);

    std::u16string fsFolder;
    std::u16string fsRecordName;
    bool fsApplying = false;
    // This change's record was written (over it, a record is this change's own).
    bool fsRecorded = false;
    std::vector<std::u16string> fsNew;
    std::vector<std::u16string> fsDeletes;
    std::vector<TRename> fsRenames;
};

} // namespace qm
