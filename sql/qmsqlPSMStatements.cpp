/*
 * Prints, walks, streams and runs the statement nodes for CALL, EXECUTE IMMEDIATE and LOG. A CALL
 * picks its database, loads the routine, checks its SQL access, turns the argument expressions
 * into a variant list, runs the body with that list and then copies OUT and INOUT values back from
 * it. The loaded routine and the result table are cached in the node until FreeTargets runs, from
 * Unbind or the destructor. EXECUTE IMMEDIATE evaluates its expression to a text, then tokenizes,
 * parses, simplifies, binds and runs it, in that order. LOG joins its values into one line for the
 * enclosing block.
 */
#include "server/qmsdServerEngineCursor.h"
#include "sql/qmsqlPSMStatements.h"

#include "foundation/qmllUtils.h"
#include "platform/DateTime.h"
#include "sql/CocoaBaseWTokenList.h"
#include "sql/qmSQLParse.h"
#include "sql/qmSQLTok.h"
#include "sql/qmsqlBaseBlocks.h"
#include "sql/qmsqlBaseChildren.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlPSMControl.h"
#include "sql/qmsqlPSMException.h"
#include "sql/qmsqlPSMNesting.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlProxiesTable.h"

#include <algorithm>

namespace qm
{

QM_SQL_NODE_CLASS_INFO(TqmSqlExecStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlExecuteStatement, TqmSqlRootNode)
QM_SQL_NODE_CLASS_INFO(TqmSqlLogStatement, TqmSqlRootNode)

namespace
{

std::u16string ArgumentsText(const TqmSqlExecParmList& aList)
{
    std::u16string text;
    for (int32_t i = 0; i < aList.Count(); ++i)
        text += (i ? u", " : u"") + aList.Get(i)->ToString();
    return text;
}

// The count goes first because LoadArguments needs it to know how many nodes follow; the two must
// change together.
void SaveArguments(TqmSqlPSMWriter& aStream, const TqmSqlExecParmList& aList)
{
    aStream.WriteInt(aList.Count());
    for (int32_t i = 0; i < aList.Count(); ++i)
        aStream.WriteNode(*aList.Get(i));
}

// Appends to aList without clearing it, and makes aParent the parent of the expressions read.
void LoadArguments(TqmSqlPSMReader& aStream, TqmSqlExecParmList& aList, TqmSqlNode* aParent)
{
    for (int32_t count = aStream.ReadCount(qmSqlPSMMinNodeRecord); count > 0; --count)
    {
        // The holder keeps the argument until the list has taken it. Releasing before Add would
        // leave the node without an owner if Add threw.
        TqmSqlNodeHold<TqmSqlSimpleExpression> argument(aStream.ReadNodeOf<TqmSqlSimpleExpression>(aParent));
        aList.Add(argument.get());
        argument.release();
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// CALL

std::u16string TqmSqlExecStatement::ToString()
{
    // The dot is written only with a database name: database "db", routine "p" and arguments a and
    // b give "CALL db.p(a, b)", without the database "CALL p(a, b)".
    std::u16string database = FDatabaseName.Get();
    return u"CALL " + (database.empty() ? database : database + u".") + FProcName.Get() + u"(" +
           ArgumentsText(FParmList) + u")";
}

void TqmSqlExecStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

// Reads the fields in the order SaveToStream writes them; the stream has no field names, so a
// changed order in one of them breaks the other.
void TqmSqlExecStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    FDatabaseName.Set(Stream.ReadLString());
    FProcName.Set(Stream.ReadLString());
    LoadArguments(Stream, FParmList, this);
    FFunctionCall = Stream.ReadBool();
}

void TqmSqlExecStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    Stream.WriteLString(FDatabaseName.Get());
    Stream.WriteLString(FProcName.Get());
    SaveArguments(Stream, FParmList);
    Stream.WriteBool(FFunctionCall);
}

// ---------------------------------------------------------------------------------------------------
// Running CALL

namespace
{

// The SQL-data access of the calling scope: the nearest routine around the call, else the most.
TqmSqlAccessIndicator CallerAccess(TqmSqlNode& aCall)
{
    // Starts at the parent and stops at the first routine found, so in nested routines the inner
    // one decides.
    for (TqmSqlNode* node = aCall.Parent(); node; node = node->Parent())
    {
        if (auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(node))
            return procedure->FCharacteristics.SqlAccess;
        if (auto* function = dynamic_cast<TqmSqlCREATEFUNC*>(node))
            return function->FCharacteristics.SqlAccess;
    }
    return saModifiesData;
}

// Compares enumerator positions, so TqmSqlAccessIndicator must stay ordered from least to most
// access. Equal access passes.
void CheckAccess(TqmSqlNode& aCall, TqmSqlAccessIndicator aCallee)
{
    if (CallerAccess(aCall) < aCallee)
        throw EqmInternalSQLException(
            u"You only call procedures and functions with SQL Data access lower or equal "
            u"to that of the calling scope");
}

// Both bounds are included and null fits. Only the size is tested, so 2.5 passes for 0 to 255; NaN
// fails both comparisons and does not fit.
bool InRange(const Variant& aValue, double aLow, double aHigh)
{
    if (aValue.IsNull()) return true;
    double value = 0;
    try
    {
        value = aValue.AsDouble();
    }
    catch (...)
    {
        // A value that cannot be read as a number counts as not fitting, so the caller reports a
        // type mismatch instead of a conversion error.
        return false;
    }
    return value >= aLow && value <= aHigh;
}

bool TypeIn(TqmFieldType aType, std::initializer_list<TqmFieldType> aTypes)
{
    return std::find(aTypes.begin(), aTypes.end(), aType) != aTypes.end();
}

// Whether an argument of type aActual and value aValue may be passed for a parameter of type aFormal.
bool ArgumentFits(TqmFieldType aFormal, TqmFieldType aActual, const Variant& aValue)
{
    // Equal types pass without a look at the value.
    if (aFormal == aActual) return true;
    // The integer types up to 32 bits are judged by the value, whatever its type: for a qmtByte
    // parameter 200 fits and 300 does not. The remaining cases are judged by the type alone, so
    // there a null of the wrong type is refused too.
    switch (aFormal)
    {
    case qmtByte:
        return InRange(aValue, 0, 255);
    case qmtWord16:
        return InRange(aValue, 0, 65535);
    case qmtWord32:
    case qmtAutoInc:
    case qmtRecRev:
        // The upper bound is 2^32 - 1, written as a double because InRange compares doubles.
        return InRange(aValue, 0, 4294967295.0);
    case qmtInt8:
        return InRange(aValue, -128, 127);
    case qmtInt16:
        return InRange(aValue, -32768, 32767);
    case qmtInt32:
        return InRange(aValue, -2147483648.0, 2147483647.0);
    // Decided by type, not through InRange: a double holds whole numbers exactly only up to 2^53,
    // so it could not test the 64-bit limits precisely. The span relies on the order of the
    // enumerators.
    case qmtInt64:
        return aActual >= qmtByte && aActual <= qmtInt64;
    case qmtSingle:
    case qmtDouble:
    case qmtExtended:
    case qmtCurrency:
    case qmtBCD:
    case qmtFmtBCD:
        // Two spans of enumerators plus the BCD types, which are named one by one. Moving or
        // inserting enumerators in TqmFieldType changes what is accepted here.
        return (aActual >= qmtInt8 && aActual <= qmtInt64) ||
               (aActual >= qmtSingle && aActual <= qmtCurrency) || aActual == qmtBCD || aActual == qmtFmtBCD;
    case qmtBlob:
    case qmtBlobGraphic:
    case qmtByteArray:
        // The three binary types stand in for each other; the length is not compared.
        return TypeIn(aActual, {qmtBlob, qmtBlobGraphic, qmtByteArray});
    case qmtChar:
    case qmtWideChar:
    case qmtBlobMemo:
    case qmtShortString:
    case qmtNullString:
    case qmtWideString:
    case qmtBlobWideMemo:
        // Any of these text types may be passed for another, and a text longer than the parameter
        // is not noticed here.
        return TypeIn(aActual, {qmtChar, qmtWideChar, qmtBlobMemo, qmtShortString, qmtNullString,
                                qmtWideString, qmtBlobWideMemo});
    // A type without a case above is accepted only through the equality test at the top.
    default:
        return false;
    }
}

} // namespace

TqmSqlExecStatement::~TqmSqlExecStatement()
{
    FreeTargets();
}

// Shared by Unbind and the destructor, so it must cope with running twice and with targets that
// were never loaded.
void TqmSqlExecStatement::FreeTargets()
{
    // The field is cleared before the table goes. A table that has another owner by now is only
    // forgotten, since freeing it here would free it twice.
    if (TqmSqlTableProxy* table = std::exchange(FResultTable, nullptr))
        if (table->Owner() == this)
        {
            table->SetOwner(nullptr);
            qmFree(table);
        }
    FreeNode(FTargetProc);
    // A built-in function is shared and never freed here.
    TqmSqlAbstractFunc* function = std::exchange(FTargetFunc, nullptr);
    if (function && function->IsStoredFunction()) FreeNode(function);
}

// Finds the database the routine is looked up in. The node's own database comes before that of the
// context, and a database name in the call is resolved starting from the one chosen.
TqmSqlDatabaseProxy* TqmSqlExecStatement::CallDatabase(TqmSqlContext* Context)
{
    TqmSqlDatabaseProxy* own = Database() ? Database() : (Context ? Context->DatabaseProxy() : nullptr);
    // No database at all is a broken precondition and raises an assertion; an unknown name is the
    // user's mistake and raises an SQL error below.
    if (!own) throw EAssertionFailed(u"A call runs without a database");
    const std::u16string name = FDatabaseName.Get();
    TqmSqlDatabaseProxy* database = name.empty() ? own : own->GetDatabase(name);
    if (!database) throw EqmInternalSQLException(u"Unknown database: %s", {name});
    return database;
}

TqmSqlCREATEPROC* TqmSqlExecStatement::TargetProc(TqmSqlContext* Context)
{
    // Stands before the cache test, so a call without a database, or with an unknown one, fails
    // even when the procedure is already loaded.
    TqmSqlDatabaseProxy* database = CallDatabase(Context);
    if (FTargetProc) return FTargetProc;
    const std::u16string name = FProcName.Get();
    TqmSqlPSMDictionary* catalogue = database->PsmDictionary();
    if (!catalogue)
        throw EqmInternalSQLException(u"A stored procedure with the name %s does not exist", {name});
    TqmSqlRootNode* routine = catalogue->StoredProcsResolver()->LoadProcedure(database, name, this, false);
    auto* procedure = dynamic_cast<TqmSqlCREATEPROC*>(routine);
    // A null result and a routine of another kind both end here, because the cast gives null for
    // either.
    if (!procedure)
    {
        FreeNode(routine);
        throw EqmInternalSQLException(
            u"Only proper stored procedures (not functions) may be invoked using the CALL construct");
    }
    // The procedure is kept only after the access check and SetDatabase succeed. If one throws, it
    // is freed and FTargetProc stays null, so the next call loads and checks it again.
    try
    {
        CheckAccess(*this, procedure->FCharacteristics.SqlAccess);
        procedure->SetDatabase(database);
    }
    catch (...)
    {
        FreeNode(procedure);
        throw;
    }
    FTargetProc = procedure;
    return FTargetProc;
}

TqmSqlAbstractFunc* TqmSqlExecStatement::GetTargetFunc(TqmSqlContext* Context)
{
    TqmSqlDatabaseProxy* database = CallDatabase(Context);
    if (FTargetFunc) return FTargetFunc;
    const std::u16string name = FProcName.Get();
    TqmSqlPSMDictionary* catalogue = database->PsmDictionary();
    // Without a dictionary in the database, the server-wide hub does the lookup, so functions can
    // still be found there.
    TqmBaseResolverHub* hub = catalogue ? static_cast<TqmBaseResolverHub*>(catalogue->FunctionResolverHub())
                                        : ServerWideResolverHub();
    TqmBaseSqlFunctionResolver* storage = nullptr;
    TqmSqlRootNode* routine = hub->LookupFunction(name, this, storage);
    if (!routine) throw EqmInternalSQLException(u"Unknown function:\"%s\"", {name});
    auto* function = dynamic_cast<TqmSqlAbstractFunc*>(routine);
    if (!function)
    {
        // Only a routine loaded for this node, which then has it as parent, is freed; another one
        // belongs elsewhere.
        if (routine->Parent() == this) FreeNode(routine);
        throw EqmSqlPSMException(u"Only functions returning cursors may be called this way");
    }
    FTargetFunc = function;
    // A built-in function skips this part: it has no characteristics to check and no body to
    // prepare.
    if (auto* stored = dynamic_cast<TqmSqlCREATEFUNC*>(function))
    {
        CheckAccess(*this, stored->FCharacteristics.SqlAccess);
        stored->SetDatabase(database);
        // One pass can open the way for another, so it repeats until Simplify reports no further
        // change.
        while (stored->Simplify(Context))
        {
        }
    }
    return FTargetFunc;
}

TqmIntf<IqmVariantList> TqmSqlExecStatement::Arguments(TqmSqlContext* Context,
                                                       const std::vector<TqmSqlParmDef*>& aParameters,
                                                       const std::u16string& aLocation)
{
    const int32_t count = int32_t(aParameters.size());
    // Checked before an argument is evaluated, so a wrong count has no side effects from the
    // expressions.
    if (count != FParmList.Count())
        throw EqmInternalSQLException(u"Argument count mismatch between declaration (stored procedure: %d) "
                                      u"and use (call statement:%d) %s",
                                      {count, FParmList.Count(), aLocation});
    TqmIntf<IqmVariantList> list;
    // Without parameters the result is a null interface, not an empty list. Execute can pass that
    // on because its write-back loop then has nothing to visit.
    if (count == 0) return list;
    list = MakeVariantList(count);
    for (int32_t i = 0; i < count; ++i)
    {
        TqmSqlSimpleExpression* argument = FParmList.Get(i);
        TqmSqlParmDef* parameter = aParameters[size_t(i)];
        std::u16string local;
        // IsLocalVariable must stay on the left: it also fills in the name that the code below
        // tests. With the mode tested first, the name would stay empty for IN and INOUT parameters
        // and locals would be treated as ordinary expressions.
        if (argument->IsLocalVariable(Context, local) && parameter->FMode == pmOut)
        {
            // The old value of a local passed for an OUT parameter is not handed to the procedure,
            // and its type is not checked.
            list->SetValue(i, Variant::Null(), nullptr);
            continue;
        }
        // An OUT argument that is not a local also comes this way, so its present value is
        // evaluated and must fit the parameter.
        const TqmFieldType type = argument->GetType(Context);
        const bool isLocal = !local.empty();
        const Variant value = isLocal ? Context->GetValue(local) : argument->GetValue(Context);
        if (!ArgumentFits(parameter->FDataType, type, value))
            throw EqmInternalSQLException(
                u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                {aLocation, argument->ToString()});
        // The value goes in as it was evaluated: ArgumentFits tests it but does not convert it to
        // the parameter's type.
        list->SetValue(i, value,
                       isLocal ? Context->LookUpLocalLocaleDesc(local) : argument->GetLocaleDesc(Context));
    }
    return list;
}

uint32_t TqmSqlExecStatement::Execute(TqmSqlContext* Context, bool& aLiveResult, TqmAbstractCursor*& aCursor,
                                      int32_t& RecordsRead, int32_t& RowsAffected)
{
    TqmSqlNodeUse use(*this);
    if (!Context) throw EAssertionFailed(u"A call runs without an execution context");
    const std::u16string location = FProcName.Location();
    if (FFunctionCall)
    {
        // GetTargetFunc may also give a built-in function, which has no body to run and is refused
        // here.
        auto* function = dynamic_cast<TqmSqlCREATEFUNC*>(GetTargetFunc(Context));
        if (!function) throw EqmSqlPSMException(u"Only functions returning cursors may be called this way");
        std::vector<TqmSqlParmDef*> parameters;
        for (int32_t i = 0; i < function->ParmCount(); ++i)
            parameters.push_back(function->GetParm(i));
        TqmIntf<IqmVariantList> arguments = Arguments(Context, parameters, location);
        // The function-call form returns at once; values are written back only for procedures.
        return function->ExecuteBody(Context, arguments.get(), aLiveResult, aCursor, RecordsRead,
                                     RowsAffected);
    }
    TqmSqlCREATEPROC* procedure = TargetProc(Context);
    std::vector<TqmSqlParmDef*> parameters;
    for (int32_t i = 0; i < procedure->ProcParmCount(); ++i)
        parameters.push_back(procedure->GetParm(i));
    TqmIntf<IqmVariantList> arguments = Arguments(Context, parameters, location);
    // The list works in both directions: the body receives its values from it, and the loop below
    // reads the results from it. The result code is held until that is done.
    const uint32_t result =
        procedure->ExecuteBody(Context, arguments.get(), aLiveResult, aCursor, RecordsRead, RowsAffected);
    for (int32_t i = 0; i < int32_t(parameters.size()); ++i)
    {
        if (parameters[size_t(i)]->FMode == pmIn) continue;
        const Variant value = arguments->GetValue(i);
        TqmSqlSimpleExpression* argument = FParmList.Get(i);
        std::u16string local;
        if (argument->IsLocalVariable(Context, local))
        {
            Context->SetValue(local, value, nullptr);
            continue;
        }
        std::u16string column;
        std::u16string prefix;
        // An argument that is not a local is taken as a column name, possibly with a prefix, from
        // its printed text.
        SplitAtChar(u'.', qmTrim(argument->ToString()), column, prefix);
        bool outer = false;
        // The column is looked up from the parent node. Without a parent or a matching column the
        // field is null, and the value is dropped without an error here.
        TqmSqlFieldProxy* field = Parent() ? Parent()->BindColumn(Context, false, u"", prefix, column, u"",
                                                                  this, bsNormal, outer, true)
                                           : nullptr;
        if (field) field->SetValue(value, false, true);
    }
    return result;
}

TqmSqlTableProxy* TqmSqlExecStatement::GetResultTable(TqmSqlContext* Context)
{
    if (FResultTable) return FResultTable;
    bool live = false;
    TqmAbstractCursor* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    uint32_t code = Execute(Context, live, cursor, read, affected);
    // A cursor may have been set despite the error code, and nobody else would free it.
    if (code != 0)
    {
        qmFreeAndNil(cursor);
        throw EqmSqlDatabaseProxyException(int64_t(code));
    }
    auto* sqlCursor = dynamic_cast<TqmSqlAbstractCursor*>(cursor);
    // Also reached when the routine ran but gave no cursor, since a null pointer fails the cast as
    // well.
    if (!sqlCursor)
    {
        qmFreeAndNil(cursor);
        throw EqmInternalSQLException(u"Invalid function call");
    }
    // The table gets this node as owner, which is what FreeTargets looks at before freeing it.
    FResultTable = qmNew<TqmSqlTableProxy>(this, CallDatabase(Context), sqlCursor, FProcName.Get(), u"",
                                           somReadOnly, false);
    return FResultTable;
}

bool TqmSqlExecStatement::RefersTo(const std::u16string& aTableName)
{
    // The database name is not compared, so a routine of the same name in another database counts
    // as a match.
    if (SqlSameText(FProcName.Get(), aTableName)) return true;
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo(aTableName)) return true;
    return false;
}

// Unlike RefersTo, this looks at the arguments only; the routine name has no column to match.
bool TqmSqlExecStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

void TqmSqlExecStatement::Unbind()
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        FParmList.Get(i)->Unbind();
    // The result table goes too, so the next GetResultTable runs the call again.
    FreeTargets();
}

