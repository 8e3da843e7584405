#pragma once
// How one table of a query block is read: its row range. A range with a key relation positions the
// table's index on the relation's key bounds for the current outer rows (an IN list or IN subquery
// probes the index once per distinct value); a range without one reads the table in its default
// order, narrowed by an index range over the filters pushed down from the enclosing SELECT (global
// filters) when an index fits them. The ranges of one OR term, innermost first, form a range list
// whose Join runs the nested loop: every factor of the term is tested at the outermost level at which
// its tables are positioned, the innermost level hands each qualifying combination to a callback.
//
// Ranges may be wider than their condition (key bounds are widened, never narrowed, see
// qmsqlKeyBounds), so the loop still tests every factor except one whose key converted exactly.

#include "foundation/qmllMemoryManager.h"
#include "platform/Variant.h"
#include "sql/qmsqlKeyRelation.h"
#include "sql/qmsqlPlanLogNames.h"
#include "sql/qmsqlProxiesTable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmSqlCondFactor;
class TqmSqlCondTerm;
class TqmSqlFacParm;
class TqmSqlContext;
class TqmSqlRowRangeList;

// Called per qualifying row with the caller's cookie; False stops the loops.
using TqmSqlRowBuilderCallback = std::function<bool(void* aCookie)>;
using TqmSqlVariantArray = std::vector<Variant>;
// Factors of the enclosing SELECT that restrict one table alone; not owned.
using TqmSqlFilterList = std::vector<TqmSqlCondFactor*>;
// Plan-log lines of the filter range choice; empty when the caller does not log.
using TqmSqlRangeLogger = std::function<void(const std::u16string& aLine)>;
// Clones of condition factors, owned by the list.
struct TqmSqlFactorFree
{
    void operator()(TqmSqlCondFactor* aFactor) const;
};
using TqmSqlOwnedFilterList = std::vector<std::unique_ptr<TqmSqlCondFactor, TqmSqlFactorFree>>;

class TqmSqlRowRange : public TqmObject
{
  public:
    explicit TqmSqlRowRange(TqmSqlTableProxy* aTable);
    ~TqmSqlRowRange() override;

    TqmSqlTableProxy* Table() const { return FTable; }
    // Table, key relation reference, outer flag and opposite table.
    void Assign(const TqmSqlRowRange& Source);
    // Counts the call, then visits every record of the table's current range.
    void Iterate(const TqmSqlTableIterator& aIterator, void* aCookie, bool aReadReversed);
    // Positions the table for the current outer rows and runs the list's row step on each record.
    void ApplyRange(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);
    // For a table of a joined table whose SELECT's WHERE is one AND term: clones of the term's factors
    // that restrict that table alone, appended to aFilterList.
    static void GetGlobalFilter(TqmSqlContext* Context, TqmSqlTableProxy* aTable,
                                TqmSqlOwnedFilterList& aFilterList);
    // Chooses an index of Source for the filters and sets a range on it; True when one was set.
    static bool ApplyFilterRange(TqmSqlContext* Context, TqmSqlTableProxy* Source,
                                 TqmSqlFilterList& JoinFilters, const TqmSqlRangeLogger& aLog = {});

    // Decides KeyOnly for one run: nothing in aSelect (a SELECT whose rows are aggregated, not
    // copied) reads a column of the table except the key relation's factor. KeyColumns likewise: every
    // column of the table aSelect reads, the factor's too, is a column of the relation's index.
    void DecideKeyOnly(TqmSqlContext* Context, TqmSqlNode* aSelect);
    // A join run starts: a probe plan that took a column of another table may no longer hold (that
    // table may have closed since); one made from the relation and its value's form alone stays.
    void StartJoinRun()
    {
        if (!fProbeKept) ResetProbe();
    }
    void ResetProbe()
    {
        fProbeDecided = false;
        fProbeKept = false;
        fProbeOuter = nullptr;
        fProbeValue = false;
        fProbeParm = nullptr;
    }

    TqmSqlKeyRelation* KeyRelation() const { return FKeyRelation.get(); }
    // Takes the relation over (frees the previous one).
    void SetKeyRelation(TqmSqlKeyRelation* aRelation)
    {
        fListProbes = {};
        fProofRelation = nullptr;
        fIndexSetFor = nullptr;
        ResetProbe();
        FKeyRelation.reset(aRelation);
    }
    TqmSqlKeyRelation* ReleaseKeyRelation()
    {
        fListProbes = {};
        fProofRelation = nullptr;
        fIndexSetFor = nullptr;
        ResetProbe();
        return FKeyRelation.release();
    }
    // Not copied: the list stays with the builder, unchanged and in place, until ClearGlobalFilters.
    void SetGlobalFilters(TqmSqlFilterList& aFilters)
    {
        fGlobalList = aFilters.empty() ? nullptr : &aFilters;
    }
    void ClearGlobalFilters() { fGlobalList = nullptr; }

