/*
 * Exercises the allocation interface from its callers' side, first against a fake function table
 * and then against the engine's real manager. The fixture swaps the fake in for each test and puts
 * the previous table back, so call logs and forced failures stay apart from the later tests. The
 * rest checks what is built on that memory: objects made with qmNew, reference-counted and
 * keep-alive objects, and lifetime monitors. The racing tests share one round driver, which starts
 * all threads together and leaves the shared data to the calling thread between rounds.
 */
#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllLifetimeMonitorRef.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

namespace qm
{
namespace
{

// ---------------------------------------------------------------------------------------------------
// The wrappers over a fake manager: what they call, and what they make of the answers.

struct FakeManager
{
    // The state is static because the table holds plain function pointers: its entries get no
    // context through which they could find an instance.
    static inline std::vector<std::string> Calls;
    static inline void* NextBlock = nullptr; // what GetMem / ReallocMem answer
    static inline int32_t FreeResult = 0;
    static inline void** WatchedVar = nullptr; // FreeMem records whether this variable was nil already
    static inline bool WatchedVarWasNil = false;
    static inline int FailMapableAt = -1; // allocation number that fails
    // Allocations asked for so far, failed ones included; it also yields the next handle, 100 plus
    // this count.
    static inline int MapableCount = 0;
    static inline TqmMapableBlockHandle FailFree = 0; // free of this handle fails
    // SetUp does not reset this word, so the test that raises it sets it back to 0 itself.
    static inline std::atomic<int32_t> Pressure{0};

    static void* GetMem(size_t n)
    {
        Calls.push_back("GetMem " + std::to_string(n));
        return NextBlock;
    }
    // Logs whether the address is the one handed out instead of the address itself, so the
    // expected logs can be written as fixed text.
    static int32_t FreeMem(void* p)
    {
        Calls.push_back(p == NextBlock ? "FreeMem block" : "FreeMem other");
        // The variable has to be read during the call: once the wrapper has returned, nil no
        // longer tells whether it was cleared before or after the free.
        if (WatchedVar) WatchedVarWasNil = *WatchedVar == nullptr;
        return FreeResult;
    }
    // The old address is ignored and nothing is copied; these tests only look at which entry was
    // called and which address came back.
    static void* ReallocMem(void*, size_t n)
    {
        Calls.push_back("ReallocMem " + std::to_string(n));
        return NextBlock;
    }
    static TqmMapableBlockHandle MapableAlloc(TqmBlockSizeAll)
    {
        int i = MapableCount++;
        // 0 is the failure answer. The first allocation gives 100, the second 101, and with
        // FailMapableAt at 4 the fifth gives 0.
        return i == FailMapableAt ? 0 : TqmMapableBlockHandle(100 + i);
    }
    static bool MapableFree(TqmMapableBlockHandle h)
    {
        Calls.push_back("Free " + std::to_string(h));
        return h != FailFree;
    }

    // Fills just the five entries the fake implements. The others stay as value initialization
    // leaves them, which the test of the optional entries relies on.
    static TqmMemoryManagerTable Table()
    {
        TqmMemoryManagerTable t{};
        t.GetMem = GetMem;
        t.FreeMem = FreeMem;
        t.ReallocMem = ReallocMem;
        t.MapableBlockAlloc = MapableAlloc;
        t.MapableBlockFree = MapableFree;
        return t;
    }
};

// Puts the fake table in place for the length of one test. The installed pointer refers to a
// member of the fixture, so it must be taken out again before the fixture is destroyed.
class qmllMemoryManagerFake : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The fake's state is static and outlives each test, so what an earlier test logged or set
        // to fail must be cleared here.
        FakeManager::Calls.clear();
        FakeManager::NextBlock = &fBlock;
        FakeManager::FreeResult = 0;
        FakeManager::WatchedVar = nullptr;
        FakeManager::FailMapableAt = -1;
        FakeManager::MapableCount = 0;
        FakeManager::FailFree = 0;
        fTable = FakeManager::Table();
        // The table is used through this pointer and not copied, so a test may still change
        // entries of fTable after SetUp and the wrappers see the change.
        fPrevious = qmExchangeMemoryManagerTable(&fTable);
    }
    void TearDown() override { qmExchangeMemoryManagerTable(fPrevious); }

