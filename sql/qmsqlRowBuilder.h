#pragma once
// The row builder: produces the rows of one query block from its source tables (a row range each)
// under the block's condition into a target table, plain columns copied field to field and computed
// columns evaluated per row. It honours a row limit with a start offset and the requested output
// order: when one source can be read through an index that gives the order, the table is read in it
// (forwards or backwards) and the limit applies while reading, so that TOP stops early; otherwise the
// limit waits for the caller's sort.
//
// With indexes allowed, the access-path optimizer orders the sources of every OR term of the condition
// and gives each inner table the index relation it is reached through (qmsqlRowBuilderOptimizer); the
// terms are then joined one by one (optimized run), a combination produced by an earlier term being
// suppressed in later ones. Without a usable relation the block runs plain: a nested loop over the
// sources, the outermost last in the source list, each condition factor tested at the outermost level
// at which its tables are positioned. The builder explains itself in the plan log of its statement
// block.

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlRowRange.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmIndexDescriptor;
class TqmSqlBlock;
class TqmSqlCondExp;
class TqmSqlCondFactor;
class TqmSqlCondTerm;
class TqmSqlContext;
class TqmSqlCPContains;
class TqmSqlDatabaseProxy;
class TqmSqlFieldProxy;
class TqmSqlNode;
class TqmSqlOrderByScope;
class TqmSqlRecordCopier;
class TqmSqlSimpleExpression;
class TqmSqlSELECT;
class TqmSqlTableProxy;
class TqmSqlCondTerm;
class TqmNRecordHash;
class TqmFastStringListIC;

enum TqmSqlOuterJoinMode : uint8_t
{
    jmNone,
    jmLeft,
    jmRight,
    jmFull,
};

enum TqmSqlSortedState : uint8_t
{
    ssUnordered,
    ssReversed,
    ssOrdered,
};

// A factor of a join condition that equates a column of the first table with one of the second.
struct TqmSqlJoinRelation
{
    TqmSqlCondFactor* Factor;
    TqmSqlFieldProxy* Field1;
    TqmSqlFieldProxy* Field2;
};

// WHERE factors cloned into a join's scope; freed with the holder.
struct TqmSqlFilterClones
{
    TqmSqlFilterClones() = default;
    TqmSqlFilterClones(const TqmSqlFilterClones&) = delete;
    TqmSqlFilterClones& operator=(const TqmSqlFilterClones&) = delete;
    ~TqmSqlFilterClones();
    std::vector<TqmSqlCondFactor*> Items;
};

struct TqmSqlIndexSegmentInfo;

// Whether an index segment orders text as a key field that ignores case (aIgnoreCase) or not does.
bool SegmentCaseServes(const TqmSqlIndexSegmentInfo& aSegment, bool aIgnoreCase);

// Starts the transaction a query builds its result in. Outside a user's transaction it is a snapshot:
// the query reads the committed rows and never waits for another session's open changes, and the
// result goes to a scratch table, which a snapshot may change. Inside one it is a nested level.
void qmSqlStartResultTransaction(TqmSqlDatabaseProxy* aDatabase);

class TqmSqlRowBuilder : public TqmObject
{
  public:
    // aOwnerSelect: the SELECT whose rows these are (its output names map index columns to output
    // columns); aOwnerStatement: the block whose log gets the plan lines (nil: no log).
    TqmSqlRowBuilder(TqmSqlContext* Context, TqmSqlNode* aOwnerSelect, TqmSqlDatabaseProxy* aDatabase,
                     TqmSqlBlock* aOwnerStatement, TqmSqlCondExp* aCondExp, bool aCopyBlobs, bool aIsView);
    ~TqmSqlRowBuilder() override;

    TqmSqlRowRangeList& Sources() { return FSources; }
    // Computed column: the expression's value goes into TargetField.
    void AddColumnExpression(TqmSqlSimpleExpression* SourceExpression, TqmSqlFieldProxy* TargetField);
    // Plain column copied field to field.
    void AddColumnField(TqmSqlFieldProxy* SourceField, TqmSqlFieldProxy* TargetField);
    void ClearColumnList();
    // Owned; writing frees the previous descriptor.
    void SetOrderByDescriptor(TqmIndexDescriptor* aValue);
    TqmIndexDescriptor* OrderByDescriptor() const { return fOrderByDescriptor; }
    TqmSqlRecordCopier& FieldCopier() const { return *fFieldCopier; }

