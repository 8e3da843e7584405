/*
 * Implements growing pointer arrays with an optional parallel array of data pointers, their sorted
 * and shared forms, and string lists with ordinal comparison. Entries go in and out mainly through
 * InsertEntry and DeleteEntry, and content changes raise blGeneration. With blFreeDataObjects the
 * list owns its data objects and destroys them when entries are deleted or cleared, while Release
 * passes them to the caller. The sorted list finds places by binary search unless sorting is
 * suspended. The shared wrappers own a list and bracket their calls with the begin and end methods
 * of a portal or a padlock.
 */
#include "foundation/qmllList.h"

#include "foundation/qmllSync.h"
#include "foundation/qmllSyncPortal.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"

#include <cstring>
#include <vector>

namespace qm
{

bool qmListQuickSort(void** aItems, void** aData, int32_t l, int32_t r, TqmListSortCompare aCompare)
{
    return qmListQuickSortBy(aItems, aData, l, r, aCompare);
}

// ---------------------------------------------------------------------------------------------------
// TqmBaseList

void* TqmBaseList::blGet(int32_t aIndex) const
{
    CheckIndex(aIndex);
    return blList[aIndex];
}

// Does not return; callers such as SetCapacity rely on the throw to stop before they touch the
// arrays.
void TqmBaseList::Error(const char16_t* aMessage, int32_t aData) const
{
    throw EListError(Format(aMessage, {aData}));
}

// ---------------------------------------------------------------------------------------------------
// TqmWriteableList

TqmWriteableList::TqmWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects)
{
    blUseData = aUseData;
    // Ownership needs the data array, so aFreeDataObjects without aUseData has no effect.
    blFreeDataObjects = aFreeDataObjects && aUseData;
    wlInitCapacity = aInitCapacity < 0 ? 0 : aInitCapacity;
    if (wlInitCapacity > 0) SetCapacity(wlInitCapacity);
}

TqmWriteableList::~TqmWriteableList()
{
    // With an initial capacity of 0, Clear frees both arrays instead of keeping room for later
    // items.
    wlInitCapacity = 0;
    try
    {
        Clear();
    }
    catch (...)
    {
        // A data object refused its destruction; the arrays still go.
        qmFreeMemAndNil(blList);
        qmFreeMemAndNil(blData);
    }
}

// Resizes the arrays to exactly aValue slots. A value below blCount raises, so shrinking cannot
// cut off entries.
void TqmWriteableList::SetCapacity(int32_t aValue)
{
    if (aValue < blCount || aValue > qmMaxListSize) Error(SqmListCapacityError, aValue);
    if (aValue == blCapacity) return;
    qmReallocMem(blList, size_t(aValue) * sizeof(void*));
    if (blUseData) qmReallocMem(blData, size_t(aValue) * sizeof(void*));
    blCapacity = aValue;
}

// Small lists grow by 4, middle ones by 16, larger ones by a quarter: 0, 4, 8, 12, 28, 44, 60, 76,
// 95.
void TqmWriteableList::Grow()
{
    int32_t delta = blCapacity > 64 ? blCapacity / 4 : (blCapacity > 8 ? 16 : 4);
    int32_t capacity = blCapacity + delta;
    if (capacity > qmMaxListSize)
        capacity = blCapacity < qmMaxListSize ? qmMaxListSize : blCapacity + 1; // the latter raises
    SetCapacity(capacity);
}

// Data is cast to TqmObject, so a list that owns its data may hold nothing else there.
void TqmWriteableList::FreeDataObject(void* aData)
{
    if (blFreeDataObjects && aData) qmFree(static_cast<TqmObject*>(aData));
}

// aIndex is not checked here; callers must pass 0 to blCount. Without a data array aData is
// ignored. Inserting at 1 into 5 entries moves four pointers up, and Grow runs first because that
// move needs the extra slot.
void TqmWriteableList::InsertEntry(int32_t aIndex, void* aItem, void* aData)
{
    if (blCount == blCapacity) Grow();
    if (aIndex < blCount)
    {
        std::memmove(&blList[aIndex + 1], &blList[aIndex], size_t(blCount - aIndex) * sizeof(void*));
        if (blUseData)
            std::memmove(&blData[aIndex + 1], &blData[aIndex], size_t(blCount - aIndex) * sizeof(void*));
    }
    blList[aIndex] = aItem;
    if (blUseData) blData[aIndex] = aData;
    ++blCount;
    ++blGeneration;
}

