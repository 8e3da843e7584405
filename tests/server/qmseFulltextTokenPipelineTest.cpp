/*
 * Runs records through a full-text index's token extractors and filters and compares the text,
 * distance and field of the tokens that come out. A fixture builds the dictionary and one shared
 * record buffer; a test adds its filters, sets field values and then pulls the tokens, which
 * builds the engines on the first pull and reuses them afterwards. Filters therefore go in before
 * the first pull, while field values may change between pulls. The last tests swap shared state,
 * the code page converter and the engine registry, and put it back before they end.
 */
#include "server/qmseFulltextEngineCursor.h"

#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllWideString.h"
#include "storage/qmseFulltextEngineTable.h"

#include <memory>
#include <tuple>

namespace qm::test
{
namespace
{

using TToken = std::tuple<std::u16string, int32_t, int16_t>;

// The pipeline of one full-text index without token indexes, built over a dictionary alone: fields
// Title (8-bit, the table's code page 932), Short (short string), Body (UTF-16) and Count (a number), an
// extractor on each, the filters the test adds, and ID for the location; no table file is needed.
class TokenPipelineTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fDict.reset(qmNew<TqmDataDictionary>());
        fDict->AddLocaleDescriptor()->SetLocale(1041);
        TqmFieldsDescriptor* fields = fDict->FieldsDescriptor();
        fields->AddField(u"Title", u"", qmtNullString, 40, 0, false);
        fields->AddField(u"Short", u"", qmtShortString, 20, 0, false);
        fields->AddField(u"Body", u"", qmtWideString, 60, 0, false);
        fields->AddField(u"Count", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"ID", u"", qmtWord32, 0, 0, false);
        // Fields number from 0 in the order they were added, so 4 is ID. The tests address fields
        // by the same positions.
        static_cast<TqmCompKeyDescriptor*>(
            fDict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
            ->Add(4);
        auto* ft = static_cast<TqmFulltextDescriptor*>(fDict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        fIndex = ft->AddFulltextIndex(u"Text");
        // Stops before ID. Extractors are added in field order, so extractor n reads field n and
        // the last element of an expected token can be read as either number.
        for (int32_t field = 0; field < 4; ++field)
            fIndex->AddFieldTokenExtractor(field, u"");
        // The record length depends on the fields, so the buffer is sized only after the last one
        // is added. InitRecord then leaves the fields NULL, which the first test relies on.
        fRecord.assign(size_t(fields->RecordLength()), 0);
        fields->InitRecord(fRecord.data());
    }
    void TearDown() override
    {
        // Frees in the reverse order of building: the cursor engine was given the table engine,
        // and the table engine was given a descriptor that lives in the dictionary.
        fCursorEngine.reset();
        fTableEngine.reset();
        fDict.reset();
        ServerFixture::TearDown();
    }

    // Values stay in the shared record until overwritten, so a later Tokens() call in the same
    // test sees the earlier fields too.
    void Set(int32_t aField, const Variant& aValue)
    {
        fDict->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(fRecord.data(), aField, aValue);
    }

    // The tokens of the record after the full-text index's filters.
    std::vector<TToken> Tokens()
    {
        // Built on first use, because the filters a test adds must already be in the descriptors
        // by then. Later calls do not rebuild.
        if (!fCursorEngine)
        {
            auto* ft = FindFulltextDescriptor(fDict.get());
            fTableEngine.reset(qmNew<TqmFulltextTableEngine>(ft, TqmBlockAccessList{}, nullptr, nullptr));
            fCursorEngine.reset(qmNew<TqmFulltextCursorEngine>(fTableEngine.get(), nullptr));
        }
        TqmFulltextIndexCursorEngine* index = fCursorEngine->FulltextIndices().at(0);
        // Hands over the record image on each call, before the filter source is read, so values
        // set since the last call are picked up.
        index->ficeGetTokenExtractorNew(-1)->Initialize(fRecord.data(), 1, false);
        TqmBaseTokenSourceCursorEngine* source = index->ficeGetTokenFilterNew(-1);
        std::vector<TToken> tokens;
        // Twice: a reset starts the image again.
        for (int pass = 0; pass < 2; ++pass)
        {
            // Only the second pass is returned. If Reset did not start the source again, the
            // result would come back empty.
            tokens.clear();
            source->Reset();
            while (TqmTokenRef token = source->NextToken())
                tokens.emplace_back(std::u16string(token->GetToken().begin(), token->GetToken().end()),
                                    token->GetDistance(), token->GetField());
        }
        return tokens;
    }

    // D names both the class to create and the type of the result; the cast is unchecked, so the
    // two must stay the same. Filters run in the order they are added.
    template <class D> D* AddFilter(const std::u16string& aName)
    {
        return static_cast<D*>(fIndex->AddTokenFilter(aName, D::StaticClass()));
    }

    // Objects made with qmNew go back through qmFree, hence the custom deleters. Members are
    // destroyed in reverse order, so the engines also go before the dictionary without TearDown.
    std::unique_ptr<TqmDataDictionary, void (*)(TqmObject*)> fDict{nullptr, [](TqmObject* o) { qmFree(o); }};
    std::unique_ptr<TqmFulltextTableEngine, void (*)(TqmObject*)> fTableEngine{nullptr, [](TqmObject* o)
                                                                               { qmFree(o); }};
    std::unique_ptr<TqmFulltextCursorEngine, void (*)(TqmObject*)> fCursorEngine{nullptr, [](TqmObject* o)
                                                                                 { qmFree(o); }};
    // Borrowed from the full-text descriptor inside fDict and not freed here.
    TqmFulltextIndexDescriptor* fIndex = nullptr;
    std::vector<uint8_t> fRecord;
};

TEST_F(TokenPipelineTest, EachTextFieldGivesItsWholeValueStampedWithItsExtractor)
{
    EXPECT_TRUE(Tokens().empty()) << "NULL fields give nothing";
    Set(0, Variant(u"情報セキュリティ 試験"));
    Set(1, Variant(u"short one"));
    // The emoji takes two UTF-16 units, so this also shows that a surrogate pair comes through
    // whole.
    Set(2, Variant(u"Body \U0001F600 text"));
    Set(3, Variant(int32_t(42)));
    EXPECT_EQ(Tokens(),
              (std::vector<TToken>{
                  {u"情報セキュリティ 試験", 0, 0}, {u"short one", 0, 1}, {u"Body \U0001F600 text", 0, 2}}))
        << "the 8-bit title through code page 932; numbers give none";
    // Title and Body are still set, so the count falls from three to two.
    Set(1, Variant(u""));
    EXPECT_EQ(Tokens().size(), 2u) << "an empty value gives no token";
}

TEST_F(TokenPipelineTest, SeparatorsCutWordsAndSetDistances)
{
    // A run of separators counts once: the comma and space after "Hello" give "world" a distance
    // of 2, not 4.
    AddFilter<TqmCategorySeparatorTokenFilterDescriptor>(u"")->SetSeparatorDistance(2);
    // Runs on the tokens of the first filter. It cuts "one_two" and gives "two" its own distance
    // of 5, while "world" keeps its 2.
    auto* underscore = AddFilter<TqmWideCharSeparatorTokenFilterDescriptor>(u"Underscore");
    underscore->SetSeparatorChar(u'_');
    underscore->SetSeparatorDistance(5);
    Set(0, Variant(u"Hello, world  again、暗号"));
    Set(1, Variant(u"one_two"));
    Set(2, Variant(u", ,。"));
    EXPECT_EQ(Tokens(), (std::vector<TToken>{{u"Hello", 0, 0},
                                             {u"world", 2, 0},
                                             {u"again", 2, 0},
                                             {u"暗号", 2, 0},
                                             {u"one", 0, 1},
                                             {u"two", 5, 1}}))
        << "separators only give nothing";
    Set(2, Variant(u"  lead"));
    // Body has the last extractor that yields a token, so back() is "lead".
    EXPECT_EQ(std::get<1>(Tokens().back()), 2) << "leading separators raise the first distance";
}

TEST_F(TokenPipelineTest, TransformersAndReplacementsMakeNewTokens)
{
    AddFilter<TqmLowercaseLocaleMappingTokenFilterDescriptor>(u"Lower");
    auto* replace = AddFilter<TqmStringReplaceTokenFilterDescriptor>(u"Replace");
    // Items apply in order to the lowered text: "secure" matches SECURE without regard to case and
    // becomes "safe", then the e item makes it "safE". Lowering after the replacements would undo
    // that capital.
    replace->AddItem(u"SECURE", u"safe", srkWhole, true);
    replace->AddItem(u"O", u"0", srkAll, true);
    replace->AddItem(u"e", u"E", srkOne, false);
    Set(0, Variant(u"Secure"));
    Set(1, Variant(u"FOOTBOOK"));
    Set(2, Variant(u"ＡＢＣ"));
    EXPECT_EQ(Tokens(), (std::vector<TToken>{{u"safE", 0, 0}, {u"f00tb00k", 0, 1}, {u"ａｂｃ", 0, 2}}));

    EXPECT_EQ(TqmStringReplaceTokenFilterCursorEngine::Replace({{u"ab", u"x", srkWhole, true}}, u"AB"), u"x");
    EXPECT_EQ(TqmStringReplaceTokenFilterCursorEngine::Replace({{u"é", u"x", srkWhole, true}}, u"É"), u"É")
        << "the whole-text comparison folds A to Z only";
    EXPECT_EQ(TqmStringReplaceTokenFilterCursorEngine::Replace({{u"é", u"x", srkAll, true}}, u"ÉtÉ"), u"xtx")
        << "occurrences compare in the full upper-case mapping";
    EXPECT_EQ(TqmStringReplaceTokenFilterCursorEngine::Replace({{u"a", u"", srkAll, false}}, u"aaa"), u"");
}

TEST_F(TokenPipelineTest, ExtractorFiltersRunBeforeTheHubStampsTheField)
{
    // Only the Body extractor gets this filter, so Title keeps its case. The separator added next
    // belongs to the index and cuts the tokens of both fields.
    fIndex->fidGetTokenExtractor(2)->AddTokenFilter(
        u"Up", TqmUppercaseLocaleMappingTokenFilterDescriptor::StaticClass());
    AddFilter<TqmCategorySeparatorTokenFilterDescriptor>(u"");
    Set(0, Variant(u"keep case"));
    Set(2, Variant(u"upper case"));
    EXPECT_EQ(Tokens(),
              (std::vector<TToken>{{u"keep", 0, 0}, {u"case", 1, 0}, {u"UPPER", 0, 2}, {u"CASE", 1, 2}}));
}

TEST_F(TokenPipelineTest, ContainersKeepEachTokenOncePerFieldAndAltogether)
{
    AddFilter<TqmCategorySeparatorTokenFilterDescriptor>(u"");
    Set(0, Variant(u"b a b"));
    Set(2, Variant(u"a c abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstXYZ"));
    // Called for its effect: it builds the engines and hands over the record. The source is then
    // at its end, so a container has to start it again.
    Tokens();
    TqmBaseTokenSourceCursorEngine* source = fCursorEngine->FulltextIndices()[0]->ficeGetTokenFilterNew(-1);
    auto list = [](TqmWideStringList* aList)
    {
        // A null list gives an empty vector, so a missing list is checked against nullptr directly
        // below.
        std::vector<std::u16string> strings;
        for (int32_t i = 0; aList && i < aList->Count(); ++i)
        {
            const TqmWideString s = aList->wsGetString(i);
            strings.emplace_back(s.begin(), s.end());
        }
        return strings;
    };
    TqmWideStringComparerRef bytes(qmNew<TqmWideStringByteComparer>());
    // Both long words share their first 20 letters, a to t, and so end up as one entry.
    TqmWideStringTransformerRef cut(qmNew<TqmWideStringTruncateTransformer>(20));
    TqmUniqueTokenContainer both(source, bytes, cut, true, true);
    EXPECT_EQ(list(both.Combined()), (std::vector<std::u16string>{u"a", u"abcdefghijklmnopqrst", u"b", u"c"}))
        << "cut before the duplicates are dropped";
    // Field 2 is the highest with tokens, which makes slots 0 to 2. Short gave none, so its slot
    // is null.
    ASSERT_EQ(both.PerFieldCount(), 3);
    EXPECT_EQ(list(both.PerField(0)), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(both.PerField(1), nullptr);
    EXPECT_EQ(list(both.PerField(2)), (std::vector<std::u16string>{u"a", u"abcdefghijklmnopqrst", u"c"}));
    TqmUniqueTokenContainer combined(source, bytes, cut, true, false);
    EXPECT_EQ(combined.PerFieldCount(), 0);
    EXPECT_EQ(list(combined.Combined()).size(), 4u);
}

TEST_F(TokenPipelineTest, AFailingConversionNamesTheExtractorStep)
{
    // Stored while the normal converter is still in place, so the failure comes from reading the
    // field back.
    Set(0, Variant(u"text"));
    static const TqmCodePageConverter failing{[](uint32_t, const char*, int, char16_t*, int) { return 0; },
                                              [](uint32_t, const char16_t*, int, char*, int) { return 0; }};
    const TqmCodePageConverter* previous = qmExchangeCodePageConverter(&failing);
    try
    {
        Tokens();
        ADD_FAILURE() << "the conversion passed";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_NE(e.ErrorString().find(
                      u"TqmFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar"),
                  std::u16string::npos)
            << Utf16ToUtf8(e.ErrorString());
    }
    // ADD_FAILURE does not leave the function, so this is reached after a caught error and after
    // an unexpected pass alike.
    qmExchangeCodePageConverter(previous);
}

TEST_F(TokenPipelineTest, UnknownCursorEngineClassesAreRefusedWithTheirFamily)
{
    // A table engine class without a cursor engine of its name.
    TqmBaseRegisterableEngine::UnregisterEngine(TqmStringReplaceTokenFilterCursorEngine::StaticClass());
    // Adding the descriptor still works; the engine class is looked up by name only when Tokens()
    // builds the engines.
    AddFilter<TqmStringReplaceTokenFilterDescriptor>(u"Replace");
    try
    {
        Tokens();
        ADD_FAILURE() << "a cursor engine was made";
    }
    catch (const EqmBaseException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
        EXPECT_NE(
            e.ErrorString().find(u"Unknown TokenFilter engine: \"TqmStringReplaceTokenFilterCursorEngine\""),
            std::u16string::npos);
    }
    TqmBaseRegisterableEngine::RegisterEngine(TqmStringReplaceTokenFilterCursorEngine::StaticClass());
}

} // namespace
} // namespace qm::test
