/*
 * Keeps the full definition of one table as a tree of owned descriptors and moves it to and from a
 * stream. A table starts with containers for fields, custom descriptors and nested tables; its
 * record, BLOB, auto-increment and index descriptors come and go on demand. Nested tables are
 * tables themselves, so saving, loading, checking and comparing run recursively down the tree.
 * Saving and loading share one fixed order of parts. Constraint names sit in a side list that
 * points to items without owning them. qmTableDescriptorStart must have run before fields can
 * bring default storage descriptors with them.
 */
#include "dictionary/qmsdTableDescriptor.h"

#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/Nls.h"

namespace qm
{

namespace
{

// These are handed to the class info macros below, one list for each factory family. As plain null
// pointers they have their value before any start-up code runs, whatever the order in which source
// files are initialized.
TStringList* gNestedTableDescriptorRegistry = nullptr;
TStringList* gCustomDescsDescriptorRegistry = nullptr;
TStringList* gTablesDescriptorRegistry = nullptr;

// The placeholders are filled from the argument list at each throw, so the number and kind of
// arguments there must match the text.
constexpr char16_t SConstraintNameInUse[] = u"Constraint name already in use: \"%s\"";
constexpr char16_t SIndexOutOfBounds[] = u"Index out of bounds: %d";
constexpr char16_t SNoFields[] = u"FieldsDescriptor requires a minimum of one field";
constexpr char16_t SNoRecordDescriptor[] = u"A record descriptor is required";
constexpr char16_t SDuplicatedCustomName[] = u"Duplicated custom descriptor name: %s";
constexpr char16_t SDuplicatedTableName[] = u"Duplicated table name: %s";
// Used by TqmTablesDescriptor::CheckValid, while AddTable and RenameTable report with
// SDuplicatedTableName. The text thus tells whether a clash was met while editing or while
// checking.
constexpr char16_t SDuplicatedTableDescriptorName[] = u"Duplicated table descriptor name: %s";

// Lookup, duplicate tests and IsEqual in this unit all compare names through this function, so
// they agree on when two names are the same.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    return CompareOrdinal(a, b, true) == 0;
}

// Two absent parts are equal and an absent part differs from a present one. IsEqual is called only
// when both pointers are set.
bool SameNested(const TqmDictionaryItem* a, const TqmDictionaryItem* b)
{
    if (!a || !b) return a == b;
    return a->IsEqual(b);
}

// The slot is cleared only after qmFree returns, so code that runs during the destruction still
// sees the old pointer in it. A null slot is left alone, which lets callers use this without a
// test.
template <class T> void FreeSlot(T*& aSlot)
{
    if (aSlot)
    {
        qmFree(aSlot);
        aSlot = nullptr;
    }
}

// An optional sub-descriptor of a table body: element word, presence, class name and body.
void WriteOptional(TqmWriter& aWriter, std::u16string_view aWord, TqmDictionaryItem* aItem,
                   int32_t aClientVersion)
{
    // The word and the flag are written even for a null item, so the reader finds every part at
    // its place. The class name precedes the body because the reader has to create the object
    // before it can load it.
    aWriter.WriteIdent(aWord);
    aWriter.WriteBoolean(aItem != nullptr);
    if (aItem)
    {
        aWriter.WriteString(aItem->ClassName());
        aItem->SaveToWriter(aWriter, aClientVersion);
    }
}

// A container that every table has: present, of a registered class that is the class of the table's
// own container, which reads its body.
void ReadContainer(TqmReader& aReader, std::u16string_view aWord, TqmClass aFamily,
                   TqmDictionaryItem* aContainer)
{
    // Takes word, flag, class name and body in exactly the order in which WriteOptional puts them
    // out. A false flag is an error here, since a table cannot do without its containers.
    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, aWord);
    if (!aReader.ReadBoolean()) throw EqmBaseTableDescriptorException(qmIncompatibleStreamErrorCode);
    TqmClass found =
        qmFindStreamedClass<EqmBaseTableDescriptorException>(aFamily, aWord, aReader.ReadString());
    // The container already exists and is loaded in place, not replaced. Even a registered
    // descendant class is therefore refused, because its body may not fit the object at hand.
    if (found != aContainer->ClassType())
        throw EqmBaseTableDescriptorException(qmIncompatibleStreamErrorCode);
    aContainer->LoadFromReader(aReader);
}

// Called from the initializer list of the nested table, so a bad name is refused before the base
// class is constructed. It covers tables created from a stream as well, which do not pass through
// AddTable. The parent is handed back unchanged.
TqmPersistent* CheckedNestedTableParent(TqmPersistent* aParent, const std::u16string& aName)
{
    if (qmCheckIdentifier(aName, qmInvalidTableNameErrorCode, false, true) != 0)
        throw EqmNestedTableDescriptorException(qmInvalidTableNameErrorCode);
    return aParent;
}

// A field whose type needs a storage descriptor (auto-increment, BLOB) gives its table a default one.
void EnsureFieldStorage(TqmFieldDescriptor* aField)
{
    TqmPersistent* parent = nullptr;
    // A field that has no table above it is left alone.
    if (!aField->FindParentOfType(TqmBaseTableDescriptor::StaticClass(), parent)) return;
    auto* table = static_cast<TqmBaseTableDescriptor*>(parent);
    // An existing descriptor is never replaced, so several BLOB fields share the one that the
    // first of them caused. For BLOBs the default is a TqmHeapBlobDescriptor.
    if (aField->FieldType() == qmtAutoInc && !table->AutoIncDescriptor())
        table->AddAutoIncDescriptor();
    else if (qmBlobFieldTypes.Contains(aField->FieldType()) && !table->BlobDescriptor())
        table->AddBlobDescriptor();
}

} // namespace

