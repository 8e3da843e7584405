// Joined tables: binding of NATURAL, USING and ON joins, the result columns, column binding inside
// the join and resolution from outside, and the rows materialised through the row builder in
// outer-join mode into a temporary table that a new context fills again.

#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseTokens.h"
#include "sql/qmsqlColumnScope.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlJoinColumns.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

namespace
{

// Above this many rows a reused result is replaced by a fresh empty table rather than emptied row by
// row (a new temporary table costs about as much as deleting a few hundred rows).
constexpr uint32_t cEmptyInPlaceRows = 1000;

std::u16string Trimmed(const std::u16string& aText)
{
    // Only spaces are cut, not tabs or line ends. For two spaces, "a b" and one space, first is 2
    // and the last hit is 4, which gives a length of 3; text of spaces alone gives an empty
    // string.
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string::npos) return {};
    return aText.substr(first, aText.find_last_not_of(u' ') - first + 1);
}

TqmSqlSimpleExpression* MakeColumnExpression(TqmSqlNode* aParent, const std::u16string& aTable,
                                             const std::u16string& aColumn)
{
    // Builds the chain expression, term, column factor, field reference, with each node the parent
    // of the next. BindColumn depends on these parent links to recognise the join's generated
    // references.
    auto* expression = qmNew<TqmSqlSimpleExpression>(aParent);
    auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
    auto* column = static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
    TqmSqlFieldRef* ref = column->FFieldRef = qmNew<TqmSqlFieldRef>(column);
    ref->SetFieldNameStr(aColumn);
    ref->SetTableNameStr(aTable);
    return expression;
}

// The name a column is known by inside the join's own condition: the operand's correlation name, or
// a name of the join's own for a derived operand without one.
std::u16string Qualifier(TqmSqlTableRef* aRef, int32_t aSide)
{
    const std::u16string name = aRef->SQLName();
    // An unnamed second operand becomes $$JOIN_OPERAND2. The generated references and BindColumn
    // must both take the name from here, otherwise the join could not bind its own condition.
    return name == u"UNNAMED" ? u"$$JOIN_OPERAND" + Format(u"%d", {aSide}) : name;
}

std::u16string ProxyName(TqmSqlTableProxy* aTable, TqmSqlTableRef* aRef)
{
    // Serves error messages: a missing table, a nested join's result and a table without a name
    // are shown under one label.
    if (!aTable || aTable->IsJoinResult || aTable->Name().empty()) return u"[JoinResult]";
    (void)aRef;
    return aTable->Name();
}

TqmSqlDatabaseProxy* DatabaseOf(TqmSqlNode* aNode, TqmSqlContext* Context)
{
    // The nearest root that has a database wins over the context's database; a root without one is
    // passed over and the climb goes on.
    for (TqmSqlNode* node = aNode; node; node = node->Parent())
        if (auto* root = dynamic_cast<TqmSqlRootNode*>(node); root && root->Database())
            return root->Database();
    return Context ? Context->DatabaseProxy() : nullptr;
}

// The SELECT whose FROM list holds the join (through the FROM items and query expressions above it).
TqmSqlSELECT* OwningSelect(TqmSqlNode* aJoin)
{
    for (TqmSqlNode* node = aJoin->Parent(); node; node = node->Parent())
    {
        if (auto* select = dynamic_cast<TqmSqlSELECT*>(node)) return select;
        // Any other kind of node on the way up means that the join does not stand directly in a
        // FROM list, so no SELECT is reported even if one lies further up.
        if (!dynamic_cast<TqmSqlTableExp*>(node) && !dynamic_cast<TqmSqlTableRef*>(node) &&
            !dynamic_cast<TqmSqlTableRefList*>(node) && !dynamic_cast<TqmSqlJoinTableExp*>(node))
            return nullptr;
    }
    return nullptr;
}

// The qualified column references (table and column names) in a node.
template <class F> bool AnyFieldRef(TqmSqlNode* aNode, F&& aTest)
{
    // The traversal has no early exit, so the flag just stays set after the first hit. A null node
    // gives false.
    bool found = false;
    if (aNode)
        aNode->Traverse(
            [&](TqmSqlNode* aChild, void*)
            {
                if (auto* ref = dynamic_cast<TqmSqlFieldRef*>(aChild); ref && aTest(*ref)) found = true;
            },
            nullptr, false);
    return found;
}

} // namespace

TqmSqlJoinTableExp::TqmSqlJoinTableExp(TqmSqlNode* AParent)
    : TqmSqlLockNode(AParent), fColumns(new TqmSQLJoinColumns)
{
}

TqmSqlJoinTableExp::~TqmSqlJoinTableExp()
{
    // The close handler captures this object, so it is cut off before anything is torn down.
    if (sjteRequestClose) sjteRequestClose->Disconnect();
    // An exception must not leave a destructor, so errors from releasing the tables are dropped
    // here.
    try
    {
        Unbind();
    }
    catch (...)
    {
    }
    // The column list has to outlive Unbind, which still clears it.
    delete fColumns;
    FreeNode(FTableRef1);
    FreeNode(FTableRef2);
    FreeNode(FCondExp);
    FreeNode(FUsingList);
    FreeNode(UsingCondExp);
}

void TqmSqlJoinTableExp::ClearColumns()
{
    fColumns->Clear();
}

void TqmSqlJoinTableExp::ReleaseResult()
{
    // The stamp is reset along with the data, so RefreshResult cannot take a later table for a
    // current one.
    HaveData = false;
    FLastContext = nullptr;
    FLastContextID = FLastGeneration = -1;
    FLastRecordsRead = -1;
    // The member is cleared before the table is freed, and the table is freed only while this join
    // still owns it.
    if (TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr); table && table->Owner() == this)
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
}

