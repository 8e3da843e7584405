/*
 * Checks conversion between 8-bit text, UTF-16 text and TqmWideString under many code pages, along
 * with quoting, locale code pages and locale case or width mapping. Expected results are either
 * literal bytes and code units or what the platform converter itself returns for the same input.
 * Failure and empty-input tests run through one table of routines, so the overloads face the same
 * text and code page and differ only in the action text they report. Where a failure must come
 * from a chosen pass, a fixture swaps in a scripted converter and takes it out afterwards. Error
 * checks funnel through one helper that compares codes, message and action together.
 */
#include "foundation/qmllWideString.h"

#include "foundation/qmllException.h"
#include "foundation/qmllLocales.h"
#include "platform/CodePages.h"
#include "platform/Nls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// Copies code unit by code unit through iterators, so U+0000 and lone surrogates reach the result
// unchanged.
TqmWideString W(std::u16string_view s)
{
    return TqmWideString(s.begin(), s.end());
}

// Each char becomes uint8_t, so a byte such as 0x93 compares as 0x93 even where char is signed.
std::vector<uint8_t> B(std::string_view s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Runs f on a thread of its own whose locale is aLocale; the thread locale is per thread.
void OnThreadWithLocale(uint32_t aLocale, const std::function<void()>& f)
{
    // Joining before returning keeps the captured references valid and makes the expectations in f
    // part of the calling test. The caller's own locale is never touched.
    std::thread(
        [&]
        {
            // A failed ASSERT returns from this lambda only: f is then skipped rather than run
            // under the wrong locale.
            ASSERT_TRUE(SetThreadLocale(aLocale));
            f();
        })
        .join();
}

// A converter that counts its calls and answers from a script: pass 1 with length1, pass 2 with
// length2 (0 fails the pass).
struct ScriptedConverter
{
    // Static because the converter functions have no object to carry state. The fixture resets
    // only the call count; the two lengths keep their last values, so a test that depends on them
    // must set them itself.
    static inline int calls = 0;
    static inline int length1 = 0;
    static inline int length2 = 0;

    static int ToWide(uint32_t, const char*, int, char16_t* target, int)
    {
        ++calls;
        // A null target marks the measuring pass, any other target the converting pass. Nothing is
        // written to the target, so only the returned lengths matter.
        return target ? length2 : length1;
    }
    static int ToMultiByte(uint32_t, const char16_t*, int, char* target, int)
    {
        ++calls;
        return target ? length2 : length1;
    }
};
// The exchange function takes and hands back the address of this table, so the table has to
// outlive every test that installs it.
const TqmCodePageConverter kScripted = {ScriptedConverter::ToWide, ScriptedConverter::ToMultiByte};

class qmllWideStringConverterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ScriptedConverter::calls = 0;
        // A null previous converter means no other override was active, for instance one left
        // behind by an earlier test.
        ASSERT_EQ(qmExchangeCodePageConverter(&kScripted), nullptr);
    }
    // Passing null ends the override, so later tests get the platform converter again. The
    // returned pointer also proves that nothing replaced the scripted one during the test.
    void TearDown() override { EXPECT_EQ(qmExchangeCodePageConverter(nullptr), &kScripted); }
};

// Every 8-bit routine, called with the same text and code page; the action texts of its two passes.
struct Routine
{
    const char* name;
    // Results are dropped inside the call, so a caller can observe only exceptions and converter
    // calls.
    std::function<void(std::u16string_view text, uint16_t codePage)> call;
    // The text names the routine that reports the error, which is not always the one called: the
    // two ToBytes forms that take a whole string report qmWideStringToString.
    std::u16string_view pass1;
    std::u16string_view pass2;
};

