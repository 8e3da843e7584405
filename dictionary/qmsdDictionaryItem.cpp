/*
 * Implements the tree that schema descriptors form: an item takes an identifier from the nearest
 * data dictionary above it and registers with its direct owner, and its destructor undoes the
 * registration. Questions and constraint names travel upwards through the owners, while cache
 * switching and rebuild tests travel down through the registered children. Much of the base
 * behaviour is only a forward or a neutral answer, so the result depends on which owner overrides
 * it. Copying reuses the stream format, which ties Assign to SaveToWriter and LoadFromReader.
 */
#include "dictionary/qmsdDictionaryItem.h"

#include "foundation/qmllUtils.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <atomic>
#include <cassert>
#include <vector>

namespace qm
{

QM_CLASS_INFO(TqmDictionaryItem, TqmBaseRegisterableDescriptor)

namespace
{

// One slot per TqmChangeNotifyKind, indexed by the enum value; nil means no container class is
// published for that kind.
std::atomic<TqmClass> gChangeNotifyClasses[3] = {};

// aObject as a dictionary item, nil when it is none. The class records answer as a dynamic cast would
// (also while the object is being destroyed) at a fraction of its cost: every result table makes and
// frees a dozen items, each asking this of its owner.
TqmDictionaryItem* AsDictionaryItem(TqmPersistent* aObject)
{
    auto* item = aObject && aObject->ClassType()->InheritsFrom(TqmDictionaryItem::StaticClass())
                     ? static_cast<TqmDictionaryItem*>(aObject)
                     : nullptr;
    assert(item == dynamic_cast<TqmDictionaryItem*>(aObject));
    return item;
}

// The next owner on the chain: only dictionary items know theirs.
TqmPersistent* OwnerOf(TqmPersistent* aObject)
{
    // A plain persistent owner can still be looked at by the caller, but the chain ends there
    // because it gives no further owner.
    auto* item = AsDictionaryItem(aObject);
    return item ? item->GetOwner() : nullptr;
}

} // namespace

void qmSetChangeNotifyContainerClass(TqmChangeNotifyKind aKind, TqmClass aClass)
{
    gChangeNotifyClasses[aKind].store(aClass);
}

TqmClass qmChangeNotifyContainerClass(TqmChangeNotifyKind aKind)
{
    return gChangeNotifyClasses[aKind].load();
}

TqmDictionaryItem::TqmDictionaryItem(TqmPersistent* aParent)
    : diParent(aParent), diParentItem(AsDictionaryItem(aParent))
{
    // Only the nearest data dictionary hands out the identifier; with none among the owners diID
    // stays 0.
    for (TqmDictionaryItem* item = diParentItem; item; item = item->diParentItem)
        if (item->IsDataDictionary())
        {
            diID = item->NewItemID();
            break;
        }
    // The owner sees this item while only its base part is constructed, so an AddChild override
    // must not rely on the descendant's fields or virtual methods.
    if (diParentItem) diParentItem->AddChild(this);
}

TqmDictionaryItem::~TqmDictionaryItem()
{
    // Dropping the list first makes a later RemoveChild on this item return at once.
    diChilds.reset();
    // The owner's class is asked again instead of using diParentItem: an owner that is itself
    // being destroyed may no longer answer as a dictionary item, and must then not be called as
    // one.
    if (auto* parent = AsDictionaryItem(diParent)) parent->RemoveChild(this);
    DropConstraintNameQuietly();
}

void TqmDictionaryItem::BeforeDestruction()
{
    // The name goes first because its removal may be refused by an exception, which leaves the
    // base class's release step not yet run.
    SetConstraintName(std::u16string());
    TqmBaseRegisterableDescriptor::BeforeDestruction();
}

// An item destroyed without its two-phase release still leaves the table's name registry.
void TqmDictionaryItem::DropConstraintNameQuietly() noexcept
{
    if (diConstraintName.empty()) return;
    try
    {
        TqmDictionaryItem::UnregisterConstraintName(this, diConstraintName);
    }
    catch (...)
    {
    }
    diConstraintName.clear();
}

TqmDictionaryItem* TqmDictionaryItem::ParentItem() const
{
    return diParentItem;
}

TqmDictionaryItem* TqmDictionaryItem::FindDataDictionary() const
{
    for (TqmDictionaryItem* item = diParentItem; item; item = item->diParentItem)
        if (item->IsDataDictionary()) return item;
    return nullptr;
}

bool TqmDictionaryItem::FindParentOfType(TqmClass aType, TqmPersistent*& aParent) const
{
    // The search starts at the owner, so an item never finds itself here, unlike in
    // FindRelatedDescriptorOfType.
    for (TqmPersistent* p = diParent; p; p = OwnerOf(p))
        if (p->ClassType()->InheritsFrom(aType))
        {
            aParent = p;
            return true;
        }
    aParent = nullptr;
    return false;
}

TqmPersistent* TqmDictionaryItem::GetParentOfType(TqmClass aType) const
{
    TqmPersistent* parent;
    if (!FindParentOfType(aType, parent))
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode, u"No Parent of type %s could be found",
                                         {aType->ClassName()});
    return parent;
}

