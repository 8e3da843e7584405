// The grammar of routines, triggers and procedural statements: CREATE FUNCTION, PROCEDURE and TRIGGER
// (reached through CREATE, qmSQLParseSchema) with their characteristics, and RETURN, DECLARE, SET, IF,
// WHILE, REPEAT, LEAVE, ITERATE, TRY ... CATCH, SIGNAL, OPEN, FETCH and CLOSE, with the nodes their
// builders create.
//
// A routine keeps the text of its definition as written: "CREATE " and the text from the FUNCTION,
// PROCEDURE or TRIGGER keyword through the end of the body, which is the END of a compound function body
// and otherwise the token that follows the body.

#include "sql/qmSQLParseGrammar.h"

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMCursors.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

#include <vector>

namespace qm
{

namespace
{

// The text of a token used as a name: without one pair of enclosing quotes; empty for nil.
std::u16string NameText(PTokenRecord aToken)
{
    return aToken ? TokenRecordUnquoted(aToken) : std::u16string();
}

// "CREATE " and the routine's text from aFirst through aLast.
template <class P> std::u16string RoutineSource(P& p, int32_t aFirst, int32_t aLast)
{
    return u"CREATE " + p.SourceExtract(aFirst, aLast);
}

// A SELECT under aParent that selects all columns of aQuery's result: one "*" selection and one FROM
// item holding the query. The query is built by aBuildQuery with the FROM item as its parent.
template <class Build>
TqmSqlSELECT* SelectAllFrom(TqmSqlNode* aParent, PTokenRecord aLocation, Build&& aBuildQuery)
{
    // The holder owns the half-built SELECT until release() at the end, so leaving early does not
    // hand out an incomplete tree. Later nodes take it, or a node below it, as their parent, so it
    // has to be created first.
    TqmSqlNodeHold<TqmSqlSELECT> select(qmNew<TqmSqlSELECT>(aParent));
    select->FSelectionList = qmNew<TqmSqlSelectionList>(select.get());
    // Add returns the list's general node type, hence the cast back to the type just created. The
    // chain built from here on is selection, simple expression, term, factor: a column reference
    // has to sit at the bottom of all four levels even when it stands for the whole expression.
    auto* selection = static_cast<TqmSqlSelection*>(
        select->FSelectionList->Add(qmNew<TqmSqlSelection>(select->FSelectionList)));
    auto* expression = selection->FSimpleExpression = qmNew<TqmSqlSimpleExpression>(selection);
    // The "*" has no token of its own in the source, so the expression borrows the location the
    // caller passes.
    expression->FLocation = aLocation;
    auto* term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
    auto* factor = static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
    // The field reference gets neither a column name nor a table name here. In that unnamed state
    // it serves as the "*" of the generated selection.
    factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor);
    select->FTableRefList = qmNew<TqmSqlTableRefList>(select.get());
    // The FROM item takes the SELECT as its parent and not the list it is added to, unlike the
    // selection above, whose parent is its list.
    auto* ref = static_cast<TqmSqlTableRef*>(select->FTableRefList->Add(qmNew<TqmSqlTableRef>(select.get())));
    // The query is parsed last because its parent, the FROM item, must already exist. The callback
    // also stores the result, so nothing has to be attached here.
    if (!aBuildQuery(ref)) return nullptr;
    return select.release();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Routine bodies

// A statement list in a new statement block under aParent.
template <class P>
bool TqmSqlGrammar::StatementBlockList(P& p, TqmSqlNode* aParent, TqmSqlStatementBlock*& aBlock)
{
    // When P::Builds is false the holder stays empty and StatementList receives a null parent. The
    // same pattern runs through the other productions: one template serves both to recognise the
    // text and to build the tree, and everything that touches a node sits under "if constexpr
    // (P::Builds)".
    TqmSqlNodeHold<TqmSqlStatementBlock> block;
    if constexpr (P::Builds) block.reset(qmNew<TqmSqlStatementBlock>(aParent));
    if (!StatementList(p, block.get())) return false;
    // aBlock is written only after the whole list has been read, so on failure the caller's
    // pointer keeps the value it had.
    if constexpr (P::Builds) aBlock = block.release();
    return true;
}

// RoutineBody = CompoundStatement | Statement
template <class P>
bool TqmSqlGrammar::RoutineBody(P& p, TqmSqlNode* aParent, TqmSqlStatementBlock*& aBlock, bool& aCompound)
{
    // Declared outside the alternatives because either of them may fill it, and the code after the
    // choice hands it on.
    TqmSqlNodeHold<TqmSqlStatementBlock> wrapper;
    // Choice gives the index of the alternative that matched, or a negative number when none did.
    // Here 0 means a compound statement and 1 a single statement, and the order of the two lambdas
    // is what gives aCompound its meaning.
    int32_t form = p.Choice(
        [&]
        {
            TqmSqlRootNode* compound = nullptr;
            if (!CompoundStatement(p, aParent, compound)) return false;
            // A compound statement already is a statement block, so it becomes the body directly,
            // without a second block around it.
            if constexpr (P::Builds) wrapper.reset(static_cast<TqmSqlStatementBlock*>(compound));
            return true;
        },
        [&]
        {
            // A single statement gets a block of its own, so that callers find a
            // TqmSqlStatementBlock in both cases. The block is created before the statement is
            // parsed because it is the statement's parent, and the statement is added to it only
            // once it has been read completely.
            if constexpr (P::Builds) wrapper.reset(qmNew<TqmSqlStatementBlock>(aParent));
            TqmSqlRootNode* statement = nullptr;
            if (!Statement(p, wrapper.get(), statement)) return false;
            if constexpr (P::Builds) wrapper->AddStatement(statement);
            return true;
        });
    if (form < 0) return false;
    aCompound = form == 0;
    if constexpr (P::Builds) aBlock = wrapper.release();
    return true;
}

// EXTERNAL [ NAME Name [ "." Name [ "." Name ] ] ]
template <class P> bool TqmSqlGrammar::ExternalName(P& p)
{
    // The parts of an external name are checked for syntax and then dropped: each Name call writes
    // to this same variable and nothing reads it. An external routine therefore gets no body,
    // query or value from this production.
    PTokenRecord unused = nullptr;
    // The dot and the name after it count as one step, so a dot without a name does not pass as a
    // further part.
    auto dotName = [&] { return p.Sequence([&] { return p.Token(tkDot) && Name(p, unused); }); };
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkEXTERNAL)) return false;
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            if (!(p.Token(tkNAME) && Name(p, unused))) return false;
                            p.Option(
                                [&]
                                {
                                    return p.Sequence(
                                        [&]
                                        {
                                            // The third part is nested inside the second, which
                                            // limits a name to three parts. For A.B.C, Name reads
                                            // A, the first dotName reads ".B" and the optional one
                                            // reads ".C"; for A alone, the enclosing option simply
                                            // does not match.
                                            if (!dotName()) return false;
                                            p.Option(dotName);
                                            return true;
                                        });
                                });
                            return true;
                        });
                });
            return true;
        });
}

