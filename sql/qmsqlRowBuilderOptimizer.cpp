// The access-path optimizer of the row builder. For every OR term of the join condition it decides
// in which order the source tables are nested and which index each inner table is read through: the
// term's factors that compare an indexed column with a value (a constant, a parameter, or a column of
// a table already placed outside) become key relations, ranked by how tightly they bound the index.
// Tables with exactly one usable relation are placed first, then those with several; what is left
// becomes the outermost loops. The result, the term's ordered list, persists with the condition.

#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

namespace
{

// Of the operators UsableOperator accepts, these four bound an index on one side only, so two of
// them on the same column can share one segment, as with x > 5 and x < 9. Equality, a prefix and
// an IN list never ask for a second bound.
bool IsBoundOperator(TqmSqlRelOp aOp)
{
    return aOp == roL || aOp == roLE || aOp == roG || aOp == roGE;
}

// A key column that orders texts case-sensitively under a locale cannot serve an interval.
bool RangeUnsafe(const TqmSqlIndexSegmentInfo& aSegment)
{
    // All three parts must hold: a key that ignores case, or a text key without a locale, is not
    // refused here. The test is made for the second and later segments of an index, when the
    // relation found there is not an equality.
    return aSegment.IsTextKey && !aSegment.IgnoreCase && aSegment.siLocale;
}

// Whether the key serves the relation aOp, of the column itself (aSameCase) or of its UPPER or LOWER.
// The texts that begin with a prefix lie together only in code-unit order: a collation puts others
// among them ("ABC" in full width between "abc" and "abc " in most locales), so a prefix range on a
// collated key would stop short of matching rows. A collated key ignoring case folds the case, which
// is not the locale's case mapping: UPPER makes "I" of both "i" and the dotless "\u0131", which the
// folding keeps apart, so such a key would miss rows of an UPPER or LOWER relation.
bool SegmentServes(TqmSqlFieldProxy* aField, const TqmSqlIndexSegmentInfo& aSegment, TqmSqlRelOp aOp,
                   bool aSameCase)
{
    const TqmFieldType type = aField->GetType();
    // A locale descriptor whose Locale() is 0 counts as not collated. Such a key passes both
    // collation tests below, so it may still serve prefixes and UPPER or LOWER relations if
    // KeyOrderServes agrees.
    const bool collated = FieldTypeIsText(type) && aSegment.siLocale && aSegment.siLocale->Locale() != 0;
    if (collated && (aOp == roBeginsWith || !aSameCase)) return false;
    // Keys of 8-bit text hold it in the locale's own code page: text of a column stored in another
    // one may lose characters there ('?'), and keys that compare equal or in order no longer tell
    // how the texts compare.
    if (collated && type != qmtWideChar && type != qmtWideString && aField->GetCodepage() != 0 &&
        aField->GetCodepage() != aSegment.siLocale->CompareCodepage())
        return false;
    // The flag separates operators that look for given values or a given prefix from the four
    // bounds, which rely on the order of the keys over a whole interval. An IN list and a prefix
    // are grouped with equality here.
    return KeyOrderServes(aField, aSegment, aOp == roEQ || aOp == roInList || aOp == roBeginsWith);
}

// Used for log lines only: a relation may come back without an argument node, and it then prints
// as empty text.
std::u16string ArgText(TqmSqlNode* aNode)
{
    return aNode ? aNode->ToString() : std::u16string();
}

// A key relation of aFactor on index aName, its segments in aSegments; nullptr when the index has none.
TqmSqlKeyRelation* NewKeyRelation(TqmSqlTableProxy* aTable, const std::u16string& aName,
                                  TqmSqlCondFactor* aFactor, int32_t aDepIndex,
                                  TqmSqlIndexSegmentInfoArray& aSegments)
{
    TqmIndexDups dups{};
    bool filtered = false;
    int32_t fieldCount = 0;
    std::u16string constraint;
    aTable->GetIndexProperties(aName, dups, filtered, fieldCount, aSegments, constraint);
    if (aSegments.empty()) return nullptr;
    auto* relation = new TqmSqlKeyRelation;
    relation->FCondF = aFactor;
    // Every duplicates setting other than idAll counts as unique. The field count on the next line
    // is that of the whole index, not of the segments bound so far: those are added by the caller
    // through AddSegment, and IsBetterKeyRelation compares both numbers.
    relation->FRelationKeyIsUnique = dups != idAll;
    relation->FRelationKeyFieldCount = int32_t(aSegments.size());
    relation->FIndexName = aName;
    relation->FDepIndex = aDepIndex;
    return relation;
}

// Fills the first relation of a segment. The fields ending in B, which hold a second bound on the
// same column, are left to the two build methods, since only they know whether a second factor was
// found.
void DescribeSegment(TqmSqlKeyRelationSegmentData& aSegment, TqmSqlFieldProxy* aField, TqmSqlRelOp aOp,
                     TqmSqlNode* aArg, bool aSameCase, bool aNullTest, const TqmSqlIndexSegmentInfo& aInfo)
{
    aSegment.RelationField = aField;
    aSegment.RelationOperator = aOp;
    aSegment.ArgExpression = aArg;
    aSegment.IsNullTest = aNullTest;
    aSegment.SameCase = aSameCase;
    aSegment.RelationKeyIsCaseInsensitive = aInfo.IgnoreCase;
    aSegment.RelationKeyFieldIsAlpha = FieldTypeIsText(aField->GetType());
    aSegment.RelationKeyIndexAsc = aInfo.Ascending;
}

} // namespace

