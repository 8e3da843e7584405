/*
 * Checks which lock requests the table lock container grants, how it words a refusal, what its
 * diagnostic tree shows and how blocked requests wait. The fixture builds a fresh container for
 * each test and installs hooks that turn the pointers handed out by Cur and Ses back into numbers,
 * sessions and user names. Tests on one thread look at the returned result directly. Waiting tests
 * run the blocked request in a Requester, wait until the container reports it as queued, release
 * the obstacle and read the outcome after joining. That order matters: a release before the
 * request is queued would test an immediate grant instead of a wake-up.
 */
#include "storage/StorageTestSupport.h"
#include "storage/qmsrTableLockContainer.h"
#include "storage/qmsrTimeoutHandling.h"

#include "platform/WideStrings.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qm::test
{
namespace
{

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off, so 249.9 ms counts as 249; lower bounds on a measured
// wait need some slack.
int64_t MsSince(Clock::time_point aStart)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// The deadline of a request that is to be granted, far beyond any pause of a loaded machine; a
// request that must not wait out its deadline ends within half of it.
constexpr uint32_t cPatience = 60000;
// 30,000 ms. A waiter that slept out the full 60,000 ms exceeds this limit clearly, while a slow
// but correct wake-up stays far below it.
constexpr int64_t cPromptly = cPatience / 2;

// Cursors and sessions are only identities to the container: cursor i belongs to session
// cSessionOf[i]; cursor 7 has no session.
constexpr int cCursors = 8;
// Cursors 1 and 6 share session 1, which the same-session cases depend on. The -1 makes
// CursorSession answer nil for cursor 7.
constexpr int cSessionOf[cCursors] = {0, 1, 2, 3, 4, 5, 1, -1};
// The integers themselves are not read; their addresses are the identities. As array elements they
// also have a fixed order, cursor 1 before cursor 3, on which the check of the sorted read locks
// relies.
int gCursorTags[cCursors];
int gSessionTags[6];

// The pointer leads to an int, not to a cursor object, so code under test may compare it or hand
// it to the hooks but must not call through it.
TqmAbstractCursor* Cur(int i)
{
    return reinterpret_cast<TqmAbstractCursor*>(&gCursorTags[i]);
}
TqmAbstractSession* Ses(int i)
{
    return reinterpret_cast<TqmAbstractSession*>(&gSessionTags[i]);
}

// Subtracting the array start recovers the cursor number. Cur(6) gives 6, cSessionOf[6] is 1 and
// the answer is Ses(1); Cur(7) finds -1 and gives nil, as does an index outside 0 to 7.
TqmAbstractSession* CursorSession(TqmAbstractCursor* aCursor)
{
    int i = int(reinterpret_cast<int*>(aCursor) - gCursorTags);
    return i >= 0 && i < cCursors && cSessionOf[i] >= 0 ? Ses(cSessionOf[i]) : nullptr;
}

// Session 2 yields the line "Username: user2" followed by its marker. The digit is made by adding
// to '0', which works for one-digit session numbers; the tags go from 0 to 5.
void UserInfo(TqmAbstractSession* aSession, TStrings& aLines)
{
    int i = int(reinterpret_cast<int*>(aSession) - gSessionTags);
    aLines.Add(u"Username: user" + std::u16string(1, char16_t(u'0' + i)) +
               qmMakeInfoMarker(u"Session.UserName", u"user"));
}

// Cursors as the engine objects that describe themselves in error reports.
class TestCursorObject : public TqmObject
{
};
// The diagnostic tree is expected to show the class name of these objects under Cursor, so
// renaming the class means changing the text the tree test compares with.
TestCursorObject gCursorObjects[cCursors];

// There is no range check here, in contrast to CursorSession: the pointer must come from Cur.
TqmObject* CursorObject(TqmAbstractCursor* aCursor)
{
    return &gCursorObjects[reinterpret_cast<int*>(aCursor) - gCursorTags];
}

// The value at a path of names below aRoot; nil when there is none.
TqmIntf<IqmExceptionDataValue> Lookup(TqmIntf<IqmExceptionDataValue> aRoot,
                                      std::initializer_list<std::u16string_view> aPath)
{
    TqmIntf<IqmExceptionDataValue> value = aRoot;
    // Each round goes one level down. A name that is not found leaves nil in value, which ends the
    // walk at the next round's check or, for the last name, is returned as it is.
    for (std::u16string_view name : aPath)
    {
        if (!value || value->GetKind() != edkContainer) return nullptr;
        TqmIntf<IqmExceptionDataContainer> container = value->AsContainer();
        TqmIntf<IqmExceptionDataValue> found;
        // The loop does not stop at a match, so with duplicate names the last one counts.
        for (int32_t i = 0; i < container->Count(); ++i)
            if (container->Values(i)->GetName() == name) found = container->Values(i);
        value = found;
    }
    return value;
}

// A buffer-manager transaction of a session.
class LockTransaction : public TqmBaseTransaction
{
  public:
    // The session tag given to the base class is how a refusal caused by a transaction can name a
    // user: a transaction built with 3 is reported as user3.
    LockTransaction(TqmBufferManager* aBufferManager, int aSession)
        : TqmBaseTransaction(aBufferManager, Ses(aSession))
    {
    }
    // Ending a transaction has no effect on the lock container here; the tests call EndTransaction
    // themselves at the moment they want ownership to end.
    void Commit() override {}
    void Rollback() override {}
};

// Fixture that owns one container and shortens its calls to cursor numbers. The hooks are global,
// so they are in place before the container exists and are removed after it is gone; otherwise
// they would remain set for whatever test runs next.
class TableLockTest : public StorageFixture
{
  public:
    void SetUp() override
    {
        StorageFixture::SetUp();
        qmCursorSessionHook = &CursorSession;
        qmSessionUserInfoHook = &UserInfo;
        qmCursorObjectHook = &CursorObject;
        fLocks = qmNew<TqmTableLockContainer>();
    }

    void TearDown() override
    {
        qmFree(fLocks);
        qmCursorSessionHook = nullptr;
        qmSessionUserInfoHook = nullptr;
        qmCursorObjectHook = nullptr;
        StorageFixture::TearDown();
    }

    // By default a request has no transaction and is conditional, which suits checks that want the
    // answer at once. Tests that mean to wait pass false for aConditional and run on a thread with
    // a timeout.
    TqmLockResult Write(int aCursor, TqmBaseTransaction* aTrans = nullptr, bool aConditional = true,
                        TqmLockFailureReason* aReason = nullptr)
    {
        return fLocks->GetWriteLock(aTrans, Cur(aCursor), aConditional, aReason);
    }
    TqmLockResult Read(int aCursor, TqmBaseTransaction* aTrans = nullptr, bool aConditional = true,
                       TqmLockFailureReason* aReason = nullptr)
    {
        return fLocks->GetReadLock(aTrans, Cur(aCursor), aConditional, aReason);
    }
    TqmLockResult Record(int aCursor, int64_t aRefNr, TqmBaseTransaction* aTrans = nullptr,
                         bool aConditional = true, TqmLockFailureReason* aReason = nullptr)
    {
        return fLocks->GetRecordLock(aTrans, Cur(aCursor), aRefNr, aConditional, aReason);
    }

    // Waits until the container's count aCount() is aWanted (bounded by a deadlock guard).
    void AwaitCount(int32_t (TqmTableLockContainer::*aCount)(), int32_t aWanted)
    {
        // The count is polled with a yield between reads, since there is nothing to wait on from
        // outside the container. The loop also ends after cPatience, so a lost request shows as a
        // failed assertion and not as a hanging test.
        Clock::time_point start = Clock::now();
        while ((fLocks->*aCount)() != aWanted && MsSince(start) < cPatience)
            std::this_thread::yield();
        // The count is read once more here, so it must still hold after the loop saw it. A failure
        // leaves just this helper; the calling test goes on.
        ASSERT_EQ((fLocks->*aCount)(), aWanted);
    }
    // Until aCount requests are queued.
    void AwaitWaiting(int32_t aCount) { AwaitCount(&TqmTableLockContainer::WaitingCount, aCount); }
    // Until every wake-up given to a queued request was taken.
    void AwaitRest() { AwaitCount(&TqmTableLockContainer::WokenCount, 0); }

    // Owned by the fixture. Table-driven tests free it and put a new one in its place between
    // rows, so a pointer to the container must not be kept across rows.
    TqmTableLockContainer* fLocks = nullptr;
};

// Runs a request on a thread of its own with a deadline, timing it.
struct Requester
{
    // Starts as a conflict, so a request that did not run cannot pass for a grant. The thread
    // writes Result, Elapsed and Reason without a lock; read them after Join.
    TqmLockResult Result = lrConflictUnknown;
    int64_t Elapsed = -1;
    TqmLockFailureReason Reason;
    // Must be joined before the Requester is destroyed, because destroying a joinable std::thread
    // terminates the program.
    std::thread Thread;

    // The thread keeps a pointer to this object, so a Requester must stay at its address while
    // running. The first-in-first-out test therefore holds its requesters by unique_ptr: a growing
    // vector then moves the pointers, not the objects.
    void Start(std::function<TqmLockResult(TqmLockFailureReason*)> aRequest, uint32_t aTimeout)
    {
        Thread = std::thread(
            [this, aRequest, aTimeout]
            {
                // The timeout is started on the requesting thread itself, since a thread that has
                // not started one does not wait. It begins just before the clock is read, so a
                // wait that runs to the deadline can measure slightly less than aTimeout.
                qmStartTimeout(aTimeout, true);
                Clock::time_point start = Clock::now();
                Result = aRequest(&Reason);
                Elapsed = MsSince(start);
            });
    }
    void Join() { Thread.join(); }
};

// ---------------------------------------------------------------------------------------------------
// Compatibility

TEST_F(TableLockTest, CompatibilityOfHeldAndRequestedLocks)
{
    // Setup builds the held locks and ignores their results; Request is the one call whose result
    // is compared with Expected.
    struct Case
    {
        const char* What;
        std::function<void(TableLockTest&)> Setup;
        std::function<TqmLockResult(TableLockTest&)> Request;
        TqmLockResult Expected;
    };
    // The rows fix these rules. A write lock keeps out other cursors, while its holder may add
    // read and record locks. Read and record locks exclude each other even within one cursor. A
    // write request overlooks the requester's own read and record locks and is refused for those
    // of others. Record numbers are compared with their sign, so 5 and -5 are different records.
    const std::vector<Case> cases = {
        {"write on a free table", [](auto&) {}, [](auto& t) { return t.Write(1); }, lrGrantedNew},
        {"write again by its holder", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Write(1); },
         lrGrantedExisting},
        {"write held by another", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Write(2); },
         lrConflictCursorWriteLock},
        {"read under own write", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Read(1); },
         lrGrantedNew},
        {"read under another's write", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Read(2); },
         lrConflictCursorWriteLock},
        {"record under own write", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Record(1, 5); },
         lrGrantedNew},
        {"record under another's write", [](auto& t) { t.Write(1); }, [](auto& t) { return t.Record(2, 5); },
         lrConflictCursorWriteLock},
        {"write over own read", [](auto& t) { t.Read(1); }, [](auto& t) { return t.Write(1); }, lrGrantedNew},
        {"write over another's read", [](auto& t) { t.Read(1); }, [](auto& t) { return t.Write(2); },
         lrConflictCursorReadLockSingle},
        {"write over own and one other read",
         [](auto& t)
         {
             // Cursor 1's own read lock does not stand in its way. That leaves cursor 2 as the one
             // obstacle, hence Single although two read locks are held.
             t.Read(1);
             t.Read(2);
         },
         [](auto& t) { return t.Write(1); }, lrConflictCursorReadLockSingle},
        {"write over two other reads",
         [](auto& t)
         {
             // Here the requester is cursor 3, so both read locks are foreign and the result
             // changes to Multiple.
             t.Read(1);
             t.Read(2);
         },
         [](auto& t) { return t.Write(3); }, lrConflictCursorReadLockMultiple},
        {"reads are shared", [](auto& t) { t.Read(1); }, [](auto& t) { return t.Read(2); }, lrGrantedNew},
        {"read again by its holder", [](auto& t) { t.Read(1); }, [](auto& t) { return t.Read(1); },
         lrGrantedExisting},
        {"record under own read", [](auto& t) { t.Read(1); }, [](auto& t) { return t.Record(1, 5); },
         lrConflictCursorReadLockSingle},
        {"record under two reads",
         [](auto& t)
         {
             // Compare the row before: a cursor's own read lock refuses its record request as
             // well, so there is no exemption for the holder as there is for a write request.
             t.Read(1);
             t.Read(2);
         },
         [](auto& t) { return t.Record(3, 5); }, lrConflictCursorReadLockMultiple},
        {"write over own record", [](auto& t) { t.Record(1, 5); }, [](auto& t) { return t.Write(1); },
         lrGrantedNew},
        {"write over another's record", [](auto& t) { t.Record(1, 5); }, [](auto& t) { return t.Write(2); },
         lrConflictCursorRecordLockSingle},
        {"write over own and one other record",
         [](auto& t)
         {
             // Three record locks are held, but records 5 and 7 belong to the requester. Record 6
             // of cursor 2 is the one that counts, so the result is Single.
             t.Record(1, 5);
             t.Record(2, 6);
             t.Record(1, 7);
         },
         [](auto& t) { return t.Write(1); }, lrConflictCursorRecordLockSingle},
        {"write over records of two others",
         [](auto& t)
         {
             // None of the records belongs to cursor 1, so both count and the result is Multiple.
             t.Record(2, 5);
             t.Record(3, 6);
         },
         [](auto& t) { return t.Write(1); }, lrConflictCursorRecordLockMultiple},
        {"read over own record", [](auto& t) { t.Record(1, 5); }, [](auto& t) { return t.Read(1); },
         lrConflictCursorRecordLockSingle},
        {"read over two records",
         [](auto& t)
         {
             // Both records belong to the same cursor and the answer is still Multiple: for a read
             // request the locks are counted, not their holders.
             t.Record(1, 5);
             t.Record(1, 6);
         },
         [](auto& t) { return t.Read(2); }, lrConflictCursorRecordLockMultiple},
        {"record again by its holder", [](auto& t) { t.Record(1, 5); },
         [](auto& t) { return t.Record(1, 5); }, lrGrantedExisting},
        {"record held by another", [](auto& t) { t.Record(1, 5); }, [](auto& t) { return t.Record(2, 5); },
         lrConflictCursorRecordLockSingle},
        {"other records are free", [](auto& t) { t.Record(1, 5); }, [](auto& t) { return t.Record(2, -5); },
         lrGrantedNew},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        // Every row gets an empty container, so locks left by one row cannot decide the result of
        // the next.
        qmFree(fLocks);
        fLocks = qmNew<TqmTableLockContainer>();
        c.Setup(*this);
        TqmLockResult result = c.Request(*this);
        EXPECT_EQ(result, c.Expected) << Utf16ToUtf8(std::u16string(qmLockResultName(result)));
    }
}