// RoutineCharacteristics = { LANGUAGE ( SQL | CLR ) | [ NOT ] DETERMINISTIC | NO SQL | CONTAINS SQL
//   | READS SQL DATA | MODIFIES SQL DATA | RETURNS NULL ON NULL INPUT | CALLED ON NULL INPUT }
// A later clause of a kind overrides an earlier one. Without a clause: null call 0, data access 1 (CONTAINS
// SQL), language SQL, not deterministic.
template <class P>
bool TqmSqlGrammar::RoutineCharacteristics(P& p, TqmSqlRoutineCharacteristics& aCharacteristics)
{
    // The whole record is reset first, so nothing from an earlier use of the caller's variable
    // survives. The two assignments after it set the starting values that are spelled out by name.
    aCharacteristics = TqmSqlRoutineCharacteristics();
    aCharacteristics.NullBehavior = nbNone;
    aCharacteristics.SqlAccess = saContainsSQL;
    // Returns true so that it can close an && chain. Because && stops at the first false, the
    // access level is changed only after every keyword of the clause has matched.
    auto access = [&](TqmSqlAccessIndicator aAccess)
    {
        aCharacteristics.SqlAccess = aAccess;
        return true;
    };
    // The common tail of two clauses: it completes both RETURNS NULL and CALLED with ON NULL
    // INPUT.
    auto nullOnInput = [&] { return p.Token(tkON) && p.Token(tkNULL) && p.Token(tkINPUT); };
    // The clauses may come in any order and number. Each round takes one clause, and the loop ends
    // at the first token that starts none of them, which is left for the caller, for instance
    // DESCRIPTION, AS or the start of the body.
    p.Repeat(
        [&]
        {
            return p.Choice(
                       [&]
                       {
                           return p.Sequence(
                               [&]
                               {
                                   if (!p.Token(tkLANGUAGE)) return false;
                                   // The index of the language decides: SQL is 0 and CLR is 1.
                                   // Since IsCLR is assigned in both cases, LANGUAGE SQL after
                                   // LANGUAGE CLR turns it off again.
                                   int32_t language = p.Choice([&] { return p.Token(tkSQL); },
                                                               [&] { return p.Token(tkCLR); });
                                   aCharacteristics.IsCLR = language == 1;
                                   return language >= 0;
                               });
                       },
                       [&]
                       {
                           return p.Sequence(
                               [&]
                               {
                                   // Option reports whether NOT was present. DETERMINISTIC thus
                                   // stores true and NOT DETERMINISTIC stores false, and the
                                   // latter can also undo an earlier DETERMINISTIC.
                                   bool negated = p.Option([&] { return p.Token(tkNOT); });
                                   if (!p.Token(tkDETERMINISTIC)) return false;
                                   aCharacteristics.IsDeterministic = !negated;
                                   return true;
                               });
                       },
                       [&] {
                           // NO stands alone in this clause and does not negate another one, in
                           // contrast to the NOT before DETERMINISTIC.
                           return p.Sequence([&]
                                             { return p.Token(tkNO) && p.Token(tkSQL) && access(saNoSQL); });
                       },
                       [&] {
                           return p.Sequence(
                               [&]
                               { return p.Token(tkCONTAINS) && p.Token(tkSQL) && access(saContainsSQL); });
                       },
                       [&]
                       {
                           return p.Sequence(
                               [&] {
                                   return p.Token(tkREADS) && p.Token(tkSQL) && p.Token(tkDATA) &&
                                          access(saReadsData);
                               });
                       },
                       [&]
                       {
                           return p.Sequence(
                               [&] {
                                   return p.Token(tkMODIFIES) && p.Token(tkSQL) && p.Token(tkDATA) &&
                                          access(saModifiesData);
                               });
                       },
                       [&]
                       {
                           // In a function this RETURNS is a second one: the RETURNS that
                           // introduces the result type has been consumed before the
                           // characteristics are read. A procedure can have just this one.
                           if (!p.Sequence(
                                   [&] { return p.Token(tkRETURNS) && p.Token(tkNULL) && nullOnInput(); }))
                               return false;
                           aCharacteristics.NullBehavior = nbNullOnNull;
                           return true;
                       },
                       [&]
                       {
                           if (!p.Sequence([&] { return p.Token(tkCALLED) && nullOnInput(); })) return false;
                           aCharacteristics.NullBehavior = nbCalledWithNulls;
                           return true;
                       }) >= 0;
        });
    // The result is true even when no clause was found, because all of them are optional. That is
    // why CreateFunction and CreateProcedure do not test it.
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Routines and triggers

// CreateFunction = FUNCTION Name [ "." Name ] "(" [ Name [ AS ] DataType { "," Name [ AS ] DataType } ] ")"
//   RETURNS ( DataType | TABLE ) RoutineCharacteristics [ DESCRIPTION <character_string_literal> ] [ AS ]
//   ( CompoundStatement | RETURN ( FunctionQuery | Condition ) | ExternalName )
template <class P> bool TqmSqlGrammar::CreateFunction(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlCREATEFUNC> function;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkFUNCTION)) return false;
            // CurToken is the index of the token consumed last, here FUNCTION. It has to be taken
            // now, before the name is read, as it marks where the stored source text starts.
            // CREATE was consumed before this production was entered, so RoutineSource puts that
            // word back in front.
            const int32_t first = p.CurToken();
            PTokenRecord database = nullptr, name = nullptr;
            if (!(QualifiedName(p, database, name) && p.Token(tkLeftParen))) return false;
            if constexpr (P::Builds)
            {
                // The node is created once the name and "(" have been read and before the
                // parameters, because each parameter is added to it as soon as it is parsed. The
                // database token is null for an unqualified name.
                function.reset(qmNew<TqmSqlCREATEFUNC>(aParent));
                function->FFuncName.SetToken(name);
                function->FDatabaseName.SetToken(database);
            }
            // A plain pointer for the nested lambdas. It is null when nothing is being built, so
            // it may be passed on as a parent but must be dereferenced only under P::Builds.
            TqmSqlCREATEFUNC* f = function.get();
            // OptionalList also accepts an empty list, so "()" is a valid parameter list. The
            // parentheses themselves are required even when there are no parameters.
            if (!p.OptionalList(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                PTokenRecord parameter = nullptr;
                                TqmSqlDataTypeSpec type;
                                // The comma expression discards the result of Option and yields
                                // true, which keeps the && chain going whether or not AS is
                                // present. "X INTEGER" and "X AS INTEGER" therefore give the same
                                // parameter.
                                if (!(Name(p, parameter) && (p.Option([&] { return p.Token(tkAS); }), true) &&
                                      DataType(p, f, type)))
                                    return false;
                                if constexpr (P::Builds)
                                {
                                    // DataType can leave a node of comparison flags in the type
                                    // record. AddParam does not take it, so it is released here
                                    // and would otherwise be left without a user.
                                    TqmSqlNode::FreeNode(type.CompareFlags);
                                    // NameText turns a missing character set or collation into an
                                    // empty string. The closing dtNull and nullptr stand for "no
                                    // default value", as this grammar has no default clause for
                                    // parameters.
                                    f->AddParam(NameText(parameter), type.DataType, type.Decimals, type.Size,
                                                NameText(type.CharacterSet), type.CodePage,
                                                NameText(type.CollationName), type.Locale, dtNull, nullptr);
                                }
                                return true;
                            });
                    },
                    [&] { return p.Token(tkComma); }) ||
                !(p.Token(tkRightParen) && p.Token(tkRETURNS)))
                return false;
            // The result is either a data type or the bare word TABLE. TABLE carries no column
            // description: it just sets the flag, and no return type is stored.
            if (p.Choice(
                    [&]
                    {
                        TqmSqlDataTypeSpec type;
                        if (!DataType(p, f, type)) return false;
                        if constexpr (P::Builds)
                        {
                            // As with the parameters, SetReturnType has no argument for the
                            // comparison flags, so they are released after the type has been read.
                            TqmSqlNode::FreeNode(type.CompareFlags);
                            f->SetReturnType(type.DataType, type.Decimals, type.Size,
                                             NameText(type.CharacterSet), type.CodePage,
                                             NameText(type.CollationName), type.Locale);
                        }
                        return true;
                    },
                    [&]
                    {
                        if (!p.Token(tkTABLE)) return false;
                        if constexpr (P::Builds) f->FIsTableFunction = true;
                        return true;
                    }) < 0)
                return false;
            TqmSqlRoutineCharacteristics characteristics;
            RoutineCharacteristics(p, characteristics);
            // The characteristics are gathered in a local record and copied over in one step,
            // since f is null when nothing is being built.
            if constexpr (P::Builds) f->FCharacteristics = characteristics;
            p.Option(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                        return false;
                    // After the sequence has matched, the current token is the string literal. The
                    // function keeps its text without the quotes, whereas CreateProcedure and
                    // CreateTrigger keep the token itself.
                    if constexpr (P::Builds) f->FDescriptionStr = TokenRecordUnquoted(p.CurTokenPtr());
                    return true;
                });
            p.Option([&] { return p.Token(tkAS); });
            // The index is kept because the end of the source text depends on it: 0 is a compound
            // body, 1 a RETURN, 2 an external name. Reordering these lambdas would change which
            // bodies the test against 0 below applies to.
            int32_t body = p.Choice(
                [&]
                {
                    TqmSqlRootNode* block = nullptr;
                    if (!CompoundStatement(p, f, block)) return false;
                    // CompoundStatement reports its result as a general root node. The cast relies
                    // on that node being a statement block, as it is in RoutineBody too.
                    if constexpr (P::Builds) f->FBlock = static_cast<TqmSqlStatementBlock*>(block);
                    return true;
                },
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // The query is tried before the value, because both may start with
                            // "(". For RETURN (SELECT ...) the query form matches; for RETURN (A +
                            // 1) the text after the parenthesis is no query, so Condition reads
                            // it. The function ends up with FSelect or with FValueExp, not both.
                            return p.Token(tkRETURN) && p.Choice(
                                                            [&]
                                                            {
                                                                TqmSqlSELECT* select = nullptr;
                                                                if (!FunctionQuery(p, f, select))
                                                                    return false;
                                                                if constexpr (P::Builds) f->FSelect = select;
                                                                return true;
                                                            },
                                                            [&]
                                                            {
                                                                TqmSqlCondExp* value = nullptr;
                                                                if (!Condition(p, f, value)) return false;
                                                                if constexpr (P::Builds) f->FValueExp = value;
                                                                return true;
                                                            }) >= 0;
                        });
                },
                [&] { return ExternalName(p); });
            if (body < 0) return false;
            if constexpr (P::Builds)
            {
                // For a compound body the current token is END, and the text stops there. For
                // "FUNCTION F() RETURNS INTEGER RETURN 1;" the current token is 1, and the range
                // goes one further and takes in the ";". The index is read here, after the body,
                // because nothing else records where the body ended.
                f->FSource = RoutineSource(p, first, body == 0 ? p.CurToken() : p.CurToken() + 1);
                // Ownership passes to the caller as the last step. Each failure above returns
                // before this, with the node still in the holder and aNode untouched.
                aNode = function.release();
            }
            return true;
        });
}

