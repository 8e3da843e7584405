/*
 * Keeps the ordered list of files a table is stored in, with the block size and growth figures of
 * each. The list owns its file descriptors, and a file's number is its position, so a change in
 * the middle renumbers the files behind it. Moves and removals tell the registered dependants once
 * before the list changes and once after renumbering. Saving writes each file's class name and
 * extension ahead of its body, because loading needs both to construct the descriptor through its
 * class record. A static object at the end registers both classes for as long as the program runs.
 */
#include "dictionary/qmsdFilesDescriptor.h"

#include "dictionary/qmsdDescriptorClasses.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"

#include <algorithm>
#include <atomic>
#include <climits>

namespace qm
{

namespace
{

// Handed by address to the class records below. Null is a constant initialiser, so both pointers
// are set before any dynamic initialisation runs.
TStringList* gFileDescriptorRegistry = nullptr;
TStringList* gFilesDescriptorRegistry = nullptr;
std::atomic<TqmUsableBlockSizeHook> gUsableBlockSizeHook{nullptr};

constexpr char16_t SInvalidFileExtension[] = u"Invalid file extension: \"%s\"";
constexpr char16_t SDuplicatedFileExtension[] = u"Duplicated file extension: \"%s\"";
constexpr uint32_t cInvalidExtension = 10042;
constexpr uint32_t cInvalidDescriptor = 10004;
constexpr uint32_t cInvalidRecordStructure = 10003;
constexpr uint32_t cNameNotUnique = 10009;
constexpr uint32_t cInvalidDescriptorNumber = 9999;

// A constructor's address cannot be taken, so these functions stand in as the Create pointers of
// the class records.
TqmFileDescriptor* CreateFileDescriptor(TqmPersistent* aParent, const std::u16string& aExtension)
{
    return qmNew<TqmFileDescriptor>(aParent, aExtension);
}

TqmFilesDescriptor* CreateFilesDescriptor(TqmPersistent* aParent)
{
    return qmNew<TqmFilesDescriptor>(aParent);
}

bool ValidExtension(const std::u16string& aExtension, bool aFirst)
{
    // The first file is valid only with an empty extension; later ones pass when the identifier
    // check answers 0.
    return aFirst ? aExtension.empty() : qmCheckIdentifier(aExtension, cInvalidExtension, false, false) == 0;
}

} // namespace

QM_CLASS_INFO_AS(TqmFileDescriptor, TqmDictionaryItem::StaticClass(), TqmFileDescriptorClassInfo,
                 CreateFileDescriptor, &gFileDescriptorRegistry)
QM_CLASS_INFO_AS(TqmFilesDescriptor, TqmDictionaryItem::StaticClass(), TqmFilesDescriptorClassInfo,
                 CreateFilesDescriptor, &gFilesDescriptorRegistry)

TqmUsableBlockSizeHook qmSetUsableBlockSizeHook(TqmUsableBlockSizeHook aHook)
{
    // The exchange stores the new hook and fetches the old one in one atomic step, so a caller can
    // put the old one back later.
    return gUsableBlockSizeHook.exchange(aHook);
}

// ---------------------------------------------------------------------------------------------------
// File descriptor

TqmFileDescriptor::TqmFileDescriptor(TqmPersistent* aParent, const std::u16string& aExtension)
    : TqmDictionaryItem(aParent), fdExtension(aExtension)
{
}

void TqmFileDescriptor::SetBlockSize(TqmBlockSize aValue)
{
    // An unchanged value returns before the read-only check, so setting the current size again
    // does not raise on a read-only descriptor.
    if (aValue == fdBlockSize) return;
    CheckReadOnly();
    fdBlockSize = aValue;
}

void TqmFileDescriptor::SetBlockSizeBytes(int32_t aValue)
{
    // The comparison is made in 64 bits, so a negative value cannot wrap round to match a size.
    // 8192 selects qmbs8k; 5000 matches nothing and raises.
    for (TqmBlockSize size : {qmbs4k, qmbs8k, qmbs16k, qmbs32k, qmbs64k})
        if (int64_t(qmBlockSizeBytes(size)) == aValue)
        {
            SetBlockSize(size);
            return;
        }
    throw EqmFileDescriptorException(cInvalidDescriptor, u"%d is not a valid BlockSize", {aValue});
}

uint32_t TqmFileDescriptor::UsableBlockSize() const
{
    TqmDictionaryItem* dictionary = FindDataDictionary();
    if (!dictionary)
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode, u"No Parent of type %s could be found",
                                         {std::u16string(u"TqmDataDictionary")});
    // The hook is loaded once into a local, so the null test and the call see the same pointer
    // even if another thread replaces it in between.
    if (TqmUsableBlockSizeHook hook = gUsableBlockSizeHook.load()) return hook(dictionary, fdBlockSize);
    return qmBlockSizeBytes(fdBlockSize);
}

void TqmFileDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Layout version of this part of the stream; LoadFromReader refuses any other value and reads
    // the fields in this same order.
    aWriter.WriteInteger(1);
    aWriter.WriteString(fdDesc);
    // The size goes out in bytes rather than as the enum's ordinal, so the stream does not depend
    // on the order of the enum.
    aWriter.WriteInteger(int64_t(BlockSizeBytes()));
    aWriter.WriteInteger(fdInitialSize);
    aWriter.WriteInteger(fdGrowSize);
}

void TqmFileDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmFileDescriptorException(qmIncompatibleStreamErrorCode);
    fdDesc = aReader.ReadString();
    // Clamping keeps an oversized value invalid: 4294971392 cut to 32 bits would become 4096 and
    // pass, while clamped it becomes INT32_MAX, which SetBlockSizeBytes refuses.
    SetBlockSizeBytes(int32_t(std::clamp<int64_t>(aReader.ReadInt64(), INT32_MIN, INT32_MAX)));
    // Both counts are read into locals first, so a bad pair leaves the two size fields as they
    // were.
    const int32_t initialSize = aReader.ReadInteger();
    const int32_t growSize = aReader.ReadInteger();
    // Both count blocks, at least one; a stream with less is damaged.
    if (initialSize < 1 || growSize < 1) throw EqmFileDescriptorException(qmIncompatibleStreamErrorCode);
    fdInitialSize = initialSize;
    fdGrowSize = growSize;
}

void TqmFileDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    // The descriptor's own number decides which extension rule applies, so it must be current; the
    // files descriptor sets it just before calling this.
    if (!ValidExtension(fdExtension, fdNumber == 0)) throw EqmFileDescriptorException(cInvalidExtension);
}

bool TqmFileDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmFileDescriptor*>(aItem);
    // Extensions are compared exactly here, so a difference in letter case makes two files unequal
    // although GetFileFromExt treats them as the same name.
    return other && fdExtension == other->fdExtension && fdDesc == other->fdDesc &&
           fdBlockSize == other->fdBlockSize && fdInitialSize == other->fdInitialSize &&
           fdGrowSize == other->fdGrowSize;
}

// ---------------------------------------------------------------------------------------------------
// Files descriptor

TqmFilesDescriptor::TqmFilesDescriptor(TqmPersistent* aParent) : TqmDictionaryItem(aParent) {}

TqmFilesDescriptor::~TqmFilesDescriptor()
{
    // BeforeDestruction normally leaves nothing to free. The quiet variant is used for any
    // remainder because an exception leaving a destructor would end the program.
    qmFreeDescriptorsQuietly(fidFiles);
}

void TqmFilesDescriptor::BeforeDestruction()
{
    Clear(false);
    TqmDictionaryItem::BeforeDestruction();
}