// The base table gets plain class info without a factory. Nested tables and the two list classes
// belong to factory families, so they can be created from a class value.
QM_CLASS_INFO(TqmBaseTableDescriptor, TqmLocalizedDictionaryItem)
QM_FACTORY_FAMILY_CLASS_INFO(TqmNestedTableDescriptor, TqmBaseTableDescriptor,
                             TqmNestedTableDescriptorClassInfo, gNestedTableDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmCustomDescsDescriptor, TqmDictionaryItem, TqmCustomDescsDescriptorClassInfo,
                             gCustomDescsDescriptorRegistry)
QM_FACTORY_FAMILY_CLASS_INFO(TqmTablesDescriptor, TqmDictionaryItem, TqmTablesDescriptorClassInfo,
                             gTablesDescriptorRegistry)

// ---------------------------------------------------------------------------------------------------
// Table descriptor

TqmBaseTableDescriptor::TqmBaseTableDescriptor(TqmPersistent* aParent) : TqmLocalizedDictionaryItem(aParent)
{
}

// After a complete BeforeDestruction the slots are already null and little is left to do. This
// catches what remains when that step was skipped or cut short by an exception.
TqmBaseTableDescriptor::~TqmBaseTableDescriptor()
{
    DropSubDescriptors();
}

// Being noexcept it must not let an exception out, as that would end the program; hence the quiet
// variants of the free calls.
void TqmBaseTableDescriptor::DropSubDescriptors() noexcept
{
    tdConstraints.reset();
    qmFreeDescriptorQuietly(tdCustomDescsDescriptor);
    qmFreeDescriptorQuietly(tdIndicesDescriptor);
    qmFreeDescriptorQuietly(tdRecordDescriptor);
    qmFreeDescriptorQuietly(tdBlobDescriptor);
    qmFreeDescriptorQuietly(tdAutoIncDescriptor);
    qmFreeDescriptorQuietly(tdTablesDescriptor);
    qmFreeDescriptorQuietly(tdFieldsDescriptor);
}

// The three containers get this table as their parent, so they are made once the table itself is
// fully constructed. No other method here replaces them, which is what allows ReadContainer to
// load into the existing objects.
void TqmBaseTableDescriptor::AfterConstruction()
{
    TqmLocalizedDictionaryItem::AfterConstruction();
    tdFieldsDescriptor = qmFactoryOf<TqmFieldsDescriptorClassInfo>(TqmFieldsDescriptor::StaticClass(),
                                                                   TqmFieldsDescriptor::StaticClass())
                             .Create(this);
    tdCustomDescsDescriptor = qmNew<TqmCustomDescsDescriptor>(this);
    tdTablesDescriptor = qmNew<TqmTablesDescriptor>(this);
}

void TqmBaseTableDescriptor::BeforeDestruction()
{
    // The constraint list goes first. Items that sign off their names while they are being freed
    // then find no list, and UnregisterConstraintName returns at once.
    tdConstraints.reset();
    // The contents are emptied while all containers still exist; only then are the containers
    // themselves freed.
    btdReset(true);
    FreeSlot(tdFieldsDescriptor);
    FreeSlot(tdCustomDescsDescriptor);
    FreeSlot(tdTablesDescriptor);
    TqmLocalizedDictionaryItem::BeforeDestruction();
}

void TqmBaseTableDescriptor::Clear()
{
    CheckReadOnly();
    btdReset(false);
}

// Returns the table to its starting state: the three containers stay and are emptied, while the
// optional descriptors and the locale are removed. The containers exist only from
// AfterConstruction on, hence the null tests. The removal methods ask CheckReadOnly on their own.
void TqmBaseTableDescriptor::btdReset(bool)
{
    if (tdCustomDescsDescriptor) tdCustomDescsDescriptor->Clear();
    RemoveIndicesDescriptor();
    if (tdFieldsDescriptor) tdFieldsDescriptor->Clear(false);
    RemoveRecordDescriptor();
    RemoveBlobDescriptor();
    RemoveLocaleDescriptor();
    RemoveAutoIncDescriptor();
    if (tdTablesDescriptor) tdTablesDescriptor->Clear();
}

// The present descriptor is freed before the new one is created, so a failing creation leaves the
// table with none, and pointers to the old one are dead in either case. The table owns the result.
TqmBaseRecordDescriptor* TqmBaseTableDescriptor::AddRecordDescriptor(TqmClass aRecordClass)
{
    CheckReadOnly();
    FreeSlot(tdRecordDescriptor);
    tdRecordDescriptor = qmFactoryOf<TqmRecordDescriptorClassInfo>(
                             aRecordClass ? aRecordClass : TqmBaseRecordDescriptor::StaticClass(),
                             TqmBaseRecordDescriptor::StaticClass())
                             .Create(this, "Record");
    return tdRecordDescriptor;
}

// Works like AddRecordDescriptor, except that a null class selects TqmHeapBlobDescriptor and not
// the base class of the family.
TqmBaseBlobDescriptor* TqmBaseTableDescriptor::AddBlobDescriptor(TqmClass aBlobClass)
{
    CheckReadOnly();
    FreeSlot(tdBlobDescriptor);
    tdBlobDescriptor = qmFactoryOf<TqmBlobDescriptorClassInfo>(
                           aBlobClass ? aBlobClass : TqmHeapBlobDescriptor::StaticClass(),
                           TqmBaseBlobDescriptor::StaticClass())
                           .Create(this, "Blob");
    return tdBlobDescriptor;
}

// The header section name is fixed by the table, here "AutoInc"; callers choose only the class.
TqmBaseAutoIncDescriptor* TqmBaseTableDescriptor::AddAutoIncDescriptor(TqmClass aAutoIncClass)
{
    CheckReadOnly();
    FreeSlot(tdAutoIncDescriptor);
    tdAutoIncDescriptor = qmFactoryOf<TqmAutoIncDescriptorClassInfo>(
                              aAutoIncClass ? aAutoIncClass : TqmBaseAutoIncDescriptor::StaticClass(),
                              TqmBaseAutoIncDescriptor::StaticClass())
                              .Create(this, "AutoInc");
    return tdAutoIncDescriptor;
}

