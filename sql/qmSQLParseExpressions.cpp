// The grammar of value expressions: the two arithmetic levels, the factor with its primaries (literals,
// column references and routine calls, functions of special syntax, aggregates, parenthesised
// conditions and subqueries, parameter markers), every literal form, and the data types used by CAST.

#include "sql/qmSQLParseGrammar.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFunctions.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// ValueExpression = Term { ( "+" | "-" | "||" ) Term }; its location is the token before it.
template <class P>
bool TqmSqlGrammar::ValueExpression(P& p, TqmSqlNode* aParent, TqmSqlSimpleExpression*& aNode)
{
    // The same body serves two kinds of pass. When P::Builds is false nothing is allocated and the
    // hold stays empty, so the parent handed to Term is null; when it is true the expression is
    // owned by the hold until release, and each early return frees it.
    TqmSqlNodeHold<TqmSqlSimpleExpression> expression;
    if constexpr (P::Builds)
    {
        expression.reset(qmNew<TqmSqlSimpleExpression>(aParent));
        expression->FLocation = LastToken(p);
    }
    // A single value (a column, a literal, a marker) before a token no operator begins is recognised
    // the same wherever it stands: its outcome is kept by the two kinds.
    static thread_local TqmShapeTable shapes;
    // The table is static inside a template, so each parser class P has its own on each thread and
    // the outcomes of one pass class do not mix with those of another. The lambda holds the whole
    // expression grammar, so whatever Shaped decides stands for the complete expression and not
    // for its first term alone.
    if (!p.Shaped(shapes,
                  [&]
                  {
                      return p.Sequence(
                          [&]
                          {
                              // The first term gets no operator here, which is how it differs from
                              // those that follow. For a + b * c the expression receives two
                              // terms: a, and then b * c with the plus stored on it. That split is
                              // what gives multiplication its higher precedence.
                              TqmSqlTerm* first = nullptr;
                              if (!Term(p, expression.get(), first)) return false;
                              return p.Repeat(
                                  [&]
                                  {
                                      // Looking at the next token first ends the loop cheaply when
                                      // no additive operator follows. Returning false here only
                                      // ends the repetition; the terms read so far remain and the
                                      // expression still succeeds.
                                      if (!p.MayStart({tkPlus, tkMinus, tkConcat})) return false;
                                      return p.Sequence(
                                          [&]
                                          {
                                              // Choice gives the index of the alternative that
                                              // matched and a negative number when none did. The
                                              // index is later cast straight to TqmSqlAddOp, so
                                              // the order plus, minus, concatenation must stay the
                                              // order of that enumeration: for a || b the result
                                              // is 2.
                                              int32_t op = p.Choice([&] { return p.Token(tkPlus); },
                                                                    [&] { return p.Token(tkMinus); },
                                                                    [&] { return p.Token(tkConcat); });
                                              if (op < 0) return false;
                                              PTokenRecord opToken = nullptr;
                                              // The operator token has to be fetched before Term
                                              // runs, because parsing the right operand moves the
                                              // current token on and CurTokenPtr would then give
                                              // the operand's last token.
                                              if constexpr (P::Builds) opToken = p.CurTokenPtr();
                                              TqmSqlTerm* term = nullptr;
                                              if (!Term(p, expression.get(), term)) return false;
                                              if constexpr (P::Builds)
                                              {
                                                  // The operator belongs to the term on its right, so
                                                  // the expression is a flat list and not a tree. For
                                                  // a - b + c the second term carries the minus and
                                                  // the third the plus, and a reader of the list
                                                  // combines it from left to right.
                                                  term->FAddOp = TqmSqlAddOp(op);
                                                  term->FAddOpTok = opToken;
                                              }
                                              return true;
                                          });
                                  });
                          });
                  }))
        return false;
    if constexpr (P::Builds) aNode = expression.release();
    return true;
}

// Term = Factor { ( "*" | "/" ) Factor }
template <class P> bool TqmSqlGrammar::Term(P& p, TqmSqlSimpleExpression* aExpression, TqmSqlTerm*& aNode)
{
    TqmSqlTerm* term = nullptr;
    // The term is put into the expression before its factors are read, since they need it as their
    // parent. This also means aNode is set even if the term then fails, so a caller may use it
    // only after a true result.
    if constexpr (P::Builds) aNode = term = aExpression->AddTerm(qmNew<TqmSqlTerm>(aExpression));
    return p.Sequence(
        [&]
        {
            TqmSqlFac* first = nullptr;
            if (!Factor(p, term, first)) return false;
            // The factor came back released from its hold, and it is handed to the term at once.
            // In the recognising pass both pointers are null, so this has to stay under the build
            // condition.
            if constexpr (P::Builds) term->AddFactor(first);
            return p.Repeat(
                [&]
                {
                    if (!p.MayStart({tkStar, tkSlash})) return false;
                    return p.Sequence(
                        [&]
                        {
                            // The index is cast to TqmSqlMulOp below, so star must come first and
                            // slash second, as in that enumeration. In a / b the index is 1 and it
                            // is stored on factor b.
                            int32_t op =
                                p.Choice([&] { return p.Token(tkStar); }, [&] { return p.Token(tkSlash); });
                            if (op < 0) return false;
                            PTokenRecord opToken = nullptr;
                            if constexpr (P::Builds) opToken = p.CurTokenPtr();
                            TqmSqlFac* factor = nullptr;
                            if (!Factor(p, term, factor)) return false;
                            if constexpr (P::Builds)
                            {
                                // As with terms, the operator is kept on the right-hand factor,
                                // and the first factor of the term keeps whatever its constructor
                                // set. A product such as a * b / c is therefore three factors in
                                // source order, the last two with their operators.
                                term->AddFactor(factor);
                                factor->FMulOp = TqmSqlMulOp(op);
                                factor->FMulOpTok = opToken;
                            }
                            return true;
                        });
                });
        });
}

