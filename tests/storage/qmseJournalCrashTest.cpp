// Crash tests of the commit path as a hostile tester runs them: random transactions over plain and
// enciphered tables of two block sizes in two folders, with named streams and a heap; an I/O error at
// every file call of a commit in turn, the work going on afterwards; power cuts that tear unsynced
// writes, also during the recovery. The dead process does nothing after its power cut; only what was
// synced (and what a harsh cut lets through) is there when recovery runs. Afterwards every table must
// hold every commit that returned, and each commit that failed or was in flight wholly or not at all.
//
// QM_TEST_SCALE multiplies the seeds; QM_TEST_SEED starts them elsewhere. A failure prints its run, which
// QM_CRASH_RUN then reproduces alone.

#include "TableFileTestSupport.h"

#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/WideStrings.h"
#include "storage/qmseCachedHeap.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"
#include "storage/qmseJournalEngine.h"
#include "storage/qmseStreamEngineSimple.h"
#include "storage/qmsrJournal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace qm::test
{
namespace
{

constexpr int32_t cHeapID = 7;
constexpr TqmBlockNumber cInitialBlocks = 6;
const TqmUnicodeStrings cPasswords{u"secret"};

struct TableSpec
{
    std::u16string Name;
    TqmBlockSize Size;
    bool Enciphered;
    bool Streams; // named streams and a heap, else blocks carrying fills
};

// One table as the test models it.
struct TableState
{
    std::vector<uint8_t> Fills; // per block (block 0 unused)
    std::map<std::u16string, std::vector<uint8_t>> Streams;
    std::map<TqmHeapRef, std::vector<uint8_t>> Heap;
    bool operator==(const TableState&) const = default;
};
using World = std::vector<TableState>;

// A commit as the run saw it: returned (its changes are there), or failed or in flight at a crash
// (wholly there or not at all).
struct Event
{
    bool Returned;
    std::vector<size_t> Touched;
    World Before, After;
};

// The worlds recovery may leave: every returned commit on the state it was made on, each uncertain
// commit applied or not, where the tables it touched still hold what it saw.
bool Reachable(const World& aInitial, const std::vector<Event>& aEvents, const World& aFound)
{
    std::vector<size_t> uncertain;
    for (size_t i = 0; i < aEvents.size(); ++i)
        if (!aEvents[i].Returned) uncertain.push_back(i);
    for (uint32_t mask = 0; mask < (1u << uncertain.size()); ++mask)
    {
        World world = aInitial;
        bool valid = true;
        size_t next = 0;
        for (size_t i = 0; i < aEvents.size() && valid; ++i)
        {
            const Event& e = aEvents[i];
            bool apply = e.Returned;
            if (!e.Returned) apply = mask & (1u << next++);
            if (!apply) continue;
            for (size_t t : e.Touched)
                valid = valid && world[t] == e.Before[t];
            for (size_t t : e.Touched)
                world[t] = e.After[t];
        }
        if (valid && world == aFound) return true;
    }
    return false;
}

std::vector<uint8_t> Content(TqmMemoryStream& aStream)
{
    std::vector<uint8_t> bytes(size_t(aStream.Size()));
    aStream.SetPosition(0);
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

// One life of the process: a buffer manager with every table attached.
class CrashProcess
{
  public:
    explicit CrashProcess(const std::vector<TableSpec>& aSpecs)
        : fSpecs(aSpecs), fBm(qmNew<TqmBufferManager>(u"/tmp/")), fDictionary(qmNew<TqmDataDictionary>())
    {
        fTables.resize(aSpecs.size());
    }
    ~CrashProcess()
    {
        for (Table& table : fTables)
        {
            table.Heap.reset();
            table.Streams.reset();
            table.HeapAccess.reset();
            table.Root.reset();
            if (!table.File) continue;
            fBm->RemoveFile(table.File);
            try
            {
                if (table.File->FileIsOpen()) table.File->CloseFile();
            }
            catch (const Exception&)
            {
            }
            qmFree(table.File);
        }
        fDictionary.reset();
        qmFree(fBm);
    }

    void Create()
    {
        for (size_t t = 0; t < fSpecs.size(); ++t)
        {
            const TableSpec& spec = fSpecs[t];
            TqmBaseFile* file = TqmBaseFile::Alloc(true, spec.Name, fBm);
            fTables[t].File = file;
            file->fiBlockSize = spec.Size;
            if (spec.Enciphered) file->fiEncryptionEngineName = qmBlowfishRC4EngineName;
            if (spec.Streams) file->fiStreamEngineName = u"sy3fPpxucqv";
            file->OpenFile(omReadWrite, smExclusive, false, true);
            TestTransaction trans(fBm);
            if (file->AddHeader(&trans, cPasswords, qmSignatureV2) != 0) throw Exception(u"header refused");
            if (!spec.Streams)
            {
                for (TqmBlockNumber n = 1; n < cInitialBlocks; ++n)
                    Write(file, &trans, n, PatternByte(uint32_t(t) + 1, n), true);
                GrowUsedBlocks(fBm, file, &trans, cInitialBlocks);
            }
            Commit(trans);
            if (!spec.Streams) continue;
            TestTransaction engines(fBm);
            fTables[t].Root.reset(qmNew<TqmBlockAccess>(file, nullptr, u"s", 0));
            fTables[t].Streams.reset(static_cast<TqmSimpleStreamEngine*>(
                TqmBaseStreamEngine::CreateEngine(fDictionary.get(), fTables[t].Root.get(), &engines)));
            AttachHeap(fTables[t]);
            SectionHeapHandler::MakeSection(fTables[t].HeapAccess.get(), &engines);
            Commit(engines);
        }
    }

    // Attaches every table as the server does once the folders are recovered.
    void Open()
    {
        for (size_t t = 0; t < fSpecs.size(); ++t)
        {
            TqmBaseFile* file = TqmBaseFile::Alloc(true, fSpecs[t].Name, fBm);
            fTables[t].File = file;
            file->OpenFile(omReadWrite, smExclusive, false, false);
            TqmReleaseMethod release;
            PqmBlock header = nullptr;
            bool readOnly = false;
            if (fBm->AddFile(file, nullptr, cPasswords, false, release, header, readOnly) != 0)
                throw Exception(u"header refused");
            release.Release(header);
            if (!fSpecs[t].Streams) continue;
            fTables[t].Root.reset(qmNew<TqmBlockAccess>(file, nullptr, u"s", 0));
            fTables[t].Streams.reset(static_cast<TqmSimpleStreamEngine*>(TqmBaseStreamEngine::CreateEngine(
                static_cast<TqmBaseStreamDescriptor*>(nullptr), fTables[t].Root.get(), nullptr)));
            fTables[t].Streams->Initialize(fDictionary.get());
            AttachHeap(fTables[t]);
        }
    }

    // Every table as committed; a structural fault raises, naming the table.
    World Read()
    {
        World world(fSpecs.size());
        for (size_t t = 0; t < fSpecs.size(); ++t)
            try
            {
                world[t] = fSpecs[t].Streams ? ReadStreamTable(fTables[t]) : ReadBlockTable(fTables[t].File);
            }
            catch (const Exception& e)
            {
                throw Exception(fSpecs[t].Name + u": " + e.Message());
            }
        return world;
    }

    // One random transaction: its changes go into aNext (a copy of the committed world) and the
    // tables it changes into aTouched. aBeforeCommit runs right before the outermost commit. False when
    // the transaction failed (it is rolled back then).
    bool Transaction(std::mt19937& aRandom, World& aNext, std::vector<size_t>& aTouched,
                     const std::function<void()>& aBeforeCommit)
    {
        return Attempt(
            [&](TqmBaseTransaction* aTrans)
            {
                const size_t count = 1 + aRandom() % 3;
                for (size_t i = 0; i < count; ++i)
                {
                    const size_t t = aRandom() % fSpecs.size();
                    if (std::find(aTouched.begin(), aTouched.end(), t) == aTouched.end())
                        aTouched.push_back(t);
                    if (fSpecs[t].Streams)
                        ChangeStreams(aRandom, aTrans, fTables[t], aNext[t]);
                    else
                        ChangeBlocks(aRandom, aTrans, t, aNext[t]);
                }
                aBeforeCommit();
            });
    }

    // One random transaction on table aTable alone (each thread of a concurrent run keeps to its own).
    bool TableTransaction(std::mt19937& aRandom, size_t aTable, TableState& aNext)
    {
        return Attempt([&](TqmBaseTransaction* aTrans) { ChangeBlocks(aRandom, aTrans, aTable, aNext); });
    }

    // The buffer manager's journal of a folder.
    TqmFolderJournal* FolderJournal(const std::u16string& aFolder)
    {
        TqmBufferManagerLock lock(fBm);
        return fBm->FolderJournal(aFolder);
    }

  private:
    struct Table
    {
        TqmBaseFile* File = nullptr;
        Owned<TqmBlockAccess> Root, HeapAccess;
        Owned<TqmSimpleStreamEngine> Streams;
        Owned<TqmCachedHeapEngine> Heap;
    };

    // aWork's changes in a transaction of their own, committed; false when anything failed (the
    // transaction is rolled back then).
    bool Attempt(const std::function<void(TqmBaseTransaction*)>& aWork)
    {
        TestTransaction trans(fBm);
        try
        {
            aWork(&trans);
            trans.Commit();
            if (trans.LastFlushOk) return true;
        }
        catch (const Exception&)
        {
        }
        try
        {
            trans.Rollback();
        }
        catch (const Exception&)
        {
        }
        for (Table& table : fTables)
            if (table.Heap) table.Heap->Rollback(&trans);
        return false;
    }

    void Commit(TestTransaction& aTrans)
    {
        aTrans.Commit();
        if (!aTrans.LastFlushOk) throw Exception(u"creating the tables failed: " + aTrans.LastFailReason);
    }

    void AttachHeap(Table& aTable)
    {
        aTable.HeapAccess.reset(qmNew<TqmBlockAccess>(aTable.File, aTable.Root.get(), u"s", cHeapID));
        aTable.Heap.reset(static_cast<TqmCachedHeapEngine*>(TqmBaseHeapEngine::CreateEngine(
            u"sy3fPpxucqv", u"sy3fPpxucqv", cHeapID, qmNew<SectionHeapHandler>(), aTable.HeapAccess.get())));
    }

    void Write(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, uint8_t aFill,
               bool aNew)
    {
        WriteTestBlock(fBm, aFile, aTrans, aBlock, aFill, aNew);
    }

    // Rewrites of existing blocks, sometimes a new block, sometimes a nested level kept or undone.
    void ChangeBlocks(std::mt19937& aRandom, TqmBaseTransaction* aTrans, size_t aTable, TableState& aNext)
    {
        TqmBaseFile* file = fTables[aTable].File;
        std::vector<uint8_t>& fills = aNext.Fills;
        for (int k = 1 + int(aRandom() % 3); k > 0; --k)
        {
            const TqmBlockNumber n = 1 + TqmBlockNumber(aRandom() % (fills.size() - 1));
            const uint8_t fill = uint8_t(1 + aRandom() % 255);
            Write(file, aTrans, n, fill, false);
            fills[n] = fill;
        }
        if (aRandom() % 4 == 0)
        {
            const TqmBlockNumber n = TqmBlockNumber(fills.size());
            const uint8_t fill = uint8_t(1 + aRandom() % 255);
            Write(file, aTrans, n, fill, true);
            GrowUsedBlocks(fBm, file, aTrans, n + 1);
            fills.push_back(fill);
        }
        if (aRandom() % 3 == 0)
        {
            aTrans->StartNested(false);
            const TqmBlockNumber n = 1 + TqmBlockNumber(aRandom() % (fills.size() - 1));
            const uint8_t fill = uint8_t(1 + aRandom() % 255);
            Write(file, aTrans, n, fill, false);
            if (aRandom() % 2)
            {
                aTrans->Commit();
                fills[n] = fill;
            }
            else
                aTrans->Rollback();
        }
    }

    void ChangeStreams(std::mt19937& aRandom, TqmBaseTransaction* aTrans, Table& aTable, TableState& aNext)
    {
        const uint32_t usable = aTable.File->fiBlockSizeBytes;
        for (int k = 1 + int(aRandom() % 2); k > 0; --k)
        {
            const int op = int(aRandom() % 4);
            if (op == 0 || (op == 1 && aNext.Streams.empty()))
            {
                const std::u16string name = u"S" + IntToStr(int64_t(1 + aRandom() % 4));
                std::vector<uint8_t> bytes(aRandom() % (2 * usable));
                for (uint8_t& b : bytes)
                    b = uint8_t(aRandom());
                TqmMemoryStream stream;
                if (!bytes.empty()) stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
                stream.SetPosition(0);
                if (aTable.Streams->WriteNamedStream(aTrans, name, stream) != 0)
                    throw Exception(u"a named stream could not be written");
                aNext.Streams[name] = std::move(bytes);
            }
            else if (op == 1)
            {
                auto it = std::next(aNext.Streams.begin(), long(aRandom() % aNext.Streams.size()));
                if (aTable.Streams->DeleteNamedStream(aTrans, it->first) != 0)
                    throw Exception(u"a named stream could not be deleted");
                aNext.Streams.erase(it);
            }
            else if (op == 2 || aNext.Heap.empty())
            {
                std::vector<uint8_t> bytes(1 + aRandom() % 300);
                for (uint8_t& b : bytes)
                    b = uint8_t(aRandom());
                const TqmHeapRef ref =
                    aTable.Heap->AllocSegment(aTrans, {{bytes.data(), uint32_t(bytes.size())}});
                if (ref == 0) throw Exception(u"a heap segment could not be placed");
                aNext.Heap[ref] = std::move(bytes);
            }
            else
            {
                auto it = std::next(aNext.Heap.begin(), long(aRandom() % aNext.Heap.size()));
                uint16_t size;
                PqmBlock block;
                TqmReleaseMethod release;
                aTable.Heap->GetSegment(aTrans, it->first, true, size, block, release);
                try
                {
                    aTable.Heap->BlockHeapEngine()->FreeSegment(block, qmHeapRefSegment(it->first));
                }
                catch (...)
                {
                    release.Release(block);
                    throw;
                }
                release.Release(block);
                aNext.Heap.erase(it);
            }
        }
    }

    TableState ReadBlockTable(TqmBaseFile* aFile)
    {
        TableState state;
        const uint32_t used = aFile->fiUsedBlocks;
        if (used < cInitialBlocks || (uint64_t(used) << aFile->BlockShift()) > uint64_t(aFile->FileSize()))
            throw Exception(u"used blocks do not fit the file");
        state.Fills.assign(used, 0);
        for (TqmBlockNumber n = 1; n < used; ++n)
        {
            TqmBlockHolder block;
            block.Block = fBm->GetBlock(aFile, nullptr, n, false, block.Release);
            const uint8_t* payload = block.Block + qmBlockHeaderSize;
            // Every payload byte equals the next one: the block holds one fill.
            const bool whole =
                qmBlockSignature(block.Block) == cTestSignature && qmBlockNumberOf(block.Block) == n &&
                std::memcmp(payload, payload + 1, aFile->fiBlockSizeBytes - qmBlockHeaderSize - 1) == 0;
            if (!whole) throw Exception(Format(u"block %d is torn", {int64_t(n)}));
            const uint8_t fill = payload[0];
            state.Fills[n] = fill;
        }
        return state;
    }

    TableState ReadStreamTable(Table& aTable)
    {
        TableState state;
        TStringList names;
        if (aTable.Streams->GetNamedStreamList(nullptr, names) != 0) throw Exception(u"no stream list");
        for (int i = 0; i < names.Count(); ++i)
        {
            TqmMemoryStream stream;
            if (aTable.Streams->ReadNamedStream(nullptr, names.Strings(i), stream) != 0)
                throw Exception(u"a listed stream cannot be read");
            if (names.Strings(i).starts_with(u"S")) state.Streams[names.Strings(i)] = Content(stream);
        }
        // Every segment of every heap data block: leaked segments count as well.
        TqmBaseFile* file = aTable.File;
        for (TqmBlockNumber n = 1; n < file->fiUsedBlocks; ++n)
        {
            TqmBlockHolder block;
            block.Block = fBm->GetBlock(file, nullptr, n, false, block.Release);
            if (qmBlockSignature(block.Block) != qmSigHeapDataBlock) continue;
            if (qmGetInteger(block.Block, file->fiBlockSizeBytes) != cHeapID)
                throw Exception(u"a heap block of another owner");
            uint16_t size;
            for (uint32_t segment = 0;
                 uint8_t* p = aTable.Heap->BlockHeapEngine()->GetNextSegment(block.Block, segment, size);)
                state.Heap[TqmHeapRef(uint64_t(n) << 32 | segment)] = std::vector<uint8_t>(p, p + size);
        }
        return state;
    }

    std::vector<TableSpec> fSpecs;
    TqmBufferManager* fBm;
    Owned<TqmDataDictionary> fDictionary;
    std::vector<Table> fTables;
};

// How a run ends.
enum class Ending
{
    Clean,         // the process ends normally
    CutAfterLast,  // the power goes after the last commit returned
    CutInTheMiddle // the power goes at a write, sync or delete of the work
};

struct RunSpec
{
    bool Enciphered;
    uint32_t Seed;
    int Transactions = 5;
    int FaultTransaction = 0; // 0: none
    uint64_t FaultCall = 0;   // the call of that commit that fails
    Ending End = Ending::Clean;
    uint64_t CutAt = 0;         // CutInTheMiddle: the durable call (counted from the work's start)
    uint64_t RecoveryCutAt = 0; // 0: none; else the durable call of the first recovery
    uint64_t CutSeed = 0;       // 0: drop everything unsynced; else a harsh cut

    std::string Describe() const
    {
        std::ostringstream s;
        s << (Enciphered ? "enciphered" : "plain") << " seed " << Seed << " fault " << FaultTransaction << "/"
          << FaultCall << " end " << int(End) << " cut " << CutAt << " recovery cut " << RecoveryCutAt
          << " cut seed " << CutSeed;
        return s.str();
    }
};

std::vector<TableSpec> Tables(bool aEnciphered)
{
    return {
        {u"/db/a/t0.qm1", qmbs4k, false, false},
        {u"/db/a/t1.qm1", qmbs8k, aEnciphered, false},
        {u"/db/b/t2.qm1", qmbs4k, false, false},
        {u"/db/b/s3.qm1", aEnciphered ? qmbs8k : qmbs4k, aEnciphered, true},
    };
}

class CommitCrashTest : public TableFileFixture
{
  protected:
    struct Outcome
    {
        uint64_t FaultCommitCalls = 0; // file calls the fault transaction's commit made
        uint64_t DurableCalls = 0;     // writes, syncs and deletes of the work
        std::string Problem;
    };

    // The tables of a variant as made, on a disk each run starts from.
    struct Prepared
    {
        TestFileSystem Disk;
        World Initial;
    };
    std::unique_ptr<Prepared> Prepare(bool aEnciphered) { return Prepare(Tables(aEnciphered)); }
    std::unique_ptr<Prepared> Prepare(const std::vector<TableSpec>& aSpecs)
    {
        auto prepared = std::make_unique<Prepared>();
        prepared->Disk.CreateDirectory(u"/db/a/");
        prepared->Disk.CreateDirectory(u"/db/b/");
        ScopedDefaultFileSystem scope(prepared->Disk);
        CrashProcess process(aSpecs);
        process.Create();
        prepared->Initial = process.Read();
        return prepared;
    }

    // One run: the work done on the prepared tables with its fault and its crash, recovery (cut too,
    // when asked, then run again), and the tables read back against what the work allows.
    Outcome Run(const Prepared& aPrepared, const RunSpec& aRun)
    {
        Outcome outcome;
        TestFileSystem fs;
        fs.CopyFrom(aPrepared.Disk);
        uint64_t durable = 0, cutAt = 0;
        bool counting = false;
        HookedFileSystem hooked(fs,
                                [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                {
                                    if (!counting || aOp == FileOp::SetSize) return;
                                    // The power goes right before a call, or right after an odd one.
                                    if (!aAfter) ++durable;
                                    if (cutAt != 0 && durable == cutAt && aAfter == (cutAt % 2 == 1))
                                    {
                                        cutAt = 0;
                                        fs.PowerCut({aRun.CutSeed, true});
                                        FileSystem::RaiseError(EIO, u"power cut", aPath);
                                    }
                                });
        ScopedDefaultFileSystem scope(hooked);
        const std::vector<TableSpec> specs = Tables(aRun.Enciphered);
        const World& initial = aPrepared.Initial;
        World committed = initial;
        std::vector<Event> events;
        {
            CrashProcess process(specs);
            process.Open();
            std::mt19937 random(aRun.Seed);
            counting = true;
            if (aRun.End == Ending::CutInTheMiddle) cutAt = aRun.CutAt;
            for (int t = 1; t <= aRun.Transactions && !fs.Dead(); ++t)
            {
                World next = committed;
                std::vector<size_t> touched;
                const bool fault = t == aRun.FaultTransaction;
                uint64_t callsBefore = 0;
                const bool ok =
                    process.Transaction(random, next, touched,
                                        [&]
                                        {
                                            callsBefore = fs.Calls(FileOp::Any);
                                            if (fault)
                                                fs.AddFault({FileOp::Any, u"", aRun.FaultCall, false, EIO});
                                        });
                if (fault) outcome.FaultCommitCalls = fs.Calls(FileOp::Any) - callsBefore;
                fs.ClearFaults();
                if (ok)
                {
                    events.push_back({true, touched, committed, next});
                    committed = next;
                }
                else if (fault || fs.Dead())
                    events.push_back({false, touched, committed, next});
                else if (aRun.FaultTransaction == 0 || t < aRun.FaultTransaction)
                    outcome.Problem += "transaction " + std::to_string(t) + " failed without a fault\n";
            }
            counting = false;
            outcome.DurableCalls = durable;
            if (aRun.End == Ending::CutAfterLast && !fs.Dead()) fs.PowerCut({aRun.CutSeed, true});
        }
        fs.Revive();

        // Recovery, cut when asked, then again.
        durable = 0;
        cutAt = aRun.RecoveryCutAt;
        counting = cutAt != 0;
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            try
            {
                for (const char16_t* folder : {u"/db/a/", u"/db/b/"})
                    qmJournalEngineClass.load()->Check(u"", folder);
            }
            catch (const Exception&)
            {
                if (!fs.Dead()) throw;
            }
            // A recovery whose process died is run again by the next one.
            if (!fs.Dead()) break;
            fs.Revive();
            counting = false;
        }
        counting = false;
        fs.Revive();
        for (const char16_t* folder : {u"/db/a/", u"/db/b/"})
            for (const FileInfo& info : fs.ListDirectory(folder))
                if (info.Name.ends_with(u".n$2"))
                    outcome.Problem += "a journal is left: " + Utf16ToUtf8(info.Name) + "\n";
        try
        {
            CrashProcess process(specs);
            process.Open();
            const World found = process.Read();
            if (!Reachable(initial, events, found))
                outcome.Problem += "the tables hold no state the commits allow\n";
        }
        catch (const Exception& e)
        {
            outcome.Problem += Utf16ToUtf8(e.Message()) + "\n";
        }
        return outcome;
    }
};

// An I/O error at each file call of a commit in turn, the work going on; every run ends clean, with a
// power cut after the last commit, or with one in the middle of the work; some recoveries are cut too.
TEST_F(CommitCrashTest, AnIOErrorAtEveryCallOfACommitLosesNoReturnedCommit)
{
    const int seeds = ScaledRounds();
    const uint32_t first = TestSeed(1);
    int runs = 0;
    for (bool enciphered : {false, true})
    {
        const std::unique_ptr<Prepared> prepared = Prepare(enciphered);
        for (uint32_t seed = first; seed < first + uint32_t(seeds); ++seed)
        {
            // The fault transaction: the fourth (the seeds give it one folder or both, streams or not).
            for (int faultTransaction : {4})
            {
                RunSpec dry{enciphered, seed};
                dry.FaultTransaction = faultTransaction;
                dry.FaultCall = 1u << 30; // counts the calls, fails none
                const Outcome counted = Run(*prepared, dry);
                ASSERT_TRUE(counted.Problem.empty()) << dry.Describe() << "\n" << counted.Problem;
                ASSERT_GT(counted.FaultCommitCalls, 4u);
                std::mt19937 random(seed * 977 + uint32_t(faultTransaction));
                for (uint64_t call = 0; call < counted.FaultCommitCalls; ++call)
                {
                    RunSpec run = dry;
                    run.FaultCall = call;
                    run.End = Ending(random() % 3);
                    run.CutSeed = random() % 2 ? 0 : random();
                    run.CutAt = 1 + random() % (counted.DurableCalls + 1);
                    run.RecoveryCutAt = random() % 3 == 0 ? 1 + random() % 12 : 0;
                    const Outcome outcome = Run(*prepared, run);
                    ++runs;
                    ASSERT_TRUE(outcome.Problem.empty()) << run.Describe() << "\n" << outcome.Problem;
                }
            }
        }
    }
    EXPECT_GT(runs, 20);
}

// Power cuts at every write, sync and delete of the work, harsh ones tearing what was not synced, and
// cuts in the recovery that follows.
TEST_F(CommitCrashTest, APowerCutAnywhereLeavesWholeCommits)
{
    const int seeds = ScaledRounds();
    const uint32_t first = TestSeed(100);
    int runs = 0;
    for (bool enciphered : {false, true})
    {
        const std::unique_ptr<Prepared> prepared = Prepare(enciphered);
        for (uint32_t seed = first; seed < first + uint32_t(seeds); ++seed)
        {
            RunSpec dry{enciphered, seed};
            const Outcome counted = Run(*prepared, dry);
            ASSERT_TRUE(counted.Problem.empty()) << dry.Describe() << "\n" << counted.Problem;
            std::mt19937 random(seed);
            for (uint64_t cut = 1; cut <= counted.DurableCalls; ++cut)
            {
                RunSpec run = dry;
                run.End = Ending::CutInTheMiddle;
                run.CutAt = cut;
                run.CutSeed = cut % 3 == 0 ? 0 : random();
                run.RecoveryCutAt = random() % 3 == 0 ? 1 + random() % 12 : 0;
                const Outcome outcome = Run(*prepared, run);
                ++runs;
                ASSERT_TRUE(outcome.Problem.empty()) << run.Describe() << "\n" << outcome.Problem;
            }
        }
    }
    EXPECT_GT(runs, 20);
}

// Called by a group's leader in its journal sync: waits until aCommits commits are in that group or
// queued for the next. False when they never come (a deadlock in the engine rather than a slow machine).
bool AwaitQueuedCommits(TqmFolderJournal* aJournal, size_t aCommits)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        {
            std::lock_guard group(aJournal->GroupLock());
            if (aJournal->LastGroupSize() + aJournal->GroupQueue().size() >= aCommits) return true;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
}

// Threads committing at once, each on its own table of one folder, so that their commits meet in the
// folder's journal and share its syncs; the power goes at every write, sync and delete in turn. Each
// table must hold its last returned commit, or the one in flight at the cut, whole.
TEST_F(CommitCrashTest, ConcurrentCommitsOfOneFolderStayWholeAtAPowerCut)
{
    constexpr size_t cThreads = 4;
    constexpr int cCommits = 4;
    std::vector<TableSpec> specs;
    for (size_t t = 0; t < cThreads; ++t)
        specs.push_back({u"/db/a/c" + IntToStr(int64_t(t)) + u".qm1", qmbs4k, false, false});
    const std::unique_ptr<Prepared> prepared = Prepare(specs);

    struct Result
    {
        uint64_t DurableCalls = 0, JournalSyncs = 0, Commits = 0;
        bool Gathered = false;
        std::string Problem;
    };
    auto run = [&](uint32_t aSeed, uint64_t aCutAt, uint64_t aCutSeed)
    {
        Result result;
        TestFileSystem fs;
        fs.CopyFrom(prepared->Disk);
        std::atomic<uint64_t> durable{0}, journalSyncs{0};
        std::atomic<TqmFolderJournal*> journal{nullptr};
        std::atomic<bool> counting{false}, cut{false}, gathered{false};
        thread_local uint64_t tCall = 0;
        HookedFileSystem hooked(fs,
                                [&](FileOp aOp, const std::u16string& aPath, bool aAfter)
                                {
                                    if (!counting.load() || aOp == FileOp::SetSize) return;
                                    if (!aAfter) tCall = ++durable;
                                    if (!aAfter && aOp == FileOp::Sync)
                                    {
                                        // The first journal sync of a run without a cut is held until every
                                        // other thread's commit waits behind its group, so that those commits
                                        // meet in the next.
                                        if (aPath.ends_with(u".n$2") && journalSyncs++ == 0 && aCutAt == 0)
                                            gathered = AwaitQueuedCommits(journal.load(), cThreads);
                                        // The other threads get the processor at each sync, so that their
                                        // commits come between this one's steps.
                                        std::this_thread::yield();
                                    }
                                    // The power goes right before a call, or right after an odd one.
                                    if (aCutAt != 0 && tCall == aCutAt && aAfter == (aCutAt % 2 == 1) &&
                                        !cut.exchange(true))
                                    {
                                        fs.PowerCut({aCutSeed, true});
                                        FileSystem::RaiseError(EIO, u"power cut", aPath);
                                    }
                                });
        ScopedDefaultFileSystem scope(hooked);
        // Per table: the states its returned commits made, and the one in flight at the cut.
        std::vector<std::vector<TableState>> returned(cThreads);
        std::vector<std::optional<TableState>> inFlight(cThreads);
        {
            CrashProcess process(specs);
            process.Open();
            journal = process.FolderJournal(u"/db/a/");
            counting = true;
            std::vector<std::thread> threads;
            for (size_t t = 0; t < cThreads; ++t)
                threads.emplace_back(
                    [&, t]
                    {
                        std::mt19937 random(aSeed * 131 + uint32_t(t));
                        TableState state = prepared->Initial[t];
                        for (int c = 0; c < cCommits; ++c)
                        {
                            TableState next = state;
                            if (!process.TableTransaction(random, t, next))
                            {
                                inFlight[t] = next;
                                break;
                            }
                            returned[t].push_back(next);
                            state = next;
                        }
                    });
            for (std::thread& thread : threads)
                thread.join();
            counting = false;
            if (!fs.Dead()) fs.PowerCut({aCutSeed, true});
        }
        result.DurableCalls = durable;
        result.JournalSyncs = journalSyncs;
        result.Gathered = gathered;
        for (size_t t = 0; t < cThreads; ++t)
        {
            result.Commits += returned[t].size();
            if (inFlight[t] && !cut) result.Problem += "a commit failed without a fault\n";
        }
        fs.Revive();
        qmJournalEngineClass.load()->Check(u"", u"/db/a/");
        for (const FileInfo& info : fs.ListDirectory(u"/db/a/"))
            if (info.Name.ends_with(u".n$2")) result.Problem += "a journal is left\n";
        try
        {
            CrashProcess process(specs);
            process.Open();
            const World found = process.Read();
            for (size_t t = 0; t < cThreads; ++t)
            {
                const TableState& last = returned[t].empty() ? prepared->Initial[t] : returned[t].back();
                if (found[t] != last && !(inFlight[t] && found[t] == *inFlight[t]))
                    result.Problem += "table " + std::to_string(t) + " holds no state its commits allow\n";
            }
        }
        catch (const Exception& e)
        {
            result.Problem += Utf16ToUtf8(e.Message()) + "\n";
        }
        return result;
    };

    const int seeds = ScaledRounds();
    const uint32_t first = TestSeed(300);
    uint64_t commits = 0, journalSyncs = 0;
    int runs = 0;
    for (uint32_t seed = first; seed < first + uint32_t(seeds); ++seed)
    {
        const Result dry = run(seed, 0, 0);
        ASSERT_TRUE(dry.Problem.empty()) << "seed " << seed << "\n" << dry.Problem;
        ASSERT_EQ(dry.Commits, cThreads * cCommits);
        EXPECT_TRUE(dry.Gathered) << "seed " << seed
                                  << ": the other commits never queued behind the first group";
        commits += dry.Commits;
        journalSyncs += dry.JournalSyncs;
        std::mt19937 random(seed);
        for (uint64_t cut = 1; cut <= dry.DurableCalls; ++cut)
        {
            const uint64_t cutSeed = cut % 3 == 0 ? 0 : random();
            const Result outcome = run(seed, cut, cutSeed);
            ++runs;
            ASSERT_TRUE(outcome.Problem.empty())
                << "seed " << seed << " cut " << cut << " cut seed " << cutSeed << "\n"
                << outcome.Problem;
        }
    }
    EXPECT_GT(runs, 20);
    // The commits met: fewer journal syncs than commits.
    EXPECT_LT(journalSyncs, commits);
}

// Runs the one run QM_CRASH_RUN describes, as a failure prints it ("plain seed 1 fault 4/14 end 2 cut 27
// recovery cut 3 cut seed 291682087"), telling what the recovery does.
TEST_F(CommitCrashTest, ReproducesARun)
{
    const char* text = std::getenv("QM_CRASH_RUN");
    if (!text) GTEST_SKIP() << "set QM_CRASH_RUN to a run a failure printed";
    RunSpec run{};
    char kind[16] = {};
    int end = 0;
    unsigned long long call = 0, cut = 0, recoveryCut = 0, cutSeed = 0;
    ASSERT_EQ(std::sscanf(text, "%15s seed %u fault %d/%llu end %d cut %llu recovery cut %llu cut seed %llu",
                          kind, &run.Seed, &run.FaultTransaction, &call, &end, &cut, &recoveryCut, &cutSeed),
              8);
    run.Enciphered = std::string(kind) == "enciphered";
    run.FaultCall = call;
    run.End = Ending(end);
    run.CutAt = cut;
    run.RecoveryCutAt = recoveryCut;
    run.CutSeed = cutSeed;
    qmJournalRecoveryHook.store(
        [](int aEvent, const std::u16string&, const std::u16string&, const std::u16string& aMessage,
           const std::u16string& aJournal)
        {
            std::printf("recovery event %d %s %s\n", aEvent, Utf16ToUtf8(aJournal).c_str(),
                        Utf16ToUtf8(aMessage).c_str());
            return true;
        });
    const Outcome outcome = Run(*Prepare(run.Enciphered), run);
    qmJournalRecoveryHook.store(nullptr);
    EXPECT_TRUE(outcome.Problem.empty()) << run.Describe() << "\n" << outcome.Problem;
}

} // namespace
} // namespace qm::test
