#pragma once
// The aggregate node: one call of COUNT, MIN, MAX, SUM, AVG, MED, STD or LIST in a select list or HAVING
// clause, with its optional argument (nil for COUNT(*)) and DISTINCT flag. For one execution the SELECT
// gives it a counter (CreateCounter), then for every group empties it (ResetCounters), feeds it the
// group's rows (Update) and reads the result (GetAggregateValue). DISTINCT keeps the values seen in a
// TqmSqlUniqueVariantList; NULL values are never counted.
//
// Streamed body: int32 function, Boolean DISTINCT, Boolean "an argument follows", the argument.

#include "sql/qmsqlBase.h"
#include "sql/qmsqlBaseFieldRef.h"

#include <cstdint>
#include <string>

namespace qm
{

class TAggCounter;
class TqmLocaleDescriptor;
class TqmSqlFieldProxy;
class TqmSqlNodeList;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;
class TqmSqlUniqueVariantList;

enum TqmSQLAggFunction : uint8_t
{
    agCount,
    agMin,
    agMax,
    agSum,
    agAvg,
    agMed,
    agSTD,
    agList,
};

// "COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST".
std::u16string_view SqlAggregateName(TqmSQLAggFunction aFunction);

class TqmSqlAggregate : public TqmSqlNode
{
    QM_CLASS(TqmSqlAggregate)

  public:
    using TqmSqlNode::TqmSqlNode;
    ~TqmSqlAggregate() override;

    bool Distinct() const { return FDistinct; }
    void SetDistinct(bool aValue) { FDistinct = aValue; }
    TAggCounter* Counter() const { return FCounter; }

    // COUNT qmtInt64; no argument qmtDouble; LIST qmtNullString (a text argument only); SUM of integers
    // qmtInt64 and of Single or Double qmtDouble; AVG, MED and STD of a non-numeric type qmtDouble; else
    // the argument's type.
    TqmFieldType GetType(TqmSqlContext* Context) override;
    int32_t GetSize(TqmSqlContext* Context) override;
    int32_t GetDecimals(TqmSqlContext* Context) override;
    // SUM, AVG, MED and STD take numbers only.
    bool ValidType(TqmFieldType aType);
    // A numeric type passes; else the node's type, or two date/time types.
    void MatchType(TqmSqlContext* Context, TqmFieldType aType);
    // The display name with its argument's title: "SUM(price)", "COUNT(DISTINCT a)", "COUNT()".
    std::u16string GetTitle(bool Qualified);
    TqmLocaleDescriptor* GetLocaleDesc(TqmSqlContext* Context);

    // The counter of one execution reading a column directly, or evaluating an expression. DISTINCT
    // over a BLOB, byte array, interval or row version is refused.
    void CreateCounter(TqmSqlFieldProxy* aSourceField);
    void CreateCounter(TqmSqlSimpleExpression* aSourceExpression, TqmSqlContext* Context);
    void DeleteCounter();
    // Empties the counter and the distinct values for the next group.
    void ResetCounters();
    // Feeds the current row.
    void Update(TqmSqlContext* Context);
    // The result of the group so far: 0 before a counter exists; COUNT never NULL; LIST never NULL.
    Variant GetAggregateValue(TqmSqlContext* Context);
    // Appends the node to the SELECT's list of aggregates.
    void AddAggregate(TqmSqlNodeList* Target);

    bool DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table);
    bool RefersTo(const std::u16string& aTableName);
    bool RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName);
    bool RefersToContextVar(TqmSqlContext* Context);
    bool IsColumnRefExpr();
    bool AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList);
    // The argument reads a column of an outer query.
    bool IsOuterAggregate(TqmSqlContext* Context);
    bool Simplify(TqmSqlContext* Context);
    void Unbind();

    void Assign(TqmSqlNode& Source) override;
    // Same function and DISTINCT, identical arguments.
    bool Equals(TqmSqlNode* ANode) override;
    // A blank, the name, "(", then " DISTINCT" or " ALL" and the argument, or "*", then ")".
    std::u16string ToString() override;
    void Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested) override;
    void LoadFromStream(TqmSqlPSMReader& Stream) override;
    void SaveToStream(TqmSqlPSMWriter& Stream) override;

    TqmSQLAggFunction FAgFunction = agCount;
    TqmSqlSimpleExpression* FSimpleExpression = nullptr;

    TqmSqlFieldProxy* FSourceField = nullptr;
    TqmSqlSimpleExpression* FSourceExpression = nullptr;

  private:
    // A new counter for the function over a source of aType, with DISTINCT's list in aLocale.
    void NewCounter(TqmFieldType aType, TqmLocaleDescriptor* aLocale, bool aDistinctList);

    bool FDistinct = false;
    TAggCounter* FCounter = nullptr;
    // SUM or AVG of a plain integer column without DISTINCT: its rows' values added as read from the
    // record (nil: through the expression).
    TqmSqlFieldProxy* fIntegerSource = nullptr;
    TqmSqlUniqueVariantList* ValueList = nullptr;
};

} // namespace qm