    using Calls = std::vector<std::string>;
    alignas(16) char fBlock[64] = {};
    TqmMemoryManagerTable fTable;
    const TqmMemoryManagerTable* fPrevious = nullptr;
};

// Size 0 and nil are settled in the wrappers and never reach the manager; the empty call log shows
// it.
TEST_F(qmllMemoryManagerFake, GetAndFreeMem)
{
    EXPECT_EQ(qmGetMem(0), nullptr);
    qmFreeMem(nullptr);
    EXPECT_EQ(FakeManager::Calls, Calls{});

    EXPECT_EQ(qmGetMem(24), fBlock);
    // Fills the block with a non-zero pattern so that zeroing becomes visible: qmAllocMem(16) must
    // clear bytes 0 to 15 and leave byte 16 alone.
    std::memset(fBlock, 0xAA, sizeof fBlock);
    EXPECT_EQ(qmAllocMem(16), fBlock);
    EXPECT_EQ(fBlock[15], 0);
    EXPECT_EQ(fBlock[16], char(0xAA));
    char* var = nullptr;
    qmGetMemVar(var, 8);
    EXPECT_EQ(var, fBlock);
    qmFreeMem(fBlock);
    EXPECT_EQ(FakeManager::Calls, (Calls{"GetMem 24", "GetMem 16", "GetMem 8", "FreeMem block"}));

    // From here the fake answers nil, which each allocating wrapper must turn into EOutOfMemory.
    FakeManager::NextBlock = nullptr;
    EXPECT_THROW(qmGetMem(1), EOutOfMemory);
    EXPECT_THROW(qmAllocMem(1), EOutOfMemory);
    var = fBlock;
    EXPECT_THROW(qmGetMemVar(var, 8), EOutOfMemory);
    // A non-zero answer from the FreeMem entry means refused, and the wrapper turns it into
    // EInvalidPointer.
    FakeManager::FreeResult = 1;
    EXPECT_THROW(qmFreeMem(fBlock), EInvalidPointer);
}

// Clearing first means the variable never refers to a block that is already freed, not even while
// the manager's free is running.
TEST_F(qmllMemoryManagerFake, FreeMemAndNilClearsTheVariableFirst)
{
    void* var = fBlock;
    FakeManager::WatchedVar = &var;
    qmFreeMemAndNil(var);
    EXPECT_EQ(var, nullptr);
    EXPECT_TRUE(FakeManager::WatchedVarWasNil);
    // The variable is nil by now, so this call does nothing and the log still holds a single free.
    qmFreeMemAndNil(var);
    EXPECT_EQ(FakeManager::Calls, Calls{"FreeMem block"});

    // A refused free still leaves the variable nil.
    FakeManager::FreeResult = 1;
    var = fBlock;
    EXPECT_THROW(qmFreeMemAndNil(var), EInvalidPointer);
    EXPECT_EQ(var, nullptr);
}

