/*
 * Models the referential integrity rules of a table as a tree of dictionary items that can be
 * edited, checked, compared and streamed. TqmRefIntegrityDescriptor sits among a table's custom
 * descriptors and owns references, and a reference owns one target cursor plus a list of sources
 * and a list of actions. Concrete classes are created through their class records, so loading can
 * read a class name, create the item and then let it read its own body. Saving and loading run
 * from the base class outward and must mirror each other step by step. Setters, adds and removals
 * call CheckReadOnly first, while the clearing methods used in destruction and loading do not.
 */
#include "dictionary/qmsdDataDictionaryRefInt.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Nls.h"

namespace qm
{

namespace
{

// The class records of the four base classes below take the addresses of these pointers, not their
// values, so a list can be put in place after a record exists. Being null constants, they are set
// before any dynamic initialiser runs.
TStringList* gReferenceRegistry = nullptr;
TStringList* gTargetCursorRegistry = nullptr;
TStringList* gSourceRegistry = nullptr;
TStringList* gActionRegistry = nullptr;

// Gives null for a null item as well as for one of another class, so IsEqual can test the result
// once. A class derived from T also passes, so this is not an exact class match.
template <class T> const T* Same(const TqmDictionaryItem* aItem)
{
    return dynamic_cast<const T*>(aItem);
}

// A new item of aClass (a concrete class of aFamily) with aParent.
TqmDictionaryItem* CreateItem(TqmClass aClass, TqmClass aFamily, TqmPersistent* aParent)
{
    // Casting a null class gives a null info, so the test below stops before it dereferences
    // aClass, and the message names the class as nil.
    auto* info = dynamic_cast<const TqmRefIntItemClassInfo*>(aClass);
    // The family bases have class records without a creator, so asking for one of them ends here
    // too. The family test is what makes the static_casts in the callers valid.
    if (!info || !info->Create || !aClass->InheritsFrom(aFamily))
        throw EInvalidCast(u"Invalid class typecast: " +
                           (aClass ? aClass->ClassName() : std::u16string(u"nil")) + u" is not a " +
                           aFamily->ClassName());
    return info->Create(aParent);
}

// The lists own their items, so removal also frees the item. An index out of range is ignored,
// including the -1 that IndexIn gives for an unknown item, so removing something that is not in
// the list does nothing.
template <class T> void RemoveAt(std::vector<T*>& aItems, int32_t aIndex)
{
    if (aIndex < 0 || aIndex >= int32_t(aItems.size())) return;
    qmFree(aItems[size_t(aIndex)]);
    aItems.erase(aItems.begin() + aIndex);
}

// Compares addresses, not contents: an equal but separate item is not found.
template <class T> int32_t IndexIn(const std::vector<T*>& aItems, const void* aItem)
{
    for (size_t i = 0; i < aItems.size(); ++i)
        if (aItems[i] == aItem) return int32_t(i);
    return -1;
}

// Position counts: the lists A, B and B, A are unequal even though they hold the same items. Two
// empty lists are equal.
template <class T> bool PairwiseEqual(const std::vector<T*>& a, const std::vector<T*>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i]->IsEqual(b[i])) return false;
    return true;
}

// The installed table-path checks; without them only emptiness is judged.
uint32_t CheckTablePath(std::u16string_view aName)
{
    // The pointer is loaded once into a local, so the routine that was tested is the one called
    // even if another thread replaces it in between.
    if (TqmCheckTablePathRoutine check = qmCheckTablePathRoutine.load()) return check(aName, true, false);
    return aName.empty() ? qmTableDoesNotExistErrorCode : 0;
}

// Whatever failure the installed routine reports is folded into the one code for an invalid name,
// so callers only need to compare the result with 0.
uint32_t CheckChildTablePath(std::u16string_view aName)
{
    if (TqmCheckChildTablePathRoutine check = qmCheckChildTablePathRoutine.load())
        return check(aName) == 0 ? 0 : qmInvalidTableNameErrorCode;
    return aName.empty() ? qmInvalidTableNameErrorCode : 0;
}

