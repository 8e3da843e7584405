/*
 * Turns a parsed SQL syntax tree into indented text, one line per node or chain of single
 * children, so that a tree's shape and contents can be read or compared as a string. DumpTree
 * starts a TDumper, whose Node asks Header for a line; Header clears two shared member lists,
 * calls Describe to fill them with the node's attributes and children, and joins the attributes
 * into text. Node then takes the children and follows them. Describe picks a branch by the node's
 * dynamic class, passing first through DescribeSchema and DescribeRoutine. Each child also carries
 * the node expected to be its parent, and a mismatch shows in the text, so the dump covers parent
 * links as well as contents.
 */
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
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlDataDefIndexes.h"
#include "sql/qmsqlDataDefTables.h"
#include "sql/qmsqlPSMAssemblies.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMCursors.h"
#include "sql/qmsqlPSMDrops.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlPSMStatements.h"
#include "sql/qmsqlViews.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <algorithm>
#include <vector>

namespace qm::sqltest
{
namespace
{

// Converts the tree's UTF-16 text to UTF-8, the encoding of the whole dump. Other helpers go
// through here before joining text to a line.
std::string Text(std::u16string_view aText)
{
    return Utf16ToUtf8(aText);
}

// Gives the text of the source token that a name or operator was parsed from. Callers test the
// token pointer before they come here; a missing token is handled by Tok and NameOrText, not by
// this function.
std::string TokenText(PTokenRecord aToken)
{
    return Text(TokenRecordText(aToken));
}

// Collects the dump in Out while walking the tree. The walk is recursive but the attribute and
// child lists are members, so they hold the data of one node at a time and must be emptied into
// locals before the next Header call.
class TDumper
{
  public:
    // The finished text. Each line ends with a line feed, and a line is added only once its chain
    // has ended, so parents come before their children.
    std::string Out;

    // The node's line, then its children; a node with one child continues on its child's line after
    // " > ", so chains such as expression, term, factor, literal take one line.
    void Node(const char* aLabel, TqmSqlNode* aNode, TqmSqlNode* aHolder, int aDepth)
    {
        // Two spaces for each level: a node at depth 3 starts after six spaces. A chain keeps the
        // depth of its first node, so the children of its last node are indented one level below
        // the line, however many nodes the chain has.
        std::string line(size_t(aDepth) * 2, ' ');
        for (;;)
        {
            line += Header(aLabel, aNode, aHolder);
            // The children must leave the member before the walk goes on, because the next Header
            // call, in this loop or in a recursive Node call, clears and refills fChildren.
            // Header's own clear also puts the moved-from vector back into a known state.
            std::vector<TChild> children = std::move(fChildren);
            if (children.size() == 1)
            {
                line += " > ";
                aLabel = children[0].Label;
                // The holder has to be set before aNode moves on to the child, since aNode here is
                // still the parent. A child recorded without a holder is expected to have the
                // described node as its parent.
                aHolder = children[0].Holder ? children[0].Holder : aNode;
                aNode = children[0].Node;
                continue;
            }
            // Reached with no children or with two or more. The line is written before the
            // recursion so that the output keeps the order parent, first child with its subtree,
            // second child and so on.
            Out += line + "\n";
            for (const TChild& child : children)
                Node(child.Label, child.Node, child.Holder ? child.Holder : aNode, aDepth + 1);
            return;
        }
    }

  private:
    // A child waiting to be printed. The node pointers are borrowed from the tree, and the label
    // is kept as a bare pointer, which works because the callers pass string literals. A null
    // Holder stands for the described node itself.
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
        // Both lists are cleared first, so nothing from the previously described node can leak
        // into this one. Describe only appends to them.
        fAttrs.clear();
        fChildren.clear();
        Describe(aNode);
        std::string line;
        // The root has a null label and list items have an empty one; both print without the
        // "label: " part.
        if (aLabel && *aLabel) line += std::string(aLabel) + ": ";
        line += Text(aNode->ClassName());
        for (const std::string& attr : fAttrs)
            line += " " + attr;
        // The root is passed with a null holder, so its parent is not checked. For other nodes the
        // pointers are compared, not the classes: a parent of the right class but a different
        // object still gives the "^" mark. A node without a parent shows "^nil".
        if (aHolder && aNode->Parent() != aHolder)
            line += " ^" + (aNode->Parent() ? Text(aNode->Parent()->ClassName()) : std::string("nil"));
        return line;
    }

