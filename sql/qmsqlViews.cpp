/*
 * Stores view definitions in the catalogue, drops them, and evaluates a stored one when a query
 * needs its rows. CREATE VIEW checks its definition and writes its own node to a catalogue stream;
 * OpenStoredViewTable reads that node back, runs its query and hands out a copy of the rows.
 * SaveToStream and LoadFromStream must therefore keep the same order of fields, or stored views no
 * longer read back. Catalogue work is done under a TqmSqlPSMDictionaryLock, while a view's query
 * is evaluated after that lock is released.
 */
#include "sql/qmsqlViews.h"

#include "foundation/qmllStreams.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseNodeList.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlPSMRoutineRun.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"

#include <memory>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlCREATEVIEW, TqmSqlCREATE)
QM_SQL_NODE_CLASS_INFO(TqmSqlDROPVIEW, TqmSqlDROP)

// ---------------------------------------------------------------------------------------------------
// TqmSqlCREATEVIEW

TqmSqlCREATEVIEW::~TqmSqlCREATEVIEW()
{
    FreeNode(FColumnList);
    FreeNode(FTableExp);
}

void TqmSqlCREATEVIEW::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlCREATEVIEW>(Source);
    AssignCreateFlags(source);
    FViewName.Set(source.FViewName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FDescription.Set(source.FDescription.Get());
    FSource = source.FSource;
    // The children are cloned under this node, so each statement can free its own in its
    // destructor.
    ReplaceChild(FColumnList, CloneChild(source.FColumnList, this));
    ReplaceChild(FTableExp, CloneChild(source.FTableExp, this));
}

// Description and source text are left out: two views with the same name, database, columns and
// query are equal even if their definitions were written differently.
bool TqmSqlCREATEVIEW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlCREATEVIEW*>(ANode);
    return other && SqlSameText(FViewName.Get(), other->FViewName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           NodesIdentical(FColumnList, other->FColumnList) && NodesIdentical(FTableExp, other->FTableExp);
}

std::u16string TqmSqlCREATEVIEW::ToString()
{
    std::u16string text = u"VIEW " + FViewName.Get();
    if (FColumnList) text += u"(" + FColumnList->ToString() + u")";
    return text + u" AS " + ChildText(FTableExp);
}

// FSource is not in the stream, so reading a node leaves that field as it was.
void TqmSqlCREATEVIEW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FViewName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    ReplaceChild(FColumnList, ReadChildOpt<TqmSqlNodeList>(Stream, this));
    ReplaceChild(FTableExp, Stream.ReadNodeOf<TqmSqlTableExp>(this));
    FDescription.Set(Stream.ReadWString());
}

void TqmSqlCREATEVIEW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The query is read back as a required node, whereas the column list may be absent, so a view
    // without a query is refused before the first byte is written.
    if (!FTableExp) throw EAssertionFailed(u"A view without its query cannot be streamed");
    Stream.WriteLString(FViewName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteNodeOpt(FColumnList);
    Stream.WriteNode(*FTableExp);
    Stream.WriteWString(FDescription.Get());
}

// ---------------------------------------------------------------------------------------------------
// TqmSqlDROPVIEW

void TqmSqlDROPVIEW::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlDROPVIEW>(Source);
    FViewName.Set(source.FViewName.Get());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FCheckExists = source.FCheckExists;
}

bool TqmSqlDROPVIEW::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlDROPVIEW*>(ANode);
    return other && SqlSameText(FViewName.Get(), other->FViewName.Get()) &&
           SqlSameText(FDatabaseName.Get(), other->FDatabaseName.Get()) &&
           FCheckExists == other->FCheckExists;
}

std::u16string TqmSqlDROPVIEW::ToString()
{
    return u"DROP VIEW " + FViewName.Get() + (FCheckExists ? u" IF EXISTS" : u"");
}

void TqmSqlDROPVIEW::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FViewName.Set(Stream.ReadLString());
    FDatabaseName.Set(Stream.ReadLString());
    FCheckExists = Stream.ReadBool();
}

