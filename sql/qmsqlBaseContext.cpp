/*
 * Keeps the state of one statement run: its local variables, its clock, its error and its chain of
 * execution scopes. Names and values of the locals lie in two parallel lists, so one index found
 * by name serves both, and DefineLocals has to fill them before anything is read by index. The
 * scopes are objects of their runners, linked here from the innermost outward; a jump only moves
 * their counters, and each runner unlinks its own scope afterwards. Scope operations also renew
 * the Generation stamp.
 */
#include "sql/qmsqlBaseContext.h"

#include "platform/Guid.h"
#include "sql/qmsqlCondExpLiterals.h"
#include "sql/qmsqlPSMParmDef.h"
#include "sql/qmsqlPreparedLocals.h"
#include "sql/qmsqlProxiesDatabase.h"

#include <atomic>
#include <cmath>

namespace qm
{

namespace
{

std::atomic<uint32_t> gContextCounter{0};
std::atomic<uint32_t> gGenerationCounter{0};

// The next value of a process-wide counter; never -1, the stamp of a value stored without a context.
int32_t NextCounterValue(std::atomic<uint32_t>& aCounter)
{
    // The first value is 1, as fetch_add returns the old count. At a count of 0xFFFFFFFE the sum
    // is -1, so the loop draws again and gives 0.
    int32_t value;
    do
        value = int32_t(aCounter.fetch_add(1) + 1);
    while (value == -1);
    return value;
}

} // namespace

void TqmSqlExecScope::Continue()
{
    if (FScopeType != estLoop) throw EqmInternalSQLException(u"Continue is not allowed here");
    // FBreakCalled stays False, which tells a finished pass from a BREAK. With FEndPC at 5, FPC
    // becomes 5 and the following Next moves it to 6 and returns False.
    FPC = FEndPC;
}

TqmSqlContext::TqmSqlContext(TqmSqlDatabaseProxy* aDatabase, TDateTime aStartDateTime,
                             TqmLocaleDescriptor* aDefaultStringLiteralLocale)
    : ContextID(NextCounterValue(gContextCounter)), FDataBase(aDatabase), FStartDateTime(aStartDateTime),
      FDefaultStringLiteralLocale(aDefaultStringLiteralLocale)
{
}

TqmSqlContext::~TqmSqlContext()
{
    FreeLocals();
}

// The definitions of declared locals belong to their DECLARE statements (which may be gone already);
// only the internal ones are the prepared list's.
void TqmSqlContext::FreeLocals()
{
    // FLocals may point into FOwnedLocals, so the pointer is cleared before the list it refers to
    // is destroyed.
    FLocalValues = nullptr;
    FLocals = nullptr;
    FLocalsSerial = 0;
    FOwnedLocals.reset();
}

void TqmSqlContext::Restart(TqmSqlDatabaseProxy* aDatabase, TDateTime aStartDateTime,
                            TqmLocaleDescriptor* aDefaultStringLiteralLocale)
{
    // The chain is not reset below: its scopes belong to runners that would still unlink them, so
    // it has to be empty already.
    if (FExecScopesTail) throw EAssertionFailed(u"A context restarts while a scope runs");
    // Every member as the constructor leaves it, the locals as DefineLocals does.
    ContextID = NextCounterValue(gContextCounter);
    Generation = 0;
    RecordsRead = 0;
    TriggerAction = taNone;
    RowsAffected = 0;
    RowsRead = 0;
    IsSqlFilter = false;
    AllowNull = false;
    fIteratorValues = nullptr;
    fIteratorData = nullptr;
    GlobalFilters = nullptr;
    FetchStatus = -1;
    ExecDirect = false;
    PadValues = true;
    FExceptionErrorCode = 0;
    FExceptionMessage.clear();
    FExternalColumnResolver = nullptr;
    FExternalColumnGetter = nullptr;
    FDataBase = aDatabase;
    FStartDateTime = aStartDateTime;
    FDefaultStringLiteralLocale = aDefaultStringLiteralLocale;
    // The start time passed in counts, not the clock, until UpdateTime is called again.
    fTimeStale = false;
    // This comes last because DefaultAt reads the start time and hands this context to literals,
    // so both must already be those of the new run. Without locals the loop does nothing.
    for (int32_t i = 0; FLocals && i < FLocals->Count(); ++i)
        FLocalValues->SetValue(i, DefaultAt(i), nullptr);
}

Variant* TqmSqlContext::LocalAt(int32_t aIndex)
{
    return FLocalValues->GetValuePtr(aIndex);
}

TqmSqlParmDef* TqmSqlContext::LocalDefAt(int32_t aIndex) const
{
    return static_cast<TqmSqlParmDef*>(FLocals->Objects(aIndex));
}

void TqmSqlContext::SetValueAt(int32_t aIndex, const Variant& Value, TqmLocaleDescriptor* aLocale)
{
    FLocalValues->SetValue(aIndex, Value, aLocale);
}

void TqmSqlContext::DefineLocals(const TStrings& List)
{
    auto prepared = std::make_unique<TqmSqlPreparedLocals>(List);
    DefineLocals(*prepared);
    // Ownership is taken only after the call, because DefineLocals runs FreeLocals, which resets
    // FOwnedLocals. Stored earlier, the new list would be destroyed while FLocals points into it.
    FOwnedLocals = std::move(prepared);
}

void TqmSqlContext::DefineLocals(const TqmSqlPreparedLocals& aPrepared)
{
    // An empty handle never qualifies for reuse, so this form makes a new value list each time.
    TqmIntf<TqmVariantList> fresh;
    DefineLocals(aPrepared, fresh);
}

void TqmSqlContext::DefineLocals(const TqmSqlPreparedLocals& aPrepared, TqmIntf<TqmVariantList>& aKept)
{
    const int32_t count = aPrepared.Names().Count();
    // Held elsewhere, the old values may still be read there: those get a list of their own.
    const bool reuse = aKept && aKept->RefCount() == 1 && aKept->GetCount() == count;
    // A count of 1 means that aKept is the sole holder. If this context still holds the list from
    // an earlier call the count is at least 2 and a new one is made, as FreeLocals runs only
    // afterwards. A list for 5 locals is not reused for 6 either.
    if (!reuse) aKept = TqmIntf<TqmVariantList>(qmNew<TqmVariantList>(count));
    FreeLocals();
    FLocals = &aPrepared.Names();
    FLocalsSerial = aPrepared.Serial();
    FLocalValues = aKept;
    // The locale too, as in a new list: the last run may have left one.
    for (int32_t i = 0; i < count; ++i)
        FLocalValues->SetValue(i, DefaultAt(i), nullptr);
}

int32_t TqmSqlContext::LookUpLocalIndex(const std::u16string& VarName) const
{
    int index;
    return FLocals && FLocals->Find(VarName, index) ? index : -1;
}

int32_t TqmSqlContext::LocalIndexOrRaise(const std::u16string& VarName, const char16_t* aOperation) const
{
    int32_t index = LookUpLocalIndex(VarName);
    if (index < 0)
        throw EqmInternalSQLException(u"Error in TqmSqlContext.%s - local variable %s not found",
                                      {aOperation, VarName});
    return index;
}

Variant* TqmSqlContext::LookUpLocal(const std::u16string& VarName, TqmSqlParmDef*& LocalDef)
{
    int32_t index = LookUpLocalIndex(VarName);
    LocalDef = index < 0 ? nullptr : static_cast<TqmSqlParmDef*>(FLocals->Objects(index));
    return index < 0 ? nullptr : FLocalValues->GetValuePtr(index);
}

TqmLocaleDescriptor* TqmSqlContext::LookUpLocalLocaleDesc(const std::u16string& VarName)
{
    int32_t index = LookUpLocalIndex(VarName);
    TqmLocaleDescriptor* locale = nullptr;
    // The locale stays nil for an unknown name, so the caller cannot tell that case from a local
    // without a locale.
    if (index >= 0) FLocalValues->GetValue(index, locale);
    return locale;
}

Variant TqmSqlContext::GetValue(const std::u16string& VarName)
{
    int32_t index = LocalIndexOrRaise(VarName, u"GetValue");
    return FLocalValues->GetValue(index);
}

Variant TqmSqlContext::TryGetValue(const std::u16string& VarName)
{
    int32_t index = LookUpLocalIndex(VarName);
    return index < 0 ? Variant::Null() : FLocalValues->GetValue(index);
}

void TqmSqlContext::SetValue(const std::u16string& VarName, const Variant& Value,
                             TqmLocaleDescriptor* aLocale)
{
    int32_t index = LocalIndexOrRaise(VarName, u"SetValue");
    FLocalValues->SetValue(index, Value, aLocale);
}

void TqmSqlContext::SetToDefault(const std::u16string& VarName)
{
    SetToDefaultAt(LocalIndexOrRaise(VarName, u"SetValue"));
}

void TqmSqlContext::SetToDefaultAt(int32_t index)
{
    // Should evaluating the default throw, the local is left NULL instead of keeping its old
    // value.
    FLocalValues->SetValue(index, Variant::Null());
    FLocalValues->SetValue(index, DefaultAt(index));
}

Variant TqmSqlContext::DefaultAt(int32_t index)
{
    auto* definition = static_cast<TqmSqlParmDef*>(FLocals->Objects(index));
    if (!definition) return Variant::Null();
    switch (definition->DefaultType())
    {
    case dtLiteral:
        // A literal default without a literal object ends as NULL, like a local without a
        // definition.
        if (TqmSqlLiteral* literal = definition->DefaultValue()) return literal->GetValue(this);
        break;
    case dtDate:
        return Variant::FromDate(std::trunc(StartDateTime()));
    case dtTime:
        // The day is the whole part and the time the fraction: 45000.75 gives 45000 for dtDate and
        // 0.75 here. The first StartDateTime call clears the stale flag, so both reads see the
        // same moment.
        return Variant::FromDate(StartDateTime() - std::trunc(StartDateTime()));
    case dtDateTime:
        return Variant::FromDate(StartDateTime());
    case dtNewGuid:
        // Evaluated anew for each local and each restart, so two locals with this default get
        // different values.
        return Variant(GuidToString(NewGuid()));
    case dtNull:
    case dtEmpty:
    case dtCurrentUser:
        break;
    }
    return Variant::Null();
}

void TqmSqlContext::IncGeneration()
{
    // Drawn from the process-wide counter instead of adding one, so that contexts do not step
    // through the same numbers: after one draws 7, the next draw in another gives 8 or later.
    Generation = NextCounterValue(gGenerationCounter);
}

void TqmSqlContext::RefreshTime() const
{
    // Clearing the flag freezes the time: later reads get this same value until the next
    // UpdateTime.
    FStartDateTime = Now();
    fTimeStale = false;
}

// ---------------------------------------------------------------------------------------------------
// Scopes

TqmSqlExecScope& TqmSqlContext::Innermost()
{
    if (!FExecScopesTail) throw EAssertionFailed(u"The execution context has no scope");
    return *FExecScopesTail;
}

// The scope is linked, not copied, so it must stay alive and in place until it is popped.
void TqmSqlContext::PushExecScope(TqmSqlExecScope& Scope)
{
    IncGeneration();
    Scope.esPrev = FExecScopesTail;
    FExecScopesTail = &Scope;
}

// Only unlinks the innermost scope. Nothing is freed, and the result points to the runner's own
// object.
PqmSqlExecScope TqmSqlContext::PopExecScope(bool)
{
    IncGeneration();
    TqmSqlExecScope& scope = Innermost();
    FExecScopesTail = scope.esPrev;
    scope.esPrev = nullptr;
    return &scope;
}

// The counter starts at -1, so the first call moves to statement 0. With an end of 3 it returns
// True for 0, 1 and 2, then False.
bool TqmSqlContext::Next()
{
    IncGeneration();
    return Innermost().Next();
}

bool TqmSqlContext::Done()
{
    IncGeneration();
    return Innermost().Done();
}

int32_t TqmSqlContext::PC()
{
    return Innermost().FPC;
}

// Has to be called before the first Next: until then the end is -1, so Done is True and Next
// returns False at once.
void TqmSqlContext::SetEndPC(int32_t EndPC)
{
    Innermost().FEndPC = EndPC;
}

bool TqmSqlContext::BreakCalled()
{
    return Innermost().FBreakCalled;
}

// The target is found before any scope changes, so a refused BREAK, CONTINUE or RETURN leaves every
// scope as it was.
TqmSqlExecScope& TqmSqlContext::JumpTarget(TqmSqlExecScopeType aType, const char16_t* aRefusal)
{
    // The stamp changes even when the jump is then refused.
    IncGeneration();
    for (TqmSqlExecScope* scope = FExecScopesTail; scope; scope = scope->esPrev)
        if (scope->FScopeType == aType) return *scope;
    throw EqmInternalSQLException(aRefusal);
}

void TqmSqlContext::BreakScopes(const TqmSqlExecScope& aLast)
{
    // Stopping at aLast.esPrev is what includes aLast itself; for the outermost scope that is nil,
    // the end of the chain. For a block in a loop in a main block, BREAK ends the block and the
    // loop and leaves the main block alone.
    for (TqmSqlExecScope* scope = FExecScopesTail; scope != aLast.esPrev; scope = scope->esPrev)
        scope->Break();
}

void TqmSqlContext::Break()
{
    BreakScopes(JumpTarget(estLoop, u"BREAK may not appear outside loops"));
}

void TqmSqlContext::Continue()
{
    TqmSqlExecScope& loop = JumpTarget(estLoop, u"CONTINUE may not appear outside loops");
    // The inner scopes are marked as broken but the loop is not, so BreakCalled on the loop stays
    // False and only its current pass ends.
    for (TqmSqlExecScope* scope = FExecScopesTail; scope != &loop; scope = scope->esPrev)
        scope->Break();
    loop.Continue();
}

void TqmSqlContext::Return()
{
    // Loops on the way are broken too, not just moved to the end of their pass as CONTINUE does.
    BreakScopes(JumpTarget(estMainBlock, u"RETURN may not appear outside loops"));
}

// HasExecScope is asked first because PopExecScope throws on an empty chain, and an exception
// leaving a destructor would terminate the program.
TqmSqlExecScopeRun::~TqmSqlExecScopeRun()
{
    // Scopes pushed inside and left behind by a failed runner go with this one.
    while (fContext.HasExecScope())
        if (fContext.PopExecScope(false) == &fScope) break;
}

} // namespace qm
