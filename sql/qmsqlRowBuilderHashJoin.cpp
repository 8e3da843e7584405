// The hash join of two sources: the rows of the build table go into a chained hash table keyed on the
// join columns, then the probe table is read once and each of its rows meets the build rows of its
// key. A key hashes alike for every pair of values the join's own comparison may call equal (texts by
// the locale's sort key with trailing blanks dropped, floats with the sign of zero dropped), and every
// candidate pair is confirmed by the join condition itself, so the rows are exactly those of the
// standard join. Unmatched rows of a preserved side are written with the other side null.
//
// Entries come from three page pools sized by the build row count; the memory need is checked against
// what the buffer manager leaves free. A refused plan, a failed reservation or an exhausted pool gives
// way to the other strategies.

#include "platform/Clock.h"
#include "platform/Format.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlPoolManager.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace qm
{

namespace
{

// A build record that shares its key with the key entry it hangs off.
struct TDupRec
{
    // Links the further records of one key, newest first; the list hangs off the key entry's Dup
    // and holds no key values of its own.
    TDupRec* Next;
    // Records a confirmed match for this record alone. Two records of one key can differ here,
    // because outside exact keys each pair is put to the join condition separately.
    bool Matched;
    // The record image follows.
};

// One distinct key of the build side together with the first record that had it. The block is a
// header, then the key values, then the record image, all in one slot of the key pool, so the
// offsets in KeyValues and KeyRecord must agree with the slot size RunHashJoin asks for.
struct TUniqueJoinKeyEntry
{
    TUniqueJoinKeyEntry* Next;
    // Further records with an equal key. They carry only a record image, since the key values
    // stored in this entry stand for them too.
    TDupRec* Dup;
    bool Matched;
    // m key values (Variant) follow, then the record image.
};

// One distinct 32-bit hash value within a bucket chain. Different keys can share a hash, so
// FirstRec starts a list of key entries; keys of different hashes that fall into the same bucket
// get separate entries linked by Next.
struct TUniqueHashEntry
{
    TUniqueHashEntry* Next;
    // The full hash, not the bucket number, so a chain walk can skip foreign entries without
    // touching their keys.
    uint32_t Hash;
    TUniqueJoinKeyEntry* FirstRec;
};

constexpr size_t cAlign = alignof(std::max_align_t);
// At most 2^21 buckets (16 MB of heads) for the largest build side the plan accepts.
constexpr int cMaxBucketBits = 21;

// Rounds up to the next multiple of cAlign: with an alignment of 16, 20 becomes 32 and 32 stays
// 32. Every part of a pool slot is laid out with it, so the part that follows starts suitably
// aligned for a Variant or a record image.
constexpr size_t Aligned(size_t aSize)
{
    return (aSize + cAlign - 1) / cAlign * cAlign;
}

// The headers are padded before anything is placed behind them. The accessors below and the pool
// slot sizes both use these constants; changing one side alone would let a record image run into
// the next slot.
constexpr size_t cKeyHeader = Aligned(sizeof(TUniqueJoinKeyEntry));
constexpr size_t cDupHeader = Aligned(sizeof(TDupRec));

// Gives the address of the value array only. The Variants there exist once RunHashJoin has
// constructed them in place, and must be destroyed by hand.
Variant* KeyValues(TUniqueJoinKeyEntry* aEntry)
{
    return reinterpret_cast<Variant*>(reinterpret_cast<char*>(aEntry) + cKeyHeader);
}

// The record starts behind the key values, so its place depends on the number of join columns:
// aKeyCount must be the same count the key pool's slots were sized for.
uint8_t* KeyRecord(TUniqueJoinKeyEntry* aEntry, int32_t aKeyCount)
{
    return reinterpret_cast<uint8_t*>(KeyValues(aEntry)) + Aligned(sizeof(Variant) * size_t(aKeyCount));
}

uint8_t* DupRecord(TDupRec* aDup)
{
    return reinterpret_cast<uint8_t*>(aDup) + cDupHeader;
}

// Lists the column types treated as text when a range index is sought. FindJoinRangeIndex refuses
// these on either side of a relation, because their index order may differ from the order of the
// compared values.
bool IsSqlTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString || aType == qmtBlobMemo || aType == qmtBlobWideMemo || aType == qmtGuid;
}

// Equal values of an exact key type, read straight from the variants.
bool SameExactValue(const Variant& A, const Variant& B)
{
    const TVarType type = A.VarType();
    // Variants of different types cannot be read through one accessor, so the general comparison
    // decides whether they are equal.
    if (type != B.VarType()) return CompareVariantsFast(A, B, 0, 0) == qmSqlCmpEqual;
    switch (type)
    {
    case varInteger:
        return A.VInteger() == B.VInteger();
    case varInt64:
        return A.VInt64() == B.VInt64();
    case varSmallint:
        return A.VSmallint() == B.VSmallint();
    case varShortInt:
        return A.VShortInt() == B.VShortInt();
    case varByte:
        return A.VByte() == B.VByte();
    case varWord:
        return A.VWord() == B.VWord();
    case varLongWord:
        return A.VLongWord() == B.VLongWord();
    case varDate:
        return A.VDate() == B.VDate();
    // A null equals nothing, not even another null, as in an SQL comparison; two null keys
    // therefore never form a pair here.
    case varNull:
        return false;
    default:
        return CompareVariantsFast(A, B, 0, 0) == qmSqlCmpEqual;
    }
}

bool IsTextVariant(const Variant& aValue)
{
    return aValue.VarType() == varOleStr;
}

// A hash that equal values share under any comparison the join may make of them.
uint32_t KeyHash(const Variant& aValue, TqmLocaleDescriptor* aLocale)
{
    // The common integer keys without the general call (the same values HashSqlVariant gives).
    if (aValue.VarType() == varInteger) return uint32_t(aValue.VInteger());
    // Text is hashed without its trailing blanks, so "AB" and "AB  " land in the same hash entry.
    // If they hashed apart, a pair that the join condition calls equal would never be brought
    // together, and the row would be silently lost.
    if (IsTextVariant(aValue))
    {
        return HashSqlVariant(Variant(SqlWithoutTrailingBlanks(aValue.AsString())), aLocale);
    }
    return HashSqlVariant(aValue, aLocale);
}

// A missing descriptor counts as locale 0. The flags are compared only when both locale numbers
// are equal and not 0, which also means that both pointers are set; the short circuit is what
// keeps a null descriptor from being dereferenced.
bool SameLocale(TqmLocaleDescriptor* A, TqmLocaleDescriptor* B)
{
    const uint32_t a = A ? A->Locale() : 0, b = B ? B->Locale() : 0;
    return a == b && (a == 0 || A->Flags() == B->Flags());
}

// Owns the three pools for the length of one join. With an empty build table they stay null, and a
// null unique_ptr never calls its deleter, so the null function pointers here do no harm.
struct THashPools
{
    std::unique_ptr<TqmSqlPoolManager, void (*)(TqmSqlPoolManager*)> Hash{nullptr, nullptr};
    std::unique_ptr<TqmSqlPoolManager, void (*)(TqmSqlPoolManager*)> Key{nullptr, nullptr};
    std::unique_ptr<TqmSqlPoolManager, void (*)(TqmSqlPoolManager*)> Dup{nullptr, nullptr};
};

void FreePool(TqmSqlPoolManager* aPool)
{
    qmFree(aPool);
}

} // namespace

