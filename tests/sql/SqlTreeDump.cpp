#include "SqlTreeDump.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseColumns.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlBaseSetPasswords.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlPSMStatements.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <vector>

namespace qm::sqltest
{
namespace
{

std::string Text(std::u16string_view aText)
{
    return Utf16ToUtf8(aText);
}

std::string TokenText(PTokenRecord aToken)
{
    return Text(TokenRecordText(aToken));
}

class TDumper
{
  public:
    std::string Out;

    // The node's line, then its children; a node with one child continues on its child's line after
    // " > ", so chains such as expression, term, factor, literal take one line.
    void Node(const char* aLabel, TqmSqlNode* aNode, TqmSqlNode* aHolder, int aDepth)
    {
        std::string line(size_t(aDepth) * 2, ' ');
        for (;;)
        {
            line += Header(aLabel, aNode, aHolder);
            std::vector<TChild> children = std::move(fChildren);
            if (children.size() == 1)
            {
                line += " > ";
                aLabel = children[0].Label;
                aHolder = children[0].Holder ? children[0].Holder : aNode;
                aNode = children[0].Node;
                continue;
            }
            Out += line + "\n";
            for (const TChild& child : children)
                Node(child.Label, child.Node, child.Holder ? child.Holder : aNode, aDepth + 1);
            return;
        }
    }

  private:
    struct TChild
    {
        const char* Label;
        TqmSqlNode* Node;
        TqmSqlNode* Holder;
    };

    // "label: Class attributes" and, for a node whose parent is not its holder, "^" and the parent's
    // class; the children are left in fChildren.
    std::string Header(const char* aLabel, TqmSqlNode* aNode, TqmSqlNode* aHolder)
    {
        fAttrs.clear();
        fChildren.clear();
        Describe(aNode);
        std::string line;
        if (aLabel && *aLabel) line += std::string(aLabel) + ": ";
        line += Text(aNode->ClassName());
        for (const std::string& attr : fAttrs)
            line += " " + attr;
        if (aHolder && aNode->Parent() != aHolder)
            line += " ^" + (aNode->Parent() ? Text(aNode->Parent()->ClassName()) : std::string("nil"));
        return line;
    }

    void Attr(const char* aName, const std::string& aValue)
    {
        fAttrs.push_back(std::string(aName) + "=" + aValue);
    }
    void Tok(const char* aName, PTokenRecord aToken)
    {
        if (aToken) Attr(aName, TokenText(aToken));
    }
    void Name(const char* aName, const TqmSqlTokenName& aValue)
    {
        if (aValue.Token())
            Tok(aName, aValue.Token());
        else if (!aValue.Get().empty())
            Attr(aName, "\"" + Text(aValue.Get()) + "\"");
    }
    // A name held as a token or as a text (a streamed tree has texts).
    void NameOrText(const char* aName, PTokenRecord aToken, const std::u16string& aText)
    {
        if (aToken)
            Tok(aName, aToken);
        else if (!aText.empty())
            Attr(aName, "\"" + Text(aText) + "\"");
    }
    void Flag(const char* aName, bool aValue)
    {
        if (aValue) fAttrs.push_back(aName);
    }
    void Int(const char* aName, int64_t aValue) { Attr(aName, std::to_string(aValue)); }
    // A child whose expected parent is aHolder (the described node when nil).
    void Child(const char* aLabel, TqmSqlNode* aNode, TqmSqlNode* aHolder = nullptr)
    {
        if (aNode) fChildren.push_back({aLabel, aNode, aHolder});
    }
    void Items(TqmSqlNodeList* aList, TqmSqlNode* aHolder)
    {
        for (int32_t i = 0; i < aList->Count(); ++i)
            Child("", aList->GetItem(i), aHolder);
    }
    void Parms(const TqmSqlExecParmList& aList, TqmSqlNode* aHolder)
    {
        for (int32_t i = 0; i < aList.Count(); ++i)
            Child("Parm", aList.Get(i), aHolder);
    }
    void Collation(const TqmSqlTokenName& aName, int32_t aLocale, TqmSqlCompareFlags* aFlags)
    {
        Name("Collation", aName);
        if (aLocale) Int("Locale", aLocale);
        Child("CompareFlags", aFlags);
    }

