/*
 * Checks the three forms a GUID takes here: the TGUID fields, the braced text and the 16 stored
 * bytes. Known and kText describe the same value, and most cases convert one into another and
 * compare. Reading text comes in two styles, TryStringToGuid with a bool and StringToGuid with
 * EConvertError, and both must refuse the same malformed input.
 */
#include "platform/Guid.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>

#include <set>

using namespace qm;

namespace
{

const std::u16string kText = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";

// Must stay the same GUID as kText, since the tests expect each to convert into the other.
TGUID Known()
{
    TGUID g;
    g.D1 = 0x6B29FC40;
    g.D2 = 0xCA47;
    g.D3 = 0x1067;
    const uint8_t d4[8] = {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
    std::copy(d4, d4 + 8, g.D4);
    return g;
}

} // namespace

TEST(Guid, TextFormAndFields)
{
    EXPECT_EQ(GuidToString(Known()), kText);
    EXPECT_EQ(StringToGuid(kText), Known());
    EXPECT_EQ(StringToGuid(u"{6b29fc40-ca47-1067-b31d-00dd010662da}"), Known()); // either case is read
    EXPECT_EQ(GuidToString(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");
    EXPECT_TRUE(IsNullGuid(StringToGuid(u"{00000000-0000-0000-0000-000000000000}")));
    EXPECT_FALSE(IsNullGuid(Known()));
}

TEST(Guid, StoredBytesAreLittleEndianFields)
{
    uint8_t bytes[16];
    GuidToBytes(Known(), bytes);
    // D1 to D3 are stored low byte first, so 0x6B29FC40 becomes 40 FC 29 6B; the D4 bytes keep
    // their order.
    const uint8_t expected[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                                  0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
    EXPECT_TRUE(std::equal(bytes, bytes + 16, expected));
    EXPECT_EQ(GuidFromBytes(expected), Known());
}

TEST(Guid, MalformedTextIsRefused)
{
    const std::u16string cases[] = {
        u"",
        u"6B29FC40-CA47-1067-B31D-00DD010662DA",        // no braces
        u"{6B29FC40-CA47-1067-B31D-00DD010662DA",       // no closing brace
        u"(6B29FC40-CA47-1067-B31D-00DD010662DA)",      // wrong brackets
        u"{6B29FC40-CA47-1067-B31D-00DD010662D}",       // one digit short
        u"{6B29FC40-CA47-1067-B31D-00DD010662DAA}",     // one digit long
        u"{6B29FC40CA47-1067-B31D-00DD010662DA-}",      // hyphen misplaced
        u"{6B29FC40-CA47-1067-B31D_00DD010662DA}",      // wrong separator
        u"{6B29FC4G-CA47-1067-B31D-00DD010662DA}",      // not a hex digit
        u"{6B29FC40-CA47-1067-B31D-00DD010662D\uFF21}", // full-width letter
        u" {6B29FC40-CA47-1067-B31D-00DD010662DA}",     // blank before
        u"{6B29FC40-CA47-1067-B31D-00DD010662DA} ",     // blank after
        u"{+B29FC40-CA47-1067-B31D-00DD010662DA}",      // sign
    };
    for (const auto& text : cases)
    {
        // Starts from a known value so that a parse that fails halfway and has already written
        // some fields is noticed.
        TGUID g = Known();
        EXPECT_FALSE(TryStringToGuid(text, g)) << Utf16ToUtf8(text);
        EXPECT_EQ(g, Known()) << "left untouched: " << Utf16ToUtf8(text);
        try
        {
            StringToGuid(text);
            ADD_FAILURE() << "no exception for " << Utf16ToUtf8(text);
        }
        catch (const EConvertError& e)
        {
            EXPECT_EQ(e.Message(), u"'" + text + u"' は正しい GUID ではありません");
        }
    }
}

TEST(Guid, NewGuidsAreVersion4AndDistinct)
{
    std::set<std::u16string> seen;
    for (int i = 0; i < 500; ++i)
    {
        TGUID g = NewGuid();
        std::u16string text = GuidToString(g);
        // 32 digits, four hyphens and two braces make 38. Index 15 opens the third group and index
        // 20 the fourth.
        ASSERT_EQ(text.size(), 38u);
        EXPECT_EQ(text[15], u'4');                                               // version nibble
        EXPECT_NE(std::u16string(u"89AB").find(text[20]), std::u16string::npos); // variant 10xx
        EXPECT_EQ(StringToGuid(text), g);
        // insert reports false for a text already in the set, which is how a repeated GUID shows.
        EXPECT_TRUE(seen.insert(text).second);
    }
    TGUID g;
    EXPECT_TRUE(CreateGuid(g));
    EXPECT_FALSE(IsNullGuid(g));
}

TEST(Guid, OrderIsFieldByField)
{
    TGUID a = Known();
    TGUID b = a;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    b.D4[7] = 0xDB;
    EXPECT_TRUE(a < b);
    b.D3 = 0x1066; // an earlier field outweighs a later one
    EXPECT_TRUE(b < a);
    b = a;
    b.D1 = 0x6B29FC41;
    // The smaller D2 must not matter, because D1 has already decided the order.
    b.D2 = 0x0000;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(a == b);
}
