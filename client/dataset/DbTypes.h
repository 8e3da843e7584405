#pragma once
// The dataset framework's value types: field types and kinds, dataset states and data events, the small
// option sets (field attributes, index, locate and filter options), parameter kinds, record-fetch modes
// and bookmark flags. The ordinals are the ones stored forms and the engine exchange depend on (field
// types index the mapper tables, parameter kinds travel as bytes, bookmark flags live in record buffers).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qm
{

// A set of up to 64 members of a small enumeration.
template <class E> class TSmallSet
{
  public:
    constexpr TSmallSet() = default;
    constexpr TSmallSet(std::initializer_list<E> aMembers)
    {
        for (E m : aMembers)
            fBits |= Bit(m);
    }
    constexpr bool Contains(E aMember) const { return (fBits & Bit(aMember)) != 0; }
    constexpr bool Empty() const { return fBits == 0; }
    constexpr TSmallSet& Include(E aMember)
    {
        fBits |= Bit(aMember);
        return *this;
    }
    constexpr TSmallSet& Exclude(E aMember)
    {
        fBits &= ~Bit(aMember);
        return *this;
    }
    constexpr TSmallSet operator+(TSmallSet aOther) const { return FromBits(fBits | aOther.fBits); }
    constexpr TSmallSet operator-(TSmallSet aOther) const { return FromBits(fBits & ~aOther.fBits); }
    constexpr uint64_t Bits() const { return fBits; }
    static constexpr TSmallSet FromBits(uint64_t aBits)
    {
        TSmallSet s;
        s.fBits = aBits;
        return s;
    }
    friend constexpr bool operator==(TSmallSet, TSmallSet) = default;

  private:
    static constexpr uint64_t Bit(E aMember) { return uint64_t(1) << unsigned(aMember); }
    uint64_t fBits = 0;
};

// ---------------------------------------------------------------------------------------------------
// Field types

enum TFieldType : uint8_t
{
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
    ftFixedWideChar,
    ftWideMemo,
    ftOraTimeStamp,
    ftOraInterval,
    ftLongWord,
    ftShortint,
    ftByte,
    ftExtended,
    ftConnection,
    ftParams,
    ftStream,
    ftTimeStampOffset,
    ftObject,
    ftSingle,
};
inline constexpr int FieldTypeCount = ftSingle + 1;
static_assert(FieldTypeCount == 52);

// The type names messages show ("ftCursor").
inline constexpr std::array<std::u16string_view, FieldTypeCount> FieldTypeNames = {
    u"ftUnknown",      u"ftString",      u"ftSmallint", u"ftInteger",       u"ftWord",
    u"ftBoolean",      u"ftFloat",       u"ftCurrency", u"ftBCD",           u"ftDate",
    u"ftTime",         u"ftDateTime",    u"ftBytes",    u"ftVarBytes",      u"ftAutoInc",
    u"ftBlob",         u"ftMemo",        u"ftGraphic",  u"ftFmtMemo",       u"ftParadoxOle",
    u"ftDBaseOle",     u"ftTypedBinary", u"ftCursor",   u"ftFixedChar",     u"ftWideString",
    u"ftLargeint",     u"ftADT",         u"ftArray",    u"ftReference",     u"ftDataSet",
    u"ftOraBlob",      u"ftOraClob",     u"ftVariant",  u"ftInterface",     u"ftIDispatch",
    u"ftGuid",         u"ftTimeStamp",   u"ftFMTBcd",   u"ftFixedWideChar", u"ftWideMemo",
    u"ftOraTimeStamp", u"ftOraInterval", u"ftLongWord", u"ftShortint",      u"ftByte",
    u"ftExtended",     u"ftConnection",  u"ftParams",   u"ftStream",        u"ftTimeStampOffset",
    u"ftObject",       u"ftSingle",
};

// The names the field classes show in conversion errors ("String", "Integer").
inline constexpr std::array<std::u16string_view, FieldTypeCount> FieldTypeDisplayNames = {
    u"Unknown",    u"String",          u"SmallInt",      u"Integer",     u"Word",         u"Boolean",
    u"Float",      u"Currency",        u"BCD",           u"Date",        u"Time",         u"DateTime",
    u"Bytes",      u"VarBytes",        u"AutoInc",       u"Blob",        u"Memo",         u"Graphic",
    u"FmtMemo",    u"ParadoxOle",      u"dBASEOle",      u"TypedBinary", u"Cursor",       u"FixedChar",
    u"WideString", u"LargeInt",        u"ADT",           u"Array",       u"Reference",    u"DataSet",
    u"OraBlob",    u"OraClob",         u"Variant",       u"Interface",   u"IDispatch",    u"Guid",
    u"TimeStamp",  u"FMTBcd",          u"FixedWideChar", u"WideMemo",    u"OraTimeStamp", u"OraInterval",
    u"LongWord",   u"ShortInt",        u"Byte",          u"Extended",    u"Connection",   u"Params",
    u"Stream",     u"TimeStampOffset", u"Object",        u"Single",
};

using TFieldTypes = TSmallSet<TFieldType>;
inline constexpr TFieldTypes ftBlobTypes{ftBlob,     ftMemo,        ftGraphic, ftFmtMemo, ftParadoxOle,
                                         ftDBaseOle, ftTypedBinary, ftOraBlob, ftOraClob, ftWideMemo};
// Fields of these types compare as text in filters and keys.
inline constexpr TFieldTypes ftTextTypes{ftString, ftFixedChar, ftWideString};

enum TFieldKind : uint8_t
{
    fkData,
    fkCalculated,
    fkLookup,
    fkInternalCalc,
    fkAggregate,
};

enum TFieldAttribute : uint8_t
{
    faHiddenCol,
    faReadonly,
    faRequired,
    faLink,
    faUnNamed,
    faFixed,
};
using TFieldAttributes = TSmallSet<TFieldAttribute>;

// ---------------------------------------------------------------------------------------------------
// Datasets

enum TDataSetState : uint8_t
{
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};
using TDataSetStates = TSmallSet<TDataSetState>;
inline constexpr TDataSetStates dsEditModes{dsEdit, dsInsert, dsSetKey};
inline constexpr TDataSetStates dsWriteModes{dsEdit,   dsInsert,   dsSetKey,      dsCalcFields,
                                             dsFilter, dsNewValue, dsInternalCalc};

enum TDataEvent : uint8_t
{
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange,
};

// What GetRecord is asked for and what it answers.
enum TGetMode : uint8_t
{
    gmCurrent,
    gmNext,
    gmPrior,
};
enum TGetResult : uint8_t
{
    grOK,
    grBOF,
    grEOF,
    grError,
};

// Where a record buffer stands; stored as one byte in record buffers.
enum TBookmarkFlag : uint8_t
{
    bfCurrent,
    bfBOF,
    bfEOF,
    bfInserted,
};

enum TResyncModeItem : uint8_t
{
    rmExact,
    rmCenter,
};
using TResyncMode = TSmallSet<TResyncModeItem>;

// The answer of an error handler of Post, Edit and Delete.
enum TDataAction : uint8_t
{
    daFail,
    daAbort,
    daRetry,
};

enum TBlobStreamMode : uint8_t
{
    bmRead,
    bmWrite,
    bmReadWrite,
};

enum TLocateOption : uint8_t
{
    loCaseInsensitive,
    loPartialKey,
};
using TLocateOptions = TSmallSet<TLocateOption>;

enum TFilterOption : uint8_t
{
    foCaseInsensitive,
    foNoPartialCompare,
};
using TFilterOptions = TSmallSet<TFilterOption>;

enum TIndexOption : uint8_t
{
    ixPrimary,
    ixUnique,
    ixDescending,
    ixCaseInsensitive,
    ixExpression,
    ixNonMaintained,
};
using TIndexOptions = TSmallSet<TIndexOption>;

enum TParamType : uint8_t
{
    ptUnknown,
    ptInput,
    ptOutput,
    ptInputOutput,
    ptResult,
};

// A bookmark: opaque bytes of the dataset that made it.
using TBookmark = std::vector<uint8_t>;
// A record buffer of a dataset.
using TRecordBuffer = uint8_t*;

} // namespace qm
