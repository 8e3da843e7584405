/*
 * Translates field values between the engine's record image and the framework's field buffers, and
 * maps types, sizes and attributes between the two sides. A type is looked up in a table of shared
 * prototype mappers; the prototype describes the field and hands out two bound routines, one per
 * direction, which then run for each value. Fixed types bind the prototype itself, while decimals,
 * byte arrays and strings get a mapper of their own that remembers the field's units, decimals,
 * padding or code page. That mapper has to outlive the routines bound to it. String mappers must
 * also be bound to their field before any code page translation takes place.
 */
#include "client/qmdbConversion.h"

#include "client/dataset/FieldClasses.h"
#include "client/dataset/FieldDefs.h"
#include "client/qmdbBase.h"
#include "dictionary/qmsdFmtBcd.h"
#include "foundation/qmllLocales.h"
#include "foundation/qmllUtils.h"
#include "foundation/qmllWideString.h"
#include "platform/Convert.h"
#include "platform/Guid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace qm
{

namespace
{

using TProc = TqmVclMapperMethod::TProc;

inline constexpr char16_t cRecRevReadOnly[] = u"RecRev fields are read-only";
inline constexpr char16_t cInsufficientFieldSize[] =
    u"Insufficient field size after translation into storage codepage";
inline constexpr uint32_t cReadOnlyFieldErrorCode = 10502;

// A member routine of a mapper class as a plain routine bound through the mapper pointer.
template <class M, void (M::*Method)(const void*, void*) const>
void Thunk(const TqmBaseVclFieldMapper* aMapper, const void* aFrom, void* aTo)
{
    (static_cast<const M*>(aMapper)->*Method)(aFrom, aTo);
}

// Used where both sides hold the same bytes. The address of each instantiation also serves as its
// identity: qmPlainCopyWidth compares against it to learn the width.
template <size_t N> void CopyBytes(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    std::memcpy(aTo, aFrom, N);
}

// Any non-zero byte counts as true and becomes a 16-bit value with all bits set.
void BooleanToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    const uint16_t v = *static_cast<const uint8_t*>(aFrom) ? 0xFFFF : 0;
    std::memcpy(aTo, &v, 2);
}

// Any non-zero 16-bit value is stored as 0xFF, so a stored 1 that is read and written back
// unchanged becomes 0xFF, still true.
void BooleanToQumra(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    uint16_t v;
    std::memcpy(&v, aFrom, 2);
    *static_cast<uint8_t*>(aTo) = v ? 0xFF : 0;
}

// The framework sees a one-character string, so the buffer takes two bytes, the character and a
// terminator. The way back copies the first byte alone, and an empty string therefore stores a
// zero byte.
void AnsiCharToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    static_cast<uint8_t*>(aTo)[0] = *static_cast<const uint8_t*>(aFrom);
    static_cast<uint8_t*>(aTo)[1] = 0;
}

// Fills four bytes: the UTF-16 unit and a zero unit that ends the string.
void WideCharToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    std::memcpy(aTo, aFrom, 2);
    std::memset(static_cast<uint8_t*>(aTo) + 2, 0, 2);
}

// Widening is exact, so the double shows the single's own rounding: a stored 0.1 reads as about
// 0.10000000149. The copies through locals avoid an unaligned access in the packed record.
void SingleToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    float f;
    std::memcpy(&f, aFrom, 4);
    const double d = f;
    std::memcpy(aTo, &d, 8);
}

// Rounds to single precision, so digits beyond about seven significant ones are lost on storing.
void SingleToQumra(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    double d;
    std::memcpy(&d, aFrom, 8);
    const float f = float(d);
    std::memcpy(aTo, &f, 4);
}

// The stored number counts ten-thousandths: 15000 reads as 1.5. A double carries 53 bits of
// precision, so very large amounts may lose their last decimals on the way through.
void CurrencyToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    int64_t c;
    std::memcpy(&c, aFrom, 8);
    const double d = CurrencyToDouble(c);
    std::memcpy(aTo, &d, 8);
}

void CurrencyToQumra(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    double d;
    std::memcpy(&d, aFrom, 8);
    // A value beyond the 64-bit range (or no number) has no Currency.
    int64_t c;
    // The check stands before the copy, so a refused value does not reach the record image.
    if (!TryCurrencyFromDouble(d, c)) qmRaiseBcdOverflow();
    std::memcpy(aTo, &c, 8);
}

// Writes the 38 characters of the braced text form and a terminator, 39 bytes in all. Narrowing
// unit by unit loses nothing because the text consists of hex digits, hyphens and braces.
void GuidToVcl(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    const std::u16string text = GuidToString(GuidFromBytes(static_cast<const uint8_t*>(aFrom)));
    char* out = static_cast<char*>(aTo);
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = char(text[i]);
    out[text.size()] = 0;
}

void GuidToQumra(const TqmBaseVclFieldMapper*, const void* aFrom, void* aTo)
{
    const char* text = static_cast<const char*>(aFrom);
    // The length is bounded by 38, so a buffer filled to the end without a terminator is not read
    // past its text.
    const std::u16string wide(text, text + strnlen(text, 38));
    GuidToBytes(StringToGuid(wide), static_cast<uint8_t*>(aTo));
}

// Takes the place of a conversion, so an attempt to store a value raises instead of touching the
// record image.
void RecRevToQumra(const TqmBaseVclFieldMapper*, const void*, void*)
{
    throw EqmDatabaseError::qmCreate(cReadOnlyFieldErrorCode, cRecRevReadOnly);
}

// The framework side of a variable-size field: its size is a 16-bit count.
int32_t FrameworkUnits(int32_t aUnits)
{
    // A count of 70000 becomes 65535 and a negative one 0. The conversions to size_t and uint16_t
    // made by the callers rely on this range.
    return std::clamp<int32_t>(aUnits, 0, 0xFFFF);
}

// UTF-16 text in a record image or a field buffer: record images pack their fields without alignment,
// so units are read and written through byte copies.
char16_t WideUnit(const void* aText, size_t aIndex)
{
    char16_t unit;
    std::memcpy(&unit, static_cast<const uint8_t*>(aText) + aIndex * 2, 2);
    return unit;
}

void SetWideUnit(void* aText, size_t aIndex, char16_t aUnit)
{
    std::memcpy(static_cast<uint8_t*>(aText) + aIndex * 2, &aUnit, 2);
}

// Counts units up to the first zero unit or aMax, whichever comes first. The bound is tested
// before the unit is read, so a text that fills its field needs no terminator.
size_t WideLength(const void* aText, size_t aMax)
{
    size_t n = 0;
    while (n < aMax && WideUnit(aText, n) != 0)
        ++n;
    return n;
}

} // namespace

