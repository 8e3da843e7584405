// The value side of the IN, EXISTS, UNIQUE, MATCH, ALL/ANY, IS and CONTAINS predicates: their values
// under the NULL rules, type checks, the index relations they offer and the questions they answer.
// The subquery predicates hand the test value to their query and read its answer (IqmSqlSubquery).

#include "sql/qmsqlCondExpPredicates.h"

#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// Gives the query interface of a node. A node without it, or a null one, ends in a not-implemented
// error that names the class and the wanted operation, so callers use the reference without a
// test.
IqmSqlSubquery& SqlSubquery(TqmSqlNode* aQuery, std::u16string_view aOperation)
{
    if (auto* subquery = dynamic_cast<IqmSqlSubquery*>(aQuery)) return *subquery;
    TqmSqlNode::RaiseNotImplemented((aQuery ? aQuery->ClassName() : std::u16string(u"TqmSqlSELECT")) + u"." +
                                    std::u16string(aOperation));
}

namespace
{

// A blank-padded text, which IN reads with its blanks trimmed at both ends. The places of a decimal are
// no padding, and its text is no match for a float's (0.000001 against 1E-6).
bool PaddedText(TqmSqlSimpleExpression* aValue, TqmSqlContext* Context)
{
    return FieldTypeIsText(aValue->GetType(Context)) && aValue->GetDecimals(Context) != 0;
}

// Binds a query for the time of a question and unbinds it again, whatever happens.
class TSubqueryBinding
{
  public:
    TSubqueryBinding(IqmSqlSubquery& aQuery, TqmSqlContext* Context) : fQuery(aQuery)
    {
        // If the bind throws, the object was never constructed and its destructor does not run, so
        // no unbind follows a failed bind from here.
        fQuery.BindSubquery(Context);
    }
    // A copy would unbind the same query a second time.
    TSubqueryBinding(const TSubqueryBinding&) = delete;
    TSubqueryBinding& operator=(const TSubqueryBinding&) = delete;
    ~TSubqueryBinding()
    {
        // A destructor is noexcept by default, so an exception leaving it would end the program,
        // also while another exception is unwinding the stack.
        try
        {
            fQuery.UnbindSubquery();
        }
        catch (...)
        {
            // The answer is given; a failing unbind leaves nothing bound that matters to it.
        }
    }

  private:
    IqmSqlSubquery& fQuery;
};

// Decides from the names alone, without a context: the side must be a plain column, and its table
// name must match under SqlSameText.
bool SideColumnOf(TqmSqlSimpleExpression* aSide, const std::u16string& aTableName)
{
    std::u16string table, column;
    return SqlPlainColumn(aSide, table, column) && SqlSameText(table, aTableName);
}

// A value expression of one literal factor.
template <class TLiteral>
TqmSqlSimpleExpression* NewLiteralExpression(TqmSqlNode* aParent, TLiteral*& aLiteral)
{
    // The hold owns the half-built expression until release, so an exception while the term,
    // factor or literal is made does not leak it.
    TqmSqlNodeHold<TqmSqlSimpleExpression> expression(qmNew<TqmSqlSimpleExpression>(aParent));
    TqmSqlTerm* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression.get()));
    auto* factor = static_cast<TqmSqlFacLit*>(term->AddFactor(qmNew<TqmSqlFacLit>(term)));
    // The typed pointer goes back to the caller, who can fill in the value afterwards, as the IS
    // predicate does for its boolean literal.
    aLiteral = qmNew<TLiteral>(factor);
    factor->FLiteral = aLiteral;
    return expression.release();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// IN over a value list

TqmFieldType TqmSqlInSimple::GetElementType(TqmSqlContext* Context)
{
    // The NULL literal stands for any type.
    for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
        if (!FSimpleExp->GetExpression(i)->IsNullLiteral())
            return FSimpleExp->GetExpression(i)->GetType(Context);
    // Reached when no item has a type of its own: a list of NULL literals answers with the type of
    // its first item, an empty list with boolean.
    return FSimpleExp->Count() ? FSimpleExp->GetExpression(0)->GetType(Context) : qmtBoolean;
}