void TqmSqlDROPVIEW::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FViewName.Get());
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteBool(FCheckExists);
}

// ---------------------------------------------------------------------------------------------------
// Running

namespace
{

// The node's own database wins over the context's. An empty aName means that database, and another
// name is looked up through it. The result is never null: a missing starting database and an
// unknown name both raise.
TqmSqlDatabaseProxy* ViewDatabase(TqmSqlRootNode& aNode, TqmSqlContext* Context, const std::u16string& aName)
{
    TqmSqlDatabaseProxy* own =
        aNode.Database() ? aNode.Database() : (Context ? Context->DatabaseProxy() : nullptr);
    if (!own) throw EAssertionFailed(u"A view statement runs without a database");
    TqmSqlDatabaseProxy* database = aName.empty() ? own : own->GetDatabase(aName);
    if (!database) throw EqmInternalSQLException(u"Unknown database: %s", {aName});
    return database;
}

// Without a dictionary the statement ends here with an error, so callers get a reference they need
// not test.
TqmSqlPSMDictionary& ViewCatalogue(TqmSqlDatabaseProxy* aDatabase)
{
    TqmSqlPSMDictionary* catalogue = aDatabase->PsmDictionary();
    if (!catalogue) throw EqmSqlPSMException(u"PSM Dictionary mode has been set to dmDisabled");
    return *catalogue;
}

struct TFreeObject
{
    void operator()(TqmObject* aObject) const { qmFree(aObject); }
};

// A copy of aSource's rows owned by aOwner; with aNames, the columns bear those names.
TqmSqlTableProxy* CopyForView(TqmSqlTableProxy& aSource, TqmObject* aOwner,
                              const std::vector<std::u16string>* aNames)
{
    std::unique_ptr<TqmSqlFieldDefList, TFreeObject> defs(aSource.ExtractFieldDef());
    if (aNames)
    {
        // The loop indexes aNames unchecked, so it must hold a name for each source column;
        // OpenStoredViewTable compares the counts before calling.
        std::unique_ptr<TqmSqlFieldDefList, TFreeObject> renamed(qmNew<TqmSqlFieldDefList>());
        for (int32_t i = 0; i < defs->Count(); ++i)
        {
            TqmSqlFieldDefProxyRec field = *defs->GetField(i);
            field.fdName = (*aNames)[size_t(i)];
            renamed->AddField(field);
        }
        defs = std::move(renamed);
    }
    TqmSqlDatabaseProxy* database = aSource.Database();
    std::unique_ptr<TqmSqlTableProxy, TFreeObject> copy(
        database->CreateTemporaryTableWithoutIndex(aOwner, defs.get()));
    // A non-zero code is raised outside the try, so AbortTransaction runs only for a transaction
    // that did start.
    if (uint32_t code = database->StartTransaction(false, true, false))
        throw EqmSqlDatabaseProxyException(int64_t(code));
    try
    {
        for (bool more = aSource.First(); more; more = aSource.Next())
        {
            copy->Insert();
            // Values are matched by position, so renamed columns still receive the right ones.
            for (int32_t i = 0; i < aSource.FieldCount(); ++i)
                copy->FieldC(i)->SetValue(aSource.FieldC(i)->GetValue(nullptr), false, false);
            copy->Post(false);
        }
        database->Commit();
    }
    catch (...)
    {
        // A failed read, insert or commit ends here: the transaction is rolled back, and the
        // half-filled copy is freed as the exception goes on.
        database->AbortTransaction();
        throw;
    }
    copy->SetOwner(aOwner);
    return copy.release();
}

} // namespace

