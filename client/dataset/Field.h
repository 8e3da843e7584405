#pragma once
// A field of a dataset: one column as the program sees it. A field does not hold its value; it reads
// and writes the dataset's current record buffer through GetData and SetData in the framework's
// field-buffer format of its data type (DataSize bytes), and converts that to the typed accessors
// (AsString, AsInteger, ...). Data fields map a column of the underlying record; calculated fields own
// a slot of the record buffer's calculated-field region at Offset.
//
// The value accessors of this class go through the variant form (GetVarValue / SetVarValue) that
// every field class implements; classes override the accessors where a direct form is exact or
// cheaper. A Null value reads as 0, "", False or the date 0; setting an empty text clears the field.
//
// Fields are components: a field owned by its dataset (a default field) dies with the dataset's field
// list, a field owned by another component (a persistent field) only leaves the list when destroyed.

#include "client/dataset/DbTypes.h"
#include "foundation/qmllComponent.h"
#include "platform/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Variant.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TDataSet;
class TField;

using TFieldNotifyEvent = std::function<void(TField& aSender)>;

class TField : public TComponent
{
    QM_CLASS(TField)

  public:
    explicit TField(TComponent* aOwner);
    // Leaves its dataset's field list.
    ~TField() override;

    // Joining a dataset requires it closed and a field name it does not have yet.
    TDataSet* DataSet() const { return fDataSet; }
    void SetDataSet(TDataSet* aDataSet);

    const std::u16string& FieldName() const { return fFieldName; }
    void SetFieldName(const std::u16string& aName);
    std::u16string FullName() const { return fFieldName; }
    // The 1-based column number in the underlying record; 0 or less for fields without a column.
    int FieldNo() const { return fFieldNo; }
    void SetFieldNo(int aValue) { fFieldNo = aValue; }
    TFieldType DataType() const { return fDataType; }
    TFieldKind FieldKind() const { return fFieldKind; }
    void SetFieldKind(TFieldKind aValue);
    // Characters, bytes or decimals, by field class.
    int Size() const { return fSize; }
    virtual void SetSize(int aValue);
    // Bytes of the field-buffer format.
    virtual int DataSize() const { return 0; }
    // Where a calculated field's slot begins in the calculated-field region.
    int Offset() const { return fOffset; }
    void SetOffset(int aValue) { fOffset = aValue; }
    // The position in the dataset's field list, -1 without a dataset.
    int Index() const;

    bool ReadOnly() const { return fReadOnly; }
    void SetReadOnly(bool aValue) { fReadOnly = aValue; }
    bool Required() const { return fRequired; }
    void SetRequired(bool aValue) { fRequired = aValue; }
    bool Visible() const { return fVisible; }
    void SetVisible(bool aValue) { fVisible = aValue; }
    // Single-byte text is converted between the client code page and the storage's while set.
    bool Transliterate() const { return fTransliterate; }
    void SetTransliterate(bool aValue) { fTransliterate = aValue; }
    const std::u16string& DisplayLabel() const { return fDisplayLabel; }
    void SetDisplayLabel(const std::u16string& aValue) { fDisplayLabel = aValue; }
    // The label, or the field name without one.
    std::u16string DisplayName() const { return fDisplayLabel.empty() ? fFieldName : fDisplayLabel; }
    const std::u16string& DisplayFormat() const { return fDisplayFormat; }
    void SetDisplayFormat(const std::u16string& aValue) { fDisplayFormat = aValue; }

    virtual bool IsBlob() const { return false; }
    virtual bool IsNull() const { return !GetData(nullptr); }
    // Not read-only, on a dataset that can be modified (calculated fields only while calculating).
    bool CanModify() const;