// FunctionQuery = "(" FunctionQuery ")" | QuerySpecification
template <class P> bool TqmSqlGrammar::FunctionQuery(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode)
{
    // Parentheses are peeled off by recursion and leave no node behind: "((SELECT ...))" goes
    // through the first alternative twice and then reaches QuerySpecification. Parent and result
    // are passed through unchanged, so the query hangs directly under the function at any depth.
    return p.Choice(
               [&]
               {
                   return p.Sequence(
                       [&] {
                           return p.Token(tkLeftParen) && FunctionQuery(p, aParent, aNode) &&
                                  p.Token(tkRightParen);
                       });
               },
               [&] { return QuerySpecification(p, aParent, aNode); }) >= 0;
}

// CreateProcedure = PROCEDURE Name [ "." Name ]
//   "(" [ ParameterMode Name DataType { "," ParameterMode Name DataType } ] ")" RoutineCharacteristics
//   [ DESCRIPTION <character_string_literal> ] [ AS ] ( CompoundStatement | Statement | ExternalName )
// ParameterMode = [ IN | OUT | INOUT ]
template <class P> bool TqmSqlGrammar::CreateProcedure(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlCREATEPROC> procedure;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkPROCEDURE)) return false;
            // The index of the PROCEDURE keyword, kept as the start of the stored text before
            // further tokens are consumed.
            const int32_t first = p.CurToken();
            PTokenRecord database = nullptr, name = nullptr;
            if (!(QualifiedName(p, database, name) && p.Token(tkLeftParen))) return false;
            if constexpr (P::Builds)
            {
                // Created before the parameter list for the same reason as in CreateFunction:
                // parameters are added to the node while they are being read.
                procedure.reset(qmNew<TqmSqlCREATEPROC>(aParent));
                procedure->FProcName.SetToken(name);
                procedure->FDatabaseName.SetToken(database);
            }
            TqmSqlCREATEPROC* r = procedure.get();
            if (!p.OptionalList(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // A value of -1 stands for "no mode written". The variable belongs
                                // to one parameter, so the mode of one parameter does not carry
                                // over to the next.
                                int32_t mode = -1;
                                p.Option(
                                    [&]
                                    {
                                        // The indexes are 0 for IN, 1 for OUT and 2 for INOUT, and
                                        // the mapping in AddParam below depends on this order. The
                                        // inner lambda turns the index into a yes or no for
                                        // Option.
                                        mode = p.Choice([&] { return p.Token(tkIN); },
                                                        [&] { return p.Token(tkOUT); },
                                                        [&] { return p.Token(tkINOUT); });
                                        return mode >= 0;
                                    });
                                PTokenRecord parameter = nullptr;
                                TqmSqlDataTypeSpec type;
                                // Unlike a function parameter, a procedure parameter has no
                                // optional AS between its name and its type.
                                if (!(Name(p, parameter) && DataType(p, r, type))) return false;
                                if constexpr (P::Builds)
                                {
                                    TqmSqlNode::FreeNode(type.CompareFlags);
                                    // Both a written IN (0) and a missing mode (-1) fall through
                                    // to pmIn. For "OUT Total INTEGER" mode is 1, which gives
                                    // pmOut.
                                    r->AddParam(NameText(parameter), type.DataType, type.Decimals, type.Size,
                                                NameText(type.CharacterSet), type.CodePage,
                                                NameText(type.CollationName), type.Locale,
                                                mode == 1   ? pmOut
                                                : mode == 2 ? pmInOut
                                                            : pmIn,
                                                dtNull, nullptr);
                                }
                                return true;
                            });
                    },
                    [&] { return p.Token(tkComma); }) ||
                !p.Token(tkRightParen))
                return false;
            TqmSqlRoutineCharacteristics characteristics;
            RoutineCharacteristics(p, characteristics);
            if constexpr (P::Builds) r->FCharacteristics = characteristics;
            p.Option(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                        return false;
                    // The token is stored here, so the quotes are not removed at this point.
                    // CurTokenPtr must be called before another token is consumed, as it refers to
                    // the string just read.
                    if constexpr (P::Builds) r->FDescription.SetToken(p.CurTokenPtr());
                    return true;
                });
            p.Option([&] { return p.Token(tkAS); });
            // The body comes first and the external form second. RoutineBody accepts both a
            // compound and a single statement and delivers a block for either, so FBlock has the
            // same shape in both cases; with EXTERNAL it is not set.
            if (p.Choice(
                    [&]
                    {
                        TqmSqlStatementBlock* block = nullptr;
                        bool compound = false;
                        if (!RoutineBody(p, r, block, compound)) return false;
                        if constexpr (P::Builds) r->FBlock = block;
                        return true;
                    },
                    [&] { return ExternalName(p); }) < 0)
                return false;
            if constexpr (P::Builds)
            {
                // The range goes one token past the body for compound bodies too, unlike in
                // CreateFunction. For "BEGIN ... END;" the current token is END and the stored
                // text includes the ";".
                r->FSource = RoutineSource(p, first, p.CurToken() + 1);
                aNode = procedure.release();
            }
            return true;
        });
}

