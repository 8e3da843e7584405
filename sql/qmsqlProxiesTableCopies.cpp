// Sorting a result table and copying a window of its rows into a new one.

#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdKeyDescriptor.h"
#include "foundation/qmllConvertException.h"
#include "server/qmsrServerEngineTableCursor.h"
#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>
#include <vector>

namespace qm
{

namespace
{

// Lets one unique_ptr deleter serve index descriptors, field definition lists and table proxies
// alike, since it takes the base pointer and frees through qmFree rather than delete.
struct TFreeDescriptor
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// Decides which columns get a key field that carries an ignore-case setting.
bool IsTextType(TqmFieldType aType)
{
    return aType == qmtChar || aType == qmtWideChar || aType == qmtShortString || aType == qmtNullString ||
           aType == qmtWideString;
}

} // namespace

// Failures reach the caller in two ways: a missing builder, a table that is not temporary, or an
// exception from the builder or AddAndSetIndex is thrown, while trouble in the record sort comes
// back as a nonzero code. Zero means sorted.
uint32_t TqmSqlTableProxy::Sort(TqmSqlContext* Context, const TqmSqlIndexDescBuilder& Builder)
{
    if (!Builder) throw EAssertionFailed(u"A sort needs an index builder");
    std::unique_ptr<TqmIndexDescriptor, TFreeDescriptor> index(Builder(Context, *this));
    // Rows that compare equal on the key must all survive the sort, so duplicates are allowed
    // whatever the builder chose.
    index->SetDups(idAll);
    if (!FIsTemp) throw EqmSqlTableProxyException(u"Error setting sorting index");
    if (AddAndSetIndex(index.get())) return 0;
    // The key is too wide for an index of the table's blocks: the records themselves are put in order.
    try
    {
        auto* server = dynamic_cast<TqmServerTableCursor*>(&LiveCursor());
        // Only a server-side cursor offers stcSortRecords; with another kind the fallback ends in
        // this error code.
        if (!server) return 12289u;
        return server->stcSortRecords(index.get());
    }
    catch (...)
    {
        return uint32_t(qmConvertCurrentException(nullptr, nullptr));
    }
}

// Key fields are added in column order, so the first column weighs most. The caller owns the
// returned descriptor and must release it with qmFree, as Sort does.
TqmIndexDescriptor* TqmSqlTableProxy::BuildIndexOnAllFields(bool CaseSensitive, bool IgnoreComposites)
{
    std::unique_ptr<TqmIndexDescriptor, TFreeDescriptor> index(
        TqmIndexDescriptor::CreateStandalone(0, u"IndexOnAllFields", 0, TqmCompKeyDescriptor::StaticClass()));
    auto* key = static_cast<TqmCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t i = 0; i < FieldCount(); ++i)
    {
        TqmSqlFieldProxy* field = FieldC(i);
        const TqmFieldType type = field->GetType();
        if (type == qmtBlob || type == qmtBlobMemo || type == qmtBlobGraphic || type == qmtByteArray ||
            type == qmtBlobWideMemo)
        {
            // Skipping leaves the column out of the ordering, so rows differing only there count
            // as equal. A table with nothing but such columns yields a key without fields.
            if (IgnoreComposites) continue;
            throw EqmSqlTableProxyException(
                u"Columns of large object type are not allowed in contexts where ordering is required: %s.",
                {field->Name()});
        }
        if (IsTextType(type))
            static_cast<TqmTextKeyFieldDescriptor*>(key->Add(i, TqmExtTextKeyFieldDescriptor::StaticClass()))
                ->SetIgnoreCase(!CaseSensitive);
        else
            key->Add(i);
    }
    return index.release();
}

TqmSqlTableProxy* TqmSqlTableProxy::CopySortedOnAllFields(TqmObject* aOwner)
{
    std::unique_ptr<TqmSqlFieldDefList, TFreeDescriptor> defs(ExtractFieldDef());
    std::vector<int32_t> keys;
    // At most 64 columns enter the key: with 70 eligible ones, the last 6 are copied but do not
    // affect the order.
    for (int32_t i = 0; i < FieldCount() && keys.size() < 64; ++i)
    {
        const TqmFieldType type = FieldC(i)->GetType();
        if (type != qmtBlob && type != qmtBlobMemo && type != qmtBlobGraphic && type != qmtBlobWideMemo)
            keys.push_back(i);
    }
    std::unique_ptr<TqmSqlTableProxy, TFreeDescriptor> copy(
        keys.empty() ? FDataBase->CreateTemporaryTableWithoutIndex(aOwner, defs.get())
                     : FDataBase->CreateTemporaryTableWithIndex(aOwner, defs.get(), int32_t(keys.size()),
                                                                keys, u"#SORTINDEX"));
    // A copy that fails leaves a partial table behind: the caller must not read it as the rows.
    if (uint32_t code = LiveCursor().sbcCopyRecords(copy->Cursor(), qmbcmCreateLink, 0, true))
        throw EqmSqlTableProxyException(int64_t(code));
    // The index exists only if the table was created with keys, so selecting it must stay under
    // the same condition.
    if (!keys.empty()) copy->SetIndex(u"#SORTINDEX");
    return copy.release();
}

// LimitBegin counts rows from 1, and values of 0 or below also start at the first row. With
// LimitBegin 3 and RecordCount 5 on a table of 6 rows, rows 3 to 6 are copied. The source cursor
// is moved and not restored.
TqmSqlTableProxy* TqmSqlTableProxy::CopyLimited(TqmObject* aOwner, int64_t RecordCount, int64_t LimitBegin,
                                                bool aCopyBlobs, bool aIsView)
{
    std::unique_ptr<TqmSqlFieldDefList, TFreeDescriptor> defs(ExtractFieldDef());
    std::unique_ptr<TqmSqlTableProxy, TFreeDescriptor> copy(
        FDataBase->CreateTemporaryTableWithoutIndex(aOwner, defs.get()));
    // Fields are paired by position, which holds because the copy was created from this table's
    // own definitions.
    TqmSqlRecordCopier copier(aCopyBlobs, aIsView);
    for (int32_t i = 0; i < FieldCount(); ++i)
        copier.Add(FieldC(i), copy->FieldC(i));
    // Not a snapshot: the copy is written inside it, which a snapshot refuses.
    if (uint32_t code = FDataBase->StartTransaction(false, true, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
    try
    {
        // Stays false when RecordCount is zero or negative, so the result is an empty table with
        // the same columns.
        bool more = false;
        if (RecordCount > 0)
        {
            if (LimitBegin > 0)
            {
                // The cursor stands before the first row: LimitBegin steps end on row LimitBegin.
                more = First();
                // Row 1 is already current, so LimitBegin 3 takes two Next calls. Running out of
                // rows clears the flag and nothing is copied.
                for (int64_t step = 1; more && step < LimitBegin; ++step)
                    more = Next();
            }
            else
                more = First();
        }
        for (int64_t copied = 0; more && copied < RecordCount; ++copied)
        {
            // The copier writes into the record opened by Insert, so it must run before Post
            // stores it.
            copy->Insert();
            copier.Execute();
            copy->Post(false);
            more = Next();
        }
        FDataBase->Commit();
    }
    catch (...)
    {
        // The transaction is ended before the rethrow; the partly filled copy is freed afterwards,
        // as the stack unwinds.
        FDataBase->AbortTransaction();
        throw;
    }
    return copy.release();
}

} // namespace qm
