// Random damage to what the storage layer reads from disk: table files (block 0, the DICT stream, the
// stream map and named streams, heap data and management blocks) and journals. Reading damaged data
// gives the engine's errors, never a crash or a stray access (ASan and UBSan watch); a journal that is
// not whole never writes into a table.
//
// QM_TEST_SCALE multiplies the rounds; QM_TEST_SEED fixes the seed.

#include "TableFileTestSupport.h"

#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "storage/qmseCachedHeap.h"
#include "storage/qmseJournalEngine.h"
#include "storage/qmseServerDataDict.h"
#include "storage/qmseStreamEngineSimple.h"

#include <random>

namespace qm::test
{
namespace
{

constexpr int32_t cHeapID = 7;

class DamagedFilesTest : public TableFileFixture
{
  protected:
    // A table as the server makes one: a dictionary in "DICT", named streams, a heap with segments.
    void MakeTable(const std::u16string& aName)
    {
        Owned<TqmServerDataDict> dictionary(qmNew<TqmServerDataDict>());
        dictionary->FieldsDescriptor()->AddField(u"id", u"", qmtInt32, 0, 0, false);
        dictionary->FieldsDescriptor()->AddField(u"text", u"", qmtWideString, 40, 0, false);
        TestTransaction trans(fBm);
        NewTableFile(aName, &trans);
        Owned<TqmBaseStreamEngine> streams(
            TqmBaseStreamEngine::CreateEngine(dictionary.get(), fAccess.get(), &trans));
        dictionary->WriteToFile(streams.get(), &trans, qmEngineVersion);
        std::mt19937 random(5);
        for (int s = 0; s < 3; ++s)
        {
            std::vector<uint8_t> bytes(500 + 3000 * s);
            for (uint8_t& b : bytes)
                b = uint8_t(random());
            TqmMemoryStream stream;
            stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
            ASSERT_EQ(streams->WriteNamedStream(&trans, u"S" + IntToStr(s), stream), 0u);
        }
        Owned<TqmBlockAccess> heapAccess(qmNew<TqmBlockAccess>(fFile, fAccess.get(), u"t", cHeapID));
        Owned<TqmCachedHeapEngine> heap(static_cast<TqmCachedHeapEngine*>(TqmBaseHeapEngine::CreateEngine(
            u"sy3fPpxucqv", u"sy3fPpxucqv", cHeapID, qmNew<SectionHeapHandler>(), heapAccess.get())));
        SectionHeapHandler::MakeSection(heapAccess.get(), &trans);
        for (int k = 0; k < 40; ++k)
        {
            std::vector<uint8_t> bytes(1 + random() % 400, uint8_t(k));
            ASSERT_NE(heap->AllocSegment(&trans, {{bytes.data(), uint32_t(bytes.size())}}), 0u);
        }
        heap.reset();
        heapAccess.reset();
        streams.reset();
        trans.Commit();
        ASSERT_TRUE(trans.LastFlushOk);
    }

