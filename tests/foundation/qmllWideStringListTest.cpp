/*
 * Exercises a list of wide strings whose behaviour is set by two shared, reference-counted helpers
 * given at construction. The comparer decides order, duplicates and equality, and the transformer
 * rewrites each line on its way in and each text searched for. The tests first try the helpers
 * alone, then the list with its sorting, names and values, notifications and capacity, and last
 * its forms outside memory: 8-bit strings, files, streams and a stored property. Small factories
 * at the top create and free the objects, and file tests run against a test file system put in
 * place of the default one.
 */
#include "foundation/qmllWideStringList.h"

#include "foundation/qmllException.h"
#include "foundation/qmllStreams.h"
#include "platform/Nls.h"
#include "platform/StringList.h"
#include "platform/TestFileSystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qm
{
namespace
{

// Copies by iterators and not up to a terminator, so texts with embedded zeros or lone surrogates
// arrive whole.
TqmWideString W(std::u16string_view s)
{
    return TqmWideString(s.begin(), s.end());
}

// The way back to a standard string, so that results can be compared with literals.
std::u16string U(const TqmWideString& s)
{
    return std::u16string(s.begin(), s.end());
}

// Wraps the new object in a counted reference at once, so nobody has to free it by hand.
template <class T, class... A> TqmWideStringComparerRef Comparer(A&&... args)
{
    return TqmWideStringComparerRef(qmNew<T>(std::forward<A>(args)...));
}

template <class T, class... A> TqmWideStringTransformerRef Transformer(A&&... args)
{
    return TqmWideStringTransformerRef(qmNew<T>(std::forward<A>(args)...));
}

// The result starts out filled, so a transformer that appends to it or forgets to write it is
// caught, above all with empty input.
TqmWideString Apply(const TqmWideStringTransformerRef& t, std::u16string_view s)
{
    TqmWideString r = W(u"garbage");
    t->Transform(W(s), r);
    return r;
}

// Lists come from qmNew and so must go back through qmFree. The plain delete of unique_ptr would
// not match.
struct ListDeleter
{
    void operator()(TqmWideStrings* p) const { qmFree(p); }
};
using ListPtr = std::unique_ptr<TqmWideStringList, ListDeleter>;

// Leaving an argument out passes a null reference, and the list then falls back to comparing bytes
// and storing lines unchanged.
ListPtr NewList(TqmWideStringComparerRef c = nullptr, TqmWideStringTransformerRef t = nullptr)
{
    return ListPtr(qmNew<TqmWideStringList>(std::move(c), std::move(t)));
}

// Copies the lines out in list order, so that one comparison covers count, order and content.
std::vector<std::u16string> Lines(const TqmWideStrings& list)
{
    std::vector<std::u16string> out;
    for (int32_t i = 0; i < list.Count(); ++i)
        out.push_back(U(list.wsGetString(i)));
    return out;
}

// Turns a small number into a pointer to tell entries apart. The tests only compare these values
// and must not follow them.
void* Obj(uintptr_t n)
{
    return reinterpret_cast<void*>(n);
}

// Returns the message of a list error, or a marker text when the call succeeds. Other exception
// types are not caught here, so they fail the test instead of passing for a refusal.
template <class F> std::u16string ListErrorOf(F&& f)
{
    try
    {
        f();
    }
    catch (const EStringListError& e)
    {
        return e.Message();
    }
    return u"(no error)";
}

// ---------------------------------------------------------------------------------------------------
// Comparers

TEST(qmllWideStringComparers, ByteComparerComparesMemoryOrder)
{
    const struct
    {
        std::u16string_view a, b;
        int8_t expected;
    } cases[] = {
        {u"", u"", 0},
        {u"", u"a", -1},
        {u"a", u"", 1},
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        {u"b", u"a", 1},
        {u"\u0100", u"\u00FF", -1}, // low byte first: 00 01 before FF 00
        {u"\u0201", u"\u0102", -1},
        {u"x\u3042", u"x\u3042", 0},
    };
    // The results are compared exactly, so Compare has to return -1, 0 or 1 and not just the right
    // sign. U+0201 is stored as 01 02 and U+0102 as 02 01, so the larger code unit sorts first.
    TqmWideStringComparerRef c = Comparer<TqmWideStringByteComparer>();
    for (const auto& t : cases)
        EXPECT_EQ(c->Compare(W(t.a), W(t.b)), t.expected)
            << std::string(t.a.begin(), t.a.end()) << " / " << std::string(t.b.begin(), t.b.end());
}

TEST(qmllWideStringComparers, CompareStringWComparerUsesLocaleAndFlags)
{
    const struct
    {
        uint32_t locale, flags;
        std::u16string_view a, b;
        int8_t expected;
    } cases[] = {
        {0x0409, 0, u"", u"", 0},
        {0x0409, 0, u"", u"a", -1},
        {0x0409, 0, u"a", u"", 1},
        {0x0409, 0, u"", u" ", -1}, // even what a compare would ignore
        {0x0409, NORM_IGNORESYMBOLS, u"", u"-", -1},
        {0x0409, 0, u"a", u"B", -1}, // linguistic, not code-unit order
        {0x0409, 0, u"abc", u"ABC", -1},
        {0x0409, NORM_IGNORECASE, u"abc", u"ABC", 0},
        {0x0411, 0, u"か", u"カ", -1},
        {0x0411, NORM_IGNOREKANATYPE, u"か", u"カ", 0},
        {0x0411, NORM_IGNOREWIDTH, u"ｶ", u"カ", 0},
        {0x041D, 0, u"ö", u"z", 1}, // Swedish sorts ö after z
        {0x0407, 0, u"ö", u"z", -1},
    };
    for (const auto& t : cases)
    {
        // Locale and flags are fixed when the comparer is made, so each case needs its own.
        TqmWideStringComparerRef c = Comparer<TqmWideStringCompareStringWComparer>(t.locale, t.flags);
        EXPECT_EQ(c->Compare(W(t.a), W(t.b)), t.expected)
            << t.locale << " " << t.flags << " " << U(W(t.a)).size() << "/" << U(W(t.b)).size();
    }
    auto* raw = qmNew<TqmWideStringCompareStringWComparer>(0x0411u, NORM_IGNORECASE);
    // Takes ownership of the object. The raw pointer stays only to reach Locale and Flags, which
    // the comparer reference is not used for here.
    TqmWideStringComparerRef keep(raw);
    EXPECT_EQ(raw->Locale(), 0x0411u);
    EXPECT_EQ(raw->Flags(), NORM_IGNORECASE);
}

TEST(qmllWideStringComparers, ListHoldsItsOwnReferences)
{
    auto* raw = qmNew<TqmWideStringByteComparer>();
    TqmWideStringComparerRef comparer(raw);
    // The raw pointer doesn't count; only references do.
    EXPECT_EQ(raw->RefCount(), 1);
    {
        ListPtr list = NewList(comparer);
        // One reference is the test's, the other belongs to the list.
        EXPECT_EQ(raw->RefCount(), 2);
        comparer = nullptr; // the list keeps it alive
        list->SetSorted(true);
        list->Add(u"b");
        list->Add(u"a");
        EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a", u"b"}));
        // Takes a new reference before the list goes away at the end of the block. Without it the
        // list would drop the last one, and the count below would be read from a freed object.
        comparer = TqmWideStringComparerRef(raw);
    }
    EXPECT_EQ(raw->RefCount(), 1);
}

// ---------------------------------------------------------------------------------------------------
// Transformers

TEST(qmllWideStringTransformers, MappingAndFolding)
{
    // Each row gives a transformer, a source and the expected text. The null transformer must pass
    // even a lone surrogate through, and the Turkish row needs linguistic casing to turn i into
    // the dotted capital.
    const struct
    {
        const char* name;
        TqmWideStringTransformerRef t;
        std::u16string_view source, result;
    } cases[] = {
        {"null", Transformer<TqmWideStringNullTransformer>(), u"aB\xD800", u"aB\xD800"},
        {"upper", Transformer<TqmWideStringUpperCaseTransformer>(0x0409u), u"abc äöü", u"ABC ÄÖÜ"},
        {"lower", Transformer<TqmWideStringLowerCaseTransformer>(0x0409u), u"ABC ÄÖÜ", u"abc äöü"},
        {"upper ja", Transformer<TqmWideStringUpperCaseTransformer>(0x0411u), u"ａｂかな", u"ＡＢかな"},
        {"katakana", Transformer<TqmWideStringLocaleMappingTransformer>(0x0411u, LCMAP_KATAKANA), u"ひらがな",
         u"ヒラガナ"},
        {"turkish",
         Transformer<TqmWideStringLocaleMappingTransformer>(0x041Fu,
                                                            LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING),
         u"i", u"İ"},
        {"precompose", Transformer<TqmWideStringPreComposeTransformer>(), u"e\u0301a\u0308", u"éä"},
        {"fold digits", Transformer<TqmWideStringFoldStringTransformer>(MAP_FOLDDIGITS), u"\u0661\u0662３",
         u"123"},
        {"composite", Transformer<TqmWideStringFoldStringTransformer>(MAP_COMPOSITE), u"é", u"e\u0301"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(c.t, c.source), W(c.result));
        // Empty input has to clear the result, which Apply has filled beforehand.
        EXPECT_TRUE(Apply(c.t, u"").empty());
        // Source and result may be one variable.
        TqmWideString inPlace = W(c.source);
        // A transformer that clears the result before it has read the source would lose the text
        // here.
        c.t->Transform(inPlace, inPlace);
        EXPECT_EQ(inPlace, W(c.result));
    }
}

TEST(qmllWideStringTransformers, TruncateNeverSplitsASurrogatePair)
{
    const struct
    {
        int32_t max;
        std::u16string_view source, result;
    } cases[] = {
        {3, u"ab\U0001F600", u"ab"}, // the pair would be split: both halves go
        {4, u"ab\U0001F600", u"ab\U0001F600"},
        {3, u"abcd", u"abc"},
        {3, u"abc", u"abc"},
        {3, u"", u""},
        {1, u"\U0001F600", u""},
        {2, u"a\xDC00z", u"a\xDC00"}, // a lone low half is an ordinary unit
        {2, u"a\xD800z", u"a"},
        {0, u"abc", u""},
        {-5, u"abc", u""},
    };
    // The text is cut at the limit, and if the last unit kept is then a high surrogate, it goes
    // too. U+1F600 is two units, so with a limit of 3 the cut leaves a, b and a high half, and
    // "ab" remains. A lone high half at the cut is dropped the same way, and a negative limit acts
    // like zero.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.max);
        EXPECT_EQ(Apply(Transformer<TqmWideStringTruncateTransformer>(c.max), c.source), W(c.result));
    }
}

TEST(qmllWideStringTransformers, HubAppliesInOrder)
{
    auto precompose = Transformer<TqmWideStringPreComposeTransformer>();
    auto cut = Transformer<TqmWideStringTruncateTransformer>(1);
    auto upper = Transformer<TqmWideStringUpperCaseTransformer>(0x0409u);
    // The steps give "éx", then "é", then "É". The accent survives because it joins its letter
    // before the cut.
    EXPECT_EQ(
        Apply(Transformer<TqmWideStringTransformerHub>(TqmWideStringTransformers{precompose, cut, upper}),
              u"e\u0301x"),
        W(u"É"));
    // With the cut first, only the bare "e" is left, so there is nothing to compose and the result
    // has no accent.
    EXPECT_EQ(
        Apply(Transformer<TqmWideStringTransformerHub>(TqmWideStringTransformers{cut, precompose, upper}),
              u"e\u0301x"),
        W(u"E"));
    // A hub without entries must still copy the source to the result.
    EXPECT_EQ(Apply(Transformer<TqmWideStringTransformerHub>(TqmWideStringTransformers{}), u"aB"), W(u"aB"));
    // A missing entry is passed over.
    EXPECT_EQ(
        Apply(Transformer<TqmWideStringTransformerHub>(TqmWideStringTransformers{nullptr, upper}), u"ab"),
        W(u"AB"));
}

TEST(qmllWideStringTransformers, Failures)
{
    try
    {
        // This flag is refused by the constructor already, since a sort key is a string of bytes
        // and not text that a line could hold.
        qmNew<TqmWideStringLocaleMappingTransformer>(0x0409u, LCMAP_SORTKEY | LCMAP_LOWERCASE);
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmWideStringLocaleMappingTransformerException& e)
    {
        // The same number appears at the end of the message, in hex and in decimal: $3001 is
        // 12289.
        EXPECT_EQ(e.ErrorCode(), 12289u);
        EXPECT_EQ(e.Message(), u"QumraDB: LCMAP_SORTKEY is not supported by "
                               u"TqmWideStringLocaleMappingTransformer [$3001/12289]");
        EXPECT_STREQ(e.ClassName(), "EqmWideStringLocaleMappingTransformerException");
    }

    // These flags and locales are accepted at construction and fail only when text is transformed,
    // so the transformers can be built in the table itself.
    const struct
    {
        TqmWideStringTransformerRef t;
        std::u16string_view action;
    } cases[] = {
        {Transformer<TqmWideStringFoldStringTransformer>(0u),
         u"TqmWideStringFoldStringTransformer.Transform/FoldStringW/1"},
        {Transformer<TqmWideStringFoldStringTransformer>(MAP_PRECOMPOSED | MAP_COMPOSITE),
         u"TqmWideStringFoldStringTransformer.Transform/FoldStringW/1"},
        {Transformer<TqmWideStringLocaleMappingTransformer>(0x0409u, LCMAP_LOWERCASE | LCMAP_UPPERCASE),
         u"qmDelphiWideLCMapStringW"},
        {Transformer<TqmWideStringUpperCaseTransformer>(0x12345u), u"qmDelphiWideLCMapStringW"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.action.begin(), c.action.end()));
        // Empty text never reaches the platform.
        EXPECT_TRUE(Apply(c.t, u"").empty());
        try
        {
            // Needs a text that isn't empty, or the failing call would not be made.
            Apply(c.t, u"abc");
            ADD_FAILURE() << "no exception";
        }
        catch (const EqmBaseException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 11047u);
            // The message is built around the action text, which names the call that failed. That
            // is the only part that differs between the cases.
            EXPECT_EQ(e.Message(), u"QumraDB: Operating system error in " + std::u16string(c.action) +
                                       u": Invalid argument ($16/22) [$2B27/11047]");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Lists

TEST(qmllWideStringList, DefaultStrategiesOrderByBytesAndStoreAsGiven)
{
    ListPtr list = NewList();
    list->SetSorted(true);
    // On a sorted list, Add returns the place where the line went and not the last index. U+00FF
    // is stored as FF 00 and U+0100 as 00 01, so the second line also lands at 0, in front of the
    // first.
    EXPECT_EQ(list->Add(u"\u00FF"), 0);
    EXPECT_EQ(list->Add(u"\u0100"), 0);
    // Low byte first: 00 01 < 42 00 ("B") < 61 00 ("a") < FF 00.
    EXPECT_EQ(list->Add(u"B"), 1);
    EXPECT_EQ(list->Add(u"a"), 2);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"\u0100", u"B", u"a", u"\u00FF"}));
    // Bytes decide equality too, so the stored "a" does not answer to "A".
    EXPECT_EQ(list->IndexOf(W(u"A")), -1);
}

