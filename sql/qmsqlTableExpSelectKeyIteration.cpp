// Key iteration of a SELECT: SELECT DISTINCT a, b FROM t, or SELECT a, b, COUNT(*) FROM t GROUP BY a, b,
// with no WHERE and no HAVING, over an index whose leading key fields are a and b, reads the index keys
// and no record: each distinct key is one output row and the number of its entries the COUNT. COUNT(f)
// counts the entries whose key field f is not NULL and COUNT(DISTINCT f) of a group field is 1 for a
// group that is not NULL; any other aggregate needs the records, and the query takes its other path.
//
// The index must order as the query compares: a case-insensitive index is never used, every key field
// must hold the record's bytes, and a walk that meets two keys the index calls equal while their values
// differ stops and hands the query back to the record-reading path (TqmSqlKeyIterateInfo).

#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "platform/Format.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlKeyIterateInfo.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsdKeyEngineComp.h"
#include "storage/qmsrIndexEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>

namespace qm
{

namespace
{

// The lone aggregate an output expression is, else nil.
TqmSqlAggregate* LoneAggregate(TqmSqlSimpleExpression* aExpression)
{
    if (aExpression->TermCount() != 1) return nullptr;
    auto* factor = dynamic_cast<TqmSqlFacAgg*>(aExpression->GetTerm(0)->SingleFactor());
    return factor ? factor->FAggregate : nullptr;
}

uint8_t TextKind(TqmFieldType aType)
{
    switch (aType)
    {
    case qmtShortString:
        return 1;
    case qmtNullString:
        return 2;
    case qmtWideString:
        return 3;
    default:
        return 0;
    }
}

// Restores the table's index when the iteration ends, however it ends.
struct TIndexRestore
{
    TqmSqlTableProxy* Table;
    std::u16string Former;
    ~TIndexRestore()
    {
        try
        {
            Table->SetIndex(Former);
        }
        catch (...)
        {
        }
    }
};

} // namespace

bool TqmSqlSELECT::FindGroupingIndex(TqmSqlContext* Context, TqmSqlKeyIterateInfo& Info)
{
    if (fTablesReferencedByOrder.Count() != 1 || FCondExpWhere || FCondExpHaving || RequestLive) return false;
    if (!FTableRefList || FTableRefList->Count() != 1) return false;
    TqmSqlTableProxy* table = fTablesReferencedByOrder.GetItem(0)->Table();
    if (!table || table->IsMetaTable() || table->MappingCursor() || table->HasExternalIndices()) return false;
    auto* cursor = dynamic_cast<TqmServerTableCursor*>(table->Cursor());
    if (!cursor) return false;
    LogVerbose(u"Looking for index to iterate grouping");

    std::vector<TqmSqlFieldProxy*> sources;
    auto isSource = [&](TqmSqlFieldProxy* aField)
    { return std::find(sources.begin(), sources.end(), aField) != sources.end(); };
    if (FGroupColumnList)
        for (int32_t g = 0; g < FGroupColumnList->Count(); ++g)
        {
            auto* column = static_cast<TqmSqlGroupColumn*>(FGroupColumnList->GetItem(g));
            const std::u16string qualifier = SqlDequote(column->TableNameStr());
            if (!qualifier.empty() && fTablesReferencedByOrder.IndexOf(u"", qualifier) != 0 &&
                !TableAliases.count(qualifier))
                return false;
            TqmSqlFieldProxy* field = table->FieldByName(SqlDequote(column->FieldNameStr()));
            // The grouping path reports what is wrong with a column.
            if (!field || isSource(field)) return false;
            sources.push_back(field);
        }

    // Output columns: group fields, expressions over them (GROUP BY only), then COUNTs.
    std::vector<TqmSqlKeyIterateInfo::TOutput> outputs;
    std::vector<TqmSqlFieldProxy*> countFields;
    bool aggregateSeen = false;
    for (int32_t i = 0; i < Columns().Count(); ++i)
    {
        auto* expression = dynamic_cast<TqmSqlSimpleExpression*>(Columns().GetColumn(i)->Info());
        if (!expression) return false;
        TqmSqlKeyIterateInfo::TOutput output;
        if (TqmSqlAggregate* aggregate = LoneAggregate(expression))
        {
            if (aggregate->FAgFunction != agCount) return false;
            aggregateSeen = true;
            output.Kind = TqmSqlKeyIterateInfo::okCountAll;
            if (TqmSqlSimpleExpression* argument = aggregate->FSimpleExpression)
            {
                TqmSqlFieldProxy* field = nullptr;
                if (!argument->IsField(Context, field) || !field || field->OwnerTable() != table)
                    return false;
                output.Kind = aggregate->Distinct() ? TqmSqlKeyIterateInfo::okCountDistinct
                                                    : TqmSqlKeyIterateInfo::okCountNonNull;
                // COUNT(DISTINCT f) is read off the group only for a group field.
                if (aggregate->Distinct() && !(FGroupColumnList ? isSource(field) : false)) return false;
                countFields.push_back(field);
            }
            outputs.push_back(output);
            continue;
        }
        if (aggregateSeen || expression->IsAggregateExpression(true)) return false;
        TqmSqlFieldProxy* field = nullptr;
        if (expression->IsField(Context, field) && field && field->OwnerTable() == table)
        {
            if (!isSource(field))
            {
                if (FGroupColumnList) return false;
                sources.push_back(field);
            }
            outputs.push_back(output);
            countFields.push_back(field);
            continue;
        }
        // An expression is evaluated from the key: every column it reads must be a group field, and
        // it reads no subquery.
        if (!FGroupColumnList) return false;
        bool fromKey = true;
        expression->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                if (dynamic_cast<TqmSqlSELECT*>(aNode) || dynamic_cast<TqmSqlAggregate*>(aNode))
                    fromKey = false;
                else if (auto* ref = dynamic_cast<TqmSqlFieldRef*>(aNode))
                {
                    TqmSqlFieldProxy* read = ref->GetField(Context, false);
                    if (read && !isSource(read)) fromKey = false;
                }
            },
            nullptr, true);
        if (!fromKey) return false;
        output.Kind = TqmSqlKeyIterateInfo::okExpression;
        output.Expression = expression;
        Info.HasExpressions = true;
        outputs.push_back(output);
    }
    if (sources.empty()) return false;
    if (FGroupColumnList) CheckGroupedSelection(Context);

    std::vector<std::u16string> refs;
    const std::u16string name = table->IndexOnFields(sources, false, true, false, refs, true);
    if (name.empty())
    {
        LogVerbose(u"No current index found");
        return false;
    }
    TIndexRestore restore{table, table->CurrentIndexName()};
    table->SetIndex(name);
    TqmBaseIndexEngine* indexEngine = cursor->IndexEngine();
    auto* engine = indexEngine ? dynamic_cast<TqmCompKeyEngine*>(indexEngine->KeyEngine()) : nullptr;
    if (!engine || engine->Filter()) return false;
    Info.KeyFields.clear();
    Info.SourceFields.clear();
    // A group's duplicates are passed by a search when no COUNT needs each of them.
    Info.SkipGroups = std::none_of(outputs.begin(), outputs.end(),
                                   [](const TqmSqlKeyIterateInfo::TOutput& aOutput)
                                   {
                                       return aOutput.Kind == TqmSqlKeyIterateInfo::okCountAll ||
                                              aOutput.Kind == TqmSqlKeyIterateInfo::okCountNonNull;
                                   });
    for (int32_t k = 0; k < engine->MaxFieldCount(); ++k)
    {
        TqmCompositeKeyFieldEngine* keyField = engine->GetKeyFieldEngine(k);
        // A key field that leaves entries out would lose their groups.
        if (keyField->FilterNull || keyField->FilterNonNull) return false;
        TqmSqlFieldProxy* field = table->FieldC(keyField->FieldNumber());
        // A group can be passed by a search in the index, with no key of it seen, only where keys the
        // index calls equal are equal values (not texts under a collation, not floating-point zeros).
        if (k < int32_t(sources.size()) && !FieldTypeHasExactKey(keyField->FieldType()))
            Info.SkipGroups = false;
        if (k < int32_t(sources.size()) ||
            std::find(countFields.begin(), countFields.end(), field) != countFields.end())
            if (!keyField->KeySameAsRecordFormat() || keyField->KeyLength() != keyField->FieldLength() ||
                keyField->KeyLength() != field->FieldBufferLength())
                return false;
        TqmSqlKeyIterateInfo::TKeyField entry;
        entry.Offset = engine->GetKeyFieldOffset(k);
        entry.Length = keyField->KeyLength();
        entry.FieldNo = keyField->FieldNumber();
        entry.TextKind = TextKind(keyField->FieldType());
        Info.KeyFields.push_back(entry);
        Info.SourceFields.push_back(field);
    }
    // Every output reads a key field.
    for (size_t i = 0, f = 0; i < outputs.size(); ++i)
        if (outputs[i].Kind != TqmSqlKeyIterateInfo::okCountAll &&
            outputs[i].Kind != TqmSqlKeyIterateInfo::okExpression)
        {
            outputs[i].KeyIndex = Info.KeyIndexOf(countFields[f++]);
            if (outputs[i].KeyIndex < 0) return false;
        }
    Info.Context = Context;
    Info.BaseTable = table;
    Info.KeyEngine = engine;
    Info.HasNullBitmap = engine->FieldsOffset() > 0;
    Info.IndexName = name;
    Info.GroupFieldCount = int32_t(sources.size());
    Info.Outputs = std::move(outputs);
    Info.BaseFields = table->Cursor()->TableDescriptor()->FieldsDescriptor();
    LogNormal(u"Using index \"" + name + u"\" to iterate.");
    return true;
}

