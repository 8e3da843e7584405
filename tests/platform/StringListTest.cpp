/*
 * Drives TStringList through its public calls and compares the resulting lines, objects, return
 * values and error messages. Fill feeds lines through Add, so a sorted list orders them and
 * applies its duplicates policy on the way in, and LinesOf takes a snapshot that checks order and
 * count at once. ListError turns a raised error into a string, which lets tables of cases compare
 * messages like any other result. The lists are local to each test, but the comparison function is
 * process-wide state, so a test that replaces it has to put the default back before it ends.
 */
#include "platform/StringList.h"
#include "platform/Exceptions.h"
#include "platform/WideStrings.h"

#include <gtest/gtest.h>
#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace
{

using Lines = std::vector<std::u16string>;

Lines LinesOf(const TStrings& list)
{
    Lines lines;
    for (int i = 0; i < list.Count(); ++i)
        lines.push_back(list.Get(i));
    return lines;
}

// On a sorted list the lines end up in sorted order, not in the order given. With dupIgnore an
// equal line is silently dropped, and with dupError the exception leaves Fill with the earlier
// lines already added.
void Fill(TStrings& list, const Lines& lines)
{
    for (auto& line : lines)
        list.Add(line);
}

// Narrow UTF-8 strings print readably in a failure message and can be compared with the plain
// literals below.
std::string U8(std::u16string_view s)
{
    return Utf16ToUtf8(s);
}

// Runs f, expects EStringListError and returns its message.
template <class F> std::string ListError(F f)
{
    try
    {
        f();
    }
    catch (const EStringListError& e)
    {
        return U8(e.Message());
    }
    catch (...)
    {
        return "<other exception>";
    }
    // Neither bracketed marker can equal an expected message, so a missing exception or one of a
    // foreign type shows up as an ordinary mismatch in the caller's EXPECT_EQ.
    return "<no exception>";
}

// Makes a recognisable pointer value from a small number. The tests only compare these pointers
// and must never dereference them.
void* Obj(intptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// The expected texts are compared byte by byte with UTF-8, so the compiler has to keep these
// narrow literals in UTF-8.
const std::string kIndexError5 = "リストのインデックスが範囲を超えています (5)";
const std::string kDuplicate = "文字列リストは重複を許しません";
const std::string kSorted = "ソートされる文字列リストに対しては許されない動作です";

} // namespace

TEST(StringList, IndexErrorsNameTheOffendingIndex)
{
    TStringList list;
    Fill(list, {u"a", u"b"});
    // All the lambdas refer to the same two-line list, whose valid indexes are 0 and 1. Insert
    // also accepts 2, the current Count, which is why its refused case uses 3 while Get already
    // fails at 2.
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"Get(-1)", [&] { list.Get(-1); }, "リストのインデックスが範囲を超えています (-1)"},
        {"Get(Count)", [&] { list.Get(2); }, "リストのインデックスが範囲を超えています (2)"},
        {"Put", [&] { list.Put(5, u"x"); }, kIndexError5},
        {"Objects", [&] { list.Objects(5); }, kIndexError5},
        {"SetObjects", [&] { list.SetObjects(5, nullptr); }, kIndexError5},
        {"Delete", [&] { list.Delete(5); }, kIndexError5},
        {"Insert beyond Count", [&] { list.Insert(3, u"x"); },
         "リストのインデックスが範囲を超えています (3)"},
        {"Insert(-1)", [&] { list.Insert(-1, u"x"); }, "リストのインデックスが範囲を超えています (-1)"},
        {"Exchange second", [&] { list.Exchange(0, 5); }, kIndexError5},
        {"Move source", [&] { list.Move(5, 0); }, kIndexError5},
        {"Move target", [&] { list.Move(0, 5); }, kIndexError5},
        {"Names", [&] { list.Names(5); }, kIndexError5},
        {"ValueFromIndex", [&] { list.ValueFromIndex(5); }, kIndexError5},
    };
    for (auto& c : cases)
        EXPECT_EQ(ListError(c.call), c.message) << c.what;
    // Nothing was lost or changed by the refused calls.
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"b"}));
    list.Insert(2, u"c"); // Count itself is a valid insert position
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"b", u"c"}));
}

