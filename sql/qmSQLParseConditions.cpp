// The grammar of search conditions: OR, AND and NOT, and the predicates (comparison with an optional
// ALL, ANY or SOME subquery, BETWEEN, LIKE, SIMILAR TO, IN, MATCH, IS, EXISTS, UNIQUE, CONTAINS), with
// the condition tree their builders create.

#include "sql/qmSQLParseGrammar.h"

#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// Condition = BooleanTerm { OR BooleanTerm }
template <class P> bool TqmSqlGrammar::Condition(P& p, TqmSqlNode* aParent, TqmSqlCondExp*& aNode)
{
    // The hold owns the node until release hands it to the caller, so aNode is written only when
    // the whole condition matched. In the recognising pass P::Builds is false, the hold stays
    // empty and condition.get() passes null down.
    TqmSqlNodeHold<TqmSqlCondExp> condition;
    if constexpr (P::Builds) condition.reset(qmNew<TqmSqlCondExp>(aParent));
    if (!p.Sequence(
            [&]
            {
                // AND binds tighter than OR because each BooleanTerm takes its whole run of ANDs
                // before the next OR is looked for. For a = 1 OR b = 2 AND c = 3 the condition
                // gets two terms, the first with one factor and the second with two.
                return BooleanTerm(p, condition.get()) &&
                       p.Repeat(
                           [&] {
                               // Groups OR with the term after it, so the two match or fail as one
                               // step of the repetition.
                               return p.Sequence(
                                   [&] { return p.Token(tkOR) && BooleanTerm(p, condition.get()); });
                           });
            }))
        return false;
    if constexpr (P::Builds) aNode = condition.release();
    return true;
}

// BooleanTerm = BooleanFactor { AND BooleanFactor }; its location is the token before it.
template <class P> bool TqmSqlGrammar::BooleanTerm(P& p, TqmSqlCondExp* aCondition)
{
    // Stays null in the recognising pass; BooleanFactor touches it only when building.
    TqmSqlCondTerm* term = nullptr;
    if constexpr (P::Builds)
    {
        // The term joins the condition before its factors are read, so terms are stored in source
        // order and the factors already have their final parent. The location has to be read here,
        // before the first factor consumes a token: in a = 1 OR b = 2 the second term gets the OR.
        term = aCondition->AddCondTerm(qmNew<TqmSqlCondTerm>(aCondition));
        term->FLocation = LastToken(p);
    }
    return p.Sequence(
        [&]
        {
            return BooleanFactor(p, term) &&
                   p.Repeat([&]
                            { return p.Sequence([&] { return p.Token(tkAND) && BooleanFactor(p, term); }); });
        });
}

// BooleanFactor = [ NOT ] Predicate
template <class P> bool TqmSqlGrammar::BooleanFactor(P& p, TqmSqlNode* aTerm)
{
    TqmSqlCondFactor* factor = nullptr;
    if constexpr (P::Builds)
    {
        // BooleanTerm passes its TqmSqlCondTerm as a plain node. The cast relies on that, so a new
        // caller must pass the same type.
        auto* term = static_cast<TqmSqlCondTerm*>(aTerm);
        // As with the term, the location is taken before the optional NOT is read. The first
        // factor of a term therefore has the same location as the term, and a later one has the
        // AND before it.
        factor = term->AddCondFactor(qmNew<TqmSqlCondFactor>(term));
        factor->FLocation = LastToken(p);
    }
    return p.Sequence(
        [&]
        {
            // The NOT covers this one predicate: in NOT a = 1 AND b = 2 only the first factor is
            // negated. It is kept as a flag on the factor, apart from the negation that tails such
            // as NOT IN store in their own nodes.
            bool negated = p.Option([&] { return p.Token(tkNOT); });
            TqmSqlCP* predicate = nullptr;
            if (!Predicate(p, factor, predicate)) return false;
            if constexpr (P::Builds)
            {
                factor->FUnaryNot = negated;
                factor->FCondPrimary = predicate;
            }
            return true;
        });
}

