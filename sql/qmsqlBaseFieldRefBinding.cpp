// What a field reference means and what it answers at run time: resolution of the name (function,
// column, local variable, external column), column binding through the context parents, the value of
// each kind, and the questions of the optimizer and the statements.

#include "foundation/qmllUtils.h"
#include "platform/Format.h"
#include "sql/qmsqlProxiesDatabase.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseFieldRef.h"
#include "sql/qmsqlColumnScope.h"
#include "sql/qmsqlCondExpAggregates.h"
#include "sql/qmsqlCondExpExpressions.h"
#include "sql/qmsqlCondExpTypes.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlKeyIterateInfo.h"
#include "sql/qmsqlPSMFunctionBase.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlProxiesField.h"
#include "sql/qmsqlProxiesPSMDictionary.h"
#include "sql/qmsqlTableExpSelect.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <span>

namespace qm
{

namespace
{

// Serves both as a test of membership and as the answer: a type found here may be paired with each
// of the others. Plain binary blobs are absent, so text is not assignable to qmtBlob, although the
// reverse passes through cBlobTargets.
constexpr TqmFieldTypes cTextTypes{qmtChar,       qmtWideChar,   qmtBlobMemo,    qmtShortString,
                                   qmtNullString, qmtWideString, qmtBlobWideMemo};
// The types for which GetLocaleDesc looks for a locale. The single characters qmtChar and
// qmtWideChar are left out, so they get nil although they count as text above.
constexpr TqmFieldTypes cMemoAndStringTypes{qmtBlobMemo, qmtShortString, qmtNullString, qmtWideString,
                                            qmtBlobWideMemo};
// Assignable in both directions, so qmtDouble to qmtByte passes the type test. Whether the value
// fits is not decided by this set.
constexpr TqmFieldTypes cNumberGroup{qmtByte,     qmtWord16,   qmtWord32,  qmtInt8,   qmtInt16,
                                     qmtInt32,    qmtInt64,    qmtAutoInc, qmtSingle, qmtDouble,
                                     qmtExtended, qmtCurrency, qmtBCD,     qmtFmtBCD};
constexpr TqmFieldTypes cDateTimeTypes{qmtDate, qmtTime, qmtDateTime};
// One-way targets of a binary blob: qmtBlob may go to qmtWideString, but the two memo types are
// not included.
constexpr TqmFieldTypes cBlobTargets{qmtChar,        qmtWideChar,   qmtBlob,      qmtBlobGraphic,
                                     qmtShortString, qmtNullString, qmtWideString};
constexpr TqmFieldTypes cAnyType{
    qmtBoolean,     qmtChar,         qmtWideChar,    qmtByte,       qmtWord16,     qmtWord32, qmtInt8,
    qmtInt16,       qmtInt32,        qmtInt64,       qmtAutoInc,    qmtSingle,     qmtDouble, qmtExtended,
    qmtCurrency,    qmtDate,         qmtTime,        qmtDateTime,   qmtInterval,   qmtBlob,   qmtBlobMemo,
    qmtBlobGraphic, qmtByteArray,    qmtShortString, qmtNullString, qmtWideString, qmtRecRev, qmtGuid,
    qmtBCD,         qmtBlobWideMemo, qmtFmtBCD};

// The argument types a stored function's parameter of the declared type accepts (equal types always
// pass): any type for an integer below 64 bits, integers for Int64, signed integers and the other numbers
// for a real or decimal number, the binary types among themselves, the text types among themselves.
TqmFieldTypes ParameterAccepts(TqmFieldType aDeclared)
{
    constexpr TqmFieldTypes binary{qmtBlob, qmtBlobGraphic, qmtByteArray};
    constexpr TqmFieldTypes integers{qmtByte, qmtWord16, qmtWord32, qmtInt8, qmtInt16, qmtInt32, qmtInt64};
    // Unsigned types and qmtAutoInc are missing: for a qmtDouble parameter an argument of qmtInt32
    // passes while one of qmtWord32 is refused.
    constexpr TqmFieldTypes signedAndReal{qmtInt8,   qmtInt16,    qmtInt32,    qmtInt64, qmtSingle,
                                          qmtDouble, qmtExtended, qmtCurrency, qmtBCD,   qmtFmtBCD};
    // The order of these tests carries the rule: qmtInt64 must be answered before the general
    // integer test, which gives every type of cAnyType, and integers before the general numeric
    // test, which would give the narrower set.
    if (aDeclared == qmtInt64) return integers;
    if (FieldTypeIsInteger(aDeclared)) return cAnyType;
    if (FieldTypeIsNumeric(aDeclared)) return signedAndReal;
    if (binary.Contains(aDeclared)) return binary;
    // A type outside all groups accepts just itself, so a qmtDate parameter refuses a qmtDateTime
    // argument here, although the two are assignable to each other in AssignableTo.
    return cTextTypes.Contains(aDeclared) ? cTextTypes : TqmFieldTypes{aDeclared};
}

// The expected types a reference of type aOwn may be assigned to (equal types always pass; Boolean is
// decided by the session option).
TqmFieldTypes AssignableTo(TqmFieldType aOwn)
{
    if (cTextTypes.Contains(aOwn)) return cTextTypes;
    if (cNumberGroup.Contains(aOwn)) return cNumberGroup;
    if (cDateTimeTypes.Contains(aOwn)) return cDateTimeTypes;
    if (aOwn == qmtBlob || aOwn == qmtBlobGraphic) return cBlobTargets;
    // What is left, such as qmtGuid or qmtByteArray, goes to its own type and nothing else.
    // MatchType answers Boolean before it gets here.
    return {aOwn};
}

// Sets the context's AllowNull for a scope: the type of a NULL argument is asked.
class TAllowNull
{
  public:
    explicit TAllowNull(TqmSqlContext* aContext) : fContext(aContext)
    {
        // The previous value is kept rather than assumed false, so scopes may nest: an inner one
        // puts back the true of the outer one. Without a context nothing is saved or restored.
        if (fContext) fSaved = std::exchange(fContext->AllowNull, true);
    }
    // A copy would restore the flag a second time, possibly after another scope had changed it.
    TAllowNull(const TAllowNull&) = delete;
    TAllowNull& operator=(const TAllowNull&) = delete;
    ~TAllowNull()
    {
        // Runs on an exception too, so a type mismatch thrown while arguments are examined does
        // not leave AllowNull switched on for the rest of the statement.
        if (fContext) fContext->AllowNull = fSaved;
    }