TqmMainIndicesDescriptor* TqmBaseTableDescriptor::AddIndicesDescriptor(TqmClass aIndicesClass)
{
    CheckReadOnly();
    RemoveIndicesDescriptor();
    TqmBaseIndicesDescriptor* indices =
        qmFactoryOf<TqmIndicesDescriptorClassInfo>(aIndicesClass ? aIndicesClass
                                                                 : TqmMainIndicesDescriptor::StaticClass(),
                                                   TqmMainIndicesDescriptor::StaticClass())
            .Create(this, "Indices");
    // The factory family is declared for the wider TqmBaseIndicesDescriptor, so its result has to
    // be cast. The cast holds only for TqmMainIndicesDescriptor and its descendants.
    tdIndicesDescriptor = static_cast<TqmMainIndicesDescriptor*>(indices);
    return tdIndicesDescriptor;
}

// Removing a missing descriptor does nothing beyond the read-only check. Right after this the
// table does not pass CheckValid, which requires a record descriptor.
void TqmBaseTableDescriptor::RemoveRecordDescriptor()
{
    CheckReadOnly();
    FreeSlot(tdRecordDescriptor);
}

void TqmBaseTableDescriptor::RemoveBlobDescriptor()
{
    CheckReadOnly();
    FreeSlot(tdBlobDescriptor);
}

void TqmBaseTableDescriptor::RemoveAutoIncDescriptor()
{
    CheckReadOnly();
    FreeSlot(tdAutoIncDescriptor);
}

void TqmBaseTableDescriptor::RemoveIndicesDescriptor()
{
    CheckReadOnly();
    if (!tdIndicesDescriptor) return;
    // The indices are emptied while the table still points to their container, and the container
    // is freed afterwards.
    tdIndicesDescriptor->Clear(true);
    FreeSlot(tdIndicesDescriptor);
}

// Hands ownership to the caller, who must give the object back through ReattachIndicesDescriptor
// or free it. Until then the table behaves as one without indices, and the result is null if there
// were none.
TqmMainIndicesDescriptor* TqmBaseTableDescriptor::DetachIndicesDescriptor()
{
    CheckReadOnly();
    TqmMainIndicesDescriptor* indices = tdIndicesDescriptor;
    tdIndicesDescriptor = nullptr;
    return indices;
}

// Takes ownership back. An index container created in the meantime, for instance by
// EnsureIndicesDescriptor, is freed. Passing null simply removes the present one.
void TqmBaseTableDescriptor::ReattachIndicesDescriptor(TqmMainIndicesDescriptor* aIndices)
{
    CheckReadOnly();
    // Without this test, giving back the container that is already in place would free it and then
    // store a dead pointer.
    if (tdIndicesDescriptor == aIndices) return;
    RemoveIndicesDescriptor();
    tdIndicesDescriptor = aIndices;
}

// Creates the default container on first need. Only that creation asks CheckReadOnly; an existing
// container is returned as it is.
TqmMainIndicesDescriptor* TqmBaseTableDescriptor::EnsureIndicesDescriptor()
{
    return tdIndicesDescriptor ? tdIndicesDescriptor : AddIndicesDescriptor();
}

// Returns -1 both for an unknown name and for a table without a fields container, so callers need
// a single test.
int32_t TqmBaseTableDescriptor::GetFieldFromName(std::u16string_view aFieldName) const
{
    return tdFieldsDescriptor ? tdFieldsDescriptor->GetFieldFromName(aFieldName) : -1;
}

int32_t TqmBaseTableDescriptor::GetIndexFromName(std::u16string_view aIndexName) const
{
    return tdIndicesDescriptor ? tdIndicesDescriptor->GetIndexFromName(aIndexName) : -1;
}

// Null for a table that has no table above it. For a nested table the direct parent is the list
// that holds it, so the search has to go further up than one level.
TqmBaseTableDescriptor* TqmBaseTableDescriptor::EnclosingTable() const
{
    TqmPersistent* parent = nullptr;
    if (!FindParentOfType(TqmBaseTableDescriptor::StaticClass(), parent)) return nullptr;
    return static_cast<TqmBaseTableDescriptor*>(parent);
}

// The path consists of steps separated by colons. For "A:..:B" the walk enters A, returns to this
// table and ends in its child B. An empty path gives this table, and a trailing colon adds no
// step, so "A:" is the same as "A".
TqmBaseTableDescriptor* TqmBaseTableDescriptor::GetChild(std::u16string_view aChildName)
{
    TqmBaseTableDescriptor* table = this;
    std::u16string_view path = aChildName;
    // Walked step by step: a long path never deepens the stack.
    while (!path.empty())
    {
        const size_t colon = path.find(u':');
        const std::u16string_view head = colon == std::u16string_view::npos ? path : path.substr(0, colon);
        path = colon == std::u16string_view::npos ? std::u16string_view() : path.substr(colon + 1);
        if (head == u".") continue;
        if (head == u"..")
        {
            table = table->EnclosingTable();
            // The path leads above the outermost table, which is reported like an unknown table.
            if (!table) throw EqmBaseTableDescriptorException(qmTableDoesNotExistErrorCode);
            continue;
        }
        // An unknown step raises in the lookup, so this method never returns null.
        table = table->tdTablesDescriptor->GetTableDescriptorFromName(head);
    }
    return table;
}

// The list keeps items as untyped objects; the cast relies on RegisterConstraintName accepting
// nothing but dictionary items.
TqmDictionaryItem* TqmBaseTableDescriptor::GetConstraintByName(std::u16string_view aName) const
{
    int index;
    if (!tdConstraints || !tdConstraints->Find(aName, index)) return nullptr;
    return static_cast<TqmDictionaryItem*>(tdConstraints->Objects(index));
}

