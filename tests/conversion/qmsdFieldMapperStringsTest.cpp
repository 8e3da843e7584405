#include "FieldMapperCases.h"

#include "platform/CodePages.h"

#include <string>

using namespace qm;
using namespace qm::test;

namespace
{

constexpr uint32_t kJapanese = 1041; // code page 932
constexpr uint32_t kEnglish = 1033;  // code page 1252
constexpr uint32_t kRussian = 1049;  // code page 1251

// Text in a code page, as bytes.
std::string In(uint32_t aCodePage, std::u16string_view aText)
{
    return UnicodeToAnsi(aText, aCodePage);
}

TEST(qmsdFieldMapperStrings, SingleByteStringsCopyOrCut)
{
    RunCases({
        {"ShortString 10 bytes into 10", {qmtShortString, 20}, ShortStringOf("0123456789"), {qmtShortString, 10},
         Stores(ShortStringOf("0123456789")), Stores(ShortStringOf("0123456789"))},
        {"ShortString 11 bytes into 10", {qmtShortString, 20}, ShortStringOf("0123456789A"), {qmtShortString, 10},
         Stores(ShortStringOf("0123456789")), Refuses()},
        {"NullString 11 bytes into ShortString(10)", {qmtNullString, 20}, NullStringOf("0123456789A"),
         {qmtShortString, 10}, Stores(ShortStringOf("0123456789")), Refuses()},
        {"ShortString into a longer NullString", {qmtShortString, 5}, ShortStringOf("abcde"), {qmtNullString, 8},
         Stores(NullStringOf("abcde")), Stores(NullStringOf("abcde"))},
        {"NullString into NullString(3)", {qmtNullString, 8}, NullStringOf("abcd"), {qmtNullString, 3},
         Stores(NullStringOf("abc")), Refuses()},
        // Without a locale the source has no code page: its bytes are copied, whatever the target's.
        {"No locale into Russian", {qmtNullString, 8}, NullStringOf("\xE9\xEA"), {qmtNullString, 8, 0, kRussian},
         Stores(NullStringOf("\xE9\xEA")), Stores(NullStringOf("\xE9\xEA"))},
        // A damaged source is read within its field.
        {"ShortString length byte beyond the field", {qmtShortString, 3}, Bytes{200, 'a', 'b', 'c'},
         {qmtShortString, 10}, Stores(ShortStringOf("abc")), Stores(ShortStringOf("abc"))},
        {"NullString without terminator", {qmtNullString, 3}, Bytes{'a', 'b', 'c', 'd'}, {qmtNullString, 10},
         Stores(NullStringOf("abc")), Stores(NullStringOf("abc"))},
    });
}

TEST(qmsdFieldMapperStrings, CodePagesConvertOnCharacterBoundaries)
{
    const std::string aiu = In(932, u"\u3042\u3044\u3046");
    const std::string ai = In(932, u"\u3042\u3044");
    RunCases({
        // A shorter multi-byte target converts even within one code page, and never keeps half a character.
        {"Japanese ShortString into NullString(5)", {qmtShortString, 20, 0, kJapanese}, ShortStringOf(aiu),
         {qmtNullString, 5, 0, kJapanese}, Stores(NullStringOf(ai)), RefusesLeaving(NullStringOf(""))},
        {"Japanese NullString into ShortString(6)", {qmtNullString, 20, 0, kJapanese}, NullStringOf(aiu),
         {qmtShortString, 6, 0, kJapanese}, Stores(ShortStringOf(aiu)), Stores(ShortStringOf(aiu))},
        {"Windows-1252 into Windows-1251", {qmtNullString, 8, 0, kEnglish}, NullStringOf("\x80" "5"),
         {qmtNullString, 8, 0, kRussian}, Stores(NullStringOf("\x88" "5")), Stores(NullStringOf("\x88" "5"))},
        {"Windows-1251 into code page 932", {qmtShortString, 8, 0, kRussian}, ShortStringOf("\xC4\xE0"),
         {qmtShortString, 8, 0, kJapanese}, Stores(ShortStringOf(In(932, u"\u0414\u0430"))),
         Stores(ShortStringOf(In(932, u"\u0414\u0430")))},
        {"override code page 1251", {qmtNullString, 8, 0, kEnglish, 1251}, NullStringOf("\xC4"),
         {qmtNullString, 8, 0, kRussian}, Stores(NullStringOf("\xC4")), Stores(NullStringOf("\xC4"))},
    });
}

TEST(qmsdFieldMapperStrings, PaddedTargetsLoseTrailingBlanks)
{
    RunCases({
        {"into a padded NullString", {qmtNullString, 10}, NullStringOf("ab  "), {qmtNullString, 10, 1},
         Stores(NullStringOf("ab")), Stores(NullStringOf("ab"))},
        {"from a padded NullString", {qmtNullString, 10, 1}, NullStringOf("ab  "), {qmtNullString, 10},
         Stores(NullStringOf("ab  ")), Stores(NullStringOf("ab  "))},
        {"checked after trimming", {qmtShortString, 10}, ShortStringOf("abc   "), {qmtShortString, 3, 1},
         Stores(ShortStringOf("abc")), Stores(ShortStringOf("abc"))},
        {"cut, then trimmed", {qmtShortString, 10}, ShortStringOf("ab  cd"), {qmtShortString, 3, 1},
         Stores(ShortStringOf("ab")), Refuses()},
        {"WideString into a padded one", {qmtWideString, 10}, WideStringOf(u"ab "), {qmtWideString, 10, 1},
         Stores(WideStringOf(u"ab")), Stores(WideStringOf(u"ab"))},
        {"NullString into a padded WideString", {qmtNullString, 10}, NullStringOf("x  "), {qmtWideString, 1, 1},
         Stores(WideStringOf(u"x")), Stores(WideStringOf(u"x"))},
        {"WideString into a padded Japanese NullString", {qmtWideString, 10}, WideStringOf(u"\u65E5 "),
         {qmtNullString, 2, 1, kJapanese}, Stores(NullStringOf(In(932, u"\u65E5"))),
         Stores(NullStringOf(In(932, u"\u65E5")))},
    });
}

TEST(qmsdFieldMapperStrings, WideAndSingleByteStrings)
{
    const std::string nihongo = In(932, u"\u65E5\u672C\u8A9E");
    RunCases({
        {"WideString(10) into WideString(5)", {qmtWideString, 10}, WideStringOf(u"abcdef"), {qmtWideString, 5},
         Stores(WideStringOf(u"abcde")), Refuses()},
        {"WideString(5) into WideString(10)", {qmtWideString, 5}, WideStringOf(u"abcde"), {qmtWideString, 10},
         Stores(WideStringOf(u"abcde")), Stores(WideStringOf(u"abcde"))},
        {"surrogate pair not split", {qmtWideString, 10}, WideStringOf(u"a\U0001F600"), {qmtWideString, 2},
         Stores(WideStringOf(u"a")), Refuses()},
        {"WideString into Japanese NullString(4)", {qmtWideString, 10}, WideStringOf(u"\u65E5\u672C\u8A9E"),
         {qmtNullString, 4, 0, kJapanese}, Stores(NullStringOf(In(932, u"\u65E5\u672C"))), RefusesLeaving(NullStringOf(""))},
        {"WideString into ShortString without locale", {qmtWideString, 10}, WideStringOf(u"\u65E5x"),
         {qmtShortString, 3}, Stores(ShortStringOf(In(932, u"\u65E5x"))), Stores(ShortStringOf(In(932, u"\u65E5x")))},
        {"Japanese NullString into WideString(2)", {qmtNullString, 10, 0, kJapanese}, NullStringOf(nihongo),
         {qmtWideString, 2}, Stores(WideStringOf(u"\u65E5\u672C")), RefusesLeaving(WideStringOf(u""))},
        {"Japanese NullString into WideString(3)", {qmtNullString, 10, 0, kJapanese}, NullStringOf(nihongo),
         {qmtWideString, 3}, Stores(WideStringOf(u"\u65E5\u672C\u8A9E")), Stores(WideStringOf(u"\u65E5\u672C\u8A9E"))},
        // Without a locale the system code page (932) decodes.
        {"ShortString without locale into WideString", {qmtShortString, 10}, ShortStringOf(nihongo),
         {qmtWideString, 5}, Stores(WideStringOf(u"\u65E5\u672C\u8A9E")), Stores(WideStringOf(u"\u65E5\u672C\u8A9E"))},
        {"empty ShortString into WideString", {qmtShortString, 10}, ShortStringOf(""), {qmtWideString, 5},
         Stores(WideStringOf(u"")), Stores(WideStringOf(u""))},
    });
}

TEST(qmsdFieldMapperStrings, CharSources)
{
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
        {"Char to ByteArray(1)", {qmtChar}, Chr('\xAB'), {qmtByteArray, 3}, Stores(Chr('\xAB'), 2),
         Stores(Chr('\xAB'), 2)},
        {"Char to Char", {qmtChar}, Chr('\xE9'), {qmtChar, 0, 0, kRussian}, Stores(Chr('\xE9')), Stores(Chr('\xE9'))},
        {"Char between code pages", {qmtChar, 0, 0, kEnglish}, Chr('\x80'), {qmtChar, 0, 0, kRussian},
         Stores(Chr('\x88')), Stores(Chr('\x88'))},
        {"Char into NullString between code pages", {qmtChar, 0, 0, kEnglish}, Chr('\x80'),
         {qmtNullString, 2, 0, kRussian}, Stores(NullStringOf("\x88")), Stores(NullStringOf("\x88"))},
        {"Char into WideString between code pages", {qmtChar, 0, 0, kEnglish}, Chr('\x80'),
         {qmtWideString, 2, 0, kRussian}, Stores(WideStringOf(u"\u20AC")), Stores(WideStringOf(u"\u20AC"))},
        {"Char into WideChar", {qmtChar, 0, 0, kRussian}, Chr('\xC4'), {qmtWideChar}, Stores(WChr(u'\u0414')),
         Stores(WChr(u'\u0414'))},
        {"Char 0 into ShortString", {qmtChar}, Chr('\0'), {qmtShortString, 2}, Stores(Bytes{1, 0}), Stores(Bytes{1, 0})},
        {"Char 0 into converted ShortString", {qmtChar, 0, 0, kEnglish}, Chr('\0'), {qmtShortString, 2, 0, kRussian},
         Stores(ShortStringOf("")), Stores(ShortStringOf(""))},
        {"Char into ShortString(0)", {qmtChar}, Chr('a'), {qmtShortString, 0}, NoMethod(), NoMethod()},
    });
}

