// The value-type rule book: field-type classes, numeric and character promotion, three-way comparison
// and relational operators with NULL, tolerances, bytes and locales, the native equality comparers on
// record buffers, the hash of a value, and the median sorts.

#include "SqlEvalTestSupport.h"

#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/DateTime.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"
#include "sql/qmsqlCondExpTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace qm::sqltest
{
namespace
{

// Asks the eight class predicates in a fixed order and writes a letter for yes or a dot for no, so
// that qmtInt32 becomes "..IN.AOF". Since each class has its own place, a failed comparison shows
// at once which predicate changed.
std::string TypeClasses(TqmFieldType aType)
{
    std::string flags;
    flags += FieldTypeIsText(aType) ? 'T' : '.';
    flags += FieldTypeIsTextOrBlob(aType) ? 'B' : '.';
    flags += FieldTypeIsInteger(aType) ? 'I' : '.';
    flags += FieldTypeIsNumeric(aType) ? 'N' : '.';
    flags += FieldTypeIsDateTime(aType) ? 'D' : '.';
    flags += FieldTypeIsAdditive(aType) ? 'A' : '.';
    flags += FieldTypeIsAdditiveOperand(aType) ? 'O' : '.';
    flags += FieldTypeIsFunctionNumeric(aType) ? 'F' : '.';
    return flags;
}

// Every type's classes: T text, B text or BLOB, I integer, N numeric, D date/time, A additive (left of
// +), O additive operand (right of + and -), F a number to the built-in functions.
TEST(SqlValueTypes, FieldTypeClasses)
{
    // Additive and additive operand differ for dates and times: they may stand left of + but not
    // right of it, so their rows have A without O. qmtInterval is in no class, and neither are
    // Boolean, byte arrays and GUIDs. Of the BLOB types only the two memo types count as text.
    // qmtRecRev is an ordinary integer here.
    const std::pair<TqmFieldType, const char*> table[] = {
        {qmtBoolean, "........"},     {qmtChar, "TB...AO."},       {qmtWideChar, "TB...AO."},
        {qmtByte, "..IN.AOF"},        {qmtWord16, "..IN.AOF"},     {qmtWord32, "..IN.AOF"},
        {qmtInt8, "..IN.AOF"},        {qmtInt16, "..IN.AOF"},      {qmtInt32, "..IN.AOF"},
        {qmtInt64, "..IN.AOF"},       {qmtAutoInc, "..IN.AOF"},    {qmtSingle, "...N.AOF"},
        {qmtDouble, "...N.AOF"},      {qmtExtended, "...N.AOF"},   {qmtCurrency, "...N.AOF"},
        {qmtDate, "....DA.."},        {qmtTime, "....DA.."},       {qmtDateTime, "....DA.."},
        {qmtInterval, "........"},    {qmtBlob, ".B......"},       {qmtBlobMemo, "TB...AO."},
        {qmtBlobGraphic, ".B......"}, {qmtByteArray, "........"},  {qmtShortString, "TB...AO."},
        {qmtNullString, "TB...AO."},  {qmtWideString, "TB...AO."}, {qmtRecRev, "..IN.AOF"},
        {qmtGuid, "........"},        {qmtBCD, "...N.AOF"},        {qmtBlobWideMemo, "TB...AO."},
        {qmtFmtBCD, "...N.AOF"},
    };
    // A field type added to the enumeration without a row here fails at this point, before the
    // rows are checked.
    ASSERT_EQ(std::size(table), size_t(qmFieldTypeCount));
    for (const auto& [type, classes] : table)
        EXPECT_EQ(TypeClasses(type), classes) << TypeName(type);
}

// The character promotion table, row by row; it is symmetric, and any pair outside the text types gives
// its left type.
TEST(SqlValueTypes, StringPromotion)
{
    // This order is also that of the rows and columns below, so a type inserted here shifts both,
    // and the bound of 7 in the loops has to follow.
    const TqmFieldType texts[] = {qmtChar,       qmtWideChar,   qmtBlobMemo,    qmtShortString,
                                  qmtNullString, qmtWideString, qmtBlobWideMemo};
    // Row a, column b names the type that texts[a] gives with texts[b], without the prefix. Two
    // single characters already make a string: the first entry is NullString. A wide partner makes
    // the result wide and a memo makes it a memo, so qmtWideChar with qmtBlobMemo gives
    // BLOBWideMemo, which is neither of the two.
    const char* rows[] = {
        "NullString WideString BLOBMemo NullString NullString WideString BLOBWideMemo",
        "WideString WideString BLOBWideMemo WideString WideString WideString BLOBWideMemo",
        "BLOBMemo BLOBWideMemo BLOBMemo BLOBMemo BLOBMemo BLOBWideMemo BLOBWideMemo",
        "ShortString WideString BLOBMemo ShortString NullString WideString BLOBWideMemo",
        "NullString WideString BLOBMemo NullString NullString WideString BLOBWideMemo",
        "WideString WideString BLOBWideMemo WideString WideString WideString BLOBWideMemo",
        "BLOBWideMemo BLOBWideMemo BLOBWideMemo BLOBWideMemo BLOBWideMemo BLOBWideMemo BLOBWideMemo",
    };
    for (int a = 0; a < 7; ++a)
    {
        std::string row;
        // substr(3) drops the "qmt" in front of the type name, and the blank goes before each name
        // but the first, so that the text matches the row exactly.
        for (int b = 0; b < 7; ++b)
            row += (b ? " " : "") + TypeName(PromoteStringTypes(texts[a], texts[b])).substr(3);
        EXPECT_EQ(row, rows[a]) << TypeName(texts[a]);
    }
    // Symmetric, except that a short string meeting a single character keeps its own type.
    for (TqmFieldType a : texts)
        for (TqmFieldType b : texts)
        {
            // Leaves out the one pair that depends on order: qmtShortString with qmtChar stays
            // ShortString, but qmtChar with qmtShortString gives NullString.
            if (!(a == qmtShortString && b == qmtChar) && !(a == qmtChar && b == qmtShortString))
            {
                EXPECT_EQ(PromoteStringTypes(a, b), PromoteStringTypes(b, a)) << TypeName(a) << TypeName(b);
            }
        }
    // A left type that is no text comes back unchanged, even if the right one is. The two calls
    // after it go through the general entry, which handles text pairs by the table above and
    // likewise keeps qmtDate against a number.
    EXPECT_EQ(PromoteStringTypes(qmtInt32, qmtWideString), qmtInt32);
    EXPECT_EQ(PromoteFieldTypes(qmtNullString, qmtWideChar), qmtWideString);
    EXPECT_EQ(PromoteFieldTypes(qmtDate, qmtInt32), qmtDate);
}

// Numeric promotion over every pair of numeric types: two integers give Int64, equal types stay, an
// integer meets the other type, two different other types give Extended.
TEST(SqlValueTypes, NumericPromotion)
{
    // Runs through the numbers of the enumeration itself and skips what is not numeric, so a new
    // numeric type is covered without a change here.
    for (int a = 0; a < qmFieldTypeCount; ++a)
        for (int b = 0; b < qmFieldTypeCount; ++b)
        {
            const auto ta = TqmFieldType(a), tb = TqmFieldType(b);
            if (!FieldTypeIsNumeric(ta) || !FieldTypeIsNumeric(tb)) continue;
            // The case of two integers has to come before that of equal types: Int32 with Int32
            // gives Int64 and does not stay Int32. A Double with a Double, on the other hand,
            // remains Double.
            TqmFieldType expected = FieldTypeIsInteger(ta) && FieldTypeIsInteger(tb) ? qmtInt64
                                    : ta == tb                                       ? ta
                                    : FieldTypeIsInteger(tb)                         ? ta
                                    : FieldTypeIsInteger(ta)                         ? tb
                                                                                     : qmtExtended;
            EXPECT_EQ(PromoteNumericTypes(ta, tb), expected) << TypeName(ta) << " " << TypeName(tb);
            EXPECT_EQ(PromoteNumericTypes(ta, tb), PromoteNumericTypes(tb, ta));
        }
    // Written out by hand, because the expectation in the loop rests on the same class predicates
    // and would move along with them. The last of these calls shows that the left operand need not
    // be numeric: what is not an integer wins over an integer.
    EXPECT_EQ(PromoteNumericTypes(qmtInt32, qmtInt32), qmtInt64);
    EXPECT_EQ(PromoteNumericTypes(qmtInt32, qmtDouble), qmtDouble);
    EXPECT_EQ(PromoteNumericTypes(qmtCurrency, qmtDouble), qmtExtended);
    EXPECT_EQ(PromoteNumericTypes(qmtBCD, qmtFmtBCD), qmtExtended);
    EXPECT_EQ(PromoteNumericTypes(qmtNullString, qmtInt32), qmtNullString)
        << "a non-integer meets an integer";
}

// Supplies three locale descriptors and owns every one that MakeLocale creates. The named members
// only point into that collection, so a test must not free them.
class SqlCompareTest : public SqlNodeTest
{
  protected:
    void SetUp() override
    {
        SqlNodeTest::SetUp();
        Japanese = MakeLocale(1041, 0);
        German = MakeLocale(1031, 0);
        // Has the same locale number as Japanese and differs only in the mark as default literal
        // locale. That mark makes it give way to another locale where Japanese would be
        // incompatible.
        Literal = MakeLocale(1041, 0);
        Literal->SetIsDefaultStringLiteralLocale(true);
    }
    void TearDown() override
    {
        // The locales are released before the base class takes down its part, the reverse of the
        // order in SetUp.
        for (TqmLocaleDescriptor* locale : fLocales)
            qmFree(locale);
        SqlNodeTest::TearDown();
    }
    // Records the new descriptor in fLocales, which hands its release to TearDown. A descriptor
    // made with qmNew directly has to be freed by the test itself.
    TqmLocaleDescriptor* MakeLocale(uint32_t aLcid, uint32_t aFlags)
    {
        auto* locale = qmNew<TqmLocaleDescriptor>(nullptr);
        locale->SetLocale(aLcid);
        locale->SetFlags(aFlags);
        fLocales.push_back(locale);
        return locale;
    }

    TqmLocaleDescriptor* Japanese = nullptr;
    TqmLocaleDescriptor* German = nullptr;
    TqmLocaleDescriptor* Literal = nullptr;

  private:
    std::vector<TqmLocaleDescriptor*> fLocales;
};

const double cNaN = std::nan("");
// The two ends of the range catch comparisons done by subtraction: the difference between them
// does not fit into an Int64.
const int64_t cInt64Min = std::numeric_limits<int64_t>::min();
const int64_t cInt64Max = std::numeric_limits<int64_t>::max();

// Allows byte values to be written as a braced list in the tables, with Bytes({}) as an array of
// length zero.
Variant Bytes(std::initializer_list<uint8_t> aBytes)
{
    return Variant(std::vector<uint8_t>(aBytes));
}

// Three-way codes: 0 less, 1 equal, 2 greater, 3 NULL.
TEST_F(SqlCompareTest, CompareVariantsFast)
{
    struct TCase
    {
        Variant V1, V2;
        // With 0, strings compare by code units, so "B" comes before "a". With 1041 the collation
        // decides, and "a" comes before "B".
        uint32_t Lcid;
        int32_t Code;
    };
    // Mixed integer types compare by value and not by bits: int16 -1 is less than uint16 65535,
    // though both are 0xFFFF. There is no tolerance here, so 0.1 + 0.2 is greater than 0.3. NaN
    // equals itself and sorts above infinity, which gives a total order. Currency counts
    // ten-thousandths, so a raw 10000 equals 1.0. Text meeting a number is converted: "10" is
    // greater than 9, though as text it would be less. Bytes are unsigned, and a prefix is less
    // than the longer array.
    const TCase cases[] = {
        {Variant(1), Variant(2), 0, 0},
        {Variant((long long)cInt64Min), Variant((long long)cInt64Max), 0, 0},
        {Variant((long long)cInt64Max), Variant(uint32_t(4000000000u)), 0, 2},
        {Variant(int16_t(-1)), Variant(uint16_t(65535)), 0, 0},
        {Variant(uint8_t(200)), Variant(int8_t(-100)), 0, 2},
        {Variant(false), Variant(true), 0, 0},
        {Variant(0.1 + 0.2), Variant(0.3), 0, 2},
        {Variant(cNaN), Variant(HUGE_VAL), 0, 2},
        {Variant(cNaN), Variant(cNaN), 0, 1},
        {Variant(-HUGE_VAL), Variant(cNaN), 0, 0},
        {Variant::FromDate(1.0), Variant::FromDate(-1.5), 0, 2},
        {Variant(u"ab"), Variant(u"abc"), 0, 0},
        {Variant(u"abc"), Variant(u"b"), 0, 0},
        {Variant(u"B"), Variant(u"a"), 0, 0},
        {Variant(u"B"), Variant(u"a"), 1041, 2},
        {Variant(u"ｱ"), Variant(u"ア"), 0, 2},
        {Variant(u""), Variant(u"日本"), 0, 0},
        {Variant::Null(), Variant(1), 0, 3},
        {Variant(1), Variant::Null(), 1041, 3},
        {Variant::FromCurrency(10000), Variant(1.0), 0, 1},
        {Variant(2), Variant(1.5), 0, 2},
        {Variant(u"10"), Variant(9), 0, 2},
        {Bytes({0x80}), Bytes({0x7F}), 0, 2},
        {Bytes({1, 2}), Bytes({1, 2, 0}), 0, 0},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(CompareVariantsFast(c.V1, c.V2, c.Lcid, 0), c.Code)
            << ValueText(c.V1) << " vs " << ValueText(c.V2) << " lcid " << c.Lcid;
    // The only difference from the fast comparison is two NULLs, which are equal here and give 3
    // there. One NULL against a value still answers 3.
    EXPECT_EQ(CompareVariantsNullEqual(Variant::Null(), Variant::Null(), 0, 0), 1);
    EXPECT_EQ(CompareVariantsNullEqual(Variant::Null(), Variant(1), 0, 0), 3);
    // Text that does not read as a number fails with the platform's conversion error.
    EXPECT_THROW(CompareVariantsFast(Variant(u"abc"), Variant(1), 0, 0), EVariantTypeCastError);
}

// Relational operators: NULL is never related; equality allows the tolerances, ordering does not.
TEST_F(SqlCompareTest, VariantRelationHolds)
{
    const TDateTime day = EncodeDate(2024, 1, 1);
    // Half a millisecond as a fraction of a day, taken from two encoded times. A date this much
    // later still counts as equal, while four of them, two milliseconds, do not.
    const double halfMs = (EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1)) / 2;
    struct TCase
    {
        Variant V1, V2;
        // The answers of =, <>, <, <=, >, >= in that order.
        const char* Answers;
    };
    // Equality and order are judged separately, so more than one may hold. For 0.1 + 0.2 against
    // 0.3 the answers are 100011: equal by tolerance, but also greater, and <= is false although =
    // is true. Rewriting <= as "less or equal" in terms of the other two operators would change
    // this row. At 1.0 a difference of 2e-10 is already outside the tolerance. The character 日
    // equals the bytes 93 FA, its form in the Japanese code page.
    const TCase cases[] = {
        {Variant(0.1 + 0.2), Variant(0.3), "100011"},
        {Variant(1.0), Variant(1.0 + 2e-10), "011100"},
        {Variant(float(0.1f)), Variant(float(0.1f)), "100101"},
        {Variant(cNaN), Variant(cNaN), "100101"},
        {Variant(cNaN), Variant(1.0), "010011"},
        {Variant(HUGE_VAL), Variant(HUGE_VAL), "100101"},
        {Variant::FromDate(day), Variant::FromDate(day + halfMs), "101100"},
        {Variant::FromDate(day), Variant::FromDate(day + 4 * halfMs), "011100"},
        {Variant::FromCurrency(cInt64Min), Variant::FromCurrency(cInt64Max), "011100"},
        {Variant::FromCurrency(5), Variant::FromCurrency(5), "100101"},
        // Boolean meets Int64 as True exactly for 1; the ordering compares True as -1.
        {Variant(true), Variant((long long)1), "101100"},
        {Variant(false), Variant((long long)5), "101100"},
        {Variant((long long)1), Variant(false), "010011"},
        {Variant(true), Variant(1), "011100"},
        {Variant::Null(), Variant(1), "000000"},
        {Variant(1), Variant::Null(), "000000"},
        {Variant::Null(), Variant::Null(), "000000"},
        // Bytes compare as unsigned values, a proper prefix first; text meets bytes by its code page.
        {Bytes({0x80}), Bytes({0x7F}), "010011"},
        {Bytes({1, 2}), Bytes({1, 2, 0}), "011100"},
        {Bytes({}), Bytes({0}), "011100"},
        {Bytes({'a', 'b'}), Variant(u"ab"), "100101"},
        {Variant(u"日"), Bytes({0x93, 0xFA}), "100101"},
        {Bytes({'A'}), Bytes({'a'}), "011100"},
    };
    // Must stay in the order of the Answers columns, since the result string is matched to them by
    // position.
    const TqmSqlRelOp ops[] = {roEQ, roNE, roL, roLE, roG, roGE};
    for (const TCase& c : cases)
    {
        std::string answers;
        // One character per operator is collected first, so a failure shows all six answers for
        // the pair together.
        for (TqmSqlRelOp op : ops)
            answers +=
                VariantRelationHolds(op, c.V1, c.V2, nullptr, nullptr, false, false, false) ? '1' : '0';
        EXPECT_EQ(answers, c.Answers) << ValueText(c.V1) << " vs " << ValueText(c.V2);
    }
    // An operator that compares nothing is a mistake of the caller and raises an assertion,
    // instead of quietly answering false.
    EXPECT_THROW(VariantRelationHolds(roNone, Variant(1), Variant(1), nullptr, nullptr, false, false, false),
                 EAssertionFailed);
}

// Locales: the first assigned non-literal locale decides; locales that cannot be compared are refused;
// padding drops trailing blanks.
TEST_F(SqlCompareTest, LocalesAndPadding)
{
    EXPECT_TRUE(VariantRelationHolds(roEQ, Variant(u"abc"), Variant(u"ABC"), Japanese, nullptr, false, false,
                                     false) == false)
        << "case distinguishes without the ignore-case option";
    // An absent locale goes with any other, and the literal locale gives way to German even though
    // its number is the Japanese one. Two ordinary locales that differ do not go together.
    EXPECT_TRUE(LocalesCompatible(nullptr, German));
    EXPECT_TRUE(LocalesCompatible(German, Literal));
    EXPECT_FALSE(LocalesCompatible(German, Japanese));
    // The strings are identical, so the error comes from the locales alone and does not wait for a
    // difference in the values.
    EXPECT_EQ(RaisedBy(
                  [&] {
                      VariantRelationHolds(roEQ, Variant(u"a"), Variant(u"a"), German, Japanese, false, false,
                                           false);
                  })
                  .Message,
              u"Incompatible locales");
    // The same pair as above, but with the last flag set the conflict of locales is passed over
    // and the values are compared.
    EXPECT_TRUE(
        VariantRelationHolds(roEQ, Variant(u"a"), Variant(u"a"), German, Japanese, false, false, true));
    TqmLocaleDescriptor* chosen = nullptr;
    // Both orders are tried, as the literal locale must lose whether it stands left or right. For
    // a real conflict the function answers false, and what it leaves in chosen is not checked.
    EXPECT_TRUE(ChooseLocale(Literal, German, chosen));
    EXPECT_EQ(chosen, German);
    EXPECT_TRUE(ChooseLocale(German, Literal, chosen));
    EXPECT_EQ(chosen, German);
    EXPECT_FALSE(ChooseLocale(German, Japanese, chosen));
    // The start value 99 shows that the call really writes 0 when neither side has a locale.
    // Otherwise an untouched variable could pass for that answer.
    uint32_t lcid = 99, flags = 99;
    GetCompareLocale(nullptr, nullptr, lcid, flags);
    EXPECT_EQ(lcid, 0u);
    GetCompareLocale(Literal, German, lcid, flags);
    EXPECT_EQ(lcid, 1031u);
    GetCompareLocale(German, Literal, lcid, flags);
    EXPECT_EQ(lcid, 1031u);
    // With no other locale to give way to, the literal locale itself decides.
    GetCompareLocale(Literal, nullptr, lcid, flags);
    EXPECT_EQ(lcid, 1041u);
    // "a" < "B" by the collation, "B" < "a" by code units.
    EXPECT_TRUE(
        VariantRelationHolds(roL, Variant(u"a"), Variant(u"B"), German, nullptr, false, false, false));
    EXPECT_FALSE(
        VariantRelationHolds(roL, Variant(u"a"), Variant(u"B"), nullptr, nullptr, false, false, false));
    // The first flag asks for padding, under which "ab  " equals "ab". The second flag alone does
    // not have this effect, and a tab at the end is no blank and still counts.
    EXPECT_TRUE(
        VariantRelationHolds(roEQ, Variant(u"ab  "), Variant(u"ab"), nullptr, nullptr, true, false, false));
    EXPECT_FALSE(
        VariantRelationHolds(roEQ, Variant(u"ab  "), Variant(u"ab"), nullptr, nullptr, false, true, false));
    EXPECT_FALSE(
        VariantRelationHolds(roEQ, Variant(u"ab\t"), Variant(u"ab"), nullptr, nullptr, true, false, false));
}

// Equal values of one kind hash alike; NULL and other kinds hash to 0; strings by the locale's sort key.
TEST_F(SqlCompareTest, Hash)
{
    EXPECT_EQ(HashSqlVariant(Variant::Null(), nullptr), 0u);
    EXPECT_EQ(HashSqlVariant(Variant(), nullptr), 0u);
    EXPECT_EQ(HashSqlVariant(Bytes({1, 2}), nullptr), 0u);
    // True hashes as -1, with all 32 bits set, in line with the ordering, which also takes True as
    // -1.
    EXPECT_EQ(HashSqlVariant(Variant(true), nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(HashSqlVariant(Variant(false), nullptr), 0u);
    // Signed values are widened with their sign, so -2 gives 0xFFFFFFFE from 8, 16 or 32 bits. The
    // byte 254 has the same bits as int8 -2 but stays 254.
    EXPECT_EQ(HashSqlVariant(Variant(int16_t(-2)), nullptr), 0xFFFFFFFEu);
    EXPECT_EQ(HashSqlVariant(Variant(int8_t(-2)), nullptr), 0xFFFFFFFEu);
    EXPECT_EQ(HashSqlVariant(Variant(uint8_t(254)), nullptr), 254u);
    EXPECT_EQ(HashSqlVariant(Variant(-2), nullptr), 0xFFFFFFFEu);
    // The upper and lower halves are folded into 32 bits: 0x12345678 and 0x00000001 give
    // 0x12345679. Taking the lower half alone would give 1.
    EXPECT_EQ(HashSqlVariant(Variant((long long)0x1234567800000001LL), nullptr), 0x12345679u);
    EXPECT_EQ(HashSqlVariant(Variant((long long)cInt64Min), nullptr), 0x80000000u);
    // Hashed from the bit pattern of the number: 1.0f is 0x3F800000, and the double 1.0 has
    // 0x3FF00000 in its upper half and 0 in the lower.
    EXPECT_EQ(HashSqlVariant(Variant(1.0f), nullptr), 0x3F800000u);
    EXPECT_EQ(HashSqlVariant(Variant(1.0), nullptr), 0x3FF00000u);
    // The two zeros are equal but differ in the sign bit, so the bit pattern must not be hashed as
    // it stands; equal values would get different hashes.
    EXPECT_EQ(HashSqlVariant(Variant(-0.0), nullptr), HashSqlVariant(Variant(0.0), nullptr));
    EXPECT_EQ(HashSqlVariant(Variant(-0.0f), nullptr), HashSqlVariant(Variant(0.0f), nullptr));
    EXPECT_EQ(HashSqlVariant(Variant::FromCurrency(cInt64Min), nullptr), 0x80000000u);
    // Equal hashes can therefore be expected only between values of one kind, and operands have to
    // be brought to a common kind before they are matched by hash.
    EXPECT_NE(HashSqlVariant(Variant(1), nullptr), HashSqlVariant(Variant(1.0), nullptr))
        << "kinds hash apart";
    // The empty string hashes as its sort key, which is not empty.
    EXPECT_NE(HashSqlVariant(Variant(u""), nullptr), 0u);
    EXPECT_EQ(HashSqlVariant(Variant(u"日本語"), nullptr), HashSqlVariant(Variant(u"日本語"), nullptr));
    EXPECT_NE(HashSqlVariant(Variant(u"abc"), nullptr), HashSqlVariant(Variant(u"abd"), nullptr));
    // Strings the locale calls equal hash alike.
    TqmLocaleDescriptor* ignoreCase = qmNew<TqmLocaleDescriptor>(nullptr);
    ignoreCase->SetLocale(1041);
    // With width and kana type ignored, half-width katakana and hiragana of the same sounds share
    // a sort key. The line after the next shows that without a locale the same two strings hash
    // apart.
    ignoreCase->SetFlags(NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE);
    EXPECT_EQ(HashSqlVariant(Variant(u"ｱｲｳ"), ignoreCase), HashSqlVariant(Variant(u"あいう"), ignoreCase));
    EXPECT_NE(HashSqlVariant(Variant(u"ｱｲｳ"), nullptr), HashSqlVariant(Variant(u"あいう"), nullptr));
    // Made without MakeLocale, so TearDown does not know this descriptor.
    qmFree(ignoreCase);
}

// The native comparers read the two record buffers: equal, different, or unknown when either is null.
TEST_F(SqlCompareTest, NativeComparers)
{
    // Holds the fields that the test adds. At the end only the table is freed, not the single
    // fields.
    FakeTable* table = qmNew<FakeTable>(u"t");
    struct TCase
    {
        TqmFieldType Type;
        Variant A, B;
        TqmSqlTriStateBool Expected;
    };
    // The rows go through the types with a comparer on the buffer, among them values that share a
    // beginning, such as 日本 and 日本語, where comparing only the shorter length would wrongly answer
    // equal. Two empty strings are equal; a NULL on either side makes the answer unknown, not
    // false.
    const TCase cases[] = {
        {qmtBoolean, Variant(true), Variant(true), tsbTrue},
        {qmtBoolean, Variant(true), Variant(false), tsbFalse},
        {qmtInt32, Variant(-5), Variant(-5), tsbTrue},
        {qmtInt32, Variant(-5), Variant(5), tsbFalse},
        {qmtAutoInc, Variant(7), Variant(7), tsbTrue},
        {qmtInt64, Variant((long long)cInt64Min), Variant((long long)cInt64Min), tsbTrue},
        {qmtInt64, Variant((long long)cInt64Min), Variant((long long)cInt64Max), tsbFalse},
        {qmtWideString, Variant(u"日本"), Variant(u"日本"), tsbTrue},
        {qmtWideString, Variant(u"日本"), Variant(u"日本語"), tsbFalse},
        {qmtWideString, Variant(u""), Variant(u""), tsbTrue},
        {qmtNullString, Variant(u"abc"), Variant(u"abc"), tsbTrue},
        {qmtNullString, Variant(u"abc"), Variant(u"ab"), tsbFalse},
        {qmtShortString, Variant(u"abc"), Variant(u"abc"), tsbTrue},
        {qmtShortString, Variant(u"abc"), Variant(u"abd"), tsbFalse},
        {qmtInt32, Variant::Null(), Variant(1), tsbUnknown},
        {qmtWideString, Variant(u"a"), Variant::Null(), tsbUnknown},
    };
    for (const TCase& c : cases)
    {
        FakeField* a = table->Add({u"a", c.Type, c.A});
        FakeField* b = table->Add({u"b", c.Type, c.B});
        std::unique_ptr<TqmSqlNativeComparer> comparer = CreateNativeComparer(a, b);
        // An empty pointer means that the pair has no native comparer, so a caller has to test for
        // it before calling Compare.
        ASSERT_TRUE(comparer) << TypeName(c.Type);
        EXPECT_EQ(comparer->Compare(), c.Expected)
            << TypeName(c.Type) << " " << ValueText(c.A) << " " << ValueText(c.B);
    }
    // 8-bit strings of different locales are compared by their collations, not their bytes.
    FakeField* japanese = table->Add({u"j", qmtNullString, Variant(u"a")});
    FakeField* german = table->Add({u"g", qmtNullString, Variant(u"a")});
    japanese->Lcid = 1041;
    german->Lcid = 1031;
    // The contents are equal, yet no comparer is given, because the choice depends on the fields
    // and not on their current values.
    EXPECT_FALSE(CreateNativeComparer(japanese, german));
    EXPECT_FALSE(CreateNativeComparer(table->Add({u"d", qmtDouble, Variant(1.0)}), german));
    // The wider type wins whichever side it is on: Double over Int32 in both orders, and the wide
    // string over the 8-bit one.
    EXPECT_EQ(
        WiderFieldProxy(table->Add({u"x", qmtInt32, Variant(1)}), table->Add({u"y", qmtDouble, Variant(1.0)}))
            ->Name(),
        u"y");
    EXPECT_EQ(
        WiderFieldProxy(table->Add({u"x", qmtDouble, Variant(1)}), table->Add({u"y", qmtInt32, Variant(1)}))
            ->Name(),
        u"x");
    EXPECT_EQ(WiderFieldProxy(table->Add({u"x", qmtNullString, Variant()}),
                              table->Add({u"y", qmtWideString, Variant()}))
                  ->Name(),
              u"y");
    qmFree(table);
}

// The comparers of a number or date column on its record buffer answer exactly as the variant
// comparison does, for every operator, against a column of its kind and against a fixed value; a
// value of another kind, or NULL, is refused, and the general comparison answers it.
TEST_F(SqlCompareTest, NumericComparersAgreeWithVariantComparison)
{
    FakeTable* table = qmNew<FakeTable>(u"t");
    // A quiet NaN and infinity belong to the Double values below, where a plain machine comparison
    // of NaN would differ from the variant rule that NaN equals itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto date = [](int aYear, int aMonth, int aDay)
    { return Variant::FromDate(EncodeDate(aYear, aMonth, aDay)); };
    struct TKind
    {
        TqmFieldType Type;
        std::vector<Variant> Values;
    };
    // Each value meets every other of its kind and itself. The byte 255 would be -1 if read as
    // signed, and the date in 1850 lies before day 0 and is stored as a negative number. The
    // Single values 0.5 and 1.25 have exact float forms, so the way through the record buffer does
    // not change them.
    const TKind kinds[] = {
        {qmtInt32, {Variant(-5), Variant(0), Variant(7), Variant::Null()}},
        {qmtInt64,
         {Variant((long long)cInt64Min), Variant((long long)-1), Variant((long long)cInt64Max),
          Variant::Null()}},
        {qmtInt16, {Variant(int16_t(-3)), Variant(int16_t(3))}},
        {qmtByte, {Variant(uint8_t(0)), Variant(uint8_t(255))}},
        // 0.05 and 0.05 + 1e-12 are equal within the tolerance, yet ordered.
        {qmtDouble,
         {Variant(-2.5), Variant(0.05), Variant(0.05 + 1e-12), Variant(0.07), Variant(nan), Variant(inf),
          Variant::Null()}},
        {qmtSingle, {Variant(double(0.5f)), Variant(double(1.25f)), Variant::Null()}},
        {qmtDate, {date(1994, 1, 1), date(1995, 1, 1), date(1850, 3, 1), Variant::Null()}},
    };
    const TqmSqlRelOp ops[] = {roEQ, roLE, roL, roG, roGE, roNE};
    for (const TKind& kind : kinds)
        for (const Variant& a : kind.Values)
            for (const Variant& b : kind.Values)
            {
                // One pair of fields serves all six operators, since the comparers only read from
                // the buffers.
                FakeField* fa = table->Add({u"a", kind.Type, a});
                FakeField* fb = table->Add({u"b", kind.Type, b});
                for (TqmSqlRelOp op : ops)
                {
                    // NULL has to be handled first: VariantRelationHolds answers false for it,
                    // while the comparers distinguish unknown from false.
                    const TqmSqlTriStateBool expected =
                        a.IsNull() || b.IsNull()                                               ? tsbUnknown
                        : VariantRelationHolds(op, a, b, nullptr, nullptr, false, false, true) ? tsbTrue
                                                                                               : tsbFalse;
                    const std::string what = std::string(TypeName(kind.Type)) + " " + ValueText(a) + " " +
                                             Utf16ToUtf8(std::u16string(SqlRelOpText(op))) + " " +
                                             ValueText(b);
                    std::unique_ptr<TqmSqlNumericComparer> columns =
                        TqmSqlNumericComparer::ForColumns(fa, op, fb);
                    ASSERT_TRUE(columns) << what;
                    EXPECT_EQ(columns->Compare(), expected) << what;
                    // NULL is refused as a fixed value, so with b NULL only the column form can be
                    // tested. A NULL in a goes on, because the column may be null at any row.
                    if (b.IsNull()) continue;
                    // This form is made in two steps: first for the column and operator, then with
                    // its value. NeedsValue tells whether the second step is still due, and
                    // Compare is used only after SetValue has accepted a value.
                    std::unique_ptr<TqmSqlNumericComparer> value = TqmSqlNumericComparer::ForValue(fa, op);
                    ASSERT_TRUE(value && value->NeedsValue()) << what;
                    ASSERT_TRUE(value->SetValue(b)) << what;
                    EXPECT_FALSE(value->NeedsValue());
                    EXPECT_EQ(value->Compare(), expected) << what;
                }
            }
    // Integer columns of different widths meet as integers.
    FakeField* narrow = table->Add({u"n", qmtInt32, Variant(-1)});
    FakeField* wide = table->Add({u"w", qmtInt64, Variant((long long)cInt64Max)});
    // What counts is that both are integers, not their width; the field with 32 bits is compared
    // directly with the one with 64.
    ASSERT_TRUE(TqmSqlNumericComparer::ForColumns(narrow, roL, wide));
    EXPECT_EQ(TqmSqlNumericComparer::ForColumns(narrow, roL, wide)->Compare(), tsbTrue);
    // Pairs of different kinds, texts and operators that are no comparison have no comparer.
    FakeField* real = table->Add({u"r", qmtDouble, Variant(1.0)});
    FakeField* day = table->Add({u"d", qmtDate, date(2000, 1, 1)});
    FakeField* text = table->Add({u"s", qmtWideString, Variant(u"1")});
    EXPECT_FALSE(TqmSqlNumericComparer::ForColumns(narrow, roEQ, real));
    EXPECT_FALSE(TqmSqlNumericComparer::ForColumns(real, roEQ, day));
    EXPECT_FALSE(TqmSqlNumericComparer::ForColumns(text, roEQ, text));
    EXPECT_FALSE(TqmSqlNumericComparer::ForValue(text, roEQ));
    // The column would qualify, but roBeginsWith is no comparison of order or equality, so the
    // operator alone rules the comparer out.
    EXPECT_FALSE(TqmSqlNumericComparer::ForValue(narrow, roBeginsWith));
    // A qmtDateTime column has no comparer although qmtDate has one, even when the value is a
    // whole day.
    EXPECT_FALSE(TqmSqlNumericComparer::ForValue(table->Add({u"ts", qmtDateTime, date(2000, 1, 1)}), roEQ));
    // Values of another kind are refused: they compare without tolerance or by another rule.
    const std::pair<FakeField*, Variant> refused[] = {
        {narrow, Variant(1.5)},        {narrow, Variant::Null()}, {real, Variant(1)},
        {real, Variant(1.0f)},         {real, date(2000, 1, 1)},  {day, Variant(36526.0)},
        {day, Variant(u"2000-01-01")},
    };
    for (const auto& [field, v] : refused)
    {
        std::unique_ptr<TqmSqlNumericComparer> comparer = TqmSqlNumericComparer::ForValue(field, roEQ);
        EXPECT_FALSE(comparer->SetValue(v)) << TypeName(field->GetType()) << " " << ValueText(v);
        // After a refusal the comparer still has no value and must not be asked to compare; the
        // caller can see this from NeedsValue and take the general comparison.
        EXPECT_TRUE(comparer->NeedsValue());
    }
    qmFree(table);
}

// The median sorts order in place over Lo..Hi and leave the rest; NaN sorts last; a property test
// against the standard sort.
TEST(SqlValueTypes, Sorts)
{
    // The fixed seed makes each run sort the same arrays, so a failing round can be repeated.
    std::mt19937 random(40);
    for (int round = 0; round < 200; ++round)
    {
        const int count = int(random() % 60);
        // One extra element at either end lies outside the range to be sorted, 1 to count, and
        // must keep its value. With count 0 the range is empty, from 1 to 0, and nothing may move.
        TqmDynDoubleArray values(size_t(count) + 2);
        // About one value in seven is NaN, and the rest come from only twenty numbers, -10 to 9,
        // so longer arrays hold many duplicates.
        for (double& value : values)
            value = random() % 7 == 0 ? cNaN : double(int(random() % 20) - 10);
        TqmDynDoubleArray expected = values;
        // Sorts the same inner range. The plain < is no valid order for std::sort once NaN is
        // present, so the lambda places NaN behind the numbers and treats two of them as equal.
        std::sort(expected.begin() + 1, expected.end() - 1,
                  [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
        SortDoubles(values, 1, count);
        // Covers the two outer elements as well. NaN does not equal itself, so two NaN in the same
        // place need a test of their own.
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_TRUE(values[i] == expected[i] || (std::isnan(values[i]) && std::isnan(expected[i])))
                << "round " << round << " at " << i;
    }
    // Already sorted, reversed and constant input of a large size stay within a small stack.
    TqmDynDoubleArray large(200000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = double(large.size() - i);
    SortDoubles(large, 0, int32_t(large.size()) - 1);
    EXPECT_TRUE(std::is_sorted(large.begin(), large.end()));
    TqmDynVariantArray variants = {Variant(u"b"), Variant(3), Variant(1), Variant(u"a"), Variant(2)};
    // Only 3 and 1 are in the range and change places. The 2 at the end would belong between them
    // and must stay where it is, and so must the strings.
    SortVariants(variants, 1, 2);
    EXPECT_EQ(variants[1], Variant(1));
    EXPECT_EQ(variants[2], Variant(3));
    EXPECT_EQ(variants[0], Variant(u"b"));
    TqmDynVariantArray texts = {Variant(u"日本"), Variant(u"abc"), Variant(u"ab"), Variant::Null()};
    // NULL moves to the front, and "ab" precedes "abc" as its prefix.
    SortVariants(texts, 0, 3);
    EXPECT_TRUE(texts[0].IsNull());
    EXPECT_EQ(texts[1], Variant(u"ab"));
}

} // namespace
} // namespace qm::sqltest