    // Opens the table and reads everything in it, through every engine that reads what was damaged.
    void ReadEverything(const std::u16string& aName)
    {
        Swallow([&] { ReadEverythingPrim(aName); });
    }
    void ReadEverythingPrim(const std::u16string& aName)
    {
        fAccess.reset();
        Restart();
        TqmBaseFile* file = TqmBaseFile::Alloc(true, aName, fBm);
        fFiles.push_back(file);
        file->OpenFile(omReadWrite, smShared, false, false);
        TqmReleaseMethod release;
        PqmBlock header = nullptr;
        bool readOnly = false;
        try
        {
            // A damaged block 0 refuses the file.
            if (fBm->AddFile(file, nullptr, {}, false, release, header, readOnly) != 0) return;
        }
        catch (const Exception&)
        {
            return;
        }
        release.Release(header);
        fAccess.reset(qmNew<TqmBlockAccess>(file, nullptr, u"t", 0));
        Owned<TqmBaseStreamEngine> streams(TqmBaseStreamEngine::CreateEngine(
            static_cast<TqmBaseStreamDescriptor*>(nullptr), fAccess.get(), nullptr));
        Swallow(
            [&]
            {
                Owned<TqmServerDataDict> dictionary(qmNew<TqmServerDataDict>());
                dictionary->ReadFromFile(streams.get(), nullptr);
            });
        Swallow(
            [&]
            {
                TStringList names;
                streams->GetNamedStreamList(nullptr, names);
                for (int i = 0; i < names.Count(); ++i)
                {
                    TqmMemoryStream stream;
                    streams->ReadNamedStream(nullptr, names.Strings(i), stream);
                }
            });
        Owned<TqmBlockAccess> heapAccess(qmNew<TqmBlockAccess>(file, fAccess.get(), u"t", cHeapID));
        Owned<TqmCachedHeapEngine> heap(static_cast<TqmCachedHeapEngine*>(TqmBaseHeapEngine::CreateEngine(
            u"sy3fPpxucqv", u"sy3fPpxucqv", cHeapID, qmNew<SectionHeapHandler>(), heapAccess.get())));
        // A damaged header may claim any number of blocks; those of the file are read.
        const TqmBlockNumber blocks = std::min(file->fiUsedBlocks, file->PhysicalBlockCount());
        for (TqmBlockNumber n = 1; n < blocks; ++n)
            Swallow(
                [&]
                {
                    TqmBlockHolder block;
                    block.Block = heap->ReadBlockHeap(nullptr, n, false, block.Release);
                    uint16_t size;
                    for (uint32_t segment = 0;
                         heap->BlockHeapEngine()->GetNextSegment(block.Block, segment, size);)
                        heap->BlockHeapEngine()->GetSegment(block.Block, segment, size);
                });
        // Changes through the damaged heap: allocating, freeing, its management chain.
        Swallow(
            [&]
            {
                TestTransaction trans(fBm);
                try
                {
                    std::vector<uint8_t> bytes(300, 1);
                    heap->AllocSegment(&trans, {{bytes.data(), 300}});
                    for (TqmBlockNumber n = 1; n < blocks; ++n)
                    {
                        uint16_t size;
                        PqmBlock block;
                        TqmReleaseMethod segmentRelease;
                        try
                        {
                            heap->GetSegment(&trans, TqmHeapRef(uint64_t(n) << 32 | 1), true, size, block,
                                             segmentRelease);
                        }
                        catch (const Exception&)
                        {
                            continue;
                        }
                        try
                        {
                            heap->BlockHeapEngine()->FreeSegment(block, 1);
                        }
                        catch (...)
                        {
                            segmentRelease.Release(block);
                            throw;
                        }
                        segmentRelease.Release(block);
                    }
                }
                catch (...)
                {
                    trans.Rollback();
                    heap->Rollback(&trans);
                    throw;
                }
                trans.Rollback();
                heap->Rollback(&trans);
            });
    }