TEST(StringList, SortedListRefusesPositionalChanges)
{
    // The first argument is the duplicates policy and the second switches sorting on, so Fill's c,
    // a, b are stored as a, b, c.
    TStringList list(dupIgnore, true, false);
    Fill(list, {u"c", u"a", u"b"});
    ASSERT_EQ(LinesOf(list), (Lines{u"a", u"b", u"c"}));
    // Each call uses indexes that exist, so the refusal comes from the list being sorted and not
    // from the range check.
    EXPECT_EQ(ListError([&] { list.Insert(0, u"z"); }), kSorted);
    EXPECT_EQ(ListError([&] { list.Put(0, u"z"); }), kSorted);
    EXPECT_EQ(ListError([&] { list.Exchange(0, 2); }), kSorted);
    EXPECT_EQ(ListError([&] { list.Move(0, 2); }), kSorted);
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"b", u"c"}));
    // Objects may still be changed; Move to the same place is no change at all.
    list.SetObjects(1, Obj(7));
    list.Move(1, 1);
    EXPECT_EQ(list.Objects(1), Obj(7));
}

TEST(StringList, SortedAddFollowsDuplicatesPolicy)
{
    struct Case
    {
        TDuplicates dups;
        Lines expected;
        int indexOfSecondB; // result of adding "B" when "b" is present; -2: raises
    } cases[] = {
        {dupIgnore, {u"a", u"b", u"c"}, 1},
        {dupAccept, {u"a", u"B", u"b", u"c"}, 1},
        {dupError, {u"a", u"b", u"c"}, -2},
    };
    for (auto& c : cases)
    {
        TStringList list(c.dups, true, false);
        // The list is now a, b, c. Adding "B" finds the equal "b" at 1: dupIgnore returns that
        // index, dupAccept puts "B" in front of it and also returns 1, and dupError raises.
        Fill(list, {u"c", u"b", u"a"});
        if (c.indexOfSecondB == -2)
            EXPECT_EQ(ListError([&] { list.AddObject(u"B", Obj(1)); }), kDuplicate);
        else
            EXPECT_EQ(list.AddObject(u"B", Obj(1)), c.indexOfSecondB) << int(c.dups);
        EXPECT_EQ(LinesOf(list), c.expected) << int(c.dups);
        // Find reports the first of equal lines.
        int index = -1;
        EXPECT_TRUE(list.Find(u"B", index));
        EXPECT_EQ(index, 1);
        EXPECT_EQ(list.IndexOf(u"B"), 1);
    }
    // An ignored duplicate leaves the present line's object alone.
    TStringList list(dupIgnore, true, false);
    list.AddObject(u"x", Obj(1));
    EXPECT_EQ(list.AddObject(u"X", Obj(2)), 0);
    EXPECT_EQ(list.Objects(0), Obj(1));
    // Unsorted lists take any duplicate whatever the policy.
    TStringList plain(dupError, false, false);
    Fill(plain, {u"a", u"a"});
    EXPECT_EQ(plain.Count(), 2);
}

TEST(StringList, FindGivesInsertionPointsAndSortedSwitchSorts)
{
    TStringList list;
    Fill(list, {u"m", u"c", u"x", u"a"});
    list.SetSorted(true);
    ASSERT_EQ(LinesOf(list), (Lines{u"a", u"c", u"m", u"x"}));
    // For a line that is absent, index is the place where it would have to be inserted: "b"
    // belongs between "a" at 0 and "c" at 1, hence 1, and "zz" belongs after the last line, hence
    // 4, which equals Count.
    struct Case
    {
        std::u16string s;
        bool found;
        int index;
    } cases[] = {
        {u"", false, 0}, {u"a", true, 0},  {u"b", false, 1},
        {u"M", true, 2}, {u"n", false, 3}, {u"zz", false, 4},
    };
    for (auto& c : cases)
    {
        // The odd start value shows whether Find wrote the index even when it returned false; 0 or
        // -1 could pass for a real result.
        int index = -7;
        EXPECT_EQ(list.Find(c.s, index), c.found) << U8(c.s);
        EXPECT_EQ(index, c.index) << U8(c.s);
        EXPECT_EQ(list.IndexOf(c.s), c.found ? c.index : -1) << U8(c.s);
    }
    TStringList empty;
    int index = -7;
    EXPECT_FALSE(empty.Find(u"a", index));
    EXPECT_EQ(index, 0);
}

