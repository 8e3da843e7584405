/*
 * Checks that UTF-8 and UTF-16 convert both ways without loss, that malformed input turns into
 * U+FFFD, and that an exception reports its class name and message.
 */
#include "platform/WideStrings.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

using namespace qm;

TEST(WideStrings, Utf8RoundTripIncludingSurrogatePairs)
{
    const std::u16string samples[] = {u"", u"abc", u"日本語テキスト", u"\U0001F600x", u"Ä\u00ff\u0800"};
    for (const auto& s : samples)
        EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
}

TEST(WideStrings, MalformedInputBecomesReplacementCharacter)
{
    // The literal is split because a hex escape would otherwise take in the following "b" as
    // another digit.
    EXPECT_EQ(Utf8ToUtf16("a\xff"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("\xe6\x97"), u"\uFFFD\uFFFD"); // truncated sequence
    // Two bytes yield one replacement here, while the truncated pair above yields one per byte.
    EXPECT_EQ(Utf8ToUtf16("\xc0\x80"), u"\uFFFD");       // overlong
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(Exceptions, MessageAndClassName)
{
    try
    {
        throw EConvertError(u"'x' は正しい値ではありません");
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.ClassName(), "EConvertError");
        EXPECT_EQ(e.Message(), u"'x' は正しい値ではありません");
        EXPECT_STREQ(e.what(), "'x' は正しい値ではありません");
    }
}
