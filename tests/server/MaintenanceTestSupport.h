#pragma once
// Fixture of the maintenance and task tests: folders /db/ and /other/ of the in-memory file system,
// a table "parts" (id unique, name, size, a memo) with two nested tables that carry memos too, and
// helpers that fill, read and compare tables through cursors and wait for tasks.

#include "server/ServerTestSupport.h"

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "foundation/qmllStreams.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "server/qmsrServerEngineTasks.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::test
{

using TDictionaryPtr = std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)>;

inline TDictionaryPtr NewDictionary()
{
    return TDictionaryPtr(qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
}

// Frees an engine object at the end of a scope.
template <class T> struct TFreeAtEnd
{
    T* Object;
    ~TFreeAtEnd() { qmFree(Object); }
};

// Waits until the task's work has ended and answers its status.
inline TqmTaskStatus WaitForTask(TqmAbstractTaskInfo* aTask)
{
    TqmTaskStatus status;
    auto* task = dynamic_cast<TqmServerTaskInfo*>(aTask);
    EXPECT_NE(task, nullptr) << "not a server task";
    if (!task) return status;
    task->WaitUntilEnded();
    bool completed = false;
    EXPECT_EQ(aTask->GetStatus(completed, status), 0u);
    EXPECT_TRUE(completed) << "the task's work ended unfinished";
    return status;
}

// A gate a thread waits at until the test opens it.
struct TGate
{
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    void Release()
    {
        std::lock_guard hold(Lock);
        Open = true;
        Changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock hold(Lock);
        Changed.wait(hold, [this] { return Open; });
    }
};

// Holds every transaction start on a thread other than its creator's until Release: a task started
// meanwhile waits before its first transaction, so the test can cancel it before it has done anything.
class TTaskGate
{
  public:
    explicit TTaskGate(TqmBaseServerEngine* aEngine) : fMonitor(qmNew<TMonitor>(nullptr))
    {
        fMonitor->Gate = &fGate;
        fMonitor->Creator = std::this_thread::get_id();
        fMonitor->SetServerEngine(aEngine);
        fMonitor->Open();
    }
    ~TTaskGate()
    {
        Release();
        qmFree(fMonitor);
    }
    void Release() { fGate.Release(); }

  private:
    class TExtender : public TqmBaseEngineExtender
    {
      public:
        TExtender(TqmBaseEngineMonitor* aMonitor, TqmExtendableServerObject* aObject, TGate* aGate,
                  std::thread::id aCreator)
            : TqmBaseEngineExtender(aMonitor, aObject, TqmEngineActions{eaTransactionStart}), fGate(aGate),
              fCreator(aCreator)
        {
        }
        uint32_t Notify(TqmEngineAction, bool aBefore, TqmEngineArgs) override
        {
            if (aBefore && std::this_thread::get_id() != fCreator) fGate->Wait();
            return 0;
        }

      private:
        TGate* fGate;
        std::thread::id fCreator;
    };
    class TMonitor : public TqmBaseEngineMonitor
    {
      public:
        using TqmBaseEngineMonitor::TqmBaseEngineMonitor;
        void ExtendableObjectCreated(TqmExtendableServerObject* aObject) override
        {
            if (dynamic_cast<TqmAbstractTransContext*>(aObject))
                qmNew<TExtender>(this, aObject, Gate, Creator);
        }
        TGate* Gate = nullptr;
        std::thread::id Creator;
    };

    TGate fGate;
    TMonitor* fMonitor;
};

// One record of a table as text per field (BLOBs as their bytes), for comparisons.
using TRow = std::vector<std::u16string>;

class MaintenanceFixture : public ServerFixture
{
  protected:
    static void SetUpTestSuite() { qmStartConversionUnits(); }
    static void TearDownTestSuite() { qmStopConversionUnits(); }

    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        fFs.CreateDirectory(u"/other/");
        fSession = OpenSession(u"maint", 20000);
        fDb = OpenDatabase(fSession, u"/db/");
    }
    void TearDown() override
    {
        qmFreeAndNil(fSession);
        ServerFixture::TearDown();
    }

    // parts: id (unique index ById), name (index ByName, duplicates), size, note (memo); nested
    // "parts:lines" (line, text memo) and "parts:tags" (tag).
    static TDictionaryPtr PartsDictionary(bool aMemos, bool aUniqueName = false)
    {
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, 24, 0, false);
        fields->AddField(u"size", u"", qmtInt32, 0, 0, false);
        if (aMemos) fields->AddField(u"note", u"", qmtBlobMemo, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(
            indices->AddIndex(u"ByName", 0, aUniqueName ? idNone : idAll)->KeyDescriptor())
            ->Add(1);
        TqmNestedTableDescriptor* lines = dict->TablesDescriptor()->AddTable(u"lines");
        lines->FieldsDescriptor()->AddField(u"line", u"", qmtInt32, 0, 0, false);
        if (aMemos) lines->FieldsDescriptor()->AddField(u"text", u"", qmtBlobMemo, 0, 0, false);
        lines->AddRecordDescriptor();
        TqmNestedTableDescriptor* tags = dict->TablesDescriptor()->AddTable(u"tags");
        tags->FieldsDescriptor()->AddField(u"tag", u"", qmtNullString, 12, 0, false);
        tags->AddRecordDescriptor();
        return dict;
    }

    TqmAbstractCursor* Open(TqmServerDatabase* aDatabase, const std::u16string& aName,
                            TqmShareMode aShare = smShared, TqmOpenMode aMode = omReadWrite)
    {
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(aDatabase->CursorOpen(cursor, aName, u"", aMode, aShare, 20000, false), 0u)
            << Utf16ToUtf8(aName) << ": " << Utf16ToUtf8(LastMessage());
        return cursor;
    }

    // Builds "parts" in aDatabase with aCount records (every third without note, name "p" + id mod
    // aNames), two lines per record (with memos when aMemos) and one tag per record, then deletes every
    // fifth record so the table has holes to pack away.
    void BuildParts(TqmServerDatabase* aDatabase, int32_t aCount, bool aMemos, int32_t aNames = 1000,
                    const std::u16string& aTable = u"parts")
    {
        TDictionaryPtr dict = PartsDictionary(aMemos);
        ASSERT_EQ(aDatabase->TableBuild(false, aTable, u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        TqmAbstractCursor* parts = Open(aDatabase, aTable);
        TqmAbstractCursor* lines = Open(aDatabase, aTable + u":lines");
        TqmAbstractCursor* tags = Open(aDatabase, aTable + u":tags");
        ASSERT_TRUE(parts && lines && tags);
        ASSERT_EQ(aDatabase->TransactionStart(false, false), 0u);
        PqmByteArray record = parts->RecordBufferAlloc();
        for (int32_t i = 0; i < aCount; ++i)
        {
            parts->RecordBufferClear(record);
            parts->SetFieldByIndexAsVariant(record, 0, Variant(i));
            parts->SetFieldByIndexAsVariant(record, 1, Variant(u"p" + IntToStr(int64_t(i % aNames))));
            parts->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(i * 7)));
            if (aMemos && i % 3 != 0) PutMemo(parts, record, 3, Text(u"note ", i, 40 + i % 300));
            ASSERT_EQ(parts->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        parts->RecordBufferFree(record);
        record = lines->RecordBufferAlloc();
        for (int32_t i = 0; i < aCount * 2; ++i)
        {
            lines->RecordBufferClear(record);
            lines->SetFieldByIndexAsVariant(record, 0, Variant(i));
            if (aMemos) PutMemo(lines, record, 1, Text(u"line ", i, 10 + i % 5000));
            ASSERT_EQ(lines->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        lines->RecordBufferFree(record);
        record = tags->RecordBufferAlloc();
        for (int32_t i = 0; i < aCount; ++i)
        {
            tags->RecordBufferClear(record);
            tags->SetFieldByIndexAsVariant(record, 0, Variant(u"t" + IntToStr(int64_t(i))));
            ASSERT_EQ(tags->RecordInsert(qmltNoLock, record), 0u);
        }
        tags->RecordBufferFree(record);
        ASSERT_EQ(aDatabase->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
        // Holes: every fifth part goes.
        record = parts->RecordBufferAlloc();
        ASSERT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(parts->SetToBegin(), 0u);
        ASSERT_EQ(aDatabase->TransactionStart(false, false), 0u);
        int32_t n = 0;
        while (parts->RecordGetNext(qmltNoLock, record) == 0)
        {
            if (n++ % 5 == 0)
            {
                ASSERT_EQ(parts->RecordDelete(record), 0u) << Utf16ToUtf8(LastMessage());
            }
        }
        ASSERT_EQ(aDatabase->TransactionCommit(), 0u);
        parts->RecordBufferFree(record);
        qmFree(parts);
        qmFree(lines);
        qmFree(tags);
    }

    static std::u16string Text(const char16_t* aPrefix, int32_t aNumber, int32_t aLength)
    {
        std::u16string text = aPrefix + IntToStr(int64_t(aNumber)) + u":";
        while (int32_t(text.size()) < aLength)
            text += char16_t(u'a' + (text.size() * 7 + size_t(aNumber)) % 26);
        return text;
    }

    // A memo with aText (ANSI text) in field aField of aRecord, through the cursor's BLOB operations.
    static void PutMemo(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aField,
                        const std::u16string& aText)
    {
        const std::string bytes = Utf16ToUtf8(aText);
        int64_t blob = 0;
        ASSERT_EQ(aCursor->BlobCreate(aField, blob), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(aCursor->BlobWrite(aField, blob, 0, uint32_t(bytes.size()), bytes.data()), 0u);
        // The BLOB number goes into the image as it is (a Variant would be the memo's text).
        aCursor->TableDescriptor()->FieldsDescriptor()->SetRecordField(aField, aRecord, &blob);
    }

    // Every record of a table in its natural order: fields as text, BLOB fields as their content.
    std::vector<TRow> ReadTable(TqmServerDatabase* aDatabase, const std::u16string& aName,
                                const std::u16string& aIndex = u"")
    {
        std::vector<TRow> rows;
        TqmAbstractCursor* cursor = Open(aDatabase, aName, smShared, omReadOnly);
        if (!cursor) return rows;
        if (!aIndex.empty())
        {
            EXPECT_EQ(cursor->SwitchToIndex(aIndex, -1, false), 0u);
        }
        TqmFieldsDescriptor* fields = cursor->TableDescriptor()->FieldsDescriptor();
        PqmByteArray record = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        while (cursor->RecordGetNext(qmltNoLock, record) == 0)
        {
            TRow row;
            for (int32_t f = 0; f < fields->FieldCount(); ++f)
            {
                TqmFieldDescriptor* field = fields->FieldDescriptor(f);
                if (field->FieldType() == qmtBlobMemo || field->FieldType() == qmtBlob)
                    row.push_back(BlobText(cursor, record, f));
                else
                {
                    const Variant value = cursor->GetFieldByIndexAsVariant(record, f);
                    row.push_back(value.IsNull() ? std::u16string(u"<null>") : value.AsString());
                }
            }
            rows.push_back(row);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        return rows;
    }

    static std::u16string BlobText(TqmAbstractCursor* aCursor, PqmByteArray aRecord, int32_t aField)
    {
        bool isNull = false;
        int64_t blob = 0;
        aCursor->TableDescriptor()->FieldsDescriptor()->GetRecordField(aField, aRecord, isNull, &blob);
        if (isNull) return u"<null>";
        uint32_t length = 0;
        EXPECT_EQ(aCursor->BlobGetLength(aField, blob, length, false), 0u);
        TqmMemoryStream stream;
        EXPECT_EQ(aCursor->BlobRead(aField, blob, 0, length, stream, false), 0u);
        std::string bytes(static_cast<const char*>(stream.Memory()), size_t(stream.Size()));
        return Utf8ToUtf16(bytes);
    }

    // The table names of the folder (upper case, sorted).
    std::vector<std::u16string> TableNames(TqmServerDatabase* aDatabase)
    {
        TStringList list;
        EXPECT_EQ(aDatabase->TableGetList(list), 0u);
        std::vector<std::u16string> names;
        for (int i = 0; i < list.Count(); ++i)
            names.push_back(list.Strings(i));
        return names;
    }

    // A read-write cursor on aTable into aCursor, with its record buffer; what aCursor held is closed first.
    uint32_t OpenTableCursor(TqmAbstractCursor*& aCursor, PqmByteArray& aRecord, const std::u16string& aTable,
                             const std::u16string& aPassword)
    {
        CloseTableCursor(aCursor, aRecord);
        TqmAbstractCursor* cursor = nullptr;
        const uint32_t result =
            fDb->CursorOpen(cursor, aTable, aPassword, omReadWrite, smShared, 20000, false);
        aCursor = cursor;
        if (aCursor) aRecord = aCursor->RecordBufferAlloc();
        return result;
    }
    static void CloseTableCursor(TqmAbstractCursor*& aCursor, PqmByteArray& aRecord)
    {
        if (!aCursor) return;
        aCursor->RecordBufferFree(aRecord);
        qmFreeAndNil(aCursor);
        aRecord = nullptr;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDb = nullptr;
};

} // namespace qm::test