// The 8-bit sources are made by narrowing each char16_t to char, which is faithful only for ASCII.
// Texts passed to these entries should therefore stay within ASCII.
std::vector<Routine> Routines()
{
    return {
        {"StringToWideString/TqmWideString",
         [](std::u16string_view t, uint16_t cp)
         {
             TqmWideString r;
             qmStringToWideString(std::string(t.begin(), t.end()), cp, r);
         },
         u"qmStringToWideString/MultiByteToWideChar/1", u"qmStringToWideString/MultiByteToWideChar/2"},
        {"StringToWideString/WideString",
         [](std::u16string_view t, uint16_t cp)
         {
             std::u16string r;
             qmStringToWideString(std::string(t.begin(), t.end()), cp, r);
         },
         u"qmStringToWideString/MultiByteToWideChar/1", u"qmStringToWideString/MultiByteToWideChar/2"},
        {"StringToWideString/returned",
         [](std::u16string_view t, uint16_t cp)
         { (void)qmStringToWideString(std::string(t.begin(), t.end()), cp); },
         u"qmStringToWideString/MultiByteToWideChar/1", u"qmStringToWideString/MultiByteToWideChar/2"},
        {"WideStringToString/TqmWideString",
         [](std::u16string_view t, uint16_t cp)
         {
             std::string r;
             qmWideStringToString(W(t), cp, r);
         },
         u"qmWideStringToString/WideCharToMultiByte/1", u"qmWideStringToString/WideCharToMultiByte/2"},
        {"WideStringToString/WideString",
         [](std::u16string_view t, uint16_t cp)
         {
             std::string r;
             qmWideStringToString(t, cp, r);
         },
         u"qmWideStringToString/WideCharToMultiByte/1", u"qmWideStringToString/WideCharToMultiByte/2"},
        {"WideStringToBytes",
         [](std::u16string_view t, uint16_t cp)
         {
             std::vector<uint8_t> r;
             qmWideStringToBytes(t, cp, r);
         },
         u"qmWideStringToString/WideCharToMultiByte/1", u"qmWideStringToString/WideCharToMultiByte/2"},
        {"TqmWideStringToBytes",
         [](std::u16string_view t, uint16_t cp)
         {
             std::vector<uint8_t> r;
             qmTqmWideStringToBytes(W(t), cp, r);
         },
         u"qmWideStringToString/WideCharToMultiByte/1", u"qmWideStringToString/WideCharToMultiByte/2"},
        {"WideStringBufferToBytes",
         [](std::u16string_view t, uint16_t cp)
         {
             std::vector<uint8_t> r;
             qmWideStringBufferToBytes(t.data(), int32_t(t.size()), cp, r);
         },
         u"qmWideStringBufferToBytes/WideCharToMultiByte/1",
         u"qmWideStringBufferToBytes/WideCharToMultiByte/2"},
        {"WideStringBufferToString",
         [](std::u16string_view t, uint16_t cp)
         {
             std::string r;
             qmWideStringBufferToString(t.data(), int32_t(t.size()), cp, r);
         },
         u"qmWideStringBufferToString/WideCharToMultiByte/1",
         u"qmWideStringBufferToString/WideCharToMultiByte/2"},
    };
}

// Both codes appear in hex and decimal: OS error 22 is $16 and error code 11047 is $2B27.
std::u16string ExpectedMessage(std::u16string_view action)
{
    return u"QumraDB: Operating system error in " + std::u16string(action) +
           u": Invalid argument ($16/22) [$2B27/11047]";
}

// ADD_FAILURE records the missing exception without throwing, so control simply leaves the try
// block. An exception of another type is not caught here and fails the test in the framework
// instead.
void ExpectOSError(const std::function<void()>& f, std::u16string_view action)
{
    try
    {
        f();
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 11047u);
        EXPECT_EQ(e.OSError(), 22u);
        EXPECT_EQ(e.Message(), ExpectedMessage(action));
        EXPECT_EQ(e.CustomInfos().Values(u"Action"), action);
    }
}

// ---------------------------------------------------------------------------------------------------

