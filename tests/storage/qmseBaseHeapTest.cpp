/*
 * Tests how heap engines are created, checked and freed, using a small registered heap class in
 * place of a real one. A heap takes ownership of the header handler it is given and creates a
 * block heap engine of its own; calls on the heap go on to the handler, and changes in the block
 * heap come back to the heap. The first fixture creates heaps from engine names, the second from
 * the descriptors of a table. On each failing path the tests also check that the handler was
 * freed.
 */
#include "storage/qmseBaseHeap.h"

#include "StorageTestSupport.h"
#include "SubEngineTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace qm
{
namespace
{

// Log of the callbacks from handler and heap, in call order. It is global so that it does not
// depend on the lifetime of either; HeapEngineTest clears it before each test.
std::vector<std::u16string> gCalls;

// An owner whose header section is a plain variable.
class TestHandler : public TqmHeapHeaderHandler
{
  public:
    // aFreed must outlive the handler, because the destructor writes to it. The tests therefore
    // declare the flag before the heap that owns the handler.
    explicit TestHandler(uint16_t aHeaderSize, bool* aFreed) : fHeaderSize(aHeaderSize), fFreed(aFreed) {}
    ~TestHandler() override { *fFreed = true; }
    void DataBlockAdded(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override
    {
        gCalls.push_back(u"added");
    }
    void DataBlockRemoved(TqmBaseTransaction*, TqmBaseFileHeaderAccess*, PqmBlock) override
    {
        gCalls.push_back(u"removed");
    }
    uint16_t DataBlockHeaderSize() override { return fHeaderSize; }
    // Kept in the handler and not in the file, so the header access passed in is ignored and may
    // be null.
    uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess*) override { return fFirst; }
    void SetFirstManagementBlock(TqmBaseFileHeaderAccess*, uint32_t aValue) override { fFirst = aValue; }

    uint16_t fHeaderSize;
    bool* fFreed;
    uint32_t fFirst = 0;
};

class TqmTestHeapEngine : public TqmBaseHeapEngine
{
    QM_CLASS(TqmTestHeapEngine)

  public:
    using TqmBaseHeapEngine::TqmBaseHeapEngine;
    static TqmBaseHeapEngine* Make(int32_t aID, std::u16string_view aBlockHeap, int32_t aBlockHeapID,
                                   TqmHeapHeaderHandler* aHandler, TqmBlockAccess* aFile)
    {
        return qmNew<TqmTestHeapEngine>(aID, aBlockHeap, aBlockHeapID, aHandler, aFile);
    }
    void BlockHeapChanged(PqmBlock, uint16_t aCount, uint16_t, uint16_t) override
    {
        // The count is added to '0' to form a single character, so it reads as a number from 0 to
        // 9 only.
        gCalls.push_back(u"changed " + std::u16string(1, char16_t(u'0' + aCount)));
    }
    // Segments are not placed by this stand-in.
    TqmHeapRef AllocSegment(TqmBaseTransaction*, const std::vector<TPiece>&) override { return 0; }
    TqmHeapRef AllocSegmentEx(TqmBaseTransaction*, const std::vector<TPiece>&, uint16_t, uint16_t&, uint16_t,
                              uint16_t, bool) override
    {
        return 0;
    }
    TqmHeapRef ReAllocSegmentEx(TqmBaseTransaction*, PqmBlock, uint32_t, const std::vector<TPiece>&, uint16_t,
                                uint16_t&, uint16_t, uint16_t, bool) override
    {
        return 0;
    }
    uint8_t* GetSegment(TqmBaseTransaction*, TqmHeapRef, bool, uint16_t&, PqmBlock&,
                        TqmReleaseMethod&) override
    {
        return nullptr;
    }
    PqmBlock ReadBlockHeap(TqmBaseTransaction*, TqmBlockNumber, bool, TqmReleaseMethod&) override
    {
        return nullptr;
    }
    void Rollback(TqmBaseTransaction*) override {}
    TqmBlockSignature SigDataBlock() const override { return 0; }
};

// Ties the class to its parent and to Make, through which CreateEngine builds it once the class is
// registered under a name.
QM_CLASS_INFO_AS(TqmTestHeapEngine, TqmBaseHeapEngine::StaticClass(), TqmBaseHeapEngine::TClassInfo,
                 &TqmTestHeapEngine::Make)

class HeapEngineTest : public test::StorageFixture
{
  protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        // Names are looked up in a registry that outlives the test, so TearDown has to remove the
        // class again.
        TqmBaseSubEngine::RegisterEngine(TqmTestHeapEngine::StaticClass(), u"TestHeap");
        fFile = CreateTable(u"/db/heap.qm1", 1);
        fAccess.reset(qmNew<TqmBlockAccess>(fFile, nullptr, u"heap", 3));
        gCalls.clear();
    }
    void TearDown() override
    {
        // The block access is freed while the storage fixture still has the table file it refers
        // to.
        fAccess.reset();
        TqmBaseSubEngine::UnregisterEngine(TqmTestHeapEngine::StaticClass());
        StorageFixture::TearDown();
    }

    TqmBaseFile* fFile = nullptr;
    std::unique_ptr<TqmBlockAccess> fAccess;
};

TEST_F(HeapEngineTest, HeapOwnsItsHandlerAndBlockHeapAndForwardsToTheOwner)
{
    bool freed = false;
    auto* handler = qmNew<TestHandler>(24, &freed);
    // The name is found although it was registered as "TestHeap", as case does not matter. From
    // here on the heap owns the handler, and the test must not free it.
    std::unique_ptr<TqmBaseHeapEngine> heap(
        TqmBaseHeapEngine::CreateEngine(u"testheap", u"sy3fPpxucqv", 3, handler, fAccess.get()));
    EXPECT_EQ(heap->ID(), 3);
    EXPECT_EQ(heap->TableVersion(), fFile->fiQumraVersion);
    // The link runs both ways: the heap knows its handler, and the handler was told which engine
    // it belongs to.
    EXPECT_EQ(handler->Engine(), heap.get());
    EXPECT_EQ(heap->HeaderHandler(), handler);
    ASSERT_NE(heap->BlockHeapEngine(), nullptr);
    // Worked out from the table's real block size, for a handler that reports a data block header
    // of 24 bytes.
    EXPECT_EQ(heap->BlockHeapEngine()->MaxSegmentSize(), fFile->fiBlockSizeBytes - 28 - 12);

    // The nulls are passed on to TestHandler, which does not look at them; each call leaves one
    // entry in gCalls.
    heap->DataBlockAdded(nullptr, nullptr, nullptr);
    heap->DataBlockRemoved(nullptr, nullptr, nullptr);
    heap->SetFirstManagementBlock(nullptr, 77);
    EXPECT_EQ(heap->GetFirstManagementBlock(nullptr), 77u);
    std::vector<uint8_t> block(fFile->fiBlockSizeBytes);
    // A block has to be initialised before segments can be placed in it. This step reports no
    // change, as the log below has no entry for it.
    heap->BlockHeapEngine()->InitBlock(block.data());
    uint32_t seg;
    // The block heap reports the allocation to the heap that owns it, which adds "changed 1".
    heap->BlockHeapEngine()->AllocSegment(block.data(), 5, seg);
    EXPECT_EQ(gCalls, (std::vector<std::u16string>{u"added", u"removed", u"changed 1"}));

    heap.reset();
    EXPECT_TRUE(freed);
}

TEST_F(HeapEngineTest, UnknownEngineNamesAreRefusedAndTheHandlerIsNotLeaked)
{
    struct Case
    {
        // word is the engine family that the message names, and name is the engine it could not
        // find.
        std::u16string heap, blockHeap, word, name;
    };
    // The first case fails on the heap's own name. In the second the heap is known and the name of
    // its block heap is not, so the error comes up later on the way.
    for (const Case& c : std::vector<Case>{{u"Cached", u"sy3fPpxucqv", u"Heap", u"Cached"},
                                           {u"TestHeap", u"Fragmenting", u"BlockHeap", u"Fragmenting"}})
    {
        bool freed = false;
        try
        {
            // The handler is handed over before the names are resolved, so CreateEngine has to
            // free it when it throws; nobody else holds it.
            std::unique_ptr<TqmBaseHeapEngine> heap(TqmBaseHeapEngine::CreateEngine(
                c.heap, c.blockHeap, 1, qmNew<TestHandler>(16, &freed), fAccess.get()));
            ADD_FAILURE() << "no error";
        }
        catch (const EqmBaseSubEngineException& e)
        {
            EXPECT_EQ(e.ErrorCode(), 15503u);
            EXPECT_EQ(e.Message(),
                      u"QumraDB: Unknown " + c.word + u" engine: \"" + c.name + u"\" [$3C8F/15503]");
        }
        EXPECT_TRUE(freed);
    }
}

// The heap families created and checked from the storage descriptors of a table.
class HeapDescriptorTest : public test::SubEngineFixture
{
  protected:
    void SetUp() override
    {
        SubEngineFixture::SetUp();
        TqmBaseSubEngine::RegisterEngine(TqmTestHeapEngine::StaticClass(), u"TestHeap");
        auto* record = static_cast<TqmHeapRecordDescriptor*>(
            fDict->AddRecordDescriptor(TqmHeapRecordDescriptor::StaticClass()));
        // No block heap descriptor is added here: each test adds one itself or relies on there
        // being none. The test frees neither of the descriptors, which it reaches through the
        // dictionary.
        fHeap = record->AddHeapDescriptor();
        fHeap->SetHeapEngine(u"testheap");
    }
    void TearDown() override
    {
        TqmBaseSubEngine::UnregisterEngine(TqmTestHeapEngine::StaticClass());
        SubEngineFixture::TearDown();
    }

    TqmBaseHeapDescriptor* fHeap = nullptr;
};

TEST_F(HeapDescriptorTest, HeapAndBlockHeapAreMadeFromTheDescriptors)
{
    TqmBaseBlockHeapDescriptor* blockHeap = fHeap->AddBlockHeapDescriptor();
    blockHeap->SetBlockHeapEngine(u"SY3FPPXUCQV");
    bool freed = false;
    std::unique_ptr<TqmBaseHeapEngine> heap(
        TqmBaseHeapEngine::CreateEngine(fHeap, fMain.get(), qmNew<TestHandler>(24, &freed)));
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->ClassType(), TqmTestHeapEngine::StaticClass());
    EXPECT_EQ(heap->ID(), fHeap->ID());
    EXPECT_EQ(heap->TableVersion(), fMainFile->fiQumraVersion);
    EXPECT_EQ(heap->DataFile(), fMain.get());
    ASSERT_TRUE(heap->BlockHeapEngine());
    EXPECT_EQ(heap->BlockHeapEngine()->ID(), blockHeap->ID());
    // The two IDs differ, so the ID checks above would notice an engine that had taken the other
    // descriptor's number.
    EXPECT_NE(blockHeap->ID(), fHeap->ID());
    EXPECT_EQ(heap->BlockHeapEngine()->TableVersion(), fMainFile->fiQumraVersion);
    EXPECT_EQ(heap->BlockHeapEngine()->MaxSegmentSize(), fMainFile->fiBlockSizeBytes - 28 - 12);

    // Created without a heap, the block heap engine takes the table version from the last argument
    // instead of from a file.
    std::unique_ptr<TqmBaseBlockHeapEngine> alone(
        TqmBaseBlockHeapEngine::CreateEngine(blockHeap, 8188, 16, 45028));
    EXPECT_EQ(alone->ID(), blockHeap->ID());
    EXPECT_EQ(alone->TableVersion(), 45028);
    // The cast gives the null a descriptor type, so that it is the descriptor form of CreateEngine
    // that is called.
    EXPECT_EQ(
        TqmBaseBlockHeapEngine::CreateEngine(static_cast<TqmBaseBlockHeapDescriptor*>(nullptr), 8188, 16, 1),
        nullptr);

    // No descriptor: no engine, and the handler handed over is not leaked.
    EXPECT_EQ(TqmBaseHeapEngine::CreateEngine(nullptr, fMain.get(), qmNew<TestHandler>(16, &freed)), nullptr);
    // The first heap is still alive and shares this flag, so the true can only come from the
    // handler of the refused call.
    EXPECT_TRUE(freed);

    // Both families accept a null descriptor in the check, to match the creation above, which
    // returns no engine for one.
    TqmBaseHeapEngine::CheckValidBaseFromDescriptor(fHeap);
    TqmBaseHeapEngine::CheckValidBaseFromDescriptor(nullptr);
    TqmBaseBlockHeapEngine::CheckValidBaseFromDescriptor(nullptr);
}