// Predicate = ExistsPredicate | UniquePredicate | ContainsPredicate
//           | ValueExpression [ ComparisonTail | [ NOT ] BetweenTail | [ NOT ] LikeTail | [ NOT ] SimilarTail
//                               | [ NOT ] InTail | MatchTail | IsTail ]
template <class P> bool TqmSqlGrammar::Predicate(P& p, TqmSqlNode* aFactor, TqmSqlCP*& aNode)
{
    // Shared frame of EXISTS and UNIQUE: keyword, parenthesis, body, parenthesis. aMake parses the
    // body and, when building, sets aNode itself, because the two predicates have different node
    // types and different query productions.
    auto subquery = [&](int32_t aKeyword, auto aMake)
    {
        return p.Sequence(
            [&]
            {
                if (!(p.Token(aKeyword) && p.Token(tkLeftParen))) return false;
                return aMake() && p.Token(tkRightParen);
            });
    };
    // The alternatives are tried in this order, the keyword predicates before the one that begins
    // with a value. Choice gives the index of the alternative that matched, counted from 0, or a
    // negative number when none did, hence the comparison at the end.
    return p.Choice(
               [&]
               {
                   return subquery(tkEXISTS,
                                   [&]
                                   {
                                       // The predicate node is made before its query because the
                                       // query needs it as parent. EXISTS takes a single SELECT,
                                       // while UNIQUE below takes a full query expression.
                                       TqmSqlNodeHold<TqmSqlCPExists> exists;
                                       if constexpr (P::Builds) exists.reset(qmNew<TqmSqlCPExists>(aFactor));
                                       TqmSqlSELECT* select = nullptr;
                                       if (!QuerySpecification(p, exists.get(), select)) return false;
                                       if constexpr (P::Builds)
                                       {
                                           exists->FSubQuery = select;
                                           aNode = exists.release();
                                       }
                                       return true;
                                   });
               },
               [&]
               {
                   return subquery(tkUNIQUE,
                                   [&]
                                   {
                                       TqmSqlNodeHold<TqmSqlCPUnique> unique;
                                       if constexpr (P::Builds) unique.reset(qmNew<TqmSqlCPUnique>(aFactor));
                                       TqmSqlTableExp* query = nullptr;
                                       if (!QueryExpression(p, unique.get(), query)) return false;
                                       if constexpr (P::Builds)
                                       {
                                           unique->FSubQuery = query;
                                           aNode = unique.release();
                                       }
                                       return true;
                                   });
               },
               [&] { return ContainsPredicate(p, aFactor, aNode); },
               [&]
               {
                   // The value is built first under the factor; the tail decides the predicate, which takes
                   // it.
                   TqmSqlNodeHold<TqmSqlSimpleExpression> value;
                   // The value has to be parsed before it is known which predicate it belongs to.
                   // It is therefore built under the factor and later moved, either by a tail or
                   // by the fallback for a value that stands alone.
                   return p.Sequence(
                       [&]
                       {
                           TqmSqlSimpleExpression* built = nullptr;
                           // The mark must be taken before ValueExpression runs: MoveMadeSince
                           // uses it to move what was built for the value from the factor to the
                           // predicate node. It is declared in both passes because PredicateTail
                           // takes it as a parameter in both.
                           TqmSqlNode::TMade made{};
                           if constexpr (P::Builds) made = TqmSqlNode::Made();
                           if (!ValueExpression(p, aFactor, built)) return false;
                           if constexpr (P::Builds) value.reset(built);
                           bool tail = p.Option(
                               [&]
                               {
                                   // A cheap test before the tails are tried one by one. The list
                                   // has to hold each token a tail can begin with; a new tail
                                   // whose first token is left out here would not be reached. NOT
                                   // stands for the negated forms of BETWEEN, LIKE, SIMILAR and
                                   // IN.
                                   return p.MayStart({tkEqual, tkLessEqual, tkLess, tkGreater, tkGreaterEqual,
                                                      tkNotEqual, tkPercent, tkPercentPercent, tkNOT,
                                                      tkBETWEEN, tkLIKE, tkSIMILAR, tkIN, tkMATCH, tkIS}) &&
                                          PredicateTail(p, aFactor, value, made, aNode);
                               });
                           if constexpr (P::Builds)
                           {
                               // Without a tail the hold still owns the value, so it becomes a
                               // simple predicate with only a left side and the operator roNone.
                               // The nodes are moved first, while the hold still has the value,
                               // and release then passes ownership to the field.
                               if (!tail)
                               {
                                   auto* lone = qmNew<TqmSqlCPSimple>(aFactor);
                                   value->MoveMadeSince(lone, made);
                                   lone->FSimpleExp1 = value.release();
                                   lone->FRelOp = roNone;
                                   aNode = lone;
                               }
                           }
                           // A missing tail is no failure: a value alone is a complete predicate.
                           return true;
                       });
               }) >= 0;
}

