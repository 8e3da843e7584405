/*
 * Tests the engines that turn one stored field into its part of a composite key and that compare
 * such parts. The first groups of tests describe a field by a small setup, turn it into engine
 * facts and lay out the field bytes by hand; the last group builds a real dictionary and creates
 * engines from its key field descriptors. Expected compare results are exactly -1, 0 or 1, and a
 * randomized test checks that key compares and record compares agree. Two things are shared by the
 * whole process: the engine registry, which must be filled before a named engine is created, and
 * the switch qmDisable30900LocaleFixes, which the tests that change it set back to false.
 */
#include "dictionary/qmsdKeyFieldEngineBase.h"

#include "DataDictionaryTestSupport.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdRecordLayout.h"
#include "platform/Bcd.h"
#include "platform/Nls.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace
{

// Input for Facts. The tests fill it by position, as in {qmtNullString, 12, 3} for 12 stored
// characters of which 3 enter the key, so a new member belongs at the end; in the middle it would
// silently shift the later values.
struct KeySetup
{
    TqmFieldType Type;
    int32_t Units = 0;    // text fields: characters
    int32_t KeyChars = 0; // 0: the units
    bool Ascend = true;
    bool IgnoreCase = false;
    uint32_t Locale = 0;
    uint16_t CodePage = 0; // storage and compare
    // Zero means the same as CodePage; Facts fills it in.
    uint16_t CompareCodePage = 0;
    TqmNullBehaviour Nulls = nbTop;
    bool TextKey = false;
};

// Gives the bytes a field takes in the record. Units count characters, so the text types add room
// for a length byte or a terminator: 20 units take 21 bytes as short or null-terminated string and
// 42 bytes as wide string. The property test runs over the type list, so a type not named here
// gets the 8 bytes of the default.
int32_t StoredLength(TqmFieldType t, int32_t units)
{
    switch (t)
    {
    case qmtBoolean:
    case qmtChar:
    case qmtByte:
    case qmtInt8:
        return 1;
    case qmtWideChar:
    case qmtWord16:
    case qmtInt16:
        return 2;
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
    case qmtInt32:
    case qmtDate:
    case qmtTime:
    case qmtSingle:
        return 4;
    case qmtInt64:
    case qmtCurrency:
    case qmtBCD:
    case qmtDouble:
    case qmtDateTime:
    case qmtInterval:
        return 8;
    case qmtExtended:
        return 10;
    case qmtGuid:
        return 16;
    case qmtFmtBCD:
        return 34;
    case qmtByteArray:
        return units;
    case qmtShortString:
    case qmtNullString:
        return units + 1;
    case qmtWideString:
        return (units + 1) * 2;
    default:
        return 8;
    }
}

// Turns a setup into the facts an engine is constructed from. The key sizes come from
// qmKeyFieldChars and qmKeyFieldLength instead of being worked out here, so the tests run with the
// sizes those functions yield. The result is a value of its own: changing the setup afterwards
// does not reach an engine already built.
TqmKeyFieldFacts Facts(const KeySetup& s)
{
    TqmKeyFieldFacts f;
    f.FieldName = u"F";
    f.FieldType = s.Type;
    f.FieldUnits = s.Units;
    f.FieldLength = StoredLength(s.Type, s.Units);
    f.KeyChars = qmKeyFieldChars(s.Type, s.Units, s.KeyChars);
    f.KeyLength = qmKeyFieldLength(s.Type, f.FieldLength, s.Units, 0, s.KeyChars);
    f.Ascend = s.Ascend;
    f.NullBehaviour = s.Nulls;
    // Ignoring case implies a text key field, so a setup cannot ask for the first without the
    // second.
    f.TextKeyField = s.TextKey || s.IgnoreCase;
    f.IgnoreCase = s.IgnoreCase;
    f.Locale = s.Locale;
    f.StorageCodepage = s.CodePage;
    f.CompareCodepage = s.CompareCodePage ? s.CompareCodePage : s.CodePage;
    return f;
}

// Lays out a short string field: a length byte, the characters, then zeros. Short("AB", 10) gives
// 11 bytes starting 2, 'A', 'B'. The text may not be longer than the units, since memcpy would run
// past the vector, and the units may not exceed 255, the most the length byte can hold.
std::vector<uint8_t> Short(const std::string& s, int32_t units)
{
    std::vector<uint8_t> v(size_t(units + 1), 0);
    v[0] = uint8_t(s.size());
    std::memcpy(v.data() + 1, s.data(), s.size());
    return v;
}

// The zero fill supplies the terminator, and the extra byte keeps room for it even when the text
// uses all units. A text longer than units + 1 bytes would be copied past the end of the vector.
std::vector<uint8_t> Null(const std::string& s, int32_t units)
{
    std::vector<uint8_t> v(size_t(units + 1), 0);
    std::memcpy(v.data(), s.data(), s.size());
    return v;
}

// Same layout in 16-bit units: Wide(u"AB", 10) gives 22 bytes, four of text and the rest zero. The
// units are copied in the byte order of the machine.
std::vector<uint8_t> Wide(const std::u16string& s, int32_t units)
{
    std::vector<uint8_t> v(size_t(units + 1) * 2, 0);
    std::memcpy(v.data(), s.data(), s.size() * 2);
    return v;
}

// Copies the bytes of a value as the record would hold them. The size matters for qmtExtended,
// which is stored in 10 bytes while a long double may occupy more: min() cuts the surplus, and if
// the value is smaller than the size, the rest stays zero.
template <typename T> std::vector<uint8_t> Raw(T value, size_t size = sizeof(T))
{
    std::vector<uint8_t> v(size, 0);
    std::memcpy(v.data(), &value, std::min(size, sizeof(T)));
    return v;
}

std::string TN(TqmFieldType t)
{
    return std::string(qmFieldTypeNames[t].begin(), qmFieldTypeNames[t].end());
}

// Builds a key into a buffer filled with 0xCC instead of zeros, so a byte that BuildKey leaves
// unwritten does not pass for padding. The field must have the full stored length of the type the
// engine was made for.
std::vector<uint8_t> Build(const TqmCompositeKeyFieldEngine& e, const std::vector<uint8_t>& field)
{
    std::vector<uint8_t> k(size_t(e.KeyLength()), 0xCC);
    e.BuildKey(field.data(), k.data());
    return k;
}

// Runs the registration once before the first test of the suite. Other tests in this program
// register the standard engines too, so RegisterStandardEngines has to bear repeated calls,
// although Register itself refuses a name that is taken.
struct Registered : ::testing::Test
{
    static void SetUpTestSuite() { TqmCompositeKeyFieldEngine::RegisterStandardEngines(); }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Registry

using KeyFieldEngineRegistry = Registered;

TEST_F(KeyFieldEngineRegistry, FindsEnginesByNameIgnoringCaseAndRefusesUnknownNamesAndBlobs)
{
    // An empty name selects the plain engine. Comparing typeid of the object, not of the pointer,
    // demands the exact class, so a derived engine would not pass for the plain one.
    auto plain = TqmCompositeKeyFieldEngine::CreateEngine(u"", Facts({qmtInt32}));
    EXPECT_EQ(typeid(*plain), typeid(TqmCompositeKeyFieldEngine));
    auto digits = TqmCompositeKeyFieldEngine::CreateEngine(u"numbersonly", Facts({qmtNullString, 20}));
    EXPECT_EQ(typeid(*digits), typeid(TqmNumbersOnlyCKFE));
    auto week = TqmCompositeKeyFieldEngine::CreateEngine(u"DATEONLYWEEK", Facts({qmtDateTime}));
    EXPECT_EQ(typeid(*week), typeid(TqmDateOnlyWeekCKFE));

    // Caught by hand rather than with EXPECT_THROW because the error code and the message text are
    // checked as well. FAIL() ends the test if nothing is thrown.
    try
    {
        TqmCompositeKeyFieldEngine::CreateEngine(u"Soundex", Facts({qmtInt32}));
        FAIL();
    }
    catch (const EqmCompositeKeyFieldEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        EXPECT_NE(e.Message().find(u"CompositeKeyFieldEngine \"Soundex\" is not registered"),
                  std::u16string::npos);
    }
    for (TqmFieldType t : {qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo})
    {
        try
        {
            TqmCompositeKeyFieldEngine::CheckValidBase(u"", Facts({t}));
            FAIL() << int(t);
        }
        catch (const EqmCompositeKeyFieldEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 12289u);
            EXPECT_NE(e.Message().find(u"not supported by TqmCompositeKeyFieldEngine"), std::u16string::npos);
        }
    }
    // Date-only engines need a time stamp; BCD keys are valid for the plain engine though not "supported".
    EXPECT_THROW(TqmCompositeKeyFieldEngine::CheckValidBase(u"DateOnlyMonth", Facts({qmtInt32})),
                 EAssertionFailed);
    EXPECT_NO_THROW(TqmCompositeKeyFieldEngine::CheckValidBase(u"", Facts({qmtFmtBCD})));
    EXPECT_FALSE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"", qmtFmtBCD));
    EXPECT_TRUE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"", qmtGuid));
    EXPECT_TRUE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"DateOnlyYear", qmtDateTime));
    // The period engines claim only what they can be built for.
    for (const char16_t* name : {u"DateOnlyWeek", u"DateOnlyMonth", u"DateOnlyYear"})
        for (TqmFieldType t : {qmtInt32, qmtDate, qmtDouble, qmtNullString})
            EXPECT_FALSE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(name, t)) << TN(t);
    EXPECT_FALSE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"NumbersOnly", qmtInt32));
    // For an unknown name this question is answered with false, whereas CreateEngine throws for
    // one.
    EXPECT_FALSE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"Nope", qmtInt32));
}