// Sorts the factors of one term into join relations and one-sided filters, and gives up at the
// first factor that is neither. On such a failure FactorIndex is left at the offending factor,
// which TryHashJoin uses for its log message; an exception during the analysis counts as a refusal
// as well.
bool TqmSqlRowBuilder::ClassifyJoinFactors(TqmSqlCondTerm* Term, TqmSqlTableProxy* T1, TqmSqlTableProxy* T2,
                                           TqmSqlOuterJoinMode Mode, bool UpperLowerAccepted,
                                           int32_t& FactorIndex,
                                           std::vector<TqmSqlJoinRelation>& JoinRelations,
                                           std::vector<TqmSqlCondFactor*>& Filters1,
                                           std::vector<TqmSqlCondFactor*>& Filters2)
{
    try
    {
        for (FactorIndex = 0; FactorIndex < Term->CondFactorCount(); ++FactorIndex)
        {
            TqmSqlCondFactor* factor = Term->GetCondFactor(FactorIndex);
            TqmSqlFieldProxy* a = nullptr;
            TqmSqlFieldProxy* b = nullptr;
            // A filter may be applied before the join only on a side that is not preserved. In a
            // left join, a row of T1 failing a T1 condition must still appear with T2 null, so
            // Filters1 is open only to jmNone and jmRight, Filters2 only to jmNone and jmLeft, and
            // a full join accepts neither.
            if (factor->IsSimpleRelationBetween(FContext, T1, T2, a, b, UpperLowerAccepted) && a && b)
                JoinRelations.push_back({factor, a, b});
            else if ((Mode == jmNone || Mode == jmRight) && factor->IsConstantFilterOn(FContext, T1))
                Filters1.push_back(factor);
            else if ((Mode == jmNone || Mode == jmLeft) && factor->IsConstantFilterOn(FContext, T2))
                Filters2.push_back(factor);
            else
                return false;
        }
    }
    catch (...)
    {
        return false;
    }
    // Filters alone give no key to hash on, so at least one relation is required. In this case
    // FactorIndex has run to the factor count.
    return !JoinRelations.empty();
}

