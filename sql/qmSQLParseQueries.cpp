// The grammar of query expressions (joins, UNION, EXCEPT, INTERSECT, nested queries, table functions),
// the single SELECT (with TOP, INTO, FROM, WHERE, GROUP BY, HAVING, ORDER BY), the
// collation and sort options, and INSERT, UPDATE and DELETE, with the nodes their builders create.

#include "sql/qmSQLParseGrammar.h"

#include "platform/Exceptions.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlPSMStatements.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "sql/qmsqlValueLiteral.h"

#include <vector>

namespace qm
{

namespace
{

// The table reference a correlation name after a joined table or a parenthesised query is given to.
// Elsewhere (at statement level, as the source of an INSERT) the name has no holder.
TqmSqlTableRef* CorrelationHolder(TqmSqlNode* aParent, PTokenRecord aName)
{
    // Only the build pass calls this, so the recognising pass accepts a correlation name that has
    // no holder and the error appears when the nodes are made. A nil parent fails the cast as well
    // and ends in the same exception, whose text names the token and its place in the source.
    if (auto* ref = dynamic_cast<TqmSqlTableRef*>(aParent)) return ref;
    throw EInvalidCast(u"Invalid class typecast: the correlation name " + TokenRecordText(aName) +
                       u" has no table reference" + TokenRecordLocation(aName));
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Query expressions

// QueryExpression = ( JoinOperand JoinClause { JoinClause } [ CorrelationName ] | SetTerm
//                   | "(" QueryExpression ")" [ CorrelationName ] )
//                   { ( UNION | EXCEPT ) [ ALL | DISTINCT ] SetTerm }
template <class P> bool TqmSqlGrammar::QueryExpression(P& p, TqmSqlNode* aParent, TqmSqlTableExp*& aNode)
{
    // One opening parenthesis can be tried as a join operand, as a parenthesised set term and as a
    // nested query, each reading the same inner text again. The memo key stands for this
    // production at a position, so that nested parentheses do not multiply the work at every
    // level.
    return p.Memo(
        mpQueryExpression,
        [&]
        {
            // The hold stands outside the sequence and owns the new table expression until the
            // last line of the sequence releases it. An exception during building therefore frees
            // it with everything already attached below it.
            TqmSqlNodeHold<TqmSqlTableExp> table;
            if constexpr (P::Builds) table.reset(qmNew<TqmSqlTableExp>(aParent));
            return p.Sequence(
                [&]
                {
                    // The name is only noted here and given to its holder after the choice. The
                    // comma operator makes the lambda give true whether or not a name was found,
                    // so an absent correlation name does not fail the surrounding sequence.
                    PTokenRecord alias = nullptr;
                    auto correlation = [&]
                    { return (p.Option([&] { return CorrelationName(p, alias); }), true); };
                    // The order matters. A join comes first, because the set term would accept
                    // "(SELECT ...)" and leave a following JOIN unread. The last form catches what
                    // a set term cannot hold in parentheses: for "(SELECT ... UNION SELECT ...)"
                    // the join finds no JOIN, the set term meets UNION where it needs ")", and the
                    // nested query takes it.
                    int32_t form = p.Choice(
                        [&]
                        { return p.Sequence([&] { return JoinedForm(p, table.get()) && correlation(); }); },
                        [&]
                        {
                            TqmSqlNonJoinTableExp* nonJoin = nullptr;
                            // The non-join node is given to the table expression before the term
                            // is read, because the term needs it as its parent. From then on the
                            // table expression is responsible for it.
                            if constexpr (P::Builds)
                                nonJoin = table->FNonJoinTableExp = qmNew<TqmSqlNonJoinTableExp>(table.get());
                            TqmSqlNonJoinTableTerm* term = nullptr;
                            if (!SetTerm(p, nonJoin, term)) return false;
                            if constexpr (P::Builds) nonJoin->FNonJoinTableTerm = term;
                            return true;
                        },
                        [&]
                        {
                            return p.Sequence(
                                [&]
                                {
                                    TqmSqlTableExp* nested = nullptr;
                                    if (!(p.Token(tkLeftParen) && QueryExpression(p, table.get(), nested)))
                                        return false;
                                    if constexpr (P::Builds) table->FNestedTableExp = nested;
                                    return p.Token(tkRightParen) && correlation();
                                });
                        });
                    if (form < 0) return false;
                    // The name belongs to the table reference this query expression is built
                    // under, not to the query expression itself. When the parent is of another
                    // class, CorrelationHolder throws and the hold frees the table expression.
                    if constexpr (P::Builds)
                        if (alias) CorrelationHolder(aParent, alias)->FAlias.SetToken(alias);
                    // Set operators are kept as a flat list in source order: "a UNION b EXCEPT c"
                    // leaves a as the first term and then adds b with soUnion and c with soExcept.
                    // INTERSECT never shows up here, since SetTerm has already consumed it, which
                    // makes it bind tighter.
                    p.Repeat(
                        [&]
                        {
                            return p.Sequence(
                                [&]
                                {
                                    int32_t setOp = p.Choice([&] { return p.Token(tkUNION); },
                                                             [&] { return p.Token(tkEXCEPT); });
                                    if (setOp < 0) return false;
                                    // The quantifier stays -1 when neither word is written, and
                                    // DISTINCT gives 1. Both pass false to AddSetTerm below; ALL
                                    // alone, with 0, passes true.
                                    int32_t quantifier = -1;
                                    p.Option(
                                        [&]
                                        {
                                            quantifier = p.Choice([&] { return p.Token(tkALL); },
                                                                  [&] { return p.Token(tkDISTINCT); });
                                            return quantifier >= 0;
                                        });
                                    TqmSqlNonJoinTableTerm* term = nullptr;
                                    if (!SetTerm(p, table.get(), term)) return false;
                                    if constexpr (P::Builds)
                                        table->AddSetTerm(term, setOp == 0 ? soUnion : soExcept,
                                                          quantifier == 0);
                                    return true;
                                });
                        });
                    if constexpr (P::Builds) aNode = table.release();
                    return true;
                });
        });
}

// JoinOperand JoinClause { JoinClause }, built into aTableExp: a JOIN b JOIN c is (a JOIN b) JOIN c, the
// inner join reached through the left table reference of the outer one.
template <class P> bool TqmSqlGrammar::JoinedForm(P& p, TqmSqlTableExp* aTableExp)
{
    // The variable follows the outermost join built so far and is replaced as further clauses
    // arrive. In the recognising pass it stays nil and is merely handed on to productions that do
    // not touch it in that pass.
    TqmSqlJoinTableExp* join = nullptr;
    if constexpr (P::Builds) join = aTableExp->FJoinTableExp = qmNew<TqmSqlJoinTableExp>(aTableExp);
    TqmSqlTableRef* left = nullptr;
    bool first = true;
    return p.Sequence(
        [&]
        {
            if (!JoinOperand(p, join, left)) return false;
            if constexpr (P::Builds) join->FTableRef1 = left;
            // At least one clause is required, so a plain table name is not a joined form and the
            // callers go on to their other alternatives.
            return p.RepeatOnce(
                [&]
                {
                    // The first clause completes the join made above; each later one first wraps
                    // what exists. The wrapping is done before the clause is read, so the build
                    // pass has to enter this body just for clauses that were recognised, or an
                    // outer join without a right operand would remain.
                    if constexpr (P::Builds)
                        if (!std::exchange(first, false))
                        {
                            // Nest to the left: a new join whose left operand is a new query expression
                            // holding the join built so far.
                            TqmSqlNodeHold<TqmSqlJoinTableExp> outer(qmNew<TqmSqlJoinTableExp>(aTableExp));
                            // For "a JOIN b JOIN c" the second round finds join holding a and b.
                            // It makes an outer join whose left reference holds a nested query
                            // expression, moves the first join into that, and JoinClause then puts
                            // c on the right of the outer one.
                            auto* ref = outer->FTableRef1 = qmNew<TqmSqlTableRef>(outer.get());
                            auto* nested = ref->FTableExp = qmNew<TqmSqlTableExp>(ref);
                            // The existing join moves after the three new nodes exist. If one of
                            // the allocations throws, the hold frees the new nodes while aTableExp
                            // still has the old join; afterwards there are just pointer
                            // assignments, so the join does not stay with two owners.
                            join->SetParent(nested);
                            nested->FJoinTableExp = join;
                            join = aTableExp->FJoinTableExp = outer.release();
                        }
                    return JoinClause(p, join);
                });
        });
}

// JoinedTable = JoinOperand JoinClause { JoinClause } [ CorrelationName ]
//             | "(" QueryExpression ")" [ CorrelationName ]
template <class P> bool TqmSqlGrammar::JoinedTable(P& p, TqmSqlTableExp* aTableExp)
{
    // These are the first and third alternatives of QueryExpression, but built into a table
    // expression the caller has already made. A bare SELECT and the set operators are missing
    // here, so a query in a FROM list needs its parentheses.
    PTokenRecord alias = nullptr;
    auto correlation = [&] { return (p.Option([&] { return CorrelationName(p, alias); }), true); };
    bool built =
        p.Choice([&] { return p.Sequence([&] { return JoinedForm(p, aTableExp) && correlation(); }); },
                 [&]
                 {
                     return p.Sequence(
                         [&]
                         {
                             TqmSqlTableExp* nested = nullptr;
                             if (!(p.Token(tkLeftParen) && QueryExpression(p, aTableExp, nested)))
                                 return false;
                             if constexpr (P::Builds) aTableExp->FNestedTableExp = nested;
                             return p.Token(tkRightParen) && correlation();
                         });
                 }) >= 0;
    // The table expression must already stand under a table reference, since the name is stored in
    // its parent. FromItem arranges this: for "FROM (SELECT ...) x" it makes the reference, then
    // the table expression below it, and x becomes the alias of that reference.
    if constexpr (P::Builds)
        if (built && alias) CorrelationHolder(aTableExp->Parent(), alias)->FAlias.SetToken(alias);
    return built;
}

// JoinOperand = TableReference | "(" QueryExpression ")" [ CorrelationName ]
template <class P> bool TqmSqlGrammar::JoinOperand(P& p, TqmSqlNode* aParent, TqmSqlTableRef*& aNode)
{
    // A named table or table function comes back from TableReference as a finished node. A
    // parenthesised query needs a reference of its own, which the second alternative makes around
    // it.
    return p.Choice([&] { return TableReference(p, aParent, aNode); },
                    [&]
                    {
                        TqmSqlNodeHold<TqmSqlTableRef> ref;
                        return p.Sequence(
                            [&]
                            {
                                if (!p.Token(tkLeftParen)) return false;
                                // The reference is made before the query is read, because it must
                                // be the query's parent. A correlation name found inside
                                // QueryExpression looks for its holder there and would otherwise
                                // throw.
                                if constexpr (P::Builds) ref.reset(qmNew<TqmSqlTableRef>(aParent));
                                TqmSqlTableExp* query = nullptr;
                                if (!QueryExpression(p, ref.get(), query)) return false;
                                if constexpr (P::Builds) ref->FTableExp = query;
                                if (!p.Token(tkRightParen)) return false;
                                PTokenRecord alias = nullptr;
                                if (p.Option([&] { return CorrelationName(p, alias); }))
                                    if constexpr (P::Builds) ref->FAlias.SetToken(alias);
                                if constexpr (P::Builds) aNode = ref.release();
                                return true;
                            });
                    }) >= 0;
}

// JoinClause = CROSS JOIN JoinOperand
//            | [ NATURAL ] [ INNER | LEFT [ OUTER ] | RIGHT [ OUTER ] | FULL [ OUTER ] ] JOIN JoinOperand
//              [ ON Condition | USING "(" UsingColumnList ")" ]
template <class P> bool TqmSqlGrammar::JoinClause(P& p, TqmSqlJoinTableExp* aJoin)
{
    // The right side is a single operand and not a whole join, which is what makes a chain of
    // joins group to the left. To group to the right the source must use parentheses, as in "a
    // JOIN (b JOIN c)", read by the second form of JoinOperand.
    auto rightOperand = [&]
    {
        TqmSqlTableRef* right = nullptr;
        if (!JoinOperand(p, aJoin, right)) return false;
        if constexpr (P::Builds) aJoin->FTableRef2 = right;
        return true;
    };
    // LEFT and LEFT OUTER are the same alternative: the OUTER test is optional and its result is
    // dropped, so it has no influence on the index the choice gives.
    auto outer = [&](int32_t aKeyword)
    {
        return p.Sequence(
            [&] { return p.Token(aKeyword) && (p.Option([&] { return p.Token(tkOUTER); }), true); });
    };
    return p.Choice(
               [&]
               {
                   // CROSS JOIN ends after its operand. It has no ON or USING, and a NATURAL
                   // before it is not accepted, because NATURAL belongs to the other alternative.
                   if (!p.Sequence([&] { return p.Token(tkCROSS) && p.Token(tkJOIN) && rightOperand(); }))
                       return false;
                   if constexpr (P::Builds) aJoin->FJoinType = jtCross;
                   return true;
               },
               [&]
               {
                   return p.Sequence(
                       [&]
                       {
                           bool natural = p.Option([&] { return p.Token(tkNATURAL); });
                           // The value -1 means that no join kind was written; the type then
                           // becomes jtInner, so "a JOIN b" and "a INNER JOIN b" give the same
                           // node.
                           int32_t kind = -1;
                           p.Option(
                               [&]
                               {
                                   kind = p.Choice(
                                       [&] { return p.Token(tkINNER); }, [&] { return outer(tkLEFT); },
                                       [&] { return outer(tkRIGHT); }, [&] { return outer(tkFULL); });
                                   return kind >= 0;
                               });
                           if constexpr (P::Builds)
                           {
                               // The entries must stand in the order of the choice above: INNER 0,
                               // LEFT 1, RIGHT 2, FULL 3. For "LEFT OUTER JOIN" kind is 1 and the
                               // type jtLeftOuter. A new kind has to be added at the same place in
                               // both.
                               static constexpr TqmSqlJoinType cTypes[] = {jtInner, jtLeftOuter, jtRightOuter,
                                                                           jtFullOuter};
                               aJoin->FNatural = natural;
                               aJoin->FJoinType = kind < 0 ? jtInner : cTypes[kind];
                           }
                           if (!(p.Token(tkJOIN) && rightOperand())) return false;
                           // The result is ignored because a join without ON or USING is accepted
                           // for every kind, NATURAL or not. FCondExp and FUsingList are then not
                           // assigned here.
                           p.Option(
                               [&]
                               {
                                   return p.Choice(
                                              [&]
                                              {
                                                  return p.Sequence(
                                                      [&]
                                                      {
                                                          TqmSqlCondExp* on = nullptr;
                                                          if (!(p.Token(tkON) && Condition(p, aJoin, on)))
                                                              return false;
                                                          if constexpr (P::Builds) aJoin->FCondExp = on;
                                                          return true;
                                                      });
                                              },
                                              [&]
                                              {
                                                  return p.Sequence(
                                                      [&]
                                                      {
                                                          if (!(p.Token(tkUSING) && p.Token(tkLeftParen)))
                                                              return false;
                                                          // The list is made only once "USING (" has been
                                                          // read, so with ON, or with neither clause, no list
                                                          // is created for this join.
                                                          if constexpr (P::Builds)
                                                              aJoin->FUsingList =
                                                                  qmNew<TqmSqlUsingList>(aJoin);
                                                          return p.List(
                                                                     [&]
                                                                     {
                                                                         PTokenRecord column = nullptr;
                                                                         if (!Name(p, column)) return false;
                                                                         if constexpr (P::Builds)
                                                                         {
                                                                             auto* item =
                                                                                 qmNew<TqmSqlUsingItem>(
                                                                                     aJoin);
                                                                             // The item goes into the list before its name is
                                                                             // set, so that it has an owner if setting the name
                                                                             // throws. Its parent is the join and not the list.
                                                                             aJoin->FUsingList->Add(item);
                                                                             item->FColumnName.SetToken(
                                                                                 column);
                                                                         }
                                                                         return true;
                                                                     },
                                                                     [&] { return p.Token(tkComma); }) &&
                                                                 p.Token(tkRightParen);
                                                      });
                                              }) >= 0;
                               });
                           return true;
                       });
               }) >= 0;
}

// SetTerm = SetPrimary { INTERSECT [ ALL | DISTINCT ] SetPrimary }
template <class P> bool TqmSqlGrammar::SetTerm(P& p, TqmSqlNode* aParent, TqmSqlNonJoinTableTerm*& aNode)
{
    // SetTerm is memoised for the same reason as QueryExpression: it is tried at positions that
    // several alternatives share, and through SetPrimary it calls itself for each opening
    // parenthesis.
    return p.Memo(mpSetTerm,
                  [&]
                  {
                      TqmSqlNodeHold<TqmSqlNonJoinTableTerm> term;
                      if constexpr (P::Builds) term.reset(qmNew<TqmSqlNonJoinTableTerm>(aParent));
                      return p.Sequence(
                          [&]
                          {
                              TqmSqlNonJoinTablePrimary* primary = nullptr;
                              if (!SetPrimary(p, term.get(), primary)) return false;
                              if constexpr (P::Builds) term->FNonJoinTablePrimary = primary;
                              // Operands joined by INTERSECT are collected in one term. For "a
                              // UNION b INTERSECT c" the caller reads a as its first term; its
                              // UNION step calls SetTerm again, which returns b and c together, so
                              // the intersection is grouped before the union.
                              p.Repeat(
                                  [&]
                                  {
                                      return p.Sequence(
                                          [&]
                                          {
                                              if (!p.Token(tkINTERSECT)) return false;
                                              // As with UNION, an absent quantifier and DISTINCT
                                              // both give false to AddSetPrimary, and ALL gives
                                              // true.
                                              int32_t quantifier = -1;
                                              p.Option(
                                                  [&]
                                                  {
                                                      quantifier =
                                                          p.Choice([&] { return p.Token(tkALL); },
                                                                   [&] { return p.Token(tkDISTINCT); });
                                                      return quantifier >= 0;
                                                  });
                                              TqmSqlNonJoinTablePrimary* next = nullptr;
                                              if (!SetPrimary(p, term.get(), next)) return false;
                                              if constexpr (P::Builds)
                                                  term->AddSetPrimary(next, quantifier == 0);
                                              return true;
                                          });
                                  });
                              if constexpr (P::Builds) aNode = term.release();
                              return true;
                          });
                  });
}

// SetPrimary = QuerySpecification | "(" SetTerm ")" | TABLE "(" RoutineInvocation ")"
template <class P>
bool TqmSqlGrammar::SetPrimary(P& p, TqmSqlNode* aParent, TqmSqlNonJoinTablePrimary*& aNode)
{
    // The node is made before the choice because all three forms need it as parent. Each form
    // fills a different field, FSelectSt, FNonJoinTableExp or FExecStatement, and the field that
    // is filled tells which form was written.
    TqmSqlNodeHold<TqmSqlNonJoinTablePrimary> primary;
    if constexpr (P::Builds) primary.reset(qmNew<TqmSqlNonJoinTablePrimary>(aParent));
    bool built = p.Choice(
                     [&]
                     {
                         TqmSqlSELECT* select = nullptr;
                         if (!QuerySpecification(p, primary.get(), select)) return false;
                         if constexpr (P::Builds) primary->FSelectSt = select;
                         return true;
                     },
                     [&]
                     {
                         return p.Sequence(
                             [&]
                             {
                                 // Just a set term is allowed between these parentheses. A join or
                                 // a UNION inside them makes this alternative fail, and
                                 // QueryExpression then reads the text with its own parenthesised
                                 // form.
                                 if (!p.Token(tkLeftParen)) return false;
                                 TqmSqlNonJoinTableExp* nonJoin = nullptr;
                                 if constexpr (P::Builds)
                                     nonJoin = primary->FNonJoinTableExp =
                                         qmNew<TqmSqlNonJoinTableExp>(primary.get());
                                 TqmSqlNonJoinTableTerm* term = nullptr;
                                 if (!SetTerm(p, nonJoin, term)) return false;
                                 if constexpr (P::Builds) nonJoin->FNonJoinTableTerm = term;
                                 return p.Token(tkRightParen);
                             });
                     },
                     [&]
                     {
                         return p.Sequence(
                             [&]
                             {
                                 // The first parenthesis belongs to TABLE and the last one closes
                                 // it; the argument parentheses of the routine are read inside
                                 // RoutineInvocation.
                                 if (!(p.Token(tkTABLE) && p.Token(tkLeftParen))) return false;
                                 TqmSqlExecStatement* call = nullptr;
                                 if (!RoutineInvocation(p, primary.get(), call)) return false;
                                 if constexpr (P::Builds) primary->FExecStatement = call;
                                 return p.Token(tkRightParen);
                             });
                     }) >= 0;
    if constexpr (P::Builds) aNode = primary.release();
    return built;
}

// ---------------------------------------------------------------------------------------------------
// A single SELECT

// QuerySpecification = SELECT [ ALL | DISTINCT ] [ TOP Limit [ PERCENT ] [ "," Limit ] ] SelectList
//                      [ INTO Name [ "." Name ] ] FROM FromList [ WHERE Condition ]
//                      [ GROUP BY GroupByList ] [ HAVING Condition ] [ ORDER BY OrderByList ]
template <class P> bool TqmSqlGrammar::QuerySpecification(P& p, TqmSqlNode* aParent, TqmSqlSELECT*& aNode)
{
    // The hold keeps the SELECT until all clauses are built. The lists and conditions are attached
    // to it as they arise, so an exception in a late clause frees the earlier ones as well.
    TqmSqlNodeHold<TqmSqlSELECT> select;
    auto comma = [&] { return p.Token(tkComma); };
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkSELECT)) return false;
            if constexpr (P::Builds) select.reset(qmNew<TqmSqlSELECT>(aParent));
            // In the recognising pass this pointer is nil. It may be passed on to other
            // productions there, but reading a field through it has to stay inside the build
            // branches or behind a test for nil.
            TqmSqlSELECT* s = select.get();
            int32_t quantifier = -1;
            p.Option(
                [&]
                {
                    quantifier =
                        p.Choice([&] { return p.Token(tkALL); }, [&] { return p.Token(tkDISTINCT); });
                    return quantifier >= 0;
                });
            // DISTINCT is the second alternative and gives 1. ALL gives 0 and no word gives -1,
            // and both mean a SELECT that is not distinct.
            if constexpr (P::Builds) s->FDistinct = quantifier == 1;
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // The first limit is the row count and the one after the comma is the
                            // start. For "TOP 10 PERCENT, 5" the 10 goes to fLimitIntExp,
                            // FLimitPercent becomes true and the 5 goes to fLimitStartExp. PERCENT
                            // must come before the comma.
                            if (!(p.Token(tkTOP) && Limit(p, s, false))) return false;
                            bool percent = p.Option([&] { return p.Token(tkPERCENT); });
                            if constexpr (P::Builds) s->FLimitPercent = percent;
                            p.Option(
                                [&] {
                                    return p.Sequence([&] { return p.Token(tkComma) && Limit(p, s, true); });
                                });
                            return true;
                        });
                });
            // The list is created before its items because SelectItem takes it as the parent of
            // each selection and then adds the selection to it.
            if constexpr (P::Builds) s->FSelectionList = qmNew<TqmSqlSelectionList>(s);
            // The test for nil is needed for the recognising pass, where no SELECT exists and
            // taking the list from it would dereference a nil pointer.
            if (!p.List([&] { return SelectItem(p, s ? s->FSelectionList : nullptr); }, comma)) return false;
            p.Option(
                [&]
                {
                    // QualifiedName puts a lone name into its second argument. "INTO t" therefore
                    // leaves database nil and table t, while "INTO d.t" fills both.
                    PTokenRecord database = nullptr, table = nullptr;
                    if (!p.Sequence([&] { return p.Token(tkINTO) && QualifiedName(p, database, table); }))
                        return false;
                    if constexpr (P::Builds)
                    {
                        s->FTargetTable.SetToken(table);
                        s->FTargetDatabase.SetToken(database);
                    }
                    return true;
                });
            // FROM is required, so a SELECT without it is not accepted by this production. The
            // clauses after it are optional but have a fixed order; a GROUP BY before the WHERE,
            // for example, is not matched.
            if (!p.Token(tkFROM)) return false;
            if constexpr (P::Builds) s->FTableRefList = qmNew<TqmSqlTableRefList>(s);
            if (!p.List([&] { return FromItem(p, s); }, comma)) return false;
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            if (!p.Token(tkWHERE)) return false;
                            // The flag is raised just while the condition of the WHERE clause is
                            // being built, so that nodes made below can ask whether they stand in
                            // it. It has to be set before Condition runs. If building throws, the
                            // whole SELECT is freed, so there is no need to reset it there.
                            if constexpr (P::Builds) s->FInWhere = true;
                            TqmSqlCondExp* where = nullptr;
                            if (!Condition(p, s, where)) return false;
                            if constexpr (P::Builds)
                            {
                                s->FInWhere = false;
                                s->FCondExpWhere = where;
                            }
                            return true;
                        });
                });
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            if (!(p.Token(tkGROUP) && p.Token(tkBY))) return false;
                            // The list is made after both keywords were read, so it exists only
                            // for a SELECT that has the clause. The ORDER BY list below is handled
                            // the same way.
                            if constexpr (P::Builds) s->FGroupColumnList = qmNew<TqmSqlGroupColumnList>(s);
                            return p.List([&] { return GroupColumn(p, s); }, comma);
                        });
                });
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // HAVING does not need a GROUP BY before it. Its condition is built
                            // with FInWhere false, unlike the condition of the WHERE clause.
                            TqmSqlCondExp* having = nullptr;
                            if (!(p.Token(tkHAVING) && Condition(p, s, having))) return false;
                            if constexpr (P::Builds) s->FCondExpHaving = having;
                            return true;
                        });
                });
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            // ORDER BY is part of the single SELECT and not of the set expression
                            // around it. In "SELECT ... UNION SELECT ... ORDER BY 1" the order
                            // list is attached to the second SELECT.
                            if (!(p.Token(tkORDER) && p.Token(tkBY))) return false;
                            if constexpr (P::Builds) s->FOrderList = qmNew<TqmSqlOrderList>(s);
                            return p.List([&] { return OrderItem(p, s); }, comma);
                        });
                });
            if constexpr (P::Builds) aNode = select.release();
            return true;
        });
}

