/*
 * Computes one aggregate call of a query, from its typing and streaming to its result for each
 * group. An execution first calls CreateCounter, which picks the accumulator for the function,
 * records where the values come from and, for DISTINCT, may add a list of values already seen.
 * Update then feeds one row at a time past the NULL and duplicate filters, GetAggregateValue reads
 * the accumulator, and ResetCounters empties it for the next group. The argument subtree and these
 * execution objects belong to the node, while the source pointers only borrow. Questions about
 * tables, columns and locales go to the argument.
 */
#include "sql/qmsqlCondExpAggregates.h"

#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpAggCounters.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpUniqueValues.h"
#include "sql/qmsqlIntegerColumn.h"
#include "sql/qmsqlProxiesField.h"

#include <cmath>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlAggregate, TqmSqlNode)

std::u16string_view SqlAggregateName(TqmSQLAggFunction aFunction)
{
    // The names stand in the order of the enumerators, which index them directly; a new function
    // needs its name at the same position.
    static constexpr std::u16string_view cNames[] = {u"COUNT", u"MIN", u"MAX", u"SUM",
                                                     u"AVG",   u"MED", u"STD", u"LIST"};
    return aFunction <= agList ? cNames[aFunction] : cNames[0];
}

TqmSqlAggregate::~TqmSqlAggregate()
{
    // The counter and the value list are owned and go with the node. The source pointers are
    // merely cleared, because an expression source is freed by its owner.
    DeleteCounter();
    FreeNode(FSimpleExpression);
}

void TqmSqlAggregate::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlAggregate>(Source);
    FAgFunction = source.FAgFunction;
    // The argument is cloned with this node as its parent, so the two nodes never share a subtree.
    // Counter, value list and sources are execution state and are not copied.
    ReplaceChild(FSimpleExpression, CloneChild(source.FSimpleExpression, this));
    FDistinct = source.FDistinct;
}

bool TqmSqlAggregate::Equals(TqmSqlNode* ANode)
{
    // The cast gives nil for a nil node or one of another class, so both compare as different.
    auto* other = dynamic_cast<TqmSqlAggregate*>(ANode);
    return other && other->FAgFunction == FAgFunction && other->FDistinct == FDistinct &&
           NodesIdentical(FSimpleExpression, other->FSimpleExpression);
}

std::u16string TqmSqlAggregate::ToString()
{
    std::u16string text = u" " + std::u16string(SqlAggregateName(FAgFunction)) + u"(";
    // Without an argument the DISTINCT flag leaves no trace in the text: COUNT(*) gives "
    // COUNT(*)".
    if (FSimpleExpression)
        text += (FDistinct ? u" DISTINCT" : u" ALL") + FSimpleExpression->ToString();
    else
        text += u"*";
    return text + u")";
}

void TqmSqlAggregate::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimpleExpression, Callback, UserData, IncludeNested);
}

void TqmSqlAggregate::LoadFromStream(TqmSqlPSMReader& Stream)
{
    int32_t function = Stream.ReadInt();
    // The range is checked on the full integer before the cast, since narrowing to the one-byte
    // enumeration first would turn 256 into 0, a valid COUNT.
    if (function < agCount || function > agList)
        Stream.RaiseDamaged(Format(u"an aggregate function of %d", {function}));
    FAgFunction = TqmSQLAggFunction(function);
    FDistinct = Stream.ReadBool();
    // The reads must keep the order of the writes in SaveToStream: function, DISTINCT, optional
    // argument.
    ReplaceChild(FSimpleExpression, ReadChildOpt<TqmSqlSimpleExpression>(Stream, this));
}

void TqmSqlAggregate::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteInt(FAgFunction);
    Stream.WriteBool(FDistinct);
    Stream.WriteNodeOpt(FSimpleExpression);
}

// ---------------------------------------------------------------------------------------------------
// Types