// A walk over the query passes the database to its root nodes. The IsRootNode test has to come
// before the static_cast, which checks nothing itself.
void TqmSqlCREATEVIEW::SetDatabase(TqmSqlDatabaseProxy* aDatabase)
{
    TqmSqlCREATE::SetDatabase(aDatabase);
    if (FTableExp)
        FTableExp->Traverse(
            [aDatabase](TqmSqlNode* aNode, void*)
            {
                if (aNode->IsRootNode()) static_cast<TqmSqlRootNode*>(aNode)->SetDatabase(aDatabase);
            },
            nullptr, true);
}

uint32_t TqmSqlCREATEVIEW::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    // The checks on the definition run before ViewAddBegin, so a refused view writes nothing to
    // the catalogue.
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"CREATE VIEW not supported in no processing mode");
    const std::u16string name = FViewName.Get();
    TqmSqlDatabaseProxy* database = ViewDatabase(*this, Context, FDatabaseName.Get());
    if (database->TableExists(name, u""))
        throw EqmInternalSQLException(u"Error%s: A table named \"%s\" already exists in this database",
                                      {ViewNameLocation(), name});
    if (!FTableExp) throw EAssertionFailed(u"A view has no query");
    if (qmSqlHoldsParameterMarker(*FTableExp))
        throw EqmInternalSQLException(u"View definition cannot have parameters.");
    bool temporary = false;
    // One table reference with a name starting with # is enough: a query that joins Orders and
    // #tmp is refused. Other nodes give an empty text, which is tested before its first character
    // is read.
    FTableExp->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            auto* ref = dynamic_cast<TqmSqlTableRef*>(aNode);
            const std::u16string table = ref ? ref->TableNameText() : std::u16string();
            if (!table.empty() && table[0] == u'#') temporary = true;
        },
        nullptr, true);
    if (temporary) throw EqmInternalSQLException(u"Views on temporary tables are not supported");
    qmSqlCheckStoredFormReadsBack(*this, u"view", name);
    TqmSqlPSMDictionary& catalogue = ViewCatalogue(database);
    // The lock is held until return, so begin, write and end are one step for other code that
    // takes it.
    TqmSqlPSMDictionaryLock lock(catalogue);
    std::unique_ptr<TStream> stream = catalogue.ViewAddBegin(name);
    {
        TqmSqlPSMWriter writer(*stream);
        writer.WriteNode(*this);
    }
    catalogue.ViewAddEnd(name, FDescription.Get(), FSource, std::move(stream));
    return 0;
}

bool TqmSqlCREATEVIEW::RefersTo(const std::u16string& aTableName)
{
    return FTableExp && FTableExp->RefersTo(aTableName);
}

bool TqmSqlCREATEVIEW::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FTableExp && FTableExp->RefersTo2(aTableName, aColumnName);
}

// OpenStoredViewTable repeats this call until it answers false, so the answer must become false
// once there is nothing left to simplify.
bool TqmSqlCREATEVIEW::Simplify(TqmSqlContext* Context)
{
    return FTableExp && FTableExp->Simplify(Context);
}

void TqmSqlCREATEVIEW::Unbind()
{
    if (FTableExp) FTableExp->Unbind();
}

uint32_t TqmSqlDROPVIEW::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"DROP VIEW not supported in no processing mode");
    const std::u16string name = FViewName.Get();
    TqmSqlDatabaseProxy* database = ViewDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = ViewCatalogue(database);
    // One lock spans the existence test, the searches for users and the drop, so a statement that
    // takes the same lock cannot add a reference in between.
    TqmSqlPSMDictionaryLock lock(catalogue);
    if (!catalogue.ViewExists(name))
    {
        // IF EXISTS turns a missing view into success with nothing done.
        if (FCheckExists) return 0;
        throw EqmInternalSQLException(u"Unknown view:\"%s\"", {name});
    }
    std::u16string user;
    // Each search puts the name of the object it found into user for the message. The first hit
    // ends the statement: if a trigger and another view both refer to the view, only the trigger
    // is named.
    if (catalogue.AnyTriggerRefersTo(name, user))
        throw EqmInternalSQLException(
            u"The view \"%s\" cannot be dropped. It is referred to from the trigger \"%s\"", {name, user});
    if (catalogue.AnyFunctionRefersTo(name, user))
        throw EqmInternalSQLException(
            u"The view \"%s\" cannot be dropped. It is referred to from the user-defined function \"%s\"",
            {name, user});
    if (catalogue.AnyProcedureRefersTo(name, user))
        throw EqmInternalSQLException(
            u"The view \"%s\" cannot be dropped. It is referred to from the stored procedure \"%s\"",
            {name, user});
    if (catalogue.AnyViewRefersTo(name, user))
        throw EqmInternalSQLException(
            u"The view \"%s\" cannot be dropped. It is referred to from the view \"%s\"", {name, user});
    catalogue.ViewDrop(name);
    return 0;
}

