/*
 * Checks conversions from text and single characters, with the exact bytes expected in the target.
 * Most tests are tables handed to RunCases, where a row gives two field specifications, a source
 * value and the outcomes for best fit and for checking. The tables move from plain copying and
 * cutting through code pages, blank trimming and wide text to sources of one character and texts
 * of extreme length. The last test works differently: it runs its mappings against a converter
 * that refuses everything and looks at the error text. Expected multi-byte values are built with
 * In, which encodes Unicode text in a code page.
 */
#include "FieldMapperCases.h"

#include "platform/CodePages.h"

#include <string>

using namespace qm;
using namespace qm::test;

namespace
{

// Locale ids, given as the fourth member of a FieldSpec. The type comes first, then the length,
// then for strings a 1 if the field is padded. A fifth member overrides the code page of the
// locale. A field without a locale has 0 here.
constexpr uint32_t kJapanese = 1041; // code page 932
constexpr uint32_t kEnglish = 1033;  // code page 1252
constexpr uint32_t kRussian = 1049;  // code page 1251

// Text in a code page, as bytes.
std::string In(uint32_t aCodePage, std::u16string_view aText)
{
    return UnicodeToAnsi(aText, aCodePage);
}

// Strings without a locale are handled as bytes. What counts is the length of the value, not that
// of its field: ten bytes from a field of 20 fit a field of 10 in both modes. With eleven, best
// fit keeps the first ten and checking refuses the value.
TEST(qmsdFieldMapperStrings, SingleByteStringsCopyOrCut)
{
    // A row holds the case name, source field, source bytes, target field, outcome in best fit and
    // outcome when checking. In the damaged ShortString the length byte says 200, but the field
    // holds 3, so "abc" is read. The NullString of length 3 has 'd' where its terminator belongs,
    // and reading stops after three bytes.
    RunCases({
        {"ShortString 10 bytes into 10",
         {qmtShortString, 20},
         ShortStringOf("0123456789"),
         {qmtShortString, 10},
         Stores(ShortStringOf("0123456789")),
         Stores(ShortStringOf("0123456789"))},
        {"ShortString 11 bytes into 10",
         {qmtShortString, 20},
         ShortStringOf("0123456789A"),
         {qmtShortString, 10},
         Stores(ShortStringOf("0123456789")),
         Refuses()},
        {"NullString 11 bytes into ShortString(10)",
         {qmtNullString, 20},
         NullStringOf("0123456789A"),
         {qmtShortString, 10},
         Stores(ShortStringOf("0123456789")),
         Refuses()},
        {"ShortString into a longer NullString",
         {qmtShortString, 5},
         ShortStringOf("abcde"),
         {qmtNullString, 8},
         Stores(NullStringOf("abcde")),
         Stores(NullStringOf("abcde"))},
        {"NullString into NullString(3)",
         {qmtNullString, 8},
         NullStringOf("abcd"),
         {qmtNullString, 3},
         Stores(NullStringOf("abc")),
         Refuses()},
        // Without a locale the source has no code page: its bytes are copied, whatever the target's.
        {"No locale into Russian",
         {qmtNullString, 8},
         NullStringOf("\xE9\xEA"),
         {qmtNullString, 8, 0, kRussian},
         Stores(NullStringOf("\xE9\xEA")),
         Stores(NullStringOf("\xE9\xEA"))},
        // A damaged source is read within its field.
        {"ShortString length byte beyond the field",
         {qmtShortString, 3},
         Bytes{200, 'a', 'b', 'c'},
         {qmtShortString, 10},
         Stores(ShortStringOf("abc")),
         Stores(ShortStringOf("abc"))},
        {"NullString without terminator",
         {qmtNullString, 3},
         Bytes{'a', 'b', 'c', 'd'},
         {qmtNullString, 10},
         Stores(NullStringOf("abc")),
         Stores(NullStringOf("abc"))},
    });
}

// When both code pages are known, text passes through Unicode if the pages differ, or if a
// multi-byte target might have to cut it. Lengths are counted in target bytes, but a cut falls
// between characters.
TEST(qmsdFieldMapperStrings, CodePagesConvertOnCharacterBoundaries)
{
    // Three characters, six bytes: one byte more than NullString(5) takes and exactly what
    // ShortString(6) takes.
    const std::string aiu = In(932, u"\u3042\u3044\u3046");
    // What remains of them in five bytes: two whole characters in four bytes, with the fifth
    // unused.
    const std::string ai = In(932, u"\u3042\u3044");
    // RefusesLeaving also states what the target holds after the refusal, here an empty string.
    // The euro sign is 0x80 in code page 1252 and 0x88 in 1251, so the byte changes while the
    // character stays. Its literal is split before the "5", which would otherwise be read as a
    // further hex digit. In the override case the source counts as 1251 in spite of its English
    // locale, so 0xC4 arrives unchanged; in 1252 it would be another letter.
    RunCases({
        // A shorter multi-byte target converts even within one code page, and never keeps half a character.
        {"Japanese ShortString into NullString(5)",
         {qmtShortString, 20, 0, kJapanese},
         ShortStringOf(aiu),
         {qmtNullString, 5, 0, kJapanese},
         Stores(NullStringOf(ai)),
         RefusesLeaving(NullStringOf(""))},
        {"Japanese NullString into ShortString(6)",
         {qmtNullString, 20, 0, kJapanese},
         NullStringOf(aiu),
         {qmtShortString, 6, 0, kJapanese},
         Stores(ShortStringOf(aiu)),
         Stores(ShortStringOf(aiu))},
        {"Windows-1252 into Windows-1251",
         {qmtNullString, 8, 0, kEnglish},
         NullStringOf("\x80"
                      "5"),
         {qmtNullString, 8, 0, kRussian},
         Stores(NullStringOf("\x88"
                             "5")),
         Stores(NullStringOf("\x88"
                             "5"))},
        {"Windows-1251 into code page 932",
         {qmtShortString, 8, 0, kRussian},
         ShortStringOf("\xC4\xE0"),
         {qmtShortString, 8, 0, kJapanese},
         Stores(ShortStringOf(In(932, u"\u0414\u0430"))),
         Stores(ShortStringOf(In(932, u"\u0414\u0430")))},
        {"override code page 1251",
         {qmtNullString, 8, 0, kEnglish, 1251},
         NullStringOf("\xC4"),
         {qmtNullString, 8, 0, kRussian},
         Stores(NullStringOf("\xC4")),
         Stores(NullStringOf("\xC4"))},
    });
}

// The 1 in third place marks a padded field. It matters on the target side: a padded source going
// into an unpadded target keeps its blanks.
TEST(qmsdFieldMapperStrings, PaddedTargetsLoseTrailingBlanks)
{
    // Checking measures the text after its trailing blanks are gone, so "abc" with three blanks
    // fits a padded field of 3. Best fit must also trim after the cut: "ab  cd" cut to three is
    // "ab " and is stored as "ab". Checking refuses that value, since its blanks are inside the
    // text and all six characters count. The kanji with a blank would be three bytes in code page
    // 932 and fits two once trimmed.
    RunCases({
        {"into a padded NullString",
         {qmtNullString, 10},
         NullStringOf("ab  "),
         {qmtNullString, 10, 1},
         Stores(NullStringOf("ab")),
         Stores(NullStringOf("ab"))},
        {"from a padded NullString",
         {qmtNullString, 10, 1},
         NullStringOf("ab  "),
         {qmtNullString, 10},
         Stores(NullStringOf("ab  ")),
         Stores(NullStringOf("ab  "))},
        {"checked after trimming",
         {qmtShortString, 10},
         ShortStringOf("abc   "),
         {qmtShortString, 3, 1},
         Stores(ShortStringOf("abc")),
         Stores(ShortStringOf("abc"))},
        {"cut, then trimmed",
         {qmtShortString, 10},
         ShortStringOf("ab  cd"),
         {qmtShortString, 3, 1},
         Stores(ShortStringOf("ab")),
         Refuses()},
        {"WideString into a padded one",
         {qmtWideString, 10},
         WideStringOf(u"ab "),
         {qmtWideString, 10, 1},
         Stores(WideStringOf(u"ab")),
         Stores(WideStringOf(u"ab"))},
        {"NullString into a padded WideString",
         {qmtNullString, 10},
         NullStringOf("x  "),
         {qmtWideString, 1, 1},
         Stores(WideStringOf(u"x")),
         Stores(WideStringOf(u"x"))},
        {"WideString into a padded Japanese NullString",
         {qmtWideString, 10},
         WideStringOf(u"\u65E5 "),
         {qmtNullString, 2, 1, kJapanese},
         Stores(NullStringOf(In(932, u"\u65E5"))),
         Stores(NullStringOf(In(932, u"\u65E5")))},
    });
}

// WideString lengths count UTF-16 units and the single-byte types count bytes, so a conversion
// between them has to compare the converted length with the target's.
TEST(qmsdFieldMapperStrings, WideAndSingleByteStrings)
{
    // Three characters, six bytes in code page 932 and three units as wide text. It therefore fits
    // WideString(3), although its byte count is twice that.
    const std::string nihongo = In(932, u"\u65E5\u672C\u8A9E");
    // The emoji is a surrogate pair: with the "a" it needs three units, and a target of two keeps
    // just the "a" instead of half a pair. Four bytes hold two of the three kanji. Where no locale
    // is given, the system code page, 932 in these tests, both encodes and decodes, so the kanji
    // and the "x" take three bytes and fill ShortString(3) exactly.
    RunCases({
        {"WideString(10) into WideString(5)",
         {qmtWideString, 10},
         WideStringOf(u"abcdef"),
         {qmtWideString, 5},
         Stores(WideStringOf(u"abcde")),
         Refuses()},
        {"WideString(5) into WideString(10)",
         {qmtWideString, 5},
         WideStringOf(u"abcde"),
         {qmtWideString, 10},
         Stores(WideStringOf(u"abcde")),
         Stores(WideStringOf(u"abcde"))},
        {"surrogate pair not split",
         {qmtWideString, 10},
         WideStringOf(u"a\U0001F600"),
         {qmtWideString, 2},
         Stores(WideStringOf(u"a")),
         Refuses()},
        {"WideString into Japanese NullString(4)",
         {qmtWideString, 10},
         WideStringOf(u"\u65E5\u672C\u8A9E"),
         {qmtNullString, 4, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u65E5\u672C"))),
         RefusesLeaving(NullStringOf(""))},
        {"WideString into ShortString without locale",
         {qmtWideString, 10},
         WideStringOf(u"\u65E5x"),
         {qmtShortString, 3},
         Stores(ShortStringOf(In(932, u"\u65E5x"))),
         Stores(ShortStringOf(In(932, u"\u65E5x")))},
        {"Japanese NullString into WideString(2)",
         {qmtNullString, 10, 0, kJapanese},
         NullStringOf(nihongo),
         {qmtWideString, 2},
         Stores(WideStringOf(u"\u65E5\u672C")),
         RefusesLeaving(WideStringOf(u""))},
        {"Japanese NullString into WideString(3)",
         {qmtNullString, 10, 0, kJapanese},
         NullStringOf(nihongo),
         {qmtWideString, 3},
         Stores(WideStringOf(u"\u65E5\u672C\u8A9E")),
         Stores(WideStringOf(u"\u65E5\u672C\u8A9E"))},
        // Without a locale the system code page (932) decodes.
        {"ShortString without locale into WideString",
         {qmtShortString, 10},
         ShortStringOf(nihongo),
         {qmtWideString, 5},
         Stores(WideStringOf(u"\u65E5\u672C\u8A9E")),
         Stores(WideStringOf(u"\u65E5\u672C\u8A9E"))},
        {"empty ShortString into WideString",
         {qmtShortString, 10},
         ShortStringOf(""),
         {qmtWideString, 5},
         Stores(WideStringOf(u"")),
         Stores(WideStringOf(u""))},
    });
}

// For a Boolean target, checking accepts 'T' and 'N' here and refuses the lower case 't'. Best fit
// turns the refused letters into true. For numeric targets the character is read as a digit: '7'
// becomes 7, while 'A' becomes 0 in best fit and is refused when checking.
TEST(qmsdFieldMapperStrings, CharSources)
{
    // Currency holds ten-thousandths, so '9' is stored as 90000; BCD uses the same form whatever
    // its declared scale, even BCD(1,0). A zero character copied without conversion gives a
    // ShortString of length 1 holding a zero byte, but after a code page conversion the text is
    // empty. A ShortString(0) cannot take a character at all, so no method is offered in either
    // mode. A wide target ignores its locale: 0x80 from code page 1252 becomes the euro sign even
    // with a Russian target.
    RunCases({
        {"Char T to Boolean", {qmtChar}, Chr('T'), {qmtBoolean}, Stores(Bool(true)), Stores(Bool(true))},
        {"Char N to Boolean", {qmtChar}, Chr('N'), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
        {"Char x to Boolean", {qmtChar}, Chr('x'), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Char t to Boolean", {qmtChar}, Chr('t'), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"Char 7 to Int32", {qmtChar}, Chr('7'), {qmtInt32}, Stores(I32(7)), Stores(I32(7))},
        {"Char A to Int32", {qmtChar}, Chr('A'), {qmtInt32}, Stores(I32(0)), Refuses()},
        {"Char 9 to Currency", {qmtChar}, Chr('9'), {qmtCurrency}, Stores(Cur(90000)), Stores(Cur(90000))},
        {"Char 9 to BCD(1,0)", {qmtChar}, Chr('9'), {qmtBCD, 1, 0}, Stores(Cur(90000)), Stores(Cur(90000))},
        {"Char 3 to Extended", {qmtChar}, Chr('3'), {qmtExtended}, Stores(F80(3)), Stores(F80(3))},
        {"Char to ByteArray(1)",
         {qmtChar},
         Chr('\xAB'),
         {qmtByteArray, 3},
         Stores(Chr('\xAB'), 2),
         Stores(Chr('\xAB'), 2)},
        {"Char to Char",
         {qmtChar},
         Chr('\xE9'),
         {qmtChar, 0, 0, kRussian},
         Stores(Chr('\xE9')),
         Stores(Chr('\xE9'))},
        {"Char between code pages",
         {qmtChar, 0, 0, kEnglish},
         Chr('\x80'),
         {qmtChar, 0, 0, kRussian},
         Stores(Chr('\x88')),
         Stores(Chr('\x88'))},
        {"Char into NullString between code pages",
         {qmtChar, 0, 0, kEnglish},
         Chr('\x80'),
         {qmtNullString, 2, 0, kRussian},
         Stores(NullStringOf("\x88")),
         Stores(NullStringOf("\x88"))},
        {"Char into WideString between code pages",
         {qmtChar, 0, 0, kEnglish},
         Chr('\x80'),
         {qmtWideString, 2, 0, kRussian},
         Stores(WideStringOf(u"\u20AC")),
         Stores(WideStringOf(u"\u20AC"))},
        {"Char into WideChar",
         {qmtChar, 0, 0, kRussian},
         Chr('\xC4'),
         {qmtWideChar},
         Stores(WChr(u'\u0414')),
         Stores(WChr(u'\u0414'))},
        {"Char 0 into ShortString",
         {qmtChar},
         Chr('\0'),
         {qmtShortString, 2},
         Stores(Bytes{1, 0}),
         Stores(Bytes{1, 0})},
        {"Char 0 into converted ShortString",
         {qmtChar, 0, 0, kEnglish},
         Chr('\0'),
         {qmtShortString, 2, 0, kRussian},
         Stores(ShortStringOf("")),
         Stores(ShortStringOf(""))},
        {"Char into ShortString(0)", {qmtChar}, Chr('a'), {qmtShortString, 0}, NoMethod(), NoMethod()},
    });
}

// A WideChar becomes a Boolean by way of its digit, unlike a Char. '0' is false in both modes, '2'
// is true in best fit and refused when checking, and 'T', being no digit, counts as 0 and gives
// false in best fit where a Char 'T' gives true.
TEST(qmsdFieldMapperStrings, WideCharSources)
{
    // ByteArray(1) has no method because the character takes two bytes, and this is known from the
    // field lengths before any value is seen. A character that needs two bytes in code page 932
    // becomes a zero Char in both modes, without a refusal. Into a string field of length 1 it is
    // stored as empty text by best fit and refused by checking.
    RunCases({
        {"WideChar 5 to Int16", {qmtWideChar}, WChr(u'5'), {qmtInt16}, Stores(I16(5)), Stores(I16(5))},
        {"WideChar 2 to Boolean", {qmtWideChar}, WChr(u'2'), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"WideChar 0 to Boolean",
         {qmtWideChar},
         WChr(u'0'),
         {qmtBoolean},
         Stores(Bool(false)),
         Stores(Bool(false))},
        {"WideChar T to Boolean", {qmtWideChar}, WChr(u'T'), {qmtBoolean}, Stores(Bool(false)), Refuses()},
        {"WideChar x to Double", {qmtWideChar}, WChr(u'x'), {qmtDouble}, Stores(F64(0)), Refuses()},
        {"WideChar 4 to BCD",
         {qmtWideChar},
         WChr(u'4'),
         {qmtBCD, 3, 2},
         Stores(Cur(40000)),
         Stores(Cur(40000))},
        {"WideChar to ByteArray(1)", {qmtWideChar}, WChr(u'a'), {qmtByteArray, 1}, NoMethod(), NoMethod()},
        {"WideChar to ByteArray(2)",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtByteArray, 2},
         Stores(WChr(u'\u3042')),
         Stores(WChr(u'\u3042'))},
        {"WideChar A to Char", {qmtWideChar}, WChr(u'A'), {qmtChar}, Stores(Chr('A')), Stores(Chr('A'))},
        {"WideChar of two bytes to Char",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtChar, 0, 0, kJapanese},
         Stores(Chr('\0')),
         Stores(Chr('\0'))},
        {"WideChar to WideString(1)",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtWideString, 1},
         Stores(WideStringOf(u"\u3042")),
         Stores(WideStringOf(u"\u3042"))},
        {"WideChar to ShortString(1)",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtShortString, 1, 0, kJapanese},
         Stores(ShortStringOf("")),
         Refuses()},
        {"WideChar to NullString(2)",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtNullString, 2, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u3042"))),
         Stores(NullStringOf(In(932, u"\u3042")))},
        {"WideChar 0 to NullString",
         {qmtWideChar},
         WChr(0),
         {qmtNullString, 2},
         Stores(NullStringOf("")),
         Stores(NullStringOf(""))},
        // A refused character leaves a NullString target as it was.
        {"WideChar to NullString(1)",
         {qmtWideChar},
         WChr(u'\u3042'),
         {qmtNullString, 1, 0, kJapanese},
         Stores(NullStringOf("")),
         RefusesLeaving({kUntouched, kUntouched})},
    });
}