// Answers how many bytes a direct copy would have to move to equal a call of the method, or 0 when
// the routine does more than copy. A new CopyBytes width has to be added here to be recognised;
// until then it answers 0 and the method is simply called.
int32_t qmPlainCopyWidth(const TqmVclMapperMethod& aMethod)
{
    if (aMethod.Proc == &CopyBytes<1>) return 1;
    if (aMethod.Proc == &CopyBytes<2>) return 2;
    if (aMethod.Proc == &CopyBytes<4>) return 4;
    if (aMethod.Proc == &CopyBytes<8>) return 8;
    if (aMethod.Proc == &CopyBytes<10>) return 10;
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Static mappers

#define QM_DEFINE_STATIC_VCL_FIELD_MAPPER(Name, EngineType, VclType, VclSize, ToVcl, ToQumra)                \
    TqmFieldType Name::EngineFieldType() const                                                               \
    {                                                                                                        \
        return EngineType;                                                                                   \
    }                                                                                                        \
    TFieldType Name::VclFieldType() const                                                                    \
    {                                                                                                        \
        return VclType;                                                                                      \
    }                                                                                                        \
    uint16_t Name::VclFieldSize() const                                                                      \
    {                                                                                                        \
        return VclSize;                                                                                      \
    }                                                                                                        \
    TProc Name::QumraToVcl() const                                                                           \
    {                                                                                                        \
        return ToVcl;                                                                                        \
    }                                                                                                        \
    TProc Name::VclToQumra() const                                                                           \
    {                                                                                                        \
        return ToQumra;                                                                                      \
    }

// The number in each entry is the framework size: 1 for the single characters, 38 for the GUID
// text, and 0 where the type alone fixes the width. The two routines follow in the order engine to
// framework, then framework to engine. The BLOB entries copy eight bytes because the record holds
// the BLOB's number, not its contents.
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmBooleanVclFieldMapper, qmtBoolean, ftBoolean, 0, BooleanToVcl,
                                  BooleanToQumra)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmAnsiCharVclFieldMapper, qmtChar, ftString, 1, AnsiCharToVcl,
                                  CopyBytes<1>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmWideCharVclFieldMapper, qmtWideChar, ftWideString, 1, WideCharToVcl,
                                  CopyBytes<2>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmByte8VclFieldMapper, qmtByte, ftByte, 0, CopyBytes<1>, CopyBytes<1>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmWord16VclFieldMapper, qmtWord16, ftWord, 0, CopyBytes<2>, CopyBytes<2>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmWord32VclFieldMapper, qmtWord32, ftLongWord, 0, CopyBytes<4>,
                                  CopyBytes<4>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmAutoIncVclFieldMapper, qmtAutoInc, ftAutoInc, 0, CopyBytes<4>,
                                  CopyBytes<4>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmInt8VclFieldMapper, qmtInt8, ftShortint, 0, CopyBytes<1>, CopyBytes<1>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmInt16VclFieldMapper, qmtInt16, ftSmallint, 0, CopyBytes<2>, CopyBytes<2>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmInt32VclFieldMapper, qmtInt32, ftInteger, 0, CopyBytes<4>, CopyBytes<4>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmInt64VclFieldMapper, qmtInt64, ftLargeint, 0, CopyBytes<8>, CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmBlobVclFieldMapper, qmtBlob, ftBlob, 0, CopyBytes<8>, CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmMemoVclFieldMapper, qmtBlobMemo, ftMemo, 0, CopyBytes<8>, CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmWideMemoVclFieldMapper, qmtBlobWideMemo, ftWideMemo, 0, CopyBytes<8>,
                                  CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmGraphicVclFieldMapper, qmtBlobGraphic, ftGraphic, 0, CopyBytes<8>,
                                  CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmSingleVclFieldMapper, qmtSingle, ftFloat, 0, SingleToVcl, SingleToQumra)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmDoubleVclFieldMapper, qmtDouble, ftFloat, 0, CopyBytes<8>, CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmExtendedVclFieldMapper, qmtExtended, ftExtended, 0, CopyBytes<10>,
                                  CopyBytes<10>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmCurrencyVclFieldMapper, qmtCurrency, ftCurrency, 0, CurrencyToVcl,
                                  CurrencyToQumra)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmGuidVclFieldMapper, qmtGuid, ftGuid, 38, GuidToVcl, GuidToQumra)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmDateVclFieldMapper, qmtDate, ftDate, 0, CopyBytes<4>, CopyBytes<4>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmTimeVclFieldMapper, qmtTime, ftTime, 0, CopyBytes<4>, CopyBytes<4>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmDateTimeVclFieldMapper, qmtDateTime, ftDateTime, 0, CopyBytes<8>,
                                  CopyBytes<8>)
QM_DEFINE_STATIC_VCL_FIELD_MAPPER(TqmIntervalVclFieldMapper, qmtInterval, ftDateTime, 0, CopyBytes<8>,
                                  CopyBytes<8>)
#undef QM_DEFINE_STATIC_VCL_FIELD_MAPPER

TqmFieldType TqmRecRevVclFieldMapper::EngineFieldType() const
{
    return qmtRecRev;
}

// The field looks like an unsigned 32-bit number with the read-only attribute added. The attribute
// is included after the inherited call, so whatever that call leaves in the set is kept.
void TqmRecRevVclFieldMapper::MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                            TFieldAttributes& aAttributes, uint16_t& aSize) const
{
    TqmWord32VclFieldMapper::MapDescriptor(aFieldDescriptor, aFieldType, aAttributes, aSize);
    aAttributes.Include(faReadonly);
}

// Replaces the write direction alone; reading stays the four-byte copy. Code that ignores the
// read-only attribute thus still meets an error when it stores.
TProc TqmRecRevVclFieldMapper::VclToQumra() const
{
    return RecRevToQumra;
}

// The descriptor plays no part: type and size are constants of the mapper class. The attributes
// stay as MapQumraDescriptorToVcl prepared them.
void TqmStaticVclFieldMapper::MapDescriptor(TqmFieldDescriptor&, TFieldType& aFieldType, TFieldAttributes&,
                                            uint16_t& aSize) const
{
    aFieldType = VclFieldType();
    aSize = VclFieldSize();
}

// Binds both routines to this shared prototype, which holds no field data. The null result means
// that no object was created and there is nothing to release; it does not signal a failure.
TqmBaseVclFieldMapper* TqmStaticVclFieldMapper::CreateMapperMethods(TqmFieldDescriptor&,
                                                                    TqmVclMapperMethod& aQumraToVcl,
                                                                    TqmVclMapperMethod& aVclToQumra) const
{
    aQumraToVcl = {QumraToVcl(), this};
    aVclToQumra = {VclToQumra(), this};
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Base operations and entry points

TqmFieldDescriptor* TqmBaseVclFieldMapper::AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                               const TFieldDef& aFieldDef) const
{
    // Size goes in as the units and Precision as the decimals. The instantiated mappers override
    // this because decimal fields use the two the other way round.
    return aFieldsDescriptor.AddField(aFieldDef.Name(), u"", EngineFieldType(), aFieldDef.Size(),
                                      aFieldDef.Precision(), aFieldDef.Required());
}

