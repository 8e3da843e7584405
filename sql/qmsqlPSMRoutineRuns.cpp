// Storing and running stored procedures and functions: the checks of CREATE [OR ALTER] PROCEDURE and
// FUNCTION before the node goes into the catalogue, and the runs of a routine read back from there,
// each in a fresh execution context whose locals are the routine's parameters and DECLAREd locals.

#include "dictionary/qmsdLocaleDescriptor.h"
#include "foundation/qmllList.h"
#include "foundation/qmllStreams.h"
#include "platform/Format.h"
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpConditions.h"
#include "sql/qmsqlCondExpFactors.h"
#include "sql/qmsqlDataManip.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlPSMRoutineRun.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"
#include "sql/qmsqlTableExp.h"
#include "sql/qmsqlTableExpSelect.h"

namespace qm
{

// ---------------------------------------------------------------------------------------------------
// Shared by routines and views

void qmSqlCheckSqlAccess(TqmSqlNode& aRoutine, const TqmSqlRoutineCharacteristics& aCharacteristics)
{
    // This test needs just the declaration, so it comes before the walk over the body.
    if (aCharacteristics.SqlAccess == saNoSQL && !aCharacteristics.IsCLR)
        throw EqmInternalSQLException(u"Only CLR routines may specify NO SQL as SQL-data access indication");
    bool reads = false;
    bool modifies = false;
    // The walk collects both flags before anything is judged. An INSERT fed by a SELECT sets both,
    // and so has to pass both tests below.
    aRoutine.Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (dynamic_cast<TqmSqlSELECT*>(aNode)) reads = true;
            if (dynamic_cast<TqmSqlINSERT*>(aNode) || dynamic_cast<TqmSqlUPDATE*>(aNode) ||
                dynamic_cast<TqmSqlDELETE*>(aNode))
                modifies = true;
        },
        nullptr, true);
    if (modifies && aCharacteristics.SqlAccess != saModifiesData)
        throw EqmInternalSQLException(
            u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator "
            u"may invoke INSERT, UPDATE, DELETE or SELECT INTO");
    // This relies on the order of the access enum: each value below saReadsData refuses a SELECT,
    // so a new value must be placed with that in mind.
    if (reads && aCharacteristics.SqlAccess < saReadsData)
        throw EqmInternalSQLException(
            u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access "
            u"indicator may invoke SELECT");
}

bool qmSqlHoldsParameterMarker(TqmSqlNode& aNode)
{
    bool found = false;
    aNode.Traverse(
        [&](TqmSqlNode* aChild, void*)
        {
            // The TOP count and start are tested through the SELECT's own fields, in addition to
            // looking for marker nodes. Once found is true it stays true for the rest of the walk.
            auto* select = dynamic_cast<TqmSqlSELECT*>(aChild);
            found = found || dynamic_cast<TqmSqlFacParm*>(aChild) ||
                    (select && (select->fLimitIntFactor || select->fLimitStartFactor));
        },
        nullptr, true);
    return found;
}

void qmSqlCheckStoredFormReadsBack(TqmSqlNode& aNode, const std::u16string& aKind,
                                   const std::u16string& aName)
{
    // The trial runs entirely in memory, so a form that fails leaves nothing behind in the
    // catalogue.
    TqmMemoryStream stream;
    std::u16string reason;
    try
    {
        // Thrown inside the try on purpose of the shared report: the handler below catches it, and
        // its text ends up in parentheses in the final message.
        if (qmSqlHoldsParameterMarker(aNode))
            throw EqmInternalSQLException(u":-style parameter references cannot be streamed");
        {
            // The inner block destroys the writer before the stream is rewound, so nothing it does
            // on destruction can disturb the reading.
            TqmSqlPSMWriter writer(stream);
            writer.WriteNode(aNode);
        }
        stream.SetPosition(0);
        TqmSqlPSMReader reader(stream);
        TqmSqlNode* copy = reader.ReadNode(nullptr);
        // The copy serves as proof and is freed at once. Success returns from within the try, so
        // the code after the handler is reached on failure alone.
        TqmSqlNode::FreeNode(copy);
        return;
    }
    catch (const Exception& e)
    {
        reason = e.Message();
    }
    throw EqmSqlPSMException(u"The %s \"%s\" cannot be stored: its stored form does not read back (%s)",
                             {aKind, aName, reason});
}