namespace
{

bool IsIntegerRange(TqmFieldType aType)
{
    // Relies on the integer types lying side by side in the enumeration.
    return aType >= qmtByte && aType <= qmtAutoInc;
}

// qmtByte .. qmtCurrency, qmtBCD and qmtFmtBCD.
bool IsAggregateNumber(TqmFieldType aType)
{
    return (aType >= qmtByte && aType <= qmtCurrency) || aType == qmtBCD || aType == qmtFmtBCD;
}

bool IsDistinctType(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtInterval:
    case qmtBlob:
    case qmtBlobMemo:
    case qmtBlobGraphic:
    case qmtByteArray:
    case qmtRecRev:
    case qmtBlobWideMemo:
        return false;
    default:
        // Types not named above pass up to qmtFmtBCD in enumeration order; anything after it is
        // refused.
        return aType <= qmtFmtBCD;
    }
}

} // namespace

TqmFieldType TqmSqlAggregate::GetType(TqmSqlContext* Context)
{
    if (FAgFunction == agCount) return qmtInt64;
    if (!FSimpleExpression) return qmtDouble;
    const TqmFieldType type = FSimpleExpression->GetType(Context);
    if (FAgFunction == agList)
    {
        if (!FieldTypeIsText(type))
            throw EqmSqlException(u"The LIST aggregate function expects an argument of character type");
        return qmtNullString;
    }
    // AVG, MED, STD, MIN and MAX of an integer keep the argument's type; only SUM widens, as a
    // total can outgrow the column. For AVG this is why GetAggregateValue cuts off the fraction.
    if (IsIntegerRange(type)) return FAgFunction == agSum ? qmtInt64 : type;
    if (type == qmtSingle || type == qmtDouble) return FAgFunction == agSum ? qmtDouble : type;
    if (type == qmtExtended || type == qmtCurrency || type == qmtBCD || type == qmtFmtBCD) return type;
    return FAgFunction == agAvg || FAgFunction == agMed || FAgFunction == agSTD ? qmtDouble : type;
}

int32_t TqmSqlAggregate::GetSize(TqmSqlContext* Context)
{
    if (FAgFunction == agList) return 4096;
    if (!FSimpleExpression) return 0;
    // The size of a BCD sum is what its decimals leave of 20: with 4 decimals it is 16.
    if (FAgFunction == agSum && GetType(Context) == qmtBCD) return 20 - GetDecimals(Context);
    return FSimpleExpression->GetSize(Context);
}

int32_t TqmSqlAggregate::GetDecimals(TqmSqlContext* Context)
{
    if (FAgFunction == agCount) return 0;
    return FSimpleExpression ? FSimpleExpression->GetDecimals(Context) : 2;
}

bool TqmSqlAggregate::ValidType(TqmFieldType aType)
{
    switch (FAgFunction)
    {
    case agSum:
    case agAvg:
    case agMed:
    case agSTD:
        return IsAggregateNumber(aType);
    default:
        return true;
    }
}

void TqmSqlAggregate::MatchType(TqmSqlContext* Context, TqmFieldType aType)
{
    // A numeric expectation is accepted before the node's own type is even computed.
    if (IsAggregateNumber(aType)) return;
    const TqmFieldType type = GetType(Context);
    if (aType == type || (FieldTypeIsDateTime(aType) && FieldTypeIsDateTime(type))) return;
    RaiseTypeMismatch(u"");
}

std::u16string TqmSqlAggregate::GetTitle(bool Qualified)
{
    return std::u16string(SqlAggregateName(FAgFunction)) + u"(" + (FDistinct ? u"DISTINCT " : u"") +
           (FSimpleExpression ? FSimpleExpression->GetTitle(Qualified) : u"") + u")";
}