bool TqmSqlSELECT::KeyIteratedRows(TqmSqlContext*, TqmSqlKeyIterateInfo& Info, TqmSqlTableProxy& Target)
{
    Info.Destination = &Target;
    Info.OldIteratorValue.assign(size_t(Info.KeyEngine->KeyLength()) + 4, 0);
    Info.HaveKey = Info.Mismatch = false;
    Info.RowsWritten = Info.KeysSeen = 0;
    // TOP without an order to keep stops the walk.
    Info.StopAfter = -1;
    if (LimitInt() >= 0 && !FLimitPercent && !FOrderList && FLimitStart <= 1) Info.StopAfter = LimitInt();
    if (Info.StopAfter == 0) return true;

    TqmSqlTableProxy* table = Info.BaseTable;
    TIndexRestore restore{table, table->CurrentIndexName()};
    table->SetIndex(Info.IndexName);
    table->ClearRange();
    TqmSqlDatabaseProxy* database = Database();
    qmSqlStartResultTransaction(database);
    try
    {
        Target.BeginBatchPostMode();
        try
        {
            TqmSqlAbstractCursor& cursor = table->LiveCursor();
            cursor.sbcSetToBegin();
            uint8_t* record = table->RecordBuffer();
            cursor.sbcIterate(
                &record, [&](void*, int64_t, uint8_t* aKey) { return KeyIterated(Info, aKey); }, nullptr,
                false, &Info, Info.GroupFieldCount);
            if (Info.HaveKey && !Info.Mismatch) WriteKeyRow(Info);
            Target.EndBatchPostMode(Info.Mismatch);
        }
        catch (...)
        {
            if (Target.InBatchPostMode()) Target.EndBatchPostMode(true);
            throw;
        }
        database->Commit();
    }
    catch (...)
    {
        try
        {
            database->AbortTransaction();
        }
        catch (...)
        {
        }
        throw;
    }
    if (Info.Mismatch)
    {
        LogVerbose(u"The index calls different values equal - reading the records");
        Target.Empty();
        return false;
    }
    LogVerbose(u"Keys read:" + Format(u"%d", {Info.KeysSeen}));
    return true;
}

