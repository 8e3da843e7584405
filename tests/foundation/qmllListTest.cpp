/*
 * Exercises the pointer lists, from the plain list with its optional parallel data array, through
 * the sorted list and the locking wrappers, to the fast string lists. Small integers disguised as
 * pointers stand in for items, so contents can be compared as plain numbers. The generation
 * counter is read before and after operations to tell a real change from a call that did nothing.
 * Lists that own their data receive tracked heap objects instead, whose destructors log the order
 * of destruction.
 */
#include "foundation/qmllList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <pthread.h>
#include <random>
#include <thread>
#include <vector>

namespace qm
{

namespace
{

// The result is a label and must never be dereferenced. It may serve as data only in a list that
// does not own its data, because an owning list would try to destroy it.
void* P(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

uintptr_t V(void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// Copies the entries out, so a later edit of the list can't alter a result already taken.
std::vector<uintptr_t> Items(const TqmBaseList& aList)
{
    std::vector<uintptr_t> r;
    for (int32_t i = 0; i < aList.Count(); ++i)
        r.push_back(V(aList.List()[i]));
    return r;
}

// Needs a list created with a data array: without one Data() is null, and any entry would make
// this read through it.
std::vector<uintptr_t> DataOf(const TqmBaseList& aList)
{
    std::vector<uintptr_t> r;
    for (int32_t i = 0; i < aList.Count(); ++i)
        r.push_back(V(aList.Data()[i]));
    return r;
}

// A data object that reports its destruction.
class TTracked : public TqmObject
{
  public:
    TTracked(std::vector<int>& aLog, int aId) : fLog(aLog), fId(aId) {}
    ~TTracked() override { fLog.push_back(fId); }

  private:
    // Held by reference, so the log must outlive the object. The tests declare the log before the
    // list for that reason: locals are destroyed in reverse order.
    std::vector<int>& fLog;
    int fId;
};

// The whole message is compared, so the reported number is checked too. An exception of another
// type is not caught here and fails the test by escaping.
template <class F> void ExpectListError(F&& aCall, const std::u16string& aMessage)
{
    try
    {
        aCall();
        ADD_FAILURE() << "no EListError";
    }
    catch (const EListError& e)
    {
        EXPECT_EQ(e.Message(), aMessage);
    }
}

// Compares rather than subtracts, since an unsigned difference would wrap. The result is exactly
// -1, 0 or 1, which also lets the sorted list below narrow it to int8_t.
int CompareValues(void* a, void* b)
{
    return V(a) < V(b) ? -1 : (V(a) > V(b) ? 1 : 0);
}

} // namespace

TEST(qmllList, GrowthSequenceFromZero)
{
    TqmList list;
    std::vector<int32_t> capacities;
    for (int i = 0; i < 118; ++i)
    {
        list.Add(P(i + 1));
        // Records a capacity only when it changes. The steps are 4 up to 12, then 16 up to 76,
        // then a quarter of the current size: 76 + 19 = 95 and 95 + 23 = 118. Adding 118 items
        // fills the last step exactly, so no further growth appears.
        if (capacities.empty() || capacities.back() != list.Capacity()) capacities.push_back(list.Capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
}

TEST(qmllList, IndexCapacityAndCountErrors)
{
    // The arguments are the initial capacity, whether a data array is kept, and whether the list
    // owns the data objects.
    TqmList list(0, true, false);
    // On an empty list First and Last answer null, whereas a bad index raises.
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Last(), nullptr);
    list.Add(P(1));
    list.Add(P(2));
    ExpectListError([&] { list.blGet(-1); }, u"リストのインデックスが範囲を超えています (-1)");
    ExpectListError([&] { list.blGet(2); }, u"リストのインデックスが範囲を超えています (2)");
    ExpectListError([&] { list.Delete(2); }, u"リストのインデックスが範囲を超えています (2)");
    // The cast selects the overload that takes an index; the one taking a pointer searches for an
    // item and answers null when it is absent.
    ExpectListError([&] { list.Release(int32_t(-1)); }, u"リストのインデックスが範囲を超えています (-1)");
    // Two entries exist, so 3 is out of range. An index equal to Count is accepted by Insert and
    // appends, as the next test does.
    ExpectListError([&] { list.Insert(3, P(9)); }, u"リストのインデックスが範囲を超えています (3)");
    ExpectListError([&] { list.InsertData(-1, P(9), P(9)); },
                    u"リストのインデックスが範囲を超えています (-1)");
    ExpectListError([&] { list.liPut(5, P(9)); }, u"リストのインデックスが範囲を超えています (5)");
    // The error names the index that failed, the first one first.
    ExpectListError([&] { list.Exchange(7, 9); }, u"リストのインデックスが範囲を超えています (7)");
    ExpectListError([&] { list.Exchange(0, 9); }, u"リストのインデックスが範囲を超えています (9)");
    ExpectListError([&] { list.Move(0, 2); }, u"リストのインデックスが範囲を超えています (2)");
    // Capacity may not fall below the two entries present. The limit at the other end rejects
    // 0x8000000, which the message shows in decimal.
    ExpectListError([&] { list.SetCapacity(1); }, u"リストの容量が超えました (1)");
    ExpectListError([&] { list.SetCapacity(0x8000000); }, u"リストの容量が超えました (134217728)");
    ExpectListError([&] { list.SetCount(-1); }, u"リストの個数を超えました (-1)");
    ExpectListError([&] { list.SetCount(0x8000000); }, u"リストの個数を超えました (134217728)");
    // Nothing changed.
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(list.First(), P(1));
    EXPECT_EQ(list.Last(), P(2));
}

TEST(qmllList, EditingKeepsDataParallel)
{
    TqmList list(0, true, false);
    // Add stores null data beside the item, which is the 0 expected at that position later.
    list.Add(P(1));
    list.AddData(P(2), P(20));
    list.InsertData(0, P(0), P(10));
    list.Insert(3, P(3));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 1, 2, 3}));
    EXPECT_EQ(DataOf(list), (std::vector<uintptr_t>{10, 0, 20, 0}));