// Both FindKeyRelations and FindSegmentRelation pass their candidates through this test, so an
// operator added here must also be handled by SegmentServes and by both build methods. A factor
// that leaves the operator at roNone is refused by the default case.
bool TqmSqlRowBuilder::UsableOperator(TqmSqlRelOp aOp)
{
    switch (aOp)
    {
    case roEQ:
    case roLE:
    case roL:
    case roG:
    case roGE:
    case roBeginsWith:
    case roInList:
        return true;
    default:
        return false;
    }
}

std::vector<std::u16string> TqmSqlRowBuilder::IndexesForRelation(TqmSqlTableProxy* Table,
                                                                 TqmSqlFieldProxy* Field, TqmSqlRelOp Op,
                                                                 TqmSqlNode* Argument, bool SameCase)
{
    // An IN list is not a TqmSqlSimpleExpression, so the cast yields nullptr and the null literal
    // flag passed to IndexesOnField is false for it.
    auto* value = dynamic_cast<TqmSqlSimpleExpression*>(Argument);
    std::vector<std::u16string> indexes;
    Table->IndexesOnField(Field, !SameCase, value && value->IsNullLiteral(), Op != roEQ, indexes);
    std::erase_if(indexes,
                  [&](const std::u16string& aName)
                  {
                      TqmIndexDups dups{};
                      bool filtered = false;
                      int32_t fieldCount = 0;
                      TqmSqlIndexSegmentInfoArray segments;
                      std::u16string constraint;
                      Table->GetIndexProperties(aName, dups, filtered, fieldCount, segments, constraint);
                      // Only the leading segment is tested, because the relation at hand always
                      // becomes segment 0. BuildEqualKeyRelations tests the later segments itself
                      // as it reaches them. An index that reports no segments is dropped, which
                      // lets NewKeyRelation's callers read segments[0].
                      return segments.empty() || !SegmentServes(Field, segments[0], Op, SameCase);
                  });
    return indexes;
}

// A node that is neither an expression nor an expression list, or is null, reports no dependency.
// This is why FindSegmentRelation refuses other kinds of node before it relies on the answer.
bool ExprDependsOn(TqmSqlNode* Node, TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Node))
        return expression->DependsOn(Context, Table);
    if (auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(Node)) return list->DependsOn(Context, Table);
    return false;
}

// A list is static only if each of its expressions is, so one column among constants makes the
// whole list depend on a row. An empty list counts as static. Any answer other than hsvYes counts
// as not static.
bool IsStaticArgument(TqmSqlNode* Node, TqmSqlContext* Context)
{
    if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Node))
        return expression->HasStaticValue(Context) == hsvYes;
    if (auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(Node))
    {
        for (int32_t i = 0; i < list->Count(); ++i)
            if (list->GetExpression(i)->HasStaticValue(Context) != hsvYes) return false;
        return true;
    }
    return false;
}