// Factor = [ "-" ] ( StringLiteral | IntegerLiteral | FloatLiteral | TruthLiteral | DateLiteral | TimeLiteral
//          | TimestampLiteral | IntervalLiteral | BinaryLiteral | GuidLiteral | UnicodeLiteral | NULL
//          | ColumnOrFunctionReference | SpecialFunction | Aggregate | ParenthesizedPrimary | "?" | ":" Name
//          )
template <class P> bool TqmSqlGrammar::Factor(P& p, TqmSqlTerm* aTerm, TqmSqlFac*& aNode)
{
    // The hold owns the factor whichever alternative makes it. An alternative that makes a node
    // and then fails leaves it in the hold, where the next reset replaces it or the return frees
    // it, so the alternatives need no cleanup of their own.
    TqmSqlNodeHold<TqmSqlFac> factor;
    // Makes the factor of class F (in the build pass).
    auto make = [&]<class F>() -> F* { return MakeHeld<F, P>(factor, aTerm); };
    // A literal factor around a literal made by aProduction, which begins with one of the kinds given.
    auto literal = [&](auto aProduction, int32_t aFirst, int32_t aSecond = -1, int32_t aThird = -1)
    {
        return [&, aProduction, aFirst, aSecond, aThird]
        {
            // The kinds not given are -1, which fills the list without naming a token kind. The
            // test comes before make, so that no holder is allocated for a token that cannot begin
            // this literal.
            if (!p.MayStart({aFirst, aSecond, aThird})) return false;
            auto* holder = make.template operator()<TqmSqlFacLit>();
            TqmSqlLiteral* made = nullptr;
            // The production is called through a member pointer and gets the holder as parent, so
            // the literal hangs below its TqmSqlFacLit. The holder receives the literal only after
            // success; until then its field is untouched.
            if (!(this->*aProduction)(p, holder, made)) return false;
            if constexpr (P::Builds) holder->FLiteral = made;
            return true;
        };
    };
    // A literal factor around a literal of class L, made after its tokens.
    auto simpleLiteral = [&]<class L>() -> L*
    {
        // This is for literals that are one token. The caller takes the token first and then asks
        // for the node, so no allocation happens on a mismatch. The null return serves the
        // recognising pass, whose callers must not dereference it.
        if constexpr (P::Builds)
        {
            auto* holder = make.template operator()<TqmSqlFacLit>();
            auto* made = qmNew<L>(holder);
            holder->FLiteral = made;
            return made;
        }
        return nullptr;
    };
    return p.Sequence(
        [&]
        {
            // At most one minus is taken, and it applies to the single factor that follows: -a * b
            // is (-a) times b. It is remembered here and written to the node only at the end,
            // because the node does not exist until a primary has matched.
            bool minus = p.Option([&] { return p.Token(tkMinus); });
            // The order of the alternatives matters. The literals stand before the column
            // reference, so a word like DATE, N, X or U is first tried as the beginning of a
            // literal, and only if the rest does not fit can it still be read by
            // ColumnOrFunctionReference.
            int32_t form = p.Choice(
                literal(&TqmSqlGrammar::StringLiteral<P>, tkN, tkString),
                [&]
                {
                    // The bound applies to the digits without their sign, as the minus has already
                    // been taken separately. The largest literal accepted as an integer is
                    // therefore 9223372036854775807, and -5 is stored as the value 5 with
                    // FUnaryMinus set.
                    if (!p.Integer(tkUnsignedInteger, INT64_MAX)) return false;
                    if constexpr (P::Builds)
                        simpleLiteral.template operator()<TqmSqlIntegerLiteral>()->FValue =
                            p.CurTokenAsInt64();
                    return true;
                },
                [&]
                {
                    if (!p.Token(tkFloat)) return false;
                    // The float literal is given the token and not a converted number, unlike the
                    // integer above, so the text as written is still at hand when SetValue runs.
                    if constexpr (P::Builds)
                        simpleLiteral.template operator()<TqmSqlFloatLiteral>()->SetValue(p.CurTokenPtr());
                    return true;
                },
                literal(&TqmSqlGrammar::TruthLiteral<P>, tkTRUE, tkFALSE, tkUNKNOWN),
                literal(&TqmSqlGrammar::DateLiteral<P>, tkDATE),
                literal(&TqmSqlGrammar::TimeLiteral<P>, tkTIME),
                literal(&TqmSqlGrammar::TimestampLiteral<P>, tkDATETIME, tkTIMESTAMP),
                literal(&TqmSqlGrammar::IntervalLiteral<P>, tkINTERVAL),
                literal(&TqmSqlGrammar::BinaryLiteral<P>, tkX, tkBinaryString),
                literal(&TqmSqlGrammar::GuidLiteral<P>, tkGUID),
                literal(&TqmSqlGrammar::UnicodeLiteral<P>, tkU),
                [&]
                {
                    // NULL becomes a literal factor of its own here, so it can stand wherever a
                    // value can. CaseBody and CastBody test for the NULL keyword before they call
                    // ValueExpression and so represent it by an empty field instead.
                    if (!p.Token(tkNULL)) return false;
                    simpleLiteral.template operator()<TqmSqlNullLiteral>();
                    return true;
                },
                [&]
                {
                    TqmSqlFac* made = nullptr;
                    // The production makes a complete factor, not something to be wrapped, so it
                    // gets the term as parent and the hold takes over what it returns. The same
                    // pattern is used for ParenthesizedPrimary.
                    if (!ColumnOrFunctionReference(p, aTerm, made)) return false;
                    if constexpr (P::Builds) factor.reset(made);
                    return true;
                },
                [&]
                {
                    // The guard lists the keywords with which SpecialFunction can begin. A
                    // function added there must have its keyword added here as well, or its
                    // alternative would not be reached from an expression.
                    if (!p.MayStart({tkCASE, tkCAST, tkCHARACTER_LENGTH, tkCHAR_LENGTH, tkOCTET_LENGTH,
                                     tkCOALESCE, tkEXTRACT, tkNULLIF, tkPOSITION, tkSUBSTRING, tkOVERLAY,
                                     tkSYSTEM_ROW_Hash, tkTRIM}))
                        return false;
                    auto* holder = make.template operator()<TqmSqlFacFunc>();
                    TqmSqlSimpleFunc* function = nullptr;
                    if (!SpecialFunction(p, holder, function)) return false;
                    if constexpr (P::Builds) holder->FScalarFunc = function;
                    return true;
                },
                [&]
                {
                    // There is no look-ahead here, so a build pass that tries this alternative
                    // makes the holder first and may then find no aggregate. The unused holder
                    // stays in the hold until the next alternative resets it.
                    auto* holder = make.template operator()<TqmSqlFacAgg>();
                    TqmSqlAggregate* aggregate = nullptr;
                    if (!Aggregate(p, holder, aggregate)) return false;
                    if constexpr (P::Builds) holder->FAggregate = aggregate;
                    return true;
                },
                [&]
                {
                    TqmSqlFac* made = nullptr;
                    if (!ParenthesizedPrimary(p, aTerm, made)) return false;
                    if constexpr (P::Builds) factor.reset(made);
                    return true;
                },
                [&]
                {
                    // The question mark and the colon with a name give the same kind of node. The
                    // marker itself carries nothing from the text, so markers can be told apart
                    // only by their place in the statement.
                    if (!p.Token(tkQuestion)) return false;
                    make.template operator()<TqmSqlFacParm>();
                    return true;
                },
                [&]
                {
                    PTokenRecord name = nullptr;
                    // The colon and the name are read as one unit, so a colon without a name does
                    // not count as a marker. The name is consumed to move past it and is not
                    // passed to the node.
                    if (!p.Sequence([&] { return p.Token(tkColon) && Name(p, name); })) return false;
                    make.template operator()<TqmSqlFacParm>();
                    return true;
                });
            if (form < 0) return false;
            if constexpr (P::Builds)
            {
                // By now some alternative has filled the hold, since a negative form has returned
                // already. The sign is stored on the outermost node of the factor, so -(a + b)
                // negates the parenthesised value and leaves the terms inside unsigned.
                factor->FUnaryMinus = minus;
                aNode = factor.release();
            }
            return true;
        });
}

// ParenthesizedPrimary = "(" ( Condition | QuerySpecification ) ")"
template <class P> bool TqmSqlGrammar::ParenthesizedPrimary(P& p, TqmSqlTerm* aTerm, TqmSqlFac*& aNode)
{
    // One hold serves both readings of the parenthesis. If the condition fails, the reset for the
    // subquery frees the TqmSqlFacCond together with what was attached to it, and the factor that
    // leaves is of exactly one of the two classes.
    TqmSqlNodeHold<TqmSqlFac> factor;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkLeftParen)) return false;
            // The condition is tried before the subquery. An ordinary bracketed value such as (a +
            // b) has no alternative of its own here and so must come through Condition, which
            // means its factor is a TqmSqlFacCond holding a condition.
            int32_t form = p.Choice(
                [&]
                {
                    TqmSqlFacCond* holder = nullptr;
                    if constexpr (P::Builds) factor.reset(holder = qmNew<TqmSqlFacCond>(aTerm));
                    TqmSqlCondExp* condition = nullptr;
                    if (!Condition(p, holder, condition)) return false;
                    if constexpr (P::Builds) holder->FCondExp = condition;
                    return true;
                },
                [&]
                {
                    TqmSqlFacSub* holder = nullptr;
                    if constexpr (P::Builds) factor.reset(holder = qmNew<TqmSqlFacSub>(aTerm));
                    TqmSqlSELECT* select = nullptr;
                    if (!QuerySpecification(p, holder, select)) return false;
                    if constexpr (P::Builds) holder->FSubQuery = select;
                    return true;
                });
            // The closing parenthesis is checked once for both forms. Only after it is the factor
            // released to the caller, so an unclosed parenthesis frees the whole subtree through
            // the hold.
            if (form < 0 || !p.Token(tkRightParen)) return false;
            if constexpr (P::Builds) aNode = factor.release();
            return true;
        });
}

// ---------------------------------------------------------------------------------------------------
// Literals

// StringLiteral = [ N ] <character_string_literal> { [ N ] <character_string_literal> }: one value of
// adjacent segments; any N makes it national.
template <class P> bool TqmSqlGrammar::StringLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    // One literal collects all the segments, so 'ab' 'cd' becomes a single node with two values
    // added in source order. At least one segment is required, and without it the empty node is
    // freed on return.
    TqmSqlNodeHold<TqmSQLStringLiteral> literal;
    if constexpr (P::Builds) literal.reset(qmNew<TqmSQLStringLiteral>(aParent));
    if (!p.RepeatOnce(
            [&]
            {
                return p.Sequence(
                    [&]
                    {
                        // The prefix is optional for each segment separately, and the flag is only
                        // set, not cleared. In 'a' N'b' 'c' the second segment makes the whole
                        // literal national, and the third does not undo it.
                        bool national = p.Option([&] { return p.Token(tkN); });
                        if (!p.Token(tkString)) return false;
                        if constexpr (P::Builds)
                        {
                            literal->AddValue(p.CurTokenPtr());
                            if (national) literal->FIsUnicode = true;
                        }
                        return true;
                    });
            }))
        return false;
    if constexpr (P::Builds) aNode = literal.release();
    return true;
}

// UnicodeLiteral = U "&" <character_string_literal> { <character_string_literal> }
//                  [ UESCAPE <character_string_literal> ]
template <class P> bool TqmSqlGrammar::UnicodeLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    TqmSqlNodeHold<TqmSqlUnicodeLiteral> literal;
    return p.Sequence(
        [&]
        {
            // Both U and the ampersand must match before anything is allocated. A U that is not
            // followed by an ampersand fails here, which leaves it free to be tried as a name by
            // the later alternative of Factor.
            if (!(p.Token(tkU) && p.Token(tkAmpersand))) return false;
            if constexpr (P::Builds) literal.reset(qmNew<TqmSqlUnicodeLiteral>(aParent));
            if (!p.RepeatOnce(
                    [&]
                    {
                        if (!p.Token(tkString)) return false;
                        if constexpr (P::Builds) literal->AddValue(p.CurTokenPtr());
                        return true;
                    }))
                return false;
            // The string is the last token of the option, so CurTokenPtr gives the escape string
            // and not the UESCAPE keyword. Without the clause FEscape keeps its initial value; the
            // character itself is not checked at this point.
            if (p.Option([&] { return p.Sequence([&] { return p.Token(tkUESCAPE) && p.Token(tkString); }); }))
                if constexpr (P::Builds) literal->FEscape = p.CurTokenPtr();
            if constexpr (P::Builds) aNode = literal.release();
            return true;
        });
}