// Removes the slot but frees nothing, leaving the data object to the caller. As blCount drops
// first, deleting index 1 of 5 moves 4 - 1 = 3 pointers.
void TqmWriteableList::DeleteEntry(int32_t aIndex)
{
    --blCount;
    if (aIndex < blCount)
    {
        std::memmove(&blList[aIndex], &blList[aIndex + 1], size_t(blCount - aIndex) * sizeof(void*));
        if (blUseData)
            std::memmove(&blData[aIndex], &blData[aIndex + 1], size_t(blCount - aIndex) * sizeof(void*));
    }
    ++blGeneration;
}

void TqmWriteableList::AddList(TqmBaseList* aList)
{
    if (!aList) return;
    // Counted once, so that a list appended to itself doubles instead of growing forever.
    int32_t n = aList->Count();
    // Data pointers are copied only from a source that does not own them; otherwise two lists
    // could end up destroying the same object.
    bool withData = blUseData && aList->UseData() && !aList->FreeDataObjects();
    // List() and Data() are read anew on each pass, because appending a list to itself can
    // reallocate its arrays.
    for (int32_t i = 0; i < n; ++i)
    {
        if (withData)
            AddData(aList->List()[i], aList->Data()[i]);
        else
            Add(aList->List()[i]);
    }
}

void TqmWriteableList::Delete(int32_t aIndex)
{
    CheckIndex(aIndex);
    void* data = blUseData ? blData[aIndex] : nullptr;
    // The entry goes before its object, so a destructor that looks at the list no longer finds it
    // there.
    DeleteEntry(aIndex);
    FreeDataObject(data);
}

// Like Delete, but the data object is returned instead of destroyed, and the caller becomes
// responsible for it.
void* TqmWriteableList::Release(int32_t aIndex)
{
    CheckIndex(aIndex);
    void* data = blUseData ? blData[aIndex] : nullptr;
    DeleteEntry(aIndex);
    return data;
}

// Nil can mean that the item is absent or that it had no data.
void* TqmWriteableList::Release(void* aItem)
{
    int32_t i = IndexOf(aItem);
    return i < 0 ? nullptr : Release(i);
}

// Returns the index the item had before its removal, or -1 if it was not found.
int32_t TqmWriteableList::Remove(void* aItem)
{
    int32_t i = IndexOf(aItem);
    if (i >= 0) Delete(i);
    return i;
}

void TqmWriteableList::Clear()
{
    // Clearing an empty list leaves the generation alone, though the capacity is still reset
    // below.
    if (blCount > 0)
    {
        if (blFreeDataObjects)
        {
            // Last first; each entry leaves the list before its object goes.
            while (blCount > 0)
            {
                void* data = blData[blCount - 1];
                blData[blCount - 1] = nullptr;
                --blCount;
                FreeDataObject(data);
            }
        }
        blCount = 0;
        ++blGeneration;
    }
    // Returns to the initial capacity: without one the arrays are freed, otherwise they are
    // resized to it.
    if (wlInitCapacity == 0)
    {
        qmFreeMemAndNil(blList);
        qmFreeMemAndNil(blData);
        blCapacity = 0;
    }
    else
        SetCapacity(wlInitCapacity);
}

// ---------------------------------------------------------------------------------------------------
// TqmList

int32_t TqmList::Add(void* aItem)
{
    InsertEntry(blCount, aItem, nullptr);
    return blCount - 1;
}

int32_t TqmList::AddData(void* aItem, void* aData)
{
    InsertEntry(blCount, aItem, aData);
    return blCount - 1;
}

void TqmList::Insert(int32_t aIndex, void* aItem)
{
    // An index equal to blCount is valid and appends.
    if (aIndex < 0 || aIndex > blCount) Error(SqmListIndexError, aIndex);
    InsertEntry(aIndex, aItem, nullptr);
}

void TqmList::InsertData(int32_t aIndex, void* aItem, void* aData)
{
    if (aIndex < 0 || aIndex > blCount) Error(SqmListIndexError, aIndex);
    InsertEntry(aIndex, aItem, aData);
}

// Swaps items together with their data. The result is false, and the generation unchanged, when
// both entries were already equal.
bool TqmList::Exchange(int32_t aIndex1, int32_t aIndex2)
{
    CheckIndex(aIndex1);
    CheckIndex(aIndex2);
    if (aIndex1 == aIndex2) return false;
    bool changed = blList[aIndex1] != blList[aIndex2];
    std::swap(blList[aIndex1], blList[aIndex2]);
    if (blUseData)
    {
        changed = changed || blData[aIndex1] != blData[aIndex2];
        std::swap(blData[aIndex1], blData[aIndex2]);
    }
    if (changed) ++blGeneration;
    return changed;
}