TEST(qmllWideStringList, TransformerAppliesToStoredAndSearchedLines)
{
    ListPtr list = NewList(nullptr, Transformer<TqmWideStringUpperCaseTransformer>(0x0409u));
    EXPECT_EQ(list->Add(u"abc"), 0);
    list->Add(u"key=1");
    // Insert transforms the line just as Add does.
    list->Insert(0, u"zzz");
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"ZZZ", u"ABC", u"KEY=1"}));
    // The searched text is transformed before it is compared: "aBc" becomes "ABC", the line at
    // index 1.
    EXPECT_EQ(list->IndexOf(W(u"aBc")), 1);
    EXPECT_EQ(list->IndexOfName(W(u"key")), 2);
    // The value comes from the stored line, so if it had letters they would be in upper case as
    // well.
    EXPECT_EQ(list->wsGetValue(W(u"key")), W(u"1"));
    list->wsPutString(0, W(u"yyy"));
    EXPECT_EQ(U(list->wsGetString(0)), u"YYY");

    list->SetSorted(true);
    int32_t index = -1;
    // The sorted lines are now ABC, KEY=1 and YYY, and the search text is put in upper case before
    // the lookup.
    EXPECT_TRUE(list->Find(W(u"abc"), index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(list->IndexOf(W(u"yyY")), 2);
    // When nothing is found, the index tells where the line would belong: "B" falls between ABC
    // and KEY=1, so it is 1.
    EXPECT_FALSE(list->Find(W(u"b"), index));
    EXPECT_EQ(index, 1);
}

TEST(qmllWideStringList, Text)
{
    ListPtr list = NewList();
    EXPECT_TRUE(list->Text().empty());
    list->Add(u"a");
    EXPECT_EQ(list->Text(), W(u"a"));
    list->Add(u"b");
    // Lines are joined by U+2028, which stands only between them and not after the last.
    EXPECT_EQ(list->Text(), W(u"a\u2028b"));
    EXPECT_EQ(list->GetSeparatedText(W(u", ")), W(u"a, b"));
    EXPECT_EQ(list->GetSeparatedText(u'|'), W(u"a|b"));

    // A carriage return with a line feed right after it is one break; any other break character
    // counts on its own, zero included. In "a\n\rb" the order is reversed, so there are two breaks
    // and an empty line between them. A break at the very end closes the last line without adding
    // another, so "\n" is one empty line and "" is none.
    const struct
    {
        std::u16string_view text;
        std::vector<std::u16string> lines;
    } cases[] = {
        {u"a\r\nb\r", {u"a", u"b"}},
        {u"a\n\rb", {u"a", u"", u"b"}},
        {u"a\r\r\nb", {u"a", u"", u"b"}},
        {std::u16string_view(u"a\0b", 3), {u"a", u"b"}},
        {u"a\x0B\x0C"
         u"b",
         {u"a", u"", u"b"}},
        {u"\u2029x\u2028", {u"", u"x"}},
        {u"\n", {u""}},
        {u"", {}},
        {u"only", {u"only"}},
    };
    for (const auto& c : cases)
    {
        // The same list is reused, so each case also shows that SetText replaces the old lines.
        list->SetText(W(c.text));
        EXPECT_EQ(Lines(*list), c.lines) << U(W(c.text)).size();
    }
    // Text round-trips lines that hold no break.
    list->SetText(W(u"x\u2028\u2028y"));
    EXPECT_EQ(list->Text(), W(u"x\u2028\u2028y"));
}

TEST(qmllWideStringList, SortedListsAndDuplicates)
{
    ListPtr list = NewList(Comparer<TqmWideStringCompareStringWComparer>(0x0409u, NORM_IGNORECASE));
    list->SetSorted(true);
    // With case ignored, "Apple" sorts among the lowercase words by its letters. Byte order would
    // have put it first as well, but only because of its capital.
    for (std::u16string_view s : {u"pear", u"Apple", u"fig"})
        list->Add(s);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"Apple", u"fig", u"pear"}));

    // Ignore: the existing index, nothing added.
    EXPECT_EQ(list->Add(u"FIG"), 1);
    EXPECT_EQ(list->Count(), 3);
    int32_t index = -1;
    // Duplicates are judged by the comparer, so "Fig" is found although the stored line is "fig".
    EXPECT_TRUE(list->Find(W(u"Fig"), index));
    EXPECT_EQ(index, 1);

    // With dupError the line is refused by an exception, and the count must stay as it was.
    list->SetDuplicates(dupError);
    EXPECT_EQ(ListErrorOf([&] { list->Add(u"APPLE"); }), u"文字列リストは重複を許しません");
    EXPECT_EQ(list->Count(), 3);

    list->SetDuplicates(dupAccept);
    // An accepted duplicate goes in front of the lines equal to it, so the new "APPLE" gets index
    // 0 and pushes "Apple" to 1.
    EXPECT_EQ(list->Add(u"APPLE"), 0);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"APPLE", u"Apple", u"fig", u"pear"}));
}