// Finds the byte size a parameter needs by letting SetupField work out the length of a field with
// that many units. The other locals exist to satisfy the call and are dropped afterwards; the
// framework type is not looked at.
void TqmBaseVclFieldMapper::MapParamToEngine(TFieldType, int aParamSize, uint32_t& aQumraSize,
                                             TqmFieldType& aQumraType) const
{
    aQumraType = EngineFieldType();
    int units = UnitsForParam(aParamSize);
    int decimals = 0;
    bool required = false;
    int length = 0;
    SetupField(aQumraType, units, decimals, required, length);
    // A negative length would turn into a huge unsigned size, so it is raised to 0.
    aQumraSize = uint32_t(std::max(length, 0));
}

// The outputs are reset first because the mappers only add attributes and because a type without a
// mapper must come back as ftUnknown with size 0. The order matters: the general attributes are in
// place before the mapper adds its own.
void TqmBaseVclFieldMapper::MapQumraDescriptorToVcl(TqmFieldDescriptor& aFieldDescriptor,
                                                    TFieldType& aFieldType, uint16_t& aSize,
                                                    TFieldAttributes& aAttributes)
{
    aFieldType = ftUnknown;
    aSize = 0;
    aAttributes = {};
    // A field closed to the client is still described, as hidden and read-only, so that it keeps
    // its place and type in the field list. GetMapperForDescriptor gives it no routines.
    if (aFieldDescriptor.NoClientAccess())
        aAttributes = aAttributes + TFieldAttributes{faHiddenCol, faReadonly};
    if (aFieldDescriptor.Required()) aAttributes.Include(faRequired);
    if (const TqmBaseVclFieldMapper* mapper = ForEngineType(aFieldDescriptor.FieldType()))
        mapper->MapDescriptor(aFieldDescriptor, aFieldType, aAttributes, aSize);
}

// The result and the two methods have to be read together. A null result with filled methods is a
// fixed type served by its prototype; a null result with empty methods means that no value may or
// can be converted. A non-null result is a new mapper that both methods point to, so the caller
// must keep it as long as it uses them.
TqmBaseVclFieldMapper* TqmBaseVclFieldMapper::GetMapperForDescriptor(TqmFieldDescriptor& aFieldDescriptor,
                                                                     TqmVclMapperMethod& aMapperQumraToVcl,
                                                                     TqmVclMapperMethod& aMapperVclToQumra)
{
    aMapperQumraToVcl = {};
    aMapperVclToQumra = {};
    if (aFieldDescriptor.NoClientAccess()) return nullptr;
    const TqmBaseVclFieldMapper* mapper = ForEngineType(aFieldDescriptor.FieldType());
    return mapper ? mapper->CreateMapperMethods(aFieldDescriptor, aMapperQumraToVcl, aMapperVclToQumra)
                  : nullptr;
}

// Answers null, with nothing added to the descriptor, when the engine has no counterpart for the
// framework type.
TqmFieldDescriptor* TqmBaseVclFieldMapper::AddDescriptorForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                                    const TFieldDef& aFieldDef)
{
    const TqmBaseVclFieldMapper* mapper = ForFieldType(aFieldDef.DataType());
    return mapper ? mapper->AddFieldForFieldDef(aFieldsDescriptor, aFieldDef) : nullptr;
}

// Without a mapper the size comes back as 0 and aQumraType keeps the value the caller passed in,
// so the caller should give it a start value.
void TqmBaseVclFieldMapper::MapParamTypeAndSizeToQumra(TFieldType aParamType, int aParamSize,
                                                       TqmFieldType& aQumraType, uint32_t& aQumraSize)
{
    aQumraSize = 0;
    if (const TqmBaseVclFieldMapper* mapper = ForFieldType(aParamType))
        mapper->MapParamToEngine(aParamType, aParamSize, aQumraSize, aQumraType);
}

TFieldType TqmBaseVclFieldMapper::MapQumraToParamType(TqmFieldType aQumraType)
{
    const TqmBaseVclFieldMapper* mapper = ForEngineType(aQumraType);
    return mapper ? mapper->MapEngineToParam(aQumraType) : ftUnknown;
}

// ---------------------------------------------------------------------------------------------------
// Instantiated mappers

void TqmInstantiatedVclFieldMapper::MapDescriptor(TqmFieldDescriptor&, TFieldType& aFieldType,
                                                  TFieldAttributes&, uint16_t& aSize) const
{
    aFieldType = VclFieldType();
    aSize = VclFieldSize();
}

// The prototype acts as a factory here. Both routines are bound to the new object, never to the
// prototype, because they need the precision and decimals of this one field.
TqmBaseVclFieldMapper*
TqmInstantiatedVclFieldMapper::CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                                   TqmVclMapperMethod& aQumraToVcl,
                                                   TqmVclMapperMethod& aVclToQumra) const
{
    TqmInstantiatedVclFieldMapper* mapper = Create(aFieldDescriptor);
    aQumraToVcl = {mapper->QumraToVcl(), mapper};
    aVclToQumra = {mapper->VclToQumra(), mapper};
    return mapper;
}

// For decimal fields the framework's Size is the number of decimals and its Precision the number
// of digits. They are therefore swapped against the base version: Precision 18 and Size 4 give a
// field of 18 units and 4 decimals.
TqmFieldDescriptor* TqmInstantiatedVclFieldMapper::AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                                       const TFieldDef& aFieldDef) const
{
    return aFieldsDescriptor.AddField(aFieldDef.Name(), u"", EngineFieldType(), aFieldDef.Precision(),
                                      aFieldDef.Size(), aFieldDef.Required());
}

TqmBcdVclFieldMapper::TqmBcdVclFieldMapper(TqmFieldDescriptor& aFieldDescriptor)
    : bcdfmPrecision(aFieldDescriptor.Units()), bcdfmDecimals(aFieldDescriptor.DecPl())
{
    // A field that states no precision gets 16 digits before the point plus its decimals. Decimals
    // outside 1 to 4 become 4, so 0 decimals give a precision of 20, while 2 decimals give 18.
    if (bcdfmPrecision == 0)
    {
        if (bcdfmDecimals <= 0 || bcdfmDecimals > 4) bcdfmDecimals = 4;
        bcdfmPrecision = 16 + bcdfmDecimals;
    }
    // Precision 20 with 4 decimals is the one layout written without the extra fitting step. For
    // instance, a field of precision 10 and 2 decimals is normalised on each write.
    bcdfmNeedNormalize = !(bcdfmDecimals == 4 && bcdfmPrecision == 20);
}

