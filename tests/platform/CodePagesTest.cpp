#include "platform/CodePages.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <vector>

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

// Every byte below 0x80 is itself in the ANSI and OEM code pages, both ways, alone and between
// double-byte characters; ICU's IBM-derived tables would exchange 0x1A, 0x1C and 0x7F.
TEST(CodePages, BytesBelow0x80AreTheIdentity)
{
    for (uint32_t cp : {932u, 936u, 949u, 950u, 437u, 850u, 866u, 1252u})
    {
        SCOPED_TRACE(cp);
        std::string bytes;
        std::u16string units;
        for (int b = 0; b < 0x80; ++b)
        {
            const char byte = char(b);
            const char16_t unit = char16_t(b);
            EXPECT_EQ(AnsiToUnicode(std::string_view(&byte, 1), cp), std::u16string(1, unit)) << b;
            EXPECT_EQ(UnicodeToAnsi(std::u16string_view(&unit, 1), cp), std::string(1, byte)) << b;
            bytes += byte;
            units += unit;
        }
        EXPECT_EQ(AnsiToUnicode(bytes, cp), units);
        EXPECT_EQ(UnicodeToAnsi(units, cp), bytes);
    }
    const std::u16string mixed = u"\x1a日\x1c本\x7fｱ";
    const std::string sjis = "\x1a\x93\xfa\x1c\x96\x7b\x7f\xb1";
    EXPECT_EQ(UnicodeToAnsi(mixed, 932), sjis);
    EXPECT_EQ(AnsiToUnicode(sjis, 932), mixed);
    bool usedDefault = true;
    char out[16];
    EXPECT_EQ(WideToMultiByte(932, mixed.data(), int(mixed.size()), out, 16, &usedDefault), 8);
    EXPECT_FALSE(usedDefault);
    // Every single byte of an OEM code page comes back as it went.
    for (int b = 0; b < 256; ++b)
    {
        const char byte = char(b);
        EXPECT_EQ(UnicodeToAnsi(AnsiToUnicode(std::string_view(&byte, 1), 437), 437), std::string(1, byte))
            << b;
    }
}

// Differential: every conversion (table-decoded or not) equals ICU's own, with the three exchanged
// controls put right, for random byte strings full of valid pairs, illegal pairs, unmapped bytes and
// lead bytes cut off at the end; the measured length equals the converted one, and a buffer one unit
// too small gives 0.
TEST(CodePages, ConversionsEqualTheConvertersOwn)
{
    for (uint32_t cp : {932u, 936u, 949u, 950u, 437u, 850u, 1252u, 1251u})
    {
        SCOPED_TRACE(cp);
        UErrorCode status = U_ZERO_ERROR;
        UConverter* icu = ucnv_open(("windows-" + std::to_string(cp)).c_str(), &status);
        if (U_FAILURE(status))
        {
            status = U_ZERO_ERROR;
            icu = ucnv_open(("ibm-" + std::to_string(cp)).c_str(), &status);
        }
        ASSERT_TRUE(U_SUCCESS(status));
        // As the engine opens its converters ("?" for what cannot be converted).
        ucnv_setSubstChars(icu, "?", 1, &status);
        UChar probe = 0;
        const char control = 0x1A;
        ucnv_toUChars(icu, &probe, 1, &control, 1, &status);
        const bool exchanges = probe == 0x1C;
        auto reference = [&](const std::string& aBytes)
        {
            std::u16string out(aBytes.size() * 2 + 4, u'\0');
            UErrorCode error = U_ZERO_ERROR;
            ucnv_reset(icu);
            const int32_t n = ucnv_toUChars(icu, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                                            aBytes.data(), int32_t(aBytes.size()), &error);
            out.resize(U_SUCCESS(error) ? size_t(n) : 0);
            if (exchanges)
                for (char16_t& unit : out)
                    unit = unit == 0x1C ? 0x1A : unit == 0x7F ? 0x1C : unit == 0x1A ? 0x7F : unit;
            return out;
        };
        std::mt19937 random(cp);
        for (int round = 0; round < 3000; ++round)
        {
            std::string bytes;
            if (round % 2)
            {
                // Text the code page holds (what the table decodes), sometimes with a byte more.
                std::u16string text;
                const char16_t starts[] = {0x20, 0x3041, 0x4E00, 0xFF61, 0xAC00, 0x0410};
                for (int i = int(random() % 12); i > 0; --i)
                    text += char16_t(starts[random() % std::size(starts)] + random() % 0x5E);
                bytes = UnicodeToAnsi(text, cp);
                if (random() % 4 == 0) bytes += char(random() % 256);
            }
            else
                for (int i = int(random() % 24); i > 0; --i)
                {
                    const uint32_t r = random() % 8;
                    // Mostly the ranges double-byte code pages use for lead and trail bytes.
                    bytes += char(r < 3   ? 0x81 + random() % 0x7E
                                  : r < 6 ? 0x40 + random() % 0xBF
                                          : random() % 256);
                }
            const std::u16string expected = reference(bytes);
            const int length = int(bytes.size());
            ASSERT_EQ(MultiByteToWide(cp, bytes.data(), length, nullptr, 0), int(expected.size()));
            std::u16string got(expected.size() + 2, u'\0');
            const int n = MultiByteToWide(cp, bytes.data(), length, got.data(), int(got.size()));
            got.resize(size_t(std::max(n, 0)));
            ASSERT_EQ(got, expected) << round;
            // (A capacity of 0 measures.)
            if (expected.size() > 1)
            {
                ASSERT_EQ(MultiByteToWide(cp, bytes.data(), length, got.data(), int(expected.size()) - 1), 0);
            }
        }
        ucnv_close(icu);
    }
}

