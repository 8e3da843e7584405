// The grammar of scripts and statements: directives, per-statement switches, the statement choice,
// statement lists and blocks, and the statements that belong to no other area (transactions, USE,
// SET PASSWORDS, ASSERT TABLE, LOGMESSAGE, EXECUTE IMMEDIATE, CALL, routine calls, ENABLE/DISABLE).
// Also the parser itself and the name productions every area uses.

#include "sql/qmSQLParse.h"
#include "sql/qmSQLParseGrammar.h"

#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseSetPasswords.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlDataDefAliases.h"
#include "sql/qmsqlPSMErrorHandling.h"
#include "sql/qmsqlPSMStatements.h"

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// The parser

TqmSQLParser::TqmSQLParser(TTokenList* Tokens)
    : TBaseParser(Tokens), fGrammar(std::make_unique<TqmSqlGrammar>())
{
    // The scanner gives this kind to a run of digits with no dot or exponent; Integer32 below asks
    // for the same kind.
    FIntegerKind = tkUnsignedInteger;
}

TqmSQLParser::~TqmSQLParser()
{
    // After TakeRootNode the field is null and the tree belongs to the caller; otherwise the tree
    // of the last Compile is released here.
    qmFreeAndNil(FRootNode);
}

// Checks the text without building a tree: it runs the same Script production as Compile, but with
// the recognising pass. Script assigns its block argument only in a building pass, so the variable
// just fills the parameter.
bool TqmSQLParser::Parse()
{
    return RunParse(
        [&](TqmRecognisePass& p)
        {
            TqmSqlBlock* unused = nullptr;
            return fGrammar->Script(p, unused);
        });
}

void TqmSQLParser::Compile()
{
    // The former tree goes first and the field is set again only after RunCompile has returned. If
    // the build throws, the field is null and does not show the tree of an earlier text.
    qmFreeAndNil(FRootNode);
    TqmSqlBlock* block = nullptr;
    TqmSqlNodeArena::TScope arena;
    RunCompile([&](TqmBuildPass& p) { fGrammar->Script(p, block); });
    FRootNode = block;
}

void TqmSQLParser::TokenName(int32_t aKind, std::u16string& aName) const
{
    // The range test must come before the index, since the kind is a plain integer. A kind outside
    // 0 to qmSqlTokenKindCount - 1 gives an empty name.
    aName = aKind >= 0 && aKind < qmSqlTokenKindCount ? std::u16string(SqlTokenNames[size_t(aKind)]) : u"";
}