// Checks whether the join has a shape that hashing can handle, then hands the relations and
// filters to RunHashJoin. False means that the hash join wrote no row, so the caller is free to
// try another strategy.
bool TqmSqlRowBuilder::TryHashJoin(bool UseIndex)
{
    LogVerbose(u"");
    LogVerbose(u"");
    LogVerbose(u"Considering hash join");
    if (const Variant off = FContext->TryGetValue(u"$SQL$NO_HASH_JOIN"); !off.IsNull() && off.AsBoolean())
    {
        LogNormal(u"Hashjoin disabled: $SQL$NO_HASH_JOIN = true");
        return false;
    }
    if (!UseIndex)
    {
        LogVerbose(u"optimization disabled");
        return false;
    }
    if (!FJoinCondition)
    {
        LogVerbose(u"No join condition");
        return false;
    }
    if (auto* join = dynamic_cast<TqmSqlJoinTableExp*>(FJoinCondition->Parent()))
    {
        if (join->FNatural)
        {
            LogVerbose(u"Natural join selected, can't use hash join");
            return false;
        }
        if (join->FUsingList)
        {
            LogVerbose(u"UsingList is not empty -> hash join not possible!");
            return false;
        }
    }
    if (FSources.Count() != 2)
    {
        LogVerbose(u"Not a binary join");
        return false;
    }
    TqmSqlTableProxy* t1 = FSources.GetItem(0)->Table();
    TqmSqlTableProxy* t2 = FSources.GetItem(1)->Table();
    if (t1->IsMetaTable() || t2->IsMetaTable())
    {
        LogVerbose(u"One more table is a meta-table, cannot hash-join those");
        return false;
    }
    // With a single term, every factor has to hold for a pair to join, which is what allows one
    // combined key and early filtering. With alternatives, a pair could join without its keys
    // being equal.
    if (FJoinCondition->CondTermCount() != 1)
    {
        LogVerbose(u"More than one logical term in join condition");
        return false;
    }
    int32_t factorIndex = 0;
    std::vector<TqmSqlJoinRelation> relations;
    std::vector<TqmSqlCondFactor*> filters1, filters2;
    TqmSqlCondTerm* term = FJoinCondition->GetCondTerm(0);
    if (!ClassifyJoinFactors(term, t1, t2, OuterJoinMode, false, factorIndex, relations, filters1, filters2))
    {
        // The index equals the factor count when the term held no relation at all, and then there
        // is no factor to name.
        if (factorIndex < term->CondFactorCount())
            LogVerbose(term->GetCondFactor(factorIndex)->ToString() + u" is not a simple relation between " +
                       TableDisplayName(t1) + u" and " + TableDisplayName(t2));
        return false;
    }
    // Equal values must produce equal hashes on both sides, and the key values are read by each
    // field's own type. A pair of different types, such as an integer and a text column, could
    // compare equal and still hash apart.
    for (const TqmSqlJoinRelation& relation : relations)
    {
        if (relation.Field1->GetType() != relation.Field2->GetType())
        {
            LogVerbose(u"Join attribute types don't match - can't use hash join");
            return false;
        }
        // Both sides must hash under one rule; a pair of different locales cannot.
        if (!SameLocale(relation.Field1->GetLocaleDesc(), relation.Field2->GetLocaleDesc()))
        {
            LogVerbose(u"Join attribute locales don't match - can't use hash join");
            return false;
        }
    }
    // The filter lists hold plain pointers and own nothing, so clones has to stay in scope until
    // RunHashJoin has returned.
    TqmSqlFilterClones clones;
    CloneWhereFilters(relations, true, false, filters1, filters2, clones);
    if (!RunHashJoin(relations, filters1, filters2))
    {
        LogNormal(u"!!! Hash join failed - most likely due to a low-memory condition");
        return false;
    }
    return true;
}