TEST_F(KeyFieldEngineRegistry, RefusesDuplicateNamesAndUnregistersByClass)
{
    // One factory registered under two names, so that a single Unregister call has two entries to
    // remove.
    const auto make = [](const TqmKeyFieldFacts& f) -> std::unique_ptr<TqmCompositeKeyFieldEngine>
    { return std::make_unique<TqmNumbersOnlyCKFE>(f); };
    // The standard engine is called DateOnly; the different case shows that the check for
    // duplicates ignores case as the lookup does.
    EXPECT_ANY_THROW(
        TqmCompositeKeyFieldEngine::Register(u"dateonly", make, &TqmNumbersOnlyCKFE::SupportsFieldType));
    TqmCompositeKeyFieldEngine::Register(u"Digits1", make, &TqmNumbersOnlyCKFE::SupportsFieldType);
    TqmCompositeKeyFieldEngine::Register(u"Digits2", make, &TqmNumbersOnlyCKFE::SupportsFieldType);
    EXPECT_NE(TqmCompositeKeyFieldEngine::RegisteredEngines().find(u"Digits2"), std::u16string::npos);
    // Removes both names registered with this factory. NumbersOnly must survive although it
    // creates objects of the same class. The call also keeps the shared registry as it was: a
    // Digits1 left behind would make the next Register of that name fail if the test ran again in
    // the same process.
    TqmCompositeKeyFieldEngine::Unregister(make);
    const std::u16string names = TqmCompositeKeyFieldEngine::RegisteredEngines();
    EXPECT_EQ(names.find(u"Digits"), std::u16string::npos);
    EXPECT_NE(names.find(u"NumbersOnly"), std::u16string::npos);
}

// ---------------------------------------------------------------------------------------------------
// Ordering of the scalar types

TEST(KeyFieldEngineCompare, OrdersScalarTypesAndNegatesDescendingKeys)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    long double xnan = std::numeric_limits<long double>::quiet_NaN();
    long double xinf = std::numeric_limits<long double>::infinity();
    // Expected is the result for an ascending key; the loop derives the descending and the swapped
    // results. Several rows catch a wrong reading of the bytes: 0xFFFFFFFF must not be taken as
    // -1, and Int8 -56 is the same byte as Byte 200 but sorts the other way against 100. For
    // INT64_MIN against INT64_MAX, comparing by subtraction would wrap to +1. Booleans 1 and 255
    // are equal because nonzero values count alike.
    struct Case
    {
        TqmFieldType Type;
        std::vector<uint8_t> A, B;
        int Expected;
    } cases[] = {
        {qmtWord32, Raw<uint32_t>(0xFFFFFFFF), Raw<uint32_t>(1), 1},
        {qmtInt32, Raw<int32_t>(-1), Raw<int32_t>(1), -1},
        {qmtByte, Raw<uint8_t>(200), Raw<uint8_t>(100), 1},
        {qmtInt8, Raw<int8_t>(-56), Raw<int8_t>(100), -1},
        {qmtBoolean, Raw<uint8_t>(1), Raw<uint8_t>(255), 0},
        {qmtBoolean, Raw<uint8_t>(0), Raw<uint8_t>(7), -1},
        {qmtInt64, Raw<int64_t>(INT64_MIN), Raw<int64_t>(INT64_MAX), -1},
        {qmtCurrency, Raw<int64_t>(-10000), Raw<int64_t>(10000), -1},
        {qmtWord16, Raw<uint16_t>(65535), Raw<uint16_t>(0), 1},
        // NaN sorts after +infinity in every width; two NaNs are equal.
        {qmtDouble, Raw(nan), Raw(inf), 1},
        {qmtDouble, Raw(nan), Raw(-nan), 0},
        {qmtDateTime, Raw(1.0), Raw(nan), -1},
        {qmtSingle, Raw(fnan), Raw(std::numeric_limits<float>::infinity()), 1},
        {qmtSingle, Raw(fnan), Raw(fnan), 0},
        {qmtExtended, Raw(xnan, 10), Raw(xinf, 10), 1},
        {qmtExtended, Raw(xnan, 10), Raw(xnan, 10), 0},
        {qmtExtended, Raw(-1.5L, 10), Raw(2.5L, 10), -1},
        {qmtDouble, Raw(-0.0), Raw(0.0), 0},
    };
    for (const Case& c : cases)
    {
        // Each pair is compared in both directions and with its sides swapped. A result of 0 stays
        // 0 under both negations, so equal values remain equal whatever the direction.
        for (bool ascend : {true, false})
        {
            KeySetup s{c.Type};
            s.Ascend = ascend;
            TqmCompositeKeyFieldEngine e(Facts(s));
            const int want = ascend ? c.Expected : -c.Expected;
            // The field bytes serve directly as keys here, as these types are stored the same way
            // in record and key.
            EXPECT_EQ(e.CompareKey(c.A.data(), c.B.data()), want) << TN(c.Type) << " " << ascend;
            EXPECT_EQ(e.CompareKey(c.B.data(), c.A.data()), -want) << TN(c.Type);
            EXPECT_EQ(e.CompareFieldDirect(c.A.data(), c.B.data()), want) << TN(c.Type);
            // Numbers sort by their prefix alone.
            const bool number = c.Type != qmtBoolean && c.Type != qmtExtended;
            // Demands the absence of a prefix as well: Boolean and Extended must report none, and
            // SortPrefix is not called for them.
            ASSERT_EQ(e.HasSortPrefix(), number) << TN(c.Type);
            if (!number) continue;
            // The prefix maps a key to an unsigned number whose order is the key order, with the
            // direction already worked in, hence the comparison with the same want. Equal keys of
            // different bytes, such as -0.0 and 0.0 or two NaNs of opposite sign, must therefore
            // give the same prefix.
            const uint64_t a = e.SortPrefix(c.A.data()), b = e.SortPrefix(c.B.data());
            EXPECT_EQ(a < b ? -1 : a > b ? 1 : 0, want) << TN(c.Type) << " " << ascend;
        }
    }
}

