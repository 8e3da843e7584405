#pragma once
// A set of record-id combinations: one entry holds the current record id of each of its source
// tables, in the order they were added. The join row builder keeps one to recognise a combination an
// earlier OR term has already produced, and one per preserved side of an outer join.
//
// Entries live in chained buckets; the table grows when it holds more than four entries per bucket.

#include "foundation/qmllMemoryManager.h"

#include <cstdint>
#include <vector>

namespace qm
{

class TqmSqlTableProxy;

class TqmNRecordHash : public TqmObject
{
  public:
    TqmNRecordHash();
    void AddTable(TqmSqlTableProxy* SourceTable);
    // Stores the current combination (once).
    void Add();
    // The current combination is stored.
    bool Exists();
    int32_t Count() const { return bhtCount; }

  private:
    struct TNode
    {
        std::vector<int64_t> hnKey;
        int32_t hnNext;
    };
    void CurrentEntry();
    uint32_t Hash(const std::vector<int64_t>& aKey) const;
    int32_t Find(const std::vector<int64_t>& aKey, uint32_t aBucket) const;
    void Grow();

    std::vector<TqmSqlTableProxy*> FSourceTables;
    int32_t EntrySlots = 0;
    int32_t bhtCount = 0;
    // Heads of the bucket chains (indexes into fNodes, -1 for none).
    std::vector<int32_t> bhtTable;
    std::vector<TNode> fNodes;
    std::vector<int64_t> fEntry;
};

} // namespace qm