    // Move of the last entry keeps its data; Move to the front, then back.
    list.liPut(3, P(33));
    // The item was replaced by 33 so that its travel is visible; liPut leaves the data alone.
    // Moving 3 to 0 shifts the others up by one, and moving it back must restore both arrays.
    list.Move(3, 0);
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{33, 0, 1, 2}));
    list.Move(0, 3);
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 1, 2, 33}));
    EXPECT_EQ(DataOf(list), (std::vector<uintptr_t>{10, 0, 20, 0}));
    list.liPut(3, P(3));

    // Release of the last entry answers its data; by item, nil when absent.
    list.liPut(3, P(3));
    list.Delete(3);
    list.AddData(P(3), P(30));
    // Release removes the entry and returns its data. Afterwards the item 2 is last, and the next
    // call finds it by value.
    EXPECT_EQ(V(list.Release(3)), 30u);
    EXPECT_EQ(V(list.Release(P(2))), 20u);
    EXPECT_EQ(list.Release(P(99)), nullptr);
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{0, 1}));

    EXPECT_EQ(list.IndexOf(P(1)), 1);
    EXPECT_EQ(list.IndexOfData(P(10)), 0);
    EXPECT_EQ(list.IndexOfData(P(77)), -1);
    // P(0) is a null pointer, yet it is found and removed like any other item. The result is the
    // index it had, or -1 when it is absent.
    EXPECT_EQ(list.Remove(P(0)), 0);
    EXPECT_EQ(list.Remove(P(0)), -1);

    TqmList plain;
    plain.Add(P(5));
    EXPECT_EQ(plain.IndexOfData(nullptr), -1); // a list without data finds no data
    EXPECT_EQ(plain.Data(), nullptr);
    // The entry exists but the list keeps no data, so there is nothing to hand back.
    EXPECT_EQ(plain.Release(int32_t(0)), nullptr);
}