// InvertNull false means nulls come first. nbTop and nbBottom fix the place whatever the
// direction, while nbAsAscend depends on it: not inverted for an ascending key, inverted for a
// descending one. The two filter behaviours leave the placement alone and set one flag each.
TEST(KeyFieldEngineCompare, NullBehaviourSetsInversionAndFilters)
{
    struct Case
    {
        TqmNullBehaviour Nulls;
        bool Ascend, Invert, FilterNull, FilterNonNull;
    } cases[] = {
        {nbTop, true, false, false, false},       {nbTop, false, false, false, false},
        {nbBottom, true, true, false, false},     {nbBottom, false, true, false, false},
        {nbAsAscend, true, false, false, false},  {nbAsAscend, false, true, false, false},
        {nbFilterNull, true, false, true, false}, {nbFilterNonNull, true, false, false, true},
    };
    for (const Case& c : cases)
    {
        KeySetup s{qmtInt32};
        s.Ascend = c.Ascend;
        s.Nulls = c.Nulls;
        TqmCompositeKeyFieldEngine e(Facts(s));
        EXPECT_EQ(e.InvertNull, c.Invert) << int(c.Nulls) << c.Ascend;
        EXPECT_EQ(e.FilterNull, c.FilterNull);
        EXPECT_EQ(e.FilterNonNull, c.FilterNonNull);
    }
}

// ---------------------------------------------------------------------------------------------------
// Text keys

TEST(KeyFieldEngineText, TruncatedShortStringKeysCompareEqual)
{
    // 20 characters stored, 5 in the key: both values become ABCDE with length byte 5 and differ
    // only in what was cut off.
    KeySetup s{qmtShortString, 20, 5};
    TqmCompositeKeyFieldEngine e(Facts(s));
    const auto a = Short("ABCDEFG", 20), b = Short("ABCDEXY", 20);
    const auto ka = Build(e, a), kb = Build(e, b);
    EXPECT_EQ(ka[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ka.data() + 1), 5), "ABCDE");
    EXPECT_EQ(e.CompareKey(ka.data(), kb.data()), 0);
    // Comparing the uncut record fields must apply the same limit of 5 characters, or an index
    // search and a record compare would disagree.
    EXPECT_EQ(e.CompareFieldDirect(a.data(), b.data()), 0);
    // With a shortened key the record bytes cannot stand in for it; it has to be built.
    EXPECT_FALSE(e.KeySameAsRecordFormat());
}

// Without a locale, text is compared by code units. 'a' is 97 and 'A' is 65, so "abc" sorts after
// "ABD"; ignoring case, c against d decides and the result turns to -1. Folding stops at ASCII: ä
// (U+00E4) and Ä (U+00C4) stay different even then. A text that is the beginning of another one
// sorts before it.
TEST(KeyFieldEngineText, ByteOrderFoldsOnlyAsciiWhenIgnoringCase)
{
    struct Case
    {
        TqmFieldType Type;
        bool IgnoreCase;
        std::u16string A, B;
        int Expected;
    } cases[] = {
        {qmtShortString, false, u"abc", u"ABC", 1},
        {qmtShortString, true, u"abc", u"ABC", 0},
        {qmtNullString, false, u"abc", u"ABD", 1},
        {qmtNullString, true, u"abc", u"ABD", -1},
        {qmtWideString, true, u"äbc", u"Äbc", 1},
        {qmtWideString, true, u"xyz", u"XYZ", 0},
        {qmtWideString, false, u"ab", u"abc", -1},
        {qmtShortString, false, u"ab", u"abc", -1},
        {qmtChar, true, u"q", u"Q", 0},
        {qmtWideChar, false, u"q", u"Q", 1},
    };
    for (const Case& c : cases)
    {
        KeySetup s{c.Type, 10};
        s.IgnoreCase = c.IgnoreCase;
        TqmCompositeKeyFieldEngine e(Facts(s));
        ASSERT_TRUE(e.UseByteOrder());
        std::vector<uint8_t> a, b;
        // Keeps only the low part of each unit, which is enough because the rows for narrow types
        // hold nothing but ASCII.
        auto narrow = [](const std::u16string& w) { return std::string(w.begin(), w.end()); };
        switch (c.Type)
        {
        case qmtShortString:
            a = Short(narrow(c.A), 10), b = Short(narrow(c.B), 10);
            break;
        case qmtNullString:
            a = Null(narrow(c.A), 10), b = Null(narrow(c.B), 10);
            break;
        case qmtWideString:
            a = Wide(c.A, 10), b = Wide(c.B, 10);
            break;
        case qmtChar:
            a = Raw<char>(char(c.A[0])), b = Raw<char>(char(c.B[0]));
            break;
        default:
            a = Raw<char16_t>(c.A[0]), b = Raw<char16_t>(c.B[0]);
            break;
        }
        // The keys take all characters of the field, so the stored bytes can be compared as keys
        // without building them.
        EXPECT_EQ(e.CompareKey(a.data(), b.data()), c.Expected) << TN(c.Type);
    }
}

// A partial compare looks only at the first characters, as needed to find keys by the start of a
// text. The length is given as a number or taken from one of the two keys, and the rows cover byte
// order, a single-byte code page, a double-byte one and wide text.
TEST(KeyFieldEngineText, PartialLengthsTakenFromEitherKey)
{
    struct Case
    {
        TqmFieldType Type;
        uint32_t Locale;
        uint16_t CodePage;
    } cases[] = {
        {qmtShortString, 0, 0},       {qmtNullString, 0, 0},       {qmtWideString, 0, 0},
        {qmtShortString, 1033, 1252}, {qmtNullString, 1033, 1252}, {qmtWideString, 1033, 0},
        {qmtShortString, 1041, 932},  {qmtNullString, 1041, 932},
    };
    for (const Case& c : cases)
        for (bool ascend : {true, false})
        {
            KeySetup s{c.Type, 10};
            s.Locale = c.Locale;
            s.CodePage = c.CodePage;
            s.Ascend = ascend;
            TqmCompositeKeyFieldEngine e(Facts(s));
            ASSERT_TRUE(e.HasPartialCompare());
            std::vector<uint8_t> ab, abc, abd;
            // Only the branch for the row's type fills the three fields. A further text type in
            // the table needs a branch of its own, otherwise Build would receive empty vectors.
            if (c.Type == qmtShortString)
                ab = Short("AB", 10), abc = Short("ABC", 10), abd = Short("ABD", 10);
            if (c.Type == qmtNullString) ab = Null("AB", 10), abc = Null("ABC", 10), abd = Null("ABD", 10);
            if (c.Type == qmtWideString) ab = Wide(u"AB", 10), abc = Wide(u"ABC", 10), abd = Wide(u"ABD", 10);
            const auto kab = Build(e, ab), kabc = Build(e, abc), kabd = Build(e, abd);
            const std::string what =
                std::string(qmFieldTypeNames[c.Type].begin(), qmFieldTypeNames[c.Type].end()) + " locale " +
                std::to_string(c.Locale) + (ascend ? " asc" : " desc");
            // With the length of AB, only two characters of ABC count, so the two are equal; the
            // next line takes the length from the other side. The full compare at the end of the
            // loop puts AB before ABC.
            EXPECT_EQ(e.PartialCompareKey(kab.data(), kabc.data(), qmPartialLenKey1), 0) << what;
            EXPECT_EQ(e.PartialCompareKey(kabc.data(), kab.data(), qmPartialLenKey2), 0) << what;
            // Two characters of ABC and ABD are equal, the third decides. Only that nonzero result
            // changes its sign for a descending key.
            EXPECT_EQ(e.PartialCompareKey(kabc.data(), kabd.data(), 2), 0) << what;
            EXPECT_EQ(e.PartialCompareKey(kabc.data(), kabd.data(), 3), ascend ? -1 : 1) << what;
            EXPECT_EQ(e.PartialCompareFieldDirect(abc.data(), abd.data(), 3), ascend ? -1 : 1) << what;
            EXPECT_EQ(e.CompareKey(kab.data(), kabc.data()), ascend ? -1 : 1) << what;
        }
}

