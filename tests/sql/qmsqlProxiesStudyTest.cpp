// The proxies on the study tables, made and filled with generated study data through the client
// components: the question table and its nested history open by name, iterate, range, read memos and
// images, change rows, and copy into a result table with their BLOBs linked.

#include "SqlProxyTestSupport.h"

#include "client/qmdbDatabase.h"
#include "client/qmdbSession.h"
#include "client/qmdbTable.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "study/StudyData.h"
#include "study/StudySchema.h"

namespace qm::sqltest
{
namespace
{

// Component made with qmNew and released through TFreeObject instead of a plain delete.
template <class T> using TOwnedComponent = std::unique_ptr<T, TFreeObject>;

// Gives each test two routes to the same tables under /study: the client components in
// fClientDatabase and the SQL proxy fStudy. The two run in separate sessions on one engine, so a
// value read by one route can be checked against the other.
class StudyProxyTest : public ProxyTest
{
  protected:
    void SetUp() override
    {
        // The base class goes first, because the file system, engine and session used below are
        // inherited from it.
        ProxyTest::SetUp();
        fFs.CreateDirectory(u"/study/");
        fClientSession.reset(qmNew<TqmSession>(nullptr));
        fClientSession->SetName(u"qmSession1");
        fClientSession->SetServerEngine(fEngine);
        fClientDatabase.reset(qmNew<TqmDatabase>(nullptr));
        fClientDatabase->SetName(u"qmDatabase1");
        fClientDatabase->SetSession(fClientSession.get());
        fClientDatabase->SetAliasPath(u"/study");
        study::CreateStudyTables(*fClientDatabase);
        // The first two counts come back as the record counts that the tests expect, so they are
        // named constants and not literals.
        study::GenerateStudyData(*fClientDatabase, 48, {cQuestions, cAnswers, 12});
        TqmAbstractDatabase* database = nullptr;
        // Opened shared, because the client database keeps working on the same directory. A failed
        // ASSERT leaves SetUp at this point and the test body is not run.
        ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", u"/study/", nullptr, omReadWrite, smShared, 0),
                  0u);
        fStudy = AcquireDatabaseProxy(database, 1041, dmDisabled);
    }
    void TearDown() override
    {
        // Taken down in reverse order of SetUp: the proxy, then the client database, then the
        // session it is attached to, and last the base class with the engine.
        ReleaseDatabaseProxy(fStudy);
        fClientDatabase.reset();
        fClientSession.reset();
        ProxyTest::TearDown();
    }
    TTable OpenStudy(const std::u16string& aName)
    {
        // The returned TTable takes over the proxy. Write access is shared, so ClientColumn can
        // open the same table while a test still holds it here.
        return TTable(fStudy->TableByName(nullptr, u"", aName, u"", somWriteShared, true, u""));
    }
    // A field of every row of a client table, in its reading order.
    std::u16string ClientColumn(const std::u16string& aTable, const std::u16string& aField)
    {
        // A new component is opened on each call and closed on return, so the result shows what is
        // stored now and not rows kept from an earlier call.
        TOwnedComponent<TqmTable> table(qmNew<TqmTable>(nullptr));
        table->SetDatabase(fClientDatabase.get());
        table->SetTableName(aTable);
        table->Open();
        // Values are joined as "1,2,3". The comma depends on the text gathered so far being
        // non-empty, so empty values at the very start leave no comma: "", "", "a" gives "a".
        std::u16string all;
        for (table->First(); !table->Eof(); table->Next())
            all += (all.empty() ? u"" : u",") + table->FieldByName(aField)->AsString();
        return all;
    }