TEST(qmllList, ExchangeCountAndPack)
{
    TqmList list(0, true, false);
    for (uintptr_t i = 1; i <= 4; ++i)
        list.AddData(P(i), P(i * 10));
    // Exchange must leave this counter alone when it answers false and alter it when it answers
    // true.
    uint32_t g = list.Generation();
    EXPECT_FALSE(list.Exchange(3, 3));
    EXPECT_EQ(list.Generation(), g);
    EXPECT_TRUE(list.Exchange(0, 3));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{4, 2, 3, 1}));
    EXPECT_EQ(DataOf(list), (std::vector<uintptr_t>{40, 20, 30, 10}));
    EXPECT_NE(list.Generation(), g);

    // Same items, different data: still a change.
    list.liPut(1, P(4));
    // The entries are now (4, 40) and (4, 20): equal items, so only the data makes the swap count
    // as a change.
    g = list.Generation();
    EXPECT_TRUE(list.Exchange(0, 1));
    EXPECT_NE(list.Generation(), g);
    // Identical entries: nothing changes.
    list.Exchange(0, 1);
    // The second exchange put 40 back in slot 0. Writing 40 into slot 1 makes both item and data
    // equal, and the counter is read after this direct write so that only Exchange is measured.
    list.Data()[1] = P(40);
    g = list.Generation();
    EXPECT_FALSE(list.Exchange(0, 1));
    EXPECT_EQ(list.Generation(), g);

    TqmList counted(0, true, false);
    counted.AddData(P(1), P(10));
    // Raising the count appends entries whose item and data are both null.
    counted.SetCount(4);
    EXPECT_EQ(Items(counted), (std::vector<uintptr_t>{1, 0, 0, 0}));
    EXPECT_EQ(DataOf(counted), (std::vector<uintptr_t>{10, 0, 0, 0}));
    counted.liPut(2, P(3));
    counted.Data()[2] = P(30);
    g = counted.Generation();
    counted.SetCount(4);
    EXPECT_EQ(counted.Generation(), g);
    // Pack drops entries with a null item and closes the gaps in both arrays: items 1, 0, 3, 0
    // become 1, 3 and the data 10, 30 stays beside them.
    counted.Pack();
    EXPECT_EQ(Items(counted), (std::vector<uintptr_t>{1, 3}));
    EXPECT_EQ(DataOf(counted), (std::vector<uintptr_t>{10, 30}));
    g = counted.Generation();
    counted.Pack();
    EXPECT_EQ(counted.Generation(), g); // nothing removed
}

TEST(qmllList, OwnedDataObjectsAreDestroyed)
{
    std::vector<int> log;
    {
        TqmList list(0, true, true);
        for (int i = 0; i < 6; ++i)
            list.AddData(P(i + 1), new TTracked(log, i));
        // Deleting an entry destroys its data at once, so id 0 is logged before the next step. The
        // remaining ids move down one index each.
        list.Delete(0);
        EXPECT_EQ(log, (std::vector<int>{0}));
        // Released data is handed back, not destroyed.
        auto* released = static_cast<TTracked*>(list.Release(int32_t(0)));
        EXPECT_EQ(log.size(), 1u);
        // After Release the caller owns the object and has to free it; this is what puts id 1 into
        // the log.
        qmFree(released);
        // Shrinking destroys the dropped entries' data, last first.
        list.SetCount(2);
        EXPECT_EQ(log, (std::vector<int>{0, 1, 5, 4}));
        // Clears the item while id 2 stays as its data, so the following Pack has an entry to drop
        // and an owned object to destroy with it.
        list.liPut(0, nullptr);
        list.Pack();
        EXPECT_EQ(log, (std::vector<int>{0, 1, 5, 4, 2}));
        EXPECT_EQ(list.Count(), 1);
    }
    // The destructor takes the rest.
    EXPECT_EQ(log, (std::vector<int>{0, 1, 5, 4, 2, 3}));

    // Owning data needs a data array.
    TqmList noData(0, false, true);
    // The ownership request is quietly dropped when there is no data array, so deleting an entry
    // has no object to destroy.
    EXPECT_FALSE(noData.FreeDataObjects());
    noData.Add(P(1));
    noData.Delete(0);
}