TEST(KeyFieldEngineText, LocaleCollationFollowsTheLocaleAndItsFlags)
{
    // Locale order, not code-unit order: "b" < "B" < "c" in a case-sensitive locale compare, "a" = "A"
    // without case.
    KeySetup s{qmtWideString, 10};
    s.Locale = 1033;
    TqmCompositeKeyFieldEngine e(Facts(s));
    EXPECT_FALSE(e.UseByteOrder());
    const auto b = Wide(u"b", 10), B = Wide(u"B", 10), c = Wide(u"c", 10);
    EXPECT_EQ(e.CompareKey(B.data(), c.data()), -1);
    EXPECT_EQ(e.CompareKey(b.data(), c.data()), -1);
    // Asks only that the two differ, not which comes first.
    EXPECT_NE(e.CompareKey(b.data(), B.data()), 0);
    s.IgnoreCase = true;
    // A second engine is required, since the first was built from facts taken before IgnoreCase
    // was set.
    TqmCompositeKeyFieldEngine ci(Facts(s));
    EXPECT_EQ(ci.CompareFlags() & qmCmpIgnoreCase, qmCmpIgnoreCase);
    EXPECT_EQ(ci.CompareKey(b.data(), B.data()), 0);
}

// Key length and character count are different limits once the compare code page uses several
// bytes for a character. The key has 3 bytes for text and 1 for the terminator; each of these
// hiragana takes 3 bytes in UTF-8, so of the three characters allowed only the first fits.
TEST(KeyFieldEngineText, ConvertsBetweenStorageAndCompareCodePages)
{
    // Stored in Shift-JIS, compared in UTF-8: three characters at most, cut to the key's bytes.
    KeySetup s{qmtNullString, 12, 3};
    s.CodePage = 932;
    s.CompareCodePage = 65001;
    s.Locale = 1041;
    TqmCompositeKeyFieldEngine e(Facts(s));
    const std::string sjis = "\x82\xA0\x82\xA2\x82\xA4\x82\xA6"; // four hiragana
    const auto key = Build(e, Null(sjis, 12));
    ASSERT_EQ(e.KeyLength(), 4);
    // Reading the key as a C string relies on the terminator in its fourth byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data())), "\xE3\x81\x82");
    EXPECT_FALSE(e.KeySameAsRecordFormat());

    // Truncation in a multi-byte storage code page cuts at a character boundary.
    KeySetup t{qmtShortString, 12, 3};
    t.CodePage = 932;
    TqmCompositeKeyFieldEngine st(Facts(t));
    // Here key and storage share the code page. A plain cut after three bytes would keep 82 A0 82
    // and end on the first half of the second character, so the key must stop after two bytes.
    const auto sk = Build(st, Short(sjis, 12));
    EXPECT_EQ(sk[0], 2); // one double-byte character fits in the three key bytes after the length byte
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sk.data() + 1), 2), sjis.substr(0, 2));
}

// ---------------------------------------------------------------------------------------------------
// Named engines

TEST(KeyFieldEngineNamed, NumbersOnlyKeepsDigits)
{
    // Digits keep their order and everything else is dropped; a text without digits gives an empty
    // key, not an error.
    struct Case
    {
        TqmFieldType Type;
        std::string Text, Digits;
    } cases[] = {
        {qmtNullString, "A1-B2-C3", "123"},
        {qmtNullString, "no digits", ""},
        {qmtShortString, "A1-B2-C3", "123"},
        {qmtWideString, "x9y8", "98"},
    };
    for (const Case& c : cases)
    {
        TqmNumbersOnlyCKFE e(Facts({c.Type, 12}));
        EXPECT_FALSE(e.KeySameAsRecordFormat());
        std::vector<uint8_t> f, want;
        if (c.Type == qmtNullString) f = Null(c.Text, 12), want = Null(c.Digits, 12);
        if (c.Type == qmtShortString) f = Short(c.Text, 12), want = Short(c.Digits, 12);
        if (c.Type == qmtWideString)
            f = Wide(std::u16string(c.Text.begin(), c.Text.end()), 12),
            want = Wide(std::u16string(c.Digits.begin(), c.Digits.end()), 12);
        const auto k = Build(e, f);
        // The expected value is laid out as a stored field, which works as a key because the setup
        // does not shorten the text.
        EXPECT_EQ(e.CompareKey(k.data(), want.data()), 0) << c.Text;
        // Stricter than the compare before it: the bytes behind the digits must be zero too. As
        // Build starts from 0xCC, the engine has to write the whole key, not just the text and its
        // end.
        EXPECT_EQ(std::memcmp(k.data(), want.data(), k.size()), 0) << c.Text;
    }
    // On other types the key is the plain copy, but built all the same.
    TqmNumbersOnlyCKFE number(Facts({qmtInt32}));
    EXPECT_FALSE(number.KeySameAsRecordFormat());
    const auto minus = Raw<int32_t>(-7), plus = Raw<int32_t>(3);
    EXPECT_EQ(Build(number, minus), minus);
    EXPECT_EQ(number.CompareFieldDirect(minus.data(), plus.data()), -1);
}

// A time stamp is a double counting milliseconds, with day 1 for 0001-01-01, so midnight of day n
// is n * 86400000. The engines replace the value by midnight of the first day of its day, week,
// month or year.
TEST(KeyFieldEngineNamed, DateOnlyEnginesMoveToTheStartOfTheirPeriod)
{
    constexpr double msPerDay = 86400000.0;
    // Counts days from a calendar date by starting the year in March, which puts the leap day
    // last. January and February therefore belong to the previous year, and 146097 is the number
    // of days in 400 years. For 0001-01-01 the year becomes 0, doy is (153 * 10 + 2) / 5 = 306,
    // and 306 - 306 + 1 gives 1. The division into eras is meant for dates from year 1 on.
    auto day = [](int y, unsigned m, unsigned d)
    {
        // Day 1 = 0001-01-01.
        y -= m <= 2;
        const int era = y / 400;
        const unsigned yoe = unsigned(y - era * 400);
        const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return int64_t(era) * 146097 + doe - 306 + 1;
    };
    ASSERT_EQ(day(1, 1, 1), 1);
    // The rows with 0.4 and 0.6 fix the rounding to whole milliseconds before the day is taken:
    // 0.4 ms before midnight of day 8 rounds up into day 8, 0.6 ms before it stays in day 7. Weeks
    // start on days 1, 8, 15 and so on, so day 14 goes back to 8 and day 5 to 1.
    struct Case
    {
        const char16_t* Engine;
        double Stored;
        int64_t Day;
    } cases[] = {
        {u"DateOnly", 8 * msPerDay + 12345678, 8},
        {u"DateOnly", 8 * msPerDay - 0.4, 8},
        {u"DateOnly", 8 * msPerDay - 0.6, 7},
        {u"DateOnlyWeek", 8 * msPerDay + 1000, 8},
        {u"DateOnlyWeek", 14 * msPerDay, 8},
        {u"DateOnlyWeek", 5 * msPerDay, 1},
        {u"DateOnlyMonth", double(day(1999, 6, 15)) * msPerDay + 5000, day(1999, 6, 1)},
        {u"DateOnlyYear", double(day(1999, 6, 15)) * msPerDay, day(1999, 1, 1)},
        {u"DateOnlyYear", double(day(2000, 3, 1)) * msPerDay, day(2000, 1, 1)},
        {u"DateOnlyMonth", 20 * msPerDay, 1},
    };
    // This test has no fixture that registers the engines, so it does so itself before asking for
    // them by name.
    TqmCompositeKeyFieldEngine::RegisterStandardEngines();
    for (const Case& c : cases)
    {
        auto e = TqmCompositeKeyFieldEngine::CreateEngine(c.Engine, Facts({qmtDateTime}));
        // No expected value is negative, so a result that was never written shows. The comparison
        // below can be exact because whole milliseconds of these dates are far below the 2^53 up
        // to which a double holds each integer.
        double out = -1;
        e->BuildKey(&c.Stored, &out);
        EXPECT_EQ(out, double(c.Day) * msPerDay) << std::u16string(c.Engine).size() << " " << c.Stored;
    }
}

