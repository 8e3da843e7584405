/*
 * Keeps the last value of an expression node and decides at each look-up whether it may be used
 * again. The node's stability class is worked out on first need; the stamps taken from the context
 * at storing time are then compared with the context of the look-up. A caller asks IsValueCached
 * first, computes the value on a miss and hands it to SetCachedValue.
 */
#include "sql/qmsqlCondExpNodeBase.h"

#include "platform/DateTime.h"
#include "sql/qmsqlBaseContext.h"

#include <bit>

namespace qm
{

QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlExprNode, TqmSqlNode)
QM_SQL_ABSTRACT_NODE_CLASS_INFO(TqmSqlExprNodeList, TqmSqlNodeList)

TqmSqlHasStaticValue TqmSqlExprNode::HasStaticValue(TqmSqlContext* Context)
{
    if (senHasStaticValue == hsvUnchecked) CheckIfStatic(Context);
    return senHasStaticValue;
}

bool TqmSqlExprNode::IsValueCached(TqmSqlContext* Context, Variant& aValue)
{
    aValue.Clear();
    // The fast path: one byte test.
    if (!senValueCached && senHasStaticValue != hsvUnchecked) return false;
    if (senHasStaticValue == hsvUnchecked) CheckIfStatic(Context);
    if (!senValueCached) return false;
    switch (senHasStaticValue)
    {
    case hsvUnchecked:
    case hsvNo:
        return false;
    case hsvRow:
    case hsvGen:
        // A match here still falls through to the context check, since another context can reach
        // the same two counts.
        if (Context &&
            (Context->Generation != senCachedValueGen || Context->RecordsRead != senCachedValueRecord))
            senValueCached = false;
        [[fallthrough]];
    case hsvContext:
        // Without a context a row or context value cannot be matched, so it counts as stale.
        if (!Context || Context->ContextID != senCachedValueContext) senValueCached = false;
        break;
    case hsvYes:
        break;
    }
    if (senValueCached) aValue = senCachedValue;
    return senValueCached;
}

bool TqmSqlExprNode::IsValueCached(TqmSqlContext* Context, TqmSqlTriStateBool& aValue)
{
    Variant value;
    bool cached = IsValueCached(Context, value);
    aValue = cached ? VariantToTriStateBool(value) : tsbUnknown;
    return cached;
}

void TqmSqlExprNode::SetCachedValue(TqmSqlContext* Context, const Variant& aValue)
{
    if (senHasStaticValue == hsvUnchecked) CheckIfStatic(Context);
    // hsvUnchecked and hsvNo sort below hsvRow, so one comparison turns both away.
    if (senHasStaticValue <= hsvNo) return;
    senCachedValue = aValue;
    senValueCached = true;
    bool stamped = senHasStaticValue != hsvYes && Context;
    senCachedValueContext = stamped ? Context->ContextID : -1;
    senCachedValueGen = stamped ? Context->Generation : -1;
    senCachedValueRecord = stamped ? Context->RecordsRead : -1;
}

void TqmSqlExprNode::SetCachedValue(TqmSqlContext* Context, TqmSqlTriStateBool aValue)
{
    SetCachedValue(Context, TriStateBoolToVariant(aValue));
}

TqmSqlHasStaticValue TqmSqlExprNodeList::HasStaticValue(TqmSqlContext* Context)
{
    if (senlHasStaticValue == hsvUnchecked) CheckIfStatic(Context);
    return senlHasStaticValue;
}

double qmSqlFloatTolerance()
{
    static const double cTolerance = std::bit_cast<double>(uint64_t(0x3DDB7CDFD9D7BDBB));
    return cTolerance;
}

double qmSqlDateTimeTolerance()
{
    // Subtracting the encodings of 2 ms and 1 ms gives one millisecond in EncodeTime's own unit.
    static const double cTolerance = EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1);
    return cTolerance;
}

} // namespace qm
