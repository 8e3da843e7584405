// The table maintenance tasks (pack, index rebuild, recovery, backup, restructure, checksum verification,
// a ranged record count) with one file call failing (EIO or ENOSPC), the first, the second, ... until one
// runs through, and cancelled at each of their checks in turn, while the process lives on. After each: the
// table holds exactly its rows with their BLOBs (in the new layout where a restructure answered success,
// in the old one where it failed), every index finds every row and no other, the unique index refuses a
// duplicate, rows can be inserted, changed and deleted, the task's answer says whether its work took
// effect, a task that only reads left the table's files as they were, a checksummed table still verifies,
// a failed task runs once the fault is gone, and all of it again after the folder is opened by a new
// engine.
//
// By default a seeded spread of calls and ever sparser checks; QM_TASKSWEEP_ALL=1 takes every one,
// QM_TASKSWEEP_OP (an op's name) and QM_TASKSWEEP_CALL narrow the file-call sweep to reproduce a case.

#include "server/ChecksumEngineTestSupport.h"
#include "server/MaintenanceTestSupport.h"

#include "conversion/qmsdTableMapperDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "server/qmsrServerEngineTable.h"
#include "storage/StorageTestSupport.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <random>

namespace qm::test
{
namespace
{

constexpr int32_t cParts = 16;
constexpr uint32_t cCommitUnwrittenErrorCode = 9218;
// A verification's verdicts on the table: its checksum differs, or a block could not be read.
constexpr uint32_t cChecksumDiffersErrorCode = 8961;
constexpr uint32_t cBlockUnreadableErrorCode = 8962;

enum class TOp
{
    Pack,
    RebuildUnique,
    RebuildByName,
    Recover,
    Backup,
    Restructure,
    RestructureBack,
    Verify,
    VerifyRaw,
    Count,
};

// The ops that need the checksummed copy of the table.
bool NeedsChecksums(TOp aOp)
{
    return aOp == TOp::Verify || aOp == TOp::VerifyRaw;
}
// The ops that start from the restructured layout.
bool StartsRestructured(TOp aOp)
{
    return aOp == TOp::RestructureBack;
}
// The ops that only read the table: its files stay as they were.
bool ReadsOnly(TOp aOp)
{
    return aOp == TOp::Verify || aOp == TOp::VerifyRaw || aOp == TOp::Count;
}

const char* OpName(TOp aOp)
{
    switch (aOp)
    {
    case TOp::Pack:
        return "pack";
    case TOp::RebuildUnique:
        return "rebuild ById";
    case TOp::RebuildByName:
        return "rebuild ByName";
    case TOp::Recover:
        return "recover";
    case TOp::Backup:
        return "backup";
    case TOp::Restructure:
        return "restructure";
    case TOp::RestructureBack:
        return "restructure back";
    case TOp::Verify:
        return "verify";
    case TOp::VerifyRaw:
        return "verify raw";
    case TOp::Count:
        return "count";
    }
    return "?";
}

// What a task answered: the starting call's code, else the task's status.
struct TAnswer
{
    uint32_t Start = 0;
    uint32_t Status = 0;
    std::u16string Message;
    // What a count answered.
    uint32_t Count = 0;
    bool Ok() const { return Start == 0 && Status == 0; }
    uint32_t Code() const { return Start ? Start : Status; }
};

// The snapshot hook's countdown: the aCount-th snapshot of any task cancels it.
std::atomic<uint32_t> gCancelAt{0};
std::atomic<uint32_t> gSnapshots{0};
void CancelAtSnapshot(TqmServerTaskInfo* aTask)
{
    const uint32_t seen = gSnapshots.fetch_add(1) + 1;
    if (seen == gCancelAt.load()) aTask->Cancel();
}

class TaskFaultSweepTest : public MaintenanceFixture
{
  protected:
    void TearDown() override
    {
        qmServerTaskSnapshotHook.store(nullptr);
        qmStopAtCheck(0);
        fFs.ClearFaults();
        MaintenanceFixture::TearDown();
    }