TEST(qmllWideStringList, BadIndexesAndSortedChangesAreRefusedWithoutHarm)
{
    const std::u16string sortedError = u"ソートされる文字列リストに対しては許されない動作です";
    // Builds the expected text from the platform's own message, so each case also checks that the
    // error names the offending index.
    auto indexError = [](int i) { return Format(SListIndexError, {i}); };

    ListPtr list = NewList();
    list->AddObject(u"a", Obj(1));
    list->AddObject(u"b", Obj(2));
    // All cases run against the same two lines. That works only because a refused call leaves the
    // list as it was, which is checked after each one.
    const struct
    {
        const char* name;
        std::function<void()> call;
        std::u16string message;
    } cases[] = {
        {"get -1", [&] { list->wsGetString(-1); }, indexError(-1)},
        {"get count", [&] { list->wsGetString(2); }, indexError(2)},
        {"put", [&] { list->wsPutString(2, W(u"x")); }, indexError(2)},
        {"get object", [&] { list->wsGetObject(-1); }, indexError(-1)},
        {"put object", [&] { list->wsPutObject(5, nullptr); }, indexError(5)},
        {"delete", [&] { list->Delete(2); }, indexError(2)},
        {"delete -1", [&] { list->Delete(-1); }, indexError(-1)},
        {"insert", [&] { list->Insert(3, u"x"); }, indexError(3)},
        {"insert -1", [&] { list->Insert(-1, u"x"); }, indexError(-1)},
        {"exchange", [&] { list->Exchange(0, 2); }, indexError(2)},
        {"move from", [&] { list->Move(2, 0); }, indexError(2)},
        {"move to", [&] { list->Move(0, 2); }, indexError(2)},
        {"move to -1", [&] { list->Move(0, -1); }, indexError(-1)},
        {"capacity", [&] { list->SetCapacity(-1); }, indexError(-1)},
        {"name", [&] { list->wsGetName(7); }, indexError(7)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Where two indexes are passed, the message must name the bad one: Exchange(0, 2) reports
        // 2.
        EXPECT_EQ(ListErrorOf(c.call), c.message);
        EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a", u"b"}));
        EXPECT_EQ(list->wsGetObject(0), Obj(1));
    }

    list->SetSorted(true);
    // Calls that would put a line at a place chosen by the caller, or change one where it stands,
    // could break the order, so a sorted list refuses them.
    const struct
    {
        const char* name;
        std::function<void()> call;
    } sortedCases[] = {
        {"insert", [&] { list->Insert(0, u"c"); }},
        {"insert object", [&] { list->InsertObject(0, u"c", Obj(3)); }},
        {"put", [&] { list->wsPutString(0, W(u"z")); }},
        {"exchange", [&] { list->Exchange(0, 1); }},
        {"move", [&] { list->Move(0, 1); }},
        {"set value", [&] { list->wsSetValue(W(u"a"), W(u"1")); }},
    };
    // Replacing the whole text is allowed on a sorted list. The line "a=0" is there so that
    // setting the value of "a" means changing an existing line.
    list->SetText(W(u"a=0\u2028b"));
    for (const auto& c : sortedCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ListErrorOf(c.call), sortedError);
        EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a=0", u"b"}));
    }
}