// BinaryLiteral = X <character_string_literal> { <character_string_literal> }
//               | <bracketed_binary_string_literal>
template <class P> bool TqmSqlGrammar::BinaryLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    TqmSqlNodeHold<TqmSqlBlobLiteral> literal;
    // The two spellings are kept apart in the node. The X form adds each quoted segment through
    // AddValueNewFormat and may have several, while the bracketed form is a single token put into
    // FValueOldFormat. A literal made here uses one or the other.
    int32_t form = p.Choice(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    if (!p.Token(tkX)) return false;
                    if constexpr (P::Builds) literal.reset(qmNew<TqmSqlBlobLiteral>(aParent));
                    return p.RepeatOnce(
                        [&]
                        {
                            if (!p.Token(tkString)) return false;
                            if constexpr (P::Builds) literal->AddValueNewFormat(p.CurTokenPtr());
                            return true;
                        });
                });
        },
        [&]
        {
            if (!p.Token(tkBinaryString)) return false;
            if constexpr (P::Builds)
            {
                literal.reset(qmNew<TqmSqlBlobLiteral>(aParent));
                literal->FValueOldFormat = p.CurTokenPtr();
            }
            return true;
        });
    // The hold is filled inside whichever alternative matched, so it may be released only after
    // this test.
    if (form < 0) return false;
    if constexpr (P::Builds) aNode = literal.release();
    return true;
}

// IntervalLiteral = INTERVAL [ "+" | "-" ] ( "?" | ":" Name | <character_string_literal> ) IntervalUnit
//                   [ TO IntervalUnit ]. A parameter marker is created with the literal's parent.
template <class P> bool TqmSqlGrammar::IntervalLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    TqmSqlNodeHold<TqmSqlIntervalLiteral> literal;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkINTERVAL)) return false;
            if constexpr (P::Builds) literal.reset(qmNew<TqmSqlIntervalLiteral>(aParent));
            // The value stays -1 when no sign is written. Plus gives 0 and minus gives 1, and only
            // 1 negates, so INTERVAL '3' DAY and INTERVAL + '3' DAY lead to the same node.
            int32_t sign = -1;
            p.Option(
                [&]
                {
                    sign = p.Choice([&] { return p.Token(tkPlus); }, [&] { return p.Token(tkMinus); });
                    return sign >= 0;
                });
            // The sign belongs to the interval and not to the marker, so INTERVAL - ? DAY sets
            // FNegated on the literal and leaves the marker's own unary minus alone. A literal
            // holds either this factor or the string given to SetValue.
            auto parameter = [&]
            {
                if constexpr (P::Builds) literal->FFactor = qmNew<TqmSqlFacParm>(aParent);
            };
            int32_t text = p.Choice(
                [&]
                {
                    if (!p.Token(tkQuestion)) return false;
                    parameter();
                    return true;
                },
                [&]
                {
                    PTokenRecord name = nullptr;
                    if (!p.Sequence([&] { return p.Token(tkColon) && Name(p, name); })) return false;
                    parameter();
                    return true;
                },
                [&]
                {
                    if (!p.Token(tkString)) return false;
                    if constexpr (P::Builds) literal->SetValue(p.CurTokenPtr());
                    return true;
                });
            // The end stays iUnspec unless TO and a second unit follow: INTERVAL '5' DAY has start
            // iDay and no end, while DAY TO HOUR fills both. No check is made here that the second
            // unit is finer than the first.
            TqmSqlIntervalDef start = iUnspec, end = iUnspec;
            if (text < 0 || !IntervalUnit(p, start)) return false;
            p.Option([&] { return p.Sequence([&] { return p.Token(tkTO) && IntervalUnit(p, end); }); });
            if constexpr (P::Builds)
            {
                // These fields are set last, when the complete syntax has matched, so that a
                // literal which fails halfway is simply dropped with its hold.
                literal->FNegated = sign == 1;
                literal->FStartDef = start;
                literal->FEndDef = end;
                aNode = literal.release();
            }
            return true;
        });
}

// IntervalUnit = YEAR | MONTH | DAY | HOUR | MINUTE | SECOND
template <class P> bool TqmSqlGrammar::IntervalUnit(P& p, TqmSqlIntervalDef& aUnit)
{
    // The index is added to iYear, so the alternatives must keep the order of TqmSqlIntervalDef
    // without a gap. YEAR gives iYear + 0, DAY iYear + 2 and SECOND iYear + 5. The unit passed in
    // is unchanged when no keyword matches.
    int32_t unit = p.Choice([&] { return p.Token(tkYEAR); }, [&] { return p.Token(tkMONTH); },
                            [&] { return p.Token(tkDAY); }, [&] { return p.Token(tkHOUR); },
                            [&] { return p.Token(tkMINUTE); }, [&] { return p.Token(tkSECOND); });
    if (unit < 0) return false;
    aUnit = TqmSqlIntervalDef(iYear + unit);
    return true;
}

// TruthLiteral = TRUE | FALSE | UNKNOWN (a Boolean literal of NULL).
template <class P> bool TqmSqlGrammar::TruthLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    int32_t truth = p.Choice([&] { return p.Token(tkTRUE); }, [&] { return p.Token(tkFALSE); },
                             [&] { return p.Token(tkUNKNOWN); });
    if (truth < 0) return false;
    if constexpr (P::Builds)
    {
        auto* literal = qmNew<TqmSqlBooleanLiteral>(aParent);
        // TRUE has index 0, so truth == 0 is the Boolean value itself; FALSE has index 1 and gives
        // false. Index 2 is tested first, because otherwise UNKNOWN would also become false
        // instead of null.
        literal->FValue = truth == 2 ? Variant::Null() : Variant(truth == 0);
        aNode = literal;
    }
    return true;
}

namespace
{

// KEYWORD <character_string_literal> as a literal of class L holding the string token.
template <class L, class P>
bool KeywordStringLiteral(P& p, int32_t aKeyword, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    // The shared part of DATE, TIME and GUID. The string is taken last, so that CurTokenPtr below
    // refers to it and not to the keyword. Only the kinds of the tokens are matched here, so a
    // badly formed date text is still a match for the grammar.
    if (!p.Sequence([&] { return p.Token(aKeyword) && p.Token(tkString); })) return false;
    if constexpr (P::Builds)
    {
        auto* literal = qmNew<L>(aParent);
        literal->SetValue(p.CurTokenPtr());
        aNode = literal;
    }
    return true;
}

} // namespace

// DateLiteral = DATE <character_string_literal>
template <class P> bool TqmSqlGrammar::DateLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    return KeywordStringLiteral<TqmSqlDateLiteral>(p, tkDATE, aParent, aNode);
}

// TimeLiteral = TIME <character_string_literal>
template <class P> bool TqmSqlGrammar::TimeLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    return KeywordStringLiteral<TqmSqlTimeLiteral>(p, tkTIME, aParent, aNode);
}

// TimestampLiteral = ( DATETIME | TIMESTAMP ) <character_string_literal>
template <class P> bool TqmSqlGrammar::TimestampLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    return p.Sequence(
        [&]
        {
            // Two keywords lead to the same literal, which is why KeywordStringLiteral with its
            // single keyword does not serve here. Once the string has been read the choice of
            // keyword is forgotten, and the node does not tell DATETIME from TIMESTAMP.
            if (p.Choice([&] { return p.Token(tkDATETIME); }, [&] { return p.Token(tkTIMESTAMP); }) < 0 ||
                !p.Token(tkString))
                return false;
            if constexpr (P::Builds)
            {
                auto* literal = qmNew<TqmSqlTimestampLiteral>(aParent);
                literal->SetValue(p.CurTokenPtr());
                aNode = literal;
            }
            return true;
        });
}

// GuidLiteral = GUID <character_string_literal>
template <class P> bool TqmSqlGrammar::GuidLiteral(P& p, TqmSqlNode* aParent, TqmSqlLiteral*& aNode)
{
    return KeywordStringLiteral<TqmSqlGuidLiteral>(p, tkGUID, aParent, aNode);
}

// ---------------------------------------------------------------------------------------------------
// Column references and functions

// ColumnOrFunctionReference = Name [ "." ( Name [ "." Name ] | "*" ) ] [ ArgumentList ]: one name is the
// field, two are table and field, three database, table and field; table "." "*" has no field.
template <class P> bool TqmSqlGrammar::ColumnOrFunctionReference(P& p, TqmSqlNode* aTerm, TqmSqlFac*& aNode)
{
    TqmSqlNodeHold<TqmSqlFacColumn> factor;
    return p.Sequence(
        [&]
        {
            // The names are gathered first and given their meaning afterwards, because the role of
            // the first one depends on how many follow: in a it is a field, in a.b a table, in
            // a.b.c a database.
            PTokenRecord first = nullptr, second = nullptr, third = nullptr;
            bool star = false;
            if (!Name(p, first)) return false;
            // The qualifier is optional, so the result of this call is ignored and a bare name
            // goes on to the code below. The inner option does the same for the third name.
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            if (!p.Token(tkDot)) return false;
                            int32_t form = p.Choice(
                                [&]
                                {
                                    return p.Sequence(
                                        [&]
                                        {
                                            if (!Name(p, second)) return false;
                                            p.Option(
                                                [&] {
                                                    return p.Sequence(
                                                        [&] { return p.Token(tkDot) && Name(p, third); });
                                                });
                                            return true;
                                        });
                                },
                                [&] { return p.Token(tkStar); });
                            // The index tells a star from a second name. When the name alternative
                            // matched, form is 0 and second is set, so star and second cannot both
                            // hold.
                            star = form == 1;
                            return form >= 0;
                        });
                });
            TqmSqlFieldRef* reference = nullptr;
            if constexpr (P::Builds)
            {
                factor.reset(qmNew<TqmSqlFacColumn>(aTerm));
                reference = factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor.get());
                // The tests go from the longest form to the shortest, since a third name implies a
                // second. For db.t.f all three setters run; for t.* only the table is set, and the
                // missing field name is what marks the star.
                if (third)
                {
                    reference->SetDatabaseName(first);
                    reference->SetTableName(second);
                    reference->SetFieldName(third);
                }
                else if (second)
                {
                    reference->SetTableName(first);
                    reference->SetFieldName(second);
                }
                else if (star)
                    reference->SetTableName(first);
                else
                    reference->SetFieldName(first);
            }
            p.Option(
                [&]
                {
                    if constexpr (P::Builds) reference->OpenArgs();
                    // An argument list turns the reference into a routine call, but the node class
                    // stays TqmSqlFacColumn: f(x) and the column f differ only in the arguments
                    // opened on the reference. The callback adds them one at a time as the list is
                    // read, so they keep their source order.
                    return ArgumentList(p, reference,
                                        [&](TqmSqlSimpleExpression* aArg)
                                        {
                                            if constexpr (P::Builds) reference->AddArg(aArg);
                                        });
                });
            if constexpr (P::Builds) aNode = factor.release();
            return true;
        });
}