// CreateTrigger = TRIGGER Name [ "." Name ] ( BEFORE | AFTER ) TriggerEvent { "," TriggerEvent } ON Name
//   [ REFERENCING TriggerAlias { TriggerAlias } ] [ DESCRIPTION <character_string_literal> ] [ AS ]
//   [ FOR EACH ROW ] [ WHEN "(" Condition ")" ] ( CompoundStatement | Statement )
// TriggerEvent = INSERT | UPDATE [ OF ColumnNameList ] | DELETE
// TriggerAlias = OLD [ ROW ] [ AS ] Name | NEW [ ROW ] [ AS ] Name
template <class P> bool TqmSqlGrammar::CreateTrigger(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlCREATETRIGGER> trigger;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkTRIGGER)) return false;
            // The index of the TRIGGER keyword, from which the stored text starts.
            const int32_t first = p.CurToken();
            PTokenRecord database = nullptr, name = nullptr;
            if (!QualifiedName(p, database, name)) return false;
            // BEFORE is 0 and AFTER is 1. One of the two is required, so there is no default
            // timing.
            int32_t timing = p.Choice([&] { return p.Token(tkBEFORE); }, [&] { return p.Token(tkAFTER); });
            if (timing < 0) return false;
            if constexpr (P::Builds)
            {
                // The node must exist before the events are read, because the event lambda writes
                // its flags and its column list into it.
                trigger.reset(qmNew<TqmSqlCREATETRIGGER>(aParent));
                trigger->FTriggerName.SetToken(name);
                trigger->FDatabaseName.SetToken(database);
                trigger->FTriggerType = timing == 0 ? ttBefore : ttAfter;
            }
            TqmSqlCREATETRIGGER* t = trigger.get();
            // Reads one event and records it. List below calls it once for each entry between the
            // commas, so the lambda has to add to what earlier entries left in the trigger instead
            // of setting it anew.
            auto event = [&]
            {
                int32_t kind = p.Choice(
                    [&] { return p.Token(tkINSERT); },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                if (!p.Token(tkUPDATE)) return false;
                                // A plain UPDATE leaves the column list alone. With OF, at least
                                // the keyword and a column list have to match together.
                                p.Option(
                                    [&]
                                    {
                                        return p.Sequence(
                                            [&]
                                            {
                                                TqmSqlNodeList* columns = nullptr;
                                                if (!(p.Token(tkOF) && ColumnNameList(p, t, columns)))
                                                    return false;
                                                // ReplaceChild is used instead of a plain assignment
                                                // because the event list may name UPDATE OF more
                                                // than once. The field can then already hold a list,
                                                // and the later one takes its place.
                                                if constexpr (P::Builds)
                                                    ReplaceChild(t->FUpdateColumnList, columns);
                                                return true;
                                            });
                                    });
                                return true;
                            });
                    },
                    [&] { return p.Token(tkDELETE); });
                // The events are combined as flags: "INSERT, DELETE" first adds tiInsert (index 0)
                // and then tiDelete (index 2). Naming an event twice adds nothing. A negative
                // index means that no event was found, and the flags then stay as they are.
                if constexpr (P::Builds)
                    if (kind >= 0)
                        t->FTriggerIntercept |= kind == 0 ? tiInsert : kind == 1 ? tiUpdate : tiDelete;
                return kind >= 0;
            };
            PTokenRecord target = nullptr;
            // At least one event is required, followed by ON. The table is a single name without a
            // database qualifier, although the trigger's own name may have one.
            if (!(p.List(event, [&] { return p.Token(tkComma); }) && p.Token(tkON) && Name(p, target)))
                return false;
            if constexpr (P::Builds) t->FTargetTable.SetToken(target);
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // REFERENCING must be followed by at least one alias, hence
                            // RepeatOnce. The aliases are not separated by commas, and OLD and NEW
                            // may come in either order.
                            return p.Token(tkREFERENCING) &&
                                   p.RepeatOnce(
                                       [&]
                                       {
                                           return p.Sequence(
                                               [&]
                                               {
                                                   int32_t kind = p.Choice([&] { return p.Token(tkOLD); },
                                                                           [&] { return p.Token(tkNEW); });
                                                   PTokenRecord alias = nullptr;
                                                   // ROW and AS are both noise words here: "OLD ROW AS
                                                   // O", "OLD AS O" and "OLD O" lead to the same alias.
                                                   // The test of kind comes first, so neither word is
                                                   // looked for unless OLD or NEW has been read.
                                                   if (!(kind >= 0 &&
                                                         (p.Option([&] { return p.Token(tkROW); }), true) &&
                                                         (p.Option([&] { return p.Token(tkAS); }), true) &&
                                                         Name(p, alias)))
                                                       return false;
                                                   // The index picks the field, 0 for the old alias and
                                                   // otherwise the new one. Naming the same kind again
                                                   // sets the same field again, so the last alias
                                                   // counts.
                                                   if constexpr (P::Builds)
                                                       (kind == 0 ? t->FOldAlias : t->FNewAlias)
                                                           .SetToken(alias);
                                                   return true;
                                               });
                                       });
                        });
                });
            p.Option(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDESCRIPTION) && p.Token(tkString); }))
                        return false;
                    if constexpr (P::Builds) t->FDescription.SetToken(p.CurTokenPtr());
                    return true;
                });
            p.Option([&] { return p.Token(tkAS); });
            // FOR EACH ROW is accepted but nothing is recorded for it, so the tree is the same
            // with and without it. It comes after the optional AS.
            p.Option(
                [&]
                { return p.Sequence([&] { return p.Token(tkFOR) && p.Token(tkEACH) && p.Token(tkROW); }); });
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlCondExp* condition = nullptr;
                            // The parentheses around the condition are required by this production
                            // itself, in addition to any that belong to the condition.
                            if (!(p.Token(tkWHEN) && p.Token(tkLeftParen) && Condition(p, t, condition)))
                                return false;
                            if constexpr (P::Builds) t->FTriggerCond = condition;
                            return p.Token(tkRightParen);
                        });
                });
            TqmSqlStatementBlock* block = nullptr;
            bool compound = false;
            // The block is attached only after the whole body has been read. There is no external
            // form for a trigger, so a failure here fails the production.
            if (!RoutineBody(p, t, block, compound)) return false;
            if constexpr (P::Builds)
            {
                t->FBlock = block;
                // As with a procedure, the text runs through the token after the body, whether the
                // body is compound or a single statement.
                t->FSource = RoutineSource(p, first, p.CurToken() + 1);
                aNode = trigger.release();
            }
            return true;
        });
}

