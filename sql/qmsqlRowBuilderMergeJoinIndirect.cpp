// The merge join for inputs too large to hold in memory: each input becomes an indirection table in the
// temporary store (its join columns and the record id of every qualifying row), sorted there by the
// server's record sort. The merge reads both tables in step, holds the record ids of one run of equal
// keys a side, and fetches the base rows of matching runs by id. Only exact keys (integers and dates)
// take this path: their order in the store is their order as the join compares them. Rows with a NULL
// key are left out of the tables: an inner join never meets them.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "platform/Clock.h"
#include "platform/Format.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlMergeJoinKeys.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlRecPosList.h"
#include "sql/qmsqlRowBuilder.h"
#include "sql/qmsqlTableExpSelect.h"
#include "storage/qmsrTimeoutHandling.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

inline constexpr char16_t cRecordIdColumn[] = u"recno";

struct TFreeTable
{
    void operator()(TqmSqlTableProxy* aTable) const
    {
        aTable->SetOwner(nullptr);
        qmFree(aTable);
    }
};
using TIndirectTable = std::unique_ptr<TqmSqlTableProxy, TFreeTable>;

struct TFreeDescriptor
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// One side: its sorted indirection table read in order, the current row's key, the current run.
struct TIndirectInput
{
    TqmSqlTableProxy* Base = nullptr;
    std::vector<TqmSqlFieldProxy*> Keys;
    TIndirectTable Table;
    std::vector<TqmSqlFieldProxy*> TableKeys;
    TqmSqlFieldProxy* RecordId = nullptr;
    std::vector<int64_t> Key;
    // The current run's key: its room is kept from run to run.
    std::vector<int64_t> RunKey;
    bool Valid = false;
    TqmSqlRecPosList Run;

    void ReadKey(TqmSqlContext* aContext)
    {
        for (size_t i = 0; i < TableKeys.size(); ++i)
        {
            TqmSqlFieldProxy* field = TableKeys[i];
            if (!ReadMergeKeyOrdinal(field->GetType(), field->GetFieldBuffer(), Key[i]))
                Key[i] = MergeKeyOrdinal(field->GetValue(aContext, false, field->GetType(), false));
        }
    }
    void First(TqmSqlContext* aContext)
    {
        Key.assign(TableKeys.size(), 0);
        Valid = Table->First();
        if (Valid) ReadKey(aContext);
    }
    // Takes the run of rows whose key is the current one; the next row's key becomes current.
    void ReadRun(TqmSqlContext* aContext, int64_t& aRead)
    {
        Run.Clear();
        RunKey.assign(Key.begin(), Key.end());
        do
        {
            Run.Add(LoadMergeKeyField<int64_t>(RecordId->GetFieldBuffer()));
            Valid = Table->Next();
            if (Valid) ReadKey(aContext);
        } while (Valid && Key == RunKey);
        aRead += Run.Count();
    }
};

int Compare(const std::vector<int64_t>& a, const std::vector<int64_t>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void FetchById(TqmSqlTableProxy* aTable, int64_t aId)
{
    if (uint32_t code = aTable->GetRecordByIDDirect(aId)) throw EqmSqlException(int64_t(code));
}

} // namespace