// USING ( CHARACTERS | OCTETS ) after CHAR_LENGTH, POSITION and SUBSTRING: aOctets for OCTETS.
template <class P> bool TqmSqlGrammar::LengthUnit(P& p, bool& aOctets)
{
    // The output is written only when the clause is complete. The callers start with false and
    // wrap the call in an option, so leaving out USING means counting characters, just as USING
    // CHARACTERS does.
    int32_t unit = -1;
    if (!p.Sequence(
            [&]
            {
                if (!p.Token(tkUSING)) return false;
                unit = p.Choice([&] { return p.Token(tkCHARACTERS); }, [&] { return p.Token(tkOCTETS); });
                return unit >= 0;
            }))
        return false;
    aOctets = unit == 1;
    return true;
}

// SpecialFunction = CASE CaseBody | CAST CastBody
//   | ( CHARACTER_LENGTH | CHAR_LENGTH ) "(" ValueExpression [ USING ( CHARACTERS | OCTETS ) ] ")"
//   | OCTET_LENGTH "(" ValueExpression ")" | COALESCE "(" ExpressionList ")"
//   | EXTRACT "(" ExtractField FROM ValueExpression ")" | NULLIF "(" ValueExpression "," ValueExpression ")"
//   | POSITION "(" ValueExpression IN ValueExpression [ USING ( CHARACTERS | OCTETS ) ] ")"
//   | SUBSTRING "(" ValueExpression SubstringTail ")"
//   | OVERLAY "(" ValueExpression PLACING ValueExpression ( IN IntervalUnit | SubstringTail ) ")"
//   | SYSTEM_ROW# | TRIM "(" [ LEADING | TRAILING | BOTH ] [ ValueExpression ] [ FROM ValueExpression ] ")"
template <class P> bool TqmSqlGrammar::SpecialFunction(P& p, TqmSqlNode* aFactor, TqmSqlSimpleFunc*& aNode)
{
    TqmSqlNodeHold<TqmSqlSimpleFunc> function;
    // Makes the function node of class F (in the build pass).
    auto make = [&]<class F>() -> F* { return MakeHeld<F, P>(function, aFactor); };
    // A value expression built under aParent into aField.
    auto value = [&](TqmSqlNode* aParent, TqmSqlSimpleExpression** aField)
    {
        // The field address is dereferenced only in the build pass. In the recognising pass node
        // is null, and the callers pass a null address instead of forming that of a member of a
        // null object, which is why the test on node is repeated at each call.
        TqmSqlSimpleExpression* built = nullptr;
        if (!ValueExpression(p, aParent, built)) return false;
        if constexpr (P::Builds) *aField = built;
        return true;
    };
    // KEYWORD "(" then aBody, then ")".
    auto call = [&](int32_t aKeyword, auto aBody)
    {
        // The keyword and both parentheses are handled in one place, and the body runs between
        // them. It must therefore stop right before the closing parenthesis and must neither
        // consume nor require it.
        return p.Sequence(
            [&] { return p.Token(aKeyword) && p.Token(tkLeftParen) && aBody() && p.Token(tkRightParen); });
    };
    int32_t form = p.Choice(
        [&]
        {
            // CaseBody builds its own node with the factor as parent and returns it released, so
            // it is put into the hold here. CAST works the same way; the other functions make
            // their node through make and fill it in place.
            TqmSqlSimpleFunc* made = nullptr;
            if (!(p.Sequence([&] { return p.Token(tkCASE) && CaseBody(p, aFactor, made); }))) return false;
            if constexpr (P::Builds) function.reset(made);
            return true;
        },
        [&]
        {
            TqmSqlSimpleFunc* made = nullptr;
            if (!(p.Sequence([&] { return p.Token(tkCAST) && CastBody(p, aFactor, made); }))) return false;
            if constexpr (P::Builds) function.reset(made);
            return true;
        },
        [&]
        {
            return p.Sequence(
                [&]
                {
                    // The two spellings of the keyword keep this function from using the call
                    // helper, so it matches both parentheses itself. The node is made before the
                    // argument is read, because the argument needs it as its parent.
                    if (p.Choice([&] { return p.Token(tkCHARACTER_LENGTH); },
                                 [&] { return p.Token(tkCHAR_LENGTH); }) < 0 ||
                        !p.Token(tkLeftParen))
                        return false;
                    auto* node = make.template operator()<TqmSqlsfCharLen>();
                    if (!value(node, node ? &node->FArg1 : nullptr)) return false;
                    bool octets = false;
                    p.Option([&] { return LengthUnit(p, octets); });
                    // The unit is set in both cases, with characters as the result for a missing
                    // USING. OCTET_LENGTH needs no such choice, as it has a node class of its own.
                    if constexpr (P::Builds) node->FResultUnit = octets ? clruBytes : clruCharCount;
                    return p.Token(tkRightParen);
                });
        },
        [&]
        {
            return call(tkOCTET_LENGTH,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfOctetLen>();
                            return value(node, node ? &node->FArg1 : nullptr);
                        });
        },
        [&]
        {
            return call(tkCOALESCE,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfCoalesce>();
                            // Each argument is parsed into a local variable and then added, as the
                            // node keeps a list and not fixed fields. Their order must be kept,
                            // because COALESCE yields the first argument that is not null.
                            return p.List(
                                [&]
                                {
                                    TqmSqlSimpleExpression* argument = nullptr;
                                    if (!value(node, &argument)) return false;
                                    if constexpr (P::Builds) node->AddArg(argument);
                                    return true;
                                },
                                [&] { return p.Token(tkComma); });
                        });
        },
        [&]
        {
            return call(tkEXTRACT,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfExtract>();
                            // The index is added to edYear below, so this order must match
                            // TqmSqlExtractDef. It differs from that of IntervalUnit because
                            // QUARTER stands second: MONTH is 2 here and 1 there, and the two must
                            // not share one list.
                            int32_t part = p.Choice(
                                [&] { return p.Token(tkYEAR); }, [&] { return p.Token(tkQUARTER); },
                                [&] { return p.Token(tkMONTH); }, [&] { return p.Token(tkDAY); },
                                [&] { return p.Token(tkHOUR); }, [&] { return p.Token(tkMINUTE); },
                                [&] { return p.Token(tkSECOND); }, [&] { return p.Token(tkDAYOFYEAR); },
                                [&] { return p.Token(tkISODAYOFWEEK); }, [&] { return p.Token(tkISOWEEK); },
                                [&] { return p.Token(tkISOMONTH); }, [&] { return p.Token(tkISOYEAR); },
                                [&] { return p.Token(tkISOWEEKOFMONTH); },
                                [&] { return p.Token(tkISODAYOFMONTH); },
                                [&] { return p.Token(tkISODAYOFYEAR); });
                            if (part < 0 || !p.Token(tkFROM)) return false;
                            if constexpr (P::Builds) node->FXDef = TqmSqlExtractDef(edYear + part);
                            return value(node, node ? &node->FArg1 : nullptr);
                        });
        },
        [&]
        {
            return call(tkNULLIF,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfNullIf>();
                            // The first argument is the value and the second the one it is
                            // compared with. They go into separate fields in source order, since
                            // NULLIF returns the first argument when the two differ.
                            return value(node, node ? &node->FArg1 : nullptr) && p.Token(tkComma) &&
                                   value(node, node ? &node->FArg2 : nullptr);
                        });
        },
        [&]
        {
            return call(tkPOSITION,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfPosition>();
                            // ValueExpression knows only arithmetic and concatenation operators,
                            // so it stops before IN and leaves the word for this line. FArg1 is
                            // the string to look for and FArg2 the one searched.
                            if (!(value(node, node ? &node->FArg1 : nullptr) && p.Token(tkIN) &&
                                  value(node, node ? &node->FArg2 : nullptr)))
                                return false;
                            bool octets = false;
                            p.Option([&] { return LengthUnit(p, octets); });
                            if constexpr (P::Builds) node->FResultUnit = octets ? clruBytes : clruCharCount;
                            return true;
                        });
        },
        [&]
        {
            return call(tkSUBSTRING,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfSubString>();
                            // Only the string itself is read here. What follows, positions or a
                            // pattern, is filled into the same node by SubstringTail, which is
                            // shared with OVERLAY.
                            return value(node, node ? &node->FArg1 : nullptr) && SubstringTail(p, node);
                        });
        },
        [&]
        {
            return call(
                tkOVERLAY,
                [&]
                {
                    auto* node = make.template operator()<TqmSqlsfOverlay>();
                    if (!(value(node, node ? &node->FArg1 : nullptr) && p.Token(tkPLACING) &&
                          value(node, node ? &node->FArgPlacing : nullptr)))
                        return false;
                    // The IN form names one component of a date or time and sets
                    // FDateTimeComponent; otherwise the place to overwrite is given as in
                    // SUBSTRING. The node can be passed to SubstringTail because TqmSqlsfOverlay
                    // converts to TqmSqlsfSubString, so the tail fills the inherited fields.
                    return p.Choice(
                               [&]
                               {
                                   TqmSqlIntervalDef part = iUnspec;
                                   if (!p.Sequence([&] { return p.Token(tkIN) && IntervalUnit(p, part); }))
                                       return false;
                                   if constexpr (P::Builds) node->FDateTimeComponent = part;
                                   return true;
                               },
                               [&] { return SubstringTail(p, node); }) >= 0;
                });
        },
        [&]
        {
            // This is the one function here without parentheses, so it goes without the call
            // helper, and there is nothing more to fill in.
            if (!p.Token(tkSYSTEM_ROW_Hash)) return false;
            make.template operator()<TqmSqlsfSystemRow>();
            return true;
        },
        [&]
        {
            return call(tkTRIM,
                        [&]
                        {
                            auto* node = make.template operator()<TqmSqlsfTrim>();
                            // At this point the opening parenthesis is the token taken last, so
                            // one step back is the TRIM keyword. The index is saved now because
                            // the current token moves on while the arguments are read, and the
                            // error below should point to the function's beginning.
                            const int32_t trimToken = p.CurToken() - 1;
                            int32_t mode = -1;
                            p.Option(
                                [&]
                                {
                                    mode = p.Choice([&] { return p.Token(tkLEADING); },
                                                    [&] { return p.Token(tkTRAILING); },
                                                    [&] { return p.Token(tkBOTH); });
                                    return mode >= 0;
                                });
                            if constexpr (P::Builds)
                                node->FLTB = mode == 0 ? ltbLeading : mode == 1 ? ltbTrailing : ltbBoth;
                            // Both parts are optional, so a sole argument can land in either
                            // field. TRIM(s) fills FArg1, TRIM(FROM s) fills FArg2, and TRIM('x'
                            // FROM s) fills both, with 'x' in the first. A reader of the node must
                            // look at FArg2 to know which field holds the string.
                            p.Option([&] { return value(node, node ? &node->FArg1 : nullptr); });
                            p.Option(
                                [&] {
                                    return p.Sequence(
                                        [&] {
                                            return p.Token(tkFROM) &&
                                                   value(node, node ? &node->FArg2 : nullptr);
                                        });
                                });
                            // TRIM() and TRIM(LEADING) have nothing to trim.
                            if constexpr (P::Builds)
                                if (!node->FArg1 && !node->FArg2)
                                    TqmSqlNode::RaiseStatementError(
                                        u"TRIM needs a string to trim" +
                                        TokenRecordLocation(p.Parser().TokenList()->TokenPtr(trimToken)));
                            return true;
                        });
        });
    if (form < 0) return false;
    if constexpr (P::Builds) aNode = function.release();
    return true;
}

