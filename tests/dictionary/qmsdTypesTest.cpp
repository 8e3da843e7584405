/*
 * Pins down the field type and parameter type tables and the SetupField rule by comparing them
 * with expected values written out by hand. kTypes holds one row of names per ordinal and drives
 * the name tests in both directions, while the group and compatibility tests work on ordinals
 * directly. SetupFieldTest feeds requested units, decimals and a required flag to SetupField and
 * checks what comes back. Both it and the sweep at the end run the rule a second time on its own
 * results, which must come out unchanged.
 */
#include "dictionary/qmsdTypes.h"

#include "foundation/qmllException.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace qm
{
namespace
{

// Turns names into UTF-8 for traces and failure messages; the comparisons themselves stay in
// UTF-16.
std::string U8(std::u16string_view s)
{
    return Utf16ToUtf8(s);
}

// Folds A to Z alone by adding 32, so 'I' (73) becomes 'i' (105) whatever the locale, and other
// characters stay as they are.
std::u16string Lower(std::u16string_view s)
{
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return r;
}

// The reverse of Lower, with the same limit to ASCII letters.
std::u16string Upper(std::u16string_view s)
{
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Names

struct TypeRow
{
    TqmFieldType Type;
    // The enumerator's own spelling, which qmFieldTypeFromValueName maps back to the type.
    const char16_t* ValueName;
    const char16_t* DisplayName;
    // Empty for qmtInterval, which is why looking up an empty SQL name finds that type.
    const char16_t* SqlName;
    // Differs from SqlName just for qmtNullString and qmtWideString, where VARYING is added.
    const char16_t* SqlVariantName;
    // Differs from ValueName in letter case alone, for the four BLOB types and the GUID:
    // qmtBlobMemo against qmtBLOBMemo, for example.
    const char16_t* ConstantName;
};

// One row per ordinal, in ordinal order.
const TypeRow kTypes[] = {
    {qmtBoolean, u"qmtBoolean", u"Boolean", u"BOOLEAN", u"BOOLEAN", u"qmtBoolean"},
    {qmtChar, u"qmtChar", u"Char", u"SINGLECHAR", u"SINGLECHAR", u"qmtChar"},
    {qmtWideChar, u"qmtWideChar", u"Wide Char", u"NSINGLECHAR", u"NSINGLECHAR", u"qmtWideChar"},
    {qmtByte, u"qmtByte", u"Byte", u"BYTE", u"BYTE", u"qmtByte"},
    {qmtWord16, u"qmtWord16", u"Word16", u"WORD", u"WORD", u"qmtWord16"},
    {qmtWord32, u"qmtWord32", u"Word32", u"DWORD", u"DWORD", u"qmtWord32"},
    {qmtInt8, u"qmtInt8", u"Int8", u"SHORTINT", u"SHORTINT", u"qmtInt8"},
    {qmtInt16, u"qmtInt16", u"Int16", u"SMALLINT", u"SMALLINT", u"qmtInt16"},
    {qmtInt32, u"qmtInt32", u"Int32", u"INTEGER", u"INTEGER", u"qmtInt32"},
    {qmtInt64, u"qmtInt64", u"Int64", u"BIGINT", u"BIGINT", u"qmtInt64"},
    {qmtAutoInc, u"qmtAutoInc", u"AutoInc", u"AUTOINC", u"AUTOINC", u"qmtAutoInc"},
    {qmtSingle, u"qmtSingle", u"Single", u"FLOAT", u"FLOAT", u"qmtSingle"},
    {qmtDouble, u"qmtDouble", u"Double", u"DOUBLE PRECISION", u"DOUBLE PRECISION", u"qmtDouble"},
    {qmtExtended, u"qmtExtended", u"Extended", u"EXTENDED", u"EXTENDED", u"qmtExtended"},
    {qmtCurrency, u"qmtCurrency", u"Currency", u"MONEY", u"MONEY", u"qmtCurrency"},
    {qmtDate, u"qmtDate", u"Date", u"DATE", u"DATE", u"qmtDate"},
    {qmtTime, u"qmtTime", u"Time", u"TIME", u"TIME", u"qmtTime"},
    {qmtDateTime, u"qmtDateTime", u"DateTime", u"TIMESTAMP", u"TIMESTAMP", u"qmtDateTime"},
    {qmtInterval, u"qmtInterval", u"Interval", u"", u"", u"qmtInterval"},
    {qmtBlob, u"qmtBlob", u"BLOB", u"BINARY LARGE OBJECT", u"BINARY LARGE OBJECT", u"qmtBLOB"},
    {qmtBlobMemo, u"qmtBlobMemo", u"BLOB Memo", u"CHARACTER LARGE OBJECT", u"CHARACTER LARGE OBJECT",
     u"qmtBLOBMemo"},
    {qmtBlobGraphic, u"qmtBlobGraphic", u"BLOB Graphic", u"IMAGE", u"IMAGE", u"qmtBLOBGraphic"},
    {qmtByteArray, u"qmtByteArray", u"Byte Array", u"BYTEARRAY", u"BYTEARRAY", u"qmtByteArray"},
    {qmtShortString, u"qmtShortString", u"ShortString", u"SHORTSTRING", u"SHORTSTRING", u"qmtShortString"},
    {qmtNullString, u"qmtNullString", u"NullString", u"CHARACTER", u"CHARACTER VARYING", u"qmtNullString"},
    {qmtWideString, u"qmtWideString", u"WideString", u"NATIONAL CHARACTER", u"NATIONAL CHARACTER VARYING",
     u"qmtWideString"},
    {qmtRecRev, u"qmtRecRev", u"RecRev", u"RECREV", u"RECREV", u"qmtRecRev"},
    {qmtGuid, u"qmtGuid", u"GUID", u"GUID", u"GUID", u"qmtGUID"},
    {qmtBCD, u"qmtBCD", u"BCD", u"DECIMAL", u"DECIMAL", u"qmtBCD"},
    {qmtBlobWideMemo, u"qmtBlobWideMemo", u"BLOB Wide Memo", u"NATIONAL CHARACTER LARGE OBJECT",
     u"NATIONAL CHARACTER LARGE OBJECT", u"qmtBLOBWideMemo"},
    {qmtFmtBCD, u"qmtFmtBCD", u"Formatted BCD", u"DECIMAL", u"DECIMAL", u"qmtFmtBCD"},
};
// The tests index kTypes with ordinals up to qmFieldTypeCount - 1, so a new type without a row
// must stop the build rather than read past the end.
static_assert(std::size(kTypes) == qmFieldTypeCount);
static_assert(sizeof(TqmFieldType) == 1 && sizeof(TqmParamType) == 1);

TEST(FieldTypeNames, EveryTypeHasItsOrdinalAndNames)
{
    for (int i = 0; i < qmFieldTypeCount; ++i)
    {
        const TypeRow& row = kTypes[i];
        SCOPED_TRACE(U8(row.ValueName));
        // Ties the row order to the enumeration. Without this, a row in the wrong place could make
        // the checks by index below compare names of different types.
        EXPECT_EQ(int(row.Type), i);
        EXPECT_EQ(qmFieldTypeValueName(row.Type), row.ValueName);
        EXPECT_EQ(qmFieldTypeNames[i], row.DisplayName);
        // Column 0 holds the constant's name, column 1 the plain SQL name and column 2 the variant
        // name.
        EXPECT_EQ(qmFieldTypeSqlNames[i][0], row.ConstantName);
        EXPECT_EQ(qmFieldTypeSqlNames[i][1], row.SqlName);
        EXPECT_EQ(qmFieldTypeSqlNames[i][2], row.SqlVariantName);
    }
}

TEST(FieldTypeNames, ValueNamesRoundTrip)
{
    for (const TypeRow& row : kTypes)
    {
        SCOPED_TRACE(U8(row.ValueName));
        const std::u16string_view name = qmFieldTypeValueName(row.Type);
        EXPECT_EQ(qmFieldTypeFromValueName(name), row.Type);
        // The enumeration's name lookup ignores case.
        EXPECT_EQ(qmFieldTypeFromValueName(Lower(name)), row.Type);
        // Upper also changes the prefix, so qmtInt32 is looked up as QMTINT32.
        EXPECT_EQ(qmFieldTypeFromValueName(Upper(name)), row.Type);
    }
}

TEST(FieldTypeNames, UnknownValueNames)
{
    // A match must cover the whole name: blanks at either end, a missing or extra character, and
    // display or SQL names are refused. U+0130, the dotted capital I, must not be folded to a
    // plain i. The last entry needs its explicit length of 9, because a view built from the
    // literal alone would end at the zero character and equal qmtInt32.
    const std::u16string_view unknown[] = {
        u"",
        u"qmt",
        u"Boolean",
        u"Int32",
        u"qmtInt32 ",
        u" qmtInt32",
        u"qmtInt3",
        u"qmtInt322",
        u"qmtVarChar",
        u"INTEGER",
        u"qmtFmtBCD2",
        u"qmt\u0130nt32",
        std::u16string_view(u"qmtInt32\0", 9),
    };
    for (std::u16string_view name : unknown)
        EXPECT_FALSE(qmFieldTypeFromValueName(name).has_value()) << U8(name);
    // The types occupy ordinals 0 to 30, so 31 is the first one outside. The answer is an empty
    // name, with no exception.
    EXPECT_TRUE(qmFieldTypeValueName(TqmFieldType(31)).empty());
    EXPECT_TRUE(qmFieldTypeValueName(TqmFieldType(255)).empty());
}

TEST(FieldTypeNames, SqlNameLookup)
{
    struct Case
    {
        std::u16string_view Name;
        TqmFieldType Expected;
    };
    // Both the plain and the VARYING names lead to the same string type, and case is ignored.
    // DECIMAL belongs to ordinals 28 and 30, qmtBCD and qmtFmtBCD, and the lookup answers with the
    // lower one, so a qmtFmtBCD field cannot be recovered from its SQL name.
    const Case cases[] = {
        {u"integer", qmtInt32},
        {u"Integer", qmtInt32},
        {u"CHARACTER VARYING", qmtNullString},
        {u"character varying", qmtNullString},
        {u"CHARACTER", qmtNullString},
        {u"National Character Varying", qmtWideString},
        {u"NATIONAL CHARACTER", qmtWideString},
        {u"DECIMAL", qmtBCD},
        {u"decimal", qmtBCD},
        {u"double precision", qmtDouble},
        {u"", qmtInterval},
        {u"nsinglechar", qmtWideChar},
        {u"Binary Large Object", qmtBlob},
        {u"national character large object", qmtBlobWideMemo},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FieldTypeFromSqlName(c.Name), c.Expected) << U8(c.Name);

    // Every type is found by its own SQL names, except the second owner of "DECIMAL".
    for (const TypeRow& row : kTypes)
    {
        const TqmFieldType expected = row.Type == qmtFmtBCD ? qmtBCD : row.Type;
        EXPECT_EQ(FieldTypeFromSqlName(row.SqlName), expected) << U8(row.SqlName);
        EXPECT_EQ(FieldTypeFromSqlName(row.SqlVariantName), expected) << U8(row.SqlVariantName);
    }
}

TEST(FieldTypeNames, UnknownSqlNamesRaiseObjectNotFound)
{
    const std::u16string_view unknown[] = {
        u"VARCHAR",  u"DOUBLE",       u"DOUBLE  PRECISION",
        u" INTEGER", u"INTEGER ",     u"CHARACTER VARYING ",
        u"INT",      u"Int32",        u"qmtInt32",
        u"NUMERIC",  u"\uFF29NTEGER", std::u16string_view(u"\0", 1),
    };
    for (std::u16string_view name : unknown)
    {
        SCOPED_TRACE(U8(name));
        try
        {
            FieldTypeFromSqlName(name);
            // Reached when the lookup returned normally, which would otherwise let the test pass
            // unnoticed.
            ADD_FAILURE() << "no exception";
        }
        catch (const Exception& e)
        {
            // The two numbers are one code, first in hexadecimal and then in decimal: 0x2208 is
            // 8712.
            EXPECT_EQ(e.Message(), u"QumraDB: Could not find object. [$2208/8712]");
        }
    }
}

TEST(ParamTypeNames, KeywordsAndLookup)
{
    // The array is indexed by the enumerators themselves, so these lines fix both the keywords and
    // their order.
    EXPECT_EQ(qmParamTypeSqlNames[qmptUnknown], u"");
    EXPECT_EQ(qmParamTypeSqlNames[qmptInput], u"IN");
    EXPECT_EQ(qmParamTypeSqlNames[qmptOutput], u"OUT");
    EXPECT_EQ(qmParamTypeSqlNames[qmptInputOutput], u"INOUT");
    EXPECT_EQ(qmParamTypeSqlNames[qmptResult], u"RESULT");

    struct Case
    {
        std::u16string_view Name;
        TqmParamType Expected;
    };
    // Unlike the field type lookup, an unknown keyword raises nothing and gives qmptUnknown. The
    // empty name gives the same value, so a caller cannot tell the two apart. INOUT must be one
    // word, since IN OUT with a blank is not recognised.
    const Case cases[] = {
        {u"IN", qmptInput},          {u"in", qmptInput},          {u"Out", qmptOutput},
        {u"inout", qmptInputOutput}, {u"INOUT", qmptInputOutput}, {u"result", qmptResult},
        {u"IN OUT", qmptUnknown},    {u"", qmptUnknown},          {u"INPUT", qmptUnknown},
        {u" IN", qmptUnknown},       {u"RETURNS", qmptUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParamTypeFromSqlName(c.Name), c.Expected) << U8(c.Name);
}

TEST(FieldTypeGroups, Members)
{
    struct Case
    {
        const char* Name;
        TqmFieldTypes Set;
        // Must be listed in ascending order, because the members are collected by rising ordinal
        // and the vectors are compared element by element.
        std::vector<int> Ordinals;
    };
    // The sets overlap on purpose. The sized types are the three string types 23 to 25 plus the
    // byte array, 22. The text types are those strings plus the two single characters, 1 and 2,
    // and the two memo types, 20 and 29, but not the plain or graphic BLOB, 19 and 21.
    const Case cases[] = {
        {"BLOB", qmBlobFieldTypes, {19, 20, 21, 29}},
        {"string", qmStringFieldTypes, {23, 24, 25}},
        {"sized", qmSizedFieldTypes, {22, 23, 24, 25}},
        {"text", qmTextFieldTypes, {1, 2, 20, 23, 24, 25, 29}},
    };
    for (const Case& c : cases)
    {
        std::vector<int> members;
        for (int t = 0; t < qmFieldTypeCount; ++t)
            if (c.Set.Contains(TqmFieldType(t))) members.push_back(t);
        EXPECT_EQ(members, c.Ordinals) << c.Name;
        // Ordinals beyond the last type must be answered with false, not treated as members.
        EXPECT_FALSE(c.Set.Contains(TqmFieldType(31)));
        EXPECT_FALSE(c.Set.Contains(TqmFieldType(255)));
    }
}

// ---------------------------------------------------------------------------------------------
// Storage compatibility

TEST(FieldTypeCompatible, WholeMatrix)
{
    // Row = type of one field, column = type of the other, both in ordinal order.
    const char* const expected[qmFieldTypeCount] = {
        "X..............................", //  0 Boolean
        ".X.............................", //  1 Char
        "..X............................", //  2 WideChar
        "...X...........................", //  3 Byte
        "....X..........................", //  4 Word16
        ".....X....X...............X....", //  5 Word32
        "......X........................", //  6 Int8
        ".......X.......................", //  7 Int16
        "........X......................", //  8 Int32
        ".........X.....................", //  9 Int64
        ".....X....X...............X....", // 10 AutoInc
        "...........X...................", // 11 Single
        "............X..................", // 12 Double
        ".............X.................", // 13 Extended
        "..............X.............X.X", // 14 Currency
        "...............X...............", // 15 Date
        "................X..............", // 16 Time
        ".................XX............", // 17 DateTime
        ".................XX............", // 18 Interval
        "...................XXX.......X.", // 19 Blob
        "...................XXX.......X.", // 20 BlobMemo
        "...................XXX.......X.", // 21 BlobGraphic
        "......................X........", // 22 ByteArray
        ".......................X.......", // 23 ShortString
        "........................X......", // 24 NullString
        ".........................X.....", // 25 WideString
        ".....X....X...............X....", // 26 RecRev
        "...........................X...", // 27 Guid
        "..............X.............X.X", // 28 BCD
        "...................XXX.......X.", // 29 BlobWideMemo
        "..............X.............X.X", // 30 FmtBCD
    };
    // Compares every pair in both directions. Besides each type with itself, the X marks form four
    // groups: 5, 10 and 26; 14, 28 and 30; 17 and 18; and 19, 20, 21 and 29. The three string
    // types are not compatible with one another.
    for (int a = 0; a < qmFieldTypeCount; ++a)
        for (int b = 0; b < qmFieldTypeCount; ++b)
            EXPECT_EQ(qmFieldTypeCompatible[a][b], expected[a][b] == 'X')
                << U8(qmFieldTypeValueName(TqmFieldType(a))) << " / "
                << U8(qmFieldTypeValueName(TqmFieldType(b)));

    // Repeats a few pairs by name, so they hold independently of the row layout above. Both
    // qmtInt32 and qmtWord32 take 4 bytes, yet they are not compatible: equal length is not
    // enough.
    EXPECT_TRUE(qmFieldTypeCompatible[qmtWord32][qmtAutoInc]);
    EXPECT_TRUE(qmFieldTypeCompatible[qmtAutoInc][qmtWord32]);
    EXPECT_FALSE(qmFieldTypeCompatible[qmtInt32][qmtWord32]);
    EXPECT_TRUE(qmFieldTypeCompatible[qmtBlobMemo][qmtBlobGraphic]);
}

// ---------------------------------------------------------------------------------------------
// The width rule

struct SetupCase
{
    TqmFieldType Type;
    // What the caller asks for. SetupField takes these by reference and replaces them with the
    // values it settles on.
    int Units, DecPl;
    bool Required;
    int ExpUnits, ExpDecPl;
    bool ExpRequired;
    // Storage length in bytes, which can differ from the units. A wide string takes (units + 1) *
    // 2: 10 units give 22, and 1073741822 units give 2147483646, while one unit more would need
    // 2147483648 and no longer fit an int. At the other end, INT_MIN units would come to
    // -4294967294, so the expected length stops at INT_MIN.
    int ExpLength;
};

// GoogleTest finds this function by argument lookup in the namespace and uses it to print the
// parameter, so a failing case shows its type and request instead of raw bytes.
void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << U8(qmFieldTypeValueName(c.Type)) << "(" << c.Units << "," << c.DecPl << "," << c.Required << ")";
}

// Holds no state of its own; the cases come from the suites instantiated below, grouped by kind of
// type.
class SetupFieldTest : public testing::TestWithParam<SetupCase>
{
};

TEST_P(SetupFieldTest, Normalises)
{
    const SetupCase& c = GetParam();
    // The odd starting length is not an expected result in any case, so a type whose length is
    // left unset shows up as a failure.
    int units = c.Units, decPl = c.DecPl, length = -12345;
    bool required = c.Required;
    SetupField(c.Type, units, decPl, required, length);
    EXPECT_EQ(units, c.ExpUnits);
    EXPECT_EQ(decPl, c.ExpDecPl);
    EXPECT_EQ(required, c.ExpRequired);
    EXPECT_EQ(length, c.ExpLength);

    // The field check re-runs the rule on stored values and expects no change.
    int units2 = units, decPl2 = decPl, length2 = -12345;
    bool required2 = required;
    // The second length starts from the marker again, so it has to be worked out anew rather than
    // carried over from the first run.
    SetupField(c.Type, units2, decPl2, required2, length2);
    EXPECT_EQ(units2, units);
    EXPECT_EQ(decPl2, decPl);
    EXPECT_EQ(required2, required);
    EXPECT_EQ(length2, length);
}

// For most of these types the request is ignored: a Boolean asked for 7 units and 3 decimals gets
// 0 and 0 with length 1, and a character always has 1 unit. The two engine-filled types get 10
// units and lose the required flag. The floating types are the exception, since even -3 units and
// 99 decimals come back untouched.
INSTANTIATE_TEST_SUITE_P(FixedTypes, SetupFieldTest,
                         testing::Values(SetupCase{qmtBoolean, 7, 3, true, 0, 0, true, 1},
                                         SetupCase{qmtChar, 9, 2, false, 1, 0, false, 1},
                                         SetupCase{qmtWideChar, 0, 0, true, 1, 0, true, 2},
                                         SetupCase{qmtDate, 5, 5, true, 0, 0, true, 4},
                                         SetupCase{qmtTime, -1, -1, false, 0, 0, false, 4},
                                         SetupCase{qmtDateTime, 3, 1, true, 0, 0, true, 8},
                                         SetupCase{qmtInterval, 3, 1, true, 0, 0, true, 8},
                                         SetupCase{qmtBlob, 100, 2, true, 0, 0, true, 8},
                                         SetupCase{qmtBlobMemo, 100, 2, false, 0, 0, false, 8},
                                         SetupCase{qmtBlobGraphic, 1, 0, false, 0, 0, false, 8},
                                         SetupCase{qmtBlobWideMemo, 1, 0, true, 0, 0, true, 8},
                                         SetupCase{qmtGuid, 38, 0, true, 0, 0, true, 16},
                                         // Never required, whatever is asked.
                                         SetupCase{qmtAutoInc, 3, 2, true, 10, 0, false, 4},
                                         SetupCase{qmtRecRev, 0, 0, true, 10, 0, false, 4},
                                         SetupCase{qmtAutoInc, 20, 0, false, 10, 0, false, 4},
                                         // Floating types keep units and decimals, without bounds.
                                         SetupCase{qmtSingle, -3, 99, true, -3, 99, true, 4},
                                         SetupCase{qmtDouble, 15, 2, false, 15, 2, false, 8},
                                         SetupCase{qmtExtended, 0, -7, false, 0, -7, false, 10}));

// Units from 1 up to the type's maximum are kept, and anything else becomes that maximum, not the
// nearest bound. The maximum is 3 for 1-byte types, 5 for 2-byte, 10 for 4-byte and 20 for 8-byte.
// So a Byte asked for 0 gets 3, an Int32 asked for 7 keeps 7 and one asked for 11 gets 10.
// Decimals become 0, and the length depends on the type alone.
INSTANTIATE_TEST_SUITE_P(IntegerWidths, SetupFieldTest,
                         testing::Values(SetupCase{qmtByte, 0, 2, false, 3, 0, false, 1},
                                         SetupCase{qmtByte, 1, 0, false, 1, 0, false, 1},
                                         SetupCase{qmtInt8, 3, 0, true, 3, 0, true, 1},
                                         SetupCase{qmtInt8, 4, 0, false, 3, 0, false, 1},
                                         SetupCase{qmtWord16, -1, 0, false, 5, 0, false, 2},
                                         SetupCase{qmtWord16, 5, 1, false, 5, 0, false, 2},
                                         SetupCase{qmtInt16, 6, 0, false, 5, 0, false, 2},
                                         SetupCase{qmtWord32, 10, 0, false, 10, 0, false, 4},
                                         SetupCase{qmtInt32, 0, 0, false, 10, 0, false, 4},
                                         SetupCase{qmtInt32, 11, 0, false, 10, 0, false, 4},
                                         SetupCase{qmtInt32, 7, 4, true, 7, 0, true, 4},
                                         SetupCase{qmtInt32, INT_MIN, INT_MIN, false, 10, 0, false, 4},
                                         SetupCase{qmtInt64, 20, 0, false, 20, 0, false, 8},
                                         SetupCase{qmtInt64, 21, 0, false, 20, 0, false, 8},
                                         SetupCase{qmtInt64, INT_MAX, 0, false, 20, 0, false, 8}));

// Decimals are settled first: 0 to 4 stay, anything else becomes 4. The largest width is then 16
// plus the decimals, taken also when the units are 0 or less, and the smallest is the decimals
// plus 1. Asking for (0, 5) gives 4 decimals and so 20 units; (3, 4) is raised to 5 units; (17, 0)
// is cut to 16. The length stays 8 throughout.
INSTANTIATE_TEST_SUITE_P(Money, SetupFieldTest,
                         testing::Values(SetupCase{qmtCurrency, 0, 2, false, 18, 2, false, 8},
                                         SetupCase{qmtCurrency, 0, 5, false, 20, 4, false, 8},
                                         SetupCase{qmtCurrency, 3, 4, false, 5, 4, false, 8},
                                         SetupCase{qmtCurrency, 10, -1, false, 10, 4, false, 8},
                                         SetupCase{qmtCurrency, 16, 0, false, 16, 0, false, 8},
                                         SetupCase{qmtCurrency, 17, 0, false, 16, 0, false, 8},
                                         SetupCase{qmtCurrency, 1, 0, false, 1, 0, false, 8},
                                         SetupCase{qmtBCD, 20, 4, true, 20, 4, true, 8},
                                         SetupCase{qmtBCD, 21, 4, false, 20, 4, false, 8},
                                         SetupCase{qmtBCD, 4, 4, false, 5, 4, false, 8},
                                         SetupCase{qmtBCD, -5, 3, false, 19, 3, false, 8},
                                         SetupCase{qmtBCD, INT_MAX, INT_MAX, false, 20, 4, false, 8}));

// Here values outside the range go to the nearest bound, unlike the money types: decimals to 0 to
// 63, then units to between decimals + 1 and 64. So (0, 0) gives 1 unit, not the maximum, and (2,
// 3) gives 4. The length is half the units, rounded up, plus 2: 10 units take 7 bytes, 5 take 5
// and 64 take 34.
INSTANTIATE_TEST_SUITE_P(FormattedBcd, SetupFieldTest,
                         testing::Values(SetupCase{qmtFmtBCD, 10, 2, false, 10, 2, false, 7},
                                         SetupCase{qmtFmtBCD, 100, 70, false, 64, 63, false, 34},
                                         SetupCase{qmtFmtBCD, 0, 0, false, 1, 0, false, 3},
                                         SetupCase{qmtFmtBCD, 64, 0, true, 64, 0, true, 34},
                                         SetupCase{qmtFmtBCD, 65, 0, false, 64, 0, false, 34},
                                         SetupCase{qmtFmtBCD, 63, 63, false, 64, 63, false, 34},
                                         SetupCase{qmtFmtBCD, 2, 3, false, 4, 3, false, 4},
                                         SetupCase{qmtFmtBCD, 5, -2, false, 5, 0, false, 5},
                                         SetupCase{qmtFmtBCD, -10, -10, false, 1, 0, false, 3},
                                         SetupCase{qmtFmtBCD, INT_MAX, INT_MIN, false, 64, 0, false, 34}));

// A byte array is as long as its units and has no decimals. Strings add one character for the
// length, so 20 units take 21 bytes, and 10 wide units take 22. Decimals of 0 or below are kept,
// but positive ones are replaced by the units after any limit is applied: a short string asked for
// (300, 1) becomes (255, 255) with length 256. Zero and negative units are not raised to a
// minimum.
INSTANTIATE_TEST_SUITE_P(SizedTypes, SetupFieldTest,
                         testing::Values(SetupCase{qmtByteArray, 16, 3, true, 16, 0, true, 16},
                                         SetupCase{qmtByteArray, 0, 0, false, 0, 0, false, 0},
                                         SetupCase{qmtByteArray, -4, 0, false, -4, 0, false, -4},
                                         SetupCase{qmtShortString, 20, 0, false, 20, 0, false, 21},
                                         SetupCase{qmtShortString, 20, 1, false, 20, 20, false, 21},
                                         SetupCase{qmtShortString, 255, 0, false, 255, 0, false, 256},
                                         SetupCase{qmtShortString, 256, 0, false, 255, 0, false, 256},
                                         SetupCase{qmtShortString, 300, 1, false, 255, 255, false, 256},
                                         SetupCase{qmtShortString, 20, -3, false, 20, -3, false, 21},
                                         SetupCase{qmtNullString, 10, 0, true, 10, 0, true, 11},
                                         SetupCase{qmtNullString, 100000, 5, false, 100000, 100000, false,
                                                   100001},
                                         SetupCase{qmtNullString, 0, 1, false, 0, 0, false, 1},
                                         SetupCase{qmtWideString, 10, 0, false, 10, 0, false, 22},
                                         SetupCase{qmtWideString, 10, 2, false, 10, 10, false, 22},
                                         SetupCase{qmtWideString, 0, 0, false, 0, 0, false, 2}));

// Widths whose byte length does not fit 32 bits are limited to the largest that does.
INSTANTIATE_TEST_SUITE_P(
    HugeWidths, SetupFieldTest,
    testing::Values(SetupCase{qmtNullString, INT_MAX, 1, false, INT_MAX - 1, INT_MAX - 1, false, INT_MAX},
                    SetupCase{qmtNullString, INT_MAX - 1, 0, false, INT_MAX - 1, 0, false, INT_MAX},
                    SetupCase{qmtNullString, INT_MIN, 0, false, INT_MIN, 0, false, INT_MIN + 1},
                    SetupCase{qmtWideString, INT_MAX, 1, false, 1073741822, 1073741822, false, 2147483646},
                    SetupCase{qmtWideString, 1073741823, 0, false, 1073741822, 0, false, 2147483646},
                    SetupCase{qmtWideString, 1073741822, 0, false, 1073741822, 0, false, 2147483646},
                    SetupCase{qmtWideString, INT_MIN, 0, false, INT_MIN, 0, false, INT_MIN},
                    SetupCase{qmtShortString, INT_MIN, 1, false, INT_MIN, INT_MIN, false, INT_MIN + 1},
                    SetupCase{qmtByteArray, INT_MAX, 0, false, INT_MAX, 0, false, INT_MAX}));

// For such an ordinal nothing is written, not even the length, so a caller sees whatever its
// variables held before the call.
TEST(SetupField, OrdinalOutsideTheEnumerationChangesNothing)
{
    for (int ordinal : {31, 100, 255})
    {
        int units = 7, decPl = 3, length = -12345;
        bool required = true;
        SetupField(TqmFieldType(ordinal), units, decPl, required, length);
        EXPECT_EQ(units, 7);
        EXPECT_EQ(decPl, 3);
        EXPECT_TRUE(required);
        EXPECT_EQ(length, -12345);
    }
}

TEST(SetupField, StableOnItsOwnResults)
{
    // Whatever was asked, running the rule again on what it gave changes nothing: the field check
    // depends on that.
    const int samples[] = {INT_MIN, -1000, -2,         -1,         0,           1,      2,  3,   4,
                           5,       6,     9,          10,         11,          15,     16, 17,  19,
                           20,      21,    62,         63,         64,          65,     70, 254, 255,
                           256,     1000,  1073741822, 1073741823, INT_MAX - 1, INT_MAX};
    // Goes through all combinations of type, units, decimals and flag, 31 * 33 * 33 * 2 = 67518 in
    // all. The samples sit on and beside the limits of the rule, such as 20 and 21, 63 and 64, 255
    // and 256, and the widths next to the overflow of the byte length.
    for (int t = 0; t < qmFieldTypeCount; ++t)
        for (int u : samples)
            for (int d : samples)
                for (bool r : {false, true})
                {
                    int units = u, decPl = d, length = 0;
                    bool required = r;
                    SetupField(TqmFieldType(t), units, decPl, required, length);
                    int units2 = units, decPl2 = decPl, length2 = 0;
                    bool required2 = required;
                    SetupField(TqmFieldType(t), units2, decPl2, required2, length2);
                    // ASSERT rather than EXPECT ends the sweep at the first failure, so one broken
                    // rule does not print thousands of messages. The message gives the original
                    // request, from which the case can be repeated.
                    ASSERT_TRUE(units2 == units && decPl2 == decPl && required2 == required &&
                                length2 == length)
                        << U8(qmFieldTypeValueName(TqmFieldType(t))) << " units " << u << " decimals " << d;
                    // Only the two engine-filled types drop the required flag.
                    ASSERT_EQ(required, r && t != qmtAutoInc && t != qmtRecRev);
                }
}

} // namespace
} // namespace qm
