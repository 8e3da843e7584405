// The merge join of a joined table's two operands: both inputs are read in join-key order and
// advanced in step, and each pair of runs with equal keys is written. An input is the table itself,
// read through an index whose leading ascending segments are the join columns, when no filter applies
// and its order is the order the merge compares by (non-text keys with NULLs first); otherwise the
// qualifying rows' keys and record images are taken aside and sorted by that order. Texts are ordered
// by their locale with trailing blanks dropped, which keeps together every pair the join may call
// equal; each pair of a run is confirmed by the join condition itself, so the rows are exactly those
// of the standard join.

#include "platform/Clock.h"
#include "platform/Format.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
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

struct TKeyOrder
{
    std::vector<uint32_t> Lcid;
    std::vector<uint32_t> Flags;

    // NULL first; texts by the locale without trailing blanks; everything else by value.
    int Compare(const std::vector<Variant>& a, const std::vector<Variant>& b) const
    {
        for (size_t i = 0; i < a.size(); ++i)
        {
            const Variant& x = a[i];
            const Variant& y = b[i];
            if (x.IsNull() || y.IsNull())
            {
                if (x.IsNull() != y.IsNull()) return x.IsNull() ? -1 : 1;
                continue;
            }
            int32_t c;
            if (x.VarType() == varOleStr && y.VarType() == varOleStr)
                c = CompareVariantsFast(Variant(Trim(x.AsString())), Variant(Trim(y.AsString())), Lcid[i],
                                        Flags[i]);
            else
                c = CompareVariantsFast(x, y, 0, 0);
            if (c == qmSqlCmpLess) return -1;
            if (c == qmSqlCmpGreater) return 1;
        }
        return 0;
    }
    static std::u16string Trim(std::u16string aText)
    {
        const size_t end = aText.find_last_not_of(u' ');
        aText.erase(end == std::u16string::npos ? 0 : end + 1);
        return aText;
    }
};

// One side of the merge.
struct TMergeInput
{
    TqmSqlTableProxy* Table = nullptr;
    std::vector<TqmSqlFieldProxy*> Keys;
    bool Own = false;
    // Taken-aside rows, sorted.
    struct TRow
    {
        std::vector<Variant> Key;
        std::vector<uint8_t> Image;
    };
    std::vector<TRow> Rows;
    size_t Pos = 0;
    bool Valid = false;
    std::vector<Variant> Current;
    // The run: keys of its first row and the images of all (the first RunSize entries; the vectors
    // are kept for the next run, so a run of the size seen before allocates nothing).
    std::vector<Variant> RunKey;
    std::vector<std::vector<uint8_t>> Run;
    size_t RunSize = 0;

    // The current row's key into aKey (its elements reused).
    void ReadKey(TqmSqlContext* Context, std::vector<Variant>& aKey) const
    {
        aKey.resize(Keys.size());
        for (size_t i = 0; i < Keys.size(); ++i)
            aKey[i] = Keys[i]->GetValue(Context, false, Keys[i]->GetType(), false);
    }
    std::vector<Variant> ReadKey(TqmSqlContext* Context) const
    {
        std::vector<Variant> key;
        ReadKey(Context, key);
        return key;
    }
    void Start(TqmSqlContext* Context)
    {
        if (Own)
        {
            Valid = Table->First();
            if (Valid) ReadKey(Context, Current);
        }
        else
        {
            Pos = 0;
            Valid = !Rows.empty();
            if (Valid) Current = Rows[0].Key;
        }
    }
    std::vector<uint8_t>& NextRunImage()
    {
        if (RunSize == Run.size()) Run.emplace_back();
        return Run[RunSize++];
    }
    // Collects the run of rows whose key the order calls equal to the current one; the input then
    // stands on the row after it.
    void ReadRun(TqmSqlContext* Context, const TKeyOrder& Order, int64_t& Read)
    {
        RunKey.swap(Current);
        RunSize = 0;
        if (!Own)
        {
            for (;;)
            {
                ++Read;
                NextRunImage().swap(Rows[Pos].Image);
                Valid = ++Pos < Rows.size();
                if (!Valid || Order.Compare(Rows[Pos].Key, RunKey) != 0) break;
            }
            if (Valid) Current = Rows[Pos].Key;
            return;
        }
        for (;;)
        {
            ++Read;
            const uint8_t* record = Table->RecordBuffer();
            NextRunImage().assign(record, record + Table->RecordLen());
            Valid = Table->Next();
            if (!Valid) break;
            ReadKey(Context, Current);
            if (Order.Compare(Current, RunKey) != 0) break;
        }
    }
};