void TqmSqlJoinTableExp::Unbind()
{
    // The result and the row builder go first, since the builder holds row ranges on the operand
    // tables and the condition that are released further down.
    ReleaseResult();
    qmFree(std::exchange(FRowBuilder, nullptr));
    ClearColumns();
    // The parsed ON condition is kept and just loses its bindings; UsingCondExp is generated, so
    // it is freed and BuildColumns makes it anew.
    if (FCondExp) FCondExp->Unbind();
    FreeNode(UsingCondExp);
    for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
        if (ref)
        {
            // Both the operand's table and a query expression inside the operand are let go, so
            // the next Bind opens them again.
            ref->ReleaseTable();
            if (ref->FTableExp) ref->FTableExp->Unbind();
        }
    TL2 = TR2 = nullptr;
    TL2Monitor = nullptr;
    TR2Monitor = nullptr;
    Bound = false;
}

// ---------------------------------------------------------------------------------------------------
// Binding

TqmSqlTableProxy* TqmSqlJoinTableExp::OpenOperand(TqmSqlContext* Context, TqmSqlTableRef* aRef)
{
    TqmSqlTableProxy* table = aRef->GetTable(Context, this, somReadOnly);
    // The caller can rely on a table coming back, as a null ends in an error. With a token at hand
    // the error can point to it in the statement; otherwise the location text is used.
    if (!table)
    {
        if (aRef->FTablename.HasToken())
            RaiseCannotOpenTableToken(aRef->TableNameText(), aRef->FTablename.Token());
        RaiseCannotOpenTable(aRef->TableNameText(), aRef->FTablename.Location());
    }
    return table;
}

void TqmSqlJoinTableExp::Bind(TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    if (Binding)
    {
        Binding = false;
        return;
    }
    // While this flag is set, BindColumn works with the operands opened so far and does not start
    // a second Bind.
    Binding = true;
    FIsDependent = false;
    try
    {
        // NATURAL derives its condition from the common column names, so a condition of its own
        // would contradict it. Of the other joins only CROSS may come without ON or USING.
        if (FNatural && FCondExp) RaiseStatementError(u"ON clause on natural joins not allowed");
        if (FNatural && FUsingList) RaiseStatementError(u"USING clause on natural joins not allowed");
        if (!FNatural && FJoinType != jtCross && !FCondExp && !FUsingList)
            RaiseStatementError(u"ON or USING clause expected");
        // Old bindings in the ON condition may point to fields of operand tables that were open
        // before, so they are dropped ahead of opening the new ones.
        if (FCondExp) FCondExp->Unbind();
        if (!FTableRef1 || !FTableRef2) throw EAssertionFailed(u"A join has two operands");
        // The operands are compared by the names they can be addressed by: t JOIN t is ambiguous,
        // t JOIN t AS b is not.
        const std::u16string name1 =
            FTableRef1->AliasText().empty() ? FTableRef1->TableNameText() : FTableRef1->AliasText();
        const std::u16string name2 =
            FTableRef2->AliasText().empty() ? FTableRef2->TableNameText() : FTableRef2->AliasText();
        // Two derived operands without names pass, since an empty second name is not compared;
        // Qualifier tells them apart by their side.
        if (!name2.empty() && SqlSameText(name1, name2))
            RaiseStatementError(u"Ambiguous table reference:" + name2 + FTableRef2->FTablename.Location());
        TL2 = OpenOperand(Context, FTableRef1);
        TL2Monitor = TL2->GetLifetimeMonitor();
        TR2 = OpenOperand(Context, FTableRef2);
        TR2Monitor = TR2->GetLifetimeMonitor();
        // The handler is created once and serves later binds as well. It lets an operand table
        // that must be closed ask this join to give it up.
        if (!sjteRequestClose)
            sjteRequestClose = qmCreateRequestCloseHandler(
                [this](TqmObject*)
                {
                    IqmSqlLockContainer* container = LockContainer();
                    container->Lock();
                    try
                    {
                        // The join is unbound only when nobody is using its container; while it is
                        // in use the request changes nothing.
                        if (container->UseCount() == 0) Unbind();
                    }
                    catch (...)
                    {
                    }
                    container->UnLock();
                });
        // Registered on both sides, since a close request for either operand must undo the whole
        // binding.
        for (TqmSqlTableProxy* table : {TL2, TR2})
            table->SetCloseNotification(TqmIntf<IqmRequestCloseHandler>(sjteRequestClose.get()));
        // The old column list refers to fields of the former operand tables and must be empty
        // before the new one is built.
        ClearColumns();
        BuildColumns(Context);
        if (VerboseLogging())
        {
            LogVerbose(u"Total columncount: " + Format(u"%d", {TL2->FieldCount() + TR2->FieldCount()}));
            LogVerbose(u"Referenced columncount: " + Format(u"%d", {fColumns->Count()}));
        }
        // Set as the last step, so that a failure while opening operands or building columns does
        // not leave the join marked as bound.
        Bound = true;
    }
    catch (...)
    {
        Binding = false;
        throw;
    }
    Binding = false;
}