// Compares the items in order under the NULL rules. With (1, NULL, 5), a test value of 5 gives
// True for IN and False for NOT IN, while 4 gives NULL for both. With (1, 2), 4 gives False for IN
// and True for NOT IN.
Variant TqmSqlInSimple::AsBoolean(TqmSqlContext* Context, const Variant& TestValue, bool aPadSpace)
{
    // A NULL in the list, or a NULL tested value, makes a miss unknown rather than false.
    bool unknown = TestValue.IsNull() && FSimpleExp->Count() > 0;
    // A NULL test value settles the answer without evaluating one item.
    if (!TestValue.IsNull())
        for (int32_t i = 0; i < FSimpleExp->Count(); ++i)
        {
            Variant item = FSimpleExp->GetExpression(i)->GetValue(Context);
            if (item.IsNull())
            {
                // The search goes on after a NULL, because a later match still gives a definite
                // answer.
                unknown = true;
                continue;
            }
            // The test value comes in already trimmed from TqmSqlCPIn::GetValue, so the item has
            // to be trimmed the same way: 'ab ' then equals 'ab'. The item is turned into text
            // first, whatever its type.
            if (aPadSpace) item = Variant(qmTrim(VarToStr(item)));
            // The first match ends the loop; the items after it are not evaluated, and a NULL seen
            // before it no longer counts.
            if (item == TestValue) return Variant(!FNegated);
        }
    return unknown ? Variant::Null() : Variant(FNegated);
}

bool TqmSqlInSimple::IsListRelation(TqmSqlContext*, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                                    bool& IsNullTest)
{
    // A negated list names the values to leave out, so it cannot serve as a list of keys to look
    // up.
    if (FNegated) return false;
    ArgExpression = FSimpleExp;
    Op = roInList;
    IsNullTest = false;
    return true;
}

void TqmSqlInSimple::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    FSimpleExp->MatchType(Context, ExpectedType);
}

bool TqmSqlInSimple::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    return FSimpleExp->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlInSimple::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table);
}

bool TqmSqlInSimple::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName);
}

bool TqmSqlInSimple::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlInSimple::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context);
}

bool TqmSqlInSimple::Simplify(TqmSqlContext* Context)
{
    return FSimpleExp->Simplify(Context);
}

void TqmSqlInSimple::Unbind()
{
    FSimpleExp->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// IN over a subquery

TqmFieldType TqmSqlInSub::GetElementType(TqmSqlContext* Context)
{
    return SqlSubquery(FSubQuery, u"FirstColumnType").FirstColumnType(Context);
}

Variant TqmSqlInSub::AsBoolean(TqmSqlContext* Context, const Variant& TestValue, bool aPadSpace)
{
    // The flag is the final answer: the query is not asked and FNegated is not applied.
    if (FAlwaysTrue) return Variant(true);
    const Variant found = SqlSubquery(FSubQuery, u"CheckInValue").CheckInValue(Context, TestValue, aPadSpace);
    // NULL stays NULL under NOT IN; only a definite answer is turned round, so a value that was
    // found gives False.
    if (found.IsNull() || !FNegated) return found;
    return Variant(!found.AsBoolean());
}

bool TqmSqlInSub::IsListRelation(TqmSqlContext* Context, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                                 bool& IsNullTest)
{
    IqmSqlSubquery& query = SqlSubquery(FSubQuery, u"BindSubquery");
    // The column count and the dependency are read while the query is bound, and the binding ends
    // on each way out, the exception included.
    TSubqueryBinding binding(query, Context);
    // Tested before the negation, so a query of two columns raises the error for NOT IN as well.
    if (query.ColumnCount() != 1)
        throw EqmInternalSQLException(u"Error in IN clause: Single-column query expected");
    // The rows of a dependent query can change with the outer row, so they make no fixed list of
    // keys.
    if (FNegated || query.IsDependent()) return false;
    ArgExpression = FSubQuery;
    Op = roInList;
    IsNullTest = false;
    return true;
}

void TqmSqlInSub::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    SqlSubquery(FSubQuery, u"MatchType").MatchType(Context, ExpectedType, true);
}

bool TqmSqlInSub::AllColumnReferencesQualified(const std::u16string& AliasName,
                                               TqmSqlQualRefList& QualRefList)
{
    return SqlSubquery(FSubQuery, u"AllColumnReferencesQualified")
        .AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlInSub::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return SqlSubquery(FSubQuery, u"DependsOn").DependsOn(Context, Table);
}

bool TqmSqlInSub::IsCorrelatedSubquery(TqmSqlContext*)
{
    return SqlSubquery(FSubQuery, u"IsDependent").IsDependent();
}