// The wrapper picks the entry from the variable and the size: nil with 0 calls nothing, nil with a
// size calls GetMem, a block with 0 calls FreeMem, and a block with a size calls ReallocMem.
TEST_F(qmllMemoryManagerFake, ReallocMem)
{
    char other[8];
    void* p = nullptr;
    qmReallocMem(p, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(FakeManager::Calls, Calls{});

    qmReallocMem(p, 32);
    EXPECT_EQ(p, fBlock);

    // Size 0: the variable is nil before the block is freed.
    FakeManager::WatchedVar = &p;
    qmReallocMem(p, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(FakeManager::WatchedVarWasNil);
    FakeManager::WatchedVar = nullptr;

    // Starts from an address other than fBlock, so the check afterwards proves that the variable
    // took the manager's answer.
    p = other;
    qmReallocMem(p, 48);
    EXPECT_EQ(p, fBlock);
    EXPECT_EQ(FakeManager::Calls, (Calls{"GetMem 32", "FreeMem block", "ReallocMem 48"}));

    // A failure leaves the variable and its block as they were.
    FakeManager::NextBlock = nullptr;
    p = other;
    EXPECT_THROW(qmReallocMem(p, 64), EOutOfMemory);
    EXPECT_EQ(p, other);
    p = nullptr;
    EXPECT_THROW(qmReallocMem(p, 64), EOutOfMemory);
    EXPECT_EQ(p, nullptr);
    // Size 0 is a free, so a refused one behaves as in qmFreeMemAndNil: the error passes and the
    // variable is nil all the same.
    FakeManager::FreeResult = 1;
    p = other;
    EXPECT_THROW(qmReallocMem(p, 0), EInvalidPointer);
    EXPECT_EQ(p, nullptr);
}

TEST_F(qmllMemoryManagerFake, MapableBlockRunGivesBackWhatItTookWhenOneFails)
{
    TqmMapableBlockRun run{};
    // Allocations 0 to 3 give the handles 100 to 103 and the fifth fails, so exactly these four
    // must go back, the newest first.
    FakeManager::FailMapableAt = 4;
    FakeManager::FailFree = 102; // a failing free is skipped, the others still happen
    // The caller sees the out-of-memory error that ended the run, not the failed free of handle
    // 102 during the clean-up.
    EXPECT_THROW(qmAllocMapableBlockRun(qmbs8k, run), EOutOfMemory);
    EXPECT_EQ(FakeManager::Calls, (Calls{"Free 103", "Free 102", "Free 101", "Free 100"}));

    FakeManager::Calls.clear();
    // Restarts the handles at 100, so entry i of the run must be 100 + i; entry 255 is therefore
    // 355.
    FakeManager::MapableCount = 0;
    FakeManager::FailMapableAt = -1;
    qmAllocMapableBlockRun(qmbs4k, run);
    EXPECT_EQ(run[0], 100u);
    EXPECT_EQ(run[255], 355u);
    EXPECT_EQ(FakeManager::Calls, Calls{});

    // FailFree is still 102. A refusal that the run's clean-up skips is reported when a single
    // block is freed.
    EXPECT_THROW(qmFreeMapableBlock(102), EInvalidPointer);
}

// Entries missing from the table give a harmless default where the question is yes or no, and an
// error where the caller needs a block or address.
TEST_F(qmllMemoryManagerFake, OptionalEntriesAnswerTheirDefaults)
{
    EXPECT_FALSE(qmPhysicalMemoryAvailable());
    EXPECT_FALSE(qmPhysicalMemoryActive());
    EXPECT_FALSE(qmMemoryForceReleaseAllocated());
    EXPECT_FALSE(qmMemoryUnderPressure());
    qmRequestMemoryCleanup();
    TqmMapableBlockRun run{};
    EXPECT_THROW(qmMapMapableBlockRun(run), EOutOfMemory);
    EXPECT_THROW(qmUnmapMapableBlockRun(run, fBlock), EInvalidPointer);
    EXPECT_THROW(qmBlockPoolAlloc(qmPhysicalBlockPool(qmbs4k)), EOutOfMemory);

    // Static so that the lambda can use it without a capture; a lambda with a capture would not
    // convert to the plain function pointer the table needs.
    static int cleanups;
    cleanups = 0; // also when the test is repeated in one process
    fTable.CleanupRequest = [] { ++cleanups; };
    fTable.ReleaseAdvice = [] { return true; };
    // The first pressure word stays unset, so the second one alone decides the answer: 0 means no
    // pressure, 3 means pressure.
    fTable.PressureWord2 = &FakeManager::Pressure;
    qmRequestMemoryCleanup();
    EXPECT_EQ(cleanups, 1);
    EXPECT_TRUE(qmMemoryForceReleaseAllocated());
    EXPECT_FALSE(qmMemoryUnderPressure());
    FakeManager::Pressure = 3;
    EXPECT_TRUE(qmMemoryUnderPressure());
    FakeManager::Pressure = 0;
}

TEST_F(qmllMemoryManagerFake, ObjectsLiveInManagerMemory)
{
    alignas(16) static char objectMemory[256];
    FakeManager::NextBlock = objectMemory;
    // The object must start exactly at the address GetMem gave, and the log below shows a request
    // for sizeof(TqmObject) with nothing added.
    TqmObject* object = qmNew<TqmObject>();
    EXPECT_EQ(static_cast<void*>(object), objectMemory);
    // A manager that refuses the free is not reported from a destructor path.
    FakeManager::FreeResult = 1;
    qmFreeAndNil(object);
    EXPECT_EQ(FakeManager::Calls, (Calls{"GetMem " + std::to_string(sizeof(TqmObject)), "FreeMem block"}));

    FakeManager::NextBlock = nullptr;
    EXPECT_THROW(qmNew<TqmObject>(), EOutOfMemory);
}

// ---------------------------------------------------------------------------------------------------
// The engine's manager behind the same wrappers

TEST(qmllMemoryManager, BlocksKeepTheirContents)
{
    char* p = static_cast<char*>(qmAllocMem(100));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    // Eight bytes are the seven letters and the terminator, so the text can be compared as a
    // string after growing to 1 MiB.
    std::memcpy(p, "QumraDB", 8);
    qmReallocMem(p, 1 << 20);
    EXPECT_STREQ(p, "QumraDB");
    // Shrinking to 4 bytes cuts off the terminator, so only the four bytes that remain may be
    // compared.
    qmReallocMem(p, 4);
    EXPECT_EQ(std::memcmp(p, "Qumr", 4), 0);
    qmFreeMemAndNil(p);
    EXPECT_EQ(p, nullptr);
}

TEST(qmllMemoryManager, UnknownBlocksAreRefused)
{
    char local[16];
    // An address on the stack belongs to no block of the manager and must be refused, not taken
    // into a free list.
    EXPECT_THROW(qmFreeMem(local), EInvalidPointer);
    void* p = qmGetMem(16);
    qmFreeMem(p);
    EXPECT_THROW(qmFreeMem(p), EInvalidPointer);

    // A pool is the one GetMem uses for that item size: its items and those blocks are the same,
    // but another pool refuses them.
    TqmMemoryPool pool = qmGetPool(24);
    void* item = pool.Alloc();
    // The refused call must leave the item allocated: its own pool still takes it back further
    // down.
    EXPECT_THROW(qmGetPool(200).DisposeDirect(item), EInvalidPointer);
    void* block = qmGetMem(24);
    pool.DisposeDirect(block);
    // The pool has already taken this block back, so freeing it through the general interface
    // counts as a second free.
    EXPECT_THROW(qmFreeMem(block), EInvalidPointer);
    pool.DisposeDirect(item);
    EXPECT_THROW(pool.DisposeDirect(item), EInvalidPointer);

    TqmBlockPool blocks = qmCommittedBlockPool(qmbs4k);
    void* b = qmBlockPoolAlloc(blocks);
    // Block pools check the owner in the same way; after the refusal the block is still in use and
    // its own pool accepts it.
    EXPECT_THROW(qmBlockPoolDisposeDirect(qmCommittedBlockPool(qmbs8k), b), EInvalidPointer);
    qmBlockPoolDisposeDirect(blocks, b);
    EXPECT_THROW(qmBlockPoolDisposeDirect(blocks, b), EInvalidPointer);
}

TEST(qmllMemoryManager, ItemPools)
{
    // Pools are shared per item size rounded up to 8.
    EXPECT_EQ(qmGetPool(10).Handle(), qmGetPool(16).Handle());
    // 10 and 16 both round to 16 and share a pool, while 17 rounds to 24 and gets another.
    EXPECT_NE(qmGetPool(16).Handle(), qmGetPool(17).Handle());
    TqmMemoryPool pool = qmGetPool(40);
    char* a = static_cast<char*>(pool.Alloc());
    char* b = static_cast<char*>(pool.Alloc());
    EXPECT_NE(a, b);
    std::memset(a, 1, 40);
    std::memset(b, 2, 40);
    // Dispose takes the variable and sets it to nil, so the repeated call below finds nothing to
    // give back. DisposeDirect takes just the address and accepts nil too.
    pool.Dispose(a);
    EXPECT_EQ(a, nullptr);
    pool.Dispose(a);
    pool.DisposeDirect(nullptr);
    pool.DisposeDirect(b);
}

TEST(qmllMemoryManager, BlockPoolsAlignBlocksToTheirSize)
{
    for (int s = 0; s < qmBlockSizeAllCount; ++s)
    {
        TqmBlockPool pool = qmCommittedBlockPool(TqmBlockSizeAll(s));
        uint32_t size = qmBlockSizeBytes(TqmBlockSizeAll(s));
        uint8_t* block = static_cast<uint8_t*>(qmBlockPoolAlloc(pool));
        // The alignment equals the block's own size, so a 64k block starts at a multiple of 65536.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % size, 0u) << size;
        // Writing the first and the last byte shows that the block is usable over its full size.
        block[0] = 1;
        block[size - 1] = 2;
        qmBlockPoolDispose(pool, block);
        EXPECT_EQ(block, nullptr);
    }
    EXPECT_EQ(qmBlockSizeBytes(qmbs64k), 65536u);
    EXPECT_EQ(qmBlockSizeBytes(qmbs4M), 4194304u);
    const uint8_t* zero = static_cast<const uint8_t*>(qmZeroBlock());
    // The stride is just under 4096, so each sample falls at another offset within its 4096-byte
    // stretch. The last one is at 16 * 4093 = 65488, hence the separate check of byte 65535.
    for (int i = 0; i < 65536; i += 4093)
        ASSERT_EQ(zero[i], 0);
    EXPECT_EQ(zero[65535], 0);
}

TEST(qmllMemoryManager, MapableBlocks)
{
    TqmMapableBlockHandle h = qmAllocMapableBlock(qmbs16k);
    EXPECT_NE(h, 0u);
    uint8_t* p = static_cast<uint8_t*>(qmMapMapableBlock(h));
    // Mapping a block that is already mapped gives the same address again.
    EXPECT_EQ(qmMapMapableBlock(h), p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16384, 0u);
    p[16383] = 7;
    // Unmapping needs the exact address that mapping returned; after this refusal the block is
    // still mapped and the correct call succeeds.
    EXPECT_THROW(qmUnmapMapableBlock(h, p + 1), EInvalidPointer);
    qmUnmapMapableBlock(h, p);
    qmFreeMapableBlock(h);
    EXPECT_THROW(qmFreeMapableBlock(h), EInvalidPointer);
    // A stale handle gives different errors: freeing it is an invalid pointer, mapping it is out
    // of memory, because mapping reports any missing address that way.
    EXPECT_THROW(qmMapMapableBlock(h), EOutOfMemory);
    EXPECT_THROW(qmFreeMapableBlock(0), EInvalidPointer);

    TqmMapableBlockRun run{};
    // The handles of a run are ordinary ones and can be freed one at a time.
    qmAllocMapableBlockRun(qmbs4k, run);
    for (TqmMapableBlockHandle x : run)
        qmFreeMapableBlock(x);
    // Runs cannot be mapped by this manager.
    EXPECT_THROW(qmMapMapableBlockRun(run), EOutOfMemory);
    EXPECT_FALSE(qmPhysicalMemoryActive());
    EXPECT_FALSE(qmMemoryUnderPressure());
}

// ---------------------------------------------------------------------------------------------------
// Objects

struct Counters
{
    // Atomic because the racing tests destroy objects on whichever thread comes last.
    std::atomic<int> Destroyed{0};
    std::atomic<int> KeepAliveReleases{0};
};

// Reports its end to counters that live outside it, so a test can still read them after the object
// is gone.
class Tracked : public TqmInterfacedObject
{
  public:
    explicit Tracked(Counters& aCounters, bool aKeepAlive = false, bool aRefInConstructor = false)
        : TqmInterfacedObject(aKeepAlive), fCounters(aCounters)
    {
        if (aRefInConstructor)
        {
            // A reference taken and dropped while constructing must not destroy the object.
            TqmIntf<IInterface> self(this);
        }
    }
    ~Tracked() override { ++fCounters.Destroyed; }

  protected:
    void BeforeKeepAliveRelease() override { ++fCounters.KeepAliveReleases; }

  private:
    Counters& fCounters;
};

// Throws from BeforeDestruction while Refuse is set, which stops the destruction before the
// destructor runs. It starts out refusing, so a test has to clear the flag before the object can
// go.
class Refusing : public TqmObject
{
  public:
    explicit Refusing(std::atomic<int>& aDestroyed) : fDestroyed(aDestroyed) {}
    ~Refusing() override { ++fDestroyed; }
    void BeforeDestruction() override
    {
        if (Refuse) throw EInvalidOperation(u"still busy");
    }
    bool Refuse = true;

  private:
    std::atomic<int>& fDestroyed;
};

// Runs rounds on a fixed set of threads: each round, aPrepare on the calling thread, then aWork on every
// thread at once (started together), then aCheck once they are all done.
template <class Prepare, class Work, class Check>
void RunRounds(int aThreads, int aRounds, Prepare aPrepare, Work aWork, Check aCheck)
{
    // Each barrier also counts the calling thread. Between done and the next start the workers
    // stand still, so aPrepare and aCheck may use the shared data without locks.
    std::barrier start(aThreads + 1), done(aThreads + 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < aThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (;;)
                {
                    start.arrive_and_wait();
                    // Read only after the start barrier, which the calling thread reaches after
                    // setting the flag. A leaving thread does not arrive at done, so the final
                    // phase must wait on start alone.
                    if (stop) return;
                    aWork(t);
                    done.arrive_and_wait();
                }
            });
    for (int round = 0; round < aRounds; ++round)
    {
        aPrepare(round);
        start.arrive_and_wait();
        done.arrive_and_wait();
        // A failed ASSERT inside aCheck leaves just that lambda; the rounds go on and the threads
        // are still joined.
        aCheck(round);
    }
    // Must be set before the last arrival at start, or the workers would begin another round and
    // wait at done for ever.
    stop = true;
    start.arrive_and_wait();
    for (auto& t : threads)
        t.join();
}

TEST(qmllObjects, FreeAndNil)
{
    std::atomic<int> destroyed = 0;
    Refusing* object = nullptr;
    qmFreeAndNil(object);

    object = qmNew<Refusing>(destroyed);
    object->Refuse = false;
    qmFreeAndNil(object);
    EXPECT_EQ(object, nullptr);
    qmFreeAndNil(object);
    EXPECT_EQ(destroyed, 1);

    // BeforeDestruction refuses: the error passes, the variable is already nil, the object lives.
    object = qmNew<Refusing>(destroyed);
    Refusing* keep = object;
    EXPECT_THROW(qmFreeAndNil(object), EInvalidOperation);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(destroyed, 1);
    keep->Refuse = false;
    // Once the object no longer refuses, the pointer kept aside can still destroy it; the failed
    // attempt did no lasting harm.
    qmFree(keep);
    EXPECT_EQ(destroyed, 2);

    // Objects outside the engine's tree are simply deleted.
    std::string* text = new std::string("x");
    qmFreeAndNil(text);
    EXPECT_EQ(text, nullptr);
}

// Eight threads free the same two variables, one plain and one atomic. This works only if each
// variable is exchanged for nil in one atomic step: with a separate read and write, two threads
// could both get the address and destroy the object twice.
TEST(qmllObjects, RacingFreeAndNilDestroysOnce)
{
    std::atomic<int> destroyed = 0;
    Refusing* shared = nullptr;
    std::atomic<Refusing*> atomicShared{nullptr};
    RunRounds(
        8, 300,
        [&](int)
        {
            destroyed = 0;
            shared = qmNew<Refusing>(destroyed);
            // Otherwise BeforeDestruction would throw on a worker thread, and an uncaught
            // exception there ends the process.
            shared->Refuse = false;
            atomicShared = qmNew<Refusing>(destroyed);
            atomicShared.load()->Refuse = false;
        },
        [&](int)
        {
            qmFreeAndNil(shared);
            qmFreeAndNil(atomicShared);
        },
        [&](int round)
        {
            // Two objects were made in this round, so 2 means one destruction each.
            ASSERT_EQ(destroyed, 2) << round;
            ASSERT_EQ(shared, nullptr);
        });
}

TEST(qmllObjects, InterfacedObjectCountsAndFree)
{
    Counters c;
    // Constructed: count 0, also after a reference came and went inside the constructor.
    Tracked* a = qmNew<Tracked>(c, false, true);
    EXPECT_EQ(a->RefCount(), 0);
    EXPECT_EQ(c.Destroyed, 0);
    // Free of an object nobody references destroys it.
    TqmInterfacedObject::Free(a);
    EXPECT_EQ(c.Destroyed, 1);
    TqmInterfacedObject::Free(nullptr);

    // Free while a reference is held: destroyed by the last release.
    Tracked* b = qmNew<Tracked>(c);
    {
        TqmIntf<IInterface> held(b);
        EXPECT_EQ(b->RefCount(), 1);
        TqmInterfacedObject::Free(b);
        EXPECT_EQ(c.Destroyed, 1);
        TqmIntf<IInterface> second = held;
        // New references may still be taken after Free. Neither Free nor the pending destruction
        // shows in the count, which is 2 for the two holders.
        EXPECT_EQ(b->RefCount(), 2);
    }
    EXPECT_EQ(c.Destroyed, 2);

    // Destroying a referenced object is refused with the invalid-pointer error.
    Tracked* d = qmNew<Tracked>(c);
    TqmIntf<IInterface> held(d);
    Tracked* var = d;
    // Unlike Free, qmFreeAndNil asks for destruction at once, which a held reference forbids. The
    // object lives on and goes with that reference.
    EXPECT_THROW(qmFreeAndNil(var), EInvalidPointer);
    EXPECT_EQ(var, nullptr);
    EXPECT_EQ(c.Destroyed, 2);
    held = nullptr;
    EXPECT_EQ(c.Destroyed, 3);
}

TEST(qmllObjects, KeepAliveObject)
{
    Counters c;
    Tracked* k = qmNew<Tracked>(c, true);
    // While this flag is set, a count that falls back to 0 does not destroy the object.
    EXPECT_TRUE(k->KeepAlive());
    {
        TqmIntf<IInterface> held(k);
    }
    // Count back at 0, but kept alive.
    EXPECT_EQ(c.Destroyed, 0);
    EXPECT_EQ(k->RefCount(), 0);

    // Free with a reference still held: the flag goes, the holder's release destroys.
    TqmIntf<IInterface> held(k);
    TqmInterfacedObject::Free(k);
    EXPECT_EQ(c.KeepAliveReleases, 1);
    EXPECT_FALSE(k->KeepAlive());
    EXPECT_EQ(c.Destroyed, 0);
    held = nullptr;
    EXPECT_EQ(c.Destroyed, 1);

    Tracked* lone = qmNew<Tracked>(c, true);
    // With no reference held, Free gives up the flag and destroys the object in the same call.
    TqmInterfacedObject::Free(lone);
    EXPECT_EQ(c.KeepAliveReleases, 2);
    EXPECT_EQ(c.Destroyed, 2);

    // An owner may destroy a kept-alive object nobody references, not one that is referenced.
    Tracked* owned = qmNew<Tracked>(c, true);
    TqmIntf<IInterface> ref(owned);
    Tracked* var = owned;
    EXPECT_THROW(qmFreeAndNil(var), EInvalidPointer);
    // The refused destruction left the keep-alive flag in place, so dropping the last reference
    // does not destroy the object and the owner can still do so.
    ref = nullptr;
    EXPECT_EQ(c.Destroyed, 2);
    var = owned;
    qmFreeAndNil(var);
    EXPECT_EQ(c.Destroyed, 3);
    // Still 2: destroying the object directly, refused or not, does not call
    // BeforeKeepAliveRelease; only Free did.
    EXPECT_EQ(c.KeepAliveReleases, 2);
}

TEST(qmllObjects, ConcurrentReleasesDestroyOnce)
{
    constexpr int cThreads = 8;
    constexpr int cRefsPerThread = 20;
    Counters c;
    Tracked* object = nullptr;
    bool keepAlive = false;
    std::vector<TqmIntf<IInterface>> refs;
    RunRounds(
        cThreads + 1, 400,
        [&](int round)
        {
            c.Destroyed = 0;
            keepAlive = round % 2 == 1;
            object = qmNew<Tracked>(c, keepAlive);
            // The object starts the round with 8 * 20 = 160 references; the temporary one is gone
            // at the end of this statement.
            refs.assign(cThreads * cRefsPerThread, TqmIntf<IInterface>(object));
        },
        [&](int t)
        {
            // The ninth thread, index 8, holds no references; it only calls Free in the odd rounds
            // and is idle in the even ones.
            if (t == cThreads)
            {
                // Odd rounds: a keep-alive object whose Free races with the releases.
                if (keepAlive) TqmInterfacedObject::Free(object);
                return;
            }
            // Each thread keeps to its own 20 elements, thread 2 to 40 to 59 for instance, so the
            // threads contend for the object's count and not for the vector.
            for (int i = 0; i < cRefsPerThread; ++i)
            {
                // Take and drop an extra reference between the releases, to race harder.
                TqmIntf<IInterface> extra = refs[t * cRefsPerThread + i];
                refs[t * cRefsPerThread + i] = nullptr;
            }
        },
        [&](int round) { ASSERT_EQ(c.Destroyed, 1) << round; });
}

// ---------------------------------------------------------------------------------------------------
// Lifetime monitors

class Watched : public TqmLifetimeTrackedObject
{
};

TEST(qmllObjects, LifetimeMonitorOutlivesItsObject)
{
    Watched* object = qmNew<Watched>();
    TqmIntf<IqmLifetimeMonitorRef> monitor = object->GetLifetimeMonitor();
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->IsAlive());
    // The monitor is made once per object; asking again gives the same one.
    EXPECT_EQ(object->GetLifetimeMonitor(), monitor);
    qmFreeAndNil(object);
    EXPECT_FALSE(monitor->IsAlive());

    // A monitor that nobody asked for is never made; one the object alone holds goes with it.
    Watched* quiet = qmNew<Watched>();
    qmFreeAndNil(quiet);
    Watched* once = qmNew<Watched>();
    // The returned reference is dropped at once, so only the object holds the monitor when it is
    // destroyed.
    once->GetLifetimeMonitor();
    qmFreeAndNil(once);

    // The object side: a monitor whose object references are gone is not alive either.
    TqmIntf<IqmLifetimeMonitorObject> objectSide = qmCreateLifetimeMonitor();
    TqmIntf<IqmLifetimeMonitorRef> ref = qmQueryInterface<IqmLifetimeMonitorRef>(objectSide.get());
    EXPECT_TRUE(ref->IsAlive());
    // The other reference keeps the monitor itself in memory, but it no longer counts as alive
    // once its object side has no references.
    objectSide = nullptr;
    EXPECT_FALSE(ref->IsAlive());
    // Taking an object-side reference again makes it alive again, so the answer follows that
    // count. Dead then ends it for good here, although this reference is still held.
    TqmIntf<IqmLifetimeMonitorObject> again = qmQueryInterface<IqmLifetimeMonitorObject>(ref.get());
    EXPECT_TRUE(ref->IsAlive());
    again->Dead();
    EXPECT_FALSE(ref->IsAlive());
}

