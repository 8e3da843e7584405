/*
 * Keeps the ordered list of a table's indexes and the single index entries in it, each of which
 * owns one key descriptor and names the file that holds it by number. Entries are built through
 * class factories, either from arguments or from class names read off a stream. The list renumbers
 * its entries after each structural change and tells its dependants, and the main list uses the
 * same notices to keep its default index pointing at the same entry. An index in turn follows
 * renumbered files through FileChanged. The save and load methods are mirror images and must
 * change together.
 */
#include "dictionary/qmsdIndexDescriptor.h"

#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Nls.h"

#include <algorithm>

namespace qm
{

namespace
{

// One registry for each class family; each pointer is handed to its own
// QM_FACTORY_FAMILY_CLASS_INFO below, so the main list does not share a registry with its base
// class.
TStringList* gIndexDescriptorRegistry = nullptr;
TStringList* gBaseIndicesDescriptorRegistry = nullptr;
TStringList* gMainIndicesDescriptorRegistry = nullptr;

constexpr char16_t SDuplicatedIndexName[] = u"Duplicated index name: %s";
constexpr char16_t SInvalidFileNumber[] = u"Invalid file number: %d";
constexpr char16_t SIndexOutOfBounds[] = u"Index out of bounds: %d";
constexpr char16_t SInvalidDefaultIndex[] = u"Invalid default index number: %d";
constexpr char16_t SClassNotSupported[] = u"%s class is not supported: %s";
constexpr char16_t SIndexFileInUse[] = u"Cannot remove file %d because it is still referenced by an index";
constexpr char16_t SNoIndexes[] = u"IndicesDescriptor requires a minimum of one index";

// The one comparison behind name lookup, the duplicate tests and the engine name in IsEqual. A
// change here changes which names count as duplicates.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

// A null class selects TqmCompKeyDescriptor, so CreateStandalone may pass its key class on
// unchecked.
TqmBaseKeyDescriptor* CreateKey(TqmClass aKeyClass, TqmPersistent* aParent)
{
    if (!aKeyClass) aKeyClass = TqmCompKeyDescriptor::StaticClass();
    return qmFactoryOf<TqmKeyDescriptorClassInfo>(aKeyClass, TqmBaseKeyDescriptor::StaticClass())
        .Create(aParent);
}

// The exception type is a parameter so that each caller raises its own. The list also passes an
// instantiation by address to ReadIndexEntries as its error handler.
template <class E>
[[noreturn]] void RaiseNotSupported(std::u16string_view aKind, const std::u16string& aClassName)
{
    throw E(qmClassNotSupportedErrorCode, SClassNotSupported, {std::u16string(aKind), aClassName});
}

} // namespace

QM_FACTORY_FAMILY_CLASS_INFO(TqmIndexDescriptor, TqmDictionaryItem, TqmIndexDescriptorClassInfo,
                             gIndexDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmBaseIndicesDescriptor, TqmDictionaryItem, TqmIndicesDescriptorClassInfo,
                             gBaseIndicesDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmMainIndicesDescriptor, TqmBaseIndicesDescriptor,
                             TqmIndicesDescriptorClassInfo, gMainIndicesDescriptorRegistry)

int32_t qmFollowNumber(int32_t aNumber, int32_t aOld, int32_t aNew)
{
    // Follows one stored position through a change: aOld below zero is an insertion, aNew below
    // zero a removal, and two positions are a move. The tracked item itself takes aNew, so it
    // becomes -1 when removed. A stored -1 also matches the -1 of an insertion and takes the new
    // position.
    if (aOld == aNumber) return aNew;
    // An item ahead of the tracked one left or moved to its place or behind it, so the number
    // closes up: 3 becomes 2 when 1 is removed or moved to 5.
    if (aOld >= 0 && aOld < aNumber && (aNew < 0 || aNew >= aNumber)) return aNumber - 1;
    // An item arrived at or ahead of the tracked one, from outside or from behind, so the number
    // makes room: 3 becomes 4 on an insertion at 3 or a move from 5 to 0. An insertion at 4 leaves
    // it at 3.
    if ((aOld < 0 || aOld > aNumber) && aNew >= 0 && aNew <= aNumber) return aNumber + 1;
    return aNumber;
}

// Null means that the item has no files descriptor related to it. The callers treat that case
// differently: the range check passes, while IndexFile returns null.
TqmFilesDescriptor* qmRelatedFilesDescriptor(TqmDictionaryItem* aItem)
{
    TqmDictionaryItem* found = nullptr;
    if (!aItem->FindRelatedDescriptorOfType(TqmFilesDescriptor::StaticClass(), found, nullptr))
        return nullptr;
    return static_cast<TqmFilesDescriptor*>(found);
}

bool qmFileNumberInRange(TqmDictionaryItem* aItem, int32_t aFileNumber)
{
    TqmFilesDescriptor* files = qmRelatedFilesDescriptor(aItem);
    // Without a files descriptor there is nothing to check the number against, so it is accepted.
    // This lets an index be checked while it stands outside a dictionary.
    return !files || (aFileNumber >= 0 && aFileNumber < files->FileCount());
}

// ---------------------------------------------------------------------------------------------------
// Index descriptor

TqmIndexDescriptor::TqmIndexDescriptor(TqmPersistent* aParent, const std::u16string& aName,
                                       int32_t aFileNumber, TqmClass aKeyClass)
    : TqmDictionaryItem(aParent), idName(aName), idIndexEngine(qmDefaultEngineName), idFileNumber(aFileNumber)
{
    if (qmCheckIdentifier(aName, qmInvalidIndexNameErrorCode, false, true) != 0)
        throw EqmIndexDescriptorException(qmInvalidIndexNameErrorCode);
    RegisterFileChangeNotify();
    try
    {
        // The destructor of an object whose constructor throws does not run, so a failure to
        // create the key must undo the registration here. Otherwise the notifier would keep a
        // pointer to an index that no longer exists.
        idKeyDescriptor = CreateKey(aKeyClass, this);
    }
    catch (...)
    {
        UnregisterFileChangeNotify();
        throw;
    }
}

// Repeats the cleanup of BeforeDestruction for an index on which that step did not run or did not
// finish. Errors are swallowed because a destructor is noexcept by default, and an exception
// leaving it would end the process.
TqmIndexDescriptor::~TqmIndexDescriptor()
{
    qmFreeDescriptorQuietly(idKeyDescriptor);
    try
    {
        UnregisterFileChangeNotify();
    }
    catch (...)
    {
    }
}

void TqmIndexDescriptor::BeforeDestruction()
{
    if (idKeyDescriptor)
    {
        qmFree(idKeyDescriptor);
        // Cleared so that the destructor, which frees the same field, does not free the key a
        // second time.
        idKeyDescriptor = nullptr;
    }
    UnregisterFileChangeNotify();
    TqmDictionaryItem::BeforeDestruction();
}

// Builds an index with no parent and belonging to no list; the caller owns it. The number is only
// stored, since there is no list to derive it from. Null classes fall back to TqmIndexDescriptor
// and, in CreateKey, to TqmCompKeyDescriptor.
TqmIndexDescriptor* TqmIndexDescriptor::CreateStandalone(int32_t aNumber, const std::u16string& aName,
                                                         int32_t aFileNumber, TqmClass aKeyClass,
                                                         TqmClass aIndexClass)
{
    if (!aIndexClass) aIndexClass = StaticClass();
    TqmIndexDescriptor* index = qmFactoryOf<TqmIndexDescriptorClassInfo>(aIndexClass, StaticClass())
                                    .Create(nullptr, aName, aFileNumber, aKeyClass);
    index->idNumber = aNumber;
    return index;
}

// Puts ahead of the body all that the constructor needs: both class names, the name and the file
// number. SaveToWriter writes none of these itself. Unlike a list entry, this form also carries
// the number, because no position in a list implies it.
void TqmIndexDescriptor::SaveStandalone(TqmWriter& aWriter, int32_t aVersion)
{
    aWriter.WriteString(ClassName());
    aWriter.WriteString(idKeyDescriptor->ClassName());
    aWriter.WriteInteger(idNumber);
    aWriter.WriteString(idName);
    aWriter.WriteInteger(idFileNumber);
    SaveToWriter(aWriter, aVersion);
}

TqmIndexDescriptor* TqmIndexDescriptor::CreateStandaloneFromReader(TqmReader& aReader)
{
    const std::u16string className = aReader.ReadString();
    // Both classes are resolved before anything is created, so an unknown name leaves no object to
    // clean up.
    TqmClass indexClass = FindDescriptorClass(StaticClass(), className);
    if (!indexClass) RaiseNotSupported<EqmIndexDescriptorException>(u"IndexDescriptor", className);
    const std::u16string keyClassName = aReader.ReadString();
    TqmClass keyClass = FindDescriptorClass(TqmBaseKeyDescriptor::StaticClass(), keyClassName);
    if (!keyClass) RaiseNotSupported<EqmIndexDescriptorException>(u"KeyDescriptor", keyClassName);
    const int32_t number = aReader.ReadInteger();
    const std::u16string name = aReader.ReadString();
    const int32_t fileNumber = aReader.ReadInteger();
    TqmIndexDescriptor* index = CreateStandalone(number, name, fileNumber, keyClass, indexClass);
    try
    {
        index->LoadFromReader(aReader);
    }
    catch (...)
    {
        // The new index has no other owner yet, so a body that fails to load must free it here
        // before the error goes on.
        qmFreeDescriptorQuietly(index);
        throw;
    }
    return index;
}

TqmFileDescriptor* TqmIndexDescriptor::IndexFile()
{
    TqmFilesDescriptor* files = qmRelatedFilesDescriptor(this);
    if (!files || idFileNumber < 0 || idFileNumber >= files->FileCount()) return nullptr;
    return files->FileDescriptor(idFileNumber);
}

// Asks whether this index would fit aTable, so the file number is tested against the files of
// aTable and not against those of its own dictionary. A number out of range gives false, but a
// table with no files descriptor raises an error.
bool TqmIndexDescriptor::IsValidForTable(TqmDictionaryItem* aTable)
{
    auto* files = static_cast<TqmFilesDescriptor*>(
        aTable->GetRelatedDescriptorOfType(TqmFilesDescriptor::StaticClass()));
    if (!files)
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode,
                                         u"No related Descriptor of type %s could be found",
                                         {TqmFilesDescriptor::StaticClass()->ClassName()});
    if (idFileNumber < 0 || idFileNumber >= files->FileCount()) return false;
    return idKeyDescriptor->IsValidForTable(aTable);
}