// Names come out in the sorted order of the list, each with its item attached. The items still
// belong to the table's descriptors, so the receiver must not free them.
void TqmBaseTableDescriptor::GetConstraints(TStrings& aStrings) const
{
    aStrings.BeginUpdate();
    try
    {
        aStrings.Clear();
        if (tdConstraints)
            for (int i = 0; i < tdConstraints->Count(); ++i)
                aStrings.AddObject(tdConstraints->Strings(i), tdConstraints->Objects(i));
    }
    catch (...)
    {
        // Every BeginUpdate needs its EndUpdate, also when filling the list raises.
        aStrings.EndUpdate();
        throw;
    }
    aStrings.EndUpdate();
}

void TqmBaseTableDescriptor::RegisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName)
{
    // Created with the first name. The list is sorted, as Find requires, and ignores case, so
    // "PK_A" and "pk_a" count as the same constraint.
    if (!tdConstraints) tdConstraints = std::make_unique<TStringList>(dupError, true, false);
    int index;
    // Looking first gives an error that carries the constraint name, in place of the general
    // duplicate error of the list.
    if (tdConstraints->Find(aName, index))
        throw EqmBaseTableDescriptorException(qmNameNotUniqueErrorCode, SConstraintNameInUse, {aName});
    tdConstraints->AddObject(aName, aItem);
}

// Goes by the name alone, and an unknown name is passed over. Callers can thus sign off without
// knowing whether the name was ever registered.
void TqmBaseTableDescriptor::UnregisterConstraintName(TqmDictionaryItem*, const std::u16string& aName)
{
    int index;
    if (!tdConstraints || !tdConstraints->Find(aName, index)) return;
    tdConstraints->Delete(index);
    // An empty list is dropped, so a null pointer and a table without constraint names mean the
    // same.
    if (tdConstraints->Count() == 0) tdConstraints.reset();
}

// A constraint name may be unused or belong to this very field; held by another item, it makes the
// field invalid. The answer comes as a result and not as an exception, and the remaining rules are
// left to the field.
bool TqmBaseTableDescriptor::IsFieldDescValid(TqmFieldDescriptor* aFieldDesc)
{
    const TqmDictionaryItem* owner = GetConstraintByName(aFieldDesc->ConstraintName());
    if (!aFieldDesc->ConstraintName().empty() && owner && owner != aFieldDesc) return false;
    return aFieldDesc->IsValidForTable(this);
}

// The same ownership test as for fields, which works across both kinds because fields and indices
// register in one list.
bool TqmBaseTableDescriptor::IsIndexDescValid(TqmIndexDescriptor* aIndexDesc)
{
    const TqmDictionaryItem* owner = GetConstraintByName(aIndexDesc->ConstraintName());
    if (!aIndexDesc->ConstraintName().empty() && owner && owner != aIndexDesc) return false;
    return aIndexDesc->IsValidForTable(this);
}

bool TqmBaseTableDescriptor::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                         TqmDictionaryItem* aFrom)
{
    struct TSlot
    {
        TqmClass Kind;
        TqmDictionaryItem* Item;
    };
    // Pairs each kind with the content of its slot at the time of the call. The kinds are separate
    // families, so a type matches one entry at most.
    const TSlot slots[] = {
        {TqmTablesDescriptor::StaticClass(), tdTablesDescriptor},
        {TqmCustomDescsDescriptor::StaticClass(), tdCustomDescsDescriptor},
        {TqmFieldsDescriptor::StaticClass(), tdFieldsDescriptor},
        {TqmMainIndicesDescriptor::StaticClass(), tdIndicesDescriptor},
        {TqmBaseBlobDescriptor::StaticClass(), tdBlobDescriptor},
        {TqmBaseRecordDescriptor::StaticClass(), tdRecordDescriptor},
        {TqmBaseAutoIncDescriptor::StaticClass(), tdAutoIncDescriptor},
    };
    for (const TSlot& slot : slots)
        if (aType->InheritsFrom(slot.Kind))
        {
            // True means that the type belongs to a slot, not that the slot is filled, so callers
            // must test the result for null. Asking for a descendant, such as
            // TqmHeapRecordDescriptor, gives whatever record descriptor the table has.
            aDescriptor = slot.Item;
            return true;
        }
    return TqmLocalizedDictionaryItem::FindRelatedDescriptorOfType(aType, aDescriptor, aFrom);
}

// Without indices a bookmark consists of the overhead alone and aIndex is not looked at. With
// indices the key length is added, so a 12-byte key gives 12 plus qmBookmarkOverhead, and a bad
// index raises in tdGetKeyLen.
uint32_t TqmBaseTableDescriptor::tdGetBookmarkSize(int32_t aIndex)
{
    if (!tdIndicesDescriptor) return qmBookmarkOverhead;
    return tdGetKeyLen(aIndex) + qmBookmarkOverhead;
}

uint32_t TqmBaseTableDescriptor::tdGetKeyLen(int32_t aIndex)
{
    // Valid numbers run from 0 to IndexCount() - 1. The null test has to come first, since the
    // count is read through the pointer.
    if (!tdIndicesDescriptor || aIndex < 0 || aIndex >= tdIndicesDescriptor->IndexCount())
        throw EqmBaseTableDescriptorException(qmInvalidDescriptorNumberErrorCode, SIndexOutOfBounds,
                                              {aIndex});
    return uint32_t(tdIndicesDescriptor->IndexDescriptor(aIndex)->KeyDescriptor()->KeyLen());
}