    // Writes the block's rows into TargetTable; RecordsRead grows by the records read (saturating).
    void Execute(TqmSqlContext* aContext, bool UseIndex, int32_t& RecordsRead);
    // Gives every source the key relation an ordered list reads it through (inner ranges only).
    void CopyBackKeyRelations();

    // The plan log, through the owning block.
    bool NormalLogging() const;
    bool VerboseLogging() const;
    void LogNormal(const std::u16string& S);
    void LogVerbose(const std::u16string& S);

    TqmSqlTableProxy* TargetTable = nullptr;
    TqmSqlOrderByScope* OrderByScope = nullptr;
    // -1: no limit.
    int64_t Limit = -1;
    int64_t LimitStart = 0;
    bool LimitDependsOnMatchingSort = false;
    TqmSqlSortedState SortedState = ssUnordered;
    // The index the rows were read in order of; -1 when none.
    int32_t fCheckedIndex = -1;
    int64_t RecordsWritten = 0;
    // Called for every qualifying row in place of writing it to TargetTable (the aggregate paths feed
    // their counters through it); False stops the loops. The limit then counts only the rows the
    // procedure counts in RecordsWritten.
    std::function<bool()> LoopProc;
    // The caller does not observe the order of the rows (they feed counters or a grouping table that
    // is sorted after): a lone table read whole walks its stored blocks, not its default index.
    bool RowOrderFree = false;
    // Outer-join mode of the next Execute (two sources: item 0 the left, item 1 the right table). The
    // rows of the preserved side that met no partner are written with NULLs for the other side.
    TqmSqlOuterJoinMode OuterJoinMode = jmNone;
    // The WHERE's full-text search (nil when none): the single source is then read from its full-text
    // index, not scanned.
    TqmSqlCPContains* ContainsSearch = nullptr;
    // The condition ContainsSearch was found in (its tree stays as long as the builder made for it).
    const TqmSqlCondExp* ContainsSearchOf = nullptr;

    // The access-path optimizer and its two-table toolbox (see qmsqlRowBuilderOptimizer.cpp and
    // qmsqlRowBuilderToolbox.cpp); the join strategies build on them.
    void Optimize(bool UseIndex, TqmSqlContext* Context);
    bool IsFullyOptimized();
    // True: Old is the better table to iterate first; New is reached through its index.
    bool ChooseDriverTable(TqmSqlRowRange* New, TqmSqlRowRange* Old, TqmSqlFilterList* NewFilters,
                           TqmSqlFilterList* OldFilters);
    void EstimateRangeCount(TqmSqlRowRange* Range, TqmSqlFilterList* Filters);
    // The factors of the owning SELECT's WHERE that restrict one table alone (Table2 may be nil).
    void DeriveJoinFilters(TqmSqlTableProxy* Table1, TqmSqlTableProxy* Table2, TqmSqlFilterList& Filters1,
                           TqmSqlFilterList& Filters2);
    bool SetFilterRange(TqmSqlTableProxy* Table, TqmSqlFilterList& Filters);
    // DeriveJoinFilters for one table of an optimized run, kept for the runs after while the WHERE and
    // the join mode stay (which factors restrict a table alone depends on neither the values nor the
    // plan).
    // Kept in the builder, in place while the WHERE and the join mode stay: a range reads it there.
    TqmSqlFilterList& RunJoinFilters(TqmSqlTableProxy* Table);
    // 0: the source's key relation does not give the order, 1: backwards, 2: forwards.
    int32_t KeyRelationOrder();
    void CheckAlreadySorted();

