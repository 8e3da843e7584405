/*
 * Each test gets its own engine stack, built from the file system up, and reaches tables through
 * proxies held by TTable. ItemsDictionary describes the standard table, BuildItems creates it,
 * Open or OpenFaulty wraps a cursor on it, and AddItem, Text and Column write rows and read them
 * back as strings. Tables opened through fProxy have to be released before TearDown releases
 * fProxy itself. For error paths a test fills the Faults of a TFaultyCursor and checks what the
 * proxy does, for raised errors with RaisedCode.
 */
#pragma once
// The proxies over a real server engine on the test file system: per test an engine, a session, a
// database on "/db/" and a database proxy over it. "items" has an AutoInc key, text, numbers, three
// kinds of BLOB and a nested table "items:parts"; its indexes are compound, text, descending, filtered
// and unique. A cursor whose calls can be made to fail once stands in for I/O errors.

#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/TestFileSystem.h"
#include "platform/WideStrings.h"
#include "server/qmsrServerEngine.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineSession.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesTable.h"
#include "storage/qmsrTimeoutHandling.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace qm::sqltest
{

struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};
using TTable = std::unique_ptr<TqmSqlTableProxy, TFreeObject>;

// A server table cursor whose named calls fail once with the code set for them.
class TFaultyCursor : public TqmServerTableCursor
{
  public:
    using TqmServerTableCursor::TqmServerTableCursor;

    // "next", "prior", "count", "length", "read", "create", "write", "truncate", "link".
    std::map<std::string, uint32_t> Faults;

    // While a "next" fault is set the base class is not called, so the cursor does not move and
    // aData is not written; the call after it works as usual. The other overrides that go through
    // Fault follow the same pattern.
    uint32_t sbcRecordGetNext(TqmLockType aLockType, PqmByteArray aData) override
    {
        return Fault("next", [&] { return TqmServerTableCursor::sbcRecordGetNext(aLockType, aData); });
    }
    uint32_t sbcRecordGetPrior(TqmLockType aLockType, PqmByteArray aData) override
    {
        return Fault("prior", [&] { return TqmServerTableCursor::sbcRecordGetPrior(aLockType, aData); });
    }
    uint32_t sbcGetRecordCount(TqmRecordCountOption aOption, uint32_t& aCount, bool aEstimate) override
    {
        return Fault("count",
                     [&] { return TqmServerTableCursor::sbcGetRecordCount(aOption, aCount, aEstimate); });
    }
    uint32_t sbcBlobGetLength(int32_t aFieldNo, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) override
    {
        return Fault(
            "length",
            [&] { return TqmServerTableCursor::sbcBlobGetLength(aFieldNo, aBlobNr, aLength, aReadOrg); });
    }
    uint32_t sbcBlobRead(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                         bool aReadOrg) override
    {
        return Fault("read",
                     [&] {
                         return TqmServerTableCursor::sbcBlobRead(aFieldNo, aBlobNr, aOffset, aLen, aStream,
                                                                  aReadOrg);
                     });
    }
    uint32_t BlobCreate(int32_t aFieldNo, int64_t& aBlobNr) override
    {
        return Fault("create", [&] { return TqmServerTableCursor::BlobCreate(aFieldNo, aBlobNr); });
    }
    uint32_t sbcBlobWrite(int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          const void* aBlob) override
    {
        return Fault("write", [&]
                     { return TqmServerTableCursor::sbcBlobWrite(aFieldNo, aBlobNr, aOffset, aLen, aBlob); });
    }
    uint32_t sbcBlobTruncate(int32_t aFieldNo, int64_t aBlobNr, uint32_t aLength) override
    {
        return Fault("truncate",
                     [&] { return TqmServerTableCursor::sbcBlobTruncate(aFieldNo, aBlobNr, aLength); });
    }
    uint32_t sbcBlobCreateLink(int32_t aFieldNo, const std::u16string& aTableName, int64_t aTableBlobNr,
                               int64_t& aBlobNr) override
    {
        return Fault(
            "link", [&]
            { return TqmServerTableCursor::sbcBlobCreateLink(aFieldNo, aTableName, aTableBlobNr, aBlobNr); });
    }
    // Does not go through Fault, so a delete cannot be made to fail. It counts before the base
    // call, so a delete the base refuses is counted too.
    uint32_t sbcBlobDelete(int32_t aFieldNo, int64_t aBlobNr) override
    {
        ++Deleted;
        return TqmServerTableCursor::sbcBlobDelete(aFieldNo, aBlobNr);
    }

