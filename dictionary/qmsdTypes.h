#pragma once
// Storage field types: the enumeration, its name tables, parameter modes, storage compatibility and
// the width rule that turns a requested type, units and decimals into a field's stored length.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qm
{

// Stored in one byte; the value names are what a dictionary stream holds for a field's type.
enum TqmFieldType : std::uint8_t
{
    qmtBoolean,
    qmtChar,
    qmtWideChar,
    qmtByte,
    qmtWord16,
    qmtWord32,
    qmtInt8,
    qmtInt16,
    qmtInt32,
    qmtInt64,
    qmtAutoInc,
    qmtSingle,
    qmtDouble,
    qmtExtended,
    qmtCurrency,
    qmtDate,
    qmtTime,
    qmtDateTime,
    qmtInterval,
    qmtBlob,
    qmtBlobMemo,
    qmtBlobGraphic,
    qmtByteArray,
    qmtShortString,
    qmtNullString,
    qmtWideString,
    qmtRecRev,
    qmtGuid,
    qmtBCD,
    qmtBlobWideMemo,
    qmtFmtBCD,
};

inline constexpr int qmFieldTypeCount = qmtFmtBCD + 1;

// Set of field types.
struct TqmFieldTypes
{
    std::uint32_t Bits = 0;

    constexpr TqmFieldTypes() = default;
    constexpr TqmFieldTypes(std::initializer_list<TqmFieldType> aTypes)
    {
        for (TqmFieldType t : aTypes)
            Bits |= std::uint32_t(1) << t;
    }
    constexpr bool Contains(TqmFieldType aType) const
    {
        return unsigned(aType) < unsigned(qmFieldTypeCount) && (Bits >> aType) & 1u;
    }
    friend constexpr bool operator==(const TqmFieldTypes&, const TqmFieldTypes&) = default;
};

// Fields of these types hold an 8-byte BLOB reference; the value lives in the table's BLOB storage.
inline constexpr TqmFieldTypes qmBlobFieldTypes{qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo};
inline constexpr TqmFieldTypes qmStringFieldTypes{qmtShortString, qmtNullString, qmtWideString};
// Types whose units give the width.
inline constexpr TqmFieldTypes qmSizedFieldTypes{qmtByteArray, qmtShortString, qmtNullString, qmtWideString};
// Types whose sort order depends on a locale.
inline constexpr TqmFieldTypes qmTextFieldTypes{qmtChar,       qmtWideChar,   qmtBlobMemo,    qmtShortString,
                                                qmtNullString, qmtWideString, qmtBlobWideMemo};

// Display names, used in messages.
inline constexpr std::array<std::u16string_view, qmFieldTypeCount> qmFieldTypeNames = {
    u"Boolean",       u"Char",       u"Wide Char", u"Byte",         u"Word16",     u"Word32",
    u"Int8",          u"Int16",      u"Int32",     u"Int64",        u"AutoInc",    u"Single",
    u"Double",        u"Extended",   u"Currency",  u"Date",         u"Time",       u"DateTime",
    u"Interval",      u"BLOB",       u"BLOB Memo", u"BLOB Graphic", u"Byte Array", u"ShortString",
    u"NullString",    u"WideString", u"RecRev",    u"GUID",         u"BCD",        u"BLOB Wide Memo",
    u"Formatted BCD",
};

// Per type: type constant name, SQL name, SQL variant name.
inline constexpr std::array<std::array<std::u16string_view, 3>, qmFieldTypeCount> qmFieldTypeSqlNames = {{
    {u"qmtBoolean", u"BOOLEAN", u"BOOLEAN"},
    {u"qmtChar", u"SINGLECHAR", u"SINGLECHAR"},
    {u"qmtWideChar", u"NSINGLECHAR", u"NSINGLECHAR"},
    {u"qmtByte", u"BYTE", u"BYTE"},
    {u"qmtWord16", u"WORD", u"WORD"},
    {u"qmtWord32", u"DWORD", u"DWORD"},
    {u"qmtInt8", u"SHORTINT", u"SHORTINT"},
    {u"qmtInt16", u"SMALLINT", u"SMALLINT"},
    {u"qmtInt32", u"INTEGER", u"INTEGER"},
    {u"qmtInt64", u"BIGINT", u"BIGINT"},
    {u"qmtAutoInc", u"AUTOINC", u"AUTOINC"},
    {u"qmtSingle", u"FLOAT", u"FLOAT"},
    {u"qmtDouble", u"DOUBLE PRECISION", u"DOUBLE PRECISION"},
    {u"qmtExtended", u"EXTENDED", u"EXTENDED"},
    {u"qmtCurrency", u"MONEY", u"MONEY"},
    {u"qmtDate", u"DATE", u"DATE"},
    {u"qmtTime", u"TIME", u"TIME"},
    {u"qmtDateTime", u"TIMESTAMP", u"TIMESTAMP"},
    {u"qmtInterval", u"", u""},
    {u"qmtBLOB", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT"},
    {u"qmtBLOBMemo", u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT"},
    {u"qmtBLOBGraphic", u"IMAGE", u"IMAGE"},
    {u"qmtByteArray", u"BYTEARRAY", u"BYTEARRAY"},
    {u"qmtShortString", u"SHORTSTRING", u"SHORTSTRING"},
    {u"qmtNullString", u"CHARACTER", u"CHARACTER VARYING"},
    {u"qmtWideString", u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING"},
    {u"qmtRecRev", u"RECREV", u"RECREV"},
    {u"qmtGUID", u"GUID", u"GUID"},
    {u"qmtBCD", u"DECIMAL", u"DECIMAL"},
    {u"qmtBLOBWideMemo", u"NATIONAL CHARACTER LARGE OBJECT", u"NATIONAL CHARACTER LARGE OBJECT"},
    {u"qmtFmtBCD", u"DECIMAL", u"DECIMAL"},
}};

// Mode of a stored-procedure or statement parameter.
enum TqmParamType : std::uint8_t
{
    qmptUnknown,
    qmptInput,
    qmptOutput,
    qmptInputOutput,
    qmptResult,
};

inline constexpr int qmParamTypeCount = qmptResult + 1;

inline constexpr std::array<std::u16string_view, qmParamTypeCount> qmParamTypeSqlNames = {
    u"", u"IN", u"OUT", u"INOUT", u"RESULT",
};

// Types with the same storage meaning: the diagonal, and within each group below in both directions.
inline constexpr std::array<std::array<bool, qmFieldTypeCount>, qmFieldTypeCount> qmFieldTypeCompatible = []
{
    std::array<std::array<bool, qmFieldTypeCount>, qmFieldTypeCount> table{};
    const TqmFieldTypes groups[] = {
        {qmtWord32, qmtAutoInc, qmtRecRev},                      // unsigned 32-bit counters
        {qmtCurrency, qmtBCD, qmtFmtBCD},                        // fixed-point money
        {qmtDateTime, qmtInterval},                              // 8-byte time stamps
        {qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo}, // BLOB references
    };
    for (int a = 0; a < qmFieldTypeCount; ++a)
    {
        table[a][a] = true;
        for (const TqmFieldTypes& g : groups)
            if (g.Contains(TqmFieldType(a)))
                for (int b = 0; b < qmFieldTypeCount; ++b)
                    if (g.Contains(TqmFieldType(b))) table[a][b] = true;
    }
    return table;
}();

// SQL type name to field type, ignoring case. "CHARACTER VARYING" and "CHARACTER" give qmtNullString,
// "DECIMAL" gives qmtBCD, the empty name gives qmtInterval. An unknown name raises code 8712.
TqmFieldType FieldTypeFromSqlName(std::u16string_view aName);

// Parameter keyword to mode, ignoring case; anything else gives qmptUnknown.
TqmParamType ParamTypeFromSqlName(std::u16string_view aName);

// The value name of a type ("qmtBoolean"), as a dictionary stream stores it; empty for an ordinal
// outside the enumeration.
std::u16string_view qmFieldTypeValueName(TqmFieldType aType);
// The type a value name stands for, ignoring case; nothing for a name that is none of the 31.
std::optional<TqmFieldType> qmFieldTypeFromValueName(std::u16string_view aName);

// The width rule: normalises units and decimals of a requested type, gives the stored length in bytes,
// and clears the required flag of auto-increment and record-revision fields. Never fails. A type
// ordinal outside the enumeration leaves everything, aLength included, as it was.
void SetupField(TqmFieldType aType, int& aUnits, int& aDecPl, bool& aRequired, int& aLength);

// ---------------------------------------------------------------------------------------------------
// Table locks

// What a lock request asks for.
enum TqmLockRequestType : std::uint8_t
{
    lrtRecordLock,
    lrtReadLock,
    lrtWriteLock,
};

// The answer to a lock request: the first two grant it, every other one refuses it and names the
// conflict.
enum TqmLockResult : std::uint8_t
{
    lrGrantedNew,
    lrGrantedExisting,
    lrConflictUnknown,
    lrConflictCursorWriteLock,
    lrConflictCursorReadLockSingle,
    lrConflictCursorReadLockMultiple,
    lrConflictCursorRecordLockSingle,
    lrConflictCursorRecordLockMultiple,
    lrConflictTransaction,
};

constexpr bool qmLockGranted(TqmLockResult aResult)
{
    return aResult == lrGrantedNew || aResult == lrGrantedExisting;
}

// Whether a lock exists, seen from one cursor.
enum TqmLockPresent : std::uint8_t
{
    lpNotAtAll,
    lpYesByUs,
    lpYesByAnother,
};

// The value names ("lrtReadLock", "lrGrantedNew", "lpYesByUs"); empty outside the enumeration.
std::u16string_view qmLockRequestTypeName(TqmLockRequestType aType);
std::u16string_view qmLockResultName(TqmLockResult aResult);
std::u16string_view qmLockPresentName(TqmLockPresent aPresent);

// The answer of a record iteration callback: rirStop ends the scan.
enum TqmRecordIteratorResult : std::uint8_t
{
    rirContinue,
    rirStop,
};
// Called for every record a scan reaches, with its reference number (0 where records have none).
using TqmRecordIterator =
    std::function<TqmRecordIteratorResult(void* aCookie, std::int64_t aRefNr, std::uint8_t* aRecord)>;

// ---------------------------------------------------------------------------------------------------
// Index searches and positions, shared by the index engines, the cursors and their clients.

// How a key search positions (the "Any" forms need not land on the first of equal keys).
enum TqmSearchKeyAction : std::uint8_t
{
    skaEqualFirst,
    skaGreaterEqual,
    skaGreater,
    skaEqualLast,
    skaSmallerEqual,
    skaSmaller,
    skaAnyEqual,
    skaAnyGreaterEqual,
    skaAnyGreater,
    skaAnySmallerEqual,
    skaAnySmaller,
};

// Where an index path stands.
enum TqmIndexPathPosition : std::uint8_t
{
    ippUnknown,
    ippBof,
    ippOnCrackBefore,
    ippOnCrackAfter,
    ippOnKey,
    ippEof,
};

// The answer of a key iteration callback: kirSkipKey passes over the key's record; kirSkipGroup passes
// over it and over every following key equal to it in the walk's group fields (the iteration's
// aGroupFields leading key fields, 0: the whole key), found by a search rather than step by step.
enum TqmKeyIteratorResult : std::uint8_t
{
    kirContinue,
    kirSkipKey,
    kirStop,
    kirSkipGroup,
};
// Called for every key an index scan reaches, with its record's reference number.
using TqmKeyIterator =
    std::function<TqmKeyIteratorResult(void* aCookie, std::int64_t aRefNr, std::uint8_t* aKey)>;

} // namespace qm