// ---------------------------------------------------------------------------------------------------
// Procedural statements

// ReturnStatement = RETURN [ Condition | ReturnQuery ]
template <class P> bool TqmSqlGrammar::ReturnStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlRETURN> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkRETURN)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlRETURN>(aParent));
            TqmSqlRETURN* r = node.get();
            // A bare RETURN is valid: when neither form matches, the node is still delivered, with
            // neither an expression nor a query set by this production.
            p.Option(
                [&]
                {
                    // The value is tried before the query, the reverse of the order in
                    // CreateFunction. Whatever Condition can read is stored as FCondExp, and
                    // ReturnQuery gets just what it cannot read.
                    return p.Choice(
                               [&]
                               {
                                   TqmSqlCondExp* value = nullptr;
                                   if (!Condition(p, r, value)) return false;
                                   if constexpr (P::Builds) r->FCondExp = value;
                                   return true;
                               },
                               [&]
                               {
                                   TqmSqlSELECT* select = nullptr;
                                   if (!ReturnQuery(p, r, select)) return false;
                                   if constexpr (P::Builds) r->FSelect = select;
                                   return true;
                               }) >= 0;
                });
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// ReturnQuery = "(" ReturnQuery ")" | QueryExpression: the query wrapped in a SELECT * FROM (query).
template <class P> bool TqmSqlGrammar::ReturnQuery(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode)
{
    // The parentheses are removed before the wrapping takes place. "((SELECT ...))" therefore gets
    // one SELECT around it and not one for each pair, since only the innermost call reaches the
    // second alternative.
    return p.Choice(
               [&]
               {
                   return p.Sequence(
                       [&] {
                           return p.Token(tkLeftParen) && ReturnQuery(p, aParent, aNode) &&
                                  p.Token(tkRightParen);
                       });
               },
               [&]
               {
                   if constexpr (P::Builds)
                   {
                       // LastToken is evaluated before the query is parsed, so the generated "*"
                       // is located at the token in front of the query: RETURN in "RETURN SELECT
                       // ...", or the innermost "(" when there are parentheses. The lambda stores
                       // the query in the FROM item that serves as its parent.
                       aNode = SelectAllFrom(aParent, LastToken(p),
                                             [&](TqmSqlTableRef* aRef)
                                             { return QueryExpression(p, aRef, aRef->FTableExp); });
                       return true;
                   }
                   else
                   {
                       // Without a tree to build no wrapper is needed. The query is just
                       // recognised, and aNode is left as it was.
                       TqmSqlTableExp* unused = nullptr;
                       return QueryExpression(p, aParent, unused);
                   }
               }) >= 0;
}

