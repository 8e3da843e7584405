#pragma once
// The values a DISTINCT aggregate has already seen: a hash set of copies, compared as the engine
// compares values (texts by the list's locale). The table grows with its contents, so that every
// value costs one hash and a short probe however many distinct values a group holds.

#include "platform/Variant.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmLocaleDescriptor;

class TqmSqlUniqueVariantList
{
  public:
    explicit TqmSqlUniqueVariantList(TqmLocaleDescriptor* aLocaleDesc);

    // True when the value was new and is now kept.
    bool AddValue(const Variant& aValue);
    void Clear();
    size_t Count() const { return fCount; }

  private:
    struct TEntry
    {
        uint32_t Hash = 0;
        bool Used = false;
        Variant Value;
    };
    uint32_t Hash(const Variant& aValue) const;
    bool Same(const Variant& a, const Variant& b) const;
    void Grow();

    TqmLocaleDescriptor* FLocaleDesc; // not owned
    uint32_t fLcid = 0;
    uint32_t fFlags = 0;
    std::vector<TEntry> fEntries; // open addressing, a power of two in size
    size_t fCount = 0;
};

} // namespace qm