// CaseBody = ( ValueExpression SimpleWhen { SimpleWhen } | SearchedWhen { SearchedWhen } )
//            [ ELSE ( NULL | ValueExpression ) ] END
// SimpleWhen = WHEN ValueExpression THEN ( NULL | ValueExpression )
// SearchedWhen = WHEN Condition THEN ( NULL | ValueExpression )
template <class P> bool TqmSqlGrammar::CaseBody(P& p, TqmSqlNode* aParent, TqmSqlSimpleFunc*& aNode)
{
    TqmSqlNodeHold<TqmSqlsfCase> node;
    if constexpr (P::Builds) node.reset(qmNew<TqmSqlsfCase>(aParent));
    // This plain pointer stays null in the recognising pass, where it is only handed on as a
    // parent. It is taken before the hold is released and is not used after that.
    TqmSqlsfCase* c = node.get();
    // THEN ( NULL | ValueExpression ): NULL leaves the value nil.
    auto result = [&](TqmSqlNode* aClause, TqmSqlSimpleExpression** aField)
    {
        return p.Sequence(
            [&]
            {
                // NULL is tried first, so THEN NULL does not become a literal node. A nil FThenExp
                // in a finished clause therefore stands for null, and code that walks the clauses
                // must expect it.
                return p.Token(tkTHEN) && p.Choice([&] { return p.Token(tkNULL); },
                                                   [&]
                                                   {
                                                       TqmSqlSimpleExpression* value = nullptr;
                                                       if (!ValueExpression(p, aClause, value)) return false;
                                                       if constexpr (P::Builds) *aField = value;
                                                       return true;
                                                   }) >= 0;
            });
    };
    return p.Sequence(
        [&]
        {
            // The simple form comes first and needs an operand before WHEN. For CASE WHEN a = 1
            // THEN 2 END no operand is found, so the searched form is used. Since each form makes
            // its own list, the list that is set tells which kind of CASE was written.
            int32_t form = p.Choice(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlSimpleExpression* operand = nullptr;
                            if (!ValueExpression(p, c, operand)) return false;
                            if constexpr (P::Builds)
                            {
                                // The operand is stored before the clauses are read, since it is
                                // shared by them all and is written once. The list is made only
                                // after an operand was found, so a searched CASE does not get an
                                // empty simple list.
                                c->FCaseOperand = operand;
                                c->FSimpleWhenClauseList = qmNew<TqmSqlSimpleWhenClauseList>(c);
                            }
                            return p.RepeatOnce(
                                [&]
                                {
                                    // Each clause has its own hold inside the repetition. When no
                                    // further WHEN follows, the last attempt ends without a clause
                                    // having been allocated, and a clause that fails halfway is
                                    // freed without reaching the list.
                                    TqmSqlNodeHold<TqmSqlSimpleWhenClause> clause;
                                    return p.Sequence(
                                        [&]
                                        {
                                            if (!p.Token(tkWHEN)) return false;
                                            if constexpr (P::Builds)
                                                clause.reset(qmNew<TqmSqlSimpleWhenClause>(c));
                                            TqmSqlSimpleExpression* when = nullptr;
                                            if (!ValueExpression(p, clause.get(), when)) return false;
                                            if constexpr (P::Builds) clause->FWhenExp = when;
                                            if (!result(clause.get(), clause ? &clause->FThenExp : nullptr))
                                                return false;
                                            // The clause is released into the list only when both
                                            // WHEN and THEN are complete, so the list contains no
                                            // half-filled clause. The order of adding is the order
                                            // in which the branches are written, which matters as
                                            // the first match decides.
                                            if constexpr (P::Builds)
                                                c->FSimpleWhenClauseList->Add(clause.release());
                                            return true;
                                        });
                                });
                        });
                },
                [&]
                {
                    if constexpr (P::Builds) c->FWhenClauseList = qmNew<TqmSqlWhenClauseList>(c);
                    return p.RepeatOnce(
                        [&]
                        {
                            // This has the same structure as the simple clause, but WHEN is
                            // followed by a complete condition, so FWhenExp is a TqmSqlCondExp
                            // here and the clause needs a class of its own.
                            TqmSqlNodeHold<TqmSqlWhenClause> clause;
                            return p.Sequence(
                                [&]
                                {
                                    if (!p.Token(tkWHEN)) return false;
                                    if constexpr (P::Builds) clause.reset(qmNew<TqmSqlWhenClause>(c));
                                    TqmSqlCondExp* when = nullptr;
                                    if (!Condition(p, clause.get(), when)) return false;
                                    if constexpr (P::Builds) clause->FWhenExp = when;
                                    if (!result(clause.get(), clause ? &clause->FThenExp : nullptr))
                                        return false;
                                    if constexpr (P::Builds) c->FWhenClauseList->Add(clause.release());
                                    return true;
                                });
                        });
                });
            if (form < 0) return false;
            // ELSE NULL is accepted but stores nothing, so it leaves the same node as a CASE
            // without ELSE. That fits SQL, where a CASE with no matching branch and no ELSE gives
            // null.
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            return p.Token(tkELSE) && p.Choice([&] { return p.Token(tkNULL); },
                                                               [&]
                                                               {
                                                                   TqmSqlSimpleExpression* otherwise =
                                                                       nullptr;
                                                                   if (!ValueExpression(p, c, otherwise))
                                                                       return false;
                                                                   if constexpr (P::Builds)
                                                                       c->FElseExp = otherwise;
                                                                   return true;
                                                               }) >= 0;
                        });
                });
            // END is required after both forms, and the node stays in the hold until it is found.
            // An unfinished CASE is thus freed along with its clauses.
            if (!p.Token(tkEND)) return false;
            if constexpr (P::Builds) aNode = node.release();
            return true;
        });
}

