#pragma once
// The two small interfaces through which engines, filters and SQL conditions read field facts and
// record values without knowing where they come from: a field descriptor of a table, or a cursor that
// stands for one.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmLocaleDescriptor;

// What a key engine or a filter asks of one field. References through it do not free a descriptor.
class IqmFieldDescriptor : public virtual IInterface
{
  public:
    virtual std::u16string GetName() = 0;
    virtual TqmFieldType GetFieldType() = 0;
    virtual int32_t GetUnits() = 0;
    virtual int32_t GetDecPl() = 0;
    // The locale the field sorts by (its own or the one it inherits); nil when none.
    virtual TqmLocaleDescriptor* GetLocaleDescriptor() = 0;
    // The code page of its 8-bit text.
    virtual uint16_t GetCodePage() = 0;

  protected:
    ~IqmFieldDescriptor() = default;
};

// Field access to record images, for filter engines and SQL filter conditions. A fields descriptor
// answers for a bare record image; a cursor answers for its current record and can read BLOBs.
class IqmFieldsSource : public virtual IInterface
{
  public:
    // False, with nothing set, for a field outside the source. Otherwise the field's type ordinal, its
    // size (the units; for a ShortString the length byte, with aValue just past it), its null flag,
    // the address of its bytes and its code page. The value outputs mean something only for a present
    // record. aName is not used by the fields descriptor.
    virtual bool GetFieldForFilter(int32_t aField, const char* aName, const void* aData, uint16_t& aType,
                                   uint16_t& aSize, bool& aIsNull, const void*& aValue,
                                   uint16_t& aCodePage) = 0;
    // Null for a nil record or a null field.
    virtual Variant GetFieldByIndexAsVariant(const void* aRecordBuffer, int32_t aIndex) = 0;
    virtual bool CanReadBlobs() = 0;
    // -1 when no field has that name (letter case ignored).
    virtual int32_t GetFieldFromName(std::u16string_view aName) = 0;
    virtual int32_t GetFieldCount() = 0;
    virtual void GetFieldDescriptor(int32_t aIndex, TqmIntf<IqmFieldDescriptor>& aField) = 0;
    // The cursor behind the source; nil for a fields descriptor.
    virtual TqmObject* GetSourceObject() = 0;
    virtual void* GetSourceExtra() = 0;

  protected:
    ~IqmFieldsSource() = default;
};

} // namespace qm