// A valid filter query can be bound, does not depend on an outer query, and has either no WHERE or
// one that passes its own test. A standard exception inside the try block becomes False instead of
// reaching the caller.
bool TqmSqlInSub::IsValidFilterStatement()
{
    IqmSqlSubquery& query = SqlSubquery(FSubQuery, u"BindSubquery");
    TqmSqlCondExp* where = query.WhereCondition();
    bool valid = true;
    try
    {
        // Made on the first call and kept in the member, so later calls work with the same context
        // and the same Now() value.
        if (!fContext) fContext = new TqmSqlContext(SqlNodeDatabase(FSubQuery, nullptr), Now(), nullptr);
        // Declared inside the try block, so the query is unbound before the handler runs. Without
        // a WHERE there is nothing to type, and the query is bound with a null context.
        TSubqueryBinding binding(query, where ? fContext : nullptr);
        // Called for its effect, not its result: an exception raised while the type is worked out
        // makes the statement invalid.
        if (where) where->GetType(fContext);
        valid = !query.IsDependent() && (!where || where->IsValidFilterStatement());
    }
    catch (const std::exception&)
    {
        valid = false;
    }
    return valid;
}

bool TqmSqlInSub::RefersTo(const std::u16string& aTableName)
{
    return FSubQuery->RefersTo(aTableName);
}

bool TqmSqlInSub::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSubQuery->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlInSub::RefersToContextVars(TqmSqlContext* Context)
{
    return FSubQuery->RefersToContextVars(Context);
}

bool TqmSqlInSub::Simplify(TqmSqlContext* Context)
{
    return FSubQuery->Simplify(Context);
}

void TqmSqlInSub::Unbind()
{
    FSubQuery->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// x [NOT] IN (...)

Variant TqmSqlCPIn::GetValue(TqmSqlContext* Context)
{
    Variant result;
    if (IsValueCached(Context, result)) return result;
    // The check runs once and is not repeated for each row; Unbind clears the flag and so brings
    // it back.
    if (!TypeChecked) CheckTypes(Context);
    Variant value = FSimpleExp->GetValue(Context);
    // The NULL test comes first, so a NULL value is neither trimmed nor converted to text.
    const bool padded = !value.IsNull() && PaddedText(FSimpleExp, Context);
    // Trimmed once here, before the list is walked; the flag passed on tells the clause to treat
    // its own values alike.
    if (padded) value = Variant(qmTrim(value.AsString()));
    // A NULL x still gives False for IN over an empty list (True for NOT IN).
    result = FInClause->AsBoolean(Context, value, padded);
    // An unknown result is stored like any other. For a node of class hsvNo the call does nothing,
    // so no test is needed here.
    SetCachedValue(Context, result);
    return result;
}

void TqmSqlCPIn::CheckTypes(TqmSqlContext* Context)
{
    // For a value list this is the type of the first item that is no NULL literal; the types of
    // the items after it are not compared here.
    const TqmFieldType elementType = FInClause->GetElementType(Context);
    const TqmFieldType valueType = FSimpleExp->GetType(Context);
    // Stays False for a subquery, whose column type is therefore compared unless x itself is the
    // NULL literal.
    bool onlyNulls = false;
    if (auto* list = dynamic_cast<TqmSqlInSimple*>(FInClause))
    {
        // An empty list leaves this at True, so the boolean type that GetElementType reports for
        // it is not held against x.
        onlyNulls = true;
        for (int32_t i = 0; i < list->FSimpleExp->Count(); ++i)
            onlyNulls = onlyNulls && list->FSimpleExp->GetExpression(i)->IsNullLiteral();
    }
    // The NULL literal fits any type on either side: x IN (NULL) and NULL IN (1, 2) both pass
    // without a comparison.
    if (!onlyNulls && !FSimpleExp->IsNullLiteral())
        CheckComparableTypes(this, Context, elementType, valueType,
                             TokenRecordLocation(FSimpleExp->Location()));
    // Set last, so that a check ended by an exception runs again at the next evaluation.
    TypeChecked = true;
}

void TqmSqlCPIn::Validate(TqmSqlContext* aContext)
{
    FSimpleExp->Validate(aContext);
}

bool TqmSqlCPIn::IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                              TqmSqlFieldProxy*& FieldReferenced, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                              bool& SameCase, bool& IsNullTest, bool RaiseExceptions)
{
    // A padded text is compared with its blanks trimmed at both ends, which no key lookup does.
    if (!FSimpleExp->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, RaiseExceptions) ||
        PaddedText(FSimpleExp, Context))
        return false;
    // The answer is kept while the types are checked, so a type error can surface here even when
    // the clause offers no relation.
    const bool relation = FInClause->IsListRelation(Context, Op, ArgExpression, IsNullTest);
    CheckTypes(Context);
    return relation;
}

