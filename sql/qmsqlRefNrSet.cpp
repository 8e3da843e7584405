/*
 * Hashes references into buckets of linked entries that the set's pool hands out. The pool frees
 * whole pages only, so unlinking an entry does not return its slot. Adding, intersecting and
 * counting all work by walking the bucket chains.
 */
#include "sql/qmsqlRefNrSet.h"

namespace qm
{

// Each page's Next leads to the page made before it, so starting at CurPage reaches them all.
TqmSqlRefNrPool::~TqmSqlRefNrPool()
{
    while (TRefPoolPage* page = CurPage)
    {
        CurPage = page->Next;
        delete page;
    }
    FirstPage = nullptr;
}

PRefPoolEntry TqmSqlRefNrPool::Alloc()
{
    // SlotPtr starts at the page size, so the first call takes this branch and creates the first
    // page.
    if (SlotPtr >= qmRefPoolPageEntries)
    {
        auto* page = new TRefPoolPage;
        page->Next = CurPage;
        if (!FirstPage) FirstPage = page;
        CurPage = page;
        SlotPtr = 0;
    }
    return &CurPage->Entries[SlotPtr++];
}

TqmSqlRefNrSet::TqmSqlRefNrSet() : EntryPool(qmNew<TqmSqlRefNrPool>()) {}

TqmSqlRefNrSet::~TqmSqlRefNrSet()
{
    qmFree(EntryPool);
}

int32_t TqmSqlRefNrSet::Bucket(int64_t RefNr)
{
    const int64_t bucket = RefNr % qmRefNrHashSize;
    // The remainder takes the sign of RefNr: -1 gives -1, which becomes bucket 16380.
    return int32_t(bucket < 0 ? bucket + qmRefNrHashSize : bucket);
}

void TqmSqlRefNrSet::Clear()
{
    TqmSqlRefNrPool* fresh = qmNew<TqmSqlRefNrPool>();
    qmFree(EntryPool);
    EntryPool = fresh;
    // The old heads point into the pages just freed.
    EntryHash.fill(nullptr);
}

void TqmSqlRefNrSet::Add(int64_t RefNr)
{
    PRefPoolEntry& head = EntryHash[size_t(Bucket(RefNr))];
    for (PRefPoolEntry entry = head; entry; entry = entry->Next)
        if (entry->Ref == RefNr) return;
    PRefPoolEntry entry = EntryPool->Alloc();
    entry->Ref = RefNr;
    entry->Next = head;
    head = entry;
}

void TqmSqlRefNrSet::Add(const TqmSqlRefNrSet& Source)
{
    if (&Source == this) return;
    for (PRefPoolEntry head : Source.EntryHash)
        for (PRefPoolEntry entry = head; entry; entry = entry->Next)
            Add(entry->Ref);
}

bool TqmSqlRefNrSet::Exists(int64_t RefNr) const
{
    for (PRefPoolEntry entry = EntryHash[size_t(Bucket(RefNr))]; entry; entry = entry->Next)
        if (entry->Ref == RefNr) return true;
    return false;
}

// The callback must not clear the set, because entry->Next is read after it returns.
void TqmSqlRefNrSet::Iterate(const TqmSqlRefNrSetIterator& Iterator, void* UserData) const
{
    for (PRefPoolEntry head : EntryHash)
        for (PRefPoolEntry entry = head; entry; entry = entry->Next)
            Iterator(entry->Ref, UserData);
}

void TqmSqlRefNrSet::Intersect(const TqmSqlRefNrSet& Source, bool Negative)
{
    if (&Source == this)
    {
        if (Negative) EntryHash.fill(nullptr);
        return;
    }
    for (PRefPoolEntry& head : EntryHash)
    {
        // link addresses the pointer that leads to the current entry, be it the head or a Next, so
        // unlinking needs no special case for the front.
        PRefPoolEntry* link = &head;
        while (PRefPoolEntry entry = *link)
        {
            // With {1, 2, 3} and a Source of {2, 3, 4}, Negative false leaves {2, 3} and true
            // leaves {1}.
            if (Source.Exists(entry->Ref) == Negative)
                *link = entry->Next;
            else
                link = &entry->Next;
        }
    }
}

// No running count is kept, so each call walks every bucket.
int64_t TqmSqlRefNrSet::Count() const
{
    int64_t count = 0;
    for (PRefPoolEntry head : EntryHash)
        for (PRefPoolEntry entry = head; entry; entry = entry->Next)
            ++count;
    return count;
}

} // namespace qm