void TqmFilesDescriptor::AddChangeNotify(TqmDictionaryItem* aDependant)
{
    if (!fidFileChangeNotifies) fidFileChangeNotifies = std::make_unique<TqmSortedList>();
    // Each dependant is held once however often it registers, so it is told once per change and
    // one removal is enough.
    if (fidFileChangeNotifies->IndexOf(aDependant) < 0) fidFileChangeNotifies->Add(aDependant);
}

void TqmFilesDescriptor::RemoveChangeNotify(TqmDictionaryItem* aDependant)
{
    if (!fidFileChangeNotifies) return;
    fidFileChangeNotifies->Remove(aDependant);
    // Removing the last dependant destroys the list object itself, which can happen while
    // FileChangeNotification is still telling dependants.
    if (fidFileChangeNotifies->Count() == 0) fidFileChangeNotifies.reset();
}

// -1 stands for no position: an old file of -1 means an insertion, a new file of -1 a removal, and
// two real positions a move.
void TqmFilesDescriptor::FileChangeNotification(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    if (!fidFileChangeNotifies) return;
    // A dependant may leave the list while it is told; the walk covers those present at its start.
    std::vector<TqmDictionaryItem*> dependants;
    for (int32_t i = 0; i < fidFileChangeNotifies->Count(); ++i)
        dependants.push_back(static_cast<TqmDictionaryItem*>(fidFileChangeNotifies->Items(i)));
    for (TqmDictionaryItem* dependant : dependants)
        dependant->FileChanged(aBefore, aOldFile, aNewFile);
}

void TqmFilesDescriptor::RenumberFrom(int32_t aIndex)
{
    for (int32_t i = std::max(aIndex, 0); i < FileCount(); ++i)
        fidFiles[size_t(i)]->fdNumber = i;
}

// Both bounds are inclusive. With a single file the range 1 to FileCount() - 1 is 1 to 0, so every
// index is refused.
void TqmFilesDescriptor::CheckPosition(int32_t aIndex, int32_t aLow, int32_t aHigh) const
{
    if (aIndex < aLow || aIndex > aHigh)
        throw EqmFilesDescriptorException(cInvalidDescriptorNumber, SqmIndexOutOfBounds, {aIndex});
}

void TqmFilesDescriptor::CheckNewExtension(const std::u16string& aExtension, bool aFirst) const
{
    if (!ValidExtension(aExtension, aFirst))
        throw EqmFilesDescriptorException(cInvalidExtension, SInvalidFileExtension, {aExtension});
}

TqmFileDescriptor* TqmFilesDescriptor::CreateFile(TqmClass aClass, const std::u16string& aExtension)
{
    // The cast yields null for a class record of another family, which has no Create of the right
    // signature.
    auto* info = dynamic_cast<const TqmFileDescriptorClassInfo*>(aClass);
    if (!info || !info->Create)
        throw EAssertionFailed(u"Assertion failed (not a file descriptor class: " + aClass->ClassName() +
                               u")");
    return info->Create(this, aExtension);
}

TqmFileDescriptor* TqmFilesDescriptor::AddFile(const std::u16string& aExtension, TqmBlockSize aBlockSize,
                                               const std::u16string& aDesc, TqmClass aClass)
{
    CheckReadOnly();
    // Both checks come before the descriptor is created, so a refused extension leaves the list
    // unchanged and nothing to free.
    CheckNewExtension(aExtension, fidFiles.empty());
    if (GetFileFromExt(aExtension) >= 0)
        throw EqmFilesDescriptorException(cNameNotUnique, SDuplicatedFileExtension, {aExtension});
    TqmFileDescriptor* file = CreateFile(aClass ? aClass : TqmFileDescriptor::StaticClass(), aExtension);
    file->fdDesc = aDesc;
    file->fdBlockSize = aBlockSize;
    // The count before the append is the new file's position: with files 0 to 2 present it gets
    // number 3.
    file->fdNumber = FileCount();
    fidFiles.push_back(file);
    return file;
}