// CastBody = "(" ( NULL | ValueExpression ) AS DataType ")"; the location is the "(".
template <class P> bool TqmSqlGrammar::CastBody(P& p, TqmSqlNode* aParent, TqmSqlSimpleFunc*& aNode)
{
    TqmSqlNodeHold<TqmSqlsfCast> node;
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkLeftParen)) return false;
            if constexpr (P::Builds)
            {
                node.reset(qmNew<TqmSqlsfCast>(aParent));
                // The token has to be read right here, while the parenthesis is still the current
                // one; after the value it would be a token further on.
                node->FLocation = p.CurTokenPtr();
            }
            // CAST(NULL AS INTEGER) leaves FExp nil, so the node still has its target type but no
            // operand. Code that reads the node must treat a nil operand as null.
            if (p.Choice([&] { return p.Token(tkNULL); },
                         [&]
                         {
                             TqmSqlSimpleExpression* value = nullptr;
                             if (!ValueExpression(p, node.get(), value)) return false;
                             if constexpr (P::Builds) node->FExp = value;
                             return true;
                         }) < 0)
                return false;
            // The type is gathered in a local specification and copied field by field once the
            // closing parenthesis has been read. DataType resets it at the start, so attributes
            // that the type does not mention arrive with the defaults of TqmSqlDataTypeSpec.
            TqmSqlDataTypeSpec type;
            if (!(p.Token(tkAS) && DataType(p, node.get(), type) && p.Token(tkRightParen))) return false;
            if constexpr (P::Builds)
            {
                node->FDataType = type.DataType;
                node->FDecimalPlaces = type.Decimals;
                node->FSize = type.Size;
                node->SetCharacterSet(type.CharacterSet);
                node->FCodepage = type.CodePage;
                node->SetCollationName(type.CollationName);
                node->FLocale = type.Locale;
                node->FCompareFlags = type.CompareFlags;
                aNode = node.release();
            }
            return true;
        });
}

// SubstringTail = FROM [ LEFT | RIGHT ] ValueExpression [ ( FOR | TO ) [ LEFT | RIGHT ] ValueExpression ]
//                 [ USING ( CHARACTERS | OCTETS ) ]
//               | SIMILAR [ TO ] ValueExpression [ IGNORE CASE ] [ GROUP ValueExpression ]
template <class P> bool TqmSqlGrammar::SubstringTail(P& p, TqmSqlsfSubString* aNode)
{
    // The node is made by the caller and is null in the recognising pass, so this helper writes
    // through the field address only when building, and each call tests aNode before taking that
    // address.
    auto value = [&](TqmSqlSimpleExpression** aField)
    {
        TqmSqlSimpleExpression* built = nullptr;
        if (!ValueExpression(p, aNode, built)) return false;
        if constexpr (P::Builds) *aField = built;
        return true;
    };
    auto direction = [&](int32_t& aDirection)
    {
        return p.Option(
            [&]
            {
                // LEFT gives 0 and RIGHT 1. With neither word the variable keeps a negative value,
                // which lets the code below tell a direction written as LEFT from one left out.
                aDirection = p.Choice([&] { return p.Token(tkLEFT); }, [&] { return p.Token(tkRIGHT); });
                return aDirection >= 0;
            });
    };
    return p.Choice(
               [&]
               {
                   return p.Sequence(
                       [&]
                       {
                           int32_t from = -1;
                           if (!p.Token(tkFROM)) return false;
                           direction(from);
                           if (!value(aNode ? &aNode->FArg2 : nullptr)) return false;
                           if constexpr (P::Builds)
                           {
                               aNode->FArg2IsSimilar = false;
                               // The defaults are written before the optional second part, which
                               // may then replace them. Without a word the start counts from the
                               // left, and the second argument takes over the direction of the
                               // first. Moving these lines after the option would wipe out what it
                               // has set.
                               aNode->FFromDirection = from == 1 ? dirRight : dirLeft;
                               aNode->FArg3Direction = aNode->FFromDirection;
                               aNode->FArg3IsTo = false;
                           }
                           p.Option(
                               [&]
                               {
                                   return p.Sequence(
                                       [&]
                                       {
                                           int32_t kind = p.Choice([&] { return p.Token(tkFOR); },
                                                                   [&] { return p.Token(tkTO); });
                                           if (kind < 0) return false;
                                           int32_t to = -1;
                                           direction(to);
                                           if constexpr (P::Builds)
                                           {
                                               // FROM RIGHT 5 FOR 2 gives right for both directions
                                               // and FArg3IsTo false. FROM 2 TO RIGHT 1 gives left
                                               // for the start, right for the end and FArg3IsTo
                                               // true. The test on to keeps the inherited direction
                                               // when none is written.
                                               aNode->FArg3IsTo = kind == 1;
                                               if (to >= 0)
                                                   aNode->FArg3Direction = to == 1 ? dirRight : dirLeft;
                                           }
                                           return value(aNode ? &aNode->FArg3 : nullptr);
                                       });
                               });
                           bool octets = false;
                           p.Option([&] { return LengthUnit(p, octets); });
                           // The unit applies to the position form alone; the SIMILAR alternative
                           // leaves FPositionUnits as the node was made.
                           if constexpr (P::Builds)
                               aNode->FPositionUnits = octets ? clruBytes : clruCharCount;
                           return true;
                       });
               },
               [&]
               {
                   return p.Sequence(
                       [&]
                       {
                           if (!p.Token(tkSIMILAR)) return false;
                           // The word TO after SIMILAR may be left out, and nothing records
                           // whether it was there.
                           p.Option([&] { return p.Token(tkTO); });
                           if (!value(aNode ? &aNode->FArg2 : nullptr)) return false;
                           bool caseless = p.Option(
                               [&]
                               { return p.Sequence([&] { return p.Token(tkIGNORE) && p.Token(tkCASE); }); });
                           if constexpr (P::Builds)
                           {
                               // FArg2 is used by both forms, as a start position or as a pattern,
                               // and this flag is what tells them apart. FArg3 likewise is a
                               // length or an end position after FROM, but the GROUP expression
                               // here, so the flag has to be checked before either is read.
                               aNode->FArg2IsSimilar = true;
                               aNode->FSimilarIgnoreCase = caseless;
                           }
                           p.Option(
                               [&] {
                                   return p.Sequence(
                                       [&] {
                                           return p.Token(tkGROUP) && value(aNode ? &aNode->FArg3 : nullptr);
                                       });
                               });
                           return true;
                       });
               }) >= 0;
}

// Aggregate = COUNT "(" ( "*" | [ ALL | DISTINCT ] ValueExpression ) ")"
//           | ( MIN | MAX | SUM | AVG | MED | STD | LIST ) "(" [ ALL | DISTINCT ] ValueExpression ")"
// The argument of an aggregate other than COUNT may hold no aggregate.
template <class P> bool TqmSqlGrammar::Aggregate(P& p, TqmSqlNode* aFactor, TqmSqlAggregate*& aNode)
{
    TqmSqlNodeHold<TqmSqlAggregate> aggregate;
    auto argument = [&]
    {
        // The lambda reads the aggregate from the hold at the moment it runs, so each caller has
        // to make the node before calling it. Otherwise the argument would be built with a null
        // parent and the assignments would go through a null pointer.
        return p.Sequence(
            [&]
            {
                int32_t quantifier = -1;
                p.Option(
                    [&]
                    {
                        quantifier =
                            p.Choice([&] { return p.Token(tkALL); }, [&] { return p.Token(tkDISTINCT); });
                        return quantifier >= 0;
                    });
                TqmSqlSimpleExpression* value = nullptr;
                if (!ValueExpression(p, aggregate.get(), value)) return false;
                if constexpr (P::Builds)
                {
                    aggregate->FSimpleExpression = value;
                    // ALL has index 0 and no word leaves -1, so both mean that duplicates are
                    // kept. Only DISTINCT, with index 1, sets the flag.
                    aggregate->SetDistinct(quantifier == 1);
                }
                return true;
            });
    };
    int32_t form = p.Choice(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    if (!(p.Token(tkCOUNT) && p.Token(tkLeftParen))) return false;
                    if constexpr (P::Builds) aggregate.reset(qmNew<TqmSqlAggregate>(aFactor));
                    // COUNT(*) stores no expression, so a nil FSimpleExpression marks it. The
                    // function code is not written in this branch either, which relies on a new
                    // TqmSqlAggregate standing for COUNT by default.
                    return p.Choice([&] { return p.Token(tkStar); }, argument) >= 0 && p.Token(tkRightParen);
                });
        },
        [&]
        {
            return p.Sequence(
                [&]
                {
                    int32_t function =
                        p.Choice([&] { return p.Token(tkMIN); }, [&] { return p.Token(tkMAX); },
                                 [&] { return p.Token(tkSUM); }, [&] { return p.Token(tkAVG); },
                                 [&] { return p.Token(tkMED); }, [&] { return p.Token(tkSTD); },
                                 [&] { return p.Token(tkLIST); });
                    if (function < 0 || !p.Token(tkLeftParen)) return false;
                    if constexpr (P::Builds)
                    {
                        aggregate.reset(qmNew<TqmSqlAggregate>(aFactor));
                        // The index is added to agMin, so these keywords must follow the order of
                        // TqmSQLAggFunction from MIN onwards: MIN gives agMin itself, SUM agMin +
                        // 2 and LIST agMin + 6.
                        aggregate->FAgFunction = TqmSQLAggFunction(agMin + function);
                    }
                    if (!(argument() && p.Token(tkRightParen))) return false;
                    if constexpr (P::Builds)
                        if (aggregate->FSimpleExpression->IsAggregateExpression(true))
                            throw EqmInternalSQLException(u"Aggregate functions may not be nested");
                    return true;
                });
        });
    if (form < 0) return false;
    if constexpr (P::Builds) aNode = aggregate.release();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Data types