void TqmIndexDescriptor::FileChanged(bool aBefore, int32_t aOldFile, int32_t aNewFile)
{
    if (aBefore)
    {
        // Only the removal of the index's own file is refused. The exception has to come in the
        // before phase, while the files are still unchanged. A move of that file, where aNewFile
        // is not negative, goes through and is followed afterwards.
        if (aOldFile == idFileNumber && aNewFile < 0)
            throw EqmIndexDescriptorException(qmChangeRefusedErrorCode, SIndexFileInUse, {idFileNumber});
        return;
    }
    // After the change the number is adjusted to the same file: an index on file 2 refers to file
    // 1 once file 0 is removed.
    idFileNumber = qmFollowNumber(idFileNumber, aOldFile, aNewFile);
}

void TqmIndexDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // Version 1 stores the duplicates mode as a boolean, which can express only idAll and idNone.
    // Version 2 stores the ordinal and is used just for idNull, so indexes with the other two
    // modes stay readable for older clients.
    const int32_t version = idDups == idNull ? 2 : 1;
    // Tested before the first write, so a refused client version leaves nothing of this index body
    // in the stream.
    if (version == 2 && aClientVersion < qmClientVersionIndexDupsNull)
        throw EqmIndexDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(version);
    aWriter.WriteString(idIndexEngine);
    aWriter.WriteString(idDesc);
    if (version == 1)
        aWriter.WriteBoolean(idDups == idAll);
    else
        aWriter.WriteInteger(int32_t(idDups));
    idKeyDescriptor->SaveToWriter(aWriter, aClientVersion);
}

void TqmIndexDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = aReader.ReadInteger();
    if (version != 1 && version != 2) throw EqmIndexDescriptorException(qmIncompatibleStreamErrorCode);
    idIndexEngine = aReader.ReadString();
    idDesc = aReader.ReadString();
    if (version == 1)
        idDups = aReader.ReadBoolean() ? idAll : idNone;
    else
    {
        // An ordinal outside the three modes would leave the index in no known mode.
        const int32_t dups = aReader.ReadInteger();
        if (dups < int32_t(idNone) || dups > int32_t(idAll))
            throw EqmIndexDescriptorException(qmIncompatibleStreamErrorCode);
        idDups = TqmIndexDups(dups);
    }
    // The key object already exists, made by the constructor from the class name that preceded
    // this body, so only its contents are read here.
    idKeyDescriptor->LoadFromReader(aReader);
}

void TqmIndexDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (qmCheckIdentifier(idName, qmInvalidIndexNameErrorCode, false, true) != 0)
        throw EqmIndexDescriptorException(qmInvalidIndexNameErrorCode);
    if (!qmFileNumberInRange(this, idFileNumber))
        throw EqmIndexDescriptorException(qmInvalidDescriptorNumberErrorCode, SInvalidFileNumber,
                                          {idFileNumber});
    idKeyDescriptor->CheckValid(aForBuild);
}

