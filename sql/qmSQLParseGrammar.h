#pragma once
// The SQL grammar: one member function per production, templated on the pass. Run with
// TqmRecognisePass a production tests tokens and writes choice codes; run with TqmBuildPass it replays
// them and creates the nodes (only under `if constexpr (P::Builds)`). A production that stands for a
// node takes the parent the node is created with and gives the node back; small productions give a
// plain value (a token record, a flag, an enumeration, a group of values).
//
// Nodes are created top-down, each with its parent, and handed to their holder at once (or held by a
// TqmSqlNodeHold until they are), so a build error frees what was built.
//
// The productions live in six files by area: scripts and statements (qmSQLParseScript), queries and
// data manipulation (qmSQLParseQueries), conditions (qmSQLParseConditions), value expressions, literals,
// functions and data types (qmSQLParseExpressions), schema statements (qmSQLParseSchema), routines,
// triggers and procedural statements (qmSQLParseRoutines). Each file instantiates for both passes
// (QM_SQL_PRODUCTION) the productions the others call.

#include "dictionary/qmsdTypes.h"
#include "foundation/qmllMemoryManager.h"
#include "sql/CocoaBaseWParser.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmSQLTok.h"

#include <cstdint>

namespace qm
{

class TqmSqlAggregate;
class TqmSqlBlock;
class TqmSqlCREATETABLE;
class TqmSqlStatementBlock;
class TqmSqlTableConstraint;
class TqmSqlTableElement;
struct TqmSqlRoutineCharacteristics;
enum TqmSqlDefaultType : uint8_t;
enum TqmSqlReferenceAction : uint8_t;
class TqmSqlCompareFlags;
class TqmSqlCondExp;
class TqmSqlExecStatement;
class TqmSqlFac;
class TqmSqlJoinTableExp;
class TqmSqlNode;
class TqmSqlNodeList;
class TqmSqlNonJoinTablePrimary;
class TqmSqlNonJoinTableTerm;
class TqmSqlRootNode;
class TqmSqlSELECT;
class TqmSqlSimpleExpression;
class TqmSqlSimpleExpressionList;
class TqmSqlSimpleFunc;
class TqmSqlTableExp;
class TqmSqlTableRef;
class TqmSqlTerm;
class TqmSqlsfSubString;
class TqmSqlLiteral;
class TqmSqlCP;
enum TqmSqlIntervalDef : uint8_t;
enum TqmNullBehaviour : uint8_t;

// In the build pass, makes a node of class F under aParent and gives it to aHold (which frees what it
// held); in the recognising pass nil.
template <class F, class P, class H> F* MakeHeld(TqmSqlNodeHold<H>& aHold, TqmSqlNode* aParent)
{
    if constexpr (P::Builds)
    {
        auto* made = qmNew<F>(aParent);
        aHold.reset(made);
        return made;
    }
    else
        return nullptr;
}

// The values of a COLLATE/LOCALE clause: the collation name token or nil, the locale or 0, the compare
// flags node (made only when the clause is present) or nil.
struct TqmSqlCollation
{
    PTokenRecord CollationName = nullptr;
    int32_t Locale = 0;
    TqmSqlCompareFlags* CompareFlags = nullptr;
};

// The ten values of a data type.
struct TqmSqlDataTypeSpec
{
    TqmFieldType DataType = qmtBoolean;
    int32_t Size = 0;
    int32_t Decimals = 0;
    PTokenRecord CharacterSet = nullptr;
    int32_t CodePage = 0;
    PTokenRecord CollationName = nullptr;
    int32_t Locale = 0;
    int32_t IncStart = 1;
    int32_t IncStep = 1;
    TqmSqlCompareFlags* CompareFlags = nullptr;
};

// The sort options of an ORDER BY item or an index column.
struct TqmSqlSortOptions
{
    TqmSqlCollation Collation;
    bool IgnoreCase = false;
    bool Descending = false;
    TqmNullBehaviour NullBehaviour{};
};

class TqmSqlGrammar
{
  public:
    // The memoised productions; the number is the memo key's first half.
    enum TMemoProduction : int32_t
    {
        mpQueryExpression = 1,
        mpSetTerm,
    };