// ---------------------------------------------------------------------------------------------------
// EXECUTE IMMEDIATE

TqmSqlExecuteStatement::~TqmSqlExecuteStatement()
{
    FreeNode(FSimplex);
}

void TqmSqlExecuteStatement::Assign(TqmSqlNode& Source)
{
    // The copy is complete before the old expression is replaced, so a clone that throws leaves
    // this node as it was.
    ReplaceChild(FSimplex, CloneChild(AssignSource<TqmSqlExecuteStatement>(Source).FSimplex, this));
}

bool TqmSqlExecuteStatement::Equals(TqmSqlNode* ANode)
{
    auto* other = dynamic_cast<TqmSqlExecuteStatement*>(ANode);
    // A null node or one of another kind fails the cast and counts as different.
    return other && NodesIdentical(FSimplex, other->FSimplex);
}

std::u16string TqmSqlExecuteStatement::ToString()
{
    return u"EXECUTE IMMEDIATE " + ChildText(FSimplex);
}

void TqmSqlExecuteStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    TraverseChild(FSimplex, Callback, UserData, IncludeNested);
}

void TqmSqlExecuteStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    ReplaceChild(FSimplex, Stream.ReadNodeOf<TqmSqlSimpleExpression>(this));
}

void TqmSqlExecuteStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The stream has no mark for a missing expression and LoadFromStream expects a node, so
    // writing nothing would shift whatever is read next.
    if (!FSimplex) throw EAssertionFailed(u"An EXECUTE IMMEDIATE without its text cannot be streamed");
    Stream.WriteNode(*FSimplex);
}