    void Describe(TqmSqlNode* aNode);

    std::vector<std::string> fAttrs;
    std::vector<TChild> fChildren;
};

const char* RelOpName(TqmSqlRelOp aOp)
{
    static const char* cNames[] = {
        "roNone",   "roEQ",       "roLE", "roL", "roG", "roGE", "roNE", "roBeginsWith", "roDoesNotBeginWith",
        "roInList", "roNotInList"};
    return cNames[aOp];
}

void TDumper::Describe(TqmSqlNode* n)
{
    // ---- Statements and blocks
    if (auto* root = dynamic_cast<TqmSqlRootNode*>(n); root && !dynamic_cast<TqmSqlBlock*>(n))
    {
        if (!root->UseIndexes()) fAttrs.push_back("#I-");
        if (!root->AllowSimplification()) fAttrs.push_back("#S-");
        if (root->CopyBlobs()) fAttrs.push_back("#B+");
    }
    if (auto* x = dynamic_cast<TqmSqlBlock*>(n))
    {
        Flag("Logging", x->GetLogging());
        Flag("Verbose", x->GetVerboseLogging());
        Tok("Timeout", x->TimeoutStr());
        Int("Parms", x->ParmCount);
        for (int i = 0; i < x->FeatureSwitches().Count(); ++i)
            Attr("Feature",
                 Text(x->FeatureSwitches().Get(i)) + (x->FeatureSwitches().Objects(i) ? "+" : "-"));
        for (TqmSqlRootNode* statement : x->StatementList())
            Child("", statement);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlStatementBlock*>(n))
    {
        Flag("Atomic", x->Atomic());
        for (TqmSqlRootNode* statement : x->StatementList())
            Child("", statement);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSetPasswords*>(n))
    {
        static const char* cModes[] = {"spRemoveAll", "spAddList", "spRemoveList", "spReplaceWithList"};
        Attr("Mode", cModes[x->Mode()]);
        Attr("Text", "\"" + Text(x->ToString()) + "\"");
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlBeginTransaction*>(n))
    {
        Flag("Snapshot", x->fSnapshot);
        return;
    }
    if (dynamic_cast<TqmSqlCommitTransaction*>(n) || dynamic_cast<TqmSqlRollbackTransaction*>(n)) return;
    if (auto* x = dynamic_cast<TqmSqlUseAlias*>(n))
    {
        Name("Alias", x->FAlias);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlAssertion*>(n))
    {
        Name("Table1", x->FTableName1);
        Name("Table2", x->FTableName2);
        Flag("IgnoreOrder", x->FIgnoreOrder);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlLogStatement*>(n))
    {
        Parms(x->FParmList, x);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlExecuteStatement*>(n))
    {
        Child("Simplex", x->FSimplex);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlExecStatement*>(n))
    {
        Name("Database", x->FDatabaseName);
        Name("Proc", x->FProcName);
        Flag("FunctionCall", x->FFunctionCall);
        Parms(x->FParmList, x);
        return;
    }
    // ---- Queries
    if (auto* x = dynamic_cast<TqmSqlTableExp*>(n))
    {
        Child("Nested", x->FNestedTableExp);
        Child("Join", x->FJoinTableExp);
        Child("NonJoin", x->FNonJoinTableExp);
        for (TqmSqlNonJoinTableTerm* term : x->FSetTerms)
            Child("SetTerm", term);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlJoinTableExp*>(n))
    {
        static const char* cTypes[] = {"jtCross", "jtInner", "jtLeftOuter", "jtRightOuter", "jtFullOuter"};
        Attr("Type", cTypes[x->FJoinType]);
        Flag("Natural", x->FNatural);
        Child("Ref1", x->FTableRef1);
        Child("Ref2", x->FTableRef2);
        Child("On", x->FCondExp);
        Child("Using", x->FUsingList);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlNonJoinTableExp*>(n))
    {
        Child("Term", x->FNonJoinTableTerm);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlNonJoinTableTerm*>(n))
    {
        if (auto* owner = dynamic_cast<TqmSqlTableExp*>(x->Parent());
            owner && owner->FSetTerms.Count() &&
            std::find(owner->FSetTerms.begin(), owner->FSetTerms.end(), x) != owner->FSetTerms.end())
        {
            Attr("SetOp", x->FSetOp == soUnion ? "UNION" : "EXCEPT");
            Flag("All", x->FAll);
        }
        Child("Primary", x->FNonJoinTablePrimary);
        for (TqmSqlNonJoinTablePrimary* primary : x->FSetPrimaries)
            Child("Intersect", primary);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlNonJoinTablePrimary*>(n))
    {
        Flag("All", x->FAll);
        Child("Select", x->FSelectSt);
        Child("NonJoin", x->FNonJoinTableExp);
        Child("Exec", x->FExecStatement);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSELECT*>(n))
    {
        Flag("Distinct", x->FDistinct);
        Flag("Percent", x->FLimitPercent);
        Name("IntoDatabase", x->FTargetDatabase);
        Name("Into", x->FTargetTable);
        if (x->FInWhere) Attr("InWhere", "stuck");
        Child("TopParm", x->fLimitIntFactor, x->Parent());
        Child("Top", x->fLimitIntExp);
        Child("StartParm", x->fLimitStartFactor, x->Parent());
        Child("Start", x->fLimitStartExp);
        Child("Select", x->FSelectionList);
        Child("From", x->FTableRefList);
        Child("Where", x->FCondExpWhere);
        Child("GroupBy", x->FGroupColumnList);
        Child("Having", x->FCondExpHaving);
        Child("OrderBy", x->FOrderList);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSelectionList*>(n))
    {
        Items(x, x);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSelection*>(n))
    {
        if (x->FColumn) Tok("Alias", x->FColumn->ColumnName());
        Child("", x->FSimpleExpression);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlTableRefList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlTableRef*>(n))
    {
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTablename);
        Name("Func", x->FFuncName);
        Name("Alias", x->FAlias);
        Parms(x->FParmList, x);
        Child("TableExp", x->FTableExp);
        Child("Columns", x->FColumnList);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlGroupColumnList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlGroupColumn*>(n))
    {
        if (x->TableName()) Tok("Table", x->TableName());
        Tok("Field", x->FieldName());
        Collation(x->FCollationName, x->FLocaleInt, x->FCompareFlags);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlOrderList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlOrderItem*>(n))
    {
        if (x->FColumn)
        {
            if (x->FColumn->TableName()) Tok("Table", x->FColumn->TableName());
            Tok("Field", x->FColumn->FieldName());
            if (x->FColumn->Parent() != x) Attr("ColumnParent", Text(x->FColumn->Parent()->ClassName()));
        }
        else
            Int("Index", x->FIndex);
        Flag("Desc", x->FDescending);
        Flag("IgnoreCase", x->FIgnoreCase);
        static const char* cNulls[] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};
        if (x->FNullBehaviour != nbTop) Attr("Nulls", cNulls[x->FNullBehaviour]);
        Collation(x->FCollationName, x->FLocaleInt, x->FCompareFlags);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUsingList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUsingItem*>(n))
    {
        Name("Column", x->FColumnName);
        return;
    }
    // ---- Data manipulation
    if (auto* x = dynamic_cast<TqmSqlINSERT*>(n))
    {
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        Flag("DefaultValues", x->FDefaultValues);
        Child("Columns", x->FInsertColumnList);
        Child("Values", x->FValueListList);
        Child("Query", x->FTableExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlValueListList*>(n))
    {
        if (!x->IsDeterministic()) fAttrs.push_back("NotDeterministic");
        Items(x, x);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlValueList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlValueItem*>(n))
    {
        Flag("Default", x->FDefault);
        if (!x->FDefault && !x->FSimplex) fAttrs.push_back("Null");
        Child("", x->FSimplex);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUPDATE*>(n))
    {
        Child("Table", x->FTableRef);
        Child("Set", x->FUpdateList);
        Child("Where", x->FCondExpWhere);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUpdateList*>(n))
    {
        Items(x, x->ListOwner());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUpdateItem*>(n))
    {
        Name("Column", x->FColumnName);
        Flag("Default", x->FDefault);
        if (!x->FDefault && !x->FSimplex) fAttrs.push_back("Null");
        Child("", x->FSimplex);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlDELETE*>(n))
    {
        Child("Table", x->FTableRef);
        Child("Where", x->FCondExpWhere);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlInsertItem*>(n))
    {
        Tok("Column", x->ColumnName());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlNodeList*>(n); x && x->ClassType() == TqmSqlNodeList::StaticClass())
    {
        Items(x, x->ListOwner());
        return;
    }
    // ---- Conditions
    if (auto* x = dynamic_cast<TqmSqlCondExp*>(n))
    {
        for (TqmSqlCondTerm* term : x->CondTermList)
            Child("", term);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCondTerm*>(n))
    {
        Tok("At", x->FLocation);
        for (TqmSqlCondFactor* factor : x->fCondFactorList)
            Child("", factor);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCondFactor*>(n))
    {
        Tok("At", x->FLocation);
        Flag("Not", x->FUnaryNot);
        Child("", x->FCondPrimary);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPSimple*>(n))
    {
        Attr("Op", RelOpName(x->FRelOp));
        Tok("OpAt", x->FRelOpTok);
        Child("Left", x->FSimpleExp1);
        Child("Right", x->FSimpleExp2);
        Child("Quantified", x->FAllOrAnyClause);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlAllOrAnyClause*>(n))
    {
        Attr("Quantifier", x->FAll ? "ALL" : "ANY");
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPBetween*>(n))
    {
        Flag("Not", x->FNegated);
        Child("Value", x->FSimpleExp);
        Child("Low", x->FSimpleLow);
        Child("High", x->FSimpleHigh);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPLike*>(n))
    {
        Flag("Not", x->FNegated);
        Flag("IgnoreCase", x->FIgnoreCase);
        Child("Value", x->FSimpleExp);
        Child("Pattern", x->FPatternExp);
        Child("Escape", x->FEscapeExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPSimilar*>(n))
    {
        Flag("Not", x->FNegated);
        Flag("IgnoreCase", x->FIgnoreCase);
        Child("Value", x->FSimpleExp);
        Child("Pattern", x->FPatternExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPIn*>(n))
    {
        Child("Value", x->FSimpleExp);
        Child("In", x->FInClause);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlInSimple*>(n))
    {
        Flag("Not", x->FNegated);
        if (x->FSimpleExp)
            for (int32_t i = 0; i < x->FSimpleExp->Count(); ++i)
                Child("", x->FSimpleExp->GetItem(i), x);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlInSub*>(n))
    {
        Flag("Not", x->FNegated);
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPMatch*>(n))
    {
        Flag("Unique", x->FUnique);
        static const char* cOptions[] = {"moUnspec", "moPartial", "moFull"};
        Attr("Option", cOptions[x->FOption]);
        Child("Value", x->FSimpleExp);
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPIs*>(n))
    {
        static const char* cOps[] = {"ioNull", "ioTrue", "ioFalse", "ioUnknown"};
        Attr("Op", cOps[x->FIsOp]);
        Flag("Not", x->FUnaryNot);
        Child("Value", x->FSimpleExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPExists*>(n))
    {
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPUnique*>(n))
    {
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPContains*>(n))
    {
        Attr("Index", Text(x->IndexNameStr()));
        for (TqmSqlFullTextSearchTerm* term : x->Terms)
            Child("", term);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFullTextSearchTerm*>(n))
    {
        for (TqmSqlFullTextSearchFactor* factor : x->Factors)
            Child("", factor);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFullTextSearchFactor*>(n))
    {
        Flag("Not", x->FNegated);
        Flag("StartsWith", x->FStartsWith);
        Child("", x->FExpr);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCompareFlags*>(n))
    {
        Flag("IgnoreKanaType", x->FIgnoreKanaType);
        Flag("IgnoreNonSpace", x->FIgnoreNonSpace);
        Flag("IgnoreSymbols", x->FIgnoreSymbols);
        Flag("IgnoreWidth", x->FIgnoreWidth);
        Flag("UseStringSort", x->FUseStringSort);
        return;
    }
    // ---- Expressions
    if (auto* x = dynamic_cast<TqmSqlSimpleExpression*>(n))
    {
        Tok("At", x->FLocation);
        for (TqmSqlTerm* term : x->TermList)
            Child("", term);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlTerm*>(n))
    {
        static const char* cOps[] = {"+", "-", "||"};
        if (x->FAddOpTok || x->FAddOp != aoPlus) Attr("Op", cOps[x->FAddOp]);
        for (TqmSqlFac* factor : x->FactorList)
            Child("", factor);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFac*>(n))
    {
        if (x->FMulOpTok || x->FMulOp != moMul) Attr("Op", x->FMulOp == moDiv ? "/" : "*");
        Flag("Minus", x->FUnaryMinus);
        if (auto* parm = dynamic_cast<TqmSqlFacParm*>(n)) Int("Index", parm->FParmIndex);
        Child("", x->Child());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFieldRef*>(n))
    {
        NameOrText("Database", x->DatabaseName(), x->DatabaseNameStr());
        NameOrText("Table", x->TableName(), x->TableNameStr());
        NameOrText("Field", x->FieldName(), x->FieldNameStr());
        Flag("Quoted", x->Quoted());
        if (x->HasArgs())
        {
            Int("Args", x->ArgCount());
            for (int32_t i = 0; i < x->ArgCount(); ++i)
                Child("Arg", x->GetArg(i));
        }
        return;
    }
    // ---- Literals
    if (auto* x = dynamic_cast<TqmSqlIntervalLiteral*>(n))
    {
        NameOrText("Value", x->Value(), x->ValueStr());
        Flag("Negated", x->FNegated);
        Attr("Unit", Text(SqlIntervalUnitName(x->FStartDef)));
        if (x->FEndDef != iUnspec) Attr("To", Text(SqlIntervalUnitName(x->FEndDef)));
        Child("Parm", x->FFactor, x->Parent());
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFloatLiteral*>(n))
    {
        Attr("Text", Text(x->Text()));
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlTextLiteral*>(n))
    {
        Attr("Text", Text(x->ValueStr()));
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlIntegerLiteral*>(n))
    {
        Int("Value", x->FValue);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlBooleanLiteral*>(n))
    {
        Attr("Value", Text(x->ToString().substr(1)));
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUnicodeLiteral*>(n))
    {
        Attr("Written", Text(x->WrittenText()));
        if (x->FEscape || !x->FEscapeStr.empty()) Attr("Escape", "'" + Text(x->EscapeText()) + "'");
        return;
    }
    if (auto* x = dynamic_cast<TqmSQLStringLiteral*>(n))
    {
        Attr("Written", "'" + Text(x->WrittenText()) + "'");
        Int("Segments", x->OneValue ? 1 : int64_t(x->MultiValueList.size()));
        Flag("National", x->FIsUnicode);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlBlobLiteral*>(n))
    {
        if (!x->NewFormatText().empty()) Attr("New", Text(x->NewFormatText()));
        if (!x->OldFormatText().empty()) Attr("Old", Text(x->OldFormatText()));
        return;
    }
    if (dynamic_cast<TqmSqlNullLiteral*>(n)) return;
    // ---- Aggregates and special functions
    if (auto* x = dynamic_cast<TqmSqlAggregate*>(n))
    {
        Attr("Function", Text(SqlAggregateName(x->FAgFunction)));
        Flag("Distinct", x->Distinct());
        Child("", x->FSimpleExpression);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfCase*>(n))
    {
        Child("Operand", x->FCaseOperand);
        if (x->FSimpleWhenClauseList) Items(x->FSimpleWhenClauseList, x);
        if (x->FWhenClauseList) Items(x->FWhenClauseList, x);
        Child("Else", x->FElseExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSimpleWhenClause*>(n))
    {
        Child("When", x->FWhenExp);
        Child("Then", x->FThenExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlWhenClause*>(n))
    {
        Child("When", x->FWhenExp);
        Child("Then", x->FThenExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfCoalesce*>(n))
    {
        for (TqmSqlSimpleExpression* arg : x->ArgList)
            Child("Arg", arg);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfCast*>(n))
    {
        Attr("Type", Text(qmFieldTypeNames[x->FDataType]));
        Int("Size", x->FSize);
        Int("Decimals", x->FDecimalPlaces);
        if (!x->CharacterSetStr().empty()) Attr("CharacterSet", "'" + Text(x->CharacterSetStr()) + "'");
        if (x->FCodepage) Int("CodePage", x->FCodepage);
        if (!x->CollationNameStr().empty()) Attr("Collation", "'" + Text(x->CollationNameStr()) + "'");
        if (x->FLocale) Int("Locale", x->FLocale);
        Tok("At", x->FLocation);
        Child("Value", x->FExp);
        Child("CompareFlags", x->FCompareFlags);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfSubString*>(n))
    {
        if (x->FDateTimeComponent != iUnspec) Attr("Part", Text(SqlIntervalUnitName(x->FDateTimeComponent)));
        Flag("Similar", x->FArg2IsSimilar);
        Flag("IgnoreCase", x->FSimilarIgnoreCase);
        Flag("FromRight", x->FFromDirection == dirRight);
        Flag("To", x->FArg3IsTo);
        Flag("EndRight", x->FArg3Direction == dirRight);
        Flag("Octets", x->FPositionUnits == clruBytes);
        Child("Value", x->FArg1);
        Child("Placing", x->FArgPlacing);
        Child("Arg2", x->FArg2);
        Child("Arg3", x->FArg3);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfTrim*>(n))
    {
        static const char* cModes[] = {"ltbBoth", "ltbLeading", "ltbTrailing"};
        Attr("Mode", cModes[x->FLTB]);
        Child("Arg1", x->FArg1);
        Child("Arg2", x->FArg2);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfPosition*>(n))
    {
        Flag("Octets", x->FResultUnit == clruBytes);
        Child("Arg1", x->FArg1);
        Child("Arg2", x->FArg2);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfCharLen*>(n))
    {
        Flag("Octets", x->FResultUnit == clruBytes);
        Child("Arg1", x->FArg1);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfOctetLen*>(n))
    {
        Child("Arg1", x->FArg1);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfNullIf*>(n))
    {
        Child("Arg1", x->FArg1);
        Child("Arg2", x->FArg2);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlsfExtract*>(n))
    {
        Attr("Part", Text(SqlExtractKeyword(x->FXDef)));
        Child("Arg1", x->FArg1);
        return;
    }
    if (dynamic_cast<TqmSqlsfSystemRow*>(n)) return;
    if (auto* x = dynamic_cast<TqmSqlColumn*>(n))
    {
        Tok("Name", x->ColumnName());
        return;
    }
    fAttrs.push_back("(not described)");
}

} // namespace

std::string DumpTree(TqmSqlNode* aNode)
{
    TDumper dumper;
    dumper.Node(nullptr, aNode, nullptr, 0);
    return dumper.Out;
}

} // namespace qm::sqltest