TEST(StringList, CaseSensitivityAndUnicodeFolding)
{
    TStringList list;
    // The escapes spell Straße, ÉCLAIR and ΣΟΦΙΑ. Folding turns the one sharp s into two letters,
    // so lines of different length can be equal and a comparison must not reject them by size
    // alone.
    Fill(list, {u"Stra\u00DFe", u"\u00C9CLAIR", u"\u03A3\u039F\u03A6\u0399\u0391", u"abc"});
    // Case-insensitive by default, beyond ASCII, with full folding (sharp s matches "SS").
    EXPECT_EQ(list.IndexOf(u"STRASSE"), 0);
    EXPECT_EQ(list.IndexOf(u"\u00E9clair"), 1);
    EXPECT_EQ(list.IndexOf(u"\u03C3\u03BF\u03C6\u03B9\u03B1"), 2);
    EXPECT_EQ(list.IndexOf(u"ABC"), 3);
    EXPECT_EQ(list.IndexOf(u"ab"), -1);
    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(u"ABC"), -1);
    EXPECT_EQ(list.IndexOf(u"abc"), 3);

    // Switching the comparison of a sorted list sorts it again, so Find keeps working.
    TStringList sorted(dupAccept, true, false);
    Fill(sorted, {u"b", u"C", u"a"});
    ASSERT_EQ(LinesOf(sorted), (Lines{u"a", u"b", u"C"}));
    // Exact order goes by code point, where "C" (0x43) comes before "a" (0x61). The old order a,
    // b, C would break the binary order that lookups rely on, so the switch has to rearrange the
    // lines.
    sorted.SetCaseSensitive(true);
    EXPECT_EQ(LinesOf(sorted), (Lines{u"C", u"a", u"b"}));
    int index = -1;
    EXPECT_TRUE(sorted.Find(u"a", index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(sorted.Find(u"c", index));
}

TEST(StringList, CompareCanBeReplacedProcessWide)
{
    // A reversed code-unit order stands in for a locale's comparison.
    SetStringListCompare([](std::u16string_view a, std::u16string_view b, bool) { return b.compare(a); });
    // The replacement must be installed before lines go into a sorted list, because each Add uses
    // it to find the place. Its swapped operands turn a, c, b into c, b, a.
    TStringList list(dupIgnore, true, false);
    Fill(list, {u"a", u"c", u"b"});
    EXPECT_EQ(LinesOf(list), (Lines{u"c", u"b", u"a"}));
    EXPECT_EQ(StringListCompare(u"a", u"b", true), 1);
    // Passing nullptr brings the default back; without it, later tests in the same process would
    // sort backwards. Only EXPECT checks stand above, since a failing ASSERT would return from the
    // test and skip this line.
    SetStringListCompare(nullptr);
    EXPECT_EQ(StringListCompare(u"a", u"b", true), -1);
    EXPECT_EQ(StringListCompare(u"A", u"a", false), 0);
    EXPECT_EQ(StringListCompare(u"B", u"a", true), -1); // code-point order: upper case first
}

TEST(StringList, DefaultCompareAgreesWithIcuFolding)
{
    // ASCII texts take a shortcut; mixed texts still go through ICU. Both must give ICU's answer.
    std::mt19937 random(59);
    // The first 12 characters are ASCII and include the neighbours of the letter ranges: @ and [
    // around A-Z, ` and { around a-z. The underscore (0x5F) lies between Z (0x5A) and z (0x7A), so
    // it sorts differently depending on whether letters are folded to lower or to upper case.
    // Later characters need real Unicode folding; İ, for one, folds to two code points.
    const std::u16string alphabet = u"AZaz_09@[`{~ KkÄäİıſ";
    auto text = [&]
    {
        // Lengths run from 0 to 4, so empty strings, equal strings and prefixes of one another
        // turn up often.
        std::u16string s(random() % 5, u' ');
        // Every character makes its own draw, about half of them from the 12 ASCII characters and
        // the rest from the whole alphabet. That yields purely ASCII strings as well as mixed
        // ones.
        for (char16_t& c : s)
            c = alphabet[random() % (random() % 2 ? 12 : alphabet.size())];
        return s;
    };
    // ICU promises only the sign of its result, so it is reduced to -1, 0 or 1. StringListCompare
    // is compared without such a step and therefore has to return exactly these values.
    auto sign = [](int r) { return r < 0 ? -1 : r > 0 ? 1 : 0; };
    for (int i = 0; i < 20000; ++i)
    {
        const std::u16string a = text(), b = text();
        // ICU functions do nothing when the status already holds an error, so it starts fresh for
        // every pair.
        UErrorCode status = U_ZERO_ERROR;
        const int folded = sign(u_strCaseCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()),
                                                 U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status));
        const int exact = sign(u_strCompare(a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), true));
        // ASSERT stops at the first pair that disagrees, which keeps one fault from printing
        // thousands of failures.
        ASSERT_EQ(StringListCompare(a, b, false), folded) << Utf16ToUtf8(a) << " / " << Utf16ToUtf8(b);
        ASSERT_EQ(StringListCompare(a, b, true), exact) << Utf16ToUtf8(a) << " / " << Utf16ToUtf8(b);
    }
}

