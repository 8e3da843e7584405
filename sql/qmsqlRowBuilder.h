#pragma once
// The row builder: produces the rows of one query block from its source tables (a row range each)
// under the block's condition into a target table, plain columns copied field to field and computed
// columns evaluated per row. It honours a row limit with a start offset and the requested output
// order: when one source can be read through an index that gives the order, the table is read in it
// (forwards or backwards) and the limit applies while reading, so that TOP stops early; otherwise the
// limit waits for the caller's sort.
//
// Until access paths exist every block runs plain: a nested loop over the sources, the outermost last
// in the source list, each condition factor tested at the outermost level at which its tables are
// positioned. The builder explains itself in the plan log of its statement block.

#include "foundation/qmllMemoryManager.h"
#include "sql/qmsqlRowRange.h"

#include <cstdint>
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
class TqmSqlDatabaseProxy;
class TqmSqlFieldProxy;
class TqmSqlNode;
class TqmSqlOrderByScope;
class TqmSqlRecordCopier;
class TqmSqlSimpleExpression;
class TqmSqlTableProxy;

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
    // Outer-join mode of the next Execute (two sources: item 0 the left, item 1 the right table). The
    // rows of the preserved side that met no partner are written with NULLs for the other side.
    TqmSqlOuterJoinMode OuterJoinMode = jmNone;

  private:
    // 0 no index gives the order, 1 one gives it backwards, 2 forwards; the table is switched to it.
    int32_t MatchOrderByIndex();
    // The plain nested loop over the sources, with the outer-join completion.
    void RunPlain();
    void IterateLevel();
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
    // The hash join of the two sources; False when it is refused or gives up (nothing written then).
    bool TryHashJoin(bool UseIndex);
    // The merge join of a joined table's two operands (qmsqlRowBuilderMergeJoin.cpp); False when it is
    // refused (nothing written then).
    bool TryMergeJoin(bool UseIndex);
    bool RunMergeJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                      const std::vector<TqmSqlCondFactor*>& Filters1,
                      const std::vector<TqmSqlCondFactor*>& Filters2);
    // An index whose leading segments are the join columns in order (Ordered: read in the order the
    // merge compares by); SwitchIndex makes it current. Unique: it allows no duplicates on exactly
    // these columns.
    bool FindJoinIndex(TqmSqlTableProxy* Table, const std::vector<TqmSqlFieldProxy*>& JoinFields,
                       bool& Unique, bool Ordered, bool SwitchIndex);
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
};

} // namespace qm