void TqmSqlJoinTableExp::AddEquality(TqmSqlCondTerm* aTerm, const std::u16string& aColumn)
{
    // Adds left.column = right.column as one more factor of the term. The factors of a term are
    // joined by AND, so several common columns must all match.
    auto* factor = aTerm->AddCondFactor(qmNew<TqmSqlCondFactor>(aTerm));
    auto* comparison = qmNew<TqmSqlCPSimple>(factor);
    factor->FCondPrimary = comparison;
    comparison->FRelOp = roEQ;
    comparison->FSimpleExp1 = MakeColumnExpression(comparison, Qualifier(FTableRef1, 1), aColumn);
    comparison->FSimpleExp2 = MakeColumnExpression(comparison, Qualifier(FTableRef2, 2), aColumn);
}

TqmSqlSimpleExpression* TqmSqlJoinTableExp::MakeCoalesce(TqmSqlContext* Context, TqmSqlFieldProxy* a,
                                                         TqmSqlFieldProxy* b)
{
    (void)Context;
    // The wider field comes first: if the right one is wider the call reads COALESCE(right.c,
    // left.c).
    const bool leftFirst = WiderFieldProxy(a, b) == a;
    auto* expression = qmNew<TqmSqlSimpleExpression>(this);
    auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
    auto* factor = static_cast<TqmSqlFacFunc*>(term->AddFactor(qmNew<TqmSqlFacFunc>(term)));
    auto* coalesce = qmNew<TqmSqlsfCoalesce>(factor);
    factor->FScalarFunc = coalesce;
    const std::u16string column = a->Name();
    TqmSqlSimpleExpression* left = MakeColumnExpression(coalesce, Qualifier(FTableRef1, 1), column);
    TqmSqlSimpleExpression* right = MakeColumnExpression(coalesce, Qualifier(FTableRef2, 2), b->Name());
    coalesce->AddArg(leftFirst ? left : right);
    coalesce->AddArg(leftFirst ? right : left);
    // These links follow the sides of the join, not the order of the arguments. ColumnOf uses them
    // to find the merged column from a field of either operand.
    expression->LeftFullSlaveField = a;
    expression->RightFullSlaveField = b;
    return expression;
}

void TqmSqlJoinTableExp::CheckUsingQualification()
{
    TqmSqlSELECT* select = OwningSelect(this);
    // A join that does not sit in a SELECT's FROM list has no selection or grouping to check.
    if (!select) return;
    for (int32_t u = 0; u < FUsingList->Count(); ++u)
    {
        const std::u16string column = FUsingList->GetUsingItem(u)->ColumnNameStr();
        for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
        {
            // A selection must name the column as the query can see it, so the alias is compared
            // if there is one. For a JOIN b USING (id), both a.id and b.id are refused in the
            // selection.
            const std::u16string name = ref->AliasText().empty() ? ref->TableNameText() : ref->AliasText();
            // An unnamed operand cannot be referred to by a qualified name, so there is nothing to
            // look for.
            if (name.empty()) continue;
            if (select->FSelectionList)
                for (int32_t i = 0; i < select->FSelectionList->Count(); ++i)
                    if (AnyFieldRef(select->FSelectionList->GetSelection(i),
                                    [&](TqmSqlFieldRef& r) {
                                        return SqlSameText(r.TableNameStr(), name) &&
                                               SqlSameText(SqlDequote(r.FieldNameStr()), column);
                                    }))
                        throw EqmInternalSQLException(u"Qualified selection reference of field used in using "
                                                      u"clause is not allowed (" +
                                                      name + u"." + column + u")!");
            // Grouping items are compared as text, such as t.id, and not by walking their nodes as
            // the selection check does.
            if (select->FGroupColumnList)
                for (int32_t i = 0; i < select->FGroupColumnList->Count(); ++i)
                    if (SqlSameText(Trimmed(select->FGroupColumnList->GetItem(i)->ToString()),
                                    ref->TableNameText() + u"." + column))
                        throw EqmInternalSQLException(u"Qualified grouping reference of field used in using "
                                                      u"clause is not allowed (" +
                                                      ref->TableNameText() + u"." + column + u")!");
        }
    }
}

