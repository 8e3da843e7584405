// The merge join of a joined table's two operands: both inputs are taken in join-key order and
// advanced in step, and each pair of runs with equal keys is written. An input is the table itself,
// walked once through an index whose leading ascending segments are the join columns, when no filter
// applies, its order is the order the merge compares by (non-text keys with NULLs first) and the keys
// are not integers or dates; otherwise the qualifying rows are taken in stored order and sorted by that
// order. Either way the keys and record images are held in memory, so the merge steps through arrays;
// inputs too large for that go through indirection tables in the temporary store instead.
// Texts are ordered by their locale with trailing blanks dropped, which keeps together every pair the
// join may call equal; each pair of a run is confirmed by the join condition itself unless the keys are
// integers or dates, so the rows are exactly those of the standard join.

#include "platform/Clock.h"
#include "platform/Format.h"
#include "server/qmsrServerEngine.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlMergeJoinKeys.h"
#include "sql/qmsqlMergeJoinMemory.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrBufferManager.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>

namespace qm
{

namespace
{

bool IsTextField(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString || aType == qmtBlobMemo || aType == qmtBlobWideMemo;
}

// One key value of a row: exact keys by their ordinal, others by the variant (texts without trailing
// blanks).
struct TKeyPart
{
    bool Null = true;
    int64_t Ordinal = 0;
    Variant Value;
};

struct TKeyOrder
{
    std::vector<uint32_t> Lcid;
    std::vector<uint32_t> Flags;
    bool Exact = false;

    // NULL first; texts by the locale; everything else by value.
    int Compare(const TKeyPart* a, const TKeyPart* b) const
    {
        for (size_t i = 0; i < Lcid.size(); ++i)
        {
            const TKeyPart& x = a[i];
            const TKeyPart& y = b[i];
            if (x.Null || y.Null)
            {
                if (x.Null != y.Null) return x.Null ? -1 : 1;
                continue;
            }
            if (Exact)
            {
                if (x.Ordinal != y.Ordinal) return x.Ordinal < y.Ordinal ? -1 : 1;
                continue;
            }
            const bool texts = x.Value.VarType() == varOleStr && y.Value.VarType() == varOleStr;
            const int32_t c =
                CompareVariantsFast(x.Value, y.Value, texts ? Lcid[i] : 0, texts ? Flags[i] : 0);
            if (c == qmSqlCmpLess) return -1;
            if (c == qmSqlCmpGreater) return 1;
        }
        return 0;
    }
};

struct TOrdinalItem
{
    bool NotNull;
    int64_t Ordinal;
    uint32_t Row;
};

// From this many rows a radix sort beats comparisons.
constexpr size_t cRadixSortRows = 256;

// NULLs first, then by ordinal, equal keys by row: items in row order sorted by a stable radix sort
// (11-bit digits of the ordinal with its sign bit flipped; a digit that is the same in every item
// leaves the order and is skipped).
void RadixSortByOrdinal(std::vector<TOrdinalItem>& aItems, std::vector<TOrdinalItem>& aBuffer)
{
    constexpr int cBits = 11, cPasses = 6;
    constexpr size_t cDigits = size_t(1) << cBits;
    const auto key = [](const TOrdinalItem& aItem) { return uint64_t(aItem.Ordinal) ^ (uint64_t(1) << 63); };
    const auto digit = [&](const TOrdinalItem& aItem, int aPass)
    { return size_t(key(aItem) >> (aPass * cBits)) & (cDigits - 1); };
    size_t nulls = 0;
    for (const TOrdinalItem& item : aItems)
        nulls += item.NotNull ? 0 : 1;
    // The NULLs to the front (in row order) while the digits are counted.
    std::vector<TOrdinalItem>& buffer = aBuffer;
    buffer.resize(aItems.size());
    std::vector<uint32_t> counts(cPasses * cDigits, 0);
    size_t atNull = 0, atValue = nulls;
    for (const TOrdinalItem& item : aItems)
    {
        if (!item.NotNull)
        {
            buffer[atNull++] = item;
            continue;
        }
        buffer[atValue++] = item;
        for (int pass = 0; pass < cPasses; ++pass)
            ++counts[size_t(pass) * cDigits + digit(item, pass)];
    }
    aItems.swap(buffer);
    const size_t values = aItems.size() - nulls;
    if (values == 0) return;
    std::copy(aItems.begin(), aItems.begin() + std::ptrdiff_t(nulls), buffer.begin());
    for (int pass = 0; pass < cPasses; ++pass)
    {
        uint32_t* count = counts.data() + size_t(pass) * cDigits;
        if (count[digit(aItems[nulls], pass)] == values) continue;
        size_t start = nulls;
        for (size_t d = 0; d < cDigits; ++d)
        {
            const size_t n = count[d];
            count[d] = uint32_t(start);
            start += n;
        }
        for (size_t i = nulls; i < aItems.size(); ++i)
            buffer[count[digit(aItems[i], pass)]++] = aItems[i];
        aItems.swap(buffer);
    }
}

// One side of the merge: every qualifying row's key and record image, taken in one walk (the join
// index's order, or stored order and then sorted), so the merge itself steps through memory.
struct TMergeInput
{
    TqmSqlTableProxy* Table = nullptr;
    std::vector<TqmSqlFieldProxy*> Keys;
    std::vector<TqmFieldType> KeyTypes;
    bool Own = false;
    size_t RecordLen = 0;
    // Row i: its key parts at [i * Keys.size()), its image at [i * RecordLen).
    std::vector<TKeyPart> KeyParts;
    std::vector<uint8_t> Images;
    // The rows in merge order.
    std::vector<uint32_t> Order;
    // The sort's work space.
    std::vector<TOrdinalItem> Items, Spare;
    size_t Pos = 0;
    // The run: Order[RunStart, Pos).
    size_t RunStart = 0;

