/*
 * Hands out 32-bit numbers for pointers it does not own and finds or removes them again; lookups
 * share the lock, changes hold it alone.
 */
#include "foundation/qmllHandleTable.h"

#include "foundation/qmllMemoryManager.h"

namespace qm
{

uint32_t TqmHandleTable::Add(void* aObject)
{
    if (!aObject) qmRaiseInvalidPointer();
    std::unique_lock lock(fLock);
    // Keeps a nonzero value free, so the search below ends. After 0xFFFFFFFF the counter wraps to
    // 0, which is skipped, and 1 is tried.
    if (fEntries.size() >= UINT32_MAX - 1) qmRaiseOutOfMemory();
    // Skip 0 and values still in use after a wrap.
    do
        ++fLast;
    while (fLast == 0 || fEntries.count(fLast));
    fEntries.emplace(fLast, aObject);
    return fLast;
}

void* TqmHandleTable::Lookup(uint32_t aHandle) const
{
    std::shared_lock lock(fLock);
    auto it = fEntries.find(aHandle);
    return it == fEntries.end() ? nullptr : it->second;
}

void* TqmHandleTable::Remove(uint32_t aHandle)
{
    std::unique_lock lock(fLock);
    auto it = fEntries.find(aHandle);
    if (it == fEntries.end()) return nullptr;
    void* object = it->second;
    fEntries.erase(it);
    return object;
}

size_t TqmHandleTable::Count() const
{
    std::shared_lock lock(fLock);
    return fEntries.size();
}

} // namespace qm