void qmSqlCloseCursors(const TqmFastStringListIC& aLocals)
{
    for (int32_t i = 0; i < aLocals.Count(); ++i)
    {
        auto* local = static_cast<TqmSqlParmDef*>(aLocals.Objects(i));
        // Values have no SELECT and are skipped; what remains are cursor variables, open or
        // closed.
        if (!local || !local->CursorSelect()) continue;
        // The rows belong to the SELECT, so the pointer to them is dropped before the use of that
        // SELECT ends.
        local->CursorTable = nullptr;
        if (local->FCursorSelectLocked)
        {
            // The flag is cleared before the use is given back. The definition's destructor tests
            // the same flag, so one use is not ended twice.
            local->FCursorSelectLocked = false;
            local->CursorSelect()->snEndUse();
        }
    }
}

void TqmSqlRoutineRunContext::TFree::operator()(TqmSqlContext* aContext) const
{
    // The context comes from qmNew and so goes back through qmFree. The body stands here because
    // the header merely forward-declares the context type.
    qmFree(aContext);
}

TqmSqlRoutineRunContext::TqmSqlRoutineRunContext(TqmSqlDatabaseProxy* aContextDatabase,
                                                 TqmSqlDatabaseProxy* aRoutineDatabase,
                                                 TqmLocaleDescriptor* aLocale, TDateTime aStart,
                                                 const TqmSqlPreparedLocals& aLocals, TqmSqlContext** aKept)
    : fRoutineDatabase(aRoutineDatabase), fKept(aKept), fLocals(aLocals.Names())
{
    // Throwing here is harmless to the caller's state: nothing has been taken or changed yet, and
    // the destructor of an unfinished object does not run.
    if (!aContextDatabase) throw EAssertionFailed(u"A routine runs without a database");
    // Saved before the run so that the destructor can undo a change of the default database made
    // by the body.
    if (fRoutineDatabase) fSavedDefaultDatabase = fRoutineDatabase->DefaultDatabaseStr();
    // A kept context is reused if it was set up for this very set of locals. With another serial
    // it stays in the slot, and a new context is built below.
    if (fKept && *fKept && (*fKept)->LocalsSerial() == aLocals.Serial())
    {
        // The slot is emptied while the context is in use. A recursive call of the same routine
        // therefore finds nothing there and builds its own context instead of sharing the locals
        // of the outer run.
        fContext.reset(*fKept);
        *fKept = nullptr;
        fContext->Restart(aContextDatabase, aStart, aLocale);
        return;
    }
    fContext.reset(qmNew<TqmSqlContext>(aContextDatabase, aStart, aLocale));
    // Needed for a new context alone; a restarted one already has these locals defined.
    fContext->DefineLocals(aLocals);
}

TqmSqlRoutineRunContext::~TqmSqlRoutineRunContext()
{
    // Cursors are closed first, while the context still exists. fLocals is a reference, so the
    // routine's prepared locals must outlive the run.
    qmSqlCloseCursors(fLocals);
    // A context that still has an execution scope is not fit for reuse and is freed below instead
    // of kept.
    if (fKept && fContext && !fContext->HasExecScope())
    {
        // A nested run may have filled the slot meanwhile. For a function calling itself once, the
        // inner run leaves its context there; the outer run then frees that one and leaves its
        // own, so at most one is kept.
        if (*fKept) qmFree(*fKept);
        *fKept = fContext.release();
    }
    fContext.reset();
    if (fRoutineDatabase) fRoutineDatabase->SetDefaultDatabaseStr(fSavedDefaultDatabase);
}

