// The BLOB and memo mappers over stand-in cursors: copies and re-encodings between BLOB fields, text
// fields into new BLOBs, BLOB contents into text fields, "no value" for empty values in both modes,
// and the cursors' failures.

#include "FieldMapperCases.h"
#include "MapperCursorSupport.h"

#include "conversion/qmsrFieldMapper.h"
#include "platform/CodePages.h"

#include <set>

using namespace qm;
using namespace qm::test;

namespace
{

// Both constants go into the fourth member of a FieldSpec, while In() takes the code page number
// itself. A case therefore pairs a kJapanese field with In(932, ...), and the two must be kept in
// step when a case changes.
constexpr uint32_t kJapanese = 1041; // code page 932
constexpr uint32_t kEnglish = 1033;  // code page 1252

std::string In(uint32_t aCodePage, std::u16string_view aText)
{
    return UnicodeToAnsi(aText, aCodePage);
}

// The characters' bytes as they lie in memory, two per code unit and without a terminator, so
// u"ab" gives 4 bytes. This is the form in which the tests put text into wide memos and expect it
// back from them.
std::string Utf16(std::u16string_view aText)
{
    return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
}

// A test calls Map() to build the tables, cursors, descriptor and mapper for one pair of fields,
// puts a BLOB into the source cursor with SourceBlob(), calls Run(), and then reads the result
// code, the target bytes and the target cursor's BLOBs. Each Map() call builds its own tables and
// mapper, so modes and cases don't see one another's BLOBs.
class qmsrFieldMapper : public MapperCursorFixture
{
  protected:
    // A mapping from field S of a source table to field T of a target table, with cursors on both
    // (or without them).
    struct BlobMapping
    {
        // Members are destroyed in reverse order of declaration, so Instance goes first, then
        // Desc, then the tables whose field descriptors the mapper was created from. Keep the
        // tables at the top.
        Owned<TqmDataDictionary> SourceTable{nullptr, nullptr};
        Owned<TqmDataDictionary> TargetTable{nullptr, nullptr};
        // Plain pointers that this struct does not free. Both stay null when Map() is called
        // without cursors, and then SourceBlob() and TargetBlob() must not be used.
        TFakeCursor* Source = nullptr;
        TFakeCursor* Target = nullptr;
        Owned<TqmFieldMapperDescriptor> Desc{nullptr, nullptr};
        Owned<TqmBaseFieldMapper> Instance{nullptr, nullptr};
        // Filled in by CreateMapper through its last argument. Assigned() is false when no mapping
        // is possible, so the tests check it before the first Run() where that is in question.
        TqmMappingMethod Method;

        // The method on a source value; the target field's bytes (pre-filled with kUntouched).
        uint32_t Run(const Bytes& aSource, Bytes& aTarget)
        {
            Bytes source = aSource;
            // The mapper gets a private copy that is exactly as long as the source field. A
            // shorter value is padded with zeros, so a case can give just the text, and a longer
            // one is cut at the field's end.
            source.resize(size_t(SourceTable->FieldsDescriptor()->FieldDescriptor(0)->Length()), 0);
            // The filler makes a missing write visible: when a test finds BLOB number 0 here
            // afterwards, the mapper has stored that 0 itself.
            aTarget.assign(size_t(TargetTable->FieldsDescriptor()->FieldDescriptor(0)->Length()), kUntouched);
            return Method(source.data(), aTarget.data());
        }
        // A source BLOB number for these bytes.
        Bytes SourceBlob(const std::string& aBytes) { return BytesOf(Source->AddBlob(aBytes)); }
        // The contents of the target BLOB a run stored (its number in the target bytes).
        std::string TargetBlob(const Bytes& aTarget)
        {
            const int64_t number = ValueOf<int64_t>(aTarget);
            // An unknown number yields a readable marker instead of the exception at() would
            // throw, so the comparison fails with a clear message and the remaining cases still
            // run.
            return Target->Blobs.count(number) ? Target->Blobs.at(number) : "<no BLOB>";
        }
    };