TEST_F(HeapDescriptorTest, HeapWithoutBlockHeapDescriptorIsRefused)
{
    // The rest of the test depends on this, so it stops here if the fixture ever adds a block heap
    // descriptor.
    ASSERT_EQ(fHeap->BlockHeapDescriptor(), nullptr);
    const std::u16string expected = u"QumraDB: A block heap descriptor is required [$2714/10004]";
    bool freed = false;
    EXPECT_EQ(test::ExpectCode(10004,
                               [&]
                               {
                                   // The unique_ptr takes the heap in case the call succeeds
                                   // against expectation, so that a failing test does not leak it.
                                   std::unique_ptr<TqmBaseHeapEngine> heap(TqmBaseHeapEngine::CreateEngine(
                                       fHeap, fMain.get(), qmNew<TestHandler>(16, &freed)));
                               }),
              expected);
    EXPECT_TRUE(freed);
    // Creation, the class's own validation and the check by engine name all report the same code
    // and text.
    EXPECT_EQ(test::ExpectCode(10004, [&] { TqmBaseHeapEngine::ValidateDescriptor(fHeap); }), expected);
    EXPECT_EQ(test::ExpectCode(10004, [&] { TqmBaseHeapEngine::CheckValidBaseFromDescriptor(fHeap); }),
              expected);
    EXPECT_THROW(TqmBaseHeapEngine::CheckValidBaseFromDescriptor(fHeap), EqmBaseHeapEngineException);

    // An unknown heap engine is reported before the missing block heap, when checking and when creating.
    fHeap->SetHeapEngine(u"Cached");
    const std::u16string unknown = u"QumraDB: Unknown Heap engine: \"Cached\" [$3C8F/15503]";
    EXPECT_EQ(test::ExpectCode(15503, [&] { TqmBaseHeapEngine::CheckValidBaseFromDescriptor(fHeap); }),
              unknown);
    // The creation above left the flag true, so it is cleared first; otherwise the check at the
    // end would prove nothing.
    freed = false;
    EXPECT_EQ(test::ExpectCode(15503,
                               [&]
                               {
                                   std::unique_ptr<TqmBaseHeapEngine> heap(TqmBaseHeapEngine::CreateEngine(
                                       fHeap, fMain.get(), qmNew<TestHandler>(16, &freed)));
                               }),
              unknown);
    EXPECT_TRUE(freed);
}