// Limit = "?" | ":" Name | ValueExpression. A parameter marker is created with the SELECT's parent as
// parent (its name is not kept).
template <class P> bool TqmSqlGrammar::Limit(P& p, TqmSqlSELECT* aSelect, bool aStart)
{
    // Markers and expressions are kept in separate pairs of fields. "TOP ?, 20" makes a marker in
    // fLimitIntFactor and puts the 20 into fLimitStartExp; aStart chooses between count and start
    // in both pairs.
    auto parameter = [&]
    {
        if constexpr (P::Builds)
            (aStart ? aSelect->fLimitStartFactor : aSelect->fLimitIntFactor) =
                qmNew<TqmSqlFacParm>(aSelect->Parent());
    };
    return p.Choice(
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
                   // The expression comes last, so that a plain marker is taken by the two
                   // alternatives above and reaches the factor fields. The expression has the
                   // SELECT itself as parent, not the SELECT's parent.
                   TqmSqlSimpleExpression* value = nullptr;
                   if (!ValueExpression(p, aSelect, value)) return false;
                   if constexpr (P::Builds)
                       (aStart ? aSelect->fLimitStartExp : aSelect->fLimitIntExp) = value;
                   return true;
               }) >= 0;
}

// SelectItem = "*" | Condition [ [ AS ] Name ]. Every item is a value expression of one term of one factor:
// for "*" a column factor whose field reference has no names, else a condition factor.
template <class P> bool TqmSqlGrammar::SelectItem(P& p, TqmSqlNode* aList)
{
    TqmSqlNodeHold<TqmSqlSelection> selection;
    TqmSqlTerm* term = nullptr;
    // Both alternatives need the same shell: a selection with an expression holding one term. The
    // first factor is added by the alternative itself, since its class depends on the form.
    auto begin = [&]
    {
        if constexpr (P::Builds)
        {
            selection.reset(qmNew<TqmSqlSelection>(aList));
            auto* expression = selection->FSimpleExpression = qmNew<TqmSqlSimpleExpression>(selection.get());
            // The location is the token consumed last at the moment of the call. For "*" that is
            // the star itself, as begin runs after it was read. For another item it is the token
            // before it: in "SELECT a, b" the location of b is the comma.
            expression->FLocation = LastToken(p);
            term = expression->AddTerm(qmNew<TqmSqlTerm>(expression));
        }
    };
    bool built =
        p.Choice(
            [&]
            {
                if (!p.Token(tkStar)) return false;
                if constexpr (P::Builds)
                {
                    begin();
                    // AddFactor gives the factor back as a more general class, so the result is
                    // cast to the class that was just created. The empty field reference is what
                    // distinguishes "*" from a named column.
                    auto* factor =
                        static_cast<TqmSqlFacColumn*>(term->AddFactor(qmNew<TqmSqlFacColumn>(term)));
                    factor->FFieldRef = qmNew<TqmSqlFieldRef>(factor);
                }
                return true;
            },
            [&]
            {
                // The shell must exist before Condition is called, because the condition factor,
                // which becomes the condition's parent, hangs on its term. The call does nothing
                // in the recognising pass.
                begin();
                return p.Sequence(
                    [&]
                    {
                        TqmSqlFacCond* factor = nullptr;
                        if constexpr (P::Builds)
                            factor = static_cast<TqmSqlFacCond*>(term->AddFactor(qmNew<TqmSqlFacCond>(term)));
                        TqmSqlCondExp* condition = nullptr;
                        if (!Condition(p, factor, condition)) return false;
                        if constexpr (P::Builds) factor->FCondExp = condition;
                        PTokenRecord alias = nullptr;
                        if (p.Option([&] { return CorrelationName(p, alias); }))
                            if constexpr (P::Builds)
                            {
                                // The column node is made just for an item with a name. An item
                                // without one, such as the first in "SELECT a + 1, b AS c", gets
                                // no FColumn here.
                                selection->FColumn = qmNew<TqmSqlColumn>(selection.get());
                                selection->FColumn->SetColumnName(alias);
                            }
                        return true;
                    });
            }) >= 0;
    // The cast is unchecked, so a caller must pass a node list in the build pass. The parameter
    // has the general node type because it also serves as the parent of the selection.
    if constexpr (P::Builds) static_cast<TqmSqlNodeList*>(aList)->Add(selection.release());
    return built;
}