// Walks through the three kinds of lock in turn. Each section ends with its locks gone, because
// the next one expects lrGrantedNew or an exact count from a clean start.
TEST_F(TableLockTest, RecursionReleaseAndClearing)
{
    // Two levels of the write lock need two releases; clearing drops both.
    EXPECT_EQ(Write(1), lrGrantedNew);
    EXPECT_EQ(Write(1), lrGrantedExisting);
    // A release by a cursor that does not hold the lock reports false and must leave the count at
    // 2; the next two releases by cursor 1 depend on that.
    EXPECT_FALSE(fLocks->ReleaseWriteLock(Cur(2)));
    EXPECT_TRUE(fLocks->ReleaseWriteLock(Cur(1)));
    EXPECT_EQ(fLocks->IsWriteLocked(Cur(1)), lpYesByUs);
    EXPECT_EQ(fLocks->IsWriteLocked(Cur(2)), lpYesByAnother);
    EXPECT_TRUE(fLocks->ReleaseWriteLock(Cur(1)));
    EXPECT_EQ(fLocks->IsWriteLocked(Cur(1)), lpNotAtAll);
    EXPECT_FALSE(fLocks->ReleaseWriteLock(Cur(1)));
    Write(1);
    Write(1);
    fLocks->ClearCursorLocks(Cur(1));
    EXPECT_EQ(fLocks->IsWriteLocked(Cur(1)), lpNotAtAll);
    // Another cursor getting the lock shows that clearing removed both levels at once. With one
    // level left this would be a write lock conflict.
    EXPECT_EQ(Write(2), lrGrantedNew);
    fLocks->ClearCursorLocks(Cur(2));

    // Read locks count per cursor.
    Read(1);
    // Cursor 1 now has a count of 2 and cursor 2 a count of 1. After two releases by cursor 1 the
    // table is still read locked, but by another.
    Read(1);
    Read(2);
    EXPECT_TRUE(fLocks->ReleaseReadLock(Cur(1)));
    EXPECT_EQ(fLocks->IsReadLocked(Cur(1)), lpYesByUs);
    EXPECT_TRUE(fLocks->ReleaseReadLock(Cur(1)));
    EXPECT_EQ(fLocks->IsReadLocked(Cur(1)), lpYesByAnother);
    EXPECT_FALSE(fLocks->ReleaseReadLock(Cur(3)));
    // Cursor 2 held the last read lock, so from cursor 1's point of view the table changes from
    // locked by another to not locked.
    fLocks->ClearAllLocks(Cur(2));
    EXPECT_EQ(fLocks->IsReadLocked(Cur(1)), lpNotAtAll);

    // A record lock has no count: a second grant is the same lock, one release removes it.
    EXPECT_EQ(Record(1, 10), lrGrantedNew);
    EXPECT_EQ(Record(1, 10), lrGrantedExisting);
    EXPECT_FALSE(fLocks->ReleaseRecordLock(Cur(2), 10, nullptr));
    EXPECT_TRUE(fLocks->ReleaseRecordLock(Cur(1), 10, nullptr));
    EXPECT_FALSE(fLocks->ReleaseRecordLock(Cur(1), 10, nullptr));
    EXPECT_EQ(fLocks->IsRecordLocked(Cur(1), 10), lpNotAtAll);

    // Clearing one cursor's record locks keeps the others'.
    for (auto [cursor, nr] :
         {std::pair{1, 4}, std::pair{2, 3}, std::pair{1, 2}, std::pair{2, 1}, std::pair{3, -7}})
        ASSERT_EQ(Record(cursor, nr), lrGrantedNew);
    // Records 4 and 2 go, records 3, 1 and -7 stay. The locks were taken with the cursors
    // interleaved and the numbers unsorted, so the removal has to pick entries from between those
    // of others.
    fLocks->ClearRecordLocks(Cur(1));
    struct Expect
    {
        int64_t Nr;
        TqmLockPresent ForCursor2;
    };
    // The answers are seen from cursor 2: its own records 3 and 1 read as held by us, and cursor
    // 3's record -7 as held by another.
    for (Expect e : {Expect{4, lpNotAtAll}, Expect{3, lpYesByUs}, Expect{2, lpNotAtAll}, Expect{1, lpYesByUs},
                     Expect{-7, lpYesByAnother}})
        EXPECT_EQ(fLocks->IsRecordLocked(Cur(2), e.Nr), e.ForCursor2) << e.Nr;
    EXPECT_EQ(Record(1, 2), lrGrantedNew);
    fLocks->ClearAllLocks(Cur(1));
    fLocks->ClearAllLocks(Cur(2));
    fLocks->ClearAllLocks(Cur(3));
    // A write request meets a conflict with any lock of another cursor. Cursor 4 has held nothing
    // so far, so its grant shows that the container is empty.
    EXPECT_EQ(Write(4), lrGrantedNew) << "nothing is left";
}

