/*
 * Exercises server transactions from the calls on a database down to the blocks of a file.
 * TTableFile makes a small table file in the engine's buffer manager, changes its blocks within a
 * given transaction, and reads them back either as that transaction sees them or as committed.
 * TransactionTest supplies a session, a database and its transaction context. The tests use these
 * to follow nested levels, corrupted and locked transactions, a commit that fails to write, and
 * several sessions at work at once.
 */
#include "server/ServerTestSupport.h"

#include "storage/qmseHeaderAccess.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qm::test
{
namespace
{

constexpr TqmBlockSignature cTestSignature = qmMakeSignature("TEST");

// A table file of the engine's buffer manager whose blocks are written in a server transaction.
class TTableFile
{
  public:
    // Needs a running transaction: the header and the blocks are all written in it, so they last
    // only if the caller commits. The block size is set before the file is opened and its header
    // added.
    TTableFile(TqmBufferManager* aBm, const std::u16string& aName, TqmBaseTransaction* aTrans) : fBm(aBm)
    {
        fFile = TqmBaseFile::Alloc(true, aName, aBm);
        fFile->fiBlockSize = qmbs4k;
        fFile->OpenFile(omReadWrite, smShareRead, false, true);
        fFile->AddHeader(aTrans, {}, qmSignatureV2);
        for (TqmBlockNumber n = 1; n < 4; ++n)
        {
            // Each block must be given back through the release method that came with it, and this
            // is done before the next one is fetched.
            TqmReleaseMethod release;
            PqmBlock block = fBm->AddBlock(fFile, aTrans, n, release);
            Fill(block, n, 0x10);
            release.Release(block);
        }
        TqmReleaseMethod release;
        PqmBlock header = fBm->GetBlock(fFile, aTrans, 0, true, release);
        // Four blocks are in use: the header, number 0, and the data blocks 1 to 3.
        qmPutCardinal(header, qmhoUsedBlocks, 4);
        release.Release(header);
    }
    // The file is taken out of the buffer manager before it is closed and freed, so the manager
    // keeps no pointer to it. The object must therefore go while the engine is still running.
    ~TTableFile()
    {
        fBm->RemoveFile(fFile);
        if (fFile->FileIsOpen()) fFile->CloseFile();
        qmFree(fFile);
    }

    // The true passed to GetBlock asks for the block in order to change it, where Read passes
    // false.
    void Write(TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, uint8_t aFill)
    {
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(fFile, aTrans, aBlock, true, release);
        Fill(block, aBlock, aFill);
        release.Release(block);
    }
    // Without a transaction this returns the committed state; with one it includes that
    // transaction's own changes. One byte stands for the whole block, because Fill gives all bytes
    // after the block header the same value. It is copied before the block is released.
    uint8_t Read(TqmBlockNumber aBlock, TqmBaseTransaction* aTrans = nullptr)
    {
        TqmReleaseMethod release;
        PqmBlock block = fBm->GetBlock(fFile, aTrans, aBlock, false, release);
        const uint8_t value = block[1000];
        release.Release(block);
        return value;
    }
    TqmBaseFile* File() const { return fFile; }

  private:
    // Sets the signature at offset 0 and the block number at offset 4; the rest of the block
    // header stays as it was.
    void Fill(PqmBlock aBlock, TqmBlockNumber aNumber, uint8_t aFill)
    {
        std::memset(aBlock + qmBlockHeaderSize, aFill, fFile->fiBlockSizeBytes - qmBlockHeaderSize);
        qmPutCardinal(aBlock, 0, cTestSignature);
        qmPutCardinal(aBlock, 4, aNumber);
    }

    TqmBufferManager* fBm;
    TqmBaseFile* fFile;
};

// Gives each test an open database without a transaction. Tests ask fContext for the current
// transaction each time, since it changes with every outermost start and is null after the end.
class TransactionTest : public ServerFixture
{
  protected:
    void SetUp() override
    {
        // Runs first, as the session is opened on the engine the base fixture sets up.
        ServerFixture::SetUp();
        fSession = OpenSession();
        fDatabase = OpenDatabase(fSession, u"/tx/");
        fContext = static_cast<TqmServerTransContext*>(fDatabase->TransContext());
    }

    // Ignores the return code. With no transaction running the call sets the level to 0, so a 0
    // from here does not prove that one is active.
    int32_t Level()
    {
        int32_t level = -1;
        fDatabase->TransactionGetLevel(level);
        return level;
    }

    TqmServerSession* fSession = nullptr;
    TqmServerDatabase* fDatabase = nullptr;
    TqmServerTransContext* fContext = nullptr;
};

TEST_F(TransactionTest, WithoutATransaction)
{
    // Starts at 7 to show that the failing call still writes a 0.
    int32_t level = 7;
    EXPECT_EQ(fDatabase->TransactionCommit(), qmNoTransactionErrorCode);
    EXPECT_EQ(fDatabase->TransactionRollback(), qmNoTransactionErrorCode);
    EXPECT_EQ(fDatabase->TransactionCorrupted(), qmNoTransactionErrorCode);
    EXPECT_EQ(fDatabase->TransactionGetLevel(level), qmNoTransactionErrorCode);
    EXPECT_EQ(level, 0);
    // A database passed off as a cursor: the handle must be refused before anything is started. An
    // empty list of cursors, further down, starts an ordinary transaction.
    TqmAbstractCursor* foreign = reinterpret_cast<TqmAbstractCursor*>(fDatabase);
    EXPECT_EQ(fDatabase->TransactionStartWith(false, false, TqmCursorSpan(&foreign, 1)),
              qmInvalidHandleErrorCode);
    EXPECT_EQ(fContext->Transaction(), nullptr) << "nothing started";
    EXPECT_EQ(fDatabase->TransactionStartWith(false, false, {}), 0u);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_EQ(fContext->Transaction(), nullptr);
}

// Each level writes a block of its own, so the fate of every level can be read separately: block 1
// at level 0, block 2 at level 1 and block 3 at level 2.
TEST_F(TransactionTest, LevelsNestCommitAndRollBack)
{
    TqmBufferManager* bm = fEngine->BufferManager();
    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    TTableFile table(bm, u"/tx/t.qm1", fContext->Transaction());
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u);
    EXPECT_EQ(fContext->Transaction(), nullptr);
    EXPECT_EQ(table.Read(2), 0x10);

    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    table.Write(fContext->Transaction(), 1, 0x21);
    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    EXPECT_EQ(Level(), 1);
    table.Write(fContext->Transaction(), 2, 0x22);
    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    EXPECT_EQ(Level(), 2);
    table.Write(fContext->Transaction(), 3, 0x23);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u) << "level 2 goes";
    EXPECT_EQ(table.Read(3, fContext->Transaction()), 0x10);
    // Block 2 now belongs to level 0: the transaction reads 0x22, while a reader outside it still
    // gets 0x10 until the outermost commit.
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u) << "level 1 joins level 0";
    EXPECT_EQ(Level(), 0);
    EXPECT_EQ(table.Read(2, fContext->Transaction()), 0x22);
    EXPECT_EQ(table.Read(2), 0x10) << "not committed yet";
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u);
    EXPECT_EQ(table.Read(1), 0x21);
    EXPECT_EQ(table.Read(2), 0x22);
    EXPECT_EQ(table.Read(3), 0x10);

    // The same without the fail-safe flag: the rollback brings back 0x21, the last committed
    // value.
    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    table.Write(fContext->Transaction(), 1, 0x31);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_EQ(table.Read(1), 0x21);
}

