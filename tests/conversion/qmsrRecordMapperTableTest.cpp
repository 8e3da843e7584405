// A record copy between two real tables of the server engine, as a restructure runs it: inside one
// transaction, text re-encoded from one code page into wide text and a new auto-increment field
// numbered, read back after the commit.

#include "MapperCursorSupport.h"

#include "conversion/qmsdRecordMapperDescriptor.h"
#include "conversion/qmsrRecordMapperEngine.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/CodePages.h"

#include <memory>

namespace qm::test
{
namespace
{

using Dictionary = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;

// Fixture that gives each test a session and an open database in folder /db/. Build adds tables to
// that database, and the test drives its transactions through fDatabase.
class qmsrRecordMapperTable : public ConversionServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        fSession = OpenSession(u"copier", 5000);
        TqmAbstractDatabase* database = nullptr;
        ASSERT_EQ(fSession->DatabaseOpen(database, u"PATH", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        // The database comes back as its abstract type. The unchecked downcast holds because the
        // session belongs to the server engine.
        fDatabase = static_cast<TqmServerDatabase*>(database);
    }

    // The dictionary is made by qmNew, so the deleter hands it to qmFree instead of plain delete.
    // The lambda captures nothing and so fits the function pointer in the Dictionary type.
    static Dictionary NewDictionary()
    {
        return Dictionary(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
    }

    static void SetLocale(TqmFieldDescriptor* aField, uint32_t aLocale)
    {
        aField->AddLocaleDescriptor()->SetLocale(aLocale);
    }

    // Creates the table and opens a shared read-write cursor on it. A fatal assertion cannot be
    // used in a function that returns a value, so failures are only recorded here and the caller
    // must check the cursor for null.
    TqmAbstractCursor* Build(const std::u16string& aName, TqmDataDictionary* aDictionary)
    {
        EXPECT_EQ(fDatabase->TableBuild(false, aName, u"", aDictionary, tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDatabase->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        return cursor;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
};

TEST_F(qmsrRecordMapperTable, CopiesTextAndNumbersANewAutoIncrementField)
{
    Dictionary oldDictionary = NewDictionary();
    oldDictionary->FieldsDescriptor()->AddField(u"Id", u"", qmtInt32, 0, 0, true);
    SetLocale(oldDictionary->FieldsDescriptor()->AddField(u"Note", u"", qmtNullString, 10, 0, false), 1033);
    Dictionary newDictionary = NewDictionary();
    // Seq stands first and has no source field, so Id and Note move from indexes 0 and 1 to 1 and
    // 2. Only a mapping by name still pairs them correctly.
    newDictionary->FieldsDescriptor()->AddField(u"Seq", u"", qmtAutoInc, 0, 0, false);
    newDictionary->FieldsDescriptor()->AddField(u"Id", u"", qmtInt32, 0, 0, true);
    SetLocale(newDictionary->FieldsDescriptor()->AddField(u"Note", u"", qmtWideString, 10, 0, false), 1041);

    TqmAbstractCursor* oldTable = Build(u"old", oldDictionary.get());
    TqmAbstractCursor* newTable = Build(u"new", newDictionary.get());
    ASSERT_TRUE(oldTable && newTable);
    PqmByteArray oldRecord = oldTable->RecordBufferAlloc();
    PqmByteArray newRecord = newTable->RecordBufferAlloc();
    const std::u16string notes[] = {u"caf\u00E9", u"", u"na\u00EFve"};
    for (int32_t i = 0; i < 3; ++i)
    {
        // The buffer is reused for each row. Without clearing it, row 11, whose Note is not set,
        // would keep the text of row 10.
        oldTable->RecordBufferClear(oldRecord);
        oldTable->SetFieldByIndexAsVariant(oldRecord, 0, Variant(int32_t(10 + i)));
        if (!notes[i].empty()) oldTable->SetFieldByIndexAsVariant(oldRecord, 1, Variant(notes[i]));
        ASSERT_EQ(oldTable->RecordInsert(qmltNoLock, oldRecord), 0u) << Utf16ToUtf8(LastMessage());
    }

    TqmRecordMapperDescriptor descriptor;
    // With dlaFail a value that does not fit makes MapRecord return an error instead of being cut.
    // Both Note fields hold 10 characters and the longest text has 5, so every row must map.
    descriptor.MapAllFieldsByName(oldDictionary->FieldsDescriptor(), newDictionary->FieldsDescriptor(),
                                  dlaFail);
    ASSERT_EQ(fDatabase->TransContext()->TransactionStart(false, false), 0u);
    {
        // The inner block frees the engine before the transaction commits, after BeforeCommit has
        // run.
        auto engine = std::unique_ptr<TqmBaseRecordMapperEngine, void (*)(TqmBaseRecordMapperEngine*)>(
            TqmBaseRecordMapperEngine::CreateFor(&descriptor, oldTable, newTable),
            [](TqmBaseRecordMapperEngine* e) { qmFree(e); });
        engine->BeforeFirstRecord();
        ASSERT_EQ(oldTable->SetToBegin(), 0u);
        // Any nonzero code ends the loop, a read error as well as the end of the table. Rows lost
        // that way show up in the comparison of the copied rows.
        while (oldTable->RecordGetNext(qmltNoLock, oldRecord) == 0)
        {
            newTable->RecordBufferClear(newRecord);
            ASSERT_EQ(engine->MapRecord(oldRecord, newRecord), 0u) << Utf16ToUtf8(LastMessage());
            ASSERT_EQ(newTable->RecordInsert(qmltNoLock, newRecord), 0u) << Utf16ToUtf8(LastMessage());
        }
        engine->BeforeCommit();
    }
    ASSERT_EQ(fDatabase->TransContext()->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());

    std::vector<std::u16string> copied;
    ASSERT_EQ(newTable->SetToBegin(), 0u);
    while (newTable->RecordGetNext(qmltNoLock, newRecord) == 0)
        copied.push_back(VarToStr(newTable->GetFieldByIndexAsVariant(newRecord, 0)) + u" " +
                         VarToStr(newTable->GetFieldByIndexAsVariant(newRecord, 1)) + u" " +
                         VarToStr(newTable->GetFieldByIndexAsVariant(newRecord, 2)));
    // Seq counts from 1 in copy order while Id keeps 10 to 12, and the unset Note of row 11 reads
    // back as empty text.
    EXPECT_EQ(copied, (std::vector<std::u16string>{u"1 10 caf\u00E9", u"2 11 ", u"3 12 na\u00EFve"}));
    uint32_t autoInc = 0;
    EXPECT_EQ(newTable->AutoIncGet(autoInc), 0u);
    // The counter holds the last number given out, 3 after three rows, not the next one.
    EXPECT_EQ(autoInc, 3u);
    oldTable->RecordBufferFree(oldRecord);
    newTable->RecordBufferFree(newRecord);
}

} // namespace
} // namespace qm::test
