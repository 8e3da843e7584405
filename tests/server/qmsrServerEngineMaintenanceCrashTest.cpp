// Power cuts at every sync point of a pack and of a restructure: after the folder is opened again by a
// new engine (a new process), the table under its name is the old one or the new one, whole, with
// every record in every index and every nested table, and no work table or file-steps record is left.

#include "server/MaintenanceTestSupport.h"

#include "conversion/qmsdTableMapperDescriptor.h"
#include "server/qmsrServerEngineFileSteps.h"
#include "storage/StorageTestSupport.h"

namespace qm::test
{
namespace
{

// A multiple of 3, so that deleting every third part removes exactly cParts / 3 of them: ids 0, 3
// up to 117, which is 40 of 120, leaving 80.
constexpr int32_t cParts = 120;

// Each test builds one prepared disk, runs the maintenance once uncut to learn the state before,
// the state after and the number of syncs, then repeats it on a copy of that disk for each cut.
// Read turns a table into a comparable value, so every reopened disk can be matched against the
// two known states.
class MaintenanceCrashTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { qmStartConversionUnits(); }
    static void TearDownTestSuite() { qmStopConversionUnits(); }

    void StartEngine()
    {
        fDb = StartFolderEngine(fEngine, 20000);
        ASSERT_NE(fDb, nullptr);
    }
    void StopEngine() { StopFolderEngine(fEngine); }

    // parts (id unique, name indexed) with nested lines; every third part deleted.
    static TDictionaryPtr Dictionary(int32_t aNameUnits, bool aExtra)
    {
        // Two layouts come from here: (16, false) is the table as built, (40, true) the target of
        // the restructure. The extra field is added last, so id and name keep the field numbers 0
        // and 1 that the two index keys refer to.
        TDictionaryPtr dict = NewDictionary();
        TqmFieldsDescriptor* fields = dict->FieldsDescriptor();
        fields->AddField(u"id", u"", qmtInt32, 0, 0, false);
        fields->AddField(u"name", u"", qmtNullString, aNameUnits, 0, false);
        if (aExtra) fields->AddField(u"extra", u"", qmtInt32, 0, 0, false);
        TqmMainIndicesDescriptor* indices = dict->IndicesDescriptor();
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ById", 0, idNone)->KeyDescriptor())->Add(0);
        static_cast<TqmCompKeyDescriptor*>(indices->AddIndex(u"ByName", 0, idAll)->KeyDescriptor())->Add(1);
        TqmNestedTableDescriptor* lines = dict->TablesDescriptor()->AddTable(u"lines");
        lines->FieldsDescriptor()->AddField(u"line", u"", qmtInt32, 0, 0, false);
        lines->AddRecordDescriptor();
        return dict;
    }
    void Build()
    {
        TDictionaryPtr dict = Dictionary(16, false);
        ASSERT_EQ(fDb->TableBuild(false, u"parts", u"", dict.get(), tsPersistent, false), 0u);
        TqmAbstractCursor* parts = nullptr;
        TqmAbstractCursor* lines = nullptr;
        ASSERT_EQ(fDb->CursorOpen(parts, u"parts", u"", omReadWrite, smShared, 5000, false), 0u);
        ASSERT_EQ(fDb->CursorOpen(lines, u"parts:lines", u"", omReadWrite, smShared, 5000, false), 0u);
        PqmByteArray record = parts->RecordBufferAlloc();
        PqmByteArray line = lines->RecordBufferAlloc();
        ASSERT_EQ(fDb->TransactionStart(false, false), 0u);
        for (int32_t i = 0; i < cParts; ++i)
        {
            parts->RecordBufferClear(record);
            parts->SetFieldByIndexAsVariant(record, 0, Variant(i));
            // Names repeat, which gives the ByName index duplicates to carry over: with 120 parts,
            // n0 occurs 8 times and n1 to n16 occur 7 times each.
            parts->SetFieldByIndexAsVariant(record, 1, Variant(u"n" + IntToStr(int64_t(i % 17))));
            ASSERT_EQ(parts->RecordInsert(qmltNoLock, record), 0u);
            lines->RecordBufferClear(line);
            lines->SetFieldByIndexAsVariant(line, 0, Variant(i * 3));
            ASSERT_EQ(lines->RecordInsert(qmltNoLock, line), 0u);
        }
        ASSERT_EQ(fDb->TransactionCommit(), 0u);
        // Read in id order, the n-th record read is the one with id n, so the count below picks
        // the ids to delete. It counts records read, not records left.
        ASSERT_EQ(parts->SwitchToIndex(u"ById", -1, false), 0u);
        ASSERT_EQ(parts->SetToBegin(), 0u);
        for (int32_t n = 0; parts->RecordGetNext(qmltNoLock, record) == 0; ++n)
        {
            if (n % 3 != 0) continue;
            ASSERT_EQ(parts->RecordDelete(record), 0u);
        }
        parts->RecordBufferFree(record);
        lines->RecordBufferFree(line);
        qmFree(parts);
        qmFree(lines);
    }