// Passes ownership of the tree to the caller. The field is cleared in the same step, so the
// destructor and the next Compile cannot free a tree the caller holds; a second call without a
// Compile in between returns null.
TqmSqlBlock* TqmSQLParser::TakeRootNode()
{
    return std::exchange(FRootNode, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Names

template <class P> bool TqmSqlGrammar::Identifier(P& p, PTokenRecord& aToken)
{
    // The scanner gives non-reserved keywords kinds of their own, so a column named by such a word
    // arrives as a keyword token. The test by range relies on those kinds standing together in the
    // enumeration, between the two bounds.
    if (!(p.Token(tkIdentifier) || p.TokenRange(qmFirstNonReservedWord, qmLastNonReservedWord))) return false;
    // The token is stored only by a building pass. While recognising, the caller's variable keeps
    // its old value, so callers must not read it outside a P::Builds branch.
    if constexpr (P::Builds) aToken = p.CurTokenPtr();
    return true;
}

template <class P> bool TqmSqlGrammar::Name(P& p, PTokenRecord& aToken)
{
    // Takes what Identifier takes and also the two quoted forms, "name" and "<name>". Where
    // quoting must not be allowed, as in the #OPT directive, the grammar calls Identifier instead.
    if (!(p.Token(tkIdentifier) || p.TokenRange(qmFirstNonReservedWord, qmLastNonReservedWord) ||
          p.Token(tkQuotedName) || p.Token(tkQuotedTempName)))
        return false;
    if constexpr (P::Builds) aToken = p.CurTokenPtr();
    return true;
}

template <class P> bool TqmSqlGrammar::QualifiedName(P& p, PTokenRecord& aFirst, PTokenRecord& aSecond)
{
    PTokenRecord first = nullptr;
    PTokenRecord second = nullptr;
    if (!p.Sequence(
            [&]
            {
                // The comma operator drops the result of Option, so a missing second part is no
                // failure. The dot and the name after it form one inner sequence: a dot with no
                // name behind it does not count as a qualifier.
                return Name(p, first) &&
                       (p.Option([&]
                                 { return p.Sequence([&] { return p.Token(tkDot) && Name(p, second); }); }),
                        true);
            }))
        return false;
    // The last part read is the object's name and goes to aSecond; a qualifier before it goes to
    // aFirst. For "db.proc", first is db and second is proc, and they pass through unchanged. For
    // "proc" alone second is null, so aFirst becomes null and aSecond becomes proc.
    if constexpr (P::Builds)
    {
        aFirst = second ? first : nullptr;
        aSecond = second ? second : first;
    }
    return true;
}

template <class P> bool TqmSqlGrammar::CorrelationName(P& p, PTokenRecord& aToken)
{
    // AS may be left out, and Name accepts non-reserved keywords, so such a word standing where a
    // correlation name may come is taken as the name.
    return p.Sequence([&] { return (p.Option([&] { return p.Token(tkAS); }), true) && Name(p, aToken); });
}

template <class P> bool TqmSqlGrammar::Integer32(P& p, int32_t& aValue)
{
    // The limit is part of the match, so a literal above 2147483647 is refused here and the
    // conversion below fits an int32_t.
    if (!p.Integer(tkUnsignedInteger, INT32_MAX)) return false;
    if constexpr (P::Builds) aValue = p.CurTokenAsInteger();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Script level

// Script = { Directive } [ PrefixedStatement ] { ";" [ PrefixedStatement ] } <eof>
template <class P> bool TqmSqlGrammar::Script(P& p, TqmSqlBlock*& aBlock)
{
    // The hold owns the block until release, so an exception in the middle of the script frees it
    // with the statements already added. It is created before the first directive because
    // directives store their settings in it. While recognising it stays empty, and the productions
    // receive a null block that they touch only when building.
    TqmSqlNodeHold<TqmSqlBlock> block;
    if constexpr (P::Builds) block.reset(qmNew<TqmSqlBlock>(nullptr));
    bool parsed = p.Sequence(
        [&]
        {
            p.Repeat(
                [&] {
                    return p.MayStart({tkHashL, tkHashT, tkHashOPT, tkHashV, tkHashF}) &&
                           Directive(p, block.get());
                });
            // The first statement is optional, so an empty text, a text of directives alone and a
            // text that begins with ";" are valid scripts.
            p.Option([&] { return PrefixedStatement(p, block.get()); });
            p.Repeat(
                [&]
                {
                    // The semicolon is required but the statement after it is not, so empty
                    // statements are allowed. In "A;;B;" A is read above, the first ";" has no
                    // statement, the second brings B, the third has none, and the end of the text
                    // follows.
                    return p.Sequence(
                        [&]
                        {
                            if (!p.Token(tkSemicolon)) return false;
                            // No statement begins with the end of the text: a script's closing ";" need
                            // not try all of them (a failing one takes 10 marks).
                            p.Option(
                                [&]
                                { return p.MayStartBut(tkEof, 16) && PrefixedStatement(p, block.get()); });
                            return true;
                        });
                });
            // The parts above are optional or repeated and simply stop at text they do not know.
            // This test turns such a leftover into a failure; without it a script would be
            // accepted on the strength of its valid beginning.
            return p.Token(tkEof);
        });
    if constexpr (P::Builds) aBlock = block.release();
    return parsed;
}

// Directive = #L ("+" | "-") | #T <unsigned_integer_literal> | #OPT "::" Identifier "::" Identifier
//             [ "=" <character_string_literal> ] | #V ("+" | "-") | #F Name ("+" | "-")
template <class P> bool TqmSqlGrammar::Directive(P& p, TqmSqlBlock* aBlock)
{
    // "+" is on, "-" off.
    auto onOff = [&](bool& aOn)
    {
        // Choice returns the position of the alternative that matched, counted from 0, or a
        // negative number for none: "+" gives 0 and "-" gives 1. Without a sign aOn is also set to
        // false, so the value counts only when the lambda returns true.
        int32_t k = p.Choice([&] { return p.Token(tkPlus); }, [&] { return p.Token(tkMinus); });
        aOn = k == 0;
        return k >= 0;
    };
    return p.Choice(
               [&]
               {
                   bool on = false;
                   if (!p.Sequence([&] { return p.Token(tkHashL) && onOff(on); })) return false;
                   // The block is changed after the whole sequence has matched, so a #L without
                   // its sign leaves no trace. The other directives follow the same order.
                   if constexpr (P::Builds) aBlock->SetLogging(on);
                   return true;
               },
               [&]
               {
                   if (!p.Sequence([&] { return p.Token(tkHashT) && p.Token(tkUnsignedInteger); }))
                       return false;
                   // The current token is the number, because it was the last one the sequence
                   // consumed. It is passed on as a token, with no conversion or range check here.
                   if constexpr (P::Builds) aBlock->SetTimeoutStr(p.CurTokenPtr());
                   return true;
               },
               [&]
               {
                   PTokenRecord group = nullptr, item = nullptr, value = nullptr;
                   if (!p.Sequence(
                           [&]
                           {
                               if (!(p.Token(tkHashOPT) && p.Token(tkColonColon) && Identifier(p, group) &&
                                     p.Token(tkColonColon) && Identifier(p, item)))
                                   return false;
                               // Without "=" and a string the value stays null, and AddSwitch
                               // receives that null. "#OPT::a::b='x'" gives group a, item b and
                               // the token of 'x'; "#OPT::a::b" gives the same group and item with
                               // a null value.
                               p.Option(
                                   [&]
                                   {
                                       if (!p.Sequence([&] { return p.Token(tkEqual) && p.Token(tkString); }))
                                           return false;
                                       if constexpr (P::Builds) value = p.CurTokenPtr();
                                       return true;
                                   });
                               return true;
                           }))
                       return false;
                   if constexpr (P::Builds) aBlock->AddSwitch(group, item, value);
                   return true;
               },
               [&]
               {
                   bool on = false;
                   if (!p.Sequence([&] { return p.Token(tkHashV) && onOff(on); })) return false;
                   if constexpr (P::Builds) aBlock->SetVerboseLogging(on);
                   return true;
               },
               [&]
               {
                   PTokenRecord name = nullptr;
                   bool on = false;
                   if (!p.Sequence([&] { return p.Token(tkHashF) && Name(p, name) && onOff(on); }))
                       return false;
                   // The name token is null while recognising, so reading its text must stay
                   // inside this branch.
                   if constexpr (P::Builds)
                   {
                       // The first switch of a name counts, as the switch list keeps one entry per name.
                       std::u16string text = TokenRecordText(name);
                       if (aBlock->FeatureSwitches().IndexOf(text) < 0) aBlock->SetFeatureSwitch(text, on);
                   }
                   return true;
               }) >= 0;
}

// PrefixedStatement = { #B ("+" | "-") | #I ("+" | "-") | #S ("+" | "-") } Statement
template <class P> bool TqmSqlGrammar::PrefixedStatement(P& p, TqmSqlBlock* aBlock)
{
    // These defaults hold for a statement without switches. They are locals, so a #I- before one
    // statement does not carry over to the next.
    bool useIndexes = true;
    bool allowSimplification = true;
    bool copyBlobs = false;
    TqmSqlRootNode* statement = nullptr;
    if (!p.Sequence(
            [&]
            {
                p.Repeat(
                    [&]
                    {
                        int32_t which = -1;
                        int32_t sign = -1;
                        if (!p.MayStart({tkHashB, tkHashI, tkHashS})) return false;
                        if (!p.Sequence(
                                [&]
                                {
                                    which = p.Choice([&] { return p.Token(tkHashB); },
                                                     [&] { return p.Token(tkHashI); },
                                                     [&] { return p.Token(tkHashS); });
                                    if (which < 0) return false;
                                    sign = p.Choice([&] { return p.Token(tkPlus); },
                                                    [&] { return p.Token(tkMinus); });
                                    return sign >= 0;
                                }))
                            return false;
                        // A later switch overrides an earlier one.
                        (which == 0 ? copyBlobs : which == 1 ? useIndexes : allowSimplification) = sign == 0;
                        return true;
                    });
                // The statement is required here, even though Script treats the whole production
                // as optional. Switches with nothing behind them therefore make the sequence fail,
                // and Script then finds them where it expects ";" or the end.
                return Statement(p, aBlock, statement);
            }))
        return false;
    // ENABLE and DISABLE parse but build no node, so statement can be null after a success;
    // nothing is added then and the switches have no target.
    if constexpr (P::Builds)
        if (statement)
        {
            aBlock->AddStatement(statement);
            statement->SetUseIndexes(useIndexes);
            statement->SetAllowSimplification(allowSimplification);
            statement->SetCopyBlobs(copyBlobs);
        }
    return true;
}

// The 32 statement forms, in their order of trial.
template <class P> bool TqmSqlGrammar::Statement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // Clearing the result first lets a caller tell a form that builds nothing from one that does,
    // whatever its variable held before.
    aNode = nullptr;
    // Wraps a production in a lambda without arguments, as Choice expects, capturing the pass, the
    // parent and the result. The forms wrapped this way share one signature; the others have
    // lambdas of their own below.
    auto form = [&](auto aProduction)
    { return [&, aProduction] { return (this->*aProduction)(p, aParent, aNode); }; };
    // A form that begins with its keyword: a query, tried after eight of them, need not wait for each
    // to fail.
    auto keyword = [&](int32_t aKeyword, auto aProduction)
    {
        return [&, aKeyword, aProduction]
        { return p.MayStart({aKeyword}) && (this->*aProduction)(p, aParent, aNode); };
    };
    // The first form that matches wins, so the order matters where forms share a beginning. SET
    // PASSWORDS is reached only after SetStatement has failed on the text, and a bare routine
    // call, which may start with a non-reserved keyword, comes after CALL.
    return p.Choice(
               keyword(tkINSERT, &TqmSqlGrammar::InsertStatement<P>),
               keyword(tkUPDATE, &TqmSqlGrammar::UpdateStatement<P>),
               keyword(tkDELETE, &TqmSqlGrammar::DeleteStatement<P>),
               keyword(tkLOGMESSAGE, &TqmSqlGrammar::LogMessageStatement<P>),
               keyword(tkCREATE, &TqmSqlGrammar::CreateStatement<P>),
               keyword(tkDROP, &TqmSqlGrammar::DropStatement<P>),
               keyword(tkALTER, &TqmSqlGrammar::AlterStatement<P>),
               keyword(tkASSERT, &TqmSqlGrammar::AssertStatement<P>),
               [&]
               {
                   // The production returns its node through a reference to a more derived pointer
                   // type, which cannot bind to aNode. The local takes the node and the assignment
                   // converts it; the routine call further down does the same.
                   TqmSqlTableExp* query = nullptr;
                   if (!QueryExpression(p, aParent, query)) return false;
                   if constexpr (P::Builds) aNode = query;
                   return true;
               },
               form(&TqmSqlGrammar::ReturnStatement<P>), form(&TqmSqlGrammar::DeclareStatement<P>),
               form(&TqmSqlGrammar::SetStatement<P>), form(&TqmSqlGrammar::LeaveStatement<P>),
               form(&TqmSqlGrammar::IterateStatement<P>), form(&TqmSqlGrammar::IfStatement<P>),
               form(&TqmSqlGrammar::WhileStatement<P>), form(&TqmSqlGrammar::RepeatStatement<P>),
               form(&TqmSqlGrammar::CallStatement<P>),
               [&]
               {
                   TqmSqlExecStatement* call = nullptr;
                   if (!RoutineInvocation(p, aParent, call)) return false;
                   if constexpr (P::Builds) aNode = call;
                   return true;
               },
               form(&TqmSqlGrammar::StartTransactionStatement<P>), form(&TqmSqlGrammar::CommitStatement<P>),
               form(&TqmSqlGrammar::RollbackStatement<P>), form(&TqmSqlGrammar::TryStatement<P>),
               form(&TqmSqlGrammar::SignalStatement<P>), form(&TqmSqlGrammar::SetPasswordsStatement<P>),
               form(&TqmSqlGrammar::UseStatement<P>), form(&TqmSqlGrammar::CompoundStatement<P>),
               form(&TqmSqlGrammar::ExecuteImmediateStatement<P>), form(&TqmSqlGrammar::OpenStatement<P>),
               form(&TqmSqlGrammar::FetchStatement<P>), form(&TqmSqlGrammar::CloseStatement<P>),
               [&] { return EnableDisableStatement(p); }) >= 0;
}

// StatementList = Statement { ";" Statement } ";": every statement, the last included, ends with ";".
template <class P> bool TqmSqlGrammar::StatementList(P& p, TqmSqlNode* aParent)
{
    // The cast is unchecked: a caller must pass a statement block, which serves both as parent of
    // the new nodes and as the list they are added to. While recognising the parent may be null,
    // as the block is used only when building.
    auto* block = static_cast<TqmSqlStatementBlock*>(aParent);
    auto statement = [&]
    {
        TqmSqlRootNode* node = nullptr;
        if (!Statement(p, aParent, node)) return false;
        if constexpr (P::Builds) block->AddStatement(node);
        return true;
    };
    return p.Sequence(
        [&]
        {
            // For "A; B;" before END, A is read first and the loop takes "; B". It then tries the
            // last ";" but finds no statement after it, so that round fails as a whole and gives
            // the ";" back for the final test. Without the inner sequence the closing ";" would be
            // lost and the list would fail. At least one statement is needed.
            return statement() &&
                   p.Repeat([&]
                            { return p.Sequence([&] { return p.Token(tkSemicolon) && statement(); }); }) &&
                   p.Token(tkSemicolon);
        });
}

// CompoundStatement = BEGIN [ [ NOT ] ATOMIC ] StatementList END
template <class P> bool TqmSqlGrammar::CompoundStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlStatementBlock> block;
    bool notAtomic = false;
    bool atomic = false;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkBEGIN)) return false;
            // The block must exist before the body is read, since StatementList uses it as parent
            // and container. If the body or END then fails, the hold frees the block together with
            // its statements.
            if constexpr (P::Builds) block.reset(qmNew<TqmSqlStatementBlock>(aParent));
            atomic = p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // notAtomic may be set by a NOT that has no ATOMIC behind it. That
                            // does no harm, because the option then fails and atomic is false.
                            notAtomic = p.Option([&] { return p.Token(tkNOT); });
                            return p.Token(tkATOMIC);
                        });
                });
            if (!(StatementList(p, block.get()) && p.Token(tkEND))) return false;
            if constexpr (P::Builds)
            {
                // ATOMIC alone gives true. NOT ATOMIC sets both flags and gives false, the same as
                // leaving the clause out.
                block->SetAtomic(atomic && !notAtomic);
                aNode = block.release();
            }
            return true;
        });
}