    BlobMapping Map(const FieldSpec& aSource, const FieldSpec& aTarget, Mode aMode, bool aWithCursors = true)
    {
        BlobMapping m;
        m.SourceTable = MakeTable({{u"S", aSource}});
        m.TargetTable = MakeTable({{u"T", aTarget}});
        if (aWithCursors)
        {
            // Without cursors both pointers go to CreateMapper as null, which for BLOB pairs
            // leaves Method unassigned. FortyPairsWithTheirClasses relies on this.
            m.Source = Cursor(m.SourceTable.get(), u"Source");
            m.Target = Cursor(m.TargetTable.get(), u"Target");
        }
        // Three modes differ in the action given to the descriptor: BestFit gives dlaBestFit,
        // NullAct gives dlaNull, and Check falls through to dlaFail. NoDesc creates no descriptor,
        // so the mapper is made with a null one.
        if (aMode != Mode::NoDesc)
            m.Desc = Own(qmNew<TqmFieldMapperDescriptor>(u"S", u"T",
                                                         aMode == Mode::BestFit   ? dlaBestFit
                                                         : aMode == Mode::NullAct ? dlaNull
                                                                                  : dlaFail));
        else
            m.Desc = Own<TqmFieldMapperDescriptor>(nullptr);
        // One call yields two results: the returned mapper, which Own() takes over, and the method
        // to run, written into m.Method.
        m.Instance = Own(TqmBaseFieldMapper::CreateMapper(
            m.SourceTable->FieldsDescriptor()->FieldDescriptor(0), m.Source,
            m.TargetTable->FieldsDescriptor()->FieldDescriptor(0), m.Target, m.Desc.get(), m.Method));
        return m;
    }

    // Tests loop over all four modes. Where loss of data matters, just BestFit is expected to
    // shorten a value; Check, NoDesc and NullAct share one expectation.
    static constexpr Mode kModes[] = {Mode::BestFit, Mode::Check, Mode::NoDesc, Mode::NullAct};

    // A BLOB's contents into a text field, with what best fit and checking store.
    struct BlobTextCase
    {
        std::string Name;
        FieldSpec Source;
        std::string Contents;
        FieldSpec Target;
        // BestFit applies to the mode of that name, and Check to the three others.
        Expect BestFit;
        Expect Check;
    };