// Copies the table's locale, its fields and, by recursion, its nested tables. Indices, custom
// descriptors and the source's storage settings are not taken over. The source must be another
// table, because this one is emptied before anything is read.
void TqmBaseTableDescriptor::AssignOnlyFields(TqmBaseTableDescriptor* aSource)
{
    CheckReadOnly();
    btdReset(false);
    if (TqmLocaleDescriptor* locale = aSource->LocaleDescriptor())
        AddLocaleDescriptor(locale->ClassType())->Assign(locale);
    TqmFieldsDescriptor* sourceFields = aSource->tdFieldsDescriptor;
    for (int32_t i = 0; sourceFields && i < sourceFields->FieldCount(); ++i)
    {
        TqmFieldDescriptor* source = sourceFields->FieldDescriptor(i);
        // Only the properties passed here and the locale are carried over, with the field class
        // kept. Other settings of the source field do not reach the copy.
        TqmFieldDescriptor* field =
            tdFieldsDescriptor->AddField(source->Name(), source->Desc(), source->FieldType(), source->Units(),
                                         source->DecPl(), false, source->ClassType());
        if (TqmLocaleDescriptor* locale = source->LocaleDescriptor())
            field->AddLocaleDescriptor(locale->ClassType())->Assign(locale);
    }
    TqmTablesDescriptor* sourceTables = aSource->tdTablesDescriptor;
    for (int32_t i = 0; sourceTables && i < sourceTables->TableCount(); ++i)
    {
        TqmNestedTableDescriptor* source = sourceTables->TableDescriptor(i);
        tdTablesDescriptor->AddTable(source->Name(), source->ClassType())->AssignOnlyFields(source);
    }
    // The record descriptor is always built afresh as a compressed heap descriptor, whatever the
    // source uses. The cast is sound because exactly this class is requested. Nested tables get
    // one of their own through the recursion.
    auto* record =
        static_cast<TqmHeapRecordDescriptor*>(AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
    record->SetRecordEngine(u"Variable");
    record->AddRecordCompressionDescriptor()->SetRecordCompressionEngine(qmDefaultRecordCompressionEngine);
}

// Older clients cannot read this layout, so they are refused before a single byte is written. The
// order of parts below is the stream format and must match LoadFromReader.
void TqmBaseTableDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmBaseTableDescriptorException(qmIncompatibleVersionErrorCode);
    TqmLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Marks the layout; LoadFromReader accepts this number and no other.
    aWriter.WriteInteger(1);
    aWriter.WriteIdent(u"LocaleDescriptor");
    WriteLocalePart(aWriter, aClientVersion);
    WriteOptional(aWriter, u"RecordDescriptor", tdRecordDescriptor, aClientVersion);
    WriteOptional(aWriter, u"BlobDescriptor", tdBlobDescriptor, aClientVersion);
    WriteOptional(aWriter, u"FieldsDescriptor", tdFieldsDescriptor, aClientVersion);
    WriteOptional(aWriter, u"IndicesDescriptor", tdIndicesDescriptor, aClientVersion);
    WriteOptional(aWriter, u"AutoIncDescriptor", tdAutoIncDescriptor, aClientVersion);
    WriteOptional(aWriter, u"CustomDescsDescriptor", tdCustomDescsDescriptor, aClientVersion);
    WriteOptional(aWriter, u"TablesDescriptor", tdTablesDescriptor, aClientVersion);
}

// Replaces the content part by part. An exception on the way leaves the parts read so far in the
// table, not the former state, so the caller should discard the table then. As the Add and Remove
// methods ask CheckReadOnly, loading follows the same rule as editing.
void TqmBaseTableDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmLocalizedDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmBaseTableDescriptorException(qmIncompatibleStreamErrorCode);
    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, u"LocaleDescriptor");
    RemoveLocaleDescriptor();
    ReadLocalePart(aReader);

    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, u"RecordDescriptor");
    // The old part goes even when the stream has none, otherwise a leftover would survive the
    // load. A new descriptor is in its slot before its body is read, so the table still owns it if
    // reading fails.
    RemoveRecordDescriptor();
    if (aReader.ReadBoolean())
        AddRecordDescriptor(
            qmFindStreamedClass<EqmBaseTableDescriptorException>(TqmBaseRecordDescriptor::StaticClass(),
                                                                 u"RecordDescriptor", aReader.ReadString()))
            ->LoadFromReader(aReader);

    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, u"BlobDescriptor");
    RemoveBlobDescriptor();
    if (aReader.ReadBoolean())
        AddBlobDescriptor(qmFindStreamedClass<EqmBaseTableDescriptorException>(
                              TqmBaseBlobDescriptor::StaticClass(), u"BlobDescriptor", aReader.ReadString()))
            ->LoadFromReader(aReader);

    // Fields are read after the BLOB descriptor, so EnsureFieldStorage finds a loaded one in place
    // and adds no default for BLOB fields.
    ReadContainer(aReader, u"FieldsDescriptor", TqmFieldsDescriptor::StaticClass(), tdFieldsDescriptor);

    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, u"IndicesDescriptor");
    RemoveIndicesDescriptor();
    if (aReader.ReadBoolean())
        AddIndicesDescriptor(
            qmFindStreamedClass<EqmBaseTableDescriptorException>(TqmMainIndicesDescriptor::StaticClass(),
                                                                 u"IndicesDescriptor", aReader.ReadString()))
            ->LoadFromReader(aReader);

    qmExpectIdent<EqmBaseTableDescriptorException>(aReader, u"AutoIncDescriptor");
    // The auto-increment part follows the fields in the stream. A default descriptor that the
    // field hook may have added while the fields were being read is dropped here, so the stream
    // decides.
    RemoveAutoIncDescriptor();
    if (aReader.ReadBoolean())
        AddAutoIncDescriptor(
            qmFindStreamedClass<EqmBaseTableDescriptorException>(TqmBaseAutoIncDescriptor::StaticClass(),
                                                                 u"AutoIncDescriptor", aReader.ReadString()))
            ->LoadFromReader(aReader);

    ReadContainer(aReader, u"CustomDescsDescriptor", TqmCustomDescsDescriptor::StaticClass(),
                  tdCustomDescsDescriptor);
    ReadContainer(aReader, u"TablesDescriptor", TqmTablesDescriptor::StaticClass(), tdTablesDescriptor);
}