TqmInstantiatedVclFieldMapper* TqmBcdVclFieldMapper::Create(TqmFieldDescriptor& aFieldDescriptor) const
{
    return qmNew<TqmBcdVclFieldMapper>(aFieldDescriptor);
}

// The record holds a 64-bit currency, which is expanded into the framework's packed decimal. The
// field's own precision and decimals are not applied here; they matter for writing.
void TqmBcdVclFieldMapper::MapQumraDataToVcl(const void* aFrom, void* aTo) const
{
    int64_t currency;
    std::memcpy(&currency, aFrom, 8);
    TBcd bcd;
    CurrencyToFmtBcdChecked(32, 4, 0, bcd, currency);
    std::memcpy(aTo, &bcd, sizeof bcd);
}

void TqmBcdVclFieldMapper::MapVclDataToQumra(const void* aFrom, void* aTo) const
{
    TBcd source;
    std::memcpy(&source, aFrom, sizeof source);
    int64_t currency = 0;
    // The empty packed decimal is zero.
    if (source.Precision != 0)
    {
        TBcd value = source;
        // Fitting to the field's precision and decimals comes before the conversion, since a
        // currency always keeps four decimals and could no longer tell what the field allows.
        if (bcdfmNeedNormalize)
            BcdToFmtBcdChecked(source, bcdfmPrecision, bcdfmDecimals, value, qmBcdFractionDigitDropped);
        // A decimal may have far more digits than a 64-bit currency can hold, so the conversion
        // has to be able to refuse.
        if (!BcdToCurrency(value, currency)) qmRaiseBcdOverflow();
    }
    std::memcpy(aTo, &currency, 8);
}

TProc TqmBcdVclFieldMapper::QumraToVcl() const
{
    return Thunk<TqmBcdVclFieldMapper, &TqmBcdVclFieldMapper::MapQumraDataToVcl>;
}

TProc TqmBcdVclFieldMapper::VclToQumra() const
{
    return Thunk<TqmBcdVclFieldMapper, &TqmBcdVclFieldMapper::MapVclDataToQumra>;
}

// The stored length is kept between 0 and the size of a TBcd because it is the byte count of both
// copies below; a larger one would run past the framework's structure.
TqmFmtBcdVclFieldMapper::TqmFmtBcdVclFieldMapper(TqmFieldDescriptor& aFieldDescriptor)
    : fbfmPrecision(aFieldDescriptor.Units()), fbfmDecimals(aFieldDescriptor.DecPl()),
      fbfmLength(std::clamp<int32_t>(aFieldDescriptor.Length(), 0, int32_t(sizeof(TBcd))))
{
}

TqmInstantiatedVclFieldMapper* TqmFmtBcdVclFieldMapper::Create(TqmFieldDescriptor& aFieldDescriptor) const
{
    return qmNew<TqmFmtBcdVclFieldMapper>(aFieldDescriptor);
}

void TqmFmtBcdVclFieldMapper::MapQumraDataToVcl(const void* aFrom, void* aTo) const
{
    // The record may hold fewer bytes than a full TBcd. Clearing the whole structure first makes
    // the missing tail zero instead of leaving bytes from the buffer's previous value.
    std::memset(aTo, 0, sizeof(TBcd));
    std::memcpy(aTo, aFrom, size_t(fbfmLength));
}

// The value is fitted to the field's precision and decimals first, then its leading fbfmLength
// bytes are stored, the same bytes that MapQumraDataToVcl reads back.
void TqmFmtBcdVclFieldMapper::MapVclDataToQumra(const void* aFrom, void* aTo) const
{
    TBcd source, value;
    std::memcpy(&source, aFrom, sizeof source);
    BcdToFmtBcdChecked(source, fbfmPrecision, fbfmDecimals, value, qmBcdFractionDigitDropped);
    std::memcpy(aTo, &value, size_t(fbfmLength));
}

TProc TqmFmtBcdVclFieldMapper::QumraToVcl() const
{
    return Thunk<TqmFmtBcdVclFieldMapper, &TqmFmtBcdVclFieldMapper::MapQumraDataToVcl>;
}

TProc TqmFmtBcdVclFieldMapper::VclToQumra() const
{
    return Thunk<TqmFmtBcdVclFieldMapper, &TqmFmtBcdVclFieldMapper::MapVclDataToQumra>;
}

// ---------------------------------------------------------------------------------------------------
// Variable-size mappers

void TqmVariableSizeVclFieldMapper::MapDescriptor(TqmFieldDescriptor& aFieldDescriptor,
                                                  TFieldType& aFieldType, TFieldAttributes&,
                                                  uint16_t& aSize) const
{
    aFieldType = VclFieldType();
    // The reported size uses the same limit as the conversion routines, so a field buffer made
    // from it matches what they read and write: 70000 units are announced as 65535.
    aSize = uint16_t(FrameworkUnits(aFieldDescriptor.Units()));
}

TqmBaseVclFieldMapper*
TqmVariableSizeVclFieldMapper::CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                                   TqmVclMapperMethod& aQumraToVcl,
                                                   TqmVclMapperMethod& aVclToQumra) const
{
    // Negative units become 0 here. The routines below cast vsvfmUnits to size_t and depend on it
    // not being negative.
    TqmVariableSizeVclFieldMapper* mapper = Create(std::max(aFieldDescriptor.Units(), 0));
    aQumraToVcl = {mapper->QumraToVcl(), mapper};
    aVclToQumra = {mapper->VclToQumra(), mapper};
    return mapper;
}

TqmVariableSizeVclFieldMapper* TqmByteArrayVclFieldMapper::Create(int32_t aUnits) const
{
    return qmNew<TqmByteArrayVclFieldMapper>(aUnits);
}

// Copies no more than the framework's buffer can hold; bytes of the record beyond 65535 are not
// shown.
void TqmByteArrayVclFieldMapper::MapQumraDataToVcl(const void* aFrom, void* aTo) const
{
    std::memcpy(aTo, aFrom, size_t(FrameworkUnits(vsvfmUnits)));
}

void TqmByteArrayVclFieldMapper::MapVclDataToQumra(const void* aFrom, void* aTo) const
{
    const size_t count = size_t(FrameworkUnits(vsvfmUnits));
    std::memcpy(aTo, aFrom, count);
    // The part of the record that the framework cannot reach is cleared. With 70000 units, 65535
    // bytes are copied and the last 4465 become zero; with 65535 units or fewer nothing is left to
    // clear.
    std::memset(static_cast<uint8_t*>(aTo) + count, 0, size_t(vsvfmUnits) - count);
}

TProc TqmByteArrayVclFieldMapper::QumraToVcl() const
{
    return Thunk<TqmByteArrayVclFieldMapper, &TqmByteArrayVclFieldMapper::MapQumraDataToVcl>;
}