void TqmSqlJoinTableExp::BuildColumns(TqmSqlContext* Context)
{
    // A rebind starts without the old generated condition, as its references are bound to the
    // former operands.
    FreeNode(UsingCondExp);
    auto newCondition = [&]
    {
        UsingCondExp = qmNew<TqmSqlCondExp>(this);
        return UsingCondExp->AddCondTerm(qmNew<TqmSqlCondTerm>(UsingCondExp));
    };
    if (FNatural)
    {
        TqmSqlCondTerm* term = newCondition();
        // The common columns come first, in the order of the left table, then the rest of the left
        // and the rest of the right. Left (id, a) and right (id, b) give id, a, b.
        for (int32_t i = 0; i < TL2->FieldCount(); ++i)
        {
            TqmSqlFieldProxy* a = TL2->FieldC(i);
            TqmSqlFieldProxy* b = TR2->FieldByName(a->Name());
            if (!b) continue;
            // The mark is copied to the result's fields in CreateResultTable, so it has to be set
            // before the result is made.
            a->ExactReference = b->ExactReference = true;
            AddEquality(term, a->Name());
            // In a right outer join a row without a partner has no left values, so the common
            // column is read from the right. In a full join either side may be missing, hence the
            // COALESCE.
            if (FJoinType == jtRightOuter)
                fColumns->AddField(a->Name(), b);
            else if (FJoinType == jtFullOuter)
                fColumns->AddExpression(a->Name(), MakeCoalesce(Context, a, b));
            else
                fColumns->AddField(a->Name(), WiderFieldProxy(a, b));
        }
        // Without a common column the empty condition is dropped. As NATURAL admits no ON clause
        // either, the row builder then gets no condition at all.
        if (term->CondFactorCount() > 0)
            UsingCondExp->MatchType(Context, qmtBoolean);
        else
            FreeNode(UsingCondExp);
        // The names already entered are the common columns, so passing over them keeps those from
        // appearing twice.
        for (TqmSqlTableProxy* table : {TL2, TR2})
            for (int32_t i = 0; i < table->FieldCount(); ++i)
                if (!fColumns->Exists(table->FieldC(i)->Name()))
                    fColumns->AddField(table->FieldC(i)->Name(), table->FieldC(i));
        return;
    }
    if (FUsingList)
    {
        try
        {
            TqmSqlCondTerm* term = newCondition();
            CheckUsingQualification();
            for (int32_t u = 0; u < FUsingList->Count(); ++u)
            {
                const std::u16string column = FUsingList->GetUsingItem(u)->ColumnNameStr();
                // Unlike NATURAL, a USING column has to exist on both sides; the error names the
                // operand that lacks it.
                TqmSqlFieldProxy* a = TL2->FieldByName(column);
                if (!a) RaiseStatementError(u"Unknown column: " + FTableRef1->SQLName() + u"." + column);
                TqmSqlFieldProxy* b = TR2->FieldByName(column);
                if (!b) RaiseStatementError(u"Unknown column: " + FTableRef2->SQLName() + u"." + column);
                a->ExactReference = b->ExactReference = true;
                // The partners know each other, so a lookup that starts with one field can also
                // find a column entered under the other.
                a->SlaveField = b;
                b->SlaveField = a;
                AddEquality(term, column);
                TqmSqlSimpleExpression* coalesce = MakeCoalesce(Context, a, b);
                // The casts rely on the shape MakeCoalesce builds: one term with one factor, which
                // holds the COALESCE call.
                if (FJoinType != jtFullOuter)
                    static_cast<TqmSqlsfCoalesce*>(
                        static_cast<TqmSqlFacFunc*>(coalesce->GetTerm(0)->GetFactor(0))->FScalarFunc)
                        ->SetStrictTypes(true);
                fColumns->AddExpression(column, coalesce);
            }
            UsingCondExp->MatchType(Context, qmtBoolean);
        }
        catch (...)
        {
            // A half-built condition must not stay behind, because CreateResultTable prefers
            // UsingCondExp to the ON condition as soon as there is one.
            FreeNode(UsingCondExp);
            throw;
        }
        for (int32_t i = 0; i < TL2->FieldCount(); ++i)
            if (!fColumns->Exists(TL2->FieldC(i)->Name()))
                fColumns->AddField(TL2->FieldC(i)->Name(), TL2->FieldC(i));
        for (int32_t i = 0; i < TR2->FieldCount(); ++i)
        {
            TqmSqlFieldProxy* field = TR2->FieldC(i);
            if (FUsingList->ReferencesFieldName(field->Name())) continue;
            std::u16string name = field->Name();
            // Left (id, name) and right (id, name) joined by USING (id) give id, name, name_2. The
            // counter starts at 2 and goes up until the name is free.
            for (int32_t n = 2; fColumns->Exists(name); ++n)
                name = field->Name() + u"_" + Format(u"%d", {n});
            fColumns->AddField(name, field);
        }
        return;
    }
    // ON or CROSS: every column of both sides; a right column whose name the left has is qualified.
    for (int32_t i = 0; i < TL2->FieldCount(); ++i)
        fColumns->AddField(TL2->FieldC(i)->Name(), TL2->FieldC(i));
    for (int32_t i = 0; i < TR2->FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field = TR2->FieldC(i);
        std::u16string name = field->Name();
        if (fColumns->Exists(name))
        {
            // If the right table B repeats the left column id, the result has B.id, and B.id_2 if
            // that is taken too. A right table without a name falls back to id_2.
            const std::u16string base =
                TR2->Name().empty() ? field->Name() : TR2->Name() + u"." + field->Name();
            name = base;
            for (int32_t n = 2; fColumns->Exists(name); ++n)
                name = base + u"_" + Format(u"%d", {n});
        }
        fColumns->AddField(name, field);
    }
    if (FCondExp)
    {
        // The check comes after the columns have been entered and both operands opened, since the
        // references in the condition are looked up in those operands.
        if (FCondExp->GetType(Context) != qmtBoolean)
            throw EqmInternalSQLException(
                u"An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                {Trimmed(FCondExp->ToString())});
        FCondExp->MatchType(Context, qmtBoolean);
    }
}

// ---------------------------------------------------------------------------------------------------
// Column binding and resolution

TqmSqlFieldProxy*
TqmSqlJoinTableExp::BindColumn(TqmSqlContext* Context, bool aInAggregate, const std::u16string& DatabaseName,
                               const std::u16string& TableName, const std::u16string& ColumnName,
                               const std::u16string& SourceLoc, TqmSqlNode* BindingNode,
                               TqmSqlBindingStyle BindingStyle, bool& aIsOuterReference, bool MustSucceed)
{
    // During Bind itself the call comes from the join's own expressions. Binding again at that
    // point would open the operands a second time.
    if (!Bound && !Binding) Bind(Context);
    // The join's own condition and merged columns name the operands by their qualifiers.
    bool own = BindingNode && UsingCondExp && UsingCondExp->IsParentTo(BindingNode);
    for (int32_t i = 0; !own && BindingNode && i < fColumns->Count(); ++i)
        own = fColumns->Get(i).Expression && fColumns->Get(i).Expression->IsParentTo(BindingNode);
    // This must come before the general rules: those refuse qualified names in a NATURAL join and
    // for USING columns, which is just how the generated expressions are written.
    if (own)
    {
        if (SqlSameText(TableName, Qualifier(FTableRef1, 1))) return TL2->FieldByName(ColumnName);
        if (SqlSameText(TableName, Qualifier(FTableRef2, 2))) return TR2->FieldByName(ColumnName);
    }
    auto fail = [&](bool aQualified) -> TqmSqlFieldProxy*
    {
        // A caller that can look elsewhere passes MustSucceed as false and gets null; the others
        // get the error, with the source position added to the column name.
        if (!MustSucceed) return nullptr;
        if (aQualified) RaiseUnknownQualifiedColumn(TableName, ColumnName + SourceLoc);
        RaiseUnknownColumn(ColumnName + SourceLoc);
    };
    auto parent = [&](bool aMustSucceed) -> TqmSqlFieldProxy*
    {
        // Hands the name outwards with this join as the binding node, so that an enclosing query
        // can supply it as an outer reference.
        TqmSqlNode* up = ContextParent();
        return up ? up->BindColumn(Context, aInAggregate, DatabaseName, TableName, ColumnName, SourceLoc,
                                   this, bsEmbedded, aIsOuterReference, aMustSucceed)
                  : nullptr;
    };
    if (!TableName.empty())
    {
        // Past the join's own expressions, a NATURAL join accepts no qualified names, and neither
        // does a column merged by USING.
        if (FNatural) return fail(true);
        if (FUsingList && FUsingList->ReferencesFieldName(ColumnName)) return fail(true);
        if (BindingStyle == bsCorrelation && (SqlSameText(TableName, FTableRef1->AliasText()) ||
                                              SqlSameText(TableName, FTableRef2->AliasText())))
        {
            if (!MustSucceed) return nullptr;
            throw EqmInternalSQLException(u"Invalid reference to table alias: " + TableName + u"." +
                                          ColumnName);
        }
        // The table found may lie deeper than the operand. In (a JOIN b ON ...) JOIN c, the name a
        // leads to a's own table, while the left operand is the nested join's result.
        TqmSqlTableProxy* table = FTableRef1->LookupTable(Context, this, DatabaseName, TableName);
        TqmSqlTableRef* side = FTableRef1;
        TqmSqlTableProxy* operand = TL2;
        if (!table)
        {
            table = FTableRef2->LookupTable(Context, this, DatabaseName, TableName);
            side = FTableRef2;
            operand = TR2;
        }
        // The rows are read from the operand, not from the inner table, so the inner field is
        // translated into the operand's result field. Without that translation the name counts as
        // unknown.
        if (table && table != operand)
        {
            TqmSqlFieldProxy* inner = table->FieldByName(ColumnName);
            TqmSqlFieldProxy* mapped = inner ? side->MapToResultField(Context, inner) : nullptr;
            return mapped ? mapped : fail(true);
        }
        if (table)
        {
            if (TqmSqlFieldProxy* field = table->FieldByName(ColumnName)) return field;
            // The table is known but lacks the column, so an enclosing query that uses the same
            // table name gets its turn before the error.
            if (TqmSqlFieldProxy* field = parent(false)) return field;
            return fail(true);
        }
        if (TqmSqlFieldProxy* field = parent(false))
        {
            // The join now depends on a row of an enclosing query. Bind clears this mark before it
            // starts.
            FIsDependent = true;
            return field;
        }
        return fail(true);
    }
    TqmSqlFieldProxy* field = TL2->FieldByName(ColumnName);
    if (TqmSqlFieldProxy* right = TR2->FieldByName(ColumnName))
    {
        // With USING or NATURAL a hit on both sides is the merged column and so not ambiguous.
        // Otherwise two hits are an error, and a lone hit on the right is taken.
        if (FUsingList || FNatural || !field)
            field = right;
        else
            throw EqmInternalSQLException(
                u"Ambiguous column reference: Field \"%s\" - member of (%s)",
                {ColumnName, ProxyName(TL2, FTableRef1) + u"(" + FTableRef1->AliasText() + u") / " +
                                 ProxyName(TR2, FTableRef2) + u"(" + FTableRef2->AliasText() + u")"});
    }
    if (field) return field;
    // A name found on neither side may belong to an enclosing query; whether a miss there is an
    // error is left to the caller's MustSucceed.
    if (ContextParent()) return parent(MustSucceed);
    return fail(false);
}

int32_t TqmSqlJoinTableExp::ColumnOf(TqmSqlFieldProxy* Field) const
{
    // Plain columns are searched first, by the field itself or by its partner, then the merged
    // ones by the operand fields they were built from. The position also counts the result table's
    // fields; -1 means no match.
    for (int32_t i = 0; i < fColumns->Count(); ++i)
    {
        const TqmSQLJoinColumns::TColumn& column = fColumns->Get(i);
        if (column.Field && (column.Field == Field || column.Field->SlaveField == Field)) return i;
    }
    for (int32_t i = 0; i < fColumns->Count(); ++i)
        if (TqmSqlSimpleExpression* e = fColumns->Get(i).Expression;
            e && (e->LeftFullSlaveField == Field || e->RightFullSlaveField == Field))
            return i;
    return -1;
}

TqmSqlFieldProxy* TqmSqlJoinTableExp::ResolveColumn(TqmSqlContext* Context,
                                                    const std::u16string& DatabaseName,
                                                    const std::u16string& TableName,
                                                    const std::u16string& ColumnName,
                                                    const std::u16string& SourceLoc)
{
    if (!Bound) Bind(Context);
    if (TableName.empty())
    {
        // For an unqualified name the left side wins, and the operand's field is returned as it
        // is, without going through the result table.
        if (TqmSqlFieldProxy* field = TL2->FieldByName(ColumnName)) return field;
        if (TqmSqlFieldProxy* field = TR2->FieldByName(ColumnName)) return field;
        RaiseUnknownColumn(ColumnName + SourceLoc);
    }
    TqmSqlFieldProxy* found = nullptr;
    if (FNatural)
    {
        found = FTableRef1->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc);
        // The opposite side of the one that had the field; a column of the same name there makes
        // it a common column.
        TqmSqlTableProxy* other = TR2;
        if (!found)
        {
            found = FTableRef2->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc);
            other = TL2;
        }
        // A qualified reference to a common column of a NATURAL join resolves to nothing.
        if (found && other->FieldByName(ColumnName)) return nullptr;
    }
    if (FUsingList && FUsingList->ReferencesFieldName(ColumnName)) return nullptr;
    if (!found) found = FTableRef1->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc);
    if (!found) found = FTableRef2->ResolveColumn(Context, DatabaseName, TableName, ColumnName, SourceLoc);
    if (!found) return nullptr;
    // A field of an operand, or already one of a nested join's result: map it to this join's result.
    TqmSqlFieldProxy* field = found;
    // A field that does not belong to this join's columns may come from a join nested in an
    // operand. It is first translated into that operand's result, and taken only if this join has
    // a column for it.
    if (ColumnOf(field) < 0)
        for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
            if (TqmSqlFieldProxy* mapped = ref->MapToResultField(Context, found);
                mapped && ColumnOf(mapped) >= 0)
            {
                field = mapped;
                break;
            }
    const int32_t position = ColumnOf(field);
    if (position < 0) return nullptr;
    // Only the field is needed here, so the table is created without rows; EnsureResultTable fills
    // that same table when data is asked for.
    EnsureResultTable(false, Context);
    return FResultTable->FieldC(position);
}