// Plans the join, loads the build table into the hash table, probes it with the other table, and
// finally writes the unmatched build rows if that side is preserved. Each return of false comes
// before the probe phase, the first point where rows are written; a refusal added after that point
// would make the next strategy write rows twice.
bool TqmSqlRowBuilder::RunHashJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                                   const std::vector<TqmSqlCondFactor*>& Filters1,
                                   const std::vector<TqmSqlCondFactor*>& Filters2)
{
    TqmSqlTableProxy* t1 = FSources.GetItem(0)->Table();
    TqmSqlTableProxy* t2 = FSources.GetItem(1)->Table();
    t1->ClearRange();
    t2->ClearRange();
    const uint32_t started = GetTickCount();
    // The driver choice picks the build side; each side's columns and filters follow its table.
    TqmSqlFilterList choice1(Filters1.begin(), Filters1.end()), choice2(Filters2.begin(), Filters2.end());
    const bool buildIsT2 = ChooseDriverTable(FSources.GetItem(0), FSources.GetItem(1), &choice1, &choice2);
    // The estimates are copied out before the ranges are cleared below, because the plan still
    // needs them afterwards.
    const int64_t estimate1 = FSources.GetItem(0)->fEstimatedRangeCount;
    const int64_t estimate2 = FSources.GetItem(1)->fEstimatedRangeCount;
    // The estimates may have put filter ranges on the tables; the join sets its own.
    for (TqmSqlTableProxy* table : fRangedTables)
        table->ClearRange();
    fRangedTables.clear();
    TqmSqlTableProxy* build = buildIsT2 ? t2 : t1;
    TqmSqlTableProxy* probe = buildIsT2 ? t1 : t2;
    const int64_t buildEstimate = buildIsT2 ? estimate2 : estimate1;
    const int64_t probeEstimate = buildIsT2 ? estimate1 : estimate2;
    const std::vector<TqmSqlCondFactor*>& buildFilters = buildIsT2 ? Filters2 : Filters1;
    const std::vector<TqmSqlCondFactor*>& probeFilters = buildIsT2 ? Filters1 : Filters2;
    // Preservation belongs to the tables as written in the statement and is carried over to the
    // roles build and probe. In a left join built on t2, the probe side is preserved and is served
    // while probing; built on t1, the build side is preserved and needs the Matched flags and the
    // final pass.
    const bool t1Preserved = OuterJoinMode == jmLeft || OuterJoinMode == jmFull;
    const bool t2Preserved = OuterJoinMode == jmRight || OuterJoinMode == jmFull;
    const bool buildPreserved = buildIsT2 ? t2Preserved : t1Preserved;
    const bool probePreserved = buildIsT2 ? t1Preserved : t2Preserved;
    const int32_t m = int32_t(Relations.size());
    std::vector<TqmSqlFieldProxy*> buildFields, probeFields;
    for (const TqmSqlJoinRelation& relation : Relations)
    {
        buildFields.push_back(buildIsT2 ? relation.Field2 : relation.Field1);
        probeFields.push_back(buildIsT2 ? relation.Field1 : relation.Field2);
    }
    // An index nested loop does better through a unique index on a much larger table.
    const int64_t buildCount = build->GetRecordCount(), probeCount = probe->GetRecordCount();
    bool unique = false;
    // The check applies only where the build side could just as well be looked up row by row: it
    // is not preserved and no filter thins out the probe side. For example, 5000 build rows
    // against 2000 probe rows pass the limit of 4000, so a unique index wins over hashing.
    if (!buildPreserved && probeFilters.empty() && FindJoinIndex(build, buildFields, unique, false, false) &&
        unique && buildCount > 2 * probeCount)
    {
        LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
        return false;
    }
    if (!probePreserved && buildFilters.empty() && FindJoinIndex(probe, probeFields, unique, false, false) &&
        probeCount > 4 * buildCount)
    {
        LogVerbose(u"Inner table has a unique join index and is more than twice the size of outer table");
        return false;
    }
    if (buildEstimate > 1000001)
    {
        LogNormal(u"Driver table too small or too large for hash join");
        return false;
    }
    if (probeEstimate > 2000001)
    {
        LogNormal(u"Secondary table too small or too large for hash join");
        return false;
    }
    // The zero test comes first and guards the division. The division is in whole numbers, so with
    // 1000 build rows 1000999 probe rows still give 1000 and are accepted, while 1001000 give 1001
    // and are refused.
    if (buildEstimate == 0 || probeEstimate / buildEstimate > 1000)
    {
        LogNormal(u"Driver/secondary table ratio too high for hash join");
        return false;
    }

    // Sizing uses the full record count rather than the filtered estimate, so the pools hold
    // enough slots even if the filters let every row through.
    const int64_t n = build->GetRecordCount();
    const int64_t recordLength = build->RecordLen();
    // Takes the largest listed size not above n: 5000 rows give 4093, and 100 rows keep the
    // default of 1021. The value feeds only the memory estimate below.
    uint32_t hashSize = 1021;
    for (uint32_t size : {65479u, 16381u, 4093u, 1021u})
        if (size <= n)
        {
            hashSize = size;
            break;
        }
    // Stays 0 when the engine is not a TqmServerEngine or has no buffer manager; the 64 MB minimum
    // further down then applies.
    int64_t available = 0;
    if (auto* engine = dynamic_cast<TqmServerEngine*>(build->LiveCursor().asoServerEngine());
        engine && engine->BufferManager())
        available = engine->BufferManager()->AvailableRAM();
    // An estimate from fixed byte counts, not from the struct sizes. With n = 5000, m = 1 and
    // records of 100 bytes it is 16372 for the table, 60000 for hash entries, 660000 for keys and
    // 540000 for duplicates, 1276372 in total. Keys and duplicates are both reckoned at n rows,
    // since nobody knows beforehand how many keys repeat.
    const int64_t hashTable = 4 * int64_t(hashSize), hashPool = 12 * n,
                  keyPool = (16 * m + recordLength + 16) * n, dupPool = (recordLength + 8) * n,
                  total = hashTable + hashPool + keyPool + dupPool;
    if (VerboseLogging())
    {
        LogVerbose(u"Calculating if enough memory is available for hash join");
        LogVerbose(Format(u"  Hash table memory requirement:%0.n", {double(hashTable)}));
        LogVerbose(Format(u"  Hash table pool memory requirement:%0.n", {double(hashPool)}));
        LogVerbose(Format(u"  Key entry pool memory requirement:%0.n", {double(keyPool)}));
        LogVerbose(Format(u"  Duplicate entry pool memory requirement:%0.n", {double(dupPool)}));
        LogVerbose(u"  ----------------------");
        LogVerbose(Format(u"  Total memory requirement:%0.n", {double(total)}));
        LogVerbose(Format(u"  Available scratch memory:%0.n", {double(available)}));
    }
    // 64 MB is a floor, not a cap: a larger free amount stays as reported, and a smaller one is
    // raised so that small joins are not refused on a busy server.
    if (available < 67108864)
    {
        available = 67108864;
        LogVerbose(u"Always allow Hash joins with less than 64 megs ram use");
    }
    if (total > available)
    {
        LogVerbose(u"Not enough memory is available to perform hash join");
        return false;
    }
    LogVerbose(u"Enough memory is available to perform hash join");
    LogVerbose(u"");
    LogNormal(u"");
    LogNormal(u"Hash join. Driving (outer) table: \"" + TableDisplayName(build) + u"\"");
    // Hash output follows neither table's sort order, so stopping after the first rows would keep
    // the wrong ones. A Limit of -1 switches off the count test in emit.
    if (LimitDependsOnMatchingSort)
    {
        if (Limit >= 0)
            LogNormal(u"About to perform a hash join, limit depending on sort order active - disable limit "
                      u"optimization (limit must be applied after sorting result)");
        Limit = -1;
    }

    // The buckets themselves: twice the build rows, so that a probe mostly finds an empty or
    // one-entry chain (the estimate above keeps its own, smaller table size).
    const int bucketBits =
        std::clamp(int(std::bit_width(uint64_t(std::max<int64_t>(n, 1)) * 2 - 1)), 10, cMaxBucketBits);
    // The bit count gives the smallest power of two not below 2n, held between 2^10 and 2^21: 1000
    // rows give 2048 buckets, 1025 rows give 4096, and a single row still gets 1024.
    std::vector<TUniqueHashEntry*> buckets(size_t(1) << bucketBits, nullptr);
    // Multiplying spreads neighbouring integer keys, which hash to themselves, and the top bits of
    // the product select the bucket. Since bucketBits lies between 10 and 21, the shift is between
    // 11 and 22 and the result always fits the vector.
    auto slot = [bucketBits](uint32_t aHash) { return size_t((aHash * 0x9E3779B1u) >> (32 - bucketBits)); };
    std::vector<TqmLocaleDescriptor*> locales;
    for (TqmSqlFieldProxy* field : buildFields)
        locales.push_back(field->GetLocaleDesc());
    THashPools pools;
    // Lists the entries whose Variants have been constructed. The pools know slot sizes only and
    // run no destructors, so freeTable walks this list to release what the values hold, and must
    // do so while the pool memory is still there.
    std::vector<TUniqueJoinKeyEntry*> keyEntries;
    auto freeTable = [&]
    {
        for (TUniqueJoinKeyEntry* entry : keyEntries)
            for (int32_t i = 0; i < m; ++i)
                KeyValues(entry)[i].~Variant();
        keyEntries.clear();
    };
    // Each row read and each pair tested gets its own RecordsRead value. The context is
    // overwritten from this local counter, so the sequence goes up by one per step whatever the
    // evaluation of a row leaves in the field.
    int64_t stamp = FContext->RecordsRead;
    auto nextStamp = [&] { FContext->RecordsRead = ++stamp; };
    // Conditions have more results than true and false: an unknown result, as from a null, is not
    // tsbTrue and drops the row.
    auto filtersHold = [&](const std::vector<TqmSqlCondFactor*>& aFilters)
    {
        for (TqmSqlCondFactor* filter : aFilters)
            if (filter->AsBoolean(FContext) != tsbTrue) return false;
        return true;
    };
    // Writes the current pair and keeps LimitReached up to date, which the surrounding loops test
    // instead of the return value. A refusal by LoopProc or WriteTargetRow also ends the join.
    // With Limit 10 and LimitStart 5, reading stops once RecordsWritten reaches 15.
    auto emit = [&]
    {
        if (LimitReached) return false;
        bool go = LoopProc ? LoopProc() : WriteTargetRow();
        if (!go) LimitReached = true;
        if (Limit >= 0 && RecordsWritten >= Limit + LimitStart) LimitReached = true;
        return !LimitReached;
    };
    bool success = true;
    // The probe table read only where its filters or the build side's key values allow.
    bool filterRange = false;
    if (!probeFilters.empty())
    {
        TqmSqlFilterList filters(probeFilters.begin(), probeFilters.end());
        filterRange = SetFilterRange(probe, filters);
    }
    std::u16string rangeIndex;
    int32_t rangeField = -1;
    // Decided before the build starts, because the lowest and highest key values are gathered
    // while the build rows are read. A preserved probe side is excluded: a row outside the range
    // has no partner but must still be written with nulls. A filter range already set on the probe
    // table takes precedence.
    const bool buildRange = !probePreserved && !filterRange &&
                            FindJoinRangeIndex(probe, probeFields, buildFields, rangeIndex, rangeField);
    if (!probePreserved && !filterRange)
        LogNormal(buildRange ? u"Slave (inner) table index: " + rangeIndex
                             : std::u16string(u"No slave (inner) table index available"));
    Variant low, high;
    bool seen = false;
    try
    {
        // Build.
        if (n > 0)
        {
            // Each pool gets n slots, enough for the extremes where all keys differ or nearly all
            // are equal. The slot sizes repeat the layout behind KeyRecord and DupRecord.
            pools.Hash = {qmNew<TqmSqlPoolManager>(uint32_t(Aligned(sizeof(TUniqueHashEntry))), uint32_t(n)),
                          FreePool};
            pools.Key = {qmNew<TqmSqlPoolManager>(uint32_t(cKeyHeader + Aligned(sizeof(Variant) * size_t(m)) +
                                                           Aligned(size_t(recordLength))),
                                                  uint32_t(n)),
                         FreePool};
            pools.Dup = {
                qmNew<TqmSqlPoolManager>(uint32_t(cDupHeader + Aligned(size_t(recordLength))), uint32_t(n)),
                FreePool};
            // No entry exists yet, so there are no Variants to destroy; only a filter range that
            // may have been put on the probe table has to be taken back.
            if (!pools.Hash->Reserved() || !pools.Key->Reserved() || !pools.Dup->Reserved())
            {
                probe->ClearRange();
                return false;
            }
        }
        bool buildRanged = false;
        if (!buildFilters.empty())
        {
            TqmSqlFilterList filters(buildFilters.begin(), buildFilters.end());
            buildRanged = SetFilterRange(build, filters);
        }
        // A side read whole needs no key order: its blocks in turn, each once.
        if (!buildRanged) ReadInStoredOrder(build);
        int64_t loops = 0, matching = 0;
        std::vector<Variant> buildKey(static_cast<size_t>(m));
        build->Iterate(
            [&](void*)
            {
                ++loops;
                ++FRecordRead;
                nextStamp();
                if ((loops & 4095) == 0) qmCheckTimeout();
                if (!filtersHold(buildFilters)) return true;
                ++matching;
                // The key is read first: a duplicate takes only a duplicate record, so key entries
                // (and their pages) exist for distinct keys alone.
                Variant* values = buildKey.data();
                uint32_t hash = 0;
                // The column hashes are combined by exclusive or, which ignores order: the integer
                // keys (1, 2) and (2, 1) both give 3 and share a hash entry. The comparison of the
                // key values further down keeps them apart.
                for (int32_t i = 0; i < m; ++i)
                {
                    values[i] = buildFields[size_t(i)]->GetValue(FContext, false,
                                                                 buildFields[size_t(i)]->GetType(), false);
                    hash ^= KeyHash(values[i], locales[size_t(i)]);
                }
                // Nulls are left out of the bounds, as a null key finds no partner. If every value
                // of this column is null, seen stays false and no range is applied.
                if (buildRange && !values[rangeField].IsNull())
                {
                    if (!seen)
                        low = high = values[rangeField];
                    else if (CompareVariantsFast(values[rangeField], high, 0, 0) == qmSqlCmpGreater)
                        high = values[rangeField];
                    else if (CompareVariantsFast(values[rangeField], low, 0, 0) == qmSqlCmpLess)
                        low = values[rangeField];
                    seen = true;
                }
                // A reference to the bucket's head, so that a new hash entry can be put in front
                // of the chain through it.
                TUniqueHashEntry*& head = buckets[slot(hash)];
                TUniqueHashEntry* bucket = head;
                while (bucket && bucket->Hash != hash)
                    bucket = bucket->Next;
                // Here nulls count as equal, unlike in the join itself, so rows with a null key
                // are gathered under one entry. They must be stored at all because a preserved
                // build side writes them as unmatched rows.
                if (bucket)
                    for (TUniqueJoinKeyEntry* same = bucket->FirstRec; same; same = same->Next)
                    {
                        bool equal = true;
                        for (int32_t i = 0; i < m && equal; ++i)
                            equal = CompareVariantsNullEqual(KeyValues(same)[i], values[i], 0, 0) ==
                                    qmSqlCmpEqual;
                        if (!equal) continue;
                        auto* dup = static_cast<TDupRec*>(pools.Dup->Alloc());
                        if (!dup)
                        {
                            success = false;
                            return false;
                        }
                        std::memcpy(DupRecord(dup), build->RecordBuffer(), size_t(recordLength));
                        // Duplicates are put in front. If rows A, B and C share a key, A sits in
                        // the key entry and the list reads C, B, so a probe row meets them as A,
                        // C, B.
                        dup->Next = same->Dup;
                        same->Dup = dup;
                        return true;
                    }
                // The key pool is null when the table counted no records at the start. A row that
                // turns up all the same is handled like an exhausted pool: the build stops and the
                // join is given up.
                auto* entry = static_cast<TUniqueJoinKeyEntry*>(pools.Key ? pools.Key->Alloc() : nullptr);
                if (!entry)
                {
                    success = false;
                    return false;
                }
                for (int32_t i = 0; i < m; ++i)
                    new (&KeyValues(entry)[i]) Variant(std::move(values[i]));
                // Registered only after its Variants are constructed, since freeTable destroys the
                // values of every entry in this list.
                keyEntries.push_back(entry);
                std::memcpy(KeyRecord(entry, m), build->RecordBuffer(), size_t(recordLength));
                if (!bucket)
                {
                    bucket = static_cast<TUniqueHashEntry*>(pools.Hash->Alloc());
                    if (!bucket)
                    {
                        success = false;
                        return false;
                    }
                    bucket->Hash = hash;
                    bucket->Next = head;
                    head = bucket;
                }
                entry->Next = bucket->FirstRec;
                bucket->FirstRec = entry;
                return true;
            },
            this, false, false);
        LogNormal(u"Rows that are matching applied filter expression on (first) table \"" +
                  TableDisplayName(build) + u"\": " + Format(u"%d", {matching}));
        // Leaving the callback with false ends only the iteration; the flag tells a failed build
        // from a finished one. Going on with a partial table would lose rows, and nothing has been
        // written so far.
        if (!success)
        {
            freeTable();
            return false;
        }

        if (buildRange && seen)
        {
            LogVerbose(u"Building range for second table");
            ApplyJoinRange(probe, rangeIndex, low, high);
        }
        else if (!filterRange)
            ReadInStoredOrder(probe);
        // Probe.
        if (n > 0 || probePreserved)
        {
            // Reached with an empty build table only if the probe side is preserved and its rows
            // are due with nulls. Any other join over an empty build side has no rows, and the
            // probe table is not read.
            std::vector<Variant> probeKey(static_cast<size_t>(m));
            int64_t probeMatching = 0;
            // Keys of integer and date columns are equal exactly when their values are: a pair whose
            // keys compare equal needs no second look at the condition, whose other factors are the
            // filters each side has passed already.
            bool exact = true;
            for (TqmSqlFieldProxy* field : buildFields)
                exact = exact && FieldTypeIsExactJoinKey(field->GetType());
            auto sameKey = [&](TUniqueJoinKeyEntry* aEntry)
            {
                for (int32_t i = 0; i < m; ++i)
                    if (!SameExactValue(KeyValues(aEntry)[i], probeKey[size_t(i)])) return false;
                return true;
            };
            // Lets the build table's fields read from a stored record by swapping its buffer, so
            // the join condition and the output see the pair as if both cursors stood on it. The
            // table's own buffer is put back on both the normal and the exception path; otherwise
            // the cursor would keep pointing into pool memory that is freed when the join ends.
            auto emitRecord = [&](uint8_t* aRecord, bool& aMatched)
            {
                uint8_t* own = build->SwapRecordBuffer(aRecord);
                try
                {
                    nextStamp();
                    if (exact || FJoinCondition->AsBoolean(FContext) == tsbTrue)
                    {
                        // Set before the row is written, so the match counts even when this very
                        // row reaches the limit.
                        aMatched = true;
                        emit();
                    }
                }
                catch (...)
                {
                    build->SwapRecordBuffer(own);
                    throw;
                }
                build->SwapRecordBuffer(own);
            };
            probe->Iterate(
                [&](void*)
                {
                    ++FRecordRead;
                    nextStamp();
                    if ((FRecordRead & 4095) == 0) qmCheckTimeout();
                    if (!filtersHold(probeFilters)) return !LimitReached;
                    ++probeMatching;
                    bool found = false;
                    bool hasNull = false;
                    uint32_t hash = 0;
                    for (int32_t i = 0; i < m; ++i)
                    {
                        probeKey[size_t(i)] = probeFields[size_t(i)]->GetValue(
                            FContext, false, probeFields[size_t(i)]->GetType(), false);
                        hasNull = hasNull || probeKey[size_t(i)].IsNull();
                        hash ^= KeyHash(probeKey[size_t(i)], locales[size_t(i)]);
                    }
                    // A probe row with a null in any key column cannot satisfy the relations, so
                    // the lookup is skipped. On a preserved side it still falls through to the
                    // unmatched case below.
                    if (!hasNull && n > 0)
                        for (TUniqueHashEntry* bucket = buckets[slot(hash)]; bucket && !LimitReached;
                             bucket = bucket->Next)
                        {
                            if (bucket->Hash != hash) continue;
                            for (TUniqueJoinKeyEntry* entry = bucket->FirstRec; entry && !LimitReached;
                                 entry = entry->Next)
                            {
                                // With exact keys this comparison replaces the join condition and
                                // rejects keys that merely share the hash. For other types each
                                // entry under the hash goes to emitRecord, where the condition
                                // decides.
                                if (exact && !sameKey(entry)) continue;
                                bool matched = false;
                                emitRecord(KeyRecord(entry, m), matched);
                                // Added to the earlier result rather than assigned: a later probe
                                // row that fails the condition must not erase a match found
                                // before.
                                entry->Matched = entry->Matched || matched;
                                found = found || matched;
                                for (TDupRec* dup = entry->Dup; dup && !LimitReached; dup = dup->Next)
                                {
                                    bool dupMatched = false;
                                    emitRecord(DupRecord(dup), dupMatched);
                                    dup->Matched = dup->Matched || dupMatched;
                                    found = found || dupMatched;
                                }
                            }
                        }
                    // Runs after all candidates have been tried, so a preserved probe row gets its
                    // null partner exactly when no pair was confirmed. The limit test avoids
                    // writing one more row after the last permitted one.
                    if (!found && probePreserved && !LimitReached)
                    {
                        build->NullRecord();
                        emit();
                    }
                    return !LimitReached;
                },
                this, false, false);
            LogNormal(u"Rows that are matching applied filter expression on (second) table \"" +
                      TableDisplayName(probe) + u"\": " + Format(u"%d", {probeMatching}));
            if (buildPreserved && !LimitReached)
            {
                // One call serves the whole pass, because the probe cursor no longer moves and
                // only the build record changes from row to row.
                probe->NullRecord();
                auto emitUnmatched = [&](uint8_t* aRecord)
                {
                    uint8_t* own = build->SwapRecordBuffer(aRecord);
                    try
                    {
                        emit();
                    }
                    catch (...)
                    {
                        build->SwapRecordBuffer(own);
                        throw;
                    }
                    build->SwapRecordBuffer(own);
                };
                for (TUniqueHashEntry* head : buckets)
                    for (TUniqueHashEntry* bucket = head; bucket && !LimitReached; bucket = bucket->Next)
                        for (TUniqueJoinKeyEntry* entry = bucket->FirstRec; entry && !LimitReached;
                             entry = entry->Next)
                        {
                            // The key entry and its duplicates are tested one by one. Build rows
                            // dropped by the filters were never stored, so they do not turn up
                            // here.
                            if (!entry->Matched) emitUnmatched(KeyRecord(entry, m));
                            for (TDupRec* dup = entry->Dup; dup && !LimitReached; dup = dup->Next)
                                if (!dup->Matched) emitUnmatched(DupRecord(dup));
                        }
            }
        }
    }
    catch (...)
    {
        freeTable();
        probe->ClearRange();
        build->ClearRange();
        throw;
    }
    // Has to precede the end of the function, where the pools give back the memory in which the
    // Variants lie.
    freeTable();
    probe->ClearRange();
    build->ClearRange();
    EndJoinLog(started);
    return true;
}

} // namespace qm