TEST(qmllList, ClearReturnsToInitialCapacity)
{
    std::vector<int> log;
    TqmList list(10, true, true);
    EXPECT_EQ(list.Capacity(), 10);
    uint32_t g = list.Generation();
    list.Clear();
    EXPECT_EQ(list.Generation(), g); // empty: no change
    for (int i = 0; i < 20; ++i)
        list.AddData(P(i + 1), new TTracked(log, i));
    EXPECT_GT(list.Capacity(), 10);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // Clear returns to the capacity given at construction, not to zero and not to the size reached
    // by growing.
    EXPECT_EQ(list.Capacity(), 10);
    EXPECT_NE(list.Generation(), g);
    EXPECT_EQ(log.size(), 20u);

    // A negative initial capacity counts as 0, and clearing then leaves no item array at all.
    TqmList negative(-5, false, false);
    EXPECT_EQ(negative.Capacity(), 0);
    negative.Add(P(1));
    negative.Clear();
    EXPECT_EQ(negative.Capacity(), 0);
    EXPECT_EQ(negative.List(), nullptr);
}

TEST(qmllList, AddListTakesDataOnlyWhenItMay)
{
    TqmList source(0, true, false);
    source.AddData(P(1), P(10));
    source.AddData(P(2), P(20));
    TqmList withData(0, true, false);
    // Neither list owns its data, so copying the pointers creates no second owner.
    withData.AddList(&source);
    EXPECT_EQ(DataOf(withData), (std::vector<uintptr_t>{10, 20}));

    std::vector<int> log;
    TqmList owning(0, true, true);
    owning.AddData(P(3), new TTracked(log, 3));
    TqmList fromOwning(0, true, false);
    // The item is copied but its data becomes null. Sharing the pointer would leave the second
    // list with a dangling one once the owner destroys the object.
    fromOwning.AddList(&owning); // its objects stay with their owner
    EXPECT_EQ(Items(fromOwning), (std::vector<uintptr_t>{3}));
    EXPECT_EQ(DataOf(fromOwning), (std::vector<uintptr_t>{0}));

    // Appending a list to itself doubles it once.
    withData.AddList(&withData);
    // The number of entries to append must be fixed before appending starts; reading a growing
    // count would never reach the end.
    EXPECT_EQ(Items(withData), (std::vector<uintptr_t>{1, 2, 1, 2}));
}

TEST(qmllList, GenerationCountsEveryChange)
{
    TqmList list;
    struct Step
    {
        const char* What;
        std::function<void()> Do;
        // Whether the counter must differ afterwards. Only inequality is checked, so an operation
        // may raise it by more than one.
        bool Changes;
    };
    // The steps share one list, so their order matters. The items run 3; 1,3; 1,3,2; 4,3,2, then
    // sorted 2,3,4, then moved 3,4,2. Growing to four adds a null that Pack removes, and Delete
    // and Release leave 2 for Clear. Inserting a step can change whether later ones count as
    // changes.
    const Step steps[] = {
        {"Add", [&] { list.Add(P(3)); }, true},
        {"Insert", [&] { list.Insert(0, P(1)); }, true},
        {"Add", [&] { list.Add(P(2)); }, true},
        {"liPut same", [&] { list.liPut(0, P(1)); }, false},
        {"liPut other", [&] { list.liPut(0, P(4)); }, true},
        {"Sort", [&] { list.Sort(CompareValues); }, true},
        {"Move same", [&] { list.Move(1, 1); }, false},
        {"Move", [&] { list.Move(0, 2); }, true},
        {"Pack nothing", [&] { list.Pack(); }, false},
        {"Count same", [&] { list.SetCount(3); }, false},
        {"Count more", [&] { list.SetCount(4); }, true},
        {"Pack", [&] { list.Pack(); }, true},
        {"Delete", [&] { list.Delete(0); }, true},
        {"Release", [&] { list.Release(int32_t(0)); }, true},
        {"Remove missing", [&] { list.Remove(P(99)); }, false},
        {"Clear", [&] { list.Clear(); }, true},
        {"Clear empty", [&] { list.Clear(); }, false},
    };
    for (const Step& step : steps)
    {
        uint32_t before = list.Generation();
        step.Do();
        EXPECT_EQ(list.Generation() != before, step.Changes) << step.What;
    }
}