TEST(qmllWideString, JapaneseTextRoundTripsThroughCodePage932)
{
    // Mixes full-width, half-width and ASCII characters so that one- and two-byte sequences
    // alternate, which a conversion assuming a fixed width would not survive.
    const std::u16string text = u"日本語のテキスト：カタカナ、ﾊﾝｶｸｶﾅ、漢字①～ＡＢＣ abc";
    std::string narrow;
    qmWideStringToString(text, 932, narrow);
    // Shift-JIS: two bytes per full-width character, one per half-width katakana and ASCII.
    EXPECT_EQ(narrow.substr(0, 4), "\x93\xFA\x96\x7B");
    std::u16string back;
    qmStringToWideString(narrow, 932, back);
    EXPECT_EQ(back, text);

    // Every form gives the same bytes and the same code units.
    TqmWideString wide;
    qmStringToWideString(narrow, 932, wide);
    EXPECT_EQ(wide, W(text));
    std::string fromTqm;
    qmWideStringToString(wide, 932, fromTqm);
    EXPECT_EQ(fromTqm, narrow);
    std::vector<uint8_t> bytes, tqmBytes, bufferBytes;
    qmWideStringToBytes(text, 932, bytes);
    qmTqmWideStringToBytes(wide, 932, tqmBytes);
    qmWideStringBufferToBytes(text.data(), int32_t(text.size()), 932, bufferBytes);
    EXPECT_EQ(bytes, B(narrow));
    EXPECT_EQ(tqmBytes, B(narrow));
    EXPECT_EQ(bufferBytes, B(narrow));
    std::string bufferString;
    qmWideStringBufferToString(text.data(), int32_t(text.size()), 932, bufferString);
    EXPECT_EQ(bufferString, narrow);
    // A count converts that many code units only.
    qmWideStringBufferToString(text.data(), 2, 932, bufferString);
    EXPECT_EQ(bufferString, "\x93\xFA\x96\x7B");
}

// ASCII text widens and narrows without the converter only where the converter would give the same:
// the results equal the platform converter's for ASCII-compatible, stateful and EBCDIC code pages, at the
// lengths around the widening's 16-byte steps, with exchanged controls, shift sequences and non-ASCII bytes.
TEST(qmllWideString, TextConvertsAsThePlatformConverterConvertsIt)
{
    // Holds all 128 ASCII values including NUL. It is built by appending because a literal passed
    // as a C string would end at the NUL.
    std::string run;
    for (int b = 0; b < 0x80; ++b)
        run += char(b);
    // Some entries are pure ASCII yet must not widen byte for byte everywhere: in UTF-7 (65000)
    // "a+AGE-b" decodes to "aab", and in 50220 the escape sequences switch character sets. The
    // last literal is split because "\xa0abc" would be read as one long hex escape.
    std::vector<std::string> texts = {run,
                                      "a",
                                      "row-000000000042",
                                      "row-0000000000042",
                                      "row-0000000000000000000000000042",
                                      "a\x1a\x1c\x7f~\\",
                                      "a+AGE-b",
                                      "\x1b$B$\"\x1b(B",
                                      "abcdefghijklmno\xe9",
                                      "\x82\xa0"
                                      "abc"};
    // Around the widening's 8- and 16-byte blocks and the end of its stack buffer: ASCII, and with one
    // byte above 0x7F first, last, or only in the block that overlaps the one before it.
    for (size_t length : {7, 8, 12, 15, 16, 20, 31, 33, 128, 129})
    {
        std::string ascii;
        for (size_t i = 0; i < length; ++i)
            ascii += char('a' + i % 26);
        texts.push_back(ascii);
        // For length 20 the positions are 0, 19 and 16, the last being the first byte after the
        // whole 16-byte block. For a multiple of 16 the third position equals the second, so that
        // text merely appears twice.
        for (size_t at : {size_t(0), length - 1, length - (length % 16 ? length % 16 : 1)})
        {
            std::string mixed = ascii;
            mixed[at] = '\xe9';
            texts.push_back(mixed);
        }
    }
    for (uint16_t cp : {932, 936, 949, 950, 437, 866, 1250, 1251, 1252, 1253, 65001, 65000, 50220, 37})
    {
        // Code pages the platform does not offer are skipped, as there would be no reference
        // result to compare with.
        if (!IsValidCodePage(cp)) continue;
        for (const std::string& text : texts)
        {
            SCOPED_TRACE(std::to_string(cp) + ": " + text);
            // Twice the input length plus four leaves ample room, so the reference conversion
            // needs no measuring pass. The returned count then trims the unused tail.
            std::u16string expected(text.size() * 2 + 4, u'\0');
            const int n =
                MultiByteToWide(cp, text.data(), int(text.size()), expected.data(), int(expected.size()));
            if (n <= 0) continue; // nothing decoded: the failure paths are tested above
            expected.resize(size_t(n));
            std::u16string wide;
            qmStringToWideString(text, cp, wide);
            EXPECT_EQ(wide, expected);
            TqmWideString tqm;
            qmStringToWideString(text, cp, tqm);
            EXPECT_EQ(tqm, W(expected));
            EXPECT_EQ(qmStringToWideString(text, cp), expected);

            // And back: the bytes equal the platform converter's.
            std::string bytes(expected.size() * 4 + 8, '\0');
            const int m =
                WideToMultiByte(cp, expected.data(), int(expected.size()), bytes.data(), int(bytes.size()));
            // The assertion has to precede the resize, since a negative count cast to size_t would
            // request an enormous string.
            ASSERT_GT(m, 0);
            bytes.resize(size_t(m));
            std::string narrow;
            qmWideStringToString(expected, cp, narrow);
            // Compared with the platform's bytes and not with the source text, because a round
            // trip need not restore the source: "a+AGE-b" in 65000 comes back as "aab".
            EXPECT_EQ(narrow, bytes);
            std::vector<uint8_t> vector;
            qmWideStringToBytes(expected, cp, vector);
            EXPECT_EQ(vector, B(bytes));
        }
    }
}

