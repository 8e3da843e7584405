// Whether a row range may walk its index keys without reading the records. The keys alone answer when
// the query reads no column of the table but the key relation's own (SELECT COUNT(*) FROM t WHERE id IN
// (...), or the inner table of a join counted by key) and the range marks the relation's factor true
// (only an exact key of a non-text column does). The keys give the columns when every column of the
// table the query reads is in the index key, stored there as in the record: each key's columns are
// copied into the record buffer and the factor and the aggregates read them as they would the record
// (SELECT SUM(k) FROM t WHERE k BETWEEN 1 AND 9). Only keys whose equal comparison means equal bytes
// qualify (integers, dates, texts in code-unit order with case): an update whose new key compares equal
// leaves the old key in the index.

#include "dictionary/qmsdFieldsDescriptor.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpLikePattern.h"
#include "sql/qmsqlCondExpPredicates.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlKeyRelation.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlRowRange.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmsrIndexEngineBase.h"

#include <algorithm>
#include <cstring>

namespace qm
{

void TqmSqlRowRange::DecideKeyOnly(TqmSqlContext* Context, TqmSqlNode* aSelect)
{
    KeyOnly = KeyColumns = false;
    if (!aSelect) return; // rows that are copied read their records
    TqmSqlKeyRelation* relation = FKeyRelation.get();
    TqmSqlCondFactor* factor = relation ? relation->FCondF : nullptr;
    if (!factor || !dynamic_cast<TqmSqlSELECT*>(aSelect)) return;
    // A prepared statement runs the same tree again: the walk over it is done once.
    if (fKeyOnlySelect == aSelect && fKeyOnlyFactor == factor && fKeyOnlyTable == FTable)
    {
        KeyOnly = fKeyOnlyAnswer;
        KeyColumns = fKeyColumnsAnswer;
        return;
    }
    bool reads = false, subquery = false;
    std::vector<int32_t> fields;
    aSelect->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (aNode == aSelect) return;
            const bool inFactor = factor->IsParentTo(aNode);
            // A subquery may read the table's current record (one in the factor is the relation's own).
            if (dynamic_cast<TqmSqlSELECT*>(aNode))
            {
                subquery = true;
                if (!inFactor) reads = true;
            }
            else if (auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode))
            {
                TqmSqlFieldProxy* field = ref->GetField(Context, false);
                if (!field || field->OwnerTable() != FTable) return;
                fields.push_back(field->Index());
                if (!inFactor) reads = true;
            }
        },
        nullptr, true);
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    bool inKey = !subquery;
    if (inKey)
    {
        TqmIndexDups dups{};
        bool filtered = false;
        int32_t fieldCount = 0;
        TqmSqlIndexSegmentInfoArray segments;
        std::u16string constraint;
        FTable->GetIndexProperties(relation->FIndexName, dups, filtered, fieldCount, segments, constraint);
        for (int32_t field : fields)
            inKey = inKey && std::any_of(segments.begin(), segments.end(),
                                         [&](const TqmSqlIndexSegmentInfo& aSegment)
                                         { return aSegment.FieldNo == field; });
    }
    // LIKE reads the column's text up to its first NUL, neither padded nor trimmed, nor upper-cased:
    // the key's text then answers it without building the value.
    fKeyLikeField = -1;
    if (auto* like = dynamic_cast<TqmSqlCPLike*>(factor->FCondPrimary);
        like && inKey && !factor->FUnaryNot && !like->FNegated && !like->FIgnoreCase && like->FSimpleExp)
    {
        TqmSqlFieldProxy* field = nullptr;
        bool sameCase = true;
        if (like->FSimpleExp->IsFieldFrom(Context, FTable, field, sameCase, false, false) && field &&
            field->GetType() == qmtWideString && like->FSimpleExp->GetDecimals(Context) == 0)
            fKeyLikeField = field->Index();
    }
    KeyOnly = fKeyOnlyAnswer = !reads;
    KeyColumns = fKeyColumnsAnswer = inKey;
    fKeyFields = std::move(fields);
    fKeyColumnsValid = false;
    fKeyColumnsEngine = nullptr;
    fKeyOnlySelect = aSelect;
    fKeyOnlyFactor = factor;
    fKeyOnlyTable = FTable;
}

namespace
{

// Keys of the field compare equal only when their bytes are equal.
bool ByteExact(const TqmCompositeKeyFieldEngine& aEngine)
{
    if (FieldTypeHasExactKey(aEngine.FieldType())) return true;
    switch (aEngine.FieldType())
    {
    case qmtCurrency:
        return true;
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
        // Code-unit order without case folding; a collation may call different texts equal.
        return aEngine.UseByteOrder() && (aEngine.CompareFlags() & qmCmpIgnoreCase) == 0;
    default:
        return false;
    }
}

} // namespace