TEST(qmllWideStringList, MoveExchangeDeleteKeepObjectsWithTheirLines)
{
    ListPtr list = NewList();
    // Ties each line to its object by the letter: a gets 1, b gets 2 and so on.
    for (uintptr_t i = 0; i < 5; ++i)
        list->AddObject(std::u16string(1, char16_t(u'a' + i)), Obj(i + 1));
    // The target is the index the line has afterwards. Taking "a" out leaves four lines, and
    // putting it at 4 makes it the last.
    list->Move(0, 4);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"b", u"c", u"d", u"e", u"a"}));
    // A move towards the front shifts the lines in between back by one: "e" goes from 3 to 1, and
    // "c" and "d" follow it.
    list->Move(3, 1);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"b", u"e", u"c", u"d", u"a"}));
    list->Exchange(0, 4);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a", u"e", u"c", u"d", u"b"}));
    list->Delete(1);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a", u"c", u"d", u"b"}));
    // Works out the expected object from the letter, so "c" must still have 3 wherever it ended up
    // after the moves.
    for (int32_t i = 0; i < list->Count(); ++i)
        EXPECT_EQ(list->wsGetObject(i), Obj(uintptr_t(list->wsGetString(i)[0] - u'a' + 1))) << i;
    EXPECT_EQ(list->IndexOfObject(Obj(4)), 2);
    // Object 5 belonged to "e", which was deleted above together with its object.
    EXPECT_EQ(list->IndexOfObject(Obj(5)), -1);
    list->InsertObject(1, u"x", Obj(9));
    EXPECT_EQ(list->wsGetObject(1), Obj(9));
    // The insertion shifts objects along with lines, so "c" and its object 3 are now at index 2.
    EXPECT_EQ(list->wsGetObject(2), Obj(3));
}