TqmSqlTableProxy* TqmSqlJoinTableExp::LookupTable(TqmSqlContext* Context, TqmObject* aOwner,
                                                  const std::u16string& DatabaseName,
                                                  const std::u16string& TableName)
{
    // The left operand is asked first, so it wins if both could answer to the name.
    if (TqmSqlTableProxy* table = FTableRef1->LookupTable(Context, aOwner, DatabaseName, TableName))
        return table;
    return FTableRef2->LookupTable(Context, aOwner, DatabaseName, TableName);
}

TqmSqlFieldProxy* TqmSqlJoinTableExp::MapToResultField(TqmSqlContext* Context, TqmSqlFieldProxy* Field)
{
    if (!Field) return nullptr;
    if (!Bound) Bind(Context);
    int32_t position = -1;
    // Only columns taken straight from a field are searched, so a merged column has no match here,
    // unlike in ColumnOf.
    for (int32_t i = 0; i < fColumns->Count() && position < 0; ++i)
        if (fColumns->Get(i).Field == Field) position = i;
    // The field may belong to a nested join; the operand translates it one level up, and that
    // field is then searched among this join's columns.
    if (position < 0)
        for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
            if (TqmSqlFieldProxy* inner = ref->MapToResultField(Context, Field))
                for (int32_t i = 0; i < fColumns->Count() && position < 0; ++i)
                    if (fColumns->Get(i).Field == inner) position = i;
    if (position < 0) return nullptr;
    // This fills the result with rows if it has none, in contrast to ResolveColumn, which settles
    // for an empty table.
    return GetResultTable(Context)->FieldC(position);
}