// DeclareStatement = DECLARE Identifier { "," Identifier }
//                    ( DataType [ DEFAULT DefaultValue ] | CURSOR FOR QuerySpecification )
template <class P> bool TqmSqlGrammar::DeclareStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlDECLAREStatement> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkDECLARE)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlDECLAREStatement>(aParent));
            TqmSqlDECLAREStatement* d = node.get();
            // The type comes after the names, so the names have to be collected until it is known.
            // The vector is filled only when building, and must not be read otherwise.
            std::vector<PTokenRecord> names;
            if (!p.List(
                    [&]
                    {
                        PTokenRecord name = nullptr;
                        if (!Identifier(p, name)) return false;
                        if constexpr (P::Builds) names.push_back(name);
                        return true;
                    },
                    [&] { return p.Token(tkComma); }))
                return false;
            // Once the names are read, what follows decides what is declared. A data type is tried
            // first, and CURSOR after it.
            if (p.Choice(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                TqmSqlDataTypeSpec type;
                                if (!DataType(p, d, type)) return false;
                                // The flags are not passed on to AddLocals. A holder is used here
                                // instead of a direct FreeNode because the default is still to be
                                // parsed, and it releases the node when the lambda ends.
                                TqmSqlNodeHold<TqmSqlCompareFlags> flags(type.CompareFlags);
                                // These starting values are what AddLocals gets when there is no
                                // DEFAULT clause: kind dtNull and no literal.
                                TqmSqlDefaultType kind = dtNull;
                                TqmSqlLiteral* literal = nullptr;
                                p.Option(
                                    [&] {
                                        return p.Sequence(
                                            [&] {
                                                return p.Token(tkDEFAULT) &&
                                                       DefaultValue(p, d, kind, literal);
                                            });
                                    });
                                // One call declares all the names with the same type and default.
                                // "DECLARE A, B INTEGER DEFAULT 0" passes both names together with
                                // one literal, in the order they were written.
                                if constexpr (P::Builds)
                                    d->AddLocals(names, type.DataType, type.Decimals, type.Size,
                                                 NameText(type.CharacterSet), type.CodePage,
                                                 NameText(type.CollationName), type.Locale, kind, literal);
                                return true;
                            });
                    },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                TqmSqlSELECT* select = nullptr;
                                if (!(p.Token(tkCURSOR) && p.Token(tkFOR) &&
                                      QuerySpecification(p, d, select)))
                                    return false;
                                if constexpr (P::Builds)
                                {
                                    // The statement and the cursor's local refer to the same
                                    // SELECT node, so a change made through one is seen through
                                    // the other. front() is valid here because List needs at least
                                    // one identifier and each one read was stored.
                                    d->FCursorSelect = select;
                                    d->AddLocal(NameText(names.front()), select);
                                }
                                return true;
                            });
                    }) < 0)
                return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// SetStatement = SET Name [ "." Name ] "=" ( NULL | DEFAULT | Condition )
template <class P> bool TqmSqlGrammar::SetStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlSETStatement> node;
    return p.Sequence(
        [&]
        {
            PTokenRecord alias = nullptr, target = nullptr;
            // QualifiedName delivers the qualifier first and the name second. For "SET NEW.Price =
            // 1" alias is NEW and target is Price; for "SET Total = 1" alias stays null.
            if (!(p.Token(tkSET) && QualifiedName(p, alias, target) && p.Token(tkEqual))) return false;
            if constexpr (P::Builds)
            {
                node.reset(qmNew<TqmSqlSETStatement>(aParent));
                node->FTarget.SetToken(target);
                node->FTargetAlias.SetToken(alias);
                // The flag records that there is a qualifier, whatever its text. Code that needs
                // to know which one has to look at FTargetAlias.
                node->FIsNew = alias != nullptr;
            }
            TqmSqlSETStatement* s = node.get();
            // The keywords NULL and DEFAULT are tried before an expression. They leave FSource
            // unset, so a reader must check FValueSourceType before using it.
            int32_t source = p.Choice([&] { return p.Token(tkNULL); }, [&] { return p.Token(tkDEFAULT); },
                                      [&]
                                      {
                                          TqmSqlCondExp* value = nullptr;
                                          if (!Condition(p, s, value)) return false;
                                          if constexpr (P::Builds) s->FSource = value;
                                          return true;
                                      });
            if (source < 0) return false;
            if constexpr (P::Builds)
            {
                // This mapping follows the order of the alternatives above: 0 is NULL, 1 is
                // DEFAULT and 2 an expression. For "SET X = DEFAULT" source is 1, which gives
                // vstDefault.
                s->FValueSourceType = source == 0 ? vstNull : source == 1 ? vstDefault : vstExpression;
                aNode = node.release();
            }
            return true;
        });
}