// FromItem = ( JoinedTable | TableReference ) [ "(" ColumnNameList ")" ]
template <class P> bool TqmSqlGrammar::FromItem(P& p, TqmSqlSELECT* aSelect)
{
    TqmSqlNodeHold<TqmSqlTableRef> ref;
    return p.Sequence(
        [&]
        {
            // The joined form has to come first. A table reference would accept the a of "a JOIN
            // b" and leave the JOIN where the FROM list expects a comma or the next clause.
            int32_t form = p.Choice(
                [&]
                {
                    TqmSqlTableExp* joined = nullptr;
                    if constexpr (P::Builds)
                    {
                        // JoinedTable fills an existing table expression and stores a correlation
                        // name in that expression's parent, so the reference and the expression
                        // are both made, in this order, before the call.
                        ref.reset(qmNew<TqmSqlTableRef>(aSelect));
                        joined = ref->FTableExp = qmNew<TqmSqlTableExp>(ref.get());
                    }
                    return JoinedTable(p, joined);
                },
                [&]
                {
                    TqmSqlTableRef* table = nullptr;
                    if (!TableReference(p, aSelect, table)) return false;
                    // TableReference has released its node to this call. The hold takes it over at
                    // once, so that it is freed if building the column names throws.
                    if constexpr (P::Builds) ref.reset(table);
                    return true;
                });
            if (form < 0) return false;
            TqmSqlNodeList* columns = nullptr;
            // The result can be ignored, as the production gives true with or without a list. When
            // there is none, columns is nil, and that is what the reference receives.
            OptionalColumnNames(p, ref.get(), columns);
            if constexpr (P::Builds) ref->FColumnList = columns;
            if constexpr (P::Builds) aSelect->FTableRefList->Add(ref.release());
            return true;
        });
}