TProc TqmByteArrayVclFieldMapper::VclToQumra() const
{
    return Thunk<TqmByteArrayVclFieldMapper, &TqmByteArrayVclFieldMapper::MapVclDataToQumra>;
}

void TqmBasePaddingVclFieldMapper::MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                                 TFieldAttributes& aAttributes, uint16_t& aSize) const
{
    TqmVariableSizeVclFieldMapper::MapDescriptor(aFieldDescriptor, aFieldType, aAttributes, aSize);
    // For string fields the descriptor's decimals hold the padding width. A positive one makes the
    // field fixed-width for the framework.
    if (aFieldDescriptor.DecPl() > 0) aAttributes.Include(faFixed);
}

TqmBaseVclFieldMapper*
TqmBasePaddingVclFieldMapper::CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                                  TqmVclMapperMethod& aQumraToVcl,
                                                  TqmVclMapperMethod& aVclToQumra) const
{
    // The inherited call creates the mapper and binds the unpadded routines. The cast holds
    // because the Create of the padding mappers makes objects of their own class.
    auto* mapper = static_cast<TqmBasePaddingVclFieldMapper*>(
        TqmVariableSizeVclFieldMapper::CreateMapperMethods(aFieldDescriptor, aQumraToVcl, aVclToQumra));
    mapper->bpvfmPadding = uint16_t(FrameworkUnits(aFieldDescriptor.DecPl()));
    if (mapper->bpvfmPadding != 0)
    {
        // The padded routines replace the pair bound above, on the same mapper. The padding is set
        // before, as these routines read it on each call.
        aQumraToVcl = {mapper->QumraToVclPadded(), mapper};
        aVclToQumra = {mapper->VclToQumraPadded(), mapper};
    }
    return mapper;
}

TqmFieldDescriptor* TqmBasePaddingVclFieldMapper::AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                                      const TFieldDef& aFieldDef) const
{
    // A definition counts as fixed-width by its type or by its attribute. The others go the
    // inherited way.
    if (aFieldDef.DataType() != ftFixedChar && !aFieldDef.Attributes().Contains(faFixed))
        return TqmVariableSizeVclFieldMapper::AddFieldForFieldDef(aFieldsDescriptor, aFieldDef);
    // The width rule makes any positive padding the field's full length.
    return aFieldsDescriptor.AddField(aFieldDef.Name(), u"", EngineFieldType(), aFieldDef.Size(),
                                      aFieldDef.Size(), aFieldDef.Required());
}

// ---------------------------------------------------------------------------------------------------
// Single-byte strings

TqmBaseVclFieldMapper* TqmBaseStringVclFieldMapper::CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                                                        TqmVclMapperMethod& aQumraToVcl,
                                                                        TqmVclMapperMethod& aVclToQumra) const
{
    // Works in layers: the inherited call makes the mapper and binds the plain or padded pair, and
    // the code page below decides whether a translating pair takes over. Returning early therefore
    // leaves a complete, usable binding.
    auto* mapper = static_cast<TqmBaseStringVclFieldMapper*>(
        TqmBasePaddingVclFieldMapper::CreateMapperMethods(aFieldDescriptor, aQumraToVcl, aVclToQumra));
    // A code page of 0 means the field names none, and its bytes are copied as they are.
    const uint16_t storage = aFieldDescriptor.UsedStorageCodePage();
    if (storage == 0) return mapper;
    mapper->bsvfmStorageCodepage = storage;
    // Equal code pages need no translation, so the cheaper copying pair stays. The comparison is
    // made once, when the mapper is created, not for each value.
    if (int32_t(storage) == qmThreadLocaleCodePage()) return mapper;
    using M = TqmBaseStringVclFieldMapper;
    // Padding and translation are independent, which gives four pairs; the two translating ones
    // are chosen here.
    if (mapper->bpvfmPadding != 0)
    {
        aQumraToVcl = {Thunk<M, &M::MapQumraDataToVclTranslatePadded>, mapper};
        aVclToQumra = {Thunk<M, &M::MapVclDataToQumraTranslatePadded>, mapper};
    }
    else
    {
        aQumraToVcl = {Thunk<M, &M::MapQumraDataToVclTranslate>, mapper};
        aVclToQumra = {Thunk<M, &M::MapVclDataToQumraTranslate>, mapper};
    }
    return mapper;
}

// A field that is not a TStringField leaves the pointer null, which switches translation off. The
// pointer is not owned, so the field has to live as long as the mapper converts for it.
void TqmBaseStringVclFieldMapper::Bind(TField* aField)
{
    bsvfmField = dynamic_cast<TStringField*>(aField);
}

// Asked anew for each value, so a change of the field's Transliterate setting takes effect at the
// next conversion. Before Bind the answer is False and the translating routines copy.
bool TqmBaseStringVclFieldMapper::Translating() const
{
    return bsvfmField && bsvfmField->Transliterate();
}

// UntranslatedText and PlainStoredTextUnits recognise this very routine by its address. Returning
// a different one would switch their shortcuts off.
TProc TqmBaseStringVclFieldMapper::QumraToVcl() const
{
    return Thunk<TqmBaseStringVclFieldMapper, &TqmBaseStringVclFieldMapper::MapQumraDataToVcl>;
}

TProc TqmBaseStringVclFieldMapper::VclToQumra() const
{
    return Thunk<TqmBaseStringVclFieldMapper, &TqmBaseStringVclFieldMapper::MapVclDataToQumra>;
}

TProc TqmBaseStringVclFieldMapper::QumraToVclPadded() const
{
    return Thunk<TqmBaseStringVclFieldMapper, &TqmBaseStringVclFieldMapper::MapQumraDataToVclPadded>;
}

TProc TqmBaseStringVclFieldMapper::VclToQumraPadded() const
{
    return Thunk<TqmBaseStringVclFieldMapper, &TqmBaseStringVclFieldMapper::MapVclDataToQumraPadded>;
}

namespace
{

// Writes aText into a framework buffer of aUnits + 1 bytes: blanks up to aPadding, always terminated.
void PutFrameworkText(std::string_view aText, void* aTo, int32_t aUnits, int32_t aPadding)
{
    char* out = static_cast<char*>(aTo);
    const size_t n = std::min(aText.size(), size_t(aUnits));
    std::memcpy(out, aText.data(), n);
    // The padding is limited to the units, so blanks and terminator stay inside the buffer. "AB"
    // with 5 units and padding 4 becomes "AB", two blanks and a zero at index 4; with padding 0
    // the zero follows the text directly.
    const size_t end = std::max(n, size_t(std::min(aPadding, aUnits)));
    std::memset(out + n, ' ', end - n);
    out[end] = 0;
}

// The view points into the caller's buffer and is good only while that buffer is unchanged. The
// bound covers a text that fills the field without a terminator.
std::string_view FrameworkText(const void* aFrom, int32_t aUnits)
{
    const char* text = static_cast<const char*>(aFrom);
    return std::string_view(text, strnlen(text, size_t(aUnits)));
}

// Serves 8-bit and UTF-16 views alike. A text of blanks alone becomes empty.
template <class S> S WithoutTrailingBlanks(S aText)
{
    while (!aText.empty() && aText.back() == ' ')
        aText.remove_suffix(1);
    return aText;
}

} // namespace