// The holders' side of a monitor of a class derived from the engine's is the object's own; a monitor
// without that side gives none.
TEST(qmllObjects, TheHoldersSideOfAMonitorIsFoundForEveryMonitorClass)
{
    class Derived : public TqmLifetimeMonitor
    {
    };
    // Implements the object side alone, so there is no holders' side to find and the lookup must
    // give nil instead of failing.
    class ObjectSideOnly : public TqmInterfacedObject, public IqmLifetimeMonitorObject
    {
      public:
        void Dead() override {}
        int32_t ObjectAddRef() override { return _AddRef(); }
        int32_t ObjectRelease() override { return _Release(); }
    };
    TqmIntf<IqmLifetimeMonitorObject> made = qmCreateLifetimeMonitor();
    TqmIntf<IqmLifetimeMonitorObject> derived(qmNew<Derived>());
    for (IqmLifetimeMonitorObject* monitor : {made.get(), derived.get()})
    {
        TqmIntf<IqmLifetimeMonitorRef> ref = qmLifetimeMonitorRef(monitor);
        ASSERT_TRUE(ref);
        // Comparing the bare addresses shows that the result is a part of the monitor itself and
        // not a separate object wrapped around it.
        EXPECT_EQ(static_cast<const void*>(ref.get()),
                  static_cast<const void*>(dynamic_cast<IqmLifetimeMonitorRef*>(monitor)));
        EXPECT_TRUE(ref->IsAlive());
        monitor->Dead();
        EXPECT_FALSE(ref->IsAlive());
    }
    TqmIntf<IqmLifetimeMonitorObject> foreign(qmNew<ObjectSideOnly>());
    EXPECT_FALSE(qmLifetimeMonitorRef(foreign.get()));
    EXPECT_FALSE(qmLifetimeMonitorRef(nullptr));
}

TEST(qmllObjects, RacingThreadsShareOneMonitor)
{
    constexpr int cThreads = 8;
    Watched* object = nullptr;
    // One slot per thread, so the workers write their results without sharing an element.
    std::vector<TqmIntf<IqmLifetimeMonitorRef>> monitors(cThreads);
    RunRounds(
        cThreads, 300, [&](int) { object = qmNew<Watched>(); },
        [&](int t) { monitors[t] = object->GetLifetimeMonitor(); },
        [&](int)
        {
            // Whichever thread makes the monitor first, the others must get that one; two monitors
            // would leave some holders with one the object does not know.
            for (const auto& m : monitors)
                ASSERT_EQ(m, monitors[0]);
            ASSERT_TRUE(monitors[0]->IsAlive());
            // The slots still hold their references here, so the monitor can be asked after its
            // object is gone.
            qmFreeAndNil(object);
            ASSERT_FALSE(monitors[0]->IsAlive());
        });
}

} // namespace
} // namespace qm
