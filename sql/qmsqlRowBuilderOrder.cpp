// Output order after an optimized run: whether the index of the single source's key relation gives
// the requested order (so that a row limit may cut the reading short), and whether the rows written
// came in the order asked for, so that the SELECT need not sort them.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "sql/qmsqlBaseNodeCast.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

bool SegmentCaseServes(const TqmSqlIndexSegmentInfo& aSegment, bool aIgnoreCase)
{
    // A case-sensitive order is no case-blind one: code-unit order puts "B" before "a", and a
    // collation weighs case among the other variants of a letter, position by position ("Ab" after
    // "a" and a full-width "b", though before it ignoring case).
    return aSegment.IgnoreCase == aIgnoreCase;
}

namespace
{

// Direction code of a matching segment (2 same, 1 opposite), or 0 when the segment cannot give key
// field aPosition of the requested order.
int32_t SegmentOrder(TqmSqlSELECT* aSelect, TqmSqlOrderByScope* aScope, TqmSqlTableProxy* aTable,
                     const TqmSqlIndexSegmentInfo& aSegment, TqmKeyFieldDescriptor* aField)
{
    const std::u16string column = ColumnAliasOf(aSelect, aTable, aTable->FieldC(aSegment.FieldNo)->Name());
    if (!aScope || aScope->FindColumn(column, false) != aField->FieldNumber()) return 0;
    if (aSegment.NullBehaviour != aField->NullBehaviour()) return 0;
    auto* text = dynamic_cast<TqmTextKeyFieldDescriptor*>(aField);
    if (!SegmentCaseServes(aSegment, text && text->IgnoreCase())) return 0;
    if (aSegment.siLocale)
    {
        TqmLocaleDescriptor* used = text ? text->UsedLocaleDescriptor() : nullptr;
        if (!used || used->Locale() != aSegment.siLocale->Locale() ||
            !MergeLocaleDescriptors(aSegment.siLocale, used))
            return 0;
    }
    else if (text && !MergeLocaleDescriptors(nullptr, text->UsedLocaleDescriptor()))
        return 0;
    return aSegment.Ascending == aField->Ascend() ? 2 : 1;
}

} // namespace

int32_t TqmSqlRowBuilder::KeyRelationOrder()
{
    if (FSources.Count() != 1 || !fOrderByDescriptor || !FJoinCondition ||
        FJoinCondition->CondTermCount() != 1)
        return 0;
    TqmSqlRowRangeList* ordered = FJoinCondition->GetCondTerm(0)->OrderedSources();
    if (!ordered) return 0;
    TqmSqlKeyRelation* relation = nullptr;
    int32_t related = 0;
    for (int32_t i = 0; i < ordered->Count(); ++i)
        if (TqmSqlKeyRelation* candidate = ordered->GetItem(i)->KeyRelation(); candidate && candidate->FCondF)
        {
            relation = candidate;
            ++related;
        }
    if (related != 1) return 0;
    // The values of an IN list are probed in list order, not in key order.
    if (relation->Segment(0).RelationOperator == roInList) return 0;
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(fOrderByDescriptor->KeyDescriptor());
    const int32_t k = key ? key->KeyFieldCount() : 0;
    TqmSqlTableProxy* table = FSources.GetItem(0)->Table();
    TqmIndexDups dups{};
    bool filtered = false;
    int32_t fieldCount = 0;
    TqmSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    table->GetIndexProperties(relation->FIndexName, dups, filtered, fieldCount, segments, constraint);
    if (filtered || k == 0 || int32_t(segments.size()) != k) return 0;
    auto* select = dynamic_cast<TqmSqlSELECT*>(FOwnerSelect);
    int32_t state = 0;
    for (int32_t i = 0; i < k; ++i)
    {
        const int32_t direction =
            SegmentOrder(select, OrderByScope, table, segments[size_t(i)], key->ckdGetKeyField(i));
        if (direction == 0 || (i > 0 && direction != state)) return 0;
        state = direction;
    }
    LogVerbose(state == 2 ? u"Output will already be sorted correctly"
                          : u"Output will already be sorted correctly, but reversed");
    return state;
}

void TqmSqlRowBuilder::CheckAlreadySorted()
{
    SortedState = ssUnordered;
    // Most runs have no ORDER BY: the cast is left for those that do.
    if (!fOrderByDescriptor || FSources.Count() != 1) return;
    auto* select = SqlNodeAs<TqmSqlSELECT>(FOwnerSelect);
    if (!select) return;
    TqmSqlTableProxy* table = FSources.GetItem(0)->Table();
    fCheckedIndex = table->IsMetaTable() ? -1 : table->GetCurrentIndexIndex();
    const std::u16string name = table->CurrentIndexName();
    if (fCheckedIndex < 0 || name.empty() || !table->IndexExists(name)) return;
    auto* key = dynamic_cast<TqmCompKeyDescriptor*>(fOrderByDescriptor->KeyDescriptor());
    const int32_t k = key ? key->KeyFieldCount() : 0;
    TqmIndexDups dups{};
    bool filtered = false;
    int32_t fieldCount = 0;
    TqmSqlIndexSegmentInfoArray segments;
    std::u16string constraint;
    table->GetIndexProperties(name, dups, filtered, fieldCount, segments, constraint);
    if (filtered || k == 0 || int32_t(segments.size()) != k) return;
    const int32_t wanted = ReadReversed ? 1 : 2;
    for (int32_t i = 0; i < k; ++i)
        if (SegmentOrder(select, OrderByScope, table, segments[size_t(i)], key->ckdGetKeyField(i)) != wanted)
            return;
    LogVerbose(u"Output already sorted correctly");
    table->SetIndex(name);
    SortedState = ssOrdered;
}

} // namespace qm
