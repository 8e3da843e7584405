#include "server/qmseFulltextEngineCursor.h"

#include "server/FulltextTestSupport.h"
#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllStreams.h"
#include "platform/Nls.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseFulltextEngineTable.h"

#include <map>
#include <random>
#include <set>

namespace qm::test
{
namespace
{

constexpr int32_t cMaxToken = 12;

// English words in several letter cases and Japanese words, one of them longer than a token.
const std::u16string cWords[] = {u"Security",     u"SECURITY",
                                 u"secure",       u"cipher",
                                 u"Cipherkey",    u"key",
                                 u"keys",         u"firewall",
                                 u"Fire",         u"audit",
                                 u"AUDITOR",      u"internationalization",
                                 u"暗号",         u"暗号化",
                                 u"情報",         u"情報セキュリティ",
                                 u"認証",         u"ファイアウォール",
                                 u"かぎ",         u"鍵",
                                 u"監査",         u"監査ログ",
                                 u"ネットワーク", u"ウイルス"};
// Between the words: blanks, punctuation and the Japanese stops, comma and blank.
const std::u16string cSeparators[] = {u" ", u"  ", u"、", u"。", u", ", u"\u3000", u"! ", u"(", u")"};

// A table "docs": ID (the location, set by the test, up to three segments), Title (8-bit) and Body
// (UTF-16). Full-text index "Text" over both: category separators and lower case, then a main token
// index "Words" (case ignored) and a bit-array token index per field and location with segments and
// a reverse index. Full-text index "Raw" over the same fields into main token index "RawWords", with
// locations. The token indexes take the table's locale: none (code-unit order), or Japanese
// (collation; a prefix range then follows the collation, so only whole words are compared there).
class FulltextCursorTest : public ServerFixture, public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fJapanese = GetParam();
        fSession = OpenSession(u"ft", 10000);
        fDb = OpenDatabase(fSession, u"/db/");
        auto dict = Dictionary(fJapanese);
        ASSERT_EQ(fDb->TableBuild(false, u"docs", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(fDb->CursorOpen(fCursor, u"docs", u"", omReadWrite, smShared, 10000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        fRecord = fCursor->RecordBufferAlloc();
    }
    void TearDown() override
    {
        if (fCursor) fCursor->RecordBufferFree(fRecord);
        qmFreeAndNil(fCursor);
        ServerFixture::TearDown();
    }

    static std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> Dictionary(bool aJapanese)
    {
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        if (aJapanese) dict->AddLocaleDescriptor()->SetLocale(1041);
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtWord32, 0, 0, false);
        fields->AddField(u"Title", u"", qmtNullString, 60, 0, false);
        fields->AddField(u"Body", u"", qmtWideString, 200, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        for (const char16_t* name : {u"Words", u"RawWords"})
        {
            auto* key = static_cast<TqmMainIndexTokenKeyDescriptor*>(
                indices->AddIndex(name, 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
                    ->KeyDescriptor());
            key->SetMaxTokenSize(cMaxToken);
            key->SetIncludeLocation(name[0] == u'R');
        }
        auto* ft = static_cast<TqmFulltextDescriptor*>(dict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        for (const char16_t* name : {u"Text", u"Raw"})
        {
            TqmFulltextIndexDescriptor* index =
                ft->AddFulltextIndex(name, nullptr, indices->GetIndexFromName(u"ById"));
            index->AddFieldTokenExtractor(1, u"");
            index->AddFieldTokenExtractor(2, u"");
            index->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
            index->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
            auto* main = static_cast<TqmMainIndexTokenIndexDescriptor*>(
                index->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()));
            main->SetMainIndexNumber(indices->GetIndexFromName(name[0] == u'T' ? u"Words" : u"RawWords"));
            if (name[0] == u'R') continue;
            auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(index->AddTokenIndex(u"Bits"));
            bits->SetMaxTokenSize(cMaxToken);
            bits->SetPerFieldIndex(true);
            bits->SetPerLocationIndex(true);
            bits->SetSegmentIndex(true);
            bits->AddIndex(0);
            bits->AddReverseIndex(0);
        }
        return dict;
    }

    // ---- the model -------------------------------------------------------------------------------

    struct Doc
    {
        std::u16string Title, Body;
    };

    static std::u16string RandomText(std::mt19937& aRandom, size_t aMaxWords, bool aAscii)
    {
        std::u16string text;
        const size_t words = aRandom() % (aMaxWords + 1);
        for (size_t i = 0; i < words; ++i)
        {
            std::u16string word = cWords[aRandom() % std::size(cWords)];
            if (aAscii && word[0] > 0x7F) word = u"key";
            text += word;
            if (i + 1 >= words && aRandom() % 3 != 0) continue;
            std::u16string separator = cSeparators[aRandom() % std::size(cSeparators)];
            text += aAscii && separator[0] > 0x7F ? u"!" : separator;
        }
        return text;
    }

    static bool IsSeparator(char16_t c)
    {
        return std::u16string_view(u" 、。,\u3000!().").find(c) != std::u16string_view::npos;
    }
    // The words of a text cut at the separators, lower-cased and cut to the token size.
    static std::vector<std::u16string> Tokens(const std::u16string& aText)
    {
        std::vector<std::u16string> tokens;
        std::u16string word;
        auto flush = [&]
        {
            if (word.empty()) return;
            for (char16_t& c : word)
                if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
            tokens.push_back(word.substr(0, size_t(cMaxToken)));
            word.clear();
        };
        for (char16_t c : aText)
            IsSeparator(c) ? flush() : void(word += c);
        flush();
        return tokens;
    }
    static std::set<std::u16string> DocTokens(const Doc& aDoc)
    {
        std::set<std::u16string> all;
        for (const std::u16string* text : {&aDoc.Title, &aDoc.Body})
            for (const std::u16string& token : Tokens(*text))
                all.insert(token);
        return all;
    }

    // Brute force: the documents with a token equal to aWord (under the collation, case ignored, or in
    // code units), or beginning with aPrefix.
    std::set<uint32_t> ScanWord(const std::u16string& aWord, uint32_t aFlags) const
    {
        std::set<uint32_t> hits;
        for (const auto& [id, doc] : fDocs)
            for (const std::u16string& token : DocTokens(doc))
                if (fJapanese ? CompareText(1041, aFlags, token, aWord) == 0 : token == aWord)
                    hits.insert(id);
        return hits;
    }
    std::set<uint32_t> ScanPrefix(const std::u16string& aPrefix) const
    {
        std::set<uint32_t> hits;
        for (const auto& [id, doc] : fDocs)
            for (const std::u16string& token : DocTokens(doc))
                if (token.compare(0, aPrefix.size(), aPrefix) == 0) hits.insert(id);
        return hits;
    }

    // ---- the table -------------------------------------------------------------------------------

    void Put(uint32_t aId, const Doc& aDoc)
    {
        fCursor->RecordBufferClear(fRecord);
        fCursor->SetFieldByIndexAsVariant(fRecord, 0, Variant(unsigned(aId)));
        if (!aDoc.Title.empty()) fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(aDoc.Title));
        if (!aDoc.Body.empty()) fCursor->SetFieldByIndexAsVariant(fRecord, 2, Variant(aDoc.Body));
    }
    uint32_t Insert(uint32_t aId, const Doc& aDoc)
    {
        Put(aId, aDoc);
        return fCursor->RecordInsert(qmltNoLock, fRecord);
    }
    // Positions the cursor (index ById) on document aId.
    void Seek(uint32_t aId)
    {
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
        Put(aId, {});
        ASSERT_EQ(fCursor->SetToKey(skaEqualFirst, 1, 0, false, fRecord), 0u) << aId;
        ASSERT_EQ(fCursor->RecordGetNext(qmltNoLock, fRecord), 0u);
    }
    uint32_t Modify(uint32_t aId, uint32_t aNewId, const Doc& aDoc)
    {
        Seek(aId);
        Put(aNewId, aDoc);
        return fCursor->RecordModify(fRecord, true);
    }
    uint32_t Delete(uint32_t aId)
    {
        Seek(aId);
        return fCursor->RecordDelete(nullptr);
    }

    // The documents found through a main token index: a range whose ends are the direct key of the
    // text, a whole token or a prefix of its length. aOnce: no document may come twice.
    std::set<uint32_t> Search(const std::u16string& aIndex, const std::u16string& aText, bool aPrefix,
                              bool aOnce = true)
    {
        std::set<uint32_t> found;
        EXPECT_EQ(fCursor->SwitchToIndex(aIndex, -1, false), 0u);
        std::vector<uint8_t> key = TokenSearchKey(aText, 2 + 2 * size_t(cMaxToken) + 4);
        const int32_t partial = aPrefix ? int32_t(aText.size()) : 0;
        EXPECT_EQ(fCursor->RangeSet(1, partial, true, key.data(), true, 1, partial, true, key.data(), true),
                  0u);
        EXPECT_EQ(fCursor->SetToBegin(), 0u);
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
        {
            const auto id = uint32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 0).AsInt64());
            EXPECT_TRUE(found.insert(id).second || !aOnce) << "document " << id << " twice";
        }
        EXPECT_EQ(fCursor->RangeReset(), 0u);
        return found;
    }

    // Every search the model knows against the indexes, and the bit arrays against the model.
    void CheckAgainstModel(const char* aWhen)
    {
        SCOPED_TRACE(aWhen);
        std::set<std::u16string> queries;
        // A text longer than a token is searched as far as a token holds it.
        for (const std::u16string& word : cWords)
        {
            for (const std::u16string& token : Tokens(word))
                queries.insert(token);
            queries.insert(word.substr(0, size_t(cMaxToken)));
        }
        queries.insert(u"nothing");
        for (const std::u16string& query : queries)
        {
            ASSERT_EQ(Search(u"Words", query, false), ScanWord(query, NORM_IGNORECASE)) << Utf16ToUtf8(query);
            const std::u16string raw = Tokens(query).empty() ? query : Tokens(query)[0];
            ASSERT_EQ(Search(u"RawWords", raw, false), ScanWord(raw, NORM_IGNORECASE)) << Utf16ToUtf8(raw);
            for (size_t length = 1; !fJapanese && length <= std::min<size_t>(raw.size(), 3); ++length)
            {
                const std::u16string prefix = raw.substr(0, length);
                ASSERT_EQ(Search(u"RawWords", prefix, true, false), ScanPrefix(prefix))
                    << Utf16ToUtf8(prefix);
            }
        }
        ASSERT_EQ(BitArrays(), ModelBitArrays());
    }

    TBitArrays BitArrays()
    {
        auto* table = static_cast<TqmServerTableCursor*>(fCursor)->Table();
        // What the running transaction sees.
        TBitArrayIndex index = ReadBitArrays(static_cast<TqmFulltextTableEngine*>(table->FulltextEngine()),
                                             static_cast<TqmServerTableCursor*>(fCursor)->GetActiveTrans());
        EXPECT_EQ(index.Forward, index.Reverse) << "the reverse keys name the same arrays";
        return index.Arrays;
    }

    // What the model says the bit arrays hold: per field and for all fields (-1), per segment and at
    // the segment level.
    TBitArrays ModelBitArrays() const
    {
        TBitArrays arrays;
        for (const auto& [id, doc] : fDocs)
        {
            const std::u16string* texts[] = {&doc.Title, &doc.Body};
            for (int16_t field = 0; field < 2; ++field)
                for (const std::u16string& token : Tokens(*texts[field]))
                    for (int16_t f : {field, int16_t(-1)})
                    {
                        arrays[{uint16_t(id >> 19), token, f}].insert(id & 0x7FFFF);
                        arrays[{uint16_t(0xFFFF), token, f}].insert(id >> 19);
                    }
        }
        return arrays;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDb = nullptr;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
    std::map<uint32_t, Doc> fDocs;
    bool fJapanese = false;
};

TEST_P(FulltextCursorTest, WordAndPrefixSearchesEqualABruteForceScanThroughChangesAndRollback)
{
    std::mt19937 random(36);
    auto newId = [&]
    {
        for (;;)
        {
            const uint32_t id = 1 + random() % (3u << 19);
            if (!fDocs.count(id)) return id;
        }
    };
    // 8-bit titles hold Japanese text only in the Japanese table's code page.
    auto randomDoc = [&] { return Doc{RandomText(random, 3, !fJapanese), RandomText(random, 8, false)}; };
    auto someId = [&] { return std::next(fDocs.begin(), long(random() % fDocs.size()))->first; };

    for (int i = 0; i < 60; ++i)
    {
        const uint32_t id = newId();
        fDocs[id] = randomDoc();
        ASSERT_EQ(Insert(id, fDocs[id]), 0u) << Utf16ToUtf8(LastMessage());
    }
    CheckAgainstModel("after inserts");

    for (int i = 0; i < 40; ++i)
    {
        const uint32_t id = someId();
        // Now and then the document moves to another location.
        const uint32_t target = random() % 4 == 0 ? newId() : id;
        Doc doc = random() % 5 == 0 ? fDocs[id] : randomDoc();
        if (random() % 3 == 0) doc.Title = fDocs[id].Title;
        ASSERT_EQ(Modify(id, target, doc), 0u) << Utf16ToUtf8(LastMessage());
        fDocs.erase(id);
        fDocs[target] = doc;
    }
    CheckAgainstModel("after modifications");

    for (int i = 0; i < 20; ++i)
    {
        const uint32_t id = someId();
        ASSERT_EQ(Delete(id), 0u) << Utf16ToUtf8(LastMessage());
        fDocs.erase(id);
    }
    CheckAgainstModel("after deletes");

    // Changes inside a transaction that is rolled back leave the indexes as they were.
    const std::map<uint32_t, Doc> before = fDocs;
    ASSERT_EQ(fDb->TransContext()->TransactionStart(false, false), 0u);
    for (int i = 0; i < 30; ++i)
    {
        const uint32_t id = someId();
        switch (random() % 3)
        {
        case 0:
        {
            const uint32_t fresh = newId();
            fDocs[fresh] = randomDoc();
            ASSERT_EQ(Insert(fresh, fDocs[fresh]), 0u);
            break;
        }
        case 1:
            fDocs[id] = randomDoc();
            ASSERT_EQ(Modify(id, id, fDocs[id]), 0u);
            break;
        default:
            ASSERT_EQ(Delete(id), 0u);
            fDocs.erase(id);
        }
    }
    CheckAgainstModel("inside the transaction");
    ASSERT_EQ(fDb->TransContext()->TransactionRollback(), 0u);
    fDocs = before;
    CheckAgainstModel("after the rollback");
}

TEST_P(FulltextCursorTest, SameTokensChangeNoKeyAndEmptyFieldsAddNone)
{
    // Only NULL fields: no token at all.
    ASSERT_EQ(Insert(5, {}), 0u);
    EXPECT_TRUE(BitArrays().empty());
    EXPECT_TRUE(Search(u"RawWords", u"", true, false).empty());
    // A repeated word is indexed once per document and field.
    fDocs[7] = {u"key key", u"Key, KEY. key"};
    ASSERT_EQ(Insert(7, fDocs[7]), 0u);
    EXPECT_EQ(Search(u"Words", u"key", false), (std::set<uint32_t>{7}));
    CheckAgainstModel("repeated words");
    // Separators and case change, the tokens do not: the keys stay where they are.
    const TBitArrays arrays = BitArrays();
    fDocs[7] = {u"KEY   key", u"key"};
    ASSERT_EQ(Modify(7, 7, fDocs[7]), 0u);
    EXPECT_EQ(BitArrays(), arrays);
    // Deleting the document with only NULL fields takes nothing.
    ASSERT_EQ(Delete(5), 0u);
    CheckAgainstModel("after the delete");
}

// A full-text step that fails after it has changed keys: a unique main token index refuses the second
// record with a token the first one has.
class FulltextFailureTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fDb = OpenDatabase(OpenSession(u"ft", 10000), u"/db/");
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        dict->FieldsDescriptor()->AddField(u"ID", u"", qmtAutoInc, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"Body", u"", qmtWideString, 100, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        indices->AddIndex(u"Words", 0, idNone, u"", TqmMainIndexTokenKeyDescriptor::StaticClass());
        auto* ft = static_cast<TqmFulltextDescriptor*>(dict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        TqmFulltextIndexDescriptor* index = ft->AddFulltextIndex(u"Text");
        index->AddFieldTokenExtractor(1, u"");
        index->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
        static_cast<TqmMainIndexTokenIndexDescriptor*>(
            index->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()))
            ->SetMainIndexNumber(indices->GetIndexFromName(u"Words"));
        ASSERT_EQ(fDb->TableBuild(false, u"uniq", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(fDb->CursorOpen(fCursor, u"uniq", u"", omReadWrite, smShared, 10000, false), 0u);
        fRecord = fCursor->RecordBufferAlloc();
    }
    void TearDown() override
    {
        fCursor->RecordBufferFree(fRecord);
        qmFreeAndNil(fCursor);
        ServerFixture::TearDown();
    }
    uint32_t Insert(const std::u16string& aBody)
    {
        fCursor->RecordBufferClear(fRecord);
        fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(aBody));
        return fCursor->RecordInsert(qmltNoLock, fRecord);
    }
    uint32_t Count()
    {
        uint32_t count = 0;
        EXPECT_EQ(fCursor->GetRecordCount(count, false), 0u);
        return count;
    }
    uint32_t Keys()
    {
        auto* table = static_cast<TqmServerTableCursor*>(fCursor)->Table();
        uint32_t keys = 0;
        table->IndicesEngine()->biseGetIndex(2)->GetKeyCount(nullptr, keys);
        return keys;
    }

    TqmServerDatabase* fDb = nullptr;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
};

TEST_F(FulltextFailureTest, AFailedStepLeavesNoKeysBehind)
{
    ASSERT_EQ(Insert(u"alpha beta"), 0u);
    // On its own: the change and the keys its step made before failing are rolled back.
    // Tokens go in sorted order: "aaa" is in before "alpha" is refused.
    EXPECT_EQ(Insert(u"alpha aaa"), 9729u);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Keys(), 2u) << "aaa went with the rollback";

    // Inside a running transaction the change cannot be undone key by key: the transaction can only
    // be rolled back.
    ASSERT_EQ(fDb->TransContext()->TransactionStart(false, false), 0u);
    ASSERT_EQ(Insert(u"delta"), 0u);
    EXPECT_EQ(Insert(u"beta abc"), 9729u);
    EXPECT_EQ(Insert(u"zeta"), 15443u) << "every later change is refused";
    EXPECT_NE(fDb->TransContext()->TransactionCommit(), 0u);
    ASSERT_EQ(fDb->TransContext()->TransactionRollback(), 0u);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Keys(), 2u);
    EXPECT_EQ(Insert(u"eta"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Locales, FulltextCursorTest, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "Japanese" : "CodeUnits"; });

} // namespace
} // namespace qm::test