void TqmSqlRowBuilder::Optimize(bool UseIndex, TqmSqlContext* Context)
{
    // The flag is set on the last line of the method, so a call that ends in an exception does not
    // count and the next one starts again. It is also set when the condition below skips all the
    // work, for example because UseIndex is false.
    if (OptimizeCalled) return;
    fRelationsCopied = false;
    fFullyOptimized = false;
    WasOptimized = false;
    fOrderedByCost = false;
    if (FJoinCondition && UseIndex && FSources.Count() > 0 && !FJoinCondition->GetContainsPrimary())
    {
        LogNormal(u"");
        LogNormal(u"Analyzing relation " + FJoinCondition->ToString() + u";");
        LogVerbose(u"");
        LogVerbose(u"Scanning for indexed relations");
        Indent();
        if (NormalLogging()) LogIndexDump();
        const int32_t n = FJoinCondition->CondTermCount();
        // Starts as true and is cleared by the first term that OrderByCost declines, so it stays
        // true only if every term was ordered by cost. With no terms it is false. IsFullyOptimized
        // relies on this before it excuses the outermost table.
        fOrderedByCost = n > 0;
        for (int32_t i = 0; i < n; ++i)
        {
            TqmSqlCondTerm* term = FJoinCondition->GetCondTerm(i);
            LogVerbose(std::u16string(60, u'-'));
            LogVerbose(Format(u"Relation term %d of %d : ", {i + 1, n}) + term->ToString());
            Indent();
            // The list is attached to the term while still empty because FindKeyRelations and
            // FindSegmentRelation reach it through Term->OrderedSources() and consult it as it
            // grows. It runs from the innermost loop to the outermost.
            auto* ordered = qmNew<TqmSqlRowRangeList>(this);
            term->SetOrderedSources(ordered);
            bool byCost = false;
            // The result and byCost answer different questions: the result says whether the two
            // heuristic passes are skipped for this term, byCost whether the term counts towards
            // WasOptimized.
            if (OrderByCost(Context, term, byCost))
            {
                if (byCost) WasOptimized = true;
            }
            else
            {
                fOrderedByCost = false;
                TqmSqlRowRangeList remaining;
                remaining.Assign(FSources);
                LogVerbose(u"");
                LogVerbose(u"Looking for relations with exactly one possible index solution");
                // Both passes share the list of remaining tables and the ordered list, so the
                // second starts from what the first placed. Taking the tables with a single choice
                // first keeps a table that has alternatives from settling the nesting too early.
                if (FindKeyRelations(Context, remaining, false, term)) WasOptimized = true;
                LogOrderedList(u"Ordered list (inner to outer) after single-solution relations:", ordered);
                LogVerbose(u"");
                LogVerbose(u"Looking for relations with more than one possible index solution");
                if (FindKeyRelations(Context, remaining, true, term)) WasOptimized = true;
                LogOrderedList(u"Ordered list (inner to outer) after multiple-solution relations:", ordered);
                // The first remaining source becomes the outermost loop.
                while (remaining.Count() > 0)
                {
                    // Taking from the end keeps the source order from outside to inside. With A, B
                    // and C left, C is added first, then B, then A; the list runs inner to outer,
                    // so A ends as the outermost loop and C lies nearest to the tables already
                    // placed.
                    TqmSqlRowRange* range = remaining.Delete(remaining.Count() - 1);
                    // A relation left on an unplaced table may read tables placed inside it.
                    range->SetKeyRelation(nullptr);
                    ordered->Add(range);
                }
            }
            if (NormalLogging())
            {
                LogNormal(u"");
                LogNormal(u"Using access path:");
                LogNormal(u"");
                int32_t depth = 0;
                // The walk goes from the last entry to the first, so the log shows the outermost
                // loop first and each inner table one step further in. depth counts the indents so
                // that the loop below can undo exactly as many.
                for (int32_t r = ordered->Count() - 1; r >= 0; --r, ++depth)
                {
                    Indent();
                    TqmSqlRowRange* range = ordered->GetItem(r);
                    LogNormal(u"Table:" + TableDisplayName(range->Table()) +
                              Format(u" (Estimated records: %d)", {range->fEstimatedRangeCount}));
                    if (range->KeyRelation())
                        LogKeyRelationNormal(range->KeyRelation());
                    else
                        LogNormal(u"no relation");
                    LogNormal(u"");
                }
                for (; depth > 0; --depth)
                    Outdent();
                LogNormal(std::u16string(60, u'-'));
            }
            Outdent();
        }
        Outdent();
    }
    OptimizeCalled = true;
}

