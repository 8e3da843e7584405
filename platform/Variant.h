#pragma once
// The platform's OLE-compatible tagged value: the SQL value and every Variant of the engine.
//
// Sixteen bytes: the type tag and an eight-byte payload; strings, byte arrays, variant arrays and
// packed decimals live in a shared, immutable, reference-counted heap block, so copies are cheap
// and a const Variant may be copied from several threads.
//
// Conversion rules (As* and VarAsType):
// - Empty converts to 0, False, "" and the date 0.0. Null to anything but Empty and Null raises
//   EVariantTypeCastError "Could not convert variant of type (Null) into type (%s)".
// - A string meets a number by conversion with DefaultFormatSettings(): integers accept the integer
//   text forms and decimal texts (rounded, ties to even); floats StrToFloat; Currency StrToCurr;
//   dates StrToDateTime; Booleans "True"/"False" or a number. A text that does not convert raises
//   EVariantTypeCastError "Could not convert variant of type (%s) into type (%s)".
// - Floats, dates, Currency and packed decimals become integers rounded to the nearest, ties to
//   even. A value outside the target's range raises EVariantOverflowError "Overflow while
//   converting variant of type (%s) into type (%s)"; nothing wraps. Boolean True is -1.
// - Dates become text with DateTimeToStr, floats with FloatToStr, Currency with CurrToStr, Booleans
//   as "True"/"False"; 8-bit strings are in the system ANSI code page.
// - Arrays convert only to their own kind.

#include "platform/Bcd.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Nls.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

using TVarType = uint16_t;

constexpr TVarType varEmpty = 0x0000;
constexpr TVarType varNull = 0x0001;
constexpr TVarType varSmallint = 0x0002;
constexpr TVarType varInteger = 0x0003;
constexpr TVarType varSingle = 0x0004;
constexpr TVarType varDouble = 0x0005;
constexpr TVarType varCurrency = 0x0006;
constexpr TVarType varDate = 0x0007;
constexpr TVarType varOleStr = 0x0008;
constexpr TVarType varBoolean = 0x000B;
constexpr TVarType varVariant = 0x000C;
constexpr TVarType varShortInt = 0x0010;
constexpr TVarType varByte = 0x0011;
constexpr TVarType varWord = 0x0012;
constexpr TVarType varLongWord = 0x0013;
constexpr TVarType varInt64 = 0x0014;
constexpr TVarType varUInt64 = 0x0015;
constexpr TVarType varString = 0x0100; // 8-bit string in the system ANSI code page
// The packed-decimal kind: the platform's first custom variant type number.
constexpr TVarType varFMTBcd = 0x010F;
constexpr TVarType varTypeMask = 0x0FFF;
constexpr TVarType varArray = 0x2000;
constexpr TVarType varByRef = 0x4000;
constexpr TVarType varByteArray = varArray | varByte;       // 0x2011, BLOB and byte values
constexpr TVarType varVariantArray = varArray | varVariant; // 0x200C, composite keys

class Variant
{
  public:
    Variant() noexcept : fType(varEmpty) { fData.vInt64 = 0; }
    Variant(const Variant& other) noexcept;
    Variant(Variant&& other) noexcept : fType(other.fType), fData(other.fData) { other.fType = varEmpty; }
    Variant& operator=(const Variant& other) noexcept;
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() { Release(); }

    Variant(bool value) noexcept : fType(varBoolean) { fData.vInt64 = 0, fData.vBoolean = value; }
    Variant(int8_t value) noexcept : fType(varShortInt) { fData.vInt64 = value; }
    Variant(uint8_t value) noexcept : fType(varByte) { fData.vInt64 = value; }
    Variant(int16_t value) noexcept : fType(varSmallint) { fData.vInt64 = value; }
    Variant(uint16_t value) noexcept : fType(varWord) { fData.vInt64 = value; }
    Variant(int value) noexcept : fType(varInteger) { fData.vInt64 = value; }
    Variant(unsigned value) noexcept : fType(varLongWord) { fData.vInt64 = value; }
    Variant(long value) noexcept : fType(varInt64) { fData.vInt64 = value; }
    Variant(long long value) noexcept : fType(varInt64) { fData.vInt64 = value; }
    Variant(unsigned long value) noexcept : fType(varUInt64) { fData.vUInt64 = value; }
    Variant(unsigned long long value) noexcept : fType(varUInt64) { fData.vUInt64 = value; }
    Variant(float value) noexcept : fType(varSingle) { fData.vInt64 = 0, fData.vSingle = value; }
    Variant(double value) noexcept : fType(varDouble) { fData.vDouble = value; }
    Variant(long double value) noexcept : fType(varDouble) { fData.vDouble = double(value); }
    // Wide text (OleStr); one character makes a one-character string.
    Variant(char16_t value);
    Variant(const char16_t* value);
    Variant(std::u16string_view value);
    Variant(const std::u16string& value);
    Variant(std::u16string&& value);
    // 8-bit text in the system ANSI code page.
    Variant(std::string value);
    // Byte array, indices 0 .. size-1.
    Variant(std::vector<uint8_t> value);
    Variant(const TBcd& value);

