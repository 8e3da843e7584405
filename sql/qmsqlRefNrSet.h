#pragma once
// Sets of 64-bit record references, as a full-text search combines them: a hash of 16381 buckets
// whose entries are carved from 1024-entry pages of a pool, so that adding a reference costs one pool
// slot and no allocation of its own. Removed entries stay in the pool until the set is cleared or
// freed. A set belongs to one thread.

#include "foundation/qmllMemoryManager.h"

#include <array>
#include <cstdint>
#include <functional>

namespace qm
{

struct TRefPoolEntry
{
    int64_t Ref = 0;
    TRefPoolEntry* Next = nullptr;
};
using PRefPoolEntry = TRefPoolEntry*;

inline constexpr int32_t qmRefPoolPageEntries = 1024;
inline constexpr int32_t qmRefNrHashSize = 16381;

struct TRefPoolPage
{
    TRefPoolPage* Next = nullptr;
    TRefPoolEntry Entries[qmRefPoolPageEntries];
};

class TqmSqlRefNrPool : public TqmObject
{
  public:
    TqmSqlRefNrPool() = default;
    ~TqmSqlRefNrPool() override;
    TqmSqlRefNrPool(const TqmSqlRefNrPool&) = delete;
    TqmSqlRefNrPool& operator=(const TqmSqlRefNrPool&) = delete;

    // The next free entry; a full page starts a new one.
    PRefPoolEntry Alloc();

    TRefPoolPage* FirstPage = nullptr;
    TRefPoolPage* CurPage = nullptr;
    int32_t SlotPtr = qmRefPoolPageEntries;
};

// Called once per reference.
using TqmSqlRefNrSetIterator = std::function<void(int64_t RefNr, void* UserData)>;

class TqmSqlRefNrSet : public TqmObject
{
  public:
    TqmSqlRefNrSet();
    ~TqmSqlRefNrSet() override;
    TqmSqlRefNrSet(const TqmSqlRefNrSet&) = delete;
    TqmSqlRefNrSet& operator=(const TqmSqlRefNrSet&) = delete;

    void Clear();
    // Nothing when the reference is there already.
    void Add(int64_t RefNr);
    void Add(const TqmSqlRefNrSet& Source);
    bool Exists(int64_t RefNr) const;
    // Bucket by bucket, each from its front.
    void Iterate(const TqmSqlRefNrSetIterator& Iterator, void* UserData) const;
    // Negative False: keeps what Source holds too; True: drops what Source holds.
    void Intersect(const TqmSqlRefNrSet& Source, bool Negative);
    int64_t Count() const;

  private:
    static int32_t Bucket(int64_t RefNr);

    std::array<PRefPoolEntry, qmRefNrHashSize> EntryHash{};
    TqmSqlRefNrPool* EntryPool;
};

} // namespace qm