// IfStatement = IF Condition THEN StatementList { ELSEIF Condition THEN StatementList }
//               [ ELSE StatementList ] END IF
template <class P> bool TqmSqlGrammar::IfStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlIfStatement> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkIF)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlIfStatement>(aParent));
            TqmSqlIfStatement* s = node.get();
            TqmSqlCondExp* condition = nullptr;
            TqmSqlStatementBlock* block = nullptr;
            // The condition is read with the IF node as its parent, so the node has to be created
            // right after the keyword.
            if (!(Condition(p, s, condition) && p.Token(tkTHEN))) return false;
            // Each part is attached as soon as it has been read and not at the end. The condition
            // then already belongs to the statement when a later step fails.
            if constexpr (P::Builds) s->FCondition = condition;
            if (!StatementBlockList(p, s, block)) return false;
            if constexpr (P::Builds) s->FBlock1 = block;
            // Handles the ELSEIF parts in the order they are written. The parts are kept apart
            // from FBlock1 and FBlock2, each with its own condition and block.
            p.Repeat(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlElseIfBlock* part = nullptr;
                            if constexpr (P::Builds) part = s->AddElseIf(qmNew<TqmSqlElseIfBlock>(s));
                            TqmSqlCondExp* partCondition = nullptr;
                            TqmSqlStatementBlock* partBlock = nullptr;
                            if (!(p.Token(tkELSEIF) && Condition(p, part, partCondition))) return false;
                            if constexpr (P::Builds) part->FCondition = partCondition;
                            // The list gets the ELSEIF part as its parent, not the IF statement,
                            // so looking upwards from a statement leads to the branch it stands
                            // in.
                            if (!(p.Token(tkTHEN) && StatementBlockList(p, part, partBlock))) return false;
                            if constexpr (P::Builds) part->FBlock = partBlock;
                            return true;
                        });
                });
            p.Option(
                [&]
                {
                    // Declared outside the sequence because the block is attached only after ELSE
                    // and its list have both matched. Without an ELSE branch FBlock2 is not set
                    // here.
                    TqmSqlStatementBlock* otherwise = nullptr;
                    if (!p.Sequence([&] { return p.Token(tkELSE) && StatementBlockList(p, s, otherwise); }))
                        return false;
                    if constexpr (P::Builds) s->FBlock2 = otherwise;
                    return true;
                });
            // The closing END IF is two tokens, and both are required. This also applies after
            // ELSE, so a nested IF closes itself before the outer one continues.
            if (!(p.Token(tkEND) && p.Token(tkIF))) return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// WhileStatement = WHILE Condition DO StatementList END WHILE
template <class P> bool TqmSqlGrammar::WhileStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlWHILE> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkWHILE)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlWHILE>(aParent));
            TqmSqlWHILE* s = node.get();
            TqmSqlCondExp* condition = nullptr;
            TqmSqlStatementBlock* block = nullptr;
            if (!Condition(p, s, condition)) return false;
            // The condition is attached before the body is read, in the order of the source text.
            if constexpr (P::Builds) s->FCond = condition;
            if (!(p.Token(tkDO) && StatementBlockList(p, s, block))) return false;
            if constexpr (P::Builds) s->FBlock = block;
            // WHILE has to be repeated after END. A plain END closes a compound or TRY statement,
            // but not this loop.
            if (!(p.Token(tkEND) && p.Token(tkWHILE))) return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// RepeatStatement = REPEAT StatementList UNTIL Condition END REPEAT
template <class P> bool TqmSqlGrammar::RepeatStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlREPEAT> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkREPEAT)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlREPEAT>(aParent));
            TqmSqlREPEAT* s = node.get();
            TqmSqlCondExp* condition = nullptr;
            TqmSqlStatementBlock* block = nullptr;
            // The body comes before the condition here, the reverse of WHILE, and the fields are
            // filled in that order too. FCond is the condition after UNTIL exactly as written; it
            // is not negated to match the condition of a WHILE.
            if (!StatementBlockList(p, s, block)) return false;
            if constexpr (P::Builds) s->FBlock = block;
            if (!(p.Token(tkUNTIL) && Condition(p, s, condition))) return false;
            if constexpr (P::Builds) s->FCond = condition;
            // As with the other loop, the keyword is required again after END.
            if (!(p.Token(tkEND) && p.Token(tkREPEAT))) return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// LeaveStatement = LEAVE
template <class P> bool TqmSqlGrammar::LeaveStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // One token decides the whole statement, so there is nothing to group or undo and no holder is
    // needed. LEAVE takes no label here and is represented by a break node.
    if (!p.Token(tkLEAVE)) return false;
    if constexpr (P::Builds) aNode = qmNew<TqmSqlBreakStatement>(aParent);
    return true;
}

// IterateStatement = ITERATE
template <class P> bool TqmSqlGrammar::IterateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    if (!p.Token(tkITERATE)) return false;
    // ITERATE is the counterpart of LEAVE and becomes a continue node. It carries no label or
    // other data either.
    if constexpr (P::Builds) aNode = qmNew<TqmSqlContinueStatement>(aParent);
    return true;
}

// TryStatement = TRY StatementList CATCH Condition [ StatementList ] { CATCH Condition [ StatementList ] }
// END
template <class P> bool TqmSqlGrammar::TryStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlTRY> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkTRY)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlTRY>(aParent));
            TqmSqlTRY* s = node.get();
            TqmSqlStatementBlock* block = nullptr;
            // The protected statements are read up to the first CATCH. They go into a block of
            // their own, apart from the handlers.
            if (!StatementBlockList(p, s, block)) return false;
            if constexpr (P::Builds) s->FProtectedBlock = block;
            // At least one CATCH is required. The handlers keep the order in which they were
            // written.
            if (!p.RepeatOnce(
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                TqmSqlCatchBlock* handler = nullptr;
                                if constexpr (P::Builds)
                                    handler = s->AddCatchBlock(qmNew<TqmSqlCatchBlock>(s));
                                TqmSqlCondExp* phrase = nullptr;
                                // The condition after CATCH is not optional, so there is no
                                // catch-all form without one. Its parent is the handler, not the
                                // TRY statement.
                                if (!(p.Token(tkCATCH) && Condition(p, handler, phrase))) return false;
                                if constexpr (P::Builds) handler->FCatchPhrase = phrase;
                                // The statements of a handler may be missing. FHandler is then not
                                // set here, so code that walks the handlers must expect that.
                                p.Option(
                                    [&]
                                    {
                                        TqmSqlStatementBlock* statements = nullptr;
                                        if (!StatementBlockList(p, handler, statements)) return false;
                                        if constexpr (P::Builds) handler->FHandler = statements;
                                        return true;
                                    });
                                return true;
                            });
                    }))
                return false;
            // A single END closes the whole statement, after the last handler. Neither TRY nor
            // CATCH is repeated after it.
            if (!p.Token(tkEND)) return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// SignalStatement = SIGNAL ValueExpression