// StartTransactionStatement = START TRANSACTION [ SERIALIZABLE | SNAPSHOT ]
template <class P>
bool TqmSqlGrammar::StartTransactionStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    int32_t isolation = -1;
    if (!p.Sequence(
            [&]
            {
                if (!(p.Token(tkSTART) && p.Token(tkTRANSACTION))) return false;
                p.Option(
                    [&]
                    {
                        // isolation is 0 for SERIALIZABLE, 1 for SNAPSHOT and stays -1 when
                        // neither is given.
                        isolation = p.Choice([&] { return p.Token(tkSERIALIZABLE); },
                                             [&] { return p.Token(tkSNAPSHOT); });
                        return isolation >= 0;
                    });
                return true;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlBeginTransaction>(aParent);
        // Only SNAPSHOT is recorded, so START TRANSACTION and START TRANSACTION SERIALIZABLE build
        // the same node.
        node->fSnapshot = isolation == 1;
        aNode = node;
    }
    return true;
}

// CommitStatement = COMMIT [ WORK ]
template <class P> bool TqmSqlGrammar::CommitStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // WORK is read and dropped: COMMIT and COMMIT WORK build the same node. ROLLBACK below treats
    // it alike.
    if (!p.Sequence([&] { return p.Token(tkCOMMIT) && (p.Option([&] { return p.Token(tkWORK); }), true); }))
        return false;
    if constexpr (P::Builds) aNode = qmNew<TqmSqlCommitTransaction>(aParent);
    return true;
}