bool TqmSqlRowBuilder::RunIndirectMergeJoin(const std::vector<TqmSqlJoinRelation>& Relations,
                                            const std::vector<TqmSqlCondFactor*>& Filters1,
                                            const std::vector<TqmSqlCondFactor*>& Filters2)
{
    const uint32_t started = GetTickCount();
    TIndirectInput inputs[2];
    inputs[0].Base = FSources.GetItem(0)->Table();
    inputs[1].Base = FSources.GetItem(1)->Table();
    for (const TqmSqlJoinRelation& relation : Relations)
    {
        inputs[0].Keys.push_back(relation.Field1);
        inputs[1].Keys.push_back(relation.Field2);
    }
    inputs[0].Base->ClearRange();
    inputs[1].Base->ClearRange();
    const std::vector<TqmSqlCondFactor*>* filters[2] = {&Filters1, &Filters2};
    int64_t prepRead = 0;
    int64_t stamp = FContext->RecordsRead;
    for (int side = 0; side < 2; ++side)
    {
        TIndirectInput& input = inputs[side];
        TqmSqlTableProxy* base = input.Base;
        LogVerbose(u"Preparing " + TableDisplayName(base));
        if (filters[side]->empty())
            LogVerbose(u"No filters");
        else if (VerboseLogging())
        {
            LogVerbose(u"Filters:");
            for (TqmSqlCondFactor* filter : *filters[side])
                LogVerbose(filter->ToString());
        }
        LogVerbose(u"Building indirection table");
        // Columns by position: two join columns may share a name.
        std::unique_ptr<TqmSqlFieldDefList, TFreeDescriptor> defs(qmNew<TqmSqlFieldDefList>());
        for (size_t i = 0; i < input.Keys.size(); ++i)
        {
            TqmSqlFieldProxy* key = input.Keys[i];
            defs->AddField(u"key" + Format(u"%d", {int64_t(i + 1)}), u"", key->GetType(), key->GetSize(),
                           key->GetDecimals(), 1, 1, false, dtNull, Variant(), false, key->GetLocaleDesc(),
                           false, nullptr);
        }
        defs->AddField(cRecordIdColumn, u"", qmtInt64, 8, 0, 1, 1, false, dtNull, Variant(), false, nullptr,
                       false, nullptr);
        input.Table.reset(base->Database()->CreateTemporaryTableWithoutIndex(this, defs.get()));
        TqmSqlTableProxy* table = input.Table.get();
        TqmSqlRecordCopier copier(false, false);
        for (size_t i = 0; i < input.Keys.size(); ++i)
        {
            input.TableKeys.push_back(table->FieldC(int32_t(i)));
            copier.Add(input.Keys[i], input.TableKeys.back());
        }
        input.RecordId = table->FieldC(table->FieldCount() - 1);

        TqmSqlDatabaseProxy* database = table->Database();
        qmSqlStartResultTransaction(database);
        int64_t copied = 0;
        try
        {
            table->BeginBatchPostMode();
            ReadInStoredOrder(base);
            base->Iterate(
                [&](void*)
                {
                    ++prepRead;
                    FContext->RecordsRead = ++stamp;
                    if ((prepRead & 1023) == 0) qmCheckTimeout();
                    for (TqmSqlCondFactor* filter : *filters[side])
                        if (filter->AsBoolean(FContext) != tsbTrue) return true;
                    for (TqmSqlFieldProxy* key : input.Keys)
                        if (key->IsNull()) return true;
                    table->Insert();
                    copier.Execute();
                    input.RecordId->SetValue(Variant(base->GetCurrentRecordID()), true, false);
                    table->Post(false);
                    ++copied;
                    return true;
                },
                this, false, false);
            table->EndBatchPostMode(false);
            database->Commit();
        }
        catch (...)
        {
            if (table->InBatchPostMode()) table->EndBatchPostMode(true);
            database->AbortTransaction();
            throw;
        }
        if (VerboseLogging()) LogVerbose(Format(u"Rows copied:%d", {copied}));

        std::unique_ptr<TqmIndexDescriptor, TFreeDescriptor> index(
            TqmIndexDescriptor::CreateStandalone(0, u"SortIndex", 0, TqmCompKeyDescriptor::StaticClass()));
        auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
        for (size_t i = 0; i < input.Keys.size(); ++i)
            key->Add(int32_t(i));
        index->SetDups(idAll);
        auto* server = dynamic_cast<TqmServerTableCursor*>(&table->LiveCursor());
        if (!server) throw EqmSqlException(int64_t(12289));
        if (uint32_t code = server->stcSortRecords(index.get())) throw EqmSqlException(int64_t(code));
        LogVerbose(u"");
    }
    StartMergeLog(started, prepRead);

    TIndirectInput& left = inputs[0];
    TIndirectInput& right = inputs[1];
    TqmSqlTableProxy* const t1 = left.Base;
    TqmSqlTableProxy* const t2 = right.Base;
    left.First(FContext);
    right.First(FContext);
    int64_t loops = 0, read = 0;
    while (left.Valid && right.Valid && !LimitReached)
    {
        if ((++loops & 1023) == 0) qmCheckTimeout();
        const int c = Compare(left.Key, right.Key);
        if (c < 0)
        {
            left.ReadRun(FContext, read);
            continue;
        }
        if (c > 0)
        {
            right.ReadRun(FContext, read);
            continue;
        }
        left.ReadRun(FContext, read);
        right.ReadRun(FContext, read);
        // A run of one on the right is fetched once for the whole left run.
        const bool fetchEachRight = right.Run.Count() > 1;
        if (!fetchEachRight) FetchById(t2, right.Run[0]);
        for (int32_t l = 0; l < left.Run.Count() && !LimitReached; ++l)
        {
            FetchById(t1, left.Run[l]);
            for (int32_t r = 0; r < right.Run.Count() && !LimitReached; ++r)
            {
                if (fetchEachRight) FetchById(t2, right.Run[r]);
                FContext->RecordsRead = ++stamp;
                if (!WriteTargetRow()) LimitReached = true;
                if (Limit >= 0 && RecordsWritten >= Limit + LimitStart) LimitReached = true;
            }
        }
    }
    FRecordRead += read;
    EndJoinLog(started);
    return true;
}

} // namespace qm
