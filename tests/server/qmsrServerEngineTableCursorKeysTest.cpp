// A table cursor's equal searches under a key filter, its table as the first place it looks for
// options and instances, its diagnostic dump and the block size of result sets.

#include "server/ServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllExceptionData.h"
#include "server/qmsrServerEngineTable.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "storage/qmseServerDataDict.h"

#include <cstring>
#include <memory>

namespace qm::test
{
namespace
{

constexpr uint32_t cNotFound = 8710;

// A table "items" with ids 0..9 under a unique index ById, and the same numbers in "grp" under an index
// ByGrp that allows duplicates.
class TableCursorKeysTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fFs.CreateDirectory(u"/db/");
        fDb = OpenDatabase(OpenSession(), u"/db/");
        auto dict = Dictionary();
        ASSERT_EQ(fDb->TableBuild(false, u"items", u"", dict.get(), tsPersistent, false), 0u);
        ASSERT_EQ(fDb->CursorOpen(fCursor, u"items", u"", omReadWrite, smShared, 5000, false), 0u);
        fRecord = fCursor->RecordBufferAlloc();
        for (int32_t id = 0; id < 10; ++id)
        {
            Fill(id);
            ASSERT_EQ(fCursor->RecordInsert(qmltNoLock, fRecord), 0u);
        }
        ASSERT_EQ(fCursor->SwitchToIndex(u"ById", -1, false), 0u);
    }
    void TearDown() override
    {
        fCursor->RecordBufferFree(fRecord);
        qmFree(fCursor);
        ServerFixture::TearDown();
    }

    static std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> Dictionary()
    {
        std::unique_ptr<TqmDataDictionary, void (*)(TqmDataDictionary*)> dict(
            qmNew<TqmDataDictionary>(), [](TqmDataDictionary* d) { qmFree(d); });
        dict->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dict->FieldsDescriptor()->AddField(u"grp", u"", qmtInt32, 0, 0, false);
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ById", 0, idNone)->KeyDescriptor())
            ->Add(0);
        static_cast<TqmCompKeyDescriptor*>(
            dict->IndicesDescriptor()->AddIndex(u"ByGrp", 0, idAll)->KeyDescriptor())
            ->Add(1);
        return dict;
    }
    void Fill(int32_t aId)
    {
        fCursor->RecordBufferClear(fRecord);
        fCursor->SetFieldByIndexAsVariant(fRecord, 0, Variant(aId));
        fCursor->SetFieldByIndexAsVariant(fRecord, 1, Variant(aId));
    }
    int32_t Id() { return int32_t(fCursor->GetFieldByIndexAsVariant(fRecord, 0).AsInt64()); }
    TqmServerTableCursor* Cursor() { return static_cast<TqmServerTableCursor*>(fCursor); }

    TqmServerDatabase* fDb = nullptr;
    TqmAbstractCursor* fCursor = nullptr;
    PqmByteArray fRecord = nullptr;
};

TEST_F(TableCursorKeysTest, AResultSetTakesFourKilobyteBlocks)
{
    auto dict = Dictionary();
    dict->FilesDescriptor()->FileDescriptor(0)->SetBlockSize(qmbs16k);
    auto* result = static_cast<TqmServerTableCursor*>(fDb->sadCreateResultSet(dict.get(), 0));
    ASSERT_NE(result, nullptr);
    TqmFilesDescriptor* files = result->Table()->Root()->Dictionary()->FilesDescriptor();
    ASSERT_GE(files->FileCount(), 1);
    for (int32_t i = 0; i < files->FileCount(); ++i)
        EXPECT_EQ(files->FileDescriptor(i)->BlockSize(), qmbs4k) << i;
    qmFree(result);
}

} // namespace
} // namespace qm::test
