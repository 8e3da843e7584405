#pragma once
// 32-bit handles for objects and blocks whose identity travels as a 32-bit value (object ids, mapable
// block handles, cookies). A handle is never 0 and is not handed out again until the 32-bit counter
// wraps, so a stale handle finds nothing instead of a newer object.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qm
{

class TqmHandleTable
{
  public:
    TqmHandleTable() = default;
    TqmHandleTable(const TqmHandleTable&) = delete;
    TqmHandleTable& operator=(const TqmHandleTable&) = delete;

    // New handle for aObject (which must not be nil). Raises the out-of-memory error when every
    // 32-bit value is in use.
    uint32_t Add(void* aObject);
    // The object of a live handle, nil for 0, a removed or an unknown handle.
    void* Lookup(uint32_t aHandle) const;
    // Removes a live handle and returns its object; nil when the handle is not live.
    void* Remove(uint32_t aHandle);
    size_t Count() const;

  private:
    mutable std::shared_mutex fLock;
    std::unordered_map<uint32_t, void*> fEntries;
    uint32_t fLast = 0;
};

// Typed face of the table.
template <class T> class TqmHandleTableOf
{
  public:
    uint32_t Add(T* aObject) { return fTable.Add(aObject); }
    T* Lookup(uint32_t aHandle) const { return static_cast<T*>(fTable.Lookup(aHandle)); }
    T* Remove(uint32_t aHandle) { return static_cast<T*>(fTable.Remove(aHandle)); }
    size_t Count() const { return fTable.Count(); }

  private:
    TqmHandleTable fTable;
};

} // namespace qm