bool TqmSqlRowRange::PrepareKeyColumns()
{
    auto* cursor = dynamic_cast<TqmServerTableCursor*>(&FTable->LiveCursor());
    TqmBaseIndexEngine* index = cursor ? cursor->IndexEngine() : nullptr;
    auto* key = index ? dynamic_cast<TqmCompKeyEngine*>(index->KeyEngine()) : nullptr;
    if (!key) return false;
    if (fKeyColumnsEngine == key && fKeyColumnsIndex == FTable->CurrentIndexName()) return fKeyColumnsValid;
    fKeyColumnsEngine = key;
    fKeyColumnsIndex = FTable->CurrentIndexName();
    fKeyColumnsValid = false;
    fKeyColumns.clear();
    // Without a bitmap no key field is ever null.
    const bool nulls = key->FieldsOffset() != 0;
    for (int32_t field : fKeyFields)
    {
        bool found = false;
        for (int32_t i = 0; i < key->MaxFieldCount() && !found; ++i)
        {
            const TqmCompositeKeyFieldEngine* engine = key->GetKeyFieldEngine(i);
            if (engine->FieldNumber() != field) continue;
            TqmSqlFieldProxy* proxy = FTable->FieldC(field);
            // Only a key whose bytes are the record's gives the column exactly (not cut, not converted),
            // and only where keys that compare equal have equal bytes: an update whose key compares equal
            // keeps the old key ('AB' for 'aB' under a case-blind key, -0 for 0).
            if (!ByteExact(*engine) || !engine->KeySameAsRecordFormat() ||
                engine->KeyLength() != engine->FieldLength() ||
                proxy->FieldBufferLength() != engine->FieldLength() ||
                proxy->FieldBufferOffset() != engine->FieldOffset() || proxy->FieldsDescriptor() == nullptr)
                continue;
            fKeyColumns.push_back({field, key->GetKeyFieldOffset(i), engine->FieldOffset(),
                                   engine->KeyLength(), i >> 3, nulls ? uint8_t(1u << (i & 7)) : uint8_t(0)});
            found = true;
        }
        if (!found)
        {
            fKeyColumns.clear();
            return false;
        }
    }
    fKeyColumnsValid = true;
    return true;
}

bool TqmSqlRowRange::IterateLikeTested(const TqmSqlTableIterator& aIterator, bool aReadReversed)
{
    TqmSqlCondFactor* factor = FKeyRelation ? FKeyRelation->FCondF : nullptr;
    auto* like = factor && fKeyLikeField >= 0 ? dynamic_cast<TqmSqlCPLike*>(factor->FCondPrimary) : nullptr;
    const TqmSqlLikePattern* pattern = like ? like->LikePattern : nullptr;
    if (!pattern) return false;
    TqmSqlFieldProxy* field = FTable->FieldC(fKeyLikeField);
    TqmFieldsDescriptor* fields = field->FieldsDescriptor();
    if (!fields) return false;
    // The text as the column's value reads it: the units of the field up to the first NUL.
    std::u16string text(size_t(field->FieldBufferLength() / 2), u'\0');
    const int32_t index = field->Index(), offset = field->FieldBufferOffset();
    struct TKnown
    {
        TqmSqlCondFactor* Factor;
        ~TKnown() { Factor->SetUnknown(); }
    } known{factor};
    factor->SetAlwaysTrue();
    Iterate(
        [&](void* aCookie)
        {
            const uint8_t* record = FTable->RecordBuffer();
            // A NULL text makes LIKE NULL: the row fails.
            if (fields->IsRecordFieldNullFast(index, record)) return true;
            std::memcpy(text.data(), record + offset, text.size() * 2);
            const std::u16string_view view(text);
            if (!pattern->Match(view.substr(0, view.find(u'\0')))) return true;
            return aIterator(aCookie);
        },
        nullptr, aReadReversed);
    return true;
}

void TqmSqlRowRange::IterateKeyColumns(const TqmSqlTableIterator& aIterator)
{
    ++IterateCalled;
    // The LIKE of the relation, tested here on each key: the rows passed on match it.
    TqmSqlCondFactor* factor = FKeyRelation ? FKeyRelation->FCondF : nullptr;
    auto* like = factor && fKeyLikeField >= 0 ? dynamic_cast<TqmSqlCPLike*>(factor->FCondPrimary) : nullptr;
    const TqmSqlLikePattern* pattern = like ? like->LikePattern : nullptr;
    const TKeyColumn* likeColumn = nullptr;
    if (pattern)
        for (const TKeyColumn& column : fKeyColumns)
            if (column.Field == fKeyLikeField) likeColumn = &column;
    std::u16string text;
    if (likeColumn) text.resize(size_t(likeColumn->Length / 2));
    struct TKnown
    {
        TqmSqlCondFactor* Factor;
        ~TKnown()
        {
            if (Factor) Factor->SetUnknown();
        }
    } known{likeColumn ? factor : nullptr};
    if (likeColumn) factor->SetAlwaysTrue();
    TqmFieldsDescriptor* fields =
        fKeyColumns.empty() ? nullptr : FTable->FieldC(fKeyColumns[0].Field)->FieldsDescriptor();
    struct TRestore
    {
        bool& Walk;
        ~TRestore() { Walk = false; }
    } restore{fKeyWalk};
    fKeyWalk = true;
    FTable->ClearNoRecordFlag();
    FTable->IterateIndex(
        [&](void* aCookie, int64_t aRefNr, const uint8_t* aKey)
        {
            if (likeColumn)
            {
                // A NULL text makes LIKE NULL: the row fails.
                if (likeColumn->NullMask != 0 && (aKey[likeColumn->NullByte] & likeColumn->NullMask) != 0)
                    return true;
                std::memcpy(text.data(), aKey + likeColumn->KeyOffset, text.size() * 2);
                const std::u16string_view view(text);
                if (!pattern->Match(view.substr(0, view.find(u'\0')))) return true;
            }
            uint8_t* record = FTable->RecordBuffer();
            for (const TKeyColumn& column : fKeyColumns)
                if (column.NullMask != 0 && (aKey[column.NullByte] & column.NullMask) != 0)
                    fields->SetRecordFieldNull(column.Field, record, true);
                else
                {
                    fields->SetRecordFieldNull(column.Field, record, false);
                    std::memcpy(record + column.RecordOffset, aKey + column.KeyOffset, size_t(column.Length));
                }
            fKeyRefNr = aRefNr;
            return aIterator(aCookie);
        },
        nullptr);
}

} // namespace qm