TEST(qmllWideString, CodePageZeroIsTheThreadLocalesCodePage)
{
    // The byte pairs mean different characters in different code pages, so picking the wrong one
    // shows. C6 E6 is "Жж" in 1251 but would be "Ææ" in 1252.
    const struct
    {
        uint32_t locale;
        std::u16string_view text;
        std::string_view bytes;
    } cases[] = {
        {0x0411, u"日本", "\x93\xFA\x96\x7B"},
        {0x0409, u"é€", "\xE9\x80"},
        {0x0419, u"Жж", "\xC6\xE6"},
        {0x0408, u"Ωω", "\xD9\xF9"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.locale);
        OnThreadWithLocale(c.locale,
                           [&]
                           {
                               std::string narrow;
                               qmWideStringToString(c.text, 0, narrow);
                               EXPECT_EQ(narrow, c.bytes);
                               std::u16string back;
                               qmStringToWideString(narrow, 0, back);
                               EXPECT_EQ(back, c.text);
                               EXPECT_EQ(qmStringToWideString(narrow, 0), c.text);
                           });
    }
}

TEST(qmllWideString, UnrepresentableCharactersAreReplacedNotRefused)
{
    std::string narrow;
    // Two of the four characters do not exist in 1252. Only the length and the outer characters
    // are checked, which leaves the choice of replacement open.
    qmWideStringToString(u"aЖ日b", 1252, narrow);
    EXPECT_EQ(narrow.size(), 4u);
    EXPECT_EQ(narrow.front(), 'a');
    EXPECT_EQ(narrow.back(), 'b');
    // Bytes that are no character of the code page decode to a replacement, not to an error.
    std::u16string wide;
    // 0x81 is a lead byte in 932 and its trail byte is missing here.
    qmStringToWideString("a\x81", 932, wide);
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(wide[0], u'a');
}

TEST_F(qmllWideStringConverterTest, EmptySourcesNeverReachTheConverter)
{
    ScriptedConverter::length1 = 0; // would fail if called
    for (const Routine& r : Routines())
    {
        SCOPED_TRACE(r.name);
        // 12345 is refused for non-empty text, so success here also shows that emptiness is
        // settled before the code page matters.
        r.call(u"", 12345);
    }
    // Both results start non-empty, so the checks below can tell clearing from leaving them
    // untouched.
    std::vector<uint8_t> bytes{1, 2};
    std::string text = "x";
    const char16_t unit = u'a';
    // Negative counts are treated as empty. INT32_MIN is included because it has no positive
    // counterpart and would turn huge if cast to an unsigned size.
    for (int32_t count : {0, -1, INT32_MIN})
    {
        qmWideStringBufferToBytes(&unit, count, 932, bytes);
        EXPECT_TRUE(bytes.empty());
        qmWideStringBufferToString(&unit, count, 932, text);
        EXPECT_TRUE(text.empty());
    }
    // Results are replaced, not appended to.
    TqmWideString wide = W(u"old");
    qmStringToWideString("", 932, wide);
    EXPECT_TRUE(wide.empty());
    // Covers the whole test, as the count was last zeroed in SetUp.
    EXPECT_EQ(ScriptedConverter::calls, 0);
}