// ASCII text (which skips the converter where every ASCII unit is its own byte) gives the bytes it gives
// at the start of a text the converter must take, in code pages where ASCII is its own byte and in
// those where it is not (EBCDIC, UTF-16), and decodes back as it does there; measuring, a buffer one
// unit short and the terminator behave as for any text.
TEST(CodePages, AsciiTextConvertsAsInsideOtherText)
{
    std::u16string ascii;
    for (char16_t u = 1; u < 0x80; ++u)
        ascii += u;
    for (uint32_t cp : {932u, 936u, 1252u, 437u, 65001u, 37u, 1200u})
    {
        if (!IsValidCodePage(cp)) continue;
        SCOPED_TRACE(cp);
        for (const std::u16string& text :
             {ascii, std::u16string(u"row-0000000000000042"), std::u16string(u"a+b")})
        {
            const std::string alone = UnicodeToAnsi(text, cp);
            const std::string inside = UnicodeToAnsi(text + u"é日", cp);
            ASSERT_FALSE(alone.empty());
            EXPECT_EQ(alone, inside.substr(0, alone.size()));
            const int length = int(alone.size());
            EXPECT_EQ(WideToMultiByte(cp, text.data(), int(text.size()), nullptr, 0), length);
            std::string out(alone.size() + 1, '\x55');
            EXPECT_EQ(WideToMultiByte(cp, text.data(), int(text.size()), out.data(), length - 1), 0);
            EXPECT_EQ(WideToMultiByte(cp, text.data(), int(text.size()), out.data(), length + 1), length);
            EXPECT_EQ(out.substr(0, alone.size()), alone);
            EXPECT_EQ(out.back(), '\0');
            // Decoded back, the same way round.
            const std::u16string back = AnsiToUnicode(alone, cp);
            EXPECT_EQ(back, text);
            EXPECT_EQ(back, AnsiToUnicode(inside, cp).substr(0, back.size()));
            const int units = int(back.size());
            EXPECT_EQ(MultiByteToWide(cp, alone.data(), length, nullptr, 0), units);
            std::u16string wide(back.size() + 1, u'\x55');
            EXPECT_EQ(MultiByteToWide(cp, alone.data(), length, wide.data(), units - 1), 0);
            EXPECT_EQ(MultiByteToWide(cp, alone.data(), length, wide.data(), units + 1), units);
            EXPECT_EQ(wide.substr(0, back.size()), back);
        }
    }
}

// ASCII text is told by whole words of eight bytes and a tail: one byte above 0x7F anywhere, in a word
// or in the tail, sends the text to the converter.
TEST(CodePages, OneByteAbove0x7FAnywhereIsDecodedByTheCodePage)
{
    for (int length = 1; length <= 17; ++length)
        for (int at = 0; at < length; ++at)
        {
            std::string bytes(size_t(length), 'a');
            bytes[size_t(at)] = '\xE9';
            std::u16string expected(size_t(length), u'a');
            expected[size_t(at)] = u'\u00E9';
            EXPECT_EQ(AnsiToUnicode(bytes, 1252), expected) << length << " " << at;
            std::u16string wide(size_t(length), u'\0');
            EXPECT_EQ(MultiByteToWide(1252, bytes.data(), length, wide.data(), length), length);
            EXPECT_EQ(wide, expected) << length << " " << at;
        }
}