// The table that holds an item; nil outside a table.
TqmBaseTableDescriptor* HoldingTable(const TqmDictionaryItem& aItem)
{
    // The result of the search is not tested. The null start value is what callers see when no
    // table is found.
    TqmPersistent* table = nullptr;
    aItem.FindParentOfType(TqmBaseTableDescriptor::StaticClass(), table);
    return static_cast<TqmBaseTableDescriptor*>(table);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Class records

#define QM_REF_ITEM_CLASS_INFO(Name, Parent)                                                                 \
    QM_CLASS_INFO_AS(Name, Parent::StaticClass(), TqmRefIntItemClassInfo,                                    \
                     [](TqmPersistent* aParent) -> TqmDictionaryItem* { return qmNew<Name>(aParent); })

// The null creator marks a family base that CreateItem refuses to build, and the last argument
// ties the record to the registry of its family. The concrete classes that follow name this base
// as parent and supply a creator instead.
QM_CLASS_INFO_AS(TqmBaseTargetCursorDescriptor, TqmDictionaryItem::StaticClass(), TqmRefIntItemClassInfo,
                 nullptr, &gTargetCursorRegistry)
QM_REF_ITEM_CLASS_INFO(TqmCloneTargetCursorDescriptor, TqmBaseTargetCursorDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmTableTargetCursorDescriptor, TqmBaseTargetCursorDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmRelativeTargetCursorDescriptor, TqmBaseTargetCursorDescriptor)

QM_CLASS_INFO_AS(TqmBaseSourceDescriptor, TqmDictionaryItem::StaticClass(), TqmRefIntItemClassInfo, nullptr,
                 &gSourceRegistry)
QM_REF_ITEM_CLASS_INFO(TqmFieldSourceDescriptor, TqmBaseSourceDescriptor)

QM_CLASS_INFO_AS(TqmBaseActionDescriptor, TqmDictionaryItem::StaticClass(), TqmRefIntItemClassInfo, nullptr,
                 &gActionRegistry)
QM_REF_ITEM_CLASS_INFO(TqmCascadeDeleteActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmClearDeleteActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmSetDefaultDeleteActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmBlockDeleteActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmCascadeModifyActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmClearModifyActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmSetDefaultModifyActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmBlockModifyActionDescriptor, TqmBaseActionDescriptor)
QM_REF_ITEM_CLASS_INFO(TqmTargetRequiredActionDescriptor, TqmBaseActionDescriptor)

QM_FACTORY_CLASS_INFO(TqmRefIntegrityDescriptor, TqmBaseCustomDescriptor, TqmCustomDescriptorClassInfo)

QM_CLASS_INFO_AS(
    TqmReferenceDescriptor, TqmDictionaryItem::StaticClass(), TqmReferenceDescriptorClassInfo,
    [](TqmPersistent* aParent, TqmClass aTargetCursorClass) -> TqmReferenceDescriptor*
    { return qmNew<TqmReferenceDescriptor>(aParent, aTargetCursorClass); },
    &gReferenceRegistry)

// ---------------------------------------------------------------------------------------------------
// Target cursors

bool TqmBaseTargetCursorDescriptor::References(const TqmDictionaryItem* aItem) const
{
    // The match is by full table name, not by object identity, so another descriptor of the same
    // table counts as well. The null test comes first so that ReferencedTableName, which can throw
    // for a relative cursor, is not run for items that are not tables.
    auto* table = dynamic_cast<const TqmBaseTableDescriptor*>(aItem);
    // Resolving a relative name reads the tree only; the lookup does not change this item.
    return table && qmSameName(table->btdFullName(),
                               const_cast<TqmBaseTargetCursorDescriptor*>(this)->ReferencedTableName());
}

// Each class level writes its own body version after the part of its base class, so one level can
// change its layout without touching the others. LoadFromReader has to read the levels in the same
// order.
void TqmBaseTargetCursorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TqmBaseTargetCursorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    qmReadBodyVersion<EqmBaseTargetCursorDescriptorException>(aReader, 1, 1);
}

// A clone cursor points at the very table that holds the reference, so it stores no name and
// follows the table when that is renamed. Outside a table the name is empty.
std::u16string TqmCloneTargetCursorDescriptor::ReferencedTableName()
{
    TqmBaseTableDescriptor* table = HoldingTable(*this);
    return table ? table->btdFullName() : std::u16string();
}

// There is nothing to store beyond the version number, but it keeps a place for later data at this
// level.
void TqmCloneTargetCursorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

// The version must be consumed even though no data follows, or the next item would start reading
// at the wrong place.
void TqmCloneTargetCursorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTargetCursorDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmCloneTargetCursorDescriptorException>(aReader, 1, 1);
}

// The name is checked before it is stored, so a refused name leaves the old one in place.
void TqmTableTargetCursorDescriptor::SetTableName(const std::u16string& aValue)
{
    CheckReadOnly();
    if (const uint32_t code = CheckTablePath(aValue)) throw EqmTableTargetCursorDescriptorException(code);
    ttcTableName = aValue;
}

void TqmTableTargetCursorDescriptor::SetPassword(const std::u16string& aValue)
{
    CheckReadOnly();
    ttcPassword = aValue;
}

void TqmTableTargetCursorDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTargetCursorDescriptor::CheckValid(aForBuild);
    // The check of SetTableName is repeated here because a name can also be missing from the start
    // or come from LoadFromReader, which stores it unchecked. The code is the same for both
    // messages below; only the text tells an unset name from a bad one.
    if (const uint32_t code = CheckTablePath(ttcTableName))
    {
        if (ttcTableName.empty())
            throw EqmTableTargetCursorDescriptorException(
                code, u"Referential Integrity Target Table Name must be set");
        throw EqmTableTargetCursorDescriptorException(
            code, u"Referential Integrity Target Table Name Invalid [%s]", {ttcTableName});
    }
}