TqmKeyIteratorResult TqmSqlSELECT::KeyIterated(TqmSqlKeyIterateInfo& Info, const uint8_t* aKey)
{
    if ((++Info.KeysSeen & 4095) == 0) qmCheckTimeout();
    uint8_t* old = Info.OldIteratorValue.data();
    const size_t keyLength = size_t(Info.KeyEngine->KeyLength());
    bool repeated = false;
    if (!Info.HaveKey)
    {
        std::memcpy(old, aKey, keyLength);
        Info.HaveKey = true;
    }
    else if (!Info.SameGroupBytes(aKey, old))
    {
        if (Info.KeyEngine->CompareKey(aKey, old, Info.GroupFieldCount, 0) == 0)
        {
            Info.Mismatch = true;
            return kirStop;
        }
        WriteKeyRow(Info);
        std::memcpy(old, aKey, keyLength);
        if (Info.StopAfter >= 0 && Info.RowsWritten >= Info.StopAfter)
        {
            Info.HaveKey = false;
            return kirStop;
        }
    }
    else
        repeated = true;
    for (TqmSqlKeyIterateInfo::TOutput& output : Info.Outputs)
        if (output.Kind == TqmSqlKeyIterateInfo::okCountAll ||
            (output.Kind == TqmSqlKeyIterateInfo::okCountNonNull &&
             !Info.KeyFieldIsNull(aKey, output.KeyIndex)))
            ++output.Count;
    // A group's first key is stepped past (distinct keys cost no search); a second one passes the rest.
    return Info.SkipGroups && repeated ? kirSkipGroup : kirSkipKey;
}