bool HasNull(const std::vector<Variant>& aKey)
{
    return std::any_of(aKey.begin(), aKey.end(), [](const Variant& v) { return v.IsNull(); });
}

} // namespace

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
    }
    if (VerboseLogging())
    {
        LogVerbose(u"Join attributes:");
        for (const TqmSqlJoinRelation& relation : Relations)
            LogVerbose(u" " + relation.Field1->Name() + u" and " + relation.Field2->Name());
        LogVerbose(u"");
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
        LogVerbose(u"Preparing " + TableDisplayName(input.Table));
        bool unique = false;
        if (filters[side]->empty() && !input.Table->IsTemp())
        {
            LogVerbose(u"No filters");
            if (FindJoinIndex(input.Table, input.Keys, unique, true, true))
            {
                LogVerbose(u"Table seems to have a join index");
                input.Own = true;
                continue;
            }
        }
        LogVerbose(u"Table has no join index - building indirection table");
        int64_t copied = 0;
        ReadInStoredOrder(input.Table);
        input.Table->Iterate(
            [&](void*)
            {
                ++prepRead;
                FContext->RecordsRead = ++stamp;
                if ((prepRead & 1023) == 0) qmCheckTimeout();
                for (TqmSqlCondFactor* filter : *filters[side])
                    if (filter->AsBoolean(FContext) != tsbTrue) return true;
                TMergeInput::TRow row{
                    input.ReadKey(FContext),
                    std::vector<uint8_t>(input.Table->RecordBuffer(),
                                         input.Table->RecordBuffer() + input.Table->RecordLen())};
                input.Rows.push_back(std::move(row));
                ++copied;
                return true;
            },
            this, false, false);
        if (VerboseLogging()) LogVerbose(Format(u"Rows copied:%d", {copied}));
        std::stable_sort(input.Rows.begin(), input.Rows.end(),
                         [&](const TMergeInput::TRow& x, const TMergeInput::TRow& y)
                         { return order.Compare(x.Key, y.Key) < 0; });
        LogVerbose(u"");
    }
    FRecordRead += prepRead;
    LogNormal(u"");
    LogNormal(u"Merge join");
    LogNormal(u"");
    LogNormal(u"Prep-time:" + Format(u"%d", {int64_t(GetTickCount() - started)}));
    LogNormal(u"Records read:" + Format(u"%d", {prepRead}));
    if (LimitDependsOnMatchingSort && Limit >= 0)
    {
        LogNormal(
            u"About to perform a merge join, limit depending on sort order active and sort order doesn't "
            u"match - disable limit optimization (limit must be applied after sorting result)");
        Limit = -1;
    }

    // Every factor of the condition is a key equality or a filter an input has applied (an indexed
    // input is read only when it has none): where the keys are exact, a pair of equal runs meets it.
    bool exact = true;
    for (TqmSqlFieldProxy* key : inputs[0].Keys)
        exact = exact && FieldTypeIsExactJoinKey(key->GetType());
    inputs[0].Start(FContext);
    inputs[1].Start(FContext);
    int64_t loops = 0, read = 0;
    auto swapIn = [](TqmSqlTableProxy* aTable, std::vector<uint8_t>& aImage)
    { return aTable->SwapRecordBuffer(aImage.data()); };
    while (inputs[0].Valid && inputs[1].Valid && !LimitReached)
    {
        if ((++loops & 1023) == 0) qmCheckTimeout();
        const int c = order.Compare(inputs[0].Current, inputs[1].Current);
        if (c < 0)
        {
            inputs[0].ReadRun(FContext, order, read);
            continue;
        }
        if (c > 0)
        {
            inputs[1].ReadRun(FContext, order, read);
            continue;
        }
        const bool nulls = HasNull(inputs[0].Current) || HasNull(inputs[1].Current);
        inputs[0].ReadRun(FContext, order, read);
        inputs[1].ReadRun(FContext, order, read);
        if (nulls) continue;
        for (size_t l = 0; l < inputs[0].RunSize; ++l)
        {
            std::vector<uint8_t>& left = inputs[0].Run[l];
            uint8_t* own1 = swapIn(t1, left);
            try
            {
                for (size_t r = 0; r < inputs[1].RunSize; ++r)
                {
                    std::vector<uint8_t>& right = inputs[1].Run[r];
                    if (LimitReached) break;
                    uint8_t* own2 = swapIn(t2, right);
                    try
                    {
                        FContext->RecordsRead = ++stamp;
                        if ((exact || FJoinCondition->AsBoolean(FContext) == tsbTrue) && !WriteTargetRow())
                            LimitReached = true;
                        if (Limit >= 0 && RecordsWritten >= Limit + LimitStart) LimitReached = true;
                    }
                    catch (...)
                    {
                        t2->SwapRecordBuffer(own2);
                        throw;
                    }
                    t2->SwapRecordBuffer(own2);
                }
            }
            catch (...)
            {
                t1->SwapRecordBuffer(own1);
                throw;
            }
            t1->SwapRecordBuffer(own1);
            if (LimitReached) break;
        }
    }
    FRecordRead += read;
    SortedState = ssUnordered;
    LogNormal(u"Elapsed:" + Format(u"%d", {int64_t(GetTickCount() - started)}));
    LogNormal(u"Records written:" + Format(u"%d", {RecordsWritten}));
    LogNormal(u"");
    return true;
}

} // namespace qm
