// I/O errors while the process lives on. A seeded workload on a folder (inserts, updates and deletes of
// rows with memos and BLOBs under several indexes, a transaction of several statements, CREATE INDEX,
// ALTER TABLE that rewrites the rows, GROUP BY and ORDER BY that spill to temporary files, a record posted
// through a cursor) runs once to count its file calls and the state after each unit; then, for some calls
// of each unit (every call with QM_IOFAULT_CALLS=0), it runs again with that one call failing (EIO or
// ENOSPC). The unit that met the failure must answer an error and leave nothing, or succeed whole; the
// indexes agree with the records; once the fault is gone the same unit succeeds; after a reopen the folder
// holds what the process saw; no handle stays open.

#include "SqlFolderCrashTest.h"
#include "SqlRowBagTestSupport.h"

#include <algorithm>
#include <random>

namespace qm::sqltest
{
namespace
{

using test::LastMessage;

std::u16string Num(int64_t aValue)
{
    return Utf8ToUtf16(std::to_string(aValue));
}

// Memos and BLOBs of a row with tag aTag: empty, small, or several blocks long.
std::u16string MemoOf(uint32_t aTag)
{
    static const size_t sizes[] = {0, 9, 5000};
    std::u16string text;
    for (size_t i = 0; i < sizes[aTag % 3]; ++i)
        text += char16_t(u'a' + (i * 5 + aTag) % 26);
    return text;
}
std::vector<uint8_t> BlobOf(uint32_t aTag)
{
    static const size_t sizes[] = {0, 5, 6000};
    std::vector<uint8_t> bytes(sizes[(aTag / 3) % 3]);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 11 + aTag * 3);
    return bytes;
}
std::u16string BlobLiteral(uint32_t aTag)
{
    return BytesLiteral(BlobOf(aTag));
}

// A value as the model keeps it: long texts and BLOBs by length and hash.
std::u16string ValueText(const Variant& aValue)
{
    if (aValue.IsNull()) return u"null";
    std::vector<uint8_t> bytes;
    if (aValue.IsArray())
        bytes = aValue.AsBytes();
    else
    {
        const std::u16string text = aValue.AsString();
        if (text.size() <= 24) return text;
        for (char16_t c : text)
            bytes.push_back(uint8_t(c)), bytes.push_back(uint8_t(c >> 8));
    }
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : bytes)
        hash = (hash ^ b) * 1099511628211ull;
    return u"#" + Num(int64_t(bytes.size())) + u"/" + Num(int64_t(hash & 0xFFFFFFFF));
}

constexpr const char16_t* cSchema[] = {
    u"CREATE TABLE p (id INT PRIMARY KEY, code VARCHAR(12) NOT NULL, grp INT NOT NULL, name VARCHAR(30), "
    u"memo CLOB, data BLOB)",
    u"CREATE UNIQUE INDEX p_code ON p (code IGNORE CASE)",
    u"CREATE INDEX p_gr ON p (grp, id DESC)",
    u"CREATE TABLE big (k INT PRIMARY KEY, g INT NOT NULL, s VARCHAR(250) NOT NULL)",
};

// A unit of the workload: one statement or a script of several, or (with a Post id) one record posted
// through a cursor as a data set does, its memo and BLOB written first. A query changes nothing and gives
// the same rows whenever it succeeds.
struct TUnit
{
    std::u16string Sql;
    bool Query = false;
    int32_t Post = 0;
};

class IoFaultModelTest : public SqlFolderCrashTest
{
  protected:
    void SetUp() override
    {
        fMaxRAM = 1;
        fTempStore = 10;
    }

