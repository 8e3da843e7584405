#include "platform/CodePages.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

using namespace qm;

TEST(CodePages, JapaneseRoundTripThrough932And65001)
{
    const std::u16string text = u"情報セキュリティ試験ｱｲｳ①";
    for (uint32_t cp : {932u, 65001u})
    {
        std::string bytes = UnicodeToAnsi(text, cp);
        EXPECT_EQ(AnsiToUnicode(bytes, cp), text) << cp;
    }
    EXPECT_EQ(UnicodeToAnsi(u"ア", 932), "\x83\x41");
    EXPECT_EQ(UnicodeToAnsi(u"ア", 65001), "\xe3\x82\xa2");
    EXPECT_EQ(UnicodeToAnsi(u"ｱ", 932), "\xb1");
}

TEST(CodePages, TwoPassContract)
{
    const std::string sjis = "\x93\xfa\x96\x7b"; // 日本
    int need = MultiByteToWide(932, sjis.data(), int(sjis.size()), nullptr, 0);
    ASSERT_EQ(need, 2);
    char16_t buf[2];
    EXPECT_EQ(MultiByteToWide(932, sjis.data(), int(sjis.size()), buf, 2), 2);
    EXPECT_EQ(std::u16string(buf, 2), u"日本");
    char16_t small[1];
    EXPECT_EQ(MultiByteToWide(932, sjis.data(), int(sjis.size()), small, 1), 0);
    const std::u16string w = u"日本";
    EXPECT_EQ(WideToMultiByte(932, w.data(), 2, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWide(932, "", 0, nullptr, 0), 0);
}

TEST(CodePages, UnmappableCharactersAreReplacedNotErrors)
{
    bool usedDefault = false;
    const std::u16string w = u"a日b";
    char out[8];
    int n = WideToMultiByte(1252, w.data(), int(w.size()), out, 8, &usedDefault);
    EXPECT_EQ(std::string(out, size_t(n)), "a?b");
    EXPECT_TRUE(usedDefault);
    n = WideToMultiByte(1252, u"ab", 2, out, 8, &usedDefault);
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(UnicodeToAnsi(u"é", 1252), "\xe9");
}

TEST(CodePages, PseudoAndUnknownCodePages)
{
    EXPECT_EQ(ResolveCodePage(CP_ACP), SystemAnsiCodePage());
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_FALSE(IsValidCodePage(12345));
    EXPECT_EQ(MultiByteToWide(12345, "a", 1, nullptr, 0), 0);
    EXPECT_THROW(AnsiToUnicode("a", 12345), EConvertError);
}