    void LogVerboseFlag(const std::u16string& Text, bool Flag);
    void LogVerboseNumber(const std::u16string& Text, int64_t N);
    void Indent();
    void Outdent();
    // Plan-log dumps.
    void LogIndexDump();
    void LogKeyRelationNormal(TqmSqlKeyRelation* aRelation);
    void LogKeyRelationVerbose(TqmSqlKeyRelation* aRelation);
    void LogOrderedList(const std::u16string& aTitle, TqmSqlRowRangeList* aList);
    void LogBetterReason(TqmSqlKeyRelation* New, TqmSqlKeyRelation* Old);

    bool OptimizeCalled = false;
    bool WasOptimized = false;

  private:
    // Operators an index key range can answer.
    static bool UsableOperator(TqmSqlRelOp aOp);
    // The indexes on Field whose key order can answer `Field Op Argument`.
    static std::vector<std::u16string> IndexesForRelation(TqmSqlTableProxy* Table, TqmSqlFieldProxy* Field,
                                                          TqmSqlRelOp Op, TqmSqlNode* Argument,
                                                          bool SameCase);
    bool FindKeyRelations(TqmSqlContext* Context, TqmSqlRowRangeList& Remaining, bool AcceptSeveral,
                          TqmSqlCondTerm* Term);
    TqmSqlKeyRelation* BuildEqualKeyRelations(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                              TqmSqlTableProxy* Table, TqmSqlCondTerm* Term,
                                              TqmSqlCondFactor* Factor, TqmSqlFieldProxy* Field,
                                              TqmSqlNode* Arg, bool SameCase, bool IsNullTest,
                                              int32_t DepIndex,
                                              const std::vector<std::u16string>& IndexNames);
    TqmSqlKeyRelation* BuildRangeKeyRelations(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                              TqmSqlTableProxy* Table, TqmSqlCondTerm* Term,
                                              TqmSqlCondFactor* Factor, TqmSqlFieldProxy* Field,
                                              TqmSqlRelOp Op, TqmSqlNode* Arg, bool SameCase,
                                              int32_t DepIndex,
                                              const std::vector<std::u16string>& IndexNames);
    // Keeps the better of Best and New (the other is freed).
    TqmSqlKeyRelation* RankKeyRelation(TqmSqlContext* Context, TqmSqlKeyRelation* Best,
                                       TqmSqlKeyRelation* New, bool aRangeStyle);
    TqmSqlCondFactor* FindSegmentRelation(TqmSqlContext* Context, TqmSqlCondTerm* Term,
                                          TqmSqlFieldProxy* Field, TqmSqlTableProxy* Table,
                                          TqmSqlCondFactor* Exclude1, TqmSqlCondFactor* Exclude2,
                                          TqmSqlRelOp& Op, TqmSqlNode*& ArgExpression, bool& SameCase,
                                          bool& IsNullTest);
    bool IsBetterKeyRelation(TqmSqlContext* Context, TqmSqlKeyRelation* New, TqmSqlKeyRelation* Old);
    bool IsBetterSource(TqmSqlContext* Context, TqmSqlRowRange* Candidate, TqmSqlRowRange* Chosen);
    // The join order by estimated cost (qmsqlRowBuilderJoinOrder.cpp): fills the term's ordered list
    // and answers True when it applies (three to eight sources of an inner join).
    bool OrderByCost(TqmSqlContext* Context, TqmSqlCondTerm* Term, bool& Optimized);
    // The best key relation of Table whose value sides read only tables outside Unplaced.
    TqmSqlKeyRelation* RelationGiven(TqmSqlContext* Context, TqmSqlCondTerm* Term, TqmSqlTableProxy* Table,
                                     const std::vector<TqmSqlTableProxy*>& Unplaced);
    // Automatic join indexes (qmsqlRowBuilderJoinIndexes.cpp): True when an index set was attempted.
    bool AddAutomaticJoinIndexes();
    void AddJoinIndexSet(TqmSqlTableProxy* Table, const TqmFastStringListIC& Columns);
    void AddJoinIndex(TqmSqlTableProxy* Table, TqmFastStringListIC& Columns);
    void AutoJoinIndexName(TqmSqlTableProxy* Table, std::u16string& Name);
    void RemoveAutomaticJoinIndexes();
    // After a second plan with automatic indexes: whether it reads through any (else the next
    // execution leaves them out while the tables keep their size).
    void NoteJoinIndexUse();
    bool JoinIndexesKnownUnused();
    void RunOptimized(void* UserData);
    // The optimized order of an outer join reads the preserved table in the outer loop, unranged.
    bool PreservedSideOutermost();
    bool EmitRow(void* Cookie);
    // EmitRow as the optimized run's row callback, made once with the builder.
    const TqmSqlRowBuilderCallback fEmitRow{[this](void* aCookie) { return EmitRow(aCookie); }};
    bool InnerRow();