    bool Valid() const { return Pos < Order.size(); }
    const TKeyPart* KeyOf(size_t aAt) const { return KeyParts.data() + size_t(Order[aAt]) * Keys.size(); }
    uint8_t* ImageOf(size_t aAt) { return Images.data() + size_t(Order[aAt]) * RecordLen; }
    bool HasNull(size_t aAt) const
    {
        const TKeyPart* key = KeyOf(aAt);
        return std::any_of(key, key + Keys.size(), [](const TKeyPart& p) { return p.Null; });
    }

    // Takes the table's current record: its key and its image.
    void Take(TqmSqlContext* Context, bool aExact)
    {
        const uint32_t row = uint32_t(Order.size());
        Order.push_back(row);
        for (size_t k = 0; k < Keys.size(); ++k)
        {
            TqmSqlFieldProxy* field = Keys[k];
            TKeyPart& part = KeyParts.emplace_back();
            // Integer keys without a variant: this runs once per row of both inputs.
            if (aExact && ReadMergeKeyOrdinal(KeyTypes[k], field->GetFieldBuffer(), part.Ordinal))
            {
                part.Null = field->IsNull();
                if (part.Null) part.Ordinal = 0;
                continue;
            }
            Variant value = field->GetValue(Context, false, field->GetType(), false);
            part.Null = value.IsNull();
            if (part.Null) continue;
            if (aExact)
                part.Ordinal = MergeKeyOrdinal(value);
            else if (value.VarType() == varOleStr)
                part.Value = Variant(SqlWithoutTrailingBlanks(value.AsString()));
            else
                part.Value = std::move(value);
        }
        const uint8_t* record = Table->RecordBuffer();
        Images.insert(Images.end(), record, record + RecordLen);
    }
    void Reserve(int64_t aRows)
    {
        const size_t rows = size_t(std::max<int64_t>(aRows, 0));
        Order.reserve(rows);
        KeyParts.reserve(rows * Keys.size());
        Images.reserve(rows * RecordLen);
    }
    void Sort(const TKeyOrder& aOrder)
    {
        const size_t m = Keys.size();
        if (aOrder.Exact && m == 1)
        {
            // One integer key: the values sorted next to their row numbers, NULLs first.
            std::vector<TOrdinalItem>& items = Items;
            items.resize(Order.size());
            for (size_t i = 0; i < items.size(); ++i)
                items[i] = {!KeyParts[Order[i]].Null, KeyParts[Order[i]].Ordinal, Order[i]};
            if (std::is_sorted(Order.begin(), Order.end()) && items.size() >= cRadixSortRows)
                RadixSortByOrdinal(items, Spare);
            else
                std::sort(items.begin(), items.end(),
                          [](const TOrdinalItem& a, const TOrdinalItem& b)
                          {
                              if (a.NotNull != b.NotNull) return b.NotNull;
                              if (a.Ordinal != b.Ordinal) return a.Ordinal < b.Ordinal;
                              return a.Row < b.Row;
                          });
            for (size_t i = 0; i < items.size(); ++i)
                Order[i] = items[i].Row;
            return;
        }
        if (aOrder.Exact)
        {
            // Integer compares inlined; the row number keeps equal keys in the order they were taken.
            std::sort(Order.begin(), Order.end(),
                      [&](uint32_t x, uint32_t y)
                      {
                          const TKeyPart* a = KeyParts.data() + size_t(x) * m;
                          const TKeyPart* b = KeyParts.data() + size_t(y) * m;
                          for (size_t i = 0; i < m; ++i)
                          {
                              if (a[i].Null != b[i].Null) return a[i].Null;
                              if (!a[i].Null && a[i].Ordinal != b[i].Ordinal)
                                  return a[i].Ordinal < b[i].Ordinal;
                          }
                          return x < y;
                      });
            return;
        }
        std::stable_sort(
            Order.begin(), Order.end(),
            [&](uint32_t x, uint32_t y)
            { return aOrder.Compare(KeyParts.data() + size_t(x) * m, KeyParts.data() + size_t(y) * m) < 0; });
    }
    // Steps over the run of rows whose key the order calls equal to the current one.
    void ReadRun(const TKeyOrder& aOrder, int64_t& Read)
    {
        RunStart = Pos;
        const TKeyPart* first = KeyOf(Pos);
        do
            ++Pos;
        while (Pos < Order.size() && aOrder.Compare(KeyOf(Pos), first) == 0);
        Read += int64_t(Pos - RunStart);
    }
};

// The buffers of the last merge join on this thread, lent to the next: fresh megabytes on every run cost a
// page fault per page, more than the merge itself. Lent by swapping, so a merge join run inside another
// (a subquery in a filter) starts empty and nothing is shared; only up to a bound is kept.
struct TMergeBuffers
{
    std::vector<TKeyPart> KeyParts;
    std::vector<uint8_t> Images;
    std::vector<uint32_t> Order;
    std::vector<TOrdinalItem> Items, Spare;