// The position idNumber is not compared. The name and description must match exactly, while the
// engine name goes through SameName.
bool TqmIndexDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmIndexDescriptor*>(aItem);
    if (!other) return false;
    return idName == other->idName && idDesc == other->idDesc &&
           SameName(idIndexEngine, other->idIndexEngine) && idFileNumber == other->idFileNumber &&
           idDups == other->idDups && idKeyDescriptor->IsEqual(other->idKeyDescriptor);
}

// ---------------------------------------------------------------------------------------------------
// Indices descriptor

TqmBaseIndicesDescriptor::TqmBaseIndicesDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmDictionaryItem(aParent), bidHeaderSection(aHeaderSection)
{
}

TqmBaseIndicesDescriptor::~TqmBaseIndicesDescriptor()
{
    qmFreeDescriptorsQuietly(bidIndexes);
}

void TqmBaseIndicesDescriptor::BeforeDestruction()
{
    qmFreeDescriptors(bidIndexes);
    TqmDictionaryItem::BeforeDestruction();
}

TqmClass TqmBaseIndicesDescriptor::GetDefaultKeyClass()
{
    return TqmCompKeyDescriptor::StaticClass();
}

TqmClass TqmBaseIndicesDescriptor::GetDefaultIndexClass()
{
    return TqmIndexDescriptor::StaticClass();
}

// Tells the dependants of one change, with the arguments that qmFollowNumber takes: (-1, n) for an
// insertion, (n, -1) for a removal and (from, to) for a move. An exception in the before phase
// reaches the caller while the list is still untouched, which is how a dependant can refuse a
// change. The copy holds plain pointers, so a dependant must not be freed by another one during
// the loop.
void TqmBaseIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex)
{
    if (!bidIndexChangeNotifies) return;
    // A dependant may leave the list while it is told; the ones present at the start are told.
    std::vector<TqmDictionaryItem*> dependants;
    for (int32_t i = 0; i < bidIndexChangeNotifies->Count(); ++i)
        dependants.push_back(static_cast<TqmDictionaryItem*>(bidIndexChangeNotifies->Items(i)));
    for (TqmDictionaryItem* dependant : dependants)
        dependant->IndexChanged(aBefore, aOldIndex, aNewIndex);
}

void TqmBaseIndicesDescriptor::AddChangeNotify(TqmDictionaryItem* aDependant)
{
    if (!bidIndexChangeNotifies) bidIndexChangeNotifies = std::make_unique<TqmSortedList>();
    // Registering twice has no effect, so a dependant is told once for each change and a single
    // RemoveChangeNotify ends it.
    if (bidIndexChangeNotifies->IndexOf(aDependant) < 0) bidIndexChangeNotifies->Add(aDependant);
}

void TqmBaseIndicesDescriptor::RemoveChangeNotify(TqmDictionaryItem* aDependant)
{
    if (bidIndexChangeNotifies) bidIndexChangeNotifies->Remove(aDependant);
}

TqmIndexDescriptor* TqmBaseIndicesDescriptor::CreateIndex(TqmClass aIndexClass, const std::u16string& aName,
                                                          int32_t aFileNumber, TqmClass aKeyClass)
{
    return qmFactoryOf<TqmIndexDescriptorClassInfo>(aIndexClass, TqmIndexDescriptor::StaticClass())
        .Create(this, aName, aFileNumber, aKeyClass);
}

