#pragma once
// One column of a table: name, description, storage type with units and decimals, place and length in
// the record image, required flag, client visibility, optional default value, validations and locale.
// The fields descriptor numbers the fields and computes their offsets; the field converts its own bytes
// to and from variants and answers the small field interface key engines and filters use.

#include "dictionary/qmsdFieldsSource.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmBaseDefaultValueDescriptor;
class TqmFieldDescriptor;
class TqmFieldsDescriptor;

// Class record of the field family: its virtual constructor.
class TqmFieldDescriptorClassInfo : public TqmClassInfo
{
  public:
    using TCreate = TqmFieldDescriptor* (*)(TqmPersistent* aParent, const std::u16string& aName,
                                            const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                            int32_t aDecPl, bool aRequired);
    TqmFieldDescriptorClassInfo(const char16_t* aName, TqmClass aParent, TCreate aCreate,
                                TStringList** aFamilyRegistry = nullptr)
        : TqmClassInfo(aName, aParent, aFamilyRegistry), Create(aCreate)
    {
    }
    const TCreate Create;
};

// The validations containers, installed by their unit at start: the container class of a field (the
// family root, looked up when a stream names a container class) and of a whole record, and their
// virtual constructor. Without it no field or record carries validations, and a stream that names a
// container is refused as naming an unsupported class.
struct TqmValidationsSupport
{
    TqmClass FieldValidationsClass;
    TqmClass FieldsValidationsClass;
    TqmDictionaryItem* (*Create)(TqmClass aClass, TqmDictionaryItem* aParent);
};
// Both answer what they replace.
const TqmValidationsSupport* qmSetValidationsSupport(const TqmValidationsSupport* aSupport);
const TqmValidationsSupport* qmValidationsSupport();

// Installed by the table descriptor's unit: gives the table that owns aField the storage descriptor its
// type needs (auto-increment, BLOB) when it has none. Nil while no table unit is linked.
using TqmFieldStorageHook = void (*)(TqmFieldDescriptor* aField);
TqmFieldStorageHook qmSetFieldStorageHook(TqmFieldStorageHook aHook);

// A field of aClass (a class of the field family) through its virtual constructor.
TqmFieldDescriptor* qmCreateFieldOfClass(TqmClass aClass, TqmPersistent* aParent, const std::u16string& aName,
                                         const std::u16string& aDesc, TqmFieldType aType, int32_t aUnits,
                                         int32_t aDecPl, bool aRequired);

// True when the variant is Unassigned or Null.
inline bool VariantIsEmptyOrNull(const Variant& aValue)
{
    return aValue.IsEmptyOrNull();
}

class TqmFieldDescriptor : public TqmLocalizedDictionaryItem, public IqmFieldDescriptor
{
    QM_CLASS(TqmFieldDescriptor)

  public:
    // The name must be an identifier (code 10038); the width rule sets units, decimals, required flag
    // and length. Number and offset come from the fields descriptor.
    TqmFieldDescriptor(TqmPersistent* aParent, const std::u16string& aName, const std::u16string& aDesc,
                       TqmFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired);
    ~TqmFieldDescriptor() override;
    // Frees the default value and validations (asking CheckReadOnly).
    void BeforeDestruction() override;
    // A field class with a width rule of its own applies it here, once it is fully constructed.
    void AfterConstruction() override;

    const std::u16string& Name() const { return fdName; }
    const std::u16string& NameLowerCase() const { return fdNameLowerCase; }
    int32_t Number() const { return fdNumber; }
    const std::u16string& Desc() const { return fdDesc; }
    void SetDesc(const std::u16string& aValue) { fdDesc = aValue; }
    TqmFieldType FieldType() const { return fdType; }
    int32_t Units() const { return fdUnits; }
    int32_t DecPl() const { return fdDecPl; }
    int32_t Offset() const { return fdOffset; }
    int32_t Length() const { return fdLength; }
    bool Required() const { return fdRequired; }
    bool NoClientAccess() const { return fdNoClientAccess; }
    void SetNoClientAccess(bool aValue) { fdNoClientAccess = aValue; }
    TqmBaseDefaultValueDescriptor* DefaultValue() const { return fdDefaultValue; }
    // The validations container, nil when the field has none.
    TqmDictionaryItem* Validations() const { return fdValidations; }

    virtual bool IsValidForTable(TqmDictionaryItem* aTable);
    // The width rule of the field's class; the base applies the one of the field types.
    virtual void SetupField(TqmFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                            int32_t& aLength);

    // A valid name no field of the table has yet (letter case ignored, so a change of case alone is
    // refused with 10009).
    void ChangeName(const std::u16string& aNewName);
    // Schema changes of a dictionary copy; each asks CheckReadOnly and runs the width rule on the new
    // values (the fields descriptor recomputes offsets).
    void ChangeType(TqmFieldType aType, int32_t aUnits, int32_t aDecPl);
    void ChangeRequired(bool aValue);
    // Replaces the default value by a new one of aClass (nil: a constant); the kind may refuse the type.
    TqmBaseDefaultValueDescriptor* AddDefaultValue(TqmClass aClass = nullptr);
    void RemoveDefaultValue();
    // Replaces the validations by a new container of aClass (nil: the field validations container).
    TqmDictionaryItem* AddValidations(TqmClass aClass = nullptr);
    TqmDictionaryItem* EnsureValidations();
    void RemoveValidations();
    // The width rule on the field's own type, units, decimals and required flag.
    void UpdateSetup();

    // The value of the field's bytes; a nil pointer gives Null.
    Variant fdGetBufferAsVariant(const void* aFieldBuffer);
    // Unassigned or Null zero the field's bytes; a failed conversion zeroes them too and passes the
    // error on. Null flags are not touched.
    void fdSetBufferAsVariant(void* aFieldBuffer, const Variant& aValue);

    // "[3] Price - FmtBCD(10,2)".
    std::u16string ToString() const;

    // A field outside any table: version, class, name, description, type, units, decimals, required
    // flag, then the field body.
    void SaveStandalone(TqmWriter& aWriter, int32_t aVersion);
    // The field of that class, without parent; an unknown class or type name is refused.
    static TqmFieldDescriptor* CreateStandaloneFromReader(TqmReader& aReader);

    // Answers the default-value and validations slots, even when empty.
    bool FindRelatedDescriptorOfType(TqmClass aType, TqmDictionaryItem*& aDescriptor,
                                     TqmDictionaryItem* aFrom) override;
    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

    // IqmFieldDescriptor
    std::u16string GetName() override { return fdName; }
    TqmFieldType GetFieldType() override { return fdType; }
    int32_t GetUnits() override { return fdUnits; }
    int32_t GetDecPl() override { return fdDecPl; }
    TqmLocaleDescriptor* GetLocaleDescriptor() override { return UsedLocaleDescriptor(); }
    uint16_t GetCodePage() override { return UsedStorageCodePage(); }

  private:
    friend class TqmFieldsDescriptor;

    std::u16string fdName;
    int32_t fdNumber = 0;
    std::u16string fdNameLowerCase;
    TqmFieldDescriptor* fdSameHashNext = nullptr;
    std::u16string fdDesc;
    TqmFieldType fdType;
    int32_t fdUnits;
    int32_t fdDecPl;
    int32_t fdOffset = 0;
    int32_t fdLength = 0;
    TqmBaseDefaultValueDescriptor* fdDefaultValue = nullptr;
    TqmDictionaryItem* fdValidations = nullptr;
    bool fdRequired;
    bool fdNoClientAccess = false;
};

} // namespace qm