    // ---- Scripts and statements
    template <class P> bool Script(P& p, TqmSqlBlock*& aBlock);
    template <class P> bool Directive(P& p, TqmSqlBlock* aBlock);
    template <class P> bool PrefixedStatement(P& p, TqmSqlBlock* aBlock);
    template <class P> bool Statement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool StatementList(P& p, TqmSqlNode* aParent);
    template <class P> bool CompoundStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool StartTransactionStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CommitStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool RollbackStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool UseStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool SetPasswordsStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool AssertStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool LogMessageStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool ExecuteImmediateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CallStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool RoutineInvocation(P& p, TqmSqlNode* aParent, TqmSqlExecStatement*& aNode);
    template <class P> bool EnableDisableStatement(P& p);
    // aKeywords, then a value expression held in aField of a new statement of class TNode.
    template <class TNode, class P, class Keywords>
    bool ValueStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode,
                        TqmSqlSimpleExpression* TNode::*aField, Keywords&& aKeywords);
    // A single statement, or a compound statement, as the body of a procedure or trigger: always a
    // statement block (a single statement is wrapped in a new one).
    template <class P>
    bool RoutineBody(P& p, TqmSqlNode* aParent, TqmSqlStatementBlock*& aBlock, bool& aCompound);