// Uses the real converter. The text is plain ASCII on purpose: the shortcut for ASCII must not
// hide an unknown code page.
TEST(qmllWideString, UnknownCodePageFailsTheFirstPass)
{
    for (const Routine& r : Routines())
    {
        SCOPED_TRACE(r.name);
        ExpectOSError([&] { r.call(u"abc", 12345); }, r.pass1);
    }
}

// Plain ASCII in 932 is still expected to fail here, so the ASCII shortcut must not bypass an
// installed converter.
TEST_F(qmllWideStringConverterTest, FailedSecondPassNamesPassTwo)
{
    // Pass 2 failing outright, and pass 2 converting another length than pass 1 asked for.
    for (int second : {0, 2})
    {
        ScriptedConverter::length1 = 3;
        // With pass 1 announcing 3, a pass 2 result of 0 is an outright failure and 2 is a
        // mismatch. Both must surface as the same OS error 22.
        ScriptedConverter::length2 = second;
        for (const Routine& r : Routines())
        {
            SCOPED_TRACE(r.name);
            ExpectOSError([&] { r.call(u"abc", 932); }, r.pass2);
        }
    }
}

TEST(qmllWideString, CopiesBetweenWideFormsKeepCodeUnits)
{
    // Lone surrogates and U+0000 are code units like any other.
    const std::u16string text(u"a\0\xD800z\U0001F600", 6);
    // The source has six code units: a, U+0000, D800, z and the pair D83D DE00. Its explicit
    // length keeps the embedded NUL from ending it.
    const TqmWideString wide = W(text);
    EXPECT_EQ(qmStrToTqmWideString(text), wide);
    EXPECT_EQ(qmUnicodeToTqmWideString(text), wide);
    EXPECT_EQ(qmWideStringToTqmWideString(text), wide);
    EXPECT_EQ(qmTqmWideStringToWideString(wide), text);
    EXPECT_EQ(qmTqmWideStringToUnicode(wide), text);
    EXPECT_TRUE(qmStrToTqmWideString(u"").empty());
    EXPECT_TRUE(qmTqmWideStringToUnicode({}).empty());

    EXPECT_EQ(qmTqmWideStringConcat(W(u"ab"), W(u"cd")), W(u"abcd"));
    EXPECT_EQ(qmTqmWideStringConcat({}, W(u"cd")), W(u"cd"));
    EXPECT_EQ(qmTqmWideStringConcat(W(u"ab"), {}), W(u"ab"));
    EXPECT_TRUE(qmTqmWideStringConcat({}, {}).empty());
    const TqmWideString a = W(u"ab");
    // The appended unit is a low surrogate with no high one before it, and it must be stored as
    // is.
    EXPECT_EQ(qmTqmWideStringAppendChar(a, u'\xDC00'), W(u"ab\xDC00"));
    EXPECT_EQ(a, W(u"ab")); // the source is left alone
    EXPECT_EQ(qmTqmWideStringAppendChar({}, u'x'), W(u"x"));
}