    void RunBlobTextCases(std::initializer_list<BlobTextCase> aCases)
    {
        for (const BlobTextCase& c : aCases)
            for (Mode mode : kModes)
            {
                SCOPED_TRACE(c.Name + " (" + ModeName(mode) + ")");
                // NoDesc and NullAct are held to the checking result as well: a mapping without a
                // descriptor, or with dlaNull, refuses a text that doesn't fit just as dlaFail
                // does.
                const Expect& expect = mode == Mode::BestFit ? c.BestFit : c.Check;
                BlobMapping m = Map(c.Source, c.Target, mode);
                // A fatal assertion leaves this helper at once, so the cases after the failing one
                // are not run.
                ASSERT_TRUE(m.Method.Assigned());
                Bytes target;
                EXPECT_EQ(m.Run(m.SourceBlob(c.Contents), target), expect.Result);
                // An empty Stored means the case makes no statement about the target bytes.
                // Otherwise the target is as long as its field, so the comparison covers the
                // leading bytes and ignores what follows the text. Stored must not be longer than
                // the field.
                if (!expect.Stored.empty())
                {
                    EXPECT_EQ(Bytes(target.begin(), target.begin() + ptrdiff_t(expect.Stored.size())),
                              expect.Stored);
                }
            }
    }
};

// ---------------------------------------------------------------------------------------------------
// The pairs

TEST_F(qmsrFieldMapper, FortyPairsWithTheirClasses)
{
    // The table adds up to 40: 8 pairs from Blob and BlobGraphic, 2 from memo and 3 from wide memo
    // that copy, 3 between memos that may re-encode, 3 text types times 4 BLOB types for 12, 9
    // from BLOBs into text, and 3 from wide memo into text.
    const std::map<std::pair<TqmFieldType, TqmFieldType>, std::u16string> expected = []
    {
        std::map<std::pair<TqmFieldType, TqmFieldType>, std::u16string> pairs;
        const std::set<TqmFieldType> blobs = {qmtBlob, qmtBlobMemo, qmtBlobGraphic, qmtBlobWideMemo};
        // These two sources carry no text encoding, so even a memo or wide memo target gets their
        // bytes unchanged. The case "Blob to wide memo, raw" in CopiesAndReencodings shows it:
        // "abc" stays three bytes.
        for (TqmFieldType s : {qmtBlob, qmtBlobGraphic})
            for (TqmFieldType t : blobs)
                pairs[{s, t}] = u"TqmBlobMapper";
        for (TqmFieldType t : {qmtBlob, qmtBlobGraphic})
            pairs[{qmtBlobMemo, t}] = u"TqmBlobMapper";
        // Wide memo to wide memo is a plain copy because both sides hold UTF-16. Memo to memo is
        // not in this group, as its two fields can differ in code page.
        for (TqmFieldType t : {qmtBlob, qmtBlobGraphic, qmtBlobWideMemo})
            pairs[{qmtBlobWideMemo, t}] = u"TqmBlobMapper";
        pairs[{qmtBlobMemo, qmtBlobMemo}] = u"TqmBlobMemoToBlobMemoMapper";
        pairs[{qmtBlobMemo, qmtBlobWideMemo}] = u"TqmBlobMemoToBlobWideMemoMapper";
        pairs[{qmtBlobWideMemo, qmtBlobMemo}] = u"TqmBlobWideMemoToBlobMemoMapper";
        for (TqmFieldType t : blobs)
        {
            pairs[{qmtNullString, t}] = u"TqmNullStringToBlobMapper";
            pairs[{qmtShortString, t}] = u"TqmShortStringToBlobMapper";
            pairs[{qmtWideString, t}] = u"TqmWideStringToBlobMapper";
        }
        for (TqmFieldType s : {qmtBlob, qmtBlobMemo, qmtBlobGraphic})
        {
            pairs[{s, qmtNullString}] = u"TqmBlobToNullStringMapper";
            pairs[{s, qmtShortString}] = u"TqmBlobToShortStringMapper";
            pairs[{s, qmtWideString}] = u"TqmBlobToWideStringMapper";
        }
        // Wide memos share one class for both single-byte text targets, unlike the other BLOB
        // sources, which have a class for each.
        pairs[{qmtBlobWideMemo, qmtNullString}] = u"TqmBlobWideMemoToAnsiStringMapper";
        pairs[{qmtBlobWideMemo, qmtShortString}] = u"TqmBlobWideMemoToAnsiStringMapper";
        pairs[{qmtBlobWideMemo, qmtWideString}] = u"TqmBlobWideMemoToWideStringMapper";
        return pairs;
    }();
    ASSERT_EQ(expected.size(), 40u);

    int registered = 0;
    // The loops walk the full square of field types rather than the expected table, so that the
    // total below also notices a registration for a pair nobody listed.
    for (int s = 0; s < qmFieldTypeCount; ++s)
        for (int t = 0; t < qmFieldTypeCount; ++t)
        {
            const auto pair = std::make_pair(TqmFieldType(s), TqmFieldType(t));
            const auto& list = qmRegisteredFieldMappers(pair.first, pair.second);
            // Counted before the filter, because the total includes the value mappers' pairs,
            // which the rest of the loop body skips.
            registered += int(list.size());
            const auto it = expected.find(pair);
            if (it == expected.end()) continue;
            SCOPED_TRACE(Utf16ToUtf8(qmFieldTypeValueName(pair.first)) + " to " +
                         Utf16ToUtf8(qmFieldTypeValueName(pair.second)));
            // Exactly one candidate is required. With two, the class chosen could depend on which
            // of them is tried first.
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(Utf16ToUtf8(list[0]->ClassName()), Utf16ToUtf8(it->second));
            const FieldSpec source{pair.first, 20}, target{pair.second, 20};
            for (Mode mode : kModes)
            {
                BlobMapping m = Map(source, target, mode);
                ASSERT_TRUE(m.Method.Assigned()) << ModeName(mode);
                ASSERT_TRUE(m.Instance);
                // The registered class and the created instance are checked separately: the first
                // shows what is on the list, this one that CreateMapper really picks it in each
                // mode.
                EXPECT_EQ(Utf16ToUtf8(m.Instance->ClassName()), Utf16ToUtf8(it->second));
            }
            // A BLOB is reached only through its cursor.
            EXPECT_FALSE(Map(source, target, Mode::BestFit, false).Method.Assigned());
        }
    // List sizes are summed, so a second mapper for one pair raises the total too. Whoever adds or
    // removes a mapper must adjust this number along with the table it belongs to.
    EXPECT_EQ(registered, 534) << "the value mappers' 494 pairs and the BLOB mappers' 40";
}

// ---------------------------------------------------------------------------------------------------
// BLOB to BLOB

TEST_F(qmsrFieldMapper, CopiesAndReencodings)
{
    struct Case
    {
        const char* Name;
        FieldSpec Source;
        std::string Contents;
        FieldSpec Target;
        std::string Stored;
    };
    // Three characters of two bytes each in page 932, six bytes in all. As UTF-16 they are also
    // six bytes, but different ones, so a missing re-encoding can't go unnoticed.
    const std::string aiu932 = In(932, u"\u3042\u3044\u3046");
    const Case cases[] = {
        {"Blob to Blob", {qmtBlob}, std::string("a\0b", 3), {qmtBlob}, std::string("a\0b", 3)},
        {"Blob to wide memo, raw", {qmtBlob}, "abc", {qmtBlobWideMemo}, "abc"},
        {"memo to memo, one code page",
         {qmtBlobMemo, 0, 0, kJapanese},
         aiu932,
         {qmtBlobMemo, 0, 0, kJapanese},
         aiu932},
        {"memo without code page to a Japanese memo",
         {qmtBlobMemo},
         "\xE9",
         {qmtBlobMemo, 0, 0, kJapanese},
         "\xE9"},
        {"memo 1252 to memo 932",
         {qmtBlobMemo, 0, 0, kEnglish},
         "caf\xE9",
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"caf\u00E9")},
        {"memo 932 to memo 1252",
         {qmtBlobMemo, 0, 0, kJapanese},
         aiu932,
         {qmtBlobMemo, 0, 0, kEnglish},
         "???"},
        {"memo to wide memo",
         {qmtBlobMemo, 0, 0, kJapanese},
         aiu932,
         {qmtBlobWideMemo},
         Utf16(u"\u3042\u3044\u3046")},
        {"wide memo to memo",
         {qmtBlobWideMemo},
         Utf16(u"\u3042\u3044"),
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"\u3042\u3044")},
        // A damaged wide memo of an odd length: its last byte is no character.
        {"odd wide memo to memo", {qmtBlobWideMemo}, Utf16(u"ab") + "c", {qmtBlobMemo}, "ab"},
    };
    for (const Case& c : cases)
        for (Mode mode : kModes)
        {
            SCOPED_TRACE(std::string(c.Name) + " (" + ModeName(mode) + ")");
            BlobMapping m = Map(c.Source, c.Target, mode);
            ASSERT_TRUE(m.Method.Assigned());
            Bytes target;
            EXPECT_EQ(m.Run(m.SourceBlob(c.Contents), target), qmMappedOk);
            EXPECT_EQ(m.TargetBlob(target), c.Stored);
            EXPECT_EQ(m.Source->Blobs.size(), 1u) << "the source keeps its BLOB";
        }
}