// Each round works out the best relation of every remaining table anew, moves one table to the
// ordered list and repeats, because placing a table changes which arguments and factors the others
// may use. Remaining shrinks by one each round, so the loop ends. The result is true if at least
// one table was placed.
bool TqmSqlRowBuilder::FindKeyRelations(TqmSqlContext* Context, TqmSqlRowRangeList& Remaining,
                                        bool AcceptSeveral, TqmSqlCondTerm* Term)
{
    TqmSqlRowRangeList* ordered = Term->OrderedSources();
    bool progress = false;
    for (;;)
    {
        for (int32_t r = 0; r < Remaining.Count(); ++r)
        {
            TqmSqlRowRange* range = Remaining.GetItem(r);
            TqmSqlTableProxy* table = range->Table();
            range->FRelations = 0;
            TqmSqlKeyRelation* best = nullptr;
            LogVerbose(u"Looking for relations on " + TableDisplayName(table));
            Indent();
            if (table->GetIndexCount() == 0)
                LogVerbose(u"table has no indices");
            else
                try
                {
                    for (int32_t f = 0; f < Term->CondFactorCount(); ++f)
                    {
                        TqmSqlCondFactor* factor = Term->GetCondFactor(f);
                        // A factor that already drives a placed table cannot drive a second one.
                        // For t1.a = t2.b, once t1 is read through an index on a, the same factor
                        // is no longer offered as a way into t2.
                        if (ordered->RelationUsed(factor)) continue;
                        factor->ForceCheckIfStatic(Context);
                        TqmSqlFieldProxy* field = nullptr;
                        TqmSqlRelOp op = roNone;
                        TqmSqlNode* argument = nullptr;
                        bool sameCase = false, nullTest = false;
                        if (!factor->IsRelationTo(Context, table, field, op, argument, sameCase, nullTest,
                                                  true) ||
                            !field || !UsableOperator(op))
                            continue;
                        // Every relation to such a table is passed over, so its FRelations stays 0
                        // and neither pass can choose it. Optimize then places it with the
                        // leftover tables, without a key relation.
                        if (range->FOuter)
                        {
                            LogVerbose(factor->ToString() + u" is a relation to " + TableDisplayName(table) +
                                       u". Arg expression:" + ArgText(argument));
                            LogVerbose(
                                u"but using would violate the outer join, so we can't use it. Skipped.");
                            continue;
                        }
                        // A value side read from the same table is not known before the table is positioned.
                        if (ExprDependsOn(argument, Context, table)) continue;
                        // The loop does not stop at the first hit, so the outermost placed table
                        // that the argument reads is the one recorded. A value of -1 means that it
                        // reads no placed table: it may be constant or come from a table still to
                        // be placed further out.
                        int32_t dependency = -1;
                        for (int32_t p = 0; p < ordered->Count(); ++p)
                            if (ExprDependsOn(argument, Context, ordered->GetItem(p)->Table()))
                                dependency = p;
                        if (dependency < 0)
                            LogVerbose(u"No deeper dependency found on " + ArgText(argument));
                        else
                        {
                            // A table whose value comes from a placed table must be nested inside
                            // it, which is impossible if a placed table already takes its own
                            // value from this one. Say t1 was placed through t1.a = t2.b: for t2.c
                            // = t1.d the argument reads t1 at position 0, but t1 waits for t2, so
                            // the relation is skipped.
                            const int32_t location = ordered->DependencyExists(Context, table);
                            LogVerbose(u"Deeper dependency found:" + ArgText(argument) + u" : " +
                                       TableDisplayName(ordered->GetItem(dependency)->Table()) +
                                       Format(u" Position:%d Location of dependency in ordered list:%d",
                                              {dependency, location}));
                            if (location >= 0)
                            {
                                LogVerbose(u"Can't use this - something else depends on it");
                                continue;
                            }
                        }
                        std::vector<std::u16string> indexes =
                            IndexesForRelation(table, field, op, argument, sameCase);
                        if (indexes.empty())
                        {
                            LogVerbose(u"none found");
                            continue;
                        }
                        if (VerboseLogging())
                        {
                            LogVerbose(Format(u"%d found", {int32_t(indexes.size())}));
                            for (const std::u16string& name : indexes)
                            {
                                TqmIndexDups dups{};
                                bool filtered = false;
                                int32_t fieldCount = 0;
                                TqmSqlIndexSegmentInfoArray segments;
                                std::u16string constraint;
                                table->GetIndexProperties(name, dups, filtered, fieldCount, segments,
                                                          constraint);
                                std::u16string columns;
                                for (const TqmSqlIndexSegmentInfo& segment : segments)
                                    columns += (columns.empty() ? u"" : u", ") +
                                               table->FieldC(segment.FieldNo)->Name();
                                LogVerbose(Format(u"Index#%d: Dups?:%d Segments:%d",
                                                  {table->GetIndexIndex(name), int32_t(dups),
                                                   int32_t(segments.size())}) +
                                           u"(" + columns + u")");
                            }
                        }
                        // An equality fixes the first column, so rows under it are still ordered
                        // by the next one and further segments can narrow the range. Under any
                        // other operator, IN lists included, only the first segment is used.
                        if (op == roEQ)
                            best = BuildEqualKeyRelations(Context, best, table, Term, factor, field, argument,
                                                          sameCase, nullTest, dependency, indexes);
                        else
                            best = BuildRangeKeyRelations(Context, best, table, Term, factor, field, op,
                                                          argument, sameCase, dependency, indexes);
                        // Counts factors, not indexes: one factor served by three indexes adds 1.
                        // An interval such as x > 5 and x < 9 adds 2, since each bound is visited
                        // as a factor of its own, so its table is left to the pass that accepts
                        // several.
                        ++range->FRelations;
                    }
                }
                catch (...)
                {
                    delete best; // a condition of types that do not compare raises while being read
                    throw;
                }
            // Set even when best is null, so that a relation found in an earlier round, whose
            // dependency position was taken from a shorter ordered list, does not survive.
            range->SetKeyRelation(best);
            Outdent();
        }
        LogVerbose(std::u16string(32, u'-'));
        LogVerbose(u"Comparing key relations (if any)");
        TqmSqlRowRange* chosen = nullptr;
        int32_t chosenIndex = -1;
        for (int32_t r = 0; r < Remaining.Count(); ++r)
        {
            TqmSqlRowRange* range = Remaining.GetItem(r);
            // The strict pass skips tables with no usable factor and those with two or more; the
            // later pass skips only those with none.
            if (AcceptSeveral ? range->FRelations < 1 : range->FRelations != 1) continue;
            LogVerbose(TableDisplayName(range->Table()) +
                       Format(u" number of relations:%d", {range->FRelations}));
            if (IsBetterSource(Context, range, chosen))
            {
                chosen = range;
                chosenIndex = r;
            }
        }
        // The pass ends when no table qualifies, and also when the chosen one has no relation,
        // which can happen if its factors were counted but no index yielded a relation.
        if (!chosen || !chosen->KeyRelation()) break;
        Remaining.Delete(chosenIndex);
        // A table whose argument reads no placed table goes to the outer end of the list. One that
        // does read a placed table has to run inside it, where that row is already positioned, and
        // is therefore inserted instead of added.
        if (chosen->KeyRelation()->FDepIndex == -1)
            ordered->Add(chosen);
        else
            ordered->Insert(chosen);
        // The tables not chosen get new relations in the next round. Until then their old ones
        // must not name a factor, as that factor may now belong to the table just placed.
        for (int32_t r = 0; r < Remaining.Count(); ++r)
            if (TqmSqlKeyRelation* relation = Remaining.GetItem(r)->KeyRelation()) relation->FCondF = nullptr;
        LogOrderedList(u"Ordered list so far(inner to outer):", ordered);
        progress = true;
    }
    return progress;
}