// ---------------------------------------------------------------------------------------------------
// Property: for every type, direction and collation, key compares form a strict total order that
// agrees with the record compares, with nulls placed as the engine says.

namespace
{

// Makes the stored bytes of one random field in the layout the engine expects. Values are drawn
// from small sets on purpose: an order is hard to get right where values are equal, share a
// beginning or are equal with different bytes, and wide random values would seldom meet these
// cases.
std::vector<uint8_t> RandomField(std::mt19937& rng, const KeySetup& s)
{
    std::uniform_int_distribution<int> byte(0, 255);
    const int32_t len = StoredLength(s.Type, s.Units);
    std::vector<uint8_t> v(size_t(len), 0);
    // Small alphabets give many ties and common prefixes.
    static const char letters[] = "aAbB-c e1";
    static const char16_t wletters[] = u"aAbBäÄ-cあア1";
    std::uniform_int_distribution<int> pick(0, 8), wpick(0, 11), textLen(0, s.Units);
    switch (s.Type)
    {
    case qmtShortString:
    {
        // The length may be 0 or all units, so empty and completely filled texts both occur; bytes
        // behind the text stay zero.
        const int n = textLen(rng);
        v[0] = uint8_t(n);
        for (int i = 0; i < n; ++i)
            v[size_t(1 + i)] = uint8_t(letters[pick(rng)]);
        break;
    }
    case qmtNullString:
    {
        const int n = textLen(rng);
        for (int i = 0; i < n; ++i)
            v[size_t(i)] = uint8_t(letters[pick(rng)]);
        break;
    }
    case qmtWideString:
    {
        const int n = textLen(rng);
        for (int i = 0; i < n; ++i)
        {
            const char16_t ch = wletters[wpick(rng)];
            std::memcpy(v.data() + 2 * i, &ch, 2);
        }
        break;
    }
    case qmtChar:
        v[0] = uint8_t(letters[pick(rng)]);
        break;
    case qmtWideChar:
    {
        const char16_t ch = wletters[wpick(rng)];
        std::memcpy(v.data(), &ch, 2);
        break;
    }
    case qmtSingle:
    {
        // Holds both zeros, both infinities and NaN, the values for which the plain comparison of
        // floating-point numbers does not give a usable order by itself. The upper bound of the
        // index must follow the number of entries.
        static const float pool[] = {0.f,
                                     -0.f,
                                     1.5f,
                                     -2.f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::numeric_limits<float>::quiet_NaN()};
        v = Raw(pool[std::uniform_int_distribution<int>(0, 6)(rng)]);
        break;
    }
    case qmtDouble:
    case qmtDateTime:
    {
        static const double pool[] = {0.,
                                      -0.,
                                      1.5e10,
                                      -2.,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      86400000.5};
        v = Raw(pool[std::uniform_int_distribution<int>(0, 7)(rng)]);
        break;
    }
    case qmtExtended:
    {
        static const long double pool[] = {0.L, -1.L, 1e300L, std::numeric_limits<long double>::infinity(),
                                           std::numeric_limits<long double>::quiet_NaN()};
        v = Raw(pool[std::uniform_int_distribution<int>(0, 4)(rng)], 10);
        break;
    }
    default:
        // The mask leaves the top bit and the two lowest, eight possible values per byte. The top
        // bit is kept so that signed integers also come out negative.
        for (auto& b : v)
            b = uint8_t(byte(rng) & 0x83); // few distinct bytes: ties
        break;
    }
    return v;
}

// One random value with the key built from it. For a null the bytes do not matter and may be
// empty, because NullAware decides before it looks at them.
struct Item
{
    bool IsNull;
    std::vector<uint8_t> Field, Key;
};

// Adds the placing of nulls to the engine's compares, which are only called when both sides have a
// value. Two nulls are equal. The key direction is not consulted here because InvertNull already
// accounts for it: for nbAsAscend on a descending key it is true, so null against a value gives 1
// and the null goes last.
int NullAware(const TqmCompositeKeyFieldEngine& e, const Item& a, const Item& b, bool keys)
{
    if (a.IsNull || b.IsNull)
    {
        if (a.IsNull && b.IsNull) return 0;
        const int nullFirst = a.IsNull ? -1 : 1;
        return e.InvertNull ? -nullFirst : nullFirst;
    }
    return keys ? e.CompareKey(a.Key.data(), b.Key.data())
                : e.CompareFieldDirect(a.Field.data(), b.Field.data());
}

} // namespace