// TableReference = Name [ "." Name ] [ CorrelationName ]
//                | TABLE "(" Name [ "." Name ] "(" [ ValueExpression { "," ValueExpression } ] ")" ")"
//                  CorrelationName
template <class P> bool TqmSqlGrammar::TableReference(P& p, TqmSqlNode* aParent, TqmSqlTableRef*& aNode)
{
    TqmSqlNodeHold<TqmSqlTableRef> ref;
    // These are shared by both alternatives, so the code after the choice can store database and
    // alias for either form. A part that was not written stays nil.
    PTokenRecord database = nullptr, name = nullptr, alias = nullptr;
    int32_t form = p.Choice(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    // No node is needed while the names are read, so the reference is made
                    // afterwards. For "d.t x" the result is database d, table name t and alias x.
                    if (!QualifiedName(p, database, name)) return false;
                    p.Option([&] { return CorrelationName(p, alias); });
                    if constexpr (P::Builds)
                    {
                        ref.reset(qmNew<TqmSqlTableRef>(aParent));
                        ref->FTablename.SetToken(name);
                    }
                    return true;
                });
        },
        [&]
        {
            return p.Sequence(
                [&]
                {
                    if (!(p.Token(tkTABLE) && p.Token(tkLeftParen) && QualifiedName(p, database, name)))
                        return false;
                    if constexpr (P::Builds)
                    {
                        // Here the reference has to exist before the closing parenthesis, as it is
                        // the parent of the arguments. ArgumentList passes them on in source
                        // order, and AddParm keeps that order only because it is called for each
                        // one as it is built.
                        ref.reset(qmNew<TqmSqlTableRef>(aParent));
                        ref->FFuncName.SetToken(name);
                    }
                    return ArgumentList(p, ref.get(),
                                        [&](TqmSqlSimpleExpression* aArg)
                                        {
                                            if constexpr (P::Builds) ref->AddParm(aArg);
                                        }) &&
                           p.Token(tkRightParen) && CorrelationName(p, alias);
                });
        });
    if (form < 0) return false;
    if constexpr (P::Builds)
    {
        ref->FDatabaseName.SetToken(database);
        ref->FAlias.SetToken(alias);
        aNode = ref.release();
    }
    return true;
}