TEST(qmllWideStringList, NotificationsOncePerChangeOrUpdate)
{
    ListPtr list = NewList();
    int changing = 0, changed = 0;
    // Runs before a change and OnChange after it. The captured counters let the test see each half
    // of the pair separately.
    list->SetOnChanging(
        [&](TqmWideStringList& sender)
        {
            EXPECT_EQ(&sender, list.get());
            ++changing;
        });
    list->SetOnChange([&](TqmWideStringList&) { ++changed; });
    // Returns both counts and sets them back to zero, so that each check covers only what happened
    // since the last one.
    auto counts = [&]
    {
        std::pair<int, int> r{changing, changed};
        changing = changed = 0;
        return r;
    };

    list->Clear(); // empty: nothing happens
    EXPECT_EQ(counts(), std::make_pair(0, 0));
    list->Add(u"a");
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    list->AddObject(u"b", Obj(1)); // the line, then its object
    EXPECT_EQ(counts(), std::make_pair(2, 2));
    // Replacing the text clears the list and adds three lines, yet it is reported as a single
    // change.
    list->SetText(W(u"x\ny\nz"));
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    list->Exchange(0, 2);
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    list->Move(0, 2);
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    // Updates nest. OnChanging fires at the outermost begin and OnChange at the outermost end, and
    // the calls in between stay silent.
    list->BeginUpdate();
    list->BeginUpdate();
    list->Add(u"1");
    list->Delete(0);
    list->EndUpdate();
    // The inner end closes one level only, so the change has been announced but not yet completed.
    EXPECT_EQ(counts(), std::make_pair(1, 0));
    list->EndUpdate();
    EXPECT_EQ(counts(), std::make_pair(0, 1));
    list->EndUpdate(); // unbalanced: ignored
    EXPECT_EQ(counts(), std::make_pair(0, 0));
    list->Sort();
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    list->Clear();
    EXPECT_EQ(counts(), std::make_pair(1, 1));

    // A refused change inside an update still ends the update.
    list->SetSorted(true);
    // Throws away whatever SetSorted has raised, so that the next check starts from zero.
    counts();
    EXPECT_NE(ListErrorOf(
                  [&]
                  {
                      // SetText accounts for the one pair counted below. Insert is refused on a
                      // sorted list and raises no notification of its own.
                      list->SetText(W(u"a\nb"));
                      list->Insert(0, u"c");
                  }),
              u"(no error)");
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    // If an update had been left open, this Add would stay silent.
    list->Add(u"c");
    EXPECT_EQ(counts(), std::make_pair(1, 1));
}

TEST(qmllWideStringList, CapacityGrowsInStepsAndCutsTheCount)
{
    ListPtr list = NewList();
    EXPECT_EQ(list->Capacity(), 0);
    std::vector<int32_t> capacities;
    for (int i = 0; i < 100; ++i)
    {
        const int32_t before = list->Capacity();
        list->Add(u"x");
        // Records the capacity only when an Add has changed it, so the list of values shows the
        // growth steps.
        if (list->Capacity() != before) capacities.push_back(list->Capacity());
    }
    // The step is 4 up to 12, then 16 up to 76, then a quarter of the capacity rounded down: 76 +
    // 19 = 95 and 95 + 23 = 118. That is enough for the 100 lines, so no further step follows.
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
    // A capacity below the count drops the lines at the end, and raising it again doesn't bring
    // them back.
    list->SetCapacity(3);
    EXPECT_EQ(list->Count(), 3);
    list->SetCapacity(10);
    EXPECT_EQ(list->Count(), 3);
    EXPECT_EQ(list->Capacity(), 10);
    list->Clear();
    // Clear gives up the storage too and does not only reset the count.
    EXPECT_EQ(list->Capacity(), 0);
}

TEST(qmllWideStringList, SortAndSortedFlag)
{
    ListPtr list = NewList(Comparer<TqmWideStringCompareStringWComparer>(0x0409u, 0u));
    list->AddObject(u"pear", Obj(1));
    list->AddObject(u"apple", Obj(2));
    list->AddObject(u"Fig", Obj(3));
    // Sort orders the list once and does not set the flag, so later lines are not kept in order.
    list->Sort();
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"apple", u"Fig", u"pear"}));
    EXPECT_EQ(list->wsGetObject(0), Obj(2));
    EXPECT_FALSE(list->Sorted());
    list->Add(u"banana"); // unsorted: at the end
    EXPECT_EQ(list->IndexOf(W(u"banana")), 3);
    // Turning the flag on sorts what is already there: "banana" moves from the end to index 1.
    list->SetSorted(true);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"apple", u"banana", u"Fig", u"pear"}));
    EXPECT_EQ(list->IndexOf(W(u"pear")), 3);
    EXPECT_EQ(list->IndexOf(W(u"plum")), -1);

    // A comparer that fails leaves the list as it was.
    ListPtr broken = NewList(Comparer<TqmWideStringCompareStringWComparer>(0x0409u, 0x7FFFFFFFu));
    broken->Add(u"b");
    broken->Add(u"a");
    // The flags are accepted when the comparer is made, so the failure comes out of the middle of
    // a sort.
    EXPECT_THROW(broken->Sort(), EOSError);
    EXPECT_EQ(Lines(*broken), (std::vector<std::u16string>{u"b", u"a"}));
}