    // 0 no index gives the order, 1 one gives it backwards, 2 forwards; the table is switched to it.
    int32_t MatchOrderByIndex();
    // The plain nested loop over the sources, with the outer-join completion.
    void RunPlain();
    void IterateLevel();
    // The records the full-text search finds, each continued as a record of the level's table.
    void EvaluateContains();
    bool LevelRow();
    bool WriteTargetRow();
    void LogHeader();
    // The preserved sides' records that produced a row, then their unmatched records written with the
    // other side null (qmsqlRowBuilderOuterJoin.cpp).
    void NoteOuterJoinMatch();
    void CompleteOuterJoin();
    // Splits a term into relations between T1 and T2 and constant filters on either table (the factors
    // themselves, owned by the term); False when a factor is neither, or filters a preserved side, or
    // no relation is found. FactorIndex names the offending factor (qmsqlRowBuilderHashJoin.cpp).
    bool ClassifyJoinFactors(TqmSqlCondTerm* Term, TqmSqlTableProxy* T1, TqmSqlTableProxy* T2,
                             TqmSqlOuterJoinMode Mode, bool UpperLowerAccepted, int32_t& FactorIndex,
                             std::vector<TqmSqlJoinRelation>& JoinRelations,
                             std::vector<TqmSqlCondFactor*>& Filters1,
                             std::vector<TqmSqlCondFactor*>& Filters2);
    // Source 0 or 1 may lose rows to a filter without changing what the outer join completes
    // (qmsqlRowBuilderJoinFilters.cpp).
    bool SideMayBeFiltered(int32_t Side) const;
    // The owning SELECT's WHERE factors on one operand of the owning joined table, cloned into the
    // join's scope for the sides that may be filtered, and carried across the join's equalities.
    void CloneWhereFilters(const std::vector<TqmSqlJoinRelation>& Relations, bool LogLines,
                           bool SkipContextVars, std::vector<TqmSqlCondFactor*>& Filters1,
                           std::vector<TqmSqlCondFactor*>& Filters2, TqmSqlFilterClones& Clones);
    // The hash join of the two sources; False when it is refused or gives up (nothing written then).
    bool TryHashJoin(bool UseIndex);
    // The merge join of a joined table's two operands (qmsqlRowBuilderMergeJoin.cpp); False when it is
    // refused (nothing written then).
    bool TryMergeJoin(bool UseIndex);
    bool RunMergeJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                      const std::vector<TqmSqlCondFactor*>& Filters1,
                      const std::vector<TqmSqlCondFactor*>& Filters2);
    // The plan log's lines as a merge join starts merging, and as a hash or merge join ends (its rows
    // then in no particular order); a merge join's limit tied to the sort order is dropped.
    void StartMergeLog(uint32_t Started, int64_t PrepRead);
    void EndJoinLog(uint32_t Started);
    // The merge join through sorted indirection tables in the temporary store, for exact keys whose
    // inputs exceed the memory a merge join may hold (qmsqlRowBuilderMergeJoinIndirect.cpp).
    bool RunIndirectMergeJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                              const std::vector<TqmSqlCondFactor*>& Filters1,
                              const std::vector<TqmSqlCondFactor*>& Filters2);
    // An index whose leading segments are the join columns in order (Ordered: read in the order the
    // merge compares by); SwitchIndex makes it current. Unique: it allows no duplicates on exactly
    // these columns.
    bool FindJoinIndex(TqmSqlTableProxy* Table, const std::vector<TqmSqlFieldProxy*>& JoinFields,
                       bool& Unique, bool Ordered, bool SwitchIndex);
    // The probe table's index whose first segment is a (non-text) join column, for a range of the build
    // side's key values; then that range, kept only when it at least halves the rows.
    bool FindJoinRangeIndex(TqmSqlTableProxy* Table, const std::vector<TqmSqlFieldProxy*>& ProbeFields,
                            const std::vector<TqmSqlFieldProxy*>& BuildFields, std::u16string& IndexName,
                            int32_t& JoinRangeFieldIndex);
    void ApplyJoinRange(TqmSqlTableProxy* Table, const std::u16string& IndexName, const Variant& Low,
                        const Variant& High);
    // No index: a whole-table read walks the stored blocks.
    void ReadInStoredOrder(TqmSqlTableProxy* Table);
    bool RunHashJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                     const std::vector<TqmSqlCondFactor*>& Filters1,
                     const std::vector<TqmSqlCondFactor*>& Filters2);

    TqmIndexDescriptor* fOrderByDescriptor = nullptr;
    TqmSqlRowRangeList FSources;
    TqmSqlBlock* FOwnerStatement;
    TqmSqlDatabaseProxy* FDatabase;
    TqmSqlNode* FOwnerSelect;
    TqmSqlCondExp* FJoinCondition;
    TqmSqlContext* FContext;
    bool FCopyBlobs;
    bool FIsView;
    std::unique_ptr<TqmSqlRecordCopier, void (*)(TqmSqlRecordCopier*)> fFieldCopier;
    std::vector<TqmSqlSimpleExpression*> SourceFieldExpressions;
    std::vector<TqmSqlFieldProxy*> TargetFields;
    int32_t Level = 0;
    int64_t FRecordRead = 0;
    bool LimitReached = false;
    bool ReadReversed = false;
    // Outer joins: the position of the current record of each level in its pass, and the positions of
    // the preserved sides' records that produced a row (a pass reads a table in the same order each
    // time, temporary tables included, whose records carry no stable id).
    std::vector<int64_t> LevelOrdinal;
    std::unique_ptr<std::vector<bool>> RecListL;
    std::unique_ptr<std::vector<bool>> RecListR;
    TqmSqlRowRangeList* FOrderedList = nullptr;
    TqmNRecordHash* DupList = nullptr;
    // RunJoinFilters' tables and their filters, for the WHERE and join mode named.
    struct TRunFilters
    {
        const TqmSqlTableProxy* Table;
        TqmSqlFilterList Filters;
    };
    const void* fRunFiltersWhere = nullptr;
    // The owner as a SELECT (nil: it is none), once known.
    TqmSqlSELECT* fRunFiltersSelect = nullptr;
    bool fRunFiltersSelectKnown = false;
    TqmSqlOuterJoinMode fRunFiltersMode = jmNone;
    // A deque: a range holds its table's list in place while later tables' lists are added.
    std::deque<TRunFilters> fRunFilters;
    // Tables a filter range was put on while estimating.
    std::vector<TqmSqlTableProxy*> fRangedTables;
    // Tables given external join indexes by this execution.
    std::vector<TqmSqlTableProxy*> fJoinIndexTables;
    // This execution added an automatic join index (external or to an intermediate result).
    bool fJoinIndexAdded = false;
    // The last plan built with automatic join indexes read through none; the sources' record counts then.
    bool fJoinIndexesUnused = false;
    std::vector<int64_t> fJoinIndexCounts;
    bool FirstCondTerm = false;
    bool LastCondTerm = false;
    // While the cost-based order tries relations: the tables not yet placed outside (segment values
    // must not read them), and the plan log held back.
    const std::vector<TqmSqlTableProxy*>* fUnplaced = nullptr;
    bool fQuiet = false;
    // Every OR term's order came from the cost model, which already weighed each table as the outer
    // loop: an index built on that loop's table could not give a cheaper plan.
    bool fOrderedByCost = false;
    // Since the plan was last made: its relations were copied back to the sources; it was found to
    // read every inner table through a relation (a plan found short is asked again, for its log line).
    bool fRelationsCopied = false;
    bool fFullyOptimized = false;
};

} // namespace qm