TqmSqlDatabaseProxy* qmSqlRoutineTargetDatabase(TqmSqlRootNode& aNode, TqmSqlContext* Context,
                                                const std::u16string& aName)
{
    // The node's own database wins over the context's, and it is also the one through which a
    // given name is looked up.
    TqmSqlDatabaseProxy* own =
        aNode.Database() ? aNode.Database() : (Context ? Context->DatabaseProxy() : nullptr);
    if (!own) throw EAssertionFailed(u"A CREATE runs without a database");
    TqmSqlDatabaseProxy* target = aName.empty() ? own : own->GetDatabase(aName);
    if (!target) throw EqmInternalSQLException(u"Unknown database: %s", {aName});
    return target;
}

TqmSqlPSMDictionary& qmSqlRoutineCatalogue(TqmSqlDatabaseProxy* aDatabase)
{
    // A null catalogue means that the database keeps no routines, so callers get a reference and
    // need no test of their own.
    TqmSqlPSMDictionary* catalogue = aDatabase->PsmDictionary();
    if (!catalogue) throw EqmSqlPSMException(u"PSM Dictionary mode has been set to dmDisabled");
    return *catalogue;
}

void qmSqlAddDeclaredLocals(TqmSqlNode* aBody, TqmFastStringListIC& aList)
{
    if (!aBody) return;
    aBody->Traverse(
        [&aList](TqmSqlNode* aNode, void*)
        {
            // The list receives the definitions held by the DECLARE statements, not copies, so it
            // must not be used after the body is freed.
            if (auto* declare = dynamic_cast<TqmSqlDECLAREStatement*>(aNode))
                for (int32_t i = 0; i < declare->LocalCount(); ++i)
                    aList.AddObject(declare->GetLocal(i)->ToString(), declare->GetLocal(i));
        },
        nullptr, false);
}

std::unique_ptr<TqmFastStringListIC> qmSqlNewLocalList()
{
    auto list = std::make_unique<TqmFastStringListIC>();
    list->SetSorted(true);
    return list;
}

namespace
{

std::unique_ptr<TqmFastStringListIC> NewLocalList()
{
    return qmSqlNewLocalList();
}

// The locale a value of a parameter goes with: the argument's, else the parameter's own.
TqmLocaleDescriptor*
ParameterLocale(TqmLocaleDescriptor* aArgument, const TqmSqlParmDef& aParameter,
                std::vector<std::unique_ptr<TqmLocaleDescriptor, void (*)(TqmLocaleDescriptor*)>>& aMade)
{
    // An argument's locale comes first. If neither side has one, the result is null and the value
    // is set without a locale.
    if (aArgument || aParameter.FLocale == 0) return aArgument;
    // The descriptor is owned by aMade, which the caller must keep for as long as the value's
    // locale is needed. Growth of the vector moves the owners and not the descriptors, so pointers
    // returned earlier stay valid.
    aMade.emplace_back(qmNew<TqmLocaleDescriptor>(nullptr), [](TqmLocaleDescriptor* a) { qmFree(a); });
    aMade.back()->SetLocale(uint32_t(aParameter.FLocale));
    return aMade.back().get();
}

// The routine's database proxy for a run: its own, else the caller's.
TqmSqlDatabaseProxy* RunDatabase(TqmSqlRootNode& aRoutine, TqmSqlContext* Context)
{
    // A calling context is required just when the routine has no database of its own.
    if (aRoutine.Database()) return aRoutine.Database();
    if (!Context) throw EAssertionFailed(u"A routine runs without a calling context");
    return Context->DatabaseProxy();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Procedures

const TqmSqlPreparedLocals& TqmSqlCREATEPROC::Locals()
{
    // Built on first use and then shared by later runs. Parameters go in before the DECLAREd
    // locals, and the entries point to the definitions in this node.
    if (!FLocals)
    {
        auto list = NewLocalList();
        for (int32_t i = 0; i < ProcParmCount(); ++i)
            list->AddObject(GetParm(i)->ToString(), GetParm(i));
        qmSqlAddDeclaredLocals(FBlock, *list);
        FLocals = std::make_unique<TqmSqlPreparedLocals>(*list);
    }
    return *FLocals;
}

uint32_t TqmSqlCREATEPROC::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"CREATE PROCEDURE not supported in no processing mode");
    // The declaration is judged before the catalogue is touched, so a faulty one is refused
    // without taking the lock.
    qmSqlCheckSqlAccess(*this, FCharacteristics);
    if (FCharacteristics.NullBehavior != nbNone)
        throw EqmInternalSQLException(u"Procedures may not specify a Null-call clause");
    const std::u16string name = ProcNameStr();
    TqmSqlDatabaseProxy* database = qmSqlRoutineTargetDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = qmSqlRoutineCatalogue(database);
    // The lock object lives until the method returns, so the tests for existing names and the
    // storing that relies on them happen under one lock.
    TqmSqlPSMDictionaryLock lock(catalogue);
    // Procedures and functions share one set of names. ALTER does not lift this test, since it may
    // replace a procedure but not turn a function into one.
    if (catalogue.FunctionExists(name))
        throw EqmSqlPSMException(u"A function with the name %s already exists", {name});
    if (!IsAlter && catalogue.ProcedureExists(name))
        throw EqmSqlPSMException(u"A procedure with the name %s already exists", {name});
    // An earlier Execute of this node may have left a descriptor, so it is freed first. The new
    // one is a copy of the locale and not a pointer into the context, which may be gone when
    // ExecuteBody uses it.
    qmFreeAndNil(FDefaultStringLocale);
    if (TqmLocaleDescriptor* locale = Context ? Context->DefaultStringLiteralLocale() : nullptr)
    {
        FDefaultStringLocale = qmNew<TqmLocaleDescriptor>(nullptr);
        FDefaultStringLocale->SetLocale(locale->Locale());
    }
    // Comes last before storing, once the node has its final state, so that what is checked is
    // what gets stored.
    qmSqlCheckStoredFormReadsBack(*this, u"procedure", name);
    catalogue.StoredProcsResolver()->StoreProcedure(database, name, FDescription.Get(), FSource, this,
                                                    IsAlter);
    return 0;
}