// Builds one relation per index and extends it column by column while equalities hold. For an
// index on (a, b, c) with a = 1, b > 5, b < 9 and c = 2, segment a takes 1, segment b takes both
// bounds, and the loop stops there: c is not in order across different values of b. With b = 3
// instead, c would be bound as well.
TqmSqlKeyRelation* TqmSqlRowBuilder::BuildEqualKeyRelations(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                                            TqmSqlTableProxy* Table, TqmSqlCondTerm* Term,
                                                            TqmSqlCondFactor* Factor, TqmSqlFieldProxy* Field,
                                                            TqmSqlNode* Arg, bool SameCase, bool IsNullTest,
                                                            int32_t DepIndex,
                                                            const std::vector<std::u16string>& IndexNames)
{
    for (const std::u16string& name : IndexNames)
    {
        TqmSqlIndexSegmentInfoArray segments;
        // Held until ranked: finding a further segment may raise a type error.
        std::unique_ptr<TqmSqlKeyRelation> relation(NewKeyRelation(Table, name, Factor, DepIndex, segments));
        if (!relation) continue;
        DescribeSegment(relation->AddSegment(), Field, roEQ, Arg, SameCase, IsNullTest, segments[0]);
        for (size_t i = 1; i < segments.size(); ++i)
        {
            TqmSqlFieldProxy* segmentField = Table->FieldC(segments[i].FieldNo);
            TqmSqlRelOp op = roNone;
            TqmSqlNode* argument = nullptr;
            bool sameCase = false, nullTest = false;
            TqmSqlCondFactor* found = FindSegmentRelation(Context, Term, segmentField, Table, Factor, nullptr,
                                                          op, argument, sameCase, nullTest);
            // A gap ends the chain, since a later column is ordered only within equal values of
            // those before it. An IN list is accepted on the first segment only, and an UPPER or
            // LOWER relation needs a key that ignores case.
            if (!found || op == roInList || (!sameCase && !segments[i].IgnoreCase)) break;
            if (op != roEQ && RangeUnsafe(segments[i])) break;
            if (!SegmentServes(segmentField, segments[i], op, sameCase)) break;
            TqmSqlKeyRelationSegmentData& segment = relation->AddSegment();
            DescribeSegment(segment, segmentField, op, argument, sameCase, nullTest, segments[i]);
            // An equality keeps the chain going; whatever lies below this line applies to the last
            // segment of the relation.
            if (op == roEQ) continue;
            TqmSqlRelOp opB = roNone;
            TqmSqlNode* argumentB = nullptr;
            bool sameCaseB = false, nullTestB = false;
            // A prefix already describes both ends of its range, so only a single bound looks for
            // a partner. The factor just found is excluded as well, or the search would return it
            // again.
            if (IsBoundOperator(op))
                if (TqmSqlCondFactor* second =
                        FindSegmentRelation(Context, Term, segmentField, Table, Factor, found, opB, argumentB,
                                            sameCaseB, nullTestB);
                    second && IsBoundOperator(opB))
                {
                    segment.RelationB = second;
                    segment.RelationOperatorB = opB;
                    segment.ArgExpressionB = argumentB;
                    segment.SameCaseB = sameCaseB;
                    segment.IsNullTest = nullTestB;
                }
            break;
        }
        // release() hands the new relation to RankKeyRelation, which keeps one of the two
        // relations, deletes the other and returns the survivor. Best must therefore be replaced
        // by the result each time, never used with its old value.
        Best = RankKeyRelation(Context, Best, relation.release(), false);
    }
    return Best;
}