// Scans from the front, so the lowest index wins when a pointer occurs more than once.
int32_t TqmList::IndexOf(void* aItem)
{
    for (int32_t i = 0; i < blCount; ++i)
        if (blList[i] == aItem) return i;
    return -1;
}

int32_t TqmList::IndexOfData(void* aData)
{
    if (!blUseData) return -1;
    for (int32_t i = 0; i < blCount; ++i)
        if (blData[i] == aData) return i;
    return -1;
}

// Replaces the item alone; the data pointer at that index stays, and storing the same item again
// does not count as a change.
void TqmList::liPut(int32_t aIndex, void* aItem)
{
    CheckIndex(aIndex);
    if (blList[aIndex] != aItem)
    {
        blList[aIndex] = aItem;
        ++blGeneration;
    }
}

// Growing adds nil entries, and shrinking drops entries from the end, destroying owned data: from
// 5 to 3, index 4 goes first, then 3.
void TqmList::SetCount(int32_t aValue)
{
    if (aValue < 0 || aValue > qmMaxListSize) Error(SqmListCountError, aValue);
    if (aValue == blCount) return;
    if (aValue > blCapacity) SetCapacity(aValue);
    if (aValue > blCount)
    {
        // Slots past blCount may still hold pointers of removed entries, so they have to be
        // cleared before they count as entries.
        std::memset(&blList[blCount], 0, size_t(aValue - blCount) * sizeof(void*));
        if (blUseData) std::memset(&blData[blCount], 0, size_t(aValue - blCount) * sizeof(void*));
        blCount = aValue;
    }
    else
    {
        while (blCount > aValue)
        {
            --blCount;
            if (blUseData)
            {
                // Count and slot are updated before the object is destroyed, so the list no longer
                // refers to it by then.
                void* data = blData[blCount];
                blData[blCount] = nullptr;
                FreeDataObject(data);
            }
        }
    }
    ++blGeneration;
}

// aNewIndex is the final position: moving 0 to 2 in A, B, C, D first leaves B, C, D and then gives
// B, C, A, D. Both indexes are checked before the entry is taken out, and the freed slot means the
// insertion never has to grow the array.
void TqmList::Move(int32_t aCurIndex, int32_t aNewIndex)
{
    if (aCurIndex == aNewIndex) return;
    CheckIndex(aCurIndex);
    CheckIndex(aNewIndex);
    void* item = blList[aCurIndex];
    void* data = blUseData ? blData[aCurIndex] : nullptr;
    DeleteEntry(aCurIndex);
    InsertEntry(aNewIndex, item, data);
}

// Closes the gaps left by nil items while keeping the order: A, nil, B, nil becomes A, B with a
// count of 2. The capacity stays as it was.
void TqmList::Pack()
{
    std::vector<void*> dropped;
    int32_t to = 0;
    int32_t n = blCount;
    for (int32_t from = 0; from < n; ++from)
    {
        if (blList[from])
        {
            blList[to] = blList[from];
            if (blUseData) blData[to] = blData[from];
            ++to;
        }
        else if (blFreeDataObjects && blData[from])
            dropped.push_back(blData[from]);
    }
    if (to == n) return;
    blCount = to;
    ++blGeneration;
    // Owned data of the dropped entries go once the list is consistent again.
    for (void* data : dropped)
        FreeDataObject(data);
}

// The data array goes along so that items keep their data. The generation rises only when the sort
// returns true.
void TqmList::Sort(TqmListSortCompare aCompare)
{
    if (blCount > 1 && qmListQuickSort(blList, blUseData ? blData : nullptr, 0, blCount - 1, aCompare))
        ++blGeneration;
}

// ---------------------------------------------------------------------------------------------------
// TqmSortedList

int8_t TqmSortedList::Compare(void* aListItem, void* aItem)
{
    return int8_t(qmComparePointer(aListItem, aItem));
}

