// A copy of a table whose first columns bear new names (the column list of a derived table or view).

#include "sql/qmsqlProxiesCopiers.h"
#include "sql/qmsqlProxiesTable.h"

#include <memory>

namespace qm
{

TqmSqlTableProxy* TqmSqlTableProxy::RenameColumns(TqmObject* aOwner,
                                                  const std::vector<std::u16string>& NewNames, bool aIsView)
{
    struct TFree
    {
        void operator()(TqmObject* aObject) const { qmFree(aObject); }
    };
    std::unique_ptr<TqmSqlFieldDefList, TFree> source(ExtractFieldDef());
    std::unique_ptr<TqmSqlFieldDefList, TFree> defs(qmNew<TqmSqlFieldDefList>());
    for (int32_t i = 0; i < source->Count(); ++i)
    {
        TqmSqlFieldDefProxyRec def = *source->GetField(i);
        if (i < int32_t(NewNames.size())) def.fdName = NewNames[size_t(i)];
        // A name taken by a later, unrenamed column raises as any duplicate does.
        defs->AddField(def);
    }
    std::unique_ptr<TqmSqlTableProxy, TFree> copy(
        FDataBase->CreateTemporaryTableWithoutIndex(aOwner, defs.get()));
    TqmSqlRecordCopier copier(false, aIsView);
    for (int32_t i = 0; i < FieldCount(); ++i)
        copier.Add(FieldC(i), copy->FieldC(i));
    // Not a snapshot: the copy is written inside it, which a snapshot refuses.
    if (uint32_t code = FDataBase->StartTransaction(false, true, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
    try
    {
        for (bool more = First(); more; more = Next())
        {
            copy->Insert();
            copier.Execute();
            copy->Post(false);
        }
        FDataBase->Commit();
    }
    catch (...)
    {
        FDataBase->AbortTransaction();
        throw;
    }
    return copy.release();
}

} // namespace qm