// No BLOB, an empty BLOB, an empty text: no value in both modes, and no new BLOB.
TEST_F(qmsrFieldMapper, EmptyValuesAreNoValueInBothModes)
{
    struct Case
    {
        const char* Name;
        FieldSpec Source;
        FieldSpec Target;
        // Tells apart two kinds of emptiness that must give the same answer: no BLOB at all, and a
        // BLOB that exists but has length 0. Text sources ignore the flag.
        bool EmptyBlob; // else BLOB number 0 (BLOB sources) or the empty text
    };
    const Case cases[] = {
        {"Blob number 0 to Blob", {qmtBlob}, {qmtBlob}, false},
        {"empty Blob to Blob", {qmtBlob}, {qmtBlobGraphic}, true},
        {"empty memo to memo", {qmtBlobMemo, 0, 0, kEnglish}, {qmtBlobMemo, 0, 0, kJapanese}, true},
        {"empty memo to wide memo", {qmtBlobMemo}, {qmtBlobWideMemo}, true},
        {"memo number 0 to NullString", {qmtBlobMemo}, {qmtNullString, 10}, false},
        {"empty memo to ShortString", {qmtBlobMemo}, {qmtShortString, 10}, true},
        {"empty wide memo to WideString", {qmtBlobWideMemo}, {qmtWideString, 10}, true},
        {"empty NullString to memo", {qmtNullString, 10}, {qmtBlobMemo}, false},
        {"empty WideString to wide memo", {qmtWideString, 10}, {qmtBlobWideMemo}, false},
    };
    for (const Case& c : cases)
        for (Mode mode : kModes)
        {
            SCOPED_TRACE(std::string(c.Name) + " (" + ModeName(mode) + ")");
            BlobMapping m = Map(c.Source, c.Target, mode);
            ASSERT_TRUE(m.Method.Assigned());
            // The default is BLOB number 0, which stands for no BLOB. The next two lines replace
            // it for the case of an empty BLOB and for text sources.
            Bytes source = BytesOf(int64_t(0));
            if (c.EmptyBlob) source = m.SourceBlob("");
            // Run() pads these zeros to the field's length, so the whole text field is zero, which
            // reads as an empty NullString or WideString alike.
            if (!qmBlobFieldTypes.Contains(c.Source.Type)) source = Bytes{0, 0, 0, 0};
            Bytes target;
            EXPECT_EQ(m.Run(source, target), qmMappedNoValue);
            if (qmBlobFieldTypes.Contains(c.Target.Type))
            {
                // The mapper must write the 0 itself, since the field was filled beforehand. A
                // leftover filler would later be taken for the number of a BLOB. Text targets are
                // checked by their result code alone.
                EXPECT_EQ(ValueOf<int64_t>(target), 0);
                EXPECT_TRUE(m.Target->Blobs.empty());
            }
        }
}

