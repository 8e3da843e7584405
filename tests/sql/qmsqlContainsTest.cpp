// CONTAINS over a full-text-indexed table of Japanese and English documents built through the server
// engine: words, AND, NOT, OR, prefixes and other WHERE factors against a brute-force scan of a model
// of the documents, after inserts, modifications and deletes; words and prefixes longer than a token;
// the errors; and the reference sets the search combines.

#include "SqlDataManipTestSupport.h"
#include "SqlFulltextTestSupport.h"

#include "sql/qmsqlRefNrSet.h"

#include <map>
#include <random>
#include <set>

namespace qm::sqltest
{
namespace
{

// Used twice, and the two must agree: SetUp builds the full-text dictionary with it, and Cut
// shortens the model's words to it. It counts UTF-16 units, not characters.
constexpr int32_t cMaxToken = 12;

// Words of the documents; some are longer than a token, one with a surrogate pair across the cut.
const std::u16string cWords[] = {u"security",
                                 u"secure",
                                 u"cipher",
                                 u"cipherkey",
                                 u"key",
                                 u"keys",
                                 u"firewall",
                                 u"audit",
                                 u"auditor",
                                 u"internationalization",
                                 u"internationally",
                                 u"暗号",
                                 u"暗号化",
                                 u"情報",
                                 u"情報セキュリティマネジメント",
                                 u"情報セキュリティ",
                                 u"認証",
                                 u"鍵",
                                 u"監査",
                                 u"監査ログ",
                                 u"ネットワーク",
                                 u"abcdefghijk\U0001F511lock"};

// Keeps the docs table and an in-memory copy of it side by side. A change goes to the server first
// and to fDocs once accepted; a check then renders one list of terms both as SQL for Query and as
// input for Scan, and compares the two sets of IDs.
class ContainsTest : public DataManipFixture
{
  protected:
    void SetUp() override
    {
        DataManipFixture::SetUp();
        TDocsDictionary dict = NewDocsDictionary(cMaxToken);
        // The base fixture must be set up first, since the table is built in its database. A fatal
        // failure here keeps the test body from running without a table.
        ASSERT_EQ(fDatabase->TableBuild(false, u"docs", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(test::LastMessage());
    }

    // The tests fill this by position as Kind, Title, Body, so the order of the fields matters.
    struct Doc
    {
        int32_t Kind = 0;
        std::u16string Title, Body;
    };

    static std::u16string RandomText(std::mt19937& aRandom, size_t aMaxWords)
    {
        static const std::u16string separators[] = {u" ", u"  ", u"、", u"。", u", ", u"\u3000"};
        std::u16string text;
        // Zero words is a possible outcome, so a document may have an empty title, an empty body
        // or both. Scan has a rule for the last case.
        const size_t words = aRandom() % (aMaxWords + 1);
        for (size_t i = 0; i < words; ++i)
        {
            std::u16string word = cWords[aRandom() % std::size(cWords)];
            // Some in capitals: the index keeps them lower-cased.
            if (aRandom() % 4 == 0)
                for (char16_t& c : word)
                    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
            // A separator goes only between words. Each character used here must also be in the
            // list Tokens splits on, or the model would join two words into one.
            if (i > 0) text += separators[aRandom() % std::size(separators)];
            text += word;
        }
        return text;
    }
    // The token a word is indexed under: lower-cased and cut to the token size, a surrogate pair kept
    // whole.
    static std::u16string Cut(std::u16string aWord)
    {
        for (char16_t& c : aWord)
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
        // With a limit of 12, "internationally" (15 units) becomes "internationa", while
        // "security" (8) stays whole.
        size_t length = std::min(aWord.size(), size_t(cMaxToken));
        // The cut drops a high surrogate whose partner would fall outside. In
        // "abcdefghijk\U0001F511lock" the pair takes units 11 and 12, so a cut at 12 would keep
        // half of it; the length drops to 11 and the token is "abcdefghijk". The first test, for a
        // word that was really shortened, leaves uncut words alone.
        if (length < aWord.size() && length > 0 && aWord[length - 1] >= 0xD800 && aWord[length - 1] <= 0xDBFF)
            --length;
        return aWord.substr(0, length);
    }
    static std::set<std::u16string> Tokens(const Doc& aDoc)
    {
        std::set<std::u16string> tokens;
        // Title and Body feed one set, as the index Words is searched without naming a column.
        // Each text ends with its own flush, so the last word of the title never runs into the
        // first of the body.
        for (const std::u16string* text : {&aDoc.Title, &aDoc.Body})
        {
            std::u16string word;
            auto flush = [&]
            {
                // Two separators in a row, as in ", " or a double space, leave an empty word
                // between them, which must not become a token: an empty document has to end up
                // with no tokens at all.
                if (!word.empty()) tokens.insert(Cut(word));
                word.clear();
            };
            for (char16_t c : *text)
                std::u16string_view(u" 、。,\u3000").find(c) != std::u16string_view::npos ? flush()
                                                                                          : void(word += c);
            flush();
        }
        return tokens;
    }

    // The model's answer: factors (word, negated, prefix) ANDed per term, terms ORed, and Kind.
    struct Factor
    {
        std::u16string Word;
        bool Negated = false;
        bool Prefix = false;
    };
    using Term = std::vector<Factor>;
    // Works out the expected IDs without the index by testing each document's tokens against each
    // term. The default aKind of -1 means any Kind; the values in use start at 0.
    std::set<uint32_t> Scan(const std::vector<Term>& aTerms, int32_t aKind = -1) const
    {
        std::set<uint32_t> hits;
        for (const auto& [id, doc] : fDocs)
        {
            const std::set<std::u16string> tokens = Tokens(doc);
            // A negated first factor counts only documents the index holds at all.
            bool any = false;
            for (const Term& term : aTerms)
            {
                bool all = true;
                for (const Factor& f : term)
                {
                    // The search word gets the same cut as the document's words. Otherwise
                    // "internationalization" could never equal its own token "internationa".
                    const std::u16string word = Cut(f.Word);
                    bool holds = false;
                    for (const std::u16string& token : tokens)
                        holds = holds || (f.Prefix ? token.starts_with(word) : token == word);
                    // A plain factor needs a match and a negated one needs none: holds = true with
                    // Negated = true gives false and fails the whole term.
                    all = all && holds != f.Negated;
                }
                // Without the test for tokens, a term of only NOT 'key' would count a document
                // with empty title and body, for which the index has no entry.
                any = any || (all && !tokens.empty());
            }
            if (any && (aKind < 0 || doc.Kind == aKind)) hits.insert(id);
        }
        return hits;
    }
    // Writes the terms as a search phrase without parentheses, so it depends on AND binding
    // tighter than OR. The terms {cipher prefix, not audit} and {鍵} become STARTS WITH 'cipher'
    // AND NOT 'audit' OR '鍵'. Words are quoted as they are, so they must not contain an
    // apostrophe.
    static std::u16string Text(const std::vector<Term>& aTerms)
    {
        std::u16string text;
        for (const Term& term : aTerms)
        {
            if (!text.empty()) text += u" OR ";
            for (size_t i = 0; i < term.size(); ++i)
                text += std::u16string(i ? u" AND " : u"") + (term[i].Negated ? u"NOT " : u"") +
                        (term[i].Prefix ? u"STARTS WITH " : u"") + u"'" + term[i].Word + u"'";
        }
        return text;
    }

    // The IDs a SELECT answers; a failure gives its message in aMessage.
    std::set<uint32_t> Query(const std::u16string& aText, std::u16string* aMessage = nullptr)
    {
        std::set<uint32_t> ids;
        TqmSqlStatement* statement = NewStatement();
        TqmMemoryStream reply;
        TqmAbstractCursor* cursor = nullptr;
        uint32_t code = statement->Prepare(stQuery, aText, &reply);
        // Runs only if Prepare succeeded; either way code keeps the first failure.
        if (code == 0) code = statement->Exec(cursor, omReadOnly, &reply);
        if (code != 0)
        {
            if (aMessage)
                *aMessage = test::LastMessage();
            else
                ADD_FAILURE() << Utf16ToUtf8(aText) << ": " << Utf16ToUtf8(test::LastMessage());
        }
        else
        {
            auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
            auto* table =
                qmNew<TqmSqlTableProxy>(nullptr, fProxy, sqlCursor, u"result", u"", somReadOnly, false);
            // A set alone would hide a row returned twice, for example a document that satisfies
            // both sides of an OR, so the result of each insert is checked.
            for (bool more = table->First(); more; more = table->Next())
                EXPECT_TRUE(ids.insert(uint32_t(table->FieldC(0)->GetValue(nullptr).AsInt64())).second)
                    << "a document came twice: " << Utf16ToUtf8(aText);
            // The proxy reads through the statement's cursor, so it is freed before the statement
            // is closed.
            qmFree(table);
        }
        statement->Close();
        return ids;
    }

    // The model takes the document only after the server accepted it. ASSERT_EQ returns from this
    // method alone, so a caller carries on after a failure.
    void Insert(uint32_t aId, const Doc& aDoc)
    {
        const TRun run = Exec(u"INSERT INTO docs (ID, Kind, Title, Body) VALUES (" + IntText(aId) + u", " +
                              IntText(aDoc.Kind) + u", '" + aDoc.Title + u"', '" + aDoc.Body + u"')");
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        fDocs[aId] = aDoc;
    }
    static std::u16string IntText(int64_t aValue) { return Utf8ToUtf16(std::to_string(aValue)); }

    void CheckAgainstModel(const char* aWhen)
    {
        SCOPED_TRACE(aWhen);
        // The braces nest as terms joined by OR, factors joined by AND, then Word, Negated,
        // Prefix. So {{{a}, {b}}} is a AND b, while {{{a}}, {{b}}} is a OR b.
        std::vector<std::vector<Term>> searches;
        for (const std::u16string& word : cWords)
        {
            searches.push_back({{{word}}});
            // Three units at most: "sec" reaches both "security" and "secure", while for words as
            // short as "鍵" the prefix is the whole word.
            searches.push_back({{{word.substr(0, 3), false, true}}});
            searches.push_back({{{word, true}}});
        }
        // Not among cWords, so no document holds it and both sides must come out empty.
        searches.push_back({{{u"nothing"}}});
        searches.push_back({{{u"key"}, {u"security"}}});
        searches.push_back({{{u"暗号"}, {u"key", true}}});
        searches.push_back({{{u"監査", true}, {u"情", false, true}}});
        searches.push_back({{{u"key"}}, {{u"暗号化"}}});
        searches.push_back({{{u"cipher", false, true}, {u"audit", true}}, {{u"鍵"}}});
        // Longer than a token: the word and the prefix are cut as the index cuts its words.
        searches.push_back({{{u"internationalization"}}});
        // No document holds this word, yet its cut "internationa" matches the token of
        // "internationalization" and of "internationally".
        searches.push_back({{{u"internationalizing", false, true}}});
        searches.push_back({{{u"情報セキュリティマネジメント"}}});
        searches.push_back({{{u"abcdefghijk\U0001F511lock"}}});
        for (const auto& terms : searches)
        {
            const std::u16string text = u"SELECT ID FROM docs WHERE CONTAINS(Words, " + Text(terms) + u")";
            ASSERT_EQ(Query(text), Scan(terms)) << Utf16ToUtf8(text);
        }
        // Covers the three values that random() % 3 gives. ID > 0 holds for each document and
        // changes no answer; it puts an ordinary condition on the other side of CONTAINS.
        for (int32_t kind = 0; kind < 3; ++kind)
        {
            const std::vector<Term> terms = {{{u"key", false, true}}};
            const std::u16string text = u"SELECT ID FROM docs WHERE Kind = " + IntText(kind) +
                                        u" AND CONTAINS(Words, " + Text(terms) + u") AND ID > 0";
            ASSERT_EQ(Query(text), Scan(terms, kind)) << Utf16ToUtf8(text);
        }
    }

    // The expected content of the table by ID. Any statement that changes docs must be mirrored
    // here before the next CheckAgainstModel.
    std::map<uint32_t, Doc> fDocs;
};

TEST_F(ContainsTest, SearchesEqualABruteForceScanAsDocumentsChange)
{
    // A fixed seed gives the same documents on each run. The braced lists below evaluate left to
    // right, so the order of the random draws is fixed as well.
    std::mt19937 random(62);
    for (uint32_t id = 1; id <= 60; ++id)
        Insert(id, {int32_t(random() % 3), RandomText(random, 3), RandomText(random, 8)});
    CheckAgainstModel("after inserts");

    // Replaces 20 documents (2, 5, ... 59). The old words must stop matching as well as the new
    // ones start, which the comparison of whole sets shows.
    for (uint32_t id = 2; id <= 60; id += 3)
    {
        Doc doc{int32_t(random() % 3), RandomText(random, 3), RandomText(random, 8)};
        const TRun run = Exec(u"UPDATE docs SET Kind = " + IntText(doc.Kind) + u", Title = '" + doc.Title +
                              u"', Body = '" + doc.Body + u"' WHERE ID = " + IntText(id));
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        fDocs[id] = doc;
    }
    CheckAgainstModel("after modifications");

    // Removes 15 documents (1, 5, ... 57). Of these 5, 17, 29, 41 and 53 were also modified above,
    // so deletion is tried on both fresh and rewritten entries.
    for (uint32_t id = 1; id <= 60; id += 4)
    {
        const TRun run = Exec(u"DELETE FROM docs WHERE ID = " + IntText(id));
        ASSERT_EQ(run.Code, 0u) << Utf16ToUtf8(run.Message);
        fDocs.erase(id);
    }
    CheckAgainstModel("after deletes");
}

TEST_F(ContainsTest, AWordLongerThanATokenFindsTheDocumentsThatHoldIt)
{
    Insert(1, {0, u"Internationalization", u"情報セキュリティマネジメント 試験"});
    Insert(2, {0, u"internal", u"情報"});
    Insert(3, {0, u"x", u"abcdefghijk\U0001F511lock"});
    EXPECT_EQ(Query(u"SELECT ID FROM docs WHERE CONTAINS(Words, 'internationalization')"),
              (std::set<uint32_t>{1}));
    // The prefix has 15 units and is cut to "internationa". That equals the token of document 1
    // but does not begin "internal", so document 2 stays out; the shorter 'intern' below finds
    // both.
    EXPECT_EQ(Query(u"SELECT ID FROM docs WHERE CONTAINS(Words, STARTS WITH 'internationaliz')"),
              (std::set<uint32_t>{1}));
    EXPECT_EQ(Query(u"SELECT ID FROM docs WHERE CONTAINS(Words, STARTS WITH 'intern')"),
              (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(Query(u"SELECT ID FROM docs WHERE CONTAINS(Words, '情報セキュリティマネジメント')"),
              (std::set<uint32_t>{1}));
    EXPECT_EQ(Query(u"SELECT ID FROM docs WHERE CONTAINS(Words, 'abcdefghijk\U0001F511lock')"),
              (std::set<uint32_t>{3}));
}

TEST_F(ContainsTest, TheSearchRefusesWhatItCannotAnswer)
{
    Insert(1, {0, u"key", u"暗号"});
    struct Case
    {
        const char16_t* text;
        const char16_t* message;
    };
    const Case cases[] = {
        {u"SELECT ID FROM docs WHERE CONTAINS(ById, 'key')",
         u"The index \"ById\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
         u"clause"},
        {u"SELECT ID FROM docs WHERE CONTAINS(Words, 'key') OR ID = 1",
         u"Combining the result of a CONTAINS phrases using OR is currently not supported"},
        {u"SELECT d.ID FROM docs d, t WHERE CONTAINS(Words, 'key')",
         u"CONTAINS search on multi-table queries is not currently supported"},
    };
    for (const Case& c : cases)
    {
        std::u16string message;
        // An empty set alone proves little, as a query without hits gives one too. If the
        // statement were accepted, message would stay empty and the next check would fail.
        EXPECT_TRUE(Query(c.text, &message).empty());
        EXPECT_NE(message.find(c.message), std::u16string::npos) << Utf16ToUtf8(message);
    }

    // A prepared statement answers, or refuses, alike on every run.
    const Case reruns[] = {cases[2], {u"SELECT ID FROM docs WHERE CONTAINS(Words, 'key')", nullptr}};
    for (const Case& c : reruns)
    {
        TqmSqlStatement* statement = NewStatement();
        // Must succeed for the refused text too: the multi-table refusal is expected from Exec, on
        // both runs.
        ASSERT_EQ(statement->Prepare(stQuery, c.text, nullptr), 0u) << Utf16ToUtf8(c.text);
        for (int run = 0; run < 2; ++run)
        {
            TqmAbstractCursor* cursor = nullptr;
            const uint32_t code = statement->Exec(cursor, omReadOnly, nullptr);
            if (c.message)
            {
                EXPECT_NE(code, 0u) << Utf16ToUtf8(c.text) << " run " << run;
                EXPECT_NE(test::LastMessage().find(c.message), std::u16string::npos)
                    << Utf16ToUtf8(test::LastMessage());
                continue;
            }
            ASSERT_EQ(code, 0u) << Utf16ToUtf8(test::LastMessage());
            auto* table =
                qmNew<TqmSqlTableProxy>(nullptr, fProxy, dynamic_cast<TqmSqlAbstractCursor*>(cursor),
                                        u"result", u"", somReadOnly, false);
            // A vector rather than a set, so a second run that returned the document twice would
            // show.
            std::vector<int64_t> ids;
            for (bool more = table->First(); more; more = table->Next())
                ids.push_back(table->FieldC(0)->GetValue(nullptr).AsInt64());
            qmFree(table);
            EXPECT_EQ(ids, std::vector<int64_t>{1}) << "run " << run;
        }
        statement->Close();
    }
}

TEST(SqlRefNrSetTest, SetsKeepEachReferenceOnceAndCombine)
{
    TqmSqlRefNrSet a, b;
    a.Add(5);
    a.Add(16386);
    a.Add(5);
    EXPECT_EQ(a.Count(), 2) << "5 and 16386 share a bucket, each once";
    // Adds 7, 14, ... 21000. Neither 5 nor 16386 is a multiple of 7, so adding a below brings
    // exactly two new entries, 3002 in all.
    for (int64_t i = 1; i <= 3000; ++i)
        b.Add(i * 7);
    EXPECT_EQ(b.Count(), 3000) << "more entries than one pool page";
    b.Add(a);
    EXPECT_TRUE(b.Exists(16386));
    TqmSqlRefNrSet c;
    c.Add(b);
    // With false the set keeps what it shares with a, so 3002 entries shrink to 2. With true, as
    // for b below, it drops the shared ones and 3002 become 3000. c had to be filled from b before
    // b was reduced.
    c.Intersect(a, false);
    EXPECT_EQ(c.Count(), 2);
    b.Intersect(a, true);
    EXPECT_EQ(b.Count(), 3000) << "5 and 16386 go";
    EXPECT_FALSE(b.Exists(5));
    std::set<int64_t> seen;
    c.Iterate([&](int64_t aRef, void*) { seen.insert(aRef); }, nullptr);
    EXPECT_EQ(seen, (std::set<int64_t>{5, 16386}));
    c.Clear();
    EXPECT_EQ(c.Count(), 0);
}

} // namespace
} // namespace qm::sqltest