TqmIndexDescriptor* TqmBaseIndicesDescriptor::AddIndex(const std::u16string& aName, int32_t aFileNumber,
                                                       TqmIndexDups aDups, const std::u16string& aDesc,
                                                       TqmClass aKeyClass, TqmClass aIndexClass)
{
    // The name, its uniqueness and the file number are all checked before the object is created,
    // so a refused call changes nothing.
    CheckReadOnly();
    if (qmCheckIdentifier(aName, qmInvalidIndexNameErrorCode, false, true) != 0)
        throw EqmBaseIndicesDescriptorException(qmInvalidIndexNameErrorCode);
    if (GetIndexFromName(aName) >= 0)
        throw EqmBaseIndicesDescriptorException(qmIndexExistsErrorCode, SDuplicatedIndexName, {aName});
    if (!qmFileNumberInRange(this, aFileNumber))
        throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SInvalidFileNumber,
                                                {aFileNumber});
    TqmIndexDescriptor* index = CreateIndex(aIndexClass ? aIndexClass : GetDefaultIndexClass(), aName,
                                            aFileNumber, aKeyClass ? aKeyClass : GetDefaultKeyClass());
    index->idDups = aDups;
    index->idDesc = aDesc;
    try
    {
        // Until this succeeds the list does not own the index, hence the free in the handler.
        bidIndexes.push_back(index);
    }
    catch (...)
    {
        qmFreeDescriptorQuietly(index);
        throw;
    }
    index->idNumber = IndexCount() - 1;
    // An append moves no existing entry, since the new number is higher than all the others. In a
    // main list whose default is -1, this notice makes the first index the default: -1 equals
    // aOld, so the default becomes 0.
    bidIndexChangeNotification(false, -1, index->idNumber);
    return index;
}

TqmIndexDescriptor* TqmBaseIndicesDescriptor::AddIndex(const std::u16string& aName, int32_t aFileNumber,
                                                       bool aDups, const std::u16string& aDesc,
                                                       TqmClass aKeyClass, TqmClass aIndexClass)
{
    return AddIndex(aName, aFileNumber, aDups ? idAll : idNone, aDesc, aKeyClass, aIndexClass);
}

// Adds a copy and leaves the source with its owner. The classes, name and file number must be
// passed as arguments because the streamed body does not contain them; the body then brings the
// engine name and the key's contents.
TqmIndexDescriptor* TqmBaseIndicesDescriptor::AddIndex(TqmIndexDescriptor* aIndexDescriptor)
{
    TqmIndexDescriptor* index =
        AddIndex(aIndexDescriptor->idName, aIndexDescriptor->idFileNumber, aIndexDescriptor->idDups,
                 aIndexDescriptor->idDesc, aIndexDescriptor->idKeyDescriptor->ClassType(),
                 aIndexDescriptor->ClassType());
    try
    {
        // The copy reads the source's body as an item copy: it and the items it rebuilds keep the
        // identifiers of this dictionary, and the source stays as it is.
        qmCopyBodyThroughStream(*aIndexDescriptor, *index, true);
    }
    catch (...)
    {
        // Goes through RemoveIndex rather than a plain erase, because the addition has already
        // been announced and dependants must see it withdrawn.
        RemoveIndex(index->idNumber);
        throw;
    }
    return index;
}

// Accepts positions from 0 to IndexCount(), the last of which appends. The name is checked here as
// well as in AddIndex so that an invalid one is refused before any dependant hears of the
// insertion.
TqmIndexDescriptor* TqmBaseIndicesDescriptor::InsertIndexAt(int32_t aIndex, const std::u16string& aName,
                                                            int32_t aFileNumber, TqmIndexDups aDups,
                                                            const std::u16string& aDesc, TqmClass aKeyClass,
                                                            TqmClass aIndexClass)
{
    CheckReadOnly();
    if (qmCheckIdentifier(aName, qmInvalidIndexNameErrorCode, false, true) != 0)
        throw EqmBaseIndicesDescriptorException(qmInvalidIndexNameErrorCode);
    if (aIndex < 0 || aIndex > IndexCount())
        throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SIndexOutOfBounds,
                                                {aIndex});
    bidIndexChangeNotification(true, -1, aIndex);
    TqmIndexDescriptor* index = AddIndex(aName, aFileNumber, aDups, aDesc, aKeyClass, aIndexClass);
    // The count already includes the new index, so this is the case where it belongs at the end,
    // and the notice sent by AddIndex was the right one.
    if (aIndex == IndexCount() - 1) return index;
    // The index was appended and is now taken to its place: X inserted at 1 into A, B, C goes from
    // A, B, C, X to A, X, B, C. The pop leaves room for one element, so the insert does not need
    // to reallocate. Dependants get a second notice for the real position; the first, for the end
    // of the list, shifted no number of an existing entry.
    bidIndexes.pop_back();
    bidIndexes.insert(bidIndexes.begin() + aIndex, index);
    RenumberFrom(aIndex);
    bidIndexChangeNotification(false, -1, aIndex);
    return index;
}