    static constexpr int32_t cQuestions = 40;
    static constexpr int32_t cAnswers = 300;
    TOwnedComponent<TqmSession> fClientSession;
    TOwnedComponent<TqmDatabase> fClientDatabase;
    TqmSqlDatabaseProxy* fStudy = nullptr;
};

// All steps share one open question table. Each range is therefore cleared before the next step
// reads the whole table.
TEST_F(StudyProxyTest, StudyTablesThroughTheProxies)
{
    TTable questions = OpenStudy(study::cQuestionTable);
    TTable answers = OpenStudy(study::cAnswerTable);
    ASSERT_TRUE(questions && answers);
    EXPECT_EQ(questions->GetRecordCount(), uint32_t(cQuestions));
    EXPECT_EQ(answers->GetRecordCount(), uint32_t(cAnswers));
    // Comparing the joined strings checks the order of the rows as well as their values.
    EXPECT_EQ(Column(*answers, u"ID"), ClientColumn(study::cAnswerTable, u"ID")) << "insertion order";
    // Without an index there is no key order that could hide a wrong insertion order above.
    EXPECT_EQ(answers->GetIndexCount(), 0);

    // A range of ids on the question table's key.
    questions->SetIndex(study::cIdIndex);
    const Variant low[] = {Variant(11)};
    const Variant high[] = {Variant(15)};
    // Both bounds belong to the range: 11 to 15 gives five rows, not three.
    questions->SetRange(low, high, 1, 1, true, true, 0);
    EXPECT_EQ(Column(*questions, u"id"), u"11,12,13,14,15");
    // With the range left on, the memo columns below would hold 5 values against the client's 40.
    // The index is not set again, and SetRange1 further down relies on it.
    questions->ClearRange();

    // Memos read as the client components read them, and the images of the questions that have one.
    for (const char16_t* memo : {u"quest_state", u"EXPLAIN_STATE", u"point"})
        EXPECT_EQ(Column(*questions, memo), ClientColumn(study::cQuestionTable, memo)) << Utf16ToUtf8(memo);
    int32_t images = 0;
    for (bool more = questions->First(); more; more = questions->Next())
    {
        // Questions without an image give NULL and are skipped before AsBytes.
        const Variant figure = Value(*questions, u"quest_fig");
        if (figure.IsNull()) continue;
        ++images;
        const std::vector<uint8_t> png = figure.AsBytes();
        // Must stop the test on failure, since the iterators up to begin() + 4 below need that
        // many bytes.
        ASSERT_GT(png.size(), 8u);
        // A PNG file starts with one non-letter byte followed by the letters PNG, so bytes 1 to 3
        // are compared.
        EXPECT_EQ(std::vector<uint8_t>(png.begin() + 1, png.begin() + 4),
                  (std::vector<uint8_t>{'P', 'N', 'G'}));
    }
    // Guards against a loop that skipped every row and so checked nothing.
    EXPECT_GT(images, 0);

    // A change through the proxy is what the client components read.
    questions->SetRange1(Variant(7));
    ASSERT_TRUE(questions->First());
    questions->FieldByName(u"ckmark")->SetValue(Variant(u"\u25C6"), false, false);
    questions->FieldByName(u"point")->SetValue(Variant(u"\u8981\u70B9"), false, false);
    // Both field values are set on the current row first; Update then writes them together.
    ASSERT_EQ(questions->Update(), 0u);
    questions->ClearRange();
    // Read through a freshly opened client table, so the mark must come from the stored row and
    // not from the proxy's own record.
    const std::u16string marks = ClientColumn(study::cQuestionTable, u"ckmark");
    EXPECT_NE(marks.find(u"\u25C6"), std::u16string::npos);
}

// Questions copied into a result table with their BLOBs linked, read back equal.
TEST_F(StudyProxyTest, QuestionsCopyIntoAResultTable)
{
    TTable questions = OpenStudy(study::cQuestionTable);
    // The result table gets its layout from the source, so field i means the same column in both.
    // The copier's pairing by position depends on that.
    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> layout(questions->ExtractFieldDef());
    TTable result(fStudy->CreateTemporaryTableWithoutIndex(nullptr, layout.get()));
    // The copier is bound to the field objects once. Each Execute then copies whatever row the two
    // tables stand on.
    std::unique_ptr<TqmSqlRecordCopier, TFreeObject> copier(qmNew<TqmSqlRecordCopier>(false, false));
    for (int32_t i = 0; i < questions->FieldCount(); ++i)
        copier->Add(questions->FieldC(i), result->FieldC(i));
    ASSERT_EQ(fStudy->StartTransaction(false, false, false), 0u);
    // One batch spans all inserts and is ended before the transaction commits.
    result->BeginBatchPostMode();
    for (bool more = questions->First(); more; more = questions->Next())
    {
        // Insert opens the new row, Execute fills it from the current question, and Post stores
        // it; the copier needs the new row to be there.
        result->Insert();
        copier->Execute();
        result->Post(false);
    }
    result->EndBatchPostMode(false);
    fStudy->Commit();
    // Reads as an implication: a copier that copies whole records must also report BLOB fields,
    // because this table has them.
    EXPECT_TRUE(copier->ContainsBLOBFields() || !copier->CopiesWholeRecord());
    // Equal counts are needed for the loop below, which steps both tables together and stops at
    // the first one that ends.
    ASSERT_EQ(result->GetRecordCount(), uint32_t(cQuestions));
    ASSERT_TRUE(questions->First());
    ASSERT_TRUE(result->First());
    do
    {
        for (int32_t i = 0; i < questions->FieldCount(); ++i)
        {
            const std::u16string name = questions->FieldC(i)->Name();
            const Variant original = Value(*questions, name);
            const Variant copied = Value(*result, name);
            // Array values, such as images, are compared byte by byte; everything else is compared
            // as text, which also covers NULL.
            if (original.IsArray())
                EXPECT_EQ(copied.AsBytes(), original.AsBytes()) << Utf16ToUtf8(name);
            else
                EXPECT_EQ(Text(*result, name), Text(*questions, name)) << Utf16ToUtf8(name);
        }
    } while (questions->Next() && result->Next());
}

} // namespace
} // namespace qm::sqltest