TEST_F(TransactionTest, AnAbsorbedNestedStartCannotBeUndoneAlone)
{
    // Started on the context directly, with flags the database call doesn't offer. The nested
    // start that follows raises a counter on this level in place of opening a new one.
    EXPECT_EQ(fContext->stcTransactionStart(false, false, false, true, false), 0u);
    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    EXPECT_EQ(Level(), 1) << "counted, not a level of its own";
    EXPECT_EQ(fContext->Transaction()->TransLevel()->NestingCount(), 1);
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u) << "only counts down";
    EXPECT_EQ(Level(), 0);
    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    // A counted start has no changes of its own that could be taken back, so its rollback marks
    // the enclosing level as corrupted. That level can't be committed any more, and a rollback is
    // what ends it.
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_EQ(fDatabase->TransactionCommit(), qmFatalErrorCode) << "the enclosing level is corrupted";
    EXPECT_EQ(LastMessage().rfind(u"The transaction was corrupt due to an earlier failure.", 0), 0u);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_EQ(fContext->Transaction(), nullptr);
}

TEST_F(TransactionTest, CorruptedLockedAndFailedTransactions)
{
    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    // From here the transaction accepts neither a nested start nor a commit; a rollback clears the
    // way for the next one.
    EXPECT_EQ(fDatabase->TransactionCorrupted(), 0u);
    EXPECT_EQ(fDatabase->TransactionStart(false, false), qmFatalErrorCode);
    EXPECT_EQ(fDatabase->TransactionCommit(), qmFatalErrorCode);
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);

    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    // While locked, both ways of ending are refused and the transaction stays, so the commit after
    // the unlock succeeds.
    fContext->Transaction()->Lock();
    EXPECT_EQ(fDatabase->TransactionCommit(), qmReenteredErrorCode);
    EXPECT_EQ(LastMessage().rfind(u"The current transaction level is in use. Can't commit or rollback", 0),
              0u);
    EXPECT_EQ(fDatabase->TransactionRollback(), qmReenteredErrorCode);
    fContext->Transaction()->Unlock();
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u);

    EXPECT_EQ(fDatabase->TransactionStart(false, false), 0u);
    // Placed last because it can't be undone here: the context rolls back at once and refuses
    // every later start.
    fContext->Failed();
    EXPECT_EQ(fContext->Transaction(), nullptr) << "a failed context rolls back";
    EXPECT_EQ(fDatabase->TransactionStart(false, false), qmFatalErrorCode);
}

