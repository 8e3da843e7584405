#pragma once
// The engine's pointer lists: a plain list with an optional parallel array of data pointers, a list
// kept in order by a virtual comparison whose ordering can be suspended during bulk loads, wrappers
// that guard a list with a padlock or a reader/writer portal, and string lists with fast ordinal
// comparisons. Every change bumps a generation counter, so that holders of an index or an iteration
// can tell that the list changed underneath them.
//
// The lists are not thread-safe; shared lists are wrapped (TqmListPadlock, TqmListPortal).

#include "foundation/qmllException.h"
#include "foundation/qmllMemoryManager.h"
#include "platform/StringList.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace qm
{

class TqmPadlock;
class TqmInternalReadWritePortal;

QM_DECLARE_EXCEPTION(EqmBaseListException, EqmBaseException)
QM_DECLARE_EXCEPTION(EqmWriteableListException, EqmBaseListException)
QM_DECLARE_EXCEPTION(EqmSortedListException, EqmWriteableListException)

// Messages of the list errors (EListError), formatted with the offending value.
inline constexpr char16_t SqmListIndexError[] = u"リストのインデックスが範囲を超えています (%d)";
inline constexpr char16_t SqmListCapacityError[] = u"リストの容量が超えました (%d)";
inline constexpr char16_t SqmListCountError[] = u"リストの個数を超えました (%d)";
inline constexpr char16_t SqmFindWhileSuspended[] = u"Find is not supported while sorting is suspended.";

// Largest count and capacity of a list.
inline constexpr int32_t qmMaxListSize = 0x7FFFFFF;

// Plain comparison of two list items: negative, zero or positive.
using TqmListSortCompare = int (*)(void* aItem1, void* aItem2);

// Partition sort of aItems[l..r] with aData (may be nil) kept parallel. aCompare(a, b) answers
// negative, zero or positive. Recurses into the smaller part only, so the stack depth stays
// logarithmic whatever the input. True when any entries were swapped (a swap of an entry with
// itself counts).
template <class C> bool qmListQuickSortBy(void** aItems, void** aData, int32_t l, int32_t r, C&& aCompare)
{
    bool swapped = false;
    while (l < r)
    {
        int32_t i = l, j = r;
        int32_t p = int32_t((uint32_t(l) + uint32_t(r)) >> 1);
        do
        {
            while (aCompare(aItems[i], aItems[p]) < 0)
                ++i;
            while (aCompare(aItems[j], aItems[p]) > 0)
                --j;
            if (i <= j)
            {
                std::swap(aItems[i], aItems[j]);
                if (aData) std::swap(aData[i], aData[j]);
                swapped = true;
                // The pivot is compared by position, so it follows its entry.
                if (p == j)
                    p = i;
                else if (p == i)
                    p = j;
                ++i;
                --j;
            }
        } while (i <= j);
        // [l, j] and [i, r] remain; the smaller one by recursion, the larger one by the loop.
        if (j - l < r - i)
        {
            if (l < j) swapped |= qmListQuickSortBy(aItems, aData, l, j, aCompare);
            l = i;
        }
        else
        {
            if (i < r) swapped |= qmListQuickSortBy(aItems, aData, i, r, aCompare);
            r = j;
        }
    }
    return swapped;
}

// The same with a plain comparison function.
bool qmListQuickSort(void** aItems, void** aData, int32_t l, int32_t r, TqmListSortCompare aCompare);

// ---------------------------------------------------------------------------------------------------

class TqmBaseList : public TqmObject
{
  public:
    int32_t Count() const { return blCount; }
    int32_t Capacity() const { return blCapacity; }
    void** List() const { return blList; }
    // Nil when the list keeps no data.
    void** Data() const { return blData; }
    uint32_t Generation() const { return blGeneration; }
    bool UseData() const { return blUseData; }
    bool FreeDataObjects() const { return blFreeDataObjects; }

    // The item at aIndex; outside 0..Count-1 the index error.
    void* blGet(int32_t aIndex) const;
    void* Items(int32_t aIndex) const { return blGet(aIndex); }
    // Nil for an empty list.
    void* First() const { return blCount > 0 ? blList[0] : nullptr; }
    void* Last() const { return blCount > 0 ? blList[blCount - 1] : nullptr; }

    virtual int32_t IndexOf(void* aItem) = 0;

  protected:
    TqmBaseList() = default;

    // Raises EListError with the message formatted with aData.
    [[noreturn]] virtual void Error(const char16_t* aMessage, int32_t aData) const;
    void CheckIndex(int32_t aIndex) const
    {
        if (aIndex < 0 || aIndex >= blCount) Error(SqmListIndexError, aIndex);
    }

    void** blList = nullptr;
    bool blUseData = false;
    // Data pointers are TqmObject instances owned by the list (only with blUseData).
    bool blFreeDataObjects = false;
    void** blData = nullptr;
    int32_t blCount = 0;
    int32_t blCapacity = 0;
    uint32_t blGeneration = 0;
};

class TqmWriteableList : public TqmBaseList
{
  public:
    // A negative capacity is taken as 0; a positive one is allocated at once.
    TqmWriteableList(int32_t aInitCapacity, bool aUseData, bool aFreeDataObjects);
    ~TqmWriteableList() override;

    virtual int32_t Add(void* aItem) = 0;
    virtual int32_t AddData(void* aItem, void* aData) = 0;
    // Appends every entry of aList in order, with its data when both lists keep data and aList does
    // not own its data objects.
    void AddList(TqmBaseList* aList);
    // Removes the entry; an owned data object is destroyed.
    void Delete(int32_t aIndex);
    // Removes the entry without destroying anything; answers its data pointer (nil without data).
    void* Release(int32_t aIndex);
    // By item: nil when not found.
    void* Release(void* aItem);
    // The former index, -1 when not found.
    int32_t Remove(void* aItem);
    // Destroys owned data objects, empties the list and returns to the initial capacity.
    void Clear();

    int32_t Capacity() const { return blCapacity; }
    void SetCapacity(int32_t aValue);

  protected:
    void Grow();
    void DeleteEntry(int32_t aIndex);
    // Opens a gap at aIndex (0..Count) and stores the entry there.
    void InsertEntry(int32_t aIndex, void* aItem, void* aData);
    void FreeDataObject(void* aData);

    int32_t wlInitCapacity = 0;
};

class TqmList : public TqmWriteableList
{
  public:
    explicit TqmList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
        : TqmWriteableList(aInitCapacity, aUseData, aFreeDataObjects)
    {
    }

    int32_t Add(void* aItem) override;
    int32_t AddData(void* aItem, void* aData) override;
    // 0 <= aIndex <= Count.
    void Insert(int32_t aIndex, void* aItem);
    void InsertData(int32_t aIndex, void* aItem, void* aData);
    // False for equal indexes; True when either the items or the data differed.
    bool Exchange(int32_t aIndex1, int32_t aIndex2);
    int32_t IndexOf(void* aItem) override;
    // -1 on a list without data.
    int32_t IndexOfData(void* aData);
    void liPut(int32_t aIndex, void* aItem);
    void SetCount(int32_t aValue);
    // aNewIndex must lie inside the list.
    void Move(int32_t aCurIndex, int32_t aNewIndex);
    // Removes every nil item.
    void Pack();
    void Sort(TqmListSortCompare aCompare);
};

class TqmSortedList : public TqmWriteableList
{
  public:
    explicit TqmSortedList(int32_t aInitCapacity = 0, bool aUseData = false, bool aFreeDataObjects = false)
        : TqmWriteableList(aInitCapacity, aUseData, aFreeDataObjects)
    {
    }

    // In order; an item already present is not added again (its index is answered and its data
    // left alone). While sorting is suspended the item is appended.
    int32_t Add(void* aItem) override;
    int32_t AddData(void* aItem, void* aData) override;
    // Binary search; without a match aIndex is the insertion point. Refused while suspended.
    bool Find(void* aItem, int32_t& aIndex);
    int32_t IndexOf(void* aItem) override;
    void SuspendSorting();
    // The last resume re-sorts the list when items were appended meanwhile.
    void ResumeSorting();
    bool SortingSuspended() const { return slSuspendCount > 0; }

  protected:
    // List item against searched item: -1, 0 or 1; by default the addresses compared unsigned.
    virtual int8_t Compare(void* aListItem, void* aItem);

  private:
    int32_t DoAdd(void* aItem, void* aData);

    int32_t slSuspendCount = 0;
    bool slModified = false;
};

// ---------------------------------------------------------------------------------------------------
// Shared lists. Each operation runs between BeginWrite and EndWrite (Count between BeginRead and
// EndRead); a thread holding an access may call further operations of the same wrapper.

class TqmListSyncAccess : public TqmObject
{
  public:
    // Takes ownership of aList.
    explicit TqmListSyncAccess(TqmWriteableList* aList);
    ~TqmListSyncAccess() override;

    int32_t Add(void* aItem);
    int32_t AddData(void* aItem, void* aData);
    void AddList(TqmBaseList* aList);
    // Reads aList under its own read access.
    void AddList(TqmListSyncAccess* aList);
    bool Remove(void* aItem);
    void* Release(void* aItem);
    void Clear();
    int32_t Count();

    virtual TqmWriteableList* BeginRead();
    virtual void EndRead();
    virtual TqmWriteableList* BeginWrite() = 0;
    virtual void EndWrite() = 0;

  protected:
    TqmWriteableList* lsaList;
};

class TqmListPortal : public TqmListSyncAccess
{
  public:
    explicit TqmListPortal(TqmWriteableList* aList);
    ~TqmListPortal() override;

    TqmWriteableList* BeginRead() override;
    void EndRead() override;
    TqmWriteableList* BeginWrite() override;
    void EndWrite() override;

  private:
    TqmInternalReadWritePortal* lptPortal;
};

class TqmListPadlock : public TqmListSyncAccess
{
  public:
    explicit TqmListPadlock(TqmWriteableList* aList);
    ~TqmListPadlock() override;

    TqmWriteableList* BeginWrite() override;
    void EndWrite() override;

  private:
    TqmPadlock* lplPadlock;
};

// ---------------------------------------------------------------------------------------------------
// String lists with ordinal comparisons that do not depend on the locale.

// UTF-16 code unit by code unit.
int qmCompareStrOrdinal(std::u16string_view a, std::u16string_view b);
// The same with only the ASCII letters folded.
int qmCompareTextOrdinal(std::u16string_view a, std::u16string_view b);
// qmCompareTextOrdinal as the order of an ordered container.
struct TqmTextOrdinalLess
{
    bool operator()(std::u16string_view a, std::u16string_view b) const
    {
        return qmCompareTextOrdinal(a, b) < 0;
    }
};

class TqmFastStringList : public TStringList
{
  public:
    TqmFastStringList() = default;
    // Sorted, with the given duplicates policy.
    explicit TqmFastStringList(TDuplicates aDups);
    static TqmFastStringList* CreateSorted(TDuplicates aDups) { return new TqmFastStringList(aDups); }

    using TStringList::Clear;
    // With aFreeObjects the attached objects (TqmObject instances) are destroyed first.
    void Clear(bool aFreeObjects);

    int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

class TqmFastStringListCS : public TqmFastStringList
{
  public:
    TqmFastStringListCS();
    explicit TqmFastStringListCS(TDuplicates aDups);
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

class TqmFastStringListIC : public TqmFastStringList
{
  public:
    TqmFastStringListIC() = default;
    explicit TqmFastStringListIC(TDuplicates aDups) : TqmFastStringList(aDups) {}
    int CompareStrings(std::u16string_view a, std::u16string_view b) const override;
};

} // namespace qm
