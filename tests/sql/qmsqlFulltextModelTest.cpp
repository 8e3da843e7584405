// A full-text-indexed table of notes against a model, over seeded random steps: notes inserted, their
// texts changed (to NULL, to empty, to separators only, longer, accented, decomposed, repeated words,
// punctuation, words at and beyond the token size) and deleted through a cursor and through SQL, a
// memo rewritten in place, transactions committed and rolled back, the table emptied, packed, its
// indexes rebuilt and the engine reopened. After every step the word and prefix searches through the
// main token index (a key range on a cursor, and SQL CONTAINS with AND, NOT and OR), the keys of that
// index and the bit arrays of the bit-array token index are the model's, which cuts the texts into
// tokens as the index's filters do.

#include "SqlDataManipTestSupport.h"

#include "dictionary/qmsdDataDictionaryFulltext.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "server/FulltextTestSupport.h"
#include "server/MaintenanceTestSupport.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/StorageTestSupport.h"
#include "storage/qmsdKeyEngineToken.h"
#include "storage/qmseBlobEngineBase.h"
#include "storage/qmseFulltextEngineTable.h"
#include "storage/qmsrIndexEngineBase.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

namespace qm::sqltest
{
namespace
{

constexpr int32_t cMaxToken = 8;
constexpr int32_t cTitleUnits = 40;
constexpr int32_t cBodyUnits = 60;
constexpr int32_t cFieldTitle = 1, cFieldBody = 2, cFieldMemo = 3;

// Words as they are written; Latin says whether code page 1252 holds them (the 8-bit title).
struct TWord
{
    const char16_t* Text;
    bool Latin;
};
const TWord cWords[] = {
    {u"key", true},
    {u"Key", true},
    {u"KEY", true},
    {u"keys", true},
    {u"keystone", true},
    {u"Keystones", true},
    {u"keyboard", true},
    {u"keyboards", true},
    {u"café", true},
    {u"CAFÉ", true},
    {u"cafe\u0301", false},
    {u"Cafe\u0301s", false},
    {u"caféteria", true},
    {u"cafe\u0301teria", false},
    {u"naïve", true},
    {u"NAI\u0308VE", false},
    {u"über", true},
    {u"Über", true},
    {u"straße", true},
    {u"ÆRØ", true},
    {u"e-mail", true},
    {u"snake_case", true},
    {u"x2", true},
    {u"42", true},
    {u"5€", true},
    {u"a+b", true},
    {u"a—b", true},
    {u"a", true},
    {u"I", true},
    {u"abcdefgh", true},
    {u"abcdefg\U0001F511x", false},
    {u"\U0001F511", false},
    {u"暗号化", false},
    {u"情報セキュリティ", false},
    {u"情報セキュリティ管理", false},
    {u"鍵", false},
};
// Separators of the category filter: blanks, line ends, tab and punctuation; the first ones fit 1252.
const std::u16string cSeparators[] = {u" ", u"  ", u", ", u".", u"!",      u"?",  u";",    u": ",    u"(",
                                      u")", u"\"", u"'",  u"«", u"»",      u"\t", u"\r\n", u"\n",    u"¿",
                                      u"¡", u"/",  u"…",  u"·", u"\u00A0", u"、", u"。",   u"\u3000"};
constexpr size_t cLatinSeparators = 23;

bool IsSeparator(char16_t aChar)
{
    return std::u16string_view(u" \t\r\n,.!?;:()\"'«»¿¡/…·\u00A0、。\u3000").find(aChar) !=
           std::u16string_view::npos;
}

bool IsHighSurrogate(char16_t aChar)
{
    return aChar >= 0xD800 && aChar <= 0xDBFF;
}

// A word cut to the token size without splitting a surrogate pair, as the index and the search cut it.
std::u16string Cut(const std::u16string& aWord)
{
    if (aWord.size() <= size_t(cMaxToken)) return aWord;
    size_t length = size_t(cMaxToken);
    if (IsHighSurrogate(aWord[length - 1])) --length;
    return aWord.substr(0, length);
}

// The token a word of the text becomes: lower case, then composed, then cut.
std::u16string Token(std::u16string aWord)
{
    for (char16_t& c : aWord)
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = char16_t(c + 32);
    std::u16string composed;
    for (char16_t c : aWord)
    {
        const char16_t base = composed.empty() ? 0 : composed.back();
        if (c == 0x301 && base == u'e')
            composed.back() = u'é';
        else if (c == 0x308 && base == u'i')
            composed.back() = u'ï';
        else if (c == 0x308 && base == u'u')
            composed.back() = u'ü';
        else
            composed += c;
    }
    return Cut(composed);
}

std::set<std::u16string> Tokens(const std::optional<std::u16string>& aText)
{
    std::set<std::u16string> tokens;
    if (!aText) return tokens;
    std::u16string word;
    for (char16_t c : *aText + u" ")
        if (!IsSeparator(c))
            word += c;
        else if (!word.empty())
            tokens.insert(Token(std::exchange(word, {})));
    return tokens;
}

struct TNote
{
    std::optional<std::u16string> Title, Body, Memo;
    // The tokens of each extractor's field (title, body, memo), then of all three.
    const std::set<std::u16string>& FieldTokens(int32_t aExtractor) const
    {
        if (Cached.empty())
        {
            for (const std::optional<std::u16string>* text : {&Title, &Body, &Memo})
                Cached.push_back(Tokens(*text));
            Cached.push_back({});
            for (int32_t i = 0; i < 3; ++i)
                Cached[3].insert(Cached[size_t(i)].begin(), Cached[size_t(i)].end());
        }
        return Cached[size_t(aExtractor)];
    }
    const std::set<std::u16string>& AllTokens() const { return FieldTokens(3); }