    // Not owned: the relation an ordered list gives this table.
    TqmSqlKeyRelation* FKeyRelationRef = nullptr;
    int32_t FRelations = 0;
    TqmSqlTableProxy* FOpposite = nullptr;
    bool FOuter = false;
    int64_t fEstimatedRangeCount = 0;
    TqmSqlVariantArray PrimaryValues;
    TqmSqlVariantArray SecondaryValues;
    bool EvalGlobalFilter = false;
    int32_t IterateCalled = 0;
    // No column of the table is read but through the key relation: once its factor is known true for
    // the probe, the probe walks only the index keys.
    bool KeyOnly = false;
    // Every column of the table the query reads is in the relation's index key: a probe may walk the
    // keys and give those columns from each key, the factor tested on them as on the record.
    bool KeyColumns = false;

  private:
    // A column a key of the current index holds in the record's own bytes.
    struct TKeyColumn
    {
        int32_t Field;
        int32_t KeyOffset;
        int32_t RecordOffset;
        int32_t Length;
        int32_t NullByte;
        uint8_t NullMask;
    };
    // The columns of fKeyFields for the table's current index; False when its key cannot give one of
    // them exactly.
    bool PrepareKeyColumns();
    // Iterate, the relation's LIKE tested on the record's text in place; False when it cannot be.
    bool IterateLikeTested(const TqmSqlTableIterator& aIterator, bool aReadReversed);
    // Walks the keys of the range, each key's columns copied into the record buffer first.
    void IterateKeyColumns(const TqmSqlTableIterator& aIterator);

    // Iterate, over the keys alone where KeyOnly allows it and aFactorKnown says the relation needs no
    // test.
    void IterateProbe(const TqmSqlTableIterator& aIterator, bool aFactorKnown, bool aReadReversed);
    void IterateKeyRange(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);
    // IterateKeyRange for one equality between integer columns, the outer value read from its record and
    // the key written from the number (qmsqlRowRangeProbe.cpp); False when the relation is not such.
    bool ProbeInteger(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);
    // IterateKeyRange for an equality of an integer column with a value that is an integer (a parameter,
    // a constant): the key written from the number; False when the value does not allow it.
    bool ProbeIntegerValue(TqmSqlRowRangeList& aOwner, bool aReadReversed, const Variant& aValue);
    // IterateKeyRange for the lone parameter of fProbeParm, read from the parameter itself; False when the
    // value is neither NULL nor an integer (the general path then reads it).
    bool ProbeParameter(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);
    // The rows whose key's integer column equals aValue; False, with nothing read, when the index takes
    // no integer key and aOrGeneralKey does not ask for the general key instead.
    bool ProbeIntegerKey(TqmSqlRowRangeList& aOwner, bool aReadReversed, int64_t aValue, bool aOrGeneralKey);
    // Whether an exact key of the relation proves its factor: kept for the relation and factor, decided
    // afresh when either changed (asked on every probe).
    bool KeyProvesFactor()
    {
        return fProofRelation == FKeyRelation.get() && fProofPrimary == FKeyRelation->FCondF->FCondPrimary
                   ? fKeyProvesFactor
                   : DecideKeyProvesFactor();
    }
    bool DecideKeyProvesFactor();
    void IterateValueList(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);
    // One index probe of a value list: its key bounds (swapped for a descending key) and whether the
    // key holds the value exactly.
    struct TValueProbe
    {
        Variant Low, High;
        bool Exact;
    };
    // The probes of aValues on aField's key, each distinct key once; aScanAll when a value fits no key
    // (the whole table is read), aAllExact when every key holds its value exactly.
    static void MakeValueProbes(TqmSqlFieldProxy* aField, bool aAscending,
                                const std::vector<Variant>& aValues, std::vector<TValueProbe>& aProbes,
                                bool& aScanAll, bool& aAllExact);
    void IterateFiltered(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed);

