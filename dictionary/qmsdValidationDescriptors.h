#pragma once
// Rules a field value or a whole record must satisfy before it is stored: bounds, a value that may not
// change once written, or an SQL condition. A field's validations live in a container owned by the
// field; record-level ones in a container owned by the fields descriptor. These only describe the
// rules; the validation engines apply them and the SQL engine compiles the conditions.

#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdDescriptorClasses.h"
#include "dictionary/qmsdDictionaryItem.h"
#include "dictionary/qmsdTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseFieldValidationDescriptorException, EqmDictionaryItemException)
QM_DECLARE_EXCEPTION(EqmMinMaxValidationDescriptorException, EqmBaseFieldValidationDescriptorException)
QM_DECLARE_EXCEPTION(EqmNoChangeValidationDescriptorException, EqmBaseFieldValidationDescriptorException)
QM_DECLARE_EXCEPTION(EqmSqlCheckValidationDescriptorException, EqmBaseFieldValidationDescriptorException)
QM_DECLARE_EXCEPTION(EqmFieldValidationsDescriptorException, EqmDictionaryItemException)

class TqmBaseFieldValidationDescriptor;
class TqmFieldDescriptor;
class TqmFieldValidationsDescriptor;
class TqmKeyFieldDescriptor;

inline constexpr uint32_t qmInvalidFieldDescriptorErrorCode = 10001;
inline constexpr uint32_t qmInvalidParameterErrorCode = 9986;

using TqmFieldValidationDescriptorClassInfo =
    TqmFactoryClassInfo<TqmBaseFieldValidationDescriptor, TqmPersistent*, const std::u16string&>;
using TqmFieldValidationsDescriptorClassInfo =
    TqmFactoryClassInfo<TqmFieldValidationsDescriptor, TqmPersistent*>;

class TqmBaseFieldValidationDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmBaseFieldValidationDescriptor)

  public:
    // The name must be an identifier ("$" allowed; 10068). Applies at the server.
    TqmBaseFieldValidationDescriptor(TqmPersistent* aParent, const std::u16string& aName);

    const std::u16string& Name() const { return bvdName; }
    virtual TqmApplyAtSet ApplyAt() const { return bvdApplyAt; }
    // Asks CheckReadOnly.
    virtual void SetApplyAt(TqmApplyAtSet aValue);
    // The field types the validation cannot apply to: the BLOB types.
    virtual TqmFieldTypes GetInvalidFieldTypes() const;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  protected:
    TqmApplyAtSet bvdApplyAt{aaServer};

  private:
    std::u16string bvdName;
};

// Validations that may also stand at record level.
class TqmBaseFieldsValidationDescriptor : public TqmBaseFieldValidationDescriptor
{
    QM_CLASS(TqmBaseFieldsValidationDescriptor)

  public:
    using TqmBaseFieldValidationDescriptor::TqmBaseFieldValidationDescriptor;
};

// An SQL condition (a CHECK constraint); never applied in the client.
class TqmSqlCheckValidationDescriptor : public TqmBaseFieldsValidationDescriptor
{
    QM_CLASS(TqmSqlCheckValidationDescriptor)

  public:
    using TqmBaseFieldsValidationDescriptor::TqmBaseFieldsValidationDescriptor;

    TqmApplyAtSet ApplyAt() const override;
    void SetApplyAt(TqmApplyAtSet aValue) override;
    const std::u16string& Constraint() const { return scvdConstraint; }
    // Asks CheckReadOnly.
    void SetConstraint(const std::u16string& aValue);
    // Shown in place of the standard message when the condition fails.
    const std::u16string& ErrorMessage() const { return scvdErrorMessage; }
    void SetErrorMessage(const std::u16string& aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::u16string scvdConstraint;
    std::u16string scvdErrorMessage;
};

// Bounds compared through a key field of the validation's own (field number qmOwnerFieldNumber, which
// stands for the field owning the validation).
class TqmMinMaxValidationDescriptor : public TqmBaseFieldValidationDescriptor
{
    QM_CLASS(TqmMinMaxValidationDescriptor)

  public:
    using TqmBaseFieldValidationDescriptor::TqmBaseFieldValidationDescriptor;
    ~TqmMinMaxValidationDescriptor() override;
    void BeforeDestruction() override;