    // The base of the other attribute helpers. Attributes appear in the order of these calls, so
    // moving a call in a Describe branch changes the dump text.
    void Attr(const char* aName, const std::string& aValue)
    {
        fAttrs.push_back(std::string(aName) + "=" + aValue);
    }
    // A null token leaves the attribute out, so branches can pass optional tokens without testing
    // them.
    void Tok(const char* aName, PTokenRecord aToken)
    {
        if (aToken) Attr(aName, TokenText(aToken));
    }
    // The token wins when there is one and is written bare; a name known only as text is written
    // in quotes. The dump therefore tells the two apart: Table=T came from a token, Table="T" from
    // a stored string. A name with neither is left out.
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
    // Writes the bare name when true and nothing when false, so a missing flag in the dump means
    // false.
    void Flag(const char* aName, bool aValue)
    {
        if (aValue) fAttrs.push_back(aName);
    }
    // Writes the number even when it is zero. Callers that want zero left out, as for locales and
    // code pages, test the value first.
    void Int(const char* aName, int64_t aValue) { Attr(aName, std::to_string(aValue)); }
    // A child whose expected parent is aHolder (the described node when nil).
    void Child(const char* aLabel, TqmSqlNode* aNode, TqmSqlNode* aHolder = nullptr)
    {
        // Null children are dropped here, which lets the branches list their optional fields
        // without checks. It also decides the layout: a node with two optional children of which
        // one is null has a single child left and continues on the same line.
        if (aNode) fChildren.push_back({aLabel, aNode, aHolder});
    }
    void Items(TqmSqlNodeList* aList, TqmSqlNode* aHolder)
    {
        // Items get an empty label, as their position in the list identifies them. aHolder is the
        // expected parent of the items, which may be the list itself or the list's owner,
        // depending on the kind of list.
        for (int32_t i = 0; i < aList->Count(); ++i)
            Child("", aList->GetItem(i), aHolder);
    }
    void Parms(const TqmSqlExecParmList& aList, TqmSqlNode* aHolder)
    {
        for (int32_t i = 0; i < aList.Count(); ++i)
            Child("Parm", aList.Get(i), aHolder);
    }
    // Adds two attributes and a child in one call, so its place in a branch fixes where
    // CompareFlags comes among the children as well as where the collation comes among the
    // attributes. A locale of 0 is not written.
    void Collation(const TqmSqlTokenName& aName, int32_t aLocale, TqmSqlCompareFlags* aFlags)
    {
        Name("Collation", aName);
        if (aLocale) Int("Locale", aLocale);
        Child("CompareFlags", aFlags);
    }

    // A column node as an attribute: its name, and its parent when that is not aHolder.
    void Column(const char* aName, TqmSqlColumn* aColumn, TqmSqlNode* aHolder)
    {
        if (!aColumn) return;
        // Follows the same convention as Name: bare when a token exists, quoted when only the
        // string does. Unlike Name, the attribute is written even when the string is empty.
        std::string text = aColumn->ColumnName() ? TokenText(aColumn->ColumnName())
                                                 : "\"" + Text(aColumn->ColumnNameStr()) + "\"";
        // A column written as an attribute never goes through Header, so the parent check has to
        // be made here. A column named ID under an unexpected parent gives the text ID followed by
        // "^" and that parent's class.
        if (aColumn->Parent() != aHolder) text += "^" + Text(aColumn->Parent()->ClassName());
        Attr(aName, text);
    }
    // Repeats the same attribute name for each column, in list order, so a constraint on columns A
    // and B gives Col=A Col=B.
    void Columns(const char* aName, const TqmSqlChildList<TqmSqlColumn>& aList, TqmSqlNode* aHolder)
    {
        for (TqmSqlColumn* column : aList)
            Column(aName, column, aHolder);
    }
    // The type name is always written, while size and decimals appear only when they are not zero.
    // The type's value indexes qmFieldTypeSqlNames, and the first name in its row is used.
    void Type(TqmFieldType aType, int32_t aSize, int32_t aDecimals)
    {
        Attr("Type", Text(qmFieldTypeSqlNames[aType][0]));
        if (aSize) Int("Size", aSize);
        if (aDecimals) Int("Decimals", aDecimals);
    }
    static const char* DefaultKindName(TqmSqlDefaultType aKind)
    {
        // The value of the enum is the index, so these names must stay in the order of
        // TqmSqlDefaultType. A new member of the enum needs an entry here, or the lookup would
        // read past the end.
        static const char* cKinds[] = {"dtNull", "dtLiteral",  "dtEmpty",   "dtDate",
                                       "dtTime", "dtDateTime", "dtNewGuid", "dtCurrentUser"};
        return cKinds[aKind];
    }
    void DefaultKind(TqmSqlDefaultType aKind) { Attr("Default", DefaultKindName(aKind)); }
    // A text with its line ends and tabs escaped, in quotes.
    void Source(const char* aName, const std::u16string& aText)
    {
        // Keeps a multi-line SQL text on one dump line, which the line-per-node layout depends on.
        // The loop works on UTF-8 bytes; that is enough because the bytes of a multi-byte
        // character are all 0x80 or above and cannot be mistaken for a line end or a tab.
        // Backslashes and quotes in the text are copied unchanged.
        std::string text;
        for (char c : Text(aText))
            text += c == '\n'   ? std::string("\\n")
                    : c == '\r' ? std::string("\\r")
                    : c == '\t' ? std::string("\\t")
                                : std::string(1, c);
        Attr(aName, "\"" + text + "\"");
    }
    // A parameter or local definition: name, type, size, decimals, and what else it has.
    void Definition(const char* aName, const TqmSqlParmDef& aDef, bool aMode)
    {
        std::string text = Text(aDef.FNameStr) + ":" + Text(qmFieldTypeSqlNames[aDef.FDataType][0]);
        // Size and decimals are written as a pair as soon as one of them is set: size 20 with
        // decimals 0 gives "(20,0)", and both 0 give no brackets.
        if (aDef.FSize || aDef.FDecimals)
            text += "(" + std::to_string(aDef.FSize) + "," + std::to_string(aDef.FDecimals) + ")";
        if (!aDef.FCharacterSet.empty()) text += ":charset=" + Text(aDef.FCharacterSet);
        if (aDef.FCodePage) text += ":codepage=" + std::to_string(aDef.FCodePage);
        if (!aDef.FCollationName.empty()) text += ":collation=" + Text(aDef.FCollationName);
        if (aDef.FLocale) text += ":locale=" + std::to_string(aDef.FLocale);
        static const char* cModes[] = {"IN", "OUT", "INOUT"};
        // The mode is written for procedure parameters only. Function parameters and local
        // variables pass false for aMode, and then FMode is not read.
        if (aMode) text += std::string(":") + cModes[aDef.FMode];
        if (aDef.FDefaultType != dtNull) text += std::string(":") + DefaultKindName(aDef.FDefaultType);
        if (aDef.FCursorSelect) text += ":cursor";
        Attr(aName, text);
    }
    // The null behaviour and the SQL access level are always written, also at their first value,
    // while CLR and Deterministic appear only when set. Both name tables are indexed by enum value
    // and must keep the enum's order.
    void Characteristics(const TqmSqlRoutineCharacteristics& aValue)
    {
        static const char* cNulls[] = {"nbNone", "nbNullOnNull", "nbCalledWithNulls"};
        static const char* cAccess[] = {"saNoSQL", "saContainsSQL", "saReadsData", "saModifiesData"};
        Attr("NullCall", cNulls[aValue.NullBehavior]);
        Attr("Access", cAccess[aValue.SqlAccess]);
        Flag("CLR", aValue.IsCLR);
        Flag("Deterministic", aValue.IsDeterministic);
    }
    // Shared by the CREATE branches. The two flags are independent, so a statement with both set
    // shows Create OrAlter.
    void CreateFlags(TqmSqlRootNode* aNode)
    {
        Flag("Create", aNode->IsCreate);
        Flag("OrAlter", aNode->IsAlter);
    }