TEST(StringList, NamesAndValues)
{
    TStringList list;
    Fill(list, {u"Key=1", u"plain", u"=orphan", u"a=b=c", u"empty="});
    // A line splits at its first separator only, so "a=b=c" has the name "a" and the value "b=c".
    // A line without a separator has neither name nor value.
    struct Case
    {
        int index;
        const char16_t* name;
        const char16_t* value;
    } cases[] = {
        {0, u"Key", u"1"}, {1, u"", u""}, {2, u"", u"orphan"}, {3, u"a", u"b=c"}, {4, u"empty", u""},
    };
    for (auto& c : cases)
    {
        EXPECT_EQ(list.Names(c.index), c.name) << c.index;
        EXPECT_EQ(list.ValueFromIndex(c.index), c.value) << c.index;
    }
    EXPECT_EQ(list.IndexOfName(u"KEY"), 0);
    EXPECT_EQ(list.IndexOfName(u"plain"), -1); // no separator: not a name
    // Names(1) is empty too, but "plain" has no separator and does not count; the first line with
    // a truly empty name is "=orphan" at 2.
    EXPECT_EQ(list.IndexOfName(u""), 2);
    EXPECT_EQ(list.Values(u"key"), u"1");
    EXPECT_EQ(list.Values(u"a"), u"b=c");
    EXPECT_EQ(list.Values(u"missing"), u"");

    list.SetValues(u"key", u"2");    // replaces in place, keeping the position
    list.SetValues(u"new", u"x");    // appended
    list.SetValues(u"a", u"");       // an empty value deletes the line
    list.SetValues(u"gone", u"");    // nothing to delete
    list.SetValueFromIndex(1, u"v"); // a line without name gets "=v"
    // The rewritten line takes the caller's spelling of the name, so "Key=1" has become "key=2".
    EXPECT_EQ(LinesOf(list), (Lines{u"key=2", u"=v", u"=orphan", u"empty=", u"new=x"}));

    TStringList colon;
    colon.SetNameValueSeparator(u':');
    Fill(colon, {u"host:example", u"a=b"});
    EXPECT_EQ(colon.Values(u"HOST"), u"example");
    EXPECT_EQ(colon.IndexOfName(u"a"), -1);
}