TEST(qmllWideString, QuoteDoublesInnerQuotes)
{
    // The result is an opening quote, the text with each quote doubled, and a closing quote, so a
    // lone ' becomes four. Only the given character is doubled: with " as the quote, the
    // apostrophe in O'Neil stays single. The same character closes the text, even for 「, which has
    // a distinct closing form.
    const struct
    {
        std::u16string_view text;
        char16_t quote;
        std::u16string_view quoted;
    } cases[] = {
        {u"O'Neil", u'\'', u"'O''Neil'"},
        {u"", u'\'', u"''"},
        {u"'", u'\'', u"''''"},
        {u"''x", u'\'', u"'''''x'"},
        {u"O'Neil \"Jr\"", u'"', u"\"O'Neil \"\"Jr\"\"\""},
        {u"日本", u'「', u"「日本「"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qmQuoteWideString(c.text, c.quote), c.quoted);
}

TEST(qmllWideString, LocaleCodePage)
{
    // A code page of 0 is a genuine answer for a locale without an 8-bit code page and must be
    // passed through. The default applies only when the locale itself gives no answer.
    const struct
    {
        uint32_t locale;
        uint16_t codePage;
    } cases[] = {
        {0x0411, 932},
        {0x0409, 1252},
        {0x0419, 1251},
        {0x0804, 936},
        {0x042B, 0},                  // Armenian: Unicode only
        {0x12345, qmDefaultCodePage}, // no answer
        {0xFFFFFFFF, qmDefaultCodePage},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qmLocaleCodePage(c.locale), c.codePage) << c.locale;
}

TEST(qmllWideString, LocaleMapping)
{
    // The Turkish row needs the linguistic flag for i to become dotted İ. In the first Japanese
    // row only the full-width Latin letters change, since kana have no case.
    const struct
    {
        uint32_t locale;
        uint32_t flags;
        std::u16string_view text;
        std::u16string_view mapped;
    } cases[] = {
        {0x0409, LCMAP_UPPERCASE, u"abc äöü", u"ABC ÄÖÜ"},
        {0x0409, LCMAP_LOWERCASE, u"ÀBC", u"àbc"},
        {0x0411, LCMAP_UPPERCASE, u"ａｂｃかな", u"ＡＢＣかな"},
        {0x0411, LCMAP_KATAKANA, u"ひらがな", u"ヒラガナ"},
        {0x0411, LCMAP_FULLWIDTH, u"ｶﾀｶﾅ", u"カタカナ"},
        {0x041F, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"i", u"İ"},
        {0x0409, LCMAP_UPPERCASE, u"", u""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.locale) + "/" + std::to_string(c.flags));
        EXPECT_EQ(qmDelphiWideLCMapStringW(c.text, c.locale, c.flags), c.mapped);
        EXPECT_EQ(qmDelphiWideLCMapString(c.text, c.locale, c.flags), c.mapped);
    }
    // The 8-bit route maps what the locale's code page holds.
    EXPECT_EQ(qmDelphiWideLCMapStringA(u"héllo", 0x0409, LCMAP_UPPERCASE), u"HÉLLO");
    EXPECT_EQ(qmDelphiWideLCMapStringA(u"ａｂｃ日本", 0x0411, LCMAP_UPPERCASE), u"ＡＢＣ日本");
    // Empty text must give an empty result and no error.
    EXPECT_EQ(qmDelphiWideLCMapStringA(u"", 0x0411, LCMAP_UPPERCASE), u"");
}

// The refused flag sets are two contradictory pairs and no mapping at all. The action is the bare
// routine name here, without the pass number that conversions append.
TEST(qmllWideString, RefusedLocaleMappingNamesTheRoutine)
{
    for (uint32_t flags : {LCMAP_LOWERCASE | LCMAP_UPPERCASE, 0u, LCMAP_HIRAGANA | LCMAP_KATAKANA})
    {
        SCOPED_TRACE(flags);
        ExpectOSError([&] { qmDelphiWideLCMapStringW(u"abc", 0x0409, flags); }, u"qmDelphiWideLCMapStringW");
        // "abc" converts without trouble in this locale's code page, so the error has to come from
        // the mapping step and carry the name of the 8-bit routine.
        ExpectOSError([&] { qmDelphiWideLCMapStringA(u"abc", 0x0409, flags); }, u"qmDelphiWideLCMapStringA");
    }
    // The code page lookup answers this same locale with a default, but mapping has no such
    // fallback and must raise the error.
    ExpectOSError([&] { qmDelphiWideLCMapStringW(u"abc", 0x12345, LCMAP_UPPERCASE); },
                  u"qmDelphiWideLCMapStringW");
}

} // namespace
} // namespace qm
