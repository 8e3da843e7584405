#pragma once
// The field-type mapping between the engine and the dataset framework: one mapper class per engine
// field type. A mapper class describes an engine field to the framework (type, size, attributes),
// chooses the two routines that copy one value between the engine's record image and the framework's
// field buffer, adds an engine field for a framework field definition, and maps parameter types.
//
// The class-level operations are virtual functions called on each class's prototype, the object the
// two registration tables hold (by engine type, 31 entries, and by framework type, 52 entries, nil
// where a framework type has no engine counterpart). Mapper objects exist only where a field needs
// state of its own (BCD, FmtBCD, byte arrays, strings); the caller owns them. Copy routines are chosen
// once per field and called through one function pointer each.
//
// Stored forms (engine side) and framework buffers are those of client/dataset/FieldClasses.h; the
// strings: qmtShortString a length byte and up to units bytes, qmtNullString up to units bytes and a 0,
// qmtWideString up to units UTF-16 units and a 0 unit. Padded strings (decimals = padding length) are
// padded with blanks on the way to the framework and lose trailing blanks on the way back.

#include "client/dataset/DbTypes.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm
{

class TField;
class TFieldDef;
class TStringField;
class TqmBaseVclFieldMapper;

// One copy routine bound to its mapper (the prototype for mappers without state).
struct TqmVclMapperMethod
{
    using TProc = void (*)(const TqmBaseVclFieldMapper* aMapper, const void* aFrom, void* aTo);
    TProc Proc = nullptr;
    const TqmBaseVclFieldMapper* Mapper = nullptr;

    explicit operator bool() const { return Proc != nullptr; }
    void operator()(const void* aFrom, void* aTo) const { Proc(Mapper, aFrom, aTo); }
};
using TqmDynMapperMethodArray = std::vector<TqmVclMapperMethod>;

// The bytes a routine that copies the stored field as it is copies; 0 for any other routine.
int32_t qmPlainCopyWidth(const TqmVclMapperMethod& aMethod);

class TqmBaseVclFieldMapper : public TqmObject
{
  public:
    using TProc = TqmVclMapperMethod::TProc;

    // ---- Class-level operations
    virtual TqmFieldType EngineFieldType() const = 0;
    virtual void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                               TFieldAttributes& aAttributes, uint16_t& aSize) const = 0;
    // The copy routines; a new mapper object (owned by the caller) or nil.
    virtual TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                                       TqmVclMapperMethod& aQumraToVcl,
                                                       TqmVclMapperMethod& aVclToQumra) const = 0;
    virtual TqmFieldDescriptor* AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                    const TFieldDef& aFieldDef) const;
    virtual void MapParamToEngine(TFieldType aParamType, int aParamSize, uint32_t& aQumraSize,
                                  TqmFieldType& aQumraType) const;
    virtual TFieldType MapEngineToParam(TqmFieldType aQumraType) const = 0;
    // Ties a mapper object to the framework field it serves; nothing here.
    virtual void Bind(TField* aField) { (void)aField; }

    // ---- Entry points of the datasets
    // ftUnknown, size 0 and no attributes without a mapper; no-client-access fields are hidden and
    // read-only, required ones required.
    static void MapQumraDescriptorToVcl(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                                        uint16_t& aSize, TFieldAttributes& aAttributes);
    // Empty routines and nil for a no-client-access field.
    static TqmBaseVclFieldMapper* GetMapperForDescriptor(TqmFieldDescriptor& aFieldDescriptor,
                                                         TqmVclMapperMethod& aMapperQumraToVcl,
                                                         TqmVclMapperMethod& aMapperVclToQumra);
    // Nil when the definition's type has no engine counterpart.
    static TqmFieldDescriptor* AddDescriptorForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                                        const TFieldDef& aFieldDef);
    // aQumraSize 0 and aQumraType unchanged for a type without engine counterpart.
    static void MapParamTypeAndSizeToQumra(TFieldType aParamType, int aParamSize, TqmFieldType& aQumraType,
                                           uint32_t& aQumraSize);
    static TFieldType MapQumraToParamType(TqmFieldType aQumraType);

    // The registration tables.
    static const TqmBaseVclFieldMapper* ForEngineType(TqmFieldType aType);
    static const TqmBaseVclFieldMapper* ForFieldType(TFieldType aType);

  protected:
    // Units of a parameter of that framework size (0 for fixed-size types).
    virtual int UnitsForParam(int aParamSize) const
    {
        (void)aParamSize;
        return 0;
    }
};

