/*
 * Supplies the tables, cursors and records that conversion tests work on. MakeTable turns field
 * specs into a dictionary; a cursor is then put on it, either a TFakeCursor whose contents the
 * test sets and inspects directly, or one opened by Build on a table made from that dictionary.
 * Record uses the same dictionary's field layout to read and write a record buffer by field name.
 * A BLOB field holds just a number in the record while its bytes stay with the cursor, so PutBlob
 * comes before Insert, and BlobOf follows the number back. TFakeCursor and Record keep bare
 * pointers into the dictionary, which therefore has to outlive them.
 */
#pragma once
// Cursors for the conversions that reach a table through its cursor. Stand-in cursors: the table's
// dictionary, BLOBs kept in memory (every BLOB call can be made to fail with a code), the table's
// auto-increment value, and record images laid out by the dictionary; a cursor belongs to a database,
// so that fixture opens a session of a real server engine with a stand-in database (the server tests'
// fixture), and the engine frees the cursors with it. Real tables: a folder database of a real server
// engine, tables built from dictionaries, and copies run as the server's restructure runs them.

#include "server/ServerTestSupport.h"

#include "FieldMapperTestSupport.h"
#include "conversion/qmsrConversionUnits.h"
#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdDefaultValueDescriptor.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "platform/Stream.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsrServerEngineDatabase.h"
#include "server/qmsrServerEngineTableCursor.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm::test
{

// Keeps the table state in public members: a test fills them, runs the conversion and then looks
// at what changed. Creating, deleting, reading, writing and measuring BLOBs work on the Blobs map,
// and the auto-increment pair works on AutoInc; the remaining operations answer through No().
class TFakeCursor : public TqmAbstractCursor
{
  public:
    // The dictionary is only borrowed. MakeTable hands its caller an owning pointer, and that
    // owner must stay alive as long as the cursor is used.
    TFakeCursor(TqmAbstractDatabase* aDatabase, TqmDataDictionary* aDictionary, std::u16string aName)
        : TqmAbstractCursor(aDatabase, 0), fDictionary(aDictionary), fName(std::move(aName))
    {
    }

    // What the table holds.
    std::map<int64_t, std::string> Blobs;
    // Numbering starts at 1, so the 0 that BlobCreate reports on failure cannot be mistaken for a
    // BLOB handed out with the default numbering.
    int64_t NextBlobNr = 1;
    uint32_t AutoInc = 0;
    // Calls of AutoIncSet, in order.
    std::vector<uint32_t> AutoIncSets;
    // A non-zero code makes every later call of that operation fail with it.
    uint32_t FailBlobCreate = 0, FailBlobWrite = 0, FailBlobRead = 0, FailBlobGetLength = 0;
    // The BLOB numbers of every BLOB call, by operation.
    std::vector<int64_t> Deleted;
    // Counts failed reads as well, because BlobRead increments it before looking at FailBlobRead
    // or the number.
    int BlobReads = 0;

    // A BLOB with these bytes; its number.
    int64_t AddBlob(const std::string& aBytes)
    {
        // Numbers only move forward: after BLOBs 1 and 2 are added and 2 is deleted, the next one
        // is 3. A stale number therefore leads to kNoSuchBlob and not to another BLOB's bytes.
        Blobs[NextBlobNr] = aBytes;
        return NextBlobNr++;
    }

    // Both descriptor calls return the same dictionary object, so code that asks for the base
    // table descriptor sees the same fields as code that asks for the dictionary.
    TqmDataDictionary* _Dictionary() override { return fDictionary; }
    TqmBaseTableDescriptor* TableDescriptor() override { return fDictionary; }
    std::u16string acGetFullName() override { return fName; }

    uint32_t BlobCreate(int32_t, int64_t& aBlobNr) override
    {
        // Cleared before the failure check, so that a failed create leaves 0 and not whatever
        // number the caller's variable held before.
        aBlobNr = 0;
        if (FailBlobCreate) return FailBlobCreate;
        aBlobNr = AddBlob({});
        return 0;
    }
    uint32_t BlobDelete(int32_t, int64_t aBlobNr) override
    {
        // Recorded before the lookup, so a delete of an unknown or already deleted number shows up
        // here too, even though the call then returns kNoSuchBlob.
        Deleted.push_back(aBlobNr);
        return Blobs.erase(aBlobNr) ? 0 : kNoSuchBlob;
    }
    uint32_t BlobRead(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, TStream& aStream,
                      bool) override
    {
        ++BlobReads;
        if (FailBlobRead) return FailBlobRead;
        auto it = Blobs.find(aBlobNr);
        if (it == Blobs.end()) return kNoSuchBlob;
        // Clamping the offset matters because substr throws when the start lies beyond the end.
        // The length is clipped by substr itself: from a 5-byte BLOB, offset 3 with length 10
        // gives 2 bytes, and offset 9 gives none, both with result 0.
        const std::string part = it->second.substr(std::min<size_t>(aOffset, it->second.size()), aLen);
        aStream.Write(part.data(), int64_t(part.size()));
        return 0;
    }
    uint32_t BlobWrite(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) override
    {
        // A forced failure returns before anything is touched, so the stored bytes stay as they
        // were.
        if (FailBlobWrite) return FailBlobWrite;
        auto it = Blobs.find(aBlobNr);
        if (it == Blobs.end()) return kNoSuchBlob;
        // Grows the BLOB when the write ends past its current end, filling any gap with zero
        // bytes: writing 3 bytes at offset 4 into a 2-byte BLOB makes it 7 bytes long, with bytes
        // 2 and 3 zero. The sum is formed in size_t so that it is not computed in 32 bits.
        if (it->second.size() < size_t(aOffset) + aLen) it->second.resize(size_t(aOffset) + aLen);
        // Replaces exactly as many bytes as it writes, so whatever follows the written part is
        // kept. A shorter rewrite does not shorten the BLOB.
        it->second.replace(aOffset, aLen, static_cast<const char*>(aBlob), aLen);
        return 0;
    }
    uint32_t BlobGetLength(int32_t, int64_t aBlobNr, uint32_t& aLength, bool) override
    {
        // The length is 0 on both failure paths, so callers must look at the result to tell an
        // empty BLOB from a missing one.
        aLength = 0;
        if (FailBlobGetLength) return FailBlobGetLength;
        auto it = Blobs.find(aBlobNr);
        if (it == Blobs.end()) return kNoSuchBlob;
        aLength = uint32_t(it->second.size());
        return 0;
    }
    uint32_t AutoIncGet(uint32_t& aValue) override
    {
        aValue = AutoInc;
        return 0;
    }
    uint32_t AutoIncSet(uint32_t aValue) override
    {
        AutoInc = aValue;
        // Each call is logged even if the value stays the same, which lets a test check how often
        // and in which order the value was set, not just where it ended.
        AutoIncSets.push_back(aValue);
        return 0;
    }

    // Everything else is not offered.
    uint32_t BlobCreateFile(int32_t, const std::u16string&, int64_t&) override { return No(); }
    uint32_t BlobFree(int32_t, int64_t) override { return No(); }
    uint32_t BlobTruncate(int32_t, int64_t, uint32_t) override { return No(); }
    uint32_t BlobModified(int32_t, int64_t, bool&) override { return No(); }
    uint32_t SetToBegin() override { return No(); }
    uint32_t SetToCursor(TqmAbstractCursor*) override { return No(); }
    uint32_t SetToEnd() override { return No(); }
    uint32_t SetToFilter(TqmBaseFilterDescriptor*, TqmBaseFilterDescriptor*, bool) override { return No(); }
    uint32_t GetBookmark(PqmByteArray, uint32_t) override { return No(); }
    uint32_t CompareBookmarks(PqmByteArray, PqmByteArray, uint32_t, int32_t&) override { return No(); }
    uint32_t SetToBookmark(PqmByteArray, uint32_t) override { return No(); }
    uint32_t BookmarkAsVariant(PqmByteArray, uint32_t, Variant&) override { return No(); }
    uint32_t RecNoSupported() override { return No(); }
    uint32_t RecNoGet(uint32_t&, bool) override { return No(); }
    uint32_t RecNoSet(uint32_t, bool) override { return No(); }
    uint32_t RecordGet(TqmLockType, PqmByteArray) override { return No(); }
    uint32_t RecordGetNext(TqmLockType, PqmByteArray) override { return No(); }
    uint32_t RecordGetPrior(TqmLockType, PqmByteArray) override { return No(); }
    uint32_t RecordInsert(TqmLockType, PqmByteArray) override { return No(); }
    uint32_t RecordModify(PqmByteArray, bool) override { return No(); }
    uint32_t RecordDelete(PqmByteArray) override { return No(); }
    uint32_t RecordIsLocked(TqmLockType, TqmLockPresent&) override { return No(); }
    uint32_t RecordLockRelease(bool) override { return No(); }
    uint32_t FilterAddCustom(TqmBaseFilterDescriptor*, TqmFilterID&) override { return No(); }
    uint32_t FilterSetTimeout(uint32_t) override { return No(); }
    uint32_t FilterActivate(TqmFilterID) override { return No(); }
    uint32_t FilterDeactivate(TqmFilterID) override { return No(); }
    uint32_t FilterRemove(TqmFilterID) override { return No(); }
    uint32_t SwitchToIndex(const std::u16string&, int32_t, bool) override { return No(); }
    uint32_t GetIndexID(int32_t&) override { return No(); }
    uint32_t SetToKey(TqmSearchKeyAction, int32_t, int32_t, bool, PqmByteArray) override { return No(); }
    uint32_t RecordGetForKey(int32_t, int32_t, bool, PqmByteArray, PqmByteArray, bool, bool) override
    {
        return No();
    }
    uint32_t RangeReset() override { return No(); }
    uint32_t RangeSet(int32_t, int32_t, bool, PqmByteArray, bool, int32_t, int32_t, bool, PqmByteArray,
                      bool) override
    {
        return No();
    }
    uint32_t CompareKeys(int32_t, int32_t, bool, PqmByteArray, bool, PqmByteArray, int32_t&) override
    {
        return No();
    }
    uint32_t KeyFilterAddCustom(TqmBaseFilterDescriptor*, TqmKeyFilterID&) override { return No(); }
    uint32_t KeyFilterActivate(TqmKeyFilterID) override { return No(); }
    uint32_t KeyFilterDeactivate(TqmKeyFilterID) override { return No(); }
    uint32_t KeyFilterRemove(TqmKeyFilterID) override { return No(); }
    uint32_t RecordGetBatch(int32_t, TqmRecordGetBatchExOptions, TqmMemoryStream*, int32_t, bool) override
    {
        return No();
    }
    uint32_t RecordInsertBatch(TqmCustomMemoryStream*) override { return No(); }
    uint32_t CopyRecords(TqmAbstractCursor*, TqmBlobCopyMode, int32_t) override { return No(); }
    uint32_t CopyRecordsEx(TqmAbstractCursor*, TqmBlobCopyMode, int32_t, bool) override { return No(); }
    uint32_t DeleteRecords() override { return No(); }
    uint32_t TableStreamGetList(TStrings&) override { return No(); }
    uint32_t TableStreamWrite(const std::u16string&, TStream&) override { return No(); }
    uint32_t TableStreamRead(const std::u16string&, TStream&) override { return No(); }
    uint32_t TableStreamDelete(const std::u16string&) override { return No(); }
    uint32_t TableIsLocked(TqmLockType, TqmLockPresent&) override { return No(); }
    uint32_t TableLockAcquire(TqmLockType) override { return No(); }
    uint32_t TableLockRelease(TqmLockType, bool) override { return No(); }
    uint32_t Duplicate(TqmOpenMode, TqmAbstractCursor*&) override { return No(); }
    uint32_t ChangePassword(const std::u16string&) override { return No(); }
    uint32_t GetRecordCount(uint32_t&, bool) override { return No(); }
    uint32_t GetRecordCountAsync(TqmAbstractTaskInfo*&) override { return No(); }
    uint32_t GetRecordCountEx(TqmRecordCountOption, uint32_t&, bool) override { return No(); }
    uint32_t GetRecordCountExAsync(TqmRecordCountOption, TqmAbstractTaskInfo*&) override { return No(); }

    // The result of deleting, reading, writing or measuring a BLOB whose number is not in Blobs.
    static constexpr uint32_t kNoSuchBlob = 12037;

  private:
    // Shared answer of the unsupported operations. They leave their output parameters untouched,
    // so the code is the only thing a caller may rely on.
    static uint32_t No() { return qmCapabilityNotSupportedErrorCode; }

    TqmDataDictionary* fDictionary;
    std::u16string fName;
};

// A table's dictionary with fields added by a list of specs; offsets and lengths are laid out.
struct FieldDef
{
    std::u16string Name;
    FieldSpec Spec;
    Variant Default = Variant(); // a constant default value unless Unassigned
    bool Required = false;
};

// Fields get their indexes in the order of the list. The caller owns the result and has to keep it
// while cursors and records built on it are in use.
inline Owned<TqmDataDictionary> MakeTable(std::initializer_list<FieldDef> aFields)
{
    auto dictionary = Own(qmNew<TqmDataDictionary>());
    for (const FieldDef& field : aFields)
    {
        TqmFieldDescriptor* added = dictionary->FieldsDescriptor()->AddField(
            field.Name, u"", field.Spec.Type, field.Spec.Units, field.Spec.DecPl, field.Required);
        // A locale descriptor is added only if the spec asks for a locale or a code page;
        // otherwise the field is left without one.
        if (field.Spec.Locale != 0 || field.Spec.CodePage != 0)
        {
            TqmLocaleDescriptor* locale = added->AddLocaleDescriptor();
            // A code page needs a locale descriptor to sit on, so a spec that names only a code
            // page gets locale 1041. For example, Locale 0 with CodePage 932 becomes 1041 with
            // storage code page 932, while Locale 1031 with CodePage 0 becomes plain 1031.
            locale->SetLocale(field.Spec.Locale != 0 ? field.Spec.Locale : 1041);
            if (field.Spec.CodePage != 0) locale->SetOverrideStorageCodepage(field.Spec.CodePage);
        }
        // The cast is not checked at run time: it relies on AddDefaultValue giving a constant
        // default value descriptor when called without arguments.
        if (!field.Default.IsEmpty())
            static_cast<TqmConstDefaultValueDescriptor*>(added->AddDefaultValue())
                ->SetAsVariant(field.Default);
    }
    // Has to follow the last AddField, since Record takes its buffer size and field offsets from
    // this layout.
    dictionary->FieldsDescriptor()->UpdateSetupAndOffsets();
    return dictionary;
}

// A record image of a table, every field null.
class Record
{
  public:
    // Sizes the buffer from the table's record length plus 4 zero bytes. Copies of a record have
    // their own bytes but share the field descriptor, so the table must outlive them all.
    explicit Record(TqmDataDictionary* aTable)
        : fFields(aTable->FieldsDescriptor()), fBytes(size_t(fFields->RecordLength()) + 4, 0)
    {
        fFields->InitRecord(fBytes.data());
    }

    void* Data() { return fBytes.data(); }
    const void* Data() const { return fBytes.data(); }
    // The index is passed on unchecked by the other accessors, so a name has to exist in the
    // table.
    int32_t Index(std::u16string_view aName) const { return fFields->GetFieldFromName(aName); }
    bool IsNull(std::u16string_view aName) const { return fFields->IsRecordFieldNull(Index(aName), Data()); }
    void Set(std::u16string_view aName, const Variant& aValue)
    {
        fFields->fsdSetFieldByIndexAsVariant(Data(), Index(aName), aValue);
    }
    Variant Get(std::u16string_view aName) const
    {
        return fFields->fsdGetFieldByIndexAsVariant(Data(), Index(aName));
    }
    // The field's bytes.
    uint8_t* Field(std::u16string_view aName)
    {
        return fBytes.data() + fFields->FieldDescriptor(Index(aName))->Offset();
    }
    // Stores the value's bytes as they are, without the Variant conversion that Set goes through.
    // Nothing compares sizeof(T) with the field's length, so T must be the field's exact storage
    // type, such as int64_t for a BLOB number; a wider one would spill into the bytes behind the
    // field.
    template <class T> void SetRaw(std::u16string_view aName, const T& aValue)
    {
        std::memcpy(Field(aName), &aValue, sizeof(T));
        // The record starts with every field null, so without this the bytes would be in place but
        // the field would still count as null.
        fFields->SetRecordFieldNull(Index(aName), Data(), false);
    }
    // Does not look at the null flag, so ask IsNull first where the field may be null, as BlobOf
    // does. Copying with memcpy avoids reading through a pointer that may not be aligned for T.
    template <class T> T GetRaw(std::u16string_view aName)
    {
        T value;
        std::memcpy(&value, Field(aName), sizeof(T));
        return value;
    }

  private:
    // Must stay declared before fBytes: members are initialised in declaration order, and the
    // buffer size is read through this pointer.
    TqmFieldsDescriptor* fFields;
    Bytes fBytes;
};

// The thread's pending error message.
inline std::u16string PendingMessage()
{
    uint32_t code = 0;
    std::u16string message;
    EqmBaseException::GetLastConvertedException(code, message);
    return message;
}

// The code and message of what aCall raises (0 when nothing).
struct RaisedError
{
    uint32_t Code = 0;
    std::u16string Message;
};

// Catches only EqmBaseException and what derives from it. Any other exception passes through to
// the test framework and fails the test there.
template <class F> RaisedError RaisedBy(F&& aCall)
{
    try
    {
        aCall();
    }
    catch (const EqmBaseException& e)
    {
        return {e.ErrorCode(), e.Message()};
    }
    return {};
}

// A real server engine with the conversion units started.
class ConversionServerFixture : public ServerFixture
{
  protected:
    // Runs once per test suite. The conversion units start after the server part is up and stop
    // before it goes down. A derived fixture that declares its own SetUpTestSuite hides this one
    // and has to call it.
    static void SetUpTestSuite()
    {
        ServerFixture::SetUpTestSuite();
        qmStartConversionUnits();
    }
    static void TearDownTestSuite()
    {
        qmStopConversionUnits();
        ServerFixture::TearDownTestSuite();
    }
};

// Cursors on stand-in tables of a stand-in database of a real session.
class MapperCursorFixture : public ConversionServerFixture
{
  protected:
    void SetUp() override
    {
        // The base SetUp comes first, then the session, then the database, because each step uses
        // the one before.
        ServerFixture::SetUp();
        fSession = OpenSession();
        fDatabase = NewDatabase(fSession);
    }

    // A cursor on aTable; the database frees it.
    TFakeCursor* Cursor(TqmDataDictionary* aTable, const std::u16string& aName = u"T")
    {
        return qmNew<TFakeCursor>(fDatabase, aTable, aName);
    }

    TqmServerSession* fSession = nullptr;
    TStubDatabase* fDatabase = nullptr;
};

// Tables of a folder database of a real session.
class MapperTableFixture : public ConversionServerFixture
{
  protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        fSession = OpenSession(u"copier", 5000);
        fDatabase = OpenDatabase(fSession, u"/db/");
    }

    // Builds table aName from aTable and opens a cursor on it; the engine frees the cursor.
    TqmServerTableCursor* Build(const std::u16string& aName, TqmDataDictionary* aTable)
    {
        // EXPECT is used because ASSERT does not compile in a function that returns a value. After
        // a failed build or open the code therefore runs on, and the caller gets whatever the
        // cursor pointer holds, which starts as null.
        EXPECT_EQ(fDatabase->TableBuild(false, aName, u"", aTable, tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        TqmAbstractCursor* cursor = nullptr;
        EXPECT_EQ(fDatabase->CursorOpen(cursor, aName, u"", omReadWrite, smShared, 5000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        return static_cast<TqmServerTableCursor*>(cursor);
    }

    static Record NewRecord(TqmAbstractCursor* aCursor) { return Record(aCursor->_Dictionary()); }

    static void Insert(TqmAbstractCursor* aCursor, Record& aRecord)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with its
        // next statement.
        ASSERT_EQ(aCursor->RecordInsert(qmltNoLock, static_cast<PqmByteArray>(aRecord.Data())), 0u)
            << Utf16ToUtf8(LastMessage());
    }

    // A new BLOB of the field holding aBytes (it may be empty), its number in the record.
    static void PutBlob(TqmAbstractCursor* aCursor, Record& aRecord, std::u16string_view aField,
                        const std::string& aBytes)
    {
        const int32_t field = aRecord.Index(aField);
        int64_t blobNr = 0;
        ASSERT_EQ(aCursor->BlobCreate(field, blobNr), 0u) << Utf16ToUtf8(LastMessage());
        // An empty BLOB is created but not written. Its number still goes into the record, which
        // keeps it apart from a null field: BlobOf gives an empty string for the first and
        // "<null>" for the second.
        if (!aBytes.empty())
        {
            ASSERT_EQ(aCursor->BlobWrite(field, blobNr, 0, uint32_t(aBytes.size()), aBytes.data()), 0u);
        }
        // Reached only when creating and writing succeeded, so a failure leaves the field as it
        // was. The record itself is not stored yet; that takes a later Insert.
        aRecord.SetRaw<int64_t>(aField, blobNr);
    }

    // The field's BLOB read back whole; "<null>" for a NULL field.
    static std::string BlobOf(TqmAbstractCursor* aCursor, Record& aRecord, std::u16string_view aField)
    {
        if (aRecord.IsNull(aField)) return "<null>";
        const int32_t field = aRecord.Index(aField);
        const auto blobNr = aRecord.GetRaw<int64_t>(aField);
        uint32_t length = 0;
        // The length is asked for first because BlobRead is told how many bytes to fetch.
        EXPECT_EQ(aCursor->BlobGetLength(field, blobNr, length, false), 0u) << Utf16ToUtf8(LastMessage());
        TqmAnsiStringStream stream;
        EXPECT_EQ(aCursor->BlobRead(field, blobNr, 0, length, stream, false), 0u);
        return stream.DataString();
    }

    // Every record of the cursor's table in its current order.
    static std::vector<Record> ReadAll(TqmAbstractCursor* aCursor)
    {
        // The records refer to the dictionary of the cursor they were read with, so they must not
        // be used once it is gone.
        std::vector<Record> records;
        EXPECT_EQ(aCursor->SetToBegin(), 0u);
        for (;;)
        {
            Record record = NewRecord(aCursor);
            // Any non-zero result ends the loop, the end of the table like any other code, and the
            // record being filled at that moment is not added.
            if (aCursor->RecordGetNext(qmltNoLock, static_cast<PqmByteArray>(record.Data())) != 0) break;
            records.push_back(record);
        }
        return records;
    }

    static uint32_t AutoIncOf(TqmAbstractCursor* aCursor)
    {
        uint32_t value = 0;
        EXPECT_EQ(aCursor->AutoIncGet(value), 0u);
        return value;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
};

} // namespace qm::test