TqmFileDescriptor* TqmFilesDescriptor::InsertFileAt(int32_t aIndex, const std::u16string& aExtension,
                                                    TqmBlockSize aBlockSize, const std::u16string& aDesc,
                                                    TqmClass aClass)
{
    CheckReadOnly();
    CheckPosition(aIndex, 0, FileCount());
    FileChangeNotification(true, -1, aIndex);
    TqmFileDescriptor* file = AddFile(aExtension, aBlockSize, aDesc, aClass);
    if (aIndex == FileCount() - 1) return file;
    // AddFile has put the file at the end, so it is taken off and placed again. Inserting at 1
    // into files 0, 1, 2 gives 0, new, 1, 2, and renumbering starts at 1.
    fidFiles.pop_back();
    fidFiles.insert(fidFiles.begin() + aIndex, file);
    RenumberFrom(aIndex);
    FileChangeNotification(false, -1, aIndex);
    return file;
}

void TqmFilesDescriptor::MoveFile(int32_t aFrom, int32_t aTo)
{
    CheckReadOnly();
    CheckPosition(aFrom, 1, FileCount() - 1);
    CheckPosition(aTo, 1, FileCount() - 1);
    if (aFrom == aTo) return;
    FileChangeNotification(true, aFrom, aTo);
    TqmFileDescriptor* file = fidFiles[size_t(aFrom)];
    // Erasing first makes aTo the final position without adjustment. Moving 1 to 3 in [main, a, b,
    // c] leaves [main, b, c], and inserting at 3, now the end, gives [main, b, c, a].
    fidFiles.erase(fidFiles.begin() + aFrom);
    fidFiles.insert(fidFiles.begin() + aTo, file);
    // Positions below the smaller of the two are untouched, so renumbering can start there.
    RenumberFrom(std::min(aFrom, aTo));
    FileChangeNotification(false, aFrom, aTo);
}

void TqmFilesDescriptor::RemoveFile(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex == 0)
        throw EqmFilesDescriptorException(qmChangeRefusedErrorCode,
                                          u"Cannot remove the base file descriptor");
    if (aIndex < 1 || aIndex >= FileCount()) return;
    FileChangeNotification(true, aIndex, -1);
    TqmFileDescriptor* file = fidFiles[size_t(aIndex)];
    fidFiles.erase(fidFiles.begin() + aIndex);
    RenumberFrom(aIndex);
    FileChangeNotification(false, aIndex, -1);
    // Freed last, so the descriptor still exists during both notifications, although it has
    // already left the list by the second.
    qmFreeDescriptorQuietly(file);
}

void TqmFilesDescriptor::RenameFile(int32_t aIndex, const std::u16string& aNewExtension)
{
    CheckReadOnly();
    CheckPosition(aIndex, 1, FileCount() - 1);
    CheckNewExtension(aNewExtension, false);
    TqmFileDescriptor* file = fidFiles[size_t(aIndex)];
    // A new name that differs from the old one only in letter case skips the search, which would
    // otherwise find this very file and report a duplicate.
    if (!qmSameName(aNewExtension, file->fdExtension) && GetFileFromExt(aNewExtension) >= 0)
        throw EqmFilesDescriptorException(cNameNotUnique, SDuplicatedFileExtension, {aNewExtension});
    file->fdExtension = aNewExtension;
}

void TqmFilesDescriptor::RenameFile(const std::u16string& aOldExtension, const std::u16string& aNewExtension)
{
    // An unknown old extension gives -1 and an empty one normally gives 0; the position check
    // refuses both.
    RenameFile(GetFileFromExt(aOldExtension), aNewExtension);
}

int32_t TqmFilesDescriptor::GetFileFromExt(std::u16string_view aFileExt) const
{
    for (int32_t i = 0; i < FileCount(); ++i)
        if (qmSameName(fidFiles[size_t(i)]->fdExtension, aFileExt)) return i;
    return -1;
}