TEST(qmllWideStringList, NamesAndValues)
{
    ListPtr list = NewList();
    list->SetText(W(u"plain\u2028key=1\u2028=empty name\u2028other=a=b"));
    // A line without an equals sign reports an empty name.
    EXPECT_EQ(list->wsGetName(0), W(u""));
    EXPECT_EQ(list->wsGetName(3), W(u"other"));
    EXPECT_EQ(list->IndexOfName(W(u"key")), 1);
    EXPECT_EQ(list->IndexOfName(W(u"plain")), -1);
    // Searching for the empty name finds "=empty name" and passes over "plain", because only a
    // line with an equals sign has a name to match.
    EXPECT_EQ(list->IndexOfName(W(u"")), 2);
    EXPECT_EQ(list->wsGetValue(W(u"key")), W(u"1"));
    // The line is split at the first equals sign, so later ones belong to the value.
    EXPECT_EQ(list->wsGetValue(W(u"other")), W(u"a=b"));
    // A missing name gives an empty value and no error, so the two can't be told apart this way.
    EXPECT_EQ(list->wsGetValue(W(u"missing")), W(u""));

    // An existing name is changed where it stands and a new one is added at the end. An empty
    // value removes the line, as with "other", and does nothing when the name doesn't exist.
    list->wsSetValue(W(u"key"), W(u"2"));
    list->wsSetValue(W(u"new"), W(u"3"));
    list->wsSetValue(W(u"other"), W(u""));
    list->wsSetValue(W(u"missing"), W(u""));
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"plain", u"key=2", u"=empty name", u"new=3"}));

    // On a sorted list a new name goes to its place; no empty line is ever left behind.
    list->SetSorted(true);
    list->wsSetValue(W(u"m"), W(u"4"));
    EXPECT_EQ(Lines(*list),
              (std::vector<std::u16string>{u"=empty name", u"key=2", u"m=4", u"new=3", u"plain"}));
    // Removing by an empty value is allowed on a sorted list, since taking a line out can't
    // disturb the order.
    list->wsSetValue(W(u"m"), W(u""));
    EXPECT_EQ(list->Count(), 4);
}

TEST(qmllWideStringList, AddStringsAssignAndEquals)
{
    TStringList platform;
    platform.AddObject(u"one", Obj(1));
    platform.AddObject(u"two", Obj(2));

    ListPtr list = NewList(nullptr, Transformer<TqmWideStringUpperCaseTransformer>(0x0409u));
    list->Add(u"old");
    // Replaces the old line and takes both text and object from the platform list. The lines still
    // pass through the transformer.
    list->Assign(platform);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"ONE", u"TWO"}));
    EXPECT_EQ(list->wsGetObject(1), Obj(2));
    // Adds to what is there instead of replacing it, hence four lines.
    list->AddStrings(platform, 932);
    EXPECT_EQ(list->Count(), 4);

    // Adding a list to itself doubles it once.
    ListPtr copy = NewList();
    copy->Assign(*list);
    // The number of lines to copy has to be settled before the first is added. A loop that
    // followed the growing count would never end.
    copy->AddStrings(*copy);
    EXPECT_EQ(copy->Count(), 8);
    // Index 5 is the second line of the added half, 4 + 1, and shows that objects are copied with
    // their lines.
    EXPECT_EQ(copy->wsGetObject(5), Obj(2));
    copy->Assign(*copy); // assigning a list to itself changes nothing
    EXPECT_EQ(copy->Count(), 8);

    TStringList out;
    out.Add(u"stale");
    // The target is emptied first, so its stale line is gone and the count is 4.
    list->AssignTo(out);
    ASSERT_EQ(out.Count(), 4);
    EXPECT_EQ(out.Get(0), u"ONE");
    EXPECT_EQ(out.GetObject(3), Obj(2));
    ListPtr other = NewList();
    other->Add(u"stale");
    list->AssignTo(*other);
    EXPECT_TRUE(other->Equals(*list));

    // Equals compares with this list's comparer.
    ListPtr lower = NewList();
    lower->SetText(W(u"one\ntwo\none\ntwo"));
    // This list has the default byte comparer, for which "one" and "ONE" differ.
    EXPECT_FALSE(lower->Equals(*list));
    ListPtr ignoreCase = NewList(Comparer<TqmWideStringCompareStringWComparer>(0x0409u, NORM_IGNORECASE));
    ignoreCase->Assign(*lower);
    EXPECT_TRUE(ignoreCase->Equals(*list));
    lower->Delete(3);
    // Three lines against four: lists of different length are not equal whatever the comparer
    // says.
    EXPECT_FALSE(ignoreCase->Equals(*lower));
}

TEST(qmllWideStringList, EightBitForms)
{
    // The thread locale belongs to one thread, so the test changes it in a thread of its own and
    // leaves the default of the others alone.
    std::thread(
        []
        {
            ASSERT_TRUE(SetThreadLocale(0x0409)); // engine default: code page 1252
            ListPtr list = NewList();
            list->Add(std::string_view("\x93\xFA\x96\x7B"), 932);
            list->Add(std::string_view("\xE9"), qmWideStringsDefaultCodePage);
            // Code page 0 stands for the default as well: the byte E9 becomes "é" here just as
            // with the named constant above.
            list->Insert(0, std::string_view("\xE9"), 0);
            list->AddObject(std::string_view("\xC6"), 1251, Obj(7));
            list->InsertObject(1, std::string_view("x"), 932, Obj(8));
            list->Append(std::string_view("y"), 932);
            // Both insertions shift what was added before them, so "é" went in at 0, then "x" at 1
            // behind it. In code page 932 the first four bytes are two characters.
            EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"é", u"x", u"日本", u"é", u"Ж", u"y"}));
            EXPECT_EQ(list->wsGetObject(4), Obj(7));
            EXPECT_EQ(list->wsGetObject(1), Obj(8));
        })
        .join();
}

// ---------------------------------------------------------------------------------------------------
// Files