// Runs each setup in both directions and with three null behaviours, 14 random values at a time.
// All pairs are compared by key and by record field, then the table of results is checked for the
// laws of an order. A sort or a search in an index depends on these laws, and a few chosen
// examples would not show a breach.
TEST(KeyFieldEngineProperty, KeyComparesAreAStrictTotalOrderAgreeingWithRecordCompares)
{
    std::vector<KeySetup> setups;
    for (int t = 0; t < qmFieldTypeCount; ++t)
    {
        const auto type = TqmFieldType(t);
        // Blob types are refused as key fields, and packed decimals have a test of their own
        // further down.
        if (qmBlobFieldTypes.Contains(type) || type == qmtFmtBCD) continue;
        setups.push_back({type, 6});
    }
    for (TqmFieldType t : {qmtShortString, qmtNullString, qmtWideString, qmtChar, qmtWideChar})
    {
        KeySetup ci{t, 6};
        ci.IgnoreCase = true;
        setups.push_back(ci);
        KeySetup loc{t, 6};
        // The list stores copies, so the same setup can be altered and added again. Wide types get
        // code page 0, as their text is not stored in one.
        loc.Locale = 1033;
        loc.CodePage = t == qmtWideString || t == qmtWideChar ? 0 : 1252;
        setups.push_back(loc);
        loc.IgnoreCase = true;
        setups.push_back(loc);
        if (qmStringFieldTypes.Contains(t))
        {
            // Keys of 3 out of 6 characters, first in code-unit order and then in a Japanese
            // locale, with a double-byte code page for narrow text. They check that the record
            // compare stops where the key was cut.
            KeySetup part{t, 6, 3};
            setups.push_back(part);
            part.Locale = 1041;
            part.CodePage = t == qmtWideString ? 0 : 932;
            setups.push_back(part);
        }
    }
    // The loop over the types has added a Guid without this flag; here it runs as a text key
    // field.
    KeySetup guidText{qmtGuid};
    guidText.TextKey = true;
    setups.push_back(guidText);

    // A fixed seed repeats the same values on each run with the same library, so a failure can be
    // reproduced. Adding or moving a setup changes the values drawn for those after it.
    std::mt19937 rng(12345);
    for (const KeySetup& base : setups)
        for (bool ascend : {true, false})
            for (TqmNullBehaviour nulls : {nbTop, nbBottom, nbAsAscend})
            {
                KeySetup s = base;
                s.Ascend = ascend;
                s.Nulls = nulls;
                TqmCompositeKeyFieldEngine e(Facts(s));
                std::vector<Item> items;
                for (int i = 0; i < 14; ++i)
                {
                    // About one item in seven is null. The braces matter: they guarantee that the
                    // draw for null comes before the draws for the field, which constructor
                    // arguments in parentheses would not.
                    Item it{std::uniform_int_distribution<int>(0, 6)(rng) == 0, RandomField(rng, s), {}};
                    it.Key = Build(e, it.Field);
                    items.push_back(std::move(it));
                }
                const std::string what =
                    std::string(qmFieldTypeNames[s.Type].begin(), qmFieldTypeNames[s.Type].end()) + " ci " +
                    std::to_string(s.IgnoreCase) + " locale " + std::to_string(s.Locale) + " chars " +
                    std::to_string(s.KeyChars) + " asc " + std::to_string(ascend);
                const size_t n = items.size();
                // Entry i * n + j holds the result of item i against item j. The full table is
                // filled first, since the checks below combine several entries.
                std::vector<int> r(n * n);
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < n; ++j)
                    {
                        const int k = NullAware(e, items[i], items[j], true);
                        // Some callers may look only at the sign, but the checks here compare
                        // results for equality and negate them, so the exact values are demanded.
                        ASSERT_TRUE(k >= -1 && k <= 1) << what;
                        ASSERT_EQ(k, NullAware(e, items[i], items[j], false)) << what << " key vs record";
                        r[i * n + j] = k;
                        // A smaller sort prefix: a smaller key; equal keys: equal prefixes.
                        if (e.HasSortPrefix() && !items[i].IsNull && !items[j].IsNull)
                        {
                            // The prefix may decide only when it differs. Equal prefixes of
                            // unequal keys are allowed, since a long text need not fit in 64 bits;
                            // the full compare has to settle those. A larger prefix needs no
                            // check, as the same pair comes up with its sides swapped.
                            const uint64_t pi = e.SortPrefix(items[i].Key.data()),
                                           pj = e.SortPrefix(items[j].Key.data());
                            if (pi < pj)
                            {
                                ASSERT_EQ(k, -1) << what << " prefix";
                            }
                            if (k == 0)
                            {
                                ASSERT_EQ(pi, pj) << what << " prefix";
                            }
                        }
                    }
                for (size_t i = 0; i < n; ++i)
                {
                    // An item must equal itself, which a plain floating-point comparison would
                    // fail for NaN.
                    ASSERT_EQ(r[i * n + i], 0) << what;
                    for (size_t j = 0; j < n; ++j)
                    {
                        ASSERT_EQ(r[i * n + j], -r[j * n + i]) << what << " antisymmetry";
                        for (size_t k = 0; k < n; ++k)
                        {
                            // If i is not after j and j is not after k, then i may not be after k.
                            // Ties are included, so equality has to carry over as well.
                            if (r[i * n + j] <= 0 && r[j * n + k] <= 0)
                            {
                                ASSERT_LE(r[i * n + k], 0) << what << " transitivity";
                            }
                        }
                    }
                }
                // Direction: descending keys order exactly the other way.
                if (!ascend)
                {
                    // The ascending engine reads keys built by the descending one. That works only
                    // as long as the direction affects comparing and not the key bytes. Nulls are
                    // skipped because their place need not mirror with the direction.
                    KeySetup up = s;
                    up.Ascend = true;
                    TqmCompositeKeyFieldEngine asc(Facts(up));
                    for (size_t i = 0; i + 1 < n; ++i)
                    {
                        if (items[i].IsNull || items[i + 1].IsNull) continue;
                        ASSERT_EQ(asc.CompareKey(items[i].Key.data(), items[i + 1].Key.data()),
                                  -e.CompareKey(items[i].Key.data(), items[i + 1].Key.data()))
                            << what;
                    }
                }
                // Nulls: first unless inverted.
                for (const Item& it : items)
                {
                    if (it.IsNull) continue;
                    // Its vectors are empty; this is fine only because NullAware returns before it
                    // would pass them on.
                    const Item null{true, {}, {}};
                    ASSERT_EQ(NullAware(e, null, it, true), e.InvertNull ? 1 : -1) << what;
                }
            }
}

// Reads values back out of the key, not the record: a shortened text comes back shortened, and
// GetUnits reports the 5 characters of the key instead of the 20 stored.
TEST(KeyFieldEngineValues, KeyPartsConvertBackToValues)
{
    TqmCompositeKeyFieldEngine i32(Facts({qmtInt32}));
    const auto k = Raw<int32_t>(-42);
    EXPECT_EQ(i32.KeyAsVariant(k.data()).AsInt64(), -42);

    TqmCompositeKeyFieldEngine text(Facts({qmtNullString, 20, 5}));
    const auto key = Build(text, Null("ABCDEFG", 20));
    EXPECT_EQ(text.KeyAsVariant(key.data()).AsString(), u"ABCDE");
    EXPECT_EQ(text.GetUnits(), 5);
}

// Key parts follow a null bitmap and each other in a composite key: they have no alignment, and
// nothing may be read past their own length.
TEST(KeyFieldEngineValues, KeyPartsNeedNoAlignmentAndNoRoomBeyondTheirLength)
{
    // A packed decimal of precision 10 keeps its first (10 + 1) / 2 + 2 bytes.
    TqmKeyFieldFacts f = Facts({qmtFmtBCD});
    // Facts assumes the full 34 bytes for this type, so units and both lengths are set by hand:
    // (10 + 1) / 2 + 2 is 5 + 2 = 7 in integer arithmetic.
    f.FieldUnits = 10;
    f.FieldLength = f.KeyLength = 7;
    TqmCompositeKeyFieldEngine bcd(f);
    auto packed = [](double aValue)
    {
        const TBcd v = DoubleToBcd(aValue);
        // A heap block of exactly 7 bytes, so that reading a whole TBcd leaves the allocation,
        // which a memory checker can report. A larger or local buffer would hide it.
        auto bytes = std::make_unique<uint8_t[]>(7);
        std::memcpy(bytes.get(), &v, 7);
        return bytes;
    };
    const auto small = packed(1.25), large = packed(3.5);
    EXPECT_EQ(bcd.CompareKey(small.get(), large.get()), -1);
    EXPECT_EQ(bcd.CompareFieldDirect(large.get(), small.get()), 1);

    // Wide text at odd addresses, built, compared in code-unit order and by a locale.
    for (uint32_t locale : {0u, 1041u})
    {
        // The sixth value is the locale: 0 compares by code units, 1041 through the locale. Both
        // ways have to cope with text that is not aligned to two bytes.
        TqmCompositeKeyFieldEngine wide(Facts({qmtWideString, 6, 0, true, false, locale}));
        // 14 bytes are (6 + 1) * 2 for the wide text. The additional byte in front puts fields and
        // keys at odd addresses, since the storage of a vector starts at an even one.
        std::vector<uint8_t> a(1 + 14), b(1 + 14), ka(1 + 14), kb(1 + 14);
        const auto fa = Wide(u"abc", 6), fb = Wide(u"abd", 6);
        std::memcpy(a.data() + 1, fa.data(), fa.size());
        std::memcpy(b.data() + 1, fb.data(), fb.size());
        wide.BuildKey(a.data() + 1, ka.data() + 1);
        wide.BuildKey(b.data() + 1, kb.data() + 1);
        EXPECT_EQ(wide.CompareKey(ka.data() + 1, kb.data() + 1), -1);
        EXPECT_EQ(wide.PartialCompareKey(ka.data() + 1, kb.data() + 1, 2), 0);
        EXPECT_EQ(wide.KeyAsVariant(ka.data() + 1).AsString(), u"abc");
    }
}

// ---------------------------------------------------------------------------------------------------
// Engines built from key field descriptors of a real dictionary