    TqmKeyFieldDescriptor* KeyField() const { return mmvdKeyField; }
    // Asks CheckReadOnly; replaces the key field by one of aClass (nil: TqmKeyFieldDescriptor).
    TqmKeyFieldDescriptor* AddKeyField(TqmClass aClass = nullptr);
    void RemoveKeyField();

    // Each bound is empty (none) or the field's native bytes.
    const std::vector<uint8_t>& Min() const { return mmvdMin; }
    void SetMin(const std::vector<uint8_t>& aValue) { mmvdMin = aValue; }
    const std::vector<uint8_t>& Max() const { return mmvdMax; }
    void SetMax(const std::vector<uint8_t>& aValue) { mmvdMax = aValue; }
    // The bound through the owning field's conversion; Null when empty.
    Variant MinAsVariant();
    Variant MaxAsVariant();
    // Unassigned or Null empty the bound; a value the field cannot hold raises and leaves it empty.
    void SetMinAsVariant(const Variant& aValue);
    void SetMaxAsVariant(const Variant& aValue);

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    Variant BoundAsVariant(const std::vector<uint8_t>& aBound);
    void SetBoundAsVariant(std::vector<uint8_t>& aBound, const Variant& aValue);
    void WriteBound(TqmWriter& aWriter, const std::vector<uint8_t>& aBound);
    void ReadBound(TqmReader& aReader, std::vector<uint8_t>& aBound);

    std::vector<uint8_t> mmvdMin;
    std::vector<uint8_t> mmvdMax;
    TqmKeyFieldDescriptor* mmvdKeyField = nullptr;
};

// A value that may not change once written; old and new values compare through the key field.
class TqmNoChangeValidationDescriptor : public TqmBaseFieldValidationDescriptor
{
    QM_CLASS(TqmNoChangeValidationDescriptor)

  public:
    using TqmBaseFieldValidationDescriptor::TqmBaseFieldValidationDescriptor;
    ~TqmNoChangeValidationDescriptor() override;
    void BeforeDestruction() override;

    TqmKeyFieldDescriptor* KeyField() const { return ncvdKeyField; }
    TqmKeyFieldDescriptor* AddKeyField(TqmClass aClass = nullptr);
    void RemoveKeyField();

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    TqmKeyFieldDescriptor* ncvdKeyField = nullptr;
};

// The validations of one field, in order.
class TqmFieldValidationsDescriptor : public TqmDictionaryItem
{
    QM_CLASS(TqmFieldValidationsDescriptor)

  public:
    explicit TqmFieldValidationsDescriptor(TqmPersistent* aParent);
    ~TqmFieldValidationsDescriptor() override;
    void BeforeDestruction() override;

    int32_t ValidationCount() const { return int32_t(fvdValidations.size()); }
    TqmBaseFieldValidationDescriptor* ValidationDescriptor(int32_t aIndex) const
    {
        return fvdValidations.at(size_t(aIndex));
    }
    // The class every entry added here must derive from.
    virtual TqmClass ValidationClass() const;

    // aClass nil: ValidationClass.
    TqmBaseFieldValidationDescriptor* AddValidation(const std::u16string& aName, TqmClass aClass = nullptr);
    // An index out of range or an unknown name does nothing.
    void RemoveValidation(int32_t aIndex);
    void RemoveValidation(std::u16string_view aName);
    void Clear();
    // Letter case ignored; -1 when none.
    int32_t GetValidationDescriptorFromName(std::u16string_view aValidationDescriptorName) const;
    int32_t GetValidationDescriptorFromClassName(std::u16string_view aValidationDescriptorClassName) const;

    void SaveToWriter(TqmWriter& aWriter, int32_t aClientVersion) override;
    void LoadFromReader(TqmReader& aReader) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TqmDictionaryItem* aItem) const override;

  private:
    std::vector<TqmBaseFieldValidationDescriptor*> fvdValidations;
};

// The record-level validations: only those that may stand at record level can be added (a stream may
// name any registered validation).
class TqmFieldsValidationsDescriptor : public TqmFieldValidationsDescriptor
{
    QM_CLASS(TqmFieldsValidationsDescriptor)

  public:
    using TqmFieldValidationsDescriptor::TqmFieldValidationsDescriptor;

    TqmClass ValidationClass() const override;
};

// Start and stop of the unit: publishes the validations containers to the field descriptors.
void qmValidationDescriptorsStart();
void qmValidationDescriptorsStop();

} // namespace qm