// Unlike the equality case, each relation here has exactly one segment, with a second bound on the
// same column if the term holds one. Starting from x > 5 in a term that also has x < 9, the
// segment carries both.
TqmSqlKeyRelation* TqmSqlRowBuilder::BuildRangeKeyRelations(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                                            TqmSqlTableProxy* Table, TqmSqlCondTerm* Term,
                                                            TqmSqlCondFactor* Factor, TqmSqlFieldProxy* Field,
                                                            TqmSqlRelOp Op, TqmSqlNode* Arg, bool SameCase,
                                                            int32_t DepIndex,
                                                            const std::vector<std::u16string>& IndexNames)
{
    for (const std::u16string& name : IndexNames)
    {
        TqmSqlIndexSegmentInfoArray segments;
        // Held until ranked: finding a further segment may raise a type error.
        std::unique_ptr<TqmSqlKeyRelation> relation(NewKeyRelation(Table, name, Factor, DepIndex, segments));
        if (!relation) continue;
        TqmSqlKeyRelationSegmentData& segment = relation->AddSegment();
        DescribeSegment(segment, Field, Op, Arg, SameCase, false, segments[0]);
        TqmSqlRelOp opB = roNone;
        TqmSqlNode* argumentB = nullptr;
        bool sameCaseB = false, nullTestB = false;
        if (IsBoundOperator(Op))
            if (TqmSqlCondFactor* second = FindSegmentRelation(Context, Term, Field, Table, Factor, nullptr,
                                                               opB, argumentB, sameCaseB, nullTestB);
                second && IsBoundOperator(opB))
            {
                segment.RelationB = second;
                segment.RelationOperatorB = opB;
                segment.ArgExpressionB = argumentB;
                segment.SameCaseB = sameCaseB;
            }
        Best = RankKeyRelation(Context, Best, relation.release(), true);
    }
    return Best;
}

// Takes over New and, when New wins, also frees Best, so the caller may go on with the returned
// pointer only. The first relation offered wins without a comparison. aRangeStyle changes the
// layout of the log and not the choice.
TqmSqlKeyRelation* TqmSqlRowBuilder::RankKeyRelation(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                                     TqmSqlKeyRelation* New, bool aRangeStyle)
{
    if (!Best)
    {
        if (!aRangeStyle)
        {
            LogKeyRelationVerbose(New);
            LogVerbose(u"");
        }
        LogVerbose(u"Initial key relation");
        LogKeyRelationVerbose(New);
        return New;
    }
    LogVerbose(u"Comparing key relations");
    Indent();
    LogKeyRelationVerbose(Best);
    LogKeyRelationVerbose(New);
    bool better = false;
    try
    {
        better = IsBetterKeyRelation(Context, New, Best);
    }
    catch (...)
    {
        delete New; // Best stays the caller's
        throw;
    }
    if (better)
    {
        if (!aRangeStyle) LogVerbose(u"");
        // The reason is logged from both relations, so this has to come before Best is deleted.
        if (aRangeStyle) LogBetterReason(New, Best);
        LogVerbose(u"New best key relation");
        if (!aRangeStyle) LogBetterReason(New, Best);
        LogKeyRelationVerbose(New);
        delete Best;
        Best = New;
    }
    else
        delete New;
    Outdent();
    return Best;
}