// Text longer than every buffer the conversions could once take, and empty text.
TEST(qmsdFieldMapperStrings, EmptyAndLongTexts)
{
    // Longer than 65535, so a length kept in 16 bits would wrap: 70000 would become 4464.
    const std::string longText(70000, 'x');
    // In code page 932 these characters take two bytes each, 140000 in all.
    const std::u16string longWide(70000, u'\u3042');
    // Best fit takes from the long texts just what the target holds: three characters for
    // WideString(3), two of two bytes for NullString(5). In the odd cut, "a" and the first kana
    // use three bytes; the second would make five, so the fourth byte of the field stays unused.
    // Half-width katakana take one byte each, so three of the four fit NullString(3). A field of
    // length 0 has a method here: it accepts an empty text in both modes, and refuses "a" when
    // checking.
    RunCases({
        {"70000 bytes into WideString(3)",
         {qmtNullString, 70000},
         NullStringOf(longText),
         {qmtWideString, 3},
         Stores(WideStringOf(u"xxx")),
         RefusesLeaving(WideStringOf(u""))},
        {"70000 Japanese characters into NullString(5)",
         {qmtWideString, 70000},
         WideStringOf(longWide),
         {qmtNullString, 5, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u3042\u3042"))),
         RefusesLeaving(NullStringOf(""))},
        {"empty NullString into a Japanese ShortString",
         {qmtNullString, 10, 0, kEnglish},
         NullStringOf(""),
         {qmtShortString, 4, 0, kJapanese},
         Stores(ShortStringOf("")),
         Stores(ShortStringOf(""))},
        {"empty WideString into NullString(0)",
         {qmtWideString, 10},
         WideStringOf(u""),
         {qmtNullString, 0},
         Stores(NullStringOf("")),
         Stores(NullStringOf(""))},
        {"text into NullString(0)",
         {qmtWideString, 10},
         WideStringOf(u"a"),
         {qmtNullString, 0},
         Stores(NullStringOf("")),
         Refuses()},
        // A cut after an odd number of bytes of code page 932 ends before the half character.
        {"Japanese cut at an odd byte",
         {qmtWideString, 10},
         WideStringOf(u"a\u3042\u3044"),
         {qmtShortString, 4, 0, kJapanese},
         Stores(ShortStringOf(In(932, u"a\u3042"))),
         RefusesLeaving(ShortStringOf(""))},
        {"half-width katakana are one byte",
         {qmtWideString, 10},
         WideStringOf(u"\uFF71\uFF72\uFF73\uFF74"),
         {qmtNullString, 3, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\uFF71\uFF72\uFF73"))),
         RefusesLeaving(NullStringOf(""))},
    });
}

// Characters that do not survive the trip between code pages.
TEST(qmsdFieldMapperStrings, CharactersBetweenCodePages)
{
    // A Char target has no room for a shortened form, so the two-byte letter is refused even in
    // best fit. Into ShortString(1) best fit can still store an empty text, and NullString(2)
    // takes the letter whole. A zero character stays zero in any code page and is not treated as a
    // failure.
    RunCases({
        // Cyrillic De is two bytes in code page 932: no longer one character.
        {"Russian Char to a Japanese Char",
         {qmtChar, 0, 0, kRussian},
         Chr('\xC4'),
         {qmtChar, 0, 0, kJapanese},
         Refuses(),
         Refuses()},
        {"Russian Char to a Japanese ShortString(1)",
         {qmtChar, 0, 0, kRussian},
         Chr('\xC4'),
         {qmtShortString, 1, 0, kJapanese},
         Stores(ShortStringOf("")),
         RefusesLeaving(ShortStringOf(""))},
        {"Russian Char to a Japanese NullString(2)",
         {qmtChar, 0, 0, kRussian},
         Chr('\xC4'),
         {qmtNullString, 2, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u0414"))),
         Stores(NullStringOf(In(932, u"\u0414")))},
        {"Char 0 between code pages",
         {qmtChar, 0, 0, kRussian},
         Chr('\0'),
         {qmtChar, 0, 0, kJapanese},
         Stores(Chr('\0')),
         Stores(Chr('\0'))},
    });
}

// A conversion the converter refuses (an unknown code page, for instance) raises the operating-system
// error naming the routine; a character converted into one byte is refused instead, and best fit
// into text stores nothing.
TEST(qmsdFieldMapperStrings, ConverterFailuresNameTheRoutine)
{
    // Either Action is set and an error naming that routine is expected, or it is empty and Result
    // and Stored apply.
    struct Case
    {
        const char* Name;
        FieldSpec Source;
        Bytes Value;
        FieldSpec Target;
        test::Mode Behaviour;
        std::u16string Action; // empty: no error, Result and Stored instead
        uint32_t Result = 0;
        // Left empty when the target's content does not matter, as for a refused Char.
        Bytes Stored = {};
    };
    // Checking routines end in "Check" and best fit routines do not. After the slash stands the
    // system call that failed: decoding comes first between two code pages, so those name
    // MultiByteToWideChar, while wide sources name WideCharToMultiByte. The class and routine are
    // matched literally and do not always follow the pair: Char to WideChar is reported by
    // TqmWideCharMapper, and Char to ShortString as ToNullStringConvertCheck. Best fit avoids the
    // error for Char sources but not for strings, as the NullString rows show.
    const Case cases[] = {
        {"Char to WideChar",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtWideChar},
         Mode::Check,
         u"TqmWideCharMapper.ToWideCharConvertCheck/MultiByteToWideChar"},
        {"Char to WideString",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtWideString, 2},
         Mode::Check,
         u"TqmWideCharMapper.ToWideStringConvertCheck/MultiByteToWideChar"},
        {"Char to ShortString",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtShortString, 2, 0, kJapanese},
         Mode::Check,
         u"TqmCharMapper.ToNullStringConvertCheck/MultiByteToWideChar"},
        {"Char to WideChar, best fit",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtWideChar},
         Mode::BestFit,
         u"",
         0,
         WChr(0)},
        {"Char to NullString, best fit",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtNullString, 2, 0, kJapanese},
         Mode::BestFit,
         u"",
         0,
         NullStringOf("")},
        {"Char to Char",
         {qmtChar, 0, 0, kRussian},
         Chr('a'),
         {qmtChar, 0, 0, kJapanese},
         Mode::BestFit,
         u"",
         qmFieldTransformationErrorCode},
        {"ShortString to ShortString",
         {qmtShortString, 5, 0, kRussian},
         ShortStringOf("ab"),
         {qmtShortString, 5, 0, kJapanese},
         Mode::Check,
         u"TqmShortStringToShortStringMapper.ToShortStringConvertCheck/MultiByteToWideChar"},
        {"NullString to ShortString",
         {qmtNullString, 5, 0, kRussian},
         NullStringOf("ab"),
         {qmtShortString, 5, 0, kJapanese},
         Mode::BestFit,
         u"TqmNullStringToShortStringMapper.ToShortStringConvert/MultiByteToWideChar"},
        {"ShortString to WideString",
         {qmtShortString, 5},
         ShortStringOf("ab"),
         {qmtWideString, 5},
         Mode::Check,
         u"TqmAnsiStringToWideStringMapper.FromShortStringConvertCheck/MultiByteToWideChar"},
        {"NullString to WideString",
         {qmtNullString, 5},
         NullStringOf("ab"),
         {qmtWideString, 5},
         Mode::BestFit,
         u"TqmAnsiStringToWideStringMapper.FromNullStringConvert/MultiByteToWideChar"},
        {"WideString to NullString",
         {qmtWideString, 5},
         WideStringOf(u"ab"),
         {qmtNullString, 5},
         Mode::Check,
         u"TqmWideStringToAnsiStringMapper.ToNullStringConvertCheck/WideCharToMultiByte"},
        {"WideString to ShortString",
         {qmtWideString, 5},
         WideStringOf(u"ab"),
         {qmtShortString, 5},
         Mode::BestFit,
         u"TqmWideStringToAnsiStringMapper.ToShortStringConvert/WideCharToMultiByte"},
        {"WideChar to ShortString",
         {qmtWideChar},
         WChr(u'a'),
         {qmtShortString, 5},
         Mode::Check,
         u"TqmWideCharMapper.ToShortStringConvertCheck/WideCharToMultiByte"},
        {"WideChar to NullString",
         {qmtWideChar},
         WChr(u'a'),
         {qmtNullString, 5},
         Mode::Check,
         u"TqmWideCharMapper.ToNullStringConvertCheck/WideCharToMultiByte"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Mapping mapping(c.Source, c.Target, c.Behaviour);
        // The lookup itself needs no conversion, so a method must be there. Without one there
        // would be nothing to run.
        ASSERT_TRUE(mapping.Assigned());
        // The converter refuses plain letters too, so the simple values in the table are enough to
        // reach the failure path.
        const RefusedConversion run = RunRefusingConverter(mapping, c.Value);
        if (c.Action.empty())
        {
            // An empty message means that nothing was raised, and the outcome then has to be in
            // the result code.
            EXPECT_EQ(run.Message, u"") << Utf16ToUtf8(run.Message);
            EXPECT_EQ(run.Result.Result, c.Result);
            if (!c.Stored.empty())
            {
                // Compares as many bytes as the case lists, since the target buffer may be longer
                // than the stored value.
                EXPECT_EQ(Bytes(run.Result.Target.begin(), run.Result.Target.begin() + c.Stored.size()),
                          c.Stored);
            }
            continue;
        }
        // Searches for the text instead of comparing the whole message, so what stands around the
        // routine's name is left open.
        EXPECT_NE(run.Message.find(u"Operating system error in " + c.Action), std::u16string::npos)
            << Utf16ToUtf8(run.Message);
    }
}

} // namespace
