#pragma once
// The field classes of the scalar data types and their field-buffer formats:
//
//   ftString, ftFixedChar   Size + 1 bytes: single-byte text of the client code page, 0-terminated
//   ftWideString            (Size + 1) × 2 bytes: UTF-16, terminated by a 0 unit
//   ftGuid                  39 bytes: the 38-character braced text, 0-terminated
//   ftSmallint/Word         2 bytes; ftShortint/Byte 1 byte; ftInteger/LongWord/AutoInc 4 bytes
//   ftLargeint              8 bytes
//   ftBoolean               2 bytes, non-zero = True
//   ftFloat, ftCurrency     a double
//   ftExtended              the 10-byte x87 format
//   ftBCD, ftFMTBcd         a 34-byte packed decimal (TBcd)
//   ftDate                  32-bit day number, 0001-01-01 = day 1
//   ftTime                  32-bit milliseconds of the day
//   ftDateTime              a double: day number × 86400000 + milliseconds of the day
//   ftBytes                 Size bytes; ftVarBytes a 16-bit length and Size bytes
//
// Display texts follow the process's format settings (dates with the short date format, times with
// the long time format) unless a DisplayFormat is set.

#include "client/dataset/Field.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

// The client code page: the single-byte text of the framework is converted with it.
uint16_t ClientCodePage();
// The text in a code page, cut to at most aMaxBytes bytes between two characters.
std::string EncodeTextWithin(std::u16string_view aText, uint16_t aCodePage, size_t aMaxBytes);

class TStringField : public TField
{
    QM_CLASS(TStringField)

  public:
    explicit TStringField(TComponent* aOwner) : TStringField(aOwner, ftString) {}
    int DataSize() const override { return Size() + 1; }
    bool FixedChar() const { return DataType() == ftFixedChar; }
    void SetFixedChar(bool aValue) { SetDataType(aValue ? ftFixedChar : ftString); }

  protected:
    TStringField(TComponent* aOwner, TFieldType aType);
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;
    std::string GetAsAnsiString() const override;
    void SetAsAnsiStringValue(const std::string& aValue) override;
};

class TWideStringField : public TField
{
    QM_CLASS(TWideStringField)

  public:
    explicit TWideStringField(TComponent* aOwner);
    int DataSize() const override { return (Size() + 1) * 2; }

  protected:
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::u16string GetAsString() const override;
    void SetAsStringValue(const std::u16string& aValue) override;
};

class TGuidField : public TStringField
{
    QM_CLASS(TGuidField)

  public:
    explicit TGuidField(TComponent* aOwner);
    void SetSize(int aValue) override;
};

class TNumericField : public TField
{
    QM_CLASS(TNumericField)

  protected:
    using TField::TField;
};

// The integer family: ftInteger, ftSmallint, ftShortint, ftWord, ftByte, ftLongWord and ftAutoInc, by
// class. MinValue and MaxValue of 0 leave that side unchecked.
class TIntegerField : public TNumericField
{
    QM_CLASS(TIntegerField)

  public:
    explicit TIntegerField(TComponent* aOwner) : TIntegerField(aOwner, ftInteger) {}
    int DataSize() const override;
    int64_t MinValue() const { return fMinValue; }
    void SetMinValue(int64_t aValue) { fMinValue = aValue; }
    int64_t MaxValue() const { return fMaxValue; }
    void SetMaxValue(int64_t aValue) { fMaxValue = aValue; }

  protected:
    TIntegerField(TComponent* aOwner, TFieldType aType);
    bool IsUnsignedAutoInc() const { return fUnsignedAutoInc; }
    void SetUnsignedAutoInc(bool aValue) { fUnsignedAutoInc = aValue; }
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    int32_t GetAsInteger() const override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t aValue) override;
    std::u16string_view InvalidValueMessage() const override;

  private:
    // The type's own range and the field's bounds.
    void CheckRange(int64_t aValue) const;

    int64_t fMinValue = 0;
    int64_t fMaxValue = 0;
    bool fUnsignedAutoInc = false;
};

#define QM_INTEGER_FIELD(Name, Parent, Type)                                                                 \
    class Name : public Parent                                                                               \
    {                                                                                                        \
        QM_CLASS(Name)                                                                                       \
                                                                                                             \
      public:                                                                                                \
        explicit Name(TComponent* aOwner) : Parent(aOwner, Type) {}                                          \
                                                                                                             \
      protected:                                                                                             \
        using Parent::Parent;                                                                                \
    };

QM_INTEGER_FIELD(TSmallintField, TIntegerField, ftSmallint)
QM_INTEGER_FIELD(TShortintField, TIntegerField, ftShortint)
QM_INTEGER_FIELD(TWordField, TIntegerField, ftWord)
QM_INTEGER_FIELD(TByteField, TIntegerField, ftByte)
QM_INTEGER_FIELD(TLongWordField, TIntegerField, ftLongWord)
QM_INTEGER_FIELD(TAutoIncField, TIntegerField, ftAutoInc)
#undef QM_INTEGER_FIELD

// An auto-increment counter read as an unsigned 32-bit number.
class TUnsignedAutoIncField : public TAutoIncField
{
    QM_CLASS(TUnsignedAutoIncField)

  public:
    explicit TUnsignedAutoIncField(TComponent* aOwner);
};

class TLargeintField : public TNumericField
{
    QM_CLASS(TLargeintField)