    // What the folder holds: the records of parts by each index and of its lines, whether the table
    // has the restructured layout, and where its first record lies (a pack closes the gap the deleted
    // first record left).
    struct TState
    {
        std::vector<std::u16string> ById, ByName, Lines;
        bool Restructured = false;
        // For a pack this is what tells old from new: the records and the layout are the same on
        // both sides, and without this member in the comparison the two states would be equal.
        int64_t FirstRefNr = 0;
        bool operator==(const TState&) const = default;
    };
    TState Read()
    {
        TState state;
        TqmAbstractCursor* parts = nullptr;
        EXPECT_EQ(fDb->CursorOpen(parts, u"parts", u"", omReadOnly, smShared, 5000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        // The empty state returned here equals neither the old nor the new table, so a table that
        // cannot be opened also fails the caller's comparison.
        if (!parts) return state;
        state.Restructured = parts->TableDescriptor()->FieldsDescriptor()->GetFieldFromName(u"extra") >= 0;
        PqmByteArray record = parts->RecordBufferAlloc();
        // The same records are collected once through each index, as id/name (part 20 gives
        // "20/n3"), so an entry missing from just one index shows up as a difference.
        for (auto [index, out] : {std::pair{u"ById", &state.ById}, std::pair{u"ByName", &state.ByName}})
        {
            EXPECT_EQ(parts->SwitchToIndex(index, -1, false), 0u);
            parts->SetToBegin();
            while (parts->RecordGetNext(qmltNoLock, record) == 0)
                out->push_back(parts->GetFieldByIndexAsVariant(record, 0).AsString() + u"/" +
                               parts->GetFieldByIndexAsVariant(record, 1).AsString());
        }
        // Parts with equal names may come in a different order after the table is rewritten, so
        // ByName is compared as a set of entries; ById keeps the order in which the index gave
        // them.
        std::sort(state.ByName.begin(), state.ByName.end());
        EXPECT_EQ(parts->SwitchToIndex(u"", -1, false), 0u);
        parts->SetToBegin();
        if (parts->RecordGetNext(qmltNoLock, record) == 0)
            state.FirstRefNr = static_cast<TqmServerTableCursor*>(parts)->sacGetRefNr();
        parts->RecordBufferFree(record);
        qmFree(parts);
        TqmAbstractCursor* lines = nullptr;
        EXPECT_EQ(fDb->CursorOpen(lines, u"parts:lines", u"", omReadOnly, smShared, 5000, false), 0u);
        if (!lines) return state;
        record = lines->RecordBufferAlloc();
        lines->SetToBegin();
        while (lines->RecordGetNext(qmltNoLock, record) == 0)
            state.Lines.push_back(lines->GetFieldByIndexAsVariant(record, 0).AsString());
        lines->RecordBufferFree(record);
        qmFree(lines);
        return state;
    }

    // Pack or restructure, waited for; False when it did not complete.
    bool Maintain(bool aRestructure)
    {
        TqmAbstractTaskInfo* task = nullptr;
        uint32_t started;
        if (aRestructure)
        {
            TDictionaryPtr dict = Dictionary(40, true);
            // The mapper pairs the layout the table was built with and the target layout by name,
            // so this must match the dictionary used in Build.
            TDictionaryPtr old = Dictionary(16, false);
            auto* mapper = qmNew<TqmTableMapperDescriptor>();
            mapper->MapAllTablesAndFieldsByName(old.get(), dict.get(), dlaFail);
            started = fDb->TableRestructure(u"parts", u"", dict.get(), mapper, false, task);
            qmFree(mapper);
        }
        else
            started = fDb->TablePack(u"parts", u"", task);
        if (started != 0) return false;
        // The status is held by value, so it can still be read after the task is freed.
        const TqmTaskStatus status = WaitForTask(task);
        qmFree(task);
        return status.tsErrorCode == 0;
    }

    void CutEverywhere(bool aRestructure)
    {
        // Filled once and only copied from afterwards; the engine is stopped before the first copy
        // is taken.
        TestFileSystem prepared;
        {
            ScopedDefaultFileSystem scope(prepared);
            prepared.CreateDirectory(u"/db/");
            StartEngine();
            Build();
            StopEngine();
        }
        TState before, after;
        uint64_t syncs = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            // Counting is on only around the maintenance, leaving out the syncs of starting,
            // reading and stopping. The cut rounds arm their hook over the same stretch, so sync n
            // means the same point in both.
            bool counting = false;
            HookedFileSystem hooked(fs, qmCountSyncs(counting, syncs));
            ScopedDefaultFileSystem scope(hooked);
            StartEngine();
            before = Read();
            counting = true;
            ASSERT_TRUE(Maintain(aRestructure)) << Utf16ToUtf8(LastMessage());
            counting = false;
            after = Read();
            StopEngine();
        }
        ASSERT_EQ(before.ById.size(), size_t(cParts - cParts / 3));
        ASSERT_EQ(after.Restructured, aRestructure);
        // The rounds below can only tell the outcomes apart if the two states differ.
        ASSERT_NE(after.FirstRefNr, before.FirstRefNr);
        // The steps' prepared record (the folder only), the copy's data, the rename over the table (the
        // folder): one file's swap needs no committed record.
        ASSERT_EQ(syncs, 3u);
        int old = 0, fresh = 0;
        // Each sync gets two rounds, even numbers cutting before it and odd ones after it. With 3
        // syncs, cut runs from 2 to 7; cut 5, for example, is sync 2, after.
        for (uint64_t cut = 2; cut <= 2 * syncs + 1; ++cut)
        {
            const uint64_t cutAt = cut / 2;
            const bool afterSync = cut % 2;
            SCOPED_TRACE(testing::Message() << "sync " << cutAt << (afterSync ? " after" : " before"));
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            bool armed = false;
            HookedFileSystem hooked(fs, qmCutPowerAtSync(fs, armed, cutAt, afterSync, cut));
            ScopedDefaultFileSystem scope(hooked);
            StartEngine();
            armed = true;
            const bool done = Maintain(aRestructure);
            armed = false;
            StopEngine();
            // Maintenance that reported success gets a cut here as well, once the engine has
            // stopped, so its result must also survive losing power.
            if (done) fs.PowerCut();
            fs.Revive();

            // The hook is disarmed by now, so this start, with whatever recovery it does, runs
            // without another cut.
            StartEngine();
            const TState found = Read();
            if (found == before)
                ++old;
            else if (found == after)
                ++fresh;
            else
                ADD_FAILURE() << "the table is neither the old one nor the new one: " << found.ById.size()
                              << " records";
            // Besides the table, only the folder file and names containing .n$2, the form journal
            // names take, may remain.
            for (const FileInfo& entry : fs.ListDirectory(u"/db/"))
                EXPECT_TRUE(entry.Name == u"parts.qm1" || entry.Name == qmFolderFileName ||
                            entry.Name.find(u".n$2") != std::u16string::npos)
                    << "left behind: " << Utf16ToUtf8(entry.Name);
            StopEngine();
        }
        // Both outcomes must occur, or the cuts would all have fallen on one side of the swap and
        // shown nothing about the other.
        EXPECT_GT(old, 0);
        EXPECT_GT(fresh, 0) << "some cuts fell after the swap was committed";
    }

    TqmServerEngine* fEngine = nullptr;
    // Set anew by each StartEngine and not cleared by StopEngine, so it is for use only between
    // the two.
    TqmServerDatabase* fDb = nullptr;
};

TEST_F(MaintenanceCrashTest, PowerCutAtEverySyncPointOfAPack)
{
    CutEverywhere(false);
}

TEST_F(MaintenanceCrashTest, PowerCutAtEverySyncPointOfARestructure)
{
    CutEverywhere(true);
}

} // namespace
} // namespace qm::test