TqmIndexDescriptor* TqmBaseIndicesDescriptor::InsertIndexAt(int32_t aIndex, const std::u16string& aName,
                                                            int32_t aFileNumber, bool aDups,
                                                            const std::u16string& aDesc, TqmClass aKeyClass,
                                                            TqmClass aIndexClass)
{
    return InsertIndexAt(aIndex, aName, aFileNumber, aDups ? idAll : idNone, aDesc, aKeyClass, aIndexClass);
}

// aTo is the position after the move, counted with the entry already taken out: moving 0 to 2 in
// A, B, C, D gives B, C, A, D. Both positions must exist, so IndexCount() is not accepted as a
// target.
void TqmBaseIndicesDescriptor::MoveIndex(int32_t aFrom, int32_t aTo)
{
    CheckReadOnly();
    for (int32_t position : {aFrom, aTo})
        if (position < 0 || position >= IndexCount())
            throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SIndexOutOfBounds,
                                                    {position});
    if (aFrom == aTo) return;
    bidIndexChangeNotification(true, aFrom, aTo);
    TqmIndexDescriptor* index = bidIndexes[size_t(aFrom)];
    bidIndexes.erase(bidIndexes.begin() + aFrom);
    bidIndexes.insert(bidIndexes.begin() + aTo, index);
    // Entries below the lower of the two positions kept their places, so numbering restarts there.
    RenumberFrom(std::min(aFrom, aTo));
    bidIndexChangeNotification(false, aFrom, aTo);
}

// Frees the entry, unlike DetachIndex. A position out of range is ignored here, whereas
// DetachIndex, MoveIndex and InsertIndexAt raise an error for it.
void TqmBaseIndicesDescriptor::RemoveIndex(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex >= IndexCount()) return;
    bidIndexChangeNotification(true, aIndex, -1);
    qmFree(bidIndexes[size_t(aIndex)]);
    bidIndexes.erase(bidIndexes.begin() + aIndex);
    RenumberFrom(aIndex);
    bidIndexChangeNotification(false, aIndex, -1);
}

// Takes the index out without freeing it, so ownership passes to the caller, who can hand it back
// through ReattachIndex. Dependants see an ordinary removal. The index keeps its old idNumber
// while it is outside the list.
TqmIndexDescriptor* TqmBaseIndicesDescriptor::DetachIndex(int32_t aIndex)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex >= IndexCount())
        throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SIndexOutOfBounds,
                                                {aIndex});
    bidIndexChangeNotification(true, aIndex, -1);
    TqmIndexDescriptor* index = bidIndexes[size_t(aIndex)];
    bidIndexes.erase(bidIndexes.begin() + aIndex);
    RenumberFrom(aIndex);
    bidIndexChangeNotification(false, aIndex, -1);
    return index;
}

// Puts an existing object into the list, which owns it from the insert on and frees it with the
// others. IndexCount() is a valid position and appends.
void TqmBaseIndicesDescriptor::ReattachIndex(int32_t aIndex, TqmIndexDescriptor* aIndexDescriptor)
{
    CheckReadOnly();
    if (aIndex < 0 || aIndex > IndexCount())
        throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SIndexOutOfBounds,
                                                {aIndex});
    bidIndexChangeNotification(true, -1, aIndex);
    bidIndexes.insert(bidIndexes.begin() + aIndex, aIndexDescriptor);
    RenumberFrom(aIndex);
    bidIndexChangeNotification(false, -1, aIndex);
}

void TqmBaseIndicesDescriptor::RemoveIndex(std::u16string_view aName)
{
    CheckReadOnly();
    const int32_t index = GetIndexFromName(aName);
    if (index >= 0) RemoveIndex(index);
}