    // ---- Schema statements
    template <class P> bool CreateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CreateTable(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool TableOptions(P& p, TqmSqlCREATETABLE* aTable);
    template <class P> bool TableItem(P& p, TqmSqlCREATETABLE* aTable);
    template <class P> bool ColumnDefinition(P& p, TqmSqlNode* aParent, TqmSqlTableElement*& aNode);
    template <class P>
    bool DefaultValue(P& p, TqmSqlNode* aParent, TqmSqlDefaultType& aType, TqmSqlLiteral*& aLiteral);
    // ON ( UPDATE | DELETE ) RefAction: the action of its kind.
    template <class P>
    bool ReferentialAction(P& p, TqmSqlReferenceAction& aUpdate, TqmSqlReferenceAction& aDelete);
    template <class P> bool TableConstraint(P& p, TqmSqlNode* aParent, TqmSqlTableConstraint*& aNode);
    // ParenColumnList = "(" Name { "," Name } ")"; aAdd receives each name.
    template <class P, class Add> bool ParenColumnList(P& p, Add&& aAdd);
    template <class P> bool CreateIndex(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    // aCreateToken: the index of the CREATE keyword, where the view's source text begins.
    template <class P>
    bool CreateView(P& p, TqmSqlNode* aParent, int32_t aCreateToken, TqmSqlRootNode*& aNode);
    template <class P> bool CreateAlias(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CreateAssembly(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool AlterStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool AlterTable(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool AlterAlias(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool AlterSystemPassword(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    // IfExistsOption = [ IF EXISTS ]
    template <class P> bool IfExistsOption(P& p, bool& aCheckExists);
    template <class P> bool DropStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool DropRoutine(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);

    // ---- Routines, triggers and procedural statements
    template <class P> bool CreateFunction(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool FunctionQuery(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode);
    template <class P> bool CreateProcedure(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CreateTrigger(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool RoutineCharacteristics(P& p, TqmSqlRoutineCharacteristics& aCharacteristics);
    // EXTERNAL [ NAME Name [ "." Name [ "." Name ] ] ]: nothing is kept.
    template <class P> bool ExternalName(P& p);
    template <class P> bool ReturnStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool ReturnQuery(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode);
    template <class P> bool DeclareStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool SetStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool IfStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool WhileStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool RepeatStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool LeaveStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool IterateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool TryStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool SignalStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool OpenStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool CloseStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool FetchStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    // A statement list in a new statement block under aParent.
    template <class P> bool StatementBlockList(P& p, TqmSqlNode* aParent, TqmSqlStatementBlock*& aBlock);

    // ---- Names
    // Name = Identifier | <quoted_name> | <quoted_temp_name>: one token test, no codes.
    template <class P> bool Name(P& p, PTokenRecord& aToken);
    // Identifier = <identifier> | a non-reserved keyword.
    template <class P> bool Identifier(P& p, PTokenRecord& aToken);
    // Name [ "." Name ]: with a qualifier, the first name is aFirst and the second aSecond; alone, the
    // name is aSecond.
    template <class P> bool QualifiedName(P& p, PTokenRecord& aFirst, PTokenRecord& aSecond);
    // [ AS ] Name.
    template <class P> bool CorrelationName(P& p, PTokenRecord& aToken);
    // An unsigned integer that fits 32 bits, as a value.
    template <class P> bool Integer32(P& p, int32_t& aValue);

    // ---- Queries and data manipulation
    template <class P> bool QueryExpression(P& p, TqmSqlNode* aParent, TqmSqlTableExp*& aNode);
    template <class P> bool JoinedForm(P& p, TqmSqlTableExp* aTableExp);
    template <class P> bool JoinedTable(P& p, TqmSqlTableExp* aTableExp);
    template <class P> bool JoinOperand(P& p, TqmSqlNode* aParent, TqmSqlTableRef*& aNode);
    template <class P> bool JoinClause(P& p, TqmSqlJoinTableExp* aJoin);
    template <class P> bool SetTerm(P& p, TqmSqlNode* aParent, TqmSqlNonJoinTableTerm*& aNode);
    template <class P> bool SetPrimary(P& p, TqmSqlNode* aParent, TqmSqlNonJoinTablePrimary*& aNode);
    template <class P> bool QuerySpecification(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode);
    template <class P> bool Limit(P& p, TqmSqlSELECT* aSelect, bool aStart);
    template <class P> bool SelectItem(P& p, TqmSqlNode* aList);
    template <class P> bool FromItem(P& p, TqmSqlSELECT* aSelect);
    template <class P> bool TableReference(P& p, TqmSqlNode* aParent, TqmSqlTableRef*& aNode);
    template <class P> bool GroupColumn(P& p, TqmSqlSELECT* aSelect);
    template <class P> bool OrderItem(P& p, TqmSqlSELECT* aSelect);
    template <class P> bool SortOptions(P& p, TqmSqlNode* aHolder, TqmSqlSortOptions& aOptions);
    template <class P> bool CollationClause(P& p, TqmSqlNode* aHolder, TqmSqlCollation& aCollation);
    template <class P> bool CompareOptions(P& p, TqmSqlCompareFlags* aFlags);
    // ColumnNameList = Name { "," Name }: a node list of insert items owned by aHolder.
    template <class P> bool ColumnNameList(P& p, TqmSqlNode* aHolder, TqmSqlNodeList*& aList);
    // OptionalColumnNames = [ "(" ColumnNameList ")" ]: nil when absent.
    template <class P> bool OptionalColumnNames(P& p, TqmSqlNode* aHolder, TqmSqlNodeList*& aList);
    template <class P> bool InsertStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool UpdateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);
    template <class P> bool DeleteStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode);

    // ---- Conditions
    template <class P> bool Condition(P& p, TqmSqlNode* aParent, TqmSqlCondExp*& aNode);
    template <class P> bool BooleanTerm(P& p, TqmSqlCondExp* aCondition);
    template <class P> bool BooleanFactor(P& p, TqmSqlNode* aTerm);
    template <class P> bool Predicate(P& p, TqmSqlNode* aFactor, TqmSqlCP*& aNode);
    template <class P> bool ContainsPredicate(P& p, TqmSqlNode* aFactor, TqmSqlCP*& aNode);
    // The predicate after its value E (held by the caller until the predicate takes it).
    // aValue holds E, made after aMade, until the predicate takes it.
    template <class P>
    bool PredicateTail(P& p, TqmSqlNode* aFactor, TqmSqlNodeHold<TqmSqlSimpleExpression>& aValue,
                       const TqmSqlNode::TMade& aMade, TqmSqlCP*& aNode);
    // ExpressionList = ValueExpression { "," ValueExpression }, built into a value-expression list.
    template <class P> bool ExpressionList(P& p, TqmSqlNode* aHolder, TqmSqlSimpleExpressionList*& aList);

    // ---- Value expressions
    template <class P> bool ValueExpression(P& p, TqmSqlNode* aParent, TqmSqlSimpleExpression*& aNode);
    template <class P> bool Term(P& p, TqmSqlSimpleExpression* aExpression, TqmSqlTerm*& aNode);
    template <class P> bool Factor(P& p, TqmSqlTerm* aTerm, TqmSqlFac*& aNode);
    template <class P> bool ParenthesizedPrimary(P& p, TqmSqlTerm* aTerm, TqmSqlFac*& aNode);
    template <class P> bool StringLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool UnicodeLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool BinaryLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool IntervalLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool TruthLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool DateLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool TimeLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool TimestampLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool GuidLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode);
    template <class P> bool IntervalUnit(P& p, TqmSqlIntervalDef& aUnit);
    template <class P> bool ColumnOrFunctionReference(P& p, TqmSqlNode* aTerm, TqmSqlFac*& aNode);
    // ArgumentList = "(" [ ValueExpression { "," ValueExpression } ] ")"; aAdd receives each argument.
    template <class P, class Add> bool ArgumentList(P& p, TqmSqlNode* aParent, Add&& aAdd);
    template <class P> bool SpecialFunction(P& p, TqmSqlNode* aFactor, TqmSqlSimpleFunc*& aNode);
    template <class P> bool CaseBody(P& p, TqmSqlNode* aParent, TqmSqlSimpleFunc*& aNode);
    template <class P> bool CastBody(P& p, TqmSqlNode* aParent, TqmSqlSimpleFunc*& aNode);
    template <class P> bool SubstringTail(P& p, TqmSqlsfSubString* aNode);
    template <class P> bool LengthUnit(P& p, bool& aOctets);
    template <class P> bool Aggregate(P& p, TqmSqlNode* aFactor, TqmSqlAggregate*& aNode);
    template <class P> bool DataType(P& p, TqmSqlNode* aHolder, TqmSqlDataTypeSpec& aSpec);
    template <class P> bool CharacterStringType(P& p, TqmSqlDataTypeSpec& aSpec);
    template <class P> bool NationalStringType(P& p, TqmSqlDataTypeSpec& aSpec);
    template <class P> bool OptionalLength(P& p, int32_t& aLength);
    template <class P> bool OptionalObjectLength(P& p);
    template <class P> bool OptionalPrecision(P& p, int32_t& aFirst, int32_t& aSecond);
};

// Instantiates a production for both passes, in the file that defines it.
#define QM_SQL_PRODUCTION(Name, ...)                                                                         \
    template bool TqmSqlGrammar::Name<TqmRecognisePass>(TqmRecognisePass&, __VA_ARGS__);                     \
    template bool TqmSqlGrammar::Name<TqmBuildPass>(TqmBuildPass&, __VA_ARGS__);

// The token consumed last, nil before the first.
template <class P> PTokenRecord LastToken(P& p)
{
    return p.Parser().TokenPosition() > 0 ? p.CurTokenPtr() : nullptr;
}

template <class TNode, class P, class Keywords>
bool TqmSqlGrammar::ValueStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode,
                                   TqmSqlSimpleExpression* TNode::*aField, Keywords&& aKeywords)
{
    TqmSqlNodeHold<TNode> node;
    return p.Sequence(
        [&]
        {
            if (!aKeywords()) return false;
            if constexpr (P::Builds) node.reset(qmNew<TNode>(aParent));
            TqmSqlSimpleExpression* value = nullptr;
            if (!ValueExpression(p, node.get(), value)) return false;
            if constexpr (P::Builds)
            {
                node.get()->*aField = value;
                aNode = node.release();
            }
            return true;
        });
}

// ArgumentList = "(" [ ValueExpression { "," ValueExpression } ] ")": each argument is built under aParent
// and handed to aAdd in order.
template <class P, class Add> bool TqmSqlGrammar::ArgumentList(P& p, TqmSqlNode* aParent, Add&& aAdd)
{
    return p.Sequence(
        [&]
        {
            return p.Token(tkLeftParen) &&
                   p.OptionalList(
                       [&]
                       {
                           TqmSqlSimpleExpression* argument = nullptr;
                           if (!ValueExpression(p, aParent, argument)) return false;
                           if constexpr (P::Builds) aAdd(argument);
                           return true;
                       },
                       [&] { return p.Token(tkComma); }) &&
                   p.Token(tkRightParen);
        });
}

} // namespace qm