    // The schema and routine statements; False for another class.
    bool DescribeSchema(TqmSqlNode* aNode);
    // Returns true once it has recognised the class, even if it had nothing to add, and Describe
    // then stops.
    bool DescribeRoutine(TqmSqlNode* aNode);
    void Describe(TqmSqlNode* aNode);

    // Attributes of the node being described, already formatted as "Name=value" or as a bare flag,
    // in output order.
    std::vector<std::string> fAttrs;
    // Children of the node being described. Node moves them out right after Header returns.
    std::vector<TChild> fChildren;
};

// Used for the operator of a simple comparison. The names are indexed by the enum value, so their
// order must follow TqmSqlRelOp.
const char* RelOpName(TqmSqlRelOp aOp)
{
    static const char* cNames[] = {
        "roNone",   "roEQ",       "roLE", "roL", "roG", "roGE", "roNE", "roBeginsWith", "roDoesNotBeginWith",
        "roInList", "roNotInList"};
    return cNames[aOp];
}

// Each branch adds to fAttrs and fChildren and returns, so the first matching branch decides.
// Since dynamic_cast also matches derived classes, a branch for a derived class must come before
// the branch for its base, or it would not be reached.
void TDumper::Describe(TqmSqlNode* n)
{
    // ---- Statements and blocks
    if (auto* root = dynamic_cast<TqmSqlRootNode*>(n); root && !dynamic_cast<TqmSqlBlock*>(n))
    {
        // Statement options are written only where they depart from the silent case: indexes not
        // used, simplification not allowed, blobs copied. This runs before the other branches so
        // that the marks come first on the line, also for schema and routine statements. Blocks
        // are root nodes too but are left out by the condition.
        if (!root->UseIndexes()) fAttrs.push_back("#I-");
        if (!root->AllowSimplification()) fAttrs.push_back("#S-");
        if (root->CopyBlobs()) fAttrs.push_back("#B+");
    }
    // The schema branches are tried first, and the routine branches run only if those return
    // false. Both have already filled the lists when they return true.
    if (DescribeSchema(n) || DescribeRoutine(n)) return;
    if (auto* x = dynamic_cast<TqmSqlBlock*>(n))
    {
        Flag("Logging", x->GetLogging());
        Flag("Verbose", x->GetVerboseLogging());
        Tok("Timeout", x->TimeoutStr());
        Int("Parms", x->ParmCount);
        // One attribute for each switch, its name followed by "+" when its stored value is set and
        // "-" otherwise.
        for (int i = 0; i < x->FeatureSwitches().Count(); ++i)
            Attr("Feature",
                 Text(x->FeatureSwitches().Get(i)) + (x->FeatureSwitches().Objects(i) ? "+" : "-"));
        for (TqmSqlRootNode* statement : x->StatementList())
            Child("", statement);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlStatementBlock*>(n))
    {
        // Unlike the block above, this node has no parameter count or switches, just the Atomic
        // flag and its statements. A block with one statement continues on that statement's line.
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
    // These two have nothing to add, but they need a branch, as otherwise they would reach the
    // "(not described)" mark at the end.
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
        // The labels tell which form the expression has, as null pointers are dropped. Set terms
        // follow the first operand in list order, and each one writes its own operator in the term
        // branch further down.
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
        // The join type is always written, while On and Using appear only if present. FJoinType
        // indexes the table, so the order of the names must match the enum.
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
        // The operator belongs to a term only if it stands in its parent's FSetTerms. The first
        // operand, which hangs under a different node, would otherwise show an operator it doesn't
        // have. Looking the term up in the list, not just checking the parent's class, makes sure
        // of this.
        if (auto* owner = dynamic_cast<TqmSqlTableExp*>(x->Parent());
            owner && owner->FSetTerms.Count() &&
            std::find(owner->FSetTerms.begin(), owner->FSetTerms.end(), x) != owner->FSetTerms.end())
        {
            // Two operators are told apart here: soUnion, and anything else as EXCEPT. INTERSECT
            // has no place in this choice, as it is shown through the Intersect children.
            Attr("SetOp", x->FSetOp == soUnion ? "UNION" : "EXCEPT");
            Flag("All", x->FAll);
        }
        Child("Primary", x->FNonJoinTablePrimary);
        // The operands after the first are labelled Intersect, and the All flag of each is written
        // by its own branch. With no such operands the term has one child and joins the chain.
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
        // Appears only if FInWhere is still set when the tree is dumped, so a difference between
        // two dumps shows that the state was left on.
        if (x->FInWhere) Attr("InWhere", "stuck");
        // The factors for TOP and START are expected to have the SELECT's parent as their own
        // parent, so that node is given as holder and no "^" is printed. If the SELECT has no
        // parent, the holder is null and Node falls back to the SELECT itself.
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
        // The selections are expected to have the list itself as parent. The table reference,
        // grouping, ordering and USING lists below pass ListOwner() instead, since their items are
        // parented to the owner of the list. Swapping the two would put a "^" mark on every item.
        Items(x, x);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlSelection*>(n))
    {
        // The alias is taken from the column object, not from the expression. Both a missing
        // column and a column without a name token leave it out.
        if (x->FColumn) Tok("Alias", x->FColumn->ColumnName());
        Child("", x->FSimpleExpression);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlTableRefList*>(n))
    {
        // Items are compared with the list's owner, while the list node itself is compared with
        // the node that holds it.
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
        // Adds CompareFlags as a child. Without it the grouping column is a leaf.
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
        // An item orders either by a column or by a position in the selection; without a column
        // the position is written, as in Index=2.
        if (x->FColumn)
        {
            if (x->FColumn->TableName()) Tok("Table", x->FColumn->TableName());
            Tok("Field", x->FColumn->FieldName());
            // The column's fields are written into this line, so the column never reaches Header
            // and its check of the parent. This line makes that check instead, and names the
            // parent's class when it isn't the order item.
            if (x->FColumn->Parent() != x) Attr("ColumnParent", Text(x->FColumn->Parent()->ClassName()));
        }
        else
            Int("Index", x->FIndex);
        Flag("Desc", x->FDescending);
        Flag("IgnoreCase", x->FIgnoreCase);
        static const char* cNulls[] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};
        // nbTop is the silent case, so an item without Nulls has nbTop. The other names are looked
        // up by enum value.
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
        // An INSERT can take its rows from Values or Query, and the label shows which one is set.
        // DefaultValues is a flag and has no child.
        Child("Columns", x->FInsertColumnList);
        Child("Values", x->FValueListList);
        Child("Query", x->FTableExp);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlValueListList*>(n))
    {
        // Written only in the negative, so a list without the mark is deterministic. The value
        // rows follow with the list as their expected parent.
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
        // A kept literal shows as the expression it stands for.
        if (!x->FDefault && x->IsNull()) fAttrs.push_back("Null");
        Child("", x->Simplex());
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
        // An update item has no null flag of its own: no DEFAULT and no expression is what means
        // NULL. In both of those cases the item is a leaf, as Child drops the null expression.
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
        // Covers both a parsed column, with a token, and one that has only text, as described at
        // NameOrText.
        NameOrText("Column", x->ColumnName(), x->ColumnNameStr());
        return;
    }
    // The exact class is compared because the special lists derive from this one. A derived list
    // without a branch of its own must not be taken for a plain list; it goes on and ends up as
    // "(not described)".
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
        // At shows the token the node was located by, and is left out when there is none.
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
        // Op is the operator's enum name, and OpAt the token that it was written as. Both are kept
        // because the second can be missing while the first is always written.
        Tok("OpAt", x->FRelOpTok);
        Child("Left", x->FSimpleExp1);
        Child("Right", x->FSimpleExp2);
        // For a quantified comparison the ALL or ANY clause has its own label, so it can't be
        // confused with the Right operand even when that one is missing.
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
        // The list node inside the IN clause is skipped and its items are shown as direct
        // children, with the clause as their expected parent. A null list gives a leaf.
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
        // The option is written in every case, so moUnspec shows as well. The table is indexed by
        // FOption.
        Attr("Option", cOptions[x->FOption]);
        Child("Value", x->FSimpleExp);
        Child("", x->FSubQuery);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlCPIs*>(n))
    {
        static const char* cOps[] = {"ioNull", "ioTrue", "ioFalse", "ioUnknown"};
        // IS NOT TRUE shows as Op=ioTrue Not: the negation is a separate flag and does not change
        // the operator's name.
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
        // The index name is always written. The search terms follow, each with its factors; one
        // term with one factor stays on the same line.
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
        // The first term of an expression has no operator token and the default aoPlus, so nothing
        // is written for it. In a - b the second term shows Op=-. Testing the token too keeps a
        // written "+" visible, and testing the value keeps a minus visible when there is no token.
        if (x->FAddOpTok || x->FAddOp != aoPlus) Attr("Op", cOps[x->FAddOp]);
        for (TqmSqlFac* factor : x->FactorList)
            Child("", factor);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlFac*>(n))
    {
        // Works like the operator of a term: an unwritten multiplication, as for the first factor,
        // shows nothing. In a * b / c the second factor shows Op=* and the third Op=/.
        if (x->FMulOpTok || x->FMulOp != moMul) Attr("Op", x->FMulOp == moDiv ? "/" : "*");
        Flag("Minus", x->FUnaryMinus);
        // A parameter is a kind of factor and shares this branch, so that its operator and sign
        // are written in the same way; only its index is added.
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
        // HasArgs is tested apart from the count, so a reference with an empty argument list shows
        // Args=0 and differs from a plain field reference, which shows no Args at all.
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
        // The end unit is written only for a range of units; iUnspec stands for an interval with a
        // single unit.
        if (x->FEndDef != iUnspec) Attr("To", Text(SqlIntervalUnitName(x->FEndDef)));
        // As with the limit factors of SELECT, the expected parent of this factor is the parent of
        // the literal, not the literal.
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
        // The first character of the text is left out. substr(1) accepts a text of one character,
        // giving an empty value, but throws for an empty one, so ToString must return at least one
        // character here.
        Attr("Value", Text(x->ToString().substr(1)));
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlUnicodeLiteral*>(n))
    {
        Attr("Written", Text(x->WrittenText()));
        // Either the token or the stored string is enough to show that an escape was given;
        // EscapeText supplies the text to write.
        if (x->FEscape || !x->FEscapeStr.empty()) Attr("Escape", "'" + Text(x->EscapeText()) + "'");
        return;
    }
    if (auto* x = dynamic_cast<TqmSQLStringLiteral*>(n))
    {
        Attr("Written", "'" + Text(x->WrittenText()) + "'");
        // A literal held as one value counts as 1 segment; otherwise the list's size is the count.
        // The cast gives both sides of the choice the signed type that Int takes.
        Int("Segments", x->OneValue ? 1 : int64_t(x->MultiValueList.size()));
        Flag("National", x->FIsUnicode);
        return;
    }
    if (auto* x = dynamic_cast<TqmSqlBlobLiteral*>(n))
    {
        // The two formats are tested separately, so a literal that has both shows both, and one
        // with neither shows only its class.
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
        // A CASE has its clauses in one of two lists, depending on its form. The lists themselves
        // are not shown: their clauses become direct children and are expected to have the CASE as
        // parent. The order Operand, clauses, Else follows the order in the SQL.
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
        // Size and decimals are written here even when zero, unlike in Type, and the type name
        // comes from qmFieldTypeNames instead of the SQL names. Calling Type here would change the
        // dump of each cast.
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
        // The many forms of SUBSTRING share one class, and these flags tell them apart. Only
        // departures from the plain form are written, so a plain call shows just its arguments.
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
        // The mode is always written, so a TRIM with ltbBoth can be told from the others without
        // knowing a default.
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
    // Serves columns that are reached as child nodes, for example as list items. Columns that a
    // schema statement holds directly are written as attributes by Column and don't come here.
    if (auto* x = dynamic_cast<TqmSqlColumn*>(n))
    {
        Tok("Name", x->ColumnName());
        return;
    }
    // A class without a branch is marked in the output and its children are not followed. Adding a
    // node class means adding a branch, or this text appears in the dump.
    fAttrs.push_back("(not described)");
}