    void SwapWith(TMergeInput& aInput)
    {
        KeyParts.swap(aInput.KeyParts);
        Images.swap(aInput.Images);
        Order.swap(aInput.Order);
        Items.swap(aInput.Items);
        Spare.swap(aInput.Spare);
    }
    size_t Bytes() const
    {
        return KeyParts.capacity() * sizeof(TKeyPart) + Images.capacity() +
               Order.capacity() * sizeof(uint32_t) +
               (Items.capacity() + Spare.capacity()) * sizeof(TOrdinalItem);
    }
};
thread_local TMergeBuffers tMergeBuffers[2];

// Lends the thread's buffers to the two inputs and takes them back emptied, their room kept.
struct TMergeBuffersLoan
{
    static constexpr size_t cMaxKeptBytes = size_t(64) << 20;
    TMergeInput* Inputs;
    explicit TMergeBuffersLoan(TMergeInput* aInputs) : Inputs(aInputs)
    {
        for (int side = 0; side < 2; ++side)
            tMergeBuffers[side].SwapWith(Inputs[side]);
    }
    ~TMergeBuffersLoan()
    {
        for (int side = 0; side < 2; ++side)
        {
            TMergeBuffers& kept = tMergeBuffers[side];
            kept.SwapWith(Inputs[side]);
            kept.KeyParts.clear();
            kept.Images.clear();
            kept.Order.clear();
            kept.Items.clear();
            kept.Spare.clear();
            if (kept.Bytes() > cMaxKeptBytes) kept = TMergeBuffers{};
        }
    }
    TMergeBuffersLoan(const TMergeBuffersLoan&) = delete;
    TMergeBuffersLoan& operator=(const TMergeBuffersLoan&) = delete;
};

} // namespace

void TqmSqlRowBuilder::StartMergeLog(uint32_t Started, int64_t PrepRead)
{
    FRecordRead += PrepRead;
    LogNormal(u"");
    LogNormal(u"Merge join");
    LogNormal(u"");
    LogNormal(u"Prep-time:" + Format(u"%d", {int64_t(GetTickCount() - Started)}));
    LogNormal(u"Records read:" + Format(u"%d", {PrepRead}));
    if (LimitDependsOnMatchingSort && Limit >= 0)
    {
        LogNormal(
            u"About to perform a merge join, limit depending on sort order active and sort order doesn't "
            u"match - disable limit optimization (limit must be applied after sorting result)");
        Limit = -1;
    }
}

void TqmSqlRowBuilder::EndJoinLog(uint32_t Started)
{
    SortedState = ssUnordered;
    LogNormal(u"Elapsed:" + Format(u"%d", {int64_t(GetTickCount() - Started)}));
    LogNormal(u"Records written:" + Format(u"%d", {RecordsWritten}));
    LogNormal(u"");
}

bool TqmSqlRowBuilder::FindJoinIndex(TqmSqlTableProxy* Table,
                                     const std::vector<TqmSqlFieldProxy*>& JoinFields, bool& Unique,
                                     bool Ordered, bool SwitchIndex)
{
    LogVerbose(u"Looking for existing join index");
    const int32_t m = int32_t(JoinFields.size());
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
        if (filtered || int32_t(segments.size()) < m || segments.empty()) continue;
        bool suitable = true;
        for (int32_t s = 0; s < m && suitable; ++s)
        {
            const TqmSqlIndexSegmentInfo& segment = segments[size_t(s)];
            TqmSqlFieldProxy* field = JoinFields[size_t(s)];
            suitable = segment.FieldNo == field->Index() &&
                       (segment.NullBehaviour == nbTop || segment.NullBehaviour == nbBottom ||
                        segment.NullBehaviour == nbAsAscend);
            // The merge reads in the order it compares by: ascending, NULLs first, and never a text
            // key, whose index order (case, locale) need not be the join's comparison.
            if (suitable && Ordered)
                suitable =
                    segment.Ascending && segment.NullBehaviour != nbBottom && !IsTextField(field->GetType());
        }
        if (!suitable) continue;
        LogVerbose(u"Found suitable join index: " + name);
        if (SwitchIndex) Table->SetIndex(name);
        found = true;
        Unique = (dups == idNone || dups == idNull) && int32_t(segments.size()) == m;
        if (Unique)
        {
            LogVerbose(u"Join index is unique");
            break;
        }
    }
    if (!found) LogVerbose(u"No suitable index found");
    return found;
}