// Works on the column's names without a context, unlike IsRelationTo. A subquery or a negated list
// is turned down before the names are looked at.
bool TqmSqlCPIn::IsRelationOnlyTo(const std::u16string& TableName)
{
    return dynamic_cast<TqmSqlInSimple*>(FInClause) && !FInClause->FNegated &&
           SideColumnOf(FSimpleExp, TableName);
}

// Judges the clause alone; x may still change from row to row. Only hsvYes will do, so a clause
// that is constant merely within one context is not independent. A missing clause counts as
// independent.
bool TqmSqlCPIn::IsIndependent(TqmSqlContext* Context)
{
    return !FInClause || FInClause->HasStaticValue(Context) == hsvYes;
}

// Needs a value list, a field of Table1 as x, and items that are both constant for the statement
// and deterministic. The list is tested first, so a subquery ends the test at once.
bool TqmSqlCPIn::IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1)
{
    TqmSqlFieldProxy* field = nullptr;
    bool sameCase = true;
    auto* list = dynamic_cast<TqmSqlInSimple*>(FInClause);
    return list && FSimpleExp->IsFieldFrom(Context, Table1, field, sameCase, false, false) &&
           IsIndependent(Context) && list->IsDeterministic(Context, false);
}

bool TqmSqlCPIn::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table) || FInClause->DependsOn(Context, Table);
}

bool TqmSqlCPIn::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName) || FInClause->RefersTo(aTableName);
}

bool TqmSqlCPIn::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName) || FInClause->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPIn::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context) || FInClause->RefersToContextVars(Context);
}

bool TqmSqlCPIn::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FInClause->IsCorrelatedSubquery(Context);
}