// GroupColumn = Name [ "." Name ] CollationClause
template <class P> bool TqmSqlGrammar::GroupColumn(P& p, TqmSqlSELECT* aSelect)
{
    TqmSqlNodeHold<TqmSqlGroupColumn> column;
    return p.Sequence(
        [&]
        {
            PTokenRecord table = nullptr, field = nullptr;
            // A group column is a name with an optional qualifier. Expressions and column numbers
            // are not accepted here, whereas OrderItem does take a number.
            if (!QualifiedName(p, table, field)) return false;
            if constexpr (P::Builds)
            {
                // The column is made between the names and the collation clause, because the
                // compare flags of that clause are created with it as their parent.
                column.reset(qmNew<TqmSqlGroupColumn>(aSelect));
                column->SetTableName(table);
                column->SetFieldName(field);
            }
            TqmSqlCollation collation;
            if (!CollationClause(p, column.get(), collation)) return false;
            if constexpr (P::Builds)
            {
                column->FCollationName.SetToken(collation.CollationName);
                column->FLocaleInt = collation.Locale;
                column->FCompareFlags = collation.CompareFlags;
                aSelect->FGroupColumnList->Add(column.release());
            }
            return true;
        });
}

// OrderItem = ( Name [ "." Name ] | <unsigned_integer_literal> ) SortOptions
template <class P> bool TqmSqlGrammar::OrderItem(P& p, TqmSqlSELECT* aSelect)
{
    TqmSqlNodeHold<TqmSqlOrderItem> item;
    return p.Sequence(
        [&]
        {
            PTokenRecord table = nullptr, field = nullptr;
            int32_t index = 0;
            // The index tells later which variable is valid: 0 for a column name, 1 for a position
            // in the list. "ORDER BY 2 DESC" gives form 1, so FIndex becomes 2, no order column is
            // made, and FDescending is set from the options.
            int32_t form =
                p.Choice([&] { return QualifiedName(p, table, field); }, [&] { return Integer32(p, index); });
            if (form < 0) return false;
            if constexpr (P::Builds)
            {
                // The item must exist before SortOptions runs, which creates the compare flags
                // under it. The options come back as plain values and are copied into the item
                // below.
                item.reset(qmNew<TqmSqlOrderItem>(aSelect));
                if (form == 0)
                {
                    item->FColumn = qmNew<TqmSqlOrderColumn>(item.get());
                    item->FColumn->SetTableName(table);
                    item->FColumn->SetFieldName(field);
                }
                else
                    item->FIndex = index;
            }
            TqmSqlSortOptions options;
            if (!SortOptions(p, item.get(), options)) return false;
            if constexpr (P::Builds)
            {
                item->FCollationName.SetToken(options.Collation.CollationName);
                item->FLocaleInt = options.Collation.Locale;
                item->FCompareFlags = options.Collation.CompareFlags;
                item->FIgnoreCase = options.IgnoreCase;
                item->FDescending = options.Descending;
                item->FNullBehaviour = options.NullBehaviour;
                aSelect->FOrderList->Add(item.release());
            }
            return true;
        });
}

// SortOptions = CollationClause { IGNORE CASE } [ ASC | DESC ] [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
template <class P> bool TqmSqlGrammar::SortOptions(P& p, TqmSqlNode* aHolder, TqmSqlSortOptions& aOptions)
{
    // The options are reset so that a caller may reuse the structure. The null behaviour is then
    // set by name, because the structure's own default is merely the zero value of the
    // enumeration.
    aOptions = TqmSqlSortOptions();
    aOptions.NullBehaviour = nbTop;
    return p.Sequence(
        [&]
        {
            if (!CollationClause(p, aHolder, aOptions.Collation)) return false;
            // CompareOptions, called by the collation clause, also reads options that begin with
            // IGNORE. In "COLLATE 'x' IGNORE WIDTH IGNORE CASE" it takes the first pair and gives
            // up on the second, whose IGNORE must be unread again for this loop to find it.
            // Repeating IGNORE CASE has no further effect.
            p.Repeat(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkIGNORE) && p.Token(tkCASE); })) return false;
                    aOptions.IgnoreCase = true;
                    return true;
                });
            p.Option(
                [&]
                {
                    int32_t order = p.Choice([&] { return p.Token(tkASC); }, [&] { return p.Token(tkDESC); });
                    // ASC gives 0 and leaves the order ascending, the same as writing neither
                    // word; DESC gives 1.
                    aOptions.Descending = order == 1;
                    return order >= 0;
                });
            p.Option(
                [&]
                {
                    // The inner choice is kept apart from the form, because the words after NULLS
                    // matter only when form is 0. NULLS FIRST, LAST and ONLY give 0, 1 and 2.
                    int32_t nulls = -1;
                    int32_t form = p.Choice(
                        [&]
                        {
                            return p.Sequence(
                                [&]
                                {
                                    if (!p.Token(tkNULLS)) return false;
                                    nulls = p.Choice([&] { return p.Token(tkFIRST); },
                                                     [&] { return p.Token(tkLAST); },
                                                     [&] { return p.Token(tkONLY); });
                                    return nulls >= 0;
                                });
                        },
                        [&] { return p.Sequence([&] { return p.Token(tkNO) && p.Token(tkNULLS); }); });
                    // The two filters are easy to swap: NO NULLS removes the nulls and gives
                    // nbFilterNull, while NULLS ONLY removes everything else and gives
                    // nbFilterNonNull. If neither form is present, the nbTop set at the start
                    // remains.
                    if (form == 1)
                        aOptions.NullBehaviour = nbFilterNull;
                    else if (form == 0)
                        aOptions.NullBehaviour = nulls == 0 ? nbTop : nulls == 1 ? nbBottom : nbFilterNonNull;
                    return form >= 0;
                });
            return true;
        });
}