// ---------------------------------------------------------------------------------------------------
// LOG

void TqmSqlLogStatement::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TqmSqlLogStatement>(Source);
    // The copies are added behind any values the list already has. Each is held until the list has
    // taken it, as in LoadArguments.
    for (int32_t i = 0; i < source.FParmList.Count(); ++i)
    {
        TqmSqlNodeHold<TqmSqlSimpleExpression> value(CloneChild(source.FParmList.Get(i), this));
        FParmList.Add(value.get());
        value.release();
    }
}

std::u16string TqmSqlLogStatement::ToString()
{
    return u"LOG(" + ArgumentsText(FParmList) + u")";
}

void TqmSqlLogStatement::Traverse(const TqmSqlCallback& Callback, void* UserData, bool IncludeNested)
{
    Callback(this, UserData);
    FParmList.Traverse(Callback, UserData, IncludeNested);
}

void TqmSqlLogStatement::LoadFromStream(TqmSqlPSMReader& Stream)
{
    LoadArguments(Stream, FParmList, this);
}

void TqmSqlLogStatement::SaveToStream(TqmSqlPSMWriter& Stream)
{
    SaveArguments(Stream, FParmList);
}

// ---------------------------------------------------------------------------------------------------
// Running EXECUTE IMMEDIATE

uint32_t TqmSqlExecuteStatement::Execute(TqmSqlContext* Context, bool& aLiveResult,
                                         TqmAbstractCursor*& aCursor, int32_t& RecordsRead,
                                         int32_t& RowsAffected)
{
    if (!FSimplex) throw EAssertionFailed(u"An EXECUTE IMMEDIATE has no text");
    // The type is tested before the value is asked for, so an expression of the wrong type is
    // never evaluated here.
    if (!FieldTypeIsText(FSimplex->GetType(Context)))
        throw EqmSqlPSMException(
            u"Expression passed to EXECUTE IMMEDIATE must be of one of the character types");
    const Variant value = FSimplex->GetValue(Context);
    // Null becomes an empty text, so null, an empty text and one of blanks alone raise the same
    // error.
    const std::u16string text = qmTrim(value.IsNull() ? std::u16string() : value.AsString());
    if (text.empty())
        throw EqmInternalSQLException(u"EXECUTE IMMEDIATE: Query argument is empty " +
                                      TokenRecordLocation(FSimplex->Location()));
    // Stays in place until this method returns, so it spans both the parsing and the running of
    // the text, including any EXECUTE IMMEDIATE inside it.
    TqmSqlNestingLevel level(u"EXECUTE IMMEDIATE", u"");

    // The token records point into the text, so it lives as long as the tree.
    const std::u16string query = text;
    // The order of declarations matters: locals are destroyed in reverse, so the tree goes first,
    // then the parser and the tokens, and the text they point into last.
    std::unique_ptr<TTokenList> tokens;
    TqmSQLTokenizer tokenizer;
    // The token list is read for the message even after a failure, so the tokenizer has to set it
    // in both cases.
    if (!tokenizer.Tokenize(query.data(), int32_t(query.size()), false, false, tokens))
        throw EqmInternalSQLException(qmSqlInvalidTokenMessage(*tokens));
    TqmSQLParser parser(tokens.get());
    if (!parser.Parse()) throw EqmInternalSQLException(parser.SyntaxErrorMessage(false));
    parser.SetSource(query);
    parser.Compile();
    // Takes the tree from the parser, so it is freed on every way out, exceptions included.
    TqmSqlNodeHold<TqmSqlBlock> root(parser.TakeRootNode());

    // Maps each declared name to its node in the tree. The nodes stay owned by the tree, which
    // outlives this list.
    TqmFastStringListIC locals;
    locals.SetSorted(true);
    root->Traverse(
        [&locals](TqmSqlNode* aNode, void*)
        {
            // One DECLARE can name several variables, and each gets an entry of its own.
            if (auto* declare = dynamic_cast<TqmSqlDECLAREStatement*>(aNode))
                for (int32_t i = 0; i < declare->LocalCount(); ++i)
                    locals.AddObject(declare->GetLocal(i)->ToString(), declare->GetLocal(i));
        },
        nullptr, false);

    // The same preference as in CallDatabase: the node's own database first, then that of the
    // context.
    TqmSqlDatabaseProxy* database = Database() ? Database() : (Context ? Context->DatabaseProxy() : nullptr);
    if (!database) throw EAssertionFailed(u"EXECUTE IMMEDIATE runs without a database");
    TqmLocaleDescriptor* locale = Context ? Context->DefaultStringLiteralLocale() : nullptr;
    TqmSqlContext context(database, Now(), locale);
    // The locals must be known before Simplify and Execute, which resolve names through this
    // context.
    context.DefineLocals(locals);
    // Repeats until a pass changes nothing, and only then is the finished tree bound to the
    // database.
    while (root->Simplify(&context))
    {
    }
    root->BindDatabase(database, locale);
    // The result code, cursor and counters of the text are passed on unchanged as those of this
    // statement.
    return root->Execute(&context, aLiveResult, aCursor, RecordsRead, RowsAffected);
}