bool TqmSqlCPIn::AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList)
{
    return FInClause->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlCPIn::RequiresTableScan(TqmSqlContext* Context)
{
    return FInClause->RequiresTableScan(Context);
}

bool TqmSqlCPIn::IsValidFilterStatement()
{
    return FInClause->IsValidFilterStatement();
}

bool TqmSqlCPIn::Simplify(TqmSqlContext* Context)
{
    // Once x reports True, the clause is not visited in this call.
    return FSimpleExp->Simplify(Context) || FInClause->Simplify(Context);
}

void TqmSqlCPIn::Unbind()
{
    FSimpleExp->Unbind();
    FInClause->Unbind();
    // The types are checked afresh at the next evaluation, since a new binding may bring other
    // column types.
    TypeChecked = false;
}

// ---------------------------------------------------------------------------------------------------
// EXISTS

Variant TqmSqlCPExists::GetValue(TqmSqlContext* Context)
{
    // The query is asked on each call; this predicate does not go through the node's value cache.
    return Variant(SqlSubquery(FSubQuery, u"CheckNonEmpty").CheckNonEmpty(Context));
}

bool TqmSqlCPExists::IsValidFilterStatement()
{
    try
    {
        IqmSqlSubquery& query = SqlSubquery(FSubQuery, u"BindSubquery");
        // Bound without a context, so a query that needs one to bind and throws for lack of it is
        // reported as invalid. The return value is computed before the destructor unbinds the
        // query.
        TSubqueryBinding binding(query, nullptr);
        return !query.IsDependent();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool TqmSqlCPExists::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return SqlSubquery(FSubQuery, u"DependsOn").DependsOn(Context, Table);
}

bool TqmSqlCPExists::RefersTo(const std::u16string& aTableName)
{
    return FSubQuery->RefersTo(aTableName);
}

bool TqmSqlCPExists::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSubQuery->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPExists::RefersToContextVars(TqmSqlContext* Context)
{
    return FSubQuery->RefersToContextVars(Context);
}

bool TqmSqlCPExists::IsCorrelatedSubquery(TqmSqlContext*)
{
    return SqlSubquery(FSubQuery, u"IsDependent").IsDependent();
}

// The scan is asked for exactly when the query is dependent: its answer then has to be found again
// for the outer rows.
bool TqmSqlCPExists::RequiresTableScan(TqmSqlContext*)
{
    return SqlSubquery(FSubQuery, u"IsDependent").IsDependent();
}

bool TqmSqlCPExists::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    return SqlSubquery(FSubQuery, u"AllColumnReferencesQualified")
        .AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlCPExists::Simplify(TqmSqlContext* Context)
{
    return FSubQuery->Simplify(Context);
}

void TqmSqlCPExists::Unbind()
{
    FSubQuery->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// UNIQUE

// A query expression of one SELECT answers through the SELECT, any other through its combined rows.
Variant TqmSqlCPUnique::GetValue(TqmSqlContext* Context)
{
    // A node that offers the interface itself answers first; the query expression is looked into
    // only when it does not.
    if (auto* subquery = dynamic_cast<IqmSqlSubquery*>(FSubQuery))
        return Variant(subquery->CheckNoDups(Context));
    auto* query = dynamic_cast<TqmSqlTableExp*>(FSubQuery);
    // The node is neither kind here, so SqlSubquery finds no interface and raises its error.
    if (!query) return Variant(SqlSubquery(FSubQuery, u"CheckNoDups").CheckNoDups(Context));
    // A null result means that the expression is more than one SELECT, and its combined rows are
    // tested for duplicates instead.
    if (TqmSqlSELECT* select = query->SingleSelect()) return Variant(select->CheckNoDups(Context));
    return Variant(query->CheckNoDups(Context));
}

bool TqmSqlCPUnique::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    if (auto* subquery = dynamic_cast<IqmSqlSubquery*>(FSubQuery)) return subquery->DependsOn(Context, Table);
    auto* query = dynamic_cast<TqmSqlTableExp*>(FSubQuery);
    // A node that is no query expression takes the same path as a combination and ends at the
    // cautious answer below.
    if (TqmSqlSELECT* select = query ? query->SingleSelect() : nullptr)
        return select->DependsOn(Context, Table);
    // A combination of queries is taken to depend on every table: it is computed again for each row.
    return true;
}

bool TqmSqlCPUnique::RefersTo(const std::u16string& aTableName)
{
    return FSubQuery->RefersTo(aTableName);
}

bool TqmSqlCPUnique::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSubQuery->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPUnique::RefersToContextVars(TqmSqlContext* Context)
{
    return FSubQuery->RefersToContextVars(Context);
}

bool TqmSqlCPUnique::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    TqmSqlNode* query = FSubQuery;
    // Anything other than a SELECT node gives False without a look at its names, and QualRefList
    // then stays as it was.
    return dynamic_cast<TqmSqlSELECT*>(query) && SqlSubquery(query, u"AllColumnReferencesQualified")
                                                     .AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlCPUnique::Simplify(TqmSqlContext* Context)
{
    return FSubQuery->Simplify(Context);
}

void TqmSqlCPUnique::Unbind()
{
    FSubQuery->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// MATCH

Variant TqmSqlCPMatch::GetValue(TqmSqlContext* Context)
{
    if (!TypeChecked) CheckTypes(Context);
    // A predicate without a value of its own asks the query with NULL in its place.
    const Variant value = FSimpleExp ? FSimpleExp->GetValue(Context) : Variant::Null();
    return Variant(SqlSubquery(FSubQuery, u"Match").Match(Context, value, FUnique, FOption));
}

void TqmSqlCPMatch::CheckTypes(TqmSqlContext* Context)
{
    // Passes False as the last argument, where IN and ALL/ANY pass True. Without a value there is
    // no type to hand over, yet the check still counts as done.
    if (FSimpleExp)
        SqlSubquery(FSubQuery, u"MatchType").MatchType(Context, FSimpleExp->GetType(Context), false);
    TypeChecked = true;
}

void TqmSqlCPMatch::Validate(TqmSqlContext* aContext)
{
    if (FSimpleExp) FSimpleExp->Validate(aContext);
}

bool TqmSqlCPMatch::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return (FSimpleExp && FSimpleExp->DependsOn(Context, Table)) ||
           SqlSubquery(FSubQuery, u"DependsOn").DependsOn(Context, Table);
}

bool TqmSqlCPMatch::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp && FSimpleExp->RefersTo(aTableName);
}

bool TqmSqlCPMatch::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp && FSimpleExp->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPMatch::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp && FSimpleExp->RefersToContextVars(Context);
}

bool TqmSqlCPMatch::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FSimpleExp && FSimpleExp->IsCorrelatedSubquery(Context);
}