TqmDictionaryItem* TqmDictionaryItem::GetRelatedDescriptorOfType(TqmClass aType)
{
    TqmDictionaryItem* descriptor = nullptr;
    if (!FindRelatedDescriptorOfType(aType, descriptor, nullptr))
        throw EqmDictionaryItemException(qmDictNotFoundErrorCode,
                                         u"No related Descriptor of type %s could be found",
                                         {aType->ClassName()});
    return descriptor;
}

TqmIteratorResult TqmDictionaryItem::IterateReferencing(const TqmDictionaryItemIterator& aIterator,
                                                        void* aCookie, TqmDictionaryItem* aItem,
                                                        bool aRecursive)
{
    TqmIteratorResult result = irContinue;
    if (!diChilds) return result;
    // A callback may change the registrations; the walk covers the children present at its start.
    std::vector<TqmDictionaryItem*> children;
    for (int32_t i = 0; i < diChilds->Count(); ++i)
        children.push_back(static_cast<TqmDictionaryItem*>(diChilds->Items(i)));
    for (TqmDictionaryItem* child : children)
    {
        // A child that does not reference aItem is skipped with its whole subtree, even in a
        // recursive walk.
        if (!child->References(aItem)) continue;
        result = aIterator(child, aCookie);
        if (result == irStop) return result;
        if (aRecursive)
        {
            // The child is used again after its callback, and the copied list holds plain
            // pointers, so a callback must not free children this walk still has to use.
            result = child->IterateReferencing(aIterator, aCookie, aItem, true);
            if (result == irStop) return result;
        }
    }
    return result;
}

bool TqmDictionaryItem::RequiresPack()
{
    if (RequiresPackSelf()) return true;
    if (diChilds)
        for (int32_t i = 0; i < diChilds->Count(); ++i)
            if (static_cast<TqmDictionaryItem*>(diChilds->Items(i))->RequiresPack()) return true;
    return false;
}

TStrings& TqmDictionaryItem::CustomStrings()
{
    if (!diCustomStrings) diCustomStrings = std::make_unique<TStringList>();
    return *diCustomStrings;
}

void TqmDictionaryItem::SetCustomStrings(const TStrings* aValue)
{
    // Asked before anything is touched, so a read-only dictionary leaves the strings as they were.
    CheckReadOnly();
    if (aValue)
        CustomStrings().Assign(*aValue);
    else
        diCustomStrings.reset();
}

void TqmDictionaryItem::SetConstraintName(const std::u16string& aValue)
{
    if (qmCheckIdentifier(aValue, qmInvalidIdentifierErrorCode, true, true) != 0)
        throw EqmDictionaryItemException(qmInvalidIdentifierErrorCode);
    if (aValue == diConstraintName) return;
    // The new name is registered before the old one is given up, so a refusal here changes
    // nothing. Renaming A to B registers B, then unregisters A; if A is refused, B is unregistered
    // again, the error passes on and the item is still called A.
    if (!aValue.empty()) RegisterConstraintName(this, aValue);
    if (!diConstraintName.empty())
    {
        try
        {
            UnregisterConstraintName(this, diConstraintName);
        }
        catch (...)
        {
            if (!aValue.empty()) UnregisterConstraintName(this, aValue);
            throw;
        }
    }
    diConstraintName = aValue;
}

void TqmDictionaryItem::RegisterChangeNotify(TqmChangeNotifyKind aKind)
{
    TqmClass container = qmChangeNotifyContainerClass(aKind);
    TqmDictionaryItem* found = nullptr;
    // The lookup can succeed with a nil descriptor when a container's slot is empty, hence the
    // extra test of found.
    if (container && FindRelatedDescriptorOfType(container, found, nullptr) && found)
        found->AddChangeNotify(this);
}

void TqmDictionaryItem::UnregisterChangeNotify(TqmChangeNotifyKind aKind)
{
    TqmClass container = qmChangeNotifyContainerClass(aKind);
    TqmDictionaryItem* found = nullptr;
    if (container && FindRelatedDescriptorOfType(container, found, nullptr) && found)
        found->RemoveChangeNotify(this);
}

void TqmDictionaryItem::Assign(TqmPersistent* aSource)
{
    // The exact class match makes the cast below valid and ensures that both sides use the same
    // stream layout.
    if (!aSource || aSource->ClassType() != ClassType())
        throw EConvertError(Format(u"Cannot assign a %s to a %s",
                                   {aSource ? aSource->ClassName() : std::u16string(u"nil"), ClassName()}));
    qmCopyBodyThroughStream(*static_cast<TqmDictionaryItem*>(aSource), *this, true);
}

void TqmDictionaryItem::CheckReadOnly()
{
    // The search begins above this item, so the question cannot loop back to it; without a data
    // dictionary the change is allowed.
    if (TqmDictionaryItem* dictionary = FindDataDictionary()) dictionary->CheckReadOnly();
}