// ---------------------------------------------------------------------------------------------------
// Mappers without state: their routines run on the class's prototype.

class TqmStaticVclFieldMapper : public TqmBaseVclFieldMapper
{
  public:
    virtual TFieldType VclFieldType() const = 0;
    virtual uint16_t VclFieldSize() const { return 0; }
    void MapQumraDataToVcl(const void* aFrom, void* aTo) const { QumraToVcl()(this, aFrom, aTo); }
    void MapVclDataToQumra(const void* aFrom, void* aTo) const { VclToQumra()(this, aFrom, aTo); }

    void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                       TFieldAttributes& aAttributes, uint16_t& aSize) const override;
    TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                               TqmVclMapperMethod& aQumraToVcl,
                                               TqmVclMapperMethod& aVclToQumra) const override;
    TFieldType MapEngineToParam(TqmFieldType) const override { return VclFieldType(); }

  protected:
    virtual TProc QumraToVcl() const = 0;
    virtual TProc VclToQumra() const = 0;
};

#define QM_STATIC_VCL_FIELD_MAPPER(Name, Parent)                                                             \
    class Name : public Parent                                                                               \
    {                                                                                                        \
      public:                                                                                                \
        TqmFieldType EngineFieldType() const override;                                                       \
        TFieldType VclFieldType() const override;                                                            \
        uint16_t VclFieldSize() const override;                                                              \
                                                                                                             \
      protected:                                                                                             \
        TProc QumraToVcl() const override;                                                                   \
        TProc VclToQumra() const override;                                                                   \
    };
// Intermediate classes of the tree; they add nothing.
#define QM_ABSTRACT_VCL_FIELD_MAPPER(Name, Parent)                                                           \
    class Name : public Parent                                                                               \
    {                                                                                                        \
    };

QM_STATIC_VCL_FIELD_MAPPER(TqmBooleanVclFieldMapper, TqmStaticVclFieldMapper)
QM_ABSTRACT_VCL_FIELD_MAPPER(TqmBaseCharVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmAnsiCharVclFieldMapper, TqmBaseCharVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmWideCharVclFieldMapper, TqmBaseCharVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmByte8VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmWord16VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmWord32VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmAutoIncVclFieldMapper, TqmWord32VclFieldMapper)
// Read-only for the framework: writing raises 10502 "RecRev fields are read-only".
class TqmRecRevVclFieldMapper : public TqmWord32VclFieldMapper
{
  public:
    TqmFieldType EngineFieldType() const override;
    void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                       TFieldAttributes& aAttributes, uint16_t& aSize) const override;

  protected:
    TProc VclToQumra() const override;
};
QM_STATIC_VCL_FIELD_MAPPER(TqmInt8VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmInt16VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmInt32VclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmInt64VclFieldMapper, TqmStaticVclFieldMapper)
QM_ABSTRACT_VCL_FIELD_MAPPER(TqmBaseBlobVclFieldMapper, TqmInt64VclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmBlobVclFieldMapper, TqmBaseBlobVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmMemoVclFieldMapper, TqmBaseBlobVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmWideMemoVclFieldMapper, TqmMemoVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmGraphicVclFieldMapper, TqmBaseBlobVclFieldMapper)
QM_ABSTRACT_VCL_FIELD_MAPPER(TqmBaseFloatVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmSingleVclFieldMapper, TqmBaseFloatVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmDoubleVclFieldMapper, TqmBaseFloatVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmExtendedVclFieldMapper, TqmBaseFloatVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmCurrencyVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmGuidVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmDateVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmTimeVclFieldMapper, TqmStaticVclFieldMapper)
QM_ABSTRACT_VCL_FIELD_MAPPER(TqmBaseDateTimeVclFieldMapper, TqmStaticVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmDateTimeVclFieldMapper, TqmBaseDateTimeVclFieldMapper)
QM_STATIC_VCL_FIELD_MAPPER(TqmIntervalVclFieldMapper, TqmBaseDateTimeVclFieldMapper)
#undef QM_STATIC_VCL_FIELD_MAPPER
#undef QM_ABSTRACT_VCL_FIELD_MAPPER