TEST_F(TransactionTest, ACommitThatCannotBeWrittenIsNotReportedAsCommitted)
{
    TqmBufferManager* bm = fEngine->BufferManager();
    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    TTableFile table(bm, u"/tx/w.qm1", fContext->Transaction());
    EXPECT_EQ(fDatabase->TransactionCommit(), 0u);

    EXPECT_EQ(fDatabase->TransactionStart(true, false), 0u);
    table.Write(fContext->Transaction(), 2, 0x44);
    // Added after the first commit, so the table itself is written properly and just the second
    // commit meets the fault.
    fFs.AddFault({FileOp::Write, u"/tx/w.qm1", 0, true});
    // The code is kept so that the faults are gone before anything else runs. The second commit
    // and the rollback therefore meet a working file system, and the retry is refused because of
    // the earlier failure.
    const uint32_t code = fDatabase->TransactionCommit();
    fFs.ClearFaults();
    EXPECT_EQ(code, 9218u);
    EXPECT_NE(LastMessage().find(u"The commit could not be written"), std::u16string::npos);
    ASSERT_NE(fContext->Transaction(), nullptr) << "still to be rolled back";
    EXPECT_EQ(fDatabase->TransactionCommit(), qmFatalErrorCode) << "a retry does not report it written";
    EXPECT_EQ(fDatabase->TransactionRollback(), 0u);
    EXPECT_TRUE(table.File()->Failed()) << "the file refuses changes until it is opened again";
}

TEST_F(TransactionTest, SessionsOnSeveralThreads)
{
    // Each session changes a table of its own, two sessions per folder, in nested levels that commit
    // and roll back (some fail-safe, through the folder's journals); what is read afterwards is what
    // was committed.
    constexpr int cThreads = 4;
    const int rounds = Rounds("QM_SERVER_TX_ROUNDS", 50);
    std::atomic<int> wrong{0};
    fFs.CreateDirectory(u"/tx2/");
    TqmBufferManager* bm = fEngine->BufferManager();
    OnSessionThreads(
        fEngine, cThreads, wrong,
        [&](TqmAbstractSession* aSession, int t)
        {
            TqmAbstractDatabase* database = nullptr;
            // Odd threads share /tx/ with the fixture's own session, even ones use /tx2/.
            const std::u16string path = t % 2 ? u"/tx/" : u"/tx2/";
            if (aSession->DatabaseOpen(database, u"Path", path, nullptr, omReadWrite, smShared, 0) != 0)
                throw std::runtime_error("open");
            auto* context = static_cast<TqmServerTransContext*>(database->TransContext());
            if (database->TransactionStart(true, false) != 0) throw std::runtime_error("start");
            {
                // The inner block ends the table's life before the session closes. The digit in
                // the name keeps the files apart and works for up to ten threads.
                TTableFile table(bm, path + u"t" + std::u16string(1, char16_t(u'0' + t)) + u".qm1",
                                 context->Transaction());
                if (database->TransactionCommit() != 0) throw std::runtime_error("commit");
                // The values expected in blocks 1 and 2, kept in step with what was committed;
                // both begin with the fill of the new table.
                uint8_t first = 0x10, second = 0x10;
                for (int r = 0; r < rounds; ++r)
                {
                    const uint8_t value = uint8_t(r + 1);
                    // The periods 3, 2 and 5 share no factor, so 30 rounds go through every
                    // combination. In round 0 all is kept and both blocks become 1; in round 1 the
                    // nested level is rolled back, so block 1 becomes 2 and block 2 stays 1; in
                    // round 4 the outer rollback discards both writes.
                    const bool failSafe = r % 3 == 0, keepNested = r % 2 == 0, keepOuter = r % 5 != 4;
                    int32_t level = -1;
                    bool ok = database->TransactionStart(failSafe, false) == 0;
                    if (ok) table.Write(context->Transaction(), 1, value);
                    ok = ok && database->TransactionStart(failSafe, false) == 0 &&
                         database->TransactionGetLevel(level) == 0 && level == 1;
                    if (ok) table.Write(context->Transaction(), 2, value);
                    // The closing commit must find no transaction, which proves that the two calls
                    // before it ended both levels.
                    ok =
                        ok &&
                        (keepNested ? database->TransactionCommit() : database->TransactionRollback()) == 0 &&
                        (keepOuter ? database->TransactionCommit() : database->TransactionRollback()) == 0 &&
                        database->TransactionCommit() == qmNoTransactionErrorCode;
                    // A nested commit counts only if the outer level commits as well, hence the
                    // inner condition.
                    if (keepOuter)
                    {
                        first = value;
                        if (keepNested) second = value;
                    }
                    if (!ok || table.Read(1) != first || table.Read(2) != second) wrong.fetch_add(1);
                }
            }
            aSession->Close();
        });
    EXPECT_EQ(wrong.load(), 0);
    // The one session and the one context left are the fixture's own; those of the threads are
    // gone.
    EXPECT_EQ(fEngine->SessionCount(), 1);
    EXPECT_EQ(fEngine->TransContextCount(), 1);
}

} // namespace
} // namespace qm::test