// Lets a caller read a string field in place, without copying it into a field buffer. On True,
// aText points into the record image and lives no longer than it; on False the method has to be
// called. Padded routines answer False because their blanks are not in the record. If the bound
// field is aField itself, the answer is the stored bytes even when that field transliterates.
bool TqmBaseStringVclFieldMapper::UntranslatedText(const TqmVclMapperMethod& aMethod, const TField& aField,
                                                   const void* aFrom, std::string_view& aText)
{
    using M = TqmBaseStringVclFieldMapper;
    if (aMethod.Proc != Thunk<M, &M::MapQumraDataToVcl>)
    {
        if (aMethod.Proc != Thunk<M, &M::MapQumraDataToVclTranslate>) return false;
        // The translating routine copies unless its bound field is another one that transliterates.
        const auto* mapper = static_cast<const M*>(aMethod.Mapper);
        if (mapper->bsvfmField && mapper->bsvfmField != &aField && mapper->bsvfmField->Transliterate())
            return false;
    }
    const auto* mapper = static_cast<const M*>(aMethod.Mapper);
    const std::string_view stored = mapper->StoredTextToNul(aFrom);
    // Cut to the framework's limit, so the view has the same length as the text that
    // MapQumraDataToVcl would copy.
    aText = stored.substr(0, std::min(stored.size(), size_t(FrameworkUnits(mapper->vsvfmUnits))));
    return true;
}

// Answers how many characters a scan for the terminator may cover, or -1 when the text cannot be
// read that simply. 0 is a valid answer and stands for a field without units, so callers must test
// for a negative value.
int32_t TqmBaseStringVclFieldMapper::PlainStoredTextUnits(const TqmVclMapperMethod& aMethod)
{
    using M = TqmBaseStringVclFieldMapper;
    // A counted text may hold a NUL before its end, and the translating routine depends on the field.
    if (aMethod.Proc != Thunk<M, &M::MapQumraDataToVcl>) return -1;
    const auto* mapper = dynamic_cast<const TqmNullStringVclFieldMapper*>(aMethod.Mapper);
    if (!mapper) return -1;
    return std::max(0, std::min(mapper->vsvfmUnits, FrameworkUnits(mapper->vsvfmUnits)));
}

void TqmBaseStringVclFieldMapper::MapQumraDataToVcl(const void* aFrom, void* aTo) const
{
    PutFrameworkText(StoredText(aFrom), aTo, FrameworkUnits(vsvfmUnits), 0);
}

// StoredText and StoreText hide the storage layout, so these routines serve both the counted and
// the zero-terminated strings.
void TqmBaseStringVclFieldMapper::MapVclDataToQumra(const void* aFrom, void* aTo) const
{
    StoreText(FrameworkText(aFrom, FrameworkUnits(vsvfmUnits)), aTo);
}

void TqmBaseStringVclFieldMapper::MapQumraDataToVclPadded(const void* aFrom, void* aTo) const
{
    PutFrameworkText(StoredText(aFrom), aTo, FrameworkUnits(vsvfmUnits), bpvfmPadding);
}

// Takes off the blanks that reading puts on: "AB" in a field padded to 4 is shown with two blanks
// and stored as "AB" again. Blanks typed at the end of a value are dropped in the same way.
void TqmBaseStringVclFieldMapper::MapVclDataToQumraPadded(const void* aFrom, void* aTo) const
{
    StoreText(WithoutTrailingBlanks(FrameworkText(aFrom, FrameworkUnits(vsvfmUnits))), aTo);
}

// Goes through UTF-16: the stored bytes are decoded by the storage code page and encoded again in
// the client's. Without a transliterating field it is the plain copy.
void TqmBaseStringVclFieldMapper::MapQumraDataToVclTranslate(const void* aFrom, void* aTo) const
{
    if (!Translating()) return MapQumraDataToVcl(aFrom, aTo);
    const int32_t units = FrameworkUnits(vsvfmUnits);
    const std::string_view stored = StoredText(aFrom);
    std::u16string wide;
    qmStringToWideString(stored, bsvfmStorageCodepage, wide);
    // Cut between characters, so an expanding conversion still leaves a terminated text.
    PutFrameworkText(EncodeTextWithin(wide, ClientCodePage(), size_t(units)), aTo, units, 0);
}

void TqmBaseStringVclFieldMapper::MapQumraDataToVclTranslatePadded(const void* aFrom, void* aTo) const
{
    if (!Translating()) return MapQumraDataToVclPadded(aFrom, aTo);
    const int32_t units = FrameworkUnits(vsvfmUnits);
    std::u16string wide;
    qmStringToWideString(StoredText(aFrom), bsvfmStorageCodepage, wide);
    // Blanks are added after the encoding, so they fill up the length the text has in the client's
    // code page, not its stored length.
    PutFrameworkText(EncodeTextWithin(wide, ClientCodePage(), size_t(units)), aTo, units, bpvfmPadding);
}

void TqmBaseStringVclFieldMapper::MapVclDataToQumraTranslate(const void* aFrom, void* aTo) const
{
    if (!Translating()) return MapVclDataToQumra(aFrom, aTo);
    StoreTranslated(aFrom, aTo, false, u"MapVclDataToQumraTranslate");
}

void TqmBaseStringVclFieldMapper::MapVclDataToQumraTranslatePadded(const void* aFrom, void* aTo) const
{
    if (!Translating()) return MapVclDataToQumraPadded(aFrom, aTo);
    StoreTranslated(aFrom, aTo, true, u"MapVclDataToQumraTranslatePadded");
}