// CollationClause = [ ( COLLATE <character_string_literal> | LOCALE <unsigned_integer_literal> )
//                     CompareOptions ]. The compare flags are made only when the clause is present.
template <class P> bool TqmSqlGrammar::CollationClause(P& p, TqmSqlNode* aHolder, TqmSqlCollation& aCollation)
{
    // An absent clause leaves these defaults, a nil name, locale 0 and nil flags, and the
    // production still gives true. The callers copy the three values without asking whether the
    // clause was there.
    aCollation = TqmSqlCollation();
    p.Option(
        [&]
        {
            return p.Sequence(
                [&]
                {
                    int32_t form = p.Choice(
                        [&]
                        {
                            if (!p.Sequence([&] { return p.Token(tkCOLLATE) && p.Token(tkString); }))
                                return false;
                            // The token consumed last is the string literal, because the sequence
                            // has just read COLLATE and then the string. COLLATE and LOCALE
                            // exclude each other, so either the name or the locale is filled, not
                            // both.
                            if constexpr (P::Builds) aCollation.CollationName = p.CurTokenPtr();
                            return true;
                        },
                        [&]
                        {
                            int32_t locale = 0;
                            if (!p.Sequence([&] { return p.Token(tkLOCALE) && Integer32(p, locale); }))
                                return false;
                            if constexpr (P::Builds) aCollation.Locale = locale;
                            return true;
                        });
                    if (form < 0) return false;
                    // Nothing but the result structure points to the new flags when this
                    // production ends. The caller has to store them in the node it passed as
                    // aHolder, as GroupColumn and OrderItem do.
                    if constexpr (P::Builds) aCollation.CompareFlags = qmNew<TqmSqlCompareFlags>(aHolder);
                    return CompareOptions(p, aCollation.CompareFlags);
                });
        });
    return true;
}

// CompareOptions = { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ]
template <class P> bool TqmSqlGrammar::CompareOptions(P& p, TqmSqlCompareFlags* aFlags)
{
    // The IGNORE options may come in any order and repeatedly, since each one merely sets its own
    // flag. USE STRING SORT is tested once, after them, so an IGNORE option written behind it is
    // not read here.
    p.Repeat(
        [&]
        {
            int32_t option = -1;
            if (!p.Sequence(
                    [&]
                    {
                        if (!p.Token(tkIGNORE)) return false;
                        // KANA TYPE is two tokens and needs its own sequence, or KANA alone would
                        // count as a match.
                        option = p.Choice(
                            [&] { return p.Sequence([&] { return p.Token(tkKANA) && p.Token(tkTYPE); }); },
                            [&] { return p.Token(tkNONSPACE); }, [&] { return p.Token(tkSYMBOLS); },
                            [&] { return p.Token(tkWIDTH); });
                        return option >= 0;
                    }))
                return false;
            // The conditional expression selects a field and the assignment sets it. Its tests
            // follow the order of the choice: for IGNORE SYMBOLS option is 2 and FIgnoreSymbols is
            // set; 3 falls to the last branch, FIgnoreWidth.
            if constexpr (P::Builds)
                (option == 0   ? aFlags->FIgnoreKanaType
                 : option == 1 ? aFlags->FIgnoreNonSpace
                 : option == 2 ? aFlags->FIgnoreSymbols
                               : aFlags->FIgnoreWidth) = true;
            return true;
        });
    if (p.Option(
            [&]
            { return p.Sequence([&] { return p.Token(tkUSE) && p.Token(tkSTRING) && p.Token(tkSORT); }); }))
        if constexpr (P::Builds) aFlags->FUseStringSort = true;
    return true;
}

// ColumnNameList = Name { "," Name }: insert items of aHolder in a node list it owns.
template <class P> bool TqmSqlGrammar::ColumnNameList(P& p, TqmSqlNode* aHolder, TqmSqlNodeList*& aList)
{
    // The list is released to the caller only when it is complete. The items have aHolder as
    // parent, like the list itself, and each is added to the list before its name is set so that
    // it has an owner.
    TqmSqlNodeHold<TqmSqlNodeList> list;
    if constexpr (P::Builds) list.reset(qmNew<TqmSqlNodeList>(aHolder));
    if (!p.List(
            [&]
            {
                PTokenRecord name = nullptr;
                if (!Name(p, name)) return false;
                if constexpr (P::Builds)
                {
                    auto* item = qmNew<TqmSqlInsertItem>(aHolder);
                    list->Add(item);
                    item->SetColumnName(name);
                }
                return true;
            },
            [&] { return p.Token(tkComma); }))
        return false;
    if constexpr (P::Builds) aList = list.release();
    return true;
}