bool TqmSqlExecuteStatement::RefersTo(const std::u16string& aTableName)
{
    return FSimplex && FSimplex->RefersTo(aTableName);
}

bool TqmSqlExecuteStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    return FSimplex && FSimplex->RefersTo2(aTableName, aColumnName);
}

// Reports whether something changed, as loops that repeat until false need; a missing expression
// gives false and so ends them.
bool TqmSqlExecuteStatement::Simplify(TqmSqlContext* Context)
{
    return FSimplex && FSimplex->Simplify(Context);
}

void TqmSqlExecuteStatement::Unbind()
{
    if (FSimplex) FSimplex->Unbind();
}

// ---------------------------------------------------------------------------------------------------
// Running LOG

uint32_t TqmSqlLogStatement::Execute(TqmSqlContext* Context, bool&, TqmAbstractCursor*&, int32_t&, int32_t&)
{
    TqmSqlBlock* block = ParentBlock();
    // A LOG outside a block, or in one that does not log, succeeds and does nothing.
    if (!block || !block->GetLogging()) return 0;
    std::u16string text;
    for (int32_t i = 0; i < FParmList.Count(); ++i)
    {
        if (i) text += u", ";
        const Variant value = FParmList.Get(i)->GetValue(Context);
        // Null is spelled out so that it differs from an empty text: the values 1, null and x give
        // "1, <null>, x".
        text += value.IsNull() ? std::u16string(u"<null>") : value.AsString();
    }
    // The values go out as one entry, after the last has been evaluated; if one throws, nothing is
    // logged.
    block->LogNormal(text);
    return 0;
}

bool TqmSqlLogStatement::RefersTo(const std::u16string& aTableName)
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo(aTableName)) return true;
    return false;
}

bool TqmSqlLogStatement::RefersTo2(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        if (FParmList.Get(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

// No routine or table is cached here, so releasing the bindings of the values is enough.
void TqmSqlLogStatement::Unbind()
{
    for (int32_t i = 0; i < FParmList.Count(); ++i)
        FParmList.Get(i)->Unbind();
}

} // namespace qm