TqmLocaleDescriptor* TqmSqlAggregate::GetLocaleDesc(TqmSqlContext* Context)
{
    return FSimpleExpression ? FSimpleExpression->GetLocaleDesc(Context) : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Execution

void TqmSqlAggregate::NewCounter(TqmFieldType aType, TqmLocaleDescriptor* aLocale, bool aDistinctList)
{
    // Dropping the old counter first avoids a leak when a node is executed again. It also clears
    // the source pointers, so callers must set theirs after this call.
    DeleteCounter();
    switch (FAgFunction)
    {
    case agCount:
        FCounter = new TAggCounterCount();
        break;
    case agMin:
        FCounter = new TAggCounterMin();
        break;
    case agMax:
        FCounter = new TAggCounterMax();
        break;
    case agSum:
        FCounter = new TAggCounterSum();
        break;
    case agAvg:
        FCounter = new TAggCounterAvg();
        break;
    case agMed:
        // MED and STD choose between double and variant storage here, once, by the source type.
        // SUM and AVG need no such choice, because their counter switches by itself when an FmtBCD
        // value arrives.
        FCounter =
            aType == qmtFmtBCD ? static_cast<TAggCounter*>(new TAggCounterMedVar()) : new TAggCounterMed();
        break;
    case agSTD:
        FCounter =
            aType == qmtFmtBCD ? static_cast<TAggCounter*>(new TAggCounterStdVar()) : new TAggCounterStd();
        break;
    case agList:
        FCounter = new TAggCounterList();
        break;
    }
    FCounter->fDistinct = FDistinct;
    if (FDistinct && aDistinctList) ValueList = new TqmSqlUniqueVariantList(aLocale);
}

void TqmSqlAggregate::CreateCounter(TqmSqlFieldProxy* aSourceField)
{
    const TqmFieldType type = aSourceField->GetType();
    if (FDistinct && !IsDistinctType(type))
        RaiseStatementError(
            Format(u"The column %s has a data type (%s), which is not supported in DISTINCT operations",
                   {aSourceField->Name(), std::u16string(qmFieldTypeSqlNames[type][1])}));
    // The list is requested for every function here, but Update passes it by for MIN and MAX.
    NewCounter(type, aSourceField->GetLocaleDesc(), true);
    FSourceField = aSourceField;
}

void TqmSqlAggregate::CreateCounter(TqmSqlSimpleExpression* aSourceExpression, TqmSqlContext* Context)
{
    // COUNT(*) reads no value: Update counts every row.
    if (!aSourceExpression)
    {
        // The type only matters to MED and STD, so for COUNT(*) any type would do. Both source
        // pointers stay nil.
        NewCounter(qmtInt32, nullptr, false);
        return;
    }
    const TqmFieldType type = aSourceExpression->GetType(Context);
    if (FDistinct && !IsDistinctType(type))
        RaiseStatementError(Format(
            u"The expression \"%s\" has a data type (%s), which is not supported in DISTINCT operations",
            {qmTrim(aSourceExpression->ToString()),
             std::u16string(type < qmFieldTypeCount ? qmFieldTypeSqlNames[type][1] : u"")}));
    // DISTINCT changes nothing for MIN and MAX.
    NewCounter(type, aSourceExpression->GetLocaleDesc(Context), FAgFunction != agMin && FAgFunction != agMax);
    FSourceExpression = aSourceExpression;
    TqmSqlFieldProxy* field = nullptr;
    // The direct path skips building a Variant per row. It is limited to SUM and AVG because
    // Update casts the counter to TAggCounterSum, and to calls without DISTINCT because it does
    // not consult the value list.
    if ((FAgFunction == agSum || FAgFunction == agAvg) && !FDistinct && !ValueList &&
        aSourceExpression->IsField(Context, field) && IsIntegerColumn(field))
        fIntegerSource = field;
}

void TqmSqlAggregate::DeleteCounter()
{
    // Each pointer is nil once its object is deleted, so calling this again, as NewCounter and the
    // destructor may do, does nothing.
    delete std::exchange(FCounter, nullptr);
    delete std::exchange(ValueList, nullptr);
    FSourceField = nullptr;
    FSourceExpression = nullptr;
    fIntegerSource = nullptr;
}

void TqmSqlAggregate::ResetCounters()
{
    // Only the contents go; the objects and the sources stay for the next group.
    if (FCounter) FCounter->Reset();
    if (ValueList) ValueList->Clear();
}

void TqmSqlAggregate::Update(TqmSqlContext* Context)
{
    if (!FCounter) throw EAssertionFailed(u"An aggregate is fed before its counter exists");
    if (FAgFunction == agCount && !FSimpleExpression)
    {
        FCounter->Increment();
        return;
    }
    // A key walk has no record: its columns read from the key.
    if (fIntegerSource && !(Context && Context->fIteratorData))
    {
        // A row for which the read reports no number is left out of both sum and count, just as a
        // NULL is on the general path.
        if (int64_t number = 0; ReadIntegerColumn(fIntegerSource, number))
            static_cast<TAggCounterSum*>(FCounter)->AddInteger(number);
        return;
    }
    Variant value;
    if (FSourceExpression)
        value = FSourceExpression->GetValue(Context);
    else if (FSourceField)
        value = FSourceField->GetValue(Context);
    else
        throw EAssertionFailed(u"An aggregate is fed without a source");
    // NULLs leave before the DISTINCT test, so they neither count nor enter the value list.
    if (value.IsNull()) return;
    // AddValue returns false for a value already held, and the row is dropped. For 5, 5, NULL, 7
    // this gives COUNT(DISTINCT) 2 and SUM(DISTINCT) 12.
    if (ValueList && FAgFunction != agMin && FAgFunction != agMax && !ValueList->AddValue(value)) return;
    if (FAgFunction == agCount)
        FCounter->Increment();
    else
        FCounter->Add(value);
}

Variant TqmSqlAggregate::GetAggregateValue(TqmSqlContext* Context)
{
    if (!FCounter) return Variant(uint8_t(0));
    switch (FAgFunction)
    {
    case agCount:
        return Variant((long long)FCounter->FCount);
    case agMin:
        return FCounter->GetMinimum();
    case agMax:
        return FCounter->GetMaximum();
    case agSum:
        return FCounter->GetTotal();
    case agMed:
        return FCounter->GetMedian();
    case agSTD:
        return FCounter->GetStdDev();
    case agAvg:
    {
        const Variant average = FCounter->GetAverage();
        // The counter averages in fractions, while an integer argument promises an integer result.
        // So 3 and 4 average to 3.5 and give 3, and -3.5 gives -3. A group without values gives 0
        // here, but NULL for the other types.
        if (!IsIntegerRange(GetType(Context))) return average;
        if (average.IsNull()) return Variant(uint8_t(0));
        return Variant((long long)std::trunc(average.AsDouble()));
    }
    case agList:
        return Variant(FCounter->GetList());
    }
    return Variant::Null();
}

void TqmSqlAggregate::AddAggregate(TqmSqlNodeList* Target)
{
    // The node itself is added, not a copy, so what the SELECT does through its list happens to
    // this node.
    Target->Add(this);
}

// ---------------------------------------------------------------------------------------------------
// Questions: the argument's answers

bool TqmSqlAggregate::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    // Without an argument, as in COUNT(*), this and most of the questions below answer false.
    return FSimpleExpression && FSimpleExpression->DependsOn(Context, Table);
}

bool TqmSqlAggregate::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExpression && FSimpleExpression->RefersTo(aTableName);
}

bool TqmSqlAggregate::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExpression && FSimpleExpression->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlAggregate::RefersToContextVar(TqmSqlContext* Context)
{
    return FSimpleExpression && FSimpleExpression->RefersToContextVars(Context);
}

bool TqmSqlAggregate::IsColumnRefExpr()
{
    return FSimpleExpression && FSimpleExpression->IsColumnRefExpr();
}

bool TqmSqlAggregate::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                   TqmSqlQualRefList& QualRefList)
{
    // With no argument there is no unqualified reference, so the answer is true.
    return !FSimpleExpression || FSimpleExpression->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlAggregate::IsOuterAggregate(TqmSqlContext* Context)
{
    return FSimpleExpression && FSimpleExpression->ContainsOuterReference(Context);
}

bool TqmSqlAggregate::Simplify(TqmSqlContext* Context)
{
    return FSimpleExpression && FSimpleExpression->Simplify(Context);
}

void TqmSqlAggregate::Unbind()
{
    if (FSimpleExpression) FSimpleExpression->Unbind();
}

} // namespace qm