void TqmDictionaryItem::ActivateCache()
{
    // The early return also stops the walk down: a child registered after activation starts
    // inactive, and a repeated call does not reach it.
    if (diCacheActive) return;
    diCacheActive = true;
    if (diChilds)
        for (int32_t i = 0; i < diChilds->Count(); ++i)
            static_cast<TqmDictionaryItem*>(diChilds->Items(i))->ActivateCache();
}

void TqmDictionaryItem::DeactivateCache()
{
    if (!diCacheActive) return;
    diCacheActive = false;
    if (diChilds)
        for (int32_t i = 0; i < diChilds->Count(); ++i)
            static_cast<TqmDictionaryItem*>(diChilds->Items(i))->DeactivateCache();
}

void TqmDictionaryItem::AddChild(TqmDictionaryItem* aItem)
{
    if (!diChilds) diChilds = std::make_unique<TqmSortedList>();
    diChilds->Add(aItem);
}

void TqmDictionaryItem::RemoveChild(TqmDictionaryItem* aItem)
{
    if (!diChilds) return;
    diChilds->Remove(aItem);
    if (diChilds->Count() == 0) diChilds.reset();
}

void TqmDictionaryItem::RegisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName)
{
    // The name climbs one owner at a time until an override keeps it; if the chain runs out, it is
    // silently accepted.
    if (auto* parent = AsDictionaryItem(diParent)) parent->RegisterConstraintName(aItem, aName);
}

void TqmDictionaryItem::UnregisterConstraintName(TqmDictionaryItem* aItem, const std::u16string& aName)
{
    if (auto* parent = AsDictionaryItem(diParent)) parent->UnregisterConstraintName(aItem, aName);
}

void TqmDictionaryItem::FieldChanged(bool, int32_t, int32_t) {}

void TqmDictionaryItem::FileChanged(bool, int32_t, int32_t) {}

void TqmDictionaryItem::IndexChanged(bool, int32_t, int32_t) {}

bool TqmDictionaryItem::IsEqualClass(const TqmDictionaryItem* aItem) const
{
    return aItem && aItem->ClassType() == ClassType();
}

bool TqmDictionaryItem::RequiresPackSelf()
{
    return false;
}

bool TqmDictionaryItem::FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                                    TqmDictionaryItem* aFrom)
{
    if (ClassType()->InheritsFrom(aType))
    {
        aDescriptor = this;
        return true;
    }
    if (TqmDictionaryItem* parent = ParentItem())
        return parent->FindRelatedDescriptorOfType(aType, aDescriptor, aFrom ? aFrom : this);
    aDescriptor = nullptr;
    return false;
}

void TqmDictionaryItem::SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion)
{
    // A client at 19999 gets version 1 with the custom strings only; one at 20000 or above gets
    // version 3, which adds the identifier and constraint name. The order must match
    // LoadFromReader.
    const bool current = aClientVersion >= qmClientVersionItemHeader;
    aWriter.WriteInteger(current ? 3 : 1);
    aWriter.WriteListBegin();
    if (diCustomStrings)
        for (int i = 0; i < diCustomStrings->Count(); ++i)
            aWriter.WriteString(diCustomStrings->Strings(i));
    aWriter.WriteListEnd();
    if (current)
    {
        aWriter.WriteInteger(diID);
        aWriter.WriteString(diConstraintName);
    }
}

void TqmDictionaryItem::LoadFromReader(TqmReader& aReader)
{
    const int32_t version = aReader.ReadInteger();
    if (version < 1 || version > 3) throw EqmDictionaryItemException(qmIncompatibleStreamErrorCode);
    aReader.ReadListBegin();
    // Strings are appended to those already present: two existing lines and three in the stream
    // give five.
    while (!aReader.EndOfList())
        CustomStrings().Add(aReader.ReadString());
    aReader.ReadListEnd();
    if (version >= 2)
    {
        const int32_t id = aReader.ReadInteger();
        // The identifier is read even during an item copy, because the name follows it in the
        // stream; only storing it is skipped.
        if (qmDictItemCopyDepth == 0) diID = id;
    }
    // Going through the setter checks the name and registers it with this item's own owners, so
    // loading can raise here. Version 2 carries no name and leaves the current one.
    if (version == 3) SetConstraintName(aReader.ReadString());
}

void TqmDictionaryItem::CheckValid(bool) {}

bool TqmDictionaryItem::IsEqual(const TqmDictionaryItem* aItem) const
{
    // Both sides are asked, so an IsEqualClass override on either one can accept the pair;
    // identifiers, names and strings are not compared here.
    return IsEqualClass(aItem) || (aItem && aItem->IsEqualClass(this));
}

bool TqmDictionaryItem::References(const TqmDictionaryItem*) const
{
    return false;
}

void TqmDictionaryItem::AddChangeNotify(TqmDictionaryItem*) {}

void TqmDictionaryItem::RemoveChangeNotify(TqmDictionaryItem*) {}

} // namespace qm