template <class P> bool TqmSqlGrammar::SignalStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // The work is done by the shared ValueStatement: the member pointer names the field that
    // receives the expression, which also fixes the node type as TqmSqlTHROW, and the lambda
    // supplies the keyword.
    return ValueStatement(p, aParent, aNode, &TqmSqlTHROW::FExceptionTextExp,
                          [&] { return p.Token(tkSIGNAL); });
}

// OpenStatement = OPEN Identifier; its source line is the line of the token before OPEN.
template <class P> bool TqmSqlGrammar::OpenStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // This must be taken before OPEN is consumed, as LastToken moves on with the parser. After
    // "OPEN C" the current token is C, so the fallback below, CurToken() - 1, is the OPEN keyword
    // itself.
    PTokenRecord before = LastToken(p);
    PTokenRecord name = nullptr;
    if (!p.Sequence([&] { return p.Token(tkOPEN) && Identifier(p, name); })) return false;
    if constexpr (P::Builds)
    {
        // The node is created after the statement has matched completely, so nothing can fail
        // between here and the hand-over and a raw pointer is enough.
        auto* node = qmNew<TqmSqlOpenStatement>(aParent);
        node->FCursorName.SetToken(name);
        // A script that begins with OPEN has no token before it: its own line serves.
        node->SetSourceLine(
            TokenRecordStartLine(before ? before : p.Parser().TokenList()->TokenPtr(p.CurToken() - 1)));
        aNode = node;
    }
    return true;
}

// CloseStatement = CLOSE Identifier
template <class P> bool TqmSqlGrammar::CloseStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    PTokenRecord name = nullptr;
    if (!p.Sequence([&] { return p.Token(tkCLOSE) && Identifier(p, name); })) return false;
    if constexpr (P::Builds)
    {
        // Built after the match, as in OpenStatement, but without setting a source line here.
        auto* node = qmNew<TqmSqlCloseStatement>(aParent);
        node->FCursorName.SetToken(name);
        aNode = node;
    }
    return true;
}

// FetchStatement = FETCH [ CURRENT | NEXT | PRIOR | FIRST | LAST | ABSOLUTE ValueExpression
//                  | RELATIVE ValueExpression ] FROM Identifier INTO Identifier { "," Identifier }
template <class P> bool TqmSqlGrammar::FetchStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlFetchStatement> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkFETCH)) return false;
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlFetchStatement>(aParent));
            TqmSqlFetchStatement* s = node.get();
            // ABSOLUTE or RELATIVE and the number.
            auto counted = [&](int32_t aKeyword)
            {
                return p.Sequence(
                    [&]
                    {
                        // The count is an expression, not just a number literal. It is stored in
                        // FPosExpr, which the other directions leave alone, so it has a meaning
                        // only together with ABSOLUTE or RELATIVE.
                        TqmSqlSimpleExpression* count = nullptr;
                        if (!(p.Token(aKeyword) && ValueExpression(p, s, count))) return false;
                        if constexpr (P::Builds) s->FPosExpr = count;
                        return true;
                    });
            };
            int32_t position = fpCurrent;
            p.Option(
                [&]
                {
                    // The index found here is later cast straight to TqmSqlFetchPosition, so the
                    // order of these alternatives has to match the order of that enumeration.
                    // FETCH PRIOR, for example, gives 2. An alternative added or moved here needs
                    // the same change there.
                    position = p.Choice([&] { return p.Token(tkCURRENT); }, [&] { return p.Token(tkNEXT); },
                                        [&] { return p.Token(tkPRIOR); }, [&] { return p.Token(tkFIRST); },
                                        [&] { return p.Token(tkLAST); }, [&] { return counted(tkABSOLUTE); },
                                        [&] { return counted(tkRELATIVE); });
                    return position >= 0;
                });
            PTokenRecord cursor = nullptr;
            std::vector<PTokenRecord> targets;
            // FROM is required even when no direction is given, and at least one target must
            // follow INTO.
            if (!(p.Token(tkFROM) && Identifier(p, cursor) && p.Token(tkINTO) &&
                  p.List(
                      [&]
                      {
                          PTokenRecord target = nullptr;
                          if (!Identifier(p, target)) return false;
                          if constexpr (P::Builds) targets.push_back(target);
                          return true;
                      },
                      [&] { return p.Token(tkComma); })))
                return false;
            if constexpr (P::Builds)
            {
                // Without a direction the choice above leaves -1 in position, overwriting its
                // starting value, so it is turned back into fpCurrent here. "FETCH FROM C INTO X"
                // thus has the same position as "FETCH CURRENT FROM C INTO X".
                s->FPosition = TqmSqlFetchPosition(position < 0 ? fpCurrent : position);
                s->FCursorName.SetToken(cursor);
                // The targets are passed on in the order they were written, and duplicates are not
                // filtered out.
                s->AddTargets(targets);
                aNode = node.release();
            }
            return true;
        });
}

// The productions are templates whose bodies are in this source file, where other source files
// cannot see them. This list names those that are used from outside, with the types of the
// arguments after p. Helpers such as RoutineBody and ReturnQuery are not listed, as the
// productions above call them here. A signature change has to be repeated in its entry.
QM_SQL_PRODUCTION(CreateFunction, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(CreateProcedure, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(CreateTrigger, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(ReturnStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(DeclareStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(SetStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(IfStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(WhileStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(RepeatStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(LeaveStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(IterateStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(TryStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(SignalStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(OpenStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(CloseStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(FetchStatement, TqmSqlNode*, TqmSqlRootNode*&)

} // namespace qm