// ---------------------------------------------------------------------------------------------------
// Mappers with one object per field, made from the field descriptor.

class TqmInstantiatedVclFieldMapper : public TqmBaseVclFieldMapper
{
  public:
    virtual TFieldType VclFieldType() const = 0;
    virtual uint16_t VclFieldSize() const { return 0; }

    void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                       TFieldAttributes& aAttributes, uint16_t& aSize) const override;
    TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                               TqmVclMapperMethod& aQumraToVcl,
                                               TqmVclMapperMethod& aVclToQumra) const override;
    TFieldType MapEngineToParam(TqmFieldType) const override { return VclFieldType(); }
    // Precision and decimals swap places: units := Precision, decimals := Size.
    TqmFieldDescriptor* AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                            const TFieldDef& aFieldDef) const override;

  protected:
    // The virtual constructor: a mapper object for the field.
    virtual TqmInstantiatedVclFieldMapper* Create(TqmFieldDescriptor& aFieldDescriptor) const = 0;
    virtual TProc QumraToVcl() const = 0;
    virtual TProc VclToQumra() const = 0;
};

// qmtBCD: a 64-bit integer of ten-thousandths; the framework's TBcd is normalised to the field's
// precision and decimals on the way in unless those are 20 and 4.
class TqmBcdVclFieldMapper : public TqmInstantiatedVclFieldMapper
{
  public:
    TqmBcdVclFieldMapper() = default;
    explicit TqmBcdVclFieldMapper(TqmFieldDescriptor& aFieldDescriptor);

    TqmFieldType EngineFieldType() const override { return qmtBCD; }
    TFieldType VclFieldType() const override { return ftBCD; }
    void MapQumraDataToVcl(const void* aFrom, void* aTo) const;
    void MapVclDataToQumra(const void* aFrom, void* aTo) const;

    int32_t bcdfmPrecision = 0;
    int32_t bcdfmDecimals = 0;
    bool bcdfmNeedNormalize = false;

  protected:
    TqmInstantiatedVclFieldMapper* Create(TqmFieldDescriptor& aFieldDescriptor) const override;
    TProc QumraToVcl() const override;
    TProc VclToQumra() const override;
};

// qmtFmtBCD: the first fdLength bytes of a TBcd.
class TqmFmtBcdVclFieldMapper : public TqmInstantiatedVclFieldMapper
{
  public:
    TqmFmtBcdVclFieldMapper() = default;
    explicit TqmFmtBcdVclFieldMapper(TqmFieldDescriptor& aFieldDescriptor);

    TqmFieldType EngineFieldType() const override { return qmtFmtBCD; }
    TFieldType VclFieldType() const override { return ftFMTBcd; }
    void MapQumraDataToVcl(const void* aFrom, void* aTo) const;
    void MapVclDataToQumra(const void* aFrom, void* aTo) const;

    int32_t fbfmPrecision = 0;
    int32_t fbfmDecimals = 0;
    int32_t fbfmLength = 0;

  protected:
    TqmInstantiatedVclFieldMapper* Create(TqmFieldDescriptor& aFieldDescriptor) const override;
    TProc QumraToVcl() const override;
    TProc VclToQumra() const override;
};

// ---------------------------------------------------------------------------------------------------
// Mappers with one object per field, made from the field's units.

class TqmVariableSizeVclFieldMapper : public TqmBaseVclFieldMapper
{
  public:
    explicit TqmVariableSizeVclFieldMapper(int32_t aUnits = 0) : vsvfmUnits(aUnits) {}