TEST(qmllList, SortOrdersItemsWithDataAndReportsSwaps)
{
    // A fixed seed makes each run sort the same sequences, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 10, 257, 1000})
    {
        TqmList list(0, true, false);
        for (int i = 0; i < n; ++i)
        {
            uintptr_t v = rng() % 50 + 1; // duplicates on purpose
            // Data is always 100 times the item, so any entry whose two halves were swapped
            // separately is detected, even among equal items.
            list.AddData(P(v), P(v * 100));
        }
        list.Sort(CompareValues);
        std::vector<uintptr_t> items = Items(list);
        EXPECT_TRUE(std::is_sorted(items.begin(), items.end())) << n;
        for (int32_t i = 0; i < list.Count(); ++i)
            EXPECT_EQ(V(list.Data()[i]), V(list.List()[i]) * 100);
    }
    // A sorted list of distinct items still swaps the middle entry with itself.
    TqmList sorted;
    for (uintptr_t i = 1; i <= 5; ++i)
        sorted.Add(P(i));
    uint32_t g = sorted.Generation();
    // Callers can't use an unchanged counter to learn that the list was already in order: this
    // sort changes it without altering a position.
    sorted.Sort(CompareValues);
    EXPECT_NE(sorted.Generation(), g);
    EXPECT_EQ(Items(sorted), (std::vector<uintptr_t>{1, 2, 3, 4, 5}));
    // One entry: nothing to sort, no change.
    TqmList single;
    single.Add(P(1));
    g = single.Generation();
    single.Sort(CompareValues);
    EXPECT_EQ(single.Generation(), g);
}

namespace
{

// Input on which every partition of the middle-pivot sort splits off just the maximum, so the lower
// part is always the large one.
std::vector<uintptr_t> AdversarialInput(int n)
{
    std::vector<int> slot(static_cast<size_t>(n));
    // slot[i] is the original index of the element that now sits at position i, which lets each
    // value be written where it must start.
    std::iota(slot.begin(), slot.end(), 0);
    std::vector<uintptr_t> value(static_cast<size_t>(n));
    for (int m = n; m >= 1; --m)
    {
        // This has to match how the sort picks its pivot. With another choice the input would no
        // longer be a bad case, and the stack test would pass without proving anything.
        int r = m - 1, p = r >> 1;
        value[size_t(slot[size_t(p)])] = uintptr_t(m);
        std::swap(slot[size_t(p)], slot[size_t(r)]);
    }
    return value;
}

struct SortJob
{
    std::vector<void*> Items;
    // Written by the worker and read only after the join, which makes the value visible without a
    // lock.
    bool Sorted = false;
};

void* RunSort(void* aJob)
{
    auto* job = static_cast<SortJob*>(aJob);
    // The bounds are inclusive, hence size - 1, and the null argument means there is no data array
    // to swap along.
    qmListQuickSort(job->Items.data(), nullptr, 0, int32_t(job->Items.size()) - 1, CompareValues);
    job->Sorted =
        std::is_sorted(job->Items.begin(), job->Items.end(), [](void* a, void* b) { return V(a) < V(b); });
    return nullptr;
}

} // namespace

TEST(qmllList, QuickSortStackStaysSmallOnAdversarialInput)
{
    // Recursing into the large part would need thousands of frames; a thread with a small stack
    // survives only when the depth stays logarithmic.
    const int n = 6000;
    SortJob job;
    for (uintptr_t v : AdversarialInput(n))
        job.Items.push_back(P(v));
    // Native threads are used because std::thread offers no way to set the stack size.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 128 KB over 6000 nested calls would leave about 21 bytes for each, too little for a real
    // stack frame, so linear depth would overflow.
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunSort, &job), 0);
    // The job lives on this stack and the worker holds its address, so the join must come before
    // the function ends.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.Sorted);
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// Orders by value, so that tests can predict positions.
class TValueSortedList : public TqmSortedList
{
  public:
    using TqmSortedList::TqmSortedList;

