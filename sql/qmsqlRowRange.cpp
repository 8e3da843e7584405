#include "sql/qmsqlRowRange.h"

#include "conversion/qmsdFieldMapperText.h"
#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlKeyBounds.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "server/qmsdServerEngineCursor.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <span>
#include <unordered_set>

namespace qm
{

namespace
{

// Restores a context flag when the scope ends.
struct TContextFlag
{
    bool& Flag;
    bool Saved;
    TContextFlag(bool& aFlag, bool aValue) : Flag(aFlag), Saved(aFlag) { Flag = aValue; }
    ~TContextFlag() { Flag = Saved; }
};

// The table's range and the factor's known value are undone however the iteration ends.
struct TRangeScope
{
    TqmSqlTableProxy* Table;
    TqmSqlCondFactor* Known = nullptr;
    TqmSqlInSub* AlwaysTrue = nullptr;
    ~TRangeScope()
    {
        if (Known) Known->SetUnknown();
        if (AlwaysTrue) AlwaysTrue->FAlwaysTrue = false;
        try
        {
            Table->ClearRange();
        }
        catch (...)
        {
        }
    }
};

Variant EvaluateArgument(TqmSqlContext* Context, TqmSqlNode* aArgument)
{
    // Once or twice per probe: the class walk is cheaper than a dynamic cast.
    auto* expression = SqlNodeAs<TqmSqlSimpleExpression>(aArgument);
    if (!expression) return Variant::Null();
    Variant value = expression->GetValue(Context);
    // A padded expression other than a literal (UPPER('ab ') or a CHAR column of another table)
    // compares without its trailing blanks whatever the column is, so its key does too.
    if (value.VarType() == varOleStr && !expression->IsLiteral() && expression->GetDecimals(Context) != 0)
    {
        const std::u16string text = value.AsString();
        const std::u16string_view trimmed = qmTrimTrailingBlanks(text);
        if (trimmed.size() != text.size()) value = Variant(std::u16string(trimmed));
    }
    return value;
}

bool IsTextField(TqmSqlFieldProxy* aField)
{
    return FieldTypeIsText(aField->GetType());
}

bool IsUpperBound(TqmSqlRelOp aOp)
{
    return aOp == roL || aOp == roLE;
}

bool IsBound(TqmSqlRelOp aOp)
{
    return aOp == roL || aOp == roLE || aOp == roG || aOp == roGE;
}

// One value per index segment; the usual short keys stay off the heap (a probe builds one per outer row).
class TBoundValues
{
  public:
    explicit TBoundValues(size_t aSize) : fSize(aSize)
    {
        if (aSize > cInline)
        {
            fHeap.resize(aSize);
            fData = fHeap.data();
        }
        else
            // Only the segments in use are made (and later destroyed).
            fData = std::uninitialized_value_construct_n(reinterpret_cast<Variant*>(fInline), aSize) - aSize;
    }
    ~TBoundValues()
    {
        if (fHeap.empty()) std::destroy_n(fData, fSize);
    }
    TBoundValues(const TBoundValues&) = delete;
    TBoundValues& operator=(const TBoundValues&) = delete;
    Variant& operator[](size_t aIndex) { return fData[aIndex]; }
    operator std::span<const Variant>() const { return {fData, fSize}; }

  private:
    static constexpr size_t cInline = 4;
    alignas(Variant) unsigned char fInline[cInline * sizeof(Variant)];
    std::vector<Variant> fHeap;
    Variant* fData = nullptr;
    size_t fSize;
};

// Key bounds being assembled, one entry per index segment.
struct TKeyBounds
{
    TBoundValues Low, High;
    int32_t LowCount = 0, HighCount = 0;
    bool IncludeLow = true, IncludeHigh = true;
    int32_t Partial = 0;
    bool Empty = false;
    bool Exact = true;

    explicit TKeyBounds(size_t aSegments) : Low(aSegments), High(aSegments) {}

    // An equality on segment i; False when the segments after it cannot narrow the range further.
    bool AddEquality(int32_t i, TqmSqlFieldProxy* aField, const Variant& aValue, bool aNullTest,
                     bool aAscending)
    {
        Variant& low = Low[size_t(i)];
        Variant& high = High[size_t(i)];
        TqmSqlKeyFit fit = kfExact;
        if (aNullTest)
            low = high = Variant::Null();
        else
            fit = FitEqualityKey(aField, aValue, low, high);
        if (fit == kfEmpty || fit == kfDropped)
        {
            // No key for this segment: the range ends before it.
            low = high = Variant();
            if (fit == kfEmpty)
                Empty = true;
            else
                Exact = false;
            return false;
        }
        if (!aAscending) std::swap(low, high);
        LowCount = HighCount = i + 1;
        if (fit == kfExact) return true;
        Exact = false;
        return false;
    }