// RollbackStatement = ROLLBACK [ WORK ]
template <class P> bool TqmSqlGrammar::RollbackStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    if (!p.Sequence([&] { return p.Token(tkROLLBACK) && (p.Option([&] { return p.Token(tkWORK); }), true); }))
        return false;
    if constexpr (P::Builds) aNode = qmNew<TqmSqlRollbackTransaction>(aParent);
    return true;
}

// UseStatement = USE ( Name | DEFAULT_ALIAS )
template <class P> bool TqmSqlGrammar::UseStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    PTokenRecord alias = nullptr;
    if (!p.Sequence(
            [&]
            {
                return p.Token(tkUSE) && p.Choice([&] { return Name(p, alias); },
                                                  [&] { return p.Token(tkDEFAULT_ALIAS); }) >= 0;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlUseAlias>(aParent);
        // When the DEFAULT_ALIAS alternative matched, alias is still null, and that null is what
        // sets the node apart from one for a named alias.
        node->FAlias.SetToken(alias);
        aNode = node;
    }
    return true;
}

// SetPasswordsStatement = SET PASSWORDS [ [ ADD | REMOVE ] PasswordList ]
// PasswordList = <character_string_literal> { "," <character_string_literal> }
template <class P>
bool TqmSqlGrammar::SetPasswordsStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlSetPasswords> node;
    return p.Sequence(
        [&]
        {
            if (!(p.Token(tkSET) && p.Token(tkPASSWORDS))) return false;
            if constexpr (P::Builds)
            {
                node.reset(qmNew<TqmSqlSetPasswords>(aParent));
                node->SetMode(spRemoveAll);
            }
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // The word before the list decides what the list means: 0 is ADD, 1 is
                            // REMOVE, and -1 is a list with neither word, which replaces. "SET
                            // PASSWORDS ADD 'a', 'b'" sets spAddList and then adds two passwords.
                            int32_t mode = -1;
                            p.Option(
                                [&]
                                {
                                    mode = p.Choice([&] { return p.Token(tkADD); },
                                                    [&] { return p.Token(tkREMOVE); });
                                    return mode >= 0;
                                });
                            if constexpr (P::Builds)
                                node->SetMode(mode == 0   ? spAddList
                                              : mode == 1 ? spRemoveList
                                                          : spReplaceWithList);
                            return p.List(
                                [&]
                                {
                                    if (!p.Token(tkString)) return false;
                                    // The password must be added at once, while its string is
                                    // still the current token; the next step of the list moves on
                                    // to the comma.
                                    if constexpr (P::Builds) node->AddPassword(p.CurTokenPtr());
                                    return true;
                                },
                                [&] { return p.Token(tkComma); });
                        });
                });
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// AssertStatement = ASSERT TABLE Name "=" TABLE Name [ IGNORE ORDER ]
template <class P> bool TqmSqlGrammar::AssertStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    PTokenRecord first = nullptr, second = nullptr;
    bool ignoreOrder = false;
    if (!p.Sequence(
            [&]
            {
                if (!(p.Token(tkASSERT) && p.Token(tkTABLE) && Name(p, first) && p.Token(tkEqual) &&
                      p.Token(tkTABLE) && Name(p, second)))
                    return false;
                // Option reports whether its part matched, which gives the flag directly. IGNORE
                // and ORDER count only as a pair.
                ignoreOrder = p.Option(
                    [&] { return p.Sequence([&] { return p.Token(tkIGNORE) && p.Token(tkORDER); }); });
                return true;
            }))
        return false;
    if constexpr (P::Builds)
    {
        auto* node = qmNew<TqmSqlAssertion>(aParent);
        node->FTableName1.SetToken(first);
        node->FTableName2.SetToken(second);
        node->FIgnoreOrder = ignoreOrder;
        aNode = node;
    }
    return true;
}