bool TqmSqlJoinTableExp::IsAmbiguousColumn(const std::u16string& ColumnName)
{
    // Works on the operand tables already open. In a NATURAL join a name found on both sides is
    // the merged column and does not count.
    return !FNatural && FTableRef1->HasColumn(ColumnName) && FTableRef2->HasColumn(ColumnName);
}

// ---------------------------------------------------------------------------------------------------
// Materialising

void TqmSqlJoinTableExp::CheckSelectionAmbiguity()
{
    // With merged columns a name on both sides is no ambiguity, so the check is for ON and CROSS
    // joins.
    if (FNatural || FUsingList) return;
    TqmSqlSELECT* select = OwningSelect(this);
    if (!select || !select->FSelectionList) return;
    for (int32_t i = 0; i < select->FSelectionList->Count(); ++i)
    {
        TqmSqlSelection* selection = select->FSelectionList->GetSelection(i);
        selection->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode);
                // Qualified names and wildcards say clearly enough what they mean; what remains is
                // a bare name, which must not exist on both sides.
                if (!ref || !ref->TableNameStr().empty() || ref->IsWildcard()) return;
                const std::u16string name = SqlDequote(ref->FieldNameStr());
                if (TL2->FieldByName(name) && TR2->FieldByName(name))
                    throw EqmInternalSQLException(
                        u"Ambiguous column reference in selection list: Field \"%s\" in "
                        u"(%s) - TableRef1: %s - TableRef2: %s - at %s",
                        {name, Trimmed(selection->ToString()), TL2->Name(), TR2->Name(), ref->LocationStr()});
            },
            nullptr, false);
    }
}

