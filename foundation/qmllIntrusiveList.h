#pragma once
// Doubly linked lists whose links live in the items: a head and a tail variable of the owner, and a
// previous and a next field in every item, named by member pointers. The owner's lock guards them;
// these routines take none.
//
//   qmListAppend<&TItem::Prev, &TItem::Next>(head, tail, item);
//   qmListUnlink<&TItem::Prev, &TItem::Next>(head, tail, item);
//
// An item that stands in one of several lists of a kind at a time (a list per state) keeps an array of
// links; the slot names the list: qmListAppend<&TItem::Prevs, &TItem::Nexts>(head, tail, item, slot).

#include <cstddef>
#include <type_traits>

namespace qm
{

namespace listDetail
{

// The link fields of an item: a member, or one slot of a member array.
template <auto Link, class U> inline auto& Field(U* aItem, size_t aSlot)
{
    if constexpr (std::is_array_v<std::remove_reference_t<decltype(aItem->*Link)>>)
        return (aItem->*Link)[aSlot];
    else
        return aItem->*Link;
}

template <auto Prev, auto Next, class T, class U> void Append(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    Field<Prev>(aItem, aSlot) = aTail;
    Field<Next>(aItem, aSlot) = nullptr;
    if (aTail)
        Field<Next>(aTail, aSlot) = aItem;
    else
        aHead = aItem;
    aTail = aItem;
}

template <auto Prev, auto Next, class T, class U> void Prepend(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    Field<Prev>(aItem, aSlot) = nullptr;
    Field<Next>(aItem, aSlot) = aHead;
    if (aHead)
        Field<Prev>(aHead, aSlot) = aItem;
    else
        aTail = aItem;
    aHead = aItem;
}

template <auto Prev, auto Next, class T, class U> bool Contains(T* aHead, U* aItem, size_t aSlot)
{
    return Field<Prev>(aItem, aSlot) != nullptr || aHead == aItem;
}

template <auto Prev, auto Next, class T, class U> void Unlink(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    if (!Contains<Prev, Next>(aHead, aItem, aSlot)) return;
    T* prev = Field<Prev>(aItem, aSlot);
    T* next = Field<Next>(aItem, aSlot);
    if (prev)
        Field<Next>(prev, aSlot) = next;
    else
        aHead = next;
    if (next)
        Field<Prev>(next, aSlot) = prev;
    else
        aTail = prev;
    Field<Prev>(aItem, aSlot) = nullptr;
    Field<Next>(aItem, aSlot) = nullptr;
}

} // namespace listDetail

// Appends aItem (linked in no list) at the tail.
template <auto Prev, auto Next, class T, class U> void qmListAppend(T*& aHead, T*& aTail, U* aItem)
{
    listDetail::Append<Prev, Next>(aHead, aTail, aItem, 0);
}
template <auto Prev, auto Next, class T, class U>
void qmListAppend(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    listDetail::Append<Prev, Next>(aHead, aTail, aItem, aSlot);
}

// Puts aItem (linked in no list) at the head.
template <auto Prev, auto Next, class T, class U>
void qmListPrepend(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    listDetail::Prepend<Prev, Next>(aHead, aTail, aItem, aSlot);
}

// True when aItem is in the list of that head (its links say so).
template <auto Prev, auto Next, class T, class U> bool qmListContains(T* aHead, U* aItem)
{
    return listDetail::Contains<Prev, Next>(aHead, aItem, 0);
}

// Takes aItem out of the list and clears its links; an item in no list is left alone.
template <auto Prev, auto Next, class T, class U> void qmListUnlink(T*& aHead, T*& aTail, U* aItem)
{
    listDetail::Unlink<Prev, Next>(aHead, aTail, aItem, 0);
}
template <auto Prev, auto Next, class T, class U>
void qmListUnlink(T*& aHead, T*& aTail, U* aItem, size_t aSlot)
{
    listDetail::Unlink<Prev, Next>(aHead, aTail, aItem, aSlot);
}

} // namespace qm