// The shared write path of both translating routines, running from the client's code page through
// UTF-16 to the storage code page. aRoutine is used for the error text alone.
void TqmBaseStringVclFieldMapper::StoreTranslated(const void* aFrom, void* aTo, bool aPadded,
                                                  std::u16string_view aRoutine) const
{
    const std::string_view text = FrameworkText(aFrom, FrameworkUnits(vsvfmUnits));
    std::u16string wide;
    qmStringToWideString(text, ClientCodePage(), wide);
    std::u16string_view value = wide;
    // Blanks go before the conversion, so they cannot make a text too long for the field.
    if (aPadded) value = WithoutTrailingBlanks(value);
    // An empty value has nothing to convert; storing it directly still clears the field.
    if (value.empty()) return StoreText({}, aTo);
    std::string stored;
    try
    {
        // The converted text may be longer than the one typed. With UTF-8 storage three accented
        // letters can take six bytes, so a field of 5 units refuses them below, whereas StoreText
        // by itself would cut them.
        qmWideStringToString(value, bsvfmStorageCodepage, stored);
    }
    catch (const Exception&)
    {
        // The error is raised anew with the mapper and routine in its text. errno is set first
        // because the raise reports the last system error, which could otherwise stem from an
        // unrelated call.
        errno = EINVAL;
        qmRaiseLastOSError(std::u16string(MapperName()) + u"." + std::u16string(aRoutine), 0);
    }
    // The storage side refuses what it cannot hold whole.
    if (stored.size() > size_t(vsvfmUnits)) throw EqmDatabaseError::qmCreate(cInsufficientFieldSize);
    StoreText(stored, aTo);
}

TqmVariableSizeVclFieldMapper* TqmShortStringVclFieldMapper::Create(int32_t aUnits) const
{
    return qmNew<TqmShortStringVclFieldMapper>(aUnits);
}

std::string_view TqmShortStringVclFieldMapper::StoredText(const void* aFrom) const
{
    // A damaged length byte must not carry the text past the field.
    const auto* p = static_cast<const uint8_t*>(aFrom);
    // The first byte is the length and the characters follow it. With 10 units, a length byte of
    // 200 yields 10 characters.
    return std::string_view(reinterpret_cast<const char*>(p + 1), std::min<size_t>(p[0], size_t(vsvfmUnits)));
}

std::string_view TqmShortStringVclFieldMapper::StoredTextToNul(const void* aFrom) const
{
    // A counted text may hold a NUL; the framework's copy ends there.
    const std::string_view text = StoredText(aFrom);
    // Without a NUL the search answers npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\0'));
}

void TqmShortStringVclFieldMapper::StoreText(std::string_view aText, void* aTo) const
{
    auto* p = static_cast<uint8_t*>(aTo);
    // The length has to fit both the field and its single length byte, hence the limit of 255.
    const size_t n = std::min({aText.size(), size_t(vsvfmUnits), size_t(255)});
    p[0] = uint8_t(n);
    std::memcpy(p + 1, aText.data(), n);
    // Clears what a longer earlier value left behind. With 10 units, "abc" writes the length 3,
    // three characters and seven zeros, so equal texts give equal record bytes.
    std::memset(p + 1 + n, 0, size_t(vsvfmUnits) - n);
}

TqmVariableSizeVclFieldMapper* TqmNullStringVclFieldMapper::Create(int32_t aUnits) const
{
    return qmNew<TqmNullStringVclFieldMapper>(aUnits);
}

std::string_view TqmNullStringVclFieldMapper::StoredText(const void* aFrom) const
{
    const char* text = static_cast<const char*>(aFrom);
    // The scan ends at the field's width even if the record holds no terminator there.
    return std::string_view(text, strnlen(text, size_t(vsvfmUnits)));
}

// The text already ends at its first NUL, so both readings are the same for this layout.
std::string_view TqmNullStringVclFieldMapper::StoredTextToNul(const void* aFrom) const
{
    return StoredText(aFrom);
}

void TqmNullStringVclFieldMapper::StoreText(std::string_view aText, void* aTo) const
{
    auto* p = static_cast<uint8_t*>(aTo);
    const size_t n = std::min(aText.size(), size_t(vsvfmUnits));
    std::memcpy(p, aText.data(), n);
    // The field occupies one byte more than its units, and clearing through that byte guarantees
    // the terminator: "abc" in 5 units is followed by three zeros.
    std::memset(p + n, 0, size_t(vsvfmUnits) + 1 - n);
}

// ---------------------------------------------------------------------------------------------------
// Wide strings

TqmVariableSizeVclFieldMapper* TqmWideStringVclFieldMapper::Create(int32_t aUnits) const
{
    return qmNew<TqmWideStringVclFieldMapper>(aUnits);
}

namespace
{

// Stores aLength units of aText into a wide field of aUnits characters, zero-filled and terminated.
void StoreWide(const void* aText, size_t aLength, void* aTo, int32_t aUnits)
{
    const size_t n = std::min(aLength, size_t(aUnits));
    std::memcpy(aTo, aText, n * 2);
    // With 5 units and a text of 3, six bytes are copied and six cleared, which makes the 12 bytes
    // of the field including its terminator.
    std::memset(static_cast<uint8_t*>(aTo) + n * 2, 0, (size_t(aUnits) + 1 - n) * 2);
}

// A framework text of aLength units, blanks up to aPadding, terminated (buffer of aUnits + 1 units).
void PutWide(const void* aText, size_t aLength, void* aTo, int32_t aUnits, int32_t aPadding)
{
    const size_t n = std::min(aLength, size_t(aUnits));
    std::memcpy(aTo, aText, n * 2);
    // As with the 8-bit text, the padding cannot pass the units, so the terminator at index aUnits
    // is the last unit that may be written.
    const size_t end = std::max(n, size_t(std::min(aPadding, aUnits)));
    for (size_t i = n; i < end; ++i)
        SetWideUnit(aTo, i, u' ');
    SetWideUnit(aTo, end, 0);
}

} // namespace

// Both sides hold UTF-16, so no code page is involved. The length is measured within the stored
// width and then cut to what the framework can hold.
void TqmWideStringVclFieldMapper::MapQumraDataToVcl(const void* aFrom, void* aTo) const
{
    PutWide(aFrom, WideLength(aFrom, size_t(vsvfmUnits)), aTo, FrameworkUnits(vsvfmUnits), 0);
}

void TqmWideStringVclFieldMapper::MapVclDataToQumra(const void* aFrom, void* aTo) const
{
    // The length is measured within the framework's buffer, which may be smaller than the field;
    // StoreWide then clears the field up to its full stored width.
    StoreWide(aFrom, WideLength(aFrom, size_t(FrameworkUnits(vsvfmUnits))), aTo, vsvfmUnits);
}

void TqmWideStringVclFieldMapper::MapQumraDataToVclPadded(const void* aFrom, void* aTo) const
{
    PutWide(aFrom, WideLength(aFrom, size_t(vsvfmUnits)), aTo, FrameworkUnits(vsvfmUnits), bpvfmPadding);
}

void TqmWideStringVclFieldMapper::MapVclDataToQumraPadded(const void* aFrom, void* aTo) const
{
    size_t n = WideLength(aFrom, size_t(FrameworkUnits(vsvfmUnits)));
    // The test for n > 0 stands first so that a text of blanks alone ends at length 0 and does not
    // read before the buffer.
    while (n > 0 && WideUnit(aFrom, n - 1) == u' ')
        --n;
    StoreWide(aFrom, n, aTo, vsvfmUnits);
}