// The password takes no part in the comparison: two cursors on the same table that differ only in
// password are equal at this level.
bool TqmTableTargetCursorDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmTableTargetCursorDescriptor>(aItem);
    return other && TqmBaseTargetCursorDescriptor::IsEqual(aItem) &&
           qmSameName(ttcTableName, other->ttcTableName);
}

void TqmTableTargetCursorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    // Body version 1 has no room for a password. For an older client the save is refused when one
    // is set, rather than dropping it silently; without a password the shorter layout loses
    // nothing.
    if (aClientVersion < qmClientVersionItemHeader)
    {
        if (!ttcPassword.empty())
            throw EqmTableTargetCursorDescriptorException(qmIncompatibleVersionErrorCode);
        aWriter.WriteInteger(1);
        aWriter.WriteString(ttcTableName);
        return;
    }
    aWriter.WriteInteger(2);
    aWriter.WriteString(ttcTableName);
    // The password uses a different string call from the name, and LoadFromReader must use the
    // matching one for each.
    aWriter.WriteWideString_(ttcPassword);
}

void TqmTableTargetCursorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTargetCursorDescriptor::LoadFromReader(aReader);
    const int32_t version = qmReadBodyVersion<EqmTableTargetCursorDescriptorException>(aReader, 1, 2);
    ttcTableName = aReader.ReadString();
    // A version 1 body carries no password, so the old value is cleared rather than kept from
    // before the load.
    ttcPassword = version >= 2 ? aReader.ReadWideString_() : std::u16string();
}

// Only the form of the name is checked here. Whether it leads to a table is left to ResolveTarget,
// so the name can be set before the cursor's surroundings are complete.
void TqmRelativeTargetCursorDescriptor::SetTableName(const std::u16string& aValue)
{
    CheckReadOnly();
    if (CheckChildTablePath(aValue) != 0)
        throw EqmRelativeTargetCursorDescriptorException(qmInvalidTableNameErrorCode);
    rtcTableName = aValue;
}

std::u16string TqmRelativeTargetCursorDescriptor::ReferencedTableName()
{
    return ResolveTarget()->btdFullName();
}

// A leading dot selects the starting point: ".Lines" is looked up from the table that holds this
// cursor, while "Orders" is looked up from the enclosing data dictionary. GetChild receives the
// name unchanged, dot included.
TqmBaseTableDescriptor* TqmRelativeTargetCursorDescriptor::ResolveTarget()
{
    TqmBaseTableDescriptor* from = HoldingTable(*this);
    if (!rtcTableName.starts_with(u'.'))
    {
        TqmPersistent* root = nullptr;
        // The holding table is replaced only when a dictionary is found, so a name without a dot
        // still resolves from the holding table when there is no dictionary above it.
        if (FindParentOfType(TqmDataDictionary::StaticClass(), root))
            from = static_cast<TqmBaseTableDescriptor*>(root);
    }
    // Reached with null only when the cursor has neither a holding table nor, for a name without a
    // dot, a dictionary above it.
    if (!from) throw EqmRelativeTargetCursorDescriptorException(qmTableDoesNotExistErrorCode);
    return from->GetChild(rtcTableName);
}

void TqmRelativeTargetCursorDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseTargetCursorDescriptor::CheckValid(aForBuild);
    if (CheckChildTablePath(rtcTableName) != 0)
    {
        if (rtcTableName.empty())
            throw EqmTableTargetCursorDescriptorException(qmInvalidTableNameErrorCode,
                                                          u"Referential Integrity Target Table must be set");
        throw EqmTableTargetCursorDescriptorException(
            qmInvalidTableNameErrorCode, u"Referential Integrity Target Table Invalid [%s]", {rtcTableName});
    }
    // The result is dropped on purpose: the call is made so that a well-formed name that cannot be
    // resolved raises its exception during the check.
    ResolveTarget();
}

bool TqmRelativeTargetCursorDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmRelativeTargetCursorDescriptor>(aItem);
    return other && TqmBaseTargetCursorDescriptor::IsEqual(aItem) &&
           qmSameName(rtcTableName, other->rtcTableName);
}

void TqmRelativeTargetCursorDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(rtcTableName);
}

// The name is stored as read, without the check of SetTableName; CheckValid judges it later.
void TqmRelativeTargetCursorDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseTargetCursorDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmRelativeTargetCursorDescriptorException>(aReader, 1, 1);
    rtcTableName = aReader.ReadString();
}

// ---------------------------------------------------------------------------------------------------
// Sources

void TqmBaseSourceDescriptor::SetSkipOnNull(bool aValue)
{
    CheckReadOnly();
    bsdSkipOnNull = aValue;
}

void TqmBaseSourceDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Version 1 has no flag, and the loader takes false for it. Saving for an older client
    // therefore succeeds with a false flag and is refused with a true one, which would otherwise
    // be lost.
    if (aClientVersion < qmClientVersionItemHeader)
    {
        if (bsdSkipOnNull) throw EqmBaseSourceDescriptorException(qmIncompatibleVersionErrorCode);
        aWriter.WriteInteger(1);
        return;
    }
    aWriter.WriteInteger(2);
    aWriter.WriteBoolean(bsdSkipOnNull);
}

void TqmBaseSourceDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = qmReadBodyVersion<EqmBaseSourceDescriptorException>(aReader, 1, 2);
    // Assigned for both versions, so loading a version 1 body into an item whose flag was true
    // resets it.
    bsdSkipOnNull = version >= 2 ? aReader.ReadBoolean() : false;
}

// From here on the source is told about field changes, so that its stored number can follow the
// field when the table's layout changes.
TqmFieldSourceDescriptor::TqmFieldSourceDescriptor(TqmPersistent* aParent) : TqmBaseSourceDescriptor(aParent)
{
    RegisterFieldChangeNotify();
}

// BeforeDestruction has normally unregistered already; this call covers an object destroyed
// without it, so unregistering twice must do no harm. Exceptions are swallowed because one that
// leaves a destructor ends the program.
TqmFieldSourceDescriptor::~TqmFieldSourceDescriptor()
{
    try
    {
        UnregisterFieldChangeNotify();
    }
    catch (...)
    {
    }
}

// Unregisters before the base class starts its teardown, so no field change reaches a
// half-dismantled source. Unlike in the destructor, an error here still reaches the caller.
void TqmFieldSourceDescriptor::BeforeDestruction()
{
    UnregisterFieldChangeNotify();
    TqmBaseSourceDescriptor::BeforeDestruction();
}

void TqmFieldSourceDescriptor::SetFieldNumber(int32_t aValue)
{
    CheckReadOnly();
    fsdFieldNumber = aValue;
}

// Each change is announced twice. The call with aBefore true may refuse it by throwing and alters
// nothing; the call with aBefore false adjusts the stored number once the change has been made.
void TqmFieldSourceDescriptor::FieldChanged(bool aBefore, int32_t aOldField, int32_t aNewField)
{
    // A source without a field follows nothing: an insertion (old -1) must not give it one.
    if (fsdFieldNumber < 0) return;
    if (aBefore)
    {
        // A negative new number means removal. With field 3 stored, old 3 and new -1 throws here,
        // while old 3 and new 5 is a move, passes, and is applied by the second call.
        if (aOldField == fsdFieldNumber && aNewField < 0)
            throw EqmFieldSourceDescriptorException(
                qmChangeRefusedErrorCode,
                u"Cannot remove field %s because it is still referenced by an index",
                {qmRelatedFieldNameOrNumber(*this, aOldField)});
        return;
    }
    fsdFieldNumber = qmRenumberedField(fsdFieldNumber, aOldField, aNewField);
}

void TqmFieldSourceDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseSourceDescriptor::CheckValid(aForBuild);
    int32_t count;
    // The count is read only after qmRelatedFieldCount has returned true; when no count can be
    // had, the range is not judged. With 5 fields the numbers 0 to 4 pass, and 5 or the -1 of an
    // unset source throws.
    if (qmRelatedFieldCount(*this, count) && (fsdFieldNumber < 0 || fsdFieldNumber >= count))
        throw EqmFieldSourceDescriptorException(10004, u"Invalid field number: %d", {fsdFieldNumber});
}

bool TqmFieldSourceDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmFieldSourceDescriptor>(aItem);
    return other && TqmBaseSourceDescriptor::IsEqual(aItem) && fsdFieldNumber == other->fsdFieldNumber;
}

void TqmFieldSourceDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(fsdFieldNumber);
}

void TqmFieldSourceDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseSourceDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmFieldSourceDescriptorException>(aReader, 1, 1);
    // Any number is accepted while loading, and its range is left to CheckValid.
    fsdFieldNumber = aReader.ReadInteger();
}

// ---------------------------------------------------------------------------------------------------
// Actions

void TqmBaseActionDescriptor::SetSkipOnNull(bool aValue)
{
    CheckReadOnly();
    badSkipOnNull = aValue;
}

void TqmBaseActionDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // Follows the same rule as the sources: an older client gets version 1 without the flag, and a
    // flag that is set stops the save instead of being lost.
    if (aClientVersion < qmClientVersionItemHeader)
    {
        if (badSkipOnNull) throw EqmBaseActionDescriptorException(qmIncompatibleVersionErrorCode);
        aWriter.WriteInteger(1);
        return;
    }
    aWriter.WriteInteger(2);
    aWriter.WriteBoolean(badSkipOnNull);
}

void TqmBaseActionDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    const int32_t version = qmReadBodyVersion<EqmBaseActionDescriptorException>(aReader, 1, 2);
    // A version 1 body means false, which matches what SaveToWriter allows to be written in that
    // version.
    badSkipOnNull = version >= 2 ? aReader.ReadBoolean() : false;
}

// The action classes hold no data of their own: which action is meant lies in the class, whose
// name the owning reference writes in front of the body. They differ only in name and in the
// exception raised for a bad version, so one macro defines the pair of stream methods for them.
#define QM_DEFINE_REF_ACTION(Name, E)                                                                        \
    void Name::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)                                      \
    {                                                                                                        \
        TqmBaseActionDescriptor::SaveToWriter(aWriter, aClientVersion);                                      \
        aWriter.WriteInteger(1);                                                                             \
    }                                                                                                        \
    void Name::LoadFromReader(TqmReader& aReader)                                                            \
    {                                                                                                        \
        TqmBaseActionDescriptor::LoadFromReader(aReader);                                                    \
        qmReadBodyVersion<E>(aReader, 1, 1);                                                                 \
    }

QM_DEFINE_REF_ACTION(TqmCascadeDeleteActionDescriptor, EqmCascadeDeleteActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmClearDeleteActionDescriptor, EqmClearDeleteActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmSetDefaultDeleteActionDescriptor, EqmSetDefaultDeleteActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmBlockDeleteActionDescriptor, EqmBlockDeleteActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmCascadeModifyActionDescriptor, EqmCascadeModifyActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmClearModifyActionDescriptor, EqmClearModifyActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmSetDefaultModifyActionDescriptor, EqmSetDefaultModifyActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmBlockModifyActionDescriptor, EqmBlockModifyActionDescriptorException)
QM_DEFINE_REF_ACTION(TqmTargetRequiredActionDescriptor, EqmTargetRequiredActionDescriptorException)

#undef QM_DEFINE_REF_ACTION

// ---------------------------------------------------------------------------------------------------
// References

TqmReferenceDescriptor::TqmReferenceDescriptor(TqmPersistent* aParent, TqmClass aTargetCursorClass)
    : TqmDictionaryItem(aParent)
{
    // The cursor exists from construction until BeforeDestruction, so the other methods use it
    // without a null test. Its class is fixed here, with a table cursor as the default, and no
    // later call in this class replaces it.
    rdTargetCursor = static_cast<TqmBaseTargetCursorDescriptor*>(
        CreateItem(aTargetCursorClass ? aTargetCursorClass : TqmTableTargetCursorDescriptor::StaticClass(),
                   TqmBaseTargetCursorDescriptor::StaticClass(), this));
}

// After BeforeDestruction the lists are empty and the cursor is null, so this frees something only
// when that step did not run or did not finish.
TqmReferenceDescriptor::~TqmReferenceDescriptor()
{
    qmFreeDescriptorsQuietly(rdActions);
    qmFreeDescriptorsQuietly(rdSources);
    qmFreeDescriptorQuietly(rdTargetCursor);
}

// The children go while this object is still whole, because they may reach up to their parents as
// they are torn down; a field source, for example, unregisters itself then. Setting the cursor to
// null keeps the destructor from freeing it again.
void TqmReferenceDescriptor::BeforeDestruction()
{
    ClearActions();
    ClearSources();
    qmFreeAndNil(rdTargetCursor);
    TqmDictionaryItem::BeforeDestruction();
}

// The name is stored unchecked. An empty one is refused only by CheckValid for a build.
void TqmReferenceDescriptor::SetTargetIndex(const std::u16string& aValue)
{
    CheckReadOnly();
    rdTargetIndex = aValue;
}

// A null class means a field source. The reference owns the result, so the caller must not free
// it.
TqmBaseSourceDescriptor* TqmReferenceDescriptor::AddSource(TqmClass aClass)
{
    CheckReadOnly();
    auto* source = static_cast<TqmBaseSourceDescriptor*>(
        CreateItem(aClass ? aClass : TqmFieldSourceDescriptor::StaticClass(),
                   TqmBaseSourceDescriptor::StaticClass(), this));
    // Until push_back succeeds nothing owns the new item, so if the list cannot grow the item has
    // to be freed here before the error is passed on.
    try
    {
        rdSources.push_back(source);
    }
    catch (...)
    {
        qmFree(source);
        throw;
    }
    return source;
}

void TqmReferenceDescriptor::RemoveSource(TqmBaseSourceDescriptor* aDescriptor)
{
    CheckReadOnly();
    // An item that belongs to another reference is not found and is left alone.
    RemoveAt(rdSources, IndexIn(rdSources, aDescriptor));
}

void TqmReferenceDescriptor::RemoveSource(int32_t aIndex)
{
    CheckReadOnly();
    RemoveAt(rdSources, aIndex);
}