TEST(StringList, ValuesOnSortedListKeepOrderAndObjects)
{
    // SetValues and SetValueFromIndex have to work on a sorted list although Put is refused there,
    // so they must keep the order themselves and carry the object along.
    TStringList list(dupError, true, false);
    list.AddObject(u"b=2", Obj(2));
    list.AddObject(u"d=4", Obj(4));
    list.SetValues(u"b", u"9"); // stays where a line named b belongs, with its object
    list.SetValues(u"c", u"3"); // added at its place
    list.SetValues(u"d", u"");  // deleted
    EXPECT_EQ(LinesOf(list), (Lines{u"b=9", u"c=3"}));
    EXPECT_EQ(list.Objects(0), Obj(2));
    list.SetValueFromIndex(0, u"z"); // "b=z" sorts after "c=3"
    EXPECT_EQ(LinesOf(list), (Lines{u"b=z", u"c=3"}));

    // A change that would duplicate another line is refused before anything moves.
    list.Add(u"x=1");
    list.Add(u"x=2");
    // The first line named x is "x=1". Turning it into "x=2" would equal the line at index 3, and
    // dupError forbids that.
    EXPECT_EQ(ListError([&] { list.SetValues(u"x", u"2"); }), kDuplicate);
    EXPECT_EQ(LinesOf(list), (Lines{u"b=z", u"c=3", u"x=1", u"x=2"}));
}

TEST(StringList, TextJoinsWithCrLfAndSplitsAtAnyBreak)
{
    TStringList list;
    EXPECT_EQ(list.Text(), u"");
    Fill(list, {u"a", u"", u"b"});
    // Every line gets a break, the last one included. An empty list therefore gives "" while a
    // list with one empty line gives a lone CR LF, and the two stay distinguishable.
    EXPECT_EQ(list.Text(), u"a\r\n\r\nb\r\n");

    // CR LF counts as one break, but LF CR as two. In "a\r\r\nb\n" the first CR ends "a", the CR
    // LF ends an empty line, and the final LF ends "b" without starting another line.
    struct Case
    {
        std::u16string text;
        Lines lines;
    } cases[] = {
        {u"", {}},
        {u"a", {u"a"}},
        {u"a\r\n", {u"a"}},
        {u"\r\n", {u""}},
        {u"a\r\nb", {u"a", u"b"}},
        {u"a\rb\nc\r\n", {u"a", u"b", u"c"}},
        {u"a\n\nb", {u"a", u"", u"b"}},
        {u"a\n\rb", {u"a", u"", u"b"}},
        {u"a\r\r\nb\n", {u"a", u"", u"b"}},
        {u" x \t", {u" x \t"}},
    };
    for (auto& c : cases)
    {
        // The same list is reused for every case, so lines left over from the previous text would
        // show up here.
        list.SetText(c.text);
        EXPECT_EQ(LinesOf(list), c.lines) << U8(c.text);
    }
}

TEST(StringList, CommaTextQuotesWhatItMustAndRoundTrips)
{
    // Blanks, tabs, commas and quotes force an item into quotes, and a quote inside is doubled. An
    // empty item between others can stay bare, but a single empty line needs "" in quotes, or it
    // would read back as an empty list.
    struct Case
    {
        Lines lines;
        std::u16string text;
    } cases[] = {
        {{}, u""},
        {{u""}, u"\"\""},
        {{u"a", u"b"}, u"a,b"},
        {{u"a", u"", u"b"}, u"a,,b"},
        {{u"a b", u"c"}, u"\"a b\",c"},
        {{u"x,y"}, u"\"x,y\""},
        {{u"say \"hi\""}, u"\"say \"\"hi\"\"\""},
        {{u"tab\there"}, u"\"tab\there\""},
        {{u"\u65E5\u672C"}, u"\u65E5\u672C"},
    };
    for (auto& c : cases)
    {
        TStringList list;
        Fill(list, c.lines);
        EXPECT_EQ(U8(list.CommaText()), U8(c.text));
        TStringList back;
        back.SetCommaText(list.CommaText());
        EXPECT_EQ(LinesOf(back), c.lines) << U8(c.text);
    }
}