  protected:
    // The list entry is the first argument and the sought item the second; swapping them would
    // reverse the order.
    int8_t Compare(void* aListItem, void* aItem) override { return int8_t(CompareValues(aListItem, aItem)); }
};

} // namespace

TEST(qmllList, SortedListKeepsOrderWithoutDuplicates)
{
    TValueSortedList list(0, true, false);
    // Added out of order on purpose: each item must be inserted at its place, with its data
    // shifted alongside.
    for (uintptr_t v : {5, 1, 9, 3, 7})
        list.AddData(P(v), P(v * 10));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 3, 5, 7, 9}));
    EXPECT_EQ(DataOf(list), (std::vector<uintptr_t>{10, 30, 50, 70, 90}));
    // A present item answers its index; count and data unchanged.
    EXPECT_EQ(list.AddData(P(7), P(777)), 3);
    EXPECT_EQ(list.Count(), 5);
    EXPECT_EQ(V(list.Data()[3]), 70u);

    struct FindCase
    {
        // On a hit Index is the item's position; on a miss it is where the item would be inserted.
        // For 4 that is 2, between 3 and 5, and for 10 it is 5, equal to Count.
        uintptr_t Item;
        bool Found;
        int32_t Index;
    };
    for (const FindCase& c : {FindCase{1, true, 0}, FindCase{9, true, 4}, FindCase{0, false, 0},
                              FindCase{4, false, 2}, FindCase{10, false, 5}})
    {
        // An index that Find never answers, so a miss that failed to write the result would be
        // noticed.
        int32_t index = -7;
        EXPECT_EQ(list.Find(P(c.Item), index), c.Found) << c.Item;
        EXPECT_EQ(index, c.Index) << c.Item;
    }
    EXPECT_EQ(list.IndexOf(P(4)), -1);
    EXPECT_EQ(list.Remove(P(5)), 2);

    // The default comparison orders by address.
    TqmSortedList byAddress;
    for (uintptr_t v : {0x300, 0x100, 0x200})
        byAddress.Add(P(v));
    EXPECT_EQ(Items(byAddress), (std::vector<uintptr_t>{0x100, 0x200, 0x300}));
}

TEST(qmllList, SuspendedSortingAppendsAndResortsOnLastResume)
{
    TValueSortedList list(0, true, false);
    list.Add(P(5));
    list.SuspendSorting();
    // Suspensions are counted, so two of them need two resumes before sorting happens again.
    list.SuspendSorting();
    list.AddData(P(9), P(90));
    list.AddData(P(1), P(10));
    // While suspended, items are appended without a search, so this second 9 is not recognised as
    // a duplicate. The later sort orders entries but does not remove any.
    list.AddData(P(9), P(91));
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{5, 9, 1, 9}));
    int32_t index;
    try
    {
        // Binary search needs sorted entries, so Find raises instead of giving a wrong answer;
        // IndexOf does the same below.
        list.Find(P(5), index);
        ADD_FAILURE() << "Find while suspended";
    }
    catch (const EqmSortedListException& e)
    {
        EXPECT_EQ(e.Message(), u"QumraDB: Find is not supported while sorting is suspended. [no error code]");
        EXPECT_EQ(e.ErrorCode(), 0u);
    }
    EXPECT_THROW(list.IndexOf(P(5)), EqmSortedListException);
    list.ResumeSorting();
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{5, 9, 1, 9})); // still suspended once
    list.ResumeSorting();
    EXPECT_EQ(Items(list), (std::vector<uintptr_t>{1, 5, 9, 9})); // both 9s stay
    // The data 10 was appended with item 1 at position 2 and has followed it to the front.
    EXPECT_EQ(V(list.Data()[0]), 10u);
    EXPECT_EQ(list.IndexOf(P(5)), 1);

    // Suspension without appends does not re-sort.
    uint32_t g = list.Generation();
    list.SuspendSorting();
    list.ResumeSorting();
    EXPECT_EQ(list.Generation(), g);
    // An unmatched resume is ignored.
    list.ResumeSorting();
    // The lookup works, which shows the extra resume left sorting active instead of upsetting the
    // count.
    EXPECT_EQ(list.IndexOf(P(1)), 0);
}