// Returns the first factor in term order that relates Field to a value usable now, or nullptr. The
// output arguments are written only on success. The two exclusions keep a factor from being bound
// twice within one relation.
TqmSqlCondFactor* TqmSqlRowBuilder::FindSegmentRelation(TqmSqlContext* Context, TqmSqlCondTerm* Term,
                                                        TqmSqlFieldProxy* Field, TqmSqlTableProxy* Table,
                                                        TqmSqlCondFactor* Exclude1,
                                                        TqmSqlCondFactor* Exclude2, TqmSqlRelOp& Op,
                                                        TqmSqlNode*& ArgExpression, bool& SameCase,
                                                        bool& IsNullTest)
{
    TqmSqlRowRangeList* ordered = Term->OrderedSources();
    for (int32_t f = 0; f < Term->CondFactorCount(); ++f)
    {
        TqmSqlCondFactor* factor = Term->GetCondFactor(f);
        // While fUnplaced is set, the ordered list is not consulted: a used factor is not skipped,
        // and the dependency test further down runs over the tables in fUnplaced instead of the
        // placed ones.
        if (factor == Exclude1 || factor == Exclude2 ||
            (!fUnplaced && ordered && ordered->RelationUsed(factor)))
            continue;
        TqmSqlFieldProxy* field = nullptr;
        TqmSqlRelOp op = roNone;
        TqmSqlNode* argument = nullptr;
        bool sameCase = false, nullTest = false;
        // The field is compared by pointer, so the factor must refer to the very field object the
        // caller took from the table.
        if (!factor->IsRelationTo(Context, Table, field, op, argument, sameCase, nullTest, true) ||
            field != Field || !UsableOperator(op))
            continue;
        if (!dynamic_cast<TqmSqlSimpleExpression*>(argument) &&
            !dynamic_cast<TqmSqlSimpleExpressionList*>(argument))
            continue;
        if (ExprDependsOn(argument, Context, Table)) continue;
        // Without fUnplaced, an argument that reads any placed table is refused. FDepIndex is
        // taken from the leading factor alone and alone decides where the table goes, so a
        // dependency brought in by a further segment would go unnoticed and the table could end up
        // outside the one it reads.
        bool dependent = false;
        if (fUnplaced)
            for (size_t p = 0; p < fUnplaced->size() && !dependent; ++p)
                dependent = ExprDependsOn(argument, Context, (*fUnplaced)[p]);
        else
            for (int32_t p = 0; ordered && p < ordered->Count() && !dependent; ++p)
                dependent = ExprDependsOn(argument, Context, ordered->GetItem(p)->Table());
        if (dependent) continue;
        Op = op;
        ArgExpression = argument;
        SameCase = sameCase;
        IsNullTest = nullTest;
        return factor;
    }
    return nullptr;
}

// The tests run from strongest to weakest and the first that tells the two apart decides. Their
// order is therefore the ranking itself: moving one changes which index is picked. A full tie
// between different relations keeps Old, so the one met earlier stays.
bool TqmSqlRowBuilder::IsBetterKeyRelation(TqmSqlContext* Context, TqmSqlKeyRelation* New,
                                           TqmSqlKeyRelation* Old)
{
    auto decide = [this](bool aResult, const char16_t* aReason)
    {
        LogVerbose(aReason);
        return aResult;
    };
    // Only the segments both have are compared, so the relations count as the same when one is the
    // beginning of the other. For a = 1 against a = 1 and b = 2, common is 1, and the one with two
    // segments wins as the deeper.
    const int32_t common = std::min(New->RelationFieldCount(), Old->RelationFieldCount());
    bool same = true;
    for (int32_t i = 0; i < common && same; ++i)
        same = New->IsEqual(i, *Old, i);
    if (same)
    {
        if (New->RelationFieldCount() > Old->RelationFieldCount()) return decide(true, u"new is deeper");
        if (New->RelationFieldCount() < Old->RelationFieldCount()) return decide(false, u"old is deeper");
        // With equal segments the shorter index is preferred, as fewer of its columns stay
        // unbound. If Old is on (a) and New on (a, b), both bound by a = 1, then 1 < 2 keeps Old;
        // in the reverse order New wins, unless only Old is unique.
        if (Old->FRelationKeyFieldCount < New->FRelationKeyFieldCount ||
            (Old->FRelationKeyIsUnique && !New->FRelationKeyIsUnique))
            return decide(false, u"old is more specific, keep old.");
        return decide(true, u"old and new are same, chose new.");
    }
    // Being closed outweighs depth and uniqueness. The depth tests apply only if both are closed;
    // two open relations go straight on to the uniqueness test.
    const bool newClosed = New->ClosedSegment(), oldClosed = Old->ClosedSegment();
    if (newClosed && !oldClosed) return decide(true, u"new is closed");
    if (oldClosed && !newClosed) return decide(false, u"old is closed");
    if (newClosed && oldClosed)
    {
        if (New->EqualKeyDepth() > Old->EqualKeyDepth()) return decide(true, u"new has deeper equal depth");
        if (Old->EqualKeyDepth() > New->EqualKeyDepth()) return decide(false, u"old has deeper equal depth");
        if (New->RelationFieldCount() > Old->RelationFieldCount()) return decide(true, u"new is deeper");
        if (Old->RelationFieldCount() > New->RelationFieldCount()) return decide(false, u"old is deeper");
    }
    const bool newUnique = New->UniqueValue(), oldUnique = Old->UniqueValue();
    if (newUnique && !oldUnique) return decide(true, u"new is unique value");
    if (oldUnique && !newUnique) return decide(false, u"new is not unique value but best is");
    // Only the argument of the leading segment is judged; a constant in a later segment has no
    // influence.
    const bool newStatic = IsStaticArgument(New->Segment(0).ArgExpression, Context);
    const bool oldStatic = IsStaticArgument(Old->Segment(0).ArgExpression, Context);
    // A relation whose value comes from another table is preferred.
    if (newStatic && !oldStatic) return decide(false, u"new is literal");
    if (oldStatic && !newStatic) return decide(true, u"old is literal");
    if (New->FRelationKeyIsUnique && !Old->FRelationKeyIsUnique)
        return decide(true, u"new is unique relation key");
    if (Old->FRelationKeyIsUnique && !New->FRelationKeyIsUnique)
        return decide(false, u"old is unique relation key");
    return decide(false, u"relations have similar properties");
}