    mutable std::vector<std::set<std::u16string>> Cached = {};
};
using TNotes = std::map<uint32_t, TNote>;

// One word of a search: the word, NOT, STARTS WITH.
struct TFactor
{
    std::u16string Word;
    bool Negated = false;
    bool Prefix = false;
};
using TTerm = std::vector<TFactor>;

using test::Quoted;

std::u16string ContainsText(const std::vector<TTerm>& aTerms)
{
    std::u16string text;
    for (const TTerm& term : aTerms)
    {
        if (!text.empty()) text += u" OR ";
        for (size_t i = 0; i < term.size(); ++i)
            text += std::u16string(i ? u" AND " : u"") + (term[i].Negated ? u"NOT " : u"") +
                    (term[i].Prefix ? u"STARTS WITH " : u"") + Quoted(term[i].Word);
    }
    return text;
}

// The notes a search finds: the searched word is only cut, never mapped as the indexed words are.
bool Finds(const TNote& aNote, const TFactor& aFactor)
{
    const std::u16string word = Cut(aFactor.Word);
    for (const std::u16string& token : aNote.AllTokens())
        if (aFactor.Prefix && !word.empty() ? token.starts_with(word) : token == word) return true;
    return false;
}

// A search sees only the notes the token index holds, so a negated first word never finds a note
// without any word.
std::set<uint32_t> Scan(const TNotes& aNotes, const std::vector<TTerm>& aTerms)
{
    std::set<uint32_t> hits;
    for (const auto& [id, note] : aNotes)
        for (const TTerm& term : aTerms)
            if (!note.AllTokens().empty())
                if (std::all_of(term.begin(), term.end(),
                                [&](const TFactor& f) { return Finds(note, f) != f.Negated; }))
                    hits.insert(id);
    return hits;
}

using qm::test::TBitArrays;
using qm::test::TBitKey;

TBitArrays ModelBitArrays(const TNotes& aNotes)
{
    TBitArrays arrays;
    for (const auto& [id, note] : aNotes)
        for (int16_t field = 0; id != 0 && field < 3; ++field)
            for (const std::u16string& token : note.FieldTokens(field))
                for (int16_t f : {field, int16_t(-1)})
                {
                    arrays[{uint16_t(id >> 19), token, f}].insert(id & 0x7FFFF);
                    arrays[{uint16_t(0xFFFF), token, f}].insert(id >> 19);
                }
    return arrays;
}

// "notes": ID (the location, up to three segments, NULL for one note), Title (8-bit in code page 1252), Body
// (UTF-16) and Memo (a wide memo). Full-text index "Text" over the three: category separators and lower case,
// into the main token index "Words" and a bit-array token index per field and location with segments and a
// reverse index. No locale on the token indexes: tokens are composed and ordered by code units.
class FulltextModelTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        TDataManipDictionary dict(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"ID", u"", qmtWord32, 0, 0, false);
        fields->AddField(u"Title", u"", qmtNullString, cTitleUnits, 0, false)
            ->AddLocaleDescriptor()
            ->SetLocale(1031);
        fields->AddField(u"Body", u"", qmtWideString, cBodyUnits, 0, false);
        fields->AddField(u"Memo", u"", qmtBlobWideMemo, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        TqmIndexDescriptor* byId = indices->AddIndex(u"ById", 0, idNone);
        static_cast<TqmCompKeyDescriptor*>(byId->KeyDescriptor())->Add(0);
        indices->SetDefaultIndex(byId->Number());
        static_cast<TqmMainIndexTokenKeyDescriptor*>(
            indices->AddIndex(u"Words", 0, idAll, u"", TqmMainIndexTokenKeyDescriptor::StaticClass())
                ->KeyDescriptor())
            ->SetMaxTokenSize(cMaxToken);
        auto* ft = static_cast<TqmFulltextDescriptor*>(dict->CustomDescsDescriptor()->AddCustom(
            qmFulltextDescriptorName, TqmFulltextDescriptor::StaticClass()));
        TqmFulltextIndexDescriptor* index = ft->AddFulltextIndex(u"Text", nullptr, byId->Number());
        for (int32_t field : {cFieldTitle, cFieldBody, cFieldMemo})
            index->AddFieldTokenExtractor(field, u"");
        index->AddTokenFilter(u"", TqmCategorySeparatorTokenFilterDescriptor::StaticClass());
        index->AddTokenFilter(u"Lower", TqmLowercaseLocaleMappingTokenFilterDescriptor::StaticClass());
        static_cast<TqmMainIndexTokenIndexDescriptor*>(
            index->AddTokenIndex(u"Main", TqmMainIndexTokenIndexDescriptor::StaticClass()))
            ->SetMainIndexNumber(indices->GetIndexFromName(u"Words"));
        auto* bits = static_cast<TqmBitArrayTokenIndexDescriptor*>(index->AddTokenIndex(u"Bits"));
        bits->SetMaxTokenSize(cMaxToken);
        bits->SetPerFieldIndex(true);
        bits->SetPerLocationIndex(true);
        bits->SetSegmentIndex(true);
        bits->AddIndex(0);
        bits->AddReverseIndex(0);
        ASSERT_EQ(fDatabase->TableBuild(false, u"notes", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
        OpenCursor();
    }
    void TearDown() override
    {
        CloseCursor();
        DataManipFixture::TearDown();
    }

    void OpenCursor()
    {
        ASSERT_EQ(fDatabase->CursorOpen(fCursor, u"notes", u"", omReadWrite, smShared, 0, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
        fRecord = fCursor->RecordBufferAlloc();
    }
    void CloseCursor()
    {
        if (!fCursor) return;
        fCursor->RecordBufferFree(fRecord);
        qmFreeAndNil(fCursor);
    }
    TqmServerTableCursor* Server() const { return static_cast<TqmServerTableCursor*>(fCursor); }
    TqmFieldsDescriptor* Fields() const { return Server()->Table()->FieldsDescriptor(); }

    // ---- changes through the cursor --------------------------------------------------------------

    void SetText(int32_t aField, const std::optional<std::u16string>& aText)
    {
        if (aText)
            fCursor->SetFieldByIndexAsVariant(fRecord, aField, Variant(*aText));
        else
            Fields()->SetRecordFieldNull(aField, fRecord, true);
    }
    // The memo into the record: NULL, a new BLOB in place of the record's (which the cursor deletes), or
    // (aInPlace) the record's own BLOB rewritten.
    void SetMemo(const std::optional<std::u16string>& aMemo, bool aInPlace)
    {
        TqmFieldsDescriptor* fields = Fields();
        uint8_t* value = fRecord + fields->FieldDescriptor(cFieldMemo)->Offset();
        int64_t blob = 0;
        if (!fields->IsRecordFieldNull(cFieldMemo, fRecord)) std::memcpy(&blob, value, 8);
        if (blob != 0 && aMemo && aInPlace)
        {
            ASSERT_EQ(fCursor->BlobTruncate(cFieldMemo, blob, 0), 0u) << Utf16ToUtf8(test::LastMessage());
        }
        else
        {
            if (blob != 0)
            {
                ASSERT_EQ(fCursor->BlobDelete(cFieldMemo, blob), 0u) << Utf16ToUtf8(test::LastMessage());
            }
            if (!aMemo) return fields->SetRecordFieldNull(cFieldMemo, fRecord, true);
            ASSERT_EQ(fCursor->BlobCreate(cFieldMemo, blob), 0u) << Utf16ToUtf8(test::LastMessage());
        }
        if (!aMemo->empty())
        {
            ASSERT_EQ(fCursor->BlobWrite(cFieldMemo, blob, 0, uint32_t(aMemo->size() * 2), aMemo->data()), 0u)
                << Utf16ToUtf8(test::LastMessage());
        }
        std::memcpy(value, &blob, 8);
        fields->SetRecordFieldNull(cFieldMemo, fRecord, false);
    }
    // The location of a note; 0 stands for NULL.
    void SetId(uint32_t aId)
    {
        if (aId == 0)
            Fields()->SetRecordFieldNull(0, fRecord, true);
        else
            fCursor->SetFieldByIndexAsVariant(fRecord, 0, Variant(unsigned(aId)));
    }
    static uint32_t IdOf(const Variant& aValue) { return aValue.IsNull() ? 0 : uint32_t(aValue.AsInt64()); }

    // Positions the cursor on note aId and reads it into the record buffer.
    void Seek(uint32_t aId)
    {
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
        fCursor->RecordBufferClear(fRecord);
        SetId(aId);
        ASSERT_EQ(fCursor->SetToKey(skaEqualFirst, 1, 0, false, fRecord), 0u) << aId;
        ASSERT_EQ(fCursor->RecordGetNext(qmltNoLock, fRecord), 0u) << aId;
    }
    void CursorInsert(uint32_t aId, const TNote& aNote)
    {
        fCursor->RecordBufferClear(fRecord);
        SetId(aId);
        SetText(cFieldTitle, aNote.Title);
        SetText(cFieldBody, aNote.Body);
        ASSERT_NO_FATAL_FAILURE(SetMemo(aNote.Memo, false));
        ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u) << Utf16ToUtf8(test::LastMessage());
    }
    // Changes what differs between aOld and aNew (the memo rewritten in place at times).
    void CursorModify(uint32_t aId, uint32_t aNewId, const TNote& aOld, const TNote& aNew, bool aInPlace)
    {
        ASSERT_NO_FATAL_FAILURE(Seek(aId));
        if (aNewId != aId) SetId(aNewId);
        if (aNew.Title != aOld.Title) SetText(cFieldTitle, aNew.Title);
        if (aNew.Body != aOld.Body) SetText(cFieldBody, aNew.Body);
        if (aNew.Memo != aOld.Memo)
        {
            ASSERT_NO_FATAL_FAILURE(SetMemo(aNew.Memo, aInPlace));
        }
        ASSERT_EQ(fCursor->RecordModify(fRecord, true), 0u) << Utf16ToUtf8(test::LastMessage());
    }
    void CursorDelete(uint32_t aId)
    {
        ASSERT_NO_FATAL_FAILURE(Seek(aId));
        ASSERT_EQ(fCursor->RecordDelete(nullptr), 0u) << Utf16ToUtf8(test::LastMessage());
    }

    // ---- changes through SQL ---------------------------------------------------------------------

    static TqmSqlParamDesc IdParam(uint32_t aId) { return aId ? Int(int32_t(aId)) : NullOf(qmtInt32); }
    static std::u16string WhereId(uint32_t aId) { return aId ? u" WHERE ID = ?" : u" WHERE ID IS NULL"; }
    static TqmSqlParamDesc TextParam(const std::optional<std::u16string>& aText)
    {
        return aText ? Param(qmtWideString, Variant(*aText)) : NullOf(qmtWideString);
    }
    void SqlRun(const std::u16string& aText, TqmSqlParamList aParams)
    {
        const TRun run = Exec(aText, std::move(aParams));
        fStatements.clear();
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(run.Message);
        EXPECT_EQ(run.RowsAffected, 1) << Utf16ToUtf8(aText);
    }

    // The IDs a SELECT answers, each once.
    std::set<uint32_t> Query(const std::u16string& aText)
    {
        std::set<uint32_t> ids;
        TqmSqlStatement* statement = NewStatement();
        TqmAbstractCursor* cursor = nullptr;
        uint32_t code = statement->Prepare(stQuery, aText, nullptr);
        if (code == 0) code = statement->Exec(cursor, omReadOnly, nullptr);
        if (code != 0)
            ADD_FAILURE() << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(test::LastMessage());
        else
        {
            auto* table =
                qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                        u"result", u"", somReadOnly, false);
            for (bool more = table->First(); more; more = table->Next())
                EXPECT_TRUE(ids.insert(IdOf(table->FieldC(0)->GetValue(nullptr))).second)
                    << "a note came twice: " << Utf16ToUtf8(aText);
            qmFree(table);
        }
        statement->Close();
        return ids;
    }

    // ---- what the indexes hold -------------------------------------------------------------------

    // The notes found through the main token index by a key range: the whole (cut) word, or every
    // token it begins. aOnce: a whole word finds each note once.
    std::set<uint32_t> Search(const std::u16string& aWord, bool aPrefix)
    {
        std::set<uint32_t> found;
        EXPECT_EQ(fCursor->SwitchToIndex(u"Words", -1, false), 0u);
        const std::u16string word = Cut(aWord);
        std::vector<uint8_t> key = qm::test::TokenSearchKey(word, 2 + 2 * size_t(cMaxToken));
        const int32_t partial = aPrefix ? int32_t(word.size()) : 0;
        EXPECT_EQ(fCursor->RangeSet(1, partial, true, key.data(), true, 1, partial, true, key.data(), true),
                  0u);
        EXPECT_EQ(fCursor->SetToBegin(), 0u);
        while (fCursor->RecordGetNext(qmltNoLock, fRecord) == 0)
        {
            const uint32_t id = IdOf(fCursor->GetFieldByIndexAsVariant(fRecord, 0));
            EXPECT_TRUE(found.insert(id).second || aPrefix) << "note " << id << " twice";
        }
        EXPECT_EQ(fCursor->RangeReset(), 0u);
        return found;
    }

    uint32_t WordKeys()
    {
        uint32_t keys = 0;
        const int32_t words =
            Server()->Table()->TableDescriptor()->IndicesDescriptor()->GetIndexFromName(u"Words");
        Server()->Table()->IndicesEngine()->biseGetIndex(words)->GetKeyCount(Server()->GetActiveTrans(),
                                                                             keys);
        return keys;
    }

    TBitArrays BitArrays()
    {
        qm::test::TBitArrayIndex index =
            qm::test::ReadBitArrays(static_cast<TqmFulltextTableEngine*>(Server()->Table()->FulltextEngine()),
                                    Server()->GetActiveTrans());
        // Reversed surrogate pairs keep their halves in order: compare the forward keys' sets only.
        EXPECT_EQ(index.Forward.size(), index.Reverse.size()) << "a reverse key beside each forward one";
        return index.Arrays;
    }

    // The key count; the bit arrays and every word and its prefixes by key range, or aWords of them at
    // random; aQueries random CONTAINS searches.
    void Check(const char* aWhen, std::mt19937& aRandom, size_t aWords, int aQueries)
    {
        SCOPED_TRACE(aWhen);
        size_t keys = 0;
        for (const auto& [id, note] : fNotes)
            keys += note.AllTokens().size();
        ASSERT_EQ(WordKeys(), keys) << "one key per note and distinct token";
        if (aWords == 0)
        {
            ASSERT_EQ(BitArrays(), ModelBitArrays(fNotes));
        }

        std::vector<std::u16string> words = {u"nothing", u"", u"KEY", u"cafe\u0301", u"\U0001F511lock"};
        for (const TWord& word : cWords)
        {
            words.push_back(word.Text);
            words.push_back(Token(word.Text));
        }
        if (aWords != 0)
        {
            std::shuffle(words.begin(), words.end(), aRandom);
            words.resize(std::min(words.size(), aWords));
        }
        for (const std::u16string& word : words)
        {
            const std::set<uint32_t> whole = Search(word, false);
            ASSERT_EQ(whole, Scan(fNotes, {{{word}}})) << Utf16ToUtf8(word);
            for (size_t length = 1; length <= std::min<size_t>(word.size(), 3); ++length)
            {
                const std::u16string prefix = word.substr(0, length);
                ASSERT_EQ(Search(prefix, true), Scan(fNotes, {{{prefix, false, true}}}))
                    << Utf16ToUtf8(prefix);
            }
        }
        for (int i = 0; i < aQueries; ++i)
        {
            std::vector<TTerm> terms(1 + aRandom() % 2);
            for (TTerm& term : terms)
            {
                term.resize(1 + aRandom() % 3);
                for (TFactor& factor : term)
                {
                    std::u16string word = cWords[aRandom() % std::size(cWords)].Text;
                    if (aRandom() % 2) word = Token(word);
                    factor.Prefix = aRandom() % 4 == 0;
                    if (factor.Prefix) word = word.substr(0, 1 + aRandom() % 3);
                    factor.Word = word;
                    factor.Negated = aRandom() % 4 == 0;
                }
            }
            std::u16string text = u"SELECT ID FROM notes WHERE CONTAINS(Words, " + ContainsText(terms) + u")";
            std::set<uint32_t> expected = Scan(fNotes, terms);
            if (aRandom() % 3 == 0)
            {
                // Another factor of the same WHERE restricts the notes found.
                const uint32_t above = aRandom() % (3u << 19);
                text += u" AND ID > " + Number(above);
                std::erase_if(expected, [&](uint32_t aId) { return aId <= above; });
            }
            ASSERT_EQ(Query(text), expected) << Utf16ToUtf8(text);
        }
    }

    // ---- random notes ----------------------------------------------------------------------------

    // Words and separators up to aUnits code units; at times NULL, empty or separators only.
    static std::optional<std::u16string> RandomText(std::mt19937& aRandom, size_t aUnits, size_t aWords,
                                                    bool aLatin)
    {
        switch (aRandom() % 12)
        {
        case 0:
            return std::nullopt;
        case 1:
            return std::u16string();
        case 2:
            return std::u16string(u" ,. ");
        default:
            break;
        }
        const size_t separators = aLatin ? cLatinSeparators : std::size(cSeparators);
        std::u16string text = aRandom() % 4 == 0 ? cSeparators[aRandom() % separators] : u"";
        const size_t words = 1 + aRandom() % aWords;
        for (size_t i = 0; i < words; ++i)
        {
            const TWord* word;
            do
                word = &cWords[aRandom() % std::size(cWords)];
            while (aLatin && !word->Latin);
            std::u16string next = (i ? cSeparators[aRandom() % separators] : u"") + word->Text;
            if (text.size() + next.size() > aUnits) break;
            text += next;
        }
        return text;
    }
    static TNote RandomNote(std::mt19937& aRandom)
    {
        return {RandomText(aRandom, cTitleUnits, 6, true), RandomText(aRandom, cBodyUnits, 10, false),
                RandomText(aRandom, 400, 40, false)};
    }

    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
    TNotes fNotes;
};

// Notes without any word (all texts NULL, or separators only) are not in the token index, so a
// negated first word does not find them either.
TEST_F(FulltextModelTest, ANegatedFirstWordCountsOnlyNotesWithWords)
{
    const std::pair<uint32_t, TNote> notes[] = {{1, {u"Key", u"café", std::nullopt}},
                                                {2, {}},
                                                {3, {u" ,. ", u"\u3000", u"?!"}},
                                                {4, {std::nullopt, u"KEY", u""}}};
    for (const auto& [id, note] : notes)
    {
        ASSERT_NO_FATAL_FAILURE(CursorInsert(id, note));
        fNotes[id] = note;
    }
    struct Case
    {
        std::vector<TTerm> Terms;
        std::set<uint32_t> Ids;
    };
    const Case cases[] = {
        {{{{u"key", true}}}, {}},
        {{{{u"nothing", true}}}, {1, 4}},
        {{{{u"key", true}}, {{u"café"}}}, {1}},
        {{{{u"ca", true, true}, {u"key", true}}}, {}},
        {{{{u"key"}, {u"café", true}}}, {4}},
    };
    for (const Case& c : cases)
    {
        const std::u16string text =
            u"SELECT ID FROM notes WHERE CONTAINS(Words, " + ContainsText(c.Terms) + u")";
        EXPECT_EQ(Query(text), c.Ids) << Utf16ToUtf8(text);
        EXPECT_EQ(Scan(fNotes, c.Terms), c.Ids) << "the model agrees: " << Utf16ToUtf8(text);
    }
}

// Maintenance that copies or reopens the table keeps every token key and bit array.
TEST_F(FulltextModelTest, MaintenanceKeepsTheTokenKeysAndBitArrays)
{
    struct Case
    {
        const char* Name;
        std::function<void()> Run;
    };
    auto task = [&](const std::function<uint32_t(TqmAbstractTaskInfo*&)>& aStart)
    {
        CloseCursor();
        TqmAbstractTaskInfo* task = nullptr;
        ASSERT_EQ(aStart(task), 0u) << Utf16ToUtf8(test::LastMessage());
        const TqmTaskStatus status = test::WaitForTask(task);
        qmFree(task);
        EXPECT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
        OpenCursor();
    };
    const Case cases[] = {
        {"pack", [&]
         { task([&](TqmAbstractTaskInfo*& aTask) { return fDatabase->TablePack(u"notes", u"", aTask); }); }},
        {"index rebuild",
         [&]
         {
             task([&](TqmAbstractTaskInfo*& aTask)
                  { return fDatabase->TableRebuildIndex(u"notes", u"", u"ById", -1, aTask); });
         }},
        {"reopen",
         [&]
         {
             CloseCursor();
             Reopen();
             OpenCursor();
         }},
    };
    std::mt19937 random(5);
    uint32_t id = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const TNote note{u"Key café", u"naïve 鍵", u"e-mail abcdefg\U0001F511x"};
        ASSERT_NO_FATAL_FAILURE(CursorInsert(id, note));
        fNotes[id] = note;
        id += 1u << 19;
        ASSERT_NO_FATAL_FAILURE(c.Run());
        ASSERT_NO_FATAL_FAILURE(Check(c.Name, random, 0, 0));
        EXPECT_EQ(Search(u"key", false).size(), fNotes.size());
    }
}

TEST_F(FulltextModelTest, SearchesKeysAndBitArraysFollowRandomChangesTransactionsAndMaintenance)
{
    const uint32_t seed = test::TestSeed(20261217);
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    auto newId = [&]
    {
        // Now and then the one note without a location.
        if (random() % 16 == 0 && !fNotes.count(0)) return 0u;
        for (;;)
            if (const uint32_t id = 1 + random() % (3u << 19); !fNotes.count(id)) return id;
    };
    auto someId = [&] { return std::next(fNotes.begin(), long(random() % fNotes.size()))->first; };
    std::optional<TNotes> before; // the notes when the running transaction started

    const int steps = 120 * test::ScaledRounds();
    for (int step = 0; step < steps; ++step)
    {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const unsigned kind = random() % 100;
        const bool viaSql = random() % 3 == 0;
        // After the steps that end a transaction or touch the whole table, every search.
        const bool thorough = kind >= 80 && !(kind < 90 && !before);
        if (kind < 30 || fNotes.empty())
        {
            const uint32_t id = newId();
            const TNote note = RandomNote(random);
            if (viaSql)
                ASSERT_NO_FATAL_FAILURE(
                    SqlRun(u"INSERT INTO notes (ID, Title, Body, Memo) VALUES (?, ?, ?, ?)",
                           {IdParam(id), TextParam(note.Title), TextParam(note.Body), TextParam(note.Memo)}));
            else
                ASSERT_NO_FATAL_FAILURE(CursorInsert(id, note));
            fNotes[id] = note;
        }
        else if (kind < 65)
        {
            const uint32_t id = someId();
            const TNote old = fNotes[id];
            // One or all three texts change; now and then the note moves to another location.
            const TNote other = RandomNote(random);
            const unsigned change = random() % 4;
            const TNote note{change % 3 == 0 ? other.Title : old.Title,
                             change % 2 == 1 ? other.Body : old.Body, change >= 2 ? other.Memo : old.Memo};
            const uint32_t target = random() % 5 == 0 ? newId() : id;
            if (viaSql)
            {
                TqmSqlParamList params = {IdParam(target), TextParam(note.Title), TextParam(note.Body),
                                          TextParam(note.Memo)};
                if (id) params.push_back(IdParam(id));
                ASSERT_NO_FATAL_FAILURE(
                    SqlRun(u"UPDATE notes SET ID = ?, Title = ?, Body = ?, Memo = ?" + WhereId(id), params));
            }
            else
                ASSERT_NO_FATAL_FAILURE(CursorModify(id, target, old, note, random() % 2 == 0));
            fNotes.erase(id);
            fNotes[target] = note;
        }
        else if (kind < 80)
        {
            const uint32_t id = someId();
            if (viaSql)
                ASSERT_NO_FATAL_FAILURE(SqlRun(u"DELETE FROM notes" + WhereId(id),
                                               id ? TqmSqlParamList{IdParam(id)} : TqmSqlParamList{}));
            else
                ASSERT_NO_FATAL_FAILURE(CursorDelete(id));
            fNotes.erase(id);
        }
        else if (kind < 90)
        {
            // A transaction starts, or the running one ends.
            if (!before)
            {
                ASSERT_EQ(fDatabase->TransactionStart(false, false), 0u) << Utf16ToUtf8(test::LastMessage());
                before = fNotes;
            }
            else if (random() % 2)
            {
                ASSERT_EQ(fDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(test::LastMessage());
                before.reset();
            }
            else
            {
                ASSERT_EQ(fDatabase->TransactionRollback(), 0u) << Utf16ToUtf8(test::LastMessage());
                fNotes = *std::exchange(before, std::nullopt);
            }
        }
        else if (kind < 92)
        {
            if (before || random() % 2)
            {
                // The cursor's view: through the location index, every note.
                ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
                ASSERT_EQ(fCursor->DeleteRecords(), 0u) << Utf16ToUtf8(test::LastMessage());
            }
            else
            {
                CloseCursor();
                fStatements.clear();
                ASSERT_EQ(fDatabase->TableEmpty(u"notes", u""), 0u) << Utf16ToUtf8(test::LastMessage());
                ASSERT_NO_FATAL_FAILURE(OpenCursor());
            }
            fNotes.clear();
        }
        else if (before)
            continue;
        else if (kind < 95)
        {
            CloseCursor();
            fStatements.clear();
            TqmAbstractTaskInfo* task = nullptr;
            ASSERT_EQ(fDatabase->TablePack(u"notes", u"", task), 0u) << Utf16ToUtf8(test::LastMessage());
            const TqmTaskStatus status = test::WaitForTask(task);
            qmFree(task);
            ASSERT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
            ASSERT_NO_FATAL_FAILURE(OpenCursor());
        }
        else if (kind < 97)
        {
            CloseCursor();
            fStatements.clear();
            TqmAbstractTaskInfo* task = nullptr;
            // Token keys are not made from records: that index cannot be rebuilt.
            EXPECT_EQ(fDatabase->TableRebuildIndex(u"notes", u"", u"Words", -1, task), 12289u);
            EXPECT_EQ(task, nullptr);
            ASSERT_EQ(fDatabase->TableRebuildIndex(u"notes", u"", u"ById", -1, task), 0u)
                << Utf16ToUtf8(test::LastMessage());
            const TqmTaskStatus status = test::WaitForTask(task);
            qmFree(task);
            ASSERT_EQ(status.tsErrorCode, 0u) << Utf16ToUtf8(status.tsErrorMessage);
            ASSERT_NO_FATAL_FAILURE(OpenCursor());
        }
        else
        {
            CloseCursor();
            Reopen();
            ASSERT_NO_FATAL_FAILURE(OpenCursor());
        }
        ASSERT_NO_FATAL_FAILURE(Check("after a step", random, thorough ? 0 : 8, thorough ? 6 : 1));
    }
    if (before)
    {
        ASSERT_EQ(fDatabase->TransactionCommit(), 0u);
    }
    ASSERT_NO_FATAL_FAILURE(Check("at the end", random, 0, 40));
}

} // namespace
} // namespace qm::sqltest