void TqmSqlSELECT::WriteKeyRow(TqmSqlKeyIterateInfo& Info)
{
    TqmSqlTableProxy& target = *Info.Destination;
    TqmSqlContext* context = Info.Context;
    const uint8_t* key = Info.OldIteratorValue.data();
    TqmFieldsDescriptor* targetFields = target.Cursor()->TableDescriptor()->FieldsDescriptor();
    target.Insert();
    struct TIteratorValues
    {
        TqmSqlContext* Context;
        ~TIteratorValues()
        {
            Context->fIteratorValues = nullptr;
            Context->fIteratorData = nullptr;
        }
    } values{context};
    context->fIteratorValues = const_cast<uint8_t*>(key);
    context->fIteratorData = &Info;
    if (Info.HasExpressions) context->IncGeneration();
    for (size_t i = 0; i < Info.Outputs.size(); ++i)
    {
        TqmSqlKeyIterateInfo::TOutput& output = Info.Outputs[i];
        TqmSqlFieldProxy* field = target.FieldC(int32_t(i));
        switch (output.Kind)
        {
        case TqmSqlKeyIterateInfo::okKeyField:
        {
            const TqmSqlKeyIterateInfo::TKeyField& keyField = Info.KeyFields[size_t(output.KeyIndex)];
            TqmSqlFieldProxy* source = Info.SourceFields[size_t(output.KeyIndex)];
            if (field->GetRealType() == source->GetRealType() &&
                field->FieldBufferLength() == keyField.Length)
                targetFields->SetRecordField(
                    int32_t(i), target.RecordBuffer(),
                    Info.KeyFieldIsNull(key, output.KeyIndex) ? nullptr : key + keyField.Offset);
            else
                field->SetValue(Info.FieldValue(context, source), false, true);
            break;
        }
        case TqmSqlKeyIterateInfo::okExpression:
            field->SetValue(output.Expression->GetValue(context), false, true);
            break;
        case TqmSqlKeyIterateInfo::okCountDistinct:
            field->SetValue(Variant(int64_t(Info.KeyFieldIsNull(key, output.KeyIndex) ? 0 : 1)), false,
                            false);
            break;
        default:
            field->SetValue(Variant(int64_t(output.Count)), false, false);
            break;
        }
        output.Count = 0;
    }
    target.Post(false);
    ++Info.RowsWritten;
}

} // namespace qm