  private:
    TqmSqlContext* fContext;
    bool fSaved = false;
};

std::u16string PadWithBlanks(std::u16string aText, int32_t aSize)
{
    // Lengthens but does not cut: size 5 turns "ab" into "ab" and three blanks, while "abcdefg"
    // stays whole. The sign is tested before the cast because a negative size would become a huge
    // unsigned one.
    if (aSize > 0 && aText.size() < size_t(aSize)) aText.resize(size_t(aSize), u' ');
    return aText;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Resolution

TqmSqlRootNode* TqmSqlFieldRef::LookupRoutine(TqmSqlContext* Context, int32_t& aKind)
{
    TqmSqlDatabaseProxy* own = SqlNodeDatabase(this, Context);
    const std::u16string database = DatabaseNameStr();
    // A database qualifier can be followed only from an existing own database. Without one, proxy
    // stays nil and the lookup below falls back to the server-wide hub, which also serves a
    // database without dictionary.
    TqmSqlDatabaseProxy* proxy = database.empty() || !own ? own : own->GetDatabase(database);
    TqmSqlPSMDictionary* dictionary = proxy ? proxy->PsmDictionary() : nullptr;
    TqmBaseResolverHub* hub = dictionary ? static_cast<TqmBaseResolverHub*>(dictionary->FunctionResolverHub())
                                         : ServerWideResolverHub();
    TqmBaseSqlFunctionResolver* storage = nullptr;
    TqmSqlRootNode* routine = hub->LookupFunction(FieldNameStr(), this, storage);
    // Kind 0 also stands for "nothing found" and for a routine reported without its resolver.
    // ResolveReference lets a column win over a bare name of kind 0, so this value affects
    // precedence as well as information.
    aKind = routine && storage ? storage->FunctionType() : 0;
    return routine;
}

void TqmSqlFieldRef::DropFunction()
{
    // A loaded stored routine is the reference's child; a built-in is shared.
    if (FFunction && FFunction->Parent() == this) FreeNode(FFunction);
    FFunction = nullptr;
}

TqmSqlAbstractFunc* TqmSqlFieldRef::FunctionRef() const
{
    // The cast is unchecked and relies on TakeFunction having accepted the routine. While
    // ResolveReference is still weighing a column against a function, FFunction may hold a routine
    // that has not passed that test.
    return static_cast<TqmSqlAbstractFunc*>(FFunction);
}

void TqmSqlFieldRef::TakeFunction(TqmSqlContext* Context, TqmSqlRootNode* aRoutine)
{
    // Stored before the checks on purpose of ownership: when one of them throws, the handler in
    // ResolveReference finds the routine in FFunction and DropFunction frees it.
    FFunction = aRoutine;
    auto* function = dynamic_cast<TqmSqlAbstractFunc*>(aRoutine);
    if (!function) throw EqmInternalSQLException(u"Stored procedures can not be called this way");
    const std::u16string nameAndPlace = FieldNameStr() + LocationStr();
    if (function->IsStoredFunction())
    {
        // The climb starts at the parent and ends at the nearest root node, so a select list above
        // that node does not restrict the call. The first select list met settles the question.
        for (TqmSqlNode* node = Parent(); node && !node->IsRootNode(); node = node->Parent())
            if (dynamic_cast<TqmSqlSelectionList*>(node))
            {
                if (function->ModifiesData())
                    throw EqmInternalSQLException(
                        u"Functions that modify data may not be called in this context:%s", {nameAndPlace});
                if (function->ReturnsTable())
                    throw EqmInternalSQLException(
                        u"Functions that return a table as result may not be called in this context:%s",
                        {nameAndPlace});
                break;
            }
    }
    FLocaleDesc = function->GetLocaleDesc(Context);
    // The counts must be equal, and this has to be known before the loop below, which uses one
    // index for both the declared parameters and the actual arguments.
    if (ArgCount() != function->GetArgCount())
        throw EqmInternalSQLException(u"Incorrect number of arguments between declaration and use:%s",
                                      {nameAndPlace});
    // Lives to the end of the method, so it also covers the type questions for a result typed like
    // an argument and the size calculation.
    TAllowNull allowNull(Context);
    // Argument types are compared here for stored functions alone; a built-in gets past this point
    // with a matching count.
    if (function->IsStoredFunction())
        for (int32_t i = 0; i < ArgCount(); ++i)
        {
            const TqmFieldType declared = function->GetParm(i)->FDataType;
            const TqmFieldType actual = GetArg(i)->GetType(Context);
            if (actual != declared && !ParameterAccepts(declared).Contains(actual))
                throw EqmInternalSQLException(
                    u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                    {LocationStr(), qmTrim(GetArg(i)->ToString())});
        }
    switch (function->FReturnTypeType)
    {
    case rttExplicit:
        FType = function->FReturnType;
        FSize = function->ReturnSize();
        FDecimals = function->FReturnDecimals;
        break;
    // The result copies type, size and decimals from the first or second argument. With rttAsArg2x
    // the index is 1, so a call with one argument fails the test 1 <= 1 and raises instead of
    // reading past the list.
    case rttAsArg1x:
    case rttAsArg2x:
    {
        const int32_t index = function->FReturnTypeType == rttAsArg1x ? 0 : 1;
        if (ArgCount() <= index) throw EqmInternalSQLException(u"not impl");
        TqmSqlSimpleExpression* arg = GetArg(index);
        FType = arg->GetType(Context);
        FSize = arg->GetSize(Context);
        FDecimals = arg->GetDecimals(Context);
        break;
    }
    default:
        throw EqmInternalSQLException(u"not impl");
    }
    // Comes last because it is handed the FSize set by the switch. A call without argument list
    // passes an empty span, so the function need not deal with a missing list.
    function->CalcReturnSize(FArgs ? FArgs->Items() : std::span<TqmSqlSimpleExpression* const>(), Context,
                             FSize);
}

void TqmSqlFieldRef::ResolveReference(TqmSqlContext* Context, bool RaiseErrors)
{
    try
    {
        // Everything an earlier resolution left is cleared first. A remaining FField would make
        // BindField return the old column at once, and a remaining fFuncArgs would carry the
        // argument types of the old function.
        FIsOuterReference = false;
        ExternalIndex = -1;
        IsLocalVar = false;
        FField = nullptr;
        FFieldLifetimeMonitor = nullptr;
        fFuncArgs = nullptr;
        DropFunction();

        // A name written with an argument list is a call: when a function of the name exists it is the
        // meaning, and no column or local can be called. A bare name is the function only when no
        // column or external column has the name; the function's checks apply only then.
        TqmSqlRootNode* routine = nullptr;
        // The conditions stand before the lookup because it may load a stored routine. A column
        // produced by expanding a wildcard is thereby kept from turning into a function of the
        // same name. The database qualifier is not tested: LookupRoutine uses it to choose the
        // database.
        if (qmTrim(TableNameStr()).empty() && !fQuoted && !FAddedByWildcard && !IsWildcard())
            routine = LookupRoutine(Context, fFunctionType);
        // A nonzero kind settles the name at once even without parentheses. A bare name of kind 0
        // goes on to the column search.
        if (routine && (fFunctionType != 0 || HasArgs()))
        {
            TakeFunction(Context, routine);
            TypeKnown = true;
            return;
        }
        // Parks the undecided routine where DropFunction can reach it, so it is freed if a column
        // or external column wins or if the search throws.
        FFunction = routine;

        TqmSqlParmDef* localDef = nullptr;
        // Asked before the column search because the handler around BindField needs the answer. An
        // argument list or a table qualifier rules a local out.
        const bool localCandidate = !HasArgs() && Context && qmTrim(TableNameStr()).empty() &&
                                    Context->LookUpLocal(FieldNameStr(), localDef) && localDef;
        auto becomeLocal = [&]
        {
            IsLocalVar = true;
            FType = localDef->FDataType;
            FSize = localDef->FSize;
            FDecimals = localDef->FDecimals;
        };

        // Raised before binding because the binder receives this reference: a GetType asked from
        // there then returns instead of starting a second resolution. The outer handler lowers it
        // again on failure.
        TypeKnown = true;
        TqmSqlFieldProxy* field = nullptr;
        try
        {
            field = BindField(Context, true);
        }
        catch (...)
        {
            // A local may replace a column that could not be bound, but when a function of the
            // name was found the binding error goes on to the outer handler instead.
            if (routine || !localCandidate) throw;
            becomeLocal();
            return;
        }
        if (field)
        {
            // The column hides the function, so the parked routine goes. Left in place, FFunction
            // would make GetField return nil and GetValue call the function.
            DropFunction();
            FType = field->GetType();
            FSize = field->GetSize();
            FDecimals = field->GetDecimals();
            return;
        }
        if (Context && Context->ExternalColumnResolver())
        {
            TqmLocaleDescriptor* locale = nullptr;
            TqmFieldType type = qmtBoolean;
            int32_t size = 0, decimals = 0;
            // The resolver gets the bare name without qualifiers and reports into local variables.
            // They are copied to the fields only on a hit; -1 means that it does not know the
            // name.
            const int32_t index =
                Context->ExternalColumnResolver()(FieldNameStr(), type, size, decimals, locale);
            if (index != -1)
            {
                DropFunction();
                ExternalIndex = index;
                FType = type;
                FSize = size;
                FDecimals = decimals;
                FLocaleDesc = locale;
                return;
            }
        }
        if (routine)
        {
            // No column took the bare name, so the function checks, including the argument count,
            // apply now. A bare name whose function declares one parameter therefore fails here
            // with 0 against 1.
            FFunction = nullptr;
            TakeFunction(Context, routine);
            return;
        }
        // Reached when BindField returned nil without raising, for example for a reference without
        // context parent.
        if (localCandidate)
            becomeLocal();
        else
            RaiseUnresolvedIdentifier(DatabaseNameStr(), FieldNameStr(), LocationStr());
    }
    catch (...)
    {
        // Restores the unresolved state, so a later use tries again. A caller that passed
        // RaiseErrors False must test TypeKnown afterwards; FType and the sizes may hold remains
        // of the attempt.
        TypeKnown = false;
        DropFunction();
        IsLocalVar = false;
        ExternalIndex = -1;
        if (RaiseErrors) throw;
    }
}

TqmFieldType TqmSqlFieldRef::GetType(TqmSqlContext* Context)
{
    // The answer is kept until Unbind or a failed resolution lowers TypeKnown; later calls do not
    // look at the context they are given.
    if (!TypeKnown) ResolveReference(Context, true);
    return FType;
}

int32_t TqmSqlFieldRef::GetSize(TqmSqlContext* Context)
{
    if (!TypeKnown) ResolveReference(Context, true);
    return FSize;
}

int32_t TqmSqlFieldRef::GetDecimals(TqmSqlContext* Context)
{
    if (!TypeKnown) ResolveReference(Context, true);
    return FDecimals;
}

// ---------------------------------------------------------------------------------------------------
// Column binding

TqmSqlFieldProxy* TqmSqlFieldRef::BindField(TqmSqlContext* Context, bool RaiseExceptions)
{
    // A dead monitor means that the table is gone and FField must not be touched. A column without
    // monitor is taken as still valid.
    if (FField && FFieldLifetimeMonitor && !FFieldLifetimeMonitor->IsAlive())
    {
        FField = nullptr;
        FFieldLifetimeMonitor = nullptr;
    }
    if (FField) return FField;
    TqmSqlNode* parent = ContextParent();
    if (!parent) return nullptr;
    // The position under an aggregate is worked out here and passed along, since it is a property
    // of the tree above the reference. FIsOuterReference is handed over to be filled;
    // IsOuterReference reports it later.
    TqmSqlFieldProxy* field = parent->BindColumn(Context, IsOwnedByAggregate(), DatabaseNameStr(),
                                                 TableNameStr(), SqlDequote(FieldNameStr()), LocationStr(),
                                                 this, bsNormal, FIsOuterReference, false);
    if (!field) return nullptr;
    // Tested after the search, so the error is raised for a name that really is a column; an
    // unknown name with arguments ends as an unresolved identifier. FField is still unset, so a
    // refused column leaves no binding.
    if (HasArgs())
    {
        if (RaiseExceptions)
            throw EqmSqlException(u"Arguments not allowed for field reference: %s", {ToString()});
        return nullptr;
    }
    FField = field;
    FFieldLifetimeMonitor = field->TableLifetimeMonitor();
    return FField;
}

TqmSqlFieldProxy* TqmSqlFieldRef::GetField(TqmSqlContext* Context, bool RaiseExceptions)
{
    if (!TypeKnown) ResolveReference(Context, RaiseExceptions);
    // TypeKnown is tested again because a resolution without RaiseExceptions can fail silently.
    if (!TypeKnown || IsLocalVar || FFunction || ExternalIndex != -1) return nullptr;
    // Goes through BindField even when resolved: that is where a column of a closed table is bound
    // anew. FType, FSize and FDecimals keep the values of the first resolution.
    return BindField(Context, RaiseExceptions);
}

void TqmSqlFieldRef::SetField(TqmSqlFieldProxy* Value)
{
    // TypeKnown is left alone. While it is false, the next GetType or GetField resolves the name
    // afresh and discards the column set here.
    FField = Value;
    FFieldLifetimeMonitor = Value ? Value->TableLifetimeMonitor() : nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Values

Variant TqmSqlFieldRef::FunctionValue(TqmSqlContext* Context)
{
    TqmSqlAbstractFunc* function = FunctionRef();
    const int32_t count = ArgCount();
    // Types, sizes and locales of the arguments are determined on the first call and reused, so
    // later rows replace only the values. Unbind and a new resolution drop the list.
    if (!fFuncArgs)
    {
        TqmIntf<IqmTypedVariantList> args = MakeTypedVariantList(count);
        TAllowNull allowNull(Context);
        for (int32_t i = 0; i < count; ++i)
        {
            TqmSqlSimpleExpression* arg = GetArg(i);
            args->SetValue(i, Variant::Null(), arg->GetLocaleDesc(Context), arg->GetType(Context),
                           arg->GetSize(Context));
        }
        // Assigned after the loop, so an exception while typing an argument leaves no half-filled
        // list for the next call. The AllowNull scope also ends here, and the values below are
        // computed with the context's own setting.
        fFuncArgs = args;
    }
    for (int32_t i = 0; i < count; ++i)
        fFuncArgs->SetValueOnly(i, GetArg(i)->GetValue(Context));
    // Repeated for each call, before the function runs, so the routine works with the database of
    // the statement that owns this reference.
    if (function->IsStoredFunction())
        if (TqmSqlRootNode* owner = Owner()) function->SetRoutineDatabase(owner->Database());
    return function->GetValue(*fFuncArgs, this, Context);
}

Variant TqmSqlFieldRef::GetValue(TqmSqlContext* Context)
{
    if (!TypeKnown) ResolveReference(Context, true);
    if (IsLocalVar)
    {
        if (!Context) throw EAssertionFailed(u"A local variable was read without context");
        // The slot turns the name into a position in this context. A negative index or an empty
        // position falls back to a lookup by name.
        const int32_t index = fLocalSlot.Index(*Context, [this] { return FieldNameStr(); });
        Variant* value = index < 0 ? nullptr : Context->LocalAt(index);
        if (!value) return Context->GetValue(FieldNameStr());
        TqmSqlParmDef* definition = Context->LocalDefAt(index);
        // A fixed-length character variable reads blank-padded to its size.
        if (definition && definition->FDataType == qmtNullString && definition->FDecimals > 0 &&
            !value->IsNull())
            return Variant(PadWithBlanks(value->AsString(), definition->FSize));
        return *value;
    }
    if (ExternalIndex != -1) return Context->ExternalColumnGetter()(ExternalIndex);
    if (FFunction) return FunctionValue(Context);
    TqmSqlFieldProxy* field = GetField(Context, true);
    if (!field) throw EqmInternalSQLException(u"Invalid field");
    // A key iteration has no current record: a column of the iterated table reads the key.
    if (Context && Context->fIteratorData)
        if (auto* keys = static_cast<TqmSqlKeyIterateInfo*>(Context->fIteratorData);
            field->OwnerTable() == keys->BaseTable)
            return keys->FieldValue(Context, field);
    return field->GetValue(Context);
}

bool TqmSqlFieldRef::IsNull(TqmSqlContext* Context)
{
    if (!TypeKnown) ResolveReference(Context, true);
    // These kinds have no cheaper test: the value is computed in full, which for a function means
    // evaluating the arguments and calling it.
    if (IsLocalVar || ExternalIndex != -1 || FFunction) return GetValue(Context).IsNull();
    TqmSqlFieldProxy* field = GetField(Context, true);
    if (!field) throw EqmInternalSQLException(u"Invalid field");
    // During a key iteration the column's own null flag would be read from a record that is not
    // current, so the question takes the way through GetValue, which knows the key.
    if (Context && Context->fIteratorData) return GetValue(Context).IsNull();
    return field->IsNull();
}

TqmLocaleDescriptor* TqmSqlFieldRef::GetLocaleDesc(TqmSqlContext* Context)
{
    // GetType also resolves the name, so the flags tested below are settled.
    if (!cMemoAndStringTypes.Contains(GetType(Context))) return nullptr;
    if (IsLocalVar) return Context ? Context->LookUpLocalLocaleDesc(FieldNameStr()) : nullptr;
    if (ExternalIndex != -1 || FFunction) return FLocaleDesc;
    TqmSqlFieldProxy* field = GetField(Context, true);
    return field ? field->GetLocaleDesc() : nullptr;
}

void TqmSqlFieldRef::MatchType(TqmSqlContext* Context, TqmFieldType ExpectedType)
{
    const TqmFieldType own = GetType(Context);
    if (own == ExpectedType) return;
    // The test has a direction: own type qmtBlob with qmtWideString expected passes, the opposite
    // is refused. Boolean is left to the session option because no group contains it.
    const bool passes =
        own == qmtBoolean ? SqlNonStrictAssignment(this, Context) : AssignableTo(own).Contains(ExpectedType);
    if (!passes) RaiseTypeMismatch(LocationStr());
}

// ---------------------------------------------------------------------------------------------------
// Questions

bool TqmSqlFieldRef::IsUnqualifiedFunction()
{
    if (fQuoted || FAddedByWildcard || !qmTrim(TableNameStr()).empty() || IsWildcard()) return false;
    int32_t kind = 0;
    // Looked up anew on each call and without context; FFunction and TypeKnown stay as they are,
    // so asking does not resolve the reference.
    TqmSqlRootNode* routine = LookupRoutine(nullptr, kind);
    // A stored routine loaded only to answer is freed again.
    if (routine && routine->Parent() == this) FreeNode(routine);
    return routine != nullptr;
}

bool TqmSqlFieldRef::IsFunctionCall()
{
    // An argument list is enough, even if no function of that name exists. Once a bare name is
    // resolved, FFunction alone decides and the lookup is spared.
    if (HasArgs() || FFunction) return true;
    return !TypeKnown && IsUnqualifiedFunction();
}

bool TqmSqlFieldRef::IsLocalVariable(TqmSqlContext* Context, std::u16string& LocalNameStr)
{
    if (!TypeKnown) ResolveReference(Context, false);
    // On False, LocalNameStr keeps what the caller had in it; a name that fails to resolve is
    // simply reported as no local.
    if (!TypeKnown || !IsLocalVar) return false;
    LocalNameStr = FieldNameStr();
    return true;
}

bool TqmSqlFieldRef::IsColumnRef()
{
    // Does not resolve by itself, so an unresolved reference answers False. For calls, UPPER(name)
    // gives True and rand() False.
    if (FFunction)
    {
        for (int32_t i = 0; i < ArgCount(); ++i)
            if (GetArg(i)->IsColumnRefExpr()) return true;
        return false;
    }
    return TypeKnown && !IsLocalVar && ExternalIndex == -1;
}

bool TqmSqlFieldRef::IsAggregate(bool Strict)
{
    // Without this test a call with no arguments would pass the loop unexamined and count as an
    // aggregate.
    if (!FFunction || ArgCount() == 0) return false;
    for (int32_t i = 0; i < ArgCount(); ++i)
        if (!GetArg(i)->IsAggregate(Strict)) return false;
    return true;
}

bool TqmSqlFieldRef::IsOwnedByAggregate()
{
    // Climbs to the top of the tree without stopping at root nodes, so an aggregate outside an
    // enclosing subquery counts too.
    for (TqmSqlNode* node = Parent(); node; node = node->Parent())
        if (dynamic_cast<TqmSqlAggregate*>(node)) return true;
    return false;
}

bool TqmSqlFieldRef::IsDeterministic(TqmSqlContext* Context, bool aWithinRow)
{
    if (!TypeKnown) ResolveReference(Context, false);
    if (!TypeKnown) return false;
    if (IsLocalVar) return true;
    if (ExternalIndex != -1) return false;
    // A column changes from row to row but is fixed while one row is evaluated, hence the caller's
    // aWithinRow is the answer.
    if (!FFunction) return aWithinRow;
    if (!FunctionRef()->IsDeterministic()) return false;
    for (int32_t i = 0; i < ArgCount(); ++i)
        if (!GetArg(i)->IsDeterministic(Context, aWithinRow)) return false;
    return true;
}

bool TqmSqlFieldRef::DependsOn(TqmSqlContext* Context, TqmSqlTableProxy* Table)
{
    // A call depends on a table solely through its arguments. For a bare name, GetField resolves
    // first; a name that cannot be resolved is reported as independent of the table.
    if (HasArgs() || FFunction)
    {
        for (int32_t i = 0; i < ArgCount(); ++i)
            if (GetArg(i)->DependsOn(Context, Table)) return true;
        return false;
    }
    TqmSqlFieldProxy* field = GetField(Context, false);
    return field && field->OwnerTable() == Table;
}

bool TqmSqlFieldRef::IsFieldFrom(TqmSqlContext* Context, TqmSqlTableProxy* Table,
                                 TqmSqlFieldProxy*& FieldReferenced, bool& SameCase, bool UpperLowerAccepted,
                                 bool RaiseExceptions)
{
    TqmSqlFieldProxy* field = GetField(Context, RaiseExceptions);
    if (field && field->OwnerTable() == Table)
    {
        FieldReferenced = field;
        SameCase = true;
        return true;
    }
    // The inner question passes False for UpperLowerAccepted, so one function level is accepted:
    // UPPER(name) matches, UPPER(LOWER(name)) does not. Only the first argument is examined, and
    // it fills FieldReferenced.
    if (UpperLowerAccepted && FFunction && FunctionRef()->CanOptimizeOn() && ArgCount() >= 1 &&
        GetArg(0)->IsFieldFrom(Context, Table, FieldReferenced, SameCase, false, RaiseExceptions))
    {
        SameCase = false;
        return true;
    }
    return false;
}

bool TqmSqlFieldRef::IsUpperExpr(TqmSqlSimpleExpression*& Argument)
{
    // A plain column named UPPER is no call.
    if (!HasArgs() || !SqlSameText(FieldNameStr(), u"UPPER")) return false;
    if (ArgCount() == 0) throw EqmInternalSQLException(u"UPPER expression is empty: %s", {LocationStr()});
    if (ArgCount() != 1) return false;
    Argument = GetArg(0);
    return true;
}

bool TqmSqlFieldRef::IsOuterReference(TqmSqlContext* Context)
{
    if (!TypeKnown) ResolveReference(Context, true);
    return FIsOuterReference;
}

bool TqmSqlFieldRef::RefersTo(const std::u16string& aTableName)
{
    if (SqlSameText(TableNameStr(), aTableName)) return true;
    for (int32_t i = 0; i < ArgCount(); ++i)
        if (GetArg(i)->RefersTo(aTableName)) return true;
    // An unqualified call with at least one argument also matches by its own name: t(x) refers to
    // t, whereas a bare t or t() does not.
    return ArgCount() > 0 && TableNameStr().empty() && SqlSameText(FieldNameStr(), aTableName);
}

bool TqmSqlFieldRef::RefersTo(const std::u16string& aTableName, const std::u16string& aColumnName)
{
    // A name with an argument list cannot be the column itself, but its arguments are still
    // searched.
    if (!HasArgs() && SqlSameText(FieldNameStr(), aColumnName) &&
        qmSqlReferenceMayNameTable(this, TableNameStr(), aTableName))
        return true;
    for (int32_t i = 0; i < ArgCount(); ++i)
        if (GetArg(i)->RefersTo2(aTableName, aColumnName)) return true;
    return false;
}

bool TqmSqlFieldRef::RefersToContextVar(TqmSqlContext* Context)
{
    if (!Context)
        throw EAssertionFailed(u"A field reference was asked about context variables without context");
    if (!TypeKnown) ResolveReference(Context, true);
    return IsLocalVar || ExternalIndex != -1;
}

bool TqmSqlFieldRef::AllColumnReferencesQualified(const std::u16string& AliasName,
                                                  TqmSqlQualRefList& QualRefList)
{
    const std::u16string table = TableNameStr();
    // False means an unqualified name. For the alias a, the reference a.x gives True and adds x,
    // b.y gives True and adds nothing, and y gives False. Arguments of a call are not visited.
    if (table.empty()) return false;
    if (SqlSameText(table, AliasName)) QualRefList.push_back(FieldNameStr());
    return true;
}

void TqmSqlFieldRef::Unbind()
{
    // The arguments hold bindings of their own and must be released along with the call.
    if (FArgs)
        for (TqmSqlSimpleExpression* arg : *FArgs)
            arg->Unbind();
    FField = nullptr;
    FFieldLifetimeMonitor = nullptr;
    DropFunction();
    fFuncArgs = nullptr;
    IsLocalVar = false;
    ExternalIndex = -1;
    // This is what forces a new resolution. FType, FSize and FDecimals keep old values, which the
    // getters do not return while the flag is down.
    TypeKnown = false;
}

} // namespace qm