void TqmFilesDescriptor::Clear(bool aNotify)
{
    // Taken before the files are freed, since the second round of notifications still has to name
    // the old positions.
    const int32_t count = FileCount();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            FileChangeNotification(true, i, -1);
    qmFreeDescriptors(fidFiles);
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            FileChangeNotification(false, i, -1);
}

void TqmFilesDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // Refused before anything is written, so an old client does not receive a partial stream.
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmFilesDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(FileCount());
    for (TqmFileDescriptor* file : fidFiles)
    {
        aWriter.WriteString(file->ClassName());
        aWriter.WriteString(file->fdExtension);
        file->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmFilesDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmFilesDescriptorException(qmIncompatibleStreamErrorCode);
    // The present files are dropped only once the version is accepted, and without telling the
    // dependants.
    Clear(false);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmFilesDescriptorException(qmIncompatibleStreamErrorCode);
    for (int32_t i = 0; i < count; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmFileDescriptor::StaticClass(), className);
        if (!found)
            throw EqmFilesDescriptorException(qmClassNotSupportedErrorCode, SqmClassNotSupported,
                                              {std::u16string(u"FileDescriptor"), className});
        std::u16string extension = aReader.ReadString();
        // The main file has no extension, whatever the stream holds for it.
        if (i == 0) extension.clear();
        TqmFileDescriptor* file = CreateFile(found, extension);
        file->fdNumber = i;
        // The file joins the list before its body is read, so if reading raises, the list already
        // owns it and will free it.
        fidFiles.push_back(file);
        file->LoadFromReader(aReader);
    }
}

void TqmFilesDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (fidFiles.empty())
        throw EqmFilesDescriptorException(cInvalidRecordStructure,
                                          u"FilesDescriptor requires a minimum of one file");
    for (int32_t i = 0; i < FileCount(); ++i)
    {
        TqmFileDescriptor* file = fidFiles[size_t(i)];
        // Comparing only with earlier files tests each pair once, and the error names the later
        // file of the two.
        for (int32_t j = 0; j < i; ++j)
            if (qmSameName(fidFiles[size_t(j)]->fdExtension, file->fdExtension))
                throw EqmFilesDescriptorException(cNameNotUnique, SDuplicatedFileExtension,
                                                  {file->fdExtension});
        // The number must be set before the file checks itself, because it selects the extension
        // rule there.
        file->fdNumber = i;
        file->CheckValid(aForBuild);
    }
}

bool TqmFilesDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmFilesDescriptor*>(aItem);
    // Equal counts keep the index valid in both lists; the files are then compared position by
    // position, so the same files in another order are not equal.
    if (!other || other->FileCount() != FileCount()) return false;
    for (int32_t i = 0; i < FileCount(); ++i)
        if (!fidFiles[size_t(i)]->IsEqual(other->fidFiles[size_t(i)])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------

namespace
{

struct TqmFilesDescriptorUnit
{
    TqmFilesDescriptorUnit()
    {
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmFileDescriptor::StaticClass());
        TqmBaseRegisterableDescriptor::RegisterDescriptor(TqmFilesDescriptor::StaticClass());
        qmSetChangeNotifyContainerClass(qmcnFile, TqmFilesDescriptor::StaticClass());
    }
    // Undoes the constructor's steps in reverse order.
    ~TqmFilesDescriptorUnit()
    {
        qmSetChangeNotifyContainerClass(qmcnFile, nullptr);
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmFilesDescriptor::StaticClass());
        TqmBaseRegisterableDescriptor::UnregisterDescriptor(TqmFileDescriptor::StaticClass());
    }
};

// Its lifetime is that of the registrations. Objects of one translation unit are initialised in
// order of definition, so standing last it runs after whatever the class record macros above
// define.
const TqmFilesDescriptorUnit gUnit;

} // namespace

} // namespace qm