TProc TqmWideStringVclFieldMapper::QumraToVcl() const
{
    return Thunk<TqmWideStringVclFieldMapper, &TqmWideStringVclFieldMapper::MapQumraDataToVcl>;
}

TProc TqmWideStringVclFieldMapper::VclToQumra() const
{
    return Thunk<TqmWideStringVclFieldMapper, &TqmWideStringVclFieldMapper::MapVclDataToQumra>;
}

TProc TqmWideStringVclFieldMapper::QumraToVclPadded() const
{
    return Thunk<TqmWideStringVclFieldMapper, &TqmWideStringVclFieldMapper::MapQumraDataToVclPadded>;
}

TProc TqmWideStringVclFieldMapper::VclToQumraPadded() const
{
    return Thunk<TqmWideStringVclFieldMapper, &TqmWideStringVclFieldMapper::MapVclDataToQumraPadded>;
}

// ---------------------------------------------------------------------------------------------------
// Registration tables

namespace
{

// Holds one mapper of each class and the two tables that point at them. The pointers lead into
// this same object, so a copy would still refer to the original; it is meant to exist once.
// ByEngineType is filled by position, so a new engine type needs its entry at the matching place,
// and a missing one would shift the mappers after it to wrong types.
struct TqmMapperPrototypes
{
    TqmBooleanVclFieldMapper Boolean;
    TqmAnsiCharVclFieldMapper AnsiChar;
    TqmWideCharVclFieldMapper WideChar;
    TqmByte8VclFieldMapper Byte8;
    TqmWord16VclFieldMapper Word16;
    TqmWord32VclFieldMapper Word32;
    TqmInt8VclFieldMapper Int8;
    TqmInt16VclFieldMapper Int16;
    TqmInt32VclFieldMapper Int32;
    TqmInt64VclFieldMapper Int64;
    TqmAutoIncVclFieldMapper AutoInc;
    TqmSingleVclFieldMapper Single;
    TqmDoubleVclFieldMapper Double;
    TqmExtendedVclFieldMapper Extended;
    TqmCurrencyVclFieldMapper Currency;
    TqmDateVclFieldMapper Date;
    TqmTimeVclFieldMapper Time;
    TqmDateTimeVclFieldMapper DateTime;
    TqmIntervalVclFieldMapper Interval;
    TqmBlobVclFieldMapper Blob;
    TqmMemoVclFieldMapper Memo;
    TqmGraphicVclFieldMapper Graphic;
    // From here on some prototypes describe no real field: the byte array, string and decimal ones
    // answer questions about the type and create the mapper that does the converting.
    TqmByteArrayVclFieldMapper ByteArray;
    TqmShortStringVclFieldMapper ShortString;
    TqmNullStringVclFieldMapper NullString;
    TqmWideStringVclFieldMapper WideString;
    TqmRecRevVclFieldMapper RecRev;
    TqmGuidVclFieldMapper Guid;
    TqmBcdVclFieldMapper Bcd;
    TqmWideMemoVclFieldMapper WideMemo;
    TqmFmtBcdVclFieldMapper FmtBcd;

    // Indexed by the engine type: every type has a mapper.
    std::array<const TqmBaseVclFieldMapper*, qmFieldTypeCount> ByEngineType{
        &Boolean,    &AnsiChar,   &WideChar, &Byte8,  &Word16, &Word32,   &Int8,      &Int16,
        &Int32,      &Int64,      &AutoInc,  &Single, &Double, &Extended, &Currency,  &Date,
        &Time,       &DateTime,   &Interval, &Blob,   &Memo,   &Graphic,  &ByteArray, &ShortString,
        &NullString, &WideString, &RecRev,   &Guid,   &Bcd,    &WideMemo, &FmtBcd};
    // Indexed by the framework type; nil where the engine has no counterpart.
    std::array<const TqmBaseVclFieldMapper*, FieldTypeCount> ByFieldType = [this]
    {
        // Starts with null in every place, so a framework type not named below is reported as
        // having no engine counterpart.
        std::array<const TqmBaseVclFieldMapper*, FieldTypeCount> t{};
        // Both text types share one storage class; AddFieldForFieldDef gives the fixed one its
        // padding.
        t[ftString] = t[ftFixedChar] = &NullString;
        t[ftSmallint] = &Int16;
        t[ftInteger] = &Int32;
        t[ftWord] = &Word16;
        t[ftBoolean] = &Boolean;
        // The way back is not always the way there: a single-precision field is shown as ftFloat,
        // and a field created from that definition is a double.
        t[ftFloat] = &Double;
        t[ftCurrency] = &Currency;
        t[ftBCD] = &Bcd;
        t[ftDate] = &Date;
        t[ftTime] = &Time;
        // Interval fields are shown as ftDateTime too, so a definition taken from one creates a
        // date-time field.
        t[ftDateTime] = t[ftTimeStamp] = &DateTime;
        t[ftBytes] = &ByteArray;
        t[ftAutoInc] = &AutoInc;
        // Several framework BLOB types fall together here. A field created from one of them is
        // described as ftBlob when read back, so the finer type is not kept.
        t[ftBlob] = t[ftFmtMemo] = t[ftParadoxOle] = t[ftDBaseOle] = t[ftTypedBinary] = &Blob;
        t[ftMemo] = &Memo;
        t[ftGraphic] = &Graphic;
        t[ftWideString] = &WideString;
        t[ftLargeint] = &Int64;
        t[ftGuid] = &Guid;
        t[ftFMTBcd] = &FmtBcd;
        t[ftWideMemo] = &WideMemo;
        t[ftLongWord] = &Word32;
        t[ftShortint] = &Int8;
        t[ftByte] = &Byte8;
        t[ftExtended] = &Extended;
        return t;
    }();
};

const TqmMapperPrototypes& Prototypes()
{
    // Built at the first lookup, which the language makes safe across threads, and kept until the
    // program ends. The methods of the static mappers point into it and rely on that lifetime.
    static const TqmMapperPrototypes cPrototypes;
    return cPrototypes;
}

} // namespace

const TqmBaseVclFieldMapper* TqmBaseVclFieldMapper::ForEngineType(TqmFieldType aType)
{
    // The unsigned comparison catches negative values as well as those past the end.
    return unsigned(aType) < unsigned(qmFieldTypeCount) ? Prototypes().ByEngineType[aType] : nullptr;
}

// Null has two causes, a value outside the table and a framework type left empty in it; the
// callers treat both as unsupported.
const TqmBaseVclFieldMapper* TqmBaseVclFieldMapper::ForFieldType(TFieldType aType)
{
    return unsigned(aType) < unsigned(FieldTypeCount) ? Prototypes().ByFieldType[aType] : nullptr;
}

} // namespace qm