uint32_t TqmSqlCREATEPROC::ExecuteBody(TqmSqlContext* Context, IqmVariantList* Args, bool& aLiveResult,
                                       TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                       int32_t& RowsAffected)
{
    // The counts are set before anything can throw, so the caller finds zeros even if the run is
    // refused.
    RecordsRead = 0;
    RowsAffected = 0;
    // The level is declared before the run context, so it is left after the context has been
    // cleaned up.
    TqmSqlNestingLevel level(u"procedure", ProcNameStr());
    if (!Context) throw EAssertionFailed(u"A procedure runs without a calling context");
    // String literals follow the locale remembered at CREATE and not the caller's, unlike in
    // functions. No slot for a kept context is passed, so each run builds a new one.
    TqmSqlRoutineRunContext run(Context->DatabaseProxy(), RunDatabase(*this, Context), FDefaultStringLocale,
                                Context->StartDateTime(), Locals());
    TqmSqlContext& context = run.Context();
    const int32_t count = ProcParmCount();
    // Arguments go to parameters by position, and surplus ones are ignored. With three parameters
    // and two arguments, the third parameter keeps the value it got when the context was set up.
    if (Args)
        for (int32_t i = 0; i < count && i < Args->GetCount(); ++i)
            context.SetValue(GetParm(i)->FNameStr, Args->GetValue(i), nullptr);
    uint32_t result = 0;
    {
        // The block ends the execution scope before the output parameters are read below.
        TqmSqlExecScopeRun scope(context, estMainBlock);
        if (FBlock) result = FBlock->Execute(&context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    }
    // Values go back by position for OUT and INOUT parameters. If the body sets an IN parameter
    // from 5 to 6, the caller's argument remains 5. A body that throws skips this step, while one
    // returning an error code still passes through it.
    if (Args)
        for (int32_t i = 0; i < count && i < Args->GetCount(); ++i)
            if (GetParm(i)->FMode != pmIn) Args->SetValue(i, context.GetValue(GetParm(i)->FNameStr));
    return result;
}

bool TqmSqlCREATEPROC::RefersTo(const std::u16string& aTableName)
{
    return FBlock && FBlock->RefersTo(aTableName);
}

bool TqmSqlCREATEPROC::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FBlock && FBlock->RefersTo2(aTableName, aColumnName);
}