TqmSqlTableProxy* TqmSqlJoinTableExp::CreateResultTable(bool NeedData, TqmSqlContext* Context,
                                                        TqmSqlTableProxy* aReuse, int32_t& RecordsRead)
{
    TqmSqlNodeUse use(*this);
    // The table layout comes from the join's columns, which exist only after binding.
    if (!Bound) Bind(Context);
    TqmSqlDatabaseProxy* database = DatabaseOf(this, Context);
    if (!database) throw EqmSqlDatabaseProxyException(u"Database is nil!!");
    auto freshTable = [&]
    {
        // The definitions are needed just for creating the table; the deleter frees them when an
        // exception cuts the loop short as well.
        std::unique_ptr<TqmSqlFieldDefList, void (*)(TqmSqlFieldDefList*)> defs(
            qmNew<TqmSqlFieldDefList>(), [](TqmSqlFieldDefList* d) { qmFree(d); });
        for (int32_t i = 0; i < fColumns->Count(); ++i)
        {
            const TqmSQLJoinColumns::TColumn& column = fColumns->Get(i);
            const std::u16string base = SqlSafeName(column.Name);
            std::u16string name = base;
            // Making names safe can turn two different names into one, so a number is added: a
            // second id becomes id2, a third id3.
            for (int32_t n = 2; defs->FieldExists(name); ++n)
                name = base + Format(u"%d", {n});
            if (column.Field)
                defs->AddField(name, u"", column.Field->GetType(), column.Field->GetSize(),
                               column.Field->GetDecimals(), 1, 1, false, dtNull, Variant::Null(), false,
                               column.Field->GetLocaleDesc(), false, nullptr);
            else if (column.Expression)
                defs->AddField(name, u"", column.Expression->GetType(Context),
                               column.Expression->GetSize(Context), column.Expression->GetDecimals(Context),
                               1, 1, false, dtNull, Variant::Null(), false, nullptr, false, nullptr);
            else
                throw EqmInternalSQLException(u"Unexpected node type");
        }
        return database->CreateTemporaryTableWithoutIndex(this, defs.get());
    };
    TqmSqlTableProxy* table = aReuse;
    // The fields handed out by ResolveColumn and MapToResultField belong to this proxy, so it is
    // filled again and not replaced. Without indexes, 1001 rows lead to a fresh table, 1000 are
    // emptied in place.
    if (table)
    {
        // Many rows go faster with a fresh empty table under the same proxy than deleted one by one.
        // An indexed result (an automatic join index the plans read through) is emptied in place.
        if (table->GetRecordCount() > cEmptyInPlaceRows && table->GetIndexCount() == 0 &&
            !table->HasExternalIndices())
            table->TransplantCursorFrom(freshTable());
        else
            table->Empty();
    }
    else
    {
        table = freshTable();
        table->IsJoinResult = true;
        for (int32_t i = 0; i < fColumns->Count(); ++i)
        {
            const TqmSQLJoinColumns::TColumn& column = fColumns->Get(i);
            // A merged column takes the mark from its left operand field; BuildColumns sets it on
            // both, so either would do.
            TqmSqlFieldProxy* source = column.Field ? column.Field : column.Expression->LeftFullSlaveField;
            if (source && source->ExactReference) table->FieldC(i)->ExactReference = true;
        }
    }
    try
    {
        TqmSqlRootNode* statement = Owner();
        // The builder is kept from one filling to the next until Unbind. The sources must go in as
        // left, then right, because the outer-join mode tells them apart by that order.
        if (!FRowBuilder)
        {
            FRowBuilder = qmNew<TqmSqlRowBuilder>(
                Context, OwningSelect(this), database, statement ? statement->ParentBlock() : nullptr,
                UsingCondExp ? UsingCondExp : FCondExp, statement && statement->CopyBlobs(), false);
            FRowBuilder->Sources().Add(qmNew<TqmSqlRowRange>(TL2));
            FRowBuilder->Sources().Add(qmNew<TqmSqlRowRange>(TR2));
        }
        if (OwningSelect(this)) CheckSelectionAmbiguity();
        // The targets are fields of the table passed in, which may be another one than last time,
        // as Execute makes a table of its own.
        FRowBuilder->ClearColumnList();
        for (int32_t i = 0; i < fColumns->Count(); ++i)
        {
            const TqmSQLJoinColumns::TColumn& column = fColumns->Get(i);
            if (column.Field)
                FRowBuilder->AddColumnField(column.Field, table->FieldC(i));
            else
                FRowBuilder->AddColumnExpression(column.Expression, table->FieldC(i));
        }
        // Without data the table stays empty, but its fields are complete, which is enough for
        // binding names.
        if (NeedData)
        {
            FRowBuilder->TargetTable = table;
            qmSqlStartResultTransaction(database);
            try
            {
                table->BeginBatchPostMode();
                // Inner and cross joins both run without an outer mode; what sets them apart is
                // whether there is a condition.
                FRowBuilder->OuterJoinMode = FJoinType == jtLeftOuter    ? jmLeft
                                             : FJoinType == jtRightOuter ? jmRight
                                             : FJoinType == jtFullOuter  ? jmFull
                                                                         : jmNone;
                // Derived operands must hold the rows of this context before the builder reads
                // them; for a correlated query these can differ with the outer row.
                FTableRef1->Refresh(Context);
                FTableRef2->Refresh(Context);
                FRowBuilder->Execute(Context, statement && statement->UseIndexes(), RecordsRead);
                table->EndBatchPostMode(false);
                database->Commit();
            }
            catch (...)
            {
                // The error may have come before batch mode began or after it ended, for instance
                // from the commit, so the state is checked first.
                if (table->InBatchPostMode()) table->EndBatchPostMode(true);
                // A failing rollback must not replace the error that led to it, so its own
                // exception is dropped.
                try
                {
                    database->AbortTransaction();
                }
                catch (...)
                {
                }
                throw;
            }
        }
    }
    catch (...)
    {
        // Only a table made here is freed. A reused one stays with the caller, and
        // EnsureResultTable disposes of it.
        if (!aReuse)
        {
            table->SetOwner(nullptr);
            qmFree(table);
        }
        throw;
    }
    return table;
}