    // One end of a range on segment i (the last one used).
    void AddBound(int32_t i, TqmSqlFieldProxy* aField, TqmSqlRelOp aOp, const Variant& aValue,
                  bool aAscending)
    {
        Exact = false;
        if (aValue.IsEmptyOrNull())
        {
            Empty = true;
            return;
        }
        const bool upperValue = IsUpperBound(aOp);
        Variant key;
        bool include = aOp == roLE || aOp == roGE;
        const TqmSqlKeyFit fit = FitRangeKey(aField, aValue, upperValue, key, include);
        if (fit == kfEmpty)
        {
            Empty = true;
            return;
        }
        if (fit == kfDropped) return;
        // A descending segment keeps its largest values first: a value's upper end is the key's low end.
        if (upperValue == aAscending)
        {
            High[size_t(i)] = key;
            HighCount = i + 1;
            IncludeHigh = include;
        }
        else
        {
            Low[size_t(i)] = key;
            LowCount = i + 1;
            IncludeLow = include;
        }
    }

    bool Unbounded() const { return LowCount == 0 && HighCount == 0 && Partial == 0; }
};

void SetKeyRange(TqmSqlTableProxy* aTable, const TKeyBounds& aBounds)
{
    if (aBounds.Unbounded())
        aTable->ClearRange();
    else
        aTable->SetRange(aBounds.Low, aBounds.High, aBounds.LowCount, aBounds.HighCount, aBounds.IncludeLow,
                         aBounds.IncludeHigh, aBounds.Partial);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmSqlRowRange

TqmSqlRowRange::TqmSqlRowRange(TqmSqlTableProxy* aTable) : FTable(aTable)
{
    if (!aTable) throw EAssertionFailed(u"A row range needs a table");
}

TqmSqlRowRange::~TqmSqlRowRange() = default;

void TqmSqlRowRange::Assign(const TqmSqlRowRange& Source)
{
    FTable = Source.FTable;
    fIndexSetFor = nullptr;
    FKeyRelationRef = Source.FKeyRelationRef;
    FOuter = Source.FOuter;
    FOpposite = Source.FOpposite;
}

void TqmSqlRowRange::Iterate(const TqmSqlTableIterator& aIterator, void* aCookie, bool aReadReversed)
{
    ++IterateCalled;
    FTable->Iterate(aIterator, aCookie, aReadReversed, false);
}

void TqmSqlRowRange::ApplyRange(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    if (FKeyRelation && FKeyRelation->FCondF && FKeyRelation->RelationFieldCount() > 0)
    {
        // The index this range set last is still current while the table's index stamp stays: an inner
        // loop opened again per outer row skips the lookup by name.
        const bool indexSet = fIndexSetFor == FKeyRelation.get() && fIndexSetStamp == FTable->IndexStamp();
        if (!indexSet)
        {
            if (FTable->CurrentIndexName() != FKeyRelation->FIndexName &&
                !FTable->IndexExists(FKeyRelation->FIndexName))
                return IterateFiltered(Context, aOwner, aReadReversed);
            FTable->SetIndex(FKeyRelation->FIndexName);
            fIndexSetFor = FKeyRelation.get();
            fIndexSetStamp = FTable->IndexStamp();
        }
        if (FKeyRelation->Segment(0).RelationOperator == roInList)
            IterateValueList(Context, aOwner, aReadReversed);
        else
            IterateKeyRange(Context, aOwner, aReadReversed);
        return;
    }
    IterateFiltered(Context, aOwner, aReadReversed);
}

void TqmSqlRowRange::IterateFiltered(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    EvalGlobalFilter = true;
    bool ranged = false;
    if (fGlobalList)
    {
        TqmSqlFilterList filters = *fGlobalList;
        ranged = ApplyFilterRange(Context, FTable, filters);
    }
    if (!ranged) FTable->SetIndex(u"");
    // A filter range may be wider than its filters, so they are still tested on every row.
    TqmSqlFilterList* saved = Context->GlobalFilters;
    if (fGlobalList) Context->GlobalFilters = fGlobalList;
    struct TRestore
    {
        TqmSqlContext* Context;
        TqmSqlFilterList* Saved;
        TqmSqlTableProxy* Table;
        bool Ranged;
        ~TRestore()
        {
            Context->GlobalFilters = Saved;
            if (Ranged) try
                {
                    Table->ClearRange();
                }
                catch (...)
                {
                }
        }
    } restore{Context, saved, FTable, ranged};
    Iterate(aOwner.RowStep(), nullptr, aReadReversed);
}

void TqmSqlRowRange::IterateKeyRange(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    // A plan made without an outer column has nothing for ProbeInteger: the call is skipped.
    if ((!fProbeDecided || fProbeOuter) && ProbeInteger(Context, aOwner, aReadReversed)) return;
    if (fProbeParm && ProbeParameter(Context, aOwner, aReadReversed)) return;
    TqmSqlKeyRelation& relation = *FKeyRelation;
    const int32_t n = relation.RelationFieldCount();
    // Every value is written below before it is read (a second value only where the segment has a
    // second operator): the arrays keep their size from probe to probe.
    PrimaryValues.resize(size_t(n));
    SecondaryValues.resize(size_t(n));
    {
        TContextFlag pad(Context->PadValues, false);
        TContextFlag allowNull(Context->AllowNull, true);
        for (int32_t i = 0; i < n; ++i)
            PrimaryValues[size_t(i)] = EvaluateArgument(Context, relation.Segment(i).ArgExpression);
        for (int32_t i = 0; i < n; ++i)
            if (TqmSqlKeyRelationSegmentData& segment = relation.Segment(i);
                segment.RelationOperatorB != roNone)
                SecondaryValues[size_t(i)] = EvaluateArgument(Context, segment.ArgExpressionB);
    }
    for (int32_t i = 0; i < n; ++i)
        if (PrimaryValues[size_t(i)].IsEmptyOrNull() && !relation.Segment(i).IsNullTest) return;
    if (n == 1 && ProbeIntegerValue(aOwner, aReadReversed, PrimaryValues[0])) return;

    TKeyBounds bounds{size_t(n)};
    bool allEqual = true;
    for (int32_t i = 0; i < n && !bounds.Empty; ++i)
    {
        TqmSqlKeyRelationSegmentData& segment = relation.Segment(i);
        const bool ascending = segment.RelationKeyIndexAsc;
        const TqmSqlRelOp op = segment.RelationOperator;
        if (op == roEQ)
        {
            if (!bounds.AddEquality(i, segment.RelationField, PrimaryValues[size_t(i)], segment.IsNullTest,
                                    ascending))
                break;
            continue;
        }
        allEqual = false;
        bounds.Exact = false;
        if (op == roBeginsWith)
        {
            Variant prefix;
            int32_t length = 0;
            if (FitPrefixKey(segment.RelationField, PrimaryValues[size_t(i)], prefix, length) == kfExact)
            {
                bounds.Low[size_t(i)] = bounds.High[size_t(i)] = prefix;
                bounds.LowCount = bounds.HighCount = i;
                bounds.Partial = length;
            }
        }
        else if (IsBound(op))
        {
            bounds.LowCount = bounds.HighCount = i;
            bounds.AddBound(i, segment.RelationField, op, PrimaryValues[size_t(i)], ascending);
            if (IsBound(segment.RelationOperatorB))
                bounds.AddBound(i, segment.RelationField, segment.RelationOperatorB,
                                SecondaryValues[size_t(i)], ascending);
        }
        break;
    }
    if (bounds.Empty) return;

    TRangeScope scope{FTable};
    TqmSqlCondFactor* factor = relation.FCondF;
    // Only a key that is the comparison itself lets the loop skip the factor.
    if (allEqual && bounds.Exact && KeyProvesFactor() && bounds.LowCount == n && bounds.HighCount == n)
    {
        factor->SetAlwaysTrue();
        scope.Known = factor;
    }
    // Equal exact keys: one key serves both ends.
    if (allEqual && bounds.Exact && bounds.Partial == 0 && bounds.LowCount == bounds.HighCount &&
        bounds.LowCount > 0)
        FTable->SetRangeEqual(bounds.Low, bounds.LowCount);
    else
        SetKeyRange(FTable, bounds);
    IterateProbe(aOwner.RowStep(), scope.Known != nullptr, aReadReversed);
}

bool TqmSqlRowRange::DecideKeyProvesFactor()
{
    TqmSqlKeyRelation& relation = *FKeyRelation;
    TqmSqlCondFactor* factor = relation.FCondF;
    bool anyText = false;
    for (int32_t i = 0; i < relation.RelationFieldCount(); ++i)
        anyText = anyText || relation.Segment(i).RelationKeyFieldIsAlpha ||
                  IsTextField(relation.Segment(i).RelationField);
    fKeyProvesFactor = !anyText && dynamic_cast<TqmSqlCPIs*>(factor->FCondPrimary) == nullptr;
    fProofRelation = &relation;
    fProofPrimary = factor->FCondPrimary;
    return fKeyProvesFactor;
}

void TqmSqlRowRange::IterateProbe(const TqmSqlTableIterator& aIterator, bool aFactorKnown, bool aReadReversed)
{
    // The global filters are tested only by an unranged read (IterateFiltered), never here.
    if (KeyOnly && aFactorKnown && FTable->CanIterateKeys())
    {
        ++IterateCalled;
        FTable->IterateKeys(aIterator, nullptr, aReadReversed);
        return;
    }
    // The key walk runs forward only; the rows it gives are aggregated, so their order does not count.
    if (KeyColumns && !aReadReversed && FTable->CanIterateKeys() && PrepareKeyColumns())
    {
        IterateKeyColumns(aIterator);
        return;
    }
    if (KeyColumns && !aFactorKnown && IterateLikeTested(aIterator, aReadReversed)) return;
    Iterate(aIterator, nullptr, aReadReversed);
}

void TqmSqlRowRange::MakeValueProbes(TqmSqlFieldProxy* aField, bool aAscending,
                                     const std::vector<Variant>& aValues, std::vector<TValueProbe>& aProbes,
                                     bool& aScanAll, bool& aAllExact)
{
    // Each distinct key is probed once; aValues the key cannot tell apart may still meet the same rows,
    // so a row already produced by an earlier probe is skipped.
    aProbes.clear();
    aProbes.reserve(aValues.size());
    // Keys ordered by type, then by value in code units.
    auto order = [](const Variant& x, const Variant& y)
    {
        if (x.VarType() != y.VarType()) return x.VarType() < y.VarType() ? -1 : 1;
        if (x.VarType() == varInt64)
        {
            const int64_t a = x.AsInt64(), b = y.AsInt64();
            return a < b ? -1 : a > b ? 1 : 0;
        }
        const int32_t c = CompareVariantsFast(x, y, 0, 0);
        return c == qmSqlCmpLess ? -1 : c == qmSqlCmpEqual ? 0 : 1;
    };
    auto keyOrder = [&](const TValueProbe& a, const TValueProbe& b)
    {
        const int low = order(a.Low, b.Low);
        return low != 0 ? low : order(a.High, b.High);
    };
    aScanAll = false;
    aAllExact = true;
    for (const Variant& value : aValues)
    {
        Variant low, high;
        const TqmSqlKeyFit fit = FitEqualityKey(aField, value, low, high);
        if (fit == kfEmpty) continue;
        if (fit == kfDropped)
        {
            aScanAll = true;
            aAllExact = false;
            break;
        }
        if (!aAscending) std::swap(low, high);
        aProbes.push_back({std::move(low), std::move(high), fit == kfExact});
    }
    // Each distinct key once, the first of its aValues kept, in the order of the aValues. A list whose keys
    // ascend (the usual case: the aValues come sorted) holds its duplicates next to each other.
    bool ascending = true;
    for (size_t i = 1; i < aProbes.size() && ascending; ++i)
        ascending = keyOrder(aProbes[i - 1], aProbes[i]) <= 0;
    if (ascending)
        aProbes.erase(std::unique(aProbes.begin(), aProbes.end(),
                                  [&](const TValueProbe& a, const TValueProbe& b)
                                  { return keyOrder(a, b) == 0; }),
                      aProbes.end());
    else
    {
        std::vector<bool> keep(aProbes.size(), false);
        if (std::all_of(aProbes.begin(), aProbes.end(),
                        [](const TValueProbe& aProbe)
                        { return aProbe.Exact && aProbe.Low.VarType() == varInt64; }))
        {
            // Exact integer keys (the usual list): sorted as plain numbers, positions breaking ties.
            std::vector<std::pair<int64_t, uint32_t>> sorted(aProbes.size());
            for (uint32_t i = 0; i < uint32_t(sorted.size()); ++i)
                sorted[i] = {aProbes[i].Low.AsInt64(), i};
            std::sort(sorted.begin(), sorted.end());
            for (size_t i = 0; i < sorted.size(); ++i)
                keep[sorted[i].second] = i == 0 || sorted[i - 1].first != sorted[i].first;
        }
        else
        {
            // Sorted positions, equal keys in list order: the first of each run of equal keys is kept.
            std::vector<uint32_t> sorted(aProbes.size());
            for (uint32_t i = 0; i < uint32_t(sorted.size()); ++i)
                sorted[i] = i;
            std::stable_sort(sorted.begin(), sorted.end(),
                             [&](uint32_t a, uint32_t b) { return keyOrder(aProbes[a], aProbes[b]) < 0; });
            for (size_t i = 0; i < sorted.size(); ++i)
                keep[sorted[i]] = i == 0 || keyOrder(aProbes[sorted[i - 1]], aProbes[sorted[i]]) != 0;
        }
        size_t kept = 0;
        for (size_t i = 0; i < aProbes.size(); ++i)
            if (keep[i])
            {
                if (kept != i) aProbes[kept] = std::move(aProbes[i]);
                ++kept;
            }
        aProbes.resize(kept);
    }
    for (const TValueProbe& probe : aProbes)
        aAllExact = aAllExact && probe.Exact;
}

void TqmSqlRowRange::IterateValueList(TqmSqlContext* Context, TqmSqlRowRangeList& aOwner, bool aReadReversed)
{
    TqmSqlKeyRelationSegmentData& segment = FKeyRelation->Segment(0);
    TqmSqlFieldProxy* field = segment.RelationField;
    TqmSqlInSub* inSub = nullptr;
    auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(segment.ArgExpression);
    // A list of literals over an integer key probes the same keys on every run.
    const bool listKept = list && fListProbes.List == list && fListProbes.Relation == FKeyRelation.get() &&
                          fListProbes.Field == field && fListProbes.Type == field->GetRealType() &&
                          fListProbes.Ascending == segment.RelationKeyIndexAsc;
    std::vector<TValueProbe> made;
    bool scanAll = false;
    bool allExact = true;
    if (listKept)
    {
        scanAll = fListProbes.ScanAll;
        allExact = fListProbes.AllExact;
    }
    else
    {
        std::vector<Variant> values;
        bool literals = list != nullptr;
        if (list)
        {
            TContextFlag pad(Context->PadValues, false);
            for (int32_t i = 0; i < list->Count(); ++i)
            {
                TqmSqlSimpleExpression* item = list->GetExpression(i);
                literals = literals && item->IsLiteral() && item->HasStaticValue(Context) == hsvYes;
                Variant value = item->GetValue(Context);
                if (value.IsEmptyOrNull()) continue;
                // A padded column compares without trailing blanks, any other with them.
                if (value.VarType() == varOleStr && field->GetDecimals() != 0)
                {
                    value = Variant(std::u16string(qmTrimTrailingBlanks(value.AsString())));
                }
                values.push_back(std::move(value));
            }
        }
        else if (auto* select = dynamic_cast<TqmSqlSELECT*>(segment.ArgExpression))
        {
            if (auto* in = dynamic_cast<TqmSqlCPIn*>(FKeyRelation->FCondF->FCondPrimary))
                inSub = dynamic_cast<TqmSqlInSub*>(in->FInClause);
            // The subquery drops its duplicates itself; a result it kept from before may still hold some.
            select->FSpecialInSubquery = true;
            TqmSqlTableProxy* result = select->GetResultTable(Context, true);
            TqmSqlFieldProxy* first = result->FieldC(0);
            // The values meet the column as the membership test compares them: an 8-bit text without its
            // blanks at either end when either side is padded.
            const bool trim =
                first->GetType() == qmtNullString && (field->GetDecimals() != 0 || first->GetDecimals() != 0);
            for (bool more = result->First(); more; more = result->Next())
                if (Variant value = first->GetValue(Context); !value.IsEmptyOrNull())
                {
                    if (trim && value.VarType() == varOleStr) value = Variant(qmTrim(value.AsString()));
                    values.push_back(std::move(value));
                }
            uint32_t lcid = 0, flags = 0;
            GetCompareLocale(first->GetLocaleDesc(), nullptr, lcid, flags);
            auto less = [&](const Variant& a, const Variant& b)
            { return CompareVariantsFast(a, b, lcid, flags) == qmSqlCmpLess; };
            if (!std::is_sorted(values.begin(), values.end(), less))
                std::stable_sort(values.begin(), values.end(), less);
        }
        else
            return;
        MakeValueProbes(field, segment.RelationKeyIndexAsc, values, made, scanAll, allExact);
        int64_t min = 0, max = 0;
        if (literals && IntegerFieldRange(field->GetRealType(), min, max))
            fListProbes = {
                list,    FKeyRelation.get(), field, field->GetRealType(), segment.RelationKeyIndexAsc,
                scanAll, allExact,           made};
        else
            fListProbes = {};
    }
    const std::vector<TValueProbe>& probes = listKept ? fListProbes.Probes : made;

    TRangeScope scope{FTable};
    // Exact keys of a non-text column read only rows whose value is in the list: the membership test
    // need not run per row.
    if (allExact && !scanAll && !IsTextField(field) && !segment.RelationKeyFieldIsAlpha)
    {
        if (inSub)
        {
            inSub->FAlwaysTrue = true;
            scope.AlwaysTrue = inSub;
        }
        else if (!FKeyRelation->FCondF->FUnaryNot)
        {
            FKeyRelation->FCondF->SetAlwaysTrue();
            scope.Known = FKeyRelation->FCondF;
        }
    }
    // Distinct exact integer keys read disjoint rows; any other probes may meet a row twice.
    const bool disjoint =
        !scanAll && allExact &&
        std::all_of(probes.begin(), probes.end(),
                    [](const TValueProbe& aProbe) { return aProbe.Low.VarType() == varInt64; });
    std::unordered_set<int64_t> produced;
    const bool dedupe = scanAll || (probes.size() > 1 && !disjoint);
    auto step = [&](void*)
    {
        if (dedupe && !produced.insert(fKeyWalk ? fKeyRefNr : FTable->GetCurrentRecordID()).second)
            return true;
        return aOwner.RowFound(Context);
    };
    if (scanAll)
    {
        FTable->ClearRange();
        Iterate(step, nullptr, aReadReversed);
        return;
    }
    // As IterateProbe, decided once for all probes.
    const bool keysOnly = KeyOnly && scope.Known && FTable->CanIterateKeys();
    // Once the table took one number as its key, the index and field it checked stay while its index
    // stamp does: the next numbers of the column's range go to the cursor straight.
    bool direct = false;
    uint64_t directStamp = 0;
    int64_t directMin = 0, directMax = 0;
    const bool directRange = IntegerFieldRange(field->GetRealType(), directMin, directMax);
    auto directHolds = [&] { return direct && directStamp == FTable->IndexStamp(); };
    auto inDirectRange = [&](const TValueProbe& aProbe)
    {
        return aProbe.Exact && aProbe.Low.VarType() == varInt64 && aProbe.Low.AsInt64() >= directMin &&
               aProbe.Low.AsInt64() <= directMax;
    };
    // Made once for all probes: the walk ends at the first stop.
    bool stopped = false;
    const TqmSqlTableIterator visit = [&](void* aCookie)
    {
        const bool more = step(aCookie);
        stopped = !more;
        return more;
    };
    // Numbers that go to the cursor straight are walked in runs, each run in one call. A run the
    // cursor did not take in full ends the runs: its key refuses numbers, the steps below take them.
    std::vector<int64_t> run;
    bool runs = !aReadReversed;
    for (size_t p = 0; p < probes.size(); ++p)
    {
        if (runs && directHolds())
        {
            run.clear();
            for (size_t q = p; q < probes.size() && inDirectRange(probes[q]); ++q)
                run.push_back(probes[q].Low.AsInt64());
            const size_t taken = run.empty() ? 0 : FTable->IterateEqualIntegers(run, visit, keysOnly);
            IterateCalled += int32_t(taken);
            p += taken;
            if (taken > 0 && (stopped || aOwner.Stopped())) break;
            if (taken < run.size()) runs = false;
            if (p == probes.size()) break;
        }
        const TValueProbe& probe = probes[p];
        const std::span<const Variant> low(&probe.Low, 1);
        if (!probe.Exact)
            FTable->SetRange(low, std::span<const Variant>(&probe.High, 1), 1, 1, true, true, 0);
        else if (probe.Low.VarType() != varInt64)
            FTable->SetRangeEqual(low, 1);
        else
        {
            const int64_t value = probe.Low.AsInt64();
            const bool straight =
                directHolds() && inDirectRange(probe) && FTable->LiveCursor().sbcRangeSetEqualInteger(value);
            if (!straight)
            {
                if (FTable->SetRangeEqualInteger(value))
                {
                    direct = directRange;
                    directStamp = FTable->IndexStamp();
                }
                else
                    FTable->SetRangeEqual(low, 1);
            }
        }
        if (keysOnly)
        {
            ++IterateCalled;
            FTable->IterateKeys(visit, nullptr, aReadReversed);
        }
        else
            Iterate(visit, nullptr, aReadReversed);
        if (stopped || aOwner.Stopped()) break;
    }
}

void TqmSqlFactorFree::operator()(TqmSqlCondFactor* aFactor) const
{
    TqmSqlNode::FreeNode(aFactor);
}

void TqmSqlRowRange::GetGlobalFilter(TqmSqlContext* Context, TqmSqlTableProxy* aTable,
                                     TqmSqlOwnedFilterList& aFilterList)
{
    auto* join = aTable ? dynamic_cast<TqmSqlJoinTableExp*>(aTable->Owner()) : nullptr;
    auto* select = join ? dynamic_cast<TqmSqlSELECT*>(join->OwnerSelect()) : nullptr;
    TqmSqlCondExp* where = select ? select->FCondExpWhere : nullptr;
    // Under OR no single factor restricts every row.
    if (!where || where->CondTermCount() != 1) return;
    TqmSqlCondTerm* term = where->GetCondTerm(0);
    for (int32_t f = 0; f < term->CondFactorCount(); ++f)
    {
        TqmSqlCondFactor* factor = term->GetCondFactor(f);
        if (factor->RefersToContextVars(Context)) continue;
        // Under the join the clone's columns bind to the joined tables, not to the join's result.
        std::unique_ptr<TqmSqlCondFactor, TqmSqlFactorFree> clone(
            static_cast<TqmSqlCondFactor*>(factor->Clone(join)));
        if (clone->IsConstantFilterOn(Context, aTable)) aFilterList.push_back(std::move(clone));
    }
}

bool TqmSqlRowRange::ApplyFilterRange(TqmSqlContext* Context, TqmSqlTableProxy* Source,
                                      TqmSqlFilterList& JoinFilters, const TqmSqlRangeLogger& aLog)
{
    auto log = [&](const std::u16string& aLine)
    {
        if (aLog) aLog(aLine);
    };
    struct TRelation
    {
        TqmSqlCondFactor* Factor;
        TqmSqlFieldProxy* Field;
        TqmSqlRelOp Op;
        TqmSqlNode* Argument;
    };
    std::vector<TRelation> relations;
    for (size_t f = 0; f < JoinFilters.size();)
    {
        TqmSqlFieldProxy* field = nullptr;
        TqmSqlRelOp op = roNone;
        TqmSqlNode* argument = nullptr;
        bool sameCase = false, nullTest = false;
        try
        {
            if (JoinFilters[f]->IsRelationTo(Context, Source, field, op, argument, sameCase, nullTest,
                                             true) &&
                field && dynamic_cast<TqmSqlSimpleExpression*>(argument) && !nullTest &&
                (op == roEQ || IsBound(op)))
                relations.push_back({JoinFilters[f], field, op, argument});
            ++f;
        }
        catch (...)
        {
            JoinFilters.erase(JoinFilters.begin() + std::ptrdiff_t(f));
        }
    }
    auto findRelation = [&](int32_t aFieldNo, bool aEquality) -> const TRelation*
    {
        for (auto it = relations.rbegin(); it != relations.rend(); ++it)
            if (it->Field->Index() == aFieldNo && (aEquality ? it->Op == roEQ : IsBound(it->Op))) return &*it;
        return nullptr;
    };

    std::u16string bestName;
    int32_t bestDepth = 0;
    TqmSqlIndexSegmentInfoArray bestSegments;
    const int32_t count = Source->GetIndexCount();
    for (int32_t i = 0; i < count; ++i)
    {
        const std::u16string name = Source->IndexName(i);
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        Source->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
        if (filtered || segments.empty()) continue;
        if (aLog)
        {
            std::u16string line = u"  possible candidate key:" + name + u" ( ";
            for (const TqmSqlIndexSegmentInfo& segment : segments)
                line += Source->FieldC(segment.FieldNo)->Name() + u" [" +
                        NullBehaviourName(segment.NullBehaviour) + u"]";
            log(line + u")");
        }
        int32_t depth = 0;
        while (depth < int32_t(segments.size()))
        {
            const TRelation* equal = findRelation(segments[size_t(depth)].FieldNo, true);
            if (!equal || !KeyOrderServes(equal->Field, segments[size_t(depth)], true)) break;
            log(u"  Found equal expression for field " + equal->Field->Name() + u" : " +
                equal->Argument->ToString());
            ++depth;
        }
        if (depth < int32_t(segments.size()) && segments[size_t(depth)].Ascending)
            if (const TRelation* bound = findRelation(segments[size_t(depth)].FieldNo, false);
                bound && KeyOrderServes(bound->Field, segments[size_t(depth)], false))
            {
                log(u"  Found non-equal expression for field " + bound->Field->Name() + u" : " +
                    bound->Argument->ToString());
                ++depth;
            }
        if (depth > bestDepth)
        {
            bestDepth = depth;
            bestName = name;
            bestSegments = segments;
        }
    }
    if (bestDepth == 0)
    {
        log(u"No suitable index found");
        return false;
    }
    log(u"Best key:" + bestName);
    log(Format(u" depth:%d", {bestDepth}));

    TKeyBounds bounds{size_t(bestDepth)};
    TContextFlag pad(Context->PadValues, false);
    for (int32_t p = 0; p < bestDepth; ++p)
    {
        const TqmSqlIndexSegmentInfo& segment = bestSegments[size_t(p)];
        if (const TRelation* equal = findRelation(segment.FieldNo, true))
        {
            const Variant value = EvaluateArgument(Context, equal->Argument);
            // A NULL equality filters every row out; the rows are left to the filters themselves.
            if (value.IsEmptyOrNull()) break;
            if (!bounds.AddEquality(p, equal->Field, value, false, segment.Ascending)) break;
            continue;
        }
        bounds.LowCount = bounds.HighCount = p;
        TqmSqlFieldProxy* field = Source->FieldC(segment.FieldNo);
        const TRelation* lower = nullptr;
        const TRelation* upper = nullptr;
        for (const TRelation& relation : relations)
            if (relation.Field->Index() == segment.FieldNo && IsBound(relation.Op))
                (IsUpperBound(relation.Op) ? upper : lower) = &relation;
        for (const TRelation* relation : {lower, upper})
            if (relation)
            {
                const Variant value = EvaluateArgument(Context, relation->Argument);
                if (value.IsEmptyOrNull()) continue;
                bounds.AddBound(p, field, relation->Op, value, segment.Ascending);
                bounds.Empty = false;
            }
        break;
    }
    // An empty range is left to the filters: the rows they refuse are refused anyway.
    if (bounds.Empty || bounds.Unbounded())
    {
        log(u"No suitable index found");
        return false;
    }
    Source->SetIndex(bestName);
    log(u"Applying filter index range using index" + bestName);
    log(Format(u" range - low depth:%d high depth:%d ilo:%s ihi:%s",
               {bounds.LowCount, bounds.HighCount, bounds.IncludeLow ? u"Yes" : u"No",
                bounds.IncludeHigh ? u"Yes" : u"No"}));
    SetKeyRange(Source, bounds);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlRowRangeList

TqmSqlRowRange* TqmSqlRowRangeList::Delete(int32_t aIndex)
{
    TqmSqlRowRange* range = FList.at(size_t(aIndex)).release();
    FList.erase(FList.begin() + aIndex);
    return range;
}

void TqmSqlRowRangeList::Assign(const TqmSqlRowRangeList& Source)
{
    FList.clear();
    for (const auto& range : Source.FList)
    {
        auto* copy = qmNew<TqmSqlRowRange>(range->Table());
        copy->Assign(*range);
        Add(copy);
    }
    FOuterJoin = Source.FOuterJoin;
}

bool TqmSqlRowRangeList::RelationUsed(TqmSqlCondFactor* Relation) const
{
    for (const auto& range : FList)
        if (range->KeyRelation() && range->KeyRelation()->FCondF == Relation) return true;
    return false;
}

int32_t TqmSqlRowRangeList::DependencyExists(TqmSqlContext* Context, TqmSqlTableProxy* Table) const
{
    auto depends = [&](TqmSqlNode* aArgument)
    {
        if (auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(aArgument))
            return expression->DependsOn(Context, Table);
        if (auto* list = dynamic_cast<TqmSqlSimpleExpressionList*>(aArgument))
            return list->DependsOn(Context, Table);
        return false;
    };
    for (int32_t i = 0; i < Count(); ++i)
        if (TqmSqlKeyRelation* relation = GetItem(i)->KeyRelation())
            for (const TqmSqlKeyRelationSegmentData& segment : relation->SegmentData)
                if (depends(segment.ArgExpression) || depends(segment.ArgExpressionB)) return i;
    return -1;
}

void TqmSqlRowRangeList::Join(TqmSqlContext* Context, TqmSqlCondTerm* CondTerm,
                              const TqmSqlRowBuilderCallback& CreateResultRecord, void* UserData,
                              bool aReadReversed)
{
    if (Count() == 0) return;
    for (auto& range : FList)
    {
        range->IterateCalled = 0;
        range->StartJoinRun();
    }
    // The factors' levels are read only above the innermost level.
    if (CondTerm && Count() > 1)
    {
        fJoinTables.clear();
        for (auto& range : FList)
            fJoinTables.push_back(range->Table());
        CondTerm->SetLevelDep(Context, fJoinTables);
    }
    FCondTerm = CondTerm;
    FContext = Context;
    struct TCallback
    {
        const TqmSqlRowBuilderCallback*& Held;
        ~TCallback() { Held = nullptr; }
    } callback{FCreateResultRecord};
    FCreateResultRecord = CreateResultRecord ? &CreateResultRecord : nullptr;
    FUserData = UserData;
    FReadReversed = aReadReversed;
    FStopped = false;
    Level = Count() - 1;
    OpenLevel(Context);
}

void TqmSqlRowRangeList::OpenLevel(TqmSqlContext* Context)
{
    WroteRow = false;
    GetItem(Level)->ApplyRange(Context, *this, FReadReversed);
    if (FOuterJoin && Level == 0 && !WroteRow && !FStopped)
    {
        GetItem(0)->Table()->NullRecord();
        if (FCreateResultRecord && !(*FCreateResultRecord)(FUserData)) FStopped = true;
    }
}

bool TqmSqlRowRangeList::RowFound(TqmSqlContext* Context)
{
    if (FStopped) return false;
    if (TqmSqlFilterList* filters = Context->GlobalFilters)
        for (TqmSqlCondFactor* filter : *filters)
            if (filter->AsBoolean(Context) != tsbTrue) return true;
    ++FRecordsRead;
    Context->RecordsRead = FRecordsRead;
    if ((FRecordsRead & 1023) == 0) qmCheckTimeout();
    if (Level == 0)
    {
        bool more = true;
        if (!FCondTerm || FCondTerm->AsBoolean(Context) == tsbTrue)
        {
            WroteRow = true;
            if (!FSkipInner && FCreateResultRecord) more = (*FCreateResultRecord)(FUserData);
        }
        if (!more) FStopped = true;
        return more && !FSkipInner;
    }
    if (FOuterJoin || !FCondTerm || FCondTerm->AsBooleanLevel(Level, Context) == tsbTrue)
    {
        --Level;
        try
        {
            OpenLevel(Context);
        }
        catch (...)
        {
            ++Level;
            throw;
        }
        ++Level;
    }
    return !FStopped;
}

} // namespace qm