// ---------------------------------------------------------------------------------------------------
// Text into BLOBs

TEST_F(qmsrFieldMapper, TextBecomesNewBlobs)
{
    struct Case
    {
        const char* Name;
        FieldSpec Source;
        Bytes Value;
        FieldSpec Target;
        std::string Stored;
    };
    const Case cases[] = {
        {"NullString to Blob",
         {qmtNullString, 10, 0, kEnglish},
         NullStringOf("caf\xE9"),
         {qmtBlob},
         "caf\xE9"},
        {"NullString 1252 to memo 932",
         {qmtNullString, 10, 0, kEnglish},
         NullStringOf("caf\xE9"),
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"caf\u00E9")},
        {"NullString without code page to a memo",
         {qmtNullString, 10},
         NullStringOf("\xE9"),
         {qmtBlobMemo, 0, 0, kJapanese},
         "\xE9"},
        {"NullString 1252 to wide memo",
         {qmtNullString, 10, 0, kEnglish},
         NullStringOf("caf\xE9"),
         {qmtBlobWideMemo},
         Utf16(u"caf\u00E9")},
        {"ShortString 1252 to wide memo of another code page",
         {qmtShortString, 10, 0, kEnglish},
         ShortStringOf("\xE9"),
         {qmtBlobWideMemo, 0, 0, kJapanese},
         Utf16(u"\u00E9")},
        {"ShortString to BlobGraphic", {qmtShortString, 10}, ShortStringOf("xyz"), {qmtBlobGraphic}, "xyz"},
        {"WideString to Blob", {qmtWideString, 10}, WideStringOf(u"\u3042b"), {qmtBlob}, Utf16(u"\u3042b")},
        {"WideString to a Japanese memo",
         {qmtWideString, 10},
         WideStringOf(u"\u3042b"),
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"\u3042b")},
        {"WideString to wide memo",
         {qmtWideString, 10},
         WideStringOf(u"\u3042b"),
         {qmtBlobWideMemo},
         Utf16(u"\u3042b")},
        // A text is read within its field.
        {"NullString without terminator", {qmtNullString, 3}, Bytes{'a', 'b', 'c', 'd'}, {qmtBlob}, "abc"},
    };
    for (const Case& c : cases)
        for (Mode mode : kModes)
        {
            SCOPED_TRACE(std::string(c.Name) + " (" + ModeName(mode) + ")");
            BlobMapping m = Map(c.Source, c.Target, mode);
            Bytes target;
            // None of these texts has to fit a length, as a BLOB grows with its contents, so the
            // checking modes give the same result as best fit.
            EXPECT_EQ(m.Run(c.Value, target), qmMappedOk);
            EXPECT_EQ(m.TargetBlob(target), c.Stored);
        }
}