class qmllWideStringListFileTest : public ::testing::Test
{
  protected:
    // Creates the file or replaces its content, so cases can reuse one path.
    void Write(const std::u16string& path, std::string_view bytes)
    {
        auto f = fs.Open(path, FileAccess::Write, FileShare::Exclusive, FileDisposition::CreateAlways);
        f->WriteAt(0, bytes.data(), bytes.size());
        f->Close();
    }
    // Reads the whole file as bytes, without any conversion, so tests can check marks and line
    // breaks exactly.
    std::string Read(const std::u16string& path)
    {
        auto f = fs.Open(path, FileAccess::Read, FileShare::Shared, FileDisposition::OpenExisting);
        std::string bytes(size_t(f->Size()), '\0');
        f->ReadExactAt(0, bytes.data(), bytes.size());
        return bytes;
    }

    TestFileSystem fs;
    // Must be declared after the file system it refers to. Members are destroyed in reverse order,
    // so this one goes first, while the file system still exists.
    ScopedDefaultFileSystem scope{fs};
};

TEST_F(qmllWideStringListFileTest, LoadsByByteOrderMark)
{
    // Texts with zero bytes are given with their length, or they would end at the first zero. The
    // literals are split after the mark because a hex escape swallows following letters such as a
    // and b.
    const struct
    {
        const char* name;
        std::string bytes;
        bool forceUnicode;
        uint16_t codePage;
        std::vector<std::u16string> lines;
    } cases[] = {
        {"little-endian",
         std::string("\xFF\xFE"
                     "a\0\x42\x30\r\0\n\0b\0",
                     12),
         false,
         932,
         {u"aあ", u"b"}},
        {"big-endian", std::string("\xFE\xFF\0a\x30\x42\0\n\0b", 10), true, 932, {u"aあ", u"b"}},
        {"forced, no mark",
         std::string("a\0\x42\x30\x28\x20"
                     "b\0",
                     8),
         true,
         932,
         {u"aあ", u"b"}},
        {"odd last byte",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         false,
         932,
         {u"a"}},
        {"mark only", std::string("\xFE\xFF", 2), false, 932, {}},
        {"8-bit", "\x93\xFA\x96\x7B\r\nx\r\n", false, 932, {u"日本", u"x"}},
        {"8-bit 1251", "\xC6\n", false, 1251, {u"Ж"}},
        {"empty", "", true, 932, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write(u"/tmp/in.txt", c.bytes);
        ListPtr list = NewList();
        list->Add(u"stale");
        // A mark decides the byte order and overrides the other arguments. Without one, the force
        // flag means little-endian text, and otherwise the code page is used. An odd byte at the
        // end is dropped: after the mark, 61 00 62 gives just "a".
        list->LoadFromFile(u"/tmp/in.txt", c.forceUnicode, c.codePage);
        EXPECT_EQ(Lines(*list), c.lines);
        EXPECT_EQ(fs.OpenHandles(), 0u);
    }
}

TEST_F(qmllWideStringListFileTest, SavesAndReloads)
{
    ListPtr list = NewList();
    // The break at the end closes the second line without starting a third, so the two lines added
    // next make four, one of them empty.
    list->SetText(W(u"日本語\u2028second line\u2028"));
    list->Add(u"");
    list->Add(u"end");

    list->SaveToFile(u"/tmp/u.txt", true, true, 932);
    // FF FE is the little-endian mark, and E5 65 is U+65E5, the first character of the text.
    EXPECT_EQ(Read(u"/tmp/u.txt").substr(0, 4), std::string("\xFF\xFE\xE5\x65", 4));
    list->SaveToFile(u"/tmp/n.txt", true, false, 932);
    EXPECT_EQ(Read(u"/tmp/n.txt").substr(0, 2), std::string("\xE5\x65", 2));
    list->SaveToFile(u"/tmp/a.txt", false, true, 932);
    // The 8-bit form ignores the request for a mark and breaks lines with CR LF instead of U+2028.
    // Nothing follows the last line, so the empty line shows as two breaks in a row.
    EXPECT_EQ(Read(u"/tmp/a.txt"), "\x93\xFA\x96\x7B\x8C\xEA\r\nsecond line\r\n\r\nend");

    // Only the file without a mark has to be forced; the other two are recognised by their mark or
    // read in the code page.
    for (auto [file, force] :
         {std::pair{u"/tmp/u.txt", false}, {u"/tmp/n.txt", true}, {u"/tmp/a.txt", false}})
    {
        ListPtr back = NewList();
        back->LoadFromFile(file, force, 932);
        EXPECT_EQ(Lines(*back), Lines(*list)) << std::string(file, file + 10);
    }
    EXPECT_EQ(fs.OpenHandles(), 0u);
}

TEST_F(qmllWideStringListFileTest, FileErrorsLeaveNothingOpen)
{
    ListPtr list = NewList();
    list->Add(u"keep");
    EXPECT_THROW(list->LoadFromFile(u"/tmp/missing.txt", false, 932), EOSError);
    // The list is not cleared until the new text is at hand, so a failed load keeps the old lines.
    EXPECT_EQ(Lines(*list), std::vector<std::u16string>{u"keep"});

    Write(u"/tmp/in.txt", "abc");
    // Makes the read fail after the file has been opened, which is the case where a handle could
    // be left behind. The fault is used up by one load, as the last load of this file gets as far
    // as the conversion.
    fs.AddFault({FileOp::Read, u"in.txt", 0, false, EIO});
    EXPECT_THROW(list->LoadFromFile(u"/tmp/in.txt", false, 932), EOSError);
    EXPECT_EQ(Lines(*list), std::vector<std::u16string>{u"keep"});
    fs.AddFault({FileOp::Write, u"out.txt", 0, false, ENOSPC});
    EXPECT_THROW(list->SaveToFile(u"/tmp/out.txt", true, true, 932), EOSError);
    // Checked after both a failed read and a failed write.
    EXPECT_EQ(fs.OpenHandles(), 0u);
    // An 8-bit load in an unknown code page fails with the conversion's text.
    try
    {
        list->LoadFromFile(u"/tmp/in.txt", false, 12345);
        ADD_FAILURE() << "no exception";
    }
    catch (const EqmBaseException& e)
    {
        // The action names both the function and the call inside it that failed.
        EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"qmStringToWideString/MultiByteToWideChar/1");
    }
    EXPECT_EQ(Lines(*list), std::vector<std::u16string>{u"keep"});
}

