#pragma once
// Parameters of a statement or stored routine: each has a name, a kind (input, output, ...), a data
// type of the framework and a value held as a variant. The typed setters (AsString, AsInteger, ...)
// give the parameter their data type; setting a value on a parameter without a type takes the type
// from the value; changing the type drops the value.
//
// GetData writes the value in the framework's field-buffer format of the parameter's type (those of
// client/dataset/FieldClasses.h; BLOB and memo types as their plain bytes, without terminator), and
// GetDataSize says how many bytes that is.
//
// A parameter list owns its parameters; names are compared ignoring case, and a name may occur more
// than once (a statement that uses it twice).

#include "client/dataset/DbTypes.h"
#include "platform/Variant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TComponent;
class TField;
class TParams;

class TParam
{
  public:
    explicit TParam(TParams* aCollection = nullptr) : fCollection(aCollection) {}
    TParam(TParams* aCollection, TFieldType aDataType, const std::u16string& aName, TParamType aParamType);
    TParam(const TParam&) = delete;
    TParam& operator=(const TParam&) = delete;

    TParams* Collection() const { return fCollection; }
    const std::u16string& Name() const { return fName; }
    void SetName(const std::u16string& aValue) { fName = aValue; }
    TParamType ParamType() const { return fParamType; }
    void SetParamType(TParamType aValue) { fParamType = aValue; }
    TFieldType DataType() const { return fDataType; }
    // Drops the value.
    void SetDataType(TFieldType aValue);
    // Characters or bytes the routine declares for the parameter.
    int Size() const { return fSize; }
    void SetSize(int aValue) { fSize = aValue; }
    int Precision() const { return fPrecision; }
    void SetPrecision(int aValue) { fPrecision = aValue; }
    int NumericScale() const { return fNumericScale; }
    void SetNumericScale(int aValue) { fNumericScale = aValue; }
    // A value was given (or taken from a master field) since the parameter was made or cleared.
    bool Bound() const { return fBound; }
    void SetBound(bool aValue) { fBound = aValue; }
    // The parameter's position in its list, -1 without a list.
    int Index() const;

    bool IsNull() const { return fValue.IsEmptyOrNull(); }
    // Null, and no longer bound.
    void Clear();

    // Null for a null value. Setting Empty or Null clears; a parameter without a type takes the
    // value's.
    const Variant& Value() const { return fValue; }
    void SetValue(const Variant& aValue);

    std::u16string AsString() const;
    void SetAsString(const std::u16string& aValue);
    void SetAsWideString(const std::u16string& aValue);
    void SetAsMemo(const std::u16string& aValue);
    int32_t AsInteger() const;
    void SetAsInteger(int32_t aValue);
    void SetAsSmallInt(int16_t aValue);
    void SetAsWord(uint16_t aValue);
    int64_t AsLargeInt() const;
    void SetAsLargeInt(int64_t aValue);
    double AsFloat() const;
    void SetAsFloat(double aValue);
    // Ten-thousandths.
    int64_t AsCurrency() const;
    void SetAsCurrency(int64_t aValue);
    bool AsBoolean() const;
    void SetAsBoolean(bool aValue);
    TDateTime AsDateTime() const;
    void SetAsDate(TDateTime aValue);
    void SetAsTime(TDateTime aValue);
    void SetAsDateTime(TDateTime aValue);
    TBcd AsBCD() const;
    void SetAsBCD(const TBcd& aValue);
    void SetAsFMTBCD(const TBcd& aValue);
    std::vector<uint8_t> AsBytes() const;
    void SetAsBlob(const std::vector<uint8_t>& aValue);
    void SetAsBytes(const std::vector<uint8_t>& aValue);

    // Name, type, kind (when this one has none), value, bound flag, size, precision and scale.
    void Assign(const TParam& aSource);
    // The field's name, type and value; bound.
    void AssignField(const TField& aField);
    // The field's type and aValue; bound.
    void AssignFieldValue(const TField& aField, const Variant& aValue);

    // Bytes of the value in the framework's field-buffer format (0 for a null value of a type whose
    // size varies).
    int GetDataSize() const;
    // Writes GetDataSize bytes; a null value of a fixed-size type writes zeros.
    void GetData(void* aBuffer) const;

  private:
    friend class TParams;

    void SetTyped(TFieldType aType, const Variant& aValue);
    // A parameter of another than the text types becomes ftString when given text.
    void SetTextType(TFieldType aType);

    TParams* fCollection;
    std::u16string fName;
    Variant fValue;
    TFieldType fDataType = ftUnknown;
    TParamType fParamType = ptUnknown;
    int fSize = 0;
    int fPrecision = 0;
    int fNumericScale = 0;
    bool fBound = false;
};

class TParams
{
  public:
    // aOwner names the component in the errors of ParamByName.
    explicit TParams(TComponent* aOwner = nullptr) : fOwner(aOwner) {}
    TParams(const TParams&) = delete;
    TParams& operator=(const TParams&) = delete;

    TComponent* Owner() const { return fOwner; }
    int Count() const { return int(fItems.size()); }
    // The platform's list-index error outside 0..Count-1.
    TParam* Items(int aIndex) const;
    TParam* operator[](int aIndex) const { return Items(aIndex); }
    TParam* AddParam();
    TParam* CreateParam(TFieldType aDataType, const std::u16string& aName, TParamType aParamType);
    void Delete(int aIndex);
    void Clear() { fItems.clear(); }
    // The first parameter of that name (case ignored); nil when none.
    TParam* FindParam(std::u16string_view aName) const;
    // SParameterNotFound naming the owner when there is none.
    TParam* ParamByName(std::u16string_view aName) const;
    // A copy of every parameter of aSource in place of this list's.
    void Assign(const TParams& aSource);
    // Each parameter of aSource is assigned to the parameter of its name here, when there is one.
    void AssignValues(const TParams& aSource);

    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

  private:
    friend class TParam;

    TComponent* fOwner;
    std::vector<std::unique_ptr<TParam>> fItems;
};

} // namespace qm