// The tails of a predicate after its value aValue. Each builds its predicate node under aFactor and
// moves aValue to it; the caller's hold lets go of the value when a tail was built.
//   ComparisonTail = ( "=" | "<=" | "<" | ">" | ">=" | "<>" | "%" | "%%" ) ( AllOrAnyClause | ValueExpression
//   ) AllOrAnyClause = ( ALL | ANY | SOME ) "(" QuerySpecification ")" BetweenTail = BETWEEN ValueExpression
//   AND ValueExpression LikeTail = LIKE ValueExpression [ ESCAPE ValueExpression ] [ IGNORE CASE ]
//   SimilarTail = SIMILAR [ TO ] ValueExpression [ IGNORE CASE ]
//   InTail = IN "(" ( QuerySpecification | ExpressionList ) ")"
//   MatchTail = MATCH [ UNIQUE ] [ PARTIAL | FULL | SIMPLE ] "(" QuerySpecification ")"
//   IsTail = IS [ NOT ] ( NULL | TRUE | FALSE | UNKNOWN )
template <class P>
bool TqmSqlGrammar::PredicateTail(P& p, TqmSqlNode* aFactor,
                                  TqmSqlNodeHold<TqmSqlSimpleExpression>& aHeldValue,
                                  [[maybe_unused]] const TqmSqlNode::TMade& aMade, TqmSqlCP*& aNode)
{
    // The value, taken by the predicate node that make creates.
    TqmSqlSimpleExpression* value = nullptr;
    // Makes the predicate node and moves the value under it; the caller stores the value in its field
    // at once, so the predicate owns it from here.
    auto make = [&]<class T>(TqmSqlNodeHold<T>& aHold) -> T*
    {
        // The order matters: the predicate must exist before nodes can be moved under it, and the
        // move needs the value still in the caller's hold. In the recognising pass nothing happens
        // and the result is null, which is why the code below tests node before naming one of its
        // fields.
        if constexpr (P::Builds)
        {
            aHold.reset(qmNew<T>(aFactor));
            aHeldValue->MoveMadeSince(aHold.get(), aMade);
            value = aHeldValue.release();
        }
        return aHold.get();
    };
    // Each negatable tail reads its own NOT. For x NOT IN (1) the BETWEEN, LIKE and SIMILAR
    // alternatives each accept the NOT, fail on their keyword and are undone, and then the IN
    // alternative reads the NOT again.
    auto negation = [&] { return p.Option([&] { return p.Token(tkNOT); }); };
    // Both words are needed; IGNORE without CASE counts as the option being absent.
    auto ignoreCase = [&]
    { return p.Option([&] { return p.Sequence([&] { return p.Token(tkIGNORE) && p.Token(tkCASE); }); }); };
    // Parses a value with aParent as its parent and stores it in aField. The field is written only
    // when building, so in the recognising pass callers can bind the reference to a dummy
    // variable.
    auto valueUnder = [&](TqmSqlNode* aParent, TqmSqlSimpleExpression*& aField)
    {
        TqmSqlSimpleExpression* built = nullptr;
        if (!ValueExpression(p, aParent, built)) return false;
        if constexpr (P::Builds) aField = built;
        return true;
    };
    auto subqueryUnder = [&](TqmSqlNode* aParent, TqmSqlSELECT*& aField)
    {
        TqmSqlSELECT* built = nullptr;
        if (!QuerySpecification(p, aParent, built)) return false;
        if constexpr (P::Builds) aField = built;
        return true;
    };
    // Hands the finished node to the caller. It returns true so that it can close a chain of && or
    // stand in a return statement.
    auto finish = [&]<class T>(TqmSqlNodeHold<T>& aHold)
    {
        if constexpr (P::Builds) aNode = aHold.release();
        return true;
    };
    return p.Choice(
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPSimple> comparison;
                   return p.Sequence(
                       [&]
                       {
                           // The table is indexed by the position of the alternative in the Choice
                           // below, so both must keep the same order. For >= the fifth alternative
                           // matches, op is 4 and cOps[4] is roGE.
                           static constexpr TqmSqlRelOp cOps[] = {
                               roEQ, roLE, roL, roG, roGE, roNE, roBeginsWith, roDoesNotBeginWith};
                           int32_t op = p.Choice(
                               [&] { return p.Token(tkEqual); }, [&] { return p.Token(tkLessEqual); },
                               [&] { return p.Token(tkLess); }, [&] { return p.Token(tkGreater); },
                               [&] { return p.Token(tkGreaterEqual); }, [&] { return p.Token(tkNotEqual); },
                               [&] { return p.Token(tkPercent); }, [&] { return p.Token(tkPercentPercent); });
                           if (op < 0) return false;
                           // Called only after the operator matched, because make takes the value
                           // away from the caller's hold. The other tails likewise wait for their
                           // keyword.
                           TqmSqlCPSimple* node = make(comparison);
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp1 = value;
                               node->FRelOp = cOps[op];
                               // Kept on the node because the error for a literal NULL below
                               // reports its location from this token.
                               node->FRelOpTok = p.CurTokenPtr();
                           }
                           // 0 means a quantified subquery and 1 a plain value. The quantifier is
                           // tried first, and the NULL test below depends on these numbers.
                           int32_t side = p.Choice(
                               [&]
                               {
                                   TqmSqlNodeHold<TqmSqlAllOrAnyClause> quantifier;
                                   return p.Sequence(
                                       [&]
                                       {
                                           int32_t kind = p.Choice([&] { return p.Token(tkALL); },
                                                                   [&] { return p.Token(tkANY); },
                                                                   [&] { return p.Token(tkSOME); });
                                           if (kind < 0 || !p.Token(tkLeftParen)) return false;
                                           if constexpr (P::Builds)
                                           {
                                               quantifier.reset(qmNew<TqmSqlAllOrAnyClause>(node));
                                               // ANY and SOME mean the same: for = SOME (...) kind
                                               // is 2 and FAll is false, just as for ANY with kind
                                               // 1.
                                               quantifier->FAll = kind == 0;
                                           }
                                           TqmSqlSELECT* unused = nullptr;
                                           // Both branches of the conditional are variables of the
                                           // same type, so it yields a reference to the field
                                           // itself and not a copy. With an empty hold it refers
                                           // to the dummy, which the recognising pass leaves
                                           // alone.
                                           if (!(subqueryUnder(quantifier.get(),
                                                               quantifier ? quantifier->FSubQuery : unused) &&
                                                 p.Token(tkRightParen)))
                                               return false;
                                           if constexpr (P::Builds)
                                               node->FAllOrAnyClause = quantifier.release();
                                           return true;
                                       });
                               },
                               [&]
                               {
                                   TqmSqlSimpleExpression* unused = nullptr;
                                   return valueUnder(node, node ? node->FSimpleExp2 : unused);
                               });
                           if (side < 0) return false;
                           // The test needs the built value, so a = NULL passes Parse and the
                           // exception comes from Compile. It applies to each of the operators
                           // above. side is checked first because FSimpleExp2 is filled only by
                           // the second alternative.
                           if constexpr (P::Builds)
                               if (side == 1 && node->FSimpleExp2->IsNullLiteral())
                                   throw EqmInternalSQLException(
                                       u"Comparing against literal NULL is not allowed (" +
                                       TokenRecordLocation(node->FRelOpTok) +
                                       u"). Use an IS NULL test instead");
                           return finish(comparison);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPBetween> between;
                   return p.Sequence(
                       [&]
                       {
                           bool negated = negation();
                           if (!p.Token(tkBETWEEN)) return false;
                           TqmSqlCPBetween* node = make(between);
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp = value;
                               node->FNegated = negated;
                           }
                           TqmSqlSimpleExpression* unused = nullptr;
                           // The first AND after the low value belongs to BETWEEN and is taken
                           // here, before BooleanTerm looks for one. In x BETWEEN 1 AND 5 AND y =
                           // 2 the bounds are 1 and 5, and the second AND starts a new factor.
                           return valueUnder(node, node ? node->FSimpleLow : unused) && p.Token(tkAND) &&
                                  valueUnder(node, node ? node->FSimpleHigh : unused) && finish(between);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPLike> like;
                   return p.Sequence(
                       [&]
                       {
                           bool negated = negation();
                           if (!p.Token(tkLIKE)) return false;
                           TqmSqlCPLike* node = make(like);
                           TqmSqlSimpleExpression* unused = nullptr;
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp = value;
                               node->FNegated = negated;
                           }
                           if (!valueUnder(node, node ? node->FPatternExp : unused)) return false;
                           // The result is not needed: without ESCAPE, FEscapeExp is simply not
                           // written here. The clause has to come before IGNORE CASE, since that
                           // is read next and nothing afterwards looks for ESCAPE.
                           p.Option(
                               [&]
                               {
                                   return p.Sequence(
                                       [&] {
                                           return p.Token(tkESCAPE) &&
                                                  valueUnder(node, node ? node->FEscapeExp : unused);
                                       });
                               });
                           bool caseless = ignoreCase();
                           if constexpr (P::Builds) node->FIgnoreCase = caseless;
                           return finish(like);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPSimilar> similar;
                   return p.Sequence(
                       [&]
                       {
                           bool negated = negation();
                           if (!p.Token(tkSIMILAR)) return false;
                           // TO carries no meaning, so its presence is not recorded; SIMILAR 'a'
                           // and SIMILAR TO 'a' give the same tree.
                           p.Option([&] { return p.Token(tkTO); });
                           TqmSqlCPSimilar* node = make(similar);
                           TqmSqlSimpleExpression* unused = nullptr;
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp = value;
                               node->FNegated = negated;
                           }
                           if (!valueUnder(node, node ? node->FPatternExp : unused)) return false;
                           bool caseless = ignoreCase();
                           if constexpr (P::Builds) node->FIgnoreCase = caseless;
                           return finish(similar);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPIn> in;
                   return p.Sequence(
                       [&]
                       {
                           bool negated = negation();
                           if (!(p.Token(tkIN) && p.Token(tkLeftParen))) return false;
                           TqmSqlCPIn* node = make(in);
                           if constexpr (P::Builds) node->FSimpleExp = value;
                           // The subquery is tried first, and a parenthesis that does not hold a
                           // SELECT falls through to the value list. Both forms store their clause
                           // in FInClause, so the code after the choice need not know which one
                           // matched.
                           int32_t form = p.Choice(
                               [&]
                               {
                                   TqmSqlNodeHold<TqmSqlInSub> clause;
                                   if constexpr (P::Builds) clause.reset(qmNew<TqmSqlInSub>(node));
                                   TqmSqlSELECT* unused = nullptr;
                                   if (!subqueryUnder(clause.get(), clause ? clause->FSubQuery : unused))
                                       return false;
                                   if constexpr (P::Builds) node->FInClause = clause.release();
                                   return true;
                               },
                               [&]
                               {
                                   // The clause is made before the list because it is the parent
                                   // of the list and of its items.
                                   TqmSqlNodeHold<TqmSqlInSimple> clause;
                                   if constexpr (P::Builds) clause.reset(qmNew<TqmSqlInSimple>(node));
                                   TqmSqlSimpleExpressionList* list = nullptr;
                                   if (!ExpressionList(p, clause.get(), list)) return false;
                                   if constexpr (P::Builds)
                                   {
                                       clause->FSimpleExp = list;
                                       node->FInClause = clause.release();
                                   }
                                   return true;
                               });
                           if (form < 0 || !p.Token(tkRightParen)) return false;
                           // For IN the negation is kept on the clause, not on the predicate as
                           // with BETWEEN and LIKE. It can be set only here, once one of the two
                           // forms has created the clause.
                           if constexpr (P::Builds) node->FInClause->FNegated = negated;
                           return finish(in);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPMatch> match;
                   return p.Sequence(
                       [&]
                       {
                           if (!p.Token(tkMATCH)) return false;
                           bool unique = p.Option([&] { return p.Token(tkUNIQUE); });
                           // Stays negative when no option word is given, since a Choice without a
                           // match also yields a negative number.
                           int32_t option = -1;
                           p.Option(
                               [&]
                               {
                                   option = p.Choice([&] { return p.Token(tkPARTIAL); },
                                                     [&] { return p.Token(tkFULL); },
                                                     [&] { return p.Token(tkSIMPLE); });
                                   return option >= 0;
                               });
                           if (!p.Token(tkLeftParen)) return false;
                           TqmSqlCPMatch* node = make(match);
                           TqmSqlSELECT* unused = nullptr;
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp = value;
                               node->FUnique = unique;
                               // SIMPLE has index 2 and falls into the last branch together with
                               // the missing option, so MATCH SIMPLE (...) and MATCH (...) both
                               // store moUnspec.
                               node->FOption = option == 0 ? moPartial : option == 1 ? moFull : moUnspec;
                           }
                           return subqueryUnder(node, node ? node->FSubQuery : unused) &&
                                  p.Token(tkRightParen) && finish(match);
                       });
               },
               [&]
               {
                   TqmSqlNodeHold<TqmSqlCPIs> is;
                   return p.Sequence(
                       [&]
                       {
                           if (!p.Token(tkIS)) return false;
                           // Here NOT follows the keyword, unlike in the other negatable tails, so
                           // IS can be recognised by its first token.
                           bool negated = negation();
                           int32_t op =
                               p.Choice([&] { return p.Token(tkNULL); }, [&] { return p.Token(tkTRUE); },
                                        [&] { return p.Token(tkFALSE); }, [&] { return p.Token(tkUNKNOWN); });
                           if (op < 0) return false;
                           TqmSqlCPIs* node = make(is);
                           if constexpr (P::Builds)
                           {
                               node->FSimpleExp = value;
                               node->FUnaryNot = negated;
                               // The index is cast straight to the enumeration, so the order of
                               // the alternatives above must follow the values of TqmSqlIsOp. For
                               // x IS NOT FALSE op is 2 and FUnaryNot is true.
                               node->FIsOp = TqmSqlIsOp(op);
                           }
                           return finish(is);
                       });
               }) >= 0;
}

// ContainsPredicate = CONTAINS "(" Name "," FullTextCondition ")"
// FullTextCondition = [ FullTextTerm { OR FullTextTerm } ]
// FullTextTerm = [ FullTextFactor { AND FullTextFactor } ]
// FullTextFactor = [ NOT ] [ STARTS WITH ] ValueExpression
template <class P> bool TqmSqlGrammar::ContainsPredicate(P& p, TqmSqlNode* aFactor, TqmSqlCP*& aNode)
{
    // The lambdas below capture this hold by reference. It is filled only after the opening part
    // has matched, which is before term first runs and uses it.
    TqmSqlNodeHold<TqmSqlCPContains> contains;
    auto factor = [&](TqmSqlFullTextSearchTerm* aTerm)
    {
        // One search word with its modifiers. It is held here while being parsed and joins the
        // term only when complete, so factors are added in source order.
        TqmSqlNodeHold<TqmSqlFullTextSearchFactor> word;
        if constexpr (P::Builds) word.reset(qmNew<TqmSqlFullTextSearchFactor>(aTerm));
        return p.Sequence(
            [&]
            {
                bool negated = p.Option([&] { return p.Token(tkNOT); });
                // STARTS and WITH count only as a pair, and NOT must come before them: NOT STARTS
                // WITH 'a' sets both flags on one factor.
                bool startsWith = p.Option(
                    [&] { return p.Sequence([&] { return p.Token(tkSTARTS) && p.Token(tkWITH); }); });
                TqmSqlSimpleExpression* expression = nullptr;
                if (!ValueExpression(p, word.get(), expression)) return false;
                if constexpr (P::Builds)
                {
                    word->FNegated = negated;
                    word->FStartsWith = startsWith;
                    word->FExpr = expression;
                    aTerm->AddFactor(word.release());
                }
                return true;
            });
    };
    auto term = [&]
    {
        // The term is added to the predicate before its factors are read, as each factor needs it
        // as parent. Because the list of factors may be empty, a term without factors can occur,
        // and code that walks the terms must allow for it.
        TqmSqlFullTextSearchTerm* searchTerm = nullptr;
        if constexpr (P::Builds)
            searchTerm = contains->AddTerm(qmNew<TqmSqlFullTextSearchTerm>(contains.get()));
        return p.OptionalList([&] { return factor(searchTerm); }, [&] { return p.Token(tkAND); });
    };
    return p.Sequence(
        [&]
        {
            // Receives the token record of the index name. The node gets this record and not a
            // copied string, so the token list has to outlive it.
            PTokenRecord index = nullptr;
            if (!(p.Token(tkCONTAINS) && p.Token(tkLeftParen) && Name(p, index) && p.Token(tkComma)))
                return false;
            if constexpr (P::Builds)
            {
                contains.reset(qmNew<TqmSqlCPContains>(aFactor));
                contains->SetIndexName(index);
            }
            // OR separates terms and AND the factors within one. For CONTAINS(ix, 'a' AND NOT 'b'
            // OR STARTS WITH 'c') there are two terms: the first has two factors, the second of
            // them negated, and the other has one factor with FStartsWith set.
            if (!(p.OptionalList(term, [&] { return p.Token(tkOR); }) && p.Token(tkRightParen))) return false;
            if constexpr (P::Builds) aNode = contains.release();
            return true;
        });
}

// ExpressionList = ValueExpression { "," ValueExpression }: a value-expression list owned by aHolder,
// whose items have aHolder as parent.
template <class P>
bool TqmSqlGrammar::ExpressionList(P& p, TqmSqlNode* aHolder, TqmSqlSimpleExpressionList*& aList)
{
    // Holds the list until every item has matched, so aList is not touched when the production
    // fails.
    TqmSqlNodeHold<TqmSqlSimpleExpressionList> list;
    if constexpr (P::Builds) list.reset(qmNew<TqmSqlSimpleExpressionList>(aHolder));
    // At least one value is required, so empty parentheses after IN are not accepted.
    if (!p.List(
            [&]
            {
                TqmSqlSimpleExpression* value = nullptr;
                if (!ValueExpression(p, aHolder, value)) return false;
                // The values are appended in source order; the recognising pass has no list and
                // only checks the syntax.
                if constexpr (P::Builds) list->Add(value);
                return true;
            },
            [&] { return p.Token(tkComma); }))
        return false;
    if constexpr (P::Builds) aList = list.release();
    return true;
}

// These two productions are templates defined in a source file, so other source files can use them
// only if they are instantiated here. The types listed are those of the parameters after the
// parser and must change together with the signatures. The remaining productions of the condition
// grammar are reached through Condition.
QM_SQL_PRODUCTION(Condition, TqmSqlNode*, TqmSqlCondExp*&)
QM_SQL_PRODUCTION(ExpressionList, TqmSqlNode*, TqmSqlSimpleExpressionList*&)

} // namespace qm