// Fields and record descriptor are mandatory and tested for presence first; the other parts are
// checked only where they exist. The first problem raises and ends the check. A nested table
// passes through here too, so it needs a record descriptor of its own.
void TqmBaseTableDescriptor::CheckValid(bool aForBuild)
{
    TqmLocalizedDictionaryItem::CheckValid(aForBuild);
    if (!tdFieldsDescriptor)
        throw EqmBaseTableDescriptorException(qmInvalidRecordStructureErrorCode, SNoFields);
    if (!tdRecordDescriptor)
        throw EqmBaseTableDescriptorException(qmInvalidDescriptorErrorCode, SNoRecordDescriptor);
    tdFieldsDescriptor->CheckValid(aForBuild);
    tdRecordDescriptor->CheckValid(aForBuild);
    if (tdBlobDescriptor) tdBlobDescriptor->CheckValid(aForBuild);
    if (tdIndicesDescriptor) tdIndicesDescriptor->CheckValid(aForBuild);
    if (tdAutoIncDescriptor) tdAutoIncDescriptor->CheckValid(aForBuild);
    if (tdCustomDescsDescriptor) tdCustomDescsDescriptor->CheckValid(aForBuild);
    if (tdTablesDescriptor) tdTablesDescriptor->CheckValid(aForBuild);
}

// Compares the definition part by part, with two missing parts counting as equal. The list of
// constraint names is not compared.
bool TqmBaseTableDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmLocalizedDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmBaseTableDescriptor*>(aItem);
    return other && SameNested(LocaleDescriptor(), other->LocaleDescriptor()) &&
           SameNested(tdFieldsDescriptor, other->tdFieldsDescriptor) &&
           SameNested(tdRecordDescriptor, other->tdRecordDescriptor) &&
           SameNested(tdBlobDescriptor, other->tdBlobDescriptor) &&
           SameNested(tdAutoIncDescriptor, other->tdAutoIncDescriptor) &&
           SameNested(tdIndicesDescriptor, other->tdIndicesDescriptor) &&
           SameNested(tdCustomDescsDescriptor, other->tdCustomDescsDescriptor) &&
           SameNested(tdTablesDescriptor, other->tdTablesDescriptor);
}

// ---------------------------------------------------------------------------------------------------
// Nested table

TqmNestedTableDescriptor::TqmNestedTableDescriptor(TqmPersistent* aParent, const std::u16string& aName)
    : TqmBaseTableDescriptor(CheckedNestedTableParent(aParent, aName)), ntdName(aName)
{
}

// Joins the names from the outermost table inward with colons. A table "Lines" inside a table
// whose full name is "Orders" gives "Orders:Lines", the same separator that GetChild splits on.
std::u16string TqmNestedTableDescriptor::btdFullName() const
{
    if (TqmBaseTableDescriptor* enclosing = EnclosingTable())
        return enclosing->btdFullName() + u":" + ntdName;
    return ntdName;
}

// The name counts only for nested tables, so it is compared here in addition to the content. The
// cast makes a nested table differ from a table that is not nested.
bool TqmNestedTableDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = dynamic_cast<const TqmNestedTableDescriptor*>(aItem);
    return TqmBaseTableDescriptor::IsEqual(aItem) && other && SameName(ntdName, other->ntdName);
}

// ---------------------------------------------------------------------------------------------------
// Custom descriptors

TqmCustomDescsDescriptor::TqmCustomDescsDescriptor(TqmPersistent* aParent) : TqmDictionaryItem(aParent) {}

// Frees quietly whatever BeforeDestruction did not get to, since a destructor must not raise.
TqmCustomDescsDescriptor::~TqmCustomDescsDescriptor()
{
    qmFreeDescriptorsQuietly(cddCustoms);
}

void TqmCustomDescsDescriptor::BeforeDestruction()
{
    Clear();
    TqmDictionaryItem::BeforeDestruction();
}

// Name and uniqueness are tested before anything is created, so a refused call leaves the list
// unchanged. The list owns the new descriptor, and a null class selects the plain base class.
TqmBaseCustomDescriptor* TqmCustomDescsDescriptor::AddCustom(const std::u16string& aName, TqmClass aClass)
{
    CheckReadOnly();
    if (qmCheckIdentifier(aName, qmInvalidIdentifierErrorCode, false, true) != 0)
        throw EqmCustomDescsDescriptorException(qmInvalidIdentifierErrorCode);
    if (GetCustomDescriptorFromName(aName) >= 0)
        throw EqmCustomDescsDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedCustomName, {aName});
    TqmBaseCustomDescriptor* custom =
        qmFactoryOf<TqmCustomDescriptorClassInfo>(aClass ? aClass : TqmBaseCustomDescriptor::StaticClass(),
                                                  TqmBaseCustomDescriptor::StaticClass())
            .Create(this, aName);
    // Until push_back succeeds nobody owns the new object, so a failed allocation has to free it
    // here.
    try
    {
        cddCustoms.push_back(custom);
    }
    catch (...)
    {
        qmFreeDescriptorQuietly(custom);
        throw;
    }
    return custom;
}

void TqmCustomDescsDescriptor::RemoveCustom(int32_t aIndex)
{
    CheckReadOnly();
    // A number out of range is ignored. The overload by name depends on this, as an unknown name
    // arrives here as -1.
    if (aIndex < 0 || aIndex >= CustomCount()) return;
    qmFree(cddCustoms[size_t(aIndex)]);
    cddCustoms.erase(cddCustoms.begin() + aIndex);
}

void TqmCustomDescsDescriptor::RemoveCustom(std::u16string_view aName)
{
    CheckReadOnly();
    RemoveCustom(GetCustomDescriptorFromName(aName));
}

// Does not ask CheckReadOnly. The table's own Clear asks before it gets here, and the destruction
// and load paths use this method as well.
void TqmCustomDescsDescriptor::Clear()
{
    qmFreeDescriptors(cddCustoms);
}

// A linear search that gives the position in the list, or -1. Positions shift when an earlier
// entry is removed, so they should not be kept.
int32_t TqmCustomDescsDescriptor::GetCustomDescriptorFromName(std::u16string_view aCustomDescriptorName) const
{
    for (int32_t i = 0; i < CustomCount(); ++i)
        if (SameName(cddCustoms[size_t(i)]->Name(), aCustomDescriptorName)) return i;
    return -1;
}