    static void Swallow(const std::function<void()>& aRead)
    {
        try
        {
            aRead();
        }
        catch (const Exception&)
        {
        }
    }
};

TEST_F(DamagedFilesTest, DamagedTableFilesAreRefusedNeverReadOutOfBounds)
{
    MakeTable(u"/db/t.qm1");
    fAccess.reset();
    Restart();
    const std::vector<uint8_t> good = FileBytes(u"/db/t.qm1");
    const size_t blocks = good.size() / 4096;
    // The blocks worth damaging most: block 0, stream blocks (the DICT stream and the map among them)
    // and heap blocks.
    std::vector<size_t> interesting{0};
    for (size_t n = 1; n < blocks; ++n)
    {
        const uint32_t signature = qmGetCardinal(good.data(), n * 4096);
        if (signature == qmSigStreamBlock || signature == qmSigHeapDataBlock ||
            signature == qmMakeSignature("QMHM"))
            interesting.push_back(n);
    }
    ASSERT_GT(interesting.size(), 5u);
    std::mt19937 random(TestSeed(21));
    const int rounds = 60 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE(round);
        std::vector<uint8_t> damaged = good;
        const size_t block = interesting[random() % interesting.size()];
        for (int flips = 1 + int(random() % 4); flips > 0; --flips)
        {
            // Mostly the words an engine reads first: headers, counts, links, slots.
            const size_t offset = random() % 2 ? random() % 64 : random() % 4096;
            uint8_t& byte = damaged[block * 4096 + offset];
            byte = random() % 2 ? uint8_t(random()) : uint8_t(byte ^ (1u << (random() % 8)));
        }
        PutFileBytes(u"/db/t.qm1", damaged);
        ASSERT_NO_FATAL_FAILURE(ReadEverything(u"/db/t.qm1"));
    }
    // A cut file as well.
    for (size_t size : {size_t(100), size_t(4096), good.size() - 4096 - 17})
    {
        PutFileBytes(u"/db/t.qm1", std::vector<uint8_t>(good.begin(), good.begin() + long(size)));
        Swallow([&] { ReadEverything(u"/db/t.qm1"); });
    }
}

// A journal damaged anywhere: recovery never crashes, and writes a before-image only when the journal
// is whole (its checksum holds).
TEST_F(DamagedFilesTest, DamagedJournalsAreNeverReplayedInPart)
{
    TqmBaseFile* file = CreateTable(u"/db/j.qm1", 4);
    CloseTable(file);
    Restart();
    const std::vector<uint8_t> table = FileBytes(u"/db/j.qm1");
    std::vector<uint8_t> images[3];
    TqmJournalBuilder builder(qmjkBeforeImages);
    for (TqmBlockNumber n = 1; n <= 3; ++n)
    {
        images[n - 1].assign(4096, uint8_t(0xC0 + n));
        qmPutCardinal(images[n - 1].data(), 0, cTestSignature);
        qmPutCardinal(images[n - 1].data(), 4, n);
        builder.AddRecord(n, qmbs4k, qmjiBeforeImage, u"/db/j.qm1", images[n - 1].data(),
                          images[n - 1].data());
    }
    builder.Finish(1000);
    const std::vector<uint8_t> good = builder.Data();
    std::mt19937 random(TestSeed(22));
    const int rounds = 200 * ScaledRounds();
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE(round);
        std::vector<uint8_t> journal = good;
        if (random() % 4 == 0)
            journal.resize(random() % journal.size());
        else
            for (int flips = 1 + int(random() % 3); flips > 0; --flips)
            {
                const size_t offset = random() % 2 ? random() % 300 : random() % journal.size();
                journal[offset] = uint8_t(random());
            }
        PutFileBytes(u"/db/j.qm1", table);
        PutFileBytes(u"/db/1.n$2", journal);
        try
        {
            Tqm1xJournalEngine::Check(u"", u"/db/");
        }
        catch (const Exception&)
        {
        }
        const std::vector<uint8_t> after = FileBytes(u"/db/j.qm1");
        if (after == table) continue;
        // Replayed: then it was the whole journal (up to the padding behind the end record's checksum),
        // every block of it.
        const size_t checked = good.size() - qmJournalRecordSize + 24;
        ASSERT_TRUE(journal.size() >= checked &&
                    std::equal(good.begin(), good.begin() + long(checked), journal.begin()));
        for (TqmBlockNumber n = 1; n <= 3; ++n)
            ASSERT_TRUE(std::equal(images[n - 1].begin(), images[n - 1].end(), after.begin() + n * 4096));
        if (fFs.FileExists(u"/db/1.n$2")) fFs.DeleteFile(u"/db/1.n$2");
    }
}

} // namespace
} // namespace qm::test