// ---------------------------------------------------------------------------------------------------

TEST(qmllList, SyncWrappersRunOperationsUnderTheirLock)
{
    // Both wrappers go through identical steps, so they must be interchangeable behind the common
    // base.
    for (bool portal : {false, true})
    {
        std::unique_ptr<TqmListSyncAccess> shared;
        if (portal)
            shared.reset(new TqmListPortal(new TqmList(0, true, false)));
        else
            shared.reset(new TqmListPadlock(new TqmList(0, true, false)));
        EXPECT_EQ(shared->Add(P(1)), 0);
        EXPECT_EQ(shared->AddData(P(2), P(20)), 1);
        TqmList plain;
        plain.Add(P(3));
        // AddList takes a plain list here and another wrapper further down; together they bring
        // the shared list to 1, 2, 3, 4.
        shared->AddList(&plain);
        TqmListPadlock other(new TqmList);
        other.Add(P(4));
        shared->AddList(&other);
        EXPECT_EQ(shared->Count(), 4);
        // Unlike the list's own Remove, which answers an index, the wrapper answers whether the
        // item was found.
        EXPECT_TRUE(shared->Remove(P(1)));
        EXPECT_FALSE(shared->Remove(P(1)));
        EXPECT_EQ(V(shared->Release(P(2))), 20u);
        // Operations nest inside a held access on the same thread.
        TqmWriteableList* list = shared->BeginWrite();
        EXPECT_EQ(shared->Count(), 2);
        // This thread already holds write access, so the lock must be re-entrant; otherwise the
        // call would wait for itself.
        shared->Add(P(5));
        // The pointer from BeginWrite is the guarded list itself, so it sees the entry added
        // through the wrapper. It should be used only until EndWrite.
        EXPECT_EQ(list->Count(), 3);
        shared->EndWrite();
        shared->Clear();
        EXPECT_EQ(shared->Count(), 0);
    }
}

TEST(qmllList, SyncWrapperEndsAccessWhenTheOperationRaises)
{
    for (bool portal : {false, true})
    {
        // The raw pointer is kept so that sorting can be suspended directly, since that is how the
        // test makes an operation fail. No other thread is running at that point.
        auto* sorted = new TqmSortedList;
        std::unique_ptr<TqmListSyncAccess> shared;
        if (portal)
            shared.reset(new TqmListPortal(sorted));
        else
            shared.reset(new TqmListPadlock(sorted));
        shared->Add(P(1));
        sorted->SuspendSorting();
        // Remove has to look the item up, and the lookup raises while sorting is suspended, at a
        // moment when the wrapper holds its lock.
        EXPECT_THROW(shared->Remove(P(1)), EqmSortedListException);
        // Needed before the next Add, which would otherwise append without sorting.
        sorted->ResumeSorting();
        // Another thread gets in at once: the failed operation left nothing locked.
        std::atomic<int32_t> count{-1};
        // Add answers index 1, as P(1) is already present, and Count is 2, giving 3. Had the lock
        // been left held, this thread would block and the join would never return.
        std::thread other([&] { count = shared->Add(P(2)) + shared->Count(); });
        other.join();
        EXPECT_EQ(count.load(), 1 + 2);
    }
}

TEST(qmllList, SyncWrappersSerialiseConcurrentWriters)
{
    for (bool portal : {false, true})
    {
        std::unique_ptr<TqmListSyncAccess> shared;
        if (portal)
            shared.reset(new TqmListPortal(new TqmList));
        else
            shared.reset(new TqmListPadlock(new TqmList));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back(
                [&, t]
                {
                    for (int i = 0; i < 500; ++i)
                    {
                        // The values never repeat and are never null. Adds that raced on the count
                        // or the array would lose entries, so fewer than the 4 * 500 expected
                        // would remain.
                        shared->Add(P(uintptr_t(t * 1000 + i + 1)));
                        (void)shared->Count();
                    }
                });
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(shared->Count(), 2000);
    }
}