// A null class means the action that blocks deletion. Ownership and the clean-up after a failed
// push_back work as in AddSource.
TqmBaseActionDescriptor* TqmReferenceDescriptor::AddAction(TqmClass aClass)
{
    CheckReadOnly();
    auto* action = static_cast<TqmBaseActionDescriptor*>(
        CreateItem(aClass ? aClass : TqmBlockDeleteActionDescriptor::StaticClass(),
                   TqmBaseActionDescriptor::StaticClass(), this));
    try
    {
        rdActions.push_back(action);
    }
    catch (...)
    {
        qmFree(action);
        throw;
    }
    return action;
}

void TqmReferenceDescriptor::RemoveAction(TqmBaseActionDescriptor* aDescriptor)
{
    CheckReadOnly();
    RemoveAt(rdActions, IndexIn(rdActions, aDescriptor));
}

void TqmReferenceDescriptor::RemoveAction(int32_t aIndex)
{
    CheckReadOnly();
    RemoveAt(rdActions, aIndex);
}

// Works from the end so that no remaining items have to shift. There is no CheckReadOnly, since
// destruction has to empty a read-only reference too.
void TqmReferenceDescriptor::ClearSources()
{
    while (!rdSources.empty())
        RemoveAt(rdSources, int32_t(rdSources.size()) - 1);
}

void TqmReferenceDescriptor::ClearActions()
{
    while (!rdActions.empty())
        RemoveAt(rdActions, int32_t(rdActions.size()) - 1);
}

// True for the target table itself and for the target index on that table. An index name alone is
// not enough: with target table Customer and index ById, an index ById on Orders does not count,
// which is why its holding table is tested as well.
bool TqmReferenceDescriptor::References(const TqmDictionaryItem* aItem) const
{
    if (rdTargetCursor->References(aItem)) return true;
    auto* index = dynamic_cast<const TqmIndexDescriptor*>(aItem);
    if (!index || !qmSameName(index->Name(), rdTargetIndex)) return false;
    TqmBaseTableDescriptor* table = HoldingTable(*index);
    return table && rdTargetCursor->References(table);
}

// Puts the dictionary's base name in front of an error text, as in "TableName: Orders - ". Outside
// a dictionary the prefix is empty, so the message can still be built.
std::u16string TqmReferenceDescriptor::MessagePrefix() const
{
    TqmPersistent* dictionary = nullptr;
    if (!FindParentOfType(TqmDataDictionary::StaticClass(), dictionary)) return std::u16string();
    return u"TableName: " + static_cast<TqmDataDictionary*>(dictionary)->BaseName() + u" - ";
}

// Parts that are present are checked in either mode, but missing sources, target index or actions
// are errors only for a build, so a reference can be checked while it is still being put together.
// The first problem found throws and ends the check.
void TqmReferenceDescriptor::CheckValid(bool aForBuild)
{
    TqmDictionaryItem::CheckValid(aForBuild);
    rdTargetCursor->CheckValid(aForBuild);
    if (aForBuild && rdSources.empty())
        throw EqmReferenceDescriptorException(MessagePrefix() +
                                              u"Referential Integrity Descriptor - No Referencing Fields");
    for (TqmBaseSourceDescriptor* source : rdSources)
        source->CheckValid(aForBuild);
    if (aForBuild && rdTargetIndex.empty())
        throw EqmReferenceDescriptorException(MessagePrefix() +
                                              u"Referential Integrity Descriptor - Target Index Missing");
    if (aForBuild && rdActions.empty())
        throw EqmReferenceDescriptorException(MessagePrefix() +
                                              u"Referential Integrity Descriptor - No Actions Selected");
    for (TqmBaseActionDescriptor* action : rdActions)
        action->CheckValid(aForBuild);
}

// Sources and actions are compared position by position, so listing the same actions in another
// order makes two references unequal.
bool TqmReferenceDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmReferenceDescriptor>(aItem);
    return other && TqmDictionaryItem::IsEqual(aItem) && rdTargetCursor->IsEqual(other->rdTargetCursor) &&
           qmSameName(rdTargetIndex, other->rdTargetIndex) && PairwiseEqual(rdSources, other->rdSources) &&
           PairwiseEqual(rdActions, other->rdActions);
}

void TqmReferenceDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    // No class name goes before the cursor here, because the cursor is created together with the
    // reference. TqmRefIntegrityDescriptor writes that name ahead of the whole reference.
    rdTargetCursor->SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteString(rdTargetIndex);
    aWriter.WriteListBegin();
    for (TqmBaseSourceDescriptor* source : rdSources)
    {
        // The loader has to create an item before it can read its body, so the class name must
        // come first.
        aWriter.WriteString(source->ClassName());
        source->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
    aWriter.WriteListBegin();
    for (TqmBaseActionDescriptor* action : rdActions)
    {
        aWriter.WriteString(action->ClassName());
        action->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

void TqmReferenceDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmDictionaryItem::LoadFromReader(aReader);
    qmReadBodyVersion<EqmReferenceDescriptorException>(aReader, 1, 1);
    // Reads into the cursor made by the constructor, so its class must be the one that was saved.
    // TqmRefIntegrityDescriptor ensures this by passing the class named in the stream to
    // AddReference.
    rdTargetCursor->LoadFromReader(aReader);
    rdTargetIndex = aReader.ReadString();
    // The stream's lists replace what the reference had.
    ClearSources();
    ClearActions();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        const std::u16string name = aReader.ReadString();
        const TqmClass found = FindDescriptorClass(TqmBaseSourceDescriptor::StaticClass(), name);
        // The load stops at an unknown class, because without the class there is no way to tell
        // how long its body is and skip it.
        if (!found)
            throw EqmReferenceDescriptorException(qmClassNotSupportedErrorCode,
                                                  u"%s class is not supported: %s",
                                                  {std::u16string(u"SourceDescriptor"), name});
        // The source joins the list before its body is read, so the reference still owns and frees
        // it if the reading throws.
        AddSource(found)->LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        const std::u16string name = aReader.ReadString();
        const TqmClass found = FindDescriptorClass(TqmBaseActionDescriptor::StaticClass(), name);
        if (!found)
            throw EqmReferenceDescriptorException(qmClassNotSupportedErrorCode,
                                                  u"%s class is not supported: %s",
                                                  {std::u16string(u"ActionDescriptor"), name});
        AddAction(found)->LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
}

// ---------------------------------------------------------------------------------------------------
// The custom descriptor

TqmRefIntegrityDescriptor::~TqmRefIntegrityDescriptor()
{
    // Frees only what BeforeDestruction has left behind.
    qmFreeDescriptorsQuietly(ridReferences);
}

void TqmRefIntegrityDescriptor::BeforeDestruction()
{
    ClearReferences();
    TqmBaseCustomDescriptor::BeforeDestruction();
}

TqmReferenceDescriptor* TqmRefIntegrityDescriptor::AddReference(TqmClass aReferenceClass,
                                                                TqmClass aTargetCursorClass)
{
    CheckReadOnly();
    // A null reference class means the plain reference. A null cursor class is passed on as it is,
    // and the constructor of the reference turns it into a table cursor.
    const TqmClass cls = aReferenceClass ? aReferenceClass : TqmReferenceDescriptor::StaticClass();
    // References have a class record of their own kind because their creator takes a second
    // argument, the cursor class, which the creator used by CreateItem cannot pass.
    auto* info = dynamic_cast<const TqmReferenceDescriptorClassInfo*>(cls);
    if (!info || !cls->InheritsFrom(TqmReferenceDescriptor::StaticClass()))
        throw EInvalidCast(u"Invalid class typecast: " + cls->ClassName() +
                           u" is not a TqmReferenceDescriptor");
    TqmReferenceDescriptor* reference = info->Create(this, aTargetCursorClass);
    try
    {
        ridReferences.push_back(reference);
    }
    catch (...)
    {
        qmFree(reference);
        throw;
    }
    return reference;
}

void TqmRefIntegrityDescriptor::RemoveReference(TqmReferenceDescriptor* aDescriptor)
{
    CheckReadOnly();
    RemoveAt(ridReferences, IndexIn(ridReferences, aDescriptor));
}

void TqmRefIntegrityDescriptor::RemoveReference(int32_t aIndex)
{
    CheckReadOnly();
    RemoveAt(ridReferences, aIndex);
}

void TqmRefIntegrityDescriptor::ClearReferences()
{
    while (!ridReferences.empty())
        RemoveAt(ridReferences, int32_t(ridReferences.size()) - 1);
}

// A descriptor without references is valid, even for a build.
void TqmRefIntegrityDescriptor::CheckValid(bool aForBuild)
{
    TqmBaseCustomDescriptor::CheckValid(aForBuild);
    for (TqmReferenceDescriptor* reference : ridReferences)
        reference->CheckValid(aForBuild);
}

bool TqmRefIntegrityDescriptor::IsEqual(const TqmDictionaryItem* aItem) const
{
    auto* other = Same<TqmRefIntegrityDescriptor>(aItem);
    return other && TqmBaseCustomDescriptor::IsEqual(aItem) &&
           PairwiseEqual(ridReferences, other->ridReferences);
}

void TqmRefIntegrityDescriptor::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    TqmBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    for (TqmReferenceDescriptor* reference : ridReferences)
    {
        // Both class names go ahead of the body: the loader needs the two together to create the
        // reference with the right cursor before it reads anything into it.
        aWriter.WriteString(reference->ClassName());
        aWriter.WriteString(reference->TargetCursor()->ClassName());
        reference->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

void TqmRefIntegrityDescriptor::LoadFromReader(TqmReader& aReader)
{
    TqmBaseCustomDescriptor::LoadFromReader(aReader);
    qmReadBodyVersion<EqmRefIntegrityDescriptorException>(aReader, 1, 1);
    // The loaded references replace the existing ones instead of being added to them.
    ClearReferences();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        const std::u16string referenceName = aReader.ReadString();
        const TqmClass referenceClass =
            FindDescriptorClass(TqmReferenceDescriptor::StaticClass(), referenceName);
        if (!referenceClass)
            throw EqmRefIntegrityDescriptorException(qmClassNotSupportedErrorCode,
                                                     u"%s class is not supported: %s",
                                                     {std::u16string(u"ReferenceDescriptor"), referenceName});
        const std::u16string targetName = aReader.ReadString();
        const TqmClass targetClass =
            FindDescriptorClass(TqmBaseTargetCursorDescriptor::StaticClass(), targetName);
        auto* targetInfo = dynamic_cast<const TqmRefIntItemClassInfo*>(targetClass);
        // An unknown name must be stopped here: passed on as a null class it would make
        // AddReference build a table cursor without complaint, and the body of another cursor
        // class would then be read into it. A class without a creator is refused with the same
        // message.
        if (!targetInfo || !targetInfo->Create)
            throw EqmRefIntegrityDescriptorException(qmClassNotSupportedErrorCode,
                                                     u"%s class is not supported: %s",
                                                     {std::u16string(u"TargetCursorDescriptor"), targetName});
        AddReference(referenceClass, targetClass)->LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
}

// Null means that the table has no such descriptor, and also covers a null table and a table
// without custom descriptors.
TqmRefIntegrityDescriptor* FindRefIntegrityDescriptor(TqmBaseTableDescriptor* aTableDescriptor)
{
    TqmCustomDescsDescriptor* customs =
        aTableDescriptor ? aTableDescriptor->CustomDescsDescriptor() : nullptr;
    if (!customs) return nullptr;
    const int32_t index = customs->GetCustomDescriptorFromName(qmRefIntegrityDescriptorName);
    if (index < 0) return nullptr;
    auto* found = dynamic_cast<TqmRefIntegrityDescriptor*>(customs->CustomDescriptor(index));
    // A descriptor of another class under this name is an error, not null, since null would lead
    // EnsureRefIntegrityDescriptor to add a second one with the same name.
    if (!found)
        throw EInvalidCast(
            u"Invalid class typecast: the custom descriptor RefIntegrity is not a TqmRefIntegrityDescriptor");
    return found;
}

// The table must not be null and must have its custom descriptors object, because the lookup
// answers null in both of those cases and the code then goes on to use them.
TqmRefIntegrityDescriptor* EnsureRefIntegrityDescriptor(TqmBaseTableDescriptor* aTableDescriptor)
{
    if (TqmRefIntegrityDescriptor* found = FindRefIntegrityDescriptor(aTableDescriptor)) return found;
    return static_cast<TqmRefIntegrityDescriptor*>(aTableDescriptor->CustomDescsDescriptor()->AddCustom(
        qmRefIntegrityDescriptorName, TqmRefIntegrityDescriptor::StaticClass()));
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

// Lists the classes that can be created; the three family bases without a creator are left out. A
// new concrete class needs an entry here as well as a class record above.
std::vector<TqmClass> RegisteredClasses()
{
    return {
        TqmRefIntegrityDescriptor::StaticClass(),           TqmReferenceDescriptor::StaticClass(),
        TqmCloneTargetCursorDescriptor::StaticClass(),      TqmTableTargetCursorDescriptor::StaticClass(),
        TqmRelativeTargetCursorDescriptor::StaticClass(),   TqmFieldSourceDescriptor::StaticClass(),
        TqmCascadeDeleteActionDescriptor::StaticClass(),    TqmClearDeleteActionDescriptor::StaticClass(),
        TqmSetDefaultDeleteActionDescriptor::StaticClass(), TqmBlockDeleteActionDescriptor::StaticClass(),
        TqmCascadeModifyActionDescriptor::StaticClass(),    TqmClearModifyActionDescriptor::StaticClass(),
        TqmSetDefaultModifyActionDescriptor::StaticClass(), TqmBlockModifyActionDescriptor::StaticClass(),
        TqmTargetRequiredActionDescriptor::StaticClass(),
    };
}

// Receives the function, not a finished list, so the unit can ask for the classes when it needs
// them.
TqmDescriptorClassesUnit gUnit(&RegisteredClasses);

} // namespace

// Start and stop work on the same gUnit, so the classes taken out are those of the list above.
void qmStartDataDictionaryRefInt()
{
    gUnit.Start();
}

void qmStopDataDictionaryRefInt()
{
    gUnit.Stop();
}

} // namespace qm