// Which code pages give every byte below 0x80 as itself and take ASCII characters to their own bytes
// (so that ASCII text needs no converter): the 8-bit ANSI and OEM pages and UTF-8, not UTF-7, whose '+'
// shifts, nor EBCDIC; ISO-2022 decodes its ASCII escape sequences as shifts.
TEST(CodePages, AsciiIsItselfInTheAsciiCompatibleCodePages)
{
    const struct
    {
        uint32_t CodePage;
        bool Decodes;
        bool Encodes;
    } cases[] = {{932, true, true},  {936, true, true},    {949, true, true},    {950, true, true},
                 {437, true, true},  {866, true, true},    {1250, true, true},   {1251, true, true},
                 {1252, true, true}, {1253, true, true},   {65001, true, true},  {65000, false, false},
                 {37, false, false}, {1200, false, false}, {12345, false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.CodePage);
        EXPECT_EQ(DecodesAsciiAsIs(c.CodePage), c.Decodes);
        EXPECT_EQ(EncodesAsciiAsIs(c.CodePage), c.Encodes);
        // Asked again after another code page: the answers kept per thread follow the code page.
        EXPECT_FALSE(DecodesAsciiAsIs(65000));
        EXPECT_EQ(DecodesAsciiAsIs(c.CodePage), c.Decodes);
        EXPECT_EQ(EncodesAsciiAsIs(c.CodePage), c.Encodes);
    }
    EXPECT_FALSE(DecodesAsciiAsIs(50220));
}

// The code pages that answer the ASCII questions without opening their converter answer as the
// converter would: every byte below 0x80 decodes, alone and in a run, to itself, and back, with the
// three exchanged controls put right.
TEST(CodePages, AsciiAnswersWithoutAConverterAgreeWithTheConverter)
{
    for (uint32_t cp : EnumSystemCodePages(CP_SUPPORTED))
    {
        if (!DecodesAsciiAsIs(cp) && !EncodesAsciiAsIs(cp)) continue;
        SCOPED_TRACE(cp);
        // The engine's names for its code pages.
        const std::map<uint32_t, std::string> special = {
            {65001, "UTF-8"},      {20127, "US-ASCII"}, {708, "ISO-8859-6"},
            {38598, "ISO-8859-8"}, {20932, "EUC-JP"},   {51932, "EUC-JP"},
            {54936, "GB18030"},    {20936, "GB2312"},   {51936, "EUC-CN"}};
        const std::string name = special.count(cp)            ? special.at(cp)
                                 : cp >= 28591 && cp <= 28606 ? "ISO-8859-" + std::to_string(cp - 28590)
                                                              : "windows-" + std::to_string(cp);
        UErrorCode status = U_ZERO_ERROR;
        UConverter* icu = ucnv_open(name.c_str(), &status);
        if (U_FAILURE(status))
        {
            status = U_ZERO_ERROR;
            icu = ucnv_open(("ibm-" + std::to_string(cp)).c_str(), &status);
        }
        ASSERT_TRUE(U_SUCCESS(status));
        UChar probe = 0;
        const char control = 0x1A;
        ucnv_toUChars(icu, &probe, 1, &control, 1, &status);
        const bool exchanges = probe == 0x1C;
        // ICU's unit to the system's, and back.
        auto system = [exchanges](char16_t aUnit) -> char16_t
        {
            if (!exchanges) return aUnit;
            return aUnit == 0x1C ? 0x1A : aUnit == 0x7F ? 0x1C : aUnit == 0x1A ? 0x7F : aUnit;
        };
        auto icuUnit = [exchanges](char16_t aUnit) -> char16_t
        {
            if (!exchanges) return aUnit;
            return aUnit == 0x1A ? 0x1C : aUnit == 0x1C ? 0x7F : aUnit == 0x7F ? 0x1A : aUnit;
        };
        std::string run;
        for (int b = 0; b < 0x80; ++b)
            run += char(b);
        for (int first = 0; first <= 0x80; ++first)
        {
            // Each byte alone, then all of them in one run.
            const std::string bytes = first < 0x80 ? run.substr(size_t(first), 1) : run;
            UChar units[256];
            UErrorCode error = U_ZERO_ERROR;
            ucnv_reset(icu);
            const int32_t n = ucnv_toUChars(icu, units, 256, bytes.data(), int32_t(bytes.size()), &error);
            ASSERT_TRUE(U_SUCCESS(error));
            ASSERT_EQ(size_t(n), bytes.size()) << first;
            std::u16string wide;
            for (int32_t i = 0; i < n; ++i)
            {
                wide += system(units[i]);
                EXPECT_EQ(int(wide.back()), int(uint8_t(bytes[size_t(i)]))) << first;
            }
            // And back.
            std::u16string icuUnits;
            for (char16_t u : wide)
                icuUnits += icuUnit(u);
            char back[256];
            error = U_ZERO_ERROR;
            ucnv_reset(icu);
            const int32_t m =
                ucnv_fromUChars(icu, back, sizeof back, reinterpret_cast<const UChar*>(icuUnits.data()),
                                int32_t(icuUnits.size()), &error);
            ASSERT_TRUE(U_SUCCESS(error));
            EXPECT_EQ(std::string(back, size_t(m)), bytes) << first;
        }
        ucnv_close(icu);
    }
}