// LogMessageStatement = LOGMESSAGE "(" [ ValueExpression { "," ValueExpression } ] ")"
template <class P> bool TqmSqlGrammar::LogMessageStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlLogStatement> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkLOGMESSAGE)) return false;
            // The node is made before its arguments because they take it as parent and the
            // callback adds them to it one by one. It reaches aNode only after the argument list
            // is complete; until then the hold frees it on failure.
            if constexpr (P::Builds) node.reset(qmNew<TqmSqlLogStatement>(aParent));
            if (!ArgumentList(p, node.get(),
                              [&](TqmSqlSimpleExpression* aArg)
                              {
                                  if constexpr (P::Builds) node->AddParm(aArg);
                              }))
                return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// ExecuteImmediateStatement = EXECUTE IMMEDIATE ValueExpression
template <class P>
bool TqmSqlGrammar::ExecuteImmediateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    // ValueStatement does the shared work of a statement made of leading keywords and one
    // expression. The member pointer names the field for the expression, and the lambda recognises
    // the keywords.
    return ValueStatement(p, aParent, aNode, &TqmSqlExecuteStatement::FSimplex,
                          [&] { return p.Token(tkEXECUTE) && p.Token(tkIMMEDIATE); });
}

// CallStatement = CALL RoutineInvocation
template <class P> bool TqmSqlGrammar::CallStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlExecStatement* call = nullptr;
    if (!p.Sequence([&] { return p.Token(tkCALL) && RoutineInvocation(p, aParent, call); })) return false;
    if constexpr (P::Builds)
    {
        // RoutineInvocation marks its node as a function call. This line takes the mark back, and
        // it is the one difference between the nodes for "CALL p(1)" and "p(1)".
        call->FFunctionCall = false;
        aNode = call;
    }
    return true;
}

