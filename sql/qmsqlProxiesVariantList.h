#pragma once
// Variant lists: fixed-size, reference-counted arrays of SQL values, each with the locale that
// governs its comparison and, in the typed form, its field type and size. They carry argument lists
// of function and procedure calls, the local variables of an execution context, statement parameter
// lists and previous-row values. Callers hold them through their interfaces.
//
// The number of slots is fixed at creation. A slot is unset until a value is stored in it; reading an
// unset slot through the checked reads is a programming error (EAssertionFailed).

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;

class IqmVariantList : public virtual IInterface
{
  public:
    virtual int32_t GetCount() = 0;
    // The slot must be set.
    virtual Variant GetValue(int32_t Index) = 0;
    // Null and nil for an index outside the list or an unset slot.
    virtual Variant GetValue(int32_t Index, TqmLocaleDescriptor*& LocaleDesc) = 0;
    // Without any check: the slot must exist and be set.
    virtual Variant GetValueFast(int32_t Index) = 0;
    // Nil for an index outside the list or an unset slot.
    virtual Variant* GetValuePtr(int32_t Index) = 0;
    // The slot must be set.
    virtual TqmLocaleDescriptor* GetLocale(int32_t Index) = 0;
    virtual void SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc) = 0;
    // The locale stays.
    virtual void SetValue(int32_t Index, const Variant& Value) = 0;

  protected:
    ~IqmVariantList() = default;
};

class IqmTypedVariantList : public virtual IqmVariantList
{
  public:
    using IqmVariantList::SetValue;
    virtual void SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc,
                          TqmFieldType aFieldType, int32_t aSize) = 0;
    // The slot must be set.
    virtual TqmFieldType GetType(int32_t Index) = 0;
    // The slot must be set; locale, type and size stay.
    virtual void SetValueOnly(int32_t Index, const Variant& Value) = 0;

  protected:
    ~IqmTypedVariantList() = default;
};

struct TVariantListEntry
{
    Variant V;
    TqmLocaleDescriptor* LocaleDesc = nullptr; // not owned
    TqmFieldType ValueType = qmtBoolean;       // typed lists only
    int32_t ValueSize = 0;                     // typed lists only
};

class TqmVariantList : public TqmInterfacedObject, public virtual IqmVariantList
{
  public:
    explicit TqmVariantList(int32_t aCapacity);

    int32_t GetCount() override { return int32_t(List.size()); }
    Variant GetValue(int32_t Index) override;
    Variant GetValue(int32_t Index, TqmLocaleDescriptor*& LocaleDesc) override;
    Variant GetValueFast(int32_t Index) override { return List[size_t(Index)]->V; }
    Variant* GetValuePtr(int32_t Index) override;
    TqmLocaleDescriptor* GetLocale(int32_t Index) override;
    void SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc) override;
    void SetValue(int32_t Index, const Variant& Value) override;

  protected:
    // The entry of a slot that must be set.
    TVariantListEntry& SetEntry(int32_t Index);
    // The entry of a slot, created when unset; the index must lie inside the list.
    TVariantListEntry& EntryForStore(int32_t Index);
    // Nil outside the list or for an unset slot.
    TVariantListEntry* FindEntry(int32_t Index);

    std::vector<std::unique_ptr<TVariantListEntry>> List;
};

class TqmTypedVariantList : public TqmVariantList, public IqmTypedVariantList
{
  public:
    using TqmVariantList::SetValue;
    using TqmVariantList::TqmVariantList;

    void SetValue(int32_t Index, const Variant& Value, TqmLocaleDescriptor* LocaleDesc,
                  TqmFieldType aFieldType, int32_t aSize) override;
    TqmFieldType GetType(int32_t Index) override { return SetEntry(Index).ValueType; }
    void SetValueOnly(int32_t Index, const Variant& Value) override { SetEntry(Index).V = Value; }
};

TqmIntf<IqmVariantList> MakeVariantList(int32_t Capacity);
TqmIntf<IqmTypedVariantList> MakeTypedVariantList(int32_t Capacity);

} // namespace qm
