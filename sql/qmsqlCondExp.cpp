/*
 * Makes the node classes of expressions, literals, conditions, predicates and aggregates known for
 * streaming. One object at namespace scope holds the class list, and the two functions at the end
 * pass start and stop on to it. The list covers list nodes such as TqmSqlWhenClauseList as well as
 * their single elements, because each class is registered on its own.
 */
#include "sql/qmsqlCondExp.h"

#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpPredicates.h"

namespace qm
{

namespace
{

// The order is the registration order of the stored catalogue's readers; the full-text classes follow,
// so that a stored tree holding a CONTAINS reads back.
TqmSqlPSMUnitClasses gStreamedClasses(
    []
    {
        // The list is handed over as a function, so the vector is built when the function is
        // called. Appending a class leaves the places of the entries above it unchanged, while
        // inserting one shifts every entry behind it.
        return std::vector<TqmClass>{
            TqmSqlAggregate::StaticClass(),
            TqmSqlAllOrAnyClause::StaticClass(),
            TqmSqlBlobLiteral::StaticClass(),
            TqmSqlBooleanLiteral::StaticClass(),
            TqmSqlCondExp::StaticClass(),
            TqmSqlCondFactor::StaticClass(),
            TqmSqlCondTerm::StaticClass(),
            TqmSqlCPBetween::StaticClass(),
            TqmSqlCPExists::StaticClass(),
            TqmSqlCPIn::StaticClass(),
            TqmSqlCPIs::StaticClass(),
            TqmSqlCPLike::StaticClass(),
            TqmSqlCPSimilar::StaticClass(),
            TqmSqlCPMatch::StaticClass(),
            TqmSqlCPSimple::StaticClass(),
            TqmSqlCPUnique::StaticClass(),
            TqmSqlDateLiteral::StaticClass(),
            TqmSqlFacAgg::StaticClass(),
            TqmSqlFacColumn::StaticClass(),
            TqmSqlFacCond::StaticClass(),
            TqmSqlFacFunc::StaticClass(),
            TqmSqlFacLit::StaticClass(),
            TqmSqlFacParm::StaticClass(),
            TqmSqlFacSub::StaticClass(),
            TqmSqlFloatLiteral::StaticClass(),
            TqmSqlGuidLiteral::StaticClass(),
            TqmSqlInSimple::StaticClass(),
            TqmSqlInSub::StaticClass(),
            TqmSqlIntegerLiteral::StaticClass(),
            TqmSqlIntervalLiteral::StaticClass(),
            TqmSqlsfCase::StaticClass(),
            TqmSqlsfCast::StaticClass(),
            TqmSqlsfCharLen::StaticClass(),
            TqmSqlsfCoalesce::StaticClass(),
            TqmSqlsfExtract::StaticClass(),
            TqmSqlsfNullIf::StaticClass(),
            TqmSqlNullLiteral::StaticClass(),
            TqmSqlsfOctetLen::StaticClass(),
            TqmSqlsfPosition::StaticClass(),
            TqmSqlsfSubString::StaticClass(),
            TqmSqlsfOverlay::StaticClass(),
            TqmSqlsfSystemRow::StaticClass(),
            TqmSqlsfTrim::StaticClass(),
            TqmSqlSimpleExpression::StaticClass(),
            TqmSqlSimpleExpressionList::StaticClass(),
            TqmSqlSimpleFunc::StaticClass(),
            TqmSqlSimpleWhenClause::StaticClass(),
            TqmSqlSimpleWhenClauseList::StaticClass(),
            TqmSQLStringLiteral::StaticClass(),
            TqmSqlTerm::StaticClass(),
            TqmSqlTimeLiteral::StaticClass(),
            TqmSqlTimestampLiteral::StaticClass(),
            TqmSqlUnicodeLiteral::StaticClass(),
            TqmSqlWhenClause::StaticClass(),
            TqmSqlWhenClauseList::StaticClass(),
            TqmSqlCompareFlags::StaticClass(),
            TqmSqlCPContains::StaticClass(),
            TqmSqlFullTextSearchTerm::StaticClass(),
            TqmSqlFullTextSearchFactor::StaticClass(),
            TqmSqlCPIsNullFilterOnField::StaticClass(),
        };
    });

} // namespace

// Must not be called from a static initialiser of another unit, since gStreamedClasses may not be
// constructed yet at that time.
void qmStartSqlCondExp()
{
    gStreamedClasses.Start();
}

// Needs one call for each start: after two starts, the first stop leaves the classes registered
// and the second removes them.
void qmStopSqlCondExp()
{
    gStreamedClasses.Stop();
}

} // namespace qm
