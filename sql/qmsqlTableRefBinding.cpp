// Binding a FROM item to its table: a named item's table proxy opened through the database proxy of the
// statement (or of the database the item names), a derived item's rows (qmsqlTableExpDerived.cpp),
// kept by the item until it is released.

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlViews.h"

namespace qm
{

namespace
{

// The database proxy of the nearest statement above the item that has one.
TqmSqlDatabaseProxy* StatementDatabase(TqmSqlNode* aNode, TqmSqlContext* Context)
{
    for (TqmSqlNode* node = aNode; node; node = node->Parent())
        if (auto* root = dynamic_cast<TqmSqlRootNode*>(node); root && root->Database())
            return root->Database();
    return Context ? Context->DatabaseProxy() : nullptr;
}

} // namespace

// A view shows its base tables as they are now: its rows are evaluated again for each execution.
void TqmSqlTableRef::RefreshView(TqmSqlContext* Context)
{
    if (!FTableInternal || IsStampedFor(Context)) return;
    TqmSqlDatabaseProxy* database = StatementDatabase(this, Context);
    if (database && !DatabaseNameText().empty()) database = database->GetDatabase(DatabaseNameText());
    if (!database) return;
    if (TqmSqlTableProxy* fresh = OpenStoredViewTable(this, Owner(), Context, TableNameText(), database))
        FTableInternal->TransplantCursorFrom(fresh);
    StampDerived(Context);
}

TqmSqlTableProxy* TqmSqlTableRef::GetTable(TqmSqlContext* Context, TqmObject* aOwner,
                                           TqmSqlOpenmode aOpenMode)
{
    if (IsDerived())
    {
        // A join keeps its own result; a derived SELECT's rows belong to the item.
        TqmSqlTableProxy* table =
            FTableExp->Join() ? FTableExp->GetResultTable(Context, true) : FTableInternal;
        if (!table) table = FTableInternal = BuildDerived(Context);
        if (!AliasText().empty() && !SqlSameText(AliasText(), table->Alias())) table->SetAlias(AliasText());
        return table;
    }
    if (FTableInternal) return FTableInternal;
    const std::u16string name = TableNameText();
    if (name.empty() && FFuncName.Get().empty()) return nullptr;
    TqmSqlDatabaseProxy* database = StatementDatabase(this, Context);
    if (!database) throw EqmSqlDatabaseProxyException(u"Database is nil!!");
    if (!DatabaseNameText().empty())
    {
        TqmSqlDatabaseProxy* named = database->GetDatabase(DatabaseNameText());
        if (!named) RaiseUnresolvedIdentifier(DatabaseNameText(), name, FDatabaseName.Location());
        database = named;
    }
    if (name.empty())
    {
        FTableInternal = OpenFunctionTable(Context, database);
        return FTableInternal;
    }
    FTableInternal = database->TableByName(aOwner, u"", name, AliasText(), aOpenMode, false, u"");
    // Not a table: a stored view of the name, evaluated now.
    if (!FTableInternal)
        if ((FTableInternal = OpenStoredViewTable(aOwner, Owner(), Context, name, database)))
        {
            FTableInternal->SetAlias(AliasText().empty() ? name : AliasText());
            fIsView = true;
            StampDerived(Context);
        }
    return FTableInternal;
}

void TqmSqlTableRef::ReleaseTable()
{
    if (TqmSqlTableProxy* table = std::exchange(FTableInternal, nullptr))
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
    fIsView = false;
    FreeNode(FTargetFunc);
}

} // namespace qm