bool TqmSqlCREATEPROC::Simplify(TqmSqlContext* Context)
{
    // A procedure without a body reports false, as there is nothing to simplify.
    return FBlock && FBlock->Simplify(Context);
}

void TqmSqlCREATEPROC::Unbind()
{
    if (FBlock) FBlock->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// Functions

const TqmSqlPreparedLocals& TqmSqlCREATEFUNC::Locals()
{
    if (!FLocals)
    {
        auto list = NewLocalList();
        for (int32_t i = 0; i < ParmCount(); ++i)
            list->AddObject(GetParm(i)->ToString(), GetParm(i));
        qmSqlAddDeclaredLocals(FBlock, *list);
        // The function's result is one more local, with the attributes of RETURNS and no default.
        // FResultDef owns the definition because it belongs to no DECLARE, and GetValue reads the
        // result from this local after the body has run.
        FResultDef.reset(qmNew<TqmSqlParmDef>(qmSqlResultLocalName, FReturnType, FReturnDecimals,
                                              ReturnSize(), FReturnCharacterSet, FReturnCodePage,
                                              FReturnCollationName, FReturnLocale, pmOut, dtNull, nullptr));
        list->AddObject(FResultDef->ToString(), FResultDef.get());
        FLocals = std::make_unique<TqmSqlPreparedLocals>(*list);
    }
    return *FLocals;
}

uint32_t TqmSqlCREATEFUNC::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    if (qmSqlNoProcessingDepth() > 0)
        throw EqmInternalSQLException(u"CREATE FUNCTION not supported in no processing mode");
    // Unlike for procedures, a Null-call clause is allowed here; GetValue and ExecuteBody act on
    // it.
    qmSqlCheckSqlAccess(*this, FCharacteristics);
    const std::u16string name = FuncNameStr();
    TqmSqlDatabaseProxy* database = qmSqlRoutineTargetDatabase(*this, Context, FDatabaseName.Get());
    TqmSqlPSMDictionary& catalogue = qmSqlRoutineCatalogue(database);
    TqmSqlPSMDictionaryLock lock(catalogue);
    // ALTER lifts the test against functions but not the one against procedures below, the mirror
    // image of CREATE PROCEDURE.
    if (catalogue.FunctionExists(name) && !IsAlter)
        throw EqmSqlPSMException(u"A function with the name %s already exists", {name});
    if (catalogue.ProcedureExists(name))
        throw EqmSqlPSMException(u"A procedure with the name %s already exists", {name});
    // Shared by the two forms of a function, with a block and without one; it reads name by
    // reference and throws on each call.
    const auto mismatch = [&]
    {
        throw EqmSqlPSMException(
            u"Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement",
            {name});
    };
    if (FBlock)
    {
        bool anyReturn = false;
        // Starts as true and is cleared by the first RETURN without a SELECT. Without any RETURN
        // it would stay true, which is why anyReturn is tested before it is used.
        bool allSelect = true;
        FBlock->Traverse(
            [&](TqmSqlNode* aNode, void*)
            {
                auto* statement = dynamic_cast<TqmSqlRETURN*>(aNode);
                if (!statement) return;
                // A bare RETURN has neither a SELECT nor an expression and is refused at once, out
                // of the middle of the walk.
                if (!statement->FSelect && !statement->FCondExp)
                    throw EqmSqlPSMException(u"Semantic error: Return of function \"%s\" must return a value",
                                             {name});
                anyReturn = true;
                allSelect = allSelect && statement->FSelect;
            },
            nullptr, true);
        bool standAlone = false;
        for (TqmSqlRootNode* statement : FBlock->StatementList())
            if (auto* query = dynamic_cast<TqmSqlTableExp*>(statement))
            {
                // A query used as a statement is accepted if it is a single SELECT with a target
                // table; otherwise its rows would have nowhere to go.
                TqmSqlSELECT* select = query->SingleSelect();
                if (!select || select->FTargetTable.Get().empty()) standAlone = true;
            }
        if (!anyReturn)
            throw EqmSqlPSMException(u"Semantic error: Function \"%s\" must return a value", {name});
        // A table function needs a SELECT in each RETURN. One RETURN of a SELECT and one of the
        // value 1 make allSelect false, so a table function is refused and a scalar one passes.
        if (FIsTableFunction != allSelect) mismatch();
        if (standAlone)
            throw EqmSqlPSMException(u"Semantic error on function \"%s\" : Stand-alone table expressions "
                                     u"cannot appear in functions",
                                     {name});
    }
    else if (FIsTableFunction != (FSelect != nullptr))
        mismatch();
    qmSqlCheckStoredFormReadsBack(*this, u"function", name);
    catalogue.StoredProcsResolver()->AddFunction(database, name, FDescriptionStr, FSource, u"", u"", u"",
                                                 qmsft_Stored, this, true, IsAlter);
    return 0;
}