// ---------------------------------------------------------------------------------------------------
// Streams

TEST(qmllWideStringListStreams, LoadFromThePositionSaveAtThePosition)
{
    TqmAnsiStringStream in(std::string("junk\xFF\xFE"
                                       "a\0\r\0\n\0b\0",
                                       14));
    // Skips the four bytes of "junk", so the mark is the next thing to be read.
    in.SetPosition(4);
    ListPtr list = NewList();
    list->Add(u"stale");
    list->LoadFromStream(in, false, 932);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"a", u"b"}));
    // Loading reads to the end of the stream: 4 + 2 + 8 = 14 bytes.
    EXPECT_EQ(in.Position(), 14);

    // The mark is looked for at the position, not at the start of the stream.
    TqmAnsiStringStream raw(std::string("\xFF\xFE"
                                        "x\r\n\x93\xFA",
                                        7));
    raw.SetPosition(2);
    list->LoadFromStream(raw, false, 932);
    EXPECT_EQ(Lines(*list), (std::vector<std::u16string>{u"x", u"日"}));
    // With the position at the end there is nothing to read, which is no error and leaves the list
    // empty.
    raw.SetPosition(7);
    list->LoadFromStream(raw, true, 932);
    EXPECT_EQ(list->Count(), 0);

    TqmAnsiStringStream out("head");
    // Puts the position behind "head", so that saving continues there and doesn't overwrite it.
    out.SetPosition(4);
    list->SetText(W(u"日本\u2028b"));
    list->SaveToStream(out, true, true, 932);
    EXPECT_EQ(out.DataString(), std::string("head\xFF\xFE\xE5\x65\x2C\x67\x28\x20"
                                            "b\0",
                                            14));
    // Goes on at byte 14, where the last save stopped, and leaves the mark out. Two saves in a row
    // don't overwrite each other.
    list->SaveToStream(out, true, false, 932);
    EXPECT_EQ(out.DataString().substr(14), std::string("\xE5\x65\x2C\x67\x28\x20"
                                                       "b\0",
                                                       8));
    TqmAnsiStringStream narrow;
    list->SaveToStream(narrow, false, true, qmWideStringsDefaultCodePage);
    EXPECT_EQ(narrow.DataString(), "\x93\xFA\x96\x7B\r\nb"); // the engine default here is 932

    ListPtr empty = NewList();
    TqmAnsiStringStream none;
    empty->SaveToStream(none, true, false, 932);
    // An empty list saved without a mark writes no bytes at all.
    EXPECT_EQ(none.Size(), 0);
}

TEST(qmllWideStringListStreams, StoredPropertyOnlyWhenItDiffersFromTheAncestor)
{
    ListPtr list = NewList(Comparer<TqmWideStringCompareStringWComparer>(0x0409u, NORM_IGNORECASE));
    ListPtr same = NewList();
    ListPtr other = NewList();
    ListPtr empty = NewList();
    list->SetText(W(u"a\nB"));
    same->SetText(W(u"A\nb"));
    other->SetText(W(u"a"));
    TqmObject notAList;

    // Without an ancestor to compare with, the list is stored only if it has lines.
    EXPECT_TRUE(list->wsHasStreamedData(nullptr));
    EXPECT_FALSE(empty->wsHasStreamedData(nullptr));
    // An ancestor that isn't a list can't be compared, so even an empty list has to be stored.
    EXPECT_TRUE(empty->wsHasStreamedData(&notAList));
    EXPECT_TRUE(list->wsHasStreamedData(&notAList));
    EXPECT_FALSE(list->wsHasStreamedData(same.get())); // equal under this list's comparer
    EXPECT_TRUE(list->wsHasStreamedData(other.get()));
    EXPECT_TRUE(list->wsHasStreamedData(empty.get()));
    // The temporary list lives until the call has returned, so the pointer is valid for as long as
    // it is used.
    EXPECT_FALSE(empty->wsHasStreamedData(NewList().get()));
    EXPECT_EQ(std::u16string_view(qmWideStringsPropertyName), u"WideStrings");
}

TEST(qmllWideStringListStreams, StoredPropertyRoundTripsThroughTheTypedEncoding)
{
    // Covers plain ASCII, text that needs wide characters, an empty text and one accented letter,
    // since the writer may choose a different string form for each.
    const std::u16string_view texts[] = {u"plain\u2028ascii", u"日本語\u2028テキスト", u"", u"é"};
    for (std::u16string_view text : texts)
    {
        ListPtr list = NewList();
        list->SetText(W(text));
        TqmMemoryStream stream;
        {
            // The inner block ends the writer before the stream is rewound and read.
            TqmWriter writer(stream);
            list->wsWriteStreamedData(writer);
        }
        // The text goes out as one string value; which string form is the writer's choice.
        stream.SetPosition(0);
        {
            TqmReader check(stream);
            EXPECT_EQ(check.ReadString(), U(list->Text()));
        }
        // The check above has moved the position, so the stream is rewound once more for the real
        // read.
        stream.SetPosition(0);
        ListPtr back = NewList();
        back->Add(u"stale");
        {
            TqmReader reader(stream);
            back->wsReadStreamedData(reader);
        }
        // The stale line is gone too, so reading replaces the content and doesn't add to it.
        EXPECT_EQ(Lines(*back), Lines(*list));
    }

    // Any string form is read.
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        writer.WriteAnsiString("x\ny");
        writer.WriteWideString_(u"\u3042\u2028z");
    }
    stream.SetPosition(0);
    ListPtr back = NewList();
    // One reader serves both reads below, each of which takes the next value from the stream.
    TqmReader reader(stream);
    back->wsReadStreamedData(reader);
    // The stored text is split by the usual rules, so a plain line feed separates lines as well as
    // U+2028 does.
    EXPECT_EQ(Lines(*back), (std::vector<std::u16string>{u"x", u"y"}));
    back->wsReadStreamedData(reader);
    EXPECT_EQ(Lines(*back), (std::vector<std::u16string>{u"\u3042", u"z"}));
}

} // namespace
} // namespace qm