namespace
{

// Gives each test a fresh dictionary and one empty composite key to add key fields to. Tests name
// the fields by number in the order they are added: 0 ID, 1 Name, 2 Memo, 3 WName, 4 Stamp.
// Inserting a field before another one renumbers the rest and breaks the tests.
class KeyFieldEngineFromDescriptor : public ddtest::DictionaryTest
{
  protected:
    void SetUp() override
    {
        DictionaryTest::SetUp();
        TqmCompositeKeyFieldEngine::RegisterStandardEngines();
        Dictionary = ddtest::NewDictionary();
        TqmFieldsDescriptor* fields = Dictionary->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtInt32, 0, 0, true);
        TqmFieldDescriptor* name = fields->AddField(u"Name", u"", qmtNullString, 20, 0, false);
        // Name is the only field with a locale of its own. The tests on inherited settings use it,
        // and WName stands for text without one.
        TqmLocaleDescriptor* locale = name->AddLocaleDescriptor();
        locale->SetLocale(1041);
        locale->SetIgnoreWidth(true);
        fields->AddField(u"Memo", u"", qmtBlobMemo, 0, 0, false);
        fields->AddField(u"WName", u"", qmtWideString, 10, 0, false);
        fields->AddField(u"Stamp", u"", qmtDateTime, 0, 0, false);
        Key = static_cast<TqmCompKeyDescriptor*>(
            Dictionary->IndicesDescriptor()->AddIndex(u"ByAll", 0, idAll)->KeyDescriptor());
    }
    void TearDown() override
    {
        // The dictionary goes before the base class tears down, the reverse of the order in SetUp.
        // Key points into it and is not valid afterwards.
        Dictionary.reset();
        DictionaryTest::TearDown();
    }

    // Appends to the same composite key on each call, so a test that calls it repeatedly gathers
    // several key fields. Neither the field number nor the engine name is refused here; a test can
    // add field 42 and expect the error from the later check. Without a class, Add is left to
    // choose it.
    TqmKeyFieldDescriptor* AddKeyField(int32_t aField, const std::u16string& aEngine = u"",
                                       TqmClass aClass = nullptr)
    {
        TqmKeyFieldDescriptor* keyField = Key->Add(aField, aClass);
        keyField->SetKeyFieldEngine(aEngine);
        return keyField;
    }

    ddtest::TItemPtr<TqmDataDictionary> Dictionary;
    // Belongs to the dictionary and is not freed by the fixture.
    TqmCompKeyDescriptor* Key = nullptr;
};

// A null-terminated field of a given size in bytes, zero filled. The text must be shorter than the
// size to leave a terminator; the tests pass 21 for the 20 characters of Name.
std::vector<uint8_t> Ansi(const char* aText, size_t aSize)
{
    std::vector<uint8_t> v(aSize, 0);
    std::memcpy(v.data(), aText, std::strlen(aText));
    return v;
}

} // namespace

TEST_F(KeyFieldEngineFromDescriptor, TakesFieldLocaleTextSettingsNullBehaviourAndLengths)
{
    // The cast holds only because this very class is passed to AddKeyField. The case setting
    // exists on this class, which is why a plain key field will not do.
    auto* keyField = static_cast<TqmTextKeyFieldDescriptor*>(
        AddKeyField(1, u"", TqmTextKeyFieldDescriptor::StaticClass()));
    keyField->SetIgnoreCase(true);
    keyField->SetAscend(false);
    keyField->SetNullBehaviour(nbAsAscend);
    keyField->SetOverrideLengthChars(5);
    auto engine = TqmCompositeKeyFieldEngine::CreateEngine(keyField);
    ASSERT_EQ(typeid(*engine), typeid(TqmCompositeKeyFieldEngine));
    TqmFieldDescriptor* name = Dictionary->FieldsDescriptor()->FieldDescriptor(1);
    EXPECT_EQ(engine->FieldType(), qmtNullString);
    EXPECT_EQ(engine->FieldNumber(), 1);
    EXPECT_EQ(engine->FieldOffset(), name->Offset());
    // Five characters and the terminator; the override replaces the 20 characters of the field.
    EXPECT_EQ(engine->KeyLength(), 6);
    EXPECT_EQ(engine->GetUnits(), 5);
    EXPECT_EQ(engine->GetName(), u"Name");
    EXPECT_EQ(engine->GetLocaleDescriptor(), name->LocaleDescriptor());
    EXPECT_EQ(engine->GetCodePage(), 932);
    EXPECT_FALSE(engine->UseByteOrder());
    // The flags come from two places: ignoring case from the key field, ignoring width from the
    // locale descriptor of the field.
    EXPECT_EQ(engine->CompareFlags(), qmCmpIgnoreCase | qmCmpIgnoreWidth);
    // nbAsAscend together with a descending key inverts the nulls.
    EXPECT_TRUE(engine->InvertNull);
    EXPECT_FALSE(engine->NLSVersionChanged());

    // Width and case ignored through the locale; descending; only five characters (bytes of the
    // compare code page) count.
    const std::vector<uint8_t> fullWidth = Ansi("\x82\x60\x82\x61", 21); // ＡＢ in 932
    EXPECT_EQ(engine->CompareFieldDirect(Ansi("ab", 21).data(), fullWidth.data()), 0);
    // Ascending, "ac" would follow "AB" and give 1; the descending key turns this into -1. The
    // line after it differs only in the sixth character, beyond the key.
    EXPECT_EQ(engine->CompareFieldDirect(Ansi("ac", 21).data(), fullWidth.data()), -1);
    EXPECT_EQ(engine->CompareFieldDirect(Ansi("abcdeX", 21).data(), Ansi("ABCDEY", 21).data()), 0);
}

// The plain class carries no case setting, so only the width flag of the field's locale remains.
// The locale then puts "abc" before "ABC", while code-unit order would say the opposite.
TEST_F(KeyFieldEngineFromDescriptor, PlainKeyFieldsIgnoreCaseOnlyAsTextKeyFields)
{
    TqmKeyFieldDescriptor* keyField = AddKeyField(1);
    keyField->SetNullBehaviour(nbBottom);
    auto engine = TqmCompositeKeyFieldEngine::CreateEngine(keyField);
    EXPECT_EQ(engine->CompareFlags(), qmCmpIgnoreWidth);
    EXPECT_TRUE(engine->InvertNull);
    EXPECT_EQ(engine->KeyLength(), 21);
    EXPECT_EQ(engine->CompareFieldDirect(Ansi("abc", 21).data(), Ansi("ABC", 21).data()), -1);
}

TEST_F(KeyFieldEngineFromDescriptor, NamedEnginesAreFoundIgnoringCase)
{
    auto digits = TqmCompositeKeyFieldEngine::CreateEngine(AddKeyField(1, u"numbersonly"));
    ASSERT_EQ(typeid(*digits), typeid(TqmNumbersOnlyCKFE));
    // The fill of 0xCC means EXPECT_STREQ finds an end only if the engine has written the
    // terminator.
    std::vector<uint8_t> key(size_t(digits->KeyLength()), 0xCC);
    digits->BuildKey(Ansi("A1-B2-C3", 21).data(), key.data());
    EXPECT_STREQ(reinterpret_cast<const char*>(key.data()), "123");

    auto month = TqmCompositeKeyFieldEngine::CreateEngine(AddKeyField(4, u"DATEONLYMONTH"));
    EXPECT_EQ(typeid(*month), typeid(TqmDateOnlyMonthCKFE));
    auto week = TqmCompositeKeyFieldEngine::CreateEngine(AddKeyField(4, u"DateOnlyWeek"));
    // One hour into day 14, so both the time of day and six days have to go to reach the start of
    // the week at day 8.
    const double day14 = 14.0 * 86400000.0 + 3600000.0, day8 = 8.0 * 86400000.0;
    std::vector<uint8_t> weekKey(8);
    week->BuildKey(&day14, weekKey.data());
    double built = 0;
    std::memcpy(&built, weekKey.data(), 8);
    EXPECT_EQ(built, day8);
}