Variant TqmSqlCREATEFUNC::GetValue(IqmTypedVariantList& Args, TqmSqlNode*, TqmSqlContext* Context)
{
    // Entered before the context is set up, so endless recursion is refused before it costs
    // another context.
    TqmSqlNestingLevel level(u"function", FuncNameStr());
    if (!Context) throw EAssertionFailed(u"A function runs without a calling context");
    // Declared before the run so that it is destroyed after it: the context may refer to these
    // locales until it ends.
    std::vector<std::unique_ptr<TqmLocaleDescriptor, void (*)(TqmLocaleDescriptor*)>> locales;
    // The context works on the caller's database and takes the caller's literal locale.
    // fIdleContext lets repeated calls, such as one per row, reuse a context instead of defining
    // the locals again.
    TqmSqlRoutineRunContext run(Context->DatabaseProxy(), RunDatabase(*this, Context),
                                Context->DefaultStringLiteralLocale(), Context->StartDateTime(), Locals(),
                                &fIdleContext);
    TqmSqlContext& context = run.Context();
    // One slot per parameter remembers where that parameter lies among the context's locals, which
    // saves the search by name.
    fParmSlots.resize(size_t(ParmCount()));
    for (int32_t i = 0; i < ParmCount() && i < Args.GetCount(); ++i)
    {
        TqmLocaleDescriptor* locale = nullptr;
        const Variant value = Args.GetValue(i, locale);
        // The first null argument ends the call before the body runs. Arguments already set do no
        // harm, since a kept context is restarted before its next use.
        if (value.IsNull() && FCharacteristics.NullBehavior == nbNullOnNull) return Variant::Null();
        TqmSqlParmDef& parameter = *GetParm(i);
        const int32_t index = fParmSlots[size_t(i)].Index(context, [&] { return parameter.FNameStr; });
        // Without an index the value is set by name, so a failed lookup costs speed and not
        // correctness.
        if (index < 0)
            context.SetValue(parameter.FNameStr, value, ParameterLocale(locale, parameter, locales));
        else
            context.SetValueAt(index, value, ParameterLocale(locale, parameter, locales));
    }
    if (FBlock)
    {
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0;
        int32_t affected = 0;
        uint32_t code = 0;
        {
            TqmSqlExecScopeRun scope(context, estMainBlock);
            // Queries in the body are bound afresh for each call; names of locals and functions keep
            // their binding, which a call's new context does not change.
            if (BodyHasQueries()) FBlock->Unbind();
            code = FBlock->Execute(&context, live, cursor, read, affected);
        }
        // A scalar call has no use for a cursor. It is freed before the code is tested, so the
        // exception below does not leak it.
        qmFreeAndNil(cursor);
        if (code != 0) throw EqmSqlDatabaseProxyException(int64_t(code));
        const int32_t result =
            fResultSlot.Index(context, [] { return std::u16string(qmSqlResultLocalName); });
        // The value is read by position if possible and else by name. Either way it is copied into
        // the return value before the destructor of run takes the context away.
        if (result < 0 || !context.LocalAt(result)) return context.GetValue(qmSqlResultLocalName);
        return *context.LocalAt(result);
    }
    if (FValueExp) return FValueExp->GetValue(&context);
    if (FSelect)
    {
        bool live = false;
        TqmAbstractCursor* cursor = nullptr;
        int32_t read = 0;
        int32_t affected = 0;
        uint32_t code = FSelect->Execute(&context, live, cursor, read, affected);
        // Nobody else knows the cursor yet, so it is freed here before the error is raised.
        if (code != 0)
        {
            qmFreeAndNil(cursor);
            throw EqmSqlDatabaseProxyException(int64_t(code));
        }
        const std::u16string text =
            Format(u"$$ENCAPSULATED$$CURSOR%.8X", {int64_t(uintptr_t(cursor) & 0xFFFFFFFFu)});
        qmFreeAndNil(cursor);
        return Variant(text);
    }
    // Reached when the function has no block, no expression and no SELECT.
    throw EqmInternalSQLException(u"Invalid function call");
}

