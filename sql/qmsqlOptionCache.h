#pragma once
// The effective options a statement reads on every run, looked up by name once: a lookup walks the
// statement's option parents (database, folder, session, engine) under their locks. The values stand
// while no object's options change (TqmExtendableServerObject::esoOptionsGeneration).
//
// Used by the one thread that runs the statement.

#include "server/qmsdServerEngineObjects.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlOptionCache
{
  public:
    // The result and value aLookup(aName, value) gave for aName while no option changed since.
    template <class F> uint32_t Get(const std::u16string& aName, std::u16string& aValue, F&& aLookup)
    {
        // Read before the lookup: a change during it moves the count past the one stored.
        const uint64_t generation = TqmExtendableServerObject::esoOptionsGeneration();
        if (generation != fGeneration)
        {
            fEntries.clear();
            fGeneration = generation;
        }
        // The length first, then the characters without the ordering compare a string compare makes.
        for (const TEntry& entry : fEntries)
            if (entry.Name.size() == aName.size() &&
                std::char_traits<char16_t>::compare(entry.Name.data(), aName.data(), aName.size()) == 0)
            {
                aValue = entry.Value;
                return entry.Result;
            }
        aValue.clear();
        const uint32_t result = aLookup(aName, aValue);
        fEntries.push_back({aName, aValue, result});
        return result;
    }
    void Clear()
    {
        fEntries.clear();
        fGeneration = uint64_t(-1);
    }

  private:
    struct TEntry
    {
        std::u16string Name;
        std::u16string Value;
        uint32_t Result;
    };
    uint64_t fGeneration = uint64_t(-1);
    std::vector<TEntry> fEntries;
};

} // namespace qm