TEST_F(KeyFieldEngineFromDescriptor, CheckValidBaseRefusesWhatNoEngineCanBeBuiltFor)
{
    // What is refused, and with which exception: a blob, an unknown engine name, an engine that
    // does not fit the field type, and a field number that does not exist. Assertion failures
    // carry code 0.
    struct Case
    {
        int32_t Field;
        const char16_t* Engine;
        uint32_t Code;
        const char* ExceptionClass;
        const char16_t* Message; // nil: not compared
    } cases[] = {
        {2, u"", 12289, "EqmCompositeKeyFieldEngineException",
         u"FieldType \"BLOB Memo\" not supported by TqmCompositeKeyFieldEngine"},
        {0, u"Soundex", 15503, "EqmCompositeKeyFieldEngineException",
         u"CompositeKeyFieldEngine \"Soundex\" is not registered"},
        {0, u"DateOnly", 0, "EAssertionFailed", nullptr},
        {3, u"DateOnlyYear", 0, "EAssertionFailed", nullptr},
        {42, u"", 9999, "EqmKeyFieldDescriptorException", u"Invalid field number: 42"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Engine) + " on field " + std::to_string(c.Field));
        // Done outside the lambda, so that only errors raised by the check itself are recorded.
        TqmKeyFieldDescriptor* keyField = AddKeyField(c.Field, c.Engine);
        ddtest::TRaised raised =
            ddtest::Raised([&] { TqmCompositeKeyFieldEngine::CheckValidBase(keyField); });
        EXPECT_EQ(raised.Code, c.Code);
        EXPECT_EQ(raised.ClassName, c.ExceptionClass);
        if (c.Message)
        {
            EXPECT_EQ(raised.Message, c.Message);
        }
    }
    // What can be built passes, a BCD key field included although the plain engine does not list BCD.
    Dictionary->FieldsDescriptor()->AddField(u"Amount", u"", qmtFmtBCD, 10, 2, false);
    EXPECT_NO_THROW(TqmCompositeKeyFieldEngine::CheckValidBase(AddKeyField(5)));
    EXPECT_FALSE(TqmCompositeKeyFieldEngine::CheckSupportsFieldType(u"", qmtFmtBCD));
    EXPECT_NO_THROW(TqmCompositeKeyFieldEngine::CheckValidBase(AddKeyField(4, u"dateonly")));
    // These key fields name no engine. CheckValid tests against the class it is called on: the
    // same wide text field passes for the numbers-only engine and fails for the date-only one.
    EXPECT_NO_THROW(TqmNumbersOnlyCKFE::CheckValid(AddKeyField(3)));
    EXPECT_THROW(TqmDateOnlyCKFE::CheckValid(AddKeyField(3)), EAssertionFailed);
    EXPECT_THROW(TqmCompositeKeyFieldEngine::CheckValid(AddKeyField(2)), EqmCompositeKeyFieldEngineException);
}

TEST_F(KeyFieldEngineFromDescriptor, WideTextWithoutLocaleFollowsTheDictionaryOrTheSwitch)
{
    // Resets the switch when the test is left, including by a failed assertion or an exception.
    // Otherwise later tests would create their dictionaries with the fixes off. It sets false and
    // does not restore an earlier value.
    struct TRestoreSwitch
    {
        ~TRestoreSwitch() { qmDisable30900LocaleFixes.store(false); }
    } restore;
    // Inside a data dictionary its flag counts, whatever the switch says.
    qmDisable30900LocaleFixes.store(true);
    // The fixture made its dictionary while the switch was still off, and that moment decides;
    // turning the switch on afterwards changes nothing for it.
    EXPECT_TRUE(TqmCompositeKeyFieldEngine::CreateEngine(AddKeyField(3))->UseByteOrder());
    {
        // A dictionary made while the fixes are off compares wide text through the locale (0).
        auto oldStyle = ddtest::NewDictionary();
        EXPECT_FALSE(oldStyle->UseByteOrderForWideString());
        oldStyle->FieldsDescriptor()->AddField(u"W", u"", qmtWideString, 4, 0, false);
        auto* key = static_cast<TqmCompKeyDescriptor*>(
            oldStyle->IndicesDescriptor()->AddIndex(u"ByW", 0, idAll)->KeyDescriptor());
        auto engine = TqmCompositeKeyFieldEngine::CreateEngine(key->Add(0));
        EXPECT_FALSE(engine->UseByteOrder());
    }
    // Outside any data dictionary: code-unit order unless the fixes are off.
    TqmFieldsDescriptor* fields = Dictionary->FieldsDescriptor();
    // Created without an owner, so it has to be freed by hand below. The checks in between are
    // EXPECT and not ASSERT, which would return early and leak it.
    auto* looseField = qmNew<TqmFieldDescriptor>(nullptr, u"Loose", u"", qmtWideString, 4, 0, false);
    EXPECT_FALSE(TqmCompositeKeyFieldEngine(qmKeyFieldFacts(looseField)).UseByteOrder());
    // The same field gives the other answer once the switch is back: for a loose field it is read
    // when the facts are taken, not when the field is created.
    qmDisable30900LocaleFixes.store(false);
    EXPECT_TRUE(TqmCompositeKeyFieldEngine(qmKeyFieldFacts(looseField)).UseByteOrder());
    qmFree(looseField);
    // Other types always use byte order without a locale; a locale turns it off.
    EXPECT_TRUE(TqmCompositeKeyFieldEngine(qmKeyFieldFacts(fields->FieldDescriptor(0))).UseByteOrder());
    EXPECT_FALSE(TqmCompositeKeyFieldEngine(qmKeyFieldFacts(fields->FieldDescriptor(1))).UseByteOrder());
}

// Having no locale number is not the same as having no locale descriptor: the options set on the
// descriptor still count when the compare goes through locale 0.
TEST_F(KeyFieldEngineFromDescriptor, LocaleOptionsCountWithoutALocale)
{
    struct TRestoreSwitch
    {
        ~TRestoreSwitch() { qmDisable30900LocaleFixes.store(false); }
    } restore;
    // A dictionary of the old kind compares wide text through locale 0, with the options of the used
    // locale descriptor although that names no locale.
    qmDisable30900LocaleFixes.store(true);
    auto oldStyle = ddtest::NewDictionary();
    qmDisable30900LocaleFixes.store(false);
    TqmFieldDescriptor* field = oldStyle->FieldsDescriptor()->AddField(u"W", u"", qmtWideString, 4, 0, false);
    TqmLocaleDescriptor* none = field->AddLocaleDescriptor();
    none->SetLocale(0);
    none->SetIgnoreWidth(true);
    auto* key = static_cast<TqmCompKeyDescriptor*>(
        oldStyle->IndicesDescriptor()->AddIndex(u"ByW", 0, idAll)->KeyDescriptor());
    auto engine = TqmCompositeKeyFieldEngine::CreateEngine(key->Add(0));
    EXPECT_FALSE(engine->UseByteOrder());
    EXPECT_EQ(engine->CompareFlags(), qmCmpIgnoreWidth);
    EXPECT_EQ(engine->GetCodePage(), 0);
    // The full-width A equals the ordinary one, so the option reaches the comparison and is not
    // merely reported in the flags.
    EXPECT_EQ(engine->CompareFieldDirect(Wide(u"\uFF21", 4).data(), Wide(u"A", 4).data()), 0);
}

// WName has no locale, so the flags, the code page and the end of code-unit order can all be
// traced to the descriptor on the key field.
TEST_F(KeyFieldEngineFromDescriptor, AKeyFieldOfItsOwnLocaleOverridesTheField)
{
    TqmKeyFieldDescriptor* keyField = AddKeyField(3);
    TqmLocaleDescriptor* own = keyField->AddLocaleDescriptor();
    own->SetLocale(1041);
    own->SetIgnoreKanaType(true);
    own->SetUseStringSort(true);
    auto engine = TqmCompositeKeyFieldEngine::CreateEngine(keyField);
    EXPECT_EQ(engine->GetLocaleDescriptor(), own);
    EXPECT_FALSE(engine->UseByteOrder());
    EXPECT_EQ(engine->CompareFlags(), qmCmpIgnoreKanaType | qmCmpStringSort);
    // The code page follows from locale 1041 even though the field holds wide text.
    EXPECT_EQ(engine->GetCodePage(), 932);
    // Hiragana and katakana of the same sound compare equal with the kana type ignored.
    EXPECT_EQ(engine->CompareFieldDirect(Wide(u"\u3042", 10).data(), Wide(u"\u30A2", 10).data()), 0);
}