TqmSqlTableProxy* OpenStoredViewTable(TqmObject* aOwnerRef, TqmSqlNode* Owner, TqmSqlContext* Context,
                                      const std::u16string& ViewName, TqmSqlDatabaseProxy* aDatabase)
{
    // A null return means that there is no catalogue or no such view. Trouble with a view that
    // does exist is raised instead, so a caller can tell the two apart.
    TqmSqlPSMDictionary* catalogue = aDatabase ? aDatabase->PsmDictionary() : nullptr;
    if (!catalogue) return nullptr;
    TqmSqlNode* node = nullptr;
    {
        TqmSqlPSMDictionaryLock lock(*catalogue);
        if (!catalogue->ViewExists(ViewName)) return nullptr;
        std::unique_ptr<TStream> stream = catalogue->ViewLoadBegin(ViewName);
        TqmSqlPSMReader reader(*stream);
        node = reader.ReadNode(Owner);
    }
    // From here the hold frees the node on each way out, the throws below included.
    TqmSqlNodeHold<TqmSqlNode> hold(node);
    auto* view = dynamic_cast<TqmSqlCREATEVIEW*>(node);
    if (!view || !view->FTableExp)
        throw EInvalidCast(u"Invalid class typecast: " + node->ClassName() + u" is no TqmSqlCREATEVIEW");
    // This object lives until return, so it covers simplifying, evaluating and copying the view.
    TqmSqlNestingLevel level(u"view", ViewName);
    if (Owner) Owner->LogVerbose(u"View definition:" + view->ToString());
    view->SetDatabase(aDatabase);
    while (view->Simplify(Context))
    {
    }
    std::vector<std::u16string> names;
    if (view->FColumnList)
        for (int32_t i = 0; i < view->FColumnList->Count(); ++i)
            names.push_back(view->FColumnList->GetItem(i)->ToString());
    TqmSqlNodeUse use(*view->FTableExp);
    TqmSqlTableProxy* result = view->FTableExp->GetResultTable(Context, true);
    if (!result) throw EqmInternalSQLException(u"Invalid view: %s", {ViewName});
    // A column list must name each result column: v(a, b) over a query that yields three columns
    // compares 2 with 3 and is refused. Without a list the query's own names stay.
    if (view->FColumnList && int32_t(names.size()) != result->FieldCount())
        throw EqmInternalSQLException(u"Mismatch between the number of column in the view definition and in "
                                      u"the source table expression");
    // The view's tree is freed on return, so the caller gets a copy owned by aOwnerRef instead of
    // the result table itself.
    return CopyForView(*result, aOwnerRef, view->FColumnList ? &names : nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Unit start and stop

namespace
{

// A view statement that is to be streamed has to be in this list, and Start has to run before one
// is stored or read.
TqmSqlPSMUnitClasses gStreamedClasses(
    [] {
        return std::vector<TqmClass>{TqmSqlCREATEVIEW::StaticClass(), TqmSqlDROPVIEW::StaticClass()};
    });

} // namespace

void qmStartSqlViews()
{
    gStreamedClasses.Start();
}

void qmStopSqlViews()
{
    gStreamedClasses.Stop();
}

} // namespace qm