TEST(StringList, CommaTextParsing)
{
    // Blanks around items are dropped and a closing quote ends its item, so "ab"cd gives two
    // items. A comma at the very end adds an empty item, while a comma followed only by a blank
    // does not.
    struct Case
    {
        std::u16string text;
        Lines lines;
    } cases[] = {
        {u"", {}},
        {u"   ", {}},
        {u" a , b ", {u"a", u"b"}},
        {u"a b", {u"a", u"b"}}, // blanks outside quotes separate too
        {u"a,", {u"a", u""}},   // a closing delimiter stands before an empty item
        {u",", {u"", u""}},
        {u"a, ", {u"a"}},
        {u",a", {u"", u"a"}},
        {u"\"x\"\"y\"", {u"x\"y"}},
        {u"\"open", {u"open"}}, // unclosed quote runs to the end
        {u"\"ab\"cd,e", {u"ab", u"cd", u"e"}},
        {u"\"\",\"\"", {u"", u""}},
    };
    for (auto& c : cases)
    {
        TStringList list;
        list.SetCommaText(c.text);
        EXPECT_EQ(LinesOf(list), c.lines) << U8(c.text);
    }
}

TEST(StringList, DelimitedTextUsesOwnDelimiterAndQuote)
{
    TStringList list;
    list.SetDelimiter(u';');
    list.SetQuoteChar(u'\'');
    // With these settings the comma is an ordinary character, so "a,b" stays bare, while "it's"
    // contains the quote character and becomes 'it''s'. In comma text the roles are reversed.
    Fill(list, {u"a,b", u"it's", u"c"});
    EXPECT_EQ(list.DelimitedText(), u"a,b;'it''s';c");
    EXPECT_EQ(list.CommaText(), u"\"a,b\",it's,c"); // comma text ignores both settings
    TStringList back;
    // The reading list needs the same delimiter and quote before the text is set, because parsing
    // uses the settings in force at that moment.
    back.SetDelimiter(u';');
    back.SetQuoteChar(u'\'');
    back.SetDelimitedText(list.DelimitedText());
    EXPECT_EQ(LinesOf(back), (Lines{u"a,b", u"it's", u"c"}));
}

TEST(StringList, ChangeNotificationsRespectUpdates)
{
    TStringList list;
    int changing = 0;
    int changed = 0;
    std::vector<int> countsSeenByChanged;
    list.SetOnChanging([&](TStringList&) { ++changing; });
    list.SetOnChange(
        [&](TStringList& sender)
        {
            ++changed;
            countsSeenByChanged.push_back(sender.Count());
        });

    list.Add(u"a");
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(changed, 1);

    // Updates nest. The outer pair reports one changing call and one change for all three edits,
    // taking both counters from 1 to 2, and the change handler sees the finished list b, c with
    // its count of 2.
    list.BeginUpdate();
    list.BeginUpdate();
    list.Add(u"b");
    list.Delete(0);
    list.EndUpdate();
    EXPECT_EQ(changed, 1); // still inside the outer update
    list.Add(u"c");
    list.EndUpdate();
    EXPECT_EQ(changing, 2);
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(countsSeenByChanged.back(), 2);

    list.SetText(u"x\ny\nz"); // one change for the whole text
    EXPECT_EQ(changing, 3);
    EXPECT_EQ(changed, 3);
    list.SetCommaText(u"p,q");
    EXPECT_EQ(changed, 4);

    TStringList empty;
    int emptyChanges = 0;
    // Clearing a list that is already empty changes nothing, so the handler must stay silent.
    empty.SetOnChange([&](TStringList&) { ++emptyChanges; });
    empty.Clear();
    EXPECT_EQ(emptyChanges, 0);
    empty.EndUpdate(); // unbalanced: ignored
    EXPECT_EQ(empty.UpdateCount(), 0);

    // A refused change reports nothing.
    changed = 0;
    EXPECT_THROW(list.Delete(9), EStringListError);
    EXPECT_EQ(changed, 0);
}