// RoutineInvocation = Name [ "." Name ] "(" [ ValueExpression { "," ValueExpression } ] ")"
template <class P>
bool TqmSqlGrammar::RoutineInvocation(P& p, TqmSqlNode* aParent, TqmSqlExecStatement*& aNode)
{
    TqmSqlNodeHold<TqmSqlExecStatement> node;
    return p.Sequence(
        [&]
        {
            PTokenRecord database = nullptr, name = nullptr;
            // The name comes before the node is made, so a text that does not begin with a name
            // costs no allocation. A name alone is not enough: if the argument list fails after
            // it, the hold frees the node.
            if (!QualifiedName(p, database, name)) return false;
            if constexpr (P::Builds)
            {
                node.reset(qmNew<TqmSqlExecStatement>(aParent));
                node->FProcName.SetToken(name);
                // The database token is null for an unqualified name, since QualifiedName puts a
                // single name in its second result.
                node->FDatabaseName.SetToken(database);
                node->FFunctionCall = true;
            }
            if (!ArgumentList(p, node.get(),
                              [&](TqmSqlSimpleExpression* aArg)
                              {
                                  if constexpr (P::Builds) node->AddParm(aArg);
                              }))
                return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// EnableDisableStatement = ( ENABLE | DISABLE ) ( TRIGGER | PROCEDURE | FUNCTION ) ( ALL | Name ): accepted,
// nothing is built.
template <class P> bool TqmSqlGrammar::EnableDisableStatement(P& p)
{
    // Name needs somewhere to put its token, but the token is not used. No node is passed out
    // either, so Statement succeeds here with a null result.
    PTokenRecord name = nullptr;
    return p.Sequence(
        [&]
        {
            return p.Choice([&] { return p.Token(tkENABLE); }, [&] { return p.Token(tkDISABLE); }) >= 0 &&
                   p.Choice([&] { return p.Token(tkTRIGGER); }, [&] { return p.Token(tkPROCEDURE); },
                            [&] { return p.Token(tkFUNCTION); }) >= 0 &&
                   p.Choice([&] { return p.Token(tkALL); }, [&] { return Name(p, name); }) >= 0;
        });
}

// The productions are templates whose bodies are in this source file, so those that other areas
// call need their instances made here. The types after each name must match the production's
// parameters after the pass; a change of signature has to be repeated in this list.
QM_SQL_PRODUCTION(Script, TqmSqlBlock*&)
QM_SQL_PRODUCTION(Name, PTokenRecord&)
QM_SQL_PRODUCTION(Identifier, PTokenRecord&)
QM_SQL_PRODUCTION(QualifiedName, PTokenRecord&, PTokenRecord&)
QM_SQL_PRODUCTION(CorrelationName, PTokenRecord&)
QM_SQL_PRODUCTION(Integer32, int32_t&)
QM_SQL_PRODUCTION(RoutineInvocation, TqmSqlNode*, TqmSqlExecStatement*&)
QM_SQL_PRODUCTION(Statement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(StatementList, TqmSqlNode*)
QM_SQL_PRODUCTION(CompoundStatement, TqmSqlNode*, TqmSqlRootNode*&)

} // namespace qm