    // The value's bytes in the field-buffer format; False for a null value (aBuffer then untouched).
    // A nil buffer asks only whether there is a value.
    bool GetData(void* aBuffer) const;
    // A nil buffer clears the value.
    void SetData(const void* aBuffer);
    void Clear() { SetData(nullptr); }
    // The OnValidate hook for a new value; GetData answers that value while it runs.
    void Validate(const void* aBuffer);
    bool Validating() const { return fValidating != nullptr; }
    // The OnChange hook, after the dataset took a new value.
    void Change();
    // Sends the focus request for this field to the controls.
    void FocusControl();
    // Called when the dataset leaves an editing state.
    virtual void FreeBuffers() {}
    // Called when the dataset opens (True) and closes (False).
    virtual void Bind(bool aBinding) { (void)aBinding; }

    std::u16string AsString() const { return GetAsString(); }
    void SetAsString(const std::u16string& aValue) { SetAsStringValue(aValue); }
    std::u16string AsWideString() const { return GetAsString(); }
    void SetAsWideString(const std::u16string& aValue) { SetAsStringValue(aValue); }
    // The value as 8-bit text of the client code page (raw bytes for single-byte text fields).
    std::string AsAnsiString() const { return GetAsAnsiString(); }
    void SetAsAnsiString(const std::string& aValue) { SetAsAnsiStringValue(aValue); }
    int32_t AsInteger() const { return GetAsInteger(); }
    void SetAsInteger(int32_t aValue) { SetAsIntegerValue(aValue); }
    int64_t AsLargeInt() const { return GetAsLargeInt(); }
    void SetAsLargeInt(int64_t aValue) { SetAsLargeIntValue(aValue); }
    double AsFloat() const { return GetAsFloat(); }
    void SetAsFloat(double aValue) { SetAsFloatValue(aValue); }
    // Ten-thousandths.
    int64_t AsCurrency() const { return GetAsCurrency(); }
    void SetAsCurrency(int64_t aValue) { SetAsCurrencyValue(aValue); }
    bool AsBoolean() const { return GetAsBoolean(); }
    void SetAsBoolean(bool aValue) { SetAsBooleanValue(aValue); }
    TDateTime AsDateTime() const { return GetAsDateTime(); }
    void SetAsDateTime(TDateTime aValue) { SetAsDateTimeValue(aValue); }
    TBcd AsBCD() const { return GetAsBCD(); }
    void SetAsBCD(const TBcd& aValue) { SetAsBCDValue(aValue); }
    std::vector<uint8_t> AsBytes() const { return GetAsBytes(); }
    void SetAsBytes(const std::vector<uint8_t>& aValue) { SetAsBytesValue(aValue); }
    // Null for a null value.
    Variant AsVariant() const { return GetAsVariant(); }
    void SetAsVariant(const Variant& aValue) { SetAsVariantValue(aValue); }
    Variant Value() const { return GetAsVariant(); }
    void SetValue(const Variant& aValue) { SetAsVariantValue(aValue); }
    // The value when editing began (Null outside editing and for calculated fields).
    Variant OldValue() const;

    // The text controls show (DisplayText) and edit (Text).
    std::u16string DisplayText() const { return GetText(true); }
    std::u16string Text() const { return GetText(false); }
    void SetText(const std::u16string& aValue) { SetAsStringValue(aValue); }

    TFieldNotifyEvent OnChange;
    TFieldNotifyEvent OnValidate;

  protected:
    TField(TComponent* aOwner, TFieldType aDataType);
    void SetDataType(TFieldType aValue) { fDataType = aValue; }

    // The value as a variant and back; every field class implements both. SetVarValue never sees
    // Empty or Null (they clear the field).
    virtual Variant GetVarValue() const;
    virtual void SetVarValue(const Variant& aValue);

