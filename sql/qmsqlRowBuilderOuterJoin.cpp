// The outer-join completion of the plain nested loop: the records of the preserved side(s) that met a
// partner are kept by their position in the table's pass while the loop runs; afterwards every other
// record of that side, read again in the same order, is written once with the opposite side's fields
// null.

#include "sql/qmsqlRowBuilder.h"

#include "sql/qmsqlBaseBlocks.h"

#include "sql/qmsqlProxiesTable.h"
#include "storage/qmsrTimeoutHandling.h"

namespace qm
{

namespace
{

void Mark(std::vector<bool>& aSet, int64_t aPosition)
{
    if (aSet.size() <= size_t(aPosition)) aSet.resize(size_t(aPosition) + 1);
    aSet[size_t(aPosition)] = true;
}

} // namespace

void TqmSqlRowBuilder::NoteOuterJoinMatch()
{
    if (RecListL) Mark(*RecListL, LevelOrdinal[0]);
    if (RecListR) Mark(*RecListR, LevelOrdinal[1]);
}

void TqmSqlRowBuilder::CompleteOuterJoin()
{
    if (qmSqlNoProcessingDepth() > 0) return;
    auto pass =
        [this](TqmSqlTableProxy* aPreserved, TqmSqlTableProxy* aNulled, const std::vector<bool>& aMatched)
    {
        aNulled->NullRecord();
        size_t position = 0;
        aPreserved->Iterate(
            [&](void*)
            {
                if (LimitReached) return false;
                ++FRecordRead;
                if ((FRecordRead & 1023) == 0) qmCheckTimeout();
                const size_t at = position++;
                if (at >= aMatched.size() || !aMatched[at]) return WriteTargetRow();
                return true;
            },
            this, ReadReversed, false);
    };
    TqmSqlTableProxy* left = FSources.GetItem(0)->Table();
    TqmSqlTableProxy* right = FSources.GetItem(1)->Table();
    if (RecListL) pass(left, right, *RecListL);
    if (RecListR) pass(right, left, *RecListR);
}

} // namespace qm