// Empties the list and resets the engine name without a read-only check, which Clear adds. All
// before notices go out ahead of the free, so an objection from a dependant still finds every
// index in place.
void TqmBaseIndicesDescriptor::FreeIndexes(bool aNotify)
{
    const int32_t count = IndexCount();
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            bidIndexChangeNotification(true, i, -1);
    qmFreeDescriptors(bidIndexes);
    bidIndicesEngine = qmDefaultEngineName;
    if (aNotify)
        for (int32_t i = count - 1; i >= 0; --i)
            bidIndexChangeNotification(false, i, -1);
}

void TqmBaseIndicesDescriptor::Clear(bool aNotify)
{
    CheckReadOnly();
    FreeIndexes(aNotify);
}

// Restores the rule that an entry's idNumber equals its position. It must run after a structural
// change and before the after notice, so that dependants read correct numbers.
void TqmBaseIndicesDescriptor::RenumberFrom(int32_t aIndex)
{
    for (int32_t i = aIndex; i < IndexCount(); ++i)
        bidIndexes[size_t(i)]->idNumber = i;
}

int32_t TqmBaseIndicesDescriptor::GetIndexFromName(std::u16string_view aIndexName) const
{
    for (int32_t i = 0; i < IndexCount(); ++i)
        if (SameName(bidIndexes[size_t(i)]->idName, aIndexName)) return i;
    return -1;
}

TqmIndexDescriptor* TqmBaseIndicesDescriptor::GetDescriptorFromName(std::u16string_view aIndexName) const
{
    const int32_t index = GetIndexFromName(aIndexName);
    return index < 0 ? nullptr : bidIndexes[size_t(index)];
}

// Writes the same prefix as SaveStandalone but without the number, which the reader takes from the
// order of the entries.
void TqmBaseIndicesDescriptor::WriteIndexEntries(TqmWriter& aWriter, int32_t aClientVersion)
{
    for (TqmIndexDescriptor* index : bidIndexes)
    {
        aWriter.WriteString(index->ClassName());
        aWriter.WriteString(index->idKeyDescriptor->ClassName());
        aWriter.WriteString(index->idName);
        aWriter.WriteInteger(index->idFileNumber);
        index->SaveToWriter(aWriter, aClientVersion);
    }
}

// Replaces the entries without notifying dependants. After a failure the entries read so far
// remain in the list.
void TqmBaseIndicesDescriptor::ReadIndexEntries(TqmReader& aReader, int32_t aCount,
                                                TqmRaiseNotSupported aRaiseNotSupported)
{
    qmFreeDescriptors(bidIndexes);
    for (int32_t i = 0; i < aCount; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass indexClass = FindDescriptorClass(TqmIndexDescriptor::StaticClass(), className);
        if (!indexClass)
        {
            aRaiseNotSupported(u"IndexDescriptor", className);
            // The handler is expected to throw, but its pointer type need not promise that. This
            // throw keeps a null class from reaching CreateIndex if the handler returns.
            throw EqmBaseIndicesDescriptorException(qmClassNotSupportedErrorCode);
        }
        const std::u16string keyClassName = aReader.ReadString();
        TqmClass keyClass = FindDescriptorClass(TqmBaseKeyDescriptor::StaticClass(), keyClassName);
        if (!keyClass)
        {
            aRaiseNotSupported(u"KeyDescriptor", keyClassName);
            throw EqmBaseIndicesDescriptorException(qmClassNotSupportedErrorCode);
        }
        const std::u16string name = aReader.ReadString();
        const int32_t fileNumber = aReader.ReadInteger();
        TqmIndexDescriptor* index = CreateIndex(indexClass, name, fileNumber, keyClass);
        try
        {
            // The entry joins the list before its body is read, so if LoadFromReader fails the
            // list already owns the index and will free it.
            bidIndexes.push_back(index);
        }
        catch (...)
        {
            qmFreeDescriptorQuietly(index);
            throw;
        }
        index->idNumber = i;
        index->LoadFromReader(aReader);
    }
}

void TqmBaseIndicesDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmBaseIndicesDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(bidIndicesEngine);
    aWriter.WriteInteger(IndexCount());
    WriteIndexEntries(aWriter, aClientVersion);
}

void TqmBaseIndicesDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmBaseIndicesDescriptorException(qmIncompatibleStreamErrorCode);
    bidIndicesEngine = aReader.ReadString();
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmBaseIndicesDescriptorException(qmIncompatibleStreamErrorCode);
    ReadIndexEntries(aReader, count, &RaiseNotSupported<EqmBaseIndicesDescriptorException>);
}