    virtual TFieldType VclFieldType() const = 0;
    // The units of a parameter of that framework size.
    virtual int UnitsFromParamSize(int aParamSize) const = 0;

    void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                       TFieldAttributes& aAttributes, uint16_t& aSize) const override;
    TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                               TqmVclMapperMethod& aQumraToVcl,
                                               TqmVclMapperMethod& aVclToQumra) const override;
    TFieldType MapEngineToParam(TqmFieldType) const override { return VclFieldType(); }

    int32_t vsvfmUnits;

  protected:
    virtual TqmVariableSizeVclFieldMapper* Create(int32_t aUnits) const = 0;
    virtual TProc QumraToVcl() const = 0;
    virtual TProc VclToQumra() const = 0;
    int UnitsForParam(int aParamSize) const override { return UnitsFromParamSize(aParamSize); }
};

class TqmByteArrayVclFieldMapper : public TqmVariableSizeVclFieldMapper
{
  public:
    using TqmVariableSizeVclFieldMapper::TqmVariableSizeVclFieldMapper;
    TqmFieldType EngineFieldType() const override { return qmtByteArray; }
    TFieldType VclFieldType() const override { return ftBytes; }
    int UnitsFromParamSize(int aParamSize) const override { return aParamSize; }
    void MapQumraDataToVcl(const void* aFrom, void* aTo) const;
    void MapVclDataToQumra(const void* aFrom, void* aTo) const;

  protected:
    TqmVariableSizeVclFieldMapper* Create(int32_t aUnits) const override;
    TProc QumraToVcl() const override;
    TProc VclToQumra() const override;
};

class TqmBasePaddingVclFieldMapper : public TqmVariableSizeVclFieldMapper
{
  public:
    using TqmVariableSizeVclFieldMapper::TqmVariableSizeVclFieldMapper;

    // Padding fields are fixed (faFixed) for the framework.
    void MapDescriptor(TqmFieldDescriptor& aFieldDescriptor, TFieldType& aFieldType,
                       TFieldAttributes& aAttributes, uint16_t& aSize) const override;
    // The padded routines when the field's decimals (its padding length) are not 0.
    TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                               TqmVclMapperMethod& aQumraToVcl,
                                               TqmVclMapperMethod& aVclToQumra) const override;
    // A fixed definition (ftFixedChar or faFixed) pads to its full length.
    TqmFieldDescriptor* AddFieldForFieldDef(TqmFieldsDescriptor& aFieldsDescriptor,
                                            const TFieldDef& aFieldDef) const override;

    uint16_t bpvfmPadding = 0;

  protected:
    virtual TProc QumraToVclPadded() const = 0;
    virtual TProc VclToQumraPadded() const = 0;
};

// Single-byte strings. The storage side may use another code page than the client: then, while the
// bound framework field's Transliterate is set, the translating routines convert between the two.
class TqmBaseStringVclFieldMapper : public TqmBasePaddingVclFieldMapper
{
  public:
    using TqmBasePaddingVclFieldMapper::TqmBasePaddingVclFieldMapper;

    TFieldType VclFieldType() const override { return ftString; }
    // The framework counts the terminator.
    int UnitsFromParamSize(int aParamSize) const override { return aParamSize - 1; }
    TqmBaseVclFieldMapper* CreateMapperMethods(TqmFieldDescriptor& aFieldDescriptor,
                                               TqmVclMapperMethod& aQumraToVcl,
                                               TqmVclMapperMethod& aVclToQumra) const override;
    void Bind(TField* aField) override;

    void MapQumraDataToVcl(const void* aFrom, void* aTo) const;
    void MapVclDataToQumra(const void* aFrom, void* aTo) const;
    void MapQumraDataToVclPadded(const void* aFrom, void* aTo) const;
    void MapVclDataToQumraPadded(const void* aFrom, void* aTo) const;
    void MapQumraDataToVclTranslate(const void* aFrom, void* aTo) const;
    void MapVclDataToQumraTranslate(const void* aFrom, void* aTo) const;
    void MapQumraDataToVclTranslatePadded(const void* aFrom, void* aTo) const;
    void MapVclDataToQumraTranslatePadded(const void* aFrom, void* aTo) const;

