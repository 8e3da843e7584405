// A cursor over a table without BLOB fields: its BLOB operations are refused with the null handler's
// message, its records go in, change and go, and a monitor of the engine sees the null handler made
// with the cursor, as it sees every extendable object.

#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "server/qmsdServerEngineBase.h"
#include "server/qmseBlobHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qm::test
{
namespace
{

// Counts the null blob handlers among the objects the engine reports as created. The count starts
// at 0 with the monitor, so it covers just the objects made after Open.
class NamesMonitor : public TqmBaseEngineMonitor
{
  public:
    using TqmBaseEngineMonitor::TqmBaseEngineMonitor;
    void ExtendableObjectCreated(TqmExtendableServerObject* aObject) override
    {
        // The cast gives nil for an object of any other type, so the other extendable objects
        // reported here leave the count alone.
        if (dynamic_cast<TqmNullBlobHandler*>(aObject)) ++NullHandlers;
    }
    int NullHandlers = 0;
};

class TableCursorBlobsTest : public ServerFixture
{
};

TEST_F(TableCursorBlobsTest, WithoutBlobFieldsBlobOperationsAreRefusedAndRecordsStillChange)
{
    // The same steps run without and with a monitor, so that a monitor is shown to change none of
    // the results.
    for (bool monitored : {false, true})
    {
        SCOPED_TRACE(monitored ? "monitored" : "not monitored");
        TqmServerSession* session = OpenSession();
        TqmServerDatabase* database = OpenDatabase(session, u"/db/");
        ASSERT_TRUE(database);
        NamesMonitor* monitor = nullptr;
        if (monitored)
        {
            // Attached and opened before the result set is created further down; a monitor that
            // came later would miss the handler made with the cursor.
            monitor = qmNew<NamesMonitor>(nullptr);
            monitor->SetServerEngine(fEngine);
            monitor->Open();
        }
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* aDict) { qmFree(aDict); });
        dict->FieldsDescriptor()->AddField(u"key", u"", qmtInt32, 0, 0, false);
        TqmAbstractCursor* cursor = database->sadCreateResultSet(dict.get(), 0);
        ASSERT_TRUE(cursor);
        if (monitor)
        {
            EXPECT_EQ(monitor->NullHandlers, 1) << "made with the cursor";
        }

        // Starts at 7 so that the 0 expected below must have been written by the refused call.
        int64_t blob = 7;
        EXPECT_EQ(cursor->BlobCreate(0, blob), 12289u);
        EXPECT_EQ(blob, 0);
        EXPECT_NE(LastMessage().find(qmNullBlobHandlerMessage), std::u16string::npos)
            << Utf16ToUtf8(LastMessage());

        PqmByteArray record = cursor->RecordBufferAlloc();
        for (int32_t key : {1, 2})
        {
            cursor->RecordBufferClear(record);
            cursor->SetFieldByIndexAsVariant(record, 0, Variant(key));
            ASSERT_EQ(cursor->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        }
        // No index is defined, so key 1 is read first and becomes 5 without losing its place. The
        // next read gives key 2, which is deleted: one record with key 5 is left.
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        cursor->SetFieldByIndexAsVariant(record, 0, Variant(int32_t(5)));
        ASSERT_EQ(cursor->RecordModify(record, false), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        ASSERT_EQ(cursor->RecordDelete(record), 0u) << Utf16ToUtf8(LastMessage());
        uint32_t count = 0;
        ASSERT_EQ(cursor->GetRecordCount(count, false), 0u);
        EXPECT_EQ(count, 1u);
        ASSERT_EQ(cursor->SetToBegin(), 0u);
        ASSERT_EQ(cursor->RecordGetNext(qmltNoLock, record), 0u);
        EXPECT_EQ(cursor->GetFieldByIndexAsVariant(record, 0).AsInt64(), 5);
        if (monitor)
        {
            // Still 1: neither the refused BLOB call nor the record changes made a second handler.
            EXPECT_EQ(monitor->NullHandlers, 1);
        }
        // The buffer goes back through the cursor that allocated it, so it must be freed before
        // that cursor.
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        qmFree(monitor);
        qmFree(session);
    }
}

} // namespace
} // namespace qm::test