  public:
    explicit TLargeintField(TComponent* aOwner);
    int DataSize() const override { return 8; }
    int64_t MinValue() const { return fMinValue; }
    void SetMinValue(int64_t aValue) { fMinValue = aValue; }
    int64_t MaxValue() const { return fMaxValue; }
    void SetMaxValue(int64_t aValue) { fMaxValue = aValue; }

  protected:
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    int64_t GetAsLargeInt() const override;
    void SetAsLargeIntValue(int64_t aValue) override;
    std::u16string_view InvalidValueMessage() const override;

  private:
    int64_t fMinValue = 0;
    int64_t fMaxValue = 0;
};

// ftFloat and ftCurrency (a currency field shows its value in the currency format).
class TFloatField : public TNumericField
{
    QM_CLASS(TFloatField)

  public:
    explicit TFloatField(TComponent* aOwner) : TFloatField(aOwner, ftFloat) {}
    int DataSize() const override { return 8; }
    bool Currency() const { return fCurrency; }
    void SetCurrency(bool aValue) { fCurrency = aValue; }
    // Significant digits of the display text.
    int Precision() const { return fPrecision; }
    void SetPrecision(int aValue) { fPrecision = aValue; }

  protected:
    TFloatField(TComponent* aOwner, TFieldType aType);
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    double GetAsFloat() const override;
    void SetAsFloatValue(double aValue) override;
    std::u16string GetText(bool aDisplayText) const override;
    std::u16string_view InvalidValueMessage() const override;

  private:
    bool fCurrency = false;
    int fPrecision = 15;
};

class TCurrencyField : public TFloatField
{
    QM_CLASS(TCurrencyField)

  public:
    explicit TCurrencyField(TComponent* aOwner);
};

class TExtendedField : public TNumericField
{
    QM_CLASS(TExtendedField)

  public:
    explicit TExtendedField(TComponent* aOwner);
    int DataSize() const override { return 10; }

  protected:
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::u16string_view InvalidValueMessage() const override;
};

class TBooleanField : public TField
{
    QM_CLASS(TBooleanField)

  public:
    explicit TBooleanField(TComponent* aOwner);
    int DataSize() const override { return 2; }

  protected:
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::u16string_view InvalidValueMessage() const override;
};

// ftDateTime; TDateField and TTimeField keep only the date or the time.
class TDateTimeField : public TField
{
    QM_CLASS(TDateTimeField)

  public:
    explicit TDateTimeField(TComponent* aOwner) : TDateTimeField(aOwner, ftDateTime) {}
    int DataSize() const override { return DataType() == ftDateTime ? 8 : 4; }

  protected:
    TDateTimeField(TComponent* aOwner, TFieldType aType);
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    // The date, the time or both in the process's formats, as the field's type says.
    std::u16string GetAsString() const override { return GetText(false); }
    void SetAsStringValue(const std::u16string& aValue) override;
    std::u16string GetText(bool aDisplayText) const override;
};

class TDateField : public TDateTimeField
{
    QM_CLASS(TDateField)

  public:
    explicit TDateField(TComponent* aOwner) : TDateTimeField(aOwner, ftDate) {}
};

class TTimeField : public TDateTimeField
{
    QM_CLASS(TTimeField)

  public:
    explicit TTimeField(TComponent* aOwner) : TDateTimeField(aOwner, ftTime) {}
};

// ftBytes (fixed length) and ftVarBytes (a 16-bit length first).
class TBytesField : public TField
{
    QM_CLASS(TBytesField)

  public:
    explicit TBytesField(TComponent* aOwner) : TBytesField(aOwner, ftBytes) {}
    int DataSize() const override { return DataType() == ftVarBytes ? Size() + 2 : Size(); }

  protected:
    TBytesField(TComponent* aOwner, TFieldType aType);
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    std::u16string GetAsString() const override;
};

class TVarBytesField : public TBytesField
{
    QM_CLASS(TVarBytesField)

  public:
    explicit TVarBytesField(TComponent* aOwner) : TBytesField(aOwner, ftVarBytes) {}
};

// ftBCD (value as Currency) and ftFMTBcd (value as a packed decimal). Precision is the number of
// digits, Size the number of decimals.
class TBCDField : public TNumericField
{
    QM_CLASS(TBCDField)

  public:
    explicit TBCDField(TComponent* aOwner) : TBCDField(aOwner, ftBCD) {}
    int DataSize() const override { return int(sizeof(TBcd)); }
    int Precision() const { return fPrecision; }
    void SetPrecision(int aValue) { fPrecision = aValue; }

  protected:
    TBCDField(TComponent* aOwner, TFieldType aType);
    Variant GetVarValue() const override;
    void SetVarValue(const Variant& aValue) override;
    TBcd GetAsBCD() const override;
    std::u16string_view InvalidValueMessage() const override;

  private:
    int fPrecision = 0;
};

class TFMTBCDField : public TBCDField
{
    QM_CLASS(TFMTBCDField)

  public:
    explicit TFMTBCDField(TComponent* aOwner) : TBCDField(aOwner, ftFMTBcd) {}

  protected:
    Variant GetVarValue() const override;
};

// A field whose value is a variant computed by its class; it has no field-buffer format.
class TVariantField : public TField
{
    QM_CLASS(TVariantField)

  public:
    explicit TVariantField(TComponent* aOwner);

  protected:
    Variant GetVarValue() const override { return Variant::Null(); }
    void SetVarValue(const Variant&) override { AccessError(u"Variant"); }
};

} // namespace qm
