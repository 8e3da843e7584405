// External indices of the table proxy: temporary tables holding copies of a few key columns and the
// record id of each row, ordered by their own index. They give a join an ordered access path over a
// base table without a suitable index, without touching the table file. While one is current, ranges
// and iteration work on the index table and each index row is mapped back to this table's record.

#include "foundation/qmllList.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBase.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>
#include <memory>

namespace qm
{

namespace
{

inline constexpr char16_t cRecordIdColumn[] = u"$$REC#";
inline constexpr char16_t cUnknownIndex[] = u"$$$UnKnOwN$$$";
inline constexpr uint32_t cMissingRecordCodes[] = {8705, 8706, 8708, 8709};

struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

} // namespace

TqmSqlTableProxy* TqmSqlTableProxy::FindExternalIndex(const std::u16string& aName) const
{
    for (const auto& [name, table] : ExternalIndices)
        if (qmCompareTextOrdinal(name, aName) == 0) return table;
    return nullptr;
}

bool TqmSqlTableProxy::AddExternalIndex(const std::u16string& Name, const TStrings& ColumnList)
{
    if (IndexExists(Name))
        throw EqmInternalSQLException(u"An index named %s already exists on this table", {Name});
    if (ColumnList.Count() < 1 || ColumnList.Count() > 3 || HasKeyOn(ColumnList, 2)) return false;
    {
        TStringList first;
        first.Add(ColumnList.Strings(0));
        if (HasUniqueKeyOn(first, true)) return false;
    }

    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> defs(qmNew<TqmSqlFieldDefList>());
    std::vector<TqmSqlFieldProxy*> sources;
    for (int32_t i = 0; i < ColumnList.Count(); ++i)
    {
        TqmSqlFieldProxy* field = FieldByName(ColumnList.Strings(i));
        if (!field)
            throw EqmInternalSQLException(u"Error in AddIndex list. Unknown column:%s",
                                          {ColumnList.Strings(i)});
        defs->AddField(field->Name(), field->Description(), field->GetType(), field->GetSize(),
                       field->GetDecimals(), 1, 1, false, dtNull, Variant(), false, field->GetLocaleDesc(),
                       false, nullptr);
        sources.push_back(field);
    }
    defs->AddField(cRecordIdColumn, u"", qmtInt64, 8, 0, 1, 1, false, dtNull, Variant(), false, nullptr,
                   false, nullptr);
    std::unique_ptr<TqmSqlTableProxy, TFreeObject> index(
        FDataBase->CreateTemporaryTableWithoutIndex(this, defs.get()));
    TqmSqlRecordCopier copier(false, false);
    for (size_t i = 0; i < sources.size(); ++i)
        copier.Add(sources[i], index->FieldC(int32_t(i)));
    TqmSqlFieldProxy* recordId = index->FieldC(index->FieldCount() - 1);

    // The whole table is indexed, whatever range or external index was in use.
    TqmSqlTableProxy* formerExternal = std::exchange(ExternalIndexTable, nullptr);
    bool inTransaction = false;
    try
    {
        ClearRange();
        // Not a snapshot: the index table is written inside it.
        if (uint32_t code = FDataBase->StartTransaction(false, true, false))
            throw EqmSqlDatabaseProxyException(int64_t(code));
        inTransaction = true;
        index->BeginBatchPostMode();
        Iterate(
            [&](void*)
            {
                index->Insert();
                copier.Execute();
                recordId->SetValue(Variant(GetCurrentRecordID()), true, false);
                index->Post(false);
                return true;
            },
            nullptr, false, false);
        index->EndBatchPostMode(false);
        FDataBase->Commit();
        inTransaction = false;
        index->AddIndex(Name, ColumnList, idAll, false, false);
        if (index->IndexExists(Name)) index->SetIndex(Name);
    }
    catch (...)
    {
        ExternalIndexTable = formerExternal;
        if (index->InBatchPostMode()) index->EndBatchPostMode(true);
        if (inTransaction) FDataBase->AbortTransaction();
        throw;
    }
    ExternalIndexTable = formerExternal;
    // A key too wide for the index table's blocks gives no index.
    if (!index->IndexExists(Name)) return false;
    ExternalIndices.emplace_back(Name, index.release());
    return true;
}

void TqmSqlTableProxy::RemoveExternalIndices()
{
    std::vector<std::pair<std::u16string, TqmSqlTableProxy*>> indices;
    indices.swap(ExternalIndices);
    if (ExternalIndexTable)
    {
        ExternalIndexTable = nullptr;
        // The next SetIndex switches the cursor, whatever its index.
        SetCurIndex(cUnknownIndex);
    }
    ExternalIndexIterationID = 0;
    for (auto& [name, table] : indices)
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
}

uint32_t TqmSqlTableProxy::RangedKeyCount(uint32_t& aCount)
{
    if (ExternalIndexTable) return ExternalIndexTable->RangedKeyCount(aCount);
    return LiveCursor().sbcGetRecordCount(rcoRangedKeyCount, aCount, true);
}

void TqmSqlTableProxy::IterateExternal(const TqmSqlTableIterator& Iterator, void* Cookie, bool Backward)
{
    TqmSqlTableProxy* index = ExternalIndexTable;
    TqmSqlFieldProxy* recordId = index->FieldC(index->FieldCount() - 1);
    try
    {
        index->Iterate(
            [&](void*)
            {
                const int64_t id = recordId->GetValue(nullptr, false, qmtInt64, false).AsInt64();
                const uint32_t code = GetRecordByIDDirect(id);
                // A row deleted since the index was built is no longer there to be found.
                if (std::find(std::begin(cMissingRecordCodes), std::end(cMissingRecordCodes), code) !=
                    std::end(cMissingRecordCodes))
                    return true;
                if (code != 0) throw EqmSqlDatabaseProxyException(int64_t(code));
                NoRecord = false;
                ExternalIndexIterationID = id;
                const bool goOn = Iterator(Cookie);
                ExternalIndexIterationID = 0;
                return goOn;
            },
            nullptr, Backward, false);
    }
    catch (...)
    {
        ExternalIndexIterationID = 0;
        NoRecord = true;
        throw;
    }
    NoRecord = true;
}

} // namespace qm