// ---------------------------------------------------------------------------------------------------

TEST(qmllList, FastStringListsCompareOrdinally)
{
    struct Case
    {
        const char16_t* A;
        const char16_t* B;
        // Expected sign when case matters: code units decide, so "a" (0x61) follows "B" (0x42).
        int CS;
        // Expected sign when case is ignored. Folding goes to upper case: "a" becomes 0x41, which
        // lies below "[" at 0x5B and gives 1, while folding to lower case would give -1.
        int IC;
    };
    // "é" (U+00E9) stays after "z" either way; only ASCII letters fold.
    const Case cases[] = {
        {u"abc", u"ABC", 1, 0},       {u"a", u"B", 1, -1},     {u"B", u"a", -1, 1},
        {u"", u"a", -1, -1},          {u"ab", u"abc", -1, -1}, {u"\u00E9", u"z", 1, 1},
        {u"\u00E9", u"\u00C9", 1, 1}, {u"[", u"a", -1, 1}, // '[' lies between the upper- and lower-case
                                                           // letters
    };
    TqmFastStringListCS cs;
    TqmFastStringListIC ic;
    for (const Case& c : cases)
    {
        // The label shows the first character of A narrowed to a byte. For the empty string that
        // is its terminator, which is still valid to read.
        EXPECT_EQ(cs.CompareStrings(c.A, c.B), c.CS) << std::string(c.A, c.A + 1);
        EXPECT_EQ(ic.CompareStrings(c.A, c.B), c.IC) << std::string(c.A, c.A + 1);
    }
    EXPECT_TRUE(cs.CaseSensitive());

    // The base class follows its case switch.
    TqmFastStringList base(dupAccept);
    // The list is sorted from construction and ignores case until told otherwise, as the next two
    // comparisons show.
    EXPECT_TRUE(base.Sorted());
    EXPECT_EQ(base.CompareStrings(u"a", u"B"), -1);
    base.SetCaseSensitive(true);
    EXPECT_EQ(base.CompareStrings(u"a", u"B"), 1);

    // "a" equals the stored "A" here and is dropped, so the first spelling stays. The order is A,
    // b, C, and searching for "c" finds index 2.
    TqmFastStringListIC sorted(dupIgnore);
    for (const char16_t* s : {u"b", u"A", u"a", u"C"})
        sorted.Add(s);
    EXPECT_EQ(sorted.Count(), 3);
    EXPECT_EQ(sorted.Get(0), u"A");
    EXPECT_EQ(sorted.IndexOf(u"c"), 2);

    TqmFastStringListCS sortedCS(dupError);
    sortedCS.Add(u"b");
    // With case significant this is no duplicate, and it sorts before "b" because 0x42 is less
    // than 0x62. Only the repeated "b" raises.
    sortedCS.Add(u"B");
    EXPECT_EQ(sortedCS.Get(0), u"B");
    EXPECT_THROW(sortedCS.Add(u"b"), EStringListError);
}

TEST(qmllList, FastStringListClearDestroysObjectsWhenAsked)
{
    std::vector<int> log;
    TqmFastStringListCS list(dupAccept);
    list.AddObject(u"x", new TTracked(log, 1));
    list.AddObject(u"y", new TTracked(log, 2));
    // An entry without an object, so a destroying Clear must also cope with a missing one.
    list.Add(u"z");
    list.Clear(true);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(log.size(), 2u);

    auto* kept = new TTracked(log, 3);
    list.AddObject(u"k", kept);
    // With false only the entries go. The object survives, and the caller must still hold a
    // pointer to it and free it.
    list.Clear(false);
    EXPECT_EQ(log.size(), 2u);
    qmFree(kept);
}

} // namespace qm
