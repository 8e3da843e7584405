/*
 * Keeps each slot as an owning pointer to an entry, where a null pointer marks a slot that was
 * never stored. Lenient reads go through FindEntry and get null for a bad index or unset slot,
 * while checked reads go through SetEntry, which raises. Stores go through EntryForStore, which
 * creates the entry on first use.
 */
#include "sql/qmsqlProxiesVariantList.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace qm
{

// A negative capacity gives an empty list instead of a huge size_t.
TqmVariantList::TqmVariantList(int32_t aCapacity) : List(size_t(aCapacity > 0 ? aCapacity : 0)) {}

TVariantListEntry* TqmVariantList::FindEntry(int32_t Index)
{
    if (Index < 0 || size_t(Index) >= List.size()) return nullptr;
    return List[size_t(Index)].get();
}

// Stores nothing, whatever the name suggests: it returns the entry of a slot already set, and
// raises for a bad index as well.
TVariantListEntry& TqmVariantList::SetEntry(int32_t Index)
{
    if (TVariantListEntry* entry = FindEntry(Index)) return *entry;
    throw EAssertionFailed(Format(u"Variant list slot %d of %d is not set", {Index, GetCount()}));
}

TVariantListEntry& TqmVariantList::EntryForStore(int32_t Index)
{
    if (Index < 0 || size_t(Index) >= List.size())
        throw EAssertionFailed(Format(u"Variant list slot %d is outside the %d slots", {Index, GetCount()}));
    std::unique_ptr<TVariantListEntry>& slot = List[size_t(Index)];
    // Later stores reuse this entry, so a pointer from GetValuePtr stays valid and sees the new
    // value.
    if (!slot) slot = std::make_unique<TVariantListEntry>();
    return *slot;
}

Variant TqmVariantList::GetValue(int32_t Index)
{
    return SetEntry(Index).V;
}

Variant TqmVariantList::GetValue(int32_t Index, TqmLocaleDescriptor*& LocaleDesc)
{
    TVariantListEntry* entry = FindEntry(Index);
    LocaleDesc = entry ? entry->LocaleDesc : nullptr;
    return entry ? entry->V : Variant::Null();
}

Variant* TqmVariantList::GetValuePtr(int32_t Index)
{
    TVariantListEntry* entry = FindEntry(Index);
    return entry ? &entry->V : nullptr;
}

TqmLocaleDescriptor* TqmVariantList::GetLocale(int32_t Index)
{
    return SetEntry(Index).LocaleDesc;
}

void TqmVariantList::SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc)
{
    TVariantListEntry& entry = EntryForStore(Index);
    entry.V = Value;
    entry.LocaleDesc = LocaleDesc;
}

// On a slot not stored before, the locale is left null.
void TqmVariantList::SetValue(int32_t Index, const Variant& Value)
{
    EntryForStore(Index).V = Value;
}

// The overloads without type and size leave both alone, so a slot filled only through them reports
// qmtBoolean.
void TqmTypedVariantList::SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc,
                                   TqmFieldType aFieldType, int32_t aSize)
{
    TVariantListEntry& entry = EntryForStore(Index);
    entry.V = Value;
    entry.LocaleDesc = LocaleDesc;
    entry.ValueType = aFieldType;
    entry.ValueSize = aSize;
}

TqmIntf<IqmVariantList> MakeVariantList(int32_t Capacity)
{
    return TqmIntf<IqmVariantList>(qmNew<TqmVariantList>(Capacity));
}

TqmIntf<IqmTypedVariantList> MakeTypedVariantList(int32_t Capacity)
{
    return TqmIntf<IqmTypedVariantList>(qmNew<TqmTypedVariantList>(Capacity));
}

} // namespace qm