TEST(qmsdFieldMapperStrings, WideCharSources)
{
    RunCases({
        {"WideChar 5 to Int16", {qmtWideChar}, WChr(u'5'), {qmtInt16}, Stores(I16(5)), Stores(I16(5))},
        {"WideChar 2 to Boolean", {qmtWideChar}, WChr(u'2'), {qmtBoolean}, Stores(Bool(true)), Refuses()},
        {"WideChar 0 to Boolean", {qmtWideChar}, WChr(u'0'), {qmtBoolean}, Stores(Bool(false)), Stores(Bool(false))},
        {"WideChar T to Boolean", {qmtWideChar}, WChr(u'T'), {qmtBoolean}, Stores(Bool(false)), Refuses()},
        {"WideChar x to Double", {qmtWideChar}, WChr(u'x'), {qmtDouble}, Stores(F64(0)), Refuses()},
        {"WideChar 4 to BCD", {qmtWideChar}, WChr(u'4'), {qmtBCD, 3, 2}, Stores(Cur(40000)), Stores(Cur(40000))},
        {"WideChar to ByteArray(1)", {qmtWideChar}, WChr(u'a'), {qmtByteArray, 1}, NoMethod(), NoMethod()},
        {"WideChar to ByteArray(2)", {qmtWideChar}, WChr(u'\u3042'), {qmtByteArray, 2}, Stores(WChr(u'\u3042')),
         Stores(WChr(u'\u3042'))},
        {"WideChar A to Char", {qmtWideChar}, WChr(u'A'), {qmtChar}, Stores(Chr('A')), Stores(Chr('A'))},
        {"WideChar of two bytes to Char", {qmtWideChar}, WChr(u'\u3042'), {qmtChar, 0, 0, kJapanese},
         Stores(Chr('\0')), Stores(Chr('\0'))},
        {"WideChar to WideString(1)", {qmtWideChar}, WChr(u'\u3042'), {qmtWideString, 1},
         Stores(WideStringOf(u"\u3042")), Stores(WideStringOf(u"\u3042"))},
        {"WideChar to ShortString(1)", {qmtWideChar}, WChr(u'\u3042'), {qmtShortString, 1, 0, kJapanese},
         Stores(ShortStringOf("")), Refuses()},
        {"WideChar to NullString(2)", {qmtWideChar}, WChr(u'\u3042'), {qmtNullString, 2, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u3042"))), Stores(NullStringOf(In(932, u"\u3042")))},
        {"WideChar 0 to NullString", {qmtWideChar}, WChr(0), {qmtNullString, 2}, Stores(NullStringOf("")),
         Stores(NullStringOf(""))},
    });
}

} // namespace