// Used for both ON UPDATE and ON DELETE. The order of the names must follow TqmSqlReferenceAction,
// whose value is the index.
const char* ReferenceActionName(TqmSqlReferenceAction aAction)
{
    static const char* cNames[] = {"raCascade", "raRestrict", "raSetNull", "raSetDefault"};
    return cNames[aAction];
}

bool TDumper::DescribeSchema(TqmSqlNode* n)
{
    if (auto* x = dynamic_cast<TqmSqlCREATETABLE*>(n))
    {
        CreateFlags(x);
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        Name("Description", x->FTableDescription);
        // The three sizes are written even when zero, while the code page and locale below are
        // left out at zero.
        Int("BlockSize", x->FBlockSize);
        Int("InitialSize", x->FInitialSize);
        Int("GrowSize", x->FGrowSize);
        Name("Storage", x->FStorageEngine);
        Name("Encryption", x->FEncryptionEngine);
        Name("Key", x->FEncryptionKey);
        Name("DefaultCharacterSet", x->FDefaultCharacterSet);
        if (x->FDefaultCodepage) Int("DefaultCodePage", x->FDefaultCodepage);
        Name("DefaultCollation", x->FDefaultCollationName);
        if (x->FDefaultLocale) Int("DefaultLocale", x->FDefaultLocale);
        Flag("WithNoData", x->FEmptySubQuery);
        Child("DefaultFlags", x->FDefaultCompareFlags);
        // Columns, constraints and LIKE sources are kept in three lists and are dumped list by
        // list. Their order relative to each other in the SQL is therefore not shown by the order
        // of the lines; a LIKE source has its own At number for its place.
        for (TqmSqlTableElement* element : x->ElementList)
            Child("Column", element);
        for (TqmSqlTableConstraint* constraint : x->Constraints)
            Child("Constraint", constraint);
        for (TqmSqlCloneName* clone : x->CloneNames)
            Child("Like", clone);
        Child("Columns", x->FSubQueryColumnList);
        Child("Query", x->FSubQuery);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlTableElement*>(n))
    {
        Column("Name", x->FCol, x);
        Type(x->FDataType, x->FSize, x->FDecimalPlaces);
        // Start and step have a meaning only for an auto-increment column and are left out for
        // other types.
        if (x->FDataType == qmtAutoInc)
        {
            Int("Start", x->FIncStart);
            Int("Step", x->FIncStep);
        }
        Name("CharacterSet", x->FCharacterSet);
        if (x->FCodepage) Int("CodePage", x->FCodepage);
        Collation(x->FCollationName, int32_t(x->FLocale), x->FCompareFlags);
        // dtNull with no value means that no default was given, and nothing is written. If a value
        // exists the kind is written even when it is dtNull, so the Default child never appears
        // without its kind.
        if (x->FDefaultType != dtNull || x->FDefaultValue) DefaultKind(x->FDefaultType);
        Child("Default", x->FDefaultValue);
        Flag("NotNull", x->FRequired);
        if (x->FPrimaryKey) fAttrs.push_back("PrimaryKey");
        Name("PrimaryName", x->FConstraintNamePrimary);
        Flag("Unique", x->FUniqueKey);
        Name("UniqueName", x->FConstraintNameUnique);
        Child("Check", x->FCheck);
        Name("CheckName", x->FConstraintNameCheck);
        // The reference attributes are written as a group, so that the two actions, which always
        // have some value, don't show up on columns without a foreign key.
        if (x->FForeignKey)
        {
            Name("References", x->FForeignKeyTable);
            Column("RefColumn", x->FForeignKeyColumn, x);
            Attr("OnUpdate", ReferenceActionName(x->FUpdateAction));
            Attr("OnDelete", ReferenceActionName(x->FDeleteAction));
            Name("ForeignName", x->FForeignConstraintName);
        }
        Name("Description", x->FDescription);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlTableConstraint*>(n))
    {
        Name("Name", x->FName);
        // The kinds are tested in this order, and FOREIGN KEY is what remains when no check,
        // primary key or unique mark is set. The condition below repeats the same three tests, so
        // both must be changed together.
        Attr("Kind", x->FCheck        ? "CHECK"
                     : x->FPrimaryKey ? "PRIMARY KEY"
                     : x->FUnique     ? "UNIQUE"
                                      : "FOREIGN KEY");
        Columns("Col", x->ColumnList, x);
        if (!x->FCheck && !x->FPrimaryKey && !x->FUnique)
        {
            Name("References", x->FForeignKeyTable);
            Columns("RefCol", x->ForeignColumnList, x);
            Attr("OnUpdate", ReferenceActionName(x->FUpdateAction));
            Attr("OnDelete", ReferenceActionName(x->FDeleteAction));
        }
        Child("Check", x->FCheck);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCloneName*>(n))
    {
        Name("Schema", x->FSchemaName);
        Name("Table", x->FTableName);
        Int("At", x->FIndex);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCREATEINDEX*>(n))
    {
        // The index elements follow as unlabelled children in key order. An index on a single
        // column stays on one line with its element.
        CreateFlags(x);
        Flag("Unique", x->FUnique);
        Flag("Primary", x->FPrimary);
        Name("Index", x->FIndexName);
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        for (TqmSqlIndexElement* element : x->ElementList)
            Child("", element);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlIndexElement*>(n))
    {
        // The key column is written inside the element's own line, with the element as its
        // expected parent.
        Column("Column", x->FCol, x);
        Flag("Desc", x->FDescending);
        Flag("IgnoreCase", x->FIgnoreCase);
        static const char* cNulls[] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};
        if (x->FNullBehaviour != nbTop) Attr("Nulls", cNulls[x->FNullBehaviour]);
        Collation(x->FCollationName, x->FLocaleInt, x->FCompareFlags);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCREATEVIEW*>(n))
    {
        CreateFlags(x);
        Name("Database", x->FDatabaseName);
        Name("View", x->FViewName);
        Name("Description", x->FDescription);
        // The source text is always written, so a view without one shows Source="".
        Source("Source", x->FSource);
        Child("Columns", x->FColumnList);
        Child("Query", x->FTableExp);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCREATEALIAS*>(n))
    {
        CreateFlags(x);
        Name("Alias", x->FAliasName);
        Name("Path", x->FAliasPath);
        Flag("Enforce", x->FEnforce);
        Flag("Memory", x->FInMemory);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlALTERALIAS*>(n))
    {
        // ALTER and DROP statements don't call CreateFlags, which belongs to the CREATE forms.
        Name("Alias", x->FAliasName);
        Name("Path", x->FAliasPath);
        Flag("Enforce", x->FEnforce);
        Name("NewName", x->FAliasNewName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPALIAS*>(n))
    {
        Flag("IfExists", x->fCheckExists);
        Name("Alias", x->FAliasName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlAlterSystemPassword*>(n))
    {
        // Both values are held as tokens only, so each is written bare or left out.
        Tok("Password", x->FSystemPassword);
        Tok("Engine", x->FEncryptionEngine);
        return true;
    }
    if (auto* x = dynamic_cast<TqmsqlCREATEASSEMBLY*>(n))
    {
        CreateFlags(x);
        if (!x->fAssemblyType.empty()) Attr("Type", Text(x->fAssemblyType));
        Name("Name", x->fAssemblyName);
        Name("Path", x->fAssemblyPath);
        return true;
    }
    if (auto* x = dynamic_cast<TqmsqlDROPASSEMBLY*>(n))
    {
        Flag("IfExists", x->fCheckExists);
        Name("Name", x->fAssemblyName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlALTERTABLE*>(n))
    {
        static const char* cAlterations[] = {"saAdd",
                                             "saAlter",
                                             "saDrop",
                                             "saAddConstraint",
                                             "saDropConstraint",
                                             "saSetColumnDescription",
                                             "saSetTableDescription",
                                             "saRenameTable"};
        static const char* cQualifiers[] = {"aqNopref", "aqIgnore", "aqRestrict"};
        // Tells which of the eight alterations this statement makes; the fields of all of them
        // live in one class, so the rest of the branch writes whatever is set. The names are
        // indexed by FAlteration and must keep the enum's order.
        Attr("Alteration", cAlterations[x->FAlteration]);
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        if (x->AccessQualifier != aqNopref) Attr("Access", cQualifiers[x->AccessQualifier]);
        Flag("BestFit", x->BestFit);
        Flag("IfExists", x->FCheckExists);
        Column("Column", x->FCol, x);
        if (x->FDefaultType != dtNull || x->FDefaultValue) DefaultKind(x->FDefaultType);
        Flag("DropDefault", x->FDropDefault);
        Flag("AddNotNull", x->FAddRequired);
        Flag("DropNotNull", x->FDropRequired);
        Name("ColumnDescription", x->FColumnDescription);
        Name("TableDescription", x->FTableDescription);
        Name("DropConstraint", x->FConstraintToDrop);
        Flag("Rename", x->FChangeName);
        Name("NewName", x->FNewName);
        // The type fields are written only for a change of type, because Type always writes a name
        // and would otherwise show a type on statements that don't set one. Cast comes first and
        // opens the group. CompareFlags is added inside this group, so it precedes Default among
        // the children.
        if (x->FChangeType)
        {
            fAttrs.push_back("Cast");
            Type(x->FDataType, x->FSize, x->FDecimalPlaces);
            Name("CharacterSet", x->FCharacterSet);
            if (x->FCodepage) Int("CodePage", x->FCodepage);
            Collation(x->FCollationName, x->FLocale, x->FCompareFlags);
        }
        Child("Default", x->FDefaultValue);
        Child("Add", x->FElementToAdd);
        Child("Constraint", x->FConstraintToAdd);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPTABLE*>(n))
    {
        Flag("IfExists", x->FCheckExists);
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPINDEX*>(n))
    {
        Flag("IfExists", x->FCheckExists);
        Name("Database", x->FDatabaseName);
        Name("Table", x->FTableName);
        Name("Index", x->FIndexName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPVIEW*>(n))
    {
        Flag("IfExists", x->FCheckExists);
        Name("Database", x->FDatabaseName);
        Name("View", x->FViewName);
        return true;
    }
    // No schema class matched and nothing has been added to the lists, so the caller can go on to
    // the next set of branches.
    return false;
}

bool TDumper::DescribeRoutine(TqmSqlNode* n)
{
    if (auto* x = dynamic_cast<TqmSqlCREATEFUNC*>(n))
    {
        CreateFlags(x);
        Name("Database", x->FDatabaseName);
        Name("Function", x->FFuncName);
        for (int32_t i = 0; i < x->ParmCount(); ++i)
            Definition("Parm", *x->GetParm(i), false);
        // A table function returns rows, so the scalar return type and its size, character set and
        // collation are read only in the other case.
        if (x->FIsTableFunction)
            Attr("Returns", "TABLE");
        else
        {
            Attr("Returns", Text(qmFieldTypeSqlNames[x->FReturnType][0]));
            // Written as a pair when one of them is set, so size 10 with decimals 2 gives
            // ReturnSize=10,2.
            if (x->FReturnSize || x->FReturnDecimals)
                Attr("ReturnSize", std::to_string(x->FReturnSize) + "," + std::to_string(x->FReturnDecimals));
            if (!x->FReturnCharacterSet.empty()) Attr("ReturnCharacterSet", Text(x->FReturnCharacterSet));
            if (x->FReturnCodePage) Int("ReturnCodePage", x->FReturnCodePage);
            if (x->FReturnLocale) Int("ReturnLocale", x->FReturnLocale);
            if (!x->FReturnCollationName.empty()) Attr("ReturnCollation", Text(x->FReturnCollationName));
        }
        Characteristics(x->FCharacteristics);
        if (!x->FDescriptionStr.empty()) Attr("Description", "\"" + Text(x->FDescriptionStr) + "\"");
        Source("Source", x->FSource);
        // The body can be a block, an expression or a select. Just the ones that are set are
        // shown, and their labels tell the forms apart.
        Child("Block", x->FBlock);
        Child("Value", x->FValueExp);
        Child("Select", x->FSelect);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCREATEPROC*>(n))
    {
        CreateFlags(x);
        Name("Database", x->FDatabaseName);
        Name("Procedure", x->FProcName);
        // Passes true, so that each parameter shows IN, OUT or INOUT; the other parts are the same
        // as for a function's parameters.
        for (int32_t i = 0; i < x->ProcParmCount(); ++i)
            Definition("Parm", *x->GetParm(i), true);
        Characteristics(x->FCharacteristics);
        Name("Description", x->FDescription);
        Source("Source", x->FSource);
        Child("Block", x->FBlock);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCREATETRIGGER*>(n))
    {
        CreateFlags(x);
        Name("Database", x->FDatabaseName);
        Name("Trigger", x->FTriggerName);
        Attr("Timing", x->FTriggerType == ttBefore ? "ttBefore" : "ttAfter");
        // FTriggerIntercept is a set of bits, so one trigger can show several of these flags. A
        // trigger for insert and delete shows Insert Delete.
        Flag("Insert", x->FTriggerIntercept & tiInsert);
        Flag("Update", x->FTriggerIntercept & tiUpdate);
        Flag("Delete", x->FTriggerIntercept & tiDelete);
        Name("On", x->FTargetTable);
        Name("Old", x->FOldAlias);
        Name("New", x->FNewAlias);
        Name("Description", x->FDescription);
        Source("Source", x->FSource);
        // Present for a trigger limited to certain columns; the When and Block children follow in
        // the order of the SQL.
        Child("UpdateOf", x->FUpdateColumnList);
        Child("When", x->FTriggerCond);
        Child("Block", x->FBlock);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPROUTINE*>(n))
    {
        static const char* cKinds[] = {"rtAny", "rtProcedure", "rtFunction"};
        Attr("Kind", cKinds[x->FRoutineType]);
        Flag("IfExists", x->FCheckExists);
        Flag("Restrict", x->FRestrict);
        Name("Database", x->FDatabaseName);
        Name("Routine", x->FRoutineName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDROPTRIGGER*>(n))
    {
        Flag("IfExists", x->FCheckExists);
        Name("Database", x->FDatabaseName);
        Name("Trigger", x->FTriggerName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlDECLAREStatement*>(n))
    {
        // The locals are not nodes, so each becomes a Local attribute, while their default values
        // are nodes and become children. The defaults come in the order of the locals, without
        // their names.
        for (const auto& local : x->FLocalList)
        {
            Definition("Local", *local, false);
            // The statement's own select is shown once below as Cursor. A local that points to
            // another select gets this mark, which stands right after its Local attribute because
            // attributes keep their order.
            if (local->FCursorSelect && local->FCursorSelect != x->FCursorSelect)
                fAttrs.push_back("(foreign cursor)");
            Child("Default", local->FDefaultValue);
        }
        Child("Cursor", x->FCursorSelect);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlSETStatement*>(n))
    {
        static const char* cSources[] = {"vstNull", "vstDefault", "vstExpression"};
        Name("Alias", x->FTargetAlias);
        Name("Target", x->FTarget);
        Flag("New", x->FIsNew);
        // The kind of source is written apart from the expression, since NULL and DEFAULT need no
        // expression and would look the same without it.
        Attr("Source", cSources[x->FValueSourceType]);
        Child("", x->FSource);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlIfStatement*>(n))
    {
        // The labels are needed here because missing parts are dropped: the first and last blocks
        // differ only by Then and Else. The ELSEIF parts stand between them in the order in which
        // they are listed.
        Child("If", x->FCondition);
        Child("Then", x->FBlock1);
        for (TqmSqlElseIfBlock* part : x->FElseIfBlocks)
            Child("ElseIf", part);
        Child("Else", x->FBlock2);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlElseIfBlock*>(n))
    {
        Child("If", x->FCondition);
        Child("Then", x->FBlock);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlLoopStatement*>(n))
    {
        // Without a condition only the block is left, and the loop continues on its line.
        Child("Condition", x->FCond);
        Child("Block", x->FBlock);
        return true;
    }
    // True is returned though nothing is added; with false, Describe would go on to the end and
    // mark these statements as not described.
    if (dynamic_cast<TqmSqlBreakStatement*>(n) || dynamic_cast<TqmSqlContinueStatement*>(n)) return true;
    if (auto* x = dynamic_cast<TqmSqlRETURN*>(n))
    {
        Child("Value", x->FCondExp);
        Child("Select", x->FSelect);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlTRY*>(n))
    {
        Child("Try", x->FProtectedBlock);
        // Handlers are listed in their stored order, each with its own When and Handler parts
        // below.
        for (TqmSqlCatchBlock* block : x->CatchBlocks)
            Child("Catch", block);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCatchBlock*>(n))
    {
        Child("When", x->FCatchPhrase);
        Child("Handler", x->FHandler);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlTHROW*>(n))
    {
        // Without a text expression the statement is a leaf and shows only its class.
        Child("", x->FExceptionTextExp);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlOpenStatement*>(n))
    {
        Name("Cursor", x->FCursorName);
        // The line number is part of the dump for OPEN, so moving this statement to another line
        // in the SQL changes the text.
        Int("Line", x->SourceLine());
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlCloseStatement*>(n))
    {
        Name("Cursor", x->FCursorName);
        return true;
    }
    if (auto* x = dynamic_cast<TqmSqlFetchStatement*>(n))
    {
        static const char* cPositions[] = {"fpCurrent", "fpNext",     "fpPrior",   "fpFirst",
                                           "fpLast",    "fpAbsolute", "fpRelative"};
        Attr("Position", cPositions[x->FPosition]);
        Name("Cursor", x->FCursorName);
        // Each target is written as its own Into attribute, in order, so FETCH into A and B gives
        // Into=A Into=B. Count is the position expression and is absent when there is none.
        for (const std::u16string& target : x->FTargets)
            Attr("Into", Text(target));
        Child("Count", x->FPosExpr);
        return true;
    }
    // The class is not a routine class either; Describe continues with its own branches.
    return false;
}

} // namespace

// aNode must not be null, because the first Header call reads it at once. The root gets no label
// and no holder, so a subtree can be dumped too without a "^" mark for its real parent. Each call
// uses a new dumper, so no text carries over from one dump to the next.
std::string DumpTree(TqmSqlNode* aNode)
{
    TDumper dumper;
    dumper.Node(nullptr, aNode, nullptr, 0);
    return dumper.Out;
}

} // namespace qm::sqltest