TEST_F(HeapDescriptorTest, UnknownEngineNamesInDescriptorsAreRefused)
{
    struct Case
    {
        std::u16string heap, blockHeap, word, name;
    };
    for (const Case& c : std::vector<Case>{{u"Cached", u"sy3fPpxucqv", u"Heap", u"Cached"},
                                           {u"TestHeap", u"Fragmenting", u"BlockHeap", u"Fragmenting"}})
    {
        fHeap->SetHeapEngine(c.heap);
        // Each turn adds a block heap descriptor, and the heap then uses the newest one. In the
        // first turn its name is valid, so the error must come from the heap's name; in the second
        // it is the other way round.
        fHeap->AddBlockHeapDescriptor()->SetBlockHeapEngine(c.blockHeap);
        const std::u16string expected =
            u"QumraDB: Unknown " + c.word + u" engine: \"" + c.name + u"\" [$3C8F/15503]";
        EXPECT_EQ(test::ExpectCode(15503, [&] { TqmBaseHeapEngine::CheckValidBaseFromDescriptor(fHeap); }),
                  expected);
        bool freed = false;
        EXPECT_EQ(test::ExpectCode(15503,
                                   [&]
                                   {
                                       std::unique_ptr<TqmBaseHeapEngine> heap(
                                           TqmBaseHeapEngine::CreateEngine(fHeap, fMain.get(),
                                                                           qmNew<TestHandler>(16, &freed)));
                                   }),
                  expected);
        EXPECT_TRUE(freed);
    }
    try
    {
        // Uses the descriptor left by the last turn, which names "Fragmenting". Asked directly,
        // the block heap family throws its own exception type with the same code.
        TqmBaseBlockHeapEngine::CheckValidBaseFromDescriptor(fHeap->BlockHeapDescriptor());
        ADD_FAILURE() << "no error";
    }
    catch (const EqmBaseBlockHeapEngineException& e)
    {
        EXPECT_EQ(e.ErrorCode(), 15503u);
    }
}

} // namespace
} // namespace qm