    // parts: id (unique ById), name (ByName), size (BySize, with id), a memo and a BLOB; nested lines with
    // a memo. Every fifth part deleted, so a pack has holes to close. The restructured layout widens name,
    // retypes size and line to 64 bits, adds a field "extra" at the end and an index ByNameSize, stores
    // variable records and moves the BLOBs into a file of their own.
    static TDictionaryPtr Dictionary(bool aChecksummed, bool aRestructured)
    {
        TDictionaryPtr dict = NewDictionary();
        if (aChecksummed) dict->EncryptionEngine = cChecksumEngineName;
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, aRestructured ? 24 : 16, 0, false);
        fields->AddField(u"size", u"", aRestructured ? qmtInt64 : qmtInt32, 0, 0, false);
        fields->AddField(u"note", u"", qmtBlobMemo, 0, 0, false);
        fields->AddField(u"data", u"", qmtBlob, 0, 0, false);
        if (aRestructured)
        {
            fields->AddField(u"extra", u"", qmtInt32, 0, 0, false);
            dict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass())->SetRecordEngine(u"Variable");
            TqmBaseBlobDescriptor* blob = dict->AddBlobDescriptor(TqmHeapBlobDescriptor::StaticClass());
            blob->SetBlobEngine(u"sy3fPpxucqv");
            blob->SetFileNumber(dict->FilesDescriptor()->AddFile(u"blb", qmbs4k, u"BLOBs")->Number());
        }
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())->Add(1);
        auto* bySize =
            static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"BySize", 0, idAll)->KeyDescriptor());
        bySize->Add(2);
        bySize->Add(0);
        if (aRestructured)
        {
            auto* byNameSize = static_cast<TqmCompKeyDescriptor*>(
                indices->AddIndex(u"ByNameSize", 0, idAll)->KeyDescriptor());
            byNameSize->Add(1);
            byNameSize->Add(2);
        }
        TqmNestedTableDescriptor* lines = dict->TablesDescriptor()->AddTable(u"lines");
        lines->FieldsDescriptor()->AddField(u"line", u"", aRestructured ? qmtInt64 : qmtInt32, 0, 0, false);
        lines->FieldsDescriptor()->AddField(u"text", u"", qmtBlobMemo, 0, 0, false);
        lines->AddRecordDescriptor();
        return dict;
    }

    void FillPart(TqmAbstractCursor* aParts, PqmByteArray aRecord, int32_t aId, int32_t aSize)
    {
        aParts->RecordBufferClear(aRecord);
        aParts->SetFieldByIndexAsVariant(aRecord, 0, Variant(aId));
        aParts->SetFieldByIndexAsVariant(aRecord, 1, Variant(u"n" + IntToStr(int64_t(aId % 7))));
        aParts->SetFieldByIndexAsVariant(aRecord, 2, Variant(aSize));
        if (aId % 3 != 0) PutMemo(aParts, aRecord, 3, Text(u"note ", aId, 20 + (aId % 4) * 1500));
        if (aId % 4 != 0) PutMemo(aParts, aRecord, 4, Text(u"data ", aId, 9 + (aId % 3) * 3000));
    }

    void Build(bool aChecksummed)
    {
        TDictionaryPtr dict = Dictionary(aChecksummed, false);
        ASSERT_EQ(fDb->TableBuild(false, u"parts", u"", dict.get(), tsPersistent, false), 0u)
            << Utf16ToUtf8(LastMessage());
        TqmAbstractCursor* parts = Open(fDb, u"parts");
        TqmAbstractCursor* lines = Open(fDb, u"parts:lines");
        ASSERT_TRUE(parts && lines);
        PqmByteArray record = parts->RecordBufferAlloc();
        PqmByteArray line = lines->RecordBufferAlloc();
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        for (int32_t i = 0; i < cParts; ++i)
        {
            FillPart(parts, record, i, (i * 7) % 11);
            ASSERT_EQ(parts->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
            lines->RecordBufferClear(line);
            lines->SetFieldByIndexAsVariant(line, 0, Variant(i));
            PutMemo(lines, line, 1, Text(u"line ", i, 10 + (i % 3) * 2000));
            ASSERT_EQ(lines->RecordInsert(qmltNoLock, line), 0u) << Utf16ToUtf8(LastMessage());
        }
        ASSERT_EQ(fDb->TransactionCommit(), 0u) << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(parts->SetToBegin(), 0u);
        for (int32_t n = 0; parts->RecordGetNext(qmltNoLock, record) == 0; ++n)
            if (n % 5 == 0)
            {
                ASSERT_EQ(parts->RecordDelete(record), 0u) << Utf16ToUtf8(LastMessage());
            }
        parts->RecordBufferFree(record);
        lines->RecordBufferFree(line);
        qmFree(parts);
        qmFree(lines);
    }

    static std::vector<TRow> Sorted(std::vector<TRow> aRows)
    {
        std::sort(aRows.begin(), aRows.end());
        return aRows;
    }

    // Where the first record of the table lies: a pack closes the gap the deleted first record left.
    int64_t FirstRefNr(TqmServerDatabase* aDatabase, const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = Open(aDatabase, aTable, smShared, omReadOnly);
        if (!cursor) return -1;
        PqmByteArray record = cursor->RecordBufferAlloc();
        cursor->SetToBegin();
        int64_t refNr = 0;
        if (cursor->RecordGetNext(qmltNoLock, record) == 0)
            refNr = static_cast<TqmServerTableCursor*>(cursor)->sacGetRefNr();
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        return refNr;
    }

    // Whether aTable has the restructured layout.
    bool HasRestructuredLayout(TqmServerDatabase* aDatabase, const std::u16string& aTable)
    {
        TqmAbstractCursor* cursor = Open(aDatabase, aTable, smShared, omReadOnly);
        if (!cursor) return false;
        const bool restructured =
            cursor->TableDescriptor()->FieldsDescriptor()->GetFieldFromName(u"extra") >= 0;
        qmFree(cursor);
        return restructured;
    }

    // The model: the rows of parts and of its lines (sorted), where the first record lies, and the layout.
    struct TModel
    {
        std::vector<TRow> Rows, Lines;
        int64_t FirstRefNr = 0;
        bool Restructured = false;
    };
    TModel Model()
    {
        return {Sorted(ReadTable(fDb, u"parts")), Sorted(ReadTable(fDb, u"parts:lines")),
                FirstRefNr(fDb, u"parts"), HasRestructuredLayout(fDb, u"parts")};
    }
    // aModel after a restructure into the restructured layout or back: the new field is empty in every
    // row, or goes.
    static TModel InLayout(TModel aModel, bool aRestructured)
    {
        if (aModel.Restructured == aRestructured) return aModel;
        for (TRow& row : aModel.Rows)
            if (aRestructured)
                row.push_back(u"<null>");
            else
                row.pop_back();
        aModel.Restructured = aRestructured;
        return aModel;
    }

    // aTable in aDatabase holds exactly the model's rows in the model's layout, through its records and
    // through each index.
    void ExpectRows(TqmServerDatabase* aDatabase, const std::u16string& aTable, const TModel& aModel,
                    bool aIndexes)
    {
        EXPECT_EQ(HasRestructuredLayout(aDatabase, aTable), aModel.Restructured)
            << "the layout of " << Utf16ToUtf8(aTable);
        EXPECT_EQ(Sorted(ReadTable(aDatabase, aTable)), aModel.Rows) << "the rows of " << Utf16ToUtf8(aTable);
        for (const char16_t* index : {u"ById", u"ByName", u"BySize", u"ByNameSize"})
        {
            if (!aIndexes) break;
            if (!aModel.Restructured && std::u16string_view(index) == u"ByNameSize") break;
            EXPECT_EQ(Sorted(ReadTable(aDatabase, aTable, index)), aModel.Rows)
                << Utf16ToUtf8(aTable) << " through " << Utf16ToUtf8(index);
        }
        EXPECT_EQ(Sorted(ReadTable(aDatabase, aTable + u":lines")), aModel.Lines)
            << "the lines of " << Utf16ToUtf8(aTable);
    }

    // A duplicate id is refused; a new part goes in, is changed and goes again; the table is as before.
    void ExpectChangesWork(const TModel& aModel)
    {
        TqmAbstractCursor* parts = Open(fDb, u"parts");
        ASSERT_NE(parts, nullptr);
        PqmByteArray record = parts->RecordBufferAlloc();
        const int32_t taken = aModel.Rows.empty() ? 1 : int32_t(std::stoi(Utf16ToUtf8(aModel.Rows[0][0])));
        FillPart(parts, record, taken, 99);
        EXPECT_EQ(parts->RecordInsert(qmltNoLock, record), qmKeyViolationErrorCode) << "a duplicate id";
        FillPart(parts, record, 9001, 5);
        EXPECT_EQ(parts->RecordInsert(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
        parts->SetToBegin();
        bool found = false;
        while (!found && parts->RecordGetNext(qmltNoLock, record) == 0)
            found = parts->GetFieldByIndexAsVariant(record, 0).AsInt64() == 9001;
        EXPECT_TRUE(found) << "the new part through ById";
        if (found)
        {
            parts->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(6)));
            EXPECT_EQ(parts->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
            EXPECT_EQ(parts->SwitchToIndex(u"BySize", -1, false), 0u);
            parts->SetToBegin();
            found = false;
            while (!found && parts->RecordGetNext(qmltNoLock, record) == 0)
                found = parts->GetFieldByIndexAsVariant(record, 0).AsInt64() == 9001;
            EXPECT_TRUE(found) << "the changed part through BySize";
            EXPECT_EQ(parts->GetFieldByIndexAsVariant(record, 2).AsInt64(), 6);
            if (found)
            {
                EXPECT_EQ(parts->RecordDelete(record), 0u) << Utf16ToUtf8(LastMessage());
            }
        }
        parts->RecordBufferFree(record);
        qmFree(parts);
        ExpectRows(fDb, u"parts", aModel, true);
    }

    // The names a count takes, both ends included.
    static constexpr const char16_t* cCountLow = u"n1";
    static constexpr const char16_t* cCountHigh = u"n4";
    static uint32_t CountOf(const TModel& aModel)
    {
        uint32_t count = 0;
        for (const TRow& row : aModel.Rows)
            count += row[1] >= cCountLow && row[1] <= cCountHigh;
        return count;
    }

    // Whether aOp runs on the checksummed copy of the table.
    bool Checksummed(TOp aOp) const { return NeedsChecksums(aOp) || fChecksummed; }
    std::string Name(TOp aOp) const
    {
        return std::string(OpName(aOp)) + (Checksummed(aOp) && !NeedsChecksums(aOp) ? " (checksummed)" : "");
    }

    // A checksummed table verifies: whatever a fault did to it, its checksum matches its blocks.
    void ExpectVerifies(TOp aOp)
    {
        if (!Checksummed(aOp)) return;
        for (TOp verify : {TOp::Verify, TOp::VerifyRaw})
        {
            const TAnswer answer = Run(verify);
            EXPECT_TRUE(answer.Ok()) << OpName(verify) << ": " << answer.Code() << " "
                                     << Utf16ToUtf8(answer.Message);
        }
    }

    // Runs the task and waits for it. A restructure goes from the layout fRestructured says to the
    // restructured one, or back to the first one.
    TAnswer Run(TOp aOp)
    {
        TAnswer answer;
        TqmAbstractTaskInfo* task = nullptr;
        TqmAbstractCursor* counted = nullptr;
        switch (aOp)
        {
        case TOp::Pack:
            answer.Start = fDb->TablePack(u"parts", u"", task);
            break;
        case TOp::RebuildUnique:
            answer.Start = fDb->TableRebuildIndex(u"parts", u"", u"ById", -1, task);
            break;
        case TOp::RebuildByName:
            answer.Start = fDb->TableRebuildIndex(u"parts", u"", u"ByName", -1, task);
            break;
        case TOp::Recover:
            answer.Start = fDb->TableRecover(u"parts", u"", task);
            break;
        case TOp::Backup:
            answer.Start = fDb->TableBackup(u"parts", u"", fOther, task);
            break;
        case TOp::Restructure:
        case TOp::RestructureBack:
        {
            TDictionaryPtr source = Dictionary(Checksummed(aOp), fRestructured);
            TDictionaryPtr target = Dictionary(Checksummed(aOp), aOp == TOp::Restructure);
            auto* mapper = qmNew<TqmTableMapperDescriptor>();
            TFreeAtEnd<TqmTableMapperDescriptor> freeMapper{mapper};
            mapper->MapAllTablesAndFieldsByName(source.get(), target.get(), dlaFail);
            answer.Start = fDb->TableRestructure(u"parts", u"", target.get(), mapper, false, task);
            break;
        }
        case TOp::Verify:
        case TOp::VerifyRaw:
            answer.Start = fDb->TableVerifyChecksum(u"parts", u"", aOp == TOp::VerifyRaw, true, task);
            break;
        case TOp::Count:
        {
            // A range on ByName: the count walks its keys on the task's thread.
            answer.Start = fDb->CursorOpen(counted, u"parts", u"", omReadOnly, smShared, 20000, false);
            if (answer.Start == 0) answer.Start = counted->SwitchToIndex(u"ByName", -1, false);
            if (answer.Start == 0)
            {
                PqmByteArray low = counted->RecordBufferAlloc();
                PqmByteArray high = counted->RecordBufferAlloc();
                counted->RecordBufferClear(low);
                counted->RecordBufferClear(high);
                counted->SetFieldByIndexAsVariant(low, 1, Variant(cCountLow));
                counted->SetFieldByIndexAsVariant(high, 1, Variant(cCountHigh));
                answer.Start = counted->RangeSet(1, 0, false, low, true, 1, 0, false, high, true);
                counted->RecordBufferFree(low);
                counted->RecordBufferFree(high);
            }
            if (answer.Start == 0) answer.Start = counted->GetRecordCountExAsync(rcoRangedKeyCount, task);
            break;
        }
        }
        if (answer.Start != 0)
        {
            answer.Message = LastMessage();
            EXPECT_EQ(task, nullptr);
        }
        else if (!task)
            ADD_FAILURE() << "no task";
        else
        {
            const TqmTaskStatus status = WaitForTask(task);
            qmFree(task);
            answer.Status = status.tsErrorCode;
            answer.Message = status.tsErrorMessage;
            answer.Count = status.tsRecsRead;
        }
        qmFree(counted);
        return answer;
    }

    void Stop()
    {
        qmFreeAndNil(fSession);
        fDb = fOther = nullptr;
        qmFreeAndNil(fEngine);
        EXPECT_EQ(fFs.OpenHandles(), 0u) << "handles left open";
    }
    void Start()
    {
        fEngine = NewEngine();
        fSession = OpenSession(u"maint", 20000);
        fDb = OpenDatabase(fSession, u"/db/");
        fOther = OpenDatabase(fSession, u"/other/");
    }
    // The engine of a new process on the same files, or on a copy of aPrepared.
    void Restart(const TestFileSystem* aPrepared = nullptr)
    {
        Stop();
        if (aPrepared) fFs.CopyFrom(*aPrepared);
        Start();
        if (aPrepared) fRestructured = HasRestructuredLayout(fDb, u"parts");
    }

    // The bytes of the table's files as they stand, read from a copy of the disk (the engine's open
    // files stay as they are).
    std::map<std::u16string, std::string> TableFileBytes()
    {
        TestFileSystem copy;
        copy.CopyFrom(fFs);
        std::map<std::u16string, std::string> files;
        for (const FileInfo& entry : copy.ListDirectory(u"/db/"))
        {
            if (entry.IsDirectory || entry.Name.rfind(u"parts.", 0) != 0) continue;
            std::unique_ptr<File> file = copy.Open(u"/db/" + entry.Name, FileAccess::Read, FileShare::Shared,
                                                   FileDisposition::OpenExisting);
            std::string bytes(size_t(file->Size()), '\0');
            EXPECT_EQ(file->ReadAt(0, bytes.data(), bytes.size()), bytes.size());
            files[entry.Name] = std::move(bytes);
        }
        return files;
    }

    // What the folder must show after aOp answered aAnswer, from the model before it; answers the model
    // after it. aUnsure: the answer may be an error although the work took effect (a cancel that came too
    // late).
    TModel ExpectState(TOp aOp, const TAnswer& aAnswer, const TModel& aBefore, bool aUnsure)
    {
        const bool ok = aAnswer.Ok();
        bool done = ok;
        TModel after = aBefore;
        switch (aOp)
        {
        case TOp::Pack:
        {
            // The copy closes the gap the deleted first record left.
            const int64_t first = FirstRefNr(fDb, u"parts");
            if (aUnsure) done = first != aBefore.FirstRefNr;
            EXPECT_EQ(first != aBefore.FirstRefNr, done)
                << (done ? "a pack that succeeded left the table as it was"
                         : "a pack that failed replaced the table");
            break;
        }
        case TOp::Restructure:
        case TOp::RestructureBack:
        {
            const bool target = aOp == TOp::Restructure;
            const bool layout = HasRestructuredLayout(fDb, u"parts");
            if (aBefore.Restructured == target)
            {
                EXPECT_EQ(layout, target) << "a restructure into the same layout changed it";
                break;
            }
            if (aUnsure) done = layout == target;
            EXPECT_EQ(layout == target, done) << (done ? "a restructure that succeeded left the old layout"
                                                       : "a restructure that failed left the new layout");
            if (done) after = InLayout(aBefore, target);
            break;
        }
        case TOp::Verify:
        case TOp::VerifyRaw:
        {
            // A sound table: a block counts as unreadable only when its reads fail for good.
            EXPECT_NE(aAnswer.Code(), cChecksumDiffersErrorCode) << "a sound table reported damaged";
            if (!fFaultPersists)
            {
                EXPECT_NE(aAnswer.Code(), cBlockUnreadableErrorCode) << "a passing fault reported as damage";
            }
            break;
        }
        case TOp::Count:
        {
            if (ok)
            {
                EXPECT_EQ(aAnswer.Count, CountOf(aBefore)) << "the count";
            }
            break;
        }
        case TOp::Recover:
        {
            std::vector<std::u16string> names = TableNames(fDb);
            const bool there = std::find(names.begin(), names.end(), u"parts_Recovered") != names.end();
            if (ok)
            {
                EXPECT_TRUE(there);
            }
            if (there)
            {
                // What was rescued stays after an error, but never more than the table holds.
                std::vector<TRow> rescued = Sorted(ReadTable(fDb, u"parts_Recovered"));
                if (ok)
                {
                    ExpectRows(fDb, u"parts_Recovered", aBefore, true);
                    EXPECT_TRUE(ReadTable(fDb, u"parts_Failed").empty());
                }
                else
                    EXPECT_TRUE(std::includes(aBefore.Rows.begin(), aBefore.Rows.end(), rescued.begin(),
                                              rescued.end()))
                        << "rescued rows the table does not have";
                for (const char16_t* name : {u"parts_Recovered", u"parts_Failed"})
                    EXPECT_EQ(fDb->TableDelete(name, u""), 0u) << Utf16ToUtf8(LastMessage());
            }
            break;
        }
        case TOp::Backup:
        {
            std::vector<std::u16string> names = TableNames(fOther);
            const bool there = !names.empty();
            if (aUnsure) done = there;
            EXPECT_EQ(there, done) << (done ? "a backup that succeeded left no copy"
                                            : "a backup that failed left a copy");
            if (there)
            {
                ExpectRows(fOther, u"parts", aBefore, false);
                EXPECT_EQ(fOther->TableDelete(u"parts", u""), 0u) << Utf16ToUtf8(LastMessage());
            }
            break;
        }
        default:
            break;
        }
        ExpectRows(fDb, u"parts", after, true);
        EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"}) << "tables left behind";
        if (!NeedsChecksums(aOp)) ExpectVerifies(aOp);
        return after;
    }

    // Runs aOp with aArm armed, then checks the folder in this process, once the fault is gone, and again
    // after a reopen. Answers False when the armed fault or stop never came.
    bool Check(TOp aOp, const TestFileSystem& aPrepared, const std::function<bool()>& aArm,
               const std::function<bool()>& aDisarm, bool aUnsure)
    {
        Restart(&aPrepared);
        const TModel before = Model();
        std::map<std::u16string, std::string> files;
        if (ReadsOnly(aOp))
        {
            files = TableFileBytes();
            // The table opens afresh: a count reads its blocks from the files, not from the cache.
            EXPECT_EQ(fSession->CloseInactiveTables(), 0u);
        }
        if (!aArm()) return false;
        const TAnswer answer = Run(aOp);
        const bool fired = aDisarm();
        if (ReadsOnly(aOp))
        {
            EXPECT_TRUE(TableFileBytes() == files) << "a task that only reads changed the table's files";
        }
        if (fired && fFaultPersists)
        {
            EXPECT_FALSE(answer.Ok()) << "a call that failed for good answered success";
        }
        if (!fired)
        {
            EXPECT_TRUE(answer.Ok()) << "without a fault: " << answer.Code() << " "
                                     << Utf16ToUtf8(answer.Message);
        }
        SCOPED_TRACE(answer.Ok() ? std::string("it succeeded")
                                 : "it failed: " + std::to_string(answer.Code()) + " " +
                                       Utf16ToUtf8(answer.Message.substr(0, 200)));
        // A commit whose table files failed once its journal was durable (9218): the files take no
        // change until they are opened again, and the recovery then keeps the commit or takes it back.
        const bool commitUnsure = answer.Code() == cCommitUnwrittenErrorCode;
        if (commitUnsure) Restart();
        TModel expected = ExpectState(aOp, answer, before, aUnsure || commitUnsure);
        fRestructured = expected.Restructured;
        ExpectChangesWork(expected);
        if (!answer.Ok())
        {
            // Once the fault is gone the task runs.
            const TAnswer again = Run(aOp);
            EXPECT_TRUE(again.Ok()) << "once the fault is gone: " << again.Code() << " "
                                    << Utf16ToUtf8(again.Message);
            expected = ExpectState(aOp, again, expected, false);
            fRestructured = expected.Restructured;
        }
        Restart();
        {
            SCOPED_TRACE("after a reopen");
            ExpectRows(fDb, u"parts", expected, true);
            ExpectChangesWork(expected);
            ExpectVerifies(aOp);
            EXPECT_EQ(TableNames(fDb), std::vector<std::u16string>{u"parts"}) << "tables left behind";
            EXPECT_TRUE(TableNames(fOther).empty());
        }
        return fired;
    }

    // The folder every run of aOp starts from, built once: parts as it is or checksummed, in its first
    // layout or restructured.
    const TestFileSystem& Prepared(TOp aOp = TOp::Pack)
    {
        std::unique_ptr<TestFileSystem>& prepared =
            fPrepared[int(Checksummed(aOp)) + 2 * StartsRestructured(aOp)];
        if (!prepared)
        {
            Stop();
            fFs.CopyFrom(fEmpty);
            fFs.CreateDirectory(u"/db/");
            fFs.CreateDirectory(u"/other/");
            Start();
            Build(Checksummed(aOp));
            if (StartsRestructured(aOp))
            {
                fRestructured = false;
                const TAnswer answer = Run(TOp::Restructure);
                EXPECT_TRUE(answer.Ok()) << Utf16ToUtf8(answer.Message);
            }
            Stop();
            prepared = std::make_unique<TestFileSystem>();
            prepared->CopyFrom(fFs);
            Start();
        }
        return *prepared;
    }

    // The file calls of a clean run of aOp, started as Check starts it.
    uint64_t CallsOf(TOp aOp, const TestFileSystem& aPrepared)
    {
        Restart(&aPrepared);
        if (ReadsOnly(aOp)) EXPECT_EQ(fSession->CloseInactiveTables(), 0u);
        fFs.ResetCalls();
        const TAnswer answer = Run(aOp);
        EXPECT_TRUE(answer.Ok()) << Utf16ToUtf8(answer.Message);
        return fFs.Calls(FileOp::Any);
    }

    // Call N of aOp fails, for N from 0 until the op runs through; every call with QM_TASKSWEEP_ALL, else
    // a seeded spread of them.
    void FaultSweep(TOp aOp, uint32_t aSeed)
    {
        SCOPED_TRACE(Name(aOp));
        const TestFileSystem& prepared = Prepared(aOp);
        ASSERT_FALSE(HasFatalFailure());
        const uint64_t calls = CallsOf(aOp, prepared);
        ASSERT_GT(calls, 0u);
        std::mt19937 random(aSeed);
        const bool all = std::getenv("QM_TASKSWEEP_ALL") != nullptr;
        const uint64_t step = all ? 1 : std::max<uint64_t>(1, calls / 5);
        int failed = 0, runs = 0;
        // QM_TASKSWEEP_CALL: only that call (to reproduce one).
        const char* only = std::getenv("QM_TASKSWEEP_CALL");
        for (uint64_t at = all ? 0 : random() % step;; at += step)
        {
            if (only) at = std::strtoull(only, nullptr, 10);
            const int error = random() % 2 ? ENOSPC : EIO;
            SCOPED_TRACE(testing::Message() << "call " << at << " of " << calls << ", error " << error);
            bool fired = false;
            Check(
                aOp, prepared,
                [&]
                {
                    fFs.ResetCalls();
                    fFs.AddFault(FaultRule{FileOp::Any, u"", at, false, error});
                    return true;
                },
                [&]
                {
                    fired = fFs.Calls(FileOp::Any) > at;
                    fFs.ClearFaults();
                    return fired;
                },
                false);
            ++runs;
            if (HasFatalFailure() || only || (!fired && at >= calls)) break;
            if (fired) ++failed;
        }
        EXPECT_GT(failed, 0);
        std::printf("%s: %llu calls, %d faulted runs\n", Name(aOp).c_str(), (unsigned long long)calls, runs);
    }

    // The op stopped at its K-th check, for K from 1 until it runs through: first the checks of the
    // starting call (a timeout or cancel of the caller), then the snapshots of the task (a cancel). Every K
    // with QM_TASKSWEEP_ALL, else ever sparser ones.
    void StopSweep(TOp aOp)
    {
        const bool all = std::getenv("QM_TASKSWEEP_ALL") != nullptr;
        auto next = [&](uint32_t aK) { return all ? aK + 1 : 2 * aK; };
        SCOPED_TRACE(Name(aOp));
        const TestFileSystem& prepared = Prepared(aOp);
        ASSERT_FALSE(HasFatalFailure());
        int stops = 0;
        for (uint32_t k = 1;; k = next(k))
        {
            SCOPED_TRACE(testing::Message() << "starting call stopped at check " << k);
            bool stopped = false;
            Check(
                aOp, prepared,
                [&]
                {
                    qmStopAtCheck(k);
                    return true;
                },
                [&]
                {
                    stopped = qmChecksBeforeStop() == 0;
                    qmStopAtCheck(0);
                    return stopped;
                },
                false);
            if (HasFatalFailure() || !stopped) break;
            ++stops;
        }
        qmServerTaskSnapshotHook.store(&CancelAtSnapshot);
        for (uint32_t k = 1;; k = next(k))
        {
            SCOPED_TRACE(testing::Message() << "task cancelled at snapshot " << k);
            bool cancelled = false;
            Check(
                aOp, prepared,
                [&]
                {
                    gSnapshots = 0;
                    gCancelAt = k;
                    return true;
                },
                [&]
                {
                    cancelled = gSnapshots.load() >= k;
                    gCancelAt = 0;
                    return cancelled;
                },
                true);
            if (HasFatalFailure() || !cancelled) break;
            ++stops;
        }
        qmServerTaskSnapshotHook.store(nullptr);
        EXPECT_GT(stops, 0);
    }

    TqmServerDatabase* fOther = nullptr;
    TChecksumEngineRegistration fChecksumEngine;
    // The ops run on the checksummed copy of the table.
    bool fChecksummed = false;
    const TestFileSystem fEmpty;
    std::unique_ptr<TestFileSystem> fPrepared[4];
    // The layout a restructure starts from.
    bool fRestructured = false;
    // The armed fault fails every matching call from its first on.
    bool fFaultPersists = false;
};

// Reduced cases: one file call of a task fails where the sweep found a fault. A pack whose rename of the
// copy over the table failed once, or whose removal of its steps record failed after the swap, used to
// answer an error (the copy left as a table "_PACK" beside the packed or unpacked one); a recovery whose
// build or open of its result tables failed left a broken "parts_Recovered" or a "parts_Failed" behind; a
// restructure into two files whose committed steps record could not be written left its copy "_REST" as
// a table until the folder's next open.
TEST_F(TaskFaultSweepTest, AFailureAtTheEndOfATaskIsAnsweredAsItEnded)
{
    struct TCase
    {
        TOp Op;
        FileOp Call;
        const char16_t* Path;
    };
    const TCase cases[] = {
        {TOp::Pack, FileOp::Rename, u"_PACK.qm1 -> "},
        {TOp::Pack, FileOp::Stat, u"qmSteps-_PACK"},
        {TOp::Pack, FileOp::Delete, u"qmSteps-_PACK"},
        {TOp::Recover, FileOp::SetSize, u"parts_Recovered"},
        {TOp::Recover, FileOp::Size, u"parts_Failed"},
        {TOp::Restructure, FileOp::Open, u"qmSteps-_REST.n$3.tmp"},
        {TOp::Restructure, FileOp::Rename, u"qmSteps-_REST.n$3.tmp -> "},
    };
    const TestFileSystem& prepared = Prepared();
    ASSERT_FALSE(HasFatalFailure());
    for (const TCase& c : cases)
        for (int error : {EIO, ENOSPC})
        {
            SCOPED_TRACE(testing::Message() << OpName(c.Op) << ", op " << int(c.Call) << " on "
                                            << Utf16ToUtf8(c.Path) << ", error " << error);
            const bool fired = Check(
                c.Op, prepared,
                [&]
                {
                    fFs.ResetCalls();
                    fFs.AddFault(FaultRule{c.Call, c.Path, 0, false, error});
                    return true;
                },
                [&]
                {
                    const bool seen = fFs.Calls(c.Call, c.Path) > 0;
                    fFs.ClearFaults();
                    return seen;
                },
                false);
            EXPECT_TRUE(fired);
        }
}

// Reduced case: one read of the table's file fails while a recovery walks its blocks. The block used to
// count as damaged at once: the recovery left its records out and answered success.
TEST_F(TaskFaultSweepTest, ARecoveryReadsABlockAgainBeforeLeavingItOut)
{
    const TestFileSystem& prepared = Prepared();
    ASSERT_FALSE(HasFatalFailure());
    Restart(&prepared);
    fFs.ResetCalls();
    ASSERT_TRUE(Run(TOp::Recover).Ok());
    const uint64_t reads = fFs.Calls(FileOp::Read, u"/db/parts.");
    ASSERT_GT(reads, 0u);
    // The table's first reads: its header, then the blocks the walk reads in turn.
    for (uint64_t at = 0; at < std::min<uint64_t>(reads, 16); ++at)
    {
        SCOPED_TRACE(testing::Message() << "read " << at << " of " << reads);
        Check(
            TOp::Recover, prepared,
            [&]
            {
                fFs.ResetCalls();
                fFs.AddFault(FaultRule{FileOp::Read, u"/db/parts.", at, false, EIO});
                return true;
            },
            [&]
            {
                fFs.ClearFaults();
                return true;
            },
            false);
        if (HasFatalFailure()) break;
    }
}

// Reduced case: every rename in the backup's folder fails, so its steps cannot record the copy. The task
// used to die holding that folder's tables padlock (the next call on the folder hung), and the copy stayed
// there although the backup answered an error.
TEST_F(TaskFaultSweepTest, AFailedBackupLeavesNoCopyAndNoLock)
{
    const TestFileSystem& prepared = Prepared();
    ASSERT_FALSE(HasFatalFailure());
    Restart(&prepared);
    const TModel before = Model();
    fFs.AddFault(FaultRule{FileOp::Rename, u"/other/", 0, true, EIO});
    const TAnswer answer = Run(TOp::Backup);
    fFs.ClearFaults();
    EXPECT_FALSE(answer.Ok());
    TqmServerFolder* folder = fOther->Folder();
    ASSERT_TRUE(folder->TryLockTables()) << "the task kept the folder's tables padlock";
    folder->UnlockTables();
    ExpectState(TOp::Backup, answer, before, false);
    const TAnswer again = Run(TOp::Backup);
    EXPECT_TRUE(again.Ok()) << Utf16ToUtf8(again.Message);
    ExpectState(TOp::Backup, again, before, false);
}

constexpr TOp cOps[] = {TOp::Pack,      TOp::RebuildUnique, TOp::RebuildByName,   TOp::Recover,
                        TOp::Backup,    TOp::Restructure,   TOp::RestructureBack, TOp::Verify,
                        TOp::VerifyRaw, TOp::Count};

// The table's reads fail for good from the N-th on, for N from 0 until a verification runs through: it
// answers an error, never success and never a differing checksum, and changes nothing.
TEST_F(TaskFaultSweepTest, AVerificationWhoseReadsFailForGoodAnswersAnError)
{
    const bool all = std::getenv("QM_TASKSWEEP_ALL") != nullptr;
    for (TOp op : {TOp::Verify, TOp::VerifyRaw})
    {
        SCOPED_TRACE(OpName(op));
        const TestFileSystem& prepared = Prepared(op);
        ASSERT_FALSE(HasFatalFailure());
        Restart(&prepared);
        fFs.ResetCalls();
        ASSERT_TRUE(Run(op).Ok());
        const uint64_t reads = fFs.Calls(FileOp::Read, u"/db/parts.");
        ASSERT_GT(reads, 0u);
        const uint64_t step = all ? 1 : std::max<uint64_t>(1, reads / 6);
        fFaultPersists = true;
        int faulted = 0;
        for (uint64_t at = 0;; at += step)
        {
            SCOPED_TRACE(testing::Message() << "read " << at << " of about " << reads);
            bool fired = false;
            Check(
                op, prepared,
                [&]
                {
                    fFs.ResetCalls();
                    fFs.AddFault(FaultRule{FileOp::Read, u"/db/parts.", at, true, EIO});
                    return true;
                },
                [&]
                {
                    fired = fFs.Calls(FileOp::Read, u"/db/parts.") > at;
                    fFs.ClearFaults();
                    return fired;
                },
                false);
            if (HasFatalFailure() || !fired) break;
            ++faulted;
        }
        fFaultPersists = false;
        EXPECT_GT(faulted, 0);
    }
}

// Reduced cases: a commit on the checksummed table fails, then the table is verified in the same process.
// A commit that failed before it wrote the table's file (its journal could not be made, or the file's size
// not read) and was rolled back left a checksum in memory that counted the images it had prepared: the
// sound file was reported damaged (8961) until it was opened again, and a later commit wrote that checksum
// into the header, so that the table verified as damaged for good. A commit whose table file could not be
// written reported damage too, where the file only awaits its recovery at the next open.
TEST_F(TaskFaultSweepTest, AVerificationAfterAFailedTransactionJudgesTheFilesOnDisk)
{
    struct TCase
    {
        const char* Name;
        FileOp Call;
        const char16_t* Path;
        // During the commit, else during the inserts.
        bool AtCommit;
        // What the verification answers: the table is sound, or its files await their recovery.
        uint32_t Verified;
    };
    const TCase cases[] = {
        {"the journal cannot be made", FileOp::Open, u".n$2", true, 0},
        {"the commit cannot read the file's size", FileOp::Size, u"/db/parts.qm1", true, 0},
        {"the table's file cannot be written", FileOp::Write, u"/db/parts.qm1", true,
         cCommitUnwrittenErrorCode},
    };
    fChecksummed = true;
    const TestFileSystem& prepared = Prepared(TOp::Verify);
    ASSERT_FALSE(HasFatalFailure());
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        Restart(&prepared);
        const TModel before = Model();
        TqmAbstractCursor* parts = Open(fDb, u"parts");
        ASSERT_NE(parts, nullptr);
        PqmByteArray record = parts->RecordBufferAlloc();
        const FaultRule fault{c.Call, c.Path, 0, false, EIO};
        if (!c.AtCommit) fFs.AddFault(fault);
        uint32_t result = fDb->TransactionStart(false, false);
        ASSERT_EQ(result, 0u);
        for (int32_t i = 0; result == 0 && i < 6; ++i)
        {
            parts->RecordBufferClear(record);
            parts->SetFieldByIndexAsVariant(record, 0, Variant(500 + i));
            parts->SetFieldByIndexAsVariant(record, 1, Variant(u"new"));
            int64_t blob = 0;
            result = parts->BlobCreate(4, blob);
            const std::string bytes(3000, char('a' + i));
            if (result == 0) result = parts->BlobWrite(4, blob, 0, uint32_t(bytes.size()), bytes.data());
            if (result == 0) parts->TableDescriptor()->FieldsDescriptor()->SetRecordField(4, record, &blob);
            if (result == 0) result = parts->RecordInsert(qmltNoLock, record);
        }
        if (c.AtCommit) fFs.AddFault(fault);
        if (result == 0) result = fDb->TransactionCommit();
        // A commit that failed leaves the transaction to be rolled back.
        if (result != 0) fDb->TransactionRollback();
        EXPECT_EQ(fFs.Calls(c.Call, c.Path) > 0, true) << "the fault never came";
        fFs.ClearFaults();
        EXPECT_NE(result, 0u);
        parts->RecordBufferFree(record);
        qmFree(parts);
        for (TOp verify : {TOp::Verify, TOp::VerifyRaw})
        {
            const TAnswer answer = Run(verify);
            EXPECT_EQ(answer.Code(), c.Verified) << OpName(verify) << ": " << Utf16ToUtf8(answer.Message);
        }
        // A later commit writes the header with the checksum of what is on disk.
        TModel expected = before;
        if (c.Verified == 0)
        {
            SCOPED_TRACE("after a later change");
            parts = Open(fDb, u"parts");
            ASSERT_NE(parts, nullptr);
            record = parts->RecordBufferAlloc();
            parts->SetToBegin();
            ASSERT_EQ(parts->RecordGetNext(qmltNoLock, record), 0u) << Utf16ToUtf8(LastMessage());
            parts->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(77)));
            EXPECT_EQ(parts->RecordModify(record, true), 0u) << Utf16ToUtf8(LastMessage());
            parts->RecordBufferFree(record);
            qmFree(parts);
            expected = Model();
            ExpectVerifies(TOp::Verify);
        }
        Restart();
        SCOPED_TRACE("after a reopen");
        ExpectRows(fDb, u"parts", expected, true);
        ExpectVerifies(TOp::Verify);
    }
}