// Compares each name with those before it, which covers every pair once. It also rewrites
// idNumber, so the call can modify the entries as well as check them.
void TqmBaseIndicesDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    if (bidIndexes.empty()) throw EqmBaseIndicesDescriptorException(qmInvalidIndexArrayErrorCode, SNoIndexes);
    if (IndexCount() > qmMaxIndexCount) throw EqmBaseIndicesDescriptorException(qmTooManyIndexesErrorCode);
    for (int32_t i = 0; i < IndexCount(); ++i)
    {
        TqmIndexDescriptor* index = bidIndexes[size_t(i)];
        for (int32_t j = 0; j < i; ++j)
            if (SameName(bidIndexes[size_t(j)]->idName, index->idName))
                throw EqmBaseIndicesDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedIndexName,
                                                        {index->idName});
        index->idNumber = i;
        index->CheckValid(aForBuild);
    }
}

bool TqmBaseIndicesDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmBaseIndicesDescriptor*>(aItem);
    if (!other || IndexCount() != other->IndexCount() || !SameName(bidIndicesEngine, other->bidIndicesEngine))
        return false;
    // Entries are compared position by position, so two lists holding the same indexes in a
    // different order are not equal.
    for (size_t i = 0; i < bidIndexes.size(); ++i)
        if (!bidIndexes[i]->IsEqual(other->bidIndexes[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Main indices descriptor

TqmMainIndicesDescriptor::TqmMainIndicesDescriptor(TqmPersistent* aParent, const std::string& aHeaderSection)
    : TqmBaseIndicesDescriptor(aParent, aHeaderSection)
{
}

// An empty list forces -1 whatever is asked for, and a negative value on a filled list becomes 0.
// With three indexes, -5 gives 0, 2 is kept and 3 raises an error.
void TqmMainIndicesDescriptor::SetDefaultIndex(int32_t aValue)
{
    CheckReadOnly();
    if (IndexCount() == 0)
        aValue = -1;
    else if (aValue < 0)
        aValue = 0;
    else if (aValue > IndexCount() - 1)
        throw EqmMainIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SInvalidDefaultIndex,
                                                {aValue});
    midDefaultIndex = aValue;
}

void TqmMainIndicesDescriptor::bidIndexChangeNotification(bool aBefore, int32_t aOldIndex, int32_t aNewIndex)
{
    // Dependants are told first, so during their notice the default still holds its old number.
    TqmBaseIndicesDescriptor::bidIndexChangeNotification(aBefore, aOldIndex, aNewIndex);
    if (aBefore) return;
    midDefaultIndex = qmFollowNumber(midDefaultIndex, aOldIndex, aNewIndex);
    // When the default index itself is removed, following gives -1, and the first remaining index
    // takes over. With the list empty, -1 stays.
    if (IndexCount() > 0 && midDefaultIndex < 0) midDefaultIndex = 0;
}

void TqmMainIndicesDescriptor::Clear(bool aNotify)
{
    TqmBaseIndicesDescriptor::Clear(aNotify);
    // Needed when aNotify is false: no notice is sent then, and the default would keep a number
    // from the emptied list.
    midDefaultIndex = -1;
}

void TqmMainIndicesDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseIndicesDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(midDefaultIndex);
}

void TqmMainIndicesDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseIndicesDescriptor::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmMainIndicesDescriptorException(qmIncompatibleStreamErrorCode);
    // Must follow the base class load, because the value is checked against the number of indexes
    // just read.
    SetDefaultIndex(aReader.ReadInteger());
}

void TqmMainIndicesDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseIndicesDescriptor::CheckValid(aForBuild);
    // A negative default is replaced rather than refused. The base check has already rejected an
    // empty list, so the result is 0 and not -1.
    if (midDefaultIndex < 0)
        SetDefaultIndex(0);
    else if (midDefaultIndex > IndexCount() - 1)
        throw EqmBaseIndicesDescriptorException(qmInvalidDescriptorNumberErrorCode, SInvalidDefaultIndex,
                                                {midDefaultIndex});
}

bool TqmMainIndicesDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmBaseIndicesDescriptor::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmMainIndicesDescriptor*>(aItem);
    return other && midDefaultIndex == other->midDefaultIndex;
}

} // namespace qm
