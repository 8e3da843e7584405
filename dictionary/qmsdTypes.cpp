/*
 * Translates between names and the field type, parameter mode and lock enumerations, and works out
 * a field's stored length from its type, units and decimals. The name tables are indexed by
 * ordinal, so their rows must stay in the order of the enumerators. Searches by name scan a table
 * from the start and ignore ASCII letter case, while searches by value check the range before
 * indexing. SetupField corrects its arguments in place, and no function here keeps state between
 * calls.
 */
#include "dictionary/qmsdTypes.h"

#include "foundation/qmllException.h"

#include <climits>

namespace qm
{

namespace
{

// The value names of the enumeration, exactly as streams store them.
constexpr std::array<std::u16string_view, qmFieldTypeCount> kValueNames = {
    u"qmtBoolean",    u"qmtChar",        u"qmtWideChar",  u"qmtByte",        u"qmtWord16",
    u"qmtWord32",     u"qmtInt8",        u"qmtInt16",     u"qmtInt32",       u"qmtInt64",
    u"qmtAutoInc",    u"qmtSingle",      u"qmtDouble",    u"qmtExtended",    u"qmtCurrency",
    u"qmtDate",       u"qmtTime",        u"qmtDateTime",  u"qmtInterval",    u"qmtBlob",
    u"qmtBlobMemo",   u"qmtBlobGraphic", u"qmtByteArray", u"qmtShortString", u"qmtNullString",
    u"qmtWideString", u"qmtRecRev",      u"qmtGuid",      u"qmtBCD",         u"qmtBlobWideMemo",
    u"qmtFmtBCD",
};

char16_t AsciiUpper(char16_t c)
{
    // Only a to z move, down by 32: u'q' (113) becomes u'Q' (81).
    return c >= u'a' && c <= u'z' ? char16_t(c - (u'a' - u'A')) : c;
}

// Type and keyword names are plain ASCII; other characters only match themselves.
bool SameText(std::u16string_view a, std::u16string_view b)
{
    // Rules out prefix matches and keeps b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

// An unknown SQL type name: code 8712, "Could not find object.", with no message of its own.
[[noreturn]] void RaiseObjectNotFound()
{
    throw EqmBaseException(8712);
}

// A width outside 1 to aMax is replaced by aMax, not moved to the nearest bound: with aMax 10, 7
// stays 7, while 0, -3 and 12 all become 10.
int KeptOrDefault(int aUnits, int aMax)
{
    return aUnits >= 1 && aUnits <= aMax ? aUnits : aMax;
}

} // namespace

TqmFieldType FieldTypeFromSqlName(std::u16string_view aName)
{
    // Rows in ordinal order, SQL name before variant name: the first type to carry a name owns it,
    // so "DECIMAL" stays with qmtBCD.
    for (int t = 0; t < qmFieldTypeCount; ++t)
        if (SameText(aName, qmFieldTypeSqlNames[t][1]) || SameText(aName, qmFieldTypeSqlNames[t][2]))
            return TqmFieldType(t);
    RaiseObjectNotFound();
}

TqmParamType ParamTypeFromSqlName(std::u16string_view aName)
{
    for (int p = 0; p < qmParamTypeCount; ++p)
        if (SameText(aName, qmParamTypeSqlNames[p])) return TqmParamType(p);
    // An unknown keyword is an ordinary result here, whereas FieldTypeFromSqlName raises for an
    // unknown name.
    return qmptUnknown;
}

std::u16string_view qmFieldTypeValueName(TqmFieldType aType)
{
    // The range check covers ordinals that a cast can produce: 30 is the last with a name, and 31
    // gives an empty view.
    return unsigned(aType) < unsigned(qmFieldTypeCount) ? kValueNames[aType] : std::u16string_view();
}

std::optional<TqmFieldType> qmFieldTypeFromValueName(std::u16string_view aName)
{
    for (int t = 0; t < qmFieldTypeCount; ++t)
        if (SameText(aName, kValueNames[t])) return TqmFieldType(t);
    // The caller decides what an unknown name means; nothing is raised.
    return std::nullopt;
}

void SetupField(TqmFieldType aType, int& aUnits, int& aDecPl, bool& aRequired, int& aLength)
{
    // The flag is only ever cleared; for other types the caller's value stands.
    if (aType == qmtAutoInc || aType == qmtRecRev) aRequired = false;

    switch (aType)
    {
    case qmtBoolean:
        aLength = 1;
        aUnits = 0;
        aDecPl = 0;
        break;
    case qmtChar:
        aLength = 1;
        aUnits = 1;
        aDecPl = 0;
        break;
    case qmtWideChar:
        aLength = 2;
        aUnits = 1;
        aDecPl = 0;
        break;
    case qmtByte:
    case qmtInt8:
        aLength = 1;
        // Three digits are enough for 255, the largest byte value; likewise 5 below covers 65535
        // and 10 covers 4294967295.
        aUnits = KeptOrDefault(aUnits, 3);
        aDecPl = 0;
        break;
    case qmtWord16:
    case qmtInt16:
        aLength = 2;
        aUnits = KeptOrDefault(aUnits, 5);
        aDecPl = 0;
        break;
    case qmtWord32:
    case qmtInt32:
        aLength = 4;
        aUnits = KeptOrDefault(aUnits, 10);
        aDecPl = 0;
        break;
    case qmtInt64:
        aLength = 8;
        aUnits = KeptOrDefault(aUnits, 20);
        aDecPl = 0;
        break;
    case qmtAutoInc:
    case qmtRecRev:
        aLength = 4;
        aUnits = 10;
        aDecPl = 0;
        break;
    case qmtSingle:
        // For the three floating-point types only the length is set; units and decimals stay as
        // the caller gave them.
        aLength = 4;
        break;
    case qmtDouble:
        aLength = 8;
        break;
    case qmtExtended:
        aLength = 10;
        break;
    case qmtCurrency:
    case qmtBCD:
    {
        aLength = 8;
        // Decimals are settled first because both limits on the units depend on them. With 7
        // decimals the value becomes 4 and the largest width 20; with 2 decimals it is 18.
        if (aDecPl < 0 || aDecPl > 4) aDecPl = 4;
        const int maxUnits = 16 + aDecPl;
        if (aUnits <= 0 || aUnits > maxUnits) aUnits = maxUnits;
        // Leaves at least one digit before the decimal point: 2 units with 2 decimals become 3
        // units.
        if (aUnits <= aDecPl) aUnits = aDecPl + 1;
        break;
    }
    case qmtDate:
    case qmtTime:
        aLength = 4;
        aUnits = 0;
        aDecPl = 0;
        break;
    case qmtDateTime:
    case qmtInterval:
    case qmtBlob:
    case qmtBlobMemo:
    case qmtBlobGraphic:
    case qmtBlobWideMemo:
        aLength = 8;
        aUnits = 0;
        aDecPl = 0;
        break;
    case qmtByteArray:
        // One byte per unit, without the extra character that the string types below add.
        aLength = aUnits;
        aDecPl = 0;
        break;
    case qmtShortString:
        // The cap precedes the length, so a requested width of 300 gives 255 units and 256 bytes.
        if (aUnits > 255) aUnits = 255;
        aLength = aUnits + 1;
        // A positive decimals value is replaced by the final width, so 5 decimals on 20 units
        // become 20; zero or less is kept.
        if (aDecPl > 0) aDecPl = aUnits;
        break;
    case qmtNullString:
        // No upper bound of its own, but the length must stay a 32-bit count of bytes.
        if (aUnits > INT_MAX - 1) aUnits = INT_MAX - 1;
        // Cannot overflow after the cap: the largest width gives exactly INT_MAX.
        aLength = aUnits + 1;
        if (aDecPl > 0) aDecPl = aUnits;
        break;
    case qmtWideString:
    {
        // As above: at most as many characters as (units + 1) × 2 bytes can count; a negative width
        // (refused by the field check) gets a length clamped the same way.
        if (aUnits > INT_MAX / 2 - 1) aUnits = INT_MAX / 2 - 1;
        // Two bytes per character plus one extra character: 10 units take 22 bytes. The 64-bit
        // product keeps a very negative width from overflowing before it is clamped.
        const long long length = (static_cast<long long>(aUnits) + 1) * 2;
        aLength = length < INT_MIN ? INT_MIN : int(length);
        if (aDecPl > 0) aDecPl = aUnits;
        break;
    }
    case qmtGuid:
        aLength = 16;
        aUnits = 0;
        aDecPl = 0;
        break;
    case qmtFmtBCD:
        if (aDecPl < 0)
            aDecPl = 0;
        else if (aDecPl > 63)
            aDecPl = 63;
        // Raising the units needs no upper check, since decimals are at most 63 by now and the
        // result is at most 64.
        if (aUnits <= aDecPl)
            aUnits = aDecPl + 1;
        else if (aUnits > 64)
            aUnits = 64;
        // Two digits share a byte, with an odd count rounded up, plus 2 bytes: 5 units take 5
        // bytes, 20 take 12 and 64 take 34.
        aLength = (aUnits + 1) / 2 + 2;
        break;
    default:
        // Not a type of the enumeration: nothing to set.
        break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Table locks

std::u16string_view qmLockRequestTypeName(TqmLockRequestType aType)
{
    // The returned views point at string literals, so they stay valid for the life of the program.
    static constexpr std::u16string_view kNames[] = {u"lrtRecordLock", u"lrtReadLock", u"lrtWriteLock"};
    return unsigned(aType) < std::size(kNames) ? kNames[aType] : std::u16string_view();
}

std::u16string_view qmLockResultName(TqmLockResult aResult)
{
    // The bound comes from the table itself, so an enumerator appended without a name here yields
    // an empty view instead of reading past the end.
    static constexpr std::u16string_view kNames[] = {
        u"lrGrantedNew",
        u"lrGrantedExisting",
        u"lrConflictUnknown",
        u"lrConflictCursorWriteLock",
        u"lrConflictCursorReadLockSingle",
        u"lrConflictCursorReadLockMultiple",
        u"lrConflictCursorRecordLockSingle",
        u"lrConflictCursorRecordLockMultiple",
        u"lrConflictTransaction",
    };
    return unsigned(aResult) < std::size(kNames) ? kNames[aResult] : std::u16string_view();
}

std::u16string_view qmLockPresentName(TqmLockPresent aPresent)
{
    // Position decides the name: ordinal 1 is lpYesByUs, so reordering the enumeration means
    // reordering this list.
    static constexpr std::u16string_view kNames[] = {u"lpNotAtAll", u"lpYesByUs", u"lpYesByAnother"};
    return unsigned(aPresent) < std::size(kNames) ? kNames[aPresent] : std::u16string_view();
}

} // namespace qm
