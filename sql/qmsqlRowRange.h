#pragma once
// How one table of a query block is read: its row range. Until key relations exist every range reads
// its table's current index from the first record to the last (or backwards), handing each record to
// the caller by address. The ranges of a block, innermost first, form a range list that counts the
// records its loops visited.

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qm
{

class TqmSqlRowRange : public TqmObject
{
  public:
    explicit TqmSqlRowRange(TqmSqlTableProxy* aTable);

    TqmSqlTableProxy* Table() const { return FTable; }
    // Counts the call, then visits every record of the table's current range.
    void Iterate(const TqmSqlTableIterator& aIterator, void* aCookie, bool aReadReversed);

    int32_t IterateCalled = 0;

  private:
    TqmSqlTableProxy* FTable;
};

// Index 0 is the innermost table, the last index the outermost.
class TqmSqlRowRangeList : public TqmObject
{
  public:
    void Add(TqmSqlRowRange* aRange) { FList.emplace_back(aRange); }
    int32_t Count() const { return int32_t(FList.size()); }
    TqmSqlRowRange* GetItem(int32_t aIndex) const { return FList.at(size_t(aIndex)).get(); }

    int64_t FRecordsRead = 0;

  private:
    struct TFree
    {
        void operator()(TqmSqlRowRange* aRange) const { qmFree(aRange); }
    };
    std::vector<std::unique_ptr<TqmSqlRowRange, TFree>> FList;
};

} // namespace qm
