#pragma once
// Doubly linked lists whose links live in the items: a head and a tail variable of the owner, and a
// previous and a next field in every item, named by member pointers. The owner's lock guards them;
// these routines take none.
//
//   qmListAppend<&TItem::Prev, &TItem::Next>(head, tail, item);
//   qmListUnlink<&TItem::Prev, &TItem::Next>(head, tail, item);

namespace qm
{

// Appends aItem (linked in no list) at the tail.
template <auto Prev, auto Next, class T, class U> void qmListAppend(T*& aHead, T*& aTail, U* aItem)
{
    aItem->*Prev = aTail;
    aItem->*Next = nullptr;
    if (aTail)
        aTail->*Next = aItem;
    else
        aHead = aItem;
    aTail = aItem;
}

// True when aItem is in the list of that head (its links say so).
template <auto Prev, auto Next, class T, class U> bool qmListContains(T* aHead, U* aItem)
{
    return aItem->*Prev != nullptr || aHead == aItem;
}

// Takes aItem out of the list and clears its links; an item in no list is left alone.
template <auto Prev, auto Next, class T, class U> void qmListUnlink(T*& aHead, T*& aTail, U* aItem)
{
    if (!qmListContains<Prev, Next>(aHead, aItem)) return;
    T* prev = aItem->*Prev;
    T* next = aItem->*Next;
    if (prev)
        prev->*Next = next;
    else
        aHead = next;
    if (next)
        next->*Prev = prev;
    else
        aTail = prev;
    aItem->*Prev = nullptr;
    aItem->*Next = nullptr;
}

} // namespace qm