uint32_t TqmSqlCREATEFUNC::ExecuteBody(TqmSqlContext* Context, IqmVariantList* Args, bool& aLiveResult,
                                       TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                       int32_t& RowsAffected)
{
    // Declared first and thus released last, after the run context, whose locals are definitions
    // held by this node.
    TqmSqlNodeUse use(*this);
    // Refuses functions that yield a single expression or have no body at all. After this test, a
    // function without a block is known to have a SELECT.
    if (FValueExp || (!FBlock && !FSelect))
        throw EqmSqlPSMException(u"Only functions returning cursors may be called this way");
    TqmSqlNestingLevel level(u"function", FuncNameStr());
    if (!Context) throw EAssertionFailed(u"A function runs without a calling context");
    TqmSqlDatabaseProxy* database = RunDatabase(*this, Context);
    // Here the context itself works on the routine's database, whereas GetValue uses the caller's.
    // No kept context is involved.
    TqmSqlRoutineRunContext run(database, database, Context->DefaultStringLiteralLocale(),
                                Context->StartDateTime(), Locals());
    TqmSqlContext& context = run.Context();
    if (Args)
        for (int32_t i = 0; i < ParmCount() && i < Args->GetCount(); ++i)
        {
            const Variant value = Args->GetValue(i);
            // A null argument gives success without rows: code 0, no cursor and no live result.
            if (value.IsNull() && FCharacteristics.NullBehavior == nbNullOnNull)
            {
                qmFreeAndNil(aCursor);
                aLiveResult = false;
                return 0;
            }
            context.SetValue(GetParm(i)->FNameStr, value, nullptr);
        }
    if (FBlock)
    {
        // The return value is computed before the scope and then the run context are destroyed, in
        // that order.
        TqmSqlExecScopeRun scope(context, estMainBlock);
        return FBlock->Execute(&context, aLiveResult, aCursor, RecordsRead, RowsAffected);
    }
    aLiveResult = false;
    return FSelect->Execute(&context, aLiveResult, aCursor, RecordsRead, RowsAffected);
}

namespace
{

// Notifications carry a plain function and an object pointer, so this turns the pointer back into
// the function object and passes the call on.
void ResultTableDestroyed(void* aFunction, TqmSqlTableProxy* aSender)
{
    static_cast<TqmSqlCREATEFUNC*>(aFunction)->RequestDestroy(aSender);
}

} // namespace

void TqmSqlCREATEFUNC::RequestDestroy(TqmSqlTableProxy* aSender)
{
    // The sender is compared because GetResultTable may have moved on to a newer table. The end of
    // an older one must not clear the pointer to the current one.
    if (aSender == FResultTable) FResultTable = nullptr;
}

void TqmSqlCREATEFUNC::ReleaseResultTable()
{
    // The pointer is taken out first, so FResultTable is already null while the table is being
    // detached and freed. A second call finds null and does nothing.
    TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr);
    if (!table) return;
    table->RemoveDestroyNotifification({this, &ResultTableDestroyed});
    // The table is freed if it still belongs to this function; with another owner it is merely
    // forgotten. Clearing the owner first keeps its destruction from reaching back into this
    // object.
    if (table->Owner() == this)
    {
        table->SetOwner(nullptr);
        qmFree(table);
    }
}