void TqmCustomDescsDescriptor::WriteCustomEntries(TqmWriter& aWriter, int32_t aClientVersion)
{
    for (TqmBaseCustomDescriptor* custom : cddCustoms)
    {
        // Class and name go ahead of the body because ReadCustomEntries needs both to create the
        // object.
        aWriter.WriteString(custom->ClassName());
        aWriter.WriteString(custom->Name());
        custom->SaveToWriter(aWriter, aClientVersion);
    }
}

// Drops the present entries and reads aCount new ones. The callback lets the caller choose the
// exception for an unknown class. Names are not compared with each other here; that is left to
// CheckValid.
void TqmCustomDescsDescriptor::ReadCustomEntries(TqmReader& aReader, int32_t aCount,
                                                 TqmRaiseNotSupported aRaiseNotSupported)
{
    Clear();
    for (int32_t i = 0; i < aCount; ++i)
    {
        const std::u16string className = aReader.ReadString();
        TqmClass found = FindDescriptorClass(TqmBaseCustomDescriptor::StaticClass(), className);
        if (!found)
        {
            aRaiseNotSupported(u"CustomDescriptor", className);
            // The callback is expected to raise. If it returns instead, this stops the load,
            // because the body of an unknown class cannot be skipped.
            throw EqmCustomDescsDescriptorException(qmClassNotSupportedErrorCode);
        }
        const std::u16string name = aReader.ReadString();
        TqmBaseCustomDescriptor* custom =
            qmFactoryOf<TqmCustomDescriptorClassInfo>(found, TqmBaseCustomDescriptor::StaticClass())
                .Create(this, name);
        try
        {
            cddCustoms.push_back(custom);
        }
        catch (...)
        {
            qmFreeDescriptorQuietly(custom);
            throw;
        }
        // The entry is already in the list, so if its body fails to load it is freed along with
        // the others.
        custom->LoadFromReader(aReader);
    }
}

void TqmCustomDescsDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmCustomDescsDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // The count lets the reader know where the entries end, as there is no end mark.
    aWriter.WriteInteger(CustomCount());
    WriteCustomEntries(aWriter, aClientVersion);
}

void TqmCustomDescsDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmCustomDescsDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t count = aReader.ReadInteger();
    // The count is tested before ReadCustomEntries clears the list, so a bad header leaves the old
    // entries in place.
    if (count < 0) throw EqmCustomDescsDescriptorException(qmIncompatibleStreamErrorCode);
    ReadCustomEntries(aReader, count,
                      [](std::u16string_view aKind, const std::u16string& aClassName)
                      {
                          // For a class name "TFoo" the text reads "CustomDescriptor class is not
                          // supported: TFoo".
                          throw EqmCustomDescsDescriptorException(qmClassNotSupportedErrorCode,
                                                                  u"%s class is not supported: %s",
                                                                  {std::u16string(aKind), aClassName});
                      });
}

void TqmCustomDescsDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    for (int32_t i = 0; i < CustomCount(); ++i)
    {
        TqmBaseCustomDescriptor* custom = cddCustoms[size_t(i)];
        // Each entry is compared with the earlier ones only, which covers every pair once: with
        // three entries the pairs are 1-0, 2-0 and 2-1. This finds duplicates that came in through
        // a stream, where AddCustom had no say.
        for (int32_t j = 0; j < i; ++j)
            if (SameName(cddCustoms[size_t(j)]->Name(), custom->Name()))
                throw EqmCustomDescsDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedCustomName,
                                                        {custom->Name()});
        custom->CheckValid(aForBuild);
    }
}

