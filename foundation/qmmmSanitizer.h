#pragma once
// Sanitizer support for the engine's own memory manager. The manager hands out memory that the
// sanitizers do not know as heap, so it poisons what is free or unallocated by hand, and its
// lock-free lists read links that another thread may be reusing at that very moment (the swap that
// follows fails then); those reads are kept out of the sanitizers' sight.

#include "foundation/qmllLockedFuncs.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_MM_ASAN 1
#define QM_MM_POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define QM_MM_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
#else
#define QM_MM_ASAN 0
#define QM_MM_POISON(addr, size) ((void)(addr), (void)(size))
#define QM_MM_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

#if defined(__SANITIZE_THREAD__)
#define QM_MM_TSAN 1
#else
#define QM_MM_TSAN 0
#endif

#if QM_MM_ASAN || QM_MM_TSAN
// Not inlined, so that the attribute holds wherever the function is called from.
#define QM_MM_UNCHECKED inline __attribute__((no_sanitize("address", "thread"), noinline))
#else
#define QM_MM_UNCHECKED inline
#endif

#if QM_MM_ASAN
// Functions that write links into memory the manager keeps poisoned.
#define QM_MM_NO_ASAN __attribute__((no_sanitize("address")))
#else
#define QM_MM_NO_ASAN
#endif

namespace qm
{

// Links of free entries: another thread may be reusing the entry at that moment (a stale pop,
// whose swap then fails), and the entry itself may be poisoned.
QM_MM_UNCHECKED TqmListEntry* qmReadListLink(TqmListEntry* entry)
{
    return __atomic_load_n(&entry->leNext, __ATOMIC_RELAXED);
}

QM_MM_UNCHECKED void qmWriteListLink(TqmListEntry* entry, TqmListEntry* next)
{
    __atomic_store_n(&entry->leNext, next, __ATOMIC_RELAXED);
}

} // namespace qm