namespace qm
{

// Looks for an index whose leading segment is a join column of the probe table, so that the build
// side's lowest and highest value can bound the scan. JoinRangeFieldIndex tells which relation's
// values to collect. An index on several columns qualifies too, because only its first segment
// carries the bounds.
bool TqmSqlRowBuilder::FindJoinRangeIndex(TqmSqlTableProxy* Table,
                                          const std::vector<TqmSqlFieldProxy*>& ProbeFields,
                                          const std::vector<TqmSqlFieldProxy*>& BuildFields,
                                          std::u16string& IndexName, int32_t& JoinRangeFieldIndex)
{
    LogVerbose(u"Looking for join range index on " + TableDisplayName(Table));
    bool found = false;
    for (int32_t i = 0; i < Table->GetIndexCount(); ++i)
    {
        const std::u16string name = Table->IndexName(i);
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        Table->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
        // A filtered index holds only part of the table, and a scan through it could miss rows
        // that have a partner.
        if (filtered || segments.empty()) continue;
        const TqmSqlIndexSegmentInfo& first = segments[0];
        for (size_t f = 0; f < ProbeFields.size(); ++f)
        {
            TqmSqlFieldProxy* field = ProbeFields[f];
            // A range over a text key would follow the index's order of texts, which need not be the
            // order the build values were compared in: only other keys bound a range.
            if (first.FieldNo != field->Index() || first.IgnoreCase || !first.Ascending || first.IsTextKey ||
                IsSqlTextType(field->GetType()) || IsSqlTextType(BuildFields[f]->GetType()) ||
                (first.NullBehaviour != nbTop && first.NullBehaviour != nbBottom &&
                 first.NullBehaviour != nbAsAscend))
                continue;
            LogVerbose(u"Found suitable join range index: " + name);
            LogVerbose(u"Join field:" + field->Name());
            // A later suitable index replaces an earlier one, so without a unique single-column
            // index the last candidate in index order is taken.
            IndexName = name;
            JoinRangeFieldIndex = int32_t(f);
            found = true;
            // Nothing better can follow an index on this column alone that admits no duplicate
            // values, so the search ends here.
            if ((dups == idNone || dups == idNull) && segments.size() == 1)
            {
                LogVerbose(u"Join index is unique");
                return true;
            }
        }
    }
    if (!found) LogVerbose(u"No suitable join range index found");
    return found;
}

void TqmSqlRowBuilder::ReadInStoredOrder(TqmSqlTableProxy* Table)
{
    if (!Table->IsMetaTable()) Table->SetIndex(u"");
}

// Narrows the probe scan to keys between Low and High, and takes the range back if it saves too
// little. Either way the result is the same, because the hash lookup still decides which rows
// join; only the number of rows read changes.
void TqmSqlRowBuilder::ApplyJoinRange(TqmSqlTableProxy* Table, const std::u16string& IndexName,
                                      const Variant& Low, const Variant& High)
{
    Table->ClearRange();
    Table->SetIndex(IndexName);
    uint32_t e0 = 0, e1 = 0;
    // Counted before the range is set, as the base for the comparison. If the count fails, the
    // table's record count stands in; if the second count fails, the range simply stays in place.
    if (Table->LiveCursor().sbcGetRecordCount(rcoRangedKeyCount, e0, true) != 0) e0 = Table->GetRecordCount();
    const Variant low[] = {Low}, high[] = {High};
    Table->SetRange(low, high, 1, 1, true, true, 0);
    if (Table->LiveCursor().sbcGetRecordCount(rcoRangedKeyCount, e1, true) != 0) return;
    // The range must cut the scan to half or less: of 1000 keys, 500 are kept as a range, while
    // 600 give 1200 against 1000 and the range is dropped. Doubling in 64 bits avoids an overflow
    // for large counts.
    if (2 * uint64_t(e1) > uint64_t(e0))
    {
        LogVerbose(u"Not applying join range (suboptimal)");
        LogVerbose(Format(u"- Estimated range count without range:%d", {int64_t(e0)}));
        LogVerbose(Format(u"- Estimated range count with range:%d", {int64_t(e1)}));
        Table->ClearRange();
        Table->SetIndex(u"");
    }
}

} // namespace qm