// Binary search that needs sorted entries, hence the exception while sorting is suspended. On a
// miss aIndex is the place to insert: looking for 25 in 10, 20, 30 probes 20, then 30, and ends
// with 2.
bool TqmSortedList::Find(void* aItem, int32_t& aIndex)
{
    if (slSuspendCount > 0) throw EqmSortedListException(SqmFindWhileSuspended);
    int32_t low = 0, high = blCount - 1;
    while (low <= high)
    {
        // The unsigned sum cannot overflow, as a signed one could for large indexes.
        int32_t probe = int32_t((uint32_t(low) + uint32_t(high)) >> 1);
        int8_t c = Compare(blList[probe], aItem);
        if (c < 0)
            low = probe + 1;
        else if (c > 0)
            high = probe - 1;
        else
        {
            aIndex = probe;
            return true;
        }
    }
    aIndex = low;
    return false;
}

int32_t TqmSortedList::IndexOf(void* aItem)
{
    int32_t i;
    return Find(aItem, i) ? i : -1;
}

// While suspended, entries are appended without a search, so duplicates are accepted and the
// returned index holds only until the sort. Otherwise an item already present yields its existing
// index, and aData is not stored.
int32_t TqmSortedList::DoAdd(void* aItem, void* aData)
{
    if (slSuspendCount > 0)
    {
        InsertEntry(blCount, aItem, aData);
        slModified = true;
        return blCount - 1;
    }
    int32_t i;
    if (Find(aItem, i)) return i;
    InsertEntry(i, aItem, aData);
    return i;
}

int32_t TqmSortedList::Add(void* aItem)
{
    return DoAdd(aItem, nullptr);
}

int32_t TqmSortedList::AddData(void* aItem, void* aData)
{
    return DoAdd(aItem, aData);
}

void TqmSortedList::SuspendSorting()
{
    ++slSuspendCount;
}

// Calls nest, and only the one that brings the count back to 0 sorts, provided something was added
// meanwhile. A call without a matching suspend is ignored. Sorting uses the same Compare as Find,
// so later searches agree with the order.
void TqmSortedList::ResumeSorting()
{
    if (slSuspendCount <= 0) return;
    if (--slSuspendCount == 0 && slModified)
    {
        slModified = false;
        if (blCount > 1 && qmListQuickSortBy(blList, blUseData ? blData : nullptr, 0, blCount - 1,
                                             [this](void* a, void* b) { return int(Compare(a, b)); }))
            ++blGeneration;
    }
}

// ---------------------------------------------------------------------------------------------------
// Shared lists

TqmListSyncAccess::TqmListSyncAccess(TqmWriteableList* aList) : lsaList(aList) {}

// The wrapper owns the list passed to its constructor.
TqmListSyncAccess::~TqmListSyncAccess()
{
    qmFreeAndNil(lsaList);
}

// Reading falls back to exclusive access unless a derived class offers a shared one, as the portal
// does.
TqmWriteableList* TqmListSyncAccess::BeginRead()
{
    return BeginWrite();
}

void TqmListSyncAccess::EndRead()
{
    EndWrite();
}

namespace
{

// Runs aWork between BeginWrite and EndWrite, and ends the access before an exception travels on.
// The result is kept in a variable, so aWork must return a value; callers with nothing to report
// return 0.
template <class F> auto Writing(TqmListSyncAccess& aAccess, F&& aWork)
{
    TqmWriteableList* list = aAccess.BeginWrite();
    try
    {
        auto result = aWork(list);
        aAccess.EndWrite();
        return result;
    }
    catch (...)
    {
        aAccess.EndWrite();
        throw;
    }
}

} // namespace

// The index describes the list at the moment of adding; once the access ends, other threads may
// shift it.
int32_t TqmListSyncAccess::Add(void* aItem)
{
    return Writing(*this, [&](TqmWriteableList* l) { return l->Add(aItem); });
}

int32_t TqmListSyncAccess::AddData(void* aItem, void* aData)
{
    return Writing(*this, [&](TqmWriteableList* l) { return l->AddData(aItem, aData); });
}

// Only this list is guarded here; the caller must keep aList unchanged during the copy.
void TqmListSyncAccess::AddList(TqmBaseList* aList)
{
    Writing(*this,
            [&](TqmWriteableList* l)
            {
                l->AddList(aList);
                return 0;
            });
}

// Takes write access to this list first, then read access to aList, and holds both for the copy.
// The inner handler ends the read access before Writing ends the outer one.
void TqmListSyncAccess::AddList(TqmListSyncAccess* aList)
{
    if (!aList) return;
    Writing(*this,
            [&](TqmWriteableList* l)
            {
                TqmWriteableList* source = aList->BeginRead();
                try
                {
                    l->AddList(source);
                }
                catch (...)
                {
                    aList->EndRead();
                    throw;
                }
                aList->EndRead();
                return 0;
            });
}