// OptionalLength = [ "(" <unsigned_integer_literal> ")" ]
template <class P> bool TqmSqlGrammar::OptionalLength(P& p, int32_t& aLength)
{
    // The result is true whether or not a length is written, so that callers can end an
    // alternative with this call. The caller sets the default beforehand: for VARCHAR without a
    // length the size stays 1, and for VARCHAR(20) it becomes 20.
    p.Option(
        [&]
        {
            return p.Sequence(
                [&] { return p.Token(tkLeftParen) && Integer32(p, aLength) && p.Token(tkRightParen); });
        });
    return true;
}

// OptionalObjectLength = [ "(" <unsigned_integer_literal> ")" ]; the number is not used.
template <class P> bool TqmSqlGrammar::OptionalObjectLength(P& p)
{
    // The length of a large object is accepted for the sake of the syntax and thrown away with
    // this local, so BLOB(100) and BLOB give the same type.
    int32_t unused = 0;
    return OptionalLength(p, unused);
}

// OptionalPrecision = [ "(" <unsigned_integer_literal> [ "," <unsigned_integer_literal> ] ")" ]
template <class P> bool TqmSqlGrammar::OptionalPrecision(P& p, int32_t& aFirst, int32_t& aSecond)
{
    p.Option(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    // The second number is optional within the parentheses. The comma operator
                    // drops the result of the inner option and yields true, so DECIMAL(10) passes
                    // and keeps the caller's default for the second value, while DECIMAL(10,2)
                    // sets both.
                    return p.Token(tkLeftParen) && Integer32(p, aFirst) &&
                           (p.Option(
                                [&] {
                                    return p.Sequence([&]
                                                      { return p.Token(tkComma) && Integer32(p, aSecond); });
                                }),
                            true) &&
                           p.Token(tkRightParen);
                });
        });
    return true;
}

// DataType = TINYINT | BYTE | WORD | DWORD | INT | INTEGER | SMALLINT | SHORTINT | LARGEINT | BIGINT
//          | AUTOINC OptionalPrecision | FLOAT OptionalLength | REAL | DOUBLE PRECISION | EXTENDED | MONEY
//          | ( NUMERIC | DECIMAL | DEC ) OptionalPrecision | BCD OptionalPrecision | FMTBCD OptionalPrecision
//          | StringType | DATE | TIME | DATETIME | TIMESTAMP | BOOL | BOOLEAN | BLOB OptionalObjectLength
//          | BINARY LARGE OBJECT OptionalObjectLength | IMAGE OptionalObjectLength | BYTEARRAY LengthSpec
//          | RECREV | GUID
// StringType = ( CharacterStringType | NationalStringType ) CollationClause
template <class P> bool TqmSqlGrammar::DataType(P& p, TqmSqlNode* aHolder, TqmSqlDataTypeSpec& aSpec)
{
    // The specification is cleared first, so values from an earlier use do not leak into this
    // type. From here on each alternative writes only the fields its type needs.
    aSpec = TqmSqlDataTypeSpec();
    // A type written as one keyword.
    auto word = [&](int32_t aKeyword, TqmFieldType aType)
    {
        if (!p.Token(aKeyword)) return false;
        aSpec.DataType = aType;
        return true;
    };
    // A decimal type: size p (default 16), decimals s (default 0).
    auto decimal = [&](TqmFieldType aType)
    {
        // NUMERIC(12,3) gives size 12 and decimals 3, and NUMERIC alone gives 16 and 0. The helper
        // returns true in every case, so it can follow a keyword in a condition.
        int32_t precision = 16, scale = 0;
        OptionalPrecision(p, precision, scale);
        aSpec.DataType = aType;
        aSpec.Size = precision;
        aSpec.Decimals = scale;
        return true;
    };
    auto largeObject = [&](int32_t aFirst, TqmFieldType aType)
    {
        // The three words are matched as one unit and the type is written only afterwards, so an
        // incomplete BINARY LARGE leaves the specification as it was.
        if (!p.Sequence([&] { return p.Token(aFirst) && p.Token(tkLARGE) && p.Token(tkOBJECT); }))
            return false;
        OptionalObjectLength(p);
        aSpec.DataType = aType;
        return true;
    };
    return p.Choice([&] { return word(tkTINYINT, qmtByte); }, [&] { return word(tkBYTE, qmtByte); },
                    [&] { return word(tkWORD, qmtWord16); }, [&] { return word(tkDWORD, qmtWord32); },
                    [&] { return word(tkINT, qmtInt32); }, [&] { return word(tkINTEGER, qmtInt32); },
                    [&] { return word(tkSMALLINT, qmtInt16); }, [&] { return word(tkSHORTINT, qmtInt8); },
                    [&] { return word(tkLARGEINT, qmtInt64); }, [&] { return word(tkBIGINT, qmtInt64); },
                    [&]
                    {
                        if (!p.Token(tkAUTOINC)) return false;
                        aSpec.DataType = qmtAutoInc;
                        // The two numbers are the start and the step of the counter and not a
                        // precision, though the syntax is the same. If they are missing, the
                        // defaults of TqmSqlDataTypeSpec stay in force.
                        return OptionalPrecision(p, aSpec.IncStart, aSpec.IncStep);
                    },
                    [&]
                    {
                        if (!p.Token(tkFLOAT)) return false;
                        aSpec.DataType = qmtSingle;
                        // The number after FLOAT goes into Decimals and not into Size, and it does
                        // not change the type: FLOAT(n) is qmtSingle for any n, whereas REAL below
                        // gives qmtDouble.
                        return OptionalLength(p, aSpec.Decimals);
                    },
                    [&] { return word(tkREAL, qmtDouble); },
                    [&]
                    {
                        if (!p.Sequence([&] { return p.Token(tkDOUBLE) && p.Token(tkPRECISION); }))
                            return false;
                        aSpec.DataType = qmtDouble;
                        return true;
                    },
                    [&] { return word(tkEXTENDED, qmtExtended); },
                    [&]
                    {
                        if (!word(tkMONEY, qmtCurrency)) return false;
                        aSpec.Size = 16;
                        aSpec.Decimals = 4;
                        return true;
                    },
                    [&]
                    {
                        if (p.Choice([&] { return p.Token(tkNUMERIC); }, [&] { return p.Token(tkDECIMAL); },
                                     [&] { return p.Token(tkDEC); }) < 0)
                            return false;
                        // The helper first sets the size and decimals along with a provisional
                        // type, and the tests below refine only the type. Size and decimals are
                        // kept even when an integer type is chosen.
                        decimal(qmtBCD);
                        // A wide or fine decimal needs the formatted BCD; a whole number fits an integer
                        // type.
                        if (aSpec.Size > 15 || aSpec.Decimals > 4) aSpec.DataType = qmtFmtBCD;
                        if (aSpec.Decimals == 0)
                        {
                            // The limits are the digit counts that surely fit: 99 in 8 bits, 9999
                            // in 16, 999999999 in 32 and eighteen nines in 64. One digit more
                            // could overflow, for example 999 in 8 bits or 9999999999 in 32.
                            if (aSpec.Size <= 2)
                                aSpec.DataType = qmtInt8;
                            else if (aSpec.Size <= 4)
                                aSpec.DataType = qmtInt16;
                            else if (aSpec.Size <= 9)
                                aSpec.DataType = qmtInt32;
                            else if (aSpec.Size <= 18)
                                aSpec.DataType = qmtInt64;
                        }
                        return true;
                    },
                    [&] { return p.Token(tkBCD) && decimal(qmtBCD); },
                    [&] { return p.Token(tkFMTBCD) && decimal(qmtFmtBCD); },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // The collation is read after either kind of string type, so it
                                // applies to character and national strings alike. The lambda is
                                // called on the spot, only to make statements possible inside the
                                // condition, and it runs only when a string type has matched.
                                return p.Choice([&] { return CharacterStringType(p, aSpec); },
                                           [&] { return NationalStringType(p, aSpec); }) >= 0 &&
                                  (
                                      [&]
                                      {
                                          // The clause fills a structure of its own, and only the
                                          // three values that the specification has room for are
                                          // copied. If the clause fails, the string type as a
                                          // whole fails too.
                                          TqmSqlCollation collation;
                                          if (!CollationClause(p, aHolder, collation)) return false;
                                          aSpec.CollationName = collation.CollationName;
                                          aSpec.Locale = collation.Locale;
                                          aSpec.CompareFlags = collation.CompareFlags;
                                          return true;
                                      })();
                            });
                    },
                    [&] { return word(tkDATE, qmtDate); }, [&] { return word(tkTIME, qmtTime); },
                    [&] { return word(tkDATETIME, qmtDateTime); },
                    [&] { return word(tkTIMESTAMP, qmtDateTime); }, [&] { return word(tkBOOL, qmtBoolean); },
                    [&] { return word(tkBOOLEAN, qmtBoolean); },
                    [&] { return word(tkBLOB, qmtBlob) && OptionalObjectLength(p); },
                    [&] { return largeObject(tkBINARY, qmtBlob); },
                    [&] { return word(tkIMAGE, qmtBlobGraphic) && OptionalObjectLength(p); },
                    [&]
                    {
                        return p.Sequence(
                            [&]
                            {
                                // Here the length is required, unlike with BLOB: BYTEARRAY without
                                // parentheses does not match. The number goes straight into Size,
                                // and the type is set once the parenthesis is closed.
                                if (!(p.Token(tkBYTEARRAY) && p.Token(tkLeftParen) &&
                                      Integer32(p, aSpec.Size) && p.Token(tkRightParen)))
                                    return false;
                                aSpec.DataType = qmtByteArray;
                                return true;
                            });
                    },
                    [&] { return word(tkRECREV, qmtRecRev); }, [&] { return word(tkGUID, qmtGuid); }) >= 0;
}