    // The text aMethod writes to aField's buffer for the stored field at aFrom while aField does not
    // transliterate, in place and without its terminator (so up to the first NUL); false when aMethod
    // pads, translates or is no string routine (then only the buffer has the text). Scans read a text
    // per record.
    static bool UntranslatedText(const TqmVclMapperMethod& aMethod, const TField& aField, const void* aFrom,
                                 std::string_view& aText);
    // The most bytes of the text UntranslatedText gives for aMethod when that text is the stored bytes
    // up to their first NUL, whatever the field; -1 otherwise.
    static int32_t PlainStoredTextUnits(const TqmVclMapperMethod& aMethod);

    TStringField* bsvfmField = nullptr;
    uint16_t bsvfmStorageCodepage = 0;

  protected:
    // The class name that errors of the translating routines show.
    virtual std::u16string_view MapperName() const = 0;
    // The stored text's bytes (at most units) and the stored form of at most units bytes.
    virtual std::string_view StoredText(const void* aFrom) const = 0;
    // The stored text up to its first NUL.
    virtual std::string_view StoredTextToNul(const void* aFrom) const = 0;
    virtual void StoreText(std::string_view aText, void* aTo) const = 0;

    TProc QumraToVcl() const override;
    TProc VclToQumra() const override;
    TProc QumraToVclPadded() const override;
    TProc VclToQumraPadded() const override;

  private:
    bool Translating() const;
    // The framework text converted to the storage code page and stored; aPadded drops trailing blanks.
    void StoreTranslated(const void* aFrom, void* aTo, bool aPadded, std::u16string_view aRoutine) const;
};

class TqmShortStringVclFieldMapper : public TqmBaseStringVclFieldMapper
{
  public:
    using TqmBaseStringVclFieldMapper::TqmBaseStringVclFieldMapper;
    TqmFieldType EngineFieldType() const override { return qmtShortString; }

  protected:
    std::u16string_view MapperName() const override { return u"TqmShortStringVclFieldMapper"; }
    TqmVariableSizeVclFieldMapper* Create(int32_t aUnits) const override;
    std::string_view StoredText(const void* aFrom) const override;
    std::string_view StoredTextToNul(const void* aFrom) const override;
    void StoreText(std::string_view aText, void* aTo) const override;
};

class TqmNullStringVclFieldMapper : public TqmBaseStringVclFieldMapper
{
  public:
    using TqmBaseStringVclFieldMapper::TqmBaseStringVclFieldMapper;
    TqmFieldType EngineFieldType() const override { return qmtNullString; }

  protected:
    std::u16string_view MapperName() const override { return u"TqmNullStringVclFieldMapper"; }
    TqmVariableSizeVclFieldMapper* Create(int32_t aUnits) const override;
    std::string_view StoredText(const void* aFrom) const override;
    std::string_view StoredTextToNul(const void* aFrom) const override;
    void StoreText(std::string_view aText, void* aTo) const override;
};

class TqmWideStringVclFieldMapper : public TqmBasePaddingVclFieldMapper
{
  public:
    using TqmBasePaddingVclFieldMapper::TqmBasePaddingVclFieldMapper;
    TqmFieldType EngineFieldType() const override { return qmtWideString; }
    TFieldType VclFieldType() const override { return ftWideString; }
    // Bytes to characters, less the terminator.
    int UnitsFromParamSize(int aParamSize) const override { return aParamSize / 2 - 1; }

    void MapQumraDataToVcl(const void* aFrom, void* aTo) const;
    void MapVclDataToQumra(const void* aFrom, void* aTo) const;
    void MapQumraDataToVclPadded(const void* aFrom, void* aTo) const;
    void MapVclDataToQumraPadded(const void* aFrom, void* aTo) const;

  protected:
    TqmVariableSizeVclFieldMapper* Create(int32_t aUnits) const override;
    TProc QumraToVcl() const override;
    TProc VclToQumra() const override;
    TProc QumraToVclPadded() const override;
    TProc VclToQumraPadded() const override;
};

} // namespace qm