void TqmSqlJoinTableExp::EnsureResultTable(bool NeedData, TqmSqlContext* Context)
{
    TqmSqlNodeUse use(*this);
    if (!Bound) Bind(Context);
    TqmSqlTableProxy* reuse = nullptr;
    // A table that has its fields but no current rows is taken out and passed on to be filled.
    // With its member now null, the creation below runs; a table that already fits the need skips
    // it.
    if (NeedData && !HaveData) reuse = std::exchange(FResultTable, nullptr);
    if (!FResultTable)
    {
        int32_t read = 0;
        try
        {
            FResultTable = CreateResultTable(NeedData, Context, reuse, read);
        }
        catch (...)
        {
            // The member was cleared above, so after a failure no half-filled table remains and
            // the next call starts afresh.
            if (reuse && reuse->Owner() == this)
            {
                reuse->SetOwner(nullptr);
                qmFree(reuse);
            }
            throw;
        }
        HaveData = NeedData;
    }
    // A table without rows gets no stamp, since there is nothing yet that could be current.
    if (HaveData)
    {
        FLastContext = Context;
        FLastContextID = Context ? Context->ContextID : -1;
        FLastGeneration = Context ? Context->Generation : -1;
        FLastRecordsRead = Context ? Context->RecordsRead : -1;
    }
}

TqmSqlTableProxy* TqmSqlJoinTableExp::GetResultTable(TqmSqlContext* Context)
{
    EnsureResultTable(true, Context);
    return FResultTable;
}

bool TqmSqlJoinTableExp::RefreshResult(TqmSqlContext* Context)
{
    // False means that the fields bound to the result still hold, with the rows either current or
    // filled again. All four values must match: the same context on another outer row has a
    // different RecordsRead.
    if (HaveData && Context && Context == FLastContext && Context->ContextID == FLastContextID &&
        Context->Generation == FLastGeneration && Context->RecordsRead == FLastRecordsRead)
        return false;
    // Unbound by a change of an operand table, or an operand view whose columns changed: the fields
    // bound to the join's columns are stale.
    if (!Bound || FTableRef1->Refresh(Context) || FTableRef2->Refresh(Context)) return true;
    // Marking the rows as old while keeping the table makes EnsureResultTable refill the same
    // proxy, so bound fields survive.
    HaveData = false;
    EnsureResultTable(true, Context);
    return false;
}

uint32_t TqmSqlJoinTableExp::Execute(TqmSqlContext* Context, bool& aLiveResult, int32_t& RecordsRead,
                                     TqmAbstractCursor*& aCursor)
{
    TqmSqlNodeUse use(*this);
    qmFreeAndNil(aCursor);
    aLiveResult = false;
    // A separate table is made for the caller, so the join's cached result and its stamp stay
    // untouched.
    TqmSqlTableProxy* table = CreateResultTable(true, Context, nullptr, RecordsRead);
    aCursor = table->Cursor();
    // The cursor must outlive the proxy that is freed right after; without this setting the caller
    // would be left with a closed one.
    table->SetLeaveCursorOpen(true);
    if (table->Owner() == this)
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// Node operations

bool TqmSqlJoinTableExp::Simplify(TqmSqlContext* Context)
{
    // Stops at the first change and reports it, so the parts after it are reached only by another
    // call.
    if (FCondExp && FCondExp->Simplify(Context)) return true;
    for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
        if (ref && ref->FTableExp && ref->FTableExp->Simplify(Context)) return true;
    return false;
}

bool TqmSqlJoinTableExp::RefersTo(const std::u16string& aTableName)
{
    // Goes by table names, at this level and inside derived operands; an alias is not compared.
    for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
        if (ref && (SqlSameText(ref->TableNameText(), aTableName) ||
                    (ref->FTableExp && ref->FTableExp->RefersTo(aTableName))))
            return true;
    return FCondExp && FCondExp->RefersTo(aTableName);
}

bool TqmSqlJoinTableExp::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (TqmSqlTableRef* ref : {FTableRef1, FTableRef2})
        if (ref && ref->FTableExp && ref->FTableExp->RefersTo2(aTableName, aColumnName)) return true;
    // A USING column carries no table name, so it counts as a reference when the column matches
    // and its place in the statement allows the given table.
    return (FCondExp && FCondExp->RefersTo2(aTableName, aColumnName)) ||
           (FUsingList && FUsingList->ReferencesFieldName(aColumnName) &&
            qmSqlReferenceMayNameTable(FUsingList, u"", aTableName));
}

void TqmSqlJoinTableExp::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    // The join itself is visited before its parts. The generated condition and the merged column
    // expressions are left out, so a callback sees just what the statement contains.
    Callback(this, UserData);
    TraverseChild(FTableRef1, Callback, UserData, IncludeNested);
    TraverseChild(FTableRef2, Callback, UserData, IncludeNested);
    TraverseChild(FCondExp, Callback, UserData, IncludeNested);
    TraverseChild(FUsingList, Callback, UserData, IncludeNested);
}

bool TqmSqlUsingList::ReferencesFieldName(const std::u16string& aName) const
{
    // Compares with SqlSameText, as other name lookups here do; an empty list refers to nothing.
    for (int32_t i = 0; i < Count(); ++i)
        if (SqlSameText(GetUsingItem(i)->ColumnNameStr(), aName)) return true;
    return false;
}

} // namespace qm