bool TqmListSyncAccess::Remove(void* aItem)
{
    return Writing(*this, [&](TqmWriteableList* l) { return l->Remove(aItem) >= 0; });
}

void* TqmListSyncAccess::Release(void* aItem)
{
    return Writing(*this, [&](TqmWriteableList* l) { return l->Release(aItem); });
}

void TqmListSyncAccess::Clear()
{
    Writing(*this,
            [&](TqmWriteableList* l)
            {
                l->Clear();
                return 0;
            });
}

// A snapshot: the count may have changed by the time the caller uses it.
int32_t TqmListSyncAccess::Count()
{
    TqmWriteableList* list = BeginRead();
    int32_t n = list->Count();
    EndRead();
    return n;
}

TqmListPortal::TqmListPortal(TqmWriteableList* aList)
    : TqmListSyncAccess(aList), lptPortal(qmNew<TqmInternalReadWritePortal>())
{
}

// Runs before the base destructor, so the portal is gone before the list is; no access may be open
// by then.
TqmListPortal::~TqmListPortal()
{
    qmFreeAndNil(lptPortal);
}

TqmWriteableList* TqmListPortal::BeginRead()
{
    lptPortal->BeginRead();
    return lsaList;
}

void TqmListPortal::EndRead()
{
    lptPortal->EndRead();
}

TqmWriteableList* TqmListPortal::BeginWrite()
{
    lptPortal->BeginWrite();
    return lsaList;
}

void TqmListPortal::EndWrite()
{
    lptPortal->EndWrite();
}

TqmListPadlock::TqmListPadlock(TqmWriteableList* aList)
    : TqmListSyncAccess(aList), lplPadlock(qmNew<TqmPadlock>(false))
{
}

TqmListPadlock::~TqmListPadlock()
{
    qmFreeAndNil(lplPadlock);
}

// Reads arrive here as well through the base BeginRead, so readers exclude each other too.
TqmWriteableList* TqmListPadlock::BeginWrite()
{
    lplPadlock->Lock();
    return lsaList;
}

void TqmListPadlock::EndWrite()
{
    lplPadlock->Unlock();
}

// ---------------------------------------------------------------------------------------------------
// String lists

int qmCompareStrOrdinal(std::u16string_view a, std::u16string_view b)
{
    // Reduces the result to -1, 0 or 1.
    int r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Folds only a to z to upper case, so "ab" sorts before "AC", while other letters that differ in
// case stay different. When one text is the beginning of the other, the shorter comes first.
int qmCompareTextOrdinal(std::u16string_view a, std::u16string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
    {
        char16_t ca = a[i], cb = b[i];
        if (ca >= u'a' && ca <= u'z') ca = char16_t(ca - 32);
        if (cb >= u'a' && cb <= u'z') cb = char16_t(cb - 32);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

TqmFastStringList::TqmFastStringList(TDuplicates aDups) : TStringList(aDups, true, false) {}

// With aFreeObjects the stored objects must be TqmObject instances owned by nobody else. Each slot
// is set to nil before its object is destroyed, so the list never shows a dead one.
void TqmFastStringList::Clear(bool aFreeObjects)
{
    if (aFreeObjects)
    {
        for (int i = 0; i < Count(); ++i)
        {
            auto* object = static_cast<TqmObject*>(GetObject(i));
            PutObject(i, nullptr);
            qmFree(object);
        }
    }
    TStringList::Clear();
}

// Follows the case setting at each call, so changing it on a filled list changes the order that
// searches expect.
int TqmFastStringList::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
    return CaseSensitive() ? qmCompareStrOrdinal(a, b) : qmCompareTextOrdinal(a, b);
}

TqmFastStringListCS::TqmFastStringListCS()
{
    // Keeps the flag in step with CompareStrings below, which does not consult it.
    SetCaseSensitive(true);
}

TqmFastStringListCS::TqmFastStringListCS(TDuplicates aDups) : TqmFastStringList(aDups)
{
    SetCaseSensitive(true);
}

int TqmFastStringListCS::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
    return qmCompareStrOrdinal(a, b);
}

int TqmFastStringListIC::CompareStrings(std::u16string_view a, std::u16string_view b) const
{
    return qmCompareTextOrdinal(a, b);
}

} // namespace qm