    virtual std::u16string GetAsString() const;
    virtual void SetAsStringValue(const std::u16string& aValue);
    virtual std::string GetAsAnsiString() const;
    virtual void SetAsAnsiStringValue(const std::string& aValue);
    virtual int32_t GetAsInteger() const;
    virtual void SetAsIntegerValue(int32_t aValue) { SetAsVariantValue(Variant(aValue)); }
    virtual int64_t GetAsLargeInt() const;
    virtual void SetAsLargeIntValue(int64_t aValue)
    {
        SetAsVariantValue(Variant(static_cast<long long>(aValue)));
    }
    virtual double GetAsFloat() const;
    virtual void SetAsFloatValue(double aValue) { SetAsVariantValue(Variant(aValue)); }
    virtual int64_t GetAsCurrency() const;
    virtual void SetAsCurrencyValue(int64_t aValue) { SetAsVariantValue(Variant::FromCurrency(aValue)); }
    virtual bool GetAsBoolean() const;
    virtual void SetAsBooleanValue(bool aValue) { SetAsVariantValue(Variant(aValue)); }
    virtual TDateTime GetAsDateTime() const;
    virtual void SetAsDateTimeValue(TDateTime aValue) { SetAsVariantValue(Variant::FromDate(aValue)); }
    virtual TBcd GetAsBCD() const;
    virtual void SetAsBCDValue(const TBcd& aValue) { SetAsVariantValue(Variant(aValue)); }
    virtual std::vector<uint8_t> GetAsBytes() const;
    virtual void SetAsBytesValue(const std::vector<uint8_t>& aValue) { SetAsVariantValue(Variant(aValue)); }
    virtual Variant GetAsVariant() const;
    // Empty and Null clear the field; a conversion failure becomes the field's invalid-value error.
    virtual void SetAsVariantValue(const Variant& aValue);
    virtual std::u16string GetText(bool aDisplayText) const;

    // The message for a text that is no value of this field ('%s' value, '%s' field name).
    virtual std::u16string_view InvalidValueMessage() const;
    // "Cannot access field as type": the field's class cannot give or take that kind of value.
    [[noreturn]] void AccessError(std::u16string_view aTypeName) const;

  private:
    friend class TDataSet;

    // GetData without a dataset (fails) or while validating.
    bool GetDataAside(void* aBuffer) const;

    TDataSet* fDataSet = nullptr;
    std::u16string fFieldName;
    std::u16string fDisplayLabel;
    std::u16string fDisplayFormat;
    TFieldType fDataType = ftUnknown;
    TFieldKind fFieldKind = fkData;
    int fFieldNo = 0;
    int fSize = 0;
    int fOffset = 0;
    bool fReadOnly = false;
    bool fRequired = false;
    bool fVisible = true;
    bool fTransliterate = true;
    // The value being validated.
    const void* fValidating = nullptr;
};

// A dataset's fields in their order. The list does not own the fields.
class TFields
{
  public:
    explicit TFields(TDataSet* aDataSet) : fDataSet(aDataSet) {}
    TFields(const TFields&) = delete;
    TFields& operator=(const TFields&) = delete;

    int Count() const { return int(fList.size()); }
    // Raises SFieldIndexError outside the list.
    TField* Fields(int aIndex) const;
    TField* operator[](int aIndex) const { return Fields(aIndex); }
    // Letter case ignored; nil when none.
    TField* FindField(std::u16string_view aName) const;
    // Raises SFieldNotFound naming the dataset.
    TField* FieldByName(std::u16string_view aName) const;
    // The field of a column number; nil when none.
    TField* FieldByNumber(int aFieldNo) const;
    int IndexOf(const TField* aField) const;

    auto begin() const { return fList.begin(); }
    auto end() const { return fList.end(); }

  private:
    friend class TField;
    friend class TDataSet;

    void Add(TField* aField) { fList.push_back(aField); }
    void Remove(TField* aField);

    TDataSet* fDataSet;
    std::vector<TField*> fList;
};

// Splits a ";"-separated list of field names; empty names are dropped and blanks trimmed.
std::vector<std::u16string> SplitFieldNames(std::u16string_view aNames);

} // namespace qm