// ---------------------------------------------------------------------------------------------------
// BLOB contents into text fields

TEST_F(qmsrFieldMapper, BlobContentsBecomeText)
{
    // Deliberately longer than 255, the most a ShortString can hold. A mapper that read just as
    // much as the target takes would find 255 bytes, see a perfect fit, and miss the loss of the
    // other 45.
    const std::string memo300(300, 'm');
    // In each case the first expectation is for best fit and the second for the checking modes.
    // Three Japanese characters take 6 bytes in page 932; a ShortString(5) gets two of them, 4
    // bytes, because the fifth byte would be half a character. Stopping at a zero byte, dropping
    // the odd last byte of a wide memo and trimming blanks for a padded field don't count as loss:
    // there both expectations are the same.
    RunBlobTextCases({
        {"memo of 300 bytes to ShortString(20)",
         {qmtBlobMemo},
         memo300,
         {qmtShortString, 20},
         Stores(ShortStringOf(std::string(20, 'm'))),
         Refuses()},
        // Checking sees the whole memo, not its first 255 bytes.
        {"memo of 300 bytes to ShortString(255)",
         {qmtBlobMemo},
         memo300,
         {qmtShortString, 255},
         Stores(ShortStringOf(std::string(255, 'm'))),
         Refuses()},
        {"memo to NullString",
         {qmtBlobMemo},
         "abc",
         {qmtNullString, 5},
         Stores(NullStringOf("abc")),
         Stores(NullStringOf("abc"))},
        // The text ends at the first zero byte.
        {"Blob with a zero byte to NullString",
         {qmtBlob},
         std::string("ab\0cd", 5),
         {qmtNullString, 5},
         Stores(NullStringOf("ab")),
         Stores(NullStringOf("ab"))},
        {"memo 1252 to a Japanese NullString",
         {qmtBlobMemo, 0, 0, kEnglish},
         "caf\xE9",
         {qmtNullString, 10, 0, kJapanese},
         Stores(NullStringOf(In(932, u"caf\u00E9"))),
         Stores(NullStringOf(In(932, u"caf\u00E9")))},
        // Into a shorter field of code page 932 a memo is cut between characters.
        {"Japanese memo to ShortString(5)",
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"\u3042\u3044\u3046"),
         {qmtShortString, 5, 0, kJapanese},
         Stores(ShortStringOf(In(932, u"\u3042\u3044"))),
         RefusesLeaving(ShortStringOf(""))},
        {"Japanese memo to WideString(2)",
         {qmtBlobMemo, 0, 0, kJapanese},
         In(932, u"\u3042\u3044\u3046"),
         {qmtWideString, 2},
         Stores(WideStringOf(u"\u3042\u3044")),
         RefusesLeaving(WideStringOf(u""))},
        {"wide memo of 3 characters to WideString(2)",
         {qmtBlobWideMemo},
         Utf16(u"abc"),
         {qmtWideString, 2},
         Stores(WideStringOf(u"ab")),
         Refuses()},
        {"wide memo to WideString(3)",
         {qmtBlobWideMemo},
         Utf16(u"abc"),
         {qmtWideString, 3},
         Stores(WideStringOf(u"abc")),
         Stores(WideStringOf(u"abc"))},
        {"wide memo to a Japanese NullString",
         {qmtBlobWideMemo},
         Utf16(u"\u3042"),
         {qmtNullString, 4, 0, kJapanese},
         Stores(NullStringOf(In(932, u"\u3042"))),
         Stores(NullStringOf(In(932, u"\u3042")))},
        {"odd wide memo to ShortString",
         {qmtBlobWideMemo},
         Utf16(u"ab") + "c",
         {qmtShortString, 5},
         Stores(ShortStringOf("ab")),
         Stores(ShortStringOf("ab"))},
        // A memo into a blank-padded field loses its trailing blanks.
        {"memo into a padded NullString",
         {qmtBlobMemo},
         "ab  ",
         {qmtNullString, 5, 5},
         Stores(NullStringOf("ab")),
         Stores(NullStringOf("ab"))},
    });
}