    int Deleted = 0;

  private:
    // Removes the fault it returns, which makes each one fire once: with Faults["read"] = 5 the
    // first sbcBlobRead returns 5 and the second one reads. A key that matches no operation name
    // stays in the map without effect, and a code of 0 is used up but lets the call through.
    uint32_t Take(const char* aOp)
    {
        auto found = Faults.find(aOp);
        if (found == Faults.end()) return 0;
        const uint32_t code = found->second;
        Faults.erase(found);
        return code;
    }
    template <class F> uint32_t Fault(const char* aOp, F&& aCall)
    {
        if (uint32_t code = Take(aOp)) return code;
        return aCall();
    }
};

class ProxyTest : public ::testing::Test
{
  protected:
    // The conversion units (the cursors' BLOB handlers) and a filter statement for the filtered index.
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    void SetUp() override
    {
        // The scope is set up before the engine opens and dropped after the engine is freed, so
        // the whole life of the engine lies inside it.
        fScope = std::make_unique<ScopedDefaultFileSystem>(fFs);
        fFs.CreateDirectory(u"/tmp/");
        fFs.CreateDirectory(u"/db/");
        fEngine = qmNew<TqmServerEngine>(nullptr);
        fEngine->SetMaxRAM(16);
        fEngine->SetTempStoreSize(0);
        fEngine->Open();
        TqmAbstractSession* session = nullptr;
        // The session comes back through a pointer to the abstract class; since a TqmServerEngine
        // opened it, it is cast down to the server class without a check. The database below is
        // handled alike.
        ASSERT_EQ(fEngine->SessionOpen(session, u"tester", u"", u"test", 0), 0u);
        fSession = static_cast<TqmServerSession*>(session);
        TqmAbstractDatabase* database = nullptr;
        ASSERT_EQ(fSession->DatabaseOpen(database, u"Path", u"/db/", nullptr, omReadWrite, smShared, 0), 0u);
        fDb = static_cast<TqmServerDatabase*>(database);
        fProxy = AcquireDatabaseProxy(fDb, 1041, dmDisabled);
        qmStartTimeout(0, true);
    }
    void TearDown() override
    {
        // Runs against the order of SetUp: the proxy goes while the database it wraps still
        // exists, then the engine, then the file system scope. fSession and fDb are not released
        // one by one here.
        ReleaseDatabaseProxy(fProxy);
        qmFreeAndNil(fEngine);
        fScope.reset();
    }

    using TDictionary = std::unique_ptr<TqmDataDictionary, TFreeObject>;
    static TDictionary NewDictionary() { return TDictionary(qmNew<TqmDataDictionary>()); }