bool TqmSqlRowBuilder::TryMergeJoin(bool UseIndex)
{
    auto* join = FJoinCondition ? dynamic_cast<TqmSqlJoinTableExp*>(FJoinCondition->Parent()) : nullptr;
    if (!join) return false;
    LogVerbose(u"");
    LogVerbose(u"Considering merge join");
    if (const Variant off = FContext->TryGetValue(u"$SQL$NO_MERGE_JOIN"); !off.IsNull() && off.AsBoolean())
    {
        LogNormal(u"Mergejoin disabled: $SQL$NO_MERGE_JOIN = true");
        return false;
    }
    if (OuterJoinMode != jmNone)
    {
        LogNormal(u"Mergejoin not possible with outer join.");
        return false;
    }
    const char16_t* refusal = nullptr;
    if (join->FNatural || join->FUsingList)
        refusal = u"Join is natural or using -> Can't use merge join.";
    else if (!UseIndex)
        refusal = u"optimization disabled";
    else if (FSources.Count() != 2)
        refusal = u"Not a binary join";
    if (refusal)
    {
        LogVerbose(refusal);
        return false;
    }
    TqmSqlTableProxy* t1 = FSources.GetItem(0)->Table();
    TqmSqlTableProxy* t2 = FSources.GetItem(1)->Table();
    const int64_t c1 = t1->GetRecordCount(), c2 = t2->GetRecordCount();
    if (c1 > 50 * c2 || c2 > 50 * c1)
        refusal = u"Mismatched table sizes - merge-joined deemed sub-optimal";
    else if (t1->IsMetaTable() || t2->IsMetaTable())
        refusal = u"One more table is a meta-table, cannot merge-join those";
    else if (FJoinCondition->CondTermCount() != 1)
        refusal = u"More than one logical term in join condition";
    else if (LoopProc)
        refusal = u"Loop proc assigned (not a row-producing expression)";
    if (refusal)
    {
        LogVerbose(refusal);
        return false;
    }
    int32_t factorIndex = 0;
    std::vector<TqmSqlJoinRelation> relations;
    std::vector<TqmSqlCondFactor*> filters1, filters2;
    TqmSqlCondTerm* term = FJoinCondition->GetCondTerm(0);
    if (!ClassifyJoinFactors(term, t1, t2, jmNone, false, factorIndex, relations, filters1, filters2))
    {
        if (factorIndex < term->CondFactorCount())
            LogVerbose(term->GetCondFactor(factorIndex)->ToString() + u" is not a simple relation between " +
                       TableDisplayName(t1) + u" and " + TableDisplayName(t2));
        return false;
    }
    TqmSqlFilterClones clones;
    CloneWhereFilters(relations, false, true, filters1, filters2, clones);
    if (!RunMergeJoin(relations, filters1, filters2))
    {
        LogVerbose(u"Simple merge join execution failed or was deemed sub-optimal");
        return false;
    }
    return true;
}