TEST(StringList, ObjectsTravelWithTheirLines)
{
    TStringList list;
    // Each object carries the rank of its letter, so after sorting the line at i must hold Obj(i +
    // 1); a line parted from its object is noticed at once.
    list.AddObject(u"c", Obj(3));
    list.AddObject(u"a", Obj(1));
    list.AddObject(u"b", Obj(2));
    list.Exchange(0, 1);
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"c", u"b"}));
    EXPECT_EQ(list.Objects(0), Obj(1));
    // The target is the line's final position, counted after it has been taken out: a, c, b
    // becomes c, b, a with "a" at 2.
    list.Move(0, 2);
    EXPECT_EQ(LinesOf(list), (Lines{u"c", u"b", u"a"}));
    EXPECT_EQ(list.Objects(2), Obj(1));
    list.Sort();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list.Objects(i), Obj(i + 1));
    EXPECT_EQ(list.IndexOfObject(Obj(2)), 1);
    EXPECT_EQ(list.IndexOfObject(Obj(9)), -1);
    list.Put(1, u"B");
    EXPECT_EQ(list.Objects(1), Obj(2)); // Put changes the line only
    // A refused move loses nothing.
    EXPECT_THROW(list.Move(0, 3), EStringListError);
    // The refused target 3 equals Count, which Insert would accept but Move does not. The check
    // has to come before the line is taken out, or "a" would be lost.
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"B", u"c"}));
}

TEST(StringList, SortAndCustomSort)
{
    TStringList list;
    // The compare below receives positions and reads the lines back through the list, so those
    // positions must keep their meaning while the sort runs.
    Fill(list, {u"ccc", u"a", u"bb", u"dd", u"e"});
    // By length; equal lengths keep their order.
    list.CustomSort([](TStringList& l, int i, int j) { return int(l.Get(i).size()) - int(l.Get(j).size()); });
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"e", u"bb", u"dd", u"ccc"}));

    // A compare that raises leaves the list as it was.
    EXPECT_THROW(list.CustomSort([](TStringList&, int, int) -> int { throw EAbort(u"stop"); }), EAbort);
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"e", u"bb", u"dd", u"ccc"}));

    // An inconsistent compare still leaves every line in the list exactly once.
    list.CustomSort([](TStringList&, int, int) { return -1; });
    // Such a compare defines no particular order, so only the set of lines is checked, on a sorted
    // copy. It also breaks the ordering that std::sort requires, so CustomSort must not pass it
    // straight to std::sort.
    Lines lines = LinesOf(list);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{u"a", u"bb", u"ccc", u"dd", u"e"}));

    list.Sort();
    EXPECT_EQ(LinesOf(list), (Lines{u"a", u"bb", u"ccc", u"dd", u"e"}));

    // A sorted list is left alone by both.
    TStringList sorted(dupAccept, true, false);
    Fill(sorted, {u"b", u"a"});
    // Applied for real, this compare would turn a, b into b, a.
    sorted.CustomSort([](TStringList&, int i, int j) { return j - i; });
    EXPECT_EQ(LinesOf(sorted), (Lines{u"a", u"b"}));
}

TEST(StringList, AssignAddStringsAndEquals)
{
    TStringList source;
    source.SetNameValueSeparator(u':');
    source.AddObject(u"x:1", Obj(1));
    source.AddObject(u"y:2", Obj(2));

    TStringList copy;
    // The old line has to be gone after Assign, which replaces the content and does not append to
    // it.
    copy.Add(u"old");
    copy.Assign(source);
    EXPECT_TRUE(copy.Equals(source));
    EXPECT_EQ(copy.Objects(1), Obj(2));
    EXPECT_EQ(copy.Values(u"y"), u"2"); // the separator came along

    // The number of lines to add must be fixed before the first one goes in; a loop up to the
    // growing Count would never end.
    copy.AddStrings(copy); // adding a list to itself doubles it once
    EXPECT_EQ(LinesOf(copy), (Lines{u"x:1", u"y:2", u"x:1", u"y:2"}));
    EXPECT_FALSE(copy.Equals(source));

    TStringList other;
    Fill(other, {u"X:1", u"y:2"});
    EXPECT_FALSE(other.Equals(source)); // exact, not case-insensitive

    // Assigning into a sorted list that refuses duplicates reports the duplicate.
    TStringList strict(dupError, true, false);
    TStringList dups;
    Fill(dups, {u"a", u"A"});
    // "a" goes in first, then "A" is refused as its equal, so the error strikes in the middle of
    // the update.
    EXPECT_EQ(ListError([&] { strict.Assign(dups); }), kDuplicate);
    EXPECT_EQ(strict.UpdateCount(), 0); // the update ended despite the error
}