// Ownership outlasts the record lock. It comes from releasing a record lock with a transaction
// given and stays until EndTransaction is called with that same transaction.
TEST_F(TableLockTest, ATransactionThatChangedRecordsOwnsTheTableUntilItEnds)
{
    LockTransaction t1(fBm, 1), t2(fBm, 2);
    EXPECT_EQ(Record(1, 5, &t1), lrGrantedNew);
    // After this release no lock is held any more, so the refusals below can come only from t1's
    // ownership of the table.
    EXPECT_TRUE(fLocks->ReleaseRecordLock(Cur(1), 5, &t1));
    EXPECT_EQ(fLocks->OwningTransaction(), &t1);

    EXPECT_EQ(Record(2, 6, &t2), lrConflictTransaction);
    EXPECT_EQ(Record(2, 6, nullptr), lrConflictTransaction) << "outside any transaction too";
    EXPECT_EQ(Read(2, &t2), lrConflictTransaction);
    EXPECT_EQ(Write(2, &t2), lrConflictTransaction);
    // The transaction decides, not the cursor: cursor 2 was refused with t2 and is granted the
    // same record with t1.
    EXPECT_EQ(Record(2, 6, &t1), lrGrantedNew) << "the owner itself goes on";
    // A record already locked stays the holder's.
    EXPECT_EQ(Record(2, 6, &t2), lrGrantedExisting);
    // Released without a transaction, so t1 remains the owner and t2 does not become one.
    EXPECT_TRUE(fLocks->ReleaseRecordLock(Cur(2), 6, nullptr));

    fLocks->EndTransaction(&t2);
    EXPECT_EQ(fLocks->OwningTransaction(), &t1) << "only the owner ends the ownership";
    fLocks->EndTransaction(&t1);
    EXPECT_EQ(fLocks->OwningTransaction(), nullptr);
    // The same request was refused with lrConflictTransaction above; with no owner left it is
    // granted.
    EXPECT_EQ(Record(2, 6, &t2), lrGrantedNew);
    fLocks->EndTransaction(&t2);
    EXPECT_EQ(fLocks->OwningTransaction(), nullptr) << "a release without transaction takes no ownership";
}