bool TqmSqlRowBuilder::RunMergeJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                                    const std::vector<TqmSqlCondFactor*>& Filters1,
                                    const std::vector<TqmSqlCondFactor*>& Filters2)
{
    LogVerbose(u"Preparing for possible merge join");
    TqmSqlTableProxy* t1 = FSources.GetItem(0)->Table();
    TqmSqlTableProxy* t2 = FSources.GetItem(1)->Table();
    TKeyOrder order;
    TMergeInput inputs[2];
    const TMergeBuffersLoan loan(inputs);
    inputs[0].Table = t1;
    inputs[1].Table = t2;
    for (const TqmSqlJoinRelation& relation : Relations)
    {
        TqmSqlFieldProxy* a = relation.Field1;
        TqmSqlFieldProxy* b = relation.Field2;
        TqmLocaleDescriptor* la = a->GetLocaleDesc();
        TqmLocaleDescriptor* lb = b->GetLocaleDesc();
        const uint32_t lcidA = la ? la->Locale() : 0, lcidB = lb ? lb->Locale() : 0;
        if (a->GetType() != b->GetType() || a->FieldBufferLength() != b->FieldBufferLength() ||
            lcidA != lcidB || (lcidA != 0 && la->Flags() != lb->Flags()))
        {
            LogVerbose(u"Join field types are no exact match. Can't use merge join");
            return false;
        }
        order.Lcid.push_back(lcidA);
        order.Flags.push_back(lcidA != 0 ? la->Flags() : 0);
        inputs[0].Keys.push_back(a);
        inputs[1].Keys.push_back(b);
        inputs[0].KeyTypes.push_back(a->GetType());
        inputs[1].KeyTypes.push_back(b->GetType());
    }
    if (VerboseLogging())
    {
        LogVerbose(u"Join attributes:");
        for (const TqmSqlJoinRelation& relation : Relations)
            LogVerbose(u" " + relation.Field1->Name() + u" and " + relation.Field2->Name());
        LogVerbose(u"");
    }
    // Keys of integer and date columns are equal exactly when their values are: they compare as
    // integers, and a pair of equal runs meets the condition, whose other factors are the filters
    // each input has applied (an indexed input is read only when it has none).
    order.Exact = true;
    for (TqmSqlFieldProxy* key : inputs[0].Keys)
        order.Exact = order.Exact && FieldTypeIsExactJoinKey(key->GetType());
    const bool exact = order.Exact;
    // What the in-memory merge would hold: every row's image, its key parts and its sort entries.
    int64_t need = 0;
    for (TMergeInput& input : inputs)
        need += int64_t(input.Table->GetRecordCount()) *
                int64_t(size_t(input.Table->RecordLen()) + input.Keys.size() * sizeof(TKeyPart) +
                        sizeof(uint32_t) + 2 * sizeof(TOrdinalItem));
    int64_t available = qmMergeJoinMemoryLimit();
    if (available < 0)
    {
        available = 0;
        if (auto* engine = dynamic_cast<TqmServerEngine*>(t1->LiveCursor().asoServerEngine());
            engine && engine->BufferManager())
            available = engine->BufferManager()->AvailableRAM();
        available = std::max(available, cMergeJoinMemoryFloor);
    }
    if (need > available)
    {
        if (VerboseLogging())
        {
            LogVerbose(Format(u"In-memory merge requirement:%0.n", {double(need)}));
            LogVerbose(Format(u"Available scratch memory:%0.n", {double(available)}));
        }
        if (!exact)
        {
            LogVerbose(u"Join keys are not exact - their order in the temporary store need not be the "
                       u"join's comparison. Can't use merge join");
            return false;
        }
        return RunIndirectMergeJoin(Relations, Filters1, Filters2);
    }
    const uint32_t started = GetTickCount();
    t1->ClearRange();
    t2->ClearRange();
    int64_t prepRead = 0;
    int64_t stamp = FContext->RecordsRead;
    const std::vector<TqmSqlCondFactor*>* filters[2] = {&Filters1, &Filters2};
    for (int side = 0; side < 2; ++side)
    {
        TMergeInput& input = inputs[side];
        input.RecordLen = size_t(input.Table->RecordLen());
        LogVerbose(u"Preparing " + TableDisplayName(input.Table));
        bool unique = false;
        if (filters[side]->empty() && !input.Table->IsTemp())
        {
            LogVerbose(u"No filters");
            if (FindJoinIndex(input.Table, input.Keys, unique, true, true))
            {
                LogVerbose(u"Table seems to have a join index");
                input.Own = true;
            }
        }
        // Integer and date keys sort fast in memory, while a walk of the join index reads a record
        // block for every key: those tables are read in stored order and sorted too.
        const bool walkIndex = input.Own && !exact;
        if (walkIndex)
        {
            // One walk of the index in its order: the merge order already.
            int64_t walked = 0;
            input.Table->Iterate(
                [&](void*)
                {
                    if ((++walked & 1023) == 0) qmCheckTimeout();
                    input.Take(FContext, exact);
                    return true;
                },
                this, false, false);
            continue;
        }
        if (input.Own)
            LogVerbose(u"Integer keys - reading in stored order and sorting");
        else
            LogVerbose(u"Table has no join index - building indirection table");
        int64_t copied = 0;
        input.Reserve(input.Table->GetRecordCount());
        ReadInStoredOrder(input.Table);
        input.Table->Iterate(
            [&](void*)
            {
                ++prepRead;
                FContext->RecordsRead = ++stamp;
                if ((prepRead & 1023) == 0) qmCheckTimeout();
                for (TqmSqlCondFactor* filter : *filters[side])
                    if (filter->AsBoolean(FContext) != tsbTrue) return true;
                input.Take(FContext, exact);
                ++copied;
                return true;
            },
            this, false, false);
        if (VerboseLogging()) LogVerbose(Format(u"Rows copied:%d", {copied}));
        input.Sort(order);
        LogVerbose(u"");
    }
    StartMergeLog(started, prepRead);

    int64_t loops = 0, read = 0;
    TMergeInput& left = inputs[0];
    TMergeInput& right = inputs[1];
    uint8_t* const own1 = t1->RecordBuffer();
    uint8_t* const own2 = t2->RecordBuffer();
    try
    {
        while (left.Valid() && right.Valid() && !LimitReached)
        {
            if ((++loops & 1023) == 0) qmCheckTimeout();
            const int c = order.Compare(left.KeyOf(left.Pos), right.KeyOf(right.Pos));
            if (c < 0)
            {
                left.ReadRun(order, read);
                continue;
            }
            if (c > 0)
            {
                right.ReadRun(order, read);
                continue;
            }
            const bool nulls = left.HasNull(left.Pos) || right.HasNull(right.Pos);
            left.ReadRun(order, read);
            right.ReadRun(order, read);
            if (nulls) continue;
            for (size_t l = left.RunStart; l < left.Pos && !LimitReached; ++l)
            {
                t1->SwapRecordBuffer(left.ImageOf(l));
                for (size_t r = right.RunStart; r < right.Pos; ++r)
                {
                    if (LimitReached) break;
                    t2->SwapRecordBuffer(right.ImageOf(r));
                    FContext->RecordsRead = ++stamp;
                    if ((exact || FJoinCondition->AsBoolean(FContext) == tsbTrue) && !WriteTargetRow())
                        LimitReached = true;
                    if (Limit >= 0 && RecordsWritten >= Limit + LimitStart) LimitReached = true;
                }
            }
        }
    }
    catch (...)
    {
        t1->SwapRecordBuffer(own1);
        t2->SwapRecordBuffer(own2);
        throw;
    }
    t1->SwapRecordBuffer(own1);
    t2->SwapRecordBuffer(own2);
    FRecordRead += read;
    EndJoinLog(started);
    return true;
}

} // namespace qm
