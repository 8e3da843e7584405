#include "sql/qmsqlRowRange.h"

namespace qm
{

TqmSqlRowRange::TqmSqlRowRange(TqmSqlTableProxy* aTable) : FTable(aTable)
{
    if (!aTable) throw EAssertionFailed(u"A row range needs a table");
}

void TqmSqlRowRange::Iterate(const TqmSqlTableIterator& aIterator, void* aCookie, bool aReadReversed)
{
    ++IterateCalled;
    FTable->Iterate(aIterator, aCookie, aReadReversed, false);
}

} // namespace qm