// OptionalColumnNames = [ "(" ColumnNameList ")" ]: nil when absent.
template <class P> bool TqmSqlGrammar::OptionalColumnNames(P& p, TqmSqlNode* aHolder, TqmSqlNodeList*& aList)
{
    aList = nullptr;
    // A parenthesis that does not hold plain names is not an error here. For "INSERT INTO t
    // (SELECT a FROM b)" the text does not fit a name list, the option gives up, and the query
    // expression reads the same parenthesis afterwards.
    p.Option(
        [&]
        {
            return p.Sequence(
                [&] {
                    return p.Token(tkLeftParen) && ColumnNameList(p, aHolder, aList) && p.Token(tkRightParen);
                });
        });
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Data manipulation

namespace
{

// Consecutive VALUES inserts into one table at script level become one INSERT: the later one's rows are
// appended to the earlier one's. Both must name the same table and database the same way, hold no
// parameter markers, have deterministic rows of no nested statement, and the same column list or none.
bool MergeIntoPrevious(TqmSqlINSERT& aInsert, TqmSqlNode* aParent)
{
    // Any parent other than a script block, such as the body of a procedure, ends the attempt at
    // once. The second test rejects DEFAULT VALUES and an INSERT from a query, which have no rows
    // to append.
    auto* block = dynamic_cast<TqmSqlBlock*>(aParent);
    if (!block || !aInsert.FValueListList) return false;
    // The new INSERT has not been added to the block yet, so the last statement is the one written
    // before it. A different statement in between makes the cast fail and thereby prevents the
    // merge.
    auto* last = dynamic_cast<TqmSqlINSERT*>(block->LastStatement());
    if (!last || last->FDefaultValues || !last->FValueListList) return false;
    auto sameText = [](const TqmSqlTokenName& a, const TqmSqlTokenName& b)
    {
        PTokenRecord ta = a.Token(), tb = b.Token();
        // Two absent names count as equal, one absent name does not. "INSERT INTO t" and "INSERT
        // INTO d.t" thus stay separate, even where both would reach the same table.
        if (!ta || !tb) return !ta && !tb;
        return TokenRecordView(ta) == TokenRecordView(tb);
    };
    if (!sameText(last->FTableName, aInsert.FTableName) ||
        !sameText(last->FDatabaseName, aInsert.FDatabaseName))
        return false;
    // Both statements count the parameter markers of the block they stand in.
    if (block->ParmCount != 0) return false;
    if (!last->FValueListList->IsDeterministic() || !aInsert.FValueListList->IsDeterministic()) return false;
    if (!TqmSqlNode::NodesIdentical(last->FInsertColumnList, aInsert.FInsertColumnList)) return false;
    // As a statement of its own, a row with a subquery could see what the previous INSERT stored;
    // within one merged statement that is no longer given. The traversal therefore looks for a
    // root node below any value that is not kept as a literal.
    bool nestedStatement = false;
    const auto look = [&](TqmSqlNode* aNode, void*)
    { nestedStatement = nestedStatement || aNode->IsRootNode(); };
    TqmSqlValueListList& rows = *aInsert.FValueListList;
    for (int32_t r = 0; r < rows.Count() && !nestedStatement; ++r)
        for (int32_t i = 0; i < rows.GetRow(r)->Count(); ++i)
            // A kept literal holds no nodes.
            if (TqmSqlValueItem* item = rows.GetRow(r)->GetValueItem(i); !item->Literal())
                item->Traverse(look, nullptr, true);
    if (nestedStatement) return false;
    // After this the rows belong to the earlier statement. The caller has to drop the new INSERT,
    // which InsertStatement does by leaving it in its hold.
    last->FValueListList->Merge(*aInsert.FValueListList);
    return true;
}

// The codes a lone literal value writes, one entry per form of literal met on this thread: a VALUES
// item whose codes begin with one of them is that literal, and the build steps over its codes and
// tokens instead of making its expression nodes (the codes of a whole production are a function of the
// path its builder takes, which makes the same nodes for the same codes).
struct TLoneLiteralShape
{
    // The codes describe the path through the grammar and not the text, so the entry learnt from
    // one number fits other literals that take the same path, whatever their value.
    std::vector<int32_t> Codes;
    int32_t Tokens;
    TqmSqlValueLiteralKind Kind;
    bool Minus;
};
// Every value of a VALUES row may be compared with each entry in turn, so the number of entries
// bounds the cost of a value that matches none.
constexpr size_t qmLoneLiteralShapes = 8;
// Each thread learns for itself, so no lock is needed. The entries outlive a single parse and may
// hold neither nodes nor token pointers, which is why a shape consists of copied codes and plain
// values.
thread_local std::vector<TLoneLiteralShape> tLoneLiteralShapes;

// Keeps a value whose codes are those of a known lone literal as that literal.
bool TakeKnownLiteral(TqmBuildPass& p, TqmSqlValueItem& aItem)
{
    // For "VALUES (1, 2)" with nothing learnt yet, the 1 is built as an expression and its codes
    // are kept by TakeValue. If the codes of the 2 are the same, it matches here and no expression
    // is made for it.
    for (const TLoneLiteralShape& shape : tLoneLiteralShapes)
        if (p.CodesAhead(shape.Codes))
        {
            TqmSqlValueLiteral literal;
            literal.Kind = shape.Kind;
            literal.Minus = shape.Minus;
            // This must be read before the skip, as it is the token in front of the value, for
            // instance the opening parenthesis or a comma.
            literal.Location = LastToken(p);
            // The literal refers to the last token of the value. With the position at 10 and a
            // shape of two tokens, a minus sign and a number, this is token 11, the number; the
            // sign is kept in Minus.
            literal.Token = p.Parser().TokenList()->TokenPtr(p.Parser().TokenPosition() + shape.Tokens - 1);
            // Codes and tokens must advance together by the amounts of the same shape. Otherwise
            // the rest of the build pass would replay its codes against the wrong tokens.
            p.Skip(int32_t(shape.Codes.size()), shape.Tokens);
            aItem.SetLiteral(literal);
            return true;
        }
    return false;
}

// Gives aItem the value built from the codes and tokens since aCodeStart and aTokenStart: a lone
// literal is kept as its tokens, and its codes are learnt.
void TakeValue(TqmBuildPass& p, TqmSqlValueItem& aItem, TqmSqlSimpleExpression* aValue, int32_t aCodeStart,
               int32_t aTokenStart)
{
    // The value has just been built, so the token consumed last is its final token. The literal
    // has to be determined before the expression is freed, because it is read from those nodes.
    const TqmSqlValueLiteral literal = TqmSqlValueLiteral::Of(*aValue, p.CurTokenPtr());
    if (!literal)
    {
        aItem.SetSimplex(aValue);
        return;
    }
    TqmSqlNode::FreeNode(aValue);
    aItem.SetLiteral(literal);
    // The codes of the value lie between the position noted before it was built and the current
    // one. They are copied, because the entry stays in use after this parser has gone on.
    const std::vector<int32_t> codes(p.Parser().Codes().begin() + aCodeStart,
                                     p.Parser().Codes().begin() + p.Parser().CodePosition());
    for (const TLoneLiteralShape& shape : tLoneLiteralShapes)
        if (shape.Codes == codes) return;
    // When the list is full, nothing is replaced and the new shape is not learnt. The item has
    // received its literal by then, so just the shortcut is lost: later values of that shape are
    // built as expressions first.
    if (tLoneLiteralShapes.size() < qmLoneLiteralShapes)
        tLoneLiteralShapes.push_back(
            {codes, p.Parser().TokenPosition() - aTokenStart, literal.Kind, literal.Minus});
}

} // namespace

// InsertStatement = INSERT INTO Name [ "." Name ]
//                   ( DEFAULT VALUES | [ "(" ColumnNameList ")" ] ( ValuesClause | QueryExpression ) )
// ValuesClause = VALUES "(" ValueList ")" { "," "(" ValueList ")" }
// ValueList = ValueItem { "," ValueItem }; ValueItem = DEFAULT | NULL | ValueExpression
template <class P> bool TqmSqlGrammar::InsertStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlINSERT> insert;
    auto comma = [&] { return p.Token(tkComma); };
    auto valueItem = [&](TqmSqlValueList* aRow)
    {
        // The item is created under the owner of the row and not under the row. In the recognising
        // pass there is no row, and the test keeps the nil pointer from being used.
        TqmSqlNode* rows = aRow ? aRow->ListOwner() : nullptr;
        TqmSqlNodeHold<TqmSqlValueItem> item;
        if constexpr (P::Builds) item.reset(qmNew<TqmSqlValueItem>(rows));
        // A written NULL leaves no mark of its own: the item gets neither a value nor a literal,
        // and FDefault below becomes false. DEFAULT is form 0 and sets FDefault.
        int32_t form = p.Choice([&] { return p.Token(tkDEFAULT); }, [&] { return p.Token(tkNULL); },
                                [&]
                                {
                                    int32_t codeStart = 0, tokenStart = 0;
                                    if constexpr (P::Builds)
                                    {
                                        // A known literal is tried before any expression node is
                                        // made. On success its codes and tokens have been stepped
                                        // over, so ValueExpression must not be called for it as
                                        // well.
                                        if (TakeKnownLiteral(p, *item.get())) return true;
                                        // Both positions are noted before ValueExpression moves
                                        // them; TakeValue needs them to cut out the codes and
                                        // count the tokens of exactly this value.
                                        codeStart = p.Parser().CodePosition();
                                        tokenStart = p.Parser().TokenPosition();
                                    }
                                    TqmSqlSimpleExpression* value = nullptr;
                                    if (!ValueExpression(p, item.get(), value)) return false;
                                    if constexpr (P::Builds)
                                        TakeValue(p, *item.get(), value, codeStart, tokenStart);
                                    return true;
                                });
        if (form < 0) return false;
        if constexpr (P::Builds)
        {
            item->FDefault = form == 0;
            aRow->Add(item.release());
        }
        return true;
    };
    auto valuesClause = [&]
    {
        // The row lambda uses this variable by reference. It is nil while the lambda is defined
        // and gets the list once VALUES has been read, before the first row is built.
        TqmSqlValueListList* rows = nullptr;
        auto row = [&]
        {
            TqmSqlNodeHold<TqmSqlValueList> values;
            if constexpr (P::Builds)
            {
                values.reset(qmNew<TqmSqlValueList>(rows));
                // Rows have as many values as the first; a first row of a typical table's width grows
                // in one step instead of five.
                values->Reserve(rows->Count() ? rows->GetRow(0)->Count() : 16);
            }
            if (!p.Sequence(
                    [&]
                    {
                        return p.Token(tkLeftParen) &&
                               p.List([&] { return valueItem(values.get()); }, comma) &&
                               p.Token(tkRightParen);
                    }))
                return false;
            // A row is added after its closing parenthesis was read; until then the hold owns it
            // and its items.
            if constexpr (P::Builds) rows->Add(values.release());
            return true;
        };
        return p.Sequence(
            [&]
            {
                if (!p.Token(tkVALUES)) return false;
                if constexpr (P::Builds)
                    rows = insert->FValueListList = qmNew<TqmSqlValueListList>(insert.get());
                return p.List(row, comma);
            });
    };
    return p.Sequence(
        [&]
        {
            PTokenRecord database = nullptr, table = nullptr;
            if (!(p.Token(tkINSERT) && p.Token(tkINTO) && QualifiedName(p, database, table))) return false;
            if constexpr (P::Builds)
            {
                // The statement is made before the choice because the column names, the rows and
                // the query all need it as their parent.
                insert.reset(qmNew<TqmSqlINSERT>(aParent));
                insert->FTableName.SetToken(table);
                insert->FDatabaseName.SetToken(database);
            }
            int32_t form = p.Choice(
                [&]
                {
                    if (!p.Sequence([&] { return p.Token(tkDEFAULT) && p.Token(tkVALUES); })) return false;
                    if constexpr (P::Builds) insert->FDefaultValues = true;
                    return true;
                },
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlNodeList* columns = nullptr;
                            // The column list is read once for both kinds of source, so "INSERT
                            // INTO t (a, b)" may be followed by VALUES or by a query. Without a
                            // list columns is nil.
                            OptionalColumnNames(p, insert.get(), columns);
                            if constexpr (P::Builds) insert->FInsertColumnList = columns;
                            return p.Choice(valuesClause,
                                            [&]
                                            {
                                                TqmSqlTableExp* query = nullptr;
                                                if (!QueryExpression(p, insert.get(), query)) return false;
                                                if constexpr (P::Builds) insert->FTableExp = query;
                                                return true;
                                            }) >= 0;
                        });
                });
            if (form < 0) return false;
            // After a merge the production succeeds with a nil node, and a caller must accept that
            // as a statement that is already covered. The hold still owns the emptied INSERT in
            // that case and frees it on return.
            if constexpr (P::Builds)
                aNode = MergeIntoPrevious(*insert.get(), aParent) ? nullptr : insert.release();
            return true;
        });
}