    // The rows of a query, values joined by ","; "error: " and the message as the only row when it fails.
    TRows Rows(const std::u16string& aText)
    {
        if (!fDb) return {u"error: no database"};
        TqmAbstractStatement* statement = nullptr;
        if (fDb->StatementAlloc(statement, 0) != 0) return {u"error: " + LastMessage()};
        uint32_t code = statement->Prepare(stQuery, aText, nullptr);
        TqmAbstractCursor* cursor = nullptr;
        if (code == 0) code = statement->Exec(cursor, omReadOnly, nullptr);
        TRows rows;
        if (code != 0)
            rows = {u"error: " + LastMessage()};
        else if (cursor)
        {
            PqmByteArray record = cursor->RecordBufferAlloc();
            const int32_t fields = cursor->TableDescriptor()->FieldsDescriptor()->FieldCount();
            cursor->SetToBegin();
            for (;;)
            {
                const uint32_t read = cursor->RecordGetNext(qmltNoLock, record);
                if (read != 0)
                {
                    // The end (8706), or an error that must not pass for the end.
                    if (read != 8706) rows.push_back(u"error: read " + Num(read));
                    break;
                }
                std::u16string row;
                for (int32_t i = 0; i < fields; ++i)
                    row += (i ? u"," : u"") + ValueText(cursor->GetFieldByIndexAsVariant(record, i));
                rows.push_back(row);
            }
            cursor->RecordBufferFree(record);
            qmFree(cursor);
        }
        statement->Close();
        return rows;
    }
    // A query's rows; for other units nothing, or the error as Rows gives it.
    TRows RunUnit(const TUnit& aUnit)
    {
        if (aUnit.Post) return Post(aUnit.Post);
        if (aUnit.Query) return Rows(aUnit.Sql);
        if (uint32_t code = Run(aUnit.Sql)) return {u"error: " + Num(code) + u" " + LastMessage()};
        return {};
    }
    // Inserts the record Row(aId, aId) makes through a cursor of p.
    TRows Post(int32_t aId)
    {
        TqmAbstractCursor* cursor = nullptr;
        if (uint32_t code = fDb->CursorOpen(cursor, u"p", u"", omReadWrite, smShared, 5000, false))
            return {u"error: " + Num(code) + u" " + LastMessage()};
        PqmByteArray record = cursor->RecordBufferAlloc();
        uint32_t code = 0;
        std::u16string message;
        try
        {
            const uint32_t tag = uint32_t(aId);
            cursor->RecordBufferClear(record);
            cursor->SetFieldByIndexAsVariant(record, 0, Variant(aId));
            cursor->SetFieldByIndexAsVariant(record, 1, Variant(u"c" + Num(aId)));
            cursor->SetFieldByIndexAsVariant(record, 2, Variant(int32_t(tag % 4)));
            cursor->SetFieldByIndexAsVariant(record, 3, Variant(u"n" + Num(tag % 5)));
            if (!MemoOf(tag).empty()) cursor->SetFieldByIndexAsVariant(record, 4, Variant(MemoOf(tag)));
            if (!BlobOf(tag).empty()) cursor->SetFieldByIndexAsVariant(record, 5, Variant(BlobOf(tag)));
            code = cursor->RecordInsert(qmltNoLock, record);
            if (code) message = LastMessage();
        }
        catch (const EqmBaseException& error)
        {
            code = error.ErrorCode() ? uint32_t(error.ErrorCode()) : 1;
            message = error.Message();
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
        if (code) return {u"error: " + Num(code) + u" " + message};
        return {};
    }
    static bool Failed(const TRows& aRows) { return aRows.size() == 1 && aRows[0].starts_with(u"error: "); }
    TRows State() { return Rows(u"#I-\r\nSELECT * FROM p ORDER BY id"); }

    // Every index of p holds every record once: the records read through each index, sorted, equal those
    // in the table's own order (by their fields before the memo, which every index keys on).
    void ExpectIndexesWhole()
    {
        TqmAbstractCursor* cursor = nullptr;
        ASSERT_EQ(fDb->CursorOpen(cursor, u"p", u"", omReadOnly, smShared, 5000, false), 0u)
            << Utf16ToUtf8(LastMessage());
        PqmByteArray record = cursor->RecordBufferAlloc();
        const int32_t fields = 4;
        auto walk = [&](const std::u16string& aIndex)
        {
            TRows rows;
            EXPECT_EQ(cursor->SwitchToIndex(aIndex, -1, false), 0u) << Utf16ToUtf8(aIndex);
            cursor->SetToBegin();
            while (cursor->RecordGetNext(qmltNoLock, record) == 0)
            {
                std::u16string row;
                for (int32_t i = 0; i < fields; ++i)
                    row += (i ? u"," : u"") + ValueText(cursor->GetFieldByIndexAsVariant(record, i));
                rows.push_back(row);
            }
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        const TRows all = walk(u"");
        TqmMainIndicesDescriptor* indices = cursor->TableDescriptor()->IndicesDescriptor();
        for (int32_t i = 0; indices && i < indices->IndexCount(); ++i)
        {
            const std::u16string name = indices->IndexDescriptor(i)->Name();
            EXPECT_EQ(walk(name), all) << "index " << Utf16ToUtf8(name);
        }
        cursor->RecordBufferFree(record);
        qmFree(cursor);
    }

    // The folder with the schema, a few rows of p and enough rows of big to spill its sorts.
    void Prepare(TestFileSystem& aPrepared)
    {
        aPrepared.CreateDirectory(u"/db/");
        ScopedDefaultFileSystem scope(aPrepared);
        Start();
        for (const char16_t* text : cSchema)
            ASSERT_EQ(Run(text), 0u) << Utf16ToUtf8(text) << ": " << Utf16ToUtf8(LastMessage());
        std::u16string rows;
        for (int32_t id = 1; id <= 12; ++id)
            rows += (rows.empty() ? u"" : u", ") + Row(id, uint32_t(id));
        ASSERT_EQ(Run(u"INSERT INTO p (id, code, grp, name, memo, data) VALUES " + rows), 0u)
            << Utf16ToUtf8(LastMessage());
        std::u16string big;
        for (int32_t k = 1; k <= 600; ++k)
        {
            std::u16string s(240, char16_t(u'a' + (k * 7) % 26));
            s += Num((k * 7919) % 1000);
            big += (big.empty() ? u"" : u", ") + (u"(" + Num(k) + u", " + Num(k % 37) + u", '" + s + u"')");
        }
        ASSERT_EQ(Run(u"INSERT INTO big (k, g, s) VALUES " + big), 0u) << Utf16ToUtf8(LastMessage());
        Stop();
    }
    static std::u16string Row(int32_t aId, uint32_t aTag)
    {
        return u"(" + Num(aId) + u", 'c" + Num(aId) + u"', " + Num(aTag % 4) + u", 'n" + Num(aTag % 5) +
               u"', '" + MemoOf(aTag) + u"', " + BlobLiteral(aTag) + u")";
    }

    // The seed's workload: every unit succeeds when nothing fails.
    static std::vector<TUnit> Workload(uint32_t aSeed)
    {
        std::mt19937 random(aSeed);
        auto pick = [&](uint32_t aRange) { return uint32_t(random() % aRange); };
        int32_t next = 100;
        auto rows = [&](uint32_t aCount)
        {
            std::u16string text;
            for (; aCount > 0; --aCount)
                text += (text.empty() ? u"" : u", ") + Row(next++, pick(27));
            return u"INSERT INTO p (id, code, grp, name, memo, data) VALUES " + text;
        };
        const uint32_t tag = pick(27);
        return {
            {rows(2 + pick(2))},
            {u"UPDATE p SET name = 'u" + Num(pick(9)) + u"', memo = '" + MemoOf(tag) + u"', data = " +
             BlobLiteral(tag) + u" WHERE grp = " + Num(pick(4))},
            {u"DELETE FROM p WHERE grp = " + Num(pick(4)) + u" AND id > " + Num(pick(8))},
            {u"START TRANSACTION; " + rows(2) + u"; UPDATE p SET code = 'x" + Num(pick(99)) +
             u"', id = id + 500 " + u"WHERE id = " + Num(1 + pick(6)) + u"; DELETE FROM p WHERE id = " +
             Num(7 + pick(6)) + u"; COMMIT"},
            {u"SELECT g, s, COUNT(*), MAX(k) FROM big GROUP BY g, s ORDER BY s DESC, g", true},
            {u"CREATE INDEX p_name ON p (name IGNORE CASE, grp DESC)"},
            {u"ALTER TABLE p ADD extra INT DEFAULT " + Num(pick(50))},
            {rows(1)},
            {u"post", false, 600 + int32_t(pick(27))},
            {u"SELECT k, s || s || s || s AS w FROM big WHERE g <> " + Num(pick(37)) + u" ORDER BY w DESC, k",
             true},
        };
    }

    // The state of p after each unit of a clean run (aHistory[0] before the first) with the rows of each
    // query; the number of file calls before each unit and in all.
    struct TCleanRun
    {
        std::vector<TRows> History;
        std::vector<TRows> Results;
        std::vector<uint64_t> CallsBefore;
    };
    TCleanRun CleanRun(const TestFileSystem& aPrepared, const std::vector<TUnit>& aUnits)
    {
        TCleanRun run;
        TestFileSystem fs;
        fs.CopyFrom(aPrepared);
        ScopedDefaultFileSystem scope(fs);
        Start();
        run.History.push_back(State());
        uint64_t calls = 0, spilled = 0;
        for (const TUnit& unit : aUnits)
        {
            run.CallsBefore.push_back(calls);
            fs.ResetCalls();
            run.Results.push_back(RunUnit(unit));
            calls += fs.Calls(FileOp::Any);
            if (unit.Query) spilled += fs.Calls(FileOp::Write, u"/tmp/");
            EXPECT_FALSE(Failed(run.Results.back()))
                << Utf16ToUtf8(unit.Sql.substr(0, 200)) << ": " << Utf16ToUtf8(run.Results.back()[0]);
            // Outside the count; a faulted run reads the same between units.
            run.History.push_back(State());
        }
        EXPECT_GT(spilled, 0u) << "no query spilled to the temporary store";
        EXPECT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        run.CallsBefore.push_back(calls);
        Stop();
        return run;
    }

    // Runs the units on a copy of aPrepared with aFault added as unit aUnit starts (its After counted from
    // there), and checks the folder as the header says.
    void FaultAt(const TestFileSystem& aPrepared, const std::vector<TUnit>& aUnits, const TCleanRun& aClean,
                 size_t aUnit, const FaultRule& aFault, bool aReopenFirst)
    {
        TestFileSystem fs;
        fs.CopyFrom(aPrepared);
        ScopedDefaultFileSystem scope(fs);
        Start();
        ASSERT_NE(fDb, nullptr);
        ASSERT_EQ(State(), aClean.History[0]);
        const size_t unit = aUnit;
        // The units before it as the clean run did them, with its reads between them.
        for (size_t u = 0; u < unit; ++u)
        {
            ASSERT_FALSE(Failed(RunUnit(aUnits[u]))) << Utf16ToUtf8(LastMessage());
            ASSERT_EQ(State(), aClean.History[u + 1]);
        }
        SCOPED_TRACE("unit " + std::to_string(unit) + ": " + Utf16ToUtf8(aUnits[unit].Sql.substr(0, 200)));
        fs.ResetCalls();
        fs.AddFault(aFault);
        const TUnit& faulted = aUnits[unit];
        const TRows result = RunUnit(faulted);
        const bool code = Failed(result);
        const std::string message = code ? Utf16ToUtf8(result[0]) : "";
        const bool fired = fs.Calls(aFault.Op, aFault.PathPart) > aFault.After;
        fs.ClearFaults();
        if (!fired) return; // the run took another path (nothing to judge)
        SCOPED_TRACE(code ? "it failed: " + message.substr(0, 300) : std::string("it succeeded"));
        if (faulted.Query && !code)
        {
            EXPECT_EQ(result, aClean.Results[unit]) << "a query's rows";
        }

        const TRows& before = aClean.History[unit];
        const TRows& after = aClean.History[unit + 1];
        // A commit whose table files failed once its journal was durable ("The commit could not be
        // written", 9218): its files take no change until they are opened again, and the recovery then
        // keeps the commit when every block of it had reached the files, or takes it back.
        const bool unsure = code && message.find("error: 9218 ") != std::string::npos;
        const TRows found = State();
        if (unsure)
        {
            EXPECT_TRUE(found == before || found == after) << "a commit that failed left part of its work";
            aReopenFirst = true;
        }
        else
        {
            ASSERT_EQ(found, code ? before : after)
                << (code ? "the failed unit left work" : "the unit's work");
            ASSERT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        }
        bool done = !code;
        if (aReopenFirst)
        {
            Stop();
            EXPECT_EQ(fs.OpenHandles(), 0u) << "handles left open";
            Start();
            ASSERT_NE(fDb, nullptr) << Utf16ToUtf8(LastMessage());
            const TRows reopened = State();
            if (unsure && reopened == after) done = true;
            ASSERT_EQ(reopened, done ? after : before) << "after a reopen";
            ASSERT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        }
        if (!done)
        {
            // Once the fault is gone the unit works.
            EXPECT_EQ(RunUnit(faulted), aClean.Results[unit]) << "the unit once the fault is gone";
            ASSERT_EQ(State(), after);
            ASSERT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        }
        ASSERT_EQ(Run(u"INSERT INTO p (id, code, grp) VALUES (99999, 'probe', 1)"), 0u)
            << Utf16ToUtf8(LastMessage());
        ASSERT_EQ(Run(u"DELETE FROM p WHERE id = 99999"), 0u) << Utf16ToUtf8(LastMessage());
        Stop();
        EXPECT_EQ(fs.OpenHandles(), 0u) << "handles left open";
        Start();
        ASSERT_NE(fDb, nullptr) << Utf16ToUtf8(LastMessage());
        EXPECT_EQ(State(), after) << "after a reopen";
        EXPECT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        Stop();
    }

    // The workload of aSeed with a fault at some of each unit's file calls.
    void Sweep(uint32_t aSeed, uint64_t aPerUnit)
    {
        SCOPED_TRACE(testing::Message() << "seed " << aSeed);
        TestFileSystem prepared;
        ASSERT_NO_FATAL_FAILURE(Prepare(prepared));
        const std::vector<TUnit> units = Workload(aSeed);
        const TCleanRun clean = CleanRun(prepared, units);
        if (HasFailure()) return;
        const uint64_t total = clean.CallsBefore.back();
        ASSERT_GT(total, 0u);
        // aPerUnit calls spread over each unit's, from an offset the seed picks; all with aPerUnit 0.
        std::mt19937 random(aSeed);
        size_t runs = 0;
        for (size_t unit = 0; unit < units.size(); ++unit)
        {
            const uint64_t from = clean.CallsBefore[unit], count = clean.CallsBefore[unit + 1] - from;
            const uint64_t points = aPerUnit == 0 ? count : std::min<uint64_t>(aPerUnit, count);
            const uint64_t offset = count ? random() % count : 0;
            for (uint64_t i = 0; i < points; ++i, ++runs)
            {
                const uint64_t at = from + (offset + i * count / points) % count;
                SCOPED_TRACE(testing::Message() << "call " << at << " of " << total);
                const int error = random() % 2 ? ENOSPC : EIO;
                // With QM_IOFAULT_PERSISTENT every call fails from then on until the unit ends, the
                // engine's own clean-up included.
                const bool persistent = std::getenv("QM_IOFAULT_PERSISTENT") != nullptr;
                ASSERT_NO_FATAL_FAILURE(FaultAt(prepared, units, clean, unit,
                                                FaultRule{FileOp::Any, u"", at - from, persistent, error},
                                                random() % 3 == 0));
            }
        }
        std::printf("seed %u: %llu calls, %zu faulted runs\n", aSeed, (unsigned long long)total, runs);
    }
};

// Reduced cases: one file call of a process's first statement fails; the statement may fail, but once
// the fault is gone it works, the engine stops without a handle left open, and a new process finds the
// row. A failed open of a catalogue table used to fall back to a read-only open that the folder kept (the
// catalogue then refused every later statement); a failed close of a table file left its blocks in the
// cache (an assertion as the engine stopped).
TEST_F(IoFaultModelTest, AFailedOpenOrCloseOfATableFileIsNotKept)
{
    struct TCase
    {
        FileOp Op;
        const char16_t* Path;
    };
    const TCase cases[] = {
        {FileOp::Open, u"$SQL$"},
        {FileOp::Open, u"/db/p."},
        {FileOp::Close, u"/db/p."},
        {FileOp::Read, u"/db/p."},
    };
    TestFileSystem prepared;
    ASSERT_NO_FATAL_FAILURE(Prepare(prepared));
    const std::u16string insert = u"INSERT INTO p (id, code, grp) VALUES (99999, 'probe', 1)";
    for (const TCase& c : cases)
        for (int error : {EIO, ENOSPC})
        {
            SCOPED_TRACE(testing::Message()
                         << "op " << int(c.Op) << " on " << Utf16ToUtf8(c.Path) << ", error " << error);
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            ScopedDefaultFileSystem scope(fs);
            Start();
            fs.AddFault(FaultRule{c.Op, c.Path, 0, false, error});
            const bool failed = Run(insert) != 0;
            EXPECT_EQ(fs.Calls(c.Op, c.Path) > 0, true);
            fs.ClearFaults();
            if (failed)
            {
                EXPECT_EQ(Run(insert), 0u) << Utf16ToUtf8(LastMessage());
            }
            EXPECT_EQ(Rows(u"SELECT code FROM p WHERE id = 99999"), TRows{u"probe"});
            Stop();
            EXPECT_EQ(fs.OpenHandles(), 0u);
            Start();
            EXPECT_EQ(Rows(u"SELECT code FROM p WHERE id = 99999"), TRows{u"probe"});
            Stop();
        }
}

// Reduced case: reads of the temporary store fail while a GROUP BY that spilled builds the index of its
// result. A new index node's pin was kept when the index header then failed to load (an assertion as
// the result table was freed).
TEST_F(IoFaultModelTest, ATemporaryStoreErrorFailsOnlyTheQuery)
{
    TestFileSystem prepared;
    ASSERT_NO_FATAL_FAILURE(Prepare(prepared));
    const std::vector<TUnit> units = Workload(2031);
    const TCleanRun clean = CleanRun(prepared, units);
    ASSERT_FALSE(HasFailure());
    const size_t query = 4;
    ASSERT_TRUE(units[query].Query);
    for (uint64_t read : {0, 42})
    {
        SCOPED_TRACE(testing::Message() << "read " << read);
        ASSERT_NO_FATAL_FAILURE(FaultAt(prepared, units, clean, query,
                                        FaultRule{FileOp::Read, u"/tmp/", read, false, EIO}, false));
    }
}

TEST_F(IoFaultModelTest, AFailedFileCallFailsOnlyItsUnitAndTheFolderWorksOn)
{
    const uint32_t seed = test::TestSeed(2031);
    // QM_IOFAULT_CALLS sets the faulted calls of each unit (0: every call).
    const char* perUnit = std::getenv("QM_IOFAULT_CALLS");
    for (int round = 0; round < test::ScaledRounds(); ++round)
        ASSERT_NO_FATAL_FAILURE(
            Sweep(seed + uint32_t(round), perUnit ? std::strtoull(perUnit, nullptr, 10) : 1));
}

// Reduced case: reads of the table fail from some point of CREATE INDEX until it ends; once they work
// again the same CREATE INDEX succeeds and the table's indexes agree with its records. The indices engine
// used to keep the new index when giving back its blocks failed too, and every later CREATE INDEX of the
// table was refused (15425) until it was opened again.
TEST_F(IoFaultModelTest, AFailedCreateIndexCanBeRunAgain)
{
    TestFileSystem prepared;
    ASSERT_NO_FATAL_FAILURE(Prepare(prepared));
    const std::u16string create = u"CREATE INDEX p_name ON p (name IGNORE CASE, grp DESC)";
    for (uint64_t read : {0, 1, 5})
    {
        SCOPED_TRACE(testing::Message() << "read " << read);
        TestFileSystem fs;
        fs.CopyFrom(prepared);
        ScopedDefaultFileSystem scope(fs);
        Start();
        const TRows before = State();
        fs.AddFault(FaultRule{FileOp::Read, u"/db/p.", read, true, EIO});
        const uint32_t code = Run(create);
        fs.ClearFaults();
        EXPECT_EQ(State(), before);
        if (code)
        {
            EXPECT_EQ(Run(create), 0u) << Utf16ToUtf8(LastMessage().substr(0, 300));
        }
        EXPECT_NO_FATAL_FAILURE(ExpectIndexesWhole());
        Stop();
    }
}

// Reduced case: one file call of a DROP INDEX (or of an ALTER TABLE that drops a unique constraint) fails,
// then rows are inserted, updated and deleted. The drop used to take the index out of the table's
// descriptor and engine before its transaction failed, so the rows changed later left it alone while the
// file still held it: after a reopen it came back without their keys and gave wrong rows.
TEST_F(IoFaultModelTest, AFailedDropIndexKeepsTheIndexUpToDate)
{
    struct TCase
    {
        const char16_t* Drop;
        const char16_t* Index;
    };
    const TCase cases[] = {
        {u"DROP INDEX p.p_code", u"p_code"},
        {u"DROP INDEX p.p_gr", u"p_gr"},
        {u"ALTER TABLE p DROP CONSTRAINT p_uq", nullptr},
    };
    const std::u16string changes[] = {
        u"INSERT INTO p (id, code, grp, name) VALUES (201, 'new1', 3, 'z'), (202, 'new2', 1, 'z')",
        u"UPDATE p SET code = 'moved', grp = 2 WHERE id = 3",
        u"DELETE FROM p WHERE id = 5",
    };
    const std::u16string queries[] = {
        u"SELECT id FROM p WHERE code = 'new1'",        u"SELECT id FROM p WHERE code = 'moved'",
        u"SELECT id FROM p WHERE code = 'c3'",          u"SELECT id FROM p WHERE code = 'c5'",
        u"SELECT id FROM p WHERE grp = 3 AND id > 200", u"SELECT id FROM p WHERE grp = 2 AND id = 3",
    };
    const TRows expected[] = {{u"201"}, {u"3"}, {}, {}, {u"201"}, {u"3"}};
    TestFileSystem prepared;
    ASSERT_NO_FATAL_FAILURE(Prepare(prepared));
    {
        ScopedDefaultFileSystem scope(prepared);
        Start();
        ASSERT_EQ(Run(u"ALTER TABLE p ADD CONSTRAINT p_uq UNIQUE (name, id)"), 0u)
            << Utf16ToUtf8(LastMessage());
        Stop();
    }
    auto indexCount = [&]
    {
        TqmAbstractCursor* cursor = nullptr;
        if (fDb->CursorOpen(cursor, u"p", u"", omReadOnly, smShared, 5000, false) != 0) return -1;
        TqmMainIndicesDescriptor* indices = cursor->TableDescriptor()->IndicesDescriptor();
        const int32_t count = indices ? indices->IndexCount() : 0;
        qmFree(cursor);
        return count;
    };
    auto check = [&](const char* aWhen)
    {
        SCOPED_TRACE(aWhen);
        for (size_t q = 0; q < std::size(queries); ++q)
            EXPECT_EQ(Rows(queries[q]), expected[q]) << Utf16ToUtf8(queries[q]);
        EXPECT_NO_FATAL_FAILURE(ExpectIndexesWhole());
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(Utf16ToUtf8(c.Drop));
        // The drop's file calls, from a clean run.
        uint64_t calls = 0;
        {
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            ScopedDefaultFileSystem scope(fs);
            Start();
            fs.ResetCalls();
            ASSERT_EQ(Run(c.Drop), 0u) << Utf16ToUtf8(LastMessage());
            calls = fs.Calls(FileOp::Any);
            Stop();
        }
        ASSERT_GT(calls, 0u);
        size_t failed = 0;
        // Every fourth call; every call with QM_IOFAULT_CALLS=0.
        const char* perUnit = std::getenv("QM_IOFAULT_CALLS");
        const uint64_t step = perUnit && std::strtoull(perUnit, nullptr, 10) == 0 ? 1 : 4;
        for (uint64_t at = 0; at < calls; at += step)
        {
            SCOPED_TRACE(testing::Message() << "call " << at << " of " << calls);
            TestFileSystem fs;
            fs.CopyFrom(prepared);
            ScopedDefaultFileSystem scope(fs);
            Start();
            const int32_t before = indexCount();
            fs.ResetCalls();
            fs.AddFault(FaultRule{FileOp::Any, u"", at, false, at % 2 ? ENOSPC : EIO});
            const uint32_t code = Run(c.Drop);
            const std::u16string message = code ? LastMessage() : u"";
            fs.ClearFaults();
            if (code)
            {
                ++failed;
                // A commit that may have reached the files takes no change before a reopen.
                if (message.find(u"9218") != std::u16string::npos || Num(code) == u"9218")
                {
                    Stop();
                    Start();
                }
                else
                {
                    EXPECT_EQ(indexCount(), before) << Utf16ToUtf8(message.substr(0, 300));
                }
            }
            else
            {
                EXPECT_EQ(indexCount(), before - 1);
            }
            const int32_t seen = indexCount();
            for (const std::u16string& change : changes)
                ASSERT_EQ(Run(change), 0u)
                    << Utf16ToUtf8(change) << ": " << Utf16ToUtf8(LastMessage().substr(0, 300));
            check("in the same process");
            Stop();
            EXPECT_EQ(fs.OpenHandles(), 0u);
            Start();
            EXPECT_EQ(indexCount(), seen) << "after a reopen";
            check("after a reopen");
            if (c.Index)
            {
                EXPECT_EQ(Run(c.Drop) == 0, seen == before) << "the index is there to drop again";
            }
            Stop();
        }
        EXPECT_GT(failed, 0u);
    }
}

} // namespace
} // namespace qm::sqltest