// The first candidate is taken without a comparison, so a lone table with relations is always
// chosen. Later ones have to win in ChooseDriverTable against the best so far.
bool TqmSqlRowBuilder::IsBetterSource(TqmSqlContext*, TqmSqlRowRange* Candidate, TqmSqlRowRange* Chosen)
{
    if (!Chosen)
    {
        LogVerbose(u"no previous relation");
        return true;
    }
    return ChooseDriverTable(Candidate, Chosen, nullptr, nullptr);
}

bool TqmSqlRowBuilder::IsFullyOptimized()
{
    // Without a join condition the answer is false, while a condition with no terms passes. A term
    // without an ordered list makes it false too, which is the case when Optimize skipped its
    // analysis.
    if (!FJoinCondition) return false;
    for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t)
    {
        TqmSqlRowRangeList* ordered = FJoinCondition->GetCondTerm(t)->OrderedSources();
        if (!ordered) return false;
        // The outer loop of a cost-based order is scanned by choice (a stored table: the model counts
        // an intermediate result's index as free, so one may still change the plan).
        const int32_t count = ordered->Count();
        // The test for count > 0 guards the access to the last entry. For three tables ordered by
        // cost with a stored table outermost, needed is 2, so only the two inner ones must have a
        // relation; a single stored table needs none.
        const bool scanned = fOrderedByCost && count > 0 && !ordered->GetItem(count - 1)->Table()->IsTemp();
        const int32_t needed = scanned ? count - 1 : count;
        for (int32_t r = 0; r < needed; ++r)
            if (!ordered->GetItem(r)->KeyRelation())
            {
                LogVerbose(u"Not fully optimized");
                return false;
            }
    }
    fFullyOptimized = true;
    return true;
}

// Gives FSources the relations found per term. The old references are cleared first, even when
// there is no condition, so none from an earlier plan remains. Each reference points at the
// relation the ordered entry still holds, not at a copy.
void TqmSqlRowBuilder::CopyBackKeyRelations()
{
    fRelationsCopied = true;
    for (int32_t i = 0; i < FSources.Count(); ++i)
        FSources.GetItem(i)->FKeyRelationRef = nullptr;
    if (!FJoinCondition) return;
    for (int32_t t = 0; t < FJoinCondition->CondTermCount(); ++t)
    {
        TqmSqlRowRangeList* ordered = FJoinCondition->GetCondTerm(t)->OrderedSources();
        if (!ordered) continue;
        // Starting at Count() - 2 leaves out the outermost table, even if it has a relation: of
        // three entries 1 and 0 are visited, of a single one none.
        for (int32_t r = ordered->Count() - 2; r >= 0; --r)
        {
            TqmSqlRowRange* range = ordered->GetItem(r);
            if (!range->KeyRelation()) continue;
            // Sources are matched by table. If several terms have a relation for the same table,
            // the one from the last such term remains.
            for (int32_t s = 0; s < FSources.Count(); ++s)
                if (FSources.GetItem(s)->Table() == range->Table())
                    FSources.GetItem(s)->FKeyRelationRef = range->KeyRelation();
        }
    }
}

} // namespace qm