bool TqmSqlCPMatch::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                 TqmSqlQualRefList& QualRefList)
{
    // Asked first and kept aside, so the query below is asked even when this is False and both
    // sides get to work on QualRefList. Joining the calls with && in this order would skip the
    // query.
    const bool value = !FSimpleExp || FSimpleExp->AllColumnReferencesQualified(AliasName, QualRefList);
    return SqlSubquery(FSubQuery, u"AllColumnReferencesQualified")
               .AllColumnReferencesQualified(AliasName, QualRefList) &&
           value;
}

bool TqmSqlCPMatch::Simplify(TqmSqlContext* Context)
{
    return FSimpleExp && FSimpleExp->Simplify(Context);
}

void TqmSqlCPMatch::Unbind()
{
    // The value and the query are each optional here, so either may be unbound without the other.
    if (FSimpleExp) FSimpleExp->Unbind();
    if (FSubQuery) FSubQuery->Unbind();
    TypeChecked = false;
}

// ---------------------------------------------------------------------------------------------------
// ALL / ANY

Variant TqmSqlAllOrAnyClause::Evaluate(TqmSqlContext* Context, TqmSqlRelOp RelOp, const Variant& Value)
{
    // The operation name serves only the error text of a node that cannot answer. FAll must pick
    // the name and the call alike, or the error would name the wrong question.
    IqmSqlSubquery& query = SqlSubquery(FSubQuery, FAll ? u"CheckAllValues" : u"CheckAnyValue");
    return FAll ? query.CheckAllValues(Context, RelOp, Value) : query.CheckAnyValue(Context, RelOp, Value);
}

void TqmSqlAllOrAnyClause::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    SqlSubquery(FSubQuery, u"MatchType").MatchType(Context, ExpectedType, true);
}

bool TqmSqlAllOrAnyClause::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return SqlSubquery(FSubQuery, u"DependsOn").DependsOn(Context, Table);
}

bool TqmSqlAllOrAnyClause::Simplify(TqmSqlContext* Context)
{
    return FSubQuery->Simplify(Context);
}