    // Narrow text and pointers would otherwise turn into integers or Booleans.
    Variant(char) = delete;
    Variant(const char*) = delete;
    template <class T> Variant(T*) = delete;

    static Variant Null() noexcept;
    static Variant FromCurrency(int64_t tenThousandths) noexcept;
    static Variant FromDate(TDateTime value) noexcept;
    static Variant FromArray(std::vector<Variant> items);

    TVarType VarType() const noexcept { return fType; }
    bool IsEmpty() const noexcept { return fType == varEmpty; }
    bool IsNull() const noexcept { return fType == varNull; }
    bool IsEmptyOrNull() const noexcept { return fType <= varNull; }
    bool IsArray() const noexcept { return (fType & varArray) != 0; }
    void Clear() noexcept;

    // The stored payload without conversion; another kind raises EVariantBadVarTypeError
    // "Invalid variant type".
    int16_t VSmallint() const;
    int32_t VInteger() const;
    float VSingle() const;
    double VDouble() const;
    int64_t VCurrency() const;
    TDateTime VDate() const;
    bool VBoolean() const;
    int8_t VShortInt() const;
    uint8_t VByte() const;
    uint16_t VWord() const;
    uint32_t VLongWord() const;
    int64_t VInt64() const;
    uint64_t VUInt64() const;
    const std::u16string& VOleStr() const;
    const std::string& VString() const;
    const std::vector<uint8_t>& VBytes() const;
    const TBcd& VBcd() const;
    const std::vector<Variant>& VArray() const;

    // Conversions (see the rules above).
    bool AsBoolean() const;
    int8_t AsShortInt() const;
    uint8_t AsByte() const;
    int16_t AsSmallint() const;
    uint16_t AsWord() const;
    int32_t AsInteger() const;
    uint32_t AsLongWord() const;
    int64_t AsInt64() const;
    uint64_t AsUInt64() const;
    float AsSingle() const;
    double AsDouble() const;
    int64_t AsCurrency() const;
    TDateTime AsDate() const;
    std::u16string AsString() const;
    std::string AsAnsiString() const;
    std::vector<uint8_t> AsBytes() const;
    TBcd AsBcd() const;

  private:
    struct Payload;
    template <class T> struct BoxOf;
    union Data
    {
        bool vBoolean;
        float vSingle;
        double vDouble;
        int64_t vInt64;
        uint64_t vUInt64;
        Payload* vPayload;
    };

    TVarType fType;
    Data fData;

    // Only texts, byte arrays, arrays and decimals live in a shared box; every other kind is a
    // value, which a release just forgets (the common case, so it is decided inline).
    bool HasPayload() const noexcept
    {
        return fType == varOleStr || fType == varString || fType == varFMTBcd || fType == varByteArray ||
               fType == varVariantArray;
    }
    void Release() noexcept
    {
        if (HasPayload()) DropPayload();
        fType = varEmpty;
        fData.vInt64 = 0;
    }
    // The last holder of a box deletes it.
    void DropPayload() noexcept;
    template <class T> const T& Boxed() const;
    template <class T> void Box(TVarType type, T value);
};

static_assert(sizeof(Variant) == 16, "Variant is a tag and an eight-byte payload");

// Inline: statements move a new value into each parameter slot before every run.
inline Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other)
    {
        Release();
        fType = other.fType;
        fData = other.fData;
        other.fType = varEmpty;
        other.fData.vInt64 = 0;
    }
    return *this;
}

inline TVarType VarType(const Variant& v) noexcept
{
    return v.VarType();
}
inline bool VarIsNull(const Variant& v) noexcept
{
    return v.IsNull();
}
inline bool VarIsEmpty(const Variant& v) noexcept
{
    return v.IsEmpty();
}