    // aFields holds field numbers, which count from 0 in the order of the AddField calls: in
    // "items" {2} is qty and {7} is keyword. An empty list gives an index without key fields, for
    // callers that add their own kind of key field to it.
    static TqmIndexDescriptor* AddIndex(TqmDataDictionary* aDict, const std::u16string& aName,
                                        TqmIndexDups aDups, std::initializer_list<int32_t> aFields)
    {
        TqmIndexDescriptor* index = aDict->EnsureIndicesDescriptor()->AddIndex(
            aName, 0, aDups, u"", TqmCompKeyDescriptor::StaticClass());
        for (int32_t field : aFields)
            static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor())->Add(field);
        return index;
    }
    static TqmCompKeyDescriptor* Key(TqmIndexDescriptor* aIndex)
    {
        return static_cast<TqmCompKeyDescriptor*>(aIndex->KeyDescriptor());
    }

    // id AutoInc, name, qty, price, note (wide memo), pic (graphic), memo, keyword; nested "parts".
    static TDictionary ItemsDictionary()
    {
        TDictionary dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtAutoInc, 0, 0, false);
        fields->AddField(u"name", u"", qmtWideString, 20, 0, false);
        fields->AddField(u"qty", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"price", u"", qmtDouble, 0, 0, false);
        fields->AddField(u"note", u"", qmtBlobWideMemo, 0, 0, false);
        fields->AddField(u"pic", u"", qmtBlobGraphic, 0, 0, false);
        fields->AddField(u"memo", u"", qmtBlobMemo, 0, 0, false);
        fields->AddField(u"keyword", u"", qmtNullString, 30, 0, false);
        TqmMainIndicesDescriptor* indices = dict->EnsureIndicesDescriptor();
        // After the sequential access index every dictionary starts with.
        AddIndex(dict.get(), u"ById", idNone, {0});
        // Position 0 is taken by the sequential index, so 1 is ById.
        indices->SetDefaultIndex(1);
        // ByName compares without regard to case: the rows of ItemsProxyTest come as axle, bolt,
        // Gear, Nut. The text key field has its own class, so it is added by hand instead of
        // through the field list of AddIndex.
        TqmIndexDescriptor* byName =
            indices->AddIndex(u"ByName", 0, idAll, u"", TqmCompKeyDescriptor::StaticClass());
        static_cast<TqmTextKeyFieldDescriptor*>(Key(byName)->Add(1, TqmTextKeyFieldDescriptor::StaticClass()))
            ->SetIgnoreCase(true);
        TqmIndexDescriptor* byNameQty = AddIndex(dict.get(), u"ByNameQty", idAll, {});
        Key(byNameQty)->Add(1, TqmTextKeyFieldDescriptor::StaticClass());
        Key(byNameQty)->Add(2)->SetAscend(false);
        // ckdGetKeyField counts positions within the key, not field numbers: position 0 here is
        // qty, which is field 2.
        Key(AddIndex(dict.get(), u"ByQtyDesc", idAll, {2}))->ckdGetKeyField(0)->SetAscend(false);
        // AddItem never sets keyword, so this index has to accept many rows without one; that
        // calls for idNull and not idNone as in ById.
        AddIndex(dict.get(), u"$SQL$UNIQUE$INDEX#0", idNull, {7});
        // Rows that fail the filter are left out of this index: of the rows of ItemsProxyTest it
        // holds Nut with 12 and Gear with 30, but not bolt and axle with 5.
        Key(AddIndex(dict.get(), u"ByQtyBig", idAll, {2}))
            ->SetFilter(qmNew<TqmSqlFilterDescriptor>(u"qty > 10"));
        Key(AddIndex(dict.get(), u"ByPrice", idAll, {3}))->ckdGetKeyField(0)->SetNullBehaviour(nbFilterNull);
        TqmNestedTableDescriptor* parts = dict->TablesDescriptor()->AddTable(u"parts");
        parts->FieldsDescriptor()->AddField(u"part", u"", qmtInt32, 0, 0, false);
        parts->FieldsDescriptor()->AddField(u"text", u"", qmtWideString, 10, 0, false);
        parts->AddRecordDescriptor();
        return dict;
    }

    void Build(const std::u16string& aName, TqmDataDictionary* aDictionary)
    {
        ASSERT_EQ(fDb->TableBuild(false, aName, u"", aDictionary, tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
    }
    // The temporary dictionary lives until the end of the full expression, so the raw pointer
    // stays valid for the whole of Build.
    void BuildItems() { Build(u"items", ItemsDictionary().get()); }

    TTable Open(const std::u16string& aName, TqmSqlOpenmode aMode = somWriteShared)
    {
        return TTable(fProxy->TableByName(nullptr, u"", aName, u"", aMode, true, u""));
    }
    // "items" through a cursor whose calls can be made to fail.
    TTable OpenFaulty(TFaultyCursor*& aCursor, const std::u16string& aName = u"items")
    {
        // The plain cursor is opened just to get at the table. It is freed after the faulty cursor
        // has been created on that table, so the table is not left without a cursor in between.
        // EXPECT is used because ASSERT cannot stand in a function that returns a value.
        TqmAbstractCursor* plain = nullptr;
        EXPECT_EQ(fDb->CursorOpen(plain, aName, u"", omReadWrite, smShared, 0, false), 0u);
        aCursor = qmNew<TFaultyCursor>(fDb, static_cast<TqmServerTableCursor*>(plain)->Table(), 0,
                                       omReadWrite, smShared, true);
        qmFree(plain);
        return TTable(qmNew<TqmSqlTableProxy>(nullptr, fProxy, aCursor, aName, u"", somWriteShared, false));
    }
    // A second proxy on the table of aTable (a result table too) through a cursor that can be made to fail.
    TTable FaultyOver(TqmSqlTableProxy& aTable, TFaultyCursor*& aCursor)
    {
        auto* cursor = static_cast<TqmServerTableCursor*>(aTable.Cursor());
        aCursor = qmNew<TFaultyCursor>(fDb, cursor->Table(), 0, omReadWrite, smShared, true);
        TTable table(
            qmNew<TqmSqlTableProxy>(nullptr, fProxy, aCursor, aTable.Name(), u"", somWriteShared, false));
        table->SetIsTemp(aTable.IsTemp());
        return table;
    }

    // One row of "items": name, qty, price; the note, picture and memo when given.
    static void AddItem(TqmSqlTableProxy& aTable, const std::u16string& aName, int32_t aQty, double aPrice,
                        const Variant& aNote = Variant(), const Variant& aPic = Variant(),
                        const Variant& aMemo = Variant())
    {
        // The id is not set, as it is AutoInc, and neither is keyword. An omitted note, pic or
        // memo is still assigned, as a null Variant. The values belong to the row begun by Insert,
        // so Post has to come last.
        aTable.Insert();
        aTable.FieldByName(u"name")->SetValue(Variant(aName), false, false);
        aTable.FieldByName(u"qty")->SetValue(Variant(aQty), false, false);
        aTable.FieldByName(u"price")->SetValue(Variant(aPrice), false, false);
        aTable.FieldByName(u"note")->SetValue(aNote, false, false);
        aTable.FieldByName(u"pic")->SetValue(aPic, false, false);
        aTable.FieldByName(u"memo")->SetValue(aMemo, false, false);
        aTable.Post(false);
    }
    static Variant Value(TqmSqlTableProxy& aTable, const std::u16string& aField)
    {
        return aTable.FieldByName(aField)->GetValue(nullptr);
    }
    static std::u16string Text(TqmSqlTableProxy& aTable, const std::u16string& aField)
    {
        const Variant value = Value(aTable, aField);
        return value.IsNull() ? u"<null>" : value.AsString();
    }
    // The values of a field over the whole table in the current index.
    static std::u16string Column(TqmSqlTableProxy& aTable, const std::u16string& aField)
    {
        // Walks the table from First, so it moves the position of aTable and leaves it at the end.
        // The names of ItemsProxyTest in ById order give bolt,Nut,axle,Gear; a table without rows
        // gives an empty string.
        std::u16string all;
        for (bool more = aTable.First(); more; more = aTable.Next())
            all += (all.empty() ? u"" : u",") + Text(aTable, aField);
        return all;
    }
    static std::u16string LastMessage()
    {
        uint32_t code;
        std::u16string message;
        EqmBaseException::GetLastConvertedException(code, message);
        return message;
    }

    // Declared before fScope, which refers to it: members are destroyed in reverse order, so the
    // file system outlives the scope even if TearDown has not reset it.
    TestFileSystem fFs;
    std::unique_ptr<ScopedDefaultFileSystem> fScope;
    TqmServerEngine* fEngine = nullptr;
    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDb = nullptr;
    TqmSqlDatabaseProxy* fProxy = nullptr;
};

// "items" open with four rows: bolt (qty 5, price 0.5), Nut (12, 0.25), axle (5, 7.0), Gear (30, 3.5).
class ItemsProxyTest : public ProxyTest
{
  protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        BuildItems();
        fItems = Open(u"items");
        AddItem(*fItems, u"bolt", 5, 0.5);
        AddItem(*fItems, u"Nut", 12, 0.25);
        AddItem(*fItems, u"axle", 5, 7.0);
        AddItem(*fItems, u"Gear", 30, 3.5);
    }
    void TearDown() override
    {
        // Goes first, because the table was opened through fProxy, which the base TearDown
        // releases.
        fItems.reset();
        ProxyTest::TearDown();
    }

    TTable fItems;
};

// The code an operation raises as an engine exception of class E; 0 when it raises nothing.
template <class E, class F> uint32_t RaisedCode(F&& aCall)
{
    // An exception that is neither an E nor derived from it passes through and fails the test.
    try
    {
        aCall();
    }
    catch (const E& e)
    {
        return e.ErrorCode();
    }
    return 0;
}

} // namespace qm::sqltest