// UpdateStatement = UPDATE TableReference SET UpdateAssignment { "," UpdateAssignment } [ WHERE Condition ]
// UpdateAssignment = Name [ "." Name ] "=" ( NULL | ValueExpression | DEFAULT ); a qualifier is dropped.
template <class P> bool TqmSqlGrammar::UpdateStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlUPDATE> update;
    auto assignment = [&]
    {
        // Every assignment has its own hold, so an error in a later one frees just the unfinished
        // item here, while the finished ones are freed with the statement.
        TqmSqlNodeHold<TqmSqlUpdateItem> item;
        return p.Sequence(
            [&]
            {
                PTokenRecord qualifier = nullptr, column = nullptr;
                if (!(QualifiedName(p, qualifier, column) && p.Token(tkEqual))) return false;
                if constexpr (P::Builds)
                {
                    item.reset(qmNew<TqmSqlUpdateItem>(update.get()));
                    item->FColumnName.SetToken(column);
                }
                // The index separates the two forms without an expression. DEFAULT is 2 and sets
                // FDefault; NULL is 0 and leaves both FDefault false and FSimplex unassigned. For
                // "SET t.a = 5" the item gets the column a and the expression 5.
                int32_t form = p.Choice([&] { return p.Token(tkNULL); },
                                        [&]
                                        {
                                            TqmSqlSimpleExpression* value = nullptr;
                                            if (!ValueExpression(p, item.get(), value)) return false;
                                            if constexpr (P::Builds) item->FSimplex = value;
                                            return true;
                                        },
                                        [&] { return p.Token(tkDEFAULT); });
                if (form < 0) return false;
                if constexpr (P::Builds)
                {
                    item->FDefault = form == 2;
                    update->FUpdateList->Add(item.release());
                }
                return true;
            });
    };
    return p.Sequence(
        [&]
        {
            if (!p.Token(tkUPDATE)) return false;
            if constexpr (P::Builds) update.reset(qmNew<TqmSqlUPDATE>(aParent));
            TqmSqlTableRef* table = nullptr;
            // The target is read as a table reference, so it may carry a database name and a
            // correlation name. The statement has to exist by now, as it is the parent of the
            // reference.
            if (!TableReference(p, update.get(), table)) return false;
            if constexpr (P::Builds) update->FTableRef = table;
            if (!p.Token(tkSET)) return false;
            // The list must be made before the first assignment, because the lambda adds each
            // finished item to it through the statement.
            if constexpr (P::Builds) update->FUpdateList = qmNew<TqmSqlUpdateList>(update.get());
            if (!p.List(assignment, [&] { return p.Token(tkComma); })) return false;
            // Without a WHERE clause FCondExpWhere is not assigned, and the statement is accepted
            // all the same.
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlCondExp* where = nullptr;
                            if (!(p.Token(tkWHERE) && Condition(p, update.get(), where))) return false;
                            if constexpr (P::Builds) update->FCondExpWhere = where;
                            return true;
                        });
                });
            if constexpr (P::Builds) aNode = update.release();
            return true;
        });
}

// DeleteStatement = DELETE FROM TableReference [ WHERE Condition ]
template <class P> bool TqmSqlGrammar::DeleteStatement(P& p, TqmSqlNode* aParent, TqmSqlRootNode*& aNode)
{
    TqmSqlNodeHold<TqmSqlDELETE> remove;
    return p.Sequence(
        [&]
        {
            // Both keywords are read before the node is made, so FROM cannot be left out. The rest
            // runs as in UpdateStatement: the table reference first, then the optional condition,
            // both built under the statement.
            if (!(p.Token(tkDELETE) && p.Token(tkFROM))) return false;
            if constexpr (P::Builds) remove.reset(qmNew<TqmSqlDELETE>(aParent));
            TqmSqlTableRef* table = nullptr;
            if (!TableReference(p, remove.get(), table)) return false;
            if constexpr (P::Builds) remove->FTableRef = table;
            p.Option(
                [&]
                {
                    return p.Sequence(
                        [&]
                        {
                            TqmSqlCondExp* where = nullptr;
                            if (!(p.Token(tkWHERE) && Condition(p, remove.get(), where))) return false;
                            if constexpr (P::Builds) remove->FCondExpWhere = where;
                            return true;
                        });
                });
            if constexpr (P::Builds) aNode = remove.release();
            return true;
        });
}

// The definitions above are templates in a source file, so another file can link only to the
// instances made here. A production called from elsewhere needs its own line, with its parameter
// types after the pass exactly as declared. Those not listed, such as SetTerm or JoinClause, are
// instantiated through their callers in this file.
QM_SQL_PRODUCTION(QueryExpression, TqmSqlNode*, TqmSqlTableExp*&)
QM_SQL_PRODUCTION(QuerySpecification, TqmSqlNode*, TqmSqlSELECT*&)
QM_SQL_PRODUCTION(CollationClause, TqmSqlNode*, TqmSqlCollation&)
QM_SQL_PRODUCTION(CompareOptions, TqmSqlCompareFlags*)
QM_SQL_PRODUCTION(SortOptions, TqmSqlNode*, TqmSqlSortOptions&)
QM_SQL_PRODUCTION(InsertStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(UpdateStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(DeleteStatement, TqmSqlNode*, TqmSqlRootNode*&)
QM_SQL_PRODUCTION(ColumnNameList, TqmSqlNode*, TqmSqlNodeList*&)
QM_SQL_PRODUCTION(OptionalColumnNames, TqmSqlNode*, TqmSqlNodeList*&)

} // namespace qm