// A thread that converts ASCII first (no converter needed), then text the converter must take, then
// ASCII again gets the same texts as a thread that started with the converter.
TEST(CodePages, ConvertersOpenedOnlyForTextThatIsNotAscii)
{
    const std::u16string ascii = u"row-0000000000000042";
    const std::u16string japanese = u"情報ｱ\x1a";
    for (uint32_t cp : {932u, 1252u, 65001u})
    {
        SCOPED_TRACE(cp);
        const std::string mixedBytes = UnicodeToAnsi(japanese + ascii, cp);
        const std::u16string mixedBack = AnsiToUnicode(mixedBytes, cp);
        std::string asciiBytes, asciiAgain, bytes;
        std::u16string asciiBack, back;
        std::thread fresh(
            [&]
            {
                asciiBytes = UnicodeToAnsi(ascii, cp);
                asciiBack = AnsiToUnicode(asciiBytes, cp);
                bytes = UnicodeToAnsi(japanese + ascii, cp);
                back = AnsiToUnicode(bytes, cp);
                asciiAgain = UnicodeToAnsi(ascii, cp);
            });
        fresh.join();
        EXPECT_EQ(asciiBytes, "row-0000000000000042");
        EXPECT_EQ(asciiAgain, asciiBytes);
        EXPECT_EQ(asciiBack, ascii);
        EXPECT_EQ(bytes, mixedBytes);
        EXPECT_EQ(back, mixedBack);
    }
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

// Characters ICU's substitution would skip (default-ignorables a code page lacks) get the default
// character like any other, so a text of nothing else never converts to nothing (which the two-pass
// callers take for a failure); where the code page holds them they convert as they are.
TEST(CodePages, IgnorableCharactersAreReplacedNotDropped)
{
    struct Case
    {
        uint32_t cp;
        std::u16string text;
        std::string bytes;
        bool substituted;
    };
    const Case cases[] = {
        {932, u"\xFFA0", "?", true},            // halfwidth Hangul filler
        {932, u"\x200B\xFEFF", "??", true},     // zero-width space, byte order mark
        {932, u"a\u2060b\uFFA0", "a?b?", true}, // word joiner among ordinary text
        {936, u"\x180E", "?", true},
        {437, u"\x00AD", "?", true},
        {1252, u"\x200D", "?", true},
        {1252, u"\x00AD", "\xAD", false}, // a soft hyphen 1252 holds
        {65001, u"\xFFA0", "\xEF\xBE\xA0", false},
        {932, u"ｱ", "\xB1", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.cp << " " << c.bytes);
        EXPECT_EQ(UnicodeToAnsi(c.text, c.cp), c.bytes);
        const int length = int(c.text.size());
        ASSERT_EQ(WideToMultiByte(c.cp, c.text.data(), length, nullptr, 0), int(c.bytes.size()));
        std::string out(c.bytes.size(), '\0');
        bool usedDefault = !c.substituted;
        EXPECT_EQ(WideToMultiByte(c.cp, c.text.data(), length, out.data(), int(out.size()), &usedDefault),
                  int(c.bytes.size()));
        EXPECT_EQ(out, c.bytes);
        EXPECT_EQ(usedDefault, c.substituted);
    }
    // Bytes that decode to nothing but a shift of character set are an empty text, not a failure.
    EXPECT_EQ(AnsiToUnicode("\x1B(B", 50220), u"");
    EXPECT_EQ(AnsiToUnicode("\x1B$B\x30\x21\x1B(B", 50220), u"亜");
}

TEST(CodePages, PseudoAndUnknownCodePages)
{
    EXPECT_EQ(ResolveCodePage(CP_ACP), SystemAnsiCodePage());
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_FALSE(IsValidCodePage(12345));
    EXPECT_EQ(MultiByteToWide(12345, "a", 1, nullptr, 0), 0);
    EXPECT_THROW(AnsiToUnicode("a", 12345), EConvertError);
}

TEST(CodePages, CodePageInfo)
{
    struct Case
    {
        uint32_t cp;
        uint32_t maxCharSize;
        std::vector<uint8_t> leadBytes; // ranges, without the ending zero pair
        const char* name;
    };
    const Case cases[] = {
        {932, 2, {0x81, 0x9F, 0xE0, 0xFC}, "932  (ANSI/OEM - Japanese Shift-JIS)"},
        {936, 2, {0x81, 0xFE}, "936  (ANSI/OEM - Simplified Chinese GBK)"},
        {949, 2, {0x81, 0xFE}, "949  (ANSI/OEM - Korean)"},
        {950, 2, {0x81, 0xFE}, "950  (ANSI/OEM - Traditional Chinese Big5)"},
        {1252, 1, {}, "1252  (ANSI - Latin I)"},
        {1251, 1, {}, "1251  (ANSI - Cyrillic)"},
        {437, 1, {}, "437  (OEM - United States)"},
        {65001, 4, {}, "65001  (UTF-8)"},
        {28591, 1, {}, "28591  (ISO 8859-1 Latin I)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.cp);
        CPInfoEx info;
        ASSERT_TRUE(GetCPInfoEx(c.cp, info));
        EXPECT_EQ(info.CodePage, c.cp);
        EXPECT_EQ(info.MaxCharSize, c.maxCharSize);
        EXPECT_EQ(info.DefaultChar[0], '?');
        std::vector<uint8_t> lead(info.LeadByte, info.LeadByte + 12);
        lead.resize(c.leadBytes.size() + 2);
        std::vector<uint8_t> expected = c.leadBytes;
        expected.insert(expected.end(), {0, 0});
        EXPECT_EQ(lead, expected);
        EXPECT_EQ(Utf16ToUtf8(info.CodePageName), c.name);
    }
    CPInfoEx info;
    ASSERT_TRUE(GetCPInfoEx(932, info));
    EXPECT_EQ(info.UnicodeDefaultChar, u'\u30FB');
    ASSERT_TRUE(GetCPInfoEx(CP_ACP, info));
    EXPECT_EQ(info.CodePage, SystemAnsiCodePage());
    CPInfo plain;
    EXPECT_FALSE(GetCPInfo(12345, plain));
    EXPECT_FALSE(GetCPInfo(CP_UTF16LE, plain)); // not an 8-bit code page
    EXPECT_FALSE(GetCPInfoEx(12345, info));
    EXPECT_TRUE(info.CodePageName.empty());
}

TEST(CodePages, EnumerationListsConvertibleDescribedCodePages)
{
    const std::vector<uint32_t> cps = EnumSystemCodePages(CP_SUPPORTED);
    EXPECT_TRUE(std::is_sorted(cps.begin(), cps.end()));
    for (uint32_t cp : {437u, 850u, 932u, 936u, 949u, 950u, 1250u, 1251u, 1252u, 1256u, 1258u, 20936u, 51936u,
                        52936u, 50225u, 54936u, 65001u})
        EXPECT_TRUE(std::binary_search(cps.begin(), cps.end(), cp)) << cp;
    for (uint32_t cp : cps)
    {
        SCOPED_TRACE(cp);
        EXPECT_TRUE(IsValidCodePage(cp));
        CPInfoEx info;
        ASSERT_TRUE(GetCPInfoEx(cp, info));
        // The engine names a code page by the text between the parentheses.
        const std::u16string& name = info.CodePageName;
        const size_t open = name.find(u'(');
        ASSERT_NE(open, std::u16string::npos);
        EXPECT_EQ(name.back(), u')');
        EXPECT_EQ(name.substr(0, open), Utf8ToUtf16(std::to_string(cp)) + u"  ");
    }
    EXPECT_EQ(EnumSystemCodePages(CP_INSTALLED), cps);
    EXPECT_TRUE(EnumSystemCodePages(0).empty());
    // GB2312 text through the added converters.
    EXPECT_EQ(AnsiToUnicode("\xD6\xD0", 20936), u"中");
    EXPECT_EQ(AnsiToUnicode("\xD6\xD0", 51936), u"中");
}