TEST_F(TaskFaultSweepTest, AFailedFileCallFailsTheTaskHonestlyAndLosesNothing)
{
    const uint32_t seed = TestSeed(4099);
    // The copies once more on a checksummed table, which must verify after each.
    std::vector<std::pair<TOp, bool>> runs;
    for (TOp op : cOps)
        runs.emplace_back(op, false);
    for (TOp op : {TOp::Pack, TOp::Restructure, TOp::RestructureBack})
        runs.emplace_back(op, true);
    for (int round = 0; round < ScaledRounds(); ++round)
        for (auto [op, checksummed] : runs)
        {
            fChecksummed = checksummed;
            // QM_TASKSWEEP_OP: only the op of that name.
            if (const char* name = std::getenv("QM_TASKSWEEP_OP"); name && std::string(name) != Name(op))
                continue;
            SCOPED_TRACE(testing::Message() << "seed " << seed + uint32_t(round));
            ASSERT_NO_FATAL_FAILURE(FaultSweep(op, seed + uint32_t(round)));
        }
}

TEST_F(TaskFaultSweepTest, AStopAtEachCheckLeavesTheTableWhole)
{
    for (TOp op : cOps)
        ASSERT_NO_FATAL_FAILURE(StopSweep(op));
}

} // namespace
} // namespace qm::test