// ---------------------------------------------------------------------------------------------------
// Refusal reasons

TEST_F(TableLockTest, RefusalsExplainTheConflictAndTheSession)
{
    LockTransaction t1(fBm, 1), t3(fBm, 3);
    const std::u16string typeMarker = qmMakeInfoMarker(u"LockError.Type", u"content");
    struct Case
    {
        const char* What;
        std::function<void(TableLockTest&)> Setup;
        std::function<TqmLockResult(TableLockTest&, TqmLockFailureReason*)> Request;
        // The plain sentence alone. The loop appends the markers for type, request and result, so
        // a row gives just their values in Request_ and Result.
        std::u16string FirstLine;
        std::u16string Request_, Result;
        std::vector<std::u16string> SessionLines;
        bool SameSession;
    };
    const std::u16string other = u"The conflict occurred with the following session:";
    const std::vector<Case> cases = {
        {"write lock of another session",
         [](auto& t) { t.Write(2); },
         [](auto& t, auto* r) { return t.Record(1, 9, nullptr, true, r); },
         u"The requested content record lock could not be granted due to a write lock conflict.",
         u"lrtRecordLock",
         u"lrConflictCursorWriteLock",
         {other, u"Username: user2" + qmMakeInfoMarker(u"Session.UserName", u"user")},
         false},
        {"multiple read locks",
         [](auto& t)
         {
             // Cursors 2 and 3 both block the write, yet the expected text names user2 alone: one
             // conflicting session is reported, not the whole list.
             t.Read(2);
             t.Read(3);
         },
         [](auto& t, auto* r) { return t.Write(1, nullptr, true, r); },
         u"The requested content write lock could not be granted due to multiple read lock conflicts.",
         u"lrtWriteLock",
         u"lrConflictCursorReadLockMultiple",
         {other, u"Username: user2" + qmMakeInfoMarker(u"Session.UserName", u"user")},
         false},
        {"multiple record locks",
         [](auto& t)
         {
             t.Record(3, 1);
             t.Record(3, 2);
         },
         [](auto& t, auto* r) { return t.Read(1, nullptr, true, r); },
         u"The requested content read lock could not be granted due to multiple record lock conflicts.",
         u"lrtReadLock",
         u"lrConflictCursorRecordLockMultiple",
         {other, u"Username: user3" + qmMakeInfoMarker(u"Session.UserName", u"user")},
         false},
        {"the table's owning transaction",
         [&t3](auto& t)
         {
             // Taking and releasing the record with t3 leaves ownership without a lock. The user3
             // in the expected text therefore stems from the session of the transaction, not from
             // a lock holder.
             t.Record(3, 1, &t3);
             t.fLocks->ReleaseRecordLock(Cur(3), 1, &t3);
         },
         [&t1](auto& t, auto* r) { return t.Record(1, 2, &t1, true, r); },
         u"The requested content record lock could not be granted due to a transaction conflict.",
         u"lrtRecordLock",
         u"lrConflictTransaction",
         {other, u"Username: user3" + qmMakeInfoMarker(u"Session.UserName", u"user")},
         false},
        {"a cursor without session",
         [](auto& t) { t.Record(7, 4); },
         [](auto& t, auto* r) { return t.Record(1, 4, nullptr, true, r); },
         u"The requested content record lock could not be granted due to a record lock conflict.",
         u"lrtRecordLock",
         u"lrConflictCursorRecordLockSingle",
         {u"The conflict occurred with an unknown session." +
          qmMakeInfoMarker(u"LockError.UnknownSession", u"1")},
         false},
        {"another cursor of the same session",
         [](auto& t) { t.Write(6); },
         [](auto& t, auto* r) { return t.Write(1, nullptr, true, r); },
         u"The requested content write lock could not be granted due to a write lock conflict.",
         u"lrtWriteLock",
         u"lrConflictCursorWriteLock",
         {qmMakeInfoMarker(u"LockError.SameSession", u"1")},
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        qmFree(fLocks);
        fLocks = qmNew<TqmTableLockContainer>();
        c.Setup(*this);
        TqmLockFailureReason reason;
        // The reason is filled with a stale line and the opposite flag beforehand. The checks then
        // show that a refusal replaces the old text and sets SameSession in both directions.
        reason.Add(u"left over");
        reason.SameSession = !c.SameSession;
        EXPECT_FALSE(qmLockGranted(c.Request(*this, &reason)));
        ASSERT_EQ(reason.Count(), int(2 + c.SessionLines.size()));
        EXPECT_EQ(Utf16ToUtf8(reason.Strings(0)),
                  Utf16ToUtf8(c.FirstLine + typeMarker + qmMakeInfoMarker(u"LockError.Request", c.Request_) +
                              qmMakeInfoMarker(u"LockError.Result", c.Result)));
        EXPECT_EQ(reason.Strings(1), u"");
        for (size_t i = 0; i < c.SessionLines.size(); ++i)
            EXPECT_EQ(Utf16ToUtf8(reason.Strings(int(2 + i))), Utf16ToUtf8(c.SessionLines[i]));
        EXPECT_EQ(reason.SameSession, c.SameSession);
        // Matters for the transaction row, where t3 still owns the table. In the other rows t3
        // owns nothing and the call changes nothing.
        fLocks->EndTransaction(&t3);
    }
    // A granted request leaves the reason alone.
    qmFree(fLocks);
    fLocks = qmNew<TqmTableLockContainer>();
    TqmLockFailureReason reason;
    // The line must survive the granted request, so callers can reuse a reason object without
    // losing text on success.
    reason.Add(u"kept");
    EXPECT_EQ(Write(5, nullptr, true, &reason), lrGrantedNew);
    EXPECT_EQ(reason.Count(), 1);
}

// Builds the tree twice: first with a doubled write lock, a record lock and two waiters, then with
// read locks and an empty queue.
TEST_F(TableLockTest, TheDiagnosticTreeListsHeldLocksAndWaitersInQueueOrder)
{
    ASSERT_EQ(Write(1), lrGrantedNew);
    ASSERT_EQ(Write(1), lrGrantedExisting);
    ASSERT_EQ(Record(1, 5), lrGrantedNew);
    Requester recordWaiter, readWaiter;
    recordWaiter.Start([this](auto* aReason) { return Record(2, 9, nullptr, false, aReason); }, cPatience);
    // The first request must be queued before the second thread starts; otherwise either could
    // become entry [0] of the waiting list.
    AwaitWaiting(1);
    readWaiter.Start([this](auto* aReason) { return Read(3, nullptr, false, aReason); }, cPatience);
    AwaitWaiting(2);

    TqmIntf<IqmExceptionDataContainer> root = qmCreateExceptionDataContainer(u"Locks");
    fLocks->GetExceptionData(root.get());
    TqmIntf<IqmExceptionDataValue> tree(root);
    struct Expect
    {
        std::initializer_list<std::u16string_view> Path;
        std::u16string Value; // empty: absent
    };
    const std::u16string cursor = u"TestCursorObject";
    for (const Expect& e : std::initializer_list<Expect>{
             {{u"ActiveLocks", u"TableLocks", u"WriteLock", u"Count"}, u"2"},
             {{u"ActiveLocks", u"TableLocks", u"WriteLock", u"Cursor"}, cursor},
             {{u"ActiveLocks", u"TableLocks", u"ReadLocks"}, u"-"},
             {{u"ActiveLocks", u"TableLocks", u"ReadLocks", u"[0]"}, u""},
             {{u"ActiveLocks", u"RecordLocks", u"[0]", u"RefNr"}, u"5"},
             {{u"ActiveLocks", u"RecordLocks", u"[0]", u"Cursor"}, cursor},
             {{u"WaitingLockRequest", u"[0]", u"Type"}, u"lrtRecordLock"},
             {{u"WaitingLockRequest", u"[0]", u"RefNr"}, u"9"},
             {{u"WaitingLockRequest", u"[0]", u"Cursor"}, cursor},
             {{u"WaitingLockRequest", u"[1]", u"Type"}, u"lrtReadLock"},
             {{u"WaitingLockRequest", u"[1]", u"RefNr"}, u""},
         })
    {
        // An expected value has three forms: empty means that the path must be absent, "-" that it
        // must exist whatever it holds, and other text is compared.
        TqmIntf<IqmExceptionDataValue> value = Lookup(tree, e.Path);
        std::u16string path;
        for (std::u16string_view name : e.Path)
            path.append(name).append(u"/");
        SCOPED_TRACE(Utf16ToUtf8(path));
        if (e.Value.empty())
        {
            EXPECT_FALSE(value);
        }
        else if (e.Value == u"-")
        {
            EXPECT_TRUE(value) << "present";
        }
        else
        {
            ASSERT_TRUE(value);
            // Counts and record numbers may come as integers, so they are turned into text to fit
            // the one string column of the table.
            std::u16string text =
                value->GetKind() == edkInteger ? IntToStr(value->AsInteger()) : value->AsString();
            EXPECT_EQ(Utf16ToUtf8(text), Utf16ToUtf8(e.Value));
        }
    }
    // This drops both write levels and record 5 together. The record waiter gets record 9, which
    // in turn blocks the read request behind it.
    fLocks->ClearAllLocks(Cur(1));
    recordWaiter.Join();
    EXPECT_EQ(recordWaiter.Result, lrGrantedNew);
    // The read waiter meets the record lock just granted: it waits on until that goes too.
    fLocks->ClearAllLocks(Cur(2));
    readWaiter.Join();
    EXPECT_EQ(readWaiter.Result, lrGrantedNew);

    // Read locks with their counts, nobody waiting.
    ASSERT_EQ(Read(1), lrGrantedNew);
    // Cursor 3 still holds the read lock its waiter was granted. With two levels for cursor 1 the
    // tree must list counts 2 and 1, and no third entry.
    ASSERT_EQ(Read(1), lrGrantedExisting);
    root = qmCreateExceptionDataContainer(u"Locks");
    fLocks->GetExceptionData(root.get());
    tree = TqmIntf<IqmExceptionDataValue>(root);
    auto count = [&](std::u16string_view aEntry)
    {
        // A missing entry gives -1, which cannot be mistaken for a real count.
        TqmIntf<IqmExceptionDataValue> v =
            Lookup(tree, {u"ActiveLocks", u"TableLocks", u"ReadLocks", aEntry, u"Count"});
        return v ? v->AsInteger() : -1;
    };
    // Sorted by the cursor: cursor 1 comes before cursor 3.
    EXPECT_EQ(count(u"[0]"), 2);
    EXPECT_EQ(count(u"[1]"), 1);
    EXPECT_EQ(count(u"[2]"), -1);
    // With nobody waiting the node itself is still there, just without entries.
    EXPECT_TRUE(Lookup(tree, {u"WaitingLockRequest"}));
    EXPECT_FALSE(Lookup(tree, {u"WaitingLockRequest", u"[0]"}));
}

// ---------------------------------------------------------------------------------------------------
// Waiting

TEST_F(TableLockTest, AWaiterIsGrantedWhenTheLockIsReleased)
{
    ASSERT_EQ(Write(2), lrGrantedNew);
    Requester r;
    r.Start([this](auto* aReason) { return Write(1, nullptr, false, aReason); }, cPatience);
    // Ensures that the release below meets a queued request, so the grant has to come from a
    // wake-up.
    AwaitWaiting(1);
    EXPECT_TRUE(fLocks->ReleaseWriteLock(Cur(2)));
    r.Join();
    EXPECT_EQ(r.Result, lrGrantedNew);
    EXPECT_LT(r.Elapsed, cPromptly);
    EXPECT_EQ(fLocks->WaitingCount(), 0);
    EXPECT_EQ(fLocks->IsWriteLocked(Cur(1)), lpYesByUs);
}

// Three ways for a waiting request to fail: the deadline passes, there is no deadline to wait for,
// or the blocker belongs to the same session. In each the refusal must be complete and the queue
// empty afterwards.
TEST_F(TableLockTest, WaitsEndAtTheDeadlineAndNeverWithoutOne)
{
    ASSERT_EQ(Record(1, 1), lrGrantedNew);
    struct Case
    {
        const char* What;
        int Cursor;
        uint32_t Timeout; // 0: no deadline
        // With a deadline of 250 ms the wait must last at least 200 ms; the 50 ms of slack cover
        // the clock starting after the timeout. For the other rows 0 says that returning at once
        // is fine.
        int64_t AtLeast, Below;
        bool SameSession;
    };
    // Cursor 6 belongs to the session of cursor 1: waiting for it would wait for ever.
    for (Case c :
         {Case{"deadline", 2, 250, 200, cPromptly, false}, Case{"no deadline", 2, 0, 0, cPromptly, false},
          Case{"same session, deadline", 6, cPatience, 0, cPromptly, true}})
    {
        SCOPED_TRACE(c.What);
        Requester r;
        r.Start([&](auto* aReason) { return Record(c.Cursor, 1, nullptr, false, aReason); }, c.Timeout);
        r.Join();
        EXPECT_EQ(r.Result, lrConflictCursorRecordLockSingle);
        EXPECT_GE(r.Elapsed, c.AtLeast);
        EXPECT_LT(r.Elapsed, c.Below);
        EXPECT_EQ(r.Reason.SameSession, c.SameSession);
        // Two lines precede the session part, so more than 2 means that the reason also says whom
        // the conflict was with.
        EXPECT_GT(r.Reason.Count(), 2);
        EXPECT_EQ(fLocks->WaitingCount(), 0) << "the request left the queue";
    }
    // A thread that never started a timeout does not wait either.
    Clock::time_point start = Clock::now();
    // Preset to a grant, so the conflict expected below must have been written by the thread.
    TqmLockResult result = lrGrantedNew;
    // A new thread is certain to have had no qmStartTimeout call. Joining it at once keeps the
    // captured result valid and readable without a lock.
    std::thread([&] { result = Record(2, 1, nullptr, false); }).join();
    EXPECT_EQ(result, lrConflictCursorRecordLockSingle);
    EXPECT_LT(MsSince(start), cPromptly);
}

// Cursor 0 holds the table while three writers queue up. Each writer records its number and
// releases, which lets the next one in.
TEST_F(TableLockTest, WaitersAreServedFirstInFirstOut)
{
    ASSERT_EQ(Write(0), lrGrantedNew);
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::unique_ptr<Requester>> waiters;
    for (int i = 1; i <= 3; ++i)
    {
        auto& r = waiters.emplace_back(std::make_unique<Requester>());
        r->Start(
            [this, i, &lock, &order](auto* aReason)
            {
                TqmLockResult result = Write(i, nullptr, false, aReason);
                if (qmLockGranted(result))
                {
                    {
                        // The number is entered while the write lock is still held, so the next
                        // writer cannot get ahead of it in the list. The inner block ends the
                        // mutex before the wait that follows.
                        std::lock_guard guard(lock);
                        order.push_back(i);
                    }
                    // The grant passed a wake-up on, which a refused waiter passes further; once
                    // those are taken the release wakes the head alone, so that the order comes
                    // from the queue, not from which waiter happens to be awake.
                    AwaitRest();
                    fLocks->ReleaseWriteLock(Cur(i));
                }
                return result;
            },
            cPatience);
        // Starting the next thread only after this one is queued fixes the queue order as 1, 2, 3.
        AwaitWaiting(i);
    }
    fLocks->ReleaseWriteLock(Cur(0));
    for (auto& r : waiters)
    {
        r->Join();
        EXPECT_EQ(r->Result, lrGrantedNew);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A queue that woke its head alone would pass the first-in-first-out test but fail here, because
// the request that can proceed is not the head.
TEST_F(TableLockTest, AWokenWaiterThatCannotProceedPassesTheWakeUpOn)
{
    // The head wants the write lock, which the record lock of cursor 3 keeps from it; behind it a
    // record-lock request for record 1. Releasing record 1 wakes the head: it still cannot proceed,
    // and the waiter behind it, which now can, must not sleep until its deadline.
    ASSERT_EQ(Record(2, 1), lrGrantedNew);
    ASSERT_EQ(Record(3, 2), lrGrantedNew);
    Requester head, behind;
    head.Start([this](auto* aReason) { return Write(1, nullptr, false, aReason); }, cPatience);
    AwaitWaiting(1);
    behind.Start([this](auto* aReason) { return Record(4, 1, nullptr, false, aReason); }, cPatience);
    AwaitWaiting(2);
    // Timed from the release, not from the start of the request, so the check covers just the time
    // the wake-up took to reach the second waiter.
    Clock::time_point released = Clock::now();
    EXPECT_TRUE(fLocks->ReleaseRecordLock(Cur(2), 1, nullptr));
    behind.Join();
    EXPECT_EQ(behind.Result, lrGrantedNew);
    EXPECT_LT(MsSince(released), cPromptly) << "the grantable waiter slept until its time-out";

    // Everything else released: the head gets the table.
    fLocks->ClearAllLocks(Cur(4));
    fLocks->ClearAllLocks(Cur(3));
    head.Join();
    EXPECT_EQ(head.Result, lrGrantedNew);
    EXPECT_LT(head.Elapsed, cPromptly);
}

// Load test with random requests on one table. Each thread uses a cursor and session of its own
// and drops its locks before it asks again, so no thread waits while holding something another
// needs.
TEST_F(TableLockTest, ManyThreadsTakeAndReleaseLocksWithoutStalling)
{
    constexpr int cThreads = 5, cRounds = 40;
    std::atomic<int> refused{0};
    std::atomic<int64_t> longest{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= cThreads; ++t)
        threads.emplace_back(
            [this, t, &refused, &longest]
            {
                qmStartTimeout(cPatience, true);
                // Seeded with the thread number, so each thread draws the same sequence in every
                // run; what differs between runs is how the threads interleave.
                std::mt19937 random{uint32_t(t)};
                for (int i = 0; i < cRounds; ++i)
                {
                    // Kind 0 is a write, 1 a read, and 2 and 3 both a record lock, so about half
                    // the requests are for records. With just three record numbers they often
                    // collide.
                    int kind = int(random() % 4);
                    int64_t nr = int64_t(random() % 3);
                    Clock::time_point start = Clock::now();
                    TqmLockResult result = kind == 0   ? Write(t, nullptr, false)
                                           : kind == 1 ? Read(t, nullptr, false)
                                                       : Record(t, nr, nullptr, false);
                    int64_t waited = MsSince(start);
                    // Keeps the maximum without a mutex. With 40 waited and 25 seen the exchange
                    // is tried; if another thread has stored 50 meanwhile, it fails, loads 50 into
                    // seen and the loop ends.
                    int64_t seen = longest.load();
                    while (waited > seen && !longest.compare_exchange_weak(seen, waited))
                    {
                    }
                    if (!qmLockGranted(result))
                    {
                        refused++;
                        // Nothing was granted, so there is nothing to hold or to clear in this
                        // round.
                        continue;
                    }
                    // Half the grants are held a while, so that others queue behind them.
                    for (int hold = random() % 2 ? 200 : 0; hold > 0; --hold)
                        std::this_thread::yield();
                    fLocks->ClearAllLocks(Cur(t));
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_LT(longest.load(), cPromptly) << "a waiter stalled";
    // All threads are joined, so an entry still counted here would be a request that returned
    // without leaving the queue.
    EXPECT_EQ(fLocks->WaitingCount(), 0);
    EXPECT_EQ(Write(1), lrGrantedNew) << "no lock is left";
}

} // namespace
} // namespace qm::test