TqmSqlTableProxy* TqmSqlCREATEFUNC::GetResultTable(TqmSqlContext* Context, IqmVariantList* Args)
{
    TqmSqlNestingLevel level(u"function", FuncNameStr());
    if (!Context) throw EAssertionFailed(u"A function runs without a calling context");
    if (FValueExp || (!FBlock && !FSelect)) throw EqmInternalSQLException(u"Invalid function call");
    // Drops the pointer alone. An earlier table stays with its owner, and its later end is sorted
    // out by RequestDestroy.
    FResultTable = nullptr;
    TqmSqlDatabaseProxy* database = RunDatabase(*this, Context);
    TqmSqlRoutineRunContext run(database, database, Context->DefaultStringLiteralLocale(),
                                Context->StartDateTime(), Locals());
    TqmSqlContext& context = run.Context();
    if (Args)
        for (int32_t i = 0; i < ParmCount() && i < Args->GetCount(); ++i)
        {
            TqmLocaleDescriptor* locale = nullptr;
            const Variant value = Args->GetValue(i, locale);
            // A value is set with the argument's own locale; the parameter's locale is not
            // consulted here, as it is in GetValue.
            context.SetValue(GetParm(i)->FNameStr, value, locale);
        }
    bool live = false;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    uint32_t code = 0;
    if (FBlock)
    {
        TqmSqlExecScopeRun scope(context, estMainBlock);
        code = FBlock->Execute(&context, live, cursor, read, affected);
    }
    else
        code = FSelect->Execute(&context, live, cursor, read, affected);
    if (code != 0)
    {
        qmFreeAndNil(cursor);
        throw EqmSqlDatabaseProxyException(int64_t(code));
    }
    // The cast gives null both for a missing cursor and for one of another kind, so the test below
    // covers both.
    auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
    if (!sqlCursor)
    {
        qmFreeAndNil(cursor);
        throw EqmInternalSQLException(u"Invalid function call");
    }
    // The proxy is read-only, bears the function's name and has this function as owner, which is
    // what ReleaseResultTable tests.
    FResultTable = qmNew<TqmSqlTableProxy>(this, database, sqlCursor, FuncNameStr(), u"", somReadOnly, false);
    // The notification clears FResultTable if the table is destroyed elsewhere, so the pointer
    // does not dangle.
    FResultTable->AddDestroyNotifification({this, &ResultTableDestroyed});
    return FResultTable;
}

bool TqmSqlCREATEFUNC::BodyHasQueries()
{
    // A negative value means not yet known; then the body is walked once and 0 or 1 is remembered.
    // GetValue asks on each call and skips the unbinding for bodies without queries.
    if (FBodyQueries < 0)
    {
        bool queries = false;
        if (FBlock)
            FBlock->Traverse(
                [&queries](TqmSqlNode* aNode, void*)
                {
                    if (auto* root = dynamic_cast<TqmSqlRootNode*>(aNode);
                        root && (root->IsTableExp() || dynamic_cast<TqmSqlSELECT*>(aNode)))
                        queries = true;
                },
                nullptr, true);
        FBodyQueries = queries ? 1 : 0;
    }
    return FBodyQueries == 1;
}

bool TqmSqlCREATEFUNC::RefersTo(const std::u16string& aTableName)
{
    return (FBlock && FBlock->RefersTo(aTableName)) || (FValueExp && FValueExp->RefersTo(aTableName)) ||
           (FSelect && FSelect->RefersTo(aTableName));
}

bool TqmSqlCREATEFUNC::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return (FBlock && FBlock->RefersTo2(aTableName, aColumnName)) ||
           (FValueExp && FValueExp->RefersTo2(aTableName, aColumnName)) ||
           (FSelect && FSelect->RefersTo2(aTableName, aColumnName));
}

bool TqmSqlCREATEFUNC::Simplify(TqmSqlContext* Context)
{
    // Evaluation stops at the first part that returns true, so the parts after it are not
    // simplified in that call.
    return (FBlock && FBlock->Simplify(Context)) || (FValueExp && FValueExp->Simplify(Context)) ||
           (FSelect && FSelect->Simplify(Context));
}

void TqmSqlCREATEFUNC::Unbind()
{
    // Each part is tested on its own, without assuming which form the function has.
    if (FBlock) FBlock->Unbind();
    if (FValueExp) FValueExp->Unbind();
    if (FSelect) FSelect->Unbind();
}

} // namespace qm