// The variant converted to the given type (the same kinds as the As* conversions; varEmpty and
// varNull give Empty and Null). An unknown type raises EVariantBadVarTypeError.
Variant VarAsType(const Variant& value, TVarType type);
// AsString, except that Null gives the empty text.
std::u16string VarToStr(const Variant& value);
// "Empty", "Null", "Smallint", ..., "OleStr", "Boolean", ..., "UInt64", "String", "FMTBcd"; arrays
// prefixed "Array " ("Array Byte"); unknown types as "$" and four hexadecimal digits.
std::u16string VarTypeAsText(TVarType type);

// The platform's variant errors.
[[noreturn]] void VarCastError(); // "Invalid variant type conversion"
[[noreturn]] void VarCastError(TVarType from, TVarType to);
[[noreturn]] void VarOverflowError(TVarType from, TVarType to);
[[noreturn]] void VarInvalidOp(); // "Invalid variant operation"

// Comparison. Numbers of every kind compare by value (a string against a number is converted to a
// number, against a date to a date, against a Boolean to a Boolean; a text that does not convert
// raises EVariantTypeCastError); NaN sorts after +infinity and all NaNs are equal; Boolean False is
// less than True but True is -1 against other numbers; Empty is 0 or ""; two strings compare by the
// locale's collation (CompareText); two byte arrays compare byte by byte (a shorter prefix first);
// any other array comparison raises EVariantInvalidOpError.
constexpr int VARCMP_LT = 0;
constexpr int VARCMP_EQ = 1;
constexpr int VARCMP_GT = 2;
constexpr int VARCMP_NULL = 3;

// OLE codes: VARCMP_NULL when either side is Null; strings compare with the given locale and
// comparison flags (NORM_IGNORECASE ...).
int VarCmp(const Variant& a, const Variant& b, uint32_t lcid = LOCALE_USER_DEFAULT, uint32_t flags = 0);

enum TVariantRelationship
{
    vrEqual,
    vrLessThan,
    vrGreaterThan,
    vrNotEqual
};
// Empty equals only Empty and Null only Null (vrNotEqual against anything else).
TVariantRelationship VarCompareValue(const Variant& a, const Variant& b);

// Operators: Null equals Null and is less than every other value; otherwise as VarCmp under the
// user default locale without flags (case-sensitive).
bool operator==(const Variant& a, const Variant& b);
bool operator<(const Variant& a, const Variant& b);
inline bool operator!=(const Variant& a, const Variant& b)
{
    return !(a == b);
}
inline bool operator>(const Variant& a, const Variant& b)
{
    return b < a;
}
inline bool operator<=(const Variant& a, const Variant& b)
{
    return !(b < a);
}
inline bool operator>=(const Variant& a, const Variant& b)
{
    return !(a < b);
}

// Arithmetic and logic. Null in gives Null out; arrays raise EVariantInvalidOpError.
// - + of two strings (or a string and Empty) concatenates: OleStr unless both are 8-bit strings.
// - Other strings become Double, Empty and Booleans Integer (True -1).
// - Integers: Integer while the result fits 32 bits, else Int64; Int64 or LongWord operands give
//   Int64, UInt64 operands UInt64 (Int64 for a negative result); beyond these ranges
//   EVariantOverflowError "Variant overflow".
// - Currency with Currency or integers gives Currency (EOverflow beyond its range); with floats
//   Double. Two Singles give Single, other floats Double; a finite operation that overflows raises
//   EOverflow, an invalid one EInvalidOp.
// - Date ± number gives Date, Date - Date gives Double (days).
// - A packed decimal with any number gives a packed decimal.
// - / is real division (Double, or packed decimal); division by zero raises EZeroDivide (0/0
//   EInvalidOp). VarIntDiv and % work on integers (floats rounded) and truncate toward zero;
//   division by zero raises EDivByZero "Division by zero".
// - &, |, ^ are logical on Booleans (a string meeting a Boolean is read as one) and bitwise on
//   integers; ~ (VarNot) likewise. Unary minus keeps the kind, widening when the value does not fit.
Variant operator+(const Variant& a, const Variant& b);
Variant operator-(const Variant& a, const Variant& b);
Variant operator*(const Variant& a, const Variant& b);
Variant operator/(const Variant& a, const Variant& b);
Variant operator%(const Variant& a, const Variant& b);
Variant VarIntDiv(const Variant& a, const Variant& b);
Variant operator&(const Variant& a, const Variant& b);
Variant operator|(const Variant& a, const Variant& b);
Variant operator^(const Variant& a, const Variant& b);
Variant operator-(const Variant& v);
Variant operator~(const Variant& v);
inline Variant VarNot(const Variant& v)
{
    return ~v;
}

} // namespace qm