    TqmSqlTableProxy* FTable;
    std::unique_ptr<TqmSqlKeyRelation> FKeyRelation;
    TqmSqlFilterList* fGlobalList = nullptr;
    // The last DecideKeyOnly's question and answer.
    const TqmSqlNode* fKeyOnlySelect = nullptr;
    const TqmSqlCondFactor* fKeyOnlyFactor = nullptr;
    const TqmSqlTableProxy* fKeyOnlyTable = nullptr;
    bool fKeyOnlyAnswer = false;
    // Whether an exact key of the relation proves its factor (no IS test, no text segment), decided
    // once for the relation and factor it names.
    const TqmSqlKeyRelation* fProofRelation = nullptr;
    const TqmSqlNode* fProofPrimary = nullptr;
    bool fKeyProvesFactor = false;
    // ProbeInteger's plan, made at the first probe of a join run: the outer column (nil: no such probe).
    bool fProbeDecided = false;
    TqmSqlFieldProxy* fProbeOuter = nullptr;
    // The plan's other form: one equality of an integer column with a value from outside the table.
    bool fProbeValue = false;
    // That equality's value is a lone parameter without a sign: read from the parameter itself.
    TqmSqlFacParm* fProbeParm = nullptr;
    // The range of the plan's integer column, taken when the plan is made.
    int64_t fProbeMin = 0;
    int64_t fProbeMax = 0;
    // The plan read no column of any table: it holds until the relation changes.
    bool fProbeKept = false;
    // The probes of an IN list of literals over an integer key, made at its first run for the list,
    // relation, field and field type named (List nil: none kept).
    struct TListProbes
    {
        const TqmSqlNode* List = nullptr;
        const TqmSqlKeyRelation* Relation = nullptr;
        const TqmSqlFieldProxy* Field = nullptr;
        TqmFieldType Type{};
        bool Ascending = true;
        bool ScanAll = false;
        bool AllExact = true;
        std::vector<TValueProbe> Probes;
    };
    TListProbes fListProbes;
    // The relation whose index ApplyRange set on the table, and the table's index stamp just after.
    const TqmSqlKeyRelation* fIndexSetFor = nullptr;
    uint64_t fIndexSetStamp = 0;
    bool fKeyColumnsAnswer = false;
    // The table's columns the query reads (field numbers, ascending).
    std::vector<int32_t> fKeyFields;
    // fKeyColumns holds the columns for this index of this key engine.
    std::u16string fKeyColumnsIndex;
    const void* fKeyColumnsEngine = nullptr;
    bool fKeyColumnsValid = false;
    std::vector<TKeyColumn> fKeyColumns;
    // A LIKE relation tested on the key's text itself (case-sensitive, unpadded, wide text): the field.
    int32_t fKeyLikeField = -1;
    // During IterateKeyColumns: the key's record ID.
    bool fKeyWalk = false;
    int64_t fKeyRefNr = 0;
};

// Index 0 is the innermost table, the last index the outermost.
class TqmSqlRowRangeList : public TqmObject
{
  public:
    explicit TqmSqlRowRangeList(TqmObject* aOwner = nullptr) : FOwner(aOwner) {}

    void Add(TqmSqlRowRange* aRange) { FList.emplace_back(aRange); }
    // At index 0: the new innermost table.
    void Insert(TqmSqlRowRange* aRange) { FList.emplace(FList.begin(), aRange); }
    // Takes the range out without freeing it.
    TqmSqlRowRange* Delete(int32_t aIndex);
    int32_t Count() const { return int32_t(FList.size()); }
    TqmSqlRowRange* GetItem(int32_t aIndex) const { return FList.at(size_t(aIndex)).get(); }
    // Frees the ranges, then makes one on each source table assigned from the source's.
    void Assign(const TqmSqlRowRangeList& Source);

    // Some range's key relation was built from the factor.
    bool RelationUsed(TqmSqlCondFactor* Relation) const;
    // The first range whose key relation's value sides depend on Table, else -1.
    int32_t DependencyExists(TqmSqlContext* Context, TqmSqlTableProxy* Table) const;
    // Runs the nested loop of the term over the ranges, calling CreateResultRecord per qualifying row.
    void Join(TqmSqlContext* Context, TqmSqlCondTerm* CondTerm,
              const TqmSqlRowBuilderCallback& CreateResultRecord, void* UserData, bool aReadReversed);
    // The row step: global filters, counting, and the next level or the callback. False stops.
    bool RowFound(TqmSqlContext* Context);
    // The callback asked to stop.
    bool Stopped() const { return FStopped; }
    // RowFound on the running join's context, as a table iterator: made once with the list, not per
    // probe.
    const TqmSqlTableIterator& RowStep() const { return fRowStep; }

    int64_t FRecordsRead = 0;
    int32_t Level = 0;
    bool WroteRow = false;
    bool FOuterJoin = false;
    bool FSkipInner = false;
    TqmObject* FOwner;

  private:
    void OpenLevel(TqmSqlContext* Context);

    struct TFree
    {
        void operator()(TqmSqlRowRange* aRange) const { qmFree(aRange); }
    };
    std::vector<std::unique_ptr<TqmSqlRowRange, TFree>> FList;
    TqmSqlCondTerm* FCondTerm = nullptr;
    // Join's context, which every level of the join reads its rows under.
    TqmSqlContext* FContext = nullptr;
    const TqmSqlTableIterator fRowStep{[this](void*) { return RowFound(FContext); }};
    // Join's callback, held by its caller while the join runs.
    const TqmSqlRowBuilderCallback* FCreateResultRecord = nullptr;
    void* FUserData = nullptr;
    bool FReadReversed = false;
    bool FStopped = false;
    // Join's tables, kept with their storage from run to run.
    std::vector<TqmSqlTableProxy*> fJoinTables;
};

} // namespace qm
