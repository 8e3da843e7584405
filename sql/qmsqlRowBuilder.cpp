/*
 * Runs one query block: it reads the sources, tests the condition and writes the qualifying rows
 * or hands them to LoopProc. Execute tries a hash join and then a merge join when there are two
 * sources and a condition; otherwise it plans with Optimize and goes on to RunOptimized or
 * RunPlain. RunPlain recurses through IterateLevel and LevelRow by way of the shared Level, while
 * RunOptimized joins the ordered list of each OR term and gets the rows back through EmitRow. Both
 * paths share LimitReached, RecordsWritten and FRecordRead, which Execute resets first. Sources,
 * columns, target and limit must be set before Execute is called.
 */
#include "sql/qmsqlRowBuilder.h"

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlPlanLogNames.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlRecordHash.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrTimeoutHandling.h"

#include <limits>

namespace qm
{

void qmSqlStartResultTransaction(TqmSqlDatabaseProxy* aDatabase)
{
    // A zero code means the transaction has started; a nonzero one is carried to the caller in the
    // exception.
    if (uint32_t code = aDatabase->StartTransaction(true, true, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
}

namespace
{

// Deleter of fFieldCopier. The header only forward-declares the copier type, so the unique_ptr
// takes a function pointer, and memory obtained from qmNew goes back through qmFree.
void FreeCopier(TqmSqlRecordCopier* aCopier)
{
    qmFree(aCopier);
}

// Adds in 64 bits and pins the total at the int32_t maximum instead of overflowing: 2,147,483,600
// plus 100 gives 2,147,483,647. The flag then makes later additions to the same total do nothing,
// so one flag must be passed through a whole series of additions.
void AddSaturated(int32_t& aTotal, int64_t aCount, bool& aSaturated)
{
    if (aSaturated) return;
    const int64_t sum = int64_t(aTotal) + aCount;
    if (sum > std::numeric_limits<int32_t>::max())
    {
        aTotal = std::numeric_limits<int32_t>::max();
        aSaturated = true;
    }
    else
        aTotal = int32_t(sum);
}

} // namespace

TqmSqlRowBuilder::TqmSqlRowBuilder(TqmSqlContext* Context, TqmSqlNode* aOwnerSelect,
                                   TqmSqlDatabaseProxy* aDatabase, TqmSqlBlock* aOwnerStatement,
                                   TqmSqlCondExp* aCondExp, bool aCopyBlobs, bool aIsView)
    : FOwnerStatement(aOwnerStatement), FDatabase(aDatabase), FOwnerSelect(aOwnerSelect),
      FJoinCondition(aCondExp), FContext(Context), FCopyBlobs(aCopyBlobs), FIsView(aIsView),
      fFieldCopier(qmNew<TqmSqlRecordCopier>(aCopyBlobs, aIsView), FreeCopier)
{
    // The members are already built at this point, so a throw still frees the copier through its
    // deleter although the destructor body does not run.
    if (!Context) throw EAssertionFailed(u"A row builder needs a context");
}

// Only the duplicate hash and the sort descriptor are freed by hand, and the copier goes with its
// unique_ptr. The statement, database, owner select, condition, context and column expressions are
// borrowed and must outlive their use here.
TqmSqlRowBuilder::~TqmSqlRowBuilder()
{
    qmFree(DupList);
    qmFree(fOrderByDescriptor);
}

void TqmSqlRowBuilder::AddColumnExpression(TqmSqlSimpleExpression* SourceExpression,
                                           TqmSqlFieldProxy* TargetField)
{
    // The two vectors run in parallel: WriteTargetRow stores the value of expression i in target
    // field i, so they must grow and be cleared together.
    SourceFieldExpressions.push_back(SourceExpression);
    TargetFields.push_back(TargetField);
    // The target record is no longer a plain copy of a source record.
    fFieldCopier->SetCantBlit();
}

void TqmSqlRowBuilder::AddColumnField(TqmSqlFieldProxy* SourceField, TqmSqlFieldProxy* TargetField)
{
    if (!SourceField || !TargetField) throw EAssertionFailed(u"A copied column needs both fields");
    fFieldCopier->Add(SourceField, TargetField);
}

void TqmSqlRowBuilder::ClearColumnList()
{
    SourceFieldExpressions.clear();
    TargetFields.clear();
    // A new copier is needed, not just an emptied list, because the old one may carry the
    // SetCantBlit mark of a computed column that is now gone.
    fFieldCopier.reset(qmNew<TqmSqlRecordCopier>(FCopyBlobs, FIsView));
}

void TqmSqlRowBuilder::SetOrderByDescriptor(TqmIndexDescriptor* aValue)
{
    // Setting the descriptor already held must do nothing, or the next line would free the object
    // that is about to be kept.
    if (aValue == fOrderByDescriptor) return;
    qmFree(fOrderByDescriptor);
    fOrderByDescriptor = aValue;
}

bool TqmSqlRowBuilder::NormalLogging() const
{
    return !fQuiet && FOwnerStatement && FOwnerStatement->GetLogging();
}

bool TqmSqlRowBuilder::VerboseLogging() const
{
    // Callers ask this before building costly log text, since LogVerbose receives a string that
    // has already been made.
    return !fQuiet && FOwnerStatement && FOwnerStatement->GetLogging() &&
           FOwnerStatement->GetVerboseLogging();
}

void TqmSqlRowBuilder::LogNormal(const std::u16string& S)
{
    if (FOwnerStatement && !fQuiet) FOwnerStatement->LogNormal(S);
}

void TqmSqlRowBuilder::LogVerbose(const std::u16string& S)
{
    if (FOwnerStatement && !fQuiet) FOwnerStatement->LogVerbose(S);
}

// Uses FOwnerStatement without a null test, so it may be called only after NormalLogging has
// answered true, as Execute does.
void TqmSqlRowBuilder::LogHeader()
{
    LogNormal(u"");
    LogNormal(u"Processing row build on behalf of");
    FOwnerStatement->Indent();
    LogNormal(FOwnerSelect ? FOwnerSelect->ToString() : std::u16string());
    FOwnerStatement->Outdent();
    LogNormal(u"");
    FOwnerStatement->Indent();
    LogNormal(u"Participating tables:");
    std::u16string names;
    for (int32_t i = 0; i < FSources.Count(); ++i)
    {
        TqmSqlTableProxy* table = FSources.GetItem(i)->Table();
        // The record count is asked of the table only for a verbose log.
        if (VerboseLogging())
            LogVerbose(TableDisplayName(table) + u" - Rows in table:" +
                       Format(u"%.0n", {double(table->GetRecordCount())}));
        names += TableDisplayName(table) + u", ";
    }
    LogNormal(names);
    FOwnerStatement->Outdent();
    LogNormal(u"");
}

void TqmSqlRowBuilder::Execute(TqmSqlContext* aContext, bool UseIndex, int32_t& RecordsRead)
{
    if (!aContext) throw EAssertionFailed(u"A row builder runs in a context");
    const int32_t generation = aContext->Generation;
    const int64_t contextRead = aContext->RecordsRead;
    aContext->IncGeneration();
    // Puts the caller's generation and read count back on every way out, exceptions included, so
    // that a nested run leaves the context's counters as it found them.
    struct TRestore
    {
        TqmSqlContext* Context;
        int32_t Generation;
        int64_t Read;
        ~TRestore()
        {
            Context->Generation = Generation;
            Context->RecordsRead = Read;
        }
    } restore{aContext, generation, contextRead};
    FContext = aContext;
    // The clock is read only for the log's elapsed time.
    const bool logging = NormalLogging();
    if (logging) LogHeader();

    ReadReversed = false;
    LimitReached = false;
    FRecordRead = 0;
    aContext->RecordsRead = 0;
    RecordsWritten = 0;
    const uint32_t started = logging ? GetTickCount() : 0;

    bool joined = false;
    // Both join strategies need exactly two sources and a condition to take relations from. A
    // refused strategy has written nothing, so the next one can start from the same state.
    if (FJoinCondition && FSources.Count() == 2)
    {
        joined = TryHashJoin(UseIndex);
        if (!joined)
        {
            LogNormal(u"Hash join deemed unsuitable");
            joined = TryMergeJoin(UseIndex);
            if (!joined)
            {
                LogNormal(u"Merge join deemed unsuitable");
                LogNormal(u"Using standard join");
            }
        }
    }
    // External join indexes live for this execution only.
    struct TJoinIndexes
    {
        TqmSqlRowBuilder* Builder;
        ~TJoinIndexes()
        {
            // Destructors are noexcept by default, so an exception leaving this one would end the
            // process. This object is declared after the context restorer and is therefore
            // destroyed first, while the context still has this run's generation.
            try
            {
                Builder->RemoveAutomaticJoinIndexes();
            }
            catch (...)
            {
            }
        }
    } joinIndexes{this};
    // A LEFT or RIGHT join of one OR term may run optimized: its preserved side is read first and never
    // through a relation, each of its rows completed with NULLs where the inner loop found no partner.
    // A FULL join, or one of several OR terms (whose loops would each complete the same row), runs plain.
    const bool outer = OuterJoinMode != jmNone;
    const bool optimizable = !outer || (OuterJoinMode != jmFull && FSources.Count() == 2 && FJoinCondition &&
                                        FJoinCondition->CondTermCount() == 1);
    for (int32_t i = 0; i < FSources.Count(); ++i)
    {
        TqmSqlRowRange* range = FSources.GetItem(i);
        // Source 0 is preserved for LEFT and FULL, source 1 for RIGHT and FULL. With jmLeft, item
        // 0 passes the test against jmRight, and item 1 fails the test against jmLeft.
        const bool preserved = outer && FSources.Count() == 2 &&
                               ((i == 0 && OuterJoinMode != jmRight) || (i == 1 && OuterJoinMode != jmLeft));
        range->FOuter = preserved;
        range->FOpposite = preserved ? FSources.GetItem(1 - i)->Table() : nullptr;
    }
    FSources.FOuterJoin = outer;
    if (!joined && optimizable)
    {
        // A plan kept from the last run keeps what was found of it.
        Optimize(UseIndex, aContext);
        if (UseIndex && !fRelationsCopied) CopyBackKeyRelations();
        fJoinIndexAdded = false;
        // The order of the tests matters: AddAutomaticJoinIndexes changes tables, so it comes
        // after the cheap reasons not to try. Its result only says that an index set was
        // attempted; fJoinIndexAdded tells whether planning again is worthwhile.
        if (UseIndex && (!WasOptimized || !(fFullyOptimized || IsFullyOptimized())) &&
            !JoinIndexesKnownUnused() && AddAutomaticJoinIndexes() && fJoinIndexAdded)
        {
            // The plan at hand was made before the new indexes existed, so it is marked as not
            // made and the relations are copied back again from the second plan.
            OptimizeCalled = false;
            Optimize(UseIndex, aContext);
            CopyBackKeyRelations();
            NoteJoinIndexUse();
        }
        if (WasOptimized && (!outer || PreservedSideOutermost()))
            RunOptimized(nullptr);
        else
            RunPlain();
    }
    else if (!joined)
        RunPlain();

    bool saturated = false;
    // The caller's counter is added to, not replaced, so it can gather the reads of several
    // builders.
    AddSaturated(RecordsRead, FRecordRead, saturated);
    AddSaturated(RecordsRead, FSources.FRecordsRead, saturated);
    if (logging && NormalLogging())
    {
        LogNormal(Format(u"Rows written: %.0n", {double(RecordsWritten)}));
        // The subtraction is done unsigned, so the elapsed time stays right when the tick counter
        // wraps once between the two readings.
        LogNormal(u"Elapsed in rowbuilder:" + Format(u"%d", {int64_t(GetTickCount() - started)}));
        LogNormal(u"");
    }
}

bool TqmSqlRowBuilder::PreservedSideOutermost()
{
    // Item 1 of a two-table ordered list is the outer loop. It must be the preserved table and
    // have no key relation, because a relation would skip preserved rows that still have to be
    // completed with NULLs. Term 0 exists because Execute lets an outer join get here only with a
    // condition of exactly one term.
    TqmSqlRowRangeList* list = FJoinCondition->GetCondTerm(0)->OrderedSources();
    if (!list || list->Count() != 2 || !list->GetItem(1)->FOuter || list->GetItem(0)->FOuter ||
        list->GetItem(1)->KeyRelation())
    {
        LogVerbose(u"The preserved table is not the outer loop: outer join runs plain");
        return false;
    }
    return true;
}

void TqmSqlRowBuilder::RunPlain()
{
    if (VerboseLogging()) LogVerbose(u"Was not optimized");
    // A full-text search visits its records in no index order.
    const int32_t match = ContainsSearch ? 0 : MatchOrderByIndex();
    // Stays ssOrdered for a reverse match too, since reading the index backwards delivers the
    // requested order.
    SortedState = ssOrdered;
    if (match == 0)
    {
        // Without a matching index, the first rows read are not the first rows of the sorted
        // result, so every row must reach the caller's sort. This overwrites the public member; a
        // caller that reuses the builder has to set Limit again.
        if (LimitDependsOnMatchingSort) Limit = -1;
        SortedState = ssUnordered;
    }
    else if (match == 1)
        ReadReversed = true;

    // Filter ranges left by the optimizer's estimates must not limit the plain loop.
    for (TqmSqlTableProxy* table : fRangedTables)
        table->ClearRange();
    fRangedTables.clear();
    // Without a source the loop would start at level -1.
    if (FSources.Count() == 0) return;
    if (RowOrderFree && match == 0 && FSources.Count() == 1 && OuterJoinMode == jmNone && !ContainsSearch)
        ReadInStoredOrder(FSources.GetItem(0)->Table());
    if (FJoinCondition)
    {
        // The tables are listed in source order, so a table's position here is the Level value
        // that LevelRow later passes to AsBooleanLevel.
        std::vector<TqmSqlTableProxy*> tables;
        for (int32_t i = 0; i < FSources.Count(); ++i)
            tables.push_back(FSources.GetItem(i)->Table());
        FJoinCondition->SetLevelDep(FContext, tables);
    }
    if (OuterJoinMode != jmNone && FSources.Count() != 2)
        throw EAssertionFailed(u"An outer join has two sources");
    LevelOrdinal.assign(size_t(FSources.Count()), -1);
    // A match list exists only for a preserved side: the left for LEFT and FULL, the right for
    // RIGHT and FULL. Both are dropped on the normal and the failing way out.
    if (OuterJoinMode == jmLeft || OuterJoinMode == jmFull) RecListL = std::make_unique<std::vector<bool>>();
    if (OuterJoinMode == jmRight || OuterJoinMode == jmFull) RecListR = std::make_unique<std::vector<bool>>();
    // The last source is the outermost loop and source 0 the innermost: three sources nest as
    // levels 2, 1, 0.
    Level = FSources.Count() - 1;
    try
    {
        IterateLevel();
        // Must wait until the loops have ended, because only then is it known which preserved rows
        // met no partner, and it must run before the match lists are dropped.
        if (OuterJoinMode != jmNone) CompleteOuterJoin();
    }
    catch (...)
    {
        RecListL.reset();
        RecListR.reset();
        throw;
    }
    RecListL.reset();
    RecListR.reset();
}

void TqmSqlRowBuilder::RunOptimized(void* UserData)
{
    // The line would be built (off the short-string buffer) even when nothing is logged.
    if (VerboseLogging()) LogVerbose(u"Was optimized");
    // An order of 2 needs no action, 1 turns the reading direction round, and 0 lifts the limit so
    // that the caller can sort all rows before cutting.
    if (LimitDependsOnMatchingSort)
    {
        const int32_t order = KeyRelationOrder();
        if (order == 1)
            ReadReversed = true;
        else if (order == 0)
            Limit = -1;
    }
    for (TqmSqlTableProxy* table : fRangedTables)
        table->ClearRange();
    fRangedTables.clear();
    const int32_t terms = FJoinCondition->CondTermCount();
    qmFreeAndNil(DupList);
    // Only several OR terms can produce the same combination twice. With A.x = B.x OR A.y = B.y, a
    // pair that satisfies both is found by each term; the hash remembers it from the first, so the
    // second skips it.
    if (terms > 1)
    {
        DupList = qmNew<TqmNRecordHash>();
        for (int32_t i = 0; i < FSources.Count(); ++i)
            DupList->AddTable(FSources.GetItem(i)->Table());
    }
    // If a join throws, the ranges of the current term would keep their filters and key-only flags
    // into the next run. List is set only while a term is in progress; the duplicate hash is freed
    // on either way out.
    struct TCleanup
    {
        TqmSqlRowBuilder* Builder;
        TqmSqlRowRangeList* List = nullptr;
        ~TCleanup()
        {
            if (List)
                for (int32_t r = 0; r < List->Count(); ++r)
                {
                    List->GetItem(r)->ClearGlobalFilters();
                    List->GetItem(r)->KeyOnly = false;
                    List->GetItem(r)->KeyColumns = false;
                }
            qmFreeAndNil(Builder->DupList);
        }
    } cleanup{this};
    FirstCondTerm = true;
    for (int32_t t = 0; t < terms && !LimitReached; ++t)
    {
        TqmSqlCondTerm* term = FJoinCondition->GetCondTerm(t);
        // Set before the join starts, because EmitRow reads it to decide whether a row still has
        // to be remembered.
        LastCondTerm = t == terms - 1;
        TqmSqlRowRangeList* list = term->OrderedSources();
        if (!list) continue;
        list->FOuterJoin = OuterJoinMode != jmNone;
        cleanup.List = list;
        for (int32_t r = 0; r < list->Count(); ++r)
        {
            TqmSqlRowRange* range = list->GetItem(r);
            TqmSqlFilterList& filters = RunJoinFilters(range->Table());
            if (VerboseLogging())
            {
                LogVerbose(u"Global join filters on table \"" + range->Table()->Name() + u"\"");
                if (filters.empty()) LogVerbose(u"  (none)");
                for (TqmSqlCondFactor* filter : filters)
                    LogVerbose(filter->ToString());
            }
            range->SetGlobalFilters(filters);
            // Aggregated rows of one term may be counted off the index keys alone; rows that are copied
            // read their records.
            range->DecideKeyOnly(
                FContext, LoopProc && terms == 1 && OuterJoinMode == jmNone && !ContainsSearch ? FOwnerSelect
                                                                                               : nullptr);
            if (range->KeyOnly)
                LogVerbose(u"Index keys alone answer table \"" + range->Table()->Name() + u"\"");
            if (range->KeyColumns)
                LogVerbose(u"Index keys give the columns of table \"" + range->Table()->Name() + u"\"");
        }
        const int64_t readBefore = list->FRecordsRead;
        list->Join(FContext, term, fEmitRow, UserData, ReadReversed);
        for (int32_t r = 0; r < list->Count(); ++r)
        {
            list->GetItem(r)->ClearGlobalFilters();
            list->GetItem(r)->KeyOnly = false;
            list->GetItem(r)->KeyColumns = false;
        }
        cleanup.List = nullptr;
        // Only this run's reads: the list keeps counting over every run of the builder.
        FRecordRead += list->FRecordsRead - readBefore;
        FContext->RecordsRead = FRecordRead;
        FirstCondTerm = false;
    }
    SortedState = ssUnordered;
    if (terms == 1)
    {
        // The rows of several terms follow one another and share no order, so only a single term
        // can turn out sorted. Item 0 is the innermost table; if it was passed over more than
        // once, its index order starts afresh with each outer row.
        TqmSqlRowRangeList* list = FJoinCondition->GetCondTerm(0)->OrderedSources();
        if (!list || list->Count() == 0 || list->GetItem(0)->IterateCalled <= 1) CheckAlreadySorted();
    }
}

bool TqmSqlRowBuilder::InnerRow()
{
    if (LoopProc)
    {
        // A False from LoopProc is turned into LimitReached, which ends the remaining OR terms as
        // well as the current loop.
        if (!LoopProc()) LimitReached = true;
        return !LimitReached;
    }
    return WriteTargetRow();
}

bool TqmSqlRowBuilder::EmitRow(void*)
{
    // Returns true, not false: a duplicate is skipped but the join has to go on. The first term
    // has nothing before it to compare with.
    if (DupList && !FirstCondTerm && DupList->Exists()) return true;
    bool result = false;
    if (!LimitReached)
    {
        result = InnerRow();
        // Tested after the row is taken, so the join stops at the last wanted row without reading
        // on for another. With Limit 10 and LimitStart 5 it stops when RecordsWritten reaches 15.
        if (result && Limit >= 0 && RecordsWritten >= Limit + LimitStart)
        {
            LimitReached = true;
            result = false;
        }
    }
    // Rows of the last term are not remembered, as no later term could repeat them.
    if (DupList && !LastCondTerm) DupList->Add();
    return result;
}

void TqmSqlRowBuilder::IterateLevel()
{
    // While the no-processing depth is above zero no record is read, and the run ends with no rows
    // from the loops.
    if (qmSqlNoProcessingDepth() > 0) return;
    if (ContainsSearch && FSources.Count() == 1)
    {
        EvaluateContains();
        return;
    }
    // Each pass over a level's table counts its records from 0 again, since LevelRow increments
    // before use. This lets a record be recognised by its position in every pass.
    if (OuterJoinMode != jmNone) LevelOrdinal[size_t(Level)] = -1;
    FSources.GetItem(Level)->Iterate([this](void*) { return LevelRow(); }, this, ReadReversed);
}

bool TqmSqlRowBuilder::LevelRow()
{
    // Also ends a loop stopped by LoopProc when Limit is -1: that call still returns true further
    // down, and the call for the next record returns false here.
    if (LimitReached) return false;
    if (OuterJoinMode != jmNone) ++LevelOrdinal[size_t(Level)];
    ++FRecordRead;
    FContext->RecordsRead = FRecordRead;
    // Records of all levels count here, so the timeout is checked at every 1024th record read,
    // however the loops are nested.
    if ((FRecordRead & 1023) == 0) qmCheckTimeout();
    if (Level <= 0)
    {
        // The innermost level tests the whole condition, and any result other than tsbTrue drops
        // the row.
        if (!FJoinCondition || FJoinCondition->AsBoolean(FContext) == tsbTrue)
        {
            if (LoopProc)
            {
                if (!LoopProc()) LimitReached = true;
            }
            else
                WriteTargetRow();
            if (OuterJoinMode != jmNone) NoteOuterJoinMatch();
        }
    }
    // An outer join tests its whole condition at the innermost level only.
    else if (OuterJoinMode != jmNone || !FJoinCondition ||
             FJoinCondition->AsBooleanLevel(Level, FContext) == tsbTrue)
    {
        // Level is shared by the whole recursion. It must be back at its old value before this
        // level's next record, also after an exception.
        --Level;
        try
        {
            IterateLevel();
        }
        catch (...)
        {
            ++Level;
            throw;
        }
        ++Level;
    }
    if (Limit < 0) return true;
    if (RecordsWritten >= Limit + LimitStart)
    {
        LimitReached = true;
        return false;
    }
    return true;
}

bool TqmSqlRowBuilder::WriteTargetRow()
{
    if (LimitReached) return false;
    // Rows before the offset are counted but not written, so RecordsWritten includes them. With
    // Limit 10 and LimitStart 5, rows 1 to 5 only count and rows 6 to 15 are stored. A limit of 0
    // counts the row and stores nothing.
    if (Limit == 0 || (Limit > 0 && RecordsWritten < LimitStart))
    {
        ++RecordsWritten;
        return true;
    }
    if (Limit >= 0 && RecordsWritten >= Limit + LimitStart)
    {
        LimitReached = true;
        return false;
    }
    // A whole source record moved over the buffer leaves nothing of an initialised one.
    if (!fFieldCopier->CopiesWholeRecordInto(TargetTable)) TargetTable->Insert();
    for (size_t i = 0; i < SourceFieldExpressions.size(); ++i)
    {
        // An entry without an expression stores the constant 1.
        const Variant value =
            SourceFieldExpressions[i] ? SourceFieldExpressions[i]->GetValue(FContext) : Variant(int32_t(1));
        TargetFields[i]->SetValue(value, false, true);
    }
    // Copying after the computed values is sound because AddColumnExpression has ruled out the
    // whole-record move, which would overwrite them.
    fFieldCopier->Execute();
    TargetTable->Post(false);
    ++RecordsWritten;
    return true;
}

// Compares the leading segments of each index with the sort key, and the highest result wins. On a
// match it also switches the table to that index, so the read that follows delivers the order.
int32_t TqmSqlRowBuilder::MatchOrderByIndex()
{
    if (FSources.Count() != 1 || !fOrderByDescriptor) return 0;
    if (!OrderByScope) throw EAssertionFailed(u"Matching the output order needs the output names");
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(fOrderByDescriptor->KeyDescriptor());
    // A key descriptor of another kind gives k = 0; the loop is then skipped and the answer is 0.
    const int32_t k = key ? key->KeyFieldCount() : 0;
    LogNormal(u"Looking for index that matches requested output order");
    TqmSqlTableProxy* table = FSources.GetItem(0)->Table();
    auto* select = dynamic_cast<TqmSqlSELECT*>(FOwnerSelect);
    int32_t best = 0;
    std::u16string bestName;
    int32_t bestNumber = -1;
    const int32_t count = table->GetIndexCount();
    for (int32_t i = 0; i < count && k > 0; ++i)
    {
        const std::u16string name = table->IndexName(i);
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        table->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
        const int32_t n = int32_t(segments.size());
        if (VerboseLogging())
        {
            std::u16string line =
                Format(u"Index %d name:%s Dups?:%s Segments:%d", {i, name, DupsName(dups), n});
            line += u"(";
            for (int32_t s = 0; s < n; ++s)
            {
                const TqmSqlIndexSegmentInfo& seg = segments[size_t(s)];
                line +=
                    Format(u"seg#:%d column#:%d: %s  %s", {s, seg.FieldNo, table->FieldC(seg.FieldNo)->Name(),
                                                           NullBehaviourName(seg.NullBehaviour)});
                if (seg.IgnoreCase) line += u" I/C ";
                if (seg.siLocale) line += Format(u" locale:%d", {int64_t(seg.siLocale->Locale())});
            }
            LogVerbose(line + u")");
        }
        // A filtered index may lack rows of the table, and one with fewer segments than the sort
        // key leaves the later keys unordered. Extra segments do no harm, as they only order rows
        // that are equal in the requested keys.
        if (filtered || n == 0 || n < k) continue;
        int32_t state = 0;
        for (int32_t pos = 0; pos < k; ++pos)
        {
            const TqmSqlIndexSegmentInfo& seg = segments[size_t(pos)];
            TqmKeyFieldDescriptor* field = key->ckdGetKeyField(pos);
            // The sort key refers to output columns, so the index column is first translated to
            // the name it has in the SELECT and then looked up there.
            const std::u16string column = ColumnAliasOf(select, table, table->FieldC(seg.FieldNo)->Name());
            if (OrderByScope->FindColumn(column, false) != field->FieldNumber())
            {
                LogVerbose(u"Column name mismatch");
                state = 0;
                break;
            }
            if (seg.NullBehaviour != field->NullBehaviour())
            {
                LogVerbose(u"Null-behavior mismatch");
                state = 0;
                break;
            }
            auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(field);
            if (!SegmentCaseServes(seg, text && text->IgnoreCase()))
            {
                LogVerbose(u"Casing mismatch");
                state = 0;
                break;
            }
            if (text && !MergeLocaleDescriptors(seg.siLocale, text->UsedLocaleDescriptor()))
            {
                LogVerbose(u"Locale mismatch");
                state = 0;
                break;
            }
            // Every segment must agree on one direction. For ORDER BY a, b DESC, an index on a
            // DESC, b gives 1 and 1 and is read backwards, while one on a, b gives 2 and then 1
            // and is rejected.
            const int32_t direction = seg.Ascending == field->Ascend() ? 2 : 1;
            if (pos == 0)
                state = direction;
            else if (direction != state)
            {
                state = 0;
                break;
            }
        }
        // The strict comparison keeps the first index among equals and lets a later forward match
        // replace a backward one.
        if (state > best)
        {
            best = state;
            bestName = name;
            bestNumber = i;
        }
    }
    if (best == 2)
        LogNormal(Format(u"Match! :%d: %s", {bestNumber, bestName}));
    else if (best == 1)
        LogNormal(u"Reverse match! :" + bestName);
    if (best > 0)
    {
        table->SetIndex(bestName);
        fCheckedIndex = table->GetCurrentIndexIndex();
    }
    else
        fCheckedIndex = -1;
    return best;
}

} // namespace qm