void TqmSqlAllOrAnyClause::Unbind()
{
    FSubQuery->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// IS

Variant TqmSqlCPIs::GetValue(TqmSqlContext* Context)
{
    Variant result;
    // The result is a plain True or False even for a NULL operand, which sets IS apart from an
    // ordinary comparison.
    if (IsValueCached(Context, result)) return result;
    if (!TypeChecked)
    {
        CheckTypes(Context);
        // IS NULL works on an operand of any type, so only the truth tests ask for a boolean one.
        if (FIsOp != ioNull) FSimpleExp->MatchType(Context, qmtBoolean);
    }
    bool holds;
    // Comparing with FUnaryNot turns the answer round when it is set: for a NULL operand, IS NULL
    // gives True and IS NOT NULL gives True != True, which is False.
    if (FIsOp == ioNull)
        holds = FSimpleExp->IsNull(Context) != FUnaryNot;
    else
    {
        const Variant value = FSimpleExp->GetValue(Context);
        const bool null = value.IsNull();
        // AsBoolean is not called on a NULL. Since truth is then False as well, the cases below
        // must test null on its own to tell NULL from False.
        const bool truth = !null && value.AsBoolean();
        switch (FIsOp)
        {
        case ioTrue:
            // NULL is not true, so IS NOT TRUE holds for it and IS TRUE does not.
            holds = FUnaryNot ? null || !truth : !null && truth;
            break;
        case ioFalse:
            // For a False operand, IS FALSE holds and IS NOT FALSE does not; for NULL it is the
            // other way round.
            holds = FUnaryNot ? null || truth : !null && !truth;
            break;
        default:
            // IS UNKNOWN comes here and asks the same question as IS NULL, but of a boolean
            // operand.
            holds = null != FUnaryNot;
            break;
        }
    }
    result = Variant(holds);
    SetCachedValue(Context, result);
    return result;
}

void TqmSqlCPIs::CheckTypes(TqmSqlContext* Context)
{
    if (FIsOp == ioUnknown && FSimpleExp->GetType(Context) != qmtBoolean)
        throw EqmInternalSQLException(
            u"Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
    TypeChecked = true;
}

// FUnaryNot is not consulted, so IS NOT NULL qualifies too. The operand must be a field, which is
// also what TqmSqlCPIsNullFilterOnField::Setup insists on.
bool TqmSqlCPIs::IsNullFilterOnField(TqmSqlContext* Context)
{
    TqmSqlFieldProxy* field = nullptr;
    return FIsOp == ioNull && FSimpleExp && FSimpleExp->IsField(Context, field);
}

bool TqmSqlCPIs::IsRelationTo(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                              TqmSqlFieldProxy*& FieldReferenced, TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression,
                              bool& SameCase, bool& IsNullTest, bool RaiseExceptions)
{
    // IS NOT TRUE accepts both False and NULL, and IS NOT FALSE both True and NULL, so a single
    // comparison cannot stand for them. A negated IS NULL can, as an inequality.
    if (FIsOp == ioUnknown || (FUnaryNot && FIsOp != ioNull) ||
        !FSimpleExp->IsFieldFrom(Context, Table, FieldReferenced, SameCase, true, RaiseExceptions))
        return false;
    // Built on the first request and handed out again later. Its content follows from FIsOp alone,
    // so a change of FIsOp would require dropping it first.
    if (!ScratchArgExp)
    {
        if (FIsOp == ioNull)
        {
            TqmSqlNullLiteral* literal = nullptr;
            ScratchArgExp = NewLiteralExpression(this, literal);
        }
        else
        {
            TqmSqlBooleanLiteral* literal = nullptr;
            ScratchArgExp = NewLiteralExpression(this, literal);
            // IS TRUE becomes field = True, and IS FALSE becomes field = False.
            literal->FValue = Variant(FIsOp == ioTrue);
        }
    }
    ArgExpression = ScratchArgExp;
    IsNullTest = FIsOp == ioNull;
    // IS NOT NULL gives roNE together with a set IsNullTest; every other form that gets this far
    // gives roEQ.
    Op = FIsOp == ioNull && FUnaryNot ? roNE : roEQ;
    return true;
}

bool TqmSqlCPIs::IsConstantFilterOn(TqmSqlContext* Context, TqmSqlTableProxy* Table1)
{
    TqmSqlFieldProxy* field = nullptr;
    bool sameCase = true;
    // The kind of test does not matter: IS compares with a fixed state and has no argument that
    // could vary.
    return FSimpleExp->IsFieldFrom(Context, Table1, field, sameCase, false, false);
}

TqmSqlCPContains* TqmSqlCPIs::GetContainsPrimary()
{
    TqmSqlCPContains* contains = FSimpleExp ? FSimpleExp->GetContainsPrimary() : nullptr;
    // Only IS TRUE and IS NOT FALSE keep the positive sense of the search. Every other form around
    // a CONTAINS raises the error, IS NULL included. Without a CONTAINS in the operand the form is
    // not looked at.
    if (contains && !((FIsOp == ioTrue && !FUnaryNot) || (FIsOp == ioFalse && FUnaryNot)))
        throw EqmInternalSQLException(
            u"Negating the result of a CONTAINS phrases is currently not supported");
    return contains;
}

bool TqmSqlCPIs::IsValidFilterStatement()
{
    try
    {
        // A context that lives only for this check; the operand's value is not computed.
        TqmSqlContext context(SqlNodeDatabase(this, nullptr), Now(), nullptr);
        CheckTypes(&context);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool TqmSqlCPIs::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    return FSimpleExp->DependsOn(Context, Table);
}

bool TqmSqlCPIs::RefersTo(const std::u16string& aTableName)
{
    return FSimpleExp->RefersTo(aTableName);
}

bool TqmSqlCPIs::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimpleExp->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCPIs::RefersToContextVars(TqmSqlContext* Context)
{
    return FSimpleExp->RefersToContextVars(Context);
}

bool TqmSqlCPIs::IsCorrelatedSubquery(TqmSqlContext* Context)
{
    return FSimpleExp->IsCorrelatedSubquery(Context);
}

bool TqmSqlCPIs::AllColumnReferencesQualified(const std::u16string& AliasName, TqmSqlQualRefList& QualRefList)
{
    return FSimpleExp->AllColumnReferencesQualified(AliasName, QualRefList);
}

bool TqmSqlCPIs::Simplify(TqmSqlContext* Context)
{
    return FSimpleExp->Simplify(Context);
}

void TqmSqlCPIs::Validate(TqmSqlContext* aContext)
{
    FSimpleExp->Validate(aContext);
}

void TqmSqlCPIs::Unbind()
{
    FSimpleExp->Unbind();
    TypeChecked = false;
}

void TqmSqlCPIs::TakeOver(TqmSqlCPIs& aSource)
{
    Clear();
    FIsOp = aSource.FIsOp;
    FUnaryNot = aSource.FUnaryNot;
    TypeChecked = aSource.TypeChecked;
    // The exchange leaves aSource without its operand, so two nodes never refer to the same one.
    // From then on aSource must not be evaluated, because its GetValue uses the operand without a
    // null test.
    FSimpleExp = std::exchange(aSource.FSimpleExp, nullptr);
    // The operand still names aSource as its parent and has to be linked to its new place in the
    // tree.
    if (FSimpleExp) FSimpleExp->SetParent(this);
}

void TqmSqlCPIsNullFilterOnField::Setup(TqmSqlContext* aContext)
{
    // Cleared before the look-up, so an exception below leaves no field of an earlier binding
    // behind.
    CheckedField = nullptr;
    CheckedFieldLifetimeMonitor = nullptr;
    TqmSqlFieldProxy* field = nullptr;
    if (!FSimpleExp || !FSimpleExp->IsField(aContext, field))
        throw EqmInternalSQLException(u"Internal error");
    CheckedField = field;
    // The field pointer is kept between rows, so the monitor is stored along with it to tell later
    // whether the table behind it still exists.
    CheckedFieldLifetimeMonitor = field->TableLifetimeMonitor();
}

Variant TqmSqlCPIsNullFilterOnField::GetValue(TqmSqlContext* Context)
{
    // This test must come before any use of CheckedField: once the table is gone, the stored
    // pointer may no longer be followed.
    if (CheckedFieldLifetimeMonitor && !CheckedFieldLifetimeMonitor->IsAlive())
    {
        CheckedField = nullptr;
        CheckedFieldLifetimeMonitor = nullptr;
    }
    // The field is looked up on the first call, after an Unbind and after its table has gone;
    // other rows reuse the pointer.
    if (!CheckedField) Setup(Context);
    // Asks the field itself, without the value cache or the type check of the base class. The
    // comparison with FUnaryNot turns the answer round for IS NOT NULL.
    return Variant(CheckedField->IsNull() != FUnaryNot);
}

void TqmSqlCPIsNullFilterOnField::Unbind()
{
    TqmSqlCPIs::Unbind();
    // The next GetValue finds no field and looks it up in the new binding.
    CheckedField = nullptr;
    CheckedFieldLifetimeMonitor = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// CONTAINS

namespace
{

// Each thread has its own active search, so a search on one thread does not let a predicate on
// another be evaluated.
thread_local TqmSqlCPContains* tActiveSearch = nullptr;

} // namespace

TqmSqlCPContains* TqmSqlCPContains::ActiveSearch()
{
    return tActiveSearch;
}

// Returns the predicate that was active before, so a caller can put it back afterwards and
// searches can nest.
TqmSqlCPContains* TqmSqlCPContains::SetActiveSearch(TqmSqlCPContains* aPredicate)
{
    return std::exchange(tActiveSearch, aPredicate);
}

Variant TqmSqlCPContains::GetValue(TqmSqlContext*)
{
    // The predicate does no searching of its own: it answers True while it is this thread's active
    // search, and evaluating it at any other time is an error.
    if (tActiveSearch != this) throw EqmInternalSQLException(u"CONTAINS cannot be called in this context");
    return Variant(true);
}

bool TqmSqlCPContains::Simplify(TqmSqlContext* Context)
{
    // Stops at the first term that reports True; the terms after it are left alone in this call.
    // Unbind, by contrast, goes through all of them.
    for (TqmSqlFullTextSearchTerm* term : Terms)
        if (term->Simplify(Context)) return true;
    return false;
}

void TqmSqlCPContains::Unbind()
{
    for (TqmSqlFullTextSearchTerm* term : Terms)
        term->Unbind();
}

bool TqmSqlFullTextSearchTerm::Simplify(TqmSqlContext* Context)
{
    // Follows the same rule one level down: the first factor that reports True ends the pass.
    for (TqmSqlFullTextSearchFactor* factor : Factors)
        if (factor->Simplify(Context)) return true;
    return false;
}

void TqmSqlFullTextSearchTerm::Unbind()
{
    for (TqmSqlFullTextSearchFactor* factor : Factors)
        factor->Unbind();
}

bool TqmSqlFullTextSearchFactor::Simplify(TqmSqlContext* Context)
{
    // A factor may have no expression; it then has nothing to simplify and reports False.
    return FExpr && FExpr->Simplify(Context);
}

void TqmSqlFullTextSearchFactor::Unbind()
{
    if (FExpr) FExpr->Unbind();
}

} // namespace qm