bool TqmCustomDescsDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmCustomDescsDescriptor*>(aItem);
    if (!other || CustomCount() != other->CustomCount()) return false;
    // Entries are compared by position, so the same descriptors in another order, A and B against
    // B and A, are not equal. The counts were found equal above, which keeps the access in range.
    for (size_t i = 0; i < cddCustoms.size(); ++i)
        if (!cddCustoms[i]->IsEqual(other->cddCustoms[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Nested tables

TqmTablesDescriptor::TqmTablesDescriptor(TqmPersistent* aParent) : TqmDictionaryItem(aParent) {}

// A second net after BeforeDestruction, for tables still in the list when that step did not
// finish.
TqmTablesDescriptor::~TqmTablesDescriptor()
{
    qmFreeDescriptorsQuietly(tbdTables);
}

void TqmTablesDescriptor::BeforeDestruction()
{
    Clear();
    TqmDictionaryItem::BeforeDestruction();
}

// Follows the same steps as AddCustom, with the name tested by the rules for table names. Names
// need to be unique only within this list, so tables at different levels may share one.
TqmNestedTableDescriptor* TqmTablesDescriptor::AddTable(const std::u16string& aName, TqmClass aClass)
{
    CheckReadOnly();
    if (qmCheckIdentifier(aName, qmInvalidTableNameErrorCode, false, true) != 0)
        throw EqmTablesDescriptorException(qmInvalidTableNameErrorCode);
    if (GetTableIndexFromName(aName) >= 0)
        throw EqmTablesDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedTableName, {aName});
    TqmNestedTableDescriptor* table = qmFactoryOf<TqmNestedTableDescriptorClassInfo>(
                                          aClass ? aClass : TqmNestedTableDescriptor::StaticClass(),
                                          TqmNestedTableDescriptor::StaticClass())
                                          .Create(this, aName);
    // The object has no owner until it is in the list, so it is freed if the list cannot grow.
    try
    {
        tbdTables.push_back(table);
    }
    catch (...)
    {
        qmFreeDescriptorQuietly(table);
        throw;
    }
    return table;
}

void TqmTablesDescriptor::RemoveTable(int32_t aIndex)
{
    CheckReadOnly();
    // Ignoring a bad number makes RemoveTable by name a no-op for an unknown name, whose position
    // is -1.
    if (aIndex < 0 || aIndex >= TableCount()) return;
    qmFree(tbdTables[size_t(aIndex)]);
    tbdTables.erase(tbdTables.begin() + aIndex);
}

void TqmTablesDescriptor::RemoveTable(std::u16string_view aName)
{
    CheckReadOnly();
    RemoveTable(GetTableIndexFromName(aName));
}

// All tests come before the assignment, so a refused rename changes nothing. The table keeps its
// position and its object, and pointers to it stay valid.
void TqmTablesDescriptor::RenameTable(const std::u16string& aOldName, const std::u16string& aNewName)
{
    CheckReadOnly();
    if (aOldName == aNewName) return;
    if (qmCheckIdentifier(aNewName, qmInvalidTableNameErrorCode, false, true) != 0)
        throw EqmTablesDescriptorException(qmInvalidTableNameErrorCode);
    if (GetTableIndexFromName(aNewName) >= 0)
        throw EqmTablesDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedTableName, {aNewName});
    // An unknown old name raises here, in the lookup.
    GetTableDescriptorFromName(aOldName)->ntdName = aNewName;
}

void TqmTablesDescriptor::Clear()
{
    qmFreeDescriptors(tbdTables);
}

// The quiet form of the lookup, giving -1 for an unknown name; GetTableDescriptorFromName is the
// one that raises.
int32_t TqmTablesDescriptor::GetTableIndexFromName(std::u16string_view aName) const
{
    for (int32_t i = 0; i < TableCount(); ++i)
        if (SameName(tbdTables[size_t(i)]->ntdName, aName)) return i;
    return -1;
}

// Never returns null, so GetChild and RenameTable can use the result directly. The table still
// belongs to the list.
TqmNestedTableDescriptor* TqmTablesDescriptor::GetTableDescriptorFromName(std::u16string_view aName) const
{
    const int32_t index = GetTableIndexFromName(aName);
    if (index < 0) throw EqmTablesDescriptorException(qmTableDoesNotExistErrorCode);
    return tbdTables[size_t(index)];
}

void TqmTablesDescriptor::GetTables(TStrings& aStrings) const
{
    aStrings.BeginUpdate();
    try
    {
        aStrings.Clear();
        // Tables come out in list order with the descriptor attached to each name. The strings
        // only borrow these pointers, which end with the tables.
        for (TqmNestedTableDescriptor* table : tbdTables)
            aStrings.AddObject(table->ntdName, table);
    }
    catch (...)
    {
        aStrings.EndUpdate();
        throw;
    }
    aStrings.EndUpdate();
}

void TqmTablesDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    if (aClientVersion < qmClientVersionItemHeader)
        throw EqmTablesDescriptorException(qmIncompatibleVersionErrorCode);
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(TableCount());
    // Each table writes its whole body, including its own list of nested tables, so this recurses
    // to the full depth of nesting.
    for (TqmNestedTableDescriptor* table : tbdTables)
    {
        aWriter.WriteString(table->ClassName());
        aWriter.WriteString(table->ntdName);
        table->SaveToWriter(aWriter, aClientVersion);
    }
}

void TqmTablesDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    if (aReader.ReadInteger() != 1) throw EqmTablesDescriptorException(qmIncompatibleStreamErrorCode);
    const int32_t count = aReader.ReadInteger();
    if (count < 0) throw EqmTablesDescriptorException(qmIncompatibleStreamErrorCode);
    // Comes after the header tests, so a stream of the wrong layout or with a negative count
    // leaves the present tables untouched.
    Clear();
    for (int32_t i = 0; i < count; ++i)
    {
        // An unknown class raises inside this call, so no null check is needed before the factory
        // is used.
        TqmClass found = qmFindStreamedClass<EqmTablesDescriptorException>(
            TqmNestedTableDescriptor::StaticClass(), u"TableDescriptor", aReader.ReadString());
        const std::u16string name = aReader.ReadString();
        TqmNestedTableDescriptor* table =
            qmFactoryOf<TqmNestedTableDescriptorClassInfo>(found, TqmNestedTableDescriptor::StaticClass())
                .Create(this, name);
        try
        {
            tbdTables.push_back(table);
        }
        catch (...)
        {
            qmFreeDescriptorQuietly(table);
            throw;
        }
        // Loaded after it joined the list, so the list frees it if the body is faulty. The body
        // holds a further list of tables, which makes loading recursive like saving.
        table->LoadFromReader(aReader);
    }
}

void TqmTablesDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    for (int32_t i = 0; i < TableCount(); ++i)
    {
        TqmNestedTableDescriptor* table = tbdTables[size_t(i)];
        // Looks only at earlier tables, so each pair is tested once. LoadFromReader appends
        // without comparing names, which makes this the place where duplicates from a stream are
        // reported.
        for (int32_t j = 0; j < i; ++j)
            if (SameName(tbdTables[size_t(j)]->ntdName, table->ntdName))
                throw EqmTablesDescriptorException(qmNameNotUniqueErrorCode, SDuplicatedTableDescriptorName,
                                                   {table->ntdName});
        table->CheckValid(aForBuild);
    }
}

// Compares by position like the custom list: equal tables in a different order make the lists
// differ.
bool TqmTablesDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    if (!TqmDictionaryItem::IsEqual(aItem)) return false;
    auto* other = dynamic_cast<const TqmTablesDescriptor*>(aItem);
    if (!other || TableCount() != other->TableCount()) return false;
    for (size_t i = 0; i < tbdTables.size(); ++i)
        if (!tbdTables[i]->IsEqual(other->tbdTables[i])) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------

void qmTableDescriptorStart()
{
    // From here on fields can ask for default storage through EnsureFieldStorage. The hook is a
    // single slot, so setting it displaces the one that was there.
    qmSetFieldStorageHook(&EnsureFieldStorage);
}

void qmTableDescriptorStop()
{
    // The hook can be read only by exchanging it, so it is set to null first and looked at
    // afterwards.
    TqmFieldStorageHook previous = qmSetFieldStorageHook(nullptr);
    // A hook that belongs to someone else is put back, so stopping this unit takes away nothing
    // but its own hook.
    if (previous != &EnsureFieldStorage) qmSetFieldStorageHook(previous);
}

} // namespace qm