// CharacterStringType = ( TEXT OptionalObjectLength | CHARACTER LARGE OBJECT OptionalObjectLength
//   | CHAR LARGE OBJECT OptionalObjectLength | CLOB OptionalObjectLength | SHORTSTRING OptionalLength
//   | ( CHAR [ VARYING ] | CHARACTER [ VARYING ] | VARCHAR ) OptionalLength | SINGLECHAR
//   | NULLSTRING OptionalLength ) [ CHARACTER SET <character_string_literal> | CODEPAGE
//   <unsigned_integer_literal> ]
template <class P> bool TqmSqlGrammar::CharacterStringType(P& p, TqmSqlDataTypeSpec& aSpec)
{
    auto largeObject = [&](int32_t aFirst)
    {
        // The type is written only when all three words are there. CHAR(10) thus fails at LARGE
        // without having changed the specification, and the later CHAR alternative starts from the
        // defaults.
        if (!p.Sequence([&] { return p.Token(aFirst) && p.Token(tkLARGE) && p.Token(tkOBJECT); }))
            return false;
        aSpec.DataType = qmtBlobMemo;
        return OptionalObjectLength(p);
    };
    // A character string of size n (default 1); fixed-length ones (decimals 1) are padded.
    auto sized = [&](TqmFieldType aType, int32_t aDecimals)
    {
        // The size is set to 1 before the optional length is read, as OptionalLength leaves it
        // alone when there are no parentheses. Decimals does not count decimals for these types
        // but serves as the mark of a fixed length.
        aSpec.DataType = aType;
        aSpec.Size = 1;
        aSpec.Decimals = aDecimals;
        return OptionalLength(p, aSpec.Size);
    };
    return p.Sequence(
        [&]
        {
            // The large-object forms of CHARACTER and CHAR have to come before the plain ones.
            // With the plain form first, CHAR LARGE OBJECT would match as a CHAR of size 1 and the
            // remaining two words would be left over.
            int32_t form = p.Choice(
                [&] { return p.Token(tkTEXT) && ((aSpec.DataType = qmtBlobMemo), OptionalObjectLength(p)); },
                [&] { return largeObject(tkCHARACTER); }, [&] { return largeObject(tkCHAR); },
                [&] { return p.Token(tkCLOB) && ((aSpec.DataType = qmtBlobMemo), OptionalObjectLength(p)); },
                [&] { return p.Token(tkSHORTSTRING) && sized(qmtShortString, 0); },
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            bool varying = false;
                            auto optionalVarying = [&]
                            {
                                // The helper records whether the word was there and reports
                                // success either way, so it can close the sequence after CHAR or
                                // CHARACTER without making VARYING necessary.
                                varying = p.Option([&] { return p.Token(tkVARYING); });
                                return true;
                            };
                            // Index 2 is VARCHAR, which is of varying length by itself. So
                            // CHAR(10) gives size 10 and decimals 1, while VARCHAR(10) and CHAR
                            // VARYING(10) both give size 10 and decimals 0.
                            int32_t kind = p.Choice(
                                [&]
                                { return p.Sequence([&] { return p.Token(tkCHAR) && optionalVarying(); }); },
                                [&] {
                                    return p.Sequence([&]
                                                      { return p.Token(tkCHARACTER) && optionalVarying(); });
                                },
                                [&] { return p.Token(tkVARCHAR); });
                            if (kind < 0) return false;
                            // Without VARYING the string is of fixed length.
                            return sized(qmtNullString, kind == 2 || varying ? 0 : 1);
                        });
                },
                [&]
                {
                    if (!p.Token(tkSINGLECHAR)) return false;
                    aSpec.DataType = qmtChar;
                    aSpec.Size = 1;
                    aSpec.Decimals = 1;
                    return true;
                },
                [&] { return p.Token(tkNULLSTRING) && sized(qmtNullString, 0); });
            if (form < 0) return false;
            // This follows each of the forms above, TEXT and CLOB included. One of the two ways of
            // naming the encoding may be given, not both, as they are alternatives of a single
            // option.
            p.Option(
                [&]
                {
                    return p.Choice(
                               [&]
                               {
                                   if (!p.Sequence(
                                           [&] {
                                               return p.Token(tkCHARACTER) && p.Token(tkSET) &&
                                                      p.Token(tkString);
                                           }))
                                       return false;
                                   // The character set is kept as a token and only in the build
                                   // pass, while the code page is a number and is written in both
                                   // passes. The string is the last token taken, so CurTokenPtr
                                   // refers to it.
                                   if constexpr (P::Builds) aSpec.CharacterSet = p.CurTokenPtr();
                                   return true;
                               },
                               [&] {
                                   return p.Sequence(
                                       [&] { return p.Token(tkCODEPAGE) && Integer32(p, aSpec.CodePage); });
                               }) >= 0;
                });
            return true;
        });
}

// NationalStringType = NTEXT OptionalObjectLength | NATIONAL CHARACTER LARGE OBJECT OptionalObjectLength
//   | NCHAR LARGE OBJECT OptionalObjectLength | NCLOB OptionalObjectLength | NSINGLECHAR
//   | ( NCHAR [ VARYING ] | NVARCHAR | NATIONAL ( CHARACTER | CHAR ) [ VARYING ] ) OptionalLength
// The large-object forms are tried first: NCHAR or NATIONAL CHARACTER alone would take their first words
// and leave LARGE OBJECT unread.
template <class P> bool TqmSqlGrammar::NationalStringType(P& p, TqmSqlDataTypeSpec& aSpec)
{
    // The comma operator sets the type and then yields the result of OptionalObjectLength, so the
    // helper can close each large-object alternative. It must be called after all the keywords, as
    // it writes to the specification at once.
    auto wideMemo = [&] { return (aSpec.DataType = qmtBlobWideMemo), OptionalObjectLength(p); };
    return p.Choice(
               [&] { return p.Token(tkNTEXT) && wideMemo(); },
               [&]
               {
                   return p.Sequence(
                       [&]
                       {
                           return p.Token(tkNATIONAL) && p.Token(tkCHARACTER) && p.Token(tkLARGE) &&
                                  p.Token(tkOBJECT) && wideMemo();
                       });
               },
               [&]
               {
                   return p.Sequence(
                       [&]
                       { return p.Token(tkNCHAR) && p.Token(tkLARGE) && p.Token(tkOBJECT) && wideMemo(); });
               },
               [&] { return p.Token(tkNCLOB) && wideMemo(); },
               [&]
               {
                   if (!p.Token(tkNSINGLECHAR)) return false;
                   aSpec.DataType = qmtWideChar;
                   aSpec.Size = 1;
                   aSpec.Decimals = 1;
                   return true;
               },
               [&]
               {
                   return p.Sequence(
                       [&]
                       {
                           bool varying = false;
                           auto optionalVarying = [&]
                           {
                               varying = p.Option([&] { return p.Token(tkVARYING); });
                               return true;
                           };
                           // NVARCHAR has index 1 here, whereas VARCHAR has index 2 in
                           // CharacterStringType, so the test below uses another number. When
                           // alternatives are added or moved, that number has to follow.
                           int32_t kind = p.Choice(
                               [&]
                               { return p.Sequence([&] { return p.Token(tkNCHAR) && optionalVarying(); }); },
                               [&] { return p.Token(tkNVARCHAR); },
                               [&]
                               {
                                   return p.Sequence(
                                       [&]
                                       {
                                           return p.Token(tkNATIONAL) &&
                                                  p.Choice([&] { return p.Token(tkCHARACTER); },
                                                           [&] { return p.Token(tkCHAR); }) >= 0 &&
                                                  optionalVarying();
                                       });
                               });
                           if (kind < 0) return false;
                           // NCHAR(5) gives size 5 and decimals 1 for a fixed length; NVARCHAR(5)
                           // and NATIONAL CHAR VARYING(5) give decimals 0. The default size has to
                           // be in place before OptionalLength is called, as it writes only when a
                           // number is given.
                           aSpec.DataType = qmtWideString;
                           aSpec.Size = 1;
                           aSpec.Decimals = kind == 1 || varying ? 0 : 1;
                           return OptionalLength(p, aSpec.Size);
                       });
               }) >= 0;
}

// The productions are templates whose bodies stand only in this source file, so those called from
// other source files must be listed here with parameters matching their definitions. The ones left
// out, such as Term and Factor, are reached through ValueExpression within this file.
QM_SQL_PRODUCTION(ValueExpression, TqmSqlNode*, TqmSqlSimpleExpression*&)
QM_SQL_PRODUCTION(DataType, TqmSqlNode*, TqmSqlDataTypeSpec&)
QM_SQL_PRODUCTION(StringLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(IntervalLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(BinaryLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(TruthLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(DateLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(TimeLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(TimestampLiteral, TqmSqlNode*, TqmSqlLiteral*&)
QM_SQL_PRODUCTION(GuidLiteral, TqmSqlNode*, TqmSqlLiteral*&)

} // namespace qm