// ---------------------------------------------------------------------------------------------------
// The cursors' failures

TEST_F(qmsrFieldMapper, CursorFailuresAnswerTheirCode)
{
    // An arbitrary code. It must come back from the method unchanged, not translated into one of
    // the mapping results, and the same in all modes, since a cursor's failure has nothing to do
    // with how data loss is handled.
    constexpr uint32_t kFailure = 12345;
    for (Mode mode : kModes)
    {
        SCOPED_TRACE(ModeName(mode));
        {
            // A failing write deletes the new BLOB again.
            BlobMapping m = Map({qmtNullString, 10}, {qmtBlobMemo}, mode);
            // Creating the BLOB still succeeds and the write after it fails, which is the
            // situation that could leave an orphan in the target table.
            m.Target->FailBlobWrite = kFailure;
            Bytes target;
            EXPECT_EQ(m.Run(NullStringOf("abc"), target), kFailure);
            // The field must not keep the number of the BLOB that was just deleted.
            EXPECT_EQ(ValueOf<int64_t>(target), 0);
            EXPECT_TRUE(m.Target->Blobs.empty());
            // Together with the empty Blobs this proves that a BLOB was created and then removed.
            // Without it, a mapper that never created one would pass as well.
            EXPECT_EQ(m.Target->Deleted.size(), 1u);
        }
        {
            BlobMapping m = Map({qmtBlob}, {qmtBlob}, mode);
            // Here the failure comes a step earlier: there is no BLOB to remove, but the field
            // must still end up as 0 and not keep its filler.
            m.Target->FailBlobCreate = kFailure;
            Bytes target;
            EXPECT_EQ(m.Run(m.SourceBlob("abc"), target), kFailure);
            EXPECT_EQ(ValueOf<int64_t>(target), 0);
        }
        {
            // A failing length query stops a BLOB-to-text mapping with its code.
            BlobMapping m = Map({qmtBlobMemo}, {qmtNullString, 10}, mode);
            // The BLOB is stored before the failure is switched on, so the number is valid and the
            // error can come from nothing but the length query.
            const Bytes source = m.SourceBlob("abc");
            m.Source->FailBlobGetLength = kFailure;
            Bytes target;
            EXPECT_EQ(m.Run(source, target), kFailure);
            // No read was attempted: the length is asked for first, and its failure ends the
            // mapping.
            EXPECT_EQ(m.Source->BlobReads, 0);
        }
        {
            // Two different code pages, so the contents have to be re-encoded and not just copied.
            // This covers the source's read failure on that path.
            BlobMapping m = Map({qmtBlobMemo, 0, 0, kEnglish}, {qmtBlobMemo, 0, 0, kJapanese}, mode);
            const Bytes source = m.SourceBlob("abc");
            m.Source->FailBlobRead = kFailure;
            Bytes target;
            EXPECT_EQ(m.Run(source, target), kFailure);
            EXPECT_EQ(ValueOf<int64_t>(target), 0);
            // Whatever order the mapper works in, a source that can't be read must leave no BLOB
            // behind in the target table.
            EXPECT_TRUE(m.Target->Blobs.empty());
        }
        {
            // A BLOB number the table does not know.
            BlobMapping m = Map({qmtBlob}, {qmtWideString, 10}, mode);
            Bytes target;
            // Nothing was added to the source cursor, so 99 is unknown to it. Unlike number 0,
            // which means no value, such a number is an error, and the cursor's own code is passed
            // on.
            EXPECT_EQ(m.Run(BytesOf(int64_t(99)), target), TFakeCursor::kNoSuchBlob);
        }
    }
}

} // namespace
