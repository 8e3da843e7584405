// Binding a FROM item to its table: a named item's table proxy opened through the database proxy of the
// statement (or of the database the item names), a derived item's rows (qmsqlTableExpDerived.cpp),
// kept by the item until it is released.

#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlProxiesField.h"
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

// Whether Fresh's columns read a record the way the bound table's fields do.
bool SameColumns(TqmSqlTableProxy& Bound, TqmSqlTableProxy& Fresh)
{
    if (Bound.FieldCount() != Fresh.FieldCount()) return false;
    for (int32_t i = 0; i < Bound.FieldCount(); ++i)
    {
        TqmSqlFieldProxy* was = Bound.FieldC(i);
        TqmSqlFieldProxy* now = Fresh.FieldC(i);
        if (was->Name() != now->Name() || was->GetRealType() != now->GetRealType() ||
            was->GetSize() != now->GetSize() || was->GetDecimals() != now->GetDecimals() ||
            was->GetPhysicalSize() != now->GetPhysicalSize() || was->GetLocale() != now->GetLocale() ||
            was->IsHidden() != now->IsHidden())
            return false;
    }
    return true;
}

} // namespace

// A view shows its base tables as they are now: its rows are evaluated again for each execution.
// A view redefined, dropped, or with other columns underneath no longer fits the references bound to
// its fields: the caller binds its query again instead.
bool TqmSqlTableRef::RefreshView(TqmSqlContext* Context)
{
    if (!FTableInternal || IsStampedFor(Context)) return false;
    TqmSqlDatabaseProxy* database = StatementDatabase(this, Context);
    if (database && !DatabaseNameText().empty()) database = database->GetDatabase(DatabaseNameText());
    if (!database) return false;
    TqmSqlTableProxy* fresh = OpenStoredViewTable(this, Owner(), Context, TableNameText(), database);
    if (!fresh || !AdoptRows(fresh)) return true;
    StampDerived(Context);
    return false;
}

bool TqmSqlTableRef::AdoptRows(TqmSqlTableProxy* Fresh)
{
    if (!SameColumns(*FTableInternal, *Fresh))
    {
        Fresh->SetOwner(nullptr);
        qmFree(Fresh);
        return false;
    }
    FTableInternal->TransplantCursorFrom(Fresh);
    return true;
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
